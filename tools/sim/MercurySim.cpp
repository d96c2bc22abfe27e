// Demo and test simulator of a Mercury 230 three-phase electricity meter, on a pseudo-terminal or
// on 127.0.0.1.
//   orvik-mercury-sim [--port N] [--address N] [--user-password HEX] [--admin-password HEX]
//                     [--voltage V] [--current A] [--power W] [--ku N] [--ki N] [--idle-ms N]
//                     [--clock-once] [--error-cmd CMD[.PARAM]:STATUS] [--fault NAME] [--seconds N]
//                     [--energy12] [--variant HEX] [--version HEX] [--ti N] [--last-record YYYYMMDDHHMM]
//                     [--pointer N] [--overflow] [--loss] [--record ADDR:HEX]...
// Frames: address, command, parameters, then the Modbus CRC-16 low byte first. Answers carry the
// meter's address; a status answer is address and status byte (0 good, 1 bad command or parameter,
// 3 access level too low, 4 clock already corrected today, 5 no session open).
// Requests: 00 test; 01 open (level 1 user, 2 administrator, then 6 password bytes, given here as
// 12 hexadecimal digits); 02 close; 03 08 fixation; 03 0D ss mm hh time correction (BCD); 03 31 nn
// load control (administrators only); 04 00 clock; 04 jj rr journal record jj number rr (12 bytes,
// 6 for the journals of one stamp); 05 pp tt energy array (16 bytes, 12 with --energy12); 06 mm hh ll
// nn power-profile memory: nn/15 records of 15 bytes from the address (bit 7 of mm is address bit
// 16) and on, 16 bytes apart (unwritten memory reads FF); 08 pp [ss] parameters, instantaneous and
// fixed values.
// The profile: --ti (minutes), --last-record, --pointer (the last record's address; from version
// 7.1.0 on it is sent divided by 16), --overflow, --loss (the loss profile is kept), --variant (the 6
// bytes of 08 12), --version (the 3 bytes of 08 03), --record ADDR:HEX puts 15 bytes at a hexadecimal
// address.
// Every read and command but the test needs an open session; the session closes after --idle-ms
// without a request. Requests to address 0 are answered too.
// Faults: silence, badcrc, wrongaddr, truncated, trailing0 (a 0x00 after every answer); --error-cmd
// answers every request of that command (hexadecimal), or of that command and parameter (both
// hexadecimal), with that status.
// Lines printed: "mercury-sim: pty <path>" or "mercury-sim: listening on 127.0.0.1:<port>", then
// "mercury-sim: session <level>", "mercury-sim: fixed", "mercury-sim: clock set hh:mm:ss",
// "mercury-sim: load <0|1>", "mercury-sim: fixed values <sub-parameter in hexadecimal>" for every
// read of fixed values.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <string>

#include "tools/sim/PtyServe.h"
#include "tools/sim/RtuFrames.h"

