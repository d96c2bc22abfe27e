#pragma once
// The flow computer's frames: "U", device number, command, status and payload length, then the
// payload and the Modbus CRC-16, sent between six 0xFF bytes and "???". Requests are built and
// answers checked and decoded field by field (little-endian) by pure functions over bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace orvik {

namespace SuperFloTexts {
inline constexpr const char* SNoAnswer = "Устройство не отвечает";
inline constexpr const char* SShortPacket = "Некорректный пакет, размер меньше минимального %d < %d";
inline constexpr const char* SBadCRC = "Несовпадение контрольной суммы";
inline constexpr const char* SOtherDevice = "Пришел ответ от устройства с другим номером!";
inline constexpr const char* SOtherCmd = "Несовпадение кодов команды в запросе и ответе!";
inline constexpr const char* SDeviceError = "Устройство ответило кодом ошибки \"%u\"!";
// The "c" is Latin in the device's own log texts.
inline constexpr const char* SBadInfo = "%s: некорректный пакет c информацией";
}  // namespace SuperFloTexts

// Commands.
inline constexpr std::uint8_t SuperFloCmdPipe = 35;
inline constexpr std::uint8_t SuperFloCmdOrifice = 37;
inline constexpr std::uint8_t SuperFloCmdGasRead = 39;
inline constexpr std::uint8_t SuperFloCmdGasWrite = 40;
inline constexpr std::uint8_t SuperFloCmdFlow = 42;
inline constexpr std::uint8_t SuperFloCmdReadTime = 65;
inline constexpr std::uint8_t SuperFloCmdWriteTime = 67;
inline constexpr std::uint8_t SuperFloCmdArchive = 144;

inline constexpr std::uint8_t SuperFloSync = 0x55;
inline constexpr std::uint8_t SuperFloPreambleByte = 0xFF;
inline constexpr std::size_t SuperFloPreambleSize = 6;
inline constexpr std::uint8_t SuperFloTailByte = 0x3F;
inline constexpr std::size_t SuperFloTailSize = 3;
inline constexpr std::size_t SuperFloHeaderSize = 5;
inline constexpr std::size_t SuperFloMinPacket = 7;  // header and CRC

// Record sizes.
inline constexpr std::size_t SuperFloSystemTimeSize = 29;
inline constexpr std::size_t SuperFloArchiveHeaderSize = 8;
inline constexpr std::size_t SuperFloFlowRowSize = 40;
inline constexpr std::size_t SuperFloGasRowSize = 28;
inline constexpr std::size_t SuperFloEventsRowSize = 50;
inline constexpr std::size_t SuperFloRunNameSize = 32;
inline constexpr std::size_t SuperFloEventTextSize = 40;

// Least answer sizes (every byte after the preamble) the answer handlers accept.
inline constexpr std::size_t SuperFloMinTime = 29;
inline constexpr std::size_t SuperFloMinFlow = 85;
inline constexpr std::size_t SuperFloMinPipe = 45;
inline constexpr std::size_t SuperFloMinOrifice = 43;
inline constexpr std::size_t SuperFloMinGas = 31;
inline constexpr std::size_t SuperFloMinFlowArchive = 45;
inline constexpr std::size_t SuperFloMinGasArchive = 33;
inline constexpr std::size_t SuperFloMinEventsArchive = 55;

// Answer offsets of the current data.
inline constexpr std::size_t SuperFloFlowTimeAt = 9;
inline constexpr std::size_t SuperFloFlowValuesAt = 13;
inline constexpr std::size_t SuperFloFlowValueCount = 9;
inline constexpr std::size_t SuperFloPipeNameAt = 9;
inline constexpr std::size_t SuperFloPipeFluidAt = 41;
inline constexpr std::size_t SuperFloPipeRunTypeAt = 43;
inline constexpr std::size_t SuperFloOrificeValuesAt = 9;
inline constexpr std::size_t SuperFloOrificeValueCount = 6;
inline constexpr std::size_t SuperFloOrificeTapAt = 33;
inline constexpr std::size_t SuperFloOrificeTimeAt = 37;
inline constexpr std::size_t SuperFloGasValuesAt = 9;
inline constexpr std::size_t SuperFloGasValueCount = 4;
inline constexpr std::size_t SuperFloGasTimeAt = 25;

// Little-endian fields of a byte span; the caller keeps at + size within the span.
std::uint16_t SuperFloWord(std::span<const std::uint8_t> data, std::size_t at);
std::uint32_t SuperFloLongWord(std::span<const std::uint8_t> data, std::size_t at);
float SuperFloSingle(std::span<const std::uint8_t> data, std::size_t at);
double SuperFloDouble(std::span<const std::uint8_t> data, std::size_t at);
void SuperFloPutWord(std::vector<std::uint8_t>& out, std::uint16_t value);
void SuperFloPutLongWord(std::vector<std::uint8_t>& out, std::uint32_t value);
void SuperFloPutSingle(std::vector<std::uint8_t>& out, float value);

