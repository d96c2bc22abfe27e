#pragma once
// The IVTM-7M humidity and temperature meter: one memory-read request per poll, answered with four
// fields in hex, read into Temperature, Humidity, Voltage and Pressure.
#include "drivers/meters/MeterDevice.h"

namespace orvik {

namespace IVTM7Texts {
inline constexpr const char* TypeName = "ИВТМ-7М";
inline constexpr const char* Temperature = "Температура, °C";
inline constexpr const char* Humidity = "Влажность, %";
inline constexpr const char* Voltage = "Напряжение, В";
inline constexpr const char* Pressure = "Давление, мм.рт.ст.";
}  // namespace IVTM7Texts

extern const TMeterModel IVTM7Model;
using TIVTM7Device = TMeterOf<IVTM7Model>;

}  // namespace orvik
