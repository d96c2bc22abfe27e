/*
 * Keeps a connection to an OPC DA server on a thread of its own, which connects, polls the server
 * status, sends queued writes, reads the groups that have to be polled and disconnects at the end.
 * Devices enter their tags before the start, and tags with equal rate and deadband share one OPC
 * group. An incoming value goes from item index to item ID and through FItemsMap to its tags; a
 * write waits in FWaitList under its group and transaction ID until the server answers. Callbacks
 * may come on other threads, so FItemsLock, FWaitLock and FStatusLock guard those maps and the
 * last status, while Lock() guards the write operations. Where both are needed, Lock() is taken
 * before FWaitLock.
 */
#include "sources/OPCDAClientUnit.h"

#include <fmt/printf.h>

#include <algorithm>

#include "com/Apartments.h"
#include "com/ComVariants.h"
#include "core/ConfigFiles.h"
#include "core/SettingsUnit.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/Dispatcher.h"
#include "foundation/Logs.h"
#include "foundation/OSUnit.h"
#include "sources/OPCDAClientDevice.h"

namespace orvik {

namespace {

std::mutex GClientNameLock;
// Empty until MakeOPCDAClientName runs. A connection takes the name once, in its constructor, so a
// later change or clearing does not reach connections that already exist.
std::string GClientName;

// The server's UTC time stamp as the local time tags keep; zero stays zero (the tag takes now).
TDateTime ServerTimeToLocal(TDateTime utc) {
    // Zero has to be caught before the conversion, which would turn it into a real date and hide
    // that the server gave no time.
    if (utc.Value() == 0) return TDateTime(0);
    return AuxilFunctions::FileTimeToDateTime(FileTimeToUInt64(UtcDateTimeToFileTime(utc.Value())));
}

// Stores a result only if there is a task and the tag belongs to it, so callers need not check
// either. IndexOfTag gives a negative index for a tag that is not in the task.
void SetTagResult(TOPCWriteTask* task, TTag* tag, HRESULT code) {
    if (!task) return;
    const long index = task->IndexOfTag(tag);
    if (index >= 0) task->GetWriteTask(static_cast<std::size_t>(index)).Error = code;
}

const char* MessageOf(const std::exception& e) {
    return e.what();
}

}  // namespace

void MakeOPCDAClientName() {
    std::lock_guard g(GClientNameLock);
    GClientName = fmt::sprintf(OPCDAClientTexts::ClientNameFormat, GetCompName());
}

void ClearOPCDAClientName() {
    std::lock_guard g(GClientNameLock);
    GClientName.clear();
}

std::string GetOPCDAClientName() {
    // The returned copy is made while the lock is still held, so the caller gets a whole name even
    // if it is being replaced.
    std::lock_guard g(GClientNameLock);
    return GClientName;
}

// ---- the thread ----

TDAServerThread::TDAServerThread(TOPCDAServerClient* server)
    : TAuxilThread(OPCDAClientTexts::DAServerThreadName), FServer(server) {
    SetLowerPriority(true);
}

TDAServerThread::~TDAServerThread() {
    // Execute uses this object and the server, so the thread must have ended before either goes.
    StopThread();
}

void TDAServerThread::Sleep(std::uint32_t ms) {
    // Waits on the event and not on the clock alone, so that Wake can end the one-second reconnect
    // pause early when the connection is being stopped.
    FEvent.WaitFor(std::chrono::milliseconds(ms));
}

void TDAServerThread::Execute() {
    // In the multithreaded apartment, COM may deliver the server's callbacks on other threads than
    // this one, which is why the maps they use have locks.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    try {
        while (!GetTerminated()) {
            // False also means that the reconnect period has not run out yet, so this branch is
            // mostly waiting and few passes really try.
            if (!FServer->Connect()) {
                Sleep(1000);
                continue;
            }
            // A failed status request has already closed the connection. The writes in hand are
            // then finished as failed, and the next pass returns to Connect, which holds off for
            // the reconnect period.
            if (!FServer->ProcessServerStatus(true, false)) {
                FServer->FinishAllOperations(true);
                continue;
            }
            FServer->ProcessWriteCommands();
            FServer->ReadSynchData();
            Sleep(10);
        }
    } catch (...) {
        // Same order as at the normal end: the COM objects are released before COM is closed for
        // this thread. The exception then goes on to the thread's base class.
        FServer->Disconnect();
        CoUninitialize();
        throw;
    }
    FServer->Disconnect();
    CoUninitialize();
}

// ---- write operations ----

TOPCDAServerClient::TDAWriteOperation::~TDAWriteOperation() {
    // The wait list holds plain pointers to this operation's items. Removing them here means that
    // a late completion finds no entry.
    if (FOwner) FOwner->ForgetOperation(this);
}

// ---- the connection ----

TOPCDAServerClient::TOPCDAServerClient() : FDAClient(std::make_unique<TOpcSimpleClient>()) {
    FType = OPCDA;
    FDAClient->SetClientName(GetOPCDAClientName());
}

TOPCDAServerClient::~TOPCDAServerClient() {
    // The thread goes first, because it uses the members that are taken apart below.
    StopServerThread();
    {
        std::lock_guard g(FWaitLock);
        FWaitList.clear();
    }
    // Operations still listed purge their wait entries as they go: before the maps do.
    {
        // The operations are destroyed by hand while the wait list and its lock still exist, since
        // their destructors call ForgetOperation, which needs both.
        auto guard = Lock();
        FWriteOperations.reset();
    }
}

