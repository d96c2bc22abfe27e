// The SET-4TM family devices on a line the test plays: the session, addresses, answers and errors,
// commands, the models and their catalogue, the settings.
#include "drivers/electric/Set4tm.h"

#include <gtest/gtest.h>

#include "core/Config.h"
#include "core/ConfigSpace.h"
#include "core/SettingsUnit.h"
#include "drivers/modbus/Modbus.h"
#include "drivers/modbus/ModbusTasksPool.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/CryptUnit.h"
#include "foundation/DateTimeUnit.h"
#include "foundation/OPCQuality.h"
#include "foundation/OSUnit.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ManualLineRig.h"
#include "tests/support/TestSupport.h"

namespace orvik {
namespace {

using TBytes = std::vector<std::uint8_t>;

// The acknowledgement and the test request have the same bytes: address 5, then 00, which is the
// status "no error" in one and the test command in the other, then the CRC. Two names keep the
// direction readable in the tests.
const TBytes Ack{0x05, 0x00, 0x02, 0xE0};
const TBytes TestFrame{0x05, 0x00, 0x02, 0xE0};
const TBytes SerialRequest{0x05, 0x08, 0x00, 0x66, 0x01};
// After the address, 00 01 E2 40 is the serial number with the high byte first, 123456, and 15 06
// 24 is the date of manufacture in decimal digits, 15.06.2024. The last two bytes are the CRC.
const TBytes SerialAnswer{0x05, 0x00, 0x01, 0xE2, 0x40, 0x15, 0x06, 0x24, 0x7E, 0x4C};
const char* const Serial = "Параметры счетчика.Серийный номер";
const char* const Made = "Параметры счетчика.Дата выпуска";

// Frames are compared as text, so a failed check prints readable bytes.
std::string Set4tmHex(const TBytes& bytes) {
    return GetStringFromHex(bytes, true);
}

// Puts one device on a line that the test plays by hand, without threads: Poll steps the device
// until it sends, and Reply serves an answer and lets the device take it. Tags are bound before
// Start, which updates the tag names and starts the device.
class TSetRig {
public:
    // attributes: the device element's, loaded as from a configuration file (none: a new device).
    explicit TSetRig(const std::string& type = "set4tm03", const std::string& attributes = "id=\"5\"",
                     bool load = true) {
        Owned = CreatePSChDevice(*DeviceTypeFromString(type));
        Device = static_cast<TSetCounter*>(Owned.get());
        Device->Init();
        // Without loading, the device keeps what its constructor and Init gave it, as a new one
        // does. This matters for the passwords: an element without password attributes gives an
        // empty password, while a new device has the default ones.
        if (load) {
            pugi::xml_document doc;
            doc.load_string(("<device type=\"" + type + "\" name=\"S\" " + attributes + "/>").c_str());
            Device->LoadSettings(doc.child("device"));
        }
        Device->SetName("S");
        auto group = std::make_unique<TGroup>(true);
        group->SetName("G");
        // The pointer is kept for Bind, because release passes the ownership of the group to the
        // device on the next line.
        Group = group.get();
        Device->GetGroups().Add(group.release());
        Device->SetChannel(0, &Line);
    }
    // The device is stopped while the line still exists; the members are destroyed after this
    // body.
    ~TSetRig() { test::StopOnLine(*Device, Line); }

    TMercuryTag* Bind(const std::string& fullName) {
        auto tag = std::make_unique<TMercuryTag>();
        // FindParam has to know the name for this model. The tag is bound to its parameter, group
        // and period before the device gets it, and the returned pointer stays good as long as the
        // device keeps the tag.
        tag->BindParam(Device->FindParam(fullName), true);
        tag->SetGroup(Group);
        tag->SetPeriod(0, 10);
        TMercuryTag* raw = tag.get();
        Device->AddTag(tag.release());
        return raw;
    }
    void Start() {
        Device->UpdateTagsNames();
        Device->Start(true);
    }
    // Steps until a request is queued; its bytes (empty when none came).
    TBytes Poll() {
        // A single step need not produce a request, so up to five are made. When a request is
        // already queued the device is not stepped at all. The limit ends the loop when nothing is
        // due, and the result is then empty.
        for (int i = 0; i < 5 && Line.Queued() == 0; ++i) Device->ProcessQueue();
        const std::string text = Line.Peek();
        return {text.begin(), text.end()};
    }
    void Reply(const TBytes& answer) {
        // The answer has to be on the line before the device is stepped; the one step that follows
        // handles it.
        Line.Serve(answer);
        Device->ProcessQueue();
    }
    // Goes through the two exchanges of the session, the test (00) and the opening (01). The
    // command stands behind the address: at index 1 after a one-byte address, at index 5 after FC
    // and four bytes. With the extended address the caller has to pass an acknowledgement that
    // carries it too.
    void Open(const TBytes& ack = Ack) {
        ASSERT_EQ(Poll()[Device->FExtendedID ? 5 : 1], 0x00);
        Reply(ack);
        ASSERT_EQ(Poll()[Device->FExtendedID ? 5 : 1], 0x01);
        Reply(ack);
        ASSERT_TRUE(Device->GetSessionOpenedTag()->GetValue().AsBool());
    }
    // Returns null for an unknown name; Write and Counter use the result directly, so they need a
    // name the device has.
    TSystemTag* System(const std::string& name) {
        for (std::size_t i = 0; i < Device->GetSystemTags().GetCount(); ++i)
            if (auto* tag = Device->GetSystemTags().GetItem(static_cast<long>(i)); tag->GetName() == name)
                return static_cast<TSystemTag*>(tag);
        return nullptr;
    }
    // The system tags are processed at once in the test's thread, so a command is already pending
    // when the next Poll steps the device.
    void Write(const std::string& name, const TVariant& value) {
        System(name)->SetWriteValue(value);
        Device->ProcessSystemTags();
    }
    std::uint64_t Counter(const char* name) { return System(name)->GetValue().AsUInt64(); }

