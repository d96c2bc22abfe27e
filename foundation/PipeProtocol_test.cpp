/*
 * Pins down the message bytes of the log socket and then the behaviour of the protocol server that
 * sends them. The layout tests compare lengths, kinds and offsets with numbers worked out by hand,
 * so a change that would break existing clients fails here. The last test connects real peers and
 * follows them from handshake through live records to disconnect, and finally detaches the
 * consumer.
 */
#include "foundation/PipeProtocol.h"

#include <gtest/gtest.h>

#include <cstring>

#include "foundation/testing/PipeTestPeer.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

std::uint32_t ProtoU32(const Bytes& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// Uses the production converter, so comparisons built on it prove placement and not encoding; the
// encoding is checked against literal bytes in the test of UTF-16 texts.
Bytes Utf16(const std::string& utf8) {
    const std::string s = Utf8ToUtf16LE(utf8);
    return Bytes(s.begin(), s.end());
}

TEST(PipeMessages, VersionIsTenBytes) {
    EXPECT_EQ(PrepareVersionMessage(), Bytes({0x0a, 0, 0, 0, 0x01, 0, 0, 0, 0x00, 0x01}));
}

TEST(PipeMessages, TextsAreUtf16LittleEndianWithoutBom) {
    struct Case {
        std::string utf8;
        Bytes utf16;
    };
    // Each row pairs UTF-8 input with its expected bytes, low byte first: Ж is U+0416 and gives 16
    // 04. Malformed input must not throw or end the text, so the "b" after a bad byte survives.
    for (const auto& c :
         std::vector<Case>{{"", {}},
                           {"Ab", {'A', 0, 'b', 0}},
                           {"Ж", {0x16, 0x04}},
                           {"\xF0\x9F\x98\x80", {0x3D, 0xD8, 0x00, 0xDE}},  // a surrogate pair
                           {"a\xFF"
                            "b",
                            {'a', 0, 0xFD, 0xFF, 'b', 0}},  // not UTF-8: U+FFFD
                           {"\xD0", {0xFD, 0xFF}}})         // cut short
        EXPECT_EQ(Utf16(c.utf8), c.utf16) << c.utf8;
}

TEST(PipeMessages, LogRecordLayout) {
    const TDateTime stamp(45123.25);
    const Bytes m = PrepareLogMessage(TChannelLogRecord("ABCD", stamp, "xyz"));
    // 20 fixed bytes, 2 * 4 + 6 = 14 for the name and 2 * 3 + 6 = 12 for the text.
    ASSERT_EQ(m.size(), 46u);
    EXPECT_EQ(ProtoU32(m, 0), 46u);
    EXPECT_EQ(ProtoU32(m, 4), 3u);
    double time = 0;
    // Copied out because offset 8 of a byte buffer need not be aligned for a double. The
    // comparison expects a little-endian host.
    std::memcpy(&time, m.data() + 8, 8);
    EXPECT_EQ(time, 45123.25);
    // A channel record carries source code 2.
    EXPECT_EQ(ProtoU32(m, 16), 2u);
    EXPECT_EQ(ProtoU32(m, 20), 14u);
    EXPECT_EQ(Bytes(m.begin() + 24, m.begin() + 34), Bytes({'A', 0, 'B', 0, 'C', 0, 'D', 0, 0, 0}));
    // The text record starts at 20 + 14 = 34.
    EXPECT_EQ(ProtoU32(m, 34), 12u);
    EXPECT_EQ(Bytes(m.begin() + 38, m.end()), Bytes({'x', 0, 'y', 0, 'z', 0, 0, 0}));

    const Bytes empty = PrepareLogMessage(TAppLogRecord("ABCD", stamp, ""));
    // An empty text still takes a 6-byte record, a length field and a terminator: 20 + 14 + 6.
    ASSERT_EQ(empty.size(), 40u);
    EXPECT_EQ(ProtoU32(empty, 0), 40u);
    EXPECT_EQ(ProtoU32(empty, 34), 6u);
    EXPECT_EQ(empty[38], 0);
    EXPECT_EQ(empty[39], 0);

    // Lengths count UTF-16 code units, not UTF-8 bytes.
    const Bytes cyr = PrepareLogMessage(TAppLogRecord("Я", stamp, "Ошибка"));
    // One letter gives 2 + 6 = 8 and six letters give 12 + 6 = 18, although each letter is also
    // two bytes in UTF-8.
    EXPECT_EQ(cyr.size(), 20u + 8 + 18);
    EXPECT_EQ(ProtoU32(cyr, 20), 8u);
}

TEST(PipeMessages, SourcesMessageCarriesTheXmlAsOneString) {
    const Bytes m = PrepareSourcesMessage("<root/>");
    // Two bytes for each of the 7 characters, plus the 8-byte header and the 6 bytes that frame a
    // string.
    ASSERT_EQ(m.size(), 2u * 7 + 14);
    EXPECT_EQ(ProtoU32(m, 0), m.size());
    EXPECT_EQ(ProtoU32(m, 4), 2u);
    EXPECT_EQ(ProtoU32(m, 8), 2u * 7 + 6);
    EXPECT_EQ(Bytes(m.begin() + 12, m.end() - 2), Utf16("<root/>"));
    EXPECT_EQ(m[m.size() - 2], 0);
    EXPECT_EQ(m[m.size() - 1], 0);
}

// A protocol server with a fixed sources message, to show the handshake and the live feed.
class TFixedSourcesServer : public TPipeProtocolServer {
public:
    using TPipeProtocolServer::TPipeProtocolServer;
    // Without this override the base version returns false and no client would ever be accepted.
    bool SendSources(TPipeHandle pipe) override { return SendData(pipe, PrepareSourcesMessage("<s/>")); }
};

TEST(PipeProtocolServer, HandshakeThenLiveRecordsAndWhatClientsWriteIsIgnored) {
    TPlainDispatcher dispatcher;
    TFixedSourcesServer server(&dispatcher);
    server.Start();
    auto consumer = std::make_shared<TPipeLogsConsumer>(&server);
    EXPECT_EQ(consumer->GetSources(), std::vector<std::string>{"*"});
    auto hub = std::make_shared<TLogs>();
    hub->AddConsumer(consumer);
    auto accepted = [&] {
        auto guard = server.Lock();
        return server.GetClients().size();
    };

    // The peer expects version, sources and one live record. The server must then see it leave,
    // which the wait for zero clients checks.
    test::TPipePeer reader(server.GetPipeServer().GetPipePath(), 3);
    ASSERT_TRUE(dispatcher.WaitPumping([&] { return accepted() == 1; }, 30s));
    hub->AddLog(std::make_shared<TAppLogRecord>("APPLICATION", TDateTime(1), "live"));
    ASSERT_TRUE(reader.Wait(dispatcher)) << reader.Output();
    const auto messages = reader.Messages();
    ASSERT_EQ(messages.size(), 3u) << reader.Output();
    EXPECT_EQ(messages[0], PrepareVersionMessage());
    EXPECT_EQ(messages[1], PrepareSourcesMessage("<s/>"));
    EXPECT_EQ(messages[2], PrepareLogMessage(TAppLogRecord("APPLICATION", TDateTime(1), "live")));
    ASSERT_TRUE(dispatcher.WaitPumping([&] { return accepted() == 0; }, 30s));

    // What a client writes is read and ignored: it stays a client and keeps getting live records.
    test::TPipePeer writer(server.GetPipeServer().GetPipePath(), 22, "write");
    ASSERT_TRUE(dispatcher.WaitPumping([&] { return accepted() == 1; }, 30s));
    // Each poll logs one more record until the writer has its 22 messages, two from the handshake
    // and 20 live. A fixed number sent up front would not show that records keep coming after the
    // client's write.
    ASSERT_TRUE(dispatcher.WaitPumping(
        [&] {
            hub->AddLog(std::make_shared<TAppLogRecord>("APPLICATION", TDateTime(2), "after a write"));
            return writer.Wait(dispatcher, 0s);
        },
        60s));
    const auto written = writer.Messages();
    ASSERT_EQ(written.size(), 22u) << writer.Output();
    // Index 21 is the last message, so the feed was still intact at the end.
    EXPECT_EQ(written[21], PrepareLogMessage(TAppLogRecord("APPLICATION", TDateTime(2), "after a write")));
    ASSERT_TRUE(dispatcher.WaitPumping([&] { return accepted() == 0; }, 30s));

    // The consumer stays registered with the hub, so the next record still reaches its AddLog,
    // which must return without touching the server.
    consumer->Detach();
    hub->AddLog(std::make_shared<TAppLogRecord>("APPLICATION", TDateTime(1), "after"));  // dropped, no crash
}

}  // namespace
}  // namespace orvik
