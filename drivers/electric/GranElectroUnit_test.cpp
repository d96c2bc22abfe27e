/*
 * Steps a device by hand against a scripted line and compares request bytes, tag values, qualities
 * and log texts. TGranRig joins the device to the line and gives two ways to talk to it: Exchange
 * serves one request with a given answer, and NextWrite answers the reads by itself until a write
 * request turns up. The tests call ProcessQueue and ProcessSystemTags themselves, so the order of
 * exchanges in a test is the order demanded of the device. The catalogue and settings tests need
 * no line and work on bare devices.
 */
#include "drivers/electric/GranElectroUnit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/ConfigSpace.h"
#include "core/SettingsUnit.h"
#include "foundation/CryptUnit.h"
#include "foundation/Logs.h"
#include "foundation/OPCQuality.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ManualLineRig.h"
#include "tests/support/TestPeers.h"

namespace orvik {
namespace {

using test::Hex;
using TBytes = std::vector<std::uint8_t>;

// Answers of the start sequence of a СС-301 from firmware 3.24 on: Kpr 1000, Ke 10, KU and KI 1.0.
const TBytes Version324 = Hex("01 03 14 00 33 2E 32 34 29 CA");
// After the four leading bytes come two little-endian integers: E8 03 00 00 is 1000 and 0A 00 00
// 00 is 10.
const TBytes KprAnswer = Hex("01 03 18 00 E8 03 00 00 0A 00 00 00 CC 29");
// 00 00 80 3F is the little-endian float 3F800000, which is 1.0. The KI answer below has the same
// data under its own code.
const TBytes KuFloatAnswer = Hex("01 03 33 00 00 00 80 3F D4 96");
const TBytes KiFloatAnswer = Hex("01 03 32 00 00 00 80 3F 05 97");
// Compared with the first request after every start and every loss, so it serves the tests as the
// mark of a restarted sequence.
const TBytes VersionRequest = Hex("01 03 14 00 00 00 3A 40");

// App-log records with their own time stamps.
class TStampedLog : public ILogsConsumer {
public:
    std::vector<std::string> GetSources() const override { return {AppLogSourceName}; }
    // Keeps the record's own time, not the time of arrival, because the gating test checks that
    // one batch shares a single stamp.
    void AddLog(const ILogRecordPtr& r) override {
        std::lock_guard g(FLock);
        FLines.emplace_back(r->GetLogString(), r->GetLogTime().Value());
    }
    void Clear() override {}
    std::vector<ILogRecordPtr> ExtractLogs() override { return {}; }
    // Returns a copy made under the lock, so a test can search it while further records come in.
    std::vector<std::pair<std::string, double>> Lines() {
        std::lock_guard g(FLock);
        return FLines;
    }

private:
    std::mutex FLock;
    std::vector<std::pair<std::string, double>> FLines;
};

// The fixture is a template so that both models run on the same rig.
template <typename TDev>
class TGranRig : public ::testing::Test {
protected:
    void SetUp() override {
        test::JoinGroupOnLine(Device, "Dev", Line);
        Device.FTryDelay = 0;  // a failed block is asked again at once
    }
    void TearDown() override { test::StopOnLine(Device, Line); }

