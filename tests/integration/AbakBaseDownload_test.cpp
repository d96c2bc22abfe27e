// A parameter base downloaded from the Abak+ controller end to end: the download worker, started on
// the device of a configuration file as the settings form starts it, stores the controller's base
// (version 43) in the server's data folder; the server run on the configuration with that base
// binds a tag to an entry only the new base has, publishes its value to MQTT and writes a client's
// value back to the controller.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app/RegisterAll.h"
#include "core/Config.h"
#include "drivers/heat/AbakDevice.h"
#include "drivers/heat/XParams.h"
#include "drivers/heat/XParamsLoader.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/OSUnit.h"
#include "tests/integration/BrokerRun.h"
#include "tests/support/TestSupport.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

TEST(AbakBaseDownloadEndToEnd, ADownloadedEntryIsPolledAndWritten) {
    test::TBrokerRun run("abakdl");
    const std::string base =
        "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n" +
        Utf8ToAnsi(
            "<root version=\"43\"><device caption=\"ИВК АБАК+\"><mgroup caption=\"Новое\" regbase=\"1\">"
            "<msubgroup caption=\"Новые\" regsubbase=\"+0\"><param tag=\"P_NEW_ENTRY\">"
            "<pName>Новый параметр</pName><address>5</address><type>float</type><point>3</point>"
            "</param></msubgroup></mgroup></device></root>\r\n");
    test::WriteFile(run.root + "/base.xml", base);
    const std::string simOut = run.root + "/sim.txt";
    test::TChildProcess sim;
    // Register 5 (Modbus address 4) holds 7.25.
    sim.Start(ORVIK_ABAK_SIM,
              {"--tcp", "0", "--trace", "--seconds", "120", "--base", run.root + "/base.xml", "--record-size",
               "64", "--float", "4=7.25"},
              {}, simOut);
    const std::string port = test::WaitLine(simOut, "abak-sim: tcp ");
    ASSERT_FALSE(port.empty()) << test::ReadFile(simOut);
    const std::string channel = test::EthernetChannel("Net", port, 1000);
    const std::string tag = test::GroupTag("P1", "4", "abaktagname=\"P_NEW_ENTRY\"", "a1/new", true);

    {
        // The download, in this process and on the server's data folder, as the settings form runs it.
        test::TSavedEnv data("ALLUSERSPROFILE", run.root);
        ResetPathCache();
        XParamsList().Clear();
        RegisterAll();
        const std::string file = run.root + "/first.cfx";
        test::WriteFile(file, test::BrokerConfig(channel, run.mosq.GetPort(),
                                                 test::GroupDevice("abakplus", "A1", "Net", tag)));
        TConfiguration config;
        SetConfiguration(&config);
        struct TUnset {
            ~TUnset() { SetConfiguration(nullptr); }
        } unset;
        ASSERT_TRUE(config.LoadConfig(file));
        const long index = config.GetDevices().FindDeviceByFullName("A1");
        ASSERT_GE(index, 0);
        auto* device =
            dynamic_cast<TAbakDevice*>(config.GetDevices().GetDevice(static_cast<std::size_t>(index)));
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->GetBaseNum(), 42);  // the default base: the new entry is not there yet
        TAbakXparamsLoader loader;
        loader.SetChannel(device->GetChannel(0));
        loader.FDevice = device;
        loader.Start();
        ASSERT_TRUE(test::WaitUntil([&] { return loader.GetFinished(); }, 60s));
        loader.Stop();
        EXPECT_TRUE(loader.GetSuccess()) << test::ReadFile(simOut);
        EXPECT_EQ(test::ReadFile(XParamsFileName(GetXParamsPath(), 43)), base);
        EXPECT_EQ(XParamsList().GetVersion(0), 43);
        config.Clear();
        XParamsList().Clear();
        data.Restore();
        ResetPathCache();
    }

    run.Start(
        "abak.cfx", channel,
        test::GroupDevice("abakplus", "A1", "Net", tag, "basenum=\"43\" enablepollwithoutopc=\"True\""));
    EXPECT_TRUE(test::WaitPublished(run.mosq, "a1/new/state", test::NumberNear(7.25, 1e-6))) << run.Output();
    ASSERT_TRUE(run.mosq.PublishText("a1/new/set", "2.5"));
    // Two registers from address 4, 2.5 low word first.
    EXPECT_TRUE(test::WaitUntil(
        [&] {
            return test::ReadFile(simOut).find(" 01 10 00 04 00 02 04 00 00 40 20\n") != std::string::npos;
        },
        60s, 50ms))
        << test::ReadFile(simOut) << run.Output();
    EXPECT_TRUE(test::WaitPublished(run.mosq, "a1/new/state", test::NumberNear(2.5, 1e-6))) << run.Output();

    EXPECT_EQ(test::StopServer(run.server), 0);
    sim.Signal(SIGTERM);
    sim.Wait(10s);
}

}  // namespace
}  // namespace orvik
