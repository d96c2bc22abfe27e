// The SET-4TM family end to end: meters on 127.0.0.1 and on pseudo-terminals, each with its own
// simulator, polled by the server from a configuration file, their values at the MQTT broker and
// "Fix" written through the broker reaching the meter as its fixation command.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>

#include "tests/integration/MeterRun.h"
#include "tests/support/TestSupport.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

// A meter without stored passwords, its serial number published under prefix, its "Fix" taken
// from the broker.
std::string Set4tmMeter(const std::string& type, const std::string& name, const std::string& channel,
                        const std::string& prefix, const std::string& attributes) {
    return "<device type=\"" + type + "\" name=\"" + name + "\" enable=\"True\" channel=\"" + channel +
           "\" usechannel=\"True\" id=\"5\" trydelay=\"1000\" trycount=\"2\" " + attributes +
           "><systemtags><tag name=\"Fix\"" + test::Mqtt(prefix + "/Fix", true) +
           "/></systemtags><groups><group name=\"G\"/></groups><tags><tag name=\"N\" type=\"19\" group=\"G\" "
           "period=\"300\" rperiod=\"300\" access=\"1\" intname=\"Параметры счетчика.Серийный номер\"" +
           test::Mqtt(prefix + "/serial", false) + "/></tags></device>";
}

TEST(Set4tmRun, SerialNumbersReachTheBrokerAndFixReachesTheMeter) {
    test::TTwinSimRun run("set4tmrun");
    ASSERT_TRUE(run.StartSims(ORVIK_SET4TM_SIM, {"--port", "0", "--seconds", "120", "--serial", "111111"},
                              {"--seconds", "120", "--model", "25", "--serial", "222222"},
                              "set4tm-sim: listening on 127.0.0.1:", "set4tm-sim: pty "));
    run.Start("set4tm.cfx", run.Channels(1000),
              Set4tmMeter("set4tm03", "S1", "Net", "s1", "") +
                  Set4tmMeter("psch4tm05", "S2", "Line", "s2", "extid=\"true\""));

    EXPECT_TRUE(test::WaitPublished(run.mosq, "s1/serial/state", test::NumberNear(111111, 1e-9)))
        << run.Output();
    EXPECT_TRUE(test::WaitPublished(run.mosq, "s2/serial/state", test::NumberNear(222222, 1e-9)))
        << test::ReadFile(run.ptyOut);

    // The simulator takes only the frame 05 03 08 55 AA 33 CC with its CRC as the fixation.
    ASSERT_TRUE(run.mosq.PublishText("s1/Fix/set", "1"));
    EXPECT_TRUE(test::WaitUntil(
        [&] { return test::ReadFile(run.tcpOut).find("set4tm-sim: fixed") != std::string::npos; }, 60s,
        100ms))
        << test::ReadFile(run.tcpOut);
    EXPECT_EQ(test::ReadFile(run.ptyOut).find("set4tm-sim: fixed"), std::string::npos);
    EXPECT_EQ(run.Stop(), 0);
}

// A "set4tm03" on a pty: a phase voltage and an energy reach the broker; "Fix" written through the
// broker reaches the meter, and the fixation time is read again at once (its period is ten minutes).
TEST(Set4tmRun, ValuesReachTheBrokerAndFixationTimeFollowsFix) {
    test::TBrokerRun run("set4tmvalues");
    const std::string out = run.root + "/sim.txt";
    test::TChildProcess sim;
    sim.Start(ORVIK_SET4TM_SIM, {"--seconds", "120", "--variant", "000000"}, {}, out);
    const std::string pty = test::WaitLine(out, "set4tm-sim: pty ");
    ASSERT_FALSE(pty.empty()) << test::ReadFile(out);
    auto tag = [](const std::string& name, const char* type, const char* period, const std::string& intname,
                  const std::string& topic) {
        return "<tag name=\"" + name + "\" type=\"" + type + "\" group=\"G\" period=\"" + period +
               "\" rperiod=\"" + period + "\" access=\"1\" intname=\"" + intname + "\"" +
               test::Mqtt(topic, false) + "/>";
    };
    const std::string device =
        "<device type=\"set4tm03\" name=\"S\" enable=\"True\" channel=\"Line\" usechannel=\"True\" id=\"5\" "
        "trydelay=\"1000\" trycount=\"2\"><systemtags><tag name=\"Fix\"" +
        test::Mqtt("s/Fix", true) + "/></systemtags><groups><group name=\"G\"/></groups><tags>" +
        tag("U1", "4", "300", "Текущие значения.Напряжение по фазе 1", "s/u1") +
        tag("E", "5", "300", "Энергия от сброса.Энергия по сумме тарифов A+", "s/energy") +
        tag("F", "7", "600000", "Фиксированные значения.Время фиксации параметров", "s/fixed") +
        "</tags></device>";
    run.Start("set4tmvalues.cfx", test::SerialChannel("Line", pty), device);

    EXPECT_TRUE(test::WaitPublished(run.mosq, "s/u1/state", test::NumberNear(230.5, 1e-3))) << run.Output();
    EXPECT_TRUE(test::WaitPublished(run.mosq, "s/energy/state", test::NumberNear(1.0, 1e-6))) << run.Output();

    // The simulator takes only the frame 05 03 08 55 AA 33 CC with its CRC as the fixation; before
    // it the fixation time is empty.
    ASSERT_TRUE(run.mosq.PublishText("s/Fix/set", "1"));
    EXPECT_TRUE(test::WaitUntil(
        [&] { return test::ReadFile(out).find("set4tm-sim: fixed") != std::string::npos; }, 60s, 100ms))
        << test::ReadFile(out);
    EXPECT_TRUE(test::WaitPublished(run.mosq, "s/fixed/state", [](const std::string& text) {
        return text.find("15.06.2024") != std::string::npos && text.find("12:34:56") != std::string::npos;
    })) << run.mosq.SubscribeOne("s/fixed/state", "%p", 1);
    EXPECT_EQ(test::StopServer(run.server), 0);
    sim.Signal(SIGTERM);
    sim.Wait(10s);
}

}  // namespace
}  // namespace orvik