struct TSuperFlo21BHeader {
    std::uint8_t Sync = SuperFloSync;
    std::uint8_t Addr = 0;
    std::uint8_t Cmd = 0;
    std::uint8_t Sta = 0;
    std::uint8_t Len = 0;

    static TSuperFlo21BHeader Decode(std::span<const std::uint8_t> data);  // at least 5 bytes
    void Encode(std::vector<std::uint8_t>& out) const;
};

// Answer of the clock commands and layout of the correction request.
struct TSuperFlo21BSystemTime {
    TSuperFlo21BHeader Header;
    std::uint32_t UniversalTime = 0;
    std::int32_t TimeZone = 0;
    std::int16_t Daylight = 0;
    std::uint32_t ContractTime = 0;
    std::int16_t CurrRTCError = 0;
    std::int16_t TotalRTCError = 0;
    std::int32_t Reserved = 0;
    std::int16_t Checkcode = 0;

    // Fields past the end of the data stay 0.
    static TSuperFlo21BSystemTime Decode(std::span<const std::uint8_t> data);
    // All 29 bytes; the CRC of the frame follows them.
    void Encode(std::vector<std::uint8_t>& out) const;
};

struct TArchiveHeader {
    std::uint16_t BaseIndex = 0;
    std::uint16_t RunIndex = 0;
    std::uint32_t RecTime = 0;
    static TArchiveHeader Decode(std::span<const std::uint8_t> row);
    void Encode(std::vector<std::uint8_t>& out) const;
};

struct TFlowArchiveRow {
    TArchiveHeader ArchiveHeader;
    std::uint32_t FlowTime = 0;
    float AbsPress = 0;
    float Temp = 0;
    float VolumeWC = 0;
    double Volume = 0;
    double Energy = 0;
    static TFlowArchiveRow Decode(std::span<const std::uint8_t> row);  // 40 bytes
};

struct TGasArchiveRow {
    TArchiveHeader ArchiveHeader;
    float Density = 0;
    float Caloricity = 0;
    float N2 = 0;
    float CO2 = 0;
    float Reserved = 0;
    static TGasArchiveRow Decode(std::span<const std::uint8_t> row);  // 28 bytes
};

struct TEventsArchiveRow {
    TArchiveHeader ArchiveHeader;
    std::uint16_t Source = 0;
    std::string Events;  // the raw bytes up to the first zero (code page 866)
    static TEventsArchiveRow Decode(std::span<const std::uint8_t> row);  // 50 bytes
};

// Appends the CRC of the whole array, low byte first.
void SuperFloSetCRC(std::vector<std::uint8_t>& frame);
// Six 0xFF, the frame, "???".
std::vector<std::uint8_t> SuperFloSetStartEnd(std::span<const std::uint8_t> frame);
// Bytes in front of the CRC of the longest prefix that closes its CRC; 0 when there is none.
std::size_t SuperFloCheckCRC(std::span<const std::uint8_t> data);

// Header and payload, without CRC and preamble.
std::vector<std::uint8_t> MakeSuperFloFrame(std::uint8_t addr, std::uint8_t cmd,
                                            std::span<const std::uint8_t> payload);
// Payload of the run commands (35, 37, 39, 42): the run index.
std::vector<std::uint8_t> SuperFloRunPayload(std::uint16_t run);
// Payload of the gas write: run index, two spare bytes, the four components, six zero bytes.
std::vector<std::uint8_t> SuperFloGasWritePayload(std::uint16_t run, float density, float caloricity,
                                                  float n2, float co2);
// Payload of the clock correction: a system time record of zeros but CurrRTCError.
std::vector<std::uint8_t> SuperFloCorrectionPayload(std::int16_t seconds);
// Payload of the archive read.
std::vector<std::uint8_t> SuperFloArchivePayload(std::uint16_t baseIndex, std::uint16_t run,
                                                 std::uint32_t unixTime);
// The whole request on the wire.
std::vector<std::uint8_t> MakeSuperFloRequest(std::uint8_t addr, std::uint8_t cmd,
                                              std::span<const std::uint8_t> payload);

// The outcome of checking one answer against the request's device number and command.
struct TSuperFloResponse {
    std::vector<std::uint8_t> Data;  // every received byte after the preamble
    std::uint16_t Quality = 0;       // of the check
    std::uint8_t Status = 0;         // the answer's status byte
    bool Failed = true;              // true unless the answer matched the request
    std::size_t FrameLength = 0;     // bytes of Data in front of the CRC
    std::string Message;             // empty when the answer matched and its status is 0

    // The bytes both the length byte and the frame hold; empty when the length byte runs past the
    // frame.
    std::span<const std::uint8_t> Body() const;
};

TSuperFloResponse CheckSuperFloPacket(std::span<const std::uint8_t> received, std::uint8_t addr,
                                      std::uint8_t cmd);

// True when the answer holds a record of at least minSize bytes (counted over Data, as the device
// sizes them) and recordEnd bytes the handler reads from Body().
bool SuperFloDataHolds(const TSuperFloResponse& response, std::size_t minSize, std::size_t recordEnd);

}  // namespace orvik
