/*
 * Runs message pipes over local sockets: a listening thread accepts peers, each accepted
 * connection gets its own thread, and the handlers run on the main thread through the dispatcher.
 * Outgoing data is framed into a byte queue per client, which its thread drains; long messages
 * travel as a start packet, chunks and an end packet and are joined again on receipt. Client
 * records share the queue, kill event and state by pointer, so writers can outlive a removal.
 * Stopping sets the kill events, serves the main thread until the threads have reported, and only
 * then joins them.
 */
#include "foundation/Pipes.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "foundation/AuxilFunctions.h"
#include "foundation/Logs.h"
#include "foundation/OSUnit.h"

namespace orvik {

namespace {

constexpr const char* kEventFdError = "eventfd: ";
constexpr const char* kTempFileError = "Temporary file: ";
constexpr const char* kNoDispatcherError = "The pipe server needs a main-thread dispatcher";
constexpr const char* kPathTooLongError = "The pipe path is too long: %s";
constexpr const char* kNotASocketError = "%s exists and is not a socket";
constexpr const char* kSocketError = "socket: ";
constexpr const char* kPipeInUseError = "The pipe %s is in use by another server";
constexpr const char* kCannotListenError = "Cannot listen on %s: %s";
constexpr const char* kListenerRunningError = "The previous listener is still running";

constexpr std::uint8_t kMagic[4] = {'M', 'A', 'G', 'C'};
constexpr std::uint8_t kStart[4] = {'S', 'T', 'M', 'B'};
constexpr std::uint8_t kEnd[4] = {'E', 'T', 'M', 'B'};

// Handles are unique for the process, so a stale one never reaches a later client.
std::atomic<TPipeHandle> gNextPipe{1};

std::string ErrnoText(int error) {
    return std::strerror(error);
}

// Stops at SIZE_MAX instead of wrapping, so a huge bound stays huge: SIZE_MAX - 1 plus 5 gives
// SIZE_MAX, where a plain sum would give 3 and drop clients at once.
std::size_t AddSaturated(std::size_t a, std::size_t b) {
    return a > SIZE_MAX - b ? SIZE_MAX : a + b;
}

}  // namespace

std::string PipePath(const std::string& pipeName) {
    return GetAppDataPath() + "/" + pipeName;
}

// ---- Control packets --------------------------------------------------------------------------

std::vector<std::uint8_t> MakeControlPacket(TPipeControl kind) {
    // Layout: the size in byte 0 with bytes 1 to 3 left zero, the magic at 4, the word at 8 and
    // the magic again at 12. Only one length byte is written, so the packet size must stay below
    // 256. Any kind other than Start is written as End.
    std::vector<std::uint8_t> p(kPipeControlPacketSize, 0);
    p[0] = static_cast<std::uint8_t>(kPipeControlPacketSize);
    std::memcpy(p.data() + 4, kMagic, 4);
    const std::uint8_t* word = kind == TPipeControl::Start ? kStart : kEnd;
    std::memcpy(p.data() + 8, word, 4);
    std::memcpy(p.data() + 12, kMagic, 4);
    return p;
}

TPipeControl GetControlPacket(std::span<const std::uint8_t> packet) {
    // The size test comes first because the fixed offsets below read up to byte 15.
    if (packet.size() != kPipeControlPacketSize) return TPipeControl::None;
    const std::uint32_t length =
        packet[0] | (packet[1] << 8) | (packet[2] << 16) | (static_cast<std::uint32_t>(packet[3]) << 24);
    if (length != kPipeControlPacketSize || std::memcmp(packet.data() + 4, kMagic, 4) != 0 ||
        std::memcmp(packet.data() + 12, kMagic, 4) != 0)
        return TPipeControl::None;
    if (std::memcmp(packet.data() + 8, kStart, 4) == 0) return TPipeControl::Start;
    if (std::memcmp(packet.data() + 8, kEnd, 4) == 0) return TPipeControl::End;
    // Correctly framed but with an unknown word: kept apart from None so that it is not handed on
    // as message data.
    return TPipeControl::Other;
}

// ---- Queue ------------------------------------------------------------------------------------

TPipeWritePtr AllocPipeWrite(const void* buffer, std::size_t count) {
    return AllocPipeWriteWithPrefix(nullptr, 0, buffer, count);
}

// Copies both parts into one buffer, so the caller may reuse its memory as soon as this returns.
// Either part may be null when its count is zero, since memcpy must not be given a null pointer.
TPipeWritePtr AllocPipeWriteWithPrefix(const void* prefix, std::size_t prefixCount, const void* buffer,
                                       std::size_t count) {
    auto write = std::make_unique<TPipeWrite>();
    write->Buffer.resize(prefixCount + count);
    if (prefixCount) std::memcpy(write->Buffer.data(), prefix, prefixCount);
    if (count) std::memcpy(write->Buffer.data() + prefixCount, buffer, count);
    return write;
}

TPollEvent::TPollEvent() {
    if (const int error = FWaker.Open()) throw EPipeException(kEventFdError + ErrnoText(error));
}

TPollEvent::~TPollEvent() = default;

// FSet mirrors the waker and changes only when the waker call succeeds, so a failed signal is
// tried again by the next call, and repeated calls while set do not reach the waker. The event
// stays readable to a poll until ResetEvent.
void TPollEvent::SetEvent() {
    std::lock_guard g(FLock);
    if (FSet) return;
    if (FWaker.Signal()) FSet = true;
}

void TPollEvent::ResetEvent() {
    std::lock_guard g(FLock);
    if (!FSet) return;
    if (FWaker.Clear()) FSet = false;
}

bool TPollEvent::IsSet() const {
    std::lock_guard g(FLock);
    return FSet;
}

TWriteQueue::TWriteQueue() = default;

TWriteQueue::~TWriteQueue() {
    Clear();
}

// What a packet counts for in FDataSize: its bytes plus a fixed 28. Append, QueuedSize and
// SendStream use the same 28, and they must change together or the pending total drifts from what
// is queued.
std::size_t TWriteQueue::NodeSize(const TPipeWrite* write) {
    return write ? write->GetCount() + 28 : 12;
}

// Predicts what Enqueue will add to FDataSize for a message of this size, so the bound can be
// checked before anything is queued. A long one costs its bytes, 28 for each chunk and two control
// packets: one byte over two full chunks rounds up to 3 chunks, hence 84 on top of the control
// packets.
std::size_t TWriteQueue::QueuedSize(std::size_t count) {
    if (count < kPipeMultiPacketSize) return count + 28;
    const std::size_t chunks = (count + kPipeChunkSize - 1) / kPipeChunkSize;
    return count + chunks * 28 + 2 * (kPipeControlPacketSize + 28);
}

// Segments form one byte stream: FTail is the write offset in the last one, FHead the read offset
// in the first. A record may cross a boundary: with 10 bytes left, 25 bytes go as 10 here and 15
// at the start of the next segment. If a new segment cannot be made, a part may already be
// written, which Append takes back.
void TWriteQueue::Push(const void* data, std::size_t count) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (count > 0) {
        if (FSegments.empty() || FTail == FSegments.back().GetSize()) {
            FSegments.emplace_back(kPipeQueueSegmentSize);
            FTail = 0;
        }
        platform::TPages& segment = FSegments.back();
        const std::size_t part = std::min(count, segment.GetSize() - FTail);
        std::memcpy(segment.GetData() + FTail, bytes, part);
        FTail += part;
        bytes += part;
        count -= part;
    }
}

