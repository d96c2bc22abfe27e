/*
 * Runs listening TCP ports and their clients from one epoll thread. Each pass of the loop lets
 * every server carry out pending closes and sends, binds those without a listening socket, waits,
 * and then hands each ready descriptor to the server that owns it. Other threads change flags,
 * settings and queues under locks and signal a wake-up, so sockets are closed on the loop. Server
 * state is guarded by one section, the event handlers by another, and each client's send queue by
 * a third. Servers are attached to the list on start and detached only after the loop thread has
 * been joined.
 */
#include "channels/TCPServersList.h"

#include <fmt/printf.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <thread>

#include "foundation/AuxilFunctions.h"
#include "foundation/Logs.h"
#include "platform/Sockets.h"
#include "platform/TcpListen.h"
#include "platform/Threads.h"

namespace orvik {

namespace {
// One read takes at most this much of a client's data.
constexpr std::size_t RecvChunk = 10000;
// Reads of one client per wake-up, so a flooding client does not starve the others.
constexpr int ReadsPerEvent = 16;
// Connections taken from one listening socket per wake-up.
constexpr int AcceptsPerEvent = 64;
// Room for writing is left out on purpose: an idle socket nearly always has room, so watching for
// it would keep waking the loop. Service adds evWrite only while a client has an unsent remainder.
constexpr std::uint32_t ClientEvents = platform::evRead | platform::evPeerClosed;

std::int64_t Now() {
    return NowAsSignedInt64();
}

// Strips spaces and tabs only; text made of nothing else comes back empty, which the list parser
// takes as no entry.
std::string Trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}
}  // namespace

// ---- TAllowList ----------------------------------------------------------------------------------

TAllowList::TAllowList(const std::string& text) {
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t end = std::min(text.find(';', at), text.size());
        const std::string item = Trim(text.substr(at, end - at));
        at = end + 1;
        if (item.empty()) continue;
        // Set before the entry is checked: a list holding only bad entries is not an empty list,
        // so it refuses every peer instead of admitting all.
        FEmpty = false;
        std::string address = item;
        int prefix = 32;
        bool good = true;
        if (const auto slash = item.find('/'); slash != std::string::npos) {
            address = item.substr(0, slash);
            const std::string bits = item.substr(slash + 1);
            // At most two characters, all digits, so std::stoi can neither throw nor overflow.
            // "33" to "99" still pass here and are turned down by the comparison with 32.
            good = !bits.empty() && bits.size() <= 2 &&
                   bits.find_first_not_of("0123456789") == std::string::npos;
            if (good) prefix = std::stoi(bits);
            good = good && prefix <= 32;
        }
        std::uint32_t net = 0;
        if (!good || !platform::ParseIPv4(address, net)) {
            // Only the first bad entry is remembered; parsing goes on, so the good entries around
            // it still take effect.
            if (FFirstBadEntry.empty()) FFirstBadEntry = item;
            continue;
        }
        // A shift by 32 on a 32-bit value is undefined, hence the separate case for prefix 0,
        // whose zero mask matches every address. For /8 the shift is 24 and the mask 0xFF000000; a
        // plain address keeps prefix 32 and a full mask.
        const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
        FEntries.push_back({net & mask, mask});
    }
}

bool TAllowList::Permits(std::uint32_t address) const {
    if (FEmpty) return true;
    for (const TEntry& e : FEntries)
        if ((address & e.Mask) == e.Net) return true;
    return false;
}

// ---- TTCPServerClient ----------------------------------------------------------------------------

TTCPServerClient::TTCPServerClient(int socket, std::string ip, std::int64_t now)
    : FSocket(socket), FIP(std::move(ip)), FLastReceiveTime(now) {}

// FinalizeClient closes the socket itself and sets FSocket to -1, so this does not close a
// descriptor number the system may already have given to another connection.
TTCPServerClient::~TTCPServerClient() {
    platform::CloseSocket(FSocket);
}

bool TTCPServerClient::QueueSend(std::span<const std::uint8_t> data) {
    std::lock_guard g(FSendSection);
    // The data is refused whole, never in part, so a request is not cut in the queue. The count
    // covers unsent bytes only, since FlushSends subtracts what the socket has taken.
    if (FQueuedBytes + data.size() > MaxQueuedBytes) return false;
    FSendQueue.emplace_back(data.begin(), data.end());
    FQueuedBytes += data.size();
    // Raised under the same lock that FlushSends holds when it lowers the flag, so data queued
    // after a flush always leaves it raised for the next pass.
    FSendPending.store(true);
    return true;
}

