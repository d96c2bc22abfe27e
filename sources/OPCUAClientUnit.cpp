/*
 * Connects the program to foreign OPC UA servers through a client library. The start hook creates
 * the hub, which makes the two process-wide indexes, then starts the connections, which add their
 * clients and monitored items, and starts the library last; the stop hook goes the other way.
 * Values come back through the item index into the tags, and write completions through the client
 * index to the connection that sent them, matched there by transaction. Browsing uses separate
 * blocking library calls built from the same settings and fills the connection's tree from the
 * returned XML.
 */
#include "sources/OPCUAClientUnit.h"

#include <mutex>

#include "channels/ExecuteThreadUnit.h"
#include "core/Config.h"
#include "core/ConfigFiles.h"
#include "core/SettingsUnit.h"
#include "foundation/Logs.h"
#include "foundation/OPCQuality.h"
#include "opcua/NodeLib.h"
#include "opcua/UaValueConvert.h"
#include "servers/OPCUAServer.h"
#include "sources/OPCUAClientDevice.h"

namespace orvik {

namespace {

// First status that no longer counts as good: the top four bits must all be zero. Used both for
// incoming values and for write results.
constexpr std::uint32_t UaGoodLimit = 0x10000000u;

// The process-wide indexes of a run: item handle to tag, client handle to connection. Filled
// before the library's clients start, read by its thread, dropped after they stopped.
std::mutex GIndexLock;
// Null outside the hub's lifetime, and then registering and looking up do nothing. The tags are
// not owned here.
std::unique_ptr<std::unordered_map<std::uint32_t, TOPCUAClientTag*>> GItemIndex;
std::unique_ptr<std::unordered_map<std::uint32_t, TOPCUAServerClient*>> GClientIndex;
// Every browse call takes its handle from here, so two browses never share one.
std::atomic<std::uint32_t> GBrowseCounter{0};
// Null when no hub is started. It decides which hub may stop the library and remove its callbacks.
TOPCUaClientThread* GHub = nullptr;           // the started hub
std::unique_ptr<TOPCUaClientThread> GRunHub;  // the processing thread's

// A written value in its native form, where a write record points.
struct TNativeStore {
    TUaNumber N{};
    // Keeps a written string alive after FillWriteValue has returned a pointer to its characters.
    std::u16string Text;
};

// Raises when the value does not convert.
const void* FillWriteValue(std::uint32_t code, const TVariant& v, TNativeStore& s) {
    // The record carries the type code beside this pointer, so the member filled here must be the
    // one that belongs to the code.
    switch (code) {
        case uaBoolean:
            s.N.U8 = v.AsBool() ? 1 : 0;
            break;
        case uaSByte:
            s.N.I8 = static_cast<std::int8_t>(v.AsInt64());
            break;
        case uaByte:
            s.N.U8 = static_cast<std::uint8_t>(v.AsUInt64());
            break;
        case uaInt16:
            s.N.I16 = static_cast<std::int16_t>(v.AsInt64());
            break;
        case uaUInt16:
            s.N.U16 = static_cast<std::uint16_t>(v.AsUInt64());
            break;
        case uaInt32:
            s.N.I32 = static_cast<std::int32_t>(v.AsInt64());
            break;
        case uaUInt32:
            s.N.U32 = static_cast<std::uint32_t>(v.AsUInt64());
            break;
        case uaInt64:
            s.N.I64 = v.AsInt64();
            break;
        case uaUInt64:
            s.N.U64 = v.AsUInt64();
            break;
        case uaFloat:
            s.N.F32 = static_cast<float>(v.AsDouble());
            break;
        case uaDouble:
            s.N.F64 = v.AsDouble();
            break;
        case uaString:
            s.Text = UaUtf8ToUtf16(v.AsString());
            return s.Text.c_str();
        case uaDateTime:
        case uaUnixTime:
            // Seconds since 1970 of the date-time as it stands, no zone shift.
            s.N.I64 = std::llround(v.AsDateTime().ToUnix());
            break;
        default:
            // No native form for this code, which includes the UaInvalidHandle that
            // UaWriteTypeCode gives for an unknown type. The caller treats null like a failed
            // conversion.
            return nullptr;
    }
    return &s.N;
}

// Whether two branches stand for the same node of the server.
bool SameNode(const TOPCUAItemsGroup& a, const TOPCUAItemsGroup& b) {
    if (a.FIndex != b.FIndex || a.FIdType != b.FIdType) return false;
    // Numeric identifiers are compared as numbers, the other kinds by their text.
    return a.FIdType == UaIdNumeric ? a.FIdent.AsUInt64() == b.FIdent.AsUInt64()
                                    : a.FIdent.AsString() == b.FIdent.AsString();
}

// Whether the branch's node is already on the path down to it: the server's references loop there.
bool IsOnPath(const TOPCItemsGroup& group) {
    const auto* node = dynamic_cast<const TOPCUAItemsGroup*>(&group);
    if (!node) return false;
    // The climb starts at the parent, so a branch does not match itself. With A above B above a
    // second A, the second A meets B, then the first A, and the answer is true.
    for (const TOPCItemsGroup* up = group.FParentGroup; up; up = up->FParentGroup)
        if (const auto* above = dynamic_cast<const TOPCUAItemsGroup*>(up); above && SameNode(*node, *above))
            return true;
    return false;
}

}  // namespace

// The browse callbacks of a connection: each browse calls those of its own connection, so two
// connections that browse at once keep their questions and answers apart.
int TOPCUAServerClient::OnBrowseEvent(void*, const char16_t* message) {
    try {
        const std::string text = UaUtf16ToUtf8(message);
        // The hook is fetched as a copy, so replacing it while the question is open does not pull
        // it from under this call.
        if (const TBrowseQuestionHook hook = GetBrowseQuestionHook())
            return hook(TBrowseQuestion::Message, OPCUABrowseTexts::Caption, text) ? 1 : 0;
        SaveAppLog(text);
    } catch (...) {
    }
    return 0;
}

// Never trusts on its own: without a hook the answer is No.
bool TOPCUAServerClient::OnUntrustedCertificateEvent(void* context, const char16_t* description) {
    // Starts as No, so a missing hook gives the same answer as one that throws.
    bool answer = false;
    try {
        if (const TBrowseQuestionHook hook = GetBrowseQuestionHook())
            answer = hook(TBrowseQuestion::Certificate, OPCUABrowseTexts::Caption,
                          UntrustedCertificateQuestion(UaUtf16ToUtf8(description)));
    } catch (...) {
        answer = false;
    }
    // The context is the connection that BrowseOPCServer put into the callbacks record. The answer
    // is kept there because that method decides on a second attempt after the library call has
    // returned.
    static_cast<TOPCUAServerClient*>(context)->FCertificateAnswer = answer;
    return answer;
}

std::uint32_t GetSecurityPolicyMask(TUASecurityPolicy policy) {
    switch (policy) {
        case spNone:
            return uaPolicyNone;
        case spB128R15:
            return uaPolicyBasic128Rsa15;
        case spB256:
            return uaPolicyBasic256;
        case spB256S256:
            return uaPolicyBasic256Sha256;
        case spA128S256:
            return uaPolicyAes128Sha256RsaOaep;
        case spA256S256:
            return uaPolicyAes256Sha256RsaPss;
        default:
            return 63;
    }
}

// The top four bits decide. 0x00000000 is good, 0x40920000 masks to 0x40000000 and is uncertain,
// 0x80340000 is bad; 0x50000000 is bad too, as the mask must match exactly.
std::uint16_t QualityFromUaStatus(std::uint32_t status) {
    if (status < UaGoodLimit) return OPC_QUALITY_GOOD;
    if ((status & 0xF0000000u) == 0x40000000u) return OPC_QUALITY_UNCERTAIN;
    return OPC_QUALITY_BAD;
}

// Number types go through the shared number table first; texts and dates are added here.
// UaInvalidHandle stands for "no such type", and IsUaWritableType rests on that.
std::uint32_t UaWriteTypeCode(std::uint16_t varType) {
    if (const auto number = OPCUANumberTypeCode(varType)) return *number;
    switch (varType) {
        case varOleStr:
        case varLocalText:
            return uaString;
        case varDate:
            return uaDateTime;
        case varUnixTime:
            return uaUnixTime;
        default:
            return UaInvalidHandle;
    }
}

bool IsUaWritableType(std::uint16_t varType) {
    return UaWriteTypeCode(varType) != UaInvalidHandle;
}

// ---- the write operation ----

void TOPCUAServerClient::TUAWriteOperation::AddTag(TOPCUAClientTag* tag) {
    // The first accepted tag creates the single item. Both ids start invalid, so GetHandle gives
    // UaInvalidHandle until the values are sent.
    if (FWaitList.empty()) {
        auto item = std::make_unique<TWriteOperationItem>(this);
        item->FTransactionID = UaInvalidHandle;
        item->FCancelID = UaInvalidHandle;
        FWaitList.push_back(std::move(item));
    }
    const std::uint32_t handle = tag->FHandle.load();
    // The map finds a tag by its handle but keeps no sending order; FOrder keeps that order. The
    // completion needs both, so they are filled together.
    FWaitList.front()->FTags[handle] = tag;
    FOrder.push_back(handle);
}

// Builds one record per accepted tag, leaves out those without a usable value, and sends the rest
// as one transaction. The id the library returns becomes the key under which PrepareOperation
// files the operation.
bool TOPCUAServerClient::TUAWriteOperation::StartOperation(std::uint32_t client) {
    if (FWaitList.empty()) return false;
    TOperationItem& item = *FWaitList.front();
    std::vector<std::uint32_t> sent;
    std::vector<TItemValue> values;
    // Sized once for the largest possible count and not grown afterwards: the records point into
    // its elements, and a reallocation would leave those pointers dangling.
    std::vector<TNativeStore> store(FOrder.size());
    for (std::uint32_t handle : FOrder) {
        // The cast holds because AddTag puts nothing but TOPCUAClientTag pointers into the map.
        auto* tag = static_cast<TOPCUAClientTag*>(item.FTags[handle]);
        TItemValue record;
        record.Tag = handle;
        record.DataType = UaWriteTypeCode(tag->GetVarType());
        try {
            // The slot index is the number of values accepted so far, so a failed tag's slot is
            // used again. With handles 11, 12, 13 and 12 failing, 11 takes slot 0, 12 tries slot 1
            // and 13 overwrites slot 1.
            record.Value = FillWriteValue(record.DataType, tag->GetWriteValue(), store[values.size()]);
        } catch (const std::exception&) {
            record.Value = nullptr;
        }
        if (!record.Value) {
            // A value that does not convert is not sent; its writer learns it failed.
            if (FWriteTask) {
                const long index = FWriteTask->IndexOfTag(tag);
                if (index >= 0) FWriteTask->GetWriteTask(static_cast<std::size_t>(index)).Error = HR_E_FAIL;
            }
            continue;
        }
        values.push_back(record);
        sent.push_back(handle);
    }
    // Narrowed to what is really sent, since the completion matches status i with FOrder[i]. In
    // the example above it becomes 11, 13; keeping 12 would give it the status of 13.
    FOrder = std::move(sent);
    if (values.empty()) return false;
    std::vector<std::uint32_t> results(values.size(), 0);
    TUaWriteRequest request{static_cast<std::uint32_t>(values.size()), values.data(), results.data()};
    item.FTransactionID = WriteValuesToServer(client, &request);
    return item.FTransactionID != UaInvalidHandle;
}

std::uint32_t TOPCUAServerClient::TUAWriteOperation::GetHandle() const {
    return FWaitList.empty() ? UaInvalidHandle : FWaitList.front()->FTransactionID;
}

// ---- the connection: settings ----

TOPCUAServerClient::TOPCUAServerClient() {
    FType = OPCUA;
}

bool TOPCUAServerClient::EnableSaveLogs() {
    return AppSettings().SaveOPCUA.load();
}

// The table is a function-local static, built on the first call and shared by all connections of
// this kind. It is chained to the base class's table.
const TSettingsTable<TOPCServerClient>& TOPCUAServerClient::Settings() {
    using R = TSettingRows<TOPCServerClient, TOPCUAServerClient>;
    using C = TOPCUAServerClient;
    // The largest 32-bit unsigned value, 4294967295, which a double holds exactly. It keeps the
    // numbers read from a file within their fields.
    constexpr double MaxCardinal = 0xFFFFFFFF;
    // The numbers a file lacks keep what the connection holds; the rest fall back to the defaults.
    static const R::TTable table =
        R::Table(&TOPCServerClient::Settings(),
                 {
                     R::Int(OPCUAClientKeys::Timeout, R::Field<&C::FTimeout>(), 5000)
                         .Range(0, MaxCardinal)
                         .KeepsHeld(),
                     R::Int(OPCUAClientKeys::SessionTimeout, R::Field<&C::FSessionTimeout>(), 300000)
                         .Range(0, MaxCardinal)
                         .KeepsHeld(),
                     R::Int(OPCUAClientKeys::CheckPeriod, R::Field<&C::FCheckPeriod>(), 30000)
                         .Range(0, MaxCardinal)
                         .KeepsHeld(),
                     R::Int(OPCUAClientKeys::InitPeriod, R::Field<&C::FReinitPeriod>(), 60000)
                         .Range(0, MaxCardinal)
                         .KeepsHeld(),
                     R::Int(OPCUAClientKeys::MaxMonItems, R::Field<&C::FMaxMonItemsPerRead>(), 100)
                         .Range(0, MaxCardinal)
                         .KeepsHeld(),
                     R::Int(OPCUAClientKeys::MaxReadItems, R::Field<&C::FMaxItemsPerRead>(), 100)
                         .Range(0, MaxCardinal)
                         .KeepsHeld(),
                     R::Text(OPCUAClientKeys::Session, R::Field<&C::FSession>()),
                     R::Enum(OPCUAClientKeys::SecPolicy, R::Field<&C::FSecurePolicy>(), spNone,
                             {spNone, spB128R15, spB256, spB256S256, spA128S256, spA256S256, spAuto}),
                     R::Enum(OPCUAClientKeys::SecMode, R::Field<&C::FSecurityMode>(), smNone,
                             {smNone, smSign, smSignAndCrypt}),
                     R::Enum(OPCUAClientKeys::UserToken, R::Field<&C::FUserToken>(), utAnonymous,
                             {utAnonymous, utUsername, utCertificate, utIssued}),
                     R::Text(OPCUAClientKeys::User, R::Field<&C::FUserName>()),
                     R::Secret(OPCUAClientKeys::Password, R::Field<&C::FPassword>()),
                     R::Text(OPCUAClientKeys::Certificate, R::Field<&C::FCertificate>()),
                     R::Text(OPCUAClientKeys::Key, R::Field<&C::FPrivateKey>()),
                 });
    return table;
}

void TOPCUAServerClient::SaveSettings(INode& node) {
    TOPCServerClient::SaveSettings(node);
    Settings().Save(this, node);
}

void TOPCUAServerClient::LoadSettings(const TXmlNode& node) {
    TOPCServerClient::LoadSettings(node);
    Settings().Load(this, node);
    // The library's browse paths are always split on the dot, whatever the file says.
    SetDelimiter(OpcClientKeys::DefaultDelimiter);
}

// Copies the settings into the caller's strings and points the library's record at them. The
// caller must keep the strings in place and unchanged for as long as the record is used.
TUaClientParams TOPCUAServerClient::InitClient(TParamsTexts& texts) const {
    texts.Url = FUri;
    texts.Session = UaUtf8ToUtf16(FSession);
    texts.User = UaUtf8ToUtf16(FUserName);
    texts.Password = UaUtf8ToUtf16(FPassword);
    texts.Certificate = UaUtf8ToUtf16(FCertificate);
    texts.Key = UaUtf8ToUtf16(FPrivateKey);
    texts.Name = UaUtf8ToUtf16(FName);
    // Pointers are taken only after every string has its final content, because assigning to a
    // string may move its buffer.
    TUaClientParams params;
    params.Url = texts.Url.c_str();
    params.Session = texts.Session.c_str();
    params.UserName = texts.User.c_str();
    params.Password = texts.Password.c_str();
    params.Certificate = texts.Certificate.c_str();
    params.PrivateKey = texts.Key.c_str();
    params.ClientName = texts.Name.c_str();
    params.ReinitPeriod = FReinitPeriod;
    params.Timeout = FTimeout;
    params.SessionTimeout = FSessionTimeout;
    params.CheckPeriod = FCheckPeriod;
    params.PolicyMask = GetSecurityPolicyMask();
    params.MaxMonItemsPerRead = FMaxMonItemsPerRead;
    params.MaxItemsPerRead = FMaxItemsPerRead;
    params.UserToken = FUserToken;
    params.SecurityMode = FSecurityMode;
    return params;
}

// ---- the connection: run ----

bool TOPCUAServerClient::IsHasBind() const {
    TConfiguration* config = Configuration();
    if (!config) return false;
    // Devices are found by the GUID of this connection. One OPC UA client device among them is
    // enough.
    const auto devices = config->GetDevicesByOPCServerClient(GetGuidString());
    for (TDevice* device : *devices)
        if (dynamic_cast<TOPCUAClientDevice*>(device)) return true;
    return false;
}

// Registers the connection and its tags for a run. FRegistered is cleared first and set last, so
// GetConnected and PrepareOperation refuse until the handle and both maps are there. A connection
// with no bound device, or one the library does not accept, stays unregistered.
bool TOPCUAServerClient::Start() {
    FRegistered = false;
    if (!IsHasBind()) {
        MakeLogMessage(OPCUAClientTexts::NotBound);
        return false;
    }
    TOPCServerClient::Start();
    TParamsTexts texts;
    const TUaClientParams params = InitClient(texts);
    FHandle = AddOPCUAClient(&params);
    if (FHandle == UaInvalidHandle) return false;
    RegisterUaClient(FHandle, this);
    {
        auto guard = Lock();
        // Must exist before InitDeviceTags, which writes through this pointer without testing it.
        FTags = std::make_unique<std::unordered_map<std::uint32_t, TOPCUAClientTag*>>();
    }
    // Called without the lock held, as it takes the lock itself for each tag it adds.
    InitDeviceTags();
    {
        auto guard = Lock();
        FOperations = std::make_unique<std::unordered_map<std::uint32_t, TUAWriteOperation*>>();
    }
    FRegistered = true;
    return true;
}

void TOPCUAServerClient::InitDeviceTags() {
    TConfiguration* config = Configuration();
    if (!config) return;
    const auto devices = config->GetDevicesByOPCServerClient(GetGuidString());
    for (TDevice* device : *devices) {
        if (!dynamic_cast<TOPCUAClientDevice*>(device)) continue;
        TTagsList& tags = device->GetTags();
        for (std::size_t i = 0; i < tags.GetCount(); ++i) {
            auto* tag = dynamic_cast<TOPCUAClientTag*>(tags.GetItem(static_cast<long>(i)));
            if (!tag) continue;
            // Declared anew for each tag, and the text beside it lasts through the
            // AddOPCUAClientItem call below.
            TUaMonitoredItem item;
            std::u16string text;
            if (!tag->FillTagItem(item, text)) {
                // The invalid handle makes PrepareOperation refuse writes to this tag, and
                // replaces a handle left from an earlier run.
                tag->FHandle = UaInvalidHandle;
                continue;
            }
            const std::uint32_t handle = AddOPCUAClientItem(FHandle, &item);
            // Stored before the test, so a refusal by the library is recorded in the tag as well.
            tag->FHandle = handle;
            if (handle == UaInvalidHandle) continue;
            {
                auto guard = Lock();
                (*FTags)[handle] = tag;
            }
            // Done after the operations lock is released, so that lock and the index lock are not
            // held together here.
            RegisterUaItem(handle, tag);
        }
    }
}

bool TOPCUAServerClient::GetConnected() {
    return FRegistered && GetConnectedState(FHandle);
}

// Sorts the task's tags into those that can be written and those that get an error at once, then
// sends the first group. The caller receives the operation, or null when nothing was sent.
std::unique_ptr<TOPCServerClient::TWriteOperation> TOPCUAServerClient::PrepareOperation(TOPCWriteTask* task) {
    auto operation = std::make_unique<TUAWriteOperation>(task);
    TTagsList& tags = task->GetTags();
    for (std::size_t i = 0; i < tags.GetCount(); ++i) {
        TTag* tag = tags.GetItem(static_cast<long>(i));
        auto* ua = dynamic_cast<TOPCUAClientTag*>(tag);
        if (ua && ua->FHandle.load() != UaInvalidHandle && IsUaWritableType(ua->GetVarType()))
            operation->AddTag(ua);
        else
            SetErrorForTag(operation.get(), tag);
    }
    // FOperations is null before Start and after Stop, so the test also keeps the insertion below
    // from using a missing map.
    const bool started = FRegistered && FOperations && operation->StartOperation(FHandle);
    task->SetTaskState(otsInProcess);
    // Leaving here destroys the operation, so it must not have been put into FOperations yet.
    if (!started) return nullptr;
    (*FOperations)[operation->GetHandle()] = operation.get();
    // Ownership goes to the caller while FOperations keeps a plain pointer, so the entry must be
    // gone before the operation is destroyed.
    return operation;
}

void TOPCUAServerClient::ProcessOnWriteComplete(std::uint32_t transaction, std::uint32_t count,
                                                const std::uint32_t* statuses) {
    auto guard = Lock();
    if (!FOperations) return;
    // An unknown transaction is ignored: it may have been completed already or dropped by
    // FinishAllOperations.
    const auto found = FOperations->find(transaction);
    if (found == FOperations->end()) return;
    TUAWriteOperation* operation = found->second;
    // Removed before the results are handed out, so a repeated completion of the same transaction
    // finds nothing.
    FOperations->erase(found);
    TOPCWriteTask* task = operation->FWriteTask;
    if (task && !operation->FWaitList.empty()) {
        // Each tag learns how its own value went.
        TOperationItem& item = *operation->FWaitList.front();
        for (std::size_t i = 0; i < operation->FOrder.size(); ++i) {
            TTag* tag = item.FTags[operation->FOrder[i]];
            // A missing status counts as failure, whether the array is null or shorter than
            // FOrder. With FOrder 11, 13 and statuses 0, 0x80340000, tag 11 gets HR_S_OK and tag
            // 13 HR_E_FAIL.
            const bool good = statuses && i < count && statuses[i] < UaGoodLimit;
            const long index = task->IndexOfTag(tag);
            if (index >= 0)
                task->GetWriteTask(static_cast<std::size_t>(index)).Error = good ? HR_S_OK : HR_E_FAIL;
        }
        task->SetTaskState(otsFinished);
    }
    // Empties the operation but does not delete it, as the base's list owns it. From here on its
    // GetHandle gives UaInvalidHandle.
    operation->FWaitList.clear();
}

void TOPCUAServerClient::FinishAllOperations(bool needLock) {
    ICritSection guard;
    if (needLock) guard = Lock();
    // The base is told not to lock because the lock is already held, by the guard above or by the
    // caller. Both lists are thus emptied under one lock, and no pointer here outlives its
    // operation.
    TOPCServerClient::FinishAllOperations(false);
    // A completion that comes later finds nothing.
    if (FOperations) FOperations->clear();
}

// Counts writes sent and not yet completed; 0 outside a run.
std::size_t TOPCUAServerClient::GetPendingCount() {
    auto guard = Lock();
    return FOperations ? FOperations->size() : 0;
}

void TOPCUAServerClient::Stop() {
    {
        auto guard = Lock();
        // The maps go before the base stops. A completion still on its way then sees a null
        // FOperations and returns.
        FTags.reset();
        FOperations.reset();
    }
    FRegistered = false;
    TOPCServerClient::Stop();
}

// ---- browsing ----

bool TOPCUAServerClient::BrowseOPCServer(TOPCItemsGroup* parent, bool force, bool full, const std::string&) {
    bool result = true;
    TUaNodeId node;
    InitUaNodeID(node);
    if (FOPCSpace) {
        // A held tree is returned as it is unless a full read is wanted and the last was not full,
        // or the tree is empty. An empty tree is what a failed or canceled browse leaves, so the
        // next call reads again.
        if ((full && !FWasFull) || FOPCSpace->empty()) force = true;
        if (!force) return true;
        if (!parent) {
            // The top read again starts the tree over: added to the old one, its branches would be
            // listed twice.
            FOPCSpace->clear();
        } else if (full) {
            // Below a branch only that branch starts over: the space owns it.
            parent->FItems.clear();
            parent->FGroups.clear();
        }
    } else {
        FOPCSpace = std::make_unique<std::vector<std::unique_ptr<TOPCItemsGroup>>>();
    }
    TParamsTexts texts;
    const TUaClientParams params = InitClient(texts);
    const TUaBrowseCallbacks callbacks{this, OnBrowseEvent, OnUntrustedCertificateEvent};
    // An answer left from an earlier browse must not permit the second attempt below.
    FCertificateAnswer = false;
    try {
        const TUaNodeId* from = nullptr;
        if (parent) {
            auto* ua = dynamic_cast<TOPCUAItemsGroup*>(parent);
            // Ends in the handler below, which empties the tree and returns false.
            if (!ua) throw std::invalid_argument("not a branch of this server");
            ua->GetNodeId(node);
            // Stays null for a browse from the top of the server.
            from = &node;
        }
        const std::uint32_t oneLevel = full ? 0 : 1;
        FBrowseCanceled.exchange(false);
        // fetch_add returns the old count, so the first handle is 1, distinct from the 0 a
        // connection holds before it has browsed.
        FBrowseHandle = GBrowseCounter.fetch_add(1) + 1;
        std::string xml;
        bool done = BrowseOPCUAClient(&params, from, FBrowseHandle.load(), oneLevel, &xml, &callbacks);
        if (!done) {
            if (!FBrowseCanceled.load()) {
                // The second attempt runs under a handle of its own, stored before the call so
                // that CancelBrowse can reach it.
                FBrowseHandle = GBrowseCounter.fetch_add(1) + 1;
                // One more attempt, only after the user trusted the server's certificate.
                if (FCertificateAnswer.load() && !FBrowseCanceled.load())
                    done = BrowseOPCUAClient(&params, from, FBrowseHandle.load(), oneLevel, &xml, &callbacks);
            }
            result = done;
        }
        // An empty answer to a successful browse is no error: nothing is added and the result
        // stays true.
        if (done && !xml.empty()) {
            TXmlDocument document;
            LoadXmlText(document, xml);
            ProcessOPCUASpace(document, parent, oneLevel);
        }
    } catch (const std::exception&) {
        // The whole tree goes, not just the branch being read. A parent taken from it is destroyed
        // too, so the caller must not touch it after a false result.
        FOPCSpace->clear();
        result = false;
    }
    if (FBrowseCanceled.load()) FOPCSpace->clear();
    // Placed after the handler so the node id is released on success and on an exception alike.
    ClearUaNodeID(node);
    FCertificateAnswer = false;
    return result;
}

void TOPCUAServerClient::ProcessOPCUASpace(const TXmlDocument& document, TOPCItemsGroup* parent,
                                           std::uint32_t oneLevel) {
    const TXmlNode root = document.child("root");
    if (!root) return;
    if (!FOPCSpace) FOPCSpace = std::make_unique<std::vector<std::unique_ptr<TOPCItemsGroup>>>();
    for (const TXmlNode& child : ChildElements(root)) {
        const std::string_view name = child.name();
        if (name == "group") {
            auto group = TOPCUAItemsGroup::LoadGroupNode(child, oneLevel);
            // An element that breaks a rule is skipped and its neighbours are still read.
            if (!group) continue;
            if (parent) {
                // AddGroup takes ownership and gives back the branch for linking. IsOnPath climbs
                // these parent links to detect loops.
                parent->AddGroup(std::move(group))->FParentGroup = parent;
            } else {
                // Read when its contents came with it: a browse of one level from the top brings
                // the top branches bare, to be read when they are opened.
                group->FReaden = oneLevel == 0 || !ChildElements(child).empty();
                FOPCSpace->push_back(std::move(group));
            }
        } else if (name == "value" && parent) {
            // Values directly under the root are taken only below a parent, since the top of the
            // tree holds branches and no items.
            if (auto item = TOPCUAItem::LoadValueNode(child)) parent->AddItem(std::move(item));
        }
    }
}

// Reads depth first, one level per library call, and enters just the branches not yet read in
// full. The first failure or cancel ends the whole descent with false.
bool TOPCUAServerClient::BrowseOPCServerRecursive(TOPCItemsGroup* parent, const std::string& position) {
    if (!parent || FBrowseCanceled.load()) return false;
    if (!parent->FReaden && !BrowseOPCServer(parent, true, false, position)) return false;
    // Must come before the parent is used again: a canceled browse empties the tree and destroys
    // the parent with it, even when the call itself returned true.
    if (FBrowseCanceled.load()) return false;
    for (const auto& group : parent->FGroups) {
        if (FBrowseCanceled.load()) return false;
        // A node met again on its own path is not entered: the branch would repeat without end.
        if (IsOnPath(*group)) continue;
        if (!BrowseOPCServerRecursive(group.get(), position)) return false;
    }
    // Set only once everything below has been read, so an interrupted branch is not marked here as
    // complete.
    parent->FReaden = true;
    return true;
}

void TOPCUAServerClient::CancelBrowse() {
    // The flag first: the browse may return the moment the library hears of the cancel.
    FBrowseCanceled.exchange(true);
    // The handle is read after the flag is set. A browse between its two attempts sees the flag
    // and does not start the second.
    CancelBrowseOPCUAClient(FBrowseHandle.load());
}

// ---- the hub and the callbacks ----

void RegisterUaItem(std::uint32_t handle, TOPCUAClientTag* tag) {
    // Without a hub there is no index and the call does nothing, so the hub must be created before
    // the connections start.
    std::lock_guard g(GIndexLock);
    if (GItemIndex) (*GItemIndex)[handle] = tag;
}

void RegisterUaClient(std::uint32_t handle, TOPCUAServerClient* client) {
    std::lock_guard g(GIndexLock);
    if (GClientIndex) (*GClientIndex)[handle] = client;
}

void OnClientTagUpdateEvent(const TItemValue* value) {
    // Nothing may escape into the library.
    try {
        if (!value) return;
        TOPCUAClientTag* tag = nullptr;
        {
            // The lock covers the lookup alone and is released before the tag is updated, so a
            // slow update does not hold up registration or other callbacks.
            std::lock_guard g(GIndexLock);
            if (!GItemIndex) return;
            const auto found = GItemIndex->find(value->Tag);
            if (found == GItemIndex->end()) return;
            tag = found->second;
        }
        // The timestamp counts milliseconds since 1970: 1700000000123 splits into 1700000000
        // seconds and 123 milliseconds, then becomes local time.
        const TDateTime time = TDateTime::FromUnixLocal(static_cast<std::time_t>(value->Timestamp / 1000),
                                                        static_cast<int>(value->Timestamp % 1000));
        tag->SetVQT(GetValueFromOPCUAItemValue(*value), QualityFromUaStatus(value->Status), time);
    } catch (...) {
    }
}

void OnClientWriteComplete(std::uint32_t client, std::uint32_t transaction, std::uint32_t count,
                           const std::uint32_t* statuses) {
    try {
        TOPCUAServerClient* connection = nullptr;
        {
            // Released before the connection is called, as ProcessOnWriteComplete takes the
            // operations lock and the two are not to be nested.
            std::lock_guard g(GIndexLock);
            if (!GClientIndex) return;
            const auto found = GClientIndex->find(client);
            if (found == GClientIndex->end()) return;
            connection = found->second;
        }
        connection->ProcessOnWriteComplete(transaction, count, statuses);
    } catch (...) {
    }
}

TOPCUaClientThread::TOPCUaClientThread() {
    std::lock_guard g(GIndexLock);
    if (!GItemIndex) GItemIndex = std::make_unique<std::unordered_map<std::uint32_t, TOPCUAClientTag*>>();
    if (!GClientIndex)
        GClientIndex = std::make_unique<std::unordered_map<std::uint32_t, TOPCUAServerClient*>>();
}

TOPCUaClientThread::~TOPCUaClientThread() {
    // The library must be stopped before the indexes go, since its callbacks look tags and
    // connections up in them.
    Stop();
    std::lock_guard g(GIndexLock);
    GItemIndex.reset();
    GClientIndex.reset();
}

void TOPCUaClientThread::Start() {
    // One started hub at a time; another Start, even of the same hub, does nothing.
    if (GHub) return;
    GHub = this;
    // The callbacks are set before the clients start, so the first values already find a receiver.
    SetOnClientTagUpdateEvent(OnClientTagUpdateEvent);
    SetOnClientWriteComplete(OnClientWriteComplete);
    StartOPCUAClients();
}

void TOPCUaClientThread::Stop() {
    // A hub that is not the started one leaves the library alone. This also makes a second Stop
    // harmless, such as the destructor's after an explicit one.
    if (GHub != this) return;
    StopOPCUAClients();
    GHub = nullptr;
    SetOnClientTagUpdateEvent(nullptr);
    SetOnClientWriteComplete(nullptr);
}

void RegisterOPCUAClient() {
    SetOPCServerClientCreator(TOPCServerClient::OPCUA, [] { return std::make_unique<TOPCUAServerClient>(); });
    auto& hooks = ProcessingHooks();
    hooks.OPCClientsStart = [] {
        // The hub comes first because its constructor makes the indexes the connections register
        // in. Its Start comes last, when the clients and their items have been added.
        GRunHub = std::make_unique<TOPCUaClientThread>();
        if (TConfiguration* config = Configuration()) config->GetOPCServers().Start();
        GRunHub->Start();
    };
    hooks.OPCClientsStop = [] {
        // The library stops before the connections drop their maps, and the indexes go last with
        // the hub.
        if (GRunHub) GRunHub->Stop();
        if (TConfiguration* config = Configuration()) config->GetOPCServers().Stop();
        GRunHub.reset();
    };
}

}  // namespace orvik
