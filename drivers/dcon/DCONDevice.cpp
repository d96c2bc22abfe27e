#include "drivers/dcon/DCONDevice.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "core/DeviceTagsCommon.h"
#include "drivers/dcon/DCON.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/Exceptions.h"
#include "foundation/OPCQuality.h"

namespace orvik {

void TDCONBlock::Assign(const TBlock& source) {
    TBlock::Assign(source);
    if (const auto* s = dynamic_cast<const TDCONBlock*>(&source)) FCmd = s->FCmd;
}

// ---- set-up ----

std::string TDCONDevice::AddressText() {
    return fmt::format("{:02X}", GetRequestAddress());
}

TGroup* TDCONDevice::AddModuleGroup(const std::string& name) {
    auto group = std::make_unique<TGroup>(true);
    group->SetName(name);
    TGroup* raw = group.get();
    FGroups->Add(std::move(group));
    return raw;
}

void TDCONDevice::MakeModuleGroups(std::initializer_list<const char*> names) {
    RemoveAllGroups();
    for (const char* name : names) AddModuleGroup(name);
}

TGroup* TDCONDevice::ModuleGroup(const std::string& name) {
    TGroup* group = FGroups->FindGroup(name);
    return group ? group : AddModuleGroup(name);
}

TTag* TDCONDevice::AddModuleTag(const std::string& name, const std::string& description, TVarType type,
                                bool writeable, TGroup* group) {
    auto tag = CreateTag();
    tag->SetName(name);
    tag->SetDescription(description);
    tag->SetVarType(type);
    tag->SetAccessType(writeable ? TTagAccessType::atFull : TTagAccessType::atRead);
    tag->SetGroup(group);
    tag->SetFullName(GetFullName() + "." + tag->GetOwnerFullPath() + "." + name);
    tag->InitValues(type == varBoolean ? TVariant(false) : TVariant(0));
    TTag* raw = tag.get();
    AddTag(tag.release());
    return raw;
}

TDCONBlock* TDCONDevice::AddReadBlock(const std::string& name, std::uint16_t cmd) {
    auto block = std::make_unique<TDCONBlock>();
    block->SetName(name);
    block->FCmd = cmd;
    TDCONBlock* raw = block.get();
    FReadBlocks.Add(std::move(block));
    return raw;
}

TDCONBlock* TDCONDevice::AddWriteBlock(std::uint16_t cmd) {
    auto block = std::make_unique<TDCONBlock>();
    block->FCmd = cmd;
    block->FTemporary = true;
    block->FWriteable = true;
    TDCONBlock* raw = block.get();
    FWriteBlocks.Add(std::move(block));
    return raw;
}

// ---- requests ----

void TDCONDevice::PrepareReadTask(TChannelTask* task, TBlock* block, int channelIndex, int) {
    auto* dcon = static_cast<TDCONBlock*>(block);
    task->SetSendBuff(dcon::MakeDCONFrame(PrepareReadCmd(dcon)));
    task->SetData(block);
    task->SetWriteable(false);
    task->SetRecBuff({});
    if (!QueueTask(task, channelIndex)) task->SetData(nullptr);
}

void TDCONDevice::ProcessWriteQueue() {
    if (FWriteBlocks.GetIsEmpty() || !FTask) return;
    auto* block = static_cast<TDCONBlock*>(FWriteBlocks.GetItem(0));
    const std::string command = PrepareWriteCmd(block);
    if (command.empty()) {
        // Nothing this module can send for it: the write fails instead of waiting for ever.
        SetErrorForBlockWriteOperation(block, HR_E_FAIL);
        FWriteBlocks.Remove(block);
        return;
    }
    FTask->SetSendBuff(dcon::MakeDCONFrame(command));
    FTask->SetWriteable(true);
    QueueBlockTask(block);
}

// ---- answers ----

bool TDCONDevice::RejectReply(std::uint16_t& quality) {
    quality = OPC_QUALITY_DEVICE_FAILURE;
    IncCounter(FBadTag);
    return false;
}

void TDCONDevice::ProcessIncomingData() {
    if (!FTask || !FTask->GetData() || !FTask->GetFinished()) return;
    auto* block = static_cast<TDCONBlock*>(FTask->GetData());
    FTask->SetData(nullptr);
    std::uint16_t quality = OPC_QUALITY_NOT_CONNECTED;
    if (FTask->GetRecSize() == 0) {
        FailAnswer(block, quality);
        return;
    }
    IncCounter(FRecTag);
    const std::vector<std::uint8_t> received = FTask->GetRecBuff();
    const std::string reply(received.begin(), received.end());
    if (!dcon::CheckDCONCRC(reply)) {
        MessageString(DCONTexts::BadChecksum);
        IncCounter(FBadTag);
        FailAnswer(block, OPC_QUALITY_COMM_FAILURE);
        return;
    }
    if (!ProcessData(block, reply, quality)) {
        FailAnswer(block, quality);
        return;
    }
    block->FTryCounter = 0;
    block->WriteLastPollTime(static_cast<std::int64_t>(NowAsInt64()));
    SetTagsQuality(block, OPC_QUALITY_GOOD);
    if (!block->FTemporary) {
        block->FFail = false;
        block->FQuality = OPC_QUALITY_GOOD;
    } else if (block->FWriteable) {
        SetErrorForBlockWriteOperation(block, HR_S_OK);
        FWriteBlocks.Remove(block);
    } else {
        FReadBlocks.Remove(block);
    }
    IncCounter(FGoodTag);
    UpdateTags();
    SetConnectionsState(FCurrChannel, true);
    ++FBlockIndex;
}

void TDCONDevice::DropTemporaryBlock(TBlock* block) {
    if (block->FWriteable) {
        SetErrorForBlockWriteOperation(block, HR_E_FAIL);
        FWriteBlocks.Remove(block);
    } else {
        FReadBlocks.Remove(block);
    }
}

void TDCONDevice::FailAnswer(TDCONBlock* block, std::uint16_t quality) {
    if (block->FTryCounter < block->FTryCount) {
        if (TagBool(FEnableTag) && block->FEnableConfig) {
            ++block->FTryCounter;
            QueueBlockTask(block);
        } else if (block->FTemporary) {
            DropTemporaryBlock(block);
        }
        return;
    }
    ++FBlockIndex;
    if (SwitchChannelOnFailure(quality)) return;
    if (block->FTemporary) {
        DropTemporaryBlock(block);
        return;
    }
    SetBlockFailState(block, quality);
    UpdateTags();
}

void TDCONDevice::SetBlockFailState(TBlock* block, std::uint16_t quality) {
    TDevice::SetBlockFailState(block, quality);
    if (block) SetTagsQuality(block, quality);
}

void TDCONDevice::UpdateTags() {
    bool good = false;
    for (std::size_t i = 0; i < FTags.GetCount(); ++i) {
        TTag* tag = FTags.GetItem(static_cast<long>(i));
        tag->SetFailValue();
        if (tag->GetQuality() >= OPC_QUALITY_GOOD) good = true;
        tag->UpdateOnChange();
    }
    if (FConnectedTag) FConnectedTag->SetValue(TVariant(good));
}

bool TDCONDevice::ProcessChannelsDisconnectedState() {
    return ProcessChannelsLoss([this] { UpdateTags(); });
}

TBlock* TDCONDevice::GetCheckSecondChannelBlock() {
    if (!GetChannel(1)) return nullptr;
    for (TBlock* block : FReadBlocks)
        if (!block->FTemporary) return block;
    return nullptr;
}

bool TDCONDevice::ProcessCheckSecondChannelData(int) {
    const std::vector<std::uint8_t> received = FCheckTask->GetRecBuff();
    return dcon::CheckDCONCRC(std::string(received.begin(), received.end()));
}

void TDCONDevice::RefuseOutputWrite(TTag* tag) {
    MessageString(fmt::sprintf(DCONTexts::OutputsUnknown, tag->GetName()));
    SetErrorForTagWriteOperation(tag, HR_E_FAIL);
}

// ---- block-settings tags ----

void TDCONDevice::ProcessBlocksTags() {
    for (std::size_t i = 0; i < FBlocksTags.GetCount(); ++i) {
        TTag* tag = FBlocksTags.GetItem(static_cast<long>(i));
        try {
            TBlock* block = GetSettingTagBlock(tag);
            if (!block) continue;
            if (TakeBlockSetting(*tag, *block) && TagBool(FConnectedTag)) {
                block->FQuality = OPC_QUALITY_UNCERTAIN;
                block->WriteLastPollTime(0);
                SetTagsQuality(block, OPC_QUALITY_UNCERTAIN);
                SetErrorForBlockWriteOperation(block, HR_E_FAIL);
                UpdateTags();
            }
            tag->SetQuality(OPC_QUALITY_GOOD);
            tag->UpdateEventProc(tag->GetValue());
        } catch (const std::exception&) {
            MessageString(DCONTexts::BlockTagFailed + tag->GetFullName());
        }
    }
}

// ---- copying and settings ----

void TDCONDevice::CopyBlockSettings(const TDevice& source) {
    auto& s = const_cast<TDevice&>(source);
    const std::size_t n = std::min(FReadBlocks.GetCount(), s.GetReadBlocks().GetCount());
    for (std::size_t i = 0; i < n; ++i)
        FReadBlocks.GetItem(static_cast<long>(i))->Assign(*s.GetReadBlocks().GetItem(static_cast<long>(i)));
}

void TDCONDevice::CopyModule(const TDevice& source) {
    CopyBlockSettings(source);
    PrepareBlocksTags();
    PrepareTags();
    CopyTagSettings(source, false);
}

void TDCONDevice::LoadModule(const TXmlNode& node) {
    GenerateConfig();
    PrepareBlocks();
    TDCONDevice::LoadSettings(node);
    PrepareBlocksTags();
}

void TDCONDevice::CopyTagSettings(const TDevice& source, bool sameGroupAsSource) {
    auto& s = const_cast<TDevice&>(source);
    TGroup* first = FGroups->GetCount() > 0 ? FGroups->GetItem(0) : nullptr;
    const std::size_t n = std::min(FTags.GetCount(), s.GetTags().GetCount());
    for (std::size_t i = 0; i < n; ++i) {
        TTag* own = FTags.GetItem(static_cast<long>(i));
        const TTag* from = s.GetTags().GetItem(static_cast<long>(i));
        own->Assign(*from);
        own->SetGroup(first);
        if (sameGroupAsSource)
            if (TGroup* group = FGroups->FindGroup(from->GetOwnerFullPath())) own->SetGroup(group);
    }
    if (sameGroupAsSource) return;
    for (std::size_t i = n; i < FTags.GetCount(); ++i) FTags.GetItem(static_cast<long>(i))->SetGroup(first);
}

void TDCONDevice::LoadSettings(const TXmlNode& node) {
    TAddressedDevice::LoadSettings(node);
    const TXmlNode tags = node.child("tags");
    if (!tags) throw Exception(DCONTexts::NoTagsList);
    const TXmlNode blocks = node.child("blocks");
    if (!blocks) throw Exception(DCONTexts::NoBlocksList);
    LoadTagsInOrder(FTags, tags);  // the module's groups are made in code
    LoadBlocksInOrder(FReadBlocks, blocks);
}

}  // namespace orvik
