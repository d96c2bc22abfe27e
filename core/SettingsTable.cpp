/*
 * Moves an object's settings between its fields and XML attributes, editable text and CSV, driven
 * by rows that hold key, type, limits, default and accessors. Levels form a chain through FParent:
 * lookups by key and ForEach walk the whole chain, while LoadRaw, SaveRaw and CopyRaw handle one
 * level's own rows. Loading replaces unusable values unless a row is strict, SetTextRaw answers
 * with a refusal text, and CSV numbers follow a rule set per row. Objects arrive as void pointers,
 * so the caller must pair a level with an object of the type its accessors expect.
 */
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
#include "foundation/LogQuote.h"
#include "foundation/Variants.h"
#include "foundation/XmlCursor.h"

namespace orvik {

namespace {

// Both ends belong to the range, and a row without one accepts any number. Integers are compared
// as doubles, which is exact up to 2^53.
bool InRange(const TSettingRow& row, double v) {
    return !row.Ranged || (v >= row.Min && v <= row.Max);
}

bool IsAllowed(const TSettingRow& row, std::int64_t v) {
    // An empty list allows nothing.
    return std::find(row.Allowed.begin(), row.Allowed.end(), v) != row.Allowed.end();
}

// A stored number outside the range: the row's default, or the nearest end.
template <typename T>
T Ranged(const TSettingRow& row, T v, const TSettingValue& def) {
    // With a range of 1 to 10 and orClamp, 0 becomes 1 and 15 becomes 10; under the other rule
    // both become def. The default itself is not checked against the range.
    if (InRange(row, static_cast<double>(v))) return v;
    if (row.OutOfRange == TOutOfRange::orClamp)
        return static_cast<double>(v) < row.Min ? static_cast<T>(row.Min) : static_cast<T>(row.Max);
    // def must hold exactly T, or std::get throws.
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
    // Any number but zero is true, so "2" counts as true here, while ParseText takes only 1 and 0.
    return StrToInt64(text) != 0;
}

// Whether a key of the table is the one named (most keys differ at their first letter).
bool SameSettingKey(std::string_view name, const char* key) {
    if (name.empty()) return *key == '\0';
    // The name may lack a closing zero, so its length bounds the comparison, and the key must end
    // right there: "port" matches the first four letters of "ports" but is refused because an "s"
    // follows.
    return *key == name.front() && std::strncmp(key, name.data(), name.size()) == 0 &&
           key[name.size()] == '\0';
}

std::string NumberText(double v) {
    // Whole values print without a fraction, 5.0 as "5". The limit of 9.0e15 lies just under 2^53,
    // where a double still holds each whole number exactly and the cast cannot overflow.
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
    // UTF-8 continuation bytes have 10 as their top bits, so counting the other bytes counts
    // characters: "Ж" is D0 96, of which only D0 is counted, giving 1.
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The text parsed as the row's type; the refusal when it does not fit.
std::string ParseText(const TSettingRow& row, std::string_view text, TSettingValue& value) {
    // An empty return means the text fits; value is written only then, so a caller must look at
    // the refusal first.
    switch (row.Type) {
        case TSettingType::stBool: {
            const std::string lower = LowerAscii(text);
            if (lower == "true" || lower == "1")
                value = true;
            else if (lower == "false" || lower == "0")
                value = false;
            else
                return fmt::sprintf(SettingTexts::NotABoolean, row.Key, LogQuote(text));
            return {};
        }
        case TSettingType::stInt:
        case TSettingType::stEnum: {
            long long v = 0;
            if (!TryStrToInt64(text, v))
                return fmt::sprintf(SettingTexts::NotANumber, row.Key, LogQuote(text));
            // An enum must be in its list first and then pass the range as well, if the row has
            // one. The message shows the parsed number, not the text as typed.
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
            // Infinity and NaN are refused here, since a row without a range would let them
            // through InRange.
            if (!TryStrToFloat(text, v) || !std::isfinite(v))
                return fmt::sprintf(SettingTexts::NotANumber, row.Key, LogQuote(text));
            if (!InRange(row, v))
                return fmt::sprintf(SettingTexts::OutOfRange, row.Key, LogQuote(text), NumberText(row.Min),
                                    NumberText(row.Max));
            value = v;
            return {};
        }
        case TSettingType::stGuid: {
            TGuid guid;
            // Empty text is accepted as no GUID. Parsing is only a check: the text is stored as it
            // was given, not in a normalised form.
            if (!text.empty() && !TGuid::TryParse(text, guid))
                return fmt::sprintf(SettingTexts::NotAGuid, row.Key, LogQuote(text));
            value = std::string(text);
            return {};
        }
        case TSettingType::stText:
        case TSettingType::stSecret:
            // A MaxLength of 0 means no limit. Length, form and name are checked in this order and
            // the first refusal is returned.
            if (row.MaxLength > 0 && CharacterCount(text) > row.MaxLength)
                return fmt::sprintf(SettingTexts::TooLong, row.Key, static_cast<int>(row.MaxLength));
            if (row.TextForm && !row.TextForm(text))
                return fmt::sprintf(SettingTexts::BadForm, row.Key, LogQuote(text));
            if (row.NameOf)
                if (std::string refusal = NameRefusal(*row.NameOf, text); !refusal.empty()) return refusal;
            value = std::string(text);
            return {};
    }
    return {};
}

}  // namespace

// A level includes itself. Levels are compared by address, so two tables with equal rows are still
// different levels.
bool TSettingsLevel::Includes(const TSettingsLevel& level) const {
    for (const TSettingsLevel* t = this; t; t = t->FParent)
        if (t == &level) return true;
    return false;
}

// Own rows are searched before the parent's, so a row here hides one with the same key further up.
const TSettingRow* TSettingsLevel::Find(std::string_view key) const {
    for (const TSettingsLevel* t = this; t; t = t->FParent)
        for (const TSettingRow& row : t->FRows)
            if (key == row.Key) return &row;
    return nullptr;
}

const TSettingRow* TSettingsLevel::FindCSV(std::string_view column) const {
    // CSVName is null for rows that take no part in CSV, and it must be tested before the
    // comparison, which would read through it.
    for (const TSettingsLevel* t = this; t; t = t->FParent)
        for (const TSettingRow& row : t->FRows)
            if (row.CSVName && column == row.CSVName) return &row;
    return nullptr;
}

void TSettingsLevel::ForEach(const std::function<void(const TSettingRow&)>& visit) const {
    // The chain runs from this level up to the root, so it is collected first and walked
    // backwards: the root's rows are visited first and this level's last.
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
    // These three pointers identify a request and are only compared, not read through, so they may
    // outlast what they pointed to.
    const void* Level = nullptr;
    const char* First = nullptr;
    const char* Last = nullptr;
    // Half-open: To is one past the last row. The initial zeros form an empty slice, which the
    // From < To test rejects.
    std::size_t From = 0, To = 0;
};
// Tied to the shift by 58 in SettingsSliceHintIndex, which leaves 6 bits, 0 to 63. A smaller count
// without a larger shift would index past the array.
constexpr std::size_t SettingsSliceHintCount = 64;
// One array per thread, so hints are read and replaced without a lock.
thread_local TSettingsSliceHint tSettingsSliceHints[SettingsSliceHintCount];

// A slice's hint by both its keys' texts and the level: a loader's keys are literals, each slice
// with a place of its own.
std::size_t SettingsSliceHintIndex(const void* level, std::string_view first, std::string_view last) {
    // Key addresses are mixed, not their letters. Two slices that share a place merely overwrite
    // each other's hint and cost a new search.
    const std::uint64_t mixed = reinterpret_cast<std::uintptr_t>(first.data()) * 0x9E3779B97F4A7C15ull ^
                                reinterpret_cast<std::uintptr_t>(last.data()) * 0xC2B2AE3D27D4EB4Full ^
                                reinterpret_cast<std::uintptr_t>(level);
    return static_cast<std::size_t>((mixed * 0x9E3779B97F4A7C15ull) >> 58);
}

// A whole decimal number as a save writes it (digits only, short enough not to overflow); false
// for anything else, which the full reader takes.
bool PlainDecimal(const char* text, std::int64_t& value) {
    std::int64_t v = 0;
    int digits = 0;
    for (; *text >= '0' && *text <= '9'; ++text, ++digits) {
        // Eighteen digits give at most 999999999999999999, well below the int64 limit of about
        // 9.22e18; a nineteenth could overflow, so such a text goes to the full reader.
        if (digits == 18) return false;
        v = v * 10 + (*text - '0');
    }
    // Empty text, a sign, a blank or a fraction ends up here: "-5" stops at the minus with no
    // digits. value is left untouched.
    if (digits == 0 || *text) return false;
    value = v;
    return true;
}

// A flag as a save writes it ("True" or "False"); -1 for anything else, which the full reader
// takes.
int PlainFlag(const char* text) {
    // Letter case counts and both texts must end together, so "true" and "Falsey" both miss and
    // give -1.
    const auto is = [text](const char* word) {
        const char* t = text;
        while (*word && *t == *word) ++t, ++word;
        return *word == '\0' && *t == '\0';
    };
    if (*text == 'F') return is("False") ? 0 : -1;
    if (*text == 'T') return is("True") ? 1 : -1;
    return -1;
}
}  // namespace

std::pair<std::size_t, std::size_t> TSettingsLevel::Slice(std::string_view first,
                                                          std::string_view last) const {
    // Two empty names ask for the whole level.
    if (first.empty() && last.empty()) return {0, FRows.size()};
    TSettingsSliceHint& hint = tSettingsSliceHints[SettingsSliceHintIndex(this, first, last)];
    // Matching addresses are not enough, since another level may later live at the same place. The
    // bounds are tested before the rows are indexed, and then both end keys are compared by text.
    if (hint.Level == this && hint.First == first.data() && hint.Last == last.data() &&
        hint.To <= FRows.size() && hint.From < hint.To && SameSettingKey(first, FRows[hint.From].Key) &&
        SameSettingKey(last, FRows[hint.To - 1].Key))
        return {hint.From, hint.To};
    std::size_t from = FRows.size(), to = FRows.size();
    // In rows a, b, c, d the slice from b to c sets from = 1 and to = 3 and stops at c. With the
    // keys given in reverse, c to b, from = 2 and to = 2, which counts as empty below.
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
    // Only a slice that was found is remembered, in place of whatever shared this entry.
    hint = {this, first.data(), last.data(), from, to};
    return {from, to};
}

// Each row's attribute is looked up once, through a cursor (the rows are in the order the file
// has them), and the default is taken only where the file gives no usable value.
void TSettingsLevel::LoadRaw(void* object, const TXmlNode& node, std::string_view first,
                             std::string_view last) const {
    TAttributeCursor cursor(node);
    LoadRaw(object, cursor, first, last);
}

TSettingSlice TSettingsLevel::SliceOf(std::string_view first, std::string_view last) const {
    // Lets a caller resolve the keys once and pass the result to LoadRaw for many objects. The
    // level goes along so that LoadRaw can tell a foreign slice.
    const auto [from, to] = Slice(first, last);
    return {this, from, to};
}

void TSettingsLevel::LoadRaw(void* object, TAttributeCursor& cursor, std::string_view first,
                             std::string_view last, TRefusedNumbers* refused) const {
    const auto [from, to] = Slice(first, last);
    LoadRaw(object, cursor, TSettingSlice{this, from, to}, refused);
}

void TSettingsLevel::LoadRaw(void* object, TAttributeCursor& cursor, TSettingSlice slice,
                             TRefusedNumbers* refused) const {
    // A slice of another level is a programming error: nothing is read rather than wrong rows.
    if (slice.Level != this) return;
    // The end is tested against the current rows too, as the slice may have been made earlier.
    for (std::size_t i = slice.From; i < slice.To && i < FRows.size(); ++i) {
        const TSettingRow& row = FRows[i];
        // LoadedWhen, where set, replaces SavedWhen for loading; otherwise a row that would not be
        // saved is not loaded either. The condition sees the object as filled so far, so a row it
        // depends on must come earlier in the table.
        if (row.LoadedWhen ? !row.LoadedWhen(object) : row.SavedWhen && !row.SavedWhen(object)) continue;
        // A lambda, so that the held value is fetched, or the default copied, only when it is
        // needed.
        const auto def = [&]() -> TSettingValue {
            return row.MissingKeepsHeld ? row.Access.Get(object) : row.Default;
        };
        const char* text = cursor.Text(row.Key);
        // Numbers and flags go to their typed store where the row has one; the rest through a
        // TSettingValue.
        switch (row.Type) {
            case TSettingType::stBool: {
                bool v = false;
                // The exact saved words take the short way. Strict parsing applies only to text
                // that is present, so a missing attribute does not raise even in a strict row.
                const int plain = text ? PlainFlag(text) : -1;
                if (plain >= 0)
                    v = plain == 1;
                else if (text && row.StrictParse)
                    v = StrictBool(text);
                else
                    v = AttributeTextBool(text, std::get<bool>(row.MissingKeepsHeld ? def() : row.Default));
                if (row.Access.SetFlag)
                    row.Access.SetFlag(object, v);
                else
                    row.Access.Set(object, TSettingValue(v));
                continue;
            }
            case TSettingType::stInt:
            case TSettingType::stEnum: {
                std::int64_t parsed = 0;
                bool read = false;
                if (text) {
                    // A row with its own StrictNumber skips the short way, because that reader may
                    // take digits differently. For the other rows, plain digits mean the same in
                    // strict and lenient reading.
                    if (!row.StrictNumber && PlainDecimal(text, parsed))
                        read = true;
                    else if (row.StrictParse)
                        parsed = StrictInt(row, text), read = true;
                    else {
                        // TryStrToInt64 fills a long long, which need not be the same type as
                        // int64_t, so a separate variable is passed. After a failed read the value
                        // in parsed is ignored, as read stays false.
                        long long wide = 0;
                        read = TryStrToInt64(text, wide);
                        parsed = wide;
                    }
                }
                // The number read, or else the held value or the row's default; whichever it is
                // still goes through the checks below.
                const std::int64_t v = read                   ? parsed
                                       : row.MissingKeepsHeld ? std::get<std::int64_t>(def())
                                                              : std::get<std::int64_t>(row.Default);
                std::int64_t stored = v;
                if (row.Type == TSettingType::stEnum) {
                    // A number outside the list takes the row's default, even where
                    // MissingKeepsHeld is set, and is not reported in refused.
                    if (!IsAllowed(row, v)) stored = std::get<std::int64_t>(row.Default);
                } else if (!InRange(row, static_cast<double>(v))) {
                    // For a range of 1 to 100 the text "500" stores 100 under orClamp, otherwise
                    // the default or the held value. It is reported only when the number came from
                    // the file, not when a fallback was out of range.
                    stored = Ranged<std::int64_t>(row, v, def());
                    if (refused && read) refused->Items.push_back({&row, text});
                }
                if (row.Access.SetNumber)
                    row.Access.SetNumber(object, stored);
                else
                    row.Access.Set(object, TSettingValue(stored));
                continue;
            }
            case TSettingType::stReal: {
                double v = 0;
                // Reals have no strict reading: text that does not parse is treated like a missing
                // attribute.
                if (!text || !TryStrToFloat(text, v)) v = std::get<double>(def());
                if (!InRange(row, v)) v = Ranged<double>(row, v, def());
                if (row.Access.SetReal)
                    row.Access.SetReal(object, v);
                else
                    row.Access.Set(object, TSettingValue(v));
                continue;
            }
            case TSettingType::stText:
            case TSettingType::stGuid:
                // Text that is present is taken as it stands, even when empty; the length, form
                // and name checks belong to ParseText and do not run on loading.
                row.Access.Set(object, text ? TSettingValue(std::string(text)) : def());
                continue;
            case TSettingType::stSecret:
                // Secrets are encrypted in the file and plain in the object; SaveRaw does the
                // reverse, so the two must change together.
                row.Access.Set(object, text ? TSettingValue(DecryptPassword(text)) : def());
                continue;
        }
    }
}

void TSettingsLevel::SaveRaw(const void* object, INode& node, std::string_view first,
                             std::string_view last) const {
    const auto [from, to] = Slice(first, last);
    for (std::size_t i = from; i < to; ++i) {
        const TSettingRow& row = FRows[i];
        // Saving asks only SavedWhen; LoadedWhen plays no part here.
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
                // Saved is called without a test, so each numeric row that is saved must provide
                // it.
                node.AppendNumber(row.Key, row.Access.Saved(value));
                break;
            case TSettingType::stText:
            case TSettingType::stGuid:
                if (row.WrittenEmpty)
                    node.AppendStringEvenEmpty(row.Key, std::get<std::string>(value));
                else
                    node.AppendString(row.Key, std::get<std::string>(value));
                break;
            case TSettingType::stSecret:
                node.AppendString(row.Key, EncryptPassword(std::get<std::string>(value)));
                break;
        }
    }
}

