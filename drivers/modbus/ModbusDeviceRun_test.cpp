// The Modbus device in a run: real channels, the task pool and the processing thread against a
// libmodbus slave on 127.0.0.1 or a pty, and against a slave that answers garbage.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "channels/ComPort.h"
#include "channels/EthernetChannel.h"
#include "channels/ExecuteThreadUnit.h"
#include "channels/ProcessingWake.h"
#include "channels/testing/ChannelTestSupport.h"
#include "core/SettingsUnit.h"
#include "core/TasksPoolHooks.h"
#include "drivers/modbus/Modbus.h"
#include "drivers/modbus/ModbusDevice.h"
#include "foundation/OPCQuality.h"
#include "foundation/ScopeGuard.h"
#include "tests/support/DeviceWrite.h"
#include "tests/support/ModbusGarbage.h"
#include "tests/support/ModbusRun.h"
#include "tests/support/ModbusServer.h"
#include "tests/support/Process.h"
#include "tests/support/TcpTestClient.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitUntil.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Hex;
using test::TBytes;
using test::TModbusServer;

using test::WaitUntil;

std::uint32_t Counter(TSystemTag* tag) {
    return static_cast<std::uint32_t>(tag->GetValue().AsUInt64());
}

class ModbusDeviceRun : public ::testing::Test {
protected:
    void SetUp() override {
        AppSettings().Reset();
        Pool.Take();
    }
    void TearDown() override {
        Processing.reset();
        EthThread.reset();
        for (auto& device : Devices) device->Stop();
        for (auto& channel : Channels) channel->Stop();
        Pool.Release();
        Run.reset();
    }

    TEthernetChannel& AddTcpChannel(const std::string& name, std::uint16_t port) {
        auto channel = std::make_unique<TEthernetChannel>();
        channel->SetName(name);
        channel->SetHost("127.0.0.1");
        channel->SetPort(port);
        channel->SetTimeout(1000);
        channel->SetInterval(20);
        channel->SetReconnectPeriod(ReconnectPeriod);
        auto& raw = *channel;
        Channels.push_back(std::move(channel));
        return raw;
    }
    TSerialChannel& AddSerialChannel(const std::string& name, const std::string& port) {
        auto channel = std::make_unique<TSerialChannel>();
        channel->SetName(name);
        channel->SetPortName(port);
        channel->SetTimeout(1000);
        channel->SetInterval(10);
        auto& raw = *channel;
        Channels.push_back(std::move(channel));
        return raw;
    }
    // "Modbus1"-like device with the ten holding registers 0..9 as UInt16 tags.
    TModbusDevice& AddDevice(const std::string& name, TChannel& channel, std::uint32_t period = 200) {
        auto device = std::make_unique<TModbusDevice>();
        device->Init();
        device->SetName(name);
        device->SetChannel(0, &channel);
        device->FDefPeriod = {period, period};
        auto group = std::make_unique<TGroup>(true);
        group->SetName("G");
        device->GetGroups().Add(std::move(group));
        auto& raw = *device;
        Devices.push_back(std::move(device));
        for (int i = 0; i < 10; ++i) AddTag(raw, "R" + std::to_string(i), static_cast<std::uint16_t>(i));
        return raw;
    }
    TModbusRegister* AddTag(TModbusDevice& device, const std::string& name, std::uint16_t address,
                            TVarType type = varWord, TModbusSpaceType space = msRHR) {
        auto tag = std::make_unique<TModbusRegister>();
        tag->SetName(name);
        tag->SetVarType(type);
        tag->FSpaceType = space;
        tag->FAddr = address;
        tag->FWriteAddr = address;
        TGroup* group = device.GetGroups().FindGroup("G");
        tag->SetGroup(group);
        tag->SetFullName(device.GetName() + ".G." + name);
        auto* raw = tag.get();
        device.AddTag(tag.release());
        return raw;
    }
    static TModbusRegister* Tag(TModbusDevice& device, int index) {
        return static_cast<TModbusRegister*>(device.GetTags().GetItem(index));
    }
    // Channels are set up before the run: while it runs, their setters change only the current run.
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
    static bool AllTags(TModbusDevice& device, int count, std::uint16_t quality, bool checkValues = false) {
        for (int i = 0; i < count; ++i) {
            TTag* tag = Tag(device, i);
            if (tag->GetQuality() != quality) return false;
            if (checkValues && tag->GetValue().AsInt64() != i + 1) return false;
        }
        return true;
    }
    static void FillRegisters(TModbusServer& server) {
        for (int i = 0; i < 10; ++i) server.SetRegister(i, static_cast<std::uint16_t>(i + 1));
    }
    // The slave started with registers 1..10, and "Modbus1" polling it on a TCP channel of its own.
    TModbusDevice& PollingTcpSlave(TModbusServer& server, std::uint32_t period = 200) {
        FillRegisters(server);
        server.Start();
        return AddDevice("Modbus1", AddTcpChannel("Канал №1", server.GetPort()), period);
    }
    // Stops polling and lets an exchange in flight end, so that the counters stand still.
    void StopAndSettle(TModbusDevice& device) {
        Processing.reset();
        WaitUntil(
            [&] {
                ModbusTasksPool()->ProcessTasks();
                if (!device.GetTask()->GetData()) return true;
                device.ProcessQueue();
                return false;
            },
            3000ms);
    }
    // Every answer received was good and none went bad.
    static void ExpectEveryAnswerGood(TModbusDevice& device) {
        EXPECT_EQ(Counter(device.GetRecTag()), Counter(device.GetGoodTag()));
        EXPECT_EQ(Counter(device.GetBadTag()), 0u);
    }

