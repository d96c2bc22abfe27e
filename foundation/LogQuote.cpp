#include "foundation/LogQuote.h"

#include <fmt/printf.h>

#include <variant>

namespace orvik {

std::string LogQuote(std::string_view text) {
    if (text.size() <= LogQuoteLimit) return std::string(text);
    // Back to the first byte of the character the limit falls in.
    std::size_t cut = LogQuoteLimit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return fmt::sprintf(LogQuoteTexts::Cut, text.substr(0, cut), text.size());
}

std::string LogQuoteValue(const TVariant& value) {
    if (const auto* text = std::get_if<TVariantTextPtr>(&value.Storage()))
        return LogQuote(std::string_view(**text));
    return LogQuote(VarToStr(value));
}

}  // namespace orvik
