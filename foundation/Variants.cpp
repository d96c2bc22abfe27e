/*
 * Converts, compares and calculates with values whose type is known only at run time. A value
 * pairs a type code with a storage alternative, and several codes share one alternative, so the
 * helpers switch on the storage index and consult the code for ranges, width and text form.
 * VarAsType is the centre of the conversions: it picks a helper by target type, and the helper
 * returns a result or throws a refusal that quotes the value. Comparison and arithmetic read their
 * operands into TNumber instead, with integers in 128 bits so that signed and unsigned values mix
 * without wrapping. An empty value counts as zero, false or blank text, while null is refused by
 * most conversions, sorts first and spreads through arithmetic.
 */
#include "foundation/Variants.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <ostream>

#include <fmt/format.h>

#include "foundation/AuxilFunctions.h"
#include "foundation/FormatsUnit.h"
#include "foundation/LogQuote.h"

namespace orvik {

namespace {

using Int128 = __int128;

// Powers of two, so exact as doubles. INT64_MAX and UINT64_MAX are not and would round up to
// these, which is why the upper checks use >= against them.
constexpr double Two63 = 9223372036854775808.0;
constexpr double Two64 = 18446744073709551616.0;
// 01.01.0001 .. 31.12.9999: the date-times the calendar code can decode.

[[noreturn]] void InvalidOp() {
    throw EVariantInvalidOpError(VariantTexts::InvalidOp);
}

bool IsIntegerCode(TVarType t) {
    switch (t) {
        case varSmallint:
        case varInteger:
        case varShortInt:
        case varByte:
        case varWord:
        case varLongWord:
        case varInt64:
        case varUInt64:
        case varInt:
        case varUInt:
            return true;
        default:
            return false;
    }
}

// The element types an array may have besides varVariant; empty and null are not among them.
bool IsScalarCode(TVarType t) {
    return IsIntegerCode(t) || t == varSingle || t == varDouble || t == varCurrency || t == varDate ||
           t == varOleStr || t == varBoolean || t == varUnixTime || t == varLocalText;
}

// 128 bits, so that INT64_MIN and UINT64_MAX fit the same type and one comparison serves signed
// and unsigned targets.
struct TIntRange {
    Int128 Min, Max;
};

TIntRange IntegerRange(TVarType t) {
    switch (t) {
        case varSmallint:
            return {INT16_MIN, INT16_MAX};
        case varInteger:
        case varInt:
            return {INT32_MIN, INT32_MAX};
        case varShortInt:
            return {INT8_MIN, INT8_MAX};
        case varByte:
            return {0, UINT8_MAX};
        case varWord:
            return {0, UINT16_MAX};
        case varLongWord:
        case varUInt:
            return {0, UINT32_MAX};
        case varInt64:
            return {INT64_MIN, INT64_MAX};
        // Serves varUInt64, but also any code not listed, so callers must know that the type is an
        // integer one.
        default:
            return {0, UINT64_MAX};
    }
}

double RoundHalfEven(double x) {
    // Halving first sends a tie to the even neighbour: 2.5 becomes 1.25, rounds to 1 and doubles
    // to 2, while 3.5 becomes 1.75, rounds to 2 and gives 4. A plain std::round would turn 2.5
    // into 3.
    if (std::fabs(x - std::trunc(x)) == 0.5) return 2.0 * std::round(x / 2.0);
    return std::round(x);
}

// n / d rounded half to even, d > 0.
Int128 DivRoundHalfEven(Int128 n, Int128 d) {
    Int128 q = n / d;
    Int128 r = n % d;
    // Division truncates toward zero and the remainder takes the sign of n, so the distance to the
    // next integer is measured on its magnitude.
    if (r < 0) r = -r;
    const Int128 twice = 2 * r;
    // The direction comes from n because q may be 0 and have no sign: -6000 / 10000 has q 0 and
    // twice 12000, and must step to -1. On a tie only an odd q moves, so 25000 / 10000 stays 2 and
    // 35000 / 10000 becomes 4.
    if (twice > d || (twice == d && q % 2 != 0)) q += n < 0 ? -1 : 1;
    return q;
}

// Returns a view into the caller's text, valid only as long as that text. Line ends are kept;
// BooleanFromWord strips those itself.
std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string ToText(const TVariant& v);
std::string CurrToStr(Currency c);

// ---- refusals: the value and what is wrong with it ----

// A number as a refusal quotes it: a text as written, without its blanks; anything else as its
// text. Cut as a log line cuts a value.
std::string RefusedNumber(const TVariant& v) {
    if (const auto* text = std::get_if<TVariantTextPtr>(&v.Storage()))
        return LogQuote(TrimBlanks(text->Get()));
    // An array must not reach ToText, which would throw its own cast refusal while this one is
    // still being built.
    if (v.IsNull() || v.IsArray()) return {};
    return LogQuote(ToText(v));
}

// Booleans and date-times are left out because CastError has separate wording for them.
bool IsNumberCode(TVarType t) {
    return IsIntegerCode(t) || t == varSingle || t == varDouble || t == varCurrency;
}

// The tests run from the value to the target: a missing value or an array is reported as such
// whatever type was asked for, and only a text is blamed for its wording. What remains is reported
// as a type that cannot be converted to.
[[noreturn]] void CastError(const TVariant& v, TVarType to) {
    std::string text;
    if (v.IsNull() || v.IsEmpty()) {
        text = VariantTexts::NoValue;
    } else if (v.IsArray()) {
        text = VariantTexts::NotOneValue;
    } else if (to & varArray) {
        text = fmt::sprintf(VariantTexts::NotAnArray, RefusedNumber(v));
    } else if (const auto* given = std::get_if<TVariantTextPtr>(&v.Storage()); given && IsNumberCode(to)) {
        text = fmt::sprintf(VariantTexts::NotANumber, LogQuote(given->Get()));
    } else if (given && (to == varDate || to == varUnixTime)) {
        // The pointer declared in the condition above stays in scope for the later branches and is
        // null when the value is no text.
        text = fmt::sprintf(VariantTexts::NotADate, LogQuote(given->Get()));
    } else if (given && to == varBoolean) {
        text = fmt::sprintf(VariantTexts::NotABoolean, LogQuote(given->Get()));
    } else {
        text = fmt::sprintf(VariantTexts::NoSuchType, static_cast<int>(to & varTypeMask));
    }
    throw EVariantTypeCastError(text);
}

struct TRangeText {
    std::string Min, Max;
};

TRangeText RangeTextOf(TVarType t) {
    if (IsIntegerCode(t)) {
        const TIntRange r = IntegerRange(t);
        // The casts lose nothing: no integer type here has a minimum below INT64_MIN or a maximum
        // above UINT64_MAX.
        return {fmt::format("{}", static_cast<std::int64_t>(r.Min)),
                fmt::format("{}", static_cast<std::uint64_t>(r.Max))};
    }
    switch (t) {
        case varSingle:
            return {FloatToStr(-std::numeric_limits<float>::max()),
                    FloatToStr(std::numeric_limits<float>::max())};
        case varCurrency:
            return {CurrToStr(Currency{INT64_MIN}), CurrToStr(Currency{INT64_MAX})};
        default:  // the date-times
            // MaxDateTime is itself out of range, as ToDateTime tests with <, so the last valid
            // day is one before it.
            return {DateToStr(TDateTime(MinDateTime)), DateToStr(TDateTime(MaxDateTime - 1))};
    }
}

// The target must be an integer, Single, Currency or date-time type; any other code would be
// quoted with the date limits.
[[noreturn]] void OverflowError(const TVariant& v, TVarType to) {
    const TRangeText range = RangeTextOf(to);
    throw EVariantOverflowError(
        fmt::sprintf(VariantTexts::OutOfRange, RefusedNumber(v), range.Min, range.Max));
}

// Arithmetic whose result has no place in the type.
[[noreturn]] void ResultOverflowError(TVarType type) {
    const TRangeText range = RangeTextOf(type);
    throw EVariantOverflowError(fmt::sprintf(VariantTexts::ResultOutOfRange, range.Min, range.Max));
}

// Decimal digits after an optional sign: a whole number however long, so one no type holds is out of
// range, not "no number".
bool IsWholeNumberText(std::string_view text) {
    std::string_view s = TrimBlanks(text);
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
    // The second emptiness test is needed for a lone sign: all_of is true for an empty range, so
    // "-" would otherwise pass as a number.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A number written as text: an integer when it is one (decimal, "$"/"0x" hex, the whole uint64 range),
// else a float in the process formats.
bool TryTextToInteger(std::string_view text, Int128& out) {
    long long v = 0;
    if (TryStrToInt64(text, v)) {
        out = v;
        return true;
    }
    // Reached by decimals above INT64_MAX, such as 9223372036854775808. from_chars takes no
    // leading plus, so it is removed; a minus is refused for an unsigned target, so numbers below
    // INT64_MIN fail here.
    std::string_view s = TrimBlanks(text);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    std::uint64_t u = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), u, 10);
    // from_chars stops at the first non-digit without an error, so "12.5" would read as 12 if the
    // end were not checked. Nothing is written to out on failure.
    if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) return false;
    out = u;
    return true;
}

