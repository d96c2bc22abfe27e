// Serial instruments end to end: a TRM138 meter and a CC-10 gauge, each simulated on a
// pseudo-terminal, polled by the server from a configuration file; values go to an MQTT broker and
// a write of an output comes back from it.
#include <gtest/gtest.h>
#include <signal.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>

#include "tests/integration/InProcessRun.h"
#include "tests/support/Mosquitto.h"
#include "tests/support/Process.h"
#include "tests/support/TestSupport.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

// The rest of the line after prefix in a file, once the line is whole; empty after 20 s.
std::string WaitLine(const std::string& file, const std::string& prefix) {
    std::string line;
    test::WaitUntil(
        [&] {
            const std::string text = test::ReadFile(file);
            const auto at = text.find(prefix);
            if (at == std::string::npos || text.find('\n', at) == std::string::npos) return false;
            line = text.substr(at + prefix.size(), text.find('\n', at) - at - prefix.size());
            return true;
        },
        20s, 20ms);
    return line;
}

std::string Tag(const std::string& name, const std::string& type, const std::string& intName,
                const std::string& topic, bool subscribe) {
    return "<tag name=\"" + name + "\" type=\"" + type +
           "\" group=\"G\" period=\"300\" rperiod=\"300\" access=\"" + (subscribe ? "0" : "1") +
           "\" intname=\"" + intName + "\" broker=\"B1\" topic=\"" + topic +
           "\" publish=\"True\" subscribe=\"" + (subscribe ? "True" : "False") +
           "\" mqtt_type=\"8\" mqtt_string_type=\"2\" mqtt_retain=\"True\" mqttpubsuf=\"state\" "
           "mqttsubsuf=\"set\"/>";
}

std::string Channel(const std::string& name, const std::string& port) {
    return "<channel name=\"" + name + "\" type=\"serial\" port=\"" + port +
           "\" baud=\"9600\" timeout=\"500\" interval=\"30\" delay=\"0\"/>";
}

std::string Device(const std::string& type, const std::string& name, const std::string& channel,
                   const std::string& keys, const std::string& tags) {
    return "<device type=\"" + type + "\" name=\"" + name + "\" enable=\"True\" channel=\"" + channel +
           "\" usechannel=\"True\" id=\"1\" trydelay=\"1000\" trycount=\"2\" " + keys +
           "><groups><group name=\"G\"/></groups><tags>" + tags + "</tags></device>";
}

TEST(SerialInstruments, ValuesReachTheBrokerAndAWriteTurnsTheOutputOn) {
    const std::string root = test::MakeTempDir("instruments");
    test::TMosquitto mosq;
    mosq.Start();
    test::TChildProcess owen, televac, server;
    owen.Start(ORVIK_OWEN_SIM, {"--seconds", "120"}, {}, root + "/owen.txt");
    televac.Start(ORVIK_TELEVAC_SIM, {"--noise", "--seconds", "120"}, {}, root + "/televac.txt");
    const std::string owenPort = WaitLine(root + "/owen.txt", "owen-sim: pty ");
    const std::string televacPort = WaitLine(root + "/televac.txt", "televac-sim: pty ");
    ASSERT_FALSE(owenPort.empty());
    ASSERT_FALSE(televacPort.empty());

    const std::string config =
        "<root><channels>" + Channel("Овен", owenPort) + Channel("Вакуум", televacPort) +
        "</channels><mqttbrokers><broker name=\"B1\" host=\"127.0.0.1\" port=\"" +
        std::to_string(mosq.GetPort()) + "\"/></mqttbrokers><groups/><devices>" +
        Device("trm138", "TRM", "Овен", "addrsize=\"11\"",
               Tag("Имя", "8", "Общие.Название прибора", "owen/name", false) +
                   Tag("Вход1", "4", "Состояния входов.Вход 1", "owen/in1", false) +
                   Tag("Выход3", "11", "Состояния выходов.Выход 3", "owen/out3", true)) +
        Device("cc10", "CC", "Вакуум", "", Tag("P", "5", "Состояние.Давление", "vac/p", false)) +
        "</devices></root>";
    const std::string file = root + "/instruments.cfx";
    test::WriteFile(file, config);
    // The exchange records go to the log file only when the settings ask for them.
    std::filesystem::create_directories(root + "/Orvik");
    test::WriteFile(root + "/Orvik/settings.xml",
                    "<root><enablelogs>True</enablelogs><savepoll>True</savepoll></root>");
    server.Start(ORVIK_BINARY, {"-SERVICE", "-CONFIG:" + file},
                 {{"ALLUSERSPROFILE", root}, {"ORVIK_UNIT_DIR", root + "/units"}}, root + "/out.txt");

    const auto published = [&](const std::string& topic, const std::function<bool(const std::string&)>& ok) {
        return test::WaitUntil([&] { return ok(mosq.SubscribeOne(topic, "%p", 1)); }, 30s, 100ms);
    };
    const auto number = [](double expected) {
        return [expected](const std::string& text) {
            double value = 0;
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
            return ec == std::errc() && end == text.data() + text.size() && std::abs(value - expected) < 1e-9;
        };
    };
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
    EXPECT_TRUE(test::WaitUntil([&] { return logs().find(send) != std::string::npos; }, 30s, 50ms)) << logs();

    ASSERT_TRUE(mosq.PublishText("owen/out3/set", "1"));
    EXPECT_TRUE(test::WaitForText(root + "/owen.txt", "owen-sim: output 3 on", 30s))
        << test::ReadFile(root + "/out.txt");

    server.Signal(SIGINT);
    EXPECT_EQ(server.Wait(30s), 0);
    owen.Signal(SIGTERM);
    televac.Signal(SIGTERM);
    owen.Wait(10s);
    televac.Wait(10s);
}

}  // namespace
}  // namespace orvik
