#pragma once
// Stored settings described once. A kind lists its settings as rows (key, type, default, range or
// allowed values, where the value lives); one generic routine loads, saves, copies, reads and writes
// them by name and lists them for the forms, the CSV and the channel-settings tags. Each class level
// has its own table whose parent is its base's, so a row is reached through the object's own class.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/ConfigSpace.h"
#include "core/NameRules.h"
#include "foundation/AuxilClasses.h"
#include "foundation/XmlCursor.h"
#include "foundation/XmlUnit.h"

namespace orvik {

enum class TSettingType : std::uint8_t {
    stBool,
    stInt,  // signed or unsigned, of its storage width
    stReal,
    stText,
    stSecret,  // enciphered in the file, masked when read by name, never logged
    stEnum,    // a number out of a list of allowed ones
    stGuid,
};

// What a loader does with a stored number outside the row's range.
enum class TOutOfRange : std::uint8_t { orDefault, orClamp };

// A value as the generic routines pass it: numbers of every width as std::int64_t, reals as double,
// texts, secrets and GUIDs as text.
using TSettingValue = std::variant<bool, std::int64_t, double, std::string>;

// How an import reads a number of a CSV column (the CSV is more forgiving than the file, and each
// kind kept its own rule).
enum class TCSVNumber : std::uint8_t {
    cnCast,     // as written, cut to the member's width
    cnClamp,    // the nearest end of the row's range
    cnRefuse,   // outside the row's range the line fails
    cnAllowed,  // an enumeration's value it does not allow gives the row's default
};

// An enumeration's value as the CSV writes it.
struct TCSVWord {
    std::int64_t Value;
    const char* Word;
};

// How the value is kept: read and written through the object as its table's root class.
struct TSettingAccess {
    TSettingValue (*Get)(const void* object) = nullptr;
    void (*Set)(void* object, const TSettingValue& value) = nullptr;
    // The variant type a number is saved with (its storage width), so the file keeps its form.
    TVariant (*Saved)(const TSettingValue& value) = nullptr;
    // The same store as Set for a loader's number, real or flag, without a TSettingValue made for
    // it (a large file sets millions); null where the value's type has none, and Set is used.
    void (*SetNumber)(void* object, std::int64_t value) = nullptr;
    void (*SetReal)(void* object, double value) = nullptr;
    void (*SetFlag)(void* object, bool value) = nullptr;
};

struct TSettingRow {
    const char* Key = "";
    TSettingType Type = TSettingType::stText;
    TSettingValue Default;
    TSettingAccess Access;
    bool Ranged = false;
    double Min = 0, Max = 0;  // numbers: the stored range, inclusive
    TOutOfRange OutOfRange = TOutOfRange::orDefault;
    std::vector<std::int64_t> Allowed;  // enumerations
    std::size_t MaxLength = 0;          // texts: 0 for no bound
    // Texts of a form of their own (two hexadecimal words, say): whether a text has it. One without
    // it is refused by name; its loader keeps the value held when the setter raises on it.
    bool (*TextForm)(std::string_view text) = nullptr;
    // An object's name: a written text is refused by the kind's name rule (NameRules); the loader
    // applies the kind's stored rule itself.
    std::optional<TNameKind> NameOf;
    // A missing key keeps what the object holds (a value made when the object was) instead of the
    // default.
    bool MissingKeepsHeld = false;
    // A present number or flag that does not parse raises (EConvertError) instead of giving the
    // default: for elements whose loader refuses a damaged file.
    bool StrictParse = false;
    // The strict reader of a number, when the row's file form has rules of its own (for example
    // 32-bit numbers where "-1" stands for the largest).
    std::int64_t (*StrictNumber)(std::string_view text) = nullptr;
    // Copied by the kind's own code as part of a whole (a part allocated on demand), not row by row.
    bool CopiedWhole = false;
    // A flag the file keeps as a number (its JSON form is 1 or 0, not true or false).
    bool FlagAsNumber = false;
    // A text written also when empty, where a missing key means no value at all (an empty text
    // is left out otherwise).
    bool WrittenEmpty = false;
    // Saved (and loaded) only while this holds for the object; null: always. Load evaluates it when
    // the row's turn comes, so a row may depend on the rows before it.
    bool (*SavedWhen)(const void* object) = nullptr;
    bool (*LoadedWhen)(const void* object) = nullptr;

