// Test and demo simulator: an Abak+ flow computer as a Modbus slave, Modbus RTU on a new
// pseudo-terminal or Modbus TCP on 127.0.0.1.
//   orvik-abak-sim [--id N] [--clock "YYYY-MM-DD HH:MM:SS"] [--float ADDR=VALUE,...] [--trace]
//                  [--seconds N] [--name TEXT] [--tcp PORT] [--rtu-over-tcp]
//                  [--base FILE] [--record-size N] [--exception-record N]
//                  [--archive-delay MS] [--archive-stuck TIMES] [--archive-invalid TIMES]
//                  [--archive-first "YYYY-MM-DD HH"] [--fault none|silence|badcrc|wrongaddr|truncated]
// Holding registers 0-65535 (Modbus addresses from 0). 10630-10636 a running clock: contract hour,
// hour, minute, second, year (two digits), month, day. Line n's pressure at 400 * (n - 1) is
// 1.5 * n, a float low word first (0x0000, 0x3FC0 for 1.5); --float sets others the same way.
// Functions 3 (read), 6 and 16 (writes, kept). --trace prints every request received as
// "rx <hex bytes>" (TCP frames with their header). --rtu-over-tcp serves RTU frames (with CRC) on
// the TCP port instead of Modbus TCP.
// Function 20 serves the parameter base of --base FILE (its bytes as they are) record by record.
// The request is unit, 0x14, 00 01, record (high byte first); the answer unit, 0x14, byte count,
// data. Record 0 holds one register: the number of text records less one. Record r (1 ... K) holds
// the r-th piece of --record-size bytes (default 200), padded with a zero byte to an even count,
// the two bytes of every pair swapped. Records beyond K, and --exception-record, answer with the
// exception 0x94 02.
// The archive window: a write that sets the read flag (10809) to 1 asks for the record of the day,
// month, year, hour, archive number and kind in 10800-10805. --archive-delay MS (default 50) later,
// the next read of the window finds the flag 0, VALID (10811) 1 and the record's 22 doubles from
// 10812 (4 registers each, low word first): value i = 1000 kind + 10 hour + day + 4 number + i + 0.5.
// TIMES is "YYYY-MM-DD HH,...": --archive-stuck records never become ready (the flag stays 1 and the
// window keeps what it held), --archive-invalid records come with VALID 0. --archive-first is the
// archive's oldest record: every record before it comes with VALID 0.

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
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
    "[--seconds N] [--name TEXT] [--tcp PORT] [--rtu-over-tcp] [--base FILE] [--record-size N] "
    "[--exception-record N] [--archive-delay MS] [--archive-stuck TIMES] [--archive-invalid TIMES] "
    "[--archive-first \"YYYY-MM-DD HH\"] "
    "[--fault none|silence|badcrc|wrongaddr|truncated]\n";
constexpr unsigned ClockAddress = 10630;
constexpr int Lines = 12;
constexpr unsigned LineStep = 400;
constexpr unsigned ArchiveDay = 10800;
constexpr unsigned ArchiveReadFlag = 10809;
constexpr unsigned ArchiveValid = 10811;
constexpr unsigned ArchiveParams = 10812;
constexpr int ArchiveValues = 22;

