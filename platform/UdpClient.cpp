#include "platform/UdpClient.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/LocalSocket.h"

namespace orvik::platform {

namespace {

bool SameAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET) {
        const auto& x = reinterpret_cast<const sockaddr_in&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in&>(b);
        return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    if (a.ss_family == AF_INET6) {
        const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
        return x.sin6_port == y.sin6_port &&
               std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof(x.sin6_addr)) == 0;
    }
    return false;
}

// Milliseconds left until the deadline, never below 0.
int MsLeft(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

TUdpClient::~TUdpClient() {
    Close();
}

int TUdpClient::Open(const std::string& host, std::uint16_t port, std::string& errorText) {
    Close();
    errorText.clear();
    // An IP literal needs no lookup.
    if (!MakeSocketAddress(host, port, false, FTarget) && !MakeSocketAddress(host, port, true, FTarget)) {
        bool ipv6 = false;
        std::string address = ResolveHostAddress(host, false, errorText);
        if (address.empty()) {
            std::string error6;
            address = ResolveHostAddress(host, true, error6);
            ipv6 = true;
        }
        if (address.empty() || !MakeSocketAddress(address, port, ipv6, FTarget)) {
            if (errorText.empty()) errorText = host;
            return EHOSTUNREACH;
        }
        errorText.clear();
    }
    FHandle = ::socket(FTarget.Family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (FHandle < 0) {
        const int error = errno;
        errorText = SystemErrorText(error);
        return error;
    }
    errorText.clear();
    return 0;
}

void TUdpClient::Close() {
    if (FHandle >= 0) ::close(FHandle);
    FHandle = -1;
}

int TUdpClient::Send(std::span<const std::uint8_t> data) {
    if (FHandle < 0) return EBADF;
    for (;;) {
        const auto sent = ::sendto(FHandle, data.data(), data.size(), MSG_NOSIGNAL,
                                   reinterpret_cast<const sockaddr*>(&FTarget.Storage), FTarget.Length);
        if (sent >= 0) return 0;
        if (errno != EINTR) return errno;
    }
}

TUdpClient::TWaitResult TUdpClient::Receive(std::vector<std::uint8_t>& data, int timeoutMs,
                                            const TWaker* stop, int& error) {
    error = 0;
    if (FHandle < 0) {
        error = EBADF;
        return wrError;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    data.resize(65536);
    for (;;) {
        TPollItem items[2] = {{FHandle, pwRead, 0}, {stop ? stop->GetHandle() : -1, pwRead, 0}};
        const int rc =
            WaitPoll(std::span<TPollItem>(items, stop && stop->GetHandle() >= 0 ? 2 : 1), MsLeft(deadline));
        if (rc != 0) {
            error = rc;
            return wrError;
        }
        if (stop && items[1].Ready) return wrStopped;
        if (items[0].Ready) {
            sockaddr_storage from{};
            socklen_t fromLength = sizeof(from);
            const auto got = ::recvfrom(FHandle, data.data(), data.size(), 0,
                                        reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (got < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNREFUSED) {
                    error = errno;
                    return wrError;
                }
            } else if (SameAddress(from, FTarget.Storage)) {
                data.resize(static_cast<std::size_t>(got));
                return wrData;
            }
        }
        if (MsLeft(deadline) == 0) return wrTimeout;
    }
}

bool TUdpClient::Sleep(int ms, const TWaker* stop) {
    if (!stop || stop->GetHandle() < 0) {
        TPollItem none[1] = {{-1, 0, 0}};
        WaitPoll(std::span<TPollItem>(none, 1), ms);
        return false;
    }
    TPollItem items[1] = {{stop->GetHandle(), pwRead, 0}};
    WaitPoll(items, ms);
    return items[0].Ready != 0;
}

}  // namespace orvik::platform
