#pragma once
// The VSE flow meter on RS-485: a 6-byte binary request answered with flow rate, volume counter and,
// in longer replies, running time. Read only.
#include "drivers/meters/MeterDevice.h"

namespace orvik {

namespace VSETexts {
inline constexpr const char* TypeName = "ВСЭ И(БИ)-485";
inline constexpr const char* Expense = "Расход";
inline constexpr const char* Volume = "Объем";
inline constexpr const char* Running = "Наработка";
inline constexpr const char* ShortReply = "Размер пакета недостаточен для разбора!";
}  // namespace VSETexts

extern const TMeterModel VSEModel;
using TVSEDevice = TMeterOf<VSEModel>;

// Registers the IVTM-7M and VSE classes with the configuration's device factory.
void RegisterMeters();

}  // namespace orvik
