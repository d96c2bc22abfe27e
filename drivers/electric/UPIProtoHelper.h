#pragma once
// The UPI protocol of the USPD data concentrator, without I/O: request and answer frames, the CRC,
// the process-wide control code that pairs an answer with its request, the status texts, the
// structural answer check, and the request and answer bodies of the functions the driver uses.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "foundation/DateTimeUnit.h"

namespace orvik {

namespace UPITexts {
// Status texts ("даные" as the device's documentation has always spelt it).
inline constexpr const char* Status0 = "Ответ полный и достоверный";
inline constexpr const char* Status1 = "Ответ неполный, отсутствуют некоторые данные";
inline constexpr const char* Status2 = "Запрашиваемые даные не готовы";
inline constexpr const char* Status3 = "Функция не поддерживается";
inline constexpr const char* Status4 = "Для выполнения функции необходимо открытие доступа к УСПД";
inline constexpr const char* Status5 = "Данные не достоверны, не проходит контроль ОЗУ(ПЗУ)";
inline constexpr const char* Status6 = "Доступ открыт";
inline constexpr const char* Status7 = "Неверный пароль";
inline constexpr const char* Status8 = "Ошибка задания параметров";
inline constexpr const char* Status9 = "Транзит открыт";
inline constexpr const char* Status10 = "Транзит временно не возможен, устройство занято";
inline constexpr const char* StatusUnknown = "Неизвестное значение кода достоверности - %u";
// Answer check.
inline constexpr const char* NoAnswer = "Устройство не отвечает";
inline constexpr const char* TooShort = "Некорректный пакет, размер меньше минимального %d < %d";
// Hexadecimal in upper case, as the texts have always shown the bytes.
inline constexpr const char* BadLeader = "Лидер байт \"%X\" не равен %X";
inline constexpr const char* BadLength =
    "Некорректный пакет, количество байт %d не соотвествует указанному в пакете %u";
inline constexpr const char* BadCRC = "Несовпадение контрольной суммы";
inline constexpr const char* OtherAddress = "Пришел ответ от устройства с другим номером!";
inline constexpr const char* OtherFunction = "Несовпадение кодов функций в запросе и ответе!";
inline constexpr const char* OtherControlCode = "Несовпадение контрольного кода пакета!";
inline constexpr const char* ErrorStatus = "Устройство ответило кодом ошибки \"%s\"!";
}  // namespace UPITexts

inline constexpr std::uint8_t UPIRequestStart = 0x55;
inline constexpr std::uint8_t UPIAnswerStart = 0xC3;
inline constexpr std::size_t UPIRequestOverhead = 10;  // header 6, control code 2, CRC 2
inline constexpr std::size_t UPIAnswerOverhead = 16;   // header 6, status and time 6, control code 2, CRC 2

inline constexpr std::uint16_t UPIFuncTime = 0x0001;
inline constexpr std::uint16_t UPIFuncDayCounters = 0x0040;
inline constexpr std::uint16_t UPIFuncMonthCounters = 0x0042;
inline constexpr std::uint16_t UPIFuncMonthStartCounters = 0x0080;
inline constexpr std::uint16_t UPIFuncFromResetCounters = 0x0085;
inline constexpr std::uint16_t UPIFuncInfo = 0x00D0;
inline constexpr std::uint16_t UPIFuncMeterTypes = 0x00D1;
inline constexpr std::uint16_t UPIFuncMeters = 0x00D2;
inline constexpr std::uint16_t UPIFuncChannels = 0x00D3;
inline constexpr std::uint16_t UPIFuncPassword = 0x00E0;
inline constexpr std::uint16_t UPIFuncCurrentValues = 0x00F1;

inline constexpr std::uint8_t UPIStatusFull = 0;
inline constexpr std::uint8_t UPIStatusPartial = 1;
inline constexpr std::uint8_t UPIStatusNeedAccess = 4;
inline constexpr std::uint8_t UPIStatusAccessOpen = 6;

// The next control code of the process: 1 first, after 65535 comes 0. Any thread may draw.
std::uint16_t GetCmdCounter();

// Class-level frame operations; never instantiated.
class TUPIProtoHelper {
public:
    TUPIProtoHelper() = delete;
    // Start byte, address, the frame's length (its current size) and the function into the first
    // six bytes; the frame must already have its final size (at least 6 bytes).
    static void FillHeader(std::uint8_t address, std::uint16_t func, std::span<std::uint8_t> frame);
    // A fresh request takes the next control code into controlCode, a repeat keeps it; then the
    // control code and the CRC close the frame (at least 4 bytes).
    static void FillFooter(std::span<std::uint8_t> frame, std::uint16_t& controlCode, bool repeat);
    static std::uint16_t CalcCRC(std::span<const std::uint8_t> data);
    // Length of the longest prefix that ends in its valid CRC; 0 when none.
    static std::size_t CheckCRC(std::span<const std::uint8_t> data);
    static std::string ErrorToString(std::uint8_t status);
};

// A whole request: header, body, control code and CRC.
std::vector<std::uint8_t> MakeUPIRequest(std::uint8_t address, std::uint16_t func,
                                         std::span<const std::uint8_t> body, std::uint16_t& controlCode,
                                         bool repeat);

// An answer as its check leaves it.
struct TUPIResponse {
    std::vector<std::uint8_t> Data;  // the body; empty when there is none or the answer failed
    TDateTime DT;                    // the answer's time stamp, or the local time now
    std::uint16_t Quality = 0;
    std::uint8_t Status = 0;
    bool Failed = true;  // until the frame passed every structural test
};

enum class TUPICheck {
    ucOk,
    ucNoAnswer,
    ucTooShort,
    ucBadLeader,
    ucBadLength,
    ucBadCRC,
    ucOtherAddress,
    ucOtherFunction,
    ucOtherControlCode,
    ucErrorStatus
};

struct TUPICheckResult {
    TUPIResponse Response;
    TUPICheck Result = TUPICheck::ucNoAnswer;
    std::uint16_t Quality = 0;  // 192 for an answer status, 12 or 24 for a failure
    std::string Message;        // empty when the answer is good
};

// The answer check in its fixed order; the first failing test decides.
TUPICheckResult CheckUPIAnswer(std::span<const std::uint8_t> answer, std::uint8_t address, std::uint16_t func,
                               std::uint16_t controlCode);

// ---- bodies ----

inline constexpr std::size_t UPIPasswordSize = 8;
inline constexpr std::size_t UPIInfoSize = 82;
inline constexpr std::size_t UPITimeSize = 6;
inline constexpr std::size_t UPIInfoFieldCount = 10;
inline constexpr std::size_t UPIFromResetRecordSize = 10;

// The first 8 bytes of the password in the 8-bit code page, zero-padded.
std::array<std::uint8_t, UPIPasswordSize> MakeUPIPasswordBody(const std::string& password);

// The information fields in answer order (two texts, a 32-bit serial, seven 16-bit counts); a field
// the body does not hold whole is missing.
struct TUPIInfo {
    std::optional<std::string> Info, Object;
    std::optional<std::uint32_t> Serial;
    std::array<std::optional<std::uint16_t>, 7> Counts;  // version .. longest answer
};
TUPIInfo DecodeUPIInfo(std::span<const std::uint8_t> body);

// The date-time of second, minute, hour, day, month, year - 2000; none when they are no date.
std::optional<TDateTime> DecodeUPIDateTime(std::span<const std::uint8_t, 6> bytes);

// Request bodies of the value functions; 16-bit numbers big-endian.
std::vector<std::uint8_t> MakeUPICurrentValuesBody(std::uint16_t meter, std::uint64_t mask);
std::vector<std::uint8_t> MakeUPIFromResetBody(std::uint16_t firstChannel, std::uint16_t count,
                                               std::uint8_t tariff);
std::vector<std::uint8_t> MakeUPICounterBody(std::uint16_t firstChannel, std::uint16_t count,
                                             std::uint16_t dataIndex, std::uint8_t tariff);

// The big-endian float at index (4 bytes each); none past the body.
std::optional<float> UPIFloatAt(std::span<const std::uint8_t> body, std::size_t index);
struct TUPIFromResetValue {
    float Value = 0;
    std::optional<TDateTime> Time;  // none when the record's stamp is no date
};
// The from-reset record at index; none past the body.
std::optional<TUPIFromResetValue> UPIFromResetAt(std::span<const std::uint8_t> body, std::size_t index);

// Items per value request for the longest answer P: with P below 20 (or unknown, 0) one; else
// (P - 16) div itemSize, at least 1 and, for parameter masks, at most 64.
std::uint32_t UPIItemsPerRequest(std::uint32_t longestAnswer, std::uint32_t itemSize, std::uint32_t limit);

}  // namespace orvik
