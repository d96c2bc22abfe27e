// The group dialog offscreen: the name rule, OK applying the shown name or held by a refused one,
// Cancel, and the choice of the dialog by the device's type. Every kind's dialog refusing names is
// FormRegistries' table.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <memory>
#include <string>

#include "core/Config.h"
#include "core/GroupUnit.h"
#include "core/NameRules.h"
#include "tests/support/InProcessRun.h"
#include "ui/base/DialogsControl.h"
#include "ui/base/testing/ModalDriver.h"
#include "ui/forms/common/GroupEditUnit.h"
#include "ui/forms/testing/FormTesting.h"

namespace orvik {

namespace {
using test::FindChild;

// Finds the field by the object name that the form's constructor sets, so renaming it there breaks
// these tests.
QLineEdit& GroupEditFormNameEdit(const QWidget& form) {
    return FindChild<QLineEdit>(form, "GroupNameEdit");
}
// All three parts must match: red base, yellow text and the tooltip. A field marked with some
// other message counts as unmarked here.
bool GroupEditFormMarked(const QLineEdit& edit) {
    return edit.palette().color(QPalette::Base) == QColor(Qt::red) &&
           edit.palette().color(QPalette::Text) == QColor(Qt::yellow) &&
           edit.toolTip().toStdString() == NameRulesTexts::InvalidName;
}
}  // namespace

// A refused name holds OK, and Esc after it ends the dialog as Cancel: the group never takes a name
// other than the one shown.
TEST(GroupEditForm, OkAppliesTheShownNameARefusedOneHoldsTheDialogAndCancelWritesNothing) {
    struct Case {
        const char* typed;
        const char* button;
        // Also the mark expected before the click, since the same name rule drives both: "A.B" is
        // marked while typing and then holds OK.
        bool held;  // the button leaves the dialog open
        bool result;
        const char* name;
    };
    // The " B " row pins down that the name is not trimmed: the outer blanks reach the group as
    // typed. The last row types a valid name, so only Cancel explains why "A" stays.
    for (const Case& c :
         {Case{"A.B", "OKButton", true, false, "A"}, Case{"", "OKButton", true, false, "A"},
          Case{"   ", "OKButton", true, false, "A"}, Case{"B", "OKButton", false, true, "B"},
          Case{" B ", "OKButton", false, true, " B "}, Case{"B", "CancelButton", false, false, "A"}}) {
        SCOPED_TRACE(std::string("\"") + c.typed + "\" " + c.button);
        TGroup group(true);
        group.SetName("A");
        test::TModalDriver driver;
        // The steps are handed over before ShowGroupForm is called, because that call returns only
        // once the dialog has closed.
        driver.Then([&](QWidget& modal) {
            EXPECT_NE(dynamic_cast<TGroupEditForm*>(&modal), nullptr);
            EXPECT_EQ(modal.windowTitle().toStdString(), GroupEditTexts::Caption);
            EXPECT_EQ(FindChild<QLabel>(modal, "GroupNameLabel").text().toStdString(),
                      GroupEditTexts::NameLabel);
            // The dialog is counted while it is open, and the count is back to 0 after
            // ShowGroupForm returns.
            EXPECT_EQ(DialogsControl().GetCount(), 1);
            QLineEdit& edit = GroupEditFormNameEdit(modal);
            EXPECT_EQ(edit.text().toStdString(), "A");
            // Clearing passes through the empty name, which is refused and marked. For "B" the
            // check below therefore also proves that typing a good name takes the mark off again;
            // for "" no key follows and the mark stays.
            edit.clear();
            QTest::keyClicks(&edit, QString::fromUtf8(c.typed));
            EXPECT_EQ(GroupEditFormMarked(edit), c.held);
            // Nothing reaches the group before OK.
            EXPECT_EQ(group.GetName(), "A");
            QTest::mouseClick(&FindChild<QPushButton>(modal, c.button), Qt::LeftButton);
            // An accepted or cancelled dialog has nothing left to check; only the held rows go on.
            if (!c.held) return;
            EXPECT_TRUE(modal.isVisible());
            EXPECT_TRUE(GroupEditFormMarked(edit));
            EXPECT_EQ(group.GetName(), "A");
            // A held dialog still has to be closed, or ShowGroupForm would not return. Esc makes
            // it return false, which is the result these rows expect.
            QTest::keyClick(&modal, Qt::Key_Escape);
            EXPECT_FALSE(modal.isVisible()) << "Esc after a refused OK";
        });
        EXPECT_EQ(TGroupEditForm::ShowGroupForm(nullptr, nullptr, group, false), c.result);
        EXPECT_EQ(group.GetName(), c.name);
        EXPECT_EQ(DialogsControl().GetCount(), 0);
    }
}

// A file may hold a group of blanks (it still loads): its dialog shows the mark before any OK.
TEST(GroupEditForm, AGroupThatCameWithABlankNameShowsItsMarkAtOnce) {
    TGroup group(true);
    // Set straight on the group, past the dialog's check, as a loaded file would do.
    group.SetName("   ");
    test::TModalDriver driver;
    driver.Then([&](QWidget& modal) {
        EXPECT_TRUE(GroupEditFormMarked(GroupEditFormNameEdit(modal)));
        test::ClickButton(modal, "OKButton");
        EXPECT_TRUE(modal.isVisible());
        // The refused OK must leave the dialog usable: the same window takes a new name, drops its
        // mark and is accepted by the second click.
        test::TypeInto(GroupEditFormNameEdit(modal), "G");
        EXPECT_TRUE(test::IsUnmarked(GroupEditFormNameEdit(modal)));
        test::ClickButton(modal, "OKButton");
    });
    EXPECT_TRUE(TGroupEditForm::ShowGroupForm(nullptr, nullptr, group, false));
    EXPECT_EQ(group.GetName(), "G");
}

TEST(GroupEditForm, TheDialogIsChosenByTheDevicesTypeWithTheGroupFormAsFallback) {
    test::TInProcessRun run;
    // Declared before the registration whose creator captures it by reference, so it outlives that
    // creator.
    struct TSeen {
        TDevice* Device = nullptr;
        TGroup* Group = nullptr;
        bool ReadOnly = false;
    } seen;
    // Replaces whatever modbus entry exists for the length of this test and puts it back at the
    // end, so other tests see the registry unchanged.
    const TScopedFormCreator<TGroupEditForm::TCreateGroupFormFunc> modbusOwn(
        TGroupEditForm::FormCreators(), dtModbus,
        [&seen](QWidget* owner, TDevice* device, TGroup& group, bool readOnly) {
            seen = {device, &group, readOnly};
            // A bare modal form is enough, since the test tells the dialogs apart by object name
            // alone.
            auto form = std::make_unique<TModalForm>(owner);
            form->setObjectName("ModbusGroupForm");
            return form;
        });
    const std::unique_ptr<TDevice> modbus = CreateDevice(dtModbus);
    const std::unique_ptr<TDevice> snmp = CreateDevice(dtSNMP);
    struct Case {
        TDevice* device;
        const char* shown;
    };
    // No device and a device type without its own entry both end at the dtNone form; only modbus
    // reaches the creator registered above.
    for (const Case& c : {Case{nullptr, "GroupEditForm"}, Case{snmp.get(), "GroupEditForm"},
                          Case{modbus.get(), "ModbusGroupForm"}}) {
        SCOPED_TRACE(c.shown);
        TGroup group(true);
        test::TModalDriver driver;
        driver.Then([&](QWidget& modal) {
            EXPECT_EQ(modal.objectName().toStdString(), c.shown);
            static_cast<TModalForm&>(modal).Cancel();
        });
        // Passes true for read-only because seen starts with false, so the check below shows that
        // the flag was really forwarded.
        EXPECT_FALSE(TGroupEditForm::ShowGroupForm(nullptr, c.device, group, true));
        // Compared inside the loop, while the group whose address was recorded is still alive.
        if (c.device == modbus.get()) {
            EXPECT_EQ(seen.Device, modbus.get());
            EXPECT_EQ(seen.Group, &group);
            EXPECT_TRUE(seen.ReadOnly);
        }
    }
}

}  // namespace orvik
