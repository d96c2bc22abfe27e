// Test and demo simulator of the Enron Modbus family, built from the wire frames alone.
//   orvik-enron-sim --mode enron|pr6100|spt940 [--port N | --rtu-pty] [--slave N] [--seconds N]
//                   [--modicon] [--fault silence|crc|unit|truncate|exception] [--fault-every N]
// By default Modbus TCP on 127.0.0.1 (--port 0 picks a free port); --rtu-pty serves Modbus RTU on
// a new pseudo-terminal. The first line on stdout names the port or the pty.
// enron: a flow computer database addressed by points (quantities count points; --modicon takes
//   one-based register addresses and register quantities instead); a request for the first point
//   of one of the three 16-bit ranges below 601 is answered with 125 registers from there.
//   Floats at point p read p mod 1000 + 0.5 plus the seconds since start for points 7001..7010.
// pr6100: a drive's registers: writing 0x0012 to 0x2000 runs it at the frequency in 0x2001 (0.01 Hz),
//   0x0001 stops it; D-00 (0x0D00) shows the running frequency, D-02 (0x0D02) a current.
// spt940: silent until the mode switch 10 FF 71 00 00 00 00 8F 16 arrives, acknowledged with
//   10 FF 71 8F 16; then holding registers 0..99 (register i holds i + 1, register 0 the seconds).
// --fault spoils every --fault-every'th answer (default every one) to a Modbus request; a bad CRC
// only on RTU, the one framing that carries it.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/sim/PtyServe.h"
#include "tools/sim/RtuFrames.h"

namespace {
using orvik::sim::TBytes;
using orvik::sim::TClock;

constexpr const char* Usage =
    "usage: orvik-enron-sim --mode enron|pr6100|spt940 [--port N | --rtu-pty] [--slave N] [--seconds N] "
    "[--modicon] [--fault silence|crc|unit|truncate|exception] [--fault-every N]\n";

enum class TMode { Enron, Prostar, Spt940 };
enum class TFault { None, Silence, Crc, Unit, Truncate, Exception };

struct TOptions {
    TMode Mode = TMode::Enron;
    int Port = 0;
    bool RtuPty = false;
    int Slave = 1;
    long Seconds = 0;
    bool Modicon = false;
    TFault Fault = TFault::None;
    long FaultEvery = 1;
};

// The whole text has to be one decimal number within low..high. from_chars stops at the first
// foreign character, so the end check refuses "12x"; empty text, a leading plus sign and an
// overflowing value are refused too.
std::optional<long> Number(std::string_view text, long low, long high) {
    long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < low || value > high)
        return std::nullopt;
    return value;
}

std::optional<TOptions> ParseOptions(int argc, char** argv) {
    // The two flags without a value are handled first; every later branch may then assume that the
    // next argument is its value.
    TOptions o;
    bool mode = false;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--rtu-pty") {
            o.RtuPty = true;
            continue;
        }
        if (name == "--modicon") {
            o.Modicon = true;
            continue;
        }
        if (i + 1 >= argc) return std::nullopt;
        const std::string value = argv[++i];
        // Filled inside the conditions below: a number out of range makes its branch false, so the
        // option falls through to the last else and ends in the usage text, just as an unknown
        // name does.
        std::optional<long> n;
        if (name == "--mode") {
            static const std::map<std::string, TMode> modes{
                {"enron", TMode::Enron}, {"pr6100", TMode::Prostar}, {"spt940", TMode::Spt940}};
            const auto it = modes.find(value);
            if (it == modes.end()) return std::nullopt;
            o.Mode = it->second;
            mode = true;
        } else if (name == "--fault") {
            static const std::map<std::string, TFault> faults{{"silence", TFault::Silence},
                                                              {"crc", TFault::Crc},
                                                              {"unit", TFault::Unit},
                                                              {"truncate", TFault::Truncate},
                                                              {"exception", TFault::Exception}};
            const auto it = faults.find(value);
            if (it == faults.end()) return std::nullopt;
            o.Fault = it->second;
        } else if (name == "--port" && (n = Number(value, 0, 65535))) {
            o.Port = static_cast<int>(*n);
        } else if (name == "--slave" && (n = Number(value, 1, 247))) {
            o.Slave = static_cast<int>(*n);
        } else if (name == "--seconds" && (n = Number(value, 0, 100000000))) {
            o.Seconds = *n;
        } else if (name == "--fault-every" && (n = Number(value, 1, 1000000))) {
            o.FaultEvery = *n;
        } else {
            return std::nullopt;
        }
    }
    // TOptions has a default mode, but the command line still has to name one.
    if (!mode) return std::nullopt;
    return o;
}

