#pragma once
// The MQTT broker link: one libmosquitto client and network thread per broker in use, the
// connection machine the processing thread steps, publishing of tag values, subscriptions and the
// write road from received messages to tag write values.
// The broker settings and topics (TMQTTBroker) live in core/MQTTBrokerSettings.h.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "core/MQTTBrokerSettings.h"
#include "core/WriteTaskUnit.h"
#include "foundation/LogsClasses.h"
#include "servers/MQTTPayload.h"

struct mosquitto;
struct mosquitto_message;

namespace orvik {

class TDevice;

// Log texts of the broker link (each line is prefixed with "name (host) - ").
namespace mqtttext {
inline constexpr const char* Connecting = "Подключение к брокеру";
inline constexpr const char* Connected = "Успешное подключение к брокеру";
inline constexpr const char* ConnectRefused = "Брокер отклонил подключение";
inline constexpr const char* ConnectError = "Ошибка при подключении к брокеру";
inline constexpr const char* ConnectTimeout = "Нет ответа брокера на подключение";
inline constexpr const char* TLSConnectError = "Ошибка SSL/TLS при подключении к брокеру";
inline constexpr const char* ConnectionLost = "Потеря связи с брокером";
inline constexpr const char* Reconnecting = "Переподключение к брокеру";
inline constexpr const char* Disconnecting = "Отключение от брокера";
inline constexpr const char* Subscribing = "Подписка на получение данных";
inline constexpr const char* SubscribeError = "Ошибка при подключении подписки списка топиков с Qos = %d";
inline constexpr const char* PublishError = "Ошибка при при публикации";
// A tag's failed publication (the above, the library's reason, the tag): said once, then counted as
// refused writes are.
inline constexpr const char* PublishFailed = "%s: \"%s\", тег %s";
// The broker closed the connection right after the tag's value twice running: its payloads as long
// wait for a shorter one.
inline constexpr const char* HeldBack =
    "Брокер закрывает соединение после значения тега %s (%d байт): значения такой длины и длиннее не "
    "публикуются";
inline constexpr const char* TLSError = "Ошибка инициализации SSL/TLS соединения";
inline constexpr const char* TLSNoVerify = "Внимание: сертификат брокера не проверяется";
inline constexpr const char* CredentialsError = "Ошибка при задании имени пользователя и пароля";
inline constexpr const char* Received = "Получение данных от брокера, топик: \"%s\", кол-во байт: %d";
inline constexpr const char* WriteInfo = "Запись значения %s в тег %s, источник MQTT";
inline constexpr const char* TooManyWrites =
    "Превышено максимальное количество запросов на присвоение в устройстве";
inline constexpr const char* EchoDropped =
    "Сообщение топика \"%s\" не записано в тег %s: принято за эхо публикации тега (окно %d мс)";
inline constexpr const char* RetainedIgnored =
    "Сохранённое брокером сообщение топика \"%s\" не записывается в теги устройств";
// Refused writes, logged as lines of the tag's device; repeats within a period are counted.
inline constexpr const char* RefusedWrite = "%s, тег %s, источник MQTT";
// The tag, its type, and why (TTag::ConvertWriteValue), which quotes the value where it matters.
inline constexpr const char* ValueDoesNotFit =
    "Значение не подходит для тега %s (%s): %s, запись из MQTT не выполнена";
// A write to a tag clients may only read: the device never hears of it.
inline constexpr const char* ReadOnlyRefused = "Тег %s только для чтения, запись из MQTT не выполнена";
inline constexpr const char* RefusalsRepeated = "%s (ещё отказов: %d)";
// A payload that is no value of the tag; the reason comes from MQTTPayloadTexts.
inline constexpr const char* PayloadRefused =
    "Сообщение топика \"%s\" не подходит для тега %s: %s, запись из MQTT не выполнена";
// A queued write the device did not carry out (no answer, no connection): a line of the tag's device,
// the writer's only way to learn it.
inline constexpr const char* WriteFailed = "Запись значения %s в тег %s не выполнена, источник MQTT";
}  // namespace mqtttext

// The library's text for an error code.
std::string GetMosquittoErrorString(int code);

// One received message, copied off the library's record.
struct TMQTTMessage {
    std::string Topic;
    TMQTTPayload Payload;
    int Qos = 0;
    bool Retain = false;
    // The payload decoded for one tag, or why it does not fit.
    TMQTTPayloadRead ReadValueFor(const TTag& tag) const {
        return ReadMQTTPayload(Payload, MQTTPayloadFormatOf(tag));
    }
};

class TMQTTBrokerLink : public IMQTTBrokerLink {
public:
    explicit TMQTTBrokerLink(TMQTTBroker& broker);
    ~TMQTTBrokerLink() override;
    TMQTTBrokerLink(const TMQTTBrokerLink&) = delete;
    TMQTTBrokerLink& operator=(const TMQTTBrokerLink&) = delete;

