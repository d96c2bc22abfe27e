/*
 * Builds request frames and checks answers against them, without keeping any state. A request is
 * address, function, length and data with the identifier behind, closed by the Modbus CRC. The
 * check runs from the CRC inwards, and its early steps make the later byte accesses valid, so
 * their order matters.
 */
#include "drivers/heat/PulsarFrames.h"

#include <algorithm>
#include <string>

#include <fmt/printf.h>

#include "drivers/modbus/Modbus.h"

namespace orvik {

TPulsarAddress GetBCDIDFromSerial(std::int64_t number) {
    TPulsarAddress address{};
    if (number < 0) return address;
    std::string digits = std::to_string(number);
    if (digits.size() < 8) digits.insert(0, 8 - digits.size(), '0');
    if (digits.size() % 2 != 0) return address;
    // Each byte packs two digits: 1234 is padded to 00001234 and gives 00 00 12 34.
    for (std::size_t i = 0; i < address.size(); ++i)
        address[i] = static_cast<std::uint8_t>((digits[2 * i] - '0') << 4 | (digits[2 * i + 1] - '0'));
    return address;
}

std::vector<std::uint8_t> MakePulsarRequest(const TPulsarAddress& address, std::uint8_t cmd,
                                            std::span<const std::uint8_t> data, std::uint16_t packetID) {
    std::vector<std::uint8_t> frame(address.begin(), address.end());
    frame.push_back(cmd);
    // Counts the whole frame, including the CRC added last: 4 data bytes give 14. It is one byte,
    // so data must not exceed 245 bytes.
    frame.push_back(static_cast<std::uint8_t>(data.size() + PulsarFrameOverhead));
    frame.insert(frame.end(), data.begin(), data.end());
    frame.push_back(static_cast<std::uint8_t>(packetID & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(packetID >> 8));
    return MakeModbusRTUPacket(frame);
}

std::array<std::uint8_t, 4> PulsarChannelMask(std::span<const int> indexes) {
    std::uint32_t mask = 0;
    // Channels 1 and 3 give 1 + 4 = 5. Others are skipped, which also keeps the shift below 32.
    for (const int i : indexes)
        if (i >= 1 && i <= 32) mask |= 1u << (i - 1);
    return {static_cast<std::uint8_t>(mask), static_cast<std::uint8_t>(mask >> 8),
            static_cast<std::uint8_t>(mask >> 16), static_cast<std::uint8_t>(mask >> 24)};
}

namespace {
std::uint16_t WordBeforeEnd(std::span<const std::uint8_t> frame) {
    // The frame must have at least four bytes, or the unsigned subtraction wraps.
    const std::size_t at = frame.size() - 4;
    return static_cast<std::uint16_t>(frame[at] | frame[at + 1] << 8);
}
}  // namespace

TPulsarCheckResult CheckPulsarPacket(std::span<const std::uint8_t> answer,
                                     std::span<const std::uint8_t> request) {
    using namespace PulsarTexts;
    const std::size_t valid = GetCheckModbusCRC(answer);
    if (valid == 0) return {TPulsarCheck::pcBadCRC, SBadCRC};
    // An answer needs at least one data byte, so 11 bytes is the minimum; this also makes the
    // length byte readable.
    if (valid <= PulsarFrameOverhead) return {TPulsarCheck::pcShort, SShortPacket};
    if (answer[5] != answer.size())
        return {TPulsarCheck::pcBadLength,
                fmt::sprintf(SBadLength, static_cast<int>(answer.size()), static_cast<int>(answer[5]))};
    if (request.size() < PulsarFrameOverhead ||
        !std::equal(answer.begin(), answer.begin() + 4, request.begin()))
        return {TPulsarCheck::pcOtherDevice, SOtherDevice};
    if (WordBeforeEnd(answer) != WordBeforeEnd(request))
        return {TPulsarCheck::pcOtherPacketID, SOtherPacketID};
    return {};
}

std::string PulsarErrorText(std::uint8_t code) {
    // Codes start at 1, so code 5 is entry 4; 0 and codes above 8 get the general text.
    if (code >= 1 && code <= PulsarTexts::SErrors.size()) return PulsarTexts::SErrors[code - 1];
    return fmt::sprintf(PulsarTexts::SUnknownError, static_cast<int>(code));
}

}  // namespace orvik