bool TOPCDAServerClient::EnableSaveLogs() {
    return AppSettings().SaveOPCDA.load();
}

std::unique_ptr<TOPCServerClient::TWriteOperation> TOPCDAServerClient::CreateWriteOperation(
    TOPCWriteTask* task) {
    // The operation gets this connection as its owner so that its destructor can remove its wait
    // entries.
    return std::make_unique<TDAWriteOperation>(task, this);
}

const TSettingsTable<TOPCServerClient>& TOPCDAServerClient::Settings() {
    using R = TSettingRows<TOPCServerClient, TOPCDAServerClient>;
    // Built at the first call and then shared: the rows name members, and the object they apply to
    // is passed to Save and Load.
    static const R::TTable table =
        R::Table(&TOPCServerClient::Settings(),
                 {
                     R::Text(OPCDAClientKeys::ProgID,
                             R::Property<&TOPCDAServerClient::GetProgID, &TOPCDAServerClient::SetProgID>())
                         .KeepsHeld(),
                     R::Bool(OPCDAClientKeys::SyncOnly, R::Field<&TOPCDAServerClient::FUseSyncOnly>(), false),
                 });
    return table;
}

void TOPCDAServerClient::SaveSettings(INode& node) {
    TOPCServerClient::SaveSettings(node);
    Settings().Save(this, node);
}

void TOPCDAServerClient::LoadSettings(const TXmlNode& node) {
    TOPCServerClient::LoadSettings(node);
    Settings().Load(this, node);
}

TServerStatus TOPCDAServerClient::GetStatus() const {
    // Returns a copy, as the server thread replaces the status while others read it.
    std::lock_guard g(FStatusLock);
    return FStatus;
}

std::size_t TOPCDAServerClient::GetWaitCount() {
    std::lock_guard g(FWaitLock);
    // Counts transactions still waiting for an answer, added up over the groups, not tags: a write
    // of five tags sent to one group counts once.
    std::size_t count = 0;
    for (const auto& [group, items] : FWaitList) count += items.size();
    return count;
}

// ---- entering the devices' groups ----

TOpcGroup* TOPCDAServerClient::FindOPCGroup(std::uint32_t updateRate, double deadBand) const {
    TOpcGroupCollection& groups = FDAClient->Groups();
    for (int i = 0; i < groups.Count(); ++i) {
        TOpcGroup* group = groups.GetGroup(i);
        // The group keeps its deadband as a float, so the wanted one is narrowed before comparing.
        // For 0.1 the float and the double differ slightly, and without the cast no group would
        // match and a new one would be added for each device group.
        if (group->GetUpdateRate() == updateRate &&
            group->GetPercentDeadband() == static_cast<float>(deadBand))
            return group;
    }
    return nullptr;
}

void TOPCDAServerClient::AddOPCGroup(const TOPCClientGroup& group,
                                     const std::vector<TOPCDAClientTag*>& tags) {
    // Without tags no OPC group is made. This also keeps the group count at zero for a connection
    // with nothing to read, which Start relies on.
    if (tags.empty()) return;
    // Device groups with the same rate and deadband end in one OPC group, even when they come from
    // different devices.
    TOpcGroup* opcGroup = FindOPCGroup(group.FUpdateRate, group.FDeadBand);
    if (!opcGroup) {
        opcGroup = FDAClient->Groups().Add();
        opcGroup->SetUpdateRate(group.FUpdateRate);
        opcGroup->SetPercentDeadband(static_cast<float>(group.FDeadBand));
        opcGroup->SetName(fmt::sprintf(OPCDAClientTexts::GroupNameFormat, FDAClient->Groups().Count()));
        // A tag's OPC index is its position in the item list. Sorting would move the items and
        // send values and writes to the wrong tags.
        opcGroup->SetSortedItemList(false);
        opcGroup->SetUseSyncOnly(FUseSyncOnly);
        MakeLogMessage(fmt::sprintf(OPCDAClientTexts::AddGroup, opcGroup->GetName()));
    }
    // Works on a copy that starts with the items already entered, so new ones are numbered after
    // them. The whole list is handed back once, at the end.
    std::vector<std::string> items = opcGroup->GetItems();
    for (TOPCDAClientTag* tag : tags) {
        try {
            const std::string& itemID = tag->GetItemID();
            // Tags with the same item share one entry. With items {A, B} and new tags for B and C,
            // the first gets index 1 and the second is appended as 2; FItemsMap then lists both
            // tags of B, so one value reaches both.
            auto found = std::find(items.begin(), items.end(), itemID);
            if (found == items.end()) {
                items.push_back(itemID);
                found = items.end() - 1;
            }
            const int index = static_cast<int>(found - items.begin());
            MakeLogMessage(fmt::sprintf(OPCDAClientTexts::AddTag, tag->GetFullName(), itemID, index,
                                        opcGroup->GetName()));
            {
                std::lock_guard g(FItemsLock);
                FItemsMap[itemID].push_back(tag);
            }
            tag->SetOPCIndex(index);
            tag->SetOPCGroup(opcGroup);
        } catch (const std::exception&) {
            SaveAppLog(
                fmt::sprintf(OPCDAClientTexts::AddTagFailed, tag->GetItemID(), opcGroup->GetName(), FName));
        }
    }
    opcGroup->SetItems(items);
}

