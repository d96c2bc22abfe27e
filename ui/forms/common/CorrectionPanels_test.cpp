// The clock-correction and ratio panels as table rows, without widgets: the bounded number's
// refusals and their marking, the rows each panel gives, and when Ki and Ku can be typed.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/RegisterAll.h"
#include "core/Config.h"
#include "core/DevicesUnit.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/Exceptions.h"
#include "ui/forms/common/CorrectionPanels.h"

namespace orvik {

namespace {

// Gives the text of the exception StringToIntExt throws, or an empty string when the text
// converts. The expected refusals come from the parser itself this way, so a reworded message does
// not break the test.
std::string CorrectionPanelsConversionMessage(const char* text, bool onlyPositive) {
    try {
        StringToIntExt(text, onlyPositive);
    } catch (...) {
        return ExceptionMessage(std::current_exception());
    }
    return {};
}

// The result points into the vector passed in, so that vector has to outlive the use; a temporary
// will do only within one expression. A missing row throws with its name, which fails the test at
// once instead of reading a row that is not there.
const TFieldRow& Named(const std::vector<TFieldRow>& rows, const char* name) {
    for (const TFieldRow& row : rows)
        if (std::string_view(row.Name) == name) return row;
    throw std::runtime_error(std::string("no row ") + name);
}

// Keeps the table's order, so comparing the result checks which rows there are and also their
// sequence.
std::vector<std::string> Names(const std::vector<TFieldRow>& rows) {
    std::vector<std::string> names;
    for (const TFieldRow& row : rows) names.emplace_back(row.Name);
    return names;
}
}  // namespace

TEST(CorrectionPanels, ABoundedNumberRefusesBelowAboveNegativeAndNonNumbers) {
    TFieldRow row;
    row.Kind = TFieldKind::fkInteger;
    // The last argument shows up as KeepsTextColour, and only for a number that parsed but fell
    // outside the bounds.
    row.Rule = BoundedNumber(15, 255, "мало", "много", true);
    struct Case {
        const char* text;
        std::optional<std::int64_t> value;
        std::string message;
        bool unparsed;
        bool keepsColour;
    };
    // Both bounds are inclusive: 15 and 255 pass, while 14 and 256, one step outside, get the low
    // and the high message. "-1" is also below 15, yet the parser's message is expected, so the
    // sign is refused before the lower bound is looked at. Only "12a", which is no number, sets
    // Unparsed.
    const std::vector<Case> cases = {
        {"15", 15, "", false, false},
        {"255", 255, "", false, false},
        {"14", std::nullopt, "мало", false, true},
        {"256", std::nullopt, "много", false, true},
        // The parsers' refusals mark as every number edit does: red with yellow text.
        {"-1", std::nullopt, CorrectionPanelsConversionMessage("-1", true), false, false},
        {"12a", std::nullopt, CorrectionPanelsConversionMessage("12a", false), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const TRuleResult r = ApplyRule(row, c.text);
        // Has to stop the test on a mismatch, since the value is dereferenced below whenever the
        // case expects one.
        ASSERT_EQ(r.Ok(), c.value.has_value());
        if (c.value) {
            EXPECT_EQ(std::get<std::int64_t>(*r.Value), *c.value);
        }
        EXPECT_EQ(r.Message, c.message);
        EXPECT_EQ(r.Unparsed, c.unparsed);
        EXPECT_EQ(r.KeepsTextColour, c.keepsColour);
    }
}

TEST(CorrectionPanels, TheClockEditsTakeTheirFormsLimitsAndMessages) {
    TTimeCorrectionPanel panel = MeterTimeCorrection("TabSheet4", "часы", "минуты", "секунды");
    const std::vector<TFieldRow> rows = TimeCorrectionFields(panel);
    EXPECT_EQ(Names(rows),
              (std::vector<std::string>{CorrectionPanelNames::CorrectTimeBox,
                                        CorrectionPanelNames::AutoCorrectTime, CorrectionPanelNames::Hour,
                                        CorrectionPanelNames::Minute, CorrectionPanelNames::Second}));
    struct Case {
        const char* name;
        const char* text;
        std::string message;  // empty: taken
    };
    // Each upper limit is tried from its refused side: 24 hours, 60 minutes and 60 seconds fail
    // where 23 and 59 pass. 300 must be refused on the full number, since cut to eight bits it
    // would become 44 and pass as a second.
    const std::vector<Case> cases = {
        {CorrectionPanelNames::Hour, "0", ""},           {CorrectionPanelNames::Hour, "23", ""},
        {CorrectionPanelNames::Hour, "24", "часы"},      {CorrectionPanelNames::Minute, "59", ""},
        {CorrectionPanelNames::Minute, "60", "минуты"},  {CorrectionPanelNames::Second, "60", "секунды"},
        {CorrectionPanelNames::Second, "300", "секунды"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.text);
        const TRuleResult r = ApplyRule(Named(rows, c.name), c.text);
        EXPECT_EQ(r.Ok(), c.message.empty());
        EXPECT_EQ(r.Message, c.message);
        EXPECT_FALSE(r.KeepsTextColour);
        // The expected name is made a std::string so that the contents are compared and not two
        // pointers.
        EXPECT_EQ(Named(rows, c.name).Box, std::string(CorrectionPanelNames::CorrectTimeBox));
    }

    // A form without a switch and without seconds, with a control of its own in the box, upper limits
    // of its own and marks that keep the text colour.
    panel.AutoCorrect = {};
    // An emptied part gives no row at all, so Second is gone from the names expected below.
    panel.Second = {};
    // Raises the limit by one, so the "60" refused for minutes above is now taken.
    panel.Minute.Max = 60;
    panel.KeepTextColour = true;
    TFieldRow mode;
    mode.Name = "CorrModeComboBox";
    mode.Kind = TFieldKind::fkCombo;
    // The form's own row lands between the box and the hour. It was given no Box, so the builder
    // has to put it into the correction box itself.
    const std::vector<TFieldRow> own = TimeCorrectionFields(panel, {mode});
    EXPECT_EQ(Names(own),
              (std::vector<std::string>{CorrectionPanelNames::CorrectTimeBox, "CorrModeComboBox",
                                        CorrectionPanelNames::Hour, CorrectionPanelNames::Minute}));
    EXPECT_EQ(Named(own, "CorrModeComboBox").Box, std::string(CorrectionPanelNames::CorrectTimeBox));
    EXPECT_TRUE(ApplyRule(Named(own, CorrectionPanelNames::Minute), "60").Ok());
    EXPECT_TRUE(Named(own, CorrectionPanelNames::Minute).KeepTextColour);
}

TEST(CorrectionPanels, TheClockEditsAreEnabledOnlyWhileTheCorrectionIsOn) {
    RegisterAll();
    std::unique_ptr<TDevice> device = CreateDevice(dtMercury230);
    TTimeCorrectionPanel panel = MeterTimeCorrection("TabSheet4", "часы", "минуты", "секунды");
    const std::vector<TFieldRow> rows = TimeCorrectionFields(panel);
    // The switch itself is always open.
    EXPECT_FALSE(Named(rows, CorrectionPanelNames::AutoCorrectTime).Enabled);
    // Off, on and off again: the last step shows that the edits close once more, so Enabled must
    // ask the device at each call and not remember an earlier answer.
    for (bool on : {false, true, false}) {
        ASSERT_EQ(WriteField(Named(rows, CorrectionPanelNames::AutoCorrectTime), *device, nullptr, on), "");
        for (const char* name :
             {CorrectionPanelNames::Hour, CorrectionPanelNames::Minute, CorrectionPanelNames::Second}) {
            // An empty Enabled means no condition and cannot be called, so its presence is
            // asserted first.
            ASSERT_TRUE(Named(rows, name).Enabled) << name;
            EXPECT_EQ(Named(rows, name).Enabled(*device), on) << name;
        }
    }
    // A form with a control of its own says when the correction is on; without either, always.
    bool correcting = false;
    panel.AutoCorrect = {};
    // The flag is captured by reference, so changing it later changes the answer of rows that are
    // already built.
    panel.Correcting = [&correcting](const TDevice&) { return correcting; };
    const std::vector<TFieldRow> own = TimeCorrectionFields(panel);
    EXPECT_FALSE(Named(own, CorrectionPanelNames::Hour).Enabled(*device));
    correcting = true;
    EXPECT_TRUE(Named(own, CorrectionPanelNames::Hour).Enabled(*device));
    panel.Correcting = {};
    EXPECT_FALSE(Named(TimeCorrectionFields(panel), CorrectionPanelNames::Hour).Enabled);
}

TEST(CorrectionPanels, KiAndKuAreEnabledOnlyWhileTheManualChoiceIsStored) {
    RegisterAll();
    // The Mercury offers three choices starting with no ratios, the SET two starting with the
    // device's ratios; both lists end with the manual one.
    for (const auto& [type, offersNone] : {std::pair{dtMercury230, true}, std::pair{dtSet4TM03, false}}) {
        SCOPED_TRACE(offersNone ? "three choices" : "two choices");
        const std::vector<TFieldRow> rows = RatiosFields(MeterRatios("TabSheet4", offersNone));
        const TFieldRow& choice = Named(rows, CorrectionPanelNames::RatioChoice);
        ASSERT_EQ(choice.Choices.size(), offersNone ? 3u : 2u);
        EXPECT_EQ(choice.Choices.front().Name,
                  offersNone ? CorrectionPanelNames::NoRatios : CorrectionPanelNames::DeviceRatios);
        EXPECT_EQ(choice.Choices.back().Name, CorrectionPanelNames::ManualRatios);
        EXPECT_EQ(choice.Unknown, offersNone ? TUnknownValue::uvNoItem : TUnknownValue::uvFirstItem);

        std::unique_ptr<TDevice> device = CreateDevice(type);
        const TFieldRow& ki = Named(rows, CorrectionPanelNames::Ki);
        // The stored value decides, not the place in the list. In the two-choice panel the manual
        // item is second, at index 1, yet storing 1 leaves Ki and Ku closed and only 2 opens them.
        for (const auto& [stored, enabled] :
             {std::pair{"0", false}, std::pair{"1", false}, std::pair{"2", true}}) {
            ASSERT_EQ(WriteField(choice, *device, nullptr, std::int64_t{std::stoi(stored)}), "");
            EXPECT_EQ(ki.Enabled(*device), enabled) << stored;
            EXPECT_EQ(Named(rows, CorrectionPanelNames::Ku).Enabled(*device), enabled) << stored;
        }
        EXPECT_EQ(ApplyRule(ki, "-1").Message, SOnlyPositiveNumber);
        ASSERT_TRUE(ApplyRule(ki, "1.5").Ok());
        // The loop left 2 stored, so Ki is open here. Reading the text back under "koefki" proves
        // that the row writes that setting and keeps the fraction.
        ASSERT_EQ(WriteField(ki, *device, nullptr, 1.5), "");
        EXPECT_EQ(device->GetSettingsTable().GetText(device.get(), "koefki"), "1.5");
    }
}

}  // namespace orvik
