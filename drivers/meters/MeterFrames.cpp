/*
 * Builds and reads the frames of two meters: IVTM-7M as hex text and VSE as raw bytes. The
 * functions keep no state. The decoders do not test the checksum, so the matching check function
 * has to run first. Values travel low byte first in both protocols.
 */
#include "drivers/meters/MeterFrames.h"

#include <bit>
#include <string>

#include <fmt/format.h>

#include "foundation/AuxilFunctions.h"

namespace orvik::meters {

namespace {
int MeterFramesHexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The bytes of a field's hex digits in text order (spaces ignored); none for an odd count or a
// character that is neither.
std::optional<std::vector<std::uint8_t>> FieldBytes(std::string_view field) {
    std::string digits;
    for (const char c : field) {
        if (c == ' ') continue;
        if (MeterFramesHexDigit(c) < 0) return std::nullopt;
        digits += c;
    }
    // A byte needs two digits, so "0000C841" gives 00 00 C8 41 while "0000C84" gives nothing.
    if (digits.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < digits.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(MeterFramesHexDigit(digits[i]) * 16 +
                                                  MeterFramesHexDigit(digits[i + 1])));
    return bytes;
}

std::uint32_t MeterFramesLittleEndian32(std::span<const std::uint8_t> b) {
    // Needs at least four bytes. The casts come before the shifts because a byte of 0x80 or more
    // shifted by 24 would not fit a signed int.
    return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
           static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}
}  // namespace

std::vector<std::uint8_t> MakeIVTM7Request(std::uint16_t address) {
    const std::string command = fmt::format("${:04X}RR000010", address);
    const std::string frame = command + CRC256(command) + "\r";
    return {frame.begin(), frame.end()};
}

bool CheckIVTM7Reply(std::string_view reply) {
    // Two checksum digits and the terminator take three characters, so four is the least that
    // leaves something to check.
    return reply.size() >= 4 && CheckCRC256(reply);
}

// No result at all means the text is not a reply, while an empty entry inside the result marks one
// field that did not convert. A reply too short for data gives an empty list.
std::optional<std::vector<std::optional<double>>> DecodeIVTM7Reply(std::string_view reply) {
    if (reply.empty() || reply[0] != '!') return std::nullopt;
    // "!", four address digits and "RR" before the data; checksum and terminator after.
    constexpr std::size_t dataStart = 7;
    // The length test keeps the unsigned subtraction from wrapping around.
    std::string_view data = reply.size() >= dataStart + 3
                                ? reply.substr(dataStart, reply.size() - 3 - dataStart)
                                : std::string_view();
    std::vector<std::optional<double>> fields;
    while (!data.empty() && fields.size() < IVTM7Fields) {
        // The last piece may be shorter than eight digits; it then fails the byte count below and
        // becomes an empty entry.
        const std::string_view field = data.substr(0, 8);
        data.remove_prefix(field.size());
        const bool pressure = fields.size() == IVTM7Fields - 1;
        // The last field is a 16-bit integer in its first four digits: "E8030000" is read as E8
        // 03, which is 1000.
        const auto bytes = FieldBytes(pressure ? field.substr(0, 4) : field);
        if (!bytes || bytes->size() != (pressure ? 2u : 4u)) {
            fields.emplace_back();
            continue;
        }
        if (pressure)
            fields.emplace_back(static_cast<double>((*bytes)[0] | (*bytes)[1] << 8));
        else
            fields.emplace_back(static_cast<double>(std::bit_cast<float>(MeterFramesLittleEndian32(*bytes))));
    }
    return fields;
}

std::uint8_t VSEChecksum(std::span<const std::uint8_t> bytes) {
    unsigned sum = 0;
    for (const std::uint8_t b : bytes) sum += b;
    // The negated sum makes a whole frame add up to zero modulo 256: 06 E6 01 00 06 sums to 0xF3,
    // so the checksum is 0x0D.
    return static_cast<std::uint8_t>(-sum & 0xFF);
}

bool CheckVSEReply(std::span<const std::uint8_t> frame) {
    // The empty test must come first, since back() on an empty span is undefined.
    return !frame.empty() && frame.back() == VSEChecksum(frame.first(frame.size() - 1));
}

std::vector<std::uint8_t> MakeVSERequest(std::uint16_t address) {
    std::vector<std::uint8_t> frame{0x06, 0xE6, static_cast<std::uint8_t>(address & 0xFF),
                                    static_cast<std::uint8_t>(address >> 8), 0x06};
    frame.push_back(VSEChecksum(frame));
    return frame;
}

std::optional<TVSEReading> DecodeVSEReply(std::span<const std::uint8_t> frame) {
    // The reads below reach index 12, and index 16 for Running, so the two length limits must
    // never drop under 13 and 17.
    if (frame.size() < VSEMinReply) return std::nullopt;
    TVSEReading reading;
    reading.Expense = std::bit_cast<float>(MeterFramesLittleEndian32(frame.subspan(5, 4)));
    reading.Volume = MeterFramesLittleEndian32(frame.subspan(9, 4));
    if (frame.size() >= VSERunningReply)
        reading.Running = std::bit_cast<float>(MeterFramesLittleEndian32(frame.subspan(13, 4)));
    return reading;
}

}  // namespace orvik::meters
