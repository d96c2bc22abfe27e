// The USPD configuration reader: its requests and record parsing over bytes, and whole reads
// against the simulator on 127.0.0.1 and a pseudo-terminal, or a scripted peer for the faults.
#include "drivers/electric/UpiCounterUnit.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channels/EthernetChannel.h"
#include "core/ConfigSpace.h"
#include "drivers/electric/Sem3DeviceUnit.h"
#include "foundation/Dispatcher.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Process.h"
#include "tests/support/PtySim.h"
#include "tests/support/SerialDeviceRun.h"
#include "tests/support/TestPeers.h"
#include "tests/support/TestSupport.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using test::Hex;
using TBytes = std::vector<std::uint8_t>;

// ---- bytes ----

TBytes Cp1251(const std::string& text, std::size_t size) {
    // Converts before sizing, so the size counts single-byte characters and not UTF-8 bytes: "Ввод
    // 1" becomes 6 bytes and 26 zeros in a 32-byte field. A text longer than the field is cut by
    // the same resize.
    const std::string ansi = Utf8ToAnsi(text);
    TBytes out(ansi.begin(), ansi.end());
    out.resize(size, 0);
    return out;
}

// Appends high byte first, the order of the record fields, list indexes and frame length. The
// control code and the CRC travel low byte first, so they can't be written with this helper.
void Put16(TBytes& out, unsigned v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

// A sound answer to the request with the body: its address, function and control code.
TBytes UpiAnswerTo(const TBytes& request, const TBytes& body) {
    // The 6-byte header: marker, address, two length bytes left at zero until the size is known,
    // then the function code copied from the request.
    TBytes frame{0xC3, request[1], 0, 0, request[4], request[5]};
    frame.insert(frame.end(), body.begin(), body.end());
    for (std::uint8_t b : Hex("00 1E 0C 0F 06 18")) frame.push_back(b);  // status 0, 12:30 15.06.2024
    // The control code sits just before the request's two CRC bytes. Copying both bytes in wire
    // order keeps it low byte first without decoding it.
    frame.push_back(request[request.size() - 4]);
    frame.push_back(request[request.size() - 3]);
    // Room for the CRC is made before the length is written, because the length counts those two
    // bytes. Header 6, trailer 6, control code 2 and CRC 2 add up to the 16 bytes the list parsers
    // subtract from a frame's length.
    frame.resize(frame.size() + 2);
    frame[2] = static_cast<std::uint8_t>(frame.size() >> 8);
    frame[3] = static_cast<std::uint8_t>(frame.size() & 0xFF);
    // Must come after the length bytes are filled in, since the CRC covers everything before
    // itself, the length included.
    const std::uint16_t crc = TUPIProtoHelper::CalcCRC(std::span(frame).first(frame.size() - 2));
    frame[frame.size() - 2] = static_cast<std::uint8_t>(crc & 0xFF);
    frame[frame.size() - 1] = static_cast<std::uint8_t>(crc >> 8);
    return frame;
}

// An information body: object name, serial, then channels, tariffs, meters supported and connected,
// longest answer.
TBytes UpiCounterInfoBody(const std::string& object, std::uint32_t serial, unsigned channels,
                          unsigned tariffs, unsigned maxMeters, unsigned meters, unsigned longest) {
    // The body opens with 32 bytes that TUspdInfoAnswer has no field for. With the 32-byte name,
    // the 4-byte serial and seven words it makes 82 bytes, and the 16 bytes of framing bring the
    // answer to the required 98.
    TBytes body(32, 0);
    const TBytes name = Cp1251(object, 32);
    body.insert(body.end(), name.begin(), name.end());
    Put16(body, serial >> 16);
    Put16(body, serial & 0xFFFF);
    // The two literal ones are placeholders for words the parser does not return. They must stay,
    // or each later value would move to a wrong offset.
    for (unsigned v : {1u, channels, 1u, tariffs, maxMeters, meters, longest}) Put16(body, v);
    return body;
}

// Builds one 64-byte meter record: six words of fields, the mask at offset 24, and filler
// elsewhere. The filler is 0xEE rather than zero so that a parser reading from a wrong offset
// yields a visibly wrong value instead of a plausible 0.
TBytes MeterRecord(unsigned number, unsigned type, std::uint32_t serial, std::uint64_t mask) {
    TBytes r;
    Put16(r, number);
    Put16(r, type);
    Put16(r, serial >> 16);
    Put16(r, serial & 0xFFFF);
    Put16(r, 7);  // network number
    Put16(r, 3);  // channels
    r.resize(24, 0xEE);
    // Writes the mask from its highest byte down, so a mask of 9 puts 0x09 in the last of the
    // eight bytes, at offset 31 of the record.
    for (int shift = 56; shift >= 0; shift -= 8) r.push_back(static_cast<std::uint8_t>(mask >> shift));
    r.resize(64, 0xEE);
    return r;
}

TEST(UpiCounterFrames, RequestsAreByteForByte) {
    struct Case {
        std::uint16_t func;
        TBytes body;
        std::uint16_t controlCode;
        const char* wire;
    };
    // The rows show both byte orders in one frame. In the second, first entry 1 and count 4 go out
    // as 00 01 00 04, while control code 3 goes out as 03 00. The length word is 10 with no body
    // and 14 with a list body of four bytes.
    const std::vector<Case> cases{
        {UPIFuncInfo, {}, 2, "55 01 00 0A 00 D0 02 00 0D 50"},
        {UPIFuncMeterTypes, MakeUpiListBody(1, 4), 3, "55 01 00 0E 00 D1 00 01 00 04 03 00 5D AE"},
        {UPIFuncMeters, MakeUpiListBody(1, 1), 4, "55 01 00 0E 00 D2 00 01 00 01 04 00 7C 9F"},
        {UPIFuncMeters, MakeUpiListBody(2, 1), 5, "55 01 00 0E 00 D2 00 02 00 01 05 00 39 0F"},
        {UPIFuncChannels, MakeUpiListBody(1, 1), 6, "55 01 00 0E 00 D3 00 01 00 01 06 00 6D 3F"},
    };
    for (const Case& c : cases) {
        std::uint16_t code = c.controlCode;
        EXPECT_EQ(MakeUPIRequest(1, c.func, c.body, code, true), Hex(c.wire)) << c.wire;
    }
}

TEST(UpiCounterFrames, RecordsPerRequest) {
    struct Case {
        std::uint32_t longest;
        std::uint16_t types, meters, channels;
    };
    // For 100 bytes, 84 are left for records: 84 div 18 is 4, while 84 div 64 and 84 div 52 are 1.
    // For 2000, the quotients 110, 31 and 38 are cut to the limits. The rows 16 and 0 must give 1;
    // a plain unsigned 0 - 16 would wrap to a huge value and return the limit instead.
    for (const Case& c : std::vector<Case>{{100, 4, 1, 1}, {2000, 50, 20, 20}, {16, 1, 1, 1}, {0, 1, 1, 1}}) {
        EXPECT_EQ(UpiListCount(c.longest, UpiTypeRecordSize, UpiTypesPerRequest), c.types) << c.longest;
        EXPECT_EQ(UpiListCount(c.longest, UpiMeterRecordSize, UpiMetersPerRequest), c.meters) << c.longest;
        EXPECT_EQ(UpiListCount(c.longest, UpiChannelRecordSize, UpiChannelsPerRequest), c.channels)
            << c.longest;
    }
}

TEST(UpiCounterFrames, InformationAnswerAtItsOffsets) {
    const TBytes request = Hex("55 01 00 0A 00 D0 02 00 0D 50");
    // All the numbers differ where it matters: the serial has four distinct bytes, which exposes a
    // swapped order, and neighbouring counts are unequal, which exposes a field read one word off.
    TBytes frame = UpiAnswerTo(request, UpiCounterInfoBody("Подстанция №2", 0x01020304, 3, 2, 4, 2, 100));
    ASSERT_EQ(frame.size(), 98u);
    const auto info = ParseUspdInfoAnswer(frame);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->ObjectName, "Подстанция №2");
    EXPECT_EQ(info->Serial, 0x01020304u);
    EXPECT_EQ(info->ChannelsCount, 3);
    EXPECT_EQ(info->Tariffs, 2);
    EXPECT_EQ(info->MaxDevicesCount, 4);
    EXPECT_EQ(info->DevicesCount, 2);
    EXPECT_EQ(info->MaxPacketLength, 100);
    // One byte less is enough for a refusal: the size is compared exactly, not as a minimum.
    frame.pop_back();
    EXPECT_FALSE(ParseUspdInfoAnswer(frame));
}

