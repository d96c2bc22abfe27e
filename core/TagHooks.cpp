/*
 * Holds the program's one shared set of hooks, built on the first call.
 */
#include "core/TagHooks.h"

namespace orvik {

TTagHooks& TagHooks() {
    static TTagHooks hooks;
    return hooks;
}

}  // namespace orvik
