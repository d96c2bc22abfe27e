#include "servers/MQTT.h"

#include <mosquitto.h>
#include <cerrno>
#include <openssl/x509.h>

#include <fmt/printf.h>

#include "channels/ExecuteThreadUnit.h"
#include "core/Config.h"
#include "core/DevicesUnit.h"
#include "core/OPCWriteSection.h"
#include "core/SettingsUnit.h"
#include "core/TagsUnit.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/Logs.h"
#include "servers/MQTTDevice.h"

namespace orvik {

namespace {

constexpr int KeepAliveSeconds = 30;
constexpr std::uint64_t EchoWindowMs = 1000;

TMQTTBrokerLink* LinkOf(void* obj) { return static_cast<TMQTTBrokerLink*>(obj); }

// The library calls these on the client's network thread; nothing may escape into C.
void OnConnectCallback(mosquitto* mosq, void* obj, int result) {
    try {
        LinkOf(obj)->OnConnect(result);
    } catch (...) {
    }
    // A refused login would otherwise be retried by the library every second; the broker's own
    // machine tries again once per reconnect period.
    if (result != 0) mosquitto_disconnect(mosq);
}
void OnDisconnectCallback(mosquitto*, void* obj, int code) {
    try {
        LinkOf(obj)->OnDisconnect(code);
    } catch (...) {
    }
}
void OnPublishCallback(mosquitto*, void*, int) {}
void OnMessageCallback(mosquitto*, void* obj, const mosquitto_message* message) {
    try {
        if (message) LinkOf(obj)->OnMessage(*message);
    } catch (...) {
    }
}
void OnLogCallback(mosquitto*, void* obj, int, const char* text) {
    try {
        LinkOf(obj)->OnLog(text);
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

std::string GetMosquittoErrorString(int code) { return mosquitto_strerror(code); }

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
    if (source) source->AddLog(std::make_shared<TMQTTLogRecord>(FBroker.FName, TDateTime(0), line));
    if (AppSettings().SaveMQTT) SaveAppLog(line);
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
    FCancelTasks = false;
    FReconnectTime = 0;
    FForcedReconnectTime = 0;
    StartMQTT();
}

void TMQTTBrokerLink::Stop() {
    StopMQTT();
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
            // No CA file of its own: the broker is checked against the system's trusted certificates.
            mosquitto_int_option(handle, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
            rc = mosquitto_tls_set(handle, nullptr, X509_get_default_cert_dir(), cert, key, nullptr);
        } else {
            rc = mosquitto_tls_set(handle, b.FSSLCACertPath.c_str(), nullptr, cert, key, nullptr);
        }
        if (rc != MOSQ_ERR_SUCCESS) {
            AddErrorLog(mqtttext::TLSError, rc);
        } else if ((rc = mosquitto_tls_opts_set(handle, b.FSSLVerify ? 1 : 0, nullptr, nullptr)) != MOSQ_ERR_SUCCESS) {
            AddErrorLog(mqtttext::TLSError, rc);
        }
    }
    if (!b.FUser.empty()) {
        if (int rc = mosquitto_username_pw_set(handle, b.FUser.c_str(), b.FPassword.c_str()); rc != MOSQ_ERR_SUCCESS)
            AddErrorLog(mqtttext::CredentialsError, rc);
    }
    mosquitto_connect_callback_set(handle, OnConnectCallback);
    mosquitto_publish_callback_set(handle, OnPublishCallback);
    mosquitto_disconnect_callback_set(handle, OnDisconnectCallback);
    mosquitto_message_callback_set(handle, OnMessageCallback);
    if (AppSettings().ExtendMQTT) mosquitto_log_callback_set(handle, OnLogCallback);
    mosquitto_int_option(handle, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_will_clear(handle);
    if (!b.FWillName.empty() && !b.FWillValue.empty()) {
        // The will is a payload: it goes in the 8-bit code page like the tags' ANSI texts.
        const std::string payload = Utf8ToAnsi(b.FWillValue);
        mosquitto_will_set(handle, b.FWillName.c_str(), static_cast<int>(payload.size()), payload.data(), b.FWillQos,
                           b.FWillRetain);
    }
    if (int rc = mosquitto_loop_start(handle); rc != MOSQ_ERR_SUCCESS) AddErrorLog(mqtttext::ConnectError, rc);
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
    mosquitto_disconnect(handle);
    SetState(TMQTTBrokerState::mqttDisconnecting);
    mosquitto_loop_stop(handle, false);
    mosquitto_destroy(handle);
}

void TMQTTBrokerLink::Unsubscribe(mosquitto* handle) {
    if (FBroker.FTopics.GetCount() == 0) return;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < FBroker.FTopics.GetCount(); ++i) names.push_back(FBroker.FTopics.GetItem(i)->FTopic);
    TTopicNames list(std::move(names));
    mosquitto_unsubscribe_multiple(handle, nullptr, list.Count(), list.Pointers.data(), nullptr);
}

void TMQTTBrokerLink::Loop() {
    switch (GetState()) {
        case TMQTTBrokerState::mqttNoneState: Connect(false); break;
        case TMQTTBrokerState::mqttDisconnected: Reconnect(); break;
        case TMQTTBrokerState::mqttConnecting: CheckConnecting(); break;
        case TMQTTBrokerState::mqttConnected: Process(); break;
        case TMQTTBrokerState::mqttDisconnecting: break;
        case TMQTTBrokerState::mqttReConnecting: Connect(true); break;
        case TMQTTBrokerState::mqttSubscribe: Subscribe(); break;
        case TMQTTBrokerState::mqttStart: StartMQTTAfterDisconnect(); break;
    }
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
            mosquitto_disconnect(old);
            mosquitto_loop_stop(old, false);
            mosquitto_destroy(old);
        }
        StartMQTT();
        if (!FHandle) return;
    }
    AddLog(mqtttext::Connecting);
    if (FBroker.FSSLEnable && !FBroker.FSSLVerify) AddLog(mqtttext::TLSNoVerify);
    // The state goes first: the answer may come back on the network thread before the call returns.
    SetState(TMQTTBrokerState::mqttConnecting);
    FConnectIssued = true;
    const int rc = mosquitto_connect_async(FHandle, FBroker.FHost.c_str(), FBroker.FPort, KeepAliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS) {
        AddErrorLog(mqtttext::ConnectError, rc);
        ChangeState(TMQTTBrokerState::mqttConnecting, TMQTTBrokerState::mqttNoneState);
    }
}

