/*
 * Checks Modbus requests, the judging of answers and the device built on them, in three layers.
 * Table-driven tests first call the framing functions directly on byte strings. Fixture tests then
 * run a device over channels that the test serves by hand: Step moves the device one cycle, and
 * Exchange waits for a request, answers it and steps once more. The last tests load and save
 * configuration files that hold such devices. Application settings, the task pool, the active
 * configuration and the registered device creator are shared by the whole process, so the fixture
 * and TModbusFileScope must set them up before a device is made.
 */
#include "drivers/modbus/ModbusDevice.h"

#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "core/Config.h"
#include "core/ConfigFiles.h"
#include "core/OPCUAServerSettings.h"
#include "core/SettingsUnit.h"
#include "drivers/modbus/Modbus.h"
#include "drivers/modbus/testing/ModbusTestSupport.h"
#include "foundation/AuxilFunctions.h"
#include "tests/support/DeviceFixtures.h"
#include "tests/support/DeviceWrite.h"
#include "tests/support/TestPeers.h"
#include "tests/support/TestSupport.h"

namespace orvik {
namespace {

using test::Hex;
using test::TBytes;

// Turns a hex text that starts with the unit address into a full RTU frame by adding the two CRC
// bytes, so tables can leave the checksum out. Rows that need a wrong or absent CRC use Hex
// instead.
TBytes Rtu(const std::string& pdu) {
    return MakeModbusRTUPacket(Hex(pdu));
}

// ---- frames ----

TEST(ModbusDeviceFrames, ReadRequestsInBothFramings) {
    // Both calls write into this one buffer and return the length used, so only that many leading
    // bytes are compared; the rest may hold bytes of the earlier frame.
    std::array<std::uint8_t, ModbusTempBuffSize> buffer{};
    const std::size_t rtu = MakeModbusReadRequest(buffer, ModbusRTUFraming, 0, 1, 3, 0, 10);
    EXPECT_EQ(TBytes(buffer.begin(), buffer.begin() + rtu), Hex("01 03 00 00 00 0A C5 CD"));
    // The transaction id goes out low byte first.
    const std::size_t tcp = MakeModbusReadRequest(buffer, ModbusTCPFraming, 0x0102, 7, 1, 0x1234, 2000);
    // Only the id is low byte first: 0x0102 goes out as 02 01, while the start 0x1234 stays 12 34
    // and the count 2000 is 07 D0. The length field 00 06 counts the unit, the function and the
    // four bytes after it.
    EXPECT_EQ(TBytes(buffer.begin(), buffer.begin() + tcp), Hex("02 01 00 00 00 06 07 01 12 34 07 D0"));
}

// Each row gives the arguments and the exact bytes expected on the wire, for unit 1. A coil write
// turns the low bit of the buffer into FF 00 or 00 00. For function 16 with two registers the
// length is 11: unit, function, two bytes of start, two of count, one byte count and four data
// bytes.
TEST(ModbusDeviceFrames, WriteRequests) {
    struct Case {
        bool Rtu;
        std::uint16_t Id;
        std::uint8_t Function;
        std::uint16_t Start, Count;
        TBytes Buffer, Wire;
    };
    for (const Case& c : std::vector<Case>{
             {true, 0, 6, 5, 1, Hex("04 D2"), Hex("01 06 00 05 04 D2 1B 56")},
             {true, 0, 5, 0, 1, Hex("01"), Hex("01 05 00 00 FF 00 8C 3A")},
             {true, 0, 5, 0, 1, Hex("00"), Hex("01 05 00 00 00 00 CD CA")},
             // Only the first coil's bit counts: a one-byte buffer is never read past its end.
             {true, 0, 5, 0, 1, Hex("FE"), Hex("01 05 00 00 00 00 CD CA")},
             {true, 0, 15, 3, 10, Hex("CD 01"), Rtu("01 0F 00 03 00 0A 02 CD 01")},
             {false, 0x0007, 16, 5, 2, Hex("AA BB CC DD"),
              Hex("07 00 00 00 00 0B 01 10 00 05 00 02 04 AA BB CC DD")},
             {false, 0x0100, 6, 1, 1, Hex("00 2A"), Hex("00 01 00 00 00 06 01 06 00 01 00 2A")},
             // A buffer shorter than the quantity is sent padded with zeros.
             {false, 0, 16, 0, 2, Hex("01"), Hex("00 00 00 00 00 0B 01 10 00 00 00 02 04 01 00 00 00")},
         })
        EXPECT_EQ(MakeModbusWriteRequest(c.Rtu ? ModbusRTUFraming : ModbusTCPFraming, c.Id, 1, c.Function,
                                         c.Start, c.Count, c.Buffer),
                  c.Wire)
            << "function " << int(c.Function);
    // Function 3 reads, so no write request can be made of it; it throws rather than returning an
    // empty frame.
    EXPECT_THROW(MakeModbusWriteRequest(ModbusRTUFraming, 0, 1, 3, 0, 1, {}), Exception);
    EXPECT_THROW(MakeModbusWriteRequest(ModbusRTUFraming, 0, 1, 16, 0, 200, {}),
                 Exception);  // 400 bytes: no request
}

// A null Error marks a row that must succeed, and only then do Offset and Length matter. They give
// the place of the unit address and the size without envelope: an RTU packet starts at 0 and loses
// its CRC, a TCP packet starts after the six header bytes.
TEST(ModbusDeviceFrames, PacketsAreFoundOrRefusedWithTheirTexts) {
    struct Case {
        const char* Name;
        TBytes Answer;
        bool Rtu;
        bool IgnoreLength;
        const char* Error;
        std::size_t Offset, Length;
    };
    const TBytes good = Rtu("01 03 02 00 2A");
    TBytes stray = good;
    // The stray bytes come after a valid CRC, so the end of the packet has to be found inside the
    // answer. The length stays 5 although nine bytes arrived.
    stray.insert(stray.end(), {0x11, 0x22});
    for (const Case& c : std::vector<Case>{
             {"rtu", good, true, false, nullptr, 0, 5},
             {"rtu with stray bytes", stray, true, false, nullptr, 0, 5},
             {"rtu bad crc", Hex("01 03 02 00 2A 00 00"), true, false, ModbusDeviceTexts::CRCMismatch, 0, 0},
             {"rtu nothing", Hex("01"), true, false, ModbusDeviceTexts::CRCMismatch, 0, 0},
             // A valid CRC around one or two bytes leaves no function code or data to read.
             {"rtu one byte", Rtu("01"), true, false, ModbusDeviceTexts::PacketTooSmall, 0, 0},
             {"rtu two bytes", Rtu("01 83"), true, false, ModbusDeviceTexts::PacketTooSmall, 0, 0},
             {"tcp", Hex("05 00 00 00 00 05 01 03 02 00 2A"), false, false, nullptr, 6, 5},
             {"tcp other id", Hex("06 00 00 00 00 05 01 03 02 00 2A"), false, false,
              ModbusDeviceTexts::TCPIdMismatch, 0, 0},
             {"tcp id high byte first", Hex("00 05 00 00 00 05 01 03 02 00 2A"), false, false,
              ModbusDeviceTexts::TCPIdMismatch, 0, 0},
             // Too short to hold the id: refused before any field is read.
             {"tcp one byte", Hex("05"), false, false, ModbusDeviceTexts::PacketTooSmall, 0, 0},
             {"tcp header only", Hex("05 00 00 00 00 03 01 03"), false, false,
              ModbusDeviceTexts::PacketTooSmall, 0, 0},
             {"tcp length beyond data", Hex("05 00 00 00 00 09 01 03 02 00 2A"), false, false,
              ModbusDeviceTexts::TCPLengthMismatch, 0, 0},
             {"tcp length ignored", Hex("05 00 00 00 00 09 01 03 02 00 2A"), false, true, nullptr, 6, 5},
             {"tcp shorter length used", Hex("05 00 00 00 00 03 01 83 02 FF FF"), false, false, nullptr, 6,
              3},
             {"tcp length too small", Hex("05 00 00 00 00 02 01 03 02 00 2A"), false, false,
              ModbusDeviceTexts::PacketTooSmall, 0, 0},
         }) {
        // The expected transaction id is 5 for the whole table, read low byte first: 05 00
        // matches, while 00 05 would be 0x0500 and is refused. RTU rows carry no id. Where the
        // length field says 3 but five bytes follow, only 01 83 02 is taken.
        const TModbusPacket p =
            GetModbusPacket(c.Answer, c.Rtu ? ModbusRTUFraming : ModbusTCPFraming, 5, c.IgnoreLength);
        if (c.Error) {
            // Texts are compared as strings, and a refused packet goes no further, because its
            // offset and length have no meaning.
            EXPECT_STREQ(p.Error, c.Error) << c.Name;
            continue;
        }
        EXPECT_TRUE(p) << c.Name << ": " << p.Error;
        EXPECT_EQ(p.Offset, c.Offset) << c.Name;
        EXPECT_EQ(p.Length, c.Length) << c.Name;
    }
}

// Gives the checker packets already freed from their envelope. Two registers need a byte count of
// 4 and ten coils need 2 bytes, so 01 02 01 FF for ten inputs fails. Quality is 12 when the
// addressed unit itself answered wrongly, and 24 when another unit answered or a gateway reported
// codes 0A or 0B. Only exception replies end the tries; the other faults may be cured by asking
// again.
TEST(ModbusDeviceFrames, PacketChecksGiveQualityMessageAndTries) {
    struct Case {
        TBytes Packet;
        std::uint8_t Function;
        std::uint16_t Count;
        bool Good;
        std::uint16_t Quality;
        const char* Message;
        bool EndTries;
    };
    for (const Case& c : std::vector<Case>{
             {Hex("01 03 04 00 01 00 02"), 3, 2, true, 192, nullptr, false},
             {Hex("01 04 04 00 01 00 02"), 4, 2, true, 192, nullptr, false},
             {Hex("02 03 04 00 01 00 02"), 3, 2, false, 24, ModbusDeviceTexts::OtherUnit, false},
             {Hex("01 83 02"), 3, 2, false, 12, ModbusDeviceTexts::ExceptionReply, true},
             {Hex("01 90 0A"), 16, 2, false, 24, ModbusDeviceTexts::ExceptionReply, true},
             {Hex("01 81 0B"), 1, 2, false, 24, ModbusDeviceTexts::ExceptionReply, true},
             {Hex("01 04 04 00 01 00 02"), 3, 2, false, 12, ModbusDeviceTexts::FunctionMismatch, false},
             {Hex("01 03 02 00 01"), 3, 2, false, 12, ModbusDeviceTexts::RegCountMismatch, false},
             {Hex("01 03 04 00 01"), 3, 2, false, 12, ModbusDeviceTexts::RegCountMismatch,
              false},  // byte count lies
             {Hex("01 01 02 FF 03"), 1, 10, true, 192, nullptr, false},
             {Hex("01 02 01 FF"), 2, 10, false, 12, ModbusDeviceTexts::BitCountMismatch, false},
             {Hex("01 06 00 09 12 34"), 6, 1, true, 192, nullptr, false},  // a wrong echo still counts
             {Hex("01 0F 00"), 15, 1, true, 192, nullptr, false},
             {Hex("01 07 00"), 7, 1, false, 12, nullptr, false},
         }) {
        const TModbusAnswerCheck check = CheckModbusPacket(c.Packet, 1, c.Function, c.Count);
        const std::string name = GetStringFromHex(c.Packet, true);
        EXPECT_EQ(check.Good, c.Good) << name;
        EXPECT_EQ(check.Quality, c.Quality) << name;
        EXPECT_EQ(check.EndTries, c.EndTries) << name;
        // A null Message leaves the text unchecked, which covers the good rows and function 7, a
        // function refused with quality 12.
        if (c.Message) {
            EXPECT_STREQ(check.Message, c.Message) << name;
        }
    }
    // The exception code is the byte after the function with its top bit set: 83 answers function
    // 3, and 02 is the code.
    EXPECT_EQ(CheckModbusPacket(Hex("01 83 02"), 1, 3, 1).ExceptionCode, 2);
}

TEST(ModbusDeviceFrames, GarbageNeverLeadsPastTheAnswer) {
    // The fixed seed gives the same sequence on every run, so a failing answer can be reproduced.
    std::mt19937 random(12345);
    for (int i = 0; i < 20000; ++i) {
        TBytes answer(random() % 40);
        // About a quarter of the bytes are forced to zero. The expected id below is 0, so TCP
        // headers with a matching id and small lengths turn up far more often than in evenly
        // spread bytes. Lengths run from 0 to 39 and include the empty answer.
        for (auto& b : answer) b = static_cast<std::uint8_t>(random() % 4 == 0 ? 0 : random());
        for (bool rtu : {true, false}) {
            const TModbusPacket p =
                GetModbusPacket(answer, rtu ? ModbusRTUFraming : ModbusTCPFraming, 0, i % 2 == 0);
            if (!p) continue;
            ASSERT_LE(p.Offset + p.Length, answer.size());
            // Three bytes are the least a found packet may have: unit, function and one more. The
            // read of packet[1] below relies on it.
            ASSERT_GE(p.Length, 3u);
            const auto packet = std::span<const std::uint8_t>(answer).subspan(p.Offset, p.Length);
            // The unit and the function are taken from the packet itself, the latter without its
            // exception bit, so the check isn't stopped early by a mismatch and goes on to the
            // byte counts. The result isn't compared; the call is there to run on odd data.
            CheckModbusPacket(packet, answer.empty() ? 0 : answer[p.Offset], packet[1] & 0x7F,
                              static_cast<std::uint16_t>(random() % 130));
        }
    }
}

// ---- the device against a channel the test serves ----

using TSerialTestChannel = test::TManualSerialChannel;

// Gives each test a device named Modbus1 with one group, on a serial channel unless the test puts
// the TCP one in slot 0. No thread runs the device: it moves only when Step is called, so a test
// decides when requests, answers and tag writes are handled.
class ModbusDeviceTest : public ::testing::Test {
protected:
    // The settings are reset and the task pool is created before the device exists, and the
    // channels are connected before one is given to it. Also called by hand to replace the device
    // within one test; assigning Owned then destroys the former one.
    void SetUp() override {
        AppSettings().Reset();
        CreateModbusTasksPool();
        test::ConnectComAndTcp(Serial, Tcp);
        Owned = std::make_unique<TModbusDevice>();
        Device().Init();
        Device().SetName("Modbus1");
        Device().SetChannel(0, &Serial);
        auto group = std::make_unique<TGroup>(true);
        group->SetName("G");
        // The raw pointer is taken before the group is moved into the device, which owns it from
        // then on.
        Group = group.get();
        Device().GetGroups().Add(std::move(group));
    }
    // The device is stopped while the pool still exists. The device object itself stays until the
    // next SetUp or the end of the fixture.
    void TearDown() override {
        Device().Stop();
        FreeModbusTasksPool();
    }
    // Sets the type, space, addresses and group before the device gets the tag, since the device
    // arranges its read blocks from them. Read and write address are the same. The tag is released
    // to the device, so the returned pointer is only good as long as that device lives.
    TModbusRegister* AddTag(const std::string& name, std::uint16_t address, TVarType type = varWord,
                            TModbusSpaceType space = msRHR) {
        auto tag = std::make_unique<TModbusRegister>();
        tag->SetName(name);
        tag->SetVarType(type);
        tag->FSpaceType = space;
        tag->FAddr = address;
        tag->FWriteAddr = address;
        tag->SetGroup(Group);
        tag->SetFullName("Modbus1.G." + name);
        TModbusRegister* raw = tag.get();
        Device().AddTag(tag.release());
        return raw;
    }
    // Makes R0 to R9 at addresses 0 to 9. Being adjacent holding registers, they fit into one read
    // request with start 0 and count 10.
    void AddTenRegisters() {
        for (int i = 0; i < 10; ++i)
            Tags.push_back(AddTag("R" + std::to_string(i), static_cast<std::uint16_t>(i)));
    }
    // Follows the channel now in slot 0, so Exchange works unchanged after a test switches to TCP.
    // The cast gives both branches the same reference type.
    test::TManualChannel& Line() {
        return Device().GetChannel(0) == &Tcp ? static_cast<test::TManualChannel&>(Tcp) : Serial;
    }
    // One cycle of the processing thread for this device: the pool, then the device.
    void Step() {
        ModbusTasksPool()->ProcessTasks();
        Device().ProcessSystemTags();
        Device().ProcessQueue();
    }
    // Steps until the device has a request on the line, answers it and lets the device take the
    // answer; the request.
    TBytes Exchange(const std::function<TBytes(const TBytes& request)>& answer) {
        // A request may need several cycles to appear, so up to five are run. A request already on
        // the line is taken without a step, which is how a retry queued by the last Exchange is
        // picked up.
        for (int i = 0; i < 5 && Line().Queued() == 0; ++i) Step();
        TBytes request;
        // The write queue is looked at first, so a pending write is the request returned when both
        // queues hold one.
        for (TTasksQueue* q : {&Line().GetWriteQueue(), &Line().GetReadQueue()})
            if (!q->GetIsEmpty()) {
                const auto data = q->GetItem(0)->GetSendData();
                // The bytes are copied before the answer is served, because the queue item need
                // not outlive it.
                request.assign(data.begin(), data.end());
                break;
            }
        EXPECT_FALSE(request.empty()) << "no request";
        // The failed expectation doesn't leave the function, and the answer callbacks index into
        // the request, so an empty one must stop here.
        if (request.empty()) return request;
        Line().Serve(answer(request));
        Step();
        return request;
    }
    // Builds a valid reply to an RTU read of registers: unit and function are repeated, and the
    // count is taken from bytes 4 and 5, high byte first. A count of 10 gives the byte count 20
    // and the values first to first + 9, each with a zero high byte. The byte count is a single
    // byte, so the count must stay below 128.
    static TBytes RegistersAnswer(const TBytes& request, std::uint16_t first = 1) {
        const std::size_t count = static_cast<std::size_t>((request[4] << 8) | request[5]);
        TBytes pdu{request[0], request[1], static_cast<std::uint8_t>(2 * count)};
        for (std::size_t i = 0; i < count; ++i) {
            pdu.push_back(0);
            pdu.push_back(static_cast<std::uint8_t>(first + i));
        }
        return MakeModbusRTUPacket(pdu);
    }
    std::uint32_t Counter(TSystemTag* tag) { return static_cast<std::uint32_t>(tag->GetValue().AsUInt64()); }
    // The order is sent, received, good, bad; the expected arrays in the tests depend on it.
    std::array<std::uint32_t, 4> Counters() {
        return {Counter(Device().GetSentTag()), Counter(Device().GetRecTag()), Counter(Device().GetGoodTag()),
                Counter(Device().GetBadTag())};
    }

