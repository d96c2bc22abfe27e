// The OPC UA client device end to end: the program runs on a configuration file with a connection to
// a foreign OPC UA server (the test server on 127.0.0.1) and a device bound to it, and serves its
// tags over its own OPC UA server; a client of that server reads the foreign value and writes through
// to the foreign node.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "opcua/testing/UaClientTestServer.h"
#include "tests/integration/BrokerRun.h"
#include "tests/support/TestPeers.h"
#include "tests/support/UaTestClient.h"
#include "tests/support/WaitUntil.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Builds the program's configuration: connection UA1 to the foreign server, the program's own OPC
// UA server on uaPort with policy None only, and device UAdev reading through UA1. A tag's
// identtype, ident and namespace together name the foreign node: "1", "Temp", "1" is the node the
// tests address as ns=1;s=Temp, and "0", "1001", "1" is ns=1;i=1001. The names UAdev and G and the
// root "Configuration" form the browse path used by the tests, so they must change together. Both
// arguments go into the XML unescaped.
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
    // The client connects only after the server's output reports its OPC UA thread started; an
    // earlier connect could find nothing listening on uaPort.
    ASSERT_TRUE(test::WaitForText(out, "Поток OPC UA успешно запущен", 120s)) << test::ReadFile(out);
    {
        test::TUaClient client;
        const json connected = client.Call({{"op", "connect"},
                                            {"url", "opc.tcp://127.0.0.1:" + uaPort},
                                            {"pki", test::MakeTempDir("clientpki")}});
        ASSERT_TRUE(connected["ok"]) << connected.dump();
        // Finds a tag's node id by its browse path. It checks with EXPECT because ASSERT needs a
        // function returning void; without a "nodeId" in the reply the result is an empty string.
        auto node = [&](const char* name) {
            const json found =
                client.Call({{"op", "browse"}, {"path", {"Configuration", "UAdev", "G", name}}});
            EXPECT_TRUE(found["ok"]) << found.dump();
            return found.value("nodeId", std::string());
        };
        const std::string temp = node("Temp"), i1001 = node("I1001");
        json read;
        // Polled, since the program's own server can answer before the first value has come from
        // the foreign one.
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
        // Asks the foreign server itself, so a value held only in the program's own tag would not
        // pass.
        EXPECT_TRUE(test::WaitUntil([&] { return foreign.Get("ns=1;i=1001") == 5; }, 60s, 200ms));
    }
    EXPECT_EQ(test::StopServer(server), 0) << test::ReadFile(out);
}

// The helpers (helper.js) the server process started, the clients' one (--client) or the server's.
std::vector<pid_t> ServerHelpers(pid_t server, bool clients) {
    std::vector<pid_t> out;
    DIR* d = opendir("/proc");
    // If /proc could not be opened the loop is skipped and the result is empty.
    while (dirent* e = d ? readdir(d) : nullptr) {
        // Entries that are not processes, such as "self", turn into 0 and are skipped.
        const pid_t pid = atoi(e->d_name);
        if (pid <= 0) continue;
        const std::string stat = test::ReadFile("/proc/" + std::to_string(pid) + "/stat");
        // The process name stands in parentheses and may itself hold spaces or ")", so parsing
        // starts after the last one: from "123 (node) S 45 ..." it reads state S and parent 45.
        const auto close = stat.rfind(')');
        int ppid = 0;
        char state = 0;
        // Only direct children of the server count. A killed helper stays in /proc as a zombie (Z)
        // until its parent reaps it, and must not be taken for a running one.
        if (close == std::string::npos || sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 ||
            ppid != server || state == 'Z')
            continue;
        std::string line = test::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
        // Arguments in cmdline each end with a zero byte. Turned into spaces, they let " --client
        // " match as a whole argument, even as the last one.
        for (char& c : line)
            if (c == 0) c = ' ';
        if (line.find("helper.js") != std::string::npos &&
            (line.find(" --client ") != std::string::npos) == clients)
            out.push_back(pid);
    }
    if (d) closedir(d);
    return out;
}

std::string LogsText(const std::string& root) {
    std::string text;
    std::error_code error;
    // With the error code a missing log directory gives an empty text instead of an exception.
    // Files come in no fixed order, so the text suits searching for a line, not comparing
    // positions.
    for (const auto& entry : std::filesystem::directory_iterator(root + "/Orvik/logs", error))
        text += test::ReadFile(entry.path().string());
    return text;
}

// The clients' helper killed during a run is started again by the run itself: the device's tags
// carry the foreign server's values, Good, within seconds, through the same session of the program's
// own server, whose helper goes on untouched.
TEST(OPCUAClientRun, AKilledClientsHelperIsStartedAgainAndTheTagsAreGoodWithinSeconds) {
    test::TUaTestServer foreign;
    ASSERT_TRUE(foreign.Ready());
    const std::string root = test::MakeTempDir("uaclientkill");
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
        const json found = client.Call({{"op", "browse"}, {"path", {"Configuration", "UAdev", "G", "Temp"}}});
        ASSERT_TRUE(found["ok"]) << found.dump();
        const std::string temp = found.value("nodeId", std::string());
        json read;
        // Keeps the last reply in read, outside the lambda, so a failed wait can print it.
        auto shows = [&](double value) {
            read = client.Call({{"op", "read"}, {"nodeId", temp}});
            return read["status"] == 0 && read["value"] == value;
        };
        // The original value must show before the kill; this proves the first helper was
        // delivering.
        ASSERT_TRUE(test::WaitUntil([&] { return shows(21.5); }, 120s, 500ms)) << read.dump();

        const std::vector<pid_t> clientsHelper = ServerHelpers(server.Pid(), true);
        const std::vector<pid_t> serverHelper = ServerHelpers(server.Pid(), false);
        // Exactly one helper of each kind, asserted because the first element is used below.
        ASSERT_EQ(clientsHelper.size(), 1u);
        ASSERT_EQ(serverHelper.size(), 1u);
        // SIGKILL cannot be caught, so the helper gets no chance to close down; it is also the
        // signal 9 expected in the log below.
        ASSERT_EQ(kill(clientsHelper[0], SIGKILL), 0);
        // Only a new clients' helper can bring this value.
        ASSERT_TRUE(foreign.Set("ns=1;s=Temp", {{"value", 23.75}}));
        // Reads through the same client and node id as before the kill, without connecting or
        // browsing again.
        EXPECT_TRUE(test::WaitUntil([&] { return shows(23.75); }, 60s, 100ms))
            << read.dump() << LogsText(root);

        const std::vector<pid_t> restarted = ServerHelpers(server.Pid(), true);
        // One again: the helper was replaced, not doubled, and the next check shows it is a
        // different process.
        ASSERT_EQ(restarted.size(), 1u);
        EXPECT_NE(restarted[0], clientsHelper[0]);
        // The same pid as before, so the program's own server kept its helper throughout.
        EXPECT_EQ(ServerHelpers(server.Pid(), false), serverHelper);
        const std::string logs = LogsText(root);
        EXPECT_NE(logs.find("OPC UA: процесс клиентов аварийно завершился (сигнал 9)"), std::string::npos)
            << logs;
        EXPECT_NE(logs.find("OPC UA: процесс клиентов перезапущен"), std::string::npos) << logs;
    }
    // Reached after the client's scope has closed; the server must still exit with status 0 after
    // losing a helper.
    EXPECT_EQ(test::StopServer(server), 0) << test::ReadFile(out);
}

}  // namespace
}  // namespace orvik
