/*
 * Checks the service device against a mock systemd reached through the system bus environment
 * variable, so that no real service is touched. The fixture never starts a processing thread: the
 * helpers call the queue step themselves, which makes the number of queries and the order of
 * answers exact. Commands still run on their own threads, so a write is answered first and its
 * outcome is read only after waiting for those threads. State, quality, error tags, log lines and
 * the mock's recorded calls are then compared with what was asked.
 */
#include "sources/AppDevices.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/ConfigSpace.h"
#include "foundation/Exceptions.h"
#include "foundation/Logs.h"
#include "foundation/OPCQuality.h"
#include "foundation/ScopeGuard.h"
#include "tests/support/DeviceWrite.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SystemdMock.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitUntil.h"

namespace orvik {
namespace {

TEST(ServiceUnitName, ServiceNamesOnlyAndNothingElseReachesSystemd) {
    const std::string longest(247, 'a');  // with ".service", systemd's 255
    struct Case {
        std::string configured, unit;  // unit empty: refused
    };
    // A dot alone does not make a suffix: "a:b_c-d.e" gets ".service" added because ".e" is no
    // unit type, while "demo.timer" is refused because it names another type. With one more "a"
    // the long name would come to 248 + 8 = 256 characters, one over the limit. A bare ".service"
    // has nothing before the suffix and is refused like the empty name.
    for (const auto& c : std::vector<Case>{
             {"demo", "demo.service"},
             {"demo.service", "demo.service"},
             {"getty@tty1", "getty@tty1.service"},
             {"a:b_c-d.e", "a:b_c-d.e.service"},
             {longest, longest + ".service"},
             {longest + "a", ""},
             {"demo.timer", ""},
             {"demo.socket", ""},
             {"bad name;x", ""},
             {"a/../b", ""},
             {"$(reboot)", ""},
             {"", ""},
             {".service", ""},
         }) {
        SCOPED_TRACE(c.configured);
        std::string unit;
        // For a refused name only the result is checked, so the content of the output string is
        // left open.
        EXPECT_EQ(ServiceUnitName(c.configured, unit), !c.unit.empty());
        if (!c.unit.empty()) {
            EXPECT_EQ(unit, c.unit);
        }
    }
}

// The device "Svc" on the mock's bus; the test thread runs its queue steps as the processing
// thread would.
class ServiceDevice : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here keeps the test body from running, but GoogleTest still calls TearDown, which
        // then meets a device that was never initialized and a null mock.
        if (!test::TDbusMock::Unavailable().empty()) GTEST_SKIP() << test::TDbusMock::Unavailable();
        Mock = std::make_unique<test::TSystemdMock>();
        // The address must be in the environment before the device makes its first query, or that
        // query would go to another bus.
        Bus = std::make_unique<test::TSavedEnv>("DBUS_SYSTEM_BUS_ADDRESS", Mock->GetAddress());
        Device.Init();
        Device.SetName("Svc");
        Device.SetServiceName("demo");
    }
    void TearDown() override {
        // Stopping waits for the running commands, so none of them is still reading the limit when
        // it is put back. The limit is static and would otherwise carry a test's shortened value
        // over to the next test.
        Device.Stop();
        TServiceDevice::PendingLimitMs = 300000;
    }

