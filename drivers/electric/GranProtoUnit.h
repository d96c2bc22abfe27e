#pragma once
// The Gran-Electro meters' binary protocol, without I/O: requests of 8 bytes (address, command,
// parameter code, offset, tariff, correction), the password and time-setting requests, the answer
// check and the decoders of the answers' data. The CRC is the Modbus one sent high byte first.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "foundation/DateTimeUnit.h"
#include "foundation/Variants.h"

namespace orvik {

namespace GranProtoTexts {
inline constexpr const char* UnknownFunction = "Неизвестная функция";
inline constexpr const char* UnknownParameter = "Неизвестный параметр";
inline constexpr const char* BadArgument = "Ошибочный аргуменнт";
inline constexpr const char* Unauthorized = "Несанкционированный доступ";
inline constexpr const char* BlockDamaged = "Блок поврежден";
inline constexpr const char* MemoryError = "Ошибка памяти";
inline constexpr const char* MeterBusy = "Счетчик занят";
inline constexpr const char* UnknownCode = "Неизвестный код: %u";
// Answer check.
inline constexpr const char* NoAnswer = "Устройство не отвечает";
inline constexpr const char* TooShort = "Некорректный пакет, размер меньше минимального %d < %d";
inline constexpr const char* CRCMismatch = "Несовпадение контрольной суммы";
inline constexpr const char* OtherAddress = "Пришел ответ от устройства с другим номером!";
inline constexpr const char* CommandMismatch = "Несовпадение кодов команды в запросе и ответе!";
inline constexpr const char* CodeMismatch = "Несовпадение кодов параметров в запросе и ответе!";
inline constexpr const char* ErrorAnswer = "Устройство ответило кодом ошибки \"%s\"!";
}  // namespace GranProtoTexts

// Commands and the codes the driver itself relies on.
inline constexpr std::uint8_t GranCmdRead = 0x03;
inline constexpr std::uint8_t GranCmdReadCurrent = 0x04;
inline constexpr std::uint8_t GranCmdWriteTime = 0x10;
inline constexpr std::uint8_t GranCmdPassword = 0x1F;
inline constexpr std::uint8_t GranCodeVersion = 0x14;
inline constexpr std::uint8_t GranCodeKpr = 0x18;
inline constexpr std::uint8_t GranCodeKi = 0x19;
inline constexpr std::uint8_t GranCodeKu = 0x1A;
inline constexpr std::uint8_t GranCodeKiFloat = 0x32;
inline constexpr std::uint8_t GranCodeKuFloat = 0x33;
inline constexpr std::uint8_t GranCodeDateTime = 0x20;
inline constexpr std::size_t GranMinAnswerSize = 6;  // header of 4, CRC of 2
inline constexpr std::size_t GranPasswordSize = 8;

// The Modbus CRC-16 with its bytes swapped: stored little-endian it puts the high byte first.
std::uint16_t CalcCRC(std::span<const std::uint8_t> data);
// Length of the frame's data without the CRC (sent high byte first); 0 for a frame below 2 bytes or
// without a valid CRC.
std::size_t CheckCRC(std::span<const std::uint8_t> packet);
std::string GranErrorToString(unsigned code);

// The bytes followed by their CRC, high byte first.
std::vector<std::uint8_t> WithGranCRC(std::span<const std::uint8_t> bytes);
std::array<std::uint8_t, 8> MakeGranRequest(std::uint8_t id, std::uint8_t command, std::uint8_t code,
                                            std::uint8_t offset = 0, std::uint8_t tariff = 0,
                                            std::uint8_t correction = 0);
// The password in the project code page; only its first 8 bytes fit, shorter ones are padded with 0.
std::array<std::uint8_t, 14> MakeGranPasswordRequest(std::uint8_t id, const std::string& password);

// Byte 3 of the time request.
enum class TGranTimeAction : std::uint8_t { Correct = 0, Synchronise = 1, Set = 2 };
struct TGranClock {
    unsigned Second = 0, Minute = 0, Hour = 0, Day = 1, Month = 1, Year = 2000;
};
// 12 bytes with the time (binary second, minute, hour, day, month, year - 2000) for Correct and Set,
// 6 bytes for Synchronise.
std::vector<std::uint8_t> MakeGranTimeRequest(std::uint8_t id, TGranTimeAction action,
                                              const TGranClock& time);

// A checked answer. Data is the part after the 4 header bytes and before the CRC.
struct TGranResponse {
    std::vector<std::uint8_t> Data;
    std::uint16_t Quality = 24;
    std::uint8_t Status = 0;
    bool Failed = true;
    bool NoRepeat = false;  // the meter refused: asking again is no use
    std::string Message;    // why the answer is not good; empty when it is
};
TGranResponse CheckGranAnswer(std::span<const std::uint8_t> answer, std::uint8_t id, std::uint8_t command,
                              std::uint8_t code);

// ---- data decoders (little-endian) ----

// The version text ("3.24") up to a zero byte and its number with "." as the separator; raises when
// the text is no number.
std::pair<std::string, double> DecodeGranVersion(std::span<const std::uint8_t> data);
struct TGranKpr {
    std::uint32_t Kpr = 0;
    std::uint16_t Ke = 0;
};
TGranKpr DecodeGranKpr(std::span<const std::uint8_t> data);  // 8 bytes
// A transformer ratio of 4 bytes: a float or an unsigned integer.
double DecodeGranRatio(std::span<const std::uint8_t> data, bool asFloat);
// A value of the variant type at index: single, byte, word or 32-bit unsigned.
enum class TGranFit { Value, Outside, OtherType };
// Outside: the value does not fit the data; OtherType: a type the meter does not send (value unset).
TGranFit DecodeGranMixed(std::span<const std::uint8_t> data, TVarType type, int index, TVariant& value);
// The bytes up to the first zero, from the project code page.
std::string DecodeGranText(std::span<const std::uint8_t> data);
// Second, minute, hour, day, month, year - 2000.
TGranClock DecodeGranClock(std::span<const std::uint8_t> data);
// Raises when the clock is no date.
TDateTime GranClockToDateTime(const TGranClock& clock);
// Raw 32-bit value at index x KU x KI x Ke / 1000; nullopt when it does not fit the 16 bytes.
std::optional<double> DecodeGranEnergy(std::span<const std::uint8_t> data, int index, double ku, double ki,
                                       double ke);

}  // namespace orvik
