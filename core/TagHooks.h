#pragma once
// Hooks through which tags fan out their changes to the MQTT link and the OPC UA hub, and read what
// they need of the configuration's brokers. The servers fill them in when they register.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "foundation/AuxilClasses.h"
#include "foundation/DateTimeUnit.h"
#include "foundation/Variants.h"

namespace orvik {

class TTag;

// What a tag's topics take from its broker.
struct TMQTTBrokerTopics {
    std::string TopicPrefix, PublishSuffix, SubscribeSuffix;
};

// What a tag hands over for its OPC UA node's push.
struct TOPCUATagValue {
    std::uint32_t Handle = 0;
    TVarType Type = varEmpty;  // the node's: the tag's type, Double for a scaled tag
    TVariant Value;            // Null: the status goes alone
    std::uint16_t Quality = 0;
    TDateTime Time;  // when the device gave the value
};

// Hooks the servers and sources register; empty until they do. Set before any thread starts.
struct TTagHooks {
    // The configuration's broker list: topic parts of the broker with a GUID, and a name's GUID.
    std::function<std::optional<TMQTTBrokerTopics>(const TGuid& guid)> MQTTBrokerByGuid;
    std::function<std::optional<TGuid>(const std::string& name)> MQTTBrokerGuidByName;
    // MQTT: the publish period of the broker at this index of the configuration's list (none when
    // there is no such broker), and the broker's publish of the tag.
    std::function<std::optional<std::uint32_t>(int brokerIndex)> MQTTPublishPeriod;
    std::function<void(int brokerIndex, TTag& tag)> MQTTPublish;
    // OPC UA: push one node's value; false when the node's type has no coding (the status then goes
    // alone).
    std::function<bool(const TOPCUATagValue& value)> OPCUAUpdateTagValue;
    // Whether the configuration keeps OPC UA node identifiers (a new tag's identifier then starts
    // as 0xFFFFFFFF).
    std::function<bool()> KeepOPCUAIdentifiers;
};
TTagHooks& TagHooks();

}  // namespace orvik
