/*
 * Carries a tag's value from the item server to whoever uses its ID. Resolve fills a reference's
 * fields, after which reads either copy the cached value or go to the tag through the handle. Tag
 * reads and change events store into the same cached fields under CacheLock, which is one shared
 * lock for the listed items and a private one for a plain reference. When the tag list is rebuilt,
 * DropHandles has to come before ResolveAgain, because an item that still has a handle is skipped
 * there.
 */
#include "servers/OpcServerItems.h"

#include <algorithm>
#include <exception>

#include "foundation/OPCQuality.h"

namespace orvik {

// The first range also takes in VT_I4, VT_R4 and VT_R8, the second VT_UI1 and VT_UI2. An array
// type carries the VT_ARRAY bit: VT_ARRAY | VT_I2 is 0x2002, outside both ranges.
bool NumericType(VARTYPE type) {
    return (type >= VT_I2 && type <= VT_CY) || (type >= VT_I1 && type <= VT_UI4) || type == VT_INT ||
           type == VT_UINT;
}

// ---- TServerItemRef ----

TServerItemRef::TServerItemRef(std::string itemId) : FItemID(std::move(itemId)) {
    // In this constructor CacheLock is still the base version, so even a TServerItem resolves
    // under its own lock here. Nobody else can see the object yet.
    Resolve();
}

TServerItemRef::~TServerItemRef() {
    // The exchange leaves -1 behind, so a handle that DropHandle has already given back is not
    // released twice.
    const std::int32_t handle = FItemHandle.exchange(-1);
    if (handle != -1 && HasOpcItemServer()) {
        try {
            OpcItemServer().ReleaseHandle(handle);
        } catch (...) {
            // Giving a handle back never fails the caller.
        }
    }
}

void TServerItemRef::Resolve() {
    TOpcItemServer& server = OpcItemServer();
    std::string accessPath, description;
    IEUInfoPtr euInfo;
    TVarType canonical = varEmpty;
    TAccessRights rights;
    rights.Add(TAccessRight::iaRead).Add(TAccessRight::iaWrite);
    const std::int32_t handle =
        server.GetExtendedItemInfo(FItemID, accessPath, euInfo, canonical, description, rights);
    TVariant value;
    std::uint16_t quality = OPC_QUALITY_GOOD;
    FILETIME stamp;
    server.GetItemVQT(handle, value, quality, stamp);
    // Both server calls fill locals before the lock is taken: if one throws, the old fields stay
    // whole, and the shared lock is held only for the copying.
    std::lock_guard g(CacheLock());
    FEUInfo = std::move(euInfo);
    FDescription = std::move(description);
    FAccessRights = OpcAccessRights(rights);
    FCanonicalDataType = canonical;
    FValue = std::move(value);
    FQuality = quality;
    FTimeStamp = stamp;
    FAnalog = !FValue.IsArray() && NumericType(canonical);
    // Stored last, because HandleOrRaise reads it without the lock: whoever sees the new handle
    // also finds the new rights and canonical type.
    FItemHandle = handle;
}

std::int32_t TServerItemRef::HandleOrRaise() const {
    const std::int32_t handle = FItemHandle.load();
    if (handle == -1) throw EOpcError(OPC_E_UNKNOWNITEMID);
    return handle;
}

void TServerItemRef::ReleaseNonGroupReference() {
    delete this;
}

TServerItemRef* TServerItemRef::GetItem(const std::string& itemId) {
    TServerItemList& list = OpcItemServer().ServerItemList();
    // Held from the lookup to the return; FindItem takes it again, which the recursive mutex
    // allows. A listed item comes back without an added reference, so it lasts only while a user
    // holds one.
    std::lock_guard g(list.ListLock());
    if (TServerItem* item = list.FindItem(itemId)) return item;
    return new TServerItemRef(itemId);
}

void TServerItemRef::GetCacheVQT(TVariant& value, std::uint16_t& quality, FILETIME& timeStamp) {
    // Called only for its exception: the cache still holds the last run's value when the ID is
    // missing, and that must not be handed out.
    HandleOrRaise();
    if ((FAccessRights.load() & OPC_READABLE) == 0) throw EOpcError(OPC_E_BADRIGHTS);
    std::lock_guard g(CacheLock());
    value = FValue;
    quality = FQuality;
    timeStamp = FTimeStamp;
}

void TServerItemRef::GetItemVQT(TVariant& value, std::uint16_t& quality, FILETIME& timeStamp) {
    // A missing ID is said first: the rights are those of the last run that had it.
    const std::int32_t handle = HandleOrRaise();
    if ((FAccessRights.load() & OPC_READABLE) == 0) throw EOpcError(OPC_E_BADRIGHTS);
    quality = OPC_QUALITY_GOOD;
    OpcItemServer().GetItemVQT(handle, value, quality, timeStamp);
    std::lock_guard g(CacheLock());
    FValue = value;
    FQuality = quality;
    FTimeStamp = timeStamp;
}

void TServerItemRef::GetMaxAgeVQT(DWORD maxAge, const FILETIME& actualTimeStamp, FILETIME& timeStamp,
                                  std::uint16_t& quality, TVariant& value) {
    // Zero needs its own branch: by the sum below, a cached stamp equal to actualTimeStamp would
    // count as fresh.
    if (maxAge == 0) {
        GetItemVQT(value, quality, timeStamp);
        return;
    }
    GetCacheVQT(value, quality, timeStamp);
    if (maxAge == 0xFFFFFFFFu) return;
    // Milliseconds become FILETIME units of 100 ns: 1000 ms is 10,000,000 units, so a value 5 s
    // (50,000,000 units) old is read again. The 64-bit factor matters, since a 32-bit product
    // would wrap above 429,496 ms. An age of exactly maxAge is still fresh.
    const std::uint64_t fresh = FileTimeToUInt64(timeStamp) + std::uint64_t{maxAge} * 10000u;
    if (fresh < FileTimeToUInt64(actualTimeStamp)) GetItemVQT(value, quality, timeStamp);
}

void TServerItemRef::CheckItemOnWrite(const TVariant& value, TVariant& result) {
    HandleOrRaise();
    // Rights are checked before the value, so an empty value for a read-only item gives
    // OPC_E_BADRIGHTS.
    if ((FAccessRights.load() & OPC_WRITEABLE) == 0) throw EOpcError(OPC_E_BADRIGHTS);
    if (value.IsEmpty()) throw EOpcError(OPC_E_BADTYPE);
    HRESULT hr = S_OK;
    try {
        const VARTYPE canonical = FCanonicalDataType.load();
        if (value.Type() == canonical)
            result = value;
        else
            hr = VariantChangeType(&result, value, 0, canonical);
    } catch (const std::exception&) {
        hr = OPC_E_BADTYPE;
    }
    // Thrown outside the try block, so the handler above cannot replace the conversion's own code,
    // such as a type mismatch, with OPC_E_BADTYPE.
    if (FAILED(hr)) throw EOpcError(hr);
}

void TServerItemRef::AssignTo(OPCITEMATTRIBUTES& attributes) {
    attributes.szAccessPath.clear();
    attributes.szItemID = FItemID;
    attributes.dwAccessRights = FAccessRights.load();
    attributes.vtCanonicalDataType = FCanonicalDataType.load();
    std::lock_guard g(CacheLock());
    // Without EU information both EU fields keep what the caller had in them.
    if (FEUInfo) {
        attributes.dwEUType = static_cast<OPCEUTYPE>(FEUInfo->GetEUType() & 0x7F);
        attributes.vEUInfo = FEUInfo->GetEUInfo();
    }
}

IEUInfoPtr TServerItemRef::ItemEUInfo() {
    std::lock_guard g(CacheLock());
    return FEUInfo;
}

std::string TServerItemRef::GetDescription() {
    std::lock_guard g(CacheLock());
    return FDescription;
}

// ---- TServerItem ----

TServerItem::TServerItem(std::string itemId, TServerItemUser* user, TServerItemList& owner)
    : TServerItemRef(std::move(itemId)), FOwner(owner) {
    // The user is entered before subscribing, so a change that arrives at once already finds it.
    AddRef(user);
    Subscribe();
}

TServerItem::~TServerItem() {
    // Comes first, while the handle is still set; the base destructor releases the handle
    // afterwards.
    Unsubscribe();
    FOwner.DeleteItem(FItemID);
}

std::recursive_mutex& TServerItem::CacheLock() {
    return FOwner.RefLock();
}

void TServerItem::Subscribe() {
    const std::int32_t handle = FItemHandle.load();
    if (handle == -1) return;
    try {
        // The callback holds a bare this pointer, so the item must be unsubscribed before it is
        // freed.
        FSubscribed = OpcItemServer().SubscribeToItem(
            handle, [this](const TVariant& value, std::uint16_t quality, std::uint64_t fileTime) {
                ItemCallback(value, quality, fileTime);
            });
    } catch (const std::exception&) {
        // A refused subscription: the groups read the item at every tick instead.
        FSubscribed = false;
    }
}

void TServerItem::Unsubscribe() {
    // Takes the tag's change-event lock: never under the reference lock. Once it returns, no
    // callback of this item runs or will come.
    if (FSubscribed.exchange(false) && HasOpcItemServer())
        OpcItemServer().UnsubscribeToItem(FItemHandle.load());
}

void TServerItem::AddRef(TServerItemUser* user) {
    std::lock_guard g(CacheLock());
    // Duplicates are kept: a user added twice gets each change twice and has to release twice.
    FRefList.push_back(user);
}

void TServerItem::ReleaseRef(TServerItemUser* user) {
    // Under the list lock nobody finds the item while it goes (a run's stop walks the list from its
    // own thread). The list lock is never taken under a tag's or the reference lock.
    std::lock_guard listLock(FOwner.ListLock());
    bool last = false;
    {
        std::lock_guard g(CacheLock());
        if (auto it = std::find(FRefList.begin(), FRefList.end(), user); it != FRefList.end())
            FRefList.erase(it);
        last = FRefList.empty();
    }
    // The reference lock has been left, as the destructor's Unsubscribe requires. The list lock is
    // still held, and DeleteItem enters it again on this thread.
    if (last) delete this;
}

void TServerItem::ItemCallback(const TVariant& value, std::uint16_t quality, std::uint64_t fileTime) {
    std::lock_guard g(CacheLock());
    FValue = value;
    FQuality = quality;
    FILETIME stamp = UInt64ToFileTime(fileTime);
    if (fileTime == 0) OpcItemServer().GetTimeStamp(stamp);
    FTimeStamp = stamp;
    // Runs with the reference lock held. That lock is recursive and would not stop a user from
    // calling AddRef or ReleaseRef here, but either would change FRefList under this loop.
    for (TServerItemUser* user : FRefList) user->ItemCallback(value, quality, stamp);
}

const std::vector<TServerItemUser*>& TServerItem::LockRefList() {
    CacheLock().lock();
    return FRefList;
}

void TServerItem::UnlockRefList() {
    CacheLock().unlock();
}

void TServerItem::DropHandle() {
    // Needs the handle, so the handle is swapped for -1 only afterwards.
    Unsubscribe();
    const std::int32_t handle = FItemHandle.exchange(-1);
    if (handle != -1) OpcItemServer().ReleaseHandle(handle);
}

void TServerItem::ResolveAgain() {
    // Resolving over a live handle would overwrite it without giving it back.
    if (FItemHandle.load() != -1) return;
    try {
        Resolve();
    } catch (const EOpcError&) {
        return;  // missing from this run: its reads and writes say so
    }
    Subscribe();
}

// ---- TServerItemList ----

TServerItemList::~TServerItemList() {
    // Recursive, so DeleteItem can take it again from each item's destructor. Items go here even
    // if users still refer to them.
    std::lock_guard g(FListLock);
    // Each server item takes its own entry out as it goes.
    while (!FItems.empty()) delete FItems.begin()->second;
}

TServerItem* TServerItemList::AddServerItem(TServerItemUser* user, const std::string& itemId) {
    // Held across lookup, construction and entry, so two callers cannot make two items for one ID.
    // If the constructor throws, nothing has been entered.
    std::lock_guard g(FListLock);
    if (auto it = FItems.find(itemId); it != FItems.end()) {
        it->second->AddRef(user);
        return it->second;
    }
    auto* item = new TServerItem(itemId, user, *this);
    FItems.emplace(itemId, item);
    return item;
}

void TServerItemList::DeleteItem(const std::string& itemId) {
    std::lock_guard g(FListLock);
    FItems.erase(itemId);
}

TServerItem* TServerItemList::FindItem(const std::string& itemId) {
    std::lock_guard g(FListLock);
    auto it = FItems.find(itemId);
    return it == FItems.end() ? nullptr : it->second;
}

std::size_t TServerItemList::Count() {
    std::lock_guard g(FListLock);
    return FItems.size();
}

const std::map<std::string, TServerItem*>& TServerItemList::LockList() {
    FListLock.lock();
    return FItems;
}

void TServerItemList::UnlockList() {
    FListLock.unlock();
}

void TServerItemList::DropHandles() {
    std::lock_guard g(FListLock);
    // Only handles and subscriptions go. The entries and their users stay, so pointers held by
    // groups remain good across the rebuild.
    for (auto& [id, item] : FItems) item->DropHandle();
}

void TServerItemList::ResolveAgain() {
    std::lock_guard g(FListLock);
    for (auto& [id, item] : FItems) item->ResolveAgain();
}

}  // namespace orvik
