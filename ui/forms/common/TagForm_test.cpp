// The tag form base offscreen through the simple tag form over an I-7017 module: the registry, the
// name mark with its hold on OK, read-only, and ShowTagForm's checks of the full name and of a run.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <memory>
#include <string>

#include "core/AppStateUnit.h"
#include "core/Config.h"
#include "core/DevicesUnit.h"
#include "core/GroupUnit.h"
#include "core/TagsUnit.h"
#include "tests/support/InProcessRun.h"
#include "ui/base/DialogsControl.h"
#include "ui/base/testing/ModalDriver.h"
#include "ui/base/testing/ScriptedSeams.h"
#include "ui/forms/common/SimpleTagFormUnit.h"
#include "ui/forms/common/TagFormUnit.h"

namespace orvik {

namespace {
using test::FindChild;

// Looks the edit up by object name on the form passed in, so the driver steps can use it on
// whichever modal they are given.
QLineEdit& TagFormNameEdit(const QWidget& form) {
    return FindChild<QLineEdit>(form, "TagNameEdit");
}
// Selecting everything first makes the keys replace the old text. The keys go through the widget,
// so the form's checks on typing run as they do for a user.
void TagFormType(QLineEdit& edit, const char* text) {
    edit.selectAll();
    QTest::keyClicks(&edit, QString::fromUtf8(text));
}
// A mouse click on a disabled button does nothing, so a form that disables OK and a form that
// refuses it both show up here as a form that stays open.
void TagFormClick(const QWidget& form, const char* button) {
    QTest::mouseClick(&FindChild<QPushButton>(form, button), Qt::LeftButton);
}
// The mark is recognised by its tooltip, which has to match the invalid name text exactly; another
// mark on the same edit does not count.
bool MarkedInvalidName(const QLineEdit& edit) {
    return edit.toolTip().toStdString() == TagFormTexts::InvalidName;
}

// Device "D" (I-7017) with group "AI" holding "Temp1", and group "DI".
class TagFormTest : public ::testing::Test {
protected:
    // Raw pointers to the device, the groups and the tag are taken before ownership moves on: the
    // device goes into the run's config at the end, and the tag is released to the device. They
    // stay usable in the tests because the objects themselves do not move.
    void SetUp() override {
        RegisterSimpleTagForm();
        auto device = CreateDevice(dtI7017);
        ASSERT_NE(device, nullptr);
        device->SetName("D");
        Device = device.get();
        AI = AddGroup("AI");
        DI = AddGroup("DI");
        std::unique_ptr<TTag> tag = Device->CreateTag();
        tag->SetName("Temp1");
        tag->SetDescription("old");
        tag->SetGroup(AI);
        tag->SetOwner(Device);
        // The full name is set by hand as the device's full name plus ".AI.Temp1". The test of
        // taken names relies on it: "Temp1" is refused in AI and accepted in DI.
        tag->SetFullName(Device->GetFullName() + ".AI.Temp1");
        Temp1 = tag.get();
        Device->AddTag(tag.release());
        Run.Config.GetDevices().Add(std::move(device));
    }
    // The running flag lives in the application state, outside the fixture, so it is cleared here
    // and a test that leaves it on does not affect the next one.
    void TearDown() override { AppState().SetRunning(false); }
    // Returns the raw pointer after the device's group list has taken the group over; the caller
    // must not delete it.
    TGroup* AddGroup(const char* name) {
        auto group = std::make_unique<TGroup>(true);
        group->SetName(name);
        TGroup* g = group.get();
        Device->GetGroups().Add(std::move(group));
        return g;
    }
    // Adds a tag to group named name by OK, the name's check answered in the steps that follow.
    bool Add(TGroup* group, std::unique_ptr<TTag>& created) {
        // The null tag asks for a new one, where the editing test passes Temp1. The call returns
        // only when the form is closed, so the driver's steps must be queued before it.
        return TTagForm::ShowTagForm(nullptr, *Device, group, nullptr, false, &created);
    }

