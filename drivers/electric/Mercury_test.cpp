// The Mercury 230 device on a line the test plays: the session, values and ratio modes, faults,
// commands, the catalogue and the settings.
#include "drivers/electric/Mercury.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "core/ConfigSpace.h"
#include "core/HistoryUnit.h"
#include "core/SettingsUnit.h"
#include "drivers/modbus/Modbus.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/CryptUnit.h"
#include "foundation/OPCQuality.h"
#include "foundation/OSUnit.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ManualLineRig.h"
#include "tests/support/TestSupport.h"

namespace orvik {
namespace {

using TBytes = std::vector<std::uint8_t>;

// The tests step the device by hand on their own thread and compare the frames it queues with
// literal bytes. A rig holds the device and its line: Poll steps until a request appears, and
// Reply serves an answer and takes one more step, after which tags, counters and the log can be
// checked. Tags are bound first, then the device is started, and a session test and an open must
// both be acknowledged before values are polled. Settings are global to the process, so they are
// reset before each test.
const TBytes MercuryAck{0x01, 0x00, 0x00, 0x20};
// Byte for byte the same as the acknowledgement: address 1, a zero byte and the CRC. Only the
// direction tells the two apart.
const TBytes TestRequest{0x01, 0x00, 0x00, 0x20};
// Address, command 0x08, parameter 0x11, sub-parameter 0x11 and two CRC bytes, low byte first.
const TBytes VoltageRequest{0x01, 0x08, 0x11, 0x11, 0x4C, 0x46};
// This read has no sub-parameter, so the frame is one byte shorter than the voltage request.
const TBytes RatioRequest{0x01, 0x08, 0x02, 0xA6, 0x01};
// The three data bytes come as high, low, middle: 00 5E 59 reads as 0x00595E = 22878, in
// hundredths, which gives 228.78.
const TBytes VoltageAnswer{0x01, 0x00, 0x5E, 0x59, 0xF9, 0x82};
// Two ratios of two bytes, high byte first: 0x000A = 10 multiplies voltages, and 0x0014 = 20 is
// the other one.
const TBytes RatioAnswer{0x01, 0x00, 0x0A, 0x00, 0x14, 0x39, 0xCD};
const char* const Voltage = "Текущие значения.Напряжение по фазе 1";

std::string MercuryHex(const TBytes& bytes) {
    return GetStringFromHex(bytes, true);
}

class TMercuryRig {
public:
    // xml: the device element's attributes, loaded as from a configuration file (none: a new device).
    explicit TMercuryRig(const std::string& attributes = {}, bool load = false) {
        Device.Init();
        // Loading is a separate flag because an empty attribute list is not the same as a new
        // device: a loaded element without a password replaces the preset one, while a device that
        // is not loaded keeps it.
        if (load) {
            pugi::xml_document doc;
            doc.load_string(("<device type=\"mercury230\" name=\"M\" " + attributes + "/>").c_str());
            Device.LoadSettings(doc.child("device"));
        }
        // Set again for the device that was not loaded, since the log messages checked below quote
        // the name "M".
        Device.SetName("M");
        auto group = std::make_unique<TGroup>(true);
        group->SetName("G");
        Group = group.get();
        // The device takes ownership of the group. Group stays behind as a plain pointer for Bind
        // and is valid as long as the device keeps the group.
        Device.GetGroups().Add(group.release());
        Device.SetChannel(0, &Line);
    }
    // Runs before the members are destroyed, so the device is stopped while its line still exists.
    ~TMercuryRig() { test::StopOnLine(Device, Line); }

    // Takes a full name, "group.parameter", in the exact case of the catalogue, as FindParam gives
    // null for anything else. The device owns the tag, and the returned pointer is just for
    // looking at it.
    TMercuryTag* Bind(const std::string& fullName) {
        auto tag = std::make_unique<TMercuryTag>();
        tag->BindParam(Device.FindParam(fullName), true);
        tag->SetGroup(Group);
        TMercuryTag* raw = tag.get();
        Device.AddTag(tag.release());
        return raw;
    }
    // Call it after the last Bind, so that the tags' names are brought up to date before the
    // device starts.
    void Start() {
        Device.UpdateTagsNames();
        Device.Start(true);
    }
    // Steps until a request is queued; its bytes (empty when none came).
    TBytes Poll() {
        // A step may pass without a request, for example when the device only changes state, so
        // several are allowed. The limit turns a silent device into an empty result instead of an
        // endless loop. If a request is already waiting, no step is taken.
        for (int i = 0; i < 5 && Line.Queued() == 0; ++i) Device.ProcessQueue();
        const std::string text = Line.Peek();
        return {text.begin(), text.end()};
    }
    // The one step after serving lets the device take the answer in. The request that follows is
    // left to the next Poll.
    void Reply(const TBytes& answer) {
        Line.Serve(answer);
        Device.ProcessQueue();
    }
    // Test and open answered: the session is open.
    void Open() {
        // The method returns void because the ASSERT macros need it. Of the open request just the
        // command byte is compared, since the level and password bytes depend on the rig's
        // settings.
        ASSERT_EQ(Poll(), TestRequest);
        Reply(MercuryAck);
        ASSERT_EQ(Poll()[1], 0x01);
        Reply(MercuryAck);
        ASSERT_TRUE(Device.GetSessionOpenedTag()->GetValue().AsBool());
    }
    // Gives null for an unknown name. Write uses the result directly, so the name passed there
    // must exist.
    TSystemTag* System(const std::string& name) {
        for (std::size_t i = 0; i < Device.GetSystemTags().GetCount(); ++i)
            if (auto* tag = Device.GetSystemTags().GetItem(static_cast<long>(i)); tag->GetName() == name)
                return static_cast<TSystemTag*>(tag);
        return nullptr;
    }
    // SetWriteValue leaves the value pending, and ProcessSystemTags carries it out on the test's
    // thread. A command that needs the meter then shows up as a request at the next Poll.
    void Write(const std::string& name, const TVariant& value) {
        System(name)->SetWriteValue(value);
        Device.ProcessSystemTags();
    }
    std::uint32_t Counter(TSystemTag* tag) { return static_cast<std::uint32_t>(tag->GetValue().AsUInt64()); }

