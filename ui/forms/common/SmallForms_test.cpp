// The shared small dialogs offscreen: the group tag settings' period checks and poll-once, the
// catalogue group list, and the PR6100 control's write values.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <memory>

#include "core/Config.h"
#include "core/DevicesUnit.h"
#include "core/TagsUnit.h"
#include "drivers/electric/ElectricCounter.h"
#include "drivers/enron/ProstarUnit.h"
#include "foundation/Variants.h"
#include "tests/support/InProcessRun.h"
#include "ui/base/testing/ModalDriver.h"
#include "ui/forms/common/TagsGroupFormUnit.h"
#include "ui/forms/flow/PR6100ControlFormUnit.h"
#include "ui/forms/meters/MercGroupsUnit.h"

namespace orvik {

namespace {
using test::FindChild;

// Selecting all first makes the typed text replace the old one. The keys go in one at a time, so
// the edit's checks run on half-typed text as well.
void SmallFormsType(QLineEdit& edit, const char* text) {
    edit.selectAll();
    QTest::keyClicks(&edit, QString::fromUtf8(text));
}
bool MarkedRed(const QLineEdit& edit) {
    return edit.palette().color(QPalette::Base) == Qt::red;
}
}  // namespace

// Bad and good texts alternate, so the red mark and the hint must be both set and cleared: "-1"
// marks the edit, "1000" clears it, "abc" marks it again, "0" clears it and shows that zero is
// allowed.
TEST(TagsGroupSettings, PeriodsAreNonNegativeIntegersAndPollOnceDisablesThem) {
    TTagsGroupSettingsForm form(nullptr);
    form.show();
    struct Case {
        const char* text;
        bool bad;
        const char* hint;
    };
    for (QLineEdit* edit : {&form.GetPeriodEdit(), &form.GetResPeriodEdit()}) {
        for (const Case& c : {Case{"-1", true, TagsGroupTexts::NegativePeriod}, Case{"1000", false, ""},
                              Case{"abc", true, nullptr}, Case{"0", false, ""}}) {
            SCOPED_TRACE(c.text);
            SmallFormsType(*edit, c.text);
            EXPECT_EQ(MarkedRed(*edit), c.bad);
            // A null hint means the wording is left open and only some hint is required; an empty
            // string requires that there is none.
            if (c.hint)
                EXPECT_EQ(edit->toolTip().toStdString(), c.hint);
            else
                EXPECT_FALSE(edit->toolTip().isEmpty());
            // Text that fails the check stays as typed; it is neither corrected nor reverted.
            EXPECT_EQ(edit->text().toStdString(), c.text);
        }
    }
    // Poll-once is tested from both sides: a click must reach the getter and the edits, and the
    // setter must reach the check box and the edits.
    FindChild<QCheckBox>(form, "PollOnceCheckBox").click();
    EXPECT_TRUE(form.GetPollOnce());
    EXPECT_FALSE(form.GetPeriodEdit().isEnabled());
    EXPECT_FALSE(form.GetResPeriodEdit().isEnabled());
    form.SetPollOnce(false);
    EXPECT_FALSE(FindChild<QCheckBox>(form, "PollOnceCheckBox").isChecked());
    EXPECT_TRUE(form.GetPeriodEdit().isEnabled());
    EXPECT_TRUE(form.GetResPeriodEdit().isEnabled());
}

TEST(GroupsList, ACatalogueDeviceListsItsGroupsInOrderAndOthersNone) {
    const test::TInProcessRun run;  // the device kinds
    auto mercury = CreateDevice(dtMercury230);
    auto modbus = CreateDevice(dtModbus);
    ASSERT_TRUE(mercury && modbus);
    const auto& catalogue = dynamic_cast<TElectricCounter&>(*mercury).GetParamsGroups();
    // An empty catalogue would let the comparison loop below pass without comparing anything.
    ASSERT_FALSE(catalogue.empty());
    TGroupsListForm form(nullptr);
    form.SetDevice(mercury.get());
    const auto& box = FindChild<QComboBox>(form, "GroupsBox");
    ASSERT_EQ(box.count(), static_cast<int>(catalogue.size()));
    for (int i = 0; i < box.count(); ++i) EXPECT_EQ(box.itemText(i).toStdString(), catalogue[i]);
    EXPECT_EQ(box.currentIndex(), 0);
    EXPECT_EQ(form.GetGroupName(), "Текущие значения");
    // The same form is moved to a device without groups, so the rows of the previous device have
    // to go and the name becomes empty instead of keeping the last choice.
    form.SetDevice(modbus.get());
    EXPECT_EQ(box.count(), 0);
    EXPECT_EQ(form.GetGroupName(), "");
}

// The steps build on each other: the bad text comes first, while neither tag has a write value
// yet, so a value written by mistake would be visible.
TEST(PR6100Control, StartWritesTheFrequencyAndStartStopWritesStopAndBadTextWritesNothing) {
    const test::TInProcessRun run;  // the device kinds
    auto made = CreateDevice(dtProstarPR6100);
    auto* device = dynamic_cast<TProstarPR6100*>(made.get());
    ASSERT_NE(device, nullptr);
    TSystemTag& freq = *device->GetFreqTag();
    TSystemTag& start = *device->GetStartTag();
    // A third has no exact float, and the eight digits expected in the edit are enough to read the
    // same float back.
    freq.SetValue(TVariant(1.0f / 3.0f));
    TPR6100ControlForm form(nullptr);
    form.SetDevice(device);
    form.show();
    QLineEdit& edit = FindChild<QLineEdit>(form, "FreqEdit");
    EXPECT_EQ(edit.text(), "0.33333334");
    auto click = [&](const char* button) {
        QTest::mouseClick(&FindChild<QPushButton>(form, button), Qt::LeftButton);
    };

    SmallFormsType(edit, "abc");
    EXPECT_TRUE(MarkedRed(edit));
    EXPECT_EQ(edit.toolTip().toStdString(), "'abc' is not a valid floating point value");
    click("StartButton");
    // Either state counts as nothing written. Start is checked too, because a bad frequency must
    // hold back the whole command and not just its own value.
    EXPECT_TRUE(freq.GetWriteValue().IsEmpty() || freq.GetWriteValue().IsNull());
    EXPECT_TRUE(start.GetWriteValue().IsEmpty() || start.GetWriteValue().IsNull());

    SmallFormsType(edit, "12.5");
    EXPECT_FALSE(MarkedRed(edit));
    click("StartButton");
    // The frequency is written as a single, and 12.5 is exact in that type, so the comparison as
    // double loses nothing.
    EXPECT_EQ(freq.GetWriteValue().Type(), varSingle);
    EXPECT_DOUBLE_EQ(freq.GetWriteValue().AsDouble(), 12.5);
    EXPECT_TRUE(start.GetWriteValue().AsBool());
    click("StopButton");
    // Stop writes false to the same tag Start set to true. The type is checked first so that a
    // real boolean false is told apart from a missing value.
    EXPECT_EQ(start.GetWriteValue().Type(), varBoolean);
    EXPECT_FALSE(start.GetWriteValue().AsBool());
}

}  // namespace orvik
