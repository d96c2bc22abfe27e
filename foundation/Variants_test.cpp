/*
 * Checks the variant rules through tables of cases: a row holds an input, a target code and the
 * expected value or failure, and one loop runs the conversion for the whole table. Expected values
 * are mostly compared with TVariant's own equality, which demands the same code as well as the
 * same stored value, so a right number under a wrong code fails. Refusals are checked first by
 * kind, through FailureOf, and then by the exact Russian message that users read. The remaining
 * tests cover comparison, arithmetic, arrays, locale independence, and the shared boxes behind
 * texts and arrays when copied across threads or moved from. The tests keep no state between them;
 * the one process-wide setting touched, the C locale, is put back by TLocaleScope.
 */
#include "foundation/Variants.h"

#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <cmath>
#include <limits>
#include <optional>
#include <thread>

#include <fmt/printf.h>

#include "foundation/FormatsUnit.h"
#include "foundation/LogQuote.h"

namespace orvik {

namespace {

// Made by the factory because a default-constructed TVariant is Empty, a different state:
// VarSameValue(Null, TVariant()) is expected to be false.
const TVariant Null = TVariant::Null();
// Serves as an input only. NaN is unequal to itself, so no row can expect it as a result and
// compare with ==.
const double NaN = std::numeric_limits<double>::quiet_NaN();

// The outcome of a conversion as a plain value, so that a table row can name it. Cast stands for
// EVariantTypeCastError and what derives from it, Overflow for EVariantOverflowError.
enum class Fails { No, Cast, Overflow };

// Runs the conversion, drops its result and reports only how it ended. The two caught classes are
// siblings under EVariantError, so the order of the handlers does not matter. An exception of
// another class is not translated: it leaves the function and fails the calling test.
Fails FailureOf(const TVariant& v, TVarType type) {
    try {
        VarAsType(v, type);
        return Fails::No;
    } catch (const EVariantOverflowError&) {
        return Fails::Overflow;
    } catch (const EVariantTypeCastError&) {
        return Fails::Cast;
    }
}

// Sets a locale for the scope and puts the previous one back.
class TLocaleScope {
public:
    // setlocale with a null name only asks for the current locale. The pointer it returns may be
    // overwritten by the next setlocale call, so the name is copied into a string here, before the
    // body switches the locale.
    explicit TLocaleScope(const char* name) : FOld(std::setlocale(LC_ALL, nullptr)) {
        // A locale that is not installed makes setlocale return null and change nothing. The
        // constructor does not raise then; the caller has to ask Set().
        FSet = std::setlocale(LC_ALL, name) != nullptr;
    }
    // The C locale belongs to the whole process, so leaving it switched would change how later
    // tests in the same run format and parse.
    ~TLocaleScope() { std::setlocale(LC_ALL, FOld.c_str()); }
    bool Set() const { return FSet; }

private:
    std::string FOld;
    bool FSet = false;
};

}  // namespace

// Guards the choice of constructor, which overload resolution makes silently. A string literal is
// the delicate case: without the const char* constructor the pointer would convert to bool and
// give varBoolean instead of varOleStr.
TEST(Variants, EachCppTypeKeepsItsOwnCode) {
    struct Case {
        TVariant value;
        TVarType type;
    };
    // Both -1LL and std::int64_t(-1) are listed because on some platforms they are distinct types
    // of one size (long long and long). The code is picked by sizeof and signedness, so both must
    // give varInt64.
    for (const auto& c : std::vector<Case>{{TVariant(), varEmpty},
                                           {Null, varNull},
                                           {std::int8_t(-1), varShortInt},
                                           {std::uint8_t(1), varByte},
                                           {std::int16_t(-1), varSmallint},
                                           {std::uint16_t(1), varWord},
                                           {-1, varInteger},
                                           {1u, varLongWord},
                                           {-1LL, varInt64},
                                           {std::int64_t(-1), varInt64},
                                           {std::uint64_t(1), varUInt64},
                                           {1.5f, varSingle},
                                           {1.5, varDouble},
                                           {Currency{15000}, varCurrency},
                                           {TDateTime(1.5), varDate},
                                           {"text", varOleStr},
                                           {std::string("text"), varOleStr},
                                           {true, varBoolean}}) {
        // PrintToString finds the PrintTo declared beside TVariant, so a failure names the row by
        // code and text instead of dumping raw bytes.
        SCOPED_TRACE(::testing::PrintToString(c.value));
        EXPECT_EQ(VarType(c.value), c.type);
    }
}

TEST(Variants, ConversionsBetweenCodes) {
    // Holds whole seconds, since the text form "05.03.2024 14:07:09" has no finer part; the rows
    // that go to text and back rely on that.
    const TDateTime when = TDateTime::Encode(2024, 3, 5, 14, 7, 9);
    // The expected value must be written in the C++ type of the target code. For 0.5 to varByte
    // that is std::uint8_t(0): a plain 0 carries varInteger and would not be equal.
    struct Case {
        TVariant from;
        TVarType to;
        TVariant expected;
    };
    // Ties go to the even neighbour at the target's own scale. "1.23445" is 12344.5
    // ten-thousandths and gives 12344, while "1.234451" is 12344.51, no tie, and gives 12345. The
    // date 45000.5 gives 45000 for the same reason. True is -1, so in a byte it becomes 255, all
    // bits set. 16777217 is 2^24 + 1, the first whole number a float cannot hold, hence 16777216.
    for (const auto& c : std::vector<Case>{
             // Floats to integers round half to even, as the OPC world does.
             {2.5, varInteger, 2},
             {3.5, varInteger, 4},
             {-2.5, varInteger, -2},
             {0.5, varByte, std::uint8_t(0)},
             {1.5, varSmallint, std::int16_t(2)},
             {"2.5", varSmallint, std::int16_t(2)},
             {Currency{25000}, varInteger, 2},
             {Currency{35000}, varInteger, 4},
             {TDateTime(45000.5), varInt64, std::int64_t(45000)},
             // Integer texts, the whole 64-bit ranges, hex.
             {" 42 ", varWord, std::uint16_t(42)},
             {"$FF", varInteger, 255},
             {"18446744073709551615", varUInt64, std::numeric_limits<std::uint64_t>::max()},
             {"-9223372036854775808", varInt64, std::numeric_limits<std::int64_t>::min()},
             {std::numeric_limits<std::uint64_t>::max(), varOleStr, "18446744073709551615"},
             {std::numeric_limits<std::int64_t>::min(), varOleStr, "-9223372036854775808"},
             {std::int16_t(-32768), varInteger, -32768},
             {std::uint32_t(65535), varWord, std::uint16_t(65535)},
             // Boolean: True is -1, "True" as text; texts of any case read back.
             {true, varSmallint, std::int16_t(-1)},
             {true, varInt64, std::int64_t(-1)},
             {true, varDouble, -1.0},
             {true, varByte, std::uint8_t(255)},
             {true, varOleStr, "True"},
             {false, varOleStr, "False"},
             {"TRUE", varBoolean, true},
             {"fAlSe", varBoolean, false},
             {"0", varBoolean, false},
             {" On ", varBoolean, true},
             {"Нет", varBoolean, false},
             {-1, varBoolean, true},
             {0.0, varBoolean, false},
             // Currency: four decimals, rounded half to even.
             {1.23456, varCurrency, Currency{12346}},
             {"1.23456", varCurrency, Currency{12346}},
             {"1.23445", varCurrency, Currency{12344}},
             {"1.234451", varCurrency, Currency{12345}},
             {"-922337203685477.5808", varCurrency, Currency{std::numeric_limits<std::int64_t>::min()}},
             {"1.2E3", varCurrency, Currency{12000000}},
             {7, varCurrency, Currency{70000}},
             {Currency{12346}, varOleStr, "1.2346"},
             {Currency{-5000}, varOleStr, "-0.5"},
             {Currency{70000}, varOleStr, "7"},
             {Currency{12346}, varDouble, 1.2346},
             // Single keeps float precision, and its text is the float's own.
             {0.1, varSingle, 0.1f},
             {0.1f, varOleStr, "0.1"},
             {0.1f, varDouble, static_cast<double>(0.1f)},
             {16777217, varSingle, 16777216.0f},
             // Doubles and texts in the process formats.
             {0.5, varOleStr, "0.5"},
             {1e20, varOleStr, "1E20"},
             {"1E-6", varDouble, 1e-6},
             {std::int16_t(7), varDouble, 7.0},
             // Date-times.
             {when, varOleStr, "05.03.2024 14:07:09"},
             {"05.03.2024 14:07:09", varDate, when},
             {45000.5, varDate, TDateTime(45000.5)},
             // Empty converts to the zero of each type; codes 256 and 0 and 1 need no value.
             {TVariant(), varInteger, 0},
             {TVariant(), varOleStr, ""},
             {TVariant(), varBoolean, false},
             {"x", varString, "x"},
             {5, varString, "5"},
             {Null, varNull, Null},
             {5, varEmpty, TVariant()},
             {5, varNull, Null},
         }) {
        SCOPED_TRACE(::testing::PrintToString(c.from) + " to " + VarTypeAsText(c.to));
        // Equality here includes the code, which is what proves that varString is stored as
        // varOleStr: the expected "x" and "5" are built from literals and carry code 8.
        EXPECT_EQ(VarAsType(c.from, c.to), c.expected);
    }
}

TEST(Variants, SystemCodesConvertAsDateAndStringAndKeepTheirCode) {
    const TDateTime when = TDateTime::Encode(2024, 3, 5, 14, 7, 9);
    // The text is parsed as a date-time and then kept under code 272, so the checks below read it
    // back both as a TDateTime and as the same text.
    const TVariant unix = VarAsType("05.03.2024 14:07:09", varUnixTime);
    EXPECT_EQ(VarType(unix), varUnixTime);
    EXPECT_EQ(unix.AsDateTime(), when);
    EXPECT_EQ(VarToStr(unix), "05.03.2024 14:07:09");
    // A source that already is a date-time must still be given the requested code, not be returned
    // as varDate.
    EXPECT_EQ(VarType(VarAsType(when, varUnixTime)), varUnixTime);

    const TVariant local = VarAsType(12.5, varLocalText);
    EXPECT_EQ(VarType(local), varLocalText);
    EXPECT_EQ(local.AsString(), "12.5");
    EXPECT_TRUE(VarIsStr(local));
    // Text under code 273 is parsed like any other string when a number is asked for.
    EXPECT_EQ(VarAsType(local, varDouble), TVariant(12.5));

    EXPECT_EQ(VarTypeAsText(varUnixTime), "UnixTime");
    EXPECT_EQ(VarTypeAsText(varLocalText), "LocalText");
    // The array flag is a separate bit: 0x2000 | 17 is 0x2011, and the name is put together from
    // the flag and the element code.
    EXPECT_EQ(VarTypeAsText(varArray | varByte), "Array Byte");
}

// The VARIANT's INT and UINT: 32-bit values that keep their own codes through conversions, arrays
// and texts, and compare with the other integers by value.
TEST(Variants, IntAndUIntAreThirtyTwoBitsUnderTheirOwnCodes) {
    // The text is compared only for rows that convert; the refused rows leave it empty.
    struct Case {
        TVariant from;
        TVarType to;
        Fails fails;
        const char* text;  // of the result
    };
    // True to varUInt gives 4294967295, the 32-bit pattern of -1, while the integer -1 is refused
    // for the same target. The flag is thus not handled as if it were the number -1. 2147483648
    // and 4294967296 are each one past the top of their range.
    for (const auto& c : std::vector<Case>{
             {70000, varInt, Fails::No, "70000"},
             {"-2147483648", varInt, Fails::No, "-2147483648"},
             {2.5, varInt, Fails::No, "2"},
             {true, varInt, Fails::No, "-1"},
             {std::uint32_t(4294967295u), varUInt, Fails::No, "4294967295"},
             {true, varUInt, Fails::No, "4294967295"},
             {" 42 ", varUInt, Fails::No, "42"},
             {2147483648LL, varInt, Fails::Overflow, ""},
             {-1, varUInt, Fails::Overflow, ""},
             {4294967296LL, varUInt, Fails::Overflow, ""},
             {"abc", varInt, Fails::Cast, ""},
             {Null, varUInt, Fails::Cast, ""},
         }) {
        SCOPED_TRACE(::testing::PrintToString(c.from) + " to " + VarTypeAsText(c.to));
        EXPECT_EQ(FailureOf(c.from, c.to), c.fails);
        // A refused row has to stop here: the conversion below is outside any try block and would
        // end the whole test.
        if (c.fails != Fails::No) continue;
        const TVariant v = VarAsType(c.from, c.to);
        EXPECT_EQ(VarType(v), c.to);
        EXPECT_EQ(VarToStr(v), c.text);
        // The text must lead back to the same code and value, so nothing is lost by writing such a
        // value as text.
        EXPECT_EQ(VarAsType(VarToStr(v), c.to), v);
    }
    const TVariant i = VarAsType(-7, varInt);
    EXPECT_EQ(i.AsInteger(), -7);
    // Compared by identity, so the result must have changed its code from varInt to varInteger as
    // well as kept -7.
    EXPECT_EQ(VarAsType(i, varInteger), TVariant(-7));
    EXPECT_EQ(FailureOf(i, varUInt), Fails::Overflow);
    EXPECT_TRUE(VarIsOrdinal(i));
    EXPECT_TRUE(VarSameValue(i, -7.0));
    EXPECT_EQ(VarType(i + i), varInteger);  // arithmetic answers in the usual codes
    EXPECT_EQ(VarTypeAsText(varInt), "Int");
    EXPECT_EQ(VarTypeAsText(varArray | varUInt), "Array UInt");

    // Elements of unlike types, an int16 and a text, are both converted to the array's element
    // code when it is built.
    const TVariant a = TVariant::Array(varUInt, {std::int16_t(1), "2"});
    EXPECT_EQ(VarType(a), varArray | varUInt);
    EXPECT_EQ(VarType(a.ArrayItems()[1]), varUInt);
    // Converting an array gives the new code to the elements too, not only to the array around
    // them.
    EXPECT_EQ(VarType(VarAsType(a, varArray | varInt).ArrayItems()[0]), varInt);
}

TEST(Variants, BadTextAndOutOfRangeValuesRaise) {
    struct Case {
        TVariant from;
        TVarType to;
        Fails fails;
    };
    // Text fails in two ways: "40000" reads as a number and then misses the int16 range, so it is
    // Overflow, while "abc" never becomes a number and is Cast. "922337203685477.5808" is 2^63
    // ten-thousandths, one more than the 64-bit maximum, although its negative still fits. An
    // empty text is no number, unlike an Empty variant, which converts to 0.
    for (const auto& c : std::vector<Case>{
             {32768, varSmallint, Fails::Overflow},
             {-32769, varSmallint, Fails::Overflow},
             {"40000", varSmallint, Fails::Overflow},
             {32767.5, varSmallint, Fails::Overflow},  // rounds to 32768
             {-1, varByte, Fails::Overflow},
             {-1, varUInt64, Fails::Overflow},
             {std::numeric_limits<std::uint64_t>::max(), varInt64, Fails::Overflow},
             {1e20, varInt64, Fails::Overflow},
             {NaN, varInteger, Fails::Overflow},
             {3.5e38, varSingle, Fails::Overflow},
             {1e300, varCurrency, Fails::Overflow},
             {"922337203685477.5808", varCurrency, Fails::Overflow},
             {"1.2.3", varCurrency, Fails::Cast},
             {1e300, varDate, Fails::Overflow},
             {"abc", varInteger, Fails::Cast},
             {"", varInteger, Fails::Cast},
             {"1,5", varDouble, Fails::Cast},
             {"maybe", varBoolean, Fails::Cast},
             {"2", varBoolean, Fails::Cast},
             {"32.13.2024", varDate, Fails::Cast},
             {Null, varInteger, Fails::Cast},
             {Null, varOleStr, Fails::Cast},
             {TVariant::FromBytes(std::vector<std::uint8_t>{1}), varInteger, Fails::Cast},
             {5, varArray | varByte, Fails::Cast},
             {5, 9, Fails::Cast},
         }) {
        SCOPED_TRACE(::testing::PrintToString(c.from) + " to " + VarTypeAsText(c.to));
        EXPECT_EQ(FailureOf(c.from, c.to), c.fails);
    }
    try {
        VarAsType(70000, varSmallint);
        // Reached only if the conversion did not raise. Without it the block would pass in
        // silence, as the message check sits in the handler.
        ADD_FAILURE();
    } catch (const EVariantOverflowError& e) {
        EXPECT_EQ(e.Message(), "значение 70000 вне диапазона от -32768 до 32767");
    }
    // The typed reads are held to the same rules as VarAsType. AsString on Null raises, whereas
    // VarToStr gives an empty text for it, so the two are not interchangeable where Null may
    // occur.
    EXPECT_THROW(TVariant("abc").AsDouble(), EVariantTypeCastError);
    EXPECT_THROW(Null.AsInt64(), EVariantTypeCastError);
    EXPECT_THROW(Null.AsString(), EVariantTypeCastError);
}

// What a refused conversion says is read by users and in clients' logs: in Russian, the value and
// what is wrong with it (the range it missed), one line, and no inner name of a type.
TEST(Variants, ARefusalSaysWhatIsWrongWithTheValue) {
    // The full sentence is compared, so changing a text in VariantTexts means changing the rows
    // here as well.
    struct Case {
        TVariant from;
        TVarType to;
        bool unrounded;  // VarAsTypeUnrounded
        std::string said;
    };
    TDateTime date;
    // Gives midnight of the day; the row that adds 0.5 to it is therefore noon, printed as
    // 12:00:00. The test stops here if the parse fails, since that row would have no meaning.
    ASSERT_TRUE(TryStrToDateTime("05.03.2024", date));
    // Blanks around a text are kept when it is quoted as no number (" abc ") but gone when it was
    // read as a number and only missed the range (" 70000 " is reported as 70000). Limits are
    // shown in the notation of the target: Currency with its four decimals, dates as days, a
    // Single with 15 significant digits.
    for (const Case& c : std::vector<Case>{
             {"abc", varWord, false, "значение \"abc\" — не число"},
             {" abc ", varDouble, false, "значение \" abc \" — не число"},
             {"70000", varWord, false, "значение 70000 вне диапазона от 0 до 65535"},
             {" 70000 ", varWord, false, "значение 70000 вне диапазона от 0 до 65535"},
             {-1, varWord, false, "значение -1 вне диапазона от 0 до 65535"},
             {"-1", varLongWord, false, "значение -1 вне диапазона от 0 до 4294967295"},
             {-1, varUInt64, false, "значение -1 вне диапазона от 0 до 18446744073709551615"},
             {32767.5, varSmallint, false, "значение 32767.5 вне диапазона от -32768 до 32767"},
             {1e20, varInt64, false,
              "значение 1E20 вне диапазона от -9223372036854775808 до 9223372036854775807"},
             {3.5e38, varSingle, false,
              "значение 3.5E38 вне диапазона от -3.40282346638529E38 до 3.40282346638529E38"},
             {1e300, varCurrency, false,
              "значение 1E300 вне диапазона от -922337203685477.5808 до 922337203685477.5807"},
             {1e300, varDate, false, "значение 1E300 вне диапазона от 01.01.0001 до 31.12.9999"},
             {"32.13.2024", varDate, false, "значение \"32.13.2024\" — не дата и время"},
             {"maybe", varBoolean, false,
              "значение \"maybe\" — не логическое значение (принимаются 1 и 0, true и false, yes и no, on и "
              "off, да "
              "и нет)"},
             {Null, varInteger, false, "нет значения"},
             {TVariant::FromBytes(std::vector<std::uint8_t>{1}), varInteger, false,
              "массив вместо одного значения"},
             {5, varArray | varByte, false, "значение 5 — не массив"},
             {5, 9, false, "преобразование в тип с кодом 9 невозможно"},
             // A fraction is rounded by the plain conversion; a written value refuses it.
             {"1.5", varWord, true, "дробное значение 1.5 для целого типа"},
             {-0.5f, varInt64, true, "дробное значение -0.5 для целого типа"},
             {TVariant(TDateTime(date.Value() + 0.5)), varInteger, true,
              "дробное значение 05.03.2024 12:00:00 для целого типа"},
             {"abc", varWord, true, "значение \"abc\" — не число"},
             {"70000", varWord, true, "значение 70000 вне диапазона от 0 до 65535"},
         }) {
        SCOPED_TRACE(::testing::PrintToString(c.from) + " to " + VarTypeAsText(c.to));
        std::string said;
        // Catching the common base takes in the cast, fraction and overflow refusals alike, so the
        // message alone tells them apart.
        try {
            (void)(c.unrounded ? VarAsTypeUnrounded(c.from, c.to) : VarAsType(c.from, c.to));
            ADD_FAILURE() << "converted";
        } catch (const EVariantError& e) {
            said = e.Message();
        }
        EXPECT_EQ(said, c.said);
    }
    // A fraction that is no refusal: a whole number, a real type, a flag.
    EXPECT_EQ(VarAsTypeUnrounded("13.0", varWord), TVariant(std::uint16_t{13}));
    // The target can hold the fraction, so there is nothing to refuse.
    EXPECT_EQ(VarAsTypeUnrounded("1.5", varDouble), TVariant(1.5));
    // A flag counts as the whole number -1, so the strict conversion takes it as the plain one
    // does and gives 255.
    EXPECT_EQ(VarAsTypeUnrounded(true, varByte), TVariant(std::uint8_t{255}));
    // A value quoted in a refusal is cut as a log line cuts it; digits past any real are a number
    // out of range all the same.
    const std::string digits(100000, '7');
    // Both functions have the same signature, so the list holds two function pointers and the same
    // checks run on each.
    for (auto convert : {VarAsType, VarAsTypeUnrounded}) {
        try {
            convert(digits, varWord);
            ADD_FAILURE();
        } catch (const EVariantError& e) {
            // A hundred thousand sevens are far beyond the largest double, about 1.8E308. The
            // answer must still be that the number is out of range, not that the text is no
            // number.
            EXPECT_EQ(e.Message(), "значение " + LogQuote(digits) + " вне диапазона от 0 до 65535");
            // Bounds the length of the whole message, proving that the 100000 digits were cut and
            // did not reach it in full.
            EXPECT_LT(e.Message().size(), 400u);
        }
    }
}

// A CSV field read as an integer says why it is not one, as the conversions do.
TEST(Variants, ATextReadAsAnIntegerSaysWhyItIsNone) {
    // An empty said means the text is expected to be read; the loop then checks only that nothing
    // was refused, not the number that came out.
    struct Case {
        const char* text;
        std::int64_t lo, hi;
        std::string said;  // empty: read
    };
    // The two exponent rows show which fault is named first. "1e6" is 1000000, over 65535, so the
    // range is reported; "1e3" is 1000, which fits, so what remains wrong is the way it is
    // written. "99999999999999999999" has 20 digits and misses even the full 64-bit range, yet is
    // still reported as a number.
    for (const Case& c : std::vector<Case>{
             {"42", 0, 65535, ""},
             {" $FF ", 0, 65535, ""},
             {"-5", -10, 10, ""},
             {"abc", 0, 65535, "значение \"abc\" — не число"},
             {"", 0, 65535, "значение \"\" — не число"},
             {"70000", 0, 65535, "значение 70000 вне диапазона от 0 до 65535"},
             {"-1", 0, 65535, "значение -1 вне диапазона от 0 до 65535"},
             {"99999999999999999999", INT64_MIN, INT64_MAX,
              "значение 99999999999999999999 вне диапазона от -9223372036854775808 до 9223372036854775807"},
             {"1.5", 0, 65535, "дробное значение 1.5 для целого типа"},
             {"1e6", 0, 65535, "значение 1e6 вне диапазона от 0 до 65535"},
             {"1e3", 0, 65535, "значение \"1e3\" не записано целым числом"},
             {"nan", 0, 65535, "значение \"nan\" — не число"},
         }) {
        SCOPED_TRACE(c.text);
        std::string said;
        // Only EConvertError is caught, the class TextAsInteger promises. EVariantError does not
        // derive from it, so a conversion error let through unchanged would escape and fail the
        // test.
        try {
            (void)TextAsInteger(c.text, c.lo, c.hi);
        } catch (const EConvertError& e) {
            said = e.Message();
        }
        EXPECT_EQ(said, c.said);
    }
    // The table above does not look at results, so the value itself is checked here: hex FF is
    // 255, with the blanks ignored.
    EXPECT_EQ(TextAsInteger(" $FF ", 0, 65535), 255);
    const std::string digits(100000, '7');
    try {
        (void)TextAsInteger(digits, 0, 65535);
        ADD_FAILURE();
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), "значение " + LogQuote(digits) + " вне диапазона от 0 до 65535");
    }
}

