// The clipboard in the main window offscreen: the move items and keys of the tree and the list, the
// tag names on the system clipboard, the keys of Copy and Paste with and without the lock, the error
// box of a paste into a group's own child, a deleting command emptying the clipboard, Paste disabled
// where it cannot act, and the refusal of a nameless tag.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QTest>
#include <QTreeView>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/Config.h"
#include "core/DevicesListUnit.h"
#include "core/DevicesUnit.h"
#include "core/GroupUnit.h"
#include "core/TagsListUnit.h"
#include "core/TagsUnit.h"
#include "drivers/modbus/ModbusDevice.h"
#include "drivers/modbus/ModbusRegister.h"
#include "tests/support/InProcessRun.h"
#include "ui/base/testing/ScriptedSeams.h"
#include "ui/main/testing/MainFormFakes.h"
#include "ui/main/window/ClipboardBinding.h"
#include "ui/main/window/ClipboardEngine.h"
#include "ui/main/window/EditCommandsBinding.h"
#include "ui/main/window/Main.h"
#include "ui/main/window/SystemTreeModel.h"

namespace orvik {

namespace {
// Device group "F" with the child "G"; devices "Dev1" (three tags in "G") and "Dev2" at the top.
class ClipboardWindow : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to come before a test creates its TMainForm, since the binding reaches only windows
        // made afterwards.
        RegisterClipboardCommands();
        Run.Config.GetOPCUAServers().Clear();
        auto folder = [&](const char* name, TDeviceGroup* parent) {
            auto made = std::make_unique<TDeviceGroup>();
            made->SetName(name);
            made->SetParent(parent);
            TDeviceGroup* group = made.get();
            Run.Config.GetGroupsList().Add(std::move(made));
            return group;
        };
        // F comes first because G takes it as its parent.
        F = folder("F", nullptr);
        G = folder("G", F);
        for (const char* name : {"Dev1", "Dev2"}) {
            auto device = std::make_unique<TModbusDevice>();
            device->Init();
            device->SetName(name);
            auto group = std::make_unique<TGroup>(true);
            group->SetName("G");
            // The raw pointer stays good after the move below: only ownership passes to the
            // device, the group itself is not relocated.
            TGroup* held = group.get();
            device->GetGroups().Add(std::move(group));
            // Dev1 is still null on the first pass only, so the first device gets T0, T1 and T2
            // while the second keeps an empty group "G". The assignment after this block then
            // fills Dev1 first and Dev2 next.
            if (!Dev1) {
                for (int i = 0; i < 3; ++i) {
                    auto tag = std::make_unique<TModbusRegister>();
                    tag->SetName("T" + std::to_string(i));
                    tag->FAddr = static_cast<std::uint16_t>(i);
                    tag->SetGroup(held);
                    // release() gives the tag up to the device; the unique_ptr no longer frees it.
                    device->AddTag(tag.release());
                }
            }
            (Dev1 ? Dev2 : Dev1) = device.get();
            Run.Config.GetDevices().Add(std::move(device));
        }
        // Runs once the devices, groups and tags all have their names and places.
        Run.Config.GetDevices().UpdateTagsNames();
    }

