// DCON modules and the IVTM-7M and VSE meters end to end: an I-7017, an I-7012, an IVTM-7M and a
// VSE, each simulated on its own pseudo-terminal, polled by the server from a configuration file;
// values go to an MQTT broker and a write of an I-7012 output comes back from it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "tests/integration/BrokerRun.h"
#include "tests/support/Mosquitto.h"
#include "tests/support/Process.h"
#include "tests/support/TestSupport.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

// A tag element as the device saves it; the devices take them by position.
std::string DCONMetersTag(const std::string& name, const std::string& type, bool writeable,
                          const std::string& topic = {}) {
    std::string text = "<tag name=\"" + name + "\" type=\"" + type +
                       "\" period=\"300\" rperiod=\"300\" access=\"" + (writeable ? "0" : "1") + "\"";
    if (!topic.empty()) text += test::Mqtt(topic, writeable);
    return text + "/>";
}

std::string Device(const std::string& type, const std::string& name, const std::string& channel,
                   const std::string& tags) {
    return "<device type=\"" + type + "\" name=\"" + name + "\" enable=\"True\" channel=\"" + channel +
           "\" usechannel=\"True\" id=\"1\"><blocks/><tags>" + tags + "</tags></device>";
}

TEST(DCONMeters, ValuesReachTheBrokerAndAWriteSetsTheModuleOutput) {
    const std::string root = test::MakeTempDir("dconmeters");
    test::TMosquitto mosq;
    mosq.Start();
    test::TChildProcess i7017, i7012, ivtm, vse, server;
    i7017.Start(ORVIK_DCON_SIM, {"--module", "7017", "--seconds", "120"}, {}, root + "/i7017.txt");
    i7012.Start(ORVIK_DCON_SIM, {"--module", "7012", "--seconds", "120"}, {}, root + "/i7012.txt");
    ivtm.Start(ORVIK_IVTM_SIM, {"--seconds", "120"}, {}, root + "/ivtm.txt");
    vse.Start(ORVIK_VSE_SIM, {"--seconds", "120"}, {}, root + "/vse.txt");
    const std::string i7017Port = test::WaitLine(root + "/i7017.txt", "dcon-sim: pty ");
    const std::string i7012Port = test::WaitLine(root + "/i7012.txt", "dcon-sim: pty ");
    const std::string ivtmPort = test::WaitLine(root + "/ivtm.txt", "ivtm-sim: pty ");
    const std::string vsePort = test::WaitLine(root + "/vse.txt", "vse-sim: pty ");
    ASSERT_FALSE(i7017Port.empty() || i7012Port.empty() || ivtmPort.empty() || vsePort.empty());

    const std::string channels = test::SerialChannel("AI", i7017Port) + test::SerialChannel("IO", i7012Port) +
                                 test::SerialChannel("Влага", ivtmPort) +
                                 test::SerialChannel("Расход", vsePort);
    const std::string devices =
        Device("i7017", "M17", "AI", DCONMetersTag("AI01", "4", false, "dcon/ai1")) +
        Device("i7012", "M12", "IO",
               DCONMetersTag("AI", "4", false) + DCONMetersTag("DI", "11", false) +
                   DCONMetersTag("COUNTER", "18", true) + DCONMetersTag("DO01", "11", true) +
                   DCONMetersTag("DO02", "11", true, "dcon/do2")) +
        Device("ivtm7m", "IVTM", "Влага", DCONMetersTag("Temperature", "4", false, "ivtm/t")) +
        Device("vse", "VSE", "Расход", DCONMetersTag("Expense", "4", false, "vse/q"));
    test::StartServer(server, root, "dcon.cfx", test::BrokerConfig(channels, mosq.GetPort(), devices));

    const auto published = [&](const std::string& topic, const test::TPayloadCheck& ok) {
        return test::WaitPublished(mosq, topic, ok);
    };
    const auto number = [](double expected) { return test::NumberNear(expected, 1e-6); };
    EXPECT_TRUE(published("dcon/ai1/state", number(-0.75))) << test::ReadFile(root + "/out.txt");
    EXPECT_TRUE(published("ivtm/t/state", number(25)));
    EXPECT_TRUE(published("vse/q/state", number(12.5)));
    // The outputs are read before a write is let through.
    EXPECT_TRUE(published("dcon/do2/state", [](const std::string& t) { return !t.empty(); }));

    ASSERT_TRUE(mosq.PublishText("dcon/do2/set", "1"));
    EXPECT_TRUE(test::WaitForText(root + "/i7012.txt", "dcon-sim: outputs 0002", 30s))
        << test::ReadFile(root + "/out.txt");

    EXPECT_EQ(test::StopServer(server), 0);
    for (test::TChildProcess* sim : {&i7017, &i7012, &ivtm, &vse}) {
        sim->Signal(SIGTERM);
        sim->Wait(10s);
    }
}

}  // namespace
}  // namespace orvik
