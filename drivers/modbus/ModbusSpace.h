#pragma once
// The in-memory image of a Modbus slave's four data spaces with an OPC quality per item. Answers are
// copied in unchanged (registers in wire order); typed values are read and written through a
// byte-order format. Every access is bounded by the image: a range past the last item is refused
// with a log line and never touched, since a long text there would run past any spare room.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvik {

// Space and format are distinct types so that their places in a call cannot be swapped.
enum class TModbusSpaceType : std::uint8_t { msRC = 0, msRDI = 1, msRHR = 2, msRIR = 3 };
enum class TModbusStringType : std::uint8_t { mstASCII = 0, mstUnicode = 1 };
// Digits name, for each byte on the wire in order, the byte of the native little-endian value that
// goes there.
enum class TModbusFormat : std::uint8_t {
    mf_None = 0,
    mf_01 = 1,
    mf_10 = 2,
    mf_0123 = 3,
    mf_1032 = 4,
    mf_2301 = 5,
    mf_3210 = 6,
    mf_01234567 = 7,
    mf_10325476 = 8,
    mf_23016745 = 9,
    mf_32107654 = 10,
    mf_45670123 = 11,
    mf_54761032 = 12,
    mf_67452301 = 13,
    mf_76543210 = 14,
};

// The members by their own names, still of their strong types.
inline constexpr TModbusSpaceType msRC = TModbusSpaceType::msRC;
inline constexpr TModbusSpaceType msRDI = TModbusSpaceType::msRDI;
inline constexpr TModbusSpaceType msRHR = TModbusSpaceType::msRHR;
inline constexpr TModbusSpaceType msRIR = TModbusSpaceType::msRIR;
inline constexpr TModbusStringType mstASCII = TModbusStringType::mstASCII;
inline constexpr TModbusStringType mstUnicode = TModbusStringType::mstUnicode;
inline constexpr TModbusFormat mf_None = TModbusFormat::mf_None;
inline constexpr TModbusFormat mf_01 = TModbusFormat::mf_01;
inline constexpr TModbusFormat mf_10 = TModbusFormat::mf_10;
inline constexpr TModbusFormat mf_0123 = TModbusFormat::mf_0123;
inline constexpr TModbusFormat mf_1032 = TModbusFormat::mf_1032;
inline constexpr TModbusFormat mf_2301 = TModbusFormat::mf_2301;
inline constexpr TModbusFormat mf_3210 = TModbusFormat::mf_3210;
inline constexpr TModbusFormat mf_01234567 = TModbusFormat::mf_01234567;
inline constexpr TModbusFormat mf_10325476 = TModbusFormat::mf_10325476;
inline constexpr TModbusFormat mf_23016745 = TModbusFormat::mf_23016745;
inline constexpr TModbusFormat mf_32107654 = TModbusFormat::mf_32107654;
inline constexpr TModbusFormat mf_45670123 = TModbusFormat::mf_45670123;
inline constexpr TModbusFormat mf_54761032 = TModbusFormat::mf_54761032;
inline constexpr TModbusFormat mf_67452301 = TModbusFormat::mf_67452301;
inline constexpr TModbusFormat mf_76543210 = TModbusFormat::mf_76543210;

inline constexpr int ModbusSpaceCount = 4;
inline constexpr int ModbusFormatCount = 15;
inline constexpr std::uint32_t ModbusItemCount = 65536;  // items of each space

// The digit string of a format ("3210"); empty for mf_None and for numbers outside the enumeration.
std::string_view ModbusFormatDigits(TModbusFormat format);

// Wire bytes <-> native values through a format; formats without a rule for the width act as the
// default of that width (mf_1032 for 32 bits, mf_10325476 for 64 bits).
std::uint32_t ConvertModbusToULONG(std::span<const std::uint8_t, 4> wire, TModbusFormat format);
void ConvertULONGToModbus(std::uint32_t value, TModbusFormat format, std::span<std::uint8_t, 4> wire);
// The 64-bit pattern (integers and IEEE doubles alike).
std::uint64_t ConvertModbusToDouble(std::span<const std::uint8_t, 8> wire, TModbusFormat format);
void ConvertDoubleToModbus(std::uint64_t value, TModbusFormat format, std::span<std::uint8_t, 8> wire);

// 65536 bits packed eight to a byte, item n in bit (n mod 8) of byte (n div 8).
// The images grow to the highest item a device writes: most devices use a few registers of the
// 65536 a space can address, and a plant has hundreds of devices.
class TBitClass {
public:
    bool GetBit(std::uint32_t index) const {
        return index / 8 < FBits.size() && ((FBits[index / 8] >> (index % 8)) & 1) != 0;
    }
    void SetBit(std::uint32_t index, bool value);
    void Clear();

private:
    std::vector<std::uint8_t> FBits;
};

class TModbusSpace {
public:
    TModbusSpace();  // cleared
    TModbusSpace(const TModbusSpace&) = delete;
    TModbusSpace& operator=(const TModbusSpace&) = delete;

    // Registers live in spaces msRHR and msRIR; in a bit space reads give 0 and writes do nothing.
    std::uint16_t WordFromSpace(std::uint16_t address, TModbusSpaceType space, TModbusFormat format) const;
    std::int16_t ShortFromSpace(std::uint16_t address, TModbusSpaceType space, TModbusFormat format) const;
    void WordToSpace(std::uint16_t value, std::uint16_t address, TModbusFormat format,
                     TModbusSpaceType space);
    void ShortToSpace(std::int16_t value, std::uint16_t address, TModbusFormat format,
                      TModbusSpaceType space);