bool TTCPServerClient::FlushSends(bool& wantWrite, int& error) {
    std::lock_guard g(FSendSection);
    FSendPending.store(false);
    while (!FSendQueue.empty()) {
        const std::vector<std::uint8_t>& front = FSendQueue.front();
        // A send may take only part of the front block. If 120 of 300 bytes go out, FSendOffset
        // becomes 120 and the next send starts there with the remaining 180; the block leaves the
        // queue only when the offset reaches its size.
        const long n =
            platform::SendSocket(FSocket, front.data() + FSendOffset, front.size() - FSendOffset, error);
        if (n < 0) {
            // A blocked send keeps its remainder for when the socket has room.
            wantWrite = error == EAGAIN;

            return wantWrite;
        }
        FSendOffset += static_cast<std::size_t>(n);
        FQueuedBytes -= static_cast<std::size_t>(n);
        if (FSendOffset == front.size()) {
            FSendQueue.pop_front();
            FSendOffset = 0;
        }
    }
    wantWrite = false;
    return true;
}

// ---- TTCPServer ----------------------------------------------------------------------------------

TTCPServer::TTCPServer() = default;

TTCPServer::~TTCPServer() {
    // The list has closed the sockets by now; what is left is freed with the map.
    platform::CloseSocket(FListenSocket);
}

template <typename E, typename... A>
void TTCPServer::Fire(const E& event, A&&... args) {
    // The event arrives by reference and is tested only once the lock is held, so a handler cannot
    // be replaced or cleared by another thread between the test and the call. The price is that
    // the setters wait while a handler runs.
    std::lock_guard g(FEventsSection);
    if (event) event(*this, std::forward<A>(args)...);
}

void TTCPServer::SetOnClientConnect(TClientEvent e) {
    std::lock_guard g(FEventsSection);
    FOnClientConnect = std::move(e);
}
void TTCPServer::SetOnClientDisconnect(TClientEvent e) {
    std::lock_guard g(FEventsSection);
    FOnClientDisconnect = std::move(e);
}
void TTCPServer::SetOnServerError(TErrorEvent e) {
    std::lock_guard g(FEventsSection);
    FOnServerError = std::move(e);
}
void TTCPServer::SetOnClientRefused(TRefusedEvent e) {
    std::lock_guard g(FEventsSection);
    FOnClientRefused = std::move(e);
}

void TTCPServer::DetachEvents() {
    // Taking the section waits for a handler running on another thread to finish. As the mutex is
    // recursive, a handler may also call this from within itself.
    std::lock_guard g(FEventsSection);
    FOnClientConnect = nullptr;
    FOnClientDisconnect = nullptr;
    FOnServerError = nullptr;
    FOnClientRefused = nullptr;
    // The clients' data handlers belong to the same owner.
    FDetached = true;
}

std::uint16_t TTCPServer::GetPort() {
    std::lock_guard g(FServerSection);
    return FPort;
}
void TTCPServer::SetPort(std::uint16_t value) {
    // Takes effect at the next bind only: a socket already listening stays on its old port until
    // Disconnect makes the loop close it. The bind address works the same way.
    std::lock_guard g(FServerSection);
    FPort = value;
}
std::int64_t TTCPServer::GetInactivityPeriod() {
    std::lock_guard g(FServerSection);
    return FInactivityPeriod;
}
void TTCPServer::SetInactivityPeriod(std::int64_t ms) {
    // Zero switches the check off, in CheckClientsActivity as well as in GetNextActivityCheck.
    std::lock_guard g(FServerSection);
    FInactivityPeriod = ms;
}
std::string TTCPServer::GetBindAddress() {
    std::lock_guard g(FServerSection);
    return FBindAddress;
}
void TTCPServer::SetBindAddress(const std::string& value) {
    std::lock_guard g(FServerSection);
    FBindAddress = value;
}
void TTCPServer::SetAllowList(const std::string& text) {
    // Parsed before the lock is taken, so the loop is not held up by it. The new list is applied
    // to later connections; clients already accepted stay.
    TAllowList list(text);
    std::lock_guard g(FServerSection);
    FAllowList = std::move(list);
}
std::uint32_t TTCPServer::GetMaxClients() {
    std::lock_guard g(FServerSection);
    return FMaxClients;
}
void TTCPServer::SetMaxClients(std::uint32_t value) {
    std::lock_guard g(FServerSection);
    FMaxClients = value;
}
bool TTCPServer::GetBinded() {
    std::lock_guard g(FServerSection);
    return FBinded;
}
int TTCPServer::GetListenSocket() {
    std::lock_guard g(FServerSection);
    return FListenSocket;
}
std::size_t TTCPServer::GetClientsCount() {
    std::lock_guard g(FServerSection);
    return FClientsList.size();
}
std::string TTCPServer::GetLastErrorString() {
    std::lock_guard g(FServerSection);
    return FLastError;
}
bool TTCPServer::GetStopped() {
    std::lock_guard g(FServerSection);
    return FStopped;
}

