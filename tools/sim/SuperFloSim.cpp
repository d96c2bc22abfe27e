// Test and demo simulator: a SuperFlo-21B flow computer with four metering runs on a new
// pseudo-terminal or on 127.0.0.1.
//   orvik-superflo-sim [--id N] [--status CODE] [--seconds N] [--name TEXT] [--tcp PORT]
//                      [--fault none|silence|badcrc|wrongaddr|truncated|othercmd|shortrecord]
//                      [--clock-offset SECONDS] [--compensate SECONDS] [--correction-status CODE]
//                      [--records N] [--archive-status CODE] [--archive-len N]
// Requests: six 0xFF, "U", device number, command, status 0, payload length, payload, CRC-16/Modbus
// (low first), "???". Answers repeat the header with status 0 (or --status CODE and no payload) and
// carry the command's record, then the CRC. Commands: 65 clock, 67 clock correction, 42 flow
// values, 35 pipe properties, 37 orifice, 39 gas composition, 40 gas composition write (the run's
// values change; printed as "<name>: gas RUN DENSITY CALORICITY N2 CO2"), 144 archive records. The
// payload of 35, 37, 39, 42 and 40 starts with the run index 0-3. Faults: othercmd answers with the
// next command code, shortrecord cuts the record to half its length (the length byte tells the
// truth).
// Clock (65, 67): the 29-byte system time record; the clock runs --clock-offset seconds from the
// host's (negative: behind). A correction (67, printed as "<name>: correction SECONDS") carries in
// CurrRTCError the clock's error to take out (negative: the clock is behind); the clock moves by it
// evenly over --compensate seconds (default 2), CurrRTCError showing what is left meanwhile and
// TotalRTCError the sum taken out. --correction-status CODE refuses corrections with that status.
// Archives (144: base 0 minute, 1 hour, 2 day, 3 gas, 5 events; run; Unix time; printed as
// "<name>: archive BASE RUN TIME"): records of that run from the asked time on, one period apart
// (60, 3600, 86400 s; gas and events hourly), at most 6 flow, 9 gas or 5 event records, or
// --records N. Flow records: FlowTime the period, AbsPress 351325 + run, Temp 15.5 + run, VolumeWC
// 0.05, Volume 100 + run, Energy 3.4e9; gas records: the run's composition; event records: source
// 1, "Пуск" in code page 866. --archive-status CODE answers archives with that status and no
// records; --archive-len N cuts the records to N bytes (0: none, below 40: less than one record).

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "tools/sim/PtyServe.h"

namespace {

using orvik::sim::TFault;
using orvik::sim::TLineBytes;

constexpr const char* Usage =
    "usage: orvik-superflo-sim [--id N] [--status CODE] [--seconds N] [--name TEXT] [--tcp PORT] "
    "[--fault none|silence|badcrc|wrongaddr|truncated|othercmd|shortrecord] [--clock-offset SECONDS] "
    "[--compensate SECONDS] [--correction-status CODE] [--records N] [--archive-status CODE] "
    "[--archive-len N]\n";

struct TOptions {
    long Id = 1;
    int Status = 0;
    long Seconds = 0;
    TFault Fault = TFault::None;
    bool OtherCmd = false;
    bool ShortRecord = false;
    std::string Name = "superflo-sim";
    long TcpPort = -1;
    long ClockOffset = 0;
    long Compensate = 2;
    int CorrectionStatus = 0;
    long Records = 9;
    int ArchiveStatus = 0;
    long ArchiveLen = -1;  // -1: the records as they are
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
    explicit TFlowComputer(const TOptions& o) : FOptions(o), FOffset(static_cast<double>(o.ClockOffset)) {}