    // Looks an action up by object name rather than by command, because one command can sit in
    // several menus and a test wants a particular item.
    static QAction& Action(TMainForm& form, const char* name) {
        auto* action = form.findChild<QAction*>(name);
        EXPECT_NE(action, nullptr) << name;
        return *action;
    }
    // Takes the configuration object and finds its tree node anew on each call, so tests need not
    // keep node pointers across changes to the tree. A failed ASSERT leaves only this helper, and
    // the test body continues.
    static void Select(TMainForm& form, const void* object) {
        ASSERT_NE(form.TreeState().Find(object), nullptr);
        form.UpdateFormOnTreeMouseClick(form.TreeState().Find(object), true);
    }
    static QTreeView& List(TMainForm& form) { return *static_cast<QTreeView*>(form.EditRegsView()); }
    // A click on the row, as a user makes it.
    static void ClickRow(TMainForm& form, int row) {
        // Item views receive mouse events on their viewport, and visualRect gives coordinates in
        // that viewport, so the click goes there and not to the list widget itself.
        QTreeView& list = List(form);
        const QRect rect = list.visualRect(list.model()->index(row, 0));
        QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, rect.center());
    }
    static void Show(TMainForm& form) {
        // Qt matches shortcuts against the active window, so tests that press keys call this
        // first. Those that only trigger actions can do without it.
        form.show();
        QApplication::setActiveWindow(&form);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    }
    // Skips hidden devices, so the comparisons see just the ones a user would.
    std::vector<TDevice*> UserDevices() {
        std::vector<TDevice*> devices;
        for (TDevice* device : Run.Config.GetDevices())
            if (!device->GetHidden()) devices.push_back(device);
        return devices;
    }
    // Reads the order held by the device, not the rows on screen, so a move that only repainted
    // the list would not pass.
    static std::vector<std::string> TagNames(TDevice& device) {
        std::vector<std::string> names;
        for (std::size_t i = 0; i < device.GetTags().GetCount(); ++i)
            names.push_back(device.GetTags().GetItem(static_cast<long>(i))->GetName());
        return names;
    }

    // Each test makes its TMainForm as a local variable, so the window is destroyed before these
    // members, which it works with.
    test::TInProcessRun Run;
    test::TScriptedMessages Messages;
    test::TNoOpcClients Opc;
    TDeviceGroup* F = nullptr;
    TDeviceGroup* G = nullptr;
    TDevice* Dev1 = nullptr;
    TDevice* Dev2 = nullptr;
};
}  // namespace

TEST_F(ClipboardWindow, MovingUpTheSecondDeviceMakesItFirstInTheTreeAndTheDeviceList) {
    TMainForm main(Opc);
    Show(main);
    Select(main, Dev2);
    ASSERT_TRUE(Action(main, "MoveUpItem").isVisible());
    EXPECT_FALSE(Action(main, "MoveDownItem").isVisible());
    // The baseline for the check after the move: the changed flag must come from the move, not
    // from opening or selecting.
    EXPECT_FALSE(main.GetConfigChanged());
    Action(main, "MoveUpPopupMenu2").trigger();  // "Переместить вверх"
    EXPECT_EQ(UserDevices(), (std::vector<TDevice*>{Dev2, Dev1}));
    const TTreeNode* root = main.TreeState().Root();
    // The devices take places 1 and 2 under the root, so a move to the front of the devices lands
    // at 1, not 0.
    EXPECT_EQ(root->Children[1]->Object, Dev2);
    EXPECT_EQ(root->Children[2]->Object, Dev1);
    // The state tree and the Qt model are checked separately, since the view would show the old
    // order if the model did not follow.
    const auto* model = static_cast<TSystemTreeModel*>(main.SystemTreeView()->model());
    EXPECT_EQ(TSystemTreeModel::NodeOf(model->index(1, 0, model->IndexOf(root)))->Object, Dev2);
    EXPECT_TRUE(main.GetConfigChanged());
    // The items follow the new place, and so do the tree's keys.
    EXPECT_FALSE(Action(main, "MoveUpItem").isVisible());
    EXPECT_TRUE(Action(main, "MoveDownItem").isVisible());
    main.SystemTreeView()->setFocus();
    // Dev2 is already first, so this key must change nothing. The Ctrl+Down after it swaps the two
    // back to Dev1, Dev2.
    QTest::keyClick(main.SystemTreeView(), Qt::Key_Up, Qt::ControlModifier);
    EXPECT_EQ(UserDevices(), (std::vector<TDevice*>{Dev2, Dev1}));
    QTest::keyClick(main.SystemTreeView(), Qt::Key_Down, Qt::ControlModifier);
    EXPECT_EQ(UserDevices(), (std::vector<TDevice*>{Dev1, Dev2}));
}

