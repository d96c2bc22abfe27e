#pragma once
// The MQTT device: a device of the configuration whose tag values come straight from the
// subscriptions of its broker instead of from a channel. A message on a tag's subscribe topic is
// the tag's value; a client write is the tag's value at once and is published to the broker.
#include <cstdint>
#include <memory>
#include <string>

#include "core/DeviceImportCSVUnit.h"
#include "core/TagsUnit.h"

namespace orvik {

namespace MQTTDeviceTexts {
inline constexpr const char* DefaultHeader = ";endef;defval";
// What the tree and the device list show as the kind; the file keeps the registry's "mqtt".
inline constexpr const char* TypeText = "MQTT";
}  // namespace MQTTDeviceTexts

// A tag of the MQTT device: its default value stands in until the first message or write.
class TMQTTDeviceTag : public TDefaultValueTag {
public:
    TMQTTDeviceTag();

    // Null is stored with quality 64, anything else converted with quality 192; raises (and
    // keeps the old value) when the value does not convert.
    void SetValue(const TVariant& value) override;
    // A decoded message of the tag's subscribe topic.
    void OnSubscribeMessage(const TVariant& value);
    // A client write: the value, converted; the default no longer pends. Raises when it does not
    // convert (the tag then has quality 0).
    void WriteValue(const TVariant& value);
    // The default is still waiting for the broker.
    bool GetDefaultPending() const;

    std::unique_ptr<TTag> CloneSelf() const override;
    bool GetEnableMQTTSubscribe() const override;
    bool GetEnableMQTTPublish() const override;
    bool GetMQQTOnlyDevice() const override { return true; }
    bool EnableMQTTPublish() const override;
    void SetZeroValueOnStart() override;
    void LoadSettings(const TXmlNode& node) override;
    void SaveMQTTSettings(INode& node) override;
    std::string CSVMainColumns() const override;
    std::string MakeScaleSettingsStringForCSV() override { return {}; }
    bool GetSpecificDataFromCSV(const std::string& field, const std::string& value,
                                TGroupList* groups) override;

private:
    TVariant FDefValueOnStart = TVariant::Null();  // guarded by the field lock
};

class TMQTTDevice : public TImportCSVDevice {
public:
    TMQTTDevice();

    std::unique_ptr<TDevice> CloneSelf() const override;
    std::unique_ptr<TTag> CreateTag() override;
    void GetDeviceTypeString(std::string& text) override { text = MQTTDeviceTexts::TypeText; }
    void Assign(const TDevice& source) override;
    void AddTag(TTag* tag) override;
    void SetMQTTBrokerGuid(const TGuid& guid);
    void UpdateGlobalTagsList() override;
    void LoadSettings(const TXmlNode& node) override;
    void SaveSettings(INode& writer) override;
    // Connected: the device's broker exists and is connected; also the value of "Connected".
    bool ChannelsConnected() override;
    void SetConnectionsState(int, bool) override {}

    std::string MakeTagMainSettingsHeaderForCSV() override;
    std::string MakeScaledSetingsHeaderForCSV() override { return {}; }

    // Fail values and change reports of every tag.
    void UpdateTags();
    long GetMQTTBrokerIndex() const { return FMQTTBrokerIndex; }

protected:
    void SpecificInit() override;
    void MakeSystemTags() override;
    void InitVariablesOnStart() override;
    bool ProcessChannelsDisconnectedState() override;
    void ProcessWriteQueue() override;
    bool EnableReadData() override { return false; }
    void PrepareReadTask(TChannelTask*, TBlock*, int, int) override {}
    void ProcessIncomingData() override {}
    TBlock* GetCheckSecondChannelBlock() override { return nullptr; }
    bool ProcessCheckSecondChannelData(int) override { return false; }
    void ExportBlocks(TCSVTextFile&) override {}

private:
    // Every tag gets the quality; while the first connection is awaited, tags with a default
    // keep theirs.
    void SetTagsQuality(std::uint16_t quality);

    bool FFirstConnection = false;
    long FMQTTBrokerIndex = -1;
};

// The device factory's maker for dtMQTT (Unregister empties it again).
void RegisterMQTTDevice();
void UnregisterMQTTDevice();

}  // namespace orvik