// Copies this level's rows only, through the accessors, so whatever a setter does on a change
// happens here too. Rows marked CopiedWhole are left for their owner to copy.
void TSettingsLevel::CopyRaw(void* object, const void* source) const {
    for (const TSettingRow& row : FRows)
        if (!row.CopiedWhole) row.Access.Set(object, row.Access.Get(source));
}

void TSettingsLevel::CopySharedRaw(void* object, const TSettingsLevel& sourceTable,
                                   const void* source) const {
    // Only levels found in both chains are copied, the root first. If this chain is C, B, A and
    // the source's is D, B, A, then A and B are copied, while C and D are left alone, as the other
    // object has no such fields.
    std::vector<const TSettingsLevel*> levels;
    for (const TSettingsLevel* t = this; t; t = t->FParent)
        if (sourceTable.Includes(*t)) levels.push_back(t);
    for (auto it = levels.rbegin(); it != levels.rend(); ++it) (*it)->CopyRaw(object, source);
}

// Text for display or editing. A secret yields the mask whatever it holds, and a real goes through
// Saved where the row has it, so it reads as it would in the file.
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
    // No value means an unknown key, which a caller can tell from a setting whose text is empty.
    if (!row) return std::nullopt;
    return SettingValueText(*row, row->Access.Get(object));
}

