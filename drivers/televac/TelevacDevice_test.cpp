#include "drivers/televac/TelevacDevice.h"

#include <gtest/gtest.h>

#include "foundation/Logs.h"
#include "foundation/OPCQuality.h"
#include "tests/support/DeviceFixtures.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ManualLineRig.h"
#include "tests/support/TestPeers.h"

namespace orvik {
namespace {

using test::Hex;
using TBytes = std::vector<std::uint8_t>;

using TServedChannel = test::TServedLine;

template <class TModel>
class TGauge {
public:
    explicit TGauge(TServedChannel& channel) { test::JoinGroupOnLine(device, "Вакуум", channel); }
    TTelevacTag* Bind(const std::string& intName) {
        auto* tag = new TTelevacTag();
        tag->FIntName = intName;
        if (const auto* param = device.FindParam(intName)) tag->BindParam(param, true);
        tag->SetGroup(device.GetGroups().FindGroup("G"));
        tag->SetFullName("Вакуум.G." + tag->GetName());
        device.AddTag(tag);
        return tag;
    }
    TModel device;
};

class TCC10Fixture : public ::testing::Test {
protected:
    void TearDown() override {
        channel.GetReadQueue().Clear();
        gauge.device.Stop();
    }
    TBytes Step(const TBytes& answer) {
        gauge.device.ProcessQueue();
        return channel.Serve(answer);
    }