// Reads without checking how much is stored, so the caller must know that count bytes are there;
// Dequeue knows it from FCount and the stored length.
void TWriteQueue::Pop(void* data, std::size_t count) {
    auto* bytes = static_cast<std::uint8_t*>(data);
    while (count > 0) {
        platform::TPages& segment = FSegments.front();
        const std::size_t part = std::min(count, segment.GetSize() - FHead);
        std::memcpy(bytes, segment.GetData() + FHead, part);
        FHead += part;
        bytes += part;
        count -= part;
        if (FHead == segment.GetSize()) {
            // A read segment goes back to the system; the last one is kept to write on.
            if (FSegments.size() > 1)
                FSegments.pop_front();
            else
                FTail = 0;
            FHead = 0;
        }
    }
}

// Reads the length of the first packet without moving FHead. It goes byte by byte because the four
// bytes may be split, such as three at the end of one segment and one in the next. The bytes are
// in the machine's own order, just as Append wrote them.
std::uint32_t TWriteQueue::PeekLength() const {
    std::uint8_t bytes[4];
    auto segment = FSegments.begin();
    std::size_t at = FHead;
    for (std::uint8_t& byte : bytes) {
        if (at == segment->GetSize()) {
            ++segment;
            at = 0;
        }
        byte = segment->GetData()[at++];
    }
    std::uint32_t length = 0;
    std::memcpy(&length, bytes, sizeof(length));
    return length;
}

// Cuts the queue back to a mark taken earlier. This holds only if nothing was dequeued in between,
// since the mark counts segments from the front; the callers therefore keep the lock from GetMark
// until here.
void TWriteQueue::RollBack(const TMark& mark) {
    while (FSegments.size() > mark.Segments) FSegments.pop_back();
    FTail = mark.Tail;
    FCount = mark.Count;
    FDataSize = mark.DataSize;
    if (FCount == 0) Clear();
}

