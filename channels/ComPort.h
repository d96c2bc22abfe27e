#pragma once
// The serial channel and the COM port driver it (and a few readers that open ports on their own)
// drives the line with.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "channels/Channel.h"
#include "core/ChannelTaskUnit.h"

namespace orvik {

namespace platform {
class TSerialPort;
}

namespace ComPortTexts {
inline constexpr const char* SettingsChange = "Смена настроек в канале %s";
inline constexpr const char* ClosePort = "Закрытие COM порта для канала: %s";
inline constexpr const char* PortMapped = "Порт %s открывается как %s";
inline constexpr const char* StopBitsNote =
    "Канал \"%s\": 1,5 стоповых бита не поддерживаются, используются 2";
inline constexpr const char* ModemLinesNote =
    "Канал \"%s\": линии RTS/DTR порта недоступны, порт работает без них";
inline constexpr const char* RTSToggleNote =
    "Канал \"%s\": порт не управляет направлением передачи по RTS, линия RTS включена постоянно";
inline constexpr const char* FlowNote = "Канал \"%s\": управление потоком по DSR/DTR не поддерживается";
}  // namespace ComPortTexts

// Key of the machine key store whose values map port names of configuration files made elsewhere
// ("COM3") to device paths ("/dev/ttyUSB0").
inline constexpr const char* SerialPortAliasesKey = "Software\\Orvik\\SerialPorts";

// The device path of a configured port name: a name beginning with "/" is a path; the Windows device
// prefix "\\.\" is dropped; other names go through the alias key, else "COMn" is "/dev/ttyS<n-1>"
// and any other name lives in /dev. mapped tells whether the path differs from the name.
std::string ResolveSerialPortName(const std::string& portName, bool* mapped = nullptr);
// Whether a port name, resolved as above, names a terminal device here (checked without opening it).
bool SerialPortExists(const std::string& portName);

class TComPortDriver {
public:
    // The driver's input queue: one read takes at most this much.
    static constexpr std::size_t QueueSize = 10240;

    TComPortDriver();
    ~TComPortDriver();
    TComPortDriver(const TComPortDriver&) = delete;
    TComPortDriver& operator=(const TComPortDriver&) = delete;

    // The wanted settings (port name included); nothing reaches an open port until SetSettings.
    TComPortSettings& GetSettings() { return FSettings; }
    const std::string& GetPortName() const { return FSettings.FPortName; }
    void SetPortName(const std::string& value) { FSettings.FPortName = value; }
    void SetBaudRate(std::uint32_t value) { FSettings.FBaudRate = value; }
    void SetByteSize(std::uint8_t value) { FSettings.FByteSize = value; }
    void SetParity(std::uint8_t value) { FSettings.FParity = value; }
    void SetStopBits(std::uint8_t value) { FSettings.FStopBits = value; }
    void SetTimeout(std::uint32_t value) { FSettings.FTimeout = value; }
    void SetInterval(std::uint32_t value) { FSettings.FInterval = value; }
    void SetRTSMode(std::uint8_t value) { FSettings.FRTSMode = value; }
    void SetDTRMode(std::uint8_t value) { FSettings.FDTRMode = value; }
    void SetCTSEnable(bool value) { FSettings.FCTSEnable = value; }
    void SetDSREnable(bool value) { FSettings.FDSREnable = value; }

    // Opens the port of the wanted name and applies the wanted settings.
    bool OpenPort();
    // Applies the settings (null: the wanted ones) unless they equal the last applied; a failure
    // closes the port.
    bool SetSettings(const TComPortSettings* settings);
    void ClosePort();
    bool IsOpen() const;
    // Drops pending input, then writes the request.
    bool Send(std::span<const std::uint8_t> data);
    // Collects an answer until the wanted interval passes without a byte or the buffer is full;
    // returns the count placed at the start of recData.
    std::size_t Receive(std::span<std::uint8_t> recData, bool& success);
    // For callers that drive the port directly: drops pending input, writes, takes one read of up to
    // 255 bytes (never beyond recData); the count, 0 when closed or on failure.
    std::size_t SendReceive(std::span<const std::uint8_t> sendData, std::span<std::uint8_t> recData);

