/*
 * Implements the groups an OPC client builds on a server and the items inside them, from creation
 * and naming to reading, writing, change reports and teardown. Values reach an item through server
 * callbacks or polling and rest in its cache under the server item's RefLock; the group's timer
 * tick collects the changed items and Deliver queues one callback for the client's callback
 * thread. Timers, posted tasks and cancel ids refer to groups by handle rather than by pointer, so
 * work that comes due after a group is gone finds nothing. A group is owned by its client's sorted
 * name list until it is removed, and after that by the references still held on it. Asynchronous
 * reads and refreshes run later from the server loop, while asynchronous writes go to a pool
 * shared through the client record.
 */
#include "servers/OpcGroups.h"

#include <algorithm>
#include <cmath>

#include "com/ComProxy.h"
#include "com/HandleTables.h"
#include "foundation/OPCQuality.h"
#include "servers/OpcAsyncCallback.h"
#include "servers/OpcVarUtils.h"

namespace orvik {

namespace {

// One table serves the items of all groups, so a handle found here may belong to a different
// group; ValidateServerHandle checks the owner for that reason. The table is built on first use.
THandleTable<TGroupItemImpl*>& ItemHandles() {
    static THandleTable<TGroupItemImpl*> table;
    return table;
}

bool SupportedType(VARTYPE type) {
    return IsSupportedVarType(type);
}

// Parallel in-arrays have the length of the handles.
void CheckCounts(std::size_t count, std::size_t other) {
    // Callers index the second array with the position of the handle, so unequal lengths must stop
    // the call before the loop. It throws rather than returns, so callers run it inside
    // ComBoundary.
    if (count == 0 || other != count) throw EOpcError(E_INVALIDARG);
}

}  // namespace

// Cuts blanks and control characters, meaning bytes up to the space, from both ends and keeps
// those inside. The cast to unsigned char keeps bytes from 0x80 up from counting as negative and
// being cut. For " \tA B " first stops at 2 and last at 5, giving "A B"; a name of blanks alone
// gives an empty string.
std::string TrimGroupName(const std::string& name) {
    std::size_t first = 0, last = name.size();
    while (first < last && static_cast<unsigned char>(name[first]) <= ' ') ++first;
    while (last > first && static_cast<unsigned char>(name[last - 1]) <= ' ') --last;
    return name.substr(first, last - first);
}

bool ValidPercentDeadband(float deadband) {
    // Written so that NaN fails: it would pass a test for "outside" and silence every analog item.
    const double d = deadband;
    // Both ends of the range are accepted, and the tiny negative margin lets a rounding error
    // around zero pass. So 0 and 100 are valid, while -1 and 100.5 are not.
    return d >= -1e-20 && d <= 100.0;
}

// ---- TGroupList ----

namespace OpcServerCore {

// RemoveGroup takes the entry out of FGroups itself, which is what makes this loop end. A group
// that still has references is only marked as removed and outlives the list.
TGroupList::~TGroupList() {
    while (!FGroups.empty()) TGroupImpl::RemoveGroup(FGroups.back().second);
}

void TGroupList::AddGroup(const std::string& name, TGroupImpl* group) {
    // The binary search gives both the duplicate test and the insertion place, and it depends on
    // FGroups staying sorted by name. With "A" and "C" listed, "B" stops at "C" and is inserted
    // before it. Names are compared exactly, including case.
    auto it = std::lower_bound(FGroups.begin(), FGroups.end(), name,
                               [](const auto& entry, const std::string& key) { return entry.first < key; });
    if (it != FGroups.end() && it->first == name) throw EOpcError(OPC_E_DUPLICATENAME);
    FGroups.emplace(it, name, group);
}

TGroupImpl* TGroupList::FindGroup(const std::string& name) const {
    auto it = std::lower_bound(FGroups.begin(), FGroups.end(), name,
                               [](const auto& entry, const std::string& key) { return entry.first < key; });
    return it != FGroups.end() && it->first == name ? it->second : nullptr;
}

HRESULT TGroupList::GroupByName(const std::string& name, const IID& iid, void** group) const {
    if (!group) return E_INVALIDARG;
    *group = nullptr;
    TGroupImpl* found = FindGroup(name);
    if (!found) return E_INVALIDARG;
    // Holds the reference QueryInterface counted until the export has returned, and drops it on
    // leaving whether the export succeeded or not.
    ComPtr<IUnknown> unknown;
    if (FAILED(found->QueryInterface(iid, unknown.ReleaseAndGetVoidAddress()))) return E_NOINTERFACE;
    return ExportInterface(unknown.Get(), iid, group);
}

// Takes the lowest free number, so with Group0 and Group2 listed the answer is Group1. The name is
// not reserved: the caller has to add its group before another one asks.
std::string TGroupList::GetUniqueGroupName() const {
    for (std::uint32_t n = 0;; ++n) {
        std::string name = "Group" + std::to_string(n);
        if (!FindGroup(name)) return name;
    }
}

// Copies the names from the groups themselves and sorts again. It has to follow a change of a
// group's name, because the binary searches in AddGroup and FindGroup go by the keys stored here.
void TGroupList::UpdateNames() {
    for (auto& entry : FGroups) entry.first = entry.second->GetGroupName();
    std::sort(FGroups.begin(), FGroups.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

// Searches by pointer, so it finds the group even while its key and its own name differ. The group
// is not deleted, and false means it was not listed.
bool TGroupList::Extract(TGroupImpl* group) {
    auto it = std::find_if(FGroups.begin(), FGroups.end(), [&](const auto& e) { return e.second == group; });
    if (it == FGroups.end()) return false;
    FGroups.erase(it);
    return true;
}

}  // namespace OpcServerCore

// ---- TGroupItemImpl ----

TGroupItemImpl::TGroupItemImpl(TGroupImpl& owner, const OPCITEMDEF& definition, OPCITEMRESULT& result)
    : FOwner(owner) {
    // Cleared before the checks, so a rejected definition leaves no old data in the result.
    result = OPCITEMRESULT{};
    if (definition.szItemID.empty()) throw EOpcError(OPC_E_INVALIDITEMID);
    if (!SupportedType(definition.vtRequestedDataType)) throw EOpcError(OPC_E_BADTYPE);
    // Registers this item as a user of the server item. From here on a failure has to give that
    // reference back.
    FServerItem = OpcItemServer().ServerItemList().AddServerItem(this, definition.szItemID);
    try {
        FClientHandle = definition.hClient;
        FRequestedDataType = definition.vtRequestedDataType;
        // Switching the item on reads its current value into the cache and marks it as updated, so
        // the first tick after a successful read reports it.
        SetActive(definition.bActive != 0);
        FServerHandle = ItemHandles().Add(this);
    } catch (...) {
        // An object whose constructor throws gets no destructor call, so the reference is released
        // by hand.
        FServerItem->ReleaseRef(this);
        throw;
    }
    result.hServer = FServerHandle;
    result.vtCanonicalDataType = FServerItem->GetCanonicalDataType();
    result.dwAccessRights = FServerItem->GetAccessRights();
    // The group's deadband is copied as the item's own setting. With a group at 5 percent the item
    // starts at 5, and a later SetState on the group leaves this copy as it is.
    if (owner.GetPercentDeadband() != 0) SetDeadband(owner.GetPercentDeadband());
    Announce();
}

// Makes the item of a cloned group: it shares the source's server item but gets a handle of its
// own. Announce is not called, so no AddItem event goes out for it.
TGroupItemImpl::TGroupItemImpl(TGroupImpl& owner, const TGroupItemImpl& source)
    : FOwner(owner),
      FServerItem(&source.GetServerItem()),
      FClientHandle(source.FClientHandle),
      FRequestedDataType(source.FRequestedDataType),
      FActive(source.FActive) {
    // The initializer list copied the bare pointer; the reference behind it is counted here,
    // before anything that can throw, so that the release in the handler has a match.
    FServerItem->AddRef(this);
    try {
        FServerHandle = ItemHandles().Add(this);
    } catch (...) {
        FServerItem->ReleaseRef(this);
        throw;
    }
    // Both items use the same server item and therefore the same lock. Holding it keeps a change
    // callback from altering the source between the copies of value, quality and time stamp.
    std::lock_guard g(FServerItem->RefLock());
    FValue = source.FValue;
    FQuality = source.FQuality;
    FTimeStamp = source.FTimeStamp;
}

TGroupItemImpl::~TGroupItemImpl() {
    // The handle goes first, so no lookup can reach an item that is being taken down. The event
    // follows while the server item is still attached, and the reference is released last.
    ItemHandles().Remove(FServerHandle);
    if (FNotified) {
        try {
            OpcItemServer().SendServerEvent(TOpcServerEvent::RemoveItem, *this);
        } catch (...) {
            // The item goes all the same.
        }
    }
    FServerItem->ReleaseRef(this);
}

// The flag is set only after the event was sent. The destructor reads it, so a RemoveItem event is
// sent only for an item whose AddItem event went out.
void TGroupItemImpl::Announce() {
    OpcItemServer().SendServerEvent(TOpcServerEvent::AddItem, *this);
    FNotified = true;
}

// Setting the same state again does nothing, so a repeated activation does not report the value
// twice. Switching off leaves the cache as it is.
void TGroupItemImpl::SetActive(bool active) {
    if (active == FActive) return;
    FActive = active;
    if (active) InvalidateCache();
}

void TGroupItemImpl::SetDeadband(float deadband) {
    FDeadband = deadband;
    FDeadbandSet = true;
}

// Once the flag is off, UpdateCache passes on no item deadband and the group's is the one left to
// apply.
void TGroupItemImpl::ClearDeadband() {
    FDeadband = 0;
    FDeadbandSet = false;
}

// Reads the current value and puts it in the cache without comparing or applying a deadband. The
// mark is set even when the value is the same as before, so the next Tick of an active item
// reports it. Activation and a change of data type rely on this.
void TGroupItemImpl::InvalidateCache() {
    TVariant value;
    std::uint16_t quality = 0;
    FILETIME stamp;
    try {
        FServerItem->GetItemVQT(value, quality, stamp);
    } catch (const EOpcError&) {
        // An item that cannot be read (no read right, gone from the run) keeps its cache.
        return;
    }
    // The read is finished before the lock is taken; only the three assignments and the mark need
    // to happen as one step for other threads.
    std::lock_guard g(FServerItem->RefLock());
    FValue = std::move(value);
    FQuality = quality;
    FTimeStamp = stamp;
    FCacheUpdated = true;
}

// Brings a value to the type the client asked for. VT_EMPTY means no wish, so the value stays as
// the server item delivers it. The conversion goes into a second variant, so a failure leaves the
// argument unchanged and its code becomes the error of that item. A VT_R8 value of 2.0 requested
// as VT_I4 becomes 2.
void TGroupItemImpl::Convert(TVariant& value) const {
    const VARTYPE requested = FRequestedDataType;
    if (requested == VT_EMPTY || requested == FServerItem->GetCanonicalDataType() ||
        value.Type() == requested)
        return;
    TVariant converted;
    const HRESULT hr = VariantChangeType(&converted, value, 0, requested);
    if (FAILED(hr)) throw EOpcError(hr);
    value = std::move(converted);
}

void TGroupItemImpl::GetCacheValue(TVariant& value, std::uint16_t& quality, FILETIME& timeStamp) {
    // A missing item answers so rather than with a cache of another run.
    if (FServerItem->GetItemHandle() == -1) throw EOpcError(OPC_E_UNKNOWNITEMID);
    {
        std::lock_guard g(FServerItem->RefLock());
        value = FValue;
        quality = FQuality;
        timeStamp = FTimeStamp;
    }
    // Works on the caller's copy, after the lock is released. The cache keeps the unconverted
    // value, which later comparisons and a changed requested type depend on.
    Convert(value);
}

// Reads through the server item and stores the result in the cache before converting it for the
// caller. No deadband applies and FCacheUpdated is left alone, so an explicit read neither causes
// nor cancels a change report. If the conversion throws, the cache already holds the new value.
void TGroupItemImpl::GetItemValue(TVariant& value, std::uint16_t& quality, FILETIME& timeStamp) {
    FServerItem->GetItemVQT(value, quality, timeStamp);
    {
        std::lock_guard g(FServerItem->RefLock());
        FValue = value;
        FQuality = quality;
        FTimeStamp = timeStamp;
    }
    Convert(value);
}

// Chooses between cache and device by the age of the cached value. A maxAge of 0 goes straight to
// the device, and 0xFFFFFFFF takes the cache at any age.
void TGroupItemImpl::GetMaxAgeValue(DWORD maxAge, const FILETIME& actualTimeStamp, TVariant& value,
                                    std::uint16_t& quality, FILETIME& timeStamp) {
    if (maxAge == 0) return GetItemValue(value, quality, timeStamp);
    GetCacheValue(value, quality, timeStamp);
    if (maxAge == 0xFFFFFFFFu) return;
    // File times count units of 100 ns, so a millisecond is 10000 of them, and the product is
    // formed in 64 bits because it can exceed 32. With maxAge 500 the value stays fresh for
    // 5000000 units: a request 4000000 units after the stamp uses the cache, one 6000000 units
    // after reads the device. Exactly at the limit the cache still serves.
    const std::uint64_t fresh = FileTimeToUInt64(timeStamp) + std::uint64_t{maxAge} * 10000u;
    if (fresh < FileTimeToUInt64(actualTimeStamp)) GetItemValue(value, quality, timeStamp);
}

void TGroupItemImpl::AssignTo(OPCITEMATTRIBUTES& attributes) {
    attributes = OPCITEMATTRIBUTES{};
    // The server item fills in its part first; the assignments after it set what belongs to this
    // group's use of the item and must not be overwritten.
    FServerItem->AssignTo(attributes);
    attributes.bActive = FActive ? 1 : 0;
    attributes.hClient = FClientHandle;
    attributes.hServer = FServerHandle;
    attributes.vtRequestedDataType = FRequestedDataType;
}

TDateTime TGroupItemImpl::LastUpdateTime() {
    // A file time has two halves, and the lock keeps a callback from changing one of them between
    // the reads.
    std::lock_guard g(FServerItem->RefLock());
    return TDateTime::FromFileTimeLocal(FileTimeToUInt64(FTimeStamp));
}

TVariant TGroupItemImpl::LastUpdateValue() {
    std::lock_guard g(FServerItem->RefLock());
    return FValue;
}

// Looks at the mark without clearing it, unlike Tick, which consumes it.
bool TGroupItemImpl::GetCacheUpdated() {
    std::lock_guard g(FServerItem->RefLock());
    return FCacheUpdated;
}

void TGroupItemImpl::ItemCallback(const TVariant& value, std::uint16_t quality, const FILETIME& timeStamp) {
    std::lock_guard g(FServerItem->RefLock());
    // A reading that does not count as a change leaves an earlier mark standing, so a change that
    // no tick has reported yet is not lost.
    if (UpdateCache(value, quality, timeStamp)) FCacheUpdated = true;
}

// Compares a new reading with the cache and accepts it only if CacheChanged says so. The caller
// must hold RefLock. A rejected reading leaves the cache alone, so slow drift adds up: with 50
// cached and 54 rejected, a following 58 is compared with 50, not with 54.
bool TGroupItemImpl::UpdateCache(const TVariant& value, std::uint16_t quality, const FILETIME& timeStamp) {
    // The local pointer keeps the EU data alive while the settings below refer to it by plain
    // pointer.
    const IEUInfoPtr eu = FServerItem->ItemEUInfo();
    TDeadbandSettings deadband;
    deadband.EUInfo = eu.get();
    deadband.ServerItemAnalog = FServerItem->IsAnalog();
    if (FDeadbandSet) deadband.ItemDeadband = FDeadband;
    deadband.GroupDeadband = FOwner.GetPercentDeadband();
    if (!CacheChanged(FValue, FQuality, FTimeStamp, value, quality, timeStamp, deadband)) return false;
    FValue = value;
    FQuality = quality;
    FTimeStamp = timeStamp;
    // This notification runs while the caller holds RefLock, so its handlers run under that lock
    // too.
    OpcItemServer().OnItemValueChange(*this);
    return true;
}

// Tells the group whether this item has something to report, and consumes the report in doing so.
// A subscribed item relies on the mark set by ItemCallback or InvalidateCache; an unsubscribed one
// is read here when no mark is waiting.
bool TGroupItemImpl::Tick() {
    if (!FActive) return false;
    {
        // Test and clear under the lock the change callback writes under, so no change is lost.
        std::lock_guard g(FServerItem->RefLock());
        if (FCacheUpdated) {
            FCacheUpdated = false;
            return true;
        }
    }
    if (FServerItem->GetSubscribed()) return false;
    // Not subscribed: polled on every tick.
    TVariant value;
    std::uint16_t quality = 0;
    FILETIME stamp;
    try {
        FServerItem->GetItemVQT(value, quality, stamp);
    } catch (const EOpcError&) {
        return false;
    }
    std::lock_guard g(FServerItem->RefLock());
    // The result goes straight back to the caller, so no mark is set for a polled change; setting
    // one would report it again on the next tick.
    return UpdateCache(value, quality, stamp);
}

// ---- TGroupKeepAlive ----

namespace {

// Keep-alive timer ids, from the top half so they never meet a group's (its server handle).
THandleTable<OPCHANDLE>& KeepAliveTimers() {
    static THandleTable<OPCHANDLE> table(0x80000000u);
    return table;
}

}  // namespace

// The timer id is a handle that stands for the group's server handle. If the timer cannot be
// started the destructor will not run, so the handle is taken back here.
TGroupKeepAlive::TGroupKeepAlive(OPCHANDLE group, DWORD keepAlive) : FKeepAlive(keepAlive) {
    FTimerId = KeepAliveTimers().Add(group);
    try {
        StartTimer();
    } catch (...) {
        KeepAliveTimers().Remove(FTimerId);
        throw;
    }
}

TGroupKeepAlive::~TGroupKeepAlive() {
    // A group that clients still hold can outlive the item server, and then there is no timer left
    // to stop.
    if (HasOpcItemServer()) OpcItemServer().KillServerTimer(FTimerId);
    KeepAliveTimers().Remove(FTimerId);
}

void TGroupKeepAlive::StartTimer() {
    const std::uint32_t id = FTimerId;
    // The callback holds only the timer id and looks up first the group's handle and then the
    // group. Either may be gone when a due tick runs, and then nothing happens.
    if (!OpcItemServer().SetServerTimer(id, std::chrono::milliseconds(FKeepAlive), [id] {
            OPCHANDLE group = 0;
            if (!KeepAliveTimers().Find(id, group)) return;
            if (TGroupImpl* g = TGroupImpl::FindByHandle(group)) g->KeepAliveTick();
        }))
        throw EOpcError(E_FAIL);
}

// Starts the interval afresh. Deliver calls this after queuing data, so keep-alives are sent only
// after a full interval without a delivery.
void TGroupKeepAlive::RestartTimer() {
    OpcItemServer().KillServerTimer(FTimerId);
    StartTimer();
}

// ---- TGroupImpl ----

TGroupImpl::TGroupImpl(TGroupClient& server, std::string name) : FServer(server), FName(std::move(name)) {}

// Builds a group in two stages, first the list entry and then handle, connection point, state and
// timer. An empty name gets a generated one. No reference is counted for the caller: the list owns
// the group until someone queries an interface on it.
TGroupImpl* TGroupImpl::Create(TGroupClient& server, LCID locale, float percentDeadband, LONG timeBias,
                               OPCHANDLE clientGroup, DWORD updateRate, bool active,
                               const std::string& name) {
    std::string trimmed = TrimGroupName(name);
    OpcServerCore::TGroupList& list = server.GetGroupList();
    if (trimmed.empty()) trimmed = list.GetUniqueGroupName();
    if (!ValidPercentDeadband(percentDeadband)) throw EOpcError(E_INVALIDARG);
    // Checked before the name is taken: a group that is never listed is never made.
    if (list.FindGroup(trimmed)) throw EOpcError(OPC_E_DUPLICATENAME);
    auto* g = new TGroupImpl(server, trimmed);
    g->FPercentDeadband = percentDeadband;
    try {
        list.AddGroup(trimmed, g);
    } catch (...) {
        // The list did not take the group, so there is no entry to withdraw.
        delete g;
        throw;
    }
    try {
        // The handle comes first because SetActive and SetUpdateRate use it as the id of the
        // group's timer.
        g->FServerHandle = OpcGroupHandles().Add(g);
        g->FConnectionPoint = std::make_unique<TConnectionPoint>(
            static_cast<IOPCItemMgt*>(g), IOPCDataCallback::InterfaceId,
            [g](IUnknown* sink, bool connecting) { g->SinkConnect(sink, connecting); });
        // No timer starts here while the rate is 0. SetUpdateRate below sets the rate and calls
        // SetActive again, which then starts it.
        g->SetActive(active);
        g->FClientGroup = clientGroup;
        g->FTimeBias = timeBias;
        g->FLocale = locale;
        g->SetUpdateRate(updateRate);
        OpcItemServer().SendServerEvent(TOpcServerEvent::AddGroup, *g);
        g->FNotified = true;
    } catch (...) {
        // The entry is removed before the delete, so the list does not keep a pointer to a
        // destroyed group. The destructor copes with a half-built group: it skips a zero handle
        // and sends RemoveGroup only if FNotified was set.
        list.Extract(g);
        delete g;
        throw;
    }
    return g;
}

// Cuts off the sources of further work first, namely handle, tasks and timers. The RemoveGroup
// event goes out while the items still exist, and the items are destroyed before the connection
// point and the callback.
TGroupImpl::~TGroupImpl() {
    // A tick already due finds no group under the handle.
    if (FServerHandle != 0) OpcGroupHandles().Remove(FServerHandle);
    StopAsyncTasks();
    KillGroupTimer();
    FKeepAlive.reset();
    if (FNotified) {
        try {
            OpcItemServer().SendServerEvent(TOpcServerEvent::RemoveGroup, *this);
        } catch (...) {
        }
    }
    while (!FItems.empty()) FItems.pop_back();
    FConnectionPoint.reset();
    FDataCallback.Reset();
}

// Gives null for a handle that is gone and also for one that belongs to another kind of group.
// Code that runs later keeps the handle and asks here instead of holding a pointer.
TGroupImpl* TGroupImpl::FindByHandle(OPCHANDLE handle) {
    TOpcGroupBase* group = nullptr;
    return OpcGroupHandles().Find(handle, group) ? dynamic_cast<TGroupImpl*>(group) : nullptr;
}

// Takes the group off the list at once, which frees its name, but deletes it only if nobody holds
// a reference. Otherwise FDeleted is set and the last Release does the deleting. Callers must not
// use the pointer afterwards.
void TGroupImpl::RemoveGroup(TGroupImpl* group) {
    if (!group) return;
    group->FServer.GetGroupList().Extract(group);
    if (group->FRefCount.load() == 0) {
        delete group;
    } else {
        group->FDeleted = true;
        // A removed group calls its client back no more, though the client still holds it.
        group->StopAsyncTasks();
    }
}

bool TGroupImpl::InScope(DWORD scope) {
    return scope == 1 || scope == 4 || scope == 3 || scope == 6;
}

// Interfaces that extend an older one are reached by casting to the newer one first, since the
// older is a base of it. IUnknown is answered with the IOPCItemMgt pointer each time, because COM
// compares objects by that pointer. A reference is counted only on success.
HRESULT TGroupImpl::QueryInterface(const IID& iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid == IID_IUnknown || iid == IOPCItemMgt::InterfaceId)
        *object = static_cast<IOPCItemMgt*>(this);
    else if (iid == IOPCItemDeadbandMgt::InterfaceId)
        *object = static_cast<IOPCItemDeadbandMgt*>(this);
    else if (iid == IOPCSyncIO2::InterfaceId)
        *object = static_cast<IOPCSyncIO2*>(this);
    else if (iid == IOPCSyncIO::InterfaceId)
        *object = static_cast<IOPCSyncIO*>(static_cast<IOPCSyncIO2*>(this));
    else if (iid == IOPCAsyncIO3::InterfaceId)
        *object = static_cast<IOPCAsyncIO3*>(this);
    else if (iid == IOPCAsyncIO2::InterfaceId)
        *object = static_cast<IOPCAsyncIO2*>(static_cast<IOPCAsyncIO3*>(this));
    else if (iid == IOPCGroupStateMgt2::InterfaceId)
        *object = static_cast<IOPCGroupStateMgt2*>(this);
    else if (iid == IOPCGroupStateMgt::InterfaceId)
        *object = static_cast<IOPCGroupStateMgt*>(static_cast<IOPCGroupStateMgt2*>(this));
    else if (iid == IConnectionPointContainer::InterfaceId)
        *object = static_cast<IConnectionPointContainer*>(this);
    if (!*object) return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

std::uint32_t TGroupImpl::AddRef() {
    return FRefCount.fetch_add(1) + 1;
}

std::uint32_t TGroupImpl::Release() {
    // The count is kept in a local because it is returned after the object may be gone. With two
    // references left on a removed group, the first Release gives 1 and the second gives 0 and
    // deletes.
    const std::uint32_t left = FRefCount.fetch_sub(1) - 1;
    // A listed group belongs to its client's list; a removed one goes with its last reference.
    if (left == 0 && FDeleted) {
        FDeleted = false;  // what the teardown adds and releases frees nothing twice
        delete this;
    }
    return left;
}

// A client can go on calling through references it kept after its group was removed; methods that
// must refuse this call it first.
void TGroupImpl::CheckDeleted() const {
    if (FDeleted) throw EOpcError(E_FAIL);
}

void TGroupImpl::CheckConnected() const {
    if (!FDataCallback) throw EOpcError(CONNECT_E_NOCONNECTION);
}

TGroupItemImpl& TGroupImpl::ValidateServerHandle(OPCHANDLE handle) const {
    TGroupItemImpl* item = nullptr;
    // The table spans all groups, so a handle that exists but belongs to another group is refused
    // just like an unknown one.
    if (!ItemHandles().Find(handle, item) || &item->Group() != this) throw EOpcError(OPC_E_INVALIDHANDLE);
    return *item;
}

// Runs an operation for each handle and gathers one result code per position. A handle that fails
// does not stop the others: with the second of three unknown, the codes are S_OK,
// OPC_E_INVALIDHANDLE, S_OK and the call returns S_FALSE. A failure code is returned only for a
// missing error list or an empty handle list. Exceptions other than EOpcError end the loop and
// leave the list empty.
template <typename F>
HRESULT TGroupImpl::IterateItems(std::span<const OPCHANDLE> servers, std::vector<HRESULT>* errors,
                                 F&& operation) {
    if (!errors) return E_INVALIDARG;
    errors->clear();
    if (servers.empty()) return E_INVALIDARG;
    std::vector<HRESULT> codes(servers.size(), S_OK);
    HRESULT result = S_OK;
    for (std::size_t i = 0; i < servers.size(); ++i) {
        try {
            operation(i, ValidateServerHandle(servers[i]));
        } catch (const EOpcError& e) {
            codes[i] = e.ErrorCode();
            result = S_FALSE;
        }
    }
    *errors = std::move(codes);
    return result;
}

// ---- IOPCItemMgt ----

HRESULT TGroupImpl::AddOrValidate(bool add, std::span<const OPCITEMDEF> items,
                                  std::vector<OPCITEMRESULT>* results, std::vector<HRESULT>* errors) {
    return ComBoundary([&]() -> HRESULT {
        // The outputs are emptied before any check can throw, so a refused call does not leave old
        // results behind. New ones are collected in locals and handed over at the end.
        if (results) results->clear();
        if (errors) errors->clear();
        CheckDeleted();
        if (items.empty() || !results || !errors) return E_INVALIDARG;
        std::vector<OPCITEMRESULT> r(items.size());
        std::vector<HRESULT> e(items.size(), S_OK);
        HRESULT result = S_OK;
        for (std::size_t i = 0; i < items.size(); ++i) {
            try {
                if (add) {
                    // The item is complete before it enters FItems, so a definition its
                    // constructor rejects adds nothing to the group.
                    FItems.push_back(std::make_unique<TGroupItemImpl>(*this, items[i], r[i]));
                } else {
                    if (items[i].szItemID.empty()) throw EOpcError(OPC_E_INVALIDITEMID);
                    if (!SupportedType(items[i].vtRequestedDataType)) throw EOpcError(OPC_E_BADTYPE);
                    // Validation makes the same checks on the definition but creates no group
                    // item. The server item is held for this pass only and hServer stays 0.
                    TServerItemRefPtr item(TServerItemRef::GetItem(items[i].szItemID));
                    r[i] = OPCITEMRESULT{};
                    r[i].vtCanonicalDataType = item->GetCanonicalDataType();
                    r[i].dwAccessRights = item->GetAccessRights();
                }
            } catch (const EOpcError& error) {
                e[i] = error.ErrorCode();
                result = S_FALSE;
            }
        }
        *results = std::move(r);
        *errors = std::move(e);
        return result;
    });
}

HRESULT TGroupImpl::AddItems(std::span<const OPCITEMDEF> items, std::vector<OPCITEMRESULT>* results,
                             std::vector<HRESULT>* errors) {
    return AddOrValidate(true, items, results, errors);
}

HRESULT TGroupImpl::ValidateItems(std::span<const OPCITEMDEF> items, BOOL,
                                  std::vector<OPCITEMRESULT>* results, std::vector<HRESULT>* errors) {
    return AddOrValidate(false, items, results, errors);
}

HRESULT TGroupImpl::RemoveItems(std::span<const OPCHANDLE> servers, std::vector<HRESULT>* errors) {
    return ComBoundary([&] {
        return IterateItems(servers, errors, [&](std::size_t, TGroupItemImpl& item) {
            auto it =
                std::find_if(FItems.begin(), FItems.end(), [&](const auto& p) { return p.get() == &item; });
            // The item is moved out and the list shortened before it is destroyed, so its
            // RemoveItem event sees a group without it. Its handle goes with it, so the same
            // handle given twice gets OPC_E_INVALIDHANDLE the second time.
            std::unique_ptr<TGroupItemImpl> removed = std::move(*it);
            FItems.erase(it);
        });
    });
}

HRESULT TGroupImpl::SetActiveState(std::span<const OPCHANDLE> servers, BOOL active,
                                   std::vector<HRESULT>* errors) {
    return ComBoundary([&] {
        return IterateItems(servers, errors,
                            [&](std::size_t, TGroupItemImpl& item) { item.SetActive(active != 0); });
    });
}

HRESULT TGroupImpl::SetClientHandles(std::span<const OPCHANDLE> servers, std::span<const OPCHANDLE> clients,
                                     std::vector<HRESULT>* errors) {
    return ComBoundary([&]() -> HRESULT {
        if (errors) errors->clear();
        CheckCounts(servers.size(), clients.size());
        return IterateItems(servers, errors,
                            [&](std::size_t i, TGroupItemImpl& item) { item.SetClientHandle(clients[i]); });
    });
}

HRESULT TGroupImpl::SetDatatypes(std::span<const OPCHANDLE> servers,
                                 std::span<const VARTYPE> requestedDataTypes, std::vector<HRESULT>* errors) {
    return ComBoundary([&]() -> HRESULT {
        if (errors) errors->clear();
        CheckCounts(servers.size(), requestedDataTypes.size());
        return IterateItems(servers, errors, [&](std::size_t i, TGroupItemImpl& item) {
            if (!SupportedType(requestedDataTypes[i])) throw EOpcError(OPC_E_BADTYPE);
            item.SetRequestedDataType(requestedDataTypes[i]);
            // The cache holds the unconverted value, so it needs no conversion here; the reload
            // sets the mark that makes the next tick send the value in the new type.
            item.InvalidateCache();
        });
    });
}

HRESULT TGroupImpl::CreateEnumerator(const IID& iid, void** enumerator) {
    return ComBoundary([&]() -> HRESULT {
        if (!enumerator) return E_INVALIDARG;
        *enumerator = nullptr;
        CheckDeleted();
        if (!(iid == IEnumOPCItemAttributes::InterfaceId)) return E_INVALIDARG;
        // The enumerator is given a counted pointer to the group beside the plain reference, so it
        // can keep the group alive while it reads the items.
        return CreateItemEnumerator(ComPtr<IUnknown>(static_cast<IOPCItemMgt*>(this)), *this,
                                    reinterpret_cast<IEnumOPCItemAttributes**>(enumerator));
    });
}

// ---- IOPCGroupStateMgt(2) ----

HRESULT TGroupImpl::GetState(DWORD* updateRate, BOOL* active, std::string* name, LONG* timeBias,
                             FLOAT* percentDeadband, LCID* locale, OPCHANDLE* clientGroup,
                             OPCHANDLE* serverGroup) {
    return ComBoundary([&]() -> HRESULT {
        CheckDeleted();
        // Each output is optional, and a null pointer skips it.
        if (updateRate) *updateRate = FUpdateRate;
        if (active) *active = FActive ? 1 : 0;
        if (name) *name = FName;
        if (timeBias) *timeBias = FTimeBias;
        if (percentDeadband) *percentDeadband = FPercentDeadband;
        if (locale) *locale = FLocale;
        if (clientGroup) *clientGroup = FClientGroup;
        if (serverGroup) *serverGroup = FServerHandle;
        return S_OK;
    });
}

HRESULT TGroupImpl::SetState(const DWORD* requestedUpdateRate, DWORD* revisedUpdateRate, const BOOL* active,
                             const LONG* timeBias, const FLOAT* percentDeadband, const LCID* locale,
                             const OPCHANDLE* clientGroup) {
    return ComBoundary([&]() -> HRESULT {
        CheckDeleted();
        HRESULT result = S_OK;
        // A null argument leaves that setting unchanged. The revised rate is written only when a
        // rate was requested. If the server's minimum is 100 ms and the client asks for 20, it
        // gets 100 and OPC_S_UNSUPPORTEDRATE, which is still a success code.
        if (requestedUpdateRate) {
            SetUpdateRate(*requestedUpdateRate);
            if (revisedUpdateRate) *revisedUpdateRate = FUpdateRate;
            if (FUpdateRate != *requestedUpdateRate) result = OPC_S_UNSUPPORTEDRATE;
        }
        if (active) SetActive(*active != 0);
        if (timeBias) FTimeBias = *timeBias;
        if (percentDeadband) {
            if (!ValidPercentDeadband(*percentDeadband)) return E_INVALIDARG;
            FPercentDeadband = *percentDeadband;
        }
        if (locale) FLocale = *locale;
        if (clientGroup) FClientGroup = *clientGroup;
        return result;
    });
}

HRESULT TGroupImpl::SetName(const std::string& name) {
    return ComBoundary([&]() -> HRESULT {
        CheckDeleted();
        const std::string trimmed = TrimGroupName(name);
        if (trimmed.empty()) return E_INVALIDARG;
        OpcServerCore::TGroupList& list = FServer.GetGroupList();
        // The group itself is in the list, so its present name counts as taken too.
        if (list.FindGroup(trimmed)) return OPC_E_DUPLICATENAME;
        FName = trimmed;
        // The list reads the name from the group, so FName has to be set before this call.
        list.UpdateNames();
        return S_OK;
    });
}

// Creates an inactive group with the same settings and fills it with items that share the server
// items of this one. As the clone is inactive, nothing is reported until the client activates it,
// which also reloads the caches.
HRESULT TGroupImpl::CloneGroup(const std::string& name, const IID& iid, void** group) {
    return ComBoundary([&]() -> HRESULT {
        if (!group) return E_INVALIDARG;
        *group = nullptr;
        CheckDeleted();
        TGroupImpl* clone =
            Create(FServer, FLocale, FPercentDeadband, FTimeBias, FClientGroup, FUpdateRate, false, name);
        ComPtr<IUnknown> held;
        try {
            for (const auto& item : FItems)
                clone->FItems.push_back(std::make_unique<TGroupItemImpl>(*clone, *item));
            if (FAILED(clone->QueryInterface(iid, held.ReleaseAndGetVoidAddress()))) {
                RemoveGroup(clone);
                return E_NOINTERFACE;
            }
        } catch (...) {
            // The reference must go first: with it still counted, RemoveGroup would only mark the
            // clone instead of deleting it.
            held.Reset();
            RemoveGroup(clone);
            throw;
        }
        return ExportInterface(held.Get(), iid, group);
    });
}

HRESULT TGroupImpl::SetKeepAlive(DWORD keepAliveTime, DWORD* revisedKeepAliveTime) {
    return ComBoundary([&]() -> HRESULT {
        if (keepAliveTime == 1) return OPC_S_UNSUPPORTEDRATE;
        if (revisedKeepAliveTime) *revisedKeepAliveTime = keepAliveTime;
        // The old timer is stopped before a new one is made. A time of 0 ends here, which switches
        // the keep-alive off.
        FKeepAlive.reset();
        if (keepAliveTime != 0) FKeepAlive = std::make_unique<TGroupKeepAlive>(FServerHandle, keepAliveTime);
        return S_OK;
    });
}

HRESULT TGroupImpl::GetKeepAlive(DWORD* keepAliveTime) {
    if (!keepAliveTime) return E_INVALIDARG;
    *keepAliveTime = FKeepAlive ? FKeepAlive->KeepAlive() : 0;
    return S_OK;
}

// Queues a data change call with transaction 0 and no items, which shows the client that the
// connection still works. Without a connected callback there is nobody to send it to.
void TGroupImpl::KeepAliveTick() {
    if (!FDataCallback || FCallbackCookie == InvalidHandle) return;
    try {
        auto operation = std::make_unique<TAsyncCallbackOnDataChange>(FCallbackCookie, FServerHandle);
        operation->TransactionID = 0;
        operation->hClientGroup = FClientGroup;
        FServer.ClientRecord().CallbackThread().Invoke(std::move(operation));
    } catch (...) {
        // A keep-alive that cannot be queued is simply not sent.
    }
}

void TGroupImpl::SetUpdateRate(DWORD rate) {
    if (rate == FUpdateRate && FUpdateRate != 0) return;
    // SetActive starts a timer only when none is running, so the old one has to be stopped for the
    // new interval to take effect.
    KillGroupTimer();
    // The server's limit is the shortest interval in milliseconds, so the larger number wins: 20
    // against a limit of 100 becomes 100.
    FUpdateRate = std::max(rate, OpcItemServer().MaxUpdateRate());
    SetActive(FActive);
}

// Besides changing the state it brings the timer in line with state and rate, also when the state
// stays the same. SetUpdateRate uses that to restart the timer.
void TGroupImpl::SetActive(bool active) {
    if (active != FActive) {
        FActive = active;
        // Activation reports every item's current value: the reloaded caches on the next tick, and
        // with a connected callback a device refresh (which consumes those marks).
        if (active) {
            for (const auto& item : FItems) item->InvalidateCache();
            if (FDataCallback && FDataChangeEnabled && FServerHandle != 0) PostDeviceRefresh();
        }
    }
    if (FActive && !FTimerRunning && FUpdateRate != 0) {
        const OPCHANDLE handle = FServerHandle;
        if (!OpcItemServer().SetServerTimer(handle, std::chrono::milliseconds(FUpdateRate), [handle] {
                if (TGroupImpl* group = FindByHandle(handle)) group->Tick();
            }))
            throw EOpcError(E_FAIL);
        FTimerRunning = true;
    } else if (!FActive && FTimerRunning) {
        KillGroupTimer();
    }
}

void TGroupImpl::KillGroupTimer() {
    if (!FTimerRunning) return;
    // The item server can be gone before the group, and its timers with it; the flag is cleared
    // either way.
    if (HasOpcItemServer()) OpcItemServer().KillServerTimer(FServerHandle);
    FTimerRunning = false;
}

void TGroupImpl::SetLastUpdate() {
    FILETIME time;
    // The qualifier is needed because the member of the same name hides the function in the
    // namespace. The time it returns is not used here.
    orvik::SetLastUpdate(FServer.ClientRecord(), time);
}

void TGroupImpl::AssignGroupItemTo(std::size_t index, OPCITEMATTRIBUTES& attributes) const {
    // An index past the end throws std::out_of_range instead of reading beyond the list.
    FItems.at(index)->AssignTo(attributes);
}

// The group's timer ends up here. It asks each item for a change and sends the changed ones
// together in one callback, with transaction 0 because no client request stands behind it.
void TGroupImpl::Tick() {
    ++FTicks;
    if (!FActive) return;
    std::vector<TGroupItemImpl*> changed;
    for (const auto& item : FItems)
        if (item->Tick()) changed.push_back(item.get());
    // Without a callback or with data change off the marks are consumed and nothing is sent.
    if (!changed.empty() && FDataCallback && FDataChangeEnabled) DoRefresh2(OPC_DS_CACHE, 0, changed);
}

// The pointers belong to FItems and hold only until items are removed, so the list is meant for
// immediate use.
std::vector<TGroupItemImpl*> TGroupImpl::ActiveItems() const {
    std::vector<TGroupItemImpl*> items;
    for (const auto& item : FItems)
        if (item->GetActive()) items.push_back(item.get());
    return items;
}

// Builds one data change call and queues it; ticks, refreshes and max-age refreshes differ only in
// how read gets a value. The five arrays run parallel to items. An item that cannot be read keeps
// its place with an error code, so the rest still reaches the client. An inactive or unconnected
// group sends nothing.
template <typename TReader>
void TGroupImpl::Deliver(DWORD transactionID, const std::vector<TGroupItemImpl*>& items, TReader&& read) {
    if (!FDataCallback || FCallbackCookie == InvalidHandle || !FActive) return;
    try {
        // The operation carries the cookie rather than the interface pointer, because it is
        // carried out on another thread and the pointer has to be fetched there from the global
        // interface table.
        auto operation = std::make_unique<TAsyncCallbackOnDataChange>(FCallbackCookie, FServerHandle);
        operation->TransactionID = transactionID;
        operation->hClientGroup = FClientGroup;
        const std::size_t n = items.size();
        operation->ClientHandles.resize(n);
        operation->Values.resize(n);
        operation->Qualities.resize(n);
        operation->Timestamps.resize(n);
        operation->Errors.resize(n, S_OK);
        for (std::size_t i = 0; i < n; ++i) {
            TGroupItemImpl& item = *items[i];
            // Consumes the item's mark (a polled item is read once more).
            item.Tick();
            operation->ClientHandles[i] = item.GetClientHandle();
            try {
                read(item, operation->Values[i], operation->Qualities[i], operation->Timestamps[i]);
            } catch (const EComError& e) {
                operation->Errors[i] = e.ErrorCode();
                operation->MasterError = S_FALSE;
            }
            // The top two bits of the low byte give the main quality, and good means both are set.
            // 0xC0 passes, while 0x40, uncertain, makes the overall quality S_FALSE. An item whose
            // read failed still has quality 0 and does so too.
            if ((operation->Qualities[i] & 0xC0) != 0xC0) operation->MasterQuality = S_FALSE;
        }
        FServer.ClientRecord().CallbackThread().Invoke(std::move(operation));
        SetLastUpdate();
        if (FKeepAlive) FKeepAlive->RestartTimer();
    } catch (...) {
        // A delivery that cannot be queued is dropped; the next change sends again.
    }
}

void TGroupImpl::DoRefresh2(OPCDATASOURCE source, DWORD transactionID,
                            const std::vector<TGroupItemImpl*>& items) {
    Deliver(transactionID, items,
            [source](TGroupItemImpl& item, TVariant& value, WORD& quality, FILETIME& stamp) {
                // The quality goes through a local and is handed over only after the read
                // succeeded; if it throws, the entry keeps its 0.
                std::uint16_t q = 0;
                if (source == OPC_DS_DEVICE)
                    item.GetItemValue(value, q, stamp);
                else
                    item.GetCacheValue(value, q, stamp);
                quality = q;
            });
}

void TGroupImpl::DoRefreshMaxAge(DWORD maxAge, const FILETIME& actualTimeStamp,
                                 const std::vector<TGroupItemImpl*>& items, DWORD transactionID) {
    Deliver(
        transactionID, items,
        [maxAge, &actualTimeStamp](TGroupItemImpl& item, TVariant& value, WORD& quality, FILETIME& stamp) {
            std::uint16_t q = 0;
            item.GetMaxAgeValue(maxAge, actualTimeStamp, value, q, stamp);
            quality = q;
        });
}

// Leaves the refresh to the server loop, so no callback is prepared inside the client's own call.
// By then the group may be gone, removed or disabled, so these states are checked when the task
// runs.
void TGroupImpl::PostDeviceRefresh() {
    const OPCHANDLE handle = FServerHandle;
    OpcItemServer().PostServerTask([handle] {
        TGroupImpl* group = FindByHandle(handle);
        if (!group || group->FDeleted || !group->FDataChangeEnabled) return;
        // As Refresh2: with no active item nothing is sent (an empty call is the keep-alive's).
        const std::vector<TGroupItemImpl*> items = group->ActiveItems();
        if (!items.empty()) group->DoRefresh2(OPC_DS_DEVICE, 0, items);
    });
}

HRESULT TGroupImpl::SetEnable(BOOL enable) {
    return ComBoundary([&]() -> HRESULT {
        CheckConnected();
        FDataChangeEnabled = enable != 0;
        // Each enabling call on an active group brings a full refresh, also when reporting was on
        // already.
        if (FDataChangeEnabled && FActive) PostDeviceRefresh();
        return S_OK;
    });
}

HRESULT TGroupImpl::GetEnable(BOOL* enable) {
    return ComBoundary([&]() -> HRESULT {
        CheckConnected();
        if (!enable) return E_INVALIDARG;
        *enable = FDataChangeEnabled ? 1 : 0;
        return S_OK;
    });
}

// ---- IOPCSyncIO(2) ----

HRESULT TGroupImpl::Read(OPCDATASOURCE source, std::span<const OPCHANDLE> servers,
                         std::vector<OPCITEMSTATE>* itemValues, std::vector<HRESULT>* errors) {
    return ComBoundary([&]() -> HRESULT {
        if (itemValues) itemValues->clear();
        if (errors) errors->clear();
        if (servers.empty() || !itemValues || !errors) return E_INVALIDARG;
        if (source != OPC_DS_CACHE && source != OPC_DS_DEVICE) return E_INVALIDARG;
        std::vector<OPCITEMSTATE> states(servers.size());
        const HRESULT result = IterateItems(servers, errors, [&](std::size_t i, TGroupItemImpl& item) {
            if ((item.GetServerItem().GetAccessRights() & OPC_READABLE) == 0)
                throw EOpcError(OPC_E_BADRIGHTS);
            OPCITEMSTATE& state = states[i];
            state.hClient = item.GetClientHandle();
            if (source == OPC_DS_CACHE) {
                item.GetCacheValue(state.vDataValue, state.wQuality, state.ftTimeStamp);
                // Cached values are refreshed only while both item and group are active. Otherwise
                // the last value is still returned, but its quality says out of service. A device
                // read keeps the quality it obtained.
                if (!item.GetActive() || !FActive) state.wQuality = OPC_QUALITY_OUT_OF_SERVICE;
            } else {
                item.GetItemValue(state.vDataValue, state.wQuality, state.ftTimeStamp);
            }
            state.wReserved = 0;
        });
        // S_FALSE is not a failure here, so values are returned even when some items have error
        // codes.
        if (FAILED(result)) return result;
        *itemValues = std::move(states);
        SetLastUpdate();
        return result;
    });
}

HRESULT TGroupImpl::ReadMaxAge(std::span<const OPCHANDLE> servers, std::span<const DWORD> maxAges,
                               std::vector<VARIANT>* values, std::vector<WORD>* qualities,
                               std::vector<FILETIME>* timeStamps, std::vector<HRESULT>* errors) {
    return ComBoundary([&]() -> HRESULT {
        if (values) values->clear();
        if (qualities) qualities->clear();
        if (timeStamps) timeStamps->clear();
        if (errors) errors->clear();
        if (!values || !qualities || !timeStamps || !errors) return E_INVALIDARG;
        CheckCounts(servers.size(), maxAges.size());
        std::vector<VARIANT> v(servers.size());
        std::vector<WORD> q(servers.size(), 0);
        std::vector<FILETIME> t(servers.size());
        FILETIME requestTime;
        // Taken once for the whole call, so the ages of all items are measured against the same
        // moment.
        OpcItemServer().GetTimeStamp(requestTime);
        const HRESULT result = IterateItems(servers, errors, [&](std::size_t i, TGroupItemImpl& item) {
            if ((item.GetServerItem().GetAccessRights() & OPC_READABLE) == 0)
                throw EOpcError(OPC_E_BADRIGHTS);
            item.GetMaxAgeValue(maxAges[i], requestTime, v[i], q[i], t[i]);
        });
        if (FAILED(result)) return result;
        *values = std::move(v);
        *qualities = std::move(q);
        *timeStamps = std::move(t);
        SetLastUpdate();
        return result;
    });
}

// Checks and converts each value first and then hands all of them to the server in one batch. The
// arrays keep the full length, so a result code stays at the position of its handle.
HRESULT TGroupImpl::WriteValues(std::span<const OPCHANDLE> servers, std::span<const TVariant> values,
                                std::vector<HRESULT>* errors) {
    if (errors) errors->clear();
    if (servers.empty() || !errors) return E_INVALIDARG;
    CheckCounts(servers.size(), values.size());
    std::vector<HRESULT> codes(servers.size(), S_OK);
    std::vector<std::int32_t> handles(servers.size(), -1);
    std::vector<TVariant> converted(servers.size());
    for (std::size_t i = 0; i < servers.size(); ++i) {
        try {
            TServerItem& item = ValidateServerHandle(servers[i]).GetServerItem();
            handles[i] = item.GetItemHandle();
            item.CheckItemOnWrite(values[i], converted[i]);
        } catch (const EOpcError& e) {
            codes[i] = e.ErrorCode();
            // The handle may already be stored when CheckItemOnWrite throws. It is set back so
            // that no valid handle goes on together with a value that was refused.
            handles[i] = -1;
        }
    }
    const HRESULT result = OpcItemServer().SetItemsValues(handles, converted, codes, nullptr);
    *errors = std::move(codes);
    return result;
}

HRESULT TGroupImpl::Write(std::span<const OPCHANDLE> servers, std::span<const VARIANT> itemValues,
                          std::vector<HRESULT>* errors) {
    return ComBoundary([&] { return WriteValues(servers, itemValues, errors); });
}

HRESULT TGroupImpl::WriteVQT(std::span<const OPCHANDLE> servers, std::span<const OPCITEMVQT> itemVQT,
                             std::vector<HRESULT>* errors) {
    return ComBoundary([&] {
        // Only the values are written: qualities and time stamps are the devices' own.
        std::vector<TVariant> values;
        values.reserve(itemVQT.size());
        // One value is kept for each entry, so the length check in WriteValues still compares the
        // client's two arrays.
        for (const OPCITEMVQT& vqt : itemVQT) values.push_back(vqt.vDataValue);
        return WriteValues(servers, values, errors);
    });
}

// ---- IOPCAsyncIO2 / IOPCAsyncIO3 ----

void TGroupImpl::PostTask(std::unique_ptr<TAsyncTask> task, DWORD* cancelID) {
    // The task is registered under its cancel id before it is posted, because RunAsyncTask finds
    // it by that id. If a step fails, entry and id are withdrawn and the caller's cancelID is not
    // written.
    const DWORD id = AsyncCancelIDs().Add(FServerHandle);
    try {
        FPendingTasks.emplace_back(id, std::move(task));
        const OPCHANDLE group = FServerHandle;
        // The task runs from the loop, never inside this call; it finds its group by handle.
        OpcItemServer().PostServerTask([group, id] {
            if (TGroupImpl* g = FindByHandle(group)) g->RunAsyncTask(id);
        });
    } catch (...) {
        std::erase_if(FPendingTasks, [id](const auto& entry) { return entry.first == id; });
        AsyncCancelIDs().Remove(id);
        throw;
    }
    *cancelID = id;
}

void TGroupImpl::RunAsyncTask(DWORD cancelID) {
    auto it = std::find_if(FPendingTasks.begin(), FPendingTasks.end(),
                           [cancelID](const auto& entry) { return entry.first == cancelID; });
    // No entry means the task was cancelled or dropped after it was posted.
    if (it == FPendingTasks.end()) return;
    // The task leaves the list before it runs. From then on its id is no longer valid, and a
    // Cancel2 for it returns E_FAIL.
    std::unique_ptr<TAsyncTask> task = std::move(it->second);
    FPendingTasks.erase(it);
    AsyncCancelIDs().Remove(cancelID);
    if (task->Blocked()) return;
    try {
        task->Process();
    } catch (...) {
        // A result that cannot be made is not sent.
    }
}

HRESULT TGroupImpl::Read(std::span<const OPCHANDLE> servers, DWORD transactionID, DWORD* cancelID,
                         std::vector<HRESULT>* errors) {
    return ComBoundary([&]() -> HRESULT {
        if (errors) errors->clear();
        if (cancelID) *cancelID = 0;
        CheckDeleted();
        CheckConnected();
        if (servers.empty() || !errors || !cancelID) return E_INVALIDARG;
        std::vector<HRESULT> codes;
        HRESULT result = S_OK;
        // The codes returned below are taken before the task runs, so they can tell how the
        // handles were accepted but not how the read turns out; that comes through the callback.
        PostTask(std::make_unique<TAsyncReadTask>(*this, transactionID, servers, codes, result), cancelID);
        *errors = std::move(codes);
        return result;
    });
}

HRESULT TGroupImpl::ReadMaxAge(std::span<const OPCHANDLE> servers, std::span<const DWORD> maxAges,
                               DWORD transactionID, DWORD* cancelID, std::vector<HRESULT>* errors) {
    return ComBoundary([&]() -> HRESULT {
        if (errors) errors->clear();
        if (cancelID) *cancelID = 0;
        CheckDeleted();
        CheckConnected();
        if (servers.empty() || !errors || !cancelID) return E_INVALIDARG;
        CheckCounts(servers.size(), maxAges.size());
        std::vector<HRESULT> codes;
        HRESULT result = S_OK;
        PostTask(
            std::make_unique<TAsyncReadMaxAgeTask>(*this, transactionID, servers, maxAges, codes, result),
            cancelID);
        *errors = std::move(codes);
        return result;
    });
}

HRESULT TGroupImpl::Refresh2(OPCDATASOURCE source, DWORD transactionID, DWORD* cancelID) {
    return ComBoundary([&]() -> HRESULT {
        if (cancelID) *cancelID = 0;
        CheckDeleted();
        CheckConnected();
        if (!cancelID || (source != OPC_DS_CACHE && source != OPC_DS_DEVICE)) return E_INVALIDARG;
        if (!FActive) return E_FAIL;
        auto task = std::make_unique<TRefreshTask>(*this, transactionID, source);
        // Tested before PostTask, so a refresh without items takes no cancel id and sends no
        // callback.
        if (task->Empty()) return E_FAIL;
        PostTask(std::move(task), cancelID);
        return S_OK;
    });
}

HRESULT TGroupImpl::RefreshMaxAge(DWORD maxAge, DWORD transactionID, DWORD* cancelID) {
    return ComBoundary([&]() -> HRESULT {
        if (cancelID) *cancelID = 0;
        CheckDeleted();
        CheckConnected();
        if (!cancelID) return E_INVALIDARG;
        if (!FActive) return E_FAIL;
        auto task = std::make_unique<TRefreshMaxAgeTask>(*this, transactionID, maxAge);
        if (task->Empty()) return E_FAIL;
        PostTask(std::move(task), cancelID);
        return S_OK;
    });
}

// Handles the two kinds of work differently. A write is asked to cancel and stays listed until it
// is done, whereas a waiting read or refresh is taken out at once. An id found in neither list
// gives E_FAIL.
HRESULT TGroupImpl::Cancel2(DWORD cancelID) {
    return ComBoundary([&]() -> HRESULT {
        CheckDeleted();
        for (const auto& [id, write] : FWriteTasks) {
            if (id != cancelID) continue;
            write->Cancel();
            return S_OK;
        }
        auto it = std::find_if(FPendingTasks.begin(), FPendingTasks.end(),
                               [cancelID](const auto& entry) { return entry.first == cancelID; });
        if (it == FPendingTasks.end()) return E_FAIL;
        // Copied now because erasing the entry destroys the task, and the notice below needs the
        // number.
        const DWORD transactionID = it->second->TransactionID();
        FPendingTasks.erase(it);
        AsyncCancelIDs().Remove(cancelID);
        // The client learns that this transaction ends here.
        if (FDataCallback && FCallbackCookie != InvalidHandle) {
            try {
                auto operation =
                    std::make_unique<TAsyncCallbackOnCancelComplete>(FCallbackCookie, FServerHandle);
                operation->TransactionID = transactionID;
                operation->hClientGroup = FClientGroup;
                FServer.ClientRecord().CallbackThread().Invoke(std::move(operation));
            } catch (...) {
                // A notice that cannot be queued is not sent; the task is withdrawn all the same.
            }
        }
        return S_OK;
    });
}

HRESULT TGroupImpl::WriteAsync(std::span<const OPCHANDLE> servers, std::span<const TVariant> values,
                               DWORD transactionID, DWORD* cancelID, std::vector<HRESULT>* errors) {
    // Finished writes are cleared away when the next one starts; until then they keep their
    // entries and cancel ids.
    DeleteFinishedAsynchTasks();
    if (errors) errors->clear();
    if (cancelID) *cancelID = 0;
    CheckDeleted();
    CheckConnected();
    if (servers.empty() || !errors || !cancelID) return E_INVALIDARG;
    CheckCounts(servers.size(), values.size());
    // The write is carried out on a thread of the pool, and COM requires an interface pointer to
    // be marshaled before another thread may call it. The task takes over the stream.
    TMarshalHolderPtr stream;
    const HRESULT hr =
        CoMarshalInterThreadInterfaceInStream(IOPCDataCallback::InterfaceId, FDataCallback.Get(), &stream);
    if (FAILED(hr)) throw EOpcError(hr);
    auto task = std::make_shared<TDAWriteAsynchTask>(FClientGroup, transactionID, std::move(stream));
    std::vector<HRESULT> codes(servers.size(), S_OK);
    HRESULT result = S_OK;
    for (std::size_t i = 0; i < servers.size(); ++i) {
        try {
            TGroupItemImpl& item = ValidateServerHandle(servers[i]);
            TServerItem& serverItem = item.GetServerItem();
            TVariant converted;
            serverItem.CheckItemOnWrite(values[i], converted);
            // Only accepted values enter the task. With one bad handle among three, the task
            // writes two values, the codes show the one error and the call returns S_FALSE.
            task->AddValue(serverItem.GetItemHandle(), item.GetClientHandle(), std::move(converted));
        } catch (const EOpcError& e) {
            codes[i] = e.ErrorCode();
            result = S_FALSE;
        }
    }
    // Nothing is left to write, so no task is started, cancelID stays 0 and no callback will
    // follow.
    if (task->Count() == 0) {
        *errors = std::move(codes);
        return S_FALSE;
    }
    if (!FWritePool) FWritePool = TAsyncWritePool::ForClient(&FServer.ClientRecord());
    const DWORD id = AsyncCancelIDs().Add(FServerHandle);
    try {
        // Listed before it is submitted, so a failed submission can be undone by id. List and pool
        // share the ownership of the task.
        FWriteTasks.emplace_back(id, task);
        FWritePool->Submit(task);
    } catch (...) {
        std::erase_if(FWriteTasks, [id](const auto& entry) { return entry.first == id; });
        AsyncCancelIDs().Remove(id);
        throw;
    }
    *cancelID = id;
    *errors = std::move(codes);
    return result;
}

HRESULT TGroupImpl::Write(std::span<const OPCHANDLE> servers, std::span<const VARIANT> itemValues,
                          DWORD transactionID, DWORD* cancelID, std::vector<HRESULT>* errors) {
    return ComBoundary([&] { return WriteAsync(servers, itemValues, transactionID, cancelID, errors); });
}

HRESULT TGroupImpl::WriteVQT(std::span<const OPCHANDLE> servers, std::span<const OPCITEMVQT> itemVQT,
                             DWORD transactionID, DWORD* cancelID, std::vector<HRESULT>* errors) {
    return ComBoundary([&] {
        // Only the values are written: qualities and time stamps are the devices' own.
        std::vector<TVariant> values;
        values.reserve(itemVQT.size());
        for (const OPCITEMVQT& vqt : itemVQT) values.push_back(vqt.vDataValue);
        return WriteAsync(servers, values, transactionID, cancelID, errors);
    });
}

void TGroupImpl::DeleteFinishedAsynchTasks() {
    std::erase_if(FWriteTasks, [](const auto& entry) {
        if (!entry.second->Done()) return false;
        AsyncCancelIDs().Remove(entry.first);
        return true;
    });
}

// Withdraws all outstanding work without notices to the client. Both RemoveGroup and the
// destructor call it, and a second call finds empty lists. Writes are finished before their
// entries go, and the pool is released last.
void TGroupImpl::StopAsyncTasks() {
    for (const auto& [id, task] : FPendingTasks) AsyncCancelIDs().Remove(id);
    FPendingTasks.clear();
    for (const auto& [id, write] : FWriteTasks) {
        write->Finish();
        AsyncCancelIDs().Remove(id);
    }
    FWriteTasks.clear();
    FWritePool.reset();
}

// ---- IOPCItemDeadbandMgt ----

HRESULT TGroupImpl::SetItemDeadband(std::span<const OPCHANDLE> servers,
                                    std::span<const FLOAT> percentDeadbands, std::vector<HRESULT>* errors) {
    return ComBoundary([&]() -> HRESULT {
        if (errors) errors->clear();
        CheckCounts(servers.size(), percentDeadbands.size());
        return IterateItems(servers, errors, [&](std::size_t i, TGroupItemImpl& item) {
            // Checked for each item, so one value out of range gives an error at its own position
            // and the others are still set.
            if (!ValidPercentDeadband(percentDeadbands[i])) throw EOpcError(E_INVALIDARG);
            item.SetDeadband(percentDeadbands[i]);
        });
    });
}

HRESULT TGroupImpl::GetItemDeadband(std::span<const OPCHANDLE> servers, std::vector<FLOAT>* percentDeadbands,
                                    std::vector<HRESULT>* errors) {
    return ComBoundary([&]() -> HRESULT {
        if (percentDeadbands) percentDeadbands->clear();
        if (!percentDeadbands) return E_INVALIDARG;
        std::vector<FLOAT> values(servers.size(), 0.0f);
        const HRESULT result = IterateItems(servers, errors, [&](std::size_t i, TGroupItemImpl& item) {
            if (!item.HasDeadband()) throw EOpcError(OPC_E_DEADBANDNOTSET);
            values[i] = item.GetDeadband();
        });
        // S_FALSE counts as success, so the list is returned with 0 at the positions that have an
        // error code, such as items without a deadband of their own.
        if (SUCCEEDED(result)) *percentDeadbands = std::move(values);
        return result;
    });
}

HRESULT TGroupImpl::ClearItemDeadband(std::span<const OPCHANDLE> servers, std::vector<HRESULT>* errors) {
    return ComBoundary([&] {
        return IterateItems(servers, errors, [&](std::size_t, TGroupItemImpl& item) {
            if (!item.HasDeadband()) throw EOpcError(OPC_E_DEADBANDNOTSET);
            item.ClearDeadband();
        });
    });
}

// ---- IConnectionPointContainer ----

HRESULT TGroupImpl::EnumConnectionPoints(IEnumConnectionPoints** enumerator) {
    if (!enumerator) return E_POINTER;
    *enumerator = nullptr;
    if (!FConnectionPoint) return E_FAIL;
    return CreateConnectionPointEnumerator(FConnectionPoint.get(), enumerator);
}

HRESULT TGroupImpl::FindConnectionPoint(const IID& iid, IConnectionPoint** point) {
    if (!point) return E_POINTER;
    *point = nullptr;
    if (!(iid == IOPCDataCallback::InterfaceId) || !FConnectionPoint) return CONNECT_E_NOCONNECTION;
    return ExportInterface(FConnectionPoint.get(), IConnectionPoint::InterfaceId,
                           reinterpret_cast<void**>(point));
}

// Called by the connection point when a client connects or disconnects its callback. The pointer
// serves calls on this thread, and the cookie lets the callback thread fetch its own.
void TGroupImpl::SinkConnect(IUnknown* sink, bool connecting) {
    if (!connecting) {
        if (FCallbackCookie != InvalidHandle) {
            // Callbacks still queued for this interface are dropped with it.
            FServer.ClientRecord().CallbackThread().ClearOperationsOnInterface(FCallbackCookie);
            // The queued operations refer to this cookie, so they have to be cleared before it is
            // revoked.
            GIT().RevokeInterfaceFromGlobal(FCallbackCookie);
            FCallbackCookie = InvalidHandle;
        }
        FDataCallback.Reset();
        return;
    }
    ComPtr<IOPCDataCallback> callback;
    HRESULT hr =
        sink ? sink->QueryInterface(IOPCDataCallback::InterfaceId, callback.ReleaseAndGetVoidAddress())
             : E_POINTER;
    if (FAILED(hr)) throw EOpcError(hr);
    std::uint32_t cookie = InvalidHandle;
    hr = GIT().RegisterInterfaceInGlobal(callback.Get(), IOPCDataCallback::InterfaceId, &cookie);
    if (FAILED(hr)) throw EOpcError(hr);
    // The members are set only after both the query and the registration succeeded, so a failed
    // connection leaves the earlier state in place.
    FDataCallback = std::move(callback);
    FCallbackCookie = cookie;
    // The client gets every item's current value once.
    if (FDataChangeEnabled && FActive) PostDeviceRefresh();
}

void TGroupImpl::ForceDisconnect() {
    if (FConnectionPoint) FConnectionPoint->Unadvise(1);
    // Cuts the connections of remote clients to this object, so their later calls fail instead of
    // reaching the group.
    CoDisconnectObject(static_cast<IOPCItemMgt*>(this));
}

}  // namespace orvik
