#pragma once
// Frame helpers every Modbus-framed driver shares: the Modbus CRC-16 and the RTU frame operations
// built on it, the request and answer framing of Modbus RTU and Modbus TCP, the process-wide Modbus
// TCP transaction counter, exception-code texts and the hexadecimal address parser of the tag form.
// Pure functions over caller-owned bytes.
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
// Every prefix length that ends in its own valid CRC, shortest first: a protocol whose valid frame
// may be followed by bytes that still close a CRC (0x00 after a CRC ending in 0x00 ...) picks the
// one its request expects.
std::vector<std::size_t> GetModbusCRCPrefixLengths(std::span<const std::uint8_t> received);

// The next Modbus TCP transaction id: 0, 1, ..., 0xFFFE, 0, ... (0xFFFF is never issued). Shared by
// every driver of the process and safe from any thread.
std::uint16_t GetModbusTCPID();

// ---- request and answer framing ----
// RTU frames are the PDU (unit id first) followed by its CRC; Modbus TCP frames are the PDU behind
// the six-byte MBAP header: transaction id, protocol 0, length of the PDU. The transaction id goes
// out low byte first, as this system always sent it.

namespace ModbusFrameTexts {
inline constexpr const char* CRCMismatch = "Несовпадение контрольной суммы!";
inline constexpr const char* TCPIdMismatch = "Несовпадение идентификаторов Modbus TCP пакетов!";
inline constexpr const char* PacketTooSmall = "Слишком маленький пакет с данными!";
inline constexpr const char* TCPLengthMismatch = "Несоответствие размера данных размеру в Modbus TCP пакете!";
// Raised when a request does not fit the caller's buffer or names no write function.
inline constexpr const char* NoRoomForCRC = "No room for the CRC after %u bytes in a buffer of %u";
inline constexpr const char* NoRoomForRead = "No room for a Modbus read request";
inline constexpr const char* WriteTooLarge = "Modbus write of %u items does not fit one request";
inline constexpr const char* NotWriteFunction = "Modbus function %u is no write";
}  // namespace ModbusFrameTexts

inline constexpr std::size_t ModbusWriteBuffSize = 300;  // buffer of one write request
inline constexpr std::size_t ModbusTCPHeaderSize = 6;

// Where the Modbus packet (unit id, function code, data) lies in an answer, or why there is none.
struct TModbusPacket {
    std::size_t Offset = 0;
    std::size_t Length = 0;
    const char* Error = nullptr;  // one of ModbusFrameTexts; null when the packet is there
    explicit operator bool() const { return Error == nullptr; }
};

// The length an answer will have, from what has arrived (0 while that is not known yet).
using TModbusAnswerLengthRule = std::size_t (*)(std::span<const std::uint8_t> received);

enum class TModbusFramingKind : std::uint8_t { RTU, TCP };

// A framing as one value: a device picks the one its channel carries and hands it to every request
// and answer step, which then never ask which framing it is.
struct TModbusFraming {
    TModbusFramingKind Kind;
    std::size_t HeaderLength;    // bytes in front of the PDU
    std::size_t ChecksumLength;  // bytes behind it
    // Puts the header and the checksum around the pduLength bytes that stand at HeaderLength in the
    // buffer; the frame's length. Raises when the buffer has no room for the checksum.
    std::size_t (*FinishRequest)(std::span<std::uint8_t> buffer, std::uint16_t tcpId, std::size_t pduLength);
    // The packet of an answer to the request with that id (see GetModbusPacket).
    TModbusPacket (*FindPacket)(std::span<const std::uint8_t> answer, std::uint16_t tcpId, bool ignoreLength);
    // The packet of a reserve-channel probe answer (see GetModbusProbePacket).
    std::span<const std::uint8_t> (*FindProbePacket)(std::span<const std::uint8_t> answer,
                                                     std::uint16_t tcpId, bool ignoreLength);
    // How the channel knows an answer is complete; null: at the first silence.
    TModbusAnswerLengthRule AnswerLength;
};
extern const TModbusFraming ModbusRTUFraming;
extern const TModbusFraming ModbusTCPFraming;

// A read request (functions 1 to 4) into the buffer; its length (8 RTU, 12 Modbus TCP). Raises when
// the buffer holds less than 12 bytes.
std::size_t MakeModbusReadRequest(std::span<std::uint8_t> buffer, const TModbusFraming& framing,
                                  std::uint16_t tcpId, std::uint8_t unit, std::uint8_t function,
                                  std::uint16_t start, std::uint16_t count);
// A write request (functions 5, 6, 15, 16) from the block's write buffer (missing bytes count as 0).
// Function 5 sends FF 00 when the first coil bit of the buffer is set. Raises for another function
// or a quantity whose bytes do not fit the request.
std::vector<std::uint8_t> MakeModbusWriteRequest(const TModbusFraming& framing, std::uint16_t tcpId,
                                                 std::uint8_t unit, std::uint8_t function,
                                                 std::uint16_t start, std::uint16_t count,
                                                 std::span<const std::uint8_t> writeBuff);

// The first two bytes of a frame read high byte first (0 for a shorter frame): the key the task
// pool matches Modbus TCP answers by.
std::uint16_t GetModbusFrameTCPID(std::span<const std::uint8_t> frame);

// The length a Modbus TCP answer will have once its MBAP length field has arrived (0 before): the
// channel waits for it across pauses between TCP segments instead of taking the first silence as
// the end.
std::size_t GetModbusTCPAnswerLength(std::span<const std::uint8_t> received);
// The answer-length rule of a request's task: RTU frames, and Modbus TCP devices whose length field
// is not to be trusted, end at silence (no rule).
TModbusAnswerLengthRule GetModbusAnswerLengthRule(const TModbusFraming& framing, bool ignoreLength);

// RTU: the longest prefix with a valid CRC. Modbus TCP: the transaction id (its two bytes as sent),
// then the MBAP length unless ignoreLength. Every packet has at least unit id, function code and one
// byte more, so no check of it reads past the answer.
TModbusPacket GetModbusPacket(std::span<const std::uint8_t> answer, const TModbusFraming& framing,
                              std::uint16_t tcpId, bool ignoreLength);
// The stricter framing of a reserve-channel probe answer: RTU, the whole answer carries its CRC;
// Modbus TCP, the id matches and (unless ignoreLength) the MBAP length is exactly the rest. The
// packet behind the framing; empty when the framing is refused.
std::span<const std::uint8_t> GetModbusProbePacket(std::span<const std::uint8_t> answer,
                                                   const TModbusFraming& framing, std::uint16_t tcpId,
                                                   bool ignoreLength);

// Text of a Modbus exception code ("ILLEGAL DATA ADDRESS (2)"; the bare number for unknown codes).
std::string DecodeModbusErrorCode(std::uint8_t code);

inline constexpr const char* SHexTooLong = "Количество символов в строке не должно быть более 4";
inline constexpr const char* SHexBadChar = "Некорректный символ: %c";

// Up to four hexadecimal digits to a number ("" gives 0). Raises EConvertError with SHexTooLong or
// SHexBadChar.
std::uint16_t StringHexToWord(std::string_view text);

}  // namespace orvik
