#pragma once
// Client writes as the OPC DA, OPC UA and MQTT write paths make them: inside the OPC write section
// each tag takes its write value, the device's write task gets the tags and is queued on the
// device; the caller then waits for the task outside the section.
#include <atomic>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "core/DevicesUnit.h"
#include "core/OPCWriteSection.h"

namespace orvik::test {

inline std::unique_ptr<TDeviceWriteTask> QueueTagWrites(TDevice& device,
                                                        const std::vector<std::pair<TTag*, TVariant>>& values,
                                                        const std::atomic<bool>* cancel = nullptr) {
    TOPCWriteSectionGuard section;
    auto task = device.CreateWriteTask(cancel);
    for (std::size_t i = 0; i < values.size(); ++i) {
        values[i].first->SetWriteValue(values[i].second);
        task->AddTag(values[i].first, static_cast<std::uint32_t>(i));
    }
    device.AddWriteTask(task.get());
    return task;
}

// The device's result for the tag; E_FAIL when the task was not ready in time (the task is then
// left to the device, which still holds it).
inline HRESULT WriteTag(TDevice& device, TTag* tag, const TVariant& value,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto task = QueueTagWrites(device, {{tag, value}});
    if (!task->WaitReady(timeout)) {
        task.release();
        return HR_E_FAIL;
    }
    return task->GetWriteTask(0).Error;
}

}  // namespace orvik::test