TEST(UpiCounterFrames, ListRecords) {
    const TBytes request = Hex("55 01 00 0E 00 D1 00 01 00 04 03 00 5D AE");
    // Two type records and a piece of a third, which is no record.
    TBytes types;
    // An identifier with two different bytes, so reading it low byte first would give 0x0201 and
    // fail.
    Put16(types, 0x0102);
    for (std::uint8_t b : Cp1251("Меркурий 230", 16)) types.push_back(b);
    Put16(types, 7);
    TBytes name = Cp1251("A", 16);
    name[5] = 'B';  // a zero inside the name stays; only the trailing ones go
    types.insert(types.end(), name.begin(), name.end());
    // The body is now 18 + 18 + 10 = 46 bytes, and 46 div 18 is 2, so the incomplete tail has to
    // be dropped rather than read past its end.
    types.insert(types.end(), 10, 0x41);
    const auto t = ParseUpiTypes(UpiAnswerTo(request, types));
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].Id, 0x0102);
    EXPECT_EQ(t[0].Name, "Меркурий 230");
    // The length is given explicitly because a string built from the literal alone would end at
    // the first zero and hold just "A".
    EXPECT_EQ(t[1].Name, std::string("A\0\0\0\0B", 6));

    // The frame still carries the function code of the type list request. The parsers look at
    // lengths and offsets and leave matching the function to the exchange, so one request serves
    // all three record kinds here.
    const auto m =
        ParseUpiMeters(UpiAnswerTo(request, MeterRecord(0x0203, 9, 0xA1B2C3D4, 0x8000000000000009)));
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].Number, 0x0203);
    EXPECT_EQ(m[0].Type, 9);
    EXPECT_EQ(m[0].Serial, 0xA1B2C3D4u);
    EXPECT_EQ(m[0].NetNum, 7);
    EXPECT_EQ(m[0].ChannelsCount, 3);
    EXPECT_EQ(m[0].Mask, 0x8000000000000009u);

    TBytes channel;
    Put16(channel, 12);
    Put16(channel, 5);
    // The name starts at offset 20 of the record, after two words and 16 bytes that are not
    // parsed; 20 + 32 gives the record size of 52.
    channel.resize(20, 0xEE);
    for (std::uint8_t b : Cp1251("Ввод 1", 32)) channel.push_back(b);
    const auto c = ParseUpiChannels(UpiAnswerTo(request, channel));
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].Number, 12);
    EXPECT_EQ(c[0].Meter, 5);
    EXPECT_EQ(c[0].Name, "Ввод 1");
    // A frame shorter than the 16 bytes of framing must give no records. Subtracting 16 from its
    // length of 4 without a check would wrap around.
    EXPECT_TRUE(ParseUpiChannels(Hex("C3 01 00 0F")).empty());
}

