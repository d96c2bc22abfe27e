/*
 * Holds the values of four Modbus data spaces and converts between their bytes and native numbers,
 * texts and bits. Register accesses go through Registers, which yields the whole range asked for
 * or an empty span, so the typed methods need only test for empty. Signed and floating-point
 * methods reuse the unsigned ones of their width, which apply the byte order. Bit spaces take a
 * separate path through Bits. Qualities are kept apart from the values: writing a value leaves its
 * quality as it was, so a caller that stores data must also call QualityToSpace.
 */
#include "drivers/modbus/ModbusSpace.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include <fmt/printf.h>

#include "foundation/AuxilFunctions.h"
#include "foundation/Logs.h"
#include "foundation/OPCQuality.h"

namespace orvik {

namespace {
// The size of a full register space, 65536 * 2 = 131072 bytes, so a block this long covers every
// range that passes the bounds check.
constexpr std::size_t RegisterBytes = ModbusItemCount * 2;

// Indexed by the numeric value of TModbusFormat, so the order here must match the enumeration; an
// entry out of place would change the byte order without a compile error.
constexpr std::string_view FormatDigits[ModbusFormatCount] = {
    "",         "01",       "10",       "0123",     "1032",     "2301",     "3210",     "01234567",
    "10325476", "23016745", "32107654", "45670123", "54761032", "67452301", "76543210",
};

// The digits of the format for a width, after the fallbacks of that width.
std::string_view Digits32(TModbusFormat format) {
    // Just the three listed formats keep their own digits. The rest, including 16-bit and 64-bit
    // ones, get mf_1032, so the result has four digits, as the 4-byte conversions need.
    switch (format) {
        case TModbusFormat::mf_0123:
        case TModbusFormat::mf_2301:
        case TModbusFormat::mf_3210:
            return FormatDigits[static_cast<int>(format)];
        default:
            return FormatDigits[static_cast<int>(TModbusFormat::mf_1032)];
    }
}
std::string_view Digits64(TModbusFormat format) {
    const int n = static_cast<int>(format);
    // Relies on the 64-bit formats being numbered without gaps, 7 to 14. A format added inside
    // that span with fewer than eight digits would make the conversion loops read past the string.
    if (n >= static_cast<int>(TModbusFormat::mf_01234567) &&
        n <= static_cast<int>(TModbusFormat::mf_76543210))
        return FormatDigits[n];
    return FormatDigits[static_cast<int>(TModbusFormat::mf_10325476)];
}

// Digit i tells which native byte wire[i] holds, 0 being the lowest. With "1032" the wire bytes 12
// 34 56 78 (hex) shift by 8, 0, 24 and 16 bits and give 0x56781234. The digits must number at
// least N, which Digits32 and Digits64 ensure.
template <std::size_t N>
std::uint64_t WireToNative(std::span<const std::uint8_t, N> wire, std::string_view digits) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < N; ++i)
        value |= static_cast<std::uint64_t>(wire[i]) << (8 * static_cast<unsigned>(digits[i] - '0'));
    return value;
}
// The inverse of WireToNative for the same digits: wire[i] receives the native byte that digit i
// names, so a value written and read with one format comes back unchanged.
template <std::size_t N>
void NativeToWire(std::uint64_t value, std::string_view digits, std::span<std::uint8_t, N> wire) {
    for (std::size_t i = 0; i < N; ++i)
        wire[i] = static_cast<std::uint8_t>(value >> (8 * static_cast<unsigned>(digits[i] - '0')));
}

// UTF-16LE bytes up to the first zero character (the shared converter reads them).
std::string TextFromUtf16Registers(std::span<const std::uint8_t> bytes) {
    // Counts whole 16-bit units. Both bytes must be zero to end the text, because a Latin letter
    // such as 'A' (41 00) already has one zero byte. An odd last byte is left out.
    std::size_t units = 0;
    while (units * 2 + 1 < bytes.size() && (bytes[units * 2] | bytes[units * 2 + 1]) != 0) ++units;
    return Utf16LEToUtf8(bytes.first(units * 2));
}

// Swaps in place, pair by pair. A last byte without a partner stays where it is.
void SwapRegisterBytes(std::span<std::uint8_t> bytes) {
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) std::swap(bytes[i], bytes[i + 1]);
}
}  // namespace