TEST_F(ClipboardWindow, TheFirstRowCannotGoUpAndCtrlDownSwapsTwoTagsOfTheDevice) {
    TMainForm main(Opc);
    Show(main);
    Select(main, Dev1->GetGroups().FindGroup("G"));
    ClickRow(main, 0);
    EXPECT_FALSE(Action(main, "MoveTagUpPopupItem").isVisible());
    EXPECT_TRUE(Action(main, "MoveTagDownPopupItem").isVisible());
    // With the up item hidden for row 0, the event filter finds no action to trigger and swallows
    // the key, so the order stays T0, T1, T2.
    QTest::keyClick(&List(main), Qt::Key_Up, Qt::ControlModifier);
    EXPECT_EQ(TagNames(*Dev1), (std::vector<std::string>{"T0", "T1", "T2"}));

    // Row 0 holds T0, which trades places with T1. The selection follows T0 to row 1, and from
    // there the up item becomes visible.
    QTest::keyClick(&List(main), Qt::Key_Down, Qt::ControlModifier);
    EXPECT_EQ(TagNames(*Dev1), (std::vector<std::string>{"T1", "T0", "T2"}));
    EXPECT_EQ(main.ShownTags()[1]->GetName(), "T0");
    EXPECT_EQ(List(main).currentIndex().row(), 1);
    EXPECT_TRUE(main.GetConfigChanged());
    EXPECT_TRUE(Action(main, "MoveTagUpPopupItem").isVisible());

    // On the device's node the rows do not move.
    Select(main, Dev1);
    ClickRow(main, 0);
    EXPECT_FALSE(Action(main, "MoveTagDownPopupItem").isVisible());
    QTest::keyClick(&List(main), Qt::Key_Down, Qt::ControlModifier);
    EXPECT_EQ(TagNames(*Dev1), (std::vector<std::string>{"T1", "T0", "T2"}));
}

TEST_F(ClipboardWindow, TheTagNamesOfADeviceGoToTheSystemClipboardOnePerLine) {
    TMainForm main(Opc);
    Select(main, Dev1);
    // Emptied first so that text left by something else cannot satisfy the check.
    QGuiApplication::clipboard()->clear();
    Action(main, "CopyTagNamesPopupItem2").trigger();  // "Копировать имена тегов (список)"
    // Three names take two line breaks: there is none after the last. Each name is the device, the
    // group and the tag joined by dots.
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "Dev1.G.T0\nDev1.G.T1\nDev1.G.T2");
}

TEST_F(ClipboardWindow, CtrlCAndCtrlVCopyADeviceUnlessTheConfigurationIsLocked) {
    TMainForm main(Opc);
    Show(main);
    // The locked pass must go first. It leaves two devices and an empty clipboard, which is also
    // where the unlocked pass starts; the other way round, the third device and the filled
    // clipboard would break the locked expectations.
    for (bool locked : {true, false}) {
        SCOPED_TRACE(locked ? "locked" : "unlocked");
        Run.Config.SetLocked(locked);
        main.ApplyConfigLock();
        Select(main, Dev2);
        QTest::keyClick(&main, Qt::Key_C, Qt::ControlModifier);
        // Moves the selection off Dev2, so the paste is aimed at the top of the tree.
        main.UpdateFormOnTreeMouseClick(main.TreeState().Root(), true);
        QTest::keyClick(&main, Qt::Key_V, Qt::ControlModifier);
        EXPECT_EQ(UserDevices().size(), locked ? 2u : 3u);
        EXPECT_EQ(main.GetClipboard()->Objects().empty(), locked);
    }
    // The copy of Dev2 comes out under a name of its own, not as a second Dev2.
    EXPECT_EQ(UserDevices().back()->GetName(), "Dev3");
}

