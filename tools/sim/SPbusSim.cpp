// Demo and test simulator of an SPbus heat computer on a pseudo-terminal or a TCP port.
//   orvik-spbus-sim [--address N] [--value CH,PARAM[,INDEX]=TEXT]... [--tcp PORT]
//                   [--fault silence|badcrc|wrongaddr|truncated|leadingff|badfnc|nonnumeric] [--seconds N]
// A request is SOH [NAD PAD] ISI FNC [5-byte head] STX data ETX with a DLE before every control
// byte but the address and function bytes, then a CRC-16 (polynomial 0x1021, initial 0) over the
// stuffed bytes from the third on, high byte first. Requests to another address (addressed frames)
// and requests with a bad CRC get no answer.
// Function 0x1D reads parameters (answered with 0x03), 0x0C a run of array elements (answered with
// 0x14); 0x03 and 0x14 write one value, kept and acknowledged with 0x7F. Each request is printed as
// "spbus-sim: request <hex>", each write as "spbus-sim: set CH,PARAM[,INDEX]=TEXT".
// A line on standard input changes the simulator at run time: "fault NAME" (or "fault none") or
// "value CH,PARAM[,INDEX]=TEXT".
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "tools/sim/PtyServe.h"

namespace {
using orvik::sim::ParseLong;
using orvik::sim::TLineBytes;
using Clock = std::chrono::steady_clock;

constexpr const char* Usage =
    "usage: orvik-spbus-sim [--address N] [--value CH,PARAM[,INDEX]=TEXT]... [--tcp PORT] "
    "[--fault silence|badcrc|wrongaddr|truncated|leadingff|badfnc|nonnumeric] [--seconds N]\n";

// Most of these act on the way out: Silence and BadFnc at the end of Answer, WrongAddress, BadCrc,
// Truncated and LeadingFF in Frame. NonNumeric acts earlier, where Answer looks a value up.
enum class TFault { None, Silence, BadCrc, WrongAddress, Truncated, LeadingFF, BadFnc, NonNumeric };

// "none" is a name like the others, so a command can clear a fault. An unknown name gives nullopt,
// which both callers treat as a refused input.
std::optional<TFault> FaultByName(const std::string& name) {
    static const std::map<std::string, TFault> names{
        {"none", TFault::None},           {"silence", TFault::Silence},
        {"badcrc", TFault::BadCrc},       {"wrongaddr", TFault::WrongAddress},
        {"truncated", TFault::Truncated}, {"leadingff", TFault::LeadingFF},
        {"badfnc", TFault::BadFnc},       {"nonnumeric", TFault::NonNumeric}};
    const auto it = names.find(name);
    if (it == names.end()) return std::nullopt;
    return it->second;
}

// (channel, parameter, element index or -1)
using TKey = std::tuple<long, long, long>;

std::string KeyText(const TKey& key) {
    auto [channel, param, index] = key;
    std::string text = std::to_string(channel) + "," + std::to_string(param);
    // A negative index marks a plain parameter and is left out, so {0, 8, -1} reads "0,8" and {0,
    // 13, 2} reads "0,13,2", the form ParseValue takes.
    if (index >= 0) text += "," + std::to_string(index);
    return text;
}

// "CH,PARAM[,INDEX]=TEXT"
std::optional<std::pair<TKey, std::string>> ParseValue(const std::string& text) {
    // The split is at the first '=', so the text after it may hold further '=' signs or be empty.
    const auto eq = text.find('=');
    if (eq == std::string::npos) return std::nullopt;
    std::vector<long> numbers;
    std::size_t start = 0;
    const std::string key = text.substr(0, eq);
    // The bound is <= so that an empty key, or the empty part after a trailing comma, still goes
    // to ParseLong instead of being passed over.
    while (start <= key.size()) {
        const auto comma = key.find(',', start);
        const auto part = key.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const auto number = ParseLong(part, -100000, 100000);
        if (!number) return std::nullopt;
        numbers.push_back(*number);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    // Two numbers name a plain parameter, stored with index -1; three name an array element.
    // "0,13,2=1" gives the key {0, 13, 2} and the text "1".
    if (numbers.size() < 2 || numbers.size() > 3) return std::nullopt;
    return std::make_pair(TKey{numbers[0], numbers[1], numbers.size() == 3 ? numbers[2] : -1},
                          text.substr(eq + 1));
}

// With a zero start and no final inversion, running this over data followed by its own CRC, high
// byte first, gives 0; Handle relies on that. For the single byte 01 the result is 0x1021, and
// over 01 10 21 it is 0.
std::uint16_t Crc(const std::uint8_t* data, std::size_t size) {
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < size; ++i) {
        crc = static_cast<std::uint16_t>(crc ^ (data[i] << 8));
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

std::string HexOf(const TLineBytes& bytes) {
    std::string text;
    char item[4];
    for (const std::uint8_t b : bytes) {
        std::snprintf(item, sizeof item, "%02X", b);
        if (!text.empty()) text += ' ';
        text += item;
    }
    return text;
}

// The logical frame back from the stuffed one: a DLE escapes the next byte, except where the
// address and function bytes stand, which are never escaped.
TLineBytes Unstuff(const TLineBytes& stuffed, bool addressed) {
    TLineBytes plain;
    std::size_t i = 0;
    while (i < stuffed.size()) {
        // The positions count stuffed bytes. Without addresses the frame starts 10 01 10 1F FNC,
        // so the function is at 4; with them it starts 10 01 NAD PAD 10 1F FNC, so the addresses
        // are at 2 and 3 and the function at 6. If these were unescaped like the rest, an address
        // of 0x10 would swallow the byte after it.
        const bool literal = addressed ? (i == 1 || i == 2 || i == 3 || i == 6) : i == 4;
        // A DLE that is the last byte has nothing to escape and is kept as it stands.
        if (!literal && stuffed[i] == 0x10 && i + 1 < stuffed.size()) {
            plain.push_back(stuffed[i + 1]);
            i += 2;
        } else {
            plain.push_back(stuffed[i++]);
        }
    }
    return plain;
}

// NAD is compared with the simulator's own address and PAD is where the answer goes back to.
// Without addresses both stay 0 and Head stays empty.
struct TRequest {
    bool Addressed = false;
    std::uint8_t NAD = 0, PAD = 0, Fnc = 0;
    TLineBytes Head;
    TLineBytes Data;  // between STX and ETX
};

std::optional<TRequest> Decode(const TLineBytes& frame) {
    // Takes off the two CRC bytes. The frame must have at least two bytes; Handle passes six or
    // more, with the CRC already checked.
    const TLineBytes body(frame.begin(), frame.end() - 2);
    TRequest request;
    // Nothing in the stream announces which form a frame has, and the unescaped positions differ,
    // so the body is unstuffed once for each form and accepted where 0x1F, STX and ETX fall in
    // place. Five bytes is the shortest form without addresses: SOH, ISI, FNC, STX, ETX and no
    // data.
    TLineBytes plain = Unstuff(body, false);
    if (plain.size() >= 5 && plain[0] == 0x01 && plain[1] == 0x1F && plain[3] == 0x02 &&
        plain.back() == 0x03) {
        request.Fnc = plain[2];
        request.Data.assign(plain.begin() + 4, plain.end() - 1);
        return request;
    }
    plain = Unstuff(body, true);
    // The shortest addressed form is twelve bytes: SOH, two addresses, ISI, FNC, five head bytes,
    // STX and ETX.
    if (plain.size() >= 12 && plain[0] == 0x01 && plain[3] == 0x1F && plain[10] == 0x02 &&
        plain.back() == 0x03) {
        request.Addressed = true;
        request.NAD = plain[1];
        request.PAD = plain[2];
        request.Fnc = plain[4];
        request.Head.assign(plain.begin() + 5, plain.begin() + 10);
        request.Data.assign(plain.begin() + 11, plain.end() - 1);
        return request;
    }
    return std::nullopt;
}

// HT-separated fields of the FF-closed groups of a data area.
std::vector<std::vector<std::string>> Groups(const TLineBytes& data) {
    // HT opens a field and FF closes the group, so 09 30 09 38 0C gives one group {"0", "8"}.
    // Bytes before a group's first HT are ignored, an FF with no HT before it adds no group, and a
    // group without its FF is left out. Returned groups therefore have at least one field, which
    // may be empty.
    std::vector<std::vector<std::string>> groups;
    std::vector<std::string> fields;
    std::string field;
    bool open = false;
    for (const std::uint8_t b : data) {
        if (b == 0x09) {
            // The first HT of a group has no field before it to store.
            if (open) fields.push_back(field);
            field.clear();
            open = true;
        } else if (b == 0x0C) {
            if (open) fields.push_back(field);
            if (!fields.empty()) groups.push_back(fields);
            fields.clear();
            field.clear();
            open = false;
        } else if (open) {
            field.push_back(static_cast<char>(b));
        }
    }
    return groups;
}

// Handle cuts frames out of the caller's buffer, Answer decodes one and works out the reply data,
// and Frame encodes the reply. Between calls the object keeps the values and the fault; unfinished
// input stays in the caller's buffer. A write from the line or a command changes what later reads
// return.
class TSimulator {
public:
    TSimulator(long address, std::map<TKey, std::string> values)
        : FAddress(address), FValues(std::move(values)) {}

    TFault Fault = TFault::None;

    void SetValue(const TKey& key, const std::string& text) { FValues[key] = text; }

    // Frames out of the stream, answered; a frame whose CRC never checks is dropped when the line
    // has been quiet for a while.
    std::vector<TLineBytes> Handle(TLineBytes& buffer, bool quiet) {
        std::vector<TLineBytes> answers;
        for (;;) {
            std::size_t start = 0;
            // Drops noise before the DLE SOH that starts a frame. When there is none, the last
            // byte stays, since it may be a DLE whose SOH has not arrived yet.
            while (start + 1 < buffer.size() && !(buffer[start] == 0x10 && buffer[start + 1] == 0x01))
                ++start;
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(start));
            std::optional<std::size_t> end;
            // An ETX byte within the data is stuffed to the same pair 10 03 that ends a frame, so
            // the pair alone proves nothing. The CRC decides: it runs from the third byte through
            // the two CRC bytes after the pair and must come to 0. The bound j + 3 makes sure
            // those two bytes have arrived.
            for (std::size_t j = 2; j + 3 < buffer.size() && !end; ++j)
                if (buffer[j] == 0x10 && buffer[j + 1] == 0x03 && Crc(buffer.data() + 2, j + 2) == 0)
                    end = j + 4;
            if (!end) {
                // A partial frame is kept while bytes may still follow. Silence on the line ends
                // the wait, and the size limit keeps a steady stream without a valid frame from
                // growing the buffer without end.
                if ((quiet && !buffer.empty()) || buffer.size() > 8192) {
                    std::printf("spbus-sim: bad frame %s\n", HexOf(buffer).c_str());
                    buffer.clear();
                }
                return answers;
            }
            // Copied out before the erase, which moves the remaining bytes down. The loop then
            // goes on, so several requests from one read are answered in order.
            const TLineBytes frame(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*end));
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*end));
            std::printf("spbus-sim: request %s\n", HexOf(frame).c_str());
            if (auto answer = Answer(frame)) answers.push_back(std::move(*answer));
        }
    }

