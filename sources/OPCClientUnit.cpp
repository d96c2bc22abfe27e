/*
 * Wraps an OPC Data Access server: a client object holds the server connection, owns a collection
 * of groups, and each group keeps one record per item. Connect creates the server object,
 * subscribes to its shutdown notice and then connects the groups, which register their items and
 * subscribe to data changes. Callbacks come in through small sink objects that forward to their
 * group or client until detached. A shutdown notice only sets a flag; the connection is released
 * by ServeShutdown, which many client and group calls run first. Browsing walks the server's
 * address space by moving one position held in the server, so moves must be paired with moves
 * back.
 */
#include "sources/OPCClientUnit.h"

#include <fmt/printf.h>

#include <algorithm>

#include "com/ComClasses.h"
#include "com/HandleTables.h"
#include "sources/OpcEnumUnit.h"

namespace orvik {

namespace {

// Client group handles: what the server sends back with each callback.
THandleTable<TOpcGroup*>& ClientGroupHandles() {
    // Built on first use, so a group constructed during static initialisation of another unit
    // still finds a ready table.
    static THandleTable<TOpcGroup*> table;
    return table;
}

// The system's text of a code, as the platform's error check builds it.
std::string SystemErrorText(HRESULT hr) {
    // The platform's message table comes first; a code it does not know falls back to the OPC
    // texts, with no server to ask.
    if (auto text = FormatMessage(static_cast<std::uint32_t>(hr))) return *text;
    return GetOpcErrorString(nullptr, hr);
}

// Throws EComError with the system text, unlike the OpcCheck methods, which throw EOpcClient and
// may use the connected server's own text.
void OpcClientOleCheck(HRESULT hr) {
    if (FAILED(hr)) throw EComError(hr, SystemErrorText(hr));
}

// Every string left in an enumerator, one at a time; stop (when given) ends it early.
template <typename F>
void ForEachString(IEnumString* enumerator, F&& each, const std::function<bool()>& stop = {}) {
    std::vector<std::string> next;
    ULONG fetched = 0;
    // The stop test runs before Next, so a cancelled walk fetches nothing more. At the end Next
    // returns S_FALSE, which still counts as success, so fetched == 1 is what detects the end. A
    // null enumerator yields no strings, which lets callers pass on an empty result unchecked.
    while (enumerator && !(stop && stop()) && SUCCEEDED(enumerator->Next(1, &next, &fetched)) && fetched == 1)
        each(next.front());
}

}  // namespace

// With a client the text may come from its connected server; without one only the OPC texts are
// used. A non-empty text is appended after a colon, so a failed AddGroup reads as the error
// message followed by the name of the call.
EOpcClient EOpcClient::CreateHResult(const TOpcSimpleClient* client, HRESULT code, const std::string& text) {
    std::string message = client ? client->GetErrorString(code) : GetOpcErrorString(nullptr, code);
    if (!text.empty()) message += ": " + text;
    return EOpcClient(message);
}

// ---- TBrowseManager ----

void* TBrowseManager::BrowseNodeEvent(void* parent, const std::string& browseId, const std::string& itemId,
                                      bool leaf) {
    // The handler's return value becomes the parent passed for the nodes below this one when a
    // full browse descends. Without a handler it is null.
    return FBrowseNodeEvent ? FBrowseNodeEvent(parent, browseId, itemId, leaf) : nullptr;
}

void TBrowseManager::OleCheckErrorEvent(const std::string& message) {
    if (FErrorEvent) FErrorEvent(message);
}

// True means the browse step may go on. On failure the outcome depends on the handler: with one,
// the message is reported and false tells the caller to skip this step; without one, EComError is
// thrown so the failure is not lost.
bool TBrowseManager::OleCheckBrowseWithEvent(HRESULT hr, const std::string& browseId) {
    if (SUCCEEDED(hr)) return true;
    const std::string message = SystemErrorText(hr);
    if (!FErrorEvent) throw EComError(hr, message);
    // Errors tied to one node carry its browse name; those of the whole browse, which pass no
    // name, show the bare message.
    OleCheckErrorEvent(browseId.empty() ? message
                                        : fmt::sprintf(OpcClientTexts::BrowseIdFormat, message, browseId));
    return false;
}

// ---- sinks ----

void TDa2Sink::Detach() {
    // Takes the same lock the callbacks hold while they deliver, so a call from another thread
    // waits for a running delivery to finish. After that, late callbacks find no group and do
    // nothing.
    std::lock_guard g(FLock);
    FGroup = nullptr;
}

// The lock is held for the whole delivery, which keeps the group from being detached halfway by
// another thread. A callback carrying another group's client handle is dropped, yet still answered
// with S_OK.
HRESULT TDa2Sink::OnDataChange(DWORD, OPCHANDLE group, HRESULT, HRESULT,
                               std::span<const OPCHANDLE> clientItems, std::span<const VARIANT> values,
                               std::span<const WORD> qualities, std::span<const FILETIME> timeStamps,
                               std::span<const HRESULT>) {
    return ComBoundary([&] {
        std::lock_guard g(FLock);
        if (FGroup && group == FGroup->FClientHandle)
            FGroup->DataChange(clientItems, values, qualities, timeStamps);
        return S_OK;
    });
}

// Reports the outcome of an asynchronous write to the group's handler only; the stored item
// records are not changed here.
HRESULT TDa2Sink::OnWriteComplete(DWORD transactionID, OPCHANDLE group, HRESULT,
                                  std::span<const OPCHANDLE> clientItems, std::span<const HRESULT> errors) {
    return ComBoundary([&] {
        std::lock_guard g(FLock);
        if (FGroup && group == FGroup->FClientHandle && FGroup->FOnMultiWriteComplete)
            FGroup->FOnMultiWriteComplete(FGroup, transactionID, static_cast<DWORD>(clientItems.size()),
                                          clientItems, errors);
        return S_OK;
    });
}

void TShutdownSink::Detach() {
    std::lock_guard g(FLock);
    FClient = nullptr;
}

// Runs inside the server's callback with the sink's lock held. The client therefore only records
// the request and leaves the release, which detaches this very sink, to a later ServeShutdown.
HRESULT TShutdownSink::ShutdownRequest(const std::string& reason) {
    return ComBoundary([&] {
        std::lock_guard g(FLock);
        if (FClient) FClient->ShutdownRequest(reason);
        return S_OK;
    });
}

// ---- TOpcGroup ----

TOpcGroup::TOpcGroup(TOpcSimpleClient* client)
    : FClient(client), FClientHandle(ClientGroupHandles().Add(this)) {
    // A new group starts with the client's current sorting choice; later changes reach it through
    // SetSortedItemLists.
    if (client) FSorted = client->GetSortedItemLists();
}

// A connected group is removed from the server first, while the client's server pointer can still
// be read. Nothing may escape a destructor, so errors are swallowed and the handle is given back
// in either case.
TOpcGroup::~TOpcGroup() {
    try {
        if (IsConnected() && FClient) DisconnectFrom(FClient->FOpcServer.Get());
    } catch (...) {
        // The server may be gone; the group goes anyway.
    }
    ClientGroupHandles().Remove(FClientHandle);
}

// For calls that cannot work without a client: it throws instead of returning null, so callers use
// the result directly.
TOpcSimpleClient* TOpcGroup::Client() const {
    if (!FClient) throw EOpcClient(OpcClientTexts::GroupCannotFindClient);
    return FClient;
}

// Only the name and the item list are copied. Rate, active flag, access path and connection of the
// target stay as they are.
void TOpcGroup::Assign(const TOpcGroup& source) {
    FName = source.FName;
    FItems = source.FItems;
}

std::string TOpcGroup::GetDisplayName() const {
    return FName.empty() ? std::string(OpcClientTexts::DefaultGroupName) : FName;
}

// Success codes such as S_FALSE pass. Calls on several items use S_FALSE to say that some items
// failed, so their per-item results must be looked at separately.
void TOpcGroup::OpcCheck(HRESULT hr, const std::string& text) const {
    if (FAILED(hr)) throw EOpcClient::CreateHResult(FClient, hr, text);
}

void TOpcGroup::Connect() {
    TOpcSimpleClient* client = Client();
    // A pending shutdown may drop the server here, so the pointer is read only afterwards;
    // ConnectTo then throws for the null server.
    client->ServeShutdown();
    ConnectTo(client->FOpcServer.Get());
}

void TOpcGroup::Disconnect() {
    TOpcSimpleClient* client = Client();
    client->ServeShutdown();
    DisconnectFrom(client->FOpcServer.Get());
}

// Creates the group on the server, registers the items and tries to subscribe. Once the server
// group exists, any exception undoes the whole connection before it is passed on.
void TOpcGroup::ConnectTo(IOPCServer* server) {
    if (!server) throw EOpcClient(OpcClientTexts::ServerNotAssigned);
    if (FOpcGroup) throw EOpcClient(OpcClientTexts::GroupTwice);
    // Below 0.01 the server's own default applies.
    const FLOAT deadband = FPercentDeadband;
    const FLOAT* passed = FPercentDeadband < 0.01f ? nullptr : &deadband;
    OPCHANDLE serverHandle = 0;
    DWORD revised = FUpdateRate;
    ComPtr<IOPCItemMgt> group;
    // The client handle goes along so that callbacks can be matched to this group. The server may
    // not grant the requested rate, and the one it reports back replaces FUpdateRate below.
    const HRESULT added = server->AddGroup(FName, FActive ? 1 : 0, FUpdateRate, FClientHandle, nullptr,
                                           passed, GetUserDefaultLCID(), &serverHandle, &revised,
                                           IOPCItemMgt::InterfaceId, group.ReleaseAndGetVoidAddress());
    // A success code without an interface pointer is turned into E_NOINTERFACE, as the code itself
    // would not throw.
    if (FAILED(added) || !group)
        OpcCheck(FAILED(added) ? added : E_NOINTERFACE, OpcClientTexts::AddGroupCall);
    FServerHandle = serverHandle;
    FUpdateRate = revised;
    // Must be set before the try block: DisconnectFrom returns at once when FOpcGroup is empty, so
    // the cleanup would otherwise leave the group on the server.
    FOpcGroup = ComPtr<IUnknown>(group.Get());
    try {
        ComPtr<IOPCGroupStateMgt> state;
        OpcCheck(group.As(state));
        DWORD rate = 0;
        BOOL active = 0;
        std::string name;
        LONG bias = 0;
        FLOAT band = 0;
        LCID locale = 0;
        OPCHANDLE client = 0, serverGroup = 0;
        OpcCheck(state->GetState(&rate, &active, &name, &bias, &band, &locale, &client, &serverGroup));
        // A group added with an empty name gets one from the server; it is kept apart so that
        // FName still holds what the user set.
        FServerAssignedName = name;
        FTimebias = bias;

        if (!FItems.empty()) {
            std::vector<OPCITEMDEF> defs(FItems.size());
            for (std::size_t i = 0; i < FItems.size(); ++i) {
                defs[i].szAccessPath = FAccessPath;
                defs[i].szItemID = FItems[i];
                defs[i].bActive = 1;
                // The client handle of an item is its position in the list. DataChange uses it
                // directly as an index into FItemInfo, so both must keep the same order while
                // connected.
                defs[i].hClient = static_cast<OPCHANDLE>(i);
                // VT_EMPTY asks the server to deliver values in the item's canonical type.
                defs[i].vtRequestedDataType = VT_EMPTY;
            }
            std::vector<OPCITEMRESULT> results;
            std::vector<HRESULT> errors;
            OpcCheck(group->AddItems(defs, &results, &errors), OpcClientTexts::AddItemsCall);
            std::vector<TItemInfo> records(FItems.size());
            for (std::size_t i = 0; i < records.size(); ++i) {
                TItemInfo& r = records[i];
                // An item the server refused keeps its record with its own error, so positions do
                // not shift. With three items of which the second fails, record 1 holds the error
                // and records 0 and 2 stay usable. A result missing from the answer counts as
                // E_FAIL.
                r.LastResult = i < errors.size() ? errors[i] : E_FAIL;
                r.AccessPath = FAccessPath;
                r.ItemID = FItems[i];
                r.Active = true;
                r.hClient = static_cast<OPCHANDLE>(i);
                if (i < results.size()) {
                    r.hServer = results[i].hServer;
                    r.AccessRights = NativeAccessRights(results[i].dwAccessRights);
                    r.CanonicalDataType = results[i].vtCanonicalDataType;
                }
            }
            // Records are built outside the lock and moved in at once. This happens before the
            // subscription, so the first callback already finds them.
            std::lock_guard g(FItemLock);
            FItemInfo = std::move(records);
        }

        if (!FUseSyncOnly) {
            // Without a subscription the group is served by synchronous reads.
            ComPtr<IConnectionPointContainer> container;
            ComPtr<IConnectionPoint> point;
            if (SUCCEEDED(group.As(container)) && container &&
                SUCCEEDED(container->FindConnectionPoint(IOPCDataCallback::InterfaceId,
                                                         point.ReleaseAndGetAddressOf())) &&
                point) {
                ComPtr<TDa2Sink> sink(new TDa2Sink(this));
                DWORD cookie = 0;
                // A refused subscription is no error: the group stays connected with the opcDA1
                // access type that the synchronous calls use.
                if (SUCCEEDED(point->Advise(static_cast<IOPCDataCallback*>(sink.Get()), &cookie)) &&
                    cookie != 0) {
                    FDa2Cookie = cookie;
                    FSink = sink;
                    FDataAccessType = TOpcDataAccessType::opcDA2;
                } else {
                    // The server might still hold a reference to the sink, so its link to this
                    // group is cut.
                    sink->Detach();
                }
            }
        }
    } catch (...) {
        // Runs while the original exception is being handled, so the records, the sink and the
        // server's group are dropped before the caller sees the failure.
        DisconnectFrom(server);
        throw;
    }
}

// Undoes ConnectTo in reverse: stop the callbacks, cut the sink, clear the records, let go of the
// interface, then remove the group by its server handle. A second call finds FOpcGroup empty and
// returns, but a null server throws even then.
void TOpcGroup::DisconnectFrom(IOPCServer* server) {
    if (!server) throw EOpcClient(OpcClientTexts::ServerNotAssigned);
    if (!FOpcGroup) return;
    if (FDa2Cookie != 0) {
        ComPtr<IConnectionPointContainer> container;
        ComPtr<IConnectionPoint> point;
        if (SUCCEEDED(FOpcGroup.As(container)) && container &&
            SUCCEEDED(container->FindConnectionPoint(IOPCDataCallback::InterfaceId,
                                                     point.ReleaseAndGetAddressOf())) &&
            point)
            (void)point->Unadvise(FDa2Cookie);
        // Cleared even if Unadvise failed or the connection point was not found, since a cookie
        // other than zero means an active subscription to Refresh.
        FDa2Cookie = 0;
    }
    if (FSink) {
        // Must come before the records are cleared, so that no delivery is still running on them
        // from another thread.
        FSink->Detach();
        FSink.Reset();
    }
    FDataAccessType = TOpcDataAccessType::opcDA1;
    {
        std::lock_guard g(FItemLock);
        FItemInfo.clear();
    }
    FServerAssignedName.clear();
    FOpcGroup.Reset();
    (void)server->RemoveGroup(FServerHandle, 0);
}

// An empty name skips both the duplicate check and the rename on the server, so several groups may
// be unnamed.
void TOpcGroup::SetName(const std::string& name) {
    if (name == FName) return;
    if (!name.empty() && FClient) {
        TOpcGroupCollection& groups = FClient->Groups();
        for (int i = 0; i < groups.Count(); ++i)
            if (groups.GetGroup(i) != this && groups.GetGroup(i)->FName == name)
                throw EOpcClient(OpcClientTexts::DuplicateGroupName);
    }
    if (IsConnected() && !name.empty()) {
        ComPtr<IOPCGroupStateMgt> state;
        OpcCheck(FOpcGroup.As(state));
        // The server is renamed before FName is stored; if it refuses, the exception leaves the
        // old name in place on this side.
        OpcCheck(state->SetName(name));
    }
    FName = name;
}

// The wish is stored first, so it also serves a group that is connected later. On a connected
// group the server is asked at once; a failed call is ignored and the requested rate stays stored.
void TOpcGroup::SetUpdateRate(DWORD rate) {
    if (rate == FUpdateRate) return;
    FUpdateRate = rate;
    ComPtr<IOPCGroupStateMgt> state;
    if (IsConnected() && SUCCEEDED(FOpcGroup.As(state)) && state) {
        DWORD revised = rate;
        // Null pointers leave the other group settings unchanged. If 100 is requested and the
        // server answers 250, FUpdateRate becomes 250, and a later request for 250 returns early.
        if (SUCCEEDED(state->SetState(&rate, &revised, nullptr, nullptr, nullptr, nullptr, nullptr)))
            FUpdateRate = revised;
    }
}

void TOpcGroup::SetPercentDeadband(float value) {
    if (value == FPercentDeadband) return;
    FPercentDeadband = value;
    ComPtr<IOPCGroupStateMgt> state;
    if (IsConnected() && SUCCEEDED(FOpcGroup.As(state)) && state) {
        // SetState reports a rate even when none is requested. Starting from the current one keeps
        // FUpdateRate intact should the server not write it.
        DWORD revised = FUpdateRate;
        const FLOAT band = value;
        if (SUCCEEDED(state->SetState(nullptr, &revised, nullptr, nullptr, &band, nullptr, nullptr)))
            FUpdateRate = revised;
    }
}

// Beyond telling the server, the flag decides here whether GetItemValue answers from the stored
// value and whether writes update it directly.
void TOpcGroup::SetActive(bool value) {
    if (value == FActive) return;
    FActive = value;
    ComPtr<IOPCGroupStateMgt> state;
    if (IsConnected() && SUCCEEDED(FOpcGroup.As(state)) && state) {
        DWORD revised = FUpdateRate;
        const BOOL active = value ? 1 : 0;
        if (SUCCEEDED(state->SetState(nullptr, &revised, &active, nullptr, nullptr, nullptr, nullptr)))
            FUpdateRate = revised;
    }
}

// Refused while connected, because the records and the client handles on the server follow the
// positions in this list.
void TOpcGroup::SetItems(const std::vector<std::string>& items) {
    if (IsConnected()) throw EOpcClient(OpcClientTexts::NotAllowedOnActiveGroup);
    std::vector<std::string> copy = items;
    std::vector<std::string> sorted = copy;
    std::sort(sorted.begin(), sorted.end());
    // Equal names become neighbours once sorted: b, a, b turns into a, b, b and is refused. The
    // comparison is exact, so names that differ in case are distinct. The unsorted copy keeps the
    // caller's order for groups that do not sort.
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
        throw Exception(OpcClientTexts::DuplicateItem);
    FItems = FSorted ? std::move(sorted) : std::move(copy);
}

void TOpcGroup::SetAccessPath(const std::string& path) {
    if (IsConnected()) throw EOpcClient(OpcClientTexts::NotAllowedOnActiveGroup);
    FAccessPath = path;
}

// Switching sorting off affects later SetItems calls only; the order before an earlier sort is not
// restored.
void TOpcGroup::SetSortedItemList(bool sorted) {
    FSorted = sorted;
    if (sorted) std::sort(FItems.begin(), FItems.end());
}

TOpcDataAccessType TOpcGroup::GetDataAccessType() const {
    if (!IsConnected()) throw EOpcClient(OpcClientTexts::GroupMustBeConnected);
    return FDataAccessType;
}

// Locks on its own and releases before returning, so callers take FItemLock afterwards, not
// before. Valid indexes run from 0 to the record count less one.
void TOpcGroup::CheckItem(int index) const {
    if (!IsConnected()) throw EOpcClient(OpcClientTexts::GroupMustBeConnected);
    std::lock_guard g(FItemLock);
    if (index < 0 || static_cast<std::size_t>(index) >= FItemInfo.size())
        throw Exception(fmt::sprintf(OpcClientTexts::ListIndexOutOfBounds, index));
}

// Counts the records, not FItems, so it is 0 while the group is not connected.
int TOpcGroup::ItemInfoCount() const {
    std::lock_guard g(FItemLock);
    return static_cast<int>(FItemInfo.size());
}

// Returns a copy made under the lock, so the caller can read it at leisure while callbacks go on
// updating the record.
TItemInfo TOpcGroup::GetItemInfo(int index) {
    CheckItem(index);
    std::lock_guard g(FItemLock);
    return FItemInfo[static_cast<std::size_t>(index)];
}

// This and the getters below each copy the record anew. A data change may fall between two calls,
// so values that belong together should be taken from one GetItemInfo result.
std::uint16_t TOpcGroup::GetItemQuality(int index) {
    return GetItemInfo(index).Quality;
}
TDateTime TOpcGroup::GetItemTimestamp(int index) {
    return GetItemInfo(index).Timestamp;
}
// Set when connecting, by synchronous reads and by writes; data change callbacks leave it alone.
HRESULT TOpcGroup::GetItemLastResult(int index) {
    return GetItemInfo(index).LastResult;
}
std::string TOpcGroup::GetItemID(int index) {
    return GetItemInfo(index).ItemID;
}
std::string TOpcGroup::GetItemAccessPath(int index) {
    return GetItemInfo(index).AccessPath;
}
TAccessRights TOpcGroup::GetItemAccessRights(int index) {
    return GetItemInfo(index).AccessRights;
}
VARTYPE TOpcGroup::GetItemCanonicalDataType(int index) {
    return GetItemInfo(index).CanonicalDataType;
}
bool TOpcGroup::GetItemActive(int index) {
    return GetItemInfo(index).Active;
}

void TOpcGroup::ItemCheckAccessRights(int index, TAccessRights required) {
    const TAccessRights rights = GetItemInfo(index).AccessRights;
    // All required bits must be present. An item with read access alone, asked for write, leaves
    // an empty intersection and is refused.
    if ((rights.Mask & required.Mask) != required.Mask) throw EOpcClient(OpcClientTexts::InsufficientRights);
}

// Throws only if the call as a whole fails; results of single items are left in errors for the
// caller. For an asynchronous write these say whether the item was accepted, and the final outcome
// arrives later in OnWriteComplete.
void TOpcGroup::WriteNow(std::span<const OPCHANDLE> servers, std::span<const VARIANT> values, bool async,
                         std::vector<HRESULT>& errors) {
    if (async) {
        ComPtr<IOPCAsyncIO2> io;
        OpcCheck(FOpcGroup.As(io));
        // A new number for each asynchronous write; the server returns it with the completion, so
        // a handler can tell which write has ended.
        const DWORD transID = ++FTransIDCounter;
        DWORD cancelID = 0;
        OpcCheck(io->Write(servers, values, transID, &cancelID, &errors));
        FCancelID = cancelID;
    } else {
        ComPtr<IOPCSyncIO> io;
        OpcCheck(FOpcGroup.As(io));
        OpcCheck(io->Write(servers, values, &errors));
    }
}

// Sends one value at once, or queues it while a batch is open. In a batch the kind passed here is
// ignored: the way the batch was opened decides. Rights are checked in both cases, so a forbidden
// item fails here and not in EndUpdate.
void TOpcGroup::DoWriteItem(int index, const TVariant& value, TUpdateType kind) {
    if (FClient) FClient->ServeShutdown();
    ItemCheckAccessRights(index, TAccessRights{}.Add(TAccessRight::iaWrite));
    if (FUpdating != TUpdateType::umNone) {
        // Each item is queued once and the latest value wins, in its first place: writing 5 to
        // item 2, 7 to item 3 and 9 to item 2 leaves 9 for item 2, then 7 for item 3.
        for (TUpdateInfo& u : FUpdateList)
            if (u.Index == index) {
                u.Value = value;
                return;
            }
        FUpdateList.push_back(TUpdateInfo{index, value});
        return;
    }
    const OPCHANDLE server = GetItemInfo(index).hServer;
    std::vector<HRESULT> errors;
    WriteNow({&server, 1}, {&value, 1}, kind == TUpdateType::umASync, errors);
    const HRESULT result = errors.empty() ? E_FAIL : errors.front();
    std::lock_guard g(FItemLock);
    TItemInfo& info = FItemInfo.at(static_cast<std::size_t>(index));
    // Stored before the check throws, so GetItemLastResult can still report the failure.
    info.LastResult = result;
    OpcCheck(result);
    // An inactive group gets no data changes, so the written value is stored here; an active group
    // waits for the server to report it.
    if (!FActive) info.Value = value;
}

void TOpcGroup::SyncWriteItem(int index, const TVariant& value) {
    DoWriteItem(index, value, TUpdateType::umSync);
}

void TOpcGroup::ASyncWriteItem(int index, const TVariant& value) {
    DoWriteItem(index, value, TUpdateType::umASync);
}

// Opens a batch and discards whatever is still queued, including entries left by an EndUpdate that
// threw.
void TOpcGroup::BeginUpdate() {
    FUpdateList.clear();
    FUpdating = TUpdateType::umSync;
}

void TOpcGroup::AsyncBeginUpdate() {
    FUpdateList.clear();
    FUpdating = TUpdateType::umASync;
}

void TOpcGroup::AsyncEndUpdate() {
    // FUpdating remembers how the batch was opened, so one closing routine serves both kinds.
    EndUpdate();
}

// Sends the queued writes in one call. Item failures do not throw here, unlike in DoWriteItem;
// they are found in each item's last result.
void TOpcGroup::EndUpdate() {
    const TUpdateType kind = FUpdating;
    // Left before anything can throw, so a failed batch does not leave later writes queued.
    FUpdating = TUpdateType::umNone;
    if (FUpdateList.empty() || kind == TUpdateType::umNone) return;
    if (FClient) FClient->ServeShutdown();
    // Tested after ServeShutdown, which may just have disconnected the group.
    if (!IsConnected()) throw EOpcClient(OpcClientTexts::GroupMustBeConnected);
    std::vector<OPCHANDLE> servers;
    std::vector<VARIANT> values;
    {
        // Both arrays are filled in queue order, so entry i of the server's answer belongs to
        // entry i of FUpdateList and not to item i.
        std::lock_guard g(FItemLock);
        for (const TUpdateInfo& u : FUpdateList) {
            servers.push_back(FItemInfo.at(static_cast<std::size_t>(u.Index)).hServer);
            values.push_back(u.Value);
        }
    }
    std::vector<HRESULT> errors;
    WriteNow(servers, values, kind == TUpdateType::umASync, errors);
    {
        std::lock_guard g(FItemLock);
        for (std::size_t i = 0; i < FUpdateList.size(); ++i) {
            const auto index = static_cast<std::size_t>(FUpdateList[i].Index);
            // The lock was free during the call to the server, so the records may have been
            // cleared meanwhile.
            if (index >= FItemInfo.size()) continue;
            TItemInfo& info = FItemInfo[index];
            info.LastResult = i < errors.size() ? errors[i] : E_FAIL;
            if (SUCCEEDED(info.LastResult) && !FActive) info.Value = FUpdateList[i].Value;
        }
    }
    FUpdateList.clear();
}

// Reads from the device instead of the server's cache, so it may take as long as the device needs,
// and refreshes the stored record on the way.
TVariant TOpcGroup::SyncReadItem(int index) {
    if (FClient) FClient->ServeShutdown();
    const OPCHANDLE server = GetItemInfo(index).hServer;
    ComPtr<IOPCSyncIO> io;
    OpcCheck(FOpcGroup.As(io));
    std::vector<OPCITEMSTATE> states;
    std::vector<HRESULT> errors;
    OpcCheck(io->Read(OPC_DS_DEVICE, {&server, 1}, &states, &errors));
    const HRESULT result = errors.empty() ? E_FAIL : errors.front();
    std::lock_guard g(FItemLock);
    TItemInfo& info = FItemInfo.at(static_cast<std::size_t>(index));
    info.LastResult = result;
    // The call can succeed while this item fails; the item's error is already recorded when this
    // throws.
    OpcCheck(result);
    // A success result without a state would leave nothing to read below, so it is treated as a
    // failure.
    if (states.empty()) OpcCheck(E_FAIL);
    info.LastResult = S_OK;
    info.Value = states.front().vDataValue;
    info.Timestamp = FileTimeToPlainDateTime(states.front().ftTimeStamp);
    info.Quality = states.front().wQuality;
    return info.Value;
}

// An active group answers at once from the stored value; an inactive one pays for a device read on
// each call.
TVariant TOpcGroup::GetItemValue(int index) {
    if (FActive) return GetItemInfo(index).Value;
    return SyncReadItem(index);
}

void TOpcGroup::SetItemActive(int index, bool active) {
    if (FClient) FClient->ServeShutdown();
    const OPCHANDLE server = GetItemInfo(index).hServer;
    ComPtr<IOPCItemMgt> items;
    OpcCheck(FOpcGroup.As(items));
    std::vector<HRESULT> errors;
    OpcCheck(items->SetActiveState({&server, 1}, active ? 1 : 0, &errors));
    // The call's own result covers the request as a whole; the single entry in errors tells
    // whether this item was switched.
    OpcCheck(errors.empty() ? E_FAIL : errors.front());
}

// Asks the server to send the values again. They arrive through the subscription and DataChange,
// not as a result here, which is why an active group with a live subscription is required. A group
// without items has nothing to refresh and returns quietly.
void TOpcGroup::Refresh() {
    if (FClient) FClient->ServeShutdown();
    if (!IsConnected()) throw EOpcClient(OpcClientTexts::GroupMustBeConnected);
    if (!FActive) throw EOpcClient(OpcClientTexts::RequiresAdviseGroup);
    if (FItems.empty()) return;
    if (FDa2Cookie == 0) throw EOpcClient(OpcClientTexts::NoActiveAdvise);
    ComPtr<IOPCAsyncIO2> io;
    OpcCheck(FOpcGroup.As(io));
    DWORD cancelID = 0;
    OpcCheck(io->Refresh2(OPC_DS_DEVICE, 0, &cancelID));
    FCancelID = cancelID;
}

// Analog information must be an array of two doubles, the enumerated kind an array of strings.
// Callers hold FItemLock, since the record is changed here.
void TOpcGroup::CheckEUInfo(TItemInfo& info) {
    if (info.EUInfoChecked) return;
    info.EUInfoChecked = true;
    if (info.EUType == TEuType::euAnalog) {
        if (info.EUInfo.Type() != (varArray | varDouble) || info.EUInfo.ArrayItems().size() != 2)
            throw EOpcClient(OpcClientTexts::BadEUInfo);
    } else if (info.EUType == TEuType::euEnumerated) {
        if (info.EUInfo.Type() != (varArray | varOleStr)) throw EOpcClient(OpcClientTexts::BadEUInfo);
    }
}

// Returns false and leaves low and high untouched when the item is not analog. The first array
// entry is the low end, the second the high end.
bool TOpcGroup::ItemAnalogRange(int index, double& low, double& high) {
    CheckItem(index);
    std::lock_guard g(FItemLock);
    TItemInfo& info = FItemInfo[static_cast<std::size_t>(index)];
    if (info.EUType != TEuType::euAnalog) return false;
    CheckEUInfo(info);
    low = info.EUInfo.ArrayItems()[0].AsDouble();
    high = info.EUInfo.ArrayItems()[1].AsDouble();
    return true;
}

bool TOpcGroup::ItemEnumeratedNames(int index, std::vector<std::string>& names) {
    CheckItem(index);
    std::lock_guard g(FItemLock);
    TItemInfo& info = FItemInfo[static_cast<std::size_t>(index)];
    if (info.EUType != TEuType::euEnumerated) return false;
    CheckEUInfo(info);
    // Names are appended, so entries already in the caller's list stay in front.
    for (const TVariant& v : info.EUInfo.ArrayItems()) names.push_back(v.AsString());
    return true;
}

// Stores a batch of changes sent by the server, reached through the sink. Missing qualities count
// as good, and missing time stamps take one common time read before the loop.
void TOpcGroup::DataChange(std::span<const OPCHANDLE> clientItems, std::span<const VARIANT> values,
                           std::span<const WORD> qualities, std::span<const FILETIME> timeStamps) {
    const TDateTime now = TDateTime::Now();
    for (std::size_t i = 0; i < clientItems.size() && i < values.size(); ++i) {
        const OPCHANDLE index = clientItems[i];
        {
            // The handle comes from the server, so it is checked before the handler sees it. It is
            // unsigned, hence only the upper bound matters.
            std::lock_guard g(FItemLock);
            if (index >= FItemInfo.size()) continue;
        }
        const TDateTime stamp = i < timeStamps.size() ? FileTimeToPlainDateTime(timeStamps[i]) : now;
        const std::uint16_t quality = i < qualities.size() ? qualities[i] : OPC_QUALITY_GOOD;
        // Called without FItemLock, so the handler can use the getters of this group. Until it
        // returns they still give the previous value; the new one is passed as an argument.
        if (FOnDataChange) FOnDataChange(this, static_cast<int>(index), values[i], quality, stamp);
        std::lock_guard g(FItemLock);
        // Checked again because the records may have been cleared while the lock was free for the
        // handler.
        if (index >= FItemInfo.size()) continue;
        TItemInfo& info = FItemInfo[index];
        info.Value = values[i];
        info.Quality = quality;
        info.Timestamp = stamp;
    }
}

// ---- TOpcGroupCollection ----

TOpcGroup* TOpcGroupCollection::Add() {
    // The collection owns the group. The returned pointer stays valid when the vector grows, as
    // only the owning pointers move, and ends with Delete or with the collection.
    FGroups.push_back(std::make_unique<TOpcGroup>(FOwner));
    return FGroups.back().get();
}

TOpcGroup* TOpcGroupCollection::GetGroup(int index) const {
    if (index < 0 || index >= Count())
        throw Exception(fmt::sprintf(OpcClientTexts::ListIndexOutOfBounds, index));
    return FGroups[static_cast<std::size_t>(index)].get();
}

void TOpcGroupCollection::Delete(int index) {
    // Called for its range check alone; an invalid index throws before erase. Erasing destroys the
    // group, whose destructor takes it off the server.
    GetGroup(index);
    FGroups.erase(FGroups.begin() + index);
}

void TOpcGroupCollection::ServerAddGroups(IOPCServer* server) {
    // Stops at the first group that throws, leaving those before it connected. A group that is
    // already connected throws too, so this expects all of them to be disconnected.
    for (auto& g : FGroups) g->ConnectTo(server);
}

// Needs the client to hold its server still, as DisconnectFrom throws for a null one;
// ReleaseServer therefore calls this before it lets go.
void TOpcGroupCollection::ServerRemoveGroups() {
    IOPCServer* server = FOwner ? FOwner->FOpcServer.Get() : nullptr;
    for (auto& g : FGroups)
        if (g->IsConnected()) g->DisconnectFrom(server);
}

// ---- TOpcSimpleClient ----

TOpcSimpleClient::TOpcSimpleClient() : FGroups(std::make_unique<TOpcGroupCollection>(this)) {}

TOpcSimpleClient::~TOpcSimpleClient() {
    try {
        if (FOpcServer) ReleaseServer();
    } catch (...) {
        // Leaving anyway.
    }
    // Normally done by ReleaseServer already; repeated for the case that it threw early, so that a
    // late notice cannot reach a destroyed client.
    if (FShutdownSink) FShutdownSink->Detach();
    // Destroyed by hand while the other members still exist, because group destructors read the
    // client's server pointer.
    FGroups.reset();
}

std::string TOpcSimpleClient::GetErrorString(HRESULT code) const {
    // The result table also names general COM codes (E_FAIL ...): for those the server's own text
    // comes first, as only the OPC codes have a standard text.
    constexpr std::uint32_t FacilityItf = 4;
    // Bits 16 to 28 hold the facility. 0xC0040007 gives 4, an OPC code, and goes straight to the
    // OPC texts; E_FAIL, 0x80004005, gives 0 and is first put to the server.
    const bool opcCode = ((static_cast<std::uint32_t>(code) >> 16) & 0x1FFFu) == FacilityItf;
    if (FOpcServer && !opcCode) {
        ComPtr<IOPCCommon> common;
        std::string text;
        if (SUCCEEDED(FOpcServer.As(common)) && common && SUCCEEDED(common->GetErrorString(code, &text)))
            return text;
    }
    return GetOpcErrorString(FOpcServer.Get(), code);
}

void TOpcSimpleClient::OpcCheck(HRESULT hr) const {
    if (FAILED(hr)) throw EOpcClient::CreateHResult(this, hr);
}

std::string TOpcSimpleClient::GetShutdownReason() const {
    // The reason is written from the server's callback, which may run on another thread, so a copy
    // is taken under the lock.
    std::lock_guard g(FReasonLock);
    return FShutdownReason;
}

// Records the request without releasing anything. The flag is raised after the handler has run, so
// a handler that calls back into the client does not trigger the release for this request from
// inside the callback.
void TOpcSimpleClient::ShutdownRequest(const std::string& reason) {
    {
        std::lock_guard g(FReasonLock);
        FShutdownReason = reason;
    }
    if (FOnServerShutdown) FOnServerShutdown(this);
    FShutdownPending = true;
    FActive = false;
}

// Carries out a shutdown noted earlier, on the thread of whoever calls next. Afterwards the client
// is in the same state as after Disconnect, and the same event is raised.
void TOpcSimpleClient::ServeShutdown() {
    // Reading and clearing in one step lets a single caller serve each request, even if two arrive
    // together.
    if (!FShutdownPending.exchange(false)) return;
    if (FOpcServer) ReleaseServer();
    FActive = false;
    if (FOnDisconnect) FOnDisconnect(this);
}

// Callers make sure that FOpcServer is set. The notice is stopped first, then the groups are
// removed while the server is still held, and the server goes last.
void TOpcSimpleClient::ReleaseServer() {
    if (FShutdownCookie != 0) {
        ComPtr<IConnectionPointContainer> container;
        ComPtr<IConnectionPoint> point;
        if (SUCCEEDED(FOpcServer.As(container)) && container &&
            SUCCEEDED(
                container->FindConnectionPoint(IOPCShutdown::InterfaceId, point.ReleaseAndGetAddressOf())) &&
            point)
            (void)point->Unadvise(FShutdownCookie);
        FShutdownCookie = 0;
    }
    if (FShutdownSink) {
        FShutdownSink->Detach();
        FShutdownSink.Reset();
    }
    try {
        FGroups->ServerRemoveGroups();
    } catch (...) {
        // A group that cannot be removed must not keep the client tied to the server, so the
        // pointer is dropped before the error goes on.
        FOpcServer.Reset();
        FServerDesc.clear();
        throw;
    }
    FOpcServer.Reset();
    FServerDesc.clear();
}

// With a server already held nothing is created again; the call only marks the client active and
// raises the event. Passing noGroups leaves the groups for a later ConnectGroups.
void TOpcSimpleClient::Connect(bool noGroups) {
    ServeShutdown();
    if (!FOpcServer) {
        if (FProgID.empty()) throw EOpcClient(OpcClientTexts::ProgIDMustBeSpecified);
        if (!IsLocalHost(FHostName)) throw EOpcClient(fmt::sprintf(OpcEnumTexts::NoDcom, FHostName));
        CLSID clsid{};
        std::string description = FServerDesc;
        // Turns the ProgID into the class id that creation needs and picks up the server's
        // description and vendor on the way.
        GetServerInfo(FHostName, FProgID, clsid, description, FVendorName, OpcEnumUseOpcEnum);
        FServerDesc = description;
        ComPtr<IOPCServer> server;
        const HRESULT created = CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IOPCServer::InterfaceId,
                                                 server.ReleaseAndGetVoidAddress());
        if (FAILED(created) || !server) OpcCheck(FAILED(created) ? created : E_NOINTERFACE);
        // Kept from here on, so if a later step throws, the server stays held while FActive is
        // still false; SetActive(false) or Disconnect then clears it up.
        FOpcServer = server;
        if (!FClientName.empty()) {
            ComPtr<IOPCCommon> common;
            OpcCheck(server.As(common));
            OpcCheck(common->SetClientName(FClientName));
        }
        FShutdownCookie = 0;
        ComPtr<IConnectionPointContainer> container;
        ComPtr<IConnectionPoint> point;
        // Shutdown notices are optional: a server that offers none, or refuses the subscription,
        // is still used.
        if (SUCCEEDED(server.As(container)) && container &&
            SUCCEEDED(
                container->FindConnectionPoint(IOPCShutdown::InterfaceId, point.ReleaseAndGetAddressOf())) &&
            point) {
            ComPtr<TShutdownSink> sink(new TShutdownSink(this));
            DWORD cookie = 0;
            if (SUCCEEDED(point->Advise(static_cast<IOPCShutdown*>(sink.Get()), &cookie)) && cookie != 0) {
                FShutdownCookie = cookie;
                FShutdownSink = sink;
            } else {
                sink->Detach();
            }
        }
        if (!noGroups) FGroups->ServerAddGroups(server.Get());
    }
    FActive = true;
    if (FOnConnect) FOnConnect(this);
}

