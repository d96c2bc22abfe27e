/*
 * Converts text, numbers and register bytes between the forms a server meets: UTF-8, UTF-16, two
 * Cyrillic code pages, hex, packed BCD and swapped byte orders. Reading UTF-8 goes through one
 * decoder, NextUtf8CodePoint, which moves a position through the text, and writing it through one
 * encoder, AppendUtf8. Replacing and splitting work from match positions collected beforehand by
 * FindAll, and the edit-field parsers wrap the plain text ones, turning exceptions into a marked
 * field. Lasting state is two code page tables, built on first use and then read without a lock,
 * and a mutex-guarded resource map that must hold a resource before CheckResource can write it
 * out.
 */
#include "foundation/AuxilFunctions.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "foundation/FormatsUnit.h"
#include "foundation/OSUnit.h"
#include "foundation/XmlUnit.h"
#include "platform/CharSets.h"
#include "platform/Process.h"
#include "platform/Sockets.h"

namespace orvik {

namespace {
constexpr const char* CodePageMissingText = "Кодовая страница %s недоступна: %s";
constexpr const char* BcdSizeText = "BCD value needs %u bytes, %u given";
constexpr const char* BitOutsideText = "Bit %u of byte %u is outside the %u-byte array";
constexpr const char* ResourceMissingText = "Resource %s not found";
}  // namespace

// ---- UTF-8 ----

char32_t NextUtf8CodePoint(std::string_view s, std::size_t& pos) {
    // The caller must ensure pos < s.size(); this read has no check of its own. Each path below
    // moves pos by at least one, which is what ends the callers' loops.
    const auto b0 = static_cast<unsigned char>(s[pos]);
    int len = 0;
    char32_t cp = 0;
    if (b0 < 0x80) {
        ++pos;
        return b0;
    } else if ((b0 & 0xE0) == 0xC0) {
        // The lead byte gives the length and the top bits, and each later byte adds six more. D0
        // 96 gives 0x10 from the lead, then (0x10 << 6) | 0x16 = U+0416.
        len = 2;
        cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
    } else {
        // A continuation byte without a lead (80..BF) or a byte from F8 up cannot start a
        // sequence.
        ++pos;
        return InvalidCodePoint;
    }
    // The sequence is cut off by the end of the text. This test must come before the loop, which
    // reads up to pos + len - 1.
    if (pos + len > s.size()) {
        ++pos;
        return InvalidCodePoint;
    }
    for (int i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[pos + i]);
        if ((b & 0xC0) != 0x80) {
            // Step over the lead byte alone, not the bytes already looked at: the one that broke
            // the sequence may itself start a good character.
            ++pos;
            return InvalidCodePoint;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Smallest code point that needs each length, indexed by len. It refuses overlong forms: C0 80
    // decodes to 0, below the 0x80 required of two bytes. Surrogates and values above U+10FFFF are
    // refused as well.
    static constexpr char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < minimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++pos;
        return InvalidCodePoint;
    }
    pos += len;
    return cp;
}

// The value is not checked, so callers must replace or divert InvalidCodePoint first; it would
// otherwise fall into the four-byte branch and produce malformed bytes.
void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        // U+1F600 becomes F0 9F 98 80: bits 18 and up go into the lead byte, then three groups of
        // six follow.
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool IsValidUtf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();)
        if (NextUtf8CodePoint(text, pos) == InvalidCodePoint) return false;
    return true;
}

std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    // Enough for any input: a four-byte sequence makes two units, shorter ones make one, and a
    // malformed byte makes one U+FFFD.
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t cp = NextUtf8CodePoint(text, pos);
        if (cp == InvalidCodePoint) cp = 0xFFFD;
        if (cp >= 0x10000) {
            // Splits the 20 bits left after the subtraction into two halves. U+1F600 leaves
            // 0xF600, so the pair is 0xD800 + 0x3D = D83D and 0xDC00 + 0x200 = DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        // A high surrogate counts only with a low one right behind it, and the length test guards
        // the look ahead. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            // The low half has been used up here; without this step the next round would take it
            // for a lone surrogate.
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;  // a lone surrogate
        }
        AppendUtf8(out, cp);
    }
    return out;
}

