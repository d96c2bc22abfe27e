/*
 * Carries out a connection point that holds at most one sink, and makes the enumerator over a
 * container's single point. Advise asks the container's callback first and keeps the sink only if
 * that raises nothing; Unadvise tells the callback and then lets the sink go. The point has no
 * life of its own: its counting goes to FContainer, a plain pointer that has to stay valid as long
 * as the point does.
 */
#include "servers/OpcConnectionPoint.h"

#include <fmt/printf.h>

#include "foundation/Logs.h"
#include "servers/OpcEnumerators.h"
#include "servers/OpcServerTexts.h"

namespace orvik {

TConnectionPoint::TConnectionPoint(IUnknown* container, const IID& iid, TConnectEvent onConnect)
    : FContainer(container), FIID(iid), FOnConnect(std::move(onConnect)) {}

TConnectionPoint::~TConnectionPoint() {
    // The callback still runs here, so whatever it writes to must be destroyed after the point: in
    // the container, declare it before the point.
    if (FSink) (void)Unadvise(0);
}

HRESULT TConnectionPoint::QueryInterface(const IID& iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid != IID_IUnknown && iid != IConnectionPoint::InterfaceId) return E_NOINTERFACE;
    *object = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
}

HRESULT TConnectionPoint::GetConnectionInterface(IID* iid) {
    if (!iid) return E_POINTER;
    *iid = FIID;
    return S_OK;
}

HRESULT TConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** container) {
    if (!container) return E_POINTER;
    *container = nullptr;
    return ExportInterface(FContainer, IConnectionPointContainer::InterfaceId,
                           reinterpret_cast<void**>(container));
}

HRESULT TConnectionPoint::Advise(IUnknown* sink, DWORD* cookie) {
    if (!cookie) return E_POINTER;
    *cookie = 0;
    if (!sink) return E_POINTER;
    if (FSink) return OpcAdviseRefused;
    // FSink and the cookie are set only after the callback has returned, so a refused sink leaves
    // the point free for the next Advise and the cookie at 0.
    return ComBoundary([&] {
        try {
            if (FOnConnect) FOnConnect(sink, true);
        } catch (const EComError& e) {
            const HRESULT code = e.ErrorCode();
            SaveAppLog(
                fmt::sprintf(SOpcAdviseError, FormatMessage(static_cast<std::uint32_t>(code)).value_or("")));
            return OpcAdviseRefused;
        }
        FSink = ComPtr<IUnknown>(sink);
        *cookie = 1;
        return S_OK;
    });
}

HRESULT TConnectionPoint::Unadvise(DWORD) {
    if (!FSink) return CONNECT_E_NOCONNECTION;
    // The callback comes before the release, so the pointer it gets is still held by the point
    // during the call.
    return ComBoundary([&] {
        if (FOnConnect) FOnConnect(FSink.Get(), false);
        FSink.Reset();
        return S_OK;
    });
}

HRESULT TConnectionPoint::EnumConnections(IEnumConnections** enumerator) {
    if (enumerator) *enumerator = nullptr;
    return E_NOTIMPL;
}

HRESULT CreateConnectionPointEnumerator(IConnectionPoint* point, IEnumConnectionPoints** enumerator) {
    if (!enumerator) return E_POINTER;
    *enumerator = nullptr;
    if (!point) return E_POINTER;
    return ComBoundary([&] {
        ComPtr<IConnectionPoint> exported;
        const HRESULT hr =
            ExportInterface(point, IConnectionPoint::InterfaceId, exported.ReleaseAndGetVoidAddress());
        if (FAILED(hr)) return hr;
        // The one point from position 0; a clone keeps the position the original had.
        return ExportListEnumerator(std::vector<ComPtr<IConnectionPoint>>{exported}, enumerator,
                                    TEnumCloneRule::SamePosition);
    });
}

}  // namespace orvik
