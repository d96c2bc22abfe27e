/*
 * Treats the first ten bytes of an input as the request and the rest as the answer to it. Each
 * stage runs only when the one before accepts: a packet must be found, pass the check and belong
 * to functions 1 to 4 before the image is written. The image is static, so registers written by
 * earlier inputs stay in it for later ones.
 */
#include "fuzz/ModbusAnswer.h"

#include <algorithm>
#include <span>

#include "drivers/modbus/Modbus.h"
#include "drivers/modbus/ModbusBlocksUnit.h"
#include "drivers/modbus/ModbusDevice.h"
#include "drivers/modbus/ModbusSpace.h"
#include "fuzz/FuzzSupport.h"

namespace orvik::fuzz {

int DecodeModbusAnswer(const std::uint8_t* data, std::size_t size, bool rtu) {
    FuzzRoot();
    TFuzzInput in(data, size);
    const std::uint8_t unit = in.Byte();
    const std::uint8_t function = in.Byte();
    const std::uint16_t start = in.Word();
    const std::uint16_t count = in.Word();
    const std::uint16_t tcpId = in.Word();
    const bool ignoreLength = in.Byte() & 1;
    // The remainder keeps the cast value within 0 to 14, so a byte of 17 gives 2.
    const auto format = static_cast<TModbusFormat>(in.Byte() % 15);
    // The channel receives at most this much of one answer.
    const std::span<const std::uint8_t> answer(in.Rest(), std::min(in.RestSize(), ModbusMaxAnswer));

    if (rtu) {
        (void)GetCheckModbusCRC(answer);
        (void)GetModbusCRCPrefixLengths(answer);
    } else {
        (void)GetModbusTCPAnswerLength(answer);
        (void)GetModbusFrameTCPID(answer);
    }
    const TModbusFraming& framing = rtu ? ModbusRTUFraming : ModbusTCPFraming;
    (void)GetModbusProbePacket(answer, framing, tcpId, ignoreLength);
    const TModbusPacket where = GetModbusPacket(answer, framing, tcpId, ignoreLength);
    if (!where) return 0;
    const auto packet = answer.subspan(where.Offset, where.Length);
    const TModbusAnswerCheck check = CheckModbusPacket(packet, unit, function, count);
    if (!check.Good) {
        if (check.EndTries) (void)DecodeModbusErrorCode(check.ExceptionCode);
        return 0;
    }
    // Functions 1 to 4 are the Modbus reads; the other functions bring no block of coils or
    // registers to copy.
    if (function < 1 || function > 4) return 0;
    // As the device copies a read answer into its image.
    static TModbusSpace image;
    const TModbusSpaceType space = ModbusFunctionSpace(function);
    // Bit reads carry their own byte count in packet[2], while register reads take two bytes each,
    // so a count of 10 gives 20 bytes. The subspan below does not test its range and relies on the
    // passed check for the packet's length.
    const std::size_t bytes = function <= 2 ? packet[2] : 2 * std::size_t{count};
    image.BuffToSpace(start, count, space, packet.subspan(3, bytes));
    image.QualityToSpace(start, count, space, 192);
    (void)image.QualityFromSpace(start, count, space);
    (void)image.BitFromSpace(start, static_cast<std::uint8_t>(count & 15), format, space);
    (void)image.WordFromSpace(start, space, format);
    (void)image.IntFromSpace(start, space, format);
    (void)image.FloatFromSpace(start, space, format);
    (void)image.DoubleFromSpace(start, space, format);
    (void)image.Int64FromSpace(start, space, format);
    (void)image.StringFromSpace(start, count, TModbusStringType::mstASCII, format, space);
    (void)image.StringFromSpace(start, count, TModbusStringType::mstUnicode, format, space);
    return 0;
}

}  // namespace orvik::fuzz
