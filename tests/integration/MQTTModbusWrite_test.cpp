// Writes from MQTT to a field device and the device's values back to MQTT, the whole way in one
// process: the program's registration, a configuration made in code, its run (channels, devices,
// processing thread, broker link), a mosquitto broker and a libmodbus slave on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "foundation/OPCQuality.h"
#include "tests/support/InProcessRun.h"
#include "tests/support/ModbusServer.h"
#include "tests/support/Mosquitto.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

bool WaitFor(const std::function<bool()>& done) {
    return test::WaitUntil(done, 15s, 10ms);
}

class MQTTToModbus : public ::testing::Test {
protected:
    void SetUp() override {
        Slave.Start();
        Mosq.Start();
    }

    // Tag t0 on holding register 0, polled every 200 ms, bound to broker B1: it takes text writes
    // on "plant/t0/set"; with publish, its value goes to "plant/t0/state", kept by the broker.
    void StartRun(bool publish) {
        TConfiguration& config = Run.Config;
        config.GetOPCUAServers().Clear();  // no OPC UA server here: tests run side by side
        Broker = Run.AddBroker(Mosq.GetPort());
        Broker->FReconnectPeriod = 200;

        auto [device, g] = Run.MakeModbusDevice(Run.AddSlaveChannel(Slave.GetPort(), 1000));
        device->FDefPeriod = {200, 200};
        auto tag = std::make_unique<TModbusRegister>();
        tag->SetName("t0");
        tag->SetVarType(varWord);
        tag->FSpaceType = TModbusSpaceType::msRHR;
        tag->FAddr = 0;
        tag->FWriteAddr = 0;
        tag->SetGroup(g);
        test::TInProcessRun::BindToBroker(*tag, "plant/t0", publish);
        Tag = tag.get();
        device->AddTag(tag.release());
        config.GetDevices().Add(std::move(device));
        config.AssignMQTT(true);
        config.GetDevices().UpdateTagsNames();

        AppState().StartSequence(false);
        ASSERT_TRUE(WaitFor([&] { return Broker->GetConnected() && Tag->GetQuality() == OPC_QUALITY_GOOD; }));
    }

    // The values the slave was asked to write to register 0, in order. A request sent again after
    // its answer time ran out (a slow machine) is the same request, transaction id and all, and
    // counts once; a write of its own has an id of its own.
    std::vector<int> Written() const {
        std::vector<int> out;
        std::set<test::TBytes> seen;
        for (const test::TBytes& r : Slave.GetRequests()) {
            // Modbus TCP: a 7-byte header, then function, address, and the value(s).
            const bool write = (r.size() >= 12 && r[7] == 0x06) || (r.size() >= 15 && r[7] == 0x10);
            if (!write || !seen.insert(r).second) continue;
            out.push_back(r[7] == 0x06 ? r[10] << 8 | r[11] : r[13] << 8 | r[14]);
        }
        return out;
    }
    // Every write request the slave took, as "transaction id: value", and the program's write lines:
    // what a failure shows to tell a request sent again from a message written twice.
    std::string WriteRequests() const {
        std::string out;
        for (const test::TBytes& r : Slave.GetRequests())
            if ((r.size() >= 12 && r[7] == 0x06) || (r.size() >= 15 && r[7] == 0x10))
                out += std::to_string(r[0] << 8 | r[1]) + ": " +
                       std::to_string(r[7] == 0x06 ? r[10] << 8 | r[11] : r[13] << 8 | r[14]) + "\n";
        return out + std::to_string(Run.Capture->Count("Запись значения ")) + " write lines";
    }
    bool StateIs(const std::string& value) const {
        return Mosq.SubscribeOne("plant/t0/state", "%p", 1) == value;
    }

    test::TModbusServer Slave{test::TModbusServer::TMode::mTcp};
    test::TMosquitto Mosq;
    test::TInProcessRun Run;  // stopped before the peers go
    TMQTTBroker* Broker = nullptr;
    TModbusRegister* Tag = nullptr;
};

TEST_F(MQTTToModbus, AMessageOnTheSetTopicWritesTheSlavesRegister) {
    StartRun(false);
    ASSERT_TRUE(Mosq.PublishText("plant/t0/set", "7"));
    EXPECT_TRUE(WaitFor([&] { return Slave.GetRegister(0) == 7; }));
    EXPECT_TRUE(Run.Capture->Has("Запись значения 7 в тег Modbus1.G.t0, источник MQTT"));
}

TEST_F(MQTTToModbus, EveryWriteReachesARegisterThatKeepsChangingAndTheStateShowsWhatTheDeviceHolds) {
    StartRun(true);
    // The register changes every 200 ms, so the tag publishes its state all the time.
    std::atomic<bool> stop{false};
    std::thread changer([&] {
        for (std::uint16_t v = 1; !stop; v = static_cast<std::uint16_t>(v % 50 + 1)) {
            Slave.SetRegister(0, v);
            std::this_thread::sleep_for(200ms);
        }
    });
    std::vector<int> sent;
    for (int k = 1; k <= 10; ++k) {
        sent.push_back(1000 + k);
        EXPECT_TRUE(
            Mosq.PublishText("plant/t0/set", std::to_string(sent.back())));  // the changer is still to stop
        std::this_thread::sleep_for(700ms);
    }
    const bool allWritten = WaitFor([&] { return Written().size() >= sent.size(); });
    stop = true;
    changer.join();
    ASSERT_TRUE(allWritten) << Written().size() << " of " << sent.size();
    EXPECT_EQ(Written(), sent) << WriteRequests();

    // A register that holds the write: the state topic shows it.
    ASSERT_TRUE(Mosq.PublishText("plant/t0/set", "2000"));
    EXPECT_TRUE(WaitFor([&] { return Slave.GetRegister(0) == 2000; }));
    EXPECT_TRUE(WaitFor([&] { return StateIs("2000"); }));
}

TEST_F(MQTTToModbus, AKeptSetMessageIsNotReplayedAtStartAndChangesDuringAnOutageArePublishedAfter) {
    Slave.SetRegister(0, 5);
    ASSERT_TRUE(Mosq.PublishText("plant/t0/set", "77", true));
    StartRun(true);
    EXPECT_TRUE(WaitFor([&] { return StateIs("5"); }));
    // The kept message came first at subscription; a live one after it is written alone.
    ASSERT_TRUE(Mosq.PublishText("plant/t0/set", "6"));
    EXPECT_TRUE(WaitFor([&] { return Slave.GetRegister(0) == 6; }));
    EXPECT_EQ(Written(), std::vector<int>{6});
    EXPECT_TRUE(
        Run.Capture->Has("B1 (127.0.0.1) - Сохранённое брокером сообщение топика \"plant/t0/set\" не "
                         "записывается в теги устройств"));
    EXPECT_TRUE(WaitFor([&] { return StateIs("6"); }));

    // The broker goes away for a moment; the device's value changes meanwhile.
    Mosq.Stop();
    ASSERT_TRUE(WaitFor([&] { return !Broker->GetConnected(); }));
    Slave.SetRegister(0, 9);
    ASSERT_TRUE(WaitFor([&] { return VarSameValue(Tag->GetValue(), TVariant(9)); }));
    Mosq.Start();  // no retained messages survive: only a new publication shows 9
    // The link connects again on its own pace (a pause after the loss, then its period).
    EXPECT_TRUE(test::WaitUntil([&] { return StateIs("9"); }, 60s, 10ms));
    EXPECT_EQ(Written(), std::vector<int>{6});
}

}  // namespace
}  // namespace orvik
