#pragma once
// The device forms of the Omni flow computer and of the SPbus heat and gas computers as field
// tables, and what their tag forms decide without a widget: the Omni address map (which register
// numbers are in use, and the type, space, byte order and size an address sets), the SPbus own
// address list.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/DeviceTypes.h"
#include "drivers/modbus/ModbusSpace.h"
#include "foundation/Variants.h"
#include "ui/forms/common/FieldTable.h"

namespace orvik {

class TModbusRegister;
class TSpBusDevice;
class TSpBusParamTag;
struct TSpBusParam;

namespace OmniFormTexts {
inline constexpr const char* DeviceCaption = "Настройка вычислителя OmniCom";
inline constexpr const char* ModbusID = "Modbus ID";
inline constexpr const char* Modicon = "Modicon совместимый";
inline constexpr const char* WritePoll = "Опрашивать теги после записи";
inline constexpr const char* TryCount = "Макс. кол-во отказов";

inline constexpr const char* Address = "Адрес";
inline constexpr const char* DataType = "Тип данных";
inline constexpr const char* Size = "Размер в регистрах";
inline constexpr const char* Description = "Описание тега";
inline constexpr const char* ResPeriod = "Период опроса рез. канала, мс";
inline constexpr const char* UnusedAddress = "Неиспользуемый адрес!";

struct TDataTypeItem {
    const char* Caption;
    TVarType Type;
};
inline constexpr std::array<TDataTypeItem, 11> DataTypes{{
    {"Bool", varBoolean},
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
}};
// Shown for a type the list does not hold.
inline constexpr int OtherDataTypeItem = 1;
}  // namespace OmniFormTexts

namespace SpBusFormTexts {
inline constexpr const char* SelfAddress = "Собственный адрес";
inline constexpr const char* SelfIDNone = "Не используется";
inline constexpr const char* SelfIDHigh = "128 + %d";
inline constexpr const char* MaxParams = "Максимально количество параметров в пакете";
inline constexpr const char* TryCount = "Макс. количество отказов";

inline constexpr const char* ChannelType = "Тип канала";
inline constexpr const char* ChannelNumber = "Номер канала";
inline constexpr const char* Param = "Параметр";
inline constexpr const char* ParamIndex = "Элемент параметра";
inline constexpr const char* Description = "Описание";
}  // namespace SpBusFormTexts

// What the tag forms of both kinds share.
namespace TagFormPartsTexts {
inline constexpr const char* SettingsPage = "Настройки тега";
inline constexpr const char* ScalePage = "Масштаб и лимиты";
inline constexpr const char* MQTTPage = "MQTT";
inline constexpr const char* Name = "Имя тега";
inline constexpr const char* Period = "Период опроса, мс";
inline constexpr const char* AccessLabel = "Доступ";
inline constexpr std::array<const char*, 3> Access{"Чтение и запись", "Только чтение", "Только запись"};
inline constexpr const char* OPCUpdate = "Обновлять в OPC при отсутствии изменений";
inline constexpr const char* OPCUpdateHint =
    "Обновляет значение тега в OPC пространстве даже если оно не изменилось.";
inline constexpr const char* PollOnce = "Однократный опрос";
inline constexpr const char* PollOnceHint = "Параметр будет опрошен один раз";
}  // namespace TagFormPartsTexts

// ---- Omni ----

const TDeviceFormTable& OmniDeviceFormTable();
// "Modbus ID": a number from 0 to 254 (negative numbers refused as the number parser refuses them).
TRuleResult CheckOmniID(std::string_view text);

// What a register number of the Omni database sets on a tag; none of it for a number not in use.
struct TOmniAddressRule {
    bool Accepted = false;
    std::optional<TVarType> Type;
    TModbusSpaceType Space = TModbusSpaceType::msRHR;
    std::optional<TModbusFormat> Format;
    std::optional<int> Registers;
};
TOmniAddressRule OmniAddressRule(std::int64_t registerNumber, bool modicon);

// Sets the tag's read and write address from a typed text with what its register number sets.
// The whole text is checked first: a refused text changes nothing. The reason, empty once taken.
std::string SetOmniAddress(TModbusRegister& tag, std::string_view text, bool modicon);

// The type and size controls at a stored register number: whether the user may change them, and the
// type item shown (none: the item is left as it is).
struct TOmniTypeControls {
    bool Editable = false;
    std::optional<int> ShownItem;
};
TOmniTypeControls OmniTypeControls(std::uint32_t registerNumber, bool modicon);
// The register count of a String may be chosen only in the first registers.
bool OmniStringSizeEditable(std::uint32_t registerNumber);
// The item of the type list showing the type; "UInt16" for one it does not hold.
int OmniDataTypeItem(TVarType type);

// ---- SPbus ----

// The form of the eleven models: one table, captioned per model.
const TDeviceFormTable& SpBusDeviceFormTable();
inline constexpr std::array<TDeviceType, 11> SpBusDeviceTypes{dtSPT961_1, dtSPG761,    dtSPG761_1, dtSPG762,
                                                              dtSPG762_1, dtSPG763,    dtSPG763_1, dtSPT961,
                                                              dtSPT961M,  dtSPT961_1M, dtSPT962};
// "Настройка СПТ 961 мод. 1,2" ...; empty for another type.
const char* SpBusDeviceCaption(TDeviceType type);

// The own address list: "Не используется", "0" .. "31", "128 + 0" .. "128 + 31".
std::vector<TFieldChoice> SelfAddressChoices();
// The item showing a SelfID (0 for one the list does not hold), and the SelfID of an item (-1 for
// item 0 or none).
int SelfAddressItem(std::int32_t selfId);
std::int32_t SelfIDOfItem(int item);

// The catalogue entry a tag is bound to: the whole parameter, or its element; none when the
// catalogue has no such entry.
const TSpBusParam* SpBusTagEntry(const TSpBusDevice& device, const TSpBusParamTag& tag);

}  // namespace orvik
