#include "channels/ExecuteThreadUnit.h"

#include <fmt/printf.h>

#include <algorithm>

#include "channels/Channel.h"
#include "channels/ProcessingWake.h"
#include "core/Config.h"
#include "core/DevicesUnit.h"
#include "core/OPCWriteSection.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/Dispatcher.h"
#include "foundation/Exceptions.h"
#include "foundation/Logs.h"

namespace orvik {

TProcessingHooks& ProcessingHooks() {
    static TProcessingHooks hooks;
    return hooks;
}

namespace {
std::atomic<bool> gDeviceWritesRefused{false};

// The same error of a device is logged again only after this long.
constexpr auto RepeatErrorAfter = std::chrono::seconds(60);
// The pause after a cycle that found nothing to do.
constexpr auto IdleSleep = std::chrono::milliseconds(10);
// A channel's release check wants every device's due time at least once between two checks (a
// second apart): a device not stepped meanwhile has it reported at this pace.
constexpr std::int64_t ReportDueTimesEvery = 500;

// The running processing thread, whose scheduled devices the TCP thread may step (null: none). The
// TCP thread only tries the lock and holds it through its steps, so a run that ends waits for them.
std::mutex gStepHereLock;
TProcessDevicesThread* gStepHere = nullptr;

std::string ExclusiveKey(TDevice* device) {
    if (!device->GetExclusiveAccessFlag()) return {};
    TChannel* channel = device->GetChannel(0);
    return channel ? channel->GetName() : std::string();
}
}  // namespace

bool GetDeviceWritesRefused() {
    return gDeviceWritesRefused.load();
}

TProcessDevicesThread::TProcessDevicesThread(std::vector<TDevice*> devices)
    : TThreadEx("ProcessDevices"), FDeviceList(std::move(devices)) {}

TProcessDevicesThread::~TProcessDevicesThread() {
    Stop();
    // The devices' stop that follows takes what is queued from here on.
    gDeviceWritesRefused = false;
}

void TProcessDevicesThread::Stop() {
    Terminate();
    WakeProcessingThread();
    // A remote connection's stop ends with calls that run on the main thread (our own server's
    // objects live there): a main thread blocked in a plain join would never serve them.
    IDispatcher* loop = MainDispatcher();
    if (loop && loop->IsMainThread() && GetStarted())
        while (!loop->WaitPumping([this] { return GetFinished(); }, std::chrono::hours(1))) {
        }
    WaitFor();
}

void TProcessDevicesThread::PrepareQueues() {
    FQueues.clear();
    std::vector<TDevice*> scheduled;
    for (TDevice* device : FDeviceList) {
        const std::string key = ExclusiveKey(device);
        // Devices taking turns on a line are stepped together, every cycle.
        if (key.empty() && device->GetStepsWhenDue()) {
            scheduled.push_back(device);
            continue;
        }
        auto& queue = FQueues[key];
        if (!queue) {
            if (key.empty())
                queue = std::make_unique<TDevicesQueue>(*this);
            else
                queue = std::make_unique<TDeviceExclusiveQueue>(*this);
        }
        queue->FDevices.push_back(device);
    }
    PrepareSchedule(std::move(scheduled));
}

void TProcessDevicesThread::PrepareSchedule(std::vector<TDevice*> devices) {
    FScheduled = std::move(devices);
    FTimers = {};
    FAgain.clear();
    std::map<TChannel*, std::vector<TDevice*>> byChannel;
    for (TDevice* device : FScheduled) {
        device->FStepAt = BlockNeverDue;
        device->FStepCycle = 0;
        for (int slot = 0; slot < 2; ++slot)
            if (TChannel* channel = device->GetChannel(slot)) {
                auto& list = byChannel[channel];
                if (list.empty() || list.back() != device) list.push_back(device);
            }
    }
    // Every device takes its first step in the first cycle.
    FRequests.Join(FScheduled);
    {
        std::lock_guard g(gStepHereLock);
        for (TDevice* device : FScheduled) device->FStepsOnChannelThread.store(true);
        gStepHere = this;
    }
    FWatched.clear();
    for (auto& [channel, list] : byChannel) {
        FWatched.push_back(channel);
        channel->SetStateWatcher([list = std::move(list)] {
            for (TDevice* device : list) device->WantStep();
        });
    }
    FNextReport = 0;
}

void TProcessDevicesThread::ReleaseSchedule() {
    {
        std::lock_guard g(gStepHereLock);
        if (gStepHere == this) gStepHere = nullptr;
        for (TDevice* device : FScheduled) device->FStepsOnChannelThread.store(false);
    }
    for (TChannel* channel : FWatched) channel->SetStateWatcher({});
    FWatched.clear();
    FRequests.Leave(FScheduled);
    FScheduled.clear();
    FTimers = {};
    FAgain.clear();
}

std::int64_t TProcessDevicesThread::StepDevice(TDevice* device, std::int64_t now) {
    TDevice::SetSteppingDevice(device);
    ProcessSystemTags(device);
    ProcessDeviceQueue(device);
    // What the step changed among the system tags is reported now, not at a later step.
    if (device->GetSystemTagsPending()) ProcessSystemTags(device);
    TDevice::SetSteppingDevice(nullptr);
    ProcessExecuteTime(device);
    FScheduledSteps.fetch_add(1, std::memory_order_relaxed);
    try {
        return device->NextStepTime(now);
    } catch (const std::exception& e) {
        DeviceFailed(device, ProcessingTexts::QueueException, e);
        return now;
    }
}

std::int64_t TProcessDevicesThread::StepHere(TDevice* device, std::int64_t now) {
    if (!device->FStepsOnChannelThread.load()) return now;
    std::unique_lock step(device->FStepLock, std::try_to_lock);
    if (!step.owns_lock()) return now;
    FChannelThreadSteps.fetch_add(1, std::memory_order_relaxed);
    const TTasksQueuedUncounted uncounted;
    std::int64_t next = StepDevice(device, now);
    // The step that takes the last block's answer ends the pass over the blocks and sends nothing:
    // the next step, due at once, starts the new pass.
    if (next <= now) next = StepDevice(device, now);
    return next;
}

bool StepAnsweredDevicesHere(TChannel* channel) {
    std::unique_lock here(gStepHereLock, std::try_to_lock);
    // The hooks stand still while a run is on.
    if (!here.owns_lock() || !gStepHere || !ProcessingHooks().ModbusPoolProcessChannelTasks) return false;
    // Kept between calls: one TCP thread, which never comes here again from inside.
    thread_local std::vector<TDevice*> ended;
    ended.clear();
    bool left = true;
    try {
        {
            const TDevice::TEndedHere capture(ended);
            left = !ProcessingHooks().ModbusPoolProcessChannelTasks(channel);
        }
        for (std::size_t i = 0; i < ended.size(); ++i) {
            TDevice* device = ended[i];
            const std::int64_t now = NowAsSignedInt64();
            const std::int64_t next = gStepHere->StepHere(device, now);
            // Waiting for its next answer only: nothing for the processing thread to hold.
            if (next == BlockNeverDue) continue;
            // Due later than the processing thread's next cycle: that cycle takes its time, unwoken.
            if (next > now + IdleSleep.count()) {
                device->WantStepUnhurried(next);
                continue;
            }
            // Asked for as the task's end would have; a device not scheduled needs the thread's wake.
            device->WantStep();
            left = left || !device->FStepsOnChannelThread.load();
        }
    } catch (const std::exception& e) {
        SaveAppLog(fmt::sprintf(ProcessingTexts::ThreadError, e.what()));
        // Whatever was not stepped here is the processing thread's (a second step does no harm).
        for (TDevice* device : ended) device->WantStep();
        return false;
    }
    return !left;
}

void TProcessDevicesThread::StepScheduled(TDevice* device, std::int64_t now) {
    device->FStepCycle = FCycleMark;
    std::int64_t next = now;
    {
        std::lock_guard step(device->FStepLock);
        next = StepDevice(device, now);
    }
    if (next <= now) {
        device->FStepAt = BlockNeverDue;
        FAgain.push_back(device);
    } else if (next != device->FStepAt) {
        device->FStepAt = next;
        if (next != BlockNeverDue) FTimers.push({next, device});
    }
}

void TProcessDevicesThread::StepScheduled() {
    if (FScheduled.empty()) return;
    ++FCycleMark;
    const std::int64_t now = NowAsSignedInt64();
    FRequests.Take(FTaken, FDue);
    // A tick noted by the TCP thread after its step: the device waits for it on the heap, unstepped
    // until then. An earlier tick already waited for stands: that step finds the time anew.
    for (const TStepRequests::TDue& due : FDue) {
        TDevice* device = due.Device;
        if (device->FStepAt <= due.At) continue;
        device->FStepAt = due.At;
        FTimers.push({due.At, device});
    }
    std::vector<TDevice*> again;
    again.swap(FAgain);
    for (const std::vector<TDevice*>* list : {&again, &FTaken})
        for (TDevice* device : *list) {
            if (GetTerminated()) return;
            if (device->FStepCycle != FCycleMark) StepScheduled(device, now);
        }
    while (!FTimers.empty() && FTimers.top().At <= now && !GetTerminated()) {
        const TTimer timer = FTimers.top();
        FTimers.pop();
        if (timer.Device->FStepAt != timer.At) continue;  // stale: held for another tick since
        timer.Device->FStepAt = BlockNeverDue;
        if (timer.Device->FStepCycle != FCycleMark) StepScheduled(timer.Device, now);
    }
    if (now >= FNextReport) {
        FNextReport = now + ReportDueTimesEvery;
        // Unstepped since, a device reports what it reported at its last step (on either thread):
        // its blocks are not walked again for it.
        for (TDevice* device : FScheduled)
            if (device->FStepCycle != FCycleMark) device->ReportExecuteTimeAgain();
    }
}

std::chrono::milliseconds TProcessDevicesThread::ScheduledSleep() const {
    if (FTimers.empty()) return IdleSleep;
    const std::int64_t left = FTimers.top().At - NowAsSignedInt64();
    return std::chrono::milliseconds(std::clamp<std::int64_t>(left, 0, IdleSleep.count()));
}

void TProcessDevicesThread::DeviceFailed(TDevice* device, const char* format, const std::exception& error) {
    const std::string message = error.what();
    const auto now = std::chrono::steady_clock::now();
    bool report = false;
    {
        std::lock_guard g(FLastErrorsLock);
        auto& last = FLastErrors[device];
        report = last.Text != message || now - last.Time >= RepeatErrorAfter;
        if (report) last = {message, now};
    }
    if (report) {
        device->MessageString(fmt::sprintf(format, message));
        SaveAppLog(fmt::sprintf(ProcessingTexts::ThreadError, message));
    }
    // The failing exchange is dropped and its block counted failed; the device is polled again.
    device->RecoverFromStepError();
}

void TProcessDevicesThread::ProcessSystemTags(TDevice* device) {
    try {
        device->ProcessSystemTags();
    } catch (const std::exception& e) {
        DeviceFailed(device, ProcessingTexts::SystemTagsException, e);
    }
}

bool TProcessDevicesThread::ProcessDeviceQueue(TDevice* device) {
    try {
        return device->ProcessQueue();
    } catch (const std::exception& e) {
        DeviceFailed(device, ProcessingTexts::QueueException, e);
        return false;
    }
}

void TProcessDevicesThread::ProcessExecuteTime(TDevice* device) {
    try {
        device->ProcessExecuteTime();
    } catch (const std::exception& e) {
        DeviceFailed(device, ProcessingTexts::ExecuteTimeException, e);
    }
}

void TProcessDevicesThread::TDevicesQueue::ProcessQueue() {
    for (TDevice* device : FDevices) {
        if (FOwnerThread.GetTerminated()) return;
        FOwnerThread.ProcessSystemTags(device);
        FOwnerThread.ProcessDeviceQueue(device);
        FOwnerThread.ProcessExecuteTime(device);
    }
}

void TProcessDevicesThread::TDeviceExclusiveQueue::ProcessQueue() {
    const std::size_t count = FDevices.size();
    for (std::size_t i = 0; i < count; ++i) {
        if (FOwnerThread.GetTerminated()) return;
        TDevice* device = FDevices[i];
        FOwnerThread.ProcessSystemTags(device);
        if (i == FIndex && !FOwnerThread.ProcessDeviceQueue(device))
            FIndex = FIndex + 1 >= count ? 0 : FIndex + 1;
        FOwnerThread.ProcessExecuteTime(device);
    }
}

void TProcessDevicesThread::ExecuteMQTT() {
    auto& hooks = ProcessingHooks();
    // The periodic publish is core's own: each tag reaches its broker's link (none: nothing sent).
    if (TConfiguration* config = Configuration()) config->MQTTPublish();
    if (hooks.MQTTLoop) {
        try {
            hooks.MQTTLoop();
        } catch (const std::exception&) {
            SaveAppLog(ProcessingTexts::MQTTLoopException);
            throw;
        }
    }
}

void TProcessDevicesThread::Execute() {
    SaveAppLog(ProcessingTexts::Started);
    auto& hooks = ProcessingHooks();
    try {
        if (hooks.MQTTStart) hooks.MQTTStart();
        if (hooks.OPCClientsStart) hooks.OPCClientsStart();
        PrepareQueues();
        std::uint64_t seenFinished = GetChannelTasksFinished();
        while (!GetTerminated()) {
            // A task that ends from here on cuts the sleep after this cycle short.
            const std::uint32_t wakeMark = ProcessingWakeMark();
            const std::uint64_t queued = GetChannelTasksQueued();
            const std::uint64_t finished = GetChannelTasksFinished();
            if (hooks.ModbusPoolProcessTasks) hooks.ModbusPoolProcessTasks();
            for (auto& [key, queue] : FQueues) queue->ProcessQueue();
            StepScheduled();
            ExecuteMQTT();
            FCycles.fetch_add(1);
            // Tasks ended before this cycle had their outcome taken by it, and what it queued may be
            // answered at once: either way the next step of a device may be due now.
            const bool busy = GetChannelTasksQueued() != queued || finished != seenFinished;
            seenFinished = finished;
            if (busy) continue;
            FSleeps.fetch_add(1);
            if (ProcessingWaitFor(wakeMark, ScheduledSleep()) && !GetTerminated()) FEarlyWakes.fetch_add(1);
        }
    } catch (const Exception& e) {
        SaveAppLog(fmt::sprintf(ProcessingTexts::ThreadError, e.Message()));
        FinishRun();
        throw;  // the thread base reports it
    } catch (...) {
        FinishRun();
        throw;
    }
    FinishRun();
}

void TProcessDevicesThread::FailWriteTasks(bool remoteBound) {
    TOPCWriteSectionGuard section;
    gDeviceWritesRefused = true;
    for (TDevice* device : FDeviceList) {
        if (device->GetOPCServerID().empty() == remoteBound) continue;
        try {
            device->RemoveWriteTasks();
        } catch (const std::exception& e) {
            SaveAppLog(fmt::sprintf(ProcessingTexts::ThreadError, e.what()));
        }
    }
}

void TProcessDevicesThread::FinishRun() {
    auto& hooks = ProcessingHooks();
    FQueues.clear();
    ReleaseSchedule();
    // Nothing serves a device's write from here on. A remote connection's stop waits for its thread,
    // which may be inside a write to our own server waiting for a device: the queued tasks end now
    // and later ones are refused. Tasks of devices bound to a connection may be in that connection's
    // hands until it has stopped.
    FailWriteTasks(false);
    try {
        if (hooks.OPCClientsStop) hooks.OPCClientsStop();
    } catch (const std::exception& e) {
        SaveAppLog(fmt::sprintf(ProcessingTexts::ThreadError, e.what()));
    }
    FailWriteTasks(true);
    try {
        if (hooks.MQTTStop) hooks.MQTTStop();
    } catch (const std::exception& e) {
        SaveAppLog(fmt::sprintf(ProcessingTexts::ThreadError, e.what()));
    }
    SaveAppLog(ProcessingTexts::Stopped);
}

}  // namespace orvik
