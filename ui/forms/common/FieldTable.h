#pragma once
// The binder: settings editors described as data. An editor's controls are a table of field rows over
// its subject (a device, a tag, a channel, a broker, the application): where each control stands,
// what it shows, which stored setting it edits (a settings table's row, found by key in an object
// the row's scope reaches from the subject), how its text is checked and when it is written. The
// setting's own row gives type, width, range and refusal; a field row adds only presentation and,
// where a form is stricter, its rule. The table panel (TablePanel.h) builds, fills, checks, writes
// and locks the controls from the rows alone; this unit holds the rows and the checks and knows no
// widget, so the rules are tested without a display.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/SettingsTable.h"

namespace orvik {

class TBlock;
class TDevice;
class TTag;
class TSettingsLevel;

namespace FieldTableTexts {
// A number outside the width of the setting it is stored in.
inline constexpr const char* OutOfWidth = "Значение должно быть в диапазоне от %d до %d";
inline constexpr const char* UnknownField = "The form table names no setting \"%s\"";
inline constexpr const char* AllTagsCaption = "Отсутствие связи с устройством";
inline constexpr const char* AllTagsBad = "Все теги в BAD";
inline constexpr const char* AnyTagBad = "Любой из тегов в BAD";
inline constexpr const char* RTUOverTCP = "RTU через TCP";
inline constexpr const char* AccessFull = "Чтение и запись";
inline constexpr const char* AccessRead = "Только чтение";
inline constexpr const char* AccessWrite = "Только запись";
}  // namespace FieldTableTexts

enum class TFieldKind : std::uint8_t {
    fkText,
    fkPassword,
    fkInteger,
    fkReal,
    fkCheck,
    fkCombo,  // a drop-down list; its items map to values
    fkRadio,  // a radio button per item, in a panel of the row's name
    fkMemo,
    fkGroupBox,  // a titled box; rows naming it in Box stand inside it
    fkChannels,  // the titled box that holds the channel panel
};

enum class TApplyMode : std::uint8_t {
    amImmediate,  // every change is checked and written at once
    amOnOk,       // written when OK is pressed
};

// What a combo shows for a stored value none of its items has.
enum class TUnknownValue : std::uint8_t {
    uvNoItem,     // no item selected
    uvFirstItem,  // the first item
    uvAddItem,    // an item of the value's own number, added for this showing
    uvKeepItem,   // the item the combo showed before (at its first showing, the one its form chose)
    uvLastItem,   // the last item (a radio group whose last button stands for any other value)
};

// A combo item or a radio button: its caption, its value and, for a radio button, its object name.
struct TFieldChoice {
    std::string Caption;
    TSettingValue Value;
    std::string Name;
};

// The outcome of a field's check: the value to store, or why it is refused. Unparsed: the text is
// no number at all (an apply-on-OK form keeps the setting silently then); Truncated: the value is
// the text cut to its length, which the edit then shows.
struct TRuleResult {
    std::optional<TSettingValue> Value;
    std::string Message;
    bool Unparsed = false;
    bool Truncated = false;
    // This refusal marks the edit red without the yellow text, whatever its row says.
    bool KeepsTextColour = false;

    bool Ok() const { return Value.has_value(); }
};

// How a field's text is checked before it is stored.
struct TFieldRule {
    enum TKind : std::uint8_t {
        rkNone,         // integers: any 32-bit number; reals: any number; texts: any text
        rkNonNegative,  // an integer or real of zero or more
        rkRange,        // an integer from Min to Max, Message otherwise
        rkMaxLength,    // a text of at most MaxLength characters: Message, or cut when Truncate
        rkCustom,       // Custom decides
    };
    TKind Kind = rkNone;
    std::int64_t Min = 0, Max = 0;
    std::size_t MaxLength = 0;
    bool Truncate = false;
    std::string Message;
    std::function<TRuleResult(std::string_view text)> Custom;

