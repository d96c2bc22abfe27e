#pragma once
// The hidden devices that publish a channel's settings while polling runs: "_System.Channels.<name>"
// with its tags in the group "Settings". A client's write changes the running channel (its current
// settings, which the next run starts afresh from the configured ones); nothing is saved. The run
// makes them before the global tag list and frees them at its stop (core/AppStateUnit.cpp, through
// the factory RegisterChannelsDevice hands the configuration).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "channels/Channel.h"
#include "core/DevicesUnit.h"

namespace orvik {

class TSerialChannel;
class TEthernetChannel;
class TEthernetServerChannel;

namespace ChannelDeviceTexts {
inline constexpr const char* DeviceName = "_System.Channels.%s";
inline constexpr const char* GroupName = "Settings";
inline constexpr const char* TypeString = "Channel settings device";
// Descriptions of the tags.
inline constexpr const char* TimeoutDesc = "Время ожидания ответа от устройства, мс";
inline constexpr const char* DelayDesc = "Задержка перед оправкой следующей команды, мс";
inline constexpr const char* IntervalDesc = "Межбайтовый интервал, мс";
inline constexpr const char* EnableDesc = "Разрешить опрос устройств";
inline constexpr const char* COMDesc = "Название COM порта (как в диспетчере устройств)";
inline constexpr const char* BaudRateDesc = "Скорость передачи";
inline constexpr const char* ParityDesc = "Бит паритета";
inline constexpr const char* StopBitsDesc = "Стоп биты";
inline constexpr const char* RTSModeDesc = "Режим работы RTS";
inline constexpr const char* DTRModeDesc = "Режим работы DTR";
inline constexpr const char* CTSEnableDesc = "Режим работы CTS";
inline constexpr const char* DSREnableDesc = "Режим работы DSR";
inline constexpr const char* SerialDisconnectDesc = "Закрывать порт, если не используется";
inline constexpr const char* HostDesc = "Имя хоста или IP адрес";
inline constexpr const char* PortDesc = "Порт подключения";
inline constexpr const char* ReconnectPeriodDesc = "Период соединения, мс";
inline constexpr const char* InactiveTimeDesc = "Время неактивности, сек";
inline constexpr const char* TcpDisconnectDesc = "Разрывать соединение, если не используется";
inline constexpr const char* InactivePeriodDesc = "Период неактивности, сек";
// A refused write, as the device's message: the value, the tag, the reason.
inline constexpr const char* WriteRefused = "запись значения \"%s\" в тег \"%s\" отклонена: %s";
inline constexpr const char* NotANumber = "значение не является числом";
inline constexpr const char* NotBoolean = "значение не является логическим";
inline constexpr const char* NotText = "значение не является строкой";
inline constexpr const char* OutOfRange = "допустимы значения от %u до %u";
inline constexpr const char* NoSuchPort = "последовательный порт не найден";
inline constexpr const char* BadHost = "недопустимое имя хоста или IP адрес";
inline constexpr const char* UnknownSetting = "неизвестная настройка канала";
}  // namespace ChannelDeviceTexts

// Tag names; "ReconectPeriod" is spelt as clients know it.
namespace ChannelDeviceTags {
inline constexpr const char* Timeout = "Timeout";
inline constexpr const char* Delay = "Delay";
inline constexpr const char* Interval = "Interval";
inline constexpr const char* Enable = "Enable";
inline constexpr const char* COM = "COM";
inline constexpr const char* BaudRate = "BaudRate";
inline constexpr const char* Parity = "Parity";
inline constexpr const char* StopBits = "StopBits";
inline constexpr const char* RTSMode = "RTSMode";
inline constexpr const char* DTRMode = "DTRMode";
inline constexpr const char* CTSEnable = "CTSEnable";
inline constexpr const char* DSREnable = "DSREnable";
inline constexpr const char* EnableDisconnect = "EnableDisconnect";
inline constexpr const char* Host = "Host";
inline constexpr const char* Port = "Port";
inline constexpr const char* ReconnectPeriod = "ReconectPeriod";
inline constexpr const char* InactiveTime = "InactiveTime";
inline constexpr const char* InactivePeriod = "InactivePeriod";
}  // namespace ChannelDeviceTags

// The longest texts the settings' tags take, in bytes: a host name of 253 characters and its final
// dot; a serial port's path within the system's path limit.
inline constexpr std::size_t ChannelHostLongest = 254;
inline constexpr std::size_t ChannelPortNameLongest = 4095;

// A tag of a channel's setting. A text longer than the setting can hold is refused where a client's
// write comes in, before it is queued for the channel.
class TChannelSettingTag final : public TSimpleTag {
public:
    explicit TChannelSettingTag(std::size_t longestText = 0) : FLongestText(longestText) {}
    std::size_t GetLongestText() const override { return FLongestText; }
    std::unique_ptr<TTag> CloneSelf() const override;

private:
    std::size_t FLongestText;
};

// A host text a TCP client channel can connect to: an address literal of the family, or a name of
// letters, digits and hyphens in labels of up to 63 characters (253 in all, a final dot allowed)
// whose last label is not all digits.
bool IsValidHostText(const std::string& host, bool ipv6);

// The base: the four settings every channel has.
class TChannelDevice : public TDevice {
public:
    TChannelDevice() = default;

