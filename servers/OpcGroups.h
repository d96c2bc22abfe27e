#pragma once
// OPC DA groups and their items. A client's server object makes groups; a group owns one group item
// per item the client added, and each group item holds one reference of the process-wide server
// item of its ID. An active group runs a timer on the server window at its update rate. Everything
// here runs on the main thread, except the server items' change callbacks that write the items'
// caches (under the server item list's reference lock) and the asynchronous writes, which run on the
// client's write workers and never touch the group (OpcAsyncIO.h).
//
// Server handles of groups and of group items are 32-bit handles from tables, never addresses: a
// handle of a removed item or of another group's item finds nothing here.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "com/ComInterfaces.h"
#include "com/OpcDa.h"
#include "servers/OpcAsyncIO.h"
#include "servers/OpcClientInfo.h"
#include "servers/OpcConnectionPoint.h"
#include "servers/OpcEnumerators.h"
#include "servers/OpcItemServer.h"
#include "servers/OpcServerItems.h"

namespace orvik {

class TGroupImpl;
class TGroupItemImpl;

namespace OpcServerCore {

// A client's groups by name: sorted, case-sensitive, one group per name. Groups count their own
// references (see TGroupImpl); the list holds none.
class TGroupList {
public:
    TGroupList() = default;
    // Every group still listed is removed as RemoveGroup does (freed now or at its last release).
    ~TGroupList();
    TGroupList(const TGroupList&) = delete;
    TGroupList& operator=(const TGroupList&) = delete;

    // OPC_E_DUPLICATENAME when the name is taken.
    void AddGroup(const std::string& name, TGroupImpl* group);
    TGroupImpl* FindGroup(const std::string& name) const;
    std::size_t Count() const { return FGroups.size(); }
    TGroupImpl* Group(std::size_t index) const { return FGroups.at(index).second; }
    // The named group's iid interface as the client gets it; E_INVALIDARG when there is no such
    // group, E_NOINTERFACE when it lacks iid.
    HRESULT GroupByName(const std::string& name, const IID& iid, void** group) const;
    // "Group" and the first number from 0 whose name is free.
    std::string GetUniqueGroupName() const;
    // Re-keys every entry by its group's current name.
    void UpdateNames();
    // Takes the group out without freeing it; false when it is not listed.
    bool Extract(TGroupImpl* group);

private:
    std::vector<std::pair<std::string, TGroupImpl*>> FGroups;  // sorted by name
};

}  // namespace OpcServerCore

// What a group needs of the server object (the client) that made it.
class TGroupClient {
public:
    virtual ~TGroupClient() = default;
    virtual TClientInfo& ClientRecord() = 0;
    virtual OpcServerCore::TGroupList& GetGroupList() = 0;
};

// Names are trimmed of leading and trailing characters up to and including the space.
std::string TrimGroupName(const std::string& name);
// Percent deadbands from -1e-20 to 100; NaN is none of them.
bool ValidPercentDeadband(float deadband);

class TGroupItemImpl final : public TOpcGroupItemBase, public TServerItemUser {
public:
    // From a client's definition: fills result; raises the item's error and then keeps nothing.
    TGroupItemImpl(TGroupImpl& owner, const OPCITEMDEF& definition, OPCITEMRESULT& result);
    // A copy for a cloned group: same client handle, requested type, active flag and server item;
    // no item deadband, never announced to the item server.
    TGroupItemImpl(TGroupImpl& owner, const TGroupItemImpl& source);
    ~TGroupItemImpl() override;
    TGroupItemImpl(const TGroupItemImpl&) = delete;
    TGroupItemImpl& operator=(const TGroupItemImpl&) = delete;

    std::string GetItemID() const override { return FServerItem->GetItemID(); }
    TServerItem& GetServerItem() const { return *FServerItem; }
    TGroupImpl& Group() const { return FOwner; }
    OPCHANDLE ServerHandle() const { return FServerHandle; }
    OPCHANDLE GetClientHandle() const { return FClientHandle; }
    void SetClientHandle(OPCHANDLE handle) { FClientHandle = handle; }
    VARTYPE GetRequestedDataType() const { return FRequestedDataType; }
    void SetRequestedDataType(VARTYPE type) { FRequestedDataType = type; }
    bool GetActive() const { return FActive; }
    void SetActive(bool active);

