// The RT-2010 controller (WAKE) and the cryopump controller end to end: each simulated on a
// pseudo-terminal, polled by the server from a configuration file; values reach an MQTT broker
// and a write of the controller's clock hour comes back from it.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <string>

#include "tests/integration/BrokerRun.h"
#include "tests/support/Mosquitto.h"
#include "tests/support/Process.h"
#include "tests/support/PtySim.h"
#include "tests/support/TestSupport.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

TEST(WakeCryo, ValuesReachTheBrokerAndAClockWriteReachesTheController) {
    const std::string root = test::MakeTempDir("wakecryo");
    test::TMosquitto mosq;
    mosq.Start();
    // The simulators come first because the paths of their pseudo-terminals go into the channel
    // configuration. An empty path means there is nothing to connect to, so the checks below are
    // fatal.
    test::TPtySim wake(ORVIK_WAKE_SIM, "wake-sim", {"--seconds", "120"});
    test::TPtySim cryo(ORVIK_CRYO_SIM, "cryo-sim", {"--noise", "--seconds", "120"});
    ASSERT_FALSE(wake.Path().empty());
    ASSERT_FALSE(cryo.Path().empty());

    // "WAKE" and "Крио" must match the names of the serial channels passed to BrokerConfig. The
    // hour is the one tag created with a final true, and the one the test later writes through its
    // set topic.
    const std::string devices =
        test::GroupDevice(
            "rt2010", "RT", "WAKE",
            test::GroupTag("Инфо", "8", "intname=\"Общие параметры.Строка информации\"", "rt/info", false) +
                test::GroupTag("Прямая", "3", "intname=\"Состояние регулятора №1.Температура прямой воды\"",
                               "rt/direct", false) +
                test::GroupTag("Час", "17", "intname=\"Дата и время.Час\"", "rt/hour", true)) +
        test::GroupDevice("kdcppump", "Насос", "Крио",
                          test::GroupTag("T1", "5", "intname=\"Общие параметры.T1\"", "cryo/t1", false) +
                              test::GroupTag("Мотор", "11", "intname=\"Статусы и управление.CryopumpMotor\"",
                                             "cryo/motor", false));
    test::TChildProcess server;
    test::StartServer(server, root, "wakecryo.cfx",
                      test::BrokerConfig(
                          test::SerialChannel("WAKE", wake.Path()) + test::SerialChannel("Крио", cryo.Path()),
                          mosq.GetPort(), devices));

    // Accepts a topic once its text equals one of the listed spellings. The motor state, for
    // instance, may arrive as true, True or 1.
    const auto published = [&](const std::string& topic, std::initializer_list<std::string> expected) {
        return test::WaitPublished(mosq, topic, [&](const std::string& text) {
            return std::find(expected.begin(), expected.end(), text) != expected.end();
        });
    };
    EXPECT_TRUE(published("rt/info/state", {"RT-2010 v1"})) << test::ReadFile(root + "/out.txt");
    EXPECT_TRUE(published("rt/direct/state", {"650"}));
    EXPECT_TRUE(published("rt/hour/state", {"12"}));
    // The temperature is compared as a number, so its text form does not matter. Exact equality
    // works because 15.5 has an exact binary representation.
    EXPECT_TRUE(
        test::WaitPublished(mosq, "cryo/t1/state", test::NumberThat([](double v) { return v == 15.5; })));
    EXPECT_TRUE(published("cryo/motor/state", {"true", "True", "1"}));

    // The hour was seen as 12 above, so 13 is a real change. Its arrival is checked in the
    // simulator's own output, which shows that the write went down the line and not merely back to
    // the broker.
    ASSERT_TRUE(mosq.PublishText("rt/hour/set", "13"));
    EXPECT_TRUE(wake.WaitOutput("wake-sim: clock 13:", 60s)) << test::ReadFile(root + "/out.txt");

    EXPECT_EQ(test::StopServer(server), 0);
}

}  // namespace
}  // namespace orvik
