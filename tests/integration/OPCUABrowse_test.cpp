// Browsing a foreign OPC UA server while the program runs: the run is on a configuration file with a
// connection to the test server and no devices, and a worker thread browses through that connection.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "core/AppStateUnit.h"
#include "opcua/testing/UaClientTestServer.h"
#include "sources/OPCUAClientUnit.h"
#include "tests/support/InProcessRun.h"
#include "tests/support/TestPeers.h"
#include "tests/support/TestSupport.h"

namespace orvik {
namespace {

TEST(OPCUABrowseDuringRun, AWorkerBrowsesTheForeignServerWhileTheRunGoesOn) {
    test::TUaTestServer foreign;
    ASSERT_TRUE(foreign.Ready());
    test::TInProcessRun run;
    const std::string dir = test::MakeTempDir("uabrowse");
    const std::string port = std::to_string(test::UnusedTcpPort());
    // The program's own OPC UA server with policy None only, so it starts without a key pair.
    test::WriteFile(
        dir + "/browse.cfx",
        "<root><channels/><opcuaservers><server name=\"UA1\" host=\"" + foreign.Url() +
            "\"/></opcuaservers><opcua idents=\"True\"><server anonimus=\"True\" policynone=\"True\" "
            "policyb128r15=\"False\" policyb256=\"False\" policyb256s256=\"False\" "
            "policya126s256aep=\"False\" policya256s256pss=\"False\" port=\"" +
            port + "\" root=\"Configuration\"/></opcua><groups/><devices/></root>");
    ASSERT_TRUE(run.Config.LoadConfig(dir + "/browse.cfx"));
    AppState().StartSequence(false);
    auto* connection = dynamic_cast<TOPCUAServerClient*>(run.Config.GetOPCServers().FindByName("UA1"));
    ASSERT_TRUE(connection);

    bool browsed = false;
    std::thread worker([&] { browsed = connection->BrowseOPCServer(nullptr, false, false, ""); });
    worker.join();
    EXPECT_TRUE(browsed);
    bool plant = false;
    if (auto* space = connection->GetOPCSpace())
        for (const auto& group : *space) plant = plant || group->FBrowseID == "Plant";
    EXPECT_TRUE(plant);
    for (const std::string& line : run.Capture->Lines()) {
        EXPECT_EQ(line.find("шибк"), std::string::npos) << line;
        EXPECT_EQ(line.find("Не удалось"), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace orvik
