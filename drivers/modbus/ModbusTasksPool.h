#pragma once
// The run's Modbus task pool. Modbus-family devices (and the meters that share their framing) do not
// queue their own task on a channel: they hand it to the pool, which queues a copy, watches it and
// copies the answer back. Because the channel only ever sees the copy, a device may reset, resend or
// drop its task while the copy is still on the wire. For Modbus TCP the pool expires unanswered
// requests by the channel time-out and gives each answer to the pending request on that channel with
// the answer's transaction id, so a late answer neither satisfies the wrong request nor gets lost.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/ChannelTaskUnit.h"
#include "foundation/ThreadUnit.h"

namespace orvik {

class TChannel;

// A device's exchange task as the pool takes it.
class TModbusTask : public TChannelTask {
public:
    std::uint16_t FTCPID = 0;  // transaction id of the request: its first two bytes, high byte first
    bool FTCP = false;         // a Modbus TCP frame whose answer is matched by transaction id
};

// One hand-over: the device's task, the channel and the copy queued on it. Pending while the task
// is set; cancelled once it is detached (the copy may still be on the channel).
class TModbusPoolItem {
public:
    TModbusPoolItem(TModbusTask* task, TChannel* channel);
    ~TModbusPoolItem();
    TModbusPoolItem(const TModbusPoolItem&) = delete;
    TModbusPoolItem& operator=(const TModbusPoolItem&) = delete;

    TModbusTask* GetTask() const { return FTask; }
    // A task also refreshes the copy from it; only for a copy that is on no channel.
    void SetTask(TModbusTask* task);
    bool GetCanceled() const { return FTask == nullptr; }
    TChannel* GetChannel() const { return FChannel; }
    void SetChannel(TChannel* channel) { FChannel = channel; }
    TChannelTask& GetTempTask() { return *FTempTask; }
    std::uint16_t GetTCPID() const { return FTCPID; }
    bool GetTCP() const { return FTCP; }

private:
    TModbusTask* FTask = nullptr;             // not owned; null once cancelled
    TChannel* FChannel = nullptr;             // not owned; null once cancelled
    std::unique_ptr<TChannelTask> FTempTask;  // the copy on the channel
    std::uint16_t FTCPID = 0;
    bool FTCP = false;
};

// Everything runs under the pool's lock, on the device-processing thread or on the TCP thread for
// the copies it has just finished; the copies meet the channel threads only through the task flags
// and the queue locks.
class TModbusTasksPool {
public:
    TModbusTasksPool() = default;
    // Frees the items still held with their copies: call it after the channels have stopped (a
    // stopped channel has let go of every copy).
    ~TModbusTasksPool();
    TModbusTasksPool(const TModbusTasksPool&) = delete;
    TModbusTasksPool& operator=(const TModbusTasksPool&) = delete;

    // Hands the task over: a copy goes on the channel's write queue (writeable task) or read queue.
    // The caller supplies an active task with its request, an empty answer and, for Modbus TCP, FTCP
    // and FTCPID set. The task is marked finished exactly once per hand-over: with the answer in its
    // receive buffer, or without one (no answer, expired, channel down, task deactivated). Handing
    // over a task the pool still holds replaces the earlier hand-over.
    void AddTask(TModbusTask* task, TChannel* channel);
    // One service pass; once per cycle of the processing thread, before the devices.
    void ProcessTasks();
    // The same pass over the copies the channel has finished, on the thread that finished them; true
    // when there was one and every such hand-over has ended (none waits for a late answer).
    bool ProcessChannelTasks(TChannel* channel);
    [[nodiscard]] ICritSection Lock() { return EnterLinkCriticalSection(FCriticalSection); }
    // Forgets the task without finishing it (a device that is going away). Its copy leaves the pool
    // once the channel has finished it.
    void RemoveTask(TModbusTask* task);

    std::size_t GetCount();

private:
    using TItems = std::vector<std::unique_ptr<TModbusPoolItem>>;
    // Ends the hand-over without an answer and lets the item go; the copy must be finished.
    TItems::iterator Remove(TItems::iterator it);
    // An item whose copy is on no channel goes to the spares, for the next hand-over to reuse.
    void Recycle(std::unique_ptr<TModbusPoolItem> item);
    // Ends the hand-over, with the answer when there is one, and detaches the task.
    static void Cancel(TModbusPoolItem& item, const std::vector<std::uint8_t>* answer);
    void ProcessTCPAnswer(TItems::iterator it);
    // The pass over one item not cancelled: the iterator past it, and whether its hand-over ended.
    TItems::iterator Serve(TItems::iterator it, std::int64_t now, bool& ended);

    TItems FItems;
    TItems FSpare;                      // items (and their copies' buffers) left by ended hand-overs
    std::vector<std::uint8_t> FAnswer;  // the answer being handed on, storage kept between passes
    TCriticalSection FCriticalSection;
};

// The pool of the current run; null between runs.
TModbusTasksPool* ModbusTasksPool();
// The run's start makes a new pool (replacing any left over); its stop frees it.
void CreateModbusTasksPool();
void FreeModbusTasksPool();
// Puts the pool's create, free and service calls into the hooks of the device list and of the
// processing thread.
void RegisterModbusTasksPool();

}  // namespace orvik
