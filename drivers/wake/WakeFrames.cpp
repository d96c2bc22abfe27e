#include "drivers/wake/WakeFrames.h"

#include <algorithm>

#include "foundation/AuxilFunctions.h"

namespace orvik {

std::uint8_t WakeCRC8(std::span<const std::uint8_t> bytes) {
    std::uint8_t crc = WakeCRCInit;
    for (std::uint8_t b : bytes) {
        for (int i = 0; i < 8; ++i) {
            if (((b ^ crc) & 1) != 0)
                crc = static_cast<std::uint8_t>(((crc ^ 0x18) >> 1) | 0x80);
            else
                crc = static_cast<std::uint8_t>(crc >> 1);
            b = static_cast<std::uint8_t>(b >> 1);
        }
    }
    return crc;
}

namespace {
// The frame as the CRC sees it: address without bit 7.
std::uint8_t FrameCRC(std::span<const std::uint8_t> frame) {
    std::vector<std::uint8_t> copy(frame.begin(), frame.end());
    if (copy.size() > 1) copy[1] &= 0x7F;
    return WakeCRC8(copy);
}
}  // namespace

std::vector<std::uint8_t> MakeWakeFrame(std::uint8_t address, std::uint8_t command,
                                        std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> frame{WakeFEND, static_cast<std::uint8_t>(address | 0x80), command,
                                    static_cast<std::uint8_t>(data.size())};
    frame.insert(frame.end(), data.begin(), data.end());
    frame.push_back(FrameCRC(frame));
    std::vector<std::uint8_t> wire{WakeFEND};
    for (std::size_t i = 1; i < frame.size(); ++i) {
        if (frame[i] == WakeFEND) {
            wire.push_back(WakeFESC);
            wire.push_back(WakeTFEND);
        } else if (frame[i] == WakeFESC) {
            wire.push_back(WakeFESC);
            wire.push_back(WakeTFESC);
        } else {
            wire.push_back(frame[i]);
        }
    }
    return wire;
}

std::vector<std::uint8_t> WakeEchoData() {
    const std::string text = WakeTexts::EchoText;
    std::vector<std::uint8_t> data(text.begin(), text.end());
    data.push_back(0);
    return data;
}

const char* WakeCheckText(TWakeCheck check) {
    switch (check) {
        case TWakeCheck::wcStuffing:
            return WakeTexts::Stuffing;
        case TWakeCheck::wcCRC:
            return WakeTexts::CRC;
        case TWakeCheck::wcAddress:
            return WakeTexts::OtherAddress;
        case TWakeCheck::wcCommand:
            return WakeTexts::OtherCommand;
        case TWakeCheck::wcSize:
            return WakeTexts::Size;
        case TWakeCheck::wcOk:
            break;
    }
    return "";
}

TWakeAnswer CheckWakeAnswer(std::span<const std::uint8_t> received, std::uint8_t address,
                            std::uint8_t command) {
    TWakeAnswer answer;
    const auto start = std::find(received.begin(), received.end(), WakeFEND);
    if (start == received.end()) return answer;
    std::vector<std::uint8_t> frame{WakeFEND};
    for (auto it = start + 1; it != received.end(); ++it) {
        if (*it != WakeFESC) {
            frame.push_back(*it);
            continue;
        }
        if (++it == received.end()) return answer;
        if (*it == WakeTFEND)
            frame.push_back(WakeFEND);
        else if (*it == WakeTFESC)
            frame.push_back(WakeFESC);
        else
            return answer;
    }
    answer.Result = TWakeCheck::wcCRC;
    if (frame.size() < 2 || FrameCRC(std::span(frame).first(frame.size() - 1)) != frame.back()) return answer;
    answer.Result = TWakeCheck::wcSize;
    if (frame.size() < WakeOverhead) return answer;
    answer.Result = TWakeCheck::wcAddress;
    if ((frame[1] & 0x7F) != (address & 0x7F)) return answer;
    answer.Result = TWakeCheck::wcCommand;
    if (frame[2] != command) return answer;
    answer.Result = TWakeCheck::wcSize;
    if (static_cast<std::size_t>(frame[3]) + WakeOverhead != frame.size()) return answer;
    answer.Result = TWakeCheck::wcOk;
    answer.Frame = std::move(frame);
    return answer;
}

std::string WakeDataText(std::span<const std::uint8_t> data) {
    const auto end = std::find(data.begin(), data.end(), std::uint8_t{0});
    return AnsiToUtf8(std::string(data.begin(), end));
}

}  // namespace orvik
