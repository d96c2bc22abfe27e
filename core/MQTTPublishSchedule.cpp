/*
 * Keeps, under one lock, a heap with the earliest visit on top and, for each tag, the one visit
 * that counts; taking skips heap entries that no longer match it.
 */
#include "core/MQTTPublishSchedule.h"

#include <algorithm>

namespace orvik {

void TMQTTPublishSchedule::Reset() {
    std::lock_guard g(FLock);
    FTags.clear();
    FVisitAt.clear();
    FHeap = {};
}

std::uint32_t TMQTTPublishSchedule::Add(TTag& tag) {
    std::lock_guard g(FLock);
    FTags.push_back(&tag);
    FVisitAt.push_back(NoVisit);
    return static_cast<std::uint32_t>(FTags.size() - 1);
}

void TMQTTPublishSchedule::Offer(std::uint32_t index, std::uint64_t due) {
    std::lock_guard g(FLock);
    // With a visit held at 50, an offer of 80 is dropped, while one of 30 is pushed and leaves the
    // entry for 50 stale in the heap.
    if (index >= FVisitAt.size() || FVisitAt[index] <= due) return;
    FVisitAt[index] = due;
    FHeap.emplace(due, index);
}

void TMQTTPublishSchedule::TakeDue(std::uint64_t now, std::vector<TTag*>& due) {
    due.clear();
    std::lock_guard g(FLock);
    FTaken.clear();
    while (!FHeap.empty() && FHeap.top().first <= now) {
        const auto [at, index] = FHeap.top();
        FHeap.pop();
        if (FVisitAt[index] != at) continue;
        // Cleared so that the tag's next offer is accepted.
        FVisitAt[index] = NoVisit;
        FTaken.push_back(index);
    }
    // As a walk over the list would meet them.
    std::sort(FTaken.begin(), FTaken.end());
    due.reserve(FTaken.size());
    for (const std::uint32_t index : FTaken) due.push_back(FTags[index]);
}

std::size_t TMQTTPublishSchedule::GetCount() const {
    std::lock_guard g(FLock);
    return FTags.size();
}

}  // namespace orvik
