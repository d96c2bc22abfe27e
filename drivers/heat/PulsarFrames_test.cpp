/*
 * Pins down the byte-level behaviour of the Pulsar frame helpers: address encoding, request
 * building, answer checking and error texts. Expected frames are written out as full hex, checksum
 * included, so a change in field order, byte order or length counting shows up as a mismatch. The
 * answer cases are checked against the same request that the request test expects for channels 1
 * and 3.
 */
#include "drivers/heat/PulsarFrames.h"

#include <gtest/gtest.h>

#include "tests/support/TestPeers.h"

namespace orvik {
namespace {

using test::Hex;

TEST(PulsarFrames, AddressIsDecimalDigitsAsBCD) {
    struct TCase {
        std::int64_t Number;
        TPulsarAddress Address;
    };
    // Numbers of up to eight digits are padded on the left, so 1234 gives 00 00 12 34. A negative
    // or nine-digit number gives a zero address, while ten digits keep the first eight.
    for (const auto& c : std::vector<TCase>{{1234, {0x00, 0x00, 0x12, 0x34}},
                                            {99999999, {0x99, 0x99, 0x99, 0x99}},
                                            {0, {0, 0, 0, 0}},
                                            {-5, {0, 0, 0, 0}},
                                            {123456789, {0, 0, 0, 0}},
                                            {1234567890, {0x12, 0x34, 0x56, 0x78}}}) {
        SCOPED_TRACE(c.Number);
        EXPECT_EQ(GetBCDIDFromSerial(c.Number), c.Address);
    }
}

TEST(PulsarFrames, RequestsCarryLengthIdentifierAndCRC) {
    const TPulsarAddress address = GetBCDIDFromSerial(1234);
    const std::vector<int> channels = {1, 3};
    // Channel n sets bit n - 1, low byte first: channels 1 and 3 give 0x01 + 0x04 = 0x05. Below,
    // channel 10 lands in the second byte as 0x02.
    const auto mask = PulsarChannelMask(channels);
    EXPECT_EQ(std::vector<std::uint8_t>(mask.begin(), mask.end()), Hex("05 00 00 00"));
    // The sixth byte counts the whole frame: 4 address + 1 command + 1 length + 4 mask + 2
    // identifier + 2 CRC = 14, or 0x0E.
    EXPECT_EQ(MakePulsarRequest(address, PulsarCmdCurrentValues, mask, 0),
              Hex("00 00 12 34 01 0E 05 00 00 00 00 00 8C C5"));
    EXPECT_EQ(MakePulsarRequest(address, PulsarCmdReadClock, {}, 1), Hex("00 00 12 34 04 0A 01 00 D2 1F"));
    const std::vector<std::uint8_t> clock = Hex("18 03 0F 05 1E 00");
    // The identifier goes low byte first, so 2 is sent as 02 00.
    EXPECT_EQ(MakePulsarRequest(address, PulsarCmdWriteClock, clock, 2),
              Hex("00 00 12 34 05 10 18 03 0F 05 1E 00 02 00 5C C4"));
    const std::vector<std::uint8_t> sub = {16, 0};
    EXPECT_EQ(MakePulsarRequest(address, PulsarCmdSettings, sub, 0),
              Hex("00 00 12 34 0A 0C 10 00 00 00 91 7A"));
    const std::vector<int> inputs = {3, 10};
    const auto v4 = PulsarChannelMask(inputs);
    EXPECT_EQ(std::vector<std::uint8_t>(v4.begin(), v4.end()), Hex("04 02 00 00"));
}

TEST(PulsarFrames, AnswerCheckStopsAtFirstFault) {
    const auto request = Hex("00 00 12 34 01 0E 05 00 00 00 00 00 8C C5");
    const auto good = Hex("00 00 12 34 01 1A 00 00 00 00 00 00 F8 3F 00 00 00 00 00 00 02 40 00 00 B7 39");
    EXPECT_EQ(CheckPulsarPacket(good, request).Result, TPulsarCheck::pcOk);
    auto trailing = good;
    trailing.push_back(0x00);
    auto badCrc = good;
    badCrc.back() ^= 0x01;
    struct TCase {
        std::vector<std::uint8_t> Answer;
        TPulsarCheck Result;
        const char* Message;
    };
    // Each frame departs from the good answer in one respect, such as address 12 35 or identifier
    // 07 00.
    const std::vector<TCase> cases = {
        {badCrc, TPulsarCheck::pcBadCRC, "Несовпадение контрольной суммы!"},
        {Hex("00 00 12 34 01 0A 00 00 D3 43"), TPulsarCheck::pcShort,
         "Размер принятого пакета меньше минимально допустимого!"},
        {trailing, TPulsarCheck::pcBadLength,
         "Количество принятых байт (27) не соотвествует количеству указанных в пакете (26)!"},
        {Hex("00 00 12 35 01 1A 00 00 00 00 00 00 F8 3F 00 00 00 00 00 00 02 40 00 00 A7 E8"),
         TPulsarCheck::pcOtherDevice, "Пришел ответ от устройства с другим номером!"},
        {Hex("00 00 12 34 01 1A 00 00 00 00 00 00 F8 3F 00 00 00 00 00 00 02 40 07 00 B5 09"),
         TPulsarCheck::pcOtherPacketID, "Несовпадение идентификаторов отправленного и принятого пакетов!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Message);
        const TPulsarCheckResult r = CheckPulsarPacket(c.Answer, request);
        EXPECT_EQ(r.Result, c.Result);
        EXPECT_EQ(r.Message, c.Message);
    }
}

TEST(PulsarFrames, ErrorTexts) {
    EXPECT_EQ(PulsarErrorText(1), "Отстуствует запрашиваемый код функции!");
    EXPECT_EQ(PulsarErrorText(5), "Запись заблокирована, требуется авторизация!");
    EXPECT_EQ(PulsarErrorText(8), "Превышение максимального количества архивных записей!");
    // Codes 0 and 9 get the generic text with the number in it.
    EXPECT_EQ(PulsarErrorText(0), "Неизвестная ошибка, код - 0");
    EXPECT_EQ(PulsarErrorText(9), "Неизвестная ошибка, код - 9");
}

}  // namespace
}  // namespace orvik