TEST(Variants, TextsIgnoreARussianLocale) {
    // Russian uses a comma as the decimal separator, and the C functions that print and read
    // numbers follow the locale. Conversions built on them would give "0,5" here and stop reading
    // at the point in "0.5".
    TLocaleScope locale("ru_RU.UTF-8");
    // If the locale were missing, the old one would stay in force and the checks below would pass
    // without proving anything.
    ASSERT_TRUE(locale.Set()) << "ru_RU.UTF-8 must be generated by the setup";
    EXPECT_EQ(VarToStr(0.5), "0.5");
    EXPECT_EQ(VarToStr(0.5f), "0.5");
    EXPECT_EQ(VarToStr(Currency{5000}), "0.5");
    EXPECT_EQ(VarAsType("0.5", varDouble), TVariant(0.5));
    EXPECT_EQ(VarAsType("0.5", varSingle), TVariant(0.5f));
    EXPECT_EQ(TVariant("0.5").AsCurrency(), Currency{5000});
    // The comma must stay refused even where the locale itself would accept it.
    EXPECT_EQ(FailureOf("0,5", varDouble), Fails::Cast);
}

TEST(Variants, TextFormReadsBackToTheSameValue) {
    // Takes the extremes of the integer and Currency ranges, where a detour through double would
    // lose digits, and 0.1f, whose short text "0.1" must lead back to the very same float.
    for (const TVariant& v : std::vector<TVariant>{
             std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max(),
             std::int16_t(-32768), std::int8_t(-128), Currency{std::numeric_limits<std::int64_t>::min()},
             Currency{std::numeric_limits<std::int64_t>::max()}, 0.1f, 123.456, -1e-10, true, false,
             TDateTime::Encode(1999, 12, 31, 23, 59, 59), TDateTime::Encode(2024, 1, 2), "Тег 1"}) {
        SCOPED_TRACE(::testing::PrintToString(v));
        // The original's own code is the target, so the type survives the round trip only because
        // the caller remembers it; the text alone does not carry it.
        EXPECT_EQ(VarAsType(VarToStr(v), VarType(v)), v);
    }
    // Null and Empty are kept out of the loop because both become the same empty text, which
    // cannot tell them apart on the way back.
    EXPECT_EQ(VarToStr(Null), "");
    EXPECT_EQ(VarToStr(TVariant()), "");
}

