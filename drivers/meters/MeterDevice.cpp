/*
 * Drives the poll cycle shared by the meters, with the model's function table supplying the
 * request, the checksum test and the decoding. PrepareReadTask queues the request with its block
 * attached, and ProcessIncomingData detaches that block and judges the reply. A good reply resets
 * the block's counters, while a bad one goes to FailAnswer, which repeats the request until the
 * tries run out and then fails the tags. The settings code rebuilds the fixed tags first and then
 * lays copied or stored values over them by position.
 */
#include "drivers/meters/MeterDevice.h"

#include <algorithm>

#include "core/DeviceTagsCommon.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/OPCQuality.h"

namespace orvik {

namespace {
constexpr const char* GroupAI = "AI";

}  // namespace

// ---- set-up ----

void TMeterDevice::SpecificInit() {
    FDeviceType = FModel.Type;
    TAddressedDevice::SpecificInit();
    FID = 1;
    GenerateConfig();
    FReadBlocks.Add(std::make_unique<TBlock>());
}

void TMeterDevice::GenerateConfig() {
    RemoveAllGroups();
    auto group = std::make_unique<TGroup>(true);
    group->SetName(GroupAI);
    FGroups->Add(std::move(group));
    PrepareTags();
}

void TMeterDevice::PrepareTags() {
    for (const TMeterModel::TTagDef& tag : FModel.Tags) AddMeterTag(tag.Name, tag.Description, tag.Type);
}

TTag* TMeterDevice::AddMeterTag(const std::string& name, const std::string& description, TVarType type) {
    TGroup* group = FGroups->FindGroup(GroupAI);
    // A group under another name still serves: without "AI" the tag goes into the first group.
    if (!group && FGroups->GetCount() > 0) group = FGroups->GetItem(0);
    auto tag = CreateTag();
    tag->SetName(name);
    tag->SetDescription(description);
    tag->SetVarType(type);
    tag->SetAccessType(TTagAccessType::atRead);
    tag->SetGroup(group);
    tag->SetFullName(GetFullName() + "." + tag->GetOwnerFullPath() + "." + name);
    tag->InitValues(TVariant(0));
    TTag* raw = tag.get();
    AddTag(tag.release());
    return raw;
}

// ---- exchange ----

void TMeterDevice::PrepareReadTask(TChannelTask* task, TBlock* block, int channelIndex, int) {
    task->SetSendBuff(FModel.MakeRequest(GetRequestAddress()));
    task->SetData(block);
    task->SetWriteable(false);
    task->SetRecBuff({});
    // A task that was not queued must give up its block, because ProcessIncomingData takes a
    // finished task with a block as an answer to handle.
    if (!QueueTask(task, channelIndex)) task->SetData(nullptr);
}

void TMeterDevice::ProcessIncomingData() {
    if (!FTask || !FTask->GetData() || !FTask->GetFinished()) return;
    TBlock* block = FTask->GetData();
    // Detaching the block makes each answer count once; a second call finds no data and returns.
    FTask->SetData(nullptr);
    // Silence and a bad checksum both keep this quality; only ProcessData can replace it, for
    // instance with a device failure.
    std::uint16_t quality = OPC_QUALITY_COMM_FAILURE;
    bool good = false;
    const std::vector<std::uint8_t> reply = FTask->GetRecBuff();
    if (!reply.empty()) {
        IncCounter(FRecTag);
        if (!FModel.CheckReply(reply)) {
            MessageString(MeterTexts::BadChecksum);
            IncCounter(FBadTag);
        } else {
            try {
                good = FModel.ProcessData(*this, reply, quality);
            } catch (const std::exception&) {
                // A value the tags refuse counts as no answer.
                quality = OPC_QUALITY_COMM_FAILURE;
            }
        }
    }
    if (!good) {
        FailAnswer(block, quality);
        return;
    }
    block->FTryCounter = 0;
    block->WriteLastPollTime(static_cast<std::int64_t>(NowAsInt64()));
    block->FFail = false;
    block->FQuality = OPC_QUALITY_GOOD;
    IncCounter(FGoodTag);
    UpdateTags();
    SetConnectionsState(FCurrChannel, true);
}

// Repeats the request or gives up. With a try count of 3 the counter climbs from 0 to 3 over three
// repeats, and the fourth failure in a row takes the first branch. A block already marked failed
// gets no repeats, so a dead meter costs one request per poll.
void TMeterDevice::FailAnswer(TBlock* block, std::uint16_t quality) {
    if (block->FTryCounter >= block->FTryCount || block->FFail) {
        // After a channel switch the tags keep their quality, since the failure is not yet put
        // down to the meter.
        if (SwitchChannelOnFailure(quality)) return;
        SetBlockFailState(block, quality);
        SetTagsQuality(quality);
        UpdateTags();
        return;
    }
    // A block disabled in the meantime is dropped without a repeat and without touching the tags.
    if (!block->GetEnable()) return;
    ++block->FTryCounter;
    QueueBlockTask(block);
}

void TMeterDevice::SetTagsQuality(std::uint16_t quality) {
    for (std::size_t i = 0; i < FTags.GetCount(); ++i)
        FTags.GetItem(static_cast<long>(i))->SetQuality(quality);
}

void TMeterDevice::UpdateTags() {
    bool good = false;
    for (std::size_t i = 0; i < FTags.GetCount(); ++i) {
        TTag* tag = FTags.GetItem(static_cast<long>(i));
        tag->SetFailValue();
        // The low byte holds the OPC quality and good is 192, so uncertain (64) does not count.
        // One good tag is enough to show the device as connected.
        if ((tag->GetQuality() & 0xFF) >= OPC_QUALITY_GOOD) good = true;
        tag->UpdateOnChange();
    }
    if (FConnectedTag) FConnectedTag->SetValue(TVariant(good));
}

bool TMeterDevice::ProcessChannelsDisconnectedState() {
    return ProcessChannelsLoss([this] {
        SetTagsQuality(OPC_QUALITY_NOT_CONNECTED);
        UpdateTags();
    });
}

TBlock* TMeterDevice::GetCheckSecondChannelBlock() {
    if (!GetChannel(1) || FReadBlocks.GetIsEmpty()) return nullptr;
    return FReadBlocks.GetItem(0);
}

// The reserve channel's reply is judged by its checksum alone and is not decoded, so the check
// leaves the tags as they are.
bool TMeterDevice::ProcessCheckSecondChannelData(int) {
    return FModel.CheckReply(FCheckTask->GetRecBuff());
}

// ---- block-settings tags ----

void TMeterDevice::ProcessBlocksTags() {
    for (std::size_t i = 0; i < FBlocksTags.GetCount(); ++i) {
        TTag* tag = FBlocksTags.GetItem(static_cast<long>(i));
        // The try sits inside the loop so that one failing tag is reported and the rest are still
        // handled.
        try {
            TBlock* block = GetSettingTagBlock(tag);
            if (!block) continue;
            // The meters keep their reserve period as configured.
            if (TakeBlockSetting(*tag, *block, "ResPeriod")) {
                // A zero poll time makes the block due at once. Until that poll answers, the
                // values are uncertain, and UpdateTags shows the device as not connected.
                block->WriteLastPollTime(0);
                SetTagsQuality(OPC_QUALITY_UNCERTAIN);
                UpdateTags();
            }
            tag->SetQuality(OPC_QUALITY_GOOD);
            tag->UpdateOnChange();
        } catch (const std::exception&) {
            FModel.ReportBlockTagError(*this, tag);
        }
    }
}

// ---- copying and settings ----

const TSettingsTable<TDevice>& TMeterDevice::Settings() {
    using R = TSettingRows<TDevice, TMeterDevice>;
    static const R::TTable table = R::Table(&TAddressedDevice::Settings(), {});
    return table;
}

void TMeterDevice::Assign(const TDevice& source) {
    TAddressedDevice::Assign(source);
    // The source's class holds this level when its table chain does.
    if (!source.GetSettingsTable().Includes(Settings())) return;
    // The cast is valid only after the table check above. The const_casts merely reach getters
    // that are not const.
    const auto* s = static_cast<const TMeterDevice*>(&source);
    auto& from = const_cast<TMeterDevice*>(s)->GetReadBlocks();
    for (std::size_t i = 0; i < std::min(FReadBlocks.GetCount(), from.GetCount()); ++i)
        FReadBlocks.GetItem(static_cast<long>(i))->Assign(*from.GetItem(static_cast<long>(i)));
    PrepareBlocksTags();
    PrepareTags();
    TGroup* first = FGroups->GetCount() > 0 ? FGroups->GetItem(0) : nullptr;
    auto& tags = const_cast<TMeterDevice*>(s)->GetTags();
    for (std::size_t i = 0; i < FTags.GetCount(); ++i) {
        TTag* own = FTags.GetItem(static_cast<long>(i));
        if (i < tags.GetCount()) own->Assign(*tags.GetItem(static_cast<long>(i)));
        // Set after Assign, so that whatever group the copy left, the tag ends in this device's
        // own first group.
        own->SetGroup(first);
    }
}

void TMeterDevice::LoadSettings(const TXmlNode& node) {
    // The fixed tags must exist before loading, because stored tags are matched to them by order;
    // a node without "tags" leaves the defaults.
    GenerateConfig();
    TAddressedDevice::LoadSettings(node);
    if (const TXmlNode tags = node.child("tags")) LoadTagsInOrder(FTags, tags);
    if (const TXmlNode blocks = node.child("blocks")) LoadBlocksInOrder(FReadBlocks, blocks);
    PrepareBlocksTags();
}

}  // namespace orvik
