/*
 * Turns numbers and date-times into text and parses such text back. Parsing sits in the Try
 * functions, which trim blanks, demand that the whole text be used up and write the result only on
 * success; their StrTo wrappers raise EConvertError quoting the text instead. Dates are printed by
 * one pattern interpreter, FormatDateTime, which takes names, separators and default patterns from
 * the shared settings. Date parsing does not consult those settings: it expects dots and colons.
 */
#include "foundation/FormatsUnit.h"

#include <cctype>
#include <charconv>
#include <climits>
#include <clocale>
#include <cmath>

#include <fmt/format.h>

#include "foundation/AuxilFunctions.h"
#include "foundation/Exceptions.h"

namespace orvik {

namespace {
constexpr const char* NotFloatText = "'{}' is not a valid floating point value";
constexpr const char* NotIntegerText = "'{}' is not a valid integer value";
constexpr const char* NotDateTimeText = "'{}' is not a valid date and time";

// Drops control characters as well as spaces. The casts keep bytes from 0x80 up, such as those of
// UTF-8 letters, from comparing as negative and being trimmed. The result is a view into the
// caller's text.
std::string_view FormatsTrimBlanks(std::string_view s) {
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
    return s;
}

// Consumes at most maxDigits leading digits from s, so "2024" with a limit of 2 gives 20 and
// leaves "24". With no digit it returns false, but out has still been set to 0. The callers ask
// for four digits at most, so the int cannot overflow.
bool ParseUInt(std::string_view& s, int maxDigits, int& out) {
    int n = 0, v = 0;
    while (!s.empty() && n < maxDigits && std::isdigit(static_cast<unsigned char>(s.front()))) {
        v = v * 10 + (s.front() - '0');
        s.remove_prefix(1);
        ++n;
    }
    out = v;
    return n > 0;
}
}  // namespace

// Built on the first call and constant afterwards, so threads may share the reference.
const TFormatSettings& FormatSettings() {
    static const TFormatSettings settings;
    return settings;
}

// setlocale acts on the whole process and can race with other threads that read the locale, so
// this belongs before threads start.
void PrepareDateTimeFormat() {
    std::setlocale(LC_NUMERIC, "C");
}

std::string FloatToStr(double value) {
    if (std::isnan(value)) return "NAN";
    if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
    // Negative zero compares equal too, so it loses its sign here.
    if (value == 0) return "0";
    // Exponent of the value rounded to 15 significant digits decides between the two forms.
    std::string sci = fmt::format("{:.14e}", value);
    // Reading the exponent after rounding matters at the edges: 999999999999999.9 becomes
    // 1.00000000000000e+15 and so prints as "1E15".
    const auto epos = sci.find('e');
    const int exponent = std::stoi(sci.substr(epos + 1));
    if (exponent < -5 || exponent >= 15) {
        std::string mant = sci.substr(0, epos);
        while (mant.back() == '0') mant.pop_back();
        if (mant.back() == '.') mant.pop_back();
        return mant + "E" + std::to_string(exponent);
    }
    // The decimals top the integer digits up to 15 significant ones: 0.1 + 0.2 has exponent -1,
    // gets 15 decimals and ends as "0.3".
    std::string fixed = fmt::format("{:.{}f}", value, std::max(0, 14 - exponent));
    // With exponent 14 there are no decimals and no point, and stripping zeros would then change
    // the number itself.
    if (fixed.find('.') != std::string::npos) {
        while (fixed.back() == '0') fixed.pop_back();
        if (fixed.back() == '.') fixed.pop_back();
    }
    if (fixed == "-0") fixed = "0";
    return fixed;
}

bool TryStrToFloat(std::string_view text, double& value) {
    std::string_view s = FormatsTrimBlanks(text);
    // from_chars accepts a leading minus but not a plus.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    double v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    // The pointer check rejects trailing characters, as in "1.5x"; a value out of double's range
    // fails through ec.
    if (ec != std::errc() || ptr != s.data() + s.size()) return false;
    value = v;
    return true;
}

double StrToFloat(std::string_view text) {
    double v = 0;
    if (!TryStrToFloat(text, v)) throw EConvertError(fmt::format(NotFloatText, text));
    return v;
}

// Accepts decimal, "$1F" and "0x1F", with an optional sign before the prefix. The magnitude is
// parsed unsigned, so the sign has to be taken off first and the range checked afterwards.
bool TryStrToInt64(std::string_view text, long long& value) {
    std::string_view s = FormatsTrimBlanks(text);
    bool negative = false;
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    int base = 10;
    if (!s.empty() && s.front() == '$') {
        base = 16;
        s.remove_prefix(1);
    } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    }
    if (s.empty()) return false;
    unsigned long long u = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), u, base);
    if (ec != std::errc() || ptr != s.data() + s.size()) return false;
    if (base == 16 && !negative) {
        // "$FFFFFFFFFFFFFFFF" therefore gives -1.
        value = static_cast<long long>(u);  // hex texts may spell the full 64-bit pattern
        return true;
    }
    if (negative) {
        // The negative side reaches one further than LLONG_MAX. That last magnitude is mapped to
        // LLONG_MIN directly, because negating it as a long long would overflow.
        if (u > static_cast<unsigned long long>(LLONG_MAX) + 1ULL) return false;
        value =
            u == static_cast<unsigned long long>(LLONG_MAX) + 1ULL ? LLONG_MIN : -static_cast<long long>(u);
    } else {
        if (u > static_cast<unsigned long long>(LLONG_MAX)) return false;
        value = static_cast<long long>(u);
    }
    return true;
}

