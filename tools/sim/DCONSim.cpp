// Demo and test simulator of the I-7000 DCON modules on a pseudo-terminal.
//   orvik-dcon-sim --module 7017|7041|7043|7050|7012 [--address N] [--hex] [--channels N]
//                  [--fault silence|badcrc|wrongaddr|truncated] [--seconds N]
// A request is the command text, two upper-case hex digits of its byte sum and a carriage return;
// requests with a wrong checksum or to another address get no answer, as with a real module.
// Analog input i reads (i+1)*1.25-2 (--hex: (i+1)*1000, 7017 only); inputs read 0x0005; counter i
// counts (i+1) per second since it was last cleared; outputs hold what was written and every change
// is printed as "dcon-sim: outputs XXXX".
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "tools/sim/PtyServe.h"

namespace {
using orvik::sim::TFault;
using orvik::sim::TLineBytes;
using Clock = std::chrono::steady_clock;

constexpr const char* Usage =
    "usage: orvik-dcon-sim --module 7017|7041|7043|7050|7012 [--address N] [--hex] [--channels N] "
    "[--fault silence|badcrc|wrongaddr|truncated] [--seconds N]\n";
constexpr std::uint16_t InputsPattern = 0x0005;

struct TOptions {
    int Module = 0;
    int Address = 1;
    bool Hex = false;
    int Channels = 0;  // 0: the module's own count
    TFault Fault = TFault::None;
    long Seconds = 0;
};

std::string Hex2(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02X", value & 0xFF);
    return text;
}

std::string Sum(const std::string& text) {
    unsigned sum = 0;
    for (const char c : text) sum += static_cast<unsigned char>(c);
    return Hex2(sum);
}

class TModule {
public:
    explicit TModule(const TOptions& options) : FOptions(options) {
        const int own = options.Module == 7017   ? 8
                        : options.Module == 7041 ? 14
                        : options.Module == 7043 ? 16
                        : options.Module == 7050 ? 7
                                                 : 1;
        FChannels = options.Channels > 0 ? options.Channels : own;
    }

    // The answer text (without checksum) to one request text, or none.
    std::optional<std::string> Answer(const std::string& command) {
        if (command.size() < 3) return std::nullopt;
        const char kind = command[0];
        const auto address = ParseHex(command.substr(1, 2));
        if (!address || static_cast<int>(*address) != FOptions.Address) return std::nullopt;
        const std::string rest = command.substr(3);
        const std::string aa =
            Hex2(FOptions.Fault == TFault::WrongAddress ? FOptions.Address + 1 : FOptions.Address);
        switch (FOptions.Module) {
            case 7017:
                if (kind == '#' && rest.empty()) return ">" + Analog(FChannels);
                break;
            case 7041:
            case 7050:
                if (kind == '$' && rest == "6") {
                    if (FOptions.Module == 7041) return "!" + Hex2(InputsPattern >> 8) + Hex2(InputsPattern);
                    return "!" + Hex2(FOutputs) + Hex2(InputsPattern);
                }
                if (kind == '#' && rest.size() == 1) return CounterAnswer(aa, ParseHex(rest));
                if (kind == '$' && rest.size() == 2 && rest[0] == 'C')
                    return ClearAnswer(aa, ParseHex(rest.substr(1)));
                if (FOptions.Module == 7050 && kind == '@' && rest.size() == 2) return SetOutputs(rest, 0xFF);
                break;
            case 7043:
                if (kind == '@' && rest.empty()) return ">" + Hex2(FOutputs >> 8) + Hex2(FOutputs);
                if (kind == '@' && rest.size() == 4) return SetOutputs(rest, 0xFFFF);
                break;
            case 7012:
                if (kind == '#' && rest.empty()) return ">" + Analog(1);
                if (kind == '@' && rest == "DI")
                    return "!" + aa + "0" + Hex2(FOutputs) + Hex2(InputsPattern & 1);
                if (kind == '@' && rest == "RE") return CounterAnswer(aa, 0);
                if (kind == '@' && rest == "CE") return ClearAnswer(aa, 0);
                if (kind == '@' && rest.size() == 4 && rest.substr(0, 2) == "DO")
                    return SetOutputs(rest.substr(2), 0x03);
                break;
            default:
                break;
        }
        return std::nullopt;
    }

private:
    static std::optional<unsigned> ParseHex(const std::string& text) {
        if (text.empty()) return std::nullopt;
        unsigned value = 0;
        for (const char c : text) {
            if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
            value = value * 16 +
                    static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c))
                                              ? c - '0'
                                              : std::toupper(static_cast<unsigned char>(c)) - 'A' + 10);
        }
        return value;
    }

    std::string Analog(int count) const {
        std::string body;
        char text[16];
        for (int i = 0; i < count; ++i) {
            if (FOptions.Hex && FOptions.Module == 7017)
                std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(((i + 1) * 1000) & 0xFFFF));
            else
                std::snprintf(text, sizeof text, "%+07.3f", (i + 1) * 1.25 - 2);
            body += text;
        }
        return body;
    }

    long Count(unsigned channel) {
        const auto since = FCleared.contains(channel) ? FCleared[channel] : FStart;
        const long seconds =
            static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - since).count());
        return (seconds * static_cast<long>(channel + 1)) % 65536;
    }

    std::optional<std::string> CounterAnswer(const std::string& aa, std::optional<unsigned> channel) {
        if (!channel || static_cast<int>(*channel) >= FChannels) return std::nullopt;
        char text[16];
        std::snprintf(text, sizeof text, "%05ld", Count(*channel));
        return "!" + aa + text;
    }

    std::optional<std::string> ClearAnswer(const std::string& aa, std::optional<unsigned> channel) {
        if (!channel || static_cast<int>(*channel) >= FChannels) return std::nullopt;
        FCleared[*channel] = Clock::now();
        std::printf("dcon-sim: counter %u cleared\n", *channel);
        return "!" + aa;
    }

    std::optional<std::string> SetOutputs(const std::string& digits, unsigned mask) {
        const auto value = ParseHex(digits);
        if (!value) return std::nullopt;
        FOutputs = static_cast<std::uint16_t>(*value & mask);
        std::printf("dcon-sim: outputs %04X\n", FOutputs);
        return std::string(">");
    }

    const TOptions& FOptions;
    int FChannels = 0;
    std::uint16_t FOutputs = 0;
    const Clock::time_point FStart = Clock::now();
    std::map<unsigned, Clock::time_point> FCleared;
};