void Put16(TBytes& out, unsigned value) {
    out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}
// Big-endian, the counterpart of Put16: bytes 12 34 give 0x1234. Past the end it yields 0 instead
// of reading outside the buffer, so a read request cut off before its quantity counts as quantity
// 0 and is answered with an exception.
unsigned Get16(const TBytes& pdu, std::size_t at) {
    return at + 1 < pdu.size() ? (pdu[at] << 8) | pdu[at + 1] : 0;
}

// ---- the device models: a request PDU (unit id stripped) in, an answer PDU out ----

class TModel {
public:
    // Only a reference to the options is kept, so they must outlive the model; in main they do.
    explicit TModel(const TOptions& options) : FOptions(options) {}
    virtual ~TModel() = default;
    // Empty: no answer.
    virtual TBytes Answer(const TBytes& pdu) = 0;
    // With Seconds at 0 only a stop request ends the run. ServePty asks this on each round; the
    // TCP server is handed the time limit separately.
    bool Done() const {
        return orvik::sim::StopRequested() || (FOptions.Seconds > 0 && Seconds() >= FOptions.Seconds);
    }
    long Seconds() const {
        return static_cast<long>(
            std::chrono::duration_cast<std::chrono::seconds>(TClock::now() - FStart).count());
    }

protected:
    static TBytes Exception(std::uint8_t function, std::uint8_t code) {
        return {static_cast<std::uint8_t>(function | 0x80), code};
    }
    const TOptions& FOptions;
    // Taken when the model is constructed; the time limit on the pty and the counting values both
    // run from here.
    const TClock::time_point FStart = TClock::now();
};

// Registers 0..65535 with functions 3, 6 and 16; a hook sees every write.
class TRegisterModel : public TModel {
public:
    using TModel::TModel;
    // The PDU must not be empty, which TServer::Reply ensures by refusing requests under two
    // bytes. What is called count here is the quantity for functions 3 and 16, but the value to
    // store for function 6.
    TBytes Answer(const TBytes& pdu) override {
        const std::uint8_t function = pdu[0];
        const unsigned start = Get16(pdu, 1), count = Get16(pdu, 3);
        switch (function) {
            case 3: {
                // 125 registers make 250 bytes, which still fits the one-byte length field. The
                // sum is taken in unsigned, so start 65535 with count 1 gives 65536 and passes,
                // while count 2 is refused.
                if (count < 1 || count > 125 || start + count > 65536) return Exception(function, 2);
                // Has to come before the copy: derived models compute their live registers here,
                // so these are only up to date while a read is being answered.
                Refresh();
                TBytes out{3, static_cast<std::uint8_t>(2 * count)};
                for (unsigned i = 0; i < count; ++i) Put16(out, FRegs[start + i]);
                return out;
            }
            case 6:
                FRegs[start] = static_cast<std::uint16_t>(count);
                Written(start);
                return pdu;
            case 16: {
                // Layout: function, start (2 bytes), quantity (2), byte count, then data from
                // offset 6. The size test stands first so that pdu[5] exists, and the byte count
                // has to agree with the quantity: 3 registers need 6, and a PDU of at least 12
                // bytes.
                if (pdu.size() < 6 || pdu[5] != 2 * count || pdu.size() < 6 + 2 * count ||
                    start + count > 65536)
                    return Exception(function, 3);
                for (unsigned i = 0; i < count; ++i)
                    FRegs[start + i] = static_cast<std::uint16_t>(Get16(pdu, 6 + 2 * i));
                // A second loop, so that the hook finds the whole block stored, whichever register
                // it is called for.
                for (unsigned i = 0; i < count; ++i) Written(start + i);
                // The answer to a block write is function, start and quantity, without the data.
                return TBytes(pdu.begin(), pdu.begin() + 5);
            }
            default:
                return Exception(function, 1);
        }
    }

protected:
    virtual void Refresh() {}
    virtual void Written(unsigned) {}
    std::vector<std::uint16_t> FRegs = std::vector<std::uint16_t>(65536, 0);
};

