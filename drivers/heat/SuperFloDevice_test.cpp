// The flow computer on a line the test answers: the catalogue, the settings, the current data
// answers and their faults, and the gas composition write.
#include "drivers/heat/SuperFloDevice.h"

#include <cstdlib>
#include <ctime>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/WriteTaskUnit.h"
#include "foundation/Logs.h"
#include "foundation/OPCQuality.h"
#include "foundation/XmlUnit.h"
#include "tests/support/DeviceWrite.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ManualLineRig.h"
#include "tests/support/TestPeers.h"

namespace orvik {
namespace {

using test::Hex;
using TBytes = std::vector<std::uint8_t>;

// Bytes become upper-case pairs with single spaces between and none at the ends, so {0x55, 1}
// gives "55 01". An empty vector gives an empty string, which is how Poll reports that nothing was
// sent.
std::string HexText(const TBytes& bytes) {
    std::string text;
    for (const std::uint8_t b : bytes) text += fmt::format("{}{:02X}", text.empty() ? "" : " ", b);
    return text;
}

// An answer frame with its CRC: header, payload.
TBytes Answer(std::uint8_t cmd, std::span<const std::uint8_t> payload, std::uint8_t addr = 1,
              std::uint8_t sta = 0) {
    TBytes frame = MakeSuperFloFrame(addr, cmd, payload);
    // The status sits in byte 3, between the command and the length byte. The CRC has to be set
    // again after the change, or the device would reject the frame for its checksum instead of
    // acting on the status. The frame stays bare: no FF preamble and no 3F tail.
    frame[3] = sta;
    SuperFloSetCRC(frame);
    return frame;
}

// In Moscow, three hours ahead of UTC, this is 10:30, the hour the tests expect in local times.
constexpr std::uint32_t kTime = 1710487800;  // 15.03.2024 07:30:00 UTC

// Flow values of run 1: nine doubles behind the run index and the time.
TBytes FlowPayload() {
    // The payload is 80 bytes: the run index (2), a zero word (2), the time (4) and nine doubles
    // (72). With 5 header bytes and 2 of CRC the frame is 87 bytes long.
    TBytes p = SuperFloRunPayload(0);
    SuperFloPutWord(p, 0);
    SuperFloPutLongWord(p, kTime);
    for (double v : {101325.0, 2.0e5, 3.0e5, 0.5, 15.5, 1.25, 7.0, 8.0, 9.0}) {
        // The low half of the double goes out first; as each long word is itself sent low byte
        // first, the eight bytes form one little-endian double. The fifth value, 15.5, is what the
        // "Temperature" row with index 4 must show.
        const auto bits = std::bit_cast<std::uint64_t>(v);
        SuperFloPutLongWord(p, static_cast<std::uint32_t>(bits));
        SuperFloPutLongWord(p, static_cast<std::uint32_t>(bits >> 32));
    }
    return p;
}

// 15.03.2024 10:00:00 in Moscow.
constexpr std::uint32_t kTen = 1710486000;

// One flow archive record, its values in the order of the catalogue rows: FlowTime 3600, AbsPress
// 351325, Temp, FlowRate 0.05, Volume 100 and Energy 3.4e9. The first three after the flow time
// are singles, the last two doubles, matching type codes 4 and 5 of the rows.
TBytes FlowRow(std::uint32_t time, float temp) {
    TBytes p;
    TArchiveHeader{1, 0, time}.Encode(p);
    SuperFloPutLongWord(p, 3600);
    for (float v : {351325.0f, temp, 0.05f}) SuperFloPutSingle(p, v);
    for (double v : {100.0, 3.4e9}) {
        const auto bits = std::bit_cast<std::uint64_t>(v);
        SuperFloPutLongWord(p, static_cast<std::uint32_t>(bits));
        SuperFloPutLongWord(p, static_cast<std::uint32_t>(bits >> 32));
    }
    return p;
}

// One gas archive record: density, caloricity, N2 and CO2 as singles, then a fifth single that has
// no row in the catalogue but still takes its place in the record. Records follow one another
// without separators, so leaving it out would shift the next one.
TBytes GasRow(std::uint32_t time, float density) {
    TBytes p;
    TArchiveHeader{3, 0, time}.Encode(p);
    for (float v : {density, 3.4e7f, 0.01f, 0.005f, 0.0f}) SuperFloPutSingle(p, v);
    return p;
}

TBytes EventRow(std::uint32_t time, const TBytes& text) {
    TBytes p;
    TArchiveHeader{5, 0, time}.Encode(p);
    SuperFloPutWord(p, 1);
    TBytes field = text;
    // The text field has a fixed size: shorter text is filled up with zeros, and longer text would
    // be cut here.
    field.resize(SuperFloEventTextSize, 0);
    p.insert(p.end(), field.begin(), field.end());
    return p;
}

TBytes Rows(std::initializer_list<TBytes> rows) {
    TBytes all;
    for (const TBytes& r : rows) all.insert(all.end(), r.begin(), r.end());
    return all;
}

// A clock answer (or the correction's, cmd 67) of that Unix time and error still compensated.
TBytes ClockAnswer(std::uint32_t unixTime, std::int16_t currError, std::uint8_t cmd = SuperFloCmdReadTime) {
    TSuperFlo21BSystemTime t;
    // The header is written by hand: address 1, the given command, status 0 and a payload length
    // of 24, the 18 hex seen in the literal clock answers.
    t.Header = {SuperFloSync, 1, cmd, 0, 24};
    t.UniversalTime = unixTime;
    // Seconds east of UTC, three hours, in agreement with the zone the fixture sets. The device
    // adds it to the universal time to get its local clock.
    t.TimeZone = 10800;
    t.CurrRTCError = currError;
    TBytes frame;
    t.Encode(frame);
    SuperFloSetCRC(frame);
    return frame;
}

std::string Parts(TDateTime t) {
    const auto p = t.Decode();
    return fmt::format("{:02}.{:02}.{} {:02}:{:02}:{:02}", p.Day, p.Month, p.Year, p.Hour, p.Minute,
                       p.Second);
}

// The layout serves the answers to both the gas read and the gas write: run index, a zero word,
// four singles and the time of the values.
TBytes GasPayload(float density, float caloricity, float n2, float co2) {
    TBytes p = SuperFloRunPayload(0);
    SuperFloPutWord(p, 0);
    for (float v : {density, caloricity, n2, co2}) SuperFloPutSingle(p, v);
    SuperFloPutLongWord(p, kTime);
    return p;
}

// Runs a device against a line on which the test plays the flow computer. Poll steps the device
// until a request is queued and returns it as text, Reply serves the answer and lets the device
// take it. A test adds its tags first, then starts the device and answers the start-up clock read
// before it looks at anything else.
class SuperFloDeviceTest : public ::testing::Test {
protected:
    SuperFloDeviceTest() {
        // The old zone is copied into a string, since the pointer from getenv may no longer be
        // valid after setenv. An empty optional records that TZ was not set at all, so the
        // destructor removes the variable instead of setting it to an empty text.
        const char* old = std::getenv("TZ");
        FOldTZ = old ? std::optional<std::string>(old) : std::nullopt;
        setenv("TZ", "Europe/Moscow", 1);
        // The C library takes up the changed variable here; the local times expected below, such
        // as 10:30 for kTime, depend on it.
        tzset();
        test::JoinGroupOnLine(device, "sf", line);
        // Without a pause between tries a repeated request is queued within the few steps Poll
        // makes.
        device.FTryDelay = 0;
    }
    ~SuperFloDeviceTest() override {
        // The device is taken off the line while both still exist and the Moscow zone is still in
        // force.
        test::StopOnLine(device, line);
        if (FOldTZ)
            setenv("TZ", FOldTZ->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    DeviceWithParams::TParamTag* Add(const std::string& intName) {
        auto* tag = new DeviceWithParams::TParamTag();
        // A name the catalogue does not hold leaves the tag unbound without any failure here, so a
        // misspelt row shows up later as a missing request or value.
        if (const auto* param = device.FindParam(intName)) tag->BindParam(param, true);
        tag->FIntName = intName;
        tag->SetName(intName);
        // One hour in milliseconds: after its first reading the tag does not fall due again within
        // a test. Tests that want a read at each step set period 0 to zero afterwards.
        tag->SetPeriod(0, 3600000);
        tag->SetPeriod(1, 3600000);
        tag->SetGroup(device.GetGroups().FindGroup("G"));
        tag->SetFullName("sf.G." + intName);
        device.AddTag(tag);
        return tag;
    }
    std::string Poll() {
        // Several steps are allowed because one step may do internal work without sending. While a
        // request is already queued the device is not stepped at all. After ten steps without a
        // request the result is an empty string, which the tests take as "no traffic".
        for (int i = 0; i < 10 && line.Queued() == 0; ++i) device.ProcessQueue();
        const std::string text = line.Peek();
        return HexText({text.begin(), text.end()});
    }
    // An empty answer plays a device that keeps silent. One step is enough for the device to take
    // the answer; the next request is fetched with Poll.
    void Reply(const TBytes& answer) {
        line.Serve(answer);
        device.ProcessQueue();
    }
    // Lets the device close a finished write task.
    void Settle() {
        for (int i = 0; i < 5; ++i) device.ProcessQueue();
    }
    // The clock read every start makes first.
    void AnswerClock() {
        // The request is six FF bytes, sync 55, address 01, command 41, status 00, length 00, the
        // CRC 79 E4 and three 3F bytes. A failed ASSERT leaves this helper but not the calling
        // test, which then goes on with the wrong request queued.
        ASSERT_EQ(Poll(), "FF FF FF FF FF FF 55 01 41 00 00 79 E4 3F 3F 3F");
        // Twenty-four zero bytes form a complete clock record. Its clock error is zero, so the
        // device sees no compensation in progress and goes on to its ordinary polling.
        Reply(Answer(SuperFloCmdReadTime, TBytes(24, 0)));
    }

    test::TLogCaptureScope logs{{AppLogSourceName}};
    // Declared before the device and so destroyed after it: the line outlives the device that was
    // joined to it.
    test::TServedLine line;
    TSuperFloDevice device;

private:
    std::optional<std::string> FOldTZ;
};

TEST(SuperFloCatalogue, GroupsRowsAndAccess) {
    TSuperFloDevice device;
    device.Init();
    // The clock, 4 runs of 4 current-data groups (97 rows), and 4 runs of 5 archive groups of 62 rows.
    ASSERT_EQ(device.GetParamsCount(), 98u + 248u);
    // The expected order is by kind first and by run second: the four runs of one kind stand
    // together before the next kind begins.
    std::vector<std::string> groups = {"Системное время"};
    for (const char* base :
         {"Параметры потока", "Свойства трубопровода", "Свойства газа", "Параметры диафрагмы",
          "Минутный архив", "Часовой архив", "Суточный архив", "Архив свойств газа", "Архив событий"})
        for (int run = 1; run <= 4; ++run) groups.push_back(fmt::format("{} {}", base, run));
    EXPECT_EQ(device.GetParamsGroups(), groups);
    std::size_t archiveRows = 0;
    for (std::size_t i = 0; i < device.GetParamsCount(); ++i) {
        const auto* p = device.GetParam(static_cast<long>(i));
        SCOPED_TRACE(p->GetFullName());
        EXPECT_FALSE(p->FDescription.empty());
        // The first letter is left out of the search because it is a capital in "Архив событий"
        // and small in "Часовой архив". Rows with indexes from -1 to -7 can be written; "Status"
        // at -8 and the record's values from 2 up are for reading.
        if (p->FGroupName.find("рхив") != std::string::npos) {
            ++archiveRows;
            // Only the command and the wanted time are written; the archive block is the write block.
            EXPECT_EQ(p->FReadOnly,
                      p->FIndex > TArchiveBlock::aiCommand || p->FIndex < TArchiveBlock::aiSecond);
            // Having no read block keeps the row out of polling. The archive block in the write
            // place both sends the request and fills the group's tags from the answer.
            EXPECT_EQ(p->FReadBlock, nullptr);
            EXPECT_NE(dynamic_cast<TArchiveBlock*>(p->FWriteBlock), nullptr);
            continue;
        }
        const bool gas = p->FGroupName.starts_with("Свойства газа");
        // Among the current data, the poll-once flag belongs to the pipe rows alone, and write
        // access, with the write block behind it, to the gas rows alone.
        EXPECT_EQ(p->FPollOnce, p->FGroupName.starts_with("Свойства трубопровода"));
        EXPECT_EQ(p->FReadOnly, !gas);
        EXPECT_EQ(p->FWriteBlock != nullptr, gas);
        EXPECT_NE(p->FReadBlock, nullptr);
    }
    // One run has 14 minute rows, 13 hour rows, 12 day rows, 13 gas rows and 10 event rows, 62
    // together; four runs give 248.
    EXPECT_EQ(archiveRows, 248u);
    EXPECT_EQ(device.FindParam("Параметры потока 1.Temperature")->FIndex, 4);
    EXPECT_EQ(device.FindParam("Параметры диафрагмы 4.TapType")->FType, varLongWord);
    EXPECT_EQ(device.FindParam("Параметры потока 3.Qv")->FDescription,
              "Расход при рабочих условиях, м3/сек (Дифференциальное давление, Па)");
    EXPECT_EQ(device.CreateBlock(), nullptr);

    // One archive group of each kind: its rows in order, with index, type and description.
    struct TRow {
        std::string Name;
        int Index;
        std::uint16_t Type;
    };
    const auto rows = [&](const std::string& group) {
        std::vector<TRow> list;
        for (const auto& [name, p] : device.GetParamsList(group)) list.push_back({name, p->FIndex, p->FType});
        return list;
    };
    // Puts a group into one line of name:index:type so that a single comparison covers rows, order
    // and types. The types are the standard variant codes: 4 single, 5 double, 7 date, 8 string,
    // 11 boolean, 17 byte, 18 word and 19 long word.
    const auto names = [](const std::vector<TRow>& list) {
        std::string text;
        for (const TRow& r : list)
            text += r.Name + ":" + std::to_string(r.Index) + ":" + std::to_string(r.Type) + " ";
        return text;
    };
    EXPECT_EQ(names(rows("Минутный архив 1")),
              "Command:-1:11 Year:-2:18 Month:-3:17 Day:-4:17 Hour:-5:17 Minute:-6:17 Status:-8:8 Date:2:7 "
              "FlowTime:3:19 AbsPress:4:4 Temp:5:4 FlowRate:6:4 Volume:7:5 Energy:8:5 ");
    // One row fewer than the minute archive, as "Minute" is absent; the day archive drops "Hour"
    // as well. The parts offered follow the spacing of the records, and the gas and events
    // archives go down to "Second".
    EXPECT_EQ(rows("Часовой архив 2").size(), 13u);
    EXPECT_EQ(
        names(rows("Суточный архив 3")),
        "Command:-1:11 Year:-2:18 Month:-3:17 Day:-4:17 Status:-8:8 Date:2:7 FlowTime:3:19 AbsPress:4:4 "
        "Temp:5:4 FlowRate:6:4 Volume:7:5 Energy:8:5 ");
    EXPECT_EQ(
        names(rows("Архив свойств газа 4")),
        "Command:-1:11 Year:-2:18 Month:-3:17 Day:-4:17 Hour:-5:17 Minute:-6:17 Second:-7:17 Status:-8:8 "
        "Date:2:7 Density:3:4 Caloricity:4:4 N2:5:4 CO2:6:4 ");
    EXPECT_EQ(
        names(rows("Архив событий 4")),
        "Command:-1:11 Year:-2:18 Month:-3:17 Day:-4:17 Hour:-5:17 Minute:-6:17 Second:-7:17 Status:-8:8 "
        "Date:2:7 Event:4:8 ");
    EXPECT_EQ(device.FindParam("Часовой архив 1.Command")->FDescription,
              "Команда чтения: 1-начать чтение, сбрасыаается в 0 по завершению");
    EXPECT_EQ(
        device.FindParam("Суточный архив 2.FlowRate")->FDescription,
        "Среднее дифференциальное давление/Объём при рабочих условиях/Средний расход при рабочих условиях");
    EXPECT_EQ(device.FindParam("Архив свойств газа 1.Caloricity")->FDescription,
              "Объёмная теплота сгорания газа, Дж/м3");
    EXPECT_EQ(device.FindParam("Архив событий 3.Event")->FDescription, "Событие");
    const auto* last = device.GetParam(static_cast<long>(device.GetParamsCount()) - 1);
    EXPECT_EQ(last->GetFullName(), "Архив событий 4.Event");
}

TEST(SuperFloSettings, LimitsAndCorrectionTimeSurviveReload) {
    TSuperFloDevice device;
    device.Init();
    // The maximum is held to MaxCorrectionLimit, so 500 becomes 300. It is set before the minimum,
    // whose 200 then comes back as 150, half of the maximum in force.
    device.SetMaxCorrectionTime(500);
    EXPECT_EQ(device.GetMaxCorrectionTime(), 300);
    device.SetMinCorrectionTime(200);
    EXPECT_EQ(device.GetMinCorrectionTime(), 150);
    device.FID = 7;
    device.FHourCorr = 5;
    device.FEnableCorr = false;
    // Settings make the round trip through an XML element in memory: one device writes it and a
    // second, freshly initialised device reads it. The values chosen differ from the defaults,
    // apart from the maximum and the correction switch, so a field lost on the way would show.
    TXmlDocument doc;
    TXmlNode element = doc.append_child("device");
    device.SaveSettings(*CreateXmlNode(element));
    TSuperFloDevice loaded;
    loaded.Init();
    loaded.LoadSettings(element);
    EXPECT_EQ(loaded.FID, 7);
    EXPECT_EQ(loaded.FHourCorr, 5);
    EXPECT_FALSE(loaded.FEnableCorr);
    EXPECT_EQ(loaded.GetMaxCorrectionTime(), 300);
    EXPECT_EQ(loaded.GetMinCorrectionTime(), 150);
    // Cloning is checked on the loaded device, which ties both ways of copying settings together:
    // the clone must show number 7, hour 5 and minimum 150 without having read the XML itself.
    auto copy = loaded.CloneSelf();
    auto* clone = dynamic_cast<TSuperFloDevice*>(copy.get());
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(std::tuple(clone->FID, clone->FHourCorr, clone->GetMinCorrectionTime()), std::tuple(7, 5, 150));
    std::string type;
    clone->GetDeviceTypeString(type);
    EXPECT_EQ(type, "SuperFlo-21B");
}

TEST_F(SuperFloDeviceTest, WithoutTagsTheClockIsReadOnce) {
    device.Start(true);
    ASSERT_EQ(Poll(), "FF FF FF FF FF FF 55 01 41 00 00 79 E4 3F 3F 3F");
    // The payload starts with F8 F8 F3 65, low byte first 65F3F8F8 hex or 1710487800, which is
    // 07:30 UTC. Then comes 30 2A 00 00, that is 2A30 hex or 10800 seconds. The sum is the 10:30
    // local time expected in FCurrentTime.
    TBytes clock =
        Hex("55 01 41 00 18 F8 F8 F3 65 30 2A 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    SuperFloSetCRC(clock);
    Reply(clock);
    // With no tags and no correction awaited, the clock block has no reason to run again.
    EXPECT_EQ(Poll(), "");
    EXPECT_EQ(device.FTimeZone, 10800);
    const auto parts = device.FCurrentTime.Decode();
    EXPECT_EQ(std::tuple(parts.Day, parts.Month, parts.Year, parts.Hour, parts.Minute),
              std::tuple(15, 3, 2024, 10, 30));
}

TEST_F(SuperFloDeviceTest, ClockTagsTakeTheAnswer) {
    auto* current = Add("Системное время.CurrentTime");
    auto* zone = Add("Системное время.TimeZone");
    device.Start(true);
    ASSERT_EQ(Poll(), "FF FF FF FF FF FF 55 01 41 00 00 79 E4 3F 3F 3F");
    TBytes clock =
        Hex("55 01 41 00 18 F8 F8 F3 65 30 2A 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    SuperFloSetCRC(clock);
    Reply(clock);
    EXPECT_EQ(zone->GetValue().AsInt64(), 10800);
    EXPECT_EQ(current->GetQuality(), OPC_QUALITY_GOOD);
    // The tag shows the device's local time, universal time plus zone, and not the raw UTC value
    // of the answer.
    const auto parts = current->GetValue().AsDateTime().Decode();
    EXPECT_EQ(std::tuple(parts.Day, parts.Month, parts.Year, parts.Hour, parts.Minute, parts.Second),
              std::tuple(15, 3, 2024, 10, 30, 0));
}

TEST_F(SuperFloDeviceTest, FlowAnswerInItsWireForms) {
    auto* temperature = Add("Параметры потока 1.Temperature");
    auto* atm = Add("Параметры потока 1.AtmPress");
    const TBytes bare = Answer(SuperFloCmdFlow, FlowPayload());
    ASSERT_EQ(bare.size(), 87u);
    TBytes tailed = bare;
    tailed.insert(tailed.end(), {0x3F, 0x3F, 0x3F});
    struct TCase {
        const char* Name;
        TBytes Wire;
    };
    // The preamble and the tail are optional on receipt. The same record must be found whether it
    // starts at the first byte or behind the FF bytes, and whether or not 3F bytes follow the CRC.
    for (const auto& c : std::vector<TCase>{
             {"preamble and tail", SuperFloSetStartEnd(bare)}, {"bare", bare}, {"tail", tailed}}) {
        SCOPED_TRACE(c.Name);
        device.Start(true);
        AnswerClock();
        ASSERT_EQ(Poll(), "FF FF FF FF FF FF 55 01 2A 00 02 00 00 A7 D2 3F 3F 3F");
        Reply(c.Wire);
        EXPECT_DOUBLE_EQ(temperature->GetValue().AsDouble(), 15.5);
        EXPECT_DOUBLE_EQ(atm->GetValue().AsDouble(), 101325.0);
        EXPECT_EQ(temperature->GetQuality(), OPC_QUALITY_GOOD);
        // The update time comes from the time inside the answer, 07:30 UTC shown as 10:30, and not
        // from the moment the answer arrived.
        const auto parts = temperature->GetUpdateTime().Decode();
        EXPECT_EQ(std::tuple(parts.Day, parts.Month, parts.Year, parts.Hour, parts.Minute),
                  std::tuple(15, 3, 2024, 10, 30));
        test::StopOnLine(device, line);
    }
}

TEST_F(SuperFloDeviceTest, FaultyAnswers) {
    auto* temperature = Add("Параметры потока 1.Temperature");
    const std::string request = "FF FF FF FF FF FF 55 01 2A 00 02 00 00 A7 D2 3F 3F 3F";
    TBytes lyingLen = MakeSuperFloFrame(1, SuperFloCmdFlow, FlowPayload());
    // The payload really has 80 bytes, but the length byte claims 120. The CRC is set anew
    // afterwards so that the length is the fault being tested and not the checksum.
    lyingLen[4] = 120;
    SuperFloSetCRC(lyingLen);
    struct TCase {
        const char* Name;
        TBytes Answer;
        int Sends;
        std::uint16_t Quality;
        std::string Message;
    };
    // An error status is a valid refusal and ends the request after one send; the other faults use
    // up four. Silence and an answer with another device number count as communication failures. A
    // wrong command code, a record that is too short or a false length count as device failures.
    const std::vector<TCase> cases = {
        {"status", Hex("FF FF FF FF FF FF 55 01 2A 05 00 0B 68 3F 3F 3F"), 1, OPC_QUALITY_DEVICE_FAILURE,
         "Устройство ответило кодом ошибки \"5\"!"},
        {"short record", Answer(SuperFloCmdFlow, TBytes(55, 0)), 4, OPC_QUALITY_DEVICE_FAILURE,
         "Ошибка в устройстве \"sf\": Параметры потока 1: некорректный пакет c информацией"},
        {"length past the frame", lyingLen, 4, OPC_QUALITY_DEVICE_FAILURE,
         "Параметры потока 1: некорректный пакет c информацией"},
        {"other number", Answer(SuperFloCmdFlow, FlowPayload(), 2), 4, OPC_QUALITY_COMM_FAILURE,
         "Пришел ответ от устройства с другим номером!"},
        {"other command", Answer(43, FlowPayload()), 4, OPC_QUALITY_DEVICE_FAILURE,
         "Несовпадение кодов команды в запросе и ответе!"},
        {"silence", {}, 4, OPC_QUALITY_COMM_FAILURE, "Устройство не отвечает"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Empties the captured log, so that a message from an earlier case cannot satisfy the
        // check of this one.
        logs.Capture().Take();
        device.Start(true);
        AnswerClock();
        int sends = 0;
        // Counts how often the same request comes back after a bad answer. The loop ends when the
        // device gives up, and the bound of ten keeps a device that never gives up from hanging
        // the test.
        while (Poll() == request && sends < 10) {
            ++sends;
            Reply(c.Answer);
        }
        EXPECT_EQ(sends, c.Sends);
        EXPECT_EQ(temperature->GetQuality(), c.Quality);
        EXPECT_TRUE(logs.Capture().Contains(c.Message));
        test::StopOnLine(device, line);
    }
}

TEST_F(SuperFloDeviceTest, GasWriteWaitsForAFreshReadAndMergesComponents) {
    auto* density = Add("Свойства газа 1.Density");
    device.Start(true);
    AnswerClock();
    const std::string read = "FF FF FF FF FF FF 55 01 27 00 02 00 00 8A 13 3F 3F 3F";
    ASSERT_EQ(Poll(), read);
    Reply(Answer(SuperFloCmdGasRead, GasPayload(0.7f, 3.4e7f, 0.01f, 0.005f)));
    EXPECT_NEAR(density->GetValue().AsDouble(), 0.7, 1e-6);

    // Enabling the write block clears the time stamp of the read block and asks for an immediate
    // read. The write block counts as enabled only once that stamp is set again, which is why a
    // read goes out first although the values were read a moment ago.
    auto write = test::QueueTagWrites(device, {{density, TVariant(0.68)}});
    // The write is held until the components are read again.
    ASSERT_EQ(Poll(), read);
    Reply(Answer(SuperFloCmdGasRead, GasPayload(0.7f, 3.4e7f, 0.01f, 0.005f)));
    // The payload has 26 bytes: run and zero word (4), four singles (16) and six zeros. 7B 14 2E
    // 3F is the written density 0.68; the other three singles are caloricity, N2 and CO2 from the
    // reading just answered, since the command carries the four components together.
    ASSERT_EQ(Poll(),
              "FF FF FF FF FF FF 55 01 28 00 1A 00 00 00 00 7B 14 2E 3F 20 B3 01 4C 0A D7 23 3C 0A D7 A3 3B "
              "00 00 00 00 00 00 EE 9C 3F 3F 3F");
    Reply(Answer(SuperFloCmdGasWrite, GasPayload(0.68f, 3.4e7f, 0.01f, 0.005f)));
    Settle();
    EXPECT_TRUE(write->WaitReady(std::chrono::seconds(60)));
    EXPECT_EQ(write->GetWriteTask(0).Error, HR_S_OK);
    // A finished write leaves no pending value on the tag; the same holds after a failed one, as
    // the next test shows.
    EXPECT_TRUE(density->GetWriteValue().IsEmpty());
}

TEST_F(SuperFloDeviceTest, GasWriteAgainstSilence) {
    auto* density = Add("Свойства газа 1.Density");
    device.Start(true);
    AnswerClock();
    ASSERT_EQ(Poll(), "FF FF FF FF FF FF 55 01 27 00 02 00 00 8A 13 3F 3F 3F");
    Reply(Answer(SuperFloCmdGasRead, GasPayload(0.7f, 3.4e7f, 0.01f, 0.005f)));
    auto write = test::QueueTagWrites(device, {{density, TVariant(0.68)}});
    Poll();
    Reply(Answer(SuperFloCmdGasRead, GasPayload(0.7f, 3.4e7f, 0.01f, 0.005f)));
    // The write request is left unanswered until the device stops repeating it; the bound of ten
    // ends the loop if it never does.
    for (int i = 0; i < 10 && Poll().find("55 01 28") != std::string::npos; ++i) Reply({});
    Settle();
    EXPECT_TRUE(write->WaitReady(std::chrono::seconds(60)));
    EXPECT_EQ(write->GetWriteTask(0).Error, WriteResultOf(TWriteOutcome::woNoAnswer));
    // The failure handler runs after each unanswered try but reports only on the last one, so
    // several sends still leave a single message.
    EXPECT_EQ(
        logs.Capture().Count(
            "Не удалось выполнить процедуру записи компонентного состава для ТП0, устройство не отвечает"),
        1u);
    EXPECT_TRUE(density->GetWriteValue().IsEmpty());
}

// ---- archives ----

class SuperFloArchiveTest : public SuperFloDeviceTest {
protected:
    // The tags of one archive group, by row name.
    void AddGroup(const std::string& group, std::initializer_list<const char*> rows) {
        // The map is keyed by the row name alone, so it holds one group at a time; a second group
        // would replace "Year", "Command" and the rest.
        for (const char* row : rows) tags[row] = Add(group + "." + row);
    }
    std::unique_ptr<TDeviceWriteTask> Ask(std::vector<std::pair<const char*, int>> parts) {
        std::vector<std::pair<TTag*, TVariant>> values;
        for (const auto& [row, value] : parts) values.emplace_back(tags.at(row), TVariant(value));
        // "Command" is put behind the time parts, so its result is the last one in the task, the
        // one Result reads. Parts that are not given keep the values of an earlier request.
        values.emplace_back(tags.at("Command"), TVariant(true));
        return test::QueueTagWrites(device, values);
    }
    std::string Status() { return tags.at("Status")->GetValue().AsString(); }
    bool Command() { return tags.at("Command")->GetValue().AsBool(); }
    HRESULT Result(TDeviceWriteTask& task) {
        Settle();
        EXPECT_TRUE(task.WaitReady(std::chrono::seconds(60)));
        return task.GetWriteTask(task.GetResultsCount() - 1).Error;
    }

    std::map<std::string, TTag*> tags;
};

TEST_F(SuperFloArchiveTest, HourRecordOnCommandThenFromTheCache) {
    AddGroup("Часовой архив 1",
             {"Command", "Year", "Month", "Day", "Hour", "Status", "Date", "Temp", "Volume"});
    device.Start(true);
    AnswerClock();
    // Archive groups are never polled; their parts start at the current time.
    EXPECT_EQ(Poll(), "");
    EXPECT_EQ(tags["Year"]->GetValue().AsInt64(), TDateTime::Now().Decode().Year);
    EXPECT_FALSE(Command());

    auto first = Ask({{"Year", 2024}, {"Month", 3}, {"Day", 15}, {"Hour", 10}});
    // Behind the length 08 stand 01 00, the archive code of the hourly records, 00 00 for run 1,
    // and F0 F1 F3 65, low byte first 1710486000, which is 10:00 in Moscow.
    ASSERT_EQ(Poll(), "FF FF FF FF FF FF 55 01 90 00 08 01 00 00 00 F0 F1 F3 65 8F 5B 3F 3F 3F");
    EXPECT_EQ(Status(), "Чтение архива, начальная дата 15.03.2024 10:00:00");
    EXPECT_TRUE(Command());
    // The answer brings the asked record and the one an hour later. The first is shown and both
    // are kept, which the next request relies on.
    Reply(Answer(SuperFloCmdArchive, Rows({FlowRow(kTen, 15.5f), FlowRow(kTen + 3600, 16.5f)})));
    EXPECT_EQ(Result(*first), HR_S_OK);
    EXPECT_EQ(Status(), "Чтение архива успешно завершено");
    EXPECT_EQ(Parts(tags["Date"]->GetValue().AsDateTime()), "15.03.2024 10:00:00");
    EXPECT_DOUBLE_EQ(tags["Temp"]->GetValue().AsDouble(), 15.5);
    EXPECT_DOUBLE_EQ(tags["Volume"]->GetValue().AsDouble(), 100.0);
    EXPECT_EQ(tags["Temp"]->GetQuality(), OPC_QUALITY_GOOD);
    EXPECT_FALSE(Command());
    EXPECT_TRUE(
        logs.Capture().Contains("Устройство \"sf\": Чтение архива, начальная дата 15.03.2024 10:00:00."));

    // The second record came with the first: no traffic.
    auto second = Ask({{"Hour", 11}});
    EXPECT_EQ(Poll(), "");
    EXPECT_EQ(Result(*second), HR_S_OK);
    EXPECT_EQ(Status(), "Чтение архива за \"15.03.2024 11:00:00\" успешно завершено (кэш)");
    EXPECT_EQ(Parts(tags["Date"]->GetValue().AsDateTime()), "15.03.2024 11:00:00");
    EXPECT_DOUBLE_EQ(tags["Temp"]->GetValue().AsDouble(), 16.5);
    EXPECT_FALSE(Command());

    // A time the cache does not hold is asked of the device, which has no record of it.
    auto third = Ask({{"Hour", 12}});
    // The first 44 characters are 15 bytes (15 pairs and 14 spaces), up to the run number; the
    // time and the CRC behind them are left out.
    ASSERT_EQ(Poll().substr(0, 44), "FF FF FF FF FF FF 55 01 90 00 08 01 00 00 00");
    Reply(Answer(SuperFloCmdArchive, {}));
    // A record the device does not have is not a failed write: the task ends well, and the absence
    // shows in "Status" and in empty values of uncertain quality.
    EXPECT_EQ(Result(*third), HR_S_OK);
    EXPECT_EQ(Status(), "Не удалось прочитать архивные данные, возможно отсутствуют в приборе");
    EXPECT_TRUE(tags["Temp"]->GetValue().IsEmpty());
    EXPECT_EQ(tags["Temp"]->GetQuality(), OPC_QUALITY_UNCERTAIN);
    EXPECT_EQ(tags["Date"]->GetQuality(), OPC_QUALITY_UNCERTAIN);
    EXPECT_FALSE(Command());
}

TEST_F(SuperFloArchiveTest, NoRecordInItsForms) {
    AddGroup("Часовой архив 1", {"Command", "Year", "Month", "Day", "Hour", "Status", "Date", "Temp"});
    struct TCase {
        const char* Name;
        TBytes Answer;
    };
    TBytes refused = MakeSuperFloFrame(1, SuperFloCmdArchive, {});
    refused[3] = 5;
    SuperFloSetCRC(refused);
    for (const auto& c : std::vector<TCase>{{"status 5", refused},
                                            {"no data", Answer(SuperFloCmdArchive, {})},
                                            // Less than one record: nothing to read past the data.
                                            {"20 bytes", Answer(SuperFloCmdArchive, TBytes(20, 0xAA))}}) {
        SCOPED_TRACE(c.Name);
        device.Start(true);
        AnswerClock();
        auto task = Ask({{"Year", 2024}, {"Month", 3}, {"Day", 15}, {"Hour", 10}});
        ASSERT_EQ(Poll().substr(0, 20), "FF FF FF FF FF FF 55");
        Reply(c.Answer);
        // The next poll is empty, so none of the three forms is repeated. A short archive answer
        // is thus taken as "no record", whereas a short flow answer is asked for again.
        EXPECT_EQ(Poll(), "");
        EXPECT_EQ(Status(), "Не удалось прочитать архивные данные, возможно отсутствуют в приборе");
        for (const char* row : {"Temp", "Date"}) {
            EXPECT_TRUE(tags[row]->GetValue().IsEmpty());
            EXPECT_EQ(tags[row]->GetQuality(), OPC_QUALITY_UNCERTAIN);
        }
        EXPECT_FALSE(Command());
        test::StopOnLine(device, line);
    }
}

TEST_F(SuperFloArchiveTest, NoTimeAndNoAnswer) {
    AddGroup("Часовой архив 1", {"Command", "Year", "Month", "Day", "Hour", "Status"});
    device.Start(true);
    AnswerClock();
    // There is no month 13, so MakeArchiveTime yields 0 and the block sends nothing. The command
    // is still reset and the reason shown, or the client would wait for an answer that cannot
    // come.
    auto invalid = Ask({{"Year", 2024}, {"Month", 13}, {"Day", 15}, {"Hour", 10}});
    EXPECT_EQ(Poll(), "");
    EXPECT_EQ(Status(), "Задано некорректное время архива");
    EXPECT_FALSE(Command());
    EXPECT_TRUE(logs.Capture().Contains("Задано некорректное время архива"));

    // Correcting the month is enough: the other parts keep their values, and the time is valid
    // again.
    auto silent = Ask({{"Month", 3}});
    int sends = 0;
    while (Poll().find("55 01 90") != std::string::npos && sends < 10) {
        ++sends;
        // The command stays set while tries remain. The failure handler takes it back on the last
        // one, together with the failure text, which is why that text is logged once for four
        // sends.
        EXPECT_TRUE(Command());
        Reply({});
    }
    EXPECT_EQ(sends, 4);
    EXPECT_EQ(Result(*silent), WriteResultOf(TWriteOutcome::woNoAnswer));
    EXPECT_EQ(Status(), "Не удалось выполнить чтение архивов");
    EXPECT_FALSE(Command());
    EXPECT_EQ(logs.Capture().Count("Не удалось выполнить чтение архивов"), 1u);
}

TEST_F(SuperFloArchiveTest, GasAndEventsServeATimeBetweenRecordsWithTheLaterOne) {
    AddGroup("Архив свойств газа 1",
             {"Command", "Year", "Month", "Day", "Hour", "Minute", "Second", "Status", "Date", "Density"});
    // A separate map, because these row names would overwrite the gas group's tags of the same
    // names.
    std::map<std::string, TTag*> events;
    for (const char* row : {"Command", "Year", "Month", "Day", "Hour", "Minute", "Second", "Event"})
        events[row] = Add(std::string("Архив событий 1.") + row);
    device.Start(true);
    AnswerClock();
    auto first = Ask({{"Year", 2024}, {"Month", 3}, {"Day", 15}, {"Hour", 10}, {"Minute", 0}, {"Second", 0}});
    ASSERT_EQ(Poll().substr(0, 44), "FF FF FF FF FF FF 55 01 90 00 08 03 00 00 00");
    EXPECT_EQ(Status(), "Чтение архива свойств газа, начальная дата 15.03.2024 10:00:00");
    // Three records at 10:00, 11:00 and 12:00 fill the cache. A request for 10:30 is then served
    // by 11:00 and one for 11:59 by 12:00, while an exact 12:00 gets its own record.
    Reply(Answer(SuperFloCmdArchive,
                 Rows({GasRow(kTen, 0.70f), GasRow(kTen + 3600, 0.71f), GasRow(kTen + 7200, 0.72f)})));
    EXPECT_NEAR(tags["Density"]->GetValue().AsDouble(), 0.70, 1e-6);

    struct TCase {
        int Hour, Minute;
        const char* Shown;
        double Density;
    };
    for (const TCase& c :
         {TCase{10, 30, "15.03.2024 11:00:00", 0.71}, TCase{12, 0, "15.03.2024 12:00:00", 0.72},
          TCase{11, 59, "15.03.2024 12:00:00", 0.72}}) {
        SCOPED_TRACE(c.Shown);
        auto task = Ask({{"Hour", c.Hour}, {"Minute", c.Minute}});
        EXPECT_EQ(Poll(), "");
        EXPECT_EQ(Result(*task), HR_S_OK);
        EXPECT_EQ(Parts(tags["Date"]->GetValue().AsDateTime()), c.Shown);
        EXPECT_NEAR(tags["Density"]->GetValue().AsDouble(), c.Density, 1e-6);
    }
    // Past the last record: asked of the device.
    auto later = Ask({{"Hour", 12}, {"Minute", 30}});
    // No cached record is as late as 12:30, so there is no later one to serve it and the request
    // must go to the line.
    EXPECT_NE(Poll(), "");

    test::StopOnLine(device, line);
    device.Start(true);
    AnswerClock();
    // The wanted time starts at the current one.
    auto read = test::QueueTagWrites(device, {{events["Command"], TVariant(true)}});
    ASSERT_NE(Poll().find("55 01 90 00 08 05 00 00 00"), std::string::npos);
    // The bytes are code page 866 letters, and the text ends at the first zero byte, so the 8F
    // behind it does not appear. The record's time is far from the current time that was asked
    // for, and the record is shown all the same.
    Reply(Answer(SuperFloCmdArchive, EventRow(kTen, Hex("8F E3 E1 AA 00 8F"))));
    EXPECT_EQ(Result(*read), HR_S_OK);
    EXPECT_EQ(events["Event"]->GetValue().AsString(), "Пуск");
    EXPECT_EQ(events["Event"]->GetQuality(), OPC_QUALITY_GOOD);
}

// ---- clock correction ----

class SuperFloCorrectionTest : public SuperFloDeviceTest {
protected:
    SuperFloCorrectionTest() {
        // The device asks for the local time through this function and gets the test's variable,
        // so a test moves the clock by assigning to it.
        device.FLocalClock = [this] { return local; };
    }
    // The Unix time a device clock in full agreement with the local one would report. Taking 100
    // from it plays a device that is 100 seconds slow.
    std::uint32_t LocalUnix() const { return static_cast<std::uint32_t>(local.ToUnixUtc()); }
    std::size_t Logged(const char* text) { return logs.Capture().Count(text); }
    bool CorrectCmd() { return device.FCorrectTimeTag->GetValue().AsBool(); }
    std::string Status() { return device.FCorrStatus->GetValue().AsString(); }

    TDateTime local = TDateTime::Encode(2024, 3, 15, 12, 0, 0);
};

TEST_F(SuperFloCorrectionTest, ZeroMinimumSendsAZeroStep) {
    device.Start(true);
    AnswerClock();
    device.FCorrectTimeTag->SetValue(TVariant(true));
    // The procedure begins with a clock read of its own, so that the step is worked out from a
    // fresh answer and not from the one taken at the start.
    ASSERT_EQ(Poll(), "FF FF FF FF FF FF 55 01 41 00 00 79 E4 3F 3F 3F");
    EXPECT_EQ(Status(), "Запуск процедуры коррекции времени");
    Reply(ClockAnswer(LocalUnix(), 0));
    // The minimum is 0 by default, and a difference of 0 is not below it, so the step goes out
    // even though it changes nothing.
    const TBytes zero = MakeSuperFloRequest(1, SuperFloCmdWriteTime, SuperFloCorrectionPayload(0));
    ASSERT_EQ(Poll(), HexText(zero));
    EXPECT_EQ(Logged("Коррекция времени на 0 секунд"), 1u);
    // The answer to the correction has the same layout as a clock answer. Its zero error means
    // nothing is left to compensate; with another value the device would go on reading the clock
    // until the error is gone.
    Reply(ClockAnswer(LocalUnix(), 0, SuperFloCmdWriteTime));
    EXPECT_EQ(Status(), "Запущена процедура коррекции времени в приборе");
    EXPECT_FALSE(CorrectCmd());
    // Nothing left to compensate: the procedure is over.
    EXPECT_EQ(Poll(), "");
}

TEST_F(SuperFloCorrectionTest, RefusedOrUnanswered) {
    TBytes refused = MakeSuperFloFrame(1, SuperFloCmdWriteTime, {});
    refused[3] = 3;
    SuperFloSetCRC(refused);
    struct TCase {
        const char* Name;
        TBytes Answer;
        int Sends;
    };
    for (const auto& c : std::vector<TCase>{{"refused", refused, 1}, {"silence", {}, 4}}) {
        SCOPED_TRACE(c.Name);
        device.Start(true);
        AnswerClock();
        device.FCorrectTimeTag->SetValue(TVariant(true));
        ASSERT_NE(Poll().find("55 01 41"), std::string::npos);
        // The clock is 100 seconds behind. The step is device time minus local time, here -100,
        // well within the limit of 300.
        Reply(ClockAnswer(LocalUnix() - 100, 0));
        int sends = 0;
        while (Poll().find("55 01 43") != std::string::npos && sends < 10) {
            ++sends;
            Reply(c.Answer);
        }
        EXPECT_EQ(sends, c.Sends);
        EXPECT_EQ(Status(), "Не удалось выполнить коррекцию времени");
        EXPECT_FALSE(CorrectCmd());
        // Back in stPoll the device can poll and take a new command; staying in stCorrectTime
        // after a failure would hold up ordinary reading.
        EXPECT_EQ(device.FState, TSuperFloDevice::TState::stPoll);
        test::StopOnLine(device, line);
    }
}

TEST_F(SuperFloCorrectionTest, UnreadableClockEndsTheProcedureAndPollingGoesOn) {
    auto* temperature = Add("Параметры потока 1.Temperature");
    // Read at every step, so a resumed rotation shows at once.
    temperature->SetPeriod(0, 0);
    const TBytes flow = Answer(SuperFloCmdFlow, FlowPayload());
    struct TCase {
        const char* Name;
        TBytes Answer;
        int Sends;
    };
    // The same rule as for other requests: a refusal ends it at once, while a record of 10 bytes
    // instead of 24 and silence take four sends. The procedure must end in each case, although it
    // has not yet reached its own correction request.
    const std::vector<TCase> cases = {
        {"refused", Answer(SuperFloCmdReadTime, {}, 1, 5), 1},
        {"short record", Answer(SuperFloCmdReadTime, TBytes(10, 0)), 4},
        {"silence", {}, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        logs.Capture().Take();
        device.Start(true);
        AnswerClock();
        ASSERT_NE(Poll().find("55 01 2A"), std::string::npos);
        Reply(flow);
        device.FCorrectTimeTag->SetValue(TVariant(true));
        int sends = 0;
        while (Poll().find("55 01 41") != std::string::npos && sends < 10) {
            ++sends;
            Reply(c.Answer);
        }
        EXPECT_EQ(sends, c.Sends);
        EXPECT_EQ(device.FState, TSuperFloDevice::TState::stPoll);
        EXPECT_EQ(Status(), "Не удалось выполнить коррекцию времени");
        // The failure is logged once however many sends it took; the log was emptied at the start
        // of the case, so the count belongs to this case alone.
        EXPECT_EQ(Logged("Не удалось выполнить коррекцию времени"), 1u);
        EXPECT_FALSE(CorrectCmd());
        // The rotation goes on where the procedure stopped it.
        ASSERT_NE(Poll().find("55 01 2A"), std::string::npos);
        Reply(flow);
        EXPECT_EQ(temperature->GetQuality(), OPC_QUALITY_GOOD);
        // The next command tries again, and a sound answer carries the procedure on to its step.
        device.FCorrectTimeTag->SetValue(TVariant(true));
        ASSERT_NE(Poll().find("55 01 41"), std::string::npos);
        Reply(ClockAnswer(LocalUnix() - 100, 0));
        EXPECT_NE(Poll().find("55 01 43"), std::string::npos);
        test::StopOnLine(device, line);
    }
}

TEST_F(SuperFloCorrectionTest, ACommandDuringCompensationWaitsForItsEnd) {
    auto* error = Add("Системное время.CurrRTCError");
    // Read at every step, so the test answers each read.
    error->SetPeriod(0, 0);
    device.Start(true);
    ASSERT_NE(Poll().find("55 01 41"), std::string::npos);
    // An error of 25 in the clock answer means the device is still working off an earlier
    // correction. A new step must not be started on top of it.
    Reply(ClockAnswer(LocalUnix(), 25));
    device.FCorrectTimeTag->SetValue(TVariant(true));
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(Poll().find("55 01 41"), std::string::npos);
        Reply(ClockAnswer(LocalUnix(), 20));
    }
    // The command is seen again at each step, but its refusal is logged once. The command tag
    // stays set, so the request is put off and not lost.
    EXPECT_EQ(Status(), "Процедуры коррекции времени уже запущена");
    EXPECT_EQ(Logged("Процедуры коррекции времени уже запущена"), 1u);
    EXPECT_EQ(Logged("Запуск процедуры коррекции времени"), 0u);
    EXPECT_TRUE(CorrectCmd());
    EXPECT_EQ(error->GetValue().AsInt64(), 20);

    ASSERT_NE(Poll().find("55 01 41"), std::string::npos);
    // The zero error ends the compensation, and the waiting command then starts the procedure. The
    // next clock read already belongs to it, and the 50 seconds of difference lead to a correction
    // request.
    Reply(ClockAnswer(LocalUnix() - 50, 0));
    ASSERT_NE(Poll().find("55 01 41"), std::string::npos);
    EXPECT_EQ(Logged("Запуск процедуры коррекции времени"), 1u);
    Reply(ClockAnswer(LocalUnix() - 50, 0));
    EXPECT_NE(Poll().find("55 01 43"), std::string::npos);
}

TEST_F(SuperFloCorrectionTest, AutomaticStartOnceADayWithinAMinute) {
    device.FEnableCorr = true;
    device.SetMinCorrectionTime(10);
    // The automatic time is 03:00:00 by default, and 30 seconds later is still within the minute
    // in which a start is allowed.
    local = TDateTime::Encode(2024, 3, 15, 3, 0, 30);
    device.Start(true);
    device.FEnableCorrectTag->SetValue(TVariant(true));
    // One whole procedure without a step: a single clock read, a difference of 0 against a minimum
    // of 10, and no correction request. The procedure is due right at the start, so there is no
    // separate start-up read to answer first.
    const auto procedure = [&] {
        ASSERT_NE(Poll().find("55 01 41"), std::string::npos);
        Reply(ClockAnswer(LocalUnix(), 0));
        EXPECT_EQ(Poll(), "");
        EXPECT_EQ(Status(), "Прибор не нуждается в синхронизации, текущее расхожение менее 10 секунд");
    };
    procedure();
    EXPECT_EQ(Logged("Запуск процедуры коррекции времени"), 1u);
    // Still within the minute, but the date of the last automatic start is today, so nothing more
    // is sent.
    local = TDateTime::Encode(2024, 3, 15, 3, 0, 40);
    EXPECT_EQ(Poll(), "");
    EXPECT_EQ(Logged("Запуск процедуры коррекции времени"), 1u);
    // A new day but 65 seconds past the set time, so outside the minute. The missed moment does
    // not use up the day: at 03:00:05 of the same date the procedure does start.
    local = TDateTime::Encode(2024, 3, 16, 3, 1, 5);
    EXPECT_EQ(Poll(), "");
    local = TDateTime::Encode(2024, 3, 16, 3, 0, 5);
    procedure();
    EXPECT_EQ(Logged("Запуск процедуры коррекции времени"), 2u);
}

// Makes the protected handler callable, so the test can pass a client's write straight to it
// without a line or a running device.
class TOpenSuperFlo : public TSuperFloDevice {
public:
    using TSuperFloDevice::ProcessSystemTag;
};

TEST(SuperFloSystemTags, CorrectCmdOnlyGoesFromFalseToTrue) {
    TOpenSuperFlo device;
    device.Init();
    TTag* cmd = device.FCorrectTimeTag;
    ASSERT_NE(cmd, nullptr);
    struct TStep {
        bool Written;
        bool After;
    };
    // The steps share one tag, so their order matters: the third writes false and still expects
    // true because the second set it. A client can start a correction but not call it off; the
    // reset is left to the procedure.
    for (const TStep& s : {TStep{false, false}, TStep{true, true}, TStep{false, true}, TStep{true, true}}) {
        cmd->SetWriteValue(TVariant(s.Written));
        device.ProcessSystemTag(cmd);
        EXPECT_EQ(cmd->GetValue().AsBool(), s.After);
    }
}

}  // namespace
}  // namespace orvik
