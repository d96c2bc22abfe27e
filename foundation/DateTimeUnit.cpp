#include "foundation/DateTimeUnit.h"

#include <chrono>
#include <cmath>
#include <mutex>

#include "foundation/Exceptions.h"

namespace orvik {

namespace {

// The C library re-reads and replaces its zone data inside mktime and localtime_r under a lock of its
// own that ThreadSanitizer cannot see; ours makes the order visible. The tag stamps' paths cache
// their results per second and thread, so it is seldom taken.
std::mutex& ZoneLock() {
    static std::mutex lock;
    return lock;
}
// Days from 0001-01-01 (proleptic Gregorian) to the given date, as in the usual civil algorithm.
std::int64_t DaysFromCivil(int y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;  // days since 1970-01-01
}

void CivilFromDays(std::int64_t z, int& y, int& m, int& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yoe) + static_cast<int>(era * 400) + (m <= 2);
}

constexpr const char* InvalidDateTimeText = "Недопустимое значение даты и времени";
constexpr const char* InvalidEncodeText = "Invalid argument to date encode";
constexpr std::int64_t FileTimeUnixDeltaSec = 11644473600LL;  // 1601-01-01 .. 1970-01-01

// Calendar day and millisecond of the day, rounded to the millisecond. Before 30.12.1899 the
// integral part is the day and the fraction's magnitude the time (the format's own rule).
void SplitMs(double v, std::int64_t& day, std::int64_t& msOfDay) {
    const double days = std::trunc(v);
    day = static_cast<std::int64_t>(days);
    msOfDay = std::llround(std::fabs(v - days) * MSecsPerDay);
    if (msOfDay >= 86400000LL) {
        msOfDay -= 86400000LL;
        ++day;
    }
}
}  // namespace

bool IsLeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return 0;
    return month == 2 && IsLeapYear(year) ? 29 : days[month - 1];
}

bool TDateTime::TryEncode(int year, int month, int day, int hour, int minute, int second, int ms,
                          TDateTime& out) {
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) ||
        hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || ms < 0 || ms > 999)
        return false;
    const double date = static_cast<double>(DaysFromCivil(year, month, day)) + UnixDateDelta;
    const double time = (((hour * 60.0 + minute) * 60.0 + second) * 1000.0 + ms) / MSecsPerDay;
    out = TDateTime(date >= 0 ? date + time : date - time);
    return true;
}

TDateTime TDateTime::Encode(int year, int month, int day, int hour, int minute, int second, int ms) {
    TDateTime r;
    if (!TryEncode(year, month, day, hour, minute, second, ms, r)) throw EConvertError(InvalidEncodeText);
    return r;
}

bool TDateTime::IsValidValue(double value) {
    return value >= MinDateTime && value < MaxDateTime;
}

TDateTimeParts TDateTime::Decode() const {
    if (!IsValidValue(FValue)) throw EConvertError(InvalidDateTimeText);
    TDateTimeParts p;
    std::int64_t days = 0, msOfDay = 0;
    SplitMs(FValue, days, msOfDay);
    CivilFromDays(days - static_cast<std::int64_t>(UnixDateDelta), p.Year, p.Month, p.Day);
    p.MilliSecond = static_cast<int>(msOfDay % 1000);
    p.Second = static_cast<int>(msOfDay / 1000 % 60);
    p.Minute = static_cast<int>(msOfDay / 60000 % 60);
    p.Hour = static_cast<int>(msOfDay / 3600000);
    // 30.12.1899 (day 0) was a Saturday.
    std::int64_t dow = (days + 6) % 7;  // 0 = Sunday
    if (dow < 0) dow += 7;
    p.DayOfWeek = static_cast<int>(dow) + 1;
    return p;
}

double TDateTime::TimePart() const {
    return std::fabs(FValue - std::trunc(FValue));
}

TDateTime TDateTime::FromUnix(double seconds) {
    double days = seconds / 86400.0 + UnixDateDelta;
    // Before 30.12.1899 the time of the day is taken off the day, not added to it.
    if (days < 0) {
        const double day = std::floor(days);
        days = day - (days - day);
    }
    const TDateTime result(days);
    if (!IsValidValue(result.FValue)) throw EConvertError(InvalidDateTimeText);
    return result;
}