void TOpcSimpleClient::Disconnect() {
    // Dropped first, as the release below already does what the request asked for; left set, it
    // would raise the disconnect event again at the next call.
    FShutdownPending = false;
    if (FOpcServer) ReleaseServer();
    FActive = false;
    if (FOnDisconnect) FOnDisconnect(this);
}

void TOpcSimpleClient::ConnectGroups() {
    ServeShutdown();
    // Without a server, the first group throws ServerNotAssigned; with no groups the call does
    // nothing.
    FGroups->ServerAddGroups(FOpcServer.Get());
}

void TOpcSimpleClient::DisconnectGroups() {
    ServeShutdown();
    FGroups->ServerRemoveGroups();
}

void TOpcSimpleClient::SetActive(bool value) {
    // Run before the comparison, so a server that has announced its shutdown no longer counts as
    // held.
    ServeShutdown();
    // Compared with the server object held, so a connect that failed half-way is undone.
    if (value == static_cast<bool>(FOpcServer)) return;
    if (value)
        Connect(false);
    else
        Disconnect();
}

void TOpcSimpleClient::SetHostName(const std::string& host) {
    FHostName = host;
}

void TOpcSimpleClient::SetProgID(const std::string& progID) {
    // FActive alone is tested, so after a connect that failed halfway the ProgID can still be
    // changed.
    if (FActive) throw EOpcClient(OpcClientTexts::NotAllowedOnActiveServer);
    FProgID = progID;
}

