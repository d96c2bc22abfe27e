/*
 * Drives the CE303 driver through whole IEC 61107 sessions on a fake line and compares each
 * request byte by byte with a hand-written frame. The fixture joins a device to the line; Next
 * steps the device until a request is queued, and Answer serves a reply and lets the device take
 * it. Bound tags decide which blocks are read, so tests bind first and start the device
 * afterwards. Time comes from two sources: the pinned driver clock for dates and the correction,
 * and the running millisecond clock for periods and silence, which tests shift by writing the
 * stored times back.
 */
#include "drivers/electric/CE30xUnit.h"

#include <gtest/gtest.h>

#include "core/ConfigSpace.h"
#include "core/SettingsUnit.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/CryptUnit.h"
#include "foundation/FormatsUnit.h"
#include "foundation/Logs.h"
#include "foundation/OPCQuality.h"
#include "foundation/OSUnit.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ManualLineRig.h"
#include "tests/support/TestPeers.h"
#include "tests/support/TestSupport.h"

namespace orvik {
namespace {

using CE30xUnit::TCorrectTimeBlock;
using test::Hex;
using TBytes = std::vector<std::uint8_t>;

// Full names are "group.parameter" and FindParam matches them exactly, so a change of wording in
// the catalogue has to be repeated here.
constexpr const char* VoltA = "Параметры сети.Напряжение фаза A";
constexpr const char* VoltB = "Параметры сети.Напряжение фаза B";
constexpr const char* VoltC = "Параметры сети.Напряжение фаза C";
constexpr const char* CurrA = "Параметры сети.Сила тока фаза A";

// "/?1!" CR LF: the sign-on carries the address, here the "1" a new device starts with.
const TBytes SignOn = Hex("2F 3F 31 21 0D 0A");
// "/ABC5XYZ" CR LF, ten bytes. The "5" is the speed character, which the option select has to
// repeat.
const TBytes Identification = Hex("2F 41 42 43 35 58 59 5A 0D 0A");
// ACK, "0", the meter's speed character "5", then "1" for programming mode; read-out mode sends
// "0" in the last place.
const TBytes OptionSelect = Hex("06 30 35 31 0D 0A");
// The last byte is the sum of everything after SOH up to and including ETX, cut to seven bits:
// here the sum is 0x27A, which leaves 0x7A.
const TBytes PasswordRequest = Hex("01 50 30 02 28 31 32 33 34 35 36 37 38 29 03 7A");
// "P1" with empty brackets, because the fixture clears the password. The sum 0xD7 leaves 0x57.
const TBytes EmptyPassword = Hex("01 50 31 02 28 29 03 57");
const TBytes ReadVolta = Hex("01 52 31 02 56 4F 4C 54 41 28 29 03 5F");
const TBytes ReadTime = Hex("01 52 31 02 54 49 4D 45 5F 28 29 03 67");
const TBytes Break = Hex("01 42 30 03 75");
const TBytes Ce30xAck = Hex("06");
const TBytes Nak = Hex("15");
// An empty reply stands for a meter that does not answer.
const TBytes Silence;

// STX, the lines each ended by CR LF, ETX, BCC.
TBytes DataAnswer(const std::vector<std::string>& lines) {
    TBytes out{IEC61107::STX};
    for (const auto& line : lines) {
        out.insert(out.end(), line.begin(), line.end());
        out.push_back(0x0D);
        out.push_back(0x0A);
    }
    out.push_back(IEC61107::ETX);
    // The check byte covers ETX, so it is computed only once ETX is in place.
    out.push_back(TIEC61107Helper::CalcCRC(out));
    return out;
}

TBytes Frame(const TBlock& block) {
    // The block hands out a view of its own buffer; the copy keeps the frame as it is now and can
    // be compared with ==, which a span does not have.
    const auto data = block.GetWriteBuffPointer();
    return TBytes(data.begin(), data.end());
}

// Takes an answer without going on to the next request, so each step can be watched.
class TSteppedCE303 : public TCE303Device {
public:
    using TIEC61107Device::ProcessIncomingData;
};

// Each test gets its own line and device, but the application settings and the driver clock are
// shared by the whole process, so they are put back in SetUp and TearDown.
class CE303Fixture : public ::testing::Test {
protected:
    void SetUp() override {
        AppSettings().Reset();
        test::JoinGroupOnLine(device, "CE", line);
        // Init takes the password from the application setting; clearing it makes every session
        // send the fixed EmptyPassword frame.
        device.FPassword.clear();
    }
    void TearDown() override {
        test::StopOnLine(device, line);
        // A time pinned by SetClock would otherwise stay in force for the tests that run later in
        // this process.
        CE303Clock() = {};
    }
    // Binds a new tag to a catalogue parameter and hands it to the device. Call it before Start,
    // so that the parameter's block is active in the run. The default period is long enough that a
    // block once read does not come due again within a test.
    TIEC61107Tag* Bind(const std::string& param, std::uint32_t period = 60000) {
        auto* tag = static_cast<TIEC61107Tag*>(device.CreateTag().release());
        tag->BindParam(device.FindParam(param), true);
        tag->SetPeriod(0, period);
        tag->SetGroup(device.GetGroups().FindGroup("G"));
        tag->SetFullName("CE.G." + tag->GetName());
        device.AddTag(tag);
        return tag;
    }
    // Steps until a request is queued; the request (empty when none came).
    TBytes Next() {
        // One pass may only change the state and send nothing, so up to five are made. The loop
        // stops as soon as something is queued, and Peek leaves the request there, so a second
        // call without an answer returns the same frame.
        for (int i = 0; i < 5 && line.Queued() == 0; ++i) device.ProcessQueue();
        const std::string text = line.Peek();
        return TBytes(text.begin(), text.end());
    }
    // The next request, answered and the answer taken; the request.
    TBytes Answer(const TBytes& reply) {
        // The request is copied before the reply is served, as serving uses it up. The answer is
        // then taken without moving on, so the caller can check the state and the tags between two
        // steps.
        const TBytes request = Next();
        line.Serve(reply);
        device.ProcessIncomingData();
        return request;
    }
    // Sign-on, option select and password, each answered well.
    void SignOnAndPassword() {
        // The fixed frames fit only a device in programming mode with address "1" and an empty
        // password. A test that changes one of these has to walk the sign-on itself.
        ASSERT_EQ(Answer(Identification), SignOn);
        ASSERT_EQ(Answer(PasswordRequest), OptionSelect);
        ASSERT_EQ(Answer(Ce30xAck), EmptyPassword);
    }
    // Every active block read just now: none is due for its period.
    void Quiet() {
        // With no read due, a session can be opened only by something else, such as a correction.
        for (TBlock* block : device.GetActiveBlocks()) block->WriteLastPollTime(NowAsSignedInt64());
    }
    std::uint32_t Counter(TSystemTag* tag) { return static_cast<std::uint32_t>(tag->GetValue().AsUInt64()); }
    void SetClock(int year, int month, int day, int hour = 12, int minute = 0, int second = 0) {
        // The time stands still until the next SetClock. It affects dated requests and the
        // correction only; poll periods and the silence window follow NowAsSignedInt64.
        const TDateTime at = TDateTime::Encode(year, month, day, hour, minute, second);
        CE303Clock() = [at] { return at; };
    }