TEST(UpiCounterFrames, MeterAndChannelGroups) {
    TUpiMeterRecord record;
    record.Number = 3;
    record.Serial = 42;
    // The shift binds tighter than the OR, so bits 0, 3 and 63 are set. They stand for parameters
    // 1, 4 and 64, the last being the highest the mask can express and past the 23 named ones.
    record.Mask = 0x0000000000000009ull | 1ull << 63;
    const auto meter = MakeUpiCounter(record, "СЭТ-4ТМ");
    EXPECT_EQ(meter->Name, "СЭТ-4ТМ");
    const TUpiGroup& current = *meter->Groups.at("Мгновенные значения");
    ASSERT_EQ(current.Channels.size(), 3u);
    const std::vector<std::pair<int, std::string>> expected{{1, "Активная мощность (фаза 1)"},
                                                            {4, "Активная мощность (Сумма)"},
                                                            {64, "Неизвестный параметр №64"}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const TUpiChannel& c = *current.Channels[i];
        EXPECT_EQ(c.Number, expected[i].first);
        EXPECT_EQ(c.Name, expected[i].second);
        EXPECT_EQ(c.Command, UPIFuncCurrentValues);
        EXPECT_TRUE(c.CurrentValues);
        EXPECT_EQ(c.DeviceNumber, 3);
    }
    // The last row of the name table, at index 22. Together with number 64 above it covers both
    // sides of the table's end.
    EXPECT_EQ(UpiParamName(23), "Частота");

    // The record belongs to meter 3 and has two tariffs, so each of the seven counter groups gets
    // three channels: the sum, then tariffs 1 and 2. The eighth group is the current values one
    // made with the meter.
    AddUpiChannelRecord(*meter, {9, 3, "Ввод"}, 2);
    ASSERT_EQ(meter->Groups.size(), 8u);
    for (const TUpiCounterGroupDef& def : UpiCounterGroups) {
        const TUpiGroup& g = *meter->Groups.at(def.Name);
        ASSERT_EQ(g.Channels.size(), 3u) << def.Name;
        const std::vector<std::string> names{"Ввод (сумма)", "Ввод (1)", "Ввод (2)"};
        for (std::size_t t = 0; t < 3; ++t) {
            const TUpiChannel& c = *g.Channels[t];
            EXPECT_EQ(c.Name, names[t]);
            // The position in the group equals the tariff number, with 0 standing for the sum. A
            // request for a counter relies on that number, not on the name.
            EXPECT_EQ(c.Tariff, t);
            EXPECT_EQ(c.Number, 9);
            EXPECT_EQ(c.DeviceNumber, 3);
            EXPECT_EQ(c.Command, def.Command);
            EXPECT_EQ(c.ParamIndex, def.Index);
            EXPECT_FALSE(c.CurrentValues);
        }
    }
    // The current and previous month share one command and differ only in the index, so both have
    // to be checked to tell these groups apart.
    EXPECT_EQ(meter->Groups.at("Предыдущий месяц")->Channels[0]->Command, UPIFuncMonthCounters);
    EXPECT_EQ(meter->Groups.at("Предыдущий месяц")->Channels[0]->ParamIndex, 1);

    // A tariff count past one byte stops at the 255 a request can name: none wraps to the sum's 0.
    const auto wide = MakeUpiCounter(record, "T");
    AddUpiChannelRecord(*wide, {1, 3, "В"}, 0xFFFF);
    const auto& channels = wide->Groups.at("От сброса")->Channels;
    // The sum plus tariffs 1 to 255 make 256 channels. Without the limit, tariff 256 kept in one
    // byte would become 0 and read the sum under a tariff's name.
    ASSERT_EQ(channels.size(), 256u);
    EXPECT_EQ(channels.back()->Tariff, 255);
    EXPECT_EQ(channels.back()->Name, "В (255)");
}

// ---- reads ----

