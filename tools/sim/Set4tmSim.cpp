// Demo and test simulator of a SET-4TM, PSCh-4TM or SEB-1TM electricity meter, on a
// pseudo-terminal or on 127.0.0.1.
//   orvik-set4tm-sim [--port N] [--model N] [--address N] [--user-password TEXT] [--serial N]
//                    [--idle-ms N] [--short-ext-status] [--error CMD:CODE] [--fault NAME] [--seconds N]
// Frames: the address part, the command, its parameters, then the Modbus CRC-16 low byte first. The
// address part is one byte (the low byte of the address; 0 reaches any meter) or 0xFC and the
// four-byte address most significant first; the answer carries the address part the request had.
// An acknowledgement or error answer is the address part and one byte: 0 good, 1 bad command or
// parameter, 2 internal error, 3 access level, 4 clock already corrected, 5 no session, 6 to 15.
// Requests: 00 test; 01 open with six password bytes (the text zero-filled); 02 close; 03 08 55 AA 33
// CC fixation; 03 0D ss mm hh time correction (BCD), moving the meter's clock; 08 P [S] parameters.
// Command 8 answers P 0 (serial number and date), 2 (ratios), 3 (version), 4 (last slice and
// pointer), 5 (address: 2 bytes for S 0 and model 31, else 4), 6 (integration time), 7 and 8
// (season changes), 9 (programmable flags), 10 (status: 4 bytes for model 31, 5 for the others, 16
// for S 4, 5 for S 2 and 3 or 4 with --short-ext-status), 11 (place name), 14 (current tariff) and
// 18 (device variant); any other P is error 1. Every request but the test needs an open session; the
// session closes after --idle-ms without a request.
// Faults: silence, badcrc, wrongaddr, truncated, trailing0 (a 0x00 after every answer); --error
// answers every request of that command (hexadecimal) with that code.
// Lines printed: "set4tm-sim: pty <path>" or "set4tm-sim: listening on 127.0.0.1:<port>", then
// "set4tm-sim: session", "set4tm-sim: fixed", "set4tm-sim: clock set hh:mm:ss".

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "tools/sim/PtyServe.h"
#include "tools/sim/RtuFrames.h"

namespace {
using orvik::sim::TBytes;
using orvik::sim::TFault;
using TClock = std::chrono::steady_clock;

constexpr const char* Usage =
    "usage: orvik-set4tm-sim [--port N] [--model 25..40] [--address N] [--user-password TEXT] [--serial N]\n"
    "  [--idle-ms N] [--short-ext-status] [--error CMD:CODE]\n"
    "  [--fault silence|badcrc|wrongaddr|truncated|trailing0] [--seconds N]\n";

struct TOptions {
    std::optional<long> Port;
    int Model = 33;
    std::uint32_t Address = 5;
    TBytes Password = TBytes(6, 0);
    std::uint32_t Serial = 123456;
    long IdleMs = 240000;
    bool ShortExtStatus = false;
    std::optional<std::pair<int, int>> Error;
    TFault Fault = TFault::None;
    bool TrailingZero = false;
    long Seconds = 0;
};

std::optional<TOptions> ParseOptions(int argc, char** argv) {
    TOptions o;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        const bool hasValue = i + 1 < argc;
        const std::string value = hasValue ? argv[i + 1] : "";
        auto number = [&](long low, long high) { return orvik::sim::ParseLong(value, low, high); };
        if (name == "--short-ext-status") {
            o.ShortExtStatus = true;
        } else if (name == "--fault" && value == "trailing0") {
            o.TrailingZero = true;
            ++i;
        } else if (name == "--port" && hasValue && number(0, 65535)) {
            o.Port = *number(0, 65535);
            ++i;
        } else if (name == "--model" && hasValue && number(25, 40)) {
            o.Model = static_cast<int>(*number(25, 40));
            ++i;
        } else if (name == "--address" && hasValue && number(1, 0xFFFFFFFFL)) {
            o.Address = static_cast<std::uint32_t>(*number(1, 0xFFFFFFFFL));
            ++i;
        } else if (name == "--serial" && hasValue && number(0, 0xFFFFFFFFL)) {
            o.Serial = static_cast<std::uint32_t>(*number(0, 0xFFFFFFFFL));
            ++i;
        } else if (name == "--user-password" && hasValue) {
            o.Password.assign(6, 0);
            for (std::size_t k = 0; k < value.size() && k < 6; ++k)
                o.Password[k] = static_cast<std::uint8_t>(value[k]);
            ++i;
        } else if (name == "--idle-ms" && hasValue && number(1, 100000000)) {
            o.IdleMs = *number(1, 100000000);
            ++i;
        } else if (name == "--error" && hasValue && value.find(':') != std::string::npos) {
            const auto colon = value.find(':');
            const long code = std::strtol(value.substr(colon + 1).c_str(), nullptr, 10);
            if (code < 1 || code > 15) return std::nullopt;
            o.Error = std::pair<int, int>(
                static_cast<int>(std::strtol(value.substr(0, colon).c_str(), nullptr, 16)),
                static_cast<int>(code));
            ++i;
        } else if (!orvik::sim::ParseCommonOption(argc, argv, i, o.Seconds, o.Fault)) {
            return std::nullopt;
        }
    }
    return o;
}

