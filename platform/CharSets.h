#pragma once
// What the C library knows of character sets: single-byte code pages and UTF-16 through iconv, and
// upper case through its built-in UTF-8 locale (never the process locale, which Qt and tests change).
#include <array>
#include <string>
#include <string_view>

namespace orvik::platform {

// The UTF-8 text of each byte of a single-byte code page such as "CP1251"; an empty entry for a byte
// the page leaves undefined. False with the reason in error when the page cannot be converted.
bool ReadSingleByteCodePage(const std::string& name, std::array<std::string, 256>& utf8, std::string& error);

// The UTF-8 form of a UTF-16LE text; false at the first unit sequence that is not UTF-16, which
// callers take as "this text is in another form".
bool Utf16LeToUtf8(std::string_view in, std::string& out);

// The upper case of a code point in every script; false when the UTF-8 locale is missing.
bool UpperCaseCodePoint(char32_t cp, char32_t& upper);

}  // namespace orvik::platform
