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
    HRESULT Error = HR_E_FAIL;         // failure until the driver says otherwise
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