void TOpcSimpleClient::SetSortedItemLists(bool sorted) {
    FSortedItemLists = sorted;
    // Turning sorting on reorders the existing lists at once; turning it off leaves them as they
    // are.
    for (int i = 0; i < FGroups->Count(); ++i) FGroups->GetGroup(i)->SetSortedItemList(sorted);
}

TServerStatus TOpcSimpleClient::GetServerStatus() {
    ServeShutdown();
    if (!FOpcServer) throw EOpcClient(OpcClientTexts::ServerNotAssigned);
    OPCSERVERSTATUS status;
    OpcCheck(FOpcServer->GetStatus(&status));
    TServerStatus r;
    r.StartTime = FileTimeToPlainDateTime(status.ftStartTime);
    r.CurrentTime = FileTimeToPlainDateTime(status.ftCurrentTime);
    r.LastUpdateTime = FileTimeToPlainDateTime(status.ftLastUpdateTime);
    r.ServerState = status.dwServerState;
    r.GroupCount = status.dwGroupCount;
    r.BandWidth = status.dwBandWidth;
    r.MajorVersion = status.wMajorVersion;
    r.MinorVersion = status.wMinorVersion;
    r.BuildNumber = status.wBuildNumber;
    r.Reserved = status.wReserved;
    r.VendorInfo = status.szVendorInfo;
    return r;
}

