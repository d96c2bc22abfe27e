#pragma once
// Hooks through which tags fan out their changes to the OPC UA hub and ask the configuration how it
// keeps node identifiers. A tag's MQTT road has no hook here: the tag reads its broker in the
// configuration's list (core/MQTTBrokerSettings.h) and publishes through that broker's link.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "foundation/AuxilClasses.h"
#include "foundation/DateTimeUnit.h"
#include "foundation/Variants.h"

namespace orvik {

class TTag;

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
    // OPC UA: push one node's value; false when the node's type has no coding (the status then goes
    // alone).
    std::function<bool(const TOPCUATagValue& value)> OPCUAUpdateTagValue;
    // Whether the configuration keeps OPC UA node identifiers (a new tag's identifier then starts
    // as 0xFFFFFFFF).
    std::function<bool()> KeepOPCUAIdentifiers;
};
TTagHooks& TagHooks();

}  // namespace orvik