void TMQTTBrokerLink::CheckConnecting() {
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
    if (FBroker.FTopics.GetCount() > 0 && FHandle) {
        AddLog(mqtttext::Subscribing);
        for (int qos = 0; qos <= 2; ++qos) {
            const auto topics = FBroker.FTopics.GetTopicsByQos(static_cast<std::uint8_t>(qos));
            if (topics.empty()) continue;
            std::vector<std::string> names;
            for (const TMQTTTopic* topic : topics) names.push_back(topic->FTopic);
            TTopicNames list(std::move(names));
            const int rc =
                mosquitto_subscribe_multiple(FHandle, nullptr, list.Count(), list.Pointers.data(), qos, 0, nullptr);
            if (rc != MOSQ_ERR_SUCCESS) AddErrorLog(fmt::sprintf(mqtttext::SubscribeError, qos), rc);
        }
    }
    // A disconnect reported meanwhile wins over the end of the subscription.
    ChangeState(TMQTTBrokerState::mqttSubscribe, TMQTTBrokerState::mqttConnected);
}

void TMQTTBrokerLink::Process() {
    FReconnectTime = static_cast<std::int64_t>(NowAsInt64());
    PrepareTasks();
    std::erase_if(FTasksList, [](const std::unique_ptr<TDeviceWriteTask>& task) { return task->GetReady(); });
}

// ---- network thread ----

void TMQTTBrokerLink::OnConnect(int result) {
    if (result != 0) {
        AddLog(fmt::sprintf("%s: \"%s\"", mqtttext::ConnectRefused, mosquitto_connack_string(result)));
        // Not subscribed; the machine tries again after the reconnect period with a new client.
        SetState(TMQTTBrokerState::mqttDisconnected);
        return;
    }
    AddLog(mqtttext::Connected);
    SetState(TMQTTBrokerState::mqttSubscribe);
}

