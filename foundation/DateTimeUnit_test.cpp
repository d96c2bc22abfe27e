/*
 * Checks date-time values against fixed serials, epoch seconds and FILETIME ticks, and at both
 * ends of the valid range. Most cases go through Encode or a conversion and come back through
 * Decode, so the parts are compared as well as the raw double. Dates before day 0 get cases of
 * their own, because there the day and the time cannot simply be added. The zone test changes the
 * TZ of the whole process and puts it back; the last test depends on the running clock.
 */
#include "foundation/DateTimeUnit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <tuple>
#include <vector>

#include "foundation/Exceptions.h"

namespace orvik {

TEST(DateTime, EncodesAndDecodesAgainstKnownSerials) {
    struct Case {
        int y, m, d, h, n, s, ms;
        double serial;
    };
    // -1.25 is day -1 at 06:00; read as a plain sum it would be 28.12.1899 18:00.
    for (const auto& c : std::vector<Case>{
             {1899, 12, 30, 0, 0, 0, 0, 0.0},
             {1900, 1, 1, 0, 0, 0, 0, 2.0},
             {1970, 1, 1, 0, 0, 0, 0, 25569.0},
             {2024, 3, 5, 12, 0, 0, 0, 45356.5},
             {1899, 12, 29, 6, 0, 0, 0, -1.25},  // before day 0 the fraction's magnitude is the time
         }) {
        const TDateTime t = TDateTime::Encode(c.y, c.m, c.d, c.h, c.n, c.s, c.ms);
        EXPECT_DOUBLE_EQ(t.Value(), c.serial) << c.y << "-" << c.m << "-" << c.d;
        const auto p = t.Decode();
        EXPECT_EQ(std::tie(p.Year, p.Month, p.Day, p.Hour, p.Minute, p.Second),
                  std::tie(c.y, c.m, c.d, c.h, c.n, c.s));
    }
}

TEST(DateTime, DecodingRoundsToTheMillisecond) {
    const auto p = TDateTime::Encode(2024, 3, 5, 14, 7, 9, 42).Decode();
    EXPECT_EQ(p.MilliSecond, 42);
    EXPECT_EQ(p.DayOfWeek, 3);                                               // a Tuesday
    // 86399999.6 ms rounds to 86400000, a full day, so the carry must reach the date: 5 March
    // becomes 6 March, 00:00.
    const auto end = TDateTime(45356.0 + 86399999.6 / 86400000.0).Decode();  // rounds up to midnight
    EXPECT_EQ(end.Day, 6);
    EXPECT_EQ(end.Hour, 0);
    TDateTime bad;
    EXPECT_FALSE(TDateTime::TryEncode(2023, 2, 29, 0, 0, 0, 0, bad));
}

TEST(DateTime, ValuesNoDateCanHaveAreRefusedNotDecoded) {
    // NaN compares false with everything, so a range check written as two rejections would let it
    // through. MaxDateTime itself is already out, as the range is half-open.
    for (double v : {std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
                     std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                     MaxDateTime, MinDateTime - 1}) {
        EXPECT_FALSE(TDateTime::IsValidValue(v)) << v;
        EXPECT_THROW(TDateTime(v).Decode(), EConvertError) << v;
    }
    EXPECT_THROW(TDateTime::FromUnix(1e300), EConvertError);
    // The largest tick count is over 21 million days, far past the year 9999.
    EXPECT_THROW(TDateTime::FromFileTimeUtc(~0ULL), EConvertError);
    // 1e-6 of a day is 86.4 ms, enough that rounding to the millisecond does not carry into the
    // year 10000.
    EXPECT_EQ(TDateTime(MaxDateTime - 1e-6).Decode().Year, 9999);
    EXPECT_EQ(TDateTime(MinDateTime).Decode().Year, 1);
}

TEST(DateTime, UnixSecondsKeepTheTimeOfTheDayOnBothSidesOf1899) {
    struct Case {
        TDateTime time;
        std::int64_t seconds;
    };
    // For 29.12.1899 06:00, day -1 gives (-1 - 25569) * 86400 = -2209248000, and adding 21600
    // gives -2209226400. Scaling -1.25 directly would land 12 hours too early.
    for (const Case& c : std::vector<Case>{{TDateTime::Encode(2024, 3, 5, 10), 1709632800},
                                           {TDateTime::Encode(2024, 3, 5, 0, 0, 2), 1709596802},
                                           {TDateTime::Encode(9999, 12, 31, 23, 59, 59), 253402300799},
                                           // the time of the day is taken off the day before 1899
                                           {TDateTime::Encode(1899, 12, 29, 6), -2209226400},
                                           {TDateTime::Encode(1812, 9, 7, 14, 30), -4964405400},
                                           {TDateTime::Encode(1, 1, 1), -62135596800}}) {
        EXPECT_EQ(std::llround(c.time.ToUnix()), c.seconds) << c.time.Value();
        // The way back is compared by decoded parts, since rounding to the millisecond absorbs the
        // noise of the double.
        const TDateTimeParts back = TDateTime::FromUnix(static_cast<double>(c.seconds)).Decode();
        const TDateTimeParts expected = c.time.Decode();
        EXPECT_EQ(
            std::tie(back.Year, back.Month, back.Day, back.Hour, back.Minute, back.Second, back.MilliSecond),
            std::tie(expected.Year, expected.Month, expected.Day, expected.Hour, expected.Minute,
                     expected.Second, expected.MilliSecond))
            << c.seconds;
    }
}

TEST(DateTime, UnixAndFileTimeConversions) {
    EXPECT_DOUBLE_EQ(TDateTime::FromUnix(86400).Value(), 25570.0);
    EXPECT_DOUBLE_EQ(TDateTime(25570.5).ToUnix(), 86400.0 + 43200.0);
    // 1970-01-01 as a FILETIME, read without a zone.
    EXPECT_DOUBLE_EQ(TDateTime::FromFileTimeUtc(116444736000000000ULL).Value(), 25569.0);

    const char* old = std::getenv("TZ");
    // Copied because setenv may invalidate the pointer getenv returned; old then serves only to
    // tell set from unset.
    const std::string saved = old ? old : "";
    setenv("TZ", "Europe/Moscow", 1);
    tzset();
    const TDateTime local = TDateTime::FromUnixLocal(0);
    EXPECT_EQ(local.Decode().Hour, 3);  // UTC+3 in 1970
    EXPECT_EQ(local.ToUnixUtc(), 0);
    // 1230000 ticks of 100 ns are 123 ms.
    const TDateTime fromFt = TDateTime::FromFileTimeLocal(116444736000000000ULL + 1230000);
    EXPECT_EQ(fromFt.Decode().Hour, 3);
    EXPECT_EQ(fromFt.Decode().MilliSecond, 123);
    EXPECT_EQ(fromFt.ToFileTimeLocal(), 116444736000000000ULL + 1230000);
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

}  // namespace orvik

namespace orvik {
TEST(DateTime, NowIsTheEncodingOfItsOwnPartsToTheLastBit) {
    // Now keeps the second's date and adds the milliseconds: the value must be the one Encode gives
    // for the same parts, within a second and into the next one.
    int checked = 0, firstSecond = -1;
    // Runs at least 1000 rounds and until the second has changed, so both sides of a second's
    // boundary are covered.
    for (bool nextSecond = false; !nextSecond || checked < 1000; ++checked) {
        const TDateTime now = TDateTime::Now();
        const TDateTimeParts p = now.Decode();
        const TDateTime encoded =
            TDateTime::Encode(p.Year, p.Month, p.Day, p.Hour, p.Minute, p.Second, p.MilliSecond);
        // Exact equality, as EXPECT_DOUBLE_EQ would forgive a difference in the last bits; ASSERT
        // ends the loop at the first mismatch.
        ASSERT_EQ(now.Value(), encoded.Value())
            << p.Hour << ":" << p.Minute << ":" << p.Second << "." << p.MilliSecond;
        if (firstSecond < 0) firstSecond = p.Second;
        nextSecond = nextSecond || p.Second != firstSecond;
    }
}
}  // namespace orvik
