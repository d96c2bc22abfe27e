#pragma once
// OPC DA quality words, their text form for logs and lists, and the OPC UA status each maps to.
#include <cstdint>
#include <string>

namespace orvik {

// "Good ", "Uncertain " or "Bad ", a sub-status word and a limit word.
std::string QualityToStr(std::uint16_t quality);

// OPC DA quality words used throughout.
inline constexpr std::uint16_t OPC_QUALITY_GOOD = 192;
inline constexpr std::uint16_t OPC_QUALITY_UNCERTAIN = 64;
inline constexpr std::uint16_t OPC_QUALITY_OUT_OF_SERVICE = 28;
inline constexpr std::uint16_t OPC_QUALITY_COMM_FAILURE = 24;
inline constexpr std::uint16_t OPC_QUALITY_LAST_KNOWN = 20;
inline constexpr std::uint16_t OPC_QUALITY_SENSOR_FAILURE = 16;
inline constexpr std::uint16_t OPC_QUALITY_DEVICE_FAILURE = 12;
inline constexpr std::uint16_t OPC_QUALITY_NOT_CONNECTED = 8;
inline constexpr std::uint16_t OPC_QUALITY_CONFIG_ERROR = 4;
inline constexpr std::uint16_t OPC_QUALITY_BAD = 0;

// Bad for lack of communication, whatever its limit bits.
constexpr bool IsCommFailure(std::uint16_t quality) {
    return (quality & 0xFC) == OPC_QUALITY_COMM_FAILURE;
}

// Status code of the OPC UA side for a quality: 192 good (0), uncertain bit (0x40000000), else bad.
std::uint32_t QualityToOPCUAStatus(std::uint16_t quality);

}  // namespace orvik
