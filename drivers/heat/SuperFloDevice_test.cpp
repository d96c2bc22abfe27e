// The flow computer on a line the test answers: the catalogue, the settings, the current data
// answers and their faults, and the gas composition write.
#include "drivers/heat/SuperFloDevice.h"

#include <cstdlib>
#include <ctime>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/OPCQuality.h"
#include "core/WriteTaskUnit.h"
#include "foundation/Logs.h"
#include "foundation/XmlUnit.h"
#include "tests/support/DeviceWrite.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ManualLineRig.h"
#include "tests/support/TestPeers.h"

namespace orvik {
namespace {

using test::Hex;
using TBytes = std::vector<std::uint8_t>;

std::string HexText(const TBytes& bytes) {
    std::string text;
    for (const std::uint8_t b : bytes) text += fmt::format("{}{:02X}", text.empty() ? "" : " ", b);
    return text;
}

// An answer frame with its CRC: header, payload.
TBytes Answer(std::uint8_t cmd, std::span<const std::uint8_t> payload, std::uint8_t addr = 1,
              std::uint8_t sta = 0) {
    TBytes frame = MakeSuperFloFrame(addr, cmd, payload);
    frame[3] = sta;
    SuperFloSetCRC(frame);
    return frame;
}

constexpr std::uint32_t kTime = 1710487800;  // 15.03.2024 07:30:00 UTC

// Flow values of run 1: nine doubles behind the run index and the time.
TBytes FlowPayload() {
    TBytes p = SuperFloRunPayload(0);
    SuperFloPutWord(p, 0);
    SuperFloPutLongWord(p, kTime);
    for (double v : {101325.0, 2.0e5, 3.0e5, 0.5, 15.5, 1.25, 7.0, 8.0, 9.0}) {
        const auto bits = std::bit_cast<std::uint64_t>(v);
        SuperFloPutLongWord(p, static_cast<std::uint32_t>(bits));
        SuperFloPutLongWord(p, static_cast<std::uint32_t>(bits >> 32));
    }
    return p;
}

TBytes GasPayload(float density, float caloricity, float n2, float co2) {
    TBytes p = SuperFloRunPayload(0);
    SuperFloPutWord(p, 0);
    for (float v : {density, caloricity, n2, co2}) SuperFloPutSingle(p, v);
    SuperFloPutLongWord(p, kTime);
    return p;
}

class SuperFloDeviceTest : public ::testing::Test {
protected:
    SuperFloDeviceTest() {
        const char* old = std::getenv("TZ");
        FOldTZ = old ? std::optional<std::string>(old) : std::nullopt;
        setenv("TZ", "Europe/Moscow", 1);
        tzset();
        test::JoinGroupOnLine(device, "sf", line);
        device.FTryDelay = 0;
    }
    ~SuperFloDeviceTest() override {
        test::StopOnLine(device, line);
        if (FOldTZ)
            setenv("TZ", FOldTZ->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    DeviceWithParams::TParamTag* Add(const std::string& intName) {
        auto* tag = new DeviceWithParams::TParamTag();
        if (const auto* param = device.FindParam(intName)) tag->BindParam(param, true);
        tag->FIntName = intName;
        tag->SetName(intName);
        tag->SetPeriod(0, 3600000);
        tag->SetPeriod(1, 3600000);
        tag->SetGroup(device.GetGroups().FindGroup("G"));
        tag->SetFullName("sf.G." + intName);
        device.AddTag(tag);
        return tag;
    }
    std::string Poll() {
        for (int i = 0; i < 10 && line.Queued() == 0; ++i) device.ProcessQueue();
        const std::string text = line.Peek();
        return HexText({text.begin(), text.end()});
    }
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
        ASSERT_EQ(Poll(), "FF FF FF FF FF FF 55 01 41 00 00 79 E4 3F 3F 3F");
        Reply(Answer(SuperFloCmdReadTime, TBytes(24, 0)));
    }

    test::TLogCaptureScope logs{{AppLogSourceName}};
    test::TServedLine line;
    TSuperFloDevice device;

private:
    std::optional<std::string> FOldTZ;
};

TEST(SuperFloCatalogue, GroupsRowsAndAccess) {
    TSuperFloDevice device;
    device.Init();
    ASSERT_EQ(device.GetParamsCount(), 98u);
    std::vector<std::string> groups = {"Системное время"};
    for (const char* base :
         {"Параметры потока", "Свойства трубопровода", "Свойства газа", "Параметры диафрагмы"})
        for (int run = 1; run <= 4; ++run) groups.push_back(fmt::format("{} {}", base, run));
    EXPECT_EQ(device.GetParamsGroups(), groups);
    for (std::size_t i = 0; i < device.GetParamsCount(); ++i) {
        const auto* p = device.GetParam(static_cast<long>(i));
        SCOPED_TRACE(p->GetFullName());
        const bool gas = p->FGroupName.starts_with("Свойства газа");
        EXPECT_EQ(p->FPollOnce, p->FGroupName.starts_with("Свойства трубопровода"));
        EXPECT_EQ(p->FReadOnly, !gas);
        EXPECT_EQ(p->FWriteBlock != nullptr, gas);
        EXPECT_NE(p->FReadBlock, nullptr);
        EXPECT_FALSE(p->FDescription.empty());
    }
    EXPECT_EQ(device.FindParam("Параметры потока 1.Temperature")->FIndex, 4);
    EXPECT_EQ(device.FindParam("Параметры диафрагмы 4.TapType")->FType, varLongWord);
    EXPECT_EQ(device.FindParam("Параметры потока 3.Qv")->FDescription,
              "Расход при рабочих условиях, м3/сек (Дифференциальное давление, Па)");
    EXPECT_EQ(device.CreateBlock(), nullptr);
}

TEST(SuperFloSettings, LimitsAndCorrectionTimeSurviveReload) {
    TSuperFloDevice device;
    device.Init();
    device.SetMaxCorrectionTime(500);
    EXPECT_EQ(device.GetMaxCorrectionTime(), 300);
    device.SetMinCorrectionTime(200);
    EXPECT_EQ(device.GetMinCorrectionTime(), 150);
    device.FID = 7;
    device.FHourCorr = 5;
    device.FEnableCorr = false;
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
    TBytes clock =
        Hex("55 01 41 00 18 F8 F8 F3 65 30 2A 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    SuperFloSetCRC(clock);
    Reply(clock);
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
    lyingLen[4] = 120;
    SuperFloSetCRC(lyingLen);
    struct TCase {
        const char* Name;
        TBytes Answer;
        int Sends;
        std::uint16_t Quality;
        std::string Message;
    };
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
        logs.Capture().Take();
        device.Start(true);
        AnswerClock();
        int sends = 0;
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

    auto write = test::QueueTagWrites(device, {{density, TVariant(0.68)}});
    // The write is held until the components are read again.
    ASSERT_EQ(Poll(), read);
    Reply(Answer(SuperFloCmdGasRead, GasPayload(0.7f, 3.4e7f, 0.01f, 0.005f)));
    ASSERT_EQ(Poll(),
              "FF FF FF FF FF FF 55 01 28 00 1A 00 00 00 00 7B 14 2E 3F 20 B3 01 4C 0A D7 23 3C 0A D7 A3 3B "
              "00 00 00 00 00 00 EE 9C 3F 3F 3F");
    Reply(Answer(SuperFloCmdGasWrite, GasPayload(0.68f, 3.4e7f, 0.01f, 0.005f)));
    Settle();
    EXPECT_TRUE(write->WaitReady(std::chrono::seconds(5)));
    EXPECT_EQ(write->GetWriteTask(0).Error, HR_S_OK);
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
    for (int i = 0; i < 10 && Poll().find("55 01 28") != std::string::npos; ++i) Reply({});
    Settle();
    EXPECT_TRUE(write->WaitReady(std::chrono::seconds(5)));
    EXPECT_EQ(write->GetWriteTask(0).Error, HR_E_FAIL);
    EXPECT_EQ(
        logs.Capture().Count(
            "Не удалось выполнить процедуру записи компонентного состава для ТП0, устройство не отвечает"),
        1u);
    EXPECT_TRUE(density->GetWriteValue().IsEmpty());
}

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
    for (const TStep& s : {TStep{false, false}, TStep{true, true}, TStep{false, true}, TStep{true, true}}) {
        cmd->SetWriteValue(TVariant(s.Written));
        device.ProcessSystemTag(cmd);
        EXPECT_EQ(cmd->GetValue().AsBool(), s.After);
    }
}

}  // namespace
}  // namespace orvik
