// Demo and test simulator of a SET-4TM, PSCh-4TM or SEB-1TM electricity meter, on a
// pseudo-terminal or on 127.0.0.1.
//   orvik-set4tm-sim [--port N] [--model N] [--address N] [--user-password TEXT] [--serial N]
//                    [--idle-ms N] [--short-ext-status] [--error CMD:CODE] [--fault NAME] [--seconds N]
//                    [--variant HEX] [--ti N] [--rows N] [--fix-time YYMMDDhhmmss]
//                    [--profile K:TI:YYMMDDhhmm:PTR[:wrap]] [--slice K:YYMMDDhhmm:HEX] [--bad-sum K:YYMMDDhh]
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
// More of command 8: P 1 (temperature, 2 bytes), 13 (current tariff energy, 16 bytes), 0x11 (3-byte
// value), 0x14 (3-byte value; S 0x50 the fixation time, zero before the first fixation; S 0xF0 16
// bytes of energy), 0x15 (quality setting, 3 bytes) and 0x1B S.hi S.lo (one float, or four for
// S.hi 2 and 3: sum and phases 1 to 3, each little-endian).
// 09 P S journal record S of P: 8 bytes for P 0, 7 for P 3 to 6, 61 to 63, 75 and 84, none for P
// 60, 85 and 87 up, else 14; record 0 holds BCD times, the others zeros.
// 0A S.hi S.lo P mask 00 energy: one big-endian count per mask bit (10000, 20000, ...); 05 S P the
// older energy read, four counts.
// 06 code addr.hi addr.lo n profile memory: n bytes of array 1, 2 or 3 (code 3, 8 or 9). Each
// array is a ring of hour blocks of (60 div Ti + 1) x 8 bytes: the header (BCD hour, day, month,
// year - 2000, two zero bytes, the 8-bit sum of those six, a zero byte) and one 8-byte record per
// slice; the memory holds --rows records. --profile K:TI:YYMMDDhhmm:PTR[:wrap] sets array K's
// integration time, last slice, pointer (hexadecimal: the address of the last slice's record) and
// wrap flag; the hour blocks run back from the last one, past address 0 to the ring's end only
// with the wrap flag.
// --slice K:YYMMDDhhmm:HEX sets a slice record, --bad-sum K:YYMMDDhh spoils a header's sum.
// --variant sets the three bytes of P 18, --ti the integration time of every array, --fix-time the
// fixation time P 0x14 S 0x50 answers with.
// Faults: silence, badcrc, wrongaddr, truncated, trailing0 (a 0x00 after every answer); --error
// answers every request of that command (hexadecimal) with that code.
// Lines printed: "set4tm-sim: pty <path>" or "set4tm-sim: listening on 127.0.0.1:<port>", then
// "set4tm-sim: session", "set4tm-sim: fixed", "set4tm-sim: clock set hh:mm:ss".

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "tools/sim/PtyServe.h"
#include "tools/sim/RtuFrames.h"

namespace {
using orvik::sim::TBytes;
using orvik::sim::TFault;
using TClock = std::chrono::steady_clock;

constexpr const char* Usage =
    "usage: orvik-set4tm-sim [--port N] [--model 25..40] [--address N] [--user-password TEXT] [--serial N]\n"
    "  [--idle-ms N] [--short-ext-status] [--error CMD:CODE]\n"
    "  [--fault silence|badcrc|wrongaddr|truncated|trailing0] [--seconds N]\n"
    "  [--variant HEX] [--ti N] [--rows N] [--fix-time YYMMDDhhmmss]\n"
    "  [--profile K:TI:YYMMDDhhmm:PTR[:wrap]] [--slice K:YYMMDDhhmm:HEX] [--bad-sum K:YYMMDDhh]\n";

std::uint8_t Bcd(int v) {
    return static_cast<std::uint8_t>((v / 10) << 4 | (v % 10));
}
int FromBcd(std::uint8_t b) {
    return (b >> 4) * 10 + (b & 0x0F);
}

// Digits of a fixed-width decimal text; none when it is not all digits.
std::optional<std::vector<int>> Fields(const std::string& text, std::size_t count) {
    if (text.size() != count * 2) return std::nullopt;
    std::vector<int> out;
    for (std::size_t i = 0; i < count; ++i) {
        const char a = text[2 * i], b = text[2 * i + 1];
        if (a < '0' || a > '9' || b < '0' || b > '9') return std::nullopt;
        out.push_back((a - '0') * 10 + (b - '0'));
    }
    return out;
}

std::optional<long> HexNumber(const std::string& text, long high) {
    long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0 || value > high)
        return std::nullopt;
    return value;
}

