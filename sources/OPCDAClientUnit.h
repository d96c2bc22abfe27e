#pragma once
// The connection to a foreign OPC DA server: the tags of the OPC DA client devices mapped onto OPC
// groups of one client component (one group per update rate and deadband), the connection thread
// that connects, reconnects, watches the server's status, sends the client writes and reads the
// groups that get no callbacks, the callbacks that put values into the tags, and the browse of the
// server's address space for the settings dialogs.
//
// Threads: the connection thread makes every call to the client component during a run; the
// server's callbacks (value changes, write completions) arrive on its threads. The operations lock
// of the base guards the write operations; the device's questions (GetConnected, GetStatus) read
// copies kept apart from it, since the thread holds that lock across calls to the server.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/OpcClientCore.h"
#include "foundation/ThreadUnit.h"
#include "sources/OPCClientUnit.h"

namespace orvik {

class TOPCClientGroup;
class TOPCDAClientTag;
class TOPCDAServerClient;

namespace OPCDAClientKeys {
inline constexpr const char* ProgID = "progid";
inline constexpr const char* SyncOnly = "synconly";
}  // namespace OPCDAClientKeys

namespace OPCDAClientTexts {
// The thread of one server connection, as crash reports and /proc name it.
inline constexpr const char* DAServerThreadName = "TDAServerThread";
inline constexpr const char* TypeString = "DA";
inline constexpr const char* ClientNameFormat = "Orvik (%s)";
inline constexpr const char* GroupNameFormat = "Group_%d";
inline constexpr const char* AddGroup = "Добавление группы \"%s\"";
inline constexpr const char* AddTag = "Добавление тега \"%s (%s)\", индекс %d в группу \"%s\"";
inline constexpr const char* AddTagFailed =
    "Ошибка при добавлении тега \"%s\" в группу \"%s\" OPC DA сервера \"%s\"";
inline constexpr const char* Connected = "Успешное подключение к OPC серверу";
inline constexpr const char* ConnectFailed = "Ошибка при подключении к OPC серверу: %s";
inline constexpr const char* ItemRefused = "Ошибка при добавлении тега \"%s\": ";
inline constexpr const char* StatusFailed = "Получение информации о статусе, ошибка \"%s\"";
inline constexpr const char* PrepareWriteFailed = "Ошибка при подготовке операции записи: %s";
inline constexpr const char* WriteTagFailed = "Ошибка записи в тег \"%s\": %s";
inline constexpr const char* UpdateTagFailed = "Ошибка обновления тега \"%s\": %s";
inline constexpr const char* EmptyConfiguration = "Пустая конфигурация";
inline constexpr const char* BrowseLeaf = "BrowseEvent: тег BrowseId=\"%s\"; ItemID=\"%s\"";
inline constexpr const char* BrowseBranch = "BrowseEvent: группа BrowseId=\"%s\"; ItemID=\"%s\"";
inline constexpr const char* RootBrowseId = "Root";
inline constexpr const char* PropertiesFailed = "Ошибка получения свойств для тега \"%s\": %s";
inline constexpr const char* UnknownType = "Неизвестный тип для тега \"%s\". Принят тип Word.";
inline constexpr const char* PropertyFailed = "Тег \"%s\", исключение при обработке свойства %u: %s.";
inline constexpr const char* NoType = "Не удалось определить тип для тега \"%s\".";
}  // namespace OPCDAClientTexts

// The name every connection gives the servers it connects to: made once at program start from the
// computer's name, emptied at program end.
void MakeOPCDAClientName();
void ClearOPCDAClientName();
std::string GetOPCDAClientName();
// Makes the name for its own life (the program's main holds one).
class TOPCDAClientNameScope {
public:
    TOPCDAClientNameScope() { MakeOPCDAClientName(); }
    ~TOPCDAClientNameScope() { ClearOPCDAClientName(); }
    TOPCDAClientNameScope(const TOPCDAClientNameScope&) = delete;
    TOPCDAClientNameScope& operator=(const TOPCDAClientNameScope&) = delete;
};

// A browsed branch: browsed again from its item ID.
class TOPCDAItemsGroup : public TOPCItemsGroup {
public:
    TOPCDAItemsGroup(std::string browseID, std::string itemID, std::string delimiter, TOPCItemsGroup* parent)
        : TOPCItemsGroup(std::move(browseID), std::move(delimiter), parent), FItemId(std::move(itemID)) {}
    std::string GetFullPath() const override { return FItemId; }

