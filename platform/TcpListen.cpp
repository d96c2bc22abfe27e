/*
 * Opens IPv4 listening sockets, accepts connections from them and wakes a waiting loop through an
 * eventfd. Addresses cross the interface in host byte order and are swapped to network order only
 * inside sockaddr_in. The descriptor from CreateListenSocket is passed to AcceptConnection, and
 * the caller must close both it and each accepted one; TWakeEvent closes its own. An error
 * argument is written only on failure, so its value after a success means nothing.
 */
#include "platform/TcpListen.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace orvik::platform {

bool ParseIPv4(const std::string& text, std::uint32_t& address) {
    in_addr a{};
    if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    address = ntohl(a.s_addr);
    return true;
}

int CreateListenSocket(const std::string& bindAddress, std::uint16_t port, int& error) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!bindAddress.empty()) {
        std::uint32_t host = 0;
        if (!ParseIPv4(bindAddress, host)) {
            error = EINVAL;
            return -1;
        }
        a.sin_addr.s_addr = htonl(host);
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    const int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        // errno is saved first because close may overwrite it.
        error = errno;
        ::close(fd);
        return -1;
    }
    return fd;
}

bool AcceptConnection(int listenFd, TAcceptedPeer& peer, int& error) {
    sockaddr_in a{};
    for (;;) {
        // accept4 overwrites length, so each retry sets it again.
        socklen_t length = sizeof a;
        const int fd =
            ::accept4(listenFd, reinterpret_cast<sockaddr*>(&a), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            // Requests are small and wait for their answer: sending them at once is what matters.
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            peer.Fd = fd;
            peer.Address = ntohl(a.sin_addr.s_addr);
            peer.Port = ntohs(a.sin_port);
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
            peer.Text = std::string(text) + ":" + std::to_string(peer.Port);
            return true;
        }
        if (errno == EINTR) continue;
        // Both would-block codes become EAGAIN, so callers test for one value.
        error = errno == EWOULDBLOCK ? EAGAIN : errno;
        return false;
    }
}

bool SetKeepAlive(int fd, int& error) {
    const int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) == 0) return true;
    error = errno;
    return false;
}

TWakeEvent::TWakeEvent() {
    FFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // A constructor has no result to return, so the code is kept for GetLastError; Signal and
    // Drain then do nothing.
    if (FFd < 0) FLastError = errno;
}

TWakeEvent::~TWakeEvent() {
    if (FFd >= 0) ::close(FFd);
}

void TWakeEvent::Signal() {
    if (FFd < 0) return;
    const std::uint64_t one = 1;
    // A full counter already wakes the loop; nothing else can go wrong here.
    [[maybe_unused]] const ssize_t n = ::write(FFd, &one, sizeof one);
}

void TWakeEvent::Drain() {
    if (FFd < 0) return;
    std::uint64_t value = 0;
    // One read takes the whole counter and resets it to zero: after two signals value is 2. With
    // no signal pending it fails at once instead of blocking.
    [[maybe_unused]] const ssize_t n = ::read(FFd, &value, sizeof value);
}

}  // namespace orvik::platform