// The drive has no state besides its registers. Its status registers are derived from the command
// and the set frequency at each read, so whatever a client writes to them is replaced before it
// can be read back.
class TProstarModel : public TRegisterModel {
public:
    using TRegisterModel::TRegisterModel;

protected:
    void Refresh() override {
        // Any command word other than 0x0012 counts as stopped, including the 0 the register
        // starts with.
        const bool running = FRegs[0x2000] == 0x0012;
        FRegs[0x0D00] = running ? FRegs[0x2001] : 0;
        // The set frequency shows whether or not the drive runs. With 5000 in 0x2001 and the drive
        // stopped, 0x0D00 reads 0 and 0x0D01 reads 5000.
        FRegs[0x0D01] = FRegs[0x2001];
        FRegs[0x0D02] = running ? 125 : 0;
        FRegs[0x0D07] = 5400;
    }
};

class TSpt940Model : public TRegisterModel {
public:
    explicit TSpt940Model(const TOptions& options) : TRegisterModel(options) {
        // Register 0 gets 1 here, but Refresh replaces it before any read can show it. Registers
        // from 100 on stay 0 and can be read and written all the same.
        for (unsigned i = 0; i < 100; ++i) FRegs[i] = static_cast<std::uint16_t>(i + 1);
    }
    // Set by TServer::Reply and never cleared, so one switch command lasts for the rest of the
    // run, across TCP connections as well.
    bool Switched = false;

protected:
    // The cast keeps the low 16 bits, so the count starts again from 0 after 65535 seconds.
    void Refresh() override { FRegs[0] = static_cast<std::uint16_t>(Seconds()); }
};

