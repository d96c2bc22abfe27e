// Demo and test simulator of a CE303 electricity meter speaking IEC 61107 mode C, on a
// pseudo-terminal or on 127.0.0.1.
//   orvik-ce303-sim [--address A] [--password P] [--error CMD] [--clock-offset S] [--xor-bcc]
//                   [--answer-break] [--silent-after N] [--nak-correct] [--tcp]
//                   [--fault silence|badcrc|wrongaddr|truncated|nak] [--seconds N]
// A session: "/?A!" CR LF is answered "/ABC5XYZ" CR LF; the option select ACK '0' Z Y CR LF is
// answered with the password request SOH "P0" STX "(12345678)" ETX BCC; SOH "P1" STX "(P)" ETX BCC
// with ACK when P is the password, else NAK; SOH "R1" STX "CMD(arg)" ETX BCC with STX, the lines
// "CMD(value)" each ended by CR LF, ETX, BCC, or "(ERR12)" for the --error command; SOH "W1" STX
// "CTIME(n)" ETX BCC moves the clock by n seconds and is answered ACK; SOH "B0" ETX BCC ends the
// session, unanswered unless --answer-break. The BCC is the 7-bit arithmetic sum of the bytes after
// SOH or STX up to ETX (--xor-bcc: their exclusive-or). Reads that carry a date print
// "ce303-sim: read CMD(arg)"; a correction prints "ce303-sim: ctime n". --silent-after N: no answer
// after the Nth request of a session. The pty path is printed as "ce303-sim: pty <path>", the TCP
// port as "ce303-sim: port <n>".

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/sim/PtyServe.h"

namespace {
using orvik::sim::TLineBytes;

constexpr std::uint8_t SOH = 0x01, STX = 0x02, ETX = 0x03, ACK = 0x06, NAK = 0x15;

constexpr const char* Usage =
    "usage: orvik-ce303-sim [--address A] [--password P] [--error CMD] [--clock-offset S] [--xor-bcc] "
    "[--answer-break] [--silent-after N] [--nak-correct] [--tcp] "
    "[--fault silence|badcrc|wrongaddr|truncated|nak] [--seconds N]\n";

enum class TFault { None, Silence, BadChecksum, WrongAddress, Truncated, Nak };

struct TOptions {
    std::string Address = "1";
    std::string Password;
    std::string ErrorCommand;
    double ClockOffset = 0;
    bool XorBcc = false;
    bool AnswerBreak = false;
    long SilentAfter = -1;
    bool NakCorrect = false;
    bool Tcp = false;
    TFault Fault = TFault::None;
    long Seconds = 0;
};

// The values the meter shows: one per answer line.
const std::map<std::string, std::vector<std::string>>& Values() {
    static const std::map<std::string, std::vector<std::string>> values = {
        {"SNUMB", {"009217061000123"}},
        {"IDENT", {"CE303"}},
        {"MODEL", {"3"}},
        {"COMPL", {"12"}},
        {"ID_FW", {"v12.1"}},
        {"SCSD_", {"R1"}},
        {"TRSUM", {"0"}},
        {"Y_CAL", {"0"}},
        {"POWEP", {"1.25", "0"}},
        {"POWPP", {"0.41", "0.42", "0.42"}},
        {"POWEQ", {"0.31", "0"}},
        {"POWPQ", {"0.1", "0.1", "0.11"}},
        {"VOLTA", {"229.5", "230.1", "231.0"}},
        {"CORUU", {"120.0", "120.1", "119.9"}},
        {"CURRE", {"5.1", "5.2", "5.3"}},
        {"FREQU", {"50.01"}},
        {"COS_f", {"0.97", "0.96", "0.97", "0.98"}},
        {"CORIU", {"14.1", "15.3", "12.0"}},
        {"TAN_f", {"0.25", "0.29", "0.25", "0.2"}},
        {"VNULL", {"0.5"}},
    };
    return values;
}

std::optional<TOptions> ParseOptions(int argc, char** argv) {
    TOptions o;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        const bool hasValue = i + 1 < argc;
        if (name == "--address" && hasValue) {
            o.Address = argv[++i];
        } else if (name == "--password" && hasValue) {
            o.Password = argv[++i];
        } else if (name == "--error" && hasValue) {
            o.ErrorCommand = argv[++i];
        } else if (name == "--clock-offset" && hasValue) {
            const auto v = orvik::sim::ParseLong(argv[++i], -86400, 86400);
            if (!v) return std::nullopt;
            o.ClockOffset = static_cast<double>(*v);
        } else if (name == "--silent-after" && hasValue) {
            const auto v = orvik::sim::ParseLong(argv[++i], 0, 1000);
            if (!v) return std::nullopt;
            o.SilentAfter = *v;
        } else if (name == "--seconds" && hasValue) {
            const auto v = orvik::sim::ParseLong(argv[++i], 0, 1000000);
            if (!v) return std::nullopt;
            o.Seconds = *v;
        } else if (name == "--fault" && hasValue) {
            const std::string f = argv[++i];
            if (f == "none")
                o.Fault = TFault::None;
            else if (f == "silence")
                o.Fault = TFault::Silence;
            else if (f == "badcrc")
                o.Fault = TFault::BadChecksum;
            else if (f == "wrongaddr")
                o.Fault = TFault::WrongAddress;
            else if (f == "truncated")
                o.Fault = TFault::Truncated;
            else if (f == "nak")
                o.Fault = TFault::Nak;
            else
                return std::nullopt;
        } else if (name == "--xor-bcc") {
            o.XorBcc = true;
        } else if (name == "--answer-break") {
            o.AnswerBreak = true;
        } else if (name == "--nak-correct") {
            o.NakCorrect = true;
        } else if (name == "--tcp") {
            o.Tcp = true;
        } else {
            return std::nullopt;
        }
    }
    return o;
}

