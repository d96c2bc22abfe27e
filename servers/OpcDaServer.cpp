/*
 * Serves the tags of the running configuration as OPC items and carries client writes to the
 * devices. Item IDs are turned into positions in the global tag list, and those positions serve as
 * handles until the list is cleared or rebuilt, when the run hooks renew the generation number and
 * the browse tree. A write groups its items into device tasks, waits for them up to a limit and
 * copies their results back. Client connects, disconnects and failed callbacks share one map under
 * FMarksLock, so that each client is counted down once.
 */
#include "servers/OpcDaServer.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include <fmt/printf.h>

#include "channels/ExecuteThreadUnit.h"
#include "com/Apartments.h"
#include "com/ComClasses.h"
#include "com/OpcCommon.h"
#include "core/AppRunner.h"
#include "core/AppStateUnit.h"
#include "core/Config.h"
#include "core/DevicesUnit.h"
#include "core/OPCWriteSection.h"
#include "core/SettingsUnit.h"
#include "core/TagsUnit.h"
#include "core/WriteTaskUnit.h"
#include "foundation/Dispatcher.h"
#include "foundation/LogQuote.h"
#include "foundation/Logs.h"

namespace orvik {

namespace {

std::atomic<TBaseOpcServer*> GBaseServer{nullptr};
// Kept as a plain number of milliseconds so that it can be atomic. A write reads it once, when it
// sets its deadline; a change does not reach a wait already begun.
std::atomic<std::int64_t> GWriteWaitLimitMs{OpcWriteWaitLimit.count()};

// The handle is looked up in the configuration that is current at the moment of the call, so
// callers must be ready for null, which is also the answer when there is no configuration.
TTag* TagAt(std::int32_t handle) {
    TConfiguration* config = Configuration();
    return config ? config->GetTagsList().GetItem(handle) : nullptr;
}

TTag* TagAtOrRaise(std::int32_t handle) {
    TTag* tag = TagAt(handle);
    if (!tag) throw EOpcError(OPC_E_INVALIDHANDLE);
    return tag;
}

// Gives -1 without a configuration; callers take a negative index as an unknown item.
long IndexOfItemId(const std::string& itemId) {
    TConfiguration* config = Configuration();
    return config ? config->GetTagsList().GetIndexByTagName(itemId) : -1;
}

// With the name "HMI", ClientConnect becomes "Подключение OPC клиента: HMI"; with an empty name
// the separator is left out too.
std::string WithName(const char* text, const std::string& name) {
    return name.empty() ? std::string(text) : text + std::string(OpcDaServerTexts::NameSeparator) + name;
}

// The tasks of one write call and the cancel flag they were made with. A call that gives up on its
// devices hands this over to the keeper, so a device that finishes later still finds both alive.
struct TWriteCall {
    // Declared before Tasks so that it is destroyed after them: the tasks were made with its
    // address.
    std::atomic<bool> Cancel{false};
    std::vector<std::unique_ptr<TDeviceWriteTask>> Tasks;
    // True for a call without tasks as well, so a write whose items were all refused never reaches
    // the keeper.
    bool AllReady() const {
        return std::all_of(Tasks.begin(), Tasks.end(), [](const auto& t) { return t->GetReady(); });
    }
};

std::mutex GKeptLock;
std::vector<std::shared_ptr<TWriteCall>> GKeptCalls;

// Finished calls are cleared out here and at the start of each write, not by a timer: a call given
// up on may stay in the list until the next write, even if its devices are long done.
void KeepUntilReady(std::shared_ptr<TWriteCall> call) {
    std::lock_guard g(GKeptLock);
    std::erase_if(GKeptCalls, [](const auto& c) { return c->AllReady(); });
    GKeptCalls.push_back(std::move(call));
}

void DropFinishedCalls() {
    std::lock_guard g(GKeptLock);
    std::erase_if(GKeptCalls, [](const auto& c) { return c->AllReady(); });
}

// Resolving fails for a path that does not exist, for one; the error code form reports that
// without raising, and the path is then used as given.
std::string RealPathOrSame(const std::string& path) {
    std::error_code error;
    const std::filesystem::path real = std::filesystem::canonical(path, error);
    return error ? path : real.string();
}

// Made on first use and null until initOPCDA fills it.
std::unique_ptr<OrvikServer>& ProgramServer() {
    static std::unique_ptr<OrvikServer> server;
    return server;
}

}  // namespace

std::chrono::milliseconds GetOpcWriteWaitLimit() {
    return std::chrono::milliseconds(GWriteWaitLimitMs.load());
}

void SetOpcWriteWaitLimit(std::chrono::milliseconds limit) {
    GWriteWaitLimitMs.store(limit.count());
}

TBaseOpcServer* BaseOpcServer() {
    return GBaseServer.load();
}

// The latest server made becomes the one BaseOpcServer gives out.
TBaseOpcServer::TBaseOpcServer() {
    GBaseServer.store(this);
}

TBaseOpcServer::~TBaseOpcServer() {
    // Done here because virtual calls still reach this class's overrides; in the base class's
    // destructor they no longer would.
    FreeServerItemList();
    TBaseOpcServer* self = this;
    // Clears the pointer only if it still names this server. If A was made and then B, destroying
    // A leaves B in place.
    GBaseServer.compare_exchange_strong(self, nullptr);
}

void TBaseOpcServer::UnhandledException(const std::exception& e) {
    SaveAppLog(e.what());
}

std::uint32_t TBaseOpcServer::Options() const {
    return TOpcItemServer::Options() | OptionBit(TOpcServerOption::HierarchicalBrowsing);
}

bool TBaseOpcServer::SubscribeToItem(std::int32_t itemHandle, TOpcItemUpdateEvent updateEvent) {
    TTag* tag = TagAtOrRaise(itemHandle);
    // Such a tag is read by its groups at every update instead.
    if (tag->FUpdateWithoutChanges) return false;
    tag->SetUpdateEvent(std::move(updateEvent));
    return true;
}

// Unlike subscribing, a handle that finds no tag is no error here, and nothing is raised: the list
// may already be gone when a client lets its items go.
void TBaseOpcServer::UnsubscribeToItem(std::int32_t itemHandle) {
    try {
        if (TTag* tag = TagAt(itemHandle)) tag->SetUpdateEvent({});
    } catch (...) {
    }
}

// The unknown item is dealt with before any output is written, so on an exception the caller's
// variables are unchanged. The access path is never set. The handle returned is the tag's index,
// the same number GetItemHandle gives.
std::int32_t TBaseOpcServer::GetExtendedItemInfo(const std::string& itemId, std::string&, IEUInfoPtr& euInfo,
                                                 TVarType& canonicalType, std::string& description,
                                                 TAccessRights& rights) {
    const long index = IndexOfItemId(itemId);
    TTag* tag = index < 0 ? nullptr : TagAt(static_cast<std::int32_t>(index));
    if (!tag) {
        SaveAppLog(OpcDaServerTexts::ExtendedInfoInvalid + itemId);
        // An ID that is not found gets OPC_E_INVALIDITEMID here, while CheckItemID and
        // GetItemHandle answer OPC_E_UNKNOWNITEMID.
        throw EOpcError(OPC_E_INVALIDITEMID);
    }
    switch (tag->GetVarType()) {
        case varSmallint:
        case varInteger:
        case varSingle:
        case varDouble:
        case varWord:
        case varLongWord:
        case varInt64:
            // Numeric items get analog limits of 0 to 0; the other types get no limits object at
            // all.
            euInfo = std::make_shared<TAnalogLimits>(0.0, 0.0);
            break;
        default:
            euInfo.reset();
            break;
    }
    description = tag->GetDescription();
    rights = TAccessRights{};
    rights.Add(TAccessRight::iaRead);
    // Reading is always granted here, and writing goes by GetReadOnly; ListItemIDs works its
    // rights out from GetAccessType instead.
    if (!tag->GetReadOnly()) rights.Add(TAccessRight::iaWrite);
    canonicalType = tag->GetOPCVarType();
    return static_cast<std::int32_t>(index);
}

void TBaseOpcServer::CheckItemID(const std::string& itemId) {
    if (IndexOfItemId(itemId) >= 0) return;
    SaveAppLog(OpcDaServerTexts::CheckItemIDUnknown + itemId);
    throw EOpcError(OPC_E_UNKNOWNITEMID);
}

std::int32_t TBaseOpcServer::GetItemHandle(const std::string& itemId) {
    const long index = IndexOfItemId(itemId);
    if (index >= 0) return static_cast<std::int32_t>(index);
    SaveAppLog(OpcDaServerTexts::GetItemHandleUnknown + itemId);
    throw EOpcError(OPC_E_UNKNOWNITEMID);
}

void TBaseOpcServer::ListItemIDs(TItemIdList& root) {
    // Declared outside the try so that the outer handler can name the tag the walk had reached;
    // null there means it failed before the first one.
    TTag* tag = nullptr;
    try {
        TConfiguration* config = Configuration();
        // Without a configuration the tree stays empty, which is not an error.
        if (!config) return;
        TTagsList& tags = config->GetTagsList();
        for (std::size_t i = 0; i < tags.GetCount(); ++i) {
            tag = tags.GetItem(static_cast<long>(i));
            TAccessRights rights;
            // atWrite gives write only, atRead gives read only, and any other access type gets
            // both rights.
            if (tag->GetAccessType() != TTagAccessType::atWrite) rights.Add(TAccessRight::iaRead);
            if (tag->GetAccessType() != TTagAccessType::atRead) rights.Add(TAccessRight::iaWrite);
            const std::string& description =
                tag->GetDescription().empty() ? tag->GetName() : tag->GetDescription();
            try {
                root.AddItemID(tag->GetFullName(), rights, tag->GetOPCVarType(), description, tag->FHistory,
                               IgnoreDuplicatesInListItemIds());
            } catch (const std::exception& e) {
                // One name that cannot be placed ("A.B" beside "A.B.C") leaves out that item only.
                SaveAppLog(fmt::sprintf(OpcDaServerTexts::SpaceItemErrorFormat, OpcDaServerTexts::SpaceError,
                                        e.what(), tag->GetFullName()));
            }
        }
    } catch (const std::exception& e) {
        if (tag)
            SaveAppLog(fmt::sprintf(OpcDaServerTexts::SpaceItemErrorFormat, OpcDaServerTexts::SpaceError,
                                    e.what(), tag->GetFullName()));
        else
            SaveAppLog(
                fmt::sprintf(OpcDaServerTexts::SpaceErrorFormat, OpcDaServerTexts::SpaceError, e.what()));
        // Unlike a single name that cannot be placed, a failure of the walk itself is passed on to
        // the caller after logging.
        throw;
    }
}

void TBaseOpcServer::GetItemValue(std::int32_t itemHandle, TVariant& value, std::uint16_t& quality) {
    TTag* tag = TagAtOrRaise(itemHandle);
    quality = tag->GetQuality();
    value = tag->GetValue();
}

// A device records its write's outcome as the code the item's result gives the client.
static_assert(WriteResultOf(TWriteOutcome::woRefused) == HRESULT_FROM_WIN32(ERROR_GEN_FAILURE));
static_assert(WriteResultOf(TWriteOutcome::woNoAnswer) == HRESULT_FROM_WIN32(ERROR_TIMEOUT));
static_assert(WriteResultOf(TWriteOutcome::woChannelDown) == HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED));
static_assert(WriteResultOf(TWriteOutcome::woFailed) == E_FAIL && WriteResultOf(TWriteOutcome::woOk) == S_OK);