// Works in two steps: ask which properties the item has, then let UpdateProperties fetch their
// values. The id list sets the size, and descriptions or types missing from the answer leave their
// defaults.
TItemProperties TOpcSimpleClient::GetItemProperties(const std::string& itemID) {
    ServeShutdown();
    if (!FOpcServer) throw EOpcClient(OpcClientTexts::RequiresActiveServer);
    ComPtr<IOPCItemProperties> props;
    OpcCheck(FOpcServer.As(props));
    std::vector<DWORD> ids;
    std::vector<std::string> descriptions;
    std::vector<VARTYPE> types;
    OpcCheck(props->QueryAvailableProperties(itemID, &ids, &descriptions, &types));
    TItemProperties result(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        result[i].ID = ids[i];
        if (i < descriptions.size()) result[i].Desc = descriptions[i];
        if (i < types.size()) result[i].Datatype = types[i];
    }
    UpdateProperties(itemID, result);
    return result;
}

// Refreshes values in place using only the ID of each entry, so a list obtained earlier can be
// passed again. A property that fails gets its code in Error and does not throw.
void TOpcSimpleClient::UpdateProperties(const std::string& itemID, TItemProperties& properties) {
    ServeShutdown();
    if (!FOpcServer) throw EOpcClient(OpcClientTexts::RequiresActiveServer);
    ComPtr<IOPCItemProperties> props;
    OpcCheck(FOpcServer.As(props));
    std::vector<DWORD> ids;
    for (const TItemProperty& p : properties) ids.push_back(p.ID);
    std::vector<VARIANT> data;
    std::vector<HRESULT> errors;
    OpcCheck(props->GetItemProperties(itemID, ids, &data, &errors));
    for (std::size_t i = 0; i < properties.size(); ++i) {
        if (i < data.size()) properties[i].Value = data[i];
        if (i < errors.size()) properties[i].Error = errors[i];
    }
}

