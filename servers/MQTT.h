#pragma once
// The MQTT broker link: one libmosquitto client and network thread per broker in use, the
// connection machine the processing thread steps, publishing of tag values, subscriptions and the
// write road from received messages to tag write values.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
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
inline constexpr const char* ConnectionLost = "Потеря связи с брокером";
inline constexpr const char* Reconnecting = "Переподключение к брокеру";
inline constexpr const char* Disconnecting = "Отключение от брокера";
inline constexpr const char* Subscribing = "Подписка на получение данных";
inline constexpr const char* SubscribeError = "Ошибка при подключении подписки списка топиков с Qos = %d";
inline constexpr const char* PublishError = "Ошибка при при публикации";
inline constexpr const char* TLSError = "Ошибка инициализации SSL/TLS соединения";
inline constexpr const char* TLSNoVerify = "Внимание: сертификат брокера не проверяется";
inline constexpr const char* CredentialsError = "Ошибка при задании имени пользователя и пароля";
inline constexpr const char* Received = "Получение данных от брокера, топик: \"%s\", кол-во байт: %d";
inline constexpr const char* WriteInfo = "Запись значения %s в тег %s, источник MQTT";
inline constexpr const char* TooManyWrites = "Превышено максимальное количество запросов на присвоение в устройстве";
}  // namespace mqtttext

// The library's text for an error code.
std::string GetMosquittoErrorString(int code);

// One received message, copied off the library's record.
struct TMQTTMessage {
    std::string Topic;
    TMQTTPayload Payload;
    int Qos = 0;
    bool Retain = false;
    // The payload decoded for one tag; raises on a length or type that does not fit.
    TVariant GetValueFromMessage(const TTag& tag) const {
        return GetValueFromMQTTPayload(Payload, MQTTPayloadFormatOf(tag));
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
    std::size_t GetReceivedCount() const;
    std::size_t GetTasksCount() const { return FTasksList.size(); }
    TDeviceWriteTask* GetTask(std::size_t index) const {
        return index < FTasksList.size() ? FTasksList[index].get() : nullptr;
    }

    // Pending write tasks a device takes at most.
    static constexpr std::size_t MaxDeviceWriteTasks = 32;

    // Network-thread entry points of the library callbacks.
    void OnConnect(int result);
    void OnDisconnect(int code);
    void OnMessage(const mosquitto_message& message);
    void OnLog(const char* text);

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
    void Unsubscribe(mosquitto* handle);
    mosquitto* TakeHandle();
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

    TMQTTBroker& FBroker;
    std::atomic<std::uint8_t> FState{static_cast<std::uint8_t>(TMQTTBrokerState::mqttNoneState)};
    // The client: publishers on other threads use it under FHandleLock, so it never meets a
    // client being destroyed.
    std::mutex FHandleLock;
    mosquitto* FHandle = nullptr;
    bool FConnectIssued = false;  // the current client has been asked to connect
    std::int64_t FReconnectTime = 0;
    std::int64_t FForcedReconnectTime = 0;
    std::int64_t FRestartDelay = 10000;
    mutable TCriticalSection FWriteListLock;
    std::deque<std::unique_ptr<TMQTTMessage>> FWriteList;  // guarded by FWriteListLock
    std::vector<std::unique_ptr<TDeviceWriteTask>> FTasksList;
    std::atomic<bool> FCancelTasks{false};
    mutable std::mutex FLogLock;
    ILogsSourcePtr FBuffLogSource;  // guarded by FLogLock
};

// Sets the link factory and the tags' MQTT hooks over a broker list, asked for at every use, and
// initialises the library once.
using TMQTTBrokersSource = std::function<TMQTTBrokersList*()>;
void RegisterMQTT(TMQTTBrokersSource brokers);
void RegisterMQTT(TMQTTBrokersList& brokers);
// The program's registration: the above over the current configuration's list (the configuration
// is made after registration), the processing thread's MQTT steps and the MQTT device's maker.
void RegisterMQTT();
// Empties everything either registration set.
void UnregisterMQTT();

}  // namespace orvik
