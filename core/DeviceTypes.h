#pragma once
// The device kinds and the registry of their type strings (the "type" key of saved devices).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvik {

enum TDeviceType : std::uint8_t {
    dtNone = 0,
    dtModbus = 1,
    dtI7017 = 2,
    dtI7041 = 3,
    dtI7043 = 4,
    dtI7050 = 5,
    dtIVTM7M = 6,
    dtI7012 = 7,
    dtSPT961_1 = 8,
    dtSPG761 = 9,
    dtSPG761_1 = 10,
    dtSPG762 = 11,
    dtSPG762_1 = 12,
    dtSPG763 = 13,
    dtSPG763_1 = 14,
    dtSPT961 = 15,
    dtSPT961M = 16,
    dtSPT961_1M = 17,
    dtSPT962 = 18,
    dtService = 19,
    dtOmni = 20,
    dtProstarPR6100 = 21,
    dtAbak = 22,
    dtSimulation = 23,
    dtMercury230 = 24,
    dtPSCh405 = 25,
    dtPSCh405M = 26,
    dtPSCh405D = 27,
    dtPSCh405MD = 28,
    dtPSCh405MK = 29,
    dtPSCh405MN = 30,
    dtSet4TM01 = 31,
    dtSet4TM02 = 32,
    dtSet4TM03 = 33,
    dtSet4TM02M = 34,
    dtSet4TM03M = 35,
    dtSeb1TM01 = 36,
    dtSeb1TM02 = 37,
    dtSeb1TM02D = 38,
    dtSeb1TM02M = 39,
    dtSeb1TM03 = 40,
    dtVSE = 41,
    dtSystemInfo = 42,
    dtPulsarPulseCounter = 43,
    dtPulsarModbusCounter = 44,
    dtVKT7 = 45,
    dtMercury200 = 46,
    dtMercury203 = 47,
    dtMercury206 = 48,
    dtRT2010 = 49,
    dtChannel = 50,
    dtSNMP = 51,
    dtMQTT = 52,
    dtMilur107 = 53,
    dtMilur307 = 54,
    dtPulsarV4 = 55,
    dtSANEXT = 56,
    dtTRM138 = 57,
    dtSPT40Modbus = 58,
    dtCE303 = 59,
    dtCC10 = 60,
    dtMX4A = 61,
    dtCryoPump = 62,
    dtOPCDAServer = 63,
    dtPulsarWC = 64,
    dtBetarWater = 65,
    dtOPCUAServer = 66,
    dtGran101 = 67,
    dtGran301 = 68,
    dtSEM3 = 69,
    dtSysInfo = 70,
    dtSuperFlo21B = 71,
};

inline constexpr int DeviceTypesCount = 72;

inline constexpr const char* SUnknownDeviceType = "Неизвестный тип устройства";

// The type string of a member; none for the members that have no string.
std::optional<std::string_view> DeviceTypeString(TDeviceType type);
// The member of a type string (exact match); none for an unknown string.
std::optional<TDeviceType> DeviceTypeFromString(std::string_view text);
// Raises "Неизвестный тип устройства" for a member without a string.
std::string GetDeviceTypeString(TDeviceType type);

}  // namespace orvik
