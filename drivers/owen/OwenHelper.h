#pragma once
// The Owen frame layer: binary frames carried as text ("#", every byte as two letters "G".."V", a
// carriage return), the frame's CRC-16 and the checks a reply goes through, plus the pieces of a
// frame the driver builds and reads. Pure functions over bytes; no I/O.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "foundation/Variants.h"

namespace orvik {

namespace OwenTexts {
inline constexpr const char* BadLength = "Неверная длина пакета; %u байт";
inline constexpr const char* BadMarkers = "Неверный маркер начала/конца строки (%2x/%2x)";
inline constexpr const char* BadTetrad = "Недопустимый код %2x тетрады в пакете, позиция %u";
inline constexpr const char* AddressMismatch =
    "Несовпадение адресов устройства в отправленном и принятом пакетах";
inline constexpr const char* UnknownNetError = "Неизвестны код ошибки";
}  // namespace OwenTexts

// Frame layout: byte 0 address (high bits), byte 1 low address bits, request flag and data size,
// bytes 2..3 the parameter hash (high byte first), the data, the CRC (high byte first).
inline constexpr std::uint8_t OwenRequestFlag = 0x10;
inline constexpr std::size_t OwenHeaderSize = 4;
inline constexpr std::size_t OwenMaxData = 15;

class TOwenHelper {
public:
    // Text form of a frame: 2 x frame size + 2 characters.
    static std::size_t FrameToAscii(std::span<const std::uint8_t> frame, std::span<std::uint8_t> ascii);
    static std::vector<std::uint8_t> FrameToAscii(std::span<const std::uint8_t> frame);
    // Decodes a text form into frame (its size is the capacity); the number of bytes written, or 0
    // with the reason in error. A text whose bytes would not fit is refused as a bad length.
    static std::size_t AsciiToFrame(std::span<const std::uint8_t> ascii, std::span<std::uint8_t> frame,
                                    std::string& error);
    // CRC-16, polynomial 0x8F57, start 0, no final xor; stored high byte first.
    static std::uint16_t CalcCRC(std::span<const std::uint8_t> bytes);
    // The CRC over a whole frame, its own CRC included, is 0.
    static bool CheckCRC(std::span<const std::uint8_t> frame) { return CalcCRC(frame) == 0; }
    // Data size claimed by byte 1 (the frame has at least 2 bytes).
    static std::uint8_t BlockDataSize(std::span<const std::uint8_t> frame) { return frame[1] & 0x0F; }
    static bool PacketSizeCorrect(std::span<const std::uint8_t> frame, std::size_t dataSize) {
        return dataSize >= BlockDataSize(frame) + OwenHeaderSize;
    }
    // Same address in a reply as in its request (byte 0 and bits 7..5 of byte 1).
    static bool IsPacketsForSameDevice(std::span<const std::uint8_t> in, std::span<const std::uint8_t> out,
                                       std::string& error);
};

// The 4-byte header of a request or a write: 8- or 11-bit address, request flag, data size, hash.
std::array<std::uint8_t, OwenHeaderSize> MakeOwenHeader(std::uint16_t address, std::uint8_t addressSize,
                                                        bool request, std::uint8_t dataSize,
                                                        std::uint16_t hash);
// The bytes with their CRC appended, high byte first.
std::vector<std::uint8_t> WithOwenCRC(std::span<const std::uint8_t> bytes);
// Hash of a frame (bytes 2..3).
inline std::uint16_t OwenFrameHash(std::span<const std::uint8_t> frame) {
    return static_cast<std::uint16_t>(frame[2] << 8 | frame[3]);
}

// Value decoders over a checked frame's data bytes; Null where the data does not fit the type.
TVariant DecodeOwenInteger(std::span<const std::uint8_t> data, bool isUnsigned);
TVariant DecodeOwenFloat32(std::span<const std::uint8_t> data);
TVariant DecodeOwenBool(std::span<const std::uint8_t> data);
// The device sends texts last character first, in the project code page, up to a zero byte.
TVariant DecodeOwenString(std::span<const std::uint8_t> data);

// Text of a network error code (the first data byte of a reply to another parameter).
std::string DecodeOwenNetError(std::uint8_t code);

}  // namespace orvik
