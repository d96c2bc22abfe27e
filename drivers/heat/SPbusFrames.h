#pragma once
// SPbus frames apart from I/O: the CRC, byte transparency, requests and the check of an answer,
// and the reading of pointer and value fields out of the answer's data area.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvik {

namespace SPbus {
inline constexpr std::uint8_t SOH = 0x01;
inline constexpr std::uint8_t STX = 0x02;
inline constexpr std::uint8_t ETX = 0x03;
inline constexpr std::uint8_t HT = 0x09;
inline constexpr std::uint8_t FF = 0x0C;
inline constexpr std::uint8_t DLE = 0x10;
inline constexpr std::uint8_t ISI = 0x1F;

inline constexpr std::uint8_t FncReadParams = 0x1D;
inline constexpr std::uint8_t FncReadArray = 0x0C;
inline constexpr std::uint8_t FncWriteParam = 0x03;  // also the answer with parameter values
inline constexpr std::uint8_t FncWriteArray = 0x14;  // also the answer with element values
inline constexpr std::uint8_t FncAccepted = 0x7F;

inline constexpr const char* DataHead = "ORVIK";
// A field longer than this is cut: the rest up to its terminator is skipped.
inline constexpr std::size_t MaxFieldLength = 100;
}  // namespace SPbus

namespace SPbusTexts {
inline constexpr const char* BadCRC = "Несовпадение контрольной суммы!";
inline constexpr const char* OtherAddress = "Пришел ответ от устройства с другим номером (%d)";
inline constexpr const char* BadChannel = "Не удалось расшифровать номер канала!";
inline constexpr const char* BadParam = "Не удалось расшифровать номер параметра";
inline constexpr const char* BadIndex = "Не удалось расшифровать номер начального индекса массива";
}  // namespace SPbusTexts

// CRC-16/XMODEM over buffer[2..], byte-swapped so that storing it little-endian sends the high
// byte first; 0xFFFF below 3 bytes, so such an answer never checks.
std::uint16_t CalcSPbusCRC(std::span<const std::uint8_t> buffer);
// A frame followed by its own CRC.
bool CheckSPbusCRC(std::span<const std::uint8_t> buffer);
// Transparency: a DLE before every control byte of the logical frame but the address and
// function bytes, which are sent as they are.
std::vector<std::uint8_t> SetDLEStuffing(std::span<const std::uint8_t> source, bool notAddressed);
// The inverse over a received frame (without its CRC); a trailing lone DLE is dropped.
std::vector<std::uint8_t> RemoveDLESymbols(std::span<const std::uint8_t> source, bool notAddressed);

// Addressing of a frame: none, or the device's and our own address.
struct TSPbusAddress {
    std::uint8_t NAD = 0;
    std::uint8_t PAD = 0;
};

// The wire bytes of a request: logical frame, transparency, CRC high byte first.
std::vector<std::uint8_t> MakeSPbusRequest(std::uint8_t fnc, const std::optional<TSPbusAddress>& address,
                                           std::span<const std::uint8_t> data);

// Parts of the data area, appended to data.
void AddSPbusPointer(std::vector<std::uint8_t>& data, int channel, int param);
void AddSPbusArrayPointer(std::vector<std::uint8_t>& data, int channel, int param, int index, int count);
// HT, the text as it is (code page of the device), FF.
void AddSPbusValue(std::vector<std::uint8_t>& data, const std::string& text);

enum class TSPbusCheck { scOk, scNoAnswer, scBadCRC, scOtherAddress, scShort };

struct TSPbusAnswer {
    TSPbusCheck Result = TSPbusCheck::scNoAnswer;
    std::uint8_t Fnc = 0;
    std::uint8_t Sender = 0;         // addressed answers
    std::vector<std::uint8_t> Data;  // everything after the function code
};

// Leading 0xFF dropped, CRC, transparency removed, sender checked against expectedSender when
// addressed, function code taken.
TSPbusAnswer CheckSPbusAnswer(std::span<const std::uint8_t> received, bool addressed,
                              std::uint8_t expectedSender);

// One pointer of an answer with what follows it.
struct TSPbusPointer {
    int Channel = 0;
    int Param = 0;
    int Index = 0;                    // array pointers only
    std::vector<std::string> Errors;  // device messages of the number fields that did not read
};

// A data area split into its groups: each opens with an HT and closes with an FF, its fields
// separated by HTs. Bytes between groups are skipped; a group the data ends in is dropped.
std::vector<std::vector<std::string>> ReadSPbusGroups(std::span<const std::uint8_t> data);

// The numbers of a pointer group (channel, parameter and, when there, first index).
TSPbusPointer ReadSPbusPointer(const std::vector<std::string>& fields);

}  // namespace orvik