    std::string FItemId;
};

class TOPCDAItem : public TOPCItem {
public:
    using TOPCItem::TOPCItem;
};

// The connection's thread: connects, watches and writes until stopped.
class TDAServerThread : public TAuxilThread {
public:
    explicit TDAServerThread(TOPCDAServerClient* server);
    ~TDAServerThread() override;
    // Ends a wait at once (with Terminate, the loop ends).
    void Wake() { FEvent.SetEvent(); }

protected:
    void Execute() override;

private:
    // Waits the time or until stopped.
    void Sleep(std::uint32_t ms);

    TOPCDAServerClient* FServer;  // not owned
};

class TOPCDAServerClient : public TOPCServerClient {
public:
    static constexpr std::uint64_t DefaultReconnectPeriod = 60000;  // ms between connect attempts
    static constexpr std::uint64_t StatusPeriod = 1000;             // ms between status requests

    // A write whose asynchronous parts are still out: its pending items leave the wait list when it
    // goes, however it goes.
    class TDAWriteOperation : public TWriteOperation {
    public:
        TDAWriteOperation(TOPCWriteTask* task, TOPCDAServerClient* owner)
            : TWriteOperation(task), FOwner(owner) {}
        ~TDAWriteOperation() override;
        TDAWriteOperation(const TDAWriteOperation&) = delete;
        TDAWriteOperation& operator=(const TDAWriteOperation&) = delete;

    private:
        TOPCDAServerClient* FOwner;  // not owned
    };

    // One asynchronous write of one OPC group: the tags by their OPC index (two tags of one item
    // share an index).
    class TDAWriteItem : public TWriteOperationItem {
    public:
        using TWriteOperationItem::TWriteOperationItem;
        std::vector<std::pair<int, TTag*>> FIndexTags;
        bool FSending = false;    // the write call has not returned yet
        bool FCompleted = false;  // its completion came while it was being sent
    };

    TOPCDAServerClient();
    ~TOPCDAServerClient() override;

    std::unique_ptr<TUniqueObject> CreateUnique() const override {
        return std::make_unique<TOPCDAServerClient>();
    }
    static const TSettingsTable<TOPCServerClient>& Settings();
    const TSettingsTable<TOPCServerClient>& GetSettingsTable() const override { return Settings(); }
    bool EnableSaveLogs() override;
    std::string GetTypeString() const override { return OPCDAClientTexts::TypeString; }
    std::string GetHost() const override { return FDAClient->GetHostName(); }
    void SetHost(const std::string& value) override { FDAClient->SetHostName(value); }
    // Any thread; never waits for the connection's work.
    bool GetConnected() override { return FConnected.load(); }
    std::unique_ptr<TWriteOperation> CreateWriteOperation(TOPCWriteTask* task) override;
    void SaveSettings(INode& node) override;
    void LoadSettings(const TXmlNode& node) override;
    bool BrowseOPCServer(TOPCItemsGroup* parent, bool force, bool full, const std::string& position) override;
    bool BrowseOPCServerRecursive(TOPCItemsGroup* parent, const std::string& position) override;
    // Any thread, while a browse runs.
    void CancelBrowse() override;
    void FinishAllOperations(bool needLock) override;
    bool Start() override;
    void Stop() override;

    // The tags of one device group into the OPC group of the group's update rate and deadband.
    // Before the connection starts.
    void AddOPCGroup(const TOPCClientGroup& group, const std::vector<TOPCDAClientTag*>& tags);
    // A copy of the last status read; any thread, never waits for the connection's work.
    TServerStatus GetStatus() const;