    // Declared before the device, so it is destroyed after it: the device holds a pointer to this
    // line.
    test::TConnectedLine Line;
    TMercury230 Device;
    TGroup* Group = nullptr;
};

// The log capture spans the whole test, not one rig, so in a loop Logged also finds messages from
// earlier passes.
struct Mercury230Device : ::testing::Test {
    void SetUp() override { AppSettings().Reset(); }
    test::TLogCaptureScope Logs;
    bool Logged(const std::string& text) { return Logs.Capture().Contains(text); }
};

// ---- session ----

TEST_F(Mercury230Device, SessionOpensWithTheConfiguredPassword) {
    struct TCase {
        const char* Name;
        std::string Attributes;
        bool Load;
        TBytes Open;
    };
    // The third byte of the open is the level: 0x02 for userlevel 1, and 0x01 otherwise, also for
    // the unknown level 2. With hexpassw off each character goes as its code and six are sent:
    // "ABCDEFG" gives 41 to 46. The 47 after them is the first CRC byte and not the letter G, as
    // the frame is 11 bytes in each case.
    for (const TCase& c : std::vector<TCase>{
             {"loaded without a password",
              "id=\"1\"",
              true,
              {0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xD6, 0x6C}},
             {"new device", "", false, {0x01, 0x01, 0x01, 0x05, 0x08, 0x03, 0x09, 0x02, 0x00, 0xE6, 0xDE}},
             {"administrator",
              "userlevel=\"1\" userpassw=\"" + EncryptPassword("583920") + "\"",
              true,
              {0x01, 0x01, 0x02, 0x05, 0x08, 0x03, 0x09, 0x02, 0x00, 0xD5, 0xDE}},
             {"level 2 reads as user",
              "userlevel=\"2\"",
              true,
              {0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xD6, 0x6C}},
             {"characters",
              "hexpassw=\"false\" userpassw=\"" + EncryptPassword("ABCDEFG") + "\"",
              true,
              {0x01, 0x01, 0x01, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x81}},
         }) {
        TMercuryRig rig(c.Attributes, c.Load);
        rig.Start();
        EXPECT_EQ(MercuryHex(rig.Poll()), MercuryHex(TestRequest)) << c.Name;
        // A trailing 0x00 still closes a CRC; the acknowledgement is taken all the same.
        rig.Reply({0x01, 0x00, 0x00, 0x20, 0x00});
        EXPECT_EQ(MercuryHex(rig.Poll()), MercuryHex(c.Open)) << c.Name;
        // The acknowledged test does not count as an open session; that takes the answer to the
        // open itself.
        EXPECT_FALSE(rig.Device.GetSessionOpenedTag()->GetValue().AsBool());
        rig.Reply(MercuryAck);
        EXPECT_TRUE(rig.Device.GetSessionOpenedTag()->GetValue().AsBool()) << c.Name;
        EXPECT_EQ(rig.Device.GetState(), TSessionState::ssPoll) << c.Name;
    }
}

TEST_F(Mercury230Device, NewDeviceTakesTheInstallationsPassword) {
    test::WriteFile(GetSettingsFilePath(),
                    "<root><mercury230passw>" + EncryptPassword("111111") + "</mercury230passw></root>");
    // The settings must be loaded before the rig is made, because a new device picks up its
    // password while it is being set up.
    LoadAppSettings({});
    TMercuryRig rig;
    EXPECT_EQ(rig.Device.FUserPassword, "111111");
    SaveAppSettings();
    const std::string saved = test::ReadFile(GetSettingsFilePath());
    EXPECT_NE(saved.find("<mercury230passw>"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("111111"), std::string::npos);  // enciphered, never in clear
    // Keeps this password out of whatever runs next in the process.
    AppSettings().Reset();
}

TEST_F(Mercury230Device, RefusedOpenWaitsTheTryDelay) {
    TMercuryRig rig;
    // In milliseconds. It is longer than the few steps up to the empty Poll take, and shorter than
    // the sleep after it.
    rig.Device.FTryDelay = 150;
    rig.Start();
    rig.Poll();
    rig.Reply(MercuryAck);
    ASSERT_EQ(rig.Poll()[1], 0x01);
    // The second byte of the answer is the status, and 0x03 is reported as an insufficient access
    // level.
    rig.Reply({0x01, 0x03, 0x40, 0x21});
    EXPECT_TRUE(Logged("Устройство \"M\": Не достаточен уровень доступа."));
    EXPECT_EQ(rig.Poll(), TestRequest);  // no repeat of the refused open
    rig.Reply(MercuryAck);
    EXPECT_TRUE(rig.Poll().empty());  // the open waits out the try delay
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(rig.Poll()[1], 0x01);
}

TEST_F(Mercury230Device, IdleSessionIsTestedAndKeptWhenStillOpen) {
    TMercuryRig rig;
    TMercuryTag* tag = rig.Bind(Voltage);
    // The tag's period is shorter than the test period, so after the sleep both the values and the
    // session test are due. The test has to go first.
    tag->SetPeriod(0, 50);
    rig.Device.FTestPeriod = 100;
    rig.Start();
    rig.Open();
    ASSERT_EQ(rig.Poll(), VoltageRequest);
    rig.Reply(VoltageAnswer);
    ASSERT_EQ(rig.Poll(), RatioRequest);
    rig.Reply(RatioAnswer);
    EXPECT_EQ(tag->GetQuality(), OPC_QUALITY_GOOD);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(rig.Poll(), TestRequest);
    rig.Reply(MercuryAck);
    // The meter still keeps the session: polling goes on without an open.
    const TBytes next = rig.Poll();
    // Both blocks are overdue by now, and which of them comes first is not what this test is
    // about.
    EXPECT_TRUE(next == VoltageRequest || next == RatioRequest) << MercuryHex(next);
}

// ---- values ----

TEST_F(Mercury230Device, VoltageInTheRatioModes) {
    struct TCase {
        const char* Name;
        std::string Attributes;
        bool RatiosFirst;
        double Value;
    };
    // The reading is 228.78 and the meter's voltage ratio is 10, hence 2287.8. With ratios from
    // the settings it is 228.78 * 2 = 457.56. In the older form usekoef="true" wins over
    // usekoeftype, so the meter's 10 is applied and koefku="3" is ignored.
    for (const TCase& c : std::vector<TCase>{
             {"as reported", "usekoeftype=\"0\"", false, 228.78},
             {"ratios of the meter", "usekoeftype=\"1\"", true, 2287.8},
             {"older form", "usekoef=\"true\" usekoeftype=\"2\" koefku=\"3\"", true, 2287.8},
             {"ratios of the settings", "usekoeftype=\"2\" koefku=\"2\"", false, 457.56},
         }) {
        TMercuryRig rig(c.Attributes, true);
        TMercuryTag* tag = rig.Bind(Voltage);
        rig.Start();
        rig.Open();
        std::vector<std::string> sent;
        // Each request gets the answer that belongs to it, whatever the order. A wrong order then
        // fails the comparison of the sent frames and does not confuse the value.
        for (int i = 0; i < 2; ++i) {
            const TBytes request = rig.Poll();
            sent.push_back(MercuryHex(request));
            rig.Reply(request == RatioRequest ? RatioAnswer : VoltageAnswer);
        }
        // The voltage waits for the meter's ratios where it needs them.
        EXPECT_EQ(sent[0], MercuryHex(c.RatiosFirst ? RatioRequest : VoltageRequest)) << c.Name;
        EXPECT_EQ(sent[1], MercuryHex(c.RatiosFirst ? VoltageRequest : RatioRequest)) << c.Name;
        EXPECT_NEAR(tag->GetValue().AsDouble(), c.Value, 1e-9) << c.Name;
        EXPECT_EQ(tag->GetQuality(), OPC_QUALITY_GOOD) << c.Name;
    }
}

TEST_F(Mercury230Device, AckBytesAreTwoDataBytesForTheLossFlags) {
    TMercuryRig rig;
    TMercuryTag* tag = rig.Bind("Параметры счетчика.Флаг разрешения ведения профиля мощности потерь");
    rig.Start();
    rig.Open();
    ASSERT_EQ(MercuryHex(rig.Poll()), MercuryHex(MakeMercuryRead(1, 0x08, 0x1E, MercuryNoSubParam)));
    // These five bytes pass for an acknowledgement in the session test, but here they are a full
    // answer with two data bytes. The CRC of 01 00 is 0x2000, sent as 00 20; one more zero byte
    // turns it into 0x0020, sent as 20 00. So the frame is valid both ways, and what was asked
    // decides how it is read.
    rig.Reply({0x01, 0x00, 0x00, 0x20, 0x00});
    EXPECT_FALSE(tag->GetValue().AsBool());
    EXPECT_EQ(tag->GetQuality(), OPC_QUALITY_GOOD);
}

TEST_F(Mercury230Device, NullValueInAGoodBlockIsUncertain) {
    TMercuryRig rig;
    TMercuryTag* tag = rig.Bind("Дата, время.Текущие дата и время");
    TMercuryTag* day = rig.Bind("Дата, время.День");
    rig.Start();
    rig.Open();
    // Both tags live in the same block, so one request and one answer serve them.
    ASSERT_EQ(MercuryHex(rig.Poll()), MercuryHex(MakeMercuryRead(1, 0x04, 0x00, MercuryNoSubParam)));
    rig.Reply({0x01, 0x56, 0x34, 0x12, 0x06, 0x15, 0x13, 0x24, 0x00, 0x92, 0x0E});  // month 13
    // The fields are BCD: 12:34:56, weekday 6, day 15, month 13, year 24. The date cannot be built
    // and becomes null, yet the weekday has its own byte and stays good. Quality is therefore set
    // for each tag and not for the block.
    EXPECT_TRUE(tag->GetValue().IsNull());
    EXPECT_EQ(tag->GetQuality(), OPC_QUALITY_UNCERTAIN);
    EXPECT_EQ(day->GetValue().AsString(), "Суббота");
    EXPECT_EQ(day->GetQuality(), OPC_QUALITY_GOOD);
}

// ---- faults ----

TEST_F(Mercury230Device, ForeignAddressIsRetriedThenFails) {
    TMercuryRig rig;
    TMercuryTag* tag = rig.Bind(Voltage);
    rig.Start();
    rig.Open();
    // The test and open frames have been counted already, so the check below works on the
    // difference.
    const std::uint32_t sent = rig.Counter(rig.Device.GetSentTag());
    // The voltage answer with address 2 and a CRC to match, so the address is what the device
    // objects to.
    const TBytes foreign{0x02, 0x00, 0x5E, 0x59, 0xF9, 0xC6};
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(rig.Poll(), VoltageRequest) << i;
        rig.Reply(foreign);
    }
    EXPECT_TRUE(Logged("Устройство \"M\": Пришел ответ от устройства с другим номером!."));
    EXPECT_EQ(rig.Counter(rig.Device.GetSentTag()) - sent, 4u);  // one per frame: the first and 3 repeats
    EXPECT_EQ(rig.Counter(rig.Device.GetBadTag()), 4u);
    EXPECT_EQ(tag->GetQuality(), OPC_QUALITY_COMM_FAILURE);
    // Once the repeats are used up the device counts as not connected, although frames did arrive
    // on the line.
    EXPECT_FALSE(rig.Device.GetConnectedTag()->GetValue().AsBool());

    // With "ID" 0 an answer from any address is taken.
    TMercuryRig any;
    TMercuryTag* anyTag = any.Bind(Voltage);
    any.Start();
    any.Open();
    // Changed after the open because Open compares requests that carry address 1. The next request
    // is not compared for the same reason.
    any.Device.GetIDTag()->SetValue(TVariant(static_cast<std::uint8_t>(0)));
    any.Poll();
    any.Reply(foreign);
    EXPECT_NEAR(anyTag->GetValue().AsDouble(), 228.78, 1e-9);
}

TEST_F(Mercury230Device, LargestAnswerIsABadPacket) {
    TMercuryRig rig;
    TMercuryTag* tag = rig.Bind(Voltage);
    rig.Start();
    rig.Open();
    // A CRC-valid answer as long as the receive limit: a wrong length, never a buffer overrun.
    TBytes data(510, 0x00);
    // With the two CRC bytes the 510 bytes become 512, which the check below ties to the receive
    // limit. If that limit changes, this size has to follow.
    data[0] = 0x01;
    data[1] = 0x07;
    const TBytes answer = MakeModbusRTUPacket(data);
    ASSERT_EQ(answer.size(), TMercury230::MaxReceive);
    // A wrong length is handled like a foreign address: the first frame and three repeats, each
    // counted as bad, before the tag fails.
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(rig.Poll(), VoltageRequest) << i;
        rig.Reply(answer);
    }
    EXPECT_EQ(tag->GetQuality(), OPC_QUALITY_COMM_FAILURE);
    EXPECT_EQ(rig.Counter(rig.Device.GetBadTag()), 4u);
}

TEST_F(Mercury230Device, ErrorStatuses) {
    struct TCase {
        const char* Name;
        TBytes Answer;
        const char* Message;
        bool SessionAfter;
        bool BlockEnabledAfter;
    };
    // A refusal by the meter is an answer, so the quality is a device failure and not a
    // communication failure. Status 0x01 concerns the block, which is switched off while the
    // session stays. Status 0x05 concerns the session, which closes while the block stays enabled.
    for (const TCase& c : std::vector<TCase>{
             {"bad command", {0x01, 0x01, 0xC1, 0xE0}, "Недопустимая команда или параметр", true, false},
             {"session closed", {0x01, 0x05, 0xC0, 0x23}, "Не открыт канал связи", false, true},
         }) {
        TMercuryRig rig;
        TMercuryTag* tag = rig.Bind(Voltage);
        rig.Start();
        rig.Open();
        ASSERT_EQ(rig.Poll(), VoltageRequest);
        rig.Reply(c.Answer);
        EXPECT_TRUE(Logged(c.Message)) << c.Name;
        EXPECT_EQ(tag->GetQuality(), OPC_QUALITY_DEVICE_FAILURE) << c.Name;
        EXPECT_EQ(rig.Device.GetSessionOpenedTag()->GetValue().AsBool(), c.SessionAfter) << c.Name;
        EXPECT_EQ(tag->FBlock->GetEnable(), c.BlockEnabledAfter) << c.Name;
        EXPECT_EQ(rig.Poll(), TestRequest) << c.Name;  // no repeat: the session is tested again
    }
}

TEST_F(Mercury230Device, LostChannelMarksTagsOnce) {
    TMercuryRig rig;
    TMercuryTag* tag = rig.Bind(Voltage);
    rig.Start();
    rig.Open();
    rig.Poll();
    rig.Reply(VoltageAnswer);
    // Destroyed before the rig, as it is declared later, so the device must have dropped its
    // pointer by then. The count of 0 checked below shows that it has.
    THistoryOperation history;
    rig.Device.AddHistoryOperation(&history);
    // Leaves no unread bytes behind, so the next step sees the lost connection and nothing else.
    rig.Line.GetReadQueue().Clear();
    rig.Line.SetConnectedState(csDisconnected);
    rig.Device.ProcessQueue();
    EXPECT_EQ(tag->GetQuality(), OPC_QUALITY_NOT_CONNECTED);
    EXPECT_TRUE(history.GetReady());  // answered, unsuccessful
    EXPECT_FALSE(history.FSuccess);
    EXPECT_EQ(rig.Device.GetHistoryOperationsCount(), 0u);
    EXPECT_FALSE(rig.Device.GetSessionOpenedTag()->GetValue().AsBool());
    // Set by hand as a marker: if the device marked its tags again in the next step, this value
    // would be overwritten.
    tag->SetQuality(OPC_QUALITY_GOOD);
    rig.Device.ProcessQueue();
    EXPECT_EQ(tag->GetQuality(), OPC_QUALITY_GOOD);  // once per loss
}

// ---- commands ----

TEST_F(Mercury230Device, TimeCorrection) {
    for (const bool refused : {false, true}) {
        TMercuryRig rig;
        rig.Start();
        rig.Open();
        rig.Write("Second", TVariant(56));
        rig.Write("Minute", TVariant(34));
        rig.Write("Hour", TVariant(12));
        // Out of range: nothing changes.
        rig.Write("Second", TVariant(60));
        rig.Write("Hour", TVariant(24));
        EXPECT_EQ(rig.System("Second")->GetValue().AsInt64(), 56);
        EXPECT_EQ(rig.System("Hour")->GetValue().AsInt64(), 12);
        rig.Write("Correct", TVariant(true));
        // The time goes out as BCD with the seconds first: 12:34:56 becomes 56 34 12 after the
        // command bytes 03 0D.
        EXPECT_EQ(MercuryHex(rig.Poll()), "01 03 0D 56 34 12 31 BB");
        EXPECT_TRUE(Logged("Запуск процедуры корректировки времени"));
        if (!refused) {
            rig.Reply(MercuryAck);
            EXPECT_EQ(rig.System("Status")->GetValue().AsString(),
                      "Успешно выполнена операция коррекции времени");
        } else {
            // Status 0x04 is turned into its own text in the "Status" tag, so the operator sees
            // why the clock was not set.
            rig.Reply({0x01, 0x04, 0x01, 0xE3});
            EXPECT_EQ(rig.System("Status")->GetValue().AsString(), "Часы уже корректировались");
        }
    }
}

TEST_F(Mercury230Device, FixationAndLoadControl) {
    // Level 1 opens the session as administrator, which the load commands below need.
    TMercuryRig rig("userlevel=\"1\"", true);
    rig.Start();
    rig.Open();
    rig.Write("Fix", TVariant(true));
    EXPECT_EQ(MercuryHex(rig.Poll()), "01 03 08 21 36");
    rig.Reply(MercuryAck);
    // The moment itself depends on the clock, so a large lower bound merely shows that a time was
    // stored.
    EXPECT_GT(rig.System("FixTime")->GetValue().AsDouble(), 40000.0);
    // The byte sent is one less than the mode: 2 goes as 01 and 1 goes as 00. Mode 0 is what the
    // tag shows before any command.
    rig.Write("PowerMode", TVariant(2));
    EXPECT_EQ(MercuryHex(rig.Poll()), "01 03 31 01 25 88");
    rig.Reply(MercuryAck);
    rig.Write("PowerMode", TVariant(1));
    EXPECT_EQ(MercuryHex(rig.Poll()), "01 03 31 00 E4 48");
    rig.Reply(MercuryAck);

    // A user-level session may not switch the load.
    TMercuryRig user;
    user.Start();
    user.Open();
    user.Write("PowerMode", TVariant(2));
    EXPECT_EQ(user.System("PowerMode")->GetValue().AsInt64(), 0);
    // This rig has no tags to poll, so an empty result means that the command was dropped before
    // reaching the line.
    EXPECT_TRUE(user.Poll().empty());
}

// ---- catalogue and settings ----

TEST_F(Mercury230Device, Catalogue) {
    TMercuryRig rig;
    TMercury230& d = rig.Device;
    // The order matters as well as the names: parameter indexes run through the groups in this
    // order.
    std::vector<std::string> groups{"Текущие значения",
                                    "Фиксированные значения",
                                    "Параметры счетчика",
                                    "Состояние вычислителя",
                                    "Накопленная энергия от сброса",
                                    "Накопленная энергия за текущий год",
                                    "Накопленная энергия за предыдущий год"};
    const char* const months[] = {"январь", "февраль", "март",     "апрель",  "май",    "июнь",
                                  "июль",   "август",  "сентябрь", "октябрь", "ноябрь", "декабрь"};
    for (const char* m : months) groups.push_back(std::string("Накопленная энергия за месяц ") + m);
    for (const char* g :
         {"Накопленная энергия за текущие сутки", "Накопленная энергия за предыдущие сутки",
          "Накопленная активная энергия прямого направления", "Накопленная энергия на начало текущего года",
          "Накопленная энергия на начало предыдущего года года"})
        groups.push_back(g);
    for (const char* m : months) groups.push_back(std::string("Накопленная энергия на начало месяца ") + m);
    for (const char* g : {"Накопленная энергия на начало текущих суток",
                          "Накопленная энергия на начало предыдущих суток", "Дата, время", "Журналы"})
        groups.push_back(g);
    // 7 + 12 + 5 + 12 + 4 = 40, a check on the list built here before it is compared with the
    // device's.
    ASSERT_EQ(groups.size(), 40u);
    EXPECT_EQ(d.GetParamsGroups(), groups);
    // The groups' entries follow each other in the groups' order.
    std::size_t index = 0;
    for (const std::string& group : groups) {
        const auto list = d.GetParamsList(group);
        ASSERT_FALSE(list.empty()) << group;
        EXPECT_EQ(list.front().second, d.GetParam(static_cast<long>(index))) << group;
        index += list.size();
    }
    const std::vector<std::pair<const char*, std::size_t>> sizes{
        {"Текущие значения", 26},
        {"Фиксированные значения", 46},
        {"Параметры счетчика", 73},
        {"Состояние вычислителя", 45},
        {"Накопленная энергия за месяц март", 24},
        {"Накопленная активная энергия прямого направления", 18},
        {"Дата, время", 3},
        {"Журналы", 590}};
    for (const auto& [group, size] : sizes) EXPECT_EQ(d.GetParamsList(group).size(), size) << group;
    // The seven differing sizes above add up to 801, and the remaining 33 energy groups with 24
    // entries each, as for March, give 792. Together that is 1593.
    EXPECT_EQ(d.GetParamsCount(), 1593u);
    EXPECT_EQ(index, 1593u);
    // 619 catalogue blocks, each made once, besides the session's six and the archive read.
    EXPECT_EQ(d.GetReadBlocks().GetCount(), 619u + 7u);
    // Command, parameter and sub-parameter identify a read. A repeated key would mean that the
    // same data is requested twice, so the session's blocks are included in the check.
    std::set<std::tuple<int, int, int>> keys;
    for (TBlock* b : d.GetReadBlocks()) {
        const auto* block = static_cast<TMercuryBlock*>(b);
        EXPECT_TRUE(keys.emplace(block->FCmd, block->FParam, block->FSubParam).second)
            << int(block->FCmd) << " " << int(block->FParam) << " " << block->FSubParam;
    }
    const TMercuryParam* first = d.FindParam("Текущие значения.Мощность P по сумме фаз");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, d.GetParam(0));
    EXPECT_EQ(first->Block->FCmd, 0x08);
    EXPECT_EQ(first->Block->FParam, 0x11);
    EXPECT_EQ(first->Block->FSubParam, 0x00);
    EXPECT_TRUE(first->Block->FEnergy);
    EXPECT_FALSE(d.FindParam("Текущие значения.Частота сети")->Block->FEnergy);
    EXPECT_EQ(d.FindParam("Дата, время.День")->Description, "День недели");
    EXPECT_EQ(d.FindParam("текущие значения.Мощность P по сумме фаз"), nullptr);  // case-sensitive
    // An index outside the list gives null at either end, so callers may probe without checking
    // the count first.
    EXPECT_EQ(d.GetParam(-1), nullptr);
    EXPECT_EQ(d.GetParam(static_cast<long>(d.GetParamsCount())), nullptr);
    for (std::size_t i = 0; i < d.GetParamsCount(); ++i) {
        EXPECT_TRUE(d.GetParam(static_cast<long>(i))->ReadOnly);
        EXPECT_EQ(d.GetParam(static_cast<long>(i))->AccessLevel, TMercuryAccess::maUser);
    }
    // Entries by full name: block, place, type and the energy flag.
    struct TEntry {
        const char* FullName;
        // Index is the byte offset in the answer's data. Voltages take three bytes, so phase 2 is
        // at 3; energies take four, so A+, A-, R+ and R- are at 0, 4, 8 and 12; a journal time
        // takes six, so the second one is at 6.
        int Cmd, Param, Sub, Index;
        TVarType Type;
        // Belongs to the block and does not follow from the name: the fixed voltage has it, the
        // fixed energy does not.
        bool Energy;
    };
    // Journal records count from zero, so No. 10 is sub-parameter 9. The low half of the parameter
    // byte is the month: March is 0x33 and December 0xBC. For tariffs the sub-parameter is the
    // tariff's number, with 0 for the sum and 5 for the losses.
    for (const TEntry& e : std::vector<TEntry>{
             {"Фиксированные значения.Мощность Q по фазе 3", 8, 0x14, 0x04, 12, varDouble, false},
             {"Фиксированные значения.Напряжение по фазе 2", 8, 0x14, 0x10, 3, varDouble, true},
             {"Фиксированные значения.Ток по фазе 3", 8, 0x14, 0x20, 6, varDouble, true},
             {"Фиксированные значения.Частота", 8, 0x14, 0x40, 0, varDouble, false},
             {"Фиксированные значения.Энергия по сумме тарифов A+", 8, 0x14, 0xF0, 0, varDouble, false},
             {"Фиксированные значения.Энергия по тарифу 4 R-", 8, 0x14, 0xF4, 12, varDouble, false},
             {"Накопленная энергия за месяц март.A+ по тарифу №2, кВт*ч", 5, 0x33, 2, 0, varDouble, true},
             {"Накопленная энергия от сброса.R- по сумме тарифов, кВар*ч", 5, 0x00, 0, 12, varDouble, true},
             {"Накопленная энергия на начало месяца декабрь.потери по A-, кВт*ч", 5, 0xBC, 5, 4, varDouble,
              true},
             {"Накопленная энергия на начало предыдущего года года.A+ по тарифу №1, кВт*ч", 5, 0xA0, 1, 0,
              varDouble, true},
             {"Накопленная активная энергия прямого направления.A+ по фазе №3 по тарифу №4, кВт*ч", 5, 0x60,
              4, 8, varDouble, true},
             {"Накопленная активная энергия прямого направления.A+ потери по фазе №1, кВт*ч", 5, 0x60, 5, 0,
              varDouble, true},
             {"Журналы.Время №10 вскрытия прибора", 4, 0x12, 9, 0, varDate, false},
             {"Журналы.Время №10 закрытия прибора", 4, 0x12, 9, 6, varDate, false},
             {"Журналы.Время №1 выключения фазы 3", 4, 0x05, 0, 6, varDate, false},
             {"Журналы.Время №4 превышения лимита по энергии по тарифу 2", 4, 0x0C, 3, 0, varDate, false},
             {"Журналы.Время №2 возврата за макс нормально допустимое значение по фазе 2", 4, 0x26, 1, 6,
              varDate, false},
             {"Журналы.Время №10 выхода за мин предельное допустимое значение частоты сети", 4, 0x2C, 9, 0,
              varDate, false},
             {"Журналы.Время №10 сброса массива значений максимумов мощности", 4, 0x16, 9, 0, varDate, false},
         }) {
        const TMercuryParam* p = d.FindParam(e.FullName);
        ASSERT_NE(p, nullptr) << e.FullName;
        EXPECT_EQ(p->Block->FCmd, e.Cmd) << e.FullName;
        EXPECT_EQ(p->Block->FParam, e.Param) << e.FullName;
        EXPECT_EQ(p->Block->FSubParam, e.Sub) << e.FullName;
        EXPECT_EQ(p->Index, e.Index) << e.FullName;
        EXPECT_EQ(p->vType, e.Type) << e.FullName;
        EXPECT_EQ(p->Block->FEnergy, e.Energy) << e.FullName;
    }
    // A stop rebuilds the same list.
    std::vector<std::string> before;
    for (std::size_t i = 0; i < d.GetParamsCount(); ++i)
        before.push_back(d.GetParam(static_cast<long>(i))->GetFullName());
    rig.Start();
    rig.Device.Stop();
    std::vector<std::string> after;
    for (std::size_t i = 0; i < d.GetParamsCount(); ++i)
        after.push_back(d.GetParam(static_cast<long>(i))->GetFullName());
    EXPECT_EQ(after, before);
    EXPECT_EQ(d.GetReadBlocks().GetCount(), 626u);
}

