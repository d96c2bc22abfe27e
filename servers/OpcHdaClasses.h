#pragma once
// The pieces of a client's OPC HDA state: its handle pairs, the browser it gets from CreateBrowse,
// and the HDA thread that runs its asynchronous requests one after another and calls its
// IOPCHDA_DataCallback.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "com/HandleTables.h"
#include "com/OpcHda.h"
#include "foundation/DateTimeUnit.h"
#include "foundation/ThreadUnit.h"
#include "servers/OpcHdaHistory.h"

namespace orvik {

// A handle pair as the client got it, with the item ID it was made for (see THDAItemRef).
struct THDAItemInfo {
    THDAItemInfo(OPCHANDLE client, OPCHANDLE server, std::string itemID)
        : hClient(client), hServer(server), ItemID(std::move(itemID)) {}
    OPCHANDLE hClient;
    OPCHANDLE hServer;
    std::string ItemID;
    THDAItemRef Ref() const { return {hServer, ItemID}; }
};

// The client's pairs in the order they were made; a server handle may appear more than once.
class THDAItemsList {
public:
    void Add(std::unique_ptr<THDAItemInfo> item) { FItems.push_back(std::move(item)); }
    void Delete(std::size_t index);
    // The first pair with that server handle, -1 when none.
    long FindItemByServerHandle(OPCHANDLE server) const;
    std::size_t GetCount() const { return FItems.size(); }
    THDAItemInfo* GetItem(std::size_t index) const {
        return index < FItems.size() ? FItems[index].get() : nullptr;
    }

private:
    std::vector<std::unique_ptr<THDAItemInfo>> FItems;
};

// The HDA browser: its own position in the namespace tree, kept as a path (empty = the root), so it
// never outlives a tree that was built again: a position that is gone starts from the root.
class THDABrowserImpl final : public TComObject<IOPCHDA_Browser> {
public:
    HRESULT GetEnum(OPCHDA_BROWSETYPE browseType, IEnumString** enumerator) override;
    HRESULT ChangeBrowsePosition(OPCHDA_BROWSEDIRECTION direction, const std::string& name) override;
    HRESULT GetItemID(const std::string* node, std::string* itemID) override;
    HRESULT GetBranchPosition(std::string* branchPosition) override;

private:
    std::string FPosition;
};

class THDAAsynchThread;

// A request the HDA thread runs. Its cancel ID is a handle of the process's table; the deleted
// flag ends it (done or cancelled) and is the cancel flag of its history operations.
class THDAAsynchTask {
public:
    explicit THDAAsynchTask(DWORD transactionID);
    virtual ~THDAAsynchTask();
    THDAAsynchTask(const THDAAsynchTask&) = delete;
    THDAAsynchTask& operator=(const THDAAsynchTask&) = delete;

    void DoProcess(THDAAsynchThread& thread);
    DWORD CancelID() const { return FCancelID; }
    bool GetDeleted() const { return FDeleted.load(); }
    void SetDeleted() { FDeleted = true; }

protected:
    virtual void Process(THDAAsynchThread& thread) = 0;

    DWORD FTransactionID;
    std::atomic<bool> FDeleted{false};

private:
    DWORD FCancelID;
};

class THDAReadRawTask : public THDAAsynchTask {
public:
    THDAReadRawTask(DWORD transactionID, TDateTime start, TDateTime end, DWORD numValues, bool bounds)
        : THDAAsynchTask(transactionID), FStart(start), FEnd(end), FNumValues(numValues), FBounds(bounds) {}
    void AddItem(const THDAItemRef& server, OPCHANDLE client) {
        FItems.push_back(server);
        FClients.push_back(client);
    }
    std::size_t GetNumItems() const { return FItems.size(); }

protected:
    void Process(THDAAsynchThread& thread) override;

    TDateTime FStart, FEnd;
    DWORD FNumValues;
    bool FBounds;
    std::vector<THDAItemRef> FItems;
    std::vector<OPCHANDLE> FClients;
};

class THDAAdviseRawTask final : public THDAReadRawTask {
public:
    THDAAdviseRawTask(DWORD transactionID, TDateTime start, std::uint64_t intervalMs)
        : THDAReadRawTask(transactionID, start, TDateTime(0), 0, false), FInterval(intervalMs) {}

protected:
    void Process(THDAAsynchThread& thread) override;

private:
    std::uint64_t FInterval;
    std::int64_t FLastRun = 0;
    std::vector<TDateTime> FLastTimes;
};

class THDAReadAttibutesTask final : public THDAAsynchTask {
public:
    using THDAAsynchTask::THDAAsynchTask;
    void SetItem(const THDAItemRef& server, OPCHANDLE client) {
        FItem = server;
        FClient = client;
    }
    void AddAttributeID(DWORD id) { FAttributeIDs.push_back(id); }
    std::size_t GetNumItems() const { return FAttributeIDs.size(); }

protected:
    void Process(THDAAsynchThread& thread) override;

private:
    THDAItemRef FItem;
    OPCHANDLE FClient = 0;
    std::vector<DWORD> FAttributeIDs;
};

class THDACancelAsynchReadTask final : public THDAAsynchTask {
public:
    explicit THDACancelAsynchReadTask(DWORD cancelID) : THDAAsynchTask(0), FCanceledID(cancelID) {}

protected:
    void Process(THDAAsynchThread& thread) override;

private:
    DWORD FCanceledID;
};

// The client's HDA thread: runs its tasks in order of arrival, a pass every 10 ms. Stopping it
// (Terminate, then WaitFor) also ends a read that waits for the devices; tasks still listed are
// freed with the thread and nothing more is sent.
class THDAAsynchThread final : public TThreadEx {
public:
    // The callback goes to the thread through the layer's stream.
    explicit THDAAsynchThread(TMarshalHolderPtr callbackStream);
    ~THDAAsynchThread() override;

    void AddTask(std::unique_ptr<THDAAsynchTask> task);
    // Marks the listed task deleted; false when none has that ID.
    bool CancelTask(DWORD cancelID);
    // Terminates and also ends a wait for the devices.
    void Stop();

    IOPCHDA_DataCallback* Callback() const { return FCallback.Get(); }
    THDAWait ReadWait(const std::atomic<bool>& cancel) const { return {&cancel, &FStopping, nullptr}; }

protected:
    void Execute() override;

private:
    std::mutex FTaskLock;
    std::vector<std::unique_ptr<THDAAsynchTask>> FTasks;
    TMarshalHolderPtr FStream;
    ComPtr<IOPCHDA_DataCallback> FCallback;  // on the thread only
    std::atomic<bool> FStopping{false};
};

}  // namespace orvik
