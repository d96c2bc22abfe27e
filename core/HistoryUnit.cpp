#include "core/HistoryUnit.h"

#include <algorithm>
#include <cmath>

#include "core/TagsUnit.h"

namespace orvik {

int CompareHistoryTime(TDateTime a, TDateTime b) {
    if (std::fabs(a.Value() - b.Value()) < 1.0 / MSecsPerDay) return 0;
    return a.Value() < b.Value() ? -1 : 1;
}

std::size_t THistoryValuesSet::Add(const TVariant& value, std::uint32_t quality, TDateTime timeStamp) {
    auto item = std::make_unique<THistoryValue>();
    item->Value = value;
    item->Quality = quality;
    item->TimeStamp = timeStamp;
    FValues.push_back(std::move(item));
    return FValues.size() - 1;
}

const THistoryValue* THistoryValuesSet::GetValue(std::size_t index) const {
    return index < FValues.size() ? FValues[index].get() : nullptr;
}

void THistoryValuesSet::ProcessBounds(const THistoryOperation& operation) {
    const TDateTime start = operation.FStartTime;
    const TDateTime end = operation.FEndTime;
    const std::uint32_t count = operation.FCount;
    if (FValues.size() < 2) return;
    if (start.Value() == 0 && end.Value() == 0 && count == 0) return;

    // A point read: the first value answers it.
    if (start.Value() == end.Value()) {
        FValues.resize(1);
        return;
    }

    const bool hasStart = start.Value() != 0;
    const bool hasEnd = end.Value() != 0;
    const bool normal = !hasStart || !hasEnd || CompareHistoryTime(start, end) < 0;
    // A reversed read runs from the later start back to the earlier end.
    const int beforeStart = normal ? -1 : 1;
    const int pastEnd = normal ? 1 : -1;
    std::erase_if(FValues, [&](const std::unique_ptr<THistoryValue>& v) {
        return (hasStart && CompareHistoryTime(v->TimeStamp, start) == beforeStart) ||
               (hasEnd && CompareHistoryTime(v->TimeStamp, end) == pastEnd);
    });

    // More data only when the count really left values out: the code tells a client to read on from
    // the last value, and a read that left nothing out would have it ask again for what it has.
    if (count != 0 && FValues.size() > count) {
        FValues.resize(count);
        FQuality = OPC_S_MOREDATA;
    }

    if (hasEnd && !operation.FBound)
        std::erase_if(FValues, [&](const std::unique_ptr<THistoryValue>& v) {
            return CompareHistoryTime(v->TimeStamp, end) == 0;
        });
}

void THistoryValuesSet::Sort(bool ascending) {
    if (FValues.size() < 2) return;
    // Raw values, not the millisecond tolerance, and a NaN time last: the order must stay strict and
    // weak whatever an archive delivered.
    auto before = [ascending](const std::unique_ptr<THistoryValue>& a,
                              const std::unique_ptr<THistoryValue>& b) {
        const double x = a->TimeStamp.Value(), y = b->TimeStamp.Value();
        if (std::isnan(x)) return false;
        if (std::isnan(y)) return true;
        return ascending ? x < y : x > y;
    };
    std::stable_sort(FValues.begin(), FValues.end(), before);
}

std::size_t THistoryOperation::AddValuesSet(std::uint32_t serverHandle, THistoryTag* tag) {
    auto set = std::make_unique<THistoryValuesSet>();
    set->FhServer = serverHandle;
    set->FTag = tag;
    FTagsSets.push_back(std::move(set));
    return FTagsSets.size() - 1;
}

THistoryValuesSet* THistoryOperation::GetItems(std::size_t index) const {
    return index < FTagsSets.size() ? FTagsSets[index].get() : nullptr;
}

THistoryValuesSet* THistoryOperation::GetValuesSetByTag(const TTag* tag) const {
    for (const auto& set : FTagsSets)
        if (set->FTag == tag) return set.get();
    return nullptr;
}

void THistoryOperation::ClearResults() {
    for (auto& set : FTagsSets) set->ClearResults();
}

void THistoryOperationsList::FailAll() {
    std::vector<THistoryOperation*> answered;
    for (std::size_t i = 0; i < GetCount(); ++i) answered.push_back(GetOperation(i));
    Clear();
    // The requester may free an operation once it is ready: hands off after.
    for (THistoryOperation* operation : answered) {
        operation->ClearResults();
        operation->FSuccess = false;
        operation->SetReady(true);
    }
}

bool THistoryOperationsList::RemoveCancelled() {
    bool headRemoved = false;
    for (std::size_t i = GetCount(); i-- > 0;) {
        THistoryOperation* operation = GetOperation(i);
        if (!operation->GetCanceled()) continue;
        if (i == 0) headRemoved = true;
        Delete(i);
        // The requester may free an operation once it is ready: hands off after.
        operation->ClearResults();
        operation->SetReady(true);
    }
    return headRemoved;
}

bool THistoryOperationsList::WaitAllReady(std::chrono::milliseconds timeout, IDispatcher* pump) const {
    using Clock = std::chrono::steady_clock;
    const bool unlimited = timeout >= std::chrono::hours(24 * 365);
    const auto deadline = unlimited ? Clock::time_point::max() : Clock::now() + timeout;
    for (THistoryOperation* operation : FOpersList) {
        auto left = unlimited
                        ? std::chrono::milliseconds::max()
                        : std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (!operation->WaitReady(std::max(left, std::chrono::milliseconds(0)), pump)) return false;
    }
    return true;
}

}  // namespace orvik
