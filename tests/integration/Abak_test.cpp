// The Abak+ flow computer end to end: the server polls the controller's simulator over Modbus TCP
// on 127.0.0.1 from a configuration file, a line pressure reaches the MQTT broker, and a client's
// write through the broker goes out as one function-16 request the simulator keeps.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/integration/BrokerRun.h"
#include "tests/support/TestSupport.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

TEST(AbakEndToEnd, LinePressureReachesTheBrokerAndAWriteReachesTheController) {
    test::TBrokerRun run("abak");
    const std::string simOut = run.root + "/sim.txt";
    test::TChildProcess sim;
    sim.Start(ORVIK_ABAK_SIM, {"--tcp", "0", "--trace", "--seconds", "120"}, {}, simOut);
    const std::string port = test::WaitLine(simOut, "abak-sim: tcp ");
    ASSERT_FALSE(port.empty()) << test::ReadFile(simOut);
    run.Start("abak.cfx", test::EthernetChannel("Net", port, 1000),
              test::GroupDevice("abakplus", "A1", "Net",
                                test::GroupTag("P1", "4", "abaktagname=\"P_VAL_LINE_1\"", "a1/p", true),
                                "enablepollwithoutopc=\"True\""));

    EXPECT_TRUE(test::WaitPublished(run.mosq, "a1/p/state", test::NumberNear(1.5, 1e-6))) << run.Output();
    ASSERT_TRUE(run.mosq.PublishText("a1/p/set", "2.5"));
    // Protocol 0, length 11, then the request: two registers from 0, 2.5 low word first.
    EXPECT_TRUE(test::WaitUntil(
        [&] {
            return test::ReadFile(simOut).find(" 00 00 00 0B 01 10 00 00 00 02 04 00 00 40 20\n") !=
                   std::string::npos;
        },
        60s, 50ms))
        << test::ReadFile(simOut) << run.Output();
    // Read back from the simulator's registers.
    EXPECT_TRUE(test::WaitPublished(run.mosq, "a1/p/state", test::NumberNear(2.5, 1e-6))) << run.Output();

    EXPECT_EQ(test::StopServer(run.server), 0);
    sim.Signal(SIGTERM);
    sim.Wait(10s);
}

}  // namespace
}  // namespace orvik
