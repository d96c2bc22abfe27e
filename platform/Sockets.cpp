#include "platform/Sockets.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/Threads.h"

namespace orvik::platform {

namespace {
constexpr const char* SocketsUnknownErrorText = "unknown error";
constexpr const char* NoSuchLookupText = "no such lookup";
constexpr const char* ResolverThreadName = "HostResolve";
}  // namespace

static_assert(evRead == EPOLLIN && evWrite == EPOLLOUT && evError == EPOLLERR && evHangup == EPOLLHUP &&
              evPeerClosed == EPOLLRDHUP);

bool MakeSocketAddress(const std::string& numericHost, std::uint16_t port, bool ipv6, TSocketAddress& out) {
    out = TSocketAddress{};
    if (ipv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&out.Storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        if (::inet_pton(AF_INET6, numericHost.c_str(), &a->sin6_addr) != 1) return false;
        out.Length = sizeof(sockaddr_in6);
        out.Family = AF_INET6;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&out.Storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        if (::inet_pton(AF_INET, numericHost.c_str(), &a->sin_addr) != 1) return false;
        out.Length = sizeof(sockaddr_in);
        out.Family = AF_INET;
    }
    return true;
}

std::string ResolveHostAddress(const std::string& host, bool ipv6, std::string& error) {
    addrinfo hints{};
    hints.ai_family = ipv6 ? AF_INET6 : AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
        error = rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : std::string(::gai_strerror(rc));
        return {};
    }
    std::string result;
    for (addrinfo* p = list; p && result.empty(); p = p->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* raw =
            p->ai_family == AF_INET6
                ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr)
                : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr);
        if (p->ai_family == hints.ai_family && ::inet_ntop(p->ai_family, raw, text, sizeof text))
            result = text;
    }
    ::freeaddrinfo(list);
    if (result.empty()) error = ::gai_strerror(EAI_NONAME);
    return result;
}

int CreateTcpSocket(int family, int& error) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    // Requests are small and wait for their answer: sending them at once is what matters.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

TConnectResult ConnectSocket(int fd, const TSocketAddress& address, int& error) {
    for (;;) {
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.Storage), address.Length) == 0)
            return crConnected;
        if (errno == EINTR) continue;
        if (errno == EINPROGRESS || errno == EAGAIN) return crInProgress;
        error = errno;
        return crFailed;
    }
}

int GetSocketPendingError(int fd) {
    int value = 0;
    socklen_t length = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &value, &length) != 0) return errno;
    return value;
}

long SendSocket(int fd, const std::uint8_t* data, std::size_t size, int& error) {
    for (;;) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        error = errno == EWOULDBLOCK ? EAGAIN : errno;
        return -1;
    }
}

long RecvSocket(int fd, std::uint8_t* data, std::size_t size, int& error) {
    for (;;) {
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        error = errno == EWOULDBLOCK ? EAGAIN : errno;
        return -1;
    }
}

void CloseSocket(int fd) {
    if (fd >= 0) ::close(fd);
}

// ---- TEpoll ---------------------------------------------------------------------------------------

TEpoll::TEpoll() {
    FHandle = ::epoll_create1(EPOLL_CLOEXEC);
    if (FHandle < 0) FLastError = errno;
}

TEpoll::~TEpoll() {
    if (FHandle >= 0) ::close(FHandle);
}

bool TEpoll::Add(int fd, std::uint32_t events) {
    epoll_event e{};
    e.events = events;
    e.data.fd = fd;
    if (::epoll_ctl(FHandle, EPOLL_CTL_ADD, fd, &e) == 0) return true;
    FLastError = errno;
    return false;
}

bool TEpoll::Modify(int fd, std::uint32_t events) {
    epoll_event e{};
    e.events = events;
    e.data.fd = fd;
    if (::epoll_ctl(FHandle, EPOLL_CTL_MOD, fd, &e) == 0) return true;
    FLastError = errno;
    return false;
}

