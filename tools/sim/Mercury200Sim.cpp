// Demo and test simulator of a Mercury 200, 203 or 206 single-phase electricity meter, on a
// pseudo-terminal or on 127.0.0.1.
//   orvik-mercury200-sim [--port N] [--address N] [--fault NAME] [--seconds N]
// Frames: the meter's 4-byte serial address (most significant byte first), the command, its data,
// then the Modbus CRC-16 low byte first. Numbers in the data are big-endian, binary or BCD.
// Reads (answer: address, command, data):
//   no request data: 20 (4) 21 (7) 22 (2) 23 (2) 24 (1) 25 (1) 26 (2) 27 (16) 28 (6) 29 (2) 2A (1)
//     2B (7) 2C (7) 2D (1) 2E (1) 2F (4) 60 (1) 61 (7) 62 (7) 63 (7) 65 (2) 66 (3) 67 (4) 68 (2)
//     69 (6) 6A (2) 6B (7) 6D (1) 6E (16) 6F (1) 80 (1) 81 (10) 82 (1) 85 (16);
//   one sub-command byte: 30 (16) 31 (16) 32 (16) 33 (16) 34 (7) 35 (7) 36 (7) 38 (16) 86 (4);
//   37 hh dd mm yy, the half-hour power profile: 0x10 + hour / 4, then the date in BCD; 8 records
//     of 4 bytes, the first two a little-endian count of 0.2 kW (FFFF: no record).
// Writes go into the register image the reads show and are acknowledged with address and command:
//   01 (4) 02 (7) 03 (2) 04 (2) 05 (1) 06 (1) 07 (1) 09 (1) 0A (1) 0B (1) 0C (2) 0D (4) 0F (2)
//   10 (16 + sub) 11 (32 + sub) 12 (8 + sub) 13 (8 + sub) 70 (2) 71 (1) 73 (1) 74 (1) 75 (1).
// Faults: ffprefix (FF FF before every answer), echo (another command in the answer), silence,
// badcrc, wrongaddr, truncated, trailing0 (a 0x00 after every answer).
// Lines printed: "mercury200-sim: pty <path>" or "mercury200-sim: listening on 127.0.0.1:<port>",
// then "mercury200-sim: write <cmd>", "mercury200-sim: clock hh:mm:ss dd.mm.yy" and
// "mercury200-sim: relay on|off" as writes come.

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "tools/sim/PtyServe.h"
#include "tools/sim/RtuFrames.h"

namespace {
using orvik::sim::TBytes;
using orvik::sim::TFault;

constexpr const char* Usage =
    "usage: orvik-mercury200-sim [--port N] [--address N]\n"
    "  [--fault ffprefix|echo|silence|badcrc|wrongaddr|truncated|trailing0] [--seconds N]\n";

struct TOptions {
    std::optional<long> Port;
    std::uint32_t Address = 123456;
    TFault Fault = TFault::None;
    bool Prefix = false;
    bool Echo = false;
    bool TrailingZero = false;
    long Seconds = 0;
};

std::optional<TOptions> ParseOptions(int argc, char** argv) {
    TOptions o;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        const bool hasValue = i + 1 < argc;
        const std::string value = hasValue ? argv[i + 1] : "";
        if (name == "--fault" && (value == "ffprefix" || value == "echo" || value == "trailing0")) {
            (value == "ffprefix" ? o.Prefix : value == "echo" ? o.Echo : o.TrailingZero) = true;
            ++i;
        } else if (name == "--port" && hasValue && orvik::sim::ParseLong(value, 0, 65535)) {
            o.Port = *orvik::sim::ParseLong(value, 0, 65535);
            ++i;
        } else if (name == "--address" && hasValue && orvik::sim::ParseLong(value, 0, 0xFFFFFFFFl)) {
            o.Address = static_cast<std::uint32_t>(*orvik::sim::ParseLong(value, 0, 0xFFFFFFFFl));
            ++i;
        } else if (!orvik::sim::ParseCommonOption(argc, argv, i, o.Seconds, o.Fault)) {
            return std::nullopt;
        }
    }
    return o;
}

