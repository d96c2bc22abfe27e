/*
 * Keeps the registered OPC UA clients and items, runs them together in one helper process and
 * hands values, states and write results to the caller's callbacks. Clients and items are added
 * first, then StartOPCUAClients sends them off; adding is refused during a run, and
 * StopOPCUAClients forgets them. Messages from the helper enter through OnMessage, its end through
 * OnExit, which schedules the next start for SupervisorLoop. GLock guards the shared state and is
 * released before callbacks run, helpers start or threads are joined.
 */
#include "opcua/UaClient.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/printf.h>

#include "foundation/OSUnit.h"
#include "opcua/NodeHelperLink.h"
#include "opcua/NodeLibState.h"
#include "opcua/NodeProcess.h"
#include "opcua/NodeRestartBackoff.h"
#include "opcua/UaClientShared.h"
#include "opcua/UaHelperChannel.h"
#include "platform/Threads.h"

// Registration is kept here as the JSON the helper is started with; the helper reports session
// states, values and finished writes, which the reader thread turns into the flags and callbacks. A
// helper that ends during a run is started again by the supervisor thread with the same JSON, so
// its clients reconnect and resubscribe under the handles the callers hold.
namespace orvik {

using namespace nodelib;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t NoValueType = 255;  // the helper's mark of a value it could not carry
// In OPC UA the two top bits of a status code give its severity, and 10 means Bad. Used where the
// helper supplied no status.
constexpr std::uint32_t BadStatus = 0x80000000u;

// Settings is completed before a run starts. Up follows the helper's state messages and is cleared
// when the helper ends.
struct TClient {
    json Settings;
    std::atomic<bool> Up{false};
};

// Count is kept so that the caller gets a status for each value written, even when the helper
// never answers.
struct TPendingWrite {
    std::uint32_t Client = 0;
    std::uint32_t Count = 0;
};

// Taken before GLock by both functions. It is held for the whole call, so a start and a stop
// cannot overlap.
std::mutex GApiLock;  // StartOPCUAClients, StopOPCUAClients
std::mutex GLock;     // everything below
std::map<std::uint32_t, std::unique_ptr<TClient>> GClients;
std::unordered_map<std::uint32_t, TPendingWrite> GPending;
std::shared_ptr<THelperLink> GLink;  // the helper that serves now; none while one is restarted
bool GRunning = false;
std::uint32_t GNextClient = 0, GNextItem = 0, GNextTransaction = 0;
// Atomic because OnExit reads it before taking GLock.
std::atomic<bool> GStopping{false};

// ---- restarts ----
json GStartMessage;  // what every helper of the run is started with
std::vector<std::string> GNodeOptions;
// Each helper of a run has a generation of its own; only the end of the latest one counts.
std::uint64_t GGeneration = 0;
// A helper can end before the thread that started it has stored its link in GLink. This flag tells
// that thread to put the link into GEnded instead.
bool GCurrentEnded = false;  // the helper of GGeneration has ended
// Ended helpers, released (their reader threads joined) away from their own threads and this lock.
std::vector<std::shared_ptr<THelperLink>> GEnded;
TRestartBackoff GBackoff;
bool GRestartDue = false;
std::chrono::milliseconds GRestartDelay{TRestartBackoff::First};
std::condition_variable GRestartCv;
std::thread GSupervisor;
// Atomic, as the setters may run while a reader thread is about to call back.
std::atomic<TOnUaClientTagUpdate> GOnUpdate{nullptr};
std::atomic<TOnUaClientWriteComplete> GOnWriteComplete{nullptr};

// Never 0 and never the failure value.
std::uint32_t NextHandle(std::uint32_t& counter) {
    // The counter wraps to 0 after 0xFFFFFFFF, and the loop steps over that value. The counters
    // are plain integers, so callers hold GLock.
    do ++counter;
    while (counter == 0 || counter == UaInvalidHandle);
    return counter;
}

std::string Text(const char16_t* text) {
    return UaUtf16ToUtf8(text);
}

void CompleteWrite(std::uint32_t client, std::uint32_t transaction, std::vector<std::uint32_t>& statuses) {
    // The status array belongs to the calling function, so the callback must copy what it wants to
    // keep.
    if (auto callback = GOnWriteComplete.load())
        callback(client, transaction, static_cast<std::uint32_t>(statuses.size()), statuses.data());
}

void OnValues(const json& list) {
    auto callback = GOnUpdate.load();
    if (!callback || !list.is_array()) return;
    // Each entry is an array of tag, type, value, status and timestamp. A malformed entry is
    // skipped and the rest are still delivered.
    for (const json& v : list) {
        if (!v.is_array() || v.size() < 5 || !v[0].is_number_unsigned() || !v[1].is_number_unsigned())
            continue;
        TItemValue record;
        record.Tag = v[0].get<std::uint32_t>();
        record.DataType = v[1].get<std::uint32_t>();
        record.Status = v[3].is_number_unsigned() ? v[3].get<std::uint32_t>() : BadStatus;
        record.Timestamp = v[4].is_number() ? static_cast<std::uint64_t>(v[4].get<double>()) : 0;
        uahelper::TNativeValue native;
        // A value that is missing or does not decode is still reported with its status and
        // timestamp, only without a decoded Value.
        if (record.DataType != NoValueType && IsUaTypeCode(record.DataType) &&
            native.Decode(record.DataType, v[2]))
            record.Value = native.Pointer();
        // record and native live for this one pass of the loop, so the callback must not keep
        // pointers to them.
        callback(&record);
    }
}

void OnWriteDone(const json& m) {
    const std::uint32_t client = m.value("c", 0u), transaction = m.value("id", 0u);
    TPendingWrite pending;
    {
        std::lock_guard g(GLock);
        // Finding and removing the entry under one lock makes sure a write is answered once:
        // either here or by OnExit, which takes the whole table.
        auto found = GPending.find(transaction);
        if (found == GPending.end()) return;
        pending = found->second;
        GPending.erase(found);
    }
    // Starts with every status Bad, then copies what the helper sent. For 3 values and an answer
    // with 2 statuses, the third stays Bad; surplus statuses are ignored.
    std::vector<std::uint32_t> statuses(pending.Count, BadStatus);
    if (const auto it = m.find("s"); it != m.end() && it->is_array())
        for (std::size_t i = 0; i < statuses.size() && i < it->size(); ++i)
            if ((*it)[i].is_number_unsigned()) statuses[i] = (*it)[i].get<std::uint32_t>();
    CompleteWrite(client, transaction, statuses);
}

void OnMessage(const json& m) {
    const std::string kind = m.value("t", "");
    if (kind == "values") {
        if (const auto it = m.find("v"); it != m.end()) OnValues(*it);
    } else if (kind == "state") {
        std::lock_guard g(GLock);
        const auto found = GClients.find(m.value("c", 0u));
        if (found != GClients.end()) found->second->Up = m.value("up", false);
    } else if (kind == "writeDone") {
        OnWriteDone(m);
    } else if (kind == "log") {
        Log(m.value("source", ""), m.value("text", ""));
    } else {
        // Takes the browse messages of the shared helper. The result is not used, so a message of
        // an unknown kind is dropped.
        UaBrowseOnMessage(m);
    }
}

// A helper that ends during a run leaves its clients down until the next one is up; writes it had
// are answered as failed.
void OnExit(std::uint64_t generation, const platform::TExitStatus& status) {
    // An end during a stop is expected and needs no restart or log line.
    if (GStopping.load()) return;
    std::unordered_map<std::uint32_t, TPendingWrite> pending;
    const THelperLink* link = nullptr;
    int seconds = 0;
    {
        std::lock_guard g(GLock);
        // The end of a replaced helper must not take down the clients of its successor.
        if (generation != GGeneration || !GRunning) return;
        GCurrentEnded = true;
        for (auto& [handle, client] : GClients) client->Up = false;
        // Taken out under the lock and answered after it, since the callback may call back into
        // this library.
        pending.swap(GPending);
        link = GLink.get();
        // Browses started meanwhile run in a helper of their own.
        if (GLink) GEnded.push_back(std::move(GLink));
        // Whole seconds for the log: a delay of 1500 ms would read as 1.
        GRestartDelay = GBackoff.Next();
        GRestartDue = true;
        seconds = static_cast<int>(GRestartDelay.count() / 1000);
    }
    GRestartCv.notify_all();
    // Called after GLock is released, because a waiting browse takes GLock while it holds the
    // browse lock. The pointer is null when the helper ended before it was stored, and the call
    // then does nothing.
    UaBrowseOnLinkEnded(link);
    LogApp(fmt::sprintf(UaClientTexts::HelperCrashedRestart, DescribeExit(status), seconds));
    for (auto& [transaction, write] : pending) {
        std::vector<std::uint32_t> statuses(write.Count, BadStatus);
        CompleteWrite(write.Client, transaction, statuses);
    }
}

std::shared_ptr<THelperLink> MakeLink(std::uint64_t generation) {
    // The generation is copied into the handler, so a late end can be told from that of the
    // current helper.
    return std::make_shared<THelperLink>(
        OnMessage, [generation](const platform::TExitStatus& status) { OnExit(generation, status); });
}

void ReleaseEnded() {
    std::vector<std::shared_ptr<THelperLink>> ended;
    {
        std::lock_guard g(GLock);
        // Swapped out so the links are destroyed without GLock. Destroying one waits for its
        // reader thread, which may itself be waiting for GLock in OnExit.
        ended.swap(GEnded);
    }
    ended.clear();
}

// Starts the next helper of the run once the pause after the last end is over.
void SupervisorLoop() {
    std::unique_lock g(GLock);
    for (;;) {
        GRestartCv.wait(g, [] { return GStopping.load() || GRestartDue; });
        if (GStopping) return;
        // Waits out the pause but wakes at once for a stop: true means stopping, false means the
        // pause has passed.
        if (GRestartCv.wait_for(g, GRestartDelay, [] { return GStopping.load(); })) return;
        // Cleared before the new helper starts, so an early end of that helper can set it again.
        GRestartDue = false;
        const std::uint64_t generation = ++GGeneration;
        GCurrentEnded = false;
        // Copied because the start runs without GLock, and a stop meanwhile clears GStartMessage.
        const json message = GStartMessage;
        const std::vector<std::string> options = GNodeOptions;
        g.unlock();
        ReleaseEnded();
        auto link = MakeLink(generation);
        std::string error;
        bool started = false;
        try {
            started = link->Start(options, error, {"--client"});
            // A helper that cannot take the message is dying; its end brings the next try.
            if (started) link->Send(message);
        } catch (...) {
            LogException();
        }
        g.lock();
        // A stop came while the helper was starting. GLink did not hold this helper, so
        // StopOPCUAClients could not close it and it is closed here.
        if (GStopping) {
            g.unlock();
            link->Close(0ms);
            return;
        }
        if (started) {
            // OnExit has already scheduled the next try, so the link is only put aside and the
            // loop goes round.
            if (GCurrentEnded) {
                GEnded.push_back(std::move(link));
                continue;
            }
            // From here on writes and new browses use this helper.
            GLink = std::move(link);
            GBackoff.Started();
            g.unlock();
            LogApp(UaClientTexts::HelperRestarted);
            g.lock();
            continue;
        }
        // The helper never started, so the next try is scheduled here with the following delay.
        GRestartDelay = GBackoff.Next();
        GRestartDue = true;
        const auto seconds = static_cast<int>(GRestartDelay.count() / 1000);
        g.unlock();
        LogApp(fmt::sprintf(UaClientTexts::HelperRestartFailed, error, seconds));
        g.lock();
    }
}

}  // namespace

