// Test and demo simulator: an Abak+ flow computer as a Modbus slave, Modbus RTU on a new
// pseudo-terminal or Modbus TCP on 127.0.0.1.
//   orvik-abak-sim [--id N] [--clock "YYYY-MM-DD HH:MM:SS"] [--float ADDR=VALUE,...] [--trace]
//                  [--seconds N] [--name TEXT] [--tcp PORT]
//                  [--fault none|silence|badcrc|wrongaddr|truncated]
// Holding registers 0-65535 (Modbus addresses from 0). 10630-10636 a running clock: contract hour,
// hour, minute, second, year (two digits), month, day. Line n's pressure at 400 * (n - 1) is
// 1.5 * n, a float low word first (0x0000, 0x3FC0 for 1.5); --float sets others the same way.
// Functions 3 (read), 6 and 16 (writes, kept). --trace prints every request received as
// "rx <hex bytes>" (TCP frames with their header).

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "tools/sim/PtyServe.h"
#include "tools/sim/RtuFrames.h"

namespace {

using orvik::sim::TFault;
using orvik::sim::TLineBytes;

constexpr const char* Usage =
    "usage: orvik-abak-sim [--id N] [--clock \"YYYY-MM-DD HH:MM:SS\"] [--float ADDR=VALUE,...] [--trace] "
    "[--seconds N] [--name TEXT] [--tcp PORT] [--fault none|silence|badcrc|wrongaddr|truncated]\n";
constexpr unsigned ClockAddress = 10630;
constexpr int Lines = 12;
constexpr unsigned LineStep = 400;

struct TOptions {
    long Id = 1;
    long Seconds = 0;
    bool Trace = false;
    TFault Fault = TFault::None;
    std::string Name = "abak-sim";
    long TcpPort = -1;
    std::time_t ClockStart = 0;  // 0: the host's time
    std::vector<std::pair<unsigned, float>> Floats;
};

class TController {
public:
    explicit TController(const TOptions& o) : FOptions(o), FStarted(std::time(nullptr)), FRegs(65536, 0) {
        for (int n = 1; n <= Lines; ++n) PutFloat(LineStep * (n - 1), 1.5f * static_cast<float>(n));
        for (const auto& [address, value] : o.Floats) PutFloat(address, value);
    }
    // The answer PDU (unit id first) to a request PDU; empty for silence.
    TLineBytes Answer(const TLineBytes& pdu) {
        const std::uint8_t unit =
            static_cast<std::uint8_t>(FOptions.Fault == TFault::WrongAddress ? FOptions.Id + 1 : FOptions.Id);
        if (pdu.size() < 6) return {};
        const std::uint8_t function = pdu[1];
        const unsigned start = static_cast<unsigned>(pdu[2] << 8 | pdu[3]);
        const unsigned count = static_cast<unsigned>(pdu[4] << 8 | pdu[5]);
        const auto exception = [&](std::uint8_t code) {
            return TLineBytes{unit, static_cast<std::uint8_t>(function | 0x80), code};
        };
        TLineBytes out{unit, function};
        switch (function) {
            case 3: {
                if (count == 0 || count > 125 || start + count > FRegs.size()) return exception(2);
                Tick();
                out.push_back(static_cast<std::uint8_t>(2 * count));
                for (unsigned i = 0; i < count; ++i) {
                    out.push_back(static_cast<std::uint8_t>(FRegs[start + i] >> 8));
                    out.push_back(static_cast<std::uint8_t>(FRegs[start + i]));
                }
                return out;
            }
            case 6:
                FRegs[start] = static_cast<std::uint16_t>(count);
                return pdu;
            case 16: {
                const std::size_t bytes = pdu.size() > 6 ? pdu[6] : 0;
                if (pdu.size() < 7 + bytes || bytes < 2 * count) return exception(3);
                if (start + count > FRegs.size()) return exception(2);
                for (unsigned i = 0; i < count; ++i)
                    FRegs[start + i] = static_cast<std::uint16_t>(pdu[7 + 2 * i] << 8 | pdu[8 + 2 * i]);
                return TLineBytes(pdu.begin(), pdu.begin() + 6);
            }
            default:
                return exception(1);
        }
    }

private:
    // Low word first, each word high byte first.
    void PutFloat(unsigned address, float value) {
        if (address + 1 >= FRegs.size()) return;
        std::uint32_t bits;
        std::memcpy(&bits, &value, 4);
        FRegs[address] = static_cast<std::uint16_t>(bits);
        FRegs[address + 1] = static_cast<std::uint16_t>(bits >> 16);
    }
    void Tick() {
        const std::time_t base = FOptions.ClockStart != 0 ? FOptions.ClockStart : FStarted;
        const std::time_t now = base + (std::time(nullptr) - FStarted);
        std::tm t{};
        localtime_r(&now, &t);
        const std::array<int, 6> clock{t.tm_hour,    t.tm_min, t.tm_sec, (t.tm_year + 1900) % 100,
                                       t.tm_mon + 1, t.tm_mday};
        for (std::size_t i = 0; i < clock.size(); ++i)
            FRegs[ClockAddress + 1 + i] = static_cast<std::uint16_t>(clock[i]);
    }

