// Test and demo simulator: a TRM138 eight-channel meter on the Owen serial protocol, on a new
// pseudo-terminal.
//   orvik-owen-sim [--address N] [--addrsize 8|11] [--name TEXT] [--seconds N] [--other-hash]
//                  [--fault silent|bad-crc|wrong-address|truncate]
// Answers at addresses N..N+7 (one per channel): the device name (0xD681), the version (0x2D5B),
// the network error code (0x0233), input values (0x8784, channel i reads 20.5 + i) and outputs
// (0xBEAD, read and written; each write is reported on standard output as "owen-sim: output N on").
// --other-hash answers every request with another parameter's hash (network error 0x28).
// The frames follow the protocol as documented: "#", every byte as two letters 'G' + tetrad, CR;
// the CRC-16 (polynomial 0x8F57, high byte first) is computed bit by bit here.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/sim/PtyServe.h"

namespace {

using TBytes = std::vector<std::uint8_t>;

constexpr const char* Usage =
    "usage: orvik-owen-sim [--address N] [--addrsize 8|11] [--name TEXT] [--seconds N] [--other-hash] "
    "[--fault silent|bad-crc|wrong-address|truncate]\n";
constexpr std::uint8_t Cr = 13;
constexpr std::uint16_t HashName = 0xD681, HashVersion = 0x2D5B, HashNetError = 0x0233, HashInput = 0x8784,
                        HashOutput = 0xBEAD, HashOther = 0x1234;
constexpr std::uint8_t ErrorNoDescriptor = 0x28;
// "ТРМ138" in the device's 8-bit code page.
const TBytes DefaultName = {0xD2, 0xD0, 0xCC, '1', '3', '8'};
const std::string Version = "v2.10";

enum class TFault { None, Silent, BadCrc, WrongAddress, Truncate };

struct TOptions {
    int Address = 1;
    int AddressSize = 11;
    TBytes Name = DefaultName;
    long Seconds = 0;
    bool OtherHash = false;
    TFault Fault = TFault::None;
};

std::optional<TOptions> ParseOptions(int argc, char** argv) {
    TOptions o;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--other-hash") {
            o.OtherHash = true;
            continue;
        }
        if (i + 1 >= argc) return std::nullopt;
        const std::string value = argv[++i];
        if (name == "--address") {
            const auto n = orvik::sim::ParseLong(value, 0, 2040);
            if (!n) return std::nullopt;
            o.Address = static_cast<int>(*n);
        } else if (name == "--addrsize") {
            if (value != "8" && value != "11") return std::nullopt;
            o.AddressSize = value == "8" ? 8 : 11;
        } else if (name == "--name") {
            o.Name.assign(value.begin(), value.end());
        } else if (name == "--seconds") {
            const auto n = orvik::sim::ParseLong(value, 0, 100000000);
            if (!n) return std::nullopt;
            o.Seconds = *n;
        } else if (name == "--fault") {
            if (value == "silent")
                o.Fault = TFault::Silent;
            else if (value == "bad-crc")
                o.Fault = TFault::BadCrc;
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

// Bit by bit, as the protocol describes it.
std::uint16_t Crc(const TBytes& bytes) {
    std::uint16_t crc = 0;
    for (std::uint8_t b : bytes)
        for (int bit = 7; bit >= 0; --bit) {
            const bool in = ((b >> bit) & 1) != 0;
            const bool top = (crc & 0x8000) != 0;
            crc = static_cast<std::uint16_t>(crc << 1);
            if (in != top) crc ^= 0x8F57;
        }
    return crc;
}

std::string Encode(const TBytes& frame) {
    std::string text = "#";
    for (std::uint8_t b : frame) {
        text += static_cast<char>('G' + (b >> 4));
        text += static_cast<char>('G' + (b & 15));
    }
    text += static_cast<char>(Cr);
    return text;
}

// The frame of a "#...CR" line, without checks beyond the letters.
std::optional<TBytes> Decode(std::string_view line) {
    if (line.size() < 4 || line.front() != '#' || line.back() != Cr || line.size() % 2 != 0)
        return std::nullopt;
    TBytes frame;
    for (std::size_t i = 1; i + 1 < line.size(); i += 2) {
        const int hi = line[i] - 'G', lo = line[i + 1] - 'G';
        if (hi < 0 || hi > 15 || lo < 0 || lo > 15) return std::nullopt;
        frame.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return frame;
}

class TMeter {
public:
    explicit TMeter(const TOptions& options) : FOptions(options) {}

    // The reply text to one request line; empty when the meter keeps quiet.
    std::string Answer(std::string_view line) {
        const auto frame = Decode(line);
        if (!frame || frame->size() < 6 || Crc(*frame) != 0) return {};
        const TBytes& f = *frame;
        const int size = f[1] & 0x0F;
        if (static_cast<int>(f.size()) != 6 + size) return {};
        const int address = FOptions.AddressSize == 8 ? f[0] : (f[0] << 3 | f[1] >> 5);
        const int channel = address - FOptions.Address;
        if (channel < 0 || channel > 7) return {};
        const bool request = (f[1] & 0x10) != 0;
        const std::uint16_t hash = static_cast<std::uint16_t>(f[2] << 8 | f[3]);
        TBytes data;
        std::uint16_t replyHash = hash;
        if (FOptions.OtherHash) {
            replyHash = HashOther;
            data = {ErrorNoDescriptor};
        } else if (hash == HashOutput && !request && size >= 1) {
            FOutputs[channel] = f[4] != 0;
            std::printf("owen-sim: output %d %s\n", channel + 1, FOutputs[channel] ? "on" : "off");
            std::fflush(stdout);
            data = {static_cast<std::uint8_t>(FOutputs[channel] ? 1 : 0)};
        } else if (!request) {
            return {};
        } else if (hash == HashName) {
            data.assign(FOptions.Name.rbegin(), FOptions.Name.rend());
        } else if (hash == HashVersion) {
            data.assign(Version.rbegin(), Version.rend());
        } else if (hash == HashNetError) {
            data = {0};
        } else if (hash == HashInput) {
            const float value = 20.5f + static_cast<float>(channel);
            std::uint32_t bits = 0;
            std::memcpy(&bits, &value, sizeof bits);
            data = {static_cast<std::uint8_t>(bits >> 24), static_cast<std::uint8_t>(bits >> 16),
                    static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
        } else if (hash == HashOutput) {
            data = {static_cast<std::uint8_t>(FOutputs[channel] ? 1 : 0)};
        } else {
            replyHash = HashOther;
            data = {ErrorNoDescriptor};
        }
        if (data.size() > 15) data.resize(15);
        int replyAddress = address;
        if (FOptions.Fault == TFault::WrongAddress) ++replyAddress;
        TBytes reply;
        if (FOptions.AddressSize == 8) {
            reply = {static_cast<std::uint8_t>(replyAddress & 0xFF), 0};
        } else {
            reply = {static_cast<std::uint8_t>((replyAddress >> 3) & 0xFF),
                     static_cast<std::uint8_t>((replyAddress << 5) & 0xE0)};
        }
        reply[1] |= static_cast<std::uint8_t>(data.size());
        reply.push_back(static_cast<std::uint8_t>(replyHash >> 8));
        reply.push_back(static_cast<std::uint8_t>(replyHash & 0xFF));
        reply.insert(reply.end(), data.begin(), data.end());
        const std::uint16_t crc = Crc(reply);
        reply.push_back(static_cast<std::uint8_t>(crc >> 8));
        reply.push_back(static_cast<std::uint8_t>(crc & 0xFF));
        if (FOptions.Fault == TFault::BadCrc) reply.back() ^= 0x01;
        std::string text = Encode(reply);
        // Two tetrads lost on the line: still a whole line, but not the frame sent.
        if (FOptions.Fault == TFault::Truncate) text.erase(text.size() - 3, 2);
        return text;
    }

private:
    const TOptions& FOptions;
    std::array<bool, 8> FOutputs{};
};

}  // namespace

int main(int argc, char** argv) {
    const auto options = ParseOptions(argc, argv);
    if (!options) {
        std::fputs(Usage, stderr);
        return 2;
    }
    TMeter meter(*options);
    std::string line;
    return orvik::sim::ServePty("owen-sim", options->Seconds, [&](orvik::sim::TLineBytes& buffer) {
        std::vector<orvik::sim::TLineBytes> answers;
        for (const std::uint8_t byte : buffer) {
            const char c = static_cast<char>(byte);
            if (c == '#') line.clear();  // a new frame starts: whatever came before is noise
            line += c;
            if (line.size() > 4096) line.clear();
            if (c != static_cast<char>(Cr)) continue;
            const std::string reply = meter.Answer(line);
            line.clear();
            if (reply.empty() || options->Fault == TFault::Silent) continue;
            answers.emplace_back(reply.begin(), reply.end());
        }
        buffer.clear();
        return answers;
    });
}
