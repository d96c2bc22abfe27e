#pragma once
// Settings forms described as data. A form that differs from others only by its fields is a table of
// field rows: where each control stands, what it shows, which stored setting it edits, how its text
// is checked and when it is written. The generic form (TTableDeviceForm) builds, fills, checks,
// writes and locks its controls from the rows alone; this unit holds the rows and the checks and
// knows no widget, so the rules are tested without a display.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/SettingsTable.h"

namespace orvik {

class TBlock;
class TDevice;

namespace FieldTableTexts {
// A number outside the width of the setting it is stored in.
inline constexpr const char* OutOfWidth = "Значение должно быть в диапазоне от %d до %d";
inline constexpr const char* UnknownField = "The form table names no setting \"%s\"";
inline constexpr const char* AllTagsCaption = "Отсутствие связи с устройством";
inline constexpr const char* AllTagsBad = "Все теги в BAD";
inline constexpr const char* AnyTagBad = "Любой из тегов в BAD";
inline constexpr const char* RTUOverTCP = "RTU через TCP";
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

// Where a bound setting lives.
enum class TBindingScope : std::uint8_t {
    bsDevice,         // the working copy
    bsFirstBlock,     // its first read block
    bsSelectedBlock,  // the block a block list of the form has selected
};

// What a combo shows for a stored value none of its items has.
enum class TUnknownValue : std::uint8_t {
    uvNoItem,     // no item selected
    uvFirstItem,  // the first item
    uvAddItem,    // an item of the value's own number, added for this showing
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

// What a field edits: a stored setting by its key, or, for what is no stored setting (a model
// switch that rebuilds the device), a getter and setter over the working copy.
struct TFieldBinding {
    TBindingScope Scope = TBindingScope::bsDevice;
    const char* Key = nullptr;
    std::function<TSettingValue(const TDevice&)> Get;
    std::function<void(TDevice&, const TSettingValue&)> Set;
    // The width of a getter-bound number (a keyed one takes its row's).
    std::optional<TFieldWidth> Width;
};

struct TFieldRow {
    const char* Page = nullptr;  // the page's object name
    const char* Name = "";       // the control's object name
    TFieldKind Kind = TFieldKind::fkText;
    const char* Caption = nullptr;  // label, check box or box title; none: no label
    const char* Hint = nullptr;
    const char* Box = nullptr;  // the group box (a fkGroupBox or fkChannels row) it stands in
    TFieldBinding Binding;
    TFieldRule Rule;
    TApplyMode Apply = TApplyMode::amOnOk;
    std::vector<TFieldChoice> Choices;
    // A combo whose items are made when the form is shown (brokers, servers, drives...).
    std::function<std::vector<TFieldChoice>(const TDevice&)> ChoicesOnShow;
    // A combo's, or a radio group's (no item or the first), choice for a value none of its items has.
    TUnknownValue Unknown = TUnknownValue::uvNoItem;
    // Over the working copy; unset: always. Evaluated after filling and after every change (and,
    // for fields that follow the channel panel, after each channel change).
    std::function<bool(const TDevice&)> Enabled;
    std::function<bool(const TDevice&)> Visible;
    bool FollowsChannels = false;
    // A further check of a value its rule took, against the working copy (a setting another field
    // edits); a message refuses the value as the rule's would.
    std::function<std::string(const TDevice&, const TSettingValue&)> Accepts;
    // After a value of this field was written.
    std::function<void(TDevice&)> AfterChange;
    // A refusal shows nothing: the edit keeps its look and the setting its value.
    bool Silent = false;
    bool KeepTextColour = false;
    // Takes the base's name handling (the working copy's name at every keystroke, "." refused).
    bool IsDeviceName = false;
    // A combo whose text may also be typed: the text is the value (stored as typed, at every
    // change), the items only offer names. Without Choices or ChoicesOnShow the form fills its items
    // itself, and they stay as they are when the form shows again.
    bool Editable = false;
};

// A page of the form, in order. The MQTT page holds the device MQTT binding panel only.
struct TFormPage {
    const char* Name;
    const char* Caption;
    bool IsMQTT = false;
};

struct TDeviceFormTable {
    const char* Caption = "";
    std::vector<TFormPage> Pages;
    std::vector<TFieldRow> Fields;
    // Read-only disables the channel box as well (otherwise the panel keeps its own state).
    bool ReadOnlyLocksChannels = true;
    // Controls left enabled in a read-only form, so they can still be browsed.
    std::vector<const char*> Browsable;
};

// The row's check of a text: integers and reals by the number parsers of the forms (a negative
// number refused as they refuse it), then its rule, then the width the value is stored in.
// setting: the stored setting a keyed row is bound to (its width and range); none for the rest.
TRuleResult ApplyRule(const TFieldRow& row, std::string_view text, const TSettingRow* setting = nullptr);

// The numbers a stored integer setting can hold; none for other types.
std::optional<TFieldWidth> SettingWidth(const TSettingRow& setting);

// The object a keyed binding reaches in the working copy, and its setting row; none when the scope
// has no object (no read block, or no block selected) or the key is unknown.
struct TBoundSetting {
    const TSettingRow* Row = nullptr;
    void* Object = nullptr;  // the root object of the row's table (TDevice or TBlock)
    bool IsBlock = false;
};
TBoundSetting FindBoundSetting(const TFieldRow& row, TDevice& device, TBlock* selected);

// The value a field shows; none when it has nowhere to read from.
std::optional<TSettingValue> ReadField(const TFieldRow& row, TDevice& device, TBlock* selected);
// Stores a checked value; the table's refusal, or empty when stored.
std::string WriteField(const TFieldRow& row, TDevice& device, TBlock* selected, const TSettingValue& value);
// A value as an edit shows it.
std::string FieldValueText(const TSettingValue& value);
// The item of a combo or radio row holding the value; -1 when none does.
int ChoiceIndex(const std::vector<TFieldChoice>& choices, const TSettingValue& value);
// The row of that object name; null when none.
const TFieldRow* FindField(const TDeviceFormTable& table, std::string_view name);

// ---- shared rows ----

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

}  // namespace orvik