// v: the value d was read from, as a refusal quotes it.
Int128 DoubleToInteger(double d, const TVariant& v, TVarType to) {
    // NaN has to be caught before the range test, where both comparisons would be false and let it
    // through to the cast.
    if (!std::isfinite(d)) OverflowError(v, to);
    const double r = RoundHalfEven(d);
    // Casting a double outside the integer type's range is undefined, so the widest limits are
    // tested first. The target's own limits come later in VarAsType: 300.0 for varByte passes here
    // as 300 and is refused there.
    if (r < -Two63 || r >= Two64) OverflowError(v, to);
    if (r < 0) return static_cast<std::int64_t>(r);
    return static_cast<std::uint64_t>(r);
}

Int128 CurrencyToInteger(Currency c) {
    // Currency counts in units of 1 / Scale, so 2.5 held as 25000 gives 2 and 3.5 held as 35000
    // gives 4.
    return DivRoundHalfEven(c.Value, Currency::Scale);
}

// The exact integer a scalar stands for, before the range check of the target.
Int128 ToInteger(const TVariant& v, TVarType to) {
    const auto& s = v.Storage();
    // The case numbers are positions in the storage variant: 1 bool, 2 signed, 3 unsigned, 4
    // double, 5 Currency, 6 date-time, 7 text, with arrays left to the default. Reordering the
    // alternatives would silently break this and the other switches on index().
    switch (s.index()) {
        case 0:
            return 0;
        case 1: {
            if (!std::get<bool>(s)) return 0;
            // True is all bits set: -1 signed, the maximum of an unsigned type.
            const TIntRange range = IntegerRange(to);
            // So True becomes -1 for varInteger but 255 for varByte, and passes the range check in
            // both cases.
            return range.Min < 0 ? Int128(-1) : range.Max;
        }
        case 2:
            return std::get<std::int64_t>(s);
        case 3:
            return std::get<std::uint64_t>(s);
        case 4:
            return DoubleToInteger(std::get<double>(s), v, to);
        case 5:
            return CurrencyToInteger(std::get<Currency>(s));
        case 6:
            // Rounds like any real, so day 45000.75 gives 45001 and not the day it falls in.
            return DoubleToInteger(std::get<TDateTime>(s).Value(), v, to);
        case 7: {
            const std::string& text = std::get<TVariantTextPtr>(s).Get();
            Int128 i = 0;
            // The integer reading comes first because a double would lose the low digits of long
            // numbers. The float reading then takes forms such as "12.7", which rounds to 13.
            if (TryTextToInteger(text, i)) return i;
            double d = 0;
            if (TryStrToFloat(text, d)) return DoubleToInteger(d, v, to);
            // Digits that neither reading accepted are still a number, so the refusal names the
            // limits.
            if (IsWholeNumberText(text)) OverflowError(v, to);
            CastError(v, to);
        }
        default:
            CastError(v, to);
    }
}