    std::uint32_t DWordFromSpace(std::uint16_t address, TModbusSpaceType space, TModbusFormat format) const;
    std::int32_t IntFromSpace(std::uint16_t address, TModbusSpaceType space, TModbusFormat format) const;
    float FloatFromSpace(std::uint16_t address, TModbusSpaceType space, TModbusFormat format) const;
    void DWordToSpace(std::uint32_t value, std::uint16_t address, TModbusFormat format,
                      TModbusSpaceType space);
    void IntToSpace(std::int32_t value, std::uint16_t address, TModbusFormat format, TModbusSpaceType space);
    void FloatToSpace(std::uint16_t address, TModbusSpaceType space, TModbusFormat format, float value);

    std::uint64_t UInt64FromSpace(std::uint16_t address, TModbusSpaceType space, TModbusFormat format) const;
    std::int64_t Int64FromSpace(std::uint16_t address, TModbusSpaceType space, TModbusFormat format) const;
    double DoubleFromSpace(std::uint16_t address, TModbusSpaceType space, TModbusFormat format) const;
    void UInt64ToSpace(std::uint16_t address, TModbusSpaceType space, TModbusFormat format,
                       std::uint64_t value);
    void Int64ToSpace(std::uint16_t address, TModbusSpaceType space, TModbusFormat format,
                      std::int64_t value);
    void DoubleToSpace(std::uint16_t address, TModbusSpaceType space, TModbusFormat format, double value);

    // Text of count registers (UTF-8 inside; ASCII texts travel in the 8-bit code page, Unicode ones
    // as UTF-16LE). mf_10 swaps the two bytes of every register. Empty for a bit space.
    std::string StringFromSpace(std::uint16_t address, std::uint32_t count, TModbusStringType stringType,
                                TModbusFormat format, TModbusSpaceType space) const;
    // Zeroes the count registers, then stores at most 2 * count bytes of the text.
    void StringToSpace(std::string_view text, std::uint16_t address, TModbusStringType stringType,
                       TModbusFormat format, TModbusSpaceType space, std::uint32_t count);

    // Bit 0..15 of a register (its stored bytes taken first byte low, or high byte first with
    // mf_10); in a bit space the item at the address, the bit number ignored.
    bool BitFromSpace(std::uint16_t address, std::uint8_t bit, TModbusFormat format,
                      TModbusSpaceType space) const;
    void BitToSpace(bool value, std::uint16_t address, TModbusFormat format, TModbusSpaceType space,
                    std::uint8_t bit);

    // The first bad or uncertain quality of the items that exist in the range, else 192; 64 for a
    // space outside the four.
    std::uint16_t QualityFromSpace(std::uint16_t address, std::uint32_t count, TModbusSpaceType space) const;
    // A range past the last item, or an unknown space, changes nothing.
    void QualityToSpace(std::uint16_t address, std::uint32_t count, TModbusSpaceType space,
                        std::uint16_t quality);
    void SetQualityForAll(std::uint16_t quality);

    // Raw transfer of count items: bits packed least significant first (as Modbus packs coils),
    // registers 2 * count bytes unchanged. A range past the last item or a buffer too short for it
    // is refused with a log line.
    void BuffToSpace(std::uint16_t address, std::uint32_t count, TModbusSpaceType space,
                     std::span<const std::uint8_t> source);
    // Bit spaces set or clear only the first count bits of the destination.
    void SpaceToBuff(std::uint16_t address, std::uint32_t count, TModbusSpaceType space,
                     std::span<std::uint8_t> destination) const;

    // The stored bytes of count registers (empty for a bit space or a range past the end).
    std::span<std::uint8_t> GetPointerToValue(std::uint16_t address, TModbusSpaceType space,
                                              std::uint32_t count = 1);
    std::span<const std::uint8_t> GetPointerToValue(std::uint16_t address, TModbusSpaceType space,
                                                    std::uint32_t count = 1) const;

    void Clear();  // every byte and bit 0, every quality 64

    // The log line of a refused access.
    static inline constexpr const char* SOutOfImage =
        "Обращение за пределы образа Modbus: пространство %d, адрес %u, количество %u";
    static inline constexpr const char* SShortBuffer =
        "Буфер меньше данных Modbus: пространство %d, адрес %u, количество %u";

private:
    static bool IsRegisterSpace(TModbusSpaceType space) {
        return space == TModbusSpaceType::msRHR || space == TModbusSpaceType::msRIR;
    }
    // The register bytes of the range, or empty (logged) when it leaves the image.
    std::span<const std::uint8_t> Registers(std::uint16_t address, std::uint32_t count,
                                            TModbusSpaceType space) const;
    std::span<std::uint8_t> Registers(std::uint16_t address, std::uint32_t count, TModbusSpaceType space);
    void RefuseAccess(TModbusSpaceType space, std::uint32_t address, std::uint32_t count,
                      const char* text = SOutOfImage) const;
    // The qualities kept for a space; items past the stored ones have the space's fill quality.
    struct TQualities {
        std::vector<std::uint16_t> Items;
        std::uint16_t Fill = 0;
    };
    TQualities* Qualities(TModbusSpaceType space);
    const TQualities* Qualities(TModbusSpaceType space) const;
    TBitClass* Bits(TModbusSpaceType space);
    const TBitClass* Bits(TModbusSpaceType space) const;

    TBitClass FCoils, FDiscreteInputs;
    TQualities FCoilQualities, FDiscreteInputQualities;
    std::vector<std::uint8_t> FHoldingRegisters;
    TQualities FHoldingQualities;
    std::vector<std::uint8_t> FInputRegisters;
    TQualities FInputQualities;
    mutable std::string FLastRefusal;  // the same refusal is logged once in a row
};

}  // namespace orvik
