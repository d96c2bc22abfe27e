/*
 * Lets OPC clients browse the server's history items and runs their asynchronous history requests
 * on a worker thread. A browser stores its position as a path and looks it up anew under the
 * server-list lock, so it keeps no pointer into a tree that may change. AddTask queues requests;
 * Execute takes them in turn, runs each outside the queue lock and reports through the client's
 * callback, which it unmarshals on its own thread. Finished and cancelled tasks carry the same
 * deleted mark, and only the worker erases them.
 */
#include "servers/OpcHdaClasses.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "com/Apartments.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/Logs.h"
#include "servers/OpcEnumerators.h"
#include "servers/OpcItemServer.h"

namespace orvik {

namespace {

// Cancel IDs of every client's pending tasks.
THandleTable<bool>& CancelIDs() {
    // One table serves all clients, so two pending tasks cannot share a cancel ID even when they
    // belong to different threads.
    static THandleTable<bool> table;
    return table;
}

// Sleep between passes over the queue; an idle thread notices a new task or a stop after about
// this long.
constexpr auto PassPause = std::chrono::milliseconds(10);

// A failed callback as the message of the error it raised.
std::string HdaCallbackErrorText(HRESULT code) {
    // A code without a system message is shown in hex. The unsigned cast matters because failure
    // codes are negative: E_FAIL comes out as 0x80004005.
    if (auto text = FormatMessage(static_cast<std::uint32_t>(code))) return *text;
    return fmt::format("0x{:08X}", static_cast<std::uint32_t>(code));
}

// The format must take exactly one string, the error text.
void LogCallbackError(const char* format, HRESULT code) {
    SaveAppLog(fmt::sprintf(format, HdaCallbackErrorText(code)));
}

}  // namespace

// ---- THDAItemsList ----

void THDAItemsList::Delete(std::size_t index) {
    if (index < FItems.size()) FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(index));
}

// Gives -1 when there is no such handle. An index found is good only until the next Delete, which
// shifts later items down.
long THDAItemsList::FindItemByServerHandle(OPCHANDLE server) const {
    for (std::size_t i = 0; i < FItems.size(); ++i)
        if (FItems[i]->hServer == server) return static_cast<long>(i);
    return -1;
}

// ---- THDABrowserImpl ----

namespace {
// The browser's branch in the current tree; a position that is gone becomes the root. Under the
// server-list lock.
TItemIdList& BrowserBranch(TOpcItemServer& server, std::string& position) {
    TItemIdList& root = server.RootNode();
    if (!position.empty()) {
        TNamespaceNode* node = root.Find(position);
        if (node && node->IsBranch()) return static_cast<TItemIdList&>(*node);
        // The parameter refers to the browser's own position, so later calls start from the root
        // as well. A path that now names a leaf ends up here too.
        position.clear();
    }
    return root;
}
}  // namespace

HRESULT THDABrowserImpl::GetEnum(OPCHDA_BROWSETYPE browseType, IEnumString** enumerator) {
    if (!enumerator) return E_POINTER;
    *enumerator = nullptr;
    if (browseType < OPCHDA_BRANCH || browseType > OPCHDA_ITEMS) return E_INVALIDARG;
    return ComBoundary([&]() -> HRESULT {
        TOpcItemServer& server = OpcItemServer();
        std::vector<std::string> names;
        {
            std::lock_guard g(server.ServerListLock());
            names = ListOpcHistoryItems(BrowserBranch(server, FPosition), browseType);
        }
        // Noted before the move, after which the vector no longer tells. An empty list still
        // yields an enumerator, but with S_FALSE.
        const bool any = !names.empty();
        const HRESULT hr = CreateStringsEnumerator(std::move(names), enumerator);
        if (FAILED(hr)) return hr;
        return any ? S_OK : S_FALSE;
    });
}

