/*
 * Routes calls on exported objects to the main thread through proxies. ExportInterface finds or
 * creates a TProxyManager for the object's identity, and the manager makes one proxy per requested
 * IID from the registered factories; a call on a proxy then goes through ForwardCall and RunOnMain
 * to the real object. The proxies share the manager's reference count. Its last Release, or an
 * earlier CoDisconnectObject, takes it out of the registry and hands the object's references to
 * ReleaseOnMain.
 */
#include "com/ComProxy.h"

#include <vector>

namespace orvik {

namespace {

// Answered only by a proxy manager: how the layer knows a proxy when it sees one.
constexpr IID IID_ProxyManager{0x0F3A51E7, 0x2C4B, 0x4D0E, {0x8B, 0x61, 0x5E, 0x27, 0x90, 0x1C, 0xA4, 0x3D}};

struct TFactories {
    std::mutex Lock;
    std::unordered_map<IID, TProxyFactory, GUIDHash> ByIID;
};
// A function-local static exists by the time RegisterProxyClass runs during static initialisation,
// whatever the order of translation units.
TFactories& Factories() {
    static TFactories factories;
    return factories;
}

TProxyFactory FindFactory(const IID& iid) {
    auto& f = Factories();
    std::lock_guard g(f.Lock);
    auto it = f.ByIID.find(iid);
    return it == f.ByIID.end() ? nullptr : it->second;
}

// Drops references on the main thread: the server's objects are destroyed where they live.
void ReleaseOnMain(std::vector<ComPtr<IUnknown>> refs) {
    IDispatcher* d = MainDispatcher();
    // On an early return the by-value parameter drops the references on the calling thread.
    if (refs.empty() || !d || d->IsMainThread()) return;
    d->Post([refs = std::move(refs)]() mutable { refs.clear(); });
}

}  // namespace

// Runs body on the main thread and waits; inline where there is no dispatcher or on the main
// thread itself. RPC_E_DISCONNECTED once the main loop has quit.
HRESULT RunOnMain(const std::function<HRESULT()>& body) {
    IDispatcher* d = MainDispatcher();
    if (!d || d->IsMainThread()) return body();
    HRESULT hr = RPC_E_DISCONNECTED;
    // ComBoundary turns an exception from Send into a failed send, so the caller gets
    // RPC_E_DISCONNECTED. Capturing hr and body by reference relies on Send waiting for the
    // lambda.
    const bool sent = ComBoundary([&] { return d->Send([&] { hr = body(); }) ? S_OK : E_FAIL; }) == S_OK;
    return sent ? hr : RPC_E_DISCONNECTED;
}

// The identity of an object's proxies: one reference count for all of them.
class TProxyManager final : public IUnknown {
public:
    explicit TProxyManager(ComPtr<IUnknown> identity) : FIdentity(std::move(identity)) {}

    HRESULT QueryInterface(const IID& iid, void** object) override;
    std::uint32_t AddRef() override { return FCount.fetch_add(1, std::memory_order_relaxed) + 1; }
    std::uint32_t Release() override;

    // A reference unless the count already reached 0 (the manager is on its way out).
    bool TryAddRef() {
        std::uint32_t n = FCount.load(std::memory_order_relaxed);
        // A failed exchange reloads n, so zero is tested again: if n was 1 and the last Release
        // got in first, the retry sees 0 and gives up.
        while (n != 0)
            if (FCount.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) return true;
        return false;
    }
    void Disconnect();
    // The copy is made under the lock, so a call that has its target keeps the object alive even
    // if Disconnect empties the proxy meanwhile.
    ComPtr<IUnknown> TargetOf(const TProxyCore& proxy) {
        std::lock_guard g(FLock);
        return FDisconnected ? ComPtr<IUnknown>() : proxy.FTarget;
    }
    IUnknown* IdentityKey() const { return FKey; }
    void SetKey(IUnknown* key) { FKey = key; }

private:
    // The manager owns its proxies, so a pointer handed out for an IID stays valid until the
    // shared count reaches 0.
    ~TProxyManager() override {
        for (auto& p : FProxies) delete p.second;
    }
    std::vector<ComPtr<IUnknown>> TakeReferences();