// Stores a four-byte length and then the data, or nothing at all if memory runs out. The caller
// holds the lock and calls UpdateState afterwards. The count must fit in 32 bits, which Enqueue
// ensures by sending anything long through EnqueueMultiPacket.
void TWriteQueue::Append(const void* data, std::size_t count) {
    const TMark mark = GetMark();
    try {
        const std::uint32_t length = static_cast<std::uint32_t>(count);
        Push(&length, sizeof(length));
        Push(data, count);
    } catch (...) {
        RollBack(mark);
        throw;
    }
    ++FCount;
    FDataSize += count + 28;
}

// Keeps the two events opposite to each other, resetting one before setting the other. The
// connection thread polls the data event, so every change of FCount has to end here: a missed set
// leaves a packet unsent until something else wakes the thread, and a missed reset makes its poll
// return at once.
void TWriteQueue::UpdateState() {
    if (FCount == 0) {
        FDataEv.ResetEvent();
        FEmptyEv.SetEvent();
    } else {
        FEmptyEv.ResetEvent();
        FDataEv.SetEvent();
    }
}

void TWriteQueue::Enqueue(TPipeWritePtr write) {
    if (!write) return;
    // The lock is taken again by the methods called below, so it has to be one that the same
    // thread can enter repeatedly.
    auto guard = Lock();
    if (write->GetCount() < kPipeMultiPacketSize)
        Append(write->Buffer.data(), write->GetCount());
    else
        EnqueueMultiPacket(std::move(write));
    UpdateState();
}

// Holds the lock across the whole sequence, so no other writer's packet can land between start and
// end, where the receiver would take it for a part of this message. A connection thread waiting in
// Dequeue sees either all of the packets or none.
void TWriteQueue::EnqueueMultiPacket(TPipeWritePtr write) {
    auto guard = Lock();
    const TMark mark = GetMark();
    try {
        EnqueueControlPacket(TPipeControl::Start);
        const std::uint8_t* data = write->Buffer.data();
        std::size_t position = 0, remaining = write->GetCount();
        while (remaining > 0) {
            const std::size_t chunk = std::min(remaining, kPipeChunkSize);
            Append(data + position, chunk);
            position += chunk;
            remaining -= chunk;
        }
        EnqueueControlPacket(TPipeControl::End);
    } catch (...) {
        // An end packet after a partial message would deliver it cut short: take it back whole.
        RollBack(mark);
        UpdateState();
        throw;
    }
}

void TWriteQueue::EnqueueControlPacket(TPipeControl kind) {
    auto guard = Lock();
    const auto packet = MakeControlPacket(kind);
    Append(packet.data(), packet.size());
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
    if (FCount == 0) return nullptr;
    // Made before anything is taken off, so a failed allocation leaves the queue whole.
    auto write = std::make_unique<TPipeWrite>();
    write->Buffer.resize(PeekLength());
    // A zero-length packet is legal in the queue and comes out as an empty write; WritePending
    // skips it.
    std::uint32_t length = 0;
    Pop(&length, sizeof(length));
    Pop(write->Buffer.data(), length);
    --FCount;
    const std::size_t size = NodeSize(write.get());
    // Clamped at zero, because an unsigned wrap would look like a huge backlog and get the client
    // dropped.
    FDataSize = FDataSize > size ? FDataSize - size : 0;
    if (FCount == 0) {
        // Written from the start again, so a queue that keeps up touches only its first pages.
        FHead = 0;
        FTail = 0;
    }
    UpdateState();
    return write;
}

void TWriteQueue::Clear() {
    auto guard = Lock();
    FSegments.clear();
    FHead = 0;
    FTail = 0;
    FCount = 0;
    FDataSize = 0;
    UpdateState();
}

bool TWriteQueue::GetEmpty() const {
    auto guard = EnterLinkCriticalSection(FMutex);
    return FCount == 0;
}

std::size_t TWriteQueue::GetDataSize() const {
    auto guard = EnterLinkCriticalSection(FMutex);
    return FDataSize;
}

// ---- Streams and reassembly -------------------------------------------------------------------

TPipeStream::~TPipeStream() = default;

// Gives a stream that spools to a temporary file, used to gather long messages without holding
// them in memory. The choice is made once, here: Append and Read look at whether the file is open.
std::unique_ptr<TPipeStream> TPipeStream::CreateTempBacking() {
    auto stream = std::make_unique<TPipeStream>();
    // Without a file the stream stays in memory.
    (void)stream->FFile.Create();
    return stream;
}