struct TOptions {
    long Id = 1;
    long Seconds = 0;
    bool Trace = false;
    TFault Fault = TFault::None;
    std::string Name = "abak-sim";
    long TcpPort = -1;
    bool RtuOverTcp = false;
    std::string Base;  // the function-20 text
    long RecordSize = 200;
    long ExceptionRecord = -1;
    std::time_t ClockStart = 0;  // 0: the host's time
    std::vector<std::pair<unsigned, float>> Floats;
    long ArchiveDelay = 50;
    std::vector<std::string> ArchiveStuck, ArchiveInvalid;  // "YYYY-MM-DD HH"
    std::string ArchiveFirst;                               // "YYYY-MM-DD HH"; empty: no oldest record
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
                if (start <= ArchiveReadFlag + ArchiveValues * 4 && start + count > ArchiveReadFlag)
                    FetchRecord();
                return orvik::sim::ReadRegistersAnswer(unit, FRegs, start, count);
            }
            case 6:
                FRegs[start] = static_cast<std::uint16_t>(count);
                Written(start, 1);
                return pdu;
            case 16: {
                const std::size_t bytes = pdu.size() > 6 ? pdu[6] : 0;
                if (pdu.size() < 7 + bytes || bytes < 2 * count) return exception(3);
                if (start + count > FRegs.size()) return exception(2);
                for (unsigned i = 0; i < count; ++i)
                    FRegs[start + i] = static_cast<std::uint16_t>(pdu[7 + 2 * i] << 8 | pdu[8 + 2 * i]);
                Written(start, count);
                return TLineBytes(pdu.begin(), pdu.begin() + 6);
            }
            case 0x14: {
                // Unit, function, the value 1, the record number: six bytes.
                const unsigned record = count;
                const std::size_t pieces =
                    (FOptions.Base.size() + static_cast<std::size_t>(FOptions.RecordSize) - 1) /
                    static_cast<std::size_t>(FOptions.RecordSize);
                const std::size_t records = pieces == 0 ? 1 : pieces;
                if (static_cast<long>(record) == FOptions.ExceptionRecord || record > records)
                    return exception(2);
                if (record == 0) {
                    const std::size_t announced = records - 1;
                    out.push_back(2);
                    out.push_back(static_cast<std::uint8_t>(announced >> 8));
                    out.push_back(static_cast<std::uint8_t>(announced));
                    return out;
                }
                const std::size_t from = (record - 1) * static_cast<std::size_t>(FOptions.RecordSize);
                std::string piece =
                    from < FOptions.Base.size()
                        ? FOptions.Base.substr(from, static_cast<std::size_t>(FOptions.RecordSize))
                        : std::string();
                if (piece.size() % 2 != 0) piece.push_back('\0');
                out.push_back(static_cast<std::uint8_t>(piece.size()));
                for (std::size_t i = 0; i < piece.size(); i += 2) {
                    out.push_back(static_cast<std::uint8_t>(piece[i + 1]));
                    out.push_back(static_cast<std::uint8_t>(piece[i]));
                }
                return out;
            }
            default:
                return exception(1);
        }
    }

private:
    // A read command: the record asked for is fetched a while later.
    void Written(unsigned start, unsigned count) {
        if (start > ArchiveReadFlag || start + count <= ArchiveReadFlag || FRegs[ArchiveReadFlag] != 1)
            return;
        FPending = true;
        FReadyAt = orvik::sim::TClock::now() + std::chrono::milliseconds(FOptions.ArchiveDelay);
    }
    static bool Listed(const std::vector<std::string>& times, const std::string& key) {
        for (const std::string& t : times)
            if (t == key) return true;
        return false;
    }
    void FetchRecord() {
        if (!FPending || orvik::sim::TClock::now() < FReadyAt) return;
        const unsigned day = FRegs[ArchiveDay], month = FRegs[ArchiveDay + 1], year = FRegs[ArchiveDay + 2],
                       hour = FRegs[ArchiveDay + 3], number = FRegs[ArchiveDay + 4],
                       kind = FRegs[ArchiveDay + 5];
        char key[32];
        std::snprintf(key, sizeof key, "%04u-%02u-%02u %02u", year % 10000, month % 100, day % 100,
                      hour % 100);
        if (Listed(FOptions.ArchiveStuck, key)) return;
        FPending = false;
        FRegs[ArchiveReadFlag] = 0;
        // The keys are zero-padded, so their text order is their time order.
        const bool beforeFirst = !FOptions.ArchiveFirst.empty() && FOptions.ArchiveFirst > key;
        FRegs[ArchiveValid] = beforeFirst || Listed(FOptions.ArchiveInvalid, key) ? 0 : 1;
        for (int i = 0; i < ArchiveValues; ++i) {
            const double value = 1000.0 * kind + 10.0 * hour + day + 4.0 * number + i + 0.5;
            std::uint64_t bits;
            std::memcpy(&bits, &value, 8);
            for (unsigned w = 0; w < 4; ++w)
                FRegs[ArchiveParams + 4 * static_cast<unsigned>(i) + w] =
                    static_cast<std::uint16_t>(bits >> (16 * w));
        }
    }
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
    bool FPending = false;
    orvik::sim::TClock::time_point FReadyAt{};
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

