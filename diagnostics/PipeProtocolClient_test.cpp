/*
 * Feeds hand-built and library-built messages through the viewer's chain and compares what comes
 * out at its end. TChain joins a protocol client over a fake connection to a log source, the hub
 * and a consumer, so a test calls Feed and then reads Lines, Sources or the client's state. Other
 * tests take the parts one at a time: connecting, the consumer's limit, the parsing of the sources
 * document and the system text of reports. No socket is opened, and the byte helpers write numbers
 * with the lowest byte first, as the decoder reads them.
 */
#include "diagnostics/PipeProtocolClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "diagnostics/DiagnosticsLogs.h"
#include "diagnostics/SourcesDocument.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/PipeProtocol.h"

namespace orvik::diagnostics {

namespace {
using TBytes = std::vector<std::uint8_t>;

// Stands in for the socket by recording calls and keeping the handlers as public fields, so a test
// can raise an event by calling OnDisconnect itself. Up decides how the next Connect ends.
class TFakePipeClient : public IPipeClient {
public:
    bool Connect(int waitMs, bool start) override {
        Connects.push_back({waitMs, start});
        // A failed attempt also leaves Connected false, so the next Start tries again.
        Connected = Up;
        return Connected;
    }
    void Disconnect() override { Connected = false; }
    bool GetConnected() const override { return Connected; }
    void SetPipeName(const std::string& name) override { Name = name; }
    void SetOnPipeMessage(TOnMessage handler) override { OnMessage = std::move(handler); }
    void SetOnPipeDisconnect(TOnDisconnect handler) override { OnDisconnect = std::move(handler); }

    std::vector<std::pair<int, bool>> Connects;
    bool Up = true;
    bool Connected = false;
    std::string Name;
    TOnMessage OnMessage;
    TOnDisconnect OnDisconnect;
};

TBytes Hex(const std::string& text) {
    TBytes out;
    // Each byte takes two digits and a separator, hence the step of three; the last byte needs no
    // separator after it.
    for (std::size_t i = 0; i + 1 < text.size(); i += 3)
        out.push_back(std::stoul(text.substr(i, 2), nullptr, 16));
    return out;
}

// Builds size, units and closing zero without the code under test. "Старт" is five units, so 10
// bytes of text plus 6 make an element of 16.
TBytes StringElement(const std::string& utf8) {
    const std::string units = Utf8ToUtf16LE(utf8);
    const std::uint32_t size = units.size() + 6;
    // Sized once: GCC's -O2 flow analysis sees inserts into a four-byte vector as out of bounds.
    TBytes out(size, 0);
    for (int i = 0; i < 4; ++i) out[i] = std::uint8_t(size >> (8 * i));
    std::copy(units.begin(), units.end(), out.begin() + 4);
    return out;
}

// Overwrites four bytes in place, so a test can spoil one field of a good message and leave its
// length as it was.
void PutU32(TBytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
}

// The record of the application with "Старт" at 05.03.2024 14:07:09.042, built by hand.
TBytes StartRecord() {
    // These 20 bytes hold the length 64, the kind 3, the time as an eight-byte double and four
    // more bytes. The name element adds 28 and the text element 16, so the name starts at 20 and
    // the text at 48.
    TBytes b = Hex("40 00 00 00 03 00 00 00 DB A0 58 D3 92 25 E6 40 01 00 00 00");
    const TBytes name = StringElement("APPLICATION"), text = StringElement("Старт");
    b.insert(b.end(), name.begin(), name.end());
    b.insert(b.end(), text.begin(), text.end());
    return b;
}

// Goes through PrepareLogMessage, the library's own writer, while StartRecord is laid out by hand;
// the first test compares the two.
TBytes Record(const std::string& text, double time = TDateTime::Encode(2024, 3, 5, 14, 7, 9, 42).Value()) {
    return PrepareLogMessage(TLogRecord("APPLICATION", TDateTime(time), text));
}

// Ten bytes of kind 1 with the number in the last two: 256 is written as 00 01.
TBytes Version(std::uint16_t version) {
    return {10, 0, 0, 0, 1, 0, 0, 0, std::uint8_t(version), std::uint8_t(version >> 8)};
}

// The viewer's chain: the protocol client, its log source, the hub and one consumer of everything.
struct TChain {
    // Client is declared before Source because the source is given its address. Members are
    // destroyed in reverse order, so the client also outlives the chain's own reference to the
    // source.
    explicit TChain(std::size_t maxMessageSize = kPipeMaxMessageSize)
        : Client(std::make_unique<TFakePipeClient>(), maxMessageSize),
          Source(std::make_shared<TPipeLogsSource>(kPipeSourceName, &Client)),
          Consumer(std::make_shared<TLogsConsumer>(std::vector<std::string>{"*"})) {
        Logs->AddSource(Source);
        Logs->AddConsumer(Consumer);
        Client.OnSourcesMessage = [this](std::span<const std::uint8_t> m) {
            std::string text;
            std::size_t size = 0;
            ASSERT_TRUE(ReadPipeString(m, kPipeHeaderSize, text, size));
            Sources.push_back(text);
        };
    }
    // Each call is one whole message, as the pipe client would deliver it.
    void Feed(const TBytes& message) {
        TPipeStream stream;
        stream.Append(message.data(), message.size());
        Client.OnPipeMessage(stream);
    }
    std::vector<std::string> Lines() { return LogLines(Consumer->ExtractLogs()); }