    // A refused correction or archive request is still printed, so tests see it arrived.
    void Note(std::uint8_t cmd, const TLineBytes& payload) {
        if (cmd == 67 && payload.size() >= 16) {
            std::printf("%s: correction %d (refused)\n", FOptions.Name.c_str(),
                        static_cast<std::int16_t>(Get16(payload, 14)));
        } else if (cmd == 144 && payload.size() >= 8) {
            std::printf("%s: archive %u %u %u (refused)\n", FOptions.Name.c_str(), Get16(payload, 0),
                        Get16(payload, 2) & 3, Get32(payload, 4));
        }
        std::fflush(stdout);
    }

    // The payload of the answer to one request; false for a command it does not know.
    bool Serve(std::uint8_t cmd, const TLineBytes& payload, TLineBytes& out) {
        const auto now = static_cast<std::uint32_t>(std::floor(Clock()));
        const unsigned run = payload.size() >= 2 ? Get16(payload, 0) : 0;
        if (run > 3 && cmd != 65 && cmd != 67 && cmd != 144) return false;
        switch (cmd) {
            case 65:
            case 67: {
                if (cmd == 67 && payload.size() >= 16) Correct(static_cast<std::int16_t>(Get16(payload, 14)));
                // The clock is told in whole seconds; told late in a second, the reader's own delay
                // would carry it past the next one. A clock that just ticked is told instead.
                double clock = Clock();
                if (const double part = clock - std::floor(clock); part > 0.85) {
                    std::this_thread::sleep_for(std::chrono::duration<double>(1.0 - part + 0.001));
                    clock = Clock();
                }
                Put32(out, static_cast<std::uint32_t>(std::floor(clock)));
                Put32(out, 10800);
                Put16(out, 0);
                Put32(out, 36000);
                Put16(out, static_cast<std::uint16_t>(Left()));
                Put16(out, static_cast<std::uint16_t>(FTotal + (FStep - Left())));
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
                const unsigned archiveRun = Get16(payload, 2) & 3;
                const std::uint32_t time = Get32(payload, 4);
                std::printf("%s: archive %u %u %u\n", FOptions.Name.c_str(), base, archiveRun, time);
                std::fflush(stdout);
                const std::uint32_t periods[] = {60, 3600, 86400, 3600, 0, 3600};
                const long most[] = {6, 6, 6, 9, 0, 5};
                if (base > 5 || base == 4) return false;
                const long count = std::min(most[base], FOptions.Records);
                for (long k = 0; k < count; ++k) {
                    Put16(out, base);
                    Put16(out, archiveRun);
                    Put32(out, time + static_cast<std::uint32_t>(k) * periods[base]);
                    if (base <= 2) {
                        Put32(out, periods[base]);
                        for (float v : {351325.0f + archiveRun, 15.5f + archiveRun, 0.05f}) PutFloat(out, v);
                        PutDouble(out, 100.0 + archiveRun);
                        PutDouble(out, 3.4e9);
                    } else if (base == 3) {
                        const TRun& r = FRuns[archiveRun];
                        for (float v : {r.Density, r.Caloricity, r.N2, r.CO2, 0.0f}) PutFloat(out, v);
                    } else {
                        Put16(out, 1);
                        // "Пуск" in code page 866.
                        TLineBytes text = {0x8F, 0xE3, 0xE1, 0xAA};
                        text.resize(40, 0);
                        out.insert(out.end(), text.begin(), text.end());
                    }
                }
                if (FOptions.ArchiveLen >= 0 && static_cast<std::size_t>(FOptions.ArchiveLen) < out.size())
                    out.resize(static_cast<std::size_t>(FOptions.ArchiveLen));
                return true;
            }
            default:
                return false;
        }
    }

private:
    using TClockPoint = std::chrono::steady_clock::time_point;