long long StrToInt64(std::string_view text) {
    long long v = 0;
    if (!TryStrToInt64(text, v)) throw EConvertError(fmt::format(NotIntegerText, text));
    return v;
}

int StrToInt(std::string_view text) {
    long long v = 0;
    // The int range applies to hex too: "$FFFFFFFF" is 4294967295 here, not -1, and raises.
    if (!TryStrToInt64(text, v) || v < INT_MIN || v > INT_MAX)
        throw EConvertError(fmt::format(NotIntegerText, text));
    return static_cast<int>(v);
}

// Walks the pattern by runs of one letter, ignoring case; the run's length selects the form, so
// "d" gives 5, "dd" 05, and longer runs the day's name.
std::string FormatDateTime(std::string_view format, TDateTime value) {
    const TFormatSettings& fs = FormatSettings();
    const TDateTimeParts p = value.Decode();
    std::string out;
    // Tells minutes from months: in "hh:mm" the "mm" is minutes, in "dd.mm" it is the month.
    bool lastWasHour = false;
    size_t i = 0;
    auto count = [&](char c) {
        size_t n = 0;
        while (i + n < format.size() && LowerAscii(format[i + n]) == c) ++n;
        return n;
    };
    while (i < format.size()) {
        const char raw = format[i];
        const char c = LowerAscii(raw);
        if (raw == '\'' || raw == '"') {
            const size_t end = format.find(raw, i + 1);
            // An unclosed quote makes the rest of the pattern literal.
            const size_t stop = end == std::string_view::npos ? format.size() : end;
            out.append(format.substr(i + 1, stop - i - 1));
            i = stop == format.size() ? stop : stop + 1;
            continue;
        }
        size_t n = 0;
        switch (c) {
            case 'd':
                n = count('d');
                if (n == 1)
                    out += std::to_string(p.Day);
                else if (n == 2)
                    out += fmt::format("{:02}", p.Day);
                else if (n == 3)
                    out += fs.ShortDayNames[p.DayOfWeek - 1];
                else
                    out += fs.LongDayNames[p.DayOfWeek - 1];
                lastWasHour = false;
                break;
            case 'm':
                n = count('m');
                // Three or more letters mean a month name even after an hour.
                if (lastWasHour && n <= 2) {
                    out += n == 1 ? std::to_string(p.Minute) : fmt::format("{:02}", p.Minute);
                } else if (n == 1)
                    out += std::to_string(p.Month);
                else if (n == 2)
                    out += fmt::format("{:02}", p.Month);
                else if (n == 3)
                    out += fs.ShortMonthNames[p.Month - 1];
                else
                    out += fs.LongMonthNames[p.Month - 1];
                lastWasHour = false;
                break;
            case 'y':
                n = count('y');
                out += n <= 2 ? fmt::format("{:02}", p.Year % 100) : fmt::format("{:04}", p.Year);
                lastWasHour = false;
                break;
            case 'h':
                n = count('h');
                out += n == 1 ? std::to_string(p.Hour) : fmt::format("{:02}", p.Hour);
                lastWasHour = true;
                break;
            case 'n':
                n = count('n');
                out += n == 1 ? std::to_string(p.Minute) : fmt::format("{:02}", p.Minute);
                lastWasHour = false;
                break;
            case 's':
                n = count('s');
                out += n == 1 ? std::to_string(p.Second) : fmt::format("{:02}", p.Second);
                lastWasHour = false;
                break;
            case 'z':
                n = count('z');
                out += n >= 3 ? fmt::format("{:03}", p.MilliSecond) : std::to_string(p.MilliSecond);
                break;
            case '/':
                n = 1;
                out += fs.DateSeparator;
                break;
            case ':':
                n = 1;
                out += fs.TimeSeparator;
                // "h:mm": the minutes follow the separator
                break;
            default:
                n = 1;
                out += raw;
                // Blanks keep the hour pending, so "h m" still prints minutes; other literal
                // characters end it.
                if (!std::isspace(static_cast<unsigned char>(raw))) lastWasHour = lastWasHour && raw == ':';
                break;
        }
        i += n;
    }
    return out;
}

