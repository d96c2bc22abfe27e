#pragma once
// What the simulation, computer information and service control forms show, as data: the device
// forms' field tables, the simulation tag's value types, the computer information tag's units, and
// the services offered by the service control form.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/Variants.h"
#include "sources/SysInfoDeviceUnit.h"
#include "ui/forms/common/FieldTable.h"

namespace orvik {

namespace SystemFormTexts {
inline constexpr const char* DevicePage = "Устройство";
inline constexpr const char* MQTTPage = "MQTT";
inline constexpr const char* DeviceName = "Имя устройства";
inline constexpr const char* DeviceDescription = "Описание устройства";
inline constexpr const char* SimulationCaption = "Симуляция";
inline constexpr const char* SysInfoCaption = "Системная информация";
// The services are systemd's.
inline constexpr const char* ServiceCaption = "Управление системной службой";
inline constexpr const char* Service = "Системная служба";
inline constexpr const char* Period = "Период, мс";
inline constexpr const char* ReadingServices = "Получение списка системных служб";
// Why the box offers no services, shown under it and logged.
inline constexpr const char* NoSystemBus = "Список служб не получен: нет связи с системной шиной D-Bus (%s)";
inline constexpr const char* ServicesRefused = "Список служб не получен: %s";

// The simulation tag form.
inline constexpr const char* TagPage = "Настройки тега";
inline constexpr const char* TagName = "Имя тега";
inline constexpr const char* TagDescription = "Описание тега";
inline constexpr const char* VarType = "Тип переменной";
inline constexpr const char* OPCUpdate = "Обновлять в OPC при отсутствии изменений";
inline constexpr const char* OPCUpdateHint =
    "Обновляет значение тега в OPC пространстве даже если оно не изменилось.";

// The computer information tag form.
inline constexpr const char* Disk = "Диск";
inline constexpr const char* NetAdapter = "Сетевой интерфейс";
inline constexpr const char* Unit = "Ед. изм.";
}  // namespace SystemFormTexts

const TDeviceFormTable& SimulationDeviceFormTable();
const TDeviceFormTable& SysInfoDeviceFormTable();
const TDeviceFormTable& ServiceDeviceFormTable();

// A value type the simulation tag offers: its item and its type code.
struct TSimulationTypeItem {
    const char* Caption;
    TVarType Code;
};
inline constexpr std::array<TSimulationTypeItem, 13> SimulationTypes{{
    {"Bool", 11},
    {"UInt8", 17},
    {"Int8", 16},
    {"UInt16", 18},
    {"Int16", 2},
    {"UInt32", 19},
    {"Int32", 3},
    {"UInt64", 21},
    {"Int64", 20},
    {"Float", 4},
    {"Double", 5},
    {"DateTime", 7},
    {"String", 8},
}};
// The item a fresh form shows before any tag chose one.
inline constexpr int SimulationInitialType = 1;
// The item of a type code; -1 for a code the list does not offer.
int SimulationTypeIndex(TVarType code);

// The simulation tag form: name, description, value type and the OPC flag, all written at once. A
// type the list lacks keeps the item shown, and the tag keeps its type.
const TTagFormTable& SimulationTagFormTable();
inline constexpr const char* SimulationTypeBoxName = "TagDataTypeBox";

// The units a byte count may be shown in, in item order.
struct TSysInfoUnitItem {
    const char* Caption;
    TSysInfoValueUnit Unit;
};
inline constexpr std::array<TSysInfoUnitItem, 4> SysInfoUnits{{
    {"Байт", vuByte},
    {"КБ", vuKByte},
    {"МБ", vuMByte},
    {"ГБ", vuGByte},
}};
// The item of a stored unit: bytes for none and for any unit not listed.
int SysInfoUnitIndex(TSysInfoValueUnit unit);

// The services installed on the computer, loaded by systemd or not, sorted, for the service box.
// Logs that it reads them; when the reading fails it leaves names as they were, and logs and puts in
// why (NoSystemBus or ServicesRefused). True when names was refreshed.
bool ReadServiceNames(std::vector<std::string>& names, std::string* why = nullptr);

}  // namespace orvik
