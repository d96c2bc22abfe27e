#pragma once
// One request/answer exchange handed from a device to a channel, the serial settings it carries,
// and the locked queues through which channels receive their tasks.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "foundation/ListUnit.h"
#include "foundation/ThreadUnit.h"

namespace orvik {

class TBlock;

// Serial port settings: what a device keeps per channel slot and what the serial channel applies to
// its port before each exchange. Parity, stop bits and the RTS/DTR modes carry the classic serial
// API codes (parity 0 none, 1 odd, 2 even; stop bits 0 one, 1 one and a half, 2 two; RTS 0 disable,
// 1 enable, 2 handshake, 3 toggle; DTR 0 disable, 1 enable, 2 handshake).
class TComPortSettings {
public:
    TComPortSettings() { Reset(); }

    // 9600 8N1, interval 4 ms, time-out 100 ms, no flow control; the port name is kept.
    void Reset();
    // Every field but the port name; a null source changes nothing.
    void Assign(const TComPortSettings* source);
    void Assign(const TComPortSettings& source) { Assign(&source); }
    // Every field but the port name is equal.
    bool Compare(const TComPortSettings& other) const;

    std::string FPortName;
    std::uint32_t FBaudRate = 9600;
    std::uint8_t FByteSize = 8;
    std::uint8_t FParity = 0;
    std::uint8_t FStopBits = 0;
    std::uint32_t FTimeout = 100;  // ms, read time-out constant of the port
    std::uint32_t FInterval = 4;   // ms, longest gap between two received bytes
    std::uint8_t FRTSMode = 0;
    std::uint8_t FDTRMode = 0;
    bool FCTSEnable = false;
    bool FDSREnable = false;
};

// Whoever a task's end is to be told to: its device, which then wants a step (any thread).
class ITaskWaiter {
public:
    virtual void TaskEnded() = 0;

protected:
    ~ITaskWaiter() = default;
};

// The device's thread fills the request and queues the task; the channel's thread sends it, stores
// the answer and marks the task finished; the device then reads the answer. The active and finished
// flags are the hand-over points: whatever is written before a flag is set is visible to the thread
// that sees it set.
class TChannelTask {
public:
    static constexpr std::uint32_t DefaultMaxRecSize = 32768;

    TChannelTask() = default;
    virtual ~TChannelTask() = default;
    TChannelTask(const TChannelTask&) = delete;
    TChannelTask& operator=(const TChannelTask&) = delete;

    // ---- request ----
    void SetSendBuff(std::span<const std::uint8_t> buffer);
    // Copies the request into the caller's buffer, as much as fits; the number of bytes copied.
    std::size_t GetSendBuff(std::span<std::uint8_t> buffer) const;
    std::span<const std::uint8_t> GetSendData() const { return FSendBuff; }
    std::uint32_t GetSendSize() const { return static_cast<std::uint32_t>(FSendBuff.size()); }

    // ---- answer ----
    // Replaces the answer; an empty span leaves no answer (size 0).
    void SetRecBuff(std::span<const std::uint8_t> buffer);
    // Copies the answer into the caller's buffer, as much as fits; the number of bytes copied.
    std::size_t GetRecBuff(std::span<std::uint8_t> buffer) const;
    // The answer as a new array (empty when there is none).
    std::vector<std::uint8_t> GetRecBuff() const { return FRecBuff; }
    std::span<const std::uint8_t> GetRecData() const { return FRecBuff; }
    // Trades the answer for the caller's array, without copying either.
    void SwapRecBuff(std::vector<std::uint8_t>& other) { FRecBuff.swap(other); }
    std::uint32_t GetRecSize() const { return static_cast<std::uint32_t>(FRecBuff.size()); }
    std::uint32_t GetMaxRecSize() const { return FMaxRecSize; }
    void SetMaxRecSize(std::uint32_t value) { FMaxRecSize = value; }
    // How a stream channel tells that the answer is whole, for protocols whose answers carry their
    // own length: given the bytes received so far, the length of the whole answer, or 0 while the
    // bytes cannot tell yet. Null: the line's silence (the channel's interval) ends the answer.
    using TAnswerLengthRule = std::size_t (*)(std::span<const std::uint8_t> received);
    TAnswerLengthRule GetAnswerLengthRule() const { return FAnswerLengthRule; }
    void SetAnswerLengthRule(TAnswerLengthRule value) { FAnswerLengthRule = value; }