    // Members are destroyed in reverse order, so the line, being declared first, outlives the
    // device that holds a pointer to it.
    test::TConnectedLine Line;
    std::unique_ptr<TDevice> Owned;
    TSetCounter* Device = nullptr;
    TGroup* Group = nullptr;
};

struct Set4tmDevice : ::testing::Test {
    // New devices take their passwords from the application settings, so values loaded by an
    // earlier test would change the frames expected here.
    void SetUp() override { AppSettings().Reset(); }
    test::TLogCaptureScope Logs;
    bool Logged(const std::string& text) { return Logs.Capture().Contains(text); }
};

// Day and month are written without leading zeros, so 15.06.2024 gives "15.6.2024".
std::string DateText(const TVariant& v) {
    const TDateTimeParts p = v.AsDateTime().Decode();
    return std::to_string(p.Day) + "." + std::to_string(p.Month) + "." + std::to_string(p.Year);
}

// ---- session and addresses ----

TEST_F(Set4tmDevice, SessionOpensWithTheConfiguredPassword) {
    struct TCase {
        const char* Name;
        std::string Attributes;
        bool Load;
        TBytes Open;
    };
    for (const TCase& c : std::vector<TCase>{
             {"loaded without passwords", "id=\"5\"", true, {0x05, 0x01, 0, 0, 0, 0, 0, 0, 0x90, 0xF4}},
             {"new device", "", false, MakeSetOpen(1, false, "649175")},
             {"long password cut to six",
              "id=\"5\" userpassw=\"" + EncryptPassword("1234567") + "\"",
              true,
              {0x05, 0x01, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x74, 0xDD}},
         }) {
        TSetRig rig("set4tm03", c.Attributes, c.Load);
        // The device that was not loaded still has ID 1, so both its requests and the answers
        // served to it carry address 01 and another CRC.
        const bool fresh = !c.Load;
        rig.Start();
        EXPECT_EQ(Set4tmHex(rig.Poll()), fresh ? "01 00 00 20" : Set4tmHex(TestFrame)) << c.Name;
        // A trailing 0x00 after the CRC: the acknowledgement is taken all the same.
        rig.Reply(fresh ? TBytes{0x01, 0x00, 0x00, 0x20, 0x00} : TBytes{0x05, 0x00, 0x02, 0xE0, 0x00});
        EXPECT_EQ(Set4tmHex(rig.Poll()), Set4tmHex(c.Open)) << c.Name;
        // The first acknowledgement belongs to the test command and must not count as an opened
        // session; that takes the answer to the opening request.
        EXPECT_FALSE(rig.Device->GetSessionOpenedTag()->GetValue().AsBool());
        rig.Reply(fresh ? TBytes{0x01, 0x00, 0x00, 0x20} : Ack);
        EXPECT_TRUE(rig.Device->GetSessionOpenedTag()->GetValue().AsBool()) << c.Name;
        EXPECT_EQ(rig.Device->GetState(), TSessionState::ssPoll) << c.Name;
    }
}

// Follows the extended address through the test, the opening and a read. Command and data then
// start at index 5, so an answer can be a correct frame and still be too short to hold a status.
TEST_F(Set4tmDevice, ExtendedAddress) {
    TSetRig rig("psch4tm05", "id=\"5\" extid=\"true\"");
    TMercuryTag* serial = rig.Bind(Serial);
    rig.Start();
    const TBytes ack{0xFC, 0x00, 0x00, 0x00, 0x05, 0x00, 0x17, 0x77};
    EXPECT_EQ(Set4tmHex(rig.Poll()), Set4tmHex(ack));
    // Cut short after the address: a bad packet, nothing read beyond it.
    const auto bad = rig.Counter("BadPackets");
    // The frame is FC 00 00 00 with a matching CRC, 30 74. It passes the checksum and has to be
    // refused for its length, which is why the log must not speak of a checksum.
    rig.Reply({0xFC, 0x00, 0x00, 0x00, 0x30, 0x74});
    EXPECT_EQ(rig.Counter("BadPackets"), bad + 1);
    EXPECT_FALSE(Logged("контрольной суммы"));
    EXPECT_EQ(Set4tmHex(rig.Poll()), Set4tmHex(ack));  // tried again
    rig.Reply(ack);
    ASSERT_EQ(rig.Poll()[5], 0x01);
    rig.Reply(ack);
    // The read of the serial number is command 8, parameter 0, without a sub-parameter; 25 is the
    // type number of psch4tm05. The answer below holds the data directly after the five address
    // bytes.
    EXPECT_EQ(Set4tmHex(rig.Poll()), Set4tmHex(MakeSetRead(5, true, 25, 8, 0, SetNoSubParam)));
    rig.Reply({0xFC, 0x00, 0x00, 0x00, 0x05, 0x00, 0x01, 0xE2, 0x40, 0x15, 0x06, 0x24, 0x09, 0x54});
    EXPECT_EQ(serial->GetValue().AsUInt64(), 123456u);
    EXPECT_EQ(serial->GetQuality(), OPC_QUALITY_GOOD);
}

// The check of the reserve channel: a status answer whose status is 0, the extended address cut
// off before the status is read.
class TProbedSet : public TPSch4TM05 {
public:
    // Gives the protected check an answer without any channel. The task is made on the first call,
    // since no run has created it, and takes the bytes as if they had been received.
    bool Probe(const TBytes& answer) {
        if (!FCheckTask) FCheckTask = std::make_unique<TModbusTask>();
        FCheckTask->SetRecBuff(answer);
        return ProcessCheckSecondChannelData(1);
    }
};

TEST_F(Set4tmDevice, ReserveChannelCheckReadsTheStatus) {
    struct TCase {
        const char* Name;
        std::uint32_t Id;
        bool Extended;
        std::uint8_t Status;
        bool Good;
    };
    // The IDs are chosen so that a status read from the wrong place would show. 0x12345678 has no
    // zero byte that could pass for an acknowledgement, while 0x10000005 has zeros in its address
    // and an error status behind it.
    for (const TCase& c : {
             TCase{"normal acknowledgement", 5, false, 0x00, true},
             TCase{"normal error answer", 5, false, 0x05, false},
             TCase{"extended acknowledgement", 0x12345678, true, 0x00, true},
             TCase{"extended error answer", 0x10000005, true, 0x05, false},
         }) {
        TProbedSet device;
        device.Init();
        device.FID = c.Id;
        device.FExtendedID = c.Extended;
        // The answer is the address, one status byte and the CRC that MakeModbusRTUPacket adds,
        // the shortest answer that can carry a status.
        TBytes answer = MakeSetAddress(c.Id, c.Extended);
        answer.push_back(c.Status);
        EXPECT_EQ(device.Probe(MakeModbusRTUPacket(answer)), c.Good) << c.Name;
    }
}

TEST_F(Set4tmDevice, AddressesOfTheOldestModels) {
    // This model takes neither an ID of 300 nor the extended address: the ID becomes 0 and the
    // flag is dropped. The same attributes are kept unchanged by psch4tm05 below.
    TSetRig old("set4tm01", "id=\"300\" extid=\"true\"");
    EXPECT_EQ(old.Device->FID, 0u);
    EXPECT_FALSE(old.Device->FExtendedID);
    TSetRig keeps("psch4tm05", "id=\"300\" extid=\"true\"");
    EXPECT_EQ(keeps.Device->FID, 300u);
    EXPECT_TRUE(keeps.Device->FExtendedID);

    // An ID above 255 with the normal address: the low byte goes out and comes back.
    TSetRig rig("psch4tm05", "id=\"261\"");
    rig.Start();
    EXPECT_EQ(Set4tmHex(rig.Poll()), Set4tmHex(TestFrame));
    rig.Reply(Ack);
    // 261 is 0x105, so 05 goes out. The move to the opening state shows that the answer from
    // address 05 was accepted although the full ID differs from it.
    EXPECT_EQ(rig.Device->GetState(), TSessionState::ssOpenSession);
}

// ---- answers ----

TEST_F(Set4tmDevice, SerialNumberIsReadOncePerRun) {
    struct TCase {
        const char* Name;
        TBytes Answer;
        std::string Date;
        std::uint16_t DateQuality;
    };
    for (const TCase& c : std::vector<TCase>{
             {"valid date", SerialAnswer, "15.6.2024", OPC_QUALITY_GOOD},
             {"invalid date",
              {0x05, 0x00, 0x01, 0xE2, 0x40, 0x00, 0x00, 0x00, 0x6C, 0x33},
              "",
              OPC_QUALITY_UNCERTAIN},
         }) {
        TSetRig rig;
        TMercuryTag* serial = rig.Bind(Serial);
        TMercuryTag* made = rig.Bind(Made);
        rig.Start();
        rig.Open();
        ASSERT_EQ(Set4tmHex(rig.Poll()), Set4tmHex(SerialRequest)) << c.Name;
        rig.Reply(c.Answer);
        EXPECT_EQ(serial->GetValue().AsUInt64(), 123456u) << c.Name;
        EXPECT_EQ(serial->GetQuality(), OPC_QUALITY_GOOD) << c.Name;
        // Null is turned into the empty text of the table, because a Null value has no date to
        // decode.
        EXPECT_EQ(made->GetValue().IsNull() ? "" : DateText(made->GetValue()), c.Date) << c.Name;
        EXPECT_EQ(made->GetQuality(), c.DateQuality) << c.Name;
        EXPECT_TRUE(rig.Poll().empty()) << c.Name;  // nothing else is due
    }
}

TEST_F(Set4tmDevice, ErrorAnswers) {
    {
        TSetRig rig;
        rig.Start();
        rig.Poll();
        rig.Reply(Ack);
        ASSERT_EQ(rig.Poll()[1], 0x01);
        // An answer of the address, one nonzero byte and the CRC is an error. Code 5 refuses the
        // opening, so the session stays closed and the next request is the test again.
        rig.Reply({0x05, 0x05, 0xC2, 0xE3});
        EXPECT_TRUE(Logged("Устройство \"S\": Не открыт канал связи."));
        EXPECT_FALSE(rig.Device->GetSessionOpenedTag()->GetValue().AsBool());
        EXPECT_EQ(Set4tmHex(rig.Poll()), Set4tmHex(TestFrame));
        // 0C is 12, a code without a text of its own; the log then shows the number in decimal.
        rig.Reply({0x05, 0x0C, 0x02, 0xE5});
        EXPECT_TRUE(Logged("Неизвестная ошибка, код: 12"));
    }
    {
        TSetRig rig;
        TMercuryTag* serial = rig.Bind(Serial);
        rig.Start();
        rig.Open();
        ASSERT_EQ(Set4tmHex(rig.Poll()), Set4tmHex(SerialRequest));
        // Code 1 refuses the parameter itself. The tag gets the device failure quality because the
        // meter did answer.
        rig.Reply({0x05, 0x01, 0xC3, 0x20});
        EXPECT_TRUE(Logged("Недопустимая команда или параметр"));
        EXPECT_EQ(serial->GetQuality(), OPC_QUALITY_DEVICE_FAILURE);
        // The refused block is left out for the run; an error sends the session to the test.
        EXPECT_EQ(Set4tmHex(rig.Poll()), Set4tmHex(TestFrame));
        rig.Reply(Ack);
        // After the test is acknowledged nothing more is sent: the refused block is not asked for
        // again, and the open session needs no second opening request.
        EXPECT_TRUE(rig.Poll().empty());
    }
}

// The answer from address 6 has a correct CRC and differs only in the address. A try count of 2
// means two repeats after the first request, so three requests go out and three packets are
// counted as bad before the device is shown as not connected.
TEST_F(Set4tmDevice, ForeignAddressIsRetriedThenFails) {
    TSetRig rig;
    rig.Device->FTryCount = 2;
    rig.Start();
    const TBytes foreign = MakeSetTest(6, false);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(Set4tmHex(rig.Poll()), Set4tmHex(TestFrame)) << i;
        rig.Reply(foreign);
    }
    EXPECT_TRUE(Logged("Пришел ответ от устройства с другим номером!"));
    EXPECT_EQ(rig.Counter("BadPackets"), 3u);
    EXPECT_EQ(rig.Counter("SentPackets"), 3u);
    EXPECT_FALSE(rig.System("Connected")->GetValue().AsBool());
}

// ---- commands ----

TEST_F(Set4tmDevice, FixationAndTimeCorrection) {
    TSetRig rig;
    rig.Start();
    rig.Open();
    rig.Write("Fix", TVariant(true));
    EXPECT_EQ(Set4tmHex(rig.Poll()), "05 03 08 55 AA 33 CC 8A BB");
    EXPECT_TRUE(Logged("Запуск процедуры фиксации данных"));
    rig.Reply(Ack);
    EXPECT_EQ(rig.Device->GetState(), TSessionState::ssPoll);
    // The test cannot know the exact moment, so it only checks that a time was set.
    EXPECT_GT(rig.System("FixTime")->GetValue().AsDouble(), 1.0);

    rig.Write("Second", TVariant(56));
    rig.Write("Minute", TVariant(34));
    rig.Write("Hour", TVariant(12));
    rig.Write("Correct", TVariant(true));
    // The numbers go out as decimal digits in the order second, minute, hour: 56 is sent as the
    // byte 0x56, not 0x38.
    EXPECT_EQ(Set4tmHex(rig.Poll()), "05 03 0D 56 34 12 30 3F");
    EXPECT_TRUE(Logged("Устройство \"S\": Запуск процедуры корректировки времени."));
    EXPECT_EQ(Logs.Capture().Count("Запуск процедуры корректировки времени"), 2u);  // and the application log
    rig.Reply(Ack);
    EXPECT_EQ(rig.System("Status")->GetValue().AsString(), "Успешно выполнена операция коррекции времени");

    // The second correction is refused with code 4. The status tag has to change from the success
    // text of the first run to the text for this error.
    rig.Write("Correct", TVariant(true));
    rig.Poll();
    rig.Reply(MakeModbusRTUPacket(TBytes{0x05, 0x04}));
    EXPECT_EQ(rig.System("Status")->GetValue().AsString(), "Часы уже корректировались");
}

// This model has its scale factors set from the start, where seb1tm02 begins with 0. With no
// ratios in its catalogue, nothing read from the meter could ever supply them, and a value waiting
// for them would stay held back.
TEST_F(Set4tmDevice, SebWithoutRatiosScalesByOne) {
    TSetRig rig("seb1tm02d");
    EXPECT_DOUBLE_EQ(rig.Device->FKc, 10.0);
    EXPECT_DOUBLE_EQ(rig.Device->FCi, 10.0);
    TSetRig other("seb1tm02");
    EXPECT_DOUBLE_EQ(other.Device->FKc, 0.0);
    // No ratios to read: they are 1 from the first block choice on.
    EXPECT_EQ(rig.Device->FindParam("Параметры счетчика.Коэффициент трансформации по току"), nullptr);
    rig.Start();
    rig.Poll();
    TTagsList& permanent = rig.Device->GetPermanentTags();
    // Items 1 and 2 of the permanent tags are the ratios. They are already 1 although no answer
    // has been served; choosing the first request was enough.
    for (long i : {1L, 2L}) EXPECT_DOUBLE_EQ(permanent.GetItem(i)->GetValue().AsDouble(), 1.0) << i;
}

// ---- models, catalogue, settings ----

TEST_F(Set4tmDevice, FactoryMakesTheSixteenModels) {
    std::vector<std::pair<TDeviceType, TDeviceCreator>> previous;
    for (int type = SetFirstType; type <= SetLastType; ++type) {
        const auto t = static_cast<TDeviceType>(type);
        // Registering returns the creator that was there before. It is kept, because the registry
        // is shared by the whole program and other tests may need their own creators.
        previous.emplace_back(t, RegisterDeviceCreator(t, [t] { return CreatePSChDevice(t); }));
    }
    // The creators are put back by a destructor, so this also happens when an ASSERT leaves the
    // test early.
    struct TRestore {
        std::vector<std::pair<TDeviceType, TDeviceCreator>>& List;
        ~TRestore() {
            for (auto& [type, creator] : List) RegisterDeviceCreator(type, creator);
        }
    } restore{previous};
    const std::pair<const char*, const char*> models[] = {
        {"psch4tm05", "ПСЧ-4ТМ.05"},     {"psch4tm05m", "ПСЧ-4ТМ.05М"},   {"psch4tm05d", "ПСЧ-4ТМ.05Д"},
        {"psch4tm05md", "ПСЧ-4ТМ.05МД"}, {"psch4tm05mk", "ПСЧ-4ТМ.05МК"}, {"psch4tm05mn", "ПСЧ-4ТМ.05МН"},
        {"set4tm01", "СЭТ-4ТМ.01"},      {"set4tm02", "СЭТ-4ТМ.02"},      {"set4tm03", "СЭТ-4ТМ.03"},
        {"set4tm02m", "СЭТ-4ТМ.02М"},    {"set4tm03m", "СЭТ-4ТМ.03М"},    {"seb1tm01", "СЭБ-1ТМ.01"},
        {"seb1tm02", "СЭБ-1ТМ.02"},      {"seb1tm02d", "СЭБ-1ТМ.02Д"},    {"seb1tm02m", "СЭБ-1ТМ.02M"},
        {"seb1tm03", "СЭБ-1ТМ.03"},
    };
    // A type outside the family gives null instead of some default model.
    EXPECT_EQ(CreatePSChDevice(dtMercury230), nullptr);
    for (const auto& [key, display] : models) {
        std::unique_ptr<TDevice> device = CreateDevice(std::string_view(key));
        ASSERT_NE(device, nullptr) << key;
        auto* set = dynamic_cast<TSetCounter*>(device.get());
        ASSERT_NE(set, nullptr) << key;
        EXPECT_EQ(set->FMaxInSize, 93) << key;
        EXPECT_TRUE(set->FAllTagsBad) << key;
        EXPECT_EQ(set->FUserPassword, "649175") << key;
        EXPECT_EQ(set->FAdminPassword, "730586") << key;
        device->SetName("D");
        IConfigPtr config = CreateXmlConfig();
        INodePtr node = config->GetRootNode()->AppendNode("device");
        device->SaveSettings(*node);
        pugi::xml_document doc;
        doc.load_string(config->GetAsText().c_str());
        const pugi::xml_node saved = doc.child("root").child("device");
        // The element stores the key and not the display name; the copy is created from that
        // stored key, as on loading a configuration.
        EXPECT_STREQ(saved.attribute("type").value(), key);
        std::unique_ptr<TDevice> copy = CreateDevice(std::string_view(saved.attribute("type").value()));
        ASSERT_NE(copy, nullptr) << key;
        copy->LoadSettings(saved);
        std::string text;
        copy->GetDeviceTypeString(text);
        EXPECT_EQ(text, display) << key;
        EXPECT_EQ(dynamic_cast<TSetCounter*>(copy.get())->FUserPassword, "649175") << key;
    }
}

// Flag number n of the status word is at byte Index and bit SubIndex with n = Index * 8 + SubIndex
// + 1. Highest is the largest such number of a model and Flags the count of its entries; where
// they differ, as 54 and 47 for psch4tm05md, some numbers are not in use.
TEST_F(Set4tmDevice, StatusWordCatalogue) {
    struct TCase {
        const char* Type;
        std::uint16_t Sub;
        int Highest;
        std::size_t Flags;
    };
    for (const TCase& c : std::vector<TCase>{{"psch4tm05", SetNoSubParam, 40, 40},
                                             {"psch4tm05md", 4, 54, 47},
                                             {"psch4tm05mk", 4, 51, 48},
                                             {"set4tm01", SetNoSubParam, 32, 32},
                                             {"seb1tm02m", 4, 47, 40}}) {
        TSetRig rig(c.Type);
        int highest = 0;
        std::size_t count = 0;
        for (std::size_t i = 0; i < rig.Device->GetParamsCount(); ++i) {
            const TMercuryParam* p = rig.Device->GetParam(static_cast<long>(i));
            // The status word is command 8, parameter 10. The sub-parameter has to match too,
            // because some models have further flag blocks under the same parameter.
            if (p->Block->FCmd != 8 || p->Block->FParam != 10 || p->Block->FSubParam != c.Sub) continue;
            EXPECT_EQ(p->vType, varBoolean);
            highest = std::max(highest, p->Index * 8 + p->SubIndex + 1);
            ++count;
        }
        EXPECT_EQ(highest, c.Highest) << c.Type;
        EXPECT_EQ(count, c.Flags) << c.Type;
    }
    TSetRig set01("set4tm01");
    const TMercuryParam* first =
        set01.Device->FindParam("Параметры счетчика.Низкое напряжение батареи (Е-01)");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->Index, 0);
    EXPECT_EQ(first->SubIndex, 0);
    const TMercuryParam* ten =
        set01.Device->FindParam("Параметры счетчика.Ошибка КС фазовых множителей (E-10)");
    ASSERT_NE(ten, nullptr);  // with a Latin E, as the meter documents it
    // Number 10 is byte 1, bit 1: 1 * 8 + 1 + 1.
    EXPECT_EQ(ten->Index, 1);
    EXPECT_EQ(ten->SubIndex, 1);
    TSetRig set28("psch4tm05md");
    const TMercuryParam* last = set28.Device->FindParam(
        "Параметры счетчика.Ошибка одной из статистических таблиц характеристик провалов и перенапряжений "
        "(Е-54)");
    ASSERT_NE(last, nullptr);
    // Number 54 is byte 6, bit 5: 6 * 8 + 5 + 1.
    EXPECT_EQ(last->Index, 6);
    EXPECT_EQ(last->SubIndex, 5);
    // The same flag name exists for one model and is absent for the other, so a catalogue built
    // from a common list would fail one of the two checks.
    EXPECT_EQ(set28.Device->FindParam("Параметры счетчика.Нет системноговремени в FRAM (Е-04)"), nullptr);
    TSetRig set33("set4tm03");
    EXPECT_NE(set33.Device->FindParam("Параметры счетчика.Нет системноговремени в FRAM (Е-04)"), nullptr);
}

