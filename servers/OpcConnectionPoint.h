#pragma once
// The single-sink connection point the server object (IOPCShutdown, IOPCHDA_DataCallback) and each
// group (IOPCDataCallback) offer, and the enumerator over a container's one connection point.
#include <functional>

#include "com/ComInterfaces.h"

namespace orvik {

// What Advise answers when a sink is already connected or the container refuses the sink. The
// value clients of this server have always seen is 0x80040202 (the table's CONNECT_E_CANNOTCONNECT).
inline constexpr HRESULT OpcAdviseRefused = CONNECT_E_CANNOTCONNECT;

// Lives inside its container (a member, created and freed with it); its reference count is the
// container's. Called on the main thread only, as every object of the server.
class TConnectionPoint final : public IConnectionPoint {
public:
    // Told of a sink being connected (connecting true) or let go; raising an EComError (an
    // EOpcError) while connecting refuses the sink.
    using TConnectEvent = std::function<void(IUnknown* sink, bool connecting)>;

    // container: the server object or group holding this point (not owned); iid: the sink's
    // interface.
    TConnectionPoint(IUnknown* container, const IID& iid, TConnectEvent onConnect);
    // Unadvises first.
    ~TConnectionPoint() override;
    TConnectionPoint(const TConnectionPoint&) = delete;
    TConnectionPoint& operator=(const TConnectionPoint&) = delete;

    HRESULT QueryInterface(const IID& iid, void** object) override;
    std::uint32_t AddRef() override { return FContainer->AddRef(); }
    std::uint32_t Release() override { return FContainer->Release(); }

    HRESULT GetConnectionInterface(IID* iid) override;
    // The container as IConnectionPointContainer, handed out as a proxy.
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) override;
    // A second sink: OpcAdviseRefused. A sink the container refuses: "Error in Advise: %s" with the
    // system's text for the error's code, cookie 0, OpcAdviseRefused. Else the sink is kept and the
    // cookie is 1.
    HRESULT Advise(IUnknown* sink, DWORD* cookie) override;
    // Drops the sink whatever the cookie; CONNECT_E_NOCONNECTION without one.
    HRESULT Unadvise(DWORD cookie) override;
    HRESULT EnumConnections(IEnumConnections** enumerator) override;

    // The connected sink, or null.
    IUnknown* Sink() const { return FSink.Get(); }
    const IID& ConnectionIID() const { return FIID; }

private:
    IUnknown* FContainer;
    IID FIID;
    ComPtr<IUnknown> FSink;
    TConnectEvent FOnConnect;
};

// Hands out an enumerator (IEnumConnectionPoints) over the one connection point: the point is given
// as a proxy, once, from position 0; clones keep the position (OpcEnumerators.h).
HRESULT CreateConnectionPointEnumerator(IConnectionPoint* point, IEnumConnectionPoints** enumerator);

}  // namespace orvik