std::vector<TOPCDAClientTag*> TOPCDAServerClient::TagsOfItem(const std::string& itemID) {
    // Gives back a copy, so callers can store values and write messages without holding the lock.
    // An unknown item gives an empty list.
    std::lock_guard g(FItemsLock);
    const auto found = FItemsMap.find(itemID);
    return found == FItemsMap.end() ? std::vector<TOPCDAClientTag*>{} : found->second;
}

// ---- run ----

bool TOPCDAServerClient::Start() {
    TOPCServerClient::Start();
    {
        std::lock_guard g(FBrowseLock);
        FBrowseManager.reset();
    }
    // Zero times make the first connection attempt and the first status request due at once.
    FLastConnectTime = 0;
    FStatusTime = 0;
    // Groups are entered by the devices, so they have to be started before the connection. With
    // none there is nothing to do, and no thread is made.
    if (FDAClient->Groups().Count() == 0) {
        MakeLogMessage(OPCDAClientTexts::EmptyConfiguration);
        return false;
    }
    // Cleared before the thread exists, because the thread uses this list without a lock.
    FSynchGroups.clear();
    FDAServerThread = std::make_unique<TDAServerThread>(this);
    FDAServerThread->Start();
    return true;
}

void TOPCDAServerClient::Stop() {
    // Without a thread nothing was run, so there are no tag links to undo.
    if (FDAServerThread) {
        // The thread has to end first: it deletes the OPC groups on its way out, and until then it
        // may still use the tag lists cleared below.
        StopServerThread();
        FSynchGroups.clear();
        std::lock_guard g(FItemsLock);
        // Their groups are gone; the devices enter them again at the next run.
        for (auto& [itemID, tags] : FItemsMap)
            for (TOPCDAClientTag* tag : tags) tag->SetOPCGroup(nullptr);
        FItemsMap.clear();
    }
    TOPCServerClient::Stop();
}

// May be called again, as Stop and the destructor both do; with the thread gone it returns at
// once.
void TOPCDAServerClient::StopServerThread() {
    if (!FDAServerThread) return;
    TDAServerThread* thread = FDAServerThread.get();
    // The flag is set before the wake-up, so a thread roused from its pause sees it at the next
    // loop test and ends.
    thread->Terminate();
    thread->Wake();
    // The thread's last calls to the program's own server travel through the main thread.
    IDispatcher* loop = MainDispatcher();
    if (loop && loop->IsMainThread())
        while (!thread->GetFinished())
            loop->WaitPumping([thread] { return thread->GetFinished(); }, std::chrono::seconds(1));
    FDAServerThread.reset();
}

bool TOPCDAServerClient::Connect() {
    const std::uint64_t now = NowAsInt64();
    if (FDAClient->GetOpcServer()) {
        // Renewed on each pass while connected. After a loss the full reconnect period is
        // therefore counted from the last good pass and not from the first connection.
        FLastConnectTime = now;
        return true;
    }
    if (now - FLastConnectTime < FReconnectPeriod) return false;
    // Set before the attempt, so a failed one also waits for the whole period before it is
    // repeated.
    FLastConnectTime = now;
    TOpcGroupCollection& groups = FDAClient->Groups();
    for (int i = 0; i < groups.Count(); ++i) {
        TOpcGroup* group = groups.GetGroup(i);
        // A zero stamp makes a polled group due at the first read after connecting.
        group->SetUpdateTimestamp(0);
        group->SetActive(true);
        // The handlers are set before the connection is opened, since the server may send first
        // values while that call is still running.
        group->SetOnDataChange(
            [this](TOpcGroup* sender, int index, const TVariant& value, std::uint16_t quality,
                   TDateTime stamp) { OnOPCDataChangeEvent(sender, index, value, quality, stamp); });
        group->SetOnMultiWriteComplete([this](TOpcGroup* sender, DWORD transID, DWORD,
                                              std::span<const OPCHANDLE> clientItems,
                                              std::span<const HRESULT> errors) {
            OnWriteCompleteEvent(sender, transID, clientItems, errors);
        });
    }
    try {
        SetConnected(true);
        // Opening may end without an exception and still leave the client inactive, so the state
        // is what decides.
        if (!FConnected.load()) return false;
        CheckAddGroupsResult();
        MakeLogMessage(OPCDAClientTexts::Connected);
        return true;
    } catch (const std::exception& e) {
        MakeLogMessage(fmt::sprintf(OPCDAClientTexts::ConnectFailed, MessageOf(e)));
        try {
            FDAClient->SetActive(false);
        } catch (...) {
            // Whatever is left of the connection goes.
        }
        // Takes the state from the client, in case closing it failed as well.
        FConnected = FDAClient->GetActive();
        return false;
    }
}

// FConnected follows what the client reports, whether the call succeeded or threw. The exception
// is passed on, so callers that only want to disconnect catch it themselves.
void TOPCDAServerClient::SetConnected(bool value) {
    try {
        FDAClient->SetActive(value);
    } catch (...) {
        FConnected = FDAClient->GetActive();
        throw;
    }
    FConnected = FDAClient->GetActive();
}

