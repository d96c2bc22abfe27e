#pragma once
// The MQTT and SNMP device forms as field tables, and the rules of their tag forms kept apart from
// the widgets: the MQTT tag's data types, access and default value, and the SNMP tag's ASN.1 types,
// decodings, the value type they give, its OID and its poll periods.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channels/SNMPCodec.h"
#include "core/TagsUnit.h"
#include "foundation/Variants.h"
#include "ui/forms/common/FieldTable.h"

namespace orvik {

namespace MQTTFormTexts {
inline constexpr const char* DeviceCaption = "Настройка MQTT";
inline constexpr const char* DevicePage = "Устройство";
inline constexpr const char* DeviceName = "Имя устройства";
inline constexpr const char* Description = "Описание устройства";
inline constexpr const char* Broker = "MQTT брокер";
inline constexpr const char* NoBroker = "Не выбран";
inline constexpr const char* Defaults = " Настройки тегов по умолчанию ";
inline constexpr const char* AutoConfig = "Автоматическое конфигурирование параметрами брокера";
inline constexpr const char* Naming = " Формирование имени топика ";
inline constexpr const char* FullPath = "Полный путь";
inline constexpr const char* Hash = "Хеш сумма";
inline constexpr const char* Manual = "Ручной ввод";

inline constexpr const char* SettingsPage = "Настройки тега";
inline constexpr const char* MQTTPage = "MQTT";
inline constexpr const char* TagName = "Имя тега";
inline constexpr const char* TagDescription = "Описание тега";
inline constexpr const char* DataType = "Тип данных";
inline constexpr const char* OPCUpdate = "Обновлять в OPC при отсутствии изменений";
inline constexpr const char* OPCUpdateHint =
    "Обновляет значение тега в OPC пространстве даже если оно не изменилось.";
inline constexpr const char* Access = "Доступ";
inline constexpr const char* DefaultGroup = " Значение по умолчанию ";
inline constexpr const char* EnableDefault = "Выставить значение по умолчанию";
inline constexpr const char* DefaultValue = "Значение по умолчанию";
inline constexpr std::array<const char*, 2> BoolItems{"False", "True"};
}  // namespace MQTTFormTexts

namespace SNMPFormTexts {
inline constexpr const char* DeviceCaption = "Настройка SNMP устройства";
inline constexpr const char* DevicePage = "Устройство";
inline constexpr const char* LinkPage = "Связь";
inline constexpr const char* MQTTPage = "MQTT";
inline constexpr const char* DeviceName = "Имя устройства";
inline constexpr const char* Description = "Описание устройства";
inline constexpr const char* EnablePoll = "Разрешить опрос";
inline constexpr const char* Channels = " Каналы связи ";
inline constexpr const char* TryDelay = "Ожидание после отказа, мс";
inline constexpr const char* TryCount = "Макс. количество отказов";
inline constexpr const char* ParamsCount = "Максимальное кол-во параметров в пакете";

inline constexpr const char* SettingsPage = "Настройки тега";
inline constexpr const char* ScalePage = "Масштаб и лимиты";
inline constexpr const char* TagName = "Имя тега";
inline constexpr const char* OID = "OID";
inline constexpr const char* DataType = "Тип данных";
inline constexpr const char* Decode = "Расшифровка";
inline constexpr const char* Period = "Период опроса, мс";
inline constexpr const char* ResPeriod = "Период опроса по рез. каналу, мс";
inline constexpr const char* Access = "Доступ";
inline constexpr const char* TagDescription = "Описание";
inline constexpr const char* OPCUpdate = MQTTFormTexts::OPCUpdate;
inline constexpr const char* OPCUpdateHint = MQTTFormTexts::OPCUpdateHint;
inline constexpr const char* PollOnce = "Однократный опрос";
inline constexpr const char* PollOnceHint = "Параметр будет опрошен один раз";
}  // namespace SNMPFormTexts

// Object names the SNMP device form reaches by hand.
namespace SNMPDeviceFormNames {
inline constexpr const char* TryDelay = "TryDelayEdit";
inline constexpr const char* TryCount = "TryCountEdit";
inline constexpr const char* ParamsCount = "ParamsCountEdit";
inline constexpr std::array<const char*, 3> Numbers{TryDelay, TryCount, ParamsCount};
}  // namespace SNMPDeviceFormNames

// The MQTT device: every field at once, no channel and no MQTT page (the device is the binding).
const TDeviceFormTable& MQTTDeviceFormTable();
// The SNMP device: everything on OK but the name and the channels.
const TDeviceFormTable& SNMPDeviceFormTable();

// ---- the MQTT tag ----

struct TMQTTDataTypeItem {
    const char* Caption;
    TVarType Type;
};
inline constexpr std::array<TMQTTDataTypeItem, 6> MQTTDataTypes{{{"Bool", varBoolean},
                                                                 {"Int", varInt64},
                                                                 {"UInt", varUInt64},
                                                                 {"Float", varDouble},
                                                                 {"DateTime", varDate},
                                                                 {"String", varOleStr}}};
// The item showing a type; a type the list lacks shows the last, "String".
int MQTTDataTypeItem(TVarType type);

// The access items of both tag forms in order, with the directions each one gives an MQTT tag.
struct TTagAccessItem {
    const char* Caption;
    TTagAccessType Access;
    bool Subscribe, Publish;
};
inline constexpr std::array<TTagAccessItem, 3> TagAccessItems{
    {{"Чтение и запись", TTagAccessType::atFull, true, true},
     {"Только чтение", TTagAccessType::atRead, true, false},
     {"Только запись", TTagAccessType::atWrite, false, true}}};

// The default value after the tag's type changed: Null to or from a text or a flag, else converted;
// Null too when it does not convert (a typed text that is no number).
TVariant MQTTDefaultAfterTypeChange(const TVariant& value, TVarType from, TVarType to);
// The value a Null default shows as, and becomes while the default is switched on: the empty text
// for a text tag, false for a flag, 0 of the type otherwise (Null where 0 has no value of the type).
TVariant MQTTDefaultForNull(TVarType type);
// The text the default-value edit shows for a tag of the type: a Null default as MQTTDefaultForNull's.
std::string MQTTDefaultText(const TVariant& value, TVarType type);
// The item of the flag box: "True" for a true default.
int MQTTDefaultFlagItem(const TVariant& value);
// Why the default is no value of the tag's type, as the conversion says it; empty when it is one or
// is none. Checked as a typed value is (an integer type refuses a fraction): a default the tag
// cannot take would stop the run's start.
std::string MQTTDefaultRefusal(const TVariant& value, TVarType type);

// ---- the SNMP tag ----

struct TSNMPTypeItem {
    const char* Caption;
    std::uint8_t Code;
};
// OPAQUE is not offered: a tag of that type keeps it.
inline constexpr std::array<TSNMPTypeItem, 8> SNMPTypes{{{"INTEGER", SNMPType::Integer},
                                                         {"GAUGE", SNMPType::Gauge32},
                                                         {"COUNTER", SNMPType::Counter32},
                                                         {"COUNTER64", SNMPType::Counter64},
                                                         {"OCTET STRING", SNMPType::OctetString},
                                                         {"TIMETICKS", SNMPType::TimeTicks},
                                                         {"IP ADDRESS", SNMPType::IpAddress},
                                                         {"OBJECT ID", SNMPType::ObjectId}}};
// The item of an ASN.1 type code; -1 for one the list does not offer (OPAQUE).
int SNMPTypeItem(std::uint8_t code);
// The decodings offered for the type, in order; none: the decoding is hidden.
std::vector<const char*> SNMPDecodeItems(std::uint8_t code);
// The value type of a type and decoding; none where the combination leaves the tag's type.
std::optional<TVarType> SNMPValueType(std::uint8_t code, std::uint8_t decode);
// The OID as stored: one leading "." dropped.
std::string SNMPOIDFromText(std::string_view text);

// A number typed where only zero or more makes sense: the value, or why it is refused (no number,
// beyond 32 bits, negative).
TRuleResult NonNegativeNumber(std::string_view text);

// ---- rows the hand-built tag forms share ----

// A value-type combo over the tag's type, which is stored apart from its settings table: the items
// and their type codes, and what a type the list lacks shows. Written at once.
TTagFieldRow TagTypeRow(const char* page, const char* name, const char* caption,
                        std::vector<TFieldChoice> types, TUnknownValue unknown);
template <class Items, class Item = typename Items::value_type>
std::vector<TFieldChoice> TagTypeChoices(const Items& items, TVarType Item::*code) {
    std::vector<TFieldChoice> choices;
    for (const Item& item : items) choices.push_back({item.Caption, std::int64_t{item.*code}, {}});
    return choices;
}

// The object names of the tag forms' rows their form code reaches.
namespace TagFormNames {
inline constexpr const char* MQTTDataType = "DataFormatBox";
inline constexpr const char* MQTTAccess = "AccessComboBox";
inline constexpr const char* MQTTEnableDefault = "EnableDefaultValueBox";
inline constexpr const char* MQTTDefaultBox = "DefaultValueGroupBox";
inline constexpr const char* SNMPType = "DataTypeBox";
inline constexpr const char* SNMPDecode = "DecodeBox";
inline constexpr const char* SNMPDescription = "DescrMemo";
inline constexpr std::array<const char*, 2> SNMPPeriods{"PeriodEdit", "ResPeriodEdit"};
}  // namespace TagFormNames

// The MQTT tag form: name, description, data type, the OPC flag, access and the default value's
// switch, all written at once; the default value itself is the form's own.
const TTagFormTable& MQTTTagFormTable();
// The SNMP tag form: the ASN.1 type, its decoding and poll-once at once, the rest on OK.
const TTagFormTable& SNMPTagFormTable();

}  // namespace orvik