void TMQTTBrokerLink::OnDisconnect(int code) {
    // The state first: whoever reads the log line then finds the broker disconnected.
    SetState(TMQTTBrokerState::mqttDisconnected);
    AddErrorLog(mqtttext::ConnectionLost, code);
    auto lock = EnterLinkCriticalSection(FWriteListLock);
    FWriteList.clear();
}

void TMQTTBrokerLink::OnMessage(const mosquitto_message& message) {
    const std::string topic = message.topic ? message.topic : "";
    AddLog(fmt::sprintf(mqtttext::Received, topic, message.payloadlen));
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

void TMQTTBrokerLink::OnLog(const char* text) { AddLog(text ? text : ""); }

// ---- payloads in and out ----

void TMQTTBrokerLink::Publish(TTag& tag) {
    if (GetState() != TMQTTBrokerState::mqttConnected) return;
    const TVariant value = tag.GetValue();
    const auto payload = MakeMQTTPayload(value, MQTTPayloadFormatOf(tag));
    if (!payload) return;
    std::lock_guard g(FHandleLock);
    if (!FHandle) return;
    // A published tag holds its MQTT settings (publishing is one of them); never allocated here.
    TTagMQTT* mqtt = tag.HeldMQTT();
    if (!mqtt) return;
    const int rc =
        mosquitto_publish(FHandle, nullptr, mqtt->FMQTTPubTopic.c_str(), static_cast<int>(payload->size()),
                          payload->empty() ? nullptr : payload->data(), mqtt->FPUBMQTTQOS, mqtt->FMQTTRetain);
    if (rc != MOSQ_ERR_SUCCESS) {
        AddErrorLog(mqtttext::PublishError, rc);
        return;
    }
    mqtt->FMQTTLastPublishTime = NowAsInt64();
    mqtt->FMQTTPublished = true;
    mqtt->FMQTTValue = value;
}

bool TMQTTBrokerLink::QueueDeviceWrite(TTag& tag, std::uint32_t operationIndex, TWriteRun& run) {
    // Only a tag of a device of the running configuration is written.
    auto* device = dynamic_cast<TDevice*>(tag.GetOwner());
    TConfiguration* config = Configuration();
    if (!device || !config || config->GetDevices().IndexOf(device) < 0) return false;
    if (device->GetWriteTasksCount() >= MaxDeviceWriteTasks) {
        device->MessageString(mqtttext::TooManyWrites);
        return false;
    }
    if (device != run.Device || run.Task->IndexOfTag(&tag) >= 0) CreateWriteTask(*device, run);
    run.Task->AddTag(&tag, operationIndex);
    return true;
}

void TMQTTBrokerLink::CreateWriteTask(TDevice& device, TWriteRun& run) {
    std::unique_ptr<TDeviceWriteTask> task = device.CreateWriteTask(&FCancelTasks);
    TDeviceWriteTask* raw = task.get();
    FTasksList.push_back(std::move(task));
    device.AddWriteTask(raw);
    run = {&device, raw};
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
        for (std::size_t i = 0; i < topic->FSubscribeTags.GetCount(); ++i) {
            TTag* tag = topic->FSubscribeTags.GetItem(static_cast<long>(i));
            // A subscribed tag holds its MQTT settings (subscribing is one of them).
            TTagMQTT* mqtt = tag->HeldMQTT();
            if (!mqtt) continue;
            // The echo of the tag's own publication is ignored once.
            const bool echo = mqtt->FMQTTPublished && now - mqtt->FMQTTLastPublishTime < EchoWindowMs;
            mqtt->FMQTTPublished = false;
            if (echo) continue;
            // A tag of the MQTT device takes the value itself: no device write.
            if (auto* deviceTag = dynamic_cast<TMQTTDeviceTag*>(tag)) {
                if (deviceTag->GetWriteOnly()) continue;
                try {
                    deviceTag->OnSubscribeMessage(message->GetValueFromMessage(*deviceTag));
                } catch (const std::exception&) {
                    // Not a value of this tag: it keeps the one it has.
                }
                continue;
            }
            if (tag->GetReadOnly()) continue;
            try {
                tag->SetWriteValue(message->GetValueFromMessage(*tag));
                if (dynamic_cast<TSystemTag*>(tag)) continue;
                const TVariant writeValue = tag->GetWriteValue();
                if (VarSameValue(writeValue, tag->GetValue()) && VarSameValue(writeValue, mqtt->FMQTTValue))
                    continue;
                if (!(mqtt->FMQTTPublish && mqtt->FMQTTPubTopic == mqtt->FMQTTSubTopic))
                    mqtt->FMQTTValue = writeValue;
                if (!QueueDeviceWrite(*tag, static_cast<std::uint32_t>(i), run)) continue;
                if (!AppSettings().DisableWriteInfo)
                    SaveAppLog(fmt::sprintf(mqtttext::WriteInfo, VarToStr(writeValue), tag->GetFullName()));
            } catch (const std::exception&) {
                // A payload that does not fit this tag skips it; the other tags are still served.
            }
        }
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

TMQTTBrokersList* RunningBrokers() {
    TConfiguration* config = Configuration();
    return config ? &config->GetMQTTBrokers() : nullptr;
}
}  // namespace

void RegisterMQTT(TMQTTBrokersSource brokers) {
    InitMosquittoLibrary();
    SetMQTTBrokerLinkFactory([](TMQTTBroker& broker) { return std::make_unique<TMQTTBrokerLink>(broker); });
    auto& hooks = TagHooks();
    hooks.MQTTPublishPeriod = [brokers](int index) -> std::optional<std::uint32_t> {
        const TMQTTBrokersList* list = brokers();
        const TMQTTBroker* broker = list ? list->GetItem(index) : nullptr;
        if (!broker) return std::nullopt;
        return broker->FPublishPeriod;
    };
    hooks.MQTTPublish = [brokers](int index, TTag& tag) {
        TMQTTBrokersList* list = brokers();
        if (TMQTTBroker* broker = list ? list->GetItem(index) : nullptr) broker->Publish(tag);
    };
    hooks.MQTTBrokerByGuid = [brokers](const TGuid& guid) -> std::optional<TMQTTBrokerTopics> {
        const TMQTTBrokersList* list = brokers();
        const TMQTTBroker* broker = list ? list->GetItem(list->FindBrokerByUID(guid)) : nullptr;
        if (!broker) return std::nullopt;
        return TMQTTBrokerTopics{broker->FTopicPrefix, broker->FPublishSuffix, broker->FSubscribeSuffix};
    };
    hooks.MQTTBrokerGuidByName = [brokers](const std::string& name) -> std::optional<TGuid> {
        const TMQTTBrokersList* list = brokers();
        TGuid guid;
        if (!list || !list->GetGuidByName(name, guid)) return std::nullopt;
        return guid;
    };
}

void RegisterMQTT(TMQTTBrokersList& brokers) {
    TMQTTBrokersList* list = &brokers;
    RegisterMQTT([list] { return list; });
}

void RegisterMQTT() {
    RegisterMQTT(RunningBrokers);
    auto& processing = ProcessingHooks();
    processing.MQTTStart = [] {
        if (TMQTTBrokersList* list = RunningBrokers()) list->Start();
    };
    processing.MQTTPublish = [] {
        if (TConfiguration* config = Configuration()) config->MQTTPublish();
    };
    processing.MQTTLoop = [] {
        if (TMQTTBrokersList* list = RunningBrokers()) list->Loop();
    };
    processing.MQTTStop = [] {
        if (TMQTTBrokersList* list = RunningBrokers()) list->Stop();
    };
    RegisterMQTTDevice();
}

void UnregisterMQTT() {
    SetMQTTBrokerLinkFactory({});
    auto& hooks = TagHooks();
    hooks.MQTTPublishPeriod = {};
    hooks.MQTTPublish = {};
    hooks.MQTTBrokerByGuid = {};
    hooks.MQTTBrokerGuidByName = {};
    auto& processing = ProcessingHooks();
    processing.MQTTStart = {};
    processing.MQTTPublish = {};
    processing.MQTTLoop = {};
    processing.MQTTStop = {};
    UnregisterMQTTDevice();
}

}  // namespace orvik
