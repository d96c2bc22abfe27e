#pragma once
// Connections to foreign OPC servers as the configuration owns them: the list, the connection base
// with its persisted keys, operations lock, pending write operations and repeat-suppressed log, the
// write task of the OPC client devices, and the tree of a browsed foreign address space. The kinds
// (OPC DA, OPC UA) derive in sources/ and are made through the makers of core/ConfigFiles.h.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/SettingsTable.h"
#include "core/TagsUnit.h"
#include "core/WriteTaskUnit.h"
#include "foundation/AuxilClasses.h"
#include "foundation/LogsClasses.h"
#include "foundation/ThreadUnit.h"
#include "foundation/XmlUnit.h"

namespace orvik {

namespace OpcClientKeys {
inline constexpr const char* Name = "name";
inline constexpr const char* Host = "host";
inline constexpr const char* Description = "desc";
inline constexpr const char* Delimiter = "delim";
inline constexpr const char* DefaultDelimiter = ".";
}  // namespace OpcClientKeys

// ---- the write task of the OPC client devices ----

enum TOPCTaskState : std::uint8_t { otsNone = 0, otsInProcess = 1, otsActive = 2, otsFinished = 3 };

class TOPCWriteTask : public TDeviceWriteTask {
public:
    using TDeviceWriteTask::TDeviceWriteTask;
    // The processing thread and the connection's threads both move the state.
    TOPCTaskState GetTaskState();
    void SetTaskState(TOPCTaskState value);
    // The base's Finish, then the tag list emptied; the per-tag results stay.
    void Finish(bool fail) override;

private:
    TOPCTaskState FTaskState = otsNone;  // under the task's lock
};

// ---- the browsed address space ----

class TOPCItem {
public:
    TOPCItem(std::string browseID, std::string itemID, std::string description, std::uint16_t dataType,
             TTagAccessType access);
    virtual ~TOPCItem() = default;

    std::string FBrowseID;
    std::string FItemID;
    std::uint16_t FDataType;
    std::string FDescription;
    TTagAccessType FAccessType;
};

class TOPCItemsGroup {
public:
    TOPCItemsGroup(std::string browseID, std::string delimiter, TOPCItemsGroup* parent);
    virtual ~TOPCItemsGroup() = default;
    TOPCItemsGroup(const TOPCItemsGroup&) = delete;
    TOPCItemsGroup& operator=(const TOPCItemsGroup&) = delete;

    // The child is owned here; neither sets its parent.
    TOPCItemsGroup* AddGroup(std::unique_ptr<TOPCItemsGroup> group);
    TOPCItem* AddItem(std::unique_ptr<TOPCItem> item);
    // "A.B.C" from the top, with this branch's delimiter.
    virtual std::string GetFullPath() const;
    // The first direct subgroup of exactly that browse id.
    TOPCItemsGroup* GetGroupByBrowseId(const std::string& browseID) const;

    std::string FDelimiter;
    std::string FBrowseID;
    std::vector<std::unique_ptr<TOPCItem>> FItems;
    std::vector<std::unique_ptr<TOPCItemsGroup>> FGroups;
    TOPCItemsGroup* FParentGroup;  // not owned
    bool FReaden = false;
};

// ---- one connection ----

class TOPCServerClient : public TUniqueObject {
public:
    enum : std::uint8_t { OPCDA = 0, OPCUA = 1 };
    enum TOperationType : std::uint8_t { otRead = 0, otWrite = 1 };

    class TOperation;
    class TOperationItem {
    public:
        explicit TOperationItem(TOperation* parent) : FParent(parent) {}
        virtual ~TOperationItem() = default;
        std::uint32_t FTransactionID = 0;
        std::uint32_t FCancelID = 0;
        std::unordered_map<std::uint64_t, TTag*> FTags;  // not owned
        TOperation* FParent;
    };
    class TOperation {
    public:
        explicit TOperation(TOperationType type) : FType(type) {}
        virtual ~TOperation() = default;
        bool GetReady() const { return FWaitList.empty(); }
        TOperationType FType;
        std::vector<std::unique_ptr<TOperationItem>> FWaitList;
    };
    class TWriteOperation : public TOperation {
    public:
        explicit TWriteOperation(TOPCWriteTask* task) : TOperation(otWrite), FWriteTask(task) {}
        TOPCWriteTask* FWriteTask;  // not owned
    };
    class TWriteOperationItem : public TOperationItem {
    public:
        using TOperationItem::TOperationItem;
        TWriteOperation* GetParent() const { return static_cast<TWriteOperation*>(FParent); }
    };

    static constexpr std::uint64_t LogRepeatPeriod = 300000;  // ms

    TOPCServerClient();
    ~TOPCServerClient() override;
    TOPCServerClient(const TOPCServerClient&) = delete;
    TOPCServerClient& operator=(const TOPCServerClient&) = delete;

    // Every settings level both connections' classes share; a source that is no connection gives its
    // identity only.
    void Assign(const TUniqueObject& source) override;
    // The stored settings of this level; each kind's level has it as parent, hides this with its own
    // Settings() and returns it from GetSettingsTable.
    static const TSettingsTable<TOPCServerClient>& Settings();
    virtual const TSettingsTable<TOPCServerClient>& GetSettingsTable() const { return Settings(); }

