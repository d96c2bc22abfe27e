// The settings dialog's start and stop of the service against systemd played by python-dbusmock on
// a private bus: the wait until the unit has changed, its bound, and systemd's refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include <fmt/printf.h>

#include "core/AppStateUnit.h"
#include "foundation/OSUnit.h"
#include "platform/Systemd.h"
#include "sources/AppDevices.h"
#include "tests/support/SystemdMock.h"
#include "ui/main/window/ServiceControl.h"

namespace orvik {

namespace {
using namespace std::chrono_literals;
constexpr const char* Unit = "OrvikService.service";

// Gives each test its own mocked systemd and points the system bus address at it, so the code
// under test opens its usual connection and reaches the mock.
class ServiceControl : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::TDbusMock::Unavailable().empty()) GTEST_SKIP() << test::TDbusMock::Unavailable();
        Mock = std::make_unique<test::TSystemdMock>();
        Bus = std::make_unique<test::TSavedEnv>("DBUS_SYSTEM_BUS_ADDRESS", Mock->GetAddress());
    }
    // The limit is a static shared by the whole process, so a shortened one would leak into later
    // tests.
    void TearDown() override { TServiceControl::SetWaitLimit(ServiceWaitLimit); }

    // Asks over a connection of its own, so the answer does not depend on what RunStop saw.
    std::string ActiveState() {
        platform::TSystemdManager systemd;
        std::string path, state;
        EXPECT_TRUE(systemd.Open() && systemd.LoadUnit(Unit, &path) &&
                    systemd.GetUnitText(path, "ActiveState", &state));
        return state;
    }

    std::unique_ptr<test::TSystemdMock> Mock;
    // Declared after Mock and so destroyed before it: the address is dropped while the mock still
    // exists.
    std::unique_ptr<test::TSavedEnv> Bus;
};
}  // namespace

// The 400 ms delay spans several 50 ms ticks, so RunStop has to poll repeatedly. The stop case
// also relies on GetIsOPCServerRunningAsService() being false in the test process, or the wait
// would run to its limit.
TEST_F(ServiceControl, StartAndStopWaitUntilTheUnitHasChanged) {
    struct Case {
        bool start;
        const char* from;
        const char* method;
        const char* to;
    };
    for (const Case& c :
         {Case{true, "inactive", "StartUnit", "active"}, Case{false, "active", "StopUnit", "inactive"}}) {
        SCOPED_TRACE(c.method);
        // Pending long enough that a call that did not wait would come back before the change.
        Mock->SetUnit(Unit, c.from, "loaded", 400);
        // Drops what the previous case logged, so the count of 1 below belongs to this call alone.
        Mock->ClearCalls();
        EXPECT_EQ(TServiceControl::RunStop(c.start), "");
        EXPECT_EQ(ActiveState(), c.to);
        const auto calls = Mock->UnitCalls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), test::TMockCall{c.method, {Unit, "replace"}}), 1)
            << Mock->GetLog();
    }
}

TEST_F(ServiceControl, AUnitThatStaysPendingEndsTheWaitWithTheTimeOutText) {
    // With -1 the unit never leaves its pending state, which the last check sees as "activating".
    Mock->SetUnit(Unit, "inactive", "loaded", -1);
    // One second keeps the test short and is the 1 expected in the text.
    TServiceControl::SetWaitLimit(1s);
    EXPECT_EQ(TServiceControl::RunStop(true), fmt::sprintf(ServiceDeviceTexts::PendingTooLong, Unit, 1));
    EXPECT_EQ(ActiveState(), "activating");
}

// The order matters: the unit is first unknown, then loaded, then refused, and the refusal has to
// leave it inactive.
TEST_F(ServiceControl, RefusalsAndAMissingUnitGiveSystemdsText) {
    EXPECT_FALSE(ServiceUnitExists());
    EXPECT_EQ(TServiceControl::RunStop(true), std::string("Unit ") + Unit + " not found.");
    Mock->SetUnit(Unit, "inactive");
    EXPECT_TRUE(ServiceUnitExists());
    Mock->SetRefusal("StartUnit", "Access denied");
    EXPECT_EQ(TServiceControl::RunStop(true), "Access denied");
    EXPECT_EQ(ActiveState(), "inactive");
}

// Needs no bus, as the start mode comes from the machine keys. The first check holds only while
// nothing has been written, so it stands before the loop, whose rounds overwrite the same value.
TEST(ServiceStartMode, TheStoredStartValueIsReadBackOnlyWhenItIsANumber) {
    EXPECT_EQ(ReadServiceStartMode(), std::nullopt);
    for (const auto& [text, value] :
         {std::pair<const char*, std::optional<int>>{"3", 3}, {"2", 2}, {"x2", std::nullopt}}) {
        MachineKeys().WriteString(ServiceControlTexts::ServiceKey, ServiceControlTexts::StartValue, text);
        EXPECT_EQ(ReadServiceStartMode(), value) << text;
    }
}

}  // namespace orvik