std::uint8_t Bcd(int v) {
    return static_cast<std::uint8_t>((v / 10) << 4 | (v % 10));
}
int FromBcd(std::uint8_t b) {
    return (b >> 4) * 10 + (b & 0x0F);
}

class TMeter {
public:
    explicit TMeter(const TOptions& options) : FOptions(options) {}

    // The data of the answer to one request body (command and parameters); a single byte is an
    // acknowledgement or error code.
    TBytes Answer(const TBytes& body) {
        const auto now = TClock::now();
        if (FSession && now - FLastRequest > std::chrono::milliseconds(FOptions.IdleMs)) FSession = false;
        FLastRequest = now;
        const std::uint8_t cmd = body[0];
        if (FOptions.Error && FOptions.Error->first == cmd)
            return {static_cast<std::uint8_t>(FOptions.Error->second)};
        switch (cmd) {
            case 0x00:
                return {0};
            case 0x01:
                if (TBytes(body.begin() + 1, body.end()) != FOptions.Password) return {3};
                FSession = true;
                std::printf("set4tm-sim: session\n");
                return {0};
            case 0x02:
                FSession = false;
                return {0};
            default:
                break;
        }
        if (!FSession) return {5};
        switch (cmd) {
            case 0x03:
                return Command(body);
            case 0x08:
                return Parameter(body[1], body.size() > 2 ? body[2] : -1);
            default:
                return {1};
        }
    }

private:
    std::tm MeterTime() const {
        const std::time_t t = std::time(nullptr) + FClockOffset;
        std::tm tm{};
        localtime_r(&t, &tm);
        return tm;
    }

    TBytes Command(const TBytes& body) {
        if (body[1] == 0x08 && body.size() == 6 && body[2] == 0x55 && body[3] == 0xAA && body[4] == 0x33 &&
            body[5] == 0xCC) {
            std::printf("set4tm-sim: fixed\n");
            return {0};
        }
        if (body[1] == 0x0D && body.size() == 5) {
            const int s = FromBcd(body[2]), m = FromBcd(body[3]), h = FromBcd(body[4]);
            if (s > 59 || m > 59 || h > 23) return {1};
            const std::tm tm = MeterTime();
            FClockOffset += (h * 3600 + m * 60 + s) - (tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec);
            std::printf("set4tm-sim: clock set %02d:%02d:%02d\n", h, m, s);
            return {0};
        }
        return {1};
    }

    TBytes Parameter(std::uint8_t p, int s) const {
        const int model = FOptions.Model;
        const std::uint32_t a = FOptions.Address;
        switch (p) {
            case 0x00: {
                const std::uint32_t n = FOptions.Serial;
                return {static_cast<std::uint8_t>(n >> 24),
                        static_cast<std::uint8_t>(n >> 16),
                        static_cast<std::uint8_t>(n >> 8),
                        static_cast<std::uint8_t>(n),
                        0x15,
                        0x06,
                        0x24};
            }
            case 0x02:
                return {0x00, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
            case 0x03:
                return {0x01, 0x02, 0x03};
            case 0x04: {
                const std::tm tm = MeterTime();
                return {Bcd(tm.tm_min / 30 * 30),
                        Bcd(tm.tm_hour),
                        Bcd(tm.tm_mday),
                        Bcd(tm.tm_mon + 1),
                        Bcd(tm.tm_year % 100),
                        0x00,
                        0x40};
            }
            case 0x05:
                if (s == 0 || model == 31) return {0x00, static_cast<std::uint8_t>(a)};
                return {static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16),
                        static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a)};
            case 0x06:
                return {0x00, 30};
            case 0x07:
                return {0x02, 0x07, 0x03};
            case 0x08:
                return {0x03, 0x07, 0x10};
            case 0x09:
                return {0x00, 0x01};
            case 0x0A:
                if (s == 4) return TBytes(16, 0);
                if (s == 2 || s == 3)
                    return FOptions.ShortExtStatus ? TBytes{0, 0, 0, 0} : TBytes{0, 0, 0, 0, 0x01};
                return model == 31 ? TBytes{0x01, 0, 0, 0} : TBytes{0x01, 0, 0, 0, 0};
            case 0x0B: {
                // "Щит 1" in the meters' 8-bit code page.
                TBytes text{0xD9, 0xE8, 0xF2, 0x20, 0x31};
                text.resize(16, 0);
                return text;
            }
            case 0x0E: {
                const std::tm tm = MeterTime();
                return {
                    0x00, Bcd(tm.tm_hour), 0x00, Bcd(tm.tm_mday), Bcd(tm.tm_mon + 1), Bcd(tm.tm_year % 100),
                    0x01};
            }
            case 0x12:  // 5 A, 230 V, classes 1.0 and 0.2, 5000 imp/kWh, three phases
                return {0x24, 0x00, 0x00};
            default:
                return {1};
        }
    }

    const TOptions& FOptions;
    bool FSession = false;
    TClock::time_point FLastRequest{};
    long FClockOffset = 0;  // seconds the meter's clock is ahead of the host's
};

