/*
 * Checks the shared helper functions group by group: hex text, code pages, search and split, BCD
 * and byte order, number parsing, clocks, address lookup, program start and embedded resources.
 * Several tests are tables whose rows pair an input with its exact result, walked by one loop that
 * prints the row on a mismatch. Some reach outside the process: they run iconv and sh, write to
 * temporary directories or change the TZ variable, so a Unix-like system is needed. The expected
 * results double as the contract for callers, above all for empty, malformed and out-of-range
 * input.
 */
#include "foundation/AuxilFunctions.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>
#include <thread>

#include "foundation/Exceptions.h"
#include "tests/support/TestSupport.h"

namespace orvik {

namespace {
using Bytes = std::vector<std::uint8_t>;

// Runs f and turns the outcome into text, so a thrown message can be compared like any other
// result. When nothing is thrown the marker text comes back, and a test that expects an error
// fails on it.
std::string ThrownMessage(const std::function<void()>& f) {
    try {
        f();
    } catch (...) {
        return ExceptionMessage(std::current_exception());
    }
    return "(no exception)";
}

// Sets TZ for one test and puts the old zone back.
class TZScope {
public:
    explicit TZScope(const char* zone) {
        // The old value is copied into FOld before setenv, because the pointer getenv returns may
        // not survive a change of the environment. FHad tells an unset variable from one set to an
        // empty text, which the destructor restores differently.
        if (const char* old = std::getenv("TZ")) FOld = old, FHad = true;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~TZScope() {
        if (FHad)
            setenv("TZ", FOld.c_str(), 1);
        else
            unsetenv("TZ");
        // Needed again after the restore, or later time conversions could go on using the zone of
        // the test.
        tzset();
    }

private:
    std::string FOld;
    bool FHad = false;
};

// Plays the input field for the edit parsers: a test sets Text, and the parsers answer through
// Hint and Error. Both start in the failed state, so a successful parse has to clear them before
// the checks pass.
class TFakeEdit : public INumberEdit {
public:
    std::string Text, Hint = "old hint";
    bool Error = true;
    std::string GetText() const override { return Text; }
    void SetHint(const std::string& hint) override { Hint = hint; }
    void SetErrorLook(bool error) override { Error = error; }
};
}  // namespace

// The edge cases every user of these helpers relies on, each reduced to a text.
TEST(AuxilFunctions, EdgeCases) {
    // Each row holds a callable that returns a text, so bytes, numbers and exceptions fit one
    // table. The callables run in the loop at the end, not while the table is built.
    struct Case {
        const char* what;
        std::function<std::string()> actual;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"hex text of 01 AB, spaced",
         [] {
             return GetStringFromHex(Bytes{0x01, 0xAB}, true);
         },
         "01 AB"},
        {"hex text of 01 AB, packed",
         [] {
             return GetStringFromHex(Bytes{0x01, 0xAB}, false);
         },
         "01AB"},
        {"hex text of no bytes", [] { return GetStringFromHex(Bytes{}, true); }, ""},
        {"hex pairs with a blank",
         [] {
             // The buffer starts as 0xEE bytes to show that the two bytes past the parsed pairs
             // keep their old content while the returned count is 2.
             Bytes b(4, 0xEE);
             const auto n = GetHexFromString("0a FF", b);
             return std::to_string(n) + ":" + GetStringFromHex(b, true);
         },
         "2:0A FF EE EE"},
        {"three hex digits",
         [] {
             // An odd number of digits is refused as a whole: the count is 0, not 1 for the
             // complete pair AB.
             Bytes b(4);
             return std::to_string(GetHexFromString("ABC", b));
         },
         "0"},
        {"an x in hex text",
         [] {
             Bytes b(4);
             return std::to_string(GetHexFromString("0x12", b));
         },
         "0"},
        {"CheckCRC256 of abc26 CR", [] { return std::to_string(CheckCRC256("abc26\r")); }, "1"},
        {"CheckCRC256 of a wrong sum", [] { return std::to_string(CheckCRC256("abc27\r")); }, "0"},
        {"CRC256 of the IVTM request", [] { return CRC256("$0001RR000010"); }, "AA"},
        {"StrReplace aaa / aa -> b", [] { return StrReplace("aa", "b", "aaa", true); }, "ba"},
        {"no case: Cyrillic capital vs small", [] { return StrReplace("я", "x", "Я я", false); }, "Я x"},
        {"no case: Latin letters fold", [] { return StrReplace("AbC", "-", "abc ABC", false); }, "- -"},
        {"WordFromBCD 34 12",
         [] {
             // With false the low-order pair of digits comes first in the buffer, so 34 12 reads
             // as 1234.
             return std::to_string(WordFromBCD(Bytes{0x34, 0x12}, false));
         },
         "1234"},
        {"WordFromBCD 34 12 reversed",
         [] {
             return std::to_string(WordFromBCD(Bytes{0x34, 0x12}, true));
         },
         "3412"},
        {"DWORDToBCD 12345678",
         [] {
             Bytes b(4);
             DWORDToBCD(12345678, b, false);
             return GetStringFromHex(b, true);
         },
         "78 56 34 12"},
        {"Transliterate Щука в реке", [] { return Transliterate("Щука в реке"); }, "SHCHUKA_V_REKE"},
        {"Transliterate Объём.1", [] { return Transliterate("Объём.1"); }, "OBYEM/1"},
        {"StringToIntExt -5 only positive", [] { return ThrownMessage([] { StringToIntExt("-5", true); }); },
         SOnlyPositiveNumber},
    };
    for (const auto& c : cases) EXPECT_EQ(c.actual(), c.expected) << c.what;
}

TEST(AuxilFunctions, CodePagesFollowIconv) {
    const std::string dos("\x8f\xe0\xa8\xa2\xa5\xe2", 6);
    // iconv serves as an independent reference. The octal escapes spell the same six bytes as dos,
    // octal 217 being 0x8f.
    const std::string viaTool =
        test::RunCommand("printf '\\217\\340\\250\\242\\245\\342' | iconv -f CP866 -t UTF-8");
    EXPECT_EQ(IBM866ToUnicode(dos), viaTool);
    EXPECT_EQ(IBM866ToUnicode(dos), "Привет");
    EXPECT_EQ(IBM866ToUnicode(""), "");

    // Every byte of the project code page survives the trip through UTF-8, except 0x98, which the
    // page leaves undefined.
    std::string all;
    // The text ends up with 254 different bytes, so two of them mapped to one character would
    // break the round trip.
    for (int b = 1; b < 256; ++b)
        if (b != 0x98) all += static_cast<char>(b);
    EXPECT_EQ(Utf8ToAnsi(AnsiToUtf8(all)), all);
    EXPECT_EQ(AnsiToUtf8("\xcf\xf0\xe8\xe2\xe5\xf2 \x98"), "Привет ?");
    // The expected literal is split before the 5, since a hex escape takes in every hex digit that
    // follows it.
    EXPECT_EQ(Utf8ToAnsi("Ёж €5"),
              "\xa8\xe6 \x88"
              "5");
    // Characters the page cannot hold and broken UTF-8 become "?".
    EXPECT_EQ(Utf8ToAnsi("a\u4e2d\xff"
                         "b"),
              "a??b");
}

TEST(AuxilFunctions, ReplaceAndSplitWorkOnUtf8) {
    // An empty search text leaves the source unchanged instead of matching between all its
    // letters.
    EXPECT_EQ(StrReplace("", "x", "abc", true), "abc");
    EXPECT_EQ(StrReplace("b", "", "abcb", true), "ac");
    EXPECT_EQ(StrReplace("abc", "", "abc", true), "");
    EXPECT_EQ(StrReplace("ё", "е", "Объём ёлки", true), "Объем елки");
    EXPECT_EQ(StrReplace("06", "ACK", "06 15 06", true), "ACK 15 ACK");
    EXPECT_EQ(StrReplace("A", "b", "aA", true), "ab");
    // A zero byte in the source never matches, even a zero in the search text.
    EXPECT_EQ(StrReplace(std::string_view("\0", 1), "z", std::string_view("a\0b", 3), true),
              std::string("a\0b", 3));

    struct Case {
        std::string text, separator;
        std::vector<std::string> items;
    };
    // A separator at the end closes the last item without opening another, while a leading or
    // doubled one does give an empty item. Empty text has no items, and an empty separator leaves
    // the text whole. Separators ignore case for ASCII letters alone: X splits on x, but Я is not
    // taken for я.
    for (const auto& c : std::vector<Case>{
             {"a;;b", ";", {"a", "", "b"}},
             {";a", ";", {"", "a"}},
             {"a;", ";", {"a"}},
             {";", ";", {""}},
             {"", ";", {}},
             {"abc", "", {"abc"}},
             {"line1\r\nline2\r\n", "\r\n", {"line1", "line2"}},
             {"oneXtwoxthree", "x", {"one", "two", "three"}},
             {"Тег и Группа", " и ", {"Тег", "Группа"}},
             {"ЯяЯ", "я", {"Я", "Я"}},
         })
        EXPECT_EQ(SplitString(c.text, c.separator), c.items) << c.text;
}

TEST(AuxilFunctions, AsciiCaseIgnoresLocaleAndOtherScripts) {
    // The signs @, [, ` and { are the direct neighbours of the ASCII letter ranges (0x40, 0x5B,
    // 0x60, 0x7B), so a range check that is off by one would change them.
    EXPECT_EQ(LowerAscii("AbZ@[`{ Ярь"), "abz@[`{ Ярь");
    EXPECT_EQ(UpperAscii("azA@[`{ ярь"), "AZA@[`{ ярь");
    struct Case {
        const char *a, *b;
        bool equal;
    };
    for (const auto& c : std::vector<Case>{{"CLSID", "Clsid", true},
                                           {"", "", true},
                                           {"abc", "abcd", false},
                                           {"@", "`", false},  // 0x40 and 0x60 differ by the case bit only
                                           {"Я", "я", false}})
        EXPECT_EQ(EqualsIgnoreCaseAscii(c.a, c.b), c.equal) << c.a << " " << c.b;
}

TEST(AuxilFunctions, TransliterateUpperCasesEveryScript) {
    EXPECT_EQ(Transliterate("абвгдеёжзийклмнопрстуфхцчшщъыьэюя"),
              "ABVGDEYEZHZIYIKLMNOPRSTUFKHTSCHSHSHCHYEEYUYA");
    EXPECT_EQ(Transliterate("Tag 1.value_x"), "TAG_1/VALUE_X");
    EXPECT_EQ(Transliterate("é-ї"), "É-Ї");  // no table entry: upper-cased and kept
    EXPECT_EQ(Transliterate(""), "");
}

TEST(AuxilFunctions, ByteOrderAndBits) {
    Bytes b{1, 2, 3, 4, 5};
    ReverseBuffer(b);
    EXPECT_EQ(b, (Bytes{5, 4, 3, 2, 1}));
    // The span covers just the first two bytes: 5 4 becomes 4 5 and the other three must stay.
    RotateBuffer(std::span(b).first(2));
    EXPECT_EQ(b, (Bytes{4, 5, 3, 2, 1}));
    // The bytes are swapped within each pair, so 4 5 and 3 2 turn over; the odd last byte 1 has no
    // partner and stays.
    TurnOver(b);
    EXPECT_EQ(b, (Bytes{5, 4, 2, 3, 1}));
    EXPECT_EQ(TurnOverWord(0x1234), 0x3412);
    EXPECT_EQ(RotateDWord(0x12345678u), 0x78563412u);
    EXPECT_EQ(RotateSingle(RotateSingle(1.5f)), 1.5f);
    // 1.0f is 0x3F800000 in memory bits, and its four bytes in reverse order give 0x0000803F.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(RotateSingle(1.0f)), 0x0000803Fu);

    Bytes bits{0x00, 0x80};
    // The byte index comes first, then the bit index counted from the least significant bit: bit 7
    // of 0x80 is 1.
    EXPECT_EQ(GetBitFromArray(1, 7, bits), 1);
    EXPECT_EQ(GetBitFromArray(0, 7, bits), 0);
    SetBitToArray(true, 0, 3, bits);
    SetBitToArray(false, 1, 7, bits);
    EXPECT_EQ(bits, (Bytes{0x08, 0x00}));
    // Byte 2 lies past the two-byte array, and bit 8 in the next check lies past the byte; both
    // raise instead of touching other memory.
    EXPECT_THROW(GetBitFromArray(2, 0, bits), Exception);
    EXPECT_THROW(SetBitToArray(true, 0, 8, bits), Exception);
}

TEST(AuxilFunctions, BcdBothWays) {
    // A BCD byte holds two decimal digits, so 0 to 99 is its whole range.
    for (unsigned v = 0; v < 100; ++v) ASSERT_EQ(BCDByteToByte(ByteToBCDByte(v)), v);
    EXPECT_EQ(ByteToBCDByte(59), 0x59);

    Bytes buf{0x12, 0x99, 0x00};
    BCDByteBuffToByteBuff(buf);
    EXPECT_EQ(buf, (Bytes{12, 99, 0}));
    ByteBuffToBCDByteBuff(buf);
    EXPECT_EQ(buf, (Bytes{0x12, 0x99, 0x00}));

    Bytes w(2);
    // False stores the low-order digits first and true the high-order ones. The readers give the
    // flag the same meaning, so a value has to be read with the flag it was written with.
    WordToBCD(1234, w, false);
    EXPECT_EQ(w, (Bytes{0x34, 0x12}));
    WordToBCD(1234, w, true);
    EXPECT_EQ(w, (Bytes{0x12, 0x34}));
    EXPECT_EQ(WordFromBCD(w, true), 1234);

    Bytes d(4);
    DWORDToBCD(12345678, d, true);
    EXPECT_EQ(d, (Bytes{0x12, 0x34, 0x56, 0x78}));
    EXPECT_EQ(DWordFromBCD(d, true), 12345678u);
    EXPECT_EQ(DWordFromBCD(Bytes{0x78, 0x56, 0x34, 0x12}, false), 12345678u);

    // Short buffers raise instead of reading or writing past their end.
    Bytes one(1), three(3);
    EXPECT_THROW(WordFromBCD(one, false), Exception);
    EXPECT_THROW(WordToBCD(1, one, false), Exception);
    EXPECT_THROW(DWordFromBCD(three, false), Exception);
    EXPECT_THROW(DWORDToBCD(1, three, false), Exception);
}

TEST(AuxilFunctions, HexTextIntoBytes) {
    Bytes small{0xEE};
    EXPECT_EQ(GetHexFromString("01 02 03", small), 1u);  // never past the buffer
    EXPECT_EQ(small, Bytes{0x01});

    Bytes untouched{0xEE, 0xEE};
    // Refusal is all or nothing: in "12 zz" the first pair is good, yet neither byte of the buffer
    // changes. A blank may stand between pairs, a tab or a dash may not.
    for (const char* bad : {"", "1", "12 3", "12 zz", "12\t34", "12-34"})
        EXPECT_EQ(GetHexFromString(bad, untouched), 0u) << bad;
    EXPECT_EQ(untouched, (Bytes{0xEE, 0xEE}));

    // This overload sizes its result by the text. Digits of either case and repeated blanks are
    // accepted, and bad text gives an empty vector.
    EXPECT_EQ(GetHexFromString("de AD  bE eF"), (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
    EXPECT_TRUE(GetHexFromString("ABC").empty());
    const Bytes all = [] {
        Bytes v;
        for (int i = 0; i < 256; ++i) v.push_back(static_cast<std::uint8_t>(i));
        return v;
    }();
    EXPECT_EQ(GetHexFromString(GetStringFromHex(all, true)), all);

    EXPECT_FALSE(CheckCRC256("26\r"));  // a checksum of nothing is 00
    EXPECT_TRUE(CheckCRC256("00\r"));
    // One digit cannot hold the two-digit sum, so the text is refused.
    EXPECT_FALSE(CheckCRC256("0\r"));
    EXPECT_FALSE(CheckCRC256(""));
    // The sum runs over the 8-bit bytes: 0xFF + 0x02 = 0x101.
    EXPECT_EQ(CRC256("\xff\x02"), "01");
}

TEST(AuxilFunctions, NumberTexts) {
    EXPECT_EQ(StringToIntExt("42", true), 42);
    // The lowest 32-bit value still passes, while 2147483648 further down is one past the highest
    // and raises.
    EXPECT_EQ(StringToIntExt("-2147483648", false), -2147483648LL);
    EXPECT_EQ(StringToIntExt("0", true), 0);
    // Beyond 32 bits raises instead of wrapping.
    EXPECT_EQ(ThrownMessage([] { StringToIntExt("4294967296", false); }),
              "'4294967296' is not a valid integer value");
    EXPECT_THROW(StringToIntExt("2147483648", false), EConvertError);
    EXPECT_THROW(StringToIntExt("12a", false), EConvertError);
    EXPECT_DOUBLE_EQ(StringToFloatExt("0.25", true), 0.25);
    EXPECT_EQ(ThrownMessage([] { StringToFloatExt("-0.5", true); }), SOnlyPositiveNumber);
    EXPECT_THROW(StringToFloatExt("0,5", false), EConvertError);
    EXPECT_EQ(IntToAnsiStr(-12), "-12");
    EXPECT_EQ(AnsiStrToInt("77"), 77);
    EXPECT_THROW(AnsiStrToInt("7 7"), EConvertError);

    struct Case {
        const char* text;
        const char* digits;
        const char* prefix;
    };
    for (const auto& c : std::vector<Case>{{"Tag12", "12", "Tag"},
                                           {"Tag", "", "Tag"},
                                           {"12", "12", ""},
                                           {"", "", ""},
                                           {"Тег5а7", "7", "Тег5а"}}) {
        // Both outputs start as x, so a result that should be empty has to be written and not just
        // left alone.
        std::string digits = "x", prefix = "x";
        // Only the unbroken run of digits at the end is split off: in Тег5а7 the 5 stays in the
        // prefix.
        GetStringEndDigitsCount(c.text, digits, prefix);
        EXPECT_EQ(digits, c.digits) << c.text;
        EXPECT_EQ(prefix, c.prefix) << c.text;
    }
}

TEST(AuxilFunctions, EditParsersMarkBadEntriesAndKeepTheValue) {
    TFakeEdit edit;
    edit.Text = "15";
    std::int64_t value = 7;
    // This overload reports success through its return value and hands the number back in value.
    EXPECT_TRUE(StringToIntExt(edit, value, true));
    EXPECT_EQ(value, 15);
    EXPECT_FALSE(edit.Error);
    EXPECT_EQ(edit.Hint, "");

    // A proper integer, but the last argument asks for positive numbers only. So value keeps the
    // 15 from the parse above, and the edit shows the reason as its hint.
    edit.Text = "-3";
    EXPECT_FALSE(StringToIntExt(edit, value, true));
    EXPECT_EQ(value, 15);
    EXPECT_TRUE(edit.Error);
    EXPECT_EQ(edit.Hint, SOnlyPositiveNumber);

    edit.Text = "abc";
    // This overload returns the number itself, with 99 as the fallback for text that does not
    // parse; the middle argument is the positive-only flag.
    EXPECT_EQ(StringToIntExt(edit, false, 99), 99);
    EXPECT_TRUE(edit.Error);
    EXPECT_EQ(edit.Hint, "'abc' is not a valid integer value");

    edit.Text = "2.5";
    EXPECT_DOUBLE_EQ(StringToFloatExt(edit, true, 1.0), 2.5);
    EXPECT_FALSE(edit.Error);
    double d = 3.0;
    edit.Text = "x";
    EXPECT_FALSE(StringToFloatExt(edit, d, false));
    EXPECT_EQ(d, 3.0);
    EXPECT_TRUE(edit.Error);
}

TEST(AuxilFunctions, FileTimesGoThroughTheLocalZone) {
    // The offset in a POSIX TZ text is what is added to local time to reach UTC, so MSK-3 runs
    // three hours ahead of UTC and 12:00 local is 09:00 UTC. No daylight saving rule is given.
    TZScope zone("MSK-3");
    const TDateTime local = TDateTime::Encode(2024, 3, 5, 12, 0, 0, 250);
    // 2024-03-05 09:00:00.250 UTC.
    const std::uint64_t utc = (1709629200ULL + 11644473600ULL) * 10000000ULL + 2500000ULL;
    // File times count 100 ns ticks from 1601: 11644473600 seconds lead up to 1970, and 250 ms add
    // 2500000 ticks.
    EXPECT_EQ(DateTimeToFileTime(local), utc);
    EXPECT_EQ(AuxilFunctions::FileTimeToDateTime(utc), local);
    EXPECT_EQ(AuxilFunctions::FileTimeToDateTime(0).Value(), 0.0);
    EXPECT_EQ(AuxilFunctions::FileTimeToDateTime(UINT64_MAX).Value(), 0.0);  // beyond year 9999
}

TEST(AuxilFunctions, ScaleAndServerTypeCodes) {
    // The value is mapped from the first range onto the second: 5 lies halfway through 0 to 10 and
    // so lands on 50.
    EXPECT_DOUBLE_EQ(Scale(5, 0, 10, 0, 100).AsDouble(), 50);
    EXPECT_DOUBLE_EQ(Scale(std::int16_t(4), 4, 20, -1.0, 1).AsDouble(), -1);
    EXPECT_DOUBLE_EQ(Scale("7.5", 5, 10, 0, 1).AsDouble(), 0.5);  // numeric text takes part
    // An input range without width would mean a division by 3 - 3 = 0, which raises.
    EXPECT_THROW(Scale(1, 3, 3, 0, 1), EZeroDivide);
    EXPECT_THROW(Scale("abc", 0, 1, 0, 1), EVariantError);

    // The two special type codes stay visible in Type(), while the content still reads as an
    // ordinary date or text.
    const TVariant unixTime = VarAsTypeEx("05.03.2024 12:00:00", varUnixTime);
    EXPECT_EQ(unixTime.Type(), varUnixTime);
    EXPECT_EQ(unixTime.AsDateTime(), TDateTime::Encode(2024, 3, 5, 12));
    const TVariant text = VarAsTypeEx(12, varLocalText);
    EXPECT_EQ(text.Type(), varLocalText);
    EXPECT_EQ(text.AsString(), "12");
    EXPECT_EQ(VarAsTypeEx("3", varInteger), TVariant(std::int32_t(3)));

    struct Case {
        TVarType code;
        const char* name;
    };
    for (const auto& c : std::vector<Case>{{varUnixTime, "UnixTime"},
                                           {varLocalText, "LocalText"},
                                           {varDouble, "Double"},
                                           {varWord, "Word"},
                                           {varArray | varInteger, "Array Integer"}})
        EXPECT_EQ(VarTypeAsTextEx(c.code), c.name) << c.code;
}

TEST(AuxilFunctions, ClocksAndBuildTime) {
    const std::uint64_t t0 = NowAsInt64();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The readings are in milliseconds, and sleep_for waits for at least the time asked, so the
    // difference cannot be below 20.
    EXPECT_GE(NowAsInt64() - t0, 20u);
    // A time never set (0) is more than any 32-bit period ago, however long the machine has been up.
    EXPECT_GT(NowAsSignedInt64() - 0, static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()));

    const std::uint32_t built = GetExeUnixBuildTime();
    EXPECT_GT(built, 1704067200u);  // after 2024-01-01
    // Lets the build stamp run up to one day (86400 s) ahead of the present Unix time, as a local
    // time read as UTC can do.
    EXPECT_LE(built, static_cast<std::uint32_t>(std::time(nullptr)) + 86400u);
}

TEST(AuxilFunctions, ResolveIpAddressStaysLocal) {
    // The flag picks the address family, false for IPv4 and true for IPv6. What cannot be resolved
    // gives an empty text.
    EXPECT_EQ(ResolveIpAddress("127.0.0.1", false), "127.0.0.1");
    EXPECT_EQ(ResolveIpAddress("localhost", false), "127.0.0.1");
    EXPECT_EQ(ResolveIpAddress("::1", true), "::1");
    EXPECT_EQ(ResolveIpAddress("127.0.0.1", true), "");  // not an IPv6 address
    // Not a valid host name: refused before any name server is asked.
    EXPECT_EQ(ResolveIpAddress("no such host!", false), "");
    EXPECT_EQ(ResolveIpAddress("", false), "");
}

TEST(AuxilFunctions, RunAppPassesArgumentsWithoutAShell) {
    const std::string dir = test::MakeTempDir("runapp");
    const std::string out = dir + "/out.txt";
    const std::string tricky = "a b; touch " + dir + "/pwned $(id) `id` *";
    // The word after the script becomes $0, then $1 is the tricky text and $2 the output path. The
    // script quotes $1, so any splitting or expansion found in the file would come from RunApp.
    // The last argument makes it wait for the program to end.
    ASSERT_TRUE(RunApp("sh", {"-c", "printf '%s' \"$1\" > \"$2\"", "sh", tricky, out}, true));
    EXPECT_EQ(test::ReadFile(out), tricky);  // written before RunApp returned
    struct stat st {};
    // Had a shell read the argument, the part after the semicolon would have created this file.
    EXPECT_NE(stat((dir + "/pwned").c_str(), &st), 0);

    EXPECT_FALSE(RunApp(dir + "/no-such-program", {}, true));

    const std::string later = dir + "/later.txt";
    // With false there is no waiting, so the file may not exist yet when RunApp returns. The path
    // is the first word after the script here and thus arrives as $0.
    ASSERT_TRUE(RunApp("/bin/sh", {"-c", "echo done > \"$0\"", later}, false));
    // Polls for up to 500 x 10 ms = 5 s and stops as soon as the full line is there.
    for (int i = 0; i < 500 && test::ReadFile(later) != "done\n"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(test::ReadFile(later), "done\n");

    // Cleared first, so a leftover error code cannot pass for the one expected from the call.
    errno = 0;
    EXPECT_FALSE(RunAsAdmin("/bin/true", {}));
    EXPECT_EQ(errno, ENOTSUP);
}

TEST(AuxilFunctions, CheckResourceWritesOnlyWhenAsked) {
    const std::string file = test::MakeTempDir("res") + "/base.xml";
    // Registered in mixed case and looked up in other spellings below, since resource names and
    // types are compared without case.
    RegisterResource("XParams", "XML", "<root/>");
    // True means that the file was written. A file already there is left alone and gives false,
    // unless the last argument forces the write.
    EXPECT_TRUE(CheckResource(file, "xparams", "xml", false));
    EXPECT_EQ(test::ReadFile(file), "<root/>");
    test::WriteFile(file, "edited");
    EXPECT_FALSE(CheckResource(file, "xparams", "xml", false));
    EXPECT_EQ(test::ReadFile(file), "edited");
    EXPECT_TRUE(CheckResource(file, "XPARAMS", "xml", true));
    EXPECT_EQ(test::ReadFile(file), "<root/>");
    EXPECT_THROW(CheckResource(file, "missing", "xml", true), Exception);
    EXPECT_THROW(CheckResource(file + ".d/none/x", "xparams", "xml", false), Exception);
}

}  // namespace orvik

namespace orvik {

TEST(Utf, SixteenBitFormsRoundTripAndBrokenInputBecomesReplacement) {
    const std::string text = "Aж€😀";
    const std::u16string units = Utf8ToUtf16(text);
    // U+1F600 needs a surrogate pair: 0x1F600 - 0x10000 = 0xF600, whose upper ten bits 0x3D and
    // lower ten bits 0x200 give 0xD83D and 0xDE00.
    EXPECT_EQ(units, (std::u16string{u'A', u'ж', u'€', 0xD83D, 0xDE00}));
    EXPECT_EQ(Utf16ToUtf8(units), text);
    const std::string le = Utf8ToUtf16LE("Aж");
    // The low byte comes first: A is 41 00 and ж (U+0436) is 36 04. The length is spelled out
    // because the text contains a zero byte.
    EXPECT_EQ(le, std::string("A\0\x36\x04", 4));
    EXPECT_EQ(Utf16LEToUtf8(std::span(reinterpret_cast<const std::uint8_t*>(le.data()), le.size())), "Aж");
    EXPECT_EQ(Utf8ToUtf16("a\xFF"
                          "b"),
              (std::u16string{u'a', 0xFFFD, u'b'}));
    EXPECT_EQ(Utf16ToUtf8(std::u16string{0xD800, u'x'}), "\xEF\xBF\xBDx");  // a lone surrogate
    EXPECT_FALSE(IsValidUtf8("\xC0\x80"));                                  // overlong
    EXPECT_TRUE(IsValidUtf8("Привет"));
}

}  // namespace orvik
