/*
 * Parks COM references so that another thread can pick them up, either repeatedly under a numeric
 * cookie or once through a holder. Both ways in query for the requested interface first and keep
 * the new reference, so an object lacking it is refused on entry. Both ways out query again, so
 * the caller may ask for a different interface than the stored one. That last query runs on a
 * local reference after the lock is released, since it enters the object's own code.
 */
#include "com/HandleTables.h"

namespace orvik {

namespace {

// A new reference to the iid interface of unknown, seen as IUnknown (every interface is one).
HRESULT QueryAsUnknown(IUnknown* unknown, const IID& iid, ComPtr<IUnknown>& out) {
    void* p = nullptr;
    const HRESULT hr = unknown->QueryInterface(iid, &p);
    if (FAILED(hr)) return hr;
    // QueryInterface has already counted this reference; Attach takes it over as it is, where a
    // counting constructor would leave one reference too many.
    out = ComPtr<IUnknown>::Attach(static_cast<IUnknown*>(p));
    return S_OK;
}

}  // namespace

HRESULT TGlobalInterfaceTable::RegisterInterfaceInGlobal(IUnknown* unknown, const IID& iid,
                                                         std::uint32_t* cookie) {
    if (!cookie) return E_INVALIDARG;
    *cookie = 0;
    if (!unknown) return E_INVALIDARG;
    return ComBoundary([&] {
        ComPtr<IUnknown> held;
        const HRESULT hr = QueryAsUnknown(unknown, iid, held);
        if (FAILED(hr)) return hr;
        *cookie = FTable.Add(std::move(held));
        return S_OK;
    });
}

HRESULT TGlobalInterfaceTable::RevokeInterfaceFromGlobal(std::uint32_t cookie) {
    ComPtr<IUnknown> held;
    if (!FTable.Remove(cookie, &held)) return E_INVALIDARG;
    return S_OK;  // the reference drops here, outside the table's lock
}

HRESULT TGlobalInterfaceTable::GetInterfaceFromGlobal(std::uint32_t cookie, const IID& iid, void** object) {
    if (!object) return E_INVALIDARG;
    *object = nullptr;
    ComPtr<IUnknown> held;
    if (!FTable.Find(cookie, held)) return E_INVALIDARG;
    return held->QueryInterface(iid, object);
}

TGlobalInterfaceTable& GlobalInterfaceTable() {
    static TGlobalInterfaceTable table;
    return table;
}

HRESULT TMarshalHolder::Take(const IID& iid, void** object) {
    if (!object) return E_INVALIDARG;
    *object = nullptr;
    ComPtr<IUnknown> held;
    {
        std::lock_guard g(FLock);
        if (FTaken) return E_UNEXPECTED;
        // Set before the query, so a failed one also uses up the holder: after E_NOINTERFACE a
        // second call gives E_UNEXPECTED.
        FTaken = true;
        held = std::move(FHeld);
    }
    return held->QueryInterface(iid, object);
}

HRESULT CoMarshalInterThreadInterfaceInStream(const IID& iid, IUnknown* unknown, TMarshalHolderPtr* stream) {
    if (!stream) return E_INVALIDARG;
    stream->reset();
    if (!unknown) return E_INVALIDARG;
    return ComBoundary([&] {
        ComPtr<IUnknown> held;
        const HRESULT hr = QueryAsUnknown(unknown, iid, held);
        if (FAILED(hr)) return hr;
        *stream = std::make_unique<TMarshalHolder>(std::move(held));
        return S_OK;
    });
}

HRESULT CoGetInterfaceAndReleaseStream(TMarshalHolderPtr stream, const IID& iid, void** object) {
    if (!stream) {
        if (object) *object = nullptr;
        return E_INVALIDARG;
    }
    return stream->Take(iid, object);
}

}  // namespace orvik
