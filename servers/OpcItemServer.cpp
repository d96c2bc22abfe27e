/*
 * Base of the one item server a process can have, with default answers that a derived server
 * overrides. The constructor registers the instance, and OpcItemServer() finds it until the
 * destructor takes it out again. Client events, posted tasks and timer ticks all go through
 * RunOnMainThread, which also catches what they raise. The client list and the browse tree share
 * FServerListLock, and the tree is built when first asked for. Methods that hold this lock call
 * others that take it again, so it must stay recursive.
 */
#include "servers/OpcItemServer.h"

#include <fmt/format.h>

#include "com/Apartments.h"
#include "foundation/Dispatcher.h"
#include "servers/OpcServerItems.h"
#include "servers/OpcServerTexts.h"

namespace orvik {

namespace {

constexpr HRESULT OpcInvalidItemId = MakeHResult(0xC0040008u);
constexpr HRESULT OpcUnknownItemId = MakeHResult(0xC0040007u);
constexpr HRESULT OpcBadType = MakeHResult(0xC0040004u);

// Not owned. Set by the constructor and cleared by the destructor of the instance it points to.
std::atomic<TOpcItemServer*> GItemServer{nullptr};

}  // namespace

// Raises when no server exists; HasOpcItemServer asks the same without raising.
TOpcItemServer& OpcItemServer() {
    TOpcItemServer* s = GItemServer.load(std::memory_order_acquire);
    if (!s) throw EOpcServer(SOpcNoItemServer);
    return *s;
}

bool HasOpcItemServer() {
    return GItemServer.load(std::memory_order_acquire) != nullptr;
}

TOpcItemServer::TOpcItemServer() {
    TOpcItemServer* expected = nullptr;
    // Checks and claims the slot in one step, so of two servers made at once only one wins. The
    // loser's destructor does not run, and the winner stays registered.
    if (!GItemServer.compare_exchange_strong(expected, this)) throw EOpcServer(SOpcOneInstanceOnly);
    FStartupTime = CoFileTimeNow();
}

TOpcItemServer::~TOpcItemServer() {
    // The items go first, while OpcItemServer() still finds this server.
    FreeServerItemList();
    TOpcItemServer* self = this;
    // Clears the slot only if it still holds this instance.
    GItemServer.compare_exchange_strong(self, nullptr);
}

// Errors caught by RunOnMainThread end here and are dropped unless a derived server overrides
// this.
void TOpcItemServer::UnhandledException(const std::exception&) {}

// Tries the OPC texts first, then the system's message, and raises E_INVALIDARG when neither knows
// the code. The language asked for is ignored.
std::string TOpcItemServer::GetErrorString(HRESULT code, LCID) {
    std::string text;
    if (StdOpcErrorToStr(code, text)) return text;
    if (auto system = FormatMessage(static_cast<std::uint32_t>(code))) return *system;
    throw EOpcError(E_INVALIDARG);
}

bool TOpcItemServer::SubscribeToItem(std::int32_t, TOpcItemUpdateEvent) {
    return false;
}

void TOpcItemServer::UnsubscribeToItem(std::int32_t) {}

bool TOpcItemServer::FilterFunction(const std::string& filter, TAccessRights accessFilter,
                                    TVarType dataTypeFilter, const std::string& name, TAccessRights rights,
                                    TVarType varType) {
    // The qualification is needed: the plain name would find this method and call itself without
    // end.
    return orvik::FilterFunction(filter, accessFilter, dataTypeFilter, name, rights, varType);
}

std::string TOpcItemServer::GetServerID(int version) {
    // An independent ID of "Plant.Data" with version 2 gives "Plant.Data.2".
    return fmt::format("{}.{}", GetServerVersionIndependentID(), version);
}

void TOpcItemServer::GetItemInfo(const std::string&, std::string&, TAccessRights&, TVarType&) {
    throw EOpcError(OpcInvalidItemId);
}

std::int32_t TOpcItemServer::GetExtendedItemInfo(const std::string& itemId, std::string& accessPath,
                                                 IEUInfoPtr&, TVarType& canonicalType, std::string&,
                                                 TAccessRights& rights) {
    // Comes before the handle, so an unknown ID raises before GetItemHandle is asked. A server
    // that overrides GetItemInfo need not override this method, but then gives no description.
    GetItemInfo(itemId, accessPath, rights, canonicalType);
    return GetItemHandle(itemId);
}

void TOpcItemServer::CheckItemID(const std::string&) {
    throw EOpcError(OpcUnknownItemId);
}

std::int32_t TOpcItemServer::GetItemHandle(const std::string&) {
    return -1;
}

void TOpcItemServer::ReleaseHandle(std::int32_t) {}

void TOpcItemServer::ListItemIDs(TItemIdList&) {}

void TOpcItemServer::GetItemVQT(std::int32_t itemHandle, TVariant& value, std::uint16_t& quality,
                                FILETIME& timestamp) {
    // Fetched before the value, so timestamp has already changed when GetItemValue raises.
    GetTimeStamp(timestamp);
    GetItemValue(itemHandle, value, quality);
}

void TOpcItemServer::GetItemValue(std::int32_t, TVariant&, std::uint16_t&) {
    throw Exception(SOpcAbstractGetItemValue);
}

// ---- Clients ----

void TOpcItemServer::AddClient(TOpcClientBase* client) {
    std::lock_guard g(FServerListLock);
    // Only the pointer is kept, so a client must be removed before it is destroyed.
    FServerList.push_back(client);
}

void TOpcItemServer::RemoveClient(TOpcClientBase* client) {
    std::lock_guard g(FServerListLock);
    std::erase(FServerList, client);
}

std::size_t TOpcItemServer::ClientCount() const {
    std::lock_guard g(FServerListLock);
    return FServerList.size();
}

TOpcClientBase* TOpcItemServer::ClientInfo(std::size_t index) const {
    std::lock_guard g(FServerListLock);
    return index < FServerList.size() ? FServerList[index] : nullptr;
}

// A negative clientNo asks all clients, otherwise it is an index into the list. The result counts
// the clients that accepted, so index 3 with two clients gives 0.
int TOpcItemServer::ShutdownRequest(const std::string& reason, int clientNo) {
    if (clientNo >= 0) {
        TOpcClientBase* client = ClientInfo(static_cast<std::size_t>(clientNo));
        return client && client->ShutdownRequest(reason) ? 1 : 0;
    }
    std::vector<TOpcClientBase*> clients;
    {
        // The list is copied and the lock released before the calls, so a client that changes the
        // list while being asked does not disturb the loop.
        std::lock_guard g(FServerListLock);
        clients = FServerList;
    }
    int asked = 0;
    for (TOpcClientBase* c : clients)
        if (c->ShutdownRequest(reason)) ++asked;
    return asked;
}

// ---- The server window ----

void TOpcItemServer::RunOnMainThread(const std::function<void()>& f, bool wait) {
    // Takes its own copy of f, because a posted call runs after this method has returned.
    auto guarded = [this, f] {
        try {
            f();
        } catch (const std::exception& e) {
            UnhandledException(e);
        } catch (...) {
            UnhandledException(Exception(SOpcUnknownException));
        }
    };
    IDispatcher* d = MainDispatcher();
    // Without a dispatcher the call runs at once on the calling thread, even when wait is false. A
    // call that does not wait is queued even from the main thread.
    if (!d || (wait && d->IsMainThread())) {
        guarded();
        return;
    }
    if (wait)
        d->Send(guarded);
    else
        d->Post(guarded);
}

// The lambda refers to the arguments, which holds only because the call waits for it; the same
// goes for the two overloads below.
void TOpcItemServer::SendServerEvent(TOpcServerEvent event, TOpcClientBase& client) {
    RunOnMainThread(
        [&] {
            switch (event) {
                case TOpcServerEvent::ClientConnect:
                    OnClientConnect(client);
                    break;
                case TOpcServerEvent::ClientDisconnect:
                    OnClientDisconnect(client);
                    break;
                case TOpcServerEvent::ClientSetName:
                    OnClientSetName(client);
                    break;
                default:
                    break;
            }
        },
        true);
}

void TOpcItemServer::SendServerEvent(TOpcServerEvent event, TOpcGroupBase& group) {
    RunOnMainThread(
        [&] {
            if (event == TOpcServerEvent::AddGroup) OnAddGroup(group);
            if (event == TOpcServerEvent::RemoveGroup) OnRemoveGroup(group);
        },
        true);
}

void TOpcItemServer::SendServerEvent(TOpcServerEvent event, TOpcGroupItemBase& item) {
    RunOnMainThread(
        [&] {
            if (event == TOpcServerEvent::AddItem) OnAddItem(item);
            if (event == TOpcServerEvent::RemoveItem) OnRemoveItem(item);
        },
        true);
}

void TOpcItemServer::PostServerTask(std::function<void()> task) {
    // An empty function is dropped here, as calling it would raise.
    if (task) RunOnMainThread(task, false);
}

bool TOpcItemServer::SetServerTimer(std::uint32_t id, std::chrono::milliseconds interval,
                                    std::function<void()> tick) {
    // The tick is waited for, so the timer's callback returns only when it is done. It keeps this
    // pointer, so the timer must be killed before the server goes.
    return orvik::SetTimer(id, static_cast<std::uint32_t>(interval.count()),
                           [this, tick = std::move(tick)] { RunOnMainThread(tick, true); });
}

void TOpcItemServer::KillServerTimer(std::uint32_t id) {
    orvik::KillTimer(id);
}

// ---- The browse tree ----

void TOpcItemServer::InvalidateNamespace(bool keepExisting) {
    std::lock_guard g(FServerListLock);
    // Positions are paths: saving them means keeping them aside while the tree is rebuilt.
    std::vector<std::optional<std::string>> saved;
    // During the rebuild no client has a position.
    for (TOpcClientBase* c : FServerList) saved.push_back(std::exchange(c->BrowsePosition, std::nullopt));
    if (!FRootNode)
        FRootNode = std::make_unique<TItemIdList>();
    else if (!keepExisting)
        FRootNode->Clear();
    // With keepExisting the tree is listed over the nodes already there, so meeting them again
    // must not count as an error.
    FIgnoreDuplicatesInListItemIds = keepExisting;
    ListItemIDs(*FRootNode);
    for (std::size_t i = 0; i < FServerList.size(); ++i) {
        if (!saved[i]) continue;
        // An empty path is the root, unlike no value, which means no position at all.
        const TNamespaceNode* n = saved[i]->empty() ? FRootNode.get() : FRootNode->Find(*saved[i]);
        // A branch that is gone or has become a leaf is not restored; InitBrowsing then puts that
        // client at the root.
        if (n && n->IsBranch()) FServerList[i]->BrowsePosition = std::move(saved[i]);
    }
}

TItemIdList& TOpcItemServer::RootNode() {
    std::lock_guard g(FServerListLock);
    if (!FRootNode) InvalidateNamespace(false);
    return *FRootNode;
}

TItemIdList& TOpcItemServer::InitBrowsing(TOpcClientBase& client) {
    std::lock_guard g(FServerListLock);
    // Must come before the position is looked at, since building the tree can take the position
    // away.
    TItemIdList& root = RootNode();
    if (client.BrowsePosition && !client.BrowsePosition->empty()) {
        TNamespaceNode* n = root.Find(*client.BrowsePosition);
        // IsBranch has to hold before the cast, as only a branch is a TItemIdList.
        if (n && n->IsBranch()) return static_cast<TItemIdList&>(*n);
    }
    client.BrowsePosition = std::string();
    return root;
}

void TOpcItemServer::ClearSpace() {
    std::lock_guard g(FServerListLock);
    // The next RootNode call builds the tree anew, and references to the old root end here.
    FRootNode.reset();
}

TServerItemList& TOpcItemServer::ServerItemList() {
    // Made on first use; until then dropping handles and resolving again have nothing to do.
    if (!FServerItemList) FServerItemList = std::make_unique<TServerItemList>();
    return *FServerItemList;
}

void TOpcItemServer::FreeServerItemList() {
    FServerItemList.reset();
}

void TOpcItemServer::DropServerItemHandles() {
    if (FServerItemList) FServerItemList->DropHandles();
}

void TOpcItemServer::ResolveServerItemsAgain() {
    if (FServerItemList) FServerItemList->ResolveAgain();
}

bool TOpcItemServer::GetServerOption(int index) const {
    // The range is checked before the shift, which is undefined for a negative index. Index 3
    // tests the bit with value 8.
    return index >= 0 && index <= 7 && (Options() & (1u << index)) != 0;
}

void CheckRequestedVarType(TVarType varType) {
    if (!IsSupportedVarType(varType)) throw EOpcError(OpcBadType);
}

void TestParamRange(std::int64_t value, std::int64_t low, std::int64_t high) {
    // Both limits are allowed values. The 64-bit parameters let a DWORD such as 4294967295 be
    // compared without turning negative.
    if (value < low || value > high) throw EOpcError(E_INVALIDARG);
}

}  // namespace orvik