bool TOpcSimpleClient::SupportsBrowsing() {
    ServeShutdown();
    ComPtr<IOPCBrowseServerAddressSpace> browse;
    return FOpcServer && SUCCEEDED(FOpcServer.As(browse)) && browse;
}

// Reports nodes to the manager as they are found. Without a server or a browse interface it
// returns silently, whereas GetAllItems throws. With full unset, only one level is reported.
void TOpcSimpleClient::BrowseItems(TBrowseManager& manager, void* parent, const std::string& position,
                                   bool full) {
    ServeShutdown();
    if (!FOpcServer) return;
    ComPtr<IOPCBrowseServerAddressSpace> browse;
    if (FAILED(FOpcServer.As(browse)) || !browse) return;
    OPCNAMESPACETYPE organization = OPC_NS_HIERARCHIAL;
    if (!manager.OleCheckBrowseWithEvent(browse->QueryOrganization(&organization))) return;
    if (organization == OPC_NS_FLAT) {
        ComPtr<IEnumString> ids;
        const HRESULT hr = browse->BrowseOPCItemIDs(OPC_FLAT, {}, VT_EMPTY, 0, ids.ReleaseAndGetAddressOf());
        // S_FALSE means there is nothing to list, which is neither an error nor worth an event.
        if (hr == S_FALSE || !manager.OleCheckBrowseWithEvent(hr)) return;
        ForEachString(
            ids.Get(), [&](const std::string& id) { manager.BrowseNodeEvent(nullptr, id, id, true); },
            [&] { return manager.GetCanceled(); });
        return;
    }
    // Without a parent node the empty position asks for the root.
    const HRESULT moved = browse->ChangeBrowsePosition(OPC_BROWSE_TO, parent ? position : std::string());
    if (moved == E_INVALIDARG) {
        // Some servers refuse the empty position: climb to the root instead.
        while (!manager.GetCanceled() && SUCCEEDED(browse->ChangeBrowsePosition(OPC_BROWSE_UP, {}))) {
        }
    } else if (!manager.OleCheckBrowseWithEvent(moved)) {
        return;
    }
    BrowseSingleBranch(manager, *browse, full, parent, position);
}

