#include "drivers/wake/RT2010Device.h"

#include <functional>

#include <gtest/gtest.h>

#include "core/OPCWriteSection.h"
#include "foundation/Logs.h"
#include "foundation/OPCQuality.h"
#include "tests/support/DeviceFixtures.h"
#include "tests/support/DeviceWrite.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ManualLineRig.h"
#include "tests/support/TestPeers.h"

namespace orvik {
namespace {

using test::Hex;
using TBytes = std::vector<std::uint8_t>;

using TAnsweringChannel = test::TAnsweringLine<TBytes>;

// A frame as the controller sends it: address without bit 7.
TBytes Reply(std::uint8_t command, const TBytes& data) {
    TBytes frame = MakeWakeFrame(1, command, data);
    frame[1] = 0x01;
    frame.back() = WakeCRC8(TBytes(frame.begin(), frame.end() - 1));
    return frame;
}

class TRT2010Fixture : public ::testing::Test {
protected:
    TRT2010Fixture() { test::JoinGroupOnLine(device, "РТ", channel); }
    void TearDown() override { test::StopOnLine(device, channel); }
    TWAKETag* Bind(const std::string& intName) {
        auto* tag = new TWAKETag();
        tag->FInternalName = intName;
        tag->SetGroup(device.GetGroups().FindGroup("G"));
        device.AddTag(tag);
        if (auto* param = device.GetParams().FindParam(intName)) tag->BindParam(param, true);
        tag->SetFullName("РТ.G." + tag->GetName());
        return tag;
    }
    // Runs steps, the channel answering by command from the table (a write is echoed back).
    void Run(int steps) {
        for (int i = 0; i < steps; ++i) {
            device.ProcessQueue();
            channel.Answer([&](const TBytes& request) {
                const auto it = answers.find(request[2]);
                if (it != answers.end()) return it->second;
                return request.size() > 4 && request[3] > 0 && request[2] % 2 == 0 ? request : TBytes{};
            });
        }
        device.ProcessQueue();
    }
    HRESULT Write(TTag* tag, const TVariant& value) {
        auto task = test::QueueTagWrites(device, {{tag, value}});
        for (int i = 0; i < 10 && !task->GetReady(); ++i) Run(1);
        EXPECT_TRUE(task->GetReady());
        return task->GetWriteTask(0).Error;
    }
    std::vector<TBytes> Sent(std::uint8_t command) {
        std::vector<TBytes> list;
        for (const TBytes& r : channel.requests)
            if (r.size() > 2 && r[2] == command) list.push_back(r);
        return list;
    }

