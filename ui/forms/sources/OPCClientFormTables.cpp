/*
 * Describes the device and tag forms of OPC clients as tables of pages and rows, and holds the
 * small conversions between typed text and stored values that go with them. Each table is built on
 * the first call and then shared by reference, so the code in its rows must read devices, tags and
 * the configuration when called. A row is tied to its value by a key, by its own Get and Set, or
 * by a key with only Get replaced. A group box comes before the rows that name it as their box, so
 * the order in which rows are added matters.
 */
#include "ui/forms/sources/OPCClientFormTables.h"

#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "core/Config.h"
#include "core/DevicesUnit.h"
#include "core/GroupUnit.h"
#include "core/OpcClientCore.h"
#include "sources/OPCClientDeviceUnit.h"
#include "sources/OPCDAClientDevice.h"
#include "ui/forms/sources/MQTTSNMPFormTables.h"

namespace orvik {

namespace {
using enum TFieldKind;
using enum TApplyMode;

// Puts the same apply mode on every device row. A null key suits a group box, which has no value,
// and rows that fill in Get and Set themselves.
TFieldRow OPCClientFormTablesField(const char* page, const char* name, TFieldKind kind, const char* caption,
                                   const char* key) {
    return KeyedRow(page, name, kind, caption, key, amImmediate);
}

// The connections of one kind in list order after "Не задано", each by its GUID text. An identifier
// naming none of them matches no item: the list shows "Не задано" and the device keeps it until a
// choice is made.
TFieldRow ServerRow(std::uint8_t kind) {
    TFieldRow row = OPCClientFormTablesField(OPCClientFormNames::MainPage, OPCClientFormNames::Server,
                                             fkCombo, OPCClientFormTexts::Server, nullptr);
    // Works together with the choices below, whose first entry is the one for no server.
    row.Unknown = TUnknownValue::uvFirstItem;
    row.Binding.Get = [](const TDevice& d) { return TSettingValue(d.GetOPCServerID()); };
    // The setter belongs to the OPC device class, hence the cast; a device of another class makes
    // it throw std::bad_cast. The value has to be the text of a choice, as std::get throws for any
    // other type.
    row.Binding.Set = [](TDevice& d, const TSettingValue& v) {
        dynamic_cast<TOPCClientDevice&>(d).SetOPCServerID(std::get<std::string>(v));
    };
    // Captures only the kind, by value, because the table outlives this call. The servers are read
    // anew on each call, so a later change of the configuration shows up without rebuilding the
    // table.
    row.ChoicesOnShow = [kind](const TDevice&) {
        // Has to stay the first entry, as the fallback for unknown identifiers picks by position.
        // It is also the only one when there is no configuration.
        std::vector<TFieldChoice> items{{OPCClientFormTexts::NoServer, std::string(), {}}};
        if (TConfiguration* config = Configuration()) {
            const TOPCServersList& servers = config->GetOPCServers();
            for (std::size_t i = 0; i < servers.GetCount(); ++i) {
                const TOPCServerClient* server = servers.GetServer(static_cast<long>(i));
                // The DA form thus offers no UA connections, and the UA form no DA ones.
                if (server->FType == kind) items.push_back({server->GetName(), server->GetGuidString(), {}});
            }
        }
        return items;
    };
    return row;
}

// Get gives formatted text while Set expects a double, so the two sides of this binding hold
// different types. A stored 0.12345 is shown as 0.123; the shown text is therefore not an exact
// copy of the value.
TFieldRow DeadbandRow() {
    TFieldRow row = OPCClientFormTablesField(OPCClientFormNames::AddPage, "DeadbandEdit", fkReal,
                                             OPCClientFormTexts::Deadband, nullptr);
    row.Box = OPCClientFormNames::Defaults;
    row.Rule = TFieldRule::NonNegative();
    row.Binding.Get = [](const TDevice& d) {
        return TSettingValue(DeadbandText(dynamic_cast<const TOPCClientDevice&>(d).FDefDeadband));
    };
    row.Binding.Set = [](TDevice& d, const TSettingValue& v) {
        dynamic_cast<TOPCClientDevice&>(d).FDefDeadband = std::get<double>(v);
    };
    return row;
}

// Builds the table for either kind of client. The kind decides which connections the server row
// lists and whether the deadband row exists.
TDeviceFormTable MakeTable(std::uint8_t kind) {
    TDeviceFormTable t;
    t.Caption = OPCClientFormTexts::DeviceCaption;
    t.Pages = {{OPCClientFormNames::MainPage, OPCClientFormTexts::MainPage},
               {OPCClientFormNames::MQTTPage, OPCClientFormTexts::MQTTPage, true},
               {OPCClientFormNames::AddPage, OPCClientFormTexts::AddPage}};
    TFieldRow name = OPCClientFormTablesField(OPCClientFormNames::MainPage, "NameEdit", fkText,
                                              OPCClientFormTexts::Name, "name");
    name.IsName = true;
    TFieldRow rate =
        OPCClientFormTablesField(OPCClientFormNames::AddPage, "UpdateRateEdit", fkInteger,
                                 OPCClientFormTexts::UpdateRate, OPCClientDeviceKeys::UpdateRate);
    rate.Box = OPCClientFormNames::Defaults;
    rate.Rule = TFieldRule::NonNegative();
    // The Defaults group box stands before the update rate, which is placed inside it by name.
    t.Fields = {name, ServerRow(kind),
                OPCClientFormTablesField(OPCClientFormNames::MainPage, "DescrMemo", fkMemo,
                                         OPCClientFormTexts::Description, "description"),
                OPCClientFormTablesField(OPCClientFormNames::AddPage, OPCClientFormNames::Defaults,
                                         fkGroupBox, OPCClientFormTexts::Defaults, nullptr),
                rate};
    // Only DA devices get a default deadband. It is added last, so it follows the update rate in
    // the same box.
    if (kind == TOPCServerClient::OPCDA) t.Fields.push_back(DeadbandRow());
    return t;
}

// Makes a row that belongs to no form: it has neither page nor name and serves only to carry a
// kind, a rule and an optional range into ApplyRule.
TFieldRow OPCClientFormTablesNumberRow(TFieldKind kind, std::optional<TFieldWidth> width) {
    TFieldRow row;
    row.Kind = kind;
    row.Rule = TFieldRule::NonNegative();
    row.Binding.Width = width;
    return row;
}
}  // namespace

// The local static is built once, on the first call, and initialised safely even with several
// threads. The reference stays valid until the program ends, so callers may keep it.
const TDeviceFormTable& OPCDAClientDeviceFormTable() {
    static const TDeviceFormTable table = MakeTable(TOPCServerClient::OPCDA);
    return table;
}

const TDeviceFormTable& OPCUAClientDeviceFormTable() {
    static const TDeviceFormTable table = MakeTable(TOPCServerClient::OPCUA);
    return table;
}

// Rounds to three decimals and drops what carries no information: 2.5 becomes "2.500" and then
// "2.5". For 10 the text "10.000" shrinks to "10." and then to "10". The decimal point stops the
// loop, so the zero of the 10 itself is kept.
std::string DeadbandText(double value) {
    std::string text = fmt::format("{:.3f}", value);
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
    // A tiny negative value such as -0.0001 is formatted as "-0.000" and trimmed to "-0"; the sign
    // is dropped here.
    return text == "-0" ? "0" : text;
}

// Gives the position of the first entry with this type, or -1 if the list lacks it. The position
// is good only for the same list in the same order.
int OPCDataTypeItem(std::span<const TOPCDataTypeItem> items, TVarType type) {
    for (std::size_t i = 0; i < items.size(); ++i)
        if (items[i].Type == type) return static_cast<int>(i);
    return -1;
}

// The typed text goes through the same rule as the form fields, so a number is judged alike in
// both places. The row does not depend on the text and is made only once.
TRuleResult NonNegativeInteger(std::string_view text) {
    static const TFieldRow row = OPCClientFormTablesNumberRow(fkInteger, std::nullopt);
    return ApplyRule(row, text);
}

// Like NonNegativeInteger, but with the range of an unsigned 16-bit number, 0 to 65535.
TRuleResult WordNumber(std::string_view text) {
    static const TFieldRow row = OPCClientFormTablesNumberRow(fkInteger, TFieldWidth{0, 0xFFFF});
    return ApplyRule(row, text);
}

TRuleResult NonNegativeReal(std::string_view text) {
    static const TFieldRow row = OPCClientFormTablesNumberRow(fkReal, std::nullopt);
    return ApplyRule(row, text);
}

// A string identifier is taken as typed, with no check. A numeric one that fails the rule falls
// back to the previous value and passes on the rule's message. With "15" before, typing "abc"
// gives "15" and the message; if the previous text was no number either, the result is "0" and the
// message.
TIdentResult UAIdentFromText(TUAIdentType type, std::string_view text, const std::string& previous) {
    if (type == uaitString) return {std::string(text), {}};
    const TRuleResult typed = NonNegativeInteger(text);
    // Going through the number and back gives its plain decimal form, so the result may differ
    // from the typed text.
    if (typed.Ok()) return {std::to_string(std::get<std::int64_t>(*typed.Value)), {}};
    const TRuleResult before = NonNegativeInteger(previous);
    const std::int64_t kept = before.Ok() ? std::get<std::int64_t>(*before.Value) : 0;
    return {std::to_string(kept), typed.Message};
}

// Copies the group's update rate, unchanged, into the sampling interval of its tags and the update
// rate of the groups below it. Existing values there are overwritten. The group itself must be an
// OPC client group, or the reference cast throws.
void HandDownUAGroupRate(TDevice& device, TGroup& group) {
    const std::uint32_t rate = dynamic_cast<const TOPCClientGroup&>(group).FUpdateRate;
    std::vector<TTag*> tags;
    device.GetTagsByGroup(&group, tags);
    // Pointer casts give null for other classes, so tags that are not UA tags are passed over
    // here, as are foreign groups in the loop below.
    for (TTag* tag : tags)
        if (auto* ua = dynamic_cast<TOPCUAClientTag*>(tag)) ua->FSamplingInterval = rate;
    std::vector<TGroup*> below;
    device.GetGroups().GetGroupChilds(&group, below);
    for (TGroup* sub : below)
        if (auto* opc = dynamic_cast<TOPCClientGroup*>(sub)) opc->FUpdateRate = rate;
}

// ---- the tag forms ----

namespace {
// The counterpart of the device row helper for tags, filled in field by field. The key may be null
// for a row that stores nothing, such as a group box.
TTagFieldRow OPCClientTagRow(const char* page, const char* name, TFieldKind kind, const char* caption,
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

// Takes two box names: the box it lies in, null when it lies directly on the page, and its own
// name, by which other rows place themselves inside it.
TTagFieldRow OPCClientGroupRow(const char* page, const char* box, const char* name, const char* caption) {
    TTagFieldRow row = OPCClientTagRow(page, name, TFieldKind::fkGroupBox, caption, nullptr);
    row.Box = box;
    return row;
}

TTagFieldRow OPCClientChoiceRow(const char* page, const char* box, const char* name, const char* caption,
                                const char* key, std::span<const char* const> items) {
    TTagFieldRow row = OPCClientTagRow(page, name, TFieldKind::fkCombo, caption, key);
    row.Box = box;
    // The value of a choice is its position, taken from the size before it is added: the first
    // item gets 0, the second 1. Reordering the texts or inserting one in the middle would
    // therefore change the meaning of numbers already stored.
    for (const char* item : items)
        row.Choices.push_back({item, static_cast<std::int64_t>(row.Choices.size()), {}});
    return row;
}

// The rows both tag forms share after the address: type, access, description and the OPC flag.
void OPCClientCommonRows(std::vector<TTagFieldRow>& rows, const char* page,
                         std::span<const TOPCDataTypeItem> types, TUnknownValue unknown) {
    namespace T = OPCClientFormTexts;
    // What happens to a type missing from the list is left to the caller, because the DA and UA
    // forms treat it differently.
    rows.push_back(TagTypeRow(page, OPCClientTagFormNames::DataType, T::DataType,
                              TagTypeChoices(types, &TOPCDataTypeItem::Type), unknown));
    rows.push_back(TagRows::Access(page, OPCClientTagFormNames::Access, T::Access));
    TTagFieldRow description =
        TagRows::Description(page, T::TagDescription, OPCClientTagFormNames::Description);
    // Turns the ready-made description row into a multi-line field, which has to happen before the
    // row is moved into the list.
    description.Kind = TFieldKind::fkMemo;
    rows.push_back(std::move(description));
    rows.push_back(TagRows::OPCUpdate(page, T::OPCUpdate, T::OPCUpdateHint));
}

// Shared by the callbacks of the UA table. A tag of another class throws std::bad_cast, so that
// table may be used with UA tags only.
const TOPCUAClientTag& OPCClientUATag(const TTag& tag) {
    return dynamic_cast<const TOPCUAClientTag&>(tag);
}
}  // namespace

const TTagFormTable& OPCDAClientTagFormTable() {
    namespace T = OPCClientFormTexts;
    // A lambda called on the spot lets the table be filled in several steps and still be a
    // constant that is initialised once.
    static const TTagFormTable table = [] {
        constexpr const char* page = OPCClientTagFormNames::MainPage;
        TTagFormTable t;
        t.Pages = {{page, T::SettingsPage}, {OPCClientFormNames::MQTTPage, T::MQTTPage, true}};
        t.Fields.push_back(TagRows::Name(page, T::TagName));
        t.Fields.push_back(OPCClientTagRow(page, OPCClientTagFormNames::Path, TFieldKind::fkText, T::Path,
                                           OPCDAClientDeviceKeys::ItemID));
        // A type the list lacks shows no item; the tag keeps it.
        OPCClientCommonRows(t.Fields, page, OPCDADataTypes, TUnknownValue::uvNoItem);
        return t;
    }();
    return table;
}

const TTagFormTable& OPCUAClientTagFormTable() {
    namespace T = OPCClientFormTexts;
    namespace K = OPCUAClientTagKeys;
    static const TTagFormTable table = [] {
        constexpr const char* page = OPCClientTagFormNames::MainPage;
        constexpr const char* more = OPCClientTagFormNames::AddPage;
        // This name and the next one serve twice, as the name of a box and as the parent of the
        // rows inside it; sharing one constant keeps the two in step.
        constexpr const char* filter = "FilterGroupBox";
        constexpr const char* deadband = "DeadbandGroupBox";
        TTagFormTable t;
        t.Pages = {
            {page, T::SettingsPage}, {OPCClientFormNames::MQTTPage, T::MQTTPage, true}, {more, T::AddPage}};
        t.Fields.push_back(TagRows::Name(page, T::TagName));
        t.Fields.push_back(OPCClientGroupRow(page, nullptr, OPCClientTagFormNames::Address, T::Address));
        // Its item values are the type codes (0 a number, 1 a string).
        t.Fields.push_back(OPCClientChoiceRow(page, OPCClientTagFormNames::Address,
                                              OPCClientTagFormNames::IdentType, T::IdentType, K::IdentType,
                                              T::IdentTypes));
        // A type the list lacks keeps the item shown, and the tag its type.
        OPCClientCommonRows(t.Fields, page, OPCUADataTypes, TUnknownValue::uvKeepItem);

        TTagFieldRow sampling =
            OPCClientTagRow(more, "SamplingPeriodEdit", TFieldKind::fkInteger, T::Sampling, K::SampInterval);
        sampling.Rule = TFieldRule::NonNegative();
        TTagFieldRow queue =
            OPCClientTagRow(more, "QueueSizeEdit", TFieldKind::fkInteger, T::QueueSize, K::QueueSize);
        queue.Rule = TFieldRule::NonNegative();
        t.Fields.push_back(std::move(sampling));
        t.Fields.push_back(std::move(queue));
        t.Fields.push_back(
            OPCClientTagRow(more, "DeleteOldCheckBox", TFieldKind::fkCheck, T::DeleteOld, K::Discard));
        t.Fields.push_back(
            OPCClientTagRow(more, "EnableFilterBox", TFieldKind::fkCheck, T::EnableFilter, K::Filter));
        // Hidden while the filter is off; its values are kept.
        TTagFieldRow box = OPCClientGroupRow(more, nullptr, filter, nullptr);
        // The condition stands on the box alone; the trigger and deadband rows inside it have no
        // visibility condition of their own.
        box.Visible = [](const TTag& tag) { return OPCClientUATag(tag).FEnableFilter; };
        t.Fields.push_back(std::move(box));
        t.Fields.push_back(
            OPCClientChoiceRow(more, filter, "TriggerBox", T::Trigger, K::Trigger, T::Triggers));
        // Boxes nest here: the deadband box lies in the filter box and itself holds the type and
        // the value.
        t.Fields.push_back(OPCClientGroupRow(more, filter, deadband, T::DeadbandBox));
        t.Fields.push_back(OPCClientChoiceRow(more, deadband, "DeadbandTypeBox", T::DeadbandType, K::DeadType,
                                              T::DeadbandTypes));
        // Shown with at most three decimals; a deadband of type "Нет" is not edited.
        TTagFieldRow value =
            OPCClientTagRow(more, "DeadbandValueEdit", TFieldKind::fkReal, T::DeadbandValue, K::Deadband);
        value.Box = deadband;
        value.Rule = TFieldRule::NonNegative();
        // Only the reading is replaced, to get the trimmed text; the key given above stays in the
        // binding. The device's deadband row has no key and so needs both directions.
        value.Binding.Get = [](const TTag& tag) {
            return TSettingValue(DeadbandText(OPCClientUATag(tag).FDeadbandValue));
        };
        value.Enabled = [](const TTag& tag) { return OPCClientUATag(tag).FDeadbandType != uadtNone; };
        t.Fields.push_back(std::move(value));
        return t;
    }();
    return table;
}

}  // namespace orvik
