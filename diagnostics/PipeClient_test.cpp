/*
 * Runs a TPipeClient against a TPipeServer in the same process, both on the name "testpipe". The
 * fixture's callbacks gather what the tests look at: the server's connect event stores the pipe
 * handle, the client's message event stores a copy of the bytes, and its disconnect event counts.
 * Events arrive through the dispatcher set in SetUp, so a test connects, waits for the handle,
 * writes from the server side and waits again before it checks anything.
 */
#include "diagnostics/PipeClient.h"

#include <gtest/gtest.h>

#include <QTest>

#include "foundation/Dispatcher.h"
#include "ui/base/QtDispatcher.h"

namespace orvik::diagnostics {

namespace {
// An upper bound in milliseconds: qWaitFor runs the Qt event loop and returns as soon as the
// condition holds.
constexpr int kPipeClientWaitMs = 10000;

// The socket client: a raw log socket server on a name of its own, and one client of it.
class PipeProtocolClient : public ::testing::Test {
protected:
    void SetUp() override {
        SetMainDispatcher(&Dispatcher);
        Server = std::make_unique<TPipeServer>();
        Server->SetPipeName("testpipe");
        // Zero means that no client has been accepted yet, so tests wait for a non-zero Pipe
        // before they write.
        Server->OnPipeConnect = [this](TPipeServer*, TPipeHandle pipe) { Pipe = pipe; };
        Server->SetActive(true);
        Client.SetOnPipeMessage([this](TPipeStream& message) {
            Messages.push_back(message.ReadAll());
            // Runs after the bytes are stored, so a test's hook already sees this message counted.
            if (OnMessage) OnMessage();
        });
        Client.SetOnPipeDisconnect([this] { ++Disconnects; });
        Client.SetPipeName("testpipe");
    }
    void TearDown() override {
        Server.reset();
        SetMainDispatcher(nullptr);
    }
    static bool WaitFor(const std::function<bool()>& done) {
        return QTest::qWaitFor(done, kPipeClientWaitMs);
    }

    TQtDispatcher Dispatcher;
    std::unique_ptr<TPipeServer> Server;
    TPipeClient Client;
    TPipeHandle Pipe = 0;
    std::vector<std::vector<std::uint8_t>> Messages;
    std::function<void()> OnMessage;
    int Disconnects = 0;
};
}  // namespace

TEST_F(PipeProtocolClient, NamesChangeOnlyWhileDisconnectedAndAnotherComputerIsNeverReached) {
    EXPECT_EQ(TPipeClient().GetPipeName(), "pipeperver");
    Client.SetServerName("far-away-host");
    // The refusal comes from the server name alone: with it emptied, the same call succeeds.
    EXPECT_FALSE(Client.Connect(0, true));
    Client.SetServerName("");
    ASSERT_TRUE(Client.Connect(0, true));
    EXPECT_TRUE(Client.GetConnected());
    for (const auto& change : std::vector<std::function<void()>>{[&] { Client.SetPipeName("other"); },
                                                                 [&] { Client.SetServerName("other"); }}) {
        try {
            change();
            ADD_FAILURE() << "a change while connected was taken";
        } catch (const EPipeException& e) {
            EXPECT_STREQ(e.what(), "Cannot change property when client is connected!");
        }
    }
    EXPECT_EQ(Client.GetPipeName(), "testpipe");
}

TEST_F(PipeProtocolClient, ReadsWholeMessagesChunkedOrNotAndReportsABrokenSocketOnce) {
    ASSERT_TRUE(Client.Connect(0, true));
    ASSERT_TRUE(WaitFor([&] { return Pipe != 0; }));
    // The long message has to come as one callback with all its 200000 bytes, not as pieces.
    const std::vector<std::uint8_t> small{1, 2, 3}, large(200000, 7);
    ASSERT_TRUE(Server->Write(Pipe, small.data(), small.size()));
    ASSERT_TRUE(Server->Write(Pipe, large.data(), large.size()));
    ASSERT_TRUE(WaitFor([&] { return Messages.size() == 2; }));
    EXPECT_EQ(Messages[0], small);
    EXPECT_EQ(Messages[1], large);

    Server.reset();
    ASSERT_TRUE(WaitFor([&] { return Disconnects > 0; }));
    EXPECT_FALSE(Client.GetConnected());
    // With the server gone a new attempt fails, and a failed attempt must not count as a second
    // disconnect.
    EXPECT_FALSE(Client.Connect(0, true));
    EXPECT_EQ(Disconnects, 1);
}

TEST_F(PipeProtocolClient, ADisconnectAskedInsideAMessageIsDoneAfterIt) {
    ASSERT_TRUE(Client.Connect(0, true));
    ASSERT_TRUE(WaitFor([&] { return Pipe != 0; }));
    bool connectedAfterAsking = false;
    // The client is still connected right after Disconnect returns, because the close waits until
    // the running message handler is done.
    OnMessage = [&] {
        Client.Disconnect();
        connectedAfterAsking = Client.GetConnected();
    };
    const std::uint8_t one = 1, two = 2;
    ASSERT_TRUE(Server->Write(Pipe, &one, 1));
    // Sent to show that it is not delivered: Messages stays at one.
    ASSERT_TRUE(Server->Write(Pipe, &two, 1));
    ASSERT_TRUE(WaitFor([&] { return Disconnects == 1; }));
    EXPECT_TRUE(connectedAfterAsking);
    EXPECT_FALSE(Client.GetConnected());
    // Nothing is read once the disconnect was asked.
    EXPECT_EQ(Messages.size(), 1u);
}

}  // namespace orvik::diagnostics
