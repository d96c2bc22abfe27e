#pragma once
// MQTT brokers as the configuration holds them: settings, identity, topics and bound tags. The
// client that talks to a broker is the servers' part; core reaches it through IMQTTBrokerLink, made
// by the factory the servers register.
// That client (TMQTTBrokerLink) lives in servers/MQTT.h.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ConfigSpace.h"
#include "core/MQTTPublishSchedule.h"
#include "core/SettingsTable.h"
#include "core/TagsListUnit.h"
#include "foundation/AuxilClasses.h"
#include "foundation/ListUnit.h"
#include "foundation/XmlUnit.h"

namespace orvik {

class TTag;
class TMQTTBroker;

enum class TMQTTBrokerState : std::uint8_t {
    mqttNoneState = 0,      // no connection; an attempt is due after the reconnect period
    mqttDisconnected = 1,   // the library reported the loss of the connection
    mqttConnecting = 2,     // asynchronous connect issued
    mqttConnected = 3,      // connected and subscribed
    mqttDisconnecting = 4,  // disconnect issued
    mqttReConnecting = 5,   // new client after a reconnect; connect at once
    mqttSubscribe = 6,      // connected; subscriptions due
    mqttStart = 7,          // client destroyed for a reconnect; a new one is due later
};

// One subscribed topic and the tags it writes, in the order they were bound.
class TMQTTTopic {
public:
    explicit TMQTTTopic(std::string topic = {}) : FTopic(std::move(topic)) {}
    TMQTTTopic(const TMQTTTopic&) = delete;
    TMQTTTopic& operator=(const TMQTTTopic&) = delete;
    void Assign(const TMQTTTopic& source) { FTopic = source.FTopic; }  // the name only

    std::string FTopic;
    TTagsList FSubscribeTags{false};
    std::uint8_t FQOS = 0;  // QoS of the subscription: the subscribe QoS of the tag bound last
};

class TMQTTTopicList {
public:
    explicit TMQTTTopicList(bool ownObjects = true) : FList(ownObjects) {}
    TMQTTTopicList(const TMQTTTopicList&) = delete;
    TMQTTTopicList& operator=(const TMQTTTopicList&) = delete;

    std::size_t Add(const std::string& key, TMQTTTopic* topic) { return FList.Add(key, topic); }
    void Clear() { FList.Clear(); }
    std::size_t GetCount() const { return FList.GetCount(); }
    TMQTTTopic* GetItem(std::size_t index) const { return FList.GetItem(static_cast<long>(index)); }
    TMQTTTopic* GetTopic(const std::string& name) const { return FList.GetItem(FList.FindByKey(name)); }
    TMQTTTopic* GetTopicIfNotExistsCreate(const std::string& name);
    // The topics subscribed with that QoS, in list order (not owned).
    std::vector<TMQTTTopic*> GetTopicsByQos(std::uint8_t qos) const;

private:
    TAssociatedObjList<TMQTTTopic> FList;
};

// The run-time half of a broker (client, network thread, connection machine, publish, received
// messages). Start, Loop and Stop run on the device-processing thread; Publish may come from any
// thread that fires tag events.
class IMQTTBrokerLink {
public:
    virtual ~IMQTTBrokerLink() = default;
    virtual void Start() = 0;
    virtual void Stop() = 0;
    virtual void Loop() = 0;
    virtual void Publish(TTag& tag) = 0;
    virtual TMQTTBrokerState GetState() const = 0;
};
using TMQTTBrokerLinkFactory = std::function<std::unique_ptr<IMQTTBrokerLink>(TMQTTBroker& broker)>;
// Set by the servers' registration before any thread starts; empty means brokers never connect.
void SetMQTTBrokerLinkFactory(TMQTTBrokerLinkFactory factory);
const TMQTTBrokerLinkFactory& GetMQTTBrokerLinkFactory();

inline constexpr const char* MQTTDefaultBrokerName = "Брокер №1";
// A new broker without a name is named after these ("Брокер", then "Брокер №1", "Брокер №2" ...).
inline constexpr const char* MQTTBrokerBaseName = "Брокер";
inline constexpr const char* MQTTBrokerNumberedPrefix = "Брокер №";
inline constexpr const char* MQTTBrokerUnknownError = "unknown error";
inline constexpr const char* MQTTBrokerAssignError = "Cannot assign a broker from another kind of object";

class TMQTTBroker : public TUniqueObject {
public:
    TMQTTBroker();
    ~TMQTTBroker() override;
    TMQTTBroker(const TMQTTBroker&) = delete;
    TMQTTBroker& operator=(const TMQTTBroker&) = delete;

