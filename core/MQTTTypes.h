#pragma once
// MQTT enumerations the tag settings use (the broker link fills in the rest).
#include <cstdint>

namespace orvik {

enum class TMQTTNamingRule : std::uint8_t { mqttNameManual = 0, mqttNameFull = 1, mqttNameHash = 2 };
enum class TStringType : std::uint8_t { stASCII = 0, stUnicode = 1, stUTF8 = 2 };
enum class TMQTTDataFormat : std::uint8_t { mqttdfNone = 0, mqttdfLSB = 1, mqttdfMSB = 2 };

}  // namespace orvik
