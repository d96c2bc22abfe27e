#include "foundation/Pipes.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

#include "foundation/AuxilFunctions.h"
#include "foundation/Logs.h"
#include "foundation/OSUnit.h"

namespace orvik {

namespace {

constexpr std::uint8_t kMagic[4] = {'M', 'A', 'G', 'C'};
constexpr std::uint8_t kStart[4] = {'S', 'T', 'M', 'B'};
constexpr std::uint8_t kEnd[4] = {'E', 'T', 'M', 'B'};

// Handles are unique for the process, so a stale one never reaches a later client.
std::atomic<TPipeHandle> gNextPipe{1};

bool IsBrokenPipe(int error) {
    return error == EPIPE || error == ECONNRESET || error == ENOTCONN;
}

void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

std::string ErrnoText(int error) {
    return std::strerror(error);
}

std::size_t AddSaturated(std::size_t a, std::size_t b) {
    return a > SIZE_MAX - b ? SIZE_MAX : a + b;
}

// Serialises the check-unlink-bind of a socket path between servers of all processes.
class TPathLock {
public:
    explicit TPathLock(const std::string& path) {
        FFd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
        if (FFd < 0) return;
        while (::flock(FFd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~TPathLock() { CloseFd(FFd); }

private:
    int FFd = -1;
};

bool FillAddress(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

// Runs the call on the main thread and waits until it has run there (inline on the main thread);
// an exception it raises comes back here. False when the loop is gone and the call never ran.
// Built on Post, so the pipe thread's stack stays valid for exactly as long as the call may use it.
bool SendAndWait(IDispatcher& dispatcher, const std::function<void()>& call) {
    if (dispatcher.IsMainThread()) return dispatcher.Send(call);
    struct TState {
        std::mutex Lock;
        std::condition_variable Done;
        bool Finished = false;
        bool Ran = false;
        std::exception_ptr Error;
    };
    // Signals when the last copy of the posted call is gone: after it ran, or unrun.
    struct TFinisher {
        explicit TFinisher(std::shared_ptr<TState> state) : State(std::move(state)) {}
        TFinisher(const TFinisher&) = delete;
        TFinisher& operator=(const TFinisher&) = delete;
        ~TFinisher() {
            std::lock_guard g(State->Lock);
            State->Finished = true;
            State->Done.notify_all();
        }
        std::shared_ptr<TState> State;
    };
    auto state = std::make_shared<TState>();
    {
        auto finisher = std::make_shared<TFinisher>(state);
        dispatcher.Post([state, finisher, &call] {
            try {
                call();
            } catch (...) {
                state->Error = std::current_exception();
            }
            std::lock_guard g(state->Lock);
            state->Ran = true;
        });
    }
    std::unique_lock g(state->Lock);
    state->Done.wait(g, [&] { return state->Finished; });
    if (state->Error) std::rethrow_exception(state->Error);
    return state->Ran;
}

}  // namespace

std::string PipePath(const std::string& pipeName) {
    return GetAppDataPath() + "/" + pipeName;
}

// ---- Control packets --------------------------------------------------------------------------

std::vector<std::uint8_t> MakeControlPacket(TPipeControl kind) {
    std::vector<std::uint8_t> p(kPipeControlPacketSize, 0);
    p[0] = static_cast<std::uint8_t>(kPipeControlPacketSize);
    std::memcpy(p.data() + 4, kMagic, 4);
    const std::uint8_t* word = kind == TPipeControl::Start ? kStart : kEnd;
    std::memcpy(p.data() + 8, word, 4);
    std::memcpy(p.data() + 12, kMagic, 4);
    return p;
}

TPipeControl GetControlPacket(std::span<const std::uint8_t> packet) {
    if (packet.size() != kPipeControlPacketSize) return TPipeControl::None;
    const std::uint32_t length =
        packet[0] | (packet[1] << 8) | (packet[2] << 16) | (static_cast<std::uint32_t>(packet[3]) << 24);
    if (length != kPipeControlPacketSize || std::memcmp(packet.data() + 4, kMagic, 4) != 0 ||
        std::memcmp(packet.data() + 12, kMagic, 4) != 0)
        return TPipeControl::None;
    if (std::memcmp(packet.data() + 8, kStart, 4) == 0) return TPipeControl::Start;
    if (std::memcmp(packet.data() + 8, kEnd, 4) == 0) return TPipeControl::End;
    return TPipeControl::Other;
}

// ---- Queue ------------------------------------------------------------------------------------

TPipeWritePtr AllocPipeWrite(const void* buffer, std::size_t count) {
    return AllocPipeWriteWithPrefix(nullptr, 0, buffer, count);
}

TPipeWritePtr AllocPipeWriteWithPrefix(const void* prefix, std::size_t prefixCount, const void* buffer,
                                       std::size_t count) {
    auto write = std::make_unique<TPipeWrite>();
    write->Buffer.resize(prefixCount + count);
    if (prefixCount) std::memcpy(write->Buffer.data(), prefix, prefixCount);
    if (count) std::memcpy(write->Buffer.data() + prefixCount, buffer, count);
    return write;
}

TPollEvent::TPollEvent() {
    FFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (FFd < 0) throw EPipeException("eventfd: " + ErrnoText(errno));
}

TPollEvent::~TPollEvent() {
    CloseFd(FFd);
}

void TPollEvent::SetEvent() {
    std::lock_guard g(FLock);
    if (FSet) return;
    const std::uint64_t one = 1;
    if (::write(FFd, &one, sizeof(one)) == sizeof(one)) FSet = true;
}

void TPollEvent::ResetEvent() {
    std::lock_guard g(FLock);
    if (!FSet) return;
    std::uint64_t value = 0;
    if (::read(FFd, &value, sizeof(value)) == sizeof(value)) FSet = false;
}

bool TPollEvent::IsSet() const {
    std::lock_guard g(FLock);
    return FSet;
}

TWriteQueue::TWriteQueue() = default;

TWriteQueue::~TWriteQueue() {
    Clear();
}

std::size_t TWriteQueue::NodeSize(const TPipeWrite* write) {
    return write ? write->GetCount() + 28 : 12;
}

std::size_t TWriteQueue::QueuedSize(std::size_t count) {
    if (count < kPipeMultiPacketSize) return count + 28;
    const std::size_t chunks = (count + kPipeChunkSize - 1) / kPipeChunkSize;
    return count + chunks * 28 + 2 * (kPipeControlPacketSize + 28);
}

void TWriteQueue::Append(TPipeWritePtr write) {
    FDataSize += NodeSize(write.get());
    FList.push_back(std::move(write));
}

void TWriteQueue::UpdateState() {
    if (FList.empty()) {
        FDataEv.ResetEvent();
        FEmptyEv.SetEvent();
    } else {
        FEmptyEv.ResetEvent();
        FDataEv.SetEvent();
    }
}

void TWriteQueue::Enqueue(TPipeWritePtr write) {
    if (!write) return;
    auto guard = Lock();
    if (write->GetCount() < kPipeMultiPacketSize)
        Append(std::move(write));
    else
        EnqueueMultiPacket(std::move(write));
    UpdateState();
}

void TWriteQueue::EnqueueMultiPacket(TPipeWritePtr write) {
    auto guard = Lock();
    const std::size_t mark = FList.size();
    const std::size_t sizeMark = FDataSize;
    try {
        EnqueueControlPacket(TPipeControl::Start);
        const std::uint8_t* data = write->Buffer.data();
        std::size_t position = 0, remaining = write->GetCount();
        while (remaining > 0) {
            const std::size_t chunk = std::min(remaining, kPipeChunkSize);
            Append(AllocPipeWrite(data + position, chunk));
            position += chunk;
            remaining -= chunk;
        }
        EnqueueControlPacket(TPipeControl::End);
    } catch (...) {
        // An end packet after a partial message would deliver it cut short: take it back whole.
        FList.resize(mark);
        FDataSize = sizeMark;
        UpdateState();
        throw;
    }
}

void TWriteQueue::EnqueueControlPacket(TPipeControl kind) {
    auto guard = Lock();
    const auto packet = MakeControlPacket(kind);
    Append(AllocPipeWrite(packet.data(), packet.size()));
    UpdateState();
}

void TWriteQueue::EnqueueStartPacket() {
    EnqueueControlPacket(TPipeControl::Start);
}
void TWriteQueue::EnqueueEndPacket() {
    EnqueueControlPacket(TPipeControl::End);
}

TPipeWritePtr TWriteQueue::Dequeue() {
    auto guard = Lock();
    if (FList.empty()) return nullptr;
    TPipeWritePtr write = std::move(FList.front());
    FList.pop_front();
    const std::size_t size = NodeSize(write.get());
    FDataSize = FDataSize > size ? FDataSize - size : 0;
    UpdateState();
    return write;
}

void TWriteQueue::Clear() {
    auto guard = Lock();
    FList.clear();
    FDataSize = 0;
    UpdateState();
}

bool TWriteQueue::GetEmpty() const {
    auto guard = EnterLinkCriticalSection(FMutex);
    return FList.empty();
}

std::size_t TWriteQueue::GetDataSize() const {
    auto guard = EnterLinkCriticalSection(FMutex);
    return FDataSize;
}

// ---- Streams and reassembly -------------------------------------------------------------------

TPipeStream::~TPipeStream() {
    CloseFd(FHandle);
}

std::unique_ptr<TPipeStream> TPipeStream::CreateTempBacking() {
    auto stream = std::make_unique<TPipeStream>();
    const char* env = std::getenv("TMPDIR");
    const std::string dir = env && *env ? env : "/tmp";
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        // File systems without O_TMPFILE: a named file, unlinked at once.
        std::string name = dir + "/PMMXXXXXX";
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0) ::unlink(name.c_str());
    }
    stream->FHandle = fd;  // -1: stays in memory
    return stream;
}

void TPipeStream::SetPosition(std::size_t position) {
    FPosition = std::min(position, FSize);
}

void TPipeStream::Reserve(std::size_t size) {
    if (size <= FMemory.capacity()) return;
    FMemory.reserve(size < 65536 ? size + 65535 : size + size / 4);
}

void TPipeStream::Append(const void* data, std::size_t count) {
    if (count == 0) return;
    if (FHandle < 0) {
        Reserve(FSize + count);
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        FMemory.insert(FMemory.end(), bytes, bytes + count);
        FSize = FMemory.size();
        return;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::pwrite(FHandle, bytes + done, count - done, static_cast<off_t>(FSize + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw EPipeException("Temporary file: " + ErrnoText(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    FSize += count;
}

std::size_t TPipeStream::Read(void* data, std::size_t count) {
    count = std::min(count, FSize - FPosition);
    if (count == 0) return 0;
    if (FHandle < 0) {
        std::memcpy(data, FMemory.data() + FPosition, count);
        FPosition += count;
        return count;
    }
    auto* bytes = static_cast<std::uint8_t*>(data);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::pread(FHandle, bytes + done, count - done, static_cast<off_t>(FPosition + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    FPosition += done;
    return done;
}

std::vector<std::uint8_t> TPipeStream::ReadAll() {
    std::vector<std::uint8_t> out(FSize - FPosition);
    out.resize(Read(out.data(), out.size()));
    return out;
}

void TPipeStream::Clear() {
    FMemory.clear();
    if (FHandle >= 0 && ::ftruncate(FHandle, 0) != 0) {
        // The size below is what counts; a file that cannot shrink only holds stale bytes.
    }
    FSize = 0;
    FPosition = 0;
}

void TPipeStream::SetSize(std::size_t size) {
    Reserve(size);
    FMemory.resize(size);
    FSize = size;
    FPosition = std::min(FPosition, FSize);
}

void TPipeReassembler::Feed(TPipeStream& packet, const TOnMessage& onMessage) {
    const auto& bytes = packet.Memory();
    switch (GetControlPacket(std::span<const std::uint8_t>(bytes.data(), packet.GetSize()))) {
        case TPipeControl::Start:
            FMulti = TPipeStream::CreateTempBacking();
            FDiscarding = false;
            return;
        case TPipeControl::End:
            FDiscarding = false;
            if (FMulti) {
                // Released before the handler runs, so a throwing handler leaves no half state.
                std::unique_ptr<TPipeStream> message = std::move(FMulti);
                message->SetPosition(0);
                onMessage(*message);
            }
            return;
        case TPipeControl::Other:
            FMulti.reset();
            FDiscarding = false;
            return;
        case TPipeControl::None:
            break;
    }
    if (FDiscarding) return;
    if (FMulti) {
        if (FMulti->GetSize() + packet.GetSize() > FMaxSize) {
            FMulti.reset();
            FDiscarding = true;
            return;
        }
        try {
            FMulti->Append(bytes.data(), packet.GetSize());
        } catch (const EPipeException&) {
            // A spool that cannot be written loses this message only.
            FMulti.reset();
            FDiscarding = true;
        }
        return;
    }
    packet.SetPosition(0);
    onMessage(packet);
}

// ---- Connection thread ------------------------------------------------------------------------

TPipeThread::TPipeThread(IPipeThreadOwner& owner, TPipeHandle pipe, int socket, bool server,
                         std::shared_ptr<TPollEvent> killEvent, std::shared_ptr<TWriteQueue> writeQueue,
                         std::size_t maxMessageSize)
    : TThreadEx("PipeThread"),
      FOwner(owner),
      FPipe(pipe),
      FSocket(socket),
      FServer(server),
      FKillEv(std::move(killEvent)),
      FWriteQueue(std::move(writeQueue)),
      FReassembler(maxMessageSize) {
    SetLowerPriority(true);
    SetReportThreads(true);
}

TPipeThread::~TPipeThread() {
    Terminate();
    if (FKillEv) FKillEv->SetEvent();
    WaitFor();
    CloseFd(FSocket);
}

void TPipeThread::Execute() {
    // Whatever way the loop ends, the socket goes and the owner hears of it last.
    struct TDone {
        TPipeThread* Self;
        ~TDone() {
            CloseFd(Self->FSocket);
            Self->FOwner.PipeThreadDone(Self);
        }
    } done{this};
    Run();
}

TPipeThread::TStep TPipeThread::WritePending() {
    while (FPendingWrite) {
        const std::size_t count = FPendingWrite->GetCount();
        if (count == 0) {
            // An empty packet reads as the end of the connection on the other side: never sent.
            FPendingWrite = FWriteQueue->Dequeue();
            continue;
        }
        const ssize_t n = ::send(FSocket, FPendingWrite->Buffer.data(), count, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return TStep::Continue;
            FErrorCode = errno;
            return IsBrokenPipe(FErrorCode) ? TStep::Closed : TStep::Failed;
        }
        FPendingWrite.reset();
        FOwner.PipeSent(FPipe, count);
        if (FKillEv->IsSet()) return TStep::Continue;
        FPendingWrite = FWriteQueue->Dequeue();
    }
    return TStep::Continue;
}

void TPipeThread::DrainQueued() {
    // What was queued before the kill still goes out, as long as the peer takes it in time.
    const std::uint64_t deadline = NowAsInt64() + kPipeKillDrainMs;
    for (;;) {
        if (!FPendingWrite) FPendingWrite = FWriteQueue->Dequeue();
        if (!FPendingWrite) return;
        if (WritePending() != TStep::Continue) return;
        if (!FPendingWrite) continue;
        const std::uint64_t now = NowAsInt64();
        if (now >= deadline) return;
        pollfd fd{FSocket, POLLOUT, 0};
        if (::poll(&fd, 1, static_cast<int>(deadline - now)) < 0 && errno != EINTR) return;
    }
}

TPipeThread::TStep TPipeThread::ReadMessages() {
    // A bounded batch, so a chatty peer cannot starve the writes or the kill event.
    for (int batch = 0; batch < 64; ++batch) {
        ssize_t size = ::recv(FSocket, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
        if (size < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return TStep::Continue;
            FErrorCode = errno;
            return IsBrokenPipe(FErrorCode) ? TStep::Closed : TStep::Failed;
        }
        if (size == 0) return TStep::Closed;
        FRcvStream.Clear();
        FRcvStream.SetSize(static_cast<std::size_t>(size));
        ssize_t got;
        do {
            got = ::recv(FSocket, FRcvStream.Memory().data(), static_cast<std::size_t>(size), MSG_DONTWAIT);
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            FErrorCode = errno;
            return IsBrokenPipe(FErrorCode) ? TStep::Closed : TStep::Failed;
        }
        if (got != size) {
            FErrorCode = EMSGSIZE;
            return TStep::Failed;
        }
        FReassembler.Feed(FRcvStream, [this](TPipeStream& message) { FOwner.PipeMessage(FPipe, message); });
        FRcvStream.Clear();
        if (FKillEv->IsSet()) return TStep::Continue;
    }
    return TStep::Continue;
}

void TPipeThread::Run() {
    // The owner's connect handler runs before any read and may already queue writes.
    if (FServer) FOwner.PipeConnected(FPipe);
    TStep step = TStep::Continue;
    while (!GetTerminated() && step == TStep::Continue) {
        if (!FPendingWrite) {
            FPendingWrite = FWriteQueue->Dequeue();
            step = WritePending();
            if (step != TStep::Continue) break;
        }
        pollfd fds[3] = {
            {FKillEv->GetHandle(), POLLIN, 0},
            {FSocket, static_cast<short>(POLLIN | (FPendingWrite ? POLLOUT : 0)), 0},
            {FWriteQueue->GetDataEvent().GetHandle(), static_cast<short>(FPendingWrite ? 0 : POLLIN), 0},
        };
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            FErrorCode = errno;
            step = TStep::Failed;
            break;
        }
        if (fds[0].revents) {
            Terminate();
            DrainQueued();
            break;
        }
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            step = ReadMessages();
            if (step != TStep::Continue) break;
            if ((fds[1].revents & (POLLHUP | POLLERR)) && !(fds[1].revents & POLLIN)) {
                int error = 0;
                socklen_t len = sizeof(error);
                ::getsockopt(FSocket, SOL_SOCKET, SO_ERROR, &error, &len);
                FErrorCode = error;
                step = error && !IsBrokenPipe(error) ? TStep::Failed : TStep::Closed;
                break;
            }
        }
        if (FPendingWrite && (fds[1].revents & POLLOUT)) step = WritePending();
    }
    if (step == TStep::Failed && FErrorCode != 0 && !IsBrokenPipe(FErrorCode))
        FOwner.PipeError(FPipe, FErrorCode);
}

// ---- Listener ---------------------------------------------------------------------------------

void TThreadCounter::Decrement() {
    int current = FCount.load();
    while (current > 0 && !FCount.compare_exchange_weak(current, current - 1)) {
    }
}

class TPipeListenThread : public TThreadEx {
public:
    TPipeListenThread(TPipeServer& server, int socket, std::shared_ptr<TPollEvent> killEvent)
        : TThreadEx("PipeListenThread"), FServer(server), FSocket(socket), FKillEv(std::move(killEvent)) {
        SetLowerPriority(true);
        SetReportThreads(true);
    }
    ~TPipeListenThread() override {
        Terminate();
        FKillEv->SetEvent();
        WaitFor();
    }

protected:
    void Execute() override {
        struct TDone {
            TPipeServer& Server;
            ~TDone() {
                try {
                    Server.SendToMain([this] { Server.RemoveListenerThread(); });
                } catch (...) {
                }
                Server.FThreadCount.Decrement();
            }
        } done{FServer};
        Listen();
        if (FRefused) ReportRefused(NowAsInt64());
    }

private:
    void Listen() {
        while (!GetTerminated()) {
            pollfd fds[2] = {{FKillEv->GetHandle(), POLLIN, 0}, {FSocket, POLLIN, 0}};
            if (::poll(fds, 2, RefusalTimeout()) < 0) {
                if (errno == EINTR) continue;
                FServer.ListenerError(errno);
                return;
            }
            CheckRefusals();
            if (fds[0].revents) return;
            if (!fds[1].revents) continue;  // the refusal report was due
            int client = ::accept4(FSocket, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (client < 0) {
                const int error = errno;
                if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED ||
                    error == EPROTO)
                    continue;
                FServer.ListenerError(error);
                if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
                    // Out of resources for now: try again later rather than spin.
                    pollfd kill{FKillEv->GetHandle(), POLLIN, 0};
                    ::poll(&kill, 1, 100);
                    continue;
                }
                return;
            }
            if (!FServer.AcceptPeer(client)) {
                ::close(client);
                continue;
            }
            // Closed at once rather than given a thread: a flood cannot starve the clients served.
            const std::size_t maxClients = FServer.GetMaxClients();
            if (maxClients && FServer.GetClientCount() >= maxClients) {
                ::close(client);
                Refused();
                continue;
            }
            bool taken = false;
            FServer.SendToMain([&] {
                taken = true;
                FServer.AddWorkerThread(client);
            });
            if (!taken) ::close(client);
        }
    }

    // A burst of refusals makes one line when it starts and a count when it ends (or while it
    // goes on, at the report interval), never a line per client.
    void Refused() {
        const std::uint64_t now = NowAsInt64();
        if (!FRefusing) {
            FRefusing = true;
            FLastReport = now;
            SaveAppLog(fmt::sprintf(kPipeClientsRefusing, FServer.GetPipeName(), FServer.GetMaxClients()));
        }
        ++FRefused;
        FLastRefusal = now;
        if (now - FLastReport >= kPipeRefuseReportMs) ReportRefused(now);
    }
    void ReportRefused(std::uint64_t now) {
        if (FRefused) SaveAppLog(fmt::sprintf(kPipeClientsRefused, FServer.GetPipeName(), FRefused));
        FRefused = 0;
        FLastReport = now;
    }
    void CheckRefusals() {
        if (!FRefusing) return;
        const std::uint64_t now = NowAsInt64();
        if (now - FLastRefusal >= kPipeRefuseQuietMs) {
            ReportRefused(now);
            FRefusing = false;
        } else if (now - FLastReport >= kPipeRefuseReportMs) {
            ReportRefused(now);
        }
    }
    int RefusalTimeout() const {
        if (!FRefusing) return -1;
        const std::uint64_t due =
            std::min(FLastRefusal + kPipeRefuseQuietMs, FLastReport + kPipeRefuseReportMs);
        const std::uint64_t now = NowAsInt64();
        return due > now ? static_cast<int>(due - now) : 0;
    }

    TPipeServer& FServer;
    const int FSocket;  // owned by the server
    std::shared_ptr<TPollEvent> FKillEv;
    bool FRefusing = false;
    std::size_t FRefused = 0;  // since the last count line
    std::uint64_t FLastRefusal = 0;
    std::uint64_t FLastReport = 0;
};

// ---- Server -----------------------------------------------------------------------------------

TPipeServer::TPipeServer(IDispatcher* dispatcher)
    : FDispatcher(dispatcher ? dispatcher : MainDispatcher()), FKillEv(std::make_shared<TPollEvent>()) {
    if (!FDispatcher) throw EPipeException("The pipe server needs a main-thread dispatcher");
}

TPipeServer::~TPipeServer() {
    FDestroying = true;
    StopAll();
}

void TPipeServer::SetPipeName(const std::string& name) {
    if (name == FPipeName) return;
    if (FActive) throw EPipeException(kPipeActiveChange);
    // "/" would leave the data folder, as "\" would have left the pipe namespace.
    if (name.empty() || name.size() > 256 || name.find('\\') != std::string::npos ||
        name.find('/') != std::string::npos)
        throw EPipeException(kInvalidPipeName);
    FPipeName = name;
}

void TPipeServer::SetActive(bool value) {
    if (value) {
        if (!FActive) DoStartup();
    } else {
        DoShutdown();
    }
}

template <typename F>
void TPipeServer::SendToMain(F&& call) {
    SendAndWait(*FDispatcher, [this, &call] {
        ++FInSentMessage;
        struct TLeave {
            int& Depth;
            ~TLeave() { --Depth; }
        } leave{FInSentMessage};
        call();
    });
}

void TPipeServer::OpenListenSocket() {
    const std::string path = GetPipePath();
    const std::string temp = path + "." + std::to_string(::getpid());
    sockaddr_un addr{}, tempAddr{};
    if (!FillAddress(path, addr) || !FillAddress(temp, tempAddr))
        throw EPipeException(fmt::sprintf("The pipe path is too long: %s", path));
    TPathLock lock(path);

    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) throw EPipeException(fmt::sprintf("%s exists and is not a socket", path));
        // Only a socket nobody listens on is stale; a live server keeps its own.
        int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (probe < 0) throw EPipeException("socket: " + ErrnoText(errno));
        const int rc = ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
        const int error = rc == 0 ? 0 : errno;
        ::close(probe);
        if (error != ECONNREFUSED)
            throw EPipeException(fmt::sprintf("The pipe %s is in use by another server", path));
        ::unlink(path.c_str());
    }

    int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) throw EPipeException("socket: " + ErrnoText(errno));
    // Bound under a private name and given its mode before it appears under the public one.
    ::unlink(temp.c_str());
    if (::bind(s, reinterpret_cast<const sockaddr*>(&tempAddr), sizeof(tempAddr)) != 0 ||
        ::chmod(temp.c_str(), 0660) != 0 || ::listen(s, SOMAXCONN) != 0 ||
        ::rename(temp.c_str(), path.c_str()) != 0 || ::lstat(path.c_str(), &st) != 0) {
        const int error = errno;
        ::close(s);
        ::unlink(temp.c_str());
        throw EPipeException(fmt::sprintf("Cannot listen on %s: %s", path, ErrnoText(error)));
    }
    FListenSocket = s;
    FSocketDev = st.st_dev;
    FSocketIno = st.st_ino;
    FSocketGroup = st.st_gid;
}

void TPipeServer::CloseListenSocket() {
    if (FListenSocket < 0) return;
    CloseFd(FListenSocket);
    const std::string path = GetPipePath();
    TPathLock lock(path);
    // Only our own socket file goes; another server may have made the one there now.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && st.st_dev == FSocketDev && st.st_ino == FSocketIno)
        ::unlink(path.c_str());
}

bool TPipeServer::AcceptPeer(int socket) const {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    if (cred.uid == 0 || cred.uid == ::geteuid() || cred.gid == FSocketGroup) return true;
    std::vector<gid_t> groups(64);
    for (;;) {
        len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(socket, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) break;
        if (errno != ERANGE || len <= groups.size() * sizeof(gid_t)) return false;
        groups.resize(len / sizeof(gid_t));
    }
    groups.resize(len / sizeof(gid_t));
    return std::find(groups.begin(), groups.end(), FSocketGroup) != groups.end();
}

void TPipeServer::ReapThreads(bool all) {
    for (auto it = FThreads.begin(); it != FThreads.end();) {
        if (all || (*it)->GetFinished()) {
            (*it)->WaitFor();
            it = FThreads.erase(it);
        } else {
            ++it;
        }
    }
    if (FListener && (all || FListener->GetFinished())) {
        FListener->WaitFor();
        FListener.reset();
    }
}

void TPipeServer::DoStartup() {
    ReapThreads(false);
    if (FListener) throw EPipeException("The previous listener is still running");
    FKillEv->ResetEvent();
    OpenListenSocket();
    try {
        auto listener = std::make_unique<TPipeListenThread>(*this, FListenSocket, FKillEv);
        FThreadCount.Increment();
        try {
            listener->Start();
        } catch (...) {
            FThreadCount.Decrement();
            throw;
        }
        FListener = std::move(listener);
    } catch (...) {
        CloseListenSocket();
        throw;
    }
    FActive = true;
}

void TPipeServer::DoShutdown() {
    if (!FActive || FInShutDown) return;
    if (FDispatcher->IsMainThread() && FInSentMessage > 0) {
        // A pipe thread waits for the handler that asked this: stop once it has returned.
        std::weak_ptr<bool> alive = FAlive;
        FDispatcher->Post([this, alive] {
            if (alive.lock()) DoShutdown();
        });
        return;
    }
    StopAll();
}

void TPipeServer::StopAll() {
    FInShutDown = true;
    FKillEv->SetEvent();
    Disconnect(0);
    // Pipe threads hand their last reports to the main thread: keep serving them while waiting.
    while (!FDispatcher->WaitPumping([this] { return FThreadCount.IsEmpty(); }, std::chrono::seconds(1))) {
    }
    ReapThreads(true);
    CloseListenSocket();
    {
        std::lock_guard g(FClientsLock);
        FClients.clear();
    }
    FActive = false;
    FInShutDown = false;
}

void TPipeServer::AddWorkerThread(int socket) {
    if (FInShutDown || !FActive) {
        ::close(socket);
        return;
    }
    ReapThreads(false);
    TClientRecord record;
    std::unique_ptr<TPipeThread> thread;
    try {
        record.Pipe = gNextPipe++;
        record.KillEv = std::make_shared<TPollEvent>();
        record.Queue = std::make_shared<TWriteQueue>();
        record.State = std::make_shared<TClientState>();
        IPipeThreadOwner& owner = *this;
        thread = std::make_unique<TPipeThread>(owner, record.Pipe, socket, true, record.KillEv, record.Queue,
                                               FMaxMessageSize);
    } catch (...) {
        ::close(socket);
        return;
    }
    {
        std::lock_guard g(FClientsLock);
        FClients.push_back(record);
    }
    FThreadCount.Increment();
    try {
        thread->Start();
        FThreads.push_back(std::move(thread));
    } catch (...) {
        FThreadCount.Decrement();
        std::lock_guard g(FClientsLock);
        std::erase_if(FClients, [&](const TClientRecord& c) { return c.Pipe == record.Pipe; });
        // The thread object closes the socket as it goes.
    }
}

void TPipeServer::RemoveClient(TPipeHandle pipe) {
    std::shared_ptr<TWriteQueue> queue;
    {
        std::lock_guard g(FClientsLock);
        auto it = std::find_if(FClients.begin(), FClients.end(),
                               [&](const TClientRecord& c) { return c.Pipe == pipe; });
        if (it == FClients.end()) return;
        queue = it->Queue;
        FClients.erase(it);
    }
    queue->Clear();
    if (!FDestroying && OnPipeDisconnect) OnPipeDisconnect(this, pipe);
}

void TPipeServer::RemoveListenerThread() {
    if (FInShutDown) return;
    // The listener ended on its own: no longer listening; connections still run.
    CloseListenSocket();
    FActive = false;
}

void TPipeServer::PipeConnected(TPipeHandle pipe) {
    SendToMain([&] {
        if (!OnPipeConnect) return;
        // The handshake: whatever it queues is not held against the client's bound.
        Replay(pipe, [&] {
            OnPipeConnect(this, pipe);
            return true;
        });
    });
}

void TPipeServer::PipeMessage(TPipeHandle pipe, TPipeStream& message) {
    if (!OnPipeMessage) return;
    SendToMain([&] { OnPipeMessage(this, pipe, message); });
}

void TPipeServer::PipeSent(TPipeHandle pipe, std::size_t size) {
    if (!OnPipeSent) return;
    SendToMain([&] { OnPipeSent(this, pipe, size); });
}

void TPipeServer::PipeError(TPipeHandle pipe, int errorCode) {
    if (!OnPipeError) return;
    SendToMain([&] { OnPipeError(this, pipe, pcWorker, errorCode); });
}

void TPipeServer::ListenerError(int errorCode) {
    if (!OnPipeError) return;
    SendToMain([&] { OnPipeError(this, 0, pcListener, errorCode); });
}

void TPipeServer::PipeThreadDone(TPipeThread* thread) {
    const TPipeHandle pipe = thread->GetPipe();
    TClientRecord client;
    const bool known = FindClient(pipe, client);
    bool removed = false;
    try {
        SendToMain([&] {
            removed = true;
            RemoveClient(pipe);
        });
    } catch (...) {
        // A throwing disconnect handler must not keep the record of a dead connection.
    }
    if (!removed) {
        std::lock_guard g(FClientsLock);
        std::erase_if(FClients, [&](const TClientRecord& c) { return c.Pipe == pipe; });
    }
    // Written here, on the connection's own thread, since the writer that dropped the client may
    // have been the log itself.
    if (known && client.State->Dropped)
        SaveAppLog(fmt::sprintf(kPipeClientDropped, FPipeName, client.State->DropBound.load()));
    FThreadCount.Decrement();
}

bool TPipeServer::FindClient(TPipeHandle pipe, TClientRecord& client) const {
    std::lock_guard g(FClientsLock);
    for (auto it = FClients.rbegin(); it != FClients.rend(); ++it)
        if (it->Pipe == pipe) {
            client = *it;
            return true;
        }
    return false;
}

void TPipeServer::SetClientLimits(std::size_t maxPendingBytes, std::size_t maxClients) {
    FMaxPending = maxPendingBytes;
    FMaxClients = maxClients;
}

bool TPipeServer::EnqueueBounded(const TClientRecord& client, std::size_t size,
                                 const std::function<void()>& enqueue) {
    TClientState& state = *client.State;
    {
        // Checked and queued under the queue's lock, so writers on many threads cannot pass the
        // bound together.
        auto guard = client.Queue->Lock();
        if (state.Dropped) return false;
        const std::size_t max = FMaxPending.load();
        if (state.Replaying > 0 && state.ReplayThread.load() == std::this_thread::get_id()) {
            state.Replayed += size;
        } else if (max) {
            // Live writes during a replay are held to the bound on top of what the replay queued.
            const std::size_t limit =
                AddSaturated(max, state.Allowance.load() + (state.Replaying > 0 ? state.Replayed.load() : 0));
            if (size > limit || client.Queue->GetDataSize() > limit - size) {
                DropClient(client, max);
                return false;
            }
        }
        enqueue();
    }
    NotePending(*client.Queue);
    return true;
}

void TPipeServer::DropClient(const TClientRecord& client, std::size_t bound) {
    if (client.State->Dropped.exchange(true)) return;
    client.State->DropBound = bound;
    client.Queue->Clear();
    client.KillEv->SetEvent();
}

void TPipeServer::NotePending(const TWriteQueue& queue) {
    const std::size_t size = queue.GetDataSize();
    std::size_t peak = FPeakPending.load();
    while (size > peak && !FPeakPending.compare_exchange_weak(peak, size)) {
    }
}

bool TPipeServer::Replay(TPipeHandle pipe, const std::function<bool()>& writes) {
    TClientRecord client;
    if (!FindClient(pipe, client)) return writes();
    {
        auto guard = client.Queue->Lock();
        if (client.State->Replaying++ == 0) {
            client.State->ReplayThread = std::this_thread::get_id();
            client.State->Replayed = 0;
            client.State->QueuedBefore = client.Queue->GetDataSize();
        }
    }
    struct TEnd {
        TPipeServer& Server;
        const TClientRecord& Client;
        ~TEnd() {
            TClientState& state = *Client.State;
            auto guard = Client.Queue->Lock();
            if (--state.Replaying > 0) return;
            // What may still wait of the previous replay is carried over, but never more than one
            // replay's worth: a client that takes nothing is dropped after a few replays at most.
            const std::size_t replayed = state.Replayed.load();
            const std::size_t carried =
                std::min({state.Allowance.load(), state.QueuedBefore.load(), replayed});
            state.Allowance = replayed + carried;
            const std::size_t max = Server.FMaxPending.load();
            if (max && Client.Queue->GetDataSize() > AddSaturated(max, state.Allowance.load()))
                Server.DropClient(Client, max);
        }
    } end{*this, client};
    return writes();
}

bool TPipeServer::Write(TPipeHandle pipe, const void* buffer, std::size_t count) {
    return Write(pipe, nullptr, 0, buffer, count);
}

bool TPipeServer::Write(TPipeHandle pipe, const void* prefix, std::size_t prefixCount, const void* buffer,
                        std::size_t count) {
    // The queue outlives a concurrent removal of its record; what lands there is simply dropped.
    TClientRecord client;
    if (!FindClient(pipe, client)) return false;
    return EnqueueBounded(client, TWriteQueue::QueuedSize(prefixCount + count), [&] {
        client.Queue->Enqueue(AllocPipeWriteWithPrefix(prefix, prefixCount, buffer, count));
    });
}

bool TPipeServer::Broadcast(const void* buffer, std::size_t count) {
    return Broadcast(nullptr, 0, buffer, count);
}

bool TPipeServer::Broadcast(const void* prefix, std::size_t prefixCount, const void* buffer,
                            std::size_t count) {
    std::vector<TPipeHandle> pipes;
    {
        std::lock_guard g(FClientsLock);
        for (auto it = FClients.rbegin(); it != FClients.rend(); ++it) pipes.push_back(it->Pipe);
    }
    for (TPipeHandle pipe : pipes)
        if (!Write(pipe, prefix, prefixCount, buffer, count)) return false;
    return true;
}

bool TPipeServer::SendStream(TPipeHandle pipe, TPipeStream* stream) {
    if (!stream) return false;
    TClientRecord client;
    if (!FindClient(pipe, client)) return false;
    const std::size_t size = stream->GetSize();
    const std::size_t chunks = (size + kPipeChunkSize - 1) / kPipeChunkSize;
    const std::size_t queued = size + chunks * 28 + 2 * TWriteQueue::QueuedSize(kPipeControlPacketSize);
    return EnqueueBounded(client, queued, [&] {
        TWriteQueue& queue = *client.Queue;
        queue.EnqueueStartPacket();
        stream->SetPosition(0);
        std::vector<std::uint8_t> chunk(kPipeChunkSize);
        for (;;) {
            const std::size_t n = stream->Read(chunk.data(), chunk.size());
            if (n == 0) break;
            queue.Enqueue(AllocPipeWrite(chunk.data(), n));
        }
        queue.EnqueueEndPacket();
    });
}

bool TPipeServer::Disconnect(TPipeHandle pipe) {
    std::lock_guard g(FClientsLock);
    if (pipe == 0) {
        for (auto& c : FClients) c.KillEv->SetEvent();
        return true;
    }
    for (auto& c : FClients)
        if (c.Pipe == pipe) {
            c.KillEv->SetEvent();
            return true;
        }
    return false;
}

TPipeHandle TPipeServer::GetClient(std::size_t index) const {
    std::lock_guard g(FClientsLock);
    return index < FClients.size() ? FClients[index].Pipe : 0;
}

std::size_t TPipeServer::GetClientCount() const {
    std::lock_guard g(FClientsLock);
    return FClients.size();
}

}  // namespace orvik
