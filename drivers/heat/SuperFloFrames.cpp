/*
 * Builds request frames for the flow computer and checks and decodes its answers, with no state
 * kept between calls. A request grows in one order: a payload builder yields the payload,
 * MakeSuperFloFrame puts the header before it, SuperFloSetCRC closes it and SuperFloSetStartEnd
 * wraps the result, so the CRC covers neither preamble nor tail. An answer goes the other way:
 * CheckSuperFloPacket strips the preamble, finds the CRC and compares the header,
 * SuperFloDataHolds tells whether the record is long enough, and a Decode reads the fields. The
 * row decoders check no sizes, so that test comes first.
 */
#include "drivers/heat/SuperFloFrames.h"

#include <algorithm>
#include <bit>

#include <fmt/printf.h>

#include "drivers/modbus/Modbus.h"
#include "foundation/OPCQuality.h"

namespace orvik {

std::uint16_t SuperFloWord(std::span<const std::uint8_t> data, std::size_t at) {
    return static_cast<std::uint16_t>(data[at] | data[at + 1] << 8);
}

std::uint32_t SuperFloLongWord(std::span<const std::uint8_t> data, std::size_t at) {
    // Each byte is widened to 32 bits before its shift; as a plain int, a top byte of 0x80 or more
    // shifted by 24 would reach the sign bit. F0 F1 F3 65 gives 0x65F3F1F0, which is 1710486000.
    return static_cast<std::uint32_t>(data[at]) | static_cast<std::uint32_t>(data[at + 1]) << 8 |
           static_cast<std::uint32_t>(data[at + 2]) << 16 | static_cast<std::uint32_t>(data[at + 3]) << 24;
}

float SuperFloSingle(std::span<const std::uint8_t> data, std::size_t at) {
    return std::bit_cast<float>(SuperFloLongWord(data, at));
}

double SuperFloDouble(std::span<const std::uint8_t> data, std::size_t at) {
    // The low half comes first. The high half is widened before the shift because shifting a
    // 32-bit value by 32 is undefined.
    const std::uint64_t bits =
        SuperFloLongWord(data, at) | static_cast<std::uint64_t>(SuperFloLongWord(data, at + 4)) << 32;
    return std::bit_cast<double>(bits);
}

void SuperFloPutWord(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void SuperFloPutLongWord(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void SuperFloPutSingle(std::vector<std::uint8_t>& out, float value) {
    SuperFloPutLongWord(out, std::bit_cast<std::uint32_t>(value));
}

// ---- records ----

TSuperFlo21BHeader TSuperFlo21BHeader::Decode(std::span<const std::uint8_t> data) {
    return {data[0], data[1], data[2], data[3], data[4]};
}

void TSuperFlo21BHeader::Encode(std::vector<std::uint8_t>& out) const {
    out.insert(out.end(), {Sync, Addr, Cmd, Sta, Len});
}

// Offsets count from the start of the frame, header included. A field is read only when all its
// bytes are there: 17 bytes of data give Daylight at 13 but leave ContractTime, which needs 19, at
// 0.
TSuperFlo21BSystemTime TSuperFlo21BSystemTime::Decode(std::span<const std::uint8_t> data) {
    TSuperFlo21BSystemTime t;
    const auto has = [&](std::size_t at, std::size_t size) { return data.size() >= at + size; };
    if (has(0, SuperFloHeaderSize)) t.Header = TSuperFlo21BHeader::Decode(data);
    if (has(5, 4)) t.UniversalTime = SuperFloLongWord(data, 5);
    if (has(9, 4)) t.TimeZone = static_cast<std::int32_t>(SuperFloLongWord(data, 9));
    if (has(13, 2)) t.Daylight = static_cast<std::int16_t>(SuperFloWord(data, 13));
    if (has(15, 4)) t.ContractTime = SuperFloLongWord(data, 15);
    // The cast to a signed type restores the sign: FE FF reads as 0xFFFE and becomes -2.
    if (has(19, 2)) t.CurrRTCError = static_cast<std::int16_t>(SuperFloWord(data, 19));
    if (has(21, 2)) t.TotalRTCError = static_cast<std::int16_t>(SuperFloWord(data, 21));
    if (has(23, 4)) t.Reserved = static_cast<std::int32_t>(SuperFloLongWord(data, 23));
    if (has(27, 2)) t.Checkcode = static_cast<std::int16_t>(SuperFloWord(data, 27));
    return t;
}

// Order and widths must stay those of Decode: 5 + 4 + 4 + 2 + 4 + 2 + 2 + 4 + 2 = 29 bytes.
void TSuperFlo21BSystemTime::Encode(std::vector<std::uint8_t>& out) const {
    Header.Encode(out);
    SuperFloPutLongWord(out, UniversalTime);
    SuperFloPutLongWord(out, static_cast<std::uint32_t>(TimeZone));
    SuperFloPutWord(out, static_cast<std::uint16_t>(Daylight));
    SuperFloPutLongWord(out, ContractTime);
    SuperFloPutWord(out, static_cast<std::uint16_t>(CurrRTCError));
    SuperFloPutWord(out, static_cast<std::uint16_t>(TotalRTCError));
    SuperFloPutLongWord(out, static_cast<std::uint32_t>(Reserved));
    SuperFloPutWord(out, static_cast<std::uint16_t>(Checkcode));
}

// Offsets here count from the start of the record, not of the frame.
TArchiveHeader TArchiveHeader::Decode(std::span<const std::uint8_t> row) {
    return {SuperFloWord(row, 0), SuperFloWord(row, 2), SuperFloLongWord(row, 4)};
}

void TArchiveHeader::Encode(std::vector<std::uint8_t>& out) const {
    SuperFloPutWord(out, BaseIndex);
    SuperFloPutWord(out, RunIndex);
    SuperFloPutLongWord(out, RecTime);
}

// The row must hold all 40 bytes, since the last double is read from 32 to 39.
TFlowArchiveRow TFlowArchiveRow::Decode(std::span<const std::uint8_t> row) {
    TFlowArchiveRow r;
    r.ArchiveHeader = TArchiveHeader::Decode(row);
    r.FlowTime = SuperFloLongWord(row, 8);
    r.AbsPress = SuperFloSingle(row, 12);
    r.Temp = SuperFloSingle(row, 16);
    r.VolumeWC = SuperFloSingle(row, 20);
    r.Volume = SuperFloDouble(row, 24);
    r.Energy = SuperFloDouble(row, 32);
    return r;
}

TGasArchiveRow TGasArchiveRow::Decode(std::span<const std::uint8_t> row) {
    TGasArchiveRow r;
    r.ArchiveHeader = TArchiveHeader::Decode(row);
    r.Density = SuperFloSingle(row, 8);
    r.Caloricity = SuperFloSingle(row, 12);
    r.N2 = SuperFloSingle(row, 16);
    r.CO2 = SuperFloSingle(row, 20);
    r.Reserved = SuperFloSingle(row, 24);
    return r;
}

TEventsArchiveRow TEventsArchiveRow::Decode(std::span<const std::uint8_t> row) {
    TEventsArchiveRow r;
    r.ArchiveHeader = TArchiveHeader::Decode(row);
    r.Source = SuperFloWord(row, 8);
    const auto text = row.subspan(10, SuperFloEventTextSize);
    // Without a zero, end is text.end() and all 40 bytes are kept.
    const auto end = std::find(text.begin(), text.end(), 0);
    r.Events.assign(text.begin(), end);
    return r;
}

// ---- framing ----

void SuperFloSetCRC(std::vector<std::uint8_t>& frame) {
    // Taken before anything is appended, so the header and payload must be final by now; a byte
    // changed later no longer matches the CRC.
    const std::uint16_t crc = CRC16(frame);
    SuperFloPutWord(frame, crc);
}

std::vector<std::uint8_t> SuperFloSetStartEnd(std::span<const std::uint8_t> frame) {
    // Sized once and filled in place (growing it by inserts trips a false bounds warning of the
    // optimiser).
    std::vector<std::uint8_t> out(SuperFloPreambleSize + frame.size() + SuperFloTailSize, SuperFloTailByte);
    // The vector is already full of tail bytes, so only its front and middle are written over and
    // the last three stay. A 7-byte frame becomes 16 bytes.
    std::fill_n(out.begin(), SuperFloPreambleSize, SuperFloPreambleByte);
    std::copy(frame.begin(), frame.end(), out.begin() + SuperFloPreambleSize);
    return out;
}

std::size_t SuperFloCheckCRC(std::span<const std::uint8_t> data) {
    if (data.size() < 2) return 0;
    // The length found counts the two CRC bytes, so they are taken off. For a bare header with its
    // CRC and the tail behind it, 7 is found and 5 returned.
    const std::size_t length = GetCheckModbusCRC(data);
    return length < 2 ? 0 : length - 2;
}

std::vector<std::uint8_t> MakeSuperFloFrame(std::uint8_t addr, std::uint8_t cmd,
                                            std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> frame;
    // Len is one byte, so the payload may hold at most 255 bytes.
    TSuperFlo21BHeader{SuperFloSync, addr, cmd, 0, static_cast<std::uint8_t>(payload.size())}.Encode(frame);
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

std::vector<std::uint8_t> SuperFloRunPayload(std::uint16_t run) {
    std::vector<std::uint8_t> out;
    SuperFloPutWord(out, run);
    return out;
}

// The payload is 2 + 2 + 4 * 4 + 6 = 26 bytes, so Len becomes 0x1A.
std::vector<std::uint8_t> SuperFloGasWritePayload(std::uint16_t run, float density, float caloricity,
                                                  float n2, float co2) {
    std::vector<std::uint8_t> out;
    SuperFloPutWord(out, run);
    SuperFloPutWord(out, 0);
    for (float v : {density, caloricity, n2, co2}) SuperFloPutSingle(out, v);
    out.insert(out.end(), 6, 0);
    return out;
}

// The record is encoded whole, then its blank header is dropped because MakeSuperFloFrame writes
// the real one; 24 bytes remain. CurrRTCError lands at payload offset 14, where -300 goes out as
// D4 FE.
std::vector<std::uint8_t> SuperFloCorrectionPayload(std::int16_t seconds) {
    TSuperFlo21BSystemTime t;
    t.CurrRTCError = seconds;
    std::vector<std::uint8_t> out;
    t.Encode(out);
    return {out.begin() + SuperFloHeaderSize, out.end()};
}

// The 8 bytes have the layout of TArchiveHeader.
std::vector<std::uint8_t> SuperFloArchivePayload(std::uint16_t baseIndex, std::uint16_t run,
                                                 std::uint32_t unixTime) {
    std::vector<std::uint8_t> out;
    SuperFloPutWord(out, baseIndex);
    SuperFloPutWord(out, run);
    SuperFloPutLongWord(out, unixTime);
    return out;
}

std::vector<std::uint8_t> MakeSuperFloRequest(std::uint8_t addr, std::uint8_t cmd,
                                              std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> frame = MakeSuperFloFrame(addr, cmd, payload);
    SuperFloSetCRC(frame);
    return SuperFloSetStartEnd(frame);
}

// ---- answers ----

std::span<const std::uint8_t> TSuperFloResponse::Body() const {
    if (Data.size() < SuperFloHeaderSize) return {};
    // The header is counted in, so frame offsets apply to the span unchanged. FrameLength stays 0
    // until a CRC closes, which leaves the body of an earlier failure empty.
    const std::size_t end = SuperFloHeaderSize + Data[4];
    if (end > FrameLength) return {};
    // The span points into Data and is valid only while Data is neither changed nor destroyed.
    return std::span(Data.data(), end);
}

TSuperFloResponse CheckSuperFloPacket(std::span<const std::uint8_t> received, std::uint8_t addr,
                                      std::uint8_t cmd) {
    using namespace SuperFloTexts;
    TSuperFloResponse r;
    r.Quality = OPC_QUALITY_COMM_FAILURE;
    if (received.empty()) {
        r.Message = SNoAnswer;
        return r;
    }
    // Any number of preamble bytes is accepted, not just six. Input of 0xFF alone leaves Data
    // empty and ends as a short packet.
    std::size_t skip = 0;
    while (skip < received.size() && received[skip] == SuperFloPreambleByte) ++skip;
    r.Data.assign(received.begin() + static_cast<std::ptrdiff_t>(skip), received.end());
    if (r.Data.size() < SuperFloMinPacket) {
        r.Message =
            fmt::sprintf(SShortPacket, static_cast<int>(r.Data.size()), static_cast<int>(SuperFloMinPacket));
        return r;
    }
    // The CRC goes before the header fields, because until it closes they may be line noise. From
    // here on Body() can hold bytes even if the number or command turns out wrong, so Failed has
    // to be looked at too.
    r.FrameLength = SuperFloCheckCRC(r.Data);
    if (r.FrameLength == 0) {
        r.Message = SBadCRC;
        return r;
    }
    const TSuperFlo21BHeader header = TSuperFlo21BHeader::Decode(r.Data);
    if (header.Addr != addr) {
        r.Message = SOtherDevice;
        return r;
    }
    if (header.Cmd != cmd) {
        r.Quality = OPC_QUALITY_DEVICE_FAILURE;
        r.Message = SOtherCmd;
        return r;
    }
    // A nonzero status still counts as a matching answer: Failed is false while Quality reports
    // the device's error.
    r.Failed = false;
    r.Status = header.Sta;
    if (r.Status != 0) {
        r.Quality = OPC_QUALITY_DEVICE_FAILURE;
        r.Message = fmt::sprintf(SDeviceError, static_cast<unsigned>(r.Status));
        return r;
    }
    r.Quality = OPC_QUALITY_GOOD;
    return r;
}

bool SuperFloDataHolds(const TSuperFloResponse& response, std::size_t minSize, std::size_t recordEnd) {
    // Data also counts the CRC and any tail, while Body() is bounded by the length byte, so
    // neither size replaces the other.
    return response.Data.size() >= minSize && response.Body().size() >= recordEnd;
}

}  // namespace orvik
