#pragma once
// The field tables of the heat and water meter device forms: the Pulsar meters on their own protocol
// and over Modbus, the VKT-7, the Betar water meters and the SuperFlo-21B flow computer. Each has its
// device page, its link page with the channels and the tries, and the MQTT page; the Modbus counter
// adds its channel count, the RTU-over-TCP switches and the block size, the VKT-7 its addressing
// mode, the SuperFlo the clock correction.
#include "ui/forms/common/FieldTable.h"

namespace orvik {

namespace HeatMeterFormTexts {
inline constexpr const char* PulsarV4Caption = "Настройка теплосчётчика Пульсар V4";
inline constexpr const char* SanextCaption = "Настройка теплосчётчика SANEXT mono RM";
inline constexpr const char* PulsarWCCaption = "Настройка счётчика воды Пульсар";
inline constexpr const char* PulsarModbusCaption = "Настройка счётчика импульсов Пульсар (Modbus)";
inline constexpr const char* VKT7Caption = "Настройка теплосчётчика ВКТ-7";
inline constexpr const char* BetarCaption = "Настройка Бетар СХВЭ/СГВЭ";
inline constexpr const char* SuperFloCaption = "Настройка SuperFlo21B";
inline constexpr const char* ModbusID = "Modbus ID";
inline constexpr const char* NetAddress = "Сетевой адрес";
// The title of the channel count buttons: how many channels the counter has.
inline constexpr const char* ChannelCount = "Количество каналов";
inline constexpr const char* Channels10 = "10 каналов";
inline constexpr const char* Channels16 = "16 каналов";
inline constexpr const char* RegsCount = "Размер блока в регистрах";
inline constexpr const char* RegsCountTooSmall = "Параметр не может быть меньше 0!";
inline constexpr const char* RegsCountTooLarge = "Параметр не может быть больше 125!";
inline constexpr const char* AddrType = "Пакеты";
inline constexpr const char* AddrSimple = "Простой";
inline constexpr const char* AddrFFFF = "FFFF перед пакетом";
inline constexpr const char* AddrExt = "Расширенный адрес";
inline constexpr const char* ExtID = "Расш. ID";
inline constexpr const char* OtherPage = "Разное";
inline constexpr const char* MinTime = "Допустимая разница, сек";
inline constexpr const char* MinTimeHint = "Время не корректируется если разница менее этого значения";
inline constexpr const char* MaxTime = "Максимальная величина, сек";
inline constexpr const char* MaxTimeHint = "Максимальное значение на которое производится коррекция";
inline constexpr const char* MaxTimeTooLarge = "Велична коррекции не может быть более %u секунд";
inline constexpr const char* HourTooLarge = "Значение часа не может быть больше 23";
inline constexpr const char* MinuteTooLarge = "Значение минуты не может быть больше 59";
inline constexpr const char* SecondTooLarge = "Значение секунды не может быть больше 59";
}  // namespace HeatMeterFormTexts

// Object names the forms reach by hand.
namespace HeatMeterFormNames {
inline constexpr const char* Channels = "ChannelsGroupBox";
inline constexpr const char* ChannelsPanel = "SelectChannelsPanel";
inline constexpr const char* MinTime = "MinTimeEdit";
inline constexpr const char* OtherPage = "TabSheet4";
}  // namespace HeatMeterFormNames

// The native Pulsar meters (V4, SANEXT mono RM, water counter): one table, captioned by the type.
const TDeviceFormTable& PulsarFormTable();
const TDeviceFormTable& PulsarModbusFormTable();
const TDeviceFormTable& VKT7FormTable();
const TDeviceFormTable& BetarFormTable();
const TDeviceFormTable& SuperFloFormTable();

}  // namespace orvik
