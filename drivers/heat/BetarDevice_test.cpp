// The water meter's request, its answer checks and the totals, on a line the test plays.
#include "drivers/heat/BetarDevice.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/ConfigSpace.h"
#include "drivers/heat/testing/DeviceIdRoundTrip.h"
#include "foundation/Logs.h"
#include "foundation/OPCQuality.h"
#include "foundation/XmlUnit.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ManualLineRig.h"
#include "tests/support/TestPeers.h"

namespace orvik {
namespace {

using test::Hex;
using TBytes = std::vector<std::uint8_t>;

// Number 12345678 in hex, forward total 12345678, reverse 4321, 16 seconds, and the sum 9C over
// all between the first and last byte.
const char* const kAnswer = "5A 12 34 56 78 78 56 34 12 21 43 00 00 10 00 00 00 00 9C";

TEST(BetarFrames, RequestSumAndBCD) {
    const auto request = MakeBetarRequest(305419896);
    EXPECT_EQ(TBytes(request.begin(), request.end()), Hex("CD 12 34 56 78 71 85"));
    EXPECT_EQ(BetarBCD(Hex("78 56 34 12")), 12345678u);
    EXPECT_EQ(BetarBCD(Hex("21 43 00 00")), 4321u);
    // The low half of 7A is ten, which is no decimal digit.
    EXPECT_FALSE(BetarBCD(Hex("7A 56 34 12")));
}

TEST(BetarFrames, AnswerChecks) {
    struct Case {
        std::string data;
        int position;
        std::string message;
    };
    // Each failing case stops at a different check or reaches it another way; position 2 shows
    // that two leading noise bytes are skipped.
    const std::vector<Case> cases = {
        {kAnswer, 0, ""},
        {std::string("00 11 ") + kAnswer, 2, ""},
        {"", -1, "Нет ответа"},
        {"00 11 12", -1, "Не найдена стартовая последовательность"},
        {std::string(kAnswer) + " 00", -1, "Количество байт 20(20) не равно ожидаемому 19"},
        // A start byte in the noise moves the start.
        {std::string("5A ") + kAnswer, -1, "Количество байт 20(20) не равно ожидаемому 19"},
        {"5A 12 34 56 78 78 56 34 12 21 43 00 00 10 00 00 00 00 9D", -1, "Несовпадение контрольной суммы"},
    };
    for (const Case& c : cases) {
        const TBetarCheck check = CheckBetarAnswer(Hex(c.data), 19);
        EXPECT_EQ(check.Position, c.position) << c.data;
        EXPECT_EQ(check.Message, c.message) << c.data;
    }
}

// The two large numbers lie above the signed 32-bit range, so a signed step in saving or loading
// would alter them.
TEST(BetarSettings, NetworkAddressesKeepAllThirtyTwoBits) {
    for (const std::uint32_t id : {4000000000u, 4294967295u, 1u}) {
        const auto trip = test::RoundTripId<TBetarWaterDevice>(id);
        EXPECT_EQ(trip.Written, std::to_string(id));
        EXPECT_EQ(trip.Loaded->FID, id);
    }
}

class BetarDeviceTest : public ::testing::Test {
protected:
    BetarDeviceTest() {
        test::JoinGroupOnLine(device, "betar", line);
        // Equals 0x12345678, the number inside kAnswer; with another FID the good answers would be
        // refused as coming from a different meter.
        device.FID = 305419896;
        // The names must match the device's rows letter by letter, spelling included, for
        // FindParam to find them. Their order makes tags[0] to tags[2] the forward total, the
        // reverse total and the seconds.
        for (const char* name : {"Прямой поток", "Обратный поток", "Магнитное воздейтвие"}) {
            auto tag = std::make_unique<DeviceWithParams::TParamTag>();
            tag->BindParam(device.FindParam(std::string("Состояние.") + name), true);
            tag->SetGroup(device.GetGroups().FindGroup("G"));
            tag->SetFullName(std::string("betar.G.") + name);
            tags.push_back(tag.get());
            device.AddTag(tag.release());
        }
        device.FTryCount = 0;
        device.Start(true);
    }
    // Stops the device while it and the line still exist, as the members are destroyed after this
    // body.
    ~BetarDeviceTest() override { test::StopOnLine(device, line); }