    const TOptions& FOptions;
    std::time_t FStarted;
    std::vector<std::uint16_t> FRegs;
};

TLineBytes Spoil(TLineBytes frame, TFault fault, bool rtu) {
    if (fault == TFault::BadChecksum && rtu) frame.back() ^= 0x01;
    if (fault == TFault::Truncated) frame.pop_back();
    return frame;
}

void Trace(const TOptions& o, const TLineBytes& frame) {
    if (!o.Trace) return;
    std::string line = "rx";
    char hex[4];
    for (std::uint8_t b : frame) {
        std::snprintf(hex, sizeof hex, " %02X", b);
        line += hex;
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::time_t ParseClock(const std::string& text) {
    std::tm t{};
    if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour,
                    &t.tm_min, &t.tm_sec) != 6)
        return 0;
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

// "ADDR=VALUE,..."
bool ParseFloats(std::string_view text, std::vector<std::pair<unsigned, float>>& out) {
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string item(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        unsigned address = 0;
        float value = 0;
        if (std::sscanf(item.c_str(), "%u=%f", &address, &value) != 2 || address > 65534) return false;
        out.emplace_back(address, value);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    TOptions o;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--trace") {
            o.Trace = true;
            continue;
        }
        if (i + 1 >= argc) {
            std::fputs(Usage, stderr);
            return 2;
        }
        bool ok = true;
        auto number = [&](long& target, long high) {
            const auto v = orvik::sim::ParseLong(argv[++i], 0, high);
            ok = v.has_value();
            if (ok) target = *v;
        };
        if (name == "--id")
            number(o.Id, 247);
        else if (name == "--tcp")
            number(o.TcpPort, 65535);
        else if (name == "--name")
            o.Name = argv[++i];
        else if (name == "--clock")
            ok = (o.ClockStart = ParseClock(argv[++i])) != 0;
        else if (name == "--float")
            ok = ParseFloats(argv[++i], o.Floats);
        else
            ok = orvik::sim::ParseCommonOption(argc, argv, i, o.Seconds, o.Fault);
        if (!ok) {
            std::fputs(Usage, stderr);
            return 2;
        }
    }
    TController controller(o);
    if (o.TcpPort >= 0) {
        const orvik::sim::TLineHandler handler = [&](TLineBytes& buffer) {
            std::vector<TLineBytes> answers;
            while (buffer.size() >= 7) {
                const std::size_t length = static_cast<std::size_t>(buffer[4] << 8 | buffer[5]);
                if (buffer.size() < 6 + length) break;
                const TLineBytes request(buffer.begin(), buffer.begin() + 6 + static_cast<long>(length));
                buffer.erase(buffer.begin(), buffer.begin() + 6 + static_cast<long>(length));
                Trace(o, request);
                const TLineBytes header(request.begin(), request.begin() + 4);
                const TLineBytes pdu(request.begin() + 6, request.end());
                if (o.Fault == TFault::Silence || pdu.empty() || pdu[0] != o.Id) continue;
                TLineBytes answer = controller.Answer(pdu);
                if (answer.empty()) continue;
                TLineBytes frame = header;
                frame.push_back(static_cast<std::uint8_t>(answer.size() >> 8));
                frame.push_back(static_cast<std::uint8_t>(answer.size()));
                frame.insert(frame.end(), answer.begin(), answer.end());
                answers.push_back(Spoil(frame, o.Fault, false));
            }
            return answers;
        };
        return orvik::sim::ServeTcp(
            {.Port = o.TcpPort,
             .Seconds = o.Seconds,
             .PortLine = o.Name + ": tcp ",
             .FailLine = o.Name + ": cannot listen on port " + std::to_string(o.TcpPort),
             .OneClient = true},
            handler);
    }
    orvik::sim::TRtuRequestReader reader(static_cast<std::uint8_t>(o.Id));
    const orvik::sim::TLineHandler handler = [&](TLineBytes& buffer) {
        std::vector<TLineBytes> answers;
        const auto now = orvik::sim::TClock::now();
        reader.Add(buffer, now);
        buffer.clear();
        while (auto request = reader.Next(now)) {
            Trace(o, *request);
            if (o.Fault == TFault::Silence) continue;
            const TLineBytes pdu(request->begin(), request->end() - 2);
            TLineBytes answer = controller.Answer(pdu);
            if (answer.empty()) continue;
            answers.push_back(Spoil(orvik::sim::WithCrc(answer), o.Fault, true));
        }
        return answers;
    };
    return orvik::sim::ServePty(o.Name, o.Seconds, handler);
}
