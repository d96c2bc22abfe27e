#pragma once
// Proxies: every interface pointer that leaves the server is a proxy, so that a client never holds
// the object itself. Calls from other threads run on the main thread (the dispatcher's
// send-and-wait), where the server lives; CoDisconnectObject severs an object from its clients at
// once: the proxies drop their references, later calls answer RPC_E_DISCONNECTED, and Release
// still works.
//
// All proxies of one object share one proxy manager (the identity clients see as IUnknown) and
// one reference count; the manager holds the object's interfaces while connected.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "com/ComObjects.h"
#include "foundation/Dispatcher.h"

namespace orvik {

class TProxyManager;

// What every interface proxy shares: the manager's reference count and the forwarding of calls.
class TProxyCore {
public:
    TProxyCore(TProxyManager& manager, ComPtr<IUnknown> target)
        : FManager(manager), FTarget(std::move(target)) {}
    virtual ~TProxyCore() = default;
    // The proxy as IUnknown of its interface.
    virtual IUnknown* AsUnknown() = 0;

protected:
    friend class TProxyManager;
    HRESULT ProxyQueryInterface(const IID& iid, void** object);
    std::uint32_t ProxyAddRef();
    std::uint32_t ProxyRelease();
    // Runs call(target) on the main thread with a reference taken there, so a disconnect during the
    // call frees the object only after the call; RPC_E_DISCONNECTED once severed.
    HRESULT ForwardCall(const std::function<HRESULT(IUnknown*)>& call);

    TProxyManager& FManager;
    ComPtr<IUnknown> FTarget;  // the object's interface this proxy stands for; guarded by the manager
};

// The base of every generated proxy class; Forward hands the method's body the real interface.
template <typename I>
class TProxyBase : public I, public TProxyCore {
public:
    using TProxyCore::TProxyCore;
    HRESULT QueryInterface(const IID& iid, void** object) override {
        return ProxyQueryInterface(iid, object);
    }
    std::uint32_t AddRef() override { return ProxyAddRef(); }
    std::uint32_t Release() override { return ProxyRelease(); }
    IUnknown* AsUnknown() override { return static_cast<I*>(this); }

protected:
    template <typename F>
    HRESULT Forward(F&& body) {
        return ForwardCall([&](IUnknown* target) { return body(static_cast<I*>(target)); });
    }
};

// Specialised for each interface by its declaration (ComDeclare.h).
template <typename I>
class TInterfaceProxy;

using TProxyFactory = TProxyCore* (*)(TProxyManager& manager, ComPtr<IUnknown> target);
// Makes proxies of the interface iid available; true (so a declaration can register at start).
// Runs body on the main thread and waits; inline where there is no dispatcher or on the main
// thread itself. RPC_E_DISCONNECTED once the main loop has quit.
HRESULT RunOnMain(const std::function<HRESULT()>& body);

bool RegisterProxyClass(const IID& iid, TProxyFactory factory);

template <typename I>
TProxyCore* MakeInterfaceProxy(TProxyManager& manager, ComPtr<IUnknown> target) {
    return new TInterfaceProxy<I>(manager, std::move(target));
}

// Gives in *proxy a reference to the iid interface of object as a proxy: the object's existing
// proxy manager when it has one, a proxy's own interface when object is already a proxy.
// E_POINTER for null arguments, E_NOINTERFACE when the object lacks iid or iid has no proxy class.
HRESULT ExportInterface(IUnknown* object, const IID& iid, void** proxy);

// Severs every proxy of object: they drop their references to it at once (so it may be destroyed
// now) and answer RPC_E_DISCONNECTED from then on. S_OK also when the object has no proxies.
HRESULT CoDisconnectObject(IUnknown* object, std::uint32_t reserved = 0);

// True when unknown is a proxy (so the server can refuse its own objects coming back as proxies).
bool IsProxy(IUnknown* unknown);

}  // namespace orvik
