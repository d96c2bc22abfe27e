#pragma once
// The forms of the devices that mirror a foreign OPC DA or OPC UA server, kept apart from the
// widgets: the two device forms as field tables (the bound connection by its GUID text, the defaults
// of new groups), the data types their tag forms offer, the deadband's text, the node identifier as
// stored, the checks of the number edits and what the OPC UA group's OK hands down.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "foundation/Variants.h"
#include "sources/OPCUAClientDevice.h"
#include "ui/forms/common/FieldTable.h"

namespace orvik {

class TDevice;
class TGroup;

namespace OPCClientFormTexts {
inline constexpr const char* DeviceCaption = "Настройки";
inline constexpr const char* MainPage = "Общие";
inline constexpr const char* MQTTPage = "MQTT";
inline constexpr const char* AddPage = "Дополнительно";
inline constexpr const char* Name = "Название";
inline constexpr const char* Server = "Сервер";
inline constexpr const char* NoServer = "Не задано";
inline constexpr const char* Description = "Описание";
inline constexpr const char* Defaults = " Настройки по умолчанию ";
inline constexpr const char* UpdateRate = "Период обновления, мс";
inline constexpr const char* Deadband = "Зона нечувствительности, %";

inline constexpr const char* GroupCaption = "Настройки группы";
inline constexpr const char* GroupName = "Название группы";
inline constexpr const char* Ok = "OK";
inline constexpr const char* Cancel = "Отмена";

inline constexpr const char* DATagCaption = "Настройки DA тега";
inline constexpr const char* UATagCaption = "Настройки UA тега";
inline constexpr const char* SettingsPage = "Настройки";
inline constexpr const char* TagName = "Имя тега";
inline constexpr const char* Path = "Путь";
inline constexpr const char* Select = "Выбрать";
inline constexpr const char* SelectHint = "Обновить список тегов";
inline constexpr const char* DataType = "Тип переменной";
inline constexpr const char* Access = "Доступ";
inline constexpr const char* TagDescription = "Описание";
inline constexpr const char* OPCUpdate = "Обновлять в OPC при отсутствии изменений";
inline constexpr const char* OPCUpdateHint =
    "Обновляет значение тега в OPC пространстве даже если оно не изменилось.";

inline constexpr const char* Address = " Адрес ";
inline constexpr const char* IdentType = "Тип";
inline constexpr std::array<const char*, 2> IdentTypes{"Число", "Строка"};
inline constexpr const char* Namespace = "Namespace";
inline constexpr const char* Ident = "Идентификатор";
inline constexpr const char* Sampling = "Период обновления, мс";
inline constexpr const char* QueueSize = "Размер очереди";
inline constexpr const char* DeleteOld = "Удалять те что старее";
inline constexpr const char* EnableFilter = "Включить фильтр";
inline constexpr const char* Trigger = "Тригер";
inline constexpr std::array<const char*, 3> Triggers{"Статус", "Статус/Значение", "Статус/Значение/Время"};
inline constexpr const char* DeadbandBox = " Зона нечувствительности ";
inline constexpr const char* DeadbandType = "Тип";
inline constexpr std::array<const char*, 3> DeadbandTypes{"Нет", "Абсолютное значение", "Процент"};
inline constexpr const char* DeadbandValue = "Величина";
}  // namespace OPCClientFormTexts

// Object names the device forms' tests and the hand-built parts reach.
namespace OPCClientFormNames {
inline constexpr const char* MainPage = "MainTabSheet";
inline constexpr const char* MQTTPage = "MQTTSheet";
inline constexpr const char* AddPage = "AddTabSheet";
inline constexpr const char* Server = "ServerComboBox";
inline constexpr const char* Defaults = "DefaultSettingsGroupBox";
}  // namespace OPCClientFormNames

// The device forms: everything written at once, no channel panel. The UA device has no deadband.
const TDeviceFormTable& OPCDAClientDeviceFormTable();
const TDeviceFormTable& OPCUAClientDeviceFormTable();

// A deadband as the forms show it: at most three decimals, no trailing zeros ("0.123", "2.5", "0").
std::string DeadbandText(double value);

struct TOPCDataTypeItem {
    const char* Caption;
    TVarType Type;
};
inline constexpr std::array<TOPCDataTypeItem, 14> OPCDADataTypes{{{"Bool", varBoolean},
                                                                  {"UInt8", varByte},
                                                                  {"Int8", varShortInt},
                                                                  {"UInt16", varWord},
                                                                  {"Int16", varSmallint},
                                                                  {"UInt32", varLongWord},
                                                                  {"Int32", varInteger},
                                                                  {"UInt64", varUInt64},
                                                                  {"Int64", varInt64},
                                                                  {"Float", varSingle},
                                                                  {"Double", varDouble},
                                                                  {"DateTime", varDate},
                                                                  {"String", varOleStr},
                                                                  {"Currency", varCurrency}}};
inline constexpr std::array<TOPCDataTypeItem, 15> OPCUADataTypes{{{"Bool", varBoolean},
                                                                  {"UInt8", varByte},
                                                                  {"Int8", varShortInt},
                                                                  {"UInt16", varWord},
                                                                  {"Int16", varSmallint},
                                                                  {"UInt32", varLongWord},
                                                                  {"Int32", varInteger},
                                                                  {"UInt64", varUInt64},
                                                                  {"Int64", varInt64},
                                                                  {"Float", varSingle},
                                                                  {"Double", varDouble},
                                                                  {"DateTime", varDate},
                                                                  {"UnixTime", varUnixTime},
                                                                  {"String", varOleStr},
                                                                  {"LocalText", varLocalText}}};
// The item of the type in the list; -1 when the list does not offer it.
int OPCDataTypeItem(std::span<const TOPCDataTypeItem> items, TVarType type);

// The checks of the tag and group forms' number edits: zero or more within 32 bits; zero or more
// within 16 bits (the namespace and the queue size: a larger one is refused, never cut); a real of
// zero or more.
TRuleResult NonNegativeInteger(std::string_view text);
TRuleResult WordNumber(std::string_view text);
TRuleResult NonNegativeReal(std::string_view text);

// The identifier a text gives for the type: a string as typed; a number in decimal ("007" -> "7"),
// or, for a text that is no number of zero or more, the previous number (0 when the previous
// identifier is none) with the reason.
struct TIdentResult {
    std::string Ident;
    std::string Message;  // empty: accepted
};
TIdentResult UAIdentFromText(TUAIdentType type, std::string_view text, const std::string& previous);

// The tag forms, written at once. DA: name, the item's path, value type, access, description and the
// OPC flag. UA: the name, the identifier's type (the rest of the address is the form's own), value
// type, access, description and the OPC flag; on the second page the sampling interval, queue size,
// discarding, and the filter with its trigger and deadband.
const TTagFormTable& OPCDAClientTagFormTable();
const TTagFormTable& OPCUAClientTagFormTable();

// Object names of the tag forms' rows their form code reaches.
namespace OPCClientTagFormNames {
inline constexpr const char* MainPage = "SettingsTabSheet";
inline constexpr const char* AddPage = "AddSettSheet";
inline constexpr const char* Path = "TagPathEdit";
inline constexpr const char* DataType = "TagDataTypeBox";
inline constexpr const char* Access = "AccessComboBox";
inline constexpr const char* Description = "DescrMemo";
inline constexpr const char* Address = "AddressGroupBox";
inline constexpr const char* IdentType = "IdentTypeBox";
}  // namespace OPCClientTagFormNames

// After the OPC UA group dialog's OK: the group's update rate becomes the sampling interval of every
// tag of the device in the group or below it whose group is visible, and the rate of every group
// below it.
void HandDownUAGroupRate(TDevice& device, TGroup& group);

}  // namespace orvik