TEST_F(Set4tmDevice, ModelDifferencesOfTheMeterParameters) {
    // Collects the different sub-parameters under one command and parameter, in catalogue order.
    // Several parameters can share a block, so repeated values are skipped; an empty result means
    // the model does not offer that read.
    auto blocks = [](TSetRig& rig, std::uint8_t cmd, std::uint8_t param) {
        std::vector<std::uint16_t> subs;
        for (std::size_t i = 0; i < rig.Device->GetParamsCount(); ++i) {
            const TMercuryBlock* b = rig.Device->GetParam(static_cast<long>(i))->Block;
            if (b->FCmd == cmd && b->FParam == param &&
                std::find(subs.begin(), subs.end(), b->FSubParam) == subs.end())
                subs.push_back(b->FSubParam);
        }
        return subs;
    };
    TSetRig seb02d("seb1tm02d");
    // SetNoSubParam stands for a request without the sub-parameter byte and is not the same as
    // sub-parameter 0: here one block without it, for set4tm03m three blocks numbered 0 to 2.
    EXPECT_EQ(blocks(seb02d, 8, 6), std::vector<std::uint16_t>{SetNoSubParam});
    EXPECT_TRUE(blocks(seb02d, 8, 2).empty());
    EXPECT_EQ(blocks(seb02d, 8, 10), (std::vector<std::uint16_t>{SetNoSubParam, 2}));
    TSetRig set03m("set4tm03m");
    EXPECT_EQ(blocks(set03m, 8, 6), (std::vector<std::uint16_t>{0, 1, 2}));
    EXPECT_EQ(blocks(set03m, 8, 10), (std::vector<std::uint16_t>{SetNoSubParam, 2, 3}));
    TSetRig seb03("seb1tm03");
    EXPECT_EQ(blocks(seb03, 8, 3), (std::vector<std::uint16_t>{0, 1}));
    EXPECT_EQ(blocks(seb03, 8, 5), (std::vector<std::uint16_t>{0, 1}));
    TSetRig set02("set4tm02");
    EXPECT_EQ(blocks(set02, 8, 5), std::vector<std::uint16_t>{SetNoSubParam});
    const TMercuryParam* constant =
        set02.Device->FindParam("Параметры счетчика.Постоянная счетчика, имп/кВт*ч");
    ASSERT_NE(constant, nullptr);
    // The meter constant has no request of its own; it comes out of the block with the variant of
    // the meter.
    EXPECT_EQ(constant->Block->GetName(), "Вариант исполнения счетчика");
    EXPECT_EQ(set02.Device->GetParamsGroups().front(), "Параметры счетчика");
}

