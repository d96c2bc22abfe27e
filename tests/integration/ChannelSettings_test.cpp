// A running channel's settings as tags: the configuration file gives a serial channel on a pty with
// a Modbus slave behind it, a TCP client channel that publishes its settings and one that does not;
// clients read and write "_System.Channels.<name>.Settings.*" while the run is on.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "channels/ChannelsDevice.h"
#include "channels/ComPort.h"
#include "foundation/OPCQuality.h"
#include "tests/support/DeviceWrite.h"
#include "tests/support/InProcessRun.h"
#include "tests/support/ModbusServer.h"
#include "tests/support/TestSupport.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

constexpr const char* Prefix = "_System.Channels.Канал №1.Settings.";

std::string ConfigText(const std::string& port, std::uint16_t tcpPort) {
    std::string tags;
    for (const char* n : {"0", "1"})
        tags += std::string("<tag name=\"R") + n +
                "\" type=\"18\" group=\"Registers\" period=\"100\" rperiod=\"100\" access=\"0\" addr=\"" + n +
                "\" waddr=\"" + n + "\" space=\"2\" size=\"1\"/>\n";
    return "<root>\n<channels>\n"
           "<channel name=\"Канал №1\" type=\"serial\" port=\"" +
           port +
           "\" baud=\"19200\" parity=\"0\" bits=\"0\" timeout=\"1000\" interval=\"20\" delay=\"0\" "
           "enableopc=\"True\" enable_poll=\"True\"/>\n"
           "<channel name=\"Канал №2\" type=\"ethernet\" host=\"127.0.0.1\" port=\"" +
           std::to_string(tcpPort) +
           "\" timeout=\"1000\" enableopc=\"True\"/>\n"
           "<channel name=\"Канал №3\" type=\"ethernet\" host=\"127.0.0.1\" port=\"502\" "
           "enableopc=\"False\"/>\n"
           "</channels>\n<groups/>\n<devices>\n"
           "<device type=\"modbus\" name=\"Slave\" enable=\"True\" channel=\"Канал №1\" usechannel=\"True\" "
           "id=\"1\" rtuoverip=\"False\" rrtuoverip=\"False\" maxregs=\"125\" maxbits=\"2000\">\n"
           "<groups>\n<group name=\"Registers\"/>\n</groups>\n<blocks>\n"
           "<block name=\"Блок №1\" period=\"100\" rperiod=\"100\" enable=\"True\" trycount=\"3\" "
           "trydelay=\"2000\" startreg=\"0\" endreg=\"1\" count=\"2\" cmd=\"3\" fixed=\"False\"/>\n"
           "</blocks>\n<tags>\n" +
           tags + "</tags>\n</device>\n</devices>\n</root>\n";
}

TDevice* FindDevice(TConfiguration& config, const std::string& name) {
    const long index = config.GetDevices().FindDeviceByFullName(name);
    return index < 0 ? nullptr : config.GetDevices().GetDevice(static_cast<std::size_t>(index));
}