    // Adds a tag for a catalogue row, named by its full "group.name" text. The check on the row
    // does not stop the test, hence the guard before binding: an unknown name yields an unbound
    // tag and a failed expectation, not a crash.
    DeviceWithParams::TParamTag* Bind(const std::string& intName) {
        const auto* param = Device.FindParam(intName);
        EXPECT_NE(param, nullptr) << intName;
        auto* tag = new DeviceWithParams::TParamTag();
        tag->FIntName = intName;
        if (param) tag->BindParam(param, true);
        tag->SetPeriod(0, 0);  // due at every step
        tag->SetPeriod(1, 0);
        tag->SetGroup(Device.GetGroups().FindGroup("G"));
        // The log tests expect tag names in exactly this form, "Dev.G." followed by the name of
        // the row.
        tag->SetFullName("Dev.G." + intName);
        Device.AddTag(tag);
        return tag;
    }
    // Finds a system tag by its short name and returns null for an unknown one. Write and the
    // tests use the result unchecked, so the name must exist.
    TTag* System(const std::string& name) {
        for (std::size_t i = 0; i < Device.GetSystemTags().GetCount(); ++i)
            if (TTag* tag = Device.GetSystemTags().GetItem(static_cast<long>(i)); tag->GetName() == name)
                return tag;
        return nullptr;
    }
    // A client's write of a system tag, taken over by the device's next step.
    void Write(const std::string& name, const TVariant& value) {
        System(name)->SetWriteValue(value);
        Device.ProcessSystemTags();
    }
    // The next request (empty when none comes), answered, and the answer taken.
    TBytes Exchange(const TBytes& answer) {
        // A step may do housekeeping without sending anything, so several are allowed before
        // deciding that no request is coming.
        for (int i = 0; i < 5 && Line.Queued() == 0; ++i) Device.ProcessQueue();
        // An empty answer plays a silent meter: the request is taken off the line and nothing
        // comes back.
        const TBytes request = Line.Serve(answer);
        // The second step lets the device take the answer, so its effects on tags and steps can be
        // checked as soon as Exchange returns.
        if (!request.empty()) Device.ProcessQueue();
        return request;
    }
    // Answers reads as a СС-301 of firmware 3.24 would (the start sequence; a refusal for anything
    // else) until a write request comes, which gets writeAnswer. The write request, empty when none
    // comes.
    TBytes NextWrite(const TBytes& writeAnswer) {
        // The limit covers a whole start sequence plus some polling on the way to the write, and
        // keeps a device that only reads from looping here for good.
        for (int i = 0; i < 20; ++i) {
            for (int k = 0; k < 5 && Line.Queued() == 0; ++k) Device.ProcessQueue();
            // Looks at the request before serving it, because the answer depends on what was
            // asked.
            const std::string peek = Line.Peek();
            // A frame too short to hold address, command and code means that no request is
            // waiting.
            if (peek.size() < 3) return {};
            const TBytes request(peek.begin(), peek.end());
            // Byte 1 is the command. The time and the password commands are the two that count as
            // writes here.
            const bool write = request[1] == GranCmdWriteTime || request[1] == GranCmdPassword;
            Line.Serve(write ? writeAnswer : SequenceAnswer(request));
            Device.ProcessQueue();
            if (write) return request;
        }
        return {};
    }
    // Picks the answer by the code in byte 2. Only the float ratio codes are known, which fits the
    // version 3.24 it reports.
    static TBytes SequenceAnswer(const TBytes& request) {
        switch (request[2]) {
            case GranCodeVersion:
                return Version324;
            case GranCodeKpr:
                return KprAnswer;
            case GranCodeKuFloat:
                return KuFloatAnswer;
            case GranCodeKiFloat:
                return KiFloatAnswer;
            default:
                // A refusal repeats the command with its high bit set, then the code and the error
                // number: a read 03 of code 01 is answered 01 83 01 02 and the CRC.
                return WithGranCRC(
                    TBytes{request[0], static_cast<std::uint8_t>(request[1] | 0x80), request[2], 2});
        }
    }
    // Runs the four exchanges that must precede polling. The ratio answers are the float ones, so
    // the version passed in has to be 3.24 or later.
    void StartSequence(const TBytes& version = Version324) {
        EXPECT_EQ(Exchange(version), VersionRequest);
        Exchange(KprAnswer);
        Exchange(KuFloatAnswer);
        Exchange(KiFloatAnswer);
    }