// The distinct blocks (cmd, P, S) of a device's catalogue, in catalogue order.
std::vector<const TMercuryBlock*> Blocks(TSetRig& rig, std::uint8_t cmd, std::uint8_t param) {
    // Blocks are compared by address, so parameters that share one block count it once, while two
    // blocks with equal codes would count as two.
    std::vector<const TMercuryBlock*> out;
    for (std::size_t i = 0; i < rig.Device->GetParamsCount(); ++i) {
        const TMercuryBlock* b = rig.Device->GetParam(static_cast<long>(i))->Block;
        if (b->FCmd == cmd && b->FParam == param && std::find(out.begin(), out.end(), b) == out.end())
            out.push_back(b);
    }
    return out;
}

bool HasGroup(TSetRig& rig, const std::string& name) {
    const auto& groups = rig.Device->GetParamsGroups();
    return std::find(groups.begin(), groups.end(), name) != groups.end();
}

// Checks block counts and single entries where the models differ. A journal has one block per
// record, so the number of blocks is the number of records the model keeps.
TEST_F(Set4tmDevice, ValueEnergyAndJournalCatalogue) {
    TSetRig set01("set4tm01");
    for (const char* group :
         {"Текущие значения", "Фиксированные значения", "Журналы показателей качества электричества",
          "Журналы превышения порогов мощности"})
        EXPECT_FALSE(HasGroup(set01, group)) << group;
    EXPECT_EQ(Blocks(set01, 8, 9).size(), 1u);
    EXPECT_EQ(Blocks(set01, 5, 0).size(), 17u);  // command 5 for every array of this model
    EXPECT_EQ(Blocks(set01, 10, 0).size(), 0u);

    TSetRig seb03("seb1tm03");
    // The same journal has 50 records in this model and 10 in set4tm03 below, so the depth has to
    // come from the model.
    EXPECT_EQ(Blocks(seb03, 9, 1).size(), 50u);
    EXPECT_EQ(Blocks(seb03, 9, 2).size(), 50u);
    EXPECT_EQ(Blocks(seb03, 9, 72).size(), 100u);
    EXPECT_EQ(Blocks(seb03, 9, 3).size(), 10u);
    TSetRig set03("set4tm03");
    EXPECT_EQ(Blocks(set03, 9, 1).size(), 10u);
    // "НДЗ" journals keep 20 records, "ПДЗ" ones 10; the double blank is the meter's own text.
    const std::string quality = "Журналы показателей качества электричества.";
    EXPECT_NE(
        set03.Device->FindParam(
            quality + "Время выхода за границу НДЗ  коэфф-та нессиметрии напр-я нулевой послед-ти K0u №20"),
        nullptr);
    EXPECT_EQ(Blocks(set03, 9, 52).size(), 20u);
    EXPECT_EQ(Blocks(set03, 9, 51).size(), 10u);
    const TMercuryParam* event =
        set03.Device->FindParam("Журналы событий.Счетчик событий перепрограммирования счетчика за сутки №3");
    ASSERT_NE(event, nullptr);
    // The entry named №3 is read with sub-parameter 2, as records are numbered from 0 on the line;
    // Index is the place of the counter inside the record.
    EXPECT_EQ(event->Index, 10);
    EXPECT_EQ(event->Block->FSubParam, 2);

    // The thresholds are energies per integration time: held back like the energy.
    const auto thresholds = Blocks(set03, 8, 0x15);
    // Of the eleven threshold blocks, those with sub-parameters 8 to 11 must carry both marks, and
    // the others must not carry both. The comparison of two conditions checks the two directions
    // at once.
    ASSERT_EQ(thresholds.size(), 11u);
    for (const TMercuryBlock* b : thresholds)
        EXPECT_EQ(b->FPowerThreshHold && b->FEnergy, b->FSubParam >= 8 && b->FSubParam <= 11) << b->FSubParam;

    const TMercuryParam* sum = set03.Device->FindParam("Текущие значения.Активная мощность по сумме фаз");
    ASSERT_NE(sum, nullptr);
    EXPECT_EQ(sum->Block->FSubParam, 0x0200);
    EXPECT_EQ(set03.Device->FindParam("Фиксированные значения.Усредненное значение частоты"), nullptr);
    const TMercuryParam* tariff8 = set03.Device->FindParam("Энергия на начало марта.Энергия по тарифу 8 R4");
    ASSERT_NE(tariff8, nullptr);
    EXPECT_EQ(tariff8->Index, 28);
    // The sub-parameter is 0x8303: the high byte 131 or 0x83 selects the array of energy at the
    // start of a month, and the low byte 3 is March.
    EXPECT_EQ(tariff8->Block->FSubParam, 131 * 256 + 3);
    EXPECT_NE(set03.Device->FindParam("Энергия текущего тарифа.Энергия текущего тарифа R4"), nullptr);

    TSetRig seb02("seb1tm02");
    const TMercuryParam* limit =
        seb02.Device->FindParam("Энергия за текущие сутки.Энергия по тарифу 2 до превышения лимита A+");
    ASSERT_NE(limit, nullptr);
    EXPECT_EQ(limit->Block->FParam, 66);
    TSetRig seb02d("seb1tm02d");
    const TMercuryParam* fixed = seb02d.Device->FindParam("Фиксированные значения.Фазное напряжение");
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(fixed->Block->FParam, 0x14);
    EXPECT_EQ(fixed->Block->FSubParam, 0x11);
    // The older form packs both into one byte, 0x33, with the month in the low half.
    EXPECT_EQ(seb02d.Device->FindParam("Энергия за март.Энергия по тарифу 4 A+")->Block->FSubParam, 0x33);

    for (int type = SetFirstType; type <= SetLastType; ++type) {
        TSetRig rig(GetDeviceTypeString(static_cast<TDeviceType>(type)));
        // The type numbers follow the order of the model list in the factory test: 28 to 30 are
        // psch4tm05md, mk and mn, 33 to 35 are set4tm03, 02m and 03m, and 40 is seb1tm03. These
        // have energy by day of the month.
        const bool byDay = (type >= 28 && type <= 30) || (type >= 33 && type <= 35) || type == 40;
        EXPECT_EQ(HasGroup(rig, "Энергия за 31 число"), byDay) << type;
        EXPECT_EQ(HasGroup(rig, "Энергия на начало 1 числа"), byDay) << type;
        EXPECT_TRUE(HasGroup(rig, "Энергия текущего тарифа")) << type;
    }
}

