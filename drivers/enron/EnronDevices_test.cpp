// The Omni, PR6100 and SPT940 devices against a line the test serves by hand.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include <fmt/format.h>

#include "core/ConfigSpace.h"
#include "core/OPCWriteSection.h"
#include "core/SettingsUnit.h"
#include "drivers/enron/OmniDevice.h"
#include "drivers/enron/ProstarUnit.h"
#include "drivers/enron/SPT940Modbus.h"
#include "drivers/modbus/testing/ModbusTestSupport.h"
#include "foundation/AuxilFunctions.h"
#include "tests/support/DeviceFixtures.h"
#include "tests/support/DeviceWrite.h"
#include "tests/support/TestPeers.h"
#include "tests/support/TestSupport.h"

namespace orvik {
namespace {

using test::Hex;
using test::TBytes;

using TSerialLine = test::TManualSerialChannel;

// Big-endian float bytes, as an Omni without Modicon sends them.
void PutFloat(TBytes& out, float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<std::uint8_t>(bits >> shift));
}

// The answer framed as the request was: RTU with its CRC, or behind the request's MBAP id.
TBytes Framed(const TBytes& request, const TBytes& pdu) {
    if (request.size() >= 6 && request[2] == 0 && request[3] == 0 && request[4] == 0 &&
        request[5] == request.size() - 6) {
        TBytes frame{request[0], request[1], 0, 0, 0, static_cast<std::uint8_t>(pdu.size())};
        frame.insert(frame.end(), pdu.begin(), pdu.end());
        return frame;
    }
    return MakeModbusRTUPacket(pdu);
}

// The PDU of a request (unit id first).
TBytes Pdu(const TBytes& request, bool rtu) {
    return rtu ? TBytes(request.begin(), request.end() - 2) : TBytes(request.begin() + 6, request.end());
}

class EnronDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        AppSettings().Reset();
        CreateModbusTasksPool();
        test::ConnectComAndTcp(Serial, Tcp);
    }
    void TearDown() override {
        if (Owned) Owned->Stop();
        FreeModbusTasksPool();
    }
    template <typename T>
    T& Make(TChannel& line) {
        auto device = std::make_unique<T>();
        device->Init();
        device->SetName("Dev1");
        device->SetChannel(0, &line);
        auto group = std::make_unique<TGroup>(true);
        group->SetName("G");
        Group = group.get();
        device->GetGroups().Add(std::move(group));
        T& raw = *device;
        Owned = std::move(device);
        return raw;
    }
    TModbusRegister* AddTag(const std::string& name, std::uint16_t address, TVarType type,
                            TModbusSpaceType space = msRHR) {
        auto owned = Owned->CreateTag();
        auto* tag = static_cast<TModbusRegister*>(owned.get());
        tag->SetName(name);
        tag->SetVarType(type);
        tag->FSpaceType = space;
        tag->FAddr = address;
        tag->FWriteAddr = address;
        tag->SetGroup(Group);
        tag->SetFullName("Dev1.G." + name);
        Owned->AddTag(owned.release());
        return tag;
    }
    test::TManualChannel& Line() {
        return Owned->GetChannel(0) == &Tcp ? static_cast<test::TManualChannel&>(Tcp) : Serial;
    }
    void Step() {
        ModbusTasksPool()->ProcessTasks();
        Owned->ProcessSystemTags();
        Owned->ProcessQueue();
    }
    // The request now on the line (stepping until there is one); empty when none comes.
    TBytes Pending() {
        for (int i = 0; i < 5 && Line().Queued() == 0; ++i) Step();
        for (TTasksQueue* q : {&Line().GetWriteQueue(), &Line().GetReadQueue()})
            if (!q->GetIsEmpty()) {
                const auto data = q->GetItem(0)->GetSendData();
                return TBytes(data.begin(), data.end());
            }
        return {};
    }
    TBytes Exchange(const std::function<TBytes(const TBytes& request)>& answer) {
        const TBytes request = Pending();
        EXPECT_FALSE(request.empty()) << "no request";
        if (request.empty()) return request;
        Line().Serve(answer(request));
        Step();
        return request;
    }
    std::uint32_t Bad() { return static_cast<std::uint32_t>(Owned->GetBadTag()->GetValue().AsUInt64()); }

    test::TModbusLogCapture Log;
    TSerialLine Serial;
    test::TManualChannel Tcp;
    std::unique_ptr<TModbusDevice> Owned;
    TGroup* Group = nullptr;
};

