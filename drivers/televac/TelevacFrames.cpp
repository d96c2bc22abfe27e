#include "drivers/televac/TelevacFrames.h"

#include <algorithm>
#include <cmath>

#include <fmt/printf.h>

#include "foundation/AuxilFunctions.h"

namespace orvik {

namespace {
constexpr std::uint8_t AddressBase = '0';
constexpr std::uint8_t TelevacEndMarker = 13;

const struct {
    std::uint8_t Code;
    const char* Text;
} ErrorTexts[] = {
    {'1', "Недопустимая команда"},
    {'2', "Недопустимый режим"},
    {'3', "Недопустимые данные"},
    {'4', "Вакуумметр занят"},
    {'5', "Вакуумметр в неконтролируемом состоянии"},
};
}  // namespace

std::array<std::uint8_t, TelevacRequestSize> MakeTelevacRequest(std::uint8_t startCode, std::uint8_t address,
                                                                std::uint8_t command, std::uint8_t mode) {
    return {startCode, static_cast<std::uint8_t>(AddressBase + address), command, mode, TelevacEndMarker};
}

TTelevacReply CheckTelevacReply(std::span<const std::uint8_t> bytes, std::uint8_t startCode,
                                std::uint8_t address) {
    TTelevacReply reply;
    const auto start = std::find(bytes.begin(), bytes.end(), startCode);
    const auto rest = bytes.subspan(static_cast<std::size_t>(start - bytes.begin()));
    reply.Remaining = rest.size();
    if (rest.size() < TelevacReplySize) {
        reply.Result = TTelevacCheck::tcShort;
        return reply;
    }
    if (rest[TelevacReplySize - 1] != TelevacEndMarker) {
        reply.Result = TTelevacCheck::tcBadFormat;
        return reply;
    }
    reply.Address = static_cast<std::uint8_t>(rest[1] - AddressBase);
    if (reply.Address != address) {
        reply.Result = TTelevacCheck::tcOtherAddress;
        return reply;
    }
    std::copy_n(rest.begin(), TelevacReplySize, reply.Frame.begin());
    reply.Result = TTelevacCheck::tcOk;
    return reply;
}

std::string TTelevacReply::Message(std::uint8_t expected) const {
    switch (Result) {
        case TTelevacCheck::tcShort:
            return fmt::sprintf(TelevacTexts::LengthMismatch, static_cast<unsigned>(TelevacReplySize),
                                static_cast<unsigned>(Remaining));
        case TTelevacCheck::tcBadFormat:
            return TelevacTexts::BadFormat;
        case TTelevacCheck::tcOtherAddress:
            return fmt::sprintf(TelevacTexts::OtherAddress, unsigned{expected}, unsigned{Address});
        case TTelevacCheck::tcOk:
            break;
    }
    return {};
}

std::string TelevacErrorText(std::uint8_t code) {
    for (const auto& e : ErrorTexts)
        if (e.Code == code) return e.Text;
    return fmt::sprintf(TelevacTexts::UnknownError, unsigned{code});
}

bool TelevacModeKnown(std::uint8_t mode) {
    switch (mode) {
        case '1':
        case '2':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
            return true;
        default:
            return false;
    }
}

TVariant DecodeTelevacState(std::uint8_t mode, std::span<const std::uint8_t, 4> data, std::uint8_t offset) {
    switch (mode) {
        case '1': {
            const double mantissa = (data[0] - '0') + (data[1] - '0') / 10.0;
            const int exponent = data[3] - '0';
            return TVariant(mantissa * std::pow(10.0, data[2] == '0' ? -exponent : exponent));
        }
        case '2':
        case '6':
            return TVariant(data[3] == '1');
        case '5':
        case '7':
            return TVariant(offset < 4 && data[offset] == '1');
        case '8':
        case '9': {
            const auto end = std::find(data.begin(), data.end(), std::uint8_t{0});
            return TVariant(AnsiToUtf8(std::string(data.begin(), end)));
        }
        default:
            return TVariant::Null();
    }
}

}  // namespace orvik
