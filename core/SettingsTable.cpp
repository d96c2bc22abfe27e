#include "core/SettingsTable.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <fmt/printf.h>

#include "core/CSVUnit.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/CryptUnit.h"
#include "foundation/Exceptions.h"
#include "foundation/FormatsUnit.h"
#include "foundation/Variants.h"
#include "foundation/XmlCursor.h"

namespace orvik {

namespace {

bool InRange(const TSettingRow& row, double v) {
    return !row.Ranged || (v >= row.Min && v <= row.Max);
}

bool IsAllowed(const TSettingRow& row, std::int64_t v) {
    return std::find(row.Allowed.begin(), row.Allowed.end(), v) != row.Allowed.end();
}

// A stored number outside the range: the row's default, or the nearest end.
template <typename T>
T Ranged(const TSettingRow& row, T v, const TSettingValue& def) {
    if (InRange(row, static_cast<double>(v))) return v;
    if (row.OutOfRange == TOutOfRange::orClamp)
        return static_cast<double>(v) < row.Min ? static_cast<T>(row.Min) : static_cast<T>(row.Max);
    return std::get<T>(def);
}

// A present number of a strict row raises where it does not parse.
std::int64_t StrictInt(const TSettingRow& row, const char* text) {
    return row.StrictNumber ? row.StrictNumber(text) : StrToInt64(text);
}

// "True"/"False" in any case or a whole number; anything else raises.
bool StrictBool(const char* text) {
    if (EqualsIgnoreCaseAscii(text, "true")) return true;
    if (EqualsIgnoreCaseAscii(text, "false")) return false;
    return StrToInt64(text) != 0;
}

// Whether a key of the table is the one named (most keys differ at their first letter).
bool SameSettingKey(std::string_view name, const char* key) {
    if (name.empty()) return *key == '\0';
    return *key == name.front() && std::strncmp(key, name.data(), name.size()) == 0 &&
           key[name.size()] == '\0';
}

std::string NumberText(double v) {
    if (v == std::floor(v) && std::fabs(v) < 9.0e15) return std::to_string(static_cast<long long>(v));
    return VarToStr(TVariant(v));
}

std::string AllowedText(const TSettingRow& row) {
    std::string text;
    for (std::int64_t v : row.Allowed) text += (text.empty() ? "" : ", ") + std::to_string(v);
    return text;
}

// Texts count in characters, as the forms show them, not in UTF-8 bytes.
std::size_t CharacterCount(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The text parsed as the row's type; the refusal when it does not fit.
std::string ParseText(const TSettingRow& row, std::string_view text, TSettingValue& value) {
    switch (row.Type) {
        case TSettingType::stBool: {
            const std::string lower = LowerAscii(text);
            if (lower == "true" || lower == "1")
                value = true;
            else if (lower == "false" || lower == "0")
                value = false;
            else
                return fmt::sprintf(SettingTexts::NotABoolean, row.Key, std::string(text));
            return {};
        }
        case TSettingType::stInt:
        case TSettingType::stEnum: {
            long long v = 0;
            if (!TryStrToInt64(text, v))
                return fmt::sprintf(SettingTexts::NotANumber, row.Key, std::string(text));
            if (row.Type == TSettingType::stEnum && !IsAllowed(row, v))
                return fmt::sprintf(SettingTexts::NotAllowed, row.Key, std::to_string(v), AllowedText(row));
            if (!InRange(row, static_cast<double>(v)))
                return fmt::sprintf(SettingTexts::OutOfRange, row.Key, std::to_string(v), NumberText(row.Min),
                                    NumberText(row.Max));
            value = static_cast<std::int64_t>(v);
            return {};
        }
        case TSettingType::stReal: {
            double v = 0;
            if (!TryStrToFloat(text, v) || !std::isfinite(v))
                return fmt::sprintf(SettingTexts::NotANumber, row.Key, std::string(text));
            if (!InRange(row, v))
                return fmt::sprintf(SettingTexts::OutOfRange, row.Key, std::string(text), NumberText(row.Min),
                                    NumberText(row.Max));
            value = v;
            return {};
        }
        case TSettingType::stGuid: {
            TGuid guid;
            if (!text.empty() && !TGuid::TryParse(text, guid))
                return fmt::sprintf(SettingTexts::NotAGuid, row.Key, std::string(text));
            value = std::string(text);
            return {};
        }
        case TSettingType::stText:
        case TSettingType::stSecret:
            if (row.MaxLength > 0 && CharacterCount(text) > row.MaxLength)
                return fmt::sprintf(SettingTexts::TooLong, row.Key, static_cast<int>(row.MaxLength));
            if (row.TextForm && !row.TextForm(text))
                return fmt::sprintf(SettingTexts::BadForm, row.Key, std::string(text));
            value = std::string(text);
            return {};
    }
    return {};
}

}  // namespace

bool TSettingsLevel::Includes(const TSettingsLevel& level) const {
    for (const TSettingsLevel* t = this; t; t = t->FParent)
        if (t == &level) return true;
    return false;
}

const TSettingRow* TSettingsLevel::Find(std::string_view key) const {
    for (const TSettingsLevel* t = this; t; t = t->FParent)
        for (const TSettingRow& row : t->FRows)
            if (key == row.Key) return &row;
    return nullptr;
}

const TSettingRow* TSettingsLevel::FindCSV(std::string_view column) const {
    for (const TSettingsLevel* t = this; t; t = t->FParent)
        for (const TSettingRow& row : t->FRows)
            if (row.CSVName && column == row.CSVName) return &row;
    return nullptr;
}

void TSettingsLevel::ForEach(const std::function<void(const TSettingRow&)>& visit) const {
    std::vector<const TSettingsLevel*> levels;
    for (const TSettingsLevel* t = this; t; t = t->FParent) levels.push_back(t);
    for (auto it = levels.rbegin(); it != levels.rend(); ++it)
        for (const TSettingRow& row : (*it)->FRows) visit(row);
}

namespace {
// The slices a thread asked for last, as hints: a load asks for the same few slices of the same
// levels for every element of a file. A hint is checked against the rows' keys before it is used,
// so a stale one costs only the search it would have saved.
struct TSettingsSliceHint {
    const void* Level = nullptr;
    const char* First = nullptr;
    std::size_t From = 0, To = 0;
};
thread_local TSettingsSliceHint tSettingsSliceHints[16];
}  // namespace

std::pair<std::size_t, std::size_t> TSettingsLevel::Slice(std::string_view first,
                                                          std::string_view last) const {
    if (first.empty() && last.empty()) return {0, FRows.size()};
    TSettingsSliceHint& hint = tSettingsSliceHints[(reinterpret_cast<std::uintptr_t>(first.data()) ^
                                                    reinterpret_cast<std::uintptr_t>(this)) %
                                                   16];
    if (hint.Level == this && hint.First == first.data() && hint.To <= FRows.size() && hint.From < hint.To &&
        SameSettingKey(first, FRows[hint.From].Key) && SameSettingKey(last, FRows[hint.To - 1].Key))
        return {hint.From, hint.To};
    std::size_t from = FRows.size(), to = FRows.size();
    for (std::size_t i = 0; i < FRows.size(); ++i) {
        if (SameSettingKey(first, FRows[i].Key)) from = i;
        if (SameSettingKey(last, FRows[i].Key)) {
            to = i + 1;
            if (from < to) break;  // keys are unique within a level
        }
    }
    // A slice naming keys this level lacks is a programming error: nothing is written rather than
    // a wrong set.
    if (from >= to) return {0, 0};
    hint = {this, first.data(), from, to};
    return {from, to};
}

// Each row's attribute is looked up once, through a cursor (the rows are in the order the file
// has them), and the default is taken only where the file gives no usable value.
void TSettingsLevel::LoadRaw(void* object, const TXmlNode& node, std::string_view first,
                             std::string_view last) const {
    TAttributeCursor cursor(node);
    LoadRaw(object, cursor, first, last);
}

void TSettingsLevel::LoadRaw(void* object, TAttributeCursor& cursor, std::string_view first,
                             std::string_view last) const {
    const auto [from, to] = Slice(first, last);
    for (std::size_t i = from; i < to; ++i) {
        const TSettingRow& row = FRows[i];
        if (row.LoadedWhen ? !row.LoadedWhen(object) : row.SavedWhen && !row.SavedWhen(object)) continue;
        const auto def = [&]() -> TSettingValue {
            return row.MissingKeepsHeld ? row.Access.Get(object) : row.Default;
        };
        const char* text = cursor.Text(row.Key);
        TSettingValue value;
        switch (row.Type) {
            case TSettingType::stBool:
                if (text && row.StrictParse)
                    value = StrictBool(text);
                else
                    value = AttributeTextBool(text, std::get<bool>(def()));
                break;
            case TSettingType::stInt:
            case TSettingType::stEnum: {
                long long parsed = 0;
                const bool read = text && (row.StrictParse ? (parsed = StrictInt(row, text), true)
                                                           : TryStrToInt64(text, parsed));
                const std::int64_t v = read ? parsed : std::get<std::int64_t>(def());
                if (row.Type == TSettingType::stEnum)
                    value = IsAllowed(row, v) ? v : std::get<std::int64_t>(row.Default);
                else if (InRange(row, static_cast<double>(v)))
                    value = v;
                else
                    value = Ranged<std::int64_t>(row, v, def());
                break;
            }
            case TSettingType::stReal: {
                double v = 0;
                if (!text || !TryStrToFloat(text, v)) v = std::get<double>(def());
                value = InRange(row, v) ? v : Ranged<double>(row, v, def());
                break;
            }
            case TSettingType::stText:
            case TSettingType::stGuid:
                if (text)
                    value = std::string(text);
                else
                    value = def();
                break;
            case TSettingType::stSecret:
                if (text)
                    value = DecryptPassword(text);
                else
                    value = def();
                break;
        }
        row.Access.Set(object, value);
    }
}

void TSettingsLevel::SaveRaw(const void* object, INode& node, std::string_view first,
                             std::string_view last) const {
    const auto [from, to] = Slice(first, last);
    for (std::size_t i = from; i < to; ++i) {
        const TSettingRow& row = FRows[i];
        if (row.SavedWhen && !row.SavedWhen(object)) continue;
        const TSettingValue value = row.Access.Get(object);
        switch (row.Type) {
            case TSettingType::stBool:
                if (row.FlagAsNumber)
                    node.AppendNumber(row.Key, TVariant(std::get<bool>(value)));
                else
                    node.AppendBool(row.Key, std::get<bool>(value));
                break;
            case TSettingType::stInt:
            case TSettingType::stEnum:
            case TSettingType::stReal:
                node.AppendNumber(row.Key, row.Access.Saved(value));
                break;
            case TSettingType::stText:
            case TSettingType::stGuid:
                node.AppendString(row.Key, std::get<std::string>(value));
                break;
            case TSettingType::stSecret:
                node.AppendString(row.Key, EncryptPassword(std::get<std::string>(value)));
                break;
        }
    }
}

void TSettingsLevel::CopyRaw(void* object, const void* source) const {
    for (const TSettingRow& row : FRows)
        if (!row.CopiedWhole) row.Access.Set(object, row.Access.Get(source));
}

void TSettingsLevel::CopySharedRaw(void* object, const TSettingsLevel& sourceTable,
                                   const void* source) const {
    std::vector<const TSettingsLevel*> levels;
    for (const TSettingsLevel* t = this; t; t = t->FParent)
        if (sourceTable.Includes(*t)) levels.push_back(t);
    for (auto it = levels.rbegin(); it != levels.rend(); ++it) (*it)->CopyRaw(object, source);
}

std::string SettingValueText(const TSettingRow& row, const TSettingValue& value) {
    switch (row.Type) {
        case TSettingType::stBool:
            return std::get<bool>(value) ? "True" : "False";
        case TSettingType::stInt:
        case TSettingType::stEnum:
            return std::to_string(std::get<std::int64_t>(value));
        case TSettingType::stReal:
            return VarToStr(row.Access.Saved ? row.Access.Saved(value) : TVariant(std::get<double>(value)));
        case TSettingType::stSecret:
            return SettingSecretMask;
        case TSettingType::stText:
        case TSettingType::stGuid:
            return std::get<std::string>(value);
    }
    return {};
}

std::optional<std::string> TSettingsLevel::GetTextRaw(const void* object, std::string_view key) const {
    const TSettingRow* row = Find(key);
    if (!row) return std::nullopt;
    return SettingValueText(*row, row->Access.Get(object));
}

std::string CheckSettingText(const TSettingRow& row, std::string_view text) {
    TSettingValue value;
    return ParseText(row, text, value);
}

std::string TSettingsLevel::SetTextRaw(void* object, std::string_view key, std::string_view text) const {
    const TSettingRow* row = Find(key);
    if (!row) return fmt::sprintf(SettingTexts::UnknownKey, std::string(key));
    TSettingValue value;
    if (std::string refusal = ParseText(*row, text, value); !refusal.empty()) return refusal;
    row->Access.Set(object, value);
    return {};
}

// ---- CSV ----

namespace {
std::string CSVWordOf(const TSettingRow& row, std::int64_t value) {
    for (const TCSVWord& w : row.CSVWords)
        if (w.Value == value) return w.Word;
    return std::to_string(value);
}

// The number of a CSV field by the row's rule.
template <typename T>
T CSVNumber(const TSettingRow& row, T v, std::string_view text) {
    switch (row.CSVNumbers) {
        case TCSVNumber::cnCast:
            return v;
        case TCSVNumber::cnClamp:
            if (!row.Ranged) return v;
            return static_cast<double>(v) < row.Min   ? static_cast<T>(row.Min)
                   : static_cast<double>(v) > row.Max ? static_cast<T>(row.Max)
                                                      : v;
        case TCSVNumber::cnRefuse:
            if (!InRange(row, static_cast<double>(v)))
                throw EConvertError(fmt::sprintf(SettingTexts::BadCSVField, std::string(text), row.CSVName));
            return v;
        case TCSVNumber::cnAllowed:
            if constexpr (std::is_same_v<T, std::int64_t>)
                if (row.Type == TSettingType::stEnum) return IsAllowed(row, v) ? v : std::get<T>(row.Default);
            return InRange(row, static_cast<double>(v)) ? v : std::get<T>(row.Default);
    }
    return v;
}
}  // namespace

std::string TSettingsLevel::GetCSVTextRaw(const void* object, const TSettingRow& row) const {
    const TSettingValue value = row.Access.Get(object);
    if (!row.CSVWords.empty()) return CSVWordOf(row, std::get<std::int64_t>(value));
    switch (row.Type) {
        case TSettingType::stBool:
            return MakeString(std::get<bool>(value));
        case TSettingType::stInt:
        case TSettingType::stEnum:
            return MakeString(std::get<std::int64_t>(value));
        case TSettingType::stReal:
            return MakeString(std::get<double>(value));
        case TSettingType::stSecret:
            return SettingSecretMask;
        case TSettingType::stText:
        case TSettingType::stGuid:
            return MakeString(std::get<std::string>(value));
    }
    return {};
}

void TSettingsLevel::SetCSVTextRaw(void* object, const TSettingRow& row, std::string_view text) const {
    TSettingValue value;
    if (!row.CSVWords.empty()) {
        const auto word = std::find_if(row.CSVWords.begin(), row.CSVWords.end(),
                                       [&](const TCSVWord& w) { return text == w.Word; });
        if (word != row.CSVWords.end())
            value = word->Value;
        else if (row.CSVUnknownWord)
            value = *row.CSVUnknownWord;
        else
            return;
    } else {
        switch (row.Type) {
            case TSettingType::stBool:
                value = CSVStrToBool(text);
                break;
            case TSettingType::stInt:
            case TSettingType::stEnum: {
                const std::int64_t v = row.CSVNarrow ? StrToInt(text) : StrToInt64(text);
                value = CSVNumber<std::int64_t>(row, v, text);
                break;
            }
            case TSettingType::stReal:
                value = CSVNumber<double>(row, StrToFloat(text), text);
                break;
            case TSettingType::stText:
            case TSettingType::stSecret:
            case TSettingType::stGuid:
                value = std::string(text);
                break;
        }
    }
    row.Access.Set(object, value);
}

}  // namespace orvik