std::string Utf8ToUtf16LE(std::string_view text) {
    const std::u16string units = Utf8ToUtf16(text);
    std::string out;
    out.reserve(units.size() * 2);
    for (char16_t u : units) {
        // Low byte first by arithmetic, so the result does not depend on the host's byte order:
        // U+0416 is written as 16 04.
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>(u >> 8);
    }
    return out;
}

std::string Utf16LEToUtf8(std::span<const std::uint8_t> bytes) {
    std::u16string units;
    units.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)  // an odd last byte is ignored
        units.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
    return Utf16ToUtf8(units);
}

namespace {

// ---- 8-bit code pages ----

// A single-byte code page as two lookup tables, filled once through iconv so the conversions need
// no converter state (iconv descriptors are not shareable between threads).
struct TCodePage {
    std::array<char32_t, 256> ToUnicode{};  // InvalidCodePoint for bytes the page leaves undefined
    // The reverse direction; bytes the page leaves undefined have no entry, and InvalidCodePoint
    // is never a key.
    std::unordered_map<char32_t, std::uint8_t> FromUnicode;
};

TCodePage BuildCodePage(const char* name) {
    std::array<std::string, 256> texts;
    std::string error;
    // Asks the platform for the UTF-8 text of each of the 256 bytes; a page that cannot be read
    // raises with its name and the reason.
    if (!platform::ReadSingleByteCodePage(name, texts, error))
        throw Exception::Fmt(CodePageMissingText, name, error);
    TCodePage page;
    for (int b = 0; b < 256; ++b) {
        char32_t cp = InvalidCodePoint;
        std::size_t pos = 0;
        // An empty text marks an undefined byte, which keeps InvalidCodePoint. Otherwise the first
        // code point of the text is taken.
        if (!texts[b].empty()) cp = NextUtf8CodePoint(texts[b], pos);
        page.ToUnicode[b] = cp;
        // emplace keeps an existing entry, so if two bytes stood for the same character, the lower
        // byte would be the one written back.
        if (cp != InvalidCodePoint) page.FromUnicode.emplace(cp, static_cast<std::uint8_t>(b));
    }
    return page;
}

const TCodePage& CodePage1251() {
    // Initialising a local static is thread-safe, so concurrent first callers wait for one build.
    // If the build raises, the static stays unset and the next call tries again.
    static const TCodePage page = BuildCodePage("CP1251");
    return page;
}

const TCodePage& CodePage866() {
    static const TCodePage page = BuildCodePage("CP866");
    return page;
}

std::string DecodeCodePage(const TCodePage& page, std::string_view bytes) {
    std::string out;
    // A starting size for two-byte letters; characters that need three bytes make the string grow.
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and index
        // outside the table.
        const char32_t cp = page.ToUnicode[static_cast<unsigned char>(c)];
        if (cp == InvalidCodePoint)
            out += '?';
        else
            AppendUtf8(out, cp);
    }
    return out;
}

// ---- Case ----

