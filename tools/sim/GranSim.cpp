// Demo and test simulator of a Gran-Electro СС-101 or СС-301 meter, on a pseudo-terminal or on
// TCP at 127.0.0.1.
//   orvik-gran-sim [--model 101|301] [--address N] [--version TEXT] [--kpr N] [--ke N] [--ku X]
//                  [--ki X] [--energy N] [--password TEXT] [--clock-offset SECONDS]
//                  [--error CODE:STATUS] [--port N] [--fault silence|badcrc|wrongaddr|truncated]
//                  [--seconds N]
// Requests: address, command, parameter code, offset, tariff, correction and a CRC-16 (Modbus
// polynomial) sent high byte first; a password request carries 8 password bytes after two zero
// bytes, a time request the action byte (0 correct, 1 synchronise, 2 set) and for 0 and 2 the binary
// second, minute, hour, day, month and year - 2000. Answers echo address, command and code, then a
// status byte (0 good; an error sets bit 7 of the command as well), the data and the same CRC.
// The ratios KU and KI are integers under codes 0x1A and 0x19; a СС-301 from firmware 3.24 on also
// has them as floats under 0x33 and 0x32. Full power (0x4B) and the angles (0x38) need firmware 6.
// Setting the clock (action 2) needs the password first; the clock changes are printed as
// "gran-sim: clock ..." lines.

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "tools/sim/PtyServe.h"
#include "tools/sim/RtuFrames.h"

