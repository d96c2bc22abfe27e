/*
 * Keeps the one shared hooks object, built empty on first use.
 */
#include "core/TasksPoolHooks.h"

namespace orvik {

TTasksPoolHooks& TasksPoolHooks() {
    static TTasksPoolHooks hooks;
    return hooks;
}

}  // namespace orvik
