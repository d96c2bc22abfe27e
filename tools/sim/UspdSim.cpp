// Test and demo simulator of a USPD data concentrator speaking UPI, built from the wire frames alone.
//   orvik-uspd-sim [--port N | --pty] [--id N] [--longest N] [--password TEXT] [--seconds N]
//                  [--value METER:PARAM=X]... [--counter CHANNEL=X]...
//                  [--status N --status-func F] [--fault NAME [--fault-func F]]
//                  [--channels N] [--tariffs N] [--max-devices N] [--devices N]
//                  [--type ID=NAME]... [--meter NUM:TYPE:SERIAL:NET:CHANNELS:MASK]...
//                  [--channel NUM:METER:NAME]... [--late]
// By default TCP on 127.0.0.1 (--port 0 picks a free port); --pty serves a new pseudo-terminal.
// The first line on stdout names the port or the pty; every request is reported as
// "uspd-sim: request FFFF cc N" (function in hexadecimal, control code in decimal).
// Requests: 55, address, length (2, big-endian), function (2, big-endian), body, control code
// (2, low byte first), CRC-16/MODBUS (low byte first). Answers: C3, address, length, function,
// body, status, minute, hour, day, month, year - 2000, the request's control code, CRC.
// Functions: 00D0 information (82 bytes, longest answer --longest), 00E0 password (with
// --password every other function answers status 4 until the right one came, a wrong one gets 7;
// without it status 0), 0001 date and time, 00F1 current values of a meter (one float a set mask
// bit), 0040/0042/0080 counter values and 0085 counter values from reset with a stamp per channel;
// any other function gets status 3. Floats are big-endian IEEE singles; unset current values read
// meter * 100 + parameter + 0.5, unset counters channel * 10 + data index + tariff / 10.
// --status N answers status N (empty body) to function F; --fault spoils the answers to F (every
// function without --fault-func): silence, crc, address, truncate, control, length, function.
// The configuration lists: 00D1 meter types (18-byte records: identifier, 16-byte name), 00D2 meters
// (64-byte records: number, type, serial, network number, channel count at 0, 2, 4, 8, 10, the
// 8-byte parameter mask at 24), 00D3 measuring channels (52-byte records: number, meter, 32-byte name
// at 20); each request names its first entry (from 1) and a count, entries in the order given. Names
// go out in Windows-1251, numbers and the mask (16 hexadecimal digits) big-endian. The counts of
// the information answer are --channels (16), --tariffs (4), --max-devices (64), --devices (2).
// --late holds every answer back until the next request has come, then sends it.

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/sim/PtyServe.h"

namespace {

using TBytes = std::vector<std::uint8_t>;
using orvik::sim::ParseLong;

constexpr const char* Usage =
    "usage: orvik-uspd-sim [--port N | --pty] [--id N] [--longest N] [--password TEXT] [--seconds N] "
    "[--value METER:PARAM=X]... [--counter CHANNEL=X]... [--status N --status-func F] "
    "[--fault silence|crc|address|truncate|control|length|function [--fault-func F]] "
    "[--channels N] [--tariffs N] [--max-devices N] [--devices N] [--type ID=NAME]... "
    "[--meter NUM:TYPE:SERIAL:NET:CHANNELS:MASK]... [--channel NUM:METER:NAME]... [--late]\n";

enum class TFault { None, Silence, Crc, Address, Truncate, Control, Length, Function };

struct TMeter {
    unsigned Number = 0, Type = 0, Net = 0, Channels = 0;
    std::uint32_t Serial = 0;
    std::uint64_t Mask = 0;
};

struct TMeasuringChannel {
    unsigned Number = 0, Meter = 0;
    std::string Name;
};

struct TOptions {
    int Port = 0;
    bool Pty = false;
    int Id = 1;
    int Longest = 56;
    std::optional<std::string> Password;
    long Seconds = 0;
    std::map<std::pair<int, int>, float> Values;
    std::map<int, float> Counters;
    std::optional<int> Status;
    int StatusFunc = -1;
    TFault Fault = TFault::None;
    int FaultFunc = -1;  // -1: every function
    unsigned Channels = 16, Tariffs = 4, MaxDevices = 64, Devices = 2;
    std::vector<std::pair<unsigned, std::string>> Types;
    std::vector<TMeter> Meters;
    std::vector<TMeasuringChannel> MeasuringChannels;
    bool Late = false;
};

// The fields of "A:B:C" split at the colons, at most `most` of them (the last keeps any colons).
std::vector<std::string> SplitFields(const std::string& text, std::size_t most) {
    std::vector<std::string> out;
    std::size_t from = 0;
    while (out.size() + 1 < most) {
        const auto colon = text.find(':', from);
        if (colon == std::string::npos) break;
        out.push_back(text.substr(from, colon - from));
        from = colon + 1;
    }
    out.push_back(text.substr(from));
    return out;
}

std::optional<std::uint64_t> ParseMask(const std::string& text) {
    if (text.empty() || text.size() > 16) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        const int d = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
        if (d < 0) return std::nullopt;
        v = v << 4 | static_cast<unsigned>(d);
    }
    return v;
}

