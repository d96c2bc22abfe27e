#include "drivers/cryopump/CryoFrames.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "foundation/AuxilFunctions.h"

namespace orvik {

std::uint8_t CryoCalcCRC(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return 0;
    unsigned sum = 0;
    for (std::uint8_t b : bytes) sum += b;
    sum &= 0xFF;
    return static_cast<std::uint8_t>(((sum ^ (sum >> 6)) & 0x3F) + 0x30);
}

bool CryoCheckCRC(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 2) return false;
    return bytes.back() == CryoCalcCRC(bytes.first(bytes.size() - 1));
}

std::vector<std::uint8_t> MakeCryoRequest(const std::string& ansiText) {
    // Sized at once: GCC 12 at -O2 falsely warns of a bounds overrun when the text's insert grows a
    // one-byte vector.
    std::vector<std::uint8_t> frame;
    frame.reserve(ansiText.size() + 3);
    frame.push_back(static_cast<std::uint8_t>(CryoStart));
    frame.insert(frame.end(), ansiText.begin(), ansiText.end());
    frame.push_back(CryoCalcCRC(std::span(frame).subspan(1)));
    frame.push_back(static_cast<std::uint8_t>(CryoStop));
    return frame;
}

TCryoReply CheckCryoPacket(std::span<const std::uint8_t> received) {
    TCryoReply reply{24, {}, CryoTexts::NoAnswer};
    if (received.empty()) return reply;
    const auto start = std::find(received.begin(), received.end(), static_cast<std::uint8_t>(CryoStart));
    reply.Message = CryoTexts::NoStart;
    if (start == received.end()) return reply;
    const auto stop = std::find(start + 1, received.end(), static_cast<std::uint8_t>(CryoStop));
    reply.Message = CryoTexts::NoStop;
    if (stop == received.end()) return reply;
    const std::span<const std::uint8_t> body(start + 1, stop);
    reply.Message = CryoTexts::CRC;
    if (!CryoCheckCRC(body)) return reply;
    std::string text = AnsiToUtf8(std::string(body.begin(), body.end() - 1));
    if (!text.empty() && text[0] == 'E') {
        reply.Quality = 12;
        reply.Message = CryoTexts::ErrorReply;
        return reply;
    }
    reply.Quality = 192;
    reply.Message = "";
    reply.Text = std::move(text);
    return reply;
}

namespace {

bool Starts(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

template <class T>
std::optional<T> Integer(std::string_view digits) {
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || v < 0 ||
        static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max())
        return std::nullopt;
    return static_cast<T>(v);
}

std::optional<double> Decimal(std::string_view digits) {
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    double v = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    return v;
}

}  // namespace

std::optional<std::string> CryoDecodeVersion(const std::string& text) {
    if (text.size() != 8 || !Starts(text, "AIO")) return std::nullopt;
    return text.substr(3);
}

std::optional<double> CryoDecodeTemperature(const std::string& text) {
    if (text.size() != 8 || !Starts(text, "A+")) return std::nullopt;
    return Decimal(std::string_view(text).substr(2));
}

std::optional<double> CryoDecodeMotorFrequency(const std::string& text) {
    if (text.size() != 6 || !(Starts(text, "A+") || Starts(text, "A-"))) return std::nullopt;
    const std::string_view digits = std::string_view(text).substr(1);
    const auto v = Decimal(digits.substr(1));
    if (!v) return std::nullopt;
    return digits[0] == '-' ? -*v : *v;
}

std::optional<std::uint32_t> CryoDecodeOperatingHours(const std::string& text) {
    if (text.size() != 8 || !Starts(text, "A+")) return std::nullopt;
    return Integer<std::uint32_t>(std::string_view(text).substr(1));
}

std::optional<std::uint16_t> CryoDecodeRegenerationCycles(const std::string& text) {
    if (text.size() != 6 || !Starts(text, "A+")) return std::nullopt;
    return Integer<std::uint16_t>(std::string_view(text).substr(1));
}

std::optional<std::uint32_t> CryoDecodeSetting(const std::string& text) {
    if (!Starts(text, "A+")) return std::nullopt;
    return Integer<std::uint32_t>(std::string_view(text).substr(2));
}

std::optional<std::uint32_t> CryoDecodeInterlock(const std::string& text) {
    if (!Starts(text, "A")) return std::nullopt;
    return Integer<std::uint32_t>(std::string_view(text).substr(1));
}

std::optional<TCryoStatus> CryoDecodeStatus(const std::string& text) {
    if (text.size() != 9 || text[0] != 'A') return std::nullopt;
    TCryoStatus status;
    const auto c = static_cast<std::uint8_t>(text[1]);
    status.Flags[0] = (c & 0x20) != 0;
    status.Flags[2] = (c & 0x08) != 0;
    status.Flags[3] = (c & 0x04) != 0;
    status.Flags[4] = (c & 0x02) != 0;
    status.Flags[5] = (c & 0x01) != 0;
    const unsigned step =
        (static_cast<std::uint8_t>(text[2]) & 0x3F) | ((static_cast<std::uint8_t>(text[3]) & 0x0F) << 6);
    if (step > 0 && step < CryoStatusFlags) {
        status.Flags[step] = true;
        status.StepInRange = true;
    }
    return status;
}

std::optional<bool> CryoStatusValue(const TCryoStatus& status, int index) {
    if (index < 0 || index >= static_cast<int>(CryoStatusFlags)) return std::nullopt;
    if (index == 0 || (index >= 2 && index <= 5) || status.StepInRange) return status.Flags[index];
    return std::nullopt;
}

TCryoWrite CryoWriteText(const std::string& address, const std::string& name, const std::string& command,
                         int index, bool valueTrue, std::int64_t value) {
    TCryoWrite write;
    char letter = 0;
    if (command == CryoStatusCommand) {
        switch (index) {
            case 2:
                letter = 'B';
                break;
            case 3:
                letter = 'E';
                break;
            case 4:
                letter = 'D';
                break;
            case 5:
                letter = 'A';
                break;
            case 20:
            case 21:
            case 27:
                letter = 'N';
                break;
            default:
                break;
        }
        write.Text = address + letter;
    } else if (name != CryoInterlockName && !command.empty()) {
        letter = command[0];
        write.Text = address + (command.back() == '?' ? command.substr(0, command.size() - 1) : command);
    }
    if (letter == 0) {
        write.Result = TCryoWriteResult::cwNotWritable;
        write.Text.clear();
        return write;
    }
    switch (letter) {
        case 'A':
        case 'B':
        case 'D':
        case 'E':
            write.Text += valueTrue ? "1" : "0";
            break;
        case 'N':
            write.Text += index == 20 ? "2" : index == 27 ? "1" : "0";
            break;
        case 'i':
            if (value < 0 || value > 2) {
                write.Result = TCryoWriteResult::cwBadCode;
                write.Text.clear();
                return write;
            }
            write.Text += fmt::format("{}", value);
            break;
        default:
            write.Text += fmt::format("{}", value);
            break;
    }
    return write;
}

}  // namespace orvik
