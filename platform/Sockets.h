#pragma once
// TCP sockets for one event-loop thread: non-blocking sockets, an epoll set, and host-name lookups
// that run beside the loop with a deadline so a slow name never stalls the other connections.
// No logging: failures return errno (or a lookup's error text).
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace orvik::platform {

struct TSocketAddress {
    sockaddr_storage Storage{};
    socklen_t Length = 0;
    int Family = 0;  // AF_INET or AF_INET6
};

// A numeric address text and a port into a socket address of the family; false when the text is
// not an address of that family.
bool MakeSocketAddress(const std::string& numericHost, std::uint16_t port, bool ipv6, TSocketAddress& out);

// Blocking lookup: the first address of the name for the family as numeric text; empty with error
// filled on failure. Runs on the resolver's helper threads, never on the loop.
std::string ResolveHostAddress(const std::string& host, bool ipv6, std::string& error);

// A new TCP socket of the family: non-blocking, close-on-exec, no Nagle delay. -1 with error set.
int CreateTcpSocket(int family, int& error);
enum TConnectResult { crConnected, crInProgress, crFailed };
TConnectResult ConnectSocket(int fd, const TSocketAddress& address, int& error);
// The outcome of a connect that was in progress (SO_ERROR): 0 when it succeeded.
int GetSocketPendingError(int fd);
// One send without raising SIGPIPE: the count sent, or -1 with error (EAGAIN when the buffer is full).
long SendSocket(int fd, const std::uint8_t* data, std::size_t size, int& error);
// One receive: the count, 0 when the peer closed, -1 with error (EAGAIN when nothing is there).
long RecvSocket(int fd, std::uint8_t* data, std::size_t size, int& error);
void CloseSocket(int fd);
// The text of an errno value (shared with the serial port).
std::string SystemErrorText(int error);

// Event bits of TEpoll (the kernel's values).
inline constexpr std::uint32_t evRead = 0x001;         // EPOLLIN
inline constexpr std::uint32_t evWrite = 0x004;        // EPOLLOUT
inline constexpr std::uint32_t evError = 0x008;        // EPOLLERR
inline constexpr std::uint32_t evHangup = 0x010;       // EPOLLHUP
inline constexpr std::uint32_t evPeerClosed = 0x2000;  // EPOLLRDHUP
inline constexpr std::uint32_t evEdge = 0x80000000;    // EPOLLET: reported once per change

class TEpoll {
public:
    struct TEvent {
        int Fd;
        std::uint32_t Events;
    };
    TEpoll();
    TEpoll(const TEpoll&) = delete;
    TEpoll& operator=(const TEpoll&) = delete;
    ~TEpoll();
    bool IsValid() const { return FHandle >= 0; }
    int GetLastError() const { return FLastError; }
    bool Add(int fd, std::uint32_t events);
    bool Modify(int fd, std::uint32_t events);
    void Remove(int fd);
    // Waits up to timeoutMs (0: just looks) and fills events; the count, or -1 on error.
    int Wait(std::vector<TEvent>& events, int timeoutMs);

private:
    int FHandle = -1;
    int FLastError = 0;
};

// Host-name lookups on helper threads. The loop starts a lookup and polls it each cycle; a lookup
// that outlives its deadline is reported failed and its late answer dropped.
class TAsyncResolver {
public:
    using TResolveFunc = std::function<std::string(const std::string& host, bool ipv6, std::string& error)>;
    enum TState { rsPending, rsDone, rsFailed };

    explicit TAsyncResolver(TResolveFunc resolve = ResolveHostAddress);
    TAsyncResolver(const TAsyncResolver&) = delete;
    TAsyncResolver& operator=(const TAsyncResolver&) = delete;
    // Waits for lookups still running (the system resolver bounds them).
    ~TAsyncResolver();

    std::uint64_t Start(const std::string& host, bool ipv6, int timeoutMs);
    // rsPending, or the result (address or error text); a finished lookup is forgotten once polled.
    TState Poll(std::uint64_t id, std::string& address, std::string& error);
    void Cancel(std::uint64_t id);
    std::size_t GetPendingCount() const;

private:
    struct TRequest;
    void ReapWorkers();

    TResolveFunc FResolve;
    mutable std::mutex FLock;
    std::uint64_t FNextId = 1;
    std::unordered_map<std::uint64_t, std::shared_ptr<TRequest>> FRequests;
    std::vector<std::pair<std::shared_ptr<TRequest>, std::thread>> FWorkers;
};

}  // namespace orvik::platform
