// Demo and test simulator of the IVTM-7M humidity meter on a pseudo-terminal.
//   orvik-ivtm-sim [--address N] [--values T,H,V,P] [--fault silence|badcrc|wrongaddr|truncated]
//                  [--seconds N]
// Answers the memory read "$AAAARR000010" + checksum + CR with "!AAAARR" and four fields of eight hex
// digits (bytes in little-endian order: temperature, humidity and voltage as floats, pressure as a
// 16-bit count padded with 0000), the two-digit byte-sum checksum and a carriage return. Defaults:
// 25, 80, 12.5, 1000.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "tools/sim/PtyServe.h"

namespace {
using orvik::sim::TFault;
using orvik::sim::TLineBytes;

constexpr const char* Usage =
    "usage: orvik-ivtm-sim [--address N] [--values T,H,V,P] [--fault silence|badcrc|wrongaddr|truncated] "
    "[--seconds N]\n";

struct TOptions {
    long Address = 1;
    float Values[3] = {25.0f, 80.0f, 12.5f};
    unsigned Pressure = 1000;
    TFault Fault = TFault::None;
    long Seconds = 0;
};

std::string Sum(const std::string& text) {
    unsigned sum = 0;
    for (const char c : text) sum += static_cast<unsigned char>(c);
    char out[4];
    std::snprintf(out, sizeof out, "%02X", sum & 0xFF);
    return out;
}

std::string LittleEndianHex(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);  // the host is little-endian
    std::string text;
    char out[4];
    for (std::size_t i = 0; i < size; ++i) {
        std::snprintf(out, sizeof out, "%02X", bytes[i]);
        text += out;
    }
    return text;
}

std::optional<TOptions> ParseOptions(int argc, char** argv) {
    TOptions o;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        const bool hasValue = i + 1 < argc;
        if (name == "--address" && hasValue) {
            const auto v = orvik::sim::ParseLong(argv[++i], 0, 0xFFFF);
            if (!v) return std::nullopt;
            o.Address = *v;
        } else if (name == "--values" && hasValue) {
            float t, h, v;
            unsigned p;
            if (std::sscanf(argv[++i], "%f,%f,%f,%u", &t, &h, &v, &p) != 4 || p > 0xFFFF) return std::nullopt;
            o.Values[0] = t;
            o.Values[1] = h;
            o.Values[2] = v;
            o.Pressure = p;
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
    char address[8];
    std::snprintf(address, sizeof address, "%04lX", options->Address);
    const std::string expected = std::string("$") + address + "RR000010";
    return orvik::sim::ServePty("ivtm-sim", options->Seconds, [&](TLineBytes& buffer) {
        std::vector<TLineBytes> answers;
        while (const auto line = orvik::sim::TakeLine(buffer, '\r')) {
            const std::string& request = *line;
            if (request != expected + Sum(expected) || options->Fault == TFault::Silence) continue;
            char replyAddress[8];
            std::snprintf(replyAddress, sizeof replyAddress, "%04lX",
                          (options->Address + (options->Fault == TFault::WrongAddress ? 1 : 0)) & 0xFFFF);
            std::string text = std::string("!") + replyAddress + "RR";
            for (const float value : options->Values) text += LittleEndianHex(&value, sizeof value);
            const std::uint16_t pressure = static_cast<std::uint16_t>(options->Pressure);
            text += LittleEndianHex(&pressure, sizeof pressure) + "0000";
            std::string sum = Sum(text);
            if (options->Fault == TFault::BadChecksum) {
                char bad[4];
                std::snprintf(bad, sizeof bad, "%02X",
                              static_cast<unsigned>(std::strtoul(sum.c_str(), nullptr, 16) + 1) & 0xFF);
                sum = bad;
            }
            std::string frame = text + sum + "\r";
            if (options->Fault == TFault::Truncated) frame.resize(frame.size() / 2);
            answers.emplace_back(frame.begin(), frame.end());
        }
        return answers;
    });
}
