// The module classes on a line the test plays: requests as they go out, replies as modules send
// them, the repeats and qualities of the request/answer cycle, writes and variant switches.
#include "drivers/dcon/DCONModules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "drivers/dcon/DCON.h"
#include "foundation/OPCQuality.h"
#include "tests/support/DeviceWrite.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ManualLineRig.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using test::TDeviceRig;

// A reply as a module sends it: text, checksum, carriage return.
std::string Frame(const std::string& text) {
    // The checksum is the sum of the character codes modulo 256, as two upper-case hex digits:
    // "#01" gives 0x23 + 0x30 + 0x31 = 0x84, so the frame is "#0184\r". Tests that spell a frame
    // out in full check the checksum independently of this helper.
    return text + dcon::CalcDCONCRC(text) + "\r";
}

// Finds the tag by a linear search over the device's system tags and returns null when none has
// that name; the caller dereferences the result directly, so the tag has to exist.
TTag* MainConnected(TDevice& device) {
    for (std::size_t i = 0; i < device.GetSystemTags().GetCount(); ++i)
        if (TTag* tag = device.GetSystemTags().GetItem(static_cast<long>(i));
            tag->GetName() == "MainConnected")
            return tag;
    return nullptr;
}

std::uint32_t Counter(TSystemTag* tag) {
    return static_cast<std::uint32_t>(tag->GetValue().AsUInt64());
}

// Steps until the task is ready (the device hands results back one step after the last answer).
HRESULT Result(TDeviceRig<TI7012Device>& rig, TDeviceWriteTask& task) {
    // WaitReady(0ms) only tests for completion and ProcessQueue moves the device on, so a task
    // that never finishes fails the expectation after five steps instead of hanging the test.
    for (int i = 0; i < 5 && !task.WaitReady(0ms); ++i) rig.Device.ProcessQueue();
    EXPECT_TRUE(task.WaitReady(0ms));
    return task.GetWriteTask(0).Error;
}

TEST(I7017Module, RealReadingGivesEachInputInOrder) {
    TDeviceRig<TI7017Device> rig;
    rig.Start();
    EXPECT_EQ(rig.Poll(), "#0184\r");
    // The state before the reply is remembered rather than assumed, so the later check holds
    // whatever an input starts with.
    const bool fourthWasNull = rig.Tag("AI04")->GetRawValue().IsNull();
    // Three signed readings of seven characters follow the ">", without separators: the sign of
    // the next number ends the one before. The character codes add up to 0x42C, hence the checksum
    // 2C.
    rig.Reply(
        ">+05.123-00.500+10.000"
        "2C"
        "\r");
    // Compared as floats, since a decimal such as 5.123 has no exact binary form.
    EXPECT_FLOAT_EQ(rig.Tag("AI01")->GetValue().AsDouble(), 5.123f);
    EXPECT_FLOAT_EQ(rig.Tag("AI02")->GetValue().AsDouble(), -0.5f);
    EXPECT_FLOAT_EQ(rig.Tag("AI03")->GetValue().AsDouble(), 10.0f);
    EXPECT_EQ(rig.Tag("AI01")->GetQuality(), OPC_QUALITY_GOOD);
    EXPECT_EQ(rig.Tag("AI04")->GetRawValue().IsNull(), fourthWasNull);  // beyond the reply: as it was
    EXPECT_EQ(Counter(rig.Device.GetGoodTag()), 1u);
    EXPECT_TRUE(rig.Device.GetConnectedTag()->GetValue().AsBool());
}

TEST(I7017Module, HexReadingIsSigned16Bit) {
    TDeviceRig<TI7017Device> rig;
    rig.Device.FDataFormat = dconHex;
    rig.Start();
    rig.Poll();
    // Each input takes four hex digits read as two's complement: FFFF is -1, 7FFF the largest
    // value and 8000 the smallest. These convert exactly, so plain equality is enough below.
    rig.Reply(Frame(">FFFF7FFF8000"));
    EXPECT_EQ(rig.Tag("AI01")->GetValue().AsDouble(), -1.0);
    EXPECT_EQ(rig.Tag("AI02")->GetValue().AsDouble(), 32767.0);
    EXPECT_EQ(rig.Tag("AI03")->GetValue().AsDouble(), -32768.0);
}