    // Declared first and so destroyed last: the config in it holds the device that the raw
    // pointers below refer to.
    test::TInProcessRun Run;
    test::TScriptedMessages Messages;
    TDevice* Device = nullptr;
    TGroup* AI = nullptr;
    TGroup* DI = nullptr;
    TTag* Temp1 = nullptr;
};
}  // namespace

// The check is on the full name, not the short one: "Temp1" is refused in AI, where it exists, and
// accepted in DI without a further message.
TEST_F(TagFormTest, ATakenFullNameShowsTheFormAgainAndAFreeOneAddsTheTag) {
    std::unique_ptr<TTag> created;
    test::TModalDriver driver;
    driver.Then([](QWidget& modal) {
        EXPECT_EQ(DialogsControl().GetCount(), 1);
        TagFormType(TagFormNameEdit(modal), "Temp1");
        TagFormClick(modal, "OkButton");
    });
    // Runs when the form comes back after the refusal. The message is already recorded by then,
    // and the typed name is still in the edit for the user to correct.
    driver.Then([&](QWidget& modal) {
        ASSERT_EQ(Messages.Shown.size(), 1u);
        EXPECT_EQ(Messages.Shown[0].Kind, test::TMessageKind::Error);
        EXPECT_EQ(Messages.Shown[0].Caption, TagFormTexts::Caption);
        EXPECT_EQ(Messages.Shown[0].Text, "Тег с именем Temp1 уже существует!");
        EXPECT_EQ(TagFormNameEdit(modal).text(), "Temp1");
        TagFormType(TagFormNameEdit(modal), "Temp2");
        TagFormClick(modal, "OkButton");
    });
    ASSERT_TRUE(Add(AI, created));
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->GetName(), "Temp2");
    // Still the one message from the refused name; accepting "Temp2" added none.
    EXPECT_EQ(Messages.Shown.size(), 1u);
    EXPECT_EQ(DialogsControl().GetCount(), 0);

    std::unique_ptr<TTag> inDI;
    test::TModalDriver again;
    again.Then([](QWidget& modal) {
        TagFormType(TagFormNameEdit(modal), "Temp1");
        TagFormClick(modal, "OkButton");
    });
    ASSERT_TRUE(Add(DI, inDI));
    EXPECT_EQ(inDI->GetName(), "Temp1");
    EXPECT_EQ(Messages.Shown.size(), 1u);
}

// A tag keeping its own name is not a duplicate of itself, so OK with "Temp1" unchanged passes
// without a message.
TEST_F(TagFormTest, EditingKeepsItsOwnNameAndCancelLeavesTheTagAlone) {
    {
        // The inner block ends this driver before the second one is created for the cancelled
        // edit.
        test::TModalDriver driver;
        driver.Then([](QWidget& modal) {
            EXPECT_EQ(TagFormNameEdit(modal).text(), "Temp1");
            TagFormType(FindChild<QLineEdit>(modal, "TagDescriptionEdit"), "new");
            TagFormClick(modal, "OkButton");
        });
        EXPECT_TRUE(TTagForm::ShowTagForm(nullptr, *Device, AI, Temp1, false));
        EXPECT_EQ(Temp1->GetDescription(), "new");
        EXPECT_TRUE(Messages.Shown.empty());
    }
    std::unique_ptr<TTag> created;
    test::TModalDriver driver;
    driver.Then([](QWidget& modal) {
        // Changes both a text and a check box before cancelling, so the test would notice if
        // either were written to the tag before OK.
        TagFormType(TagFormNameEdit(modal), "Other");
        FindChild<QCheckBox>(modal, "OPCUpdateCheckBox").setChecked(true);
        TagFormClick(modal, "CancelButton");
    });
    EXPECT_FALSE(TTagForm::ShowTagForm(nullptr, *Device, AI, Temp1, false, &created));
    EXPECT_EQ(Temp1->GetName(), "Temp1");
    EXPECT_FALSE(Temp1->FUpdateWithoutChanges);
    EXPECT_EQ(created, nullptr);
}