double ToDouble(const TVariant& v, TVarType to) {
    const auto& s = v.Storage();
    switch (s.index()) {
        case 0:
            return 0;
        case 1:
            // The same -1 that ToInteger gives for a signed type, so True has one numeric value
            // for reals too.
            return std::get<bool>(s) ? -1.0 : 0.0;
        case 2:
            // Beyond 2^53 the nearest double is taken: 9007199254740993 becomes 9007199254740992.
            return static_cast<double>(std::get<std::int64_t>(s));
        case 3:
            return static_cast<double>(std::get<std::uint64_t>(s));
        case 4:
            return std::get<double>(s);
        case 5:
            return std::get<Currency>(s).ToDouble();
        case 6:
            return std::get<TDateTime>(s).Value();
        case 7: {
            double d = 0;
            if (TryStrToFloat(std::get<TVariantTextPtr>(s).Get(), d)) return d;
            CastError(v, to);
        }
        default:
            CastError(v, to);
    }
}

// Plain decimal text read exactly into ten-thousandths (a double would lose the last digits of large
// amounts); false for any other form, which then goes through the float reading.
bool TryTextToCurrency(std::string_view text, Currency& out, const TVariant& from) {
    std::string_view s = TrimBlanks(text);
    bool negative = false;
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // Gathers the digits up to the fourth decimal; the fifth decides the rounding, and later ones
    // only tell whether a 5 is an exact tie. "1.00005" gives 10000 units with half set and stays
    // there, being even; "1.000051" sets sticky and gives 10001; "1.00015" is a tie on the odd
    // 10001 and gives 10002.
    Int128 units = 0;
    int decimals = -1;  // digits taken after the point; -1 before it
    bool anyDigit = false, roundUp = false, half = false, sticky = false;
    for (char ch : s) {
        // A second point fails this test, falls to the digit check and has the text refused.
        if (ch == '.' && decimals < 0) {
            decimals = 0;
            continue;
        }
        if (ch < '0' || ch > '9') return false;
        anyDigit = true;
        if (decimals < 4) {
            units = units * 10 + (ch - '0');
            // Checked at each digit so that a long text cannot overflow 128 bits. One more than
            // INT64_MAX is let through because the negative side reaches that magnitude.
            if (units > Int128(INT64_MAX) + 1) OverflowError(from, varCurrency);
            if (decimals >= 0) ++decimals;
        } else if (decimals == 4) {
            half = ch == '5';
            roundUp = ch > '5';
            decimals = 5;
        } else if (ch != '0') {
            sticky = true;
        }
    }
    if (!anyDigit) return false;
    // Fills up to four decimals: "12.5" has units 125 and decimals 1, and three more tens make
    // 125000. A text without a point still has -1, which counts as 0.
    for (int d = std::max(decimals, 0); d < 4; ++d) units *= 10;
    if (roundUp || (half && (sticky || units % 2 != 0))) ++units;
    if (negative) units = -units;
    // The final check must follow the padding, the rounding and the sign, as each can move the
    // units across a limit.
    if (units < INT64_MIN || units > INT64_MAX) OverflowError(from, varCurrency);
    out = Currency{static_cast<std::int64_t>(units)};
    return true;
}

Currency ToCurrency(const TVariant& v) {
    const auto& s = v.Storage();
    switch (s.index()) {
        case 0:
            return {};
        case 5:
            return std::get<Currency>(s);
        case 7: {
            Currency c;
            // Forms the exact reader does not know, such as "1e3", go on to the float reading at
            // the end.
            if (TryTextToCurrency(std::get<TVariantTextPtr>(s).Get(), c, v)) return c;
            break;
        }
        case 1:
        case 2:
        case 3: {
            // The type passed here only settles that True counts as -1; it does not limit the
            // value, so an unsigned 64-bit number arrives whole. Its product with the scale fits
            // easily in 128 bits.
            const Int128 scaled = ToInteger(v, varInt64) * Currency::Scale;
            if (scaled < INT64_MIN || scaled > INT64_MAX) OverflowError(v, varCurrency);
            return Currency{static_cast<std::int64_t>(scaled)};
        }
        default:
            break;
    }
    const double d = ToDouble(v, varCurrency);
    // FromDouble can quote only the double it was given. Its refusal is replaced so that the
    // message shows the original value, for a text the way it was written.
    try {
        return Currency::FromDouble(d);
    } catch (const EVariantOverflowError&) {
        OverflowError(v, varCurrency);
    }
}

TDateTime ToDateTime(const TVariant& v, TVarType to) {
    if (const auto* text = std::get_if<TVariantTextPtr>(&v.Storage())) {
        TDateTime dt;
        // A text is read only as a date-time and does not fall back to the day number below.
        if (!TryStrToDateTime(text->Get(), dt)) CastError(v, to);
        return dt;
    }
    const double d = ToDouble(v, to);
    // Written as a negated range so that NaN, for which both comparisons are false, is refused as
    // well.
    if (!(d >= MinDateTime && d < MaxDateTime)) OverflowError(v, to);
    return TDateTime(d);
}

bool ToBool(const TVariant& v) {
    const auto& s = v.Storage();
    switch (s.index()) {
        case 0:
            return false;
        case 1:
            return std::get<bool>(s);
        case 2:
            return std::get<std::int64_t>(s) != 0;
        case 3:
            return std::get<std::uint64_t>(s) != 0;
        case 4:
            // NaN differs from zero and therefore counts as true.
            return std::get<double>(s) != 0;
        case 5:
            return std::get<Currency>(s).Value != 0;
        case 6:
            return std::get<TDateTime>(s).Value() != 0;
        case 7:
            // Only the listed words are taken: the text "2" is refused, although the number 2 is
            // true.
            if (const std::optional<bool> flag = BooleanFromWord(std::get<TVariantTextPtr>(s).Get()))
                return *flag;
            CastError(v, varBoolean);
        default:
            CastError(v, varBoolean);
    }
}

