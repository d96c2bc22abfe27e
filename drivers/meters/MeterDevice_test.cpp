// The IVTM-7M and VSE devices on a line the test plays: requests, decoding into tags, rejected
// replies and their counters.
#include <gtest/gtest.h>

#include "drivers/meters/IVT7MDevice.h"
#include "drivers/meters/VSEDevice.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/OPCQuality.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ManualLineRig.h"

namespace orvik {
namespace {

using test::TDeviceRig;

// After "!", address 0001 and "RR" come the fields, low byte first: 0000C841 is 0x41C80000 or
// 25.0, 0000A042 is 80.0, 00004841 is 12.5, and E803 is 0x03E8 or 1000, its last four digits being
// ignored. EE is the low byte of the character sum, 2030.
const std::string IVTMReply = "!0001RR0000C8410000A04200004841E8030000EE\r";

std::uint32_t Counter(TSystemTag* tag) {
    return static_cast<std::uint32_t>(tag->GetValue().AsUInt64());
}

std::string Text(const std::vector<std::uint8_t>& bytes) {
    // The iterator pair keeps zero bytes, at which a conversion from a C string would stop.
    return {bytes.begin(), bytes.end()};
}

// The ASCII reply with its byte-sum checksum and terminator.
std::string IVTMFrame(const std::string& text) {
    return text + CRC256(text) + "\r";
}

TEST(IVTM7Device, ReadsTheFourValues) {
    TDeviceRig<TIVTM7Device> rig;
    rig.Start();
    // 0001 is the default address set by SpecificInit, and AA is the low byte of the character
    // sum, 682 or 0x2AA.
    EXPECT_EQ(rig.Poll(), "$0001RR000010AA\r");
    rig.Reply(IVTMReply);
    const std::vector<std::pair<const char*, double>> expected{
        {"Temperature", 25.0}, {"Humidity", 80.0}, {"Voltage", 12.5}, {"Pressure", 1000.0}};
    for (const auto& [name, value] : expected) {
        EXPECT_DOUBLE_EQ(rig.Tag(name)->GetValue().AsDouble(), value) << name;
        EXPECT_EQ(rig.Tag(name)->GetQuality(), OPC_QUALITY_GOOD) << name;
        EXPECT_EQ(rig.Tag(name)->GetGroup()->GetName(), "AI");
    }
    EXPECT_EQ(Counter(rig.Device.GetGoodTag()), 1u);
    EXPECT_TRUE(rig.Device.GetConnectedTag()->GetValue().AsBool());
}

// Each case starts from a full good reply, so the values 25, 80, 12.5 and 1000 are in place and a
// tag left alone can be told from one that was written.
TEST(IVTM7Device, PartialAndBadRepliesLeaveValues) {
    struct TCase {
        const char* Name;
        std::string Reply;
        std::vector<std::uint16_t> Qualities;  // Temperature, Humidity, Voltage, Pressure after
        std::vector<double> Values;
        std::uint32_t BadPackets;
    };
    // Quality 192 is good and 12 is device failure. In the new data 0000A041 is 20 and 0000B042 is
    // 88. The "?" reply has a good checksum but is refused by the decoder; as a first failure it
    // only causes a repeat, so the tags stay good while the bad packet is counted.
    for (const TCase& c : std::vector<TCase>{
             {"two fields",
              IVTMFrame("!0001RR0000A0410000B042"),
              {192, 192, 192, 192},
              {20, 88, 12.5, 1000},
              0},
             {"field not hex",
              IVTMFrame("!0001RR0000C8ZZ0000B042"),
              {12, 192, 192, 192},
              {25, 88, 12.5, 1000},
              0},
             {"not !", IVTMFrame("?0001RR0000A0410000B042"), {192, 192, 192, 192}, {25, 80, 12.5, 1000}, 1},
         }) {
        TDeviceRig<TIVTM7Device> rig;
        rig.Start();
        rig.Poll();
        rig.Reply(IVTMReply);
        // Makes the block due again at once instead of after its period.
        rig.Device.GetReadBlocks().GetItem(0)->WriteLastPollTime(0);
        ASSERT_EQ(rig.Poll(), "$0001RR000010AA\r");
        rig.Reply(c.Reply);
        const char* names[] = {"Temperature", "Humidity", "Voltage", "Pressure"};
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(rig.Tag(names[i])->GetQuality(), c.Qualities[i]) << c.Name << " " << names[i];
            EXPECT_DOUBLE_EQ(rig.Tag(names[i])->GetValue().AsDouble(), c.Values[i])
                << c.Name << " " << names[i];
        }
        EXPECT_EQ(Counter(rig.Device.GetBadTag()), c.BadPackets) << c.Name;
    }
}

// The frame carries a good checksum, so it reaches the decoder and is refused there for its "?".
// That path gives the device-failure quality and counts one bad packet per reply.
TEST(IVTM7Device, RejectedReplyFailsWithDeviceQualityAfterTheRepeats) {
    TDeviceRig<TIVTM7Device> rig;
    rig.Start();
    const auto sent = rig.AnswerAll(IVTMFrame("?0001RR"), 10);
    // The first request and three repeats.
    EXPECT_EQ(sent.size(), 4u);
    EXPECT_EQ(Counter(rig.Device.GetBadTag()), 4u);
    EXPECT_EQ(rig.Tag("Temperature")->GetQuality(), OPC_QUALITY_DEVICE_FAILURE);
    // A device failure says the line works: the channel stays marked good.
    EXPECT_FALSE(rig.Device.FChangeChannel);
}

TEST(IVTM7Device, AddressesAbove255) {
    TDeviceRig<TIVTM7Device> rig;
    rig.Device.FID = 300;
    rig.Start();
    EXPECT_EQ(rig.Device.GetIDTag()->GetValue().AsInt64(), 300);
    EXPECT_EQ(rig.Device.GetIDTag()->GetVarType(), varWord);
    // 300 is 0x012C, sent as four hex digits; the cut at 13 characters leaves out the checksum and
    // terminator.
    EXPECT_EQ(rig.Poll().substr(0, 13), "$012CRR000010");
    std::string id;
    rig.Device.GetIDString(id);
    EXPECT_EQ(id, "300");
}

TEST(IVTM7Device, SilentMeterFailsAsCommunicationFailure) {
    TDeviceRig<TIVTM7Device> rig;
    rig.Start();
    // An empty reply stands for silence: it never reaches the checksum test, so the quality stays
    // communication failure, and with no good tag the device shows as not connected.
    EXPECT_EQ(rig.AnswerAll("", 10).size(), 4u);
    EXPECT_EQ(rig.Tag("Humidity")->GetQuality(), OPC_QUALITY_COMM_FAILURE);
    EXPECT_FALSE(rig.Device.GetConnectedTag()->GetValue().AsBool());
}

// Five header bytes, then three values low byte first: 00 00 48 41 is 12.5, E8 03 00 00 is 1000
// and 00 00 50 40 is 3.25. The bytes before the last add up to 0x2F7, and 09 brings the low byte
// of the total to zero.
const std::vector<std::uint8_t> VSEFull{0x06, 0xE6, 0x01, 0x00, 0x06, 0x00, 0x00, 0x48, 0x41,
                                        0xE8, 0x03, 0x00, 0x00, 0x00, 0x00, 0x50, 0x40, 0x09};

// Three lengths in turn: 18 bytes with all the values, 14 bytes without Running, and 13 bytes,
// which is too short to decode even though its checksum is right.
TEST(VSEDevice, RequestAndReplyLengths) {
    {
        TDeviceRig<TVSEDevice> rig;
        rig.Start();
        EXPECT_EQ(rig.Poll(), Text({0x06, 0xE6, 0x01, 0x00, 0x06, 0x0D}));
        rig.Reply(Text(VSEFull));
        EXPECT_FLOAT_EQ(rig.Tag("Expense")->GetValue().AsDouble(), 12.5f);
        EXPECT_EQ(rig.Tag("Volume")->GetValue().AsInt64(), 1000);
        EXPECT_EQ(rig.Tag("Volume")->GetVarType(), varLongWord);
        EXPECT_FLOAT_EQ(rig.Tag("Running")->GetValue().AsDouble(), 3.25f);
        EXPECT_EQ(rig.Tag("Running")->GetQuality(), OPC_QUALITY_GOOD);
    }
    {
        TDeviceRig<TVSEDevice> rig;
        rig.Device.FID = 300;
        rig.Start();
        // Address 300 goes low byte first as 2C 01. The sum is 0x11F, so the checksum is 0x100 -
        // 0x1F = 0xE1.
        EXPECT_EQ(rig.Poll(), Text({0x06, 0xE6, 0x2C, 0x01, 0x06, 0xE1}));
        // Taken before the reply, so the test demands that Running is unchanged without fixing
        // what its initial value is.
        const bool runningWasNull = rig.Tag("Running")->GetRawValue().IsNull();
        rig.Reply(Text({0x06, 0xE6, 0x01, 0x00, 0x06, 0x00, 0x00, 0x48, 0x41, 0xE8, 0x03, 0x00, 0x00, 0x99}));
        EXPECT_FLOAT_EQ(rig.Tag("Expense")->GetValue().AsDouble(), 12.5f);
        EXPECT_EQ(rig.Tag("Volume")->GetValue().AsInt64(), 1000);
        EXPECT_EQ(rig.Tag("Running")->GetRawValue().IsNull(), runningWasNull);  // left as it was
    }
    {
        test::TLogCaptureScope log;
        TDeviceRig<TVSEDevice> rig;
        rig.Start();
        rig.Poll();
        const bool volumeWasNull = rig.Tag("Volume")->GetRawValue().IsNull();
        // 13 bytes whose last is the right checksum.
        rig.Reply(Text({0x06, 0xE6, 0x01, 0x00, 0x06, 0x00, 0x00, 0x48, 0x41, 0xE8, 0x03, 0x00, 0x99}));
        EXPECT_TRUE(log.Capture().WaitFor("Устройство \"Dev\": Размер пакета недостаточен для разбора!.", 1));
        // The checksum passed, so this one count comes from the decoding step.
        EXPECT_EQ(Counter(rig.Device.GetBadTag()), 1u);
        EXPECT_EQ(rig.Tag("Volume")->GetRawValue().IsNull(), volumeWasNull);
    }
}

// The values differ from the defaults, so a setting lost on the way would show. The clone is made
// from the loaded device, which puts the same values through saving, loading and copying.
TEST(MeterDevices, SaveLoadAndClone) {
    TDeviceRig<TVSEDevice> rig;
    rig.Device.FID = 4242;
    rig.Device.GetReadBlocks().GetItem(0)->SetPeriod(0, 2500);
    rig.Device.GetTags().GetItem(1)->SetDescription("счётчик");
    auto config = CreateXmlConfig();
    rig.Device.SaveSettings(*config->GetRootNode());
    TVSEDevice loaded;
    loaded.Init();
    loaded.LoadSettings(XmlConfigDocument(*config).child("root"));
    EXPECT_EQ(loaded.FID, 4242);
    // Loading fills the three generated tags in place; a larger count would mean they had been
    // added a second time.
    EXPECT_EQ(loaded.GetTags().GetCount(), 3u);
    EXPECT_EQ(loaded.GetTags().GetItem(1)->GetDescription(), "счётчик");
    EXPECT_EQ(loaded.GetReadBlocks().GetItem(0)->GetPeriod(0), 2500u);
    auto clone = loaded.CloneSelf();
    ASSERT_NE(dynamic_cast<TVSEDevice*>(clone.get()), nullptr);
    EXPECT_EQ(dynamic_cast<TVSEDevice*>(clone.get())->FID, 4242);
    EXPECT_EQ(clone->GetTags().GetItem(1)->GetDescription(), "счётчик");
    EXPECT_EQ(clone->GetReadBlocks().GetItem(0)->GetPeriod(0), 2500u);
}

}  // namespace
}  // namespace orvik