// Expects the server's position to be at parentIdItem, and lists leaves before branches. A failure
// on one node is reported and skipped when the manager has an error handler; otherwise it ends the
// browse.
void TOpcSimpleClient::BrowseSingleBranch(TBrowseManager& manager, IOPCBrowseServerAddressSpace& browse,
                                          bool full, void* parent, const std::string& parentIdItem) {
    if (manager.GetCanceled()) return;
    const auto canceled = [&] { return manager.GetCanceled(); };
    ComPtr<IEnumString> leaves;
    HRESULT hr = browse.BrowseOPCItemIDs(OPC_LEAF, {}, VT_EMPTY, 0, leaves.ReleaseAndGetAddressOf());
    if (hr != S_FALSE && manager.OleCheckBrowseWithEvent(hr))
        ForEachString(
            leaves.Get(),
            [&](const std::string& name) {
                std::string id;
                // The server gives names relative to the current position, so the full item id has
                // to be asked for while still standing there.
                if (manager.OleCheckBrowseWithEvent(browse.GetItemID(&name, &id), name))
                    manager.BrowseNodeEvent(parent, name, id, true);
            },
            canceled);

    ComPtr<IEnumString> branches;
    hr = browse.BrowseOPCItemIDs(OPC_BRANCH, {}, VT_EMPTY, 0, branches.ReleaseAndGetAddressOf());
    if (hr == S_FALSE || !manager.OleCheckBrowseWithEvent(hr)) return;
    // Branches are collected completely before any move, since names and GetItemID depend on the
    // current position.
    std::vector<std::pair<std::string, std::string>> found;
    ForEachString(branches.Get(), [&](const std::string& name) {
        std::string id;
        if (manager.OleCheckBrowseWithEvent(browse.GetItemID(&name, &id), name)) found.emplace_back(name, id);
    });
    for (const auto& [name, id] : found) {
        if (manager.GetCanceled()) break;
        if (!full) {
            // One level only: the branch is reported, and its children wait for a later browse
            // starting from it.
            manager.BrowseNodeEvent(parent, name, id, false);
            continue;
        }
        // Brings the server back to this level before the next sibling. With branches A and B
        // below Plant, the path is Plant.A, back to Plant, Plant.B, back to Plant.
        const auto moveBack = [&] {
            const HRESULT back = browse.ChangeBrowsePosition(OPC_BROWSE_TO, parentIdItem);
            // A server that refuses the empty position is climbed back to its root.
            if (back == E_INVALIDARG && parentIdItem.empty()) {
                // The loop ends when the server refuses to go higher, which means the root is
                // reached.
                while (SUCCEEDED(browse.ChangeBrowsePosition(OPC_BROWSE_UP, {}))) {
                }
                return;
            }
            OpcClientOleCheck(back);
        };
        try {
            if (manager.OleCheckBrowseWithEvent(browse.ChangeBrowsePosition(OPC_BROWSE_TO, id), name)) {
                void* node = manager.BrowseNodeEvent(parent, name, id, false);
                // The handler's node becomes the parent of the next level, and the branch id its
                // position to return to.
                BrowseSingleBranch(manager, browse, full, node, id);
            }
        } catch (...) {
            // Also needed on failure, as the position lives in the server and outlasts this call.
            moveBack();
            throw;
        }
        moveBack();
    }
}