// The frame of an answer text, spoilt as the fault says.
TLineBytes Frame(const std::string& text, TFault fault) {
    std::string sum = Sum(text);
    if (fault == TFault::BadChecksum) {
        const bool letters = std::any_of(sum.begin(), sum.end(), [](char c) { return std::isalpha(c); });
        if (letters)
            std::transform(sum.begin(), sum.end(), sum.begin(),
                           [](char c) { return static_cast<char>(std::tolower(c)); });
        else
            sum = Hex2(std::stoul(sum, nullptr, 16) + 1);
    }
    std::string frame = text + sum + "\r";
    if (fault == TFault::Truncated) frame.resize(frame.size() / 2);
    return {frame.begin(), frame.end()};
}

std::optional<TOptions> ParseOptions(int argc, char** argv) {
    TOptions o;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        const bool hasValue = i + 1 < argc;
        if (name == "--hex") {
            o.Hex = true;
        } else if (name == "--module" && hasValue) {
            const auto v = orvik::sim::ParseLong(argv[++i], 7000, 7099);
            if (!v || (*v != 7017 && *v != 7041 && *v != 7043 && *v != 7050 && *v != 7012))
                return std::nullopt;
            o.Module = static_cast<int>(*v);
        } else if (name == "--address" && hasValue) {
            const auto v = orvik::sim::ParseLong(argv[++i], 0, 255);
            if (!v) return std::nullopt;
            o.Address = static_cast<int>(*v);
        } else if (name == "--channels" && hasValue) {
            const auto v = orvik::sim::ParseLong(argv[++i], 1, 16);
            if (!v) return std::nullopt;
            o.Channels = static_cast<int>(*v);
        } else if (!orvik::sim::ParseCommonOption(argc, argv, i, o.Seconds, o.Fault)) {
            return std::nullopt;
        }
    }
    if (o.Module == 0) return std::nullopt;
    return o;
}
}  // namespace

int main(int argc, char** argv) {
    const auto options = ParseOptions(argc, argv);
    if (!options) {
        std::fputs(Usage, stderr);
        return 2;
    }
    TModule module(*options);
    return orvik::sim::ServePty("dcon-sim", options->Seconds, [&](TLineBytes& buffer) {
        std::vector<TLineBytes> answers;
        while (const auto line = orvik::sim::TakeLine(buffer, '\r')) {
            const std::string& request = *line;
            // Command, then its two checksum digits (upper case, as the modules send them).
            if (request.size() < 3 ||
                request.substr(request.size() - 2) != Sum(request.substr(0, request.size() - 2)))
                continue;
            const auto answer = module.Answer(request.substr(0, request.size() - 2));
            if (answer && options->Fault != TFault::Silence)
                answers.push_back(Frame(*answer, options->Fault));
        }
        return answers;
    });
}
