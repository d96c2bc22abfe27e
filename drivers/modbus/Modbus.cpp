#include "drivers/modbus/Modbus.h"

#include <array>
#include <atomic>

#include "foundation/AuxilFunctions.h"
#include "foundation/Exceptions.h"

namespace orvik {

namespace {
// The two byte tables of the table-driven Modbus CRC ("high" and "low" bytes of the reflected
// 0xA001 remainder of each index), computed once at compile time.
struct TCrcTables {
    std::array<std::uint8_t, 256> Hi{}, Lo{};
};
constexpr TCrcTables MakeCrcTables() {
    TCrcTables t;
    for (unsigned i = 0; i < 256; ++i) {
        unsigned crc = i;
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xA001u : crc >> 1;
        t.Hi[i] = static_cast<std::uint8_t>(crc & 0xFF);
        t.Lo[i] = static_cast<std::uint8_t>(crc >> 8);
    }
    return t;
}
constexpr TCrcTables CrcTables = MakeCrcTables();
static_assert(CrcTables.Hi[1] == 0xC1 && CrcTables.Lo[1] == 0xC0);

struct TCrcState {
    std::uint8_t X = 0xFF, Y = 0xFF;
    void Add(std::uint8_t b) {
        const std::uint8_t i = b ^ X;
        X = Y ^ CrcTables.Hi[i];
        Y = CrcTables.Lo[i];
    }
    std::uint16_t Value() const { return static_cast<std::uint16_t>(Y * 256 + X); }
};

std::atomic<std::uint32_t> ModbusTCPCounter{0};

struct TErrorText {
    std::uint8_t Code;
    const char* Text;
};
constexpr TErrorText ErrorTexts[] = {
    {1, "ILLEGAL FUNCTION (%u)"},
    {2, "ILLEGAL DATA ADDRESS (%u)"},
    {3, "ILLEGAL DATA VALUE (%u)"},
    {4, "SLAVE DEVICE FAILURE (%u)"},
    {5, "ACKNOWLEDGE (%u)"},
    {6, "SERVER DEVICE BUSY (%u)"},
    {8, "MEMORY PARITY ERROR (%u)"},
    {10, "GATEWAY PATH UNAVAILABLE (%u)"},
    {11, "GATEWAY TARGET DEVICE FAILED TO RESPOND (%u)"},
};
}  // namespace

std::uint16_t CRC16(std::span<const std::uint8_t> data) {
    TCrcState crc;
    for (std::uint8_t b : data) crc.Add(b);
    return crc.Value();
}

std::size_t MakeModbusRTUPacket(std::span<std::uint8_t> buffer, std::size_t length) {
    if (length > buffer.size() || buffer.size() - length < 2)
        throw Exception::Fmt(ModbusFrameTexts::NoRoomForCRC, static_cast<unsigned>(length),
                             static_cast<unsigned>(buffer.size()));
    const std::uint16_t crc = CRC16(buffer.first(length));
    buffer[length] = static_cast<std::uint8_t>(crc & 0xFF);
    buffer[length + 1] = static_cast<std::uint8_t>(crc >> 8);
    return length + 2;
}

std::vector<std::uint8_t> MakeModbusRTUPacket(std::span<const std::uint8_t> pdu) {
    std::vector<std::uint8_t> frame(pdu.begin(), pdu.end());
    frame.resize(pdu.size() + 2);
    MakeModbusRTUPacket(frame, pdu.size());
    return frame;
}

bool CheckModbusCRC(std::span<const std::uint8_t> frame) {
    if (frame.size() < 3) return false;
    const std::size_t n = frame.size() - 2;
    const std::uint16_t crc = CRC16(frame.first(n));
    return frame[n] == (crc & 0xFF) && frame[n + 1] == (crc >> 8);
}

std::size_t GetCheckModbusCRC(std::span<const std::uint8_t> received) {
    // The running CRC of data followed by its own CRC is 0. A frame needs at least one data byte,
    // so a bare two-byte prefix never counts (callers take the result minus 2 as the packet).
    TCrcState crc;
    std::size_t found = 0;
    for (std::size_t i = 0; i < received.size(); ++i) {
        crc.Add(received[i]);
        if (crc.Value() == 0 && i + 1 >= 3) found = i + 1;
    }
    return found;
}

std::vector<std::size_t> GetModbusCRCPrefixLengths(std::span<const std::uint8_t> received) {
    TCrcState crc;
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < received.size(); ++i) {
        crc.Add(received[i]);
        if (crc.Value() == 0 && i + 1 >= 3) found.push_back(i + 1);
    }
    return found;
}