// Collects item ids depth first from the current position: a leaf X beside a branch A holding Y
// gives the id of X, then that of Y. Any failure throws, as there is no manager to report to.
void TOpcSimpleClient::GetAllItemsOf(IOPCBrowseServerAddressSpace& browse, std::vector<std::string>& list) {
    ComPtr<IEnumString> leaves;
    HRESULT hr = browse.BrowseOPCItemIDs(OPC_LEAF, {}, VT_EMPTY, 0, leaves.ReleaseAndGetAddressOf());
    OpcClientOleCheck(hr);
    // S_FALSE passes the check above; an enumerator that is empty or null then simply adds
    // nothing.
    ForEachString(leaves.Get(), [&](const std::string& name) {
        std::string id;
        OpcClientOleCheck(browse.GetItemID(&name, &id));
        list.push_back(id);
    });
    ComPtr<IEnumString> branches;
    hr = browse.BrowseOPCItemIDs(OPC_BRANCH, {}, VT_EMPTY, 0, branches.ReleaseAndGetAddressOf());
    OpcClientOleCheck(hr);
    // Gathered first, because the descent below changes the position the enumeration refers to.
    std::vector<std::string> names;
    ForEachString(branches.Get(), [&](const std::string& name) { names.push_back(name); });
    for (const std::string& name : names) {
        // Moves by relative name, one step down and one up, so each recursion must end at the
        // level where it began.
        OpcClientOleCheck(browse.ChangeBrowsePosition(OPC_BROWSE_DOWN, name));
        GetAllItemsOf(browse, list);
        OpcClientOleCheck(browse.ChangeBrowsePosition(OPC_BROWSE_UP, {}));
    }
}

