/*
 * Runs the four Pulsar meter models with the test itself playing the meter, and compares frames
 * byte by byte. The catalogue tests need no line: they initialise, load and clone devices and look
 * at rows, tags and serial numbers. The run tests bind tags, start the device, take the queued
 * request with Poll, feed the answer with Reply, then look at value, quality, bad packet count and
 * log. Identifiers come from a counter in the fixture, so a test that restarts the device resets
 * it before comparing a whole frame again.
 */
#include "drivers/heat/PulsarDevice.h"

#include <gtest/gtest.h>

#include "core/ConfigSpace.h"
#include "core/WriteTaskUnit.h"
#include "drivers/heat/testing/DeviceIdRoundTrip.h"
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

// A meter of the given model, number 1234, on a line the test answers; packet identifiers count
// from 0 so the frames are those written down.
template <class TModel>
class TMeter {
public:
    // Serial 1234 becomes the address bytes 00 00 12 34 that open the expected requests. The
    // identifier source is replaced before any start, so the first request takes 0.
    TMeter() {
        test::JoinGroupOnLine(device, "Пульсар", line);
        device.FID = 1234;
        device.FNextPacketID = [this] { return nextID++; };
    }
    ~TMeter() { test::StopOnLine(device, line); }
    // A name missing from the catalogue leaves the tag unbound without an error. The full name is
    // put together by hand from device, group and row, and the log texts expected below contain
    // it.
    TPulsarTag* Bind(const std::string& intName) {
        auto* tag = new TPulsarTag();
        tag->FIntName = intName;
        if (const auto* param = device.FindParam(intName)) tag->BindParam(param, true);
        tag->SetName(intName);
        // Read once per run: a second read would take the identifiers the test expects next.
        tag->SetPeriod(0, 3600000);
        tag->SetPeriod(1, 3600000);
        tag->SetGroup(device.GetGroups().FindGroup("G"));
        tag->SetFullName("Пульсар.G." + intName);
        device.AddTag(tag);
        return tag;
    }
    // Binds channels 1 and 3 (one block of current values) and starts; channel 1's tag.
    TPulsarTag* StartOnTheCurrentBlock() {
        TPulsarTag* one = Bind("Текущие значения.Канал №1");
        Bind("Текущие значения.Канал №3");
        device.Start(true);
        return one;
    }
    // Steps until a request is queued; the request (empty when none came).
    TBytes Poll() {
        // Five steps are the limit, so a device with nothing to ask gives an empty result instead
        // of hanging the test.
        for (int i = 0; i < 5 && line.Queued() == 0; ++i) device.ProcessQueue();
        // The write queue is looked at first, so with both filled the write request is returned.
        // The item is only copied here; Reply answers it.
        for (TTasksQueue* q : {&line.GetWriteQueue(), &line.GetReadQueue()})
            if (!q->GetIsEmpty()) {
                const auto data = q->GetItem(0)->GetSendData();
                return {data.begin(), data.end()};
            }
        return {};
    }
    // Answers the queued request, lets the device take the answer; the request.
    TBytes Reply(const TBytes& answer) {
        // An empty answer plays a silent meter. One device step follows, so the outcome can be
        // checked as soon as this returns.
        TBytes request = line.Serve(answer);
        device.ProcessQueue();
        return request;
    }
    std::uint32_t Bad() { return static_cast<std::uint32_t>(device.GetBadTag()->GetValue().AsInt64()); }

    // Declared before the device and so destroyed after it, since members go in reverse order.
    test::TServedLine line;
    TModel device;
    std::uint16_t nextID = 0;
};

using TCounter = TMeter<TPulsarPulseCounter>;

// Function 1, length 0E = 14 bytes, mask 05 (bits 0 and 2, so channels 1 and 3), identifier 0,
// then the CRC.
const TBytes CurrentRequest = Hex("00 00 12 34 01 0E 05 00 00 00 00 00 8C C5");
const TBytes CurrentAnswer =
    Hex("00 00 12 34 01 1A 00 00 00 00 00 00 F8 3F 00 00 00 00 00 00 02 40 00 00 B7 39");