TEST(I7017Module, BadChecksumIsACommunicationFailureAfterTheRepeats) {
    struct TCase {
        const char* Name;
        std::string Reply;
    };
    // The first reply carries the right sum, 0x2C, but in lower case, which shows that the
    // checksum is compared as text and not as a number. The second is nothing but two checksum
    // digits and the carriage return, with no text in front.
    for (const TCase& c : std::vector<TCase>{{"lower-case checksum",
                                              ">+05.123-00.500+10.000"
                                              "2c"
                                              "\r"},
                                             {"three characters", "2C\r"}}) {
        test::TLogCaptureScope log;
        TDeviceRig<TI7017Device> rig;
        rig.Start();
        // Four identical requests are one first attempt and three repeats. Each bad answer counts
        // in the bad tag, and the input ends at communication failure, unlike a silent module,
        // which ends at not connected.
        const auto sent = rig.AnswerAll(c.Reply, 4);
        EXPECT_EQ(sent, std::vector<std::string>(4, "#0184\r")) << c.Name;
        EXPECT_EQ(rig.Tag("AI01")->GetQuality(), OPC_QUALITY_COMM_FAILURE) << c.Name;
        EXPECT_EQ(Counter(rig.Device.GetBadTag()), 4u) << c.Name;
        EXPECT_TRUE(log.Capture().WaitFor("Устройство \"Dev\": Несовпадение контрольной суммы!.", 4))
            << c.Name;
    }
}

TEST(I7017Module, SilentModuleIsAskedTryCountPlusOneTimesWithoutChannelSwitch) {
    TDeviceRig<TI7017Device> rig;
    test::TConnectedLine reserve;
    rig.Device.SetChannel(1, &reserve);
    rig.Device.SetChanelSwitch(csAuto);
    rig.Start();
    rig.Poll();
    rig.Reply(Frame(">+1.0"));  // an earlier good answer: the line is known good
    ASSERT_EQ(rig.Tag("AI01")->GetQuality(), OPC_QUALITY_GOOD);
    // Clearing the last poll time makes the block due again at once, so the test need not wait out
    // its period.
    rig.Device.GetReadBlocks().GetItem(0)->WriteLastPollTime(0);
    // Taken after the good exchange, so the difference below counts the unanswered requests alone.
    const std::uint32_t before = Counter(rig.Device.GetSentTag());
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(rig.Poll(), "#0184\r") << i;
        rig.Reply("");
    }
    EXPECT_EQ(Counter(rig.Device.GetSentTag()) - before, 4u);
    // Nothing is left on the line after the fourth silence: the device has given up on the block.
    // Although a reserve line is set and switching is automatic, it stays on channel 0 and still
    // reports the main line as connected.
    EXPECT_EQ(rig.Line.Queued(), 0u);
    EXPECT_EQ(rig.Tag("AI01")->GetQuality(), OPC_QUALITY_NOT_CONNECTED);
    EXPECT_FALSE(rig.Device.FChangeChannel);
    EXPECT_EQ(rig.Device.GetCurrChannel(), 0);
    EXPECT_TRUE(MainConnected(rig.Device)->GetValue().AsBool());
}

TEST(I7017Module, IDTagReaddressesTheNextRequestButIsNotSaved) {
    TDeviceRig<TI7017Device> rig;
    rig.Start();
    // The address goes out as two hex digits, so 0x2A becomes "#2A". The written value takes
    // effect in ProcessSystemTags, while FID, the configured address, stays 1.
    rig.Device.GetIDTag()->SetWriteValue(TVariant(static_cast<std::uint8_t>(0x2A)));
    rig.Device.ProcessSystemTags();
    EXPECT_EQ(rig.Poll(), Frame("#2A"));
    EXPECT_EQ(rig.Device.FID, 1);
}

TEST(I7041Module, CounterWriteClearsTheCounter) {
    TDeviceRig<TI7041Device> rig;
    rig.Start();
    TTag* counter = rig.Tag("COUNTER02");
    // A nonzero start value makes the zero expected later proof that the reply to the clear
    // command reset the tag.
    counter->SetValue(TVariant(static_cast<std::uint16_t>(77)));
    auto task = test::QueueTagWrites(rig.Device, {{counter, TVariant(123)}});
    // The channel in the command counts from zero, so COUNTER02 is "C1", followed by the checksum
    // F9. The written 123 appears nowhere: any value means clear. The clear also goes out ahead of
    // the status read.
    EXPECT_EQ(rig.Poll(), "$01C1F9\r");
    rig.Reply("!0182\r");
    EXPECT_EQ(counter->GetValue().AsInt64(), 0);
    for (int i = 0; i < 5 && !task->WaitReady(0ms); ++i) rig.Device.ProcessQueue();
    ASSERT_TRUE(task->WaitReady(0ms));
    EXPECT_EQ(task->GetWriteTask(0).Error, HR_S_OK);
}