// Runs after a successful connect. It picks the groups ReadSynchData has to poll and logs the
// items the server refused; a refused item does not end the connection.
void TOPCDAServerClient::CheckAddGroupsResult() {
    FSynchGroups.clear();
    TOpcGroupCollection& groups = FDAClient->Groups();
    for (int i = 0; i < groups.Count(); ++i) {
        TOpcGroup* group = groups.GetGroup(i);
        try {
            if (group->GetDataAccessType() == TOpcDataAccessType::opcDA1) FSynchGroups.push_back(group);
        } catch (const std::exception&) {
            // A group that did not connect is not read.
        }
        const int count = group->ItemInfoCount();
        for (int index = 0; index < count; ++index) {
            try {
                const TItemInfo info = group->GetItemInfo(index);
                if (info.LastResult == S_OK) continue;
                // One item may serve several tags, and the message names each of them.
                for (TOPCDAClientTag* tag : TagsOfItem(info.ItemID))
                    MakeLogMessage(fmt::sprintf(OPCDAClientTexts::ItemRefused, tag->GetFullName()) +
                                   OpcErrorToCodeStr(info.LastResult));
            } catch (const std::exception&) {
                // The next item.
            }
        }
    }
}

// Returns false just when the request failed, and by then the connection has been closed. A
// request that is not due yet counts as success. takeLock is false for a caller that already holds
// Lock(), and force ignores the period.
bool TOPCDAServerClient::ProcessServerStatus(bool takeLock, bool force) {
    const std::uint64_t now = NowAsInt64();
    if (!force && now - FStatusTime < StatusPeriod) return true;
    // Also set by forced requests, so these put off the next periodic one.
    FStatusTime = now;
    try {
        ICritSection guard;
        if (takeLock) guard = Lock();
        // The server is asked before FStatusLock is taken, so a slow answer does not hold up
        // readers of the last status.
        TServerStatus status = FDAClient->GetServerStatus();
        std::lock_guard g(FStatusLock);
        FStatus = std::move(status);
        return true;
    } catch (const std::exception& e) {
        MakeLogMessage(fmt::sprintf(OPCDAClientTexts::StatusFailed, MessageOf(e)));
        try {
            SetConnected(false);
        } catch (...) {
            // Disconnected however it went.
        }
        return false;
    }
}

void TOPCDAServerClient::Disconnect() {
    try {
        SetConnected(false);
    } catch (...) {
        // The server may be gone.
    }
    FConnected = false;
    {
        // Their groups go now.
        std::lock_guard g(FWaitLock);
        FWaitList.clear();
    }
    FSynchGroups.clear();
    TOpcGroupCollection& groups = FDAClient->Groups();
    // Deletes from the end. If a deletion fails the loop stops, as the count would not fall and it
    // would run without end.
    while (groups.Count() > 0) {
        try {
            groups.Delete(groups.Count() - 1);
        } catch (...) {
            break;
        }
    }
}

// ---- writes ----

bool TOPCDAServerClient::IsOperationReady(TWriteOperation* operation) {
    // A completion on another thread changes the same wait list, so readiness is read under its
    // lock.
    std::lock_guard g(FWaitLock);
    return operation->GetReady();
}

// The caller must hold FWaitLock. The operation owns the item and the connection's list merely
// points to it, so the pointer goes first and then the item is freed. The caller must not use the
// item afterwards.
void TOPCDAServerClient::RemoveWaitItemLocked(TOpcGroup* group, TDAWriteItem* item) {
    const auto byGroup = FWaitList.find(group);
    if (byGroup != FWaitList.end()) {
        std::erase_if(byGroup->second, [item](const auto& entry) { return entry.second == item; });
        if (byGroup->second.empty()) FWaitList.erase(byGroup);
    }
    if (TWriteOperation* operation = item->GetParent())
        std::erase_if(operation->FWaitList, [item](const auto& owned) { return owned.get() == item; });
}

void TOPCDAServerClient::ForgetOperation(TWriteOperation* operation) {
    std::lock_guard g(FWaitLock);
    // Looks through all groups, as one operation may have a transaction in several of them.
    // Pointers are removed before the items they point to, and a group without entries is dropped.
    for (auto byGroup = FWaitList.begin(); byGroup != FWaitList.end();) {
        std::erase_if(byGroup->second,
                      [operation](const auto& entry) { return entry.second->FParent == operation; });
        byGroup = byGroup->second.empty() ? FWaitList.erase(byGroup) : std::next(byGroup);
    }
    operation->FWaitList.clear();
}

void TOPCDAServerClient::FinishAllOperations(bool needLock) {
    ICritSection guard;
    if (needLock) guard = Lock();
    {
        // A completion that comes now finds nothing, so the failed results stay.
        std::lock_guard g(FWaitLock);
        FWaitList.clear();
    }
    // Passes false because the lock is already held, either by this method or by its caller.
    TOPCServerClient::FinishAllOperations(false);
}

