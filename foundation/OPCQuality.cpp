/*
 * Takes OPC quality words apart by bit masks: the top two bits give the main word, the bits under
 * 0xFC the sub-status and the lowest two the limit. QualityToStr joins the three parts, each word
 * bringing its own trailing space, while QualityToOPCUAStatus keeps just the main class.
 */
#include "foundation/OPCQuality.h"

namespace orvik {

namespace {

const char* LimitText(std::uint16_t quality) {
    switch (quality & 0x03) {
        case 0:
            return "limit ok";
        case 1:
            return "limit low";
        case 2:
            return "limit high";
        default:
            return "limit const";
    }
}

}  // namespace

std::string QualityToStr(std::uint16_t quality) {
    std::string text;
    switch (quality & 0xC0) {
        case 0xC0:
            text = "Good ";
            break;
        case 0x40:
            text = "Uncertain ";
            break;
        case 0x80:
            // The reserved pattern has no words of its own: only the limit is told.
            return LimitText(quality);
        default:
            text = "Bad ";
            break;
    }
    // The mask keeps the top bits, so a sub-status counts only under its own main word. 0x19 gives
    // "Bad ", then 0x18 for "comm failure " and 1 for "limit low".
    const unsigned status = quality & 0xFC;
    switch (status) {
        case 0x44:
            text += "last usable ";
            break;
        case 0x50:
            text += "sensor cal ";
            break;
        case 0x54:
            text += "egu exceeded ";
            break;
        case 0x58:
            text += "sub normal ";
            break;
        case 0xD8:
            text += "local override ";
            break;
        case 0x04:
            text += "Config error ";
            break;
        case 0x08:
            text += "not connected ";
            break;
        case 0x0C:
            text += "device failure ";
            break;
        case 0x10:
            text += "sensor failure ";
            break;
        case 0x14:
            text += "last known ";
            break;
        case 0x18:
            text += "comm failure ";
            break;
        case 0x1C:
            text += "out of service ";
            break;
        // A code without a word adds nothing: 0xC0 reads "Good limit ok".
        default:
            break;
    }
    return text + LimitText(quality);
}

std::uint32_t QualityToOPCUAStatus(std::uint16_t quality) {
    // Compared first because 192 also has the 0x40 bit set and would otherwise come out as
    // uncertain.
    if (quality == OPC_QUALITY_GOOD) return 0;
    if (quality & 0x40) return 0x40000000u;
    return 0x80000000u;
}

}  // namespace orvik