std::string DateToStr(TDateTime value) {
    return FormatDateTime(FormatSettings().ShortDateFormat, value);
}
std::string TimeToStr(TDateTime value) {
    return FormatDateTime(FormatSettings().LongTimeFormat, value);
}
std::string DateTimeToStr(TDateTime value) {
    const TDateTimeParts p = value.Decode();
    // Midnight prints as the date alone; a single millisecond is enough to bring the time back.
    if (p.Hour == 0 && p.Minute == 0 && p.Second == 0 && p.MilliSecond == 0) return DateToStr(value);
    return DateToStr(value) + " " + TimeToStr(value);
}

// Accepts a date, a time or both; a date alone means midnight.
bool TryStrToDateTime(std::string_view text, TDateTime& value) {
    std::string_view s = FormatsTrimBlanks(text);
    int day = 30, month = 12, year = 1899, hour = 0, minute = 0, second = 0, ms = 0;
    bool hasDate = false, hasTime = false;
    // A date is three numbers separated by the date separator.
    {
        // Works on a copy, so a text such as "12:30" that fails as a date is still whole for the
        // time parse.
        std::string_view t = s;
        int d = 0, m = 0, y = 0;
        if (ParseUInt(t, 2, d) && !t.empty() && t.front() == '.') {
            t.remove_prefix(1);
            if (ParseUInt(t, 2, m) && !t.empty() && t.front() == '.') {
                t.remove_prefix(1);
                std::string_view before = t;
                if (ParseUInt(t, 4, y)) {
                    // Counts the digits typed, not the value: "24" becomes 2024, while "0024"
                    // stays 24.
                    if (before.size() - t.size() <= 2) y += 2000;
                    day = d, month = m, year = y;
                    hasDate = true;
                    s = FormatsTrimBlanks(t);
                }
            }
        }
    }
    if (!s.empty()) {
        if (!ParseUInt(s, 2, hour) || s.empty() || s.front() != ':') return false;
        s.remove_prefix(1);
        if (!ParseUInt(s, 2, minute)) return false;
        if (!s.empty() && s.front() == ':') {
            s.remove_prefix(1);
            if (!ParseUInt(s, 2, second)) return false;
            if (!s.empty() && s.front() == '.') {
                s.remove_prefix(1);
                std::string_view before = s;
                if (!ParseUInt(s, 3, ms)) return false;
                // Scales by the digits given, as a decimal fraction: ".5" is 500 ms and ".05" is
                // 50.
                for (size_t n = before.size() - s.size(); n < 3; ++n) ms *= 10;
            }
        }
        if (!FormatsTrimBlanks(s).empty()) return false;
        hasTime = true;
    }
    if (!hasDate && !hasTime) return false;
    TDateTime r;
    if (!hasDate) {
        // A time alone never reaches TryEncode, so its ranges are checked here.
        if (hour > 23 || minute > 59 || second > 59) return false;
        value = TDateTime((((hour * 60.0 + minute) * 60.0 + second) * 1000.0 + ms) / MSecsPerDay);
        return true;
    }
    if (!TDateTime::TryEncode(year, month, day, hour, minute, second, ms, r)) return false;
    value = r;
    return true;
}

TDateTime StrToDateTime(std::string_view text) {
    TDateTime v;
    if (!TryStrToDateTime(text, v)) throw EConvertError(fmt::format(NotDateTimeText, text));
    return v;
}

}  // namespace orvik