// ---- Omni ----

TEST_F(EnronDeviceTest, OmniBuildsItsReadBlocksFromTheTags) {
    struct Tag {
        TVarType type;
        std::uint16_t address;
    };
    struct Block {
        std::uint16_t start, count;
        std::uint8_t function;
    };
    struct Case {
        const char* name;
        bool modicon;
        std::vector<Tag> tags;
        std::vector<Block> blocks;
    };
    for (const Case& c : std::vector<Case>{
             {"floats grow one block",
              true,
              {{varSingle, 7001}, {varSingle, 7002}, {varSingle, 7005}},
              {{7001, 5, 3}}},
             {"no block across spaces",
              true,
              {{varOleStr, 4001}, {varWord, 4000}},
              {{4001, 1, 3}, {4000, 1, 3}}},
             {"spaces never shared",
              true,
              {{varWord, 3005}, {varOleStr, 4001}},
              {{3005, 1, 3}, {4001, 1, 3}}},
             {"first range read from its first point", false, {{varWord, 5}, {varWord, 17}}, {{1, 1, 3}}},
             {"coils", false, {{varBoolean, 1001}, {varBoolean, 1010}}, {{1001, 10, 1}}},
         }) {
        SCOPED_TRACE(c.name);
        auto& omni = Make<TOmniDevice>(Tcp);
        omni.FModicon = c.modicon;
        int n = 0;
        for (const Tag& t : c.tags)
            AddTag("T" + std::to_string(n++), t.address, t.type, OmniIsCoil(t.address) ? msRC : msRHR)
                ->SetRegsCount(t.type == varOleStr ? 4 : 1);
        omni.PrepareReadBlocks();
        ASSERT_EQ(omni.GetReadBlocks().GetCount(), c.blocks.size());
        for (std::size_t i = 0; i < c.blocks.size(); ++i) {
            const auto* b =
                static_cast<const TModbusBlock*>(omni.GetReadBlocks().GetItem(static_cast<long>(i)));
            EXPECT_EQ(b->FStartReg, c.blocks[i].start);
            EXPECT_EQ(b->FCount, c.blocks[i].count);
            EXPECT_EQ(b->FCmd, c.blocks[i].function);
        }
    }
}

TEST_F(EnronDeviceTest, OmniLeavesOutTagsInNoSpaceAndTypesCsvRowsByAddress) {
    auto& omni = Make<TOmniDevice>(Tcp);
    TModbusRegister* lost = AddTag("Lost", 700, varWord);
    AddTag("Kept", 7001, varSingle);
    omni.PrepareReadBlocks();
    EXPECT_EQ(omni.GetReadBlocks().GetCount(), 1u);
    EXPECT_EQ(lost->GetQuality(), 4);
    EXPECT_TRUE(
        Log.Contains("Устройство \"Dev1\": Тег \"Lost\" исключен из опроса, адрес не входит ни в одно "
                     "адресное пространство."));

    TOmniTag flt, str;
    flt.ProcessCSVData({"name", "type", "addr"}, {"F", "0", "6001"}, nullptr);
    EXPECT_EQ(flt.GetVarType(), varSingle);
    str.ProcessCSVData({"name", "type", "addr", "size"}, {"S", "0", "4500", "1"}, nullptr);
    EXPECT_EQ(str.GetVarType(), varOleStr);
    EXPECT_EQ(str.GetRegsCount(), 4);
    EXPECT_EQ(omni.MakeTagMainSettingsHeaderForCSV(),
              "name;type;group;desc;access;pollonce;addr;baddr;size;period;rperiod");

    // Imported rows take their space from their point: 1000 to 3000 are coils.
    const std::string path = test::MakeTempDir("omni-csv") + "/tags.csv";
    test::WriteFile(path,
                    "groups\r\nname;parent\r\nH;\r\ntags\r\nname;type;group;addr\r\n"
                    "C0;0;H;1000\r\nC1;0;H;3000\r\nR0;0;H;999\r\nR1;0;H;7001\r\n");
    omni.ImportFrom(path);
    std::map<std::string, TModbusSpaceType> spaces;
    for (std::size_t i = 0; i < omni.GetTags().GetCount(); ++i)
        if (auto* tag = dynamic_cast<TModbusRegister*>(omni.GetTags().GetItem(static_cast<long>(i))))
            spaces[tag->GetName()] = tag->FSpaceType;
    EXPECT_EQ(spaces["C0"], msRC);
    EXPECT_EQ(spaces["C1"], msRC);
    EXPECT_EQ(spaces["R0"], msRHR);
    EXPECT_EQ(spaces["R1"], msRHR);
}

