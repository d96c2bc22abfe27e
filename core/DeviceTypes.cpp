#include "core/DeviceTypes.h"

#include <array>

#include "foundation/Exceptions.h"

namespace orvik {

namespace {
// One table used both ways; nullptr marks a member without a string.
constexpr std::array<const char*, DeviceTypesCount> TypeStrings{
    nullptr,                     // dtNone
    "modbus",                    // dtModbus
    "i7017",                     // dtI7017
    "i7041",                     // dtI7041
    "i7043",                     // dtI7043
    "i7050",                     // dtI7050
    "ivtm7m",                    // dtIVTM7M
    "i7012",                     // dtI7012
    "spt961_1",                  // dtSPT961_1
    "spg761",                    // dtSPG761
    "spg761_1",                  // dtSPG761_1
    "spg762",                    // dtSPG762
    "spg762_1",                  // dtSPG762_1
    "spg763",                    // dtSPG763
    "spg763_1",                  // dtSPG763_1
    "spt961",                    // dtSPT961
    "spt961m",                   // dtSPT961M
    "spt961_1m",                 // dtSPT961_1M
    "spt962",                    // dtSPT962
    "service",                   // dtService
    "omni",                      // dtOmni
    "pr6100",                    // dtProstarPR6100
    "abakplus",                  // dtAbak
    "simulation",                // dtSimulation
    "mercury230",                // dtMercury230
    "psch4tm05",                 // dtPSCh405
    "psch4tm05m",                // dtPSCh405M
    "psch4tm05d",                // dtPSCh405D
    "psch4tm05md",               // dtPSCh405MD
    "psch4tm05mk",               // dtPSCh405MK
    "psch4tm05mn",               // dtPSCh405MN
    "set4tm01",                  // dtSet4TM01
    "set4tm02",                  // dtSet4TM02
    "set4tm03",                  // dtSet4TM03
    "set4tm02m",                 // dtSet4TM02M
    "set4tm03m",                 // dtSet4TM03M
    "seb1tm01",                  // dtSeb1TM01
    "seb1tm02",                  // dtSeb1TM02
    "seb1tm02d",                 // dtSeb1TM02D
    "seb1tm02m",                 // dtSeb1TM02M
    "seb1tm03",                  // dtSeb1TM03
    "vse",                       // dtVSE
    "_sysinfo",                  // dtSystemInfo
    "pulsarpulsecounter",        // dtPulsarPulseCounter
    "pulsarpulsemodbuscounter",  // dtPulsarModbusCounter
    "vkt7",                      // dtVKT7
    "mercury200",                // dtMercury200
    "mercury203",                // dtMercury203
    "mercury206",                // dtMercury206
    "rt2010",                    // dtRT2010
    nullptr,                     // dtChannel
    "snmp",                      // dtSNMP
    "mqtt",                      // dtMQTT
    nullptr,                     // dtMilur107
    nullptr,                     // dtMilur307
    "pulsarv4",                  // dtPulsarV4
    "sanext",                    // dtSANEXT
    "trm138",                    // dtTRM138
    "spt940modbus",              // dtSPT40Modbus
    "ce303",                     // dtCE303
    "cc10",                      // dtCC10
    "mx4a",                      // dtMX4A
    "kdcppump",                  // dtCryoPump
    "opcdaserver",               // dtOPCDAServer
    "pulsarwc",                  // dtPulsarWC
    "betwater",                  // dtBetarWater
    "opcuaserver",               // dtOPCUAServer
    "gran101",                   // dtGran101
    "gran301",                   // dtGran301
    "sem3",                      // dtSEM3
    "sysinfo",                   // dtSysInfo
    "superflo21b",               // dtSuperFlo21B
};
}  // namespace

std::optional<std::string_view> DeviceTypeString(TDeviceType type) {
    const auto index = static_cast<std::size_t>(type);
    if (index >= TypeStrings.size() || TypeStrings[index] == nullptr) return std::nullopt;
    return std::string_view(TypeStrings[index]);
}

std::optional<TDeviceType> DeviceTypeFromString(std::string_view text) {
    for (std::size_t i = 0; i < TypeStrings.size(); ++i)
        if (TypeStrings[i] != nullptr && text == TypeStrings[i]) return static_cast<TDeviceType>(i);
    return std::nullopt;
}

std::string GetDeviceTypeString(TDeviceType type) {
    const auto text = DeviceTypeString(type);
    if (!text) throw Exception(SUnknownDeviceType);
    return std::string(*text);
}

}  // namespace orvik