    // Returns null for an unknown name, and the helpers below use the result unchecked, so a wrong
    // name ends the run instead of failing one expectation.
    TTag* Tag(const char* name) {
        for (std::size_t i = 0; i < Device.GetTags().GetCount(); ++i)
            if (TTag* tag = Device.GetTags().GetItem(static_cast<long>(i)); tag->GetName() == name)
                return tag;
        return nullptr;
    }
    bool Bool(const char* name) { return Tag(name)->GetValue().AsBool(); }
    std::string Text(const char* name) { return Tag(name)->GetValue().AsString(); }
    std::uint16_t Quality(const char* name) { return Tag(name)->GetQuality(); }
    bool Connected() { return Device.GetConnectedTag()->GetValue().AsBool(); }
    std::size_t Loads() {
        std::size_t n = 0;
        for (const auto& call : Mock->UnitCalls()) n += call.Method == "LoadUnit";
        return n;
    }
    // Leaves out LoadUnit, which only looks a unit up, so what remains are the calls that change a
    // service, in the order the mock received them. Each becomes text such as "StopUnit
    // demo.service replace".
    std::vector<std::string> Commands() {
        std::vector<std::string> out;
        for (const auto& call : Mock->UnitCalls())
            if (call.Method != "LoadUnit")
                out.push_back(call.Method + " " + call.Args.at(0) + " " + call.Args.at(1));
        return out;
    }
    // Acts as a client writing to the poll tag: the write value has to be set before the system
    // tags are processed, and the queue step comes last. The three together cause exactly one more
    // LoadUnit, however much of the period is left.
    void Poll() {
        Device.GetPollTag()->SetWriteValue(TVariant(true));
        Device.ProcessSystemTags();
        Device.ProcessQueue();
    }
    // A client's write; the steps run until the device answers it.
    std::vector<HRESULT> Write(const std::vector<std::pair<const char*, bool>>& values) {
        std::vector<std::pair<TTag*, TVariant>> writes;
        for (const auto& [name, value] : values) writes.emplace_back(Tag(name), TVariant(value));
        auto task = test::QueueTagWrites(Device, writes);
        // One step serves one command, so a task with Run and Stop needs at least two steps. The
        // bound of ten turns a write that is never answered into a failed expectation instead of
        // an endless loop.
        for (int i = 0; i < 10 && !task->GetReady(); ++i) Device.ProcessQueue();
        EXPECT_TRUE(task->GetReady());
        std::vector<HRESULT> results;
        for (std::size_t i = 0; i < task->GetResultsCount(); ++i)
            results.push_back(task->GetWriteTask(i).Error);
        return results;
    }
    // Steps until the commands started are done and the state queried after them.
    void Settle() {
        // Finished commands are removed only on this thread, so the condition has to run the queue
        // step itself; merely watching the count would wait the full minute.
        EXPECT_TRUE(test::WaitUntil(
            [&] {
                Device.ProcessQueue();
                return Device.GetCommandsCount() == 0;
            },
            std::chrono::seconds(60), std::chrono::milliseconds(20)));
        // One step more, so that the tags show a query made after the last command was reaped.
        Device.ProcessQueue();
    }

    // Members are destroyed in reverse order: the device goes first, while the log capture, the
    // bus address and the mock still exist.
    std::unique_ptr<test::TSystemdMock> Mock;
    std::unique_ptr<test::TSavedEnv> Bus;
    test::TLogCaptureScope Logs;
    TServiceDevice Device;
};

TEST_F(ServiceDevice, TheStateIsQueriedOncePerPeriodAndAtEveryPoll) {
    Mock->SetUnit("demo.service", "active");
    Device.Start(false);
    EXPECT_EQ(Text(ServiceDeviceTags::Name), "demo");
    EXPECT_EQ(Quality(ServiceDeviceTags::State), OPC_QUALITY_UNCERTAIN);
    Device.ProcessQueue();
    EXPECT_TRUE(Bool(ServiceDeviceTags::State));
    EXPECT_EQ(Quality(ServiceDeviceTags::State), OPC_QUALITY_GOOD);
    EXPECT_TRUE(Connected());
    EXPECT_EQ(Text(ServiceDeviceTags::Error), "");
    // These steps fall well inside the default period of 60000 ms, so the count of LoadUnit calls
    // stays at one.
    for (int i = 0; i < 5; ++i) Device.ProcessQueue();
    EXPECT_EQ(Loads(), 1u);
    Poll();
    EXPECT_EQ(Loads(), 2u);

    // What systemd's states show.
    for (const auto& [state, running] : std::vector<std::pair<std::string, bool>>{{"inactive", false},
                                                                                  {"failed", false},
                                                                                  {"activating", false},
                                                                                  {"reloading", true},
                                                                                  {"active", true}}) {
        SCOPED_TRACE(state);
        Mock->SetUnit("demo.service", state);
        Poll();
        // Quality tells whether the query worked, not whether the service runs: "failed" is a good
        // reading of false. Of the two changing states, "activating" does not count as running
        // yet, while "reloading" does.
        EXPECT_EQ(Bool(ServiceDeviceTags::State), running);
        EXPECT_EQ(Quality(ServiceDeviceTags::State), OPC_QUALITY_GOOD);
    }
}

