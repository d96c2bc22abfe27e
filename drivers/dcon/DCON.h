#pragma once
// DCON ASCII frames of the I-7000 modules, apart from any I/O: a request is the command text, two
// upper-case hex digits of its byte sum and a carriage return; a reply is checked the same way and
// its values are read out of the text between the first character and the checksum.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::dcon {

inline constexpr char Terminator = '\r';

// Two upper-case hex digits of the byte sum of the text modulo 256.
std::string CalcDCONCRC(std::string_view command);
// True when the two characters before the last one are exactly (case included) the checksum of
// everything before them; a text under 4 characters fails.
bool CheckDCONCRC(std::string_view reply);
// The bytes that go on the line: command, checksum, carriage return.
std::vector<std::uint8_t> MakeDCONFrame(std::string_view command);

// The reply without its first character and its last three (checksum and terminator); empty for a
// reply under 4 characters.
std::string_view ReplyBody(std::string_view reply);
// The reply from position `from` (0-based) up to the checksum; empty when nothing is there.
std::string_view ReplyTail(std::string_view reply, std::size_t from);

// A decimal number with "." as separator and an optional sign; none when the text is not one.
std::optional<double> ParseDecimal(std::string_view text);
// Two hex digits as one byte; none unless both are hex digits.
std::optional<std::uint8_t> ParseHexByte(std::string_view text);
// The first four characters as two bytes in text order; none when fewer or not hex.
std::optional<std::array<std::uint8_t, 2>> ParseHexPair(std::string_view text);

// Analog values of a reading, one per value in text order; none where a value does not convert.
// dconReal: each value starts with "+" or "-" and runs to the next sign or the end.
std::vector<std::optional<double>> DecodeRealValues(std::string_view body);
// dconHex: groups of four hex digits, each a big-endian 16-bit two's-complement number.
std::vector<std::optional<std::int16_t>> DecodeHexValues(std::string_view body);

}  // namespace orvik::dcon