// The body lengths (command and parameters) a request may have; empty for an unknown command.
std::vector<std::size_t> BodyLengths(const TBytes& b, std::size_t at) {
    if (b.size() <= at) return {};
    switch (b[at]) {
        case 0x00:
        case 0x02:
            return {1};
        case 0x01:
            return {7};
        case 0x03:
            return {5, 6};
        case 0x05:
        case 0x09:
            return {3};
        case 0x06:
            return {5};
        case 0x08:
            return {2, 3, 4};
        case 0x0A:
            return {6};
        default:
            return {};
    }
}

// Takes whole requests off the stream; bytes that start no request are dropped one by one.
std::vector<TBytes> Serve(TBytes& buffer, TMeter& meter, const TOptions& options) {
    std::vector<TBytes> answers;
    while (!buffer.empty()) {
        const bool extended = buffer[0] == 0xFC;
        const std::size_t head = extended ? 5 : 1;
        if (buffer.size() <= head) break;
        const std::vector<std::size_t> bodies = BodyLengths(buffer, head);
        std::optional<std::size_t> length;
        bool waiting = false;
        for (const std::size_t body : bodies) {
            const std::size_t total = head + body + 2;
            if (buffer.size() < total) {
                waiting = true;
                continue;
            }
            if (orvik::sim::HasGoodCrc(std::span<const std::uint8_t>(buffer.data(), total))) {
                length = total;
                break;
            }
        }
        if (!length) {
            if (waiting) break;
            buffer.erase(buffer.begin());
            continue;
        }
        const TBytes request(buffer.begin(), buffer.begin() + static_cast<long>(*length));
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(*length));
        const std::uint32_t a = options.Address;
        const bool mine = extended ? (static_cast<std::uint32_t>(request[1]) << 24 | request[2] << 16 |
                                      request[3] << 8 | request[4]) == a
                                   : request[0] == (a & 0xFF) || request[0] == 0;
        if (!mine) continue;
        const TBytes data =
            meter.Answer(TBytes(request.begin() + static_cast<long>(head), request.end() - 2));
        std::fflush(stdout);
        if (options.Fault == TFault::Silence) continue;
        TBytes answer = extended ? TBytes(request.begin(), request.begin() + 5)
                                 : TBytes{static_cast<std::uint8_t>(a & 0xFF)};
        if (options.Fault == TFault::WrongAddress)
            answer[head - 1] = static_cast<std::uint8_t>(answer[head - 1] + 1);
        answer.insert(answer.end(), data.begin(), data.end());
        TBytes frame = orvik::sim::WithCrc(answer);
        if (options.Fault == TFault::BadChecksum) frame.back() ^= 0xFF;
        if (options.Fault == TFault::Truncated) frame.pop_back();
        if (options.TrailingZero) frame.push_back(0x00);
        answers.push_back(frame);
    }
    return answers;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = ParseOptions(argc, argv);
    if (!options) {
        std::fputs(Usage, stderr);
        return 2;
    }
    TMeter meter(*options);
    const orvik::sim::TLineHandler handler = [&](TBytes& buffer) { return Serve(buffer, meter, *options); };
    if (options->Port)
        return orvik::sim::ServeTcp(
            {.Port = *options->Port,
             .Seconds = options->Seconds,
             .PortLine = "set4tm-sim: listening on 127.0.0.1:",
             .FailLine = "set4tm-sim: cannot listen on 127.0.0.1:" + std::to_string(*options->Port)},
            handler);
    return orvik::sim::ServePty("set4tm-sim", options->Seconds, handler);
}