// A Single holds a float: its text is the shortest one that reads back as that float, so 0.1f is "0.1".
std::string SingleToStr(double d) {
    if (!std::isfinite(d)) return FloatToStr(d);
    char buf[64];
    // A float widened to double shows its binary error: 0.1f is 0.10000000149011612. The shortest
    // form is made from the float, "0.1", and read back as a double so that FloatToStr does the
    // final formatting.
    auto res = std::to_chars(buf, buf + sizeof buf, static_cast<float>(d));
    double shortest = d;
    std::from_chars(buf, res.ptr, shortest);
    return FloatToStr(shortest);
}

std::string CurrToStr(Currency c) {
    const bool negative = c.Value < 0;
    // Negated as unsigned because INT64_MIN has no positive counterpart in 64 signed bits. Its
    // magnitude comes out as 9223372036854775808 and prints as -922337203685477.5808.
    const std::uint64_t magnitude =
        negative ? ~static_cast<std::uint64_t>(c.Value) + 1 : static_cast<std::uint64_t>(c.Value);
    std::string text = fmt::format("{}{}", negative ? "-" : "", magnitude / Currency::Scale);
    if (const std::uint64_t frac = magnitude % Currency::Scale; frac != 0) {
        // Padding keeps the zeros after the point: 10500 units leave 500, written "0500" and
        // trimmed to "05", which gives 1.05. The trimming ends because frac is not 0.
        std::string digits = fmt::format("{:04}", frac);
        while (digits.back() == '0') digits.pop_back();
        text += "." + digits;
    }
    return text;
}

std::string ToText(const TVariant& v) {
    const auto& s = v.Storage();
    switch (s.index()) {
        case 0:
            return {};
        case 1:
        case 2:
        case 3: {
            char buffer[24];
            // Copied into a string because the view may point into the local buffer.
            return std::string(VarOrdinalText(v, buffer));
        }
        case 4:
            // Single and Double share the double storage, so only the type code tells which text
            // form applies.
            return v.Type() == varSingle ? SingleToStr(std::get<double>(s)) : FloatToStr(std::get<double>(s));
        case 5:
            return CurrToStr(std::get<Currency>(s));
        case 6:
            return DateTimeToStr(std::get<TDateTime>(s));
        case 7:
            return std::get<TVariantTextPtr>(s).Get();
        default:
            CastError(v, varOleStr);
    }
}

TVarType NormalType(TVarType t) {
    // A request for varString, alone or as an array element, is turned into varOleStr before types
    // are compared, so a value that is already varOleStr counts as matching.
    if ((t & ~varArray) == varString) return static_cast<TVarType>((t & varArray) | varOleStr);
    return t;
}

}  // namespace

Currency Currency::FromDouble(double value) {
    if (!std::isfinite(value)) OverflowError(TVariant(value), varCurrency);
    const double r = RoundHalfEven(value * Scale);
    // Tests the scaled number, so it also catches a product that became infinite, as with 1e308.
    if (r < -Two63 || r >= Two63) OverflowError(TVariant(value), varCurrency);
    return Currency{static_cast<std::int64_t>(r)};
}

// Null has the same blank storage as an empty value and differs only in its type code, so code
// that switches on the storage index must test IsNull first or it will treat null as zero.
TVariant TVariant::Null() {
    TVariant v;
    v.FType = varNull;
    return v;
}

TVariant TVariant::Array(TVarType elementType, std::vector<TVariant> items) {
    elementType = NormalType(elementType);
    if (elementType != varVariant && !IsScalarCode(elementType))
        throw EVariantTypeCastError(fmt::sprintf(VariantTexts::NoSuchType, static_cast<int>(elementType)));
    // Gives every item the declared element type; the first one that cannot be converted, null
    // included, throws and no array is made. A varVariant array skips this and keeps items of
    // mixed types, nulls and nested arrays.
    if (elementType != varVariant)
        for (auto& item : items) item = VarAsType(item, elementType);
    return TVariant(static_cast<TVarType>(varArray | elementType), TVariantArrayPtr(std::move(items)));
}

TVariant TVariant::FromBytes(std::span<const std::uint8_t> bytes) {
    std::vector<TVariant> items(bytes.begin(), bytes.end());
    return TVariant(varArray | varByte, TVariantArrayPtr(std::move(items)));
}

namespace {

// The value as the type asked for, held as T. One already of that type is read in place: VarAsType
// would copy it to return it.
template <class T>
T ReadAs(const TVariant& value, TVarType type) {
    // Both the alternative and the code must match, as an Integer and an Int64 are both held as
    // int64_t. T must be the alternative VarAsType uses for the type, otherwise the std::get below
    // throws.
    if (const auto* p = std::get_if<T>(&value.Storage()); p && value.Type() == type) return *p;
    return std::get<T>(VarAsType(value, type).Storage());
}

}  // namespace

std::int64_t TVariant::AsInt64() const {
    return ReadAs<std::int64_t>(*this, varInt64);
}
std::uint64_t TVariant::AsUInt64() const {
    return ReadAs<std::uint64_t>(*this, varUInt64);
}
std::int32_t TVariant::AsInteger() const {
    // varInteger is held in 64 bits but limited to the 32-bit range by the conversion, so the cast
    // drops nothing.
    return static_cast<std::int32_t>(ReadAs<std::int64_t>(*this, varInteger));
}
double TVariant::AsDouble() const {
    return ReadAs<double>(*this, varDouble);
}
bool TVariant::AsBool() const {
    return ReadAs<bool>(*this, varBoolean);
}
Currency TVariant::AsCurrency() const {
    return ReadAs<Currency>(*this, varCurrency);
}
TDateTime TVariant::AsDateTime() const {
    return ReadAs<TDateTime>(*this, varDate);
}
std::string TVariant::AsString() const {
    // Takes varLocalText in place too, though its code differs from varOleStr. Null goes on to the
    // conversion and throws, unlike in VarToStr.
    if (const auto* text = std::get_if<TVariantTextPtr>(&FValue)) return text->Get();
    return std::get<TVariantTextPtr>(VarAsType(*this, varOleStr).FValue).Get();
}

