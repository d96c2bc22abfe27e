#include "com/ComProxy.h"

#include <gtest/gtest.h>

#include <thread>

#include "com/ComInterfaces.h"
#include "com/testing/ComTestObjects.h"

namespace orvik {
namespace {

using test::TTestThing;

// A main loop on the test's thread and one worker playing the client.
class ComProxyTest : public ::testing::Test {
protected:
    void SetUp() override { SetMainDispatcher(&Loop); }
    void TearDown() override { SetMainDispatcher(nullptr); }

    // Runs client on a worker while this thread serves the loop; the worker ends the loop.
    template <typename F>
    void RunClient(F&& client) {
        std::thread worker([&] {
            client();
            Loop.Post([this] { Loop.Quit(); });
        });
        Loop.Run();
        worker.join();
        Loop.ProcessPending();
    }

    // The server side: a new object exported as a proxy; the proxy holds the only reference.
    ComPtr<ITestAlpha> Export(TTestThing** object) {
        auto thing = MakeComObject<ITestAlpha, TTestThing>(&Destroyed, &DestroyedOn);
        *object = static_cast<TTestThing*>(thing.Get());
        ComPtr<ITestAlpha> proxy;
        EXPECT_EQ(ExportInterface(thing.Get(), ITestAlpha::InterfaceId, proxy.ReleaseAndGetVoidAddress()),
                  S_OK);
        return proxy;
    }

    TPlainDispatcher Loop;
    int Destroyed = 0;
    std::thread::id DestroyedOn;
};

TEST_F(ComProxyTest, WorkerCallsRunOnTheMainThreadAndProxiesKeepOneIdentity) {
    TTestThing* object = nullptr;
    ComPtr<ITestAlpha> alpha = Export(&object);
    ASSERT_TRUE(alpha);
    EXPECT_NE(static_cast<void*>(alpha.Get()), static_cast<void*>(object));
    EXPECT_TRUE(IsProxy(alpha.Get()));

    std::thread::id ranOn;
    int beta = 0;
    ComPtr<IUnknown> id1, id2, again;
    RunClient([&] {
        alpha->RunsOn(&ranOn);
        ComPtr<ITestBeta> b;
        ASSERT_EQ(alpha.As(b), S_OK);
        EXPECT_TRUE(IsProxy(b.Get()));
        beta = test::Value(b.Get(), &ITestBeta::Beta);
        alpha.As(id1);
        b.As(id2);
    });
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_EQ(beta, 2);
    EXPECT_EQ(id1, id2);
    // Exporting the object again, or exporting a proxy, gives the same identity.
    ASSERT_EQ(
        ExportInterface(static_cast<ITestAlpha*>(object), IID_IUnknown, again.ReleaseAndGetVoidAddress()),
        S_OK);
    EXPECT_EQ(again, id1);
    ComPtr<ITestBeta> viaProxy;
    ASSERT_EQ(ExportInterface(alpha.Get(), ITestBeta::InterfaceId, viaProxy.ReleaseAndGetVoidAddress()),
              S_OK);
    EXPECT_TRUE(IsProxy(viaProxy.Get()));
    // An interface without a proxy class does not leave the server.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(ExportInterface(static_cast<ITestAlpha*>(object), IClassFactory::InterfaceId, &p),
              E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);

    alpha.Reset(), id1.Reset(), id2.Reset(), again.Reset(), viaProxy.Reset();
    EXPECT_EQ(Destroyed, 1);
}

TEST_F(ComProxyTest, DisconnectFreesTheObjectAtOnceAndTheProxyAnswersDisconnected) {
    TTestThing* object = nullptr;
    ComPtr<ITestAlpha> alpha = Export(&object);
    int before = 0, destroyedAtDisconnect = -1;
    HRESULT after = S_OK, query = S_OK;
    RunClient([&] {
        before = test::Value(alpha.Get(), &ITestAlpha::Alpha);
        // The server severs the object while the worker still holds its proxy.
        Loop.Send([&] {
            EXPECT_EQ(CoDisconnectObject(static_cast<ITestAlpha*>(object)), S_OK);
            destroyedAtDisconnect = Destroyed;
        });
        int v = 0;
        after = alpha->Alpha(&v);
        ComPtr<ITestBeta> b;
        query = alpha.As(b);
        alpha.Reset();  // Release still works and frees the proxy
    });
    EXPECT_EQ(before, 1);
    EXPECT_EQ(destroyedAtDisconnect, 1);
    EXPECT_EQ(after, RPC_E_DISCONNECTED);
    EXPECT_EQ(static_cast<std::uint32_t>(after), 0x80010108u);
    EXPECT_EQ(query, RPC_E_DISCONNECTED);
    EXPECT_EQ(Destroyed, 1);
}

TEST_F(ComProxyTest, LastReleaseOnAWorkerFreesTheObjectOnTheMainThread) {
    TTestThing* object = nullptr;
    ComPtr<ITestAlpha> alpha = Export(&object);
    RunClient([&] { alpha.Reset(); });
    EXPECT_EQ(Destroyed, 1);
    EXPECT_EQ(DestroyedOn, std::this_thread::get_id());
}

}  // namespace
}  // namespace orvik
