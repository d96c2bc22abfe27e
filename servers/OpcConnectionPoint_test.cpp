/*
 * Checks the connection point inside a small container whose callback takes only sinks that answer
 * IOPCShutdown and writes "connect" or "disconnect" to a list. The tests go through one sink at a
 * time, a refused sink with its log line, and the point's lifetime as part of its container. The
 * event list and the destroyed counter belong to the test body, so they can still be read once the
 * container is gone.
 */
#include "servers/OpcConnectionPoint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/printf.h>

#include "com/OpcCommon.h"
#include "com/testing/ComTestObjects.h"
#include "servers/OpcNamespace.h"
#include "servers/OpcServerTexts.h"
#include "tests/support/LogCapture.h"

namespace orvik {
namespace {

using ::testing::ElementsAre;

// A client's shutdown sink.
class TTestShutdown : public TComObject<IOPCShutdown> {
public:
    HRESULT ShutdownRequest(const std::string&) override { return S_OK; }
};

// The server object's side: its one point takes only sinks that answer IOPCShutdown, as the
// server's connect callback asks the sink for it.
class TTestContainer : public TComObject<IConnectionPointContainer> {
    int* FDestroyed;
    std::vector<std::string>* FEvents;  // declared before the point, which writes to it as it goes

public:
    // Connects and disconnects are written to events, which outlives the container.
    TTestContainer(int* destroyed, std::vector<std::string>* events)
        : FDestroyed(destroyed), FEvents(events) {}
    // Runs before the members are destroyed, so the counter goes up first and the point's own
    // destructor writes its "disconnect" after that.
    ~TTestContainer() override { ++*FDestroyed; }
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** e) override {
        return CreateConnectionPointEnumerator(&Point, e);
    }
    HRESULT FindConnectionPoint(const IID&, IConnectionPoint** p) override {
        return ExportInterface(&Point, IConnectionPoint::InterfaceId, reinterpret_cast<void**>(p));
    }

    // Raising the failed query's code is what refuses a sink: Advise catches it as an EComError.
    // The event is written only after the query, so a refused sink leaves no trace in the list.
    TConnectionPoint Point{this, IOPCShutdown::InterfaceId, [this](IUnknown* sink, bool connecting) {
                               ComPtr<IOPCShutdown> shutdown;
                               const HRESULT hr = ComPtr<IUnknown>(sink).As(shutdown);
                               if (FAILED(hr)) throw EOpcError(hr);
                               FEvents->push_back(connecting ? "connect" : "disconnect");
                           }};
};

TEST(OpcConnectionPoint, OneSinkAtATimeAndUnadviseDropsItWhateverTheCookie) {
    int destroyed = 0;
    std::vector<std::string> events;
    auto* container = new TTestContainer(&destroyed, &events);
    const ComPtr<IConnectionPointContainer> hold(container);
    ComPtr<IConnectionPoint> cp;  // as a client holds it
    ASSERT_EQ(hold->FindConnectionPoint(IOPCShutdown::InterfaceId, cp.ReleaseAndGetAddressOf()), S_OK);
    const ComPtr<IOPCShutdown> first = MakeComObject<IOPCShutdown, TTestShutdown>();
    const ComPtr<IOPCShutdown> second = MakeComObject<IOPCShutdown, TTestShutdown>();

    DWORD cookie = 9;
    EXPECT_EQ(cp->Unadvise(1), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(cp->Advise(first.Get(), &cookie), S_OK);
    EXPECT_EQ(cookie, 1u);
    // The point is occupied, so the second sink is turned away before the callback is asked; that
    // is why the events below hold no entry for it. The cookie falls from 1 to 0 because Advise
    // clears it first.
    EXPECT_EQ(cp->Advise(second.Get(), &cookie), MakeHResult(0x80040202u));
    EXPECT_EQ(cookie, 0u);
    EXPECT_EQ(container->Point.Sink(), first.Get());
    // Only 1 was ever given out as a cookie; 77 drops the sink just the same.
    EXPECT_EQ(cp->Unadvise(77), S_OK);
    EXPECT_EQ(container->Point.Sink(), nullptr);
    EXPECT_EQ(cp->Unadvise(1), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(cp->Advise(second.Get(), &cookie), S_OK);
    EXPECT_THAT(events, ElementsAre("connect", "disconnect", "connect"));

    IID iid{};
    EXPECT_EQ(cp->GetConnectionInterface(&iid), S_OK);
    EXPECT_EQ(iid, IOPCShutdown::InterfaceId);
    ComPtr<IConnectionPointContainer> back;
    EXPECT_EQ(cp->GetConnectionPointContainer(back.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_TRUE(IsProxy(back.Get()));
    ComPtr<IEnumConnections> connections;
    // The null pointer checked next shows that the out parameter is cleared even though the call
    // is not implemented.
    EXPECT_EQ(cp->EnumConnections(connections.ReleaseAndGetAddressOf()), E_NOTIMPL);
    EXPECT_FALSE(connections);
}

TEST(OpcConnectionPoint, ARefusedSinkIsLoggedAndKeptOut) {
    test::TLogCaptureScope logs;
    int destroyed = 0;
    std::vector<std::string> events;
    auto* container = new TTestContainer(&destroyed, &events);
    const ComPtr<IConnectionPointContainer> hold(container);
    int thingsDestroyed = 0;
    // A live object without IOPCShutdown: the callback's query fails with E_NOINTERFACE, the code
    // whose text the log line must carry.
    const ComPtr<ITestAlpha> notASink = MakeComObject<ITestAlpha, test::TTestThing>(&thingsDestroyed);

    DWORD cookie = 9;
    EXPECT_EQ(container->Point.Advise(notASink.Get(), &cookie), MakeHResult(0x80040202u));
    EXPECT_EQ(cookie, 0u);
    EXPECT_EQ(container->Point.Sink(), nullptr);
    EXPECT_EQ(container->Point.Unadvise(0), CONNECT_E_NOCONNECTION);
    const std::string line = fmt::sprintf(SOpcAdviseError, FormatMessage(E_NOINTERFACE).value_or(""));
    EXPECT_TRUE(logs.Capture().WaitFor(line));
    // The two fallbacks differ on purpose of the check: if the system had no text for the code,
    // one side would end in nothing and the other in "?", and the comparison would fail.
    EXPECT_EQ(line, "Error in Advise: " + FormatMessage(E_NOINTERFACE).value_or("?"));
}

TEST(OpcConnectionPoint, CountsAreTheContainersAndGoingAwayUnadvises) {
    int destroyed = 0;
    std::vector<std::string> events;
    auto* container = new TTestContainer(&destroyed, &events);
    ComPtr<IConnectionPointContainer> hold(container);
    const ComPtr<IOPCShutdown> sink = MakeComObject<IOPCShutdown, TTestShutdown>();
    // Taken straight from the member, not through FindConnectionPoint, so this reference is
    // counted by the container itself.
    ComPtr<IConnectionPoint> cp(&container->Point);
    DWORD cookie = 0;
    ASSERT_EQ(cp->Advise(sink.Get(), &cookie), S_OK);
    hold.Reset();
    EXPECT_EQ(destroyed, 0);  // the point's reference is the container's
    // The last reference goes with the sink still connected; the "disconnect" expected below can
    // come only from the point's destructor.
    cp.Reset();
    EXPECT_EQ(destroyed, 1);
    EXPECT_THAT(events, ElementsAre("connect", "disconnect"));
}

}  // namespace
}  // namespace orvik