    std::atomic<std::uint32_t> FCount{0};
    std::mutex FLock;
    ComPtr<IUnknown> FIdentity;
    IUnknown* FKey = nullptr;  // the object's identity address, the registry's key
    bool FDisconnected = false;
    std::unordered_map<IID, TProxyCore*, GUIDHash> FProxies;
};

namespace {

struct TManagers {
    std::mutex Lock;
    // These pointers are not counted. Release must pass Unregister, which takes Lock, before it
    // deletes a manager, so an entry found under Lock can still be tried with TryAddRef.
    std::unordered_map<IUnknown*, TProxyManager*> ByIdentity;
};
TManagers& Managers() {
    static TManagers managers;
    return managers;
}

void Unregister(TProxyManager* manager) {
    auto& m = Managers();
    std::lock_guard g(m.Lock);
    auto it = m.ByIdentity.find(manager->IdentityKey());
    // ExportInterface may already have put a new manager under this key once the old count reached
    // 0; the comparison keeps that entry.
    if (it != m.ByIdentity.end() && it->second == manager) m.ByIdentity.erase(it);
}

}  // namespace

bool RegisterProxyClass(const IID& iid, TProxyFactory factory) {
    auto& f = Factories();
    std::lock_guard g(f.Lock);
    f.ByIID[iid] = factory;
    return true;
}

// Moving leaves each pointer null, so the last Release after a Disconnect finds nothing more to
// drop.
std::vector<ComPtr<IUnknown>> TProxyManager::TakeReferences() {
    std::vector<ComPtr<IUnknown>> refs;
    std::lock_guard g(FLock);
    if (FIdentity) refs.push_back(std::move(FIdentity));
    for (auto& p : FProxies)
        if (p.second->FTarget) refs.push_back(std::move(p.second->FTarget));
    return refs;
}

std::uint32_t TProxyManager::Release() {
    const std::uint32_t left = FCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left != 0) return left;
    // Unregistering comes first because the key is the object's address: with the object gone, a
    // new one at that address could match the stale entry. The references move to a local before
    // the delete, so the destructor does not drop them on this thread.
    Unregister(this);
    auto refs = TakeReferences();
    delete this;
    ReleaseOnMain(std::move(refs));
    return 0;
}

void TProxyManager::Disconnect() {
    Unregister(this);
    std::vector<ComPtr<IUnknown>> refs;
    {
        std::lock_guard g(FLock);
        // Set before the references are taken, so a QueryInterface still waiting for the main
        // thread sees it on locking again and adds no proxy.
        FDisconnected = true;
    }
    refs = TakeReferences();
    ReleaseOnMain(std::move(refs));
}

HRESULT TProxyManager::QueryInterface(const IID& iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid == IID_IUnknown || iid == IID_ProxyManager) {
        *object = static_cast<IUnknown*>(this);
        AddRef();
        return S_OK;
    }
    ComPtr<IUnknown> identity;
    {
        std::lock_guard g(FLock);
        if (FDisconnected) return RPC_E_DISCONNECTED;
        if (auto it = FProxies.find(iid); it != FProxies.end()) {
            *object = it->second->AsUnknown();
            AddRef();
            return S_OK;
        }
        // The lock ends here because ForwardCall takes it on the main thread in TargetOf; waiting
        // for that thread with it held could deadlock. Hence the second look at FDisconnected and
        // FProxies below.
        identity = FIdentity;
    }
    const TProxyFactory factory = FindFactory(iid);
    ComPtr<IUnknown> target;
    const HRESULT hr = RunOnMain([&] {
        return ComBoundary([&] { return identity->QueryInterface(iid, target.ReleaseAndGetVoidAddress()); });
    });
    if (FAILED(hr)) return hr;
    if (!target) return E_NOINTERFACE;
    // The object has the interface but no proxy class is registered for it, so the caller is
    // refused instead of getting the raw pointer.
    if (!factory) {
        ReleaseOnMain({std::move(target)});
        return E_NOINTERFACE;
    }
    std::lock_guard g(FLock);
    if (FDisconnected) {
        ReleaseOnMain({std::move(target)});
        return RPC_E_DISCONNECTED;
    }
    auto [it, added] = FProxies.try_emplace(iid, nullptr);
    if (added)
        it->second = factory(*this, std::move(target));
    else
        ReleaseOnMain({std::move(target)});  // another thread made it meanwhile
    *object = it->second->AsUnknown();
    AddRef();
    return S_OK;
}

