/*
 * Turns a description of a panel into field-table rows, starting with the group box that the later
 * rows name as their box. Each edit row carries a rule that judges typed text and, where needed, a
 * predicate that reads the device's stored setting to decide whether the edit is enabled.
 * MeterTimeCorrection and MeterRatios fill in the descriptions with the usual setting keys, and
 * their results go to TimeCorrectionFields and RatiosFields.
 */
#include "ui/forms/common/CorrectionPanels.h"

#include <exception>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "core/DevicesUnit.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/Exceptions.h"

namespace orvik {

namespace {
using enum TFieldKind;

TFieldRow CorrectionPanelsRow(const char* page, const char* box, const char* name, TFieldKind kind,
                              const char* caption, const char* hint, TFieldBinding binding,
                              TApplyMode apply) {
    TFieldRow row;
    row.Page = page;
    row.Box = box;
    row.Name = name;
    row.Kind = kind;
    row.Caption = caption;
    row.Hint = hint;
    row.Binding = std::move(binding);
    row.Apply = apply;
    return row;
}

TFieldBinding Keyed(const char* key) {
    TFieldBinding binding;
    binding.Key = key;
    return binding;
}

// A binding counts as present with either a key or a getter, so an optional control is left out by
// leaving both empty.
bool IsBound(const TFieldBinding& binding) {
    return binding.Key || binding.Get;
}

// The value a binding holds in the working copy, for the predicates.
std::optional<TSettingValue> Held(const TFieldBinding& binding, const TDevice& device) {
    // The getter wins when a binding has both. A binding with neither, or a key the device's
    // settings table lacks, gives nullopt, which the predicates treat as "not on".
    if (binding.Get) return binding.Get(device);
    if (!binding.Key) return std::nullopt;
    const TSettingRow* row = device.GetSettingsTable().Find(binding.Key);
    if (!row) return std::nullopt;
    return device.GetSettingsTable().Get(&device, *row);
}
}  // namespace

// Parses twice so that the kinds of refusal stay apart. With limits 0 to 23, text that is no
// number is marked Unparsed, "-1" gets the parser's own message from the second call, "24" gets
// the above message, and "23" is returned as the value. Only the two limit refusals carry
// keepTextColour.
TFieldRule BoundedNumber(std::int64_t min, std::int64_t max, const char* below, const char* above,
                         bool keepTextColour) {
    // The lambda copies the message pointers, not their text, so the strings must outlive the
    // rule; literals do.
    return TFieldRule::Checked([=](std::string_view text) {
        TRuleResult r;
        std::int64_t v = 0;
        try {
            v = StringToIntExt(text, false);
        } catch (...) {
            r.Message = ExceptionMessage(std::current_exception());
            r.Unparsed = true;
            return r;
        }
        // A negative number gets the parsers' own refusal, as every number edit gives it.
        try {
            StringToIntExt(text, true);
        } catch (...) {
            r.Message = ExceptionMessage(std::current_exception());
            return r;
        }
        if (v < min || v > max) {
            r.Message = v < min ? below : above;
            r.KeepsTextColour = keepTextColour;
            return r;
        }
        r.Value = v;
        return r;
    });
}

std::vector<TFieldRow> TimeCorrectionFields(const TTimeCorrectionPanel& panel, std::vector<TFieldRow> lead) {
    std::vector<TFieldRow> rows;
    rows.push_back(CorrectionPanelsRow(panel.Page, nullptr, CorrectionPanelNames::CorrectTimeBox, fkGroupBox,
                                       CorrectionPanelTexts::CorrectTime, nullptr, {},
                                       TApplyMode::amImmediate));
    if (IsBound(panel.AutoCorrect))
        rows.push_back(CorrectionPanelsRow(
            panel.Page, CorrectionPanelNames::CorrectTimeBox, CorrectionPanelNames::AutoCorrectTime, fkCheck,
            CorrectionPanelTexts::AutoCorrectTime, CorrectionPanelTexts::AutoCorrectTimeHint,
            panel.AutoCorrect, panel.Apply));
    // The page and box a caller set on a lead row are overwritten, so such rows need only their
    // own contents.
    for (TFieldRow& row : lead) {
        row.Page = panel.Page;
        row.Box = CorrectionPanelNames::CorrectTimeBox;
        rows.push_back(std::move(row));
    }
    // A predicate given by the form takes precedence over the switch. With neither, this stays
    // empty and is handed to the edits as it is.
    std::function<bool(const TDevice&)> correcting = panel.Correcting;
    if (!correcting && IsBound(panel.AutoCorrect))
        correcting = [binding = panel.AutoCorrect](const TDevice& device) {
            const std::optional<TSettingValue> v = Held(binding, device);
            // A missing value, or one that is not a bool, counts as off.
            const bool* on = v ? std::get_if<bool>(&*v) : nullptr;
            return on && *on;
        };
    // The entries refer to the panel's own fields, which is enough because the array is used only
    // within this call; each row gets its own copy of the binding.
    const struct {
        const TClockField& Field;
        const char* Name;
        const char* Caption;
        const char* Hint;
    } clock[] = {
        {panel.Hour, CorrectionPanelNames::Hour, CorrectionPanelTexts::Hour, CorrectionPanelTexts::HourHint},
        {panel.Minute, CorrectionPanelNames::Minute, CorrectionPanelTexts::Minute,
         CorrectionPanelTexts::MinuteHint},
        {panel.Second, CorrectionPanelNames::Second, CorrectionPanelTexts::Second,
         CorrectionPanelTexts::SecondHint}};
    for (const auto& c : clock) {
        if (!IsBound(c.Field.Binding)) continue;
        TFieldRow row = CorrectionPanelsRow(panel.Page, CorrectionPanelNames::CorrectTimeBox, c.Name,
                                            fkInteger, c.Caption, c.Hint, c.Field.Binding, panel.Apply);
        // Both limits share one message. The lower one cannot be reached, since negative numbers
        // are refused before the range is checked.
        row.Rule = BoundedNumber(0, c.Field.Max, c.Field.Message, c.Field.Message);
        row.KeepTextColour = panel.KeepTextColour;
        row.Enabled = correcting;
        rows.push_back(std::move(row));
    }
    return rows;
}

TTimeCorrectionPanel MeterTimeCorrection(const char* page, const char* hourMessage, const char* minuteMessage,
                                         const char* secondMessage) {
    // Correcting stays unset, so TimeCorrectionFields enables the clock edits from the
    // autocorrectime value.
    TTimeCorrectionPanel panel;
    panel.Page = page;
    panel.AutoCorrect = Keyed("autocorrectime");
    panel.Hour = {Keyed("correcthour"), 23, hourMessage};
    panel.Minute = {Keyed("correctminute"), 59, minuteMessage};
    panel.Second = {Keyed("correctsecond"), 59, secondMessage};
    return panel;
}

std::vector<TFieldRow> RatiosFields(const TRatiosPanel& panel) {
    std::vector<TFieldRow> rows;
    rows.push_back(CorrectionPanelsRow(panel.Page, nullptr, CorrectionPanelNames::RatiosBox, fkGroupBox,
                                       CorrectionPanelTexts::Ratios, nullptr, {}, TApplyMode::amImmediate));
    TFieldRow choice =
        CorrectionPanelsRow(panel.Page, CorrectionPanelNames::RatiosBox, CorrectionPanelNames::RatioChoice,
                            fkRadio, nullptr, nullptr, panel.Choice, panel.Apply);
    if (panel.OffersNone)
        choice.Choices.push_back(
            {CorrectionPanelTexts::NoRatios, NoRatiosValue, CorrectionPanelNames::NoRatios});
    // With no "none" button ahead of it, this is the first choice, which is what uvFirstItem below
    // relies on.
    choice.Choices.push_back(
        {CorrectionPanelTexts::DeviceRatios, DeviceRatiosValue, CorrectionPanelNames::DeviceRatios});
    choice.Choices.push_back(
        {CorrectionPanelTexts::ManualRatios, ManualRatiosValue, CorrectionPanelNames::ManualRatios});
    // Without a button for "none", a stored "none" shows the device ratios; the form that offers no
    // "none" stores them too.
    if (!panel.OffersNone) choice.Unknown = TUnknownValue::uvFirstItem;
    rows.push_back(std::move(choice));

    // A copy for the predicate, which outlives the panel parameter.
    const TFieldBinding choiceBinding = panel.Choice;
    const auto manual = [choiceBinding](const TDevice& device) {
        const std::optional<TSettingValue> v = Held(choiceBinding, device);
        // Only a stored integer 2 enables the edits; 0, 1, a missing value or one of another type
        // leaves them disabled.
        const std::int64_t* n = v ? std::get_if<std::int64_t>(&*v) : nullptr;
        return n && *n == ManualRatiosValue;
    };
    for (const auto& [name, caption, binding] :
         {std::tuple{CorrectionPanelNames::Ki, CorrectionPanelTexts::Ki, panel.Ki},
          std::tuple{CorrectionPanelNames::Ku, CorrectionPanelTexts::Ku, panel.Ku}}) {
        TFieldRow row = CorrectionPanelsRow(panel.Page, CorrectionPanelNames::RatiosBox, name, fkReal,
                                            caption, nullptr, binding, panel.Apply);
        row.Rule = TFieldRule::NonNegative();
        row.Enabled = manual;
        rows.push_back(std::move(row));
    }
    return rows;
}

TRatiosPanel MeterRatios(const char* page, bool offersNone) {
    TRatiosPanel panel;
    panel.Page = page;
    panel.Choice = Keyed("usekoeftype");
    panel.Ki = Keyed("koefki");
    panel.Ku = Keyed("koefku");
    panel.OffersNone = offersNone;
    return panel;
}

}  // namespace orvik
