#pragma once
// The field rules of the device settings CSV: ";" separated, double-quoted where needed, one record
// a line.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Variants.h"
#include "foundation/XmlUnit.h"

namespace orvik {

namespace CSVTexts {
// A field of a row that the import refuses: its column, then why.
inline constexpr const char* FieldRefused = "Поле \"%s\": %s";
}  // namespace CSVTexts

// Each double quote doubled; the whole text quoted when it holds a double quote, "," or ";".
std::string AddQuotes(std::string_view text);
// Splits one line; a trailing empty field is dropped.
std::vector<std::string> ExtractRow(std::string_view line);

std::string MakeString(std::string_view text);  // quoted text
inline std::string MakeString(const std::string& text) {
    return MakeString(std::string_view(text));
}
inline std::string MakeString(const char* text) {
    return MakeString(std::string_view(text));
}
std::string MakeString(const TVariant& value);  // its text, quoted
std::string MakeString(double value);           // 15 significant digits, quoted
std::string MakeString(bool value);             // "True" / "False"
std::string MakeString(std::int64_t value);     // decimal, not quoted
inline std::string MakeString(int value) {
    return MakeString(static_cast<std::int64_t>(value));
}
inline std::string MakeString(unsigned value) {
    return MakeString(static_cast<std::int64_t>(value));
}

// A Boolean word (BooleanFromWord), or an integer (non-zero is true); EConvertError saying why
// otherwise.
bool CSVStrToBool(std::string_view text);
// An element's attribute read by the same rule; def when the attribute is missing.
bool ReadCSVBool(const TXmlNode& node, const char* key, bool def);

}  // namespace orvik