// A flow computer database: the ranges, their point sizes and kinds, as the device documents them.
class TEnronModel : public TModel {
public:
    using TModel::TModel;
    // The address is turned into a point and looked up before the function is examined, so an
    // address outside the ranges gives exception 2 even with an unknown function. What the
    // quantity counts depends on the function and on Modicon.
    TBytes Answer(const TBytes& pdu) override {
        const std::uint8_t function = pdu[0];
        const unsigned address = Get16(pdu, 1), quantity = Get16(pdu, 3);
        // Modicon address 7000 means point 7001; without Modicon address 7001 does. Address 0 is
        // therefore point 1 in the first case and no point at all in the second.
        const unsigned point = FOptions.Modicon ? address + 1 : address;
        const TRange* range = Find(point);
        if (!range) return Exception(function, 2);
        switch (function) {
            case 1: {
                // Last is inclusive, hence the minus one: 2000 coils from point 1001 end exactly
                // at 3000 and pass. Testing quantity against 0 first keeps the subtraction
                // meaningful.
                if (range->Kind != 'B' || quantity < 1 || point + quantity - 1 > range->Last)
                    return Exception(function, 2);
                TBytes out{1, static_cast<std::uint8_t>((quantity + 7) / 8)};
                out.resize(2 + (quantity + 7) / 8, 0);
                // Coils are packed from the lowest bit up: for 10 coils there are two bytes, and
                // the tenth is bit 1 of the second. Unused bits stay 0 from the resize.
                for (unsigned i = 0; i < quantity; ++i)
                    if (Coil(point + i)) out[2 + i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
                return out;
            }
            case 3: {
                // In Modicon mode the registers are turned into whole points by integer division:
                // 4 registers of a 2-register range are 2 points, and a single register is 0
                // points, refused below.
                unsigned points = FOptions.Modicon ? quantity / range->Size : quantity;
                // Only points 1, 201 and 401 pass this test. Find has already excluded point 0, so
                // the subtraction cannot wrap, and 125 registers from any of the three stay inside
                // their range of 200.
                if (!FOptions.Modicon && point <= 600 && (point - 1) % 200 == 0 && quantity == 1)
                    points = 125;
                // The limit of 250 data bytes allows 125 points of one register, 62 of two, 31 of
                // four or 15 of eight.
                if (points < 1 || point + points - 1 > range->Last || 2 * points * range->Size > 250)
                    return Exception(function, 2);
                TBytes out{3, static_cast<std::uint8_t>(2 * points * range->Size)};
                for (unsigned i = 0; i < points; ++i) PutPoint(out, *range, point + i);
                return out;
            }
            case 5:
                // Only FF00 switches the coil on; every other value switches it off.
                FCoils[point] = Get16(pdu, 3) == 0xFF00;
                return pdu;
            case 15: {
                // Data bits start at offset 6, lowest bit first. The second condition ends the
                // loop where the PDU ends, so coils without a data byte keep their state.
                for (unsigned i = 0; i < quantity && 6 + i / 8 < pdu.size(); ++i)
                    FCoils[point + i] = (pdu[6 + i / 8] >> (i % 8)) & 1;
                return TBytes(pdu.begin(), pdu.begin() + 5);
            }
            case 6:
            case 16: {
                // Registers carried by the request: without Modicon a block write counts points,
                // so 3 float points stand for 6 registers and 12 data bytes.
                const unsigned registers = function == 6      ? 1
                                           : FOptions.Modicon ? quantity
                                                              : quantity * range->Size;
                // Function 6 carries its value right after the address; function 16 has quantity
                // and byte count in between.
                const std::size_t data = function == 6 ? 3 : 6;
                if (function == 16 && (pdu.size() < 6 || pdu[5] != 2 * registers))
                    return Exception(function, 3);
                if (pdu.size() < data + 2 * registers) return Exception(function, 3);
                // Register i belongs to point i / Size and is word i % Size of it. From point 7001
                // with 2 registers a point, i = 3 is stored under Key(7002) + 1, which is 56017.
                for (unsigned i = 0; i < registers; ++i)
                    FWritten[Key(point + i / range->Size) + i % range->Size] =
                        static_cast<std::uint16_t>(Get16(pdu, data + 2 * i));
                // Kept high word first, as the points are read without Modicon.
                if (FOptions.Modicon && range->Size == 2 && range->Kind != 'S')
                    for (unsigned i = 0; i + 1 < registers; i += 2)
                        std::swap(FWritten[Key(point + i / 2)], FWritten[Key(point + i / 2) + 1]);
                return function == 6 ? pdu : TBytes(pdu.begin(), pdu.begin() + 5);
            }
            default:
                return Exception(function, 1);
        }
    }

private:
    // First and Last are both inclusive point numbers; Size is the number of 16-bit registers one
    // point takes.
    struct TRange {
        unsigned First, Last, Size;
        char Kind;  // B coil, W 16-bit, S text, D 32-bit, F float
    };
    // Returns null for the gaps between the ranges, such as 601..1000 or 9001..13000. The table is
    // static, so the pointer stays valid after the call.
    static const TRange* Find(unsigned point) {
        static const TRange ranges[] = {
            {1, 200, 1, 'W'},       {201, 400, 1, 'W'},     {401, 600, 1, 'W'},     {1001, 3000, 1, 'B'},
            {3001, 4000, 1, 'W'},   {4001, 5000, 4, 'S'},   {5001, 6000, 2, 'D'},   {6001, 9000, 2, 'F'},
            {13001, 14000, 1, 'W'}, {14001, 14500, 8, 'S'}, {15001, 16000, 2, 'D'}, {17001, 19000, 2, 'F'},
        };
        for (const TRange& r : ranges)
            if (point >= r.First && point <= r.Last) return &r;
        return nullptr;
    }
    // Written registers of a point (at most 8 registers a point).
    static unsigned Key(unsigned point) { return point * 8; }
    // An unwritten coil is on for odd points and off for even ones. Looking it up with find leaves
    // the map unchanged, as this const method needs.
    bool Coil(unsigned point) const {
        const auto it = FCoils.find(point);
        return it != FCoils.end() ? it->second : (point % 2) == 1;
    }
    // The registers of one point, high word first without Modicon, low word first with it.
    void PutPoint(TBytes& out, const TRange& range, unsigned point) const {
        // Three steps whose order matters: compute the default words, lay written words over them,
        // then put them in wire order.
        std::vector<std::uint16_t> words(range.Size, 0);
        switch (range.Kind) {
            case 'W':
                words[0] = static_cast<std::uint16_t>(point);
                break;
            case 'D': {
                // Point 5001 reads 5001000, or 0x004C4F28: words 0x004C and 0x4F28.
                const std::uint32_t v = point * 1000u;
                words = {static_cast<std::uint16_t>(v >> 16), static_cast<std::uint16_t>(v & 0xFFFF)};
                break;
            }
            case 'F': {
                float v = static_cast<float>(point % 1000) + 0.5f;
                if (point >= 7001 && point <= 7010) v += static_cast<float>(Seconds());
                std::uint32_t bits;
                // Copies the IEEE 754 bits unchanged: 1.5, the start value of point 7001, becomes
                // 0x3FC00000 and goes out as words 3FC0 0000, or 0000 3FC0 with Modicon.
                std::memcpy(&bits, &v, 4);
                words = {static_cast<std::uint16_t>(bits >> 16), static_cast<std::uint16_t>(bits & 0xFFFF)};
                break;
            }
            case 'S': {
                // Sized for the longest text point, 8 registers or 16 characters, plus the
                // terminator. Zero filling pads short names: point 4001 gives "P4001" followed by
                // three zero bytes in its 4 registers.
                char text[17] = {};
                std::snprintf(text, sizeof text, "P%u", point);
                for (unsigned i = 0; i < range.Size; ++i)
                    words[i] = static_cast<std::uint16_t>((static_cast<std::uint8_t>(text[2 * i]) << 8) |
                                                          static_cast<std::uint8_t>(text[2 * i + 1]));
                break;
            }
            default:
                break;
        }
        for (unsigned i = 0; i < range.Size; ++i) {
            // Overlaid word by word, so a point written only in part keeps its computed remaining
            // words. A counting point stops counting once both its words are written.
            const auto it = FWritten.find(Key(point) + i);
            if (it != FWritten.end()) words[i] = it->second;
        }
        // Comes after the overlay because FWritten holds the high word first in both modes. Text
        // points keep their order.
        if (FOptions.Modicon && range.Size == 2 && range.Kind != 'S') std::swap(words[0], words[1]);
        for (std::uint16_t w : words) Put16(out, w);
    }

    // Both maps hold just what clients wrote; a missing entry means that the computed default
    // applies.
    std::map<unsigned, bool> FCoils;
    std::map<unsigned, std::uint16_t> FWritten;
};

// ---- transports ----

const std::uint8_t SwitchCommand[] = {0x10, 0xFF, 0x71, 0x00, 0x00, 0x00, 0x00, 0x8F, 0x16};
const std::uint8_t Acknowledge[] = {0x10, 0xFF, 0x71, 0x8F, 0x16};

// Turns a request into an answer for both transports. Reply works on frames without CRC or MBAP
// header; ServePty and ServeTcp strip these from requests, while on the way back Reply adds the
// CRC itself and ServeTcp the header. The fault counter is shared by all connections of a run.
class TServer {
public:
    TServer(const TOptions& options, TModel& model) : FOptions(options), FModel(model) {}

