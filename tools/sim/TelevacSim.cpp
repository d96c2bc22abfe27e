// Test and demo simulator: a Televac CC-10 or MX4A vacuum gauge controller on a new
// pseudo-terminal.
//   orvik-televac-sim [--model cc10|mx4a] [--address N] [--pressure DDDD] [--noise] [--error C]
//                     [--seconds N] [--fault silent|bad-end|wrong-address|truncate]
// A request is start code (0x02 CC-10, 0x2A MX4A), address digit ('0' + N), command 'S', mode
// digit, CR; the reply is start code, address digit, 'S', four data characters, CR. Mode 1 gives
// the pressure characters (default "2503": 2.5e-3), 2 and 6 "0000", 5 the set points "1010", 7 the
// error flags "0000", 8 the model, 9 the version. --noise puts 00 FF before every reply; --error C
// answers every request with the error reply 'N' "000C".
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/sim/PtyServe.h"

namespace {

using TBytes = std::vector<std::uint8_t>;

constexpr const char* Usage =
    "usage: orvik-televac-sim [--model cc10|mx4a] [--address N] [--pressure DDDD] [--noise] [--error C] "
    "[--seconds N] [--fault silent|bad-end|wrong-address|truncate]\n";
constexpr std::uint8_t Cr = 13;

enum class TFault { None, Silent, BadEnd, WrongAddress, Truncate };

struct TOptions {
    std::uint8_t Start = 0x02;
    std::string Model = "CC10";
    int Address = 1;
    std::string Pressure = "2503";
    bool Noise = false;
    char Error = 0;
    long Seconds = 0;
    TFault Fault = TFault::None;
};

std::optional<TOptions> ParseOptions(int argc, char** argv) {
    TOptions o;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--noise") {
            o.Noise = true;
            continue;
        }
        if (i + 1 >= argc) return std::nullopt;
        const std::string value = argv[++i];
        if (name == "--model") {
            if (value == "cc10") {
                o.Start = 0x02;
                o.Model = "CC10";
            } else if (value == "mx4a") {
                o.Start = 0x2A;
                o.Model = "MX4A";
            } else {
                return std::nullopt;
            }
        } else if (name == "--address") {
            if (value.size() != 1 && value.size() != 2) return std::nullopt;
            o.Address = std::atoi(value.c_str());
            if (o.Address < 0 || o.Address > 99) return std::nullopt;
        } else if (name == "--pressure") {
            if (value.size() != 4) return std::nullopt;
            o.Pressure = value;
        } else if (name == "--error") {
            if (value.size() != 1) return std::nullopt;
            o.Error = value[0];
        } else if (name == "--seconds") {
            o.Seconds = std::atol(value.c_str());
        } else if (name == "--fault") {
            if (value == "silent")
                o.Fault = TFault::Silent;
            else if (value == "bad-end")
                o.Fault = TFault::BadEnd;
            else if (value == "wrong-address")
                o.Fault = TFault::WrongAddress;
            else if (value == "truncate")
                o.Fault = TFault::Truncate;
            else
                return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    return o;
}

// The reply to one 5-byte request; empty when the gauge keeps quiet.
TBytes Answer(const TOptions& o, const TBytes& request) {
    if (request[1] != '0' + o.Address) return {};
    std::string data;
    char kind = 'S';
    if (o.Error != 0) {
        kind = 'N';
        data = std::string("000") + o.Error;
    } else if (request[2] != 'S') {
        kind = 'N';
        data = "0001";  // command not allowed
    } else {
        switch (request[3]) {
            case '1':
                data = o.Pressure;
                break;
            case '2':
            case '6':
            case '7':
                data = "0000";
                break;
            case '5':
                data = "1010";
                break;
            case '8':
                data = o.Model;
                break;
            case '9':
                data = "1.02";
                break;
            default:
                kind = 'N';
                data = "0002";  // mode not allowed
        }
    }
    const int address = o.Fault == TFault::WrongAddress ? o.Address + 1 : o.Address;
    TBytes reply;
    if (o.Noise) reply = {0x00, 0xFF};
    reply.push_back(o.Start);
    reply.push_back(static_cast<std::uint8_t>('0' + address));
    reply.push_back(static_cast<std::uint8_t>(kind));
    reply.insert(reply.end(), data.begin(), data.end());
    reply.push_back(o.Fault == TFault::BadEnd ? '\n' : Cr);
    if (o.Fault == TFault::Truncate) reply.erase(reply.end() - 2);
    return reply;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = ParseOptions(argc, argv);
    if (!options) {
        std::fputs(Usage, stderr);
        return 2;
    }
    return orvik::sim::ServePty("televac-sim", options->Seconds, [&](TBytes& pending) {
        std::vector<TBytes> answers;
        while (true) {
            // Requests start with the model's code; anything before it is dropped.
            std::size_t at = 0;
            while (at < pending.size() && pending[at] != options->Start) ++at;
            pending.erase(pending.begin(), pending.begin() + static_cast<long>(at));
            if (pending.size() < 5) break;
            const TBytes request(pending.begin(), pending.begin() + 5);
            if (request[4] != Cr) {
                pending.erase(pending.begin());
                continue;
            }
            pending.erase(pending.begin(), pending.begin() + 5);
            TBytes reply = Answer(*options, request);
            if (reply.empty() || options->Fault == TFault::Silent) continue;
            answers.push_back(std::move(reply));
        }
        return answers;
    });
}
