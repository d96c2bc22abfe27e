#include "drivers/owen/OwenDevice.h"

#include <gtest/gtest.h>

#include "core/OPCWriteSection.h"
#include "foundation/Logs.h"
#include "foundation/OPCQuality.h"
#include "tests/support/DeviceFixtures.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ManualLineRig.h"
#include "tests/support/TestPeers.h"

namespace orvik {
namespace {

using test::Hex;
using TBytes = std::vector<std::uint8_t>;

TBytes OwenText(const std::string& s) {
    return TBytes(s.begin(), s.end());
}
// The text form of a frame given without its CRC.
TBytes Reply(const std::string& hexWithoutCrc) {
    return TOwenHelper::FrameToAscii(WithOwenCRC(Hex(hexWithoutCrc)));
}

class TServedChannel : public test::TServedLine {
public:
    std::unique_ptr<TUniqueObject> CreateUnique() const override {
        return std::make_unique<TServedChannel>();
    }
    // Answers the first queued task as a meter would: a read with the given data, a write with its
    // own frame. Its request (empty when nothing was queued).
    TBytes ServeEcho(const TBytes& data) {
        for (TTasksQueue* q : {&GetWriteQueue(), &GetReadQueue()}) {
            if (q->GetIsEmpty()) continue;
            const TBytes request(q->GetItem(0)->GetSendData().begin(), q->GetItem(0)->GetSendData().end());
            TBytes frame(TOwenDevice::SlotSize);
            std::string error;
            frame.resize(TOwenHelper::AsciiToFrame(request, frame, error));
            if (frame.size() < 6) return {};
            TBytes reply(frame.begin(), frame.end() - 2);
            if (frame[1] & OwenRequestFlag) {
                reply.resize(OwenHeaderSize);
                reply[1] = static_cast<std::uint8_t>((frame[1] & 0xE0) | data.size());
                reply.insert(reply.end(), data.begin(), data.end());
            }
            return Serve(TOwenHelper::FrameToAscii(WithOwenCRC(reply)));
        }
        return {};
    }
};

class TTRM138Fixture : public ::testing::Test {
protected:
    void SetUp() override { test::JoinGroupOnLine(device, "ТРМ", channel); }
    void TearDown() override { test::StopOnLine(device, channel); }
    TOwenTag* Bind(const std::string& name, const std::string& intName) {
        auto* tag = new TOwenTag();
        tag->SetName(name);
        tag->FIntName = intName;
        if (const auto* param = device.FindParam(intName)) tag->BindParam(param, false);
        tag->SetGroup(device.GetGroups().FindGroup("G"));
        tag->SetFullName("ТРМ.G." + name);
        device.AddTag(tag);
        return tag;
    }
    // One step, then the channel answers whatever the device queued.
    TBytes Step(const TBytes& answer) {
        device.ProcessQueue();
        return channel.Serve(answer);
    }
    std::uint32_t Counter(TSystemTag* tag) { return static_cast<std::uint32_t>(tag->GetValue().AsUInt64()); }