// A clock request has no data, so its length is the bare 0A = 10 bytes. It carries identifier 1.
const TBytes ClockRequest = Hex("00 00 12 34 04 0A 01 00 D2 1F");
// The data 18 03 0F 0A 1E 00 is year 24, month 3, day 15, 10:30:00.
const TBytes PulsarDeviceClockAnswer = Hex("00 00 12 34 04 10 18 03 0F 0A 1E 00 01 00 59 F0");

// The row counts guard the whole catalogue. For the pulse counter 61 is 7 clock rows, 16 channels
// in each of three groups (48) and 6 settings.
TEST(PulsarCatalogue, ModelsInOrder) {
    struct TCase {
        std::unique_ptr<TPulsarDevice> Device;
        std::size_t Rows;
        TDeviceType Type;
        const char* Name;
        const char* Last;
    };
    std::vector<TCase> cases;
    cases.push_back({std::make_unique<TPulsarPulseCounter>(), 61, dtPulsarPulseCounter,
                     "Счётчик импульсов Пульсар",
                     "Настроечные параметры и диагностика.Отрицательное значение в канале"});
    cases.push_back({std::make_unique<TPulsarV4>(), 22, dtPulsarV4, "Теплосчётчик Пульсар V4",
                     "Настроечные параметры и диагностика.Время наработки"});
    cases.push_back({std::make_unique<TSanextMonoRM>(), 16, dtSANEXT, "Теплосчётчик SANEXT mono RM",
                     "Настроечные параметры и диагностика.Время наработки"});
    cases.push_back({std::make_unique<TPulsarWaterCounter>(), 29, dtPulsarWC, "Счётчик воды Пульсар",
                     "Настроечные параметры и диагностика.FLOW_HI"});
    for (auto& c : cases) {
        SCOPED_TRACE(c.Name);
        c.Device->Init();
        ASSERT_EQ(c.Device->GetParamsCount(), c.Rows);
        EXPECT_EQ(c.Device->GetDeviceType(), c.Type);
        std::string name;
        c.Device->GetDeviceTypeString(name);
        EXPECT_EQ(name, c.Name);
        EXPECT_EQ(c.Device->GetParam(0)->GetFullName(), "Системное время.Год");
        EXPECT_EQ(c.Device->GetParam(6)->GetFullName(), "Системное время.Дата и время");
        EXPECT_EQ(c.Device->GetParam(6)->FIndex, -1);
        EXPECT_EQ(c.Device->GetParam(static_cast<long>(c.Rows) - 1)->GetFullName(), c.Last);
        // An index one past the end, or below zero, must give null instead of reading outside the
        // catalogue.
        EXPECT_EQ(c.Device->GetParam(static_cast<long>(c.Rows)), nullptr);
        EXPECT_EQ(c.Device->GetParam(-1), nullptr);
        EXPECT_EQ(c.Device->GetParamsGroups().front(), "Системное время");
        EXPECT_EQ(c.Device->FID, 0);
        // The clone must keep the concrete model, so its device type is compared through the base
        // class.
        EXPECT_EQ(dynamic_cast<TPulsarDevice&>(*c.Device->CloneSelf()).GetDeviceType(), c.Type);
    }
    TPulsarPulseCounter counter;
    counter.Init();
    // Same row name, different rows and blocks.
    const auto* current = counter.FindPulsarParam("Текущие значения.Канал №1");
    const auto* weight = counter.FindPulsarParam("Веса импульсов.Канал №1");
    ASSERT_TRUE(current && weight);
    EXPECT_NE(current->FReadBlock, weight->FReadBlock);
    // The row is not read-only although no write request exists for it: a write is accepted as a
    // task and fails at run time, as CurrentValuesMissingEntryAndWrite shows.
    EXPECT_FALSE(current->FReadOnly);
    EXPECT_TRUE(counter.FindPulsarParam("Средние значения.Канал №16")->FReadOnly);
    EXPECT_EQ(counter.FindPulsarParam("Настроечные параметры и диагностика.Длительность паузы")->FDescription,
              "Длительность паузы, мс");
    TPulsarV4 v4;
    v4.Init();
    // Only rows with this flag add the tag's correction; HeatMeterEntriesAndCorrection shows the
    // effect on a pulse input and on the volume.
    EXPECT_TRUE(v4.FindPulsarParam("Текущие значения.Имп вход 4")->FEnableCorrection);
    EXPECT_FALSE(v4.FindPulsarParam("Текущие значения.Объем")->FEnableCorrection);
    EXPECT_EQ(v4.FindPulsarParam("Текущие значения.Время нормальной работы")->FType, varLongWord);
}