// Latin-only folding, as the replace and split helpers compare.
constexpr unsigned char FoldLatin(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

// ---- Replace and split ----

bool MatchAt(std::string_view source, std::size_t pos, std::string_view search, bool caseSensitive) {
    // Reads source[pos + i] unchecked, so the caller must have made sure that search fits at pos;
    // FindAll's loop condition does this.
    for (std::size_t i = 0; i < search.size(); ++i) {
        const auto s = static_cast<unsigned char>(source[pos + i]);
        const auto p = static_cast<unsigned char>(search[i]);
        if (s == 0) return false;
        if (caseSensitive ? s != p : FoldLatin(s) != FoldLatin(p)) return false;
    }
    return true;
}

// Start positions of the non-overlapping occurrences, left to right.
std::vector<std::size_t> FindAll(std::string_view source, std::string_view search, bool caseSensitive) {
    std::vector<std::size_t> found;
    // The empty test also prevents an endless loop, since a match of length zero would not move
    // pos.
    if (search.empty() || search.size() > source.size()) return found;
    for (std::size_t pos = 0; pos + search.size() <= source.size();) {
        if (MatchAt(source, pos, search, caseSensitive)) {
            found.push_back(pos);
            // Continue behind the whole match, so "aa" is found in "aaa" once, at 0.
            pos += search.size();
        } else {
            ++pos;
        }
    }
    return found;
}

// ---- Transliteration ----

struct TTranslit {
    // Letters must be listed in upper case, because Transliterate upper-cases a character before
    // looking it up.
    char32_t Char;
    std::string_view Text;
};

// Read-only after static initialisation, so any thread may transliterate.
constexpr std::array<TTranslit, 35> EngDictionary{{
    {U'А', "A"},  {U'Б', "B"},  {U'В', "V"},  {U'Г', "G"},  {U'Д', "D"},  {U'Е', "E"},    {U'Ё', "YE"},
    {U'Ж', "ZH"}, {U'З', "Z"},  {U'И', "I"},  {U'Й', "YI"}, {U'К', "K"},  {U'Л', "L"},    {U'М', "M"},
    {U'Н', "N"},  {U'О', "O"},  {U'П', "P"},  {U'Р', "R"},  {U'С', "S"},  {U'Т', "T"},    {U'У', "U"},
    {U'Ф', "F"},  {U'Х', "KH"}, {U'Ц', "TS"}, {U'Ч', "CH"}, {U'Ш', "SH"}, {U'Щ', "SHCH"}, {U'Ъ', ""},
    {U'Ы', "Y"},  {U'Ь', ""},   {U'Э', "EE"}, {U'Ю', "YU"}, {U'Я', "YA"}, {U'.', "/"},    {U' ', "_"},
}};

// ---- Resources ----

struct TResources {
    // Hold this for every access to Items; registering and checking may come from different
    // threads.
    std::mutex Lock;
    // Keyed by name and type, both lower-cased by RegisterResource and CheckResource alike. The
    // map compares exactly, so any new access must fold its key in the same way.
    std::map<std::pair<std::string, std::string>, std::string> Items;
};

TResources& Resources() {
    // Created on the first call, so static initialisers in other units can register resources
    // whatever the order in which units are initialised.
    static TResources resources;
    return resources;
}

void RequireSize(std::size_t have, std::size_t need) {
    // The message names the needed size first and the given size second, the reverse of the
    // parameters. The casts match its %u placeholders.
    if (have < need) throw Exception::Fmt(BcdSizeText, unsigned(need), unsigned(have));
}

}  // namespace

// Upper-casing for every script through the built-in UTF-8 locale, never the process locale (Qt and
// tests change that). Without it the Latin and Cyrillic letters are still handled.
char32_t ToUpperCodePoint(char32_t cp) {
    char32_t upper = cp;
    // The platform's answer wins when it has one; the ranges below are the fallback.
    if (platform::UpperCaseCodePoint(cp, upper)) return upper;
    if (cp >= U'a' && cp <= U'z') return cp - 0x20;
    // The Cyrillic small letters sit in two blocks with different distances to their capitals:
    // U+0430 becomes U+0410 (0x20 lower), but U+0451 becomes U+0401 (0x50 lower).
    if (cp >= 0x430 && cp <= 0x44F) return cp - 0x20;
    if (cp >= 0x450 && cp <= 0x45F) return cp - 0x50;
    return cp;
}

// ---- Time and conversion ----------------------------------------------------------------------