    // The CSV column of the setting, null when it has none. A listed-only column is read only by the
    // kinds whose own column list names it (a base's setting that only some kinds exchange).
    const char* CSVName = nullptr;
    bool CSVListedOnly = false;
    TCSVNumber CSVNumbers = TCSVNumber::cnCast;
    // Read as a 32-bit number: a longer one fails the line.
    bool CSVNarrow = false;
    // Written as words; a word not among them reads as CSVUnknownWord, or keeps the held value.
    std::vector<TCSVWord> CSVWords;
    std::optional<std::int64_t> CSVUnknownWord;

    TSettingRow& Range(double min, double max, TOutOfRange rule = TOutOfRange::orDefault) {
        Ranged = true, Min = min, Max = max, OutOfRange = rule;
        return *this;
    }
    TSettingRow& Clamped(double min, double max) { return Range(min, max, TOutOfRange::orClamp); }
    TSettingRow& Longest(std::size_t length) {
        MaxLength = length;
        return *this;
    }
    TSettingRow& Formed(bool (*form)(std::string_view text)) {
        TextForm = form;
        return *this;
    }
    TSettingRow& Names(TNameKind kind) {
        NameOf = kind;
        return *this;
    }
    TSettingRow& KeepsHeld() {
        MissingKeepsHeld = true;
        return *this;
    }
    TSettingRow& PartOfAWhole() {
        CopiedWhole = true;
        return *this;
    }
    TSettingRow& AsNumber() {
        FlagAsNumber = true;
        return *this;
    }
    TSettingRow& SavedEvenEmpty() {
        WrittenEmpty = true;
        return *this;
    }
    TSettingRow& Strict(std::int64_t (*reader)(std::string_view text) = nullptr) {
        StrictParse = true, StrictNumber = reader;
        return *this;
    }
    TSettingRow& SavedOnlyWhen(bool (*saved)(const void*), bool (*loaded)(const void*) = nullptr) {
        SavedWhen = saved, LoadedWhen = loaded;
        return *this;
    }
    // A CSV column, named as the key unless column says otherwise.
    TSettingRow& CSV(const char* column = nullptr, TCSVNumber numbers = TCSVNumber::cnCast) {
        CSVName = column ? column : Key, CSVNumbers = numbers;
        return *this;
    }
    TSettingRow& CSVListed() {
        CSVListedOnly = true;
        return *this;
    }
    TSettingRow& CSVNarrowNumber() {
        CSVNarrow = true;
        return *this;
    }
    TSettingRow& CSVAsWords(std::initializer_list<TCSVWord> words, std::optional<std::int64_t> unknown) {
        CSVWords.assign(words.begin(), words.end()), CSVUnknownWord = unknown;
        return *this;
    }
};

// The numbers a load found outside their row's range (it took the default or the nearest end
// instead), in row order, each with the file's text, for a loader that reports them.
struct TRefusedNumbers {
    struct TItem {
        const TSettingRow* Row;
        const char* Text;
    };
    std::vector<TItem> Items;
};

class TSettingsLevel;

// The rows of one level from one key to another, both included, found once by a loader that reads
// the same slice of many elements (a large file has a hundred thousand).
struct TSettingSlice {
    const TSettingsLevel* Level = nullptr;
    std::size_t From = 0, To = 0;
};

// One class level's rows; the objects are passed as pointers to the table's root class (see
// TSettingsTable, which takes them typed).
class TSettingsLevel {
    // The forms' binder holds an object already as its table's root class.
    friend class TBoundObject;

public:
    TSettingsLevel(const TSettingsLevel* parent, std::vector<TSettingRow> rows)
        : FParent(parent), FRows(std::move(rows)) {}
    TSettingsLevel(const TSettingsLevel&) = delete;
    TSettingsLevel& operator=(const TSettingsLevel&) = delete;

