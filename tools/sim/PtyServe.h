#pragma once
// The plumbing every device simulator shares, none of its framing: the stop signals, the raw
// pseudo-terminal whose path is printed as "<name>: pty <path>", the common options and, for the
// serial-instrument simulators, the serving of the pty or of a port on 127.0.0.1: bytes handed to
// the simulator as they come, answers written back, until SIGTERM, SIGINT or the given run time. A
// simulator keeps its own framing: a stream has no reliable silences between requests.
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::sim {

using TLineBytes = std::vector<std::uint8_t>;

// SIGINT and SIGTERM ask the simulator to stop: StopRequested() turns true.
void InstallStopSignals();
bool StopRequested();

// A raw 9600-baud pseudo-terminal, the master non-blocking, its path printed as "<name>: pty <path>".
// The slave end stays open here so the master never sees a hang-up while a client reopens it.
struct TPty {
    int Master = -1;
    int Other = -1;
};
// Reports a failure on standard error itself.
std::optional<TPty> OpenPty(const std::string& name);
void ClosePty(const TPty& pty);

// Writes all of `bytes` to a non-blocking descriptor, waiting while it is full; gives up on an error.
void WriteAll(int fd, const TLineBytes& bytes);

// What the simulator does with the bytes received so far: the answers to send (empty when none
// yet); it removes from `buffer` what it consumed.
using TLineHandler = std::function<std::vector<TLineBytes>(TLineBytes& buffer)>;

// The text before the first `end` in `buffer`, taken out of it with the `end`; nullopt while none
// has come.
std::optional<std::string> TakeLine(TLineBytes& buffer, char end);

// Installs the stop signals, opens the pty and serves it; the exit status.
int ServePty(const std::string& name, long seconds, const TLineHandler& handler);

// A listening TCP socket on 127.0.0.1:`port` (0 picks a free one); its port goes to `bound`. -1 on
// failure, errno telling why.
int ListenLoopback(long port, unsigned& bound);

struct TTcpOptions {
    long Port = 0;
    long Seconds = 0;  // run time, 0 for until a signal
    // Printed before the bound port, e.g. "gran-sim: listening on 127.0.0.1:".
    std::string PortLine;
    // Printed on standard error before ": <reason>" when the port cannot be had.
    std::string FailLine;
    // One client at a time: the next waits in the backlog until the served one hangs up.
    bool OneClient = false;
};

// Installs the stop signals and serves 127.0.0.1 until SIGTERM, SIGINT or the run time: each
// client's bytes gathered apart and handed to `handler`, its answers sent back to that client.
// The exit status.
int ServeTcp(const TTcpOptions& options, const TLineHandler& handler);

// Serves 127.0.0.1:`port` when one is given, announced as "<name>: listening on 127.0.0.1:<port>",
// otherwise the pty.
int ServeLoopbackOrPty(const std::string& name, std::optional<long> port, long seconds,
                       const TLineHandler& handler);
// Serves 127.0.0.1:`tcpPort` one client at a time when it is 0 or more, announced as
// "<name>: tcp <port>", otherwise the pty.
int ServeOneClientOrPty(const std::string& name, long tcpPort, long seconds, const TLineHandler& handler);

// Common faults of the simulators.
enum class TFault { None, Silence, BadChecksum, WrongAddress, Truncated };
std::optional<TFault> ParseFault(std::string_view text);

// "123" within [low, high].
std::optional<long> ParseLong(std::string_view text, long low, long high);

// The options every pty simulator takes: "--seconds N" (run time, 0 for until a signal) and
// "--fault NAME". Reads the one at argv[i], moving i to its value; false when argv[i] is neither of
// them or its value is missing or bad.
bool ParseCommonOption(int argc, char** argv, int& i, long& seconds, TFault& fault);

// A number within [low, high] into `target`; false (target untouched) when the text is none.
template <typename T>
bool ReadNumber(std::string_view text, long low, long high, T& target) {
    const auto v = ParseLong(text, low, high);
    if (v) target = static_cast<T>(*v);
    return v.has_value();
}

// Reads a simulator's own option and its value: nullopt when the name is not one of its options,
// else whether the value was good.
using TOptionReader = std::function<std::optional<bool>(std::string_view name, std::string_view value)>;
// An option that takes no value and sets a flag.
struct TFlagOption {
    std::string_view Name;
    bool* Target;
};
// Reads the command line as "--option value" pairs (and the given flags): the simulator's own
// options through `own`, the rest as common options. False on an unknown option, a missing value or
// a bad one.
bool ParseOptionPairs(int argc, char** argv, long& seconds, TFault& fault, const TOptionReader& own,
                      std::initializer_list<TFlagOption> flags = {});

}  // namespace orvik::sim