TEST_F(EnronDeviceTest, OmniSavesItsSettingsButNeverItsBlocks) {
    auto& omni = Make<TOmniDevice>(Tcp);
    omni.FTryDelay = 2500;
    omni.FTryCount = 5;
    omni.FModicon = true;
    AddTag("F", 7001, varSingle);
    omni.Start(false);
    ASSERT_EQ(omni.GetReadBlocks().GetCount(), 1u);
    auto config = CreateXmlConfig();
    omni.SaveSettings(*config->GetRootNode()->AppendNode("device"));
    const std::string text = config->GetAsText();
    EXPECT_EQ(text.find("<block "), std::string::npos) << text;
    EXPECT_NE(text.find("trydelay=\"2500\" trycount=\"5\" modicon=\"True\""), std::string::npos) << text;

    TXmlDocument doc;
    LoadXmlText(doc, text);
    TOmniDevice loaded;
    loaded.Init();
    loaded.LoadSettings(doc.child("root").child("device"));
    EXPECT_EQ(loaded.FTryDelay, 2500u);
    EXPECT_EQ(loaded.FTryCount, 5u);
    EXPECT_TRUE(loaded.FModicon);
    EXPECT_EQ(loaded.GetTags().GetCount(), 1u);
    EXPECT_TRUE(loaded.GetReadBlocks().GetIsEmpty());
}

TEST_F(EnronDeviceTest, EnronPointsAreAskedInPointsAndDecoded) {
    auto& omni = Make<TOmniDevice>(Tcp);
    std::vector<TModbusRegister*> tags;
    for (int i = 0; i < 10; ++i)
        tags.push_back(AddTag("F" + std::to_string(i), static_cast<std::uint16_t>(7001 + i), varSingle));
    omni.Start(false);
    const TBytes request = Exchange([](const TBytes& r) {
        TBytes pdu{0x01, 0x03, 40};
        for (int i = 0; i < 10; ++i) PutFloat(pdu, 0.5f + static_cast<float>(i));
        return Framed(r, pdu);
    });
    EXPECT_EQ(Pdu(request, false), Hex("01 03 1B 59 00 0A"));
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(tags[i]->GetQuality(), 192) << i;
        EXPECT_FLOAT_EQ(static_cast<float>(tags[i]->GetValue().AsDouble()), 0.5f + static_cast<float>(i))
            << i;
    }
}

TEST_F(EnronDeviceTest, EnronRefusesBadAnswersAndStopsAtAnException) {
    struct Case {
        const char* name;
        bool rtu;
        std::function<TBytes(const TBytes&)> answer;
        const char* message;  // device message, or null
        std::uint16_t quality;
        bool repeated;
    };
    const auto floats = [](std::uint8_t byteCount) {
        TBytes pdu{0x01, 0x03, byteCount};
        for (int i = 0; i < 10; ++i) PutFloat(pdu, 1.0f);
        return pdu;
    };
    for (const Case& c : std::vector<Case>{
             {"stray byte after the CRC", true,
              [&](const TBytes& r) {
                  TBytes a = Framed(r, floats(40));
                  a.push_back(0x55);
                  return a;
              },
              "Несовпадение контрольной суммы!", 24, true},
             {"MBAP length too large", false,
              [&](const TBytes& r) {
                  TBytes a = Framed(r, floats(40));
                  a[5] = static_cast<std::uint8_t>(a[5] + 1);
                  return a;
              },
              "Несоответствие размера данных размеру в Modbus TCP пакете", 24, true},
             {"byte count above the data", false, [&](const TBytes& r) { return Framed(r, floats(0xFF)); },
              "Несовпадение количества регистров в ответе.", 24, true},
             {"other unit", false,
              [&](const TBytes& r) {
                  TBytes pdu = floats(40);
                  pdu[0] = 7;
                  return Framed(r, pdu);
              },
              "Пришел ответ от устройства с другим номером", 12, true},
             {"exception", false, [](const TBytes& r) { return Framed(r, Hex("01 83 02")); }, nullptr, 12,
              false},
         }) {
        SCOPED_TRACE(c.name);
        auto& omni = Make<TOmniDevice>(c.rtu ? static_cast<TChannel&>(Serial) : Tcp);
        omni.FIgnoreModbusTCPLength = true;  // not consulted by Enron framing
        omni.FTryCount = 0;
        TModbusRegister* tag = nullptr;
        for (int i = 0; i < 10; ++i) {
            TModbusRegister* t =
                AddTag("F" + std::to_string(i), static_cast<std::uint16_t>(7001 + i), varSingle);
            if (!tag) tag = t;
        }
        omni.Start(false);
        omni.GetReadBlocks().GetItem(0)->FTryCount = 1;
        Exchange(c.answer);
        EXPECT_EQ(Bad(), 1u);
        if (c.message) {
            EXPECT_TRUE(Log.Contains(std::string("Устройство \"Dev1\": ") + c.message + ".")) << c.message;
        }
        // Tries left: the same request goes out again at once; an exception ends them.
        EXPECT_EQ(Line().Queued(), c.repeated ? 1u : 0u);
        if (!c.repeated) {
            EXPECT_EQ(tag->GetQuality(), c.quality);
        }
        while (Line().Queued()) Line().Serve({});
        Owned->Stop();
        Owned.reset();
    }
}