    test::TLogCaptureScope Logs{{AppLogSourceName}};
    test::TServedLine Line;
    TDev Device;
};

using Gran301 = TGranRig<TGran301>;
using Gran101 = TGranRig<TGran101>;

// Checks the generated catalogue without any exchange: row counts, order of groups, and a sample
// of rows with their types and byte positions.
TEST(GranCatalogue, RowsBlocksAndTexts) {
    TGran101 g101;
    g101.Init();
    TGran301 g301;
    g301.Init();
    // Constants 16, current values, 13 energy groups x (tariffs + 1) x 4, date and time 7.
    EXPECT_EQ(g101.GetParamsCount(), 16u + 6u + 13u * 5u * 4u + 7u);
    // 16 + 29 + 468 + 7 = 520 rows, against 16 + 6 + 260 + 7 = 289 for the smaller model. The
    // extra one in the tariff factor is tariff 0.
    EXPECT_EQ(g301.GetParamsCount(), 16u + 29u + 13u * 9u * 4u + 7u);
    EXPECT_EQ(g301.GetParam(0)->GetFullName(), "Константы.ID номер");
    EXPECT_EQ(g301.GetParam(static_cast<long>(g301.GetParamsCount()) - 1)->GetFullName(), "Дата и время.Год");
    // One group of constants, one of current values, thirteen of energy and one of date and time
    // make sixteen.
    EXPECT_EQ(g301.GetParamsGroups().size(), 1u + 1u + 13u + 1u);
    EXPECT_EQ(g301.GetParamsGroups()[2], "Энергия от момента запуска");

    struct Case {
        TGranElectro* device;
        std::string name, description;
        TVarType type;
        int index;
    };
    // The index column is the position in the block's data: phase C is the third float, so 8, and
    // the fourth energy register is at 12. The descriptions are compared letter for letter, so the
    // table must repeat the catalogue's spelling exactly.
    for (const auto& c : std::vector<Case>{
             {&g301, "Константы.Скорость порта", "Cкорость обмена в бодах", varWord, 0},
             {&g301, "Константы.N стоп", "Количество стоповых бит", varByte, 5},
             {&g301, "Константы.Ke", "Весовой коэффициент регистра энергии в мВтч (мварч).", varWord, 4},
             {&g301, "Константы.KI", "Коэффициент KI", varDouble, 0},
             {&g101, "Мгновенные значения.Реактивная мощность",
              "Реактивная мощностьь,  усредненная на интервале в 1 секунду", varSingle, 0},
             {&g301, "Мгновенные значения.Коэффициент мощности фаза С", "Коэффициент мощности фаза С",
              varSingle, 8},
             {&g301, "Мгновенные значения.Температура", "Температура внутри корпуса", varSingle, 0},
             {&g301, "Энергия на начало предыдущего года.R-_8", "Реактивная энергия обратная, тариф 8",
              varDouble, 12},
             {&g101, "Энергия за текущий год.E-_4", "Активная энергия обратная, тариф 4", varDouble, 4},
         }) {
        const auto* param = c.device->FindParam(c.name);
        // Stops the test on a missing row, since the lines below use the pointer.
        ASSERT_NE(param, nullptr) << c.name;
        EXPECT_EQ(param->FDescription, c.description);
        EXPECT_EQ(param->FType, c.type) << c.name;
        EXPECT_EQ(param->FIndex, c.index) << c.name;
        EXPECT_TRUE(param->FReadOnly);
        EXPECT_EQ(param->FWriteBlock, nullptr);
    }
    // A constant is read once, while the clock has to be polled again and again.
    EXPECT_TRUE(g301.FindParam("Константы.Тип прибора")->FPollOnce);
    EXPECT_FALSE(g301.FindParam("Дата и время.Год")->FPollOnce);
    // Tariff 5 does not exist on the four-tariff model, whereas tariff 8 is the last one on the
    // other.
    EXPECT_EQ(g101.FindParam("Энергия за текущий год.E+_5"), nullptr);
    EXPECT_NE(g301.FindParam("Энергия за текущий год.E+_8"), nullptr);
    // Both voltage blocks ask the same thing.
    const auto* phase =
        static_cast<TGranBlock*>(g301.FindParam("Мгновенные значения.Напряжение фаза A")->FReadBlock);
    const auto* line =
        static_cast<TGranBlock*>(g301.FindParam("Мгновенные значения.Напряжение AB")->FReadBlock);
    // Same code but separate blocks: that lets the line-voltage one be switched off while the
    // phase voltages go on being read.
    EXPECT_NE(phase, line);
    EXPECT_EQ(line, g301.GetLineVoltageBlock());
    EXPECT_EQ(phase->FCode, line->FCode);

    std::string type;
    g101.GetDeviceTypeString(type);
    EXPECT_EQ(type, "СС-101");
    g301.GetDeviceTypeString(type);
    EXPECT_EQ(type, "СС-301");
    EXPECT_EQ(g101.GetDeviceType(), dtGran101);
    EXPECT_EQ(g301.GetDeviceType(), dtGran301);
}

// Saves changed settings, loads them into a second device and clones that one, then checks where
// the password comes from when none is given.
TEST(GranSettings, SaveLoadAndPassword) {
    TGran301 device;
    device.Init();
    EXPECT_EQ(device.FID, 1);
    EXPECT_EQ(device.FPassword, "35817294");
    // The two models start with different retry delays, 10000 here and 1000 for the other one
    // further down.
    EXPECT_EQ(device.FTryDelay, 10000u);
    device.FID = 7;
    device.FAutoCorrectTimeMode = TGranElectro::cmSynch;
    device.FHourCorr = 3;
    device.FMinCorr = 4;
    device.FSecondCorr = 5;
    // Non-Latin letters, so the round trip also covers multi-byte text.
    device.FPassword = "секрет";
    TXmlDocument doc;
    TXmlNode node = doc.append_child("device");
    device.SaveSettings(*CreateXmlNode(node));
    EXPECT_EQ(DecryptPassword(node.attribute("psw").value()), "секрет");
    // Being able to decrypt the attribute is not enough; the plain text must not appear in it
    // either.
    EXPECT_EQ(std::string(node.attribute("psw").value()).find("секрет"), std::string::npos);
    TGran301 loaded;
    loaded.Init();
    loaded.LoadSettings(node);
    EXPECT_EQ(loaded.FID, 7);
    EXPECT_EQ(loaded.FAutoCorrectTimeMode, TGranElectro::cmSynch);
    EXPECT_EQ(loaded.FHourCorr, 3);
    EXPECT_EQ(loaded.FMinCorr, 4);
    EXPECT_EQ(loaded.FSecondCorr, 5);
    EXPECT_EQ(loaded.FPassword, "секрет");
    auto copy = loaded.CloneSelf();
    EXPECT_EQ(static_cast<TGran301&>(*copy).FPassword, "секрет");
    EXPECT_EQ(static_cast<TGran301&>(*copy).FID, 7);

    // An empty password, and missing keys, fall back to the defaults; the password is the
    // application's setting.
    TXmlDocument bare;
    // The empty attribute and the missing ones are two different cases, and both have to end in
    // the defaults.
    LoadXmlText(bare, R"(<device psw=""/>)");
    TGran101 fresh;
    fresh.Init();
    fresh.LoadSettings(bare.child("device"));
    EXPECT_EQ(fresh.FPassword, "35817294");
    EXPECT_EQ(fresh.FID, 1);
    EXPECT_EQ(fresh.FTryDelay, 1000u);
    // Changes a process-wide setting. A device created afterwards gets it at once, and the
    // existing one takes it up on its next load with an empty password.
    AppSettings().SetGranPassword("11112222");
    TGran101 other;
    other.Init();
    EXPECT_EQ(other.FPassword, "11112222");
    fresh.LoadSettings(bare.child("device"));
    EXPECT_EQ(fresh.FPassword, "11112222");
    // Without the reset the changed password would leak into later tests that compare the password
    // request byte by byte.
    AppSettings().Reset();
}

// Follows the sequence byte by byte on a device without tags, which shows that the four start
// blocks are read although nothing is bound to them.
TEST_F(Gran301, StartSequenceRunsFirstAndAgainAfterALoss) {
    Device.Start(false);
    EXPECT_EQ(Exchange(Version324), VersionRequest);
    // The version answer must be taken before this request can appear, since each step is unlocked
    // by the one before it.
    EXPECT_EQ(Exchange(KprAnswer), Hex("01 03 18 00 00 00 6A 43"));
    EXPECT_EQ(Exchange(KuFloatAnswer), Hex("01 03 33 00 00 00 8E 4A"));
    EXPECT_EQ(Exchange(KiFloatAnswer), Hex("01 03 32 00 00 00 72 4B"));
    EXPECT_EQ(Device.FVersion, 3.24);
    EXPECT_EQ(Device.FKe, 10.0);
    EXPECT_EQ(Device.FKU, 1.0);
    EXPECT_EQ(Device.FKI, 1.0);
    EXPECT_EQ(Device.GetCurrentStep(), TGranElectro::stOther);
    // Without tags nothing else is read.
    for (int i = 0; i < 5; ++i) Device.ProcessQueue();
    EXPECT_EQ(Line.Queued(), 0u);
    // Four requests went out: version, Kpr with Ke, KU and KI.
    EXPECT_EQ(Device.GetSentTag()->GetValue().AsInt64(), 4);
}

// Loses the meter in the middle of polling and checks that the tag turns bad, that the whole
// sequence runs again, and that polling then picks up where it was.
TEST_F(Gran301, SilenceStartsTheSequenceAgain) {
    Bind("Энергия от момента запуска.E+_0");
    Device.Start(false);
    StartSequence();
    // The first register holds E8 03 00 00, which is 1000. The twelve zero bytes are the other
    // three registers, and the last two bytes are the CRC.
    TBytes energy = Hex("01 03 01 00 E8 03 00 00");
    energy.resize(energy.size() + 12, 0);
    energy.push_back(0x3D);
    energy.push_back(0x01);
    EXPECT_EQ(Exchange(energy), Hex("01 03 01 00 00 00 36 44"));
    TTag* tag = Device.GetTags().GetItem(0);
    // With Ke 10, Kpr 1000 and both ratios 1.0, the raw 1000 comes out as 10.0.
    EXPECT_EQ(tag->GetValue().AsDouble(), 10.0);
    EXPECT_EQ(tag->GetQuality(), OPC_QUALITY_GOOD);
    // The meter falls silent: the energy request is tried out, then the sequence starts over.
    std::vector<TBytes> sent;
    // The number of repeats is left open; twelve rounds only bound the wait. The loop ends at the
    // version request, which proves the restart.
    for (int i = 0; i < 12; ++i) {
        const TBytes request = Exchange({});
        if (request.empty()) break;
        sent.push_back(request);
        if (request == VersionRequest) break;
    }
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), VersionRequest);
    EXPECT_EQ(tag->GetQuality(), OPC_QUALITY_COMM_FAILURE);
    // The ratios are asked again even though their old values are still known, and only then does
    // the energy request return.
    Exchange(Version324);
    EXPECT_EQ(Exchange(KprAnswer), Hex("01 03 18 00 00 00 6A 43"));
    EXPECT_EQ(Exchange(KuFloatAnswer), Hex("01 03 33 00 00 00 8E 4A"));
    EXPECT_EQ(Exchange(KiFloatAnswer), Hex("01 03 32 00 00 00 72 4B"));
    EXPECT_EQ(Exchange(energy), Hex("01 03 01 00 00 00 36 44"));
    EXPECT_EQ(tag->GetQuality(), OPC_QUALITY_GOOD);
}