void TEpoll::Remove(int fd) {
    epoll_event e{};
    ::epoll_ctl(FHandle, EPOLL_CTL_DEL, fd, &e);
}

int TEpoll::Wait(std::vector<TEvent>& events, int timeoutMs) {
    events.clear();
    epoll_event raw[64];
    const int n = ::epoll_wait(FHandle, raw, 64, timeoutMs);
    if (n < 0) {
        if (errno == EINTR) return 0;
        FLastError = errno;
        return -1;
    }
    for (int i = 0; i < n; ++i) events.push_back({raw[i].data.fd, raw[i].events});
    return n;
}

// ---- TAsyncResolver -------------------------------------------------------------------------------

struct TAsyncResolver::TRequest {
    std::string Host;
    bool IPv6 = false;
    std::chrono::steady_clock::time_point Deadline;
    std::atomic<bool> Done{false};
    std::mutex Lock;  // guards Address and Error until Done is set
    std::string Address;
    std::string Error;
};

TAsyncResolver::TAsyncResolver(TResolveFunc resolve) : FResolve(std::move(resolve)) {}

TAsyncResolver::~TAsyncResolver() {
    std::vector<std::pair<std::shared_ptr<TRequest>, std::thread>> workers;
    {
        std::lock_guard g(FLock);
        workers.swap(FWorkers);
        FRequests.clear();
    }
    for (auto& w : workers)
        if (w.second.joinable()) w.second.join();
}

void TAsyncResolver::ReapWorkers() {
    for (auto it = FWorkers.begin(); it != FWorkers.end();) {
        if (it->first->Done.load()) {
            it->second.join();
            it = FWorkers.erase(it);
        } else {
            ++it;
        }
    }
}

std::uint64_t TAsyncResolver::Start(const std::string& host, bool ipv6, int timeoutMs) {
    auto request = std::make_shared<TRequest>();
    request->Host = host;
    request->IPv6 = ipv6;
    request->Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::lock_guard g(FLock);
    ReapWorkers();
    const std::uint64_t id = FNextId++;
    FRequests[id] = request;
    TResolveFunc resolve = FResolve;
    FWorkers.emplace_back(request, StartThread(ResolverThreadName, [request, resolve] {
                              std::string error;
                              std::string address;
                              try {
                                  address = resolve(request->Host, request->IPv6, error);
                              } catch (const std::exception& e) {
                                  error = e.what();
                              } catch (...) {
                                  error = SocketsUnknownErrorText;
                              }
                              {
                                  std::lock_guard rg(request->Lock);
                                  request->Address = std::move(address);
                                  request->Error = std::move(error);
                              }
                              request->Done.store(true);
                          }));
    return id;
}

TAsyncResolver::TState TAsyncResolver::Poll(std::uint64_t id, std::string& address, std::string& error) {
    std::lock_guard g(FLock);
    ReapWorkers();
    const auto it = FRequests.find(id);
    if (it == FRequests.end()) {
        error = NoSuchLookupText;
        return rsFailed;
    }
    const auto request = it->second;
    if (request->Done.load()) {
        FRequests.erase(it);
        std::lock_guard rg(request->Lock);
        address = request->Address;
        error = request->Error;
        if (address.empty() && error.empty()) error = std::strerror(EHOSTUNREACH);
        return address.empty() ? rsFailed : rsDone;
    }
    if (std::chrono::steady_clock::now() >= request->Deadline) {
        // The helper runs on; its answer is dropped when it comes.
        FRequests.erase(it);
        error = std::strerror(ETIMEDOUT);
        return rsFailed;
    }
    return rsPending;
}

void TAsyncResolver::Cancel(std::uint64_t id) {
    std::lock_guard g(FLock);
    FRequests.erase(id);
}

std::size_t TAsyncResolver::GetPendingCount() const {
    std::lock_guard g(FLock);
    return FRequests.size();
}

}  // namespace orvik::platform