// The simulator on 127.0.0.1, stopped at the end.
class TTcpSim {
public:
    // Asks for port 0 so that the system picks a free one and parallel runs do not collide, then
    // learns the real port from the simulator's first output line. On a failed start Port stays 0,
    // which the tests assert against before connecting.
    explicit TTcpSim(std::vector<std::string> arguments) {
        FOutput = test::MakeTempDir("uspd-tcp") + "/out.txt";
        test::WriteFile(FOutput, "");
        arguments.insert(arguments.begin(), {"--port", "0", "--seconds", "120"});
        FProcess.Start(ORVIK_USPD_SIM, arguments, {}, FOutput);
        const std::string prefix = "uspd-sim: listening on 127.0.0.1:";
        // Waits for the end of the line and not just for the prefix: the output may be seen half
        // written, and a port cut to its first digits would still parse as a number.
        if (test::WaitForText(FOutput, "\n", 10s)) {
            const std::string text = test::ReadFile(FOutput);
            const auto at = text.find(prefix);
            if (at != std::string::npos)
                Port = static_cast<std::uint16_t>(std::stoi(text.substr(at + prefix.size())));
        }
    }
    // Waits after the signal, so that the process has a chance to end before its output file and
    // port are used by anything else.
    ~TTcpSim() {
        FProcess.Signal(SIGTERM);
        FProcess.Wait(10s);
    }
    std::string Output() const { return test::ReadFile(FOutput); }

    std::uint16_t Port = 0;

private:
    std::string FOutput;
    test::TChildProcess FProcess;
};

// Joins a device, its channel, a reader and a dispatcher of its own into one read. A test picks a
// channel with DeviceOnTcp or DeviceOnPty, calls Read, then checks the model, the captured log and
// the callback texts. The members are destroyed in reverse order, so the device goes before the
// channel it points to.
class UpiReader : public ::testing::Test {
protected:
    void SetUp() override {
        FPrevious = MainDispatcher();
        SetMainDispatcher(&Dispatcher);
    }
    // The reader goes first: its thread posts to the main dispatcher, so the fixture's dispatcher
    // has to stay installed until the reader is gone.
    void TearDown() override {
        Reader.reset();
        SetMainDispatcher(FPrevious);
    }

    // Device "УСПД" on TCP channel "Net" to the port: answers within 400 ms, 20 ms of silence ends
    // them, 2 tries 50 ms apart.
    TSem3Device& DeviceOnTcp(std::uint16_t port) {
        // The settings are made through the concrete type before the pointer moves into Channel,
        // which is of the base type. Channel must be filled before MakeDevice, which hands its raw
        // pointer to the device.
        auto channel = std::make_unique<TEthernetChannel>();
        channel->SetName("Net");
        channel->SetHost("127.0.0.1");
        channel->SetPort(port);
        channel->SetTimeout(400);
        channel->SetInterval(20);
        Channel = std::move(channel);
        return MakeDevice();
    }
    TSem3Device& DeviceOnPty(const std::string& path) {
        auto channel = std::make_unique<TSerialChannel>();
        channel->SetName("Line");
        channel->SetPortName(path);
        channel->SetTimeout(1000);
        channel->SetInterval(30);
        Channel = std::move(channel);
        return MakeDevice();
    }
    // Needs Channel to be set already. It also gives the device an empty model, since Model()
    // dereferences it even when the read fails before anything is stored.
    TSem3Device& MakeDevice() {
        Device = std::make_unique<TSem3Device>();
        Device->Init();
        Device->SetName("УСПД");
        Device->SetChannel(0, Channel.get());
        // Counts the repeats after the first try, so 1 allows two requests in all.
        Device->FTryCount = 1;
        Device->FTryDelay = 50;
        Device->SetUspd(std::make_unique<TUpiUspd>());
        return *Device;
    }

    // Starts the reader and pumps the main thread until it has stopped; states and errors as the
    // callbacks saw them.
    bool Read(const std::function<void(TUpiCountersReader&)>& before = {}) {
        // Replaces any earlier reader, and sets both handlers before Start, because the thread may
        // report its first state as soon as it runs.
        Reader = std::make_unique<TUpiCountersReader>(Device.get());
        Reader->SetOnReaderStateChange([this](const std::string& text) {
            OffMain += Dispatcher.IsMainThread() ? 0 : 1;
            States.push_back(text);
        });
        Reader->SetOnError([this](const std::string& text) {
            OffMain += Dispatcher.IsMainThread() ? 0 : 1;
            Errors.push_back(text);
        });
        if (before) before(*Reader);
        Reader->Start();
        // Pumps instead of sleeping, since the handlers run only when this thread serves the
        // dispatcher. The wait on a predicate that stays false then pumps for 50 ms more, to
        // deliver texts posted just before the stop flag was set; without it States.back() could
        // miss the last progress text.
        const bool stopped = Dispatcher.WaitPumping([this] { return Reader->GetStopped(); }, 30s);
        // What the reader posted before it stopped.
        Dispatcher.WaitPumping([] { return false; }, 50ms);
        return stopped;
    }
    // Cuts off the 5 characters of "SEND;", leaving the frame size, a semicolon and the hex bytes,
    // for example "10;55 01 ...". The search is limited to the channel's own log source.
    std::vector<std::string> Sent() const {
        std::vector<std::string> out;
        for (const auto& line : Logs.Capture().Find("SEND;", Channel->GetName()))
            out.push_back(line.Text.substr(5));
        return out;
    }
    const TUpiUspd& Model() const { return *Device->GetUspd(); }