TEST_F(ServiceDevice, AServiceThatCannotBeOpenedIsReportedAtEveryQuery) {
    Mock->SetUnit("gone.service", "inactive", "not-found");
    struct Case {
        std::string name, error;
        std::uint16_t quality;
        bool busAddress;
    };
    // The first two cases reach the same message by different ways: the mock has no unit "nosuch",
    // while "gone" exists with the load state "not-found". The last case has a valid name but no
    // bus behind the address, which gives a different quality; its error text comes from outside
    // the device, so it is only required not to be empty.
    for (const auto& c : std::vector<Case>{
             {"nosuch", "Unit nosuch.service not found.", OPC_QUALITY_DEVICE_FAILURE, true},
             {"gone", "Unit gone.service not found.", OPC_QUALITY_DEVICE_FAILURE, true},
             {"bad name;x", "Недопустимое имя службы \"bad name;x\"", OPC_QUALITY_DEVICE_FAILURE, true},
             {"demo", "", OPC_QUALITY_NOT_CONNECTED, false},
         }) {
        SCOPED_TRACE(c.name);
        const test::TSavedEnv bus(
            "DBUS_SYSTEM_BUS_ADDRESS",
            c.busAddress ? Mock->GetAddress() : "unix:path=" + test::TempRoot() + "/no-bus");
        // Without this the check that a bad name causes no calls would see those of the cases
        // before it.
        Mock->ClearCalls();
        Device.SetServiceName(c.name);
        Device.Start(false);
        Device.ProcessQueue();
        EXPECT_EQ(Quality(ServiceDeviceTags::State), c.quality);
        EXPECT_FALSE(Connected());
        if (!c.error.empty()) {
            EXPECT_EQ(Text(ServiceDeviceTags::Error), c.error);
            Poll();
            std::string line = "Устройство \"Svc\": " + c.error;
            // The systemd messages already end with a full stop, while the invalid name message
            // ends with a quotation mark and gets one in the log.
            if (line.back() != '.') line += '.';
            // Two lines are expected, one from the first queue step and one from the poll: a
            // repeated error is logged again, not suppressed.
            EXPECT_TRUE(Logs.Capture().WaitFor(line, 2)) << line;
        } else {
            EXPECT_NE(Text(ServiceDeviceTags::Error), "");
        }
        if (c.name == "bad name;x") {
            EXPECT_TRUE(Mock->UnitCalls().empty());
        }
        Device.Stop();
    }
}

TEST_F(ServiceDevice, ARestartStopsWaitsThroughThePendingStateAndStarts) {
    // The last argument makes the mock hold a change in its pending state for a while, so the
    // start has to wait until the stop is really over.
    Mock->SetUnit("demo.service", "active", "loaded", 300);
    Device.Start(false);
    Device.ProcessQueue();
    Mock->ClearCalls();
    EXPECT_EQ(Write({{ServiceDeviceTags::Restart, true}}), std::vector<HRESULT>{HR_S_OK});
    // The write value is cleared once the command is taken, so that later steps do not start the
    // same restart again.
    EXPECT_FALSE(Tag(ServiceDeviceTags::Restart)->GetWriteValue().AsBool());
    Settle();
    EXPECT_EQ(Commands(),
              (std::vector<std::string>{"StopUnit demo.service replace", "StartUnit demo.service replace"}));
    const auto lines = Logs.Capture().Lines();
    // The log names the service as configured; systemd is asked for its unit.
    const auto stop = std::find(lines.begin(), lines.end(), "Останов службы demo");
    const auto start = std::find(lines.begin(), lines.end(), "Запуск службы demo");
    // A missing line gives the end iterator, so the comparison also fails when the stop line is
    // absent; only the start line needs its own check.
    EXPECT_TRUE(stop < start && start != lines.end());
    EXPECT_TRUE(Bool(ServiceDeviceTags::State));
    EXPECT_EQ(Text(ServiceDeviceTags::CmdError), "");
}

