/*
 * Implements the client side of OPC connections: write tasks with their pending operations, the
 * tree of a browsed address space, a log that drops repeats, and the list that owns the
 * connections. A write enters through AddWriteOperation, which keeps the operation made by
 * PrepareOperation until FinishWriteTask ends the task and drops it. The container of operations
 * exists only between Start and Stop, and a write arriving outside that time is finished as
 * failed. The list finds connections through a GUID index that has to match their positions.
 */
#include "core/OpcClientCore.h"

#include "foundation/AuxilFunctions.h"
#include "foundation/Exceptions.h"
#include "foundation/Logs.h"

namespace orvik {

// ---- the write task ----

TOPCTaskState TOPCWriteTask::GetTaskState() {
    auto guard = Lock();
    return FTaskState;
}

void TOPCWriteTask::SetTaskState(TOPCTaskState value) {
    auto guard = Lock();
    FTaskState = value;
}

void TOPCWriteTask::Finish(bool fail) {
    // The base runs first, while the tag list is still filled.
    TDeviceWriteTask::Finish(fail);
    GetTags().Clear();
}

// ---- the browsed address space ----

TOPCItem::TOPCItem(std::string browseID, std::string itemID, std::string description, std::uint16_t dataType,
                   TTagAccessType access)
    : FBrowseID(std::move(browseID)),
      FItemID(std::move(itemID)),
      FDataType(dataType),
      FDescription(std::move(description)),
      FAccessType(access) {}

TOPCItemsGroup::TOPCItemsGroup(std::string browseID, std::string delimiter, TOPCItemsGroup* parent)
    : FDelimiter(std::move(delimiter)), FBrowseID(std::move(browseID)), FParentGroup(parent) {}

TOPCItemsGroup* TOPCItemsGroup::AddGroup(std::unique_ptr<TOPCItemsGroup> group) {
    // The returned pointer stays good when FGroups grows, because the vector moves only the owning
    // pointers and not the groups.
    FGroups.push_back(std::move(group));
    return FGroups.back().get();
}

TOPCItem* TOPCItemsGroup::AddItem(std::unique_ptr<TOPCItem> item) {
    FItems.push_back(std::move(item));
    return FItems.back().get();
}

std::string TOPCItemsGroup::GetFullPath() const {
    // Climbs to the top by recursion and joins on the way back, each step with the child's own
    // delimiter: A, then B with "." and C with "/", gives "A.B/C".
    return FParentGroup ? FParentGroup->GetFullPath() + FDelimiter + FBrowseID : FBrowseID;
}

TOPCItemsGroup* TOPCItemsGroup::GetGroupByBrowseId(const std::string& browseID) const {
    for (const auto& group : FGroups)
        if (group->FBrowseID == browseID) return group.get();
    return nullptr;
}

// ---- one connection ----

TOPCServerClient::TOPCServerClient() : FBuffLogSource(std::make_shared<TLogsSource>(FName)) {
    // The initialiser above reads FName, so FName must stay declared ahead of FBuffLogSource:
    // members are built in declaration order.
    AllLogsAddSource(FBuffLogSource);
}

TOPCServerClient::~TOPCServerClient() {
    AllLogsRemoveSource(FBuffLogSource);
}

void TOPCServerClient::Assign(const TUniqueObject& source) {
    TUniqueObject::Assign(source);
    const auto* s = dynamic_cast<const TOPCServerClient*>(&source);
    if (!s) return;
    GetSettingsTable().CopyShared(this, s->GetSettingsTable(), s);
}

ILogRecordPtr TOPCServerClient::CreateLogRecord(const std::string& text) {
    if (FType == OPCUA) return std::make_shared<TOPCUALogRecord>(FName, TDateTime(0), text);
    return std::make_shared<TOPCDALogRecord>(FName, TDateTime(0), text);
}

std::unique_ptr<TOPCServerClient::TWriteOperation> TOPCServerClient::CreateWriteOperation(
    TOPCWriteTask* task) {
    return std::make_unique<TWriteOperation>(task);
}

// This base form sends nothing; it only wraps the task and marks it active.
std::unique_ptr<TOPCServerClient::TWriteOperation> TOPCServerClient::PrepareOperation(TOPCWriteTask* task) {
    auto operation = CreateWriteOperation(task);
    task->SetTaskState(otsActive);
    return operation;
}

namespace {
// Counts characters and not bytes, so a delimiter such as "é", two bytes in UTF-8, still counts as
// one.
std::size_t CodePointCount(std::string_view text) {
    std::size_t count = 0, pos = 0;
    while (pos < text.size()) {
        NextUtf8CodePoint(text, pos);
        ++count;
    }
    return count;
}

// Browse paths are split on one character: anything else stored becomes the dot.
void SetDelimiterOrDot(TOPCServerClient& client, const std::string& value) {
    // An empty text counts 0 and "::" counts 2, so both become the dot.
    client.SetDelimiter(CodePointCount(value) == 1 ? value : OpcClientKeys::DefaultDelimiter);
}
}  // namespace

const TSettingsTable<TOPCServerClient>& TOPCServerClient::Settings() {
    using R = TSettingRows<TOPCServerClient>;
    namespace K = OpcClientKeys;
    // A key the file lacks keeps what the connection holds (its kind's own defaults).
    static const R::TTable table = R::Table(
        nullptr,
        {
            R::Text(K::Name, R::Field<&TOPCServerClient::FName>()).KeepsHeld().Names(TNameKind::nkOPCServer),
            R::Text(K::Host, R::Property<&TOPCServerClient::GetHost, &TOPCServerClient::SetHost>())
                .KeepsHeld(),
            R::Text(K::Description, R::Field<&TOPCServerClient::FDescription>()).KeepsHeld(),
            R::Text(K::Delimiter,
                    R::Via<std::string, [](const TOPCServerClient& c) { return c.GetDelimiter(); },
                           SetDelimiterOrDot>(),
                    K::DefaultDelimiter)
                .KeepsHeld()
                .Longest(1),
        });
    return table;
}

void TOPCServerClient::SaveSettings(INode& node) {
    Settings().Save(this, node);
}

void TOPCServerClient::LoadSettings(const TXmlNode& node) {
    Settings().Load(this, node);
}

bool TOPCServerClient::Start() {
    {
        // Forgetting the last text lets the first message of a new run through even if it repeats
        // the previous run's. The inner scope frees the log lock before the operations lock is
        // taken.
        std::lock_guard guard(FLogLock);
        FLastLog.clear();
        FLogTime = 0;
    }
    auto guard = Lock();
    FWriteOperations = std::make_unique<std::vector<std::unique_ptr<TWriteOperation>>>();
    return true;
}

void TOPCServerClient::Stop() {
    // Pending operations are dropped here without their tasks being finished, and
    // FinishAllOperations finds nothing afterwards, so it has to run before this.
    auto guard = Lock();
    FWriteOperations.reset();
}

void TOPCServerClient::AddWriteOperation(TOPCWriteTask* task) {
    // Without a connection the task is failed at once, so it still reaches otsFinished.
    if (!GetConnected()) {
        FinishWriteTask(task, true);
        return;
    }
    // Held from preparing to storing, so Stop cannot remove the container in between. No
    // operation, or no container, ends the task as failed.
    auto guard = Lock();
    std::unique_ptr<TWriteOperation> operation = PrepareOperation(task);
    if (operation && FWriteOperations)
        FWriteOperations->push_back(std::move(operation));
    else
        FinishWriteTask(task, true);
}

void TOPCServerClient::FinishWriteTask(TOPCWriteTask* task, bool failed) {
    task->Finish(failed);
    {
        auto guard = Lock();
        // Destroys the task's operations, so pointers to them must not be used after this call.
        if (FWriteOperations)
            std::erase_if(*FWriteOperations, [task](const auto& op) { return op->FWriteTask == task; });
    }
    // The state moves last: a thread that sees otsFinished finds the task finished and its
    // operations gone.
    task->SetTaskState(otsFinished);
}

void TOPCServerClient::FinishAllOperations(bool needLock) {
    // Declared outside the condition so that the lock, if taken, lasts for the whole loop. With
    // needLock false the caller must already hold it.
    ICritSection guard;
    if (needLock) guard = Lock();
    // Both branches shorten the list, so the loop ends: FinishWriteTask erases each operation of
    // the task, and an operation without a task is erased directly.
    while (FWriteOperations && !FWriteOperations->empty()) {
        TOPCWriteTask* task = FWriteOperations->front()->FWriteTask;
        if (task)
            FinishWriteTask(task, true);
        else
            FWriteOperations->erase(FWriteOperations->begin());
    }
}

void TOPCServerClient::SetErrorForTag(TWriteOperation* operation, TTag* tag) {
    if (!operation || !operation->FWriteTask) return;
    // The tag's index also picks its write entry; a tag the task does not hold gives a negative
    // index and is ignored.
    const long index = operation->FWriteTask->IndexOfTag(tag);
    if (index >= 0) operation->FWriteTask->GetWriteTask(static_cast<std::size_t>(index)).Error = HR_E_FAIL;
}

void TOPCServerClient::ClearSpace() {
    if (FOPCSpace) FOPCSpace->clear();
    // The mark described the tree just emptied, so it goes with it.
    FWasFull = false;
}

void TOPCServerClient::MakeLogMessage(const std::string& text, bool force) {
    try {
        const std::uint64_t now = FTickSource ? FTickSource() : NowAsInt64();
        {
            std::lock_guard guard(FLogLock);
            // A dropped repeat leaves FLogTime alone, so a steady message still appears once a
            // period: written at 1000, it is dropped at 300999 and written again at 301000.
            if (!force && text == FLastLog && now - FLogTime < LogRepeatPeriod) return;
            FLastLog = text;
            FLogTime = now;
        }
        // Runs after the log lock is freed, so a slow log does not hold up other threads at the
        // repeat test.
        FBuffLogSource->AddLog(CreateLogRecord(text));
        if (EnableSaveLogs()) SaveAppLog(text);
    } catch (const std::exception&) {
        // Logging never raises into the connection's work.
    }
}

// ---- the list ----

namespace {
std::string GuidKey(const std::string& guid) {
    return UpperAscii(guid);
}

}  // namespace

bool SameTextIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && UpperAscii(a) == UpperAscii(b);
}