std::string_view ModbusFormatDigits(TModbusFormat format) {
    const int n = static_cast<int>(format);
    // No lower check is needed because the enumeration is based on an unsigned type.
    return n < ModbusFormatCount ? FormatDigits[n] : std::string_view();
}

std::uint32_t ConvertModbusToULONG(std::span<const std::uint8_t, 4> wire, TModbusFormat format) {
    return static_cast<std::uint32_t>(WireToNative(wire, Digits32(format)));
}
void ConvertULONGToModbus(std::uint32_t value, TModbusFormat format, std::span<std::uint8_t, 4> wire) {
    NativeToWire(value, Digits32(format), wire);
}
std::uint64_t ConvertModbusToDouble(std::span<const std::uint8_t, 8> wire, TModbusFormat format) {
    return WireToNative(wire, Digits64(format));
}
void ConvertDoubleToModbus(std::uint64_t value, TModbusFormat format, std::span<std::uint8_t, 8> wire) {
    NativeToWire(value, Digits64(format), wire);
}

// ---- TBitClass ----

void TBitClass::SetBit(std::uint32_t index, bool value) {
    // Higher indexes are dropped without a log line; BuffToSpace checks its range before it gets
    // here so that it can report one.
    if (index >= ModbusItemCount) return;
    if (index / 8 >= FBits.size()) {
        if (!value) return;  // unset bits past the stored ones read false anyway
        // Grows just far enough for this bit. Index 20 lies in byte 2, so the size becomes 3 and
        // the mask below is 1 << 4 = 0x10.
        FBits.resize(index / 8 + 1, 0);
    }
    const auto mask = static_cast<std::uint8_t>(1u << (index % 8));
    if (value)
        FBits[index / 8] |= mask;
    else
        FBits[index / 8] &= static_cast<std::uint8_t>(~mask);
}

void TBitClass::Clear() {
    FBits.clear();
}

// ---- TModbusSpace ----

TModbusSpace::TModbusSpace() {
    // Needed although the containers start empty: a fill quality starts as 0, and Clear raises it
    // to uncertain.
    Clear();
}

void TModbusSpace::Clear() {
    // Dropping the stored bytes is enough to zero the image, since items past the stored ones read
    // as 0. Spans handed out earlier are no longer valid after this. FLastRefusal is kept, so a
    // repeat of the last refusal stays unlogged after a Clear.
    FCoils.Clear();
    FDiscreteInputs.Clear();
    FHoldingRegisters.clear();
    FInputRegisters.clear();
    SetQualityForAll(OPC_QUALITY_UNCERTAIN);
}

void TModbusSpace::RefuseAccess(TModbusSpaceType space, std::uint32_t address, std::uint32_t count,
                                const char* format) const {
    std::string text = fmt::sprintf(format, static_cast<int>(space), address, count);
    // Only the latest text is remembered, for all spaces together. A poll repeating one bad range
    // logs once, while two bad ranges taking turns log every time. The format must take the space,
    // address and count in this order.
    if (text == FLastRefusal) return;
    FLastRefusal = text;
    SaveAppLog(text);
}

std::span<const std::uint8_t> TModbusSpace::Registers(std::uint16_t address, std::uint32_t count,
                                                      TModbusSpaceType space) const {
    if (!IsRegisterSpace(space)) return {};
    // The sum is taken in 64 bits because a large count would wrap in 32: address 1 with count
    // 0xFFFFFFFF would become 0 and pass. Address 65535 with count 1 gives 65536 and is accepted.
    if (static_cast<std::uint64_t>(address) + count > ModbusItemCount) {
        RefuseAccess(space, address, count);
        return {};
    }
    const auto& regs = space == TModbusSpaceType::msRHR ? FHoldingRegisters : FInputRegisters;
    const std::size_t end = 2 * (std::size_t{address} + count);
    if (end > regs.size()) {
        // Never written: reads as zeros.
        static const std::vector<std::uint8_t> zeros(RegisterBytes, 0);
        return std::span<const std::uint8_t>(zeros).subspan(2 * std::size_t{address}, 2 * std::size_t{count});
    }
    return std::span<const std::uint8_t>(regs).subspan(2 * std::size_t{address}, 2 * std::size_t{count});
}

