#pragma once
// The system's date-time: days since 30.12.1899 as a double, local time, as every stored file and
// time stamp of the system counts it.
#include <compare>
#include <cstdint>
#include <ctime>
#include <string>

namespace orvik {

struct TDateTimeParts {
    int Year = 1899, Month = 12, Day = 30;
    int Hour = 0, Minute = 0, Second = 0, MilliSecond = 0;
    int DayOfWeek = 0;  // 1 = Sunday ... 7 = Saturday
};

class TDateTime {
public:
    constexpr TDateTime() = default;
    constexpr explicit TDateTime(double value) : FValue(value) {}

    constexpr double Value() const { return FValue; }
    constexpr auto operator<=>(const TDateTime&) const = default;

    // Local wall-clock time now, to the millisecond.
    static TDateTime Now();
    static TDateTime Date();  // today, midnight

    // Raises EConvertError for out-of-range parts.
    static TDateTime Encode(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                            int ms = 0);
    static bool TryEncode(int year, int month, int day, int hour, int minute, int second, int ms,
                          TDateTime& out);
    // Decoding rounds to the millisecond, so 14:07:09.042 stays .042 after float noise. A value
    // no date can have (see IsValidValue) raises EConvertError.
    TDateTimeParts Decode() const;
    // 01.01.0001 up to, not including, 01.01.10000; never NaN or infinite. Numbers from outside
    // (payloads, registers, client writes) are checked with it before they become dates.
    static bool IsValidValue(double value);

    constexpr TDateTime DatePart() const;
    double TimePart() const;

    // Pure arithmetic on seconds since 1970 (no zone applied): the form of "UnixTime" values.
    // Raises EConvertError when the result is no date.
    static TDateTime FromUnix(double seconds);
    double ToUnix() const;
    // Instant conversions: a UTC epoch time to the local date-time and back, through the zone rules.
    static TDateTime FromUnixLocal(std::time_t utc, int ms = 0);
    std::time_t ToUnixUtc() const;
    // FILETIME: 100 ns ticks since 1601-01-01 UTC; the local conversions go through the zone.
    static TDateTime FromFileTimeUtc(std::uint64_t filetime);  // no zone: UTC date-time
    static TDateTime FromFileTimeLocal(std::uint64_t filetime);
    std::uint64_t ToFileTimeLocal() const;  // this local time as a UTC FILETIME

    TDateTime IncMilliSeconds(std::int64_t ms) const;

private:
    double FValue = 0.0;
};

constexpr double MSecsPerDay = 86400000.0;
constexpr double MinDateTime = -693593.0;  // 01.01.0001
constexpr double MaxDateTime = 2958466.0;  // 01.01.10000, the first value past the range
constexpr double UnixDateDelta = 25569.0;  // 01.01.1970 as a date-time

constexpr TDateTime TDateTime::DatePart() const {
    return TDateTime(static_cast<double>(static_cast<std::int64_t>(FValue)));
}

bool IsLeapYear(int year);
int DaysInMonth(int year, int month);

}  // namespace orvik