// Works in three steps: tasks are built and queued under the write section, the call waits for
// them, then their results are copied to errors. The entries of errors are not cleared first, so
// the caller must set them to S_OK for the items to be written. S_FALSE means at least one entry
// is not S_OK, including one the caller brought along.
HRESULT TBaseOpcServer::SetItemsValues(std::span<const std::int32_t> itemHandles,
                                       std::span<const TVariant> values, std::span<HRESULT> errors,
                                       const std::atomic<bool>* cancel) {
    DropFinishedCalls();
    // The shortest span decides: with 3 handles, 2 values and 3 errors, only the first 2 items are
    // handled and the third error is left alone.
    const std::size_t count = std::min({itemHandles.size(), values.size(), errors.size()});
    // The tasks carry a flag of the call's own: the caller's may be gone before a device lets go.
    auto call = std::make_shared<TWriteCall>();
    {
        // Held only while the tasks are built and queued. It is let go at the end of this block,
        // before the wait, which can last as long as the write limit.
        TOPCWriteSectionGuard section;
        TConfiguration* config = Configuration();
        TDevice* device = nullptr;
        TDeviceWriteTask* task = nullptr;
        // Opens a new task and makes it the current one. device and task must change together,
        // since the test further down takes task to belong to device.
        auto createWriteTask = [&](TDevice* owner) {
            call->Tasks.push_back(owner->CreateWriteTask(&call->Cancel));
            task = call->Tasks.back().get();
            owner->AddWriteTask(task);
            device = owner;
        };
        for (std::size_t i = 0; i < count; ++i) {
            // Passed over with its errors entry untouched; that entry still counts towards the
            // S_FALSE at the end.
            if (itemHandles[i] == -1) continue;
            TTag* tag = TagAt(itemHandles[i]);
            if (!tag) {
                errors[i] = OPC_E_INVALIDHANDLE;
                continue;
            }
            auto* owner = dynamic_cast<TDevice*>(tag->GetOwner());
            // The owner must be a device of the configuration now running; a tag owned by anything
            // else is answered as an invalid handle.
            if (!owner || !config || config->GetDevices().IndexOf(owner) < 0) {
                errors[i] = OPC_E_INVALIDHANDLE;
            } else if (owner->GetWriteTasksCount() >= OpcMaxPendingWrites) {
                // With 31 tasks pending an item still goes through, with 32 it is refused. The
                // count is tested for each item, even one that could have joined a task this call
                // has already opened.
                errors[i] = OPC_E_WRITEQUERY;
                SaveAppLog(fmt::sprintf(OpcDaServerTexts::TooManyWrites, owner->GetName()));
            }
            // Catches the errors set just above and also one the caller had put there before the
            // call.
            if (errors[i] != S_OK) continue;
            if (GetDeviceWritesRefused()) {
                // The run's processing has ended: nothing would ever serve the task.
                errors[i] = E_FAIL;
                continue;
            }
            try {
                tag->SetWriteValue(values[i]);
            } catch (...) {
                // A value the tag does not accept costs only this item; the others go on.
                errors[i] = E_FAIL;
                continue;
            }
            if (!AppSettings().DisableWriteInfo.load()) {
                try {
                    SaveAppLog(fmt::sprintf(OpcDaServerTexts::WriteInfo, LogQuoteValue(values[i]),
                                            tag->GetFullName()));
                } catch (...) {
                    // A value without a text form is written all the same.
                }
            }
            // The device takes a system tag's write value itself.
            if (dynamic_cast<TSystemTag*>(tag)) continue;
            // On the first item device is null, so the left side is true and task is not touched.
            // A tag stands at most once in a task: handles 5, 6, 5 on one device make a task with
            // 5 and 6 and a second with 5. Only the latest task is open, so items on devices A, B,
            // A make three tasks.
            if (owner != device || task->IndexOfTag(tag) >= 0) createWriteTask(owner);
            // The item's position goes with the tag and comes back as OperationIndex, which is how
            // a result finds its errors entry.
            task->AddTag(tag, static_cast<std::uint32_t>(i));
        }
    }

    // A synchronous write runs on the main thread: it keeps serving it while it waits.
    IDispatcher* pump = cancel ? nullptr : MainDispatcher();
    // One deadline for the whole call, however many devices it writes to.
    const auto deadline = std::chrono::steady_clock::now() + GetOpcWriteWaitLimit();
    for (;;) {
        // The caller's flag is read again on each round, about every millisecond, and passed on to
        // the tasks. Canceling does not end the wait: the loop still goes on until the tasks are
        // ready or the deadline passes.
        if (cancel && cancel->load()) call->Cancel = true;
        auto waiting = std::find_if(call->Tasks.begin(), call->Tasks.end(),
                                    [](const auto& t) { return !t->GetReady(); });
        if (waiting == call->Tasks.end()) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            // Devices drop a canceled task at their next step; until then the keeper holds it.
            call->Cancel = true;
            break;
        }
        (*waiting)->WaitReady(std::chrono::milliseconds(1), pump);
    }

    bool anyFailed = false;
    for (const auto& task : call->Tasks) {
        // Read once for each task, so that all its items are judged alike even if the device
        // finishes during the copying. An unready task's own results are ignored and its items get
        // E_FAIL.
        const bool ready = task->GetReady();
        for (std::size_t k = 0; k < task->GetResultsCount(); ++k) {
            const TWriteTaskResult& result = task->GetWriteTask(k);
            if (result.OperationIndex < count) errors[result.OperationIndex] = ready ? result.Error : E_FAIL;
        }
    }
    // Comes after the copying because the move empties call. A task that got ready in between
    // needs no keeping.
    if (!call->AllReady()) KeepUntilReady(std::move(call));
    for (std::size_t i = 0; i < count; ++i)
        if (errors[i] != S_OK) anyFailed = true;
    return anyFailed ? S_FALSE : S_OK;
}