private:
    std::optional<TLineBytes> Answer(const TLineBytes& frame) {
        const auto request = Decode(frame);
        if (!request) return std::nullopt;
        // An addressed request to another unit is dropped here, after Handle has printed it.
        // Requests without addresses are taken whatever FAddress is.
        if (request->Addressed && request->NAD != static_cast<std::uint8_t>(FAddress)) return std::nullopt;
        const auto groups = Groups(request->Data);
        TLineBytes data;
        std::uint8_t fnc = 0;
        // A missing field gives nullopt just as a text ParseLong refuses does, so the cases below
        // need one test for both.
        const auto number = [](const std::vector<std::string>& g, std::size_t i) -> std::optional<long> {
            return i < g.size() ? ParseLong(g[i], -100000, 100000) : std::nullopt;
        };
        // The reverse of Groups: {"0", "8"} is appended as 09 30 09 38 0C.
        const auto add = [&](const std::vector<std::string>& fields) {
            for (const std::string& f : fields) {
                data.push_back(0x09);
                data.insert(data.end(), f.begin(), f.end());
            }
            data.push_back(0x0C);
        };
        // NonNumeric replaces the text of known keys on the way out. FValues is left alone, so the
        // real values return when the fault is cleared, and an unknown key still counts as
        // missing.
        const auto value = [&](const TKey& key) -> std::optional<std::string> {
            const auto it = FValues.find(key);
            if (it == FValues.end()) return std::nullopt;
            return Fault == TFault::NonNumeric ? std::string("abc") : it->second;
        };
        switch (request->Fnc) {
            case 0x1D:
                fnc = 0x03;
                // The group asked for is echoed before its value, so the reader can match them: a
                // request for 0,8 gets {"0", "8"} and then {"12345"}. Malformed groups and unknown
                // parameters are left out of the answer, which can thus end up with no data.
                for (const auto& g : groups) {
                    const auto channel = number(g, 0), param = number(g, 1);
                    if (!channel || !param) continue;
                    const auto text = value({*channel, *param, -1});
                    if (!text) continue;
                    add(g);
                    add({*text});
                }
                break;
            case 0x0C: {
                fnc = 0x14;
                if (groups.empty()) return std::nullopt;
                // The first group holds channel, parameter, first index and count; later groups
                // are not looked at.
                const auto& g = groups[0];
                const auto channel = number(g, 0), param = number(g, 1), first = number(g, 2),
                           count = number(g, 3);
                if (!channel || !param || !first || !count) return std::nullopt;
                add(g);
                // The run ends at the first missing element, so the answer may hold fewer than
                // were asked for. With the starting values, five elements of 0,13 from index 0
                // give "1", "0", "1" and stop at index 3.
                for (long i = 0; i < *count; ++i) {
                    const auto text = value({*channel, *param, *first + i});
                    if (!text) break;
                    add({*text});
                }
                break;
            }
            case 0x03:
            case 0x14: {
                // A write needs two groups, the key and then the value.
                if (groups.size() < 2) return std::nullopt;
                const auto& g = groups[0];
                const auto channel = number(g, 0), param = number(g, 1);
                // Function 0x14 must name an element in its third field; 0x03 writes the plain
                // parameter, index -1.
                const auto index = request->Fnc == 0x14 ? number(g, 2) : std::optional<long>(-1);
                if (!channel || !param || !index || groups[1].empty()) return std::nullopt;
                const TKey key{*channel, *param, *index};
                // The text is kept as received, without a check that it is a number, and a key not
                // seen before is added. The acknowledgement carries no data.
                FValues[key] = groups[1][0];
                std::printf("spbus-sim: set %s=%s\n", KeyText(key).c_str(), groups[1][0].c_str());
                fnc = 0x7F;
                break;
            }
            default:
                return std::nullopt;
        }
        // Tested after the switch, so a write is still stored and printed although its
        // acknowledgement is held back.
        if (Fault == TFault::Silence) return std::nullopt;
        if (Fault == TFault::BadFnc) fnc = 0x55;
        return Frame(*request, fnc, data);
    }

    // The reply is laid out plain first and stuffed second, because the unescaped positions are
    // counted in the plain layout. An acknowledgement without addresses is 01 1F 7F 02 03 plain
    // and 10 01 10 1F 7F 10 02 10 03 stuffed, then the CRC.
    TLineBytes Frame(const TRequest& request, std::uint8_t fnc, const TLineBytes& data) const {
        TLineBytes logical{0x01};
        if (request.Addressed) {
            // The addresses swap places: the requester's PAD becomes the destination and the
            // simulator's own address the sender. Under WrongAddress, address 3 answers as 7.
            logical.push_back(request.PAD);
            const long sender = Fault == TFault::WrongAddress ? FAddress + 4 : FAddress;
            logical.push_back(static_cast<std::uint8_t>(sender));
        }
        logical.push_back(0x1F);
        logical.push_back(fnc);
        if (request.Addressed) logical.insert(logical.end(), request.Head.begin(), request.Head.end());
        logical.push_back(0x02);
        logical.insert(logical.end(), data.begin(), data.end());
        logical.push_back(0x03);
        TLineBytes out;
        for (std::size_t i = 0; i < logical.size(); ++i) {
            const std::uint8_t b = logical[i];
            // Plain positions here, unlike in Unstuff: the two addresses and the function with
            // addresses, the function alone without.
            const bool literal = request.Addressed ? (i == 1 || i == 2 || i == 4) : i == 2;
            if (!literal && (b == 0x01 || b == 0x02 || b == 0x03 || b == 0x10 || b == 0x1F))
                out.push_back(0x10);
            out.push_back(b);
        }
        // Skips the leading DLE SOH, the same range that Handle checks in requests.
        const std::uint16_t crc = Crc(out.data() + 2, out.size() - 2);
        out.push_back(static_cast<std::uint8_t>(crc >> 8));
        out.push_back(static_cast<std::uint8_t>(crc & 0xFF));
        // These faults come after the CRC is computed; done earlier, the CRC would cover the
        // damage and the frame would check.
        switch (Fault) {
            case TFault::BadCrc:
                out.back() ^= 0x5A;
                break;
            case TFault::Truncated:
                // Cuts both CRC bytes and the ETX, leaving its DLE as the last byte.
                out.resize(out.size() - 3);
                break;
            case TFault::LeadingFF:
                out.insert(out.begin(), {0xFF, 0xFF});
                break;
            default:
                break;
        }
        return out;
    }

    long FAddress;
    std::map<TKey, std::string> FValues;
};