    // The share of the running step taken out so far, 0..1.
    double Done() const {
        if (FStep == 0) return 1;
        const double spent =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - FStepStart).count();
        return FOptions.Compensate <= 0 ? 1 : std::min(1.0, spent / static_cast<double>(FOptions.Compensate));
    }
    // What is left of the running step, toward zero; 0 once it is taken out.
    std::int16_t Left() const { return static_cast<std::int16_t>(std::trunc(FStep * (1 - Done()))); }
    // Device seconds: the host's clock, the offset, and what the running step took out so far.
    double Clock() {
        if (FStep != 0 && Done() >= 1) {
            FOffset -= FStep;
            FTotal = static_cast<std::int16_t>(FTotal + FStep);
            FStep = 0;
        }
        const double host =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        return host + FOffset - FStep * Done();
    }
    void Correct(std::int16_t error) {
        std::printf("%s: correction %d\n", FOptions.Name.c_str(), error);
        std::fflush(stdout);
        // A step still running is finished first.
        if (FStep != 0) {
            FOffset -= FStep;
            FTotal = static_cast<std::int16_t>(FTotal + FStep);
        }
        FStep = error;
        FStepStart = std::chrono::steady_clock::now();
    }

    TOptions FOptions;
    double FOffset = 0;
    std::int16_t FTotal = 0;
    std::int16_t FStep = 0;
    TClockPoint FStepStart;
    TRun FRuns[4];
};

TLineBytes Frame(const TOptions& o, std::uint8_t cmd, TLineBytes payload, int status) {
    if (o.ShortRecord) payload.resize(payload.size() / 2);
    TLineBytes frame(6, 0xFF);
    frame.push_back(0x55);
    frame.push_back(static_cast<std::uint8_t>(o.Fault == TFault::WrongAddress ? o.Id + 1 : o.Id));
    frame.push_back(static_cast<std::uint8_t>(o.OtherCmd ? cmd + 1 : cmd));
    frame.push_back(static_cast<std::uint8_t>(status));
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
    const auto ownOption = [&](std::string_view name, std::string_view value) -> std::optional<bool> {
        if (name == "--id") return orvik::sim::ReadNumber(value, 0, 255, o.Id);
        if (name == "--status") return orvik::sim::ReadNumber(value, 0, 255, o.Status);
        if (name == "--tcp") return orvik::sim::ReadNumber(value, 0, 65535, o.TcpPort);
        if (name == "--clock-offset") return orvik::sim::ReadNumber(value, -86400, 86400, o.ClockOffset);
        if (name == "--compensate") return orvik::sim::ReadNumber(value, 0, 255, o.Compensate);
        if (name == "--records") return orvik::sim::ReadNumber(value, 0, 255, o.Records);
        if (name == "--archive-len") return orvik::sim::ReadNumber(value, 0, 255, o.ArchiveLen);
        if (name == "--correction-status") return orvik::sim::ReadNumber(value, 0, 255, o.CorrectionStatus);
        if (name == "--archive-status") return orvik::sim::ReadNumber(value, 0, 255, o.ArchiveStatus);
        if (name == "--name") {
            o.Name = value;
            return true;
        }
        if (name == "--fault" && (value == "othercmd" || value == "shortrecord")) {
            (value == "othercmd" ? o.OtherCmd : o.ShortRecord) = true;
            return true;
        }
        return std::nullopt;
    };
    if (!orvik::sim::ParseOptionPairs(argc, argv, o.Seconds, o.Fault, ownOption)) {
        std::fputs(Usage, stderr);
        return 2;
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
            // A refusal carries no record.
            const int status = o.Status != 0                          ? o.Status
                               : cmd == 67 && o.CorrectionStatus != 0 ? o.CorrectionStatus
                               : cmd == 144 && o.ArchiveStatus != 0   ? o.ArchiveStatus
                                                                      : 0;
            if (status != 0) {
                if (cmd == 67 || cmd == 144) device.Note(cmd, payload);
                answers.push_back(Frame(o, cmd, {}, status));
                continue;
            }
            if (!device.Serve(cmd, payload, out)) continue;
            answers.push_back(Frame(o, cmd, out, 0));
        }
        return answers;
    };
    return orvik::sim::ServeOneClientOrPty(o.Name, o.TcpPort, o.Seconds, handler);
}