// Proxies answer through their manager, so asking any of an object's proxies for IUnknown gives
// the same pointer, as COM identity requires.
HRESULT TProxyCore::ProxyQueryInterface(const IID& iid, void** object) {
    return FManager.QueryInterface(iid, object);
}
std::uint32_t TProxyCore::ProxyAddRef() {
    return FManager.AddRef();
}
std::uint32_t TProxyCore::ProxyRelease() {
    return FManager.Release();
}

HRESULT TProxyCore::ForwardCall(const std::function<HRESULT(IUnknown*)>& call) {
    return RunOnMain([&] {
        // Looked up inside the body that runs on the main thread, so a disconnect made while the
        // call was queued is noticed, and this temporary reference is dropped there too.
        ComPtr<IUnknown> target = FManager.TargetOf(*this);
        if (!target) return RPC_E_DISCONNECTED;
        return ComBoundary([&] { return call(target.Get()); });
    });
}

namespace {

TProxyManager* AsManager(IUnknown* unknown) {
    void* p = nullptr;
    if (FAILED(ComBoundary([&] { return unknown->QueryInterface(IID_ProxyManager, &p); })) || !p)
        return nullptr;
    // QueryInterface stored an IUnknown pointer, so the void pointer must go back through IUnknown
    // before the downcast.
    auto* manager = static_cast<TProxyManager*>(static_cast<IUnknown*>(p));
    manager->Release();  // the caller holds unknown, which keeps the manager
    return manager;
}

}  // namespace

bool IsProxy(IUnknown* unknown) {
    return unknown && AsManager(unknown) != nullptr;
}

HRESULT ExportInterface(IUnknown* object, const IID& iid, void** proxy) {
    if (!proxy) return E_POINTER;
    *proxy = nullptr;
    if (!object) return E_POINTER;
    return ComBoundary([&]() -> HRESULT {
        if (IsProxy(object)) return object->QueryInterface(iid, proxy);
        ComPtr<IUnknown> identity;
        const HRESULT hr = object->QueryInterface(IID_IUnknown, identity.ReleaseAndGetVoidAddress());
        if (FAILED(hr)) return hr;
        TProxyManager* manager = nullptr;
        {
            auto& m = Managers();
            std::lock_guard g(m.Lock);
            auto& slot = m.ByIdentity[identity.Get()];
            if (slot && slot->TryAddRef()) {
                manager = slot;
            } else {
                manager = new TProxyManager(identity);
                manager->SetKey(identity.Get());
                manager->AddRef();
                slot = manager;
            }
        }
        // The reference taken above carries the manager through this lookup. A new manager's count
        // goes 1, 2, then back to 1 for the client; if the lookup fails, Release takes it to 0 and
        // deletes it.
        const HRESULT qi = manager->QueryInterface(iid, proxy);
        manager->Release();
        return qi;
    });
}

HRESULT CoDisconnectObject(IUnknown* object, std::uint32_t /*reserved*/) {
    if (!object) return E_INVALIDARG;
    return ComBoundary([&]() -> HRESULT {
        TProxyManager* manager = AsManager(object);
        ComPtr<IUnknown> hold;
        if (manager) {
            hold = ComPtr<IUnknown>(manager);
        } else {
            ComPtr<IUnknown> identity;
            if (FAILED(object->QueryInterface(IID_IUnknown, identity.ReleaseAndGetVoidAddress())))
                return S_OK;
            auto& m = Managers();
            std::lock_guard g(m.Lock);
            auto it = m.ByIdentity.find(identity.Get());
            // With no live manager there are no proxies to cut off, which counts as success.
            if (it == m.ByIdentity.end() || !it->second->TryAddRef()) return S_OK;
            manager = it->second;
            hold = ComPtr<IUnknown>::Attach(manager);
        }
        // hold keeps the manager alive here even if clients drop their last references meanwhile.
        manager->Disconnect();
        return S_OK;
    });
}

}  // namespace orvik
