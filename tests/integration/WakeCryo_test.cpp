// The RT-2010 controller (WAKE) and the cryopump controller end to end: each simulated on a
// pseudo-terminal, polled by the server from a configuration file; values reach an MQTT broker
// and a write of the controller's clock hour comes back from it.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <string>

#include "tests/integration/InProcessRun.h"
#include "tests/support/Mosquitto.h"
#include "tests/support/Process.h"
#include "tests/support/PtySim.h"
#include "tests/support/TestSupport.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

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
                   const std::string& tags) {
    return "<device type=\"" + type + "\" name=\"" + name + "\" enable=\"True\" channel=\"" + channel +
           "\" usechannel=\"True\" id=\"1\" trydelay=\"1000\" trycount=\"2\"><groups><group "
           "name=\"G\"/></groups><tags>" +
           tags + "</tags></device>";
}

TEST(WakeCryo, ValuesReachTheBrokerAndAClockWriteReachesTheController) {
    const std::string root = test::MakeTempDir("wakecryo");
    test::TMosquitto mosq;
    mosq.Start();
    test::TPtySim wake(ORVIK_WAKE_SIM, "wake-sim", {"--seconds", "120"});
    test::TPtySim cryo(ORVIK_CRYO_SIM, "cryo-sim", {"--noise", "--seconds", "120"});
    ASSERT_FALSE(wake.Path().empty());
    ASSERT_FALSE(cryo.Path().empty());

    const std::string config =
        "<root><channels>" + Channel("WAKE", wake.Path()) + Channel("Крио", cryo.Path()) +
        "</channels><mqttbrokers><broker name=\"B1\" host=\"127.0.0.1\" port=\"" +
        std::to_string(mosq.GetPort()) + "\"/></mqttbrokers><groups/><devices>" +
        Device("rt2010", "RT", "WAKE",
               Tag("Инфо", "8", "Общие параметры.Строка информации", "rt/info", false) +
                   Tag("Прямая", "3", "Состояние регулятора №1.Температура прямой воды", "rt/direct", false) +
                   Tag("Час", "17", "Дата и время.Час", "rt/hour", true)) +
        Device("kdcppump", "Насос", "Крио",
               Tag("T1", "5", "Общие параметры.T1", "cryo/t1", false) +
                   Tag("Мотор", "11", "Статусы и управление.CryopumpMotor", "cryo/motor", false)) +
        "</devices></root>";
    const std::string file = root + "/wakecryo.cfx";
    test::WriteFile(file, config);
    test::TChildProcess server;
    server.Start(ORVIK_BINARY, {"-SERVICE", "-CONFIG:" + file},
                 {{"ALLUSERSPROFILE", root}, {"ORVIK_UNIT_DIR", root + "/units"}}, root + "/out.txt");

    const auto published = [&](const std::string& topic, std::initializer_list<std::string> expected) {
        return test::WaitUntil(
            [&] {
                const std::string text = mosq.SubscribeOne(topic, "%p", 1);
                return std::find(expected.begin(), expected.end(), text) != expected.end();
            },
            30s, 100ms);
    };
    EXPECT_TRUE(published("rt/info/state", {"RT-2010 v1"})) << test::ReadFile(root + "/out.txt");
    EXPECT_TRUE(published("rt/direct/state", {"650"}));
    EXPECT_TRUE(published("rt/hour/state", {"12"}));
    EXPECT_TRUE(test::WaitUntil(
        [&] {
            const std::string text = mosq.SubscribeOne("cryo/t1/state", "%p", 1);
            double value = 0;
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
            return ec == std::errc() && end == text.data() + text.size() && value == 15.5;
        },
        30s, 100ms));
    EXPECT_TRUE(published("cryo/motor/state", {"true", "True", "1"}));

    ASSERT_TRUE(mosq.PublishText("rt/hour/set", "13"));
    EXPECT_TRUE(wake.WaitOutput("wake-sim: clock 13:", 30s)) << test::ReadFile(root + "/out.txt");

    server.Signal(SIGINT);
    EXPECT_EQ(server.Wait(30s), 0);
}

}  // namespace
}  // namespace orvik