    // ---- state: never active and finished at once ----
    bool GetActive() const { return (FState.load(std::memory_order_acquire) & StateActive) != 0; }
    bool GetFinished() const { return (FState.load(std::memory_order_acquire) & StateFinished) != 0; }
    // True clears the finished flag.
    void SetActive(bool value);
    // True clears the active flag and tells the waiter. The answer must be stored before this is
    // called.
    void SetFinished(bool value);
    // Set by the device before it hands the task out (not owned; the device owns the task).
    void SetWaiter(ITaskWaiter* value) { FWaiter = value; }
    ITaskWaiter* GetWaiter() const { return FWaiter; }

    // ---- what the exchange is for ----
    TBlock* GetData() const { return FData; }  // the block served; null once the answer is consumed
    void SetData(TBlock* value) { FData = value; }
    bool GetWriteable() const { return FWriteable; }  // true: belongs on the channel's write queue
    void SetWriteable(bool value) { FWriteable = value; }
    // Serial settings to apply for this exchange (not owned); null: the channel's own.
    const TComPortSettings* GetConnectionSettings() const { return FConnectionSettings; }
    void SetConnectionSettings(const TComPortSettings* value) { FConnectionSettings = value; }
    // Tick (ms) of the last send; 1 after the task was ended without an exchange.
    std::int64_t GetSendTime() const { return FSendTime.load(std::memory_order_acquire); }
    void SetSendTime(std::int64_t value) { FSendTime.store(value, std::memory_order_release); }

private:
    static constexpr std::uint8_t StateActive = 1;
    static constexpr std::uint8_t StateFinished = 2;

    std::vector<std::uint8_t> FSendBuff;
    std::vector<std::uint8_t> FRecBuff;
    std::uint32_t FMaxRecSize = DefaultMaxRecSize;
    TAnswerLengthRule FAnswerLengthRule = nullptr;
    // Both flags in one word so that setting one and clearing the other is a single step.
    std::atomic<std::uint8_t> FState{0};
    TBlock* FData = nullptr;
    bool FWriteable = false;
    const TComPortSettings* FConnectionSettings = nullptr;
    std::atomic<std::int64_t> FSendTime{0};
    ITaskWaiter* FWaiter = nullptr;
};

// A channel's read or write queue. Tasks are not owned: devices own them and queue the same task
// again for every exchange. Channels hold Lock() (or a successful TryLock) while they look at or
// change the queue; every call here also locks for itself, which costs nothing to a holder since the
// lock is re-entrant.
class TTasksQueue {
public:
    TTasksQueue() = default;
    TTasksQueue(const TTasksQueue&) = delete;
    TTasksQueue& operator=(const TTasksQueue&) = delete;

    [[nodiscard]] ICritSection Lock() { return EnterLinkCriticalSection(FCriticalSection); }
    // Never waits: false (and a guard that holds nothing) when another thread has the queue.
    bool TryLock(ICritSection& guard) { return TryEnterLinkCriticalSection(FCriticalSection, guard); }

    std::size_t Add(TChannelTask* task);
    // Called after every Add, outside the lock (the channel wakes whoever serves it). Set before the
    // queue is used.
    void SetOnAdd(std::function<void()> onAdd) { FOnAdd = std::move(onAdd); }
    void Remove(TChannelTask* task);
    // Ends every queued task as an exchange without an answer (inactive, finished, send time 1,
    // answer size 0), then empties the queue. Takes the lock itself, also when the caller holds it.
    void Clear();
    // An index outside the queue is ignored.
    void Delete(long index);

    // Safe from any thread; exact while the caller holds the lock.
    std::size_t GetCount() const { return FCount.load(std::memory_order_acquire); }
    bool GetIsEmpty() const { return GetCount() == 0; }
    // Null for an index outside the queue.
    TChannelTask* GetItem(long index) const;

private:
    void UpdateCount() { FCount.store(FTasks.GetCount(), std::memory_order_release); }

    TObjList<TChannelTask> FTasks{false};
    mutable TCriticalSection FCriticalSection;
    std::atomic<std::size_t> FCount{0};
    std::function<void()> FOnAdd;
};

}  // namespace orvik