std::uint64_t NowAsInt64() {
    // steady_clock is CLOCK_MONOTONIC on Linux, which starts near 0 when the machine boots. 0 is the
    // "never" mark of every poll and connect time, and "now - never >= period" must hold at the
    // first look also on a machine that has been up for less than a period.
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    // Five seconds after boot this gives 4294967296 + 5000, so its distance from 0 already exceeds
    // the largest 32-bit period, 4294967295.
    return TickOrigin +
           static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

namespace AuxilFunctions {
TDateTime FileTimeToDateTime(std::uint64_t fileTime) {
    if (fileTime == 0) return TDateTime(0);
    try {
        return TDateTime::FromFileTimeLocal(fileTime);
    } catch (...) {
        // A failed conversion gives the same 0 as an unset file time; callers cannot tell the two
        // apart.
        return TDateTime(0);
    }
}
}  // namespace AuxilFunctions

std::uint64_t DateTimeToFileTime(TDateTime value) {
    try {
        return value.ToFileTimeLocal();
    } catch (...) {
        return 0;
    }
}

TVariant Scale(const TVariant& value, const TVariant& inLow, const TVariant& inHigh, const TVariant& outLow,
               const TVariant& outHigh) {
    // Nothing is clamped: with 0..10 mapped to 0..100, 5 gives 50 and 12 gives 120. Descending
    // output ranges work too, as the difference simply turns negative.
    return outLow + (value - inLow) * (outHigh - outLow) / (inHigh - inLow);
}

TVariant VarAsTypeEx(const TVariant& value, TVarType varType) {
    return VarAsType(value, varType);
}

std::string VarTypeAsTextEx(TVarType varType) {
    return VarTypeAsText(varType);
}

std::uint32_t GetExeUnixBuildTime() {
    TDateTime built;
    if (!TryStrToDateTime(GetBuildTime(), built)) return 0;
    const std::time_t seconds = built.ToUnixUtc();
    // The range is tested before the narrowing cast, which would otherwise wrap a later time into
    // a small value that looks valid.
    if (seconds <= 0 || seconds > static_cast<std::time_t>(UINT32_MAX)) return 0;
    return static_cast<std::uint32_t>(seconds);
}

// ---- Byte order and bits ----------------------------------------------------------------------

void ReverseBuffer(std::span<std::uint8_t> buffer) {
    std::reverse(buffer.begin(), buffer.end());
}

// Does the same full reversal as ReverseBuffer and does not shift bytes round: 01 02 03 becomes 03
// 02 01.
void RotateBuffer(std::span<std::uint8_t> buffer) {
    std::reverse(buffer.begin(), buffer.end());
}

void TurnOver(std::span<std::uint8_t> buffer) {
    // Writing the condition as i + 1 < size keeps an empty buffer out of the loop; size() - 1
    // would wrap to a huge number. 01 02 03 becomes 02 01 03.
    for (std::size_t i = 0; i + 1 < buffer.size(); i += 2) std::swap(buffer[i], buffer[i + 1]);
}

std::uint16_t TurnOverWord(std::uint16_t value) {
    // The operands are promoted to int, so the left shift leaves bits above the 16th that the cast
    // drops: 0x1234 becomes 0x3412.
    return static_cast<std::uint16_t>((value << 8) | (value >> 8));
}

std::uint32_t RotateDWord(std::uint32_t value) {
    // Moves each byte to its mirrored place: 0x11223344 becomes 0x44332211.
    return (value >> 24) | ((value >> 8) & 0xFF00u) | ((value << 8) & 0xFF0000u) | (value << 24);
}

float RotateSingle(float value) {
    // bit_cast swaps the stored bit pattern; an ordinary conversion to an integer would round the
    // number instead.
    return std::bit_cast<float>(RotateDWord(std::bit_cast<std::uint32_t>(value)));
}

int GetBitFromArray(std::size_t byteIndex, unsigned bit, std::span<const std::uint8_t> bytes) {
    // Checked before the access. The bit limit matters as well: bit 8 does not carry on into the
    // next byte, it raises.
    if (byteIndex >= bytes.size() || bit > 7)
        throw Exception::Fmt(BitOutsideText, bit, unsigned(byteIndex), unsigned(bytes.size()));
    return (bytes[byteIndex] >> bit) & 1;
}

void SetBitToArray(bool set, std::size_t byteIndex, unsigned bit, std::span<std::uint8_t> bytes) {
    if (byteIndex >= bytes.size() || bit > 7)
        throw Exception::Fmt(BitOutsideText, bit, unsigned(byteIndex), unsigned(bytes.size()));
    if (set)
        bytes[byteIndex] = static_cast<std::uint8_t>(bytes[byteIndex] | (1u << bit));
    else
        bytes[byteIndex] = static_cast<std::uint8_t>(bytes[byteIndex] & ~(1u << bit));
}

// ---- Packed BCD -------------------------------------------------------------------------------

std::uint8_t BCDByteToByte(std::uint8_t value) {
    // 0x47 gives 7 + 4 * 10 = 47. A nibble above 9 is simply added in: 0x1F gives 15 + 10 = 25.
    return static_cast<std::uint8_t>((value & 0x0F) + (value >> 4) * 10);
}

std::uint8_t ByteToBCDByte(unsigned value) {
    // 47 gives 7 | (4 << 4) = 0x47. From 100 up the tens no longer form a decimal digit: 100 gives
    // 0xA0.
    return static_cast<std::uint8_t>((value % 10) | ((value / 10) << 4));
}

void BCDByteBuffToByteBuff(std::span<std::uint8_t> buffer) {
    for (auto& b : buffer) b = BCDByteToByte(b);
}

void ByteBuffToBCDByteBuff(std::span<std::uint8_t> buffer) {
    for (auto& b : buffer) b = ByteToBCDByte(b);
}

std::uint16_t WordFromBCD(std::span<const std::uint8_t> bytes, bool reverse) {
    RequireSize(bytes.size(), 2);
    // Works on copies so that the swap leaves the caller's bytes alone. 34 12 reads as 34 + 12 *
    // 100 = 1234, and with reverse 12 34 gives the same.
    std::uint8_t b0 = bytes[0], b1 = bytes[1];
    if (reverse) std::swap(b0, b1);
    return static_cast<std::uint16_t>(BCDByteToByte(b0) + BCDByteToByte(b1) * 100);
}

void WordToBCD(unsigned value, std::span<std::uint8_t> out, bool reverse) {
    RequireSize(out.size(), 2);
    // 1234 is stored as 34 12, or as 12 34 when reversed, matching WordFromBCD.
    out[0] = ByteToBCDByte(value % 100);
    out[1] = ByteToBCDByte(value / 100);
    if (reverse) std::swap(out[0], out[1]);
}

std::uint32_t DWordFromBCD(std::span<const std::uint8_t> bytes, bool reverse) {
    RequireSize(bytes.size(), 4);
    // A copy of the first four bytes, so reversing does not touch the input and a longer span is
    // no problem.
    std::array<std::uint8_t, 4> b{bytes[0], bytes[1], bytes[2], bytes[3]};
    if (reverse) std::reverse(b.begin(), b.end());
    std::uint32_t result = 0, factor = 1;
    for (const std::uint8_t x : b) {
        // Each byte is worth a hundred times the one before: 78 56 34 12 gives 78 + 5600 + 340000
        // + 12000000 = 12345678.
        result += BCDByteToByte(x) * factor;
        factor *= 100;
    }
    return result;
}

void DWORDToBCD(std::uint32_t value, std::span<std::uint8_t> out, bool reverse) {
    RequireSize(out.size(), 4);
    // Peels off decimal pairs from the top: 12345678 puts 12 into out[3], 34 into out[2], 56 into
    // out[1] and 78 into out[0]. Each remainder must be taken before the next division.
    out[3] = ByteToBCDByte(value / 1000000);
    value %= 1000000;
    out[2] = ByteToBCDByte(value / 10000);
    value %= 10000;
    out[1] = ByteToBCDByte(value / 100);
    out[0] = ByteToBCDByte(value % 100);
    // Stops after four bytes, as out may be longer and the rest is not ours to move.
    if (reverse) std::reverse(out.begin(), out.begin() + 4);
}

// ---- Hex texts and the text checksum ----------------------------------------------------------

std::string GetStringFromHex(std::span<const std::uint8_t> bytes, bool spaced) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 3);
    for (const std::uint8_t b : bytes) {
        if (spaced && !text.empty()) text += ' ';
        text += digits[b >> 4];
        text += digits[b & 0x0F];
    }
    return text;
}

