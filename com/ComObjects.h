#pragma once
// IUnknown with atomic reference counts, the smart pointer that holds one reference, and the one
// boundary every interface method runs its body through: no C++ exception leaves an interface.
#include <atomic>
#include <cstdint>
#include <exception>
#include <new>
#include <tuple>
#include <utility>

#include "com/ComTypes.h"
#include "foundation/Exceptions.h"

namespace orvik {

// Every interface declares its identity as InterfaceId.
struct IUnknown {
    static constexpr IID InterfaceId{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

    // Clears *object first; E_POINTER for a null out pointer, E_NOINTERFACE for an unknown iid.
    virtual HRESULT QueryInterface(const IID& iid, void** object) = 0;
    virtual std::uint32_t AddRef() = 0;
    virtual std::uint32_t Release() = 0;

protected:
    virtual ~IUnknown() = default;
};
inline constexpr IID IID_IUnknown = IUnknown::InterfaceId;

// One reference to an interface; copying adds one, going away releases it.
template <typename T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) {}
    // Takes a new reference to p.
    ComPtr(T* p) : FPtr(p) {
        if (FPtr) FPtr->AddRef();
    }
    ComPtr(const ComPtr& other) : ComPtr(other.FPtr) {}
    ComPtr(ComPtr&& other) noexcept : FPtr(std::exchange(other.FPtr, nullptr)) {}
    ~ComPtr() { Reset(); }
    ComPtr& operator=(ComPtr other) noexcept {
        std::swap(FPtr, other.FPtr);
        return *this;
    }

    // Adopts a reference the caller already owns.
    static ComPtr Attach(T* p) {
        ComPtr r;
        r.FPtr = p;
        return r;
    }
    // Gives the reference to the caller.
    T* Detach() { return std::exchange(FPtr, nullptr); }
    void Reset() {
        if (T* p = std::exchange(FPtr, nullptr)) p->Release();
    }
    T* Get() const { return FPtr; }
    T* operator->() const { return FPtr; }
    T& operator*() const { return *FPtr; }
    explicit operator bool() const { return FPtr != nullptr; }
    // Out-parameter slot: releases what is held, then lets a call fill it with a reference.
    T** ReleaseAndGetAddressOf() {
        Reset();
        return &FPtr;
    }
    void** ReleaseAndGetVoidAddress() { return reinterpret_cast<void**>(ReleaseAndGetAddressOf()); }

    // QueryInterface for U into out.
    template <typename U>
    HRESULT As(ComPtr<U>& out) const {
        if (!FPtr) {
            out.Reset();
            return E_POINTER;
        }
        return FPtr->QueryInterface(U::InterfaceId, out.ReleaseAndGetVoidAddress());
    }

    friend bool operator==(const ComPtr& a, const ComPtr& b) { return a.FPtr == b.FPtr; }

private:
    T* FPtr = nullptr;
};

// An object implementing the listed interfaces (each derived from IUnknown): atomic reference
// count starting at 0, deleted when the last reference goes.
template <typename... Interfaces>
class TComObject : public Interfaces... {
    static_assert(sizeof...(Interfaces) > 0);
    using First = std::tuple_element_t<0, std::tuple<Interfaces...>>;

public:
    HRESULT QueryInterface(const IID& iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (iid == IID_IUnknown)
            *object = static_cast<IUnknown*>(static_cast<First*>(this));
        else
            (void)((iid == Interfaces::InterfaceId ? (*object = static_cast<Interfaces*>(this), true)
                                                   : false) ||
                   ...);
        if (!*object) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    std::uint32_t AddRef() override { return FRefCount.fetch_add(1, std::memory_order_relaxed) + 1; }
    std::uint32_t Release() override {
        const std::uint32_t left = FRefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete this;
        return left;
    }

protected:
    TComObject() = default;
    TComObject(const TComObject&) = delete;
    TComObject& operator=(const TComObject&) = delete;

private:
    std::atomic<std::uint32_t> FRefCount{0};
};

// Creates a T and hands back its first reference as I.
template <typename I, typename T, typename... Args>
ComPtr<I> MakeComObject(Args&&... args) {
    return ComPtr<I>(static_cast<I*>(new T(std::forward<Args>(args)...)));
}

// An error that carries the HRESULT an interface method answers; the OPC engine's errors derive
// from it.
class EComError : public Exception {
public:
    explicit EComError(HRESULT code, const std::string& message = {})
        : Exception(message), FErrorCode(code) {}
    // The code answered: the carried one when it is a failure, else E_FAIL.
    virtual HRESULT ErrorCode() const { return FAILED(FErrorCode) ? FErrorCode : E_FAIL; }

private:
    HRESULT FErrorCode;
};

// The HRESULT an exception becomes at an interface: an EComError its code, std::bad_alloc
// E_OUTOFMEMORY, anything else a log line and E_FAIL.
HRESULT HResultFromException(const std::exception_ptr& e) noexcept;

// Runs an interface method's body (returning HRESULT) so that no exception leaves it.
template <typename F>
HRESULT ComBoundary(F&& body) noexcept {
    try {
        return std::forward<F>(body)();
    } catch (...) {
        return HResultFromException(std::current_exception());
    }
}

}  // namespace orvik
