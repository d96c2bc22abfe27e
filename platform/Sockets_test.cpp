/*
 * Checks the epoll-driven socket calls over loopback and the asynchronous name lookup. The
 * connecting tests share one helper that makes a socket, starts the connect, waits for it to
 * become writable and then reads the pending error, so a good and a refused connect take the same
 * path. The exchange test then registers the connected socket again for reading and follows it
 * from the request to the peer's close. The lookup tests start requests, which hand back ids, and
 * poll each id until it leaves the pending state.
 */
#include "platform/Sockets.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "tests/support/TestPeers.h"

namespace orvik::platform {
namespace {

using Clock = std::chrono::steady_clock;
using test::Hex;
using test::TScriptedTcpPeer;

// Connects through the epoll set as the TCP thread does; returns the socket or -1 with error.
int ConnectThroughLoop(TEpoll& loop, std::uint16_t port, int& error) {
    TSocketAddress address;
    EXPECT_TRUE(MakeSocketAddress("127.0.0.1", port, false, address));
    const int fd = CreateTcpSocket(address.Family, error);
    EXPECT_GE(fd, 0);
    const TConnectResult r = ConnectSocket(fd, address, error);
    if (r == crFailed) {
        CloseSocket(fd);
        return -1;
    }
    // A non-blocking connect has ended, well or badly, once the socket turns writable; only the
    // pending error tells which.
    if (r == crInProgress) {
        EXPECT_TRUE(loop.Add(fd, evWrite));
        std::vector<TEpoll::TEvent> events;
        EXPECT_EQ(loop.Wait(events, 2000), 1);
        error = GetSocketPendingError(fd);
        // Taken out of the set so that the caller can add the same descriptor again with other
        // events; epoll refuses a second add of a descriptor it already holds.
        loop.Remove(fd);
        if (error != 0) {
            CloseSocket(fd);
            return -1;
        }
    }
    return fd;
}

TEST(Sockets, ExchangeOverNonBlockingConnect) {
    // The reply comes in two parts, the request echoed and then one byte FF, so the reader has to
    // put together 12 + 1 = 13 bytes.
    TScriptedTcpPeer peer([](const test::TBytes& request) {
        return std::vector<TScriptedTcpPeer::TPart>{{0, request}, {30, Hex("FF")}};
    });
    TEpoll loop;
    ASSERT_TRUE(loop.IsValid());
    int error = 0;
    const int fd = ConnectThroughLoop(loop, peer.GetPort(), error);
    ASSERT_GE(fd, 0) << SystemErrorText(error);
    ASSERT_TRUE(loop.Add(fd, evRead | evPeerClosed));

    const auto request = Hex("00 01 00 00 00 06 01 03 00 00 00 0A");
    ASSERT_EQ(SendSocket(fd, request.data(), request.size(), error), static_cast<long>(request.size()));
    test::TBytes got;
    std::vector<TEpoll::TEvent> events;
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    // One read may bring only the first part, so this goes on until all 13 bytes are in. A short
    // reply ends the loop at the deadline and fails the comparison below instead of hanging the
    // test.
    while (got.size() < request.size() + 1 && Clock::now() < deadline) {
        if (loop.Wait(events, 100) <= 0) continue;
        std::uint8_t buffer[256];
        const long n = RecvSocket(fd, buffer, sizeof buffer, error);
        if (n > 0) got.insert(got.end(), buffer, buffer + n);
    }
    auto expected = request;
    expected.push_back(0xFF);
    EXPECT_EQ(got, expected);

    std::uint8_t buffer[16];
    // Everything sent has been taken, and the peer still holds the connection open.
    EXPECT_EQ(RecvSocket(fd, buffer, sizeof buffer, error), -1);
    EXPECT_EQ(error, EAGAIN) << "an empty socket is 'would block', not a closed peer";
    peer.DropClients();
    ASSERT_EQ(loop.Wait(events, 2000), 1);
    // The close may show as any of these events. The read after it returns 0, which is how an
    // orderly close differs from the -1 with EAGAIN above.
    EXPECT_TRUE(events[0].Events & (evPeerClosed | evHangup | evRead));
    EXPECT_EQ(RecvSocket(fd, buffer, sizeof buffer, error), 0);
    CloseSocket(fd);
}

TEST(Sockets, RefusedConnectReportsItsError) {
    TEpoll loop;
    int error = 0;
    EXPECT_EQ(ConnectThroughLoop(loop, test::UnusedTcpPort(), error), -1);
    EXPECT_EQ(error, ECONNREFUSED);
}

TEST(Sockets, AddressTexts) {
    TSocketAddress a;
    EXPECT_TRUE(MakeSocketAddress("127.0.0.1", 502, false, a));
    EXPECT_EQ(a.Family, AF_INET);
    // The port is held in network byte order and is turned back for the comparison: 502 is 0x01F6,
    // stored as the bytes 01 F6.
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(&a.Storage)->sin_port), 502);
    EXPECT_TRUE(MakeSocketAddress("::1", 502, true, a));
    EXPECT_EQ(a.Family, AF_INET6);
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in6*>(&a.Storage)->sin6_port), 502);
    // Only numeric addresses are taken, and they must fit the family the flag asks for: a host
    // name fails, and so does "::1" with the flag false.
    EXPECT_FALSE(MakeSocketAddress("localhost", 502, false, a));
    EXPECT_FALSE(MakeSocketAddress("::1", 502, false, a));
}

