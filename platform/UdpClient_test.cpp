#include "platform/UdpClient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/LocalSocket.h"

namespace orvik::platform {
namespace {

// A bound UDP socket of 127.0.0.1 standing in for a peer.
struct TPeer {
    TPeer() {
        Fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        EXPECT_EQ(::bind(Fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        EXPECT_EQ(::getsockname(Fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        Port = ntohs(addr.sin_port);
    }
    ~TPeer() { ::close(Fd); }
    // Waits for a datagram and sends text back to its sender, from this socket or from from.
    void Answer(const std::string& text, const TPeer* from = nullptr) {
        char buffer[1500];
        sockaddr_in sender{};
        socklen_t len = sizeof(sender);
        ASSERT_GT(::recvfrom(Fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&sender), &len), 0);
        ::sendto((from ? from : this)->Fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&sender),
                 len);
    }
    int Fd = -1;
    std::uint16_t Port = 0;
};

TEST(UdpClient, TakesOnlyThePeersRepliesAndAStopEndsTheWait) {
    TPeer peer, stranger;
    TUdpClient client;
    std::string error;
    ASSERT_EQ(client.Open("127.0.0.1", peer.Port, error), 0) << error;
    std::vector<std::uint8_t> data;
    int code = 0;

    ASSERT_EQ(client.Send(std::vector<std::uint8_t>{1, 2, 3}), 0);
    peer.Answer("hello");
    ASSERT_EQ(client.Receive(data, 5000, nullptr, code), TUdpClient::wrData);
    EXPECT_EQ(std::string(data.begin(), data.end()), "hello");

    // A datagram from another port is not the peer's.
    ASSERT_EQ(client.Send(std::vector<std::uint8_t>{4}), 0);
    peer.Answer("spoofed", &stranger);
    EXPECT_EQ(client.Receive(data, 200, nullptr, code), TUdpClient::wrTimeout);

    TWaker stop;
    ASSERT_EQ(stop.Open(), 0);
    std::thread stopper([&] { stop.Signal(); });
    EXPECT_EQ(client.Receive(data, 60000, &stop, code), TUdpClient::wrStopped);
    stopper.join();
    EXPECT_TRUE(TUdpClient::Sleep(60000, &stop));
}

}  // namespace
}  // namespace orvik::platform