    const TSettingsLevel* GetParent() const { return FParent; }
    const std::vector<TSettingRow>& GetRows() const { return FRows; }
    // This level or one of its parents.
    bool Includes(const TSettingsLevel& level) const;
    // The row of that key in this level or its parents, nearest level first; null when none.
    const TSettingRow* Find(std::string_view key) const;
    // The row of that CSV column in this level or its parents, nearest level first; null when none.
    const TSettingRow* FindCSV(std::string_view column) const;
    // Every row of the chain, root level first, each level in its saved order.
    void ForEach(const std::function<void(const TSettingRow&)>& visit) const;
    // The rows of this level from the key first to the key last, as Load takes them; none when
    // either key is not this level's.
    TSettingSlice SliceOf(std::string_view first, std::string_view last) const;

protected:
    // Rows from the key first to the key last (both in this level), or all of them when both are
    // empty: a class that writes something of its own between its settings saves them in slices.
    void LoadRaw(void* object, const TXmlNode& node, std::string_view first, std::string_view last) const;
    void LoadRaw(void* object, TAttributeCursor& cursor, std::string_view first, std::string_view last,
                 TRefusedNumbers* refused = nullptr) const;
    void LoadRaw(void* object, TAttributeCursor& cursor, TSettingSlice slice, TRefusedNumbers* refused) const;
    void SaveRaw(const void* object, INode& node, std::string_view first, std::string_view last) const;
    void CopyRaw(void* object, const void* source) const;
    void CopySharedRaw(void* object, const TSettingsLevel& sourceTable, const void* source) const;
    std::optional<std::string> GetTextRaw(const void* object, std::string_view key) const;
    std::string SetTextRaw(void* object, std::string_view key, std::string_view text) const;
    std::string GetCSVTextRaw(const void* object, const TSettingRow& row) const;
    void SetCSVTextRaw(void* object, const TSettingRow& row, std::string_view text) const;

private:
    const TSettingsLevel* FParent;
    std::vector<TSettingRow> FRows;

    std::pair<std::size_t, std::size_t> Slice(std::string_view first, std::string_view last) const;
};

// A class level's table over objects reached as Root: a derived object passed here converts to
// its Root part first, so the rows' accessors always start from the right address.
template <class Root>
class TSettingsTable : public TSettingsLevel {
public:
    using TRoot = Root;
    using TSettingsLevel::TSettingsLevel;

