#pragma once
// The SET-4TM / PSCh-4TM / SEB-1TM meter protocol as pure functions over bytes: the address part
// (one byte, or 0xFC and four bytes), the request frames with their Modbus CRC-16, the answer check
// that strips the address, the error texts and the decoders of the answers to the commands 5 and 10
// (energy), 8 (parameters and values) and 9 (journal records). No I/O and no clock: the device
// hands in the bytes and its scale values and applies what comes out to its tags.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Variants.h"

namespace orvik {

class TModbusSpace;

namespace SetTexts {
inline constexpr const char* BadChecksum = "Несовпадение контрольной суммы!";
inline constexpr const char* OtherDevice = "Пришел ответ от устройства с другим номером!";
// Error answers by code 1 to 8; 9 to 15 take UnknownError with the code.
inline constexpr const char* Errors[8] = {
    "Недопустимая команда или параметр",
    "Внутренняя ошибка счетчика",
    "Не достаточен уровень доступа",
    "Часы уже корректировались",
    "Не открыт канал связи",
    "Повторить запрос",
    "Не готов результат измерения",
    "Счетчик занят аналогичным процессом",
};
inline constexpr const char* UnknownError = "Неизвестная ошибка, код: %d";
}  // namespace SetTexts

inline constexpr std::uint8_t SetErrorBadCommand = 1;
inline constexpr std::uint8_t SetErrorSessionClosed = 5;
inline constexpr std::uint16_t SetNoSubParam = 0xFFFF;
inline constexpr std::uint8_t SetExtendedMark = 0xFC;

// Device types of the family: 25 to 40. A model set is a 16-bit mask, bit (type - 25).
inline constexpr int SetFirstType = 25;
inline constexpr int SetLastType = 40;
constexpr bool SetModelIn(std::uint16_t mask, int type) {
    return type >= SetFirstType && type <= SetLastType && ((mask >> (type - SetFirstType)) & 1) != 0;
}

// The message of an error answer (low four bits of the byte after the address), 1 to 15.
std::string SetErrorText(std::uint8_t code);

// ---- requests: the address part, the body, the CRC ----

// One byte (the address's low 8 bits), or 0xFC and the 32-bit address most significant first.
std::vector<std::uint8_t> MakeSetAddress(std::uint32_t address, bool extended);
std::vector<std::uint8_t> MakeSetFrame(std::uint32_t address, bool extended,
                                       std::span<const std::uint8_t> body);

std::vector<std::uint8_t> MakeSetTest(std::uint32_t address, bool extended);
// The password's first six bytes in the 8-bit code page, zero-filled to six.
std::vector<std::uint8_t> MakeSetOpen(std::uint32_t address, bool extended, std::string_view password);
std::vector<std::uint8_t> MakeSetFix(std::uint32_t address, bool extended);
// Each of second, minute and hour goes out in BCD.
std::vector<std::uint8_t> MakeSetCorrectTime(std::uint32_t address, bool extended, std::uint8_t second,
                                             std::uint8_t minute, std::uint8_t hour);
// The mask byte of an energy read (command 10): one pulse count for P 10 and 11, eight registers for
// the types 33 to 35, else four.
std::uint8_t SetEnergyMask(int type, std::uint8_t param);
// A poll request of commands 5, 8, 9 and 10 by the block's command, P and S; any other command
// carries no bytes after the address.
std::vector<std::uint8_t> MakeSetRead(std::uint32_t address, bool extended, int type, std::uint8_t cmd,
                                      std::uint8_t param, std::uint16_t subParam);
// A read of profile memory: array 0, 1 or 2, a 16-bit address and a byte count.
std::vector<std::uint8_t> MakeSetMemoryRead(std::uint32_t address, bool extended, std::uint8_t array,
                                            std::uint16_t memoryAddress, std::uint8_t bytes);

// ---- answers ----

// The data lengths (bytes after the address) the decoder of a read takes; empty when it takes any.
std::vector<std::size_t> SetDataLengths(int type, std::uint8_t cmd, std::uint8_t param,
                                        std::uint16_t subParam);

struct TSetFrame {
    // The address byte (0xFC for an extended answer) and the data, without the CRC; empty when
    // refused.
    std::vector<std::uint8_t> Answer;
    const char* Error = nullptr;  // SetTexts::BadChecksum or OtherDevice, with a device message
};
// After a valid frame each further 0x00 may still close a CRC, so of the prefixes that end in a
// valid CRC the longest one whose length the request expects is taken: one data byte (an
// acknowledgement or an error answer) or one of dataLengths (anyData: any length); with none of
// them, the longest. An extended answer must start with 0xFC and carry its four address bytes and
// at least one data byte, else it is refused without a message. The address the request carried
// (the low byte with a normal address) must match unless it is 0.
TSetFrame CheckSetFrame(std::span<const std::uint8_t> answer, std::uint32_t address, bool extended,
                        std::span<const std::size_t> dataLengths, bool anyData);

// Where a tag's value lies in an answer, as its catalogue entry says.
struct TSetTagPlace {
    bool Bound = false;  // a tag without an entry is left alone
    std::uint8_t Index = 0;
    std::uint8_t SubIndex = 0;
    bool IsDouble = false;     // energy registers: a double tag gets kWh, any other the count
    int EnergyTimeArray = -1;  // the last-slice tag of profile array 0..2
};

// The scale values in effect when an answer is decoded; a missing one makes a value that needs it
// Null.
struct TSetScale {
    int Type = SetFirstType;
    int UseKoef = 1;
    std::optional<double> Kn, Ki, A, Ti0;  // read from the meter
    double Ku = 1.0, KiConf = 1.0;         // configured
    double Kc = 0.0, Ci = 0.0;             // model constants
};

// What a decoder gives back. Values has one entry per tag: nullopt leaves the tag as it is, a Null
// variant clears it.
struct TSetDecoded {
    std::uint16_t Quality = 24;
    bool Bad = false;  // a wrong length: counted as a bad packet
    std::vector<std::optional<TVariant>> Values;
    bool DisableBlock = false;  // read once per run
    // A profile-pointer answer of a last-slice tag: its array, the wrap flag and whether the slice
    // time was valid.
    struct TProfile {
        int Array = 0;
        bool Overflow = false;
        bool TimeValid = false;
    };
    std::optional<TProfile> Profile;
};

// Energy in kWh from a pulse count; nullopt while a scale value it needs is missing.
std::optional<double> SetCalculateEnergy(double count, const TSetScale& scale);
// The kind of a float value for rescaling by the block's S.lo: 0 powers, 1 voltages, 2 current,
// 255 none.
std::uint8_t SetCoefType(std::uint8_t subLo);

// Decodes the data (the answer after the address, without CRC) of a read of the block
// (cmd, param, subParam); space is scratch for the byte reordering.
TSetDecoded DecodeSetAnswer(std::uint8_t cmd, std::uint8_t param, std::uint16_t subParam,
                            std::span<const std::uint8_t> data, std::span<const TSetTagPlace> tags,
                            const TSetScale& scale, TModbusSpace& space);

}  // namespace orvik
