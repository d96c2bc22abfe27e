/*
 * Forms a tag's topic by its naming rule, tests an edited topic part before the tag takes it, and
 * answers questions about payload types from one table. TopicName holds the rule; MakeTopicName
 * applies it to the tag and MQTTTopicPartRefusal to a probe, so both form topics alike.
 */
#include "ui/forms/common/MQTTTopicNames.h"

#include <fmt/format.h>

#include "core/MQTTTopicCheck.h"
#include "core/TagsUnit.h"
#include "foundation/AuxilFunctions.h"

namespace orvik {

std::uint32_t Fnv1aUtf16(std::string_view utf8) {
    std::uint32_t hash = 2166136261u;
    // "A" is the unit 0041 and feeds the bytes 41, then 00; the zero byte counts too. Unsigned
    // overflow wraps, as the hash requires.
    for (char16_t unit : Utf8ToUtf16(utf8)) {
        for (unsigned byte : {unsigned(unit) & 0xFFu, unsigned(unit) >> 8}) {
            hash ^= byte;
            hash *= 16777619u;
        }
    }
    return hash;
}

std::string TopicName(TMQTTNamingRule rule, std::string_view name, std::string_view fullPath,
                      std::string_view topic) {
    switch (rule) {
        case TMQTTNamingRule::mqttNameFull:
            return Transliterate(std::string(fullPath) + "." + std::string(name));
        case TMQTTNamingRule::mqttNameHash:
            // The path's hash separates equal names in different groups. It is padded to eight
            // digits, so 1A2B gives "_00001A2B".
            return Transliterate(name) + fmt::format("_{:08X}", Fnv1aUtf16(fullPath));
        case TMQTTNamingRule::mqttNameManual:
            break;
    }
    return topic.empty() ? Transliterate(name) : std::string(topic);
}

void MakeTopicName(TTag& tag) {
    const TTagMQTT& mqtt = tag.MQTT();
    std::string topic = TopicName(static_cast<TMQTTNamingRule>(mqtt.FMQTTNaming), tag.GetName(),
                                  tag.GetFullPath(), mqtt.FMQTTTopic.str());
    // A topic that is already right causes no write to the tag.
    if (topic != mqtt.FMQTTTopic.str()) tag.ChangeMQTT([&](TTagMQTT& m) { m.FMQTTTopic = std::move(topic); });
}

std::string MQTTTopicPartRefusal(const TTag& tag, TMQTTTopicPart part, std::string_view text) {
    // A tag of no device, holding the settings with the part replaced, forms the topics the way the
    // tag itself would.
    TSimpleTag probe;
    probe.ChangeMQTT([&](TTagMQTT& m) {
        m = tag.MQTT();
        switch (part) {
            case TMQTTTopicPart::tpTopic:
                // Only manual naming uses the text; the other rules ignore it.
                m.FMQTTTopic = TopicName(static_cast<TMQTTNamingRule>(m.FMQTTNaming), tag.GetName(),
                                         tag.GetFullPath(), text);
                break;
            case TMQTTTopicPart::tpPublishSuffix:
                m.FMQTTPublishSuffix = text;
                break;
            case TMQTTTopicPart::tpSubscribeSuffix:
                m.FMQTTSubscribeSuffix = text;
                break;
        }
        // A broker none of the list has: no prefix, and the tag's own suffixes.
        if (m.FMQTTBrokerGuid.IsNull()) m.FMQTTBrokerGuid.Bytes[0] = 1;
    });
    probe.UpdateMQTTTopicNames();
    // The publish topic is tested first, and the first refusal is returned.
    for (const std::string& topic : {probe.MQTT().FMQTTPubTopic.str(), probe.MQTT().FMQTTSubTopic.str()})
        if (!topic.empty())
            if (std::string refusal = MQTTTopicRefusal(topic); !refusal.empty()) return refusal;
    return {};
}

int MQTTPayloadItem(TVarType type, TStringType stringType) {
    for (std::size_t i = 0; i < MQTTPayloadItems.size(); ++i) {
        const TMQTTPayloadItem& item = MQTTPayloadItems[i];
        // The coding counts for strings alone: the other items all list stUTF8, whatever the tag
        // holds.
        if (item.Type == type && (type != varOleStr || item.StringType == stringType))
            return static_cast<int>(i);
    }
    return -1;
}

bool MQTTByteOrderOffered(TVarType type) {
    // The first match is enough, since only varOleStr repeats and its three items agree.
    for (const TMQTTPayloadItem& item : MQTTPayloadItems)
        if (item.Type == type) return item.ByteOrder;
    return false;
}

bool MQTTPointsOffered(TVarType payload, TVarType tagType) {
    return payload == varOleStr && (tagType == varSingle || tagType == varDouble);
}

}  // namespace orvik
