#pragma once
// Which topic names a broker takes from a tag, checked where a topic is typed (the tag's MQTT panel)
// and where a run binds the tags (the configuration), so both refuse the same names for the same
// reasons. A name the client library refuses would fail every publication of the tag, and in a
// subscription list it fails the whole list of its QoS.
#include <cstddef>
#include <string>
#include <string_view>

namespace orvik {

class TTag;

namespace MQTTTopicTexts {
inline constexpr const char* Empty = "Топик не может быть пустым";
inline constexpr const char* TooLong = "Топик длиннее %d байт";
inline constexpr const char* Wildcard = "Символы \"+\" и \"#\" в топике недопустимы";
inline constexpr const char* BadCharacter = "Топик содержит недопустимый символ U+%04X";
inline constexpr const char* NotUTF8 = "Топик не является текстом UTF-8";
// A bound tag whose topic the broker would refuse runs without MQTT: tag, topic, reason.
inline constexpr const char* TagRunsWithoutMQTT = "Тег %s работает без MQTT: топик \"%s\" недопустим. %s";
// A topic quoted in a log line is cut: its first bytes, then its full length.
inline constexpr const char* Shortened = "%s... (%d байт)";
}  // namespace MQTTTopicTexts

// The longest topic name an MQTT string can carry, in bytes.
inline constexpr std::size_t MQTTMaxTopicBytes = 65535;
// The most of a topic a log line quotes.
inline constexpr std::size_t MQTTTopicLogBytes = 256;

// Why a broker would refuse the name as a tag's publish or subscribe topic; empty when it takes it.
// Refused: an empty name, one longer than MQTTMaxTopicBytes, one that is no well-formed UTF-8, a NUL,
// a control character (U+0001..U+001F, U+007F..U+009F) or a noncharacter (U+FDD0..U+FDEF, U+xFFFE,
// U+xFFFF), all of which the client library refuses, and the wildcards "+" and "#". A publish topic
// can never hold a wildcard. A subscribe topic could be a filter to the broker, but a received message
// finds its tags by the exact name it came on, so a filter's messages would never be served (and "#"
// would bring the broker's whole traffic to the log): both directions take one rule.
std::string MQTTTopicRefusal(std::string_view topic);

// The topic as a log line quotes it: bytes that are no printable UTF-8 as \xNN, and cut after
// MQTTTopicLogBytes bytes with its full length.
std::string MQTTTopicForLog(std::string_view topic);

// The line that says why a bound tag runs without MQTT: the first of its topics in use (the publish
// topic when it publishes, the subscribe topic when it subscribes) the broker would refuse; empty
// when the broker takes them all. The topics are those UpdateMQTTTopicNames stored.
std::string MQTTTagTopicsRefusal(const TTag& tag);

}  // namespace orvik
