#pragma once
// The asynchronous reads, refreshes and writes of a group.
//
// Reads and refreshes are tasks the group keeps as pending under a cancel ID; each is posted to
// the main loop and runs there later (unless withdrawn), its result queued on the client's
// callback thread. Each write starts at once on a write worker of its own (an idle one of the
// client's, else a new thread), writes through the item server's write road (whose wait for the
// devices is bounded) and then calls the client's OnWriteComplete or OnCancelComplete itself, so a
// write to a fast device never waits behind writes to slow ones. A write owns its arrays and its
// reference to the client's callback and never touches the group: a group that goes tells its
// writes to finish without a callback and does not wait for them.
//
// Cancel IDs are 32-bit handles from one table (never addresses); the group finds them in its own
// lists.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "com/HandleTables.h"
#include "com/OpcDa.h"
#include "servers/OpcItemServer.h"

namespace orvik {

class TGroupImpl;
class TGroupItemImpl;

// The table cancel IDs come from; each names its group's server handle.
THandleTable<OPCHANDLE>& AsyncCancelIDs();

// ---- Reads and refreshes (main thread only) ----

class TAsyncTask {
public:
    TAsyncTask(TGroupImpl& group, DWORD transactionID) : FGroup(group), FTransactionID(transactionID) {}
    virtual ~TAsyncTask() = default;
    TAsyncTask(const TAsyncTask&) = delete;
    TAsyncTask& operator=(const TAsyncTask&) = delete;

    // Runs on the main loop while the task's group lives and holds it.
    virtual void Process() = 0;
    DWORD TransactionID() const { return FTransactionID; }
    // No item of the request was valid: the task is dropped without a callback.
    bool Blocked() const { return FBlocked; }

protected:
    TGroupImpl& FGroup;
    DWORD FTransactionID;
    bool FBlocked = false;
};

// A read of some of the group's items: the handles are checked when the task is made (the bad
// ones get their error and are left out) and again when it runs.
class TAsyncIOTask : public TAsyncTask {
public:
    // errors gets one entry per handle; result S_OK, or S_FALSE when a handle was invalid.
    TAsyncIOTask(TGroupImpl& group, DWORD transactionID, std::span<const OPCHANDLE> servers,
                 std::vector<HRESULT>& errors, HRESULT& result);
    void Process() override;

protected:
    virtual void ProcessItem(TGroupItemImpl& item, std::size_t request, TVariant& value,
                             std::uint16_t& quality, FILETIME& timeStamp) = 0;

private:
    std::vector<OPCHANDLE> FServers;
    std::vector<bool> FValid;
    std::size_t FValidCount = 0;
};

class TAsyncReadTask final : public TAsyncIOTask {
public:
    using TAsyncIOTask::TAsyncIOTask;

protected:
    void ProcessItem(TGroupItemImpl& item, std::size_t request, TVariant& value, std::uint16_t& quality,
                     FILETIME& timeStamp) override;
};

class TAsyncReadMaxAgeTask final : public TAsyncIOTask {
public:
    TAsyncReadMaxAgeTask(TGroupImpl& group, DWORD transactionID, std::span<const OPCHANDLE> servers,
                         std::span<const DWORD> maxAges, std::vector<HRESULT>& errors, HRESULT& result);

protected:
    void ProcessItem(TGroupItemImpl& item, std::size_t request, TVariant& value, std::uint16_t& quality,
                     FILETIME& timeStamp) override;

private:
    std::vector<DWORD> FMaxAges;
    FILETIME FRequestTime;
};

// A refresh of the items active when it was asked for; items removed since are left out.
class TRefreshTask final : public TAsyncTask {
public:
    TRefreshTask(TGroupImpl& group, DWORD transactionID, OPCDATASOURCE source);
    void Process() override;
    bool Empty() const { return FItems.empty(); }

private:
    OPCDATASOURCE FSource;
    std::vector<OPCHANDLE> FItems;
};

class TRefreshMaxAgeTask final : public TAsyncTask {
public:
    TRefreshMaxAgeTask(TGroupImpl& group, DWORD transactionID, DWORD maxAge);
    void Process() override;
    bool Empty() const { return FItems.empty(); }

private:
    DWORD FMaxAge;
    FILETIME FRequestTime;
    std::vector<OPCHANDLE> FItems;
};

// ---- Writes (made on the main thread, run by a write worker) ----

class TDAWriteAsynchTask {
public:
    TDAWriteAsynchTask(OPCHANDLE clientGroup, DWORD transactionID, TMarshalHolderPtr callback);
    TDAWriteAsynchTask(const TDAWriteAsynchTask&) = delete;
    TDAWriteAsynchTask& operator=(const TDAWriteAsynchTask&) = delete;

    void AddValue(std::int32_t itemHandle, OPCHANDLE clientHandle, TVariant value);
    std::size_t Count() const { return FItemHandles.size(); }
    // The client's Cancel2: OnCancelComplete instead of OnWriteComplete (nothing once done).
    void Cancel();
    // The group goes: no callback at all.
    void Finish();
    bool Done() const { return FDone.load(); }

    // On a write worker: writes, then calls the client back unless finished.
    void Process();

private:
    void CallBack();

    OPCHANDLE FClientGroup;
    DWORD FTransactionID;
    TMarshalHolderPtr FCallback;
    std::vector<std::int32_t> FItemHandles;
    std::vector<TVariant> FValues;
    std::vector<HRESULT> FErrors;
    std::vector<OPCHANDLE> FClientHandles;
    std::atomic<bool> FCancelled{false};
    std::atomic<bool> FFinished{false};
    std::atomic<bool> FDone{false};
};

// One client's write workers: a write goes to an idle worker or to a new one, never into a line
// behind another write (a device refuses writes beyond its own limit); a worker ends when idle. The
// workers outlive the pool object when they must (they hold what they share with it); nobody waits
// for them.
class TAsyncWritePool {
public:
    TAsyncWritePool();
    // Asks the workers to end once the queue is empty; does not wait.
    ~TAsyncWritePool();
    TAsyncWritePool(const TAsyncWritePool&) = delete;
    TAsyncWritePool& operator=(const TAsyncWritePool&) = delete;

    // The pool of the client (one per client record while any of its groups holds it).
    static std::shared_ptr<TAsyncWritePool> ForClient(const void* client);

    void Submit(std::shared_ptr<TDAWriteAsynchTask> task);

    // Write workers of the process whose body has not ended (for tests and the program's end).
    static std::size_t RunningWorkers();
    // Writes a worker of the process is carrying out now.
    static std::size_t WritesInProgress();

private:
    struct TState;
    static void Work(std::shared_ptr<TState> state);

    std::shared_ptr<TState> FState;
};

}  // namespace orvik