std::span<std::uint8_t> TModbusSpace::Registers(std::uint16_t address, std::uint32_t count,
                                                TModbusSpaceType space) {
    // A bit space or unknown space gives an empty span without a log line, unlike a range past the
    // end.
    if (!IsRegisterSpace(space)) return {};
    if (static_cast<std::uint64_t>(address) + count > ModbusItemCount) {
        RefuseAccess(space, address, count);
        return {};
    }
    auto& regs = space == TModbusSpaceType::msRHR ? FHoldingRegisters : FInputRegisters;
    const std::size_t end = 2 * (std::size_t{address} + count);
    // Asking for a writable range already enlarges the image, even if nothing is then written.
    // Address 100 with count 2 makes it 204 bytes long, new bytes being 0. Growth can move the
    // storage, so a span from an earlier call must not be used after it.
    if (end > regs.size()) regs.resize(end, 0);
    return std::span<std::uint8_t>(regs).subspan(2 * std::size_t{address}, 2 * std::size_t{count});
}

std::span<std::uint8_t> TModbusSpace::GetPointerToValue(std::uint16_t address, TModbusSpaceType space,
                                                        std::uint32_t count) {
    // Gives direct access to the stored wire-order bytes, with no format applied. The span lasts
    // only until the image of that space grows or is cleared.
    return Registers(address, count, space);
}
std::span<const std::uint8_t> TModbusSpace::GetPointerToValue(std::uint16_t address, TModbusSpaceType space,
                                                              std::uint32_t count) const {
    return Registers(address, count, space);
}

TModbusSpace::TQualities* TModbusSpace::Qualities(TModbusSpaceType space) {
    switch (space) {
        case TModbusSpaceType::msRC:
            return &FCoilQualities;
        case TModbusSpaceType::msRDI:
            return &FDiscreteInputQualities;
        case TModbusSpaceType::msRHR:
            return &FHoldingQualities;
        case TModbusSpaceType::msRIR:
            return &FInputQualities;
    }
    // Reached only by a number cast to the enumeration from outside the four members; callers must
    // test for null.
    return nullptr;
}
const TModbusSpace::TQualities* TModbusSpace::Qualities(TModbusSpaceType space) const {
    // The cast is harmless to a const object because the other overload just picks an address and
    // modifies nothing.
    return const_cast<TModbusSpace*>(this)->Qualities(space);
}
TBitClass* TModbusSpace::Bits(TModbusSpaceType space) {
    if (space == TModbusSpaceType::msRC) return &FCoils;
    if (space == TModbusSpaceType::msRDI) return &FDiscreteInputs;
    // Null sends the callers on to the register path, where Registers turns away unknown spaces.
    return nullptr;
}
const TBitClass* TModbusSpace::Bits(TModbusSpaceType space) const {
    return const_cast<TModbusSpace*>(this)->Bits(space);
}

// ---- 16 bits ----