class TMeter {
public:
    explicit TMeter(TOptions options) : FOptions(std::move(options)) {}

    // Takes the complete requests out of the buffer; the answers.
    std::vector<TLineBytes> Handle(TLineBytes& buffer) {
        std::vector<TLineBytes> answers;
        while (true) {
            const auto request = TakeRequest(buffer);
            if (!request) break;
            TLineBytes answer = Answer(*request);
            if (answer.empty()) continue;
            if (FOptions.Fault == TFault::Truncated) answer.resize(answer.size() / 2);
            answers.push_back(std::move(answer));
        }
        std::fflush(stdout);
        return answers;
    }

private:
    // One whole request from the front of the buffer; bytes that start none are dropped.
    static std::optional<TLineBytes> TakeRequest(TLineBytes& buffer) {
        while (!buffer.empty()) {
            std::size_t end = 0;
            const std::uint8_t first = buffer[0];
            if (first == '/') {
                for (std::size_t i = 1; i < buffer.size(); ++i)
                    if (buffer[i] == 0x0A) {
                        end = i + 1;
                        break;
                    }
            } else if (first == ACK) {
                if (buffer.size() >= 6) end = 6;
            } else if (first == SOH) {
                for (std::size_t i = 1; i + 1 < buffer.size(); ++i)
                    if (buffer[i] == ETX) {
                        end = i + 2;
                        break;
                    }
            } else {
                buffer.erase(buffer.begin());
                continue;
            }
            if (end == 0) return std::nullopt;
            TLineBytes request(buffer.begin(), buffer.begin() + static_cast<long>(end));
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(end));
            return request;
        }
        return std::nullopt;
    }

    // Requests are always checked with the arithmetic sum; --xor-bcc changes only the answers.
    static std::uint8_t Bcc(const TLineBytes& frame, bool exclusiveOr = false) {
        std::size_t i = 0;
        while (i < frame.size() && frame[i] != SOH && frame[i] != STX) ++i;
        std::uint8_t sum = 0;
        for (++i; i < frame.size(); ++i)
            sum = exclusiveOr ? static_cast<std::uint8_t>(sum ^ frame[i])
                              : static_cast<std::uint8_t>(sum + frame[i]);
        return exclusiveOr ? sum : sum & 0x7F;
    }

    TLineBytes Framed(TLineBytes frame) const {
        std::uint8_t bcc = Bcc(frame, FOptions.XorBcc);
        if (FOptions.Fault == TFault::BadChecksum) bcc ^= 0x01;
        frame.push_back(bcc);
        return frame;
    }

    static TLineBytes Text(const std::string& text) { return TLineBytes(text.begin(), text.end()); }

    std::tm Clock() const {
        const double now =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        const std::time_t t = static_cast<std::time_t>(std::floor(now + FOptions.ClockOffset));
        std::tm local{};
        localtime_r(&t, &local);
        return local;
    }

    TLineBytes Answer(const TLineBytes& request) {
        if (FOptions.Fault == TFault::Silence) return {};
        if (request[0] == '/') return SignOn(request);
        if (!FInSession) return {};
        ++FRequests;
        if (FOptions.SilentAfter >= 0 && FRequests > FOptions.SilentAfter) return {};
        if (request[0] == ACK) return Framed(Text("\x01P0\x02(12345678)\x03"));
        // SOH, two command letters, then STX or ETX.
        if (request.size() < 5 ||
            request[request.size() - 1] != Bcc(TLineBytes(request.begin(), request.end() - 1)))
            return {NAK};
        const std::string command(request.begin() + 1, request.begin() + 3);
        if (command == "B0") {
            FInSession = false;
            return FOptions.AnswerBreak ? TLineBytes{ACK} : TLineBytes{};
        }
        if (request[3] != STX) return {NAK};
        const std::string body(request.begin() + 4, request.end() - 2);
        if (command == "P1") {
            if (FOptions.Fault == TFault::Nak) return {NAK};
            return {body == "(" + FOptions.Password + ")" ? ACK : NAK};
        }
        if (command == "W1") return Write(body);
        if (command == "R1") return Read(body);
        return {NAK};
    }

    TLineBytes SignOn(const TLineBytes& request) {
        const std::string text(request.begin(), request.end());
        const std::string address =
            FOptions.Fault == TFault::WrongAddress ? FOptions.Address + "0" : FOptions.Address;
        if (text != "/?" + address + "!\r\n" && text != "/?!\r\n") return {};
        FInSession = true;
        FRequests = 0;
        return Text("/ABC5XYZ\r\n");
    }

    TLineBytes Write(const std::string& body) {
        long seconds = 0;
        char tail = 0;
        if (std::sscanf(body.c_str(), "CTIME(%ld)%c", &seconds, &tail) != 1 || body.back() != ')')
            return {NAK};
        if (FOptions.NakCorrect) return {NAK};
        FOptions.ClockOffset += static_cast<double>(seconds);
        std::printf("ce303-sim: ctime %ld\n", seconds);
        return {ACK};
    }

    TLineBytes Read(const std::string& body) {
        const auto open = body.find('(');
        if (open == std::string::npos || body.back() != ')') return {NAK};
        const std::string command = body.substr(0, open);
        const std::string argument = body.substr(open + 1, body.size() - open - 2);
        if (!argument.empty()) std::printf("ce303-sim: read %s\n", body.c_str());
        if (command == FOptions.ErrorCommand) return Framed(Text("\x02(ERR12)\x03"));
        std::vector<std::string> lines;
        const std::tm now = Clock();
        char text[64];
        if (command == "TIME_") {
            std::snprintf(text, sizeof text, "%02d:%02d:%02d", now.tm_hour, now.tm_min, now.tm_sec);
            lines.push_back(text);
        } else if (command == "DATE_") {
            std::snprintf(text, sizeof text, "%d.%02d.%02d.%02d", now.tm_wday == 0 ? 7 : now.tm_wday,
                          now.tm_mday, now.tm_mon + 1, now.tm_year % 100);
            lines.push_back(text);
        } else if (const auto it = Values().find(command); it != Values().end()) {
            lines = it->second;
        } else if (command.size() == 5 && command[0] == 'E') {
            // Energy: the sum and five tariffs.
            lines = {"1234.5", "600.1", "400.2", "234.2", "0", "0"};
        } else {
            return Framed(Text("\x02(ERR01)\x03"));
        }
        std::string data = "\x02";
        for (const auto& line : lines) data += command + "(" + line + ")\r\n";
        data += "\x03";
        return Framed(Text(data));
    }

    TOptions FOptions;
    bool FInSession = false;
    long FRequests = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const auto options = ParseOptions(argc, argv);
    if (!options) {
        std::fputs(Usage, stderr);
        return 2;
    }
    TMeter meter(*options);
    const orvik::sim::TLineHandler handler = [&](TLineBytes& buffer) { return meter.Handle(buffer); };
    if (options->Tcp)
        return orvik::sim::ServeTcp({.Seconds = options->Seconds,
                                     .PortLine = "ce303-sim: port ",
                                     .FailLine = "ce303-sim",
                                     .OneClient = true},
                                    handler);
    return orvik::sim::ServePty("ce303-sim", options->Seconds, handler);
}
