/*
 * Starts and stops runs on a configuration built by the fixture, then switches the stored run mode
 * against a mocked systemd. The run tests watch the process-wide state from outside: step bits,
 * the processing thread, the tag count and captured log lines. Functions placed in RunHooks make a
 * step fail, count tag list events or let a client come and go in the middle of a stop or start.
 * Hooks, client count and settings outlive a test, so they have to be put back before the next
 * case.
 */
#include "core/AppStateUnit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/printf.h>

#include "channels/ChannelsList.h"
#include "core/AppRunner.h"
#include "core/Config.h"
#include "core/DevicesListUnit.h"
#include "core/OPCWriteSection.h"
#include "core/SettingsUnit.h"
#include "foundation/Logs.h"
#include "foundation/OSUnit.h"
#include "tests/support/DbusMock.h"
#include "tests/support/DeviceFixtures.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

namespace orvik {

namespace {
class RunState : public ::testing::Test {
protected:
    void SetUp() override {
        StartLogs();
        Config.Clear();
        SetConfiguration(&Config);
        // Step bits are process-wide. Bits left from an earlier run would make the next stop undo
        // steps this test never took.
        SetStartSteps(0);
    }
    void TearDown() override {
        // The stop comes first because it clears the tag list, which lives in Config, and still
        // calls the hooks. Only then can the hooks be dropped and the configuration withdrawn.
        AppState().StopSequence();
        RunHooks() = TRunHooks{};
        SetConfiguration(nullptr);
        StopLogs();
    }
    TConfiguration Config;
    // What a test's hooks count: the TearDown's stop still calls them, so they outlive the test body.
    int Built = 0;
    int Clearing = 0;
};
}  // namespace

TEST_F(RunState, AStepThatFailsLeavesNoThreadRunningAndTheStopUndoesOnlyWhatWasDone) {
    RunHooks().OPCUAServerStart = [] { throw Exception("no server"); };
    EXPECT_FALSE(StartRun(false));  // logs the failure and stops
    EXPECT_EQ(AppState().GetProcessThread(), nullptr);
    EXPECT_FALSE(AppState().GetRunning());
    // The mask lets the edit lock and run view bits pass and demands zero for the rest: 0x41 gives
    // 0, while a leftover ssProcessThread (0xC1) would give 0x80 and fail.
    EXPECT_EQ(StartSteps() & ~(ssEditLocked | ssRunView), 0u);
    AppState().StopSequence();  // a second stop is harmless
}

TEST_F(RunState, ARunRecordsItsStepsAndTheStopClearsThem) {
    EXPECT_TRUE(StartRun(true));
    EXPECT_TRUE(AppState().GetRunning());
    EXPECT_NE(AppState().GetProcessThread(), nullptr);
    // ssEditLocked and ssRunView are left out, so this test says nothing about whether a run sets
    // them.
    for (std::uint32_t step : {ssChannelsDevices, ssGlobalTags, ssMQTTTopics, ssChannels, ssDevices,
                               ssProcessThread, ssOPCUAServer})
        EXPECT_NE(StartSteps() & step, 0u) << step;
    EXPECT_GT(Config.GetTagsList().GetCount(), 0u);  // the system device's tags
    StopRun();
    EXPECT_FALSE(AppState().GetRunning());
    EXPECT_EQ(AppState().GetProcessThread(), nullptr);
    EXPECT_EQ(Config.GetTagsList().GetCount(), 0u);
}

TEST_F(RunState, AClientStopEndsOnlyARunNoneStartedByHandAndNoClientHolds) {
    auto capture = std::make_shared<test::TLogCapture>();
    AddLogsConsumer(capture);
    RunHooks().GlobalTagsBuilt = [this] { ++Built; };
    RunHooks().GlobalTagsClearing = [this] { ++Clearing; };

    EXPECT_TRUE(StartRun(true));
    EXPECT_FALSE(StartRun(false));  // a run is active: nothing happens
    // The refused second start must not announce itself either, so the count stays at one, and the
    // tag list is built once.
    EXPECT_EQ(capture->CountLine(RunnerTexts::RunStart), 1u);
    EXPECT_EQ(Built, 1);
    EXPECT_FALSE(StopClientRun());  // started by hand
    StopRun();
    EXPECT_EQ(Clearing, 1);

    EXPECT_TRUE(StartRun(false));
    // Sets the count directly, without the start or stop that a real connect or leave brings.
    SetOPCClientsCount(1);
    EXPECT_FALSE(StopClientRun());  // a client still counted
    SetOPCClientsCount(0);
    EXPECT_TRUE(StopClientRun());
    EXPECT_FALSE(AppState().GetRunning());
    EXPECT_TRUE(capture->Has(RunnerTexts::RunEnded));
    EXPECT_FALSE(StopClientRun());  // nothing runs any more

    AppSettings().StartedByCOM = true;  // "-embedding": the stop is not announced
    EXPECT_TRUE(StartRun(false));
    EXPECT_TRUE(StopClientRun());
    // The one line counted is from the earlier announced stop; a second would mean that this stop
    // was announced too.
    EXPECT_EQ(capture->CountLine(RunnerTexts::RunEnded), 1u);
    AppSettings().StartedByCOM = false;
    RemoveLogsConsumer(capture);
}

namespace {
// What the OPC DA server does for a client that connects or leaves the desktop program.
void RunStateClientConnects() {
    // The count is tested before it is raised here and after it is lowered on leaving, so only the
    // first client starts a run and only the last one stops it. With two clients, the second
    // connect sees 1 and just counts itself.
    if (OPCClientsCount() == 0) ClientStartRun();
    IncOPCClientsCount();
}
void RunStateClientLeaves() {
    DecOPCClientsCount();
    if (OPCClientsCount() == 0) ClientStopRun();
}
}  // namespace

// A client run's stop and start serve clients' calls while they wait: a client that connects while
// the last one's stop runs gets its run once the stop ends, unless it has left again by then or while
// that run started.
TEST_F(RunState, AClientComingOrGoingWhileAClientRunStopsOrStartsAgainIsNotLost) {
    struct Case {
        const char* name;
        bool leavesDuringStop;
        bool leavesDuringNewStart;
        bool running;
        std::size_t starts;
    };
    // The starts include the one made by the test itself. A client that stays leads to a second
    // start. One that leaves during the stop brings the count back to 0 before the restart is
    // decided, so there is one start. One that leaves during the new start gives two starts but
    // ends with nothing running.
    for (const Case& c : std::vector<Case>{
             {"stays", false, false, true, 2},
             {"leaves during the stop", true, false, false, 1},
             {"leaves during the new start", false, true, false, 2},
         }) {
        SCOPED_TRACE(c.name);
        auto capture = std::make_shared<test::TLogCapture>();
        AddLogsConsumer(capture);
        ASSERT_TRUE(StartRun(false));  // the run of a client that has just left
        int clearings = 0, builds = 0;
        RunHooks().GlobalTagsClearing = [&] {
            // The last case stops the new run as well, which clears the tags a second time;
            // without this guard another client would connect then.
            if (clearings++ > 0) return;
            RunStateClientConnects();
            if (c.leavesDuringStop) RunStateClientLeaves();
        };
        RunHooks().GlobalTagsBuilt = [&] {
            // The first run built its tags before this hook was set, so build number 0 here
            // belongs to the restarted run.
            if (builds++ == 0 && c.leavesDuringNewStart) RunStateClientLeaves();
        };
        EXPECT_TRUE(StopClientRun());
        EXPECT_EQ(AppState().GetRunning(), c.running);
        EXPECT_EQ(AppState().GetProcessThread() != nullptr, c.running);
        EXPECT_EQ(capture->CountLine(RunnerTexts::RunStart), c.starts);
        // The hooks hold references to this pass's counters and case, so they must go before the
        // pass ends and before a later stop can call them.
        RunHooks() = TRunHooks{};
        StopRun();
        // In the "stays" case the client is still counted; a count of 1 would keep the next pass's
        // client from asking for a run.
        SetOPCClientsCount(0);
        RemoveLogsConsumer(capture);
    }
}

namespace {
constexpr const char* SystemdManager = "org.freedesktop.systemd1.Manager";
constexpr const char* UnitFile = "OrvikService.service";
constexpr const char* ServiceKey = "SYSTEM\\CurrentControlSet\\Services\\OrvikService";

// Gives the raised text for comparison. When nothing is raised it records a failure and returns an
// empty string, so the caller's later checks still run.
std::string SetAppModeError(TAppMode mode, int serviceMode) {
    try {
        SetAppMode(mode, serviceMode);
    } catch (const Exception& e) {
        return e.what();
    }
    ADD_FAILURE() << "SetAppMode(" << mode << ", " << serviceMode << ") did not raise";
    return {};
}

// systemd's manager played by python-dbusmock on a private bus taken for the system bus, with the
// unit-file calls its template lacks.
class AppModeSwitch : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also skips the test body, so the tests can use Mock without a null
        // check.
        if (!test::TDbusMock::Unavailable().empty()) GTEST_SKIP() << test::TDbusMock::Unavailable();
        Mock = std::make_unique<test::TDbusMock>("systemd", "org.freedesktop.systemd1",
                                                 "/org/freedesktop/systemd1");
        Bus = std::make_unique<test::TSavedEnv>("DBUS_SYSTEM_BUS_ADDRESS", Mock->GetAddress());
        // The signatures are D-Bus type codes: a list of unit names and two flags in, a flag and a
        // list of changes out. The reply reports no changes.
        Mock->AddMethod(SystemdManager, "EnableUnitFiles", "asbb", "ba(sss)", "ret = (False, [])");
        Mock->AddMethod(SystemdManager, "DisableUnitFiles", "asb", "a(sss)", "ret = []");
        Mock->AddMethod(SystemdManager, "Reload", "", "", "");
    }
    test::TLogCaptureScope Logs;
    std::unique_ptr<test::TDbusMock> Mock;
    // Declared after Mock and so destroyed before it: the bus address is let go while the bus it
    // names still exists.
    std::unique_ptr<test::TSavedEnv> Bus;
};
}  // namespace

