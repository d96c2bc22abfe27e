#pragma once
// Frames of the two single-request meters, apart from any I/O: the IVTM-7M humidity meter (ASCII,
// byte-sum checksum in hex) and the VSE flow meter (binary, negated byte sum).
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace orvik::meters {

// ---- IVTM-7M ----

// "$", the address as four upper-case hex digits, "RR000010", the checksum, a carriage return.
std::vector<std::uint8_t> MakeIVTM7Request(std::uint16_t address);
// The reply's checksum: the two characters before the terminator against the sum of those before.
bool CheckIVTM7Reply(std::string_view reply);
inline constexpr std::size_t IVTM7Fields = 4;
// The fields of a reply starting with "!", in tag order (Temperature, Humidity, Voltage as floats,
// Pressure as a 16-bit count), as many as the reply holds; none for a field that is not hex of the
// needed length. None at all for a reply that does not start with "!".
std::optional<std::vector<std::optional<double>>> DecodeIVTM7Reply(std::string_view reply);

// ---- VSE ----

inline constexpr std::size_t VSEMinReply = 14;
inline constexpr std::size_t VSERunningReply = 18;
// The two's complement of the 8-bit sum: all bytes of a frame then sum to 0.
std::uint8_t VSEChecksum(std::span<const std::uint8_t> bytes);
// True when the last byte is the checksum of the ones before.
bool CheckVSEReply(std::span<const std::uint8_t> frame);
std::vector<std::uint8_t> MakeVSERequest(std::uint16_t address);

struct TVSEReading {
    float Expense = 0;
    std::uint32_t Volume = 0;
    std::optional<float> Running;  // only in replies of 18 bytes or more
};
// None for a reply under 14 bytes.
std::optional<TVSEReading> DecodeVSEReply(std::span<const std::uint8_t> frame);

}  // namespace orvik::meters
