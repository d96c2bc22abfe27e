/*
 * Checks the containers that carry a history read between a requester and a device: trimming and
 * sorting the values of one set, finding sets in an operation, and the ownership, cancellation and
 * waiting rules of the operation lists. No archive takes part; sets are filled by hand, and the
 * survivors are compared as "HH:MM" text or by the number stored as their value. Only the last
 * test starts a second thread, which plays the device and answers the operations the requester is
 * waiting for.
 */
#include "core/HistoryUnit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include <fmt/printf.h>

#include "core/TagsUnit.h"

namespace orvik {

namespace {
// Far above the 365 days from which WaitAllReady treats a timeout as unlimited, so no deadline is
// computed; adding this value to the current time would overflow.
constexpr auto HistoryForever = std::chrono::milliseconds::max();

// All times fall on one fixed day, so hour and minute are enough to tell them apart.
TDateTime At(int hour, int minute, int ms = 0) {
    return TDateTime::Encode(2024, 3, 1, hour, minute, 0, ms);
}

// "HH:MM" of every value, in list order.
std::vector<std::string> Times(const THistoryValuesSet& set) {
    // Milliseconds are lost in this text, so a test that depends on them has to compare the stored
    // values instead.
    std::vector<std::string> out;
    for (std::size_t i = 0; i < set.GetCount(); ++i) {
        const auto p = set.GetValue(i)->TimeStamp.Decode();
        out.push_back(fmt::sprintf("%02d:%02d", p.Hour, p.Minute));
    }
    return out;
}

// Appends in the order given without sorting, so a caller can hand over times out of order. The
// third time, for example, carries the value 2.0.
void Fill(THistoryValuesSet& set, const std::vector<TDateTime>& times) {
    // The value tells which one survived.
    for (std::size_t i = 0; i < times.size(); ++i) set.Add(TVariant(static_cast<double>(i)), 192, times[i]);
}
}  // namespace

TEST(HistoryValuesSet, ProcessBoundsTrimsToRangeCountAndBounds) {
    // A default time counts as 0, which leaves the range open at that end.
    const TDateTime none;
    struct Case {
        const char* name;
        TDateTime start, end;
        std::uint32_t count;
        bool bound;
        std::vector<std::string> kept;
        HRESULT result;
    };
    // Each case trims the same five values: 09:59, 10:00, 10:30, 11:00 and 11:01. In "range",
    // 09:59 and 11:01 fall outside, and 11:00 goes because it equals the end and bounds were not
    // asked for. In "reversed" the start is the later time, so the value dropped at the end is
    // 10:00; the list keeps its ascending order, since trimming does not sort. "Start equals end"
    // is a point read: the first value is kept without comparing its time.
    const std::vector<Case> cases{
        {"range", At(10, 0), At(11, 0), 0, false, {"10:00", "10:30"}, HR_S_OK},
        {"range with bounds", At(10, 0), At(11, 0), 0, true, {"10:00", "10:30", "11:00"}, HR_S_OK},
        {"count cuts the tail", At(10, 0), At(11, 0), 2, true, {"10:00", "10:30"}, OPC_S_MOREDATA},
        {"count of five in range", At(9, 0), At(12, 0), 2, false, {"09:59", "10:00"}, OPC_S_MOREDATA},
        {"count above what there is: no more data announced where none is left",
         At(9, 0),
         At(12, 0),
         10,
         true,
         {"09:59", "10:00", "10:30", "11:00", "11:01"},
         HR_S_OK},
        {"reversed", At(11, 0), At(10, 0), 0, false, {"10:30", "11:00"}, HR_S_OK},
        {"reversed with bounds", At(11, 0), At(10, 0), 0, true, {"10:00", "10:30", "11:00"}, HR_S_OK},
        {"start only", At(10, 30), none, 0, false, {"10:30", "11:00", "11:01"}, HR_S_OK},
        {"end only drops the end value", none, At(10, 30), 0, false, {"09:59", "10:00"}, HR_S_OK},
        {"start equals end", At(10, 30), At(10, 30), 0, false, {"09:59"}, HR_S_OK},
        {"open both ends with a count", none, none, 3, false, {"09:59"}, HR_S_OK},
        {"nothing asked", none, none, 0, false, {"09:59", "10:00", "10:30", "11:00", "11:01"}, HR_S_OK},
    };
    for (const auto& c : cases) {
        // A fresh operation per case also gives a fresh set, so an OPC_S_MOREDATA result cannot
        // carry over into the next case.
        THistoryOperation op;
        op.FStartTime = c.start;
        op.FEndTime = c.end;
        op.FCount = c.count;
        op.FBound = c.bound;
        // Trimming looks at the values alone, so the set needs no tag.
        op.AddValuesSet(5, nullptr);
        THistoryValuesSet& set = *op.GetItems(0);
        Fill(set, {At(9, 59), At(10, 0), At(10, 30), At(11, 0), At(11, 1)});
        set.ProcessBounds(op);
        EXPECT_EQ(Times(set), c.kept) << c.name;
        EXPECT_EQ(set.FQuality, c.result) << c.name;
    }
}

TEST(HistoryValuesSet, BoundsAreEqualWithinAMillisecondAndASingleValueIsKept) {
    THistoryOperation op;
    op.FStartTime = At(10, 0, 500);
    op.FEndTime = At(11, 0);
    op.FCount = 1;
    THistoryValuesSet set;
    // 0.4 ms early counts as at the start; 2 ms early is before it.
    Fill(set, {At(10, 0, 498), TDateTime(At(10, 0, 500).Value() - 0.4 / MSecsPerDay), At(10, 30)});
    set.ProcessBounds(op);
    ASSERT_EQ(set.GetCount(), 1u);
    // The value 1.0 marks the second time passed in. The first is erased as too early, the other
    // two are in range, and the count of 1 then cuts 10:30. Text would not do here, as the first
    // two times both read 10:00.
    EXPECT_EQ(set.GetValue(0)->Value.AsDouble(), 1.0);

    // 09:00 lies outside the range, yet it stays: a set with fewer than two values is returned
    // untouched, whatever the operation asks.
    THistoryValuesSet one;
    Fill(one, {At(9, 0)});
    one.ProcessBounds(op);
    EXPECT_EQ(one.GetCount(), 1u);
    EXPECT_EQ(one.FQuality, HR_S_OK);
}

TEST(HistoryValuesSet, SortOrdersByTimeEitherWayWithBadTimesLast) {
    const TDateTime nan(std::numeric_limits<double>::quiet_NaN());
    for (bool ascending : {true, false}) {
        THistoryValuesSet set;
        Fill(set, {At(10, 30), nan, At(9, 0), At(11, 0), At(10, 0)});
        set.Sort(ascending);
        ASSERT_EQ(set.GetCount(), 5u);
        // The bad time must come last in both directions, so descending order cannot be a plain
        // reversal of ascending.
        EXPECT_TRUE(std::isnan(set.GetValue(4)->TimeStamp.Value()));
        set.ClearResults();
        EXPECT_EQ(set.GetCount(), 0u);
        // The second fill leaves out the bad time so that the order of the others can be compared
        // as text.
        Fill(set, {At(10, 30), At(9, 0), At(11, 0), At(10, 0)});
        set.Sort(ascending);
        const std::vector<std::string> up{"09:00", "10:00", "10:30", "11:00"};
        EXPECT_EQ(Times(set), ascending ? up : std::vector<std::string>(up.rbegin(), up.rend()));
    }
}

TEST(HistoryOperation, SetsAreFoundByIndexAndTag) {
    THistoryTag a, b;
    THistoryOperation op;
    EXPECT_TRUE(op.FSuccess);
    EXPECT_FALSE(op.GetReady());
    EXPECT_FALSE(op.GetCanceled());
    EXPECT_EQ(op.AddValuesSet(10, &a), 0u);
    EXPECT_EQ(op.AddValuesSet(11, &b), 1u);
    // The same tag is added twice on purpose: the lookup by tag must return the earlier set, with
    // handle 10 and not 12.
    EXPECT_EQ(op.AddValuesSet(12, &a), 2u);
    EXPECT_EQ(op.GetItemsCount(), 3u);
    EXPECT_EQ(op.GetItems(3), nullptr);
    EXPECT_EQ(op.GetValuesSetByTag(&a)->FhServer, 10u);
    EXPECT_EQ(op.GetValuesSetByTag(&b)->FhServer, 11u);
    EXPECT_EQ(op.GetItems(1)->FQuality, HR_S_OK);

    THistoryTag other;
    EXPECT_EQ(op.GetValuesSetByTag(&other), nullptr);
    // Values go into the first and the last set, so clearing must reach beyond the first one.
    op.GetItems(0)->Add(TVariant(1.5), 192, At(10, 0));
    op.GetItems(2)->Add(TVariant(2.5), 192, At(10, 0));
    EXPECT_EQ(op.GetItems(0)->GetValue(1), nullptr);
    op.ClearResults();
    EXPECT_EQ(op.GetItems(0)->GetCount() + op.GetItems(2)->GetCount(), 0u);
}

TEST(HistoryOperationsList, DeviceListLeavesOperationsToTheRequester) {
    THistoryOperation first, second;
    // The operations are local variables, so a list that deleted what it held would break here.
    THistoryOperationsList device(false);
    EXPECT_EQ(device.Add(&first), 0u);
    EXPECT_EQ(device.Add(&second), 1u);
    device.Remove(&first);
    // Removing the first entry moves the second down to index 0.
    EXPECT_EQ(device.GetOperation(0), &second);
    EXPECT_EQ(device.GetOperation(1), nullptr);
    device.Delete(0);
    EXPECT_EQ(device.GetCount(), 0u);

    THistoryOperationsList requester(true);  // frees what it holds (checked by the leak sanitizer)
    requester.Add(new THistoryOperation);
    requester.Add(new THistoryOperation);
    requester.Delete(0);
    EXPECT_EQ(requester.GetCount(), 1u);
}

// Canceled reads leave a device's queue answered and without values; the device is told when the
// one it was serving went, and the others keep their order.
TEST(HistoryOperationsList, RemoveCancelledAnswersOnlyTheCanceled) {
    struct Case {
        std::vector<bool> canceled;
        bool headRemoved;
    };
    // The flag depends only on the original head. With {false, true, true} two operations leave
    // but the head stays, so the result is false.
    for (const auto& c : std::vector<Case>{
             {{false, false, false}, false},
             {{true, false, true}, true},
             {{false, true, true}, false},
             {{true, true}, true},
             {{}, false},
         }) {
        // Each operation keeps a plain pointer to its flag, so the flags are allocated one by one
        // and do not move when the vector grows. They are declared before the operations and
        // therefore destroyed after them, as the operation requires.
        std::vector<std::unique_ptr<std::atomic<bool>>> flags;
        std::vector<std::unique_ptr<THistoryOperation>> ops;
        THistoryOperationsList device(false);
        for (bool canceled : c.canceled) {
            flags.push_back(std::make_unique<std::atomic<bool>>(canceled));
            ops.push_back(std::make_unique<THistoryOperation>(flags.back().get()));
            ops.back()->AddValuesSet(0, nullptr);
            // One value per operation makes it visible whether its results were cleared.
            ops.back()->GetItems(0)->Add(TVariant(1.0), 192, At(1, 0));
            device.Add(ops.back().get());
        }
        EXPECT_EQ(device.RemoveCancelled(), c.headRemoved);
        std::vector<THistoryOperation*> left;
        for (std::size_t i = 0; i < device.GetCount(); ++i) left.push_back(device.GetOperation(i));
        std::vector<THistoryOperation*> expected;
        for (std::size_t i = 0; i < ops.size(); ++i) {
            const bool canceled = c.canceled[i];
            if (!canceled) expected.push_back(ops[i].get());
            EXPECT_EQ(ops[i]->GetReady(), canceled) << i;
            EXPECT_EQ(ops[i]->GetItems(0)->GetCount(), canceled ? 0u : 1u) << i;
        }
        EXPECT_EQ(left, expected);
    }
}

// The requester waits until every operation of its read is ready, whichever thread finishes them.
TEST(HistoryOperationsList, WaitAllReadyWakesWhenTheLastIsServed) {
    // Declared before the list that owns the operations, so that the flag outlives them.
    std::atomic<bool> cancel{false};
    THistoryOperationsList requester(true);
    for (int i = 0; i < 3; ++i) requester.Add(new THistoryOperation(&cancel));
    requester.GetOperation(0)->SetReady(true);
    // Operation 0 is ready but 1 is not, so a zero timeout gives false at once.
    EXPECT_FALSE(requester.WaitAllReady(std::chrono::milliseconds(0)));

    cancel = true;  // the read is withdrawn: the device fails what it has not served
    std::thread device([&] {
        // Runs from 2 down to 1 and leaves out 0, which was already answered. The requester waits
        // in list order, so it is held at operation 1 until the device's last answer.
        for (std::size_t i = requester.GetCount(); i-- > 1;) {
            THistoryOperation* op = requester.GetOperation(i);
            if (op->GetCanceled()) {
                op->ClearResults();
                op->FSuccess = false;
            }
            // Ready comes last: from then on the requester may read the flags and values, or free
            // the operation.
            op->SetReady(true);
        }
    });
    EXPECT_TRUE(requester.WaitAllReady(HistoryForever));
    // The thread uses the list, so it has to end before the list is destroyed.
    device.join();
    EXPECT_TRUE(requester.GetOperation(0)->FSuccess);
    EXPECT_FALSE(requester.GetOperation(1)->FSuccess);
    EXPECT_FALSE(requester.GetOperation(2)->FSuccess);
}

}  // namespace orvik
