// Test and demo simulator: a SuperFlo-21B flow computer with four metering runs on a new
// pseudo-terminal or on 127.0.0.1.
//   orvik-superflo-sim [--id N] [--status CODE] [--seconds N] [--name TEXT] [--tcp PORT]
//                      [--fault none|silence|badcrc|wrongaddr|truncated|othercmd|shortrecord]
// Requests: six 0xFF, "U", device number, command, status 0, payload length, payload, CRC-16/Modbus
// (low first), "???". Answers repeat the header with status 0 (or --status CODE and no payload) and
// carry the command's record, then the CRC. Commands: 65 clock, 67 clock correction (the step is
// added to the clock), 42 flow values, 35 pipe properties, 37 orifice, 39 gas composition, 40 gas
// composition write (the run's values change; printed as "<name>: gas RUN DENSITY CALORICITY N2
// CO2"), 144 one archive record of the asked base, run and time. The payload of 35, 37, 39, 42 and
// 40 starts with the run index 0-3. Faults: othercmd answers with the next command code,
// shortrecord cuts the record to half its length (the length byte tells the truth).

#include <bit>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "tools/sim/PtyServe.h"

namespace {

using orvik::sim::TFault;
using orvik::sim::TLineBytes;

constexpr const char* Usage =
    "usage: orvik-superflo-sim [--id N] [--status CODE] [--seconds N] [--name TEXT] [--tcp PORT] "
    "[--fault none|silence|badcrc|wrongaddr|truncated|othercmd|shortrecord]\n";

struct TOptions {
    long Id = 1;
    int Status = 0;
    long Seconds = 0;
    TFault Fault = TFault::None;
    bool OtherCmd = false;
    bool ShortRecord = false;
    std::string Name = "superflo-sim";
    long TcpPort = -1;
};

std::uint16_t Crc(const std::vector<std::uint8_t>& bytes) {
    std::uint16_t crc = 0xFFFF;
    for (const std::uint8_t b : bytes) {
        crc ^= b;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

void Put16(TLineBytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Put32(TLineBytes& out, std::uint32_t v) {
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}
void PutFloat(TLineBytes& out, float v) {
    Put32(out, std::bit_cast<std::uint32_t>(v));
}
void PutDouble(TLineBytes& out, double v) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    Put32(out, static_cast<std::uint32_t>(bits));
    Put32(out, static_cast<std::uint32_t>(bits >> 32));
}
std::uint32_t Get16(const TLineBytes& b, std::size_t at) {
    return b[at] | b[at + 1] << 8;
}
std::uint32_t Get32(const TLineBytes& b, std::size_t at) {
    return Get16(b, at) | Get16(b, at + 2) << 16;
}
float GetFloat(const TLineBytes& b, std::size_t at) {
    return std::bit_cast<float>(Get32(b, at));
}

struct TRun {
    float Density = 0.7f, Caloricity = 3.4e7f, N2 = 0.01f, CO2 = 0.005f;
};

class TFlowComputer {
public:
    explicit TFlowComputer(const TOptions& o) : FOptions(o) {}

    // The payload of the answer to one request; false for a command it does not know.
    bool Serve(std::uint8_t cmd, const TLineBytes& payload, TLineBytes& out) {
        const std::uint32_t now = static_cast<std::uint32_t>(std::time(nullptr) + FOffset);
        const unsigned run = payload.size() >= 2 ? Get16(payload, 0) : 0;
        if (run > 3 && cmd != 65 && cmd != 67 && cmd != 144) return false;
        switch (cmd) {
            case 65:
            case 67: {
                if (cmd == 67 && payload.size() >= 16) {
                    const auto step = static_cast<std::int16_t>(Get16(payload, 14));
                    FOffset -= step;
                    FTotal = static_cast<std::int16_t>(FTotal + step);
                }
                Put32(out, now);
                Put32(out, 10800);
                Put16(out, 0);
                Put32(out, 36000);
                Put16(out, 0);
                Put16(out, static_cast<std::uint16_t>(FTotal));
                Put32(out, 0);
                Put16(out, 0);
                return true;
            }
            case 42:
                Put16(out, run);
                Put16(out, 0);
                Put32(out, now);
                for (double v :
                     {101325.0, 250000.0 + run, 351325.0 + run, 0.05, 15.5 + run, 1.25, 42.0e3, 100.0, 3.4e9})
                    PutDouble(out, v);
                return true;
            case 35: {
                Put16(out, run);
                Put16(out, 0);
                std::string name = "RUN" + std::to_string(run + 1);
                name.resize(32, '\0');
                out.insert(out.end(), name.begin(), name.end());
                Put16(out, 0);
                Put16(out, 2);
                return true;
            }
            case 37:
                Put16(out, run);
                Put16(out, 0);
                for (float v : {0.1f, 1.1e-5f, 1e-4f, 0.05f, 1.6e-5f, 4e-5f}) PutFloat(out, v);
                Put32(out, 1);
                Put32(out, now);
                return true;
            case 40:
                if (payload.size() < 20) return false;
                FRuns[run] = {GetFloat(payload, 4), GetFloat(payload, 8), GetFloat(payload, 12),
                              GetFloat(payload, 16)};
                std::printf("%s: gas %u %g %g %g %g\n", FOptions.Name.c_str(), run, FRuns[run].Density,
                            FRuns[run].Caloricity, FRuns[run].N2, FRuns[run].CO2);
                std::fflush(stdout);
                [[fallthrough]];
            case 39: {
                const TRun& r = FRuns[run];
                Put16(out, run);
                Put16(out, 0);
                for (float v : {r.Density, r.Caloricity, r.N2, r.CO2}) PutFloat(out, v);
                Put32(out, now);
                return true;
            }
            case 144: {
                if (payload.size() < 8) return false;
                const unsigned base = Get16(payload, 0);
                const unsigned archiveRun = Get16(payload, 2);
                const std::uint32_t time = Get32(payload, 4);
                Put16(out, base);
                Put16(out, archiveRun);
                Put32(out, time);
                if (base <= 2) {
                    Put32(out, 3600);
                    for (float v : {351325.0f, 15.5f, 0.05f}) PutFloat(out, v);
                    PutDouble(out, 100.0);
                    PutDouble(out, 3.4e9);
                } else if (base == 3) {
                    const TRun& r = FRuns[archiveRun & 3];
                    for (float v : {r.Density, r.Caloricity, r.N2, r.CO2, 0.0f}) PutFloat(out, v);
                } else if (base == 5) {
                    Put16(out, 1);
                    // "Пуск" in code page 866.
                    TLineBytes text = {0x8F, 0xE3, 0xE1, 0xAA};
                    text.resize(40, 0);
                    out.insert(out.end(), text.begin(), text.end());
                } else {
                    return false;
                }
                return true;
            }
            default:
                return false;
        }
    }

private:
    TOptions FOptions;
    std::time_t FOffset = 0;
    std::int16_t FTotal = 0;
    TRun FRuns[4];
};

TLineBytes Frame(const TOptions& o, std::uint8_t cmd, TLineBytes payload) {
    if (o.ShortRecord) payload.resize(payload.size() / 2);
    TLineBytes frame(6, 0xFF);
    frame.push_back(0x55);
    frame.push_back(static_cast<std::uint8_t>(o.Fault == TFault::WrongAddress ? o.Id + 1 : o.Id));
    frame.push_back(static_cast<std::uint8_t>(o.OtherCmd ? cmd + 1 : cmd));
    frame.push_back(static_cast<std::uint8_t>(o.Status));
    frame.push_back(static_cast<std::uint8_t>(payload.size()));
    frame.insert(frame.end(), payload.begin(), payload.end());
    const std::uint16_t crc = Crc(TLineBytes(frame.begin() + 6, frame.end()));
    Put16(frame, crc);
    if (o.Fault == TFault::BadChecksum) frame.back() ^= 0x5A;
    if (o.Fault == TFault::Truncated) frame.resize(frame.size() - 3);
    frame.insert(frame.end(), 3, '?');
    return frame;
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
        const std::string value = argv[i + 1];
        bool ok = true;
        if (name == "--id") {
            const auto v = orvik::sim::ParseLong(argv[++i], 0, 255);
            ok = v.has_value();
            if (ok) o.Id = *v;
        } else if (name == "--status") {
            const auto v = orvik::sim::ParseLong(argv[++i], 0, 255);
            ok = v.has_value();
            if (ok) o.Status = static_cast<int>(*v);
        } else if (name == "--tcp") {
            const auto v = orvik::sim::ParseLong(argv[++i], 0, 65535);
            ok = v.has_value();
            if (ok) o.TcpPort = *v;
        } else if (name == "--name") {
            o.Name = argv[++i];
        } else if (name == "--fault" && (value == "othercmd" || value == "shortrecord")) {
            (value == "othercmd" ? o.OtherCmd : o.ShortRecord) = true;
            ++i;
        } else {
            ok = orvik::sim::ParseCommonOption(argc, argv, i, o.Seconds, o.Fault);
        }
        if (!ok) {
            std::fputs(Usage, stderr);
            return 2;
        }
    }
    TFlowComputer device(o);
    const orvik::sim::TLineHandler handler = [&](TLineBytes& buffer) {
        std::vector<TLineBytes> answers;
        for (;;) {
            // The preamble, the tail and any noise in front of a frame start are dropped.
            while (!buffer.empty() && buffer.front() != 0x55) buffer.erase(buffer.begin());
            if (buffer.size() < 5) break;
            const std::size_t length = 5 + static_cast<std::size_t>(buffer[4]) + 2;
            if (buffer.size() < length) break;
            const TLineBytes body(buffer.begin(), buffer.begin() + static_cast<long>(length) - 2);
            if (Crc(body) != Get16(buffer, length - 2)) {
                buffer.erase(buffer.begin());
                continue;
            }
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(length));
            if (body[1] != o.Id) continue;
            const std::uint8_t cmd = body[2];
            const TLineBytes payload(body.begin() + 5, body.end());
            TLineBytes out;
            if (o.Fault == TFault::Silence) continue;
            if (o.Status != 0) {
                answers.push_back(Frame(o, cmd, {}));
                continue;
            }
            if (!device.Serve(cmd, payload, out)) continue;
            answers.push_back(Frame(o, cmd, out));
        }
        return answers;
    };
    if (o.TcpPort >= 0)
        return orvik::sim::ServeTcp(
            {.Port = o.TcpPort,
             .Seconds = o.Seconds,
             .PortLine = o.Name + ": tcp ",
             .FailLine = o.Name + ": cannot listen on port " + std::to_string(o.TcpPort),
             .OneClient = true},
            handler);
    return orvik::sim::ServePty(o.Name, o.Seconds, handler);
}
