/*
 * Tests the pipe transport bottom up. The first tests need no socket: writes go into a
 * TWriteQueue, come out as packets and are fed to a TPipeReassembler, so framing and joining are
 * checked against each other and against packet bytes written out by hand. The later ones run a
 * TPipeServer on a real socket in the data folder, with raw sockets or a separate peer as clients.
 * The test's own thread is the dispatcher's main thread there, so connect and message handlers run
 * while the test pumps, and a wait for their effect has to go through WaitPumping or the peer's
 * Wait.
 */
#include "foundation/Pipes.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "foundation/OSUnit.h"
#include "foundation/testing/PipeTestPeer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Spelled out byte by byte instead of built with MakeControlPacket, so a change to the wire format
// fails the tests. The length 16 is stored as four bytes, lowest first.
const Bytes kStartPacket = {0x10, 0, 0, 0, 'M', 'A', 'G', 'C', 'S', 'T', 'M', 'B', 'M', 'A', 'G', 'C'};
const Bytes kEndPacket = {0x10, 0, 0, 0, 'M', 'A', 'G', 'C', 'E', 'T', 'M', 'B', 'M', 'A', 'G', 'C'};

// Byte i is (i * 7 + seed) mod 256. 7 shares no factor with 256, so the run repeats after 256
// bytes, and 65534 is not a multiple of that: with seed 0 the first chunk starts at 0 and the
// second at 242, so swapped or missing chunks show in a comparison.
Bytes Pattern(std::size_t size, std::uint8_t seed = 0) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>((i * 7 + seed) & 0xFF);
    return b;
}

// Takes writes until Dequeue returns null and so leaves the queue empty. A write of no bytes still
// comes back as an object, so it does not end the loop early.
std::vector<Bytes> Drain(TWriteQueue& queue) {
    std::vector<Bytes> out;
    while (auto w = queue.Dequeue()) out.push_back(w->Buffer);
    return out;
}

// Refills one in-memory stream the way a reader does, by sizing its buffer and copying into it.
// The empty case skips memcpy, since an empty vector may hand out a null pointer.
TPipeStream& Packet(TPipeStream& stream, const Bytes& bytes) {
    stream.Clear();
    stream.SetSize(bytes.size());
    if (!bytes.empty()) std::memcpy(stream.Memory().data(), bytes.data(), bytes.size());
    return stream;
}

// Feeds packets through a reassembler; returns the messages it hands over.
std::vector<Bytes> Reassemble(const std::vector<Bytes>& packets, std::size_t limit = kPipeMaxMessageSize,
                              bool* spooledToFile = nullptr) {
    TPipeReassembler r(limit);
    TPipeStream packet;
    std::vector<Bytes> out;
    for (const auto& p : packets)
        r.Feed(Packet(packet, p), [&](TPipeStream& m) {
            // A message that came in one packet is handed over as that packet's own stream, while
            // a joined one arrives in another stream. Comparing addresses therefore reports the
            // backing of joined messages alone and leaves the flag as it was for single packets.
            if (spooledToFile && &m != &packet) *spooledToFile = m.IsFileBacked();
            // The stream is valid during the call only, so its bytes are copied out here.
            out.push_back(m.ReadAll());
        });
    return out;
}

TEST(PipeFraming, ControlPacketsAreRecognisedOnlyInTheirExactForm) {
    EXPECT_EQ(MakeControlPacket(TPipeControl::Start), kStartPacket);
    EXPECT_EQ(MakeControlPacket(TPipeControl::End), kEndPacket);
    Bytes other = kStartPacket;
    // Offset 8 is the control word, after four length bytes and the first MAGC. Both magics and
    // the length stay intact, so the packet is still a control packet, of kind Other.
    std::memcpy(other.data() + 8, "ABCD", 4);
    Bytes badLength = kStartPacket;
    badLength[0] = 17;
    Bytes badTail = kStartPacket;
    badTail[15] = 'X';
    Bytes longer = kStartPacket;
    longer.push_back(0);
    struct Case {
        Bytes packet;
        TPipeControl kind;
    };
    // The None cases each break one condition: a length field of 17 in a 16-byte packet, a wrong
    // last magic byte, 17 bytes that begin with a valid packet, 15 bytes, and 16 bytes of plain
    // data.
    for (const auto& c :
         std::vector<Case>{{kStartPacket, TPipeControl::Start},
                           {kEndPacket, TPipeControl::End},
                           {other, TPipeControl::Other},
                           {badLength, TPipeControl::None},
                           {badTail, TPipeControl::None},
                           {longer, TPipeControl::None},
                           {Bytes(kStartPacket.begin(), kStartPacket.end() - 1), TPipeControl::None},
                           {Pattern(16), TPipeControl::None}})
        EXPECT_EQ(GetControlPacket(c.packet), c.kind) << c.packet.size();
}

