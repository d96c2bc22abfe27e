/*
 * Turns the text typed into a form control into a value that may be stored, or into a refusal with
 * its message, and builds the field rows that several forms share. CheckFieldText is the entry: it
 * picks a checker by rule and control kind, then tests the result against the storage width and
 * against the setting's own row. Numbers go through the throwing parsers, whose exceptions become
 * messages here, so a refusal reaches the form as a TRuleResult. The scope functions and
 * FieldValueText serve the read and write templates of the header, and ChoiceIndex maps a value
 * back to a combo item. The row builders only fill in data and touch no device or tag until a
 * binding is called.
 */
#include "ui/forms/common/FieldTable.h"

#include <algorithm>
#include <exception>
#include <limits>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "channels/ComPort.h"
#include "core/Blocks.h"
#include "core/DevicesUnit.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/Exceptions.h"
#include "foundation/Variants.h"

namespace orvik {

namespace {
// Indexed by channel slot: 0 for the main one, 1 for the reserve.
constexpr const char* RTUOverTCPNames[2] = {"RTUOverIPCheckBox", "ResRTUOverIPCheckBox"};

// The refusal of a parser, as its exception says it.
template <typename Parse>
bool Parsed(Parse parse, std::string& message) {
    // The parser stores its result through the lambda's captures, so only success or failure is
    // returned. On success message is left as it was.
    try {
        parse();
        return true;
    } catch (...) {
        // std::current_exception gives the parser's exception only while this handler is running,
        // so the text has to be taken here.
        message = ExceptionMessage(std::current_exception());
        return false;
    }
}

// Value stays empty, and that alone makes Ok() false; the message may even be an empty string.
TRuleResult Refused(std::string message, bool unparsed = false) {
    TRuleResult r;
    r.Message = std::move(message);
    r.Unparsed = unparsed;
    return r;
}

// Cut to a number of characters, never inside one.
std::string FirstCharacters(std::string_view text, std::size_t count) {
    // Counts UTF-8 lead bytes and stops at the one that would start character count + 1. With
    // "Тег" and a count of 2 the loop breaks at byte 4, the lead byte of "г", and the four bytes
    // of "Те" are returned. A shorter text runs to its end and comes back whole.
    std::size_t pos = 0;
    for (std::size_t seen = 0; pos < text.size(); ++pos) {
        // Bytes of the form 10xxxxxx continue a character, so they are passed over without being
        // counted.
        if ((static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) continue;
        if (seen++ == count) break;
    }
    return std::string(text.substr(0, pos));
}

// Counts as FirstCharacters does, by non-continuation bytes, so a text this finds too long is one
// that function really shortens.
std::size_t CharacterCount(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Range bounds are inclusive. A length rule has no effect on a number.
TRuleResult CheckInteger(const TFieldRule& rule, std::string_view text) {
    std::int64_t v = 0;
    std::string message;
    // A number at all first: a text that is none is told apart from a refused number.
    if (!Parsed([&] { v = StringToIntExt(text, false); }, message)) return Refused(message, true);
    // The second parse is made for its refusal message alone; the value kept is the one from the
    // first. A negative number is therefore refused without the Unparsed mark that "abc" gets.
    if (rule.Kind == TFieldRule::rkNonNegative && !Parsed([&] { StringToIntExt(text, true); }, message))
        return Refused(message);
    if (rule.Kind == TFieldRule::rkRange && (v < rule.Min || v > rule.Max)) return Refused(rule.Message);
    TRuleResult r;
    r.Value = v;
    return r;
}

// Same order as CheckInteger, with the integer bounds widened to double for the comparison: under
// a range of 0 to 10, 10.0 passes and 10.5 is refused.
TRuleResult CheckReal(const TFieldRule& rule, std::string_view text) {
    double v = 0;
    std::string message;
    if (!Parsed([&] { v = StringToFloatExt(text, false); }, message)) return Refused(message, true);
    if (rule.Kind == TFieldRule::rkNonNegative && !Parsed([&] { StringToFloatExt(text, true); }, message))
        return Refused(message);
    if (rule.Kind == TFieldRule::rkRange &&
        (v < static_cast<double>(rule.Min) || v > static_cast<double>(rule.Max)))
        return Refused(rule.Message);
    TRuleResult r;
    r.Value = v;
    return r;
}

// Only the length rule matters for texts. The limit is in characters, so ten Cyrillic letters fit
// a limit of 10 although they take 20 bytes.
TRuleResult CheckText(const TFieldRule& rule, std::string_view text) {
    TRuleResult r;
    if (rule.Kind == TFieldRule::rkMaxLength && CharacterCount(text) > rule.MaxLength) {
        if (!rule.Truncate) return Refused(rule.Message);
        r.Value = FirstCharacters(text, rule.MaxLength);
        // Tells the form that the stored text differs from the typed one, so that the edit can be
        // refreshed.
        r.Truncated = true;
        return r;
    }
    r.Value = std::string(text);
    return r;
}

// Bounds are returned as 64-bit numbers so that signed and unsigned types compare alike;
// varLongWord's 4294967295 would not fit a 32-bit int.
std::optional<TFieldWidth> WidthOf(TVarType type) {
    auto of = [](auto min, auto max) {
        return TFieldWidth{static_cast<std::int64_t>(min), static_cast<std::int64_t>(max)};
    };
    switch (type) {
        case varShortInt:
            return of(std::numeric_limits<std::int8_t>::min(), std::numeric_limits<std::int8_t>::max());
        case varByte:
            return of(0, std::numeric_limits<std::uint8_t>::max());
        case varSmallint:
            return of(std::numeric_limits<std::int16_t>::min(), std::numeric_limits<std::int16_t>::max());
        case varWord:
            return of(0, std::numeric_limits<std::uint16_t>::max());
        case varInteger:
            return of(std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
        case varLongWord:
            return of(0, std::numeric_limits<std::uint32_t>::max());
        // Any other type has no width here, and CheckFieldText then skips the width test.
        default:
            return std::nullopt;
    }
}

// An empty slot counts as no network channel, so the null test must come before the cast.
bool HoldsNetworkChannel(const TDevice& device, int slot) {
    const TChannel* channel = device.GetChannel(slot);
    return channel && !dynamic_cast<const TSerialChannel*>(channel);
}
}  // namespace

std::optional<TFieldWidth> SettingWidth(const TSettingRow& setting) {
    if (setting.Type != TSettingType::stInt && setting.Type != TSettingType::stEnum) return std::nullopt;
    if (!setting.Access.Saved) return std::nullopt;
    // The storage type is learned by passing a zero through the setting's Saved function and
    // looking at the variant type that comes back.
    std::optional<TFieldWidth> width = WidthOf(VarType(setting.Access.Saved(std::int64_t{0})));
    if (!width) return std::nullopt;
    if (setting.Ranged) {
        // The row's range can only narrow the storage width: a byte with a range of 1 to 247 gives
        // 1 to 247, while one with -5 to 300 stays at 0 to 255.
        width->Min = std::max(width->Min, static_cast<std::int64_t>(setting.Min));
        width->Max = std::min(width->Max, static_cast<std::int64_t>(setting.Max));
    }
    return width;
}

TRuleResult CheckFieldText(const TFieldLook& look, std::string_view text, const TSettingRow* setting,
                           std::optional<TFieldWidth> width) {
    // A custom rule takes precedence over the control kind and must have its Custom function set,
    // since calling an empty std::function throws.
    TRuleResult r;
    if (look.Rule.Kind == TFieldRule::rkCustom)
        r = look.Rule.Custom(text);
    else if (look.Kind == TFieldKind::fkInteger)
        r = CheckInteger(look.Rule, text);
    else if (look.Kind == TFieldKind::fkReal)
        r = CheckReal(look.Rule, text);
    else
        r = CheckText(look.Rule, text);
    // Returned untouched, so the Unparsed mark and a custom rule's KeepsTextColour survive.
    if (!r.Ok()) return r;

    // Decided by the type of the value, not by the control kind, so an integer made by a custom
    // rule is tested too. A width given by the caller replaces the setting's own.
    if (std::holds_alternative<std::int64_t>(*r.Value)) {
        if (!width && setting) width = SettingWidth(*setting);
        const std::int64_t v = std::get<std::int64_t>(*r.Value);
        if (width && (v < width->Min || v > width->Max))
            return Refused(fmt::sprintf(FieldTableTexts::OutOfWidth, width->Min, width->Max));
    }
    // Last the setting's own rule, the one every other writer meets, so OK refuses before it writes.
    if (setting) {
        // Uses the same text form that WriteField later hands to the table, so what is checked
        // here is what will be written.
        if (std::string refusal = CheckSettingText(*setting, FieldValueText(*r.Value)); !refusal.empty())
            return Refused(std::move(refusal));
    }
    return r;
}

std::string UnknownFieldMessage(const char* keyOrName) {
    return fmt::sprintf(FieldTableTexts::UnknownField, keyOrName);
}

namespace DeviceScope {
TBoundObject Device(TDevice& device, void* /*selected*/) {
    return OwnSettings(device);
}

TBoundObject FirstBlock(TDevice& device, void* /*selected*/) {
    // The empty object tests false, so ReadField then yields no value and WriteField returns the
    // unknown-field message instead of reaching for item 0.
    if (device.GetReadBlocks().GetIsEmpty()) return {};
    return OwnSettings(*device.GetReadBlocks().GetItem(0));
}

TBoundObject SelectedBlock(TDevice& /*device*/, void* selected) {
    // The cast back from void* is valid only if the form passed a TBlock pointer; a pointer to
    // another type would not be detected.
    return selected ? OwnSettings(*static_cast<TBlock*>(selected)) : TBoundObject();
}
}  // namespace DeviceScope

std::string FieldValueText(const TSettingValue& value) {
    if (const bool* b = std::get_if<bool>(&value)) return *b ? "True" : "False";
    if (const std::int64_t* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
    // The shortest text that reads back as the same double.
    if (const double* d = std::get_if<double>(&value)) return fmt::format("{}", *d);
    return std::get<std::string>(value);
}

// The first matching item wins, and -1 leaves the choice to the row's TUnknownValue.
int ChoiceIndex(const std::vector<TFieldChoice>& choices, const TSettingValue& value) {
    // A flag and a number of the same meaning match: a check-like setting may be listed as 0 and 1.
    auto asNumber = [](const TSettingValue& v) -> std::optional<std::int64_t> {
        if (const bool* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
        if (const std::int64_t* i = std::get_if<std::int64_t>(&v)) return *i;
        return std::nullopt;
    };
    for (std::size_t i = 0; i < choices.size(); ++i) {
        const TSettingValue& c = choices[i].Value;
        const auto a = asNumber(c), b = asNumber(value);
        // Values that are not flags or integers must agree in type as well as content: a real 1.0
        // does not match an item holding integer 1, whereas true does.
        if ((a && b && *a == *b) || (!a && !b && c == value)) return static_cast<int>(i);
    }
    return -1;
}

// Scope is left null, so the key is looked up in the device's own settings.
TFieldRow KeyedRow(const char* page, const char* name, TFieldKind kind, const char* caption, const char* key,
                   TApplyMode apply, TFieldRule rule) {
    TFieldRow row;
    row.Page = page;
    row.Name = name;
    row.Kind = kind;
    row.Caption = caption;
    row.Binding.Key = key;
    row.Apply = apply;
    row.Rule = std::move(rule);
    return row;
}

TFieldRow AllTagsBadField(const char* page, const char* box, TApplyMode apply) {
    TFieldRow row;
    row.Page = page;
    row.Box = box;
    row.Name = "AllTagsComboBox";
    row.Kind = TFieldKind::fkCombo;
    row.Caption = FieldTableTexts::AllTagsCaption;
    row.Binding.Key = "alltagsbad";
    // The values are flags, yet a setting read back as 1 or 0 still finds its item through
    // ChoiceIndex.
    row.Choices = {{FieldTableTexts::AllTagsBad, true, {}}, {FieldTableTexts::AnyTagBad, false, {}}};
    row.Apply = apply;
    return row;
}

TFieldRow RTUOverTCPField(const char* page, const char* box, int slot, TApplyMode apply,
                          std::function<bool(const TDevice&, int)> get,
                          std::function<void(TDevice&, int, bool)> set) {
    TFieldRow row;
    row.Page = page;
    row.Box = box;
    // The mask keeps the index inside the two names; the bindings below use the slot as given.
    row.Name = RTUOverTCPNames[slot & 1];
    row.Kind = TFieldKind::fkCheck;
    row.Caption = FieldTableTexts::RTUOverTCP;
    // The lambdas copy slot and the accessors, because the row outlives this call.
    row.Binding.Get = [slot, get](const TDevice& d) { return TSettingValue(get(d, slot)); };
    // std::get throws unless the value is a flag, so the caller must pass a bool.
    row.Binding.Set = [slot, set](TDevice& d, const TSettingValue& v) { set(d, slot, std::get<bool>(v)); };
    row.Visible = [slot](const TDevice& d) { return HoldsNetworkChannel(d, slot); };
    // Visible depends on the channel in the slot, so it has to be evaluated again when the channel
    // panel changes.
    row.FollowsChannels = true;
    row.Apply = apply;
    return row;
}

// The caller supplies the whole binding, so the code may come from a key in any scope or from a
// getter.
TFieldRow DataTypeField(const char* page, const char* name, const char* caption, TFieldBinding binding,
                        std::vector<TFieldChoice> codes, TUnknownValue unknown, TApplyMode apply) {
    TFieldRow row;
    row.Page = page;
    row.Name = name;
    row.Kind = TFieldKind::fkCombo;
    row.Caption = caption;
    row.Binding = std::move(binding);
    row.Choices = std::move(codes);
    row.Unknown = unknown;
    row.Apply = apply;
    return row;
}

namespace TagRows {
namespace {
// Scope stays null here too, so the key is sought in the tag's own settings.
TTagFieldRow TagRow(const char* page, const char* name, TFieldKind kind, const char* caption,
                    const char* key) {
    TTagFieldRow row;
    row.Page = page;
    row.Name = name;
    row.Kind = kind;
    row.Caption = caption;
    row.Binding.Key = key;
    row.Apply = TApplyMode::amImmediate;
    return row;
}
}  // namespace

TTagFieldRow Name(const char* page, const char* caption) {
    TTagFieldRow row = TagRow(page, "TagNameEdit", TFieldKind::fkText, caption, "name");
    row.IsName = true;
    return row;
}

TTagFieldRow Description(const char* page, const char* caption, const char* name) {
    return TagRow(page, name, TFieldKind::fkText, caption, "desc");
}

TTagFieldRow OPCUpdate(const char* page, const char* caption, const char* hint) {
    TTagFieldRow row = TagRow(page, "OPCUpdateCheckBox", TFieldKind::fkCheck, caption, "updchanges");
    row.Hint = hint;
    return row;
}

TTagFieldRow PollOnce(const char* page, const char* caption, const char* hint) {
    TTagFieldRow row = TagRow(page, "PollOnceCheckBox", TFieldKind::fkCheck, caption, "pollonce");
    row.Hint = hint;
    return row;
}

TTagFieldRow Period(const char* page, const char* name, const char* caption, const char* key) {
    TTagFieldRow row = TagRow(page, name, TFieldKind::fkInteger, caption, key);
    // Zero is accepted; "-5" is refused with the parser's message.
    row.Rule = TFieldRule::NonNegative();
    return row;
}

TTagFieldRow Access(const char* page, const char* name, const char* caption) {
    TTagFieldRow row = TagRow(page, name, TFieldKind::fkCombo, caption, "access");
    // The items' order matches their codes, but the stored code is found by value, so reordering
    // them would not change what is saved.
    row.Choices = {{FieldTableTexts::AccessFull, std::int64_t{0}, {}},
                   {FieldTableTexts::AccessRead, std::int64_t{1}, {}},
                   {FieldTableTexts::AccessWrite, std::int64_t{2}, {}}};
    return row;
}
}  // namespace TagRows

}  // namespace orvik