    void Start() override;
    void Stop() override;
    void Loop() override;
    void Publish(TTag& tag) override;
    TMQTTBrokerState GetState() const override { return static_cast<TMQTTBrokerState>(FState.load()); }

    // "name (host) - text" to the broker's log source (and to the application log with "savemqtt").
    void AddLog(const std::string& text);
    void AddErrorLog(const std::string& text, int code);

    // Wait before a client destroyed for a reconnect is made again (tests shorten it).
    void SetRestartDelay(std::int64_t ms) { FRestartDelay = ms; }
    // Period within which refused writes and failed publications of one tag for one reason are
    // counted instead of logged (tests shorten it).
    void SetRefusalLogPeriod(std::int64_t ms) { FRefusalLogPeriod = ms; }
    std::size_t GetReceivedCount() const;
    std::size_t GetTasksCount() const { return FTasksList.size(); }
    TDeviceWriteTask* GetTask(std::size_t index) const {
        return index < FTasksList.size() ? FTasksList[index].Task.get() : nullptr;
    }

    // Pending write tasks a device takes at most.
    static constexpr std::size_t MaxDeviceWriteTasks = 32;
    // A message this soon after a tag's publication to the very topic it subscribes to is the
    // publication's echo.
    static constexpr std::uint64_t EchoWindowMs = 1000;
    // A broker closes the connection right after a value it refuses: a connection lost this soon
    // after a publication may have been closed for it, and one that outlived a publication by this
    // long took it.
    static constexpr std::uint64_t RefusedValueWindowMs = 2000;

    // Network-thread entry points of the library callbacks.
    void OnConnect(int result);
    void OnDisconnect(int code);
    void OnMessage(const mosquitto_message& message);
    // verifyError: the certificate check's own reason when a TLS handshake failed, else empty.
    void OnLog(int level, const char* text, const std::string& verifyError = {});

private:
    void SetState(TMQTTBrokerState state) { FState.store(static_cast<std::uint8_t>(state)); }
    bool ChangeState(TMQTTBrokerState from, TMQTTBrokerState to);
    void StartMQTT();
    void StopMQTT();
    void Connect(bool force);
    void CheckConnecting();
    void Reconnect();
    void StartMQTTAfterDisconnect();
    void Subscribe();
    // On every connect: an empty retained message on the will topic when the will is retained.
    void ClearRetainedWill();
    // On every connect: the current value of every tag published to this broker.
    void PublishCurrentValues();
    void Unsubscribe(mosquitto* handle);
    mosquitto* TakeHandle();
    // Asks the client to end its connection (and its own retries): no loss to report.
    void RequestDisconnect(mosquitto* handle);
    std::string TakeTLSFailure();
    void Process();
    void PrepareTasks();
    // Within one PrepareTasks run consecutive tags of one device share a write task.
    struct TWriteRun {
        TDevice* Device = nullptr;
        TDeviceWriteTask* Task = nullptr;
    };
    // Adds the tag to a device write task; false when the write goes no further.
    bool QueueDeviceWrite(TTag& tag, std::uint32_t operationIndex, TWriteRun& run);
    void CreateWriteTask(TDevice& device, TWriteRun& run);
    // A task with what it carries, as text for the line that reports a failed result.
    struct TWriteTaskEntry {
        std::unique_ptr<TDeviceWriteTask> Task;
        std::string Device;
        std::vector<std::pair<std::string, std::string>> Writes;  // value and tag name, one a result
    };
    // A finished task's results that failed, one device line each (not for a cancelled task).
    void ReportFailedWrites(const TWriteTaskEntry& entry);
    // Serves one tag of a received message's topic.
    void ServeTag(const TMQTTMessage& message, TTag& tag, std::uint32_t operationIndex, std::uint64_t now,
                  TWriteRun& run);
    bool IsEcho(const TMQTTMessage& message, TTag& tag, TTagMQTT& mqtt, std::uint64_t now);
    // The value the tag last published, as publishers write it.
    TVariant PublishedValue(const TTagMQTT& mqtt);
    // A refused write: the device line the first time, then once a period with the count. A failed
    // publication goes the same way, in the broker's log. Each reason of a kind is said on its own:
    // reason tells it from the kind's others and never holds the value, so a client's stream of ever
    // new values for one reason is one refusal, counted. Any thread (publishers too).
    enum class TRefusal { rfTooManyWrites, rfReadOnly, rfDoesNotFit, rfBadPayload, rfPublishFailed };
    void LogRefusal(const TTag& tag, TDevice* device, TRefusal kind, const std::string& reason,
                    const std::string& text);
    // Network thread, on a connection lost unasked: the largest payload sent on it right before,
    // larger than every payload the broker took, is suspected; suspected twice running, it is held
    // back. Returns the line to log, if any.
    std::string SuspectRefusedValue();
    // Under FHandleLock: a payload sent on the current connection; what the connection has outlived
    // by the window, the broker took.
    void NoteSent(const TTag& tag, std::size_t size, std::uint64_t at);
    void NoteTaken(std::uint64_t now);
    void FlushRefusals(bool all);

