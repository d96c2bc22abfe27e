#pragma once
// 32-bit handles for everything handed out where the original gave addresses (group and item
// server handles, cancel IDs, timer ids, interface cookies), the global interface table and the
// holder that carries one interface reference from one thread to another.
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

#include "com/ComObjects.h"

namespace orvik {

inline constexpr std::uint32_t InvalidHandle = 0xFFFFFFFFu;

// Handles are never 0, 0xFFFFFFFF or a live one, and a released handle comes back only after the
// 32-bit counter has wrapped, so a stale handle finds nothing rather than a newer object. A handle
// means something only through Find. Thread-safe.
template <typename T>
class THandleTable {
public:
    // lastIssued: the counter's start (the next handle is the one after it).
    explicit THandleTable(std::uint32_t lastIssued = 0) : FLast(lastIssued) {}

    std::uint32_t Add(T value) {
        std::lock_guard g(FLock);
        // Every value but 0 and 0xFFFFFFFF may be live at once only in theory; refuse rather than spin.
        if (FItems.size() >= 0xFFFFFFFDu) throw std::bad_alloc();
        std::uint32_t h = FLast;
        do {
            ++h;
        } while (h == 0 || h == InvalidHandle || FItems.count(h) != 0);
        FItems.emplace(h, std::move(value));
        FLast = h;
        return h;
    }
    // A copy of the value under handle, or false.
    bool Find(std::uint32_t handle, T& out) const {
        std::lock_guard g(FLock);
        auto it = FItems.find(handle);
        if (it == FItems.end()) return false;
        out = it->second;
        return true;
    }
    bool Contains(std::uint32_t handle) const {
        std::lock_guard g(FLock);
        return FItems.count(handle) != 0;
    }
    // Takes the value out; false when the handle is not live. The value goes away in the caller,
    // outside the table's lock (a release may call back into the table).
    bool Remove(std::uint32_t handle, T* out = nullptr) {
        T taken;
        {
            std::lock_guard g(FLock);
            auto it = FItems.find(handle);
            if (it == FItems.end()) return false;
            taken = std::move(it->second);
            FItems.erase(it);
        }
        if (out) *out = std::move(taken);
        return true;
    }
    std::size_t Count() const {
        std::lock_guard g(FLock);
        return FItems.size();
    }

private:
    mutable std::mutex FLock;
    std::uint32_t FLast;
    std::unordered_map<std::uint32_t, T> FItems;
};

// The process's global interface table: an interface registered under a cookie can be fetched by
// any thread until revoked. Cookies are table handles, never 0xFFFFFFFF.
class TGlobalInterfaceTable {
public:
    // Keeps one reference to the iid interface of unknown; E_INVALIDARG for null arguments.
    HRESULT RegisterInterfaceInGlobal(IUnknown* unknown, const IID& iid, std::uint32_t* cookie);
    // Drops the reference; E_INVALIDARG for a cookie not registered.
    HRESULT RevokeInterfaceFromGlobal(std::uint32_t cookie);
    // A new reference to the iid interface of the object under cookie.
    HRESULT GetInterfaceFromGlobal(std::uint32_t cookie, const IID& iid, void** object);

private:
    THandleTable<ComPtr<IUnknown>> FTable;
};
TGlobalInterfaceTable& GlobalInterfaceTable();

// One interface reference on its way to another thread: taken once; a holder never taken releases
// its reference when it goes.
class TMarshalHolder {
public:
    explicit TMarshalHolder(ComPtr<IUnknown> held) : FHeld(std::move(held)) {}
    // Hands out the iid interface and drops the held reference; E_UNEXPECTED on a second take.
    HRESULT Take(const IID& iid, void** object);

private:
    std::mutex FLock;
    ComPtr<IUnknown> FHeld;
    bool FTaken = false;
};
using TMarshalHolderPtr = std::unique_ptr<TMarshalHolder>;

// The stream pair of the original: E_INVALIDARG for null arguments, E_NOINTERFACE when the object
// lacks iid.
HRESULT CoMarshalInterThreadInterfaceInStream(const IID& iid, IUnknown* unknown, TMarshalHolderPtr* stream);
HRESULT CoGetInterfaceAndReleaseStream(TMarshalHolderPtr stream, const IID& iid, void** object);

}  // namespace orvik