namespace {
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The digit values of a valid hex text (blanks skipped), or false.
bool HexDigits(std::string_view text, std::vector<std::uint8_t>& nibbles) {
    // The length counts blanks too. A text of two or more blanks passes with no digits, and the
    // callers then return no bytes.
    if (text.size() < 2) return false;
    nibbles.reserve(text.size());
    for (const char c : text) {
        if (c == ' ') continue;
        const int v = HexValue(c);
        if (v < 0) return false;
        nibbles.push_back(static_cast<std::uint8_t>(v));
    }
    // Digits are paired after the blanks are gone, so "1 2" reads as the single byte 12, while "1
    // 2 3" is refused for its odd count.
    return nibbles.size() % 2 == 0;
}
}  // namespace

std::size_t GetHexFromString(std::string_view text, std::span<std::uint8_t> buffer) {
    std::vector<std::uint8_t> nibbles;
    if (!HexDigits(text, nibbles)) return 0;
    // A longer text is cut to the buffer without an error; callers notice by comparing the count.
    const std::size_t count = std::min(nibbles.size() / 2, buffer.size());
    for (std::size_t i = 0; i < count; ++i)
        buffer[i] = static_cast<std::uint8_t>((nibbles[2 * i] << 4) | nibbles[2 * i + 1]);
    return count;
}

