// The USPD configuration read end to end: a "sem3" on 127.0.0.1 loaded from a file, its
// concentrator's meters and channels read into the device's model, two of them bound to tags as the
// main window binds them, the file saved and served: both values reach the broker.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "drivers/electric/UpiCounterUnit.h"
#include "foundation/Dispatcher.h"
#include "tests/integration/BrokerRun.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

TEST(UspdConfigRead, ChannelsReadAndBoundReachTheBroker) {
    test::TBrokerRun run("uspdcfg");
    const std::string simOut = run.root + "/sim.txt";
    test::TChildProcess sim;
    sim.Start(ORVIK_USPD_SIM, {"--port",        "0",
                               "--seconds",     "120",
                               "--devices",     "1",
                               "--max-devices", "1",
                               "--channels",    "1",
                               "--tariffs",     "1",
                               "--type",        "1=Меркурий 230",
                               "--meter",       "3:1:77:1:1:0000000000000001",
                               "--channel",     "1:3:Ввод",
                               "--value",       "3:1=12.5",
                               "--counter",     "1=77.25"},
              {}, simOut);
    const std::string port = test::WaitLine(simOut, "uspd-sim: listening on 127.0.0.1:");
    ASSERT_FALSE(port.empty());
    const std::string path = run.root + "/uspd.cfx";
    {
        test::TInProcessRun inProcess;
        test::WriteFile(path, test::BrokerConfig(test::EthernetChannel("Net", port, 1000), run.mosq.GetPort(),
                                                 test::GroupDevice("sem3", "U1", "Net", "")));
        ASSERT_TRUE(inProcess.Config.LoadConfig(path));
        const long index = inProcess.Config.GetDevices().FindDeviceByFullName("U1");
        ASSERT_GE(index, 0);
        auto* device = dynamic_cast<TUPIDevice*>(
            inProcess.Config.GetDevices().GetDevice(static_cast<std::size_t>(index)));
        ASSERT_NE(device, nullptr);

        // The dialog's part: a model to fill, the reader, the wait while the main thread pumps.
        TPlainDispatcher dispatcher;
        IDispatcher* previous = MainDispatcher();
        SetMainDispatcher(&dispatcher);
        device->SetUspd(std::make_unique<TUpiUspd>());
        {
            TUpiCountersReader reader(device);
            reader.Start();
            EXPECT_TRUE(dispatcher.WaitPumping([&] { return reader.GetStopped(); }, 30s));
        }
        SetMainDispatcher(previous);
        ASSERT_EQ(device->GetUspd()->Counters.count(3), 1u);
        const TUpiCounterUnit& meter = *device->GetUspd()->Counters.at(3);

        // The main window's part: a tag per picked channel, published as the user set it up.
        TGroup* group = device->GetGroups().FindGroup("G");
        ASSERT_NE(group, nullptr);
        const auto bind = [&](const TUpiChannel& channel, const std::string& topic) {
            auto tag = std::make_unique<TUPITag>();
            tag->BindParam(channel);
            pugi::xml_document doc;
            ASSERT_TRUE(doc.load_string(("<tag" + test::Mqtt(topic, false) + "/>").c_str()));
            tag->LoadMQTTSettings(doc.document_element());
            tag->LoadMQTTDataType(doc.document_element());
            tag->SetPeriod(0, 300);
            tag->SetGroup(group);
            device->AddTag(tag.release());
        };
        bind(*meter.Groups.at("Мгновенные значения")->Channels.at(0), "u1/p1");
        bind(*meter.Groups.at("От сброса")->Channels.at(0), "u1/total");
        ASSERT_TRUE(inProcess.Config.SaveConfig(path));
    }
    const std::string saved = test::ReadFile(path);
    EXPECT_NE(saved.find("Активная мощность (фаза 1)"), std::string::npos) << saved;
    EXPECT_NE(saved.find("Ввод (сумма)"), std::string::npos);
    EXPECT_NE(saved.find("<uspd"), std::string::npos);

    test::StartServer(run.server, run.root, "served.cfx", saved);
    EXPECT_TRUE(test::WaitPublished(run.mosq, "u1/p1/state", test::NumberNear(12.5, 1e-4))) << run.Output();
    EXPECT_TRUE(test::WaitPublished(run.mosq, "u1/total/state", test::NumberNear(77.25, 1e-4)));
    EXPECT_EQ(test::StopServer(run.server), 0);
    sim.Signal(SIGTERM);
    sim.Wait(10s);
}

}  // namespace
}  // namespace orvik
