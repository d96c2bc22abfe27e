#pragma once
// The one device-processing thread of a run: serves the Modbus task pool, the devices' steps, MQTT
// publishing and the broker state machines, then sleeps up to 10 ms. A channel that ends a task cuts
// the sleep short, and a cycle that queued a request or had an answer to take is followed at once by
// the next, so a device polls at the pace of its answers. A device of a kind stepped when due
// (TDevice::GetStepsWhenDue) is stepped only in the cycle after something came for it (its task
// ended, a write, a written system tag, its channel's new state) or once its own next step time
// has come; the others are stepped every cycle. The TCP thread that takes the answer of such a device
// steps it itself when it can (StepAnsweredDevicesHere), each step of a device under its step lock.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <vector>

#include "core/DevicesUnit.h"
#include "foundation/ThreadUnit.h"

namespace orvik {

class TChannel;

// What the thread calls in the drivers, servers and sources; each registers its part (empty: skipped).
struct TProcessingHooks {
    std::function<void()> ModbusPoolProcessTasks;
    // The pool's pass over the copies a channel has just finished, on the thread that finished them:
    // true when it ended every such hand-over.
    std::function<bool(TChannel*)> ModbusPoolProcessChannelTasks;
    std::function<void()> MQTTStart;
    std::function<void()> MQTTLoop;  // may raise: logged as "MQTTBrokers Loop Exception"
    std::function<void()> MQTTStop;
    std::function<void()> OPCClientsStart;
    std::function<void()> OPCClientsStop;
};
TProcessingHooks& ProcessingHooks();

// Called by the TCP thread once it has let go of a line on which it ended one task: the pool hands
// the answer on there and then, and the devices it ended that the processing thread schedules are
// stepped on this thread, so their next requests go out without a hand-off to the processing thread
// and back. True when nothing is left to that thread (no wake is owed); false: wake it.
bool StepAnsweredDevicesHere(TChannel* channel);

// True from the end of a run's processing until its thread object goes: no device serves a new write
// task, so a write path refuses it instead of waiting for it. Read under the OPC write section.
bool GetDeviceWritesRefused();

namespace ProcessingTexts {
inline constexpr const char* Started = "Запуск потока опроса устройств";
inline constexpr const char* Stopped = "Останов потока опроса устройств";
inline constexpr const char* ThreadError = "Ошибка в потоке управления устройствами: %s";
inline constexpr const char* SystemTagsException = "ProcessSystemTags Exception: %s";
inline constexpr const char* QueueException = "ProcessQueue Exception: %s";
inline constexpr const char* ExecuteTimeException = "ProcessExecuteTime Exception: %s";
inline constexpr const char* MQTTLoopException = "MQTTBrokers Loop Exception";
}  // namespace ProcessingTexts

class TProcessDevicesThread : public TThreadEx {
public:
    // The devices of the configuration, in list order (not owned; they outlive the thread).
    explicit TProcessDevicesThread(std::vector<TDevice*> devices);
    ~TProcessDevicesThread() override;

    // Asks the thread to end and waits for it (a step in progress is finished first). On the main
    // thread the wait serves the dispatcher: the remote connections' last calls run there.
    void Stop();
    // Cycles done so far (tests).
    std::uint64_t GetCycles() const { return FCycles.load(); }
    // Idle sleeps begun, and those cut short by a channel that ended a task (tests).
    std::uint64_t GetSleeps() const { return FSleeps.load(); }
    std::uint64_t GetEarlyWakes() const { return FEarlyWakes.load(); }
    // Steps taken of the devices stepped when due (tests).
    std::uint64_t GetScheduledSteps() const { return FScheduledSteps.load(); }
    // Of those, the steps the TCP thread took on the spot (tests).
    std::uint64_t GetChannelThreadSteps() const { return FChannelThreadSteps.load(); }

    class TDevicesQueue {
    public:
        explicit TDevicesQueue(TProcessDevicesThread& owner) : FOwnerThread(owner) {}
        virtual ~TDevicesQueue() = default;
        virtual void ProcessQueue();
        std::vector<TDevice*> FDevices;

    protected:
        TProcessDevicesThread& FOwnerThread;
    };
    class TDeviceExclusiveQueue : public TDevicesQueue {
    public:
        using TDevicesQueue::TDevicesQueue;
        void ProcessQueue() override;
        std::size_t FIndex = 0;
    };

protected:
    void Execute() override;

private:
    void PrepareQueues();
    // The devices stepped when due join the schedule, their channels tell their state changes; and
    // at the end, let go.
    void PrepareSchedule(std::vector<TDevice*> devices);
    void ReleaseSchedule();
    // The cycle's steps of the scheduled devices: those asked for, those due by now.
    void StepScheduled();
    void StepScheduled(TDevice* device, std::int64_t now);
    // The step itself, with the device's step lock held, on whichever thread; the device's next step
    // time.
    std::int64_t StepDevice(TDevice* device, std::int64_t now);
    // A scheduled device's step on the TCP thread that ended its task: the tick of its next step
    // (BlockNeverDue: its next task's end), or now when it is busy or cannot be stepped here.
    std::int64_t StepHere(TDevice* device, std::int64_t now);
    friend bool StepAnsweredDevicesHere(TChannel* channel);
    // How long the cycle's sleep may last for the scheduled devices' sake.
    std::chrono::milliseconds ScheduledSleep() const;
    // The end steps: queues freed, remote OPC connections and MQTT brokers stopped, logged.
    void FinishRun();
    // Inside the OPC write section: every later write is refused and the queued tasks of the devices
    // bound (or not) to a remote connection end with E_FAIL.
    void FailWriteTasks(bool remoteBound);
    void ExecuteMQTT();
    // Per-device work; one device's error is logged and contained, the others go on: ending the
    // thread on it would stop the polling of every device of the plant until the next run.
    void ProcessSystemTags(TDevice* device);
    bool ProcessDeviceQueue(TDevice* device);
    void ProcessExecuteTime(TDevice* device);
    void DeviceFailed(TDevice* device, const char* format, const std::exception& error);

    std::vector<TDevice*> FDeviceList;
    std::map<std::string, std::unique_ptr<TDevicesQueue>> FQueues;
    // The schedule: the devices stepped when due, the steps asked for, the devices due again at the
    // next cycle, and a timer per device at the tick it is held for (FStepAt; a timer of another
    // tick is stale).
    std::vector<TDevice*> FScheduled;
    TStepRequests FRequests;
    std::vector<TDevice*> FTaken;
    std::vector<TStepRequests::TDue> FDue;
    std::vector<TDevice*> FAgain;
    struct TTimer {
        std::int64_t At;
        TDevice* Device;
        bool operator>(const TTimer& other) const { return At > other.At; }
    };
    std::priority_queue<TTimer, std::vector<TTimer>, std::greater<>> FTimers;
    std::vector<TChannel*> FWatched;
    std::uint64_t FCycleMark = 0;
    std::int64_t FNextReport = 0;  // tick of the next report of every scheduled device's due time
    std::atomic<std::uint64_t> FScheduledSteps{0};
    std::atomic<std::uint64_t> FChannelThreadSteps{0};
    std::atomic<std::uint64_t> FCycles{0};
    std::atomic<std::uint64_t> FSleeps{0};
    std::atomic<std::uint64_t> FEarlyWakes{0};
    struct TLastError {
        std::string Text;
        std::chrono::steady_clock::time_point Time;
    };
    std::map<TDevice*, TLastError> FLastErrors;
    std::mutex FLastErrorsLock;  // a leaf
};

}  // namespace orvik
