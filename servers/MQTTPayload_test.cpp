/*
 * Checks both directions of the MQTT payload conversion: a value into the bytes that are
 * published, and received bytes into a value or a refusal. Most tests are tables of cases run by
 * one loop, each case pairing a format built by Fmt with the bytes and the result expected for it.
 * Publishing and reading are first checked apart against literal bytes, then chained in the last
 * test, where a published value must come back equal. Refusals are checked through both readers:
 * the one that returns a reason for the log and the one that raises. The tests keep no state
 * between them, so each can run alone.
 */
#include "servers/MQTTPayload.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "foundation/AuxilFunctions.h"
#include "foundation/Exceptions.h"

namespace orvik {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr auto LSB = TMQTTDataFormat::mqttdfLSB;
constexpr auto MSB = TMQTTDataFormat::mqttdfMSB;
// NONE is expected to give the same bytes as LSB: 258 published as Int16 is 02 01 under both.
constexpr auto NONE = TMQTTDataFormat::mqttdfNone;

// The defaults describe the commonest case: low byte first, a word tag, UTF-8 text, six digits. A
// case names only what it departs from, but the arguments are positional, so setting points means
// spelling out everything before it.
TMQTTPayloadFormat Fmt(TVarType dataType, TMQTTDataFormat order = LSB, TVarType tagType = varWord,
                       TStringType text = TStringType::stUTF8, std::uint8_t points = 6) {
    // The initialisation is positional and follows the field order of TMQTTPayloadFormat, which is
    // not the parameter order here: the tag type comes second to last among the parameters'
    // required choices but last in the struct. A field moved there must be moved here too.
    return TMQTTPayloadFormat{dataType, order, text, points, tagType};
}

// Copies by the view's length, not up to a zero, so a view made with an explicit length keeps its
// inner zeros: the refusal case with "12\0 34" and length 6 gives six bytes.
Bytes Text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// Pins the exact bytes for each data type, so a wrong order or width shows even if the reader
// makes the same mistake.
TEST(MQTTPayload, PublishedBytesFollowTheDataTypeAndByteOrder) {
    struct Case {
        const char* Name;
        TVariant Value;
        TMQTTPayloadFormat Format;
        Bytes Wire;
    };
    // The integer 258 is 0x0102, so its two bytes differ and reveal the order. The order applies
    // to numbers of several bytes only: a single byte stays as it is, and UTF-16 text stays low
    // byte first even with MSB, so "Д" (U+0414) gives 14 04. Points count only for a floating
    // value sent as text: 1.5 with 3 points is "1.500", while the integer -12 stays "-12". An
    // unknown data type still yields a payload, an empty one, unlike a value that cannot be
    // converted.
    const std::vector<Case> cases{
        {"Int16 MSB", TVariant(258), Fmt(varSmallint, MSB), {0x01, 0x02}},
        {"Int16 LSB", TVariant(258), Fmt(varSmallint, LSB), {0x02, 0x01}},
        {"Int16 none", TVariant(258), Fmt(varSmallint, NONE), {0x02, 0x01}},
        {"Int16 tag as Float", TVariant(std::int16_t(1)), Fmt(varSingle), {0x00, 0x00, 0x80, 0x3F}},
        {"Bool", TVariant(true), Fmt(varBoolean, MSB), {0x01}},
        {"Bool false", TVariant(false), Fmt(varBoolean), {0x00}},
        {"UInt8 never reordered", TVariant(200), Fmt(varByte, MSB), {0xC8}},
        {"Int8", TVariant(-1), Fmt(varShortInt), {0xFF}},
        {"UInt16", TVariant(0xABCD), Fmt(varWord), {0xCD, 0xAB}},
        {"UInt32 low bits of -1", TVariant(-1), Fmt(varLongWord), {0xFF, 0xFF, 0xFF, 0xFF}},
        {"Int32", TVariant(1), Fmt(varInteger), {0x01, 0x00, 0x00, 0x00}},
        {"UInt64 MSB",
         TVariant(std::uint64_t(0x0102030405060708ULL)),
         Fmt(varUInt64, MSB),
         {1, 2, 3, 4, 5, 6, 7, 8}},
        {"Int64",
         TVariant(std::int64_t(-2)),
         Fmt(varInt64),
         {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"Double MSB", TVariant(1.5), Fmt(varDouble, MSB), {0x3F, 0xF8, 0, 0, 0, 0, 0, 0}},
        {"DateTime", TVariant(TDateTime(1.5)), Fmt(varDate), {0, 0, 0, 0, 0, 0, 0xF8, 0x3F}},
        {"UnixTime of a date tag, no zone shift",
         TVariant(TDateTime::FromUnix(0x01020304)),
         Fmt(varUnixTime, LSB, varDate),
         {0x04, 0x03, 0x02, 0x01}},
        {"UnixTime of a number tag", TVariant(7), Fmt(varUnixTime, MSB, varInteger), {0, 0, 0, 7}},
        {"Double as text with points", TVariant(1.5), Fmt(varOleStr, LSB, varDouble, TStringType::stUTF8, 3),
         Text("1.500")},
        {"Int as text ignores points", TVariant(-12), Fmt(varOleStr, LSB, varInteger, TStringType::stUTF8, 3),
         Text("-12")},
        {"ANSI text", TVariant("Да"), Fmt(varOleStr, LSB, varOleStr, TStringType::stASCII), {0xC4, 0xE0}},
        {"UTF-16 text, no BOM",
         TVariant("Д1"),
         Fmt(varOleStr, MSB, varOleStr, TStringType::stUnicode),
         {0x14, 0x04, 0x31, 0x00}},
        {"UTF-8 text", TVariant("Д"), Fmt(varOleStr, LSB, varOleStr), {0xD0, 0x94}},
        {"unknown data type: empty payload", TVariant(5), Fmt(varCurrency), {}},
    };
    for (const auto& c : cases) {
        const auto payload = MakeMQTTPayload(c.Value, c.Format);
        // Must be an ASSERT, since the next line dereferences the optional. It also ends the whole
        // test, so cases after a failing one are not run.
        ASSERT_TRUE(payload.has_value()) << c.Name;
        EXPECT_EQ(*payload, c.Wire) << c.Name;
    }
}

// Nothing is published rather than a substitute: Null has no bytes even as text, "abc" is no
// number, and 100000 is above the Int16 maximum of 32767 and must not be cut to its low 16 bits.
TEST(MQTTPayload, NullOrUnconvertibleValuesAreNotPublished) {
    EXPECT_FALSE(MakeMQTTPayload(TVariant::Null(), Fmt(varSmallint)).has_value());
    EXPECT_FALSE(MakeMQTTPayload(TVariant::Null(), Fmt(varOleStr)).has_value());
    EXPECT_FALSE(MakeMQTTPayload(TVariant("abc"), Fmt(varSmallint)).has_value());
    EXPECT_FALSE(MakeMQTTPayload(TVariant(100000), Fmt(varSmallint)).has_value());
}

TEST(MQTTPayload, ReceivedPayloadsDecodeWithinTheirLength) {
    struct Case {
        const char* Name;
        Bytes Wire;
        TMQTTPayloadFormat Format;
        TVariant Value;
    };
    // The same bytes 1, 0, 0, 0 read as 1 with LSB and as 0x01000000 = 16777216 with MSB. A
    // Boolean has no fixed length: one nonzero byte anywhere makes it true. The surrogate pair is
    // the units D83D and DE00, that is U+1F600, whose UTF-8 form is the four bytes expected. For a
    // Boolean tag the text is decoded and its terminators dropped before the word is looked up, so
    // the words work in all three encodings.
    const std::vector<Case> cases{
        {"Int32 LSB", {1, 0, 0, 0}, Fmt(varInteger), TVariant(1)},
        {"Int32 MSB", {1, 0, 0, 0}, Fmt(varInteger, MSB), TVariant(16777216)},
        {"Bool any length", {0, 0, 5}, Fmt(varBoolean), TVariant(true)},
        {"Bool zeros", {0, 0}, Fmt(varBoolean), TVariant(false)},
        {"Int8", {0xFF}, Fmt(varShortInt, MSB), TVariant(std::int8_t(-1))},
        {"UInt16 MSB", {1, 2}, Fmt(varWord, MSB), TVariant(std::uint16_t(258))},
        {"UInt32", {0xFF, 0xFF, 0xFF, 0xFF}, Fmt(varLongWord), TVariant(std::uint32_t(0xFFFFFFFF))},
        {"Double MSB", {0x3F, 0xF8, 0, 0, 0, 0, 0, 0}, Fmt(varDouble, MSB), TVariant(1.5)},
        {"UnixTime as UTC", {4, 3, 2, 1}, Fmt(varUnixTime), TVariant(TDateTime::FromUnix(0x01020304))},
        {"UTF-8 text and its terminators", {'a', 'b', 0, 0}, Fmt(varOleStr), TVariant("ab")},
        {"ANSI text", {0xE0, 0xC4, 0}, Fmt(varOleStr, LSB, varOleStr, TStringType::stASCII), TVariant("аД")},
        {"UTF-16 and its terminator",
         {0x14, 0x04, 0, 0},
         Fmt(varOleStr, LSB, varOleStr, TStringType::stUnicode),
         TVariant("Д")},
        {"UTF-16 surrogate pair",
         {0x3D, 0xD8, 0x00, 0xDE},
         Fmt(varOleStr, LSB, varOleStr, TStringType::stUnicode),
         TVariant("\xF0\x9F\x98\x80")},
        {"text for a Bool tag: yes", Text("yes"), Fmt(varOleStr, LSB, varBoolean), TVariant(true)},
        {"text for a Bool tag: no", Text("no"), Fmt(varOleStr, LSB, varBoolean), TVariant(false)},
        {"text for a Bool tag: Да", Text("Да"), Fmt(varOleStr, LSB, varBoolean), TVariant(true)},
        {"text for a Bool tag: OFF and its terminator",
         {'O', 'F', 'F', 0},
         Fmt(varOleStr, LSB, varBoolean),
         TVariant(false)},
        {"ANSI text for a Bool tag: НЕТ",
         {0xCD, 0xC5, 0xD2},
         Fmt(varOleStr, LSB, varBoolean, TStringType::stASCII),
         TVariant(false)},
        {"UTF-16 text for a Bool tag: on",
         {'o', 0, 'n', 0},
         Fmt(varOleStr, LSB, varBoolean, TStringType::stUnicode),
         TVariant(true)},
        {"text for a Bool tag: 1", Text("1"), Fmt(varOleStr, LSB, varBoolean), TVariant(true)},
    };
    for (const auto& c : cases) {
        // This reader raises on a refusal, so a case wrongly refused ends the test here by
        // exception, without its name in the output.
        const TVariant value = GetValueFromMQTTPayload(c.Wire, c.Format);
        EXPECT_EQ(value, c.Value) << c.Name;
    }
}

TEST(MQTTPayload, PayloadsThatDoNotFitAreRefused) {
    // Turns the outcome into one string to compare: the exception's text, or "accepted" when a
    // value came back. An exception not derived from Exception passes through and fails the test.
    auto message = [](const Bytes& wire, const TMQTTPayloadFormat& f) {
        try {
            GetValueFromMQTTPayload(wire, f);
        } catch (const Exception& e) {
            return std::string(e.what());
        }
        return std::string("accepted");
    };
    // A fixed-width type needs its exact length: 3 and 5 bytes lie on either side of the 4 an
    // Int32 takes, so a longer payload is not read by its first bytes.
    EXPECT_EQ(message({1, 2, 3}, Fmt(varInteger)), "Invalid data payloadlen");
    EXPECT_EQ(message({1, 2, 3, 4, 5}, Fmt(varInteger)), "Invalid data payloadlen");
    EXPECT_EQ(message({}, Fmt(varByte)), "Invalid data payloadlen");
    EXPECT_EQ(message({1, 2, 3, 4}, Fmt(varDouble)), "Invalid data payloadlen");
    // No date has these values: the largest double, NaN, one past the year 9999.
    for (const Bytes& wire : {Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xEF, 0x7F},
                              Bytes{0, 0, 0, 0, 0, 0, 0xF8, 0x7F}, Bytes{0, 0, 0, 0, 0x41, 0x92, 0x46, 0x41}})
        EXPECT_EQ(message(wire, Fmt(varDate)), MQTTInvalidDate);
    EXPECT_EQ(message({1}, Fmt(varCurrency)), "Invalid data type");
    // Asks only that the payload is refused; the exact messages for bad UTF-8 are pinned in the
    // next test.
    EXPECT_NE(message({'a', 0xC0, 0x80}, Fmt(varOleStr)), "accepted");  // overlong form: not UTF-8
    EXPECT_NE(message({0xFF}, Fmt(varOleStr)), "accepted");
}

// Each refusal says why in the log's words, and the raising read keeps its message.
TEST(MQTTPayload, PayloadsThatAreNoValueOfTheTagAreRefusedWithTheirReason) {
    const auto utf16 = Fmt(varOleStr, LSB, varOleStr, TStringType::stUnicode);
    const auto ansi = Fmt(varOleStr, LSB, varOleStr, TStringType::stASCII);
    struct Case {
        const char* Name;
        Bytes Wire;
        TMQTTPayloadFormat Format;
        // A std::string because some reasons are formatted when the table is built, with the
        // length or the offending word put in.
        std::string Refusal;
        const char* Error;
    };
    // Refusal is the detailed reason and Error the fixed message, so many reasons share one Error:
    // every wrong length gives MQTTInvalidPayloadLen, whatever the numbers in its text. A lone
    // terminator on a Boolean tag is not an empty payload: one byte came, the zero is dropped, and
    // the remaining empty text is refused as no Boolean word.
    const std::vector<Case> cases{
        {"empty text", {}, Fmt(varOleStr), "пустое сообщение", MQTTInvalidPayloadLen},
        {"empty Bool", {}, Fmt(varBoolean), "пустое сообщение", MQTTInvalidPayloadLen},
        {"UInt16 of 1 byte",
         {1},
         Fmt(varWord),
         "длина 1 байт, а тип данных MQTT требует 2",
         MQTTInvalidPayloadLen},
        {"UInt16 of 3 bytes",
         {1, 2, 3},
         Fmt(varWord),
         "длина 3 байт, а тип данных MQTT требует 2",
         MQTTInvalidPayloadLen},
        {"UInt16 of 1 MiB", Bytes(1 << 20, 7), Fmt(varWord),
         "длина 1048576 байт, а тип данных MQTT требует 2", MQTTInvalidPayloadLen},
        {"a number after a zero", Text(std::string_view("12\0 34", 6)), Fmt(varOleStr, LSB, varInteger),
         "символ с кодом 0 внутри текста", MQTTInvalidZero},
        {"a zero between zeros and text",
         {'a', 0, 0, 'b', 0},
         Fmt(varOleStr),
         "символ с кодом 0 внутри текста",
         MQTTInvalidZero},
        {"a leading zero on a Bool tag",
         {0, 'y'},
         Fmt(varOleStr, LSB, varBoolean),
         "символ с кодом 0 внутри текста",
         MQTTInvalidZero},
        {"ANSI zero inside", {0xE0, 0, 0xC4}, ansi, "символ с кодом 0 внутри текста", MQTTInvalidZero},
        // A Boolean tag's text that is no Boolean word: refused as every road refuses it, never False.
        {"a word that is no Boolean", Text("abc"), Fmt(varOleStr, LSB, varBoolean),
         fmt::sprintf(VariantTexts::NotABoolean, "abc"), MQTTInvalidBoolean},
        {"a number that is no Boolean", Text("2"), Fmt(varOleStr, LSB, varBoolean),
         fmt::sprintf(VariantTexts::NotABoolean, "2"), MQTTInvalidBoolean},
        {"a terminator alone on a Bool tag",
         {0},
         Fmt(varOleStr, LSB, varBoolean),
         fmt::sprintf(VariantTexts::NotABoolean, ""),
         MQTTInvalidBoolean},
        {"ANSI д alone on a Bool tag",
         {0xE4},
         Fmt(varOleStr, LSB, varBoolean, TStringType::stASCII),
         fmt::sprintf(VariantTexts::NotABoolean, "д"),
         MQTTInvalidBoolean},
        {"UTF-16 zero unit inside",
         {0x41, 0, 0, 0, 0x42, 0},
         utf16,
         "символ с кодом 0 внутри текста",
         MQTTInvalidZero},
        {"overlong UTF-8", {'a', 0xC0, 0x80}, Fmt(varOleStr), "байты не в кодировке UTF-8", MQTTInvalidUtf8},
        {"no UTF-8 at all", {0xFF, 0xFE}, Fmt(varOleStr), "байты не в кодировке UTF-8", MQTTInvalidUtf8},
        {"UTF-16 odd length", {0x41, 0, 0x42}, utf16, "байты не в кодировке UTF-16LE", MQTTInvalidUtf16},
        {"UTF-16 lone high surrogate",
         {0x3D, 0xD8, 0x41, 0},
         utf16,
         "байты не в кодировке UTF-16LE",
         MQTTInvalidUtf16},
        {"UTF-16 lone low surrogate", {0x00, 0xDE}, utf16, "байты не в кодировке UTF-16LE", MQTTInvalidUtf16},
        {"a byte Windows-1251 leaves undefined",
         {0xE0, 0x98},
         ansi,
         "байты не в кодировке Windows-1251",
         MQTTInvalidAnsi},
        {"unknown data type", {1}, Fmt(varCurrency), "тип данных MQTT 6 не принимается", MQTTInvalidDataType},
        {"no date", {0, 0, 0, 0, 0, 0, 0xF8, 0x7F}, Fmt(varDate), MQTTInvalidDate, MQTTInvalidDate},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const TMQTTPayloadRead read = ReadMQTTPayload(c.Wire, c.Format);
        EXPECT_FALSE(read.IsValue());
        EXPECT_EQ(read.Refusal, c.Refusal);
        EXPECT_STREQ(read.Error, c.Error);
        // A refused read must not carry a half-decoded value; either form of "no value" is
        // accepted.
        EXPECT_TRUE(read.Value.IsNull() || read.Value.IsEmpty());
        // The same bytes go through the raising reader, whose text must be the fixed Error, not
        // the Refusal: one byte for a UInt16 gives "Invalid data payloadlen" here.
        try {
            GetValueFromMQTTPayload(c.Wire, c.Format);
            // Reached only when nothing was raised; without it a payload wrongly accepted would
            // pass unnoticed.
            ADD_FAILURE() << "accepted";
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), c.Error);
        }
    }
}