    static constexpr std::uint32_t ReconnectPeriod = 500;
    test::TChannelLogCapture Log;
    test::TModbusPoolScope Pool;
    std::unique_ptr<test::TPollingRun> Run;
    std::vector<std::unique_ptr<TChannel>> Channels;
    std::vector<std::unique_ptr<TModbusDevice>> Devices;
    std::unique_ptr<TEthernetThread> EthThread;
    std::unique_ptr<TProcessDevicesThread> Processing;
};

TEST_F(ModbusDeviceRun, ModbusTcpPollsTheSlaveAndCountsEveryPacket) {
    TModbusServer server(TModbusServer::TMode::mTcp);
    auto& device = PollingTcpSlave(server);
    StartAll();
    EXPECT_TRUE(WaitUntil([&] { return AllTags(device, 10, 192, true); }, 60s));

    // The transaction id goes out low byte first and grows by one per request.
    ASSERT_TRUE(Log.WaitFor(";SEND;12;", 2));
    const auto sends = Log.Find(";SEND;12;");
    const std::string prefix = "127.0.0.1:" + std::to_string(server.GetPort()) + ";SEND;12;";
    const std::string tail = " 00 00 00 06 01 03 00 00 00 0A";
    ASSERT_EQ(sends[0].Text.substr(0, prefix.size()), prefix);
    const TBytes firstId = Hex(sends[0].Text.substr(prefix.size(), 5));
    const int id = firstId[0] | (firstId[1] << 8);
    const auto frame = [&](int n) {
        return prefix + GetStringFromHex(TBytes{std::uint8_t(n & 0xFF), std::uint8_t(n >> 8)}, true) + tail;
    };
    EXPECT_EQ(sends[0].Text, frame(id));
    EXPECT_EQ(sends[1].Text, frame(id + 1));
    // Alone in its process (as the test runner runs it), this is the process's first request.
    if (::testing::UnitTest::GetInstance()->test_to_run_count() == 1) {
        EXPECT_EQ(sends[0].Text, prefix + "00 00" + tail);
    }

    ASSERT_TRUE(WaitUntil([&] { return Counter(device.GetGoodTag()) >= 10; }, 60s));
    StopAndSettle(device);
    EXPECT_EQ(Counter(device.GetSentTag()), Counter(device.GetRecTag()));
    ExpectEveryAnswerGood(device);
}

