/*
 * Builds and splits the fields of a semicolon-separated settings row and reads flags by one shared
 * rule. Text, variants and floating-point numbers pass through AddQuotes, while flags and integers
 * are written bare since they can hold no special character. ExtractRow undoes the quoting one
 * character at a time. ReadCSVBool applies CSVStrToBool to XML attributes, so both sources accept
 * the same flags.
 */
#include "core/CSVUnit.h"

#include <fmt/printf.h>

#include "foundation/AuxilFunctions.h"
#include "foundation/Exceptions.h"
#include "foundation/FormatsUnit.h"
#include "foundation/LogQuote.h"

namespace orvik {

std::string AddQuotes(std::string_view text) {
    std::string out;
    bool quote = false;
    for (char c : text) {
        if (c == '"') {
            out += "\"\"";
            quote = true;
        } else {
            if (c == ',' || c == ';') quote = true;
            out += c;
        }
    }
    return quote ? "\"" + out + "\"" : out;
}

// For "a""b";c the third quote follows a pending one and adds a literal quote, the fourth is left
// pending, and the semicolon then ends the field as a"b.
std::vector<std::string> ExtractRow(std::string_view line) {
    std::vector<std::string> row;
    std::string field;
    bool inQuotes = false, sawQuote = false;
    for (char c : line) {
        if (c == ';' && (!inQuotes || sawQuote)) {
            row.push_back(std::move(field));
            field.clear();
            inQuotes = false;
            sawQuote = false;
        } else if (c == '"') {
            if (!inQuotes) {
                inQuotes = true;
            } else if (!sawQuote) {
                sawQuote = true;
            } else {
                field += '"';
                sawQuote = false;
            }
        } else {
            field += c;
            sawQuote = false;
        }
    }
    if (!field.empty()) row.push_back(std::move(field));
    return row;
}

std::string MakeString(std::string_view text) {
    return AddQuotes(text);
}
std::string MakeString(const TVariant& value) {
    return AddQuotes(VarToStr(value));
}
std::string MakeString(double value) {
    return AddQuotes(FloatToStr(value));
}
std::string MakeString(bool value) {
    return value ? "True" : "False";
}
std::string MakeString(std::int64_t value) {
    return std::to_string(value);
}

bool CSVStrToBool(std::string_view text) {
    // The words every road takes, so the refusal's list of them holds here too.
    if (const std::optional<bool> flag = BooleanFromWord(text)) return *flag;
    // A flag written as any integer, as older files hold it.
    long long v = 0;
    // LogQuote is applied to the refused text only, before it enters the message.
    if (!TryStrToInt64(text, v)) throw EConvertError(fmt::sprintf(VariantTexts::NotABoolean, LogQuote(text)));
    return v != 0;
}

bool ReadCSVBool(const TXmlNode& node, const char* key, bool def) {
    const char* text = AttributeText(node, key);
    return text ? CSVStrToBool(text) : def;
}

}  // namespace orvik