// RTU requests out of a stream for the functions served here: the shared reader does not know the
// six-byte function-20 request, so a request ends where its function says, and a partial one left
// quiet for a while is dropped.
class TRtuSplitter {
public:
    explicit TRtuSplitter(std::uint8_t unit) : FUnit(unit) {}
    std::vector<TLineBytes> Add(const TLineBytes& bytes) {
        const auto now = orvik::sim::TClock::now();
        if (now - FLast > std::chrono::milliseconds(200)) FBuffer.clear();
        FLast = now;
        FBuffer.insert(FBuffer.end(), bytes.begin(), bytes.end());
        std::vector<TLineBytes> requests;
        while (FBuffer.size() >= 2) {
            const int length = FBuffer[1] == 0x14 ? 8 : orvik::sim::RtuRequestLength(FBuffer);
            if (length == 0 || (length > 0 && FBuffer.size() < static_cast<std::size_t>(length))) break;
            if (length < 0) {  // a function not served here: resynchronise on the next byte
                FBuffer.erase(FBuffer.begin());
                continue;
            }
            TLineBytes frame(FBuffer.begin(), FBuffer.begin() + length);
            if (frame[0] == FUnit && orvik::sim::HasGoodCrc(frame)) {
                FBuffer.erase(FBuffer.begin(), FBuffer.begin() + length);
                requests.push_back(std::move(frame));
            } else {
                FBuffer.erase(FBuffer.begin());
            }
        }
        return requests;
    }

private:
    std::uint8_t FUnit;
    TLineBytes FBuffer;
    orvik::sim::TClock::time_point FLast{};
};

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

// "YYYY-MM-DD HH,..."
bool ParseTimes(std::string_view text, std::vector<std::string>& out) {
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string item(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        unsigned y = 0, m = 0, d = 0, h = 0;
        if (std::sscanf(item.c_str(), "%u-%u-%u %u", &y, &m, &d, &h) != 4 || y > 9999 || m > 99 || d > 99 ||
            h > 99)
            return false;
        char key[32];
        std::snprintf(key, sizeof key, "%04u-%02u-%02u %02u", y, m, d, h);
        out.emplace_back(key);
    }
    return true;
}

bool ReadBase(const std::string& path, std::string& out) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out.append(chunk, n);
    std::fclose(f);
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
        if (name == "--rtu-over-tcp") {
            o.RtuOverTcp = true;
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
        else if (name == "--base")
            ok = ReadBase(argv[++i], o.Base);
        else if (name == "--record-size")
            number(o.RecordSize, 250);
        else if (name == "--exception-record")
            number(o.ExceptionRecord, 65535);
        else if (name == "--archive-delay")
            number(o.ArchiveDelay, 60000);
        else if (name == "--archive-stuck")
            ok = ParseTimes(argv[++i], o.ArchiveStuck);
        else if (name == "--archive-invalid")
            ok = ParseTimes(argv[++i], o.ArchiveInvalid);
        else if (name == "--archive-first")
            o.ArchiveFirst = argv[++i];
        else
            ok = orvik::sim::ParseCommonOption(argc, argv, i, o.Seconds, o.Fault);
        if (!ok) {
            std::fputs(Usage, stderr);
            return 2;
        }
    }
    if (o.RecordSize < 1) o.RecordSize = 1;
    TController controller(o);
    TRtuSplitter splitter(static_cast<std::uint8_t>(o.Id));
    // One RTU request in, its answer (with CRC) out; nothing for silence.
    const auto answerRtu = [&](const TLineBytes& request) -> std::optional<TLineBytes> {
        Trace(o, request);
        if (o.Fault == TFault::Silence) return std::nullopt;
        const TLineBytes pdu(request.begin(), request.end() - 2);
        TLineBytes answer = controller.Answer(pdu);
        if (answer.empty()) return std::nullopt;
        return Spoil(orvik::sim::WithCrc(answer), o.Fault, true);
    };
    if (o.TcpPort >= 0 && o.RtuOverTcp) {
        const orvik::sim::TLineHandler handler = [&](TLineBytes& buffer) {
            std::vector<TLineBytes> answers;
            for (const TLineBytes& request : splitter.Add(buffer))
                if (auto answer = answerRtu(request)) answers.push_back(std::move(*answer));
            buffer.clear();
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
    const orvik::sim::TLineHandler handler = [&](TLineBytes& buffer) {
        std::vector<TLineBytes> answers;
        for (const TLineBytes& request : splitter.Add(buffer))
            if (auto answer = answerRtu(request)) answers.push_back(std::move(*answer));
        buffer.clear();
        return answers;
    };
    return orvik::sim::ServePty(o.Name, o.Seconds, handler);
}