TEST_F(EnronDeviceTest, OmniWritesManyFloatsInBlocksThatFitOneRequest) {
    auto& omni = Make<TOmniDevice>(Serial);
    std::vector<std::pair<TTag*, TVariant>> writes;
    for (int i = 0; i < 100; ++i) {
        TModbusRegister* tag =
            AddTag("W" + std::to_string(i), static_cast<std::uint16_t>(7001 + i), varSingle);
        tag->SetAccessType(TTagAccessType::atWrite);
        writes.emplace_back(tag, TVariant(static_cast<double>(i)));
    }
    omni.Start(false);
    auto task = test::QueueTagWrites(omni, writes);
    std::uint32_t points = 0;
    for (int n = 0; n < 4 && points < 100; ++n) {
        const TBytes request = Exchange([](const TBytes& r) {
            return Framed(r, TBytes{r[0], r[1], r[2], r[3], r[4], r[5]});
        });
        ASSERT_GE(request.size(), 9u);
        const TBytes pdu = Pdu(request, true);
        EXPECT_EQ(pdu[1], 16);
        const std::uint32_t count = (pdu[4] << 8) | pdu[5];
        EXPECT_LE(count, 61u);
        EXPECT_EQ(pdu[6], 4 * count);
        EXPECT_EQ(pdu.size(), 7 + std::size_t{pdu[6]});
        EXPECT_EQ((pdu[2] << 8) | pdu[3], 7001 + points);
        points += count;
    }
    EXPECT_EQ(points, 100u);
    for (int i = 0; i < 3; ++i) Step();
    ASSERT_TRUE(task->WaitReady(std::chrono::seconds(1)));
    EXPECT_EQ(task->GetWriteTask(0).Error, HR_S_OK);
}

// ---- PR6100 ----

