/*
 * Drives TSystemdManager against a mock of systemd on a private bus, which it finds through
 * DBUS_SYSTEM_BUS_ADDRESS. The fixture's tests script the unit-file and reload calls and compare
 * what the mock recorded; the SystemdUnit tests use another mock that holds units, unit files and
 * refusals. The variable has to be set before a manager's first call, since that is when it
 * connects. Tests that need a mock are skipped where it is unavailable; the last test needs none
 * and points the variable at a socket that does not exist.
 */
#include "platform/Systemd.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/DbusMock.h"
#include "tests/support/SystemdMock.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitUntil.h"

namespace orvik::platform {

namespace {
constexpr const char* Manager = "org.freedesktop.systemd1.Manager";
// Python body for a mocked method: it raises a D-Bus error, which the caller gets as a refusal
// with this name and message.
constexpr const char* Refuse =
    "raise dbus.exceptions.DBusException('Access denied', name='org.freedesktop.DBus.Error.AccessDenied')";

// systemd's manager as python-dbusmock's template plays it, on a private bus that the code under
// test takes for the system bus. The template has no unit-file calls: each test adds them.
class SystemdManager : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::TDbusMock::Unavailable().empty()) GTEST_SKIP() << test::TDbusMock::Unavailable();
        // The mock must run first, because the variable on the next step takes its address.
        Mock = std::make_unique<test::TDbusMock>("systemd", "org.freedesktop.systemd1",
                                                 "/org/freedesktop/systemd1");
        Bus = std::make_unique<test::TSavedEnv>("DBUS_SYSTEM_BUS_ADDRESS", Mock->GetAddress());
    }
    // The signatures are those the code under test has to send: "asbb" is a list of names and two
    // flags, "asb" a list and one flag. The default bodies answer with success and an empty list
    // of changes.
    void AddUnitFileCalls(const std::string& enableCode = "ret = (False, [])",
                          const std::string& disableCode = "ret = []") {
        Mock->AddMethod(Manager, "EnableUnitFiles", "asbb", "ba(sss)", enableCode);
        Mock->AddMethod(Manager, "DisableUnitFiles", "asb", "a(sss)", disableCode);
    }
    // Kept apart from the unit-file calls so that a test can leave Reload out and play a manager
    // that does not know it.
    void AddReload(const std::string& code = "") { Mock->AddMethod(Manager, "Reload", "", "", code); }

    // Members are destroyed in reverse order, so the holder of the variable goes before the mock
    // whose address it was given. Both stay null when SetUp skips the test.
    std::unique_ptr<test::TDbusMock> Mock;
    std::unique_ptr<test::TSavedEnv> Bus;
};
}  // namespace

