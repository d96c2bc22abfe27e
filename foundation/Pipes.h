#pragma once
// The log socket's transport: a Unix-domain SOCK_SEQPACKET socket in the data folder (message mode),
// a write queue per connection, the framing that carries messages larger than one packet, and the
// server that serves a bounded number of clients and reports their events on the main thread through
// the dispatcher.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Dispatcher.h"
#include "foundation/Exceptions.h"
#include "foundation/ThreadUnit.h"
#include "platform/LocalSocket.h"
#include "platform/Pages.h"
#include "platform/TempFile.h"

namespace orvik {

class EPipeException : public Exception {
public:
    using Exception::Exception;
};

inline constexpr const char* kPipeDefaultName = "pipeperver";
inline constexpr const char* kInvalidPipeName = "Invalid pipe name specified!";
inline constexpr const char* kPipeActiveChange = "Cannot change property while server is active!";

// Data bytes one packet carries; writes of kPipeMultiPacketSize bytes or more travel in chunks.
inline constexpr std::size_t kPipeChunkSize = 65534;
inline constexpr std::size_t kPipeMultiPacketSize = 65535;
inline constexpr std::size_t kPipeControlPacketSize = 16;
// What a reader joins from chunks at most; a bigger message is dropped, never grown without end.
inline constexpr std::size_t kPipeMaxMessageSize = 64u << 20;
// A server's bounds on its clients: bytes one client may have waiting, clients served at once.
inline constexpr std::size_t kPipeDefaultMaxPending = 4u << 20;
inline constexpr std::size_t kPipeDefaultMaxClients = 32;
// How long a killed connection still sends what was queued before the kill.
inline constexpr int kPipeKillDrainMs = 100;
// Refused clients are reported once when refusing starts, then as a count when none came for
// the quiet time, or at the report interval while they keep coming.
inline constexpr std::uint64_t kPipeRefuseQuietMs = 1000;
inline constexpr std::uint64_t kPipeRefuseReportMs = 5000;

// Log lines of the server.
inline constexpr const char* kPipeClientDropped =
    "Канал \"%s\": клиент не читает данные и отключён (очередь превысила %d байт)";
inline constexpr const char* kPipeClientsRefusing =
    "Канал \"%s\": достигнут предел одновременных клиентов (%d), новые подключения закрываются";
inline constexpr const char* kPipeClientsRefused = "Канал \"%s\": закрыто подключений сверх предела: %d";

// The socket's path for a pipe name: "<data folder>/<name>".
std::string PipePath(const std::string& pipeName);

// ---- Control packets --------------------------------------------------------------------------

enum class TPipeControl { None, Start, End, Other };

// 16, "MAGC", "STMB" or "ETMB", "MAGC".
std::vector<std::uint8_t> MakeControlPacket(TPipeControl kind);
// None for data; Start, End or Other for a packet of exactly 16 bytes holding 16 and the magic.
TPipeControl GetControlPacket(std::span<const std::uint8_t> packet);

// ---- Queue ------------------------------------------------------------------------------------

// One queued write; owns its copy of the bytes.
struct TPipeWrite {
    std::vector<std::uint8_t> Buffer;
    std::size_t GetCount() const { return Buffer.size(); }
};
using TPipeWritePtr = std::unique_ptr<TPipeWrite>;

TPipeWritePtr AllocPipeWrite(const void* buffer, std::size_t count);
TPipeWritePtr AllocPipeWriteWithPrefix(const void* prefix, std::size_t prefixCount, const void* buffer,
                                       std::size_t count);

// A manual-reset event that poll() can wait on (an eventfd readable exactly while set).
class TPollEvent {
public:
    TPollEvent();  // not set; raises EPipeException when the eventfd cannot be made
    TPollEvent(const TPollEvent&) = delete;
    TPollEvent& operator=(const TPollEvent&) = delete;
    ~TPollEvent();
    void SetEvent();
    void ResetEvent();
    bool IsSet() const;
    int GetHandle() const { return FWaker.GetHandle(); }

private:
    platform::TWaker FWaker;
    mutable std::mutex FLock;
    bool FSet = false;
};

// Pages a write queue maps at a time for its bytes.
inline constexpr std::size_t kPipeQueueSegmentSize = 64u << 10;

// Writes of one connection, oldest first. Any thread enqueues; the connection's thread dequeues.
// The queue keeps its own copy of the bytes in pages mapped for it alone (platform::TPages), never
// on the heap: a client that stops reading makes a backlog of up to the server's bound, and the heap
// would keep those many small blocks after they were freed; pages are unmapped as they are sent
// or cleared, so a dropped client's backlog goes back to the system at once.
class TWriteQueue {
public:
    TWriteQueue();
    TWriteQueue(const TWriteQueue&) = delete;
    TWriteQueue& operator=(const TWriteQueue&) = delete;
    ~TWriteQueue();

