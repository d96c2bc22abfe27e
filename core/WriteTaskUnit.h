#pragma once
// Client write requests carried to a device: the tags to write, one result per tag, the ready flag the
// requester waits on, and a link to the requester's cancel flag.
//
// Life cycle: the requester (OPC DA, OPC UA or MQTT write path) creates a task inside the OPC write
// section through the device's CreateWriteTask, queues it on the device (which keeps a non-owning
// pointer), waits for ready, reads the results and frees it. The device-processing thread moves the
// tags out, sets the results, and marks the task ready once; it never touches the task afterwards.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/TagsListUnit.h"
#include "foundation/ThreadUnit.h"

namespace orvik {

class IDispatcher;
class TTag;

using HRESULT = std::int32_t;
inline constexpr HRESULT HR_S_OK = 0;
inline constexpr HRESULT HR_E_FAIL = static_cast<HRESULT>(0x80004005u);

// What became of one tag's write. A device records it as the HRESULT below, which an OPC DA client
// gets as the item's result; the OPC UA hub turns it into its status (OPCUAWriteStatus). Each
// failure has a code of its own, so a client tells a device's refusal from silence or a dead line.
enum class TWriteOutcome : std::uint8_t {
    woOk,
    woFailed,       // failed, or never reached the device; the reason is in the log
    woRefused,      // the device answered with a refusal (an exception answer)
    woNoAnswer,     // no usable answer after the tries
    woChannelDown,  // no channel to the device was connected
};
// The system's codes ERROR_GEN_FAILURE, ERROR_TIMEOUT and ERROR_DEVICE_NOT_CONNECTED as HRESULTs:
// an OPC DA client shows their texts; E_FAIL alone would say "unspecified" for all three.
inline constexpr HRESULT HR_DEVICE_REFUSED = static_cast<HRESULT>(0x8007001Fu);
inline constexpr HRESULT HR_NO_ANSWER = static_cast<HRESULT>(0x800705B4u);
inline constexpr HRESULT HR_CHANNEL_DOWN = static_cast<HRESULT>(0x8007048Fu);

constexpr HRESULT WriteResultOf(TWriteOutcome outcome) {
    switch (outcome) {
        case TWriteOutcome::woOk:
            return HR_S_OK;
        case TWriteOutcome::woRefused:
            return HR_DEVICE_REFUSED;
        case TWriteOutcome::woNoAnswer:
            return HR_NO_ANSWER;
        case TWriteOutcome::woChannelDown:
            return HR_CHANNEL_DOWN;
        case TWriteOutcome::woFailed:
            break;
    }
    return HR_E_FAIL;
}

// Any result a device recorded other than these four is a plain failure.
constexpr TWriteOutcome WriteOutcomeOf(HRESULT result) {
    for (TWriteOutcome outcome : {TWriteOutcome::woOk, TWriteOutcome::woRefused, TWriteOutcome::woNoAnswer,
                                  TWriteOutcome::woChannelDown})
        if (WriteResultOf(outcome) == result) return outcome;
    return TWriteOutcome::woFailed;
}

inline constexpr const char* SWriteTaskIndexOutOfBounds = "List index out of bounds (%d)";

// A once-set flag another thread can wait on without polling. Setting it publishes everything the
// setter wrote before (the waiter reads results only after it sees the flag).
class TReadyFlag {
public:
    bool Get() const { return FEvent.IsSet(); }
    void Set(bool value);
    // True when the flag is set within the time. With a dispatcher and called on its main thread,
    // keeps serving the main thread's calls while waiting (the main thread must never block on a
    // worker that may be sending to it). milliseconds::max() waits without limit.
    bool Wait(std::chrono::milliseconds timeout, IDispatcher* pump = nullptr) const;

private:
    mutable TEvent FEvent{true, false};
};

struct TWriteTaskResult {
    TTag* Tag = nullptr;               // not owned
    HRESULT Error = HR_E_FAIL;         // failure until the driver says otherwise (WriteResultOf)
    std::uint32_t OperationIndex = 0;  // the requester's own item index, handed back with the result
};

class TDeviceWriteTask {
public:
    // The cancel flag belongs to the requester and must outlive the task; null means "never canceled".
    explicit TDeviceWriteTask(const std::atomic<bool>* cancelFlag = nullptr) : FCanceled(cancelFlag) {}
    TDeviceWriteTask(const TDeviceWriteTask&) = delete;
    TDeviceWriteTask& operator=(const TDeviceWriteTask&) = delete;
    virtual ~TDeviceWriteTask() = default;

    void AddTag(TTag* tag, std::uint32_t operationIndex);
    // With fail, every result becomes E_FAIL. Does not mark the task ready.
    virtual void Finish(bool fail);

    bool GetCanceled() const { return FCanceled != nullptr && FCanceled->load(); }

    bool GetReady() const { return FReady.Get(); }
    void SetReady(bool value) { FReady.Set(value); }
    bool WaitReady(std::chrono::milliseconds timeout, IDispatcher* pump = nullptr) const {
        return FReady.Wait(timeout, pump);
    }

    std::size_t GetResultsCount() const { return FList.size(); }
    // Raises Exception for an index outside the list.
    TWriteTaskResult& GetWriteTask(std::size_t index);
    const TWriteTaskResult& GetWriteTask(std::size_t index) const;
    // First result of the tag, -1 when absent.
    long IndexOfTag(const TTag* tag) const;
    void SetResultForAll(HRESULT value);

    // The tags the device has not taken yet; the device moves them into its write list.
    TTagsList& GetTags() { return FTags; }

    // For the task state of subclasses.
    [[nodiscard]] ICritSection Lock() { return EnterLinkCriticalSection(FSection); }

private:
    std::vector<std::unique_ptr<TWriteTaskResult>> FList;
    TTagsList FTags{false};
    TReadyFlag FReady;
    const std::atomic<bool>* FCanceled;  // not owned
    TCriticalSection FSection;
};

}  // namespace orvik