const std::vector<TVariant>& TVariant::ArrayItems() const {
    // The caller gets a reference into this value's storage and must not keep it longer than that
    // storage lives.
    if (const auto* items = std::get_if<TVariantArrayPtr>(&FValue)) return **items;
    CastError(*this, varArray | varVariant);
}

std::vector<std::uint8_t> TVariant::AsBytes() const {
    std::vector<std::uint8_t> bytes;
    // Items are converted one at a time, so arrays of other element types work as long as every
    // item fits 0 to 255; an item of 256 throws.
    for (const TVariant& item : ArrayItems())
        bytes.push_back(static_cast<std::uint8_t>(std::get<std::uint64_t>(VarAsType(item, varByte).FValue)));
    return bytes;
}

// Strict equality: the type codes must match, so Integer 1 and Int64 1 differ here although
// VarSameValue calls them the same. Array items are compared by the same strict rule.
bool operator==(const TVariant& a, const TVariant& b) {
    if (a.FType != b.FType) return false;
    const auto* x = std::get_if<TVariantArrayPtr>(&a.FValue);
    const auto* y = std::get_if<TVariantArrayPtr>(&b.FValue);
    if (x && y) return **x == **y;
    return a.FValue == b.FValue;
}

TVarType VarType(const TVariant& value) {
    return value.Type();
}
bool VarIsNull(const TVariant& value) {
    return value.IsNull();
}
bool VarIsEmpty(const TVariant& value) {
    return value.IsEmpty();
}
bool VarIsArray(const TVariant& value) {
    return value.IsArray();
}
bool VarIsOrdinal(const TVariant& value) {
    return value.Type() == varBoolean || IsIntegerCode(value.Type());
}
bool VarIsFloat(const TVariant& value) {
    const TVarType t = value.Type();
    return t == varSingle || t == varDouble || t == varCurrency;
}
// Boolean counts as numeric by way of VarIsOrdinal; date-times and texts that hold a number do
// not.
bool VarIsNumeric(const TVariant& value) {
    return VarIsOrdinal(value) || VarIsFloat(value);
}
bool VarIsStr(const TVariant& value) {
    return value.Type() == varOleStr || value.Type() == varLocalText;
}

TVariant VarAsType(const TVariant& value, TVarType type) {
    type = NormalType(type);
    if (value.Type() == type) return value;
    // Any value may become empty or null, so these two targets are served before null and arrays
    // are refused.
    if (type == varEmpty) return TVariant();
    if (type == varNull) return TVariant::Null();
    if (value.IsNull()) CastError(value, type);

    if (type & varArray) {
        const TVarType element = type & varTypeMask;
        // The mask test also refuses a target with flag bits other than the array one.
        if (!value.IsArray() || (type & ~(varArray | varTypeMask)) != 0) CastError(value, type);
        return TVariant::Array(element, value.ArrayItems());
    }
    if (value.IsArray()) CastError(value, type);

    if (IsIntegerCode(type)) {
        // The exact 128-bit value is tested before it is narrowed, so -1 for varByte is refused
        // instead of turning into 255.
        const Int128 i = ToInteger(value, type);
        const TIntRange range = IntegerRange(type);
        if (i < range.Min || i > range.Max) OverflowError(value, type);
        // Signed types are held as int64_t and unsigned ones as uint64_t; ReadAs and the byte
        // reading in AsBytes depend on this split.
        if (range.Min < 0) return TVariant(type, static_cast<std::int64_t>(i));
        return TVariant(type, static_cast<std::uint64_t>(i));
    }
    switch (type) {
        case varSingle: {
            const double d = ToDouble(value, type);
            // Infinity and NaN pass, since a float can hold them, but casting a finite double
            // beyond the float range is undefined.
            if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max())
                OverflowError(value, type);
            // The trip through float drops the digits a Single cannot keep, so the stored double
            // always equals some float.
            return TVariant(type, static_cast<double>(static_cast<float>(d)));
        }
        case varDouble:
            return TVariant(type, ToDouble(value, type));
        case varCurrency:
            return TVariant(type, ToCurrency(value));
        case varDate:
        case varUnixTime:
            return TVariant(type, ToDateTime(value, type));
        case varOleStr:
        case varLocalText:
            return TVariant(type, TVariantTextPtr(ToText(value)));
        case varBoolean:
            return TVariant(type, ToBool(value));
        default:
            CastError(value, type);
    }
}

TVariant VarAsTypeUnrounded(const TVariant& value, TVarType type) {
    // Ordinals have no fraction, and null and arrays are left for VarAsType to refuse. Reals,
    // Currency, date-times and texts are checked: 2.5 for varInteger throws here, where VarAsType
    // would round it to 2.
    if (IsIntegerCode(NormalType(type)) && !value.IsNull() && !value.IsArray() && !VarIsOrdinal(value)) {
        // A text that reads as no real is left to the conversion, which says why.
        double d = 0;
        const auto* text = std::get_if<TVariantTextPtr>(&value.Storage());
        const bool read = text ? TryStrToFloat(text->Get(), d) : (d = ToDouble(value, type), true);
        if (read && std::isfinite(d) && d != std::trunc(d))
            throw EVariantFractionError(fmt::sprintf(VariantTexts::Fraction, RefusedNumber(value)));
    }
    return VarAsType(value, type);
}