// One step below the limit: 3.23 must still lead to the integer codes 1A and 19.
TEST_F(Gran301, OlderFirmwareReadsIntegerRatios) {
    Device.Start(false);
    Exchange(Hex("01 03 14 00 33 2E 32 33 EB 8B"));  // "3.23"
    Exchange(KprAnswer);
    // 28 00 00 00 is the integer 40. Read as a float the same bytes would be a number close to
    // zero, so the code and the decoder have to switch together.
    EXPECT_EQ(Exchange(WithGranCRC(Hex("01 03 1A 00 28 00 00 00"))), Hex("01 03 1A 00 00 00 D2 42"));
    EXPECT_EQ(Exchange(WithGranCRC(Hex("01 03 19 00 05 00 00 00"))), Hex("01 03 19 00 00 00 96 42"));
    EXPECT_EQ(Device.FKU, 40.0);
    EXPECT_EQ(Device.FKI, 5.0);
}

// Reports the same 3.24 that makes the other model use floats, to show that the choice depends on
// the model as well as on the version.
TEST_F(Gran101, AlwaysReadsIntegerRatios) {
    Device.Start(false);
    Exchange(Version324);
    Exchange(KprAnswer);
    EXPECT_EQ(Exchange(WithGranCRC(Hex("01 03 1A 00 01 00 00 00"))), Hex("01 03 1A 00 00 00 D2 42"));
    EXPECT_EQ(Exchange(WithGranCRC(Hex("01 03 19 00 01 00 00 00"))), Hex("01 03 19 00 00 00 96 42"));
    EXPECT_EQ(Device.GetCurrentStep(), TGranElectro::stOther);
}