// A known command with a bad argument falls through to the message at the end and changes nothing.
// Both prefixes are six characters long, hence substr(6).
void CommandLine(TSimulator& sim, const std::string& line) {
    if (line.rfind("fault ", 0) == 0) {
        if (const auto fault = FaultByName(line.substr(6))) {
            sim.Fault = *fault;
            std::printf("spbus-sim: fault %s\n", line.substr(6).c_str());
            return;
        }
    } else if (line.rfind("value ", 0) == 0) {
        if (const auto value = ParseValue(line.substr(6))) {
            sim.SetValue(value->first, value->second);
            std::printf("spbus-sim: value %s=%s\n", KeyText(value->first).c_str(), value->second.c_str());
            return;
        }
    }
    std::printf("spbus-sim: unknown command \"%s\"\n", line.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    // Zero seconds means no time limit, and port -1 means a pseudo-terminal is used instead of
    // TCP.
    long address = 3, seconds = 0, tcpPort = -1;
    TFault fault = TFault::None;
    std::map<TKey, std::string> values{
        {{0, -2, -1}, "0123456"}, {{0, 8, -1}, "12345"}, {{1, 156, -1}, "45.6"}, {{1, 104, -1}, "0.5"},
        {{0, 13, 0}, "1"},        {{0, 13, 1}, "0"},     {{0, 13, 2}, "1"},      {{1, 115, 1}, "1.5"}};
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        std::optional<long> number;
        // Each option takes a value, so a name in last place is an error.
        if (i + 1 >= argc) {
            std::fputs(Usage, stderr);
            return 2;
        }
        const std::string text = argv[++i];
        // The parse is part of the condition, so a number out of range falls through to the usage
        // text.
        if (name == "--address" && (number = ParseLong(text, 0, 255))) {
            address = *number;
        } else if (name == "--seconds" && (number = ParseLong(text, 0, 1000000))) {
            seconds = *number;
        } else if (name == "--tcp" && (number = ParseLong(text, 0, 65535))) {
            tcpPort = *number;
        } else if (name == "--fault" && FaultByName(text)) {
            fault = *FaultByName(text);
        } else if (name == "--value" && ParseValue(text)) {
            const auto value = *ParseValue(text);
            values[value.first] = value.second;
        } else {
            std::fputs(Usage, stderr);
            return 2;
        }
    }
    TSimulator sim(address, values);
    sim.Fault = fault;
    orvik::sim::InstallStopSignals();
    // Writing to a TCP client that has gone would otherwise end the process by SIGPIPE; ignored,
    // it becomes a write error.
    signal(SIGPIPE, SIG_IGN);

    std::optional<orvik::sim::TPty> pty;
    int listener = -1, client = -1;
    if (tcpPort >= 0) {
        unsigned port = 0;
        listener = orvik::sim::ListenLoopback(tcpPort, port);
        if (listener < 0) {
            std::fprintf(stderr, "spbus-sim: cannot listen on port %ld: %s\n", tcpPort, std::strerror(errno));
            return 1;
        }
        std::printf("spbus-sim: tcp %u\n", port);
    } else {
        pty = orvik::sim::OpenPty("spbus-sim");
        if (!pty) return 1;
    }
    // Output to a pipe is held in stdio's buffer, so it is flushed for a program waiting to read
    // the port or terminal line.
    std::fflush(stdout);
    // Reading standard input must not block, or the loop would stop answering requests.
    fcntl(STDIN_FILENO, F_SETFL, fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
    const auto start = Clock::now();
    auto lastByte = Clock::now();
    TLineBytes buffer;
    std::string input;
    bool stdinOpen = true;
    while (!orvik::sim::StopRequested()) {
        if (seconds > 0 && Clock::now() - start >= std::chrono::seconds(seconds)) break;
        const int line = pty ? pty->Master : client;
        std::vector<pollfd> fds;
        // poll skips negative descriptors and reports no events for them, so the three entries
        // keep their places when one is not in use: the line, standard input, the listener. The
        // listener is watched while no client is connected, which limits the simulator to one
        // client at a time.
        fds.push_back({line, POLLIN, 0});
        fds.push_back({stdinOpen ? STDIN_FILENO : -1, POLLIN, 0});
        fds.push_back({client < 0 ? listener : -1, POLLIN, 0});
        // An interrupted poll goes back to the stop test. The 100 ms limit also lets the time
        // limit and the quiet test run on an idle line.
        if (poll(fds.data(), fds.size(), 100) < 0) continue;
        if (fds[2].revents & POLLIN) {
            client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            // Half a request from the previous client must not be joined to the new client's
            // bytes. The new client is first read in the next round, since line was set before the
            // accept.
            buffer.clear();
        }
        // A closed pipe may report POLLHUP alone. The read then returns 0 and stdinOpen turns
        // false; otherwise poll would keep returning at once. The simulator runs on without
        // commands.
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            char chunk[256];
            const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
            if (n <= 0) {
                stdinOpen = n < 0 && errno == EAGAIN;
            } else {
                input.append(chunk, static_cast<std::size_t>(n));
                // Takes whole lines; an unfinished one stays in input until the rest arrives.
                for (auto eol = input.find('\n'); eol != std::string::npos; eol = input.find('\n')) {
                    std::string command = input.substr(0, eol);
                    input.erase(0, eol + 1);
                    if (!command.empty() && command.back() == '\r') command.pop_back();
                    if (!command.empty()) CommandLine(sim, command);
                }
            }
        }
        bool quiet = Clock::now() - lastByte > std::chrono::milliseconds(300);
        if (line >= 0 && (fds[0].revents & (POLLIN | POLLHUP))) {
            std::uint8_t chunk[512];
            const ssize_t n = read(line, chunk, sizeof chunk);
            if (n > 0) {
                buffer.insert(buffer.end(), chunk, chunk + n);
                lastByte = Clock::now();
                // The time was measured before this read. Left set, the first part of a request
                // after a long pause would be thrown away at once as a bad frame.
                quiet = false;
            } else if (!pty && (n == 0 || errno != EAGAIN)) {
                close(client);
                client = -1;
            }
        }
        // Runs on rounds without new bytes too, as that is how a stale partial frame gets dropped.
        if (line >= 0)
            for (const TLineBytes& answer : sim.Handle(buffer, quiet)) orvik::sim::WriteAll(line, answer);
        std::fflush(stdout);
    }
    if (client >= 0) close(client);
    if (listener >= 0) close(listener);
    if (pty) orvik::sim::ClosePty(*pty);
    return 0;
}
