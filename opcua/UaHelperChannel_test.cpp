/*
 * Drives the helper channel's framing and value coding in memory, without a process or a pipe. The
 * frame tests encode JSON messages, feed the bytes to a TFrameReader in pieces and compare what
 * Next gives back, or expect Feed to throw. The value tests send native values through EncodeValue
 * and TNativeValue::Decode and compare both the JSON in the middle and the bytes at the end. The
 * last test covers the UTF-8 and UTF-16 conversions with broken input.
 */
#include "opcua/UaHelperChannel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "foundation/Exceptions.h"
#include "opcua/NodeLib.h"

namespace orvik::uahelper {
namespace {

TEST(UaHelperChannel, FramesComeOutWholeHoweverTheBytesAreSplit) {
    const nlohmann::json a = {{"t", "values"}, {"v", {{0, 5, 0}}}};
    // The Cyrillic letters take two bytes in UTF-8 and the quotes need escaping, so a length
    // counted in characters would cut this frame short.
    const nlohmann::json b = {{"t", "log"}, {"text", "Тег \"T0\""}};
    const std::string wire = EncodeFrame(a) + EncodeFrame(b);
    // One byte can be compared with the whole length because this body is shorter than 256 bytes.
    ASSERT_EQ(static_cast<unsigned char>(wire[0]), EncodeFrame(a).size() - 4);  // little-endian length

    // Chunks of 1 and 3 bytes break inside the 4-byte length itself; the last size brings both
    // frames in a single Feed.
    for (std::size_t chunk : {std::size_t(1), std::size_t(3), wire.size()}) {
        TFrameReader reader;
        std::vector<nlohmann::json> got;
        for (std::size_t pos = 0; pos < wire.size(); pos += chunk) {
            reader.Feed(wire.data() + pos, std::min(chunk, wire.size() - pos));
            // Next is called until it fails, because one Feed may complete more than one message.
            nlohmann::json m;
            while (reader.Next(m)) got.push_back(m);
        }
        ASSERT_EQ(got.size(), 2u) << chunk;
        EXPECT_EQ(got[0], a);
        EXPECT_EQ(got[1], b);
    }
}

TEST(UaHelperChannel, BrokenFramesAreRefused) {
    // Read as little-endian this is 0x7FFFFFFF, far above MaxFrameSize. No body follows, so the
    // refusal has to come from the length alone.
    const std::string oversized("\xFF\xFF\xFF\x7F", 4);
    // The explicit count of 4 keeps the zero bytes, at which a plain literal would end.
    const std::string notJson = std::string("\x03\x00\x00\x00", 4) + "{x}";
    // A bare 5 is valid JSON, yet a message has to be an object.
    const std::string notObject = std::string("\x01\x00\x00\x00", 4) + "5";
    for (const std::string& wire : {oversized, notJson, notObject}) {
        TFrameReader reader;
        EXPECT_THROW(reader.Feed(wire.data(), wire.size()), Exception);
    }
}

TEST(UaHelperChannel, ValuesSurviveTheirJsonForm) {
    const std::int16_t i16 = -12345;
    const std::uint16_t u16 = 65535;
    const std::int64_t i64 = std::numeric_limits<std::int64_t>::min();
    const std::uint64_t u64 = std::numeric_limits<std::uint64_t>::max();
    const double f64 = 0.1;
    const float f32 = -2.5f;
    const std::uint8_t boolean = 7;  // any non-zero byte is true
    const std::int64_t seconds = -86400;
    const std::u16string text = u"Тег €𝄞";
    struct Case {
        std::uint32_t type;
        const void* value;
        // Bytes to compare after the round trip; 0 skips that. The boolean needs this because 7
        // comes back as 1, and the texts because they are compared by content below.
        std::size_t size;
        nlohmann::json expected;
    };
    for (const Case& c : std::vector<Case>{
             {uaInt16, &i16, 2, -12345},
             {uaUInt16, &u16, 2, 65535},
             {uaInt64, &i64, 8, "-9223372036854775808"},
             {uaUInt64, &u64, 8, "18446744073709551615"},
             {uaDouble, &f64, 8, 0.1},
             {uaFloat, &f32, 4, -2.5},
             {uaBoolean, &boolean, 0, true},
             {uaDateTime, &seconds, 8, -86400},
             {uaUnixTime, &seconds, 8, -86400},
             {uaString, text.c_str(), 0, "Тег €𝄞"},
             {uaLocalizedText, text.c_str(), 0, "Тег €𝄞"},
         }) {
        const nlohmann::json encoded = EncodeValue(c.type, c.value);
        EXPECT_EQ(encoded, c.expected) << c.type;
        TNativeValue back;
        ASSERT_TRUE(back.Decode(c.type, encoded)) << c.type;
        if (c.size) {
            EXPECT_EQ(std::memcmp(back.Pointer(), c.value, c.size), 0) << c.type;
        }
    }
    // One object takes a text, a boolean and a double in turn, so a later Decode must replace what
    // the earlier one left.
    TNativeValue back;
    ASSERT_TRUE(back.Decode(uaString, EncodeValue(uaString, text.c_str())));
    EXPECT_EQ(std::u16string(static_cast<const char16_t*>(back.Pointer())), text);
    ASSERT_TRUE(back.Decode(uaBoolean, true));
    EXPECT_EQ(*static_cast<const std::uint8_t*>(back.Pointer()), 1);

    const double nan = std::nan("");
    // JSON has no number for NaN or the infinities, hence the texts.
    EXPECT_EQ(EncodeValue(uaDouble, &nan), "NaN");
    ASSERT_TRUE(back.Decode(uaDouble, "-Infinity"));
    EXPECT_EQ(*static_cast<const double*>(back.Pointer()), -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(EncodeValue(uaInt16, nullptr).is_null());
    EXPECT_TRUE(EncodeValue(13, &i16).is_null());
}

TEST(UaHelperChannel, ValuesThatDoNotFitTheTypeDecodeToNothing) {
    struct Case {
        std::uint32_t type;
        nlohmann::json value;
    };
    // The numbers fail on range (70000 is above 32767) or sign, "12abc" on its tail. A boolean
    // must be a JSON boolean, a double given as text may only be one of the non-finite names, and
    // a date-time must be whole seconds.
    for (const Case& c : std::vector<Case>{
             {uaInt16, 70000},
             {uaByte, -1},
             {uaUInt32, -5},
             {uaInt64, "12abc"},
             {uaUInt64, "-1"},
             {uaBoolean, 1},
             {uaDouble, "1.5"},
             {uaString, 5},
             {uaDateTime, 1.5},
             {13, 1},
         }) {
        TNativeValue v;
        EXPECT_FALSE(v.Decode(c.type, c.value)) << c.type << " " << c.value;
        EXPECT_EQ(v.Pointer(), nullptr);
    }
}

TEST(UaHelperChannel, TextsConvertBetweenUtf8AndUtf16) {
    EXPECT_EQ(UaUtf16ToUtf8(u"Устройство 𝄞"), "Устройство 𝄞");
    EXPECT_EQ(UaUtf8ToUtf16("Устройство 𝄞"), u"Устройство 𝄞");
    EXPECT_EQ(UaUtf16ToUtf8(nullptr), "");
    // 0xD800 is the first half of a surrogate pair, and u'b' cannot be its second half.
    const char16_t lone[] = {u'a', 0xD800, u'b', 0};
    // The lone half becomes U+FFFD (EF BF BD) and the b after it survives. The literal is split
    // because \xBDb would be read as one hex escape.
    EXPECT_EQ(UaUtf16ToUtf8(lone),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(UaUtf8ToUtf16("a\xC3"), u"a\uFFFD");          // cut sequence
    // Both bytes are invalid by themselves, so two replacement characters come out, not one.
    EXPECT_EQ(UaUtf8ToUtf16("\xC0\xAF"), u"\uFFFD\uFFFD");  // overlong form
}

}  // namespace
}  // namespace orvik::uahelper