// Keeps FPosition at or below FSize. Read and ReadAll subtract the two without a check and would
// wrap otherwise.
void TPipeStream::SetPosition(std::size_t position) {
    FPosition = std::min(position, FSize);
}

void TPipeStream::Reserve(std::size_t size) {
    if (size <= FMemory.capacity()) return;
    // Grows ahead of need so that many small appends do not each reallocate: asking for 100 bytes
    // reserves 65635, asking for 80000 reserves 100000.
    FMemory.reserve(size < 65536 ? size + 65535 : size + size / 4);
}

// Writes at the end whatever the read position is. FSize moves only after a successful file write,
// so bytes from a failed one are never counted as content.
void TPipeStream::Append(const void* data, std::size_t count) {
    if (count == 0) return;
    if (!FFile.IsOpen()) {
        Reserve(FSize + count);
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        FMemory.insert(FMemory.end(), bytes, bytes + count);
        FSize = FMemory.size();
        return;
    }
    if (const int error = FFile.WriteAt(FSize, data, count))
        throw EPipeException(kTempFileError + ErrnoText(error));
    FSize += count;
}

std::size_t TPipeStream::Read(void* data, std::size_t count) {
    count = std::min(count, FSize - FPosition);
    if (count == 0) return 0;
    if (!FFile.IsOpen()) {
        std::memcpy(data, FMemory.data() + FPosition, count);
        FPosition += count;
        return count;
    }
    const std::size_t done = FFile.ReadAt(FPosition, data, count);
    FPosition += done;
    return done;
}

// Reads from the current position, not from the start. The second resize trims the result when the
// file gives back less than was expected.
std::vector<std::uint8_t> TPipeStream::ReadAll() {
    std::vector<std::uint8_t> out(FSize - FPosition);
    out.resize(Read(out.data(), out.size()));
    return out;
}

void TPipeStream::Clear() {
    FMemory.clear();
    if (FFile.IsOpen() && !FFile.Truncate()) {
        // The size below is what counts; a file that cannot shrink only holds stale bytes.
    }
    FSize = 0;
    FPosition = 0;
}

// Sizes the memory buffer only, so that a receive can write straight into it; it is meant for
// streams without a file.
void TPipeStream::SetSize(std::size_t size) {
    Reserve(size);
    FMemory.resize(size);
    FSize = size;
    FPosition = std::min(FPosition, FSize);
}

// Turns packets into messages. Without a start packet, each packet is a message of its own; Start,
// A, B, End gives one message holding A then B. A new start drops an unfinished message, and an
// end without a start is ignored. The packet must be a memory stream, since its bytes are read
// through Memory().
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
        // Past the size limit the gathered part is released at once and the remaining chunks are
        // swallowed. Without FDiscarding they would be delivered as separate messages; the next
        // control packet ends this state, so later messages get through.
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

TPipeThread::TPipeThread(IPipeThreadOwner& owner, TPipeHandle pipe, platform::TLocalSocket socket,
                         bool server, std::shared_ptr<TPollEvent> killEvent,
                         std::shared_ptr<TWriteQueue> writeQueue, std::size_t maxMessageSize)
    : TThreadEx("PipeThread"),
      FOwner(owner),
      FPipe(pipe),
      FSocket(std::move(socket)),
      FServer(server),
      FKillEv(std::move(killEvent)),
      FWriteQueue(std::move(writeQueue)),
      FReassembler(maxMessageSize) {
    SetLowerPriority(true);
    SetReportThreads(true);
}

// The kill event wakes the thread from its endless poll, and the join must come before the members
// go, since the thread uses the socket, the queue and the owner until it ends.
TPipeThread::~TPipeThread() {
    Terminate();
    if (FKillEv) FKillEv->SetEvent();
    WaitFor();
    FSocket.Close();
}

void TPipeThread::Execute() {
    // Whatever way the loop ends, the socket goes and the owner hears of it last.
    struct TDone {
        TPipeThread* Self;
        ~TDone() {
            Self->FSocket.Close();
            Self->FOwner.PipeThreadDone(Self);
        }
    } done{this};
    Run();
}