TEST(PulsarCatalogue, SettingsAndFewerChannels) {
    TXmlDocument doc;
    LoadXmlText(doc, R"(<device ctype="2" trycount="5">
        <groups><group name="G"/></groups>
        <tags>
          <tag group="G" name="a" intname="Текущие значения.Канал №1" correction="2.5" type="5"/>
          <tag group="G" name="b" intname="Текущие значения.Канал №3"/>
          <tag group="G" name="c" intname="Веса импульсов.Канал №3"/>
          <tag group="G" name="d" intname="Системное время.Час"/>
        </tags></device>)");
    TPulsarPulseCounter loaded;
    // Init builds the catalogue for 16 channels first; loading ctype 2 then has to rebuild it and
    // bind the tags anew.
    loaded.Init();
    loaded.LoadSettings(doc.child("device"));
    // The XML has no id, and loading then gives 1, while a device that was never loaded keeps 0.
    EXPECT_EQ(loaded.FID, 1);
    EXPECT_EQ(loaded.FTryCount, 5u);
    EXPECT_EQ(loaded.FTryDelay, 1000u);
    EXPECT_EQ(loaded.FCounterType, 2);
    // Seven clock rows, two channels in each of three groups, and six settings: 19.
    EXPECT_EQ(loaded.GetParamsCount(), 7u + 6u + 6u);
    // Tags b and c name channel 3, which a two-channel counter lacks, so they are deleted; a and d
    // stay.
    ASSERT_EQ(loaded.GetTags().GetCount(), 2u);
    auto* kept = dynamic_cast<TPulsarTag*>(loaded.GetTags().GetItem(0));
    EXPECT_EQ(kept->GetName(), "a");
    EXPECT_EQ(kept->GetCorrectValueAsString(), "2.5");
    EXPECT_FALSE(kept->GetReadOnly());

    auto copy = loaded.CloneSelf();
    auto& clone = dynamic_cast<TPulsarPulseCounter&>(*copy);
    EXPECT_EQ(clone.FCounterType, 2);
    EXPECT_EQ(clone.FID, 1);
    EXPECT_EQ(clone.GetTags().GetCount(), 2u);
}

