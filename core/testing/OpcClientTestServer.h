#pragma once
// A test kind of the remote-server connection, used only by test binaries: its "connected" state is
// a switch, and what it does with a write is chosen by the test (queue it, refuse it, complete the
// queued ones later).
#include <atomic>
#include <memory>
#include <string>

#include "core/OpcClientCore.h"

namespace orvik::test {

class TTestServerClient : public TOPCServerClient {
public:
    enum class TMode { Queue, Refuse };

    std::unique_ptr<TUniqueObject> CreateUnique() const override {
        return std::make_unique<TTestServerClient>();
    }
    bool EnableSaveLogs() override { return false; }
    std::string GetTypeString() const override { return FType == OPCUA ? "UA" : "DA"; }
    std::string GetHost() const override { return FHost; }
    void SetHost(const std::string& value) override { FHost = value; }
    bool GetConnected() override { return FConnected.load(); }
    bool BrowseOPCServer(TOPCItemsGroup*, bool, bool, const std::string&) override { return false; }
    bool BrowseOPCServerRecursive(TOPCItemsGroup*, const std::string&) override { return false; }
    void CancelBrowse() override {}

    std::unique_ptr<TWriteOperation> PrepareOperation(TOPCWriteTask* task) override {
        ++FPrepared;
        if (FMode == TMode::Refuse) return nullptr;
        auto operation = CreateWriteOperation(task);
        task->SetTaskState(otsInProcess);
        return operation;
    }

    // Whether any queued task had been marked ready when the operations were finished.
    void FinishAllOperations(bool needLock) override {
        ICritSection guard;
        if (needLock) guard = Lock();
        if (FWriteOperations)
            for (const auto& op : *FWriteOperations)
                if (op->FWriteTask && op->FWriteTask->GetReady()) FReadyBeforeFinish = true;
        TOPCServerClient::FinishAllOperations(false);
    }

    // The server answered every queued write: each tag it was sent gets the given result.
    void CompleteAll(HRESULT result = HR_S_OK) {
        auto guard = Lock();
        while (FWriteOperations && !FWriteOperations->empty()) {
            TOPCWriteTask* task = FWriteOperations->front()->FWriteTask;
            TTagsList& tags = task->GetTags();
            for (std::size_t i = 0; i < tags.GetCount(); ++i) {
                const long index = task->IndexOfTag(tags.GetItem(static_cast<long>(i)));
                if (index >= 0) task->GetWriteTask(static_cast<std::size_t>(index)).Error = result;
            }
            FinishWriteTask(task, false);
        }
    }

    std::atomic<bool> FConnected{false};
    TMode FMode = TMode::Queue;
    int FPrepared = 0;
    bool FReadyBeforeFinish = false;

private:
    std::string FHost;
};

}  // namespace orvik::test