    // The deadband of the item itself, when set.
    bool HasDeadband() const { return FDeadbandSet; }
    float GetDeadband() const { return FDeadband; }
    void SetDeadband(float deadband);
    void ClearDeadband();

    // The server item read into the cache (unconverted); cache-updated set.
    void InvalidateCache();
    // Values in the requested type; a failed conversion raises its code.
    void GetCacheValue(TVariant& value, std::uint16_t& quality, FILETIME& timeStamp);
    void GetItemValue(TVariant& value, std::uint16_t& quality, FILETIME& timeStamp);
    void GetMaxAgeValue(DWORD maxAge, const FILETIME& actualTimeStamp, TVariant& value,
                        std::uint16_t& quality, FILETIME& timeStamp);
    void AssignTo(OPCITEMATTRIBUTES& attributes);
    // The cache time stamp as a local date-time, and a copy of the cached value.
    TDateTime LastUpdateTime();
    TVariant LastUpdateValue();
    bool GetCacheUpdated();

    // A change of the server item; under the reference lock. A change that passes the change test
    // goes into the cache and is marked for the next tick.
    void ItemCallback(const TVariant& value, std::uint16_t quality, const FILETIME& timeStamp) override;
    // Whether the item is to be reported on this tick: a marked change (the mark is consumed), or,
    // for an item whose server item is not subscribed, a read that changed the cache.
    bool Tick();
    // The change test against the cache; on a change the cache takes the new state. Under the
    // reference lock.
    bool UpdateCache(const TVariant& value, std::uint16_t quality, const FILETIME& timeStamp);

private:
    void Convert(TVariant& value) const;
    void Announce();

    TGroupImpl& FOwner;
    TServerItem* FServerItem = nullptr;  // one reference held
    OPCHANDLE FServerHandle = 0;
    OPCHANDLE FClientHandle = 0;
    VARTYPE FRequestedDataType = VT_EMPTY;
    bool FActive = false;
    float FDeadband = 0;
    bool FDeadbandSet = false;
    bool FNotified = false;
    // Under the reference lock.
    TVariant FValue;
    std::uint16_t FQuality = 0;
    FILETIME FTimeStamp;
    bool FCacheUpdated = false;
};

// The keep-alive of a group: a timer on the server window at the keep-alive time whose tick sends
// the client an empty OnDataChange. Its timer id comes from its own table, apart from the groups'.
class TGroupKeepAlive {
public:
    // E_FAIL when the timer cannot be set.
    TGroupKeepAlive(OPCHANDLE group, DWORD keepAlive);
    ~TGroupKeepAlive();
    TGroupKeepAlive(const TGroupKeepAlive&) = delete;
    TGroupKeepAlive& operator=(const TGroupKeepAlive&) = delete;

    DWORD KeepAlive() const { return FKeepAlive; }
    // Starts the period again (after each data change of the group).
    void RestartTimer();

private:
    void StartTimer();