TEST_F(SystemdManager, UnitFileChangesCarryTheNamesAndFlagsAndAreFollowedByAReload) {
    AddUnitFileCalls();
    AddReload();
    TSystemdManager manager;  // one connection serves every call
    // Pairs a call with the message the mock must record for it. The flags are recorded as text,
    // runtime first and then, for enabling only, force.
    struct Case {
        std::function<bool(std::string*)> call;
        test::TMockCall sent;
    };
    const std::vector<Case> cases{
        {[&](std::string* e) {
             return manager.EnableUnitFiles({"a.service", "b.service"}, false, true, e);
         },
         {"EnableUnitFiles", {"[a.service, b.service]", "false", "true"}}},
        {[&](std::string* e) { return manager.EnableUnitFiles({"a.service"}, true, false, e); },
         {"EnableUnitFiles", {"[a.service]", "true", "false"}}},
        {[&](std::string* e) { return manager.DisableUnitFiles({"a.service"}, false, e); },
         {"DisableUnitFiles", {"[a.service]", "false"}}},
        {[&](std::string* e) { return manager.DisableUnitFiles({"a.service"}, true, e); },
         {"DisableUnitFiles", {"[a.service]", "true"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent.Method + " " + c.sent.Args[1]);
        // Forgets the calls of the case before, so the comparison below sees this case alone.
        Mock->ClearCalls();
        std::string error;
        EXPECT_TRUE(c.call(&error)) << error;
        // The whole record is compared, so a missing, repeated or too early Reload fails as well
        // as a wrong argument.
        EXPECT_EQ(Mock->GetCalls(), (std::vector<test::TMockCall>{c.sent, {"Reload", {}}}));
    }
    // The defaults are systemctl's: not for this boot only, links replaced.
    Mock->ClearCalls();
    // Each of these statements makes its own manager and so opens a connection of its own, unlike
    // the cases above.
    EXPECT_TRUE(TSystemdManager().EnableUnitFiles({"c.service"}));
    EXPECT_TRUE(TSystemdManager().DisableUnitFiles({"c.service"}));
    EXPECT_EQ(Mock->GetCalls(),
              (std::vector<test::TMockCall>{{"EnableUnitFiles", {"[c.service]", "false", "true"}},
                                            {"Reload", {}},
                                            {"DisableUnitFiles", {"[c.service]", "false"}},
                                            {"Reload", {}}}));
}

TEST_F(SystemdManager, AManagerWithoutReloadIsNoFailure) {
    // Reload is not added here, so the mock answers it with UnknownMethod, which enabling and
    // disabling must take as done.
    AddUnitFileCalls();
    std::string error;
    EXPECT_TRUE(TSystemdManager().EnableUnitFiles({"a.service"}, false, true, &error)) << error;
    EXPECT_TRUE(TSystemdManager().DisableUnitFiles({"a.service"}, false, &error)) << error;
    // A plain reload, asked for by name, does report it.
    EXPECT_FALSE(TSystemdManager().Reload(&error));
    EXPECT_NE(error.find("org.freedesktop.DBus.Error.UnknownMethod"), std::string::npos) << error;
}

TEST_F(SystemdManager, ARefusalReportsTheErrorNameAndMessage) {
    // The first case is refused at the change itself, the second at the reload after a change that
    // went through. Both must make the call return false with the same text, and only the list of
    // calls tells them apart.
    struct Case {
        std::string enableCode, reloadCode;
        std::vector<std::string> called;
    };
    for (const auto& c : std::vector<Case>{
             {Refuse, "", {"EnableUnitFiles"}},  // nothing changed: no reload
             {"ret = (False, [])", Refuse, {"EnableUnitFiles", "Reload"}},
         }) {
        SCOPED_TRACE(c.called.size());
        AddUnitFileCalls(c.enableCode);  // replaces the calls of the case before
        AddReload(c.reloadCode);
        Mock->ClearCalls();
        std::string error;
        EXPECT_FALSE(TSystemdManager().EnableUnitFiles({"a.service"}, false, true, &error));
        EXPECT_EQ(error, "org.freedesktop.DBus.Error.AccessDenied: Access denied");
        std::vector<std::string> called;
        // Method names are enough here, as the question is how far the sequence got before it
        // stopped.
        for (const auto& call : Mock->GetCalls()) called.push_back(call.Method);
        EXPECT_EQ(called, c.called);
    }
}

// One unit watched and commanded as the service control device does it.
TEST(SystemdUnit, StatesJobsAndRefusalsComeAsSystemdGivesThem) {
    if (!test::TDbusMock::Unavailable().empty()) GTEST_SKIP() << test::TDbusMock::Unavailable();
    test::TSystemdMock mock;
    const test::TSavedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", mock.GetAddress());
    // The last figure comes back below as both time-outs: 5000000 microseconds, or 5 s.
    mock.SetUnit("demo.service", "active", "loaded", 300, 5000000);
    mock.SetUnit("plain.service", "inactive");
    // The manager knows this unit but has no file for it, which is not the same as a name it does
    // not know at all.
    mock.SetUnit("gone.service", "inactive", "not-found");
    TSystemdManager manager;
    std::string error, path, text;
    ASSERT_TRUE(manager.Open(&error)) << error;
    ASSERT_TRUE(manager.LoadUnit("demo.service", &path, &error)) << error;
    EXPECT_TRUE(manager.GetUnitText(path, "LoadState", &text, &error));
    EXPECT_EQ(text, "loaded");
    EXPECT_TRUE(manager.GetUnitText(path, "ActiveState", &text, &error));
    EXPECT_EQ(text, "active");
    std::uint64_t start = 0, stop = 0;
    EXPECT_TRUE(manager.GetServiceTimeouts(path, &start, &stop));
    EXPECT_EQ(start, 5000000u);
    EXPECT_EQ(stop, 5000000u);

    // A stop that takes its time: pending, with its job standing, until it is done.
    std::string job;
    ASSERT_TRUE(manager.StopUnit("demo.service", &job, &error)) << error;
    EXPECT_TRUE(manager.GetUnitText(path, "ActiveState", &text, &error));
    EXPECT_EQ(text, "deactivating");
    EXPECT_TRUE(manager.JobExists(job));
    // Polls rather than sleeping for a fixed time; the 60 s are an upper limit, not the expected
    // duration.
    EXPECT_TRUE(test::WaitUntil([&] { return !manager.JobExists(job); }, std::chrono::seconds(60)));
    EXPECT_TRUE(manager.GetUnitText(path, "ActiveState", &text, &error));
    EXPECT_EQ(text, "inactive");
    // An empty job path is answered without asking the bus.
    EXPECT_FALSE(manager.JobExists(""));

    // A unit without a service's time-outs; a start done at once leaves no job.
    ASSERT_TRUE(manager.LoadUnit("plain.service", &path, &error)) << error;
    EXPECT_FALSE(manager.GetServiceTimeouts(path, &start, &stop));
    ASSERT_TRUE(manager.StartUnit("plain.service", &job, &error)) << error;
    EXPECT_FALSE(manager.JobExists(job));

    // systemd's own messages, without the error's name.
    EXPECT_FALSE(manager.LoadUnit("nosuch.service", &path, &error));
    EXPECT_EQ(error, "Unit nosuch.service not found.");
    // Unlike "nosuch.service", this unit loads without an error, and its trouble shows only in
    // LoadError.
    ASSERT_TRUE(manager.LoadUnit("gone.service", &path, &error)) << error;
    EXPECT_TRUE(manager.GetLoadError(path, &text, &error)) << error;
    EXPECT_EQ(text, "Unit gone.service not found.");
    // The unit exists and is known, so the refusal set here is what makes the start fail.
    mock.SetRefusal("StartUnit", "Access denied");
    EXPECT_FALSE(manager.StartUnit("demo.service", &job, &error));
    EXPECT_EQ(error, "Access denied");

    // The record has the calls that name a unit, in order, refused ones included; property reads
    // and job checks do not appear in it. Starting and stopping carry the mode "replace" as second
    // argument.
    EXPECT_EQ(mock.UnitCalls(), (std::vector<test::TMockCall>{{"LoadUnit", {"demo.service"}},
                                                              {"StopUnit", {"demo.service", "replace"}},
                                                              {"LoadUnit", {"plain.service"}},
                                                              {"StartUnit", {"plain.service", "replace"}},
                                                              {"LoadUnit", {"nosuch.service"}},
                                                              {"LoadUnit", {"gone.service"}},
                                                              {"StartUnit", {"demo.service", "replace"}}}));
}

TEST(SystemdUnit, TheServiceListHoldsTheServiceUnitsSortedAndARefusalKeepsTheList) {
    if (!test::TDbusMock::Unavailable().empty()) GTEST_SKIP() << test::TDbusMock::Unavailable();
    test::TSystemdMock mock;
    const test::TSavedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", mock.GetAddress());
    // Two services given out of alphabetical order, and two units of other kinds that must not
    // appear.
    for (const char* unit : {"ssh.service", "cron.service", "dbus.socket", "multi-user.target"})
        mock.SetUnit(unit, "active");
    TSystemdManager manager;
    // Holds a name that is no unit of the mock, to show that a successful call replaces the list
    // and does not add to it.
    std::vector<std::string> names{"old.service"};
    std::string error;
    ASSERT_TRUE(manager.ListServiceUnits(&names, &error)) << error;
    EXPECT_EQ(names, (std::vector<std::string>{"cron.service", "ssh.service"}));

    mock.SetRefusal("ListUnits", "Access denied");
    EXPECT_FALSE(manager.ListServiceUnits(&names, &error));
    // Listing reports the error's name and message together, unlike the calls for a single unit,
    // which give the message alone.
    EXPECT_EQ(error, "org.freedesktop.DBus.Error.AccessDenied: Access denied");
    EXPECT_EQ(names, (std::vector<std::string>{"cron.service", "ssh.service"}));
}

TEST(SystemdUnit, TheServiceListAddsInstalledServicesOnceAndNeitherTemplatesNorMissingUnits) {
    if (!test::TDbusMock::Unavailable().empty()) GTEST_SKIP() << test::TDbusMock::Unavailable();
    test::TSystemdMock mock;
    const test::TSavedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", mock.GetAddress());
    mock.SetUnit("ssh.service", "active");
    // An instance has a name of its own and is kept, while its template "getty@.service", added
    // below, is dropped.
    mock.SetUnit("getty@tty1.service", "active");
    // Named by another unit's dependency, never installed.
    mock.SetUnit("plymouth.service", "inactive", "not-found");
    // This service is now both loaded and installed and must still come out once. The files below
    // have different enablement states, none of which may affect the result.
    mock.SetUnitFile("ssh.service", "enabled");
    mock.SetUnitFile("backup.service", "disabled");
    mock.SetUnitFile("apt-daily.service", "static");
    mock.SetUnitFile("getty@.service", "enabled");
    mock.SetUnitFile("apt-daily.timer", "enabled");
    TSystemdManager manager;
    std::vector<std::string> names;
    std::string error;
    ASSERT_TRUE(manager.ListServiceUnits(&names, &error)) << error;
    // Three loaded units and five files make eight entries. The "not-found" unit, the template,
    // the timer and the second "ssh.service" fall away, which leaves four.
    EXPECT_EQ(names, (std::vector<std::string>{"apt-daily.service", "backup.service", "getty@tty1.service",
                                               "ssh.service"}));

    // ListUnits still succeeds and only the second call is refused, so part of a new list has been
    // collected by then; none of it may reach names.
    mock.SetRefusal("ListUnitFiles", "Access denied");
    EXPECT_FALSE(manager.ListServiceUnits(&names, &error));
    EXPECT_EQ(error, "org.freedesktop.DBus.Error.AccessDenied: Access denied");
    EXPECT_EQ(names.size(), 4u);
}

TEST(SystemdManagerWithoutBus, EveryCallReportsTheConnectError) {
    // No socket exists at this path, so opening the bus fails with ENOENT.
    const test::TSavedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + test::TempRoot() + "/no-bus");
    TSystemdManager manager;
    std::string enableError, disableError, reloadError;
    // A failed open leaves the manager unconnected, so each call below tries to connect again and
    // reports the error for itself.
    EXPECT_FALSE(manager.EnableUnitFiles({"a.service"}, false, true, &enableError));
    EXPECT_FALSE(manager.DisableUnitFiles({"a.service"}, false, &disableError));
    EXPECT_FALSE(manager.Reload(&reloadError));
    std::string openError, path;
    EXPECT_FALSE(manager.Open(&openError));
    // Writes to the same text as Open, so the check at the end sees what LoadUnit reported.
    EXPECT_FALSE(manager.LoadUnit("a.service", &path, &openError));
    std::string listError;
    std::vector<std::string> names{"kept.service"};
    EXPECT_FALSE(manager.ListServiceUnits(&names, &listError));
    EXPECT_EQ(names, std::vector<std::string>{"kept.service"});
    // No manager was there to answer, so the text is the system's own, without a D-Bus error name.
    for (const auto& error : {enableError, disableError, reloadError, openError, listError})
        EXPECT_EQ(error, std::strerror(ENOENT));
}

}  // namespace orvik::platform