    // The frames to send back for one request (unit id first); empty for silence.
    TBytes Reply(const TBytes& request, bool rtu) {
        auto* spt = dynamic_cast<TSpt940Model*>(&FModel);
        // Compared before the unit check, since the command starts with 0x10 and would otherwise
        // be dropped as a request to unit 16. The acknowledgement goes out as it stands, with no
        // CRC, and neither faults nor the fault counter touch it.
        if (spt && request.size() == sizeof SwitchCommand &&
            std::equal(request.begin(), request.end(), std::begin(SwitchCommand))) {
            spt->Switched = true;
            return TBytes(std::begin(Acknowledge), std::end(Acknowledge));
        }
        if (spt && !spt->Switched) return {};
        // Requests to other units, unit 0 included, get no answer. The size test also guarantees
        // the model a function byte.
        if (request.size() < 2 || request[0] != FOptions.Slave) return {};
        TBytes pdu = FModel.Answer(TBytes(request.begin() + 1, request.end()));
        if (pdu.empty()) return {};
        // The counter moves only if a fault is selected: with FaultEvery 3, answers 3, 6 and 9 are
        // spoiled. The model has answered by now, so a spoiled write has still taken effect.
        const bool spoil = FOptions.Fault != TFault::None && ++FAnswers % FOptions.FaultEvery == 0;
        if (spoil && FOptions.Fault == TFault::Silence) return {};
        if (spoil && FOptions.Fault == TFault::Exception)
            pdu = {static_cast<std::uint8_t>(request[1] | 0x80), 4};
        TBytes out{static_cast<std::uint8_t>(spoil && FOptions.Fault == TFault::Unit ? FOptions.Slave + 1
                                                                                     : FOptions.Slave)};
        out.insert(out.end(), pdu.begin(), pdu.end());
        // The CRC is computed over the unit or exception already spoiled, so those two faults
        // reach the client in a frame with a valid CRC. The crc and truncate faults come
        // afterwards in order to break it.
        if (rtu) out = orvik::sim::WithCrc(out);
        if (spoil && FOptions.Fault == TFault::Crc && rtu) out.back() ^= 0xFF;
        // At least one byte remains: an RTU exception answer of 5 bytes shrinks to 2, a TCP one of
        // 3 bytes to 1.
        if (spoil && FOptions.Fault == TFault::Truncate) out.resize(out.size() > 3 ? out.size() - 3 : 1);
        return out;
    }

