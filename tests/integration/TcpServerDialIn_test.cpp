// A device that calls in: the server listens on a TCP server channel read from its configuration
// keys, the Modbus simulator dials in as a modem would and serves RTU frames over the connection,
// and the device's tags fill from it. All in one process but the simulator.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "channels/ChannelsList.h"
#include "foundation/OPCQuality.h"
#include "foundation/XmlUnit.h"
#include "tests/support/InProcessRun.h"
#include "tests/support/Mosquitto.h"
#include "tests/support/Process.h"
#include "tests/support/TcpTestClient.h"
#include "tests/support/TestSupport.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

TEST(TcpServerDialIn, TheSimulatorCallsInAndTheTagsFillWhileASilentCallerIsDropped) {
    const std::string root = test::MakeTempDir("dialin");
    // The port is picked before the channel exists because its number goes into the configuration
    // text, the simulator's dial address and the expected log lines alike.
    const std::uint16_t port = test::UnusedTcpPort();
    const std::string p = std::to_string(port);
    test::TInProcessRun run;
    TConfiguration& config = run.Config;
    config.GetOPCUAServers().Clear();  // no OPC UA server here: tests run side by side

    TXmlDocument doc;
    // An inactivetime of 2 is the limit the silent caller runs into further down. The simulator
    // shares the channel and the limit, so it has to stay active to keep its connection.
    LoadXmlText(doc, "<channels><channel type=\"tcpserver\" name=\"Канал №3\" port=\"" + p +
                         "\" bindaddr=\"127.0.0.1\" inactivetime=\"2\" timeout=\"1000\" interval=\"20\" "
                         "delay=\"0\"/></channels>");
    config.GetChannels().LoadSettings(doc.document_element(), nullptr);
    // These checks are fatal because the code below works on channel 0 and expects it to be a
    // listening one.
    ASSERT_EQ(config.GetChannels().GetCount(), 1u);
    TChannel* channel = config.GetChannels().GetChannel(0);
    ASSERT_EQ(channel->GetChannelType(), ctEthernetServer);

    auto [device, g] = run.MakeModbusDevice(channel);
    // With this set, the exchange uses RTU frames ending in a CRC although it travels over TCP.
    // The eight-byte request expected in the traffic records below depends on it.
    device->SetRTUOverIP(0, true);
    // Tags are polled again and again, not read once. That steady traffic is what sets the
    // simulator apart from the silent caller under the inactivity limit.
    device->FDefPeriod = {200, 200};
    // These pointers do not own the tags: ownership goes to the device through release(). They are
    // kept so that allGood can read values after the device has moved into the configuration.
    std::vector<TModbusRegister*> tags;
    for (int i = 0; i < 10; ++i) {
        auto tag = std::make_unique<TModbusRegister>();
        tag->SetName("R" + std::to_string(i));
        tag->SetVarType(varWord);
        tag->FSpaceType = TModbusSpaceType::msRHR;
        // Addresses 0 to 9 have no gaps, so one request for ten registers can cover all the tags.
        // The SEND record checked below is exactly that request.
        tag->FAddr = static_cast<std::uint16_t>(i);
        tag->FWriteAddr = static_cast<std::uint16_t>(i);
        tag->SetGroup(g);
        // The pointer has to be stored before release(), after which tag.get() would return null.
        tags.push_back(tag.get());
        device->AddTag(tag.release());
    }
    // From here the configuration holds the device, and the test no longer touches it through the
    // local variable.
    config.GetDevices().Add(std::move(device));
    config.GetDevices().UpdateTagsNames();

    AppState().StartSequence(false);
    // Log lines name the channel with its port in parentheses; with port 5020 this would be "Канал
    // №3 (5020)".
    const std::string desc = "Канал №3 (" + p + ")";
    // The simulator may be started only once the port is open, since a connection to a port nobody
    // listens on is refused.
    ASSERT_TRUE(run.Capture->WaitFor("Канал \"" + desc + "\": Порт " + p + " успешно открыт"));

    const std::string simOut = root + "/sim.txt";
    test::TChildProcess sim;
    // Register i is given the value i + 1, so register 0 holds 1 and register 9 holds 10. No
    // register holds zero, so a tag left at zero cannot pass for one that was read.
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

    // A tag counts as filled when its quality is good and its value is i + 1: tag R4 must read 5.
    // The first tag that fails either test ends the check, and WaitUntil then tries again.
    auto allGood = [&] {
        for (int i = 0; i < 10; ++i)
            if (tags[i]->GetQuality() != OPC_QUALITY_GOOD ||
                !VarSameValue(tags[i]->GetValue(), TVariant(i + 1)))
                return false;
        return true;
    };
    ASSERT_TRUE(test::WaitUntil(allGood, 60s, 10ms));
    // The request reads slave 01, function 03, start 00 00, count 00 0A (ten registers), then two
    // CRC bytes: 8 in all.
    EXPECT_GE(run.Capture->Count("*:" + p + ";SEND;8;01 03 00 00 00 0A C5 CD", "Канал №3"), 1u);
    // The reply carries a byte count of 14 hex, which is 20, for ten registers of two bytes. Three
    // header bytes, 20 data bytes and two CRC bytes make the 25 in the record.
    EXPECT_GE(
        run.Capture->Count("*:" + p +
                               ";REC;25;01 03 14 00 01 00 02 00 03 00 04 00 05 00 06 00 07 00 08 00 09 00 0A "
                               "8F 16",
                           "Канал №3"),
        1u);

    // A second caller that never says anything is dropped after the limit; the simulator talks on.
    test::TTcpTestClient silent(port);
    ASSERT_TRUE(silent.IsConnected());
    // The local address of this socket is what the server sees as its peer, so it picks out the
    // silent caller's log lines from the simulator's.
    const std::string q = silent.GetLocalText();
    // The limit has to be exceeded, not just reached: with a limit of 2 the expected message
    // reports 3 seconds.
    EXPECT_TRUE(run.Capture->WaitFor("No activity from TCP client " + q + ", 3 sec. (более 2)", 1, 10000));
    EXPECT_TRUE(run.Capture->WaitFor("Forced disconnecting with TCP client " + q));
    EXPECT_TRUE(run.Capture->WaitFor("Отключение TCP клиента \"" + q + "\" от канала \"" + desc + "\""));
    // The log shows only the server's view; this checks that the connection has really ended at
    // the caller's side.
    EXPECT_TRUE(silent.WaitClosed(3000));
    EXPECT_TRUE(test::WaitUntil(allGood, 60s, 10ms));
    // Both counts are taken before StopSequence, so a disconnection caused by the shutdown cannot
    // be mixed up with one caused by inactivity.
    EXPECT_EQ(run.Capture->Count("No activity from TCP client " + simPeer), 0u);
    EXPECT_EQ(run.Capture->Count("Отключение TCP клиента \"" + simPeer + "\""), 0u);

    // The polling side stops first, while the simulator is still there to answer it.
    AppState().StopSequence();
    sim.Signal(SIGTERM);
    sim.Wait(10s);
}

