// Demo and test simulator of the VSE flow meter on a pseudo-terminal.
//   orvik-vse-sim [--address N] [--short] [--fault silence|badcrc|wrongaddr|truncated] [--seconds N]
// Request: 06 E6, the address low byte then high byte, 06, and a checksum that makes all six bytes
// sum to 0 (mod 256). Answer: the five request bytes, the flow rate (float, little-endian, 12.5),
// the volume (unsigned 32-bit little-endian, 1000 plus the seconds since start), the running time
// (float, 3.25; left out with --short) and the same kind of checksum.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "tools/sim/PtyServe.h"

namespace {
using orvik::sim::TFault;
using orvik::sim::TLineBytes;

constexpr const char* Usage =
    "usage: orvik-vse-sim [--address N] [--short] [--fault silence|badcrc|wrongaddr|truncated] [--seconds "
    "N]\n";
constexpr std::size_t RequestSize = 6;

struct TOptions {
    long Address = 1;
    bool Short = false;
    TFault Fault = TFault::None;
    long Seconds = 0;
};

std::uint8_t Negated(const std::uint8_t* bytes, std::size_t n) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += bytes[i];
    return static_cast<std::uint8_t>((0x100 - (sum & 0xFF)) & 0xFF);
}

void Append(TLineBytes& out, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);  // the host is little-endian
    out.insert(out.end(), bytes, bytes + size);
}

std::optional<TOptions> ParseOptions(int argc, char** argv) {
    TOptions o;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        const bool hasValue = i + 1 < argc;
        if (name == "--short") {
            o.Short = true;
        } else if (name == "--address" && hasValue) {
            const auto v = orvik::sim::ParseLong(argv[++i], 0, 0xFFFF);
            if (!v) return std::nullopt;
            o.Address = *v;
        } else if (!orvik::sim::ParseCommonOption(argc, argv, i, o.Seconds, o.Fault)) {
            return std::nullopt;
        }
    }
    return o;
}
}  // namespace

int main(int argc, char** argv) {
    const auto options = ParseOptions(argc, argv);
    if (!options) {
        std::fputs(Usage, stderr);
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    return orvik::sim::ServePty("vse-sim", options->Seconds, [&](TLineBytes& buffer) {
        std::vector<TLineBytes> answers;
        while (buffer.size() >= RequestSize) {
            // A request starts 06 E6; anything else before it is line noise.
            if (buffer[0] != 0x06 || buffer[1] != 0xE6) {
                buffer.erase(buffer.begin());
                continue;
            }
            const TLineBytes request(buffer.begin(), buffer.begin() + RequestSize);
            if (request[4] != 0x06 || request[5] != Negated(request.data(), 5)) {
                buffer.erase(buffer.begin());
                continue;
            }
            buffer.erase(buffer.begin(), buffer.begin() + RequestSize);
            const long address = request[2] | request[3] << 8;
            if (address != options->Address || options->Fault == TFault::Silence) continue;
            TLineBytes answer(request.begin(), request.begin() + 5);
            if (options->Fault == TFault::WrongAddress) answer[2] = static_cast<std::uint8_t>(answer[2] + 1);
            const float expense = 12.5f, running = 3.25f;
            const auto seconds =
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
            const std::uint32_t volume = 1000u + static_cast<std::uint32_t>(seconds.count());
            Append(answer, &expense, sizeof expense);
            Append(answer, &volume, sizeof volume);
            if (!options->Short) Append(answer, &running, sizeof running);
            std::uint8_t sum = Negated(answer.data(), answer.size());
            if (options->Fault == TFault::BadChecksum) sum = static_cast<std::uint8_t>(sum + 1);
            answer.push_back(sum);
            if (options->Fault == TFault::Truncated) answer.resize(answer.size() / 2);
            answers.push_back(answer);
        }
        return answers;
    });
}
