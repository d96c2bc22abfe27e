// The group dialog offscreen: the name rule, OK applying the last good name, Cancel, the choice of
// the dialog by the device's type, and the name rule in every kind's dialog.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

#include "core/Config.h"
#include "core/GroupUnit.h"
#include "tests/support/InProcessRun.h"
#include "ui/base/DialogsControl.h"
#include "ui/base/testing/ModalDriver.h"
#include "ui/forms/common/FormRules.h"
#include "ui/forms/common/GroupEditUnit.h"
#include "ui/forms/testing/FormTesting.h"
#include "ui/main/window/RegisterUi.h"

namespace orvik {

namespace {
using test::FindChild;

QLineEdit& GroupEditFormNameEdit(const QWidget& form) {
    return FindChild<QLineEdit>(form, "GroupNameEdit");
}
bool GroupEditFormMarked(const QLineEdit& edit) {
    return edit.palette().color(QPalette::Base) == QColor(Qt::red) &&
           edit.palette().color(QPalette::Text) == QColor(Qt::yellow) &&
           edit.toolTip().toStdString() == FormRulesTexts::InvalidName;
}
}  // namespace

TEST(GroupEditForm, OkAppliesTheLastGoodNameAndCancelNothing) {
    struct Case {
        const char* typed;
        const char* button;
        bool result;
        const char* name;
    };
    for (const Case& c : {Case{"A.B", "OKButton", true, "A"}, Case{"", "OKButton", true, "A"},
                          Case{"B", "OKButton", true, "B"}, Case{"B", "CancelButton", false, "A"}}) {
        SCOPED_TRACE(std::string(c.typed) + " " + c.button);
        TGroup group(true);
        group.SetName("A");
        test::TModalDriver driver;
        driver.Then([&](QWidget& modal) {
            EXPECT_NE(dynamic_cast<TGroupEditForm*>(&modal), nullptr);
            EXPECT_EQ(modal.windowTitle().toStdString(), GroupEditTexts::Caption);
            EXPECT_EQ(FindChild<QLabel>(modal, "GroupNameLabel").text().toStdString(),
                      GroupEditTexts::NameLabel);
            EXPECT_EQ(DialogsControl().GetCount(), 1);
            QLineEdit& edit = GroupEditFormNameEdit(modal);
            EXPECT_EQ(edit.text().toStdString(), "A");
            edit.clear();
            QTest::keyClicks(&edit, QString::fromUtf8(c.typed));
            const std::string typed = c.typed;
            EXPECT_EQ(GroupEditFormMarked(edit), typed.empty() || typed.find('.') != std::string::npos);
            // Nothing reaches the group before OK.
            EXPECT_EQ(group.GetName(), "A");
            QTest::mouseClick(&FindChild<QPushButton>(modal, c.button), Qt::LeftButton);
        });
        EXPECT_EQ(TGroupEditForm::ShowGroupForm(nullptr, nullptr, group, false), c.result);
        EXPECT_EQ(group.GetName(), c.name);
        EXPECT_EQ(DialogsControl().GetCount(), 0);
    }
}

TEST(GroupEditForm, TheDialogIsChosenByTheDevicesTypeWithTheGroupFormAsFallback) {
    test::TInProcessRun run;
    struct TSeen {
        TDevice* Device = nullptr;
        TGroup* Group = nullptr;
        bool ReadOnly = false;
    } seen;
    const TScopedFormCreator<TGroupEditForm::TCreateGroupFormFunc> modbusOwn(
        TGroupEditForm::FormCreators(), dtModbus,
        [&seen](QWidget* owner, TDevice* device, TGroup& group, bool readOnly) {
            seen = {device, &group, readOnly};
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
    for (const Case& c : {Case{nullptr, "GroupEditForm"}, Case{snmp.get(), "GroupEditForm"},
                          Case{modbus.get(), "ModbusGroupForm"}}) {
        SCOPED_TRACE(c.shown);
        TGroup group(true);
        test::TModalDriver driver;
        driver.Then([&](QWidget& modal) {
            EXPECT_EQ(modal.objectName().toStdString(), c.shown);
            static_cast<TModalForm&>(modal).Cancel();
        });
        EXPECT_FALSE(TGroupEditForm::ShowGroupForm(nullptr, c.device, group, true));
        if (c.device == modbus.get()) {
            EXPECT_EQ(seen.Device, modbus.get());
            EXPECT_EQ(seen.Group, &group);
            EXPECT_TRUE(seen.ReadOnly);
        }
    }
}

// A nameless group gives its tags full names with an empty step that no saved file brings back, so
// every kind's dialog (the fallback and each registered one) marks an emptied name as it marks a
// dotted one, and OK keeps the last good name.
TEST(GroupEditForm, EveryKindsDialogRefusesAnEmptyNameAsItRefusesADot) {
    test::TInProcessRun run;
    RegisterUi();
    const std::vector<TDeviceType> kinds = TGroupEditForm::FormCreators().Types();
    EXPECT_GE(kinds.size(), 3u);  // the fallback and the two OPC client kinds at least
    for (TDeviceType type : kinds) {
        SCOPED_TRACE(type == dtNone ? std::string("fallback") : GetDeviceTypeString(type));
        const std::unique_ptr<TDevice> device = type == dtNone ? nullptr : CreateDevice(type);
        ASSERT_TRUE(type == dtNone || device);
        std::unique_ptr<TGroup> group =
            device ? device->CreateGroup(nullptr) : std::make_unique<TGroup>(true);
        group->SetName("G");
        for (const char* refused : {"", "A.B"}) {
            SCOPED_TRACE(std::string("\"") + refused + "\"");
            test::TModalDriver driver;
            driver.Then([&](QWidget& modal) {
                QLineEdit& edit = GroupEditFormNameEdit(modal);
                test::TypeInto(edit, "H");
                EXPECT_TRUE(test::IsUnmarked(edit));
                edit.setText(QString::fromUtf8(refused));  // at once, as a paste: "A" is no step on the way
                EXPECT_TRUE(GroupEditFormMarked(edit));
                test::ClickButton(modal, "OKButton");
            });
            EXPECT_TRUE(TGroupEditForm::ShowGroupForm(nullptr, device.get(), *group, false));
            EXPECT_EQ(group->GetName(), "H");
            group->SetName("G");
        }
    }
}

}  // namespace orvik
