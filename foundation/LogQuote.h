#pragma once
// How a log line quotes a value that came from outside (a client's write, a received payload, a
// file's field): whole up to LogQuoteLimit bytes, else cut there on a character boundary and
// followed by its full length, so that one value cannot flood the log or its disk quota.
#include <cstddef>
#include <string>
#include <string_view>

#include "foundation/Variants.h"

namespace orvik {

namespace LogQuoteTexts {
// A quoted text past the limit: its first bytes and its full length.
inline constexpr const char* Cut = "%s… (всего байт: %d)";
}  // namespace LogQuoteTexts

inline constexpr std::size_t LogQuoteLimit = 256;

std::string LogQuote(std::string_view utf8Text);
// The value's text as VarToStr gives it (and raises for), cut the same way; a text value is cut
// where it lies, never copied whole first.
std::string LogQuoteValue(const TVariant& value);

}  // namespace orvik
