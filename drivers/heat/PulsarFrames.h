#pragma once
// The meters' own frame: BCD address, function, total length, data, packet identifier and the
// Modbus CRC-16. Building a request and checking an answer are pure functions over bytes.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace orvik {

namespace PulsarTexts {
inline constexpr const char* SBadCRC = "Несовпадение контрольной суммы!";
inline constexpr const char* SShortPacket = "Размер принятого пакета меньше минимально допустимого!";
inline constexpr const char* SBadLength =
    "Количество принятых байт (%d) не соотвествует количеству указанных в пакете (%d)!";
inline constexpr const char* SOtherDevice = "Пришел ответ от устройства с другим номером!";
inline constexpr const char* SOtherPacketID =
    "Несовпадение идентификаторов отправленного и принятого пакетов!";
inline constexpr const char* SUnknownCmd = "Блок опроса с неизвестной командой №%d!";
inline constexpr const char* SUnknownError = "Неизвестная ошибка, код - %d";
inline constexpr std::array<const char*, 8> SErrors = {
    "Отстуствует запрашиваемый код функции!",
    "Ошибка в битовой маске запроса!",
    "Ошибочная длина запроса!",
    "Отсутствует параметр!",
    "Запись заблокирована, требуется авторизация!",
    "Записываемое значение вне диапазона!",
    "Отсутствует запрашиваемый тип архива!",
    "Превышение максимального количества архивных записей!",
};
}  // namespace PulsarTexts

// Functions of the protocol.
inline constexpr std::uint8_t PulsarCmdError = 0;
inline constexpr std::uint8_t PulsarCmdCurrentValues = 1;
inline constexpr std::uint8_t PulsarCmdWriteValues = 3;
inline constexpr std::uint8_t PulsarCmdReadClock = 4;
inline constexpr std::uint8_t PulsarCmdWriteClock = 5;
inline constexpr std::uint8_t PulsarCmdPulseWeights = 7;
inline constexpr std::uint8_t PulsarCmdWriteWeights = 8;
inline constexpr std::uint8_t PulsarCmdSettings = 10;
inline constexpr std::uint8_t PulsarCmdWriteSettings = 11;
inline constexpr std::uint8_t PulsarCmdAverageValues = 62;

// Address, function and length in front of the data; identifier and CRC behind it.
inline constexpr std::size_t PulsarHeaderSize = 6;
inline constexpr std::size_t PulsarFrameOverhead = 10;

using TPulsarAddress = std::array<std::uint8_t, 4>;

// The device number's decimal digits read as BCD pairs, most significant first; numbers below
// 10^8 are zero-padded to eight digits, longer ones keep their first eight digits when the digit
// count is even; negative numbers and odd-length longer ones give zeros.
TPulsarAddress GetBCDIDFromSerial(std::int64_t number);

// The whole request frame.
std::vector<std::uint8_t> MakePulsarRequest(const TPulsarAddress& address, std::uint8_t cmd,
                                            std::span<const std::uint8_t> data, std::uint16_t packetID);

// Bit i - 1 for every channel i from 1 to 32, little-endian.
std::array<std::uint8_t, 4> PulsarChannelMask(std::span<const int> indexes);

enum class TPulsarCheck { pcOk, pcBadCRC, pcShort, pcBadLength, pcOtherDevice, pcOtherPacketID };

struct TPulsarCheckResult {
    TPulsarCheck Result = TPulsarCheck::pcOk;
    std::string Message;  // empty when the answer passed
};

// The answer checked against its request, in the meter's order: CRC, minimum size, length byte,
// address, packet identifier.
TPulsarCheckResult CheckPulsarPacket(std::span<const std::uint8_t> answer,
                                     std::span<const std::uint8_t> request);

// Text of an error answer's code.
std::string PulsarErrorText(std::uint8_t code);

// The data of a checked answer (between the length byte and the packet identifier).
inline std::span<const std::uint8_t> PulsarAnswerData(std::span<const std::uint8_t> answer) {
    return answer.subspan(PulsarHeaderSize, answer.size() - PulsarFrameOverhead);
}

}  // namespace orvik