TEST_F(AppModeSwitch, AutomaticServiceEnablesTheUnitWhileManualAndDesktopDisableIt) {
    struct Case {
        TAppMode mode;
        int serviceMode;
        bool service;
        const char* start;
        const char* method;
    };
    // The cases run in order on the same stored state. The third repeats the first to show that a
    // unit disabled by hand mode can be enabled again; the last asks for 2 but must store "3".
    for (const auto& c : std::vector<Case>{
             {amService, 2, true, "2", "EnableUnitFiles"},
             {amService, 3, true, "3", "DisableUnitFiles"},
             {amService, 2, true, "2", "EnableUnitFiles"},
             {amGUI, 2, false, "3", "DisableUnitFiles"},  // the desktop mode never leaves the service enabled
         }) {
        SCOPED_TRACE(std::string(c.method) + " " + c.start);
        // Drops the previous case's calls, so the two expected below are this case's change and
        // the Reload after it.
        Mock->ClearCalls();
        EXPECT_NO_THROW(SetAppMode(c.mode, c.serviceMode));
        EXPECT_EQ(GetAppModeInfo(), c.service);
        EXPECT_EQ(MachineKeys().ReadString(ServiceKey, "Start"), c.start);
        const auto calls = Mock->GetCalls();
        ASSERT_EQ(calls.size(), 2u) << Mock->GetLog();
        EXPECT_EQ(calls[0].Method, c.method);
        EXPECT_EQ(calls[0].Args.at(0), std::string("[") + UnitFile + "]");
        EXPECT_EQ(calls[1].Method, "Reload");
    }
    // A failure text would name the unit, so zero matches over all the cases means that none was
    // logged.
    EXPECT_EQ(Logs.Capture().Count(UnitFile), 0u);
}

