#pragma once
// The Televac gauge protocol: a 5-byte request (start code, address digit, command letter, mode
// digit, carriage return) and an 8-byte reply (start code, address digit, "S" or "N", four data
// characters, carriage return), with no checksum. Pure functions over bytes; no I/O.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "foundation/Variants.h"

namespace orvik {

namespace TelevacTexts {
inline constexpr const char* LengthMismatch =
    "Несоответствие длины принятого пакета, ожидается %u, принято %u байт";
inline constexpr const char* BadFormat = "Некорректный формат пакета";
inline constexpr const char* OtherAddress = "Чужой пакет, ожидается %u, поступил %u";
inline constexpr const char* UnknownError = "Неизвестный код ошибки: %u";
}  // namespace TelevacTexts

inline constexpr std::size_t TelevacRequestSize = 5;
inline constexpr std::size_t TelevacReplySize = 8;
inline constexpr std::uint8_t TelevacStateReply = 'S';
inline constexpr std::uint8_t TelevacErrorReply = 'N';

std::array<std::uint8_t, TelevacRequestSize> MakeTelevacRequest(std::uint8_t startCode, std::uint8_t address,
                                                                std::uint8_t command, std::uint8_t mode);

enum class TTelevacCheck { tcOk, tcShort, tcBadFormat, tcOtherAddress };
struct TTelevacReply {
    TTelevacCheck Result = TTelevacCheck::tcShort;
    std::array<std::uint8_t, TelevacReplySize> Frame{};  // the reply from its start code (tcOk)
    std::size_t Remaining = 0;                           // bytes from the start code on
    std::uint8_t Address = 0;                            // address the reply carries (tcOtherAddress)
    // The log text of a refused reply.
    std::string Message(std::uint8_t expected) const;
};
// Skips bytes before the start code, then checks length, end and address.
TTelevacReply CheckTelevacReply(std::span<const std::uint8_t> bytes, std::uint8_t startCode,
                                std::uint8_t address);

// Text of an error reply's code (its byte 6).
std::string TelevacErrorText(std::uint8_t code);

// Data characters d0..d3 of a state reply by mode. Mode "1": pressure (d0.d1 x 10^(+-d3), negative
// when d2 is "0"); "2", "6": d3 is "1"; "5", "7": the character at the offset is "1"; "8", "9": the
// four characters as text. Null for a mode without decoding (TelevacModeKnown false).
bool TelevacModeKnown(std::uint8_t mode);
TVariant DecodeTelevacState(std::uint8_t mode, std::span<const std::uint8_t, 4> data, std::uint8_t offset);

}  // namespace orvik