TEST(AsyncResolver, SlowLookupDoesNotHoldOthersAndMissesItsDeadline) {
    // Locals are destroyed in reverse order, so this flag outlives the resolver whose lookup
    // function refers to it.
    std::atomic<bool> release{false};
    TAsyncResolver resolver([&](const std::string& host, bool, std::string& error) -> std::string {
        if (host == "slow.example") {
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return "10.0.0.1";
        }
        if (host == "bad.example") {
            error = "Name or service not known";
            return {};
        }
        return "127.0.0.1";
    });
    // Taken before the lookups start, so the slow one's deadline lies at least 300 ms after it.
    const auto started = Clock::now();
    const auto slow = resolver.Start("slow.example", false, 300);
    const auto fast = resolver.Start("device.example", false, 5000);
    const auto bad = resolver.Start("bad.example", false, 5000);
    std::string address, error;
    // All waits write to the same address and error, so each result is checked right after its own
    // wait.
    auto wait = [&](std::uint64_t id) {
        TAsyncResolver::TState s;
        while ((s = resolver.Poll(id, address, error)) == TAsyncResolver::rsPending)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return s;
    };
    // Done, not failed at its own deadline: the blocked slow lookup did not hold it.
    EXPECT_EQ(wait(fast), TAsyncResolver::rsDone);
    EXPECT_EQ(address, "127.0.0.1");
    EXPECT_EQ(wait(bad), TAsyncResolver::rsFailed);
    EXPECT_EQ(error, "Name or service not known");
    // release is still false, so the lookup cannot have returned: only the 300 ms deadline can end
    // this request.
    EXPECT_EQ(wait(slow), TAsyncResolver::rsFailed);
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(300));
    // A request that missed its deadline no longer counts as pending, even though its lookup has
    // not returned.
    EXPECT_EQ(resolver.GetPendingCount(), 0u);
    // Without this the blocked lookup would never leave its loop.
    release.store(true);
}

// No lookup function is given here, so the result depends on the computer resolving localhost to
// 127.0.0.1.
TEST(AsyncResolver, ResolvesLocalNames) {
    TAsyncResolver resolver;
    const auto id = resolver.Start("localhost", false, 5000);
    std::string address, error;
    TAsyncResolver::TState s;
    while ((s = resolver.Poll(id, address, error)) == TAsyncResolver::rsPending)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(s, TAsyncResolver::rsDone) << error;
    EXPECT_EQ(address, "127.0.0.1");
}

}  // namespace
}  // namespace orvik::platform