TEST_F(ClipboardWindow, AGroupPastedIntoItsChildShowsTheErrorBoxAndADeletionEmptiesTheClipboard) {
    TMainForm main(Opc);
    Select(main, F);
    Action(main, "CopyPopupItem1").trigger();
    Select(main, G);
    Action(main, "PastePopupItem1").trigger();
    ASSERT_EQ(Messages.Shown.size(), 1u);
    EXPECT_EQ(Messages.Shown[0].Kind, test::TMessageKind::Error);
    EXPECT_EQ(Messages.Shown[0].Text, "Копирование во вложенную группу не допускается");
    EXPECT_EQ(Messages.Shown[0].Caption, main.windowTitle().toStdString());
    // Still just F and G: the refused paste added no group.
    EXPECT_EQ(Run.Config.GetGroupsList().GetCount(), 2u);

    // A device on the clipboard, then deleted: nothing is left to paste.
    Select(main, Dev2);
    Action(main, "CopyPopupItem2").trigger();
    ASSERT_EQ(main.GetClipboard()->Objects().size(), 1u);
    // Queues the answer to the confirmation that the deletion asks for.
    Messages.Answers = {TAnswer::Yes};
    Action(main, "DeleteDeviceMenuItem").trigger();
    EXPECT_TRUE(main.GetClipboard()->Objects().empty());
    main.UpdateFormOnTreeMouseClick(main.TreeState().Root(), true);
    Action(main, "PastePopupItem1").trigger();
    EXPECT_EQ(UserDevices(), std::vector<TDevice*>{Dev1});
}

TEST_F(ClipboardWindow, ATagGroupCutAndPastedBackOntoItsDeviceIsRenamedAndTheListShowsTheNewTags) {
    TMainForm main(Opc);
    Show(main);
    Select(main, Dev1->GetGroups().FindGroup("G"));
    Action(main, "CutPopupItem3").trigger();
    // The device's node lists all its tags, those that go included.
    Select(main, Dev1);
    // Cutting alone removes nothing: the three tags are still on the device until the paste.
    ASSERT_EQ(main.ShownTags().size(), 3u);
    Action(main, "PastePopupItem2").trigger();
    // A count of one shows that the cut group left when its copy arrived; had it stayed, there
    // would be two.
    ASSERT_EQ(Dev1->GetGroups().GetCount(), 1u);
    EXPECT_EQ(Dev1->GetGroups().GetItem(0)->GetName(), "Копия G");
    EXPECT_EQ(TagNames(*Dev1), (std::vector<std::string>{"T0", "T1", "T2"}));
    ASSERT_EQ(main.ShownTags().size(), 3u);
    // Every row must refer to a tag the device holds now. The names are the same before and after,
    // so only the pointers can show that the list was refilled.
    for (TTag* tag : main.ShownTags()) EXPECT_GE(Dev1->GetTags().IndexOfObject(tag), 0);
    // Forces the rows to be drawn at once, so a row still tied to a removed tag would be touched
    // inside this test.
    main.EditRegsView()->repaint();
    EXPECT_EQ(main.TreeState().Find(Dev1)->Children.size(), 1u);
    EXPECT_TRUE(main.GetClipboard()->Objects().empty());
}