    // Members are destroyed in reverse order, so the device goes first, while the line and the log
    // capture it uses still exist.
    test::TLogCaptureScope logs{{AppLogSourceName}};
    test::TServedLine line;
    TSteppedCE303 device;
};

// Pins the catalogue's size, order and groups together with the defaults of a device that has
// loaded no settings.
TEST_F(CE303Fixture, CatalogueAndSettingsOfANewDevice) {
    EXPECT_EQ(device.GetParamsCount(), 217u);
    EXPECT_EQ(device.GetReadBlocks().GetCount(), 50u);
    EXPECT_EQ(device.GetParamsGroups(),
              (std::vector<std::string>{
                  "Информация", "Дата и время", "Параметры сети", "Энергия нарастающим итогом",
                  "Энергия нар-й итог на конец пред-го месяц", "Энергия нар-й итог на конец пред-х суток",
                  "Энергия за текущий месяц", "Энергия за текущие сутки", "Энергия за предыдущий месяц",
                  "Энергия за предыдущие сутки"}));
    const auto& order = device.GetParamsInOrder();
    EXPECT_EQ(order.front()->FFullName, "Информация.Технологический номер");
    EXPECT_EQ(order.back()->FFullName, "Энергия за предыдущие сутки.Реактивная отпущенная (Тариф 5)");
    EXPECT_EQ(order.back()->FParamIndex, 5);
    EXPECT_EQ(order.back()->FBlock->FCommand, "EADQI");
    const TIEC61107Param* date = device.FindParam("Дата и время.Дата");
    ASSERT_NE(date, nullptr);
    EXPECT_EQ(date->FType, varDate);
    EXPECT_EQ(date->FBlock->FCommand, "DATE_");
    EXPECT_EQ(device.FindParam("дата и время.Дата"), nullptr);  // exact names only
    const auto list = device.GetParamsList("Дата и время");
    ASSERT_EQ(list.size(), 11u);
    EXPECT_EQ(list.front().first, "Время");  // sorted without regard to case
    EXPECT_EQ(list.back().first, "Число");
    // The group already has a parameter of this name, and a second one is refused with an
    // exception.
    EXPECT_THROW(device.CreateParam("Время", "Дата и время", "", varDate, true, -1), Exception);

    EXPECT_EQ(device.FAddress, "1");
    EXPECT_EQ(device.FMode, iecProg);
    EXPECT_EQ(device.FTryCount, 3u);
    EXPECT_EQ(device.FTryDelay, 10000u);
    EXPECT_EQ(device.FSilenceTime, 1500u);
    EXPECT_EQ(device.FMaxCorrection, 29);
    EXPECT_TRUE(device.GetExclusiveAccessFlag());
    std::string type;
    device.GetDeviceTypeString(type);
    EXPECT_EQ(type, "CE303");

    // A new device takes its password from the application setting.
    TCE303Device fresh;
    fresh.Init();
    EXPECT_EQ(fresh.FPassword, "419263");
    fresh.SetChannel(0, &line);
    fresh.Start(false);
    // The same framing with a password that is not empty: the sum 0x210 leaves the check byte
    // 0x10.
    EXPECT_EQ(Frame(*fresh.GetPasswordBlock()), Hex("01 50 31 02 28 34 31 39 32 36 33 29 03 10"));
    fresh.Stop();
    // The setting is read at Init, so only a device initialised after the change gets the new
    // password.
    AppSettings().SetIEC61107Password("777");
    TCE303Device other;
    other.Init();
    EXPECT_EQ(other.FPassword, "777");
}

TEST(IEC61107PasswordSetting, StoredEncipheredInTheSettingsFile) {
    // Without the fixture the test has to reset the shared settings itself, both before and after.
    AppSettings().Reset();
    EXPECT_EQ(AppSettings().GetIEC61107Password(), "419263");
    AppSettings().SetIEC61107Password("s3cret");
    SaveAppSettings();
    const std::string text = test::ReadFile(GetSettingsFilePath());
    EXPECT_NE(text.find("<iec61107passw>"), std::string::npos);
    // The element must be present while the plain password must not appear anywhere in the file.
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    // The reset drops the value held in memory, so the password checked below can only have come
    // from the file.
    AppSettings().Reset();
    LoadAppSettings({});
    EXPECT_EQ(AppSettings().GetIEC61107Password(), "s3cret");
    AppSettings().Reset();
}

TEST_F(CE303Fixture, SettingsSaveAndLoad) {
    device.FAddress = "42";
    // The opposite of the default, so the check after loading can tell a mode that was ignored
    // from one that was read.
    device.FMode = iecRead;
    device.FPassword = "secret";
    device.FSilenceTime = 2500;
    device.FMaxCorrection = 12;
    device.FHourCorr = 2;
    device.FMinCorr = 30;
    device.FAutoCorrectTime = true;
    Bind(VoltA)->SetPeriod(1, 7000);
    TXmlDocument doc;
    TXmlNode element = doc.append_child("device");
    device.SaveSettings(*CreateXmlNode(element));
    EXPECT_EQ(GetAttributeValue(element, "mode"), "0");
    EXPECT_EQ(DecryptPassword(GetAttributeValue(element, "password")), "secret");
    // Searches the whole document, not just the password attribute, for a plain copy.
    EXPECT_EQ(XmlDocumentText(doc).find("secret"), std::string::npos);

    TCE303Device loaded;
    loaded.Init();
    loaded.LoadSettings(element);
    EXPECT_EQ(loaded.FAddress, "42");
    EXPECT_EQ(loaded.FMode, iecProg);  // the mode is written, never read back
    EXPECT_EQ(loaded.FPassword, "secret");
    EXPECT_EQ(loaded.FSilenceTime, 2500u);
    EXPECT_EQ(loaded.FMaxCorrection, 12);
    EXPECT_EQ(loaded.FHourCorr, 2);
    EXPECT_EQ(loaded.FMinCorr, 30);
    EXPECT_TRUE(loaded.FAutoCorrectTime);
    ASSERT_EQ(loaded.GetTags().GetCount(), 1u);
    auto* tag = static_cast<TIEC61107Tag*>(loaded.GetTags().GetItem(0));
    EXPECT_EQ(tag->FParamName, VoltA);
    EXPECT_EQ(tag->GetPeriod(1), 7000u);

    auto copy = loaded.CloneSelf();
    // A cast to a reference throws if the clone is of another class, so this line checks the type
    // as well.
    auto& clone = dynamic_cast<TCE303Device&>(*copy);
    EXPECT_EQ(clone.FAddress, "42");
    EXPECT_EQ(clone.FMaxCorrection, 12);
    ASSERT_EQ(clone.GetTags().GetCount(), 1u);
    EXPECT_EQ(static_cast<TIEC61107Tag*>(clone.GetTags().GetItem(0))->FParamName, VoltA);

    // Loading has fallbacks of its own, which differ from a new device's values: the address
    // becomes empty instead of "1", the try delay 1000 instead of 10000 and the silence time 5000
    // instead of 1500. A correction limit of 0 or 45 falls back to 29, while 5 is kept.
    struct Case {
        const char* Xml;
        std::string Address;
        std::uint32_t TryDelay, Silence;
        std::uint8_t MaxCorrection;
    };
    for (const auto& c :
         std::vector<Case>{{R"(<device/>)", "", 1000, 5000, 29},
                           {R"(<device maxcorrect="0"/>)", "", 1000, 5000, 29},
                           {R"(<device maxcorrect="45" address="7"/>)", "7", 1000, 5000, 29},
                           {R"(<device maxcorrect="5" trydelay="300"/>)", "", 300, 5000, 5}}) {
        SCOPED_TRACE(c.Xml);
        TXmlDocument d;
        LoadXmlText(d, c.Xml);
        TCE303Device l;
        l.Init();
        l.LoadSettings(d.child("device"));
        EXPECT_EQ(l.FAddress, c.Address);
        EXPECT_EQ(l.FTryDelay, c.TryDelay);
        EXPECT_EQ(l.FTryCount, 3u);
        EXPECT_EQ(l.FSilenceTime, c.Silence);
        EXPECT_EQ(l.FMaxCorrection, c.MaxCorrection);
        // A missing attribute replaces the password that Init took from the application setting
        // with an empty one.
        EXPECT_EQ(l.FPassword, "");
    }
}

TEST_F(CE303Fixture, SessionReadsTheVoltagesAndEndsOnAnUnansweredBreak) {
    TTag* a = Bind(VoltA);
    TTag* b = Bind(VoltB);
    TTag* c = Bind(VoltC);
    device.Start(false);
    SignOnAndPassword();
    EXPECT_EQ(device.GetState(), TIEC61107Device::psPoll);
    EXPECT_EQ(Answer(DataAnswer({"VOLTA(229.5)", "VOLTA(230.1)", "VOLTA(231.0)"})), ReadVolta);
    // The break needs no reply: silence ends the session just as an ACK does.
    EXPECT_EQ(Answer(Silence), Break);
    EXPECT_EQ(device.GetState(), TIEC61107Device::psFinished);
    for (auto [tag, value] : {std::pair{a, 229.5}, std::pair{b, 230.1}, std::pair{c, 231.0}}) {
        EXPECT_DOUBLE_EQ(tag->GetValue().AsDouble(), value);
        EXPECT_EQ(tag->GetQuality(), OPC_QUALITY_GOOD);
    }
    EXPECT_TRUE(device.GetConnectedTag()->GetValue().AsBool());
    // One per frame: sign-on, option select, password, read, break.
    EXPECT_EQ(Counter(device.GetSentTag()), 5u);
    // Four answers to five frames, as the break got none.
    EXPECT_EQ(Counter(device.GetRecTag()), 4u);
    EXPECT_EQ(Counter(device.GetGoodTag()), 4u);
    // The block is not due again yet: no new sign-on.
    EXPECT_TRUE(Next().empty());
    // The device is back at the start state, ready for the next due block, although nothing was
    // sent.
    EXPECT_EQ(device.GetState(), TIEC61107Device::psStart);
}

TEST_F(CE303Fixture, ReadOutModeAndAnsweredBreak) {
    device.FMode = iecRead;
    Bind(VoltA);
    device.Start(false);
    ASSERT_EQ(Answer(Identification), SignOn);
    // The last character is "0" for read-out mode. The session then goes on as in programming
    // mode, with a password and R1 reads.
    EXPECT_EQ(Answer(Nak), Hex("06 30 35 30 0D 0A"));  // a NAK to the option select passes too
    EXPECT_EQ(Answer(Ce30xAck), EmptyPassword);
    EXPECT_EQ(Answer(DataAnswer({"VOLTA(1)"})), ReadVolta);
    EXPECT_EQ(Answer(Ce30xAck), Break);
    EXPECT_EQ(device.GetState(), TIEC61107Device::psFinished);
}

TEST_F(CE303Fixture, AllDueBlocksAreReadInOneSession) {
    Bind(VoltA);
    Bind(CurrA);
    device.Start(false);
    SignOnAndPassword();
    EXPECT_EQ(Answer(DataAnswer({"VOLTA(229.5)"})), ReadVolta);
    // The second block follows in the same session; the break comes only when no further block is
    // due.
    EXPECT_EQ(Answer(DataAnswer({"CURRE(5.1)"})), Hex("01 52 31 02 43 55 52 52 45 28 29 03 5A"));
    EXPECT_EQ(Answer(Silence), Break);
    EXPECT_DOUBLE_EQ(device.GetTags().GetItem(1)->GetValue().AsDouble(), 5.1);
}

TEST_F(CE303Fixture, NoTagsNoSession) {
    device.Start(false);
    EXPECT_TRUE(Next().empty());
    EXPECT_TRUE(device.GetActiveBlocks().empty());
    // Blocks without tags are off, so the largest period never comes due.
    for (TBlock* block : device.GetReadBlocks()) EXPECT_FALSE(block->GetEnable());
}

TEST_F(CE303Fixture, FaultsOfTheSignOn) {
    Bind(VoltA);
    device.Start(false);
    // A 7-byte identification: the tries, then a communication failure.
    const TBytes seven = Hex("2F 41 42 43 35 0D 0A");
    // With a try count of 3, the first request and three repeats make four sign-ons. The
    // seven-byte identification is counted as a bad answer each time, and after the fourth the
    // session is given up.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Answer(seven), SignOn) << i;
    EXPECT_EQ(device.GetStartBlock()->FQuality, OPC_QUALITY_COMM_FAILURE);
    EXPECT_EQ(device.GetTags().GetItem(0)->GetQuality(), OPC_QUALITY_NOT_CONNECTED);
    EXPECT_EQ(device.GetState(), TIEC61107Device::psFinished);
    EXPECT_EQ(Counter(device.GetSentTag()), 4u);
    EXPECT_EQ(Counter(device.GetBadTag()), 4u);

    // A password request whose BCC is the exclusive-or is refused: the option select is sent again.
    device.FLastInDataTime = 0;
    ASSERT_EQ(Answer(Identification), SignOn);
    TBytes xorFrame = PasswordRequest;
    // The exclusive-or of the same bytes is 0x68, while the seven-bit sum the driver expects is
    // 0x7A.
    xorFrame.back() = 0x68;
    EXPECT_EQ(Answer(xorFrame), OptionSelect);
    EXPECT_EQ(Next(), OptionSelect);
}

TEST_F(CE303Fixture, RefusedPasswordStillReads) {
    Bind(VoltA);
    device.Start(false);
    ASSERT_EQ(Answer(Identification), SignOn);
    ASSERT_EQ(Answer(PasswordRequest), OptionSelect);
    EXPECT_EQ(Answer(Nak), EmptyPassword);
    // The refusal stays visible in the password block's quality, but the session still moves on to
    // polling.
    EXPECT_EQ(device.GetPasswordBlock()->FQuality, OPC_QUALITY_DEVICE_FAILURE);
    EXPECT_EQ(device.GetState(), TIEC61107Device::psPoll);
    EXPECT_EQ(Next(), ReadVolta);
}

TEST_F(CE303Fixture, ErrorAnswerDisablesTheBlockForTheRun) {
    TTag* a = Bind(VoltA);
    device.Start(false);
    SignOnAndPassword();
    // The answer is "(ERR12)" with no parameter name in front of the bracket. The sum 0x1A0 leaves
    // the check byte 0x20.
    EXPECT_EQ(Answer(Hex("02 28 45 52 52 31 32 29 03 20")), ReadVolta);
    EXPECT_TRUE(logs.Capture().WaitFor("При чтении параметра \"VOLTA\" возникла ошибка \"ERR12\""));
    EXPECT_EQ(a->GetQuality(), OPC_QUALITY_DEVICE_FAILURE);
    EXPECT_EQ(Answer(Ce30xAck), Break);  // no further tries
    // Every block is made overdue and the start window is opened, so the only thing left to hold
    // the read back is that the block was disabled by the error.
    for (TBlock* block : device.GetActiveBlocks()) block->WriteLastPollTime(0);
    device.FLastInDataTime = 0;
    EXPECT_TRUE(Next().empty());
}

TEST_F(CE303Fixture, MissingAnswerLinesGiveNull) {
    std::vector<TTag*> tags;
    for (const char* name : {"Коэффициент активной мощности", "Коэффициент активной мощности фаза A",
                             "Коэффициент активной мощности фаза B", "Коэффициент активной мощности фаза C"})
        tags.push_back(Bind(std::string("Параметры сети.") + name));
    device.Start(false);
    SignOnAndPassword();
    // The four parameters share one command and take the answer's lines in order. The third line
    // bears another name and the fourth is absent, so both of their tags become null with
    // uncertain quality.
    Answer(DataAnswer({"COS_f(1)", "COS_f(2)", "Y(3)"}));
    EXPECT_DOUBLE_EQ(tags[0]->GetValue().AsDouble(), 1);
    EXPECT_DOUBLE_EQ(tags[1]->GetValue().AsDouble(), 2);
    for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(tags[i]->GetQuality(), OPC_QUALITY_GOOD);
    for (std::size_t i = 2; i < 4; ++i) {
        EXPECT_TRUE(tags[i]->GetValue().IsNull()) << i;
        EXPECT_EQ(tags[i]->GetQuality(), OPC_QUALITY_UNCERTAIN) << i;
    }
}

TEST_F(CE303Fixture, StartWindowAfterTheLastAnswer) {
    Bind(VoltA);
    device.Start(false);
    struct Case {
        std::int64_t Elapsed;
        bool SignsOn;
    };
    // With the silence time at 1500, a sign-on is held back between 1500 and 5000 ms after the
    // last answer: 1000 is before that window, 3000 inside it and 6000 past it.
    for (const auto& c : std::vector<Case>{{1000, true}, {3000, false}, {6000, true}}) {
        SCOPED_TRACE(c.Elapsed);
        device.FLastInDataTime = NowAsSignedInt64() - c.Elapsed;
        EXPECT_EQ(Next().empty(), !c.SignsOn);
        // Drops the request and frees the line's task, so the next case does not see a frame left
        // by this one.
        line.GetReadQueue().Clear();
        device.GetTask()->SetActive(false);
        device.GetTask()->SetData(nullptr);
    }
    // With a silence time of 5000 ms or more the device never waits.
    device.FSilenceTime = 5000;
    device.FLastInDataTime = NowAsSignedInt64() - 3000;
    // The window would run from 5000 to 5000 and so is empty; the 3000 ms that waited above now
    // signs on.
    EXPECT_EQ(Next(), SignOn);
}

TEST_F(CE303Fixture, SilenceDuringPollSignsOnAgainAndResumes) {
    Bind(VoltA);
    device.Start(false);
    SignOnAndPassword();
    // 2000 ms is beyond the 1500 ms silence time, so the device takes the session as lost and
    // falls back to the start, keeping the poll state as the old one.
    device.FLastInDataTime = NowAsSignedInt64() - 2000;
    const std::uint32_t sent = Counter(device.GetSentTag());
    device.ProcessQueue();
    EXPECT_EQ(line.Queued(), 0u);
    EXPECT_EQ(device.GetState(), TIEC61107Device::psStart);
    EXPECT_EQ(device.GetOldState(), TIEC61107Device::psPoll);
    EXPECT_EQ(Counter(device.GetSentTag()), sent);  // nothing went out
    // Past 5000 ms the sign-on is allowed again. The block was not read before the break-off, so
    // it is still due once the password has passed.
    device.FLastInDataTime = NowAsSignedInt64() - 6000;
    SignOnAndPassword();
    EXPECT_EQ(Next(), ReadVolta);
}

TEST_F(CE303Fixture, RepeatsCountOnePerFrame) {
    Bind(VoltA);
    device.Start(false);
    SignOnAndPassword();
    EXPECT_EQ(Counter(device.GetSentTag()), 3u);
    // An unanswered read is sent again as it was, and the repeat counts as a frame of its own:
    // three for the sign-on, then two reads.
    EXPECT_EQ(Answer(Silence), ReadVolta);
    EXPECT_EQ(Answer(DataAnswer({"VOLTA(1)"})), ReadVolta);
    EXPECT_EQ(Counter(device.GetSentTag()), 5u);
}

TEST_F(CE303Fixture, DatedRequestsFollowTheClock) {
    struct Case {
        const char* Param;
        int Year, Month, Day;
        const char* Frame;
    };
    // Numbers below ten are padded with a space. In April 2024 the month request asks for " 3.24",
    // on 6 March the day request asks for " 5. 3.24", and in January 2025 the month goes back over
    // the year to "12.24".
    for (const auto& c : std::vector<Case>{
             {"Энергия за предыдущий месяц.Активная потребленная (Сумма)", 2024, 4, 15,
              "01 52 31 02 45 41 4D 50 45 28 20 33 2E 32 34 29 03 28"},
             {"Энергия за предыдущие сутки.Активная потребленная (Сумма)", 2024, 3, 6,
              "01 52 31 02 45 41 44 50 45 28 20 35 2E 20 33 2E 32 34 29 03 22"},
             {"Энергия нар-й итог на конец пред-го месяц.Активная потребленная (Сумма)", 2025, 1, 10,
              "01 52 31 02 45 4E 4D 50 45 28 31 32 2E 32 34 29 03 45"},
         }) {
        SCOPED_TRACE(c.Param);
        SetClock(c.Year, c.Month, c.Day);
        TIEC61107Block* block = device.FindParam(c.Param)->FBlock;
        // Builds the frame directly, with no session, as the device does just before sending.
        block->PrepareSend();
        EXPECT_EQ(Frame(*block), Hex(c.Frame));
    }

    // The request is built when it goes out, not at the start.
    SetClock(2024, 3, 6, 23, 59, 0);
    Bind("Энергия за предыдущие сутки.Активная потребленная (Сумма)");
    device.Start(false);
    SetClock(2024, 3, 7, 0, 1, 0);
    SignOnAndPassword();
    // Sent at 00:01 on the 7th, the request asks for " 6. 3.24"; built at the start, at 23:59 on
    // the 6th, it would have asked for the 5th.
    EXPECT_EQ(Next(), Hex("01 52 31 02 45 41 44 50 45 28 20 36 2E 20 33 2E 32 34 29 03 23"));
}

// The decoder of the block behind params, on tags bound to them; the tags in order.
class CE303Decoders : public CE303Fixture {
protected:
    // Calls the decoder directly on ready answer lines, without a session or check byte. All the
    // params must belong to one block, as only the block of the first is used.
    std::vector<TTag*> Decode(const std::vector<std::string>& params, const std::vector<std::string>& lines) {
        for (const auto& name : params) Bind(name);
        device.Start(false);
        TIEC61107Block* block = device.FindParam(params[0])->FBlock;
        block->FDataProcess(*block, lines);
        std::vector<TTag*> out;
        for (std::size_t i = 0; i < device.GetTags().GetCount(); ++i)
            out.push_back(device.GetTags().GetItem(static_cast<long>(i)));
        return out;
    }
};

TEST_F(CE303Decoders, Date) {
    const auto tags = Decode({"Дата и время.День недели", "Дата и время.Число", "Дата и время.Месяц",
                              "Дата и время.Год", "Дата и время.Дата"},
                             {"DATE_(3.06.03.24)"});
    // The fields are weekday, day, month and year: "3" gives Wednesday and "24" gives 2024.
    EXPECT_EQ(tags[0]->GetValue().AsString(), "Среда");
    EXPECT_EQ(tags[1]->GetValue().AsInteger(), 6);
    EXPECT_EQ(tags[2]->GetValue().AsInteger(), 3);
    EXPECT_EQ(tags[3]->GetValue().AsInteger(), 2024);
    EXPECT_EQ(tags[4]->GetValue().AsDateTime(), TDateTime::Encode(2024, 3, 6));
    for (TTag* tag : tags) EXPECT_EQ(tag->GetQuality(), OPC_QUALITY_GOOD);

    TIEC61107Block* block = device.FindParam("Дата и время.Дата")->FBlock;
    // The year field is missing, so both the year and the full date that needs it become null.
    block->FDataProcess(*block, {"DATE_(3.06.03)"});
    for (TTag* tag : {tags[3], tags[4]}) {
        EXPECT_TRUE(tag->GetValue().IsNull());
        EXPECT_EQ(tag->GetQuality(), OPC_QUALITY_UNCERTAIN);
    }
    block->FDataProcess(*block, {"DATE_(3.31.02.24)"});  // no such day
    EXPECT_TRUE(tags[4]->GetValue().IsNull());
    // A line under another command's name gives no values at all, and the values decoded earlier
    // do not remain.
    block->FDataProcess(*block, {"OTHER(1)"});
    for (TTag* tag : tags) EXPECT_TRUE(tag->GetValue().IsNull());
}

TEST_F(CE303Decoders, TimeAndSummerTime) {
    const auto tags =
        Decode({"Дата и время.Час", "Дата и время.Минута", "Дата и время.Секунда", "Дата и время.Время"},
               {"TIME_(12:34:56)"});
    EXPECT_EQ(tags[0]->GetValue().AsInteger(), 12);
    EXPECT_EQ(tags[1]->GetValue().AsInteger(), 34);
    EXPECT_EQ(tags[2]->GetValue().AsInteger(), 56);
    EXPECT_EQ(FormatDateTime("hh:nn:ss", tags[3]->GetValue().AsDateTime()), "12:34:56");

    Bind("Дата и время.Переход на зимнее или летнее время");
    TIEC61107Block* trsum = device.FindParam("Дата и время.Переход на зимнее или летнее время")->FBlock;
    // The summer-time tag was bound after the first start, so the device is restarted to take it
    // into the run.
    device.Stop();
    device.Start(false);
    TTag* summer = device.GetTags().GetItem(4);
    for (auto [text, value] : {std::pair{"TRSUM(0)", false}, std::pair{"TRSUM(1)", true}}) {
        trsum->FDataProcess(*trsum, {text});
        EXPECT_EQ(summer->GetValue().AsBool(), value) << text;
    }
}

// Correction with the computer at 12:00:00 on 6 March 2024.
class CE303Correction : public CE303Fixture {
protected:
    void SetUp() override {
        CE303Fixture::SetUp();
        SetClock(2024, 3, 6, 12, 0, 0);
        // The hour-long period and the Quiet below keep the voltage read out of the way: the
        // command alone opens the session. The command is written after Start, and
        // ProcessSystemTags is what acts on it.
        Bind(VoltA, 3600000);
        device.Start(false);
        Quiet();
        device.GetCorrectTag()->SetWriteValue(TVariant(true));
        device.ProcessSystemTags();
    }
    std::string Status() { return device.GetStatusTag()->GetValue().AsString(); }
};

TEST_F(CE303Correction, ReadsTheMeterTimeThenWritesTheDifference) {
    EXPECT_TRUE(logs.Capture().WaitFor("По OPC интерфейсу поступила команда коррекции времени"));
    // The command reads true for one pass, then false.
    device.ProcessSystemTags();
    EXPECT_FALSE(device.GetCorrectTag()->GetValue().AsBool());
    SignOnAndPassword();
    EXPECT_EQ(Answer(DataAnswer({"TIME_(11:59:50)"})), ReadTime);
    // 12:00:00 less 11:59:50 is 10, so the meter is told to move forward: "CTIME(10)".
    EXPECT_EQ(Answer(Ce30xAck), Hex("01 57 31 02 43 54 49 4D 45 28 31 30 29 03 31"));
    EXPECT_EQ(Status(), "Время прибора успешно скорректировано.");
    EXPECT_TRUE(logs.Capture().WaitFor("Время прибора успешно скорректировано."));
    EXPECT_EQ(device.GetState(), TIEC61107Device::psPoll);
    EXPECT_EQ(Next(), Break);
}

TEST_F(CE303Correction, DifferencesAndRefusals) {
    struct Case {
        const char* MeterTime;
        const char* Frame;  // empty: no correction frame
        const char* Status;
    };
    // A meter ahead by 10 s gets "-10". One 40 s behind is moved by the limit of 29, and the
    // status says so. Two hours apart is over the hour and nothing is written, nor is it for
    // "1200", which cannot be read as a time.
    for (const auto& c : std::vector<Case>{
             {"12:00:10", "01 57 31 02 43 54 49 4D 45 28 2D 31 30 29 03 5E", ""},
             {"11:59:20", "01 57 31 02 43 54 49 4D 45 28 32 39 29 03 3B",
              "Расхождение времени превышает заданную величину: 29"},
             {"10:00:00", "",
              "Расхождение между временем ЭВМ и временем прибора, больше часа. Синхронизация отклонена"},
             {"1200", "", "Не удалось расчитать разницу между временем ЭВМ и временем счётчика."},
         }) {
        SCOPED_TRACE(c.MeterTime);
        // Clears the last case's message, so that it cannot pass for this one's. The restart and
        // the new command are needed because each case stops in the middle of a session.
        device.GetStatusTag()->SetValue(TVariant(std::string()));
        line.GetReadQueue().Clear();
        device.Stop();
        device.Start(false);
        Quiet();
        device.GetCorrectTag()->SetWriteValue(TVariant(true));
        device.ProcessSystemTags();
        SignOnAndPassword();
        EXPECT_EQ(Answer(DataAnswer({std::string("TIME_(") + c.MeterTime + ")"})), ReadTime);
        EXPECT_EQ(Status(), c.Status);
        // The status is checked before any correction is answered, hence the empty one for "-10".
        // When no correction is written, the time is asked for again.
        EXPECT_EQ(Next(), std::string(c.Frame).empty() ? ReadTime : Hex(c.Frame));
    }
}

TEST_F(CE303Correction, MeterRefusesTheCorrection) {
    SignOnAndPassword();
    Answer(DataAnswer({"TIME_(11:59:50)"}));
    EXPECT_EQ(Answer(Nak), Hex("01 57 31 02 43 54 49 4D 45 28 31 30 29 03 31"));
    EXPECT_EQ(Status(), "Не удалось выполнить корректировку времени, отказ прибора.");
    EXPECT_EQ(device.GetState(), TIEC61107Device::psPoll);
    // After a refusal the block is back at its first step, so the next correction reads the
    // meter's time afresh and does not reuse the old difference.
    EXPECT_EQ(device.GetCorrectTimeBlock()->FCurrentStep, TCorrectTimeBlock::stepRead);
}

TEST_F(CE303Fixture, AutomaticCorrectionOncePerMinute) {
    Bind(VoltA, 3600000);
    device.FHourCorr = 2;
    device.FMinCorr = 30;
    device.FAutoCorrectTime = true;
    SetClock(2024, 3, 6, 2, 30, 5);
    device.Start(false);
    Quiet();
    EXPECT_TRUE(device.GetAutoTag()->GetValue().AsBool());
    // The first check comes 30 s after the start.
    device.ProcessQueue();
    EXPECT_FALSE(device.FCorrCmdFlag);
    // Moves the last check back by the full 30 s period, so the check is due now without waiting.
    device.FLastCorrCheckTime -= TCE303Device::CorrectionCheckPeriod;
    SignOnAndPassword();
    EXPECT_TRUE(logs.Capture().WaitFor("Автоматическая коррекция времени"));
    EXPECT_EQ(Answer(DataAnswer({"TIME_(02:30:05)"})), ReadTime);
    // A difference of zero is still written, as "CTIME(0)". The sum is 0x280, so its low seven
    // bits make a check byte of 00.
    EXPECT_EQ(Answer(Ce30xAck), Hex("01 57 31 02 43 54 49 4D 45 28 30 29 03 00"));
    EXPECT_EQ(Answer(Silence), Break);
    // Later in the same minute: no second correction.
    SetClock(2024, 3, 6, 2, 30, 45);
    device.FLastCorrCheckTime -= TCE303Device::CorrectionCheckPeriod;
    EXPECT_TRUE(Next().empty());
    // An empty line could also mean that the start window held the sign-on back; the single log
    // entry shows that no second correction was raised.
    EXPECT_EQ(logs.Capture().Count("Автоматическая коррекция времени"), 1u);
    // Another minute clears the mark, and the next day's 02:30 corrects again.
    SetClock(2024, 3, 6, 2, 31, 0);
    device.FLastCorrCheckTime -= TCE303Device::CorrectionCheckPeriod;
    EXPECT_TRUE(Next().empty());
    SetClock(2024, 3, 7, 2, 30, 0);
    device.FLastCorrCheckTime -= TCE303Device::CorrectionCheckPeriod;
    // Opens the start window, so the new correction can sign on at once.
    device.FLastInDataTime = 0;
    EXPECT_EQ(Next(), SignOn);
    EXPECT_TRUE(logs.Capture().WaitFor("Автоматическая коррекция времени", 2));
}

TEST_F(CE303Fixture, DisablingWhileConnectedMarksTheTagsUncertain) {
    TTag* a = Bind(VoltA);
    device.Start(false);
    SignOnAndPassword();
    Answer(DataAnswer({"VOLTA(1)"}));
    ASSERT_TRUE(device.GetConnectedTag()->GetValue().AsBool());
    device.GetEnableTag()->SetWriteValue(TVariant(false));
    // The written value takes effect here: the device is switched off in mid-session, and a tag
    // that was good turns uncertain.
    device.ProcessSystemTags();
    EXPECT_EQ(a->GetQuality(), OPC_QUALITY_UNCERTAIN);
    EXPECT_FALSE(device.GetConnectedTag()->GetValue().AsBool());
}

}  // namespace
}  // namespace orvik