// Serial numbers use all 32 bits: the upper half is written and read back unsigned. Files written
// while the number was kept signed hold the upper half as negatives: they load as the same serial.
TEST(PulsarCatalogue, SerialNumbersKeepAllThirtyTwoBits) {
    // 2147483648 is the first number with the top bit set and 4294967295 the last that fits, so a
    // signed conversion anywhere on the way would show.
    for (const std::uint32_t id : {4000000000u, 4294967295u, 2147483648u, 0u}) {
        const auto trip = test::RoundTripId<TPulsarV4>(id);
        EXPECT_EQ(trip.Written, std::to_string(id));
        EXPECT_EQ(trip.Loaded->FID, id);
        std::string text;
        trip.Loaded->GetIDString(text);
        EXPECT_EQ(text, std::to_string(id));
    }
    // Values out of range are held at the limit, not wrapped: 4294967296 gives 4294967295, and
    // -2147483649 is raised to -2147483648, whose bits read 2147483648. Within range a negative
    // gains 2^32: -294967296 becomes 4000000000.
    for (const auto& [stored, loadedID] :
         {std::pair{"4294967296", 4294967295u}, std::pair{"-294967296", 4000000000u},
          std::pair{"-1", 4294967295u}, std::pair{"-2147483649", 2147483648u}}) {
        TXmlDocument doc;
        LoadXmlText(doc, std::string("<device id=\"") + stored + "\"/>");
        TPulsarV4 loaded;
        loaded.Init();
        loaded.LoadSettings(doc.child("device"));
        EXPECT_EQ(loaded.FID, loadedID) << stored;
    }
}

class TPulsarRun : public ::testing::Test {
protected:
    // GoogleTest builds the fixture anew for each test, so the capture begins and ends with it.
    test::TLogCaptureScope logs{{AppLogSourceName}};
};

TEST_F(TPulsarRun, CurrentValuesMissingEntryAndWrite) {
    TCounter meter;
    TPulsarTag* one = meter.Bind("Текущие значения.Канал №1");
    TPulsarTag* three = meter.Bind("Текущие значения.Канал №3");
    meter.device.Start(true);
    EXPECT_EQ(meter.Poll(), CurrentRequest);
    meter.Reply(CurrentAnswer);
    EXPECT_DOUBLE_EQ(one->GetValue().AsDouble(), 1.5);
    EXPECT_DOUBLE_EQ(three->GetValue().AsDouble(), 2.25);
    EXPECT_EQ(three->GetQuality(), OPC_QUALITY_GOOD);
    // The current values have no write request.
    auto write = test::QueueTagWrites(meter.device, {{one, TVariant(7.0)}});
    // The first step must leave the write queue empty; after the second the task is ready with its
    // failure.
    meter.device.ProcessQueue();
    EXPECT_TRUE(meter.line.GetWriteQueue().GetIsEmpty());
    meter.device.ProcessQueue();
    EXPECT_TRUE(write->GetReady());
    EXPECT_EQ(write->GetWriteTask(0).Error, HR_E_FAIL);
    EXPECT_TRUE(
        logs.Capture().WaitFor("Запись в тег \"Пульсар.G.Текущие значения.Канал №1\" не поддерживается"));
    meter.device.Stop();

    // The counter goes back to 0 because the same request bytes, identifier and CRC included, are
    // expected from the second run.
    meter.nextID = 0;
    meter.device.Start(true);
    EXPECT_EQ(meter.Poll(), CurrentRequest);
    // Length 12 = 18 leaves eight data bytes, one double for a mask of two channels. Channel 1
    // gets 1.5 and channel 3 has no entry.
    meter.Reply(Hex("00 00 12 34 01 12 00 00 00 00 00 00 F8 3F 00 00 40 41"));
    EXPECT_DOUBLE_EQ(one->GetValue().AsDouble(), 1.5);
    // The missing channel ends as null with uncertain quality, without keeping 2.25 from the first
    // run or spoiling its neighbour.
    EXPECT_TRUE(three->GetRawValue().IsNull());
    EXPECT_EQ(three->GetQuality(), OPC_QUALITY_UNCERTAIN);
    EXPECT_EQ(one->GetQuality(), OPC_QUALITY_GOOD);
}