std::optional<bool> BooleanFromWord(std::string_view text) {
    // The words in lower case; a letter of either alphabet is lowered before it is compared.
    static constexpr std::pair<std::u32string_view, bool> Words[] = {
        {U"1", true},   {U"0", false}, {U"true", true}, {U"false", false}, {U"yes", true},
        {U"no", false}, {U"on", true}, {U"off", false}, {U"да", true},     {U"нет", false}};
    // A line end too: a peer's text piped from a file or an echo ends with one.
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return std::nullopt;
    text = text.substr(first, text.find_last_not_of(" \t\r\n") + 1 - first);
    // The size is in bytes: each of the three Cyrillic letters takes two in UTF-8.
    if (text.size() > 6) return std::nullopt;  // "нет" is the longest: a long text is not read through
    std::u32string lowered;
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t c = NextUtf8CodePoint(text, pos);
        if (c >= U'A' && c <= U'Z') c += U'a' - U'A';
        // Covers the 32 consecutive capitals; Ё lies outside that block, and no word in the list
        // contains it.
        if (c >= U'А' && c <= U'Я') c += U'а' - U'А';
        lowered.push_back(c);
    }
    for (const auto& [word, flag] : Words)
        if (lowered == word) return flag;
    return std::nullopt;
}

// Only the integer reading can return a value; the later steps just choose the refusal. With
// limits 0 and 100, "7" returns 7, "150" is out of range, "2.5" has a fraction, "7.0" is whole but
// not in integer form, and "abc" is no number.
std::int64_t TextAsInteger(std::string_view text, std::int64_t lo, std::int64_t hi) {
    // The text is copied only for a refusal: an import reads many fields.
    auto outOfRange = [&] {
        return EConvertError(fmt::sprintf(VariantTexts::OutOfRange, RefusedNumber(TVariant(text)),
                                          fmt::format("{}", lo), fmt::format("{}", hi)));
    };
    long long v = 0;
    if (TryStrToInt64(text, v)) {
        if (v < lo || v > hi) throw outOfRange();
        return v;
    }
    if (IsWholeNumberText(text)) throw outOfRange();  // beyond 64 bits
    double d = 0;
    if (!TryStrToFloat(text, d) || std::isnan(d))
        throw EConvertError(fmt::sprintf(VariantTexts::NotANumber, LogQuote(text)));
    if (std::isinf(d)) throw outOfRange();
    if (d != std::trunc(d))
        throw EConvertError(fmt::sprintf(VariantTexts::Fraction, RefusedNumber(TVariant(text))));
    if (d < static_cast<double>(lo) || d > static_cast<double>(hi)) throw outOfRange();
    throw EConvertError(fmt::sprintf(VariantTexts::NotAnIntegerForm, LogQuote(text)));
}

// Null gives a blank text here, where AsString throws; an array is still refused by ToText.
std::string VarToStr(const TVariant& value) {
    if (value.IsNull()) return {};
    return ToText(value);
}

// Except for a Boolean, the view points into the caller's buffer and is valid only while that
// exists. The longest result, -9223372036854775808, takes 20 characters, so 24 suffice and the
// to_chars error code is not examined. Storage that is no ordinal gives an empty view.
std::string_view VarOrdinalText(const TVariant& value, char (&buffer)[24]) {
    const TVariant::TStorage& s = value.Storage();
    if (const bool* flag = std::get_if<bool>(&s)) return *flag ? "True" : "False";
    char* end = buffer;
    if (const std::int64_t* i = std::get_if<std::int64_t>(&s))
        end = std::to_chars(buffer, buffer + sizeof buffer, *i).ptr;
    else if (const std::uint64_t* u = std::get_if<std::uint64_t>(&s))
        end = std::to_chars(buffer, buffer + sizeof buffer, *u).ptr;
    return {buffer, static_cast<std::size_t>(end - buffer)};
}

std::string VarTypeAsText(TVarType type) {
    if (type & varArray) return "Array " + VarTypeAsText(type & varTypeMask);
    switch (type) {
        case varEmpty:
            return "Empty";
        case varNull:
            return "Null";
        case varSmallint:
            return "Smallint";
        case varInteger:
            return "Integer";
        case varSingle:
            return "Single";
        case varDouble:
            return "Double";
        case varCurrency:
            return "Currency";
        case varDate:
            return "Date";
        case varOleStr:
            return "OleStr";
        // The codes written as bare numbers are only named here; VarAsType has no case for them
        // and refuses them as a target.
        case 9:
            return "Dispatch";
        case 10:
            return "Error";
        case varBoolean:
            return "Boolean";
        case varVariant:
            return "Variant";
        case 13:
            return "Unknown";
        case 14:
            return "Decimal";
        case varShortInt:
            return "ShortInt";
        case varByte:
            return "Byte";
        case varWord:
            return "Word";
        case varLongWord:
            return "LongWord";
        case varInt64:
            return "Int64";
        case varUInt64:
            return "UInt64";
        case varInt:
            return "Int";
        case varUInt:
            return "UInt";
        case varString:
            return "String";
        case varUnixTime:
            return "UnixTime";
        case varLocalText:
            return "LocalText";
        default:
            // An unknown code is shown in hex with at least four digits, so 4660 gives "$1234".
            return fmt::format("${:04X}", type);
    }
}

namespace {

// One numeric operand of a comparison or of arithmetic.
struct TNumber {
    // Kind tells which of Int, Cur and Dbl is in use. nkDate shares Dbl with nkDouble and is kept
    // apart so that Arithmetic can return a date.
    enum TKind { nkInt, nkCurrency, nkDouble, nkDate } Kind = nkInt;
    Int128 Int = 0;
    Currency Cur;
    double Dbl = 0;
    bool Wide = false;  // a 64-bit integer code took part

