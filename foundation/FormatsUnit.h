#pragma once
// The process formats: every text the system writes or parses (files, CSV, logs, MQTT text) uses
// them, and none depends on the C locale.
#include <array>
#include <string>
#include <string_view>

#include "foundation/DateTimeUnit.h"

namespace orvik {

struct TFormatSettings {
    char DecimalSeparator = '.';
    std::string ThousandSeparator = "\u00A0";
    char ListSeparator = ';';
    char DateSeparator = '.';
    char TimeSeparator = ':';
    std::string ShortDateFormat = "dd.MM.yyyy";
    std::string LongDateFormat = "d MMMM yyyy 'г.'";
    std::string ShortTimeFormat = "h:mm";
    std::string LongTimeFormat = "h:mm:ss";
    std::string TimeAMString, TimePMString;
    int CurrencyFormat = 1, NegCurrFormat = 5, CurrencyDecimals = 2;
    int TwoDigitYearCenturyWindow = 0;
    std::array<std::string, 12> ShortMonthNames{"янв", "фев", "мар", "апр", "май", "июн",
                                                "июл", "авг", "сен", "окт", "ноя", "дек"};
    std::array<std::string, 12> LongMonthNames{"Январь",   "Февраль", "Март",   "Апрель",
                                               "Май",      "Июнь",    "Июль",   "Август",
                                               "Сентябрь", "Октябрь", "Ноябрь", "Декабрь"};
    std::array<std::string, 7> ShortDayNames{"Вс", "Пн", "Вт", "Ср", "Чт", "Пт", "Сб"};
    std::array<std::string, 7> LongDayNames{"воскресенье", "понедельник", "вторник", "среда",
                                            "четверг",     "пятница",     "суббота"};
};

// The one format record of the process (read-only after start).
const TFormatSettings& FormatSettings();

// Fixes the process formats: numbers never follow the C locale (LC_NUMERIC is "C").
void PrepareDateTimeFormat();

// Numbers: "." decimal separator, 15 significant digits, exponent form "1E20" beyond that range.
std::string FloatToStr(double value);
bool TryStrToFloat(std::string_view text, double& value);
double StrToFloat(std::string_view text);                     // EConvertError on bad text
bool TryStrToInt64(std::string_view text, long long& value);  // decimal, or hex with "$"/"0x"
long long StrToInt64(std::string_view text);                  // EConvertError on bad text
int StrToInt(std::string_view text);                          // EConvertError beyond 32 bits

// Date-time texts with the format tokens d dd ddd dddd m mm mmm mmmm yy yyyy h hh n nn s ss z zzz,
// "mm" after an hour meaning minutes, quoted literals, "/" and ":" as the separators.
std::string FormatDateTime(std::string_view format, TDateTime value);
std::string DateToStr(TDateTime value);      // dd.MM.yyyy
std::string TimeToStr(TDateTime value);      // h:mm:ss
std::string DateTimeToStr(TDateTime value);  // date, then the time unless it is midnight
// Parses "dd.MM.yyyy", "h:mm[:ss[.zzz]]" or both separated by blanks.
bool TryStrToDateTime(std::string_view text, TDateTime& value);
TDateTime StrToDateTime(std::string_view text);  // EConvertError on bad text

}  // namespace orvik