// A meter that answers with an error is alive, so the refusal is logged and counted but does not
// trigger the quick repeats used for silence.
TEST_F(Gran301, AnswerFaults) {
    Bind("Константы.Версия ПО");
    Device.Start(false);
    const std::string dev = "Устройство \"" + Device.GetFullName() + "\": ";

    // A refusal is not asked again.
    Device.FTryDelay = 60000;
    Device.GetVersionBlock()->FTryDelay = 60000;
    // 83 is the read command 03 with the high bit set, 14 the code refused and 02 the error,
    // logged as an unknown parameter.
    EXPECT_EQ(Exchange(Hex("01 83 14 02 F1 7E")), VersionRequest);
    for (int i = 0; i < 5; ++i) Device.ProcessQueue();
    EXPECT_EQ(Line.Queued(), 0u);
    EXPECT_TRUE(Logs.Capture().WaitFor(dev + "Устройство ответило кодом ошибки \"Неизвестный параметр\"!."));
    // The refused version does not let the sequence move on.
    EXPECT_EQ(Device.GetCurrentStep(), TGranElectro::stVers);
    EXPECT_EQ(Device.GetBadTag()->GetValue().AsInt64(), 1);
}

// Three bad version answers in turn: a truncated frame, a frame with too little data, and one of
// the right size with unusable text. Each is followed by another version request.
TEST_F(Gran301, ShortAndWrongSizedAnswers) {
    Bind("Константы.Версия ПО");
    Device.Start(false);
    const std::string dev = "Устройство \"" + Device.GetFullName() + "\": ";
    Device.FTryCount = 0;  // one exchange per request
    // Five bytes cannot hold address, command, code, status and the two CRC bytes, which need six.
    EXPECT_EQ(Exchange(Hex("01 03 14 FF 20")), VersionRequest);
    EXPECT_TRUE(Logs.Capture().WaitFor(dev + "Некорректный пакет, размер меньше минимального 5 < 6."));
    EXPECT_EQ(Device.GetVersionBlock()->FQuality, OPC_QUALITY_COMM_FAILURE);
    // The frame and its length are acceptable, but it carries only "3.2" where four characters are
    // due, so the fault is put down to the device and not to the line.
    EXPECT_EQ(Exchange(Hex("01 03 14 00 33 2E 32 8A 57")), VersionRequest);
    EXPECT_TRUE(Logs.Capture().WaitFor(": некорректный пакет c информацией"));
    EXPECT_EQ(Device.GetVersionBlock()->FQuality, OPC_QUALITY_DEVICE_FAILURE);
    EXPECT_EQ(Device.GetCurrentStep(), TGranElectro::stVers);
    // A version text that is no number: the tags are Null, the sequence stays where it was.
    EXPECT_EQ(Exchange(WithGranCRC(Hex("01 03 14 00 33 2C 32 34"))), VersionRequest);
    EXPECT_TRUE(Device.GetTags().GetItem(0)->GetRawValue().IsNull());
    EXPECT_EQ(Device.GetCurrentStep(), TGranElectro::stVers);
}