TEST(ChannelSettings, ARunPublishesItsChannelsSettingsAndClientsChangeTheRunningChannel) {
    const std::string root = test::MakeTempDir("chansettings");
    test::TModbusServer slave(test::TModbusServer::TMode::mRtuPty);
    slave.SetRegister(0, 11);
    slave.SetRegister(1, 22);
    slave.Start();
    const std::string port = slave.GetSlavePath();
    const std::string desc = "Канал №1 (" + port + ")";
    const std::uint16_t tcpPort = test::UnusedTcpPort();

    test::TInProcessRun run;
    TConfiguration& config = run.Config;
    const std::string path = root + "/settings.cfx";
    test::WriteFile(path, ConfigText(port, tcpPort));
    ASSERT_TRUE(config.LoadConfig(path));
    config.GetOPCUAServers().Clear();  // no OPC UA server here: tests run side by side
    TDevice* slaveDevice = FindDevice(config, "Slave");
    ASSERT_NE(slaveDevice, nullptr);
    TChannel* channel = config.GetChannels().GetChannel(config.GetChannels().FindChannelByName("Канал №1"));
    ASSERT_NE(channel, nullptr);

    auto tag = [&](const std::string& name) { return config.GetTagsList().FindTagByFullName(Prefix + name); };
    auto polled = [&] {
        TTag* r1 = config.GetTagsList().FindTagByFullName("Slave.Registers.R1");
        return r1 && r1->GetQuality() == OPC_QUALITY_GOOD && VarSameValue(r1->GetValue(), TVariant(22));
    };

    AppState().StartSequence(false);
    ASSERT_TRUE(test::WaitUntil(polled, 60s, 10ms));

    // The configured values, good, under the device's "Settings" group; none for the channel that
    // does not publish its settings.
    struct Shown {
        const char* Name;
        TVariant Value;
    };
    for (const Shown& s : std::vector<Shown>{{"Timeout", TVariant(1000)},
                                             {"Delay", TVariant(0)},
                                             {"Interval", TVariant(20)},
                                             {"Enable", TVariant(true)},
                                             {"COM", TVariant(port)},
                                             {"BaudRate", TVariant(19200)},
                                             {"Parity", TVariant(0)},
                                             {"StopBits", TVariant(0)},
                                             {"EnableDisconnect", TVariant(false)}}) {
        TTag* t = tag(s.Name);
        ASSERT_NE(t, nullptr) << s.Name;
        EXPECT_EQ(t->GetQuality(), OPC_QUALITY_GOOD) << s.Name;
        EXPECT_TRUE(VarSameValue(t->GetValue(), s.Value)) << s.Name << ": " << VarToStr(t->GetValue());
    }
    TTag* tcpPortTag = config.GetTagsList().FindTagByFullName("_System.Channels.Канал №2.Settings.Port");
    ASSERT_NE(tcpPortTag, nullptr);
    EXPECT_TRUE(VarSameValue(tcpPortTag->GetValue(), TVariant(tcpPort)));
    EXPECT_EQ(FindDevice(config, "_System.Channels.Канал №3"), nullptr);
    TDevice* settings = FindDevice(config, "_System.Channels.Канал №1");
    TDevice* tcpSettings = FindDevice(config, "_System.Channels.Канал №2");
    ASSERT_NE(settings, nullptr);
    ASSERT_NE(tcpSettings, nullptr);

    // Bad values fail one by one; the tags and the channels keep theirs and polling goes on.
    EXPECT_EQ(test::WriteTag(*settings, tag("COM"), TVariant("/etc/passwd")), HR_E_FAIL);
    EXPECT_EQ(test::WriteTag(*settings, tag("Timeout"), TVariant("abc")), HR_E_FAIL);
    EXPECT_EQ(test::WriteTag(*tcpSettings, tcpPortTag, TVariant(70000)), HR_E_FAIL);
    EXPECT_TRUE(
        run.Capture->Contains("Устройство \"_System.Channels.Канал №1\": запись значения \"/etc/passwd\" в "
                              "тег \"COM\" отклонена"));
    EXPECT_TRUE(VarSameValue(tag("COM")->GetValue(), TVariant(port)));
    EXPECT_TRUE(VarSameValue(tag("Timeout")->GetValue(), TVariant(1000)));
    EXPECT_TRUE(VarSameValue(tcpPortTag->GetValue(), TVariant(tcpPort)));
    EXPECT_EQ(channel->GetTimeout(), 1000u);
    const std::size_t requests = slave.GetRequests().size();
    EXPECT_TRUE(test::WaitUntil([&] { return slave.GetRequests().size() >= requests + 3; }, 60s, 10ms));

    // A shorter time-out reaches the running channel: a silent slave now ends each exchange after
    // about half a second instead of a second.
    EXPECT_EQ(test::WriteTag(*settings, tag("Timeout"), TVariant(500)), HR_S_OK);
    EXPECT_TRUE(run.Capture->WaitFor("Смена настроек в канале " + desc));
    EXPECT_EQ(channel->GetTimeout(), 500u);
    EXPECT_TRUE(VarSameValue(tag("Timeout")->GetValue(), TVariant(500)));
    slave.Stop();
    const std::string send = ";SEND;";
    const std::size_t sentBefore = run.Capture->Count(send, "Канал №1");
    ASSERT_TRUE(run.Capture->WaitFor(send, sentBefore + 6, 60000));
    const auto sends = run.Capture->Find(send, "Канал №1");
    // The first request after the stop may still have been answered: the gaps after it count.
    auto shortest = std::chrono::steady_clock::duration::max();
    for (std::size_t i = sentBefore + 2; i < sends.size(); ++i)
        shortest = std::min(shortest, sends[i].Time - sends[i - 1].Time);
    EXPECT_GE(shortest, 400ms);
    EXPECT_LT(shortest, 900ms);  // the configured 1000 ms would keep them a second apart

    AppState().StopSequence();
    EXPECT_EQ(FindDevice(config, "_System.Channels.Канал №1"), nullptr);
    EXPECT_EQ(FindDevice(config, "_System.Channels.Канал №2"), nullptr);
    EXPECT_EQ(config.GetTagsList().GetCount(), 0u);

    // The next run starts from the configured settings again.
    slave.Start();
    AppState().StartSequence(false);
    ASSERT_TRUE(test::WaitUntil(polled, 60s, 10ms));
    settings = FindDevice(config, "_System.Channels.Канал №1");
    ASSERT_NE(settings, nullptr);
    EXPECT_TRUE(VarSameValue(tag("Timeout")->GetValue(), TVariant(1000)));
    EXPECT_EQ(channel->GetTimeout(), 1000u);

    // Polling off: the channel says so, lets go of its port, and its devices show Enable false.
    run.Capture->Take();
    EXPECT_EQ(test::WriteTag(*settings, tag("Enable"), TVariant(false)), HR_S_OK);
    EXPECT_TRUE(run.Capture->WaitFor("Запрещен опрос всех устройств на канале \"" + desc + "\""));
    EXPECT_TRUE(run.Capture->WaitFor("Освобождение канала \"" + desc + "\""));
    EXPECT_TRUE(test::WaitUntil(
        [&] {
            TSystemTag* enable = slaveDevice->GetEnableTag();
            return enable && VarSameValue(enable->GetValue(), TVariant(false));
        },
        60s, 10ms));
    EXPECT_FALSE(channel->GetEnableDevices());
    AppState().StopSequence();
}

}  // namespace
}  // namespace orvik