    TPipeProtocolClient Client;
    std::shared_ptr<TPipeLogsSource> Source;
    std::shared_ptr<TLogs> Logs = std::make_shared<TLogs>();
    std::shared_ptr<TLogsConsumer> Consumer;
    std::vector<std::string> Sources;
};
}  // namespace

TEST(PipeProtocolClient, DecodesTheServersMessagesAndDropsWhatCannotBeRead) {
    const TBytes start = StartRecord();
    ASSERT_EQ(start.size(), 64u);
    // The server writes the same bytes.
    EXPECT_EQ(Record("Старт"), start);
    TBytes highCode = start;
    // Only the top byte of the kind field changes, so the message must still be read as a log
    // record.
    PutU32(highCode, 4, 0x01000003);
    TBytes longLength = start;
    // The header now claims 200 bytes while 64 arrive.
    PutU32(longLength, 0, 200);
    TBytes hugeName = start;
    // Offset 20 is the size of the name element; 9000 runs far past the end of the message.
    PutU32(hugeName, 20, 9000);
    TBytes tinyName = start;
    // Four is less than the size field and the closing zero take together.
    PutU32(tinyName, 20, 4);
    TBytes unterminated = start;
    // Bytes 62 and 63 are the closing zero of the text, the last two of the message.
    unterminated[62] = 'x';
    TBytes oddText = start;
    // Offset 48 is the size of the text element, 16 in the good record.
    PutU32(oddText, 48, 15);
    const TBytes sources = PrepareSourcesMessage("<root><sources/></root>");
    const std::string line = "05.03.2024 14:07:09.042 - Старт";

    // In is fed in order to a new chain; the other fields are what the client and the consumer
    // must show afterwards.
    struct Case {
        const char* Name;
        std::vector<TBytes> In;
        std::uint16_t Version;
        std::size_t Sources;
        std::vector<std::string> Lines;
    };
    // Most spoiled messages are followed by the good record, so its single line proves both that
    // the bad one was dropped and that the client went on. In the version 255 case the middle
    // messages are lost and the second 256 opens the gate again. The protocol check does not look
    // at the time, so records whose number is no date have to be stopped further along the chain.
    const std::vector<Case> cases{
        {"version", {Hex("0A 00 00 00 01 00 00 00 00 01")}, 256, 0, {}},
        {"record", {Version(256), start, sources}, 256, 1, {line}},
        {"kind in the low 24 bits", {Version(256), highCode}, 256, 0, {line}},
        {"nothing before a version", {start, sources}, 65535, 0, {}},
        {"version 255 blocks",
         {Version(256), Version(255), start, sources, Version(256), Record("после")},
         256,
         0,
         {"05.03.2024 14:07:09.042 - после"}},
        {"short", {Version(256), Hex("05 00 00 00 03"), start}, 256, 0, {line}},
        {"length disagrees", {Version(256), longLength, start}, 256, 0, {line}},
        {"name past the end", {Version(256), hugeName, start}, 256, 0, {line}},
        {"element below 6", {Version(256), tinyName, start}, 256, 0, {line}},
        {"no zero", {Version(256), unterminated, start}, 256, 0, {line}},
        {"odd element", {Version(256), oddText, start}, 256, 0, {line}},
        {"no date",
         {Version(256), Record("NaN", std::numeric_limits<double>::quiet_NaN()), Record("1e300", 1e300),
          start},
         256,
         0,
         {line}},
        {"unknown kind", {Version(256), Hex("0A 00 00 00 07 00 00 00 00 01"), start}, 256, 0, {line}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // A fresh chain for every case, because the accepted version stays in the client from one
        // message to the next.
        TChain chain;
        for (const TBytes& message : c.In) chain.Feed(message);
        EXPECT_EQ(chain.Client.GetVersion(), c.Version);
        EXPECT_EQ(chain.Sources.size(), c.Sources);
        EXPECT_EQ(chain.Lines(), c.Lines);
    }
}

TEST(PipeProtocolClient, ARecordsOwnTimeIsKeptAndNoTimeBecomesItsArrival) {
    TChain chain;
    chain.Feed(Version(256));
    const TDateTime before = TDateTime::Now();
    // A time of 0 stands for no time, so the record must get a moment between the two clock
    // readings.
    chain.Feed(Record("сейчас", 0));
    const TDateTime after = TDateTime::Now();
    chain.Feed(StartRecord());
    const auto records = chain.Consumer->ExtractLogs();
    ASSERT_EQ(records.size(), 2u);
    // The consumer gives the newest first: the record fed last is at index 0 and the one without a
    // time at index 1.
    EXPECT_EQ(records[0]->GetSourceName(), "APPLICATION");
    EXPECT_EQ(records[0]->GetSourceCode(), lscApplication);
    EXPECT_EQ(records[0]->GetTimeStampAsString(), "05.03.2024 14:07:09.042");
    EXPECT_GE(records[1]->GetLogTime(), before);
    EXPECT_LE(records[1]->GetLogTime(), after);
}

TEST(PipeProtocolClient, TheBufferGrowsToHalfAgainALargeMessageButNeverForOneAboveTheBound) {
    // 2473 units make an element of 4952 bytes; with the 20 of the header part and the 28 of the
    // name that is 5000.
    const std::string text(2473, 'z');
    const TBytes large = Record(text);
    ASSERT_EQ(large.size(), 5000u);
    TChain chain;
    EXPECT_EQ(chain.Client.GetBuffSize(), 1024u);
    chain.Feed(Version(256));
    chain.Feed(large);
    // 5000 * 3 / 2 is 7500; the version message before it fitted into the first 1024 bytes.
    EXPECT_EQ(chain.Client.GetBuffSize(), 7500u);
    EXPECT_EQ(chain.Lines(), std::vector<std::string>{"05.03.2024 14:07:09.042 - " + text});

    // 5000 is above the bound of 4096, so the message is dropped before the buffer grows, and the
    // short record after it still gets through.
    TChain bounded(4096);
    bounded.Feed(Version(256));
    bounded.Feed(large);
    bounded.Feed(StartRecord());
    EXPECT_EQ(bounded.Client.GetBuffSize(), 1024u);
    EXPECT_EQ(bounded.Lines(), std::vector<std::string>{"05.03.2024 14:07:09.042 - Старт"});
}

TEST(PipeProtocolClient, StartConnectsToTheLogSocketOnlyWhileDownAndPassesTheDisconnectOn) {
    auto owned = std::make_unique<TFakePipeClient>();
    // Stays valid after the move, since only the owning pointer changes hands, not the object.
    TFakePipeClient& pipe = *owned;
    TPipeProtocolClient client(std::move(owned));
    int disconnects = 0;
    client.SetOnPipeServerDisconnect([&] { ++disconnects; });

    pipe.Up = false;
    EXPECT_FALSE(client.Start());
    EXPECT_EQ(pipe.Name, "orvikpipe");
    pipe.Up = true;
    EXPECT_TRUE(client.Start());
    EXPECT_TRUE(client.Start());
    // Three calls to Start but two attempts: the third found the connection up and returned at
    // once.
    EXPECT_EQ(pipe.Connects, (std::vector<std::pair<int, bool>>{{0, true}, {0, true}}));
    EXPECT_TRUE(client.GetConnected());

    ASSERT_TRUE(pipe.OnDisconnect);
    // The fake stays connected here, so it is Stop that brings the connection down below.
    pipe.OnDisconnect();
    EXPECT_EQ(disconnects, 1);
    client.Stop();
    EXPECT_FALSE(client.GetConnected());
}

TEST(PipeProtocolClient, TheConsumerKeepsTheLastHundredNewestFirstUntilCleared) {
    TLogsConsumer consumer({"APPLICATION"});
    EXPECT_EQ(consumer.GetSources(), std::vector<std::string>{"APPLICATION"});
    // Of 150 records the consumer keeps 100, which leaves 150 at the front and 51 at the back.
    for (int n = 1; n <= 150; ++n)
        consumer.AddLog(std::make_shared<TLogRecord>("APPLICATION", TDateTime::Now(), std::to_string(n)));
    const auto kept = consumer.ExtractLogs();
    ASSERT_EQ(kept.size(), 100u);
    EXPECT_EQ(kept.front()->GetLogString(), "150");
    EXPECT_EQ(kept.back()->GetLogString(), "51");
    consumer.Clear();
    EXPECT_TRUE(consumer.ExtractLogs().empty());
}

TEST(PipeProtocolClient, TheSourcesDocumentBecomesNodesOfGroupsAndSources) {
    const auto nodes = ParseSourcesDocument(
        "<root><sources><source caption=\"Приложение\" name=\"APPLICATION\"/><group caption=\"Каналы связи\">"
        "<source caption=\"K1\" name=\"K1\"/><group><source name=\"X\"/></group></group><other name=\"Y\"/>"
        "</sources></root>");
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[0].Caption, "Приложение");
    EXPECT_EQ(nodes[0].Name, "APPLICATION");
    EXPECT_FALSE(nodes[0].IsGroup);
    ASSERT_TRUE(nodes[1].IsGroup);
    ASSERT_EQ(nodes[1].Children.size(), 2u);
    EXPECT_EQ(nodes[1].Children[0].Name, "K1");
    // An absent caption is read as an empty string, not as a failure.
    EXPECT_EQ(nodes[1].Children[1].Caption, "");
    ASSERT_EQ(nodes[1].Children[1].Children.size(), 1u);
    EXPECT_EQ(nodes[1].Children[1].Children[0].Caption, "");
    EXPECT_EQ(nodes[1].Children[1].Children[0].Name, "X");
    EXPECT_FALSE(nodes[2].IsGroup);  // any element but a group is a source
    EXPECT_EQ(nodes[2].Name, "Y");

    // In turn: empty text, unclosed elements, a root without sources, and sources without the root
    // around them.
    for (const char* broken : {"", "<root><sources>", "<root/>", "<sources><source name=\"A\"/></sources>"})
        EXPECT_TRUE(ParseSourcesDocument(broken).empty()) << broken;

    // Nesting is read to its bound; what lies deeper is left out.
    std::string deep = "<root><sources>";
    // Forty levels go past the limit of 32, so the eight innermost groups must be left out.
    for (int level = 1; level <= 40; ++level) deep += "<group caption=\"" + std::to_string(level) + "\">";
    for (int level = 1; level <= 40; ++level) deep += "</group>";
    deep += "</sources></root>";
    int depth = 0;
    for (auto level = ParseSourcesDocument(deep); !level.empty(); level = level[0].Children) ++depth;
    EXPECT_EQ(depth, kMaxSourcesDepth);
}

TEST(PipeProtocolClient, TheReportsSystemTextNamesTheSystemAndTheKernelsNumbers) {
    // The kernel release is cut to its three leading numbers, and an empty one gives zeros.
    EXPECT_EQ(ReportOSText("Debian GNU/Linux 12 (bookworm)", "6.1.0-13-amd64"),
              "Debian GNU/Linux 12 (bookworm), build: 6.1.0,  ");
    EXPECT_EQ(ReportOSText("Linux", ""), "Linux, build: 0.0.0,  ");
}

}  // namespace orvik::diagnostics