    test::TModbusLogCapture Log;
    TSerialTestChannel Serial;
    test::TManualChannel Tcp;
    // Declared after the channels and the log, so it is destroyed before them and the device never
    // outlives the channel it points to.
    std::unique_ptr<TModbusDevice> Owned;
    TModbusDevice& Device() { return *Owned; }
    TGroup* Group = nullptr;
    // Pointers into the current device's tags, not owned. They must be cleared when the device is
    // replaced.
    std::vector<TModbusRegister*> Tags;
};

// One full poll: ten adjacent tags share one block and so one request, the answer 1 to 10 lands in
// R0 to R9, and one packet is counted as sent, received and good.
TEST_F(ModbusDeviceTest, RtuReadFillsTagsAndCountsPackets) {
    AddTenRegisters();
    ASSERT_EQ(Device().GetReadBlocks().GetCount(), 1u);
    Device().Start(false);
    EXPECT_EQ(Exchange([](const TBytes& r) { return RegistersAnswer(r); }), Hex("01 03 00 00 00 0A C5 CD"));
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(Tags[i]->GetValue().AsInt64(), i + 1);
        EXPECT_EQ(Tags[i]->GetQuality(), 192);
    }
    EXPECT_EQ(Counters(), (std::array<std::uint32_t, 4>{1, 1, 1, 0}));
    EXPECT_TRUE(Device().GetConnectedTag()->GetValue().AsBool());
}

// Runs each kind of bad answer through a new device and follows it to the tag quality, the bad
// packet counter, the log line and the connected tag. Unlike the checks on bare packets, it also
// covers framing faults and silence.
TEST_F(ModbusDeviceTest, FailedAnswersGiveTheirQualityAndMessage) {
    struct Case {
        const char* Name;
        std::function<TBytes(const TBytes&)> Answer;
        std::uint16_t Quality;
        std::string Message;  // the device message, or empty
    };
    const std::vector<Case> cases{
        {"crc", [](const TBytes&) { return Hex("01 03 14 00 01"); }, 24, ModbusDeviceTexts::CRCMismatch},
        {"short", [](const TBytes&) { return Rtu("01 03"); }, 24, ModbusDeviceTexts::PacketTooSmall},
        {"other unit",
         [](const TBytes& r) {
             // The unit is changed in a finished frame, so the old CRC is cut off and a new one
             // made. Otherwise the answer would fail for its checksum and never reach the unit
             // check.
             auto a = RegistersAnswer(r);
             a[0] = 2;
             return MakeModbusRTUPacket(TBytes(a.begin(), a.end() - 2));
         },
         24, ModbusDeviceTexts::OtherUnit},
        {"exception", [](const TBytes&) { return Rtu("01 83 02"); }, 12,
         "Устройство ответило кодом ошибки \"ILLEGAL DATA ADDRESS (2)\""},
        {"gateway", [](const TBytes&) { return Rtu("01 83 0B"); }, 24,
         "Устройство ответило кодом ошибки \"GATEWAY TARGET DEVICE FAILED TO RESPOND (11)\""},
        {"function", [](const TBytes&) { return Rtu("01 04 02 00 01"); }, 12,
         ModbusDeviceTexts::FunctionMismatch},
        {"count", [](const TBytes&) { return Rtu("01 03 02 00 01"); }, 12,
         ModbusDeviceTexts::RegCountMismatch},
        {"nothing", [](const TBytes&) { return TBytes{}; }, 24, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Rebuilds the device for each row, so counters, qualities and the connected state start
        // afresh. Tags is cleared in between because its pointers belong to the device that SetUp
        // destroys.
        TearDown();
        Tags.clear();
        SetUp();
        Device().FDefTryCount = 0;  // the first failure ends the tries
        AddTenRegisters();
        Device().Start(false);
        Exchange(c.Answer);
        EXPECT_EQ(Line().Queued(), 0u) << "no further try";
        EXPECT_EQ(Tags[0]->GetQuality(), c.Quality);
        // Silence brings no packet, so nothing is counted as bad and no message is expected,
        // though the quality is still 24.
        EXPECT_EQ(Counter(Device().GetBadTag()), c.Message.empty() ? 0u : 1u);
        if (!c.Message.empty()) {
            EXPECT_TRUE(Log.Contains("Устройство \"Modbus1\": " + c.Message + ".")) << c.Message;
        }
        // A device that answers, even with a fault, is connected.
        EXPECT_EQ(Device().GetConnectedTag()->GetValue().AsBool(), c.Quality == 12);
    }
}

TEST_F(ModbusDeviceTest, RetriesResendTheSameRequestButAnExceptionEndsThem) {
    Device().SetChannel(0, &Tcp);  // Modbus TCP: the retry keeps its transaction id
    AddTenRegisters();
    Device().Start(false);
    // Answers in TCP framing with the request's own id. The length 23 is unit, function and byte
    // count plus 20 data bytes, and the registers hold 1 to 10.
    const auto answerFor = [](const TBytes& r) {
        TBytes a{r[0], r[1], 0, 0, 0, 23, 1, 3, 20};
        for (int i = 0; i < 10; ++i) a.insert(a.end(), {0, static_cast<std::uint8_t>(i + 1)});
        return a;
    };
    const TBytes first = Exchange([](const TBytes&) { return TBytes{}; });  // no answer
    const TBytes retry = Exchange(answerFor);
    // The whole frame must be equal, id included. Two packets were sent but one received, and the
    // unanswered try does not count as bad.
    EXPECT_EQ(first, retry);
    EXPECT_EQ(Tags[9]->GetValue().AsInt64(), 10);
    EXPECT_EQ(Counters(), (std::array<std::uint32_t, 4>{2, 1, 1, 0}));

    // A new request takes a new id; an exception reply is not retried, whatever the try count.
    Device().GetReadBlocks().GetItem(0)->WriteLastPollTime(0);
    // Setting the last poll time to 0 made the block due at once, without waiting for its period.
    // The reply's length 3 covers the unit, 83 and the code 2.
    const TBytes next = Exchange([](const TBytes& r) { return TBytes{r[0], r[1], 0, 0, 0, 3, 1, 0x83, 2}; });
    EXPECT_NE(TBytes(next.begin(), next.begin() + 2), TBytes(first.begin(), first.begin() + 2));
    EXPECT_EQ(Line().Queued(), 0u);
    // One more cycle shows that the retry isn't merely late. The bad counter rises by one, and the
    // sent counter by one from 2 to 3.
    Step();
    EXPECT_EQ(Line().Queued(), 0u);
    EXPECT_EQ(Tags[0]->GetQuality(), 12);
    EXPECT_EQ(Counters(), (std::array<std::uint32_t, 4>{3, 2, 1, 1}));
}

TEST_F(ModbusDeviceTest, TheIdTagAddressesTheSlaveAtRunTime) {
    AddTenRegisters();
    Device().Start(false);
    Exchange([](const TBytes& r) { return RegistersAnswer(r); });
    // Written as a client would write it, while the device runs. The next request must start with
    // 07, without a restart or new blocks.
    Device().GetIDTag()->SetWriteValue(TVariant(static_cast<std::uint8_t>(7)));
    Device().GetReadBlocks().GetItem(0)->WriteLastPollTime(0);
    Device().FDefTryCount = 0;
    // The block was made when the tags were added, so its own try count is cleared along with the
    // device's default.
    Device().GetReadBlocks().GetItem(0)->FTryCount = 0;
    // The old unit still answers: refused as another device's answer.
    const TBytes request = Exchange([](const TBytes& r) {
        // Plays unit 1 answering a request meant for unit 7. The frame has a right CRC and a right
        // count, so only the address can make it fail.
        TBytes old = r;
        old[0] = 1;
        return RegistersAnswer(MakeModbusRTUPacket(TBytes(old.begin(), old.end() - 2)));
    });
    EXPECT_EQ(request, Rtu("07 03 00 00 00 0A"));
    EXPECT_EQ(Tags[0]->GetQuality(), 24);
    EXPECT_TRUE(Log.Contains(ModbusDeviceTexts::OtherUnit));
}

TEST_F(ModbusDeviceTest, WritesGoOutBeforeReadsAndReportTheirResult) {
    AddTenRegisters();
    TModbusRegister* coil = AddTag("C0", 0, varBoolean, msRC);
    Device().Start(false);
    // Serves whichever block comes up: function 1 gets one byte with the coil off, the others get
    // register values. The coil thus starts as false, and R5 as 6, before the writes change them.
    const auto reads = [](const TBytes& r) { return r[1] == 1 ? Rtu("01 01 01 00") : RegistersAnswer(r); };
    while (!Device().GetConnectedTag()->GetValue().AsBool()) Exchange(reads);
    // Every block has just been read: nothing is due for a period.
    while (Line().Queued() > 0) Exchange(reads);

    // 1234 is 04 D2 on the wire. With no read due, the next request on the line can only come from
    // this write.
    auto write = test::QueueTagWrites(Device(), {{Tags[5], TVariant(1234)}});
    // A device confirms functions 5 and 6 by repeating the request. These eight bytes include the
    // CRC, so the copy is a valid frame as it is.
    const auto echo = [](const TBytes& r) { return TBytes(r.begin(), r.begin() + 8); };
    EXPECT_EQ(Exchange(echo), Hex("01 06 00 05 04 D2 1B 56"));
    // Exchange has already let the device take the answer; two further cycles are allowed for the
    // result to reach the write before it must be ready.
    Step();
    Step();
    ASSERT_TRUE(write->GetReady());
    EXPECT_EQ(write->GetWriteTask(0).Error, HR_S_OK);
    EXPECT_EQ(Tags[5]->GetValue().AsInt64(), 1234);  // taken from what was written

    write = test::QueueTagWrites(Device(), {{coil, TVariant(true)}});
    EXPECT_EQ(Exchange(echo), Hex("01 05 00 00 FF 00 8C 3A"));
    Step();
    Step();
    ASSERT_TRUE(write->GetReady());
    EXPECT_EQ(write->GetWriteTask(0).Error, HR_S_OK);
    EXPECT_TRUE(coil->GetValue().AsBool());

    // An exception answer ends the write at once: the device's own refuses it; a gateway's (its path
    // or the device behind it did not answer) says the device never answered.
    struct {
        const char* Answer;
        TWriteOutcome Outcome;
    } const refusals[] = {
        {"01 86 02", TWriteOutcome::woRefused},
        {"01 86 04", TWriteOutcome::woRefused},
        {"01 86 0A", TWriteOutcome::woNoAnswer},
        {"01 86 0B", TWriteOutcome::woNoAnswer},
    };
    for (const auto& c : refusals) {
        write = test::QueueTagWrites(Device(), {{Tags[1], TVariant(5)}});
        Exchange([&](const TBytes&) { return Rtu(c.Answer); });
        Step();
        Step();
        ASSERT_TRUE(write->GetReady()) << c.Answer;
        EXPECT_EQ(write->GetWriteTask(0).Error, WriteResultOf(c.Outcome)) << c.Answer;
        // The write block must be gone as well; one left behind would send the refused value
        // again.
        EXPECT_TRUE(Device().GetWriteBlocks().GetIsEmpty()) << c.Answer;
    }
}

// Tells the two ways of losing data apart: a lost channel gives quality 8 and clears the connected
// tag, switching the device off gives 64 and leaves the line empty.
TEST_F(ModbusDeviceTest, ChannelLossAndSwitchingOffSetTheirQualities) {
    AddTenRegisters();
    Device().Start(false);
    Exchange([](const TBytes& r) { return RegistersAnswer(r); });
    Serial.SetConnectedState(csDisconnected);
    Step();
    EXPECT_EQ(Tags[3]->GetQuality(), 8);
    EXPECT_FALSE(Device().GetConnectedTag()->GetValue().AsBool());

    Serial.SetConnectedState(csConnected);
    // No poll time is reset here: the return of the channel must by itself bring a new request
    // within the cycles Exchange allows.
    Exchange([](const TBytes& r) { return RegistersAnswer(r); });
    EXPECT_EQ(Tags[3]->GetQuality(), 192);
    Device().GetEnableTag()->SetWriteValue(TVariant(false));
    Step();
    EXPECT_EQ(Tags[3]->GetQuality(), 64);
    EXPECT_EQ(Serial.Queued(), 0u);
}

TEST_F(ModbusDeviceTest, BlockTagsShowTheModbusErrorAndApplyTheirSettings) {
    // Set before the registers are added, so the block that they create takes these defaults.
    // PrepareBlocksTags then makes the block's own tags, and it is called before the start.
    Device().FDefEnableOPC = true;
    Device().FDefTryCount = 0;
    AddTenRegisters();
    Device().PrepareBlocksTags();
    Device().Start(false);
    TTag* error = nullptr;
    TTag* enable = nullptr;
    TTag* period = nullptr;
    // The tags are found by name alone. That works because the ten registers make a single block;
    // with several blocks the last match would win.
    for (std::size_t i = 0; i < Device().GetBlocksTags().GetCount(); ++i) {
        TTag* t = Device().GetBlocksTags().GetItem(static_cast<long>(i));
        if (t->GetName() == ModbusDeviceTexts::ModbusErrorTag) error = t;
        if (t->GetName() == "Enable") enable = t;
        if (t->GetName() == "Period") period = t;
    }
    ASSERT_TRUE(error && enable && period);
    // A value the block cannot take is said with the tag's name, and the block keeps its setting.
    const std::uint32_t blockPeriod = Device().GetReadBlocks().GetItem(0)->GetPeriod(0);
    period->SetWriteValue(TVariant("x"));
    Step();
    EXPECT_TRUE(Log.Contains(std::string("Не удалось обновить тег блока - ") + period->GetFullName()));
    // The refusal has to be reported by the block's own handling, not by the general message for
    // system tags, which would not name the block tag.
    EXPECT_FALSE(Log.Contains("Ошибка обработки системного тега"));
    EXPECT_EQ(Device().GetReadBlocks().GetItem(0)->GetPeriod(0), blockPeriod);
    // Puts a valid value in place of the refused text before polling goes on.
    period->SetWriteValue(TVariant(blockPeriod));
    Exchange([](const TBytes&) { return Rtu("01 83 04"); });
    EXPECT_EQ(error->GetValue().AsInt64(), 4);

    Device().GetReadBlocks().GetItem(0)->WriteLastPollTime(0);
    Exchange([](const TBytes& r) { return RegistersAnswer(r); });
    // A good read clears the error left by the exception, so the tag shows the state of the last
    // poll and not the last fault.
    EXPECT_EQ(error->GetValue().AsInt64(), 0);
    ASSERT_TRUE(Device().GetConnectedTag()->GetValue().AsBool());

    // Switched off through its tag while connected: its tags become uncertain, it is not polled.
    enable->SetWriteValue(TVariant(false));
    Step();
    Step();
    EXPECT_EQ(Tags[0]->GetQuality(), 64);
    // The block is made due again, so an empty line afterwards proves that it is switched off and
    // not just waiting for its period.
    Device().GetReadBlocks().GetItem(0)->WriteLastPollTime(0);
    Step();
    EXPECT_EQ(Serial.Queued(), 0u);
}

// Block rows of a CSV file keep the range they give, whether or not their section has a "cmd"
// column (a range dropped there would be lost); a row whose range the setters refuse is left out
// with a message.
TEST_F(ModbusDeviceTest, CSVBlockRowsKeepTheirRangeWithOrWithoutCmd) {
    const std::string path = test::MakeTempDir("modbus-csv") + "/blocks.csv";
    // Two sections, each with its own header row. A gives start 50 and count 9, hence 50..58, and
    // without a cmd column it is read with function 3. B gives both an end and a count that agree.
    // C asks for 200 registers, more than one request may hold.
    test::WriteFile(path,
                    "blocks\r\nname;startreg;count;fixed\r\nA;50;9;True\r\nC;0;200;True\r\n\r\n"
                    "blocks\r\nname;startreg;endreg;count;cmd;fixed\r\nB;100;109;10;4;True\r\n");
    Device().ImportFrom(path);
    std::vector<std::string> blocks;
    for (TBlock* b : Device().GetReadBlocks()) {
        const auto* block = dynamic_cast<const TModbusBlock*>(b);
        ASSERT_NE(block, nullptr);
        blocks.push_back(fmt::format("{} {} {}..{} {}", block->GetName(), block->FCmd, block->FStartReg,
                                     block->FEndReg, block->FFixed));
    }
    // B stands after the refused row and is still there, so one bad row does not end the import.
    EXPECT_EQ(blocks, (std::vector<std::string>{"A 3 50..58 true", "B 4 100..109 true"}));
    EXPECT_TRUE(Log.Contains("Не удалось добавить блок опроса \"C\", ошибка: Quantity of register > 125"));
}

// Sets values that differ from the defaults, saves them, checks the text and reads it into a
// second device, so a key that is written but not read back shows up. The second half loads limits
// beyond the protocol's.
TEST_F(ModbusDeviceTest, SettingsRoundTripAndOversizedLimitsAreClamped) {
    Device().FID = 17;
    // Index 1 is the second channel: it is saved as rrtuoverip, while rtuoverip for index 0 stays
    // False.
    Device().SetRTUOverIP(1, true);
    Device().FUse06Cmd = false;
    Device().FHexAddress = true;
    Device().FIgnoreModbusTCPLength = true;
    Device().FDefPeriod = {250, 750};
    AddTenRegisters();
    AddTag("C", 100, varBoolean, msRC);
    auto config = CreateXmlConfig();
    auto node = config->GetRootNode()->AppendNode("device");
    Device().SaveSettings(*node);
    const std::string text = config->GetAsText();
    // One long piece of text is searched, so the names, the order and the spelling of the values
    // are all fixed by this check.
    EXPECT_NE(
        text.find("id=\"17\" rtuoverip=\"False\" rrtuoverip=\"True\" use05cmd=\"True\" use06cmd=\"False\" "
                  "maxregs=\"125\" maxbits=\"2000\" regsbreak=\"1\" bitsbreak=\"1\" hexaddr=\"True\" "
                  "ignmodlen=\"True\""),
        std::string::npos)
        << text;

    TXmlDocument doc;
    LoadXmlText(doc, text);
    TModbusDevice loaded;
    loaded.Init();
    loaded.LoadSettings(doc.child("root").child("device"));
    std::string id;
    loaded.GetIDString(id);
    EXPECT_EQ(id, "17");
    EXPECT_TRUE(loaded.GetRTUOverIP(1));
    EXPECT_FALSE(loaded.FUse06Cmd);
    EXPECT_EQ(loaded.GetPeriod(1), 750u);
    EXPECT_EQ(loaded.GetTags().GetCount(), 11u);
    // The registers and the coil are read by different functions, so eleven tags make two blocks,
    // the first holding the ten registers.
    ASSERT_EQ(loaded.GetReadBlocks().GetCount(), 2u);
    EXPECT_EQ(loaded.GetReadBlocks().GetItem(0)->GetTags().GetCount(), 10u);

    // Limits past the protocol's are taken as its largest, with a line, not a failed load.
    TXmlDocument big;
    LoadXmlText(big, "<device name=\"Big\" maxregs=\"500\" maxbits=\"5000\"/>");
    TModbusDevice clamped;
    clamped.Init();
    clamped.LoadSettings(big.child("device"));
    EXPECT_EQ(clamped.FMaxRegsCount, 125);
    EXPECT_EQ(clamped.FMaxCoilsCount, 2000);
    EXPECT_TRUE(Log.Contains(
        "Устройство \"Big\": значение 500 ключа \"maxregs\" вне диапазона 1..125, принято 125."));
    // A file without the gap keys reads the widest gaps.
    EXPECT_EQ(clamped.FRegsBreak, 125);
    // This differs from a newly made device, which saves both gaps as 1, as the text above shows.
    // A missing key is therefore not the same as the default of a new device.
    EXPECT_EQ(clamped.FBitsBreak, 2000);

    EXPECT_EQ(Device().MakeBlocksHeader(),
              "name;period;rperiod;enable;trycount;trydelay;enableopc;startreg;endreg;count;cmd;fixed");
}

// ---- the device in a configuration file ----

// A Modbus device element of the file with one group, one block and one tag.
constexpr const char* GoodTag = "type=\"18\" addr=\"10\"";
// The attribute texts are pasted in unchanged, so they must bring their own quotes. With empty
// block attributes the block has only its name.
std::string ModbusFileDevice(const std::string& name, const std::string& blockAttributes,
                             const std::string& tagAttributes) {
    return "<device type=\"modbus\" name=\"" + name +
           "\"><groups><group name=\"G\"/></groups>"
           "<blocks><block name=\"B\" " +
           blockAttributes +
           "/></blocks>"
           "<tags><tag name=\"T\" group=\"G\" " +
           tagAttributes + "/></tags></device>";
}

// Bad texts in block and register keys fail only their device, which is named from the file (it is
// freed before the line is written) and written back as read; the devices around it load.
// "modbus" devices made as this unit makes them, in a configuration of the test's own. The default
// OPC UA account is left out: its enciphered password differs on every save.
struct TModbusFileScope {
    // The members below are initialised before this body runs, so Account already holds the
    // untouched account when the login is cleared.
    TModbusFileScope() {
        AppSettings().Reset();
        OPCUADefaultAccount().Login.clear();
        SetConfiguration(&Config);
    }
    // The configuration is withdrawn before Config is destroyed, so the global pointer is not left
    // dangling. The former creator and account are then put back for the tests that follow.
    ~TModbusFileScope() {
        SetConfiguration(nullptr);
        RegisterDeviceCreator(dtModbus, std::move(Previous));
        OPCUADefaultAccount() = Account;
    }
    // Registering returns the creator that was there before, which the destructor needs in order
    // to restore it.
    TDeviceCreator Previous =
        RegisterDeviceCreator(dtModbus, [] { return std::make_unique<TModbusDevice>(); });
    TOPCUADefaultAccount Account = OPCUADefaultAccount();
    TConfiguration Config;
};

// Writes a file per case with the faulty device between two good ones, A and B, and checks that
// only the faulty one is dropped and reported once with its reason. Together the lists give 48
// cases: two special addresses, then eleven block keys and twelve tag keys, each with an empty and
// a non-numeric value.
TEST(ModbusDeviceFile, BadKeysFailOnlyTheirDeviceWhichIsKeptForSaving) {
    test::TLogCaptureScope logs({AppLogSourceName});
    TModbusFileScope scope;
    TConfiguration& config = scope.Config;
    const std::string dir = test::MakeTempDir("modbusfile");

    struct Case {
        std::string Block, Tag;
        std::string Reason;  // the end of the device's line
    };
    std::vector<Case> cases = {
        // A register past the end of the address space for a two-register type.
        {"", "type=\"19\" addr=\"65535\"", "Invalid start address"},
        {"", "type=\"18\" addr=\"1O\"", "'1O' is not a valid integer value"},
    };
    const auto notANumber = [](const char* value) {
        return fmt::format("'{}' is not a valid integer value", value);
    };
    for (const char* key : {"period", "rperiod", "enable", "trycount", "trydelay", "enableopc", "startreg",
                            "endreg", "count", "cmd", "fixed"})
        for (const char* value : {"", "x1"})
            cases.push_back({std::string(key) + "=\"" + value + "\"", GoodTag, notANumber(value)});
    // The write address keys are read only for a split address.
    for (const std::string key : {"addr", "baddr", "splitaddr", "waddr", "wbaddr", "size", "format", "space",
                                  "enbits", "firstbit", "lastbit", "stype"})
        for (const char* value : {"", "x1"})
            cases.push_back({"",
                             std::string("type=\"18\" ") + (key == "splitaddr" ? "" : "splitaddr=\"True\" ") +
                                 key + "=\"" + value + "\"",
                             notANumber(value)});

    int n = 0;
    for (const Case& c : cases) {
        const std::string name = "Bad" + std::to_string(++n);
        const std::string bad = ModbusFileDevice(name, c.Block, c.Tag);
        const std::string path = dir + "/" + name + ".cfx";
        test::WriteFile(path, "<root><groups/><devices>" + ModbusFileDevice("A", "", GoodTag) + bad +
                                  ModbusFileDevice("B", "", GoodTag) + "</devices></root>");
        ASSERT_TRUE(config.LoadConfig(path)) << bad;
        // The log gathers lines from all cases, so the number in the name keeps them apart. The
        // text after the name closes it, so a search for Bad1 does not find Bad10.
        const std::string start = std::string(ConfigFilesTexts::DeviceReadError) + " " + name + " (modbus): ";
        const auto lines = logs.Capture().Find(start);
        ASSERT_EQ(lines.size(), 1u) << bad;
        EXPECT_TRUE(lines[0].Text.ends_with(c.Reason)) << lines[0].Text;
        // Index 0 holds an entry that is not from the file, which is why A is at 1. The failed
        // device takes no place, so B follows at 2.
        ASSERT_EQ(config.GetDevices().GetCount(), 3u) << bad;
        EXPECT_EQ(config.GetDevices().GetDevice(1)->GetName(), "A");
        EXPECT_EQ(config.GetDevices().GetDevice(2)->GetName(), "B");
        // The save is checked for the first case only; the remaining cases vary the key and not
        // the way a failed device is kept.
        if (n > 1) continue;
        const std::string saved = dir + "/saved.cfx";
        ASSERT_TRUE(config.SaveConfig(saved));
        TXmlDocument doc, source;
        LoadXmlDocument(doc, saved);
        LoadXmlText(source, bad);
        const TXmlNode kept =
            doc.child("root").child("devices").find_child_by_attribute("name", name.c_str());
        // The kept element is copied into a document of its own, so both sides are printed by the
        // same function and formatting cannot make them differ.
        EXPECT_EQ(XmlDocumentText(source), [&] {
            TXmlDocument copy;
            copy.append_copy(kept);
            return XmlDocumentText(copy);
        }());
        // The failed device goes back to its old place behind A instead of being added at the end.
        EXPECT_STREQ(kept.previous_sibling().attribute("name").value(), "A");
    }
}

}  // namespace
// A file of many devices is read by several threads at once: each device's own lines come in the
// file's order, the devices keep it, and every load saves to the same bytes.
TEST(ModbusDeviceFile, ManyDevicesReadTogetherAsOneThreadWould) {
    test::TLogCaptureScope logs({AppLogSourceName});
    TModbusFileScope scope;
    constexpr int Devices = 32;
    std::string devices;
    // Each device gets twenty tags under a block covering registers 0 to 19, and a limit of 900
    // that makes it log one line while loading. These lines are what the order is checked with.
    for (int i = 1; i <= Devices; ++i) {
        std::string tags;
        for (int t = 0; t < 20; ++t)
            tags += fmt::format("<tag name=\"R{}\" group=\"G\" type=\"18\" addr=\"{}\"/>", t, t);
        // Too many registers a request: the device says so while it reads.
        devices += fmt::format(
            "<device type=\"modbus\" name=\"M{}\" maxregs=\"900\"><groups><group name=\"G\"/></groups>"
            "<blocks><block name=\"B\" startreg=\"0\" endreg=\"19\"/></blocks><tags>{}</tags></device>",
            i, tags);
    }
    const std::string dir = test::MakeTempDir("modbusmany");
    const std::string path = dir + "/many.cfx", first = dir + "/first.cfx", second = dir + "/second.cfx";
    test::WriteFile(path, "<root><groups/><devices>" + devices + "</devices></root>");
    for (int round = 0; round < 3; ++round) {
        // Takes out the lines of the previous round, so the count below is that of one load.
        logs.Capture().Take();
        ASSERT_TRUE(scope.Config.LoadConfig(path));
        // One more than the file has, for the entry at index 0; M1 is at 1 and M32 at 32.
        ASSERT_EQ(scope.Config.GetDevices().GetCount(), static_cast<std::size_t>(Devices + 1));
        const auto lines = logs.Capture().Find("\"maxregs\"");
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(Devices));
        for (int i = 1; i <= Devices; ++i) {
            const std::string name = "M" + std::to_string(i);
            EXPECT_EQ(scope.Config.GetDevices().GetDevice(static_cast<std::size_t>(i))->GetName(), name);
            // Line i - 1 must belong to device i. The name is searched with its quotes, so M1 is
            // not found in the line of M10.
            EXPECT_TRUE(lines[static_cast<std::size_t>(i - 1)].Text.find("\"" + name + "\"") !=
                        std::string::npos)
                << lines[static_cast<std::size_t>(i - 1)].Text;
            EXPECT_EQ(scope.Config.GetDevices().GetDevice(static_cast<std::size_t>(i))->GetTags().GetCount(),
                      20u);
        }
        // Round 0 writes the reference file; rounds 1 and 2 overwrite the other one and are
        // compared with it.
        ASSERT_TRUE(scope.Config.SaveConfig(round == 0 ? first : second));
        if (round > 0) {
            // Compared inside EXPECT_TRUE, so a difference prints the round and not two whole
            // files.
            EXPECT_TRUE(test::ReadFile(second) == test::ReadFile(first)) << "round " << round;
        }
    }
}

}  // namespace orvik