TEST(MQTTPayload, EveryNumberTypeComesBackAsPublishedInBothOrders) {
    // The unsigned values lie above the signed maximum of their width (250 over 127, 65000 over
    // 32767), so reading them as signed would show. The fractions 0.25 and 45000.75 are exact in
    // binary, so plain equality holds.
    const std::vector<std::pair<TVarType, TVariant>> values{
        {varByte, TVariant(std::uint8_t(250))},
        {varShortInt, TVariant(std::int8_t(-100))},
        {varWord, TVariant(std::uint16_t(65000))},
        {varSmallint, TVariant(std::int16_t(-30000))},
        {varLongWord, TVariant(std::uint32_t(4000000000u))},
        {varInteger, TVariant(-2000000000)},
        {varUInt64, TVariant(std::uint64_t(1) << 63)},
        {varInt64, TVariant(std::int64_t(-1) << 62)},
        {varSingle, TVariant(0.25f)},
        {varDouble, TVariant(-1e300)},
        {varDate, TVariant(TDateTime(45000.75))},
    };
    for (auto order : {LSB, MSB})
        for (const auto& [type, value] : values) {
            const auto payload = MakeMQTTPayload(value, Fmt(type, order));
            ASSERT_TRUE(payload) << type;
            // Reads with the format used for publishing. Swapping the orders in both directions
            // alike would pass here; the literal bytes of the earlier tests catch that.
            EXPECT_EQ(GetValueFromMQTTPayload(*payload, Fmt(type, order)), value) << type;
        }
}

}  // namespace
}  // namespace orvik