// Needed whenever positions shift. For a GUID held twice, emplace keeps the first position.
void TOPCServersList::Reindex() {
    FGuids.clear();
    for (std::size_t i = 0; i < FServers.size(); ++i)
        FGuids.emplace(GuidKey(FServers[i]->GetGuidString()), i);
}

std::size_t TOPCServersList::Add(std::unique_ptr<TOPCServerClient> server) {
    const std::size_t position = FServers.size();
    // The key is taken now, before the move empties server, so a connection must have its final
    // GUID when it is added.
    FGuids.emplace(GuidKey(server->GetGuidString()), position);
    FServers.push_back(std::move(server));
    return position;
}

void TOPCServersList::Remove(TOPCServerClient* server) {
    if (!server) return;
    const long index = IndexOf(server->GetGuidString());
    if (index < 0) return;
    // Holding the connection here delays its destructor until the list and index agree again.
    std::unique_ptr<TOPCServerClient> removed = std::move(FServers[static_cast<std::size_t>(index)]);
    FServers.erase(FServers.begin() + index);
    Reindex();
}

void TOPCServersList::Clear() {
    // The swap empties the list first, so the destructors, which run at the end, never meet a
    // half-cleared list.
    std::vector<std::unique_ptr<TOPCServerClient>> servers;
    servers.swap(FServers);
    FGuids.clear();
}