    test::TLogCaptureScope logs{{AppLogSourceName}};
    TServedChannel channel;
    TGauge<TCC10Device> gauge{channel};
};

TEST(TelevacCatalogue, ModelsAndSharedBlocks) {
    TServedChannel channel;
    TGauge<TCC10Device> cc10(channel);
    ASSERT_EQ(cc10.device.GetParamsCount(), 13u);
    EXPECT_EQ(cc10.device.GetParam(0)->GetFullName(), "Состояние.Давление");
    EXPECT_EQ(cc10.device.GetParam(12)->GetFullName(), "Состояние.Версия");
    EXPECT_EQ(cc10.device.GetReadBlocks().GetCount(), 7u);
    const auto* sp1 = cc10.device.FindParam("Состояние.SP1");
    EXPECT_EQ(sp1->FReadBlock, cc10.device.FindParam("Состояние.ВысНапр")->FReadBlock);
    EXPECT_EQ(cc10.device.FindParam("Состояние.EE_Erro")->FDescription, "Ошибка EE_Erro");
    EXPECT_TRUE(cc10.device.FindParam("Состояние.Модель")->FReadOnly);
    EXPECT_EQ(cc10.device.GetSTXCode(), 0x02);
    EXPECT_EQ(cc10.device.GetDeviceType(), dtCC10);

    TGauge<TMX4ADevice> mx4a(channel);
    ASSERT_EQ(mx4a.device.GetParamsCount(), 3u);
    EXPECT_EQ(mx4a.device.GetSTXCode(), 0x2A);
    EXPECT_EQ(mx4a.device.GetDeviceType(), dtMX4A);
    std::string type;
    mx4a.device.GetDeviceTypeString(type);
    EXPECT_EQ(type, "MX4A");
    mx4a.Bind("Состояние.Давление");
    mx4a.device.Start(true);
    mx4a.device.ProcessQueue();
    EXPECT_EQ(channel.Serve({}), Hex("2A 31 53 31 0D"));
    channel.GetReadQueue().Clear();
    mx4a.device.Stop();

    TXmlDocument doc;
    LoadXmlText(doc, R"(<device id="12"/>)");
    TCC10Device loaded;
    loaded.Init();
    loaded.LoadSettings(doc.child("device"));
    EXPECT_EQ(loaded.FID, 12);
    EXPECT_EQ(loaded.FTryDelay, 1000u);
    EXPECT_EQ(dynamic_cast<TCC10Device&>(*loaded.CloneSelf()).FID, 12);
}

TEST_F(TCC10Fixture, PressureAfterNoise) {
    TTelevacTag* pressure = gauge.Bind("Состояние.Давление");
    struct TCase {
        const char* Reply;
        double Value;
    };
    for (const auto& c : std::vector<TCase>{{"00 FF 02 31 53 32 35 30 33 0D", 0.0025},
                                            {"00 FF 02 31 53 32 35 31 33 0D", 2500.0}}) {
        SCOPED_TRACE(c.Reply);
        gauge.device.Start(true);
        EXPECT_EQ(Step(Hex(c.Reply)), Hex("02 31 53 31 0D"));
        gauge.device.ProcessQueue();
        EXPECT_DOUBLE_EQ(pressure->GetValue().AsDouble(), c.Value);
        EXPECT_EQ(pressure->GetQuality(), OPC_QUALITY_GOOD);
        gauge.device.Stop();
    }
}

// A reply the frame checks refuse is a bad packet; an error reply, an unknown one or silence is not.
TEST_F(TCC10Fixture, RefusedReplies) {
    TTelevacTag* pressure = gauge.Bind("Состояние.Давление");
    struct TCase {
        const char* Reply;
        std::uint32_t TryCount;
        std::uint16_t Quality;
        const char* Log;
        std::uint32_t Bad;
    };
    const std::vector<TCase> cases = {
        {"02 32 53 32 35 30 33 0D", 0, OPC_QUALITY_DEVICE_FAILURE,
         "Устройство \"Вакуум\": Чужой пакет, ожидается 1, поступил 2.", 1},
        {"02 31 53 32 35 30 33", 0, OPC_QUALITY_COMM_FAILURE,
         "Несоответствие длины принятого пакета, ожидается 8, принято 7 байт", 1},
        {"02 31 53 32 35 30 33 0A", 0, OPC_QUALITY_COMM_FAILURE, "Некорректный формат пакета", 1},
        // An error reply is asked again until the tries are spent.
        {"02 31 4E 30 30 30 34 0D", 2, OPC_QUALITY_DEVICE_FAILURE, "Вакуумметр занят", 0},
        {"02 31 58 32 35 30 33 0D", 1, OPC_QUALITY_OUT_OF_SERVICE, "", 0},
        {"", 2, OPC_QUALITY_COMM_FAILURE, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Reply);
        gauge.device.FTryCount = c.TryCount;
        gauge.device.Start(true);
        const auto bad = gauge.device.GetBadTag()->GetValue().AsUInt64();
        for (std::uint32_t i = 0; i <= c.TryCount; ++i) EXPECT_EQ(Step(Hex(c.Reply)), Hex("02 31 53 31 0D"));
        gauge.device.ProcessQueue();
        EXPECT_EQ(channel.Queued(), 0u);
        EXPECT_EQ(pressure->GetQuality(), c.Quality);
        EXPECT_EQ(gauge.device.GetBadTag()->GetValue().AsUInt64(), bad + c.Bad);
        if (*c.Log) {
            EXPECT_TRUE(logs.Capture().WaitFor(c.Log, 1));
        }
        gauge.device.Stop();
    }
}

// Switched off by a client while connected: no value stays good, and the gauge says it is not
// connected on either line.
TEST_F(TCC10Fixture, SwitchingPollingOffLeavesNoValueGood) {
    TTelevacTag* pressure = gauge.Bind("Состояние.Давление");
    gauge.device.Start(true);
    Step(Hex("02 31 53 32 35 30 33 0D"));
    gauge.device.ProcessQueue();
    ASSERT_EQ(pressure->GetQuality(), OPC_QUALITY_GOOD);
    ASSERT_TRUE(gauge.device.GetConnected());
    gauge.device.GetEnableTag()->SetWriteValue(TVariant(false));
    gauge.device.ProcessSystemTags();
    EXPECT_EQ(pressure->GetQuality(), OPC_QUALITY_UNCERTAIN);
    EXPECT_FALSE(gauge.device.GetConnected());
    EXPECT_FALSE(TagBool(test::SystemTag(gauge.device, "MainConnected")));
    gauge.device.ProcessQueue();
    EXPECT_EQ(channel.Queued(), 0u);
}

TEST_F(TCC10Fixture, FlagsShareOneRequest) {
    std::vector<TTelevacTag*> flags;
    for (const char* name : {"Состояние.SP1", "Состояние.SP2", "Состояние.SP3", "Состояние.ВысНапр"})
        flags.push_back(gauge.Bind(name));
    gauge.device.Start(true);
    EXPECT_EQ(Step(Hex("02 31 53 31 30 31 30 0D")), Hex("02 31 53 35 0D"));
    gauge.device.ProcessQueue();
    EXPECT_EQ(channel.Queued(), 0u);  // one request served them all
    const std::vector<bool> expected = {true, false, true, false};
    for (std::size_t i = 0; i < flags.size(); ++i) {
        EXPECT_EQ(flags[i]->GetValue(), TVariant(static_cast<bool>(expected[i]))) << i;
        EXPECT_EQ(flags[i]->GetQuality(), OPC_QUALITY_GOOD);
    }
}

TEST_F(TCC10Fixture, AddressTwelve) {
    TTelevacTag* pressure = gauge.Bind("Состояние.Давление");
    gauge.device.FID = 12;
    gauge.device.Start(true);
    EXPECT_EQ(Step(Hex("02 3C 53 32 35 30 33 0D")), Hex("02 3C 53 31 0D"));
    gauge.device.ProcessQueue();
    EXPECT_EQ(pressure->GetQuality(), OPC_QUALITY_GOOD);
}

TEST_F(TCC10Fixture, NoProbeWithoutAReadBlock) {
    TServedChannel reserve;
    gauge.device.SetChannel(1, &reserve);
    gauge.device.Start(true);
    EXPECT_EQ(gauge.device.FCheckBlock, nullptr);
    for (int i = 0; i < 3; ++i) gauge.device.ProcessQueue();
    EXPECT_EQ(reserve.Queued(), 0u);
}

}  // namespace
}  // namespace orvik
