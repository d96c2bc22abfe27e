// The Gran-Electro meters in a run: a serial channel on the simulator's pty or a TCP channel to the
// simulator on 127.0.0.1, the processing thread and the traffic log.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "channels/ComPort.h"
#include "channels/EthernetChannel.h"
#include "channels/ExecuteThreadUnit.h"
#include "channels/testing/ChannelTestSupport.h"
#include "core/SettingsUnit.h"
#include "drivers/electric/GranElectroUnit.h"
#include "foundation/OPCQuality.h"
#include "tests/support/Process.h"
#include "tests/support/PtySim.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitUntil.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using test::WaitUntil;

// A fixture that owns one device on one channel and the threads that poll it. A test calls Make,
// then StartAll, and only then looks at tags, because StartAll and the lookups use Device and
// Channel without a null check. Values arrive on other threads, so the tests wait for them rather
// than read once.
class GranRun : public ::testing::Test {
protected:
    void SetUp() override { AppSettings().Reset(); }
    void TearDown() override {
        // The processing thread was given a raw pointer to the device and the TCP thread one to
        // the channel, so both threads go before the objects they work on.
        Processing.reset();
        EthThread.reset();
        // The channel's thread may still be serving the device's task: stop it before the device.
        if (Channel) Channel->Stop();
        // Channel and Device are checked for null because TearDown also runs when a test fails an
        // assertion before it reaches Make.
        if (Device) Device->Stop();
        Run.reset();
    }

    // Takes over the channel and leaves a device whose requested tags all sit in one group. The
    // returned reference has the concrete type and stays valid only while Device holds the object.
    template <typename TDev>
    TDev& Make(std::unique_ptr<TChannel> channel, const std::vector<std::string>& tags) {
        Channel = std::move(channel);
        auto device = std::make_unique<TDev>();
        device->Init();
        device->SetName("Счетчик");
        device->SetChannel(0, Channel.get());
        auto group = std::make_unique<TGroup>(true);
        group->SetName("G");
        // Kept as a raw pointer because the group moves into the device before the tags need it.
        TGroup* g = group.get();
        device->GetGroups().Add(std::move(group));
        for (const std::string& intName : tags) {
            auto* tag = new DeviceWithParams::TParamTag();
            tag->FIntName = intName;
            // A name that FindParam does not know still yields a tag, but an unbound one; Tag
            // finds it all the same, since it goes by FIntName.
            if (const auto* param = device->FindParam(intName)) tag->BindParam(param, true);
            tag->SetPeriod(0, 200);
            tag->SetGroup(g);
            device->AddTag(tag);
        }
        device->UpdateTagsNames();
        TDev& raw = *device;
        Device = std::move(device);
        return raw;
    }
    std::unique_ptr<TChannel> SerialLine(const std::string& path) {
        auto channel = std::make_unique<TSerialChannel>();
        channel->SetName("COM");
        channel->SetPortName(path);
        channel->SetTimeout(500);
        channel->SetInterval(10);
        return channel;
    }
    std::unique_ptr<TChannel> Tcp(std::uint16_t port) {
        auto channel = std::make_unique<TEthernetChannel>();
        channel->SetName("TCP");
        channel->SetHost("127.0.0.1");
        channel->SetPort(port);
        channel->SetTimeout(1000);
        channel->SetInterval(10);
        return channel;
    }
    void StartAll() {
        Run = std::make_unique<test::TPollingRun>();
        // The cast gives null for a serial channel, so that one runs without a TCP thread; a
        // socket channel is registered with the thread before either starts.
        if (auto* socket = dynamic_cast<TSocketChannel*>(Channel.get())) {
            EthThread = std::make_unique<TEthernetThread>();
            EthThread->AddChannel(socket);
        }
        Channel->Start();
        if (EthThread) EthThread->Start();
        Device->Start(false);
        Processing = std::make_unique<TProcessDevicesThread>(std::vector<TDevice*>{Device.get()});
        Processing->Start();
    }
    TTag* Tag(const std::string& intName) {
        for (std::size_t i = 0; i < Device->GetTags().GetCount(); ++i)
            if (auto* tag = dynamic_cast<DeviceWithParams::TParamTag*>(
                    Device->GetTags().GetItem(static_cast<long>(i)));
                tag && tag->FIntName == intName)
                return tag;
        return nullptr;
    }
    TTag* System(const std::string& name) {
        for (std::size_t i = 0; i < Device->GetSystemTags().GetCount(); ++i)
            if (TTag* tag = Device->GetSystemTags().GetItem(static_cast<long>(i)); tag->GetName() == name)
                return tag;
        return nullptr;
    }
    bool Good(const std::string& intName) {
        TTag* tag = Tag(intName);
        // A missing tag counts as not good, so a wait on a mistyped name runs into its timeout
        // instead of a null pointer.
        return tag && tag->GetQuality() == OPC_QUALITY_GOOD;
    }
    std::vector<std::string> Sends(const std::string& channel) {
        std::vector<std::string> out;
        // Cuts the channel name and its semicolon: with "COM", "COM;SEND;8;01" loses 4 characters
        // and becomes "SEND;8;01".
        for (const auto& line : Log.Find(channel + ";SEND;"))
            out.push_back(line.Text.substr(channel.size() + 1));
        return out;
    }

