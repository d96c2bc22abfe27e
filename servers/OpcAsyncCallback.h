#pragma once
// The per-client thread that delivers data callbacks (OnDataChange, OnReadComplete) to the client,
// first in first out, and the records queued on it. A record carries copies of every value, the
// GIT cookie of the client's IOPCDataCallback and its group's server handle (never the group
// itself: the group may be gone by the time the record runs).
//
// The thread ends by itself: its owner only asks it to (Terminate, or dropping the
// TAsyncCallbackThread), never joins it, since the thread may be inside a client's callback that
// waits on the main thread. What the thread still touches after its owner is gone (its queue and
// event) is shared with it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "com/HandleTables.h"
#include "com/OpcDa.h"

namespace orvik {

// A client's completion callback failed; the error's text follows.
inline constexpr const char* SOnWriteCompleteError = "Ошибка при вызове callback функции OnWriteComplete %s";
inline constexpr const char* SOnCancelCompleteError =
    "Ошибка при вызове callback функции OnCancelComplete %s";
// The text a failed callback's code is logged with: the system's message, else the code.
std::string CallbackErrorText(HRESULT code);

// One queued callback. InterfaceCookie is the GIT cookie of the client's callback interface;
// InvalidHandle (the original's -1) marks a dropped one, which is freed without running.
class TAsyncCallbackOperation {
public:
    explicit TAsyncCallbackOperation(std::uint32_t interfaceCookie) : InterfaceCookie(interfaceCookie) {}
    virtual ~TAsyncCallbackOperation() = default;
    TAsyncCallbackOperation(const TAsyncCallbackOperation&) = delete;
    TAsyncCallbackOperation& operator=(const TAsyncCallbackOperation&) = delete;

    // Runs on the callback thread. An exception that escapes is swallowed by the thread.
    virtual void DoExecute() = 0;

    std::uint32_t InterfaceCookie;
};

// A callback of a group, named by the group's server handle (OpcGroupHandles(), OpcClientInfo.h).
class TAsyncCallbackGroup : public TAsyncCallbackOperation {
public:
    TAsyncCallbackGroup(std::uint32_t interfaceCookie, std::uint32_t groupHandle)
        : TAsyncCallbackOperation(interfaceCookie), GroupHandle(groupHandle) {}

    std::uint32_t GroupHandle;

protected:
    // A COM failure of the callback (from the GIT or the call): on the main thread, the group
    // still under GroupHandle goes to the item server's GroupCallbackError (which logs,
    // disconnects the client and counts it down); a group removed meanwhile is not touched.
    void ReportCallbackError(HRESULT code, bool isRead) const;
};

// The arguments of OnDataChange / OnReadComplete, copied; Count is ClientHandles.size() and the
// other arrays run in parallel with it.
struct TAsyncCallbackData {
    DWORD TransactionID = 0;
    OPCHANDLE hClientGroup = 0;
    HRESULT MasterQuality = S_OK;
    HRESULT MasterError = S_OK;
    std::vector<OPCHANDLE> ClientHandles;
    std::vector<VARIANT> Values;
    std::vector<WORD> Qualities;
    std::vector<FILETIME> Timestamps;
    std::vector<HRESULT> Errors;
    std::size_t Count() const { return ClientHandles.size(); }
};

class TAsyncCallbackOnDataChange final : public TAsyncCallbackGroup, public TAsyncCallbackData {
public:
    using TAsyncCallbackGroup::TAsyncCallbackGroup;
    void DoExecute() override;
};

class TAsyncCallbackOnReadComplete final : public TAsyncCallbackGroup, public TAsyncCallbackData {
public:
    using TAsyncCallbackGroup::TAsyncCallbackGroup;
    void DoExecute() override;
};

// OnCancelComplete of a read or refresh withdrawn before it ran. A failure is logged and otherwise
// ignored, as for a write's.
class TAsyncCallbackOnCancelComplete final : public TAsyncCallbackGroup {
public:
    using TAsyncCallbackGroup::TAsyncCallbackGroup;
    void DoExecute() override;

    DWORD TransactionID = 0;
    OPCHANDLE hClientGroup = 0;
};

// The client's callback thread; started by the constructor. Thread-safe.
class TAsyncCallbackThread {
public:
    TAsyncCallbackThread();
    // Asks the thread to end (as Terminate) and does not wait.
    ~TAsyncCallbackThread();
    TAsyncCallbackThread(const TAsyncCallbackThread&) = delete;
    TAsyncCallbackThread& operator=(const TAsyncCallbackThread&) = delete;

    // Queues the operation at the end and wakes the thread. After Terminate it is dropped.
    void Invoke(std::unique_ptr<TAsyncCallbackOperation> operation);
    // Frees every queued operation with this cookie (the group's callback was unadvised).
    void ClearOperationsOnInterface(std::uint32_t interfaceCookie);
    // Tells the thread to end: it finishes the callback it is in, drops what is queued and ends
    // within about 100 ms.
    void Terminate();
    // Operations queued and not yet taken.
    std::size_t QueuedCount() const;

    // Callback threads of the process whose body has not yet ended (a program's end and the tests
    // wait for 0).
    static std::size_t RunningThreads();

private:
    struct TState;
    // The thread's body; it holds the state until it ends.
    static void Execute(std::shared_ptr<TState> state);

    std::shared_ptr<TState> FState;
};

}  // namespace orvik