std::string CheckSettingText(const TSettingRow& row, std::string_view text) {
    // The parsed value is thrown away: this gives the same verdict as SetTextRaw without needing
    // an object.
    TSettingValue value;
    return ParseText(row, text, value);
}

// Returns an empty string on success, otherwise the reason. The object is written only after the
// whole text has been accepted, so a refusal leaves it as it was.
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
    // The first word with the value wins; a value without a word is written as its number.
    for (const TCSVWord& w : row.CSVWords)
        if (w.Value == value) return w.Word;
    return std::to_string(value);
}

// The number of a CSV field by the row's rule.
template <typename T>
T CSVNumber(const TSettingRow& row, T v) {
    // For a range of 0 to 10 and a field of 15, cnCast keeps 15, cnClamp gives 10, cnRefuse raises
    // and cnAllowed takes the row's default.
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
                throw EConvertError(fmt::sprintf(VariantTexts::OutOfRange, NumberText(static_cast<double>(v)),
                                                 NumberText(row.Min), NumberText(row.Max)));
            return v;
        case TCSVNumber::cnAllowed:
            // IsAllowed takes integers, so this branch is compiled only for int64. Under cnAllowed
            // an enum is judged by its list and not by its range; the other rules do not look at
            // the list.
            if constexpr (std::is_same_v<T, std::int64_t>)
                if (row.Type == TSettingType::stEnum) return IsAllowed(row, v) ? v : std::get<T>(row.Default);
            return InRange(row, static_cast<double>(v)) ? v : std::get<T>(row.Default);
    }
    return v;
}
}  // namespace