TEST(Variants, SameValueAcrossCodes) {
    const TDateTime when(45000.25);
    struct Case {
        TVariant a, b;
        bool same;
    };
    // The largest uint64 and -1 share one 64-bit pattern, so this pair fails if the signs are
    // ignored in the comparison. 0.1f and 0.1 differ because the float is widened to double as it
    // stands, not rounded to its short text. Empty against 0 is not the same value here, although
    // VarCompareValue calls the two equal.
    for (const auto& c : std::vector<Case>{
             {std::int16_t(5), 5.0, true},
             {std::uint8_t(5), std::int64_t(5), true},
             {5, "5", true},
             {"5", 5.0f, true},
             {true, -1, true},
             {true, "TRUE", true},
             {1.5, Currency{15000}, true},
             {2, Currency{20000}, true},
             {when, VarAsType(when, varUnixTime), true},
             {when, 45000.25, true},
             {"x", VarAsType("x", varLocalText), true},
             {0.1f, 0.1, false},  // a Single is the nearest float, not the double
             {std::numeric_limits<std::uint64_t>::max(), -1LL, false},
             {"abc", "ABC", false},
             {1, 2, false},
             {Null, Null, true},
             {TVariant(), TVariant(), true},
             {Null, TVariant(), false},
             {Null, 0, false},
             {TVariant(), 0, false},
             {TVariant(), "", false},
             {NaN, NaN, false},
             // Same code on both sides, as a tag's value against its last.
             {std::uint16_t(7), std::uint16_t(7), true},
             {std::uint16_t(7), std::uint16_t(8), false},
             {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max(), true},
             {0.0, -0.0, true},
             {1.5, 1.5, true},
             {true, true, true},
             {true, false, false},
             {TVariant::FromBytes(std::vector<std::uint8_t>{1, 2}),
              TVariant::FromBytes(std::vector<std::uint8_t>{1, 2}), true},
             {TVariant::FromBytes(std::vector<std::uint8_t>{1, 2}),
              TVariant::FromBytes(std::vector<std::uint8_t>{1, 3}), false},
             {TVariant::FromBytes(std::vector<std::uint8_t>{1}), 1, false},
         }) {
        SCOPED_TRACE(::testing::PrintToString(c.a) + " vs " + ::testing::PrintToString(c.b));
        EXPECT_EQ(VarSameValue(c.a, c.b), c.same);
        // The operands are swapped because the answer must not depend on which side holds the
        // text, the Null or the wider type.
        EXPECT_EQ(VarSameValue(c.b, c.a), c.same);
    }
    // A text that is no number cannot be compared with a number: callers count that as a change.
    EXPECT_THROW(VarSameValue("abc", 1), EVariantTypeCastError);
}

