#include "drivers/cryopump/CryoDevice.h"

#include <functional>

#include <gtest/gtest.h>

#include "foundation/Logs.h"
#include "foundation/OPCQuality.h"
#include "tests/support/DeviceFixtures.h"
#include "tests/support/DeviceWrite.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ManualLineRig.h"

namespace orvik {
namespace {

using TBytes = std::vector<std::uint8_t>;

TBytes Text(const std::string& text) {
    return TBytes(text.begin(), text.end());
}

// A reply frame as the controller sends it.
TBytes Reply(const std::string& text) {
    TBytes frame = MakeCryoRequest(text);
    return frame;
}

using TAnsweringChannel = test::TAnsweringLine<std::string>;

class TCryoFixture : public ::testing::Test {
protected:
    TCryoFixture() { test::JoinGroupOnLine(device, "Насос", channel); }
    void TearDown() override { test::StopOnLine(device, channel); }
    TCryoTag* Bind(const std::string& intName) {
        auto* tag = new TCryoTag();
        tag->FIntName = intName;
        if (const auto* param = device.FindParam(intName)) tag->BindParam(param, true);
        tag->SetGroup(device.GetGroups().FindGroup("G"));
        tag->SetFullName("Насос.G." + tag->GetName());
        device.AddTag(tag);
        return tag;
    }
    // The request text between "$" and the checksum answers the step.
    void Run(int steps) {
        for (int i = 0; i < steps; ++i) {
            device.ProcessQueue();
            channel.Answer([&](const std::string& request) {
                const std::string key = request.size() > 6 ? request.substr(4, request.size() - 6) : "";
                const auto it = replies.find(key);
                return it == replies.end() ? TBytes{} : it->second;
            });
        }
        device.ProcessQueue();
    }
    HRESULT Write(TTag* tag, const TVariant& value) {
        auto task = test::QueueTagWrites(device, {{tag, value}});
        for (int i = 0; i < 10 && !task->GetReady(); ++i) Run(1);
        EXPECT_TRUE(task->GetReady());
        return task->GetWriteTask(0).Error;
    }

