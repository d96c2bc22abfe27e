#pragma once
// Test stand-ins for the polling core: a channel the test serves by hand and a driver in its
// smallest form (one byte per block as the request; a non-empty answer is good).
#include <atomic>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "channels/Channel.h"
#include "core/DevicesUnit.h"
#include "core/OPCWriteSection.h"
#include "foundation/Exceptions.h"

namespace orvik::test {

// The test plays the line.
class TManualChannel : public TChannel {
public:
    TManualChannel() {
        FChannelType = ctEthernet;
        InitSettings(std::make_unique<TChannelSettings>(), std::make_unique<TChannelSettings>(),
                     std::make_unique<TChannelSettings>());
    }
    std::unique_ptr<TUniqueObject> CreateUnique() const override {
        return std::make_unique<TManualChannel>();
    }
    void ClearIncomingBuffer() override {}
    bool Connect() override { return true; }
    bool DoSend() override { return true; }
    bool DoReceive(std::uint32_t) override { return true; }
    bool SetConnectionSetting() override { return true; }
    std::string GetShortDescription() override { return GetName(); }
    std::string GetShortLogInfo() override { return GetName(); }
    std::string GetChannelTypeString() const override { return "test"; }
    void ProcessQueue() override {}

    // Takes the first queued task (write queue first) and answers it; false when none is queued.
    bool Serve(const std::vector<std::uint8_t>& answer, std::vector<std::uint8_t>* request = nullptr) {
        for (TTasksQueue* q : {&GetWriteQueue(), &GetReadQueue()}) {
            if (q->GetIsEmpty()) continue;
            TChannelTask* task = q->GetItem(0);
            q->Delete(0);
            if (request)
                *request = std::vector<std::uint8_t>(task->GetSendData().begin(), task->GetSendData().end());
            task->SetRecBuff(answer);
            task->SetFinished(true);
            return true;
        }
        return false;
    }
    std::size_t Queued() { return GetReadQueue().GetCount() + GetWriteQueue().GetCount(); }
};

// The test plays a serial line.
class TManualSerialChannel : public TManualChannel {
public:
    TManualSerialChannel() { FChannelType = ctSerial; }
};

// The serial and TCP lines of a device test, named "COM" and "TCP" and connected.
inline void ConnectComAndTcp(TManualChannel& serial, TManualChannel& tcp) {
    for (TManualChannel* channel : {&serial, &tcp}) {
        channel->SetName(channel == &serial ? "COM" : "TCP");
        channel->SetConnectedState(csConnected);
    }
}

// What a test device wrote: the processing thread adds while the test looks.
class TWrittenLog {
public:
    void Add(std::string text) {
        std::lock_guard g(FLock);
        FItems.push_back(std::move(text));
    }
    std::vector<std::string> Get() const {
        std::lock_guard g(FLock);
        return FItems;
    }
    std::size_t size() const { return Get().size(); }
    std::string back() const { return Get().back(); }
    friend bool operator==(const TWrittenLog& log, const std::vector<std::string>& items) {
        return log.Get() == items;
    }
    friend void PrintTo(const TWrittenLog& log, std::ostream* out) {
        for (const std::string& item : log.Get()) *out << item << ';';
    }

private:
    mutable std::mutex FLock;
    std::vector<std::string> FItems;
};

class TTestDevice : public TDevice {
public:
    std::unique_ptr<TDevice> CloneSelf() const override {
        auto copy = std::make_unique<TTestDevice>();
        copy->Init();
        copy->Assign(*this);
        return copy;
    }
    std::unique_ptr<TTag> CreateTag() override { return std::make_unique<TSimpleTag>(); }
    TBlock* AddBlock(const std::string& name, std::uint32_t period) {
        auto* block = new TBlock();
        block->SetName(name);
        block->SetPeriod(0, period);
        block->SetPeriod(1, period);
        FReadBlocks.Add(block);
        return block;
    }
    TWrittenLog Written;
    std::atomic<bool> ThrowOnAnswer{false};  // the decoder fails on every answer
    bool Exclusive = false;
    bool WhenDue = false;  // stepped only when due, as the plain Modbus device
    std::atomic<int> Steps{0};
    bool GetExclusiveAccessFlag() override { return Exclusive; }
    bool GetStepsWhenDue() override { return WhenDue; }
    bool ProcessQueue() override {
        ++Steps;
        return TDevice::ProcessQueue();
    }

protected:
    void SpecificInit() override { FDeviceType = dtModbus; }
    bool ProcessChannelsDisconnectedState() override {
        if (ChannelsConnected()) return true;
        TOPCWriteSectionGuard section;
        ClearOnChannelsDisconnect();
        return false;
    }
    bool ProcessCheckSecondChannelData(int) override { return true; }
    TBlock* GetCheckSecondChannelBlock() override { return nullptr; }
    void ProcessIncomingData() override {
        if (!IncomingDataPreCheck()) return;
        if (ThrowOnAnswer) throw Exception("garbled answer");
        const bool good = FTask->GetRecSize() > 0;
        FConnectedTag->SetValue(TVariant(good));
        if (good) IncCounter(FGoodTag);
        FTask->SetData(nullptr);
    }
    void ProcessWriteQueue() override {
        // Writes complete at once: the tags' write values are the result.
        while (!FWriteTags.GetIsEmpty()) {
            TTag* tag = FWriteTags.GetItem(0);
            Written.Add(tag->GetName() + "=" + VarToStr(tag->GetWriteValue()));
            SetErrorForTagWriteOperation(tag, HR_S_OK);
            FWriteTags.Delete(0);
        }
    }
    void PrepareReadTask(TChannelTask* task, TBlock* block, int channelIndex, int) override {
        const std::uint8_t id = static_cast<std::uint8_t>(FReadBlocks.IndexOf(block));
        task->SetSendBuff(std::vector<std::uint8_t>{id});
        task->SetData(block);
        QueueTask(task, channelIndex);
    }
};

}  // namespace orvik::test