// Sends until the queue is empty, the socket is full or a kill is seen. On a full socket the
// packet stays in FPendingWrite and is sent again later in full, so order is kept and no partial
// offset is needed.
TPipeThread::TStep TPipeThread::WritePending() {
    while (FPendingWrite) {
        const std::size_t count = FPendingWrite->GetCount();
        if (count == 0) {
            // An empty packet reads as the end of the connection on the other side: never sent.
            FPendingWrite = FWriteQueue->Dequeue();
            continue;
        }
        const platform::TIoResult sent = FSocket.Send(FPendingWrite->Buffer.data(), count);
        if (sent.WouldBlock) return TStep::Continue;
        if (sent.Error) return Fail(sent.Error);
        FPendingWrite.reset();
        FOwner.PipeSent(FPipe, count);
        // With the kill event set this returns after each packet, with nothing pending; Run or
        // DrainQueued then decides what happens to the rest.
        if (FKillEv->IsSet()) return TStep::Continue;
        FPendingWrite = FWriteQueue->Dequeue();
    }
    return TStep::Continue;
}

// Sorts an error into Closed, when the peer has simply gone, or Failed. Only Failed reaches the
// owner's PipeError, at the end of Run.
TPipeThread::TStep TPipeThread::Fail(int error) {
    FErrorCode = error;
    return platform::IsPeerGone(error) ? TStep::Closed : TStep::Failed;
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
        // Checked before the subtraction below: the times are unsigned, so a passed deadline would
        // turn into an enormous wait.
        if (now >= deadline) return;
        platform::TPollItem item{FSocket.GetHandle(), platform::pwWrite};
        if (platform::WaitPoll({&item, 1}, static_cast<int>(deadline - now)) != 0) return;
    }
}

TPipeThread::TStep TPipeThread::ReadMessages() {
    // A bounded batch, so a chatty peer cannot starve the writes or the kill event.
    for (int batch = 0; batch < 64; ++batch) {
        // The size of the next packet is asked for first, so the buffer fits it exactly and the
        // packet is received in one piece. A size of zero is taken as the end of the connection.
        const platform::TIoResult next = FSocket.PeekSize();
        if (next.WouldBlock) return TStep::Continue;
        if (next.Error) return Fail(next.Error);
        if (next.Count == 0) return TStep::Closed;
        FRcvStream.Clear();
        FRcvStream.SetSize(next.Count);
        const platform::TIoResult got = FSocket.Receive(FRcvStream.Memory().data(), next.Count);
        if (got.Error) return Fail(got.Error);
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
        // The socket is polled for writing only while a packet waits for room, and the data event
        // only while none does. A socket with room is reported writable at every poll, and the
        // data event stays set as long as the queue holds anything, so polling either at the wrong
        // time would make this loop spin.
        platform::TPollItem items[3] = {
            {FKillEv->GetHandle(), platform::pwRead},
            {FSocket.GetHandle(), platform::pwRead | (FPendingWrite ? platform::pwWrite : 0u)},
            {FWriteQueue->GetDataEvent().GetHandle(), FPendingWrite ? 0u : platform::pwRead},
        };
        if (const int error = platform::WaitPoll(items, -1)) {
            FErrorCode = error;
            step = TStep::Failed;
            break;
        }
        // Looked at before the socket, so a busy peer cannot put off a kill. DrainQueued then
        // sends what is left, and nothing more is read.
        if (items[0].Ready) {
            Terminate();
            DrainQueued();
            break;
        }
        const unsigned socket = items[1].Ready;
        if (socket & (platform::pwRead | platform::pwHangup | platform::pwError)) {
            step = ReadMessages();
            if (step != TStep::Continue) break;
            // A hangup with data still readable is not the end yet: the next rounds read the rest
            // first. Once only the hangup or error remains, the socket's own error tells a failure
            // from an ordinary close.
            if ((socket & (platform::pwHangup | platform::pwError)) && !(socket & platform::pwRead)) {
                const int error = FSocket.TakeError();
                FErrorCode = error;
                step = error && !platform::IsPeerGone(error) ? TStep::Failed : TStep::Closed;
                break;
            }
        }
        if (FPendingWrite && (socket & platform::pwWrite)) step = WritePending();
    }
    if (step == TStep::Failed && FErrorCode != 0 && !platform::IsPeerGone(FErrorCode))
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
    TPipeListenThread(TPipeServer& server, platform::TLocalListener& socket,
                      std::shared_ptr<TPollEvent> killEvent)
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
                // An exception leaving a destructor would end the process, so one from the
                // dispatcher is swallowed. The count goes down after the report, because StopAll
                // stops serving the main thread once it reaches zero.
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
            platform::TPollItem items[2] = {{FKillEv->GetHandle(), platform::pwRead},
                                            {FSocket.GetHandle(), platform::pwRead}};
            // Waits without limit unless refusals are being counted; then the timeout makes the
            // count line come out even if no further client knocks.
            if (const int error = platform::WaitPoll(items, RefusalTimeout())) {
                FServer.ListenerError(error);
                return;
            }
            CheckRefusals();
            if (items[0].Ready) return;
            if (!items[1].Ready) continue;  // the refusal report was due, or a signal came
            platform::TLocalSocket client;
            int error = 0;
            switch (FSocket.Accept(client, error)) {
                case platform::TLocalListener::arAccepted:
                    break;
                case platform::TLocalListener::arNone:
                    continue;
                case platform::TLocalListener::arBusy: {
                    FServer.ListenerError(error);
                    // Out of resources for now: try again later rather than spin.
                    platform::TPollItem kill{FKillEv->GetHandle(), platform::pwRead};
                    platform::WaitPoll({&kill, 1}, 100);
                    continue;
                }
                case platform::TLocalListener::arFailed:
                    FServer.ListenerError(error);
                    return;
            }
            if (!FServer.AcceptPeer(client)) continue;
            // Closed at once rather than given a thread: a flood cannot starve the clients served.
            const std::size_t maxClients = FServer.GetMaxClients();
            if (maxClients && FServer.GetClientCount() >= maxClients) {
                client.Close();
                Refused();
                continue;
            }
            // Not taken (the loop is gone): closed as it goes out of scope.
            FServer.SendToMain([&] { FServer.AddWorkerThread(client); });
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
    // FLastReport moves even when there was nothing to write. Otherwise the report time would stay
    // in the past and RefusalTimeout would keep returning 0, so the listener would spin until the
    // burst ended.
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
    // Gives the milliseconds to the nearer of two moments, the end of the quiet period and the
    // next count line. With the nearer one 250 ms ahead it returns 250; when it has passed it
    // returns 0, so the poll comes back at once and CheckRefusals acts.
    int RefusalTimeout() const {
        if (!FRefusing) return -1;
        const std::uint64_t due =
            std::min(FLastRefusal + kPipeRefuseQuietMs, FLastReport + kPipeRefuseReportMs);
        const std::uint64_t now = NowAsInt64();
        return due > now ? static_cast<int>(due - now) : 0;
    }

    TPipeServer& FServer;
    platform::TLocalListener& FSocket;  // owned by the server
    std::shared_ptr<TPollEvent> FKillEv;
    // True from the first refusal until the quiet period has passed without another. This and the
    // fields below are used by the listening thread alone and need no lock.
    bool FRefusing = false;
    std::size_t FRefused = 0;  // since the last count line
    std::uint64_t FLastRefusal = 0;
    std::uint64_t FLastReport = 0;
};

