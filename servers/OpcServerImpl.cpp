#include "servers/OpcServerImpl.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "com/ComVariants.h"
#include "foundation/DateTimeUnit.h"
#include "foundation/OSUnit.h"
#include "servers/OpcBrowse.h"
#include "servers/OpcItemProperties.h"
#include "servers/OpcRegistration.h"
#include "servers/OpcServerItems.h"

namespace orvik {

LONG LocalTimeBias() {
    const std::time_t now = std::time(nullptr);
    const double utc = TDateTime::FromUnix(static_cast<double>(now)).Value();
    const double local = TDateTime::FromUnixLocal(now).Value();
    return static_cast<LONG>(std::lround((utc - local) * 24 * 60));
}

namespace {

// The file version "major.minor.release.build" as the status reports it; 0 where it has none.
void FileVersionParts(WORD& major, WORD& minor, WORD& build) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    const int n = std::sscanf(VersionInfo().GetFileVersion().c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
    major = n >= 1 ? static_cast<WORD>(a) : 0;
    minor = n >= 2 ? static_cast<WORD>(b) : 0;
    build = n >= 4 ? static_cast<WORD>(d) : 0;
}

}  // namespace

ComPtr<IUnknown> TServerImpl::Create() {
    OpcItemServer();  // EOpcServer "No item server" before anything is made
    ComPtr<IOPCServer> created(new TServerImpl());
    return ComPtr<IUnknown>(static_cast<IUnknown*>(created.Get()));
}

TServerImpl::TServerImpl() {
    IUnknown* container = static_cast<IOPCServer*>(this);
    FConnectionPoint = std::make_unique<TConnectionPoint>(
        container, IOPCShutdown::InterfaceId,
        [this](IUnknown* sink, bool connecting) { SinkConnect(sink, connecting); });
    FHDAConnectionPoint = std::make_unique<TConnectionPoint>(
        container, IOPCHDA_DataCallback::InterfaceId,
        [this](IUnknown* sink, bool connecting) { SinkHDAConnect(sink, connecting); });
    SetLCID(OpcDefaultLCID);
    TOpcItemServer& server = OpcItemServer();
    {
        std::lock_guard g(server.ServerListLock());
        server.AddClient(this);
        FListed = true;
    }
    SetServerState(OPC_STATUS_RUNNING);
    server.SendServerEvent(TOpcServerEvent::ClientConnect, *this);
}

TServerImpl::~TServerImpl() {
    if (FListed && HasOpcItemServer()) {
        TOpcItemServer& server = OpcItemServer();
        {
            std::lock_guard g(server.ServerListLock());
            server.RemoveClient(this);
        }
        if (GetServerState() == OPC_STATUS_RUNNING)
            server.SendServerEvent(TOpcServerEvent::ClientDisconnect, *this);
    }
    DropGroups();
    FConnectionPoint.reset();
    FHDAConnectionPoint.reset();
}

void TServerImpl::DropGroups() {
    while (FGroups.Count() > 0) {
        TGroupImpl* group = FGroups.Group(0);
        // A group the client still holds would outlive its client: sever it so it goes now.
        group->ForceDisconnect();
        TGroupImpl::RemoveGroup(group);
    }
}

void TServerImpl::ForceDisconnect() {
    // The object may go with its proxies' references: it stays until this call is over.
    const ComPtr<IOPCServer> self(this);
    if (FConnectionPoint) FConnectionPoint->Unadvise(1);
    if (FHDAConnectionPoint) FHDAConnectionPoint->Unadvise(1);
    DropGroups();
    CoDisconnectObject(static_cast<IOPCServer*>(this));
}

void TServerImpl::SinkConnect(IUnknown* sink, bool connecting) {
    if (!connecting) {
        SetShutdownSink(nullptr);
        return;
    }
    ComPtr<IOPCShutdown> shutdown;
    const HRESULT hr =
        sink ? sink->QueryInterface(IOPCShutdown::InterfaceId, shutdown.ReleaseAndGetVoidAddress())
             : E_POINTER;
    if (FAILED(hr)) throw EOpcError(hr);
    SetShutdownSink(std::move(shutdown));
}

void TServerImpl::SinkHDAConnect(IUnknown* sink, bool connecting) {
    if (!connecting) {
        FHDA.SinkHDAConnect(nullptr, false);
        SetHDADataCallback(nullptr);
        return;
    }
    ComPtr<IOPCHDA_DataCallback> callback;
    const HRESULT hr =
        sink ? sink->QueryInterface(IOPCHDA_DataCallback::InterfaceId, callback.ReleaseAndGetVoidAddress())
             : E_POINTER;
    if (FAILED(hr)) throw EOpcError(hr);
    FHDA.SinkHDAConnect(callback, true);
    SetHDADataCallback(std::move(callback));
}

// ---- IOPCServer ----

HRESULT TServerImpl::AddGroup(const std::string& name, BOOL active, DWORD requestedUpdateRate,
                              OPCHANDLE clientGroup, const LONG* timeBias, const FLOAT* percentDeadband,
                              LCID locale, OPCHANDLE* serverGroup, DWORD* revisedUpdateRate, const IID& iid,
                              void** group) {
    if (serverGroup) *serverGroup = 0;
    if (revisedUpdateRate) *revisedUpdateRate = 0;
    if (group) *group = nullptr;
    return ComBoundary([&]() -> HRESULT {
        const LONG bias = timeBias ? *timeBias : LocalTimeBias();
        const float deadband = percentDeadband ? *percentDeadband : 0.0f;
        TGroupImpl* made = TGroupImpl::Create(*this, locale, deadband, bias, clientGroup, requestedUpdateRate,
                                              active != 0, name);
        try {
            ComPtr<IUnknown> unknown;
            if (FAILED(made->QueryInterface(iid, unknown.ReleaseAndGetVoidAddress())))
                throw EOpcError(E_NOINTERFACE);
            if (!group) throw EOpcError(E_POINTER);
            const HRESULT hr = ExportInterface(unknown.Get(), iid, group);
            if (FAILED(hr)) throw EOpcError(hr);
        } catch (...) {
            TGroupImpl::RemoveGroup(made);
            throw;
        }
        if (revisedUpdateRate) *revisedUpdateRate = made->GetUpdateRate();
        if (serverGroup) *serverGroup = made->ServerHandle();
        return made->GetUpdateRate() != requestedUpdateRate ? OPC_S_UNSUPPORTEDRATE : S_OK;
    });
}

HRESULT TServerImpl::GetErrorString(HRESULT error, LCID locale, std::string* text) {
    if (!text) return E_POINTER;
    text->clear();
    return ComBoundary([&] {
        *text = OpcItemServer().GetErrorString(error, locale);
        return S_OK;
    });
}

HRESULT TServerImpl::GetGroupByName(const std::string& name, const IID& iid, void** group) {
    if (group) *group = nullptr;
    return ComBoundary([&] { return FGroups.GroupByName(name, iid, group); });
}

HRESULT TServerImpl::GetStatus(OPCSERVERSTATUS* status) {
    if (!status) return E_POINTER;
    *status = OPCSERVERSTATUS{};
    return ComBoundary([&] {
        TOpcItemServer& server = OpcItemServer();
        OPCSERVERSTATUS s;
        s.ftStartTime = server.StartupTime();
        server.GetTimeStamp(s.ftCurrentTime);
        s.ftLastUpdateTime = GetLastUpdateTime();
        s.dwServerState = GetServerState();
        s.dwGroupCount = static_cast<DWORD>(FGroups.Count());
        s.dwBandWidth = 0xFFFFFFFF;
        FileVersionParts(s.wMajorVersion, s.wMinorVersion, s.wBuildNumber);
        s.szVendorInfo = OpcServerVendorInfo();
        *status = std::move(s);
        return S_OK;
    });
}

HRESULT TServerImpl::RemoveGroup(OPCHANDLE serverGroup, BOOL force) {
    return ComBoundary([&]() -> HRESULT {
        TGroupImpl* group = TGroupImpl::FindByHandle(serverGroup);
        if (!group || &group->Server() != this || group->GetDeleted()) return E_INVALIDARG;
        // The group's own count: what AddRef answers, less the one just taken.
        const std::uint32_t references = group->AddRef() - 1;
        group->Release();
        TGroupImpl::RemoveGroup(group);
        return references == 0 || force ? S_OK : OPC_S_INUSE;
    });
}

HRESULT TServerImpl::CreateGroupEnumerator(OPCENUMSCOPE scope, const IID& iid, void** enumerator) {
    if (!enumerator) return E_POINTER;
    *enumerator = nullptr;
    return ComBoundary([&]() -> HRESULT {
        std::vector<TGroupImpl*> groups;
        if (TGroupImpl::InScope(scope))
            for (std::size_t i = 0; i < FGroups.Count(); ++i) groups.push_back(FGroups.Group(i));
        HRESULT hr = E_NOINTERFACE;
        if (iid == IEnumString::InterfaceId) {
            std::vector<std::string> names;
            for (TGroupImpl* g : groups) names.push_back(g->GetGroupName());
            hr = CreateStringsEnumerator(std::move(names), reinterpret_cast<IEnumString**>(enumerator));
        } else if (iid == IEnumUnknown::InterfaceId) {
            std::vector<ComPtr<IUnknown>> list;
            for (TGroupImpl* g : groups) {
                ComPtr<IOPCItemMgt> proxy;
                const HRESULT exported = ExportInterface(
                    static_cast<IOPCItemMgt*>(g), IOPCItemMgt::InterfaceId, proxy.ReleaseAndGetVoidAddress());
                if (FAILED(exported)) return exported;
                list.emplace_back(static_cast<IUnknown*>(proxy.Get()));
            }
            hr = CreateUnkEnumerator(std::move(list), reinterpret_cast<IEnumUnknown**>(enumerator));
        }
        if (FAILED(hr)) return hr;
        return groups.empty() ? S_FALSE : S_OK;
    });
}

// ---- IOPCCommon ----

HRESULT TServerImpl::SetLocaleID(LCID locale) {
    if (locale != OpcDefaultLCID && locale != GetSystemDefaultLCID() && locale != GetUserDefaultLCID())
        return E_INVALIDARG;
    SetLCID(locale);
    return S_OK;
}

HRESULT TServerImpl::GetLocaleID(LCID* locale) {
    if (!locale) return E_POINTER;
    *locale = GetLCID();
    return S_OK;
}

HRESULT TServerImpl::QueryAvailableLocaleIDs(std::vector<LCID>* locales) {
    if (!locales) return E_POINTER;
    *locales = {OpcDefaultLCID, GetSystemDefaultLCID(), GetUserDefaultLCID()};
    return S_OK;
}

HRESULT TServerImpl::GetErrorString(HRESULT error, std::string* text) {
    return GetErrorString(error, GetLCID(), text);
}

HRESULT TServerImpl::SetClientName(const std::string& name) {
    return ComBoundary([&] {
        TClientInfo::SetClientName(name);
        OpcItemServer().SendServerEvent(TOpcServerEvent::ClientSetName, *this);
        return S_OK;
    });
}

// ---- IConnectionPointContainer ----

HRESULT TServerImpl::EnumConnectionPoints(IEnumConnectionPoints** enumerator) {
    if (!enumerator) return E_POINTER;
    *enumerator = nullptr;
    if (!FConnectionPoint) return E_FAIL;
    return CreateConnectionPointEnumerator(FConnectionPoint.get(), enumerator);
}

HRESULT TServerImpl::FindConnectionPoint(const IID& iid, IConnectionPoint** point) {
    if (!point) return E_POINTER;
    *point = nullptr;
    TConnectionPoint* found = nullptr;
    if (iid == IOPCShutdown::InterfaceId)
        found = FConnectionPoint.get();
    else if (iid == IOPCHDA_DataCallback::InterfaceId)
        found = FHDAConnectionPoint.get();
    if (!found) return CONNECT_E_NOCONNECTION;
    return ExportInterface(found, IConnectionPoint::InterfaceId, reinterpret_cast<void**>(point));
}

// ---- IOPCItemIO ----

HRESULT TServerImpl::Read(std::span<const std::string> itemIDs, std::span<const DWORD> maxAges,
                          std::vector<VARIANT>* values, std::vector<WORD>* qualities,
                          std::vector<FILETIME>* timeStamps, std::vector<HRESULT>* errors) {
    if (values) values->clear();
    if (qualities) qualities->clear();
    if (timeStamps) timeStamps->clear();
    if (errors) errors->clear();
    if (itemIDs.empty() || maxAges.size() != itemIDs.size()) return E_INVALIDARG;
    if (!values || !qualities || !timeStamps || !errors) return E_POINTER;
    return ComBoundary([&]() -> HRESULT {
        const std::size_t n = itemIDs.size();
        std::vector<VARIANT> v(n);
        std::vector<WORD> q(n, OPC_QUALITY_GOOD);
        std::vector<FILETIME> t(n);
        std::vector<HRESULT> e(n, S_OK);
        FILETIME now;
        OpcItemServer().GetTimeStamp(now);
        bool failed = false;
        for (std::size_t i = 0; i < n; ++i) {
            try {
                const TServerItemRefPtr item(TServerItemRef::GetItem(itemIDs[i]));
                std::uint16_t quality = OPC_QUALITY_GOOD;
                item->GetMaxAgeVQT(maxAges[i], now, t[i], quality, v[i]);
                q[i] = quality;
            } catch (const EComError& error) {
                e[i] = error.ErrorCode();
                failed = true;
            }
        }
        *values = std::move(v);
        *qualities = std::move(q);
        *timeStamps = std::move(t);
        *errors = std::move(e);
        return failed ? S_FALSE : S_OK;
    });
}

HRESULT TServerImpl::WriteVQT(std::span<const std::string> itemIDs, std::span<const OPCITEMVQT> itemVQT,
                              std::vector<HRESULT>* errors) {
    if (errors) errors->clear();
    if (itemIDs.empty() || itemVQT.size() != itemIDs.size()) return E_INVALIDARG;
    if (!errors) return E_POINTER;
    return ComBoundary([&]() -> HRESULT {
        TOpcItemServer& server = OpcItemServer();
        const std::size_t n = itemIDs.size();
        std::vector<std::int32_t> handles(n, -1);
        std::vector<TVariant> values(n);
        std::vector<HRESULT> e(n, S_OK);
        for (std::size_t i = 0; i < n; ++i) {
            try {
                handles[i] = server.GetItemHandle(itemIDs[i]);
            } catch (const EComError& error) {
                e[i] = error.ErrorCode();
                handles[i] = -1;
                continue;
            }
            if (itemVQT[i].vDataValue.IsEmpty()) {
                e[i] = OPC_E_BADTYPE;
                handles[i] = -1;
                continue;
            }
            values[i] = itemVQT[i].vDataValue;
        }
        const HRESULT hr = server.SetItemsValues(handles, values, e, nullptr);
        *errors = std::move(e);
        return hr;
    });
}

// ---- IOPCBrowseServerAddressSpace ----

HRESULT TServerImpl::QueryOrganization(OPCNAMESPACETYPE* nameSpaceType) {
    return OpcBrowse::QueryOrganization(nameSpaceType);
}

HRESULT TServerImpl::ChangeBrowsePosition(OPCBROWSEDIRECTION direction, const std::string& name) {
    return OpcBrowse::ChangeBrowsePosition(*this, direction, name);
}

HRESULT TServerImpl::BrowseOPCItemIDs(OPCBROWSETYPE browseType, const std::string& filterCriteria,
                                      VARTYPE dataTypeFilter, DWORD accessRightsFilter,
                                      IEnumString** enumerator) {
    return OpcBrowse::BrowseOPCItemIDs(*this, browseType, filterCriteria, dataTypeFilter, accessRightsFilter,
                                       enumerator);
}

HRESULT TServerImpl::GetItemID(const std::string* itemDataID, std::string* itemID) {
    return OpcBrowse::GetItemID(*this, itemDataID, itemID);
}

HRESULT TServerImpl::BrowseAccessPaths(const std::string&, IEnumString** enumerator) {
    if (enumerator) *enumerator = nullptr;
    return E_NOTIMPL;
}

// ---- IOPCItemProperties ----

HRESULT TServerImpl::QueryAvailableProperties(const std::string& itemID, std::vector<DWORD>* propertyIDs,
                                              std::vector<std::string>* descriptions,
                                              std::vector<VARTYPE>* dataTypes) {
    return orvik::QueryAvailableProperties(itemID, propertyIDs, descriptions, dataTypes);
}

HRESULT TServerImpl::GetItemProperties(const std::string& itemID, std::span<const DWORD> propertyIDs,
                                       std::vector<VARIANT>* data, std::vector<HRESULT>* errors) {
    return orvik::GetItemProperties(itemID, propertyIDs, data, errors);
}

HRESULT TServerImpl::LookupItemIDs(const std::string& itemID, std::span<const DWORD> propertyIDs,
                                   std::vector<std::string>* newItemIDs, std::vector<HRESULT>* errors) {
    return orvik::LookupItemIDs(itemID, propertyIDs, newItemIDs, errors);
}

// ---- IOPCBrowse ----

HRESULT TServerImpl::GetProperties(std::span<const std::string> itemIDs, BOOL returnPropertyValues,
                                   std::span<const DWORD> propertyIDs,
                                   std::vector<OPCITEMPROPERTIES>* itemProperties) {
    return orvik::GetProperties(itemIDs, returnPropertyValues != 0, propertyIDs, itemProperties);
}

HRESULT TServerImpl::Browse(const std::string& itemID, std::string* continuationPoint,
                            DWORD maxElementsReturned, OPCBROWSEFILTER browseFilter,
                            const std::string& elementNameFilter,
                            const std::string& /*vendorFilter: none here*/, BOOL returnAllProperties,
                            BOOL returnPropertyValues, std::span<const DWORD> propertyIDs, BOOL* moreElements,
                            std::vector<OPCBROWSEELEMENT>* browseElements) {
    return OpcBrowse::Browse(itemID, continuationPoint, maxElementsReturned, browseFilter, elementNameFilter,
                             returnAllProperties, returnPropertyValues, propertyIDs, moreElements,
                             browseElements);
}

}  // namespace orvik
