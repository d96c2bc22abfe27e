/*
 * Exercises the handle counter around its 32-bit wrap, then cookies and one-shot holders with a
 * counted test object. The reference tests pass the object a pointer to a local destroyed counter,
 * so each ownership step shows as 0 or 1 there. Threads are joined before the shared results are
 * read, which makes plain variables enough.
 */
#include "com/HandleTables.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <thread>
#include <vector>

#include "com/testing/ComTestObjects.h"

namespace orvik {
namespace {

using test::ITestAlpha;
using test::ITestBeta;
using test::TTestThing;

// Many allocations and releases across the counter's wrap, with a changing set of live handles
//: a handle is never 0, 0xFFFFFFFF or live, and none comes back before
// the counter wraps.
TEST(HandleTable, HandlesAreNeverZeroInvalidOrLiveAndNotReusedEarly) {
    // The first Add gives 0xFFFFFFFF - 49999, so 49999 handles fit before the invalid value. The 8
    // held ones use some of these, and the loop passes from 0xFFFFFFFE to 1 at i = 49991.
    THandleTable<int> table(0xFFFFFFFFu - 50000);
    std::set<std::uint32_t> live;
    for (int i = 0; i < 8; ++i) live.insert(table.Add(-1));  // held the whole run
    std::mt19937 rng(7);
    // The set is ordered and no wrap has happened yet, so its largest element is the last handle
    // issued.
    std::uint32_t previous = *live.rbegin();
    bool wrapped = false;
    for (int i = 0; i < 100000; ++i) {
        const std::uint32_t h = table.Add(i);
        ASSERT_NE(h, 0u);
        ASSERT_NE(h, InvalidHandle);
        ASSERT_TRUE(live.insert(h).second) << "live handle given again: " << h;
        if (h < previous) {
            ASSERT_FALSE(wrapped) << "counter went back without wrapping";
            wrapped = true;
        }
        previous = h;
        int value = 0;
        ASSERT_TRUE(table.Find(h, value));
        EXPECT_EQ(value, i);
        if (live.size() > 40) {  // release a random one of the short-lived
            auto it = live.begin();
            // Before the wrap the first 8 in order are the held handles, so the offset skips them.
            // After it the small new handles sort first and a held one can be picked.
            std::advance(it, 8 + rng() % (live.size() - 8));
            // The held entries store -1, so this test keeps them from being released wherever they
            // sort.
            if (table.Find(*it, value) && value >= 0) {
                ASSERT_TRUE(table.Remove(*it));
                EXPECT_FALSE(table.Find(*it, value));
                live.erase(it);
            }
        }
    }
    EXPECT_TRUE(wrapped);
    EXPECT_EQ(table.Count(), live.size());
    EXPECT_FALSE(table.Remove(0));
    EXPECT_FALSE(table.Remove(InvalidHandle));
}

TEST(HandleTable, StaleHandleFindsNothing) {
    THandleTable<int> table;
    const std::uint32_t a = table.Add(1);
    ASSERT_TRUE(table.Remove(a));
    const std::uint32_t b = table.Add(2);
    // The counter moves from 1 to 2 although 1 is free again.
    EXPECT_NE(a, b);
    int value = 0;
    EXPECT_FALSE(table.Find(a, value));
    EXPECT_FALSE(table.Remove(a));
}

TEST(GlobalInterfaceTable, HoldsOneReferenceUntilRevokedAndServesAnyThread) {
    int destroyed = 0;
    TGlobalInterfaceTable git;
    std::uint32_t cookie = 0;
    {
        auto alpha = MakeComObject<ITestAlpha, TTestThing>(&destroyed);
        ASSERT_EQ(git.RegisterInterfaceInGlobal(alpha.Get(), ITestAlpha::InterfaceId, &cookie), S_OK);
    }
    EXPECT_NE(cookie, 0u);
    EXPECT_NE(cookie, InvalidHandle);
    EXPECT_EQ(destroyed, 0);  // the table's reference keeps it

    std::vector<std::thread> threads;
    // Each thread writes its own element, and the E_FAIL start would show a thread that stored
    // nothing.
    std::vector<HRESULT> results(4, E_FAIL);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 1000; ++i) {
                ComPtr<ITestBeta> beta;
                results[t] = git.GetInterfaceFromGlobal(cookie, ITestBeta::InterfaceId,
                                                        beta.ReleaseAndGetVoidAddress());
                if (results[t] != S_OK || test::Value(beta.Get(), &ITestBeta::Beta) != 2) return;
            }
        });
    for (auto& t : threads) t.join();
    for (HRESULT hr : results) EXPECT_EQ(hr, S_OK);

    // A non-null start lets the check below see that a failed fetch clears the pointer.
    void* p = reinterpret_cast<void*>(1);
    const IID unknownIid{0x12345678, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
    EXPECT_EQ(git.GetInterfaceFromGlobal(cookie, unknownIid, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);

    EXPECT_EQ(git.RevokeInterfaceFromGlobal(cookie), S_OK);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(git.RevokeInterfaceFromGlobal(cookie), E_INVALIDARG);
    EXPECT_EQ(git.GetInterfaceFromGlobal(cookie, ITestAlpha::InterfaceId, &p), E_INVALIDARG);
    EXPECT_EQ(git.RegisterInterfaceInGlobal(nullptr, ITestAlpha::InterfaceId, &cookie), E_INVALIDARG);
}

TEST(MarshalHolder, HandsOutOnceToAnotherThreadOrReleasesWhenNeverTaken) {
    int destroyed = 0;
    auto alpha = MakeComObject<ITestAlpha, TTestThing>(&destroyed);

    TMarshalHolderPtr stream;
    ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(ITestAlpha::InterfaceId, alpha.Get(), &stream), S_OK);
    ComPtr<ITestBeta> beta;
    HRESULT hr = E_FAIL;
    std::thread([&] {
        // Moving the stream into the by-value parameter destroys the holder once the call is over;
        // beta carries the new reference back.
        hr = CoGetInterfaceAndReleaseStream(std::move(stream), ITestBeta::InterfaceId,
                                            beta.ReleaseAndGetVoidAddress());
    }).join();
    EXPECT_EQ(hr, S_OK);
    ASSERT_TRUE(beta);
    EXPECT_EQ(test::Value(beta.Get(), &ITestBeta::Beta), 2);

    // Taken once only.
    TMarshalHolder holder(ComPtr<IUnknown>(static_cast<IUnknown*>(alpha.Get())));
    void* p = nullptr;
    ASSERT_EQ(holder.Take(ITestAlpha::InterfaceId, &p), S_OK);
    // The temporary releases the taken reference at the end of this statement; otherwise destroyed
    // would still be 0 at the end.
    ComPtr<ITestAlpha>::Attach(static_cast<ITestAlpha*>(p));
    EXPECT_EQ(holder.Take(ITestAlpha::InterfaceId, &p), E_UNEXPECTED);
    EXPECT_EQ(p, nullptr);

    // Never taken: its reference goes with it.
    ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(ITestAlpha::InterfaceId, alpha.Get(), &stream), S_OK);
    const IID unknownIid{0x12345678, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
    TMarshalHolderPtr none;
    EXPECT_EQ(CoMarshalInterThreadInterfaceInStream(unknownIid, alpha.Get(), &none), E_NOINTERFACE);
    EXPECT_FALSE(none);
    alpha.Reset();
    beta.Reset();
    EXPECT_EQ(destroyed, 0);
    // With alpha and beta gone, the holder has the last reference.
    stream.reset();
    EXPECT_EQ(destroyed, 1);
}

}  // namespace
}  // namespace orvik