    int GetLastError() const { return FLastError; }
    std::string GetLastErrorText() const;
    // The device path last opened, and the notes of the last applied settings.
    const std::string& GetDevicePath() const { return FDevicePath; }
    unsigned GetLastNotes() const { return FLastNotes; }

private:
    std::unique_ptr<platform::TSerialPort> FPort;
    int FLastError = 0;
    TComPortSettings FSettings;
    TComPortSettings FLastSettings;
    bool FFirstSetSettings = true;
    std::string FDevicePath;
    unsigned FLastNotes = 0;
};

class TSerialSettings : public TChannelSettings {
public:
    static const TSettingsTable<TChannelSettings>& Settings();
    const TSettingsTable<TChannelSettings>& GetSettingsTable() const override { return Settings(); }

    std::string FPortName;
    std::uint32_t FBaudRate = 9600;
    std::uint8_t FByteSize = 8;
    std::uint8_t FParity = 0;
    std::uint8_t FStopBits = 0;
    std::uint8_t FRTSMode = 0;
    std::uint8_t FDTRMode = 0;
    bool FCTSEnable = false;
    bool FDSREnable = false;

protected:
    // Only a new port name asks for the port to be reopened.
    bool ReopensLine(std::string_view key) const override { return key == "port"; }
};

class TSerialChannel : public TChannel {
public:
    TSerialChannel();
    ~TSerialChannel() override;

    std::unique_ptr<TUniqueObject> CreateUnique() const override {
        return std::make_unique<TSerialChannel>();
    }
    void LoadSettings(const TXmlNode& node) override;
    void SaveSettings(INode& node) override;

    std::string GetPortName() { return GetSetting<&TSerialSettings::FPortName>(); }
    void SetPortName(const std::string& value) { SetSetting<&TSerialSettings::FPortName>(value); }
    std::uint32_t GetBaudRate() { return GetSetting<&TSerialSettings::FBaudRate>(); }
    void SetBaudRate(std::uint32_t value) { SetSetting<&TSerialSettings::FBaudRate>(value); }
    std::uint8_t GetByteSize() { return GetSetting<&TSerialSettings::FByteSize>(); }
    void SetByteSize(std::uint8_t value) { SetSetting<&TSerialSettings::FByteSize>(value); }
    std::uint8_t GetParity() { return GetSetting<&TSerialSettings::FParity>(); }
    void SetParity(std::uint8_t value) { SetSetting<&TSerialSettings::FParity>(value); }
    std::uint8_t GetStopBits() { return GetSetting<&TSerialSettings::FStopBits>(); }
    void SetStopBits(std::uint8_t value) { SetSetting<&TSerialSettings::FStopBits>(value); }
    std::uint8_t GetRTSMode() { return GetSetting<&TSerialSettings::FRTSMode>(); }
    void SetRTSMode(std::uint8_t value) { SetSetting<&TSerialSettings::FRTSMode>(value); }
    std::uint8_t GetDTRMode() { return GetSetting<&TSerialSettings::FDTRMode>(); }
    void SetDTRMode(std::uint8_t value) { SetSetting<&TSerialSettings::FDTRMode>(value); }
    bool GetCTSEnable() { return GetSetting<&TSerialSettings::FCTSEnable>(); }
    void SetCTSEnable(bool value) { SetSetting<&TSerialSettings::FCTSEnable>(value); }
    bool GetDSREnable() { return GetSetting<&TSerialSettings::FDSREnable>(); }
    void SetDSREnable(bool value) { SetSetting<&TSerialSettings::FDSREnable>(value); }

    // The driver's wanted settings: a device that uses the channel's own settings hands this in its
    // tasks. Read only by the channel's thread.
    const TComPortSettings* GetDriverSettings() { return &FComPort.GetSettings(); }

    void Start() override;
    void Stop() override;
    void Disconnect() override;
    void CloseConnection() override;
    void ClearIncomingBuffer() override {}
    bool Connect() override;
    bool DoSend() override;
    bool DoReceive(std::uint32_t maxSize) override;
    bool SetConnectionSetting() override;
    std::string GetShortDescription() override;
    std::string GetShortLogInfo() override;
    std::string GetChannelTypeString() const override { return "SERIAL"; }
    void ProcessQueue() override;

private:
    void SetDriverSettings();
    void LogPortNotes();
    void SendStep();
    void ReceiveStep();

    TComPortDriver FComPort;
    std::vector<std::uint8_t> FInBuff;
    bool FSuspend = false;
    unsigned FLoggedNotes = 0;
    std::string FLoggedMapping;
};

}  // namespace orvik