    test::TLogCaptureScope Logs;
    TPlainDispatcher Dispatcher;
    std::unique_ptr<TChannel> Channel;
    std::unique_ptr<TSem3Device> Device;
    std::unique_ptr<TUpiCountersReader> Reader;
    std::vector<std::string> States, Errors;
    int OffMain = 0;

private:
    IDispatcher* FPrevious = nullptr;
};

// 4 meters supported, 2 connected of known types, 3 channels, 2 tariff zones, answers of up to 100.
const std::vector<std::string> TwoMeters{"--longest",     "100",
                                         "--max-devices", "4",
                                         "--devices",     "2",
                                         "--channels",    "3",
                                         "--tariffs",     "2",
                                         "--type",        "1=Меркурий 230",
                                         "--type",        "2=СЭТ-4ТМ",
                                         "--type",        "3=ЦЭ6803",
                                         "--type",        "4=Пульсар",
                                         "--meter",       "5:1:1001:11:2:0000000000000009",
                                         "--meter",       "6:2:1002:12:1:0000000000000010",
                                         "--channel",     "1:5:Ввод 1",
                                         "--channel",     "2:5:Ввод 2",
                                         "--channel",     "3:6:Фидер"};

TEST_F(UpiReader, ReadsTheConcentratorOverTcp) {
    TTcpSim sim(TwoMeters);
    ASSERT_NE(sim.Port, 0) << sim.Output();
    DeviceOnTcp(sim.Port);
    ASSERT_TRUE(Read());

    // Each request takes the next control code after the one Start took.
    const auto sent = Sent();
    // One information request, one for four types, two for two meters and three for three
    // channels: with answers of up to 100 bytes a request takes 4 types but just 1 meter or
    // channel.
    ASSERT_EQ(sent.size(), 7u) << sim.Output();
    const TBytes info = Hex(sent[0].substr(sent[0].find(';') + 1));
    ASSERT_EQ(info.size(), 10u);
    // In a 10-byte request the control code is bytes 6 and 7, low byte first. It is read from the
    // traffic because its start depends on what else ran in this process.
    const std::uint16_t first = static_cast<std::uint16_t>(info[6] | info[7] << 8);
    struct Request {
        std::uint16_t func, index, count;
    };
    const std::vector<Request> expected{
        {UPIFuncInfo, 0, 0},     {UPIFuncMeterTypes, 1, 4}, {UPIFuncMeters, 1, 1},  {UPIFuncMeters, 2, 1},
        {UPIFuncChannels, 1, 1}, {UPIFuncChannels, 2, 1},   {UPIFuncChannels, 3, 1}};
    // Rebuilds each frame with the code first + i, so the comparison covers the order of the
    // steps, the index and count of each request, and the control code growing by one with no
    // gaps.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        std::uint16_t code = static_cast<std::uint16_t>(first + i);
        const TBytes body = i == 0 ? TBytes{} : MakeUpiListBody(expected[i].index, expected[i].count);
        const TBytes frame = MakeUPIRequest(1, expected[i].func, body, code, true);
        EXPECT_EQ(sent[i], std::to_string(frame.size()) + ";" + GetStringFromHex(frame, true)) << i;
    }
    // In a process of its own, Start draws control code 1 and the information request carries 2.
    if (first == 2) {
        EXPECT_EQ(sent[0], "10;55 01 00 0A 00 D0 02 00 0D 50");
    }
    const auto received = Logs.Capture().Find("REC;", "Net");
    ASSERT_EQ(received.size(), 7u);
    EXPECT_EQ(received[0].Text.substr(0, 7), "REC;98;");
    EXPECT_EQ(received[0].SourceCode, lscChannel);
    EXPECT_TRUE(Logs.Capture().Has("self.FTCPClient.IOHandler.ReadBytes: 98"));

    const TUpiUspd& u = Model();
    EXPECT_EQ(u.ObjectName, "Test object");
    EXPECT_EQ(u.Serial, 123456u);
    ASSERT_EQ(u.Counters.size(), 2u);
    const TUpiCounterUnit& m5 = *u.Counters.at(5);
    EXPECT_EQ(m5.Name, "Меркурий 230");
    EXPECT_EQ(m5.Serial, 1001u);
    EXPECT_EQ(m5.NetNum, 11);
    EXPECT_EQ(m5.ChannelsCount, 2);
    const auto& current = m5.Groups.at("Мгновенные значения")->Channels;
    // The mask 9 of meter 5 has bits 0 and 3 set, which gives parameters 1 and 4.
    ASSERT_EQ(current.size(), 2u);
    EXPECT_EQ(current[0]->Name, "Активная мощность (фаза 1)");
    EXPECT_EQ(current[1]->Name, "Активная мощность (Сумма)");
    EXPECT_EQ(current[1]->Number, 4);
    ASSERT_EQ(m5.Groups.size(), 8u);
    std::vector<std::string> names;
    for (const auto& c : m5.Groups.at("От сброса")->Channels) names.push_back(c->Name);
    // Channels 1 and 2 both belong to meter 5, so their counters share its groups: three entries
    // each, appended in the order the channels were read.
    EXPECT_EQ(names, (std::vector<std::string>{"Ввод 1 (сумма)", "Ввод 1 (1)", "Ввод 1 (2)", "Ввод 2 (сумма)",
                                               "Ввод 2 (1)", "Ввод 2 (2)"}));
    const TUpiCounterUnit& m6 = *u.Counters.at(6);
    EXPECT_EQ(m6.Name, "СЭТ-4ТМ");
    // The mask 0x10 has only bit 4 set, hence parameter 5, which is row 4 of the name table.
    EXPECT_EQ(m6.Groups.at("Мгновенные значения")->Channels.at(0)->Name, "Реактивная мощность (фаза 1)");
    EXPECT_EQ(m6.Groups.at("Текущие сутки")->Channels.at(2)->Name, "Фидер (2)");

    // Progress on the main thread, and the log lines around it.
    EXPECT_EQ(OffMain, 0);
    EXPECT_TRUE(Errors.empty());
    EXPECT_EQ(States.front(), "Чтение информации об УСПД");
    EXPECT_EQ(States.back(), "Чтение настроек каналов, прочитано 3 из 3");
    for (const char* line :
         {"УСПД \"УСПД\": Запуск процедуры чтения конфигурации", "УСПД \"УСПД\": Количество устройств: 2",
          "УСПД \"УСПД\": Получение списка типов счетчиков, прочитано 4 из 4",
          "УСПД \"УСПД\": Добавление счетчика Меркурий 230(5)",
          "УСПД \"УСПД\": Чтение настроек счетчиков, прочитано 2 из 2",
          "УСПД \"УСПД\": Процедура чтения конфигурации завершена"})
        EXPECT_TRUE(Logs.Capture().Has(line)) << line;

    // The model goes into the configuration file with the device and comes back.
    auto config = CreateXmlConfig();
    Device->SaveSettings(*config->GetRootNode()->AppendNode("device"));
    TSem3Device loaded;
    loaded.Init();
    // The second device is not given a model here, so the names and meters checked below have to
    // come from the saved settings.
    loaded.LoadSettings(XmlConfigDocument(*config).document_element().child("device"));
    ASSERT_NE(loaded.GetUspd(), nullptr);
    EXPECT_EQ(loaded.GetUspd()->ObjectName, "Test object");
    ASSERT_EQ(loaded.GetUspd()->Counters.size(), 2u);
    EXPECT_EQ(loaded.GetUspd()->Counters.at(6)->Groups.at("Текущие сутки")->Channels.at(2)->Name,
              "Фидер (2)");
}

