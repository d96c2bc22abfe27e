#include "core/AppStateUnit.h"

#include <gtest/gtest.h>

#include "channels/ChannelsList.h"
#include "core/AppRunner.h"
#include "core/Config.h"
#include "core/DevicesListUnit.h"
#include "foundation/Logs.h"
#include "tests/support/DeviceFixtures.h"

namespace orvik {

namespace {
class RunState : public ::testing::Test {
protected:
    void SetUp() override {
        StartLogs();
        Config.Clear();
        SetConfiguration(&Config);
        SetStartSteps(0);
    }
    void TearDown() override {
        AppState().StopSequence();
        RunHooks() = TRunHooks{};
        SetConfiguration(nullptr);
        StopLogs();
    }
    TConfiguration Config;
};
}  // namespace

TEST_F(RunState, AStepThatFailsLeavesNoThreadRunningAndTheStopUndoesOnlyWhatWasDone) {
    RunHooks().OPCUAServerStart = [] { throw Exception("no server"); };
    EXPECT_FALSE(StartRun(false));  // logs the failure and stops
    EXPECT_EQ(AppState().GetProcessThread(), nullptr);
    EXPECT_FALSE(AppState().GetRunning());
    EXPECT_EQ(StartSteps() & ~(ssEditLocked | ssRunView), 0u);
    AppState().StopSequence();  // a second stop is harmless
}

TEST_F(RunState, ARunRecordsItsStepsAndTheStopClearsThem) {
    EXPECT_TRUE(StartRun(true));
    EXPECT_TRUE(AppState().GetRunning());
    EXPECT_NE(AppState().GetProcessThread(), nullptr);
    for (std::uint32_t step : {ssChannelsDevices, ssGlobalTags, ssMQTTTopics, ssChannels, ssDevices, ssProcessThread, ssOPCUAServer})
        EXPECT_NE(StartSteps() & step, 0u) << step;
    EXPECT_GT(Config.GetTagsList().GetCount(), 0u);  // the system device's tags
    StopRun();
    EXPECT_FALSE(AppState().GetRunning());
    EXPECT_EQ(AppState().GetProcessThread(), nullptr);
    EXPECT_EQ(Config.GetTagsList().GetCount(), 0u);
}

}  // namespace orvik