// Once a run has started, neither way of leaving the form may produce a tag, even though "Temp9"
// is a free name.
TEST_F(TagFormTest, ARunStartedWhileTheFormIsOpenDropsTheEdit) {
    struct Case {
        const char* how;
        bool closeAll;
    };
    for (const Case& c : {Case{"windows closed by the start", true}, Case{"OK during the run", false}}) {
        SCOPED_TRACE(c.how);
        // The previous case leaves the flag on, so it is cleared to let the form open before the
        // run starts.
        AppState().SetRunning(false);
        std::unique_ptr<TTag> created;
        test::TModalDriver driver;
        driver.Then([&](QWidget& modal) {
            TagFormType(TagFormNameEdit(modal), "Temp9");
            // Set from inside the step, while ShowTagForm is still waiting for the form to close.
            AppState().SetRunning(true);
            if (c.closeAll)
                DialogsControl().CloseAllWindows();
            else
                TagFormClick(modal, "OkButton");
        });
        EXPECT_FALSE(Add(AI, created));
        EXPECT_EQ(created, nullptr);
    }
}

// No driver step is queued, because the refusal comes as a message before any form opens. The
// device stays local to the test and is not added to the config.
TEST_F(TagFormTest, ADeviceTypeWithoutATagFormShowsTheReason) {
    auto sem = CreateDevice(dtSEM3);
    ASSERT_NE(sem, nullptr);
    std::unique_ptr<TTag> created;
    EXPECT_FALSE(TTagForm::ShowTagForm(nullptr, *sem, nullptr, nullptr, false, &created));
    ASSERT_EQ(Messages.Shown.size(), 1u);
    EXPECT_EQ(Messages.Shown[0].Kind, test::TMessageKind::Error);
    EXPECT_EQ(Messages.Shown[0].Caption, TagFormTexts::Caption);
    EXPECT_EQ(Messages.Shown[0].Text, "Неизвестный тип устройства: " + GetDeviceTypeString(dtSEM3));
    EXPECT_EQ(created, nullptr);
}

// "a.b" is marked and the click on OK leaves the form visible; "ab" clears the mark and the same
// click then closes it.
TEST_F(TagFormTest, ANameWithADotIsMarkedAndHoldsOkUntilFixed) {
    std::unique_ptr<TTag> created;
    test::TModalDriver driver;
    driver.Then([](QWidget& modal) {
        QLineEdit& name = TagFormNameEdit(modal);
        TagFormType(name, "a.b");
        EXPECT_TRUE(MarkedInvalidName(name));
        TagFormClick(modal, "OkButton");
        EXPECT_TRUE(modal.isVisible());
        TagFormType(name, "ab");
        EXPECT_TRUE(name.toolTip().isEmpty());
        TagFormClick(modal, "OkButton");
    });
    ASSERT_TRUE(Add(AI, created));
    EXPECT_EQ(created->GetName(), "ab");
}

// Creates the form without showing it, which is enough because the enabled state does not depend
// on visibility.
TEST_F(TagFormTest, ReadOnlyDisablesTheSettingsPageAndOk) {
    std::string error;
    std::unique_ptr<TTagForm> form = TTagForm::CreateTagForm(nullptr, *Device, Temp1, true, error);
    ASSERT_NE(form, nullptr);
    EXPECT_TRUE(error.empty());
    const QWidget& sheet = FindChild<QWidget>(*form, "SettingsSheet");
    const auto controls = sheet.findChildren<QWidget*>();
    // Keeps the loop below from passing on an empty list if the sheet's controls were no longer
    // found.
    ASSERT_GE(controls.size(), 3);
    for (const QWidget* control : controls)
        EXPECT_FALSE(control->isEnabled()) << control->objectName().toStdString();
    EXPECT_FALSE(FindChild<QPushButton>(*form, "OkButton").isEnabled());
    // Cancel has to stay enabled so that a read-only form can still be closed by its button.
    EXPECT_TRUE(FindChild<QPushButton>(*form, "CancelButton").isEnabled());
}

}  // namespace orvik
