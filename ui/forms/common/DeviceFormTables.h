#pragma once
// The field tables of the device forms that are built from tables, and the rows they share: the
// device's name, address and description, and the settings of a read block.
#include "ui/forms/common/FieldTable.h"

namespace orvik {

namespace DeviceFormTablesTexts {
inline constexpr const char* DevicePage = "Устройство";
inline constexpr const char* LinkPage = "Связь";
inline constexpr const char* BlocksPage = "Блоки опроса";
inline constexpr const char* MQTTPage = "MQTT";
inline constexpr const char* DeviceName = "Имя устройства";
inline constexpr const char* ID = "ID";
inline constexpr const char* SerialNumber = "Серийный номер";
inline constexpr const char* Description = "Описание устройства";
inline constexpr const char* EnablePoll = "Разрешить опрос";
inline constexpr const char* EnableOPC = "Разрешить доступ к настройкам по OPC";
inline constexpr const char* Channels = " Каналы связи ";
inline constexpr const char* Blocks = " Блоки опроса ";
inline constexpr const char* TryCount = "Макс. кол-во отказов";
inline constexpr const char* TryDelay = "Ожидание после отказа, мс";
inline constexpr const char* Period = "Период опроса, мс";
inline constexpr const char* ResPeriodShort = "Период опроса по рез., мс";
inline constexpr const char* ResPeriod = "Период опроса по рез. каналу, мс";
inline constexpr const char* DataFormat = "Формат данных";
inline constexpr const char* FormatReal = "Инженерная величина";
inline constexpr const char* FormatHex = "HEX (от 0x8000 до 0x7FFF)";
// The title of the model buttons: which module of the family stands at the address.
inline constexpr const char* Model = "Модель модуля";

inline constexpr const char* I7017Caption = "Настройки модуля I-7017";
inline constexpr const char* I7041Caption = "Настройки модуля I-7041/I-7051/I-7053";
inline constexpr const char* I7043Caption = "Настройки модуля I-7042/I-7043/I-7045";
inline constexpr const char* I7050Caption = "Настройки модуля I-7044/I-7050/I-7055";
inline constexpr const char* I7012Caption = "Настройки модуля I-7012";
inline constexpr const char* IVTM7MCaption = "Настройки модуля ИВТМ-7М";
inline constexpr const char* VSECaption = "Настройка ВСЭ И(БИ)-485";
}  // namespace DeviceFormTablesTexts

// Object names the block-list forms reach by hand.
namespace DeviceFormNames {
inline constexpr const char* DevicePage = "TabSheet1";
inline constexpr const char* SecondPage = "TabSheet2";
inline constexpr const char* MQTTPage = "TabSheet3";
inline constexpr const char* Channels = "ChannelsGroupBox";
inline constexpr const char* BlocksBox = "BlocksGroupBox";
inline constexpr const char* BlocksList = "BlocksListBox";
inline constexpr const char* Models = "ModelPanel";
}  // namespace DeviceFormNames

// The single-block I-7000 forms: everything on OK, the I-7043 model at once.
const TDeviceFormTable& I7017FormTable();
const TDeviceFormTable& I7043FormTable();
// The block-list I-7000 forms: the selected block live, the device on OK, the model at once.
const TDeviceFormTable& I7041FormTable();
const TDeviceFormTable& I7050FormTable();
const TDeviceFormTable& I7012FormTable();
// The meters of one read block: the IVTM-7M on OK, the VSE at once.
const TDeviceFormTable& IVTM7MFormTable();
const TDeviceFormTable& VSEFormTable();

}  // namespace orvik
