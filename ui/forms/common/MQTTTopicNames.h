#pragma once
// How the MQTT panels name a tag's topic and which payload types they offer. The names go on the wire
// (peers subscribe to them), so they must come out the same on every machine and in every version.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/MQTTTypes.h"
#include "foundation/Variants.h"

namespace orvik {

class TTag;

// The standard 32-bit FNV-1a hash of a text over its UTF-16 code units, low byte first.
std::uint32_t Fnv1aUtf16(std::string_view utf8);

// The topic a rule gives a tag of that name and full path (device and group); manual naming keeps
// the topic, but an empty one becomes the transliterated name.
std::string TopicName(TMQTTNamingRule rule, std::string_view name, std::string_view fullPath,
                      std::string_view topic);
// Sets the tag's topic by its naming rule.
void MakeTopicName(TTag& tag);

// The parts of a tag's topics the MQTT panel's edits hold.
enum class TMQTTTopicPart : std::uint8_t { tpTopic, tpPublishSuffix, tpSubscribeSuffix };
// Why the broker would refuse the tag's publish or subscribe topic were that part the given text,
// the rest as the tag holds it (MQTTTopicRefusal); empty when it would take both, or when the tag
// would have no topic. The topic is the one the tag's naming rule makes of the text; a tag with no
// broker chosen yet is checked as with a broker that adds no prefix.
std::string MQTTTopicPartRefusal(const TTag& tag, TMQTTTopicPart part, std::string_view text);

// One item of the payload type list: its caption, the type it sets, the text coding of a string and
// whether a byte order is offered.
struct TMQTTPayloadItem {
    const char* Caption;
    TVarType Type;
    TStringType StringType;
    bool ByteOrder;
};
inline constexpr std::array<TMQTTPayloadItem, 16> MQTTPayloadItems{{
    {"Bool", varBoolean, TStringType::stUTF8, false},
    {"UInt8", varByte, TStringType::stUTF8, false},
    {"Int8", varShortInt, TStringType::stUTF8, true},
    {"UInt16", varWord, TStringType::stUTF8, true},
    {"Int16", varSmallint, TStringType::stUTF8, true},
    {"UIn32", varLongWord, TStringType::stUTF8, true},
    {"Int32", varInteger, TStringType::stUTF8, true},
    {"UInt64", varUInt64, TStringType::stUTF8, false},
    {"Int64", varInt64, TStringType::stUTF8, true},
    {"Float", varSingle, TStringType::stUTF8, true},
    {"Double", varDouble, TStringType::stUTF8, true},
    {"DateTime", varDate, TStringType::stUTF8, true},
    {"UnixTime", varUnixTime, TStringType::stUTF8, false},
    {"String (ASCII)", varOleStr, TStringType::stASCII, false},
    {"String (Unicode)", varOleStr, TStringType::stUnicode, false},
    {"String (UTF8)", varOleStr, TStringType::stUTF8, false},
}};
// The item of a payload type (a string by its coding); -1 for a type the list has not.
int MQTTPayloadItem(TVarType type, TStringType stringType);
// Whether a payload type is sent with a byte order.
bool MQTTByteOrderOffered(TVarType type);
// Digits after the point are asked for a floating-point tag sent as text only.
bool MQTTPointsOffered(TVarType payload, TVarType tagType);

}  // namespace orvik
