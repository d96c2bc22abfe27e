#pragma once
// The heat meter's exchange frames: Modbus RTU requests to its service registers, optionally behind
// an address prefix, and the decoders of the answers it prepares. Pure functions over bytes.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "foundation/Variants.h"

namespace orvik {

enum TVKTAddresType : std::uint8_t { vatSimple = 0, vatFFFF = 1, vatExt = 2 };

namespace Vkt7 {
inline constexpr std::uint8_t FncRead = 3;
inline constexpr std::uint8_t FncWrite = 16;
inline constexpr std::uint16_t RegStart = 0x3FFF;       // start command, properties and element lists
inline constexpr std::uint16_t RegData = 0x3FFE;        // version, properties, values
inline constexpr std::uint16_t RegDataType = 0x3FFD;    // data kind
inline constexpr std::uint16_t RegElements = 0x3FFC;    // elements present
inline constexpr std::uint16_t RegDateTime = 0x3FFB;    // meter clock
inline constexpr std::uint16_t RegDeviceInfo = 0x3FF9;  // device information
inline constexpr std::uint16_t RegDates = 0x3FF6;       // archive start dates
inline constexpr std::uint16_t RegOutputs = 0x3FEE;
inline constexpr std::uint16_t RegAbonent = 0x3EA6;
inline constexpr std::uint8_t KindCurrent = 4;
inline constexpr std::uint8_t KindIntegral = 5;
inline constexpr std::uint8_t KindProperties = 6;
inline constexpr std::size_t VersionFrameSize = 179;  // device number to CRC inclusive
inline constexpr std::uint8_t None = 255;             // no element or no property
inline constexpr std::uint8_t Asterisk = 0x2A;        // a set one-byte flag
}  // namespace Vkt7

// One item of a list write: a property or element number and its word.
struct TVkt7ListItem {
    std::uint8_t Number = 0;
    std::uint16_t Word = 0;
};

// The frame: prefix by address form, then device number, function, register, count 0, the data
// (function 16 only: byte count and bytes) and the CRC of everything after the prefix.
std::vector<std::uint8_t> MakeVkt7Frame(TVKTAddresType addrType, std::uint8_t extID, std::uint8_t id,
                                        std::uint8_t fnc, std::uint16_t reg,
                                        std::span<const std::uint8_t> data = {});
// The start command's data.
std::vector<std::uint8_t> Vkt7StartData();
// A data kind write's data: byte count 2, kind, 0.
std::vector<std::uint8_t> Vkt7KindData(std::uint8_t kind);
// A list write's data: byte count and 6-byte items (number + 0x40000000 little-endian, word
// little-endian). None when the list does not fit a one-byte count.
std::optional<std::vector<std::uint8_t>> Vkt7ListData(std::span<const TVkt7ListItem> items);

struct TVkt7Answer {
    bool CrcOk = false;
    std::optional<std::uint8_t> Prefix;   // the ext prefix byte, when the form has one
    std::span<const std::uint8_t> Frame;  // device number to CRC inclusive
};
// Splits off the prefix (ext form only) and finds the frame by its CRC.
TVkt7Answer SplitVkt7Answer(std::span<const std::uint8_t> received, TVKTAddresType addrType);

// The data of a function-3 frame: none when the frame is too short or its byte count claims more
// bytes than the frame carries.
std::optional<std::span<const std::uint8_t>> Vkt7ReadData(std::span<const std::uint8_t> frame);
// The echoed register of a function-16 answer (bytes 2-3, big-endian); none when too short.
std::optional<std::uint16_t> Vkt7EchoRegister(std::span<const std::uint8_t> frame);

// The decimals of each property, in order: the first byte of each 3-byte entry. None when the
// data is shorter than count entries.
std::optional<std::vector<std::uint8_t>> Vkt7ScaleSettings(std::span<const std::uint8_t> data,
                                                           std::size_t count);
// The elements the meter has, with their value sizes.
std::vector<TVkt7ListItem> Vkt7ActiveElements(std::span<const std::uint8_t> data);

// How one requested element is read from a data answer.
struct TVkt7Element {
    std::uint16_t Size = 0;
    std::uint8_t Points = 0;
    bool Unsigned = false;  // a 4-byte value without decimals property
};
struct TVkt7Value {
    TVariant Value;  // empty for a size the meter never uses
    std::uint16_t Quality = 0;
};
// The values of a data answer in request order; none when the byte count is not the sum of
// size + 2 over the elements.
std::optional<std::vector<TVkt7Value>> Vkt7DecodeValues(std::span<const std::uint8_t> data,
                                                        std::span<const TVkt7Element> elements);
// Quality of one value from the meter's quality and state bytes.
std::uint16_t Vkt7TagQuality(std::uint8_t quality, std::uint8_t state, bool flag);

// A device information field at its offset (16 bytes of data); empty for an unknown offset.
TVariant Vkt7InfoValue(std::span<const std::uint8_t> data, int offset);
// Day, month, year - 2000, hour, and with seconds also minute and second; empty for no date.
TVariant Vkt7Date(std::span<const std::uint8_t> bytes, bool withSeconds);

}  // namespace orvik
