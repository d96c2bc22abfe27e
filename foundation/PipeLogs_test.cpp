/*
 * Runs the log socket server against real local clients and checks the messages they receive: the
 * version first, then the sources document, then cached records, then live ones. The tests built
 * on the fixture share its dispatcher and pump it while they wait. Records enter either straight
 * through Send or through a hub and the server's consumer, and small parsers here turn messages
 * back into source and text. Later tests put the server under load: replays racing with a logging
 * thread, a client that never reads, and a replay bigger than the bound on pending bytes.
 */
#include "foundation/PipeLogs.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "foundation/testing/PipeTestPeer.h"
#include "tests/support/LogCapture.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The top byte is cast before its shift because a uint8_t promotes to signed int, where 0x80 or
// more shifted by 24 would reach the sign bit. Bounds are not checked, so the caller must know
// that four bytes exist from `at`.
std::uint32_t U32(const Bytes& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// The text of a string record at `at`, back to UTF-8 (the tests use ASCII and known Cyrillic).
std::string PipeString(const Bytes& m, std::size_t at) {
    const std::uint32_t length = U32(m, at);
    std::u16string units;
    // The length counts its own four bytes and the two-byte terminator, so the text lies between
    // at + 4 and at + length - 2. A two-character text has length 10, and with at = 0 the loop
    // reads the units at 4 and 6.
    for (std::size_t i = at + 4; i + 1 < at + length - 2; i += 2)
        units.push_back(static_cast<char16_t>(m[i] | (m[i + 1] << 8)));
    std::string out;
    for (char16_t u : units) {
        if (u < 0x80) {
            out += static_cast<char>(u);
        } else {
            // The two-byte UTF-8 form covers U+0080 to U+07FF, so test texts must stay within that
            // range. Ж (U+0416) becomes D0 96.
            out += static_cast<char>(0xC0 | (u >> 6));
            out += static_cast<char>(0x80 | (u & 0x3F));
        }
    }
    return out;
}

struct TLogged {
    std::string Source, Text;
    bool operator==(const TLogged&) const = default;
};

TLogged ParseRecord(const Bytes& m) {
    EXPECT_EQ(U32(m, 4), 3u);
    const std::size_t nameLength = U32(m, 20);
    // The name record follows the 20 fixed bytes and its length field spans the whole record, so
    // adding it gives the offset of the text. For "ABCD" the name record takes 14 bytes and the
    // text starts at 34.
    return {PipeString(m, 20), PipeString(m, 20 + nameLength)};
}

class LogsPipeTest : public ::testing::Test {
protected:
    std::size_t Accepted() {
        auto guard = FServer.Lock();
        return FServer.GetClients().size();
    }
    // Bypasses the hub, so a record reaches the cache and the clients without a registered
    // consumer. The fixed time stamp keeps messages repeatable.
    void Log(const std::string& source, const std::string& text) {
        FServer.Send(TChannelLogRecord(source, TDateTime(2), text));
    }
    std::string Path() { return FServer.GetPipeServer().GetPipePath(); }

    // Declared before FServer, which is given its address: members are built in this order and
    // destroyed in reverse, so the dispatcher outlives the server.
    TPlainDispatcher FDispatcher;
    TLogsPipeServer FServer{&FDispatcher};
};

TEST_F(LogsPipeTest, NewClientGetsVersionThenApplicationOnlySourcesThenLiveRecords) {
    ASSERT_TRUE(FServer.GetPipeServer().GetActive()) << FServer.GetStartError();
    EXPECT_EQ(FServer.GetPipeServer().GetPipeName(), "orvikpipe");

    // Through the hub, as logging delivers.
    auto hub = std::make_shared<TLogs>();
    hub->AddConsumer(FServer.GetLogsConsumer());
    test::TPipePeer peer(Path(), 3);
    // Logging waits until the client is accepted, so that the marker is delivered as a live record
    // and not as part of a replay.
    ASSERT_TRUE(FDispatcher.WaitPumping([&] { return Accepted() == 1; }, 30s));
    hub->AddLog(std::make_shared<TAppLogRecord>("APPLICATION", TDateTime(0), "marker"));
    ASSERT_TRUE(peer.Wait(FDispatcher)) << peer.Output();
    const auto messages = peer.Messages();
    ASSERT_EQ(messages.size(), 3u) << peer.Output();

    // Whole length 10, kind 1, then version 0x0100 with its low byte first.
    EXPECT_EQ(messages[0], Bytes({0x0a, 0, 0, 0, 0x01, 0, 0, 0, 0x00, 0x01}));
    EXPECT_EQ(U32(messages[1], 0), messages[1].size());
    EXPECT_EQ(U32(messages[1], 4), 2u);
    const std::string xml = PipeString(messages[1], 8);
    EXPECT_NE(xml.find("<source caption=\"Приложение\" name=\"APPLICATION\"/>"), std::string::npos) << xml;
    EXPECT_EQ(xml.find("group"), std::string::npos) << "nothing but the application before a configuration";
    // Nothing came between the handshake and the live record: no cache to replay yet.
    EXPECT_EQ(ParseRecord(messages[2]), (TLogged{"APPLICATION", "marker"}));
    hub->RemoveConsumer(FServer.GetLogsConsumer());
}

TEST_F(LogsPipeTest, CacheKeepsTheNewestHundredOfEachSourceAndReplaysThemOldestFirst) {
    // One more than FDepth, so exactly r1 has to be evicted.
    for (int i = 1; i <= 101; ++i) Log("ABCD", "r" + std::to_string(i));
    Log("OPCUA-LIB", "unregistered source");  // any name gets a list
    EXPECT_EQ(FServer.GetCachedCount("ABCD"), 100u);
    EXPECT_EQ(FServer.GetCachedCount("OPCUA-LIB"), 1u);

    // Version and sources, then 100 records of ABCD and one of OPCUA-LIB.
    test::TPipePeer peer(Path(), 2 + 101);
    ASSERT_TRUE(peer.Wait(FDispatcher)) << peer.Output();
    const auto messages = peer.Messages();
    ASSERT_EQ(messages.size(), 103u) << peer.Output();
    std::vector<TLogged> abcd, other;
    for (std::size_t i = 2; i < messages.size(); ++i) {
        // Records are split by source because the test fixes the order within a source, not the
        // order between sources.
        const TLogged r = ParseRecord(messages[i]);
        (r.Source == "ABCD" ? abcd : other).push_back(r);
    }
    ASSERT_EQ(abcd.size(), 100u);
    // With r1 gone, index 0 holds r2 and index 99 holds r101.
    for (int i = 0; i < 100; ++i) EXPECT_EQ(abcd[i].Text, "r" + std::to_string(i + 2));
    EXPECT_EQ(other, std::vector<TLogged>{(TLogged{"OPCUA-LIB", "unregistered source"})});
}

TEST_F(LogsPipeTest, SourcesDocumentFollowsTheConfiguration) {
    EXPECT_EQ(XmlDocumentText(*FServer.CreateSourcesDocument()),
              "<root>\r\n<sources>\r\n<source caption=\"Приложение\" "
              "name=\"APPLICATION\"/>\r\n</sources>\r\n</root>\r\n");
    FServer.SetSourcesProvider([] {
        TPipeSourcesInfo info;
        info.Channels = {"COM1", "TCP"};
        info.OPCDAServers = {"DA1"};
        info.OPCUAServers = {"UA1", "UA2"};
        return std::optional<TPipeSourcesInfo>(info);
    });
    // The MQTT group appears as an empty element although no broker was given. Under OPC UA the
    // library events and the server entry are fixed, and the configured names UA1 and UA2 go into
    // the clients group between them.
    EXPECT_EQ(
        XmlDocumentText(*FServer.CreateSourcesDocument()),
        "<root>\r\n<sources>\r\n"
        "<source caption=\"Приложение\" name=\"APPLICATION\"/>\r\n"
        "<group caption=\"Каналы связи\">\r\n"
        "<source caption=\"COM1\" name=\"COM1\"/>\r\n<source caption=\"TCP\" name=\"TCP\"/>\r\n</group>\r\n"
        "<group caption=\"MQTT\"/>\r\n"
        "<group caption=\"OPC DA\">\r\n<source caption=\"DA1\" name=\"DA1\"/>\r\n</group>\r\n"
        "<group caption=\"OPC UA\">\r\n"
        "<group caption=\"События библиотеки\">\r\n"
        "<source caption=\"Клиентская часть\" name=\"CLEVENTS\"/>\r\n"
        "<source caption=\"Серверная часть\" name=\"SRVEVENTS\"/>\r\n</group>\r\n"
        "<group caption=\"Клиенты\">\r\n"
        "<source caption=\"UA1\" name=\"UA1\"/>\r\n<source caption=\"UA2\" name=\"UA2\"/>\r\n</group>\r\n"
        "<source caption=\"Сервер\" name=\"Server\"/>\r\n"
        "</group>\r\n</sources>\r\n</root>\r\n");
    // Unloaded again: only the application.
    FServer.SetSourcesProvider([] { return std::optional<TPipeSourcesInfo>(); });
    EXPECT_EQ(XmlDocumentText(*FServer.CreateSourcesDocument()).find("group"), std::string::npos);
}

TEST_F(LogsPipeTest, UpdateSourcesResendsTheDocumentAndTheCache) {
    Log("ABCD", "cached");
    // Three messages on connect (version, sources, cached record), two from the update (sources,
    // cached record), then the live record.
    test::TPipePeer peer(Path(), 3 + 2 + 1);
    // The client must have finished its first handshake before the provider is set, or the first
    // document could already name the broker and the check on m[1] would fail.
    ASSERT_TRUE(FDispatcher.WaitPumping([&] { return Accepted() == 1; }, 30s));
    FServer.SetSourcesProvider([] {
        TPipeSourcesInfo info;
        info.MQTTBrokers = {"broker"};
        return std::optional<TPipeSourcesInfo>(info);
    });
    FServer.UpdateSources();
    Log("ABCD", "live");
    ASSERT_TRUE(peer.Wait(FDispatcher)) << peer.Output();
    const auto m = peer.Messages();
    ASSERT_EQ(m.size(), 6u) << peer.Output();
    EXPECT_EQ(PipeString(m[1], 8).find("broker"), std::string::npos);
    EXPECT_EQ(ParseRecord(m[2]).Text, "cached");
    EXPECT_EQ(U32(m[3], 4), 2u);
    EXPECT_NE(PipeString(m[3], 8).find("<source caption=\"broker\" name=\"broker\"/>"), std::string::npos);
    EXPECT_EQ(ParseRecord(m[4]).Text, "cached");
    EXPECT_EQ(ParseRecord(m[5]).Text, "live");
}

TEST_F(LogsPipeTest, SecondServerLeavesTheFirstOneListening) {
    {
        // The fixture's server already listens on the same socket name, so this one stays
        // inactive. Leaving the scope destroys it, which must not take the first server's socket
        // away.
        TLogsPipeServer second(&FDispatcher);
        EXPECT_FALSE(second.GetPipeServer().GetActive());
        EXPECT_NE(second.GetStartError().find("in use"), std::string::npos) << second.GetStartError();
        second.Send(TAppLogRecord("APPLICATION", TDateTime(2), "still cached"));  // logging goes on
        EXPECT_EQ(second.GetCachedCount("APPLICATION"), 1u);
    }
    // Two messages are enough: the record above went into the second server's cache, so the first
    // has nothing to replay.
    test::TPipePeer peer(Path(), 2);
    ASSERT_TRUE(peer.Wait(FDispatcher)) << peer.Output();
    ASSERT_EQ(peer.Messages().size(), 2u) << peer.Output();
    EXPECT_EQ(peer.Messages()[0], PrepareVersionMessage());
}

// Replays read the cache while logging threads evict from it; under the sanitizers a replay that
// read a freed message would show here.
TEST_F(LogsPipeTest, ReplaysRaceSafelyWithLogging) {
    std::atomic<bool> stop{false};
    std::thread logger([&] {
        // Three sources with texts of 0 to 49 characters. After 300 records each list holds its
        // 100, and from then on every record evicts one while the replays below read the cache.
        for (int i = 0; !stop && i < 20000; ++i) Log("S" + std::to_string(i % 3), std::string(i % 50, 'x'));
    });
    std::vector<int> sockets;
    for (int c = 0; c < 4; ++c) {
        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, Path().c_str());
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        sockets.push_back(fd);
        const std::size_t want = sockets.size();
        // Clients are accepted one at a time, so each update replays to a growing set: one client
        // in the first round, four in the last.
        ASSERT_TRUE(FDispatcher.WaitPumping([&] { return Accepted() == want; }, 30s));
        FServer.UpdateSources();
    }
    stop = true;
    logger.join();
    for (int fd : sockets) {
        // Every message that arrives is whole and well formed.
        Bytes buf(1 << 16);
        // A 200 ms receive timeout ends the loop below once a socket has nothing left to read,
        // instead of blocking forever.
        timeval tv{0, 200000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        for (int i = 0; i < 50; ++i) {
            const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            ASSERT_GE(n, 8);
            // SOCK_SEQPACKET keeps message boundaries, so one recv returns one message and its
            // size must equal the length in the header.
            EXPECT_EQ(U32(buf, 0), static_cast<std::uint32_t>(n));
        }
        ::close(fd);
    }
}

// A client that stops reading while records pour in is dropped with one line (which itself goes
// through the log and so through this server), and the bytes held for it never pass the bound.
TEST_F(LogsPipeTest, AClientThatStopsReadingIsDroppedOnceWithinTheBound) {
    test::TLogCaptureScope logs;
    // Registers the consumer with the program's log, so the line about the dropped client comes
    // back into the server that reports it. A deadlock on that path would show up as a timeout
    // here.
    AddLogsConsumer(FServer.GetLogsConsumer());
    constexpr std::size_t kBound = 64 * 1024;
    FServer.GetPipeServer().SetClientLimits(kBound, kPipeDefaultMaxClients);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, Path().c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_TRUE(FDispatcher.WaitPumping([&] { return Accepted() == 1; }, 30s));

    std::atomic<bool> stop{false};
    std::thread logger([&] {
        const std::string text(400, 'x');
        // Each message takes 20 + 14 + 806 = 840 bytes, so 78 of them fit into the 65536-byte
        // bound. The socket is never read, so the backlog has to reach that bound.
        for (int i = 0; !stop && i < 200000; ++i) Log("FAST", text);
    });
    const std::string dropped = fmt::sprintf(kPipeClientDropped, kLogsPipeName, kBound);
    // The results are kept and asserted later, because a failed ASSERT returns at once and would
    // leave the logger thread running and the consumer registered.
    const bool gone = FDispatcher.WaitPumping([&] { return Accepted() == 0; }, 60s);
    const bool logged = logs.Capture().WaitFor(dropped, 1, 30000);
    stop = true;
    logger.join();
    ::close(fd);
    RemoveLogsConsumer(FServer.GetLogsConsumer());
    ASSERT_TRUE(gone);
    ASSERT_TRUE(logged);
    EXPECT_EQ(logs.Capture().CountLine(dropped), 1u);
    const std::size_t peak = FServer.GetPipeServer().GetPeakPendingBytes();
    // The lower limit proves that the client was dropped because of a backlog. Without it the
    // upper limit would also hold for a queue that stayed empty.
    EXPECT_GT(peak, kBound / 2) << "the queue never filled";
    EXPECT_LE(peak, kBound + 1024) << "nothing but the handshake may come on top of the bound";
}

// The cache replayed on connect and on a sources update may be larger than the bound: a client
// that reads gets all of it.
TEST_F(LogsPipeTest, ReplaysLargerThanTheBoundReachAReadingClient) {
    constexpr std::size_t kBound = 16 * 1024;
    FServer.GetPipeServer().SetClientLimits(kBound, kPipeDefaultMaxClients);
    // A record takes 20 + 12 + 1006 = 1038 bytes, so one replay is about six times the 16384-byte
    // bound.
    for (int i = 0; i < 100; ++i) Log("BIG", std::string(500, 'r'));  // about 100 KB a replay
    // Version and sources, 100 replayed records, then the second sources document and the same 100
    // again.
    test::TPipePeer peer(Path(), 2 + 100 + 1 + 100);
    ASSERT_TRUE(FDispatcher.WaitPumping([&] { return Accepted() == 1; }, 30s));
    FServer.UpdateSources();  // possibly before the first replay has been read
    ASSERT_TRUE(peer.Wait(FDispatcher)) << peer.Output().substr(0, 200);
    EXPECT_EQ(peer.Messages().size(), 203u) << peer.Lines().back();
    // Shows that the replay really was queued beyond the bound, so the test did not pass merely
    // because the peer read fast enough.
    EXPECT_GT(FServer.GetPipeServer().GetPeakPendingBytes(), kBound);
}

// A hub can hold the shared consumer longer than the server lives, so AddLog after the server's
// destruction must not reach the dead object.
TEST(LogsPipeConsumer, OutlivingItsServerIsHarmless) {
    TPlainDispatcher dispatcher;
    std::shared_ptr<TLogsPipeConsumer> consumer;
    {
        TLogsPipeServer server(&dispatcher);
        consumer = server.GetLogsConsumer();
        EXPECT_EQ(consumer, server.GetLogsConsumer());
    }
    consumer->AddLog(std::make_shared<TAppLogRecord>("APPLICATION", TDateTime(1), "late"));
}

}  // namespace
}  // namespace orvik