void TOPCServersList::ExtractTo(TOPCServersList& other) {
    std::vector<std::unique_ptr<TOPCServerClient>> servers;
    servers.swap(FServers);
    FGuids.clear();
    for (auto& server : servers) other.Add(std::move(server));
}

std::unique_ptr<TOPCServersList> TOPCServersList::CloneSelf() const {
    auto copy = std::make_unique<TOPCServersList>();
    for (const auto& server : FServers) {
        std::unique_ptr<TUniqueObject> made = server->CreateUnique();
        auto* client = dynamic_cast<TOPCServerClient*>(made.get());
        // An object of another kind is still owned by made and is freed here; past this line
        // ownership passes to owned.
        if (!client) continue;
        made.release();
        std::unique_ptr<TOPCServerClient> owned(client);
        // FType has no row in the settings table, so it is set by hand. Assign must come before
        // Add, which indexes the copy by the GUID it received.
        owned->FType = server->FType;
        owned->Assign(*server);
        copy->Add(std::move(owned));
    }
    return copy;
}

long TOPCServersList::IndexOf(const std::string& guid) const {
    const auto found = FGuids.find(GuidKey(guid));
    // The -1 for an unknown GUID can go straight to GetServer, which answers it with null.
    return found == FGuids.end() ? -1 : static_cast<long>(found->second);
}

TOPCServerClient* TOPCServersList::FindByName(const std::string& name) const {
    // Names have no index and may repeat, so this walks the list in order and the earliest match
    // wins.
    for (const auto& server : FServers)
        if (SameTextIgnoreCase(server->FName, name)) return server.get();
    return nullptr;
}

void TOPCServersList::Start() {
    for (const auto& server : FServers) server->Start();
}

void TOPCServersList::Stop() {
    for (const auto& server : FServers) server->Stop();
}

}  // namespace orvik
