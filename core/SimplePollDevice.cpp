/*
 * Polls a device block by block through one task that carries the exchange in flight. A chosen
 * block's request goes to the current channel and the driver decodes the answer. A good answer
 * clears the block's failure marks; a failed one is repeated until the tries run out, after which
 * the device changes channel or marks blocks and tags failed. The block indexes stay put while a
 * block is being repeated, and tag qualities are set before UpdateTags publishes the tags.
 */
#include "core/SimplePollDevice.h"

#include <algorithm>
#include <limits>

#include <fmt/printf.h>

#include "foundation/AuxilFunctions.h"
#include "foundation/OPCQuality.h"
#include "foundation/ScopeGuard.h"

namespace orvik {

// ---- start ----

void TSimplePollDevice::SpecificInit() {
    FTryDelay = NewDeviceTryDelay;
    FTryCount = NewDeviceTryCount;
    FCheckBlock = nullptr;
    FAllBloksCommFail = false;
}

void TSimplePollDevice::InitBlocksOnStart() {
    TImportCSVDevice::InitBlocksOnStart();
    for (TBlock* block : FReadBlocks) {
        // The device's values overwrite the block's own at each start: a block set to 5 ms on a
        // device with 1000 starts with 1000.
        block->FTryDelay = FTryDelay;
        block->FTryCount = FTryCount;
    }
    EnableBlocks(FReadBlocks, true);
    // Write blocks start switched off, so a write left over from an earlier run is not sent.
    EnableBlocks(FWriteBlocks, false);
}

void TSimplePollDevice::InitVariablesOnStart() {
    TImportCSVDevice::InitVariablesOnStart();
    FWriteIndex = 0;
    FLastPollTime = 0;
    FCheckBlock = nullptr;
    FCountedRead = nullptr;
}

void TSimplePollDevice::EnableBlocks(TBlocksList& list, bool flag) {
    for (TBlock* block : list) block->SetEnable(flag && EnableBlockConditions(block));
}

TBlock* TSimplePollDevice::GetCheckSecondChannelBlock() {
    for (TBlock* block : FReadBlocks)
        if (block->GetEnable() && !block->FTemporary) return block;
    return nullptr;
}

// ---- queuing ----

TBlock* TSimplePollDevice::SelectReadBlock() {
    // The try counter is left as it is: a block that keeps refusing stays at its limit until its next
    // good answer, so it costs one request a sweep, not its repeats again.
    TBlock* block = TImportCSVDevice::SelectReadBlock();
    if (block) FCountedRead = block;
    return block;
}

void TSimplePollDevice::AddTaskToChannelQueue(TChannelTask* task, TBlock* block, int channelIndex,
                                              std::span<const std::uint8_t> request) {
    // One packet, one count: the read stage counts the read it starts, and counting it here as well
    // would show every fresh read as two sends. Every other send is counted here.
    const bool counted = task == FTask.get() && block == FCountedRead && !block->FWriteable;
    // Cleared at each send, so the mark covers one request. With a try count of 3 and a silent
    // device, the read stage counts the first send and this method the three repeats, 4 in all.
    FCountedRead = nullptr;
    task->SetSendBuff(request);
    task->SetData(block);
    task->SetWriteable(block->FWriteable);
    // The task is reused, so an answer left from the exchange before could be taken for the answer
    // to this request.
    task->SetRecBuff({});
    if (!QueueTask(task, channelIndex)) {
        task->SetData(nullptr);  // no channel on the slot: nothing is in flight
        return;
    }
    if (!counted) IncCounter(FSentTag);
}

void TSimplePollDevice::AddTaskToChannelQueue(TChannelTask* task, TBlock* block, int channelIndex) {
    AddTaskToChannelQueue(task, block, channelIndex, block->GetWriteBuffPointer());
}

void TSimplePollDevice::ProcessWriteQueue() {
    if (TagHoldsFalse(FEnableTag) || FWriteBlocks.GetIsEmpty()) return;
    if (FWriteIndex < 0) FWriteIndex = 0;
    // The index stays on the block being sent; the answer handlers move it on. If only the third
    // of three blocks is enabled, the index goes from 0 to 2 and the block is sent. After its
    // answer the index is 3, so the next call sends nothing and wraps to 0.
    while (static_cast<std::size_t>(FWriteIndex) < FWriteBlocks.GetCount()) {
        TBlock* block = FWriteBlocks.GetItem(FWriteIndex);
        if (block->GetEnable()) {
            PrepareWriteTask(FTask.get(), block, FCurrChannel);
            return;
        }
        ++FWriteIndex;
    }
    FWriteIndex = 0;
}

// ---- answers ----

void TSimplePollDevice::ProcessIncomingData() {
    if (!IncomingDataPreCheck()) return;
    TBlock* block = FTask->GetData();
    // Shared by both steps below. If the first one raises before the driver returns a quality, the
    // exchange counts as a communication failure.
    std::uint16_t quality = OPC_QUALITY_COMM_FAILURE;
    HandleAnswer([&] { return ProcessIncomingDataTry(block, quality); },
                 [&] { ProcessIncomingDataFinally(block, quality); });
}

bool TSimplePollDevice::ProcessIncomingDataTry(TBlock* block, std::uint16_t& quality) {
    // The task is released before any step that can raise; a repeat attaches the block again when
    // it is queued.
    FTask->SetData(nullptr);
    const std::vector<std::uint8_t> answer = FTask->GetRecBuff();
    if (!answer.empty()) IncCounter(FRecTag);
    quality = ProcessBlockData(block, answer);
    if (quality != OPC_QUALITY_GOOD) {
        if (!FCountsOwnBadPackets) IncCounter(FBadTag);
        return false;
    }
    IncCounter(FGoodTag);
    FLastPollTime = NowAsSignedInt64();
    if (FConnectedTag) FConnectedTag->SetValue(TVariant(true));
    SetConnectionsState(FCurrChannel, true);
    if (block->FWriteable) {
        SetErrorForBlockWriteOperation(block, HR_S_OK);
        ++FWriteIndex;
    } else {
        ++FBlockIndex;
    }
    SetBlockGoodState(block);
    return true;
}

void TSimplePollDevice::SetBlockGoodState(TBlock* block) {
    block->FQuality = OPC_QUALITY_GOOD;
    block->WriteLastPollTime(NowAsSignedInt64());
    // Gives the block its full number of repeats back; nothing in the failure path resets this
    // counter.
    block->FTryCounter = 0;
    block->FFail = false;
    // Marks only a poll-once block as done; for other blocks this stays false.
    block->FPolledOnce = block->FPollOnce;
    if (block->FWriteable) block->SetEnable(false);  // its write is done
    SetTagsQuality(OPC_QUALITY_GOOD, block);
    UpdateTags(block);
}

void TSimplePollDevice::ProcessIncomingDataFinally(TBlock* block, std::uint16_t quality) {
    // With FTryCount 3, the first three failures raise the counter to 1, 2 and 3 and send again;
    // the fourth gives up, after four requests. The counter then stays at 3, so the next failure
    // of this block gives up at once.
    if (block->FTryCounter < FTryCount) {
        ++block->FTryCounter;
        if (block->FWriteable)
            PrepareWriteTask(FTask.get(), block, FCurrChannel);
        else
            PrepareReadTask(FTask.get(), block, FCurrChannel, 1);
        return;
    }
    if (block->FWriteable)
        ++FWriteIndex;
    else
        ++FBlockIndex;
    // By now the index has moved on, so the failed block does not hold up the queue. Returning
    // before any marking leaves the tags as they were while the other channel takes over.
    if (SwitchChannelOnFailure(quality)) return;  // the switch stage moves the device to the other channel
    const bool commFailure = IsCommFailure(quality);
    const auto failAll = [&] {
        if (!commFailure || FAllBloksCommFail) return;
        for (TBlock* b : FReadBlocks) b->SetFailedState(quality);
        SetTagsQuality(quality, nullptr);
        UpdateTags(nullptr);
    };
    // Also when a step below raises, before the error goes on (a second error from it is dropped).
    TScopeGuard onError([&] {
        try {
            failAll();
        } catch (...) {
        }
    });
    // Silence or garble after the tries is no answer; an answer the kind's check refused stays a
    // plain failure, since only the kind knows whether the device meant a refusal.
    const HRESULT writeResult =
        WriteResultOf(commFailure ? TWriteOutcome::woNoAnswer : TWriteOutcome::woFailed);
    // A temporary block leaves its list without marking tags, and its writer is told before the
    // removal. A regular read block matches neither branch while FAllBloksCommFail is false:
    // silence is then handled by failAll, and a refused answer leaves its tags alone.
    if (block->FTemporary) {
        if (block->FWriteable) {
            SetErrorForBlockWriteOperation(block, writeResult);
            FWriteBlocks.Remove(block);
        } else {
            FReadBlocks.Remove(block);
        }
    } else if (FAllBloksCommFail || block->FWriteable) {
        block->SetFailedState(quality);
        if (block->FWriteable) {
            SetErrorForBlockWriteOperation(block, writeResult);
            block->SetEnable(false);
        } else {
            SetTagsQuality(quality, block);
        }
        UpdateTags(block);
    }
    // Dismissed first, so that failAll runs once even if it raises itself.
    onError.Dismiss();
    failAll();
}

void TSimplePollDevice::UpdateTags(TBlock* block) {
    const TTagsList& tags = block ? block->GetTags() : FTags;
    for (std::size_t i = 0; i < tags.GetCount(); ++i) {
        TTag* tag = tags.GetItem(static_cast<long>(i));
        tag->SetFailValue();
        tag->UpdateOnChange();
    }
    bool connected = false;
    for (TBlock* b : FReadBlocks) {
        if (b->FPolledOnce) continue;
        const std::uint16_t q = b->FQuality;
        // The mask drops the two limit bits. Good (0xC0) counts as connected, and so does a bad
        // quality such as device failure (0x0C), since the device did answer. Communication
        // failure (0x18), not connected (0x08) and uncertain (0x40) do not.
        const std::uint16_t sub = q & 0xFC;
        if ((q & 0xC0) == 0xC0 ||
            ((q & 0xC0) == 0 && sub != OPC_QUALITY_COMM_FAILURE && sub != OPC_QUALITY_NOT_CONNECTED)) {
            connected = true;
            break;
        }
    }
    if (FConnectedTag) FConnectedTag->SetValue(TVariant(connected));
}

void TSimplePollDevice::ProcessEnableTagMarkingPollingOff() {
    // Read before the base call, which may change it. Once Connected is false, later calls with
    // polling still off stop at the check below.
    const bool wasConnected = GetConnected();
    TImportCSVDevice::ProcessEnableTag();
    if (!wasConnected || !TagHoldsFalse(FEnableTag)) return;
    for (TBlock* block : FReadBlocks) {
        if (block->FTemporary) continue;
        block->FQuality = OPC_QUALITY_UNCERTAIN;
        block->WriteLastPollTime(0);
        block->FPolledOnce = false;
    }
    SetTagsQuality(OPC_QUALITY_UNCERTAIN, nullptr);
    UpdateTags(nullptr);
    // UpdateTags has just recomputed Connected, and a temporary block, skipped above, may still
    // hold a good quality, so false is set explicitly.
    if (FConnectedTag) FConnectedTag->SetValue(TVariant(false));
    SetConnectionsState(0, false);
    SetConnectionsState(1, false);
}

bool TSimplePollDevice::ProcessChannelsDisconnectedState() {
    return ProcessChannelsLoss([this] {
        ResetReadBlocks(OPC_QUALITY_NOT_CONNECTED);
        SetTagsQuality(OPC_QUALITY_NOT_CONNECTED, nullptr);
        UpdateTags(nullptr);
    });
}

// ---- settings ----

bool TSimplePollDevice::IsUserTagVisible(const TTag* tag) const {
    const TGroup* group = tag->GetGroup();
    return group && group->GetVisible();
}

const TSettingsTable<TDevice>& TSimplePollDevice::Settings() {
    using R = TSettingRows<TDevice, TSimplePollDevice>;
    // The third argument of a row is the value for a saved device that lacks the key: 1000 for
    // trydelay, while a new device starts with 10000.
    static const R::TTable table =
        R::Table(&TImportCSVDevice::Settings(),
                 {
                     R::Int("trydelay", R::Field<&TSimplePollDevice::FTryDelay>(), LoadedTryDelay)
                         .Clamped(0, UINT32_MAX),
                     R::Int("trycount", R::Field<&TSimplePollDevice::FTryCount>(), NewDeviceTryCount)
                         .Clamped(0, UINT32_MAX),
                 });
    return table;
}

void TSimplePollDevice::Assign(const TDevice& source) {
    TImportCSVDevice::Assign(source);
    // The source's class holds this level when its table chain does.
    if (!source.GetSettingsTable().Includes(Settings())) return;
    CopyUserTags(static_cast<const TSimplePollDevice&>(source),
                 [this](const TTag* tag) { return IsUserTagVisible(tag); });
}

void TSimplePollDevice::SaveSettings(INode& writer) {
    TImportCSVDevice::SaveSettings(writer);
    Settings().Save(this, writer);
    SaveUserTags(writer, [this](const TTag* tag) { return IsUserTagVisible(tag); });
}

void TSimplePollDevice::LoadSettings(const TXmlNode& node) {
    TImportCSVDevice::LoadSettings(node);
    Settings().Load(this, node);
    // Groups come before tags, because each tag names its group and is placed by that name.
    if (const TXmlNode groups = node.child("groups")) FGroups->LoadSettings(groups, false);
    LoadUserTags(node);
}

}  // namespace orvik