    // This level's own rows only: a class level loads and saves its base's first. With first and
    // last: only the rows from the one to the other, in order.
    void Load(Root* object, const TXmlNode& node, std::string_view first = {},
              std::string_view last = {}) const {
        LoadRaw(object, node, first, last);
    }
    // The same through the cursor of an element whose other parts are read by it too (each key
    // found where the last one ended).
    void Load(Root* object, TAttributeCursor& cursor, std::string_view first = {},
              std::string_view last = {}) const {
        LoadRaw(object, cursor, first, last);
    }
    // A slice found once (SliceOf), optionally noting the ranged integers whose present number was
    // outside the range.
    void Load(Root* object, TAttributeCursor& cursor, TSettingSlice slice,
              TRefusedNumbers* refused = nullptr) const {
        LoadRaw(object, cursor, slice, refused);
    }
    void Save(const Root* object, INode& node, std::string_view first = {},
              std::string_view last = {}) const {
        SaveRaw(object, node, first, last);
    }
    void Copy(Root* object, const Root* source) const { CopyRaw(object, source); }
    // Every level of this chain that the source's chain also holds.
    void CopyShared(Root* object, const TSettingsTable& sourceTable, const Root* source) const {
        CopySharedRaw(object, sourceTable, source);
    }
    // By name, as text (the forms, the CSV, the channel-settings tags): the value as the file writes
    // it, a secret as SettingSecretMask; nothing for an unknown key.
    std::optional<std::string> GetText(const Root* object, std::string_view key) const {
        return GetTextRaw(object, key);
    }
    // Checks the text against the row and stores it; the refusal's reason, or empty when stored. A
    // refused text leaves the object as it was.
    std::string SetText(Root* object, std::string_view key, std::string_view text) const {
        return SetTextRaw(object, key, text);
    }
    TSettingValue Get(const Root* object, const TSettingRow& row) const { return row.Access.Get(object); }
    // The row's CSV column as an export writes it (quoted where the field rules want it).
    std::string GetCSVText(const Root* object, const TSettingRow& row) const {
        return GetCSVTextRaw(object, row);
    }
    // An import's field read by the row's CSV rules: no refusal to show, a text the import cannot
    // take raises EConvertError (the import reports the line) and leaves the object as it was.
    void SetCSVText(Root* object, const TSettingRow& row, std::string_view text) const {
        SetCSVTextRaw(object, row, text);
    }
};

// The check alone (a form's field before apply): the refusal's reason or empty.
std::string CheckSettingText(const TSettingRow& row, std::string_view text);
std::string SettingValueText(const TSettingRow& row, const TSettingValue& value);

namespace SettingTexts {
inline constexpr const char* SecretMask = "********";
inline constexpr const char* UnknownKey = "Нет настройки \"%s\"";
inline constexpr const char* NotANumber = "\"%s\": \"%s\" не число";
inline constexpr const char* NotABoolean = "\"%s\": \"%s\" не логическое значение (True или False)";
inline constexpr const char* OutOfRange = "\"%s\": %s вне диапазона от %s до %s";
inline constexpr const char* NotAllowed = "\"%s\": %s не из допустимых значений (%s)";
inline constexpr const char* TooLong = "\"%s\": текст длиннее %d символов";
inline constexpr const char* NotAGuid = "\"%s\": \"%s\" не идентификатор GUID";
inline constexpr const char* BadForm = "\"%s\": недопустимое значение \"%s\"";
}  // namespace SettingTexts
inline constexpr const char* SettingSecretMask = SettingTexts::SecretMask;

// ---- rows ----

namespace settings_detail {
template <typename T>
using Stored = std::remove_cvref_t<T>;

template <typename T>
TSettingValue ToValue(const T& v) {
    if constexpr (std::is_same_v<T, bool>)
        return v;
    else if constexpr (std::is_enum_v<T>)
        return static_cast<std::int64_t>(static_cast<std::underlying_type_t<T>>(v));
    else if constexpr (std::is_integral_v<T>)
        return static_cast<std::int64_t>(v);
    else if constexpr (std::is_floating_point_v<T>)
        return static_cast<double>(v);
    else if constexpr (std::is_same_v<T, TGuid>)
        return v.ToString();
    else
        return std::string(v);
}

template <typename T>
T FromValue(const TSettingValue& value) {
    if constexpr (std::is_same_v<T, bool>)
        return std::get<bool>(value);
    else if constexpr (std::is_enum_v<T>)
        return static_cast<T>(static_cast<std::underlying_type_t<T>>(std::get<std::int64_t>(value)));
    else if constexpr (std::is_integral_v<T>)
        return static_cast<T>(std::get<std::int64_t>(value));
    else if constexpr (std::is_floating_point_v<T>)
        return static_cast<T>(std::get<double>(value));
    else if constexpr (std::is_same_v<T, TGuid>) {
        TGuid guid;
        TGuid::TryParse(std::get<std::string>(value), guid);
        return guid;
    } else
        return std::get<std::string>(value);
}

template <typename T>
TVariant Saved(const TSettingValue& value) {
    if constexpr (std::is_enum_v<T>)
        return TVariant(static_cast<std::underlying_type_t<T>>(std::get<std::int64_t>(value)));
    else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>)
        return TVariant(static_cast<T>(std::get<std::int64_t>(value)));
    else if constexpr (std::is_floating_point_v<T>)
        return TVariant(static_cast<T>(std::get<double>(value)));
    else
        return TVariant();
}

// The loader's typed stores of a value of type T, made from a store of T into the object.
template <typename T, auto Store>
void TypedSetters(TSettingAccess& a) {
    if constexpr (std::is_same_v<T, bool>)
        a.SetFlag = [](void* o, bool v) { Store(o, v); };
    else if constexpr (std::is_enum_v<T>)
        a.SetNumber = [](void* o, std::int64_t v) {
            Store(o, static_cast<T>(static_cast<std::underlying_type_t<T>>(v)));
        };
    else if constexpr (std::is_integral_v<T>)
        a.SetNumber = [](void* o, std::int64_t v) { Store(o, static_cast<T>(v)); };
    else if constexpr (std::is_floating_point_v<T>)
        a.SetReal = [](void* o, double v) { Store(o, static_cast<T>(v)); };
}

template <typename C, typename M>
C ClassOf(M C::*);
template <typename C, typename M>
M MemberOf(M C::*);
template <typename C, typename R>
R ResultOf(R (C::*)() const);
}  // namespace settings_detail

// Row makers for settings of Owner, whose objects the table reaches as Root. A table's rows are made
// inside a member of Owner, so private members can be named.
template <class Root, class Owner = Root>
struct TSettingRows {
    static_assert(std::is_base_of_v<Root, Owner>);