HRESULT THDABrowserImpl::ChangeBrowsePosition(OPCHDA_BROWSEDIRECTION direction, const std::string& name) {
    if (direction < OPCHDA_BROWSE_UP || direction > OPCHDA_BROWSE_DIRECT) return E_INVALIDARG;
    return ComBoundary([&]() -> HRESULT {
        TOpcItemServer& server = OpcItemServer();
        std::lock_guard g(server.ServerListLock());
        // If the old position has vanished, this has reset it to the root: going up then fails
        // with E_FAIL, and going down searches from the root.
        TItemIdList& branch = BrowserBranch(server, FPosition);
        switch (direction) {
            case OPCHDA_BROWSE_UP:
                if (!branch.Parent()) return E_FAIL;
                FPosition = branch.Parent()->Path();
                return S_OK;
            case OPCHDA_BROWSE_DOWN: {
                if (name.empty()) return E_INVALIDARG;
                TNamespaceNode* node = branch.Find(name);
                if (!node || !node->IsBranch()) return E_INVALIDARG;
                FPosition = node->Path();
                return S_OK;
            }
            // Here the name is looked up from the root, not from the current branch, and an empty
            // name returns to the root.
            default: {
                if (name.empty()) {
                    FPosition.clear();
                    return S_OK;
                }
                TNamespaceNode* node = server.RootNode().Find(name);
                if (!node || !node->IsBranch()) return E_INVALIDARG;
                FPosition = node->Path();
                return S_OK;
            }
        }
    });
}

HRESULT THDABrowserImpl::GetItemID(const std::string* node, std::string* itemID) {
    if (!itemID) return E_POINTER;
    itemID->clear();
    if (!node) return S_OK;
    return ComBoundary([&]() -> HRESULT {
        TOpcItemServer& server = OpcItemServer();
        std::lock_guard g(server.ServerListLock());
        TItemIdList& branch = BrowserBranch(server, FPosition);
        if (node->empty()) {
            *itemID = branch.Path();
            return S_OK;
        }
        TNamespaceNode* found = branch.Find(*node);
        // The current branch is tried first, so a match there wins over one from the root.
        if (!found) found = server.RootNode().Find(*node);
        if (!found) return E_INVALIDARG;
        *itemID = found->Path();
        return S_OK;
    });
}

HRESULT THDABrowserImpl::GetBranchPosition(std::string* branchPosition) {
    if (!branchPosition) return E_POINTER;
    branchPosition->clear();
    return ComBoundary([&]() -> HRESULT {
        TOpcItemServer& server = OpcItemServer();
        std::lock_guard g(server.ServerListLock());
        *branchPosition = BrowserBranch(server, FPosition).Path();
        return S_OK;
    });
}

// ---- Tasks ----

THDAAsynchTask::THDAAsynchTask(DWORD transactionID)
    : FTransactionID(transactionID), FCancelID(CancelIDs().Add(true)) {}

THDAAsynchTask::~THDAAsynchTask() {
    CancelIDs().Remove(FCancelID);
}

void THDAAsynchTask::DoProcess(THDAAsynchThread& thread) {
    // A task cancelled while it waited is skipped, and Execute erases it right afterwards.
    if (!GetDeleted()) Process(thread);
}

void THDAReadRawTask::Process(THDAAsynchThread& thread) {
    const std::size_t n = FItems.size();
    std::vector<OPCHDA_ITEM> records(n);
    std::vector<HRESULT> errors(n, S_OK);
    for (std::size_t i = 0; i < n; ++i) records[i].hClient = FClients[i];
    const HRESULT hr = GetHistoricalData(FNumValues, FBounds, FStart, FEnd, FItems, records, errors,
                                         thread.ReadWait(FDeleted));
    // Checked after the read, because a cancel or a stop may arrive while it runs; the result is
    // then dropped.
    if (!GetDeleted() && !thread.GetTerminated())
        if (IOPCHDA_DataCallback* callback = thread.Callback()) {
            const HRESULT result = callback->OnReadComplete(FTransactionID, hr, records, errors);
            if (FAILED(result)) LogCallbackError(OpcHdaTexts::OnReadCompleteError, result);
        }
    SetDeleted();
}

void THDAAdviseRawTask::Process(THDAAsynchThread& thread) {
    // An FLastRun of 0 means no cycle has run yet, so the first one starts at once.
    if (FLastRun != 0 && NowAsInt64() - static_cast<std::uint64_t>(FLastRun) < FInterval) return;
    const std::size_t n = FItems.size();
    // Each item has its own last time, kept in the task between cycles; all begin at FStart.
    if (FLastTimes.size() != n) FLastTimes.assign(n, FStart);
    std::vector<OPCHDA_ITEM> records(n);
    std::vector<HRESULT> errors(n, S_OK);
    for (std::size_t i = 0; i < n; ++i) records[i].hClient = FClients[i];
    const HRESULT hr = GetAdwisedData(FLastTimes, FItems, records, errors, thread.ReadWait(FDeleted));
    if (!GetDeleted() && !thread.GetTerminated())
        if (IOPCHDA_DataCallback* callback = thread.Callback()) {
            const HRESULT result = callback->OnDataChange(FTransactionID, hr, records, errors);
            if (FAILED(result)) {
                LogCallbackError(OpcHdaTexts::OnDataChangeError, result);
                // A failing callback ends the subscription. Otherwise this task does not mark
                // itself deleted and stays queued for its next cycle.
                SetDeleted();
            }
        }
    // The interval runs from the end of this cycle.
    FLastRun = static_cast<std::int64_t>(NowAsInt64());
}

