#pragma once
// Downloading the parameter base a controller carries: as a file over FTP, or record by record with
// the controller's read-file-record request over the device's own serial or TCP line. The base is
// stored in the base folder under its version and the folder is rescanned, so that the version can
// be chosen for the device. The worker opens its own connection with the main channel's settings,
// beside the polling engine.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "foundation/ThreadUnit.h"

namespace orvik {

class TChannel;
class TChannelExchange;
class TAbakDevice;

namespace XParamsLoaderTexts {
inline constexpr const char* ThreadName = "XParamsLoader";
inline constexpr const char* ReadingModbus = "Чтение XParams по Modbus";
inline constexpr const char* SerialLost = "TModbusArchiveRTU.SendRecieve Обрыв связи с устройством";
inline constexpr const char* TcpLost = "Обрыв связи с устройством";
inline constexpr const char* ReadBytes = "self.FTCPClient.IOHandler.ReadBytes: %d";
inline constexpr const char* NoLink = "Ошибка чтения конфигурации устройства \"%s\": Нет связи с устройством";
inline constexpr const char* ExceptionAnswer =
    "Ошибка чтения конфигурации устройства \"%s\": Устройство ответило кодом ошибки %d";
inline constexpr const char* FtpConnectError = "Не удалось установить связь по FTP - ";
inline constexpr const char* FtpReadError = "Ошибка чтения файла \"%s\" из ИВК АБАК - %s";
inline constexpr const char* StoreError = "Ошибка при расшифровки файла базы параметров из ИВК Абак+: ";
// The name the controller's FTP server gives its base, a single name with no folders.
inline constexpr const char* FtpFileName = "A:\\ASSEMBLY\\xparams.XML";
}  // namespace XParamsLoaderTexts

inline constexpr std::uint16_t AbakFtpPort = 5001;
inline constexpr std::uint8_t AbakReadRecordFunction = 0x14;
// The largest TCP answer taken; more is a failed attempt.
inline constexpr std::size_t AbakTcpAnswerLimit = 3000;

enum class TAbakTransport { Serial, RtuOverTcp, ModbusTcp, Ftp };

// ---- Frames (no I/O) ----

// Unit id, the function, the value 1 and the record number, both high byte first.
std::array<std::uint8_t, 6> MakeAbakRecordRequest(std::uint8_t id, std::uint16_t record);
// The request as sent: with the CRC on a serial line and RTU over TCP; after a Modbus TCP header
// (transaction id low byte first, protocol 0, length 6 high byte first) otherwise.
std::vector<std::uint8_t> FrameAbakRequest(std::span<const std::uint8_t> pdu, TAbakTransport transport,
                                           std::uint16_t tcpId);
// The answer without its framing (unit id first), once the framing checks out: a right CRC, or the
// request's transaction id and a length field that counts exactly the bytes that came.
std::optional<std::vector<std::uint8_t>> UnframeAbakAnswer(std::span<const std::uint8_t> answer,
                                                           TAbakTransport transport,
                                                           std::span<const std::uint8_t> request);

struct TAbakRecordAnswer {
    bool IsException = false;
    std::uint8_t ExceptionCode = 0;
    std::vector<std::uint8_t> Data;
};
// Unit id, function, byte count, data. None when the count claims more than came.
std::optional<TAbakRecordAnswer> ParseAbakRecordAnswer(std::span<const std::uint8_t> pdu);
// A text record's bytes: an odd count takes a zero byte more, the bytes of each pair are swapped,
// and the text ends at the first zero byte. The controller's 8-bit text, unconverted.
std::string AbakRecordText(std::span<const std::uint8_t> data);
// The transaction id after `previous`: 1, 2, ..., 65534, 1, ...
std::uint16_t NextAbakTcpId(std::uint16_t previous);

// ---- The worker ----

class TAbakXparamsLoader : public TThreadEx {
public:
    TAbakXparamsLoader();
    ~TAbakXparamsLoader() override;

    void SetChannel(TChannel* channel) { FChannel = channel; }
    // Clears the state of an earlier run and starts the thread.
    void Start();
    // Asks the thread to end and waits for it.
    void Stop();
    bool GetFinished() const { return FFinished.load(); }
    int GetPosition() const;
    int GetMaxPosition() const;
    bool GetSuccess() const { return FSuccess.load(); }

    TAbakDevice* FDevice = nullptr;  // not owned; set by the caller
    bool FEnableFTP = false;         // set by the caller
    std::uint16_t FFtpPort = AbakFtpPort;
    std::atomic<bool> FSuccess{false};

protected:
    void Execute() override;

private:
    TAbakTransport ChooseTransport() const;
    bool Connect();
    void Disconnect();
    // The base's bytes, or none (logged).
    std::optional<std::string> LoadXmlFileFromAbak(const std::string& fileName);
    std::optional<std::string> LoadXParamsFromModbus();
    // One record's answer after the tries; none when no attempt gave a good one (or on a stop).
    std::optional<TAbakRecordAnswer> SendRecieve(std::uint16_t record);
    void StoreBase(const std::string& text);
    std::uint16_t GetTCPID();
    void SetPosition(int position, std::optional<int> maximum = std::nullopt);
    // Waits the time or until a stop is asked; false on a stop.
    bool Pause(std::uint32_t ms);
    std::string DeviceName() const;

    bool FConnected = false;
    std::uint16_t FTCPID = 0;
    int FPosition = 0;
    int FMaxPosition = 0;
    mutable TCriticalSection FPosCriticalSection;
    std::atomic<bool> FFinished{false};
    TAbakTransport FTransport = TAbakTransport::Serial;
    std::unique_ptr<TChannelExchange> FExchange;
    TChannel* FChannel = nullptr;  // not owned
    TEvent FStopEvent{true, false};
};

}  // namespace orvik