    // A data member.
    template <auto Member>
    static TSettingAccess Field() {
        using T = decltype(settings_detail::MemberOf(Member));
        TSettingAccess a;
        a.Get = [](const void* o) {
            return settings_detail::ToValue<T>(static_cast<const Owner&>(*static_cast<const Root*>(o)).*
                                               Member);
        };
        a.Set = [](void* o, const TSettingValue& v) {
            static_cast<Owner&>(*static_cast<Root*>(o)).*Member = settings_detail::FromValue<T>(v);
        };
        a.Saved = &settings_detail::Saved<T>;
        settings_detail::TypedSetters<T, [](void* o, const T& v) {
            static_cast<Owner&>(*static_cast<Root*>(o)).*Member = v;
        }>(a);
        return a;
    }
    // A getter and a setter, for a setting whose change has to do more than store it.
    template <auto Getter, auto Setter>
    static TSettingAccess Property() {
        using T = settings_detail::Stored<decltype(settings_detail::ResultOf(Getter))>;
        TSettingAccess a;
        a.Get = [](const void* o) {
            return settings_detail::ToValue<T>(
                (static_cast<const Owner&>(*static_cast<const Root*>(o)).*Getter)());
        };
        a.Set = [](void* o, const TSettingValue& v) {
            (static_cast<Owner&>(*static_cast<Root*>(o)).*Setter)(settings_detail::FromValue<T>(v));
        };
        a.Saved = &settings_detail::Saved<T>;
        settings_detail::TypedSetters<T, [](void* o, const T& v) {
            (static_cast<Owner&>(*static_cast<Root*>(o)).*Setter)(v);
        }>(a);
        return a;
    }

    // Free functions (captureless lambdas) for a value kept in a form of its own (an array element,
    // a compact text, a part allocated on demand): T get(const Owner&), void set(Owner&, T).
    template <typename T, auto Getter, auto Setter>
    static TSettingAccess Via() {
        TSettingAccess a;
        a.Get = [](const void* o) {
            return settings_detail::ToValue<T>(
                static_cast<T>(Getter(static_cast<const Owner&>(*static_cast<const Root*>(o)))));
        };
        a.Set = [](void* o, const TSettingValue& v) {
            Setter(static_cast<Owner&>(*static_cast<Root*>(o)), settings_detail::FromValue<T>(v));
        };
        a.Saved = &settings_detail::Saved<T>;
        settings_detail::TypedSetters<T, [](void* o, const T& v) {
            Setter(static_cast<Owner&>(*static_cast<Root*>(o)), v);
        }>(a);
        return a;
    }
    // A condition over the object, for SavedOnlyWhen.
    template <auto Predicate>
    static bool (*When())(const void*) {
        return [](const void* o) -> bool {
            return Predicate(static_cast<const Owner&>(*static_cast<const Root*>(o)));
        };
    }

    static TSettingRow Bool(const char* key, TSettingAccess access, bool def) {
        return Make(key, TSettingType::stBool, access, def);
    }
    static TSettingRow Int(const char* key, TSettingAccess access, std::int64_t def) {
        return Make(key, TSettingType::stInt, access, def);
    }
    static TSettingRow Real(const char* key, TSettingAccess access, double def) {
        return Make(key, TSettingType::stReal, access, def);
    }
    static TSettingRow Text(const char* key, TSettingAccess access, std::string def = {}) {
        return Make(key, TSettingType::stText, access, std::move(def));
    }
    static TSettingRow Secret(const char* key, TSettingAccess access, std::string def = {}) {
        return Make(key, TSettingType::stSecret, access, std::move(def));
    }
    static TSettingRow Guid(const char* key, TSettingAccess access, std::string def = {}) {
        return Make(key, TSettingType::stGuid, access, std::move(def));
    }
    static TSettingRow Enum(const char* key, TSettingAccess access, std::int64_t def,
                            std::initializer_list<std::int64_t> allowed) {
        TSettingRow row = Make(key, TSettingType::stEnum, access, def);
        row.Allowed.assign(allowed.begin(), allowed.end());
        return row;
    }

    using TTable = TSettingsTable<Root>;
    // The level's table, its parent the base's (null for the root).
    static TTable Table(const TTable* parent, std::vector<TSettingRow> rows) {
        return TTable(parent, std::move(rows));
    }

private:
    static TSettingRow Make(const char* key, TSettingType type, TSettingAccess access, TSettingValue def) {
        TSettingRow row;
        row.Key = key;
        row.Type = type;
        row.Access = access;
        row.Default = std::move(def);
        return row;
    }
};

}  // namespace orvik
