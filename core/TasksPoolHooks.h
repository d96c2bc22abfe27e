#pragma once
// The run's shared task pool belongs to the Modbus family, which core does not include. The device
// list creates the pool at its start, before any device starts, and frees it at its stop, after
// every device has stopped, through these hooks; the pool's unit sets them (empty: no pool). The
// processing thread serves the pool through its own hook (TProcessingHooks).
#include <functional>

namespace orvik {

struct TTasksPoolHooks {
    std::function<void()> CreatePool;
    std::function<void()> FreePool;
};
TTasksPoolHooks& TasksPoolHooks();

}  // namespace orvik
