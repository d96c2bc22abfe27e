/*
 * Checks a client record without a COM server around it. A small item server records reported
 * errors and gives a fixed time, a bare client fills in the abstract methods, and a sink answers
 * with a chosen result. Each test makes the item server first, because SetLastUpdate and
 * ShutdownRequest reach it through OpcItemServer() and not through an argument.
 */
#include "servers/OpcClientInfo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/WaitUntil.h"

namespace orvik {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

class TInfoItemServer : public TOpcItemServer {
public:
    HRESULT SetItemsValues(std::span<const std::int32_t>, std::span<const TVariant>, std::span<HRESULT>,
                           const std::atomic<bool>*) override {
        return S_OK;
    }
    void ClientCallbackError(const std::exception& e, TOpcClientBase& client) override {
        Reports.push_back(client.GetClientName() + ": " + e.what());
    }
    // The eight bytes all differ, so swapped or lost halves of the FILETIME would show.
    void GetTimeStamp(FILETIME& timestamp) override { timestamp = UInt64ToFileTime(0x0123456789ABCDEFull); }
    std::vector<std::string> Reports;
};

class TOpcClientInfoTestClient : public TClientInfo {
public:
    std::size_t GroupCount() const override { return 0; }
    TOpcGroupBase* Group(std::size_t) const override { return nullptr; }
    void ForceDisconnect() override {}
};

// Notes each reason it is given and answers with the result set at construction, so one class
// serves as both the good and the failing sink.
class TOpcClientInfoTestShutdown : public TComObject<IOPCShutdown> {
public:
    explicit TOpcClientInfoTestShutdown(HRESULT result) : FResult(result) {}
    HRESULT ShutdownRequest(const std::string& reason) override {
        Reasons.push_back(reason);
        return FResult;
    }
    std::vector<std::string> Reasons;

private:
    HRESULT FResult;
};

TEST(OpcClientInfo, ARecordStartsWithTheSystemLocaleRunningAndNoUpdate) {
    TInfoItemServer server;
    // Compared as a difference, so threads left from elsewhere do not matter.
    const std::size_t before = TAsyncCallbackThread::RunningThreads();
    {
        TOpcClientInfoTestClient client;
        EXPECT_EQ(TAsyncCallbackThread::RunningThreads(), before + 1);  // its callback thread
        EXPECT_EQ(client.GetClientName(), "");
        EXPECT_EQ(client.GetLCID(), 2048u);
        EXPECT_EQ(client.GetServerState(), OPC_STATUS_RUNNING);
        EXPECT_EQ(FileTimeToUInt64(client.GetLastUpdateTime()), 0u);
        FILETIME t{};
        SetLastUpdate(client, t);
        EXPECT_EQ(FileTimeToUInt64(t), 0x0123456789ABCDEFull);
        EXPECT_EQ(FileTimeToUInt64(client.GetLastUpdateTime()), 0x0123456789ABCDEFull);
    }
    // The destructor does not wait for the callback thread, so the count falls only some time
    // after the scope ends.
    EXPECT_TRUE(test::WaitUntil([&] { return TAsyncCallbackThread::RunningThreads() == before; }, 60s));
}

TEST(OpcClientInfo, ShutdownRequestAsksTheSinkAndOnlyReportsItsFailure) {
    TInfoItemServer server;
    TOpcClientInfoTestClient client;
    client.SetClientName("cl");
    EXPECT_FALSE(client.ShutdownRequestAvail());
    EXPECT_FALSE(client.ShutdownRequest("bye"));

    const auto good = MakeComObject<IOPCShutdown, TOpcClientInfoTestShutdown>(S_OK);
    client.SetShutdownSink(good);
    EXPECT_TRUE(client.ShutdownRequestAvail());
    EXPECT_TRUE(client.ShutdownRequest("bye"));
    EXPECT_THAT(static_cast<TOpcClientInfoTestShutdown*>(good.Get())->Reasons, ElementsAre("bye"));
    EXPECT_TRUE(server.Reports.empty());

    client.SetShutdownSink(MakeComObject<IOPCShutdown, TOpcClientInfoTestShutdown>(RPC_E_DISCONNECTED));
    // Still true although the sink fails: the answer says that a sink was asked, not that it
    // agreed.
    EXPECT_TRUE(client.ShutdownRequest("bye"));
    ASSERT_EQ(server.Reports.size(), 1u);
    // rfind from 0 can match only at the very start, so this checks the client's name and leaves
    // the message text open.
    EXPECT_EQ(server.Reports[0].rfind("cl: ", 0), 0u);
}

}  // namespace
}  // namespace orvik
