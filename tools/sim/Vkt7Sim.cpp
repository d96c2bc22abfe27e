// Test and demo simulator: a VKT-7 heat meter on a new pseudo-terminal or on 127.0.0.1.
//   orvik-vkt7-sim [--id N] [--addr simple|ffff|ext] [--extid N] [--seconds N] [--name TEXT]
//                  [--tcp PORT]
//                  [--fault none|silence|badcrc|wrongaddr|truncated|exception|badcount]
// Requests are Modbus RTU frames (number, function, register, count 0, for function 16 a byte
// count and data, CRC-16/Modbus low first), behind FF FF (--addr ffff) or one prefix byte
// (--addr ext; only frames whose prefix is --extid are answered, and the answers carry it).
// Function 16: 0x3FFF with CC 80 00 00 00 starts the session; 0x3FFD selects the data kind (6
// properties, 4 current, 5 integral); 0x3FFF otherwise takes a list of 6-byte items (number,
// 00 00 40, 16-bit word): properties after kind 6, elements otherwise. The echo is number,
// function, register, count. Function 3: 0x3FFE reads the version (174 bytes) right after the
// start, the decimals of the listed properties (3 bytes each) after kind 6, and the listed
// elements' values with quality C0 and state 00 after kind 4 or 5; 0x3FFC the elements present
// with their sizes; 0x3FF9 the device information (16 bytes), 0x3FF6 the archive dates (12 bytes)
// and 0x3FFB the clock (8 bytes). Every received frame is printed as "<name>: frame XX XX ...".
// Faults: badcrc spoils the CRC, wrongaddr answers as the next number, truncated drops the last
// byte; exception (function | 0x80, code 2) and badcount (one byte more than the values) hit the
// value reads only.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "tools/sim/PtyServe.h"

