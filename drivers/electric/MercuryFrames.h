#pragma once
// The Mercury 230 meter protocol as pure functions over bytes: the request frames (address,
// command, parameters, Modbus CRC-16), the answer check and the decoders of the answers to the
// commands 4 (clock and journals), 5 (energy arrays) and 8 (parameters and instantaneous values).
// No I/O and no clock: the device hands in the bytes and applies what comes out to its tags.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/DateTimeUnit.h"
#include "foundation/Variants.h"

namespace orvik {

class TModbusSpace;

namespace MercuryTexts {
inline constexpr const char* BadChecksum = "Несовпадение контрольной суммы!";
inline constexpr const char* OtherDevice = "Пришел ответ от устройства с другим номером!";
// Error statuses of a status answer, by code 1 to 5; others take UnknownError with the code.
inline constexpr const char* BadCommand = "Недопустимая команда или параметр";
inline constexpr const char* InternalError = "Внутренняя ошибка счетчика";
inline constexpr const char* AccessDenied = "Не достаточен уровень доступа";
inline constexpr const char* ClockCorrected = "Часы уже корректировались";
inline constexpr const char* SessionClosed = "Не открыт канал связи";
inline constexpr const char* UnknownError = "Неизвестная ошибка, код: %d";
// The day-of-week text of the meter's clock, 1 Monday to 7 Sunday.
inline constexpr const char* Days[7] = {"Понедельник", "Вторник", "Среда",      "Четверг",
                                        "Пятница",     "Суббота", "Воскресенье"};
inline constexpr const char* Interfaces[4] = {"CAN", "RS-485", "резерв", "нет"};
}  // namespace MercuryTexts

// Error status codes the driver acts on.
inline constexpr std::uint8_t MercuryStatusBadCommand = 1;
inline constexpr std::uint8_t MercuryStatusSessionClosed = 5;
inline constexpr std::uint16_t MercuryNoSubParam = 0xFFFF;

// The message of an error status (low four bits of a status answer's second byte), 1 to 15.
std::string MercuryErrorText(std::uint8_t code);

// ---- requests: the bytes before the CRC are built here, the CRC appended ----

std::vector<std::uint8_t> MakeMercuryTest(std::uint8_t address);
// level is the access level on the wire (1 user, 2 administrator). Digit form: each of six
// characters as its digit value (code minus 0x30); character form: the characters' bytes in the
// 8-bit code page. Missing characters of a short password are sent as 0.
std::vector<std::uint8_t> MakeMercuryOpen(std::uint8_t address, std::uint8_t level, std::string_view password,
                                          bool digits);
std::vector<std::uint8_t> MakeMercuryFix(std::uint8_t address);
// Each of second, minute and hour goes out in BCD.
std::vector<std::uint8_t> MakeMercuryCorrectTime(std::uint8_t address, std::uint8_t second,
                                                 std::uint8_t minute, std::uint8_t hour);
// powerCmd 1 switches the load on (0 on the wire), anything else off (1).
std::vector<std::uint8_t> MakeMercuryPower(std::uint8_t address, std::uint8_t powerCmd);
// A read of commands 4, 5 and 8: the sub-parameter's low byte follows unless it is MercuryNoSubParam.
std::vector<std::uint8_t> MakeMercuryRead(std::uint8_t address, std::uint8_t cmd, std::uint8_t param,
                                          std::uint16_t subParam);

// A read of the power profile in memory 3: count bytes from a 17-bit address (bit 16 rides in bit 7
// of the memory byte).
std::vector<std::uint8_t> MakeMercuryReadMemory(std::uint8_t address, std::uint32_t memoryAddress,
                                                std::uint8_t count);

// ---- answers ----

// The data lengths (bytes after the address) the decoder of a read takes; empty when it takes any.
std::vector<std::size_t> MercuryDataLengths(std::uint8_t cmd, std::uint8_t param, std::uint16_t subParam);

struct TMercuryFrame {
    std::size_t Length = 0;       // the answer without its CRC; 0 when refused
    const char* Error = nullptr;  // MercuryTexts::BadChecksum or OtherDevice when refused
};
// After a valid frame each further 0x00 may still close a CRC, so of the prefixes that end in a
// valid CRC the longest one whose length the request expects is taken: 2 (a status answer) or 1
// plus one of dataLengths (anyData: every length is expected); with none of them, the longest.
// An id other than 0 must be the answer's first byte.
TMercuryFrame CheckMercuryFrame(std::span<const std::uint8_t> answer, std::uint8_t id,
                                std::span<const std::size_t> dataLengths, bool anyData);

// Where a tag's value lies in an answer, as its catalogue entry says.
struct TMercuryTagPlace {
    std::uint8_t Index = 0;
    std::uint8_t SubIndex = 0;
};

// What a decoder gives back. Values has one entry per tag: nullopt leaves the tag as it is, a Null
// variant clears it.
struct TMercuryDecoded {
    std::uint16_t Quality = 24;
    bool Bad = false;  // a wrong length: counted as a bad packet
    std::vector<std::optional<TVariant>> Values;
    bool DisableBlock = false;             // read once per run
    std::optional<std::uint32_t> Version;  // firmware version as major << 16 | minor << 8 | build
    std::optional<bool> PowerLoss;         // the meter keeps a loss profile
    bool ProfileTimeInvalid = false;       // the power profile's last-record time did not decode
};

// The ratios in effect (1 and 1 when values are taken as reported).
struct TMercuryRatios {
    double Ki = 1.0;
    double Ku = 1.0;
};

// Decodes the data (the answer after the address, without CRC) of a read of the block
// (cmd, param, subParam). version is the firmware version known so far (for the profile pointer);
// space is scratch for the byte reordering.
TMercuryDecoded DecodeMercuryAnswer(std::uint8_t cmd, std::uint8_t param, std::uint16_t subParam,
                                    std::span<const std::uint8_t> data,
                                    std::span<const TMercuryTagPlace> tags, const TMercuryRatios& ratios,
                                    std::uint32_t version, TModbusSpace& space);

// One power-profile record as it is read (15 bytes; records lie 16 bytes apart in memory).
inline constexpr std::size_t MercuryProfileRecordSize = 15;
inline constexpr std::size_t MercuryProfileRecordStep = 16;
inline constexpr std::uint16_t MercuryNoCount = 0xFFFF;
struct TMercuryProfileRecord {
    std::optional<TDateTime> Time;  // none when the BCD stamp is no date
    bool Trusted = true;            // status bit 1 clear
    std::uint8_t Duration = 0;      // the period in minutes
    // The 16-bit count at a byte offset of the record (7 P+, 9 P-, 11 Q+, 13 Q-).
    std::uint16_t Count(std::size_t offset) const;
    std::uint8_t Bytes[MercuryProfileRecordSize] = {};
};
// record holds at least MercuryProfileRecordSize bytes.
TMercuryProfileRecord DecodeMercuryProfileRecord(std::span<const std::uint8_t> record);

}  // namespace orvik
