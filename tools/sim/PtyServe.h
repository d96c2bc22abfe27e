#pragma once
// The line side of the serial-instrument simulators: a raw pseudo-terminal whose path is printed as
// "<name>: pty <path>", bytes handed to the simulator as they come, answers written back, until
// SIGTERM, SIGINT or the given run time. A simulator keeps its own framing: a stream has no
// reliable silences between requests.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::sim {

using TLineBytes = std::vector<std::uint8_t>;

// What the simulator does with the bytes received so far: the answers to send (empty when none
// yet); it removes from `buffer` what it consumed.
using TLineHandler = std::function<std::vector<TLineBytes>(TLineBytes& buffer)>;

// Installs the stop signals, opens the pty and serves it; the exit status.
int ServePty(const std::string& name, long seconds, const TLineHandler& handler);

// Common faults of the simulators.
enum class TFault { None, Silence, BadChecksum, WrongAddress, Truncated };
std::optional<TFault> ParseFault(std::string_view text);

// "123" within [low, high].
std::optional<long> ParseLong(std::string_view text, long low, long high);

}  // namespace orvik::sim