    DWORD FKeepAlive;
    std::uint32_t FTimerId = 0;  // its group is found by it (KeepAliveTimers)
};

class TGroupImpl final : public TOpcGroupBase,
                         public IOPCItemDeadbandMgt,
                         public IOPCSyncIO2,
                         public IOPCAsyncIO3,
                         public IOPCGroupStateMgt2,
                         public IConnectionPointContainer,
                         public IOPCItemMgt,
                         private IOpcGroupItemList {
public:
    // A new group in the client's list, announced to the item server; raises E_INVALIDARG for a bad
    // deadband and OPC_E_DUPLICATENAME for a name taken (no group then). The revised rate is
    // GetUpdateRate().
    static TGroupImpl* Create(TGroupClient& server, LCID locale, float percentDeadband, LONG timeBias,
                              OPCHANDLE clientGroup, DWORD updateRate, bool active, const std::string& name);
    // The live group under a server handle.
    static TGroupImpl* FindByHandle(OPCHANDLE handle);
    // Out of the client's list; freed now when nobody holds a reference, else at the last release.
    static void RemoveGroup(TGroupImpl* group);

    // ---- IUnknown (the group's own count) ----
    HRESULT QueryInterface(const IID& iid, void** object) override;
    std::uint32_t AddRef() override;
    std::uint32_t Release() override;

    // ---- IOPCItemMgt ----
    HRESULT AddItems(std::span<const OPCITEMDEF> items, std::vector<OPCITEMRESULT>* results,
                     std::vector<HRESULT>* errors) override;
    HRESULT ValidateItems(std::span<const OPCITEMDEF> items, BOOL blobUpdate,
                          std::vector<OPCITEMRESULT>* results, std::vector<HRESULT>* errors) override;
    HRESULT RemoveItems(std::span<const OPCHANDLE> servers, std::vector<HRESULT>* errors) override;
    HRESULT SetActiveState(std::span<const OPCHANDLE> servers, BOOL active,
                           std::vector<HRESULT>* errors) override;
    HRESULT SetClientHandles(std::span<const OPCHANDLE> servers, std::span<const OPCHANDLE> clients,
                             std::vector<HRESULT>* errors) override;
    HRESULT SetDatatypes(std::span<const OPCHANDLE> servers, std::span<const VARTYPE> requestedDataTypes,
                         std::vector<HRESULT>* errors) override;
    HRESULT CreateEnumerator(const IID& iid, void** enumerator) override;

    // ---- IOPCGroupStateMgt(2) ----
    HRESULT GetState(DWORD* updateRate, BOOL* active, std::string* name, LONG* timeBias,
                     FLOAT* percentDeadband, LCID* locale, OPCHANDLE* clientGroup,
                     OPCHANDLE* serverGroup) override;
    HRESULT SetState(const DWORD* requestedUpdateRate, DWORD* revisedUpdateRate, const BOOL* active,
                     const LONG* timeBias, const FLOAT* percentDeadband, const LCID* locale,
                     const OPCHANDLE* clientGroup) override;
    HRESULT SetName(const std::string& name) override;
    HRESULT CloneGroup(const std::string& name, const IID& iid, void** group) override;
    HRESULT SetKeepAlive(DWORD keepAliveTime, DWORD* revisedKeepAliveTime) override;
    HRESULT GetKeepAlive(DWORD* keepAliveTime) override;

    // ---- IOPCSyncIO(2) ----
    HRESULT Read(OPCDATASOURCE source, std::span<const OPCHANDLE> servers,
                 std::vector<OPCITEMSTATE>* itemValues, std::vector<HRESULT>* errors) override;
    HRESULT Write(std::span<const OPCHANDLE> servers, std::span<const VARIANT> itemValues,
                  std::vector<HRESULT>* errors) override;
    HRESULT ReadMaxAge(std::span<const OPCHANDLE> servers, std::span<const DWORD> maxAges,
                       std::vector<VARIANT>* values, std::vector<WORD>* qualities,
                       std::vector<FILETIME>* timeStamps, std::vector<HRESULT>* errors) override;
    HRESULT WriteVQT(std::span<const OPCHANDLE> servers, std::span<const OPCITEMVQT> itemVQT,
                     std::vector<HRESULT>* errors) override;

    // ---- IOPCAsyncIO2 / IOPCAsyncIO3 (SetEnable and GetEnable below) ----
    // Every call answers E_FAIL for a removed group, then (but Cancel2) CONNECT_E_NOCONNECTION
    // without a data callback.
    HRESULT Read(std::span<const OPCHANDLE> servers, DWORD transactionID, DWORD* cancelID,
                 std::vector<HRESULT>* errors) override;
    HRESULT Write(std::span<const OPCHANDLE> servers, std::span<const VARIANT> itemValues,
                  DWORD transactionID, DWORD* cancelID, std::vector<HRESULT>* errors) override;
    HRESULT Refresh2(OPCDATASOURCE source, DWORD transactionID, DWORD* cancelID) override;
    // A pending read or refresh is withdrawn (the client gets OnCancelComplete); a write is told to
    // end in OnCancelComplete; E_FAIL for an ID the group does not hold.
    HRESULT Cancel2(DWORD cancelID) override;
    HRESULT ReadMaxAge(std::span<const OPCHANDLE> servers, std::span<const DWORD> maxAges,
                       DWORD transactionID, DWORD* cancelID, std::vector<HRESULT>* errors) override;
    HRESULT WriteVQT(std::span<const OPCHANDLE> servers, std::span<const OPCITEMVQT> itemVQT,
                     DWORD transactionID, DWORD* cancelID, std::vector<HRESULT>* errors) override;
    HRESULT RefreshMaxAge(DWORD maxAge, DWORD transactionID, DWORD* cancelID) override;

    // ---- IOPCItemDeadbandMgt ----
    HRESULT SetItemDeadband(std::span<const OPCHANDLE> servers, std::span<const FLOAT> percentDeadbands,
                            std::vector<HRESULT>* errors) override;
    HRESULT GetItemDeadband(std::span<const OPCHANDLE> servers, std::vector<FLOAT>* percentDeadbands,
                            std::vector<HRESULT>* errors) override;
    HRESULT ClearItemDeadband(std::span<const OPCHANDLE> servers, std::vector<HRESULT>* errors) override;

    // ---- IConnectionPointContainer ----
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** enumerator) override;
    HRESULT FindConnectionPoint(const IID& iid, IConnectionPoint** point) override;

