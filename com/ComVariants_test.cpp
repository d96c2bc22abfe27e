/*
 * Checks the variant conversions, the FILETIME arithmetic and the locale choice against fixed
 * values. The conversion and locale tests run tables of cases, while the time test uses known
 * instants and one loose comparison with the system clock. LANG and the C locale are process-wide,
 * so the tests that change them set them up around their own cases.
 */
#include "com/ComVariants.h"

#include <gtest/gtest.h>

#include <clocale>
#include <ctime>
#include <string>

#include "tests/support/TestSupport.h"

namespace orvik {
namespace {

// The OLE rules hold whatever the user's language: decimal point ".", true = -1.
TEST(VariantChangeType, OleRulesUnderARussianLanguage) {
    test::TSavedEnv lang("LANG", std::string("ru_RU.UTF-8"));
    // Copied into a string because a later setlocale call may overwrite the text the returned
    // pointer refers to.
    const std::string oldLocale = std::setlocale(LC_ALL, nullptr);
    // Where the locale is not installed, setlocale returns null and changes nothing; the cases
    // still run, but without the comma separator.
    std::setlocale(LC_ALL, "ru_RU.UTF-8");  // where the system has it: a "," decimal separator

    // Expected is read only for S_OK rows, so failing rows leave it empty. Several rows sit just
    // past a limit: 2147483648 is one more than a 32-bit signed value holds, and 300 does not fit
    // the unsigned byte. In that array row the first element, 1, would convert, yet the whole
    // conversion must fail.
    const struct {
        const char* Name;
        VARIANT Source;
        VARTYPE Type;
        HRESULT Result;
        VARIANT Expected;
    } cases[] = {
        {"text to double", VARIANT("1.5"), VT_R8, S_OK, VARIANT(1.5)},
        {"too big for I2", VARIANT(std::int32_t(70000)), VT_I2, DISP_E_OVERFLOW, {}},
        {"bad text", VARIANT("abc"), VT_I4, DISP_E_TYPEMISMATCH, {}},
        // An OPC DA client's text to a Boolean item: a Boolean word, as on every road, or refused.
        {"word to BOOL", VARIANT(" On "), VT_BOOL, S_OK, VARIANT(true)},
        {"Russian word to BOOL", VARIANT("нет"), VT_BOOL, S_OK, VARIANT(false)},
        {"no Boolean word", VARIANT("abc"), VT_BOOL, DISP_E_TYPEMISMATCH, {}},
        {"a number text to BOOL", VARIANT("2"), VT_BOOL, DISP_E_TYPEMISMATCH, {}},
        {"true", VARIANT(true), VT_I4, S_OK, VARIANT(std::int32_t(-1))},
        {"date to text", VARIANT(TDateTime(45658.5)), VT_BSTR, S_OK, VARIANT("01.01.2025 12:00:00")},
        {"INT keeps its code", VARIANT(std::int32_t(70000)), VT_INT, S_OK, VARIANT(std::int32_t(70000))},
        {"text to INT", VARIANT("-7"), VT_INT, S_OK, VARIANT(std::int32_t(-7))},
        {"INT beyond 32 bits", VARIANT(std::int64_t(2147483648)), VT_INT, DISP_E_OVERFLOW, {}},
        {"UINT keeps its code", VARIANT(std::int16_t(7)), VT_UINT, S_OK, VARIANT(std::uint32_t(7))},
        {"UINT top", VARIANT("4294967295"), VT_UINT, S_OK, VARIANT(std::uint32_t(4294967295u))},
        {"negative to UINT", VARIANT(std::int32_t(-1)), VT_UINT, DISP_E_OVERFLOW, {}},
        {"INT source to I2", VarAsType(VARIANT(std::int32_t(70000)), VT_INT), VT_I2, DISP_E_OVERFLOW, {}},
        {"UINT source to text", VarAsType(VARIANT(7), VT_UINT), VT_BSTR, S_OK, VARIANT("7")},
        {"array element-wise", VARIANT::Array(VT_I2, {1, 2}), VT_ARRAY | VT_R8, S_OK,
         VARIANT::Array(VT_R8, {1.0, 2.0})},
        {"array element overflow", VARIANT::Array(VT_I2, {1, 300}), VT_ARRAY | VT_UI1, DISP_E_OVERFLOW, {}},
        {"scalar to array", VARIANT(1), VT_ARRAY | VT_I4, DISP_E_TYPEMISMATCH, {}},
        {"Null to I4", VARIANT::Null(), VT_I4, DISP_E_TYPEMISMATCH, {}},
    };
    for (const auto& c : cases) {
        // A fresh marker value for each case, so a failed conversion that wrote to dest would be
        // noticed.
        VARIANT dest("untouched");
        EXPECT_EQ(VariantChangeType(&dest, c.Source, 0, c.Type), c.Result) << c.Name;
        if (c.Result == S_OK) {
            // The code asked for, holding the expected value (INT and UINT have no C++ type of their own).
            EXPECT_EQ(VarType(dest), c.Type) << c.Name;
            EXPECT_TRUE(VarSameValue(dest, c.Expected)) << c.Name << ": " << ::testing::PrintToString(dest);
        } else
            EXPECT_EQ(dest, VARIANT("untouched")) << c.Name;
    }
    EXPECT_EQ(VariantChangeType(nullptr, VARIANT(1), 0, VT_I4), E_INVALIDARG);
    // Puts the locale back, since it would otherwise carry over into later tests in the same
    // process.
    std::setlocale(LC_ALL, oldLocale.c_str());
}

TEST(ComFileTime, ConvertsBothWaysFromTheEpochOf1601) {
    // 1.1.1970 00:00 UTC is 25569 days after 30.12.1899 and 116444736000000000 ticks after 1601.
    const FILETIME unixEpoch = UInt64ToFileTime(116444736000000000ull);
    EXPECT_DOUBLE_EQ(FileTimeToUtcDateTime(unixEpoch), 25569.0);
    // (25569 + 109205) days times 864000000000 ticks gives exactly this count.
    EXPECT_EQ(FileTimeToUInt64(UtcDateTimeToFileTime(25569.0)), 116444736000000000ull);
    EXPECT_EQ(FileTimeToUInt64(UtcDateTimeToFileTime(45658.5)), 133802064000000000ull);
    // -200000 + 109205 is still negative, so the result is clamped to zero rather than wrapped.
    EXPECT_EQ(FileTimeToUInt64(UtcDateTimeToFileTime(-200000.0)), 0u);  // before 1601

    // Every hex digit differs, so swapped or wrongly shifted halves could not pass.
    const FILETIME split = UInt64ToFileTime(0x0123456789ABCDEFull);
    EXPECT_EQ(split.dwHighDateTime, 0x01234567u);
    EXPECT_EQ(split.dwLowDateTime, 0x89ABCDEFu);

    const double now = FileTimeToUtcDateTime(CoFileTimeNow());
    // time() counts seconds, so dividing by 86400 gives days, and 25569 moves the start from 1970
    // to 30.12.1899.
    const double unixNow = 25569.0 + static_cast<double>(std::time(nullptr)) / 86400.0;
    EXPECT_NEAR(now, unixNow, 1.0 / 24);  // loose: same clock, read twice
}

// A language other than Russian, such as German, falls back to US English, as does the plain "C"
// locale.
TEST(ComLocale, DefaultsFollowLang) {
    const struct {
        const char* Lang;
        LCID Expected;
    } cases[] = {
        {"ru_RU.UTF-8", 1049}, {"ru", 1049}, {"en_US.UTF-8", 1033}, {"de_DE.UTF-8", 1033}, {"C", 1033}};
    for (const auto& c : cases) {
        // Declared inside the loop, so each case has its own LANG setting for the two calls below.
        test::TSavedEnv lang("LANG", std::string(c.Lang));
        EXPECT_EQ(GetSystemDefaultLCID(), c.Expected) << c.Lang;
        EXPECT_EQ(GetUserDefaultLCID(), c.Expected) << c.Lang;
    }
    test::TSavedEnv lang("LANG", std::nullopt);
    EXPECT_EQ(GetSystemDefaultLCID(), 1033u);
    // Pins the constant itself; the two functions return 1049 or 1033, not this value.
    EXPECT_EQ(LOCALE_SYSTEM_DEFAULT, 2048u);
}

}  // namespace
}  // namespace orvik