TEST_F(Mercury230Device, EnergyArrayAndJournalEntries) {
    TMercuryRig rig;
    // The five tags need just two blocks: three share the energy read for March, tariff 2, and two
    // share journal record 9.
    TMercuryTag* aPlus = rig.Bind("Накопленная энергия за месяц март.A+ по тарифу №2, кВт*ч");
    TMercuryTag* aMinus = rig.Bind("Накопленная энергия за месяц март.A- по тарифу №2, кВт*ч");
    TMercuryTag* rPlus = rig.Bind("Накопленная энергия за месяц март.R+ по тарифу №2, кВар*ч");
    TMercuryTag* opened = rig.Bind("Журналы.Время №10 вскрытия прибора");
    TMercuryTag* closed = rig.Bind("Журналы.Время №10 закрытия прибора");
    rig.Start();
    rig.Open();
    std::map<std::string, TBytes> answers{
        {"01 05 33 02 84 E8",
         {0x01, 0x00, 0x00, 0x39, 0x30, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00,
          0x00, 0x19, 0x39}},
    };
    // The journal answer: opened 15.06.24 12:30:00, closed 12:45:00.
    answers["01 04 12 09 8C BF"] = MakeModbusRTUPacket(
        TBytes{0x01, 0x00, 0x30, 0x12, 0x15, 0x06, 0x24, 0x00, 0x45, 0x12, 0x15, 0x06, 0x24});
    answers[MercuryHex(RatioRequest)] = RatioAnswer;  // energy blocks bring the ratios along
    std::set<std::string> asked;
    // The order of the requests is left open. Each is looked up by its bytes, and an unknown one
    // ends the test before the map's operator[] could add an empty answer for it.
    for (int i = 0; i < 3 && asked.size() < answers.size(); ++i) {
        const std::string request = MercuryHex(rig.Poll());
        ASSERT_TRUE(answers.contains(request)) << request;
        asked.insert(request);
        rig.Reply(answers[request]);
    }
    EXPECT_EQ(asked.size(), answers.size());
    // The four bytes 00 00 39 30 are two words, high word first, each with its low byte first:
    // 0x00003039 = 12345, in thousandths, gives 12.345.
    EXPECT_NEAR(aPlus->GetValue().AsDouble(), 12.345, 1e-9);
    EXPECT_EQ(aPlus->GetQuality(), OPC_QUALITY_GOOD);
    EXPECT_EQ(aMinus->GetValue().AsDouble(), 0.0);
    // Four FF bytes mean that there is no value: the tag is null and uncertain, whereas the four
    // zero bytes of A- are a real 0.
    EXPECT_TRUE(rPlus->GetValue().IsNull());
    EXPECT_EQ(rPlus->GetQuality(), OPC_QUALITY_UNCERTAIN);
    EXPECT_EQ(CompareHistoryTime(opened->GetValue().AsDateTime(), TDateTime::Encode(2024, 6, 15, 12, 30, 0)),
              0);
    EXPECT_EQ(CompareHistoryTime(closed->GetValue().AsDateTime(), TDateTime::Encode(2024, 6, 15, 12, 45, 0)),
              0);
}