// Carries any status message and not just failures: BindProc reports a successfully opened port
// through it too. AcceptProc may call it with FServerSection already held, so that section has to
// let its own thread enter again.
void TTCPServer::SetLastError(const std::string& text) {
    {
        std::lock_guard g(FServerSection);
        FLastError = text;
    }
    Fire(FOnServerError, text);
}

void TTCPServer::Attach(TTCPServersList* list) {
    FList.store(list);
}

void TTCPServer::Wake() {
    // The pointer is null while no loop runs; the flags set by the caller then simply stay until a
    // loop looks at them.
    if (TTCPServersList* list = FList.load()) list->Wake();
}

void TTCPServer::Disconnect() {
    {
        std::lock_guard g(FServerSection);
        // Not listening from now on for the channel's step; the loop closes the socket.
        FBinded = false;
        // Counted even when no socket is listening. While BindProc creates a socket outside the
        // lock FListenSocket is still -1, so FCloseListen is not set, and this counter is the only
        // trace that the bind has been overtaken.
        ++FDisconnects;
        if (FListenSocket >= 0) FCloseListen = true;
        for (auto& [fd, client] : FClientsList) client->BeginClose();
    }
    Wake();
}

void TTCPServer::Stop() {
    {
        std::lock_guard g(FServerSection);
        // Set before Disconnect wakes the loop; otherwise the loop could close the socket and bind
        // the port again in the same pass.
        FStopped = true;
    }
    Disconnect();
}

void TTCPServer::CheckClientsActivity() {
    bool dropped = false;
    {
        std::lock_guard g(FServerSection);
        if (FInactivityPeriod == 0) return;
        const std::int64_t now = Now();
        // Both sides are cut to whole seconds. With a period of 2500 the limit is 2: a client
        // silent for 2999 ms counts as 2 and stays, at 3000 ms it counts as 3 and is dropped.
        const std::int64_t limit = FInactivityPeriod / 1000;
        for (auto& [fd, client] : FClientsList) {
            if (client->IsClosing()) continue;
            const std::int64_t idle = (now - client->GetLastReceiveTime()) / 1000;
            if (idle <= limit) continue;
            SaveAppLog(fmt::sprintf(TCPServerTexts::NoActivity, client->GetIP(), static_cast<int>(idle),
                                    static_cast<int>(limit)));
            SaveAppLog(fmt::sprintf(TCPServerTexts::ForcedDisconnect, client->GetIP()));
            client->BeginClose();
            dropped = true;
        }
    }
    // Signalled once after the lock is released, however many clients were marked, so the loop
    // does not wake up just to wait for this section.
    if (dropped) Wake();
}

std::int64_t TTCPServer::GetNextActivityCheck() {
    std::int64_t due = std::numeric_limits<std::int64_t>::max();
    std::lock_guard g(FServerSection);
    if (FInactivityPeriod == 0) return due;
    // Whole idle seconds first exceed the limit one full second past it.
    const std::int64_t after = (FInactivityPeriod / 1000 + 1) * 1000;
    for (auto& [fd, client] : FClientsList)
        if (!client->IsClosing()) due = std::min(due, client->GetLastReceiveTime() + after);
    return due;
}