// Works through the queue from the front and stops at the first task still waiting for an answer,
// so tasks are sent in the order they were queued.
void TOPCDAServerClient::ProcessWriteCommands() {
    ICritSection guard;
    // If someone else holds the lock, the writes wait for the next pass and the thread goes on
    // reading meanwhile.
    if (!TryLock(guard)) return;
    // The server is asked whatever the period says, so that writes are not sent over a connection
    // that has already gone. The lock is held here, hence the false.
    if (!ProcessServerStatus(false, true)) {
        FinishAllOperations(false);
        return;
    }
    while (FWriteOperations && !FWriteOperations->empty()) {
        TWriteOperation* operation = FWriteOperations->front().get();
        TOPCWriteTask* task = operation->FWriteTask;
        // Frees the operation first, which also removes its wait entries, and then reports the
        // task as finished. The operation pointer must not be used after this; the task pointer
        // was taken before.
        const auto finish = [&] {
            FWriteOperations->erase(FWriteOperations->begin());
            if (task) task->SetTaskState(otsFinished);
        };
        try {
            if (!task) {
                FWriteOperations->erase(FWriteOperations->begin());
                continue;
            }
            if (task->GetTaskState() == otsInProcess) {
                // Sent on an earlier pass and not answered yet. The task stays at the front and is
                // looked at again on the next pass.
                if (!IsOperationReady(operation)) return;
                finish();
                continue;
            }
            task->SetTaskState(otsInProcess);
            // Tags by OPC group, in the task's order within each group.
            std::vector<std::pair<TOpcGroup*, std::vector<TOPCDAClientTag*>>> callbacks, synchronous;
            const auto enter = [](auto& groups, TOpcGroup* group, TOPCDAClientTag* tag) {
                auto found = std::find_if(groups.begin(), groups.end(),
                                          [group](const auto& g) { return g.first == group; });
                if (found == groups.end()) {
                    groups.emplace_back(group, std::vector<TOPCDAClientTag*>{});
                    found = groups.end() - 1;
                }
                found->second.push_back(tag);
            };
            TTagsList& tags = task->GetTags();
            for (std::size_t i = 0; i < tags.GetCount(); ++i) {
                TTag* tag = tags.GetItem(static_cast<long>(i));
                auto* daTag = dynamic_cast<TOPCDAClientTag*>(tag);
                TOpcGroup* group = daTag ? daTag->GetOPCGroup() : nullptr;
                if (!group) {
                    // A tag that was not entered into any OPC group fails alone; the other tags of
                    // the task are still written.
                    SetErrorForTag(operation, tag);
                    continue;
                }
                // Groups of the older kind are written with calls that give their results at once;
                // the others answer through OnWriteCompleteEvent.
                if (group->GetDataAccessType() == TOpcDataAccessType::opcDA1)
                    enter(synchronous, group, daTag);
                else
                    enter(callbacks, group, daTag);
            }
            ExecuteSyncWrite(operation, synchronous);
            ExecuteAsyncWrite(operation, callbacks);
            // A task with nothing left to wait for ends in this same pass. Otherwise it stays at
            // the front, marked as in process.
            if (!IsOperationReady(operation)) return;
            finish();
        } catch (const std::exception& e) {
            MakeLogMessage(fmt::sprintf(OPCDAClientTexts::PrepareWriteFailed, MessageOf(e)));
            // The wait entries go before the failure is stored, so a completion that comes late
            // cannot overwrite it.
            ForgetOperation(operation);
            if (task) task->SetResultForAll(HR_E_FAIL);
            finish();
        }
    }
}

void TOPCDAServerClient::ExecuteSyncWrite(
    TWriteOperation* operation,
    const std::vector<std::pair<TOpcGroup*, std::vector<TOPCDAClientTag*>>>& groups) {
    for (const auto& [group, tags] : groups) {
        try {
            // Writes are collected between BeginUpdate and EndUpdate, and the item results are
            // read after the batch is closed.
            group->BeginUpdate();
            std::vector<TOPCDAClientTag*> collected;
            for (TOPCDAClientTag* tag : tags) {
                try {
                    group->SyncWriteItem(tag->GetOPCIndex(), tag->GetWriteValue());
                    // Just the tags taken into the batch are asked for a result later; those
                    // refused here already have their error.
                    collected.push_back(tag);
                } catch (const std::exception& e) {
                    MakeLogMessage(
                        fmt::sprintf(OPCDAClientTexts::WriteTagFailed, tag->GetFullName(), MessageOf(e)));
                    SetErrorForTag(operation, tag);
                }
            }
            group->EndUpdate();
            for (TOPCDAClientTag* tag : collected)
                SetTagResult(operation->FWriteTask, tag, group->GetItemLastResult(tag->GetOPCIndex()));
        } catch (const std::exception&) {
            // An error outside the single items fails this whole group, and the loop goes on with
            // the next one.
            for (TOPCDAClientTag* tag : tags) SetErrorForTag(operation, tag);
        }
    }
}

