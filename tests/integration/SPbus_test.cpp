// The SPbus heat computers end to end: simulated on pseudo-terminals, polled by the server from a
// configuration file; values reach an MQTT broker and a write from it reaches the computer.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/integration/BrokerRun.h"
#include "tests/support/PtySim.h"
#include "tests/support/TestSupport.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

// Two tests follow the same path: a simulator opens a pty, its path goes into a serial channel of
// the configuration, the server polls it, and the values are awaited at the broker. The first runs
// one spt961_1 with three tags against the simulator's built-in values. The second runs four other
// models side by side, each with its own simulator and a value given on the command line. Both end
// with a write of parameter 104 that must appear in the simulator's output and then as the tag's
// state.
TEST(SPbusEndToEnd, ValuesReachTheBrokerAndAWriteReachesTheComputer) {
    test::TBrokerRun run("spbus");
    test::TPtySim sim(ORVIK_SPBUS_SIM, "spbus-sim", {"--seconds", "120"});
    ASSERT_FALSE(sim.Path().empty()) << sim.Output();

    // Only the tag of parameter 104 is writable, so it is the one with a set topic used below.
    const std::string devices = test::GroupDevice(
        "spt961_1", "СПТ", "SPbus",
        test::GroupTag("008(Устр)", "8", "channel=\"0\" param=\"8\" pindex=\"-1\"", "spt/device", false) +
            test::GroupTag("156(T)", "5", "channel=\"1\" param=\"156\" pindex=\"-1\"", "spt/t", false) +
            test::GroupTag("104(Pнас)", "5", "channel=\"1\" param=\"104\" pindex=\"-1\"", "spt/p", true),
        "selfid=\"-1\"");
    run.Start("spbus.cfx", test::SerialChannel("SPbus", sim.Path()), devices);

    // The device code is a text tag (type 8), so its payload is compared exactly, while the
    // numeric tags are compared within a tolerance.
    EXPECT_TRUE(test::WaitPublished(run.mosq, "spt/device/state", [](const std::string& text) {
        return text == "12345";
    })) << run.Output();
    EXPECT_TRUE(test::WaitPublished(run.mosq, "spt/t/state", test::NumberNear(45.6, 1e-9)));

    ASSERT_TRUE(run.mosq.PublishText("spt/p/set", "25.5"));
    EXPECT_TRUE(sim.WaitOutput("spbus-sim: set 1,104=25.5", 30s)) << sim.Output();
    EXPECT_TRUE(test::WaitPublished(run.mosq, "spt/p/state", test::NumberNear(25.5, 1e-9)));

    EXPECT_EQ(test::StopServer(run.server), 0);
}

// The models share one server but no line: each row gets its own pty, channel and device, so a
// value at a topic can come only from that row's simulator.
TEST(SPbusEndToEnd, EveryHeatComputerModelIsPolledAndTheSPT961Written) {
    test::TBrokerRun run("spbus-models");
    struct TModel {
        const char *type, *name, *value, *tag, *keys, *topic;
        double expected;
    };
    // Each row repeats its address in two forms: "2,161=7.25" sets the simulator, and channel 2,
    // param 161 makes the tag read it. Changing one form without the other leaves the topic
    // without the expected number.
    const std::vector<TModel> models{
        {"spt961_1m", "M1", "2,161=7.25", "161(Ws)", "channel=\"2\" param=\"161\" pindex=\"-1\"", "m1/w",
         7.25},
        {"spt962", "M2", "1,350=12.5", "350(G)", "channel=\"1\" param=\"350\" pindex=\"-1\"", "m2/g", 12.5},
        {"spt961", "M3", "1,159=3.5", "159(Qo)", "channel=\"1\" param=\"159\" pindex=\"-1\"", "m3/q", 3.5},
        {"spt961m", "M4", "1,521=55.5", "521(T3)", "channel=\"1\" param=\"521\" pindex=\"-1\"", "m4/t", 55.5},
    };
    // The vector keeps every simulator alive until the test ends; the channels hold only the path
    // texts.
    std::vector<std::unique_ptr<test::TPtySim>> sims;
    std::string channels, devices;
    for (const TModel& model : models) {
        sims.push_back(std::make_unique<test::TPtySim>(
            ORVIK_SPBUS_SIM, "spbus-sim",
            std::vector<std::string>{"--value", model.value, "--seconds", "120"}));
        ASSERT_FALSE(sims.back()->Path().empty()) << sims.back()->Output();
        const std::string channel = std::string("SPbus ") + model.name;
        channels += test::SerialChannel(channel, sims.back()->Path());
        std::string tags = test::GroupTag(model.tag, "5", model.keys, model.topic, false);
        // The spt961 alone gets a second, writable tag, which the write below goes through.
        if (std::string(model.type) == "spt961")
            tags +=
                test::GroupTag("104(Pнас)", "5", "channel=\"1\" param=\"104\" pindex=\"-1\"", "m3/p", true);
        devices += test::GroupDevice(model.type, model.name, channel, tags, "selfid=\"-1\"");
    }
    run.Start("spbus-models.cfx", channels, devices);

    for (const TModel& model : models)
        EXPECT_TRUE(test::WaitPublished(run.mosq, std::string(model.topic) + "/state",
                                        test::NumberNear(model.expected, 1e-9)))
            << model.type << "\n"
            << run.Output();

    ASSERT_TRUE(run.mosq.PublishText("m3/p/set", "25.5"));
    // Index 2 is the row of the spt961, M3, so moving rows means changing this index.
    EXPECT_TRUE(sims[2]->WaitOutput("spbus-sim: set 1,104=25.5", 30s)) << sims[2]->Output();
    EXPECT_TRUE(test::WaitPublished(run.mosq, "m3/p/state", test::NumberNear(25.5, 1e-9)));

    EXPECT_EQ(test::StopServer(run.server), 0);
}

}  // namespace
}  // namespace orvik
