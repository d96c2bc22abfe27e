// The Mercury 200/203/206 devices on a line the test plays: the catalogue, reads and their faults,
// writes over the read image, the half-hour profile and the settings.
#include "drivers/electric/Mercury200.h"

#include <gtest/gtest.h>

#include <map>

#include "core/OPCWriteSection.h"
#include "drivers/modbus/Modbus.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/OPCQuality.h"
#include "tests/support/DeviceWrite.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ManualLineRig.h"

namespace orvik {
namespace {

using TBytes = std::vector<std::uint8_t>;

// Drives the devices without a thread or a real port: a test steps the device's queue by hand,
// looks at the request lying on the line and serves the answer itself. TMerc200Rig holds the
// device and its line, and its tags must be bound before Start. From there Poll yields the next
// request and Reply feeds the answer back through one more pass. StepWrite does the same for a
// queued write, also answering the reads that go with it, and TProfileRig starts from a connected
// meter for the history tests. Frames are written as spaced hex text and compared byte for byte.
TBytes M200Bytes(const std::string& hex) {
    TBytes out;
    // Steps by three, two digits and one separator, so the bytes must be parted by exactly one
    // character. "00 01" is read at 0 and 3; an empty text gives no bytes.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 3)
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string M200Hex(const TBytes& bytes) {
    return GetStringFromHex(bytes, true);
}

// Builds an answer from meter 123456 (00 01 E2 40) with a valid CRC, so a test that uses it
// exercises what follows the frame checks. Empty data gives the bare seven-byte acknowledgement of
// a write.
TBytes M200Answer(std::uint8_t cmd, const TBytes& data) {
    TBytes frame{0x00, 0x01, 0xE2, 0x40, cmd};
    frame.insert(frame.end(), data.begin(), data.end());
    return MakeModbusRTUPacket(frame);
}

// The C of the last word is a Latin letter, as in the catalogue; the name is looked up as spelled.
const std::string Mercury200Serial = "Общие параметры.Cерийный номер";
const std::string Hour = "Календарь.Часы";
const TBytes Mercury200SerialRequest = M200Bytes("00 01 E2 40 2F F5 D6");
// The answer repeats the address and command, then carries the number as four bytes, high byte
// first: 00 01 E2 40 is 123456.
const TBytes Mercury200SerialAnswer = M200Bytes("00 01 E2 40 2F 00 01 E2 40 CA A4");
const TBytes ClockRequest = M200Bytes("00 01 E2 40 21 74 12");
// The clock data is BCD. The hour is the second data byte, 14, followed by 30 minutes, 00 seconds
// and the date 15 06 24.
const TBytes ClockAnswer = M200Bytes("00 01 E2 40 21 06 14 30 00 15 06 24 00 1A");

// A device of the given model on a line that counts as connected. Nothing moves by itself:
// requests appear and answers are taken in when a test calls ProcessQueue, directly or through
// Poll and Reply. The default trydelay of 0 lets a failed read be repeated without waiting.
template <typename TModel>
class TMerc200Rig {
public:
    // attributes: the device element's, loaded as from a configuration file.
    explicit TMerc200Rig(const std::string& attributes = "id=\"123456\" trydelay=\"0\"") {
        // Init comes first, as LoadSettings replaces its defaults: the try delay is 30000 after
        // Init and 1000 once settings without that attribute are loaded.
        Device.Init();
        pugi::xml_document doc;
        doc.load_string(("<device type=\"mercury200\" name=\"M\" " + attributes + "/>").c_str());
        Device.LoadSettings(doc.child("device"));
        Device.SetName("M");
        auto group = std::make_unique<TGroup>(true);
        group->SetName("G");
        Group = group.get();
        // The device takes ownership of the group; the raw pointer kept in Group serves Bind for
        // as long as the device lives.
        Device.GetGroups().Add(group.release());
        Line.SetName("COM");
        // Channel 0 is the main line; channel 1 is the reserve one.
        Device.SetChannel(0, &Line);
    }
    ~TMerc200Rig() { test::StopOnLine(Device, Line); }

    // Makes a tag for a catalogue parameter and hands it to the device, which owns it from then
    // on. The returned pointer is for looking at the tag and must not be deleted.
    TMerc200Tag* Bind(const std::string& fullName) {
        auto tag = std::make_unique<TMerc200Tag>();
        tag->BindParam(Device.FindParam(fullName), true);
        tag->SetGroup(Group);
        TMerc200Tag* raw = tag.get();
        Device.AddTag(tag.release());
        return raw;
    }
    void Start() {
        // Full names such as M.G.Часы, which log messages quote, are brought up to date before the
        // device starts.
        Device.UpdateTagsNames();
        Device.Start(true);
    }
    TBytes Poll() {
        // A request may take several passes to appear, so up to five are made. An empty result
        // means that none of them queued anything, which tests use to show that polling is off. A
        // request already waiting is returned without a further pass.
        for (int i = 0; i < 5 && Line.Queued() == 0; ++i) Device.ProcessQueue();
        const std::string text = Line.Peek();
        return {text.begin(), text.end()};
    }
    // An empty answer stands for a silent meter.
    void Reply(const TBytes& answer) {
        Line.Serve(answer);
        Device.ProcessQueue();
    }
    // Every request answered the same way until none is queued; the requests.
    std::vector<TBytes> ReplyAll(const TBytes& answer, int limit = 10) {
        std::vector<TBytes> sent;
        // The limit matters when the answer is a faulty one: the read is repeated and later polled
        // again, so the line might not fall quiet by itself.
        for (int i = 0; i < limit; ++i) {
            const TBytes request = Poll();
            if (request.empty()) break;
            sent.push_back(request);
            Reply(answer);
        }
        return sent;
    }
    // Finds a system tag by its short name, such as SentPackets or Enable; null if the device has
    // none of that name.
    TSystemTag* System(const std::string& name) {
        for (std::size_t i = 0; i < Device.GetSystemTags().GetCount(); ++i)
            if (auto* tag = Device.GetSystemTags().GetItem(static_cast<long>(i)); tag->GetName() == name)
                return static_cast<TSystemTag*>(tag);
        return nullptr;
    }
    std::uint64_t Counter(const std::string& name) { return System(name)->GetValue().AsUInt64(); }

    // Answers of the meter to the reads a write leaves behind, by command.
    std::map<std::uint8_t, TBytes> Reads;
    // Declared before the device so that it is destroyed after it; the device holds a pointer to
    // this line as its channel.
    test::TConnectedLine Line;
    TModel Device;
    TGroup* Group = nullptr;
};

struct Merc200Device : ::testing::Test {
    // Opened with the fixture, ahead of the rigs built in a test's body, so their messages are
    // captured from the first one.
    test::TLogCaptureScope Logs;
    bool Logged(const std::string& text) { return Logs.Capture().Contains(text); }
};

// ---- catalogue ----

template <typename TModel>
void ExpectCatalogue(std::size_t rows, std::size_t groups, std::size_t reads, std::size_t writes) {
    TModel device;
    device.Init();
    EXPECT_EQ(device.GetParamsCount(), rows);
    EXPECT_EQ(device.GetParamsGroups().size(), groups);
    EXPECT_EQ(device.GetReadBlocks().GetCount(), reads);
    EXPECT_EQ(device.GetWriteBlocks().GetCount(), writes);
    EXPECT_EQ(device.GetParam(0)->GetFullName(), "Общие параметры.Групповой адрес");
    EXPECT_EQ(device.GetReadBlocks().GetItem(0)->GetName(), "Блок №1");
    // Valid indexes run from 0 to rows - 1; one step outside at either end gives null.
    EXPECT_EQ(device.GetParam(-1), nullptr);
    EXPECT_EQ(device.GetParam(static_cast<long>(rows)), nullptr);
}

TEST_F(Merc200Device, CatalogueSizes) {
    // The arguments are parameters, groups, read blocks and write blocks. The sizes are pinned
    // exactly, so a row dropped or doubled in the tables of a model shows up here.
    ExpectCatalogue<TMercury200>(2426, 19, 128, 108);
    ExpectCatalogue<TMercury203>(2742, 23, 275, 122);
    ExpectCatalogue<TMercury206>(2799, 24, 290, 122);
}

TEST_F(Merc200Device, CatalogueOrderAndTexts) {
    TMercury206 device;
    device.Init();
    const std::vector<std::string>& groups = device.GetParamsGroups();
    ASSERT_EQ(groups.size(), 24u);
    EXPECT_EQ(groups[1], "Срезы энергий по месяцам");
    EXPECT_EQ(groups[2], "Срезы реактивных энергий по месяцам");
    // The twelve monthly zone groups take indexes 5 to 16, which puts the tariff limits at 17.
    EXPECT_EQ(groups[5], "Тарифные зоны на январь месяц");
    EXPECT_EQ(groups[17], "Потарифные лимиты");
    EXPECT_EQ(groups[18], "Первая половина таблицы празничных дней");
    EXPECT_EQ(groups[23], "Буфер событий откр/закр");
    EXPECT_EQ(device.GetParam(static_cast<long>(device.GetParamsCount()) - 1)->GetFullName(),
              "Буфер событий откр/закр.Дата №64");
    // Latin letters and misspellings kept as the meter's users know them.
    EXPECT_NE(device.FindParam("Общие параметры.C\xD0\xB5рийный номер"), nullptr);
    EXPECT_NE(device.FindParam("Буфер событий вкл/выкл.Со\x63тояние №1"), nullptr);
    EXPECT_NE(device.FindParam("Общие параметры.Рективная мощность"), nullptr);
    const TMerc200Param* reactive = device.FindParam("Тарифные аккумуляторы.Реакт энергия тарифа 2");
    ASSERT_NE(reactive, nullptr);
    EXPECT_EQ(reactive->FDescription, "Значение потребленной реактивнйо эл. энергии по тарифу №2, Вт*ч");
    // Offset of the value in the answer's data: values are four bytes each, so tariff 2 starts at
    // byte 4.
    EXPECT_EQ(reactive->FIndex, 4);
    const TMerc200Param* optron = device.FindParam("Общие параметры.Функция выходного оптрона");
    ASSERT_NE(optron, nullptr);
    EXPECT_NE(optron->FDescription.find("3 -\tуправление нагрузкой"), std::string::npos);
    const TMerc200Param* zone =
        device.FindParam("Тарифные зоны на март месяц.Минута смены тарифа зоны праздник-8");
    ASSERT_NE(zone, nullptr);
    // The subcommand joins month and day: 3 for March and 7 for holidays here, 0x11 for a Monday
    // in January in the write test below.
    EXPECT_EQ(zone->FSubCmd, 0x37);
    // A day has eight zones of two bytes, hour then minute, so the minute of zone 8 is the last of
    // 16 bytes. The first zone shares the read block: one request brings the whole day.
    EXPECT_EQ(zone->FIndex, 15);
    EXPECT_EQ(zone->FReadBlock,
              device.FindParam("Тарифные зоны на март месяц.Номер тарифа праздник-1")->FReadBlock);
    const auto list = device.GetParamsList("Календарь");
    ASSERT_EQ(list.size(), 10u);
    EXPECT_EQ(list[0].first, "Дата и время");
    EXPECT_EQ(list[0].second->FWriteCmd, 0x02);
    // A 200 has no event buffers or relay.
    TMercury200 small;
    small.Init();
    EXPECT_EQ(small.FindParam("Общие параметры.Включение реле"), nullptr);
}

// ---- reads ----

TEST_F(Merc200Device, SerialNumberAndTheFramesAround) {
    // Two FF bytes ahead of the frame or a zero after it are dropped and the read succeeds at the
    // first try, hence one sent packet. A single FF is not taken as a preamble and ends in a
    // checksum mismatch.
    struct TCase {
        const char* Name;
        TBytes Answer;
        std::uint16_t Quality;
    };
    TBytes prefixed = M200Bytes("FF FF");
    prefixed.insert(prefixed.end(), Mercury200SerialAnswer.begin(), Mercury200SerialAnswer.end());
    TBytes trailing = Mercury200SerialAnswer;
    trailing.push_back(0x00);
    TBytes single = M200Bytes("FF");
    single.insert(single.end(), Mercury200SerialAnswer.begin(), Mercury200SerialAnswer.end());
    for (const TCase& c : std::vector<TCase>{
             {"plain", Mercury200SerialAnswer, OPC_QUALITY_GOOD},
             {"after FF FF", prefixed, OPC_QUALITY_GOOD},
             {"trailing 00", trailing, OPC_QUALITY_GOOD},
         }) {
        TMerc200Rig<TMercury200> rig;
        TTag* serial = rig.Bind(Mercury200Serial);
        rig.Start();
        ASSERT_EQ(rig.Poll(), Mercury200SerialRequest) << c.Name;
        rig.Reply(c.Answer);
        EXPECT_EQ(serial->GetQuality(), c.Quality) << c.Name;
        EXPECT_EQ(serial->GetValue().AsUInt64(), 123456u) << c.Name;
        EXPECT_EQ(rig.Counter("SentPackets"), 1u) << c.Name;
    }
    // With no repeats allowed, one bad answer is enough to bring the tag to its failed quality.
    TMerc200Rig<TMercury200> rig("id=\"123456\" trydelay=\"0\" trycount=\"0\"");
    TTag* serial = rig.Bind(Mercury200Serial);
    rig.Start();
    ASSERT_EQ(rig.Poll(), Mercury200SerialRequest);
    rig.Reply(single);
    EXPECT_EQ(serial->GetQuality(), OPC_QUALITY_COMM_FAILURE);
    EXPECT_TRUE(Logged("Канал: COM; Устройство: M, Несовпадение контрольной суммы!"));
}

TEST_F(Merc200Device, FaultsAfterTheTries) {
    struct TCase {
        const char* Name;
        TBytes Answer;
        std::uint16_t Quality;
        const char* Log;
        bool ConnectedAfter;
    };
    // The first three cases mean that the meter did not answer as itself, so the connection is
    // given up. In the last one the frame is sound and from the right meter but has five data
    // bytes instead of four: the tag fails, yet the meter stays connected.
    for (const TCase& c : std::vector<TCase>{
             {"command echo", M200Bytes("00 01 E2 40 30 00 01 E2 40 5F 66"), OPC_QUALITY_COMM_FAILURE,
              "Канал: COM; Устройство: M, Несовпадение команды в ответе с клмандой в запросе!", false},
             {"other meter", MakeModbusRTUPacket(M200Bytes("00 01 E2 41 2F 00 01 E2 41")),
              OPC_QUALITY_COMM_FAILURE,
              "Канал: COM; Устройство: M, Пришел ответ от устройства с другим номером!", false},
             {"silence", {}, OPC_QUALITY_COMM_FAILURE, nullptr, false},
             {"wrong length", MakeModbusRTUPacket(M200Bytes("00 01 E2 40 2F 00 00 00 08 00")),
              OPC_QUALITY_DEVICE_FAILURE, nullptr, true},
         }) {
        TMerc200Rig<TMercury200> rig;
        TTag* serial = rig.Bind(Mercury200Serial);
        rig.Start();
        rig.ReplyAll(Mercury200SerialAnswer, 1);  // connected first
        ASSERT_TRUE(rig.Device.GetConnectedTag()->GetValue().AsBool()) << c.Name;
        // A last poll time of zero makes the block due at once instead of after its period.
        rig.Device.GetReadBlocks().GetItem(0)->WriteLastPollTime(0);
        const auto sent = rig.ReplyAll(c.Answer, 4);
        EXPECT_EQ(sent.size(), 4u) << c.Name;  // the read and three repeats
        // One packet for the first good read, then the failing read and its three repeats.
        EXPECT_EQ(rig.Counter("SentPackets"), 5u) << c.Name;
        EXPECT_EQ(serial->GetQuality(), c.Quality) << c.Name;
        EXPECT_EQ(rig.Device.GetConnectedTag()->GetValue().AsBool(), c.ConnectedAfter) << c.Name;
        if (c.Log) {
            EXPECT_TRUE(Logged(c.Log)) << c.Name;
        }
    }
}

TEST_F(Merc200Device, WrongLengthOfTheGroupAddress) {
    TMerc200Rig<TMercury200> rig;
    TTag* address = rig.Bind("Общие параметры.Групповой адрес");
    TTag* serial = rig.Bind(Mercury200Serial);
    rig.Start();
    ASSERT_EQ(rig.Poll(), MakeModbusRTUPacket(M200Bytes("00 01 E2 40 20")));
    rig.Reply(M200Bytes("00 01 E2 40 20 00 00 00 08 00 B3 62"));  // length 10
    // With the first answer these make four tries, the default of three repeats used up. The block
    // then gives way and the serial number is polled next.
    for (int i = 0; i < 3; ++i) rig.Reply(M200Bytes("00 01 E2 40 20 00 00 00 08 00 B3 62"));
    EXPECT_EQ(address->GetQuality(), OPC_QUALITY_DEVICE_FAILURE);
    EXPECT_FALSE(rig.Device.GetConnectedTag()->GetValue().AsBool());  // as it was
    ASSERT_EQ(rig.Poll(), Mercury200SerialRequest);
    rig.Reply(Mercury200SerialAnswer);
    EXPECT_EQ(serial->GetQuality(), OPC_QUALITY_GOOD);
    EXPECT_TRUE(rig.Device.GetConnectedTag()->GetValue().AsBool());
}

TEST_F(Merc200Device, MarchTariffPoints) {
    TMerc200Rig<TMercury200> rig;
    TTag* tariffs[4];
    for (int t = 0; t < 4; ++t)
        tariffs[t] = rig.Bind("Срезы энергий по месяцам.Срез тарифа " + std::to_string(t + 1) + " на март");
    rig.Start();
    // One request serves all four tags. Months count from 0 in the subcommand, so March is 02.
    ASSERT_EQ(rig.Poll(), M200Bytes("00 01 E2 40 32 02 9E D6"));
    rig.Reply(M200Bytes("00 01 E2 40 32 FF FF FF FF 00 01 23 45 00 00 00 00 00 00 00 00 A6 E4"));
    // FF FF FF FF means that the meter holds no value, which is kept apart from a stored zero. The
    // BCD digits 00 01 23 45 are 12345 tens of watt-hours, so the tag shows 123450.
    EXPECT_TRUE(tariffs[0]->GetValue().IsNull());
    EXPECT_EQ(tariffs[0]->GetQuality(), OPC_QUALITY_UNCERTAIN);
    EXPECT_DOUBLE_EQ(tariffs[1]->GetValue().AsDouble(), 123450);
    EXPECT_EQ(tariffs[1]->GetQuality(), OPC_QUALITY_GOOD);
    EXPECT_DOUBLE_EQ(tariffs[2]->GetValue().AsDouble(), 0);
    EXPECT_DOUBLE_EQ(tariffs[3]->GetValue().AsDouble(), 0);
}

// A preamble or trailing bytes the main path takes must not make a sound reserve line look bad.
TEST_F(Merc200Device, ReserveProbeTakesTheMainPathsFrames) {
    struct TCase {
        const char* Name;
        std::string Answer;
        bool Connected;
    };
    for (const TCase& c : std::vector<TCase>{
             {"plain", "00 01 E2 40 2F 00 01 E2 40 CA A4", true},
             {"after FF FF", "FF FF 00 01 E2 40 2F 00 01 E2 40 CA A4", true},
             {"trailing 00", "00 01 E2 40 2F 00 01 E2 40 CA A4 00", true},
             {"other meter", M200Hex(MakeModbusRTUPacket(M200Bytes("00 01 E2 41 2F 00 01 E2 41"))), false},
         }) {
        TMerc200Rig<TMercury200> rig;
        test::TConnectedLine reserve;
        rig.Device.SetChannel(1, &reserve);
        rig.Bind(Mercury200Serial);
        rig.Start();
        // The main line's own request is left unanswered; what is waited for is the probe on the
        // reserve line, which asks for the serial number with the same frame.
        for (int i = 0; i < 5 && reserve.Queued() == 0; ++i) rig.Device.ProcessQueue();
        ASSERT_EQ(reserve.Peek(), std::string(Mercury200SerialRequest.begin(), Mercury200SerialRequest.end()))
            << c.Name;
        reserve.Serve(M200Bytes(c.Answer));
        rig.Device.ProcessQueue();
        EXPECT_EQ(rig.System("ResConnected")->GetValue().AsBool(), c.Connected) << c.Name;
        // The reserve line is declared after the rig and so is destroyed before it. Its leftovers
        // are cleared, the device stopped and the channel detached here, so that the rig's
        // destructor does not meet a line that is gone.
        rig.Line.GetReadQueue().Clear();
        reserve.GetReadQueue().Clear();
        rig.Device.Stop();
        rig.Device.SetChannel(1, nullptr);
    }
}

// ---- writes ----

template <typename TModel>
HRESULT StepWrite(TMerc200Rig<TModel>& rig, TTag* tag, const TVariant& value, TBytes* sent,
                  const TBytes& ack = M200Bytes("00 01 E2 40 02 35 CB")) {
    // Queues the write and steps the device for at most ten passes, returning the result of that
    // one write. The frame sent is stored in sent, which stays untouched if the write is refused
    // before anything goes out; callers clear it first to tell the two apart.
    auto task = test::QueueTagWrites(rig.Device, {{tag, value}});
    for (int i = 0; i < 10 && !task->GetReady(); ++i) {
        rig.Device.ProcessQueue();
        const std::string text = rig.Line.Peek();
        // The command is the fifth byte, so anything shorter has none to look at.
        if (text.size() < 5) continue;
        // An entry in the line's write queue marks the waiting frame as the write, which gets the
        // acknowledgement. Otherwise it is a read, answered from Reads by its command; one without
        // an entry there stays unanswered.
        if (!rig.Line.GetWriteQueue().GetIsEmpty()) {
            *sent = TBytes(text.begin(), text.end());
            rig.Reply(ack);
        } else if (const auto read = rig.Reads.find(static_cast<std::uint8_t>(text[4]));
                   read != rig.Reads.end()) {
            rig.Reply(read->second);
        }
    }
    EXPECT_TRUE(task->GetReady());
    return task->GetWriteTask(0).Error;
}

TEST_F(Merc200Device, ClockHourIsWrittenOverTheReadImage) {
    TMerc200Rig<TMercury200> rig;
    TTag* hour = rig.Bind(Hour);
    rig.Start();
    ASSERT_EQ(rig.Poll(), ClockRequest);
    rig.Reply(ClockAnswer);
    ASSERT_EQ(hour->GetValue().AsInt64(), 14);
    TBytes sent;
    // The clock is written as a whole record, so the other fields come from the last read: 06 14
    // 30 00 15 06 24 goes out with 14 replaced by 05.
    EXPECT_EQ(StepWrite(rig, hour, TVariant(5), &sent), HR_S_OK);
    EXPECT_EQ(M200Hex(sent), "00 01 E2 40 02 06 05 30 00 15 06 24 41 56");
    // Read back at once.
    ASSERT_EQ(rig.Poll(), ClockRequest);
    rig.Reply(M200Answer(0x21, M200Bytes("06 05 30 00 15 06 24")));
    EXPECT_EQ(hour->GetValue().AsInt64(), 5);
    sent.clear();
    // An hour of 150 is refused before a frame is built, so nothing reaches the line.
    EXPECT_EQ(StepWrite(rig, hour, TVariant(150), &sent), HR_E_FAIL);
    EXPECT_TRUE(sent.empty());
}

TEST_F(Merc200Device, WriteBeforeTheFirstReadIsRefused) {
    // No repeats and a long delay keep the failed read from being tried again while the write is
    // stepped.
    TMerc200Rig<TMercury200> rig("id=\"123456\" trydelay=\"60000\" trycount=\"0\"");
    TTag* hour = rig.Bind(Hour);
    rig.Start();
    ASSERT_EQ(rig.Poll(), ClockRequest);
    rig.Reply({});  // silence keeps the image unread
    TBytes sent;
    // Without a read image the remaining clock fields are unknown, and writing the hour would
    // overwrite them with made-up values.
    EXPECT_EQ(StepWrite(rig, hour, TVariant(5), &sent), HR_E_FAIL);
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(Logged("Запись в тег \"M.G.Часы\" отклонена: данные ещё не прочитаны из прибора"));
}

TEST_F(Merc200Device, RelayZoneAndLatchWrites) {
    TMerc200Rig<TMercury203> rig;
    TTag* relay = rig.Bind("Общие параметры.Включение реле");
    TTag* zone = rig.Bind("Тарифные зоны на январь месяц.Номер тарифа понедельник-1");
    TTag* latch = rig.Bind("Общие параметры.Сброс защёлки");
    TBytes zones;
    // Eight zones of 47 30. The top two bits of 0x47 hold 1, one less than the tariff number, so
    // the zone tag reads 2; the rest is the hour, 07, with 30 minutes.
    for (int z = 0; z < 8; ++z) zones.insert(zones.end(), {0x47, 0x30});
    rig.Reads = {{0x31, M200Answer(0x31, zones)}, {0x6D, M200Answer(0x6D, M200Bytes("AA"))}};
    rig.Start();
    // The three tags need two reads, 0x31 and 0x6D, accepted in either order. Any other command
    // makes at() throw and fails the test.
    for (int i = 0; i < 2; ++i) {
        const TBytes request = rig.Poll();
        ASSERT_GE(request.size(), 5u);
        if (request[4] == 0x31) {
            EXPECT_EQ(request, M200Bytes("00 01 E2 40 31 11 DF EB"));
        }
        rig.Reply(rig.Reads.at(request[4]));
    }
    ASSERT_EQ(zone->GetValue().AsInt64(), 2);
    TBytes sent;
    EXPECT_EQ(StepWrite(rig, relay, TVariant(true), &sent, M200Answer(0x71, {})), HR_S_OK);
    // On is sent as a data byte of 00, not 01.
    EXPECT_EQ(M200Hex(sent), "00 01 E2 40 71 00 2E 27");
    EXPECT_EQ(StepWrite(rig, zone, TVariant(0), &sent, M200Answer(0x11, {})), HR_S_OK);
    // Five bytes of address and command, 32 of zones, the subcommand and two of CRC make 40.
    // Tariff 0 turns the first zone into FF FF, while the others keep their image: bytes 7 and 20
    // are the hour of zone 2 and the minute of zone 8. The subcommand follows the zones, at byte
    // 37.
    ASSERT_EQ(sent.size(), 40u);
    EXPECT_EQ(sent[4], 0x11);
    EXPECT_EQ(sent[5], 0xFF);
    EXPECT_EQ(sent[6], 0xFF);
    EXPECT_EQ(sent[7], 0x47);
    EXPECT_EQ(sent[20], 0x30);
    EXPECT_EQ(sent[37], 0x11);
    sent.clear();
    // The latch works like a button: false is refused without a frame, true sends the command, and
    // the write value then falls back to false so that it can be pressed again.
    EXPECT_EQ(StepWrite(rig, latch, TVariant(false), &sent, M200Answer(0x0C, {})), HR_E_FAIL);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(StepWrite(rig, latch, TVariant(true), &sent, M200Answer(0x0C, {})), HR_S_OK);
    EXPECT_EQ(M200Hex(sent), M200Hex(MakeModbusRTUPacket(M200Bytes("00 01 E2 40 0C 04 00"))));
    EXPECT_FALSE(latch->GetWriteValue().AsBool());
}

// ---- profile ----

class TProfileRig : public TMerc200Rig<TMercury200> {
public:
    explicit TProfileRig(std::uint32_t serialPeriod = 10000) {
        // The long default period keeps the serial number from being polled again among the
        // profile requests.
        Bind(Mercury200Serial)->SetPeriod(0, serialPeriod);
        Start();
        Poll();
        // A history read is answered unsuccessful while the meter is not connected, so one good
        // read has to come first.
        Reply(Mercury200SerialAnswer);  // connected
        P = static_cast<THistoryTag*>(Device.GetHistoryTags().GetItem(0));
    }
    // The profile item named `times` times in one read.
    std::unique_ptr<THistoryOperation> Queue(TDateTime start, TDateTime end, int times = 1) {
        TOPCWriteSectionGuard section;
        auto operation = std::make_unique<THistoryOperation>();
        operation->FStartTime = start;
        operation->FEndTime = end;
        operation->FBound = true;
        for (int i = 0; i < times; ++i) operation->AddValuesSet(0, P);
        // The device gets a plain pointer; the caller owns the operation and must keep it alive
        // until it is ready.
        Device.AddHistoryOperation(operation.get());
        return operation;
    }
    THistoryTag* P = nullptr;
};

// Eight records of four bytes, low byte first. The first, 64 00, is 100 and gives 20, a fifth of
// the raw number; the last, 20 03, is 800 and gives 160. FF FF in the third marks a half hour
// without data.
const TBytes ProfileAnswer = M200Bytes(
    "00 01 E2 40 37 64 00 00 00 C8 00 00 00 FF FF 00 00 90 01 00 00 F4 01 00 00 58 02 00 00 BC 02 00 00 20 "
    "03 00 00 B3 "
    "C9");

TEST_F(Merc200Device, HalfHourProfile) {
    TProfileRig rig;
    ASSERT_EQ(rig.Device.GetHistoryTags().GetCount(), 1u);
    EXPECT_EQ(rig.P->GetFullName(), "M.Профиль мощности.P");
    auto op = rig.Queue(TDateTime::Encode(2024, 6, 15), TDateTime::Encode(2024, 6, 15, 3, 30), 2);
    // The data is a window byte and the date in BCD. One window holds eight half hours, so 10
    // covers 00:00 to 03:30. The item is named twice, yet one request fills both sets.
    ASSERT_EQ(M200Hex(rig.Poll()), "00 01 E2 40 37 10 15 06 24 E4 89");
    rig.Reply(ProfileAnswer);
    for (int i = 0; i < 3 && !op->GetReady(); ++i) rig.Device.ProcessQueue();
    ASSERT_TRUE(op->GetReady());
    EXPECT_TRUE(op->FSuccess);
    ASSERT_EQ(op->GetItems(1)->GetCount(), 8u);
    const THistoryValuesSet* set = op->GetItems(0);
    ASSERT_EQ(set->GetCount(), 8u);
    // The -1 stands for the missing record, which must arrive as null with uncertain quality at
    // its own time.
    const double expected[8] = {20, 40, -1, 80, 100, 120, 140, 160};
    for (std::size_t k = 0; k < 8; ++k) {
        const THistoryValue* v = set->GetValue(k);
        // Record k starts at hour k / 2 and minute 0 or 30: k = 7 gives 03:30.
        EXPECT_EQ(
            CompareHistoryTime(v->TimeStamp, TDateTime::Encode(2024, 6, 15, int(k) / 2, int(k) % 2 * 30)), 0);
        if (expected[k] < 0) {
            EXPECT_TRUE(v->Value.IsNull());
            EXPECT_EQ(v->Quality, OPC_QUALITY_UNCERTAIN);
        } else {
            EXPECT_NEAR(v->Value.AsDouble(), expected[k], 1e-9) << k;
            EXPECT_EQ(v->Quality, OPC_QUALITY_GOOD);
        }
    }
    // Records, not records times items: a count per item would end a read of two items at half
    // the values asked for.
    EXPECT_EQ(rig.Device.GetReadCounter(), 8u);
}

TEST_F(Merc200Device, ProfileWindows) {
    TProfileRig rig;
    auto two = rig.Queue(TDateTime::Encode(2024, 6, 15), TDateTime::Encode(2024, 6, 15, 7, 30));
    std::vector<std::string> sent;
    for (int i = 0; i < 4 && !two->GetReady(); ++i) {
        const TBytes request = rig.Poll();
        if (request.empty()) continue;
        sent.push_back(M200Hex(request));
        rig.Reply(ProfileAnswer);
    }
    // Sixteen half hours need two windows, 10 up to 03:30 and 11 from 04:00, asked one after the
    // other; the operation becomes ready after the second.
    EXPECT_EQ(sent, (std::vector<std::string>{"00 01 E2 40 37 10 15 06 24 E4 89",
                                              "00 01 E2 40 37 11 15 06 24 E5 75"}));
    ASSERT_TRUE(two->GetReady());
    EXPECT_EQ(two->GetItems(0)->GetCount(), 16u);
    // After the last complete half hour: no request, no values.
    const TDateTime later = TDateTime::Now().IncMilliSeconds(3600 * 1000);
    auto future = rig.Queue(later, later.IncMilliSeconds(3600 * 1000));
    for (int i = 0; i < 3 && !future->GetReady(); ++i) rig.Device.ProcessQueue();
    ASSERT_TRUE(future->GetReady());
    EXPECT_EQ(future->GetItems(0)->GetCount(), 0u);
    EXPECT_EQ(rig.Line.Queued(), 0u);
}

TEST_F(Merc200Device, ProfileFailureEndsTheOperationInHand) {
    TProfileRig rig;
    auto first = rig.Queue(TDateTime::Encode(2024, 6, 15), TDateTime::Encode(2024, 6, 15, 3, 30));
    auto second = rig.Queue(TDateTime::Encode(2024, 6, 16), TDateTime::Encode(2024, 6, 16, 3, 30));
    TBytes bad = ProfileAnswer;
    // Spoils the CRC alone, so the answer fails as a frame although its data is intact.
    bad.back() ^= 0xFF;
    const auto sent = rig.ReplyAll(bad, 4);
    // The request and its three repeats all belong to the first operation; the second gets no
    // request of its own.
    EXPECT_EQ(sent.size(), 4u);
    ASSERT_TRUE(first->GetReady());
    EXPECT_FALSE(first->FSuccess);
    EXPECT_EQ(first->GetItems(0)->GetCount(), 0u);
    EXPECT_TRUE(Logged("Канал: COM; Устройство: M, Несовпадение контрольной суммы!"));
    // The meter is lost with it: what is left is answered unsuccessful until it is back.
    for (int i = 0; i < 3 && !second->GetReady(); ++i) rig.Device.ProcessQueue();
    EXPECT_TRUE(second->GetReady());
    EXPECT_FALSE(second->FSuccess);
}

TEST_F(Merc200Device, OtherHistoryTagsAreAnsweredWithoutValues) {
    TProfileRig rig;
    THistoryTag other;
    std::unique_ptr<THistoryOperation> operation;
    {
        TOPCWriteSectionGuard section;
        operation = std::make_unique<THistoryOperation>();
        // This tag is not the device's profile, so the operation is still completed, as a success
        // with an empty set and no request, and the reader is not left waiting.
        operation->AddValuesSet(0, &other);
        rig.Device.AddHistoryOperation(operation.get());
    }
    for (int i = 0; i < 3 && !operation->GetReady(); ++i) rig.Device.ProcessQueue();
    ASSERT_TRUE(operation->GetReady());
    EXPECT_TRUE(operation->FSuccess);
    EXPECT_EQ(operation->GetItems(0)->GetCount(), 0u);
    EXPECT_EQ(rig.Line.Queued(), 0u);
}

// ---- lost line and polling switched off ----

TEST_F(Merc200Device, LostLineAndPollingOff) {
    TProfileRig rig;
    TTag* serial = rig.Device.GetTags().GetItem(0);
    ASSERT_EQ(serial->GetQuality(), OPC_QUALITY_GOOD);
    auto op = rig.Queue(TDateTime::Encode(2024, 6, 15), TDateTime::Encode(2024, 6, 15, 3, 30));
    rig.Line.SetConnectedState(csDisconnected);
    // One pass on a disconnected line marks the tag and also ends the queued history read, so its
    // reader is released rather than held until the line returns.
    rig.Device.ProcessQueue();
    EXPECT_EQ(serial->GetQuality(), OPC_QUALITY_NOT_CONNECTED);
    ASSERT_TRUE(op->GetReady());
    EXPECT_FALSE(op->FSuccess);
    EXPECT_EQ(rig.Device.GetHistoryOperationsCount(), 0u);

    rig.Line.SetConnectedState(csConnected);
    rig.Device.GetReadBlocks().GetItem(0)->WriteLastPollTime(0);
    ASSERT_EQ(rig.Poll(), Mercury200SerialRequest);
    rig.Reply(Mercury200SerialAnswer);
    ASSERT_TRUE(rig.Device.GetConnectedTag()->GetValue().AsBool());
    rig.System("Enable")->SetWriteValue(TVariant(false));
    // Writing Enable has no effect on the tags until the system tags are processed; then the value
    // turns uncertain and the connection is dropped.
    rig.Device.ProcessSystemTags();
    EXPECT_EQ(serial->GetQuality(), OPC_QUALITY_UNCERTAIN);
    EXPECT_FALSE(rig.Device.GetConnectedTag()->GetValue().AsBool());
    // The block is made due on purpose: an empty poll now shows that polling is off, not that the
    // period has yet to pass.
    rig.Device.GetReadBlocks().GetItem(0)->WriteLastPollTime(0);
    EXPECT_TRUE(rig.Poll().empty());
}

// ---- settings ----

TEST_F(Merc200Device, SettingsAndRebinding) {
    TMercury200 fresh;
    fresh.Init();
    EXPECT_EQ(fresh.FTryDelay, 30000u);
    TMerc200Rig<TMercury200> loaded("id=\"7\"");
    EXPECT_EQ(loaded.Device.FTryDelay, 1000u);
    EXPECT_EQ(loaded.Device.FTryCount, 3u);
    EXPECT_EQ(loaded.Device.FID, 7u);
    TMerc200Tag* serial = loaded.Bind(Mercury200Serial);
    EXPECT_EQ(serial->GetPeriod(0), 10000u);
    loaded.Start();
    ASSERT_NE(serial->FParam, nullptr);
    loaded.Device.Stop();
    // Stop unties the tag from its catalogue parameter and the next Start finds it again, so
    // FParam must not be relied on while the device is stopped.
    EXPECT_EQ(serial->FParam, nullptr);
    loaded.Start();
    ASSERT_NE(serial->FParam, nullptr);
    // After the restart the tag is polled as before, with id 7 sent as the four address bytes 00
    // 00 00 07.
    EXPECT_EQ(M200Hex(loaded.Poll()), M200Hex(MakeModbusRTUPacket(M200Bytes("00 00 00 07 2F"))));
}

}  // namespace
}  // namespace orvik