void TOPCDAServerClient::ExecuteAsyncWrite(
    TWriteOperation* operation,
    const std::vector<std::pair<TOpcGroup*, std::vector<TOPCDAClientTag*>>>& groups) {
    TOPCWriteTask* task = operation->FWriteTask;
    for (const auto& [group, tags] : groups) {
        // Stays null until the item has been entered in the wait list, which tells the error path
        // whether there is an entry to remove.
        TDAWriteItem* pending = nullptr;
        try {
            auto item = std::make_unique<TDAWriteItem>(operation);
            group->AsyncBeginUpdate();
            for (TOPCDAClientTag* tag : tags) {
                try {
                    group->ASyncWriteItem(tag->GetOPCIndex(), tag->GetWriteValue());
                    item->FIndexTags.emplace_back(tag->GetOPCIndex(), tag);
                } catch (const std::exception& e) {
                    MakeLogMessage(
                        fmt::sprintf(OPCDAClientTexts::WriteTagFailed, tag->GetFullName(), MessageOf(e)));
                    SetErrorForTag(operation, tag);
                }
            }
            if (item->FIndexTags.empty()) {
                group->AsyncEndUpdate();  // nothing was collected: nothing is sent
                continue;
            }
            // Entered before the write goes out: its completion may come before the call returns.
            // Only this thread sends on the group, so the next transaction ID is known.
            const DWORD transID = group->GetLastTransID() + 1;
            {
                std::lock_guard g(FWaitLock);
                item->FTransactionID = transID;
                // Marks that this method still uses the item. A completion that comes meanwhile
                // stores its results and sets FCompleted, but leaves removing the item to the code
                // below.
                item->FSending = true;
                pending = item.get();
                operation->FWaitList.push_back(std::move(item));
                FWaitList[group][transID] = pending;
            }
            // Sent without holding FWaitLock, because a completion may run during this call and
            // needs that lock.
            group->AsyncEndUpdate();
            std::lock_guard g(FWaitLock);
            pending->FCancelID = group->GetLastCancelID();
            pending->FSending = false;
            // Items the call itself refused get no completion: they end here with its code.
            std::erase_if(pending->FIndexTags, [&](const std::pair<int, TTag*>& entry) {
                const HRESULT result = group->GetItemLastResult(entry.first);
                if (SUCCEEDED(result)) return false;
                SetTagResult(task, entry.second, result);
                return true;
            });
            // The item ends here if its completion has already come or if no tag is left to wait
            // for. Say tags 0, 1 and 2 were sent, the call refused 2 and the completion reported
            // just 0: tag 1 is still listed and gets HR_E_FAIL.
            if (pending->FCompleted || pending->FIndexTags.empty()) {
                for (const auto& [index, tag] : pending->FIndexTags) SetTagResult(task, tag, HR_E_FAIL);
                RemoveWaitItemLocked(group, pending);
            }
        } catch (const std::exception&) {
            for (TOPCDAClientTag* tag : tags) SetErrorForTag(operation, tag);
            if (pending) {
                std::lock_guard g(FWaitLock);
                // Takes the entry back, so the operation does not wait for an answer to a write
                // that failed.
                RemoveWaitItemLocked(group, pending);
            }
        }
    }
}

void TOPCDAServerClient::OnWriteCompleteEvent(TOpcGroup* sender, DWORD transID,
                                              std::span<const OPCHANDLE> clientItems,
                                              std::span<const HRESULT> errors) {
    // Held for the whole method, so the sender cannot remove the item while its results are being
    // stored. A transaction that is not listed, for example because the operations were finished
    // meanwhile, is ignored.
    std::lock_guard g(FWaitLock);
    const auto byGroup = FWaitList.find(sender);
    if (byGroup == FWaitList.end()) return;
    const auto found = byGroup->second.find(transID);
    if (found == byGroup->second.end()) return;
    TDAWriteItem* item = found->second;
    TOPCWriteTask* task = item->GetParent() ? item->GetParent()->FWriteTask : nullptr;
    for (std::size_t i = 0; i < clientItems.size(); ++i) {
        // An empty error list means that all items succeeded. In a shorter list the missing ones
        // count as failed: with three items and two codes, the third gets E_FAIL.
        const HRESULT code = errors.empty() ? S_OK : i < errors.size() ? errors[i] : E_FAIL;
        std::erase_if(item->FIndexTags, [&](const std::pair<int, TTag*>& entry) {
            // The client handle is the tag's OPC index. Answered tags are taken off the list, so
            // whatever remains had no answer.
            if (static_cast<OPCHANDLE>(entry.first) != clientItems[i]) return false;
            SetTagResult(task, entry.second, code);
            return true;
        });
    }
    // Still being sent: the sender ends it once it has seen what the call refused.
    if (item->FSending) {
        item->FCompleted = true;
        return;
    }
    // Tags the completion did not mention are failed, or the operation would never become ready.
    for (const auto& [index, tag] : item->FIndexTags) SetTagResult(task, tag, HR_E_FAIL);
    RemoveWaitItemLocked(sender, item);
}

// ---- values ----

void TOPCDAServerClient::OnOPCDataChangeEvent(TOpcGroup* sender, int itemIndex, const TVariant& value,
                                              std::uint16_t quality, TDateTime timestamp) {
    const std::vector<std::string>& items = sender->GetItems();
    // The index comes from the callback and is checked before it is used to find the item ID.
    if (itemIndex < 0 || static_cast<std::size_t>(itemIndex) >= items.size()) return;
    const TDateTime local = ServerTimeToLocal(timestamp);
    for (TOPCDAClientTag* tag : TagsOfItem(items[static_cast<std::size_t>(itemIndex)])) {
        try {
            // Each tag has its own error handling, so one that cannot take the value does not keep
            // it from the others of the same item.
            tag->SetVQT(value, quality, local);
        } catch (const std::exception& e) {
            MakeLogMessage(fmt::sprintf(OPCDAClientTexts::UpdateTagFailed, tag->GetFullName(), MessageOf(e)));
        }
    }
}

