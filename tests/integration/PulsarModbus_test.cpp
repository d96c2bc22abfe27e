// The Pulsar pulse counter over Modbus end to end: one counter on 127.0.0.1 over Modbus TCP and one
// on a pseudo-terminal over Modbus RTU, each with its own simulator, polled by the server from a
// configuration file. A channel value reaches the MQTT broker, and a client's write of the
// auto-switch flag through the broker sets coil 0 in each simulator.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/integration/MeterRun.h"
#include "tests/support/TestSupport.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

// A sixteen-channel counter with channel 1 and the auto-switch flag published under prefix.
std::string Counter(const std::string& name, const std::string& channel, const std::string& prefix) {
    return test::GroupDevice(
        "pulsarpulsemodbuscounter", name, channel,
        test::GroupTag("К1", "4", "intname=\"Текущие значения.Канал №1\"", prefix + "/ch1", false) +
            test::GroupTag("Автопереход", "11", "intname=\"Флаги контроллера.Признак автоперехода\"",
                           prefix + "/auto", true),
        "countertype=\"1\"");
}

TEST(PulsarModbusEndToEnd, ValuesReachTheBrokerAndAFlagWriteSetsTheCoil) {
    test::TTwinSimRun run("pulsarmodbus");
    ASSERT_TRUE(run.StartSims(ORVIK_PULSAR_MODBUS_SIM, {"--tcp", "0", "--seconds", "120"},
                              {"--seconds", "120"}, "pulsar-modbus-sim: tcp ", "pulsar-modbus-sim: pty "));
    run.Start("pulsarmodbus.cfx", run.Channels(1000),
              Counter("P1", "Net", "p1") + Counter("P2", "Line", "p2"));

    const auto isFalse = [](const std::string& t) { return t == "0" || t == "False" || t == "false"; };
    const auto isTrue = [](const std::string& t) {
        return t == "1" || t == "True" || t == "true" || t == "-1";
    };
    for (const char* prefix : {"p1", "p2"}) {
        SCOPED_TRACE(prefix);
        EXPECT_TRUE(
            test::WaitPublished(run.mosq, std::string(prefix) + "/ch1/state", test::NumberNear(100.5, 1e-6)))
            << run.Output();
        // The flag is read before it is written, so the coil set later is the client's doing.
        EXPECT_TRUE(test::WaitPublished(run.mosq, std::string(prefix) + "/auto/state", isFalse));
        ASSERT_TRUE(run.mosq.PublishText(std::string(prefix) + "/auto/set", "true"));
    }
    for (const std::string& file : {run.tcpOut, run.ptyOut})
        EXPECT_TRUE(test::WaitUntil(
            [&] { return test::ReadFile(file).find("pulsar-modbus-sim: coil 0 = 1") != std::string::npos; },
            60s, 50ms))
            << file << "\n"
            << test::ReadFile(file) << run.Output();
    for (const char* prefix : {"p1", "p2"})
        EXPECT_TRUE(test::WaitPublished(run.mosq, std::string(prefix) + "/auto/state", isTrue)) << prefix;

    EXPECT_EQ(run.Stop(), 0);
}

}  // namespace
}  // namespace orvik