    // A write below kPipeMultiPacketSize bytes is one node; a larger one becomes start packet,
    // chunks and end packet, with nothing of other writers in between. A null write is ignored.
    void Enqueue(TPipeWritePtr write);
    void EnqueueStartPacket();
    void EnqueueEndPacket();
    TPipeWritePtr Dequeue();  // null when empty
    void Clear();
    bool GetEmpty() const;
    // Bytes queued, each node counted with its overhead (28, or 12 without data).
    std::size_t GetDataSize() const;
    static std::size_t NodeSize(const TPipeWrite* write);
    // What a write of count bytes adds to GetDataSize(), framing included.
    static std::size_t QueuedSize(std::size_t count);

    // Set exactly while something is queued (poll it for POLLIN).
    const TPollEvent& GetDataEvent() const { return FDataEv; }
    // Set exactly while nothing is queued.
    TEvent& GetEmptyEvent() { return FEmptyEv; }
    // Held by a writer that puts several writes in a row (the lock is re-entrant).
    [[nodiscard]] ICritSection Lock() { return EnterLinkCriticalSection(FMutex); }

private:
    // Where the queued bytes end, so that a write that cannot be queued whole is taken back.
    struct TMark {
        std::size_t Segments, Tail, Count, DataSize;
    };
    void EnqueueMultiPacket(TPipeWritePtr write);
    void EnqueueControlPacket(TPipeControl kind);
    void Append(const void* data, std::size_t count);
    void Push(const void* data, std::size_t count);
    void Pop(void* data, std::size_t count);
    std::uint32_t PeekLength() const;  // of the oldest write
    TMark GetMark() const { return {FSegments.size(), FTail, FCount, FDataSize}; }
    void RollBack(const TMark& mark);
    void UpdateState();

    mutable TCriticalSection FMutex;
    // The writes as one stream of records (a 4-byte length, then the bytes), oldest first.
    std::deque<platform::TPages> FSegments;
    std::size_t FHead = 0;   // read offset in the first segment
    std::size_t FTail = 0;   // write offset in the last segment
    std::size_t FCount = 0;  // writes queued
    TPollEvent FDataEv;
    TEvent FEmptyEv{true, true};
    std::size_t FDataSize = 0;
};

// ---- Streams and reassembly -------------------------------------------------------------------

// A received message: in memory, or spooled to an unnamed temporary file. Read-only for its owner.
class TPipeStream {
public:
    // In memory.
    TPipeStream() = default;
    TPipeStream(const TPipeStream&) = delete;
    TPipeStream& operator=(const TPipeStream&) = delete;
    ~TPipeStream();

    // Backed by a new unnamed temporary file (falls back to memory when none can be made).
    static std::unique_ptr<TPipeStream> CreateTempBacking();
    bool IsFileBacked() const { return FFile.IsOpen(); }

    std::size_t GetSize() const { return FSize; }
    std::size_t GetPosition() const { return FPosition; }
    void SetPosition(std::size_t position);
    // Appends at the end; raises EPipeException when the file cannot be written.
    void Append(const void* data, std::size_t count);
    // Reads from the position on; returns the bytes read.
    std::size_t Read(void* data, std::size_t count);
    std::vector<std::uint8_t> ReadAll();
    void Clear();

