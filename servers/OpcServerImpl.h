#pragma once
// The server object: one per connected OPC client, made by the class factory. It is the client's
// record (name, locale, sinks, callback thread), owns the client's groups and serves IOPCServer,
// IOPCCommon, the shutdown connection point, reads and writes by item ID, browsing and item
// properties, and OPC HDA (OpcHdaServer; history updates answer E_NOTIMPL).
// Every method runs on the main thread.
#include <memory>
#include <string>
#include <vector>

#include "com/ComInterfaces.h"
#include "com/OpcDa.h"
#include "com/OpcHda.h"
#include "servers/OpcClientInfo.h"
#include "servers/OpcConnectionPoint.h"
#include "servers/OpcGroups.h"
#include "servers/OpcHdaServer.h"

namespace orvik {

// Minutes to add to local time to get UTC (the sense of a group's time bias).
LONG LocalTimeBias();

// A method body that only answers E_NOTIMPL, for the interfaces not served yet.
#define ORVIK_OPC_NOT_IMPLEMENTED(name, params, args) \
    HRESULT name params override {                    \
        return E_NOTIMPL;                             \
    }

// A history method answered by the client's HDA side.
#define ORVIK_OPC_FORWARD_HDA(name, params, args) \
    HRESULT name params override {                \
        return FHDA.name args;                    \
    }

// The declaration of a method served here.
#define ORVIK_OPC_DECLARE(name, params, args) HRESULT name params override;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"

class TServerImpl final
    : public TComObject<IOPCServer, IOPCCommon, IOPCBrowseServerAddressSpace, IConnectionPointContainer,
                        IOPCItemProperties, IOPCBrowse, IOPCItemIO, IOPCHDA_Server, IOPCHDA_SyncRead,
                        IOPCHDA_SyncUpdate, IOPCHDA_AsyncRead, ISupportErrorInfo>,
      public TClientInfo,
      public TGroupClient {
public:
    // A new object as the client gets it (a reference owned by the result); raises EOpcServer when
    // there is no item server.
    static ComPtr<IUnknown> Create();

    // ---- IOPCServer ----
    HRESULT AddGroup(const std::string& name, BOOL active, DWORD requestedUpdateRate, OPCHANDLE clientGroup,
                     const LONG* timeBias, const FLOAT* percentDeadband, LCID locale, OPCHANDLE* serverGroup,
                     DWORD* revisedUpdateRate, const IID& iid, void** group) override;
    HRESULT GetErrorString(HRESULT error, LCID locale, std::string* text) override;
    HRESULT GetGroupByName(const std::string& name, const IID& iid, void** group) override;
    HRESULT GetStatus(OPCSERVERSTATUS* status) override;
    HRESULT RemoveGroup(OPCHANDLE serverGroup, BOOL force) override;
    HRESULT CreateGroupEnumerator(OPCENUMSCOPE scope, const IID& iid, void** enumerator) override;

    // ---- IOPCCommon ----
    HRESULT SetLocaleID(LCID locale) override;
    HRESULT GetLocaleID(LCID* locale) override;
    HRESULT QueryAvailableLocaleIDs(std::vector<LCID>* locales) override;
    HRESULT GetErrorString(HRESULT error, std::string* text) override;
    HRESULT SetClientName(const std::string& name) override;

    // ---- IConnectionPointContainer ----
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** enumerator) override;
    HRESULT FindConnectionPoint(const IID& iid, IConnectionPoint** point) override;

    // ---- IOPCItemIO ----
    HRESULT Read(std::span<const std::string> itemIDs, std::span<const DWORD> maxAges,
                 std::vector<VARIANT>* values, std::vector<WORD>* qualities,
                 std::vector<FILETIME>* timeStamps, std::vector<HRESULT>* errors) override;
    HRESULT WriteVQT(std::span<const std::string> itemIDs, std::span<const OPCITEMVQT> itemVQT,
                     std::vector<HRESULT>* errors) override;

    // ---- ISupportErrorInfo ----
    HRESULT InterfaceSupportsErrorInfo(const IID&) override { return S_OK; }

    // ---- IOPCBrowseServerAddressSpace, IOPCItemProperties, IOPCBrowse (OpcBrowse, OpcItemProperties) ----
    ORVIK_COM_METHODS_IOPCBrowseServerAddressSpace(ORVIK_OPC_DECLARE)
        ORVIK_COM_METHODS_IOPCItemProperties(ORVIK_OPC_DECLARE)
            ORVIK_COM_METHODS_IOPCBrowse(ORVIK_OPC_DECLARE)

        // ---- OPC HDA: the client's HDA side; clients cannot change history ----
        ORVIK_COM_METHODS_IOPCHDA_Server(ORVIK_OPC_FORWARD_HDA)
            ORVIK_COM_METHODS_IOPCHDA_SyncRead(ORVIK_OPC_FORWARD_HDA)
                ORVIK_COM_METHODS_IOPCHDA_AsyncRead(ORVIK_OPC_FORWARD_HDA)
                    ORVIK_COM_METHODS_IOPCHDA_SyncUpdate(ORVIK_OPC_NOT_IMPLEMENTED)

        // ---- The client record ----
        std::size_t GroupCount() const override {
        return FGroups.Count();
    }
    TOpcGroupBase* Group(std::size_t index) const override { return FGroups.Group(index); }
    // Unadvises both sinks, severs and removes every group, then severs the object from its
    // proxies (so it goes when the last reference held on the main thread goes).
    void ForceDisconnect() override;
    TClientInfo& ClientRecord() override { return *this; }
    OpcServerCore::TGroupList& GetGroupList() override { return FGroups; }

private:
    TServerImpl();
    ~TServerImpl() override;
    void SinkConnect(IUnknown* sink, bool connecting);
    void SinkHDAConnect(IUnknown* sink, bool connecting);
    // Every group removed; one a client still holds is severed from it first.
    void DropGroups();

    OpcServerCore::TGroupList FGroups;
    std::unique_ptr<TConnectionPoint> FConnectionPoint;
    std::unique_ptr<TConnectionPoint> FHDAConnectionPoint;
    THDAServer FHDA;
    bool FListed = false;
};

#pragma GCC diagnostic pop

}  // namespace orvik