    double AsDouble() const {
        switch (Kind) {
            case nkInt:
                return static_cast<double>(Int);
            case nkCurrency:
                return Cur.ToDouble();
            default:
                return Dbl;
        }
    }
};

TNumber NumberOf(const TVariant& v, TVarType to) {
    TNumber n;
    const auto& s = v.Storage();
    switch (s.index()) {
        case 0:
            // An empty value stays at the defaults and takes part as the integer 0.
            break;
        case 1:
            n.Int = std::get<bool>(s) ? -1 : 0;
            break;
        case 2:
            n.Int = std::get<std::int64_t>(s);
            // The storage is 64 bits wide for the small types as well, so the width has to come
            // from the type code.
            n.Wide = v.Type() == varInt64;
            break;
        case 3:
            n.Int = std::get<std::uint64_t>(s);
            n.Wide = v.Type() == varUInt64;
            break;
        case 4:
            n.Kind = TNumber::nkDouble;
            n.Dbl = std::get<double>(s);
            break;
        case 5:
            n.Kind = TNumber::nkCurrency;
            n.Cur = std::get<Currency>(s);
            break;
        case 6:
            n.Kind = TNumber::nkDate;
            n.Dbl = std::get<TDateTime>(s).Value();
            break;
        case 7: {
            const std::string& text = std::get<TVariantTextPtr>(s).Get();
            if (TryTextToInteger(text, n.Int)) {
                // A text has no integer code, so its size decides: "5" counts as narrow and
                // "3000000000" as wide.
                n.Wide = n.Int < INT32_MIN || n.Int > INT32_MAX;
                break;
            }
            n.Kind = TNumber::nkDouble;
            if (!TryStrToFloat(text, n.Dbl)) CastError(v, to);
            break;
        }
        default:
            InvalidOp();
    }
    return n;
}

TVariantRelationship Relate(const auto& a, const auto& b) {
    if (a < b) return TVariantRelationship::vrLessThan;
    if (b < a) return TVariantRelationship::vrGreaterThan;
    if (a == b) return TVariantRelationship::vrEqual;
    return TVariantRelationship::vrNotEqual;  // NaN
}

}  // namespace

TVariantRelationship VarCompareValue(const TVariant& a, const TVariant& b) {
    using enum TVariantRelationship;
    // Null sorts below any other value and equals another null, so the comparison needs no number
    // or text from it.
    if (a.IsNull() || b.IsNull()) {
        if (a.IsNull() && b.IsNull()) return vrEqual;
        return a.IsNull() ? vrLessThan : vrGreaterThan;
    }
    if (a.IsArray() || b.IsArray()) {
        // Arrays have no order, only equal or not equal. Their items go through VarSameValue, so
        // an Integer 1 matches a Double 1.0.
        if (!a.IsArray() || !b.IsArray()) return vrNotEqual;
        const auto& x = a.ArrayItems();
        const auto& y = b.ArrayItems();
        if (x.size() != y.size()) return vrNotEqual;
        for (size_t i = 0; i < x.size(); ++i)
            if (!VarSameValue(x[i], y[i])) return vrNotEqual;
        return vrEqual;
    }
    const auto* sa = std::get_if<TVariantTextPtr>(&a.Storage());
    const auto* sb = std::get_if<TVariantTextPtr>(&b.Storage());
    // Texts compare character by character, case included, so "10" comes before "9". An empty
    // value stands in as a blank text, and two empty values are equal.
    if ((sa || a.IsEmpty()) && (sb || b.IsEmpty())) {
        const std::string empty;
        const int c = (sa ? sa->Get() : empty).compare(sb ? sb->Get() : empty);
        return c < 0 ? vrLessThan : c > 0 ? vrGreaterThan : vrEqual;
    }
    // A text against a Boolean or a date-time reads as that type; against a number as a number.
    if (sa && (b.Type() == varBoolean || std::holds_alternative<TDateTime>(b.Storage())))
        return VarCompareValue(VarAsType(a, b.Type()), b);
    // A text that cannot be read as the other side's type makes the comparison throw. The
    // recursion stops after one step because neither side is a text any more.
    if (sb && (a.Type() == varBoolean || std::holds_alternative<TDateTime>(a.Storage())))
        return VarCompareValue(a, VarAsType(b, a.Type()));

    const TNumber x = NumberOf(a, varDouble);
    const TNumber y = NumberOf(b, varDouble);
    if (x.Kind == TNumber::nkInt && y.Kind == TNumber::nkInt) return Relate(x.Int, y.Int);
    const bool exact = (x.Kind == TNumber::nkInt || x.Kind == TNumber::nkCurrency) &&
                       (y.Kind == TNumber::nkInt || y.Kind == TNumber::nkCurrency);
    // Integers are scaled up to Currency units so that nothing is rounded: Integer 3 becomes 30000
    // against the 29999 of 2.9999. A 64-bit integer times the scale stays well within 128 bits.
    if (exact) {
        const Int128 p = x.Kind == TNumber::nkInt ? x.Int * Currency::Scale : Int128(x.Cur.Value);
        const Int128 q = y.Kind == TNumber::nkInt ? y.Int * Currency::Scale : Int128(y.Cur.Value);
        return Relate(p, q);
    }
    // Once a real takes part, both sides become doubles, so Int64 9007199254740993 equals Double
    // 9007199254740992.
    return Relate(x.AsDouble(), y.AsDouble());
}

bool VarSameValue(const TVariant& a, const TVariant& b) {
    // Nearly every call is a tag's value against its last one, of the same type and held as a
    // plain number: equal exactly when the numbers are, as the full comparison finds.
    if (a.Type() == b.Type() && !a.IsArray()) {
        const auto& x = a.Storage();
        const auto& y = b.Storage();
        if (x.index() == y.index()) {
            if (const auto* p = std::get_if<std::int64_t>(&x)) return *p == std::get<std::int64_t>(y);
            if (const auto* p = std::get_if<std::uint64_t>(&x)) return *p == std::get<std::uint64_t>(y);
            // NaN is not the same value as itself, which agrees with the vrNotEqual of the full
            // comparison.
            if (const auto* p = std::get_if<double>(&x)) return *p == std::get<double>(y);
            if (const auto* p = std::get_if<bool>(&x)) return *p == std::get<bool>(y);
        }
    }
    // Stricter than VarCompareValue, which finds an empty value equal to 0 and to a blank text;
    // here it matches only another empty value.
    if (a.IsEmpty() || b.IsEmpty()) return a.IsEmpty() && b.IsEmpty();
    if (a.IsNull() || b.IsNull()) return a.IsNull() && b.IsNull();
    return VarCompareValue(a, b) == TVariantRelationship::vrEqual;
}