TEST_F(ModbusDeviceRun, AnswersPolledAtTheirOwnPaceAreTakenOnTheTcpThread) {
    TModbusServer server(TModbusServer::TMode::mTcp);
    auto& device = PollingTcpSlave(server, 0);
    StartAll();
    ASSERT_TRUE(WaitUntil([&] { return AllTags(device, 10, 192, true); }, 60s));

    // A client's write among the exchanges is the processing thread's to carry out.
    EXPECT_EQ(test::WriteTag(device, Tag(device, 5), TVariant(1234), 60s), HR_S_OK);
    EXPECT_EQ(server.GetRegister(5), 1234);

    const std::uint32_t good = Counter(device.GetGoodTag());
    const std::uint64_t wakes = GetProcessingWakeCalls(), here = Processing->GetChannelThreadSteps();
    const std::uint64_t lineSteps = EthThread->GetSteps();
    ASSERT_TRUE(WaitUntil([&] { return Counter(device.GetGoodTag()) >= good + 200; }, 60s));
    // The TCP thread takes each answer and sends the next request itself: the processing thread is
    // not woken for every exchange, and the line is stepped once an exchange (for its answer), not
    // again to learn the new request's time-out.
    EXPECT_GE(Processing->GetChannelThreadSteps() - here, 100u);
    EXPECT_LT(GetProcessingWakeCalls() - wakes, 50u);
    const std::uint64_t exchanges = Counter(device.GetGoodTag()) - good;
    EXPECT_LT(EthThread->GetSteps() - lineSteps, exchanges * 3 / 2);

    StopAndSettle(device);
    EXPECT_TRUE(AllTags(device, 10, 192));
    EXPECT_EQ(Tag(device, 5)->GetValue().AsInt64(), 1234);
    ExpectEveryAnswerGood(device);
}

TEST_F(ModbusDeviceRun, AnswersPolledOnAPeriodAreTakenWithoutWakingTheProcessingThread) {
    TModbusServer server(TModbusServer::TMode::mTcp);
    auto& device = PollingTcpSlave(server, 50);
    StartAll();
    ASSERT_TRUE(WaitUntil([&] { return Counter(device.GetGoodTag()) >= 2; }, 60s));
    const std::uint32_t good = Counter(device.GetGoodTag());
    const std::uint64_t wakes = GetProcessingWakeCalls();
    ASSERT_TRUE(WaitUntil([&] { return Counter(device.GetGoodTag()) >= good + 20; }, 60s));
    // The next poll is far enough off for the processing thread's own next cycle to take it: the
    // answer's step on the TCP thread leaves it asleep.
    EXPECT_LT(GetProcessingWakeCalls() - wakes, 5u);
    EXPECT_TRUE(AllTags(device, 10, 192, true));
}

TEST_F(ModbusDeviceRun, APeriodicPollIsSteppedOnceByTheProcessingThreadPerExchange) {
    TModbusServer server(TModbusServer::TMode::mTcp);
    auto& device = PollingTcpSlave(server, 50);
    StartAll();
    ASSERT_TRUE(WaitUntil([&] { return Counter(device.GetGoodTag()) >= 2; }, 60s));
    const std::uint32_t good = Counter(device.GetGoodTag());
    const auto processingSteps = [&] {
        return Processing->GetScheduledSteps() - Processing->GetChannelThreadSteps();
    };
    const std::uint64_t before = processingSteps();
    ASSERT_TRUE(WaitUntil([&] { return Counter(device.GetGoodTag()) >= good + 20; }, 60s));
    const std::uint64_t exchanges = Counter(device.GetGoodTag()) - good;
    // The TCP thread takes the answer and only tells the processing thread when the next poll is
    // due: that thread steps the device once, to send, not also to learn the time.
    EXPECT_LT(processingSteps() - before, exchanges * 3 / 2);
    EXPECT_TRUE(AllTags(device, 10, 192, true));
}