    test::TLogCaptureScope logs{{AppLogSourceName}};
    TAnsweringChannel channel;
    TRT2010Device device;
    std::map<std::uint8_t, TBytes> answers;
};

TEST_F(TRT2010Fixture, CatalogueAndCopyKeepOneSetOfBlocks) {
    EXPECT_EQ(device.GetParams().GetCount(), 696u);
    EXPECT_EQ(device.GetParamsGroups().front(), "Общие параметры");
    const std::size_t reads = device.GetReadBlocks().GetCount(), writes = device.GetWriteBlocks().GetCount();
    Bind("Дата и время.Час");
    auto copy = device.CloneSelf();
    auto& rt = dynamic_cast<TRT2010Device&>(*copy);
    EXPECT_EQ(rt.GetReadBlocks().GetCount(), reads);
    EXPECT_EQ(rt.GetWriteBlocks().GetCount(), writes);
    EXPECT_EQ(rt.GetTags().GetCount(), 1u);
    std::string type;
    rt.GetDeviceTypeString(type);
    EXPECT_EQ(type, "Терморегулятор РТ-2010");
}

TEST_F(TRT2010Fixture, ReadsDecodeTheRecords) {
    TWAKETag* info = Bind("Общие параметры.Строка информации");
    std::vector<TWAKETag*> clock;
    for (const char* name : {"Секунда", "Минута", "Час", "День недели", "День", "Месяц", "Год"})
        clock.push_back(Bind(std::string("Дата и время.") + name));
    TWAKETag* sunday = Bind("Уставки на воскресенье регулятора №1.Час №1");
    answers[3] = Hex("C0 01 03 0B 52 54 2D 32 30 31 30 20 76 31 00 B6");
    answers[11] = Hex("C0 01 0B 07 59 30 12 03 15 06 24 9C");
    TBytes day(30, 0);
    day[0] = 7;
    answers[17] = Reply(17, day);
    device.Start(true);
    Run(3);
    EXPECT_EQ(Sent(3).at(0), Hex("C0 81 03 00 D3"));
    EXPECT_EQ(Sent(11).at(0), Hex("C0 81 0B 00 A5"));
    EXPECT_EQ(Sent(17).at(0), MakeWakeFrame(1, 17, Hex("00 07")));
    EXPECT_EQ(info->GetValue().AsString(), "RT-2010 v1");
    EXPECT_EQ(info->GetQuality(), OPC_QUALITY_GOOD);
    const std::vector<std::int64_t> expected{59, 30, 12, 3, 15, 6, 24};
    for (std::size_t i = 0; i < clock.size(); ++i)
        EXPECT_EQ(clock[i]->GetValue().AsInt64(), expected[i]) << i;
    EXPECT_EQ(sunday->GetValue().AsInt64(), 7);
}

// A place in a record that starts no field (a catalogue out of step with the record) gives an empty
// value, shown as uncertain: never a number cut from the middle of its neighbour.
TEST_F(TRT2010Fixture, APlaceThatStartsNoFieldGivesAnEmptyValue) {
    const std::string name = "Уставки на воскресенье регулятора №1.Час №1";
    TWAKETag* hour = Bind(name);
    auto* param = dynamic_cast<TWAKEParam*>(device.GetParams().FindParam(name));
    ASSERT_NE(param, nullptr);
    param->FIndex = 3;  // between a set-point's temperature and its flag
    answers[17] = Reply(17, TBytes(30, 7));
    device.Start(true);
    Run(1);
    EXPECT_TRUE(hour->GetValue().IsEmpty());
    EXPECT_EQ(hour->GetQuality(), OPC_QUALITY_UNCERTAIN);
}

TEST_F(TRT2010Fixture, ShortStateAnswerAndFrameFaults) {
    TWAKETag* direct = Bind("Состояние регулятора №1.Температура прямой воды");
    device.FTryCount = 0;
    answers[6] = Reply(6, TBytes(27, 0));
    device.Start(true);
    Run(1);
    EXPECT_EQ(direct->GetQuality(), OPC_QUALITY_DEVICE_FAILURE);
    device.Stop();

    struct Case {
        TBytes answer;
        const char* log;
    };
    TBytes badCrc = Reply(6, TBytes(28, 0));
    badCrc.back() ^= 0x55;
    TBytes other = MakeWakeFrame(2, 6, TBytes(28, 0));
    for (const auto& c : std::vector<Case>{
             {Hex("C0 01 06 DB DE"), "Некорректная последовательность в символах стаффинга!"},
             {badCrc, "Несовпадение контрольной суммы!"},
             {other, "Пришёл ответ от устройства с другим номером!"},
             {Reply(7, TBytes(28, 0)), "Несовпадение кодов комманд в запросе и ответе!"},
         }) {
        answers[6] = c.answer;
        device.Start(true);
        Run(1);
        EXPECT_EQ(direct->GetQuality(), OPC_QUALITY_COMM_FAILURE);
        EXPECT_TRUE(logs.Capture().WaitFor(std::string("Устройство \"РТ\": ") + c.log + ".", 1)) << c.log;
        device.Stop();
    }
    EXPECT_EQ(device.GetBadTag()->GetValue().AsUInt64(), 0u);  // the device keeps no such count
}

TEST_F(TRT2010Fixture, UnansweredBlockIsSentOncePlusTries) {
    Bind("Дата и время.Час");
    device.FTryCount = 3;
    device.Start(true);
    Run(6);
    EXPECT_EQ(Sent(11).size(), 4u);
    EXPECT_EQ(device.GetBadTag()->GetValue().AsUInt64(), 0u);
}

// Switched off by a client while connected: no value stays good, and the controller says it is not
// connected on either line.
TEST_F(TRT2010Fixture, SwitchingPollingOffLeavesNoValueGood) {
    TWAKETag* hour = Bind("Дата и время.Час");
    answers[11] = Reply(11, Hex("59 30 12 03 15 06 24"));
    device.Start(true);
    Run(2);
    ASSERT_EQ(hour->GetQuality(), OPC_QUALITY_GOOD);
    ASSERT_TRUE(device.GetConnected());
    device.GetEnableTag()->SetWriteValue(TVariant(false));
    device.ProcessSystemTags();
    EXPECT_EQ(hour->GetQuality(), OPC_QUALITY_UNCERTAIN);
    EXPECT_FALSE(device.GetConnected());
    EXPECT_FALSE(TagBool(test::SystemTag(device, "MainConnected")));
}

// A write the controller never confirms fails for good on the line it was sent on: its tags show
// the failure, and the device does not move to the reserve line to send it again.
TEST_F(TRT2010Fixture, AWriteThatFailsForGoodFailsItsTagsWithoutASwitch) {
    TAnsweringChannel reserve;
    device.SetChannel(1, &reserve);
    device.SetChanelSwitch(csAuto);
    std::vector<TWAKETag*> clock;
    for (const char* name : {"Секунда", "Минута", "Час"})
        clock.push_back(Bind(std::string("Дата и время.") + name));
    answers[11] = Reply(11, Hex("59 30 12 03 15 06 24"));
    device.Start(true);
    for (int i = 0; i < 5 && reserve.requests.empty(); ++i) {
        Run(1);
        reserve.Answer([](const TBytes& r) { return r; });
    }
    ASSERT_FALSE(reserve.requests.empty());
    Run(2);
    ASSERT_EQ(clock[2]->GetQuality(), OPC_QUALITY_GOOD);
    ASSERT_TRUE(TagBool(test::SystemTag(device, "ResConnected")));

    answers[12] = {};  // the controller takes no write
    EXPECT_EQ(Write(clock[2], TVariant(13)), HR_E_FAIL);
    EXPECT_EQ(Sent(12).size(), 4u);  // once and three repeats
    for (TWAKETag* tag : clock) EXPECT_EQ(tag->GetQuality(), OPC_QUALITY_COMM_FAILURE) << tag->GetName();
    Run(2);
    EXPECT_EQ(device.GetCurrChannel(), 0);
    EXPECT_EQ(reserve.Queued(), 0u);
    EXPECT_TRUE(TagBool(test::SystemTag(device, "MainConnected")));
    test::StopOnLine(device, reserve);
}

TEST_F(TRT2010Fixture, ReserveProbeIsTheEcho) {
    TAnsweringChannel reserve;
    device.SetChannel(1, &reserve);
    Bind("Дата и время.Час");
    device.Start(true);
    EXPECT_EQ(device.FCheckBlock, device.GetEchoBlock());
    for (int i = 0; i < 3 && reserve.requests.empty(); ++i) {
        device.ProcessQueue();
        reserve.Answer([](const TBytes& r) { return r; });
    }
    ASSERT_FALSE(reserve.requests.empty());
    EXPECT_EQ(reserve.requests[0], Hex("C0 81 02 06 4F 52 56 49 4B 00 C1"));
    reserve.GetReadQueue().Clear();
}

TEST_F(TRT2010Fixture, WritesSendWholeRecordsOnlyAfterARead) {
    TWAKETag* relay = Bind("Состояние реле регулятора №2.Режим работы реле");
    TWAKETag* graph = Bind("График обратной воды регулятора №1.Tнар = -5");
    TWAKETag* hour = Bind("Дата и время.Час");
    device.Start(true);
    // Nothing read yet: the zeroed copy must not overwrite the controller.
    EXPECT_EQ(Write(relay, TVariant(3)), HR_E_FAIL);
    EXPECT_TRUE(Sent(14).empty());
    EXPECT_TRUE(logs.Capture().WaitFor(
        "Запись в тег \"РТ.G.Режим работы реле\" отклонена: данные ещё не прочитаны из прибора", 1));

    const TBytes relayRecord = Hex("00 0A 00 14 00 1E 00 28 00 32 00");
    TBytes points(52);
    for (std::size_t i = 0; i < points.size(); ++i) points[i] = static_cast<std::uint8_t>(i);
    answers[13] = Reply(13, relayRecord);
    answers[19] = Reply(19, points);
    answers[11] = Reply(11, Hex("59 30 12 03 15 06 24"));
    Run(6);
    ASSERT_EQ(relay->GetQuality(), OPC_QUALITY_GOOD);

    EXPECT_EQ(Write(relay, TVariant(3)), HR_S_OK);
    TBytes expected = Hex("01 03");
    expected.insert(expected.end(), relayRecord.begin() + 1, relayRecord.end());
    EXPECT_EQ(Sent(14).back(), MakeWakeFrame(1, 14, expected));

    EXPECT_EQ(Write(graph, TVariant(-2)), HR_S_OK);
    expected = Hex("00 19 1A");
    expected.insert(expected.end(), points.begin(), points.end());
    expected[3 + 10] = 0xFE, expected[3 + 11] = 0xFF;
    EXPECT_EQ(Sent(20).back(), MakeWakeFrame(1, 20, expected));

    EXPECT_EQ(Write(hour, TVariant(300)), HR_E_FAIL);
    EXPECT_EQ(Write(hour, TVariant(13)), HR_S_OK);
    EXPECT_EQ(Sent(12).size(), 1u);
    EXPECT_EQ(Sent(12).back(), MakeWakeFrame(1, 12, Hex("59 30 13 03 15 06 24")));
}

TEST(RT2010Settings, LoadDropsUnknownParametersAndDefaultsTryDelay) {
    test::TLogCaptureScope logs{{AppLogSourceName}};
    TXmlDocument doc;
    LoadXmlText(doc, R"(<device name="РТ" id="5"><groups><group name="G"/></groups><tags>
        <tag name="A" group="G" intname="Дата и время.Час"/>
        <tag name="B" group="G" intname="Нет такого.Параметра"/></tags></device>)");
    TRT2010Device device;
    device.Init();
    EXPECT_EQ(device.FTryDelay, 1000u);
    device.LoadSettings(doc.child("device"));
    EXPECT_EQ(device.FID, 5);
    EXPECT_EQ(device.FTryDelay, 30000u);
    ASSERT_EQ(device.GetTags().GetCount(), 1u);
    EXPECT_EQ(device.GetTags().GetItem(0)->GetAccessType(), TTagAccessType::atFull);
    EXPECT_TRUE(
        logs.Capture().WaitFor("Тег \"РТ.G.B\" удалён: не найден параметр \"Нет такого.Параметра\"", 1));
    std::string id;
    device.GetIDString(id);
    EXPECT_EQ(id, "5");
}

}  // namespace
}  // namespace orvik