namespace nodelib {

// Used for registered clients and for single browses alike. A browse leaves "items" empty;
// AddOPCUAClientItem fills it for a client.
json UaClientSettings(const TUaClientParams& params, std::uint32_t handle) {
    return {{"h", handle},
            {"url", std::string(params.Url ? params.Url : "")},
            {"session", Text(params.Session)},
            {"user", Text(params.UserName)},
            {"password", Text(params.Password)},
            {"cert", Text(params.Certificate)},
            {"key", Text(params.PrivateKey)},
            {"name", Text(params.ClientName)},
            {"initperiod", params.ReinitPeriod},
            {"timeout", params.Timeout},
            {"sesstimeout", params.SessionTimeout},
            {"checkperiod", params.CheckPeriod},
            {"policies", params.PolicyMask},
            {"maxmon", params.MaxMonItemsPerRead},
            {"maxread", params.MaxItemsPerRead},
            {"utoken", params.UserToken},
            {"secmode", params.SecurityMode},
            {"items", json::array()}};
}

void UaClientPki(json& message) {
    const std::string root = GetOPCUACertificatesRoot();
    message["pki"] = root;
    message["ownCert"] = root + "/own/certs/certificate.pem";
    message["ownKey"] = root + "/own/private/private_key.pem";
}

std::vector<std::string> UaClientNodeOptions(const json& settings) {
    // Basic128Rsa15 encrypts with RSA PKCS#1 v1.5, whose decryption Node.js disables; Basic256 uses
    // RSA-OAEP and needs no switch.
    if ((settings["policies"].get<std::uint32_t>() & uaPolicyBasic128Rsa15) != 0 &&
        settings["secmode"].get<std::uint32_t>() != 0)
        return {"--security-revert=CVE-2023-46809"};
    return {};
}

std::shared_ptr<THelperLink> UaClientRunLink() {
    std::lock_guard g(GLock);
    // The copy keeps the link object alive for the caller even if the run ends meanwhile. Null
    // when no clients run and while a restart is pending.
    return GLink;
}

}  // namespace nodelib

