// The change test of group items: value equality and the percent deadband of analog values.
#include "servers/OpcVarUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orvik {
namespace {

// Lets the table give time stamps as plain 64-bit numbers, which are split into the two halves
// that CacheChanged compares.
FILETIME Stamp(std::uint64_t value) {
    return UInt64ToFileTime(value);
}

// Each row goes through CacheChanged as a whole, so the rows that test the value keep quality and
// time stamp equal; a difference in either would report a change before the deadband is looked at.
TEST(OpcVarUtils, ChangeTestTable) {
    const TAnalogLimits zero(0, 0);
    const TAnalogLimits span(0, 200);
    // Limits of 0 and 0 make the range the cached magnitude. For a cached 50 the threshold is 10 /
    // 100 * 50 = 5: 54 differs by 4 and 55 by exactly 5, neither a change, while 56 differs by 6
    // and is one.
    TDeadbandSettings group10{&zero, true, std::nullopt, 10};
    // The threshold is 0 and the comparison strict, so 50.001 is a change and an equal 50 is not.
    TDeadbandSettings group0{&zero, true, std::nullopt, 0};
    // An item deadband of 0 is still a set one. If the group's 50 % were used, the threshold would
    // be 25 and the step from 50 to 51 would go unreported.
    TDeadbandSettings item0InGroup50{&zero, true, 0.0f, 50};
    TDeadbandSettings item1InGroup0{&span, true, 1.0f, 0};  // the item's 1 % of 200 = 2
    // Without the analog flag the values are compared exactly, type included, so an integer 5
    // followed by a Double 5.0 counts as a change although the numbers are equal.
    TDeadbandSettings notAnalog{&zero, false, std::nullopt, 10};
    // No EU information also means exact comparison: 50 to 50.5 is reported, though 10 % of 50
    // would have covered it.
    TDeadbandSettings noEU{nullptr, true, std::nullopt, 10};
    // A NaN makes the difference NaN, and NaN > 5 is false, hence no change for an analog item.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::uint16_t good = 192;
    struct Case {
        const char* Name;
        TVariant Cached;
        std::uint16_t CachedQuality;
        std::uint64_t CachedTime;
        TVariant Value;
        std::uint16_t Quality;
        std::uint64_t Time;
        // A reference, so the settings above must outlive the table.
        const TDeadbandSettings& Deadband;
        bool Changed;
    };
    const Case cases[] = {
        {"4 below the 5 of 10 % of 50", 50.0, good, 100, 54.0, good, 100, group10, false},
        {"6 above it", 50.0, good, 100, 56.0, good, 100, group10, true},
        {"exactly the threshold", 50.0, good, 100, 55.0, good, 100, group10, false},
        {"same value, new time stamp", 50.0, good, 100, 50.0, good, 200, group10, true},
        {"same value, other half of the stamp", 50.0, good, 100, 50.0, good, 100 + (1ull << 32), group10,
         true},
        {"same value, new quality", 50.0, good, 100, 50.0, 0, 100, group10, true},
        // The share is of the cached value's magnitude: a signed one would make the threshold negative,
        // so a negative item would report every value as changed, an equal one included.
        {"negative cached value, equal", -50.0, good, 100, -50.0, good, 100, group10, false},
        {"negative cached value, inside", -50.0, good, 100, -54.0, good, 100, group10, false},
        {"negative cached value, outside", -50.0, good, 100, -56.0, good, 100, group10, true},
        {"group deadband 0, any difference", 50.0, good, 100, 50.001, good, 100, group0, true},
        {"group deadband 0, equal", 50.0, good, 100, 50.0, good, 100, group0, false},
        {"item deadband 0 beats group 50", 50.0, good, 100, 51.0, good, 100, item0InGroup50, true},
        {"item deadband of the EU span, inside", 50.0, good, 100, 52.0, good, 100, item1InGroup0, false},
        {"item deadband of the EU span, outside", 50.0, good, 100, 52.5, good, 100, item1InGroup0, true},
        {"NaN is no change", 50.0, good, 100, nan, good, 100, group10, false},
        {"an integer analog value", TVariant(std::int32_t{100}), good, 100, TVariant(std::int32_t{105}), good,
         100, group10, false},
        {"not analog: I4 5 then R8 5.0", TVariant(std::int32_t{5}), good, 100, 5.0, good, 100, notAnalog,
         true},
        {"not analog: same value", TVariant(std::int32_t{5}), good, 100, TVariant(std::int32_t{5}), good, 100,
         notAnalog, false},
        {"no EU: any difference", 50.0, good, 100, 50.5, good, 100, noEU, true},
        {"cached Null is not analog", TVariant::Null(), good, 100, 50.0, good, 100, group10, true},
    };
    for (const Case& c : cases) {
        // The row's name is printed on failure, because the loop gives the same source line for
        // every row.
        EXPECT_EQ(CacheChanged(c.Cached, c.CachedQuality, Stamp(c.CachedTime), c.Value, c.Quality,
                               Stamp(c.Time), c.Deadband),
                  c.Changed)
            << c.Name;
    }
}

// Arrays of unequal type or length differ before any element is read; after that strings are
// compared by text and floating-point elements by their bits.
TEST(OpcVarUtils, ArraysCompareTypeCountAndElements) {
    const auto strings = [](std::vector<TVariant> items) {
        return TVariant::Array(varOleStr, std::move(items));
    };
    const auto doubles = [](std::vector<TVariant> items) {
        return TVariant::Array(varDouble, std::move(items));
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(CompareVariant(strings({"a", "b"}), strings({"a", "b"})));
    EXPECT_FALSE(CompareVariant(strings({"a", "b"}), strings({"a", "c"})));
    EXPECT_FALSE(CompareVariant(strings({"a", "b"}), strings({"a"})));
    EXPECT_TRUE(CompareVariant(doubles({1.0, nan}), doubles({1.0, nan})));  // the same bits
    // Zero and negative zero are equal as numbers but differ in the sign bit, so as array elements
    // they count as different.
    EXPECT_FALSE(CompareVariant(doubles({0.0}), doubles({-0.0})));
    EXPECT_FALSE(CompareVariant(doubles({1.0}), TVariant::Array(varInteger, {1})));
    // The bit comparison applies inside arrays only; a scalar NaN is unequal even to itself.
    EXPECT_FALSE(CompareVariant(TVariant(nan), TVariant(nan)));  // scalars compare as values
    EXPECT_TRUE(CompareVariant(TVariant("x"), TVariant("x")));
    EXPECT_TRUE(CompareVariant(TVariant(), TVariant()));
}

}  // namespace
}  // namespace orvik
