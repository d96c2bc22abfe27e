#pragma once
// WAKE serial framing: FEND, address with bit 7 set, command, length, data, CRC-8; every byte after
// the leading FEND stuffed. Building a request and checking an answer are pure functions over bytes.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace orvik {

namespace WakeTexts {
inline constexpr const char* Stuffing = "Некорректная последовательность в символах стаффинга!";
inline constexpr const char* CRC = "Несовпадение контрольной суммы!";
inline constexpr const char* OtherAddress = "Пришёл ответ от устройства с другим номером!";
inline constexpr const char* OtherCommand = "Несовпадение кодов комманд в запросе и ответе!";
inline constexpr const char* Size = "Несоответствие размера принятых данных с размером указанным в пакете!";
// The letters the echo command carries, sent with a terminating zero.
inline constexpr const char* EchoText = "ORVIK";
}  // namespace WakeTexts

inline constexpr std::uint8_t WakeFEND = 0xC0;
inline constexpr std::uint8_t WakeFESC = 0xDB;
inline constexpr std::uint8_t WakeTFEND = 0xDC;
inline constexpr std::uint8_t WakeTFESC = 0xDD;
inline constexpr std::uint8_t WakeCRCInit = 0xDE;
inline constexpr std::size_t WakeOverhead = 5;  // FEND, address, command, length, CRC

inline constexpr std::uint8_t WakeCmdEcho = 2;
inline constexpr std::uint8_t WakeCmdInfo = 3;
inline constexpr std::uint8_t WakeCmdWord = 5;

// CRC-8 (x^8 + x^5 + x^4 + 1, least significant bit first) from 0xDE over the bytes as given.
std::uint8_t WakeCRC8(std::span<const std::uint8_t> bytes);
// The request on the wire: address goes out with bit 7 set, the CRC takes it without.
std::vector<std::uint8_t> MakeWakeFrame(std::uint8_t address, std::uint8_t command,
                                        std::span<const std::uint8_t> data);
// The six data bytes of the echo request.
std::vector<std::uint8_t> WakeEchoData();

enum class TWakeCheck { wcOk, wcStuffing, wcCRC, wcAddress, wcCommand, wcSize };
const char* WakeCheckText(TWakeCheck check);

struct TWakeAnswer {
    TWakeCheck Result = TWakeCheck::wcStuffing;
    std::vector<std::uint8_t> Frame;  // unstuffed, from FEND through CRC (set when accepted)
    std::span<const std::uint8_t> Data() const {
        return std::span(Frame).subspan(4, Frame.size() - WakeOverhead);
    }
};
// Bytes before the first FEND are noise and skipped; the address is compared in bits 0..6.
TWakeAnswer CheckWakeAnswer(std::span<const std::uint8_t> received, std::uint8_t address,
                            std::uint8_t command);

// Zero-terminated 8-bit text bounded by the data: a text without its zero ends with the data.
std::string WakeDataText(std::span<const std::uint8_t> data);

}  // namespace orvik