// The program as a service on a configuration file: the simulator calls in on the listening
// channel, the exchange shows in the traffic log and the values reach an MQTT broker.
TEST(TcpServerDialIn, TheServiceListensOnItsFileAndTheDialledInValuesReachTheBroker) {
    const std::string root = test::MakeTempDir("dialin-service");
    test::TMosquitto mosq;
    mosq.Start();
    const std::string p = std::to_string(test::UnusedTcpPort());

    std::string tags;
    for (int i = 0; i < 10; ++i) {
        const std::string n = std::to_string(i);
        // For i = 3 this gives tag R3 at address 3 with the topic dialin/R3. Retaining matters
        // because the test subscribes after values may already have been published, and a retained
        // message still reaches a late subscriber.
        tags += "<tag name=\"R" + n +
                "\" type=\"18\" group=\"Registers\" period=\"200\" rperiod=\"200\" access=\"0\" " +
                "addr=\"" + n + "\" waddr=\"" + n +
                "\" space=\"2\" size=\"1\" broker=\"B1\" topic=\"dialin/R" + n +
                "\" publish=\"True\" subscribe=\"False\" mqtt_type=\"8\" mqtt_retain=\"True\"/>\n";
    }
    const std::string config = root + "/dialin.cfx";
    // The sections refer to each other by name: the device to its channel, the tags to broker B1
    // and group Registers. The names must agree. The block spans registers 0 to 9 with command 3,
    // which gives the same ten-register read as in the first test.
    test::WriteFile(
        config,
        "<root>\n<channels>\n<channel name=\"Канал №3\" type=\"tcpserver\" port=\"" + p +
            "\" bindaddr=\"127.0.0.1\" timeout=\"1000\" interval=\"20\" delay=\"0\" inactivetime=\"0\" "
            "enableopc=\"True\" enable_poll=\"True\"/>\n</channels>\n"
            "<mqttbrokers>\n<broker name=\"B1\" host=\"127.0.0.1\" port=\"" +
            std::to_string(mosq.GetPort()) +
            "\" reconect_period=\"1000\"/>\n</mqttbrokers>\n"
            // Port 0: no OPC UA server, which this test does not use, on the default port or any.
            "<opcua idents=\"True\">\n<server port=\"0\"/>\n</opcua>\n"
            "<groups/>\n<devices>\n"
            "<device type=\"modbus\" name=\"Dialled\" enable=\"True\" channel=\"Канал №3\" "
            "usechannel=\"True\" "
            "id=\"1\" rtuoverip=\"True\" rrtuoverip=\"True\" maxregs=\"125\" maxbits=\"2000\">\n"
            "<groups>\n<group name=\"Registers\"/>\n</groups>\n<blocks>\n"
            "<block name=\"Блок №1\" period=\"200\" rperiod=\"200\" enable=\"True\" trycount=\"3\" "
            "trydelay=\"1000\" "
            "startreg=\"0\" endreg=\"9\" count=\"10\" cmd=\"3\" fixed=\"False\"/>\n</blocks>\n<tags>\n" +
            tags + "</tags>\n</device>\n</devices>\n</root>\n");
    // The exchange records go to the log file only when the settings ask for them.
    std::filesystem::create_directories(root + "/Orvik");
    test::WriteFile(root + "/Orvik/settings.xml",
                    "<root><enablelogs>True</enablelogs><savepoll>True</savepoll></root>");

    const std::string out = root + "/out.txt";
    test::TChildProcess server;
    // ALLUSERSPROFILE points the program at the temporary folder, where it finds the settings
    // written above and puts its logs. The settings must therefore exist before the start.
    server.Start(ORVIK_BINARY, {"-SERVICE", "-CONFIG:" + config},
                 {{"ALLUSERSPROFILE", root}, {"ORVIK_UNIT_DIR", root + "/units"}}, out);
    const std::string desc = "Канал №3 (" + p + ")";
    ASSERT_TRUE(test::WaitForText(out, "Канал \"" + desc + "\": Порт " + p + " успешно открыт", 30s))
        << test::ReadFile(out);

    const std::string simOut = root + "/sim.txt";
    test::TChildProcess sim;
    sim.Start(ORVIK_MODBUS_SIM,
              {"--dial", "127.0.0.1:" + p, "--slave", "1", "--regs",
               "0=1,1=2,2=3,3=4,4=5,5=6,6=7,7=8,8=9,9=10", "--seconds", "120"},
              {}, simOut);
    ASSERT_TRUE(test::WaitForText(simOut, "modbus-sim: connected 127.0.0.1:", 30s)) << test::ReadFile(simOut);
    const std::string simText = test::ReadFile(simOut);
    const auto at = simText.find("connected ") + 10;
    const std::string simPeer = simText.substr(at, simText.find('\n', at) - at);
    EXPECT_TRUE(
        test::WaitForText(out, "Подключение TCP клиента \"" + simPeer + "\" к каналу \"" + desc + "\"", 30s))
        << test::ReadFile(out);

    // Only good-quality (192) values are published, and each is kept by the broker.
    for (int i = 0; i < 10; ++i) {
        const std::string topic = "dialin/R" + std::to_string(i);
        // Each attempt subscribes afresh and takes one message, with %p printing just its payload.
        // Topic dialin/R4 must deliver "5".
        EXPECT_TRUE(test::WaitUntil(
            [&] { return mosq.SubscribeOne(topic, "%p", 1) == std::to_string(i + 1); }, 60s, 10ms))
            << topic << "\n"
            << test::ReadFile(out);
    }

    // The files are joined in whatever order the directory yields them, so records are searched
    // for one by one and nothing is concluded from their order.
    auto logs = [&] {
        std::string text;
        for (const auto& file : std::filesystem::directory_iterator(root + "/Orvik/logs"))
            text += test::ReadFile(file.path().string());
        return text;
    };
    // The asterisk is literal text, as find() knows no wildcards: the record names the listening
    // end and its port, not the caller's address.
    const std::string send = "*:" + p + ";SEND;8;01 03 00 00 00 0A C5 CD";
    const std::string rec =
        "*:" + p + ";REC;25;01 03 14 00 01 00 02 00 03 00 04 00 05 00 06 00 07 00 08 00 09 00 0A 8F 16";
    EXPECT_TRUE(test::WaitUntil(
        [&] {
            // Both records are looked for in one snapshot. The wait repeats because the files may
            // receive them later than the broker receives the values.
            const std::string text = logs();
            return text.find(send) != std::string::npos && text.find(rec) != std::string::npos;
        },
        60s, 50ms))
        << logs();

    server.Signal(SIGINT);
    // The exit code must be 0, so the server has to take the interrupt as a request for an orderly
    // stop.
    EXPECT_EQ(server.Wait(30s), 0) << test::ReadFile(out);
    sim.Signal(SIGTERM);
    sim.Wait(10s);
}

}  // namespace
}  // namespace orvik