std::uint16_t GetModbusTCPID() {
    std::uint32_t current = ModbusTCPCounter.load(std::memory_order_relaxed);
    std::uint32_t issued;
    do {
        issued = current >= 0xFFFF ? 0 : current;
    } while (!ModbusTCPCounter.compare_exchange_weak(current, issued + 1, std::memory_order_relaxed));
    return static_cast<std::uint16_t>(issued);
}

namespace {
void Put16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value & 0xFF);
}

// The MBAP header in front of a PDU of pduLength bytes.
void PutTCPHeader(std::uint8_t* at, std::uint16_t tcpId, std::size_t pduLength) {
    at[0] = static_cast<std::uint8_t>(tcpId & 0xFF);
    at[1] = static_cast<std::uint8_t>(tcpId >> 8);
    at[2] = 0;
    at[3] = 0;
    Put16(at + 4, static_cast<std::uint16_t>(pduLength));
}

bool TCPIdMatches(std::span<const std::uint8_t> answer, std::uint16_t tcpId) {
    return answer[0] == (tcpId & 0xFF) && answer[1] == (tcpId >> 8);
}

std::size_t TCPDeclaredLength(std::span<const std::uint8_t> answer) {
    return static_cast<std::size_t>((answer[4] << 8) | answer[5]);
}

std::size_t FinishRTURequest(std::span<std::uint8_t> buffer, std::uint16_t, std::size_t pduLength) {
    return MakeModbusRTUPacket(buffer, pduLength);
}

std::size_t FinishTCPRequest(std::span<std::uint8_t> buffer, std::uint16_t tcpId, std::size_t pduLength) {
    PutTCPHeader(buffer.data(), tcpId, pduLength);
    return ModbusTCPHeaderSize + pduLength;
}

TModbusPacket FindRTUPacket(std::span<const std::uint8_t> answer, std::uint16_t, bool) {
    TModbusPacket packet;
    const std::size_t valid = GetCheckModbusCRC(answer);
    if (valid == 0)
        packet.Error = ModbusFrameTexts::CRCMismatch;
    else
        packet.Length = valid - 2;
    return packet;
}

TModbusPacket FindTCPPacket(std::span<const std::uint8_t> answer, std::uint16_t tcpId, bool ignoreLength) {
    TModbusPacket packet;
    // The header and three packet bytes must be there before any of them is read.
    if (answer.size() < ModbusTCPHeaderSize + 3) {
        packet.Error = ModbusFrameTexts::PacketTooSmall;
        return packet;
    }
    if (!TCPIdMatches(answer, tcpId)) {
        packet.Error = ModbusFrameTexts::TCPIdMismatch;
        return packet;
    }
    const std::size_t data = answer.size() - ModbusTCPHeaderSize;
    packet.Offset = ModbusTCPHeaderSize;
    packet.Length = data;
    if (!ignoreLength) {
        const std::size_t declared = TCPDeclaredLength(answer);
        if (declared > data) {
            packet.Error = ModbusFrameTexts::TCPLengthMismatch;
            return packet;
        }
        packet.Length = declared;
    }
    return packet;
}

std::span<const std::uint8_t> FindRTUProbePacket(std::span<const std::uint8_t> answer, std::uint16_t, bool) {
    if (!CheckModbusCRC(answer)) return {};
    return answer.first(answer.size() - 2);
}

std::span<const std::uint8_t> FindTCPProbePacket(std::span<const std::uint8_t> answer, std::uint16_t tcpId,
                                                 bool ignoreLength) {
    if (answer.size() < ModbusTCPHeaderSize + 2 || !TCPIdMatches(answer, tcpId)) return {};
    if (!ignoreLength && TCPDeclaredLength(answer) != answer.size() - ModbusTCPHeaderSize) return {};
    return answer.subspan(ModbusTCPHeaderSize);
}
}  // namespace

constinit const TModbusFraming ModbusRTUFraming{
    TModbusFramingKind::RTU, 0, 2, FinishRTURequest, FindRTUPacket, FindRTUProbePacket, nullptr,
};
constinit const TModbusFraming ModbusTCPFraming{
    TModbusFramingKind::TCP, ModbusTCPHeaderSize,      0, FinishTCPRequest, FindTCPPacket,
    FindTCPProbePacket,      GetModbusTCPAnswerLength,
};

std::size_t MakeModbusReadRequest(std::span<std::uint8_t> buffer, const TModbusFraming& framing,
                                  std::uint16_t tcpId, std::uint8_t unit, std::uint8_t function,
                                  std::uint16_t start, std::uint16_t count) {
    if (buffer.size() < 12) throw Exception(ModbusFrameTexts::NoRoomForRead);
    std::uint8_t* pdu = buffer.data() + framing.HeaderLength;
    pdu[0] = unit;
    pdu[1] = function;
    Put16(pdu + 2, start);
    Put16(pdu + 4, count);
    return framing.FinishRequest(buffer, tcpId, 6);
}

