#include "foundation/LogQuote.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "foundation/AuxilFunctions.h"

namespace orvik {

// A quoted text is cut at 256 bytes, back to where its last whole character ends.
TEST(LogQuote, ATextIsCutOnACharacterBoundaryAndSaysItsLength) {
    const std::string fits(LogQuoteLimit, 'a');
    EXPECT_EQ(LogQuote(fits), fits);
    EXPECT_EQ(LogQuote(fits + "b"), fits + "… (всего байт: 257)");
    // "a" then two-byte letters: byte 256 is the second of a letter, which goes whole.
    std::string cyrillic = "a";
    while (cyrillic.size() < (1u << 20)) cyrillic += "Д";
    const std::string cut = LogQuote(cyrillic);
    EXPECT_EQ(cut, cyrillic.substr(0, 255) + fmt::format("… (всего байт: {})", cyrillic.size()));
    EXPECT_TRUE(IsValidUtf8(cut));
}

// A client's value of any type is quoted as its text; a huge text gives a line of a few hundred bytes.
TEST(LogQuote, AValueIsQuotedAsItsTextAndAHugeTextIsCut) {
    const std::string huge(10u << 20, 'A');
    struct Case {
        TVariant value;
        std::string quoted;
    };
    for (const Case& c : std::vector<Case>{
             {TVariant(std::int16_t(-12)), "-12"},
             {TVariant(true), VarToStr(TVariant(true))},
             {TVariant::Null(), ""},
             {TVariant("Датчик 1"), "Датчик 1"},
             {VarAsType(TVariant(huge), varLocalText), std::string(256, 'A') + "… (всего байт: 10485760)"},
             {TVariant(huge), std::string(256, 'A') + "… (всего байт: 10485760)"},
         }) {
        EXPECT_EQ(LogQuoteValue(c.value), c.quoted) << c.value.Type();
    }
    EXPECT_THROW(LogQuoteValue(TVariant::Array(varByte, {TVariant(1)})), EVariantError);
}

}  // namespace orvik