// Where a paste cannot act, every "Вставить" is disabled and Ctrl+V does nothing; beside each case
// the same clipboard pastes where it fits.
TEST_F(ClipboardWindow, PasteIsDisabledWhereItCannotAct) {
    RegisterEditCommands();
    // A device of another kind, with a tag group of its own.
    std::unique_ptr<TDevice> made = CreateDevice(dtOmni);
    made->SetName("Omni");
    auto group = std::make_unique<TGroup>(true);
    group->SetName("G");
    TGroup* omniGroup = group.get();
    made->GetGroups().Add(std::move(group));
    // The device is in the configuration before the window is made, so the tree has a node for
    // omniGroup when Select looks for it.
    Run.Config.GetDevices().Add(std::move(made));
    TMainForm main(Opc);
    Show(main);
    // Both pointers are taken once for all cases. The last case deletes the group behind
    // dev1Group, one more reason it cannot run earlier.
    TGroup* dev1Group = Dev1->GetGroups().FindGroup("G");
    TGroup* dev2Group = Dev2->GetGroups().FindGroup("G");
    const auto takeFirstTag = [&] {
        Select(main, dev1Group);
        ClickRow(main, 0);
        Action(main, "CopyMenuPopupItem").trigger();
    };
    const auto takeGroup = [&] {
        Select(main, dev1Group);
        Action(main, "CopyPopupItem3").trigger();
    };
    const auto takeGroupThenDeleteIt = [&] {
        takeGroup();
        Messages.Answers = {TAnswer::Yes};
        Action(main, "DeleteGroupPopupMenuItem").trigger();
        ASSERT_EQ(Dev1->GetGroups().GetCount(), 0u);
    };
    // One row of the table: take fills the clipboard, target is the object selected for the paste,
    // and offered says both whether the items are enabled and whether Ctrl+V adds tags.
    struct Case {
        const char* name;
        std::function<void()> take;
        const void* target;
        bool offered;
    };
    // The deletion goes last: it takes Dev1's tags.
    const std::vector<Case> cases{
        {"a tag onto a device's node", takeFirstTag, Dev2, false},
        {"a tag into a tag group", takeFirstTag, dev2Group, true},
        {"a tag into a device of another kind", takeFirstTag, omniGroup, false},
        {"a tag group onto a device", takeGroup, Dev2, true},
        {"the copied tag group deleted", takeGroupThenDeleteIt, dev2Group, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.take();
        Select(main, c.target);
        for (QAction* paste : main.ActionsOf(TMainCommand::Paste))
            EXPECT_EQ(paste->isEnabled(), c.offered) << paste->objectName().toStdString();
        // Counted anew in each case because earlier pastes stay in the configuration. A pasted tag
        // adds one and Dev1's group adds three, so the check below asks only for growth.
        const std::size_t tags = Run.Config.GetDevices().GetUserTagsCount();
        // Taken after take(), so the confirmation of the deleting case is not counted. Ctrl+V
        // itself must show no message, whether it pastes or not.
        const std::size_t shown = Messages.Shown.size();
        QTest::keyClick(&main, Qt::Key_V, Qt::ControlModifier);
        EXPECT_EQ(Run.Config.GetDevices().GetUserTagsCount() > tags, c.offered);
        EXPECT_EQ(Messages.Shown.size(), shown);
    }
}

// A tag loaded without a name can be copied, but its paste is refused aloud.
TEST_F(ClipboardWindow, ANamelessTagIsNotPastedAndTheUserIsTold) {
    // Done before the window exists, so the tag is nameless from the start, as if loaded that way.
    Dev1->GetTags().GetItem(0)->SetName("");
    Dev1->UpdateTagsNames();
    TMainForm main(Opc);
    Show(main);
    Select(main, Dev1->GetGroups().FindGroup("G"));
    ClickRow(main, 0);
    Action(main, "CopyMenuPopupItem").trigger();
    Select(main, Dev2->GetGroups().FindGroup("G"));
    // Paste stays enabled for a nameless tag, unlike a tag of another kind: the refusal comes only
    // when the paste is tried, as an error box.
    ASSERT_TRUE(Action(main, "PastePopupItem3").isEnabled());
    Action(main, "PastePopupItem3").trigger();
    ASSERT_EQ(Messages.Shown.size(), 1u);
    EXPECT_EQ(Messages.Shown[0].Kind, test::TMessageKind::Error);
    EXPECT_EQ(Messages.Shown[0].Text, ClipboardTexts::Nameless);
    EXPECT_EQ(Messages.Shown[0].Caption, main.windowTitle().toStdString());
    EXPECT_EQ(Dev2->GetTags().GetCount(), 0u);
    // A refused paste must not mark the configuration as changed.
    EXPECT_FALSE(main.GetConfigChanged());
}

}  // namespace orvik