void TBaseOpcServer::OnClientConnect(TOpcClientBase& client) {
    SaveAppLog(WithName(OpcDaServerTexts::ClientConnect, client.GetClientName()));
    {
        std::lock_guard g(FMarksLock);
        // The 0 means that no failed callback has counted this client down yet.
        if (!FCountedClients.emplace(&client, 0).second) return;  // counted once
    }
    // The first client of the desktop application starts polling; in the service it only counts.
    if (!GetIsService() && OPCClientsCount() == 0) ClientStartRun();
    // Raised after the test for the first client, which relies on the count still being 0.
    IncOPCClientsCount();
}

void TBaseOpcServer::OnClientDisconnect(TOpcClientBase& client) {
    SaveAppLog(WithName(OpcDaServerTexts::ClientDisconnect, client.GetClientName()));
    bool counted = false;
    {
        std::lock_guard g(FMarksLock);
        if (auto it = FCountedClients.find(&client); it != FCountedClients.end()) {
            // A client a failed callback counted down already is not counted twice.
            counted = it->second == 0;
            FCountedClients.erase(it);
        }
    }
    if (counted) DecOPCClientsCount();
    // Tested even when this call counted nothing down. If the only client's callback failed, the
    // count already went from 1 to 0 there without stopping the run; the stop then happens here,
    // at its disconnect.
    if (!GetIsService() && OPCClientsCount() == 0) ClientStopRun();
}