std::vector<std::uint8_t> GetHexFromString(std::string_view text) {
    std::vector<std::uint8_t> nibbles;
    if (!HexDigits(text, nibbles)) return {};
    // Sized to hold all pairs, so the size limit of the span form, which parses the text a second
    // time, cuts nothing off.
    std::vector<std::uint8_t> bytes(nibbles.size() / 2);
    GetHexFromString(text, bytes);
    return bytes;
}

std::string CRC256(std::string_view ansiText) {
    unsigned sum = 0;
    // The cast makes bytes from 0x80 up add their full value; a signed char would subtract
    // instead.
    for (const char c : ansiText) sum += static_cast<unsigned char>(c);
    // "AB" sums to 65 + 66 = 131, giving "83". Small sums keep a leading zero, so the result has
    // two characters.
    return fmt::format("{:02X}", sum % 256);
}

bool CheckCRC256(std::string_view ansiText) {
    const std::size_t n = ansiText.size();
    // The shortest text that can pass is empty data, the digits "00" and one terminator.
    if (n < 3) return false;
    // For "AB83" plus a terminator, n is 5: the digits are at 2..3 and the data is "AB". The
    // terminator may be any byte, and lower-case digits fail because the comparison is exact.
    return ansiText.substr(n - 3, 2) == CRC256(ansiText.substr(0, n - 3));
}

// ---- Code pages -------------------------------------------------------------------------------

std::string AnsiToUtf8(std::string_view ansi) {
    return DecodeCodePage(CodePage1251(), ansi);
}

std::string Utf8ToAnsi(std::string_view text) {
    const TCodePage& page = CodePage1251();
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t cp = NextUtf8CodePoint(text, pos);
        // ASCII is copied without a table lookup, zero bytes included.
        if (cp < 0x80) {
            out += static_cast<char>(cp);
            continue;
        }
        // A malformed sequence arrives as InvalidCodePoint, which the table never holds, so each
        // skipped byte becomes one "?".
        const auto it = page.FromUnicode.find(cp);
        out += it == page.FromUnicode.end() ? '?' : static_cast<char>(it->second);
    }
    return out;
}

std::string IBM866ToUnicode(std::string_view bytes) {
    return DecodeCodePage(CodePage866(), bytes);
}

// ---- Strings and numbers ----------------------------------------------------------------------

std::string LowerAscii(std::string_view text) {
    std::string s(text);
    // The argument is a char, which selects the single-character overload, so this does not call
    // itself.
    for (char& c : s) c = LowerAscii(c);
    return s;
}