TEST(I7041Module, StatusMaskByteOrderFollowsTheVariant) {
    struct TCase {
        TI7041Type Type;
        std::vector<int> TrueInputs;
    };
    // Both variants get the same mask text, "0005". The tI7041 reads it as 0x0005, where bits 0
    // and 2 are DI01 and DI03. The tI7052 takes its eight inputs from the leading "00", so none of
    // them is set.
    for (const TCase& c : std::vector<TCase>{{tI7041, {1, 3}}, {tI7052, {}}}) {
        TDeviceRig<TI7041Device> rig;
        rig.Device.SetDeviceType(c.Type);
        rig.Start();
        ASSERT_EQ(rig.Poll(), Frame("$016"));
        rig.Reply(Frame("!0005"));
        for (int i = 1; i <= I7041InputsCount(c.Type); ++i) {
            TTag* di = rig.Tag(fmt::format("DI{:02}", i));
            const bool expected =
                std::find(c.TrueInputs.begin(), c.TrueInputs.end(), i) != c.TrueInputs.end();
            EXPECT_EQ(di->GetValue().AsBool(), expected) << int(c.Type) << " DI" << i;
            EXPECT_EQ(di->GetQuality(), OPC_QUALITY_GOOD);
        }
        // The counters follow, one block each, "#AAN".
        EXPECT_EQ(rig.Poll(), Frame("#010"));
        // After "!" and the address 01 come five decimal digits, 00042. The request's last digit
        // is the zero-based channel, so this is COUNTER01.
        rig.Reply(Frame("!0100042"));
        EXPECT_EQ(rig.Tag("COUNTER01")->GetValue().AsInt64(), 42);
    }
}

TEST(I7041Module, VariantSwitchAppendsAndRemovesInputPairs) {
    TDeviceRig<TI7041Device> rig;
    rig.Device.SetDeviceType(tI7052);
    // Eight inputs give 8 x 2 = 16 tags and 1 + 8 = 9 read blocks, the extra one being the status
    // block. Fourteen inputs give 28 tags and 15 blocks.
    ASSERT_EQ(rig.Device.GetTags().GetCount(), 16u);
    ASSERT_EQ(rig.Device.GetReadBlocks().GetCount(), 9u);
    rig.Device.SetDeviceType(tI7041);
    ASSERT_EQ(rig.Device.GetTags().GetCount(), 28u);
    // Tags alternate DI and COUNTER, so input n sits at positions 2(n - 1) and 2(n - 1) + 1: input
    // 9 at 16 and 17, and COUNTER14 at 27. Code that finds tags by position relies on this order.
    EXPECT_EQ(rig.Device.GetTags().GetItem(16)->GetName(), "DI09");
    EXPECT_EQ(rig.Device.GetTags().GetItem(17)->GetName(), "COUNTER09");
    EXPECT_EQ(rig.Device.GetTags().GetItem(27)->GetName(), "COUNTER14");
    EXPECT_EQ(rig.Device.GetTags().GetItem(27)->GetGroup()->GetName(), "COUNTERS");
    EXPECT_EQ(rig.Device.GetReadBlocks().GetCount(), 15u);
    EXPECT_EQ(rig.Device.GetReadBlocks().GetItem(14)->GetName(), "COUNTER14");
    rig.Device.SetDeviceType(tI7052);
    EXPECT_EQ(rig.Device.GetTags().GetCount(), 16u);
    EXPECT_EQ(rig.Device.GetTags().GetItem(15)->GetName(), "COUNTER08");
}

