// Test and demo simulator: a Betar water meter on a new pseudo-terminal or on 127.0.0.1.
//   orvik-betar-sim [--id N] [--forward N] [--reverse N] [--magnet N] [--seconds N] [--name TEXT]
//                   [--tcp PORT] [--fault none|silence|badcrc|wrongaddr|truncated|noise|baddigit]
// Request (7 bytes): 0xCD, the meter number (4 bytes, big-endian), 0x71, the 8-bit sum of bytes
// 1-5. Answer (19 bytes): 0x5A, the number (big-endian), the forward and the reverse total (eight
// BCD digits each, least significant byte first), the seconds of magnetic influence (32-bit
// little-endian), one spare byte, the 8-bit sum of bytes 1-17. Faults: badcrc spoils the sum,
// wrongaddr answers as the next number, truncated drops the last byte, noise sends 00 11 first,
// baddigit puts 0xA into the forward total. --tcp serves 127.0.0.1:PORT (0: any free port, printed
// as "<name>: tcp N") instead of a pty.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/sim/PtyServe.h"

namespace {

using orvik::sim::TFault;
using orvik::sim::TLineBytes;

constexpr const char* Usage =
    "usage: orvik-betar-sim [--id N] [--forward N] [--reverse N] [--magnet N] [--seconds N] [--name TEXT] "
    "[--tcp PORT] [--fault none|silence|badcrc|wrongaddr|truncated|noise|baddigit]\n";

struct TOptions {
    long Id = 1;
    long Forward = 12345678;
    long Reverse = 4321;
    long Magnet = 16;
    long Seconds = 0;
    TFault Fault = TFault::None;
    bool Noise = false;
    bool BadDigit = false;
    std::string Name = "betar-sim";
    long TcpPort = -1;
};

std::uint8_t Sum(const TLineBytes& bytes, std::size_t from, std::size_t to) {
    std::uint8_t sum = 0;
    for (std::size_t i = from; i < to; ++i) sum = static_cast<std::uint8_t>(sum + bytes[i]);
    return sum;
}

void PutBCD(TLineBytes& out, long value) {
    for (int i = 0; i < 4; ++i) {
        const long pair = value % 100;
        value /= 100;
        out.push_back(static_cast<std::uint8_t>((pair / 10) << 4 | (pair % 10)));
    }
}

TLineBytes Answer(const TOptions& o) {
    const auto number = static_cast<std::uint32_t>(o.Fault == TFault::WrongAddress ? o.Id + 1 : o.Id);
    TLineBytes out{0x5A, static_cast<std::uint8_t>(number >> 24), static_cast<std::uint8_t>(number >> 16),
                   static_cast<std::uint8_t>(number >> 8), static_cast<std::uint8_t>(number)};
    PutBCD(out, o.Forward);
    if (o.BadDigit) out[5] = static_cast<std::uint8_t>(0xA0 | (out[5] & 0x0F));
    PutBCD(out, o.Reverse);
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(static_cast<unsigned long>(o.Magnet) >> (8 * i)));
    out.push_back(0);
    out.push_back(Sum(out, 1, out.size()));
    if (o.Fault == TFault::BadChecksum) out.back() ^= 0x01;
    if (o.Fault == TFault::Truncated) out.pop_back();
    if (o.Noise) out.insert(out.begin(), {0x00, 0x11});
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    TOptions o;
    const auto ownOption = [&](std::string_view name, std::string_view value) -> std::optional<bool> {
        if (name == "--id") return orvik::sim::ReadNumber(value, 0, 4294967295L, o.Id);
        if (name == "--forward") return orvik::sim::ReadNumber(value, 0, 99999999, o.Forward);
        if (name == "--reverse") return orvik::sim::ReadNumber(value, 0, 99999999, o.Reverse);
        if (name == "--magnet") return orvik::sim::ReadNumber(value, 0, 4294967295L, o.Magnet);
        if (name == "--tcp") return orvik::sim::ReadNumber(value, 0, 65535, o.TcpPort);
        if (name == "--name") {
            o.Name = value;
            return true;
        }
        if (name == "--fault" && (value == "noise" || value == "baddigit")) {
            (value == "noise" ? o.Noise : o.BadDigit) = true;
            return true;
        }
        return std::nullopt;
    };
    if (!orvik::sim::ParseOptionPairs(argc, argv, o.Seconds, o.Fault, ownOption)) {
        std::fputs(Usage, stderr);
        return 2;
    }
    const orvik::sim::TLineHandler handler = [&](TLineBytes& buffer) {
        std::vector<TLineBytes> answers;
        while (!buffer.empty()) {
            if (buffer[0] != 0xCD) {
                buffer.erase(buffer.begin());
                continue;
            }
            if (buffer.size() < 7) break;
            const TLineBytes request(buffer.begin(), buffer.begin() + 7);
            if (request[5] != 0x71 || Sum(request, 1, 6) != request[6]) {
                buffer.erase(buffer.begin());
                continue;
            }
            buffer.erase(buffer.begin(), buffer.begin() + 7);
            const std::uint32_t number = static_cast<std::uint32_t>(request[1]) << 24 | request[2] << 16 |
                                         request[3] << 8 | request[4];
            if (number != static_cast<std::uint32_t>(o.Id) || o.Fault == TFault::Silence) continue;
            answers.push_back(Answer(o));
        }
        return answers;
    };
    return orvik::sim::ServeOneClientOrPty(o.Name, o.TcpPort, o.Seconds, handler);
}