TEST(Variants, CompareValueOrdersNullFirstAndTextsAgainstNumbersAsNumbers) {
    using enum TVariantRelationship;
    struct Case {
        TVariant a, b;
        TVariantRelationship r;
    };
    // Two texts compare as texts, so "10" is less than "9" by its first character; against the
    // number 9 the same "10" is read as a number and is greater. True is less than 0 because it
    // counts as -1. Currency{10001} is 1.0001, just above 1. NaN has no order, which is why
    // vrNotEqual exists beside less and greater.
    for (const auto& c : std::vector<Case>{
             {Null, 0, vrLessThan},
             {-1e300, Null, vrGreaterThan},
             {Null, Null, vrEqual},
             {"10", 9, vrGreaterThan},
             {"10", "9", vrLessThan},
             {1200.0, "100", vrGreaterThan},
             {-100.0, "0", vrLessThan},
             {std::numeric_limits<std::uint64_t>::max(), -1LL, vrGreaterThan},
             {true, 0, vrLessThan},
             {Currency{10001}, 1, vrGreaterThan},
             {TVariant(), 0, vrEqual},
             {NaN, 1.0, vrNotEqual},
         }) {
        SCOPED_TRACE(::testing::PrintToString(c.a) + " vs " + ::testing::PrintToString(c.b));
        EXPECT_EQ(VarCompareValue(c.a, c.b), c.r);
    }
}