TEST(PipeFraming, LargeWritesAreChunkedAndJoinBackByteForByte) {
    struct Case {
        std::size_t size;
        std::vector<std::size_t> chunks;  // empty: one packet
    };
    // The sizes sit on the framing's edges. 65534 bytes still fit one packet, while 65535 become
    // chunks of 65534 and 1. 131068 is exactly two chunks and must not be followed by an empty
    // third one, and 200000 leaves 200000 - 3 * 65534 = 3398 for the last.
    for (const auto& c : std::vector<Case>{{1, {}},
                                           {65534, {}},
                                           {65535, {65534, 1}},
                                           {70000, {65534, 4466}},
                                           {131068, {65534, 65534}},
                                           {200000, {65534, 65534, 65534, 3398}}}) {
        SCOPED_TRACE(c.size);
        TWriteQueue queue;
        const Bytes data = Pattern(c.size, static_cast<std::uint8_t>(c.size));
        queue.Enqueue(AllocPipeWrite(data.data(), data.size()));
        const auto packets = Drain(queue);
        if (c.chunks.empty()) {
            ASSERT_EQ(packets.size(), 1u);
            EXPECT_EQ(packets[0], data);
        } else {
            // The two extra packets are the start and end markers, which is why chunk i is found
            // at index i + 1 below.
            ASSERT_EQ(packets.size(), c.chunks.size() + 2);
            EXPECT_EQ(packets.front(), kStartPacket);
            EXPECT_EQ(packets.back(), kEndPacket);
            for (std::size_t i = 0; i < c.chunks.size(); ++i) EXPECT_EQ(packets[i + 1].size(), c.chunks[i]);
        }
        bool spooled = false;
        const auto messages = Reassemble(packets, kPipeMaxMessageSize, &spooled);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0], data);
        // Joined messages are expected in a temporary file. CreateTempBacking falls back to memory
        // when it cannot make one, so this also needs a writable place for temporary files.
        EXPECT_EQ(spooled, !c.chunks.empty());
    }
}

TEST(PipeFraming, ReassemblyHandlesStrayAndBrokenSequences) {
    // b has the length of a control packet but not its content, so it must pass as data.
    const Bytes a = Pattern(100, 1), b = Pattern(16, 2), c = Pattern(300, 3);
    Bytes other = kStartPacket;
    std::memcpy(other.data() + 8, "XXXX", 4);
    struct Case {
        const char* name;
        std::vector<Bytes> packets;
        std::vector<Bytes> messages;
        std::size_t limit = kPipeMaxMessageSize;
    };
    // Each case lists the packets fed and the messages expected. With a limit of 350, chunks of
    // 300 and 100 bytes go over and nothing of them is delivered, yet b after the end packet is,
    // which shows that discarding stops there. 300 and 50 bytes make exactly 350 and pass. After
    // an unknown control word the reader is outside a multi-packet message again, so c counts as a
    // message of its own.
    for (const auto& t : std::vector<Case>{
             {"end without start is ignored", {kEndPacket, a}, {a}},
             {"16 bytes that are not a control packet are data", {b}, {b}},
             {"second start drops the partial message", {kStartPacket, a, kStartPacket, c, kEndPacket}, {c}},
             {"other control word drops the partial message", {kStartPacket, a, other, c}, {c}},
             {"joined message over the limit is dropped whole",
              {kStartPacket, c, a, kEndPacket, b},
              {b},
              350},
             {"message at the limit passes",
              {kStartPacket, c, Pattern(50), kEndPacket},
              {[&] {
                  Bytes j = c;
                  const Bytes tail = Pattern(50);
                  j.insert(j.end(), tail.begin(), tail.end());
                  return j;
              }()},
              350},
         }) {
        SCOPED_TRACE(t.name);
        EXPECT_EQ(Reassemble(t.packets, t.limit), t.messages);
    }
}