double TDateTime::ToUnix() const {
    const double day = std::trunc(FValue);
    return (day - UnixDateDelta + std::fabs(FValue - day)) * 86400.0;
}

TDateTime TDateTime::FromUnixLocal(std::time_t utc, int ms) {
    std::tm tm{};
    {
        std::lock_guard zone(ZoneLock());
        localtime_r(&utc, &tm);
    }
    return Encode(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                  tm.tm_sec > 59 ? 59 : tm.tm_sec, ms);
}

std::time_t TDateTime::ToUnixUtc() const {
    const TDateTimeParts p = Decode();
    // mktime reads the zone file again on every call: each tag's time stamp comes through here, so
    // the start of the local minute is converted once per minute and thread, the seconds added (a
    // zone change shows from the next minute converted).
    struct TMinute {
        int Year = 0, Month = 0, Day = 0, Hour = -1, Minute = -1;
        std::time_t Utc = 0;
    };
    thread_local TMinute minute;
    if (p.Minute != minute.Minute || p.Hour != minute.Hour || p.Day != minute.Day ||
        p.Month != minute.Month || p.Year != minute.Year) {
        std::tm tm{};
        tm.tm_year = p.Year - 1900;
        tm.tm_mon = p.Month - 1;
        tm.tm_mday = p.Day;
        tm.tm_hour = p.Hour;
        tm.tm_min = p.Minute;
        tm.tm_isdst = -1;
        std::time_t utc;
        {
            std::lock_guard zone(ZoneLock());
            utc = mktime(&tm);
        }
        if (utc == static_cast<std::time_t>(-1)) return utc;
        minute = {p.Year, p.Month, p.Day, p.Hour, p.Minute, utc};
    }
    return minute.Utc + p.Second;
}

TDateTime TDateTime::Now() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // Every tag stamp comes through here: the zone conversion is done once per second and thread,
    // the milliseconds added to it (a zone change shows from the next second).
    // The second's date and its milliseconds of the day are kept as Encode works them out, so the
    // sum below is Encode's to the last bit.
    struct TSecond {
        std::int64_t Utc = -1;
        double Date = 0;
        double SecondMs = 0;
    };
    thread_local TSecond second;
    const std::int64_t utc = ms / 1000;
    if (second.Utc != utc) {
        const TDateTimeParts p = FromUnixLocal(static_cast<std::time_t>(utc)).Decode();
        Encode(p.Year, p.Month, p.Day, p.Hour, p.Minute, p.Second, 0);  // raises on a date out of range
        second.Date = static_cast<double>(DaysFromCivil(p.Year, p.Month, p.Day)) + UnixDateDelta;
        second.SecondMs = ((p.Hour * 60.0 + p.Minute) * 60.0 + p.Second) * 1000.0;
        second.Utc = utc;
    }
    const double time = (second.SecondMs + static_cast<double>(ms % 1000)) / MSecsPerDay;
    return TDateTime(second.Date >= 0 ? second.Date + time : second.Date - time);
}

TDateTime TDateTime::Date() {
    return Now().DatePart();
}

TDateTime TDateTime::FromFileTimeUtc(std::uint64_t filetime) {
    const double seconds = static_cast<double>(filetime) / 1e7 - static_cast<double>(FileTimeUnixDeltaSec);
    return FromUnix(seconds);
}

TDateTime TDateTime::FromFileTimeLocal(std::uint64_t filetime) {
    const std::int64_t ms = static_cast<std::int64_t>(filetime / 10000) - FileTimeUnixDeltaSec * 1000;
    std::int64_t sec = ms / 1000, rem = ms % 1000;
    if (rem < 0) {
        rem += 1000;
        --sec;
    }
    return FromUnixLocal(static_cast<std::time_t>(sec), static_cast<int>(rem));
}

std::uint64_t TDateTime::ToFileTimeLocal() const {
    const std::time_t t = ToUnixUtc();
    const int ms = Decode().MilliSecond;
    const std::int64_t ticks =
        (static_cast<std::int64_t>(t) + FileTimeUnixDeltaSec) * 10000000LL + ms * 10000LL;
    return ticks < 0 ? 0 : static_cast<std::uint64_t>(ticks);
}

TDateTime TDateTime::IncMilliSeconds(std::int64_t ms) const {
    return TDateTime(FValue + static_cast<double>(ms) / MSecsPerDay);
}

}  // namespace orvik