void TOPCDAServerClient::ReadSynchData() {
    for (TOpcGroup* group : FSynchGroups) {
        const auto now = static_cast<std::int64_t>(NowAsInt64());
        // With a rate of 500 and a last read at 10000, the group is skipped at 10400 and read at
        // 10500. The zero stamp set by Connect makes it due straight away.
        if (now - group->GetUpdateTimestamp() < static_cast<std::int64_t>(group->GetUpdateRate())) continue;
        try {
            const int count = group->ItemInfoCount();
            for (int index = 0; index < count; ++index) {
                try {
                    const std::vector<TOPCDAClientTag*> tags = TagsOfItem(group->GetItemID(index));
                    // An item without tags is not read from the server.
                    if (tags.empty()) continue;
                    TVariant value = TVariant::Null();
                    std::uint16_t quality = 0;
                    TDateTime stamp = TDateTime::Now();
                    try {
                        value = group->SyncReadItem(index);
                        quality = group->GetItemQuality(index);
                        stamp = ServerTimeToLocal(group->GetItemTimestamp(index));
                    } catch (const std::exception&) {
                        // All three are set again, because the failure may have come after the
                        // value was already read. The tags then show null with quality 0 and not a
                        // value with a wrong quality.
                        value = TVariant::Null();
                        quality = 0;
                        stamp = TDateTime::Now();
                    }
                    for (TOPCDAClientTag* tag : tags) {
                        try {
                            tag->SetVQT(value, quality, stamp);
                        } catch (const std::exception&) {
                            // The next tag.
                        }
                    }
                } catch (const std::exception&) {
                    // The next item.
                }
            }
        } catch (const std::exception&) {
            // The group is read again at its next turn.
        }
        // Set after the read and also after a failed one. A group in trouble is thus retried at
        // its own rate and not on each pass of the thread.
        group->SetUpdateTimestamp(static_cast<std::int64_t>(NowAsInt64()));
    }
}

// ---- browsing ----

std::shared_ptr<TBrowseManager> TOPCDAServerClient::MakeBrowseManager() {
    std::lock_guard g(FBrowseLock);
    // One manager serves the browses until the next Start and is reset before each. It is shared,
    // so a browse in progress keeps it alive even if Start drops it here.
    if (!FBrowseManager)
        FBrowseManager = std::make_shared<TBrowseManager>(
            [this](void* parent, const std::string& browseID, const std::string& itemID, bool leaf) {
                return BrowseNodeEvent(parent, browseID, itemID, leaf);
            },
            [this](const std::string& message) { MakeLogMessage(message); });
    FBrowseManager->Reset();
    return FBrowseManager;
}

bool TOPCDAServerClient::BrowseOPCServer(TOPCItemsGroup* parent, bool force, bool full,
                                         const std::string& position) {
    if (FOPCSpace) {
        // A tree read level by level lacks its lower branches, so the first request for full depth
        // has to read again. Otherwise an existing tree is returned without asking the server,
        // unless force is set.
        if (full && !FWasFull) force = true;
        if (!force) return true;
        if (!parent) {
            // The top read again starts the tree over: added to the old one, its branches would be
            // listed twice.
            ClearSpace();
        } else if (full) {
            // Below a branch only that branch starts over: the space owns it.
            parent->FItems.clear();
            parent->FGroups.clear();
        }
    } else {
        FOPCSpace = std::make_unique<std::vector<std::unique_ptr<TOPCItemsGroup>>>();
    }
    const std::shared_ptr<TBrowseManager> manager = MakeBrowseManager();
    if (full) FWasFull = true;
    BrowseActive(*manager, [&] {
        FBrowseWhole = full;
        FDAClient->BrowseItems(*manager, parent, position, full);
    });
    return true;
}

bool TOPCDAServerClient::BrowseOPCServerRecursive(TOPCItemsGroup* parent, const std::string& position) {
    // The tree must exist before a browse starts, as BrowseNodeEvent adds top-level nodes to it.
    // Without a parent this is all the method does.
    if (!FOPCSpace) FOPCSpace = std::make_unique<std::vector<std::unique_ptr<TOPCItemsGroup>>>();
    if (!parent) return true;
    const std::shared_ptr<TBrowseManager> manager = MakeBrowseManager();
    BrowseActive(*manager, [&] {
        FBrowseWhole = true;
        // Reading the parent to full depth marks the branches it creates as read, so the loop
        // below passes over them. If the parent was read before, the loop fills in just the
        // branches that are still unread.
        if (!parent->FReaden) {
            FDAClient->BrowseItems(*manager, parent, position, true);
            parent->FReaden = true;
        }
        for (const auto& group : parent->FGroups) {
            if (manager->GetCanceled()) break;
            if (group->FReaden) continue;
            FDAClient->BrowseItems(*manager, group.get(), group->GetFullPath(), true);
            // Set after the browse, so a branch whose reading threw an exception is tried again
            // next time.
            group->FReaden = true;
        }
    });
    return true;
}

