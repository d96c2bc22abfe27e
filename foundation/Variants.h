#pragma once
// The value type of every tag, setting and payload: a variant type code plus the value held in the
// widest C++ form of its family. Conversions follow the rules clients of the OPC world expect
// (Null strict, banker's rounding to integers, True = -1) and the process formats for texts.
#include <compare>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "foundation/DateTimeUnit.h"
#include "foundation/Exceptions.h"
#include "foundation/SharedBox.h"

namespace orvik {

using TVarType = std::uint16_t;

constexpr TVarType varEmpty = 0;
constexpr TVarType varNull = 1;
constexpr TVarType varSmallint = 2;  // int16
constexpr TVarType varInteger = 3;   // int32
constexpr TVarType varSingle = 4;
constexpr TVarType varDouble = 5;
constexpr TVarType varCurrency = 6;
constexpr TVarType varDate = 7;
constexpr TVarType varOleStr = 8;  // the one string code used inside
constexpr TVarType varBoolean = 11;
constexpr TVarType varVariant = 12;  // array element type only: elements keep their own codes
constexpr TVarType varShortInt = 16;
constexpr TVarType varByte = 17;
constexpr TVarType varWord = 18;
constexpr TVarType varLongWord = 19;
constexpr TVarType varInt64 = 20;
constexpr TVarType varUInt64 = 21;
constexpr TVarType varInt = 22;      // int32 under its own code (the VARIANT's INT): never made by a C++ type
constexpr TVarType varUInt = 23;     // uint32 likewise (UINT)
constexpr TVarType varString = 256;  // 8-bit string: accepted, held as varOleStr
constexpr TVarType varUnixTime = 272;   // date-time that travels as Unix seconds
constexpr TVarType varLocalText = 273;  // text kept in the local code page at the boundaries
constexpr TVarType varTypeMask = 0x0FFF;
constexpr TVarType varArray = 0x2000;

// Why a value does not convert, as a user or a client's log reads it: the value and what is wrong
// with it (the range it missed), never the inner name of a type.
namespace VariantTexts {
inline constexpr const char* NotANumber = "значение \"%s\" — не число";
inline constexpr const char* NotAnIntegerForm = "значение \"%s\" не записано целым числом";
inline constexpr const char* NotADate = "значение \"%s\" — не дата и время";
// A text is a Boolean only as one of these words (BooleanFromWord).
inline constexpr const char* NotABoolean =
    "значение \"%s\" — не логическое значение (принимаются 1 и 0, true и false, yes и no, on и off, да и "
    "нет)";
inline constexpr const char* OutOfRange = "значение %s вне диапазона от %s до %s";
inline constexpr const char* ResultOutOfRange = "результат вне диапазона от %s до %s";
inline constexpr const char* Fraction = "дробное значение %s для целого типа";
inline constexpr const char* NoValue = "нет значения";
inline constexpr const char* NotOneValue = "массив вместо одного значения";
inline constexpr const char* NotAnArray = "значение %s — не массив";
inline constexpr const char* NoSuchType = "преобразование в тип с кодом %d невозможно";
inline constexpr const char* InvalidOp = "Invalid variant operation";
inline constexpr const char* ZeroDivide = "Floating point division by zero";
}  // namespace VariantTexts

class EVariantError : public Exception {
public:
    using Exception::Exception;
};
// Bad text or a pair of types with no conversion (Null into anything among them).
class EVariantTypeCastError : public EVariantError {
public:
    using EVariantError::EVariantError;
};
// A number with a fraction given for an integer type (VarAsTypeUnrounded).
class EVariantFractionError : public EVariantTypeCastError {
public:
    using EVariantTypeCastError::EVariantTypeCastError;
};
// A value outside the range of the target type.
class EVariantOverflowError : public EVariantError {
public:
    using EVariantError::EVariantError;
};
// Arithmetic on operands that have none (arrays).
class EVariantInvalidOpError : public EVariantError {
public:
    using EVariantError::EVariantError;
};
class EZeroDivide : public Exception {
public:
    using Exception::Exception;
};

// 64-bit fixed point with four decimals.
struct Currency {
    std::int64_t Value = 0;  // ten-thousandths
    static constexpr std::int64_t Scale = 10000;

    // Rounds half to even; EVariantOverflowError beyond the 64-bit range.
    static Currency FromDouble(double value);
    double ToDouble() const { return static_cast<double>(Value) / Scale; }
    auto operator<=>(const Currency&) const = default;
};

class TVariant;
// Texts and arrays are shared boxes, one pointer each, so a variant stays small (every tag holds a
// dozen of them) and a copy shares the value instead of duplicating it.
using TVariantTextPtr = TSharedBox<std::string>;
using TVariantArrayPtr = TSharedBox<std::vector<TVariant>>;

class TVariant {
public:
    using TStorage = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, Currency,
                                  TDateTime, TVariantTextPtr, TVariantArrayPtr>;

    TVariant() = default;  // Empty
    static TVariant Null();

    TVariant(bool value) : FType(varBoolean), FValue(value) {}
    // Each integer type keeps its own code: int8 16, uint8 17, int16 2, uint16 18, int32 3, uint32 19,
    // int64 20, uint64 21.
    template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>) TVariant(T value)
        : FType(IntegerCode<T>()), FValue(Widen(value)) {}
    TVariant(float value) : FType(varSingle), FValue(static_cast<double>(value)) {}
    TVariant(double value) : FType(varDouble), FValue(value) {}
    TVariant(Currency value) : FType(varCurrency), FValue(value) {}
    TVariant(TDateTime value) : FType(varDate), FValue(value) {}
    TVariant(std::string value)
        : FType(varOleStr), FValue(std::in_place_type<TVariantTextPtr>, std::move(value)) {}
    TVariant(std::string_view value) : TVariant(std::string(value)) {}
    TVariant(const char* value) : TVariant(std::string(value)) {}

