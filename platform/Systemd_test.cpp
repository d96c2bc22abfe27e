#include "platform/Systemd.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include "tests/support/DbusMock.h"
#include "tests/support/TestSupport.h"

namespace orvik::platform {

namespace {
constexpr const char* Manager = "org.freedesktop.systemd1.Manager";
constexpr const char* Refuse =
    "raise dbus.exceptions.DBusException('Access denied', name='org.freedesktop.DBus.Error.AccessDenied')";

// systemd's manager as python-dbusmock's template plays it, on a private bus that the code under
// test takes for the system bus. The template has no unit-file calls: each test adds them.
class SystemdManager : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::TDbusMock::Unavailable().empty()) GTEST_SKIP() << test::TDbusMock::Unavailable();
        Mock = std::make_unique<test::TDbusMock>("systemd", "org.freedesktop.systemd1",
                                                 "/org/freedesktop/systemd1");
        Bus = std::make_unique<test::TSavedEnv>("DBUS_SYSTEM_BUS_ADDRESS", Mock->GetAddress());
    }
    void AddUnitFileCalls(const std::string& enableCode = "ret = (False, [])",
                          const std::string& disableCode = "ret = []") {
        Mock->AddMethod(Manager, "EnableUnitFiles", "asbb", "ba(sss)", enableCode);
        Mock->AddMethod(Manager, "DisableUnitFiles", "asb", "a(sss)", disableCode);
    }
    void AddReload(const std::string& code = "") { Mock->AddMethod(Manager, "Reload", "", "", code); }

    std::unique_ptr<test::TDbusMock> Mock;
    std::unique_ptr<test::TSavedEnv> Bus;
};
}  // namespace

TEST_F(SystemdManager, UnitFileChangesCarryTheNamesAndFlagsAndAreFollowedByAReload) {
    AddUnitFileCalls();
    AddReload();
    TSystemdManager manager;  // one connection serves every call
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
        Mock->ClearCalls();
        std::string error;
        EXPECT_TRUE(c.call(&error)) << error;
        EXPECT_EQ(Mock->GetCalls(), (std::vector<test::TMockCall>{c.sent, {"Reload", {}}}));
    }
    // The defaults are systemctl's: not for this boot only, links replaced.
    Mock->ClearCalls();
    EXPECT_TRUE(TSystemdManager().EnableUnitFiles({"c.service"}));
    EXPECT_TRUE(TSystemdManager().DisableUnitFiles({"c.service"}));
    EXPECT_EQ(Mock->GetCalls(),
              (std::vector<test::TMockCall>{{"EnableUnitFiles", {"[c.service]", "false", "true"}},
                                            {"Reload", {}},
                                            {"DisableUnitFiles", {"[c.service]", "false"}},
                                            {"Reload", {}}}));
}

TEST_F(SystemdManager, AManagerWithoutReloadIsNoFailure) {
    AddUnitFileCalls();
    std::string error;
    EXPECT_TRUE(TSystemdManager().EnableUnitFiles({"a.service"}, false, true, &error)) << error;
    EXPECT_TRUE(TSystemdManager().DisableUnitFiles({"a.service"}, false, &error)) << error;
    // A plain reload, asked for by name, does report it.
    EXPECT_FALSE(TSystemdManager().Reload(&error));
    EXPECT_NE(error.find("org.freedesktop.DBus.Error.UnknownMethod"), std::string::npos) << error;
}

TEST_F(SystemdManager, ARefusalReportsTheErrorNameAndMessage) {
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
        for (const auto& call : Mock->GetCalls()) called.push_back(call.Method);
        EXPECT_EQ(called, c.called);
    }
}

TEST(SystemdManagerWithoutBus, EveryCallReportsTheConnectError) {
    const test::TSavedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + test::TempRoot() + "/no-bus");
    TSystemdManager manager;
    std::string enableError, disableError, reloadError;
    EXPECT_FALSE(manager.EnableUnitFiles({"a.service"}, false, true, &enableError));
    EXPECT_FALSE(manager.DisableUnitFiles({"a.service"}, false, &disableError));
    EXPECT_FALSE(manager.Reload(&reloadError));
    for (const auto& error : {enableError, disableError, reloadError})
        EXPECT_EQ(error, std::strerror(ENOENT));
}

}  // namespace orvik::platform
