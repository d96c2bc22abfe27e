/*
 * Builds requests and decodes answers for the heat meter without keeping any state. A request is a
 * six-byte head plus optional data, closed by MakeModbusRTUPacket, with the address prefix put in
 * front afterwards. An answer goes first through SplitVkt7Answer, which strips the prefix and
 * checks the CRC; its Frame then goes to Vkt7ReadData or Vkt7EchoRegister, and the other decoders
 * work on the data bytes. The spans returned on this path point into the received buffer, so that
 * buffer must outlive them.
 */
#include "drivers/heat/Vkt7Frames.h"

#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "drivers/modbus/Modbus.h"
#include "foundation/DateTimeUnit.h"

namespace orvik {

std::vector<std::uint8_t> MakeVkt7Frame(TVKTAddresType addrType, std::uint8_t extID, std::uint8_t id,
                                        std::uint8_t fnc, std::uint16_t reg,
                                        std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> pdu{
        id, fnc, static_cast<std::uint8_t>(reg >> 8), static_cast<std::uint8_t>(reg & 0xFF), 0, 0};
    pdu.insert(pdu.end(), data.begin(), data.end());
    std::vector<std::uint8_t> frame;
    // The simple form matches neither test and leaves the prefix empty.
    if (addrType == vatFFFF) frame = {0xFF, 0xFF};
    if (addrType == vatExt) frame = {extID};
    const std::vector<std::uint8_t> body = MakeModbusRTUPacket(pdu);
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

std::vector<std::uint8_t> Vkt7StartData() {
    return {0xCC, 0x80, 0x00, 0x00, 0x00};
}

std::vector<std::uint8_t> Vkt7KindData(std::uint8_t kind) {
    return {2, kind, 0};
}

std::optional<std::vector<std::uint8_t>> Vkt7ListData(std::span<const TVkt7ListItem> items) {
    // The count is one byte: a longer list would tell the meter a wrapped length.
    if (items.size() * 6 > 255) return std::nullopt;
    // Two items give 12 here. The largest list that passes has 42 items and gives 252.
    std::vector<std::uint8_t> data{static_cast<std::uint8_t>(items.size() * 6)};
    for (const TVkt7ListItem& item : items) {
        // The 0x40 is the top byte of the little-endian number. Item 57 with word 1 becomes 39 00
        // 00 40 01 00.
        const std::uint8_t bytes[6] = {item.Number,
                                       0,
                                       0,
                                       0x40,
                                       static_cast<std::uint8_t>(item.Word & 0xFF),
                                       static_cast<std::uint8_t>(item.Word >> 8)};
        data.insert(data.end(), std::begin(bytes), std::end(bytes));
    }
    return data;
}

TVkt7Answer SplitVkt7Answer(std::span<const std::uint8_t> received, TVKTAddresType addrType) {
    TVkt7Answer answer;
    // The prefix is reported even if the CRC then fails. An empty answer has no byte to take and
    // goes on to the check as it is.
    if (addrType == vatExt && !received.empty()) {
        answer.Prefix = received[0];
        received = received.subspan(1);
    }
    // Zero means that no valid frame was found, so Frame stays empty. Otherwise bytes beyond the
    // found length are left out of Frame.
    const std::size_t length = GetCheckModbusCRC(received);
    if (length == 0) return answer;
    answer.CrcOk = true;
    answer.Frame = received.first(length);
    return answer;
}

std::optional<std::span<const std::uint8_t>> Vkt7ReadData(std::span<const std::uint8_t> frame) {
    // Five bytes are the device number, function, byte count and the two CRC bytes. This test must
    // come first, because the unsigned subtraction below would wrap on a shorter frame. A
    // nine-byte frame may claim at most 4 data bytes.
    if (frame.size() < 5) return std::nullopt;
    const std::size_t count = frame[2];
    if (count > frame.size() - 5) return std::nullopt;
    return frame.subspan(3, count);
}

std::optional<std::uint16_t> Vkt7EchoRegister(std::span<const std::uint8_t> frame) {
    if (frame.size() < 4) return std::nullopt;
    return static_cast<std::uint16_t>(frame[2] << 8 | frame[3]);
}

std::optional<std::vector<std::uint8_t>> Vkt7ScaleSettings(std::span<const std::uint8_t> data,
                                                           std::size_t count) {
    if (data.size() < count * 3) return std::nullopt;
    std::vector<std::uint8_t> points;
    // Only the first byte of an entry is used. Data beyond count entries is ignored.
    for (std::size_t i = 0; i < count; ++i) points.push_back(data[i * 3]);
    return points;
}

std::vector<TVkt7ListItem> Vkt7ActiveElements(std::span<const std::uint8_t> data) {
    std::vector<TVkt7ListItem> items;
    // The layout is the one Vkt7ListData writes, without the leading byte count; bytes 1 to 3 of
    // an item are skipped. An incomplete item at the end is dropped.
    for (std::size_t i = 0; i + 6 <= data.size(); i += 6)
        items.push_back({data[i], static_cast<std::uint16_t>(data[i + 4] | data[i + 5] << 8)});
    return items;
}

std::uint16_t Vkt7TagQuality(std::uint8_t quality, std::uint8_t state, bool flag) {
    // For a flag, state 0 or 255 gives 192 whatever the quality byte says: quality 24 with state 0
    // gives 192, with state 5 it stays 24. For other values the state is ignored.
    if (flag) return state == 0 || state == 255 ? 192 : quality;
    return quality;
}

namespace {
std::uint32_t LittleEndian32(const std::uint8_t* p) {
    // Widening before the shift keeps a top byte of 0x80 or more from passing through a negative
    // int.
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
}  // namespace

std::optional<std::vector<TVkt7Value>> Vkt7DecodeValues(std::span<const std::uint8_t> data,
                                                        std::span<const TVkt7Element> elements) {
    std::size_t expected = 0;
    for (const TVkt7Element& e : elements) expected += e.Size + 2u;
    // This exact match is the bounds check for all the reads below. One 2-byte element needs 4
    // bytes, so 5 are refused as well as 3.
    if (expected != data.size()) return std::nullopt;
    std::vector<TVkt7Value> values;
    std::size_t r = 0;
    for (const TVkt7Element& e : elements) {
        const std::uint8_t* p = data.data() + r;
        // A record is the value bytes, then the quality byte, then the state byte.
        const std::uint8_t q1 = p[e.Size], q2 = p[e.Size + 1];
        // Rounding keeps the divisor a whole number: 2 decimals give 100, none give 1.
        const double scale = std::round(std::pow(10.0, e.Points));
        TVkt7Value v;
        v.Quality = q1;
        switch (e.Size) {
            case 1:
                v.Value = TVariant(p[0] == Vkt7::Asterisk);
                v.Quality = Vkt7TagQuality(q1, q2, true);
                break;
            case 2:
                // The cast to 16 signed bits restores the sign: 9A FF is -102, which with one
                // decimal gives -10.2.
                v.Value = TVariant(static_cast<std::int16_t>(p[0] | p[1] << 8) / scale);
                break;
            case 4: {
                const std::uint32_t raw = LittleEndian32(p);
                // Unsigned is tested first, so such an element stays a whole number whatever its
                // Points say.
                if (e.Unsigned) {
                    v.Value = TVariant(raw);
                } else if (scale <= 1) {
                    float f;
                    // Without decimals the four bytes are the bits of a float, so they are copied
                    // and not converted.
                    std::memcpy(&f, &raw, sizeof f);
                    v.Value = TVariant(static_cast<double>(f));
                } else {
                    // 40 E2 01 00 is 123456, and 3 decimals make it 123.456.
                    v.Value = TVariant(static_cast<std::int32_t>(raw) / scale);
                }
                break;
            }
            // The value stays empty, but the position still moves past the record, so the elements
            // after it are read from the right place.
            default:
                v.Quality = 64;
                break;
        }
        values.push_back(std::move(v));
        r += e.Size + 2u;
    }
    return values;
}

TVariant Vkt7InfoValue(std::span<const std::uint8_t> data, int offset) {
    // Every field needs the full block, even one that lies near its start.
    if (data.size() < 16) return {};
    switch (offset) {
        case 0:
            return TVariant(fmt::format("{}.{}", data[0] >> 4, data[0] & 0x0F));
        case 1:
        case 3:
            // These words are big-endian, unlike the measured values.
            return TVariant(static_cast<std::uint16_t>(data[offset] << 8 | data[offset + 1]));
        case 5: {
            std::string text;
            // The text ends at the first zero byte or after 8 characters.
            for (std::size_t i = 5; i < 13 && data[i] != 0; ++i) text += static_cast<char>(data[i]);
            return TVariant(text);
        }
        case 13:
        case 14:
        case 15:
            return TVariant(data[offset]);
        default:
            return {};
    }
}

TVariant Vkt7Date(std::span<const std::uint8_t> bytes, bool withSeconds) {
    // Extra bytes are accepted and ignored. Without seconds, bytes 4 and 5 are not read and the
    // time falls on the full hour.
    if (bytes.size() < (withSeconds ? 6u : 4u)) return {};
    TDateTime value;
    // TryEncode rejects impossible dates, such as month 13, and the result is then empty.
    if (!TDateTime::TryEncode(bytes[2] + 2000, bytes[1], bytes[0], bytes[3], withSeconds ? bytes[4] : 0,
                              withSeconds ? bytes[5] : 0, 0, value))
        return {};
    return TVariant(value);
}

}  // namespace orvik