    test::TLogCaptureScope logs{{AppLogSourceName}};
    TServedChannel channel;
    TTRM138 device;
    // Write tasks outlive the test body: the device lets go of them when it stops.
    std::vector<std::unique_ptr<TDeviceWriteTask>> tasks;
};

TEST_F(TTRM138Fixture, CatalogueAndSettings) {
    ASSERT_EQ(device.GetParamsCount(), 19u);
    EXPECT_EQ(device.GetParam(0)->GetFullName(), "Общие.Название прибора");
    EXPECT_EQ(device.GetParam(18)->GetFullName(), "Состояния выходов.Выход 8");
    EXPECT_EQ(device.GetParamsGroups(),
              (std::vector<std::string>{"Общие", "Состояния входов", "Состояния выходов"}));
    const auto* output3 = static_cast<const TOwenParam*>(device.FindParam("Состояния выходов.Выход 3"));
    ASSERT_NE(output3, nullptr);
    EXPECT_EQ(output3->FHash, 0xBEAD);
    EXPECT_EQ(output3->FOffset, 2);
    EXPECT_FALSE(output3->FReadOnly);
    EXPECT_NE(output3->FWriteBlock, nullptr);
    EXPECT_EQ(device.FindParam("Состояния входов.Вход 8")->FWriteBlock, nullptr);
    EXPECT_EQ(device.GetDeviceType(), dtTRM138);
    std::string type;
    device.GetDeviceTypeString(type);
    EXPECT_EQ(type, "ТРМ138");
    EXPECT_EQ(device.FTryDelay, 10000u);
    EXPECT_EQ(device.FAddressSize, 11);

    struct TCase {
        const char* Keys;
        std::uint16_t Id;
        std::uint8_t AddressSize;
        std::uint32_t TryDelay;
    };
    for (const auto& c : std::vector<TCase>{{R"(<device id="5" addrsize="10"/>)", 5, 11, 1000},
                                            {R"(<device addrsize="8" trydelay="200"/>)", 1, 8, 200},
                                            {R"(<device id="2047" addrsize="11"/>)", 2047, 11, 1000}}) {
        SCOPED_TRACE(c.Keys);
        TXmlDocument doc;
        LoadXmlText(doc, c.Keys);
        TTRM138 loaded;
        loaded.Init();
        loaded.LoadSettings(doc.child("device"));
        EXPECT_EQ(loaded.FID, c.Id);
        EXPECT_EQ(loaded.FAddressSize, c.AddressSize);
        EXPECT_EQ(loaded.FTryDelay, c.TryDelay);
        auto copy = loaded.CloneSelf();
        EXPECT_EQ(dynamic_cast<TTRM138&>(*copy).FAddressSize, c.AddressSize);
    }
}

TEST_F(TTRM138Fixture, ReadsTheDeviceNameAtEitherAddressWidth) {
    TOwenTag* name = Bind("Имя", "Общие.Название прибора");
    device.Start(true);
    EXPECT_EQ(Step(OwenText("#GGIJTMOHJOJJJHQLQU\r")), OwenText("#GGJGTMOHKLQS\r"));
    device.ProcessQueue();
    EXPECT_EQ(name->GetValue(), TVariant("138"));
    EXPECT_EQ(name->GetQuality(), OPC_QUALITY_GOOD);
    EXPECT_EQ(device.GetConnectedTag()->GetValue(), TVariant(true));
    device.Stop();

    device.FAddressSize = 8;
    device.Start(true);
    const TBytes request = Step({});
    TBytes frame(10);
    std::string error;
    ASSERT_EQ(TOwenHelper::AsciiToFrame(request, frame, error), 6u);
    EXPECT_EQ(frame[0], 0x01);
    EXPECT_EQ(frame[1], 0x10);
}

TEST_F(TTRM138Fixture, OutputRepliesSetTheOutputs) {
    TOwenTag* out1 = Bind("Out1", "Состояния выходов.Выход 1");
    struct TCase {
        const char* Frame;
        TVariant Value;
        std::uint16_t Quality;
    };
    for (const auto& c : std::vector<TCase>{{"00 21 BE AD 01", TVariant(true), OPC_QUALITY_GOOD},
                                            {"00 21 BE AD 00", TVariant(false), OPC_QUALITY_GOOD},
                                            {"00 20 BE AD", TVariant::Null(), OPC_QUALITY_UNCERTAIN}}) {
        SCOPED_TRACE(c.Frame);
        device.Start(true);
        EXPECT_EQ(Step(Reply(c.Frame)), OwenText("#GGJGRUQTTSKS\r"));
        device.ProcessQueue();
        EXPECT_EQ(out1->GetRawValue(), c.Value);
        EXPECT_EQ(out1->GetQuality(), c.Quality);
        device.Stop();
    }
}

TEST_F(TTRM138Fixture, WritesGoToOutputsOnly) {
    TOwenTag* out3 = Bind("Out3", "Состояния выходов.Выход 3");
    TOwenTag* in1 = Bind("In1", "Состояния входов.Вход 1");
    device.Start(true);
    std::vector<TBytes> writes;
    auto write = [&](TOwenTag* tag) {
        tasks.push_back(device.CreateWriteTask(nullptr));
        TDeviceWriteTask* task = tasks.back().get();
        tag->SetWriteValue(TVariant(true));
        task->AddTag(tag, 0);
        {
            TOPCWriteSectionGuard section;
            device.AddWriteTask(task);
        }
        // Reads are answered as a meter would; writes are echoed.
        for (int i = 0; i < 10 && !task->GetReady(); ++i) {
            device.ProcessQueue();
            const bool isWrite = channel.GetWriteQueue().GetCount() > 0;
            const TBytes request = channel.ServeEcho(Hex("01"));
            if (isWrite) writes.push_back(request);
        }
        EXPECT_TRUE(task->GetReady());
        return task->GetWriteTask(0).Error;
    };
    EXPECT_EQ(write(out3), HR_S_OK);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0], OwenText("#GGMHRUQTGHLSNO\r"));
    EXPECT_EQ(out3->GetRawValue(), TVariant(true));

    writes.clear();
    write(in1);
    EXPECT_TRUE(writes.empty());
}