namespace {
using orvik::sim::TFault;
using orvik::sim::TLineBytes;

constexpr const char* Name = "gran-sim";
constexpr const char* Usage =
    "usage: orvik-gran-sim [--model 101|301] [--address N] [--version TEXT] [--kpr N] [--ke N] [--ku X] "
    "[--ki X] [--energy N] [--password TEXT] [--clock-offset SECONDS] [--error CODE:STATUS] [--port N] "
    "[--fault silence|badcrc|wrongaddr|truncated] [--seconds N]\n";

struct TOptions {
    int Model = 301;
    long Address = 1;
    std::string Version = "6.00";
    long Kpr = 1000, Ke = 10;
    double Ku = 1, Ki = 1;
    long Energy = 1000;
    std::string Password = "35817294";
    // Seconds added to the host's clock; negative values make the meter run behind.
    long ClockOffset = 0;
    // Empty means that no error is forced; an optional is needed because 0 is a valid parameter
    // code.
    std::optional<int> ErrorCode;
    int ErrorStatus = 2;
    std::optional<long> Port;  // TCP instead of a pty
    TFault Fault = TFault::None;
    long Seconds = 0;
};

// Accepts the text only if all of it is a number. It also reads the firmware version, so "6.00"
// compares as 6.0.
std::optional<double> ParseDouble(const std::string& text) {
    double v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

std::optional<TOptions> ParseOptions(int argc, char** argv) {
    TOptions o;
    using orvik::sim::ParseLong;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        const bool hasValue = i + 1 < argc;
        const std::string value = hasValue ? argv[i + 1] : "";
        std::optional<long> n;
        std::optional<double> d;
        // The range check alone would admit every number from 101 to 301, so the two models are
        // tested for explicitly.
        if (name == "--model" && hasValue && (n = ParseLong(value, 101, 301)) && (*n == 101 || *n == 301)) {
            o.Model = static_cast<int>(*n);
        } else if (name == "--address" && hasValue && (n = ParseLong(value, 0, 255))) {
            o.Address = *n;
        } else if (name == "--version" && hasValue && value.size() <= 4) {
            o.Version = value;
        } else if (name == "--kpr" && hasValue && (n = ParseLong(value, 0, 0x7FFFFFFF))) {
            o.Kpr = *n;
        } else if (name == "--ke" && hasValue && (n = ParseLong(value, 0, 0xFFFF))) {
            o.Ke = *n;
        } else if (name == "--ku" && hasValue && (d = ParseDouble(value))) {
            o.Ku = *d;
        } else if (name == "--ki" && hasValue && (d = ParseDouble(value))) {
            o.Ki = *d;
        } else if (name == "--energy" && hasValue && (n = ParseLong(value, 0, 0x7FFFFFFF))) {
            o.Energy = *n;
        } else if (name == "--password" && hasValue) {
            o.Password = value;
        } else if (name == "--clock-offset" && hasValue && (n = ParseLong(value, -100000000, 100000000))) {
            o.ClockOffset = *n;
        } else if (name == "--error" && hasValue && value.find(':') != std::string::npos) {
            // Split at the first colon. The status starts at 1 because 0 would announce success.
            const auto code = ParseLong(value.substr(0, value.find(':')), 0, 255);
            const auto status = ParseLong(value.substr(value.find(':') + 1), 1, 255);
            if (!code || !status) return std::nullopt;
            o.ErrorCode = static_cast<int>(*code);
            o.ErrorStatus = static_cast<int>(*status);
        } else if (name == "--port" && hasValue && (n = ParseLong(value, 0, 65535))) {
            o.Port = *n;
        } else if (!orvik::sim::ParseCommonOption(argc, argv, i, o.Seconds, o.Fault)) {
            return std::nullopt;
        } else {
            // The shared parser was handed the index itself, so the step over a value below, meant
            // for the options of this function, is skipped.
            continue;
        }
        ++i;
    }
    return o;
}

// The CRC of the protocol: the Modbus CRC-16, high byte first on the wire.
void AppendCrc(TLineBytes& frame) {
    // Taken before anything is appended, so it covers exactly the frame so far. A CRC of 0x1234
    // goes out as 12 34, the reverse of Modbus RTU.
    const std::uint16_t crc = orvik::sim::ModbusCrc(frame);
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
}

bool CrcGood(const TLineBytes& frame) {
    // Also keeps the size minus 2 below from wrapping around for a frame of one byte.
    if (frame.size() < 3) return false;
    const std::uint16_t crc =
        orvik::sim::ModbusCrc(std::span<const std::uint8_t>(frame.data(), frame.size() - 2));
    return frame[frame.size() - 2] == (crc >> 8) && frame[frame.size() - 1] == (crc & 0xFF);
}

void PutU32(TLineBytes& out, std::uint32_t v) {
    // Low byte first, unlike the CRC: 1000 goes out as E8 03 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void PutFloat(TLineBytes& out, float v) {
    std::uint32_t bits = 0;
    // The IEEE 754 bits are sent like an integer, low byte first: 230.0 is 0x43660000 and goes out
    // as 00 00 66 43.
    std::memcpy(&bits, &v, sizeof bits);
    PutU32(out, bits);
}
// Writes exactly size bytes whatever the text: longer text is cut, shorter text is padded with
// zeros.
void PutText(TLineBytes& out, const std::string& ansi, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i)
        out.push_back(i < ansi.size() ? static_cast<std::uint8_t>(ansi[i]) : 0);
}

// Handle cuts requests out of the byte stream, Answer chooses by command, and Read and Current
// fill in the data and return a status. Clock offset and password state live in the object, so
// they carry over from one request to the next and from one TCP client to another.
class TMeter {
public:
    explicit TMeter(const TOptions& o) : FOptions(o), FOffset(o.ClockOffset) {
        // A version that is not a number counts as 0, which switches off everything that depends
        // on the firmware.
        FVersion = ParseDouble(o.Version).value_or(0);
    }

    // The length of the request at the start of the buffer; 0 while more bytes are needed.
    static std::size_t RequestLength(const TLineBytes& b) {
        // Nothing in the request states its length, so it follows from the command byte. A
        // password request is 4 bytes, 8 password bytes and the CRC, 14 in all.
        if (b.size() < 2) return 0;
        switch (b[1]) {
            case 0x1F:
                return 14;
            case 0x10:
                // The action in byte 3 decides: synchronising carries no time and takes 6 bytes,
                // the other actions add six time bytes and take 12.
                if (b.size() < 4) return 0;
                return b[3] == 1 ? 6 : 12;
            default:
                return 8;
        }
    }