// ---- Server -----------------------------------------------------------------------------------

TPipeServer::TPipeServer(IDispatcher* dispatcher)
    : FDispatcher(dispatcher ? dispatcher : MainDispatcher()), FKillEv(std::make_shared<TPollEvent>()) {
    if (!FDispatcher) throw EPipeException(kNoDispatcherError);
}

TPipeServer::~TPipeServer() {
    // Silences the disconnect handler, which could otherwise be called for a server being
    // destroyed. StopAll is called directly because DoShutdown does nothing when FActive is
    // already false, as it is after the listener ended on its own while connections still run.
    FDestroying = true;
    StopAll();
}

void TPipeServer::SetPipeName(const std::string& name) {
    // Setting the name it already has is accepted even while active; only a real change throws.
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
    // The call and what it refers to live on this stack: Send returns only once no copy of it can
    // still run, and hands back what it raised.
    FDispatcher->Send([this, &call] {
        // Counts calls now running on the main thread, which is how DoShutdown can tell that a
        // pipe thread is waiting for the handler that called it. The guard lowers it when a
        // handler throws as well.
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
    int error = 0;
    // Mode 0660 lets the owner and the group of the socket file connect; AcceptPeer then checks
    // each peer against that same group.
    switch (FListenSocket.Open(path, 0660, error)) {
        case platform::TLocalListener::orOpened:
            return;
        case platform::TLocalListener::orPathTooLong:
            throw EPipeException(fmt::sprintf(kPathTooLongError, path));
        case platform::TLocalListener::orNotASocket:
            throw EPipeException(fmt::sprintf(kNotASocketError, path));
        case platform::TLocalListener::orInUse:
            throw EPipeException(fmt::sprintf(kPipeInUseError, path));
        case platform::TLocalListener::orNoSocket:
            throw EPipeException(kSocketError + ErrnoText(error));
        case platform::TLocalListener::orCannotListen:
            break;
    }
    throw EPipeException(fmt::sprintf(kCannotListenError, path, ErrnoText(error)));
}

void TPipeServer::CloseListenSocket() {
    FListenSocket.Close();
}

// Lets in root, the server's own user, and members of the socket's group. The primary group comes
// with the credentials, so the other groups are looked up only if it does not match. A peer whose
// credentials cannot be read is refused.
bool TPipeServer::AcceptPeer(const platform::TLocalSocket& socket) const {
    platform::TPeerCredentials cred;
    if (socket.GetPeerCredentials(cred) != 0) return false;
    const std::uint32_t group = FListenSocket.GetGroup();
    if (cred.Uid == 0 || cred.Uid == platform::EffectiveUserId() || cred.Gid == group) return true;
    return socket.PeerHasGroup(group);
}

// Joins and deletes threads: all of them, or only those already finished, so that the join does
// not hold up the caller. FThreads and FListener are changed without a lock, so this belongs on
// the main thread, where AddWorkerThread also runs.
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
    if (FListener) throw EPipeException(kListenerRunningError);
    // StopAll leaves the shared kill event set, and a listener started with it set would quit at
    // its first poll.
    FKillEv->ResetEvent();
    OpenListenSocket();
    try {
        auto listener = std::make_unique<TPipeListenThread>(*this, FListenSocket, FKillEv);
        // Counted before the start, because the thread lowers the count itself when it ends and
        // may do so before Start returns. If Start throws, the thread never ran and the count is
        // taken back here.
        FThreadCount.Increment();
        try {
            listener->Start();
        } catch (...) {
            FThreadCount.Decrement();
            throw;
        }
        FListener = std::move(listener);
    } catch (...) {
        // By now the local listener object has been destroyed, so no thread still refers to the
        // socket being closed.
        CloseListenSocket();
        throw;
    }
    FActive = true;
}

void TPipeServer::DoShutdown() {
    // StopAll serves main-thread calls while it waits, so a handler may ask for a stop during a
    // stop; FInShutDown turns that into nothing.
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
    // Set before anything else: a client that the listener hands over while this waits is closed
    // by AddWorkerThread, and the listener's own farewell is ignored. The kill event then ends the
    // listener, and Disconnect(0) ends the connections.
    FInShutDown = true;
    FKillEv->SetEvent();
    Disconnect(0);
    // Pipe threads hand their last reports to the main thread: keep serving them while waiting.
    while (!FDispatcher->WaitPumping([this] { return FThreadCount.IsEmpty(); }, std::chrono::seconds(1))) {
    }
    // Joining is right only now: earlier, a thread could be waiting for the main thread to run its
    // call while the main thread waited for it, and neither would go on.
    ReapThreads(true);
    CloseListenSocket();
    {
        std::lock_guard g(FClientsLock);
        FClients.clear();
    }
    FActive = false;
    FInShutDown = false;
}

void TPipeServer::AddWorkerThread(platform::TLocalSocket& socket) {
    if (FInShutDown || !FActive) {
        socket.Close();
        return;
    }
    ReapThreads(false);
    TClientRecord record;
    std::unique_ptr<TPipeThread> thread;
    try {
        // Handles start at 1, which leaves 0 free: Disconnect takes it as every client, GetClient
        // returns it for none, and ListenerError passes it when no client is concerned.
        record.Pipe = gNextPipe++;
        record.KillEv = std::make_shared<TPollEvent>();
        record.Queue = std::make_shared<TWriteQueue>();
        record.State = std::make_shared<TClientState>();
        IPipeThreadOwner& owner = *this;
        thread = std::make_unique<TPipeThread>(owner, record.Pipe, std::move(socket), true, record.KillEv,
                                               record.Queue, FMaxMessageSize);
    } catch (...) {
        socket.Close();
        return;
    }
    {
        // Recorded before the thread starts, since its connect handler may write at once and Write
        // has to find the client by its handle.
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

// The queue is cleared and the handler called after the lock is released, so the handler may use
// methods that take FClientsLock, such as GetClient. A handle not found is ignored, so the handler
// runs once for a client at most.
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

// The listener object stays in FListener, since its thread is still waiting for this very call; a
// later ReapThreads joins it.
void TPipeServer::RemoveListenerThread() {
    if (FInShutDown) return;
    // The listener ended on its own: no longer listening; connections still run.
    CloseListenSocket();
    FActive = false;
}

void TPipeServer::PipeConnected(TPipeHandle pipe) {
    // The replay is entered inside the sent call so that ReplayThread is the main thread, the one
    // the handler writes from. Entered on the connection thread, it would leave those writes held
    // to the bound.
    SendToMain([&] {
        if (!OnPipeConnect) return;
        // The handshake: whatever it queues is not held against the client's bound.
        Replay(pipe, [&] {
            OnPipeConnect(this, pipe);
            return true;
        });
    });
}

// The connection thread waits until the handler returns, so messages of one client arrive in
// order, one at a time. The stream is reused or released afterwards, so a handler must copy what
// it wants to keep.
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

// The last call of a connection thread. The record is copied first, because its State is still
// needed for the log line once the client is removed. If the main thread never ran the removal,
// the record is erased here without the disconnect handler.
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

// Copies the record under the lock. The copy shares the queue, the events and the state, so they
// stay valid for the caller even if the client is removed meanwhile.
bool TPipeServer::FindClient(TPipeHandle pipe, TClientRecord& client) const {
    std::lock_guard g(FClientsLock);
    for (auto it = FClients.rbegin(); it != FClients.rend(); ++it)
        if (it->Pipe == pipe) {
            client = *it;
            return true;
        }
    return false;
}

// Zero lifts the limit, for either value. A new bound applies from the next write or end of replay
// on, not to what is already queued.
void TPipeServer::SetClientLimits(std::size_t maxPendingBytes, std::size_t maxClients) {
    FMaxPending = maxPendingBytes;
    FMaxClients = maxClients;
}

// Queues through the callback only if the client's backlog stays within the bound; a client that
// would pass it is dropped rather than kept waiting. Returns false for a client dropped now or
// earlier. The size must match what the callback adds to the queue.
bool TPipeServer::EnqueueBounded(const TClientRecord& client, std::size_t size,
                                 const std::function<void()>& enqueue) {
    TClientState& state = *client.State;
    {
        // Checked and queued under the queue's lock, so writers on many threads cannot pass the
        // bound together.
        auto guard = client.Queue->Lock();
        if (state.Dropped) return false;
        const std::size_t max = FMaxPending.load();
        // Writes by the replaying thread are counted but not held to the bound.
        if (state.Replaying > 0 && state.ReplayThread.load() == std::this_thread::get_id()) {
            state.Replayed += size;
        } else if (max) {
            // Live writes during a replay are held to the bound on top of what the replay queued.
            const std::size_t limit =
                AddSaturated(max, state.Allowance.load() + (state.Replaying > 0 ? state.Replayed.load() : 0));
            // The size is compared on its own first, so that limit - size cannot wrap. With a
            // limit of 100 and a size of 30, a queue of 70 is accepted and one of 71 drops the
            // client.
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

// Called with the queue's lock held. Dropped is set first so that no later write gets in and only
// the first call acts. The queue is emptied before the kill event, so DrainQueued finds nothing
// but a packet already taken off.
void TPipeServer::DropClient(const TClientRecord& client, std::size_t bound) {
    if (client.State->Dropped.exchange(true)) return;
    client.State->DropBound = bound;
    client.Queue->Clear();
    client.KillEv->SetEvent();
}

void TPipeServer::NotePending(const TWriteQueue& queue) {
    const std::size_t size = queue.GetDataSize();
    // Raises the peak only if this size is larger. A failed exchange reloads peak, so a higher
    // value from another thread is never overwritten by a lower one.
    std::size_t peak = FPeakPending.load();
    while (size > peak && !FPeakPending.compare_exchange_weak(peak, size)) {
    }
}

// Runs writes whose volume the server itself causes, such as the handshake, and afterwards lets
// that volume wait on top of the bound. Nested calls only raise the counter; the outermost one
// sets the start values and settles them. An unknown client still gets the callback run.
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
        // Runs when the callback throws too, so Replaying cannot stay raised. Example: with an old
        // allowance of 500, 300 bytes queued before and 400 replayed, 300 is carried over and the
        // new allowance is 700; under a bound of 1000 the client may then have 1700 waiting.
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

// The handles are copied first because Write takes FClientsLock itself. The newest client is
// served first, and the first failed write ends the loop with false.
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

// Sends the whole stream from its start, whatever its position. EnqueueBounded holds the queue's
// lock around the callback, so no other packet comes between start and end. The size counts each
// chunk as one packet, so kPipeChunkSize has to stay below kPipeMultiPacketSize; otherwise Enqueue
// would wrap each chunk in a start and end of its own.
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

// Only asks: the connection's thread sees the event, sends what it can and removes the record
// later, so the client may still be listed after this returns. Zero means all clients and succeeds
// even when there are none.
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

// Clients are in order of arrival, and an index shifts when an earlier one leaves. A caller
// stepping through them must therefore be ready for 0, even below a count it has just read.
TPipeHandle TPipeServer::GetClient(std::size_t index) const {
    std::lock_guard g(FClientsLock);
    return index < FClients.size() ? FClients[index].Pipe : 0;
}

std::size_t TPipeServer::GetClientCount() const {
    std::lock_guard g(FClientsLock);
    return FClients.size();
}

}  // namespace orvik