int FromBcd(std::uint8_t b) {
    return (b >> 4) * 10 + (b & 0x0F);
}

// Data lengths of the read answers.
const std::map<int, std::size_t> ReadLengths = {
    {0x20, 4},  {0x21, 7},  {0x22, 2}, {0x23, 2}, {0x24, 1},  {0x25, 1},  {0x26, 2},  {0x27, 16}, {0x28, 6},
    {0x29, 2},  {0x2A, 1},  {0x2B, 7}, {0x2C, 7}, {0x2D, 1},  {0x2E, 1},  {0x2F, 4},  {0x60, 1},  {0x61, 7},
    {0x62, 7},  {0x63, 7},  {0x65, 2}, {0x66, 3}, {0x67, 4},  {0x68, 2},  {0x69, 6},  {0x6A, 2},  {0x6B, 7},
    {0x6D, 1},  {0x6E, 16}, {0x6F, 1}, {0x80, 1}, {0x81, 10}, {0x82, 1},  {0x85, 16}, {0x30, 16}, {0x31, 16},
    {0x32, 16}, {0x33, 16}, {0x34, 7}, {0x35, 7}, {0x36, 7},  {0x38, 16}, {0x86, 4},
};
bool HasSub(int cmd) {
    return (cmd >= 0x30 && cmd <= 0x36) || cmd == 0x38 || cmd == 0x86;
}

// Data lengths of the write requests, and the read whose image each one changes.
struct TWrite {
    std::size_t Length;
    int Register;  // -1: a command without an image
};
const std::map<int, TWrite> Writes = {
    {0x01, {4, 0x20}}, {0x02, {7, 0x21}}, {0x03, {2, 0x22}}, {0x04, {2, 0x23}},  {0x05, {1, 0x24}},
    {0x06, {1, 0x25}}, {0x07, {1, 0x2D}}, {0x09, {1, 0x2A}}, {0x0A, {1, 0x2E}},  {0x0B, {1, 0x60}},
    {0x0C, {2, -1}},   {0x0D, {4, 0x67}}, {0x0F, {2, 0x68}}, {0x10, {17, 0x30}}, {0x11, {33, 0x31}},
    {0x12, {9, -1}},   {0x13, {9, -1}},   {0x70, {2, 0x6A}}, {0x71, {1, 0x6D}},  {0x73, {1, 0x6F}},
    {0x74, {1, 0x80}}, {0x75, {1, 0x82}},
};

// The request length (CRC included) by its command; 0 for an unknown command.
std::size_t RequestLength(int cmd) {
    if (cmd == 0x37) return 11;
    if (auto w = Writes.find(cmd); w != Writes.end()) return 5 + w->second.Length + 2;
    if (ReadLengths.count(cmd)) return HasSub(cmd) ? 8 : 7;
    return 0;
}