void TBaseOpcServer::OnClientSetName(TOpcClientBase& client) {
    SaveAppLog(OpcDaServerTexts::ClientName + client.GetClientName());
}

void TBaseOpcServer::OnAddGroup(TOpcGroupBase& group) {
    SaveAppLog(OpcDaServerTexts::AddGroup + group.GetGroupName());
}

void TBaseOpcServer::OnRemoveGroup(TOpcGroupBase& group) {
    SaveAppLog(OpcDaServerTexts::RemoveGroup + group.GetGroupName());
}

// The tag is looked up by the item's ID and not by a kept handle, as positions change with the tag
// list. Its device is then told that the tag is in use by OPC; OnRemoveItem is the counterpart.
void TBaseOpcServer::OnAddItem(TOpcGroupItemBase& item) {
    const std::string id = item.GetItemID();
    SaveAppLog(OpcDaServerTexts::AddItem + id);
    if (TTag* tag = TagAt(static_cast<std::int32_t>(IndexOfItemId(id))))
        if (auto* device = dynamic_cast<TDevice*>(tag->GetOwner())) device->AddItemFromOPC(tag);
}

void TBaseOpcServer::OnRemoveItem(TOpcGroupItemBase& item) {
    const std::string id = item.GetItemID();
    SaveAppLog(OpcDaServerTexts::RemoveItem + id);
    if (TTag* tag = TagAt(static_cast<std::int32_t>(IndexOfItemId(id))))
        if (auto* device = dynamic_cast<TDevice*>(tag->GetOwner())) device->RemoveItemFromOPC(tag);
}