// Ids are appended to the caller's list. If an error is thrown on the way, those found so far
// remain in it.
void TOpcSimpleClient::GetAllItems(std::vector<std::string>& list) {
    ServeShutdown();
    if (!FOpcServer) throw EOpcClient(OpcClientTexts::RequiresActiveServer);
    ComPtr<IOPCBrowseServerAddressSpace> browse;
    if (FAILED(FOpcServer.As(browse)) || !browse) throw EOpcClient(OpcClientTexts::NoBrowseInterface);
    OPCNAMESPACETYPE organization = OPC_NS_HIERARCHIAL;
    OpcClientOleCheck(browse->QueryOrganization(&organization));
    if (organization == OPC_NS_FLAT) {
        ComPtr<IEnumString> ids;
        OpcClientOleCheck(browse->BrowseOPCItemIDs(OPC_FLAT, {}, VT_EMPTY, 0, ids.ReleaseAndGetAddressOf()));
        ForEachString(ids.Get(), [&](const std::string& id) { list.push_back(id); });
        return;
    }
    const HRESULT moved = browse->ChangeBrowsePosition(OPC_BROWSE_TO, {});
    // A server that refuses the empty position is walked up until it reports no higher level, so
    // the collection starts at the root either way.
    if (moved == E_INVALIDARG) {
        while (SUCCEEDED(browse->ChangeBrowsePosition(OPC_BROWSE_UP, {}))) {
        }
    } else {
        OpcClientOleCheck(moved);
    }
    GetAllItemsOf(*browse, list);
}

}  // namespace orvik