    // ---- TOpcGroupBase ----
    std::string GetGroupName() const override { return FName; }
    TOpcClientBase* GetClient() const override { return &FServer.ClientRecord(); }

    // ---- What the server object and the later group engine use ----
    TGroupClient& Server() const { return FServer; }
    OPCHANDLE ServerHandle() const { return FServerHandle; }
    std::size_t ItemCount() const { return FItems.size(); }
    TGroupItemImpl& Item(std::size_t index) const { return *FItems.at(index); }
    // The item of this group under a server handle; OPC_E_INVALIDHANDLE for any other.
    TGroupItemImpl& ValidateServerHandle(OPCHANDLE handle) const;
    // E_FAIL once the group is marked deleted.
    void CheckDeleted() const;
    void CheckConnected() const;
    bool DA2Connected() const { return static_cast<bool>(FDataCallback); }
    // The data callback's GIT cookie (InvalidHandle when none) and the client's handle of the group.
    std::uint32_t CallbackCookie() const { return FCallbackCookie; }
    OPCHANDLE GetClientGroup() const { return FClientGroup; }
    // The pending read or refresh under cancelID leaves the pending list and runs (posted tasks come
    // here; a withdrawn one is found no more).
    void RunAsyncTask(DWORD cancelID);
    // Asynchronous writes the group still lists (finished ones go at the next write).
    std::size_t AsyncWriteCount() const { return FWriteTasks.size(); }
    bool GetActive() const { return FActive; }
    bool GetDataChangeEnabled() const { return FDataChangeEnabled; }
    DWORD GetUpdateRate() const { return FUpdateRate; }
    float GetPercentDeadband() const { return FPercentDeadband; }
    bool GetDeleted() const { return FDeleted; }
    bool GetTimerRunning() const { return FTimerRunning; }
    // For the group enumeration: the client's own groups (scopes 1, 4) and all groups (3, 6).
    static bool InScope(DWORD scope);
    void SetUpdateRate(DWORD rate);
    void SetActive(bool active);
    // Severs the client: the data callback unadvised and the group disconnected from its proxies.
    void ForceDisconnect();
    // The connection of the client's IOPCDataCallback (the connection point's callback).
    void SinkConnect(IUnknown* sink, bool connecting);
    // The group's window timer: the changed items of an active group go to the client in one
    // OnDataChange (transaction 0).
    void Tick();
    std::uint64_t TickCount() const { return FTicks; }
    // OnDataChange with the items' values from the cache (source OPC_DS_CACHE) or the device
    // (OPC_DS_DEVICE), queued on the client's callback thread; nothing without a callback or while
    // inactive.
    void DoRefresh2(OPCDATASOURCE source, DWORD transactionID, const std::vector<TGroupItemImpl*>& items);
    void DoRefreshMaxAge(DWORD maxAge, const FILETIME& actualTimeStamp,
                         const std::vector<TGroupItemImpl*>& items, DWORD transactionID);
    // The data-change switch; CONNECT_E_NOCONNECTION without a data callback. Enabling sends a
    // device refresh of the active items.
    HRESULT SetEnable(BOOL enable) override;
    HRESULT GetEnable(BOOL* enable) override;
    // The keep-alive timer's tick: an empty OnDataChange when a callback is connected.
    void KeepAliveTick();
    // The active items, for the refreshes.
    std::vector<TGroupItemImpl*> ActiveItems() const;

private:
    TGroupImpl(TGroupClient& server, std::string name);
    ~TGroupImpl() override;
    HRESULT AddOrValidate(bool add, std::span<const OPCITEMDEF> items, std::vector<OPCITEMRESULT>* results,
                          std::vector<HRESULT>* errors);
    template <typename F>
    HRESULT IterateItems(std::span<const OPCHANDLE> servers, std::vector<HRESULT>* errors, F&& operation);
    HRESULT WriteValues(std::span<const OPCHANDLE> servers, std::span<const TVariant> values,
                        std::vector<HRESULT>* errors);
    void KillGroupTimer();
    void SetLastUpdate();
    // Lists the task under a new cancel ID and posts it to the main loop.
    void PostTask(std::unique_ptr<TAsyncTask> task, DWORD* cancelID);
    HRESULT WriteAsync(std::span<const OPCHANDLE> servers, std::span<const TVariant> values,
                       DWORD transactionID, DWORD* cancelID, std::vector<HRESULT>* errors);
    // Writes whose worker is done leave the list.
    void DeleteFinishedAsynchTasks();
    // Pending tasks are dropped and writes told to finish without callback; nothing is waited for.
    void StopAsyncTasks();
    template <typename TReader>
    void Deliver(DWORD transactionID, const std::vector<TGroupItemImpl*>& items, TReader&& read);
    // A device refresh of the active items, sent from the main loop (transaction 0).
    void PostDeviceRefresh();
    // IOpcGroupItemList, for the item enumerator.
    std::size_t GroupItemCount() const override { return FItems.size(); }
    void AssignGroupItemTo(std::size_t index, OPCITEMATTRIBUTES& attributes) const override;