void TBaseOpcServer::GroupCallbackError(const std::exception&, TOpcGroupBase& group, bool) {
    SaveAppLog(OpcDaServerTexts::CallbackError);
    TOpcClientBase* client = group.GetClient();
    if (!client) return;
    std::uint64_t mark = 0;
    {
        std::lock_guard g(FMarksLock);
        auto it = FCountedClients.find(client);
        // Gone: its disconnect counted it down, and its groups fail while it leaves. Marked: its
        // other groups' failures count nothing more.
        if (it == FCountedClients.end() || it->second != 0) return;
        // The serial is never 0, the value for an unmarked client, and is not reused. If this
        // client gets mark 5, leaves, and a new one appears at the same address, that entry holds
        // 0 or a later mark, so the task posted below does not disconnect the newcomer.
        mark = it->second = ++FMarkSerial;
    }
    DecOPCClientsCount();
    // Never on the callback thread: the disconnect tears down what that thread belongs to. The
    // client may have left meanwhile (its disconnect takes the mark away).
    PostServerTask([this, client, mark] {
        {
            std::lock_guard g(FMarksLock);
            auto it = FCountedClients.find(client);
            if (it == FCountedClients.end() || it->second != mark) return;
        }
        // Called with FMarksLock released, because OnClientDisconnect takes the same lock and a
        // std::mutex cannot be taken twice by one thread.
        client->ForceDisconnect();
    });
}