TEST_F(ServiceDevice, OneCommandPerStepAndNoneWithoutTheService) {
    Mock->SetUnit("demo.service", "inactive");
    Device.Start(false);
    Device.ProcessQueue();
    Mock->ClearCalls();
    // Run is served in the first step, Stop in the next; each command waits for the one before.
    EXPECT_EQ(Write({{ServiceDeviceTags::Run, true}, {ServiceDeviceTags::Stop, true}}),
              (std::vector<HRESULT>{HR_S_OK, HR_S_OK}));
    Settle();
    EXPECT_EQ(Commands(),
              (std::vector<std::string>{"StartUnit demo.service replace", "StopUnit demo.service replace"}));
    EXPECT_FALSE(Bool(ServiceDeviceTags::State));

    // A write of false commands nothing.
    EXPECT_EQ(Write({{ServiceDeviceTags::Run, false}}), std::vector<HRESULT>{HR_E_FAIL});

    // Not connected: the command is refused and forgotten.
    Device.SetServiceName("nosuch");
    // The new name takes effect with a query, and the poll forces one; until then the device would
    // still count as connected through "demo".
    Poll();
    ASSERT_FALSE(Connected());
    Mock->ClearCalls();
    EXPECT_EQ(Write({{ServiceDeviceTags::Run, true}}), std::vector<HRESULT>{HR_E_FAIL});
    // The refused write must not stay behind, or the command would run by itself once the service
    // became reachable.
    EXPECT_FALSE(Tag(ServiceDeviceTags::Run)->GetWriteValue().AsBool());
    EXPECT_EQ(Device.GetCommandsCount(), 0u);
    EXPECT_TRUE(Commands().empty());
}

TEST_F(ServiceDevice, AFailedCommandShowsSystemdsMessageAndLeavesTheState) {
    Mock->SetUnit("demo.service", "inactive");
    Mock->SetRefusal("StartUnit", "Access denied");
    Device.Start(false);
    Device.ProcessQueue();
    // The write succeeds although systemd refuses the start: the answer only says that the command
    // was started, and the refusal appears later in CmdError.
    EXPECT_EQ(Write({{ServiceDeviceTags::Run, true}}), std::vector<HRESULT>{HR_S_OK});
    Settle();
    EXPECT_EQ(Text(ServiceDeviceTags::CmdError), "Access denied");
    EXPECT_TRUE(Logs.Capture().WaitFor("demo: Access denied"));
    EXPECT_EQ(Logs.Capture().Count("demo.service: "), 0u);
    EXPECT_FALSE(Bool(ServiceDeviceTags::State));
    EXPECT_EQ(Quality(ServiceDeviceTags::State), OPC_QUALITY_GOOD);

    // A success clears it.
    Mock->SetRefusal("StartUnit", "");
    EXPECT_EQ(Write({{ServiceDeviceTags::Run, true}}), std::vector<HRESULT>{HR_S_OK});
    Settle();
    EXPECT_EQ(Text(ServiceDeviceTags::CmdError), "");
    EXPECT_TRUE(Bool(ServiceDeviceTags::State));
}

TEST_F(ServiceDevice, AFaultInACommandBecomesItsErrorAndTheStateIsQueriedAtOnce) {
    Mock->SetUnit("demo.service", "active");
    // Ten minutes, so that a changed state seen within this test can only come from the query that
    // follows a command.
    Device.SetPeriod(600000);
    Device.Start(false);
    Device.ProcessQueue();
    ASSERT_TRUE(Bool(ServiceDeviceTags::State));
    // A fault inside the command's thread: the log's echo fails on the start line, between the stop
    // and the start of a restart.
    SetAppLogEcho([](const ILogRecord& record) {
        if (record.GetLogString().starts_with("Запуск службы")) throw Exception("echo failed");
    });
    // Resets the echo even if the test leaves early; it is global to the process and would throw
    // in later tests.
    const TScopeGuard noEcho([] { SetAppLogEcho(nullptr); });
    Mock->ClearCalls();
    EXPECT_EQ(Write({{ServiceDeviceTags::Restart, true}}), std::vector<HRESULT>{HR_S_OK});
    Settle();
    EXPECT_EQ(Commands(), std::vector<std::string>{"StopUnit demo.service replace"});
    EXPECT_EQ(Text(ServiceDeviceTags::CmdError), "echo failed");
    // Stopped and not started again: the step after the failed command showed it, long before the
    // period.
    EXPECT_FALSE(Bool(ServiceDeviceTags::State));
    EXPECT_EQ(Quality(ServiceDeviceTags::State), OPC_QUALITY_GOOD);
    const auto lines = Logs.Capture().Lines();
    const auto stop = std::find(lines.begin(), lines.end(), "Останов службы demo");
    const auto start = std::find(lines.begin(), lines.end(), "Запуск службы demo");
    const auto error = std::find(lines.begin(), lines.end(), "demo: echo failed");
    // The start line is in the log although its echo threw, and the error follows it. Any missing
    // line would be the end iterator and break the chain.
    EXPECT_TRUE(stop < start && start < error && error != lines.end());

    // The next command runs as usual and clears the error.
    SetAppLogEcho(nullptr);
    EXPECT_EQ(Write({{ServiceDeviceTags::Run, true}}), std::vector<HRESULT>{HR_S_OK});
    Settle();
    EXPECT_EQ(Text(ServiceDeviceTags::CmdError), "");
    EXPECT_TRUE(Bool(ServiceDeviceTags::State));
}