// Two tags need firmware 6.00 and one does not. With 5.10 the first two must be left out with a
// single joint message, while the third is still polled.
TEST_F(Gran301, FirmwareGatingLogsOneBatch) {
    auto stamped = std::make_shared<TStampedLog>();
    AddLogsConsumer(stamped);
    Bind("Мгновенные значения.Полная мощность сумма");
    Bind("Мгновенные значения.Угол AB");
    // The tag that has to survive the gating; without it an empty line could also mean that
    // nothing is polled at all.
    auto* active = Bind("Мгновенные значения.Активная мощность сумма");
    Device.Start(false);
    StartSequence(Hex("01 03 14 00 35 2E 31 30 92 CB"));  // "5.10"
    std::vector<TBytes> sent;
    // Served by hand with silence, so each request is recorded and none succeeds. The loop ends
    // when the line stays empty or after six requests.
    for (int i = 0; i < 6; ++i) {
        TBytes request;
        for (int k = 0; k < 5 && Line.Queued() == 0; ++k) Device.ProcessQueue();
        request = Line.Serve({});
        if (request.empty()) break;
        sent.push_back(request);
        Device.ProcessQueue();
    }
    for (const TBytes& r : sent) EXPECT_NE(r, Hex("01 04 4B 00 00 00 EE E7"));
    const auto activeRequest = MakeGranRequest(1, GranCmdReadCurrent, 0x08);
    ASSERT_FALSE(sent.empty());
    // The first request after the start sequence is the ungated one, so no gated block slipped in
    // ahead of it.
    EXPECT_EQ(sent.front(), TBytes(activeRequest.begin(), activeRequest.end()));
    // A failure quality shows that the tag was really asked and went unanswered, unlike the gated
    // ones.
    EXPECT_EQ(active->GetQuality(), OPC_QUALITY_COMM_FAILURE);

    const std::string dev = "Устройство \"" + Device.GetFullName() + "\": ";
    const std::vector<std::string> batch = {
        dev + "Следующие параметры исключены из опроса:",
        dev + "Dev.G.Мгновенные значения.Полная мощность сумма;",
        dev + "Dev.G.Мгновенные значения.Угол AB;",
        dev + "т.к. требуется версия ПО не ниже 6.00, текущая версия: 5.10.",
    };
    // The footer is the last line of the batch, so waiting for it covers the lines before it as
    // well.
    ASSERT_TRUE(Logs.Capture().WaitFor(batch.back()));
    RemoveLogsConsumer(stamped);
    const auto lines = stamped->Lines();
    const auto first =
        std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.first == batch[0]; });
    ASSERT_NE(first, lines.end());
    // Guards the indexing below: four lines must be left from the header on.
    ASSERT_GE(lines.end() - first, 4);
    // The lines must follow one another without strangers in between and carry the header's time
    // stamp.
    for (std::size_t i = 0; i < batch.size(); ++i) {
        EXPECT_EQ(first[static_cast<long>(i)].first, batch[i]);
        EXPECT_EQ(first[static_cast<long>(i)].second, first->second);
    }
}

// Binds one tag of each voltage block. Their requests are identical, so the requests alone cannot
// tell them apart; the disabled block, its zero poll time and the tag quality do.
TEST_F(Gran301, LineVoltagesAreNeverAsked) {
    auto* line = Bind("Мгновенные значения.Напряжение AB");
    auto* phase = Bind("Мгновенные значения.Напряжение фаза A");
    Device.Start(false);
    // Firmware 6.00 rules out the version gate as the reason for the exclusion.
    StartSequence(WithGranCRC(Hex("01 03 14 00 36 2E 30 30")));  // "6.00"
    // Each 00 00 66 43 is the little-endian float 43660000, which is 230.0.
    const TBytes voltages = WithGranCRC(Hex("01 04 0A 00 00 00 66 43 00 00 66 43 00 00 66 43"));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Exchange(voltages), Hex("01 04 0A 00 00 00 D2 F3"));
    EXPECT_EQ(phase->GetValue().AsDouble(), 230.0);
    EXPECT_EQ(phase->GetQuality(), OPC_QUALITY_GOOD);
    EXPECT_EQ(line->GetQuality(), 4);
    EXPECT_FALSE(Device.GetLineVoltageBlock()->GetEnable());
    // Zero means that the block has not been polled even once.
    EXPECT_EQ(Device.GetLineVoltageBlock()->ReadLastPollTime(), 0);
    const std::string message =
        "Тег \"Dev.G.Мгновенные значения.Напряжение AB\" исключен из опроса: прибор не "
        "различает запрос линейных и фазных напряжений";
    ASSERT_TRUE(Logs.Capture().WaitFor(message));
    // Several polling steps have passed by now, yet the message must appear a single time.
    EXPECT_EQ(Logs.Capture().Count(message), 1u);
    // Through a failure of every block it stays a configuration error.
    Device.FTryCount = 0;
    Exchange({});
    // The phase tag follows the failure, while the line-voltage tag must keep its own quality,
    // because the cause lies in the configuration and not in the connection.
    EXPECT_EQ(phase->GetQuality(), OPC_QUALITY_COMM_FAILURE);
    EXPECT_EQ(line->GetQuality(), 4);
}