std::optional<TBytes> Hex(const std::string& text) {
    if (text.size() % 2 != 0) return std::nullopt;
    TBytes out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const auto v = HexNumber(text.substr(i, 2), 255);
        if (!v) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(*v));
    }
    return out;
}

std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (;;) {
        const auto at = text.find(':', from);
        out.push_back(text.substr(from, at - from));
        if (at == std::string::npos) return out;
        from = at + 1;
    }
}

// Minutes since 1.1.2000 of a date and time (days of the proleptic Gregorian calendar).
long Minutes(int year, int month, int day, int hour, int minute) {
    year += 2000;
    const int y = month <= 2 ? year - 1 : year;
    const int era = y / 400, yoe = y - era * 400;
    const int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const long days = era * 146097L + yoe * 365 + yoe / 4 - yoe / 100 + doy - 730425;
    return (days * 24 + hour) * 60 + minute;
}
// Year (since 2000), month, day, hour and minute of a minute count.
std::vector<int> Civil(long minutes) {
    const long days = minutes / 1440 + 730425;
    const long era = days / 146097, doe = days - era * 146097;
    const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long mp = (5 * doy + 2) / 153;
    const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    const int year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
    return {year - 2000, month, day, static_cast<int>(minutes % 1440 / 60), static_cast<int>(minutes % 60)};
}

struct TProfile {
    int Ti = 30;
    std::optional<long> LastSlice;  // minutes since 2000
    int Pointer = 0x40;
    bool Wrap = false;
    std::vector<std::pair<long, TBytes>> Slices;
    std::vector<long> BadSums;  // hours, as minutes
};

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
    TBytes Variant{0x24, 0x00, 0x00};
    std::optional<long> Rows;
    TBytes FixTime{0x56, 0x34, 0x12, 0x06, 0x15, 0x06, 0x24, 0x00};
    TProfile Profiles[3];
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
        } else if (name == "--variant" && hasValue && Hex(value) && Hex(value)->size() == 3) {
            o.Variant = *Hex(value);
            ++i;
        } else if (name == "--ti" && hasValue && number(0, 255)) {
            for (TProfile& p : o.Profiles) p.Ti = static_cast<int>(*number(0, 255));
            ++i;
        } else if (name == "--rows" && hasValue && number(8, 8192)) {
            o.Rows = *number(8, 8192);
            ++i;
        } else if (name == "--fix-time" && hasValue && Fields(value, 6)) {
            const auto f = *Fields(value, 6);
            o.FixTime = {Bcd(f[5]), Bcd(f[4]), Bcd(f[3]), 0x06, Bcd(f[2]), Bcd(f[1]), Bcd(f[0]), 0x00};
            ++i;
        } else if ((name == "--profile" || name == "--slice" || name == "--bad-sum") && hasValue) {
            const std::vector<std::string> parts = Split(value);
            const long k = parts.size() >= 2 ? std::strtol(parts[0].c_str(), nullptr, 10) : 0;
            if (k < 1 || k > 3) return std::nullopt;
            TProfile& p = o.Profiles[k - 1];
            if (name == "--bad-sum") {
                const auto f = Fields(parts[1], 4);
                if (!f || parts.size() != 2) return std::nullopt;
                p.BadSums.push_back(Minutes((*f)[0], (*f)[1], (*f)[2], (*f)[3], 0));
            } else {
                const auto f = parts.size() >= 3 ? Fields(parts[name == "--slice" ? 1 : 2], 5) : std::nullopt;
                if (!f) return std::nullopt;
                const long at = Minutes((*f)[0], (*f)[1], (*f)[2], (*f)[3], (*f)[4]);
                if (name == "--slice") {
                    const auto bytes = Hex(parts[2]);
                    if (!bytes || bytes->size() != 8 || parts.size() != 3) return std::nullopt;
                    p.Slices.emplace_back(at, *bytes);
                } else {
                    const auto ti = orvik::sim::ParseLong(parts[1], 0, 255);
                    const auto pointer = parts.size() >= 4 ? HexNumber(parts[3], 0xFFFF) : std::nullopt;
                    if (!ti || !pointer || parts.size() > 5 || (parts.size() == 5 && parts[4] != "wrap"))
                        return std::nullopt;
                    p.Ti = static_cast<int>(*ti);
                    p.LastSlice = at;
                    p.Pointer = static_cast<int>(*pointer);
                    p.Wrap = parts.size() == 5;
                }
            }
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

class TMeter {
public:
    explicit TMeter(const TOptions& options) : FOptions(options) {
        const long rows = options.Rows.value_or(
            options.Model == 25 || options.Model == 36 || options.Model == 37 ? 4096 : 8192);
        for (int k = 0; k < 3; ++k) FMemory[k] = BuildRing(options.Profiles[k], rows);
    }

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
            case 0x05:
                return Counts(4);
            case 0x06:
                return Memory(body);
            case 0x08:
                return Parameter(body);
            case 0x09:
                return Journal(body[1], body[2]);
            case 0x0A:
                return Counts(__builtin_popcount(body[4]));
            default:
                return {1};
        }
    }

