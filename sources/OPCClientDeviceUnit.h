#pragma once
// The base of the devices whose tags are items of a foreign OPC server: the binding to a server
// connection, the groups with an update rate and deadband, the tag base, and the device's half of
// the write road, which hands its queued write tasks to the connection and completes them.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/DeviceImportCSVUnit.h"
#include "core/GroupUnit.h"
#include "core/OpcClientCore.h"

namespace orvik {

namespace OPCClientDeviceKeys {
inline constexpr const char* OpcName = "opcname";
inline constexpr const char* UpdateRate = "updaterate";
inline constexpr const char* Deadband = "deadband";
}  // namespace OPCClientDeviceKeys

class TOPCClientDevice;

class TOPCClientGroup : public TGroup {
public:
    static constexpr std::uint32_t DefaultUpdateRate = 1000;

    TOPCClientGroup() : TGroup(true) {}
    bool GetHasSettings() const override { return true; }
    static const TSettingsTable<TGroup>& Settings();
    const TSettingsTable<TGroup>& GetSettingsTable() const override { return Settings(); }
    void LoadSettings(const TXmlNode& node) override;
    void SaveSettings(INode& node) override;
    std::unique_ptr<TGroup> CreateGroup() const override { return std::make_unique<TOPCClientGroup>(); }
    virtual void SetDefaultSettings(const TOPCClientDevice& device);
    virtual void SetSettingsFromParent(const TOPCClientGroup& parent);

    std::uint32_t FUpdateRate = DefaultUpdateRate;
    double FDeadBand = 0;
};

// The group list of these devices makes groups of the device's kind.
class TOPCClientGroupList : public TGroupList {
public:
    TOPCClientGroupList(bool ownsObjects, std::function<std::unique_ptr<TGroup>()> maker)
        : TGroupList(ownsObjects), FMaker(std::move(maker)) {}
    std::unique_ptr<TGroup> CreateGroup() const override { return FMaker(); }

private:
    std::function<std::unique_ptr<TGroup>()> FMaker;
};

// The kinds derive their tags from it.
class TOPCClientTag : public TTag {};

class TOPCClientDevice : public TImportCSVDevice {
public:
    void Assign(const TDevice& source) override;
    // The defaults of new groups; the bound connection is kept by its name (see SaveSettings).
    static const TSettingsTable<TDevice>& Settings();
    const TSettingsTable<TDevice>& GetSettingsTable() const override { return Settings(); }
    bool ChannelsConnected() override;
    void RemoveWriteTasks() override;
    bool IsActiveWriteBlocks() override;
    void GetChannel1Name(std::string& text) override;
    void SaveSettings(INode& writer) override;
    void LoadSettings(const TXmlNode& node) override;
    std::unique_ptr<TDeviceWriteTask> CreateWriteTask(const std::atomic<bool>* cancelFlag) override;
    std::unique_ptr<TGroup> CreateGroup(TGroup* parent) override;
    std::unique_ptr<TGroupList> CreateGroupsList(bool ownsObjects) override;
    std::string GetOPCServerID() const override { return FOPCServerID; }
    void SetOPCServerID(const std::string& value) { FOPCServerID = value; }

    // The bound connection in the current configuration, or none.
    TOPCServerClient* FindServer() const;
    // Hand-written tags packed into one task of the device's own.
    void PrepareWriteTaksFromWriteTags();
    // Out of the write queue, and freed when it is the device's own (mark it ready first).
    void RemoveWriteTask(TDeviceWriteTask* task);
    // Every tag's change report, so values the connection stored are published.
    void UpdateTags();
    std::size_t GetManualTasksCount() const { return FManualTasks.size(); }

    std::uint32_t FDefUpdateRate = TOPCClientGroup::DefaultUpdateRate;
    double FDefDeadband = 0;

protected:
    void SpecificInit() override;
    void MakeSystemTags() override;
    void InitVariablesOnStart() override;
    void PrepareWriteBlocks() override { PrepareWriteTaksFromWriteTags(); }
    void ProcessChannelSwitch() override {}
    void ClearOnChannelsDisconnect() override;
    bool ProcessCheckSecondChannelData(int) override { return false; }
    TBlock* GetCheckSecondChannelBlock() override { return nullptr; }
    void ProcessIncomingData() override {}
    void ProcessWriteQueue() override;
    bool EnableReadData() override;
    void PrepareReadTask(TChannelTask*, TBlock*, int, int) override {}
    void ExportBlocks(TCSVTextFile&) override {}

    virtual std::unique_ptr<TOPCClientGroup> CreateGroupInternal() {
        return std::make_unique<TOPCClientGroup>();
    }
    // Whether the tag may be written through the connection.
    virtual bool IsTagValid(TTag* tag) = 0;

    std::string FOPCServerID;

private:
    // Connection's completion, ready mark, out of the device.
    void CompleteTask(TOPCServerClient& server, TOPCWriteTask* task);
    static bool IsVisibleTag(const TTag* tag);

    std::vector<std::unique_ptr<TDeviceWriteTask>> FManualTasks;
};

}  // namespace orvik