TEST_F(Set4tmDevice, ProfileHistoryTagsByModel) {
    // Returns the tag names of one array in list order. The full group name is compared, so arrays
    // with the same tags are kept apart.
    auto tags = [](TSetRig& rig, const std::string& group) {
        std::vector<std::string> out;
        const TTagsList& list = rig.Device->GetHistoryTags();
        for (std::size_t i = 0; i < list.GetCount(); ++i) {
            const TTag* tag = list.GetItem(static_cast<long>(i));
            if (tag->GetGroup()->GetFullName() == group) out.push_back(tag->GetName());
        }
        return out;
    };
    const std::string array1 = "Профили мощностей.Массив 1";
    TSetRig seb01("seb1tm01");
    // A model without a load profile gets no history tags at all.
    EXPECT_EQ(seb01.Device->GetHistoryTags().GetCount(), 0u);
    TSetRig set03m("set4tm03m");
    EXPECT_EQ(tags(set03m, "Профили мощностей.Массив 3"),
              (std::vector<std::string>{"P+", "P-", "Q+", "Q-", "EP+", "EP-", "EQ+", "EQ-", "Valid"}));
    TSetRig set03("set4tm03");
    EXPECT_TRUE(tags(set03, "Профили мощностей.Массив 3").empty());
    // Two arrays of nine tags each: four powers, four energies and "Valid".
    EXPECT_EQ(set03.Device->GetHistoryTags().GetCount(), 18u);
    TSetRig seb02m("seb1tm02m");
    EXPECT_EQ(tags(seb02m, array1),
              (std::vector<std::string>{"P+", "U", "Q+", "Q-", "EP+", "EQ+", "EQ-", "Valid"}));
    TSetRig seb02d("seb1tm02d");
    // Three of the four counts of a slice hold other quantities here, so just "P+" has an energy
    // tag beside it.
    EXPECT_EQ(tags(seb02d, array1), (std::vector<std::string>{"P+", "U", "I", "T", "EP+", "Valid"}));
    EXPECT_TRUE(tags(seb02d, "Профили мощностей.Массив 2").empty());
    const TTagsList& list = seb02d.Device->GetHistoryTags();
    EXPECT_EQ(list.GetItem(3)->GetVarType(), varSmallint);
    EXPECT_EQ(list.GetItem(4)->GetDescription(), "Активная прямая энер,гия");
    EXPECT_EQ(set03.Device->GetHistoryTags().GetItem(3)->GetDescription(),
              "Рективная мощность обратного направления");
    auto* second = dynamic_cast<TMercuryHistoryTag*>(set03.Device->GetHistoryTags().GetItem(10));
    ASSERT_NE(second, nullptr);
    // The first array takes the items 0 to 8, so item 10 is the second tag of the second array.
    // Arrays are counted from 0, and FIndex 2 is the byte offset of the second 16-bit count in a
    // slice.
    EXPECT_EQ(second->FArrNumm, 1);
    EXPECT_EQ(second->GetName(), "P-");
    EXPECT_EQ(second->FIndex, 2);
    // A copy has the same groups and tags, once.
    auto copy = set03.Device->CloneSelf();
    EXPECT_EQ(copy->GetHistoryTags().GetCount(), 18u);
    EXPECT_NE(copy->GetGroups().FindGroup("Профили мощностей.Массив 2"), nullptr);
}