std::vector<std::uint8_t> MakeModbusWriteRequest(const TModbusFraming& framing, std::uint16_t tcpId,
                                                 std::uint8_t unit, std::uint8_t function,
                                                 std::uint16_t start, std::uint16_t count,
                                                 std::span<const std::uint8_t> writeBuff) {
    std::array<std::uint8_t, ModbusWriteBuffSize> buffer{};
    std::size_t p = framing.HeaderLength;
    const auto byteAt = [&](std::size_t i) -> std::uint8_t {
        return i < writeBuff.size() ? writeBuff[i] : 0;
    };
    buffer[p++] = unit;
    buffer[p++] = function;
    Put16(&buffer[p], start);
    p += 2;
    switch (function) {
        case 5: {
            // Coil 0 of the block is bit 0 of the first byte.
            const bool on = (byteAt(0) & 1) != 0;
            buffer[p++] = on ? 0xFF : 0x00;
            buffer[p++] = 0x00;
            break;
        }
        case 6:
            buffer[p++] = byteAt(0);
            buffer[p++] = byteAt(1);
            break;
        case 15:
        case 16: {
            const std::size_t bytes = function == 15 ? (std::size_t{count} + 7) / 8 : 2 * std::size_t{count};
            if (bytes > 255 || p + 3 + bytes + framing.ChecksumLength > buffer.size())
                throw Exception::Fmt(ModbusFrameTexts::WriteTooLarge, static_cast<unsigned>(count));
            Put16(&buffer[p], count);
            p += 2;
            buffer[p++] = static_cast<std::uint8_t>(bytes);
            for (std::size_t i = 0; i < bytes; ++i) buffer[p++] = byteAt(i);
            break;
        }
        default:
            throw Exception::Fmt(ModbusFrameTexts::NotWriteFunction, static_cast<unsigned>(function));
    }
    const std::size_t length = framing.FinishRequest(buffer, tcpId, p - framing.HeaderLength);
    return {buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length)};
}

std::uint16_t GetModbusFrameTCPID(std::span<const std::uint8_t> frame) {
    return frame.size() < 2 ? 0 : static_cast<std::uint16_t>((frame[0] << 8) | frame[1]);
}

std::size_t GetModbusTCPAnswerLength(std::span<const std::uint8_t> received) {
    if (received.size() < ModbusTCPHeaderSize) return 0;
    return ModbusTCPHeaderSize + TCPDeclaredLength(received);
}

TModbusAnswerLengthRule GetModbusAnswerLengthRule(const TModbusFraming& framing, bool ignoreLength) {
    return ignoreLength ? nullptr : framing.AnswerLength;
}

TModbusPacket GetModbusPacket(std::span<const std::uint8_t> answer, const TModbusFraming& framing,
                              std::uint16_t tcpId, bool ignoreLength) {
    TModbusPacket packet = framing.FindPacket(answer, tcpId, ignoreLength);
    // Unit id, function code and one byte (byte count or exception code) at least.
    if (packet && packet.Length < 3) packet.Error = ModbusFrameTexts::PacketTooSmall;
    return packet;
}

std::span<const std::uint8_t> GetModbusProbePacket(std::span<const std::uint8_t> answer,
                                                   const TModbusFraming& framing, std::uint16_t tcpId,
                                                   bool ignoreLength) {
    return framing.FindProbePacket(answer, tcpId, ignoreLength);
}

std::string DecodeModbusErrorCode(std::uint8_t code) {
    for (const auto& e : ErrorTexts)
        if (e.Code == code) return fmt::sprintf(e.Text, static_cast<unsigned>(code));
    return fmt::sprintf("%u", static_cast<unsigned>(code));
}

std::uint16_t StringHexToWord(std::string_view text) {
    // The form's text is counted in characters of the 8-bit code page, as typed.
    const std::string ansi = Utf8ToAnsi(text);
    if (ansi.size() > 4) throw EConvertError(SHexTooLong);
    unsigned value = 0;
    for (char c : ansi) {
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else {
            // The character back in UTF-8 (a Cyrillic letter is one byte of the code page).
            std::string message = SHexBadChar;
            message.replace(message.find("%c"), 2, AnsiToUtf8(std::string(1, c)));
            throw EConvertError(message);
        }
        value = value * 16 + digit;
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace orvik