std::uint32_t AddOPCUAClient(const TUaClientParams* params) {
    if (!params || !params->Url || !*params->Url) return UaInvalidHandle;
    std::lock_guard g(GLock);
    // The helper receives its clients once, in the start message, so one added later would not
    // reach it.
    if (GRunning) return UaInvalidHandle;
    const std::uint32_t handle = NextHandle(GNextClient);
    auto client = std::make_unique<TClient>();
    client->Settings = UaClientSettings(*params, handle);
    GClients.emplace(handle, std::move(client));
    return handle;
}

std::uint32_t AddOPCUAClientItem(std::uint32_t client, const TUaMonitoredItem* item) {
    // Type 0 is a numeric identifier and 1 a string, which must then be given; other types are
    // refused.
    if (!item || item->IdentType > 1 || (item->IdentType == 1 && !item->StringId)) return UaInvalidHandle;
    std::lock_guard g(GLock);
    const auto found = GClients.find(client);
    if (GRunning || found == GClients.end()) return UaInvalidHandle;
    // One counter serves the items of all clients, so an item handle is unique across them.
    const std::uint32_t handle = NextHandle(GNextItem);
    json id = item->IdentType == 0 ? json(item->NumericId) : json(Text(item->StringId));
    found->second->Settings["items"].push_back({{"h", handle},
                                                {"ns", item->NameSpace},
                                                {"idType", item->IdentType},
                                                {"id", std::move(id)},
                                                {"sampling", item->SamplingInterval},
                                                {"queue", item->QueueSize},
                                                {"discard", item->DiscardOldest != 0},
                                                {"filter", item->EnableFilter != 0},
                                                {"trigger", item->ChangeTrigger},
                                                {"deadtype", item->DeadbandType},
                                                {"deadband", item->DeadbandValue}});
    return handle;
}

