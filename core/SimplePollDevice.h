#pragma once
// The base of drivers that poll block by block with one request and one answer per exchange. It
// fills the driver stages of the queue step once for all of them: requests queued on the current
// channel, answers decoded by the driver, failed exchanges repeated, blocks and tags marked failed,
// channel switches requested, write blocks served before reads. A driver only builds requests and
// decodes answers.
#include <cstdint>
#include <span>

#include "core/DeviceImportCSVUnit.h"

namespace orvik {

class TSimplePollDevice : public TImportCSVDevice {
public:
    static constexpr std::uint32_t NewDeviceTryDelay = 10000;
    static constexpr std::uint32_t NewDeviceTryCount = 3;
    // A saved device without "trydelay" predates the key.
    static constexpr std::uint32_t LoadedTryDelay = 1000;

    void Assign(const TDevice& source) override;
    void SaveSettings(INode& writer) override;
    void LoadSettings(const TXmlNode& node) override;
    static const TSettingsTable<TDevice>& Settings();
    const TSettingsTable<TDevice>& GetSettingsTable() const override { return Settings(); }

    // The device's network identity.
    virtual void GetDeviceID(TVariant& value) = 0;

    std::int64_t FLastPollTime = 0;  // ms tick of the last good answer
    std::uint32_t FTryDelay = NewDeviceTryDelay;
    std::uint32_t FTryCount = NewDeviceTryCount;
    int FWriteIndex = 0;
    // When true every failure marks only the failed block, and a communication failure no longer
    // fails every block.
    bool FAllBloksCommFail = false;
    // When true the driver counts the answers its checks refuse as bad packets itself, and a failed
    // exchange is not counted here.
    bool FCountsOwnBadPackets = false;

protected:
    // Builds the block's write request and queues it (normally through AddTaskToChannelQueue).
    virtual void PrepareWriteTask(TChannelTask* task, TBlock* block, int channelIndex) = 0;
    // Decodes an answer into the block's tags; the OPC quality, 192 when good.
    virtual std::uint16_t ProcessBlockData(TBlock* block, std::span<const std::uint8_t> answer) = 0;
    virtual void ProcessIncomingDataFinally(TBlock* block, std::uint16_t quality);
    virtual bool EnableBlockConditions(TBlock* block) { return !block->GetTags().GetIsEmpty(); }
    // Publishes the block's tags (every user tag for null) and recomputes Connected.
    virtual void UpdateTags(TBlock* block);

    void SpecificInit() override;
    bool ProcessChannelsDisconnectedState() override;
    TBlock* GetCheckSecondChannelBlock() override;
    void ProcessIncomingData() override;
    void ProcessWriteQueue() override;
    void InitBlocksOnStart() override;
    void InitVariablesOnStart() override;
    TBlock* SelectReadBlock() override;

    // Queues the request on the slot's channel (write queue for a write block) and counts the send.
    void AddTaskToChannelQueue(TChannelTask* task, TBlock* block, int channelIndex,
                               std::span<const std::uint8_t> request);
    // The block's write buffer as the request.
    void AddTaskToChannelQueue(TChannelTask* task, TBlock* block, int channelIndex);
    // True enables the blocks that meet EnableBlockConditions and disables the others; false
    // disables all.
    void EnableBlocks(TBlocksList& list, bool flag);
    void SetBlockGoodState(TBlock* block);
    bool ProcessIncomingDataTry(TBlock* block, std::uint16_t& quality);
    // The Enable tag taken as every device takes it; switching polling off while connected also makes
    // every regular read block and every tag uncertain and the device and both channels not
    // connected, so no client keeps a stale value as good. Kinds that switch off so call it from
    // their ProcessEnableTag.
    void ProcessEnableTagMarkingPollingOff();

private:
    bool IsUserTagVisible(const TTag* tag) const;

    // The block the read stage just chose: it counted that send already.
    TBlock* FCountedRead = nullptr;
};

}  // namespace orvik