TEST_F(TPulsarRun, RejectedAnswersAreRepeatedWithTheirIdentifier) {
    // The extra byte lies behind a valid CRC, so this answer passes the CRC check and fails on its
    // length, 27 against 26.
    auto trailing = CurrentAnswer;
    trailing.push_back(0x00);
    auto badCrc = CurrentAnswer;
    // Flips one bit in the first CRC byte and leaves the data intact.
    badCrc[badCrc.size() - 2] ^= 0x01;
    struct TCase {
        TBytes Answer;
        const char* Message;
    };
    // The wrong identifier and wrong address frames have CRCs of their own that match, so each
    // gets as far as the check it is meant to fail.
    const std::vector<TCase> cases = {
        {Hex("00 00 12 34 01 1A 00 00 00 00 00 00 F8 3F 00 00 00 00 00 00 02 40 07 00 B5 09"),
         "Несовпадение идентификаторов отправленного и принятого пакетов!"},
        {Hex("00 00 12 35 01 1A 00 00 00 00 00 00 F8 3F 00 00 00 00 00 00 02 40 00 00 A7 E8"),
         "Пришел ответ от устройства с другим номером!"},
        {trailing, "Количество принятых байт (27) не соотвествует количеству указанных в пакете (26)!"},
        {badCrc, "Несовпадение контрольной суммы!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Message);
        TCounter meter;
        TPulsarTag* one = meter.StartOnTheCurrentBlock();
        const std::uint32_t bad = meter.Bad();
        // Four sendings, each equal to the first down to the identifier, although the counter
        // would hand out a new one. After the fourth the tag reports a communication failure.
        for (int send = 0; send < 4; ++send) {
            EXPECT_EQ(meter.Poll(), CurrentRequest) << send;
            meter.Reply(c.Answer);
        }
        EXPECT_EQ(one->GetQuality(), OPC_QUALITY_COMM_FAILURE);
        EXPECT_EQ(meter.Bad(), bad + 4);
        EXPECT_TRUE(logs.Capture().WaitFor(std::string("Устройство \"Пульсар\": ") + c.Message + ".", 4));
    }
}

// Only an answer the check rejects, or an error answer, is a bad packet: silence is not a
// packet, and an answer that passed the check but is too short for its decoder was received whole.
TEST_F(TPulsarRun, SilenceAndShortAnswersAreNoBadPackets) {
    {
        TCounter meter;
        TPulsarTag* one = meter.StartOnTheCurrentBlock();
        const std::uint32_t bad = meter.Bad();
        for (int send = 0; send < 4; ++send) {
            EXPECT_EQ(meter.Poll(), CurrentRequest) << send;
            meter.Reply({});
        }
        EXPECT_EQ(one->GetQuality(), OPC_QUALITY_COMM_FAILURE);
        EXPECT_EQ(meter.Bad(), bad);
    }
    TCounter meter;
    TPulsarTag* one = meter.StartOnTheCurrentBlock();
    const std::uint32_t bad = meter.Bad();
    EXPECT_EQ(meter.Poll(), CurrentRequest);
    // Length 0C = 12 leaves two data bytes: enough for the frame check, too few for one eight-byte
    // entry.
    meter.Reply(Hex("00 00 12 34 01 0C 00 00 00 00 94 C1"));
    EXPECT_EQ(one->GetQuality(), OPC_QUALITY_DEVICE_FAILURE);
    EXPECT_EQ(meter.Bad(), bad);
    // This answer is not followed by a repeat, unlike the silent case above.
    EXPECT_TRUE(meter.Poll().empty());
}

// Only the repeats of one request carry the identifier of its first sending: the first request on
// the reserve line after a switch is a new one.
TEST_F(TPulsarRun, TheFirstRequestOnTheReserveLineHasANewIdentifier) {
    TCounter meter;
    test::TServedLine reserve;
    meter.device.SetChannel(1, &reserve);
    meter.device.SetChanelSwitch(csAuto);
    TPulsarTag* one = meter.Bind("Текущие значения.Канал №1");
    // Period 0 replaces the hour set by Bind, so the block falls due again while the test runs.
    one->SetPeriod(0, 0);
    one->SetPeriod(1, 0);
    meter.device.Start(true);
    // Poll watches only the main line, so the steps are made here until the reserve has a request.
    for (int i = 0; i < 5 && reserve.Queued() == 0; ++i) meter.device.ProcessQueue();
    ASSERT_GT(reserve.Queued(), 0u);
    reserve.Serve(CurrentAnswer);  // the probe finds the meter there
    TBytes last;
    // Four unanswered sendings use up the attempts on the main line and bring about the switch.
    for (int send = 0; send < 4; ++send) {
        last = meter.Poll();
        ASSERT_FALSE(last.empty()) << send;
        meter.Reply({});
    }
    for (int i = 0; i < 10 && reserve.Queued() == 0; ++i) meter.device.ProcessQueue();
    ASSERT_GT(reserve.Queued(), 0u);
    const TBytes next = reserve.Serve({});
    // Equal sizes are required first, as the comparisons below walk both frames with one range.
    ASSERT_EQ(next.size(), last.size());
    // Address, function and length match, so it is the same question. The two bytes before the
    // CRC, the identifier, must differ.
    EXPECT_TRUE(std::equal(next.begin(), next.begin() + 6, last.begin()));
    EXPECT_FALSE(std::equal(next.end() - 4, next.end() - 2, last.end() - 4));
}

TEST_F(TPulsarRun, ErrorAnswerSilencesTheBlock) {
    TCounter meter;
    TPulsarTag* one = meter.StartOnTheCurrentBlock();
    const std::uint32_t bad = meter.Bad();
    EXPECT_EQ(meter.Poll(), CurrentRequest);
    // Function 0 marks an error answer, and its single data byte 05 selects the fifth error text.
    meter.Reply(Hex("00 00 12 34 00 0B 05 00 00 2E A0"));
    EXPECT_TRUE(
        logs.Capture().WaitFor("Устройство \"Пульсар\": Запись заблокирована, требуется авторизация!."));
    EXPECT_EQ(one->GetQuality(), OPC_QUALITY_DEVICE_FAILURE);
    // An error answer counts once and is not repeated, unlike a rejected one.
    EXPECT_EQ(meter.Bad(), bad + 1);
    EXPECT_TRUE(meter.Poll().empty());
}

TEST_F(TPulsarRun, ClockReadAndWrites) {
    TCounter meter;
    TPulsarTag* year = meter.Bind("Системное время.Год");
    TPulsarTag* hour = meter.Bind("Системное время.Час");
    TPulsarTag* stamp = meter.Bind("Системное время.Дата и время");
    meter.device.Start(true);

    // Before any clock reading a write would set a date that does not exist.
    meter.nextID = 1;
    // The write is refused without a frame: the task fails in two steps and the write queue stays
    // empty.
    auto early = test::QueueTagWrites(meter.device, {{hour, TVariant(5)}});
    meter.device.ProcessQueue();
    meter.device.ProcessQueue();
    EXPECT_TRUE(early->GetReady());
    EXPECT_EQ(early->GetWriteTask(0).Error, HR_E_FAIL);
    EXPECT_TRUE(meter.line.GetWriteQueue().GetIsEmpty());
    EXPECT_TRUE(logs.Capture().WaitFor("данные ещё не прочитаны из прибора"));

    // The identifier is still 1, so the refused write took none before this request.
    EXPECT_EQ(meter.Poll(), ClockRequest);
    meter.Reply(PulsarDeviceClockAnswer);
    EXPECT_EQ(year->GetValue().AsInt64(), 2024);
    EXPECT_EQ(hour->GetValue().AsInt64(), 10);
    EXPECT_EQ(stamp->GetValue().AsDateTime(), TDateTime::Encode(2024, 3, 15, 10, 30, 0));

    struct TCase {
        TPulsarTag* Tag;
        TVariant Value;
        std::uint16_t ID;
        const char* Request;
        const char* Answer;
        HRESULT Result;
    };
    // Writing the hour sends the whole clock record: 18 03 0F 05 1E 00 is the reading with only
    // the hour changed from 10 to 5. Writing the combined stamp replaces all six bytes. In the
    // answer a first data byte of 01 means accepted and 00 refused, which fails the task.
    const std::vector<TCase> cases = {
        {hour, TVariant(5), 2, "00 00 12 34 05 10 18 03 0F 05 1E 00 02 00 5C C4",
         "00 00 12 34 05 0E 01 00 00 00 02 00 8D D2", HR_S_OK},
        {hour, TVariant(5), 2, "00 00 12 34 05 10 18 03 0F 05 1E 00 02 00 5C C4",
         "00 00 12 34 05 0E 00 00 00 00 02 00 8C 03", HR_E_FAIL},
        {stamp, TVariant(TDateTime::Encode(2025, 1, 2, 3, 4, 5)), 3,
         "00 00 12 34 05 10 19 01 02 03 04 05 03 00 21 5C", "00 00 12 34 05 0E 01 00 00 00 03 00 8C 42",
         HR_S_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Request);
        // Each case sets its identifier, since the expected request and answer both carry it.
        meter.nextID = c.ID;
        auto task = test::QueueTagWrites(meter.device, {{c.Tag, c.Value}});
        meter.device.ProcessQueue();
        ASSERT_FALSE(meter.line.GetWriteQueue().GetIsEmpty());
        EXPECT_EQ(meter.Reply(Hex(c.Answer)), Hex(c.Request));
        meter.device.ProcessQueue();
        EXPECT_TRUE(task->GetReady());
        EXPECT_EQ(task->GetWriteTask(0).Error, c.Result);
        // A refused write is not sent again.
        EXPECT_TRUE(meter.line.GetWriteQueue().GetIsEmpty());
    }
}

TEST_F(TPulsarRun, WeightsAndStop) {
    TCounter meter;
    TPulsarTag* weight = meter.Bind("Веса импульсов.Канал №1");
    meter.device.Start(true);
    EXPECT_EQ(meter.Poll(), Hex("00 00 12 34 07 0E 01 00 00 00 00 00 0D 6B"));
    // Weights arrive as four-byte floats, unlike the eight-byte current values: 00 00 00 3F is
    // 0.5.
    meter.Reply(Hex("00 00 12 34 07 0E 00 00 00 3F 00 00 3C B6"));
    EXPECT_DOUBLE_EQ(weight->GetValue().AsDouble(), 0.5);
    EXPECT_EQ(weight->GetQuality(), OPC_QUALITY_GOOD);
    meter.device.Stop();
    // The catalogue is rebuilt; the tags hold nothing of the old one.
    for (std::size_t i = 0; i < meter.device.GetTags().GetCount(); ++i) {
        auto* tag = dynamic_cast<TPulsarTag*>(meter.device.GetTags().GetItem(static_cast<long>(i)));
        EXPECT_FALSE(tag->GetReadOnly());
        EXPECT_EQ(tag->FParam, nullptr);
        EXPECT_EQ(tag->FBlock, nullptr);
    }
    meter.nextID = 0;
    // The tags find their rows again by name, so the same request must come out of the rebuilt
    // catalogue.
    meter.device.Start(true);
    EXPECT_EQ(meter.Poll(), Hex("00 00 12 34 07 0E 01 00 00 00 00 00 0D 6B"));
}

TEST_F(TPulsarRun, HeatMeterEntriesAndCorrection) {
    TMeter<TPulsarV4> meter;
    TPulsarTag* supply = meter.Bind("Текущие значения.Температура под");
    TPulsarTag* input = meter.Bind("Текущие значения.Имп вход 1");
    input->SetCorrectValue(TVariant(100.5));
    meter.device.Start(true);
    const TBytes request = meter.Poll();
    ASSERT_EQ(request.size(), 14u);
    // Mask 04 02 has bits 2 and 9 set, so the two rows have indexes 3 and 10 and share one block.
    EXPECT_EQ(TBytes(request.begin() + 4, request.begin() + 10), Hex("01 0E 04 02 00 00"));
    // Two floats in mask order: 00 00 5E 42 is 55.5 and 00 00 20 41 is 10. The input's correction
    // makes 10 + 100.5 = 110.5.
    meter.Reply(Hex("00 00 12 34 01 12 00 00 5E 42 00 00 20 41 00 00 FC 4D"));
    EXPECT_DOUBLE_EQ(supply->GetValue().AsDouble(), 55.5);
    EXPECT_DOUBLE_EQ(input->GetValue().AsDouble(), 110.5);
    meter.device.Stop();

    TMeter<TPulsarV4> other;
    TPulsarTag* volume = other.Bind("Текущие значения.Объем");
    // The volume row does not allow a correction, so 100.5 is set but the value stays 55.5.
    volume->SetCorrectValue(TVariant(100.5));
    other.device.Start(true);
    EXPECT_EQ(other.Poll(), Hex("00 00 12 34 01 0E 80 00 00 00 00 00 93 50"));
    other.Reply(Hex("00 00 12 34 01 0E 00 00 5E 42 00 00 3F 6C"));
    EXPECT_DOUBLE_EQ(volume->GetValue().AsDouble(), 55.5);
}

TEST_F(TPulsarRun, WaterCounterSettings) {
    TMeter<TPulsarWaterCounter> meter;
    std::vector<TPulsarTag*> flags;
    for (const char* name : {"RAM", "FLASH", "EEPROM", "BATARY", "FLOW_HI"})
        flags.push_back(meter.Bind(std::string("Настроечные параметры и диагностика.") + name));
    meter.device.Start(true);
    EXPECT_EQ(meter.Poll(), Hex("00 00 12 34 0A 0C 10 00 00 00 91 7A"));
    // The five flags are bits of one value: 05 sets bits 0 and 2, which are RAM and EEPROM.
    meter.Reply(Hex("00 00 12 34 0A 12 05 00 00 00 00 00 00 00 00 00 B4 E6"));
    const std::vector<bool> expected = {true, false, true, false, false};
    for (std::size_t i = 0; i < flags.size(); ++i) EXPECT_EQ(flags[i]->GetValue().AsBool(), expected[i]) << i;
    meter.device.Stop();

    TMeter<TPulsarWaterCounter> versions;
    std::vector<TPulsarTag*> tags;
    for (const char* name :
         {"Номер прошивки", "Аппаратная версия", "Программная версия", "Номер ревизии", "Модификация"})
        tags.push_back(versions.Bind(std::string("Настроечные параметры и диагностика.") + name));
    versions.device.Start(true);
    EXPECT_EQ(versions.Poll(), Hex("00 00 12 34 0A 0C 02 00 00 00 94 02"));
    // Six data bytes hold the first three numbers, yet no tag gets a value: a block that is too
    // short is refused as a whole.
    versions.Reply(Hex("00 00 12 34 0A 10 01 00 02 00 03 00 00 00 54 83"));
    for (TPulsarTag* tag : tags) {
        EXPECT_TRUE(tag->GetRawValue().IsNull());
        EXPECT_EQ(tag->GetQuality(), OPC_QUALITY_DEVICE_FAILURE);
    }
    versions.device.Stop();
    versions.nextID = 0;
    versions.device.Start(true);
    versions.Poll();
    // Eight data bytes decode as three little-endian words, 1, 2 and 3, then two single bytes, 4
    // and 5.
    versions.Reply(Hex("00 00 12 34 0A 12 01 00 02 00 03 00 04 05 00 00 65 E8"));
    for (std::size_t i = 0; i < tags.size(); ++i)
        EXPECT_EQ(tags[i]->GetValue().AsInt64(), static_cast<std::int64_t>(i + 1));
}

}  // namespace
}  // namespace orvik
