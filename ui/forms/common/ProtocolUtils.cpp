/*
 * Turns the text typed into the protocol tool windows into bytes, computes the protocol's checksum
 * over them and gives both back as text. The Owen and IEC 61107 functions read hex digits and
 * report an error when no bytes come out; the cryopump functions take the characters themselves,
 * converted to the ANSI code page. No state is kept between calls. The packet's checksum and the
 * computed one are returned side by side, and comparing them is left to the reader.
 */
#include "ui/forms/common/ProtocolUtils.h"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "drivers/cryopump/CryoFrames.h"
#include "drivers/electric/IEC61107Blocks.h"
#include "drivers/owen/OwenHelper.h"
#include "foundation/AuxilFunctions.h"

namespace orvik {

namespace {

// The tool windows' buffers: a longer text is read up to this many bytes.
constexpr std::size_t BufferSize = 32768;

// The buffer starts at full size because the parser writes into it, and is then cut to the count
// the parser returns. A count of zero gives an empty vector, which the callers take as the error
// case.
std::vector<std::uint8_t> HexBytes(std::string_view hexText) {
    std::vector<std::uint8_t> bytes(BufferSize);
    bytes.resize(GetHexFromString(hexText, bytes));
    return bytes;
}

std::string Hex(std::span<const std::uint8_t> bytes) {
    return GetStringFromHex(bytes, true);
}

// Puts the high byte first, so 0x12AB is written as the bytes 12 and AB, the same order in which
// DecodeOwenPacket shows the packet's last two.
std::string HexWord(std::uint16_t value) {
    const std::array<std::uint8_t, 2> bytes{static_cast<std::uint8_t>(value >> 8),
                                            static_cast<std::uint8_t>(value & 0xFF)};
    return Hex(bytes);
}

// A view without a copy: the text must outlive the span.
std::span<const std::uint8_t> AsBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
}  // namespace

TPacketCheck DecodeOwenPacket(std::string_view hexText) {
    TPacketCheck out;
    const std::vector<std::uint8_t> ascii = HexBytes(hexText);
    if (ascii.empty()) {
        out.Error = ProtocolUtilsTexts::NoBuffer;
        return out;
    }
    std::vector<std::uint8_t> frame(BufferSize);
    std::string error;
    const std::size_t size = TOwenHelper::AsciiToFrame(ascii, frame, error);
    if (size == 0) {
        // The decoder's own reason is not shown: the window names the step that failed.
        out.Error = ProtocolUtilsTexts::NoOwenHex;
        return out;
    }
    frame.resize(size);
    out.Data = Hex(frame);
    // Fewer than three bytes carry no CRC to compare.
    if (size < 3) return out;
    const std::span<const std::uint8_t> bytes(frame);
    // In a frame of five bytes the CRC is computed over the first three and set against the last
    // two.
    out.CalcCRC = HexWord(TOwenHelper::CalcCRC(bytes.first(size - 2)));
    out.PacketCRC = Hex(bytes.last(2));
    return out;
}

TPacketCheck EncodeOwenData(std::string_view hexText) {
    TPacketCheck out;
    const std::vector<std::uint8_t> data = HexBytes(hexText);
    if (data.empty()) {
        out.Error = ProtocolUtilsTexts::NoBuffer;
        return out;
    }
    // The CRC is appended before the conversion, so it is put into the text form along with the
    // data.
    out.Data = Hex(TOwenHelper::FrameToAscii(WithOwenCRC(data)));
    return out;
}

std::string CryoHexPacket(std::string_view text) {
    return Hex(AsBytes(Utf8ToAnsi(text)));
}

TPacketCheck CheckCryoPacket(std::string_view text) {
    TPacketCheck out;
    const std::string ansi = Utf8ToAnsi(text);
    if (ansi.empty()) return out;
    const std::span<const std::uint8_t> bytes = AsBytes(ansi);
    // The early return above guarantees one byte here. With a single character the checksum is
    // computed over nothing.
    out.PacketCRC = Hex(bytes.last(1));
    const std::uint8_t crc = CryoCalcCRC(bytes.first(bytes.size() - 1));
    const std::array<std::uint8_t, 1> crcByte{crc};
    // A checksum of 0x41 puts the letter A in the brackets after its hex form.
    out.CalcCRC = fmt::sprintf(ProtocolUtilsTexts::CryoCalcFormat, Hex(crcByte),
                               std::string(1, static_cast<char>(crc)));
    return out;
}

TPacketCheck DecodeIEC61107Packet(std::string_view hexText) {
    TPacketCheck out;
    const std::vector<std::uint8_t> bytes = HexBytes(hexText);
    if (bytes.empty()) {
        out.Error = ProtocolUtilsTexts::NoBuffer;
        return out;
    }
    // The readable form is made from the typed text; the parsed bytes serve the checksum alone.
    out.Data = TIEC61107Helper::RawPacketToIECData(std::string(hexText));
    const std::span<const std::uint8_t> packet(bytes);
    out.CalcCRC = Hex(std::array<std::uint8_t, 1>{TIEC61107Helper::CalcCRC(packet.first(packet.size() - 1))});
    out.PacketCRC = Hex(packet.last(1));
    return out;
}

}  // namespace orvik
