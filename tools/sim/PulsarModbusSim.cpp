// Test and demo simulator: a Pulsar pulse counter as a Modbus slave, Modbus RTU on a new
// pseudo-terminal or Modbus TCP on 127.0.0.1.
//   orvik-pulsar-modbus-sim [--id N] [--clock "YYYY-MM-DD HH:MM:SS"] [--nan-day D] [--bad-clock]
//                           [--exception CODE] [--seconds N] [--name TEXT] [--tcp PORT]
//                           [--fault none|silence|badcrc|wrongaddr|truncated]
// Holding registers: 0-2 a running clock (year - 2000, month | day, hour | minute, second; first
// byte first), 3-9 the archive command, 0x20... current values, 0x40... pulse weights, 0x60...
// pulse durations, 0x80... pauses (floats, high word first), 0x100... 62 archive records filled by a
// function-16 write of the command: one value per period from the command's start, channel * 1000 +
// month * 100 + day + hour / 100, NaN on day D with --nan-day. Coils 0-63 (function 1, 5, 15).
// --bad-clock shows month 13; --exception answers every request with that exception code. Each
// written coil is printed as "<name>: coil N = 0|1".

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "tools/sim/PtyServe.h"
#include "tools/sim/RtuFrames.h"

namespace {

using orvik::sim::TFault;
using orvik::sim::TLineBytes;

// Keeps a table of registers and coils and answers Modbus requests from it. main reads the
// options, builds one TMeter and picks a handler: the TCP one cuts requests out of the stream by
// their length field, the RTU one leaves that to TRtuRequestReader. Both hand TMeter::Answer the
// bytes from the unit id on, without header or CRC, then frame the result and pass it through
// Spoil. The clock registers are refreshed just before a read, and a function-16 write over the
// whole archive command recomputes the records that later reads return.
constexpr const char* Usage =
    "usage: orvik-pulsar-modbus-sim [--id N] [--clock \"YYYY-MM-DD HH:MM:SS\"] [--nan-day D] [--bad-clock] "
    "[--exception CODE] [--seconds N] [--name TEXT] [--tcp PORT] "
    "[--fault none|silence|badcrc|wrongaddr|truncated]\n";

// Zero switches NanDay and Exception off; TcpPort needs -1 for that, because port 0 is a value the
// user may give.
struct TOptions {
    long Id = 1;
    long Seconds = 0;
    long NanDay = 0;
    long Exception = 0;
    bool BadClock = false;
    TFault Fault = TFault::None;
    std::string Name = "pulsar-modbus-sim";
    long TcpPort = -1;
    std::time_t ClockStart = 0;  // 0: the host's time
};

class TMeter {
public:
    // Gives the 16 channels distinct readings, 100.5 to 115.5, so a mixed-up channel shows in a
    // test. A float takes two registers, hence the step of 2: channel index 3 has its value at
    // 0x26 and 0x27.
    explicit TMeter(const TOptions& o) : FOptions(o), FStarted(std::time(nullptr)) {
        for (int i = 0; i < 16; ++i) {
            PutFloat(0x20 + 2 * i, 100.5f + static_cast<float>(i));
            PutFloat(0x40 + 2 * i, 0.01f);
            PutFloat(0x60 + 2 * i, 50.0f);
            PutFloat(0x80 + 2 * i, 50.0f);
        }
    }
    // The answer PDU (unit id first) to a request PDU; empty for silence.
    TLineBytes Answer(const TLineBytes& pdu) {
        // With --fault wrongaddr, answers that start with this value name the next unit: 6 for
        // --id 5. Requests are still matched against the real id before they get here.
        const std::uint8_t unit =
            static_cast<std::uint8_t>(FOptions.Fault == TFault::WrongAddress ? FOptions.Id + 1 : FOptions.Id);
        // The shortest request handled is unit, function and two 16-bit fields. Shorter ones, such
        // as function 7 with no data, get silence, and the indexing below relies on this check.
        if (pdu.size() < 6) return {};
        const std::uint8_t function = pdu[1];
        const unsigned start = static_cast<unsigned>(pdu[2] << 8 | pdu[3]);
        const unsigned count = static_cast<unsigned>(pdu[4] << 8 | pdu[5]);
        const auto exception = [&](std::uint8_t code) {
            return TLineBytes{unit, static_cast<std::uint8_t>(function | 0x80), code};
        };
        // Comes before the function is looked at, so a forced exception also keeps writes from
        // changing anything.
        if (FOptions.Exception != 0) return exception(static_cast<std::uint8_t>(FOptions.Exception));
        TLineBytes out{unit, function};
        switch (function) {
            case 1: {
                // Both fields are at most 65535, so the unsigned sum cannot wrap. Start 60 with
                // count 4 just fits the 64 coils; count 5 is refused.
                if (count == 0 || start + count > FCoils.size()) return exception(2);
                // Rounds up to whole bytes and leaves the unused high bits 0: 10 coils take 2
                // bytes, and the tenth (i = 9) is bit 1 of the second.
                TLineBytes bits((count + 7) / 8, 0);
                for (unsigned i = 0; i < count; ++i)
                    if (FCoils[start + i]) bits[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
                out.push_back(static_cast<std::uint8_t>(bits.size()));
                out.insert(out.end(), bits.begin(), bits.end());
                return out;
            }
            case 3:
                Tick();  // only the clock registers change: a refused read shows none of them
                return orvik::sim::ReadRegistersAnswer(unit, FRegs, start, count);
            case 5:
                if (start >= FCoils.size()) return exception(2);
                // Here the second field is the value, not a count; its high byte alone decides,
                // and 0xFF means on.
                FCoils[start] = pdu[4] == 0xFF;
                ReportCoils(start, 1);
                return pdu;
            case 6:
                if (start >= FRegs.size()) return exception(2);
                // For function 6 count holds the value to store. A single write never refills the
                // archive, even inside registers 3-9.
                FRegs[start] = static_cast<std::uint16_t>(count);
                return pdu;
            case 15:
            case 16: {
                // A request that ends before the byte count gives bytes = 0 and then fails the
                // next test, as 6 < 7.
                const std::size_t bytes = pdu.size() > 6 ? pdu[6] : 0;
                if (pdu.size() < 7 + bytes) return exception(3);
                if (function == 15) {
                    if (start + count > FCoils.size()) return exception(2);
                    for (unsigned i = 0; i < count; ++i) FCoils[start + i] = (pdu[7 + i / 8] >> (i % 8)) & 1;
                    ReportCoils(start, count);
                } else {
                    // Checked before the first store, so a refused write leaves the registers as
                    // they were.
                    if (start + count > FRegs.size() || bytes < 2 * count) return exception(2);
                    for (unsigned i = 0; i < count; ++i)
                        FRegs[start + i] = static_cast<std::uint16_t>(pdu[7 + 2 * i] << 8 | pdu[8 + 2 * i]);
                    // Fires when the write covers registers 3 to 9 in full, so the records are not
                    // built from a half-written command. Start 3 with count 7 does it; start 4
                    // does not. It has to follow the loop above, since FillArchive reads the
                    // command back from FRegs.
                    if (start <= 3 && start + count >= 10) FillArchive();
                }
                // The answer to a multiple write is the request's unit, function, start and count,
                // without the data.
                return TLineBytes(pdu.begin(), pdu.begin() + 6);
            }
            default:
                return exception(1);
        }
    }

private:
    // A written coil is told on the output, so a test can see a client's write arrive.
    void ReportCoils(unsigned start, unsigned count) const {
        for (unsigned i = 0; i < count; ++i)
            std::printf("%s: coil %u = %d\n", FOptions.Name.c_str(), start + i, FCoils[start + i] ? 1 : 0);
        // Output to a pipe is buffered in blocks; without the flush a waiting test would see the
        // line late.
        std::fflush(stdout);
    }
    // Splits the float's bit pattern into two registers: 100.5f is 0x42C90000, so index gets
    // 0x42C9 and index + 1 gets 0. The caller must leave room for both.
    void PutFloat(unsigned index, float value) {
        std::uint32_t bits;
        std::memcpy(&bits, &value, 4);
        FRegs[index] = static_cast<std::uint16_t>(bits >> 16);
        FRegs[index + 1] = static_cast<std::uint16_t>(bits);
    }
    void Tick() {
        const std::time_t base = FOptions.ClockStart != 0 ? FOptions.ClockStart : FStarted;
        // Adds the host time passed since the start to the chosen base: --clock 12:00:00 reads
        // 12:00:30 after half a minute. Without --clock the two FStarted terms cancel and the
        // host's time remains.
        const std::time_t now = base + (std::time(nullptr) - FStarted);
        std::tm t{};
        localtime_r(&now, &t);
        const int month = FOptions.BadClock ? 13 : t.tm_mon + 1;
        // The year since 2000 goes in the high byte: March 2024 is 24 << 8 | 3 = 0x1803.
        FRegs[0] = static_cast<std::uint16_t>((t.tm_year + 1900 - 2000) << 8 | month);
        FRegs[1] = static_cast<std::uint16_t>(t.tm_mday << 8 | t.tm_hour);
        FRegs[2] = static_cast<std::uint16_t>(t.tm_min << 8 | t.tm_sec);
    }
    // The records of the commanded window, one per period from its start.
    void FillArchive() {
        std::tm t{};
        // The command holds years since 2000 and tm_year counts from 1900, so 24 becomes 124.
        t.tm_year = (FRegs[3] >> 8) + 100;
        t.tm_mon = (FRegs[3] & 0xFF) - 1;
        t.tm_mday = FRegs[4] >> 8;
        t.tm_hour = FRegs[4] & 0xFF;
        // Lets mktime work out whether summer time applies to the date.
        t.tm_isdst = -1;
        const int type = FRegs[9] >> 8, channel = FRegs[9] & 0xFF;
        for (int k = 0; k < 62; ++k) {
            // Each record steps from the untouched start, so the offsets do not add up from one
            // record to the next. A type other than 1, 2 or 3 repeats the start in all 62.
            std::tm r = t;
            if (type == 1) r.tm_hour += k;
            if (type == 2) r.tm_mday += k;
            if (type == 3) r.tm_mon += k;
            // Called for its side effect: it brings the fields back into range, so hour 24 becomes
            // hour 0 of the next day. The value and the NaN test below need the corrected date.
            std::mktime(&r);
            // Channel 2 on 15 March at 10:00 gives 2000 + 300 + 15 + 0.10 = 2315.10, so a reader
            // can tell from the value which record it got.
            float v = static_cast<float>(channel * 1000 + (r.tm_mon + 1) * 100 + r.tm_mday) +
                      static_cast<float>(r.tm_hour) / 100.0f;
            if (FOptions.NanDay != 0 && r.tm_mday == FOptions.NanDay)
                v = std::numeric_limits<float>::quiet_NaN();
            PutFloat(0x100 + 2 * static_cast<unsigned>(k), v);
        }
    }

    // A reference, not a copy: the options must outlive the meter, as they do in main.
    const TOptions& FOptions;
    std::time_t FStarted;
    // Has to reach past the archive: the last record, k = 61, lies at 0x17A and 0x17B.
    std::array<std::uint16_t, 0x180> FRegs{};
    std::array<bool, 64> FCoils{};
};

// The frame around an answer PDU, faults applied.
TLineBytes Spoil(TLineBytes frame, TFault fault, bool rtu) {
    // TCP frames carry no checksum, so this fault changes nothing there.
    if (fault == TFault::BadChecksum && rtu) frame.back() ^= 0x01;
    // On TCP the length field is already written and still counts the lost byte.
    if (fault == TFault::Truncated) frame.pop_back();
    return frame;
}

// Reads the text as local time. 0 reports text that does not parse, and main rejects the option on
// it, which also keeps 0 free to mean that no clock was given.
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

}  // namespace

int main(int argc, char** argv) {
    TOptions o;
    // Three results: true for an option taken, false for a bad value, nullopt for a name not known
    // here.
    const auto ownOption = [&](std::string_view name, std::string_view value) -> std::optional<bool> {
        if (name == "--id") return orvik::sim::ReadNumber(value, 0, 247, o.Id);
        if (name == "--nan-day") return orvik::sim::ReadNumber(value, 0, 31, o.NanDay);
        if (name == "--exception") return orvik::sim::ReadNumber(value, 0, 255, o.Exception);
        if (name == "--tcp") return orvik::sim::ReadNumber(value, 0, 65535, o.TcpPort);
        if (name == "--name") {
            o.Name = value;
            return true;
        }
        if (name == "--clock") return (o.ClockStart = ParseClock(std::string(value))) != 0;
        return std::nullopt;
    };
    if (!orvik::sim::ParseOptionPairs(argc, argv, o.Seconds, o.Fault, ownOption,
                                      {{"--bad-clock", &o.BadClock}})) {
        std::fputs(Usage, stderr);
        return 2;
    }
    TMeter meter(o);
    if (o.TcpPort >= 0) {
        const orvik::sim::TLineHandler handler = [&](TLineBytes& buffer) {
            std::vector<TLineBytes> answers;
            // One read may bring several requests or part of one, so whole ones are taken in turn
            // and the rest stays in buffer for a later call.
            while (buffer.size() >= 7) {
                const std::size_t length = static_cast<std::size_t>(buffer[4] << 8 | buffer[5]);
                // The length counts from the unit id, after the first 6 bytes: a register read has
                // length 6 and needs 12 bytes in all.
                if (buffer.size() < 6 + length) break;
                // The transaction and protocol ids go back unchanged, so the client can pair the
                // answer with its request. They are copied before the erase below destroys them.
                const TLineBytes header(buffer.begin(), buffer.begin() + 4);
                const TLineBytes pdu(buffer.begin() + 6, buffer.begin() + 6 + static_cast<long>(length));
                buffer.erase(buffer.begin(), buffer.begin() + 6 + static_cast<long>(length));
                // The request has already left the buffer, so skipping it does not stall the ones
                // behind it.
                if (o.Fault == TFault::Silence || pdu.empty() || pdu[0] != o.Id) continue;
                TLineBytes answer = meter.Answer(pdu);
                if (answer.empty()) continue;
                TLineBytes frame = header;
                frame.push_back(static_cast<std::uint8_t>(answer.size() >> 8));
                frame.push_back(static_cast<std::uint8_t>(answer.size()));
                frame.insert(frame.end(), answer.begin(), answer.end());
                answers.push_back(Spoil(frame, o.Fault, false));
            }
            return answers;
        };
        return orvik::sim::ServeOneClientOrPty(o.Name, o.TcpPort, o.Seconds, handler);
    }
    orvik::sim::TRtuRequestReader reader(static_cast<std::uint8_t>(o.Id));
    const orvik::sim::TLineHandler handler = [&](TLineBytes& buffer) {
        std::vector<TLineBytes> answers;
        const auto now = orvik::sim::TClock::now();
        reader.Add(buffer, now);
        // The reader keeps unfinished bytes itself; leaving them here would feed them in twice.
        buffer.clear();
        while (auto request = reader.Next(now)) {
            if (o.Fault == TFault::Silence) continue;
            // Drops the CRC. The reader hands out only frames for this unit of at least 4 bytes
            // with a good CRC, so the subtraction stays in range.
            const TLineBytes pdu(request->begin(), request->end() - 2);
            TLineBytes answer = meter.Answer(pdu);
            if (answer.empty()) continue;
            answers.push_back(Spoil(orvik::sim::WithCrc(answer), o.Fault, true));
        }
        return answers;
    };
    return orvik::sim::ServePty(o.Name, o.Seconds, handler);
}