    // Runs the queue up to five times until a request is waiting on the line, and returns its
    // bytes. The result is empty if none came.
    TBytes Poll() {
        for (int i = 0; i < 5 && line.Queued() == 0; ++i) device.ProcessQueue();
        const std::string text = line.Peek();
        return {text.begin(), text.end()};
    }
    // Expects a request from Poll to be pending; the single queue pass after serving the bytes
    // lets the device take them in.
    void Reply(const std::string& answer) {
        line.Serve(Hex(answer));
        device.ProcessQueue();
    }

    // Declared first, so it is there before the device is built and outlives it.
    test::TLogCaptureScope logs{{AppLogSourceName}};
    test::TServedLine line;
    TBetarWaterDevice device;
    // Not owned; the device holds the tags.
    std::vector<TTag*> tags;
};

TEST_F(BetarDeviceTest, CatalogueAndTotals) {
    EXPECT_EQ(device.GetParamsCount(), 3u);
    EXPECT_EQ(device.GetParamsGroups(), std::vector<std::string>{"Состояние"});
    EXPECT_EQ(Poll(), Hex("CD 12 34 56 78 71 85"));
    // The two noise bytes in front prove that the values are read relative to the start byte.
    Reply(std::string("00 11 ") + kAnswer);
    EXPECT_EQ(tags[0]->GetValue().AsInt64(), 12345678);
    EXPECT_EQ(tags[1]->GetValue().AsInt64(), 4321);
    EXPECT_EQ(tags[2]->GetValue().AsInt64(), 16);
    for (TTag* tag : tags) EXPECT_EQ(tag->GetQuality(), OPC_QUALITY_GOOD);
}

TEST_F(BetarDeviceTest, AnswersThatFail) {
    struct Case {
        std::string answer;
        std::string message;
    };
    // In the second case the number ends in 79 and the sum is raised to 9D to match, so the frame
    // passes and the number check alone refuses it. In the third the sum alone is changed.
    const std::vector<Case> cases = {
        {std::string(kAnswer) + " 00", "Количество байт 20(20) не равно ожидаемому 19"},
        {"5A 12 34 56 79 78 56 34 12 21 43 00 00 10 00 00 00 00 9D",
         "Пришел ответ от устройства с другим номером!"},
        {"5A 12 34 56 78 78 56 34 12 21 43 00 00 10 00 00 00 00 9D", "Несовпадение контрольной суммы"},
    };
    for (const Case& c : cases) {
        ASSERT_FALSE(Poll().empty()) << c.answer;
        Reply(c.answer);
        EXPECT_TRUE(logs.Capture().WaitFor(c.message)) << c.answer;
        EXPECT_EQ(tags[0]->GetQuality(), OPC_QUALITY_COMM_FAILURE) << c.answer;
        // Clears the poll time and the failure mark so that the block is due again at once; the
        // next case needs a new request from Poll.
        for (TBlock* block : device.GetReadBlocks()) block->WriteLastPollTime(0), block->FFail = false;
    }
}

TEST_F(BetarDeviceTest, ADigitAboveNineMakesTheRowsNull) {
    Poll();
    // 7A in place of 78 raises the sum by two, from 9C to 9E, so the frame is accepted and the
    // fault shows up first in the BCD decoding.
    Reply("5A 12 34 56 78 7A 56 34 12 21 43 00 00 10 00 00 00 00 9E");
    // All three rows are checked, although just the forward total is unreadable.
    for (TTag* tag : tags) {
        EXPECT_TRUE(tag->GetRawValue().IsNull());
        EXPECT_EQ(tag->GetQuality(), OPC_QUALITY_UNCERTAIN);
    }
    // The failed decoding marks the tags, not the exchange.
    EXPECT_EQ(device.GetReadBlocks().GetItem(0)->FQuality, OPC_QUALITY_GOOD);
}

}  // namespace
}  // namespace orvik
