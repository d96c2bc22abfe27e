/*
 * Carries a request from a device to a channel and its answer back, through a task object that
 * both threads share. The task's buffers have no lock of their own: the release stores on FState
 * publish them to the thread that reads a flag. TTasksQueue guards its list with a critical
 * section and mirrors the length in an atomic count, so the length can be read without the lock.
 * The serial settings copied and compared here exclude the port name.
 */
#include "core/ChannelTaskUnit.h"

#include <algorithm>

namespace orvik {

// ---- TComPortSettings ----

void TComPortSettings::Reset() {
    FBaudRate = 9600;
    FParity = 0;
    FByteSize = 8;
    FStopBits = 0;
    FInterval = 4;
    FTimeout = 100;
    FRTSMode = 0;
    FDTRMode = 0;
    FCTSEnable = false;
    FDSREnable = false;
}

void TComPortSettings::Assign(const TComPortSettings* source) {
    if (source == nullptr || source == this) return;
    FBaudRate = source->FBaudRate;
    FByteSize = source->FByteSize;
    FParity = source->FParity;
    FStopBits = source->FStopBits;
    FTimeout = source->FTimeout;
    FInterval = source->FInterval;
    FRTSMode = source->FRTSMode;
    FDTRMode = source->FDTRMode;
    FCTSEnable = source->FCTSEnable;
    FDSREnable = source->FDSREnable;
}

bool TComPortSettings::Compare(const TComPortSettings& other) const {
    return FBaudRate == other.FBaudRate && FByteSize == other.FByteSize && FParity == other.FParity &&
           FStopBits == other.FStopBits && FTimeout == other.FTimeout && FInterval == other.FInterval &&
           FRTSMode == other.FRTSMode && FDTRMode == other.FDTRMode && FCTSEnable == other.FCTSEnable &&
           FDSREnable == other.FDSREnable;
}

// ---- TChannelTask ----

void TChannelTask::SetSendBuff(std::span<const std::uint8_t> buffer) {
    FSendBuff.assign(buffer.begin(), buffer.end());
}

std::size_t TChannelTask::GetSendBuff(std::span<std::uint8_t> buffer) const {
    const std::size_t n = std::min(buffer.size(), FSendBuff.size());
    std::copy_n(FSendBuff.begin(), n, buffer.begin());
    return n;
}

void TChannelTask::SetRecBuff(std::span<const std::uint8_t> buffer) {
    // Into the storage the last answer left: a task used for every exchange allocates once.
    FRecBuff.assign(buffer.begin(), buffer.end());
}

std::size_t TChannelTask::GetRecBuff(std::span<std::uint8_t> buffer) const {
    const std::size_t n = std::min(buffer.size(), FRecBuff.size());
    std::copy_n(FRecBuff.begin(), n, buffer.begin());
    return n;
}

// Storing the whole word sets active and clears finished in one step, so no thread sees both.
// Clearing masks out a single bit and leaves finished as it was.
void TChannelTask::SetActive(bool value) {
    if (value)
        FState.store(StateActive, std::memory_order_release);
    else
        FState.fetch_and(static_cast<std::uint8_t>(~StateActive), std::memory_order_acq_rel);
}

void TChannelTask::SetFinished(bool value) {
    if (value) {
        // The owner may free the task as soon as it sees it finished: read the waiter first.
        ITaskWaiter* const waiter = FWaiter;
        FState.store(StateFinished, std::memory_order_release);
        if (waiter) waiter->TaskEnded();
    } else {
        FState.fetch_and(static_cast<std::uint8_t>(~StateFinished), std::memory_order_acq_rel);
    }
}

// ---- TTasksQueue ----

std::size_t TTasksQueue::Add(TChannelTask* task) {
    std::size_t index = 0;
    {
        auto guard = Lock();
        index = FTasks.Add(task);
        UpdateCount();
    }
    // Called after the guard's scope has closed, so a consumer woken by it does not run into the
    // lock this call took.
    if (FOnAdd) FOnAdd();
    return index;
}

void TTasksQueue::Remove(TChannelTask* task) {
    auto guard = Lock();
    FTasks.Remove(task);
    UpdateCount();
}

void TTasksQueue::Clear() {
    auto guard = Lock();
    for (TChannelTask* task : FTasks) {
        if (task == nullptr) continue;
        task->SetSendTime(1);
        task->SetRecBuff({});
        // The waiter's TaskEnded runs inside this call, while the queue's lock is still held.
        task->SetFinished(true);  // last: publishes the empty answer to the device
    }
    FTasks.Clear();
    UpdateCount();
}

void TTasksQueue::Delete(long index) {
    auto guard = Lock();
    // Checked before the cast, which would turn -1 into the largest std::size_t.
    if (index < 0) return;
    FTasks.Delete(static_cast<std::size_t>(index));
    UpdateCount();
}

TChannelTask* TTasksQueue::GetItem(long index) const {
    if (index < 0) return nullptr;
    // Enters the section directly because Lock() is not const, while FCriticalSection is mutable.
    auto guard = EnterLinkCriticalSection(FCriticalSection);
    return FTasks.GetItem(static_cast<std::size_t>(index));
}

}  // namespace orvik
