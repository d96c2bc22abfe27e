// Test and demo simulator: an RT-2010 heating controller speaking WAKE on a new pseudo-terminal.
//   orvik-wake-sim [--address N] [--seconds N] [--fault none|silence|badcrc|wrongaddr|truncated|badstuff]
// Frames: C0, address (bit 7 set in requests), command, length, data, CRC-8 (Dallas polynomial,
// LSB first, start 0xDE, address taken without bit 7); after the C0 every C0 goes as DB DC and every
// DB as DB DD. Answers carry the plain address. The controller's records are held here as bytes:
// two regulators of 448 bytes (state 28, relay 11, set points 270, settings 37, graph 102), a
// clock (BCD on the line), nine sensors of 7 bytes, 32 holiday bytes, a serial number and a
// comment. Writes are answered with an empty frame of their command; a clock write prints
// "wake-sim: clock HH:MM:SS".
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/sim/PtyServe.h"

namespace {

using orvik::sim::TFault;
using orvik::sim::TLineBytes;

constexpr const char* Usage =
    "usage: orvik-wake-sim [--address N] [--seconds N] "
    "[--fault none|silence|badcrc|wrongaddr|truncated|badstuff]\n";

struct TOptions {
    int Address = 1;
    long Seconds = 0;
    TFault Fault = TFault::None;
    bool BadStuff = false;
};

struct TController {
    std::uint8_t Regulators[2][448]{};
    std::uint8_t Clock[7] = {59, 30, 12, 3, 15, 6, 24};  // plain values
    std::uint8_t Sensors[9][7]{};
    std::uint8_t Holidays[32]{};
    std::uint16_t Serial = 2010;
    std::string Comment = "Котельная";
};

std::uint8_t Crc8(const std::vector<std::uint8_t>& bytes) {
    std::uint8_t crc = 0xDE;
    for (std::uint8_t b : bytes)
        for (int bit = 0; bit < 8; ++bit, b >>= 1)
            crc = ((b ^ crc) & 1) ? static_cast<std::uint8_t>(((crc ^ 0x18) >> 1) | 0x80)
                                  : static_cast<std::uint8_t>(crc >> 1);
    return crc;
}

std::uint8_t ToBCD(std::uint8_t v) {
    return static_cast<std::uint8_t>(((v / 10) << 4) | (v % 10));
}
std::uint8_t FromBCD(std::uint8_t v) {
    return static_cast<std::uint8_t>((v >> 4) * 10 + (v & 0x0F));
}

TLineBytes Frame(const TOptions& o, std::uint8_t command, const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> raw{0xC0,
                                  static_cast<std::uint8_t>(o.Address + (o.Fault == TFault::WrongAddress)),
                                  command, static_cast<std::uint8_t>(data.size())};
    raw.insert(raw.end(), data.begin(), data.end());
    raw.push_back(Crc8(raw));
    if (o.Fault == TFault::BadChecksum) raw.back() ^= 0x5A;
    TLineBytes wire{0xC0};
    for (std::size_t i = 1; i < raw.size(); ++i) {
        if (raw[i] == 0xC0)
            wire.insert(wire.end(), {0xDB, 0xDC});
        else if (raw[i] == 0xDB)
            wire.insert(wire.end(), {0xDB, 0xDD});
        else
            wire.push_back(raw[i]);
    }
    if (o.BadStuff) wire.insert(wire.begin() + 2, {0xDB, 0xDE});
    if (o.Fault == TFault::Truncated) wire.pop_back();
    return wire;
}

// Regulator record parts: offset and size.
constexpr std::size_t StateAt = 0, ReleAt = 28, PointsAt = 39, SettingsAt = 309, GraphAt = 346;

// The answer data of a request; false when the request is not understood (no answer).
bool Serve(TController& c, std::uint8_t command, const std::vector<std::uint8_t>& d,
           std::vector<std::uint8_t>& out) {
    const auto reg = [&](std::size_t need) { return d.size() >= need && d[0] < 2; };
    const auto copy = [&](const std::uint8_t* from, std::size_t size) { out.assign(from, from + size); };
    switch (command) {
        case 2:
            out = d;
            return true;
        case 3: {
            const std::string info = "RT-2010 v1";
            out.assign(info.begin(), info.end());
            out.push_back(0);
            return true;
        }
        case 6:
            if (!reg(1)) return false;
            copy(c.Regulators[d[0]] + StateAt, 28);
            return true;
        case 7:
            out = {static_cast<std::uint8_t>(c.Serial & 0xFF), static_cast<std::uint8_t>(c.Serial >> 8)};
            return true;
        case 8:
            if (d.size() != 2) return false;
            c.Serial = static_cast<std::uint16_t>(d[0] | (d[1] << 8));
            return true;
        case 9:
            out.assign(c.Comment.begin(), c.Comment.end());
            out.push_back(0);
            return true;
        case 10:
            if (d.size() != 32) return false;
            c.Comment.assign(d.begin(), std::find(d.begin(), d.end(), 0));
            return true;
        case 11:
            for (std::uint8_t v : c.Clock) out.push_back(ToBCD(v));
            return true;
        case 12:
            if (d.size() != 7) return false;
            for (int i = 0; i < 7; ++i) c.Clock[i] = FromBCD(d[i]);
            std::printf("wake-sim: clock %02u:%02u:%02u\n", c.Clock[2], c.Clock[1], c.Clock[0]);
            std::fflush(stdout);
            return true;
        case 13:
            if (!reg(1)) return false;
            copy(c.Regulators[d[0]] + ReleAt, 11);
            return true;
        case 14:
            if (!reg(12) || d.size() != 12) return false;
            std::memcpy(c.Regulators[d[0]] + ReleAt, d.data() + 1, 11);
            return true;
        case 15:
            copy(c.Holidays, 32);
            return true;
        case 16:
            if (d.size() != 32) return false;
            std::memcpy(c.Holidays, d.data(), 32);
            return true;
        case 17:
            if (!reg(2) || d[1] > 8) return false;
            copy(c.Regulators[d[0]] + PointsAt + 30 * d[1], 30);
            return true;
        case 18:
            if (!reg(2) || d.size() != 32 || d[1] > 8) return false;
            std::memcpy(c.Regulators[d[0]] + PointsAt + 30 * d[1], d.data() + 2, 30);
            return true;
        case 19:
            if (!reg(3) || d[1] + d[2] > 51) return false;
            copy(c.Regulators[d[0]] + GraphAt + 2 * d[1], 2 * d[2]);
            return true;
        case 20:
            if (!reg(3) || d[1] + d[2] > 51 || d.size() != 3u + 2 * d[2]) return false;
            std::memcpy(c.Regulators[d[0]] + GraphAt + 2 * d[1], d.data() + 3, 2 * d[2]);
            return true;
        case 23:
            if (d.size() < 1 || d[0] > 8) return false;
            copy(c.Sensors[d[0]], 7);
            return true;
        case 24:
            if (d.size() != 5 || d[0] > 8) return false;
            std::memcpy(c.Sensors[d[0]] + 2, d.data() + 1, 4);
            return true;
        case 25:
            if (!reg(1)) return false;
            copy(c.Regulators[d[0]] + SettingsAt, 37);
            return true;
        case 26:
            if (!reg(38) || d.size() != 38) return false;
            std::memcpy(c.Regulators[d[0]] + SettingsAt, d.data() + 1, 37);
            return true;
        default:
            return false;
    }
}

void Seed(TController& c) {
    // Regulator 1: direct water 65.0 (650), return 45.0 (450), outside -5.0 (-50); relay mode 1.
    const auto put16 = [](std::uint8_t* at, int v) {
        at[0] = static_cast<std::uint8_t>(v & 0xFF);
        at[1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
    };
    put16(c.Regulators[0] + StateAt + 0, 650);
    put16(c.Regulators[0] + StateAt + 2, 450);
    put16(c.Regulators[0] + StateAt + 10, -50);
    c.Regulators[0][StateAt + 22] = 2;
    c.Regulators[0][ReleAt] = 1;
    for (int i = 0; i < 51; ++i) put16(c.Regulators[0] + GraphAt + 2 * i, 700 - 10 * i);
    c.Sensors[0][0] = 100;
}

}  // namespace

int main(int argc, char** argv) {
    TOptions o;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (i + 1 >= argc) {
            std::fputs(Usage, stderr);
            return 2;
        }
        bool ok = true;
        if (name == "--address") {
            const auto v = orvik::sim::ParseLong(argv[++i], 0, 127);
            ok = v.has_value();
            if (ok) o.Address = static_cast<int>(*v);
        } else if (name == "--fault" && std::string(argv[i + 1]) == "badstuff") {
            o.BadStuff = true;
            ++i;
        } else {
            ok = orvik::sim::ParseCommonOption(argc, argv, i, o.Seconds, o.Fault);
        }
        if (!ok) {
            std::fputs(Usage, stderr);
            return 2;
        }
    }
    TController controller;
    Seed(controller);
    return orvik::sim::ServePty("wake-sim", o.Seconds, [&](TLineBytes& buffer) {
        std::vector<TLineBytes> answers;
        while (true) {
            const auto start = std::find(buffer.begin(), buffer.end(), 0xC0);
            buffer.erase(buffer.begin(), start);
            if (buffer.empty()) break;
            // Unstuff until the frame is whole; a new C0 starts over there.
            std::vector<std::uint8_t> raw{0xC0};
            std::size_t used = 1;
            bool whole = false, broken = false;
            while (used < buffer.size()) {
                std::uint8_t b = buffer[used];
                if (b == 0xC0) {
                    broken = true;
                    break;
                }
                if (b == 0xDB) {
                    if (used + 1 >= buffer.size()) break;
                    b = buffer[used + 1] == 0xDC ? 0xC0 : buffer[used + 1] == 0xDD ? 0xDB : 0;
                    used += 2;
                } else {
                    ++used;
                }
                raw.push_back(b);
                if (raw.size() >= 4 && raw.size() == raw[3] + 5u) {
                    whole = true;
                    break;
                }
            }
            if (broken) {
                buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(used));
                continue;
            }
            if (!whole) break;
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(used));
            std::vector<std::uint8_t> check(raw.begin(), raw.end() - 1);
            check[1] &= 0x7F;
            if (Crc8(check) != raw.back() || (raw[1] & 0x7F) != o.Address) continue;
            std::vector<std::uint8_t> out;
            const std::vector<std::uint8_t> data(raw.begin() + 4, raw.end() - 1);
            if (!Serve(controller, raw[2], data, out) || o.Fault == TFault::Silence) continue;
            answers.push_back(Frame(o, raw[2], out));
        }
        return answers;
    });
}
