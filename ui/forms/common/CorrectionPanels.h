#pragma once
// Two panels several meter forms share, as rows of a field table (FieldTable.h): the daily clock
// correction (" Коррекция времени ": the switch, then the hour, minute and second it happens at) and
// the transformer ratios (" Коэффициенты Ki и Ku ": the ratio choice, then Ki and Ku, which can be
// typed only while the manual choice is stored). Each form gives its own limits, messages and
// marking; the rows go into its table like any other.
#include <cstdint>
#include <functional>
#include <vector>

#include "ui/forms/common/FieldTable.h"

namespace orvik {

namespace CorrectionPanelTexts {
inline constexpr const char* CorrectTime = " Коррекция времени ";
inline constexpr const char* AutoCorrectTime = "Автоматическая коррекция времени";
inline constexpr const char* AutoCorrectTimeHint = "Флаг разрешающий автоматическую коррекцию времени";
inline constexpr const char* Hour = "Час";
inline constexpr const char* HourHint = "Час в который должна произойти коррекция времени";
inline constexpr const char* Minute = "Минута";
inline constexpr const char* MinuteHint = "Минута в которую должна произойти коррекция времени";
inline constexpr const char* Second = "Секунда";
inline constexpr const char* SecondHint = "Секунда в которую должна произойти коррекция времени";
inline constexpr const char* Ratios = " Коэффициенты Ki и Ku ";
inline constexpr const char* NoRatios = "Без коэффициентов";
inline constexpr const char* DeviceRatios = "Использовать коэффициенты прибора";
inline constexpr const char* ManualRatios = "Ручной ввод коэффициентов";
inline constexpr const char* Ki = "Ki";
inline constexpr const char* Ku = "Ku";
}  // namespace CorrectionPanelTexts

namespace CorrectionPanelNames {
inline constexpr const char* CorrectTimeBox = "CorrectTimeGroupBox";
inline constexpr const char* AutoCorrectTime = "AutoCorrectTimeBox";
inline constexpr const char* Hour = "HourEdit";
inline constexpr const char* Minute = "MinuteEdit";
inline constexpr const char* Second = "SecondEdit";
inline constexpr const char* RatiosBox = "KiKuGroupBox";
inline constexpr const char* RatioChoice = "KoefPanel";
inline constexpr const char* NoRatios = "NotUseDeviceKoefRadioBox";
inline constexpr const char* DeviceRatios = "UseDeviceKoefRadioBox";
inline constexpr const char* ManualRatios = "ManualDeviceKoefRadioBox";
inline constexpr const char* Ki = "KiEdit";
inline constexpr const char* Ku = "KuEdit";
}  // namespace CorrectionPanelNames

// The stored values of the ratio choice.
inline constexpr std::int64_t NoRatiosValue = 0;
inline constexpr std::int64_t DeviceRatiosValue = 1;
inline constexpr std::int64_t ManualRatiosValue = 2;

// An integer of zero or more (the number parsers' messages otherwise) from min to max, with a message
// of its own below and above; keepTextColour: those two refusals mark the edit red only.
TFieldRule BoundedNumber(std::int64_t min, std::int64_t max, const char* below, const char* above,
                         bool keepTextColour = false);

// One clock edit of the correction panel: what it edits and the largest number it takes, with the
// message above it. Unbound (no key, no getter): the form has no such edit.
struct TClockField {
    TFieldBinding Binding;
    std::int64_t Max = 0;
    const char* Message = "";
};

struct TTimeCorrectionPanel {
    const char* Page = nullptr;
    // The switch; unbound: the form puts a control of its own in the box (given as lead rows).
    TFieldBinding AutoCorrect;
    TClockField Hour, Minute, Second;
    // Whether the automatic correction is on in the working copy: the clock edits say when it fires,
    // so they can be typed only then. Unset: the switch's value (always, when there is no switch).
    std::function<bool(const TDevice&)> Correcting;
    bool KeepTextColour = false;
    TApplyMode Apply = TApplyMode::amImmediate;
};

// The box, the switch, the lead rows (placed in the box), then the bound clock edits, enabled while
// the correction is on. A form adds rows of its own below them by naming
// CorrectionPanelNames::CorrectTimeBox as their box.
std::vector<TFieldRow> TimeCorrectionFields(const TTimeCorrectionPanel& panel,
                                            std::vector<TFieldRow> lead = {});

// The usual electricity-meter panel: autocorrectime, correcthour, correctminute and correctsecond,
// each of 0 to its limit.
TTimeCorrectionPanel MeterTimeCorrection(const char* page, const char* hourMessage, const char* minuteMessage,
                                         const char* secondMessage);

struct TRatiosPanel {
    const char* Page = nullptr;
    TFieldBinding Choice;  // NoRatiosValue, DeviceRatiosValue or ManualRatiosValue
    TFieldBinding Ki, Ku;
    // With "Без коэффициентов"; without it a stored "none" shows the device choice and stays stored.
    bool OffersNone = true;
    TApplyMode Apply = TApplyMode::amImmediate;
};

// The box, the choice's buttons, then Ki and Ku (reals of zero or more), enabled while the stored
// choice is the manual one. The choice is read from the working copy, so the panel suits forms that
// write it at once.
std::vector<TFieldRow> RatiosFields(const TRatiosPanel& panel);

// Over usekoeftype, koefki and koefku.
TRatiosPanel MeterRatios(const char* page, bool offersNone);

}  // namespace orvik
