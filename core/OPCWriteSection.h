#pragma once
// What core needs of the OPC servers and the MQTT link: the process-wide OPC write section, the
// connected-client counters, quality texts, and the hooks through which tags fan out their changes.
// The servers fill the hooks in when they register.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "foundation/AuxilClasses.h"
#include "foundation/ThreadUnit.h"

namespace orvik {

class TTag;

// One process-wide re-entrant lock, taken before any device, tag or write-task lock and never held
// while waiting for a device or a peer.
void EnterOPCWriteSection();
bool TryEnterOPCWriteSection();
void LeaveOPCWriteSection();

// Scoped form: leaves on every path out, exceptions included.
class TOPCWriteSectionGuard {
public:
    TOPCWriteSectionGuard() { EnterOPCWriteSection(); }
    struct TTry {};
    explicit TOPCWriteSectionGuard(TTry) : FHeld(TryEnterOPCWriteSection()) {}
    ~TOPCWriteSectionGuard() {
        if (FHeld) LeaveOPCWriteSection();
    }
    TOPCWriteSectionGuard(const TOPCWriteSectionGuard&) = delete;
    TOPCWriteSectionGuard& operator=(const TOPCWriteSectionGuard&) = delete;
    bool Held() const { return FHeld; }

private:
    bool FHeld = true;
};

// Connected OPC DA clients and open OPC UA sessions; tags notify each only while it is above 0.
std::int32_t OPCClientsCount();
void SetOPCClientsCount(std::int32_t value);
std::int32_t GetOPCUAClientsCount();
void SetOPCUAClientsCount(std::int32_t value);

// "Good ", "Uncertain " or "Bad ", a sub-status word and a limit word.
std::string QualityToStr(std::uint16_t quality);

// OPC DA quality words used throughout.
inline constexpr std::uint16_t OPC_QUALITY_GOOD = 192;
inline constexpr std::uint16_t OPC_QUALITY_UNCERTAIN = 64;
inline constexpr std::uint16_t OPC_QUALITY_OUT_OF_SERVICE = 28;
inline constexpr std::uint16_t OPC_QUALITY_COMM_FAILURE = 24;
inline constexpr std::uint16_t OPC_QUALITY_SENSOR_FAILURE = 16;
inline constexpr std::uint16_t OPC_QUALITY_DEVICE_FAILURE = 12;
inline constexpr std::uint16_t OPC_QUALITY_NOT_CONNECTED = 8;
inline constexpr std::uint16_t OPC_QUALITY_BAD = 0;

// Status code of the OPC UA side for a quality: 192 good (0), uncertain bit (0x40000000), else bad.
std::uint32_t QualityToOPCUAStatus(std::uint16_t quality);

// The value record handed to the OPC UA layer for one node; Value points at the native value (or
// UTF-16 text) and lives only for the call.
struct TItemValue {
    std::uint32_t Tag = 0;
    const void* Value = nullptr;
    std::uint64_t Timestamp = 0;
    std::uint32_t DataType = 0;
    std::uint32_t Status = 0;
};

// What a tag's topics take from its broker.
struct TMQTTBrokerTopics {
    std::string TopicPrefix, PublishSuffix, SubscribeSuffix;
};

// Hooks of the later subsystems, empty until they register. Set before any thread starts.
struct TTagHooks {
    // The configuration's broker list: topic parts of the broker with a GUID, and a name's GUID.
    std::function<std::optional<TMQTTBrokerTopics>(const TGuid& guid)> MQTTBrokerByGuid;
    std::function<std::optional<TGuid>(const std::string& name)> MQTTBrokerGuidByName;
    // MQTT: the publish period of the broker at this index of the configuration's list (none when
    // there is no such broker), and the broker's publish of the tag.
    std::function<std::optional<std::uint32_t>(int brokerIndex)> MQTTPublishPeriod;
    std::function<void(int brokerIndex, TTag& tag)> MQTTPublish;
    // OPC UA: push one node's value.
    std::function<void(const TItemValue& value)> OPCUAUpdateTagValue;
    // Whether the configuration keeps OPC UA node identifiers (a new tag's identifier then starts
    // as 0xFFFFFFFF).
    std::function<bool()> KeepOPCUAIdentifiers;
};
TTagHooks& TagHooks();

}  // namespace orvik