TEST(Variants, ArithmeticPropagatesNullAndWidens) {
    // Linear scaling with the range read from a CSV as texts: raw 500 of 0..1000 onto 0..100.
    const TVariant minRaw("0"), maxRaw("1000"), minEu("0"), maxEu("100");
    // Step by step: 500 - "0" is 500, "100" - "0" is 100, their product is 50000, and divided by
    // "1000" - "0" it gives 50.0. The last "+" has a text on the left and a number on the right,
    // so it adds; only two texts would be joined.
    const TVariant scaled =
        minEu + (TVariant(std::uint16_t(500)) - minRaw) * (maxEu - minEu) / (maxRaw - minRaw);
    EXPECT_EQ(scaled, TVariant(50.0));
    // With both ends of the raw range equal the divisor is 0, and the division raises instead of
    // giving an infinity.
    EXPECT_THROW(minEu + (TVariant(500) - minRaw) * (maxEu - minEu) / (minRaw - minRaw), EZeroDivide);

    EXPECT_TRUE(VarIsNull(Null + 1));
    EXPECT_TRUE(VarIsNull(2.5 * Null));
    // Null wins over the zero check: a missing operand gives Null and no EZeroDivide.
    EXPECT_TRUE(VarIsNull(Null / 0));
    EXPECT_EQ(TVariant("a") + "b", TVariant("ab"));
    // One numeric operand is enough for "+" to read the text as a number, and the result is the
    // integer 5, not a double.
    EXPECT_EQ(TVariant("2") + 3, TVariant(5));
    // Results widen instead of wrapping round. The int32 maximum plus 1 moves to int64, the int64
    // maximum plus 1 is 2^63 and still fits uint64, and the int64 maximum times 4, about 2^65,
    // fits no integer and becomes a double.
    EXPECT_EQ(TVariant(std::numeric_limits<std::int32_t>::max()) + 1, TVariant(std::int64_t(2147483648LL)));
    EXPECT_EQ(TVariant(std::numeric_limits<std::int64_t>::max()) + 1, TVariant(std::uint64_t(1) << 63));
    EXPECT_EQ(TVariant(std::numeric_limits<std::int64_t>::max()) * 4, TVariant(3.6893488147419103e19));
    EXPECT_EQ(TVariant(7) / 2, TVariant(3.5));
    // 1.5 * 1.5 is 2.25. In stored units 15000 * 15000 is 225000000, which has to be divided by
    // the scale of 10000 once to give 22500.
    EXPECT_EQ(TVariant(Currency{15000}) * Currency{15000}, TVariant(Currency{22500}));
    // Adding a number to a date-time counts in days, and the result remains a date-time.
    EXPECT_EQ(TVariant(TDateTime(45000.5)) + 1, TVariant(TDateTime(45001.5)));
    EXPECT_THROW(TVariant::FromBytes(std::vector<std::uint8_t>{1}) + 1, EVariantInvalidOpError);
}