    // The memory buffer (in-memory streams only), so a reader can receive into it.
    std::vector<std::uint8_t>& Memory() { return FMemory; }
    void SetSize(std::size_t size);  // in-memory streams only

private:
    void Reserve(std::size_t size);
    std::vector<std::uint8_t> FMemory;
    platform::TTempFile FFile;
    std::size_t FSize = 0;
    std::size_t FPosition = 0;
};

// Joins chunked messages on the reading side. Feed each received packet; a complete message
// comes back through the handler (valid during the call only).
class TPipeReassembler {
public:
    explicit TPipeReassembler(std::size_t maxMessageSize = kPipeMaxMessageSize) : FMaxSize(maxMessageSize) {}
    using TOnMessage = std::function<void(TPipeStream& message)>;
    // The packet is in `packet` (rewound and handed over when it is a message of its own).
    void Feed(TPipeStream& packet, const TOnMessage& onMessage);
    bool InMultiMessage() const { return FMulti != nullptr || FDiscarding; }

private:
    std::size_t FMaxSize;
    std::unique_ptr<TPipeStream> FMulti;
    bool FDiscarding = false;  // the message in progress went over the limit: drop until its end
};

// ---- Connection thread ------------------------------------------------------------------------

// Identifies a connection for its whole life; never reused within a process (descriptors are).
using TPipeHandle = std::uint64_t;

enum TPipeContext { pcListener, pcWorker };

class TPipeThread;

// What a connection thread reports; called on the connection thread itself.
class IPipeThreadOwner {
public:
    virtual ~IPipeThreadOwner() = default;
    virtual void PipeConnected(TPipeHandle pipe) = 0;  // server side, before any read
    virtual void PipeMessage(TPipeHandle pipe, TPipeStream& message) = 0;
    virtual void PipeSent(TPipeHandle pipe, std::size_t size) = 0;
    virtual void PipeError(TPipeHandle pipe, int errorCode) = 0;
    // Last call of the thread; the thread object may be joined and freed after it returns.
    virtual void PipeThreadDone(TPipeThread* thread) = 0;
};

// One connection: waits on its socket, its queue and its kill event; sends queued writes one
// packet at a time and reads packets (sized with MSG_PEEK|MSG_TRUNC, so none is ever cut).
class TPipeThread : public TThreadEx {
public:
    // Takes the socket (non-blocking, close-on-exec) and closes it when it ends.
    TPipeThread(IPipeThreadOwner& owner, TPipeHandle pipe, platform::TLocalSocket socket, bool server,
                std::shared_ptr<TPollEvent> killEvent, std::shared_ptr<TWriteQueue> writeQueue,
                std::size_t maxMessageSize = kPipeMaxMessageSize);
    ~TPipeThread() override;
    TPipeHandle GetPipe() const { return FPipe; }

protected:
    void Execute() override;

private:
    enum class TStep { Continue, Closed, Failed };
    TStep ReadMessages();
    TStep WritePending();
    TStep Fail(int error);  // records a transfer's error: Closed when the peer has gone
    void DrainQueued();
    void Run();

    IPipeThreadOwner& FOwner;
    const TPipeHandle FPipe;
    platform::TLocalSocket FSocket;
    const bool FServer;
    std::shared_ptr<TPollEvent> FKillEv;
    std::shared_ptr<TWriteQueue> FWriteQueue;
    TPipeReassembler FReassembler;
    TPipeStream FRcvStream;
    TPipeWritePtr FPendingWrite;
    int FErrorCode = 0;
};

// ---- Server -----------------------------------------------------------------------------------

// Live listener and connection threads of a server.
class TThreadCounter {
public:
    void Increment() { ++FCount; }
    void Decrement();  // never below 0
    int GetCount() const { return FCount.load(); }
    bool IsEmpty() const { return FCount.load() == 0; }

private:
    std::atomic<int> FCount{0};
};

class TPipeListenThread;

// Listens on "<data folder>/<pipe name>" and serves the clients that connect, up to a bound (see
// SetClientLimits). Owner events run on the dispatcher's main thread, which must keep pumping while
// the server exists. Only the server's own user, root and members of the socket's group may connect
// (socket mode 0660 and a peer-credential check); a live socket of another server is never taken
// over.
class TPipeServer : private IPipeThreadOwner {
public:
    using TOnPipe = std::function<void(TPipeServer* sender, TPipeHandle pipe)>;
    using TOnPipeMessage = std::function<void(TPipeServer* sender, TPipeHandle pipe, TPipeStream& stream)>;
    using TOnPipeSent = std::function<void(TPipeServer* sender, TPipeHandle pipe, std::size_t size)>;
    using TOnPipeError =
        std::function<void(TPipeServer* sender, TPipeHandle pipe, TPipeContext context, int errorCode)>;

    // The dispatcher defaults to MainDispatcher(); there must be one.
    explicit TPipeServer(IDispatcher* dispatcher = nullptr);
    TPipeServer(const TPipeServer&) = delete;
    TPipeServer& operator=(const TPipeServer&) = delete;
    // Never from one of the server's own event handlers.
    ~TPipeServer() override;

    const std::string& GetPipeName() const { return FPipeName; }
    void SetPipeName(const std::string& name);
    std::string GetPipePath() const { return PipePath(FPipeName); }
    bool GetActive() const { return FActive.load(); }
    // Raises EPipeException when the socket cannot be made or another live server holds it.
    void SetActive(bool value);

    // Events; set them before activating.
    TOnPipe OnPipeConnect;
    TOnPipe OnPipeDisconnect;
    TOnPipeMessage OnPipeMessage;
    TOnPipeSent OnPipeSent;
    TOnPipeError OnPipeError;

    // Queue a copy of the bytes for one client; false (nothing queued) when it is not a client.
    // Any thread; never blocks on the socket.
    bool Write(TPipeHandle pipe, const void* buffer, std::size_t count);
    bool Write(TPipeHandle pipe, const void* prefix, std::size_t prefixCount, const void* buffer,
               std::size_t count);
    // Every client, last to first; stops at the first failure.
    bool Broadcast(const void* buffer, std::size_t count);
    bool Broadcast(const void* prefix, std::size_t prefixCount, const void* buffer, std::size_t count);
    // The stream's content from position 0, always framed as a multi-packet message.
    bool SendStream(TPipeHandle pipe, TPipeStream* stream);
    // Ends one connection, or every connection with pipe 0; false for an unknown pipe.
    bool Disconnect(TPipeHandle pipe);

