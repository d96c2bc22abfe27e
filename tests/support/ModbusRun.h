#pragma once
// Pieces of a Modbus run test: the task pool, registered and created for the test and freed at its
// end with the processing and pool hooks put back as they were; the start of the real channels.
#include <memory>
#include <vector>

#include "channels/EthernetChannel.h"
#include "channels/ExecuteThreadUnit.h"
#include "core/TasksPoolHooks.h"
#include "drivers/modbus/ModbusTasksPool.h"

namespace orvik::test {

class TModbusPoolScope {
public:
    void Take() {
        FSavedProcessing = ProcessingHooks();
        FSavedPool = TasksPoolHooks();
        RegisterModbusTasksPool();
        CreateModbusTasksPool();
    }
    // After the devices and channels have stopped.
    void Release() {
        FreeModbusTasksPool();
        ProcessingHooks() = FSavedProcessing;
        TasksPoolHooks() = FSavedPool;
    }

private:
    TProcessingHooks FSavedProcessing;
    TTasksPoolHooks FSavedPool;
};

// Starts the channels, the sockets among them served by one Ethernet thread (made here when the
// first one comes) that starts after them.
inline void StartChannels(const std::vector<std::unique_ptr<TChannel>>& channels,
                          std::unique_ptr<TEthernetThread>& ethThread) {
    for (const auto& channel : channels) {
        if (auto* socket = dynamic_cast<TSocketChannel*>(channel.get())) {
            if (!ethThread) ethThread = std::make_unique<TEthernetThread>();
            ethThread->AddChannel(socket);
        }
        channel->Start();
    }
    if (ethThread) ethThread->Start();
}

}  // namespace orvik::test