TEST_F(UpiReader, RequestSizesFollowTheLongestAnswer) {
    TTcpSim sim(
        {"--longest", "2000", "--max-devices", "60", "--devices", "30", "--channels", "25", "--type", "1=A"});
    ASSERT_NE(sim.Port, 0) << sim.Output();
    DeviceOnTcp(sim.Port);
    ASSERT_TRUE(Read());
    const auto sent = Sent();
    // One type comes back: the next index is asked for; no meter: the steps end at their first answer.
    ASSERT_EQ(sent.size(), 5u);
    // The comparison stops after the count, 0x32 for 50 types and 0x14 for 20 meters or channels,
    // because the control code and CRC that follow depend on the process. The second type request
    // starts from 2, not 51: the index advances by the records received, not by those asked for.
    EXPECT_EQ(sent[1].rfind("14;55 01 00 0E 00 D1 00 01 00 32", 0), 0u) << sent[1];
    EXPECT_EQ(sent[2].rfind("14;55 01 00 0E 00 D1 00 02 00 32", 0), 0u) << sent[2];
    EXPECT_EQ(sent[3].rfind("14;55 01 00 0E 00 D2 00 01 00 14", 0), 0u) << sent[3];
    EXPECT_EQ(sent[4].rfind("14;55 01 00 0E 00 D3 00 01 00 14", 0), 0u) << sent[4];
}

TEST_F(UpiReader, NoMetersEndsAfterTheInformation) {
    TTcpSim sim({"--devices", "0"});
    ASSERT_NE(sim.Port, 0) << sim.Output();
    DeviceOnTcp(sim.Port);
    ASSERT_TRUE(Read());
    // With no meters connected there is nothing to list, so neither types, meters nor channels are
    // requested, yet the name and serial are kept.
    EXPECT_EQ(Sent().size(), 1u);
    EXPECT_EQ(Model().ObjectName, "Test object");
    EXPECT_EQ(Model().Serial, 123456u);
    EXPECT_TRUE(Model().Counters.empty());
}