    // ---- what each kind supplies ----
    // A record of the kind's source code (OPC DA 8, OPC UA 16) under the connection's current name.
    virtual ILogRecordPtr CreateLogRecord(const std::string& text);
    virtual bool EnableSaveLogs() = 0;
    virtual std::string GetTypeString() const = 0;
    virtual std::string GetHost() const = 0;
    virtual void SetHost(const std::string& value) = 0;
    virtual bool GetConnected() = 0;
    virtual std::unique_ptr<TWriteOperation> CreateWriteOperation(TOPCWriteTask* task);
    // Sends the task's values and returns the pending operation, or none when it was not started.
    virtual std::unique_ptr<TWriteOperation> PrepareOperation(TOPCWriteTask* task);
    virtual void SaveSettings(INode& node);
    virtual void LoadSettings(const TXmlNode& node);
    virtual bool BrowseOPCServer(TOPCItemsGroup* parent, bool force, bool full,
                                 const std::string& position) = 0;
    virtual bool BrowseOPCServerRecursive(TOPCItemsGroup* parent, const std::string& position) = 0;
    virtual void CancelBrowse() = 0;
    virtual void FinishAllOperations(bool needLock);
    virtual bool Start();
    virtual void Stop();

    // ---- the operations lock (re-entrant) ----
    [[nodiscard]] ICritSection Lock() { return EnterLinkCriticalSection(FOperarionsSection); }
    bool TryLock(ICritSection& guard) { return TryEnterLinkCriticalSection(FOperarionsSection, guard); }

    // ---- the write road ----
    void AddWriteOperation(TOPCWriteTask* task);
    void FinishWriteTask(TOPCWriteTask* task, bool failed);
    void SetErrorForTag(TWriteOperation* operation, TTag* tag);
    // Pending operations (call under the lock); zero between runs.
    std::size_t GetWriteOperationsCount() const { return FWriteOperations ? FWriteOperations->size() : 0; }

    // ---- browsing ----
    void ClearSpace();
    std::vector<std::unique_ptr<TOPCItemsGroup>>* GetOPCSpace() { return FOPCSpace.get(); }
    bool GetWasFull() const { return FWasFull; }
    void SetWasFull(bool value) { FWasFull = value; }

    // ---- log ----
    // Any thread. A text equal to the last one written within the repeat period is dropped unless
    // forced.
    void MakeLogMessage(const std::string& text, bool force = false);
    // The millisecond tick the repeat test reads (tests set their own clock).
    void SetLogTickSource(std::function<std::uint64_t()> source) { FTickSource = std::move(source); }
    const ILogsSourcePtr& GetLogSource() const { return FBuffLogSource; }

    // ---- plain settings ----
    const std::string& GetName() const { return FName; }
    void SetName(const std::string& value) { FName = value; }
    const std::string& GetDescription() const { return FDescription; }
    void SetDescription(const std::string& value) { FDescription = value; }
    const std::string& GetDelimiter() const { return FDelimiter; }
    void SetDelimiter(const std::string& value) { FDelimiter = value; }
    // The GUID text the list indexes it by and devices store as their binding at run time.
    std::string GetGuidString() const { return GetUniqueNumber().ToString(); }

    std::uint8_t FType = OPCDA;  // set by the kind, never stored
    std::string FName;           // also the name of the log source it logs under

protected:
    TCriticalSection FOperarionsSection;
    // Exists only between Start and Stop; guarded by the operations lock.
    std::unique_ptr<std::vector<std::unique_ptr<TWriteOperation>>> FWriteOperations;
    std::unique_ptr<std::vector<std::unique_ptr<TOPCItemsGroup>>> FOPCSpace;
    bool FWasFull = false;

private:
    std::string FDescription;
    std::string FDelimiter = OpcClientKeys::DefaultDelimiter;
    ILogsSourcePtr FBuffLogSource;
    // The log's repeat memory, written from the processing, connection and library threads.
    std::mutex FLogLock;
    std::uint64_t FLogTime = 0;
    std::string FLastLog;
    std::function<std::uint64_t()> FTickSource;
};

// ---- the configuration's list of connections ----

class TOPCServersList {
public:
    TOPCServersList() = default;
    TOPCServersList(const TOPCServersList&) = delete;
    TOPCServersList& operator=(const TOPCServersList&) = delete;

    std::size_t Add(std::unique_ptr<TOPCServerClient> server);
    void Remove(TOPCServerClient* server);
    void Clear();
    // Moves every connection, in order, into the other list.
    void ExtractTo(TOPCServersList& other);
    // Copies that keep their GUIDs.
    std::unique_ptr<TOPCServersList> CloneSelf() const;
    // By GUID text, in any letter case.
    TOPCServerClient* Find(const std::string& guid) const { return GetServer(IndexOf(guid)); }
    long IndexOf(const std::string& guid) const;
    // The first connection of that name, the Latin letters in any case (SameTextIgnoreCase).
    TOPCServerClient* FindByName(const std::string& name) const;
    std::size_t GetCount() const { return FServers.size(); }
    TOPCServerClient* GetServer(long index) const {
        return index >= 0 && static_cast<std::size_t>(index) < FServers.size()
                   ? FServers[static_cast<std::size_t>(index)].get()
                   : nullptr;
    }
    void Start();
    void Stop();

private:
    void Reindex();

    std::vector<std::unique_ptr<TOPCServerClient>> FServers;
    std::unordered_map<std::string, std::size_t> FGuids;  // upper-case GUID text -> position
};

// Equal when they differ only in the case of Latin letters; every other letter must match. Files
// name a connection so: two connections whose names differ only in the case of other letters are
// two, and a device stays bound to the one it names.
bool SameTextIgnoreCase(std::string_view a, std::string_view b);

}  // namespace orvik