    static TFieldRule Of(TKind kind) {
        TFieldRule r;
        r.Kind = kind;
        return r;
    }
    static TFieldRule NonNegative() { return Of(rkNonNegative); }
    static TFieldRule Range(std::int64_t min, std::int64_t max, std::string message) {
        TFieldRule r = Of(rkRange);
        r.Min = min, r.Max = max, r.Message = std::move(message);
        return r;
    }
    static TFieldRule Longest(std::size_t length, std::string message, bool truncate = false) {
        TFieldRule r = Of(rkMaxLength);
        r.MaxLength = length, r.Message = std::move(message), r.Truncate = truncate;
        return r;
    }
    static TFieldRule Checked(std::function<TRuleResult(std::string_view)> check) {
        TFieldRule r = Of(rkCustom);
        r.Custom = std::move(check);
        return r;
    }
};

// The numbers a setting can hold: its storage width, narrowed by its row's range.
struct TFieldWidth {
    std::int64_t Min = 0, Max = 0;
};

// The object a keyed field reaches: a settings table and the object as that table's root class.
class TBoundObject {
public:
    TBoundObject() = default;
    template <class Root>
    TBoundObject(const TSettingsTable<Root>& table, Root* object) : FTable(&table), FObject(object) {}

    explicit operator bool() const { return FTable && FObject; }
    const TSettingsLevel* Table() const { return FTable; }
    void* Object() const { return FObject; }
    // The row of that key in the object's table chain; null when none.
    const TSettingRow* Find(std::string_view key) const { return FTable ? FTable->Find(key) : nullptr; }
    TSettingValue Get(const TSettingRow& row) const { return row.Access.Get(FObject); }
    // Checked against the row and stored; the refusal, or empty when stored.
    std::string SetText(std::string_view key, std::string_view text) const {
        return FTable->SetTextRaw(FObject, key, text);
    }

private:
    const TSettingsLevel* FTable = nullptr;
    void* FObject = nullptr;
};

// The subject's own settings: the table its class returns from GetSettingsTable.
template <class Subject>
TBoundObject OwnSettings(Subject& subject) {
    const auto& table = subject.GetSettingsTable();
    using Root = typename std::remove_cvref_t<decltype(table)>::TRoot;
    return TBoundObject(table, static_cast<Root*>(&subject));
}

// What a field edits: a stored setting by its key in the object its scope reaches from the form's
// subject, or, for what is no stored setting (a model switch that rebuilds the device), a getter and
// setter over the subject.
template <class Subject>
struct TFieldBindingOf {
    // The object of the keyed setting: from the subject and what the form has selected (a block of
    // a block list, say; null when nothing is). Null scope: the subject's own settings.
    using TScope = TBoundObject (*)(Subject& subject, void* selected);
    TScope Scope = nullptr;
    const char* Key = nullptr;
    std::function<TSettingValue(const Subject&)> Get;
    std::function<void(Subject&, const TSettingValue&)> Set;
    // The width of a getter-bound number (a keyed one takes its setting's).
    std::optional<TFieldWidth> Width;
};

// How a field looks and is checked, whatever it edits.
struct TFieldLook {
    const char* Page = nullptr;  // the page's object name
    const char* Name = "";       // the control's object name
    TFieldKind Kind = TFieldKind::fkText;
    const char* Caption = nullptr;  // label, check box or box title; none: no label
    const char* Hint = nullptr;
    const char* Box = nullptr;  // the group box (a fkGroupBox or fkChannels row) it stands in
    // A stricter check than the setting's own, where the form has one.
    TFieldRule Rule;
    TApplyMode Apply = TApplyMode::amOnOk;
    std::vector<TFieldChoice> Choices;
    // A combo's, or a radio group's (no item or the first), choice for a value none of its items has.
    TUnknownValue Unknown = TUnknownValue::uvNoItem;
    bool FollowsChannels = false;
    // A refusal shows nothing: the edit keeps its look and the setting its value.
    bool Silent = false;
    bool KeepTextColour = false;
    // The subject's name: the editor's own name handling takes the edit (the working copy's name at
    // every keystroke, a refused name marked).
    bool IsName = false;
    // A combo whose text may also be typed: the text is the value (stored as typed, at every
    // change), the items only offer names. Without Choices or ChoicesOnShow the form fills its items
    // itself, and they stay as they are when the form shows again.
    bool Editable = false;
};

template <class Subject>
struct TFieldRowOf : TFieldLook {
    TFieldBindingOf<Subject> Binding;
    // A combo whose items are made when the form is shown (brokers, servers, drives...).
    std::function<std::vector<TFieldChoice>(const Subject&)> ChoicesOnShow;
    // Over the subject; unset: always. Evaluated after filling and after every change (and, for
    // fields that follow the channel panel, after each channel change).
    std::function<bool(const Subject&)> Enabled;
    std::function<bool(const Subject&)> Visible;
    // A further check of a value its rule took, against the subject (a setting another field
    // edits); a message refuses the value as the rule's would.
    std::function<std::string(const Subject&, const TSettingValue&)> Accepts;
    // After a value of this field was written.
    std::function<void(Subject&)> AfterChange;
};

// A page of the form, in order. The MQTT page holds the MQTT binding panel only, the scale page the
// tag scale panel only.
struct TFormPage {
    const char* Name;
    const char* Caption;
    bool IsMQTT = false;
    bool IsScale = false;
};

// An editor's pages and what its read-only state spares; the rows come with the subject's table.
struct TFormLayout {
    const char* Caption = "";
    // No pages: the controls stand in the panel itself, one column.
    std::vector<TFormPage> Pages;
    // Read-only disables the channel box as well (otherwise the panel keeps its own state).
    bool ReadOnlyLocksChannels = true;
    // Controls left enabled in a read-only form, so they can still be browsed.
    std::vector<const char*> Browsable;
};

template <class Subject>
struct TFormTableOf : TFormLayout {
    std::vector<TFieldRowOf<Subject>> Fields;
};

using TFieldBinding = TFieldBindingOf<TDevice>;
using TFieldRow = TFieldRowOf<TDevice>;
using TDeviceFormTable = TFormTableOf<TDevice>;
using TTagFieldRow = TFieldRowOf<TTag>;
using TTagFormTable = TFormTableOf<TTag>;

// Where a device form's keyed settings live.
namespace DeviceScope {
TBoundObject Device(TDevice& device, void* selected);         // the working copy (the default)
TBoundObject FirstBlock(TDevice& device, void* selected);     // its first read block
TBoundObject SelectedBlock(TDevice& device, void* selected);  // the block the form's list selected
}  // namespace DeviceScope

// The one check of a field's text: integers and reals by the number parsers of the forms (a negative
// number refused as they refuse it), then the form's rule, then the width the value is stored in,
// then the stored setting's own check (its range, allowed values, length). setting: the stored
// setting a keyed row is bound to; none for the rest. width: a getter-bound number's.
TRuleResult CheckFieldText(const TFieldLook& look, std::string_view text,
                           const TSettingRow* setting = nullptr,
                           std::optional<TFieldWidth> width = std::nullopt);
template <class Subject>
TRuleResult ApplyRule(const TFieldRowOf<Subject>& row, std::string_view text,
                      const TSettingRow* setting = nullptr) {
    return CheckFieldText(row, text, setting, row.Binding.Width);
}

// The numbers a stored integer setting can hold; none for other types.
std::optional<TFieldWidth> SettingWidth(const TSettingRow& setting);

// The object a keyed binding reaches from the subject; none when the scope has no object (no read
// block, or no block selected) or the row has no key.
template <class Subject>
TBoundObject BoundObjectOf(const TFieldRowOf<Subject>& row, std::type_identity_t<Subject>& subject,
                           void* selected) {
    if (!row.Binding.Key) return {};
    if (row.Binding.Scope) return row.Binding.Scope(subject, selected);
    if constexpr (requires { subject.GetSettingsTable(); })
        return OwnSettings(subject);
    else if constexpr (requires { Subject::Settings(); })
        // A class with one table and no kinds below it keeps only the static one.
        return TBoundObject(Subject::Settings(), &subject);
    else
        return {};
}

// The object and the setting row a keyed binding reaches; no row when there is none.
struct TBoundSetting {
    const TSettingRow* Row = nullptr;
    TBoundObject Where;
};
template <class Subject>
TBoundSetting FindBoundSetting(const TFieldRowOf<Subject>& row, std::type_identity_t<Subject>& subject,
                               void* selected) {
    TBoundSetting bound;
    bound.Where = BoundObjectOf(row, subject, selected);
    if (bound.Where) bound.Row = bound.Where.Find(row.Binding.Key);
    return bound;
}

std::string UnknownFieldMessage(const char* keyOrName);

// The value a field shows; none when it has nowhere to read from.
template <class Subject>
std::optional<TSettingValue> ReadField(const TFieldRowOf<Subject>& row,
                                       std::type_identity_t<Subject>& subject, void* selected) {
    if (row.Binding.Get) return row.Binding.Get(subject);
    const TBoundSetting bound = FindBoundSetting(row, subject, selected);
    if (!bound.Row) return std::nullopt;
    return bound.Where.Get(*bound.Row);
}

// A value as an edit shows it.
std::string FieldValueText(const TSettingValue& value);

// Stores a checked value; the table's refusal, or empty when stored.
template <class Subject>
std::string WriteField(const TFieldRowOf<Subject>& row, std::type_identity_t<Subject>& subject,
                       void* selected, const TSettingValue& value) {
    if (row.Binding.Set) {
        row.Binding.Set(subject, value);
        return {};
    }
    const TBoundSetting bound = FindBoundSetting(row, subject, selected);
    if (!bound.Row) return UnknownFieldMessage(row.Binding.Key ? row.Binding.Key : row.Name);
    // By name, so the table checks the value against its row as every other writer does.
    return bound.Where.SetText(row.Binding.Key, FieldValueText(value));
}

// The item of a combo or radio row holding the value; -1 when none does.
int ChoiceIndex(const std::vector<TFieldChoice>& choices, const TSettingValue& value);
// The row of that object name; null when none.
template <class Subject>
const TFieldRowOf<Subject>* FindField(const TFormTableOf<Subject>& table, std::string_view name) {
    for (const TFieldRowOf<Subject>& row : table.Fields)
        if (name == row.Name) return &row;
    return nullptr;
}

// ---- shared rows ----

// A row bound to the subject's setting of that key, and a titled box for rows to stand in.
template <class Subject>
TFieldRowOf<Subject> SettingRow(const char* page, const char* box, const char* name, TFieldKind kind,
                                const char* caption, const char* key, TApplyMode apply,
                                TFieldRule rule = {}) {
    TFieldRowOf<Subject> row;
    row.Page = page;
    row.Box = box;
    row.Name = name;
    row.Kind = kind;
    row.Caption = caption;
    row.Binding.Key = key;
    row.Apply = apply;
    row.Rule = std::move(rule);
    return row;
}
template <class Subject>
TFieldRowOf<Subject> BoxRow(const char* page, const char* name, const char* caption) {
    return SettingRow<Subject>(page, nullptr, name, TFieldKind::fkGroupBox, caption, nullptr,
                               TApplyMode::amOnOk);
}

// A row bound to the device's setting of that key (none: bound by hand, or no setting).
TFieldRow KeyedRow(const char* page, const char* name, TFieldKind kind, const char* caption, const char* key,
                   TApplyMode apply, TFieldRule rule = {});

// The "Отсутствие связи с устройством" combo over the device's alltagsbad.
TFieldRow AllTagsBadField(const char* page, const char* box, TApplyMode apply);
// The device's "RTU через TCP" switch of a channel slot (0 main, 1 reserve) for a device kind that
// keeps one per slot: shown while the slot holds a channel that is no serial port.
TFieldRow RTUOverTCPField(const char* page, const char* box, int slot, TApplyMode apply,
                          std::function<bool(const TDevice&, int)> get,
                          std::function<void(TDevice&, int, bool)> set);
// A data-type combo over a stored code: a code table and what an unknown code shows.
TFieldRow DataTypeField(const char* page, const char* name, const char* caption, TFieldBinding binding,
                        std::vector<TFieldChoice> codes, TUnknownValue unknown, TApplyMode apply);

// The rows every tag form shares, written at every change like the rest of a tag form (the form
// edits a working copy, so Cancel needs no undo). page: the page's object name.
namespace TagRows {
// The name edit ("TagNameEdit"): the form's own name handling takes it.
TTagFieldRow Name(const char* page, const char* caption);
TTagFieldRow Description(const char* page, const char* caption, const char* name = "TagDescriptionEdit");
// "Обновлять в OPC при отсутствии изменений" and "Однократный опрос" as the forms word them.
TTagFieldRow OPCUpdate(const char* page, const char* caption, const char* hint);
TTagFieldRow PollOnce(const char* page, const char* caption, const char* hint);
// A poll period in milliseconds ("period" or "rperiod"), zero or more.
TTagFieldRow Period(const char* page, const char* name, const char* caption, const char* key);
// The access combo ("access"): "Чтение и запись", "Только чтение", "Только запись".
TTagFieldRow Access(const char* page, const char* name, const char* caption);
}  // namespace TagRows

}  // namespace orvik