    test::TLogCaptureScope logs{{AppLogSourceName}};
    TAnsweringChannel channel;
    TCryoPump device;
    std::map<std::string, TBytes> replies;
};

TEST_F(TCryoFixture, Catalogue) {
    ASSERT_EQ(device.GetParamsCount(), 47u);
    EXPECT_EQ(device.GetParam(0)->GetFullName(), "Общие параметры.Version");
    EXPECT_EQ(device.GetParam(46)->GetFullName(), "Уставки.PowerFailRecAct");
    EXPECT_EQ(device.FindParam("Статусы и управление.DuringRoughFast")->FDescription,
              "During roughing full regeneration state");
    EXPECT_EQ(device.FindParam("Статусы и управление.ROR")->FReadBlock,
              device.FindParam("Статусы и управление.WaitReg")->FReadBlock);
    EXPECT_EQ(device.GetDeviceType(), dtCryoPump);
    std::string type;
    device.GetDeviceTypeString(type);
    EXPECT_EQ(type, "Крионасос KDCP-IC");
    EXPECT_EQ(device.AddrAsString(), "P01");
}

TEST_F(TCryoFixture, TemperatureAndErrorReply) {
    TCryoTag* t1 = Bind("Общие параметры.T1");
    replies["J"] = Text("\x7F noise $A+15.500G\r");
    device.Start(true);
    Run(1);
    ASSERT_FALSE(channel.requests.empty());
    EXPECT_EQ(Text(channel.requests[0]), (TBytes{0x24, 0x50, 0x30, 0x31, 0x4A, 0x68, 0x0D}));
    EXPECT_DOUBLE_EQ(t1->GetValue().AsDouble(), 15.5);
    EXPECT_EQ(t1->GetQuality(), OPC_QUALITY_GOOD);
    device.Stop();

    // An error reply is an answer: the block's tags stay as they were.
    device.FTryCount = 0;
    replies["J"] = Reply("E12");
    device.Start(true);
    const std::uint16_t before = t1->GetQuality();
    Run(1);
    EXPECT_EQ(channel.requests.size(), 2u);
    EXPECT_EQ(t1->GetQuality(), before);
    EXPECT_TRUE(logs.Capture().WaitFor("Устройство ответило кодом ошибки", 1));
}

// A pump that does not answer fails every tag once the first block's tries are spent, not one
// block's tags per block.
TEST_F(TCryoFixture, SilenceFailsEveryTagAfterOneBlocksTries) {
    TCryoTag* t1 = Bind("Общие параметры.T1");
    TCryoTag* motor = Bind("Статусы и управление.CryopumpMotor");
    device.Start(true);
    Run(4);
    EXPECT_EQ(channel.requests, std::vector<std::string>(4, channel.requests.at(0)));
    EXPECT_EQ(t1->GetQuality(), OPC_QUALITY_COMM_FAILURE);
    EXPECT_EQ(motor->GetQuality(), OPC_QUALITY_COMM_FAILURE);
    EXPECT_FALSE(device.GetConnected());
    EXPECT_EQ(channel.Queued(), 0u);  // every block waits its try delay
}

TEST_F(TCryoFixture, StatusStepOutOfRangeNullsStepTags) {
    TCryoTag* motor = Bind("Статусы и управление.CryopumpMotor");
    TCryoTag* cool = Bind("Статусы и управление.CoolDownFull");
    TCryoTag* regen = Bind("Статусы и управление.Regeneration");
    for (int step : {13, 0, 44}) {
        SCOPED_TRACE(step);
        replies["]C?"] = Reply(std::string("A") + char(0x21) + char(0x40 | (step & 0x3F)) +
                               char(0x30 | (step >> 6)) + "00000");
        device.Start(true);
        Run(1);
        EXPECT_EQ(motor->GetValue(), TVariant(true));
        EXPECT_EQ(regen->GetValue(), TVariant(true));
        EXPECT_EQ(cool->GetValue().IsNull(), step != 13);
        if (step == 13) {
            EXPECT_EQ(cool->GetValue(), TVariant(true));
        }
        device.Stop();
    }
}

TEST_F(TCryoFixture, WritesByLetter) {
    TCryoTag* motor = Bind("Статусы и управление.CryopumpMotor");
    TCryoTag* fast = Bind("Статусы и управление.RegStartFast");
    TCryoTag* power = Bind("Уставки.PowerFailRecAct");
    TCryoTag* interlock = Bind("Уставки.RValveInterlock");
    replies["]C?"] = Reply(std::string("A") + char(0x20) + "@000000");
    replies["A1"] = Text("$A0\r");
    replies["N2"] = Text("$A0\r");
    replies["i?"] = Reply("A1");
    replies["PA?"] = Reply("A0");
    device.Start(true);
    Run(4);

    channel.requests.clear();
    EXPECT_EQ(Write(motor, TVariant(true)), HR_S_OK);
    ASSERT_FALSE(channel.requests.empty());
    EXPECT_EQ(channel.requests[0], "$P01A1S\r");
    // Acknowledged: the status is asked again at once.
    Run(1);
    ASSERT_GE(channel.requests.size(), 2u);
    EXPECT_EQ(channel.requests[1].substr(0, 7), "$P01]C?");

    channel.requests.clear();
    EXPECT_EQ(Write(fast, TVariant(true)), HR_S_OK);
    EXPECT_EQ(channel.requests.at(0), "$P01N2a\r");

    channel.requests.clear();
    EXPECT_EQ(Write(power, TVariant(5)), HR_E_FAIL);
    EXPECT_TRUE(logs.Capture().WaitFor("Неверный код команды \"Power Fail Recovery\": 5", 1));
    EXPECT_EQ(Write(interlock, TVariant(true)), HR_E_FAIL);
    EXPECT_TRUE(
        logs.Capture().WaitFor("Ошибка при формировании команды записи для тега \"Насос.G.RValveInterlock\": "
                               "Параметр \"RValveInterlock\" не поддерживает запись",
                               1));
    for (const std::string& r : channel.requests) {
        EXPECT_EQ(r.substr(0, 5), "$P01]") << "nothing but reads";
    }
}

}  // namespace
}  // namespace orvik