namespace {

using orvik::sim::TFault;
using orvik::sim::TLineBytes;

constexpr const char* Usage =
    "usage: orvik-vkt7-sim [--id N] [--addr simple|ffff|ext] [--extid N] [--seconds N] [--name TEXT] "
    "[--tcp PORT] [--fault none|silence|badcrc|wrongaddr|truncated|exception|badcount]\n";

enum class TAddr { Simple, FFFF, Ext };

struct TOptions {
    long Id = 1;
    TAddr Addr = TAddr::Simple;
    long ExtId = 1;
    long Seconds = 0;
    TFault Fault = TFault::None;
    bool Exception = false;
    bool BadCount = false;
    std::string Name = "vkt7-sim";
    long TcpPort = -1;
};

std::uint16_t Crc(const TLineBytes& bytes, std::size_t from, std::size_t to) {
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = from; i < to; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

// Elements present: size and raw value (already scaled by the property's decimals).
struct TElement {
    std::uint16_t Size;
    std::int64_t Raw;
};
const std::map<std::uint8_t, TElement> kElements = {
    {0, {2, 2150}},   {1, {2, 1500}},   {2, {2, 500}},  {9, {4, 612}},    {10, {4, 598}},   {14, {2, 650}},
    {19, {4, 12500}}, {20, {4, 11875}}, {77, {1, '*'}}, {3, {4, 123456}}, {4, {4, 654321}}, {6, {4, 98765}},
    {11, {4, 4321}},  {12, {4, 777}},   {17, {4, 100}}, {18, {4, 3}},
};
// Decimals of a property.
std::uint8_t Decimals(std::uint8_t property) {
    static const std::map<std::uint8_t, std::uint8_t> table = {{57, 2}, {58, 3}, {59, 3},
                                                               {60, 3}, {61, 2}, {62, 2}};
    const auto it = table.find(property);
    return it == table.end() ? 1 : it->second;
}

class TMeter {
public:
    explicit TMeter(const TOptions& o) : FOptions(o) {}

    // The answer frame without prefix and CRC; false for no answer.
    bool Serve(const TLineBytes& f, TLineBytes& out) {
        const std::uint8_t fnc = f[1];
        const std::uint16_t reg = static_cast<std::uint16_t>(f[2] << 8 | f[3]);
        const auto id =
            static_cast<std::uint8_t>(FOptions.Fault == TFault::WrongAddress ? FOptions.Id + 1 : FOptions.Id);
        if (fnc == 16) {
            const std::size_t count = f.size() == 13 ? 0 : std::min<std::size_t>(f[6], f.size() - 9);
            const TLineBytes data(f.begin() + 7, f.begin() + 7 + static_cast<long>(count));
            if (reg == 0x3FFF && f.size() == 13 && f[6] == 0xCC && f[7] == 0x80) {
                FKind = 0;
                FSession = true;
            } else if (reg == 0x3FFD && !data.empty()) {
                FKind = data[0];
            } else if (reg == 0x3FFF) {
                (FKind == 6 ? FProperties : FList).clear();
                for (std::size_t i = 0; i + 6 <= data.size(); i += 6)
                    (FKind == 6 ? FProperties : FList).push_back(data[i]);
            }
            out = {id, 16, f[2], f[3], 0, 0};
            return true;
        }
        TLineBytes d;
        bool values = false;
        switch (reg) {
            case 0x3FFE:
                if (FKind == 0) {
                    d.assign(174, 0);
                    d[61] = 0x23;  // the server version (frame byte 64)
                } else if (FKind == 6) {
                    for (const std::uint8_t p : FProperties) d.insert(d.end(), {Decimals(p), 0, 0});
                } else {
                    values = true;
                    for (const std::uint8_t e : FList) {
                        const auto it = kElements.find(e);
                        const TElement el = it == kElements.end() ? TElement{4, 0} : it->second;
                        for (int i = 0; i < el.Size; ++i)
                            d.push_back(
                                static_cast<std::uint8_t>(static_cast<std::uint64_t>(el.Raw) >> (8 * i)));
                        d.insert(d.end(), {0xC0, 0x00});
                    }
                }
                break;
            case 0x3FFC:
                for (const auto& [number, el] : kElements)
                    d.insert(d.end(), {number, 0, 0, 0x40, static_cast<std::uint8_t>(el.Size & 0xFF),
                                       static_cast<std::uint8_t>(el.Size >> 8)});
                break;
            case 0x3FF9:
                d = {0x23, 0x00, 0x01, 0x00, 0x02, 'V', 'K',
                     'T',  '-',  '7',  0,    0,    0,   static_cast<std::uint8_t>(FOptions.Id),
                     26,   3};
                break;
            case 0x3FF6:
                d = {1, 1, 26, 0, 0, 0, 0, 0, 1, 1, 26, 0};
                break;
            case 0x3FFB: {
                const std::time_t now = std::time(nullptr);
                std::tm t{};
                localtime_r(&now, &t);
                d = {static_cast<std::uint8_t>(t.tm_mday),
                     static_cast<std::uint8_t>(t.tm_mon + 1),
                     static_cast<std::uint8_t>(t.tm_year - 100),
                     static_cast<std::uint8_t>(t.tm_hour),
                     static_cast<std::uint8_t>(t.tm_min),
                     static_cast<std::uint8_t>(t.tm_sec),
                     0,
                     0};
                break;
            }
            default:
                out = {id, static_cast<std::uint8_t>(fnc | 0x80), 2};
                return true;
        }
        if (values && FOptions.Exception) {
            out = {id, static_cast<std::uint8_t>(fnc | 0x80), 2};
            return true;
        }
        if (values && FOptions.BadCount) d.push_back(0);
        out = {id, 3, static_cast<std::uint8_t>(d.size())};
        out.insert(out.end(), d.begin(), d.end());
        return true;
    }

private:
    TOptions FOptions;
    bool FSession = false;
    std::uint8_t FKind = 0;
    std::vector<std::uint8_t> FProperties;
    std::vector<std::uint8_t> FList;
};

std::string HexLine(const TLineBytes& bytes, std::size_t from, std::size_t to) {
    std::string text;
    char hex[4];
    for (std::size_t i = from; i < to; ++i) {
        std::snprintf(hex, sizeof hex, "%02X", bytes[i]);
        if (!text.empty()) text += ' ';
        text += hex;
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    TOptions o;
    const auto ownOption = [&](std::string_view name, std::string_view value) -> std::optional<bool> {
        if (name == "--id") return orvik::sim::ReadNumber(value, 0, 255, o.Id);
        if (name == "--extid") return orvik::sim::ReadNumber(value, 0, 255, o.ExtId);
        if (name == "--tcp") return orvik::sim::ReadNumber(value, 0, 65535, o.TcpPort);
        if (name == "--name") {
            o.Name = value;
            return true;
        }
        if (name == "--addr") {
            if (value == "simple")
                o.Addr = TAddr::Simple;
            else if (value == "ffff")
                o.Addr = TAddr::FFFF;
            else if (value == "ext")
                o.Addr = TAddr::Ext;
            else
                return false;
            return true;
        }
        if (name == "--fault" && (value == "exception" || value == "badcount")) {
            (value == "exception" ? o.Exception : o.BadCount) = true;
            return true;
        }
        return std::nullopt;
    };
    if (!orvik::sim::ParseOptionPairs(argc, argv, o.Seconds, o.Fault, ownOption)) {
        std::fputs(Usage, stderr);
        return 2;
    }
    TMeter meter(o);
    const std::size_t prefix = o.Addr == TAddr::FFFF ? 2 : o.Addr == TAddr::Ext ? 1 : 0;
    const orvik::sim::TLineHandler handler = [&](TLineBytes& buffer) {
        std::vector<TLineBytes> answers;
        while (buffer.size() >= prefix + 8) {
            if (o.Addr == TAddr::FFFF && (buffer[0] != 0xFF || buffer[1] != 0xFF)) {
                buffer.erase(buffer.begin());
                continue;
            }
            // The start command carries its five bytes where a list write has its byte count.
            const std::uint8_t fnc = buffer[prefix + 1];
            std::vector<std::size_t> lengths;
            if (fnc == 3) lengths = {8};
            if (fnc == 16) lengths = {9 + static_cast<std::size_t>(buffer[prefix + 6]), 13};
            std::size_t end = 0;
            bool wait = false;
            for (const std::size_t length : lengths) {
                if (buffer.size() < prefix + length) {
                    wait = true;
                    continue;
                }
                const std::size_t e = prefix + length;
                if (Crc(buffer, prefix, e - 2) ==
                    static_cast<std::uint16_t>(buffer[e - 2] | buffer[e - 1] << 8)) {
                    end = e;
                    break;
                }
            }
            if (end == 0 && wait) break;
            if (end == 0) {
                buffer.erase(buffer.begin());
                continue;
            }
            std::printf("%s: frame %s\n", o.Name.c_str(), HexLine(buffer, 0, end).c_str());
            std::fflush(stdout);
            const TLineBytes frame(buffer.begin() + static_cast<long>(prefix),
                                   buffer.begin() + static_cast<long>(end));
            const bool forUs = frame[0] == o.Id && (o.Addr != TAddr::Ext || buffer[0] == o.ExtId);
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(end));
            TLineBytes out;
            if (!forUs || !meter.Serve(frame, out) || o.Fault == TFault::Silence) continue;
            const std::uint16_t answerCrc = Crc(out, 0, out.size());
            out.push_back(static_cast<std::uint8_t>(answerCrc & 0xFF));
            out.push_back(static_cast<std::uint8_t>(answerCrc >> 8));
            if (o.Fault == TFault::BadChecksum) out.back() ^= 0x5A;
            if (o.Fault == TFault::Truncated) out.pop_back();
            if (o.Addr == TAddr::Ext) out.insert(out.begin(), static_cast<std::uint8_t>(o.ExtId));
            answers.push_back(out);
        }
        return answers;
    };
    return orvik::sim::ServeOneClientOrPty(o.Name, o.TcpPort, o.Seconds, handler);
}