void THDAReadAttibutesTask::Process(THDAAsynchThread& thread) {
    const std::size_t n = FAttributeIDs.size();
    std::vector<OPCHDA_ATTRIBUTE> records(n);
    std::vector<HRESULT> errors(n, S_OK);
    const HRESULT hr = GetAttributeValues(FItem, FAttributeIDs, errors, records);
    if (!GetDeleted() && !thread.GetTerminated())
        if (IOPCHDA_DataCallback* callback = thread.Callback()) {
            // One handle fits all records, since every attribute belongs to the same item.
            for (auto& record : records) record.hClient = FClient;
            const HRESULT result =
                callback->OnReadAttributeComplete(FTransactionID, hr, FClient, records, errors);
            if (FAILED(result)) LogCallbackError(OpcHdaTexts::OnReadAttributeCompleteError, result);
        }
    SetDeleted();
}

void THDACancelAsynchReadTask::Process(THDAAsynchThread& thread) {
    if (IOPCHDA_DataCallback* callback = thread.Callback()) {
        // Reports the ID of the cancelled request, not this task's own.
        const HRESULT result = callback->OnCancelComplete(FCanceledID);
        if (FAILED(result)) LogCallbackError(OpcHdaTexts::OnCancelCompleteError, result);
    }
    SetDeleted();
}

// ---- THDAAsynchThread ----

THDAAsynchThread::THDAAsynchThread(TMarshalHolderPtr callbackStream)
    : TThreadEx("HDAAsynch"), FStream(std::move(callbackStream)) {}

THDAAsynchThread::~THDAAsynchThread() {
    // The worker uses the queue and the callback of this object, so it must have ended before they
    // are destroyed.
    Stop();
    TThreadEx::WaitFor();
}

void THDAAsynchThread::Stop() {
    FStopping = true;
    Terminate();
}

void THDAAsynchThread::AddTask(std::unique_ptr<THDAAsynchTask> task) {
    std::lock_guard g(FTaskLock);
    FTasks.push_back(std::move(task));
}

bool THDAAsynchThread::CancelTask(DWORD cancelID) {
    std::lock_guard g(FTaskLock);
    for (auto& task : FTasks)
        if (task->CancelID() == cancelID) {
            // A task already done or cancelled is no longer pending.
            if (task->GetDeleted()) return false;
            // Only the mark is set, because the worker may be inside this task right now; erasing
            // it here would destroy it in use.
            task->SetDeleted();
            return true;
        }
    return false;
}

void THDAAsynchThread::Execute() {
    CoInitialize();
    try {
        // The stream is used up here, so the callback can be fetched only once per thread object.
        const HRESULT hr = CoGetInterfaceAndReleaseStream(
            std::move(FStream), IOPCHDA_DataCallback::InterfaceId, FCallback.ReleaseAndGetVoidAddress());
        if (FAILED(hr)) throw EComError(hr, HdaCallbackErrorText(hr));
        while (!GetTerminated()) {
            std::size_t i = 0;
            for (;;) {
                THDAAsynchTask* task = nullptr;
                {
                    std::lock_guard g(FTaskLock);
                    if (GetTerminated() || i >= FTasks.size()) break;
                    // The raw pointer stays valid without the lock: only this thread erases tasks,
                    // and a push_back that reallocates moves the owning pointers, not the tasks.
                    task = FTasks[i].get();
                }
                // Run without the lock, so that adding and cancelling need not wait for a slow
                // read.
                task->DoProcess(*this);
                std::lock_guard g(FTaskLock);
                // After an erase the index stays: with three tasks, erasing 1 brings the former 2
                // to 1.
                if (task->GetDeleted())
                    FTasks.erase(FTasks.begin() + static_cast<std::ptrdiff_t>(i));
                else
                    ++i;
            }
            std::this_thread::sleep_for(PassPause);
        }
    } catch (const std::exception& e) {
        SaveAppLog(OpcHdaTexts::ThreadError + std::string(e.what()));
        FCallback.Reset();
        CoUninitialize();
        throw;
    }
    // The callback must be released before COM is closed on this thread; the error path keeps the
    // same order.
    FCallback.Reset();
    CoUninitialize();
}

}  // namespace orvik
