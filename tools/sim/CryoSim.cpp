// Test and demo simulator: a cryopump controller on a new pseudo-terminal.
//   orvik-cryo-sim [--address N] [--noise] [--error] [--seconds N]
//                  [--fault none|silence|badcrc|wrongaddr|truncated]
// A request is "$", "P" and the two-digit address, the command, one checksum character and CR; a
// reply is "$", the text, the checksum character and CR. The checksum character of bytes b1..bn is
// ((s xor (s >> 6)) and 0x3F) + 0x30 with s their sum modulo 256. Accepted commands answer "A..."; a
// command it does not know answers "E1" (every command with --error). It holds monitor values, a
// status word (regeneration, pressure sensor, purge valve, rough valve and motor bits, and a step
// number) and settings. Writes answer "A" and print "cryo-sim: <command>". --noise puts bytes before
// each "$"; wrongaddr serves another address (so it keeps quiet); truncated drops the CR.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tools/sim/PtyServe.h"

namespace {

using orvik::sim::TFault;
using orvik::sim::TLineBytes;

constexpr const char* Usage =
    "usage: orvik-cryo-sim [--address N] [--noise] [--error] [--seconds N] "
    "[--fault none|silence|badcrc|wrongaddr|truncated]\n";

struct TOptions {
    int Address = 1;
    long Seconds = 0;
    bool Noise = false;
    bool Error = false;
    TFault Fault = TFault::None;
};

struct TPump {
    bool Regeneration = false, PressSensor = true, PurgeValve = false, RoughValve = false, Motor = true;
    unsigned Step = 0;
    std::map<std::string, unsigned> Settings{{"H", 15}, {"I", 12},  {"P0", 5},  {"P1", 10},
                                             {"P2", 3}, {"P3", 50}, {"P4", 10}, {"P6", 20},
                                             {"PG", 4}, {"j", 0},   {"PA", 0},  {"i", 1}};
};

char Check(const std::string& text) {
    unsigned s = 0;
    for (unsigned char c : text) s += c;
    s &= 0xFF;
    return static_cast<char>(((s ^ (s >> 6)) & 0x3F) + 0x30);
}

std::string Format(const char* format, double value) {
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// The reply text to a command (address stripped).
std::string Answer(TPump& p, const std::string& command) {
    if (command == "@") return "AIOV1.05";
    if (command == "J") return "A+" + Format("%06.3f", 15.5);
    if (command == "K") return "A+" + Format("%06.3f", 12.25);
    if (command == "L") return "A+" + Format("%06.3f", 0.75);
    if (command == "MF") return "A+72.0";
    if (command == "Y?") return "A+001234";
    if (command == "Z?") return "A+0042";
    if (command == "a") return "A+0120";
    if (command == "a2") return "A+0035";
    if (command == "n") return "A+7";
    if (command == "]C?") {
        const int bits = (p.Regeneration ? 0x20 : 0) | (p.PressSensor ? 0x08 : 0) |
                         (p.PurgeValve ? 0x04 : 0) | (p.RoughValve ? 0x02 : 0) | (p.Motor ? 0x01 : 0);
        std::string text = "A";
        text += static_cast<char>(0x40 | bits);
        text += static_cast<char>(0x40 | (p.Step & 0x3F));
        text += static_cast<char>(0x30 | ((p.Step >> 6) & 0x0F));
        return text + "00000";
    }
    if (command.size() >= 2 && command.back() == '?') {
        const auto it = p.Settings.find(command.substr(0, command.size() - 1));
        if (it == p.Settings.end()) return "E1";
        if (it->first == "PA" || it->first == "i") return "A" + std::to_string(it->second);
        return "A+" + std::to_string(it->second);
    }
    // Writes.
    const auto flag = [&](bool& target) {
        if (command.size() != 2 || (command[1] != '0' && command[1] != '1')) return std::string("E2");
        target = command[1] == '1';
        return std::string("A");
    };
    switch (command.empty() ? 0 : command[0]) {
        case 'A':
            return flag(p.Motor);
        case 'B':
            return flag(p.PressSensor);
        case 'D':
            return flag(p.RoughValve);
        case 'E':
            return flag(p.PurgeValve);
        case 'N':
            if (command == "N0") {
                p.Regeneration = false;
                p.Step = 21;
            } else if (command == "N1" || command == "N2") {
                p.Regeneration = true;
                p.Step = command == "N1" ? 27 : 20;
            } else {
                return "E2";
            }
            return "A";
        default:
            break;
    }
    for (auto& [key, value] : p.Settings) {
        if (command.rfind(key, 0) != 0 || command.size() == key.size()) continue;
        const std::string digits = command.substr(key.size());
        if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        value = static_cast<unsigned>(std::stoul(digits));
        return "A";
    }
    return "E1";
}

}  // namespace

int main(int argc, char** argv) {
    TOptions o;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--noise" || name == "--error") {
            (name == "--noise" ? o.Noise : o.Error) = true;
            continue;
        }
        bool ok = false;
        if (name == "--address" && i + 1 < argc) {
            const auto v = orvik::sim::ParseLong(argv[++i], 0, 99);
            ok = v.has_value();
            if (ok) o.Address = static_cast<int>(*v);
        } else {
            ok = orvik::sim::ParseCommonOption(argc, argv, i, o.Seconds, o.Fault);
        }
        if (!ok) {
            std::fputs(Usage, stderr);
            return 2;
        }
    }
    char address[8];
    std::snprintf(address, sizeof address, "P%02d", o.Address + (o.Fault == TFault::WrongAddress ? 1 : 0));
    TPump pump;
    return orvik::sim::ServePty("cryo-sim", o.Seconds, [&](TLineBytes& buffer) {
        std::vector<TLineBytes> answers;
        while (true) {
            const auto start = std::find(buffer.begin(), buffer.end(), '$');
            buffer.erase(buffer.begin(), start);
            const auto stop = std::find(buffer.begin(), buffer.end(), '\r');
            if (stop == buffer.end()) break;
            const std::string body(buffer.begin() + 1, stop);
            buffer.erase(buffer.begin(), stop + 1);
            if (body.size() < 5 || Check(body.substr(0, body.size() - 1)) != body.back()) continue;
            const std::string text = body.substr(0, body.size() - 1);
            if (text.rfind(address, 0) != 0 || o.Fault == TFault::Silence) continue;
            const std::string command = text.substr(3);
            std::string reply = o.Error ? "E01" : Answer(pump, command);
            if (reply == "A" && !o.Error) {
                std::printf("cryo-sim: %s\n", command.c_str());
                std::fflush(stdout);
            }
            std::string frame = (o.Noise ? std::string("\x01\x7F") : std::string()) + "$" + reply;
            frame += o.Fault == TFault::BadChecksum ? static_cast<char>(Check(reply) ^ 1) : Check(reply);
            if (o.Fault != TFault::Truncated) frame += '\r';
            answers.emplace_back(frame.begin(), frame.end());
        }
        return answers;
    });
}
