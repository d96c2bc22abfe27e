#pragma once
// MQTT payloads of tag values: building the bytes published for a value and reading a received
// payload back into a value. Pure functions over bytes; the broker link does the I/O.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/MQTTTypes.h"
#include "foundation/Variants.h"

namespace orvik {

class TTag;

using TMQTTPayload = std::vector<std::uint8_t>;

// How one tag travels: its MQTT data type (a variant code), byte order, text encoding, digits of
// a Single or Double published as text, and the tag's own value type.
struct TMQTTPayloadFormat {
    TVarType DataType = varOleStr;
    TMQTTDataFormat DataFormat = TMQTTDataFormat::mqttdfLSB;
    TStringType StringType = TStringType::stUTF8;
    std::uint8_t Points = 6;
    TVarType TagType = varWord;
};
TMQTTPayloadFormat MQTTPayloadFormatOf(const TTag& tag);

// Messages of the errors a received payload raises (the tag is then skipped).
inline constexpr const char* MQTTInvalidPayloadLen = "Invalid data payloadlen";
inline constexpr const char* MQTTInvalidDataType = "Invalid data type";
inline constexpr const char* MQTTInvalidDate = "Недопустимое значение даты в сообщении MQTT";
inline constexpr const char* MQTTInvalidUtf8 = "Invalid UTF-8 payload";

// The bytes to publish for a value; nullopt for Null or a value that does not convert. A data type
// the payloads do not know gives an empty payload.
std::optional<TMQTTPayload> MakeMQTTPayload(const TVariant& value, const TMQTTPayloadFormat& format);
// The value of a received payload; raises Exception with one of the messages above. Every read is
// bounded by the payload's length.
TVariant GetValueFromMQTTPayload(std::span<const std::uint8_t> payload, const TMQTTPayloadFormat& format);

// The received text of a Boolean tag: true when its first character is one of 1 T t Y y Д д.
bool MQTTTextToBool(std::string_view utf8Text);

// UTF-8 and UTF-16LE for the text payloads. Broken sequences and lone surrogates become U+FFFD.
std::string MQTTUtf8ToUtf16LE(std::string_view text);
std::string MQTTUtf16LEToUtf8(std::span<const std::uint8_t> bytes);
bool MQTTIsValidUtf8(std::string_view text);

}  // namespace orvik