private:
    static TBytes BuildRing(const TProfile& p, long rows) {
        TBytes memory(static_cast<std::size_t>(rows) * 8, 0);
        if (!p.LastSlice || p.Ti <= 0) return memory;
        const long block = (60 / p.Ti + 1) * 8, whole = rows * 8 / block;
        const long last = *p.LastSlice, inHour = last % 60;
        const long lastBlock = p.Pointer - (inHour / p.Ti + 1) * 8;
        for (long j = 0; j < whole; ++j) {
            long address = lastBlock - j * block;
            if (address < 0) {
                if (!p.Wrap) break;
                address += whole * block;
            }
            if (address < 0 || address + block > static_cast<long>(memory.size())) break;
            const long hour = last - inHour - 60 * j;
            const std::vector<int> c = Civil(hour);
            std::uint8_t* at = memory.data() + address;
            const TBytes head{Bcd(c[3]), Bcd(c[2]), Bcd(c[1]), Bcd(c[0]), 0, 0};
            std::copy(head.begin(), head.end(), at);
            std::uint8_t sum = 0;
            for (const std::uint8_t b : head) sum = static_cast<std::uint8_t>(sum + b);
            const bool bad = std::find(p.BadSums.begin(), p.BadSums.end(), hour) != p.BadSums.end();
            at[6] = bad ? 0 : sum;
            for (long slot = 0; slot < 60 / p.Ti; ++slot)
                for (const auto& [time, bytes] : p.Slices)
                    if (time == hour + slot * p.Ti)
                        std::copy(bytes.begin(), bytes.end(), at + 8 * (slot + 1));
        }
        return memory;
    }

    TBytes Memory(const TBytes& body) const {
        const int k = body[1] == 0x03 ? 0 : body[1] == 0x08 ? 1 : body[1] == 0x09 ? 2 : -1;
        const std::size_t address = static_cast<std::size_t>(body[2] << 8 | body[3]), n = body[4];
        if (k < 0 || n == 0 || address + n > FMemory[k].size()) return {1};
        return TBytes(FMemory[k].begin() + static_cast<long>(address),
                      FMemory[k].begin() + static_cast<long>(address + n));
    }

    // n big-endian counts: 10000, 20000, ...
    static TBytes Counts(int n) {
        // Sized first: GCC 12's release build takes inserts into an empty vector for overflows.
        TBytes out(static_cast<std::size_t>(n > 0 ? n : 0) * 4);
        for (int i = 0; i < n; ++i) {
            const std::uint32_t v = 10000u * static_cast<std::uint32_t>(i + 1);
            const auto at = static_cast<std::size_t>(i) * 4;
            out[at] = static_cast<std::uint8_t>(v >> 24);
            out[at + 1] = static_cast<std::uint8_t>(v >> 16);
            out[at + 2] = static_cast<std::uint8_t>(v >> 8);
            out[at + 3] = static_cast<std::uint8_t>(v);
        }
        return out;
    }

    static TBytes Journal(std::uint8_t p, std::uint8_t record) {
        std::size_t length = 14;
        if (p == 0) length = 8;
        for (const int seven : {3, 4, 5, 6, 61, 62, 63, 75, 84})
            if (p == seven) length = 7;
        if (p == 60 || p == 85 || p >= 87) return {};
        TBytes out(length, 0);
        if (record != 0) return out;  // records never written
        // second, minute, hour, day of week, day, month, year: 15.06.2024 10:00:00 (and 10:30:00)
        const TBytes first{0x00, 0x00, 0x10, 0x06, 0x15, 0x06, 0x24};
        std::copy(first.begin(), first.begin() + static_cast<long>(std::min<std::size_t>(7, length)),
                  out.begin());
        if (length == 14) {
            const TBytes second{0x00, 0x30, 0x10, 0x06, 0x15, 0x06, 0x24};
            std::copy(second.begin(), second.end(), out.begin() + 7);
        }
        return out;
    }

    static TBytes Floats(std::initializer_list<float> values) {
        TBytes out;
        for (const float v : values) {
            std::uint32_t bits = 0;
            std::memcpy(&bits, &v, 4);
            for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
        }
        return out;
    }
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
            FFixed = true;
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

    TBytes Parameter(const TBytes& body) const {
        const std::uint8_t p = body[1];
        const int s = body.size() > 2 ? body[2] : -1;
        const int k = s >= 0 && s < 3 ? s : 0;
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
            case 0x01:
                return {0x00, 0x19};
            case 0x04: {
                const TProfile& profile = FOptions.Profiles[k];
                if (profile.LastSlice) {
                    const std::vector<int> c = Civil(*profile.LastSlice);
                    return {static_cast<std::uint8_t>(Bcd(c[4]) | (profile.Wrap ? 0x80 : 0)),
                            Bcd(c[3]),
                            Bcd(c[2]),
                            Bcd(c[1]),
                            Bcd(c[0]),
                            static_cast<std::uint8_t>(profile.Pointer >> 8),
                            static_cast<std::uint8_t>(profile.Pointer)};
                }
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
                return {0x00, static_cast<std::uint8_t>(FOptions.Profiles[k].Ti)};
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
            case 0x0D:
                return Counts(4);
            case 0x11:
                return {0x00, 0x5A, 0x0A};  // 23050
            case 0x14:
                if (s == 0x50) return FFixed ? FOptions.FixTime : TBytes(8, 0);
                if (s == 0xF0) return Counts(4);
                return {0x00, 0x5A, 0x0A};
            case 0x15:
                return {0x0A, 0x13, 0x88};
            case 0x12:  // by default 5 A, 230 V, classes 1.0 and 0.2, 5000 imp/kWh, three phases
                return FOptions.Variant;
            case 0x1B:
                if (body.size() != 4) return {1};
                if (body[2] >= 2) return Floats({0.0f, 230.5f, 231.0f, 229.75f});
                return Floats({50.0f});
            default:
                return {1};
        }
    }

    const TOptions& FOptions;
    bool FSession = false;
    TClock::time_point FLastRequest{};
    long FClockOffset = 0;  // seconds the meter's clock is ahead of the host's
    bool FFixed = false;
    TBytes FMemory[3];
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
    return orvik::sim::ServeLoopbackOrPty("set4tm-sim", options->Port, options->Seconds, handler);
}