TEST_F(ModbusDeviceRun, RtuOnAPtyReadsAndWrites) {
    TModbusServer server(TModbusServer::TMode::mRtuPty);
    FillRegisters(server);
    server.Start();
    auto& channel = AddSerialChannel("Канал №1", server.GetSlavePath());
    auto& device = AddDevice("Modbus1", channel);
    TModbusRegister* coil = AddTag(device, "C0", 0, varBoolean, msRC);
    StartAll();
    EXPECT_TRUE(WaitUntil([&] { return AllTags(device, 10, 192, true); }, 60s));
    EXPECT_GE(Log.Count(server.GetSlavePath() + ";SEND;8;01 03 00 00 00 0A C5 CD"), 1u);

    EXPECT_EQ(test::WriteTag(device, Tag(device, 5), TVariant(1234)), HR_S_OK);
    EXPECT_EQ(server.GetRegister(5), 1234);
    EXPECT_EQ(test::WriteTag(device, coil, TVariant(true)), HR_S_OK);
    EXPECT_TRUE(server.GetCoil(0));
    const auto requests = server.GetRequests();
    EXPECT_NE(std::find(requests.begin(), requests.end(), Hex("01 06 00 05 04 D2 1B 56")), requests.end());
    EXPECT_NE(std::find(requests.begin(), requests.end(), Hex("01 05 00 00 FF 00 8C 3A")), requests.end());

    // A write by hand from this (the main) thread reaches the processing thread safely.
    Tag(device, 6)->SetWriteValue(TVariant(77));
    device.AddWriteTag(Tag(device, 6));
    EXPECT_TRUE(WaitUntil([&] { return server.GetRegister(6) == 77; }, 60s));
}

TEST_F(ModbusDeviceRun, RtuOverTcp) {
    TModbusServer server(TModbusServer::TMode::mRtuOverTcp);
    FillRegisters(server);
    server.Start();
    auto& channel = AddTcpChannel("Канал №1", server.GetPort());
    auto& device = AddDevice("Modbus1", channel);
    device.SetRTUOverIP(0, true);
    StartAll();
    EXPECT_TRUE(WaitUntil([&] { return AllTags(device, 10, 192, true); }, 60s));
    EXPECT_GE(Log.Count(";SEND;8;01 03 00 00 00 0A C5 CD"), 1u);
}

TEST_F(ModbusDeviceRun, AnExceptionFailsOnlyItsBlockOncePerPeriod) {
    TModbusServer server(TModbusServer::TMode::mTcp);
    auto& device = PollingTcpSlave(server);
    device.FDefTryDelay = 0;  // a failed block is due again after one period, as any other
    device.GetReadBlocks().GetItem(0)->FTryDelay = 0;
    TModbusRegister* outside = AddTag(device, "R100", 100);
    ASSERT_EQ(device.GetReadBlocks().GetCount(), 2u);
    StartAll();
    EXPECT_TRUE(Log.WaitFor(
        "Устройство \"Modbus1\": Устройство ответило кодом ошибки \"ILLEGAL DATA ADDRESS (2)\".", 1, 60000));
    EXPECT_TRUE(
        WaitUntil([&] { return AllTags(device, 10, 192, true) && outside->GetQuality() == 12; }, 60s));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(outside->GetQuality(), 12);
    EXPECT_TRUE(AllTags(device, 10, 192, true));
    // Not retried: the failing block goes out as often as the good one.
    const std::size_t failing = server.CountRequests(3, 100), good = server.CountRequests(3, 0);
    EXPECT_GE(failing, 4u);
    EXPECT_LE(failing, good + 2);
    EXPECT_GE(failing + 2, good);
}

TEST_F(ModbusDeviceRun, AServerThatGoesAwayAndComesBack) {
    TModbusServer server(TModbusServer::TMode::mTcp);
    auto& device = PollingTcpSlave(server);
    StartAll();
    ASSERT_TRUE(WaitUntil([&] { return AllTags(device, 10, 192, true); }, 60s));

    server.Stop();
    EXPECT_TRUE(Log.WaitFor("Разрыв соединения с сервером по каналу \"Канал №1 (127.0.0.1:" +
                                std::to_string(server.GetPort()) + ")\"",
                            1, 60000));
    EXPECT_TRUE(WaitUntil([&] { return AllTags(device, 10, 8); }, 60s));
    EXPECT_FALSE(device.GetConnectedTag()->GetValue().AsBool());

    server.Start();
    const auto back = Clock::now();
    ASSERT_TRUE(WaitUntil([&] { return AllTags(device, 10, 192, true); }, 60s));
    // Loose bound: one reconnect period and one poll period, with room for a slow machine.
    EXPECT_LT(Clock::now() - back, std::chrono::milliseconds(ReconnectPeriod + 200 + 2000));
}

