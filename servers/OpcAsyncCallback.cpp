/*
 * Delivers a client's data callbacks on a thread of their own. Invoke puts an operation at the end
 * of a locked queue and signals an event; Execute wakes, takes operations out one at a time and
 * runs DoExecute, which fetches the client's interface by its cookie and calls it. Owner and
 * thread share one TState through a shared_ptr, so the queue lives until the later of the two lets
 * go. A failed data or read callback goes back as a server task that names the group by handle.
 */
#include "servers/OpcAsyncCallback.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/printf.h>

#include "com/Apartments.h"
#include "foundation/Logs.h"
#include "foundation/ThreadUnit.h"
#include "platform/Threads.h"
#include "servers/OpcClientInfo.h"
#include "servers/OpcItemServer.h"
#include "servers/OpcServerTexts.h"
#include "servers/OpcUtils.h"

namespace orvik {

namespace {

// The longest the thread sleeps before it looks whether it must end.
constexpr std::chrono::milliseconds WakeInterval{100};
constexpr const char* CallbackThreadName = "OpcCallback";

// Raised by the constructor before the thread starts and lowered as the last step of Execute, so a
// thread is counted from the moment its owner exists.
std::atomic<std::size_t> GRunningThreads{0};

EComError CallbackError(HRESULT code) {
    return EComError(code, CallbackErrorText(code));
}

}  // namespace

std::string CallbackErrorText(HRESULT code) {
    return FormatMessage(static_cast<std::uint32_t>(code)).value_or(OpcErrorToCodeStr(code));
}

struct TAsyncCallbackThread::TState {
    // Guards Operations. Terminated is atomic because it is also set and read without this lock.
    mutable std::mutex Lock;
    std::deque<std::unique_ptr<TAsyncCallbackOperation>> Operations;
    TEvent Trigger{false, false};
    std::atomic<bool> Terminated{false};