// The command is given before the start sequence has run; NextWrite answers that sequence on the
// way to the write.
TEST_F(Gran301, SynchroniseCommand) {
    Device.Start(false);
    Write("CorrectCmd", TVariant(static_cast<std::uint8_t>(2)));
    // Mode 2 goes out as 01 and carries no date. The status byte 00 in the answer means that it
    // was accepted.
    EXPECT_EQ(NextWrite(Hex("01 10 20 00 DD 19")), Hex("01 10 20 01 1D D8"));
    EXPECT_EQ(System("Status")->GetValue().AsString(), "Синхронизация времени выполнена успешно");
    EXPECT_EQ(System("CorrectCmd")->GetValue().AsInt64(), 0);
    EXPECT_EQ(Device.GetCorrectionMode(), TGranElectro::cmNone);
    EXPECT_TRUE(NextWrite({}).empty());  // done once
}

// Two ways for a command to fail, a refusal and silence. Either way it must end by itself, with
// "CorrectCmd" back at 0, or it would be sent for ever.
TEST_F(Gran301, CorrectionRefusedOrUnanswered) {
    Device.Start(false);
    Write("CorrectCmd", TVariant(static_cast<std::uint8_t>(1)));
    const TBytes request = NextWrite(WithGranCRC(Hex("01 90 20 05")));
    // Four leading bytes, six of date and time, two of CRC. Only the first four are compared,
    // since the rest depends on the current time.
    ASSERT_EQ(request.size(), 12u);
    EXPECT_EQ(TBytes(request.begin(), request.begin() + 4), Hex("01 10 20 00"));
    EXPECT_EQ(System("Status")->GetValue().AsString(),
              "Отказ при выполнении коррекции времени: Блок поврежден");
    EXPECT_EQ(System("CorrectCmd")->GetValue().AsInt64(), 0);
    EXPECT_TRUE(NextWrite({}).empty());  // a refusal is not repeated

    // No answer: tried out, then given up.
    Write("CorrectCmd", TVariant(static_cast<std::uint8_t>(2)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the next correction check
    // The first attempt plus FTryCount repeats, hence the <= in the condition.
    for (std::uint32_t i = 0; i <= Device.FTryCount; ++i) EXPECT_EQ(NextWrite({}), Hex("01 10 20 01 1D D8"));
    EXPECT_TRUE(NextWrite({}).empty());
    EXPECT_EQ(System("CorrectCmd")->GetValue().AsInt64(), 0);
}

// The full path of a set command: date tags, command, password, time. The date is written first
// because the command checks it the moment it is taken.
TEST_F(Gran301, SetCommandWithPassword) {
    Device.Start(false);
    for (const auto& [name, value] : std::vector<std::pair<std::string, int>>{
             {"Year", 2024}, {"Month", 6}, {"Day", 15}, {"Hour", 12}, {"Minute", 0}, {"Second", 0}})
        Write(name, TVariant(value));
    Write("Hour", TVariant(24));  // out of range: ignored
    EXPECT_EQ(System("Hour")->GetValue().AsInt64(), 12);
    Write("Year", TVariant(1999));
    EXPECT_EQ(System("Year")->GetValue().AsInt64(), 2024);
    Write("CorrectCmd", TVariant(static_cast<std::uint8_t>(3)));
    // Asks for the password request first. After the four leading bytes it holds the password's
    // characters and then the CRC.
    EXPECT_EQ(NextWrite(Hex("01 1F 00 00 1E 30")), Hex("01 1F 00 00 33 35 38 31 37 32 39 34 57 1E"));
    const TBytes set = NextWrite(Hex("01 10 20 00 DD 19"));
    ASSERT_EQ(set.size(), 12u);
    // The seconds since the command was taken are added.
    EXPECT_EQ(TBytes(set.begin(), set.begin() + 4), Hex("01 10 20 02"));
    // Byte 4 is the seconds. The tags say 0, and a few seconds are allowed for a slow run.
    EXPECT_LE(set[4], 5);
    // Minute 0, hour 0C = 12, day 0F = 15, month 06, and year 18 = 24, the year being sent without
    // its century.
    EXPECT_EQ(TBytes(set.begin() + 5, set.begin() + 10), Hex("00 0C 0F 06 18"));
    // Only with no time elapsed are the bytes fixed, so the complete frame and its CRC can be
    // compared just in this case.
    if (set[4] == 0) {
        EXPECT_EQ(set, Hex("01 10 20 02 00 00 0C 0F 06 18 23 FD"));
    }
    EXPECT_TRUE(Logs.Capture().WaitFor("Защита успешно отключена"));
    EXPECT_EQ(System("Status")->GetValue().AsString(), "Установка времени выполнена успешно");
    EXPECT_EQ(System("CorrectCmd")->GetValue().AsInt64(), 0);
}

// Refuses a set command at three points: when the command is written, when the password is
// answered, and when the time request is built. Each must leave "CorrectCmd" at 0 and the line
// quiet.
TEST_F(Gran301, SetCommandRefusals) {
    Device.Start(false);
    for (const auto& [name, value] : std::vector<std::pair<std::string, int>>{
             {"Year", 2024}, {"Month", 2}, {"Day", 31}, {"Hour", 12}, {"Minute", 0}, {"Second", 0}})
        Write(name, TVariant(value));
    // No such date: refused when written, nothing is sent.
    Write("CorrectCmd", TVariant(static_cast<std::uint8_t>(3)));
    const std::string badDate =
        "Ошибка установки времени прибора: Заданы некорректные дата и время 31.02.2024 12:00:00";
    EXPECT_EQ(System("Status")->GetValue().AsString(), badDate);
    EXPECT_EQ(System("CorrectCmd")->GetValue().AsInt64(), 0);
    EXPECT_TRUE(NextWrite({}).empty());

    // The password refused.
    Write("Month", TVariant(3));
    Write("CorrectCmd", TVariant(static_cast<std::uint8_t>(3)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the next correction check
    // Here the refusal is not in the command byte but in the status byte, 04, so it reaches the
    // decoder as a regular answer.
    EXPECT_EQ(NextWrite(Hex("01 1F 00 04 DD 31")).size(), 14u);
    EXPECT_EQ(System("Status")->GetValue().AsString(),
              "Отказ при отключении защиты: Несанкционированный доступ");
    EXPECT_EQ(System("CorrectCmd")->GetValue().AsInt64(), 0);
    EXPECT_TRUE(NextWrite({}).empty());

    // The date made no date after the command was taken: refused before sending.
    Write("CorrectCmd", TVariant(static_cast<std::uint8_t>(3)));
    // The command was accepted with 31 March, and changing the month now turns the date into 31
    // February.
    Write("Month", TVariant(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // The password exchange still takes place and succeeds; the date is checked again only when
    // the time request is built, which then comes out empty.
    EXPECT_EQ(NextWrite(Hex("01 1F 00 00 1E 30")).size(), 14u);
    EXPECT_TRUE(NextWrite({}).empty());
    // The text shows 12:00:00 as in the tags, although more than a second has passed since the
    // command was taken.
    EXPECT_EQ(System("Status")->GetValue().AsString(), badDate);
    EXPECT_EQ(System("CorrectCmd")->GetValue().AsInt64(), 0);
}

// Covers the range checks of the mode tags, and a time block that is enabled with no command
// behind it.
TEST_F(Gran301, CorrectionTagsAndStrayTimeBlock) {
    Device.Start(false);
    // 5 is outside the known modes, so the tag keeps 0. The same happens below with 7 for the
    // command tag.
    Write("AutoCorrectMode", TVariant(5));
    EXPECT_EQ(System("AutoCorrectMode")->GetValue().AsInt64(), 0);
    Write("AutoCorrectMode", TVariant(2));
    EXPECT_EQ(System("AutoCorrectMode")->GetValue().AsInt64(), 2);
    Write("CorrectCmd", TVariant(7));
    EXPECT_EQ(System("CorrectCmd")->GetValue().AsInt64(), 0);
    EXPECT_EQ(System("ID")->GetValue().AsInt64(), 1);
    EXPECT_EQ(System("Status")->GetDescription(), "Результат по крайней коррекции времени");
    // Switches the automatic mode off again, so that no correction of its own can interfere with
    // the quiet line expected at the end.
    Write("AutoCorrectMode", TVariant(0));
    StartSequence();
    // A time block left enabled without a command sends nothing.
    Device.GetWriteTimeBlock()->SetEnable(true);
    for (int i = 0; i < 3; ++i) Device.ProcessQueue();
    EXPECT_EQ(Line.Queued(), 0u);
    // The device has to disable the block when its request comes out empty, otherwise it would be
    // chosen again at every step.
    EXPECT_FALSE(Device.GetWriteTimeBlock()->GetEnable());
}

}  // namespace
}  // namespace orvik
