#include "tests/support/TestPeers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <stdexcept>

namespace orvik::test {

namespace {
using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}
}  // namespace

TBytes Hex(const std::string& text) {
    TBytes out;
    int high = -1;
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) continue;
        const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::toupper(c) - 'A' + 10);
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    return out;
}

// ---- TPtyPair -------------------------------------------------------------------------------------

TPtyPair::TPtyPair() {
    termios raw{};
    cfmakeraw(&raw);
    cfsetspeed(&raw, B9600);
    char name[256] = {};
    if (openpty(&FMaster, &FSlave, name, &raw, nullptr) != 0) throw std::runtime_error("openpty failed");
    fcntl(FMaster, F_SETFD, FD_CLOEXEC);
    fcntl(FSlave, F_SETFD, FD_CLOEXEC);
    fcntl(FMaster, F_SETFL, fcntl(FMaster, F_GETFL) | O_NONBLOCK);
    FSlavePath = name;
}

TPtyPair::~TPtyPair() {
    if (FSlave >= 0) close(FSlave);
    if (FMaster >= 0) close(FMaster);
}

TBytes TPtyPair::Read(std::size_t count, int timeoutMs) {
    TBytes out;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.size() < count) {
        std::uint8_t buffer[4096];
        const ssize_t n = read(FMaster, buffer, std::min(sizeof buffer, count - out.size()));
        if (n > 0) {
            out.insert(out.end(), buffer, buffer + n);
            continue;
        }
        const int left = MsLeft(deadline);
        if (left == 0) break;
        pollfd p{FMaster, POLLIN, 0};
        poll(&p, 1, std::min(left, 10));
    }
    return out;
}

TBytes TPtyPair::ReadUntilQuiet(int quietMs, int timeoutMs) {
    TBytes out;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    auto last = Clock::now();
    for (;;) {
        std::uint8_t buffer[4096];
        const ssize_t n = read(FMaster, buffer, sizeof buffer);
        if (n > 0) {
            out.insert(out.end(), buffer, buffer + n);
            last = Clock::now();
            continue;
        }
        if (MsLeft(deadline) == 0) break;
        if (!out.empty() && Clock::now() - last >= std::chrono::milliseconds(quietMs)) break;
        pollfd p{FMaster, POLLIN, 0};
        poll(&p, 1, 2);
    }
    return out;
}

void TPtyPair::Write(const TBytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(FMaster, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else {
            pollfd p{FMaster, POLLOUT, 0};
            poll(&p, 1, 10);
        }
    }
}

void TPtyPair::Drain() {
    std::uint8_t buffer[4096];
    while (read(FMaster, buffer, sizeof buffer) > 0) {
    }
}

// ---- TScriptedTcpPeer -----------------------------------------------------------------------------

TScriptedTcpPeer::TScriptedTcpPeer(THandler handler) : FHandler(std::move(handler)) {
    FListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(FListen, 8) != 0 ||
        getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &length) != 0)
        throw std::runtime_error("scripted peer: cannot listen");
    FPort = ntohs(a.sin_port);
    FThread = std::thread([this] { Run(); });
}

TScriptedTcpPeer::~TScriptedTcpPeer() {
    FStop.store(true);
    if (FThread.joinable()) FThread.join();
    close(FListen);
}

std::vector<TBytes> TScriptedTcpPeer::GetReceived() const {
    std::lock_guard g(FLock);
    return FReceived;
}

void TScriptedTcpPeer::DropClients() {
    FDrop.store(true);
}

void TScriptedTcpPeer::SetStream(TBytes chunk) {
    std::lock_guard g(FLock);
    FStream = std::move(chunk);
}

void TScriptedTcpPeer::Run() {
    std::vector<int> clients;
    while (!FStop.load()) {
        if (FDrop.exchange(false)) {
            for (int c : clients) close(c);
            clients.clear();
        }
        TBytes stream;
        {
            std::lock_guard g(FLock);
            stream = FStream;
        }
        if (!stream.empty())
            for (int c : clients) send(c, stream.data(), stream.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        std::vector<pollfd> fds{{FListen, POLLIN, 0}};
        for (int c : clients) fds.push_back({c, POLLIN, 0});
        if (poll(fds.data(), fds.size(), stream.empty() ? 10 : 1) <= 0) continue;
        if (fds[0].revents & POLLIN) {
            const int c = accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                // Each part goes out when the script says, not when Nagle's algorithm lets it.
                const int one = 1;
                setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                clients.push_back(c);
                FAccepted.fetch_add(1);
            }
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            std::uint8_t buffer[65536];
            const ssize_t n = recv(fds[i].fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                close(fds[i].fd);
                std::erase(clients, fds[i].fd);
                continue;
            }
            const TBytes request(buffer, buffer + n);
            {
                std::lock_guard g(FLock);
                FReceived.push_back(request);
            }
            for (const auto& part : FHandler(request)) {
                if (part.DelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(part.DelayMs));
                send(fds[i].fd, part.Bytes.data(), part.Bytes.size(), MSG_NOSIGNAL);
            }
        }
    }
    for (int c : clients) close(c);
}

// ---- TSilentTcpListener ---------------------------------------------------------------------------

TSilentTcpListener::TSilentTcpListener() {
    FListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    // Backlog 0 leaves room for one connection that nobody accepts.
    if (bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(FListen, 0) != 0 ||
        getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        close(FListen);
        throw std::runtime_error("silent listener: cannot listen");
    }
    FPort = ntohs(a.sin_port);
    // Connects until one hangs: from then on the queue is full and SYNs are dropped.
    for (int i = 0; i < 8; ++i) {
        const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        pollfd p{c, POLLOUT, 0};
        if (poll(&p, 1, 200) <= 0) {
            close(c);
            return;
        }
        FFillers.push_back(c);
    }
    for (int c : FFillers) close(c);
    close(FListen);
    throw std::runtime_error("silent listener: the system completes every handshake");
}

TSilentTcpListener::~TSilentTcpListener() {
    for (int c : FFillers) close(c);
    close(FListen);
}

std::uint16_t UnusedTcpPort() {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
    close(s);
    return ntohs(a.sin_port);
}

}  // namespace orvik::test