bool TTCPServer::SendData(std::span<const std::uint8_t> data) {
    bool result = true;
    bool queued = false;
    {
        std::lock_guard g(FServerSection);
        for (auto& [fd, client] : FClientsList) {
            if (client->IsClosing()) continue;
            if (client->QueueSend(data)) {
                queued = true;
            } else {
                // A client that takes nothing in is dropped; the others get the request again.
                SaveAppLog(fmt::sprintf(TCPServerTexts::ClientIOError, client->GetIP(),
                                        platform::SystemErrorText(ENOBUFS)));
                client->BeginClose();
                result = false;
            }
        }
    }
    // A refused client also needs the wake-up, since it has only been marked and the loop must
    // still free it. With no open client nothing is signalled and the result is true.
    if (queued || !result) Wake();
    return result;
}

// ---- the loop's side -----------------------------------------------------------------------------

bool TTCPServer::BindProc(platform::TEpoll& epoll, std::int64_t now) {
    std::string address;
    std::uint16_t port = 0;
    std::uint64_t disconnects = 0;
    {
        std::lock_guard g(FServerSection);
        // A listening socket still to be closed holds the port: never bind beside it.
        if (FStopped || FListenSocket >= 0 || FCloseListen) return false;
        // The tick is that of the current pass. Wake-ups can make passes follow each other
        // quickly, and this keeps a failing port from being tried on each of them.
        if (now - FLastBindTime < BindRetryPeriod) return false;
        FLastBindTime = now;
        address = FBindAddress;
        port = FPort;
        // Remembered so that the bind, which runs without the lock, can be checked afterwards: if
        // this reads 5 and a Disconnect arrives meanwhile, the counter is 6 and the new socket is
        // dropped.
        disconnects = FDisconnects;
    }
    int error = 0;
    int fd = platform::CreateListenSocket(address, port, error);
    if (fd >= 0 && !epoll.Add(fd, platform::evRead)) {
        error = epoll.GetLastError();
        platform::CloseSocket(fd);
        fd = -1;
    }
    if (fd < 0) {
        if (!GetStopped()) SetLastError(platform::SystemErrorText(error));
        return false;
    }
    {
        std::lock_guard g(FServerSection);
        if (FStopped || FDisconnects != disconnects) {
            // Stopped, or told to close (a new port, say) while binding: this socket is stale.
            epoll.Remove(fd);
            platform::CloseSocket(fd);
            // Clearing the time lets the next pass bind with the new settings at once instead of
            // waiting out BindRetryPeriod.
            FLastBindTime = 0;
            return false;
        }
        FListenSocket = fd;
        FBinded = true;
    }
    SetLastError(fmt::sprintf(TCPServerTexts::PortOpened, static_cast<unsigned>(port)));
    return true;
}

void TTCPServer::AcceptProc(platform::TEpoll& epoll) {
    // The listening socket is changed by the loop alone, so the number stays valid here without
    // holding the lock during the accept.
    int listenFd = GetListenSocket();
    for (int i = 0; i < AcceptsPerEvent && listenFd >= 0; ++i) {
        platform::TAcceptedPeer peer;
        int error = 0;
        if (!platform::AcceptConnection(listenFd, peer, error)) {
            // A connection the peer reset before it was taken is no fault of the server.
            if (error == ECONNABORTED) continue;
            if (error == EAGAIN) return;
            if (!GetStopped()) SetLastError(platform::SystemErrorText(error));
            // Out of descriptors or memory, the waiting connection stays and would wake the loop
            // at once again: accepting rests until a later pass.
            epoll.Modify(listenFd, 0);
            FAcceptPaused = Now();
            return;
        }
        // Held from here through the connect event, so the allow list, the cap and the client map
        // are judged as one state, and SendData cannot reach a client before its owner has been
        // told of it.
        std::lock_guard g(FServerSection);
        // Stop may have come between the accept and this lock; the peer then gets no client object
        // and no event.
        if (FStopped) {
            platform::CloseSocket(peer.Fd);
            return;
        }
        if (!FAllowList.Permits(peer.Address)) {
            // Refused peers are closed before anything is said to or read from them.
            platform::CloseSocket(peer.Fd);
            Fire(FOnClientRefused, peer.Text, rrNotAllowed, FMaxClients);
            continue;
        }
        if (FMaxClients != 0) {
            // Clients marked for closing no longer count, though they stay in the map until the
            // next Service. With a cap of 2 and three entries of which two are closing, live is 1
            // and the newcomer is taken.
            std::uint32_t live = 0;
            for (auto& [fd, client] : FClientsList)
                if (!client->IsClosing()) ++live;
            if (live >= FMaxClients) {
                platform::CloseSocket(peer.Fd);
                Fire(FOnClientRefused, peer.Text, rrTooMany, FMaxClients);
                continue;
            }
        }
        // Registered before the client object exists, so a failure only has the bare descriptor to
        // close and leaves nothing in the map.
        if (!epoll.Add(peer.Fd, ClientEvents)) {
            platform::CloseSocket(peer.Fd);
            SetLastError(platform::SystemErrorText(epoll.GetLastError()));
            continue;
        }
        auto owned = std::make_unique<TTCPServerClient>(peer.Fd, peer.Text, Now());
        TTCPServerClient& client = *owned;
        // The descriptor is a unique key: FinalizeClient removes the entry before it closes the
        // socket, so the system cannot hand out a number that is still in the map.
        FClientsList[peer.Fd] = std::move(owned);
        // Losing keep-alive is only logged; the connection is served all the same.
        if (!platform::SetKeepAlive(peer.Fd, error))
            SaveAppLog(fmt::sprintf(TCPServerTexts::KeepAliveError, client.GetIP(),
                                    platform::SystemErrorText(error)));
        // Runs on the loop thread, so a data handler installed by the owner here is in place
        // before the first read.
        Fire(FOnClientConnect, client);
        listenFd = FListenSocket;
    }
}