    TGroupClient& FServer;
    std::string FName;
    OPCHANDLE FServerHandle = 0;
    bool FActive = false;
    bool FDataChangeEnabled = true;
    DWORD FUpdateRate = 0;
    float FPercentDeadband = 0;
    LONG FTimeBias = 0;
    LCID FLocale = 0;
    OPCHANDLE FClientGroup = 0;
    bool FTimerRunning = false;
    bool FNotified = false;
    bool FDeleted = false;
    std::atomic<std::uint32_t> FRefCount{0};
    std::unique_ptr<TConnectionPoint> FConnectionPoint;
    ComPtr<IOPCDataCallback> FDataCallback;
    std::uint32_t FCallbackCookie = InvalidHandle;  // the data callback's GIT cookie
    std::unique_ptr<TGroupKeepAlive> FKeepAlive;
    std::vector<std::unique_ptr<TGroupItemImpl>> FItems;
    std::uint64_t FTicks = 0;
    std::vector<std::pair<DWORD, std::unique_ptr<TAsyncTask>>> FPendingTasks;
    std::vector<std::pair<DWORD, std::shared_ptr<TDAWriteAsynchTask>>> FWriteTasks;
    std::shared_ptr<TAsyncWritePool> FWritePool;  // the client's, once the group has written
};

}  // namespace orvik
