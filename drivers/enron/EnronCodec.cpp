/*
 * Converts points into request addresses, builds write requests and judges answers, all from the
 * arguments alone. A request takes its address and quantity from EnronRequestRange, gets its body
 * in MakeEnronWriteRequest and its header or CRC in FrameModbusPDU. An answer goes the other way:
 * GetEnronPacket or GetStrictModbusPacket first marks off the part between header and CRC, and
 * CheckEnronPacket then reads that part with the unit id at index 0. Bad answers come back as a
 * text or quality in the result, unusable values as an empty optional; only building a write
 * request throws here.
 */
#include "drivers/enron/EnronCodec.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "foundation/Exceptions.h"
#include "foundation/OPCQuality.h"

namespace orvik {

namespace {

void Put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

// Low byte first, unlike the other 16-bit fields here: id 0x1234 must come back as 34 12.
bool TCPIdMatches(std::span<const std::uint8_t> answer, std::uint16_t tcpId) {
    return answer.size() >= 2 && answer[0] == (tcpId & 0xFF) && answer[1] == (tcpId >> 8);
}

// Reads bytes 4 and 5, high byte first, so the caller must have checked the answer's size before.
std::size_t DeclaredLength(std::span<const std::uint8_t> answer) {
    return (std::size_t{answer[4]} << 8) | answer[5];
}
}  // namespace

// ---- spaces ----

const TEnronSpace* TEnronSpacesList::FindByAddress(std::uint32_t point) const {
    // The first match wins, so if spaces overlapped, the order of AddSpace would decide.
    for (const TEnronSpace& space : FSpaces)
        if (space.Contains(point)) return &space;
    return nullptr;
}

std::uint16_t TEnronSpacesList::GetPointSize(std::uint32_t point) const {
    const TEnronSpace* space = FindByAddress(point);
    return space ? space->FPointSize : 1;
}

std::optional<std::uint16_t> TEnronSpacesList::CalcAddressInModbusSpace(std::uint32_t point) const {
    const TEnronSpace* space = FindByAddress(point);
    if (!space) return std::nullopt;
    // With the Omni spaces, point 4003 lies in the space from 4001 with 4 registers a point: (4003
    // - 4001) * 4 + 4001 = 4009.
    const std::uint32_t address = (point - space->FStartReg) * space->FPointSize + space->FOffsetAddr;
    if (address > 0xFFFF) return std::nullopt;
    return static_cast<std::uint16_t>(address);
}

bool TEnronSpacesList::CheckModbusBlock(std::uint32_t start, std::uint32_t count) const {
    // An empty block is refused first; otherwise last would fall one below start.
    if (count == 0) return false;
    const std::uint32_t last = start + count - 1;
    int holders = 0;
    // A space is one unbroken range, so holding both ends means holding the whole block. A block
    // that crosses from one space into the next has no holder, and one inside two overlapping
    // spaces has two; both are refused.
    for (const TEnronSpace& space : FSpaces)
        if (space.Contains(start) && space.Contains(last)) ++holders;
    return holders == 1;
}

// ---- requests ----

TEnronRange EnronRequestRange(std::uint8_t function, std::uint16_t start, std::uint16_t count,
                              std::uint16_t pointSize, bool modicon) {
    if (!modicon) return {start, count};
    // Start must be at least 1, since 0 would wrap to 65535.
    TEnronRange range{static_cast<std::uint16_t>(start - 1), count};
    // Two points of 4 registers from start 4009 become address 4008, quantity 8. Other functions,
    // such as the coil ones, keep the count of points.
    if (function == 3 || function == 4 || function == 16)
        range.Quantity = static_cast<std::uint16_t>(count * pointSize);
    return range;
}

std::vector<std::uint8_t> FrameModbusPDU(std::span<const std::uint8_t> pdu, const TModbusFraming& framing,
                                         std::uint16_t tcpId) {
    std::vector<std::uint8_t> frame(framing.HeaderLength + pdu.size() + framing.ChecksumLength);
    std::copy(pdu.begin(), pdu.end(), frame.begin() + static_cast<std::ptrdiff_t>(framing.HeaderLength));
    // The buffer is sized for header, body and checksum beforehand, as FinishRequest works in
    // place; the length it returns sets the final size.
    frame.resize(framing.FinishRequest(frame, tcpId, pdu.size()));
    return frame;
}

std::vector<std::uint8_t> MakeEnronWriteRequest(const TModbusFraming& framing, std::uint16_t tcpId,
                                                std::uint8_t unit, std::uint8_t function, TEnronRange range,
                                                std::uint16_t registers, std::span<const std::uint8_t> data) {
    // Stands in 0 for bytes past the end of data, so a short buffer never causes a read out of
    // bounds.
    const auto byteAt = [&](std::size_t i) -> std::uint8_t { return i < data.size() ? data[i] : 0; };
    std::vector<std::uint8_t> pdu{unit, function};
    Put16(pdu, range.Address);
    switch (function) {
        case 5:
            // A coil is written as 0xFF00 for on and 0x0000 for off; only the lowest bit of the
            // first byte decides.
            Put16(pdu, (byteAt(0) & 1) ? 0xFF00 : 0x0000);
            break;
        case 6:
            pdu.push_back(byteAt(0));
            pdu.push_back(byteAt(1));
            break;
        case 15: {
            // 1968 coils fill 246 bytes, the same data size as the 123 registers allowed for
            // function 16.
            if (range.Quantity > 1968) throw Exception(fmt::sprintf(SEnronWriteTooLarge, range.Quantity));
            Put16(pdu, range.Quantity);
            const std::size_t bytes = (std::size_t{range.Quantity} + 7) / 8;
            pdu.push_back(static_cast<std::uint8_t>(bytes));
            for (std::size_t i = 0; i < bytes; ++i) pdu.push_back(byteAt(i));
            break;
        }
        case 16: {
            if (registers > EnronMaxWriteRegisters)
                throw Exception(fmt::sprintf(SEnronWriteTooLarge, registers));
            // Quantity and byte count come from different arguments: in Enron addressing the
            // quantity is in points, so two points of 2 registers send quantity 2 but 8 data
            // bytes.
            Put16(pdu, range.Quantity);
            const std::size_t bytes = 2 * std::size_t{registers};
            pdu.push_back(static_cast<std::uint8_t>(bytes));
            for (std::size_t i = 0; i < bytes; ++i) pdu.push_back(byteAt(i));
            break;
        }
        default:
            throw Exception(fmt::sprintf(ModbusFrameTexts::NotWriteFunction, function));
    }
    return FrameModbusPDU(pdu, framing, tcpId);
}

// ---- answers ----

namespace {
TModbusPacket TcpPacket(std::span<const std::uint8_t> answer, std::uint16_t tcpId, bool exact) {
    TModbusPacket packet;
    if (answer.size() < ModbusTCPHeaderSize) {
        packet.Error = EnronTexts::PacketTooSmall;
        return packet;
    }
    if (!TCPIdMatches(answer, tcpId)) {
        packet.Error = EnronTexts::TCPIdMismatch;
        return packet;
    }
    const std::size_t data = answer.size() - ModbusTCPHeaderSize;
    // Unit and function alone are not enough; a third byte must follow them.
    if (data <= 2) {
        packet.Error = EnronTexts::PacketTooSmall;
        return packet;
    }
    const std::size_t declared = DeclaredLength(answer);
    // The lenient check lets bytes trail the declared length, and Length below cuts them off.
    if (exact ? declared != data : declared > data) {
        packet.Error = EnronTexts::TCPLengthMismatch;
        return packet;
    }
    // Still needed after the size check, because in lenient mode the declared length may be
    // smaller than what arrived.
    if (declared < 3) {
        packet.Error = EnronTexts::PacketTooSmall;
        return packet;
    }
    packet.Offset = ModbusTCPHeaderSize;
    packet.Length = declared;
    return packet;
}
}  // namespace

TModbusPacket GetEnronPacket(std::span<const std::uint8_t> answer, const TModbusFraming& framing,
                             std::uint16_t tcpId) {
    if (framing.Kind == TModbusFramingKind::TCP) return TcpPacket(answer, tcpId, false);
    TModbusPacket packet;
    if (!CheckModbusCRC(answer)) {
        packet.Error = EnronTexts::CRCMismatch;
        return packet;
    }
    // Leaves out the two CRC bytes, so they are not counted as data later.
    packet.Length = answer.size() - 2;
    return packet;
}

TModbusPacket GetStrictModbusPacket(std::span<const std::uint8_t> answer, const TModbusFraming& framing,
                                    std::uint16_t tcpId) {
    if (framing.Kind == TModbusFramingKind::TCP) return TcpPacket(answer, tcpId, true);
    return GetEnronPacket(answer, framing, tcpId);
}

// Quality follows how far the answer got: the default for one too short to hold unit and function,
// device failure for a wrong unit, a wrong function or an exception, communication failure for a
// malformed read, 192 (OPC good) at the end.
TEnronAnswer CheckEnronPacket(std::span<const std::uint8_t> packet, std::uint8_t unit, std::uint8_t function,
                              std::uint16_t bitCount) {
    TEnronAnswer answer;
    if (packet.size() < 2) {
        answer.Message = EnronTexts::PacketTooSmall;
        return answer;
    }
    answer.Quality = OPC_QUALITY_DEVICE_FAILURE;
    if (packet[0] != unit) {
        answer.Message = EnronTexts::OtherUnit;
        return answer;
    }
    // Has to precede the function comparison: an exception reply to function 3 carries 0x83 and
    // would otherwise be reported as a mismatch. A missing code is given as 0.
    if (packet[1] & 0x80) {
        answer.ExceptionCode = packet.size() > 2 ? packet[2] : 0;
        answer.EndTries = true;
        return answer;
    }
    if (packet[1] != function) {
        answer.Message = EnronTexts::FunctionMismatch;
        return answer;
    }
    switch (function) {
        case 1:
        case 2:
        case 3:
        case 4: {
            answer.Quality = OPC_QUALITY_COMM_FAILURE;
            if (packet.size() < 3) {
                answer.Message = EnronTexts::PacketTooSmall;
                return answer;
            }
            const std::size_t bytes = packet[2];
            const std::size_t present = packet.size() - 3;
            if (function <= 2) {
                // Ten bits need (10 + 7) / 8 = 2 bytes, and the byte count must be exactly that. A
                // failure here sets no message, only the quality.
                if (bytes != (std::size_t{bitCount} + 7) / 8 || present < bytes) return answer;
                answer.DataBytes = bytes;
            } else {
                // The byte count may promise no more than arrived.
                if (present < bytes) {
                    answer.Message = EnronTexts::ShortRegisters;
                    return answer;
                }
                // Drops a trailing half register: a byte count of 7 gives 6. The count is not
                // compared with the quantity requested, so the caller must go by DataBytes.
                answer.DataBytes = bytes & ~std::size_t{1};
            }
            break;
        }
        // For writes, a matching unit and function suffice; the echoed address and value are not
        // compared.
        default:
            break;
    }
    answer.Good = true;
    answer.Quality = 192;
    return answer;
}

// ---- Omni database ----

const std::vector<TEnronSpace>& OmniSpaces() {
    // Built once, on the first call. The ranges do not overlap, as CheckModbusBlock requires. From
    // point 4001 on, each image begins where the previous one ends, as in 4001 + 1000 * 4 = 8001,
    // so changing a count or point size shifts the offsets after it.
    static const std::vector<TEnronSpace> spaces{
        {1, 200, 1, 1},          {201, 200, 1, 201},     {401, 200, 1, 401},      {1001, 2000, 1, 1001},
        {3001, 1000, 1, 3001},   {4001, 1000, 4, 4001},  {5001, 1000, 2, 8001},   {6001, 3000, 2, 10001},
        {13001, 1000, 1, 16001}, {14001, 500, 8, 17001}, {15001, 1000, 2, 21001}, {17001, 2000, 2, 23001},
    };
    return spaces;
}

TOmniKind OmniKindByAddress(std::uint32_t p) {
    if (p >= 1001 && p <= 3000) return TOmniKind::Bool;
    if ((p >= 3001 && p <= 4000) || (p >= 13001 && p <= 14000)) return TOmniKind::UInt16;
    if (p >= 4001 && p <= 5000) return TOmniKind::String8;
    if (p >= 14001 && p <= 15000) return TOmniKind::String16;
    if ((p >= 5001 && p <= 6000) || (p >= 15001 && p <= 16000)) return TOmniKind::UInt32;
    if ((p >= 6001 && p <= 9000) || (p >= 17001 && p <= 19000)) return TOmniKind::Float;
    return TOmniKind::Keep;
}

// The sizes 4 and 8 must agree with the point sizes of the string spaces in OmniSpaces.
int OmniItemSize(std::uint32_t point, int size) {
    if (point >= 4001 && point <= 5000) return 4;
    if (point >= 14001 && point <= 15000) return 8;
    return size;
}

bool OmniIsCoil(std::uint32_t point) {
    return point >= 1001 && point <= 3000;
}

// ---- PR6100 ----

std::string ProstarAddrToString(std::uint16_t address) {
    const unsigned high = address >> 8, low = address & 0xFF;
    if (address >= 0x0D00) return fmt::format("{:X}-{:02d}", high, low);
    return fmt::format("P{:X}.{:02d}", high, low);
}

std::optional<std::uint16_t> ProstarFrequencyWord(double hz) {
    // NaN would pass both comparisons below and reach the cast, so it is sorted out first.
    if (std::isnan(hz)) return std::nullopt;
    if (hz < 0) return 0;
    // Cuts off instead of rounding: 50.129 Hz gives 5012. The limit applies to the cut value.
    const double word = std::trunc(hz * 100.0);
    if (word > 65535.0) return std::nullopt;
    return static_cast<std::uint16_t>(word);
}

std::optional<std::uint16_t> MergeRegisterValue(std::int64_t value, bool bits, unsigned first, unsigned last,
                                                std::uint16_t lastRead) {
    if (!bits) {
        if (value < 0 || value > 0xFFFF) return std::nullopt;
        return static_cast<std::uint16_t>(value);
    }
    // Checked before the shifts, which keeps the width within 1 to 16.
    if (first > last || last > 15) return std::nullopt;
    const unsigned width = last - first + 1;
    const std::int64_t top = (std::int64_t{1} << width) - 1;
    if (value < 0 || value > top) return std::nullopt;
    // Writing 3 to bits 4..7 over 0xABCD: top is 15, the mask 0x00F0, and the result 0xAB3D. Bits
    // outside the mask keep their last read value, so lastRead must be current.
    const auto mask = static_cast<std::uint16_t>(top << first);
    return static_cast<std::uint16_t>((lastRead & ~mask) | ((value << first) & mask));
}

// ---- SPT940 ----

std::vector<std::uint8_t> MakeSPT940SwitchFrame(const TModbusFraming& framing, std::uint16_t tcpId) {
    // On RTU the command goes out as it is, no CRC added.
    if (framing.Kind == TModbusFramingKind::RTU)
        return {std::begin(SPT940SwitchCommand), std::end(SPT940SwitchCommand)};
    return FrameModbusPDU(SPT940SwitchCommand, framing, tcpId);
}

}  // namespace orvik
