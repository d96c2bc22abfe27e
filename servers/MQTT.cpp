#include "servers/MQTT.h"

#include <mosquitto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

#include <fmt/printf.h>

#include "channels/ExecuteThreadUnit.h"
#include "core/Config.h"
#include "core/DevicesUnit.h"
#include "core/OPCWriteSection.h"
#include "core/SettingsUnit.h"
#include "core/TagsUnit.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/LogQuote.h"
#include "foundation/Logs.h"
#include "servers/MQTTDevice.h"

namespace orvik {

namespace {

constexpr int KeepAliveSeconds = 30;
// The library's own line when the broker's certificate does not name the host.
constexpr std::string_view LibHostNameFailed = "host name verification failed";
constexpr std::string_view LibOpenSSLError = "OpenSSL Error";

TMQTTBrokerLink* LinkOf(void* obj) {
    return static_cast<TMQTTBrokerLink*>(obj);
}

// The library calls these on the client's network thread; nothing may escape into C.
void OnConnectCallback(mosquitto* mosq, void* obj, int result) {
    try {
        LinkOf(obj)->OnConnect(result);
    } catch (...) {
    }
    // A refused login would otherwise be retried by the library every second; the broker's own
    // machine tries again once per reconnect period (OnConnect marked the disconnect as asked for).
    if (result != 0) mosquitto_disconnect(mosq);
}
void OnDisconnectCallback(mosquitto* mosq, void* obj, int code) {
    try {
        LinkOf(obj)->OnDisconnect(code);
    } catch (...) {
    }
    // The library would connect again by itself within a second and send everything again; the
    // broker's own machine reconnects once per reconnect period, with a new client.
    mosquitto_disconnect(mosq);
}
void OnPublishCallback(mosquitto*, void*, int) {}
void OnMessageCallback(mosquitto*, void* obj, const mosquitto_message* message) {
    try {
        if (message) LinkOf(obj)->OnMessage(*message);
    } catch (...) {
    }
}
// Why the certificate check failed: OpenSSL's error queue only says "certificate verify failed".
// Asked while the library reports the failure, before it frees the TLS session.
std::string VerifyErrorOf(mosquitto* mosq) {
    auto* ssl = static_cast<SSL*>(mosquitto_ssl_get(mosq));
    if (!ssl) return {};
    const long result = SSL_get_verify_result(ssl);
    if (result == X509_V_OK || result == X509_V_ERR_UNSPECIFIED) return {};
    return X509_verify_cert_error_string(result);
}
void OnLogCallback(mosquitto* mosq, void* obj, int level, const char* text) {
    try {
        LinkOf(obj)->OnLog(level, text, level == MOSQ_LOG_ERR ? VerifyErrorOf(mosq) : std::string());
    } catch (...) {
    }
}

// Zero-terminated copies of topic names for the library's name arrays.
struct TTopicNames {
    std::vector<std::string> Names;
    std::vector<char*> Pointers;
    explicit TTopicNames(std::vector<std::string> names) : Names(std::move(names)) {
        for (auto& name : Names) Pointers.push_back(name.data());
    }
    int Count() const { return static_cast<int>(Pointers.size()); }
};

}  // namespace

std::string GetMosquittoErrorString(int code) {
    return mosquitto_strerror(code);
}

TMQTTBrokerLink::TMQTTBrokerLink(TMQTTBroker& broker) : FBroker(broker) {}

TMQTTBrokerLink::~TMQTTBrokerLink() {
    try {
        Stop();
    } catch (...) {
    }
}

bool TMQTTBrokerLink::ChangeState(TMQTTBrokerState from, TMQTTBrokerState to) {
    auto expected = static_cast<std::uint8_t>(from);
    return FState.compare_exchange_strong(expected, static_cast<std::uint8_t>(to));
}

std::size_t TMQTTBrokerLink::GetReceivedCount() const {
    auto lock = EnterLinkCriticalSection(FWriteListLock);
    return FWriteList.size();
}

// ---- log ----

void TMQTTBrokerLink::AddLog(const std::string& text) {
    const std::string line = fmt::sprintf("%s - %s", FBroker.GetShortInfo(), text);
    ILogsSourcePtr source;
    {
        std::lock_guard g(FLogLock);
        source = FBuffLogSource;
    }
    // The broker's source reaches the log file by itself with "savemqtt": the line is written once.
    if (source)
        source->AddLog(std::make_shared<TMQTTLogRecord>(FBroker.FName, TDateTime(0), line));
    else if (AppSettings().SaveMQTT)
        SaveAppLog(line);
}

void TMQTTBrokerLink::AddErrorLog(const std::string& text, int code) {
    AddLog(fmt::sprintf("%s: \"%s\"", text, GetMosquittoErrorString(code)));
}

// ---- life cycle (processing thread) ----

void TMQTTBrokerLink::Start() {
    if (FHandle) StopMQTT();
    {
        auto source = std::make_shared<TLogsSource>(FBroker.FName);
        std::lock_guard g(FLogLock);
        FBuffLogSource = source;
    }
    AllLogsAddSource(FBuffLogSource);
    SetState(TMQTTBrokerState::mqttNoneState);
    {
        auto lock = EnterLinkCriticalSection(FWriteListLock);
        FWriteList.clear();
    }
    FTasksList.clear();
    FEchoLogTimes.clear();
    FRetainedLogged.clear();
    {
        std::lock_guard g(FRefusalsLock);
        FRefusals.clear();
    }
    {
        std::lock_guard g(FHandleLock);
        FPublishRecords.clear();
        FSuspect.reset();
        FHeldBack.clear();
        FLargestTaken = 0;
        FRecentSends.clear();
        FSentOnConnection = false;
    }
    FCancelTasks = false;
    FReconnectTime = 0;
    FForcedReconnectTime = 0;
    StartMQTT();
}

void TMQTTBrokerLink::Stop() {
    StopMQTT();
    FlushRefusals(true);
    ILogsSourcePtr source;
    {
        std::lock_guard g(FLogLock);
        source = std::move(FBuffLogSource);
        FBuffLogSource.reset();
    }
    if (source) AllLogsRemoveSource(source);
}

void TMQTTBrokerLink::StartMQTT() {
    const TMQTTBroker& b = FBroker;
    mosquitto* handle = mosquitto_new(b.FID.empty() ? nullptr : b.FID.c_str(), true, this);
    if (!handle) {
        AddErrorLog(mqtttext::ConnectError, errno == ENOMEM ? MOSQ_ERR_NOMEM : MOSQ_ERR_INVAL);
        return;
    }
    if (b.FSSLEnable) {
        const bool clientPair = !b.FSSLClientSertPath.empty() && !b.FSSLClientKeyPath.empty();
        const char* cert = clientPair ? b.FSSLClientSertPath.c_str() : nullptr;
        const char* key = clientPair ? b.FSSLClientKeyPath.c_str() : nullptr;
        int rc;
        if (b.FSSLCACertPath.empty()) {
            // No CA file of its own: the broker is checked against the system's trusted certificates,
            // so TLS asked for never falls back to a plain connection.
            mosquitto_int_option(handle, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
            rc = mosquitto_tls_set(handle, nullptr, X509_get_default_cert_dir(), cert, key, nullptr);
        } else {
            rc = mosquitto_tls_set(handle, b.FSSLCACertPath.c_str(), nullptr, cert, key, nullptr);
        }
        if (rc != MOSQ_ERR_SUCCESS) {
            AddErrorLog(mqtttext::TLSError, rc);
        } else if ((rc = mosquitto_tls_opts_set(handle, b.FSSLVerify ? 1 : 0, nullptr, nullptr)) !=
                   MOSQ_ERR_SUCCESS) {
            AddErrorLog(mqtttext::TLSError, rc);
        }
    }
    if (!b.FUser.empty()) {
        if (int rc = mosquitto_username_pw_set(handle, b.FUser.c_str(), b.FPassword.c_str());
            rc != MOSQ_ERR_SUCCESS)
            AddErrorLog(mqtttext::CredentialsError, rc);
    }
    mosquitto_connect_callback_set(handle, OnConnectCallback);
    mosquitto_publish_callback_set(handle, OnPublishCallback);
    mosquitto_disconnect_callback_set(handle, OnDisconnectCallback);
    mosquitto_message_callback_set(handle, OnMessageCallback);
    // Always: a failed TLS handshake is known only from the library's log.
    mosquitto_log_callback_set(handle, OnLogCallback);
    mosquitto_int_option(handle, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // Should the library ever retry by itself, no sooner than the broker's reconnect period.
    const auto retrySeconds = static_cast<unsigned>(std::max<std::int64_t>(1, b.FReconnectPeriod / 1000));
    mosquitto_reconnect_delay_set(handle, retrySeconds, retrySeconds, false);
    mosquitto_will_clear(handle);
    if (!b.FWillName.empty() && !b.FWillValue.empty()) {
        // The will is a payload: it goes in the 8-bit code page like the tags' ANSI texts.
        const std::string payload = Utf8ToAnsi(b.FWillValue);
        mosquitto_will_set(handle, b.FWillName.c_str(), static_cast<int>(payload.size()), payload.data(),
                           b.FWillQos, b.FWillRetain);
    }
    FDisconnectRequested = false;
    if (int rc = mosquitto_loop_start(handle); rc != MOSQ_ERR_SUCCESS)
        AddErrorLog(mqtttext::ConnectError, rc);
    FConnectIssued = false;
    std::lock_guard g(FHandleLock);
    FHandle = handle;
}

mosquitto* TMQTTBrokerLink::TakeHandle() {
    // From here on publishers find no client; one publishing now finishes first.
    std::lock_guard g(FHandleLock);
    mosquitto* handle = FHandle;
    FHandle = nullptr;
    return handle;
}

void TMQTTBrokerLink::StopMQTT() {
    mosquitto* handle = TakeHandle();
    if (!handle) return;
    Unsubscribe(handle);
    AddLog(mqtttext::Disconnecting);
    SetState(TMQTTBrokerState::mqttDisconnecting);
    RequestDisconnect(handle);
    mosquitto_loop_stop(handle, false);
    mosquitto_destroy(handle);
}

void TMQTTBrokerLink::RequestDisconnect(mosquitto* handle) {
    if (!handle) return;
    FDisconnectRequested = true;
    mosquitto_disconnect(handle);
}

std::string TMQTTBrokerLink::TakeTLSFailure() {
    std::lock_guard g(FTLSFailureLock);
    return std::exchange(FTLSFailure, std::string());
}

void TMQTTBrokerLink::Unsubscribe(mosquitto* handle) {
    if (FBroker.FTopics.GetCount() == 0) return;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < FBroker.FTopics.GetCount(); ++i)
        names.push_back(FBroker.FTopics.GetItem(i)->FTopic);
    TTopicNames list(std::move(names));
    mosquitto_unsubscribe_multiple(handle, nullptr, list.Count(), list.Pointers.data(), nullptr);
}

void TMQTTBrokerLink::Loop() {
    switch (GetState()) {
        case TMQTTBrokerState::mqttNoneState:
            Connect(false);
            break;
        case TMQTTBrokerState::mqttDisconnected:
            Reconnect();
            break;
        case TMQTTBrokerState::mqttConnecting:
            CheckConnecting();
            break;
        case TMQTTBrokerState::mqttConnected:
            Process();
            break;
        case TMQTTBrokerState::mqttDisconnecting:
            break;
        case TMQTTBrokerState::mqttReConnecting:
            Connect(true);
            break;
        case TMQTTBrokerState::mqttSubscribe:
            Subscribe();
            break;
        case TMQTTBrokerState::mqttStart:
            StartMQTTAfterDisconnect();
            break;
    }
    // The counts of refusals are log lines: due on time, whether the broker is there or not.
    FlushRefusals(false);
}

void TMQTTBrokerLink::Connect(bool force) {
    const auto now = static_cast<std::int64_t>(NowAsInt64());
    // A broker that has not tried yet tries at once.
    if (!force && FReconnectTime != 0 && now - FReconnectTime < FBroker.FReconnectPeriod) return;
    FReconnectTime = now;
    if (!FHandle || FConnectIssued) {
        // After a failed attempt the library's own thread may still be retrying: a fresh client
        // keeps two threads from connecting one client at once.
        if (mosquitto* old = TakeHandle()) {
            RequestDisconnect(old);
            mosquitto_loop_stop(old, false);
            mosquitto_destroy(old);
        }
        StartMQTT();
        if (!FHandle) return;
    }
    AddLog(mqtttext::Connecting);
    // Any host may pose as a broker left unchecked: said at every attempt, where the user looks.
    if (FBroker.FSSLEnable && !FBroker.FSSLVerify) AddLog(mqtttext::TLSNoVerify);
    // The state goes first: the answer may come back on the network thread before the call returns.
    SetState(TMQTTBrokerState::mqttConnecting);
    FConnectIssued = true;
    TakeTLSFailure();  // what is recorded from here on is this attempt's
    const int rc = mosquitto_connect_async(FHandle, FBroker.FHost.c_str(), FBroker.FPort, KeepAliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS) {
        if (const std::string tls = TakeTLSFailure(); !tls.empty())
            AddLog(fmt::sprintf("%s: \"%s\"", mqtttext::TLSConnectError, tls));
        else
            AddErrorLog(mqtttext::ConnectError, rc);
        // The library would go on retrying on its own every second.
        RequestDisconnect(FHandle);
        ChangeState(TMQTTBrokerState::mqttConnecting, TMQTTBrokerState::mqttNoneState);
    }
}

void TMQTTBrokerLink::CheckConnecting() {
    // A handshake that failed reports through no callback, only through the library's log.
    if (const std::string tls = TakeTLSFailure(); !tls.empty()) {
        if (!ChangeState(TMQTTBrokerState::mqttConnecting, TMQTTBrokerState::mqttNoneState)) return;
        AddLog(fmt::sprintf("%s: \"%s\"", mqtttext::TLSConnectError, tls));
        // The next attempt, one reconnect period on, is made with a new client.
        RequestDisconnect(FHandle);
        return;
    }
    // An attempt that got no answer within the reconnect period has failed.
    if (static_cast<std::int64_t>(NowAsInt64()) - FReconnectTime < FBroker.FReconnectPeriod) return;
    if (!ChangeState(TMQTTBrokerState::mqttConnecting, TMQTTBrokerState::mqttDisconnected)) return;
    AddLog(mqtttext::ConnectTimeout);
    Reconnect();
}

void TMQTTBrokerLink::Reconnect() {
    const auto now = static_cast<std::int64_t>(NowAsInt64());
    if (now - FReconnectTime < FBroker.FReconnectPeriod) return;
    FReconnectTime = now;
    AddLog(mqtttext::Reconnecting);
    StopMQTT();
    FForcedReconnectTime = static_cast<std::int64_t>(NowAsInt64());
    SetState(TMQTTBrokerState::mqttStart);
}

void TMQTTBrokerLink::StartMQTTAfterDisconnect() {
    if (static_cast<std::int64_t>(NowAsInt64()) - FForcedReconnectTime < FRestartDelay) return;
    StartMQTT();
    SetState(TMQTTBrokerState::mqttReConnecting);
}

void TMQTTBrokerLink::Subscribe() {
    FRetainedLogged.clear();
    ClearRetainedWill();
    if (FBroker.FTopics.GetCount() > 0 && FHandle) {
        AddLog(mqtttext::Subscribing);
        for (int qos = 0; qos <= 2; ++qos) {
            const auto topics = FBroker.FTopics.GetTopicsByQos(static_cast<std::uint8_t>(qos));
            if (topics.empty()) continue;
            std::vector<std::string> names;
            for (const TMQTTTopic* topic : topics) names.push_back(topic->FTopic);
            TTopicNames list(std::move(names));
            const int rc = mosquitto_subscribe_multiple(FHandle, nullptr, list.Count(), list.Pointers.data(),
                                                        qos, 0, nullptr);
            if (rc != MOSQ_ERR_SUCCESS) AddErrorLog(fmt::sprintf(mqtttext::SubscribeError, qos), rc);
        }
    }
    // A disconnect reported meanwhile wins over the end of the subscription.
    if (ChangeState(TMQTTBrokerState::mqttSubscribe, TMQTTBrokerState::mqttConnected)) PublishCurrentValues();
}

void TMQTTBrokerLink::ClearRetainedWill() {
    // The will the broker kept from a connection that died would tell peers the server is down
    // while it runs.
    const TMQTTBroker& b = FBroker;
    if (!FHandle || !b.FWillRetain || b.FWillName.empty() || b.FWillValue.empty()) return;
    const int rc = mosquitto_publish(FHandle, nullptr, b.FWillName.c_str(), 0, nullptr, b.FWillQos, true);
    if (rc != MOSQ_ERR_SUCCESS) AddErrorLog(mqtttext::PublishError, rc);
}

void TMQTTBrokerLink::PublishCurrentValues() {
    // A broker that restarted may have kept nothing: every published tag of this broker goes out
    // again now, as at the start, or a value that never changes would never be seen again.
    TConfiguration* config = Configuration();
    if (!config) return;
    const TTag* suspect = nullptr;
    {
        // Nothing counts as sent on this connection yet, and a failure of the last one waits no more.
        std::lock_guard g(FHandleLock);
        FPublishRecords.clear();
        FRecentSends.clear();
        FSentOnConnection = false;
        if (FSuspect) suspect = FSuspect->Tag;
    }
    // A value the broker may have closed the last connection for goes last: the others are through
    // before the broker reads it.
    TTag* last = nullptr;
    TTagsList& tags = config->GetMQTTPublishTags();
    for (std::size_t i = 0; i < tags.GetCount(); ++i) {
        TTag* tag = tags.GetItem(static_cast<long>(i));
        if (tag->MQTT().FMQTTBrokerGuid != FBroker.GetUniqueNumber()) continue;
        if (tag == suspect)
            last = tag;
        else
            tag->PublishToMQTT(true);
    }
    if (last) last->PublishToMQTT(true);
}

void TMQTTBrokerLink::Process() {
    FReconnectTime = static_cast<std::int64_t>(NowAsInt64());
    PrepareTasks();
    std::erase_if(FTasksList, [this](const TWriteTaskEntry& entry) {
        if (!entry.Task->GetReady()) return false;
        ReportFailedWrites(entry);
        return true;
    });
}

// ---- network thread ----

void TMQTTBrokerLink::OnConnect(int result) {
    if (result != 0) {
        // The callback disconnects next: that is no loss of a connection.
        FDisconnectRequested = true;
        AddLog(fmt::sprintf("%s: \"%s\"", mqtttext::ConnectRefused, mosquitto_connack_string(result)));
        // Not subscribed; the machine tries again after the reconnect period with a new client.
        SetState(TMQTTBrokerState::mqttDisconnected);
        return;
    }
    AddLog(mqtttext::Connected);
    SetState(TMQTTBrokerState::mqttSubscribe);
}

void TMQTTBrokerLink::OnDisconnect(int code) {
    if (FDisconnectRequested) {
        // Asked for (a stop, a refused login, a failed handshake): nothing was lost.
        ChangeState(TMQTTBrokerState::mqttDisconnecting, TMQTTBrokerState::mqttDisconnected);
    } else {
        // The state first: whoever reads the log line then finds the broker disconnected.
        SetState(TMQTTBrokerState::mqttDisconnected);
        AddErrorLog(mqtttext::ConnectionLost, code);
        if (const std::string held = SuspectRefusedValue(); !held.empty()) AddLog(held);
    }
    auto lock = EnterLinkCriticalSection(FWriteListLock);
    FWriteList.clear();
}

void TMQTTBrokerLink::NoteTaken(std::uint64_t now) {
    while (!FRecentSends.empty() && static_cast<std::int64_t>(now - FRecentSends.front().At) >=
                                        static_cast<std::int64_t>(RefusedValueWindowMs)) {
        FLargestTaken = std::max(FLargestTaken, FRecentSends.front().Size);
        FRecentSends.pop_front();
    }
}

void TMQTTBrokerLink::NoteSent(const TTag& tag, std::size_t size, std::uint64_t at) {
    FSentOnConnection = true;
    NoteTaken(at);
    // No payload as small as one the broker took can be the one it refuses.
    if (size > FLargestTaken) FRecentSends.push_back({&tag, size, at});
}

std::string TMQTTBrokerLink::SuspectRefusedValue() {
    std::lock_guard g(FHandleLock);
    // What was sent on the lost connection says nothing of the next one.
    FPublishRecords.clear();
    if (!std::exchange(FSentOnConnection, false)) return {};
    NoteTaken(NowAsInt64());
    // Sent right before the loss, larger than anything taken: the largest, the later of equals.
    const TRecentSend* suspect = nullptr;
    for (const TRecentSend& sent : FRecentSends)
        if (sent.Size > FLargestTaken && (!suspect || sent.Size >= suspect->Size)) suspect = &sent;
    std::string line;
    if (!suspect) {
        FSuspect.reset();
    } else if (FSuspect && FSuspect->Tag == suspect->Tag) {
        // The tag's value, sent after every other on this connection, and lost again right after it.
        const std::size_t size = std::min(FSuspect->Size, suspect->Size);
        FHeldBack[suspect->Tag] = size;
        FSuspect.reset();
        line = fmt::sprintf(mqtttext::HeldBack, suspect->Tag->GetFullName(), static_cast<int>(size));
    } else {
        FSuspect = TSuspectValue{suspect->Tag, suspect->Size};
    }
    FRecentSends.clear();
    return line;
}

void TMQTTBrokerLink::OnMessage(const mosquitto_message& message) {
    const std::string topic = message.topic ? message.topic : "";
    AddLog(fmt::sprintf(mqtttext::Received, topic, message.payloadlen));
    // No value in it: a peer clears a topic the broker keeps with an empty message.
    if (message.payloadlen <= 0 || !message.payload) return;
    auto copy = std::make_unique<TMQTTMessage>();
    copy->Topic = topic;
    const auto* bytes = static_cast<const std::uint8_t*>(message.payload);
    copy->Payload.assign(bytes, bytes + message.payloadlen);
    copy->Qos = message.qos;
    copy->Retain = message.retain;
    auto lock = EnterLinkCriticalSection(FWriteListLock);
    FWriteList.push_back(std::move(copy));
}

void TMQTTBrokerLink::OnLog(int level, const char* text, const std::string& verifyError) {
    // The library logs every packet it sends: a line that is neither logged nor an error is left
    // before it is copied (a publish would otherwise cost an allocation for nothing).
    const bool extended = AppSettings().ExtendMQTT.load(std::memory_order_relaxed);
    if (!extended && level != MOSQ_LOG_ERR) return;
    const std::string line = text ? text : "";
    if (extended) AddLog(line);
    if (level != MOSQ_LOG_ERR) return;
    // Why a TLS handshake failed: the library's host-name check, or OpenSSL's error ("OpenSSL
    // Error[0]: error:0A000086:SSL routines::certificate verify failed") with the check's reason.
    std::string reason;
    if (line.find(LibHostNameFailed) != std::string::npos) {
        reason = LibHostNameFailed;
    } else if (line.starts_with(LibOpenSSLError)) {
        reason = line.substr(line.rfind(':') + 1);
        reason.erase(0, reason.find_first_not_of(' '));
        if (!verifyError.empty()) reason += " (" + verifyError + ")";
    } else {
        return;
    }
    std::lock_guard g(FTLSFailureLock);
    if (FTLSFailure.empty()) FTLSFailure = std::move(reason);  // the first says most
}

// ---- payloads in and out ----

void TMQTTBrokerLink::Publish(TTag& tag) {
    // A published tag holds its MQTT settings (publishing is one of them); never allocated here.
    TTagMQTT* mqtt = tag.HeldMQTT();
    if (!mqtt) return;
    // A change that finds the broker away is published once it is back: the tag's periodic step
    // offers it again while it is pending.
    if (GetState() != TMQTTBrokerState::mqttConnected) {
        mqtt->FMQTTPending = true;
        return;
    }
    const TVariant value = tag.GetValue();
    const auto payload = MakeMQTTPayload(value, MQTTPayloadFormatOf(tag));
    if (!payload) {
        mqtt->FMQTTPending = false;  // nothing to send for this value; the next change is offered
        return;
    }
    const std::uint64_t now = NowAsInt64();
    int rc = MOSQ_ERR_SUCCESS;
    {
        std::lock_guard g(FHandleLock);
        if (!FHandle) {
            mqtt->FMQTTPending = true;
            return;
        }
        // A value after which the broker closed the connection twice goes no more, nor one as large;
        // a smaller one may.
        if (auto held = FHeldBack.find(&tag); held != FHeldBack.end()) {
            if (payload->size() >= held->second) {
                mqtt->FMQTTPending = false;
                return;
            }
            FHeldBack.erase(held);
        }
        TPublishRecord& record = FPublishRecords[&tag];
        // A publication that failed is tried again once the tag's own period has passed, however
        // often the tag changes meanwhile; the tag's periodic step offers it while it is pending.
        if (record.FailedAt &&
            static_cast<std::int64_t>(now - *record.FailedAt) < static_cast<std::int64_t>(tag.GetPeriod(0))) {
            mqtt->FMQTTPending = true;
            return;
        }
        // The bytes last sent go again only when the publish period is due: a value changing below
        // its payload's precision (a time shown to the second) would send the same text at every change.
        const std::uint32_t period = FBroker.FPublishPeriod;
        const bool periodDue =
            period != 0 && static_cast<std::int64_t>(now - mqtt->FMQTTLastPublishTime) >= period;
        if (record.Sent && *record.Sent == *payload && !periodDue) {
            mqtt->FMQTTPending = false;
            return;
        }
        rc = mosquitto_publish(
            FHandle, nullptr, mqtt->FMQTTPubTopic.c_str(), static_cast<int>(payload->size()),
            payload->empty() ? nullptr : payload->data(), mqtt->FPUBMQTTQOS, mqtt->FMQTTRetain);
        if (rc == MOSQ_ERR_SUCCESS) {
            const std::uint64_t sentAt = NowAsInt64();
            record.Sent = *payload;
            record.FailedAt.reset();
            NoteSent(tag, payload->size(), sentAt);
            mqtt->FMQTTLastPublishTime = sentAt;
            mqtt->FMQTTPublished = true;
            mqtt->FMQTTPending = false;
            mqtt->FMQTTValue = value;
            return;
        }
        // Whatever failed (a connection lost a moment ago, a name or payload the library refuses),
        // the value is still to be sent.
        record.FailedAt = now;
        mqtt->FMQTTPending = true;
    }
    LogRefusal(tag, nullptr, TRefusal::rfPublishFailed, GetMosquittoErrorString(rc),
               fmt::sprintf(mqtttext::PublishFailed, mqtttext::PublishError, GetMosquittoErrorString(rc),
                            tag.GetFullName()));
}

bool TMQTTBrokerLink::QueueDeviceWrite(TTag& tag, std::uint32_t operationIndex, TWriteRun& run) {
    // Only a tag of a device of the running configuration is written.
    auto* device = dynamic_cast<TDevice*>(tag.GetOwner());
    TConfiguration* config = Configuration();
    if (!device || !config || config->GetDevices().IndexOf(device) < 0) return false;
    if (device->GetWriteTasksCount() >= MaxDeviceWriteTasks) {
        LogRefusal(tag, device, TRefusal::rfTooManyWrites, {},
                   fmt::sprintf(mqtttext::RefusedWrite, mqtttext::TooManyWrites, tag.GetFullName()));
        return false;
    }
    if (device != run.Device || run.Task->IndexOfTag(&tag) >= 0) CreateWriteTask(*device, run);
    run.Task->AddTag(&tag, operationIndex);
    // The run's task is the last one made.
    FTasksList.back().Writes.emplace_back(LogQuoteValue(tag.GetWriteValue()), tag.GetFullName());
    return true;
}

void TMQTTBrokerLink::CreateWriteTask(TDevice& device, TWriteRun& run) {
    std::unique_ptr<TDeviceWriteTask> task = device.CreateWriteTask(&FCancelTasks);
    TDeviceWriteTask* raw = task.get();
    FTasksList.push_back({std::move(task), device.GetFullName(), {}});
    device.AddWriteTask(raw);
    run = {&device, raw};
}

void TMQTTBrokerLink::ReportFailedWrites(const TWriteTaskEntry& entry) {
    const TDeviceWriteTask& task = *entry.Task;
    if (task.GetCanceled()) return;
    const std::size_t count = std::min(task.GetResultsCount(), entry.Writes.size());
    for (std::size_t k = 0; k < count; ++k) {
        if (task.GetWriteTask(k).Error == HR_S_OK) continue;
        const auto& [value, tag] = entry.Writes[k];
        SaveAppLog(
            fmt::sprintf(DeviceTexts::Error, entry.Device, fmt::sprintf(mqtttext::WriteFailed, value, tag)));
    }
}

void TMQTTBrokerLink::PrepareTasks() {
    // Lock order: the write section first, then the received list.
    TOPCWriteSectionGuard section;
    auto lock = EnterLinkCriticalSection(FWriteListLock);
    TWriteRun run;
    while (!FWriteList.empty()) {
        const std::unique_ptr<TMQTTMessage> message = std::move(FWriteList.front());
        FWriteList.pop_front();
        TMQTTTopic* topic = FBroker.FTopics.GetTopic(message->Topic);
        if (!topic) continue;
        const std::uint64_t now = NowAsInt64();
        for (std::size_t i = 0; i < topic->FSubscribeTags.GetCount(); ++i)
            ServeTag(*message, *topic->FSubscribeTags.GetItem(static_cast<long>(i)),
                     static_cast<std::uint32_t>(i), now, run);
    }
}

TVariant TMQTTBrokerLink::PublishedValue(const TTagMQTT& mqtt) {
    std::lock_guard g(FHandleLock);
    return mqtt.FMQTTValue;
}

bool TMQTTBrokerLink::IsEcho(const TMQTTMessage& message, TTag& tag, TTagMQTT& mqtt, std::uint64_t now) {
    // Publishers on other threads write these under the client lock.
    bool published;
    TVariant value;
    {
        std::lock_guard g(FHandleLock);
        published = std::exchange(mqtt.FMQTTPublished, false);
        value = mqtt.FMQTTValue;
    }
    // Only a tag that publishes to the topic it subscribes to hears its own publications: one with
    // a state topic and a set topic takes every message on the set topic, however often it publishes.
    if (!published || mqtt.FMQTTPubTopic != mqtt.FMQTTSubTopic) return false;
    // A publication on another thread after "now" was taken is inside the window too.
    if (static_cast<std::int64_t>(now - mqtt.FMQTTLastPublishTime) >= static_cast<std::int64_t>(EchoWindowMs))
        return false;
    // The bytes just published are no news; anything else dropped here is a write lost, which the
    // log tells once a window.
    const auto own = MakeMQTTPayload(value, MQTTPayloadFormatOf(tag));
    if (!own || *own != message.Payload) {
        const auto [it, fresh] = FEchoLogTimes.try_emplace(&tag, now);
        if (fresh || now - it->second >= EchoWindowMs) {
            it->second = now;
            AddLog(fmt::sprintf(mqtttext::EchoDropped, message.Topic, tag.GetFullName(),
                                static_cast<int>(EchoWindowMs)));
        }
    }
    return true;
}

void TMQTTBrokerLink::ServeTag(const TMQTTMessage& message, TTag& tag, std::uint32_t operationIndex,
                               std::uint64_t now, TWriteRun& run) {
    // A subscribed tag holds its MQTT settings (subscribing is one of them).
    TTagMQTT* mqtt = tag.HeldMQTT();
    if (!mqtt || IsEcho(message, tag, *mqtt, now)) return;
    // A payload that is no value of the tag is refused with its reason, on either kind of tag; the
    // other tags of the topic are still served.
    const auto readValue = [&](TVariant& value) {
        TMQTTPayloadRead read = message.ReadValueFor(tag);
        if (read.IsValue()) {
            value = std::move(read.Value);
            return true;
        }
        LogRefusal(tag, dynamic_cast<TDevice*>(tag.GetOwner()), TRefusal::rfBadPayload, read.Error,
                   fmt::sprintf(mqtttext::PayloadRefused, message.Topic, tag.GetFullName(), read.Refusal));
        return false;
    };
    // A tag of the MQTT device takes the value itself: no device write. The broker is its source,
    // so a message the broker kept is its last value.
    if (auto* deviceTag = dynamic_cast<TMQTTDeviceTag*>(&tag)) {
        if (deviceTag->GetWriteOnly()) return;
        TVariant value;
        if (!readValue(value)) return;
        try {
            deviceTag->OnSubscribeMessage(value);
        } catch (const std::exception&) {
            // Not a value of this tag's type: it keeps the one it has.
        }
        return;
    }
    if (message.Retain) {
        // Replayed at subscription: an old command, which would be written over the field's value
        // again at every reconnect.
        if (FRetainedLogged.insert(message.Topic).second)
            AddLog(fmt::sprintf(mqtttext::RetainedIgnored, message.Topic));
        return;
    }
    // The check every write road makes; the writer learns of it only from this line.
    if (tag.GetReadOnly()) {
        LogRefusal(tag, dynamic_cast<TDevice*>(tag.GetOwner()), TRefusal::rfReadOnly, {},
                   fmt::sprintf(mqtttext::ReadOnlyRefused, tag.GetFullName()));
        return;
    }
    TVariant value;
    if (!readValue(value)) return;
    // A value the tag cannot hold never reaches the device, where it would be cut to fit.
    TVariant converted;
    std::string reason;
    TWriteRefusal why = TWriteRefusal::wrNone;
    if (tag.ConvertWriteValue(value, converted, &reason, &why) != TWriteValueFit::wfOk) {
        // Keyed by the reason's kind, not its text, which quotes the value.
        LogRefusal(
            tag, dynamic_cast<TDevice*>(tag.GetOwner()), TRefusal::rfDoesNotFit,
            std::to_string(static_cast<int>(why)),
            fmt::sprintf(mqtttext::ValueDoesNotFit, tag.GetFullName(), tag.GetVarTypeAsString(), reason));
        return;
    }
    try {
        tag.SetWriteValue(converted);
        if (dynamic_cast<TSystemTag*>(&tag)) return;
        const TVariant writeValue = tag.GetWriteValue();
        if (VarSameValue(writeValue, tag.GetValue()) && VarSameValue(writeValue, PublishedValue(*mqtt)))
            return;
        // The last published value stays what was published: the device's answer to the write is
        // news for the state topic.
        if (!QueueDeviceWrite(tag, operationIndex, run)) return;
        if (!AppSettings().DisableWriteInfo)
            SaveAppLog(fmt::sprintf(mqtttext::WriteInfo, LogQuoteValue(writeValue), tag.GetFullName()));
    } catch (const std::exception&) {
        // Skipped silently, the other tags are still served.
    }
}

// ---- refused writes ----

namespace {
// brokerLog: the line is the broker's (a failed publication), not a device's.
void WriteRefusalLine(TMQTTBrokerLink* brokerLog, bool error, const std::string& device,
                      const std::string& text) {
    if (brokerLog)
        brokerLog->AddLog(text);
    else if (device.empty())
        SaveAppLog(text);
    else
        SaveAppLog(fmt::sprintf(error ? DeviceTexts::Error : DeviceTexts::Message, device, text));
}
}  // namespace

void TMQTTBrokerLink::LogRefusal(const TTag& tag, TDevice* device, TRefusal kind, const std::string& reason,
                                 const std::string& text) {
    std::lock_guard g(FRefusalsLock);
    const std::uint64_t now = NowAsInt64();
    auto key = std::make_tuple(&tag, kind, reason);
    if (auto it = FRefusals.find(key); it != FRefusals.end()) {
        TRefusalLog& r = it->second;
        if (static_cast<std::int64_t>(now - r.Since) < FRefusalLogPeriod) {
            ++r.Count;
            r.Text = text;
            return;
        }
        if (r.Count > 0)
            WriteRefusalLine(r.Broker ? this : nullptr, r.Error, r.Device,
                             fmt::sprintf(mqtttext::RefusalsRepeated, r.Text, r.Count));
        FRefusals.erase(it);
    }
    TRefusalLog r;
    r.Since = now;
    r.Error = kind != TRefusal::rfTooManyWrites;
    r.Broker = kind == TRefusal::rfPublishFailed;
    r.Device = device ? device->GetFullName() : std::string();
    r.Text = text;
    WriteRefusalLine(r.Broker ? this : nullptr, r.Error, r.Device, r.Text);
    FRefusals.emplace(std::move(key), std::move(r));
}

void TMQTTBrokerLink::FlushRefusals(bool all) {
    std::lock_guard g(FRefusalsLock);
    if (FRefusals.empty()) return;
    const std::uint64_t now = NowAsInt64();
    for (auto it = FRefusals.begin(); it != FRefusals.end();) {
        const TRefusalLog& r = it->second;
        if (!all && static_cast<std::int64_t>(now - r.Since) < FRefusalLogPeriod) {
            ++it;
            continue;
        }
        if (r.Count > 0)
            WriteRefusalLine(r.Broker ? this : nullptr, r.Error, r.Device,
                             fmt::sprintf(mqtttext::RefusalsRepeated, r.Text, r.Count));
        it = FRefusals.erase(it);
    }
}

// ---- registration ----

namespace {
void InitMosquittoLibrary() {
    static std::once_flag once;
    std::call_once(once, [] {
        mosquitto_lib_init();
        static struct TCleanup {
            ~TCleanup() { mosquitto_lib_cleanup(); }
        } cleanup;
    });
}
}  // namespace

void RegisterMQTTLink() {
    InitMosquittoLibrary();
    SetMQTTBrokerLinkFactory([](TMQTTBroker& broker) { return std::make_unique<TMQTTBrokerLink>(broker); });
}

void RegisterMQTT() {
    RegisterMQTTLink();
    auto& processing = ProcessingHooks();
    processing.MQTTStart = [] {
        if (TMQTTBrokersList* list = CurrentMQTTBrokers()) list->Start();
    };
    processing.MQTTLoop = [] {
        if (TMQTTBrokersList* list = CurrentMQTTBrokers()) list->Loop();
    };
    processing.MQTTStop = [] {
        if (TMQTTBrokersList* list = CurrentMQTTBrokers()) list->Stop();
    };
    RegisterMQTTDevice();
}

void UnregisterMQTT() {
    SetMQTTBrokerLinkFactory({});
    auto& processing = ProcessingHooks();
    processing.MQTTStart = {};
    processing.MQTTLoop = {};
    processing.MQTTStop = {};
    UnregisterMQTTDevice();
}

}  // namespace orvik