void TOPCDAServerClient::BrowseActive(const TBrowseManager& manager, const std::function<void()>& browse) {
    try {
        // The client is active just for the browse and is switched off again on success and on
        // failure.
        FDAClient->SetActive(true);
        browse();
    } catch (...) {
        try {
            FDAClient->SetActive(false);
        } catch (...) {
            // The browse's own error is the one reported.
        }
        throw;
    }
    FDAClient->SetActive(false);
    // A cancelled browse leaves a partial tree, which later calls would take for a complete one,
    // so it is dropped.
    if (manager.GetCanceled()) ClearSpace();
}

void TOPCDAServerClient::CancelBrowse() {
    std::lock_guard g(FBrowseLock);
    // The lock guards the pointer, which Start may drop at the same time. If no browse has been
    // made since then, there is nothing to cancel.
    if (FBrowseManager) FBrowseManager->Cancel();
}

TOPCItemsGroup* TOPCDAServerClient::GetGroupByBrowseId(const std::string& browseID) const {
    if (!FOPCSpace) return nullptr;
    // Looks at the top level only, which is enough to find the root group that holds items without
    // a branch.
    for (const auto& group : *FOPCSpace)
        if (group->FBrowseID == browseID) return group.get();
    return nullptr;
}

void* TOPCDAServerClient::BrowseNodeEvent(void* parent, const std::string& browseID,
                                          const std::string& itemID, bool leaf) {
    // The browse passes nodes as untyped pointers. The parent must be a group, as this cast checks
    // nothing.
    auto* parentGroup = static_cast<TOPCItemsGroup*>(parent);
    if (!leaf) {
        MakeLogMessage(fmt::sprintf(OPCDAClientTexts::BrowseBranch, browseID, itemID));
        auto made = std::make_unique<TOPCDAItemsGroup>(browseID, itemID, GetDelimiter(), parentGroup);
        // A branch a whole-depth browse made already holds everything below it: read again, it
        // would list its contents twice.
        made->FReaden = FWasFull || FBrowseWhole;
        if (parentGroup) return parentGroup->AddGroup(std::move(made));
        FOPCSpace->push_back(std::move(made));
        return FOPCSpace->back().get();
    }
    MakeLogMessage(fmt::sprintf(OPCDAClientTexts::BrowseLeaf, browseID, itemID));
    if (!parentGroup) {
        // Items at the top of the server have no branch to hang on, so they are put in a root
        // group that is made when the first one comes.
        parentGroup = GetGroupByBrowseId(OPCDAClientTexts::RootBrowseId);
        if (!parentGroup) {
            FOPCSpace->push_back(std::make_unique<TOPCDAItemsGroup>(OPCDAClientTexts::RootBrowseId, "",
                                                                    GetDelimiter(), nullptr));
            parentGroup = FOPCSpace->back().get();
        }
    }
    TItemProperties properties;
    try {
        properties = FDAClient->GetItemProperties(itemID);
    } catch (const std::exception& e) {
        MakeLogMessage(fmt::sprintf(OPCDAClientTexts::PropertiesFailed, itemID, MessageOf(e)));
        // An item whose properties cannot be read is left out of the tree, and the browse goes on.
        return nullptr;
    }
    TVarType type = varWord;
    bool known = false;
    TTagAccessType access = TTagAccessType::atFull;
    std::string description;
    for (const TItemProperty& property : properties) {
        try {
            switch (property.ID) {
                case 1:
                    type = static_cast<TVarType>(property.Value.AsInteger());
                    known = TTag::IsSupportedType(type);
                    break;
                case 2:
                    // The value's own type is used just where property 1 has set the type to 0;
                    // the initial varWord also skips this case. With type 0 and a double value the
                    // item becomes a double, and with a null value it falls back to varWord with a
                    // message.
                    if (type != 0) break;
                    if (!property.Value.IsEmpty() && !property.Value.IsNull() &&
                        TTag::IsSupportedType(property.Value.Type())) {
                        type = property.Value.Type();
                    } else {
                        MakeLogMessage(fmt::sprintf(OPCDAClientTexts::UnknownType, itemID));
                        type = varWord;
                    }
                    known = true;
                    break;
                case 5:
                    switch (property.Value.AsInteger()) {
                        case 1:
                            access = TTagAccessType::atRead;
                            break;
                        case 2:
                            access = TTagAccessType::atWrite;
                            break;
                        default:
                            access = TTagAccessType::atFull;
                    }
                    break;
                case 101:
                    description = property.Value.AsString();
                    break;
                default:
                    break;
            }
        } catch (const std::exception& e) {
            // A property that cannot be converted is logged and passed over; what the others gave
            // is kept.
            MakeLogMessage(fmt::sprintf(OPCDAClientTexts::PropertyFailed, itemID, property.ID, MessageOf(e)));
        }
    }
    // With no supported type found, the item is still listed, with type 0. A tag of type 0 takes
    // its type from the first value it gets.
    if (!known) {
        MakeLogMessage(fmt::sprintf(OPCDAClientTexts::NoType, itemID));
        type = 0;
    }
    return parentGroup->AddItem(std::make_unique<TOPCDAItem>(browseID, itemID, description, type, access));
}

void RegisterOPCDAClient() {
    // Makes connections of this kind available to the code that creates them by type. A later call
    // with another creator replaces this one.
    SetOPCServerClientCreator(TOPCServerClient::OPCDA, [] { return std::make_unique<TOPCDAServerClient>(); });
}

}  // namespace orvik
