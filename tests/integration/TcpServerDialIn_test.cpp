// A device that calls in: the server listens on a TCP server channel read from its configuration
// keys, the Modbus simulator dials in as a modem would and serves RTU frames over the connection,
// and the device's tags fill from it. All in one process but the simulator.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "channels/ChannelsList.h"
#include "core/OPCQuality.h"
#include "foundation/XmlUnit.h"
#include "tests/integration/InProcessRun.h"
#include "tests/support/Process.h"
#include "tests/support/TcpTestClient.h"
#include "tests/support/TestSupport.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

TEST(TcpServerDialIn, TheSimulatorCallsInAndTheTagsFillWhileASilentCallerIsDropped) {
    const std::string root = test::MakeTempDir("dialin");
    const std::uint16_t port = test::UnusedTcpPort();
    const std::string p = std::to_string(port);
    test::TInProcessRun run;
    TConfiguration& config = run.Config;
    config.GetOPCUAServers().Clear();  // no OPC UA server here: tests run side by side

    TXmlDocument doc;
    LoadXmlText(doc, "<channels><channel type=\"tcpserver\" name=\"Канал №3\" port=\"" + p +
                         "\" bindaddr=\"127.0.0.1\" inactivetime=\"2\" timeout=\"1000\" interval=\"20\" "
                         "delay=\"0\"/></channels>");
    config.GetChannels().LoadSettings(doc.document_element(), nullptr);
    ASSERT_EQ(config.GetChannels().GetCount(), 1u);
    TChannel* channel = config.GetChannels().GetChannel(0);
    ASSERT_EQ(channel->GetChannelType(), ctEthernetServer);

    auto [device, g] = run.MakeModbusDevice(channel);
    device->SetRTUOverIP(0, true);
    device->FDefPeriod = {200, 200};
    std::vector<TModbusRegister*> tags;
    for (int i = 0; i < 10; ++i) {
        auto tag = std::make_unique<TModbusRegister>();
        tag->SetName("R" + std::to_string(i));
        tag->SetVarType(varWord);
        tag->FSpaceType = TModbusSpaceType::msRHR;
        tag->FAddr = static_cast<std::uint16_t>(i);
        tag->FWriteAddr = static_cast<std::uint16_t>(i);
        tag->SetGroup(g);
        tags.push_back(tag.get());
        device->AddTag(tag.release());
    }
    config.GetDevices().Add(std::move(device));
    config.GetDevices().UpdateTagsNames();

    AppState().StartSequence(false);
    const std::string desc = "Канал №3 (" + p + ")";
    ASSERT_TRUE(run.Capture->WaitFor("Канал \"" + desc + "\": Порт " + p + " успешно открыт"));

    const std::string simOut = root + "/sim.txt";
    test::TChildProcess sim;
    sim.Start(ORVIK_MODBUS_SIM,
              {"--dial", "127.0.0.1:" + p, "--slave", "1", "--regs",
               "0=1,1=2,2=3,3=4,4=5,5=6,6=7,7=8,8=9,9=10", "--seconds", "120"},
              {}, simOut);
    ASSERT_TRUE(test::WaitForText(simOut, "modbus-sim: connected 127.0.0.1:", 20s)) << test::ReadFile(simOut);
    const std::string simText = test::ReadFile(simOut);
    const auto at = simText.find("connected ") + 10;
    const std::string simPeer = simText.substr(at, simText.find('\n', at) - at);
    EXPECT_TRUE(
        run.Capture->WaitFor("Подключение TCP клиента \"" + simPeer + "\" к каналу \"" + desc + "\""));

    auto allGood = [&] {
        for (int i = 0; i < 10; ++i)
            if (tags[i]->GetQuality() != OPC_QUALITY_GOOD ||
                !VarSameValue(tags[i]->GetValue(), TVariant(i + 1)))
                return false;
        return true;
    };
    ASSERT_TRUE(test::WaitUntil(allGood, 15s, 10ms));
    EXPECT_GE(run.Capture->Count("*:" + p + ";SEND;8;01 03 00 00 00 0A C5 CD", "Канал №3"), 1u);
    EXPECT_GE(
        run.Capture->Count("*:" + p +
                               ";REC;25;01 03 14 00 01 00 02 00 03 00 04 00 05 00 06 00 07 00 08 00 09 00 0A "
                               "8F 16",
                           "Канал №3"),
        1u);

    // A second caller that never says anything is dropped after the limit; the simulator talks on.
    test::TTcpTestClient silent(port);
    ASSERT_TRUE(silent.IsConnected());
    const std::string q = silent.GetLocalText();
    EXPECT_TRUE(run.Capture->WaitFor("No activity from TCP client " + q + ", 3 sec. (более 2)", 1, 10000));
    EXPECT_TRUE(run.Capture->WaitFor("Forced disconnecting with TCP client " + q));
    EXPECT_TRUE(run.Capture->WaitFor("Отключение TCP клиента \"" + q + "\" от канала \"" + desc + "\""));
    EXPECT_TRUE(silent.WaitClosed(3000));
    EXPECT_TRUE(test::WaitUntil(allGood, 3s, 10ms));
    EXPECT_EQ(run.Capture->Count("No activity from TCP client " + simPeer), 0u);
    EXPECT_EQ(run.Capture->Count("Отключение TCP клиента \"" + simPeer + "\""), 0u);

    AppState().StopSequence();
    sim.Signal(SIGTERM);
    sim.Wait(10s);
}

}  // namespace
}  // namespace orvik