    int ServePty() {
        const auto pty = orvik::sim::OpenPty("enron-sim");
        if (!pty) return 1;
        const int master = pty->Master;
        orvik::sim::TRtuRequestReader reader(static_cast<std::uint8_t>(FOptions.Slave));
        TBytes raw9;  // the switch command carries no CRC: looked for in the raw bytes
        while (!FModel.Done()) {
            pollfd p{master, POLLIN, 0};
            // The 100 ms timeout lets a quiet line still reach the Done check and lets the reader
            // see time pass, since Next is called on every round and not just after new bytes.
            if (poll(&p, 1, 100) > 0) {
                std::uint8_t buffer[512];
                const ssize_t n = read(master, buffer, sizeof buffer);
                if (n > 0) {
                    const std::span<const std::uint8_t> bytes(buffer, static_cast<std::size_t>(n));
                    if (dynamic_cast<TSpt940Model*>(&FModel)) {
                        raw9.insert(raw9.end(), bytes.begin(), bytes.end());
                        const auto at = std::search(raw9.begin(), raw9.end(), std::begin(SwitchCommand),
                                                    std::end(SwitchCommand));
                        // The command may have arrived in several pieces, so the accumulated bytes
                        // are searched and Reply gets a clean copy of it.
                        if (at != raw9.end()) {
                            const TBytes reply =
                                Reply(TBytes(std::begin(SwitchCommand), std::end(SwitchCommand)), true);
                            if (write(master, reply.data(), reply.size()) < 0) break;
                            raw9.clear();
                            // Pieces of the command from earlier reads may already be in the
                            // reader; left there, they would be taken for the start of the next
                            // request.
                            reader.Clear();
                            continue;
                        }
                        // The command is 9 bytes long, so at most 8 of them can be waiting for the
                        // rest; keeping the last 16 cannot lose a split one.
                        if (raw9.size() > 64) raw9.erase(raw9.begin(), raw9.end() - 16);
                    }
                    reader.Add(bytes, TClock::now());
                }
            }
            while (auto request = reader.Next(TClock::now())) {
                // The last two bytes are the request's CRC, which Reply does not expect.
                const TBytes reply = Reply(TBytes(request->begin(), request->end() - 2), true);
                if (!reply.empty() && write(master, reply.data(), reply.size()) < 0) break;
            }
        }
        orvik::sim::ClosePty(*pty);
        return 0;
    }

