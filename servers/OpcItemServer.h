#pragma once
// The item server: the one object through which the OPC DA/HDA engine reaches items, values,
// writes and history. The base gives the defaults; the server of this program derives from it.
// Also the list of connected clients, the "server window" that brings client events, group timers
// and asynchronous tasks onto the main thread, and the browse tree built from the item list.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "com/ComVariants.h"
#include "foundation/Variants.h"
#include "servers/OpcNamespace.h"
#include "servers/OpcUtils.h"

namespace orvik {

class TServerItemList;

// What the engine's client, group and group-item objects show the item server. The client record,
// the groups and the group items derive from these.
class TOpcClientBase {
public:
    virtual ~TOpcClientBase() = default;
    virtual std::string GetClientName() const = 0;
    // Asks the client to disconnect through its shutdown sink; false when it has none.
    virtual bool ShutdownRequest(const std::string& reason) = 0;
    // Severs the client from the server (on the main thread).
    virtual void ForceDisconnect() = 0;
    // Where the client's DA/HDA browsing stands: the path of a branch, or none (the root). Guarded
    // by the client list lock. A path, not a node, so no position outlives the tree.
    std::optional<std::string> BrowsePosition;
};

class TOpcGroupBase {
public:
    virtual ~TOpcGroupBase() = default;
    virtual std::string GetGroupName() const = 0;
    virtual TOpcClientBase* GetClient() const = 0;
};

class TOpcGroupItemBase {
public:
    virtual ~TOpcGroupItemBase() = default;
    virtual std::string GetItemID() const = 0;
};

// Options the item server reports (bit i = option i).
enum class TOpcServerOption : std::uint32_t {
    AlwaysAllocateErrorArrays = 0,
    IncludeNullInDA1ByteCount = 1,
    StrictHandleValidation = 2,
    NoBrowsing = 3,
    HierarchicalBrowsing = 4,
};
constexpr std::uint32_t OptionBit(TOpcServerOption o) {
    return 1u << static_cast<std::uint32_t>(o);
}

// The events the server window brings to the main thread, numbered as its message parameter.
enum class TOpcServerEvent : std::uint32_t {
    ClientConnect = 1,
    ClientDisconnect = 2,
    ClientSetName = 3,
    AddGroup = 4,
    RemoveGroup = 5,
    AddItem = 6,
    RemoveItem = 7,
};

// The callback a subscribed item gets its changes through (the tag's update event).
using TOpcItemUpdateEvent =
    std::function<void(const TVariant& value, std::uint16_t quality, std::uint64_t fileTime)>;

class TOpcItemServer {
public:
    TOpcItemServer();
    virtual ~TOpcItemServer();
    TOpcItemServer(const TOpcItemServer&) = delete;
    TOpcItemServer& operator=(const TOpcItemServer&) = delete;

    // ---- The virtual operations and their defaults ----
    virtual void UnhandledException(const std::exception& e);
    virtual char PathDelimiter() const { return OpcPathDelimiter; }
    virtual char PropertyDelimiter() const { return '.'; }
    // The table's text, else the system's message; neither raises E_INVALIDARG.
    virtual std::string GetErrorString(HRESULT code, LCID locale);
    virtual std::uint32_t Options() const { return OptionBit(TOpcServerOption::AlwaysAllocateErrorArrays); }
    virtual std::uint32_t MaxUpdateRate() const { return 20; }
    virtual bool SubscribeToItem(std::int32_t itemHandle, TOpcItemUpdateEvent updateEvent);
    virtual void UnsubscribeToItem(std::int32_t itemHandle);
    virtual bool FilterFunction(const std::string& filter, TAccessRights accessFilter,
                                TVarType dataTypeFilter, const std::string& name, TAccessRights rights,
                                TVarType varType);
    virtual std::string GetServerID(int version);
    virtual std::string GetServerVersionIndependentID() { return "TOpcItemServer"; }
    virtual void GetItemInfo(const std::string& itemId, std::string& accessPath, TAccessRights& rights,
                             TVarType& varType);
    // The item's handle, with its EU information, canonical type, description and rights.
    virtual std::int32_t GetExtendedItemInfo(const std::string& itemId, std::string& accessPath,
                                             IEUInfoPtr& euInfo, TVarType& canonicalType,
                                             std::string& description, TAccessRights& rights);
    virtual void CheckItemID(const std::string& itemId);
    virtual std::int32_t GetItemHandle(const std::string& itemId);
    virtual void ReleaseHandle(std::int32_t itemHandle);
    virtual void ListItemIDs(TItemIdList& root);
    virtual void GetItemVQT(std::int32_t itemHandle, TVariant& value, std::uint16_t& quality,
                            FILETIME& timestamp);
    virtual void GetItemValue(std::int32_t itemHandle, TVariant& value, std::uint16_t& quality);
    // The write road: errors holds per item 0 for items to write (a failed item keeps its code and
    // handle -1); cancel is set for an asynchronous write. S_FALSE when any item failed.
    virtual HRESULT SetItemsValues(std::span<const std::int32_t> itemHandles,
                                   std::span<const TVariant> values, std::span<HRESULT> errors,
                                   const std::atomic<bool>* cancel) = 0;
    virtual void SetItemQuality(std::int32_t, std::uint16_t) {}
    virtual void SetItemTimestamp(std::int32_t, const FILETIME&) {}
    virtual void OnClientConnect(TOpcClientBase&) {}
    virtual void OnClientDisconnect(TOpcClientBase&) {}
    virtual void OnClientSetName(TOpcClientBase&) {}
    virtual void OnAddGroup(TOpcGroupBase&) {}
    virtual void OnRemoveGroup(TOpcGroupBase&) {}
    virtual void OnAddItem(TOpcGroupItemBase&) {}
    virtual void OnRemoveItem(TOpcGroupItemBase&) {}
    virtual void OnItemValueChange(TOpcGroupItemBase&) {}
    virtual void OnRegisterServer(const CLSID&) {}
    virtual void OnUnregisterServer(const CLSID&) {}
    virtual void GroupCallbackError(const std::exception&, TOpcGroupBase&, bool /*isRead*/) {}
    virtual void ClientCallbackError(const std::exception&, TOpcClientBase&) {}
    virtual void GetTimeStamp(FILETIME& timestamp) { timestamp = CoFileTimeNow(); }

