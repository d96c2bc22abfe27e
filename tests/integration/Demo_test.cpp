// The bundled example runs as the README's run command starts it: the simulator, then the server.
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/integration/DemoConfig.h"

namespace orvik {

using namespace std::chrono_literals;

TEST(Demo, TheExampleConfigurationPollsTheSimulator) {
    const std::string root = test::MakeTempDir("demo");
    test::TDemoRun demo;
    ASSERT_NO_FATAL_FAILURE(test::StartDemo(root, demo));

    const std::string out = root + "/out.txt";
    test::TChildProcess server;
    server.Start(ORVIK_BINARY, {"-SERVICE", "-CONFIG:" + demo.Config},
                 {{"ALLUSERSPROFILE", root}, {"ORVIK_UNIT_DIR", root + "/units"}}, out);
    EXPECT_TRUE(test::WaitForText(out, "Устройство \"Demo\": Есть связь.", 30s)) << test::ReadFile(out);
    server.Signal(SIGINT);
    EXPECT_EQ(server.Wait(30s), 0);
    demo.Simulator.Signal(SIGTERM);
    demo.Simulator.Wait(10s);
}

}  // namespace orvik