    test::TChannelLogCapture Log;
    std::unique_ptr<test::TPollingRun> Run;
    std::unique_ptr<TChannel> Channel;
    // Declared after Channel and so destroyed before it, since the device was given a raw pointer
    // to the channel.
    std::unique_ptr<TDevice> Device;
    std::unique_ptr<TEthernetThread> EthThread;
    std::unique_ptr<TProcessDevicesThread> Processing;
};

const char* const Energy = "Энергия от момента запуска.E+_0";
const char* const SerialNumber = "Константы.Заводской номер";

TEST_F(GranRun, Gran301OnAPty) {
    test::TPtySim sim(ORVIK_GRAN_SIM, "gran-sim", {"--version", "3.24", "--seconds", "120"});
    ASSERT_FALSE(sim.Path().empty()) << sim.Output();
    Make<TGran301>(SerialLine(sim.Path()), {Energy, SerialNumber, "Мгновенные значения.Частота"});
    StartAll();
    ASSERT_TRUE(WaitUntil([&] { return Good(Energy) && Good(SerialNumber); }, 60s)) << sim.Output();
    EXPECT_EQ(Tag(Energy)->GetValue().AsDouble(), 10.0);  // 1000 x KU 1 x KI 1 x Ke 10 / 1000
    EXPECT_EQ(Tag(SerialNumber)->GetValue().AsString(), "0123456789");
    ASSERT_TRUE(WaitUntil([&] { return Good("Мгновенные значения.Частота"); }, 60s));
    EXPECT_EQ(Tag("Мгновенные значения.Частота")->GetValue().AsDouble(), 50.0);
    // The log names the serial line by its port path, not by the "COM" set in SerialLine.
    const auto sends = Sends(sim.Path());
    ASSERT_GE(sends.size(), 4u);
    EXPECT_EQ(sends[0], "SEND;8;01 03 14 00 00 00 3A 40");
    EXPECT_EQ(sends[1], "SEND;8;01 03 18 00 00 00 6A 43");
    EXPECT_EQ(sends[2], "SEND;8;01 03 33 00 00 00 8E 4A");
    EXPECT_EQ(sends[3], "SEND;8;01 03 32 00 00 00 72 4B");
}

TEST_F(GranRun, ErrorAnswersOfTheMeter) {
    test::TPtySim sim(ORVIK_GRAN_SIM, "gran-sim", {"--error", "18:2", "--seconds", "120"});
    ASSERT_FALSE(sim.Path().empty()) << sim.Output();
    Make<TGran301>(SerialLine(sim.Path()), {Energy, SerialNumber});
    StartAll();
    // A good energy value shows that the line works, so the serial number stays bad because of the
    // error answer and not for want of a connection.
    ASSERT_TRUE(WaitUntil([&] { return Good(Energy); }, 60s)) << sim.Output();
    EXPECT_TRUE(Log.WaitFor("Устройство \"" + Device->GetFullName() +
                            "\": Устройство ответило кодом ошибки \"Неизвестный параметр\"!."));
    EXPECT_NE(Tag(SerialNumber)->GetQuality(), OPC_QUALITY_GOOD);
}

TEST_F(GranRun, Gran101OnTcpSynchronisesTheClock) {
    const std::string dir = test::MakeTempDir("gransim");
    const std::string out = dir + "/out.txt";
    test::TChildProcess sim;
    // Port 0 lets the system pick a free port, so the test has to read the number from the
    // simulator's output.
    sim.Start(ORVIK_GRAN_SIM,
              {"--model", "101", "--port", "0", "--clock-offset", "-3600", "--seconds", "120"}, {}, out);
    const std::string prefix = "gran-sim: listening on 127.0.0.1:";
    ASSERT_TRUE(test::WaitForText(out, prefix, 10s)) << test::ReadFile(out);
    // The wait above ends on the prefix alone; the pause gives the port digits time to reach the
    // file before it is read again.
    std::this_thread::sleep_for(50ms);
    const std::string text = test::ReadFile(out);
    // stoi stops at the first character that is not a digit, so text after the port does no harm:
    // "40123" and a line end give 40123.
    const auto port = static_cast<std::uint16_t>(std::stoi(text.substr(text.find(prefix) + prefix.size())));

    Make<TGran101>(Tcp(port), {Energy, SerialNumber});
    StartAll();
    ASSERT_TRUE(WaitUntil([&] { return Good(Energy) && Good(SerialNumber); }, 60s)) << test::ReadFile(out);
    EXPECT_EQ(Tag(Energy)->GetValue().AsDouble(), 10.0);
    // Written only after both tags are good, so polling is known to work when the command arrives.
    System("CorrectCmd")->SetWriteValue(TVariant(static_cast<std::uint8_t>(2)));
    EXPECT_TRUE(test::WaitForText(out, "gran-sim: clock synchronised", 10s)) << test::ReadFile(out);
    // The status is set just before the command goes back to 0, on the polling thread.
    EXPECT_TRUE(WaitUntil(
        [&] {
            return System("Status")->GetValue().AsString() == "Синхронизация времени выполнена успешно" &&
                   System("CorrectCmd")->GetValue().AsInt64() == 0;
        },
        60s))
        << System("Status")->GetValue().AsString() << " / " << System("CorrectCmd")->GetValue().AsInt64();
    sim.Signal(SIGTERM);
    sim.Wait(10s);
}

}  // namespace
}  // namespace orvik
