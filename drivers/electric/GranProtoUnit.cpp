/*
 * Turns commands for the meter into byte frames ready to send, and the bytes that come back into
 * typed values. The Make functions lay out their fields and let WithGranCRC append the checksum;
 * CheckGranAnswer verifies it through CheckCRC, then compares the echoed header with the request.
 * The decoders work on the Data of a checked answer, so their indexes count from the byte after
 * the header. No state is kept between calls: the caller must pass the address, command and code
 * it sent to the check.
 */
#include "drivers/electric/GranProtoUnit.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <fmt/printf.h>

#include "drivers/modbus/Modbus.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/Exceptions.h"
#include "foundation/OPCQuality.h"

namespace orvik {

namespace {
// Address, command, parameter code and status, in that order.
constexpr std::size_t HeaderSize = 4;
constexpr const char* NotANumber = "'%s' is not a valid floating point value";

// No bounds check here: callers make sure that at + 3 lies inside data. Each byte is widened
// before the shift, because a plain byte would promote to signed int and one of 0x80 or more would
// reach the sign bit at shift 24.
std::uint32_t Le32(std::span<const std::uint8_t> data, std::size_t at) {
    return static_cast<std::uint32_t>(data[at]) | static_cast<std::uint32_t>(data[at + 1]) << 8 |
           static_cast<std::uint32_t>(data[at + 2]) << 16 | static_cast<std::uint32_t>(data[at + 3]) << 24;
}

// Copying the bits keeps the IEEE pattern without an aliasing cast; 00 00 80 3F becomes
// 0x3F800000, which is 1.0.
float LeFloat(std::span<const std::uint8_t> data, std::size_t at) {
    const std::uint32_t bits = Le32(data, at);
    float value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// The sign is tested first, since a negative index cast to size_t would turn into a huge offset.
bool Fits(std::span<const std::uint8_t> data, int index, std::size_t size) {
    return index >= 0 && static_cast<std::size_t>(index) + size <= data.size();
}
}  // namespace

// For the request 01 03 14 00 00 00 the CRC 0x3A40 becomes 0x403A, so writing the low byte first
// puts 3A 40 on the wire.
std::uint16_t CalcCRC(std::span<const std::uint8_t> data) {
    const std::uint16_t crc = CRC16(data);
    return static_cast<std::uint16_t>(crc << 8 | crc >> 8);
}

std::size_t CheckCRC(std::span<const std::uint8_t> packet) {
    if (packet.size() < 2) return 0;
    // The residue check wants the CRC low byte first.
    std::vector<std::uint8_t> swapped(packet.begin(), packet.end());
    // Done on a copy because the packet is read-only; the size test above keeps both indexes from
    // wrapping.
    std::swap(swapped[swapped.size() - 1], swapped[swapped.size() - 2]);
    const std::size_t valid = GetCheckModbusCRC(swapped);
    // The valid length still counts the two CRC bytes, so a 10-byte answer gives 8.
    return valid == 0 ? 0 : valid - 2;
}

std::string GranErrorToString(unsigned code) {
    using namespace GranProtoTexts;
    switch (code) {
        case 0:
            return {};
        case 1:
            return UnknownFunction;
        case 2:
            return UnknownParameter;
        case 3:
            return BadArgument;
        case 4:
            return Unauthorized;
        case 5:
            return BlockDamaged;
        case 6:
            return MemoryError;
        case 7:
            return MeterBusy;
        default:
            return fmt::sprintf(UnknownCode, code);
    }
}

std::vector<std::uint8_t> WithGranCRC(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> frame(bytes.begin(), bytes.end());
    const std::uint16_t crc = CalcCRC(bytes);  // little-endian in memory: high byte of the CRC first
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    return frame;
}

std::array<std::uint8_t, 8> MakeGranRequest(std::uint8_t id, std::uint8_t command, std::uint8_t code,
                                            std::uint8_t offset, std::uint8_t tariff,
                                            std::uint8_t correction) {
    const std::array<std::uint8_t, 6> head{id, command, code, offset, tariff, correction};
    const auto frame = WithGranCRC(head);
    std::array<std::uint8_t, 8> request{};
    std::copy(frame.begin(), frame.end(), request.begin());
    return request;
}

std::array<std::uint8_t, 14> MakeGranPasswordRequest(std::uint8_t id, const std::string& password) {
    // Four header bytes and eight for the password; those the copy below leaves untouched stay
    // zero and act as the padding.
    std::array<std::uint8_t, 12> head{id, GranCmdPassword, 0, 0};
    const std::string ansi = Utf8ToAnsi(password);
    // The limit applies after the conversion, so it counts code page bytes and not UTF-8 ones.
    std::copy_n(ansi.begin(), std::min(ansi.size(), GranPasswordSize), head.begin() + 4);
    const auto frame = WithGranCRC(head);
    std::array<std::uint8_t, 14> request{};
    std::copy(frame.begin(), frame.end(), request.begin());
    return request;
}

std::vector<std::uint8_t> MakeGranTimeRequest(std::uint8_t id, TGranTimeAction action,
                                              const TGranClock& time) {
    std::vector<std::uint8_t> head{id, GranCmdWriteTime, GranCodeDateTime, static_cast<std::uint8_t>(action)};
    // Synchronise sends the header alone, 4 + 2 bytes; the other actions add six time bytes, 4 + 6
    // + 2. The year fits its byte from 2000 to 2255.
    if (action != TGranTimeAction::Synchronise)
        for (unsigned part : {time.Second, time.Minute, time.Hour, time.Day, time.Month, time.Year - 2000})
            head.push_back(static_cast<std::uint8_t>(part));
    return WithGranCRC(head);
}

// The checks run from the outside in, and the quality tells how far the answer got: a
// communication failure until frame and address are right, a device failure until the status is
// clean, then good. Failed starts as true and is cleared once the header matches, so a refusal by
// the meter is not Failed but sets NoRepeat.
TGranResponse CheckGranAnswer(std::span<const std::uint8_t> answer, std::uint8_t id, std::uint8_t command,
                              std::uint8_t code) {
    using namespace GranProtoTexts;
    TGranResponse r;
    r.Quality = OPC_QUALITY_COMM_FAILURE;
    if (answer.empty()) {
        r.Message = NoAnswer;
        return r;
    }
    // Passing this test is what allows the reads of answer[0] to answer[3] below.
    if (answer.size() < GranMinAnswerSize) {
        r.Message =
            fmt::sprintf(TooShort, static_cast<int>(answer.size()), static_cast<int>(GranMinAnswerSize));
        return r;
    }
    const std::size_t dataEnd = CheckCRC(answer);
    if (dataEnd == 0) {
        r.Message = CRCMismatch;
        return r;
    }
    if (answer[0] != id) {
        r.Message = OtherAddress;
        return r;
    }
    r.Quality = OPC_QUALITY_DEVICE_FAILURE;
    // The top bit of the echoed command marks an error, so it is masked off here: 0x83 still
    // matches command 0x03.
    if ((answer[1] & 0x7F) != command) {
        r.Message = CommandMismatch;
        return r;
    }
    if (answer[2] != code) {
        r.Message = CodeMismatch;
        return r;
    }
    r.Failed = false;
    r.Status = answer[3];
    if ((answer[1] & 0x80) != 0 || r.Status != 0) {
        r.NoRepeat = true;
        r.Message = fmt::sprintf(ErrorAnswer, GranErrorToString(r.Status));
        return r;
    }
    r.Quality = OPC_QUALITY_GOOD;
    // A valid prefix shorter than the header carries no data.
    if (dataEnd > HeaderSize) r.Data.assign(answer.begin() + HeaderSize, answer.begin() + dataEnd);
    return r;
}

std::pair<std::string, double> DecodeGranVersion(std::span<const std::uint8_t> data) {
    const std::string text = DecodeGranText(data);
    // Only the view is trimmed; the returned text and the error message keep their spaces.
    std::string_view number = text;
    while (!number.empty() && number.front() == ' ') number.remove_prefix(1);
    while (!number.empty() && number.back() == ' ') number.remove_suffix(1);
    double value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    // Parsing must use up the whole text: "3,24" stops at the comma after reading 3 and is
    // rejected.
    if (number.empty() || error != std::errc() || end != number.data() + number.size())
        throw EConvertError(fmt::sprintf(NotANumber, text));
    return {text, value};
}

TGranKpr DecodeGranKpr(std::span<const std::uint8_t> data) {
    // Short data gives zeros in both fields. Of the eight bytes required, only the first six are
    // read.
    if (data.size() < 8) return {};
    return {Le32(data, 0), static_cast<std::uint16_t>(data[4] | data[5] << 8)};
}

double DecodeGranRatio(std::span<const std::uint8_t> data, bool asFloat) {
    if (data.size() < 4) return 0;
    return asFloat ? static_cast<double>(LeFloat(data, 0)) : static_cast<double>(Le32(data, 0));
}

TGranFit DecodeGranMixed(std::span<const std::uint8_t> data, TVarType type, int index, TVariant& value) {
    // The type is settled before the bounds, so an unsupported type gives OtherType whatever the
    // index, and value is written only when the result is Value.
    std::size_t size = 0;
    switch (type) {
        case varByte:
            size = 1;
            break;
        case varWord:
            size = 2;
            break;
        case varSingle:
        case varLongWord:
            size = 4;
            break;
        default:
            return TGranFit::OtherType;
    }
    if (!Fits(data, index, size)) return TGranFit::Outside;
    const auto at = static_cast<std::size_t>(index);
    if (type == varByte)
        value = TVariant(data[at]);
    else if (type == varWord)
        value = TVariant(static_cast<std::uint16_t>(data[at] | data[at + 1] << 8));
    else if (type == varSingle)
        value = TVariant(LeFloat(data, at));
    else
        value = TVariant(Le32(data, at));
    return TGranFit::Value;
}

std::string DecodeGranText(std::span<const std::uint8_t> data) {
    const auto end = std::find(data.begin(), data.end(), std::uint8_t{0});
    return AnsiToUtf8(std::string(data.begin(), end));
}

TGranClock DecodeGranClock(std::span<const std::uint8_t> data) {
    TGranClock clock;
    // Short data leaves the default clock, midnight on 1 January 2000. Field ranges are not
    // checked here; GranClockToDateTime raises on a month of 13.
    if (data.size() < 6) return clock;
    clock.Second = data[0];
    clock.Minute = data[1];
    clock.Hour = data[2];
    clock.Day = data[3];
    clock.Month = data[4];
    clock.Year = data[5] + 2000u;
    return clock;
}

TDateTime GranClockToDateTime(const TGranClock& c) {
    return TDateTime::Encode(static_cast<int>(c.Year), static_cast<int>(c.Month), static_cast<int>(c.Day),
                             static_cast<int>(c.Hour), static_cast<int>(c.Minute),
                             static_cast<int>(c.Second));
}

std::optional<double> DecodeGranEnergy(std::span<const std::uint8_t> data, int index, double ku, double ki,
                                       double ke) {
    if (!Fits(data, index, 4)) return std::nullopt;
    // The raw value becomes a double before multiplying, so the product cannot overflow 32 bits:
    // 1000 with ratios of 1 and Ke 10 gives 10.
    return static_cast<double>(Le32(data, static_cast<std::size_t>(index))) * ku * ki * ke / 1000.0;
}

}  // namespace orvik