TEST_F(Mercury230Device, SettingsRoundTrip) {
    // The two ratios differ, so swapping them while saving or loading would show.
    TMercuryRig rig(
        "id=\"7\" userlevel=\"1\" hexpassw=\"false\" usekoeftype=\"2\" koefki=\"5\" koefku=\"3\" "
        "trydelay=\"700\" testperiod=\"9000\" userpassw=\"" +
            EncryptPassword("secret") + "\"",
        true);
    TMercuryTag* tag = rig.Bind(Voltage);
    tag->SetName("U1");
    IConfigPtr config = CreateXmlConfig();
    INodePtr node = config->GetRootNode()->AppendNode("device");
    // Saving fills a node that the caller has made, so the device does not choose where in the
    // configuration it is stored.
    rig.Device.SaveSettings(*node);
    const std::string text = config->GetAsText();
    EXPECT_EQ(text.find("secret"), std::string::npos);  // the password is stored enciphered
    pugi::xml_document doc;
    doc.load_string(text.c_str());
    // A second device that starts from its own presets, so a setting that was not saved cannot
    // slip through by still being in memory.
    TMercury230 copy;
    copy.Init();
    copy.LoadSettings(doc.child("root").child("device"));
    EXPECT_EQ(copy.FID, 7);
    EXPECT_EQ(copy.FUserLevel, 1);
    EXPECT_EQ(copy.FUserPassword, "secret");
    EXPECT_FALSE(copy.FHexPassword);
    EXPECT_EQ(copy.FUseKoef, TMerc230KoeffType::ktManual);
    EXPECT_DOUBLE_EQ(copy.FKi, 5);
    EXPECT_DOUBLE_EQ(copy.FKu, 3);
    EXPECT_EQ(copy.FTryDelay, 700u);
    EXPECT_EQ(copy.FTestPeriod, 9000u);
    ASSERT_EQ(copy.GetTags().GetCount(), 1u);
    // The binding is stored as the parameter's full name. Renaming a catalogue entry would
    // therefore cut off the tags in saved configurations.
    EXPECT_EQ(static_cast<TMercuryTag*>(copy.GetTags().GetItem(0))->FIntName, Voltage);
}

}  // namespace
}  // namespace orvik
