// The CE303 in a run: real channels and the processing thread against the meter's simulator on a
// pty and on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "channels/ComPort.h"
#include "channels/EthernetChannel.h"
#include "channels/ExecuteThreadUnit.h"
#include "channels/testing/ChannelTestSupport.h"
#include "core/SettingsUnit.h"
#include "drivers/electric/CE30xUnit.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/OPCQuality.h"
#include "tests/support/ModbusRun.h"
#include "tests/support/Process.h"
#include "tests/support/PtySim.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitUntil.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using test::WaitUntil;

constexpr const char* Ce303VoltA = "Параметры сети.Напряжение фаза A";
constexpr const char* Ce303VoltB = "Параметры сети.Напряжение фаза B";
constexpr const char* Ce303VoltC = "Параметры сети.Напряжение фаза C";
constexpr const char* Ce303CurrA = "Параметры сети.Сила тока фаза A";

class CE303Run : public ::testing::Test {
protected:
    void SetUp() override { AppSettings().Reset(); }
    void TearDown() override {
        Processing.reset();
        EthThread.reset();
        // The channels first: a channel may still be serving a device's exchange task.
        for (auto& channel : Channels) channel->Stop();
        for (auto& device : Devices) device->Stop();
        Run.reset();
    }
    TChannel& AddSerialChannel(const std::string& port) {
        auto channel = std::make_unique<TSerialChannel>();
        channel->SetName("COM");
        channel->SetPortName(port);
        channel->SetTimeout(300);
        channel->SetInterval(20);
        Channels.push_back(std::move(channel));
        return *Channels.back();
    }
    TChannel& AddTcpChannel(std::uint16_t port) {
        auto channel = std::make_unique<TEthernetChannel>();
        channel->SetName("TCP");
        channel->SetHost("127.0.0.1");
        channel->SetPort(port);
        channel->SetTimeout(300);
        channel->SetInterval(20);
        Channels.push_back(std::move(channel));
        return *Channels.back();
    }
    // A meter at address "1" without a password, with tags on the parameters, on the channel.
    TCE303Device& AddMeter(TChannel& channel, const std::string& name,
                           const std::vector<std::string>& params) {
        auto device = std::make_unique<TCE303Device>();
        device->Init();
        device->SetName(name);
        device->FPassword.clear();
        device->SetChannel(0, &channel);
        auto group = std::make_unique<TGroup>(true);
        group->SetName("G");
        TGroup* g = group.get();
        device->GetGroups().Add(std::move(group));
        for (const auto& param : params) {
            auto* tag = static_cast<TIEC61107Tag*>(device->CreateTag().release());
            tag->BindParam(device->FindParam(param), true);
            tag->SetGroup(g);
            tag->SetFullName(name + ".G." + tag->GetName());
            device->AddTag(tag);
        }
        Devices.push_back(std::move(device));
        return *Devices.back();
    }
    void StartAll() {
        Run = std::make_unique<test::TPollingRun>();
        test::StartChannels(Channels, EthThread);
        std::vector<TDevice*> devices;
        for (auto& device : Devices) {
            device->Start(false);
            devices.push_back(device.get());
        }
        Processing = std::make_unique<TProcessDevicesThread>(devices);
        Processing->Start();
    }
    static TTag* TagOf(TDevice& device, std::size_t index) {
        return device.GetTags().GetItem(static_cast<long>(index));
    }
    bool VoltagesRead(TDevice& device) {
        return WaitUntil(
            [&] {
                for (std::size_t i = 0; i < 3; ++i)
                    if (TagOf(device, i)->GetQuality() != OPC_QUALITY_GOOD) return false;
                return true;
            },
            10s);
    }
    void ExpectVoltages(TDevice& device) {
        EXPECT_DOUBLE_EQ(TagOf(device, 0)->GetValue().AsDouble(), 229.5);
        EXPECT_DOUBLE_EQ(TagOf(device, 1)->GetValue().AsDouble(), 230.1);
        EXPECT_DOUBLE_EQ(TagOf(device, 2)->GetValue().AsDouble(), 231.0);
    }
    // The requests sent on the channel so far, as hex.
    std::vector<std::string> Sends(const std::string& channel) {
        std::vector<std::string> out;
        for (const auto& line : Log.Find(channel + ";SEND;")) {
            const auto at = line.Text.find(";SEND;");
            const auto hex = line.Text.find(';', at + 6);
            out.push_back(line.Text.substr(hex + 1));
        }
        return out;
    }

    test::TChannelLogCapture Log;
    std::unique_ptr<test::TPollingRun> Run;
    std::vector<std::unique_ptr<TChannel>> Channels;
    std::vector<std::unique_ptr<TCE303Device>> Devices;
    std::unique_ptr<TEthernetThread> EthThread;
    std::unique_ptr<TProcessDevicesThread> Processing;
};

TEST_F(CE303Run, SessionOnThePty) {
    test::TPtySim sim(ORVIK_CE303_SIM, "ce303-sim", {"--seconds", "120"});
    ASSERT_FALSE(sim.Path().empty()) << sim.Output();
    TCE303Device& meter = AddMeter(AddSerialChannel(sim.Path()), "CE", {Ce303VoltA, Ce303VoltB, Ce303VoltC});
    StartAll();
    ASSERT_TRUE(VoltagesRead(meter));
    ExpectVoltages(meter);
    // The break goes unanswered; the next session still starts and the values stay good.
    ASSERT_TRUE(Log.WaitFor(sim.Path() + ";SEND;6;2F 3F 31 21 0D 0A", 2, 60000));
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(TagOf(meter, i)->GetQuality(), OPC_QUALITY_GOOD);
    const auto sends = Sends(sim.Path());
    ASSERT_GE(sends.size(), 6u);
    EXPECT_EQ(sends[0], "2F 3F 31 21 0D 0A");
    EXPECT_EQ(sends[1], "06 30 35 31 0D 0A");
    EXPECT_EQ(sends[2], "01 50 31 02 28 29 03 57");
    EXPECT_EQ(sends[3], "01 52 31 02 56 4F 4C 54 41 28 29 03 5F");
    EXPECT_EQ(sends[4], "01 42 30 03 75");
    EXPECT_EQ(sends[5], "2F 3F 31 21 0D 0A");
}

