/*
 * Builds the static field tables that describe the MQTT and SNMP device and tag forms, and holds
 * the value rules those tables and the MQTT tag form share. A row names its page and control and
 * reaches the device or tag through a settings key or a pair of Get and Set functions, with hooks
 * for rules, choices and follow-up changes. Picking a type or an access runs such a hook, which
 * brings dependent settings (default value, directions, decoding, value type) into line. Each
 * table is built on the first call and shared afterwards, so what varies at run time is read
 * inside the hooks from the object passed in or the current configuration.
 */
#include "ui/forms/sources/MQTTSNMPFormTables.h"

#include <exception>

#include "core/Config.h"
#include "core/DevicesUnit.h"
#include "core/MQTTBrokerSettings.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/Exceptions.h"
#include "servers/MQTTDevice.h"
#include "sources/SNMPUnit.h"

namespace orvik {

namespace {
using enum TFieldKind;
using enum TApplyMode;

// Rows join a page or a group box by its name, so the page lists and the rows below take the same
// constants. A row with a name of its own spelling would not match its page.
constexpr const char* DeviceSheet = "DeviceSheet";
constexpr const char* SettingsBox = "SettingsGroupBox";
constexpr const char* SNMPDevicePage = "TabSheet1";
constexpr const char* SNMPLinkPage = "TabSheet2";
constexpr const char* SNMPMQTTPage = "TabSheet3";

// Both device tables take their name row from here and differ in when it is written: the MQTT
// table passes amImmediate, the SNMP table amOnOk.
TFieldRow MQTTSNMPFormTablesNameRow(const char* page, const char* caption, TApplyMode apply) {
    TFieldRow row = KeyedRow(page, "DeviceNameEdit", fkText, caption, "name", apply);
    row.IsName = true;
    return row;
}

// The broker item of the device's GUID; a GUID naming no broker matches no item, so the list shows
// "Не выбран" and the device keeps it until a broker is picked.
TFieldRow BrokerRow() {
    // The key is null because the broker is not written through one settings key: Get and Set
    // below work on the device itself, as a name and a GUID have to change together.
    TFieldRow row =
        KeyedRow(DeviceSheet, "MQTTBrokersBox", fkCombo, MQTTFormTexts::Broker, nullptr, amImmediate);
    // This relies on ChoicesOnShow putting the "no broker" item first.
    row.Unknown = TUnknownValue::uvFirstItem;
    row.Binding.Get = [](const TDevice& d) { return TSettingValue(d.FMQTTBrokerGuid.ToString()); };
    // A null GUID or an absent configuration gives no broker, and then both the stored name and
    // the GUID are cleared. Picking the first item takes this path, since its value is the text of
    // a null GUID.
    row.Binding.Set = [](TDevice& d, const TSettingValue& v) {
        TGuid guid;
        TGuid::TryParse(std::get<std::string>(v), guid);
        const TConfiguration* config = Configuration();
        const TMQTTBroker* broker =
            config && !guid.IsNull()
                ? config->GetMQTTBrokers().GetItem(config->GetMQTTBrokers().FindBrokerByUID(guid))
                : nullptr;
        d.FMQTTBroker = broker ? broker->FName : std::string();
        // The tags take the device's broker with it.
        dynamic_cast<TMQTTDevice&>(d).SetMQTTBrokerGuid(broker ? guid : TGuid{});
    };
    // Filled at each showing, not with the table: the table is built once, while brokers can be
    // added or renamed later. Item values are GUID texts, the same form Get returns, so the
    // current broker can be matched.
    row.ChoicesOnShow = [](const TDevice&) {
        std::vector<TFieldChoice> items{{MQTTFormTexts::NoBroker, TGuid{}.ToString(), {}}};
        if (const TConfiguration* config = Configuration()) {
            const TMQTTBrokersList& brokers = config->GetMQTTBrokers();
            for (std::size_t i = 0; i < brokers.GetCount(); ++i) {
                const TMQTTBroker* broker = brokers.GetItem(static_cast<long>(i));
                items.push_back({broker->FName, broker->GetUniqueNumber().ToString(), {}});
            }
        }
        return items;
    };
    return row;
}

TFieldRow NamingRow() {
    namespace T = MQTTFormTexts;
    // The setting value holds a 64-bit integer, so each naming rule goes through int to its
    // number. The number is what the choices are compared by, not their position.
    auto rule = [](TMQTTNamingRule naming) { return TSettingValue(std::int64_t{static_cast<int>(naming)}); };
    TFieldRow row = KeyedRow(DeviceSheet, "TopicsGroupBox", fkRadio, T::Naming, "mqttnaming", amImmediate);
    row.Choices = {{T::FullPath, rule(TMQTTNamingRule::mqttNameFull), "FullPathButton"},
                   {T::Hash, rule(TMQTTNamingRule::mqttNameHash), "HashSummButton"},
                   {T::Manual, rule(TMQTTNamingRule::mqttNameManual), "ManualButton"}};
    return row;
}

// Zero passes the live check but is no count or delay: a text that is not above zero keeps the
// setting, silently, as a text that is no number does.
TFieldRow PositiveOnOkRow(const char* name, const char* caption, const char* key) {
    TFieldRow row = KeyedRow(SNMPLinkPage, name, fkInteger, caption, key, amOnOk);
    // Two steps: NonNegativeNumber parses, then zero is turned away. "5" comes back as 5; "0"
    // parses but fails the test above zero; "-1" fails the parse. The last two return a fresh
    // result with only Unparsed set, so the parser's message is dropped.
    row.Rule = TFieldRule::Checked([](std::string_view text) {
        TRuleResult r = NonNegativeNumber(text);
        if (r.Ok() && std::get<std::int64_t>(*r.Value) > 0) return r;
        TRuleResult kept;
        kept.Unparsed = true;
        return kept;
    });
    // The live check marks what it refuses; OK says nothing.
    row.Silent = true;
    return row;
}
}  // namespace

const TDeviceFormTable& MQTTDeviceFormTable() {
    namespace T = MQTTFormTexts;
    // A function-local static: the lambda runs once, on the first call, and the returned reference
    // stays valid until the program ends. The other three table functions work the same way.
    static const TDeviceFormTable table = [] {
        TDeviceFormTable t;
        t.Caption = T::DeviceCaption;
        t.Pages = {{DeviceSheet, T::DevicePage}};
        TFieldRow autoConfig =
            KeyedRow(DeviceSheet, "AutoConfigCheckBox", fkCheck, T::AutoConfig, "mqttautoconf", amImmediate);
        autoConfig.Box = SettingsBox;
        t.Fields = {MQTTSNMPFormTablesNameRow(DeviceSheet, T::DeviceName, amImmediate),
                    KeyedRow(DeviceSheet, "DescrEdit", fkText, T::Description, "description", amImmediate),
                    BrokerRow(),
                    KeyedRow(DeviceSheet, SettingsBox, fkGroupBox, T::Defaults, nullptr, amImmediate),
                    autoConfig,
                    NamingRow()};
        return t;
    }();
    return table;
}

const TDeviceFormTable& SNMPDeviceFormTable() {
    namespace T = SNMPFormTexts;
    namespace N = SNMPDeviceFormNames;
    // The channels row alone is amImmediate; the other rows here are amOnOk, so cancelling the
    // form drops their edits but not a change of channels.
    static const TDeviceFormTable table = [] {
        TDeviceFormTable t;
        t.Caption = T::DeviceCaption;
        t.Pages = {
            {SNMPDevicePage, T::DevicePage}, {SNMPLinkPage, T::LinkPage}, {SNMPMQTTPage, T::MQTTPage, true}};
        t.Fields = {MQTTSNMPFormTablesNameRow(SNMPDevicePage, T::DeviceName, amOnOk),
                    KeyedRow(SNMPDevicePage, "DescrEdit", fkText, T::Description, "description", amOnOk),
                    KeyedRow(SNMPDevicePage, "EnableCheckBox", fkCheck, T::EnablePoll, "enable", amOnOk),
                    KeyedRow(SNMPLinkPage, "ChannelsGroupBox", fkChannels, T::Channels, nullptr, amImmediate),
                    PositiveOnOkRow(N::TryDelay, T::TryDelay, SNMPDeviceKeys::TryDelay),
                    PositiveOnOkRow(N::TryCount, T::TryCount, SNMPDeviceKeys::TryCount),
                    AllTagsBadField(SNMPLinkPage, nullptr, amOnOk),
                    PositiveOnOkRow(N::ParamsCount, T::ParamsCount, SNMPDeviceKeys::ParamsCount)};
        return t;
    }();
    return table;
}

// ---- the MQTT tag ----

int MQTTDataTypeItem(TVarType type) {
    // The position in MQTTDataTypes is the item's index: varInt64 gives 1, and a type not listed
    // gives 5, the last. The result is always a valid index, which lets the tag table use it on
    // the array without a check.
    for (std::size_t i = 0; i < MQTTDataTypes.size(); ++i)
        if (MQTTDataTypes[i].Type == type) return static_cast<int>(i);
    return static_cast<int>(MQTTDataTypes.size()) - 1;
}

TVariant MQTTDefaultAfterTypeChange(const TVariant& value, TVarType from, TVarType to) {
    // The from type is the tag's, not necessarily what the variant holds, because the edit stores
    // a default as typed. An Int tag may hold the text "12"; going to Float it is converted to 12,
    // while going to String or Bool it is dropped.
    auto textOrFlag = [](TVarType t) { return t == varOleStr || t == varBoolean; };
    if (textOrFlag(from) || textOrFlag(to) || value.IsNull()) return TVariant::Null();
    try {
        return VarAsType(value, to);
    } catch (const std::exception&) {
        // A typed text that is no number of the new type: no default rather than an error box
        // after the type was already changed.
        return TVariant::Null();
    }
}

TVariant MQTTDefaultForNull(TVarType type) {
    // Text and flag are answered before the conversion: 0 converted to text would give "0" where
    // an empty text is wanted.
    if (type == varOleStr) return TVariant(std::string());
    if (type == varBoolean) return TVariant(false);
    try {
        return VarAsType(TVariant(0), type);
    } catch (const std::exception&) {
        return TVariant::Null();
    }
}

std::string MQTTDefaultText(const TVariant& value, TVarType type) {
    const TVariant shown = value.IsNull() ? MQTTDefaultForNull(type) : value;
    return shown.IsNull() ? std::string() : VarToStr(shown);
}

int MQTTDefaultFlagItem(const TVariant& value) {
    if (value.IsNull()) return 0;
    try {
        // The numbers are positions in BoolItems, and the form reads them back as item != 0, so
        // "False" has to stay first. A stored text that cannot be read as a flag throws and falls
        // to item 0.
        return value.AsBool() ? 1 : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

std::string MQTTDefaultRefusal(const TVariant& value, TVarType type) {
    if (value.IsNull()) return {};
    try {
        // The converted value is thrown away; only whether the conversion throws counts. For an
        // Int tag 2 passes and 1.5 is refused. The caller takes an empty answer as acceptance, and
        // Null passes before any conversion.
        VarAsTypeUnrounded(value, type);
        return {};
    } catch (const Exception& e) {
        return e.Message();
    } catch (const std::exception& e) {
        return e.what();
    }
}

// ---- the SNMP tag ----

int SNMPTypeItem(std::uint8_t code) {
    // There is no fallback item here, unlike MQTTDataTypeItem: -1 is also what a Qt combo box uses
    // for no selection.
    for (std::size_t i = 0; i < SNMPTypes.size(); ++i)
        if (SNMPTypes[i].Code == code) return static_cast<int>(i);
    return -1;
}

std::vector<const char*> SNMPDecodeItems(std::uint8_t code) {
    // An item's position is the number stored as the decode index, so reordering or inserting
    // items would change the meaning of tags already saved. The same number means different things
    // for the two types.
    if (code == SNMPType::OctetString) return {"Строка", "MAC адрес", "Дата и время"};
    if (code == SNMPType::TimeTicks) return {"Счетчик", "Строка"};
    return {};
}

std::optional<TVarType> SNMPValueType(std::uint8_t code, std::uint8_t decode) {
    // The variant type of a byte array, used for OPAQUE and for octet strings kept as raw bytes.
    constexpr TVarType bytes = varArray | varByte;
    switch (code) {
        case SNMPType::Integer:
            return varInteger;
        case SNMPType::Counter32:
        case SNMPType::Gauge32:
            return varLongWord;
        case SNMPType::Counter64:
            return varUInt64;
        case SNMPType::OctetString:
            if (decode == sdString || decode == sdMacAddress) return varOleStr;
            if (decode == sdDateTime) return varDate;
            // This decoding is not among the items offered for OCTET STRING, but a tag that
            // carries it still gets its value type.
            if (decode == sdBytes) return bytes;
            return std::nullopt;
        case SNMPType::TimeTicks:
            // The decode names are those of octet strings and serve here only as numbers: sdString
            // stands for the counter item and gives a number, sdMacAddress for the string item and
            // gives a text.
            if (decode == sdString) return varUInt64;
            if (decode == sdMacAddress) return varOleStr;
            return std::nullopt;
        case SNMPType::IpAddress:
        case SNMPType::ObjectId:
            return varOleStr;
        case SNMPType::Opaque:
            return bytes;
        default:
            return std::nullopt;
    }
}

std::string SNMPOIDFromText(std::string_view text) {
    // The empty test comes first because front() on an empty view is undefined. ".1.3.6" becomes
    // "1.3.6", and "..1" becomes ".1", as one dot is dropped at most.
    if (!text.empty() && text.front() == '.') text.remove_prefix(1);
    return std::string(text);
}

TRuleResult NonNegativeNumber(std::string_view text) {
    TRuleResult r;
    try {
        // StringToIntExt reports a bad text by throwing. The exception is turned into a message
        // here, so a rule that calls this gets a result for any text and Value stays unset on
        // failure.
        r.Value = StringToIntExt(text, true);
    } catch (...) {
        r.Message = ExceptionMessage(std::current_exception());
    }
    return r;
}

// ---- the tag forms ----

TTagFieldRow TagTypeRow(const char* page, const char* name, const char* caption,
                        std::vector<TFieldChoice> types, TUnknownValue unknown) {
    TTagFieldRow row;
    row.Page = page;
    row.Name = name;
    row.Kind = fkCombo;
    row.Caption = caption;
    row.Choices = std::move(types);
    row.Unknown = unknown;
    row.Apply = amImmediate;
    // The type travels as a 64-bit integer both ways. The choices must hold that same alternative,
    // as TagTypeChoices builds them, or std::get in Set throws.
    row.Binding.Get = [](const TTag& tag) { return TSettingValue(std::int64_t{tag.GetVarType()}); };
    row.Binding.Set = [](TTag& tag, const TSettingValue& v) {
        tag.SetVarType(static_cast<TVarType>(std::get<std::int64_t>(v)));
    };
    return row;
}

namespace {
// A flag of the tag's table set by name, as every other writer sets it.
void MQTTSNMPFormTablesSetFlag(TTag& tag, const char* key, bool on) {
    tag.GetSettingsTable().SetText(&tag, key, on ? "True" : "False");
}
}  // namespace

const TTagFormTable& MQTTTagFormTable() {
    namespace T = MQTTFormTexts;
    static const TTagFormTable table = [] {
        constexpr const char* page = "SettingsSheet";
        TTagFormTable t;
        t.Pages = {{page, T::SettingsPage}, {"MQTTSheet", T::MQTTPage, true}};
        // A type the list lacks shows "String"; the tag keeps its type until one is picked.
        TTagFieldRow type =
            TagTypeRow(page, TagFormNames::MQTTDataType, T::DataType,
                       TagTypeChoices(MQTTDataTypes, &TMQTTDataTypeItem::Type), TUnknownValue::uvNoItem);
        // Replaces the Get of TagTypeRow so that the combo is handed a listed type: a varInteger
        // tag maps to item 5 and reads as varOleStr. The tag itself is not touched, and the row's
        // unknown-value setting does not come into play.
        type.Binding.Get = [](const TTag& tag) {
            const int item = MQTTDataTypeItem(tag.GetVarType());
            return TSettingValue(std::int64_t{MQTTDataTypes[static_cast<std::size_t>(item)].Type});
        };
        // The default value follows the new type.
        type.Binding.Set = [](TTag& t, const TSettingValue& v) {
            auto& tag = dynamic_cast<TDefaultValueTag&>(t);
            // The old type has to be read before SetVarType overwrites it. Picking the same type
            // again keeps the default; Int to Float keeps 5 as 5, and Int to Bool makes it Null.
            const TVarType was = tag.GetVarType();
            const auto now = static_cast<TVarType>(std::get<std::int64_t>(v));
            tag.SetVarType(now);
            if (now != was) tag.FDefaultValue = MQTTDefaultAfterTypeChange(tag.FDefaultValue, was, now);
        };
        // The access gives the MQTT directions; a write-only tag has no default.
        TTagFieldRow access = TagRows::Access(page, TagFormNames::MQTTAccess, T::Access);
        access.AfterChange = [](TTag& tag) {
            // The access type's number is used as the index, so TagAccessItems must keep the order
            // of TTagAccessType. Read-only access, for example, sets subscribe on and publish off.
            const TTagAccessItem& item = TagAccessItems[static_cast<std::size_t>(tag.GetAccessType())];
            MQTTSNMPFormTablesSetFlag(tag, "subscribe", item.Subscribe);
            MQTTSNMPFormTablesSetFlag(tag, "publish", item.Publish);
            // The switch is only ever turned off here; going back to a readable access leaves it
            // off until the user sets it. The form refills the check box after this change.
            if (tag.GetWriteOnly()) MQTTSNMPFormTablesSetFlag(tag, "endef", false);
        };
        TTagFieldRow box;
        box.Page = page;
        // The form's constructor finds this box by name and adds its own default-value row to the
        // box's layout, so the box must exist even though the table puts only the switch in it.
        box.Name = TagFormNames::MQTTDefaultBox;
        box.Kind = fkGroupBox;
        box.Caption = T::DefaultGroup;
        TTagFieldRow enable;
        enable.Page = page;
        enable.Box = TagFormNames::MQTTDefaultBox;
        enable.Name = TagFormNames::MQTTEnableDefault;
        enable.Kind = fkCheck;
        enable.Caption = T::EnableDefault;
        enable.Binding.Key = "endef";
        enable.Apply = amImmediate;
        enable.Enabled = [](const TTag& tag) { return !tag.GetWriteOnly(); };
        t.Fields = {TagRows::Name(page, T::TagName),
                    TagRows::Description(page, T::TagDescription),
                    std::move(type),
                    TagRows::OPCUpdate(page, T::OPCUpdate, T::OPCUpdateHint),
                    std::move(access),
                    std::move(box),
                    std::move(enable)};
        return t;
    }();
    return table;
}

namespace {
// The value type of the tag's ASN.1 type and decoding; combinations without one leave it.
void SNMPFollowType(TTag& t) {
    auto& tag = dynamic_cast<TSNMPTag&>(t);
    // Reads the stored type and decoding, so both must be written before this runs.
    if (const auto type = SNMPValueType(tag.FASNType, tag.FDecodeIndex)) tag.SetVarType(*type);
}
}  // namespace

const TTagFormTable& SNMPTagFormTable() {
    namespace T = SNMPFormTexts;
    static const TTagFormTable table = [] {
        constexpr const char* page = "SettingsSheet";
        TTagFormTable t;
        t.Pages = {{page, T::SettingsPage},
                   {"ScaleSheet", T::ScalePage, false, true},
                   {"MQTTSheet", T::MQTTPage, true}};
        TTagFieldRow oid;
        oid.Page = page;
        oid.Name = "OIDEdit";
        oid.Caption = T::OID;
        oid.Binding.Key = SNMPDeviceKeys::OID;
        // Stored without one leading ".".
        oid.Rule = TFieldRule::Checked([](std::string_view text) {
            TRuleResult r;
            r.Value = SNMPOIDFromText(text);
            return r;
        });
        // OPAQUE is not offered: such a tag shows no item and keeps its type.
        TTagFieldRow type;
        type.Page = page;
        type.Name = TagFormNames::SNMPType;
        type.Kind = fkCombo;
        type.Caption = T::DataType;
        type.Binding.Key = SNMPDeviceKeys::ASNType;
        type.Apply = amImmediate;
        // The choice value is the ASN.1 code, not the position, so this list can be reordered
        // without changing stored tags.
        for (const TSNMPTypeItem& item : SNMPTypes)
            type.Choices.push_back({item.Caption, std::int64_t{item.Code}, {}});
        type.AfterChange = [](TTag& tag) {
            // The decoding is reset before the value type is worked out. Going from OCTET STRING
            // with sdDateTime to TIMETICKS, the old decoding would match no case and the tag would
            // stay varDate; after the reset it becomes varUInt64.
            tag.GetSettingsTable().SetText(&tag, SNMPDeviceKeys::DecodeIndex, std::to_string(sdString));
            SNMPFollowType(tag);
        };
        // The decodings of the tag's type, hidden when it has none.
        TTagFieldRow decode;
        decode.Page = page;
        decode.Name = TagFormNames::SNMPDecode;
        decode.Kind = fkCombo;
        decode.Caption = T::Decode;
        decode.Binding.Key = SNMPDeviceKeys::DecodeIndex;
        decode.Apply = amImmediate;
        decode.ChoicesOnShow = [](const TTag& tag) {
            std::vector<TFieldChoice> items;
            // The size before each push is the item's position, so the values run 0, 1, 2 and
            // equal the stored decode index.
            for (const char* item : SNMPDecodeItems(dynamic_cast<const TSNMPTag&>(tag).FASNType))
                items.push_back({item, static_cast<std::int64_t>(items.size()), {}});
            return items;
        };
        decode.Visible = [](const TTag& tag) {
            return !SNMPDecodeItems(dynamic_cast<const TSNMPTag&>(tag).FASNType).empty();
        };
        decode.AfterChange = SNMPFollowType;
        // A period that is no number is refused on OK as a negative one is; poll-once locks both.
        std::vector<TTagFieldRow> periods;
        // These keys, the captions and TagFormNames::SNMPPeriods are read by one index and must
        // stay in the same order; the field list below then takes both rows by position.
        const char* keys[] = {"period", "rperiod"};
        const char* captions[] = {T::Period, T::ResPeriod};
        for (std::size_t i = 0; i < 2; ++i) {
            TTagFieldRow period = TagRows::Period(page, TagFormNames::SNMPPeriods[i], captions[i], keys[i]);
            period.Apply = amOnOk;
            // Zero is accepted here, unlike the counts and delays of the SNMP device form.
            period.Rule = TFieldRule::Checked(NonNegativeNumber);
            period.Enabled = [](const TTag& tag) { return !tag.FPollOnce; };
            periods.push_back(std::move(period));
        }
        // Written at once, as in every tag form: the MQTT page follows it.
        TTagFieldRow access = TagRows::Access(page, "AccessBox", T::Access);
        TTagFieldRow description =
            TagRows::Description(page, T::TagDescription, TagFormNames::SNMPDescription);
        // The shared row builders give rows for the MQTT form as well, so what differs here is
        // overridden on the returned row, leaving the builder alone.
        description.Kind = fkMemo;
        description.Apply = amOnOk;
        TTagFieldRow update = TagRows::OPCUpdate(page, T::OPCUpdate, T::OPCUpdateHint);
        update.Apply = amOnOk;
        // Rows are moved into the list, so any change to one has to be made above this point.
        t.Fields = {TagRows::Name(page, T::TagName),
                    std::move(oid),
                    std::move(type),
                    std::move(decode),
                    std::move(periods[0]),
                    std::move(periods[1]),
                    std::move(access),
                    std::move(description),
                    std::move(update),
                    TagRows::PollOnce(page, T::PollOnce, T::PollOnceHint)};
        return t;
    }();
    return table;
}

}  // namespace orvik
