// The OPC UA client device end to end: the program runs on a configuration file with a connection to
// a foreign OPC UA server (the test server on 127.0.0.1) and a device bound to it, and serves its
// tags over its own OPC UA server; a client of that server reads the foreign value and writes through
// to the foreign node.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/opcua/UaClientTestServer.h"
#include "tests/integration/BrokerRun.h"
#include "tests/support/TestPeers.h"
#include "tests/support/UaTestClient.h"
#include "tests/support/WaitUntil.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string ClientConfig(const std::string& foreignUrl, const std::string& uaPort) {
    return "<root><channels/><opcuaservers><server name=\"UA1\" host=\"" + foreignUrl +
           "\" initperiod=\"2000\"/></opcuaservers>"
           "<opcua idents=\"True\"><server anonimus=\"True\" policynone=\"True\" policyb128r15=\"False\" "
           "policyb256=\"False\" policyb256s256=\"False\" policya126s256aep=\"False\" "
           "policya256s256pss=\"False\" port=\"" +
           uaPort +
           "\" root=\"Configuration\"/></opcua><groups/><devices>"
           "<device type=\"opcuaserver\" name=\"UAdev\" opcname=\"UA1\"><groups><group "
           "name=\"G\"/></groups><tags>"
           "<tag name=\"Temp\" type=\"5\" group=\"G\" access=\"1\" identtype=\"1\" ident=\"Temp\" "
           "namespace=\"1\"/>"
           "<tag name=\"I1001\" type=\"2\" group=\"G\" access=\"0\" identtype=\"0\" ident=\"1001\" "
           "namespace=\"1\"/>"
           "</tags></device></devices></root>";
}

TEST(OPCUAClientRun, ForeignValuesAreServedAndWritesReachTheForeignServer) {
    test::TUaTestServer foreign;
    ASSERT_TRUE(foreign.Ready());
    const std::string root = test::MakeTempDir("uaclient");
    const std::string uaPort = std::to_string(test::UnusedTcpPort());
    test::TChildProcess server;
    test::StartServer(server, root, "ua.cfx", ClientConfig(foreign.Url(), uaPort));
    const std::string out = root + "/out.txt";
    ASSERT_TRUE(test::WaitForText(out, "Поток OPC UA успешно запущен", 120s)) << test::ReadFile(out);
    {
        test::TUaClient client;
        const json connected = client.Call({{"op", "connect"},
                                            {"url", "opc.tcp://127.0.0.1:" + uaPort},
                                            {"pki", test::MakeTempDir("clientpki")}});
        ASSERT_TRUE(connected["ok"]) << connected.dump();
        auto node = [&](const char* name) {
            const json found =
                client.Call({{"op", "browse"}, {"path", {"Configuration", "UAdev", "G", name}}});
            EXPECT_TRUE(found["ok"]) << found.dump();
            return found.value("nodeId", std::string());
        };
        const std::string temp = node("Temp"), i1001 = node("I1001");
        json read;
        EXPECT_TRUE(test::WaitUntil(
            [&] {
                read = client.Call({{"op", "read"}, {"nodeId", temp}});
                return read["status"] == 0 && read["value"] == 21.5;
            },
            120s, 500ms))
            << read.dump() << test::ReadFile(out);

        // Answered once the foreign server took it.
        const json written =
            client.Call({{"op", "write"}, {"nodeId", i1001}, {"dataType", "Int16"}, {"value", 5}});
        EXPECT_EQ(written["status"], 0) << written.dump();
        EXPECT_TRUE(test::WaitUntil([&] { return foreign.Get("ns=1;i=1001") == 5; }, 30s, 200ms));
    }
    EXPECT_EQ(test::StopServer(server), 0) << test::ReadFile(out);
}

}  // namespace
}  // namespace orvik