    TPipeHandle GetClient(std::size_t index) const;  // 0 past the end
    std::size_t GetClientCount() const;
    void SetMaxMessageSize(std::size_t size) { FMaxMessageSize = size; }

    // A client whose waiting bytes would pass maxPendingBytes has stopped reading: its queue is
    // dropped and it is disconnected, with one log line. A client that comes while maxClients are
    // served is closed at once. 0 lifts a bound. Any thread; applies from the next write or client.
    void SetClientLimits(std::size_t maxPendingBytes, std::size_t maxClients);
    std::size_t GetMaxPendingBytes() const { return FMaxPending.load(); }
    std::size_t GetMaxClients() const { return FMaxClients.load(); }
    // The most bytes one client has had waiting since the server was made.
    std::size_t GetPeakPendingBytes() const { return FPeakPending.load(); }
    // Runs writes to the client that resend what the owner keeps (its connect handler runs as one):
    // what the call writes to it is not held against the bound, and the client may keep that many
    // bytes more waiting (with what it has not yet taken of its previous replay, up to as much
    // again) until its next replay, so a replay larger than the bound never drops a client that
    // reads. Returns the call's result.
    bool Replay(TPipeHandle pipe, const std::function<bool()>& writes);

private:
    // Per client, shared with writers that found the record.
    struct TClientState {
        std::atomic<bool> Dropped{false};
        std::atomic<int> Replaying{0};
        std::atomic<std::thread::id> ReplayThread;  // whose writes make the replay
        std::atomic<std::size_t> Replayed{0};       // bytes queued by the replay under way
        std::atomic<std::size_t> QueuedBefore{0};   // bytes waiting when it began
        std::atomic<std::size_t> Allowance{0};      // allowed over the bound after the last replay
        std::atomic<std::size_t> DropBound{0};      // the bound it passed
    };
    struct TClientRecord {
        TPipeHandle Pipe = 0;
        std::shared_ptr<TPollEvent> KillEv;
        std::shared_ptr<TWriteQueue> Queue;
        std::shared_ptr<TClientState> State;
    };
    friend class TPipeListenThread;

    void DoStartup();
    void DoShutdown();
    void StopAll();
    void OpenListenSocket();
    void CloseListenSocket();
    void ReapThreads(bool all);
    bool FindClient(TPipeHandle pipe, TClientRecord& client) const;
    bool EnqueueBounded(const TClientRecord& client, std::size_t size, const std::function<void()>& enqueue);
    void DropClient(const TClientRecord& client, std::size_t bound);
    void NotePending(const TWriteQueue& queue);

    // Run on the main thread.
    void AddWorkerThread(platform::TLocalSocket& socket);  // takes the socket
    void RemoveClient(TPipeHandle pipe);
    void RemoveListenerThread();
    template <typename F>
    void SendToMain(F&& call);

    // Connection-thread reports, handed on to the main thread.
    void PipeConnected(TPipeHandle pipe) override;
    void PipeMessage(TPipeHandle pipe, TPipeStream& message) override;
    void PipeSent(TPipeHandle pipe, std::size_t size) override;
    void PipeError(TPipeHandle pipe, int errorCode) override;
    void PipeThreadDone(TPipeThread* thread) override;
    void ListenerError(int errorCode);
    bool AcceptPeer(const platform::TLocalSocket& socket) const;

    IDispatcher* FDispatcher;
    std::string FPipeName = kPipeDefaultName;
    std::atomic<bool> FActive{false};
    bool FInShutDown = false;
    bool FDestroying = false;
    int FInSentMessage = 0;  // main thread only: depth of handlers running
    std::shared_ptr<bool> FAlive = std::make_shared<bool>(true);  // guards posted calls
    std::shared_ptr<TPollEvent> FKillEv;
    platform::TLocalListener FListenSocket;
    std::size_t FMaxMessageSize = kPipeMaxMessageSize;
    std::atomic<std::size_t> FMaxPending{kPipeDefaultMaxPending};
    std::atomic<std::size_t> FMaxClients{kPipeDefaultMaxClients};
    std::atomic<std::size_t> FPeakPending{0};

    mutable std::mutex FClientsLock;  // guards FClients; writers search it
    std::vector<TClientRecord> FClients;
    TThreadCounter FThreadCount;
    std::unique_ptr<TPipeListenThread> FListener;        // main thread only
    std::vector<std::unique_ptr<TPipeThread>> FThreads;  // main thread only
};

}  // namespace orvik