TEST_F(UpiReader, UnknownTypeAddsNoMeterAndItsChannelsNothing) {
    TTcpSim sim({"--longest",  "2000",        "--max-devices", "2",           "--devices", "2",
                 "--channels", "2",           "--tariffs",     "1",           "--type",    "1=A",
                 "--meter",    "1:1:1:1:1:1", "--meter",       "7:9:2:2:1:1", "--channel", "1:1:K1",
                 "--channel",  "2:7:K7"});
    ASSERT_NE(sim.Port, 0) << sim.Output();
    DeviceOnTcp(sim.Port);
    ASSERT_TRUE(Read());
    // Meter 7 has type 9 while only type 1 is listed. It is skipped with a log line, and the read
    // goes on; its channel 2 then finds no meter in the model and is dropped.
    EXPECT_TRUE(Logs.Capture().Has("УСПД \"УСПД\": Неизвестный тип счетчика, Id=9"));
    ASSERT_EQ(Model().Counters.size(), 1u);
    const TUpiCounterUnit& m = *Model().Counters.at(1);
    EXPECT_EQ(m.Groups.size(), 8u);
    EXPECT_EQ(m.Groups.at("От сброса")->Channels.size(), 2u);
    EXPECT_EQ(m.Groups.at("От сброса")->Channels[0]->Name, "K1 (сумма)");
}

TEST_F(UpiReader, LateAnswersNeverMergeIntoTheNextTry) {
    TTcpSim sim({"--late", "--longest", "100", "--max-devices", "1", "--devices", "2", "--channels", "1",
                 "--tariffs", "0", "--type", "1=A", "--meter", "1:1:5:1:1:1", "--meter", "2:1:6:1:1:1",
                 "--channel", "1:1:K"});
    ASSERT_NE(sim.Port, 0) << sim.Output();
    DeviceOnTcp(sim.Port);
    ASSERT_TRUE(Read());
    // Every answer comes one request late: the first try of each request hears nothing or the
    // previous request's answer (another function, or the same with the previous control code),
    // the second its own.
    EXPECT_TRUE(Logs.Capture().Has("УСПД \"УСПД\": Несовпадение кодов функций в запросе и ответе!"));
    // Two meters at one per request make two requests in a row with the same function, where only
    // the control code tells a late answer from the right one. Without that check the first
    // meter's record would be taken for the second's.
    EXPECT_TRUE(Logs.Capture().Has("УСПД \"УСПД\": Несовпадение контрольного кода пакета!"));
    EXPECT_EQ(Model().ObjectName, "Test object");
    ASSERT_EQ(Model().Counters.size(), 2u);
    EXPECT_EQ(Model().Counters.at(1)->Groups.at("От сброса")->Channels.at(0)->Name, "K (сумма)");
}

// A peer with an information answer of its own and nothing else to tell.
TEST_F(UpiReader, SpoiltAnswersAreRetried) {
    std::atomic<int> requests{0};
    test::TScriptedTcpPeer peer([&](const TBytes& request) -> std::vector<test::TScriptedTcpPeer::TPart> {
        // The body announces no meters, so a sound answer ends the read and the request count
        // equals the number of tries.
        TBytes answer = UpiAnswerTo(request, UpiCounterInfoBody("Объект", 9, 0, 0, 0, 0, 100));
        switch (requests++) {
            case 0:
                answer.back() ^= 0xFF;  // CRC
                break;
            case 1:
                // Answers an invented request whose control code bytes are 34 12. The length,
                // function and CRC of the result are all right, so only the control code check can
                // reject it.
                answer = UpiAnswerTo(TBytes{0x55, 1, 0, 10, request[4], request[5], 0x34, 0x12, 0, 0},
                                     UpiCounterInfoBody("Объект", 9, 0, 0, 0, 0, 100));
                break;
            default:
                break;
        }
        return {{0, answer}};
    });
    DeviceOnTcp(peer.GetPort());
    // Two repeats after the first try make three, just enough for the two spoilt answers and the
    // sound one.
    Device->FTryCount = 2;
    ASSERT_TRUE(Read());
    EXPECT_EQ(requests.load(), 3);
    EXPECT_TRUE(Logs.Capture().Has("УСПД \"УСПД\": Несовпадение контрольной суммы"));
    EXPECT_TRUE(Logs.Capture().Has("УСПД \"УСПД\": Несовпадение контрольного кода пакета!"));
    EXPECT_EQ(Model().ObjectName, "Объект");
    EXPECT_EQ(Model().Serial, 9u);
}

TEST_F(UpiReader, ShortInformationEndsTheRead) {
    test::TScriptedTcpPeer peer([&](const TBytes& request) -> std::vector<test::TScriptedTcpPeer::TPart> {
        TBytes body = UpiCounterInfoBody("Объект", 9, 3, 2, 4, 2, 100);
        // UpiAnswerTo computes the length and CRC over the shortened body, so the 97-byte frame
        // passes the exchange's checks and fails only on its size. That is not retried: a single
        // request reaches the peer.
        body.pop_back();
        return {{0, UpiAnswerTo(request, body)}};
    });
    DeviceOnTcp(peer.GetPort());
    ASSERT_TRUE(Read());
    EXPECT_TRUE(
        Logs.Capture().Has("Ошибка чтения конфигурации УСПД \"УСПД\": Получено 97, ожидается 98 байт"));
    EXPECT_EQ(peer.GetReceived().size(), 1u);
    EXPECT_TRUE(Model().ObjectName.empty());
}