TEST_F(ModbusDeviceRun, ModbusTcpAnswersSplitAcrossSegmentsAreWhole) {
    // A gateway that sends the header first and the rest 3 ms later, registers 0..9 holding 1..10.
    test::TScriptedTcpPeer peer([](const TBytes& request) -> std::vector<test::TScriptedTcpPeer::TPart> {
        if (request.size() < 12) return {};
        TBytes answer{request[0], request[1], 0, 0, 0, 23, request[6], request[7], 20};
        for (std::uint8_t i = 1; i <= 10; ++i) answer.insert(answer.end(), {0, i});
        return {{0, TBytes(answer.begin(), answer.begin() + 6)},
                {3, TBytes(answer.begin() + 6, answer.end())}};
    });
    auto& channel = AddTcpChannel("Канал №1", peer.GetPort());
    channel.SetInterval(0);
    auto& device = AddDevice("Modbus1", channel, 20);
    StartAll();
    ASSERT_TRUE(WaitUntil([&] { return Counter(device.GetGoodTag()) >= 20; }, 60s));
    StopAndSettle(device);
    EXPECT_TRUE(AllTags(device, 10, 192, true));
    EXPECT_EQ(Counter(device.GetSentTag()), Counter(device.GetRecTag()));
    ExpectEveryAnswerGood(device);
}

TEST_F(ModbusDeviceRun, GarbageAnswersAreCountedAndNeverCrash) {
    test::TModbusGarbage garbage(20240601);
    test::TScriptedTcpPeer peer([&](const TBytes& request) { return garbage.Answer(request); });
    auto& tcpChannel = AddTcpChannel("TCP", peer.GetPort());
    auto& rtuChannel = AddTcpChannel("RTU", peer.GetPort());
    for (TChannel* channel : {static_cast<TChannel*>(&tcpChannel), static_cast<TChannel*>(&rtuChannel)})
        channel->SetTimeout(150);
    auto& tcp = AddDevice("MB_TCP", tcpChannel, 20);
    auto& rtu = AddDevice("MB_RTU", rtuChannel, 20);
    rtu.SetRTUOverIP(0, true);
    for (TModbusDevice* device : {&tcp, &rtu}) {
        AddTag(*device, "C", 3, varBoolean, msRC);
        for (TBlock* block : device->GetReadBlocks()) block->FTryDelay = 0;
    }
    StartAll();
    std::this_thread::sleep_for(3s);
    Processing.reset();
    for (TModbusDevice* device : {&tcp, &rtu}) {
        SCOPED_TRACE(device->GetName());
        EXPECT_GT(Counter(device->GetRecTag()), 10u);
        EXPECT_GT(Counter(device->GetBadTag()), 0u);
        EXPECT_GT(Counter(device->GetGoodTag()), 0u);
    }
}

// One holding register of a Modbus TCP slave on 127.0.0.1, read as another master would.
std::optional<std::uint16_t> ReadHoldingRegister(std::uint16_t port, std::uint16_t address) {
    test::TTcpTestClient client(port);
    if (!client.IsConnected()) return std::nullopt;
    client.Write(TBytes{0x12, 0x34, 0, 0, 0, 6, 1, 3, static_cast<std::uint8_t>(address >> 8),
                        static_cast<std::uint8_t>(address & 0xFF), 0, 1});
    const TBytes answer = client.Read(11, 10000);
    if (answer.size() != 11 || answer[7] != 3) return std::nullopt;
    return static_cast<std::uint16_t>((answer[9] << 8) | answer[10]);
}