namespace {

TVariant Arithmetic(char op, const TVariant& a, const TVariant& b) {
    // Tested before arrays, so null combined with an array gives null and no refusal.
    if (a.IsNull() || b.IsNull()) return TVariant::Null();
    if (a.IsArray() || b.IsArray()) InvalidOp();
    // Only + on two texts joins them: "2" + "3" is "23", while "2" - "3" gives -1 and "2" plus the
    // Integer 3 gives 5.
    if (op == '+' && std::holds_alternative<TVariantTextPtr>(a.Storage()) &&
        std::holds_alternative<TVariantTextPtr>(b.Storage()))
        return TVariant(a.AsString() + b.AsString());

    const TNumber x = NumberOf(a, varDouble);
    const TNumber y = NumberOf(b, varDouble);
    auto real = [op](double p, double q) {
        switch (op) {
            case '+':
                return p + q;
            case '-':
                return p - q;
            case '*':
                return p * q;
            default:
                // Thrown for integer and Currency operands too, as all division goes through here;
                // otherwise the result would be an infinity or NaN.
                if (q == 0) throw EZeroDivide(VariantTexts::ZeroDivide);
                return p / q;
        }
    };
    const bool date = x.Kind == TNumber::nkDate || y.Kind == TNumber::nkDate;
    // The conversion puts the date type back on the sum and refuses a result outside the calendar
    // range.
    if (date && (op == '+' || op == '-'))
        return VarAsType(TVariant(real(x.AsDouble(), y.AsDouble())), varDate);
    // Division gives a Double even for integers that divide evenly, so 6 / 2 is 3.0. A date
    // multiplied or divided loses its date type here.
    if (op == '/' || date || x.Kind == TNumber::nkDouble || y.Kind == TNumber::nkDouble)
        return TVariant(real(x.AsDouble(), y.AsDouble()));

    if (x.Kind == TNumber::nkCurrency || y.Kind == TNumber::nkCurrency) {
        auto scaled = [](const TNumber& n) {
            return n.Kind == TNumber::nkCurrency ? Int128(n.Cur.Value) : n.Int * Currency::Scale;
        };
        const Int128 p = scaled(x), q = scaled(y);
        Int128 r = 0;
        if (op == '*') {
            // Both factors carry the scale, so the product carries it twice and one division
            // removes it: 1.5 * 2 is 15000 * 20000 = 300000000, and dividing by 10000 gives 30000,
            // or 3. An unsigned 64-bit factor can push the product past 128 bits before that
            // division.
            if (__builtin_mul_overflow(p, q, &r)) ResultOverflowError(varCurrency);
            r = DivRoundHalfEven(r, Currency::Scale);
        } else {
            r = op == '+' ? p + q : p - q;
        }
        if (r < INT64_MIN || r > INT64_MAX) ResultOverflowError(varCurrency);
        return TVariant(Currency{static_cast<std::int64_t>(r)});
    }

    // Integers widen instead of wrapping: Integer, then Int64, then UInt64, then Double.
    Int128 r = 0;
    // Two factors near UINT64_MAX exceed even signed 128 bits; r is then unusable and the product
    // is taken in doubles.
    if (op == '*' && __builtin_mul_overflow(x.Int, y.Int, &r))
        return TVariant(real(x.AsDouble(), y.AsDouble()));
    if (op != '*') r = op == '+' ? x.Int + y.Int : x.Int - y.Int;
    // A 64-bit operand keeps the result from shrinking: Integer 2 + 3 is an Integer, but Int64 2 +
    // Integer 3 stays Int64. Two Integers leave 32 bits only when they must, as 2147483647 + 1
    // does.
    if (!x.Wide && !y.Wide && r >= INT32_MIN && r <= INT32_MAX) return TVariant(static_cast<std::int32_t>(r));
    if (r >= INT64_MIN && r <= INT64_MAX) return TVariant(static_cast<std::int64_t>(r));
    // Only results above INT64_MAX get here as positives; those below INT64_MIN fail the first
    // test and end as a Double.
    if (r >= 0 && r <= UINT64_MAX) return TVariant(static_cast<std::uint64_t>(r));
    return TVariant(static_cast<double>(r));
}

}  // namespace

TVariant operator+(const TVariant& a, const TVariant& b) {
    return Arithmetic('+', a, b);
}
TVariant operator-(const TVariant& a, const TVariant& b) {
    return Arithmetic('-', a, b);
}
TVariant operator*(const TVariant& a, const TVariant& b) {
    return Arithmetic('*', a, b);
}
TVariant operator/(const TVariant& a, const TVariant& b) {
    return Arithmetic('/', a, b);
}

// Has the signature googletest looks up to show a value in a failed assertion. An Integer array of
// 1 and 2 prints as Array Integer [Integer "1", Integer "2"]; null and empty print their type name
// alone, which keeps them apart from a blank text.
void PrintTo(const TVariant& value, std::ostream* os) {
    *os << VarTypeAsText(value.Type());
    if (value.IsArray()) {
        *os << " [";
        const char* sep = "";
        for (const TVariant& item : value.ArrayItems()) {
            *os << sep;
            PrintTo(item, os);
            sep = ", ";
        }
        *os << "]";
    } else if (!value.IsNull() && !value.IsEmpty()) {
        *os << " \"" << VarToStr(value) << "\"";
    }
}

}  // namespace orvik
