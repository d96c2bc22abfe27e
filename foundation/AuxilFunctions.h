#pragma once
// Stateless helpers used all over the server: the poll clock, byte order and BCD of register
// images, hex texts and the one-byte text checksum of the ASCII instruments, code pages, string and
// number helpers, transliteration for MQTT topics, file-time conversion, starting programs and
// resolving host names.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/DateTimeUnit.h"
#include "foundation/Exceptions.h"
#include "foundation/Variants.h"

namespace orvik {

inline constexpr const char* SOnlyPositiveNumber = "Допустимо только положительное число";

// ---- Time and conversion ----------------------------------------------------------------------

// Milliseconds of CLOCK_MONOTONIC plus TickOrigin: the time base of every poll period and time-out.
// Compare ticks by their difference, never against wall-clock time.
std::uint64_t NowAsInt64();
// Where the ticks start: past the longest period a setting can hold (32-bit milliseconds), so a time
// left at 0 ("never") is always at least one period ago.
inline constexpr std::uint64_t TickOrigin = std::uint64_t{1} << 32;
// The same ticks as a signed number, so that differences of them may be negative.
inline std::int64_t NowAsSignedInt64() {
    return static_cast<std::int64_t>(NowAsInt64());
}

// A different unit declares a FILETIME reader without zone conversion; this one goes through the
// local zone, hence its own namespace.
namespace AuxilFunctions {
// UTC FILETIME -> local date-time; 0 for a zero or unconvertible file time.
TDateTime FileTimeToDateTime(std::uint64_t fileTime);
}  // namespace AuxilFunctions
// Local date-time -> UTC FILETIME; 0 when it cannot be converted.
std::uint64_t DateTimeToFileTime(TDateTime value);

// outLow + (value - inLow) * (outHigh - outLow) / (inHigh - inLow) in variant arithmetic with real
// division. Raises EZeroDivide when inLow == inHigh, and the variant errors for non-numbers.
TVariant Scale(const TVariant& value, const TVariant& inLow, const TVariant& inHigh, const TVariant& outLow,
               const TVariant& outHigh);

// VarAsType knowing the server's own codes: 272 (varUnixTime) converts as a date-time and 273
// (varLocalText) as a string.
TVariant VarAsTypeEx(const TVariant& value, TVarType varType);
// "UnixTime" for 272, "LocalText" for 273, otherwise the standard name of the code.
std::string VarTypeAsTextEx(TVarType varType);

// The build time of the program as Unix seconds (compiled in); 0 when it cannot be read.
std::uint32_t GetExeUnixBuildTime();

// ---- Byte order and bits (in place on caller-owned memory) ------------------------------------

void ReverseBuffer(std::span<std::uint8_t> buffer);
void RotateBuffer(std::span<std::uint8_t> buffer);
// Swaps the two bytes of each 16-bit word; an odd last byte is left alone.
void TurnOver(std::span<std::uint8_t> buffer);
std::uint16_t TurnOverWord(std::uint16_t value);
std::uint32_t RotateDWord(std::uint32_t value);
float RotateSingle(float value);
// Bit 0..7 of byte byteIndex. Both raise Exception when the bit lies outside the array.
int GetBitFromArray(std::size_t byteIndex, unsigned bit, std::span<const std::uint8_t> bytes);
void SetBitToArray(bool set, std::size_t byteIndex, unsigned bit, std::span<std::uint8_t> bytes);

// ---- Packed BCD (low decimal pair first unless reversed; nibbles are not validated) -----------

std::uint8_t BCDByteToByte(std::uint8_t value);
std::uint8_t ByteToBCDByte(unsigned value);  // 0..99; larger values are kept to 8 bits
void BCDByteBuffToByteBuff(std::span<std::uint8_t> buffer);
void ByteBuffToBCDByteBuff(std::span<std::uint8_t> buffer);
// The BCD readers use the first 2 (4) bytes and the writers fill them; a shorter span raises.
std::uint16_t WordFromBCD(std::span<const std::uint8_t> bytes, bool reverse);
void WordToBCD(unsigned value, std::span<std::uint8_t> out, bool reverse);
std::uint32_t DWordFromBCD(std::span<const std::uint8_t> bytes, bool reverse);
void DWORDToBCD(std::uint32_t value, std::span<std::uint8_t> out, bool reverse);

// ---- Hex texts and the text checksum ----------------------------------------------------------

// Two upper-case hex digits per byte, one blank between bytes when spaced ("01 AB").
std::string GetStringFromHex(std::span<const std::uint8_t> bytes, bool spaced);
// Hex digit pairs into bytes, blanks skipped, at most buffer.size() bytes; returns the count
// written. A text shorter than 2, any other character or an odd number of digits gives 0 and
// leaves the buffer untouched.
std::size_t GetHexFromString(std::string_view text, std::span<std::uint8_t> buffer);
// The same without a size limit; empty on a bad text.
std::vector<std::uint8_t> GetHexFromString(std::string_view text);

// The checksum of the ASCII instrument protocols over the 8-bit bytes of the text as they go on the
// wire (a UTF-8 text goes through Utf8ToAnsi first): the byte sum modulo 256 as two upper-case hex
// digits.
std::string CRC256(std::string_view ansiText);
// True when the two characters before the last one equal CRC256 of everything before them
// (data, two checksum digits, one terminator).
bool CheckCRC256(std::string_view ansiText);

// ---- Code pages -------------------------------------------------------------------------------

// UTF-8 and UTF-16. Decoding gives InvalidCodePoint for a malformed sequence and skips one byte;
// the converters put U+FFFD for what they cannot read.
inline constexpr char32_t InvalidCodePoint = 0xFFFFFFFF;
char32_t NextUtf8CodePoint(std::string_view text, std::size_t& pos);
void AppendUtf8(std::string& out, char32_t cp);
bool IsValidUtf8(std::string_view text);
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);
// The same as little-endian bytes (no byte-order mark).
std::string Utf8ToUtf16LE(std::string_view text);
std::string Utf16LEToUtf8(std::span<const std::uint8_t> bytes);

