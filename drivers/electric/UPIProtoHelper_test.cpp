/*
 * Pins the UPI frame and body functions to literal bytes, with no device or port involved. One
 * well-formed time answer is the base of most check cases: a copy gets one field spoilt and,
 * unless the CRC itself is under test, is closed again so that the intended test decides and not
 * the checksum. Requests are compared whole, which fixes field order, byte order and CRC together.
 * The control code is process-wide state, so the frame test has to be the first to draw from it.
 */
#include "drivers/electric/UPIProtoHelper.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/OPCQuality.h"
#include "tests/support/TestPeers.h"

namespace orvik {
namespace {

using TBytes = std::vector<std::uint8_t>;

using test::Hex;

// Reads the control code back from the frame, low byte first, and passes repeat as true, so
// FillFooter keeps that code and renews the CRC. No code is drawn, which leaves the sequence the
// frame test expects untouched.
TBytes WithFooter(TBytes frame) {
    std::uint16_t code = static_cast<std::uint16_t>(frame[frame.size() - 4] | frame[frame.size() - 3] << 8);
    TUPIProtoHelper::FillFooter(frame, code, true);
    return frame;
}

// 22 bytes (0x0016): the six-byte header, six bytes of clock body, status 0 at byte 12, minute to
// year at bytes 13 to 17, control code 1 low byte first, then the CRC.
const TBytes TimeAnswer = Hex("C3 01 00 16 00 01 00 1E 0C 0F 06 18 00 1E 0C 0F 06 18 01 00 0A 77");

// The frames of one process: control codes are drawn in order from the first.
TEST(UPIFrames, RequestsCrcAndControlCodes) {
    const std::string digits = "123456789";
    EXPECT_EQ(TUPIProtoHelper::CalcCRC(TBytes(digits.begin(), digits.end())), 0x4B37);

    std::uint16_t code = 0;
    // With no body the frame is just the 10 bytes of overhead, hence the length 00 0A.
    EXPECT_EQ(MakeUPIRequest(1, UPIFuncInfo, {}, code, false), Hex("55 01 00 0A 00 D0 01 00 0D A0"));
    EXPECT_EQ(code, 1);
    // A repeat keeps its code; the next fresh request takes the next one.
    EXPECT_EQ(MakeUPIRequest(1, UPIFuncInfo, {}, code, true), Hex("55 01 00 0A 00 D0 01 00 0D A0"));
    const auto password = MakeUPIPasswordBody("");
    // 10 bytes of overhead and 8 of zero padding give the length 0x12.
    EXPECT_EQ(MakeUPIRequest(1, UPIFuncPassword, password, code, false),
              Hex("55 01 00 12 00 E0 00 00 00 00 00 00 00 00 02 00 EF EE"));
    EXPECT_EQ(code, 2);
    while (code != 0xFFFF) code = GetCmdCounter();
    // 65535 was the last code drawn, so the 16-bit counter wraps to 0 here.
    EXPECT_EQ(GetCmdCounter(), 0);
    EXPECT_EQ(GetCmdCounter(), 1);
}

TEST(UPIFrames, PasswordBodyIsCutToEightBytesOfTheCodePage) {
    // The six Cyrillic letters take one byte each in the code page, so two digits still fit. In
    // UTF-8 the letters alone would fill 12 bytes.
    const auto body = MakeUPIPasswordBody("пароль123456");
    EXPECT_EQ(TBytes(body.begin(), body.end()), Hex("EF E0 F0 EE EB FC 31 32"));
}

TEST(UPICheck, GoodAnswersKeepBodyAndStamp) {
    const TUPICheckResult r = CheckUPIAnswer(TimeAnswer, 1, UPIFuncTime, 1);
    EXPECT_EQ(r.Result, TUPICheck::ucOk);
    EXPECT_EQ(r.Quality, OPC_QUALITY_GOOD);
    EXPECT_FALSE(r.Response.Failed);
    EXPECT_EQ(r.Response.Data, Hex("00 1E 0C 0F 06 18"));
    EXPECT_EQ(r.Response.DT, TDateTime::Encode(2024, 6, 15, 12, 30));

    // No body: 16 bytes pass with empty data; status 1 is an answer too.
    const TBytes empty = WithFooter(Hex("C3 01 00 10 00 E0 01 1E 0C 0F 06 18 07 00 00 00"));
    // Without a body the status follows the header directly, at byte 6.
    const TUPICheckResult e = CheckUPIAnswer(empty, 1, UPIFuncPassword, 7);
    EXPECT_EQ(e.Result, TUPICheck::ucOk);
    EXPECT_TRUE(e.Response.Data.empty());
    EXPECT_EQ(e.Response.Status, 1);

    // Month 13 is no date: the stamp is the time now, the answer still good.
    TBytes bad = TimeAnswer;
    // Byte 16 is the month of the answer's stamp; the clock body has its own month at byte 10.
    bad[16] = 13;
    bad = WithFooter(bad);
    const TDateTime before = TDateTime::Now();
    const TUPICheckResult m = CheckUPIAnswer(bad, 1, UPIFuncTime, 1);
    EXPECT_EQ(m.Result, TUPICheck::ucOk);
    EXPECT_GE(m.Response.DT, before);
    EXPECT_LE(m.Response.DT, TDateTime::Now());
}

TEST(UPICheck, FailuresInOrderWithQualityAndText) {
    struct Case {
        TBytes answer;
        std::uint16_t code;
        TUPICheck result;
        std::uint16_t quality;
        std::string message;
    };
    TBytes longer = TimeAnswer;
    // The field now says 32 while the frame gets 31 bytes. The zero padding also turns its control
    // code into 0, but the length test decides first.
    longer[3] = 0x20;
    longer.resize(31, 0);
    TBytes leader = TimeAnswer;
    leader[0] = 0xC4;
    TBytes crc = TimeAnswer;
    // One flipped bit in the stored CRC. This frame must not pass through WithFooter, which would
    // repair it.
    crc.back() ^= 1;
    TBytes address = TimeAnswer;
    address[1] = 2;
    TBytes func = TimeAnswer;
    func[5] = 0x02;
    TBytes status2 = TimeAnswer;
    status2[12] = 2;
    const std::vector<Case> cases{
        {{}, 1, TUPICheck::ucNoAnswer, 24, "Устройство не отвечает"},
        {Hex("C3 01 00 0F"), 1, TUPICheck::ucTooShort, 24,
         "Некорректный пакет, размер меньше минимального 4 < 16"},
        {WithFooter(leader), 1, TUPICheck::ucBadLeader, 24, "Лидер байт \"C4\" не равен C3"},
        {WithFooter(longer), 1, TUPICheck::ucBadLength, 24,
         "Некорректный пакет, количество байт 31 не соотвествует указанному в пакете 32"},
        {crc, 1, TUPICheck::ucBadCRC, 24, "Несовпадение контрольной суммы"},
        {WithFooter(address), 1, TUPICheck::ucOtherAddress, 24,
         "Пришел ответ от устройства с другим номером!"},
        {WithFooter(func), 1, TUPICheck::ucOtherFunction, 12,
         "Несовпадение кодов функций в запросе и ответе!"},
        {TimeAnswer, 2, TUPICheck::ucOtherControlCode, 24, "Несовпадение контрольного кода пакета!"},
        {WithFooter(status2), 1, TUPICheck::ucErrorStatus, 12,
         "Устройство ответило кодом ошибки \"Запрашиваемые даные не готовы\"!"},
    };
    for (const Case& c : cases) {
        const TUPICheckResult r = CheckUPIAnswer(c.answer, 1, UPIFuncTime, c.code);
        EXPECT_EQ(r.Result, c.result) << c.message;
        EXPECT_EQ(r.Quality, c.quality) << c.message;
        EXPECT_EQ(r.Message, c.message);
        // Only an error status counts as a sound frame, and it keeps no body.
        EXPECT_EQ(r.Response.Failed, c.result != TUPICheck::ucErrorStatus) << c.message;
        EXPECT_TRUE(r.Response.Data.empty());
    }
}

TEST(UPICheck, StatusTexts) {
    EXPECT_EQ(TUPIProtoHelper::ErrorToString(2), "Запрашиваемые даные не готовы");
    EXPECT_EQ(TUPIProtoHelper::ErrorToString(10), "Транзит временно не возможен, устройство занято");
    EXPECT_EQ(TUPIProtoHelper::ErrorToString(11), "Неизвестное значение кода достоверности - 11");
}

TEST(UPIBodies, ValueRequestsAndAnswers) {
    // Bits 0 and 8 make the mask 0x0101, which closes the body high byte first.
    EXPECT_EQ(MakeUPICurrentValuesBody(3, (1ull << 0) | (1ull << 8)),
              Hex("00 03 00 01 00 00 00 00 00 00 00 00 01 01"));
    // Tariff 2 is followed by 01, while tariff 0, in the next case, is followed by 00.
    EXPECT_EQ(MakeUPICounterBody(1, 5, 1, 2), Hex("00 01 00 05 00 01 02 01"));
    EXPECT_EQ(MakeUPICounterBody(1, 5, 1, 0), Hex("00 01 00 05 00 01 00 00"));
    EXPECT_EQ(MakeUPIFromResetBody(12, 1, 3), Hex("00 0C 00 01 03 01"));

    // Two whole floats and one stray byte: index 2 would need bytes 8 to 11, so it has no value.
    const TBytes floats = Hex("41 48 00 00 43 66 00 00 3F");
    EXPECT_EQ(UPIFloatAt(floats, 0), 12.5f);
    EXPECT_EQ(UPIFloatAt(floats, 1), 230.0f);
    EXPECT_FALSE(UPIFloatAt(floats, 2));

    // Each record is six bytes of date-time and a float. The second has month 0, which costs it
    // the time but not the value.
    const TBytes records = Hex("00 1E 0C 0F 06 18 44 9A 50 00 00 1E 0C 0F 00 18 44 9A 50 00");
    const auto first = UPIFromResetAt(records, 0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Value, 1234.5f);
    EXPECT_EQ(first->Time, TDateTime::Encode(2024, 6, 15, 12, 30, 0));
    ASSERT_TRUE(UPIFromResetAt(records, 1));
    EXPECT_FALSE(UPIFromResetAt(records, 1)->Time);  // month 0
    EXPECT_FALSE(UPIFromResetAt(records, 2));
}

TEST(UPIBodies, InformationFieldsOnlyWithinTheBody) {
    TBytes body(82, 0);
    const std::string info = " USPD 1 ";
    std::copy(info.begin(), info.end(), body.begin());
    body[32] = 0xCE;  // "О" in the 8-bit code page
    // 0x0001E240 is 123456, high byte first.
    body[64] = 0x00, body[65] = 0x01, body[66] = 0xE2, body[67] = 0x40;
    body[80] = 0x00, body[81] = 56;
    const TUPIInfo whole = DecodeUPIInfo(body);
    EXPECT_EQ(whole.Info, "USPD 1");
    EXPECT_EQ(whole.Object, "О");
    EXPECT_EQ(whole.Serial, 123456u);
    EXPECT_EQ(whole.Counts[6], 56);

    // 71 bytes hold the serial (64 to 67) and the first count (68 and 69), but only half of the
    // second count.
    const TUPIInfo part = DecodeUPIInfo(std::span(body).first(71));
    EXPECT_TRUE(part.Serial);
    EXPECT_TRUE(part.Counts[0]);
    EXPECT_FALSE(part.Counts[1]);
}

TEST(UPIBodies, ItemsPerRequestGuards) {
    struct Case {
        std::uint32_t p, size, limit, items;
    };
    // Traced: (56 - 16) / 4 is 10; 18 is below 20 and gives 1; (20 - 16) / 10 is 0, raised to 1;
    // (1000 - 16) / 4 is 246, cut to 64.
    for (const Case& c : std::vector<Case>{{56, 4, 64, 10},
                                           {18, 4, 64, 1},
                                           {0, 4, 64, 1},
                                           {20, 10, 0xFFFF, 1},
                                           {56, 10, 0xFFFF, 4},
                                           {1000, 4, 64, 64}})
        EXPECT_EQ(UPIItemsPerRequest(c.p, c.size, c.limit), c.items) << c.p << " " << c.size;
}

}  // namespace
}  // namespace orvik