    // The operation is moved out under the lock and run after its release, so a slow client holds
    // up neither Invoke nor ClearOperationsOnInterface. Null means the queue is empty.
    std::unique_ptr<TAsyncCallbackOperation> TakeFirst() {
        std::lock_guard g(Lock);
        if (Operations.empty()) return nullptr;
        auto op = std::move(Operations.front());
        Operations.pop_front();
        return op;
    }
};

// ---- Records ----

void TAsyncCallbackGroup::ReportCallbackError(HRESULT code, bool isRead) const {
    // Only the handle travels: the group is looked up where groups are made and freed.
    const std::uint32_t groupHandle = GroupHandle;
    // The lambda captures plain values and not this: Execute frees the operation right after
    // DoExecute, which may be before the task runs.
    OpcItemServer().PostServerTask([groupHandle, code, isRead] {
        TOpcGroupBase* group = nullptr;
        if (!OpcGroupHandles().Find(groupHandle, group) || !group) return;
        OpcItemServer().GroupCallbackError(CallbackError(code), *group, isRead);
    });
}

void TAsyncCallbackOnDataChange::DoExecute() {
    ComPtr<IOPCDataCallback> callback;
    // The Global Interface Table gives a pointer that is valid in this thread's apartment; the
    // cookie may cross threads, which a raw interface pointer in general may not.
    HRESULT hr = GIT().GetInterfaceFromGlobal(InterfaceCookie, IOPCDataCallback::InterfaceId,
                                              callback.ReleaseAndGetVoidAddress());
    // A success code without a pointer becomes a failure here; otherwise the next step would call
    // through null.
    if (SUCCEEDED(hr) && !callback) hr = E_NOINTERFACE;
    if (SUCCEEDED(hr))
        hr = callback->OnDataChange(TransactionID, hClientGroup, MasterQuality, MasterError, ClientHandles,
                                    Values, Qualities, Timestamps, Errors);
    if (FAILED(hr)) ReportCallbackError(hr, false);
}

void TAsyncCallbackOnReadComplete::DoExecute() {
    ComPtr<IOPCDataCallback> callback;
    HRESULT hr = GIT().GetInterfaceFromGlobal(InterfaceCookie, IOPCDataCallback::InterfaceId,
                                              callback.ReleaseAndGetVoidAddress());
    if (SUCCEEDED(hr) && !callback) hr = E_NOINTERFACE;
    if (SUCCEEDED(hr))
        hr = callback->OnReadComplete(TransactionID, hClientGroup, MasterQuality, MasterError, ClientHandles,
                                      Values, Qualities, Timestamps, Errors);
    if (FAILED(hr)) ReportCallbackError(hr, true);
}

void TAsyncCallbackOnCancelComplete::DoExecute() {
    ComPtr<IOPCDataCallback> callback;
    HRESULT hr = GIT().GetInterfaceFromGlobal(InterfaceCookie, IOPCDataCallback::InterfaceId,
                                              callback.ReleaseAndGetVoidAddress());
    if (SUCCEEDED(hr) && !callback) hr = E_NOINTERFACE;
    if (SUCCEEDED(hr)) hr = callback->OnCancelComplete(TransactionID, hClientGroup);
    // Logged straight from the callback thread; no server task is posted and the group handle is
    // not used.
    if (FAILED(hr)) SaveAppLog(fmt::sprintf(SOnCancelCompleteError, CallbackErrorText(hr)));
}

// ---- The thread ----

TAsyncCallbackThread::TAsyncCallbackThread() : FState(std::make_shared<TState>()) {
    GRunningThreads.fetch_add(1);
    try {
        // Detached: the thread ends by itself and holds its state until then.
        platform::StartThread(CallbackThreadName, [state = FState]() mutable {
            Execute(std::move(state));
        }).detach();
    } catch (...) {
        // No thread was started, so Execute will not lower the count; it is undone here before the
        // exception goes on.
        GRunningThreads.fetch_sub(1);
        throw;
    }
}

TAsyncCallbackThread::~TAsyncCallbackThread() {
    Terminate();
}

void TAsyncCallbackThread::Invoke(std::unique_ptr<TAsyncCallbackOperation> operation) {
    if (!operation) return;
    {
        std::lock_guard g(FState->Lock);
        if (FState->Terminated.load()) return;
        FState->Operations.push_back(std::move(operation));
    }
    // Signalled after the lock is released, so the woken thread does not run straight into it.
    FState->Trigger.SetEvent();
}

void TAsyncCallbackThread::ClearOperationsOnInterface(std::uint32_t interfaceCookie) {
    // An operation the thread has already taken is no longer in the queue and runs to its end.
    std::lock_guard g(FState->Lock);
    std::erase_if(FState->Operations, [interfaceCookie](const std::unique_ptr<TAsyncCallbackOperation>& op) {
        return op->InterfaceCookie == interfaceCookie;
    });
}

void TAsyncCallbackThread::Terminate() {
    // The flag goes before the event, so a thread woken by this signal finds the flag set.
    FState->Terminated.store(true);
    FState->Trigger.SetEvent();
}

std::size_t TAsyncCallbackThread::QueuedCount() const {
    std::lock_guard g(FState->Lock);
    return FState->Operations.size();
}

std::size_t TAsyncCallbackThread::RunningThreads() {
    return GRunningThreads.load();
}

void TAsyncCallbackThread::Execute(std::shared_ptr<TState> state) {
    CoInitialize();
    try {
        while (!state->Terminated.load()) {
            // Several Invoke calls may leave a single signal, so the inner loop empties the queue
            // instead of taking one operation per wake.
            state->Trigger.WaitFor(WakeInterval);
            while (auto op = state->TakeFirst()) {
                if (op->InterfaceCookie != InvalidHandle) {
                    try {
                        op->DoExecute();
                    } catch (...) {
                        // one failed callback never stops the ones behind it
                    }
                }
                op.reset();
                if (state->Terminated.load()) break;
            }
        }
    } catch (const std::exception& e) {
        try {
            // Logging has its own try so that an exception from it cannot skip CoUninitialize and
            // the count below.
            SaveAppLog(SOpcCallbackThreadError + std::string(e.what()));
        } catch (...) {
        }
    } catch (...) {
        try {
            SaveAppLog(SOpcCallbackThreadError + std::string(SOpcUnknownException));
        } catch (...) {
        }
    }
    CoUninitialize();
    // Whatever is still queued goes with the last holder of the state, maybe this thread.
    state.reset();
    GRunningThreads.fetch_sub(1);
}

}  // namespace orvik