TEST(Variants, KindPredicates) {
    struct Case {
        TVariant v;
        bool ordinal, isFloat, numeric, str;
    };
    // The predicates look at the code and not at the content: the text "1" is not numeric although
    // it would convert. A date-time is none of the four kinds, so a caller that sorts values by
    // these predicates has to handle it apart.
    for (const auto& c : std::vector<Case>{{std::int16_t(1), true, false, true, false},
                                           {std::uint64_t(1), true, false, true, false},
                                           {true, true, false, true, false},
                                           {1.5f, false, true, true, false},
                                           {1.5, false, true, true, false},
                                           {Currency{1}, false, true, true, false},
                                           {TDateTime(1), false, false, false, false},
                                           {"1", false, false, false, true},
                                           {VarAsType("1", varLocalText), false, false, false, true},
                                           {TVariant(), false, false, false, false},
                                           {Null, false, false, false, false}}) {
        SCOPED_TRACE(::testing::PrintToString(c.v));
        EXPECT_EQ(VarIsOrdinal(c.v), c.ordinal);
        EXPECT_EQ(VarIsFloat(c.v), c.isFloat);
        EXPECT_EQ(VarIsNumeric(c.v), c.numeric);
        EXPECT_EQ(VarIsStr(c.v), c.str);
    }
    // Null and Empty are told apart strictly: neither predicate accepts the other state.
    EXPECT_TRUE(VarIsNull(Null));
    EXPECT_FALSE(VarIsNull(TVariant()));
    EXPECT_TRUE(VarIsEmpty(TVariant()));
    EXPECT_FALSE(VarIsEmpty(Null));
}