std::string UpperAscii(std::string_view text) {
    std::string s(text);
    for (char& c : s) c = UpperAscii(c);
    return s;
}

bool EqualsIgnoreCaseAscii(std::string_view a, std::string_view b) {
    // Lengths are compared first because std::equal reads as many bytes from b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

std::string StrReplace(std::string_view search, std::string_view replacement, std::string_view source,
                       bool caseSensitive) {
    // Matches are located in the source before anything is replaced, so inserted text is never
    // searched: replacing "a" with "aa" ends after one pass.
    const std::vector<std::size_t> found = FindAll(source, search, caseSensitive);
    if (found.empty()) return std::string(source);
    std::string result;
    // An upper bound, as the length of the removed matches is not subtracted.
    result.reserve(source.size() + found.size() * replacement.size());
    std::size_t from = 0;
    for (const std::size_t pos : found) {
        result.append(source.substr(from, pos - from));
        result.append(replacement);
        from = pos + search.size();
    }
    result.append(source.substr(from));
    return result;
}

std::vector<std::string> SplitString(std::string_view text, std::string_view separator) {
    std::vector<std::string> items;
    if (text.empty()) return items;
    std::size_t from = 0;
    // An empty separator finds no positions, so the whole text comes back as one piece. For "a;;b"
    // the positions are 1 and 2, giving "a" and "", and the remainder from 3 is "b".
    for (const std::size_t pos : FindAll(text, separator, false)) {
        items.emplace_back(text.substr(from, pos - from));
        from = pos + separator.size();
    }
    // A piece would start at the very end: the text ended with the separator.
    if (from < text.size()) items.emplace_back(text.substr(from));
    return items;
}

void GetStringEndDigitsCount(std::string_view text, std::string& digits, std::string& prefix) {
    std::size_t start = text.size();
    while (start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9') --start;
    // Digits stay text, so leading zeros survive: "Tank012" gives "012" and "Tank". digits is
    // written while text is still needed, so text must not be a view of that string.
    digits = std::string(text.substr(start));
    prefix = std::string(text.substr(0, start));
}

std::string FirstFreeName(const std::function<bool(const std::string&)>& taken, const std::string& first,
                          const std::string& prefix, std::int64_t from) {
    if (!first.empty() && !taken(first)) return first;
    // The loop has no upper limit and relies on taken refusing some number. With prefix "Tag",
    // from 1, and Tag1 and Tag2 in use, the result is "Tag3".
    for (std::int64_t n = from;; ++n)
        if (std::string name = prefix + std::to_string(n); !taken(name)) return name;
}

std::string IntToAnsiStr(std::int64_t value) {
    return std::to_string(value);
}

int AnsiStrToInt(std::string_view text) {
    return StrToInt(text);
}

std::int64_t StringToIntExt(std::string_view text, bool onlyPositive) {
    const int value = StrToInt(text);
    // Only values below zero are refused; 0 passes.
    if (onlyPositive && value < 0) throw Exception(SOnlyPositiveNumber);
    return value;
}

double StringToFloatExt(std::string_view text, bool onlyPositive) {
    const double value = StrToFloat(text);
    if (onlyPositive && value < 0) throw Exception(SOnlyPositiveNumber);
    return value;
}

namespace {
template <typename T, typename Parse>
bool ParseEdit(INumberEdit& edit, T& value, Parse parse) {
    try {
        // Clears the marks of an earlier failure first. This sits inside the try, so an edit that
        // raises here also ends in false rather than an exception.
        edit.SetHint("");
        edit.SetErrorLook(false);
        // Assigned only once parse has returned, which is why a bad text leaves the caller's value
        // as it was.
        value = parse(edit.GetText());
        return true;
    } catch (...) {
        // Fetched before the edit is touched, while the parsing error is still the current
        // exception.
        const std::string message = ExceptionMessage(std::current_exception());
        try {
            edit.SetErrorLook(true);
            edit.SetHint(message);
        } catch (...) {
            // Marking is cosmetic; the caller still learns of the failure.
        }
        return false;
    }
}
}  // namespace

bool StringToIntExt(INumberEdit& edit, std::int64_t& value, bool onlyPositive) {
    // The lambda receives text, so the inner call goes to the text overload and not back to this
    // one.
    return ParseEdit(edit, value, [&](const std::string& t) { return StringToIntExt(t, onlyPositive); });
}

std::int64_t StringToIntExt(INumberEdit& edit, bool onlyPositive, std::int64_t def) {
    // def is a local copy that serves as the output too: success overwrites it, failure leaves the
    // default to be returned.
    StringToIntExt(edit, def, onlyPositive);
    return def;
}

bool StringToFloatExt(INumberEdit& edit, double& value, bool onlyPositive) {
    return ParseEdit(edit, value, [&](const std::string& t) { return StringToFloatExt(t, onlyPositive); });
}

double StringToFloatExt(INumberEdit& edit, bool onlyPositive, double def) {
    StringToFloatExt(edit, def, onlyPositive);
    return def;
}

std::string Transliterate(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        // Remembered so that a malformed byte can be copied through unchanged instead of being
        // replaced.
        const std::size_t start = pos;
        const char32_t cp = NextUtf8CodePoint(text, pos);
        if (cp == InvalidCodePoint) {
            out.append(text.substr(start, pos - start));
            continue;
        }
        // Upper-casing comes before the lookup, so one table entry serves both cases, and
        // characters outside the table still come out in upper case.
        const char32_t upper = ToUpperCodePoint(cp);
        const auto it = std::find_if(EngDictionary.begin(), EngDictionary.end(),
                                     [&](const TTranslit& t) { return t.Char == upper; });
        // An entry with an empty text deletes its letter, as for the hard and soft signs: "объект"
        // becomes "OBEKT". A dot becomes "/", the MQTT level separator, so "a.b" turns into "A/B".
        if (it != EngDictionary.end())
            out.append(it->Text);
        else
            AppendUtf8(out, upper);
    }
    return out;
}

// ---- Programs, resources and network ----------------------------------------------------------

bool RunApp(const std::string& file, const std::vector<std::string>& arguments, bool wait) {
    platform::TProcessOptions options;
    options.Program = file;
    options.Arguments = arguments;
    platform::TProcess process;
    std::string error;  // errno tells the caller why; the text has no reader here
    if (!process.Start(options, error)) return false;
    // The outcome of the program is not looked at: true means that it started, not that it
    // succeeded.
    if (wait)
        process.Wait(-1);
    else
        process.Detach();  // reaped in the background, never left a zombie
    return true;
}

bool RunAsAdmin(const std::string& /*file*/, const std::vector<std::string>& /*arguments*/) {
    errno = ENOTSUP;
    return false;
}

std::string ResolveIpAddress(const std::string& host, bool ipv6) {
    if (host.empty()) return {};
    std::string error;
    // The error text is dropped, so an empty result is the caller's only sign of failure.
    return platform::ResolveHostAddress(host, ipv6, error);
}

void RegisterResource(const std::string& name, const std::string& type, std::string data) {
    TResources& r = Resources();
    std::lock_guard guard(r.Lock);
    // Registering the same name and type again replaces the earlier data.
    r.Items[{LowerAscii(name), LowerAscii(type)}] = std::move(data);
}

bool CheckResource(const std::string& fileName, const std::string& resourceName,
                   const std::string& resourceType, bool force) {
    std::error_code error;
    // With force the existence test is skipped altogether. The error_code form reports trouble
    // without throwing.
    if (!force && std::filesystem::exists(fileName, error)) return false;
    std::string data;
    {
        TResources& r = Resources();
        std::lock_guard guard(r.Lock);
        const auto it = r.Items.find({LowerAscii(resourceName), LowerAscii(resourceType)});
        if (it == r.Items.end()) throw Exception::Fmt(ResourceMissingText, resourceName);
        // Copied so that the lock can be released at the end of this block; the file is then
        // written without holding up other threads that use the resources.
        data = it->second;
    }
    WriteFileAtomic(fileName, data);
    return true;
}

}  // namespace orvik