void StartOPCUAClients() {
    std::lock_guard api(GApiLock);
    json message = {{"t", "clients"}, {"clients", json::array()}};
    std::vector<std::string> nodeOptions;
    {
        std::lock_guard g(GLock);
        if (GRunning || GClients.empty()) return;
        for (const auto& [handle, client] : GClients) {
            message["clients"].push_back(client->Settings);
            // The helper is shared, so the first client that needs a Node option sets it for the
            // whole process.
            if (nodeOptions.empty()) nodeOptions = UaClientNodeOptions(client->Settings);
        }
    }
    UaClientPki(message);
    std::uint64_t generation;
    {
        std::lock_guard g(GLock);
        GStopping = false;
        // Running from here, so a helper that dies at once is already started again.
        GRunning = true;
        // The generation is set before the helper exists, so OnExit recognises its end however
        // early it comes.
        generation = ++GGeneration;
        GCurrentEnded = false;
        GStartMessage = message;
        GNodeOptions = nodeOptions;
        GBackoff = TRestartBackoff();
        GBackoff.Started();
        GRestartDue = false;
    }
    auto link = MakeLink(generation);
    std::string error;
    if (!link->Start(nodeOptions, error, {"--client"})) {
        LogApp(fmt::sprintf(UaClientTexts::HelperStartFailed, error));
        std::lock_guard g(GLock);
        // The clients stay registered, so the caller can simply try the start again.
        GRunning = false;
        return;
    }
    link->Send(message);
    std::lock_guard g(GLock);
    // If the helper has already ended, OnExit set GRestartDue. The supervisor checks that flag
    // before it first sleeps, so starting the thread only now loses nothing.
    if (GCurrentEnded)
        GEnded.push_back(std::move(link));
    else
        GLink = std::move(link);
    GSupervisor = platform::StartThread("UaClientRestart", SupervisorLoop);
}

