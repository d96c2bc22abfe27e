// The Pulsar pulse counter and water counter end to end: each simulated on its own
// pseudo-terminal, polled by the server from a configuration file; values reach an MQTT broker and
// a write of the counter's clock hour comes back from it to the meter.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/integration/BrokerRun.h"
#include "tests/support/PtySim.h"
#include "tests/support/TestSupport.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

TEST(PulsarEndToEnd, ValuesReachTheBrokerAndAClockWriteReachesTheCounter) {
    test::TBrokerRun run("pulsar");
    test::TPtySim pulse(ORVIK_PULSAR_SIM, "pulsar-sim",
                        {"--model", "pulse", "--id", "1", "--seconds", "120"});
    test::TPtySim water(ORVIK_PULSAR_SIM, "pulsar-wc-sim",
                        {"--model", "wc", "--id", "1", "--name", "pulsar-wc-sim", "--seconds", "120"});
    ASSERT_FALSE(pulse.Path().empty()) << pulse.Output();
    ASSERT_FALSE(water.Path().empty()) << water.Output();

    const std::string devices =
        test::GroupDevice(
            "pulsarpulsecounter", "Импульсы", "Счётчик",
            test::GroupTag("К2", "5", "intname=\"Текущие значения.Канал №2\"", "pulse/ch2", false) +
                test::GroupTag("Час", "17", "intname=\"Системное время.Час\"", "pulse/hour", true)) +
        test::GroupDevice(
            "pulsarwc", "Вода", "Вода",
            test::GroupTag("Объем", "4", "intname=\"Текущие значения.Объем\"", "wc/volume", false) +
                test::GroupTag("RAM", "11", "intname=\"Настроечные параметры и диагностика.RAM\"", "wc/ram",
                               false));
    run.Start("pulsar.cfx",
              test::SerialChannel("Счётчик", pulse.Path()) + test::SerialChannel("Вода", water.Path()),
              devices);

    EXPECT_TRUE(test::WaitPublished(run.mosq, "pulse/ch2/state", test::NumberNear(200.5, 1e-9)))
        << run.Output();
    // The counter's clock runs from the host's: the hour written is half a day away from the one it
    // shows, since a value equal to the tag's is never written.
    int hour = -1;
    EXPECT_TRUE(test::WaitPublished(run.mosq, "pulse/hour/state", test::NumberThat([&](double v) {
                                        if (v < 0 || v >= 24) return false;
                                        hour = static_cast<int>(v);
                                        return true;
                                    })));
    EXPECT_TRUE(test::WaitPublished(run.mosq, "wc/volume/state", test::NumberNear(12.5, 1e-6)));
    EXPECT_TRUE(test::WaitPublished(run.mosq, "wc/ram/state", [](const std::string& text) {
        return text == "true" || text == "True" || text == "1";
    }));

    ASSERT_GE(hour, 0);
    const int written = (hour + 12) % 24;
    ASSERT_TRUE(run.mosq.PublishText("pulse/hour/set", std::to_string(written)));
    EXPECT_TRUE(pulse.WaitOutput("pulsar-sim: clock ", 60s)) << run.Output();
    const std::string shown = (written < 10 ? " 0" : " ") + std::to_string(written) + ":";
    EXPECT_NE(pulse.Output().find(shown), std::string::npos) << pulse.Output();

    EXPECT_EQ(test::StopServer(run.server), 0);
}

}  // namespace
}  // namespace orvik
