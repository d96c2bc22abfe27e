// The service control device end to end: the server runs a configuration with a device watching
// "demo" on a stand-in of systemd's bus, and a client restarts the service through the broker.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "tests/integration/BrokerRun.h"
#include "tests/support/SystemdMock.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitUntil.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

// The test describes a service device in configuration text, with the unit's state and the restart
// command tied to broker topics, and runs the server against a mock of systemd's bus. Once the
// unit is seen active, the recorded calls are cleared and a restart is published. The mock must
// then have received a stop and a start in that order, the state must be true, and the log must
// show the service's name as configured.
std::string ServiceTag(const std::string& name, const std::string& type, bool writable,
                       const std::string& mqtt) {
    return "<tag name=\"" + name + "\" type=\"" + type + "\" group=\"Service\" access=\"" +
           (writable ? "0" : "1") + "\"" + mqtt + "/>";
}

TEST(ServiceDeviceEndToEnd, ARestartThroughTheBrokerStopsAndStartsTheUnit) {
    // Unavailable() gives a reason when the mock cannot run; the test is then skipped, not failed.
    if (!test::TDbusMock::Unavailable().empty()) GTEST_SKIP() << test::TDbusMock::Unavailable();
    test::TSystemdMock mock;
    // The mock knows the unit by its full name, while the device is configured with plain "demo".
    mock.SetUnit("demo.service", "active", "loaded", 200);
    // The server takes the stand-in for the system bus.
    const test::TSavedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", mock.GetAddress());
    test::TBrokerRun run("servicedevice");
    const std::string device =
        "<device type=\"service\" name=\"Svc\" enable=\"True\" servicename=\"demo\" period=\"60000\">"
        "<groups><group name=\"Service\"/></groups><tags>" +
        ServiceTag("Name", "8", false, "") +
        ServiceTag("State", "11", false, test::Mqtt("svc/state", false)) + ServiceTag("Run", "11", true, "") +
        ServiceTag("Stop", "11", true, "") +
        ServiceTag("Restart", "11", true, test::Mqtt("svc/restart", true)) +
        ServiceTag("Error", "8", false, "") + ServiceTag("CmdError", "8", false, "") + "</tags></device>";
    run.Start("service.cfx", "", device);

    const auto isTrue = [](const std::string& payload) {
        return payload == "true" || payload == "True" || payload == "1" || payload == "-1";
    };
    ASSERT_TRUE(test::WaitPublished(run.mosq, "svc/state/state", isTrue)) << run.Output();
    // Clearing after the first state has arrived keeps the calls of the server's start out of the
    // comparison.
    mock.ClearCalls();
    ASSERT_TRUE(run.mosq.PublishText("svc/restart/set", "true"));
    std::vector<std::string> commands;
    EXPECT_TRUE(test::WaitUntil(
        [&] {
            // Each attempt reads the whole call list again, so without this a retry would add the
            // same commands twice.
            commands.clear();
            // LoadUnit only looks a unit up, so it is left out of the commands.
            for (const auto& call : mock.UnitCalls())
                if (call.Method != "LoadUnit") commands.push_back(call.Method + " " + call.Args.at(0));
            return commands.size() >= 2;
        },
        60s, 100ms))
        << run.Output() << mock.GetLog();
    EXPECT_EQ(commands, (std::vector<std::string>{"StopUnit demo.service", "StartUnit demo.service"}));
    EXPECT_TRUE(test::WaitPublished(run.mosq, "svc/state/state", isTrue)) << run.Output();
    const std::string output = run.Output();
    // The log names the service as configured.
    EXPECT_NE(output.find("Останов службы demo"), std::string::npos) << output;
    // The search above would also match "demo.service", so this one rules out the suffixed name.
    EXPECT_EQ(output.find("Останов службы demo.service"), std::string::npos) << output;

    EXPECT_EQ(test::StopServer(run.server), 0);
}

}  // namespace
}  // namespace orvik