TEST_F(UpiReader, StopDuringTheMetersKeepsThoseRead) {
    test::TScriptedTcpPeer peer([&](const TBytes& request) -> std::vector<test::TScriptedTcpPeer::TPart> {
        TBytes body;
        // Byte 5 is the low byte of the function code. In list requests byte 7 is the low byte of
        // the first index, which here equals the meter number, as each request takes one meter.
        switch (request[5]) {
            case 0xD0:
                body = UpiCounterInfoBody("Объект", 9, 3, 2, 3, 3, 100);
                break;
            case 0xD1:
                Put16(body, 1);
                for (std::uint8_t b : Cp1251("A", 16)) body.push_back(b);
                break;
            case 0xD2:
                // The reader is told to stop while it waits for the second meter.
                if (request[7] == 2) Reader->Terminate();
                // A sound answer is sent even after the stop request, so the count of one meter
                // below shows that the reader leaves it out because it was stopped, not because
                // the answer was bad.
                body = MeterRecord(request[7], 1, request[7], 1);
                break;
            default:
                break;
        }
        return {{0, UpiAnswerTo(request, body)}};
    });
    DeviceOnTcp(peer.GetPort());
    ASSERT_TRUE(Read());
    ASSERT_EQ(Model().Counters.size(), 1u);
    EXPECT_EQ(Model().Counters.at(1)->Groups.size(), 1u);  // current values only: no channels
    for (const TBytes& request : peer.GetReceived()) EXPECT_NE(request[5], 0xD3);
}

TEST_F(UpiReader, RefusedConnectionReachesTheOwner) {
    DeviceOnTcp(test::UnusedTcpPort());
    ASSERT_TRUE(Read());
    const std::string text = "Ошибка чтения конфигурации устройства \"УСПД\": Нет связи с устройством";
    EXPECT_TRUE(Logs.Capture().Has(text));
    // The owner is told once with the whole text, whatever the number of tries. The closing log
    // line checked below is written on this failing path too.
    EXPECT_EQ(Errors, std::vector<std::string>{text});
    EXPECT_EQ(OffMain, 0);
    EXPECT_TRUE(Logs.Capture().Has("УСПД \"УСПД\": Процедура чтения конфигурации завершена"));
}

TEST_F(UpiReader, LongListArrivesWholeOnASerialLine) {
    std::vector<std::string> arguments{"--pty", "--seconds", "120", "--longest",  "2000", "--max-devices",
                                       "1",     "--devices", "20",  "--channels", "0",    "--type",
                                       "1=A"};
    for (int n = 1; n <= 20; ++n) {
        arguments.push_back("--meter");
        // The fields are number, type, serial, network number, channel count and the mask in hex.
        // F sets four bits, so each meter gets four current parameters.
        arguments.push_back(std::to_string(n) + ":1:" + std::to_string(1000 + n) + ":1:1:F");
    }
    test::TPtySim sim(ORVIK_USPD_SIM, "uspd-sim", arguments);
    ASSERT_FALSE(sim.Path().empty()) << sim.Output();
    DeviceOnPty(sim.Path());
    ASSERT_TRUE(Read());
    // Twenty records of 64 bytes and 16 bytes of framing make 1296. Finding exactly one such
    // record shows that the answer was gathered into one frame, not cut at a pause on the line.
    EXPECT_EQ(Logs.Capture().Count("REC;1296;", "Line"), 1u);
    ASSERT_EQ(Model().Counters.size(), 20u);
    EXPECT_EQ(Model().Counters.at(20)->Serial, 1020u);
    EXPECT_EQ(Model().Counters.at(20)->Groups.at("Мгновенные значения")->Channels.size(), 4u);
}

// The channel's run holds the pty.
class UpiReaderBesidePolling : public test::TSerialDeviceRun {};

TEST_F(UpiReaderBesidePolling, PolledLineCannotBeOpened) {
    test::TPtySim sim(ORVIK_USPD_SIM, "uspd-sim", {"--pty", "--seconds", "120"});
    ASSERT_FALSE(sim.Path().empty()) << sim.Output();
    auto& device = StartDevice<TSem3Device>(sim.Path(), "Line", "УСПД");
    // The polling must have sent something before the reader starts, which proves that it has the
    // line open. Otherwise the reader might open the line first and the test would check nothing.
    ASSERT_TRUE(Log.WaitFor(sim.Path() + ";SEND;", 1, 60000));
    device.SetUspd(std::make_unique<TUpiUspd>());
    TUpiCountersReader reader(&device);
    reader.Start();
    // A wait without pumping is enough, because the reader does not wait for the main thread. No
    // handlers are set either, so the outcome is read from the log.
    ASSERT_TRUE(test::WaitUntil([&] { return reader.GetStopped(); }, 60s));
    EXPECT_TRUE(Log.WaitFor("Ошибка чтения конфигурации УСПД \"УСПД\": Нет связи с устройством"));
}

}  // namespace
}  // namespace orvik
