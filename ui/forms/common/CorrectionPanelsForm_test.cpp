// The clock-correction and ratio panels in a form built from a table, offscreen: the marks of the
// clock edits, the ratio choice enabling Ki and Ku as it is clicked and never in a read-only form,
// and a two-choice panel that shows a stored "none" as the device ratios without storing anything.
#include <gtest/gtest.h>

#include <QGroupBox>
#include <QLineEdit>
#include <QPalette>
#include <QRadioButton>

#include <memory>
#include <string>

#include "core/DevicesUnit.h"
#include "tests/support/InProcessRun.h"
#include "ui/forms/common/CorrectionPanels.h"
#include "ui/forms/common/TableDeviceFormUnit.h"
#include "ui/forms/testing/FormTesting.h"

namespace orvik {

namespace {
using test::DeviceSetting;
using test::FindChild;
using test::IsMarked;
using test::TypeInto;

// A meter form with nothing but the two panels on one page.
TDeviceFormTable PanelsTable(bool offersNone) {
    TDeviceFormTable t;
    t.Caption = "Панели";
    t.Pages = {{"TabSheet4", "Разное"}};
    // The page name must match the one in Pages above, as it is what ties the rows to that page.
    t.Fields = TimeCorrectionFields(MeterTimeCorrection("TabSheet4", "часы", "минуты", "секунды"));
    for (TFieldRow& row : RatiosFields(MeterRatios("TabSheet4", offersNone)))
        t.Fields.push_back(std::move(row));
    return t;
}

// Built on the first call and kept until the program ends, so the table outlives the forms
// constructed from it.
const TDeviceFormTable& ThreeChoices() {
    static const TDeviceFormTable table = PanelsTable(true);
    return table;
}
const TDeviceFormTable& TwoChoices() {
    static const TDeviceFormTable table = PanelsTable(false);
    return table;
}

// MakeForm takes the form's type, so each table gets a small class whose constructor picks it.
class TThreeChoicesForm : public TTableDeviceForm {
public:
    explicit TThreeChoicesForm(QWidget* owner) : TTableDeviceForm(owner, ThreeChoices()) {}
};
class TTwoChoicesForm : public TTableDeviceForm {
public:
    explicit TTwoChoicesForm(QWidget* owner) : TTableDeviceForm(owner, TwoChoices()) {}
};

// Run is built before each test body and destroyed after it, so the forms, which are locals of the
// body, are gone first.
class CorrectionPanelsForm : public ::testing::Test {
protected:
    test::TInProcessRun Run;
};
}  // namespace

// Covers both sides of the hour limit, 24 refused and 23 taken, and checks that a refusal leaves
// the last accepted value stored and that a good value clears the mark.
TEST_F(CorrectionPanelsForm, TheClockEditsMarkWhatTheyRefuseAndStoreWhatTheyTake) {
    std::unique_ptr<TDeviceForm> form =
        TDeviceForm::MakeForm<TThreeChoicesForm>(nullptr, dtMercury230, false);
    // The clock is typed only while the correction is on.
    form->GetDevice()->GetSettingsTable().SetText(form->GetDevice(), "autocorrectime", "True");
    form->show();
    auto& hour = FindChild<QLineEdit>(*form, CorrectionPanelNames::Hour);
    EXPECT_EQ(hour.parentWidget()->objectName().toStdString(), CorrectionPanelNames::CorrectTimeBox);
    EXPECT_EQ(hour.toolTip().toStdString(), CorrectionPanelTexts::HourHint);
    TypeInto(hour, "24");
    EXPECT_TRUE(IsMarked(hour, "часы"));
    EXPECT_EQ(DeviceSetting(*form->GetDevice(), "correcthour"), "2");  // "2" on the way to "24"
    TypeInto(hour, "23");
    // Taken: its own colours and its own hint again.
    EXPECT_NE(hour.palette().color(QPalette::Base), QColor(Qt::red));
    EXPECT_EQ(hour.toolTip().toStdString(), CorrectionPanelTexts::HourHint);
    EXPECT_EQ(DeviceSetting(*form->GetDevice(), "correcthour"), "23");
    TypeInto(FindChild<QLineEdit>(*form, CorrectionPanelNames::Second), "60");
    EXPECT_TRUE(IsMarked(FindChild<QLineEdit>(*form, CorrectionPanelNames::Second), "секунды"));
    // The "6" typed on the way to "60" is within 0 to 59 and was stored; the full "60" was refused
    // and changed nothing.
    EXPECT_EQ(DeviceSetting(*form->GetDevice(), "correctsecond"), "6");
}

TEST_F(CorrectionPanelsForm, TheManualChoiceEnablesKiAndKuExceptInAReadOnlyForm) {
    for (bool readOnly : {false, true}) {
        SCOPED_TRACE(readOnly);
        std::unique_ptr<TDeviceForm> form =
            TDeviceForm::MakeForm<TThreeChoicesForm>(nullptr, dtMercury230, readOnly);
        // Text of ManualRatiosValue, stored before the form is shown so that the manual button
        // starts out checked in both passes.
        form->GetDevice()->GetSettingsTable().SetText(form->GetDevice(), "usekoeftype", "2");
        form->show();
        auto& ki = FindChild<QLineEdit>(*form, CorrectionPanelNames::Ki);
        auto& ku = FindChild<QLineEdit>(*form, CorrectionPanelNames::Ku);
        EXPECT_TRUE(FindChild<QRadioButton>(*form, CorrectionPanelNames::ManualRatios).isChecked());
        EXPECT_EQ(ki.isEnabled(), !readOnly);
        EXPECT_EQ(ku.isEnabled(), !readOnly);
        // Qt disables the children of a disabled box, so this shows that in the read-only form the
        // edits are disabled themselves and do not inherit it from the box.
        EXPECT_TRUE(FindChild<QGroupBox>(*form, CorrectionPanelNames::RatiosBox).isEnabled());
        if (readOnly) {
            EXPECT_FALSE(FindChild<QRadioButton>(*form, CorrectionPanelNames::NoRatios).isEnabled());
            // The rest clicks and types, which the read-only form does not allow.
            continue;
        }
        // Rows apply immediately by default, so a click is expected to change the setting and the
        // edits' state with no save step in between.
        test::Toggle(FindChild<QRadioButton>(*form, CorrectionPanelNames::NoRatios));
        EXPECT_EQ(DeviceSetting(*form->GetDevice(), "usekoeftype"), "0");
        EXPECT_FALSE(ki.isEnabled());
        EXPECT_FALSE(ku.isEnabled());
        test::Toggle(FindChild<QRadioButton>(*form, CorrectionPanelNames::ManualRatios));
        ASSERT_TRUE(ki.isEnabled());
        TypeInto(ki, "1.5");
        EXPECT_EQ(DeviceSetting(*form->GetDevice(), "koefki"), "1.5");
        // Ku goes through the NonNegative rule, whose own message is expected here, since the
        // panel supplies none for the ratios.
        TypeInto(ku, "-2");
        EXPECT_TRUE(IsMarked(ku, "Допустимо только положительное число"));
    }
}

TEST_F(CorrectionPanelsForm, TwoChoicesShowAStoredNoneAsTheDeviceRatiosAndStoreNothing) {
    std::unique_ptr<TDeviceForm> form = TDeviceForm::MakeForm<TTwoChoicesForm>(nullptr, dtSet4TM03, false);
    form->GetDevice()->GetSettingsTable().SetText(form->GetDevice(), "usekoeftype", "0");
    form->show();
    // Looked up directly because the button is expected to be absent: with offersNone false its
    // choice is never added.
    EXPECT_EQ(form->findChild<QRadioButton*>(CorrectionPanelNames::NoRatios), nullptr);
    // The stored 0 matches neither button, so uvFirstItem selects the first one, the device
    // ratios.
    EXPECT_TRUE(FindChild<QRadioButton>(*form, CorrectionPanelNames::DeviceRatios).isChecked());
    EXPECT_FALSE(FindChild<QLineEdit>(*form, CorrectionPanelNames::Ki).isEnabled());
    // Showing the fallback must not write it: the setting is still 0 although the button for 1 is
    // checked.
    EXPECT_EQ(DeviceSetting(*form->GetDevice(), "usekoeftype"), "0");
    // The device button already looks checked, so the test moves to manual first; coming back is
    // then a real change, and it stores 1.
    test::Toggle(FindChild<QRadioButton>(*form, CorrectionPanelNames::ManualRatios));
    test::Toggle(FindChild<QRadioButton>(*form, CorrectionPanelNames::DeviceRatios));
    EXPECT_EQ(DeviceSetting(*form->GetDevice(), "usekoeftype"), "1");
}

}  // namespace orvik
