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
inline constexpr const char* MQTTInvalidUtf16 = "Invalid UTF-16 payload";
inline constexpr const char* MQTTInvalidAnsi = "Invalid Windows-1251 payload";
inline constexpr const char* MQTTInvalidZero = "Zero character inside a text payload";
inline constexpr const char* MQTTInvalidBoolean = "Invalid Boolean text payload";

namespace MQTTPayloadTexts {
// Why a received payload is no value of its tag: the reason in the line that refuses it.
inline constexpr const char* Empty = "пустое сообщение";
inline constexpr const char* WrongLength = "длина %d байт, а тип данных MQTT требует %d";
inline constexpr const char* NotInCoding = "байты не в кодировке %s";
inline constexpr const char* ZeroInText = "символ с кодом 0 внутри текста";
inline constexpr const char* UnknownDataType = "тип данных MQTT %d не принимается";
inline constexpr const char* Utf8 = "UTF-8";
inline constexpr const char* Utf16 = "UTF-16LE";
inline constexpr const char* Ansi = "Windows-1251";
}  // namespace MQTTPayloadTexts

// The bytes to publish for a value; nullopt for Null or a value that does not convert. A data type
// the payloads do not know gives an empty payload.
std::optional<TMQTTPayload> MakeMQTTPayload(const TVariant& value, const TMQTTPayloadFormat& format);

// A received payload read for one tag: its value, or why it is none.
struct TMQTTPayloadRead {
    TVariant Value;
    std::string Refusal;          // for the log; empty when the payload is a value
    const char* Error = nullptr;  // one of the messages above, when refused
    bool IsValue() const { return Refusal.empty(); }
};
// Every read is bounded by the payload's length. An empty payload is no value of any type. Text is
// taken whole or not at all: zeros may only end it (a terminator), bytes outside its coding refuse it.
// The text of a Boolean tag is a Boolean word (BooleanFromWord); any other text is refused with the
// reason every road gives.
TMQTTPayloadRead ReadMQTTPayload(std::span<const std::uint8_t> payload, const TMQTTPayloadFormat& format);
// The same value; raises Exception (EConvertError for a date) with the read's Error.
TVariant GetValueFromMQTTPayload(std::span<const std::uint8_t> payload, const TMQTTPayloadFormat& format);

// UTF-8 and UTF-16LE for the text payloads. Broken sequences and lone surrogates become U+FFFD.
std::string MQTTUtf8ToUtf16LE(std::string_view text);
std::string MQTTUtf16LEToUtf8(std::span<const std::uint8_t> bytes);
bool MQTTIsValidUtf8(std::string_view text);

}  // namespace orvik
