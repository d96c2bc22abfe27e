#pragma once
// Listening ports of the TCP server channels: one TTCPServer per port, its accepted clients, and
// the run's one list whose thread runs an epoll loop owning every listening and client socket:
// binding, accepting, reading, the clients' send queues, closing and freeing. Other threads (the
// TCP thread's channel steps) only queue data and ask for closes; the loop does the I/O.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "channels/ChannelsList.h"
#include "foundation/ThreadUnit.h"

namespace orvik {

namespace platform {
class TEpoll;
class TWakeEvent;
}  // namespace platform

namespace TCPServerTexts {
inline constexpr const char* PortOpened = "Порт %u успешно открыт";
inline constexpr const char* KeepAliveError =
    "Ошибка устаноки параметра SO_KEEPALIVE для TCP клиента \"%s\": %s";
inline constexpr const char* NoActivity = "No activity from TCP client %s, %d sec. (более %d)";
inline constexpr const char* ForcedDisconnect = "Forced disconnecting with TCP client %s";
inline constexpr const char* ListError = "TCP server list error: %s";
inline constexpr const char* ClientIOError = "TCP client \"%s\" I/O completion error: %s";
}  // namespace TCPServerTexts

// Peers a server accepts: IPv4 addresses or CIDR prefixes ("10.0.0.0/8"), separated by ";". An
// empty list lets every peer in; an entry that is not an address matches nobody.
class TAllowList {
public:
    TAllowList() = default;
    explicit TAllowList(const std::string& text);
    bool IsEmpty() const { return FEmpty; }
    bool Permits(std::uint32_t address) const;  // host byte order
    // The first entry, trimmed, that is neither an address nor a prefix; empty when there is none.
    const std::string& GetFirstBadEntry() const { return FFirstBadEntry; }

private:
    struct TEntry {
        std::uint32_t Net;
        std::uint32_t Mask;
    };
    bool FEmpty = true;
    std::vector<TEntry> FEntries;
    std::string FFirstBadEntry;
};

class TTCPServer;
class TTCPServersList;

// One accepted connection. Its socket belongs to the list's loop; other threads see the address,
// the receive time and the closing flag, and queue sends under FSendSection.
class TTCPServerClient {
public:
    using TDataCame =
        std::function<void(TTCPServerClient& sender, const std::uint8_t* data, std::size_t size)>;
    // Bytes a client may have waiting unsent before a new request counts as not delivered to it.
    static constexpr std::size_t MaxQueuedBytes = 1 << 20;

    TTCPServerClient(int socket, std::string ip, std::int64_t now);
    ~TTCPServerClient();
    TTCPServerClient(const TTCPServerClient&) = delete;
    TTCPServerClient& operator=(const TTCPServerClient&) = delete;

    const std::string& GetIP() const { return FIP; }
    std::int64_t GetLastReceiveTime() const { return FLastReceiveTime.load(); }
    void SetLastReceiveTime(std::int64_t value) { FLastReceiveTime.store(value); }
    bool IsClosing() const { return FClosing.load(); }
    // Set by the server's owner in its connect event (on the loop, before the first read).
    void SetOnDataCame(TDataCame handler) { FOnDataCame = std::move(handler); }

private:
    friend class TTCPServer;
    // Any thread: the client is to be closed; the loop closes and frees it.
    void BeginClose() { FClosing.store(true); }
    // Any thread: a copy of data goes behind what is still queued; false when the queue is full.
    bool QueueSend(std::span<const std::uint8_t> data);
    // Loop only: sends what is queued as far as the socket takes it. False on a socket error
    // (error set); wantWrite tells whether a remainder waits for room.
    bool FlushSends(bool& wantWrite, int& error);

    int FSocket;
    std::string FIP;
    std::atomic<std::int64_t> FLastReceiveTime;
    std::atomic<bool> FClosing{false};
    TDataCame FOnDataCame;    // the loop's
    bool FWantWrite = false;  // the loop's: the socket is watched for room
    std::mutex FSendSection;  // FSendQueue, FSendOffset, FQueuedBytes
    std::deque<std::vector<std::uint8_t>> FSendQueue;
    std::size_t FSendOffset = 0;  // bytes of the front already sent
    std::size_t FQueuedBytes = 0;
    std::atomic<bool> FSendPending{false};
};

// One listening port and its clients.
class TTCPServer {
public:
    using TClientEvent = std::function<void(TTCPServer& sender, TTCPServerClient& client)>;
    using TErrorEvent = std::function<void(TTCPServer& sender, const std::string& error)>;
    enum TRefuseReason { rrNotAllowed, rrTooMany };
    using TRefusedEvent = std::function<void(TTCPServer& sender, const std::string& peer,
                                             TRefuseReason reason, std::uint32_t maxClients)>;
    // The least pause between two bind attempts.
    static constexpr std::int64_t BindRetryPeriod = 100;

    TTCPServer();
    ~TTCPServer();
    TTCPServer(const TTCPServer&) = delete;
    TTCPServer& operator=(const TTCPServer&) = delete;

    // Events. Connect and refused run on the loop inside the server lock, disconnect on the loop
    // outside it, the error event wherever the message arises.
    void SetOnClientConnect(TClientEvent e);
    void SetOnClientDisconnect(TClientEvent e);
    void SetOnServerError(TErrorEvent e);
    void SetOnClientRefused(TRefusedEvent e);
    // No event reaches the owner after this returns (its owner is going).
    void DetachEvents();

