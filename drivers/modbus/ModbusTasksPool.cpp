#include "drivers/modbus/ModbusTasksPool.h"

#include <algorithm>

#include "channels/Channel.h"
#include "channels/ExecuteThreadUnit.h"
#include "core/TasksPoolHooks.h"
#include "foundation/AuxilFunctions.h"

namespace orvik {

TModbusPoolItem::TModbusPoolItem(TModbusTask* task, TChannel* channel)
    : FChannel(channel), FTempTask(std::make_unique<TChannelTask>()) {
    SetTask(task);
}

TModbusPoolItem::~TModbusPoolItem() = default;

void TModbusPoolItem::SetTask(TModbusTask* task) {
    FTask = task;
    if (!task) return;
    FTCPID = task->FTCPID;
    FTCP = task->FTCP;
    TChannelTask& copy = *FTempTask;
    copy.SetSendBuff(task->GetSendData());
    copy.SetData(task->GetData());
    copy.SetWriteable(task->GetWriteable());
    copy.SetMaxRecSize(task->GetMaxRecSize());
    copy.SetAnswerLengthRule(task->GetAnswerLengthRule());
    copy.SetConnectionSettings(task->GetConnectionSettings());
    copy.SetRecBuff({});
    copy.SetSendTime(0);
    copy.SetActive(true);
}

TModbusTasksPool::~TModbusTasksPool() {
    auto guard = Lock();
    FItems.clear();
    FSpare.clear();
}

void TModbusTasksPool::Recycle(std::unique_ptr<TModbusPoolItem> item) {
    item->SetTask(nullptr);
    item->SetChannel(nullptr);
    FSpare.push_back(std::move(item));
}

void TModbusTasksPool::AddTask(TModbusTask* task, TChannel* channel) {
    if (!task) return;
    auto guard = Lock();
    // A task handed over again replaces its earlier hand-over: the old copy's answer must not finish
    // the new request.
    for (auto& item : FItems)
        if (item->GetTask() == task) {
            item->SetTask(nullptr);
            item->SetChannel(nullptr);
        }
    if (!channel) {
        // Nowhere to send it: the exchange ends at once without an answer.
        task->SetFinished(true);
        return;
    }
    std::unique_ptr<TModbusPoolItem> item;
    if (FSpare.empty()) {
        item = std::make_unique<TModbusPoolItem>(task, channel);
    } else {
        // A spare's copy was finished and taken off its channel when its hand-over ended.
        item = std::move(FSpare.back());
        FSpare.pop_back();
        item->SetTask(task);
        item->SetChannel(channel);
    }
    TChannelTask* copy = &item->GetTempTask();
    FItems.push_back(std::move(item));
    (copy->GetWriteable() ? channel->GetWriteQueue() : channel->GetReadQueue()).Add(copy);
}

void TModbusTasksPool::RemoveTask(TModbusTask* task) {
    if (!task) return;
    auto guard = Lock();
    auto it = std::find_if(FItems.begin(), FItems.end(),
                           [task](const auto& item) { return item->GetTask() == task; });
    if (it == FItems.end()) return;
    // The copy may still be on the channel, so the item stays until the channel has finished it.
    (*it)->SetTask(nullptr);
    (*it)->SetChannel(nullptr);
    if ((*it)->GetTempTask().GetFinished()) {
        Recycle(std::move(*it));
        FItems.erase(it);
    }
}

std::size_t TModbusTasksPool::GetCount() {
    auto guard = Lock();
    return FItems.size();
}

TModbusTasksPool::TItems::iterator TModbusTasksPool::Remove(TItems::iterator it) {
    if (TModbusTask* task = (*it)->GetTask()) task->SetFinished(true);
    (*it)->GetTempTask().SetActive(false);
    Recycle(std::move(*it));
    return FItems.erase(it);
}

void TModbusTasksPool::Cancel(TModbusPoolItem& item, const std::vector<std::uint8_t>* answer) {
    if (TModbusTask* task = item.GetTask()) {
        if (answer) task->SetRecBuff(*answer);
        task->SetFinished(true);
    }
    item.SetTask(nullptr);
    item.SetChannel(nullptr);
}

void TModbusTasksPool::ProcessTCPAnswer(TItems::iterator it) {
    TModbusPoolItem& item = **it;
    TChannel* channel = item.GetChannel();
    TChannelTask& copy = item.GetTempTask();
    // The answer changes places with the pool's array: the copy is left empty and nothing is copied
    // but into the task that takes it.
    std::vector<std::uint8_t>& answer = FAnswer;
    answer.clear();
    copy.SwapRecBuff(answer);
    // A frame too short to carry a transaction id belongs to no request.
    const bool hasId = answer.size() >= 2;
    const std::uint16_t id = hasId ? static_cast<std::uint16_t>((answer[0] << 8) | answer[1]) : 0;
    if (hasId && id == item.GetTCPID()) {
        Cancel(item, &answer);
        return;
    }
    Cancel(item, nullptr);
    if (!hasId) return;
    // A late answer to an earlier request on the same line goes to that request.
    for (auto& other : FItems)
        if (other.get() != &item && !other->GetCanceled() && other->GetChannel() == channel &&
            other->GetTCPID() == id) {
            Cancel(*other, &answer);
            return;
        }
}

void TModbusTasksPool::ProcessTasks() {
    auto guard = Lock();
    // Cancelled items leave once the channel is done with their copies; the order of the rest is kept.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < FItems.size(); ++i) {
        if (FItems[i]->GetCanceled() && FItems[i]->GetTempTask().GetFinished())
            Recycle(std::move(FItems[i]));
        else if (kept++ != i)
            FItems[kept - 1] = std::move(FItems[i]);
    }
    FItems.resize(kept);

