/*
 * Carries out a client's asynchronous reads, refreshes and writes. Read tasks check the handles
 * when the request is made and later read the items into a record for the client's callback
 * thread; refresh tasks remember which items were active and pass those still present to the
 * group. Writes take another path: a TDAWriteAsynchTask is submitted to the client's
 * TAsyncWritePool, and a worker thread writes the values and calls the client itself. Tasks keep
 * handles instead of item pointers, as items may go between request and processing.
 */
#include "servers/OpcAsyncIO.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/printf.h>

#include "com/Apartments.h"
#include "foundation/Logs.h"
#include "platform/Threads.h"
#include "servers/OpcAsyncCallback.h"
#include "servers/OpcGroups.h"
#include "servers/OpcServerTexts.h"

namespace orvik {

namespace {

// An idle worker ends after this long without a write.
constexpr std::chrono::milliseconds WorkerIdleLimit{1000};
constexpr const char* WriteWorkerThreadName = "OpcWrite";

// Process-wide, over the pools of all clients; the Workers count in TState covers one pool.
std::atomic<std::size_t> GRunningWorkers{0};
std::atomic<std::size_t> GWritesInProgress{0};

// Both bits of the mask must be set: 0xC0 and 0xD8 pass, 0x40 and 0 do not.
bool GoodQuality(std::uint16_t quality) {
    return (quality & 0xC0) == 0xC0;
}

}  // namespace

// Created on the first call, which C++ guarantees to happen once even if threads race for it;
// callers share the one table.
THandleTable<OPCHANDLE>& AsyncCancelIDs() {
    static THandleTable<OPCHANDLE> table;
    return table;
}

// ---- Reads ----

TAsyncIOTask::TAsyncIOTask(TGroupImpl& group, DWORD transactionID, std::span<const OPCHANDLE> servers,
                           std::vector<HRESULT>& errors, HRESULT& result)
    : TAsyncTask(group, transactionID),
      FServers(servers.begin(), servers.end()),
      FValid(servers.size(), false) {
    // Both outputs run parallel to the request. For three handles of which the second is unknown,
    // errors becomes S_OK, the error code, S_OK; FValid is true, false, true; FValidCount is 2 and
    // result is S_FALSE.
    result = S_OK;
    errors.assign(servers.size(), S_OK);
    for (std::size_t i = 0; i < servers.size(); ++i) {
        try {
            // Called only to see whether it throws. The item it returns is not kept, and Process
            // looks it up again.
            group.ValidateServerHandle(servers[i]);
            FValid[i] = true;
            ++FValidCount;
        } catch (const EComError& e) {
            errors[i] = e.ErrorCode();
            result = S_FALSE;
        }
    }
    // An empty request ends up here too, with S_FALSE and no errors.
    if (FValidCount == 0) {
        FBlocked = true;
        result = S_FALSE;
    }
}

void TAsyncIOTask::Process() {
    if (!FGroup.DA2Connected() || FGroup.CallbackCookie() == InvalidHandle) return;
    auto operation =
        std::make_unique<TAsyncCallbackOnReadComplete>(FGroup.CallbackCookie(), FGroup.ServerHandle());
    operation->TransactionID = FTransactionID;
    operation->hClientGroup = FGroup.GetClientGroup();
    // The arrays have room for the accepted handles only; the codes of the refused ones were
    // already given out through errors by the constructor.
    operation->ClientHandles.assign(FValidCount, 0);
    operation->Values.resize(FValidCount);
    operation->Qualities.assign(FValidCount, 0);
    operation->Timestamps.resize(FValidCount);
    operation->Errors.assign(FValidCount, S_OK);
    // Here i walks the request and k the answer. With the second of three handles refused,
    // requests 0 and 2 fill slots 0 and 1.
    std::size_t k = 0;
    for (std::size_t i = 0; i < FServers.size() && k < FValidCount; ++i) {
        if (!FValid[i]) continue;
        // Starts as 0, which GoodQuality rejects, so an item whose lookup throws also turns
        // MasterQuality to S_FALSE.
        std::uint16_t quality = 0;
        try {
            // An item removed since the request answers OPC_E_INVALIDHANDLE here.
            TGroupItemImpl& item = FGroup.ValidateServerHandle(FServers[i]);
            operation->ClientHandles[k] = item.GetClientHandle();
            ProcessItem(item, i, operation->Values[k], quality, operation->Timestamps[k]);
        } catch (const EComError& e) {
            // The slot stays in the answer with its error code. If the lookup itself threw, its
            // client handle is still 0.
            operation->Errors[k] = e.ErrorCode();
            operation->MasterError = S_FALSE;
        }
        operation->Qualities[k] = quality;
        if (!GoodQuality(quality)) operation->MasterQuality = S_FALSE;
        ++k;
    }
    try {
        FGroup.Server().ClientRecord().CallbackThread().Invoke(std::move(operation));
    } catch (...) {
        // A result that cannot be queued is not sent.
    }
}

void TAsyncReadTask::ProcessItem(TGroupItemImpl& item, std::size_t, TVariant& value, std::uint16_t& quality,
                                 FILETIME& timeStamp) {
    item.GetItemValue(value, quality, timeStamp);
}

TAsyncReadMaxAgeTask::TAsyncReadMaxAgeTask(TGroupImpl& group, DWORD transactionID,
                                           std::span<const OPCHANDLE> servers, std::span<const DWORD> maxAges,
                                           std::vector<HRESULT>& errors, HRESULT& result)
    : TAsyncIOTask(group, transactionID, servers, errors, result), FMaxAges(maxAges.begin(), maxAges.end()) {
    // Taken when the request is made, not when it is processed, and then used for every item of
    // the request.
    OpcItemServer().GetTimeStamp(FRequestTime);
}

void TAsyncReadMaxAgeTask::ProcessItem(TGroupItemImpl& item, std::size_t request, TVariant& value,
                                       std::uint16_t& quality, FILETIME& timeStamp) {
    // The index is the position in the request, not the slot in the answer: with ages 100, 200,
    // 300 and the second handle refused, the third item gets 300 although it fills slot 1.
    item.GetMaxAgeValue(FMaxAges.at(request), FRequestTime, value, quality, timeStamp);
}

// ---- Refreshes ----

namespace {

std::vector<OPCHANDLE> ActiveHandles(const TGroupImpl& group) {
    std::vector<OPCHANDLE> handles;
    for (TGroupItemImpl* item : group.ActiveItems()) handles.push_back(item->ServerHandle());
    return handles;
}

// The items still in the group, in their order.
std::vector<TGroupItemImpl*> ItemsLeft(const TGroupImpl& group, const std::vector<OPCHANDLE>& handles) {
    std::vector<TGroupItemImpl*> items;
    for (OPCHANDLE handle : handles) {
        try {
            // A handle that no longer validates throws and is left out: of 3, 4 and 5 with 4
            // removed, the items of 3 and 5 remain. The result may be empty.
            items.push_back(&group.ValidateServerHandle(handle));
        } catch (const EComError&) {
        }
    }
    return items;
}

}  // namespace

// The set of items is fixed here, at the request; an item activated later is not part of this
// refresh.
TRefreshTask::TRefreshTask(TGroupImpl& group, DWORD transactionID, OPCDATASOURCE source)
    : TAsyncTask(group, transactionID), FSource(source), FItems(ActiveHandles(group)) {}

void TRefreshTask::Process() {
    FGroup.DoRefresh2(FSource, FTransactionID, ItemsLeft(FGroup, FItems));
}

TRefreshMaxAgeTask::TRefreshMaxAgeTask(TGroupImpl& group, DWORD transactionID, DWORD maxAge)
    : TAsyncTask(group, transactionID), FMaxAge(maxAge), FItems(ActiveHandles(group)) {
    OpcItemServer().GetTimeStamp(FRequestTime);
}

void TRefreshMaxAgeTask::Process() {
    FGroup.DoRefreshMaxAge(FMaxAge, FRequestTime, ItemsLeft(FGroup, FItems), FTransactionID);
}

// ---- Writes ----

TDAWriteAsynchTask::TDAWriteAsynchTask(OPCHANDLE clientGroup, DWORD transactionID, TMarshalHolderPtr callback)
    : FClientGroup(clientGroup), FTransactionID(transactionID), FCallback(std::move(callback)) {}

// Adds one entry to each of four parallel arrays, so an index means the same item in all of them.
// No lock guards them, so the values must be complete before the task is submitted.
void TDAWriteAsynchTask::AddValue(std::int32_t itemHandle, OPCHANDLE clientHandle, TVariant value) {
    FItemHandles.push_back(itemHandle);
    FValues.push_back(std::move(value));
    FErrors.push_back(S_OK);
    FClientHandles.push_back(clientHandle);
}

// Only sets a flag, which Process reads before and after the write. Once FDone is set the client
// has had its answer and a cancel changes nothing.
void TDAWriteAsynchTask::Cancel() {
    if (!FDone.load()) FCancelled.store(true);
}

void TDAWriteAsynchTask::Finish() {
    // FFinished goes first: a Process that skips its write because of the cancel flag set below
    // then also finds FFinished set and makes no call to the client.
    FFinished.store(true);
    FCancelled.store(true);
}

void TDAWriteAsynchTask::Process() {
    HRESULT masterError = S_OK;
    // A write cancelled or finished while it waited for a worker reaches no device.
    if (!FCancelled.load()) {
        try {
            // The flag goes along so that a cancel can be noticed while the write is under way.
            masterError = OpcItemServer().SetItemsValues(FItemHandles, FValues, FErrors, &FCancelled);
        } catch (const EComError& e) {
            // The exception does not tell the items apart, so each gets the same code.
            std::fill(FErrors.begin(), FErrors.end(), e.ErrorCode());
            masterError = S_FALSE;
        } catch (const std::exception&) {
            std::fill(FErrors.begin(), FErrors.end(), E_FAIL);
            masterError = S_FALSE;
        }
    }
    if (!FFinished.load()) {
        ComPtr<IOPCDataCallback> callback;
        // Brings the marshalled interface into this worker's apartment. The stream is used up by
        // this, so the callback can be obtained only once.
        HRESULT hr = CoGetInterfaceAndReleaseStream(std::move(FCallback), IOPCDataCallback::InterfaceId,
                                                    callback.ReleaseAndGetVoidAddress());
        if (SUCCEEDED(hr) && !callback) hr = E_NOINTERFACE;
        // Read again after the write, so a cancel that came in meanwhile is answered with
        // OnCancelComplete instead of OnWriteComplete.
        if (FCancelled.load()) {
            if (SUCCEEDED(hr))
                hr = ComBoundary([&] { return callback->OnCancelComplete(FTransactionID, FClientGroup); });
            if (FAILED(hr)) SaveAppLog(fmt::sprintf(SOnCancelCompleteError, CallbackErrorText(hr)));
        } else {
            if (SUCCEEDED(hr))
                hr = ComBoundary([&] {
                    return callback->OnWriteComplete(FTransactionID, FClientGroup, masterError,
                                                     FClientHandles, FErrors);
                });
            if (FAILED(hr)) SaveAppLog(fmt::sprintf(SOnWriteCompleteError, CallbackErrorText(hr)));
        }
    }
    // The client's callback is let go here, not with the group's list.
    FCallback.reset();
    FDone.store(true);
}

// ---- The write workers ----

struct TAsyncWritePool::TState {
    // Guards all the other members. The detached workers hold the state too, so it can outlive the
    // pool.
    std::mutex Lock;
    std::condition_variable Wake;
    std::deque<std::shared_ptr<TDAWriteAsynchTask>> Queue;
    std::size_t Workers = 0;  // started and not ended
    std::size_t Idle = 0;     // waiting for a write
    bool Stopping = false;
};

TAsyncWritePool::TAsyncWritePool() : FState(std::make_shared<TState>()) {}

TAsyncWritePool::~TAsyncWritePool() {
    {
        std::lock_guard g(FState->Lock);
        // Does not wait for the workers. They leave only when the queue is empty, so writes
        // already submitted are still processed.
        FState->Stopping = true;
    }
    FState->Wake.notify_all();
}

// The pointer serves as a key and is never dereferenced. The map holds weak references, so a pool
// lives as long as some caller keeps it, and a call after that creates a new one.
std::shared_ptr<TAsyncWritePool> TAsyncWritePool::ForClient(const void* client) {
    static std::mutex lock;
    static std::map<const void*, std::weak_ptr<TAsyncWritePool>> pools;
    std::lock_guard g(lock);
    // Expired entries are cleared on each call, so clients that are gone do not pile up in the
    // map.
    std::erase_if(pools, [](const auto& entry) { return entry.second.expired(); });
    std::weak_ptr<TAsyncWritePool>& slot = pools[client];
    std::shared_ptr<TAsyncWritePool> pool = slot.lock();
    if (!pool) {
        pool = std::make_shared<TAsyncWritePool>();
        slot = pool;
    }
    return pool;
}

void TAsyncWritePool::Submit(std::shared_ptr<TDAWriteAsynchTask> task) {
    // Held to the end, thread start included. A woken worker counts as idle until it has the lock
    // back, so with one idle worker a first write makes 1 against 1 and wakes it, and a second one
    // right behind makes 2 against 1 and starts another.
    std::lock_guard g(FState->Lock);
    FState->Queue.push_back(std::move(task));
    // Every write waiting here has a worker of its own: an idle one that is woken, or a new one.
    if (FState->Queue.size() > FState->Idle) {
        ++FState->Workers;
        GRunningWorkers.fetch_add(1);
        try {
            platform::StartThread(WriteWorkerThreadName, [state = FState]() mutable {
                Work(std::move(state));
            }).detach();
        } catch (...) {
            --FState->Workers;
            GRunningWorkers.fetch_sub(1);
            // Left in the queue the write would wait for another's worker: it is refused instead.
            FState->Queue.pop_back();
            // The lock has been held since the push, so the entry just removed was this task and
            // the caller learns that it will not run.
            throw EOpcError(E_OUTOFMEMORY);
        }
        // No signal is needed: the new worker tests the queue before it waits.
        return;
    }
    FState->Wake.notify_one();
}

void TAsyncWritePool::Work(std::shared_ptr<TState> state) {
    CoInitialize();
    try {
        std::unique_lock g(state->Lock);
        for (;;) {
            ++state->Idle;
            // False only if the limit passed with the queue empty and no stop asked for; the
            // worker then ends.
            const bool woken = state->Wake.wait_for(g, WorkerIdleLimit,
                                                    [&] { return !state->Queue.empty() || state->Stopping; });
            --state->Idle;
            if (state->Queue.empty()) {
                if (!woken || state->Stopping) break;
                continue;
            }
            std::shared_ptr<TDAWriteAsynchTask> task = std::move(state->Queue.front());
            state->Queue.pop_front();
            // The write runs without the lock, so Submit and the other workers can go on
            // meanwhile.
            g.unlock();
            GWritesInProgress.fetch_add(1);
            try {
                task->Process();
            } catch (const std::exception& e) {
                SaveAppLog(SOpcCallbackThreadError + std::string(e.what()));
            } catch (...) {
                SaveAppLog(SOpcCallbackThreadError + std::string(SOpcUnknownException));
            }
            // The task is let go before the count falls, so a caller that sees 0 knows that the
            // workers hold no finished writes.
            task.reset();
            GWritesInProgress.fetch_sub(1);
            g.lock();
        }
        --state->Workers;
    } catch (...) {
        // Nothing above raises outside the writes; the count is kept right regardless.
        std::lock_guard g(state->Lock);
        // Leaving the try block has already destroyed g and released the mutex, so taking it again
        // does not deadlock.
        --state->Workers;
    }
    CoUninitialize();
    state.reset();
    // Lowered last, after COM is closed and the state released, so 0 means that no worker has such
    // work left.
    GRunningWorkers.fetch_sub(1);
}

std::size_t TAsyncWritePool::RunningWorkers() {
    return GRunningWorkers.load();
}

std::size_t TAsyncWritePool::WritesInProgress() {
    return GWritesInProgress.load();
}

}  // namespace orvik