    TMQTTBroker& FBroker;
    std::atomic<std::uint8_t> FState{static_cast<std::uint8_t>(TMQTTBrokerState::mqttNoneState)};
    // The client: publishers on other threads use it under FHandleLock, so it never meets a
    // client being destroyed. Taken last: after the OPC write section and FWriteListLock (serving a
    // message reads what was published), and by the network thread within the library's callbacks.
    std::mutex FHandleLock;
    mosquitto* FHandle = nullptr;
    bool FConnectIssued = false;  // the current client has been asked to connect
    std::int64_t FReconnectTime = 0;
    std::int64_t FForcedReconnectTime = 0;
    std::int64_t FRestartDelay = 10000;
    std::int64_t FRefusalLogPeriod = 60000;
    std::atomic<bool> FDisconnectRequested{false};  // the current client was asked to disconnect
    std::mutex FTLSFailureLock;
    std::string FTLSFailure;  // why the current attempt's TLS handshake failed; under FTLSFailureLock
    // Processing thread only.
    std::map<const TTag*, std::uint64_t> FEchoLogTimes;
    std::set<std::string> FRetainedLogged;  // topics whose replayed message was logged since subscribing
    struct TRefusalLog {
        std::uint64_t Since = 0;
        int Count = 0;  // refusals since the last line
        bool Error = false;
        bool Broker = false;  // a line of the broker's log, not of the device's
        std::string Device, Text;
    };
    // Publishers on other threads add to it: under FRefusalsLock, never taken with FHandleLock held.
    std::mutex FRefusalsLock;
    std::map<std::tuple<const TTag*, TRefusal, std::string>, TRefusalLog> FRefusals;
    // What each tag last sent through this client and when its last publication failed, under
    // FHandleLock. A payload like the one sent goes again only by the publish period; a failed
    // publication is tried again no sooner than the tag's own period. A connect forgets them.
    struct TPublishRecord {
        std::optional<TMQTTPayload> Sent;
        std::optional<std::uint64_t> FailedAt;
    };
    std::unordered_map<const TTag*, TPublishRecord> FPublishRecords;
    // A broker speaking MQTT 3.1.1 refuses a value (one over its packet size) only by closing the
    // connection, right after it. The largest value sent within the window before a loss, larger than
    // every payload the broker has taken on any connection, is the suspect: its tag publishes after
    // the others on the next connection, and if that one is lost right after the tag's value too,
    // the tag's payloads as large are held back until a smaller one comes (a changing value would
    // otherwise cost a connection at each change). So a restart, a network loss or a refused connect
    // never blames a value as large as one the broker took. Under FHandleLock; a start forgets them.
    struct TSuspectValue {
        const TTag* Tag = nullptr;
        std::size_t Size = 0;
    };
    std::optional<TSuspectValue> FSuspect;
    std::unordered_map<const TTag*, std::size_t> FHeldBack;  // the size from which a tag is held
    std::size_t FLargestTaken = 0;  // the largest payload a connection outlived by the window
    // The current connection's payloads larger than FLargestTaken, in the order sent, until the
    // connection outlives them by the window (every payload counts, not only a tag's last).
    struct TRecentSend {
        const TTag* Tag = nullptr;
        std::size_t Size = 0;
        std::uint64_t At = 0;
    };
    std::deque<TRecentSend> FRecentSends;
    bool FSentOnConnection = false;  // an attempt that never published says nothing of a suspect
    mutable TCriticalSection FWriteListLock;
    std::deque<std::unique_ptr<TMQTTMessage>> FWriteList;  // guarded by FWriteListLock
    std::vector<TWriteTaskEntry> FTasksList;
    std::atomic<bool> FCancelTasks{false};
    mutable std::mutex FLogLock;
    ILogsSourcePtr FBuffLogSource;  // guarded by FLogLock
};

// Sets the link factory, so that the configuration's brokers in use connect and their tags publish,
// and initialises the library once.
void RegisterMQTTLink();
// The program's registration: the above, the processing thread's broker steps over the current
// configuration's list (the configuration is made after registration) and the MQTT device's maker.
void RegisterMQTT();
// Empties everything either registration set.
void UnregisterMQTT();

}  // namespace orvik
