/*
 * Exercises the reference counting, interface lookup and exception boundary of ComObjects.h. The
 * object tests give the test object the address of a local int and read it as the number of
 * destructions, so an early delete, a leak or a double delete shows as a wrong count. The boundary
 * test runs a table of bodies through ComBoundary, then checks the captured log.
 */
#include "com/ComObjects.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "com/testing/ComTestObjects.h"
#include "tests/support/LogCapture.h"

namespace orvik {
namespace {

using test::ITestAlpha;
using test::ITestBeta;
using test::TTestThing;

TEST(ComObjects, QueryInterfaceGivesEachInterfaceAndOneIdentity) {
    int destroyed = 0;
    {
        ComPtr<ITestAlpha> alpha = MakeComObject<ITestAlpha, TTestThing>(&destroyed);
        ComPtr<ITestBeta> beta;
        ASSERT_EQ(alpha.As(beta), S_OK);
        EXPECT_EQ(test::Value(beta.Get(), &ITestBeta::Beta), 2);
        ComPtr<IUnknown> u1, u2;
        ASSERT_EQ(alpha.As(u1), S_OK);
        ASSERT_EQ(beta.As(u2), S_OK);
        // TComObject answers IID_IUnknown through its first base whichever interface is asked, so
        // both pointers hold one address.
        EXPECT_EQ(u1, u2);

        // Starts non-null so the check below shows that a failed lookup clears the slot.
        void* p = reinterpret_cast<void*>(1);
        const IID unknownIid{0x12345678, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
        EXPECT_EQ(alpha->QueryInterface(unknownIid, &p), E_NOINTERFACE);
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(alpha->QueryInterface(ITestBeta::InterfaceId, nullptr), E_POINTER);
        EXPECT_EQ(destroyed, 0);
    }
    EXPECT_EQ(destroyed, 1);  // every reference above released, no leak, no second delete
}

TEST(ComObjects, CountsHoldAcrossThreads) {
    int destroyed = 0;
    ComPtr<ITestAlpha> alpha = MakeComObject<ITestAlpha, TTestThing>(&destroyed);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([raw = alpha.Get()] {
            for (int i = 0; i < 20000; ++i) {
                // Each round takes two references, this one and the one As adds, and drops both.
                ComPtr<ITestAlpha> copy(raw);
                ComPtr<ITestBeta> beta;
                copy.As(beta);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(destroyed, 0);
    // Only alpha's own reference is left after the joins, so the count goes from 1 to 2 and back.
    EXPECT_EQ(alpha->AddRef(), 2u);
    EXPECT_EQ(alpha->Release(), 1u);
    alpha.Reset();
    EXPECT_EQ(destroyed, 1);
}

TEST(ComObjects, AttachAndDetachMoveOneReference) {
    int destroyed = 0;
    ComPtr<ITestAlpha> a = MakeComObject<ITestAlpha, TTestThing>(&destroyed);
    // The count stays 1 through Detach and Attach, so b's destructor deletes the object.
    ITestAlpha* raw = a.Detach();
    EXPECT_FALSE(a);
    {
        auto b = ComPtr<ITestAlpha>::Attach(raw);
        EXPECT_EQ(test::Value(b.Get(), &ITestAlpha::Alpha), 1);
    }
    EXPECT_EQ(destroyed, 1);
}

TEST(ComBoundary, NoExceptionLeavesAnInterface) {
    test::TLogCaptureScope logs;
    const struct {
        const char* Name;
        std::function<HRESULT()> Body;
        HRESULT Expected;
    } cases[] = {
        {"returns", [] { return S_FALSE; }, S_FALSE},
        {"carried code", []() -> HRESULT { throw EComError(DISP_E_OVERFLOW); }, DISP_E_OVERFLOW},
        {"success carried", []() -> HRESULT { throw EComError(S_FALSE); }, E_FAIL},
        {"no memory", []() -> HRESULT { throw std::bad_alloc(); }, E_OUTOFMEMORY},
        {"other", []() -> HRESULT { throw std::runtime_error("disk on fire"); }, E_FAIL},
        {"not an exception", []() -> HRESULT { throw 42; }, E_FAIL},
    };
    for (const auto& c : cases) EXPECT_EQ(ComBoundary(c.Body), c.Expected) << c.Name;
    EXPECT_TRUE(logs.Capture().WaitFor("COM method failed: disk on fire"));
    // Only the runtime_error and the thrown int reach the logging branch; EComError and bad_alloc
    // are answered before it.
    EXPECT_EQ(logs.Capture().Count("COM method failed"), 2u);
}

}  // namespace
}  // namespace orvik