TEST_F(EnronDeviceTest, ProstarRefusesWritesTheDriveCannotTake) {
    auto& drive = Make<TProstarPR6100>(Tcp);
    TModbusRegister* p2 = AddTag("P2", 0x0002, varWord);
    TModbusRegister* bits = AddTag("Bits", 0x0003, varWord);
    bits->FEnableBits = true;
    bits->FFirstBit = 2;
    bits->FLastBit = 3;
    TModbusRegister* diag = AddTag("Diag", 0x0D05, varWord);
    EXPECT_EQ(diag->GetAccessType(), TTagAccessType::atRead);
    EXPECT_EQ(diag->FullAddrToString(), "D-05");
    // Each read once: nothing else is due while the writes are tried.
    for (TModbusRegister* tag : {p2, bits, diag})
        for (int slot : {0, 1}) tag->SetPeriod(slot, 600000);
    drive.Start(false);
    // P0.02 answers, P0.03 fails (its word is never read), D-05 answers.
    const TBytes first = Exchange([](const TBytes& r) { return Framed(r, Hex("01 03 02 00 07")); });
    EXPECT_EQ(Pdu(first, false), Hex("01 03 00 02 00 01"));
    EXPECT_EQ(p2->GetValue().AsInt64(), 7);
    Exchange([](const TBytes& r) { return Framed(r, Hex("01 83 02")); });
    Exchange([](const TBytes& r) { return Framed(r, Hex("01 03 02 00 01")); });
    for (int i = 0; i < 3; ++i) Step();
    ASSERT_EQ(Line().Queued(), 0u);

    for (const auto& [tag, value] : std::vector<std::pair<TTag*, TVariant>>{
             {bits, TVariant(1)}, {diag, TVariant(5)}, {p2, TVariant(70000)}}) {
        auto task = test::QueueTagWrites(drive, {{tag, value}});
        for (int i = 0; i < 4; ++i) Step();
        ASSERT_TRUE(task->WaitReady(std::chrono::seconds(1))) << tag->GetName();
        EXPECT_EQ(task->GetWriteTask(0).Error, HR_E_FAIL) << tag->GetName();
        EXPECT_EQ(Line().Queued(), 0u) << tag->GetName();
    }
    EXPECT_TRUE(Log.Contains("значение регистра ещё не прочитано с устройства"));

    const auto control = [&](TSystemTag* tag, const TVariant& value) {
        TOPCWriteSectionGuard section;
        tag->SetWriteValue(value);
    };
    const auto echo = [](const TBytes& r) { return Framed(r, TBytes(r.begin() + 6, r.begin() + 12)); };
    control(drive.GetFreqTag(), TVariant(50.0f));
    control(drive.GetStartTag(), TVariant(true));
    EXPECT_EQ(Pdu(Exchange(echo), false), Hex("01 10 20 00 00 02 04 00 12 13 88"));
    // A setpoint the frequency register cannot hold is refused: nothing goes out, the value stays.
    control(drive.GetFreqTag(), TVariant(700.0f));
    for (int i = 0; i < 3; ++i) Step();
    EXPECT_EQ(Line().Queued(), 0u);
    EXPECT_EQ(drive.GetFreqTag()->GetValue().AsDouble(), 50.0);
    EXPECT_TRUE(Log.Contains("Уставка частоты 700"));
    // A negative setpoint runs at 0 and shows it.
    control(drive.GetFreqTag(), TVariant(-5.0f));
    EXPECT_EQ(Pdu(Exchange(echo), false), Hex("01 10 20 00 00 02 04 00 12 00 00"));
    EXPECT_EQ(drive.GetFreqTag()->GetValue().AsDouble(), 0.0);
    control(drive.GetStartTag(), TVariant(false));
    EXPECT_EQ(Pdu(Exchange(echo), false), Hex("01 10 20 00 00 02 04 00 01 00 00"));
}

// A parameter write that fails for good tells only its tag's write result: a write-only tag keeps
// the quality its last read gave it.
TEST_F(EnronDeviceTest, ProstarFailedWriteChangesOnlyTheWriteResult) {
    auto& drive = Make<TProstarPR6100>(Tcp);
    drive.FTryCount = 1;
    TModbusRegister* p2 = AddTag("P2", 0x0002, varWord);
    p2->SetAccessType(TTagAccessType::atWrite);
    for (int slot : {0, 1}) p2->SetPeriod(slot, 600000);
    drive.Start(false);
    Exchange([](const TBytes& r) { return Framed(r, Hex("01 03 02 00 07")); });
    for (int i = 0; i < 3; ++i) Step();
    ASSERT_EQ(Line().Queued(), 0u);
    const std::uint16_t before = p2->GetQuality();

    auto task = test::QueueTagWrites(drive, {{p2, TVariant(5)}});
    int sends = 0;
    for (int i = 0; i < 10 && !task->GetReady(); ++i) {
        Step();
        if (Line().Serve({})) ++sends;
    }
    ASSERT_TRUE(task->WaitReady(std::chrono::seconds(1)));
    EXPECT_EQ(task->GetWriteTask(0).Error, WriteResultOf(TWriteOutcome::woNoAnswer));
    EXPECT_EQ(sends, 2);  // once and its one repeat
    EXPECT_EQ(p2->GetQuality(), before);
}

TEST_F(EnronDeviceTest, ProstarKeepsItsSetpointWhileNothingIsWritten) {
    auto& drive = Make<TProstarPR6100>(Tcp);
    drive.Start(false);
    drive.GetFreqTag()->SetValue(TVariant(7.5f));
    for (TSystemTag* tag : {drive.GetFreqTag(), drive.GetStartTag()}) {
        // An empty write value is what a control tag holds before any client wrote it.
        TOPCWriteSectionGuard section;
        tag->SetWriteValue(TVariant());
    }
    for (int i = 0; i < 3; ++i) Step();
    EXPECT_DOUBLE_EQ(drive.GetFreqTag()->GetValue().AsDouble(), 7.5);
}

