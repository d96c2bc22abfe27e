// The USPD concentrator end to end: one "sem3" device on 127.0.0.1 and one on a pseudo-terminal,
// each with its own simulator, polled by the server from a configuration file; the information
// and current values reach the MQTT broker, and switching a device off through its "Enable" tag
// stops its requests.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "foundation/CryptUnit.h"
#include "tests/integration/MeterRun.h"
#include "tests/support/TestSupport.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

// A device with the serial-number and Enable system tags published under prefix, and two current
// values of meter 3 (parameters 1 and 9).
std::string Uspd(const std::string& name, const std::string& channel, const std::string& prefix,
                 const std::string& keys = {}) {
    const auto current = [&](const std::string& tag, int parameter) {
        return "<tag name=\"" + tag +
               "\" type=\"4\" group=\"G\" period=\"300\" rperiod=\"300\" access=\"1\" valtype=\"0\" "
               "devnum=\"3\" "
               "chnum=\"" +
               std::to_string(parameter) + "\"" + test::Mqtt(prefix + "/" + tag, false) + "/>";
    };
    return "<device type=\"sem3\" name=\"" + name + "\" enable=\"True\" channel=\"" + channel +
           "\" usechannel=\"True\" id=\"1\" trydelay=\"1000\" trycount=\"2\" dtperiod=\"1000\"" + keys +
           "><systemtags><tag name=\"Enable\"" + test::Mqtt(prefix + "/enable", true) +
           "/><tag name=\"Заводской номер\"" + test::Mqtt(prefix + "/serial", false) +
           "/></systemtags><groups><group name=\"G\"/></groups><tags>" + current("p", 1) + current("u", 9) +
           "</tags></device>";
}

std::size_t Requests(const std::string& file) {
    const std::string text = test::ReadFile(file);
    std::size_t n = 0;
    for (auto at = text.find("uspd-sim: request"); at != std::string::npos;
         at = text.find("uspd-sim: request", at + 1))
        ++n;
    return n;
}

TEST(UspdRun, InformationAndCurrentValuesReachTheBrokerAndEnableStopsPolling) {
    test::TTwinSimRun run("uspdrun");
    ASSERT_TRUE(run.StartSims(
        ORVIK_USPD_SIM, {"--port", "0", "--seconds", "120", "--value", "3:1=12.5", "--value", "3:9=230"},
        {"--pty", "--seconds", "120", "--password", "s3cret", "--value", "3:1=7.25", "--value", "3:9=231"},
        "uspd-sim: listening on 127.0.0.1:", "uspd-sim: pty "));
    // The serial one opens access with its password first.
    run.Start(
        "uspd.cfx", run.Channels(1000),
        Uspd("U1", "Net", "u1") + Uspd("U2", "Line", "u2", " psw=\"" + EncryptPassword("s3cret") + "\""));

    const auto number = [](double expected) { return test::NumberNear(expected, 1e-4); };
    EXPECT_TRUE(test::WaitPublished(run.mosq, "u1/serial/state", number(123456))) << run.Output();
    EXPECT_TRUE(test::WaitPublished(run.mosq, "u1/p/state", number(12.5)));
    EXPECT_TRUE(test::WaitPublished(run.mosq, "u1/u/state", number(230)));
    EXPECT_TRUE(test::WaitPublished(run.mosq, "u2/serial/state", number(123456)));
    EXPECT_TRUE(test::WaitPublished(run.mosq, "u2/p/state", number(7.25))) << test::ReadFile(run.ptyOut);
    EXPECT_TRUE(test::WaitPublished(run.mosq, "u2/u/state", number(231)));

    // Switched off, a device sends nothing more: what is in flight arrives, then silence.
    for (const auto& [prefix, file] : {std::pair{"u1", run.tcpOut}, std::pair{"u2", run.ptyOut}}) {
        ASSERT_TRUE(run.mosq.PublishText(std::string(prefix) + "/enable/set", "0"));
        EXPECT_TRUE(test::WaitPublished(
            run.mosq, std::string(prefix) + "/enable/state",
            [](const std::string& t) { return t == "0" || t == "False" || t == "false"; }));
        std::this_thread::sleep_for(1500ms);
        const std::size_t before = Requests(file);
        std::this_thread::sleep_for(3s);
        EXPECT_EQ(Requests(file), before) << prefix;
    }

    EXPECT_EQ(run.Stop(), 0);
}

}  // namespace
}  // namespace orvik