std::uint16_t TModbusSpace::WordFromSpace(std::uint16_t address, TModbusSpaceType space,
                                          TModbusFormat format) const {
    const auto b = Registers(address, 1, space);
    if (b.empty()) return 0;
    // Only mf_01 takes the first byte as the low one; the other formats, mf_None included, read in
    // the usual Modbus order, high byte first. Bytes 12 34 (hex) give 0x1234, or 0x3412 with
    // mf_01.
    return format == TModbusFormat::mf_01 ? static_cast<std::uint16_t>(b[0] | (b[1] << 8))
                                          : static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

std::int16_t TModbusSpace::ShortFromSpace(std::uint16_t address, TModbusSpaceType space,
                                          TModbusFormat format) const {
    return static_cast<std::int16_t>(WordFromSpace(address, space, format));
}

void TModbusSpace::WordToSpace(std::uint16_t value, std::uint16_t address, TModbusFormat format,
                               TModbusSpaceType space) {
    const auto b = Registers(address, 1, space);
    if (b.empty()) return;
    const auto lo = static_cast<std::uint8_t>(value & 0xFF), hi = static_cast<std::uint8_t>(value >> 8);
    // Mirrors the choice in WordFromSpace; the two must change together or values would not read
    // back as written.
    b[0] = format == TModbusFormat::mf_01 ? lo : hi;
    b[1] = format == TModbusFormat::mf_01 ? hi : lo;
}

void TModbusSpace::ShortToSpace(std::int16_t value, std::uint16_t address, TModbusFormat format,
                                TModbusSpaceType space) {
    WordToSpace(static_cast<std::uint16_t>(value), address, format, space);
}

// ---- 32 bits ----

std::uint32_t TModbusSpace::DWordFromSpace(std::uint16_t address, TModbusSpaceType space,
                                           TModbusFormat format) const {
    const auto b = Registers(address, 2, space);
    if (b.empty()) return 0;
    // A non-empty span holds exactly 4 bytes here, as first<4>() requires.
    return ConvertModbusToULONG(b.first<4>(), format);
}

std::int32_t TModbusSpace::IntFromSpace(std::uint16_t address, TModbusSpaceType space,
                                        TModbusFormat format) const {
    return static_cast<std::int32_t>(DWordFromSpace(address, space, format));
}

float TModbusSpace::FloatFromSpace(std::uint16_t address, TModbusSpaceType space,
                                   TModbusFormat format) const {
    // Reinterprets the bits instead of converting the number: 0x3F800000 becomes 1.0, not
    // 1065353216.
    return std::bit_cast<float>(DWordFromSpace(address, space, format));
}

void TModbusSpace::DWordToSpace(std::uint32_t value, std::uint16_t address, TModbusFormat format,
                                TModbusSpaceType space) {
    const auto b = Registers(address, 2, space);
    if (b.empty()) return;
    ConvertULONGToModbus(value, format, b.first<4>());
}

void TModbusSpace::IntToSpace(std::int32_t value, std::uint16_t address, TModbusFormat format,
                              TModbusSpaceType space) {
    DWordToSpace(static_cast<std::uint32_t>(value), address, format, space);
}

void TModbusSpace::FloatToSpace(std::uint16_t address, TModbusSpaceType space, TModbusFormat format,
                                float value) {
    // The value is the last argument here and the first in DWordToSpace. With the default order,
    // 1.0 (0x3F800000) is stored as 00 00 3F 80.
    DWordToSpace(std::bit_cast<std::uint32_t>(value), address, format, space);
}

// ---- 64 bits ----

std::uint64_t TModbusSpace::UInt64FromSpace(std::uint16_t address, TModbusSpaceType space,
                                            TModbusFormat format) const {
    const auto b = Registers(address, 4, space);
    if (b.empty()) return 0;
    // Despite its name the function returns the raw 64-bit pattern, so it serves integers and
    // doubles alike.
    return ConvertModbusToDouble(b.first<8>(), format);
}

std::int64_t TModbusSpace::Int64FromSpace(std::uint16_t address, TModbusSpaceType space,
                                          TModbusFormat format) const {
    return static_cast<std::int64_t>(UInt64FromSpace(address, space, format));
}

double TModbusSpace::DoubleFromSpace(std::uint16_t address, TModbusSpaceType space,
                                     TModbusFormat format) const {
    return std::bit_cast<double>(UInt64FromSpace(address, space, format));
}

void TModbusSpace::UInt64ToSpace(std::uint16_t address, TModbusSpaceType space, TModbusFormat format,
                                 std::uint64_t value) {
    const auto b = Registers(address, 4, space);
    if (b.empty()) return;
    ConvertDoubleToModbus(value, format, b.first<8>());
}

void TModbusSpace::Int64ToSpace(std::uint16_t address, TModbusSpaceType space, TModbusFormat format,
                                std::int64_t value) {
    UInt64ToSpace(address, space, format, static_cast<std::uint64_t>(value));
}

void TModbusSpace::DoubleToSpace(std::uint16_t address, TModbusSpaceType space, TModbusFormat format,
                                 double value) {
    // With the default mf_10325476, 1.0 (0x3FF0000000000000) is stored as six zero bytes followed
    // by 3F F0.
    UInt64ToSpace(address, space, format, std::bit_cast<std::uint64_t>(value));
}

// ---- texts ----

std::string TModbusSpace::StringFromSpace(std::uint16_t address, std::uint32_t count,
                                          TModbusStringType stringType, TModbusFormat format,
                                          TModbusSpaceType space) const {
    const auto stored = Registers(address, count, space);
    if (stored.empty()) return {};
    // Works on a copy, since the swap below must not alter the stored registers.
    std::vector<std::uint8_t> bytes(stored.begin(), stored.end());
    // The swap has to come before the search for the end: "A" stored with mf_10 is 00 41, which
    // would otherwise read as empty.
    if (format == TModbusFormat::mf_10) SwapRegisterBytes(bytes);
    if (stringType == TModbusStringType::mstUnicode) return TextFromUtf16Registers(bytes);
    // Without a zero byte the text runs to the end of the range, so one that fills all its
    // registers needs no terminator.
    const auto end = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
    return AnsiToUtf8(std::string(bytes.begin(), end));
}

void TModbusSpace::StringToSpace(std::string_view text, std::uint16_t address, TModbusStringType stringType,
                                 TModbusFormat format, TModbusSpaceType space, std::uint32_t count) {
    const auto regs = Registers(address, count, space);
    if (regs.empty()) return;
    // Clears the rest of a longer text stored before, and gives a shorter one its terminator.
    std::fill(regs.begin(), regs.end(), 0);
    if (!text.empty()) {
        std::vector<std::uint8_t> bytes;
        if (stringType == TModbusStringType::mstUnicode) {
            const std::string wide = Utf8ToUtf16LE(text);
            bytes.assign(wide.begin(), wide.end());
        } else {
            const std::string ansi = Utf8ToAnsi(text);
            bytes.assign(ansi.begin(), ansi.end());
        }
        // Cuts a text that is too long without an error. The limit is an even number of bytes, so
        // a UTF-16 unit is never split.
        std::copy_n(bytes.begin(), std::min(bytes.size(), regs.size()), regs.begin());
    }
    // Swaps the whole range after the padding is in place, so an odd last character moves too:
    // "ABC" in two registers becomes 42 41 00 43.
    if (format == TModbusFormat::mf_10) SwapRegisterBytes(regs);
}

// ---- bits ----

bool TModbusSpace::BitFromSpace(std::uint16_t address, std::uint8_t bit, TModbusFormat format,
                                TModbusSpaceType space) const {
    if (const TBitClass* bits = Bits(space)) return bits->GetBit(address);
    const auto b = Registers(address, 1, space);
    if (b.empty() || bit > 15) return false;
    // Formats other than mf_10 take the first byte as low here, whereas WordFromSpace does so only
    // for mf_01. With mf_None, bit 0 is thus the lowest bit of the first byte but bit 8 of the
    // word.
    const unsigned word = format == TModbusFormat::mf_10 ? (b[0] << 8) | b[1] : b[0] | (b[1] << 8);
    return ((word >> bit) & 1) != 0;
}

void TModbusSpace::BitToSpace(bool value, std::uint16_t address, TModbusFormat format, TModbusSpaceType space,
                              std::uint8_t bit) {
    if (TBitClass* bits = Bits(space)) {
        bits->SetBit(address, value);
        return;
    }
    const auto b = Registers(address, 1, space);
    if (b.empty() || bit > 15) return;
    const bool highFirst = format == TModbusFormat::mf_10;
    // Builds the word, changes one bit and stores both bytes back in the same order, so the other
    // 15 bits survive. Bytes 00 01 with mf_10 and bit 8 set become 01 01.
    unsigned word = highFirst ? (b[0] << 8) | b[1] : b[0] | (b[1] << 8);
    if (value)
        word |= 1u << bit;
    else
        word &= ~(1u << bit);
    b[0] = static_cast<std::uint8_t>(highFirst ? word >> 8 : word);
    b[1] = static_cast<std::uint8_t>(highFirst ? word : word >> 8);
}

// ---- qualities ----

std::uint16_t TModbusSpace::QualityFromSpace(std::uint16_t address, std::uint32_t count,
                                             TModbusSpaceType space) const {
    const auto* q = Qualities(space);
    if (!q) return OPC_QUALITY_UNCERTAIN;
    // A range past the last item takes the quality of the items it has: good unseen would pass an
    // item never read as good.
    const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{address} + count, ModbusItemCount);
    // Returns the first quality that is not good, not the worst: an uncertain item ahead of a bad
    // one hides it. A count of 0 checks nothing and gives good.
    for (std::uint64_t i = address; i < end; ++i) {
        const std::uint16_t quality = i < q->Items.size() ? q->Items[i] : q->Fill;
        // The two bits under 0xC0 carry the main OPC status, and both set means good. A good
        // quality with a substatus, such as 0xD8, passes, but the result is then plain 192.
        if ((quality & 0xC0) != 0xC0) return quality;  // bad or uncertain
    }
    return OPC_QUALITY_GOOD;
}