TEST(PipeWriteQueue, EventsFollowTheListAndClearReleasesAnEmptyWaiter) {
    TWriteQueue queue;
    EXPECT_TRUE(queue.GetEmpty());
    EXPECT_TRUE(queue.GetEmptyEvent().IsSet());
    EXPECT_FALSE(queue.GetDataEvent().IsSet());
    const Bytes small = Pattern(10);
    queue.Enqueue(AllocPipeWrite(small.data(), small.size()));
    // A null write must leave no trace; the size checked below has no share for it.
    queue.Enqueue(nullptr);
    const Bytes big = Pattern(70000);
    queue.Enqueue(AllocPipeWrite(big.data(), big.size()));
    // Five nodes are queued: the small write, two 16-byte control packets and the two chunks of
    // the 70000 bytes. Each costs its data plus 28, which makes 38 + 88 + 65562 + 4494 = 70182.
    EXPECT_EQ(queue.GetDataSize(), (10 + 28) + (16 + 28) * 2 + (65534 + 28) + (4466 + 28));
    // With a timeout of 0 poll reports the state of the event without waiting. The same descriptor
    // is polled again after Clear, when it must no longer be readable.
    pollfd fd{queue.GetDataEvent().GetHandle(), POLLIN, 0};
    EXPECT_EQ(::poll(&fd, 1, 0), 1);
    EXPECT_FALSE(queue.GetEmptyEvent().IsSet());

    std::atomic<bool> released{false};
    // The waiter may start before or after Clear. The result is the same either way, because the
    // event stays set for as long as the queue is empty; if Clear did not set it, the wait would
    // time out and return false.
    std::thread waiter([&] { released = queue.GetEmptyEvent().WaitFor(30s); });
    queue.Clear();
    waiter.join();
    EXPECT_TRUE(released);
    EXPECT_TRUE(queue.GetEmpty());
    EXPECT_EQ(queue.GetDataSize(), 0u);
    EXPECT_EQ(::poll(&fd, 1, 0), 0);
    EXPECT_EQ(queue.Dequeue(), nullptr);
}

TEST(PipeWriteQueue, ConcurrentLargeWritesNeverInterleave) {
    TWriteQueue queue;
    constexpr int kWrites = 20;
    std::vector<std::thread> writers;
    for (std::uint8_t fill : {0x11, 0x22, 0x33})
        writers.emplace_back([&queue, fill] {
            // 100000 bytes become four packets: start, 65534 bytes, 34466 bytes and end. The three
            // writers thus queue 3 * 20 * 4 = 240 packets.
            const Bytes data(100000, fill);
            for (int i = 0; i < kWrites; ++i) queue.Enqueue(AllocPipeWrite(data.data(), data.size()));
        });
    for (auto& w : writers) w.join();
    const auto packets = Drain(queue);
    ASSERT_EQ(packets.size(), 3u * kWrites * 4);
    // Which writer comes next is not fixed, so the fill byte is read from the group's first chunk.
    // The second chunk must carry the same one, or another writer got in between.
    for (std::size_t i = 0; i < packets.size(); i += 4) {
        EXPECT_EQ(packets[i], kStartPacket);
        EXPECT_EQ(packets[i + 3], kEndPacket);
        const std::uint8_t fill = packets[i + 1][0];
        EXPECT_EQ(packets[i + 1], Bytes(65534, fill));
        EXPECT_EQ(packets[i + 2], Bytes(100000 - 65534, fill));
    }
}

