#include "tests/support/TcpTestClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace orvik::test {

namespace {
sockaddr_in Loopback(std::uint16_t port, const std::string& address = "127.0.0.1") {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    return a;
}

// Waits up to ms for fd to be readable.
bool WaitReadable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}
}  // namespace

TTcpTestClient::TTcpTestClient(std::uint16_t port, const std::string& localAddress, int receiveBuffer) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (!localAddress.empty()) {
        const sockaddr_in local = Loopback(0, localAddress);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            return;
        }
    }
    const sockaddr_in target = Loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        ::close(fd);
        return;
    }
    sockaddr_in me{};
    socklen_t length = sizeof me;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &length);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &me.sin_addr, text, sizeof text);
    FLocal = std::string(text) + ":" + std::to_string(ntohs(me.sin_port));
    FFd = fd;
}

TTcpTestClient::~TTcpTestClient() {
    Close();
}

void TTcpTestClient::Close() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
}

TBytes TTcpTestClient::Read(std::size_t count, int timeoutMs) {
    TBytes out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (FFd >= 0 && out.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !WaitReadable(FFd, static_cast<int>(left.count()))) break;
        std::uint8_t buffer[4096];
        const ssize_t n = ::recv(FFd, buffer, std::min(sizeof buffer, count - out.size()), 0);
        if (n <= 0) {
            FPeerClosed = true;
            break;
        }
        out.insert(out.end(), buffer, buffer + n);
    }
    return out;
}

bool TTcpTestClient::WaitClosed(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (FFd >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !WaitReadable(FFd, static_cast<int>(left.count()))) return false;
        std::uint8_t buffer[4096];
        if (::recv(FFd, buffer, sizeof buffer, 0) <= 0) return FPeerClosed = true;
    }
    return true;
}

void TTcpTestClient::Write(const TBytes& bytes) {
    if (FFd >= 0 && !bytes.empty()) ::send(FFd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

TAnsweringClient::TAnsweringClient(std::uint16_t port, TAnswer answer, const std::string& localAddress)
    : FClient(port, localAddress), FAnswer(std::move(answer)) {
    if (!FClient.IsConnected()) return;
    FThread = std::thread([this] {
        while (!FStop.load()) {
            // A request is what came in one go; the short wait keeps chunks of it together.
            TBytes request = FClient.Read(1, 50);
            if (request.empty()) {
                if (FClient.GetPeerClosed()) {
                    FClosed.store(true);
                    return;
                }
                continue;
            }
            for (TBytes more; !(more = FClient.Read(4096, 5)).empty();)
                request.insert(request.end(), more.begin(), more.end());
            {
                std::lock_guard g(FLock);
                FReceived.insert(FReceived.end(), request.begin(), request.end());
            }
            FClient.Write(FAnswer(request));
        }
    });
}

TAnsweringClient::~TAnsweringClient() {
    FStop.store(true);
    if (FThread.joinable()) FThread.join();
}

TBytes TAnsweringClient::GetReceived() const {
    std::lock_guard g(FLock);
    return FReceived;
}

TPortHolder::TPortHolder(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in a = Loopback(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
        ::close(fd);
        return;
    }
    FFd = fd;
}

TPortHolder::~TPortHolder() {
    Release();
}

void TPortHolder::Release() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
}

namespace {
void NoOp(int) {}
}  // namespace

TNoOpSignalHandler::TNoOpSignalHandler(int sig) : FSig(sig), FPrevious(sizeof(struct sigaction)) {
    struct sigaction action {};
    action.sa_handler = NoOp;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: blocked calls see EINTR
    ::sigaction(sig, &action, reinterpret_cast<struct sigaction*>(FPrevious.data()));
}

TNoOpSignalHandler::~TNoOpSignalHandler() {
    ::sigaction(FSig, reinterpret_cast<const struct sigaction*>(FPrevious.data()), nullptr);
}

bool SignalThread(long threadId, int sig) {
    return ::syscall(SYS_tgkill, ::getpid(), threadId, sig) == 0;
}

}  // namespace orvik::test