    // ---- Clients ----
    // Connected clients in connection order; the list's lock also guards the browse tree and every
    // client's browse position.
    void AddClient(TOpcClientBase* client);
    void RemoveClient(TOpcClientBase* client);
    std::size_t ClientCount() const;
    TOpcClientBase* ClientInfo(std::size_t index) const;
    std::recursive_mutex& ServerListLock() const { return FServerListLock; }
    // Asks client clientNo (or every client for -1, outside the lock) to shut down; how many had a
    // shutdown sink.
    int ShutdownRequest(const std::string& reason, int clientNo);

    // ---- The server window ----
    // Runs the event's item server operation on the main thread and returns when it has run.
    void SendServerEvent(TOpcServerEvent event, TOpcClientBase& client);
    void SendServerEvent(TOpcServerEvent event, TOpcGroupBase& group);
    void SendServerEvent(TOpcServerEvent event, TOpcGroupItemBase& item);
    // Runs a task on the main thread later.
    void PostServerTask(std::function<void()> task);
    // Window timers on the main thread, by a 32-bit id (a table handle, never an address); false
    // when the timer cannot be set.
    bool SetServerTimer(std::uint32_t id, std::chrono::milliseconds interval, std::function<void()> tick);
    void KillServerTimer(std::uint32_t id);

    // ---- The browse tree ----
    // Rebuilds the tree from ListItemIDs (emptied first unless keepExisting), keeping each client's
    // position where its branch still is.
    void InvalidateNamespace(bool keepExisting);
    TItemIdList& RootNode();
    // The branch the client browses at (the root when its position is none or gone); builds the tree
    // when there is none. Call under ServerListLock.
    TItemIdList& InitBrowsing(TOpcClientBase& client);
    // Drops the tree; the next browse builds it from the current items.
    void ClearSpace();
    bool GetServerOption(int index) const;
    FILETIME StartupTime() const { return FStartupTime; }

    // ---- The server items of every client's groups ----
    TServerItemList& ServerItemList();
    // Frees the list (and any server items left); a derived server calls it in its destructor, so
    // the items unsubscribe through its own operations.
    void FreeServerItemList();
    // Before the run's tag list is cleared every server item unsubscribes and drops its handle;
    // once the next list is built each resolves its ID and subscribes again.
    void DropServerItemHandles();
    void ResolveServerItemsAgain();

protected:
    // Set while InvalidateNamespace(true) fills the tree: ListItemIDs keeps the nodes already there.
    bool IgnoreDuplicatesInListItemIds() const { return FIgnoreDuplicatesInListItemIds; }

private:
    // Runs f on the main thread (inline there or without a loop); an escaping error goes to
    // UnhandledException.
    void RunOnMainThread(const std::function<void()>& f, bool wait);

    mutable std::recursive_mutex FServerListLock;
    std::vector<TOpcClientBase*> FServerList;
    std::unique_ptr<TItemIdList> FRootNode;
    bool FIgnoreDuplicatesInListItemIds = false;
    FILETIME FStartupTime;
    std::unique_ptr<TServerItemList> FServerItemList;
};

// The item server; raises EOpcServer "OPCSERV: No item server" when there is none.
TOpcItemServer& OpcItemServer();
bool HasOpcItemServer();

// Raises the OPC error the checks name.
void CheckRequestedVarType(TVarType varType);
void TestParamRange(std::int64_t value, std::int64_t low, std::int64_t high);
// The access-right mask of a set.
inline std::uint32_t OpcAccessRights(TAccessRights rights) {
    return rights.Mask;
}

}  // namespace orvik