    // An array of elements converted to elementType (varVariant keeps each element as it is).
    static TVariant Array(TVarType elementType, std::vector<TVariant> items);
    static TVariant FromBytes(std::span<const std::uint8_t> bytes);  // array of varByte

    TVarType Type() const { return FType; }
    bool IsNull() const { return FType == varNull; }
    bool IsEmpty() const { return FType == varEmpty; }
    bool IsArray() const { return (FType & varArray) != 0; }
    const TStorage& Storage() const { return FValue; }

    // Typed reads: the value converted by the rules of VarAsType (Null raises).
    std::int64_t AsInt64() const;
    std::uint64_t AsUInt64() const;
    std::int32_t AsInteger() const;
    double AsDouble() const;
    bool AsBool() const;
    Currency AsCurrency() const;
    TDateTime AsDateTime() const;
    std::string AsString() const;
    // Elements of an array (EVariantTypeCastError for a scalar).
    const std::vector<TVariant>& ArrayItems() const;
    std::vector<std::uint8_t> AsBytes() const;

    // Exact identity: same code and same stored value. VarSameValue compares across codes.
    friend bool operator==(const TVariant& a, const TVariant& b);

private:
    friend TVariant VarAsType(const TVariant& value, TVarType type);
    template <typename T>
    TVariant(TVarType type, T&& value) : FType(type), FValue(std::forward<T>(value)) {}

    // Built in the initialiser list: GCC 12 warns falsely about an assignment in the body.
    template <typename T>
    static TStorage Widen(T value) {
        if constexpr (std::is_signed_v<T>)
            return TStorage(std::in_place_type<std::int64_t>, static_cast<std::int64_t>(value));
        else
            return TStorage(std::in_place_type<std::uint64_t>, static_cast<std::uint64_t>(value));
    }
    template <typename T>
    static constexpr TVarType IntegerCode() {
        constexpr bool s = std::is_signed_v<T>;
        switch (sizeof(T)) {
            case 1:
                return s ? varShortInt : varByte;
            case 2:
                return s ? varSmallint : varWord;
            case 4:
                return s ? varInteger : varLongWord;
            default:
                return s ? varInt64 : varUInt64;
        }
    }

    TVarType FType = varEmpty;
    TStorage FValue;
};
static_assert(sizeof(TVariant) <= 24, "a variant must stay within three words");

TVarType VarType(const TVariant& value);
bool VarIsNull(const TVariant& value);
bool VarIsEmpty(const TVariant& value);
bool VarIsArray(const TVariant& value);
bool VarIsOrdinal(const TVariant& value);  // Boolean and the integer codes
bool VarIsFloat(const TVariant& value);    // Single, Double, Currency
bool VarIsNumeric(const TVariant& value);  // ordinal or float
bool VarIsStr(const TVariant& value);      // String and LocalText

// Converts to the code (256 becomes 8; 272 converts as a date-time and 273 as a string, and both keep
// their code). Raises EVariantTypeCastError or EVariantOverflowError.
TVariant VarAsType(const TVariant& value, TVarType type);
// As VarAsType, except that an integer type refuses a number with a fraction (or a text that reads
// as one) instead of rounding it: a value someone typed or a client wrote reaches a device as given
// or not at all. The refusal is an EVariantFractionError.
TVariant VarAsTypeUnrounded(const TVariant& value, TVarType type);
// The Boolean a text names, as peers and people write one: 1 or 0, true or false, yes or no, on or
// off, да or нет, in any case, blanks around ignored; nothing for any other text ("2", "abc", an
// empty one). A text converted to a Boolean (VarAsType) is read by it alone, so every road that
// writes a text to a Boolean takes and refuses the same words: a word that is no Boolean must not
// switch anything off.
std::optional<bool> BooleanFromWord(std::string_view text);
// A text read as StrToInt64 reads it (decimal, "$" or "0x" hex) within lo..hi. EConvertError says
// why not as the conversions say it: no number, a fraction, out of the range (with it), or a number
// not written as an integer ("1e3").
std::int64_t TextAsInteger(std::string_view text, std::int64_t lo, std::int64_t hi);
// Text in the process formats; Null and Empty give the empty text; arrays raise.
std::string VarToStr(const TVariant& value);
// VarToStr's text of a flag or an integer, made in the buffer without allocating (a save writes
// millions of them); empty for any other value.
std::string_view VarOrdinalText(const TVariant& value, char (&buffer)[24]);
// Name of a code ("Smallint", "Double", "UnixTime", "Array Byte", ...).
std::string VarTypeAsText(TVarType type);

enum class TVariantRelationship { vrEqual, vrLessThan, vrGreaterThan, vrNotEqual };
// Null equals Null and is less than anything else; a string against a number compares as numbers
// (bad text raises); arrays are equal element by element, else vrNotEqual; NaN is vrNotEqual.
TVariantRelationship VarCompareValue(const TVariant& a, const TVariant& b);
// Empty only equals Empty, Null only Null; otherwise VarCompareValue is vrEqual.
bool VarSameValue(const TVariant& a, const TVariant& b);

// Arithmetic: Null in, Null out; "+" joins two strings; "/" is real division (EZeroDivide on 0).
TVariant operator+(const TVariant& a, const TVariant& b);
TVariant operator-(const TVariant& a, const TVariant& b);
TVariant operator*(const TVariant& a, const TVariant& b);
TVariant operator/(const TVariant& a, const TVariant& b);

// Test and log output: code and text.
void PrintTo(const TVariant& value, std::ostream* os);

}  // namespace orvik