std::string TSettingsLevel::GetCSVTextRaw(const void* object, const TSettingRow& row) const {
    const TSettingValue value = row.Access.Get(object);
    // Words stand for whole numbers, so a row that has them must hold an int64, or std::get
    // throws.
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
        // Words are matched exactly, letter case included. An unknown one becomes CSVUnknownWord
        // if the row names it; without that the object keeps its value and no error is raised.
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
                // Read to the reading's width, or straight to the row's range where that refuses the line.
                std::int64_t lo = INT64_MIN, hi = INT64_MAX;
                // The narrow width comes first and a refusing row's range replaces it, so for such
                // a row the range alone sets the limits.
                if (row.CSVNarrow) lo = INT32_MIN, hi = INT32_MAX;
                if (row.CSVNumbers == TCSVNumber::cnRefuse && row.Ranged)
                    lo = static_cast<std::int64_t>(row.Min), hi = static_cast<std::int64_t>(row.Max);
                value = CSVNumber<std::int64_t>(row, TextAsInteger(text, lo, hi));
                break;
            }
            case TSettingType::stReal: {
                double v = 0;
                // Unlike the XML load, a real that does not parse raises here instead of falling
                // back.
                if (!TryStrToFloat(text, v))
                    throw EConvertError(fmt::sprintf(VariantTexts::NotANumber, LogQuote(text)));
                value = CSVNumber<double>(row, v);
                break;
            }
            case TSettingType::stText:
            case TSettingType::stSecret:
            case TSettingType::stGuid:
                // Stored as given, without the length and form checks of ParseText.
                value = std::string(text);
                break;
        }
    }
    // Reached only when nothing above has raised or returned, so a bad field leaves the object's
    // old value in place.
    row.Access.Set(object, value);
}

}  // namespace orvik
