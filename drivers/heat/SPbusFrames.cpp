/*
 * Builds request frames and takes answer frames apart, without doing any I/O. MakeSPbusRequest
 * lays out a logical frame, escapes it and appends the CRC; CheckSPbusAnswer goes the other way,
 * from CRC to unescaped bytes to function code and data. ReadSPbusGroups then splits that data
 * into text fields, and ReadSPbusPointer turns the first of them into numbers. The functions share
 * no state, but both directions rely on the same fixed positions of the address and function
 * bytes.
 */
#include "drivers/heat/SPbusFrames.h"

#include <charconv>
#include <cstring>

namespace orvik {

namespace {
// HT and FF are not in this set, so the separators of the data area travel unescaped.
bool IsControl(std::uint8_t byte) {
    return byte == SPbus::SOH || byte == SPbus::STX || byte == SPbus::ETX || byte == SPbus::DLE ||
           byte == SPbus::ISI;
}

void AddNumber(std::vector<std::uint8_t>& data, int value) {
    const std::string text = std::to_string(value);
    data.insert(data.end(), text.begin(), text.end());
}

// The whole text has to be a number that fits an int: "45.6" stops at the point and gives nullopt,
// as do an empty text and an overflow.
std::optional<int> ParseInt(const std::string& text) {
    int value = 0;
    const char* end = text.data() + text.size();
    const auto [at, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || at != end) return std::nullopt;
    return value;
}
}  // namespace

std::uint16_t CalcSPbusCRC(std::span<const std::uint8_t> buffer) {
    if (buffer.size() < 3) return 0xFFFF;
    std::uint16_t crc = 0;
    // The first two bytes, DLE and SOH on the wire, stay outside the sum.
    for (std::size_t i = 2; i < buffer.size(); ++i) {
        crc ^= static_cast<std::uint16_t>(buffer[i] << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                                 : static_cast<std::uint16_t>(crc << 1);
    }
    return static_cast<std::uint16_t>((crc >> 8) | (crc << 8));
}

bool CheckSPbusCRC(std::span<const std::uint8_t> buffer) {
    // Running the CRC on over its own bytes, high byte first, brings the register to 0, and
    // swapping 0 leaves 0.
    return CalcSPbusCRC(buffer) == 0;
}

std::vector<std::uint8_t> SetDLEStuffing(std::span<const std::uint8_t> source, bool notAddressed) {
    std::vector<std::uint8_t> out;
    out.reserve(source.size() * 2);
    for (std::size_t i = 0; i < source.size(); ++i) {
        // Positions in the logical frame: SOH ISI FNC puts the function at 2, SOH NAD PAD ISI FNC
        // puts the addresses at 1 and 2 and the function at 4.
        const bool exempt = notAddressed ? i == 2 : (i == 1 || i == 2 || i == 4);
        if (!exempt && IsControl(source[i])) out.push_back(SPbus::DLE);
        out.push_back(source[i]);
    }
    return out;
}

std::vector<std::uint8_t> RemoveDLESymbols(std::span<const std::uint8_t> source, bool notAddressed) {
    std::vector<std::uint8_t> out;
    out.reserve(source.size());
    std::size_t i = 0;
    while (i < source.size()) {
        // These positions count wire bytes, where SOH and ISI already carry their DLE: 10 01 10 1F
        // FNC has the function at 4, 10 01 NAD PAD 10 1F FNC has it at 6. They must change
        // together with those in SetDLEStuffing.
        const bool exempt = notAddressed ? i == 4 : (i == 1 || i == 2 || i == 3 || i == 6);
        if (exempt || source[i] != SPbus::DLE) {
            out.push_back(source[i++]);
            continue;
        }
        if (i + 1 >= source.size()) break;  // a lone DLE at the end escapes nothing
        out.push_back(source[i + 1]);
        // Stepping over the pair keeps an escaped 0x10 from being taken for a new DLE, so 10 10
        // gives one 10.
        i += 2;
    }
    return out;
}

std::vector<std::uint8_t> MakeSPbusRequest(std::uint8_t fnc, const std::optional<TSPbusAddress>& address,
                                           std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> logical{SPbus::SOH};
    if (address) {
        logical.push_back(address->NAD);
        logical.push_back(address->PAD);
    }
    logical.push_back(SPbus::ISI);
    logical.push_back(fnc);
    if (address)
        logical.insert(logical.end(), SPbus::DataHead, SPbus::DataHead + std::strlen(SPbus::DataHead));
    logical.push_back(SPbus::STX);
    logical.insert(logical.end(), data.begin(), data.end());
    logical.push_back(SPbus::ETX);
    std::vector<std::uint8_t> wire = SetDLEStuffing(logical, !address);
    // The CRC covers the inserted DLEs, so it has to follow the stuffing, and its own two bytes go
    // out unescaped.
    const std::uint16_t crc = CalcSPbusCRC(wire);
    // The swapped word stored low byte first: the CRC's high byte goes out first.
    wire.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    wire.push_back(static_cast<std::uint8_t>(crc >> 8));
    return wire;
}

void AddSPbusPointer(std::vector<std::uint8_t>& data, int channel, int param) {
    data.push_back(SPbus::HT);
    AddNumber(data, channel);
    data.push_back(SPbus::HT);
    AddNumber(data, param);
    data.push_back(SPbus::FF);
}

void AddSPbusArrayPointer(std::vector<std::uint8_t>& data, int channel, int param, int index, int count) {
    for (const int value : {channel, param, index, count}) {
        data.push_back(SPbus::HT);
        AddNumber(data, value);
    }
    data.push_back(SPbus::FF);
}

void AddSPbusValue(std::vector<std::uint8_t>& data, const std::string& text) {
    data.push_back(SPbus::HT);
    data.insert(data.end(), text.begin(), text.end());
    data.push_back(SPbus::FF);
}

TSPbusAnswer CheckSPbusAnswer(std::span<const std::uint8_t> received, bool addressed,
                              std::uint8_t expectedSender) {
    TSPbusAnswer answer;
    if (received.empty()) return answer;
    // Filler goes before the check because the CRC counts its start from the first byte of the
    // frame.
    std::size_t skip = 0;
    while (skip < received.size() && received[skip] == 0xFF) ++skip;
    const auto frame = received.subspan(skip);
    if (!CheckSPbusCRC(frame)) {
        answer.Result = TSPbusCheck::scBadCRC;
        return answer;
    }
    // A frame that passed the CRC has at least 3 bytes, so the subtraction cannot wrap.
    const std::vector<std::uint8_t> plain = RemoveDLESymbols(frame.first(frame.size() - 2), !addressed);
    const std::size_t fncAt = addressed ? 4 : 2;
    if (plain.size() <= fncAt) {
        answer.Result = TSPbusCheck::scShort;
        return answer;
    }
    if (addressed) {
        answer.Sender = plain[2];
        if (answer.Sender != expectedSender) {
            answer.Result = TSPbusCheck::scOtherAddress;
            return answer;
        }
    }
    answer.Fnc = plain[fncAt];
    answer.Data.assign(plain.begin() + static_cast<std::ptrdiff_t>(fncAt) + 1, plain.end());
    answer.Result = TSPbusCheck::scOk;
    return answer;
}

std::vector<std::vector<std::string>> ReadSPbusGroups(std::span<const std::uint8_t> data) {
    std::vector<std::vector<std::string>> groups;
    std::size_t i = 0;
    while (i < data.size()) {
        if (data[i] != SPbus::HT) {
            ++i;
            continue;
        }
        std::vector<std::string> fields;
        bool closed = false;
        while (i < data.size() && data[i] == SPbus::HT) {
            ++i;
            std::string field;
            while (i < data.size() && data[i] != SPbus::HT && data[i] != SPbus::FF) {
                // A full field still advances through the input, so the next separator is found
                // where it really is.
                if (field.size() < SPbus::MaxFieldLength) field.push_back(static_cast<char>(data[i]));
                ++i;
            }
            fields.push_back(std::move(field));
            if (i < data.size() && data[i] == SPbus::FF) {
                closed = true;
                ++i;
                break;
            }
        }
        if (closed) groups.push_back(std::move(fields));
    }
    return groups;
}

TSPbusPointer ReadSPbusPointer(const std::vector<std::string>& fields) {
    TSPbusPointer pointer;
    const auto read = [&](std::size_t at, int& value, const char* error) {
        const auto number = at < fields.size() ? ParseInt(fields[at]) : std::nullopt;
        value = number.value_or(0);
        // A field that is missing or does not parse leaves 0 and a message; the remaining numbers
        // are still read.
        if (!number) pointer.Errors.push_back(error);
    };
    read(0, pointer.Channel, SPbusTexts::BadChannel);
    read(1, pointer.Param, SPbusTexts::BadParam);
    if (fields.size() > 2) read(2, pointer.Index, SPbusTexts::BadIndex);
    return pointer;
}

}  // namespace orvik