void TBaseOpcServer::OnGlobalTagsBuilt() {
    // Goes up before the items are resolved again, so handles taken from the new list belong to
    // the new number.
    ++FHandlesGeneration;
    ClearSpace();
    ResolveServerItemsAgain();
}

void TBaseOpcServer::OnGlobalTagsClearing() {
    // Clearing and building each raise the number: from 4, a rebuild passes through 5 while there
    // is no list to rely on and ends at 6.
    ++FHandlesGeneration;
    ClearSpace();
    // An index of the old list would name another tag in the next one.
    DropServerItemHandles();
}

void InitialiseServerSecurity() {
    // COM has to be initialised on the thread before its security can be set. With EOAC_APPID the
    // first argument below is read as an AppID, which is why a GUID is passed there.
    CoInitialize();
    // Refused (RPC_E_TOO_LATE) after the client side's setting, as intended: ignored.
    CoInitializeSecurity(&CLSID_OrvikServer, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                         RPC_C_IMP_LEVEL_DEFAULT, nullptr, EOAC_APPID, nullptr);
}

void RegisterOpcDaRunHooks() {
    // The hooks ask for the server each time they run instead of capturing it, so they follow a
    // server made later and do nothing once it is gone.
    RunHooks().GlobalTagsBuilt = [] {
        if (TBaseOpcServer* server = BaseOpcServer()) server->OnGlobalTagsBuilt();
    };
    RunHooks().GlobalTagsClearing = [] {
        if (TBaseOpcServer* server = BaseOpcServer()) server->OnGlobalTagsClearing();
    };
}

void initOPCDA() {
    InitialiseServerSecurity();
    // Makes a server only if the program has no item server of any kind, so a repeated call adds
    // none. The hooks are set either way.
    if (!ProgramServer() && !HasOpcItemServer()) ProgramServer() = std::make_unique<OrvikServer>();
    RegisterOpcDaRunHooks();
}

bool IsServerRegistered(const std::string& programPath) {
    const TClassesRoot root;
    if (!root.KeyExists("AppID\\" + GUIDToString(CLSID_OrvikServer))) return false;
    const auto server = root.Read(ClassKeyName(CLSID_OrvikServer) + "\\LocalServer32");
    // A LocalServer32 value that is a symbolic link to the program still matches, since both sides
    // are resolved first. A missing value gives false.
    return server && RealPathOrSame(*server) == RealPathOrSame(programPath);
}

}  // namespace orvik
