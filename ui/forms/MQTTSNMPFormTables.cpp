/*
 * Holds the form tables of the MQTT and SNMP devices together with the conversions their tag forms
 * need. The MQTT device's rows write at each change; the SNMP device's rows wait for OK, apart
 * from its channels box. The tables are static and shared, so what can change while the program
 * runs, such as the broker list, is fetched by callbacks each time. The conversion functions keep
 * no state: they map types to list items, carry a default value over a type change and choose the
 * variant type for an SNMP value.
 */
#include "ui/forms/MQTTSNMPFormTables.h"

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

constexpr const char* DeviceSheet = "DeviceSheet";
// Used twice: as the name of the group box row and as the box in which the automatic configuration
// switch stands, so the two must match.
constexpr const char* SettingsBox = "SettingsGroupBox";
constexpr const char* SNMPDevicePage = "TabSheet1";
constexpr const char* SNMPLinkPage = "TabSheet2";
constexpr const char* SNMPMQTTPage = "TabSheet3";

TFieldRow MQTTSNMPFormTablesNameRow(const char* page, const char* caption, TApplyMode apply) {
    TFieldRow row = KeyedRow(page, "DeviceNameEdit", fkText, caption, "name", apply);
    row.IsName = true;
    return row;
}

// The broker item of the device's GUID; a GUID naming no broker matches no item, so the list shows
// "Не выбран" and the device keeps it until a broker is picked.
TFieldRow BrokerRow() {
    TFieldRow row =
        KeyedRow(DeviceSheet, "MQTTBrokersBox", fkCombo, MQTTFormTexts::Broker, nullptr, amImmediate);
    row.Unknown = TUnknownValue::uvFirstItem;
    // The GUID travels as text, written by the same ToString that fills the list's values, so the
    // current broker can be found by comparing strings.
    row.Binding.Get = [](const TDevice& d) { return TSettingValue(d.FMQTTBrokerGuid.ToString()); };
    row.Binding.Set = [](TDevice& d, const TSettingValue& v) {
        TGuid guid;
        TGuid::TryParse(std::get<std::string>(v), guid);
        const TConfiguration* config = Configuration();
        // The lookup needs a configuration and a GUID that is not null. Without a match the
        // pointer is null, and then both the broker's name and its GUID are cleared below, so the
        // pair cannot disagree.
        const TMQTTBroker* broker =
            config && !guid.IsNull()
                ? config->GetMQTTBrokers().GetItem(config->GetMQTTBrokers().FindBrokerByUID(guid))
                : nullptr;
        d.FMQTTBroker = broker ? broker->FName : std::string();
        // The tags take the device's broker with it.
        dynamic_cast<TMQTTDevice&>(d).SetMQTTBrokerGuid(broker ? guid : TGuid{});
    };
    // The list is made anew at each show because the table itself is built just once, and brokers
    // may be added or removed after that.
    row.ChoicesOnShow = [](const TDevice&) {
        // The entry for no broker must stay first, as uvFirstItem falls back to the first item.
        // Its value is the text of a default GUID, so choosing it clears the device's broker. With
        // no configuration it is the sole item.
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
    // A setting value holds whole numbers as 64-bit integers, so the enumerator is converted in
    // two steps, through int.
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
    row.Rule = TFieldRule::Checked([](std::string_view text) {
        TRuleResult r = NonNegativeNumber(text);
        // Ok() has to be asked first, since a refused result has no value to look into. "5" goes
        // through with its value 5, "0" parses but is turned away here, and "abc" fails at Ok().
        if (r.Ok() && std::get<std::int64_t>(*r.Value) > 0) return r;
        TRuleResult kept;
        // The new result has neither value nor message; this flag alone marks the text as one that
        // gives no number.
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
    static const TDeviceFormTable table = [] {
        TDeviceFormTable t;
        t.Caption = T::DeviceCaption;
        t.Pages = {{DeviceSheet, T::DevicePage}};
        TFieldRow autoConfig =
            KeyedRow(DeviceSheet, "AutoConfigCheckBox", fkCheck, T::AutoConfig, "mqttautoconf", amImmediate);
        autoConfig.Box = SettingsBox;
        // The group box row stands just before the switch that goes inside it.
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
    static const TDeviceFormTable table = [] {
        TDeviceFormTable t;
        t.Caption = T::DeviceCaption;
        t.Pages = {
            {SNMPDevicePage, T::DevicePage}, {SNMPLinkPage, T::LinkPage}, {SNMPMQTTPage, T::MQTTPage, true}};
        // Choosing a channel takes effect at once, while the other rows are written on OK; mixing
        // the two modes in one table is intended.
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
    for (std::size_t i = 0; i < MQTTDataTypes.size(); ++i)
        if (MQTTDataTypes[i].Type == type) return static_cast<int>(i);
    // A type missing from the list is shown as the last item, so the result is a valid position as
    // long as the list is not empty.
    return static_cast<int>(MQTTDataTypes.size()) - 1;
}

// Keeps a default just between types that are neither text nor flag. A default typed as "12"
// becomes the number 12 when the tag goes from one number type to another; going to or from text
// or a flag gives null, as does a null default.
TVariant MQTTDefaultAfterTypeChange(const TVariant& value, TVarType from, TVarType to) {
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

// A missing default reads as zero written in the tag's type, or as empty for text. A type to which
// zero cannot be converted also gives an empty string.
std::string MQTTDefaultText(const TVariant& value, TVarType type) {
    if (!value.IsNull()) return VarToStr(value);
    if (type == varOleStr) return {};
    try {
        return VarToStr(VarAsType(TVariant(0), type));
    } catch (const std::exception&) {
        return {};
    }
}

// Null and values that cannot be read as a flag both select item 0, the one for false.
int MQTTDefaultFlagItem(const TVariant& value) {
    if (value.IsNull()) return 0;
    try {
        return value.AsBool() ? 1 : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

// ---- the SNMP tag ----

int SNMPTypeItem(std::uint8_t code) {
    for (std::size_t i = 0; i < SNMPTypes.size(); ++i)
        if (SNMPTypes[i].Code == code) return static_cast<int>(i);
    // Unlike MQTTDataTypeItem there is no substitute item: -1 is the index Qt uses for a combo box
    // with nothing selected.
    return -1;
}

// A type with no choice of decoding gives an empty list. The order of the items matters, because
// SNMPValueType decides by the decode code that goes with each.
std::vector<const char*> SNMPDecodeItems(std::uint8_t code) {
    if (code == SNMPType::OctetString) return {"Строка", "MAC адрес", "Дата и время"};
    if (code == SNMPType::TimeTicks) return {"Счетчик", "Строка"};
    return {};
}

std::optional<TVarType> SNMPValueType(std::uint8_t code, std::uint8_t decode) {
    constexpr TVarType bytes = varArray | varByte;
    switch (code) {
        case SNMPType::Integer:
            return varInteger;
        case SNMPType::Counter32:
        case SNMPType::Gauge32:
            // Both are unsigned 32-bit quantities that reach 4294967295, past the 2147483647 a
            // signed varInteger can hold.
            return varLongWord;
        case SNMPType::Counter64:
            return varUInt64;
        case SNMPType::OctetString:
            if (decode == sdString || decode == sdMacAddress) return varOleStr;
            // A date needs its own type, while plain text and a MAC address are both kept as
            // strings.
            if (decode == sdDateTime) return varDate;
            if (decode == sdBytes) return bytes;
            return std::nullopt;
        case SNMPType::TimeTicks:
            // The decode names fit octet strings; for TimeTicks they are reused by position.
            // sdString goes with the first item, "Счетчик", and gives an unsigned number, and
            // sdMacAddress goes with the second, "Строка", and gives text.
            if (decode == sdString) return varUInt64;
            if (decode == sdMacAddress) return varOleStr;
            return std::nullopt;
        case SNMPType::IpAddress:
        case SNMPType::ObjectId:
            return varOleStr;
        case SNMPType::Opaque:
            return bytes;
        default:
            // An empty result means that the pair of codes has no value type, so the caller must
            // test it before use.
            return std::nullopt;
    }
}

std::string SNMPOIDFromText(std::string_view text) {
    // Just one leading dot goes: ".1.3.6" becomes "1.3.6" and "..1" becomes ".1". Nothing else
    // about the text is checked.
    if (!text.empty() && text.front() == '.') text.remove_prefix(1);
    return std::string(text);
}

TRuleResult NonNegativeNumber(std::string_view text) {
    TRuleResult r;
    try {
        r.Value = StringToIntExt(text, true);
    } catch (...) {
        // A failed parse leaves Value empty and keeps the parser's own message. The Unparsed flag
        // is not set here; PositiveOnOkRow answers with a result of its own instead.
        r.Message = ExceptionMessage(std::current_exception());
    }
    return r;
}

}  // namespace orvik