// Writes of every size around the edges of the queue's pages come back whole and in order, and
// the queue holds pages for what waits only: a backlog sent or cleared goes back to the system.
TEST(PipeWriteQueue, WritesAcrossPageEdgesComeBackWholeAndSentPagesAreUnmapped) {
    // Held pages are compared with this starting value, so the checks count just what the queue
    // under test maps.
    const std::size_t base = platform::HeldPageBytes();
    TWriteQueue queue;
    EXPECT_EQ(platform::HeldPageBytes(), base) << "an unused queue maps nothing";
    std::vector<Bytes> written;
    std::uint8_t seed = 0;
    // A record is a 4-byte length and then the data, so a write of segment size less 4 takes
    // exactly one segment's worth of bytes, and the tiny sizes shift where the following records
    // meet an edge, lengths included. Sizes are capped at one chunk, since a larger write would be
    // split and no longer match its entry one to one.
    for (std::size_t size : {std::size_t(0), std::size_t(1), kPipeQueueSegmentSize - 8, std::size_t(3),
                             kPipeQueueSegmentSize - 4, kPipeChunkSize, std::size_t(4), kPipeChunkSize - 1,
                             std::size_t(2), kPipeQueueSegmentSize, std::size_t(500)})
        written.push_back(Pattern(std::min(size, kPipeChunkSize), seed++));
    for (int round = 0; round < 3; ++round)  // the later rounds start inside a page
        for (const auto& w : written) queue.Enqueue(AllocPipeWrite(w.data(), w.size()));
    const std::size_t queued = queue.GetDataSize();
    // Three rounds of 11 writes are counted with at most 28 bytes of overhead each. Taking off 33
    // * 28 leaves no more than the data itself, which the pages must hold at the least.
    EXPECT_GE(platform::HeldPageBytes() - base, queued - 33 * 28);
    // The 4-byte lengths take less room than the counted overhead, so the one segment on top
    // allows for the unfilled end of the last one.
    EXPECT_LE(platform::HeldPageBytes() - base, queued + kPipeQueueSegmentSize);

    for (int round = 0; round < 2; ++round)
        for (const auto& w : written) {
            auto got = queue.Dequeue();
            ASSERT_NE(got, nullptr);
            ASSERT_EQ(got->Buffer, w) << "size " << w.size();
        }
    // One of three rounds is still queued. The two extra segments cover the partly read first one
    // and the partly filled last one.
    EXPECT_LE(platform::HeldPageBytes() - base, queued / 3 + 2 * kPipeQueueSegmentSize)
        << "pages already sent are still held";
    EXPECT_EQ(Drain(queue), written);
    EXPECT_EQ(platform::HeldPageBytes() - base, kPipeQueueSegmentSize) << "one page run kept to write on";
    // This write goes into the queue after draining has left it one segment. Clear must give back
    // that one too, where draining keeps it.
    queue.Enqueue(AllocPipeWrite(written[9].data(), written[9].size()));
    queue.Clear();
    EXPECT_EQ(platform::HeldPageBytes(), base);
}

// ---- Server over a real socket ----------------------------------------------------------------

class PipeServerTest : public ::testing::Test {
protected:
    // Lives in the fixture and so outlives the server, a local of the test body that posts its
    // events here.
    TPlainDispatcher FDispatcher;
};

// Returns the descriptor, or -1 when connecting fails. A connect succeeds once the kernel has put
// it in the listener's backlog, so a valid descriptor does not yet mean that the server serves
// this client.
int ConnectClient(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// What a client has heard so far: nothing yet, a message, or the end of the connection.
enum class THeard { Nothing, Message, Closed };
// Looks without blocking and consumes the packet it finds. A would-block or interrupted call means
// nothing was heard yet; any other error counts as the end, because a closed connection may show
// up as a reset.
THeard Hear(int fd) {
    char buf[64];
    const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n > 0) return THeard::Message;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return THeard::Closed;
    return THeard::Nothing;
}