    // The handler works on the bytes received so far: it removes each complete frame from the
    // buffer, answers them in order and leaves a partial frame at the end for a later call.
    int ServeTcp() {
        return orvik::sim::ServeTcp(
            {.Port = FOptions.Port,
             .Seconds = FOptions.Seconds,
             .PortLine = "enron-sim: listening on 127.0.0.1:",
             .FailLine = "enron-sim: cannot listen on 127.0.0.1:" + std::to_string(FOptions.Port)},
            [this](TBytes& in) {
                std::vector<TBytes> frames;
                // MBAP: id, protocol, length; the unit follows.
                while (in.size() >= 6 && in.size() >= 6u + Get16(in, 4)) {
                    // The length counts the unit and the PDU, not the 6 bytes before them: a read
                    // request has length 6 and takes 12 bytes in all.
                    const std::size_t length = Get16(in, 4);
                    const TBytes request(in.begin() + 6, in.begin() + 6 + static_cast<long>(length));
                    const TBytes reply = Reply(request, false);
                    if (!reply.empty()) {
                        // The transaction id is echoed so that the client can match the answer.
                        // The length is taken from the finished reply, so a truncated answer still
                        // has a consistent header.
                        TBytes frame{in[0], in[1], 0, 0};
                        Put16(frame, static_cast<unsigned>(reply.size()));
                        frame.insert(frame.end(), reply.begin(), reply.end());
                        frames.push_back(std::move(frame));
                    }
                    // Done for unanswered requests too; otherwise the loop would meet the same
                    // frame again.
                    in.erase(in.begin(), in.begin() + 6 + static_cast<long>(length));
                }
                return frames;
            });
    }

private:
    const TOptions& FOptions;
    TModel& FModel;
    long FAnswers = 0;
};
}  // namespace

int main(int argc, char** argv) {
    const auto options = ParseOptions(argc, argv);
    if (!options) {
        std::fputs(Usage, stderr);
        return 2;
    }
    orvik::sim::InstallStopSignals();
    // Without this, writing to a client that has gone would end the process by signal instead of
    // returning an error.
    signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<TModel> model;
    switch (options->Mode) {
        case TMode::Enron:
            model = std::make_unique<TEnronModel>(*options);
            break;
        case TMode::Prostar:
            model = std::make_unique<TProstarModel>(*options);
            break;
        case TMode::Spt940:
            model = std::make_unique<TSpt940Model>(*options);
            break;
    }
    // Server and model hold references to objects of this function, so options, model and server
    // are declared in the order in which they depend on each other.
    TServer server(*options, *model);
    return options->RtuPty ? server.ServePty() : server.ServeTcp();
}