    const auto now = static_cast<std::int64_t>(NowAsInt64());
    bool ended = false;
    for (auto it = FItems.begin(); it != FItems.end();)
        it = (*it)->GetCanceled() ? std::next(it) : Serve(it, now, ended);
}

bool TModbusTasksPool::ProcessChannelTasks(TChannel* channel) {
    auto guard = Lock();
    const auto now = static_cast<std::int64_t>(NowAsInt64());
    bool any = false, all = true;
    for (auto it = FItems.begin(); it != FItems.end();) {
        TModbusPoolItem& item = **it;
        if (item.GetCanceled() || item.GetChannel() != channel || !item.GetTempTask().GetFinished()) {
            ++it;
            continue;
        }
        bool ended = false;
        it = Serve(it, now, ended);
        any = true;
        all = all && ended;
    }
    return any && all;
}

TModbusTasksPool::TItems::iterator TModbusTasksPool::Serve(TItems::iterator it, std::int64_t now,
                                                           bool& ended) {
    ended = true;
    TModbusPoolItem& item = **it;
    if (!item.GetTask()->GetActive()) {
        // The device gave the request up.
        Cancel(item, nullptr);
        return ++it;
    }
    TChannelTask& copy = item.GetTempTask();
    if (!copy.GetFinished()) {
        ended = false;
        return ++it;
    }
    TChannel* channel = item.GetChannel();
    if (channel->GetConnectedState() != csConnected) return Remove(it);
    if (!item.GetTCP()) {
        // Handed back as received; the device judges the frame.
        if (copy.GetRecSize() > 0) item.GetTask()->SetRecBuff(copy.GetRecData());
        return Remove(it);
    }
    // Bytes in a finished copy came within the channel's time-out of its send, so they are taken
    // whenever this pass comes; only a copy left without an answer expires.
    if (copy.GetRecSize() > 0) {
        ProcessTCPAnswer(it);
        return ++it;
    }
    if (now - copy.GetSendTime() > static_cast<std::int64_t>(channel->GetTimeout())) return Remove(it);
    // Waits: a late answer may still come in another request's copy.
    ended = false;
    return ++it;
}

namespace {
std::unique_ptr<TModbusTasksPool> GPool;
std::atomic<TModbusTasksPool*> GPoolPtr{nullptr};
}  // namespace

TModbusTasksPool* ModbusTasksPool() {
    return GPoolPtr.load(std::memory_order_acquire);
}

void CreateModbusTasksPool() {
    FreeModbusTasksPool();
    GPool = std::make_unique<TModbusTasksPool>();
    GPoolPtr.store(GPool.get(), std::memory_order_release);
}

void FreeModbusTasksPool() {
    GPoolPtr.store(nullptr, std::memory_order_release);
    GPool.reset();
}

void RegisterModbusTasksPool() {
    TasksPoolHooks().CreatePool = CreateModbusTasksPool;
    TasksPoolHooks().FreePool = FreeModbusTasksPool;
    ProcessingHooks().ModbusPoolProcessTasks = [] {
        if (TModbusTasksPool* pool = ModbusTasksPool()) pool->ProcessTasks();
    };
    ProcessingHooks().ModbusPoolProcessChannelTasks = [](TChannel* channel) {
        TModbusTasksPool* pool = ModbusTasksPool();
        return pool && pool->ProcessChannelTasks(channel);
    };
}

}  // namespace orvik