bool TTCPServer::HandleClientEvents(platform::TEpoll& epoll, int fd, std::uint32_t events,
                                    std::vector<std::uint8_t>& buffer) {
    TTCPServerClient* client = nullptr;
    {
        std::lock_guard g(FServerSection);
        const auto it = FClientsList.find(fd);
        if (it == FClientsList.end()) return false;
        // Only this thread frees clients: the pointer stays good while the lock is not held.
        client = it->second.get();
    }
    // True means that the descriptor belongs to this server, which ends the search in Loop.
    // Nothing more is read from or sent to the client; the next Service frees it.
    if (client->IsClosing()) return true;
    int error = 0;
    if (events & platform::evWrite) {
        bool wantWrite = false;
        if (!client->FlushSends(wantWrite, error)) {
            // If another thread has asked for the close meanwhile, the failure is no news and is
            // not logged.
            if (!client->IsClosing())
                SaveAppLog(fmt::sprintf(TCPServerTexts::ClientIOError, client->GetIP(),
                                        platform::SystemErrorText(error)));
            client->BeginClose();
            return true;
        }
        if (!wantWrite) {
            // Back to the plain set once the queue is empty. Data queued after that flush has
            // raised FSendPending again, and with FWantWrite cleared the next Service sends it.
            epoll.Modify(fd, ClientEvents);
            client->FWantWrite = false;
        }
    }
    // Hangup and error also lead to a read, because the read is what delivers the last data and
    // tells an orderly close from a failure.
    if (!(events & (platform::evRead | platform::evPeerClosed | platform::evHangup | platform::evError)))
        return true;
    for (int i = 0; i < ReadsPerEvent; ++i) {
        const long n = platform::RecvSocket(fd, buffer.data(), buffer.size(), error);
        if (n > 0) {
            client->SetLastReceiveTime(Now());
            // The section is held while the handler runs, so after DetachEvents returns no data
            // handler is running on the loop or will be started.
            std::lock_guard g(FEventsSection);
            if (!FDetached && client->FOnDataCame)
                client->FOnDataCame(*client, buffer.data(), static_cast<std::size_t>(n));
            // A short read means the socket is most likely drained, which saves a further call
            // that would only report EAGAIN. Full reads go on up to the limit, 16 times 10000
            // bytes per wake-up.
            if (static_cast<std::size_t>(n) < buffer.size()) break;
            continue;
        }
        if (n == 0) {
            client->BeginClose();  // the peer closed
        } else if (error != EAGAIN) {
            if (!client->IsClosing())
                SaveAppLog(fmt::sprintf(TCPServerTexts::ClientIOError, client->GetIP(),
                                        platform::SystemErrorText(error)));
            client->BeginClose();
        }
        break;
    }
    if ((events & platform::evError) && !client->IsClosing()) {
        // An error with nothing to read would be reported again at every wait.
        error = platform::GetSocketPendingError(fd);
        SaveAppLog(
            fmt::sprintf(TCPServerTexts::ClientIOError, client->GetIP(), platform::SystemErrorText(error)));
        client->BeginClose();
    }
    return true;
}