// The name in Windows-1251, cut or zero-padded to size bytes.
std::vector<std::uint8_t> Cp1251(const std::string& text, std::size_t size) {
    std::vector<std::uint8_t> out(size, 0);
    iconv_t cd = iconv_open("CP1251", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return out;
    std::string in = text;
    std::vector<char> buffer(text.size() + 1, 0);
    char* src = in.data();
    char* dst = buffer.data();
    std::size_t left = in.size(), room = buffer.size();
    iconv(cd, &src, &left, &dst, &room);
    iconv_close(cd);
    const std::size_t n = std::min(size, static_cast<std::size_t>(dst - buffer.data()));
    std::memcpy(out.data(), buffer.data(), n);
    return out;
}

std::optional<long> ParseNumber(std::string_view text, long high) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        long v = 0;
        for (char c : text.substr(2)) {
            const int d = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
            if (d < 0 || v > high) return std::nullopt;
            v = v * 16 + d;
        }
        return v <= high ? std::optional<long>(v) : std::nullopt;
    }
    return ParseLong(text, 0, high);
}

std::optional<TOptions> ParseOptions(int argc, char** argv) {
    TOptions o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view name = argv[i];
        if (name == "--pty" || name == "--late") {
            (name == "--pty" ? o.Pty : o.Late) = true;
            continue;
        }
        if (i + 1 >= argc) return std::nullopt;
        const std::string_view value = argv[++i];
        std::optional<long> n;
        if (name == "--port" && (n = ParseNumber(value, 65535))) {
            o.Port = static_cast<int>(*n);
        } else if (name == "--id" && (n = ParseNumber(value, 255))) {
            o.Id = static_cast<int>(*n);
        } else if (name == "--longest" && (n = ParseNumber(value, 65535))) {
            o.Longest = static_cast<int>(*n);
        } else if (name == "--password") {
            o.Password = std::string(value);
        } else if (name == "--seconds" && (n = ParseNumber(value, 1000000))) {
            o.Seconds = *n;
        } else if (name == "--status" && (n = ParseNumber(value, 255))) {
            o.Status = static_cast<int>(*n);
        } else if (name == "--status-func" && (n = ParseNumber(value, 65535))) {
            o.StatusFunc = static_cast<int>(*n);
        } else if (name == "--fault-func" && (n = ParseNumber(value, 65535))) {
            o.FaultFunc = static_cast<int>(*n);
        } else if ((name == "--channels" || name == "--tariffs" || name == "--max-devices" ||
                    name == "--devices") &&
                   (n = ParseNumber(value, 65535))) {
            (name == "--channels"      ? o.Channels
             : name == "--tariffs"     ? o.Tariffs
             : name == "--max-devices" ? o.MaxDevices
                                       : o.Devices) = static_cast<unsigned>(*n);
        } else if (name == "--type") {
            const std::string text(value);
            const auto eq = text.find('=');
            if (eq == std::string::npos) return std::nullopt;
            const auto id = ParseNumber(std::string_view(text).substr(0, eq), 65535);
            if (!id) return std::nullopt;
            o.Types.emplace_back(static_cast<unsigned>(*id), text.substr(eq + 1));
        } else if (name == "--meter") {
            const auto f = SplitFields(std::string(value), 6);
            if (f.size() != 6) return std::nullopt;
            TMeter m;
            std::optional<long> number, type, serial, net, channels;
            const auto mask = ParseMask(f[5]);
            if (!(number = ParseNumber(f[0], 65535)) || !(type = ParseNumber(f[1], 65535)) ||
                !(serial = ParseNumber(f[2], 0xFFFFFFFFL)) || !(net = ParseNumber(f[3], 65535)) ||
                !(channels = ParseNumber(f[4], 65535)) || !mask)
                return std::nullopt;
            m.Number = static_cast<unsigned>(*number);
            m.Type = static_cast<unsigned>(*type);
            m.Serial = static_cast<std::uint32_t>(*serial);
            m.Net = static_cast<unsigned>(*net);
            m.Channels = static_cast<unsigned>(*channels);
            m.Mask = *mask;
            o.Meters.push_back(m);
        } else if (name == "--channel") {
            const auto f = SplitFields(std::string(value), 3);
            if (f.size() != 3) return std::nullopt;
            const auto number = ParseNumber(f[0], 65535), meter = ParseNumber(f[1], 65535);
            if (!number || !meter) return std::nullopt;
            o.MeasuringChannels.push_back(
                {static_cast<unsigned>(*number), static_cast<unsigned>(*meter), f[2]});
        } else if (name == "--fault") {
            static const std::map<std::string_view, TFault> faults{
                {"silence", TFault::Silence},   {"crc", TFault::Crc},         {"address", TFault::Address},
                {"truncate", TFault::Truncate}, {"control", TFault::Control}, {"length", TFault::Length},
                {"function", TFault::Function}};
            const auto it = faults.find(value);
            if (it == faults.end()) return std::nullopt;
            o.Fault = it->second;
        } else if (name == "--value" || name == "--counter") {
            const std::string text(value);
            const auto eq = text.find('=');
            if (eq == std::string::npos) return std::nullopt;
            const float x = std::strtof(text.c_str() + eq + 1, nullptr);
            if (name == "--counter") {
                const auto channel = ParseNumber(std::string_view(text).substr(0, eq), 65535);
                if (!channel) return std::nullopt;
                o.Counters[static_cast<int>(*channel)] = x;
            } else {
                const auto colon = text.find(':');
                if (colon == std::string::npos || colon > eq) return std::nullopt;
                const auto meter = ParseNumber(std::string_view(text).substr(0, colon), 65535);
                const auto param = ParseNumber(std::string_view(text).substr(colon + 1, eq - colon - 1), 64);
                if (!meter || !param) return std::nullopt;
                o.Values[{static_cast<int>(*meter), static_cast<int>(*param)}] = x;
            }
        } else {
            return std::nullopt;
        }
    }
    return o;
}