    std::vector<TLineBytes> Handle(TLineBytes& buffer) {
        std::vector<TLineBytes> answers;
        for (;;) {
            const std::size_t length = RequestLength(buffer);
            // An incomplete request stays in the buffer until a later call brings the rest.
            if (length == 0 || buffer.size() < length) break;
            const TLineBytes request(buffer.begin(), buffer.begin() + static_cast<long>(length));
            if (!CrcGood(request)) {
                // One byte and not the whole assumed length, because a real request may begin
                // inside the stretch just tested.
                buffer.erase(buffer.begin());  // line noise: look for the next request
                continue;
            }
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(length));
            // The request is already removed, so one for another address is passed over. With the
            // silence fault Answer is not even called: a password or clock request then changes
            // nothing.
            if (request[0] != FOptions.Address || FOptions.Fault == TFault::Silence) continue;
            TLineBytes answer = Answer(request);
            // Comes before the CRC, which therefore matches the wrong address. Address 255 wraps
            // to 0.
            if (FOptions.Fault == TFault::WrongAddress) answer[0] = static_cast<std::uint8_t>(answer[0] + 1);
            AppendCrc(answer);
            if (FOptions.Fault == TFault::BadChecksum)
                answer.back() = static_cast<std::uint8_t>(answer.back() ^ 0xFF);
            // Last, so that the cut takes the CRC with it: an energy answer of 22 bytes becomes
            // 11.
            if (FOptions.Fault == TFault::Truncated) answer.resize(answer.size() / 2);
            answers.push_back(answer);
        }
        return answers;
    }