// I-7012 status: "!AA", one character, then the output byte and the input byte.
TEST(I7012Module, OutputWriteStartsFromTheOutputsRead) {
    test::TLogCaptureScope log;
    TDeviceRig<TI7012Device> rig;
    rig.Start();
    EXPECT_EQ(rig.Poll(), Frame("#01"));
    rig.Reply(Frame(">+01.500"));
    EXPECT_FLOAT_EQ(rig.Tag("AI")->GetValue().AsDouble(), 1.5f);
    EXPECT_EQ(rig.Poll(), Frame("@01DI"));
    // After "!01" and the character "0" come the output byte 03, which sets DO01 and DO02, and the
    // input byte 01, which sets DI.
    rig.Reply(
        Frame("!01003"
              "01"));
    EXPECT_TRUE(rig.Tag("DO01")->GetValue().AsBool());
    EXPECT_TRUE(rig.Tag("DO02")->GetValue().AsBool());
    EXPECT_TRUE(rig.Tag("DI")->GetValue().AsBool());
    EXPECT_EQ(rig.Poll(), Frame("@01RE"));
    rig.Reply(Frame("!0100017"));
    EXPECT_EQ(rig.Tag("COUNTER")->GetValue().AsInt64(), 17);

    auto task = test::QueueTagWrites(rig.Device, {{rig.Tag("DO02"), TVariant(false)}});
    // The write begins with the outputs just read, 03, and clears bit 1 for DO02, leaving 01. DO01
    // therefore stays on although the task never mentioned it; 95 is the checksum.
    EXPECT_EQ(rig.Poll(), "@01DO0195\r");
    rig.Reply(Frame(">"));
    EXPECT_EQ(Result(rig, *task), HR_S_OK);
    EXPECT_TRUE(rig.Tag("DO01")->GetValue().AsBool());
    EXPECT_FALSE(rig.Tag("DO02")->GetValue().AsBool());
    EXPECT_EQ(rig.Device.FDOState, 1);
}

TEST(I7012Module, WritesThatCannotBeSentFailAtOnce) {
    test::TLogCaptureScope log;
    TDeviceRig<TI7012Device> rig;
    rig.Start();
    // Outputs not read yet in this run: the write would switch DO01 off as well. The inputs have no
    // write command at all.
    auto task = test::QueueTagWrites(rig.Device,
                                     {{rig.Tag("DO02"), TVariant(false)}, {rig.Tag("AI"), TVariant(1.0)}});
    // The refused writes put nothing on the line, so the first request is the ordinary analog
    // read.
    EXPECT_EQ(rig.Poll(), Frame("#01"));
    for (int i = 0; i < 5 && !task->WaitReady(0ms); ++i) rig.Device.ProcessQueue();
    ASSERT_TRUE(task->WaitReady(0ms));
    EXPECT_EQ(task->GetWriteTask(0).Error, HR_E_FAIL);
    EXPECT_EQ(task->GetWriteTask(1).Error, HR_E_FAIL);
    EXPECT_TRUE(log.Capture().WaitFor(
        "Устройство \"Dev\": Запись в тег \"DO02\" отклонена: состояние выходов ещё не прочитано.", 1));
    // The refusal is final: the later read cycles must not bring the output command out either.
    for (const std::string& request : rig.AnswerAll(Frame(">+00.000"), 3))
        EXPECT_EQ(request.find("@01DO"), std::string::npos) << request;
}

// Bodies too short for their data are bad packets: taken, they would leave stale values at good
// quality.
TEST(I7012Module, ShortStatusAndCounterRepliesAreBadPackets) {
    // The first reply has the output byte 03 but no input byte, the second ends after the address
    // and the third within it. FDOState has to stay 0 even for the first, so the length is checked
    // before any part is taken.
    for (const char* reply : {"!01003", "!01", "!0"}) {
        TDeviceRig<TI7012Device> rig;
        rig.Start();
        rig.Poll();
        rig.Reply(Frame(">+00.000"));
        ASSERT_EQ(rig.Poll(), Frame("@01DI"));
        rig.Reply(Frame(reply));
        EXPECT_EQ(Counter(rig.Device.GetBadTag()), 1u) << reply;
        EXPECT_EQ(rig.Device.FDOState, 0) << reply;
    }
    TDeviceRig<TI7012Device> rig;
    rig.Start();
    // Answers the analog and status blocks properly, which brings the cycle to the counter block.
    // Its reply "!01" then has an address but no digits.
    for (const char* answer : {">+00.000", "!0100000"}) {
        rig.Poll();
        rig.Reply(Frame(answer));
    }
    ASSERT_EQ(rig.Poll(), Frame("@01RE"));
    rig.Reply(Frame("!01"));
    EXPECT_EQ(Counter(rig.Device.GetBadTag()), 1u);
}

