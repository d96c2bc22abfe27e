#pragma once
// The simulation device: tags whose values come only from writes (OPC DA, OPC UA, MQTT clients or
// the main window), converted to each tag's type. No channel; its own queue step applies one
// client write task per two steps and publishes every tag.
#include <memory>
#include <string>

#include "core/DeviceImportCSVUnit.h"
#include "core/TagsUnit.h"

namespace orvik {

namespace SimulationTexts {
inline constexpr const char* TypeText = "Симуляция";
inline constexpr const char* TagHeader = "name;type;group;desc";
}  // namespace SimulationTexts

class TSimulationTag : public TSimpleTag {
public:
    std::string MakeMainSettingsStringForCSV() override;
    std::string MakeScaleSettingsStringForCSV() override { return {}; }
    std::string MakeMQTTSettingsStringForCSV() override { return {}; }
    std::unique_ptr<TTag> CloneSelf() const override;
};

class TSimulationDevice : public TImportCSVDevice {
public:
    TSimulationDevice();

    void Assign(const TDevice& source) override;
    std::unique_ptr<TDevice> CloneSelf() const override;
    std::unique_ptr<TTag> CreateTag() override { return std::make_unique<TSimulationTag>(); }
    bool GetConnected() override { return true; }
    void SetConnectionsState(int, bool) override {}
    void GetDeviceTypeString(std::string& text) override { text = SimulationTexts::TypeText; }
    bool ChannelsConnected() override { return true; }
    void SaveSettings(INode& writer) override;
    void LoadSettings(const TXmlNode& node) override;
    bool ProcessQueue() override;

    std::string MakeTagMainSettingsHeaderForCSV() override { return SimulationTexts::TagHeader; }
    std::string MakeScaledSetingsHeaderForCSV() override { return {}; }
    std::string MakeMQTTTagHeaderForCSV() override { return {}; }

protected:
    void SpecificInit() override;
    void MakeSystemTags() override;
    void InitVariablesOnStart() override;
    bool ProcessChannelsDisconnectedState() override { return true; }
    bool ProcessCheckSecondChannelData(int) override { return false; }
    TBlock* GetCheckSecondChannelBlock() override { return nullptr; }
    void ProcessIncomingData() override {}
    void ProcessWriteQueue() override {}
    bool EnableReadData() override { return false; }
    void PrepareReadTask(TChannelTask*, TBlock*, int, int) override {}
    void ExportBlocks(TCSVTextFile&) override {}
};

void RegisterSimulation();

}  // namespace orvik