    TChannel* GetSettingsChannel() const { return FChannel; }
    // Names the device after the channel and makes its tags from the channel's configured settings
    // (a run copies those into the current ones when its channels start). After Init.
    void SetChannel(TChannel* value);

    std::unique_ptr<TDevice> CloneSelf() const override;
    std::unique_ptr<TTag> CreateTag() override;
    void GetDeviceTypeString(std::string& text) override { text = ChannelDeviceTexts::TypeString; }
    void Start(bool manual) override;
    void Stop() override;
    // Applies the written tags taken from the first write task; never leaves anything in flight.
    bool ProcessQueue() override;
    // Only a client's write gives it work: a plant's worth of them costs nothing between writes.
    bool GetStepsWhenDue() override { return true; }
    void ProcessSystemTags() override {}

protected:
    void SpecificInit() override;
    void MakeSystemTags() override {}
    void InitSystemTagsState() override {}
    void PrepareWriteBlocks() override;
    void ProcessWriteQueue() override;
    bool EnableReadData() override { return false; }
    TBlock* GetCheckSecondChannelBlock() override { return nullptr; }
    bool ProcessCheckSecondChannelData(int) override { return false; }
    bool ProcessChannelsDisconnectedState() override { return true; }
    void PrepareReadTask(TChannelTask*, TBlock*, int, int) override {}
    void ProcessIncomingData() override {}

    // The kind's class for its channel, of the same kind.
    virtual std::unique_ptr<TChannelDevice> CreateSame() const { return std::make_unique<TChannelDevice>(); }
    // The group "Settings" and the common tags; kinds add theirs after calling this.
    virtual void PrepareTags();
    // A written tag of the kind's own names: applied or refused, its result set. False for a name
    // the kind does not know.
    virtual bool ApplyKindTag(TTag&, const TVariant&) { return false; }

    TTag* PrepareTag(const std::string& name, const std::string& description, const TVariant& value,
                     TVarType type, std::size_t longestText = 0);

    // Each takes a written value for a tag: on success it returns true with the value converted;
    // otherwise the write is refused (device message, E_FAIL, the tag keeps its value). A number is
    // held to the range of the channel's stored setting behind the tag.
    bool TakeUnsigned(TTag& tag, const TVariant& written, const TSettingRow& setting, std::uint32_t& out);
    bool TakeBool(TTag& tag, const TVariant& written, bool& out);
    bool TakeText(TTag& tag, const TVariant& written, std::string& out);
    // The channel has taken the value: the tag shows it and reports the change; result success.
    void Accept(TTag& tag, const TVariant& value);
    void Refuse(TTag& tag, const TVariant& written, const std::string& reason);

    TChannel* FChannel = nullptr;  // not owned
    TGroup* FGroup = nullptr;      // "Settings", owned by the group list
    // The written tags not yet applied in the current step.
    std::vector<TTag*> FTempList;

private:
    bool ApplyCommonTag(TTag& tag, const TVariant& written);
};

// The SNMP channel publishes the common settings only; settings of its own would be added here as
// the other kinds add theirs (PrepareTags, ApplyKindTag).
class TSNMPChannelDevice : public TChannelDevice {
protected:
    std::unique_ptr<TChannelDevice> CreateSame() const override {
        return std::make_unique<TSNMPChannelDevice>();
    }
};

class TSerialChannelDevice : public TChannelDevice {
protected:
    std::unique_ptr<TChannelDevice> CreateSame() const override {
        return std::make_unique<TSerialChannelDevice>();
    }
    void PrepareTags() override;
    bool ApplyKindTag(TTag& tag, const TVariant& written) override;
};

class TEthernetChannelDevice : public TChannelDevice {
protected:
    std::unique_ptr<TChannelDevice> CreateSame() const override {
        return std::make_unique<TEthernetChannelDevice>();
    }
    void PrepareTags() override;
    bool ApplyKindTag(TTag& tag, const TVariant& written) override;
};

class TEthernetServerChannelDevice : public TChannelDevice {
protected:
    std::unique_ptr<TChannelDevice> CreateSame() const override {
        return std::make_unique<TEthernetServerChannelDevice>();
    }
    void PrepareTags() override;
    bool ApplyKindTag(TTag& tag, const TVariant& written) override;
};

// The device of the channel's kind, initialised, named and with its tags; none for a channel of a
// kind without one (or whose class does not match its kind).
std::unique_ptr<TChannelDevice> CreateChannelDevice(TChannel& channel);

// Hands the configuration its maker of these devices.
void RegisterChannelsDevice();

}  // namespace orvik