std::uint16_t Crc16(const std::uint8_t* data, std::size_t size) {
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

unsigned Get16(const TBytes& b, std::size_t at) {
    return static_cast<unsigned>(b[at] << 8 | b[at + 1]);
}

void Put16(TBytes& out, unsigned v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

void PutFloat(TBytes& out, float x) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &x, sizeof bits);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(bits >> shift));
}

std::tm LocalNow() {
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    return t;
}

class TUspd {
public:
    explicit TUspd(const TOptions& o) : FOptions(o), FOpen(!o.Password) {}

    // The answer to one whole, CRC-checked request; empty for silence.
    TBytes Answer(const TBytes& request) {
        if (request[1] != FOptions.Id) return {};
        const unsigned func = Get16(request, 4);
        const TBytes body(request.begin() + 6, request.end() - 4);
        std::printf("uspd-sim: request %04X cc %u\n", func,
                    static_cast<unsigned>(request[request.size() - 4] | request[request.size() - 3] << 8));
        std::fflush(stdout);
        std::uint8_t status = 0;
        TBytes data;
        if (FOptions.Status && (FOptions.StatusFunc < 0 || FOptions.StatusFunc == static_cast<int>(func))) {
            status = static_cast<std::uint8_t>(*FOptions.Status);
        } else if (func == 0x00E0) {
            status = Password(body);
        } else if (!FOpen && func != 0x00D0) {
            status = 4;
        } else if (!Body(func, body, data)) {
            status = 3;
        }
        TBytes out{0xC3, static_cast<std::uint8_t>(FOptions.Id), 0, 0};
        Put16(out, func);
        if (status == 0 || status == 1) out.insert(out.end(), data.begin(), data.end());
        const std::tm t = LocalNow();
        out.push_back(status);
        for (int part : {t.tm_min, t.tm_hour, t.tm_mday, t.tm_mon + 1, t.tm_year - 100})
            out.push_back(static_cast<std::uint8_t>(part));
        out.push_back(request[request.size() - 4]);
        out.push_back(request[request.size() - 3]);
        out.resize(out.size() + 2);
        return Spoil(func, std::move(out));
    }

private:
    std::uint8_t Password(const TBytes& body) {
        if (!FOptions.Password) return 0;
        TBytes expected(8, 0);
        for (std::size_t i = 0; i < FOptions.Password->size() && i < 8; ++i)
            expected[i] = static_cast<std::uint8_t>((*FOptions.Password)[i]);
        if (body != expected) return 7;
        FOpen = true;
        return 6;
    }