// 8-bit texts of the project code page (Windows-1251) to UTF-8 and back. Characters the other side
// cannot hold become "?".
std::string AnsiToUtf8(std::string_view ansi);
std::string Utf8ToAnsi(std::string_view text);
// Bytes in code page 866 (DOS Cyrillic) to UTF-8.
std::string IBM866ToUnicode(std::string_view bytes);

// ---- Strings and numbers ----------------------------------------------------------------------

// ASCII case folding that never depends on the process locale: only A..Z and a..z change, every
// other byte (UTF-8 sequences included) is kept as it is.
constexpr char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}
constexpr char UpperAscii(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c;
}
std::string LowerAscii(std::string_view text);
// The upper case of a code point in every script (Latin and Cyrillic even without the C library's
// UTF-8 locale).
char32_t ToUpperCodePoint(char32_t cp);
std::string UpperAscii(std::string_view text);
// Equal when they differ only in the case of Latin letters.
bool EqualsIgnoreCaseAscii(std::string_view a, std::string_view b);

// Replaces every occurrence of search, left to right without overlapping. Without caseSensitive
// only the Latin letters A..Z match their small forms. An empty search returns the source; a zero
// byte in the source never matches. Works on the UTF-8 bytes (Cyrillic is matched exactly).
std::string StrReplace(std::string_view search, std::string_view replacement, std::string_view source,
                       bool caseSensitive);
// The pieces between occurrences of separator (matched as StrReplace without case); an empty text
// gives no pieces and an empty last piece is dropped: "a;;b" -> a, "", b; ";a" -> "", a; "a;" -> a.
std::vector<std::string> SplitString(std::string_view text, std::string_view separator);
// digits := the trailing run of "0".."9"; prefix := the text before it.
void GetStringEndDigitsCount(std::string_view text, std::string& digits, std::string& prefix);
// The name a list gives a new item: first when it is given and free, else prefix followed by the
// first free number from from on. taken asks the list's items as they are now (a rename included),
// never a key kept from when an item was added.
std::string FirstFreeName(const std::function<bool(const std::string&)>& taken, const std::string& first,
                          const std::string& prefix, std::int64_t from);

std::string IntToAnsiStr(std::int64_t value);
int AnsiStrToInt(std::string_view text);  // EConvertError on a bad text

// The 32-bit integer of the text (EConvertError on a bad text or one beyond 32 bits); a negative
// value with onlyPositive raises SOnlyPositiveNumber.
std::int64_t StringToIntExt(std::string_view text, bool onlyPositive);
// The number of the text under the process formats; negatives with onlyPositive as above.
double StringToFloatExt(std::string_view text, bool onlyPositive);

// What the number parsers need of an edit field; the UI wraps its line edits in this.
class INumberEdit {
public:
    virtual ~INumberEdit() = default;
    virtual std::string GetText() const = 0;
    virtual void SetHint(const std::string& hint) = 0;
    // false: the normal window colours; true: red background with yellow text.
    virtual void SetErrorLook(bool error) = 0;
};

// Edit forms: reset the edit's hint and colours, parse its text with the text form; on success
// store or return the number, on failure keep value (return def), turn the edit red with yellow
// text and put the error message into its hint. They never raise.
bool StringToIntExt(INumberEdit& edit, std::int64_t& value, bool onlyPositive);
std::int64_t StringToIntExt(INumberEdit& edit, bool onlyPositive, std::int64_t def);
bool StringToFloatExt(INumberEdit& edit, double& value, bool onlyPositive);
double StringToFloatExt(INumberEdit& edit, bool onlyPositive, double def);

// Latin form for MQTT topic names: upper-cased (Cyrillic included), then each letter of the
// Cyrillic table, "." and " " replaced ("Щука в реке" -> "SHCHUKA_V_REKE"); others kept.
std::string Transliterate(std::string_view text);

// ---- Programs, resources and network ----------------------------------------------------------

// Starts file (searched in PATH when it holds no "/") with the arguments as given (no shell). With
// wait, returns once the program has ended. The result is whether it started.
bool RunApp(const std::string& file, const std::vector<std::string>& arguments, bool wait);
// Elevated starts have no meaning here: always false (errno ENOTSUP), nothing is started.
bool RunAsAdmin(const std::string& file, const std::vector<std::string>& arguments);

// The first address of the name for IPv4 (or IPv6) as numeric text; empty on any failure.
std::string ResolveIpAddress(const std::string& host, bool ipv6);

// Data compiled into the program under a name and a type (compared without regard to case).
void RegisterResource(const std::string& name, const std::string& type, std::string data);
// When the file is missing or force is set, writes the resource to it and returns true; otherwise
// false. A missing resource or an unwritable file raises.
bool CheckResource(const std::string& fileName, const std::string& resourceName,
                   const std::string& resourceType, bool force);

}  // namespace orvik
