// The bundled example runs as the README's run command starts it: the simulator, then the server.
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/support/Process.h"
#include "tests/support/TestPeers.h"
#include "tests/support/TestSupport.h"

namespace orvik {

using namespace std::chrono_literals;

TEST(Demo, TheExampleConfigurationPollsTheSimulator) {
    const std::string root = test::MakeTempDir("demo");
    // The example's fixed ports moved to free ones: tests run side by side.
    std::string config = test::ReadFile(EXAMPLES_DIR "/demo.cfx");
    ASSERT_FALSE(config.empty());
    const std::string simPort = std::to_string(test::UnusedTcpPort());
    auto replace = [&](const std::string& from, const std::string& to) {
        const auto at = config.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        config.replace(at, from.size(), to);
    };
    replace("port=\"15020\"", "port=\"" + simPort + "\"");
    replace("port=\"4840\"", "port=\"" + std::to_string(test::UnusedTcpPort()) + "\"");
    test::WriteFile(root + "/demo.cfx", config);

    test::TChildProcess sim;
    sim.Start(ORVIK_MODBUS_SIM, {"--port", simPort, "--seconds", "120"}, {}, root + "/sim.txt");
    ASSERT_TRUE(test::WaitForText(root + "/sim.txt", "listening", 20s));

    const std::string out = root + "/out.txt";
    test::TChildProcess server;
    server.Start(ORVIK_BINARY, {"-SERVICE", "-CONFIG:" + root + "/demo.cfx"},
                 {{"ALLUSERSPROFILE", root}, {"ORVIK_UNIT_DIR", root + "/units"}}, out);
    EXPECT_TRUE(test::WaitForText(out, "Устройство \"Demo\": Есть связь.", 30s)) << test::ReadFile(out);
    server.Signal(SIGINT);
    EXPECT_EQ(server.Wait(30s), 0);
    sim.Signal(SIGTERM);
    sim.Wait(10s);
}

}  // namespace orvik