void StopOPCUAClients() {
    // Must not be called from a callback of this library: closing the link joins the thread that
    // the callback runs on.
    std::lock_guard api(GApiLock);
    std::shared_ptr<THelperLink> link;
    std::thread supervisor;
    {
        std::lock_guard g(GLock);
        // Set under GLock, so the supervisor cannot check the flag just before the change and then
        // miss the notification.
        GStopping = true;
        GRestartDue = false;
        // With GLink empty, new writes are refused and new browses start a helper of their own.
        link = std::move(GLink);
        supervisor = std::move(GSupervisor);
        GRunning = false;
        GClients.clear();
        // Writes still open are dropped without a completion callback, and an answer that arrives
        // later finds no entry.
        GPending.clear();
        GStartMessage = json();
    }
    GRestartCv.notify_all();
    // A restart under way ends its own helper.
    if (supervisor.joinable()) supervisor.join();
    // Joins the reader thread: no callback after this.
    if (link) link->Close(3000ms);
    // Wakes browses that were using this helper so they return. It does nothing when there was no
    // link.
    UaBrowseOnLinkEnded(link.get());
    ReleaseEnded();
}

bool GetConnectedState(std::uint32_t client) {
    std::lock_guard g(GLock);
    const auto found = GClients.find(client);
    // An unknown handle counts as not connected.
    return found != GClients.end() && found->second->Up.load();
}

void SetOnClientTagUpdateEvent(TOnUaClientTagUpdate callback) {
    GOnUpdate = callback;
}

void SetOnClientWriteComplete(TOnUaClientWriteComplete callback) {
    GOnWriteComplete = callback;
}

// Returns the transaction number that the completion callback will carry. That callback runs on
// another thread and may come before this function returns.
std::uint32_t WriteValuesToServer(std::uint32_t client, const TUaWriteRequest* request) {
    if (!request || request->Count == 0 || !request->Values) return UaInvalidHandle;
    json items = json::array();
    for (std::uint32_t i = 0; i < request->Count; ++i) {
        const TItemValue& v = request->Values[i];
        // One unusable value refuses the whole request, before anything is registered or sent.
        if (!v.Value || !IsUaTypeCode(v.DataType)) return UaInvalidHandle;
        items.push_back(json::array({v.Tag, v.DataType, uahelper::EncodeValue(v.DataType, v.Value)}));
    }
    std::shared_ptr<THelperLink> link;
    std::uint32_t transaction = 0;
    {
        std::lock_guard g(GLock);
        const auto found = GClients.find(client);
        // Writes are not queued for later: without a helper or a connected session the call fails
        // at once.
        if (!GLink || found == GClients.end() || !found->second->Up.load()) return UaInvalidHandle;
        // Holding a reference lets the send run outside GLock, even if the run is stopped
        // meanwhile.
        link = GLink;
        transaction = NextHandle(GNextTransaction);
        // Entered before it is sent, so an answer that comes at once finds it.
        GPending[transaction] = {client, request->Count};
    }
    if (!link->Send({{"t", "write"}, {"c", client}, {"id", transaction}, {"items", std::move(items)}})) {
        std::lock_guard g(GLock);
        // No answer can come for a request that was not sent, so its entry is taken back.
        GPending.erase(transaction);
        return UaInvalidHandle;
    }
    return transaction;
}

}  // namespace orvik