TEST_F(TTRM138Fixture, ASecondHashMismatchGivesTheParameterUp) {
    Bind("Имя", "Общие.Название прибора");
    device.Start(true);
    const TBytes other = Reply("00 21 12 34 28");  // another parameter, network error 0x28
    const TBytes first = Step(other);
    EXPECT_EQ(first, OwenText("#GGJGTMOHKLQS\r"));
    EXPECT_EQ(Step(other), first);  // asked once more, the same request
    for (int i = 0; i < 3; ++i) device.ProcessQueue();
    EXPECT_EQ(channel.Queued(), 0u);
    EXPECT_TRUE(logs.Capture().WaitFor(
        "Устройство \"ТРМ\": Несовпадение хэш суммы параметра в отправленном и принятом пакетах. Ошибка: Не "
        "найден дескриптор."));
    EXPECT_EQ(logs.Capture().Count("Несовпадение хэш суммы"), 1u);
    EXPECT_FALSE(device.FindParam("Общие.Название прибора")->FReadBlock->GetEnable());
    EXPECT_EQ(device.GetConnectedTag()->GetValue(), TVariant(true));
    // The next run asks again.
    device.Stop();
    device.Start(true);
    EXPECT_EQ(Step({}), first);
}

// A reply the checks refuse is a bad packet; silence is not.
TEST_F(TTRM138Fixture, ForgedAndOversizedRepliesAreBadPackets) {
    TOwenTag* name = Bind("Имя", "Общие.Название прибора");
    device.FTryCount = 0;
    struct TCase {
        TBytes Answer;
        std::uint16_t Quality;
        const char* Log;
        std::uint32_t Bad;
    };
    const std::vector<TCase> cases = {
        // 15 data bytes claimed, 3 carried, CRC good.
        {OwenText("#GGIVTMOHJOJJJHNIIM\r"), OPC_QUALITY_DEVICE_FAILURE,
         "Несоответствие длины принятого пакета, ожидается 21, принято 9 байт", 1},
        {OwenText("#" + std::string(1998, 'G') + "\r"), OPC_QUALITY_COMM_FAILURE,
         "Неверная длина пакета; 2000 байт", 1},
        {OwenText("#GGIJTMOHJOJJJHQLQV\r"), OPC_QUALITY_COMM_FAILURE, "Несовпадение контрольной суммы", 1},
        {Reply("00 43 D6 81 38 33 31"), OPC_QUALITY_DEVICE_FAILURE,
         "Несовпадение адресов устройства в отправленном и принятом пакетах", 1},
        {OwenText("#GGIJTMOHJOJJJHQLQU"), OPC_QUALITY_COMM_FAILURE, "Неверная длина пакета; 19 байт", 1},
        {{}, OPC_QUALITY_COMM_FAILURE, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Log);
        device.Start(true);
        const std::uint32_t bad = Counter(device.GetBadTag());
        Step(c.Answer);
        device.ProcessQueue();
        EXPECT_EQ(name->GetQuality(), c.Quality);
        EXPECT_EQ(Counter(device.GetBadTag()), bad + c.Bad);
        if (*c.Log) {
            EXPECT_TRUE(logs.Capture().WaitFor(c.Log));
        }
        device.Stop();
    }
}

// Switched off by a client while connected: no value stays good, and the device says it is not
// connected on either line.
TEST_F(TTRM138Fixture, SwitchingPollingOffLeavesNoValueGood) {
    TOwenTag* name = Bind("Имя", "Общие.Название прибора");
    device.Start(true);
    Step(OwenText("#GGIJTMOHJOJJJHQLQU\r"));
    device.ProcessQueue();
    ASSERT_EQ(name->GetQuality(), OPC_QUALITY_GOOD);
    ASSERT_TRUE(device.GetConnected());
    ASSERT_TRUE(TagBool(test::SystemTag(device, "MainConnected")));
    device.GetEnableTag()->SetWriteValue(TVariant(false));
    device.ProcessSystemTags();
    EXPECT_EQ(name->GetQuality(), OPC_QUALITY_UNCERTAIN);
    EXPECT_EQ(device.FindParam("Общие.Название прибора")->FReadBlock->FQuality, OPC_QUALITY_UNCERTAIN);
    EXPECT_FALSE(device.GetConnected());
    EXPECT_FALSE(TagBool(test::SystemTag(device, "MainConnected")));
}

TEST_F(TTRM138Fixture, NoProbeWithoutAReadBlock) {
    TServedChannel reserve;
    device.SetChannel(1, &reserve);
    device.Start(true);
    EXPECT_EQ(device.FCheckBlock, nullptr);
    for (int i = 0; i < 3; ++i) device.ProcessQueue();
    EXPECT_EQ(reserve.Queued(), 0u);
    EXPECT_EQ(channel.Queued(), 0u);
}

}  // namespace
}  // namespace orvik