TEST_F(CE303Run, SessionOverTcp) {
    const std::string output = test::MakeTempDir("ce303-sim-tcp") + "/out.txt";
    test::WriteFile(output, "");
    test::TChildProcess sim;
    sim.Start(ORVIK_CE303_SIM, {"--tcp", "--seconds", "120"}, {}, output);
    ASSERT_TRUE(test::WaitForText(output, "\n", 10s)) << test::ReadFile(output);
    const std::string text = test::ReadFile(output);
    const auto at = text.find("ce303-sim: port ");
    ASSERT_NE(at, std::string::npos) << text;
    const std::string port = text.substr(at + 16, text.find('\n', at) - at - 16);
    TCE303Device& meter = AddMeter(AddTcpChannel(static_cast<std::uint16_t>(std::stoul(port))), "CE",
                                   {Ce303VoltA, Ce303VoltB, Ce303VoltC});
    StartAll();
    ASSERT_TRUE(VoltagesRead(meter));
    ExpectVoltages(meter);
}

TEST_F(CE303Run, CorrectionBringsTheMeterClockToTheHost) {
    test::TPtySim sim(ORVIK_CE303_SIM, "ce303-sim", {"--clock-offset", "-10", "--seconds", "120"});
    ASSERT_FALSE(sim.Path().empty()) << sim.Output();
    TCE303Device& meter = AddMeter(AddSerialChannel(sim.Path()), "CE", {Ce303VoltA, Ce303VoltB, Ce303VoltC});
    StartAll();
    ASSERT_TRUE(VoltagesRead(meter));
    meter.GetCorrectTag()->SetWriteValue(TVariant(true));
    ASSERT_TRUE(WaitUntil(
        [&] {
            return meter.GetStatusTag()->GetValue().AsString() == "Время прибора успешно скорректировано.";
        },
        60s));
    // Ten seconds and what the host's clock went past the second in between.
    const std::string moved = sim.WaitLine("ce303-sim: ctime ");
    EXPECT_TRUE(moved == "10" || moved == "11") << moved;
}

TEST_F(CE303Run, MeterFaults) {
    struct Case {
        std::vector<std::string> Switches;
        std::uint16_t Quality;  // of the voltage tags
    };
    for (const auto& c : std::vector<Case>{
             {{"--fault", "nak"}, OPC_QUALITY_GOOD},  // the password is given up; the reads follow
             {{"--xor-bcc"}, OPC_QUALITY_NOT_CONNECTED},
             {{"--fault", "truncated"}, OPC_QUALITY_NOT_CONNECTED},
             {{"--fault", "wrongaddr"}, OPC_QUALITY_NOT_CONNECTED},
             {{"--silent-after", "2"}, OPC_QUALITY_NOT_CONNECTED},  // silent from the password on
         }) {
        SCOPED_TRACE(c.Switches.front());
        std::vector<std::string> arguments = c.Switches;
        arguments.insert(arguments.end(), {"--seconds", "120"});
        test::TPtySim sim(ORVIK_CE303_SIM, "ce303-sim", arguments);
        ASSERT_FALSE(sim.Path().empty()) << sim.Output();
        TCE303Device& meter =
            AddMeter(AddSerialChannel(sim.Path()), "CE", {Ce303VoltA, Ce303VoltB, Ce303VoltC});
        StartAll();
        EXPECT_TRUE(WaitUntil([&] { return TagOf(meter, 0)->GetQuality() == c.Quality; }, 60s));
        TearDown();
        Devices.clear();
        Channels.clear();
    }
}

TEST_F(CE303Run, TwoMetersOnOneLineTakeTurnsBySession) {
    test::TPtySim sim(ORVIK_CE303_SIM, "ce303-sim", {"--seconds", "120"});
    ASSERT_FALSE(sim.Path().empty()) << sim.Output();
    TChannel& line = AddSerialChannel(sim.Path());
    TCE303Device& first = AddMeter(line, "CE1", {Ce303VoltA, Ce303VoltB, Ce303VoltC});
    TCE303Device& second = AddMeter(line, "CE2", {Ce303CurrA});
    StartAll();
    ASSERT_TRUE(VoltagesRead(first));
    ASSERT_TRUE(WaitUntil([&] { return TagOf(second, 0)->GetQuality() == OPC_QUALITY_GOOD; }, 60s));
    ASSERT_TRUE(Log.WaitFor(sim.Path() + ";SEND;6;2F 3F 31 21 0D 0A", 4, 60000));
    // Every session ends with its break before the next sign-on.
    bool inSession = false;
    for (const auto& send : Sends(sim.Path())) {
        if (send == "2F 3F 31 21 0D 0A") {
            EXPECT_FALSE(inSession) << "a sign-on inside another session";
            inSession = true;
        } else if (send == "01 42 30 03 75") {
            inSession = false;
        }
    }
}

}  // namespace
}  // namespace orvik