void TTCPServer::CloseListen(platform::TEpoll& epoll) {
    std::lock_guard g(FServerSection);
    FCloseListen = false;
    // The pause belongs to the socket being closed; left set, it would make Service touch the
    // registration of the next one.
    FAcceptPaused = 0;
    if (FListenSocket >= 0) {
        epoll.Remove(FListenSocket);
        platform::CloseSocket(FListenSocket);
        FListenSocket = -1;
    }
    FBinded = false;
}

void TTCPServer::FinalizeClient(platform::TEpoll& epoll, int fd) {
    std::unique_ptr<TTCPServerClient> client;
    {
        std::lock_guard g(FServerSection);
        const auto it = FClientsList.find(fd);
        if (it == FClientsList.end()) return;
        // Ownership moves out of the map first, so the client object outlives its entry and can
        // still be passed to the disconnect event, by then without a socket.
        client = std::move(it->second);
        FClientsList.erase(it);
        epoll.Remove(fd);
        platform::CloseSocket(client->FSocket);
        client->FSocket = -1;
    }
    // Outside the server lock: the owner may log and look at its own settings.
    Fire(FOnClientDisconnect, *client);
}

void TTCPServer::Service(platform::TEpoll& epoll) {
    bool closeListen = false;
    {
        std::lock_guard g(FServerSection);
        closeListen = FCloseListen;
    }
    // Comes before everything else because Loop calls BindProc right after Service: once the old
    // socket is gone, the same pass can bind the port again.
    if (closeListen) CloseListen(epoll);
    if (FAcceptPaused != 0 && Now() - FAcceptPaused >= BindRetryPeriod) {
        FAcceptPaused = 0;
        if (const int listenFd = GetListenSocket(); listenFd >= 0) epoll.Modify(listenFd, platform::evRead);
    }
    // Descriptors are collected first because FinalizeClient erases from the map, which would
    // invalidate the iterator of the running loop, and because it fires its event without the
    // lock.
    std::vector<int> closing;
    {
        std::lock_guard g(FServerSection);
        for (auto& [fd, client] : FClientsList) {
            // A client already watched for room is skipped: its queue, including anything added
            // since, goes out when evWrite arrives in HandleClientEvents.
            if (!client->IsClosing() && client->FSendPending.load() && !client->FWantWrite) {
                bool wantWrite = false;
                int error = 0;
                if (!client->FlushSends(wantWrite, error)) {
                    SaveAppLog(fmt::sprintf(TCPServerTexts::ClientIOError, client->GetIP(),
                                            platform::SystemErrorText(error)));
                    client->BeginClose();
                } else if (wantWrite) {
                    epoll.Modify(fd, ClientEvents | platform::evWrite);
                    client->FWantWrite = true;
                }
            }
            // Tested after the flush, so a client whose send has just failed is freed in this pass
            // too.
            if (client->IsClosing()) closing.push_back(fd);
        }
    }
    for (int fd : closing) FinalizeClient(epoll, fd);
}

void TTCPServer::CloseAll(platform::TEpoll& epoll) {
    {
        std::lock_guard g(FServerSection);
        FStopped = true;
        for (auto& [fd, client] : FClientsList) client->BeginClose();
    }
    // Listening ends first, then Service frees the clients marked above and fires their disconnect
    // events. FStopped stays set, so this server does not bind in a later run.
    CloseListen(epoll);
    Service(epoll);
}

// ---- TTCPServersList -----------------------------------------------------------------------------

TTCPServersList::TTCPServersList() : FRecvBuff(RecvChunk) {}

TTCPServersList::~TTCPServersList() {
    Stop();
}

void TTCPServersList::AddServer(std::shared_ptr<TTCPServer> server) {
    // Before a run the server is left unattached; Start attaches all of them once the epoll set
    // exists.
    if (!FStopped.load()) server->Attach(this);
    std::lock_guard g(FLock);
    FServers.push_back(std::move(server));
}

std::vector<std::shared_ptr<TTCPServer>> TTCPServersList::Servers() {
    std::lock_guard g(FLock);
    return FServers;
}

