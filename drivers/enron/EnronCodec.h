#pragma once
// Pure codec of the Enron Modbus family: point spaces and their image addresses, request addressing
// in points or Modicon registers, answer framing and checks, write requests, the Omni address
// tables, the PR6100 register words and the SPT940 mode-switch frames. No I/O, no clock.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "drivers/modbus/Modbus.h"

namespace orvik {

namespace EnronTexts {
inline constexpr const char* CRCMismatch = ModbusFrameTexts::CRCMismatch;
inline constexpr const char* TCPIdMismatch = ModbusFrameTexts::TCPIdMismatch;
inline constexpr const char* PacketTooSmall = ModbusFrameTexts::PacketTooSmall;
inline constexpr const char* TCPLengthMismatch = "Несоответствие размера данных размеру в Modbus TCP пакете";
inline constexpr const char* OtherUnit = "Пришел ответ от устройства с другим номером";
inline constexpr const char* FunctionMismatch = "Несовпадение команд в запросе и ответе";
// A register answer whose byte count promises more than arrived.
inline constexpr const char* ShortRegisters = "Несовпадение количества регистров в ответе.";
inline constexpr const char* TagUpdateStart = "Ошибка обновления тега \"";
inline constexpr const char* TagUpdateMiddle = "\" - ";
inline constexpr const char* TagNoSpace =
    "Тег \"%s\" исключен из опроса, адрес не входит ни в одно адресное пространство";
}  // namespace EnronTexts

inline constexpr std::uint16_t QualityConfigError = 4;

// ---- spaces ----

struct TEnronSpace {
    std::uint16_t FStartReg = 0;
    std::uint16_t FCount = 1;
    std::uint16_t FPointSize = 1;
    std::uint16_t FOffsetAddr = 0;
    std::uint16_t GetEndReg() const { return static_cast<std::uint16_t>(FStartReg + FCount - 1); }
    bool Contains(std::uint32_t point) const { return point >= FStartReg && point <= GetEndReg(); }
};

class TEnronSpacesList {
public:
    void AddSpace(const TEnronSpace& space) { FSpaces.push_back(space); }
    std::size_t GetCount() const { return FSpaces.size(); }
    const TEnronSpace* GetItem(std::size_t index) const {
        return index < FSpaces.size() ? &FSpaces[index] : nullptr;
    }
    const TEnronSpace* FindByAddress(std::uint32_t point) const;
    // Registers per point; 1 outside every space.
    std::uint16_t GetPointSize(std::uint32_t point) const;
    // The image register of the point; none outside every space.
    std::optional<std::uint16_t> CalcAddressInModbusSpace(std::uint32_t point) const;
    // Exactly one space holds start ... start + count - 1.
    bool CheckModbusBlock(std::uint32_t start, std::uint32_t count) const;

private:
    std::vector<TEnronSpace> FSpaces;
};

// ---- requests ----

struct TEnronRange {
    std::uint16_t Address = 0;
    std::uint16_t Quantity = 0;
};
// Enron: the start point and the count of points. Modicon: one-based registers, so the address is
// start - 1, and functions 3, 4 and 16 count registers (points x point size).
TEnronRange EnronRequestRange(std::uint8_t function, std::uint16_t start, std::uint16_t count,
                              std::uint16_t pointSize, bool modicon);

// Largest register write one request carries with a byte count that fits its byte.
inline constexpr std::uint16_t EnronMaxWriteRegisters = 123;

// The frame of a protocol unit in the framing: RTU with its CRC, or behind an MBAP header whose
// transaction id goes out low byte first.
std::vector<std::uint8_t> FrameModbusPDU(std::span<const std::uint8_t> pdu, const TModbusFraming& framing,
                                         std::uint16_t tcpId);
// A write request (5, 6, 15, 16) from the write buffer; the byte count of 16 is 2 x registers.
// Missing buffer bytes count as 0. Raises for other functions or more registers than one request
// carries.
std::vector<std::uint8_t> MakeEnronWriteRequest(const TModbusFraming& framing, std::uint16_t tcpId,
                                                std::uint8_t unit, std::uint8_t function, TEnronRange range,
                                                std::uint16_t registers, std::span<const std::uint8_t> data);
inline constexpr const char* SEnronWriteTooLarge = "Enron write of %u registers does not fit one request";

// ---- answers ----

// RTU: the whole answer carries its CRC (no stray byte after it). Modbus TCP: the id matches, more
// than 2 data bytes, and the MBAP length is not above them (whatever "ignmodlen" says).
TModbusPacket GetEnronPacket(std::span<const std::uint8_t> answer, const TModbusFraming& framing,
                             std::uint16_t tcpId);
// The Omni reserve probe: as above, but the MBAP length must be exactly the data behind it.
TModbusPacket GetStrictModbusPacket(std::span<const std::uint8_t> answer, const TModbusFraming& framing,
                                    std::uint16_t tcpId);

struct TEnronAnswer {
    bool Good = false;
    std::uint16_t Quality = 24;
    const char* Message = nullptr;  // an EnronTexts text, or none
    std::uint8_t ExceptionCode = 0;
    bool EndTries = false;  // an exception reply
    std::size_t DataOffset = 3;
    std::size_t DataBytes = 0;  // read data present in the packet (functions 1 to 4)
};
// Checks a packet (unit id first) for a request of that function and quantity (bits for 1 and 2).
// A register answer stores the byte count's registers, never more than arrived.
TEnronAnswer CheckEnronPacket(std::span<const std::uint8_t> packet, std::uint8_t unit, std::uint8_t function,
                              std::uint16_t bitCount);

// ---- Omni database ----

enum class TOmniKind : std::uint8_t { Keep, Bool, UInt16, String8, String16, UInt32, Float };
// The twelve spaces in the order they are added.
const std::vector<TEnronSpace>& OmniSpaces();
// The type an address decides (Keep: the given type stays).
TOmniKind OmniKindByAddress(std::uint32_t point);
// Registers of a string at that address (4 or 8); the given size elsewhere.
int OmniItemSize(std::uint32_t point, int size);
// Coils are points 1001 ... 3000.
bool OmniIsCoil(std::uint32_t point);

// ---- PR6100 ----

// "D-05" for 0x0D05 and up, "PA.06" below; the number in hex upper case, the low byte in decimal.
std::string ProstarAddrToString(std::uint16_t address);
inline constexpr std::uint16_t ProstarCommandRegister = 0x2000;
inline constexpr std::uint16_t ProstarRunWord = 0x0012;
inline constexpr std::uint16_t ProstarStopWord = 0x0001;
// Frequency word in 0.01 Hz; none above 655.35 Hz. A negative setpoint is sent as 0.
std::optional<std::uint16_t> ProstarFrequencyWord(double hz);
// The register value a written value makes: the whole word, or the bits first..last merged into
// the last value read. None when the value does not fit the word or the range.
std::optional<std::uint16_t> MergeRegisterValue(std::int64_t value, bool bits, unsigned first, unsigned last,
                                                std::uint16_t lastRead);

// ---- SPT940 ----

inline constexpr std::uint8_t SPT940SwitchCommand[9] = {0x10, 0xFF, 0x71, 0x00, 0x00, 0x00, 0x00, 0x8F, 0x16};
inline constexpr std::uint8_t SPT940Acknowledge[5] = {0x10, 0xFF, 0x71, 0x8F, 0x16};
// The switch command as it goes out: as it is on RTU, behind an MBAP header of length 9 otherwise.
std::vector<std::uint8_t> MakeSPT940SwitchFrame(const TModbusFraming& framing, std::uint16_t tcpId);

}  // namespace orvik