TEST_F(AppModeSwitch, ARefusalIsLoggedAndRaisedAndTheStoredModeStays) {
    // Takes the place of the fixture's successful answer for the same method.
    Mock->AddMethod(SystemdManager, "EnableUnitFiles", "asbb", "ba(sss)",
                    "raise dbus.exceptions.DBusException('Access denied', "
                    "name='org.freedesktop.DBus.Error.AccessDenied')");
    const std::string message = SetAppModeError(amService, 2);
    EXPECT_EQ(message, fmt::sprintf(AppModeUnitErrorText, UnitFile,
                                    "org.freedesktop.DBus.Error.AccessDenied: Access denied"));
    EXPECT_EQ(Logs.Capture().CountLine(message), 1u);
    EXPECT_TRUE(GetAppModeInfo());  // what was written before the failure stays written
}

// Needs no mock, so it runs even where the fixture above skips. The socket path does not exist,
// hence ENOENT in the expected text.
TEST(AppModeSwitchWithoutBus, BothModesLogAndRaiseTheConnectError) {
    test::TLogCaptureScope logs;
    const test::TSavedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + test::TempRoot() + "/no-bus");
    for (TAppMode mode : {amService, amGUI}) {
        const std::string message = SetAppModeError(mode, 2);
        EXPECT_EQ(message, fmt::sprintf(AppModeUnitErrorText, UnitFile, std::strerror(ENOENT)));
        // Both modes raise the same text, so the lines are taken per pass; counted over both
        // passes together it would be 2.
        const auto lines = logs.Capture().Take();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), message), 1) << mode;
    }
}

}  // namespace orvik