class TMeter {
public:
    explicit TMeter(const TOptions& options) {
        const std::uint32_t a = options.Address;
        for (const auto& [cmd, length] : ReadLengths)
            if (!HasSub(cmd)) FImage[Key(cmd, 0)] = TBytes(length, 0);
        Set(0x20, 0, {0x00, 0x00, 0x00, 0x01});
        Set(0x2F, 0,
            {static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16),
             static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a)});
        Set(0x21, 0, {0x06, 0x14, 0x30, 0x00, 0x15, 0x06, 0x24});
        Set(0x22, 0, {0x12, 0x34});
        Set(0x26, 0, {0x01, 0x25});
        Set(0x27, 0,
            {0x00, 0x01, 0x23, 0x45, 0x00, 0x00, 0x67, 0x89, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00});
        Set(0x28, 0, {0x02, 0x15, 0x12, 0x01, 0x07, 0x23});
        Set(0x2E, 0, {0x04});
        Set(0x63, 0, {0x23, 0x01, 0x05, 0x12, 0x00, 0x11, 0x77});
        Set(0x6D, 0, {0xAA});
        Set(0x81, 0, {0x50, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
        Set(0x32, 2, {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x01, 0x23, 0x45, 0, 0, 0, 0, 0, 0, 0, 0});
    }

    TBytes Answer(const TBytes& request) {
        const int cmd = request[4];
        TBytes answer(request.begin(), request.begin() + 5);
        if (cmd == 0x37) {
            Append(answer, Profile(request));
            return answer;
        }
        if (auto w = Writes.find(cmd); w != Writes.end()) {
            Write(cmd, w->second, TBytes(request.begin() + 5, request.end()));
            return answer;
        }
        const int sub = HasSub(cmd) ? request[5] : 0;
        auto at = FImage.find(Key(cmd, sub));
        Append(answer, at != FImage.end() ? at->second : TBytes(ReadLengths.at(cmd), 0));
        return answer;
    }

private:
    static int Key(int cmd, int sub) { return cmd << 8 | sub; }
    static void Append(TBytes& to, const TBytes& data) { to.insert(to.end(), data.begin(), data.end()); }
    void Set(int cmd, int sub, TBytes data) { FImage[Key(cmd, sub)] = std::move(data); }

    void Write(int cmd, const TWrite& write, const TBytes& data) {
        std::printf("mercury200-sim: write %02X\n", cmd);
        if (write.Register >= 0) {
            int sub = 0;
            TBytes value(data.begin(), data.begin() + static_cast<long>(ReadLengths.at(write.Register)));
            if (cmd == 0x10 || cmd == 0x11) sub = data.back();  // the table's sub-command closes the data
            Set(write.Register, sub, value);
        }
        if (cmd == 0x02)
            std::printf("mercury200-sim: clock %02d:%02d:%02d %02d.%02d.%02d\n", FromBcd(data[1]),
                        FromBcd(data[2]), FromBcd(data[3]), FromBcd(data[4]), FromBcd(data[5]),
                        FromBcd(data[6]));
        if (cmd == 0x71) std::printf("mercury200-sim: relay %s\n", data[0] == 0x00 ? "on" : "off");
        std::fflush(stdout);
    }

    // Half hour s of a day has (s + 1) * 100 counts, plus the day of the month except on the 15th;
    // the third half hour of every day is missing.
    static TBytes Profile(const TBytes& request) {
        const int window = request[5] - 0x10;
        const int day = FromBcd(request[6]);
        TBytes data;
        for (int k = 0; k < 8; ++k) {
            const int slot = window * 8 + k;
            const int counts = slot == 2 ? 0xFFFF : (slot + 1) * 100 + (day == 15 ? 0 : day);
            Append(data,
                   {static_cast<std::uint8_t>(counts & 0xFF), static_cast<std::uint8_t>(counts >> 8), 0, 0});
        }
        return data;
    }

    std::map<int, TBytes> FImage;
};

std::vector<TBytes> Serve(TBytes& buffer, TMeter& meter, const TOptions& options) {
    std::vector<TBytes> answers;
    while (buffer.size() >= 5) {
        const std::size_t length = RequestLength(buffer[4]);
        if (length == 0) {
            buffer.erase(buffer.begin());
            continue;
        }
        if (buffer.size() < length) break;
        if (!orvik::sim::HasGoodCrc(std::span<const std::uint8_t>(buffer.data(), length))) {
            buffer.erase(buffer.begin());
            continue;
        }
        const TBytes request(buffer.begin(), buffer.begin() + static_cast<long>(length) - 2);
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(length));
        const std::uint32_t to =
            static_cast<std::uint32_t>(request[0]) << 24 | request[1] << 16 | request[2] << 8 | request[3];
        if (to != options.Address) continue;
        TBytes answer = meter.Answer(request);
        if (options.Fault == TFault::Silence) continue;
        if (options.Fault == TFault::WrongAddress) answer[3] = static_cast<std::uint8_t>(answer[3] + 1);
        if (options.Echo) answer[4] = static_cast<std::uint8_t>(answer[4] + 1);
        TBytes frame = orvik::sim::WithCrcAndFault(answer, options.Fault, options.TrailingZero);
        if (options.Prefix) frame.insert(frame.begin(), {0xFF, 0xFF});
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
    return orvik::sim::ServeLoopbackOrPty("mercury200-sim", options->Port, options->Seconds, handler);
}