    bool Body(unsigned func, const TBytes& body, TBytes& out) {
        switch (func) {
            case 0x00D0: {
                out.assign(82, 0);
                const std::string info = "SEM-3 simulator", object = "Test object";
                std::memcpy(out.data(), info.data(), info.size());
                std::memcpy(out.data() + 32, object.data(), object.size());
                const std::uint32_t serial = 123456;
                for (int i = 0; i < 4; ++i) out[64 + i] = static_cast<std::uint8_t>(serial >> (24 - 8 * i));
                const unsigned counts[] = {1,
                                           FOptions.Channels,
                                           1,
                                           FOptions.Tariffs,
                                           FOptions.MaxDevices,
                                           FOptions.Devices,
                                           static_cast<unsigned>(FOptions.Longest)};
                for (std::size_t i = 0; i < 7; ++i) {
                    out[68 + 2 * i] = static_cast<std::uint8_t>(counts[i] >> 8);
                    out[69 + 2 * i] = static_cast<std::uint8_t>(counts[i] & 0xFF);
                }
                return true;
            }
            case 0x0001: {
                const std::tm t = LocalNow();
                for (int part : {t.tm_sec, t.tm_min, t.tm_hour, t.tm_mday, t.tm_mon + 1, t.tm_year - 100})
                    out.push_back(static_cast<std::uint8_t>(part));
                return true;
            }
            case 0x00F1: {
                if (body.size() != 14) return false;
                const int meter = static_cast<int>(Get16(body, 0));
                for (int bit = 0; bit < 64; ++bit) {
                    if (!(body[13 - bit / 8] & (1u << (bit % 8)))) continue;
                    const auto it = FOptions.Values.find({meter, bit + 1});
                    PutFloat(out, it != FOptions.Values.end() ? it->second : meter * 100.0f + bit + 1 + 0.5f);
                }
                return true;
            }
            case 0x0040:
            case 0x0042:
            case 0x0080:
            case 0x0085: {
                const bool fromReset = func == 0x0085;
                if (body.size() != (fromReset ? 6u : 8u)) return false;
                const unsigned first = Get16(body, 0), count = Get16(body, 2);
                const unsigned index = fromReset ? 0 : Get16(body, 4);
                const unsigned tariff = body[fromReset ? 4 : 6];
                for (unsigned c = first; c < first + count; ++c) {
                    const auto it = FOptions.Counters.find(static_cast<int>(c));
                    const float x =
                        it != FOptions.Counters.end() ? it->second : c * 10.0f + index + tariff / 10.0f;
                    if (fromReset) {
                        const std::tm t = LocalNow();
                        for (int part :
                             {t.tm_sec, t.tm_min, t.tm_hour, t.tm_mday, t.tm_mon + 1, t.tm_year - 100})
                            out.push_back(static_cast<std::uint8_t>(part));
                    }
                    PutFloat(out, x);
                }
                return true;
            }
            case 0x00D1:
            case 0x00D2:
            case 0x00D3: {
                if (body.size() != 4) return false;
                const unsigned first = Get16(body, 0), count = Get16(body, 2);
                const std::size_t size = func == 0x00D1   ? FOptions.Types.size()
                                         : func == 0x00D2 ? FOptions.Meters.size()
                                                          : FOptions.MeasuringChannels.size();
                for (std::size_t k = first; k < std::size_t{first} + count && k <= size; ++k) {
                    if (k == 0) continue;
                    if (func == 0x00D1) TypeRecord(FOptions.Types[k - 1], out);
                    if (func == 0x00D2) MeterRecord(FOptions.Meters[k - 1], out);
                    if (func == 0x00D3) ChannelRecord(FOptions.MeasuringChannels[k - 1], out);
                }
                return true;
            }
            default:
                return false;
        }
    }

