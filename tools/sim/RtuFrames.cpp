#include "tools/sim/RtuFrames.h"

#include <algorithm>

namespace orvik::sim {

namespace {
// The longest RTU frame: address, 253 bytes of PDU, CRC.
constexpr std::size_t MaxFrame = 256;
}  // namespace

std::uint16_t ModbusCrc(std::span<const std::uint8_t> bytes) {
    std::uint16_t crc = 0xFFFF;
    for (const std::uint8_t b : bytes) {
        crc ^= b;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

bool HasGoodCrc(std::span<const std::uint8_t> frame) {
    if (frame.size() < 4) return false;
    const std::uint16_t crc = ModbusCrc(frame.first(frame.size() - 2));
    return frame[frame.size() - 2] == (crc & 0xFF) && frame[frame.size() - 1] == (crc >> 8);
}

TBytes WithCrc(std::span<const std::uint8_t> bytes) {
    TBytes out(bytes.begin(), bytes.end());
    const std::uint16_t crc = ModbusCrc(bytes);
    out.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    out.push_back(static_cast<std::uint8_t>(crc >> 8));
    return out;
}

TBytes WithCrcAndFault(std::span<const std::uint8_t> bytes, TFault fault, bool trailingZero) {
    TBytes frame = WithCrc(bytes);
    if (fault == TFault::BadChecksum) frame.back() ^= 0xFF;
    if (fault == TFault::Truncated) frame.pop_back();
    if (trailingZero) frame.push_back(0x00);
    return frame;
}

TBytes ReadRegistersAnswer(std::uint8_t unit, std::span<const std::uint16_t> regs, unsigned start,
                           unsigned count) {
    constexpr std::uint8_t Function = 3;
    if (count == 0 || count > 125 || start + count > regs.size())
        return {unit, static_cast<std::uint8_t>(Function | 0x80), 2};
    TBytes out{unit, Function, static_cast<std::uint8_t>(2 * count)};
    for (const std::uint16_t reg : regs.subspan(start, count)) {
        out.push_back(static_cast<std::uint8_t>(reg >> 8));
        out.push_back(static_cast<std::uint8_t>(reg));
    }
    return out;
}

int RtuRequestLength(std::span<const std::uint8_t> buffer) {
    if (buffer.size() < 2) return 0;
    // Requests with a byte count: its position, and the fixed bytes around the counted ones.
    auto counted = [&](std::size_t countAt) {
        return buffer.size() <= countAt ? 0 : static_cast<int>(countAt + 1 + buffer[countAt] + 2);
    };
    switch (buffer[1]) {
        case 0x01:  // read coils
        case 0x02:  // read discrete inputs
        case 0x03:  // read holding registers
        case 0x04:  // read input registers
        case 0x05:  // write single coil
        case 0x06:  // write single register
            return 8;
        case 0x07:  // read exception status
        case 0x11:  // report server id
            return 4;
        case 0x0F:  // write multiple coils
        case 0x10:  // write multiple registers
            return counted(6);
        case 0x16:  // mask write register
            return 10;
        case 0x17:  // read/write multiple registers
            return counted(10);
        default:
            return -1;
    }
}

void TRtuRequestReader::Add(std::span<const std::uint8_t> bytes, TClock::time_point now) {
    if (bytes.empty()) return;
    Split(now);  // what came before a silence is ended by it
    FBuffer.insert(FBuffer.end(), bytes.begin(), bytes.end());
    FLastByte = now;
}

std::optional<TBytes> TRtuRequestReader::Next(TClock::time_point now) {
    Split(now);
    if (FReady.empty()) return std::nullopt;
    TBytes frame = std::move(FReady.front());
    FReady.pop_front();
    return frame;
}

void TRtuRequestReader::Split(TClock::time_point now) {
    const bool quiet = now - FLastByte >= Quiet;
    while (!FBuffer.empty()) {
        const int length = RtuRequestLength(FBuffer);
        std::size_t take = 0;
        if (length > 0 && FBuffer.size() >= static_cast<std::size_t>(length)) {
            take = static_cast<std::size_t>(length);
        } else if (length < 0 && (quiet || FBuffer.size() >= MaxFrame)) {
            take = std::min(FBuffer.size(), MaxFrame);  // an unknown function: the frame is what came
        } else {
            if (quiet) FBuffer.clear();  // a request that never completed
            return;
        }
        TBytes frame(FBuffer.begin(), FBuffer.begin() + static_cast<std::ptrdiff_t>(take));
        FBuffer.erase(FBuffer.begin(), FBuffer.begin() + static_cast<std::ptrdiff_t>(take));
        if (frame[0] == FUnit && HasGoodCrc(frame)) FReady.push_back(std::move(frame));
    }
}

}  // namespace orvik::sim
