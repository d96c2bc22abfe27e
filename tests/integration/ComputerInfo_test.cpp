// The computer information device end to end: the program runs on a configuration file holding it,
// and an OPC UA client reads the machine's own figures through the program's OPC UA server.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <sstream>
#include <string>

#include "tests/support/Process.h"
#include "tests/support/TestPeers.h"
#include "tests/support/TestSupport.h"
#include "tests/support/UaTestClient.h"
#include "tests/support/WaitUntil.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::int64_t MemTotalKB() {
    std::istringstream in(test::ReadFile("/proc/meminfo"));
    std::string key;
    std::int64_t value = 0;
    while (in >> key >> value)
        if (key == "MemTotal:") return value;
    return -1;
}

double UptimeSeconds() {
    return std::stod(test::ReadFile("/proc/uptime"));
}

TEST(ComputerInfo, TheClientReadsTheMachinesFiguresThroughTheProgram) {
    const std::string root = test::MakeTempDir("computer-info");
    const std::string uaPort = std::to_string(test::UnusedTcpPort());
    const std::string config = root + "/sys.cfx";
    test::WriteFile(
        config,
        "<root>\n<channels/>\n"
        "<opcua idents=\"True\">\n<server anonimus=\"True\" policynone=\"True\" policyb128r15=\"False\" "
        "policyb256=\"False\" policyb256s256=\"False\" policya126s256aep=\"False\" "
        "policya256s256pss=\"False\" "
        "port=\"" +
            uaPort +
            "\" root=\"Configuration\"/>\n</opcua>\n"
            "<groups/>\n<devices>\n"
            "<device type=\"sysinfo\" name=\"Sys\">\n<groups>\n<group name=\"G\"/>\n</groups>\n<tags>\n"
            "<tag name=\"TotalMemory\" type=\"20\" group=\"G\" period=\"200\" "
            "intname=\"ОЗУ.TotalMemory\" drive=\"C\" unit=\"3\"/>\n"
            "<tag name=\"CPUCount\" type=\"19\" group=\"G\" period=\"200\" "
            "intname=\"Процессор.CPUCount\" drive=\"C\" unit=\"0\"/>\n"
            "<tag name=\"SystemUptime\" type=\"20\" group=\"G\" period=\"200\" "
            "intname=\"Windows.SystemUptime\" drive=\"C\" unit=\"0\"/>\n"
            "</tags>\n</device>\n</devices>\n</root>\n");

    const std::string out = root + "/out.txt";
    test::TChildProcess server;
    server.Start(ORVIK_BINARY, {"-SERVICE", "-CONFIG:" + config},
                 {{"ALLUSERSPROFILE", root}, {"ORVIK_UNIT_DIR", root + "/units"}}, out);
    ASSERT_TRUE(test::WaitForText(out, "Поток OPC UA успешно запущен", 60s)) << test::ReadFile(out);
    {
        test::TUaClient client;
        const json connected = client.Call({{"op", "connect"},
                                            {"url", "opc.tcp://127.0.0.1:" + uaPort},
                                            {"pki", test::MakeTempDir("clientpki")}});
        ASSERT_TRUE(connected["ok"]) << connected.dump();
        auto read = [&](const char* name) {
            const json found = client.Call({{"op", "browse"}, {"path", {"Configuration", "Sys", "G", name}}});
            EXPECT_TRUE(found["ok"]) << found.dump();
            json value;
            EXPECT_TRUE(test::WaitUntil(
                [&] {
                    value = client.Call({{"op", "read"}, {"nodeId", found.value("nodeId", std::string())}});
                    return value["status"] == 0 && !value["value"].is_null();
                },
                60s, 50ms))
                << value.dump() << test::ReadFile(out);
            return value;
        };
        const json memory = read("TotalMemory");
        EXPECT_EQ(memory["value"], std::to_string(MemTotalKB() / 1024)) << memory.dump();
        const json count = read("CPUCount");
        EXPECT_EQ(count["value"], std::stoi(test::RunCommand("getconf _NPROCESSORS_ONLN"))) << count.dump();
        const json uptime = read("SystemUptime");
        EXPECT_NEAR(std::stod(uptime["value"].get<std::string>()), UptimeSeconds(), 2.0) << uptime.dump();
    }
    server.Signal(SIGINT);
    EXPECT_EQ(server.Wait(30s), 0) << test::ReadFile(out);
}

}  // namespace
}  // namespace orvik