void TModbusSpace::QualityToSpace(std::uint16_t address, std::uint32_t count, TModbusSpaceType space,
                                  std::uint16_t quality) {
    auto* q = Qualities(space);
    if (!q || std::uint64_t{address} + count > ModbusItemCount) return;
    // New entries before the range take the fill quality, so they keep reading as they did.
    // Writing items 10 and 11 to an empty list makes 12 entries, the first ten holding the fill.
    if (std::size_t{address} + count > q->Items.size())
        q->Items.resize(std::size_t{address} + count, q->Fill);
    std::fill_n(q->Items.begin() + address, count, quality);
}

void TModbusSpace::SetQualityForAll(std::uint16_t quality) {
    for (auto* q : {&FCoilQualities, &FDiscreteInputQualities, &FHoldingQualities, &FInputQualities}) {
        // Stored entries take precedence over the fill, so they must go for the new quality to
        // reach every item.
        q->Items.clear();
        q->Fill = quality;
    }
}

// ---- raw transfer ----

void TModbusSpace::BuffToSpace(std::uint16_t address, std::uint32_t count, TModbusSpaceType space,
                               std::span<const std::uint8_t> source) {
    if (TBitClass* bits = Bits(space)) {
        // Bits do not pass through Registers, so the range is checked here. Both checks come
        // before the loop, so a refused transfer changes no bit.
        if (std::uint64_t{address} + count > ModbusItemCount) return RefuseAccess(space, address, count);
        // Rounds up to whole bytes: 10 bits need (10 + 7) / 8 = 2, and the last of them comes from
        // bit 1 of byte 1.
        if (source.size() < (std::size_t{count} + 7) / 8)
            return RefuseAccess(space, address, count, SShortBuffer);
        for (std::uint32_t n = 0; n < count; ++n)
            bits->SetBit(address + n, ((source[n / 8] >> (n % 8)) & 1) != 0);
        return;
    }
    if (!IsRegisterSpace(space)) return;
    // Tested before Registers is called, so a short source does not enlarge the image. A longer
    // source is accepted and its surplus ignored.
    if (source.size() < 2 * std::size_t{count}) return RefuseAccess(space, address, count, SShortBuffer);
    const auto regs = Registers(address, count, space);
    if (!regs.empty()) std::copy_n(source.begin(), regs.size(), regs.begin());
}