private:
    // Echoes address, command and code. With an error, command 0x03 comes back as 0x83 and, as the
    // callers add nothing, the status byte is the end of the answer.
    static TLineBytes Header(const TLineBytes& request, std::uint8_t status) {
        TLineBytes a{request[0], request[1], request[2], status};
        if (status != 0) a[1] = static_cast<std::uint8_t>(a[1] | 0x80);
        return a;
    }

    std::time_t Clock() const { return std::time(nullptr) + FOffset; }

    TLineBytes Answer(const TLineBytes& r) {
        const std::uint8_t command = r[1], code = r[2];
        // The forced error is limited to the two read commands. With code 0x20, reading the clock
        // fails but setting it still works.
        if (FOptions.ErrorCode && code == *FOptions.ErrorCode && (command == 3 || command == 4))
            return Header(r, static_cast<std::uint8_t>(FOptions.ErrorStatus));
        if (command == 0x1F) return Password(r);
        if (command == 0x10) return SetClock(r);
        TLineBytes data;
        std::uint8_t status = 0;
        if (command == 3)
            status = Read(r, data);
        else if (command == 4)
            status = Current(code, data);
        else
            status = 1;
        // Whatever is in data is dropped on an error, so Read and Current need not tidy up before
        // returning a status.
        if (status != 0) return Header(r, status);
        TLineBytes a = Header(r, 0);
        a.insert(a.end(), data.begin(), data.end());
        return a;
    }

    TLineBytes Password(const TLineBytes& r) {
        TLineBytes expected;
        // Padded or cut to the 8 bytes that the request carries from offset 4, so a shorter
        // password must arrive filled up with zeros.
        PutText(expected, FOptions.Password, 8);
        // The result replaces the old state: a wrong password also takes back an unlock gained
        // before.
        FUnlocked = std::equal(expected.begin(), expected.end(), r.begin() + 4);
        std::printf("%s: password %s\n", Name, FUnlocked ? "accepted" : "refused");
        return Header(r, FUnlocked ? 0 : 4);
    }

    // The checks run in a fixed order: parameter code, synchronise, password, action, time. The
    // first that fails decides the status, so setting without a password gives 4 even if the time
    // is invalid too.
    TLineBytes SetClock(const TLineBytes& r) {
        if (r[2] != 0x20) return Header(r, 2);
        const std::uint8_t action = r[3];
        if (action == 1) {
            // Back to the host's clock, which also drops an offset given on the command line.
            // Synchronising needs no password and leaves the password state alone.
            FOffset = 0;
            std::printf("%s: clock synchronised\n", Name);
            return Header(r, 0);
        }
        if (action == 2 && !FUnlocked) return Header(r, 4);
        if (action > 2) return Header(r, 3);
        std::tm t{};
        t.tm_sec = r[4];
        t.tm_min = r[5];
        t.tm_hour = r[6];
        t.tm_mday = r[7];
        // struct tm counts months from 0 and years from 1900, the request months from 1 and years
        // from 2000: a year byte of 24 becomes 124.
        t.tm_mon = r[8] - 1;
        t.tm_year = r[9] + 100;
        // Negative lets mktime work out for itself whether daylight saving time applies at that
        // local time.
        t.tm_isdst = -1;
        const std::time_t wanted = std::mktime(&t);
        // mktime does not fail on excessive fields but carries them over, turning 61 seconds into
        // the next minute. The raw bytes are therefore checked as well.
        if (wanted == -1 || r[4] > 59 || r[5] > 59 || r[6] > 23 || r[7] < 1 || r[7] > 31 || r[8] < 1 ||
            r[8] > 12)
            return Header(r, 3);
        // The difference is stored and not the time itself, so the clock keeps running from the
        // new setting.
        FOffset = static_cast<long>(wanted - std::time(nullptr));
        // An accepted password serves for one change of the clock; the next action 2 needs it
        // again.
        FUnlocked = false;
        std::printf("%s: clock %s %04d-%02d-%02d %02d:%02d:%02d\n", Name, action == 0 ? "corrected" : "set",
                    r[9] + 2000, r[8], r[7], r[6], r[5], r[4]);
        return Header(r, 0);
    }

    // Version text "3.24" and the literal give the same double, so that version itself is
    // included. Model 101 never passes, whatever its version.
    bool FloatRatios() const { return FOptions.Model == 301 && FVersion >= 3.24; }
    bool Firmware6() const { return FOptions.Model == 301 && FVersion >= 6.0; }

    // Status 2 stands for a code that this model or firmware does not have, 3 for a wrong offset
    // or tariff. Only the energy codes look at offset and tariff.
    std::uint8_t Read(const TLineBytes& r, TLineBytes& data) {
        const std::uint8_t code = r[2], offset = r[3], tariff = r[4];
        const int tariffs = FOptions.Model == 301 ? 8 : 4;
        switch (code) {
            case 0x00:
                data = {0x34, 0x12};
                return 0;
            case 0x11:  // "СС-301" in Windows-1251
                PutText(data, FOptions.Model == 301 ? "\xD1\xD1-301" : "\xD1\xD1-101", 16);
                return 0;
            case 0x12:
                PutText(data, "0123456789", 10);
                return 0;
            case 0x13:
                data = {0, 0, 0, 15, 3, 21};
                return 0;
            case 0x14:
                PutText(data, FOptions.Version, 4);
                return 0;
            case 0x15:
                data = {static_cast<std::uint8_t>(FOptions.Address)};
                return 0;
            case 0x16:
                PutText(data, "USER01", 8);
                return 0;
            case 0x17:
                data = {0x80, 0x25, 3, 8, 0, 1};
                return 0;
            case 0x18:
                // Eight bytes: Kpr in four, Ke in two, both low byte first, then two zeros. The
                // defaults 1000 and 10 give E8 03 00 00 0A 00 00 00. The option parser limits Ke
                // to 16 bits, so nothing is lost.
                PutU32(data, static_cast<std::uint32_t>(FOptions.Kpr));
                data.push_back(static_cast<std::uint8_t>(FOptions.Ke & 0xFF));
                data.push_back(static_cast<std::uint8_t>(FOptions.Ke >> 8));
                data.push_back(0);
                data.push_back(0);
                return 0;
            case 0x19:
                // Rounded to the nearest integer: a ratio of 1.5 reads as 2 here, while the float
                // code 0x32 returns 1.5 where it exists.
                PutU32(data, static_cast<std::uint32_t>(std::lround(FOptions.Ki)));
                return 0;
            case 0x1A:
                PutU32(data, static_cast<std::uint32_t>(std::lround(FOptions.Ku)));
                return 0;
            case 0x32:
                if (!FloatRatios()) return 2;
                PutFloat(data, static_cast<float>(FOptions.Ki));
                return 0;
            case 0x33:
                if (!FloatRatios()) return 2;
                PutFloat(data, static_cast<float>(FOptions.Ku));
                return 0;
            case 0x20: {
                const std::time_t now = Clock();
                std::tm t{};
                localtime_r(&now, &t);
                data = {static_cast<std::uint8_t>(t.tm_sec),     static_cast<std::uint8_t>(t.tm_min),
                        static_cast<std::uint8_t>(t.tm_hour),    static_cast<std::uint8_t>(t.tm_mday),
                        static_cast<std::uint8_t>(t.tm_mon + 1), static_cast<std::uint8_t>(t.tm_year - 100)};
                return 0;
            }
            case 0x01:
            case 0x02:
            case 0x03:
            case 0x04:
            case 0x2A:
            case 0x2B:
            case 0x2C: {
                // Tariff 0 up to and including the model's count is accepted. The offset may be 0
                // or 255, for code 0x01 just 0.
                if (tariff > tariffs || (offset != 0 && offset != 255) || (code == 0x01 && offset != 0))
                    return 3;
                const auto e = static_cast<std::uint32_t>(FOptions.Energy);
                // Four values by integer division: 1000 gives 1000, 500, 250 and 125. They are the
                // same for each of these codes, offsets and tariffs.
                for (std::uint32_t v : {e, e / 2, e / 4, e / 8}) PutU32(data, v);
                return 0;
            }
            default:
                return 2;
        }
    }

    // Model 301 answers most codes with several floats where model 101 sends one, so the length of
    // the data depends on the model. The request's offset and tariff are not passed in.
    std::uint8_t Current(std::uint8_t code, TLineBytes& data) {
        const bool three = FOptions.Model == 301;
        const auto values = [&](std::initializer_list<float> v) {
            for (float x : v) PutFloat(data, x);
        };
        switch (code) {
            case 0x08:
                // The first value is the sum of the other three, as in the two codes that follow;
                // keep this when changing the numbers.
                three ? values({3.0f, 1.0f, 1.0f, 1.0f}) : values({1.5f});
                return 0;
            case 0x09:
                three ? values({0.3f, 0.1f, 0.1f, 0.1f}) : values({0.25f});
                return 0;
            case 0x4B:
                if (!Firmware6()) return 2;
                values({3.3f, 1.1f, 1.1f, 1.1f});
                return 0;
            case 0x0A:
                three ? values({230.0f, 231.0f, 229.0f}) : values({230.0f});
                return 0;
            case 0x38:
                if (!Firmware6()) return 2;
                values({120.0f, 120.0f, 120.0f});
                return 0;
            case 0x0B:
                three ? values({5.0f, 5.1f, 4.9f}) : values({5.0f});
                return 0;
            case 0x0C:
                three ? values({0.95f, 0.96f, 0.97f}) : values({0.95f});
                return 0;
            case 0x0D:
                values({50.0f});
                return 0;
            case 0x2D:
                // Needs model 301 but no particular firmware, unlike 0x4B and 0x38.
                if (!three) return 2;
                values({25.5f});
                return 0;
            default:
                return 2;
        }
    }

    TOptions FOptions;
    long FOffset;
    double FVersion = 0;
    bool FUnlocked = false;
};

}  // namespace

int main(int argc, char** argv) {
    const auto options = ParseOptions(argc, argv);
    if (!options) {
        std::fputs(Usage, stderr);
        return 2;
    }
    TMeter meter(*options);
    // Captures the meter by reference; it lives in main until the serving call returns. The
    // handler removes the requests it has dealt with from the buffer it is given.
    const orvik::sim::TLineHandler handler = [&](TLineBytes& buffer) { return meter.Handle(buffer); };
    // Tests whether the option was given and not its value, so --port 0 selects TCP too.
    if (options->Port)
        return orvik::sim::ServeTcp({.Port = *options->Port,
                                     .Seconds = options->Seconds,
                                     .PortLine = std::string(Name) + ": listening on 127.0.0.1:",
                                     .FailLine = std::string(Name) + ": cannot listen",
                                     .OneClient = true},
                                    handler);
    return orvik::sim::ServePty(Name, options->Seconds, handler);
}
