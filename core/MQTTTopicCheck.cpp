/*
 * Judges topic names by decoding them one code point at a time and builds the log text that quotes
 * them. One predicate for forbidden code points serves both jobs, so a character that gets a topic
 * refused is also escaped when that topic is quoted. The tag check joins the two results into a
 * single line, and an empty result from either check means the topic passed.
 */
#include "core/MQTTTopicCheck.h"

#include <utility>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "core/TagsUnit.h"
#include "foundation/AuxilFunctions.h"

namespace orvik {

namespace {
// The code points an MQTT string should not carry and the client library refuses outright.
bool MQTTTopicRefusedCodePoint(char32_t cp) {
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return true;
    if (cp >= 0xFDD0 && cp <= 0xFDEF) return true;
    // Dropping bit 0 and everything above bit 15 catches the last two code points of each plane at
    // once: 0x1FFFE and 0x1FFFF both mask to 0xFFFE.
    return (cp & 0xFFFE) == 0xFFFE;
}
}  // namespace

std::string MQTTTopicRefusal(std::string_view topic) {
    if (topic.empty()) return MQTTTopicTexts::Empty;
    if (topic.size() > MQTTMaxTopicBytes)
        return fmt::sprintf(MQTTTopicTexts::TooLong, static_cast<int>(MQTTMaxTopicBytes));
    // The decoder moves pos itself, and the first offending code point decides the reason: "a+\t"
    // is reported as a wildcard, not as a control character.
    for (std::size_t pos = 0; pos < topic.size();) {
        const char32_t cp = NextUtf8CodePoint(topic, pos);
        if (cp == InvalidCodePoint) return MQTTTopicTexts::NotUTF8;
        if (MQTTTopicRefusedCodePoint(cp))
            return fmt::sprintf(MQTTTopicTexts::BadCharacter, static_cast<unsigned>(cp));
        if (cp == '+' || cp == '#') return MQTTTopicTexts::Wildcard;
    }
    return {};
}

std::string MQTTTopicForLog(std::string_view topic) {
    // The cut counts bytes, so it may split a letter; the leftover bytes then decode as invalid
    // and come out as \xNN.
    const std::string_view head = topic.substr(0, MQTTTopicLogBytes);
    std::string out;
    out.reserve(head.size());
    for (std::size_t pos = 0; pos < head.size();) {
        const std::size_t start = pos;
        const char32_t cp = NextUtf8CodePoint(head, pos);
        if (cp != InvalidCodePoint && !MQTTTopicRefusedCodePoint(cp)) {
            out.append(head.substr(start, pos - start));
            continue;
        }
        for (std::size_t i = start; i < pos; ++i)
            out += fmt::format("\\x{:02X}", static_cast<unsigned char>(head[i]));
    }
    if (head.size() == topic.size()) return out;
    return fmt::sprintf(MQTTTopicTexts::Shortened, out, static_cast<long long>(topic.size()));
}

std::string MQTTTagTopicsRefusal(const TTag& tag) {
    const TTagMQTT& mqtt = tag.MQTT();
    for (const auto& [used, topic] : {std::pair{mqtt.FMQTTPublish, &mqtt.FMQTTPubTopic},
                                      std::pair{mqtt.FMQTTSubscribe, &mqtt.FMQTTSubTopic}}) {
        if (!used) continue;
        if (std::string reason = MQTTTopicRefusal(topic->str()); !reason.empty())
            return fmt::sprintf(MQTTTopicTexts::TagRunsWithoutMQTT, tag.GetFullName(),
                                MQTTTopicForLog(topic->str()), reason);
    }
    return {};
}

}  // namespace orvik
