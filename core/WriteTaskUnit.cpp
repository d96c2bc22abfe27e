/*
 * Keeps two lists that AddTag fills in step: the results, which stay as long as the task, and the
 * tags, which the device empties as it takes them. Results are found by position or by tag, so
 * they don't depend on the tag list. Finish only writes results; waking the waiter takes a
 * separate Set on the ready flag, after the last result.
 */
#include "core/WriteTaskUnit.h"

#include <algorithm>

#include "foundation/Dispatcher.h"
#include "foundation/Exceptions.h"

namespace orvik {

namespace {
// Steady-clock deadlines overflow near milliseconds::max(); a decade is "forever" for a waiter.
constexpr std::chrono::milliseconds MaxWait = std::chrono::hours(24 * 365 * 10);
}  // namespace

void TReadyFlag::Set(bool value) {
    if (value)
        FEvent.SetEvent();
    else
        FEvent.ResetEvent();
}

bool TReadyFlag::Wait(std::chrono::milliseconds timeout, IDispatcher* pump) const {
    // A negative timeout becomes zero, and milliseconds::max() becomes MaxWait.
    timeout = std::clamp(timeout, std::chrono::milliseconds(0), MaxWait);
    if (pump != nullptr && pump->IsMainThread()) return pump->WaitPumping([this] { return Get(); }, timeout);
    return FEvent.WaitFor(timeout);
}

void TDeviceWriteTask::AddTag(TTag* tag, std::uint32_t operationIndex) {
    // Held by pointer, so a result keeps its address while the list grows.
    auto result = std::make_unique<TWriteTaskResult>();
    result->Tag = tag;
    result->OperationIndex = operationIndex;
    FList.push_back(std::move(result));
    FTags.Add(tag);
}

void TDeviceWriteTask::Finish(bool fail) {
    if (fail) SetResultForAll(HR_E_FAIL);
}

TWriteTaskResult& TDeviceWriteTask::GetWriteTask(std::size_t index) {
    if (index >= FList.size()) throw Exception::Fmt(SWriteTaskIndexOutOfBounds, index);
    return *FList[index];
}

const TWriteTaskResult& TDeviceWriteTask::GetWriteTask(std::size_t index) const {
    return const_cast<TDeviceWriteTask*>(this)->GetWriteTask(index);
}

long TDeviceWriteTask::IndexOfTag(const TTag* tag) const {
    for (std::size_t i = 0; i < FList.size(); ++i)
        if (FList[i]->Tag == tag) return static_cast<long>(i);
    return -1;
}

void TDeviceWriteTask::SetResultForAll(HRESULT value) {
    for (auto& result : FList) result->Error = value;
}

}  // namespace orvik