TEST_F(EnronDeviceTest, ProstarParameterLists) {
    auto& drive = Make<TProstarPR6100>(Tcp);
    const auto lines = drive.GetParamsList("Сетевой обмен");
    ASSERT_EQ(lines.size(), 5u);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].first, fmt::format("P8.{:02d} (Сетевой обмен, параметр {:02d})", i, i));
        EXPECT_EQ(lines[i].second->Addr, 0x0800 + i);
    }
    EXPECT_EQ(drive.GetGroupsList().front(), "Диагностика");
    TModbusRegister* unbound = AddTag("New", 0, varWord);
    unbound->FAddr = 0xFFFF;
    EXPECT_EQ(unbound->FullAddrToString(), "FF-255");
    EXPECT_EQ(static_cast<TModbusRegister*>(drive.CreateTag().get())->FAddr, 0xFFFF);
}

// ---- SPT940 ----

TEST_F(EnronDeviceTest, Spt940SwitchCommandOverTcpAndItsAnswers) {
    auto& meter = Make<TSPT940Modbus>(Tcp);
    TModbusRegister* tag = AddTag("R0", 0, varWord);
    meter.Start(false);
    // A 6-byte acknowledgement is refused, and polling starts all the same.
    const TBytes sw = Exchange([](const TBytes& r) { return Framed(r, Hex("10 FF 71 8F 16 00")); });
    ASSERT_EQ(sw.size(), 15u);
    EXPECT_EQ(TBytes(sw.begin() + 2, sw.end()), Hex("00 00 00 09 10 FF 71 00 00 00 00 8F 16"));
    EXPECT_TRUE(
        Log.Contains("Устройство \"Dev1\": Ожидается пакет имеющий длину 5 байт, реально получено 12 байт."));
    EXPECT_EQ(Bad(), 1u);
    EXPECT_EQ(meter.GetCurrentStep(), TSPT940Modbus::TCurrentStep::stepPoll);
    const TBytes read = Exchange([](const TBytes& r) { return Framed(r, Hex("01 03 02 00 2A")); });
    EXPECT_EQ(Pdu(read, false), Hex("01 03 00 00 00 01"));
    EXPECT_EQ(tag->GetValue().AsInt64(), 42);
    EXPECT_EQ(tag->GetQuality(), 192);
}

TEST_F(EnronDeviceTest, Spt940SwitchesAgainAfterPollingFailsOrTheLineComesBack) {
    auto& meter = Make<TSPT940Modbus>(Serial);
    AddTag("R0", 0, varWord);
    meter.Start(false);
    const TBytes command = Hex("10 FF 71 00 00 00 00 8F 16");
    EXPECT_EQ(Exchange([](const TBytes&) { return Hex("10 FF 71 8F 16"); }), command);
    EXPECT_EQ(meter.GetCurrentStep(), TSPT940Modbus::TCurrentStep::stepPoll);
    // The block uses up its tries: the switch command comes next.
    meter.GetReadBlocks().GetItem(0)->FTryCount = 0;
    meter.GetReadBlocks().GetItem(0)->FTryDelay = 0;
    Exchange([](const TBytes&) { return TBytes{}; });
    EXPECT_EQ(meter.GetCurrentStep(), TSPT940Modbus::TCurrentStep::stepInit);
    // A 6-byte acknowledgement is refused; polling starts all the same.
    EXPECT_EQ(Exchange([](const TBytes&) { return Hex("10 FF 71 8F 16 00"); }), command);
    EXPECT_TRUE(
        Log.Contains("Устройство \"Dev1\": Ожидается пакет имеющий длину 5 байт, реально получено 6 байт."));
    EXPECT_EQ(meter.GetCurrentStep(), TSPT940Modbus::TCurrentStep::stepPoll);
    meter.GetReadBlocks().GetItem(0)->WriteLastPollTime(0);  // due again without waiting its period
    Exchange([](const TBytes& r) { return Framed(r, Hex("01 03 02 00 01")); });

    // The line goes and comes back: the switch command is the first request, at once.
    Serial.SetConnectedState(csDisconnected);
    Step();
    EXPECT_EQ(meter.GetCurrentStep(), TSPT940Modbus::TCurrentStep::stepInit);
    Serial.SetConnectedState(csConnected);
    EXPECT_EQ(Pending(), command);
}

}  // namespace
}  // namespace orvik
