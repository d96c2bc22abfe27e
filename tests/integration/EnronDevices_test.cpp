// The Enron family end to end: an Omni on the simulator's Modbus TCP port and an SPT940 on its
// pseudo-terminal, polled by the server from a configuration file; values go to an MQTT broker.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <string>

#include "tests/integration/BrokerRun.h"
#include "tests/support/Mosquitto.h"
#include "tests/support/Process.h"
#include "tests/support/TestSupport.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

TEST(EnronDevices, OmniAndSpt940ValuesReachTheBroker) {
    const std::string root = test::MakeTempDir("enron");
    test::TMosquitto mosq;
    mosq.Start();
    test::TChildProcess omniSim, sptSim, server;
    omniSim.Start(ORVIK_ENRON_SIM, {"--mode", "enron", "--port", "0", "--seconds", "120"}, {},
                  root + "/omni.txt");
    sptSim.Start(ORVIK_ENRON_SIM, {"--mode", "spt940", "--rtu-pty", "--seconds", "120"}, {},
                 root + "/spt.txt");
    const std::string omniAddress = test::WaitLine(root + "/omni.txt", "enron-sim: listening on 127.0.0.1:");
    const std::string sptPort = test::WaitLine(root + "/spt.txt", "enron-sim: pty ");
    ASSERT_FALSE(omniAddress.empty());
    ASSERT_FALSE(sptPort.empty());

    const std::string channels = "<channel name=\"Omni\" type=\"ethernet\" host=\"127.0.0.1\" port=\"" +
                                 omniAddress + "\" timeout=\"1000\" interval=\"20\" delay=\"0\"/>" +
                                 test::SerialChannel("SPT", sptPort);
    const std::string devices =
        test::GroupDevice("omni", "Omni", "Omni",
                          test::GroupTag("Flow", "4", "addr=\"7001\"", "omni/flow", false) +
                              test::GroupTag("Total", "19", "addr=\"5001\"", "omni/total", false)) +
        test::GroupDevice("spt940modbus", "SPT", "SPT",
                          test::GroupTag("R5", "18", "addr=\"5\" format=\"2\"", "spt/r5", false));
    test::StartServer(server, root, "enron.cfx", test::BrokerConfig(channels, mosq.GetPort(), devices));

    const auto published = [&](const std::string& topic, const std::function<bool(double)>& ok) {
        return test::WaitPublished(mosq, topic, test::NumberThat(ok));
    };
    // The flow at point 7001 is 1.5 plus the simulator's seconds; the total at 5001 is 5001000.
    EXPECT_TRUE(published("omni/flow/state", [](double v) { return v >= 1.5 && v < 1000; }))
        << test::ReadFile(root + "/out.txt");
    EXPECT_TRUE(published("omni/total/state", [](double v) { return v == 5001000; }));
    EXPECT_TRUE(published("spt/r5/state", [](double v) { return v == 6; }))
        << test::ReadFile(root + "/out.txt");

    EXPECT_EQ(test::StopServer(server), 0);
    omniSim.Signal(SIGTERM);
    sptSim.Signal(SIGTERM);
    omniSim.Wait(10s);
    sptSim.Wait(10s);
}

}  // namespace
}  // namespace orvik
