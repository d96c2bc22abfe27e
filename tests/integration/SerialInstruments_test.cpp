// Serial instruments end to end: a TRM138 meter and a CC-10 gauge, each simulated on a
// pseudo-terminal, polled by the server from a configuration file; values go to an MQTT broker and
// a write of an output comes back from it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/integration/BrokerRun.h"
#include "tests/support/Mosquitto.h"
#include "tests/support/Process.h"
#include "tests/support/TestSupport.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

TEST(SerialInstruments, ValuesReachTheBrokerAndAWriteTurnsTheOutputOn) {
    const std::string root = test::MakeTempDir("instruments");
    test::TMosquitto mosq;
    mosq.Start();
    test::TChildProcess owen, televac, server;
    owen.Start(ORVIK_OWEN_SIM, {"--seconds", "120"}, {}, root + "/owen.txt");
    televac.Start(ORVIK_TELEVAC_SIM, {"--noise", "--seconds", "120"}, {}, root + "/televac.txt");
    const std::string owenPort = test::WaitLine(root + "/owen.txt", "owen-sim: pty ");
    const std::string televacPort = test::WaitLine(root + "/televac.txt", "televac-sim: pty ");
    ASSERT_FALSE(owenPort.empty());
    ASSERT_FALSE(televacPort.empty());

    const std::string devices =
        test::GroupDevice(
            "trm138", "TRM", "Овен",
            test::GroupTag("Имя", "8", "intname=\"Общие.Название прибора\"", "owen/name", false) +
                test::GroupTag("Вход1", "4", "intname=\"Состояния входов.Вход 1\"", "owen/in1", false) +
                test::GroupTag("Выход3", "11", "intname=\"Состояния выходов.Выход 3\"", "owen/out3", true),
            "addrsize=\"11\"") +
        test::GroupDevice("cc10", "CC", "Вакуум",
                          test::GroupTag("P", "5", "intname=\"Состояние.Давление\"", "vac/p", false));
    // The exchange records go to the log file only when the settings ask for them.
    std::filesystem::create_directories(root + "/Orvik");
    test::WriteFile(root + "/Orvik/settings.xml",
                    "<root><enablelogs>True</enablelogs><savepoll>True</savepoll></root>");
    test::StartServer(
        server, root, "instruments.cfx",
        test::BrokerConfig(test::SerialChannel("Овен", owenPort) + test::SerialChannel("Вакуум", televacPort),
                           mosq.GetPort(), devices));

    const auto published = [&](const std::string& topic, const test::TPayloadCheck& ok) {
        return test::WaitPublished(mosq, topic, ok);
    };
    const auto number = [](double expected) { return test::NumberNear(expected, 1e-9); };
    EXPECT_TRUE(published("owen/name/state", [](const std::string& t) { return t == "ТРМ138"; }))
        << test::ReadFile(root + "/out.txt");
    EXPECT_TRUE(published("owen/in1/state", number(20.5)));
    EXPECT_TRUE(published("vac/p/state", number(0.0025)));

    // The name request of address 1 in the traffic log.
    auto logs = [&] {
        std::string text;
        for (const auto& entry : std::filesystem::directory_iterator(root + "/Orvik/logs"))
            text += test::ReadFile(entry.path().string());
        return text;
    };
    const std::string send = owenPort + ";SEND;14;23 47 47 4A 47 54 4D 4F 48 4B 4C 51 53 0D";
    EXPECT_TRUE(test::WaitUntil([&] { return logs().find(send) != std::string::npos; }, 60s, 50ms)) << logs();

    ASSERT_TRUE(mosq.PublishText("owen/out3/set", "1"));
    EXPECT_TRUE(test::WaitForText(root + "/owen.txt", "owen-sim: output 3 on", 30s))
        << test::ReadFile(root + "/out.txt");

    EXPECT_EQ(test::StopServer(server), 0);
    owen.Signal(SIGTERM);
    televac.Signal(SIGTERM);
    owen.Wait(10s);
    televac.Wait(10s);
}

}  // namespace
}  // namespace orvik