// Bits read from an input register and written into a holding register merge into that holding
// register's word: its last word read when the device polls it, else read from the slave first;
// a register the slave will not read is not written at all.
TEST_F(ModbusDeviceRun, InputRegisterBitTagsWriteTheirHoldingRegisterKeepingItsOtherBits) {
    const std::uint16_t port = test::UnusedTcpPort();
    const std::string out = test::MakeTempDir("modbus-sim") + "/sim.txt";
    test::TChildProcess sim;
    // The simulator's input registers mirror its holding registers: input 20 reads 0x00F0.
    sim.Start(ORVIK_MODBUS_SIM,
              {"--port", std::to_string(port), "--regs", "20=240,29=1,30=3855,40=13107,50=4660", "--seconds",
               "600"},
              {}, out);
    const TScopeGuard stopSim([&] {
        sim.Signal(SIGTERM);
        sim.Wait(10s);
    });
    ASSERT_TRUE(test::WaitForText(out, "modbus-sim: listening on 127.0.0.1:", 20s)) << test::ReadFile(out);

    auto& device = AddDevice("Modbus1", AddTcpChannel("Канал №1", port));
    // Holding registers 29..30 polled as one block, so the word of 30 is known.
    AddTag(device, "H29", 29);
    AddTag(device, "H30", 30);
    const auto inputTag = [&](const std::string& name, TVarType type, std::uint16_t writeAddress) {
        TModbusRegister* tag = AddTag(device, name, 20, type, msRIR);
        tag->FWriteAddr = writeAddress;
        tag->FDataFormat = mf_10;  // bits counted in the register as it travels, high byte first
        return tag;
    };
    TModbusRegister* bit30 = inputTag("B30", varBoolean, 30);
    bit30->FBitAddr = 4;
    TModbusRegister* bit40 = inputTag("B40", varBoolean, 40);
    bit40->FBitAddr = 2;
    TModbusRegister* range50 = inputTag("R50", varWord, 50);
    range50->FEnableBits = true;
    range50->FFirstBit = 8;
    range50->FLastBit = 11;
    TModbusRegister* bit500 = inputTag("B500", varBoolean, 500);  // past the slave's registers
    StartAll();
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (TTag* tag :
                 std::vector<TTag*>{Tag(device, 10), Tag(device, 11), bit30, bit40, range50, bit500})
                if (tag->GetQuality() != OPC_QUALITY_GOOD) return false;
            return true;
        },
        60s));
    EXPECT_EQ(range50->GetValue().AsInt64(), 0);  // bits 8..11 of 0x00F0

    struct TCase {
        const char* Name;
        TModbusRegister* Tag;
        TVariant Value;
        std::uint16_t Register;
        const char* ReadFirst;  // the read of that register alone, as the request carries it
        std::size_t Reads;      // how many times it went out
        HRESULT Result;
        std::optional<std::uint16_t> Word;  // the slave's register after the write
    };
    const std::vector<TCase> cases{
        {"holding word known", bit30, TVariant(true), 30, "01 03 00 1E 00 01", 0, HR_S_OK, 0x0F1F},
        {"not known, read first", bit40, TVariant(true), 40, "01 03 00 28 00 01", 1, HR_S_OK, 0x3337},
        {"bit range, read first", range50, TVariant(0xA), 50, "01 03 00 32 00 01", 1, HR_S_OK, 0x1A34},
        {"not readable", bit500, TVariant(true), 500, "01 03 01 F4 00 01", 1,
         WriteResultOf(TWriteOutcome::woRefused), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(test::WriteTag(device, c.Tag, c.Value, 60s), c.Result);
        EXPECT_EQ(Log.Count(std::string("00 00 00 06 ") + c.ReadFirst), c.Reads);
        if (c.Word) {
            EXPECT_EQ(ReadHoldingRegister(port, c.Register), c.Word);
            continue;
        }
        // Nothing was written; the device said why.
        EXPECT_EQ(Log.Count("01 06 01 F4 ") + Log.Count("01 10 01 F4 "), 0u);
        EXPECT_FALSE(Log.Find("Запись в тег \"" + c.Tag->GetFullName() +
                              "\" невозможна, значение регистра ещё не прочитано с устройства")
                         .empty());
    }
}

}  // namespace
}  // namespace orvik
