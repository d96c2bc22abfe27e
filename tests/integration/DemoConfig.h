#pragma once
// The bundled example with its fixed ports moved to free ones (tests run side by side), and the
// simulator it polls.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/Process.h"
#include "tests/support/TestPeers.h"
#include "tests/support/TestSupport.h"

namespace orvik::test {

struct TDemoRun {
    std::string Config;  // the configuration file
    std::uint16_t OPCUAPort = 0;
    TChildProcess Simulator;
};

// Writes <root>/demo.cfx and starts the simulator for it; fails the test when either cannot be done.
inline void StartDemo(const std::string& root, TDemoRun& run) {
    using namespace std::chrono_literals;
    std::string config = ReadFile(EXAMPLES_DIR + "/demo.cfx");
    ASSERT_FALSE(config.empty());
    const std::string simPort = std::to_string(UnusedTcpPort());
    run.OPCUAPort = UnusedTcpPort();
    auto replace = [&](const std::string& from, const std::string& to) {
        const auto at = config.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        config.replace(at, from.size(), to);
    };
    replace("port=\"15020\"", "port=\"" + simPort + "\"");
    replace("port=\"4840\"", "port=\"" + std::to_string(run.OPCUAPort) + "\"");
    run.Config = root + "/demo.cfx";
    WriteFile(run.Config, config);
    run.Simulator.Start(ORVIK_MODBUS_SIM, {"--port", simPort, "--seconds", "120"}, {}, root + "/sim.txt");
    ASSERT_TRUE(WaitForText(root + "/sim.txt", "listening", 20s));
}

}  // namespace orvik::test
