/*
 * Runs the listening sockets and the wake event against real loopback connections and a real epoll
 * wait. The first test follows one connection from an empty queue through accept and close to a
 * second bind of the same port. The others check the error code of each failed bind and that
 * signals stay readable until drained.
 */
#include "platform/TcpListen.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/Sockets.h"
#include "tests/support/TcpTestClient.h"

namespace orvik::platform {
namespace {

using test::TTcpTestClient;

TEST(TcpListen, AcceptsWithThePeersAddressAndRebindsAtOnceAfterAClose) {
    const std::uint16_t port = test::UnusedTcpPort();
    int error = 0;
    int listen = CreateListenSocket("127.0.0.1", port, error);
    ASSERT_GE(listen, 0) << SystemErrorText(error);
    TAcceptedPeer peer;
    EXPECT_FALSE(AcceptConnection(listen, peer, error));
    EXPECT_EQ(error, EAGAIN) << "nothing waiting: the socket does not block";

    // The peer comes from another loopback address than the listener's, so reporting the wrong end
    // would fail the checks below.
    TTcpTestClient client(port, "127.0.0.2");
    ASSERT_TRUE(client.IsConnected());
    ASSERT_TRUE(AcceptConnection(listen, peer, error)) << SystemErrorText(error);
    EXPECT_EQ(peer.Text, client.GetLocalText());
    EXPECT_EQ(peer.Address, 0x7F000002u);
    EXPECT_TRUE(SetKeepAlive(peer.Fd, error));

    // The server side closes first, so its end of the connection lingers in TIME_WAIT.
    CloseSocket(peer.Fd);
    EXPECT_TRUE(client.WaitClosed(2000));
    CloseSocket(listen);
    // The same port again: without SO_REUSEADDR the lingering connection would make bind fail with
    // EADDRINUSE.
    listen = CreateListenSocket("127.0.0.1", port, error);
    EXPECT_GE(listen, 0) << SystemErrorText(error);
    CloseSocket(listen);
}

TEST(TcpListen, BindFailuresReturnTheirError) {
    const std::uint16_t port = test::UnusedTcpPort();
    test::TPortHolder holder(port);
    ASSERT_TRUE(holder.IsHolding());
    struct Case {
        std::string Address;
        int Error;
    };
    // The first two rows parse and fail at bind because the port is held. The last two fail in
    // ParseIPv4 before a socket exists, since host names are not resolved.
    for (const Case& c : std::vector<Case>{
             {"", EADDRINUSE}, {"127.0.0.1", EADDRINUSE}, {"localhost", EINVAL}, {"127.0.0.1.5", EINVAL}}) {
        // Reset for each case, so a code left by the previous one cannot pass.
        int error = 0;
        EXPECT_EQ(CreateListenSocket(c.Address, port, error), -1) << c.Address;
        EXPECT_EQ(error, c.Error) << c.Address;
    }
}

TEST(TcpListen, AWakeEventWakesAnEpollWaitUntilDrained) {
    TWakeEvent wake;
    TEpoll epoll;
    ASSERT_TRUE(wake.IsValid());
    ASSERT_TRUE(epoll.Add(wake.GetFd(), evRead));
    std::vector<TEpoll::TEvent> events;
    EXPECT_EQ(epoll.Wait(events, 0), 0);
    wake.Signal();
    // The second signal only raises the counter to 2; epoll still reports one ready descriptor.
    wake.Signal();
    ASSERT_EQ(epoll.Wait(events, 1000), 1);
    EXPECT_EQ(events[0].Fd, wake.GetFd());
    wake.Drain();
    EXPECT_EQ(epoll.Wait(events, 0), 0) << "one drain takes every signal so far";
}

}  // namespace
}  // namespace orvik::platform