void TModbusSpace::SpaceToBuff(std::uint16_t address, std::uint32_t count, TModbusSpaceType space,
                               std::span<std::uint8_t> destination) const {
    if (const TBitClass* bits = Bits(space)) {
        if (std::uint64_t{address} + count > ModbusItemCount) return RefuseAccess(space, address, count);
        if (destination.size() < (std::size_t{count} + 7) / 8)
            return RefuseAccess(space, address, count, SShortBuffer);
        // Works bit by bit to spare the unused bits of the last byte: with a count of 10, bits 2
        // to 7 of byte 1 keep what the caller had there.
        for (std::uint32_t n = 0; n < count; ++n) {
            const auto mask = static_cast<std::uint8_t>(1u << (n % 8));
            if (bits->GetBit(address + n))
                destination[n / 8] |= mask;
            else
                destination[n / 8] &= static_cast<std::uint8_t>(~mask);
        }
        return;
    }
    if (!IsRegisterSpace(space)) return;
    if (destination.size() < 2 * std::size_t{count}) return RefuseAccess(space, address, count, SShortBuffer);
    const auto regs = Registers(address, count, space);
    // When the range is refused the destination is left untouched. The method returns nothing, so
    // the caller can't tell this from a completed copy.
    if (!regs.empty()) std::copy(regs.begin(), regs.end(), destination.begin());
}

}  // namespace orvik