TEST_F(PipeServerTest, PipeNameRules) {
    TPipeServer server(&FDispatcher);
    EXPECT_EQ(server.GetPipeName(), "pipeperver");
    // Either slash, an empty name and 257 characters are refused. 256 is the longest name
    // accepted, as the call after the loop shows.
    for (const std::string& bad :
         {std::string("a\\b"), std::string(), std::string(257, 'p'), std::string("a/b")}) {
        try {
            server.SetPipeName(bad);
            ADD_FAILURE() << "accepted " << bad;
        } catch (const EPipeException& e) {
            EXPECT_STREQ(e.what(), "Invalid pipe name specified!");
        }
    }
    server.SetPipeName(std::string(256, 'p'));
    server.SetPipeName("unit_pipe");
    // Handle 0 stands for every client and succeeds even when there are none, while an unknown
    // handle is an error.
    EXPECT_TRUE(server.Disconnect(0));
    EXPECT_FALSE(server.Disconnect(12345));
    server.SetActive(true);
    server.SetPipeName("unit_pipe");  // unchanged: ignored
    try {
        server.SetPipeName("other");
        ADD_FAILURE();
    } catch (const EPipeException& e) {
        EXPECT_STREQ(e.what(), "Cannot change property while server is active!");
    }
    struct stat st {};
    ASSERT_EQ(::lstat(server.GetPipePath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask strips the file type and leaves the permission bits: read and write for owner and
    // group, nothing for others.
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    server.SetActive(false);
    EXPECT_NE(::lstat(server.GetPipePath().c_str(), &st), 0) << "socket file left behind";
}

TEST_F(PipeServerTest, ConnectHandlerWritesComeFirstAndLargeWritesAreFramedOnTheWire) {
    TPipeServer server(&FDispatcher);
    server.SetPipeName("unit_pipe");
    // big needs four packets on the wire. The other one is sent below as a prefix of 2 bytes plus
    // 65532, together 65534, the most that still travels as one packet, so it shows that the
    // prefix counts towards the limit.
    const Bytes big = Pattern(70000, 5), edge = Pattern(65534, 9);
    std::vector<TPipeHandle> disconnected;
    server.OnPipeConnect = [&](TPipeServer* s, TPipeHandle pipe) {
        EXPECT_TRUE(FDispatcher.IsMainThread());
        s->Write(pipe, "hello", 5);
        s->Write(pipe, big.data(), big.size());
        s->Write(pipe, "p-", 2, edge.data(), edge.size() - 2);
        TPipeStream stream;
        stream.Append("0123456789", 10);
        // Moves the position off the start to show that SendStream sends from 0 regardless. The
        // stream dies with this handler, so its content has to be copied by the time the call
        // returns.
        stream.SetPosition(4);
        s->SendStream(pipe, &stream);  // whole, and framed however small
    };
    server.OnPipeDisconnect = [&](TPipeServer*, TPipeHandle pipe) { disconnected.push_back(pipe); };
    server.SetActive(true);

    // Nine packets are due: 1 for hello, 4 for the large write, 1 for the prefixed one and 3 for
    // the stream.
    test::TPipePeer peer(server.GetPipePath(), 9);
    ASSERT_TRUE(peer.Wait(FDispatcher)) << peer.Output();
    const auto messages = peer.Messages();
    ASSERT_EQ(messages.size(), 9u) << peer.Output();
    EXPECT_EQ(messages[0], Bytes({'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(messages[1], kStartPacket);
    EXPECT_EQ(messages[2], Bytes(big.begin(), big.begin() + 65534));
    EXPECT_EQ(messages[3], Bytes(big.begin() + 65534, big.end()));
    EXPECT_EQ(messages[4], kEndPacket);
    Bytes prefixed = {'p', '-'};
    prefixed.insert(prefixed.end(), edge.begin(), edge.end() - 2);
    EXPECT_EQ(messages[5], prefixed);
    EXPECT_EQ(messages[6], kStartPacket);
    EXPECT_EQ(messages[7], Bytes({'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}));
    EXPECT_EQ(messages[8], kEndPacket);

    ASSERT_TRUE(FDispatcher.WaitPumping([&] { return disconnected.size() == 1; }, 30s));
    EXPECT_EQ(server.GetClientCount(), 0u);
    EXPECT_FALSE(server.Write(disconnected[0], "x", 1)) << "a gone client takes no writes";
}

TEST_F(PipeServerTest, ReceivedMessagesAreJoinedAndShutdownClosesClients) {
    TPipeServer server(&FDispatcher);
    server.SetPipeName("unit_pipe");
    std::vector<Bytes> received;
    TPipeHandle client = 0;
    server.OnPipeConnect = [&](TPipeServer*, TPipeHandle pipe) { client = pipe; };
    server.OnPipeMessage = [&](TPipeServer*, TPipeHandle, TPipeStream& m) {
        received.push_back(m.ReadAll());
    };
    int disconnects = 0;
    server.OnPipeDisconnect = [&](TPipeServer*, TPipeHandle) { ++disconnects; };
    server.SetActive(true);

    // A plain client of our own: writes one small and one framed message.
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, server.GetPipePath().c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // Serves as the client's framing here. The large write becomes start, 65534, 65534, 18932 and
    // end, so six packets go out and two messages must arrive.
    TWriteQueue queue;
    const Bytes big = Pattern(150000, 4);
    queue.Enqueue(AllocPipeWrite("abc", 3));
    queue.Enqueue(AllocPipeWrite(big.data(), big.size()));
    while (auto w = queue.Dequeue())
        ASSERT_EQ(::send(fd, w->Buffer.data(), w->GetCount(), 0), ssize_t(w->GetCount()));
    ASSERT_TRUE(FDispatcher.WaitPumping([&] { return received.size() == 2; }, 30s));
    EXPECT_EQ(received[0], Bytes({'a', 'b', 'c'}));
    EXPECT_EQ(received[1], big);
    EXPECT_EQ(server.GetClient(0), client);

    server.SetActive(false);
    EXPECT_FALSE(server.GetActive());
    // Nothing is pumped after SetActive(false), so the disconnect event has to be delivered before
    // that call returns.
    EXPECT_EQ(disconnects, 1);
    char buf[16];
    EXPECT_EQ(::recv(fd, buf, sizeof(buf), 0), 0) << "the client sees the end of the connection";
    ::close(fd);
}

TEST_F(PipeServerTest, SecondServerLeavesALiveSocketAloneButReplacesAStaleOne) {
    const std::string path = PipePath("unit_pipe");
    {
        // A socket file nobody listens on (a crashed server's) is taken over.
        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path.c_str());
        // bind creates the socket file and closing the descriptor does not remove it. With no
        // listener behind it, a connect to the path is refused, which is how a stale file differs
        // from a live one.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        ::close(fd);
    }
    TPipeServer first(&FDispatcher);
    first.SetPipeName("unit_pipe");
    int connects = 0;
    first.OnPipeConnect = [&](TPipeServer* s, TPipeHandle pipe) {
        ++connects;
        s->Write(pipe, "first", 5);
    };
    first.SetActive(true);
    struct stat before {};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    {
        TPipeServer second(&FDispatcher);
        second.SetPipeName("unit_pipe");
        EXPECT_THROW(second.SetActive(true), EPipeException);
        EXPECT_FALSE(second.GetActive());
    }
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    // Replacing the file would give a new one in its place, so the inode is compared as well as
    // the first server's ability to answer.
    EXPECT_EQ(after.st_ino, before.st_ino);

    test::TPipePeer peer(path, 1);
    ASSERT_TRUE(peer.Wait(FDispatcher)) << peer.Output();
    ASSERT_EQ(peer.Messages().size(), 1u) << peer.Output();
    EXPECT_EQ(peer.Messages()[0], Bytes({'f', 'i', 'r', 's', 't'}));

    // Something that is not a socket is never removed.
    first.SetActive(false);
    test::WriteFile(path, "keep");
    EXPECT_THROW(first.SetActive(true), EPipeException);
    EXPECT_EQ(test::ReadFile(path), "keep");
    ::unlink(path.c_str());
}

TEST_F(PipeServerTest, OtherUsersCannotConnect) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as nobody";
    TPipeServer server(&FDispatcher);
    server.SetPipeName("unit_pipe");
    int connects = 0;
    server.OnPipeConnect = [&](TPipeServer* s, TPipeHandle pipe) {
        ++connects;
        s->Write(pipe, "hi", 2);
    };
    server.SetActive(true);
    // Open the folders on the way, so only the socket's own mode and the credential check stand.
    for (const std::string& dir : {test::TempRoot(), test::TempRoot() + "/data", GetAppDataPath()})
        ::chmod(dir.c_str(), 0711);
    ::chmod(test::PipePeerScriptPath().c_str(), 0644);
    // Clearing the supplementary groups matters because members of the socket's group may connect.
    const std::string asNobody = "setpriv --reuid=nobody --regid=nogroup --clear-groups";

    test::TPipePeer denied(server.GetPipePath(), 1, "-", asNobody);
    ASSERT_TRUE(denied.Wait(FDispatcher));
    // With mode 0660 the connect itself fails. Further down, with 0666, it succeeds and the server
    // then closes the connection, which the peer reports as closed.
    EXPECT_EQ(denied.Output(), "denied\n");

    // With the mode opened up, the peer check still turns the stranger away unanswered.
    ::chmod(server.GetPipePath().c_str(), 0666);
    test::TPipePeer refused(server.GetPipePath(), 1, "-", asNobody);
    ASSERT_TRUE(refused.Wait(FDispatcher));
    EXPECT_EQ(refused.Output(), "closed\n");
    EXPECT_EQ(connects, 0);

    test::TPipePeer owner(server.GetPipePath(), 1);
    ASSERT_TRUE(owner.Wait(FDispatcher));
    // The peer prints messages in hexadecimal: 68 69 is "hi".
    EXPECT_EQ(owner.Output(), "6869\n");
    EXPECT_EQ(connects, 1);
}

TEST_F(PipeServerTest, ClientsOverTheCapAreClosedAtOnceWithOneReportPerBurst) {
    test::TLogCaptureScope logs;
    TPipeServer server(&FDispatcher);
    server.SetPipeName("unit_pipe");
    server.SetClientLimits(kPipeDefaultMaxPending, 4);
    // Refused clients connect successfully too, so the greeting is what tells a served client from
    // one that is closed.
    server.OnPipeConnect = [](TPipeServer* s, TPipeHandle pipe) { s->Write(pipe, "hi", 2); };
    server.SetActive(true);

    // Connects `count` clients at once; keeps the served ones, closes the refused ones.
    std::vector<int> served;
    auto connectMany = [&](int count) {
        std::vector<int> fds;
        for (int i = 0; i < count; ++i) {
            const int fd = ConnectClient(server.GetPipePath());
            EXPECT_GE(fd, 0);
            if (fd >= 0) fds.push_back(fd);
        }
        std::vector<THeard> heard(fds.size(), THeard::Nothing);
        // Each client is asked until its first answer, which is then kept, since a served client
        // has nothing more to read after its greeting.
        EXPECT_TRUE(FDispatcher.WaitPumping(
            [&] {
                bool all = true;
                for (std::size_t i = 0; i < fds.size(); ++i) {
                    if (heard[i] == THeard::Nothing) heard[i] = Hear(fds[i]);
                    all = all && heard[i] != THeard::Nothing;
                }
                return all;
            },
            30s));
        std::size_t refused = 0;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (heard[i] == THeard::Message) {
                served.push_back(fds[i]);
            } else {
                ++refused;
                ::close(fds[i]);
            }
        }
        return refused;
    };
    const auto refusing = fmt::sprintf(kPipeClientsRefusing, "unit_pipe", 4);
    auto refusedLine = [](int count) { return fmt::sprintf(kPipeClientsRefused, "unit_pipe", count); };

    EXPECT_EQ(connectMany(10), 6u);
    EXPECT_EQ(served.size(), 4u);
    EXPECT_EQ(server.GetClientCount(), 4u);
    // The count is written after a quiet time of kPipeRefuseQuietMs. Waiting for it also separates
    // the bursts: clients that came sooner would be added to the first count.
    ASSERT_TRUE(logs.Capture().WaitFor(refusedLine(6), 1, 30000)) << "the count comes once the burst is over";
    // A later burst is reported afresh.
    EXPECT_EQ(connectMany(2), 2u);
    ASSERT_TRUE(logs.Capture().WaitFor(refusedLine(2), 1, 30000));
    EXPECT_EQ(logs.Capture().CountLine(refusing), 2u);
    // Each of the two bursts gives one line when refusing starts and one with the count.
    EXPECT_EQ(logs.Capture().Count("\"unit_pipe\""), 4u) << "two lines a burst, none a client";

    // Once the served clients leave, a new one is served as before.
    for (int fd : served) ::close(fd);
    served.clear();
    // A place becomes free when the server has removed the client on the main thread, not when the
    // client closes its end, so the next connect has to wait for that.
    ASSERT_TRUE(FDispatcher.WaitPumping([&] { return server.GetClientCount() == 0; }, 30s));
    EXPECT_EQ(connectMany(1), 0u);
    EXPECT_EQ(served.size(), 1u);
    for (int fd : served) ::close(fd);
}

TEST_F(PipeServerTest, AKilledConnectionStillSendsWhatWasQueuedBeforeTheKill) {
    TPipeServer server(&FDispatcher);
    server.SetPipeName("unit_pipe");
    constexpr int kMessages = 20;  // well within the socket's own buffer: no wait on the reader
    server.OnPipeConnect = [&](TPipeServer* s, TPipeHandle pipe) {
        for (int i = 0; i < kMessages; ++i) {
            const Bytes m = Pattern(1000, static_cast<std::uint8_t>(i));
            s->Write(pipe, m.data(), m.size());
        }
        // Disconnects in the same handler that queued the writes, so the connection is killed with
        // messages possibly still waiting. They have to go out in the kPipeKillDrainMs it is
        // given.
        s->Disconnect(pipe);
    };
    server.SetActive(true);
    test::TPipePeer peer(server.GetPipePath(), -1);
    ASSERT_TRUE(peer.Wait(FDispatcher)) << peer.Output();
    const auto messages = peer.Messages();
    ASSERT_EQ(messages.size(), std::size_t(kMessages)) << peer.Output();
    for (int i = 0; i < kMessages; ++i) EXPECT_EQ(messages[i], Pattern(1000, static_cast<std::uint8_t>(i)));
    EXPECT_EQ(peer.Lines().back(), "closed");
}

// A client that reads in bursts, letting up to nine tenths of the bound wait between them, is never
// dropped and gets every write in order.
TEST_F(PipeServerTest, AClientThatReadsSlowlyIsNeverDropped) {
    TPipeServer server(&FDispatcher);
    server.SetPipeName("unit_pipe");
    constexpr std::size_t kBound = 1 << 20;
    server.SetClientLimits(kBound, kPipeDefaultMaxClients);
    std::atomic<TPipeHandle> pipe{0};
    server.OnPipeConnect = [&](TPipeServer*, TPipeHandle p) { pipe = p; };
    server.SetActive(true);
    const int fd = ConnectClient(server.GetPipePath());
    ASSERT_GE(fd, 0);
    // Makes a blocking read give up after 60 seconds, so a lost message fails the test instead of
    // hanging it.
    const timeval limit{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    ASSERT_TRUE(FDispatcher.WaitPumping([&] { return pipe != 0; }, 30s));

    constexpr std::size_t kSize = 1000;
    const std::size_t cost = TWriteQueue::QueuedSize(kSize);
    std::uint32_t sent = 0, heard = 0;
    // Includes what already sits in the socket's buffer, so the server's own queue holds no more
    // than this.
    std::size_t waiting = 0;  // written, not yet read
    const auto read = [&] {
        // One byte more than a message, so that an oversized packet is noticed instead of being
        // cut to the expected length.
        Bytes m(kSize + 1);
        const ssize_t n = ::recv(fd, m.data(), m.size(), 0);
        if (n != static_cast<ssize_t>(kSize)) return false;
        std::uint32_t stamp = 0;
        std::memcpy(&stamp, m.data(), sizeof(stamp));
        if (stamp != heard++) return false;
        waiting -= cost;
        return true;
    };
    for (int round = 0; round < 5; ++round) {
        // A write costs 1000 + 28 bytes. The first round puts 918 of them, 943704 bytes, against
        // nine tenths of the bound, 943718. Reading down to a tenth then takes 816 and leaves 102
        // for the next round.
        for (; waiting + cost <= kBound * 9 / 10; ++sent, waiting += cost) {
            Bytes m = Pattern(kSize, static_cast<std::uint8_t>(sent));
            // The first four bytes carry the message's number, which the reader compares with its
            // own count to detect loss and reordering.
            std::memcpy(m.data(), &sent, sizeof(sent));
            ASSERT_TRUE(server.Write(pipe, m.data(), m.size())) << "dropped in round " << round;
        }
        while (waiting > kBound / 10) ASSERT_TRUE(read()) << "message " << heard;
    }
    while (heard < sent) ASSERT_TRUE(read()) << "message " << heard;
    EXPECT_EQ(server.GetClientCount(), 1u);
    EXPECT_GT(server.GetPeakPendingBytes(), kBound / 2) << "the queue itself never held much";
    ::close(fd);
}

// The bytes waiting for a client that stopped reading go back to the system as it is dropped, not
// only to the heap (which would keep them).
TEST_F(PipeServerTest, ADroppedClientsBacklogGoesBackToTheSystem) {
    const std::size_t base = platform::HeldPageBytes();
    TPipeServer server(&FDispatcher);
    server.SetPipeName("unit_pipe");
    constexpr std::size_t kBound = 1 << 20;
    server.SetClientLimits(kBound, kPipeDefaultMaxClients);
    std::atomic<TPipeHandle> pipe{0};
    server.OnPipeConnect = [&](TPipeServer*, TPipeHandle p) { pipe = p; };
    server.SetActive(true);
    const int fd = ConnectClient(server.GetPipePath());  // never reads
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(FDispatcher.WaitPumping([&] { return pipe != 0; }, 30s));
    const Bytes record = Pattern(1000);
    std::size_t writes = 0, held = 0;
    // Write returns false once the client has been dropped. At 1028 bytes a record the bound takes
    // about 1020 of them, plus what the socket's buffer absorbs, so the limit of 100000 just stops
    // a loop that would not end.
    while (server.Write(pipe, record.data(), record.size())) {
        // Sampled while writing, because the drop empties the queue and the peak could not be seen
        // afterwards.
        held = std::max(held, platform::HeldPageBytes() - base);
        ASSERT_LT(++writes, 100000u) << "never dropped";
    }
    EXPECT_GT(held, kBound / 2);
    // Checked before anything is pumped: the pages must be gone when the failing Write returns,
    // not later when the client is removed on the main thread.
    EXPECT_EQ(platform::HeldPageBytes(), base) << "the dropped client's backlog is still held";
    ASSERT_TRUE(FDispatcher.WaitPumping([&] { return server.GetClientCount() == 0; }, 60s));
    EXPECT_EQ(platform::HeldPageBytes(), base);
    ::close(fd);
}

}  // namespace
}  // namespace orvik
