// DCON modules in a run: a serial channel on the pty of the module simulator, the processing
// thread, the traffic log.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "channels/ChannelTestSupport.h"
#include "channels/ComPort.h"
#include "channels/ExecuteThreadUnit.h"
#include "core/OPCQuality.h"
#include "core/SettingsUnit.h"
#include "drivers/dcon/DCONModules.h"
#include "tests/support/DeviceWrite.h"
#include "tests/support/PtySim.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TTag* Tag(TDevice& device, const std::string& name) {
    for (std::size_t i = 0; i < device.GetTags().GetCount(); ++i)
        if (TTag* tag = device.GetTags().GetItem(static_cast<long>(i)); tag->GetName() == name) return tag;
    return nullptr;
}

class DCONRun : public ::testing::Test {
protected:
    void SetUp() override { AppSettings().Reset(); }
    void TearDown() override {
        Processing.reset();
        if (Device) Device->Stop();
        if (Channel) Channel->Stop();
        Run.reset();
    }
    template <typename TDev>
    TDev& StartOn(const std::string& path) {
        Channel = std::make_unique<TSerialChannel>();
        Channel->SetName("Канал DCON");
        Channel->SetPortName(path);
        Channel->SetTimeout(300);
        Channel->SetInterval(10);
        auto device = std::make_unique<TDev>();
        device->Init();
        device->SetName("Модуль");
        device->SetChannel(0, Channel.get());
        device->UpdateTagsNames();
        auto& raw = *device;
        Device = std::move(device);
        Run = std::make_unique<test::TPollingRun>();
        Channel->Start();
        Device->Start(false);
        Processing = std::make_unique<TProcessDevicesThread>(std::vector<TDevice*>{Device.get()});
        Processing->Start();
        return raw;
    }
    std::string FirstSend(const std::string& path) {
        const auto sends = Log.Find(path + ";SEND;");
        return sends.empty() ? std::string() : sends[0].Text;
    }

    test::TChannelLogCapture Log;
    std::unique_ptr<test::TPollingRun> Run;
    std::unique_ptr<TSerialChannel> Channel;
    std::unique_ptr<TDevice> Device;
    std::unique_ptr<TProcessDevicesThread> Processing;
};

TEST_F(DCONRun, I7017ReadsTheSimulatorsInputs) {
    test::TPtySim sim(ORVIK_DCON_SIM, "dcon-sim", {"--module", "7017", "--seconds", "120"});
    ASSERT_FALSE(sim.Path().empty()) << sim.Output();
    auto& device = StartOn<TI7017Device>(sim.Path());
    ASSERT_TRUE(WaitUntil([&] { return Tag(device, "AI08")->GetQuality() == OPC_QUALITY_GOOD; }, 5s));
    EXPECT_FLOAT_EQ(Tag(device, "AI01")->GetValue().AsDouble(), -0.75f);
    EXPECT_FLOAT_EQ(Tag(device, "AI02")->GetValue().AsDouble(), 0.5f);
    EXPECT_FLOAT_EQ(Tag(device, "AI08")->GetValue().AsDouble(), 8.0f);
    ASSERT_TRUE(Log.WaitFor(";SEND;"));
    EXPECT_EQ(FirstSend(sim.Path()), sim.Path() + ";SEND;6;23 30 31 38 34 0D");
}

TEST_F(DCONRun, I7017LowerCaseChecksumIsACommunicationFailure) {
    test::TPtySim sim(ORVIK_DCON_SIM, "dcon-sim",
                      {"--module", "7017", "--fault", "badcrc", "--seconds", "120"});
    ASSERT_FALSE(sim.Path().empty()) << sim.Output();
    auto& device = StartOn<TI7017Device>(sim.Path());
    ASSERT_TRUE(
        WaitUntil([&] { return Tag(device, "AI01")->GetQuality() == OPC_QUALITY_COMM_FAILURE; }, 10s));
    EXPECT_TRUE(Log.WaitFor("Устройство \"Модуль\": Несовпадение контрольной суммы!.", 4));
    EXPECT_EQ(FirstSend(sim.Path()), sim.Path() + ";SEND;6;23 30 31 38 34 0D");
}

TEST_F(DCONRun, I7012WriteReachesTheSimulatorsOutputs) {
    test::TPtySim sim(ORVIK_DCON_SIM, "dcon-sim", {"--module", "7012", "--seconds", "120"});
    ASSERT_FALSE(sim.Path().empty()) << sim.Output();
    auto& device = StartOn<TI7012Device>(sim.Path());
    ASSERT_TRUE(WaitUntil([&] { return Tag(device, "DO02")->GetQuality() == OPC_QUALITY_GOOD; }, 5s));
    EXPECT_FALSE(Tag(device, "DO02")->GetValue().AsBool());
    EXPECT_EQ(test::WriteTag(device, Tag(device, "DO02"), TVariant(true)), HR_S_OK);
    EXPECT_TRUE(sim.WaitOutput("dcon-sim: outputs 0002", 5s)) << sim.Output();
    EXPECT_TRUE(Tag(device, "DO02")->GetValue().AsBool());
    // "@01DO02" and its checksum.
    EXPECT_GE(Log.Count(sim.Path() + ";SEND;10;40 30 31 44 4F 30 32 39 36 0D"), 1u);
}

}  // namespace
}  // namespace orvik
