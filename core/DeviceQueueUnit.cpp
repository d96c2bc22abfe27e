// The device's queue step: the order of its stages, where it stops, and the base stages.
#include <algorithm>
#include <mutex>

#include "channels/Channel.h"
#include "channels/ProcessingWake.h"
#include "core/DevicesUnit.h"
#include "core/OPCWriteSection.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/OPCQuality.h"

namespace orvik {

namespace {
// Guards every device's FStepRequests and the lists they point to: a device asks from any thread,
// and a thread that ends its run lets its devices go under it, so none asks into a list that is gone.
std::mutex gStepRequestsLock;

// "Holds true": a Boolean true value.
bool EnableTagHoldsTrue(TTag* tag) {
    if (!tag) return false;
    try {
        const TVariant v = tag->GetValue();
        return !v.IsNull() && v.AsBool();
    } catch (const std::exception&) {
        return false;
    }
}

// "Does not hold false".
bool EnableTagOn(TTag* tag) {
    if (!tag) return true;
    try {
        const TVariant v = tag->GetValue();
        return v.IsNull() || v.AsBool();
    } catch (const std::exception&) {
        return true;
    }
}
}  // namespace

bool TDevice::ProcessQueue() {
    ProcessChangeConnectedState();
    if (!ProcessChannelsDisconnectedState()) return false;
    CheckSecondChannel();
    PrepareWriteBlocks();
    ProcessIncomingData();
    if (TaskInFlight()) return true;
    ProcessChannelSwitch();
    ProcessWriteQueue();
    if (TaskInFlight()) return true;
    ProcessReadQueue();
    if (TaskInFlight()) return true;
    ProcessHistoryQueue();
    return TaskInFlight();
}

void TDevice::RecoverFromStepError() {
    if (!FTask) return;
    TBlock* block = FTask->GetData();
    FTask->SetActive(false);
    FTask->SetData(nullptr);
    if (block && FReadBlocks.IndexOf(block) >= 0) SetBlockFailState(block, OPC_QUALITY_BAD);
}

void TDevice::ProcessChangeConnectedState() {
    const bool connected = GetConnected();
    try {
        if (!connected && FOldConnected) MessageString(DeviceTexts::NoAnswer);
        if (connected && !FOldConnected) MessageString(DeviceTexts::Connected);
    } catch (const std::exception&) {
    }
    FOldConnected = connected;
}

void TDevice::ClearOnChannelsDisconnect() {
    FHistOperations.Clear();
    if (FConnectedTag) FConnectedTag->SetValue(TVariant(false));
    SetConnectionsState(0, false);
    SetConnectionsState(1, false);
    RemoveTemporaryBlocks();
    // The writer learns that the line, not the device, ended its write.
    EndWriteTasks(TWriteOutcome::woChannelDown);
    for (TChannelTask* task : {FTask.get(), FCheckTask.get()}) {
        if (!task) continue;
        task->SetActive(false);
        task->SetData(nullptr);
    }
}

TChanConnectState TDevice::CheckChannelState(int index) {
    return GetChannelState(index);
}

int TDevice::CheckSecondChannelState() {
    if (FReadBlocks.GetIsEmpty()) return -1;
    if (FCheckTask && FCheckTask->GetActive() && !FCheckTask->GetFinished()) return -1;
    if (!EnableTagOn(FEnableTag)) {
        if (FCheckTask) FCheckTask->SetData(nullptr);
        return -1;
    }
    const int slot = FCurrChannel == 0 ? 1 : 0;
    const TChanConnectState state = GetChannel(slot) ? CheckChannelState(slot) : csDisconnected;
    if (state == csDisconnected) {
        SetConnectionsState(slot, false);
        return -1;
    }
    return state == csConnected ? slot : -1;
}

void TDevice::CheckSecondChannel() {
    if (!FCheckBlock || !FCheckTask) return;
    const int slot = CheckSecondChannelState();
    if (slot < 0) return;
    if (FCheckTask->GetData()) {
        FCheckTask->SetData(nullptr);
        if (FCheckTask->GetRecSize() > 0 && ProcessCheckSecondChannelData(slot)) {
            SetConnectionsState(slot, true);
        } else {
            SetConnectionsState(slot, false);
            FSecondChannelFail = true;
        }
        return;
    }
    const std::int64_t now = NowAsSignedInt64();
    if (FSecondChannelFail && now - FSecondChannelTime < 60000) return;
    if (now - FSecondChannelTime < static_cast<std::int64_t>(FSecondChannelPeriod)) return;
    FSecondChannelTime = now;
    FSecondChannelFail = false;
    PrepareReadTask(FCheckTask.get(), FCheckBlock, slot, 0);
}

void TDevice::PrepareWriteBlocks() {
    TOPCWriteSectionGuard section{TOPCWriteSectionGuard::TTry{}};
    if (!section.Held()) return;  // a client write holds it: try again next step
    TDeviceWriteTask* task = GetFirstWriteTask();
    if (!FWriteTags.GetIsEmpty() || IsActiveWriteBlocks()) {
        if (task && task->GetCanceled()) {
            RemoveTemporaryBlocks();
            if (FTask) FTask->SetActive(false);
            FWriteTasks.Delete(0);
            task->SetReady(true);
        }
        return;
    }
    if (!task) return;
    if (!ChannelsConnected()) {
        SetErrorForTagWriteOperation(nullptr, WriteResultOf(TWriteOutcome::woChannelDown));
        FWriteTasks.Delete(0);
        task->SetReady(true);
        return;
    }
    if (!task->GetCanceled() && !task->GetTags().GetIsEmpty()) {
        // Only an exchange that is really outstanding holds the write back; an idle task without a
        // block (a device that never got a read through) lets it pass.
        if (FTask && FTask->GetData() && !FTask->GetFinished()) return;
        TTagsList& tags = task->GetTags();
        while (!tags.GetIsEmpty()) {
            AddWriteTag(tags.GetItem(0));
            tags.Delete(0);
        }
        return;
    }
    FWriteTasks.Delete(0);
    task->SetReady(true);
}

bool TDevice::IncomingDataPreCheck() {
    if (!FTask || !FTask->GetData() || !FTask->GetFinished()) return false;
    if (!EnableTagOn(FEnableTag)) {
        FTask->SetData(nullptr);
        return false;
    }
    return true;
}

void TDevice::ProcessChannelSwitch() {
    if (!FTask || !FCheckTask || FTask->GetData() || FCheckTask->GetData()) return;
    if (FChanelSwitch == csAutoBack && FCurrChannel == 1 && FConnected[0]) {
        NextChannel();
        FChangeChannel = false;
        return;
    }
    if (FChangeChannel) {
        NextChannel();
        FChangeChannel = false;
    }
}

void TDevice::NextChannel() {
    const int next = FCurrChannel == 0 ? 1 : 0;
    if (!GetChannel(next)) return;
    FCurrChannel = next;
    if (FChannNumTag) FChannNumTag->SetValue(TVariant(static_cast<std::uint8_t>(next + 1)));
    MessageString(DeviceTexts::ChannelChange);
}

bool TDevice::EnableReadData() {
    return !FReadBlocks.GetIsEmpty() && EnableTagHoldsTrue(FEnableTag);
}

TBlock* TDevice::SelectReadBlock() {
    const std::int64_t now = NowAsSignedInt64();
    while (true) {
        if (FBlockIndex < 0 || static_cast<std::size_t>(FBlockIndex) >= FReadBlocks.GetCount()) {
            FBlockIndex = 0;
            return nullptr;
        }
        TBlock* block = FReadBlocks.GetItem(FBlockIndex);
        const bool skip =
            !block->GetEnable() || (block->FPollOnce && block->FPolledOnce) ||
            (block->FFail && now - block->ReadLastPollTime() < static_cast<std::int64_t>(block->FTryDelay));
        if (!skip &&
            now - block->ReadLastPollTime() >= static_cast<std::int64_t>(block->GetPeriod(FCurrChannel)))
            return block;
        ++FBlockIndex;
    }
}

void TDevice::ProcessReadQueue() {
    if (!EnableReadData() || GetChannelState(FCurrChannel) == csDisconnected) return;
    TBlock* block = SelectReadBlock();
    if (!block) return;
    IncCounter(FSentTag);
    block->WriteLastPollTime(NowAsSignedInt64());
    block->FFail = false;
    PrepareReadTask(FTask.get(), block, FCurrChannel, 0);
}

std::int64_t TDevice::NextExecuteTime() {
    std::int64_t earliest = BlockNeverDue;
    for (TBlock* block : FReadBlocks) earliest = std::min(earliest, block->GetExecuteTime(FCurrChannel));
    for (TBlock* block : FWriteBlocks)
        if (block->GetEnable()) earliest = 0;
    return earliest;
}

void TDevice::ProcessExecuteTime() {
    // Forgotten first: a device that reports nothing now is not reported again either.
    for (auto& reported : FReportedExecuteTimes) reported.Channel.store(nullptr, std::memory_order_relaxed);
    TChannel* main = GetChannel(0);
    if (!main || !EnableTagOn(FEnableTag)) return;
    const std::int64_t earliest = NextExecuteTime();
    if (earliest != BlockNeverDue)
        if (TChannel* current = FCurrChannel == 0 ? main : GetChannel(FCurrChannel)) {
            current->AddExecuteTime(earliest);
            FReportedExecuteTimes[0].Time.store(earliest, std::memory_order_relaxed);
            FReportedExecuteTimes[0].Channel.store(current, std::memory_order_release);
        }
    const int other = FCurrChannel == 0 ? 1 : 0;
    if (TChannel* channel = GetChannel(other); channel && FCheckTask && FCheckBlock) {
        const std::int64_t probe = FSecondChannelTime + FSecondChannelPeriod;
        channel->AddExecuteTime(probe);
        FReportedExecuteTimes[1].Time.store(probe, std::memory_order_relaxed);
        FReportedExecuteTimes[1].Channel.store(channel, std::memory_order_release);
    }
}

void TDevice::ReportExecuteTimeAgain() {
    for (const auto& reported : FReportedExecuteTimes)
        if (TChannel* channel = reported.Channel.load(std::memory_order_acquire))
            channel->AddExecuteTime(reported.Time.load(std::memory_order_relaxed));
}

// ---- the processing thread's schedule ----

void TStepRequests::Join(const std::vector<TDevice*>& devices) {
    std::lock_guard g(gStepRequestsLock);
    for (TDevice* device : devices) {
        device->FStepRequests = this;
        device->FStepAsked.store(true);
        FAsked.push_back(device);
    }
}

void TStepRequests::Leave(const std::vector<TDevice*>& devices) {
    std::lock_guard g(gStepRequestsLock);
    for (TDevice* device : devices) device->FStepRequests = nullptr;
    FAsked.clear();
    FDue.clear();
}

void TStepRequests::Take(std::vector<TDevice*>& taken, std::vector<TDue>& due) {
    taken.clear();
    due.clear();
    {
        std::lock_guard g(gStepRequestsLock);
        due.swap(FDue);
        if (FAsked.empty()) return;
        taken.swap(FAsked);
    }
    // Cleared before the steps: whatever comes during one asks again.
    for (TDevice* device : taken) device->FStepAsked.store(false);
}

namespace {
// The list of the TEndedHere living on this thread (null: none).
thread_local std::vector<TDevice*>* tEndedHere = nullptr;
}  // namespace

TDevice::TEndedHere::TEndedHere(std::vector<TDevice*>& ended) : FOuter(tEndedHere) {
    tEndedHere = &ended;
}

TDevice::TEndedHere::~TEndedHere() {
    tEndedHere = FOuter;
}

void TDevice::TaskEnded() {
    if (tEndedHere) {
        tEndedHere->push_back(this);
        return;
    }
    WantStep();
}

void TDevice::WantStep() {
    if (FStepAsked.load(std::memory_order_relaxed) || FStepAsked.exchange(true)) return;
    {
        std::lock_guard g(gStepRequestsLock);
        if (!FStepRequests) return;
        FStepRequests->FAsked.push_back(this);
    }
    WakeProcessingThread();
}

void TDevice::WantStepUnhurried(std::int64_t at) {
    // A step asked for already comes sooner and sets its own tick.
    if (FStepAsked.load(std::memory_order_relaxed)) return;
    std::lock_guard g(gStepRequestsLock);
    if (FStepRequests) FStepRequests->FDue.push_back({this, at});
}

std::int64_t TDevice::NextStepTime(std::int64_t now) {
    // An exchange in flight ends with its task, which asks for the step that takes the answer.
    for (TChannelTask* task : {FTask.get(), FCheckTask.get()})
        if (task && task->GetData() && task->GetFinished()) return now;
    {
        // Clients queue writes and history requests under the OPC write section: the queues are read
        // under it too. A client holding it just now gets the step again next cycle, as the write pass.
        TOPCWriteSectionGuard section{TOPCWriteSectionGuard::TTry{}};
        if (!section.Held() || FWriteTasks.GetCount() > 0 || !FWriteTags.GetIsEmpty() ||
            IsActiveWriteBlocks() || FHistOperations.GetCount() > 0 || FChangeChannel)
            return now;
    }
    if (FChanelSwitch == csAutoBack && FCurrChannel == 1 && FConnected[0]) return now;
    if (TaskInFlight()) return BlockNeverDue;
    std::int64_t due = BlockNeverDue;
    // A line that is down gives no block its turn; its coming up asks for the step.
    if (EnableReadData() && GetChannelState(FCurrChannel) != csDisconnected)
        for (TBlock* block : FReadBlocks) {
            // As SelectReadBlock chooses.
            if (!block->GetEnable() || (block->FPollOnce && block->FPolledOnce)) continue;
            std::int64_t wait = block->GetPeriod(FCurrChannel);
            if (block->FFail) wait = std::max<std::int64_t>(wait, block->FTryDelay);
            due = std::min(due, block->ReadLastPollTime() + wait);
        }
    if (FCheckBlock && FCheckTask && GetChannel(FCurrChannel == 0 ? 1 : 0)) {
        std::int64_t wait = FSecondChannelPeriod;
        if (FSecondChannelFail) wait = std::max<std::int64_t>(wait, 60000);
        due = std::min(due, FSecondChannelTime + wait);
    }
    return std::max(due, now);
}

bool TDevice::QueueTask(TChannelTask* task, int channelIndex) {
    TChannel* channel = GetChannel(channelIndex);
    if (!channel || !task) return false;
    task->SetWaiter(this);
    task->SetConnectionSettings(GetConnSettings(channelIndex));
    task->SetActive(true);
    (task->GetWriteable() ? channel->GetWriteQueue() : channel->GetReadQueue()).Add(task);
    return true;
}

}  // namespace orvik
