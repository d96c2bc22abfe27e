// Test and demo simulator: a Pulsar meter speaking its own protocol on a new pseudo-terminal.
//   orvik-pulsar-sim [--model pulse|v4|sanext|wc] [--id N] [--error CODE] [--seconds N] [--name TEXT]
//                    [--tcp PORT]
//                    [--fault none|silence|badcrc|wrongaddr|truncated|otherid|extrabyte]
// Frames: the meter number as 8 BCD digits (4 bytes), function, total length, data, the packet
// identifier of the request (2 bytes, low first), CRC-16/Modbus (low first). An error answer has
// function 0 and the error code as its first data byte. Functions: 1 current values and 62
// averages (8-byte doubles for the pulse counter, 4-byte entries for the others, one per set bit of
// the 4-byte channel mask), 4 clock, 5 clock write (answer 01 00 00 00 when set), 7 pulse weights
// (4-byte floats), 10 settings (2-byte sub-function; 8 data bytes). The clock runs from the host's
// time; a clock write prints "pulsar-sim: clock YYYY-MM-DD HH:MM:SS". --error answers every request
// with that error code. --name changes the name the lines start with (several meters in one run).
// --tcp serves one client at a time on 127.0.0.1:PORT (0: any free port, printed as "<name>: tcp N")
// instead of a pty.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "tools/sim/PtyServe.h"

