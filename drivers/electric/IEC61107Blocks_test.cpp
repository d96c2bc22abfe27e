/*
 * Checks the request bytes, the text helpers and the answer handling of the session blocks against
 * fixed byte strings, with no channel or polling thread. A fake session supplies the address,
 * password and mode, and the tests play the caller: they start a block, compare the bytes it would
 * send and feed replies straight into ProcessIncomingData. Blocks keep their step, error text and
 * enabled state between calls, so the order of the calls inside a test matters.
 */
#include "drivers/electric/IEC61107Blocks.h"

#include <gtest/gtest.h>

#include "foundation/AuxilFunctions.h"
#include "foundation/OPCQuality.h"
#include "tests/support/TestPeers.h"

namespace orvik {
namespace {

using test::Hex;
using namespace IEC61107Blocks;
using TBytes = std::vector<std::uint8_t>;

TBytes IEC61107BlocksText(const std::string& s) {
    return TBytes(s.begin(), s.end());
}

// Its fields are changed in the middle of a test. A block reads the address and password when it
// builds its request in Start, but the mode only when the sign-on answer arrives.
class TFakeSession : public IIEC61107Session {
public:
    std::string GetCurrentAddress() override { return Address; }
    std::string GetPassword() const override { return Password; }
    TIEC61107Mode GetMode() const override { return Mode; }
    std::string Address = "1";
    std::string Password;
    TIEC61107Mode Mode = iecProg;
};

// Goes through the virtual GetWriteBuffPointer, so for a start block it shows the option select or
// the sign-on, depending on the step.
TBytes Request(const TBlock& block) {
    const auto data = block.GetWriteBuffPointer();
    return TBytes(data.begin(), data.end());
}

TEST(IEC61107Frames, RequestsCarryTheArithmeticBCC) {
    TFakeSession session;
    TStartBlock start(&session);
    TPasswordBlock password(&session);
    TReadWriteBlock read(&session);
    // Set before Start, which is where the request takes it in.
    read.FCommand = "VOLTA";
    TStopBlock stop(&session);
    for (TIEC61107Block* block :
         {static_cast<TIEC61107Block*>(&start), static_cast<TIEC61107Block*>(&password),
          static_cast<TIEC61107Block*>(&read), static_cast<TIEC61107Block*>(&stop)})
        block->Start();
    EXPECT_EQ(Request(start), Hex("2F 3F 31 21 0D 0A"));
    EXPECT_EQ(Request(password), Hex("01 50 31 02 28 29 03 57"));
    // The bytes after SOH add up to 25F hex, and AND 7F leaves 5F. The sign-on above is plain text
    // and carries no BCC.
    EXPECT_EQ(Request(read), Hex("01 52 31 02 56 4F 4C 54 41 28 29 03 5F"));
    EXPECT_EQ(Request(stop), Hex("01 42 30 03 75"));
    session.Password = "419263";
    // Started again because a new password alone leaves the old frame in the buffer. The sum is
    // now 210 hex, which gives 10.
    password.Start();
    EXPECT_EQ(Request(password), Hex("01 50 31 02 28 34 31 39 32 36 33 29 03 10"));
    // Blocks start enabled and never due until tags lower their periods.
    EXPECT_TRUE(read.GetEnable());
    EXPECT_EQ(read.GetPeriod(0), 4294967295u);
    EXPECT_EQ(read.GetPeriod(1), 4294967295u);
}

TEST(IEC61107Frames, BlockCheckCharacter) {
    struct Case {
        TBytes data;
        std::uint8_t bcc;
    };
    for (const auto& c : std::vector<Case>{
             {Hex("41 42 43"), 0},                                  // neither SOH nor STX
             {Hex("01 42 30 03"), 0x75},                            // after SOH
             {Hex("41 02 7F 7F 03"), (0x7F + 0x7F + 0x03) & 0x7F},  // after STX, wrapping sum
             {Hex("01 50 30 02 28 31 32 33 34 35 36 37 38 29 03"), 0x7A},
         })
        EXPECT_EQ(TIEC61107Helper::CalcCRC(c.data), c.bcc) << GetStringFromHex(c.data, true);
    EXPECT_TRUE(TIEC61107Helper::CheckCRC(Hex("01 42 30 03 75")));
    EXPECT_FALSE(TIEC61107Helper::CheckCRC(Hex("01 42 30 03 76")));
    // The last byte does match, as nothing follows the STX and the sum is 0; only the 3-byte
    // minimum refuses it.
    EXPECT_FALSE(TIEC61107Helper::CheckCRC(Hex("02 00")));
}

TEST(IEC61107Frames, CommandReplyPrecheck) {
    struct Case {
        std::string frame;
        bool good;
        std::uint16_t quality;  // 99: left as it was
    };
    // The wrong-command, missing-STX and wrong-start frames all have a correct BCC, so each of
    // them fails on just the rule its note names. Without the STX, for example, 50+30+28+29+03 =
    // D4 hex, which gives 54.
    for (const auto& c : std::vector<Case>{
             {"01 50 30 02 28 31 32 33 34 35 36 37 38 29 03 7A", true, 99},
             {"01 50 30 02 28 31 32 33 34 35 36 37 38 29 03 68", false, 99},  // exclusive-or BCC
             {"01 50 31 02 28 29 03 57", false, 12},                          // another command
             {"01 50 30 28 29 03 54", false, 12},                             // no STX after it
             {"01 50 30 02 03", false, 99},                                   // too short
             {"02 50 30 02 28 29 03 56", false, 99},                          // not SOH
         }) {
        // Starts at a value the function never sets, so a quality left alone can be told from one
        // that was written.
        std::uint16_t quality = 99;
        EXPECT_EQ(PrecheckCommandReply(Hex(c.frame), "P0", quality), c.good) << c.frame;
        EXPECT_EQ(quality, c.quality) << c.frame;
    }
}

TEST(IEC61107Frames, TextHelpers) {
    EXPECT_EQ(TIEC61107Helper::ExtractDataString(Hex("02 03")), "");
    EXPECT_EQ(TIEC61107Helper::ExtractDataString(Hex("02 41 03")), "A");
    EXPECT_EQ(TIEC61107Helper::ExtractDataString(Hex("41 42")), "");
    // Bytes before the first STX and a second STX to ETX stretch are both ignored.
    EXPECT_EQ(TIEC61107Helper::ExtractDataString(Hex("41 02 41 42 03 02 43 03")), "AB");
    // Texts are in the project code page.
    EXPECT_EQ(TIEC61107Helper::ExtractDataString(Hex("02 C0 E1 03")), "Аб");

    struct Pair {
        std::string line;
        bool ok;
        std::string name, value;
    };
    // A closing bracket counts only after the opening one, which is why "A)(1" fails; in "A(1)(2)"
    // the first pair wins.
    for (const auto& p : std::vector<Pair>{{"VOLTA(", false, "", ""},
                                           {"(229.5)", true, "", "229.5"},
                                           {"A(1)(2)", true, "A", "1"},
                                           {"A)(1", false, "", ""},
                                           {"NOBRACKETS", false, "", ""}}) {
        // Filled beforehand to show that a failed call clears both outputs.
        std::string name = "x", value = "y";
        EXPECT_EQ(TIEC61107Helper::ExtractDataPair(p.line, name, value), p.ok) << p.line;
        EXPECT_EQ(name, p.name) << p.line;
        EXPECT_EQ(value, p.value) << p.line;
    }

    EXPECT_EQ(TIEC61107Helper::CheckErrorResponse("(ERR)"), "ERR");
    EXPECT_EQ(TIEC61107Helper::CheckErrorResponse("(ERR"), "ERR");
    EXPECT_EQ(TIEC61107Helper::CheckErrorResponse("VOLTA(1)"), "");

    EXPECT_EQ(TIEC61107Helper::RawPacketToIECData("01 42 30 03 75"), "SOH 42 30 ETX 75");
    EXPECT_EQ(TIEC61107Helper::PacketToString(Hex("06 15 02 04")), "ACK NACK STX ETO");
}

TEST(IEC61107Blocks, SignOnThenOptionSelect) {
    TFakeSession session;
    TStartBlock start(&session);
    start.Start();
    std::uint16_t quality = 0;
    // Seven bytes of the right shape are refused.
    EXPECT_EQ(start.ProcessIncomingData(Hex("2F 41 42 43 35 0D 0A"), quality), IEC61107::ResultBad);
    EXPECT_EQ(quality, OPC_QUALITY_COMM_FAILURE);
    EXPECT_EQ(start.ProcessIncomingData(Hex("2F 41 42 43 35 58 0D 0A"), quality), IEC61107::ResultNextStep);
    EXPECT_EQ(quality, OPC_QUALITY_GOOD);
    EXPECT_EQ(start.GetWriteBuffSize(), 6u);
    // 35 is the fifth byte of the meter's answer sent back, and 31 is the character for iecProg.
    EXPECT_EQ(Request(start), Hex("06 30 35 31 0D 0A"));
    // A bad answer keeps the option select until the tries are spent.
    EXPECT_EQ(start.ProcessIncomingData(Hex("01 50 30 02 28 29 03 00"), quality), IEC61107::ResultBad);
    // The correct BCC would be 56, so the frame counts as damaged and the quality stays a
    // communication failure instead of a device failure.
    EXPECT_EQ(quality, OPC_QUALITY_COMM_FAILURE);
    EXPECT_EQ(start.GetWriteBuffSize(), 6u);
    EXPECT_EQ(start.ProcessIncomingData(Hex("01 50 30 02 28 31 32 33 34 35 36 37 38 29 03 7A"), quality),
              IEC61107::ResultDone);
    EXPECT_EQ(quality, OPC_QUALITY_GOOD);
    // With the option select answered, the block offers the sign-on again without another Start.
    EXPECT_EQ(Request(start), Hex("2F 3F 31 21 0D 0A"));

    // Read-out mode; a NAK to the option select passes too.
    session.Mode = iecRead;
    start.Start();
    start.ProcessIncomingData(Hex("2F 41 42 43 35 58 0D 0A"), quality);
    EXPECT_EQ(Request(start), Hex("06 30 35 30 0D 0A"));
    EXPECT_EQ(start.ProcessIncomingData(Hex("15"), quality), IEC61107::ResultDone);

    // Out of tries in the option select: back to the sign-on.
    start.ProcessIncomingData(Hex("2F 41 42 43 35 58 0D 0A"), quality);
    // ProcessIncomingData only reads the counter, so the test spends the tries by hand.
    start.FTryCounter = start.FTryCount;
    EXPECT_EQ(start.ProcessIncomingData(Hex("00"), quality), IEC61107::ResultBad);
    EXPECT_EQ(start.FCurrentStep, TStartBlock::stConnect);
}

TEST(IEC61107Blocks, PasswordAndBreakAnswers) {
    TFakeSession session;
    // Never started: judging an answer does not depend on the request having been built.
    TPasswordBlock password(&session);
    struct Case {
        std::string answer;
        std::uint8_t result;
        std::uint16_t quality;
    };
    // Exactly one byte is expected, so even two ACKs are a bad answer. A NAK gives its own result,
    // which tells the caller not to try again.
    for (const auto& c : std::vector<Case>{{"06", IEC61107::ResultDone, OPC_QUALITY_GOOD},
                                           {"15", IEC61107::ResultRefused, OPC_QUALITY_DEVICE_FAILURE},
                                           {"06 06", IEC61107::ResultBad, OPC_QUALITY_DEVICE_FAILURE},
                                           {"41", IEC61107::ResultBad, OPC_QUALITY_DEVICE_FAILURE}}) {
        std::uint16_t quality = 0;
        EXPECT_EQ(password.ProcessIncomingData(Hex(c.answer), quality), c.result) << c.answer;
        EXPECT_EQ(quality, c.quality) << c.answer;
    }
    TStopBlock stop(&session);
    std::uint16_t quality = 0;
    EXPECT_EQ(stop.ProcessIncomingData(Hex("41"), quality), IEC61107::ResultDone);
    EXPECT_EQ(quality, OPC_QUALITY_GOOD);
}

TEST(IEC61107Blocks, ReadAnswers) {
    TFakeSession session;
    TReadWriteBlock read(&session);
    read.FCommand = "VOLTA";
    read.Start();
    std::vector<std::string> seen;
    read.FDataProcess = [&](TIEC61107Block&, const std::vector<std::string>& lines) { seen = lines; };
    std::uint16_t quality = 0;

    // The \x02 escape ends at the V, which is not a hex digit, so the text after it stays whole.
    TBytes answer = IEC61107BlocksText("\x02VOLTA(229.5)\r\nVOLTA(230.1)\r\nVOLTA(231.0)\r\n\x03");
    answer.push_back(TIEC61107Helper::CalcCRC(answer));
    EXPECT_EQ(answer.back(), 0x35);
    EXPECT_EQ(read.ProcessIncomingData(answer, quality), IEC61107::ResultDone);
    EXPECT_EQ(quality, OPC_QUALITY_GOOD);
    // The CR LF after the last value adds no empty line.
    EXPECT_EQ(seen, (std::vector<std::string>{"VOLTA(229.5)", "VOLTA(230.1)", "VOLTA(231.0)"}));

    // The BCC of a read answer is not checked.
    answer.back() ^= 0x55;
    // Emptied so that the three lines checked below can only come from the second call.
    seen.clear();
    EXPECT_EQ(read.ProcessIncomingData(answer, quality), IEC61107::ResultDone);
    EXPECT_EQ(seen.size(), 3u);

    // With nothing between STX and ETX there is no text to judge.
    EXPECT_EQ(read.ProcessIncomingData(Hex("02 03 01"), quality), IEC61107::ResultBad);
    EXPECT_EQ(quality, OPC_QUALITY_DEVICE_FAILURE);

    // An error answer disables the block until the next start.
    EXPECT_EQ(read.ProcessIncomingData(Hex("02 28 45 52 52 31 32 29 03 20"), quality), IEC61107::ResultBad);
    EXPECT_EQ(quality, OPC_QUALITY_DEVICE_FAILURE);
    // The brackets are gone, and the text stays available to whoever reports the error.
    EXPECT_EQ(read.FErrorMessage, "ERR12");
    EXPECT_FALSE(read.GetEnable());
    read.Start();
    EXPECT_TRUE(read.GetEnable());
}

}  // namespace
}  // namespace orvik