    const std::string& GetProgID() const { return FDAClient->GetProgID(); }
    void SetProgID(const std::string& value) { FDAClient->SetProgID(value); }
    bool GetUseSyncOnly() const { return FUseSyncOnly; }
    void SetUseSyncOnly(bool value) { FUseSyncOnly = value; }
    // The gap between connect attempts (tests shorten it).
    void SetReconnectPeriod(std::uint64_t ms) { FReconnectPeriod = ms; }
    // The top-level branch of the browse tree with that browse ID, or none.
    TOPCItemsGroup* GetGroupByBrowseId(const std::string& browseID) const;
    // Read by tests: the component's groups (between runs and on the connection thread only), whether
    // the thread runs, and the pending asynchronous writes.
    TOpcSimpleClient& GetDAClient() { return *FDAClient; }
    bool GetRunning() const { return FDAServerThread != nullptr; }
    std::size_t GetWaitCount();

private:
    friend class TDAServerThread;

    // ---- the connection thread's steps ----
    bool Connect();
    void SetConnected(bool value);
    void CheckAddGroupsResult();
    bool ProcessServerStatus(bool takeLock, bool force);
    void ProcessWriteCommands();
    void ExecuteSyncWrite(TWriteOperation* operation,
                          const std::vector<std::pair<TOpcGroup*, std::vector<TOPCDAClientTag*>>>& groups);
    void ExecuteAsyncWrite(TWriteOperation* operation,
                           const std::vector<std::pair<TOpcGroup*, std::vector<TOPCDAClientTag*>>>& groups);
    void ReadSynchData();
    // The end of the thread: the component inactive and its groups freed.
    void Disconnect();
    // Ends and frees the thread; on the main thread, serving the loop meanwhile.
    void StopServerThread();

    // ---- the server's callbacks ----
    void OnWriteCompleteEvent(TOpcGroup* sender, DWORD transID, std::span<const OPCHANDLE> clientItems,
                              std::span<const HRESULT> errors);
    void OnOPCDataChangeEvent(TOpcGroup* sender, int itemIndex, const TVariant& value, std::uint16_t quality,
                              TDateTime timestamp);

    // ---- pending items (under FWaitLock) ----
    bool IsOperationReady(TWriteOperation* operation);
    // Out of the wait list and out of its operation; the item is freed.
    void RemoveWaitItemLocked(TOpcGroup* group, TDAWriteItem* item);
    void ForgetOperation(TWriteOperation* operation);

    TOpcGroup* FindOPCGroup(std::uint32_t updateRate, double deadBand) const;
    std::vector<TOPCDAClientTag*> TagsOfItem(const std::string& itemID);
    void* BrowseNodeEvent(void* parent, const std::string& browseID, const std::string& itemID, bool leaf);
    std::shared_ptr<TBrowseManager> MakeBrowseManager();
    // Runs browse with the component switched active, inactive again after it (also after an
    // error); a cancelled browse leaves an empty tree.
    void BrowseActive(const TBrowseManager& manager, const std::function<void()>& browse);

    TServerStatus FStatus;
    mutable std::mutex FStatusLock;  // guards FStatus alone
    std::unique_ptr<TOpcSimpleClient> FDAClient;
    std::unique_ptr<TDAServerThread> FDAServerThread;
    // Item ID -> the tags that read it; filled before the run, read by the callbacks.
    std::mutex FItemsLock;
    std::unordered_map<std::string, std::vector<TOPCDAClientTag*>> FItemsMap;
    // OPC group -> transaction ID -> pending item (owned by its operation).
    std::mutex FWaitLock;
    std::map<TOpcGroup*, std::map<DWORD, TDAWriteItem*>> FWaitList;
    std::vector<TOpcGroup*> FSynchGroups;  // the connection thread's
    std::uint64_t FLastConnectTime = 0;
    std::uint64_t FStatusTime = 0;
    std::atomic<bool> FConnected{false};
    std::mutex FBrowseLock;  // guards the pointer, not the browse
    std::shared_ptr<TBrowseManager> FBrowseManager;
    // The running browse goes to the bottom of its branch: the branches it makes are read whole.
    bool FBrowseWhole = false;
    bool FUseSyncOnly = false;
    std::uint64_t FReconnectPeriod = DefaultReconnectPeriod;
};

// The connection creator for the "DA" kind of the configuration's connection list.
void RegisterOPCDAClient();

}  // namespace orvik
