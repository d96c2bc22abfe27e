#include "platform/ThrowStacks.h"

#include <dlfcn.h>
#include <unwind.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace orvik::platform {

namespace {
// The last throws of the whole process: a report may be written on another thread than the throw's
// (an error handed over in an exception_ptr), and a later throw on the same thread must not hide it.
constexpr std::size_t kSlots = 64;
constexpr std::size_t kDepth = 48;

struct TThrowSlot {
    const void* Object = nullptr;
    std::size_t Count = 0;
    void* Frames[kDepth];
};

std::mutex gSlotsLock;
TThrowSlot gSlots[kSlots];
std::size_t gNextSlot = 0;

struct TCollect {
    void** Frames;
    std::size_t Count;
    std::size_t Skip;
};

_Unwind_Reason_Code CollectFrame(_Unwind_Context* context, void* arg) {
    auto* c = static_cast<TCollect*>(arg);
    if (c->Skip > 0) {
        --c->Skip;
        return _URC_NO_REASON;
    }
    int beforeInstruction = 0;
    const _Unwind_Ptr ip = _Unwind_GetIPInfo(context, &beforeInstruction);
    if (ip == 0) return _URC_END_OF_STACK;
    // A caller's frame holds its return address, which lies past the function's end when the call
    // is its last instruction (a call that never returns, as a throw's is, in an optimised build):
    // the address inside the call names the right function and line.
    c->Frames[c->Count++] = reinterpret_cast<void*>(beforeInstruction ? ip : ip - 1);
    return c->Count < kDepth ? _URC_NO_REASON : _URC_END_OF_STACK;
}

[[gnu::noinline]] void RecordThrow(const void* object) {
    TThrowSlot slot;
    slot.Object = object;
    // Skips this function and the hook: the first frame is the thrower.
    TCollect collect{slot.Frames, 0, 2};
    _Unwind_Backtrace(CollectFrame, &collect);
    slot.Count = collect.Count;
    std::lock_guard g(gSlotsLock);
    // An address freed and reused by a newer throw: the newer stack replaces the stale one.
    for (auto& s : gSlots)
        if (s.Object == object) s.Object = nullptr;
    gSlots[gNextSlot] = slot;
    gNextSlot = (gNextSlot + 1) % kSlots;
}

using TCxaThrow = void (*)(void*, void*, void (*)(void*));

TCxaThrow NextCxaThrow() {
    // The next definition after ours: the sanitizer's interceptor when there is one, else the runtime's.
    static const TCxaThrow next = reinterpret_cast<TCxaThrow>(::dlsym(RTLD_NEXT, "__cxa_throw"));
    return next;
}
}  // namespace

std::size_t FindThrowStack(const void* thrownObject, void** frames, std::size_t maxFrames) {
    if (!thrownObject) return 0;
    std::lock_guard g(gSlotsLock);
    for (const auto& s : gSlots) {
        if (s.Object != thrownObject) continue;
        const std::size_t n = s.Count < maxFrames ? s.Count : maxFrames;
        std::memcpy(frames, s.Frames, n * sizeof(void*));
        return n;
    }
    return 0;
}

}  // namespace orvik::platform

// The type of the second argument is std::type_info*; only the symbol's name and the calling
// convention matter here.
extern "C" [[noreturn]] void __cxa_throw(void* object, void* type, void (*destructor)(void*)) {
    orvik::platform::RecordThrow(object);
    const auto next = orvik::platform::NextCxaThrow();
    if (!next) std::abort();
    next(object, type, destructor);
    __builtin_unreachable();
}