// Saves a device with settings that differ from the defaults and loads the text into another
// object. The ID 70000 does not fit into two bytes, so it also shows that the full ID is stored.
TEST_F(Set4tmDevice, SettingsRoundTrip) {
    TSetRig rig("set4tm02m",
                "id=\"70000\" extid=\"true\" usekoeftype=\"2\" koefki=\"5\" koefku=\"3\" maxinsize=\"48\" "
                "userpassw=\"" +
                    EncryptPassword("secret") + "\" adminpassw=\"" + EncryptPassword("boss") + "\"");
    rig.Bind(Serial)->SetName("N");
    IConfigPtr config = CreateXmlConfig();
    INodePtr node = config->GetRootNode()->AppendNode("device");
    rig.Device->SaveSettings(*node);
    const std::string text = config->GetAsText();
    // The plain text of a password must not appear anywhere in the saved element; the copy below
    // has to decipher it to get the same word.
    EXPECT_EQ(text.find("secret"), std::string::npos);  // the passwords are stored enciphered
    EXPECT_EQ(text.find("boss"), std::string::npos);
    pugi::xml_document doc;
    doc.load_string(text.c_str());
    TSet4TM02M copy;
    copy.Init();
    copy.LoadSettings(doc.child("root").child("device"));
    EXPECT_EQ(copy.FID, 70000u);
    EXPECT_TRUE(copy.FExtendedID);
    EXPECT_EQ(copy.FUserPassword, "secret");
    EXPECT_EQ(copy.FAdminPassword, "boss");
    EXPECT_EQ(copy.FUseKoef, 2);
    EXPECT_DOUBLE_EQ(copy.FKi, 5);
    EXPECT_DOUBLE_EQ(copy.FKu, 3);
    EXPECT_EQ(copy.FMaxInSize, 48);
    ASSERT_EQ(copy.GetTags().GetCount(), 1u);
    // The tag finds its parameter again by the stored catalogue name, not by the name "N" it was
    // given.
    EXPECT_EQ(static_cast<TMercuryTag*>(copy.GetTags().GetItem(0))->FIntName, Serial);
    std::string id;
    copy.GetIDString(id);
    EXPECT_EQ(id, "70000");
}

TEST_F(Set4tmDevice, InstallationPasswordsAreStoredEnciphered) {
    test::WriteFile(GetSettingsFilePath(), "<root><setuserpassw>" + EncryptPassword("111111") +
                                               "</setuserpassw><setadminpassw>" + EncryptPassword("222222") +
                                               "</setadminpassw></root>");
    LoadAppSettings({});
    // The device is not loaded from an element, so its passwords come from the application
    // settings just read instead of the built-in defaults.
    TSetRig rig("set4tm03", "", false);
    EXPECT_EQ(rig.Device->FUserPassword, "111111");
    EXPECT_EQ(rig.Device->FAdminPassword, "222222");
    SaveAppSettings();
    const std::string saved = test::ReadFile(GetSettingsFilePath());
    // Looks for the element first, since the absence of "222222" would prove nothing if the
    // password had not been saved at all.
    EXPECT_NE(saved.find("<setadminpassw>"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("222222"), std::string::npos);
    // The settings are shared by the whole program. SetUp resets them for the tests of this
    // fixture; this call does it for tests of other fixtures that run later.
    AppSettings().Reset();
}

}  // namespace
}  // namespace orvik