namespace {

using orvik::sim::TFault;
using orvik::sim::TLineBytes;

// Finds request frames in a byte stream, lets TMeter work out function and data of the answer, and
// wraps these in a new frame. The handler in main checks length, CRC and address in that order,
// then calls TMeter::Serve and passes its result to Frame with the packet identifier of the
// request. Serve chooses by function code, Entry and Settings by the model. Most answers are fixed
// values; the one state that changes is the clock offset, set by a clock write and used by later
// clock reads. Faults are applied in Frame, except silence, which the handler deals with.
constexpr const char* Usage =
    "usage: orvik-pulsar-sim [--model pulse|v4|sanext|wc] [--id N] [--error CODE] [--seconds N] [--name "
    "TEXT] [--tcp PORT] "
    "[--fault none|silence|badcrc|wrongaddr|truncated|otherid|extrabyte]\n";

// V4 and Sanext share the default branches below and so answer alike.
enum class TModel { Pulse, V4, Sanext, WaterCounter };

// Error uses -1 for none because 0 is a code that can be asked for. OtherId and ExtraByte stand
// beside Fault as flags of their own and are applied independently of it.
struct TOptions {
    TModel Model = TModel::Pulse;
    long Id = 1234;
    int Error = -1;
    long Seconds = 0;
    TFault Fault = TFault::None;
    bool OtherId = false;
    bool ExtraByte = false;
    std::string Name = "pulsar-sim";
    long TcpPort = -1;
};

// Bitwise CRC with the reflected polynomial 0xA001 and start value 0xFFFF. The ASCII text
// 123456789 gives 0x4B37; empty input returns the start value.
std::uint16_t Crc(const std::vector<std::uint8_t>& bytes) {
    std::uint16_t crc = 0xFFFF;
    for (const std::uint8_t b : bytes) {
        crc ^= b;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

// Packs two decimal digits into a byte, first digit in the high half: 1234 is padded to 00001234
// and becomes 00 00 12 34. The modulo keeps the text at 8 digits.
std::vector<std::uint8_t> Address(long id) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%08ld", id % 100000000);
    std::vector<std::uint8_t> out;
    for (int i = 0; i < 8; i += 2)
        out.push_back(static_cast<std::uint8_t>((digits[i] - '0') << 4 | (digits[i + 1] - '0')));
    return out;
}

// Copies the bytes in the host's own order, which is low byte first on a little-endian machine.
void PutFloat(std::vector<std::uint8_t>& out, float v) {
    std::uint8_t b[4];
    std::memcpy(b, &v, 4);
    out.insert(out.end(), b, b + 4);
}
void PutDouble(std::vector<std::uint8_t>& out, double v) {
    std::uint8_t b[8];
    std::memcpy(b, &v, 8);
    out.insert(out.end(), b, b + 8);
}
// Shifts instead of copying memory, so the low byte comes first on any host: 4321 (0x10E1) becomes
// E1 10 00 00.
void PutLong(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

class TMeter {
public:
    explicit TMeter(const TOptions& o) : FOptions(o) {}

    // The answer's function and data; false when the request gets no answer.
    bool Serve(std::uint8_t cmd, const std::vector<std::uint8_t>& d, std::uint8_t& outCmd,
               std::vector<std::uint8_t>& out) {
        // The answer repeats the request's function unless Error overwrites it with 0.
        outCmd = cmd;
        // Tested before the function, so with --error a clock write does not move the clock.
        if (FOptions.Error >= 0) return Error(static_cast<std::uint8_t>(FOptions.Error), outCmd, out);
        switch (cmd) {
            case 1:
            case 62:
            case 7: {
                if (d.size() != 4) return Error(3, outCmd, out);
                // The top byte is widened to unsigned first; shifted as an int, a value of 0x80 or
                // more would run into the sign bit.
                const std::uint32_t mask =
                    d[0] | d[1] << 8 | d[2] << 16 | static_cast<std::uint32_t>(d[3]) << 24;
                // Entries follow in rising channel order with no channel number, so the client
                // must pair them with its own mask. Mask 05 00 00 00 gives channels 1 and 3, which
                // is 16 data bytes for a pulse current-value request. An empty mask gives an
                // answer without data.
                for (int i = 1; i <= 32; ++i)
                    if (mask & (1u << (i - 1))) Entry(cmd, i, out);
                return true;
            }
            case 4: {
                const std::tm t = Clock();
                // tm_year counts from 1900 and the meter sends years since 2000: 2024 is 124 and
                // goes out as 24.
                out = {static_cast<std::uint8_t>(t.tm_year - 100), static_cast<std::uint8_t>(t.tm_mon + 1),
                       static_cast<std::uint8_t>(t.tm_mday),       static_cast<std::uint8_t>(t.tm_hour),
                       static_cast<std::uint8_t>(t.tm_min),        static_cast<std::uint8_t>(t.tm_sec)};
                return true;
            }
            case 5: {
                if (d.size() != 6) return Error(3, outCmd, out);
                std::tm t{};
                t.tm_year = d[0] + 100;
                t.tm_mon = d[1] - 1;
                t.tm_mday = d[2];
                t.tm_hour = d[3];
                t.tm_min = d[4];
                t.tm_sec = d[5];
                t.tm_isdst = -1;
                // The day is held to 1-31 without regard to the month. Nothing is changed unless
                // all six fields pass.
                const bool valid =
                    d[1] >= 1 && d[1] <= 12 && d[2] >= 1 && d[2] <= 31 && d[3] < 24 && d[4] < 60 && d[5] < 60;
                if (valid) {
                    // Stores the distance to the host's clock rather than setting that clock. A
                    // write of 12:05:00 at 12:00:00 gives 300, and Clock keeps running from there.
                    FOffset = std::mktime(&t) - std::time(nullptr);
                    std::printf("%s: clock %04d-%02u-%02u %02u:%02u:%02u\n", FOptions.Name.c_str(),
                                2000 + d[0], d[1], d[2], d[3], d[4], d[5]);
                    std::fflush(stdout);
                }
                // A refused date is still answered under function 5, with a first byte of 0, and
                // not as an error frame.
                out = {static_cast<std::uint8_t>(valid ? 1 : 0), 0, 0, 0};
                return true;
            }
            case 10:
                if (d.size() != 2) return Error(3, outCmd, out);
                // The sub-function is sent low byte first: 05 00 is 5.
                return Settings(static_cast<std::uint16_t>(d[0] | d[1] << 8), outCmd, out);
            default:
                return Error(1, outCmd, out);
        }
    }

private:
    // Returns true because an error is an answer too, and lets callers leave with one return.
    // Assigning out throws away data gathered so far.
    static bool Error(std::uint8_t code, std::uint8_t& outCmd, std::vector<std::uint8_t>& out) {
        outCmd = 0;
        out = {code};
        return true;
    }

    std::tm Clock() const {
        const std::time_t now = std::time(nullptr) + FOffset;
        std::tm t{};
        localtime_r(&now, &t);
        return t;
    }

    void Entry(std::uint8_t cmd, int channel, std::vector<std::uint8_t>& out) const {
        // Weights do not depend on the model: channel 3 gives 0.03.
        if (cmd == 7) return PutFloat(out, 0.01f * static_cast<float>(channel));
        switch (FOptions.Model) {
            case TModel::Pulse:
                // Current values and averages differ for the same channel, so a client that mixes
                // them up is noticed: channel 2 reads 200.5 now and 0.5 on average.
                return PutDouble(out, cmd == 62 ? 0.25 * channel : 100.0 * channel + 0.5);
            case TModel::WaterCounter:
                return PutFloat(out, channel == 1 ? 12.5f : channel == 2 ? 0.75f : 0.0f);
            default: {
                // Heat meters: temperatures, power, energy, volume, flow, pulse inputs, working hours.
                static const std::map<int, float> values = {
                    {3, 55.5f}, {4, 40.25f}, {5, 15.25f}, {6, 0.125f}, {7, 1234.5f}, {8, 567.25f},
                    {9, 1.5f},  {10, 10.5f}, {11, 11.5f}, {12, 12.5f}, {13, 13.5f},  {14, 1.25f}};
                // The one heat-meter entry sent as an integer; it has to be caught before the
                // float table, which would answer 0.
                if (channel == 20) return PutLong(out, 4321);
                const auto it = values.find(channel);
                return PutFloat(out, it == values.end() ? 0.0f : it->second);
            }
        }
    }

    bool Settings(std::uint16_t sub, std::uint8_t& outCmd, std::vector<std::uint8_t>& out) const {
        // Starts from empty because an empty out is the sign, after the switch, that the model has
        // no such sub-function.
        out.clear();
        switch (FOptions.Model) {
            case TModel::Pulse:
                if (sub == 1) out = {1, 0};
                if (sub == 3) PutFloat(out, 100.0f);
                if (sub == 4) PutFloat(out, 50.0f);
                if (sub == 5) out = {0x0A, 0x01};
                if (sub == 6) out = {0x04};
                break;
            case TModel::WaterCounter:
                if (sub == 0) out = {0x34, 0x12};
                if (sub == 1) PutLong(out, static_cast<std::uint32_t>(FOptions.Id));
                if (sub == 2) out = {0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04, 0x05};
                if (sub == 3) out = {0x00};
                if (sub == 16) out = {0x05, 0x00};
                break;
            default:
                if (sub == 5) out = {0x0B, 0x02};
                if (sub == 12) PutLong(out, 8760);
                break;
        }
        // Must come before the resize, which would turn an unknown sub-function into eight zero
        // bytes.
        if (out.empty()) return Error(4, outCmd, out);
        // Shorter settings are filled up with zeros at the end: 0A 01 becomes 0A 01 00 00 00 00 00
        // 00.
        out.resize(8, 0);
        return true;
    }

    TOptions FOptions;
    // Seconds added to the host's time; 0 until a valid clock write.
    std::time_t FOffset = 0;
};

// The order of steps decides what a fault looks like. The address and packet identifier are
// altered before the CRC is taken, so those frames arrive with a matching checksum and a client
// must compare the fields to notice. The other faults come after it and damage the finished frame.
TLineBytes Frame(const TOptions& o, std::uint8_t cmd, const std::vector<std::uint8_t>& data,
                 std::uint16_t packetId) {
    std::vector<std::uint8_t> frame = Address(o.Id);
    // Flips the lowest bit of the last digit: 00 00 12 34 goes out as 00 00 12 35.
    if (o.Fault == TFault::WrongAddress) frame[3] ^= 0x01;
    frame.push_back(cmd);
    // The 10 is 4 address bytes, function, length, 2 identifier bytes and 2 of CRC: 4 data bytes
    // make 14.
    frame.push_back(static_cast<std::uint8_t>(data.size() + 10));
    frame.insert(frame.end(), data.begin(), data.end());
    if (o.OtherId) packetId = static_cast<std::uint16_t>(packetId + 7);
    frame.push_back(static_cast<std::uint8_t>(packetId & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(packetId >> 8));
    const std::uint16_t crc = Crc(frame);
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    if (o.Fault == TFault::BadChecksum) frame.back() ^= 0x5A;
    if (o.Fault == TFault::Truncated) frame.pop_back();
    // The length byte was written earlier and does not count this one, so it trails the frame.
    if (o.ExtraByte) frame.push_back(0x00);
    return frame;
}

}  // namespace

int main(int argc, char** argv) {
    TOptions o;
    const auto ownOption = [&](std::string_view name, std::string_view value) -> std::optional<bool> {
        if (name == "--model") {
            if (value == "pulse")
                o.Model = TModel::Pulse;
            else if (value == "v4")
                o.Model = TModel::V4;
            else if (value == "sanext")
                o.Model = TModel::Sanext;
            else if (value == "wc")
                o.Model = TModel::WaterCounter;
            else
                return false;
            return true;
        }
        if (name == "--id") return orvik::sim::ReadNumber(value, 0, 99999999, o.Id);
        if (name == "--tcp") return orvik::sim::ReadNumber(value, 0, 65535, o.TcpPort);
        if (name == "--error") return orvik::sim::ReadNumber(value, 0, 255, o.Error);
        if (name == "--name") {
            o.Name = value;
            return true;
        }
        // These two values are taken here because they set flags; other --fault values fall
        // through to nullopt.
        if (name == "--fault" && (value == "otherid" || value == "extrabyte")) {
            (value == "otherid" ? o.OtherId : o.ExtraByte) = true;
            return true;
        }
        return std::nullopt;
    };
    if (!orvik::sim::ParseOptionPairs(argc, argv, o.Seconds, o.Fault, ownOption)) {
        std::fputs(Usage, stderr);
        return 2;
    }
    TMeter meter(o);
    const std::vector<std::uint8_t> own = Address(o.Id);
    const orvik::sim::TLineHandler handler = [&](TLineBytes& buffer) {
        std::vector<TLineBytes> answers;
        // The length is the sixth byte, so nothing can be judged with fewer. Each turn either
        // removes bytes or leaves the loop, so it ends.
        while (buffer.size() >= 6) {
            const std::size_t length = buffer[5];
            // A length no request can have means we are not at a frame start.
            if (length < 10 || length > 200) {
                buffer.erase(buffer.begin());
                continue;
            }
            // The rest has yet to arrive; the bytes stay in buffer for a later call.
            if (buffer.size() < length) break;
            const std::vector<std::uint8_t> body(buffer.begin(),
                                                 buffer.begin() + static_cast<long>(length) - 2);
            const std::uint16_t crc =
                static_cast<std::uint16_t>(buffer[length - 2] | buffer[length - 1] << 8);
            // Drops one byte, not the claimed length: that length may itself be noise, and a real
            // frame may start inside it.
            if (Crc(body) != crc) {
                buffer.erase(buffer.begin());
                continue;
            }
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(length));
            // A valid frame for another meter is removed whole and gets no answer, so meters can
            // share a line.
            if (!std::equal(own.begin(), own.end(), body.begin())) continue;
            // body ends before the CRC, so these are its last two bytes: 6 and 7 for a frame of
            // 10.
            const std::uint16_t packetId =
                static_cast<std::uint16_t>(body[length - 4] | body[length - 3] << 8);
            // What lies between the 6 head bytes and the identifier: empty at length 10, a 4-byte
            // mask at 14. The minimum length checked above keeps the range from turning negative.
            const std::vector<std::uint8_t> data(body.begin() + 6, body.end() - 2);
            std::uint8_t cmd = 0;
            std::vector<std::uint8_t> out;
            // Serve runs before the silence test, so an unanswered clock write still sets the
            // clock and prints its line.
            if (!meter.Serve(body[4], data, cmd, out) || o.Fault == TFault::Silence) continue;
            answers.push_back(Frame(o, cmd, out, packetId));
        }
        return answers;
    };
    return orvik::sim::ServeOneClientOrPty(o.Name, o.TcpPort, o.Seconds, handler);
}