    std::uint16_t GetPort();
    void SetPort(std::uint16_t value);
    std::int64_t GetInactivityPeriod();
    void SetInactivityPeriod(std::int64_t ms);
    std::string GetBindAddress();
    void SetBindAddress(const std::string& value);
    void SetAllowList(const std::string& text);
    std::uint32_t GetMaxClients();
    void SetMaxClients(std::uint32_t value);  // 0: no cap
    bool GetBinded();
    int GetListenSocket();
    std::size_t GetClientsCount();
    std::string GetLastErrorString();
    void SetLastError(const std::string& text);

    // Any thread: the listening socket and every client are closed by the loop, which binds again
    // at a later pass.
    void Disconnect();
    // As Disconnect, and the server never binds again.
    void Stop();
    // Drops clients silent for longer than the inactivity period (whole seconds, strictly above).
    void CheckClientsActivity();
    // The tick (ms) at which CheckClientsActivity may first find a client to drop; the largest tick
    // when there is no limit or no client.
    std::int64_t GetNextActivityCheck();
    // Queues a copy for every client that is not closing; a client that cannot take it is closed
    // and the result is false.
    bool SendData(std::span<const std::uint8_t> data);

private:
    friend class TTCPServersList;
    // The loop's side (the list calls these on its thread).
    void Attach(TTCPServersList* list);
    void Wake();
    bool BindProc(platform::TEpoll& epoll, std::int64_t now);
    void AcceptProc(platform::TEpoll& epoll);
    // Closes what was asked to close, frees closed clients, flushes queued sends.
    void Service(platform::TEpoll& epoll);
    // False when fd is none of this server's clients.
    bool HandleClientEvents(platform::TEpoll& epoll, int fd, std::uint32_t events,
                            std::vector<std::uint8_t>& buffer);
    void CloseListen(platform::TEpoll& epoll);
    void FinalizeClient(platform::TEpoll& epoll, int fd);
    void CloseAll(platform::TEpoll& epoll);
    bool GetStopped();
    template <typename E, typename... A>
    void Fire(const E& event, A&&... args);

    TCriticalSection FServerSection;  // everything below but the events and FList
    std::string FLastError;
    std::uint16_t FPort = 0;
    std::string FBindAddress;
    TAllowList FAllowList;
    std::uint32_t FMaxClients = 0;
    bool FBinded = false;
    bool FStopped = false;
    bool FCloseListen = false;  // Disconnect asked the loop to close the listening socket
    int FListenSocket = -1;
    std::int64_t FInactivityPeriod = 0;
    std::map<int, std::unique_ptr<TTCPServerClient>> FClientsList;  // by socket
    std::int64_t FLastBindTime = 0;
    std::uint64_t FDisconnects = 0;  // Disconnect calls so far: a bind they overtook is undone
    std::int64_t FAcceptPaused = 0;  // the loop's: tick accepting stopped for lack of resources; 0: none

    std::recursive_mutex FEventsSection;  // the events; held while one runs
    TClientEvent FOnClientConnect;
    TClientEvent FOnClientDisconnect;
    TErrorEvent FOnServerError;
    TRefusedEvent FOnClientRefused;
    bool FDetached = false;  // the clients' data handlers are not to be called any more

    std::atomic<TTCPServersList*> FList{nullptr};
};

// The run's listening ports, served by one loop thread.
class TTCPServersList : public ITCPServersList {
public:
    // The loop's wait when nothing wakes it; also the bind retry while nothing is bound.
    static constexpr int IOTimeout = 1000;

    TTCPServersList();
    ~TTCPServersList() override;

    // Before Start (the channels' start adds their servers). Shared with the channel that made it.
    void AddServer(std::shared_ptr<TTCPServer> server);
    // Makes the epoll set and starts the loop. Without an epoll set nothing of this run listens:
    // the error is logged and handed to every server as its message.
    void Start() override;
    // Ends the loop: listening sockets closed, every client closed and freed on the loop.
    void Stop() override;
    std::string GetLastError();
    // The loop thread's system id (0 before it runs), for tests that signal it.
    long GetLoopThreadId() const { return FLoopThreadId.load(); }
    // Any thread: the loop looks at its servers now.
    void Wake();

protected:
    // Makes the epoll set and the wake-up event: 0, or the system error (tests stand in a failure).
    virtual int OpenLoop();

private:
    class TLoopThread : public TThreadEx {
    public:
        explicit TLoopThread(TTCPServersList& owner) : TThreadEx("TTCPServersList"), FOwner(owner) {}
        ~TLoopThread() override {
            Terminate();
            WaitFor();
        }

    protected:
        void Execute() override { FOwner.Loop(); }

    private:
        TTCPServersList& FOwner;
    };
    void Loop();
    std::vector<std::shared_ptr<TTCPServer>> Servers();

    std::mutex FLock;  // FServers, FLastError
    std::vector<std::shared_ptr<TTCPServer>> FServers;
    std::string FLastError;
    std::atomic<bool> FStopped{true};
    std::unique_ptr<platform::TEpoll> FEpoll;
    std::unique_ptr<platform::TWakeEvent> FWake;
    std::atomic<long> FLoopThreadId{0};
    std::vector<std::uint8_t> FRecvBuff;  // the loop's
    std::unique_ptr<TLoopThread> FThread;
};

}  // namespace orvik