TEST(I7050Module, OutputsWrittenTogetherFromTheStatusRead) {
    TDeviceRig<TI7050Device> rig;
    rig.Start();
    ASSERT_EQ(rig.Poll(), Frame("$016"));
    // Unlike the I-7012 status, this one has no address: 01 is the output byte and 00 the input
    // byte, and E2 is the checksum.
    rig.Reply(
        "!0100"
        "E2"
        "\r");
    EXPECT_TRUE(rig.Tag("DO01")->GetValue().AsBool());
    EXPECT_FALSE(rig.Tag("DO02")->GetValue().AsBool());
    // Answers the counter blocks first, so no read is still pending when the empty poll at the end
    // checks that no second write frame follows.
    rig.AnswerAll(Frame("!0100000"));  // the counters
    auto task = test::QueueTagWrites(rig.Device,
                                     {{rig.Tag("DO03"), TVariant(true)}, {rig.Tag("DO01"), TVariant(false)}});
    // Starting from the outputs read, 01, setting DO03 adds 04 and clearing DO01 removes 01, which
    // gives the mask 04; the final 05 is the checksum.
    EXPECT_EQ(rig.Poll(), "@010405\r");
    rig.Reply(Frame(">"));
    EXPECT_FALSE(rig.Tag("DO01")->GetValue().AsBool());
    EXPECT_TRUE(rig.Tag("DO03")->GetValue().AsBool());
    EXPECT_EQ(rig.Device.FDI & 0xFF, 0x04);
    EXPECT_EQ(rig.Poll(), "");  // one frame for both
}

// A body too short for its bits is a bad packet: taken, it would leave stale outputs at good quality.
TEST(I7043Module, ShortStatusBodyIsRejected) {
    TDeviceRig<TI7043Device> rig;
    rig.Start();
    ASSERT_EQ(rig.Poll(), Frame("@01"));
    // Sixteen outputs need four hex digits and this body has two. The checksum is right, so it is
    // the length that gets the packet rejected.
    rig.Reply(Frame(">12"));
    EXPECT_EQ(Counter(rig.Device.GetBadTag()), 1u);
    EXPECT_EQ(Counter(rig.Device.GetGoodTag()), 0u);
    // Repeated; a good reply then sets the outputs, DO01 from bit 0.
    ASSERT_EQ(rig.Poll(), Frame("@01"));
    // 0x8001 has bits 0 and 15 set, which are DO01 and DO16, the two ends of the mask.
    rig.Reply(Frame(">8001"));
    EXPECT_TRUE(rig.Tag("DO01")->GetValue().AsBool());
    EXPECT_TRUE(rig.Tag("DO16")->GetValue().AsBool());
    EXPECT_FALSE(rig.Tag("DO02")->GetValue().AsBool());
    EXPECT_EQ(rig.Tag("DO02")->GetQuality(), OPC_QUALITY_GOOD);
}

TEST(DCONModules, CloneAndSaveKeepModuleSettings) {
    TDeviceRig<TI7041Device> rig;
    // A variant other than the default tI7041 is needed here: a copy or load that lost the model
    // would come out with 14 inputs instead of 16.
    rig.Device.SetDeviceType(tI7053);
    rig.Device.FID = 7;
    // Block 0 is the status block, so block 3 reads COUNTER03, and tag 5 is the same counter's
    // tag.
    rig.Device.GetReadBlocks().GetItem(3)->SetPeriod(0, 4321);
    rig.Device.GetTags().GetItem(5)->SetDescription("насос");
    auto clone = rig.Device.CloneSelf();
    auto* copy = dynamic_cast<TI7041Device*>(clone.get());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->GetModuleType(), tI7053);
    EXPECT_EQ(copy->FID, 7);
    EXPECT_EQ(copy->GetTags().GetCount(), 32u);
    EXPECT_EQ(copy->GetReadBlocks().GetItem(3)->GetPeriod(0), 4321u);
    EXPECT_EQ(copy->GetTags().GetItem(5)->GetDescription(), "насос");
    EXPECT_EQ(copy->GetTags().GetItem(5)->GetGroup()->GetName(), "COUNTERS");

    auto config = CreateXmlConfig();
    rig.Device.SaveSettings(*config->GetRootNode());
    TXmlNode root = XmlConfigDocument(*config).child("root");
    TI7041Device loaded;
    // The fresh device has the default model, whose 15 blocks do not match the saved 17. The model
    // has to be loaded before the lists, or the settings of the blocks and tags would meet a
    // module of the wrong size.
    loaded.Init();
    loaded.LoadSettings(root);
    EXPECT_EQ(loaded.GetModuleType(), tI7053);
    EXPECT_EQ(loaded.FID, 7);
    EXPECT_EQ(loaded.GetReadBlocks().GetCount(), 17u);
    EXPECT_EQ(loaded.GetReadBlocks().GetItem(3)->GetPeriod(0), 4321u);
    EXPECT_EQ(loaded.GetTags().GetItem(5)->GetDescription(), "насос");

    // A device element without its lists is a load error.
    root.remove_child("tags");
    TI7041Device broken;
    broken.Init();
    EXPECT_THROW(broken.LoadSettings(root), Exception);
}

}  // namespace
}  // namespace orvik
