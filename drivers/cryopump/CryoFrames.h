#pragma once
// The cryopump controller's line protocol: "$", text, one checksum character, carriage return, both
// ways. Building requests, checking replies and decoding reply texts are pure functions.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvik {

namespace CryoTexts {
inline constexpr const char* NoAnswer = "Устройство не отвечает";
inline constexpr const char* NoStart = "Не найдена стартовая последовательность";
inline constexpr const char* NoStop = "Не найдена стоповая последовательность";
inline constexpr const char* CRC = "Несовпадение контрольной суммы";
inline constexpr const char* ErrorReply = "Устройство ответило кодом ошибки";
// The "c" of both texts is Latin, as the controller's first driver wrote it.
inline constexpr const char* BadPacket = "Некорректный пакет c информацией";
inline constexpr const char* BadBlockPacket = "%s: некорректный пакет c информацией";
inline constexpr const char* NotWritable = "Параметр \"%s\" не поддерживает запись";
inline constexpr const char* WriteError = "Ошибка при формировании команды записи для тега \"%s\": %s";
inline constexpr const char* BadPowerFailCode = "Неверный код команды \"Power Fail Recovery\": %d";
}  // namespace CryoTexts

inline constexpr char CryoStart = '$';
inline constexpr char CryoStop = '\r';
inline constexpr std::size_t CryoStatusFlags = 44;

// ((sum xor (sum >> 6)) and 0x3F) + 0x30 over the bytes; 0 for none.
std::uint8_t CryoCalcCRC(std::span<const std::uint8_t> bytes);
// The last of the bytes is the checksum of the others (false for fewer than two).
bool CryoCheckCRC(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> MakeCryoRequest(const std::string& ansiText);

struct TCryoReply {
    std::uint16_t Quality = 24;
    std::string Text;     // the reply text without the checksum (set when Quality is 192)
    const char* Message;  // the log text of a refused reply
};
// Bytes before "$" are noise.
TCryoReply CheckCryoPacket(std::span<const std::uint8_t> received);

// Reply decoders; nothing when the text is not of the decoder's form.
std::optional<std::string> CryoDecodeVersion(const std::string& text);
std::optional<double> CryoDecodeTemperature(const std::string& text);
std::optional<double> CryoDecodeMotorFrequency(const std::string& text);
std::optional<std::uint32_t> CryoDecodeOperatingHours(const std::string& text);
std::optional<std::uint16_t> CryoDecodeRegenerationCycles(const std::string& text);
std::optional<std::uint32_t> CryoDecodeSetting(const std::string& text);
std::optional<std::uint32_t> CryoDecodeInterlock(const std::string& text);

struct TCryoStatus {
    std::array<bool, CryoStatusFlags> Flags{};
    bool StepInRange = false;
};
std::optional<TCryoStatus> CryoDecodeStatus(const std::string& text);
// The value a status entry shows: the bit flags always, a step flag only when the step is known.
std::optional<bool> CryoStatusValue(const TCryoStatus& status, int index);

inline constexpr const char* CryoStatusCommand = "]C?";
inline constexpr const char* CryoInterlockName = "RValveInterlock";

enum class TCryoWriteResult { cwOk, cwNotWritable, cwBadCode };
struct TCryoWrite {
    TCryoWriteResult Result = TCryoWriteResult::cwOk;
    std::string Text;  // the request text (address, letter or command, value)
};
// The write request of an entry. The interlock entry is refused: its only known frame is the
// motor's, which would switch the pump.
TCryoWrite CryoWriteText(const std::string& address, const std::string& name, const std::string& command,
                         int index, bool valueTrue, std::int64_t value);

}  // namespace orvik
