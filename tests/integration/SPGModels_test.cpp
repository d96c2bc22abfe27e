// The SPbus gas correctors end to end: each of the six models on its own pseudo-terminal to its own
// simulator, polled by the server from a configuration file; values reach an MQTT broker and a
// write from it reaches the corrector.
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

// One table row per model drives the whole run: it supplies the simulator's value, the tag that
// reads it, the topic and the number expected there. The first loop starts the simulators and
// gathers the channel and device texts, the server then starts once with all six, and the second
// loop waits for each topic. Last, a value published for the spg763 must show up in its
// simulator's output and return as the tag's state.
TEST(SPGEndToEnd, EveryGasCorrectorModelIsPolledAndTheSPG763Written) {
    test::TBrokerRun run("spg-models");
    // The value and keys fields must name the same parameter. "0,34,3=101.3" goes with channel 0,
    // param 34, pindex 3, while "1,156=20.5" has no third number and goes with pindex -1.
    struct TModel {
        const char *type, *name, *value, *tag, *keys, *topic;
        double expected;
    };
    // The order matters: the write check below finds the spg763 simulator by its position, index
    // 4.
    const std::vector<TModel> models{
        {"spg761", "G1", "1,156=20.5", "156(T)", "channel=\"1\" param=\"156\" pindex=\"-1\"", "g1/t", 20.5},
        {"spg761_1", "G2", "2,157=3.25", "157(G)", "channel=\"2\" param=\"157\" pindex=\"-1\"", "g2/g", 3.25},
        {"spg762", "G3", "0,34,3=101.3", "034н03(PбВМ)", "channel=\"0\" param=\"34\" pindex=\"3\"", "g3/p",
         101.3},
        {"spg762_1", "G4", "1,159=8.75", "159(Q)", "channel=\"1\" param=\"159\" pindex=\"-1\"", "g4/q", 8.75},
        {"spg763", "G5", "3,163=1234.5", "163(Vo)", "channel=\"3\" param=\"163\" pindex=\"-1\"", "g5/v",
         1234.5},
        {"spg763_1", "G6", "1,167=0.68", "167(Roи)", "channel=\"1\" param=\"167\" pindex=\"-1\"", "g6/ro",
         0.68},
    };
    std::vector<std::unique_ptr<test::TPtySim>> sims;
    std::string channels, devices;
    for (const TModel& model : models) {
        std::vector<std::string> args{"--value", model.value, "--seconds", "120"};
        // The writable parameter starts at 1, so the 7.5 awaited after the write cannot be the
        // starting value.
        if (std::string(model.type) == "spg763") args.insert(args.begin(), {"--value", "2,302=1"});
        sims.push_back(std::make_unique<test::TPtySim>(ORVIK_SPBUS_SIM, "spbus-sim", args));
        ASSERT_FALSE(sims.back()->Path().empty()) << sims.back()->Output();
        const std::string channel = std::string("SPbus ") + model.name;
        channels += test::SerialChannel(channel, sims.back()->Path());
        std::string tags = test::GroupTag(model.tag, "5", model.keys, model.topic, false);
        if (std::string(model.type) == "spg763")
            tags +=
                test::GroupTag("302(НзнА)", "5", "channel=\"2\" param=\"302\" pindex=\"-1\"", "g5/a", true);
        devices += test::GroupDevice(model.type, model.name, channel, tags, "selfid=\"-1\"");
    }
    // The server starts only after the loop because the configuration text contains every pty
    // path.
    run.Start("spg-models.cfx", channels, devices);

    for (const TModel& model : models)
        EXPECT_TRUE(test::WaitPublished(run.mosq, std::string(model.topic) + "/state",
                                        test::NumberNear(model.expected, 1e-9)))
            << model.type << "\n"
            << run.Output();

    ASSERT_TRUE(run.mosq.PublishText("g5/a/set", "7.5"));
    // The simulator's line proves that the write reached the meter's side; the state check after
    // it covers the way back to the broker.
    EXPECT_TRUE(sims[4]->WaitOutput("spbus-sim: set 2,302=7.5", 30s)) << sims[4]->Output();
    EXPECT_TRUE(test::WaitPublished(run.mosq, "g5/a/state", test::NumberNear(7.5, 1e-9)));

    EXPECT_EQ(test::StopServer(run.server), 0);
}

}  // namespace
}  // namespace orvik