    std::unique_ptr<TUniqueObject> CreateUnique() const override;
    // Copies identity and every setting; lists, state and client stay. Raises for another class.
    void Assign(const TUniqueObject& source) override;
    std::unique_ptr<TMQTTBroker> CloneBroker(bool newUniqueNumber) const;

    void LoadSettings(const TXmlNode& node);
    void SaveSettings(INode& node) const;
    // Every stored setting: load, save, copy and by-name access go through it.
    static const TSettingsTable<TMQTTBroker>& Settings();

    void MakeNewClientID();
    std::string GetShortInfo() const;  // "name (host)"
    bool GetConnected() const { return GetState() == TMQTTBrokerState::mqttConnected; }
    TMQTTBrokerState GetState() const;

    // Run: a broker not in use is neither started nor stepped.
    void Start();
    void Stop();
    void Loop();
    void Publish(TTag& tag);
    IMQTTBrokerLink* GetLink() const { return FLink.load(std::memory_order_acquire); }

    // Settings and the fields other units read, named as the system names them.
    std::string FHost = "localhost";
    std::uint16_t FPort = 1883;
    std::string FUser;
    std::string FPassword;  // plain in memory, enciphered in the file; never logged
    std::string FName = MQTTDefaultBrokerName;
    std::string FID;
    std::string FDescription;
    std::uint8_t FProtocol = 4;             // kept for the file; the client always speaks MQTT 3.1.1
    std::int64_t FReconnectPeriod = 60000;  // ms
    std::string FWillName;
    std::uint8_t FWillQos = 0;
    bool FWillRetain = false;
    std::string FWillValue;
    std::uint32_t FPublishPeriod = 0;  // ms; 0: a tag is published again only when it changes
    bool FSSLEnable = false;
    bool FSSLVerify = true;  // unchecked, any host could pose as the broker
    std::string FSSLCACertPath, FSSLClientSertPath, FSSLClientKeyPath;
    std::string FTopicPrefix, FPublishSuffix, FSubscribeSuffix;

    std::atomic<bool> FInUse{false};  // some tag is bound with a topic
    TMQTTTopicList FTopics{true};
    TTagsList FTags{false};
    // The run's published tags of this broker and the visits they wait for.
    TMQTTPublishSchedule FPublishSchedule;

private:
    // Made by the first start and kept to the broker's end: publishers on polling threads find it
    // through FLink while a start makes it.
    std::unique_ptr<IMQTTBrokerLink> FLinkOwner;
    std::atomic<IMQTTBrokerLink*> FLink{nullptr};
};

class TMQTTBrokersList {
public:
    explicit TMQTTBrokersList(bool ownObjects = true) : FBrokers(ownObjects) {}
    TMQTTBrokersList(const TMQTTBrokersList&) = delete;
    TMQTTBrokersList& operator=(const TMQTTBrokersList&) = delete;
    ~TMQTTBrokersList() { Clear(); }

    // Gives the broker a unique name ("Брокер", then "Брокер №n") and writes it back; an owning
    // list takes the broker over. Returns its position.
    long AddBroker(TMQTTBroker* broker);
    long AddBroker(std::unique_ptr<TMQTTBroker> broker) { return AddBroker(broker.release()); }
    void DeleteBroker(long index);
    void RemoveBroker(TMQTTBroker* broker);
    void Clear();
    void ClearTopics();
    // The broker that holds the name now (case counts); -1 when none.
    long FindBrokerByName(const std::string& name) const;
    long FindBrokerByUID(const TGuid& guid) const;
    bool GetGuidByName(const std::string& name, TGuid& guid) const;
    std::size_t GetCount() const { return FBrokers.GetCount(); }
    TMQTTBroker* GetItem(long index) const { return FBrokers.GetItem(index); }

    // Every broker in list order; one broker's failure is logged and never stops the others.
    void Start();
    void Stop();
    void Loop();

private:
    TAssociatedObjList<TMQTTBroker> FBrokers;
    std::vector<std::string> FGuids;  // braced GUID texts, at the brokers' positions
};

// The current configuration's brokers; none without a configuration. Tags read their broker here
// (topic parts, publish period, a name's GUID) and publish through its link, on whatever thread
// fires them: the list changes only in edit mode, never while a run publishes. Kept by core/Config.cpp.
TMQTTBrokersList* CurrentMQTTBrokers();

}  // namespace orvik