TEST(Variants, ArraysCarryTheArrayFlagAndConvertElementWise) {
    // Includes 255, which shows that bytes are held unsigned: it must come back as 255.0 after the
    // conversion to doubles, not as -1.
    const std::vector<std::uint8_t> bytes{0, 1, 255};
    const TVariant array = TVariant::FromBytes(bytes);
    EXPECT_EQ(VarType(array), varArray | varByte);
    EXPECT_TRUE(VarIsArray(array));
    EXPECT_EQ(array.AsBytes(), bytes);
    EXPECT_THROW(VarToStr(array), EVariantTypeCastError);

    const TVariant doubles = VarAsType(array, varArray | varDouble);
    EXPECT_EQ(VarType(doubles), varArray | varDouble);
    EXPECT_EQ(doubles.ArrayItems().at(2), TVariant(255.0));
    // The element codes differ, Double against Byte, so this holds only because the elements are
    // compared by value; operator== would tell the two arrays apart.
    EXPECT_TRUE(VarSameValue(doubles, array));
    // One element that does not fit, 256 in a byte, refuses the whole array; no partly converted
    // result comes back.
    EXPECT_EQ(FailureOf(TVariant::Array(varInteger, {1, 256}), varArray | varByte), Fails::Overflow);

    // With varVariant as the element type each item keeps its own code, so the text stays a text
    // beside the integer.
    const TVariant mixed = TVariant::Array(varVariant, {1, "x"});
    EXPECT_EQ(VarType(mixed.ArrayItems().at(1)), varOleStr);
    EXPECT_THROW(TVariant(1).ArrayItems(), EVariantTypeCastError);
}

// Texts and arrays are shared between copies: the count must hold up when copies come and go on
// several threads, and the last thread to let go frees the value.
TEST(Variants, SharedTextsAndArraysSurviveCopiesOnManyThreads) {
    const std::string text = "Давление на входе насоса, кгс/см2";
    const std::vector<std::uint8_t> bytes{0, 1, 127, 128, 255};
    std::vector<std::thread> threads;
    // Counts mismatches from all the workers at once, so it has to be atomic; the verdict is given
    // once, after the joins.
    std::atomic<int> wrong{0};
    {
        // These two originals live only to the end of this block and may be released while the
        // workers still run. Each worker therefore owns copies, made on this thread before it
        // starts. The plain text and bytes are captured by reference and stay valid because the
        // joins come before they go out of scope.
        const TVariant textValue(text);
        const TVariant bytesValue = TVariant::FromBytes(bytes);
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&wrong, &text, &bytes, own = std::vector<TVariant>{textValue, bytesValue}] {
                for (int i = 0; i < 20000; ++i) {
                    // One pass swaps the two values: c takes the text, a takes the bytes and lets
                    // go of the text, and b takes the text from c and lets go of the bytes. The
                    // shared counts thus go up and down through copies, assignments and a move,
                    // and b must end up with the text and a with the bytes.
                    TVariant a = own[0];
                    TVariant b = own[1];
                    TVariant c;
                    c = a;
                    a = b;
                    b = std::move(c);
                    // Looks at the contents in 20 of the 20000 passes, so the loop consists mainly
                    // of copying and releasing.
                    if (i % 1000 == 0 && (b.AsString() != text || a.AsBytes() != bytes)) ++wrong;
                }
                // After all the copies are gone the worker's own values must still be whole; a
                // count dropped once too often would have freed them.
                if (own[0].AsString() != text || own[1].AsBytes() != bytes) ++wrong;
            });
    }
    // Must come before the counter is read and before the captured locals end. Destroying a thread
    // that was not joined would also terminate the program.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, 0);
}

