#include "servers/OPCUAServer.h"

#include <chrono>
#include <cmath>
#include <set>
#include <thread>
#include <unordered_map>

#include <fmt/printf.h>

#include "core/AppRunner.h"
#include "core/AppStateUnit.h"
#include "core/Config.h"
#include "core/DevicesUnit.h"
#include "core/OPCWriteSection.h"
#include "core/SettingsUnit.h"
#include "core/TagHooks.h"
#include "core/TagsUnit.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/Exceptions.h"
#include "foundation/LogQuote.h"
#include "foundation/Logs.h"
#include "foundation/OSUnit.h"
#include "opcua/NodeLib.h"
#include "opcua/UaValueConvert.h"

namespace orvik {

namespace {

using namespace std::chrono_literals;

// ---- sessions ----

std::mutex GSessionsLock;
std::multiset<std::string> GSessions;

void ResetSessions() {
    std::lock_guard g(GSessionsLock);
    GSessions.clear();
    SetOPCUAClientsCount(0);
}

// ---- the current hub, the one the write callback goes to ----

std::mutex GHubLock;
TOPCUaServerThread* GHub = nullptr;

void SetCurrentHub(TOPCUaServerThread* hub) {
    std::lock_guard g(GHubLock);
    GHub = hub;
}

// Write tasks given up on while a device still holds them: kept until the device lets go.
std::mutex GLeftLock;
std::vector<std::unique_ptr<TDeviceWriteTask>> GLeftTasks;

void OPCUAServerKeepUntilReady(std::unique_ptr<TDeviceWriteTask> task) {
    std::lock_guard g(GLeftLock);
    std::erase_if(GLeftTasks, [](const auto& t) { return t->GetReady(); });
    GLeftTasks.push_back(std::move(task));
}

void OnTagWriteEvent(std::uint32_t count, TItemValue* records) {
    // The library never calls after StopServers has returned, and the hub is cleared only after
    // that: it cannot go away under this call.
    TOPCUaServerThread* hub;
    {
        std::lock_guard g(GHubLock);
        hub = GHub;
    }
    if (hub) hub->OnTagWrite(count, records);
}

void OnAddTagErrorEvent(std::uint32_t tag, const char16_t*) {
    // As for writes: the library stops calling before the hub goes.
    TOPCUaServerThread* hub;
    {
        std::lock_guard g(GHubLock);
        hub = GHub;
    }
    if (hub) hub->OnAddTagError(tag);
}

void OnClientConnect(const char16_t* sessionName) {
    try {
        OPCUAClientConnect(UaUtf16ToUtf8(sessionName));
    } catch (...) {
        SaveAppLog(OPCUAHubTexts::ErrorPrefix + ExceptionMessage(std::current_exception()));
    }
}

void OnClientDisconnect(const char16_t* sessionName) {
    try {
        OPCUAClientDisconnect(UaUtf16ToUtf8(sessionName));
    } catch (...) {
        SaveAppLog(OPCUAHubTexts::ErrorPrefix + ExceptionMessage(std::current_exception()));
    }
}

std::unique_ptr<TOPCUaServerThread>& RunHub() {
    static std::unique_ptr<TOPCUaServerThread> hub;
    return hub;
}

}  // namespace

std::atomic<bool> TOPCUaServerThread::FCancelTasks{false};

// ---- type codes and values ----

std::optional<std::uint32_t> OPCUANumberTypeCode(std::uint16_t varType) {
    switch (varType) {
        case varBoolean:
            return uaBoolean;
        case varShortInt:
            return uaSByte;
        case varByte:
            return uaByte;
        case varSmallint:
            return uaInt16;
        case varWord:
            return uaUInt16;
        case varInteger:
            return uaInt32;
        case varLongWord:
            return uaUInt32;
        case varInt64:
            return uaInt64;
        case varUInt64:
            return uaUInt64;
        case varSingle:
            return uaFloat;
        case varDouble:
            return uaDouble;
        default:
            return std::nullopt;
    }
}

std::uint32_t GetOPCUATypeCode(const TTag& tag, bool* supported) {
    if (supported) *supported = true;
    if (tag.FEnableScale) return uaDouble;
    if (const auto number = OPCUANumberTypeCode(tag.GetVarType())) return *number;
    switch (tag.GetVarType()) {
        case varCurrency:
            return uaDouble;
        case varOleStr:
        case varString:
            return uaString;
        case varDate:
            return tag.FUnixTime ? uaUnixTime : uaDateTime;
        case varLocalText:
            return uaLocalizedText;
        case varUnixTime:
            return uaUnixTime;
        default:
            // A defined type rather than whatever the previous tag had.
            if (supported) *supported = false;
            return uaString;
    }
}

// ---- sessions ----

void OPCUAClientConnect(const std::string& sessionName) {
    SaveAppLog(sessionName.empty() ? std::string(OPCUAHubTexts::ClientConnected)
                                   : fmt::sprintf(OPCUAHubTexts::ClientConnectedNamed, sessionName));
    // Nothing is pushed for the new session: the address space is kept current all the time, and
    // firing every tag's update events would re-publish every tag to every MQTT broker and report
    // it again to every OPC DA client at each OPC UA session.
    std::lock_guard g(GSessionsLock);
    GSessions.insert(sessionName);
    SetOPCUAClientsCount(static_cast<std::int32_t>(GSessions.size()));
}

void OPCUAClientDisconnect(const std::string& sessionName) {
    {
        std::lock_guard g(GSessionsLock);
        // A session never seen opening (a previous run's) changes nothing.
        if (auto it = GSessions.find(sessionName); it != GSessions.end()) GSessions.erase(it);
        SetOPCUAClientsCount(static_cast<std::int32_t>(GSessions.size()));
    }
    SaveAppLog(sessionName.empty() ? std::string(OPCUAHubTexts::ClientDisconnected)
                                   : fmt::sprintf(OPCUAHubTexts::ClientDisconnectedNamed, sessionName));
}

// ---- the hub ----

TOPCUaServerThread::TOPCUaServerThread() = default;

TOPCUaServerThread::~TOPCUaServerThread() {
    Stop();
}

std::size_t TOPCUaServerThread::GetNodesCount() const {
    std::lock_guard g(FNodesLock);
    std::size_t n = 0;
    for (TTag* tag : FNodes)
        if (tag) ++n;
    return n;
}

TTag* TOPCUaServerThread::TagByKey(std::uint32_t key) const {
    std::lock_guard g(FNodesLock);
    return key < FNodes.size() ? FNodes[key] : nullptr;
}

void TOPCUaServerThread::Start() {
    SaveAppLog(OPCUAHubTexts::Starting);
    ResetSessions();
    FStopping = false;
    SetCurrentHub(this);
    TConfiguration* config = Configuration();
    if (!config || config->GetOPCUAServers().GetCount() == 0) {
        SaveAppLog(OPCUAHubTexts::NoServers);
        return;
    }
    const TOPCUAServer& server = *config->GetOPCUAServers().GetItem(0);
    // On port 0 the helper would listen on a port the system picks, one no client can find.
    if (server.FPort == 0) {
        SaveAppLog(OPCUAHubTexts::PortZero);
        return;
    }
    // A built-in secret left at its default lets anyone who has the program log in: said each start.
    const TOPCUADefaultAccount& builtIn = OPCUADefaultAccount();
    if (server.FPasswordEnable && !builtIn.Password.empty())
        for (const auto& account : server.FAccounts)
            if (account.Password == builtIn.Password)
                SaveAppLog(fmt::sprintf(OPCUAHubTexts::DefaultPassword, account.Login));

    SetOnTagWriteEvent(&OnTagWriteEvent);
    SetOnActivateSessionEvent(&OnClientConnect);
    SetOnCloseSessionEvent(&OnClientDisconnect);
    SetOnAddTagErrorEvent(&OnAddTagErrorEvent);

    const std::string certificatesRoot = GetOPCUACertificatesRoot();
    ForceDirectories(certificatesRoot);
    const std::u16string fileVersion = UaUtf8ToUtf16(VersionInfo().GetFileVersion());
    const std::u16string root16 = UaUtf8ToUtf16(certificatesRoot);
    const std::u16string ownPath16 = UaUtf8ToUtf16(server.FCeritificatesPath);
    const std::u16string rootName16 = UaUtf8ToUtf16(server.FRootNodeName);
    std::vector<std::u16string> texts;
    std::vector<TUaAccount> accounts;
    if (server.FPasswordEnable) {
        texts.reserve(server.FAccounts.size() * 2);
        for (const auto& account : server.FAccounts) {
            texts.push_back(UaUtf8ToUtf16(account.Login));
            texts.push_back(UaUtf8ToUtf16(account.Password));
        }
        for (std::size_t i = 0; i < server.FAccounts.size(); ++i)
            accounts.push_back({texts[2 * i].c_str(), texts[2 * i + 1].c_str()});
    }
    TUaServerInit init;
    init.BuildTime = GetExeUnixBuildTime();
    init.FileVersion = fileVersion.c_str();
    init.CertificatesRoot = root16.c_str();
    init.CertificatesPath = server.FCeritificatesPath.empty() ? nullptr : ownPath16.c_str();
    init.RootNodeName = rootName16.c_str();
    init.PolicyMask = server.GetPolicyMask();
    init.AuthMask = server.GetAuthMask();
    init.AccountsCount = static_cast<std::uint32_t>(accounts.size());
    init.Accounts = accounts.empty() ? nullptr : accounts.data();
    init.Port = server.FPort;
    init.AcceptAllCertificates = server.FAcceptAllCeritificates ? 1 : 0;
    init.HasIdentifiers = config->GetOPCUAIdentsSaved() ? 1 : 0;
    const std::uint32_t initResult = InitServer(&init);
    FStarted = true;
    // The library has logged why; a node per tag would only add one error line each.
    if (initResult == 0) return;
    config->SetOPCUAIdentsSaved(true);

    PrepareTagsForOPCUA(initResult);
    CheckStopRequested();
    // The current values go first, so the endpoint opens with them; changes follow as they come.
    TTagsList& tags = config->GetTagsList();
    for (std::size_t i = 0; i < tags.GetCount(); ++i) {
        try {
            tags.GetItem(static_cast<long>(i))->CallUpdateOPCUA();
        } catch (...) {
        }
    }
    if (!StartServers()) {
        // A start given up for a stop ends the run's start as the stop; any other failure is logged
        // by the library.
        CheckStopRequested();
        return;
    }
    SaveAppLog(OPCUAHubTexts::Started);
}

void TOPCUaServerThread::PrepareTagsForOPCUA(std::uint32_t initResult) {
    TConfiguration* config = Configuration();
    if (!config) return;
    TTagsList& tags = config->GetTagsList();
    std::lock_guard g(FNodesLock);
    FNodes.clear();
    // Tags with a saved identifier go first: a new tag's fresh identifier must not take one that a
    // later tag of the list still has to claim.
    std::vector<TTag*> ordered;
    ordered.reserve(tags.GetCount());
    for (int pass = 0; pass < 2; ++pass)
        for (std::size_t i = 0; i < tags.GetCount(); ++i) {
            TTag* tag = tags.GetItem(static_cast<long>(i));
            const bool saved = tag->FOPCUAIdentifier != 0 && tag->FOPCUAIdentifier != 0xFFFFFFFFu;
            if (saved == (pass == 0)) ordered.push_back(tag);
        }
    // One write queue per device: its writes keep their order, other devices' go their own way.
    std::unordered_map<const TTagOwner*, std::uint32_t> writeQueues;
    std::size_t done = 0;
    for (TTag* tag : ordered) {
        // A large address space takes a while: a stop asked for meanwhile ends the start.
        if (++done % 1024 == 0) CheckStopRequested();
        if (dynamic_cast<THistoryTag*>(tag)) continue;
        bool supported = true;
        const std::uint32_t type = GetOPCUATypeCode(*tag, &supported);
        if (!supported)
            SaveAppLog(fmt::sprintf(OPCUAHubTexts::UnsupportedType,
                                    tag->GetVarTypeAsString().empty() ? std::to_string(tag->GetVarType())
                                                                      : tag->GetVarTypeAsString(),
                                    tag->GetFullName()));
        const std::u16string name = UaUtf8ToUtf16(tag->GetName());
        const std::u16string path = UaUtf8ToUtf16(tag->GetFullPath());
        const std::u16string description =
            UaUtf8ToUtf16(tag->GetDescription().empty() ? tag->GetName() : tag->GetDescription());
        TUaNode node;
        node.Name = name.c_str();
        node.Path = path.c_str();
        node.Description = description.c_str();
        node.Server = initResult;
        node.Tag = static_cast<std::uint32_t>(FNodes.size());
        node.DataType = type;
        node.Identifier = tag->FOPCUAIdentifier;
        node.Access = tag->GetAccessType() == TTagAccessType::atRead ? 1 : 3;
        node.UpdateWithoutChanges = tag->FUpdateWithoutChanges ? 1 : 0;
        node.WriteQueue =
            writeQueues.try_emplace(tag->GetOwner(), static_cast<std::uint32_t>(writeQueues.size() + 1))
                .first->second;
        std::uint32_t identifier = 0;
        const std::int32_t handle = AddOPCTag(&node, &identifier);
        if (handle < 0) {
            tag->FOPCUAHandle = OPCUA_NO_HANDLE;
            SaveAppLog(fmt::sprintf(OPCUAHubTexts::AddTagError, tag->GetFullName()));
            continue;
        }
        FNodes.push_back(tag);
        tag->FOPCUAHandle = static_cast<std::uint32_t>(handle);
        tag->FOPCUAIdentifier = identifier;
    }
}

void TOPCUaServerThread::OnAddTagError(std::uint32_t key) {
    std::string name;
    {
        std::lock_guard g(FNodesLock);
        if (key >= FNodes.size() || !FNodes[key]) return;
        TTag* tag = FNodes[key];
        FNodes[key] = nullptr;
        tag->FOPCUAHandle = OPCUA_NO_HANDLE;
        name = tag->GetFullName();
    }
    SaveAppLog(fmt::sprintf(OPCUAHubTexts::AddTagError, name));
}

void TOPCUaServerThread::Stop() {
    // A write still waiting for its devices gives up now: the library waits for it to return.
    FStopping = true;
    if (FStarted) {
        FStarted = false;
        StopServers();
        DeinitServers();
    }
    {
        std::lock_guard g(GHubLock);
        if (GHub == this) {
            SetOnTagWriteEvent(nullptr);
            SetOnActivateSessionEvent(nullptr);
            SetOnCloseSessionEvent(nullptr);
            SetOnAddTagErrorEvent(nullptr);
            GHub = nullptr;
        }
    }
    {
        std::lock_guard g(FNodesLock);
        FNodes.clear();
    }
    std::lock_guard g(FNoWaitLock);
    for (auto& task : FNoWaitWriteTasks)
        if (!task->GetReady()) OPCUAServerKeepUntilReady(std::move(task));
    FNoWaitWriteTasks.clear();
}

std::uint32_t OPCUAWriteStatus(TWriteOutcome outcome) {
    switch (outcome) {
        case TWriteOutcome::woOk:
            return 0;
        case TWriteOutcome::woRefused:
            return uaBadDeviceFailure;
        case TWriteOutcome::woNoAnswer:
            return uaBadTimeout;
        case TWriteOutcome::woChannelDown:
            return uaBadNoCommunication;
        case TWriteOutcome::woFailed:
            break;
    }
    return OPCUAWriteRefused;
}

void TOPCUaServerThread::RemoveFinishedWriteTasks() {
    std::lock_guard g(FNoWaitLock);
    std::erase_if(FNoWaitWriteTasks, [](const auto& task) { return task->GetReady(); });
}

void TOPCUaServerThread::OnTagWrite(std::uint32_t count, TItemValue* records) {
    if (!records) return;
    RemoveFinishedWriteTasks();
    const bool wait = AppSettings().WaitOPCUAWrite.load();
    for (std::uint32_t i = 0; i < count; ++i) records[i].Status = OPCUAWriteRefused;
    std::vector<std::unique_ptr<TDeviceWriteTask>> waited;
    TConfiguration* config = Configuration();
    {
        TOPCWriteSectionGuard section;
        TDevice* device = nullptr;
        TDeviceWriteTask* task = nullptr;
        auto createWriteTask = [&](TDevice* owner) {
            std::unique_ptr<TDeviceWriteTask> created = owner->CreateWriteTask(&FCancelTasks);
            task = created.get();
            if (wait) {
                waited.push_back(std::move(created));
            } else {
                std::lock_guard g(FNoWaitLock);
                FNoWaitWriteTasks.push_back(std::move(created));
            }
            owner->AddWriteTask(task);
            device = owner;
        };
        for (std::uint32_t i = 0; i < count; ++i) {
            try {
                TTag* tag = TagByKey(records[i].Tag);
                if (!tag || tag->GetReadOnly()) continue;
                auto* owner = dynamic_cast<TDevice*>(tag->GetOwner());
                if (!owner || !config || config->GetDevices().IndexOf(owner) < 0) continue;
                if (owner->GetWriteTasksCount() >= OPCUAMaxPendingWrites) {
                    SaveAppLog(fmt::sprintf(OPCUAHubTexts::TooManyWrites, owner->GetName()));
                    continue;
                }
                const TVariant value = GetValueFromOPCUAItemValue(records[i]);
                if (value.IsNull()) continue;
                // A value the tag cannot hold is refused before anything reaches the device.
                TVariant converted;
                const TWriteValueFit fit = tag->ConvertWriteValue(value, converted);
                if (fit != TWriteValueFit::wfOk) {
                    records[i].Status =
                        fit == TWriteValueFit::wfOutOfRange ? uaBadOutOfRange : uaBadTypeMismatch;
                    continue;
                }
                tag->SetWriteValue(converted);
                if (!AppSettings().DisableWriteInfo.load()) {
                    try {
                        SaveAppLog(fmt::sprintf(OPCUAHubTexts::WriteInfo, LogQuoteValue(tag->GetWriteValue()),
                                                tag->GetFullName()));
                    } catch (...) {
                    }
                }
                if (dynamic_cast<TSystemTag*>(tag)) {
                    records[i].Status = 0;  // the device takes it from the write value
                    continue;
                }
                if (owner != device || (task && task->IndexOfTag(tag) >= 0)) createWriteTask(owner);
                task->AddTag(tag, i);
                if (!wait) records[i].Status = 0;  // queued is all that is known
            } catch (...) {
                records[i].Status = OPCUAWriteRefused;
                SaveAppLog(OPCUAHubTexts::ErrorPrefix + ExceptionMessage(std::current_exception()));
            }
        }
    }
    if (!wait) return;
    for (auto& task : waited) {
        while (!task->WaitReady(20ms)) {
            if (FStopping.load()) break;
        }
        if (!task->GetReady()) {
            OPCUAServerKeepUntilReady(std::move(task));
            continue;
        }
        for (std::size_t k = 0; k < task->GetResultsCount(); ++k) {
            const TWriteTaskResult& result = task->GetWriteTask(k);
            if (result.OperationIndex < count)
                records[result.OperationIndex].Status = OPCUAWriteStatus(WriteOutcomeOf(result.Error));
        }
    }
}

// ---- registration ----

void CheckOPCUACertificates() {
    // After a stop none is begun; a stop asked for while one runs ends it (RunHooks().StopRequested).
    if (GetStopRequested()) return;
    const std::u16string root = UaUtf8ToUtf16(GetOPCUACertificatesRoot());
    CreateSertificate(root.c_str(), 0, 1);
}

void RegisterOPCUAServer() {
    RunHooks().OPCUAServerStart = [] {
        auto& hub = RunHub();
        if (hub) hub->Stop();
        hub = std::make_unique<TOPCUaServerThread>();
        hub->Start();
    };
    // Reaches the library while the start thread waits in StartServers for the helper.
    RunHooks().StopRequested = [] { CancelServersStart(); };
    RunHooks().OPCUAServerStop = [] {
        auto& hub = RunHub();
        if (!hub) return;
        hub->Stop();
        hub.reset();
    };
    TagHooks().OPCUAUpdateTagValue = [](const TOPCUATagValue& value) {
        TUaPushValue push;
        const bool coded = push.Set(value.Handle, value.Value, value.Type, value.Quality, value.Time);
        UpdateTagValue(&push.Record());
        return coded;
    };
    RunnerHooks().OPCUAInitLogs = [] { OPCUAInitLogs(); };
    RunnerHooks().OPCUADeinitLogs = [] { OPCUADeinitLogs(); };
    RunnerHooks().CheckCertificates = [] { CheckOPCUACertificates(); };
}

}  // namespace orvik