TEST_F(ServiceDevice, APendingStateThatNeverEndsIsBoundedAndAStopEndsTheWait) {
    TServiceDevice::PendingLimitMs = 1000;
    Mock->SetUnit("demo.service", "inactive", "loaded", -1);
    Device.Start(false);
    Device.ProcessQueue();
    EXPECT_EQ(Write({{ServiceDeviceTags::Run, true}}), std::vector<HRESULT>{HR_S_OK});
    Settle();
    // The limit of 1000 ms appears in the text as 1 s, and here the unit's name is shown, not the
    // configured one.
    EXPECT_EQ(Text(ServiceDeviceTags::CmdError), "Служба demo.service не вышла из состояния ожидания за 1 с");

    // A command waiting on its own: the device's stop ends it at the next tick.
    TServiceDevice::PendingLimitMs = 600000;
    EXPECT_EQ(Write({{ServiceDeviceTags::Stop, true}}), std::vector<HRESULT>{HR_S_OK});
    EXPECT_EQ(Device.GetCommandsCount(), 1u);
    // Four ticks of 50 ms, enough for the command's thread to get into its wait before the stop
    // comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Device.Stop();
    EXPECT_EQ(Device.GetCommandsCount(), 0u);
}

TEST_F(ServiceDevice, KeysAndTagSettingsAreSavedLoadedAndCopied) {
    Device.SetServiceName("demo");
    Device.SetPeriod(5000);
    Tag(ServiceDeviceTags::Stop)->SetDescription("насос");
    auto config = CreateXmlConfig();
    Device.SaveSettings(*config->GetRootNode());
    const TXmlNode root = XmlConfigDocument(*config).child("root");
    EXPECT_STREQ(root.attribute("servicename").value(), "demo");
    EXPECT_STREQ(root.attribute("period").value(), "5000");

    TServiceDevice loaded;
    loaded.Init();
    loaded.LoadSettings(root);
    EXPECT_EQ(loaded.GetServiceName(), "demo");
    EXPECT_EQ(loaded.GetPeriod(), 5000u);
    // Seven, not fourteen: Init has already made the tags, and loading must fill those instead of
    // adding a second set.
    ASSERT_EQ(loaded.GetTags().GetCount(), 7u);
    EXPECT_EQ(loaded.GetServiceTag(3)->GetDescription(), "насос");

    auto clone = Device.CloneSelf();
    auto* copy = dynamic_cast<TServiceDevice*>(clone.get());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->GetServiceName(), "demo");
    EXPECT_EQ(copy->GetPeriod(), 5000u);
    ASSERT_EQ(copy->GetTags().GetCount(), 7u);
    const char* names[] = {ServiceDeviceTags::Name,    ServiceDeviceTags::State,   ServiceDeviceTags::Run,
                           ServiceDeviceTags::Stop,    ServiceDeviceTags::Restart, ServiceDeviceTags::Error,
                           ServiceDeviceTags::CmdError};
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(copy->GetServiceTag(i)->GetName(), names[i]);
        // The copy's own pointers must lead to the tags in its own list; pointers taken over from
        // the source would dangle once the source is gone.
        EXPECT_EQ(copy->GetServiceTag(i), copy->GetTags().GetItem(static_cast<long>(i)));
        EXPECT_EQ(copy->GetServiceTag(i)->GetGroup()->GetName(), "Service");
    }
    EXPECT_EQ(copy->GetServiceTag(3)->GetDescription(), "насос");
    std::string type;
    copy->GetDeviceTypeString(type);
    EXPECT_EQ(type, "Управление системной службой");
    EXPECT_EQ(copy->GetSystemTags().GetCount(), 3u);
}

}  // namespace
}  // namespace orvik