namespace {
using orvik::sim::TBytes;
using orvik::sim::TFault;
using TClock = std::chrono::steady_clock;

constexpr const char* Usage =
    "usage: orvik-mercury-sim [--port N] [--address N] [--user-password HEX] [--admin-password HEX] "
    "[--voltage V]\n"
    "  [--current A] [--power W] [--ku N] [--ki N] [--idle-ms N] [--clock-once] [--error-cmd "
    "CMD[.PARAM]:STATUS]\n"
    "  [--fault silence|badcrc|wrongaddr|truncated|trailing0] [--seconds N]\n"
    "  [--energy12] [--variant HEX] [--version HEX] [--ti N] [--last-record YYYYMMDDHHMM] [--pointer N]\n"
    "  [--overflow] [--loss] [--record ADDR:HEX]...\n";

struct TOptions {
    std::optional<long> Port;
    long Address = 1;
    TBytes UserPassword{1, 1, 1, 1, 1, 1};
    TBytes AdminPassword{2, 2, 2, 2, 2, 2};
    double Voltage = 228.78;
    double Current = 5.5;
    double Power = 1234.5;
    long Ku = 1, Ki = 1;
    long IdleMs = 240000;
    bool ClockOnce = false;
    struct TErrorCmd {
        int Cmd = 0;
        std::optional<int> Param;  // any when none
        int Status = 0;
    };
    std::optional<TErrorCmd> ErrorCmd;
    TFault Fault = TFault::None;
    bool TrailingZero = false;
    long Seconds = 0;
    bool Energy12 = false;
    TBytes Variant{0x95, 0x20, 0x01, 0x02, 0x00, 0x00};
    TBytes Version{0x09, 0x01, 0x00};
    long Ti = 30;
    TBytes LastRecord{0x11, 0x00, 0x15, 0x06, 0x24};  // hour, minute, day, month, year (BCD)
    long Pointer = 0x100;
    bool Overflow = false;
    bool Loss = false;
    std::map<long, TBytes> Records;
};

std::optional<TBytes> ParseHex(const std::string& text, std::size_t bytes = 6) {
    if (text.size() != bytes * 2 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return std::nullopt;
    TBytes out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const auto v = std::strtol(text.substr(i, 2).c_str(), nullptr, 16);
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

std::optional<TOptions> ParseOptions(int argc, char** argv) {
    TOptions o;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        const bool hasValue = i + 1 < argc;
        const std::string value = hasValue ? argv[i + 1] : "";
        auto number = [&](long low, long high) { return orvik::sim::ParseLong(value, low, high); };
        if (name == "--clock-once") {
            o.ClockOnce = true;
        } else if (name == "--energy12" || name == "--overflow" || name == "--loss") {
            (name == "--energy12" ? o.Energy12 : name == "--overflow" ? o.Overflow : o.Loss) = true;
        } else if (name == "--variant" && ParseHex(value)) {
            o.Variant = *ParseHex(value);
            ++i;
        } else if (name == "--version" && ParseHex(value, 3)) {
            o.Version = *ParseHex(value, 3);
            ++i;
        } else if (name == "--ti" && hasValue && number(0, 255)) {
            o.Ti = *number(0, 255);
            ++i;
        } else if (name == "--last-record" && value.size() == 12 && ParseHex(value.substr(2), 5)) {
            // YYYYMMDDHHMM read as BCD digits.
            const TBytes d = *ParseHex(value.substr(2), 5);
            o.LastRecord = {d[3], d[4], d[2], d[1], d[0]};
            ++i;
        } else if (name == "--pointer" && hasValue && number(0, 0x1FFFF)) {
            o.Pointer = *number(0, 0x1FFFF);
            ++i;
        } else if (name == "--record" && value.size() == 5 + 1 + 30 && value[5] == ':' &&
                   ParseHex(value.substr(6), 15)) {
            o.Records[std::strtol(value.substr(0, 5).c_str(), nullptr, 16)] = *ParseHex(value.substr(6), 15);
            ++i;
        } else if (name == "--fault" && value == "trailing0") {
            o.TrailingZero = true;
            ++i;
        } else if (name == "--port" && hasValue && number(0, 65535)) {
            o.Port = *number(0, 65535);
            ++i;
        } else if (name == "--address" && hasValue && number(1, 240)) {
            o.Address = *number(1, 240);
            ++i;
        } else if ((name == "--user-password" || name == "--admin-password") && hasValue && ParseHex(value)) {
            (name == "--user-password" ? o.UserPassword : o.AdminPassword) = *ParseHex(value);
            ++i;
        } else if ((name == "--voltage" || name == "--current" || name == "--power") && hasValue) {
            const double v = std::strtod(value.c_str(), nullptr);
            (name == "--voltage" ? o.Voltage : name == "--current" ? o.Current : o.Power) = v;
            ++i;
        } else if ((name == "--ku" || name == "--ki") && hasValue && number(1, 65535)) {
            (name == "--ku" ? o.Ku : o.Ki) = *number(1, 65535);
            ++i;
        } else if (name == "--idle-ms" && hasValue && number(1, 100000000)) {
            o.IdleMs = *number(1, 100000000);
            ++i;
        } else if (name == "--error-cmd" && hasValue && value.find(':') != std::string::npos) {
            const auto colon = value.find(':');
            const std::string which = value.substr(0, colon);
            const auto dot = which.find('.');
            TOptions::TErrorCmd error;
            error.Cmd = static_cast<int>(std::strtol(which.substr(0, dot).c_str(), nullptr, 16));
            if (dot != std::string::npos)
                error.Param = static_cast<int>(std::strtol(which.substr(dot + 1).c_str(), nullptr, 16));
            error.Status = static_cast<int>(std::strtol(value.substr(colon + 1).c_str(), nullptr, 10));
            o.ErrorCmd = error;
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

// The length of a request by its command and parameter; 0 while too few bytes have come to tell.
std::size_t RequestLength(const TBytes& b) {
    if (b.size() < 2) return 0;
    switch (b[1]) {
        case 0x00:
        case 0x02:
            return 4;
        case 0x01:
            return 11;
        case 0x03:
            if (b.size() < 3) return 0;
            return b[2] == 0x0D ? 8 : b[2] == 0x31 ? 6 : 5;
        case 0x04:
            if (b.size() < 3) return 0;
            return b[2] == 0x00 ? 5 : 6;
        case 0x05:
            return 6;
        case 0x06:
            return 8;
        case 0x08:
            if (b.size() < 3) return 0;
            return b[2] == 0x11 || b[2] == 0x14 ? 6 : 5;
        default:
            return 1;  // not a request: skipped byte by byte
    }
}

class TMeter {
public:
    explicit TMeter(const TOptions& options) : FOptions(options) { FClockOffset = 0; }

    // The answer to one whole request (CRC checked); empty for none.
    TBytes Answer(const TBytes& request) {
        const auto now = TClock::now();
        if (FSession && now - FLastRequest > std::chrono::milliseconds(FOptions.IdleMs)) FSession = 0;
        FLastRequest = now;
        const std::uint8_t cmd = request[1];
        if (const auto& error = FOptions.ErrorCmd;
            error && error->Cmd == cmd &&
            (!error->Param || (request.size() > 2 && request[2] == *error->Param)))
            return Status(static_cast<std::uint8_t>(error->Status));
        switch (cmd) {
            case 0x00:
                return Status(0);
            case 0x01: {
                const TBytes password(request.begin() + 3, request.begin() + 9);
                const std::uint8_t level = request[2];
                if ((level == 1 && password == FOptions.UserPassword) ||
                    (level == 2 && password == FOptions.AdminPassword)) {
                    FSession = level;
                    std::printf("mercury-sim: session %u\n", level);
                    return Status(0);
                }
                return Status(3);
            }
            case 0x02:
                FSession = 0;
                return Status(0);
            default:
                break;
        }
        if (!FSession) return Status(5);
        switch (cmd) {
            case 0x03:
                return Command(request);
            case 0x04:
                return request[2] == 0x00 ? Clock() : Journal(request[2], request[3]);
            case 0x05:
                return Energy();
            case 0x06:
                return Memory(request);
            case 0x08:
                return Parameters(request[2], request.size() > 3 ? request[3] : 0);
            default:
                return Status(1);
        }
    }

private:
    TBytes Status(std::uint8_t status) const { return {static_cast<std::uint8_t>(FOptions.Address), status}; }
    TBytes Data(std::initializer_list<std::uint8_t> data) const {
        TBytes out;
        // Room for any answer first: growing a one-byte vector by insert makes GCC 12 at -O3 see a
        // copy past its end.
        out.reserve(256);
        out.push_back(static_cast<std::uint8_t>(FOptions.Address));
        out.insert(out.end(), data);
        return out;
    }
    std::tm MeterTime() const {
        const std::time_t t = std::time(nullptr) + FClockOffset;
        std::tm tm{};
        localtime_r(&t, &tm);
        return tm;
    }

    // Every record of every journal: opened 15.06.24 12:30:00, closed 12:45:00.
    TBytes Journal(std::uint8_t journal, std::uint8_t record) const {
        if (journal > 0x2F || record > 9) return Status(1);
        const bool oneStamp = (journal >= 0x07 && journal <= 0x11) || journal == 0x15 || journal == 0x16;
        if (oneStamp) return Data({0x00, 0x30, 0x12, 0x15, 0x06, 0x24});
        return Data({0x00, 0x30, 0x12, 0x15, 0x06, 0x24, 0x00, 0x45, 0x12, 0x15, 0x06, 0x24});
    }

    // A+ 12.345 kWh, A- 0, R+ none, R- 0 in every array (each 32-bit value as its high word's low
    // byte, high byte, then the low word's).
    TBytes Energy() const {
        TBytes out = Data(
            {0x00, 0x00, 0x39, 0x30, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00});
        if (FOptions.Energy12) out.resize(1 + 12);
        return out;
    }

    TBytes Memory(const TBytes& r) const {
        if ((r[2] & 0x7F) != 0x03) return Status(1);
        long address = static_cast<long>(r[2] >> 7) << 16 | r[3] << 8 | r[4];
        TBytes out = Data({});
        for (int n = r[5] / 15; n > 0; --n, address = (address + 16) & 0x1FFFF) {
            const auto it = FOptions.Records.find(address);
            if (it != FOptions.Records.end())
                out.insert(out.end(), it->second.begin(), it->second.end());
            else
                out.insert(out.end(), 15, 0xFF);
        }
        return out;
    }

    // Pointer, flags (bit 0 overflow, bit 4 address bit 16), last record time, period.
    TBytes ProfileState() const {
        const bool divided = FOptions.Version >= TBytes{0x07, 0x01, 0x00};
        const long word = divided ? (FOptions.Pointer >> 4) & 0xFFFF : FOptions.Pointer & 0xFFFF;
        std::uint8_t flags = FOptions.Overflow ? 1 : 0;
        if (!divided && (FOptions.Pointer & 0x10000)) flags |= 0x10;
        const TBytes& t = FOptions.LastRecord;
        return Data({static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word & 0xFF), flags,
                     t[0], t[1], t[2], t[3], t[4], static_cast<std::uint8_t>(FOptions.Ti)});
    }

    // Fixed values: powers 1.5 per phase, voltages 230.00, currents 5.000, factors 0.950, frequency
    // 50.00, angles 120.00, energies A+ 12.345 kWh and the others 0.
    TBytes Fixed(std::uint8_t sub) const {
        TBytes out = Data({});
        auto three = [&](long raw, int n) {
            for (int i = 0; i < n; ++i)
                out.insert(out.end(),
                           {static_cast<std::uint8_t>(raw >> 16), static_cast<std::uint8_t>(raw & 0xFF),
                            static_cast<std::uint8_t>((raw >> 8) & 0xFF)});
        };
        switch (sub & 0xF0) {
            case 0x00:
                for (int i = 0; i < 4; ++i) out.insert(out.end(), {0x00, 0x00, 0x96, 0x00});
                return out;
            case 0x10:
                three(23000, 3);
                return out;
            case 0x20:
                three(5000, 3);
                return out;
            case 0x30:
                three(950, 4);
                return out;
            case 0x40:
                three(5000, 1);
                return out;
            case 0x50:
                three(12000, 3);
                return out;
            case 0xF0:
                if (sub > 0xF4) return Status(1);
                out.insert(out.end(), {0x00, 0x00, 0x39, 0x30});
                out.insert(out.end(), 12, 0x00);
                return out;
            default:
                return Status(1);
        }
    }

    TBytes Command(const TBytes& r) {
        switch (r[2]) {
            case 0x08:
                std::printf("mercury-sim: fixed\n");
                return Status(0);
            case 0x0D: {
                std::tm tm = MeterTime();
                if (FOptions.ClockOnce && FCorrectedDay == tm.tm_yday) return Status(4);
                const int s = FromBcd(r[3]), m = FromBcd(r[4]), h = FromBcd(r[5]);
                if (s > 59 || m > 59 || h > 23) return Status(1);
                const int delta = (h * 3600 + m * 60 + s) - (tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec);
                FClockOffset += delta;
                FCorrectedDay = tm.tm_yday;
                std::printf("mercury-sim: clock set %02d:%02d:%02d\n", h, m, s);
                return Status(0);
            }
            case 0x31:
                if (FSession != 2) return Status(3);
                std::printf("mercury-sim: load %u\n", r[3]);
                return Status(0);
            default:
                return Status(1);
        }
    }

    TBytes Clock() const {
        const std::tm tm = MeterTime();
        const int dow = tm.tm_wday == 0 ? 7 : tm.tm_wday;  // 1 Monday ... 7 Sunday
        return Data({Bcd(tm.tm_sec), Bcd(tm.tm_min), Bcd(tm.tm_hour), Bcd(dow), Bcd(tm.tm_mday),
                     Bcd(tm.tm_mon + 1), Bcd(tm.tm_year % 100), 1});
    }

    // Three bytes: the high byte first, then the low and middle ones.
    TBytes Three(long raw, std::uint8_t flags) const {
        const auto v = static_cast<unsigned long>(raw) & 0x3FFFFF;
        return Data({static_cast<std::uint8_t>((v >> 16) | flags), static_cast<std::uint8_t>(v & 0xFF),
                     static_cast<std::uint8_t>((v >> 8) & 0xFF)});
    }

    TBytes Parameters(std::uint8_t param, std::uint8_t sub) const {
        switch (param) {
            case 0x00:  // serial 12 34 05 67, made 15.06.24
                return Data({12, 34, 5, 67, 15, 6, 24});
            case 0x02:
                return Data(
                    {static_cast<std::uint8_t>(FOptions.Ku >> 8), static_cast<std::uint8_t>(FOptions.Ku),
                     static_cast<std::uint8_t>(FOptions.Ki >> 8), static_cast<std::uint8_t>(FOptions.Ki)});
            case 0x03:
                return Data({FOptions.Version[0], FOptions.Version[1], FOptions.Version[2]});
            case 0x04:
                return Data({0, 10});
            case 0x05:
                return Data({0, static_cast<std::uint8_t>(FOptions.Address)});
            case 0x07:
                return Data({0x02, 0x31, 0x03, 0x03, 0x31, 0x10});
            case 0x1E:
                return Data({static_cast<std::uint8_t>(FOptions.Loss ? 0x80 : 0x00), 0x00});
            case 0x09:
            case 0x17:
            case 0x18:
                return Data({0x00, 0x00});
            case 0x0A:
                return Data({0, 0, 0, 0, 0, 0});
            case 0x0B:
                return Data({0x1F, 0x04, 0x00, 0x00});
            case 0x12:  // by default 1 A, 230 V, classes 0.5 and 1.0, 5000 imp/kWh, profile kept
                return Data({FOptions.Variant[0], FOptions.Variant[1], FOptions.Variant[2],
                             FOptions.Variant[3], FOptions.Variant[4], FOptions.Variant[5]});
            case 0x13:
                return ProfileState();
            case 0x14:
                std::printf("mercury-sim: fixed values %02X\n", sub);
                return Fixed(sub);
            case 0x1F:
                return Data({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
            case 0x11:
                return Instant(sub);
            default:
                return Status(1);
        }
    }

    TBytes Instant(std::uint8_t sub) const {
        switch (sub & 0xF0) {
            case 0x00: {
                const long raw = std::lround(std::fabs(FOptions.Power) * 100);
                std::uint8_t flags = 0;
                if (FOptions.Power < 0) flags = (sub & 0x0C) == 0x04 ? 0x40 : (sub & 0x0C) == 0x00 ? 0x80 : 0;
                return Three(raw, flags);
            }
            case 0x10:
                return Three(std::lround(FOptions.Voltage * 100), 0);
            case 0x20:
                return Three(std::lround(FOptions.Current * 1000), 0);
            case 0x30:
                return Three(950, 0);
            case 0x40:
                return Three(5000, 0);
            case 0x50:
                return Three(12000, 0);
            default:
                return Status(1);
        }
    }

    const TOptions& FOptions;
    int FSession = 0;  // the open session's level
    TClock::time_point FLastRequest{};
    long FClockOffset = 0;  // seconds the meter's clock is ahead of the host's
    int FCorrectedDay = -1;
};

// Takes whole requests off the stream; a bad CRC or an unknown command drops bytes until a request
// lines up again.
std::vector<TBytes> Serve(TBytes& buffer, TMeter& meter, const TOptions& options) {
    std::vector<TBytes> answers;
    while (!buffer.empty()) {
        const std::size_t length = RequestLength(buffer);
        if (length == 0 || buffer.size() < length) break;
        if (length < 4 || !orvik::sim::HasGoodCrc(std::span<const std::uint8_t>(buffer.data(), length))) {
            buffer.erase(buffer.begin());
            continue;
        }
        const TBytes request(buffer.begin(), buffer.begin() + static_cast<long>(length));
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(length));
        if (request[0] != options.Address && request[0] != 0) continue;
        TBytes answer = meter.Answer(TBytes(request.begin(), request.end() - 2));
        std::fflush(stdout);
        if (answer.empty() || options.Fault == TFault::Silence) continue;
        if (options.Fault == TFault::WrongAddress) answer[0] = static_cast<std::uint8_t>(answer[0] + 1);
        TBytes frame = orvik::sim::WithCrcAndFault(answer, options.Fault, options.TrailingZero);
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
    return orvik::sim::ServeLoopbackOrPty("mercury-sim", options->Port, options->Seconds, handler);
}
