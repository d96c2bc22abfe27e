#include "drivers/dcon/DCON.h"

#include <charconv>

#include <fmt/format.h>

namespace orvik::dcon {

namespace {
std::uint8_t ByteSum(std::string_view text) {
    unsigned sum = 0;
    for (const char c : text) sum += static_cast<unsigned char>(c);
    return static_cast<std::uint8_t>(sum & 0xFF);
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}
}  // namespace

std::string CalcDCONCRC(std::string_view command) {
    return fmt::format("{:02X}", ByteSum(command));
}

bool CheckDCONCRC(std::string_view reply) {
    if (reply.size() < 4) return false;
    const std::size_t data = reply.size() - 3;
    return reply.substr(data, 2) == CalcDCONCRC(reply.substr(0, data));
}

std::vector<std::uint8_t> MakeDCONFrame(std::string_view command) {
    std::vector<std::uint8_t> frame(command.begin(), command.end());
    const std::string crc = CalcDCONCRC(command);
    frame.insert(frame.end(), crc.begin(), crc.end());
    frame.push_back(static_cast<std::uint8_t>(Terminator));
    return frame;
}

std::string_view ReplyBody(std::string_view reply) {
    return ReplyTail(reply, 1);
}

std::string_view ReplyTail(std::string_view reply, std::size_t from) {
    if (reply.size() < 4 || from >= reply.size() - 3) return {};
    return reply.substr(from, reply.size() - 3 - from);
}

std::optional<double> ParseDecimal(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // from_chars would take a second sign, "inf" or "nan": none of them is a module's number.
    if (text.empty() || !(text.front() == '.' || (text.front() >= '0' && text.front() <= '9')))
        return std::nullopt;
    double value = 0;
    const auto [end, ec] =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return negative ? -value : value;
}

std::optional<std::uint8_t> ParseHexByte(std::string_view text) {
    if (text.size() < 2) return std::nullopt;
    const int hi = HexDigit(text[0]), lo = HexDigit(text[1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    return static_cast<std::uint8_t>(hi * 16 + lo);
}

std::optional<std::array<std::uint8_t, 2>> ParseHexPair(std::string_view text) {
    if (text.size() < 4) return std::nullopt;
    const auto first = ParseHexByte(text.substr(0, 2)), second = ParseHexByte(text.substr(2, 2));
    if (!first || !second) return std::nullopt;
    return std::array<std::uint8_t, 2>{*first, *second};
}

std::vector<std::optional<double>> DecodeRealValues(std::string_view body) {
    std::vector<std::optional<double>> values;
    std::size_t at = 0;
    while (at < body.size()) {
        std::size_t end = at + 1;
        while (end < body.size() && body[end] != '+' && body[end] != '-') ++end;
        values.push_back(ParseDecimal(body.substr(at, end - at)));
        at = end;
    }
    return values;
}

std::vector<std::optional<std::int16_t>> DecodeHexValues(std::string_view body) {
    std::vector<std::optional<std::int16_t>> values;
    for (std::size_t at = 0; at < body.size(); at += 4) {
        const auto pair = ParseHexPair(body.substr(at, 4));
        if (!pair) {
            values.push_back(std::nullopt);
            continue;
        }
        values.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>((*pair)[0] << 8 | (*pair)[1])));
    }
    return values;
}

}  // namespace orvik::dcon