    static void TypeRecord(const std::pair<unsigned, std::string>& type, TBytes& out) {
        Put16(out, type.first);
        const auto name = Cp1251(type.second, 16);
        out.insert(out.end(), name.begin(), name.end());
    }

    static void MeterRecord(const TMeter& m, TBytes& out) {
        TBytes r;
        Put16(r, m.Number);
        Put16(r, m.Type);
        Put16(r, m.Serial >> 16);
        Put16(r, m.Serial & 0xFFFF);
        Put16(r, m.Net);
        Put16(r, m.Channels);
        r.resize(24, 0);
        for (int shift = 56; shift >= 0; shift -= 8) r.push_back(static_cast<std::uint8_t>(m.Mask >> shift));
        r.resize(64, 0);
        out.insert(out.end(), r.begin(), r.end());
    }

    static void ChannelRecord(const TMeasuringChannel& c, TBytes& out) {
        TBytes r;
        Put16(r, c.Number);
        Put16(r, c.Meter);
        r.resize(20, 0);
        const auto name = Cp1251(c.Name, 32);
        r.insert(r.end(), name.begin(), name.end());
        out.insert(out.end(), r.begin(), r.end());
    }

    TBytes Spoil(unsigned func, TBytes out) {
        const bool spoil = FOptions.Fault != TFault::None &&
                           (FOptions.FaultFunc < 0 || FOptions.FaultFunc == static_cast<int>(func));
        const TFault fault = spoil ? FOptions.Fault : TFault::None;
        if (fault == TFault::Silence) return {};
        if (fault == TFault::Address) out[1] = static_cast<std::uint8_t>(FOptions.Id + 1);
        if (fault == TFault::Function) out[5] ^= 0x01;
        if (fault == TFault::Control) out[out.size() - 4] ^= 0x01;
        const unsigned length = static_cast<unsigned>(out.size()) + (fault == TFault::Length ? 1 : 0);
        out[2] = static_cast<std::uint8_t>(length >> 8);
        out[3] = static_cast<std::uint8_t>(length & 0xFF);
        const std::uint16_t crc = Crc16(out.data(), out.size() - 2);
        out[out.size() - 2] = static_cast<std::uint8_t>(crc & 0xFF);
        out[out.size() - 1] = static_cast<std::uint8_t>(crc >> 8);
        if (fault == TFault::Crc) out.back() ^= 0xFF;
        if (fault == TFault::Truncate) out.resize(out.size() - 5);
        return out;
    }

    const TOptions& FOptions;
    bool FOpen;
};

// Takes whole requests out of a stream; bytes that start no request are dropped one by one.
std::vector<TBytes> TakeRequests(TBytes& in) {
    std::vector<TBytes> out;
    while (!in.empty()) {
        if (in[0] != 0x55) {
            in.erase(in.begin());
            continue;
        }
        if (in.size() < 4) break;
        const std::size_t length = Get16(in, 2);
        if (length < 10 || length > 1024) {
            in.erase(in.begin());
            continue;
        }
        if (in.size() < length) break;
        const std::uint16_t crc = Crc16(in.data(), length - 2);
        if (in[length - 2] != (crc & 0xFF) || in[length - 1] != (crc >> 8)) {
            in.erase(in.begin());
            continue;
        }
        out.emplace_back(in.begin(), in.begin() + static_cast<long>(length));
        in.erase(in.begin(), in.begin() + static_cast<long>(length));
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = ParseOptions(argc, argv);
    if (!options) {
        std::fputs(Usage, stderr);
        return 2;
    }
    TUspd uspd(*options);
    std::optional<TBytes> held;  // --late: the answer that waits for the next request
    const orvik::sim::TLineHandler handler = [&](TBytes& in) {
        std::vector<TBytes> replies;
        for (const TBytes& request : TakeRequests(in)) {
            TBytes reply = uspd.Answer(request);
            if (options->Late) {
                if (held && !held->empty()) replies.push_back(std::move(*held));
                held = std::move(reply);
                continue;
            }
            if (!reply.empty()) replies.push_back(std::move(reply));
        }
        return replies;
    };
    return orvik::sim::ServeLoopbackOrPty("uspd-sim",
                                          options->Pty ? std::nullopt : std::optional<long>(options->Port),
                                          options->Seconds, handler);
}