std::string TTCPServersList::GetLastError() {
    std::lock_guard g(FLock);
    return FLastError;
}

void TTCPServersList::Wake() {
    // There is no wake event before Start and after Stop, and the call then does nothing.
    if (FWake) FWake->Signal();
}

int TTCPServersList::OpenLoop() {
    FEpoll = std::make_unique<platform::TEpoll>();
    FWake = std::make_unique<platform::TWakeEvent>();
    if (!FEpoll->IsValid()) return FEpoll->GetLastError();
    if (!FWake->IsValid()) return FWake->GetLastError();
    // The wake event sits in the same epoll set as the sockets, so signalling it ends a wait at
    // once instead of after IOTimeout.
    if (!FEpoll->Add(FWake->GetFd(), platform::evRead)) return FEpoll->GetLastError();
    return 0;
}

void TTCPServersList::Start() {
    {
        std::lock_guard g(FLock);
        FLastError.clear();
    }
    const int error = OpenLoop();
    if (error != 0) {
        // Nothing of this run listens; every server channel says why, once.
        const std::string text = platform::SystemErrorText(error);
        {
            std::lock_guard g(FLock);
            FLastError = text;
        }
        SaveAppLog(fmt::sprintf(TCPServerTexts::ListError, text));
        for (const auto& server : Servers()) server->SetLastError(text);
        FWake.reset();
        FEpoll.reset();
        return;
    }
    // Cleared before the thread starts, since Loop would otherwise see the flag and leave without
    // a pass.
    FStopped.store(false);
    for (const auto& server : Servers()) server->Attach(this);
    FThread = std::make_unique<TLoopThread>(*this);
    FThread->Start();
}

void TTCPServersList::Stop() {
    // Without a thread there is nothing to end, so a second call, the destructor after Stop, or a
    // failed Start are all harmless here.
    if (!FThread) return;
    FStopped.store(true);
    // The flag is set first, so the woken loop finds it and leaves instead of waiting again.
    Wake();
    FThread.reset();  // joins; the loop has closed and freed every socket on its way out
    for (const auto& server : Servers()) server->Attach(nullptr);
    FWake.reset();
    FEpoll.reset();
}

void TTCPServersList::Loop() {
    FLoopThreadId.store(platform::CurrentThreadId());
    std::vector<platform::TEpoll::TEvent> events;
    std::string lastWaitError;
    while (!FStopped.load()) {
        // A copy of the shared pointers, so FLock is not held during I/O and each server lives at
        // least until the pass ends. A server added meanwhile is seen at the next pass.
        const auto servers = Servers();
        const std::int64_t now = Now();
        for (const auto& server : servers) {
            server->Service(*FEpoll);
            if (!server->GetBinded()) server->BindProc(*FEpoll, now);
        }
        // An interrupted wait comes back with no events and the pass simply runs again.
        if (FEpoll->Wait(events, IOTimeout) < 0) {
            const std::string text = platform::SystemErrorText(FEpoll->GetLastError());
            // A lasting failure is logged once and not at every retry; a good wait clears the
            // text, so the same error is reported again if it returns.
            if (text != lastWaitError) {
                lastWaitError = text;
                {
                    std::lock_guard g(FLock);
                    FLastError = text;
                }
                SaveAppLog(fmt::sprintf(TCPServerTexts::ListError, text));
            }
            // A failing wait fails again at once: pause rather than spin, and try again.
            for (int i = 0; i < IOTimeout / 50 && !FStopped.load(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        lastWaitError.clear();
        for (const auto& e : events) {
            if (e.Fd == FWake->GetFd()) {
                FWake->Drain();
                continue;
            }
            // Each event goes to the one server that knows its descriptor. Clients and listening
            // sockets are closed in Service, before the wait, so a number in this batch cannot
            // have been closed and reused by an earlier event of it.
            for (const auto& server : servers) {
                if (server->GetListenSocket() == e.Fd) {
                    server->AcceptProc(*FEpoll);
                    break;
                }
                if (server->HandleClientEvents(*FEpoll, e.Fd, e.Events, FRecvBuff)) break;
            }
        }
    }
    // The list is read afresh, so servers added during the last pass are closed too. This runs on
    // the loop thread while the epoll set still exists, because Stop joins before releasing it.
    for (const auto& server : Servers()) server->CloseAll(*FEpoll);
}

}  // namespace orvik
