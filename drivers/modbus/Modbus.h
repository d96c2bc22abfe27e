#pragma once
// Frame helpers every Modbus-framed driver shares: the Modbus CRC-16 and the RTU frame operations
// built on it, the process-wide Modbus TCP transaction counter, exception-code texts and the
// hexadecimal address parser of the tag form. Pure functions over caller-owned bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvik {

// The Modbus CRC-16 (reflected 0xA001, start 0xFFFF) of the bytes; its low byte goes on the wire
// first.
std::uint16_t CRC16(std::span<const std::uint8_t> data);

// Writes the CRC of the first length bytes into bytes length and length + 1 (low byte first) and
// returns length + 2. Raises when the buffer has no room for the two CRC bytes.
std::size_t MakeModbusRTUPacket(std::span<std::uint8_t> buffer, std::size_t length);
// The frame: the PDU followed by its CRC.
std::vector<std::uint8_t> MakeModbusRTUPacket(std::span<const std::uint8_t> pdu);

// True when the frame has at least 3 bytes and ends in the CRC of the bytes before the last two.
bool CheckModbusCRC(std::span<const std::uint8_t> frame);
// Length of the longest prefix that ends in its own valid CRC (the two CRC bytes included); 0 when
// there is none. Stray bytes after a valid frame do not spoil it.
std::size_t GetCheckModbusCRC(std::span<const std::uint8_t> received);

// The next Modbus TCP transaction id: 0, 1, ..., 0xFFFE, 0, ... (0xFFFF is never issued). Shared by
// every driver of the process and safe from any thread.
std::uint16_t GetModbusTCPID();

// Text of a Modbus exception code ("ILLEGAL DATA ADDRESS (2)"; the bare number for unknown codes).
std::string DecodeModbusErrorCode(std::uint8_t code);

inline constexpr const char* SHexTooLong = "Количество символов в строке не должно быть более 4";
inline constexpr const char* SHexBadChar = "Некорректный символ: %c";

// Up to four hexadecimal digits to a number ("" gives 0). Raises EConvertError with SHexTooLong or
// SHexBadChar.
std::uint16_t StringHexToWord(std::string_view text);

}  // namespace orvik
