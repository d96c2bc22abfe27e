#pragma once
// The server item cache: one server item per item ID that some group of some client has added. It
// resolves the ID through the item server once, subscribes once to the tag's change event, keeps the
// last value, quality and time stamp and hands every change to the group items that use it. A plain
// reference (TServerItemRef) resolves an ID the same way for one call, unlisted and unsubscribed.
//
// Lock order: a tag's change-event lock, then the list's reference lock. Nobody subscribes or
// unsubscribes while holding the reference lock. The list lock guards only the ID list.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "com/OpcDa.h"
#include "servers/OpcItemServer.h"

namespace orvik {

class TServerItemList;

// What a server item hands its changes to: a group item.
class TServerItemUser {
public:
    virtual ~TServerItemUser() = default;
    // Runs under the reference lock, on the thread that changed the tag.
    virtual void ItemCallback(const TVariant& value, std::uint16_t quality, const FILETIME& timeStamp) = 0;
};

// VARTYPEs 2-6, 16-19, 22, 23 (not the 64-bit ones).
bool NumericType(VARTYPE type);

class TServerItemRef {
public:
    // Resolves itemId; OPC_E_INVALIDITEMID when the item server does not know it.
    explicit TServerItemRef(std::string itemId);
    virtual ~TServerItemRef();
    TServerItemRef(const TServerItemRef&) = delete;
    TServerItemRef& operator=(const TServerItemRef&) = delete;

    // A plain reference frees itself; a shared server item stays (it goes only through ReleaseRef).
    virtual void ReleaseNonGroupReference();
    // Under the list lock: the listed server item of itemId, else a new plain reference.
    static TServerItemRef* GetItem(const std::string& itemId);

    void GetCacheVQT(TVariant& value, std::uint16_t& quality, FILETIME& timeStamp);
    // Reads the tag now; the cache takes what was read.
    void GetItemVQT(TVariant& value, std::uint16_t& quality, FILETIME& timeStamp);
    void GetMaxAgeVQT(DWORD maxAge, const FILETIME& actualTimeStamp, FILETIME& timeStamp,
                      std::uint16_t& quality, TVariant& value);
    // The value to write, converted to the canonical type; raises the item's error.
    void CheckItemOnWrite(const TVariant& value, TVariant& result);
    void AssignTo(OPCITEMATTRIBUTES& attributes);

    const std::string& GetItemID() const { return FItemID; }
    // The item server's handle of the tag; -1 while the item's ID is missing from the run.
    std::int32_t GetItemHandle() const { return FItemHandle.load(); }
    DWORD GetAccessRights() const { return FAccessRights.load(); }
    VARTYPE GetCanonicalDataType() const { return FCanonicalDataType.load(); }
    IEUInfoPtr ItemEUInfo();
    std::string GetDescription();
    bool IsAnalog() const { return FAnalog.load(); }

protected:
    // Guards the cache and the resolved fields: the list's reference lock for a listed item.
    virtual std::recursive_mutex& CacheLock() { return FOwnLock; }
    // Reads the ID's information from the item server into the fields; raises its error.
    void Resolve();
    // OPC_E_UNKNOWNITEMID while the ID is missing from the current run.
    std::int32_t HandleOrRaise() const;

    std::string FItemID;
    std::atomic<std::int32_t> FItemHandle{-1};
    std::atomic<DWORD> FAccessRights{OPC_READABLE | OPC_WRITEABLE};
    std::atomic<VARTYPE> FCanonicalDataType{VT_EMPTY};
    IEUInfoPtr FEUInfo;
    std::string FDescription;
    TVariant FValue;
    std::uint16_t FQuality = 0;
    FILETIME FTimeStamp;
    std::atomic<bool> FAnalog{false};

private:
    std::recursive_mutex FOwnLock;
};

// Gives a reference back however it was taken.
struct TReleaseNonGroupReference {
    void operator()(TServerItemRef* item) const {
        if (item) item->ReleaseNonGroupReference();
    }
};
using TServerItemRefPtr = std::unique_ptr<TServerItemRef, TReleaseNonGroupReference>;

class TServerItem final : public TServerItemRef {
public:
    // Resolves itemId, takes user as its first reference and subscribes.
    TServerItem(std::string itemId, TServerItemUser* user, TServerItemList& owner);
    ~TServerItem() override;

    void ReleaseNonGroupReference() override {}
    void AddRef(TServerItemUser* user);
    // The last reference gone frees the server item (after the reference lock is left).
    void ReleaseRef(TServerItemUser* user);
    // The tag's change event.
    void ItemCallback(const TVariant& value, std::uint16_t quality, std::uint64_t fileTime);
    // The reference list under the reference lock (leave it with UnlockRefList).
    const std::vector<TServerItemUser*>& LockRefList();
    void UnlockRefList();
    std::recursive_mutex& RefLock() { return CacheLock(); }
    bool GetSubscribed() const { return FSubscribed.load(); }

private:
    friend class TServerItemList;
    std::recursive_mutex& CacheLock() override;
    void Subscribe();
    void Unsubscribe();
    // Before the run's tag list is cleared: no subscription, no handle.
    void DropHandle();
    // When the next list is built: the ID resolved and subscribed again, or left missing.
    void ResolveAgain();

    TServerItemList& FOwner;
    std::vector<TServerItemUser*> FRefList;
    std::atomic<bool> FSubscribed{false};
};

// The process's server items by item ID. Owned by the item server.
class TServerItemList {
public:
    TServerItemList() = default;
    ~TServerItemList();
    TServerItemList(const TServerItemList&) = delete;
    TServerItemList& operator=(const TServerItemList&) = delete;

    // The ID's server item with user as a new reference, made when there is none.
    TServerItem* AddServerItem(TServerItemUser* user, const std::string& itemId);
    void DeleteItem(const std::string& itemId);
    TServerItem* FindItem(const std::string& itemId);
    std::size_t Count();

    // The ID list under the list lock (leave it with UnlockList).
    const std::map<std::string, TServerItem*>& LockList();
    void UnlockList();
    std::recursive_mutex& ListLock() { return FListLock; }
    std::recursive_mutex& RefLock() { return FRefLock; }

    // The run's tag list is about to be cleared / has been built.
    void DropHandles();
    void ResolveAgain();

private:
    std::recursive_mutex FListLock;
    std::recursive_mutex FRefLock;
    std::map<std::string, TServerItem*> FItems;  // sorted, case-sensitive; each item owns itself
};

}  // namespace orvik
