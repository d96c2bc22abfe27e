#pragma once
// The field tables of the device forms of the PR6100 drive and of the instruments whose tags come
// from a parameter catalogue (TRM138, CC-10 and MX4A, the cryopump, RT-2010): the device page, the
// link page with the channels and the device's tries, and the MQTT page.
#include "ui/forms/common/FieldTable.h"

namespace orvik {

namespace InstrumentFormTexts {
inline constexpr const char* PR6100Caption = "Настройка Prostar PR6100";
// Followed by the device's type string.
inline constexpr const char* OwenCaption = "Настройки ";
inline constexpr const char* CC10Caption = "Настройка CC-10";
inline constexpr const char* MX4ACaption = "Настройка MX4A";
inline constexpr const char* CryopumpCaption = "Настройка крионасоса KDCP-IC";
inline constexpr const char* RT2010Caption = "Настройка терморегулятора РТ2010";
inline constexpr const char* ModbusID = "Modbus ID";
inline constexpr const char* NetAddress = "Сетевой адрес";
inline constexpr const char* NetNumber = "Сетевой номер";
// The title of the address size buttons.
inline constexpr const char* AddressSize = "Размер сетевого адреса";
inline constexpr const char* Address8Bits = "8 бит";
inline constexpr const char* Address11Bits = "11 бит";
inline constexpr const char* PollAfterWrite = "Опрашивать теги после записи";
}  // namespace InstrumentFormTexts

// Object names the forms reach by hand.
namespace InstrumentFormNames {
inline constexpr const char* ID = "IDEdit";
inline constexpr const char* AddressSize = "AddressSizePanel";
}  // namespace InstrumentFormNames

// Written at once.
const TDeviceFormTable& PR6100FormTable();
const TDeviceFormTable& OwenFormTable();
// One table for both gauges; the form captions it by the device's type.
const TDeviceFormTable& TelevacFormTable();
const TDeviceFormTable& CryopumpFormTable();
// Written on OK.
const TDeviceFormTable& RT2010FormTable();

}  // namespace orvik