TEST(Variants, MovedFromAndEmptyTextsAndArraysStayReadable) {
    TVariant text("some text of a tag");
    // Moving takes the shared box out of the source but leaves its type code in place, so the
    // source still claims to be a text and must be readable as one.
    const TVariant taken = std::move(text);
    EXPECT_EQ(taken.AsString(), "some text of a tag");
    // A moved-from value is still a valid one: it reads as the empty value of its kind.
    EXPECT_EQ(VarToStr(text), "");

    TVariant array = TVariant::FromBytes(std::vector<std::uint8_t>{1, 2});
    const TVariant takenArray = std::move(array);
    EXPECT_EQ(takenArray.AsBytes(), (std::vector<std::uint8_t>{1, 2}));
    // ArrayItems returns a reference, so a moved-from array needs some empty vector to refer to
    // even though its own box was given away.
    EXPECT_TRUE(array.ArrayItems().empty());

    EXPECT_EQ(TVariant(""), TVariant(std::string()));
    EXPECT_NE(TVariant(""), TVariant("a"));
    EXPECT_EQ(TVariant("") + TVariant("a"), TVariant("a"));
    EXPECT_TRUE(TVariant::FromBytes({}).AsBytes().empty());
    // An array without elements still has its element type: both sides carry varArray | varByte.
    EXPECT_EQ(TVariant::FromBytes({}), TVariant::Array(varByte, {}));
    // An empty array is not the same as an array holding one zero byte.
    EXPECT_FALSE(TVariant::FromBytes({}) == TVariant::FromBytes(std::vector<std::uint8_t>{0}));
}

// A text is a Boolean only as a word peers and people write for one; anything else is none, so a
// word that is no Boolean never switches a coil off. The words of the refusal are the ones taken.
TEST(Variants, ABooleanIsOneOfItsWordsInAnyCaseAndNothingElse) {
    // The text is a std::string and not a pointer, since one row contains a zero character that
    // would end a C string early.
    struct Case {
        std::string text;
        std::optional<bool> flag;
    };
    // "1.0", "00" and "-1" are numbers but not among the accepted words, so they give nothing,
    // even though True itself converts to -1. The row made with an explicit length of 2 is "1"
    // followed by a zero character; cut at the zero it would wrongly read as true. "\xD0" is the
    // first half of a two-byte UTF-8 letter, so folding the case must cope with a letter that is
    // cut off. The last row is 1048576 ones.
    for (const Case& c : std::vector<Case>{{"1", true},
                                           {"0", false},
                                           {"true", true},
                                           {"FALSE", false},
                                           {"True", true},
                                           {"False", false},
                                           {"yes", true},
                                           {"No", false},
                                           {"ON", true},
                                           {"oFF", false},
                                           {"да", true},
                                           {"НЕТ", false},
                                           {"Да", true},
                                           {"нЕт", false},
                                           {" yes ", true},
                                           {"\toff\r\n", false},
                                           {"", std::nullopt},
                                           {" ", std::nullopt},
                                           {"2", std::nullopt},
                                           {"-1", std::nullopt},
                                           {"1.0", std::nullopt},
                                           {"00", std::nullopt},
                                           {"abc", std::nullopt},
                                           {"xyz", std::nullopt},
                                           {"t", std::nullopt},
                                           {"y", std::nullopt},
                                           {"Д", std::nullopt},
                                           {"yes please", std::nullopt},
                                           {"o n", std::nullopt},
                                           {"truee", std::nullopt},
                                           {std::string("1\0", 2), std::nullopt},
                                           {"\xD0", std::nullopt},
                                           {std::string(1 << 20, '1'), std::nullopt}}) {
        // Only the first 16 bytes go into the trace, or the row of a million characters would
        // flood the output.
        SCOPED_TRACE("\"" + c.text.substr(0, 16) + "\"");
        EXPECT_EQ(BooleanFromWord(c.text), c.flag);
        // The conversion reads a text by the same words; what it refuses it says with them.
        if (c.flag) {
            EXPECT_EQ(VarAsType(TVariant(c.text), varBoolean), TVariant(*c.flag));
            // A recognised word has no refusal to check, and the conversion below is expected to
            // raise.
            continue;
        }
        try {
            VarAsType(TVariant(c.text), varBoolean);
            ADD_FAILURE() << "taken";
        } catch (const EVariantTypeCastError& e) {
            // The expected message is built from the shared format and LogQuote, so long and
            // unprintable rows are quoted just as the conversion quotes them.
            EXPECT_EQ(e.Message(), fmt::sprintf(VariantTexts::NotABoolean, LogQuote(c.text)));
        }
    }
}

}  // namespace orvik
