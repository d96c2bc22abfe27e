// The editing commands in the main window offscreen, their forms driven as a user drives them: the
// device catalogue and a Modbus form of the test's own, the group dialog, the tag form and the
// several-tags dialog, on small configurations read from XML.
#include <gtest/gtest.h>

#include <QAction>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTest>
#include <QTreeView>
#include <QVBoxLayout>

#include <memory>
#include <string>
#include <vector>

#include <fmt/printf.h>

#include "core/AppStateUnit.h"
#include "core/Blocks.h"
#include "core/Config.h"
#include "core/DevicesListUnit.h"
#include "core/DevicesUnit.h"
#include "core/GroupUnit.h"
#include "core/TagsUnit.h"
#include "drivers/modbus/ModbusDevice.h"
#include "tests/support/InProcessRun.h"
#include "tests/support/TestSupport.h"
#include "ui/base/DialogsControl.h"
#include "ui/base/testing/ModalDriver.h"
#include "ui/base/testing/ScriptedSeams.h"
#include "ui/forms/common/DeviceFormUnit.h"
#include "ui/forms/common/SimpleTagFormUnit.h"
#include "ui/forms/common/TagFormUnit.h"
#include "ui/main/testing/MainFormFakes.h"
#include "ui/main/views/RegsListModel.h"
#include "ui/main/window/ClipboardBinding.h"
#include "ui/main/window/EditCommands.h"
#include "ui/main/window/EditCommandsBinding.h"
#include "ui/main/window/Main.h"
#include "ui/main/window/SystemTreeModel.h"

namespace orvik {

namespace {
using test::FindChild;

// A device form with the name alone, serving the kinds the tests add or show.
class TNameOnlyDeviceForm : public TDeviceForm {
public:
    // The object names set here are what NameAndOk checks and searches for, so a change must be
    // made in the tests too. BindDeviceNameEdit links the edit to the name of the form's device.
    explicit TNameOnlyDeviceForm(QWidget* owner) : TDeviceForm(owner) {
        setObjectName("NameOnlyDeviceForm");
        NameEdit = new QLineEdit(MainPanel);
        NameEdit->setObjectName("DeviceNameEdit");
        MainPanel->layout()->addWidget(NameEdit);
        BindDeviceNameEdit(*NameEdit);
    }
    void ShowSettings() override {
        // Filling the edit from the device must not look like typing, so its signals are held back
        // until the end of this method.
        const QSignalBlocker filling(NameEdit);
        NameEdit->setText(QString::fromStdString(GetDevice()->GetName()));
    }

protected:
    // Gives the form a device of its own to edit, made for the kind asked for.
    void PrimaryInit(TDeviceType type) override { SetDevice(CreateDevice(type)); }

private:
    QLineEdit* NameEdit;
};

using TScopedDeviceForm = TScopedFormCreator<TDeviceForm::TCreateFormFunc>;
using TScopedTagForm = TScopedFormCreator<TTagForm::TCreateFormFunc>;

void EditCommandsBindingType(QWidget& form, const char* edit, const char* text) {
    auto& line = FindChild<QLineEdit>(form, edit);
    // Selecting the old text first makes the typed keys replace it. Key events go through the
    // edit's normal input handling, which setText would bypass.
    line.selectAll();
    QTest::keyClicks(&line, QString::fromUtf8(text));
}
void EditCommandsBindingClick(QWidget& form, const char* button) {
    // A disabled button ignores the click, so a step that expects the form to close would leave it
    // open.
    QTest::mouseClick(&FindChild<QPushButton>(form, button), Qt::LeftButton);
}
// The form's name edit typed and OK pressed.
test::TModalDriver::TAction NameAndOk(const char* objectName, const char* edit, const char* name,
                                      const char* ok) {
    // The lambda copies the pointers, not the texts, and runs later, when the form is shown. The
    // texts must live until then, as string literals do.
    return [=](QWidget& form) {
        EXPECT_EQ(form.objectName().toStdString(), objectName);
        EditCommandsBindingType(form, edit, name);
        EditCommandsBindingClick(form, ok);
    };
}

std::vector<std::string> TagNames(TDevice& device) {
    // Names come in the device's own tag order, so comparisons with this list check the order as
    // well as the contents.
    std::vector<std::string> names;
    for (std::size_t i = 0; i < device.GetTags().GetCount(); ++i)
        names.push_back(device.GetTags().GetItem(static_cast<long>(i))->GetName());
    return names;
}

std::string Tag(const char* name, const char* group, int addr) {
    // The group is given by its full name within the device, so a tag in C under B needs "B.C".
    // Tests give their tags consecutive addresses.
    return fmt::sprintf("<tag name=\"%s\" type=\"18\" group=\"%s\" addr=\"%d\" space=\"2\"/>", name, group,
                        addr);
}

class EditCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // Binders act on windows made after the registration, so this must run before a test
        // constructs its TMainForm.
        RegisterEditCommands();
        RegisterSimpleTagForm();
        RegisterClipboardCommands();
    }
    void Load(const std::string& body) {
        const std::string path = test::MakeTempDir("edit") + "/edit.cfx";
        test::WriteFile(
            path, "<root><channels/><opcua idents=\"False\"><server port=\"0\"/></opcua>" + body + "</root>");
        // A failed ASSERT leaves this helper but not the test calling it. The tests therefore
        // check the devices they look up for null before using them.
        ASSERT_TRUE(Run.Config.LoadConfig(path));
        Run.Config.GetOPCUAServers().Clear();
    }
    TDevice* Device(const std::string& fullName) {
        // Takes the full name, folders included, as in "K.D3". The lookup gives a negative index
        // for an unknown name, which becomes a null pointer here.
        const long at = Run.Config.GetDevices().FindDeviceByFullName(fullName);
        return at < 0 ? nullptr : Run.Config.GetDevices().GetDevice(static_cast<std::size_t>(at));
    }
    // The action, which must be runnable now.
    static QAction& Action(TMainForm& form, const char* name) {
        QAction& action = FindChild<QAction>(form, name);
        // Triggering a disabled action does nothing, and a test would then fail far from the
        // cause. EXPECT is used because ASSERT cannot stand in a function that returns a value.
        EXPECT_TRUE(action.isEnabled()) << name;
        return action;
    }
    static void Select(TMainForm& form, const void* object) {
        // The object must have a node in the tree. As in Load, a failure ends just this helper,
        // and the test goes on with the earlier selection.
        ASSERT_NE(form.TreeState().Find(object), nullptr);
        form.UpdateFormOnTreeMouseClick(form.TreeState().Find(object), true);
    }
    // Selects these rows of the list, as a user does with Ctrl.
    static void SelectRows(TMainForm& form, const std::vector<int>& rows) {
        auto* list = static_cast<QTreeView*>(form.EditRegsView());
        // Select without Clear adds each row to those chosen before, so the old selection is
        // cleared once, up front. The last row given ends up as the current one.
        list->clearSelection();
        for (int row : rows)
            list->selectionModel()->setCurrentIndex(list->model()->index(row, 0),
                                                    QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    std::vector<test::TShownMessage> Errors() const {
        std::vector<test::TShownMessage> errors;
        // Questions are recorded in the same list, so they are filtered out. Errors add up over a
        // whole test, which is why later checks expect the earlier ones to be counted still.
        for (const test::TShownMessage& shown : Messages.Shown)
            if (shown.Kind == test::TMessageKind::Error) errors.push_back(shown);
        return errors;
    }

    test::TInProcessRun Run;
    test::TScriptedMessages Messages;
    test::TNoOpcClients Opc;
    // Modbus devices open the name-only form here, so the device tests depend on one edit and the
    // OK and Cancel buttons.
    TScopedDeviceForm ModbusForm{TDeviceForm::FormCreators(), dtModbus,
                                 TDeviceForm::FormCreator<TNameOnlyDeviceForm>()};
    TScopedTagForm ModbusTagForm{TTagForm::FormCreators(), dtModbus, TTagForm::FormCreator<TSimpleTagForm>()};
};
}  // namespace

// ---- devices ----

TEST_F(EditCommands, AddingADeviceAtTheRootAsksItsKindThenItsFormAndATakenNameShowsTheFormAgain) {
    TMainForm main(Opc);
    {
        // The steps are queued before the action is triggered, because trigger() returns after the
        // modal forms have closed. Each step serves the next form shown: first the catalogue, then
        // the device form.
        test::TModalDriver driver;
        driver.Then([](QWidget& catalogue) {
            EXPECT_EQ(catalogue.windowTitle().toStdString(), "Выбор устройства");
            // The catalogue is in the dialog register while it is open. The test picks no entry,
            // and the kind checked below is what OK gives for the entry offered at first.
            EXPECT_EQ(DialogsControl().GetCount(), 1);
            EditCommandsBindingClick(catalogue, "OkButton");
        });
        driver.Then(NameAndOk("NameOnlyDeviceForm", "DeviceNameEdit", "M1", "OkButton"));
        Action(main, "AddDeviceMenuItem").trigger();
    }
    ASSERT_EQ(Run.Config.GetDevices().GetUnhiddenDevicesCount(), 1u);
    TDevice* m1 = Device("M1");
    ASSERT_NE(m1, nullptr);
    EXPECT_EQ(m1->GetDeviceType(), dtModbus);
    // A new Modbus device gets the empty group.
    ASSERT_EQ(m1->GetGroups().GetCount(), 1u);
    EXPECT_EQ(m1->GetGroups().GetItem(0)->GetName(), "Группа");
    TTreeNode* node = main.TreeState().Find(m1);
    ASSERT_NE(node, nullptr);
    // Nothing was selected when the command ran, so the device has no folder and its node hangs
    // directly under the root. Its one child is the starter group.
    EXPECT_EQ(node->Parent, main.TreeState().Root());
    ASSERT_EQ(node->Children.size(), 1u);
    EXPECT_TRUE(main.GetConfigChanged());
    EXPECT_EQ(main.windowTitle().toStdString(),
              fmt::sprintf("OPC сервер (Тегов: %d)", Run.Config.GetDevices().GetUserTagsCount()));

    // "M1" again: the error, the same form with the typed name, and Cancel adds nothing.
    QWidget* first = nullptr;
    {
        test::TModalDriver driver;
        driver.Then([](QWidget& catalogue) { EditCommandsBindingClick(catalogue, "OkButton"); });
        driver.Then([&](QWidget& form) {
            // The address is kept so that the next step can tell the same form shown again from a
            // new form that happens to hold the same text.
            first = &form;
            EditCommandsBindingType(form, "DeviceNameEdit", "M1");
            EditCommandsBindingClick(form, "OkButton");
        });
        // Follows the refused OK: the error has been recorded by now and the form is back with
        // "M1" still typed. Cancel ends the loop of showing it.
        driver.Then([&](QWidget& form) {
            EXPECT_EQ(&form, first);
            EXPECT_EQ(FindChild<QLineEdit>(form, "DeviceNameEdit").text().toStdString(), "M1");
            EditCommandsBindingClick(form, "CancelButton");
        });
        Action(main, "AddDeviceMenuItem").trigger();
    }
    const std::vector<test::TShownMessage> errors = Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].Text, "Устройство \"M1\" уже существует!");
    EXPECT_EQ(errors[0].Caption, main.windowTitle().toStdString());
    EXPECT_EQ(Run.Config.GetDevices().GetUnhiddenDevicesCount(), 1u);

    // With M1 selected there is no catalogue: one more of its kind.
    Select(main, m1);
    {
        test::TModalDriver driver;
        // One step is enough, since a selected device gives its kind; a catalogue appearing here
        // would fail the object name check.
        driver.Then(NameAndOk("NameOnlyDeviceForm", "DeviceNameEdit", "M2", "OkButton"));
        Action(main, "AddDevicePopupItem2").trigger();
    }
    TDevice* m2 = Device("M2");
    ASSERT_NE(m2, nullptr);
    EXPECT_EQ(m2->GetDeviceType(), dtModbus);
    EXPECT_NE(main.TreeState().Find(m2), nullptr);
}

TEST_F(EditCommands, EditingADeviceToAnotherDevicesNameIsRefusedAndOkRenamesItsTags) {
    Load("<groups/><devices><device type=\"modbus\" name=\"A\"><groups><group name=\"G\"/></groups><tags>" +
         Tag("T", "G", 0) + "</tags></device><device type=\"modbus\" name=\"B\"/></devices>");
    TMainForm main(Opc);
    TDevice* a = Device("A");
    ASSERT_NE(a, nullptr);
    Select(main, a);
    {
        // Both steps serve one run of the command: "B" belongs to the other device and is refused,
        // then "C" is typed into the form that came back and is accepted.
        test::TModalDriver driver;
        driver.Then(NameAndOk("NameOnlyDeviceForm", "DeviceNameEdit", "B", "OkButton"));
        driver.Then(NameAndOk("NameOnlyDeviceForm", "DeviceNameEdit", "C", "OkButton"));
        Action(main, "EditDevicePopupItem2").trigger();
    }
    ASSERT_EQ(Errors().size(), 1u);
    EXPECT_EQ(Errors()[0].Text, "Устройство \"B\" уже существует!");
    EXPECT_EQ(a->GetName(), "C");
    ASSERT_EQ(a->GetTags().GetCount(), 1u);
    // The device was renamed through its form alone; the tag's full name follows because
    // EditDevice rebuilds the names when it finishes.
    EXPECT_EQ(a->GetTags().GetItem(0)->GetFullName(), "C.G.T");
    // rfind with position 0 returns 0 just when the text starts with "C (". The node's text goes
    // on after the name, so the rest is left out of the comparison and printed on failure.
    EXPECT_EQ(main.TreeState().Find(a)->Text.rfind("C (", 0), 0u) << main.TreeState().Find(a)->Text;
    EXPECT_TRUE(main.GetConfigChanged());
}

// ---- groups ----

TEST_F(EditCommands, NewTagGroupsRefuseATakenNameAndTheSystemGroupsName) {
    Load("<groups/><devices><device type=\"modbus\" name=\"M1\"/></devices>");
    TMainForm main(Opc);
    TDevice* m1 = Device("M1");
    ASSERT_NE(m1, nullptr);
    // Taken before the first group is added, so the final count does not depend on groups the
    // device may already have.
    const std::size_t before = m1->GetGroups().GetCount();
    // The first "G" is added, the second is taken by then, and "System" meets the device's system
    // group. That makes two errors, in this order, and one new group.
    for (const char* name : {"G", "G", "System"}) {
        // The device is selected again in each round. With the new group selected instead, the
        // second "G" would go under it as "G.G" and clash with nothing.
        Select(main, m1);
        test::TModalDriver driver;
        driver.Then(NameAndOk("GroupEditForm", "GroupNameEdit", name, "OKButton"));
        Action(main, "AddDeviceGroupPopupMenuItem").trigger();
    }
    const std::vector<test::TShownMessage> errors = Errors();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].Text, EditCommandsTexts::GroupExists);
    EXPECT_EQ(errors[1].Text, "Совпадение имени группы с именем уже существующей системной группы!");
    EXPECT_EQ(m1->GetGroups().GetCount(), before + 1);
    TGroup* g = m1->GetGroups().FindGroup("G");
    ASSERT_NE(g, nullptr);
    EXPECT_NE(main.TreeState().Find(g), nullptr);
}

TEST_F(EditCommands, DeviceGroupsAreRenamedOnlyToAFreeNameAndDeletedWithEverythingBelow) {
    // F holds device D1 and subfolder S, and S holds D2; E holds D3 with one tag. Owners are given
    // by full name, hence "F.S".
    Load(
        "<groups><group name=\"E\"/><group name=\"F\"/><group name=\"S\" parent=\"F\"/></groups><devices>"
        "<device type=\"modbus\" name=\"D1\" owner=\"F\"/><device type=\"modbus\" name=\"D2\" owner=\"F.S\"/>"
        "<device type=\"modbus\" name=\"D3\" owner=\"E\"><groups><group name=\"G\"/></groups><tags>" +
        Tag("T", "G", 0) + "</tags></device></devices>");
    TMainForm main(Opc);
    TGroupList& groups = Run.Config.GetGroupsList();
    TGroup* e = groups.FindGroup("E");
    TGroup* f = groups.FindGroup("F");
    ASSERT_NE(e, nullptr);
    ASSERT_NE(f, nullptr);
    // The command edits the selected node, so each rename selects its group first. The driver
    // lives for one call and serves one dialog.
    auto rename = [&](TGroup* group, const char* name) {
        Select(main, group);
        test::TModalDriver driver;
        driver.Then(NameAndOk("GroupEditForm", "GroupNameEdit", name, "OKButton"));
        Action(main, "EditDevGroupPopupItem1").trigger();
    };

    // "F" to its sibling's name: refused, "F" again.
    rename(f, "E");
    // The dialog had already written "E" into the group when the clash was found, so the checks
    // below show that the old name was put back and the node still shows it.
    ASSERT_EQ(Errors().size(), 1u);
    EXPECT_EQ(Errors()[0].Text, EditCommandsTexts::GroupExists);
    EXPECT_EQ(f->GetName(), "F");
    EXPECT_EQ(main.TreeState().Find(f)->Text, "F");
    // The subfolder is still found under its parent's old name and still stands right after it in
    // the list.
    EXPECT_EQ(groups.FindGroup("F.S"), groups.GetItem(groups.IndexOf(f) + 1));

    // A free name renames the tags of the devices inside.
    rename(e, "K");
    // Still the one error from the refused rename: this one added none. The lookups below go by
    // the new full names and must lead to the same folder object and to D3 inside it.
    EXPECT_EQ(Errors().size(), 1u);
    EXPECT_EQ(groups.FindGroup("K"), e);
    EXPECT_EQ(main.TreeState().Find(e)->Text, "K");
    ASSERT_NE(Device("K.D3"), nullptr);
    EXPECT_EQ(Device("K.D3")->GetTags().GetItem(0)->GetFullName(), "K.D3.G.T");

    // Deleting "F" with Yes takes its two devices and its subgroup.
    Select(main, f);
    // The answer is laid down before the action, since the question is answered while trigger()
    // runs.
    Messages.Answers = {TAnswer::Yes};
    Action(main, "DeleteDevGroupPopupItem1").trigger();
    ASSERT_FALSE(Messages.Shown.empty());
    EXPECT_EQ(Messages.Shown.back().Text, "Вы действительно хотите удалить группу F?");
    // D1 in F and D2 in F.S are gone, and D3 stays because its folder is not below F.
    ASSERT_EQ(Run.Config.GetDevices().GetUnhiddenDevicesCount(), 1u);
    EXPECT_NE(Device("K.D3"), nullptr);
    // F and its subfolder S have gone from the list together, which leaves the folder now named K.
    ASSERT_EQ(groups.GetCount(), 1u);
    EXPECT_EQ(groups.GetItem(0), e);
    EXPECT_EQ(main.TreeState().Root()->Children.size(), 1u);
    EXPECT_EQ(main.SelectedNode(), main.TreeState().Root());
}

// The list reads its cells when painted: after a group's rename its views are told once the full
// names changed, so no row keeps showing the old name until it is selected again.
TEST_F(EditCommands, ARenamedGroupsNewNameReachesTheListsFullNameColumnAtOnce) {
    Load(
        "<groups><group name=\"F\"/></groups><devices><device type=\"modbus\" name=\"M1\" owner=\"F\">"
        "<groups><group name=\"G\"/></groups><tags>" +
        Tag("T0", "G", 0) + Tag("T1", "G", 1) + "</tags></device></devices>");
    TMainForm main(Opc);
    TDevice* m1 = Device("F.M1");
    ASSERT_NE(m1, nullptr);
    TRegsListModel& list = *main.ListModel();
    // The first row's FullName cell as a view painting now would show it.
    const auto shown = [&list]() -> std::string {
        // The column is searched by its property name, so the test does not depend on the order of
        // columns. If it is missing, the returned text says so in the failed comparison.
        for (int i = 0; i < list.columnCount(); ++i)
            if (list.Column(i)->PropertyName == "FullName")
                return list.data(list.index(0, i)).toString().toStdString();
        return "no FullName column";
    };
    struct Case {
        const char* kind;
        const void* group;
        const char* item;
        const char* name;
        const char* expected;
    };
    // The cases build on each other. First the list shows M1's tags, and renaming G to H gives
    // "F.M1.H.T0"; then it shows the devices of folder F, and renaming that to K gives "K.M1".
    for (const Case& c :
         {Case{"tag group", m1->GetGroups().FindGroup("G"), "EditGroupPopupMenuItem", "H", "F.M1.H.T0"},
          Case{"device group", Run.Config.GetGroupsList().FindGroup("F"), "EditDevGroupPopupItem1", "K",
               "K.M1"}}) {
        SCOPED_TRACE(c.kind);
        Select(main, c.group);
        std::vector<std::string> told;
        // Reads the cell at the moment of the signal, as a view answering it would. A signal sent
        // before the full names were rebuilt therefore records the old name.
        const auto tell = [&] { told.push_back(shown()); };
        // Both signals are watched, since either one makes a view read its cells again; the test
        // does not care which one the model chooses.
        const QMetaObject::Connection changed =
            QObject::connect(&list, &QAbstractItemModel::dataChanged, &list, tell);
        const QMetaObject::Connection reset =
            QObject::connect(&list, &QAbstractItemModel::modelReset, &list, tell);
        {
            test::TModalDriver driver;
            driver.Then(NameAndOk("GroupEditForm", "GroupNameEdit", c.name, "OKButton"));
            Action(main, c.item).trigger();
        }
        // The lambda refers to told, which ends with this round, so both connections must go
        // before the next case starts.
        QObject::disconnect(changed);
        QObject::disconnect(reset);
        ASSERT_FALSE(told.empty());
        // The last signal must have come after the names were rebuilt. The second comparison reads
        // the cell directly, so a failure of the first alone points to a missing or early signal.
        EXPECT_EQ(told.back(), c.expected);
        EXPECT_EQ(shown(), c.expected);
    }
}

// A group dialog's OK that changed nothing leaves the configuration unmarked, and a name of blanks
// holds the dialog: Cancel then leaves the group, its tags' names and the mark as they were.
TEST_F(EditCommands, AGroupsOkWithNothingChangedAndABlankNameCancelledLeaveTheConfigurationUnmarked) {
    Load(
        "<groups><group name=\"F\"/></groups><devices><device type=\"modbus\" name=\"M1\" owner=\"F\">"
        "<groups><group name=\"G\"/></groups><tags>" +
        Tag("T", "G", 0) + "</tags></device></devices>");
    TMainForm main(Opc);
    TDevice* m1 = Device("F.M1");
    ASSERT_NE(m1, nullptr);
    TGroup* g = m1->GetGroups().FindGroup("G");
    struct Case {
        const char* kind;
        TGroup* group;
        const char* item;
    };
    // Both kinds of group go through EditGroup but live in different lists: G in the device's
    // groups, F in the configuration's folders.
    for (const Case& c :
         {Case{"tag group", g, "EditGroupPopupMenuItem"},
          Case{"device group", Run.Config.GetGroupsList().FindGroup("F"), "EditDevGroupPopupItem1"}}) {
        SCOPED_TRACE(c.kind);
        ASSERT_NE(c.group, nullptr);
        // A copy, taken before a dialog can write into the group, so it can be compared after both
        // dialogs.
        const std::string name = c.group->GetName();
        Select(main, c.group);
        {
            test::TModalDriver driver;
            // OK is pressed with nothing typed. The dialog reports success, and EditGroup must
            // find the group equal to its earlier copy.
            driver.Then([](QWidget& form) { EditCommandsBindingClick(form, "OKButton"); });
            Action(main, c.item).trigger();
        }
        EXPECT_FALSE(main.GetConfigChanged()) << "OK with nothing changed";
        {
            test::TModalDriver driver;
            driver.Then([](QWidget& form) {
                EditCommandsBindingType(form, "GroupNameEdit", "   ");
                EditCommandsBindingClick(form, "OKButton");
                // The refused OK keeps the dialog open, so the same step goes on to press Cancel;
                // no second form is shown for a further step to serve.
                EXPECT_TRUE(form.isVisible()) << "a name of blanks was taken";
                EditCommandsBindingClick(form, "CancelButton");
            });
            Action(main, c.item).trigger();
        }
        EXPECT_EQ(c.group->GetName(), name);
        EXPECT_EQ(main.TreeState().Find(c.group)->Text.rfind(name, 0), 0u)
            << main.TreeState().Find(c.group)->Text;
        EXPECT_EQ(m1->GetTags().GetItem(0)->GetFullName(), "F.M1.G.T");
        EXPECT_FALSE(main.GetConfigChanged()) << "a blank name, then Cancel";
    }
    // Neither the unchanged OK nor the blank name led to an error message through the window's
    // messages.
    EXPECT_TRUE(Errors().empty());
    // A real change still marks it.
    Select(main, g);
    {
        test::TModalDriver driver;
        driver.Then(NameAndOk("GroupEditForm", "GroupNameEdit", "H", "OKButton"));
        Action(main, "EditGroupPopupMenuItem").trigger();
    }
    EXPECT_EQ(m1->GetTags().GetItem(0)->GetFullName(), "F.M1.H.T");
    EXPECT_TRUE(main.GetConfigChanged());
}

TEST_F(EditCommands, DeletingATagGroupOfAModbusDeviceLeavesNoBlockWithARemovedTag) {
    // Tags with addresses 0 to 4 are spread over A, B and B's subgroup C, so deleting B takes two
    // of them out of the middle, B2 and C3.
    Load(
        "<groups/><devices><device type=\"modbus\" name=\"M1\"><groups><group name=\"A\"/><group name=\"B\"/>"
        "<group name=\"C\" parent=\"B\"/></groups><tags>" +
        Tag("A0", "A", 0) + Tag("A1", "A", 1) + Tag("B2", "B", 2) + Tag("C3", "B.C", 3) + Tag("A4", "A", 4) +
        "</tags></device></devices>");
    TMainForm main(Opc);
    TDevice* m1 = Device("M1");
    ASSERT_NE(m1, nullptr);
    auto* modbus = dynamic_cast<TModbusDevice*>(m1);
    ASSERT_NE(modbus, nullptr);
    // The blocks are built while all five tags exist. Without this the deletion might meet empty
    // blocks, and the test could not show that removed tags leave them.
    modbus->PrepareBlocks();
    Select(main, m1->GetGroups().FindGroup("B"));
    // The answers are used up in order: the first deletion is refused and must leave the five
    // tags, the second goes through.
    Messages.Answers = {TAnswer::No, TAnswer::Yes};
    Action(main, "DeleteGroupPopupMenuItem").trigger();
    EXPECT_EQ(m1->GetTags().GetCount(), 5u);
    Action(main, "DeleteGroupPopupMenuItem").trigger();
    EXPECT_EQ(Messages.Shown.back().Text, "Вы действительно хотите удалить группу B?");
    // B takes its subgroup and that group's tag along: of five tags B2 and C3 go, and the other
    // three keep their order.
    EXPECT_EQ(TagNames(*m1), (std::vector<std::string>{"A0", "A1", "A4"}));
    EXPECT_EQ(m1->GetGroups().GetCount(), 1u);
    std::size_t inBlocks = 0;
    for (TBlock* block : m1->GetReadBlocks())
        for (std::size_t i = 0; i < block->GetTags().GetCount(); ++i) {
            TTag* tag = block->GetTags().GetItem(static_cast<long>(i));
            // Each tag in a block must still be one of the device's tags. The count matters as
            // well: with blocks left empty this check would pass without having looked at
            // anything.
            EXPECT_GE(m1->GetTags().IndexOfObject(tag), 0);
            ++inBlocks;
        }
    EXPECT_EQ(inBlocks, 3u);
    // The group's node went; its device is selected.
    EXPECT_EQ(main.SelectedNode(), main.TreeState().Find(m1));
    // Of the device's groups just A is left as a child node, B having gone with C below it.
    EXPECT_EQ(main.TreeState().Find(m1)->Children.size(), 1u);

    // Everything of the device goes, blocks included.
    Messages.Answers = {TAnswer::Yes};
    Action(main, "DeleteAllTagsPopupItem2").trigger();
    EXPECT_EQ(Messages.Shown.back().Text,
              "Вы действительно хотите удалить все группы и теги устройства \"M1\"?");
    EXPECT_EQ(m1->GetTags().GetCount(), 0u);
    EXPECT_EQ(m1->GetGroups().GetCount(), 0u);
    // Holds whether the blocks were removed or left empty: with no blocks the loop has nothing to
    // check.
    for (TBlock* block : m1->GetReadBlocks()) EXPECT_EQ(block->GetTags().GetCount(), 0u);
    EXPECT_TRUE(main.TreeState().Find(m1)->Children.empty());
    EXPECT_TRUE(main.ShownTags().empty());
}

// ---- tags ----

TEST_F(EditCommands, AddingATagNeedsATagGroupAndAddsTheFormsTagToIt) {
    Load(
        "<groups/><devices><device type=\"modbus\" name=\"M1\"><groups><group name=\"G\"/></groups></device>"
        "</devices>");
    TMainForm main(Opc);
    TDevice* m1 = Device("M1");
    ASSERT_NE(m1, nullptr);
    // With the device itself selected no tag group is set, so the command stops at its error
    // before a form opens; that is why no driver is needed here.
    Select(main, m1);
    // A click in the list puts "Добавить тег" in the menu.
    main.OnEditRegsViewClick();
    Action(main, "AddTagMenuItem").trigger();
    ASSERT_EQ(Errors().size(), 1u);
    EXPECT_EQ(Errors()[0].Text, "Для добавления тега необходимо выбрать группу в устройстве.");
    EXPECT_EQ(m1->GetTags().GetCount(), 0u);

    // Now a group is selected, and the same action opens the tag form.
    Select(main, m1->GetGroups().FindGroup("G"));
    {
        test::TModalDriver driver;
        driver.Then(NameAndOk("SimpleTagForm", "TagNameEdit", "Temp", "OkButton"));
        Action(main, "AddTagMenuItem").trigger();
    }
    ASSERT_EQ(m1->GetTags().GetCount(), 1u);
    // The form gave just "Temp"; the device and group parts were put in front by the command.
    EXPECT_EQ(m1->GetTags().GetItem(0)->GetFullName(), "M1.G.Temp");
    EXPECT_EQ(main.ShownTags().size(), 1u);
}

// The header and the window title count the tags as soon as a command changed them, never one
// command behind.
TEST_F(EditCommands, TheHeaderAndTheTitleCountTheTagsAfterEachAddPasteAndDelete) {
    Load(
        "<groups/><devices><device type=\"modbus\" name=\"M1\"><groups><group name=\"G\"/><group "
        "name=\"H\"/></groups><tags>" +
        Tag("T0", "G", 0) + Tag("T1", "G", 1) + Tag("T2", "H", 2) + "</tags></device></devices>");
    TMainForm main(Opc);
    TDevice* m1 = Device("M1");
    ASSERT_NE(m1, nullptr);
    // The two numbers differ in scope: the header counts the tags of the selected node, the title
    // those of the whole configuration. At the start G has 2 and the title shows 3, because T2 in
    // H counts there too.
    auto counts = [&](const char* header, int tags) {
        EXPECT_EQ(main.HeaderText(), header);
        EXPECT_EQ(main.windowTitle().toStdString(), fmt::sprintf("OPC сервер (Тегов: %d)", tags));
    };
    Select(main, m1->GetGroups().FindGroup("G"));
    counts("M1.G, тегов - 2", 3);
    {
        test::TModalDriver driver;
        driver.Then(NameAndOk("SimpleTagForm", "TagNameEdit", "Temp", "OkButton"));
        Action(main, "AddTagMenuItem").trigger();
    }
    counts("M1.G, тегов - 3", 4);
    // The copied tag is pasted into the group it came from, so both numbers go up by one.
    SelectRows(main, {0});
    Action(main, "CopyMenuPopupItem").trigger();
    Action(main, "PasteMenuItem").trigger();
    counts("M1.G, тегов - 4", 5);

    Select(main, m1->GetGroups().FindGroup("G"));
    Messages.Answers = {TAnswer::Yes};
    Action(main, "DeleteGroupMenuItem").trigger();
    EXPECT_EQ(m1->GetGroups().FindGroup("G"), nullptr);
    // G went with its four tags, so T2 is the one left. The device is selected now, hence "M1" in
    // the header and the same number in both places.
    counts("M1, тегов - 1", 1);
    Messages.Answers = {TAnswer::Yes};
    Action(main, "DeleteAllTagsMenuItem").trigger();
    counts("M1, тегов - 0", 0);
}

TEST_F(EditCommands, ADuplicateIsNamedFreeAndCancellingItsFormLeavesTheDeviceAsItWas) {
    Load("<groups/><devices><device type=\"modbus\" name=\"M1\"><groups><group name=\"G\"/></groups><tags>" +
         Tag("Temp1", "G", 0) + Tag("Temp2", "G", 1) + "</tags></device></devices>");
    TMainForm main(Opc);
    TDevice* m1 = Device("M1");
    ASSERT_NE(m1, nullptr);
    struct Case {
        const char* button;
        std::vector<std::string> names;
    };
    // Cancel comes first because it must leave the device as it was: the second round then starts
    // from the same two tags and again expects "Temp3", the name the removed copy had.
    for (const Case& c :
         {Case{"CancelButton", {"Temp1", "Temp2"}}, Case{"OkButton", {"Temp1", "Temp2", "Temp3"}}}) {
        SCOPED_TRACE(c.button);
        Select(main, m1->GetGroups().FindGroup("G"));
        SelectRows(main, {0});
        test::TModalDriver driver;
        driver.Then([&](QWidget& form) {
            // Row 0 is "Temp1"; its copy cannot be "Temp2", which exists, so counting goes on to
            // "Temp3". The form already shows that name, since the copy is pasted before it opens.
            EXPECT_EQ(FindChild<QLineEdit>(form, "TagNameEdit").text().toStdString(), "Temp3");
            EditCommandsBindingClick(form, c.button);
        });
        Action(main, "DublicateTagMenuItem").trigger();
        EXPECT_EQ(TagNames(*m1), c.names);
        // The list must follow the device in both rounds, with the cancelled copy gone from it
        // too.
        EXPECT_EQ(main.ShownTags().size(), c.names.size());
    }
    EXPECT_NE(m1->GetTags().FindTagByFullName("M1.G.Temp3"), nullptr);
}

TEST_F(EditCommands, DeleteOnSelectedRowsRemovesThemAfterYes) {
    Load("<groups/><devices><device type=\"modbus\" name=\"M1\"><groups><group name=\"G\"/></groups><tags>" +
         Tag("T0", "G", 0) + Tag("T1", "G", 1) + Tag("T2", "G", 2) + Tag("T3", "G", 3) +
         "</tags></device></devices>");
    TMainForm main(Opc);
    TDevice* m1 = Device("M1");
    ASSERT_NE(m1, nullptr);
    Select(main, m1->GetGroups().FindGroup("G"));
    // The rows are chosen with a gap: T1 between them must survive.
    SelectRows(main, {0, 2, 3});
    Messages.Answers = {TAnswer::No};
    Action(main, "DeleteTagsMenuItem2").trigger();
    EXPECT_EQ(m1->GetTags().GetCount(), 4u);
    // Selected afresh, so the second attempt does not depend on what the refused one left
    // selected.
    SelectRows(main, {0, 2, 3});
    Messages.Answers = {TAnswer::Yes};
    Action(main, "DeleteTagsMenuItem2").trigger();
    EXPECT_EQ(Messages.Shown.back().Text, "Вы действительно хотите удалить выбранные тег(и)?");
    EXPECT_EQ(TagNames(*m1), (std::vector<std::string>{"T1"}));
    EXPECT_EQ(main.ShownTags(), (std::vector<TTag*>{m1->GetTags().GetItem(0)}));
    // A block may hold the surviving tag and nothing else. Pointers are compared, so an entry for
    // a removed tag is noticed without being used.
    for (TBlock* block : m1->GetReadBlocks())
        for (std::size_t i = 0; i < block->GetTags().GetCount(); ++i)
            EXPECT_EQ(block->GetTags().GetItem(static_cast<long>(i)), m1->GetTags().GetItem(0));
}

TEST_F(EditCommands, GroupSettingsGiveEverySelectedTagBothPeriodsOrNothingForANegativeOne) {
    Load(
        "<groups/><devices><device type=\"snmp\" name=\"S\"><groups><group name=\"G\"/></groups><tags>"
        "<tag name=\"A\" group=\"G\" period=\"700\"/><tag name=\"B\" group=\"G\"/><tag name=\"C\" "
        "group=\"G\"/>"
        "<tag name=\"D\" group=\"G\"/></tags></device></devices>");
    TMainForm main(Opc);
    TDevice* s = Device("S");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->GetTags().GetCount(), 4u);
    struct Case {
        const char* period;
        const char* resPeriod;
        bool applied;
    };
    // The refused case runs first: "-1" is not a usable period, and the valid "3000" beside it
    // must not be applied either. The second case then changes the same tags.
    for (const Case& c : {Case{"-1", "3000", false}, Case{"2000", "3000", true}}) {
        SCOPED_TRACE(c.period);
        // Noted anew for each case, before the dialog opens; these are the values expected
        // wherever nothing is applied.
        std::vector<std::pair<std::uint32_t, std::uint32_t>> before;
        for (long i = 0; i < 4; ++i)
            before.emplace_back(s->GetTags().GetItem(i)->GetPeriod(0), s->GetTags().GetItem(i)->GetPeriod(1));
        Select(main, s->GetGroups().FindGroup("G"));
        // The first three tags are selected, D is not. Row 0 is A, whose period of 700 is what the
        // dialog is expected to show.
        SelectRows(main, {0, 1, 2});
        test::TModalDriver driver;
        driver.Then([&](QWidget& form) {
            EXPECT_EQ(form.objectName(), "TagsGroupSettingsForm");
            // The first selected tag presets the dialog.
            EXPECT_EQ(FindChild<QLineEdit>(form, "PeriodEdit").text().toStdString(),
                      std::to_string(before[0].first));
            EXPECT_EQ(FindChild<QLineEdit>(form, "ResPeriodEdit").text().toStdString(),
                      std::to_string(before[0].second));
            EditCommandsBindingType(form, "PeriodEdit", c.period);
            EditCommandsBindingType(form, "ResPeriodEdit", c.resPeriod);
            EditCommandsBindingClick(form, "OkButton");
        });
        Action(main, "ChangeTagsGroupSettingsMenuItem").trigger();
        for (long i = 0; i < 4; ++i) {
            // Index 3 is D, outside the selection, so it keeps its own periods even in the case
            // that is applied.
            const auto expected = c.applied && i < 3 ? std::pair<std::uint32_t, std::uint32_t>{2000, 3000}
                                                     : before[static_cast<std::size_t>(i)];
            EXPECT_EQ(s->GetTags().GetItem(i)->GetPeriod(0), expected.first) << i;
            EXPECT_EQ(s->GetTags().GetItem(i)->GetPeriod(1), expected.second) << i;
        }
    }
}

// ---- during a run ----

TEST_F(EditCommands, DuringARunTheTagAndDeviceFormsOpenReadOnly) {
    Load("<groups/><devices><device type=\"modbus\" name=\"M1\"><groups><group name=\"G\"/></groups><tags>" +
         Tag("T0", "G", 0) + "</tags></device></devices>");
    TMainForm main(Opc);
    // The window must be shown so that the tree is laid out and the double click further down has
    // a place to hit.
    main.show();
    TDevice* m1 = Device("M1");
    ASSERT_NE(m1, nullptr);
    main.StartCommand();
    // Without a run the forms would open for editing and the checks below would fail for another
    // reason, so the test stops here if the start did not work.
    ASSERT_TRUE(AppState().GetRunning());

    Select(main, m1->GetGroups().FindGroup("G"));
    SelectRows(main, {0});
    {
        test::TModalDriver driver;
        driver.Then([](QWidget& form) {
            EXPECT_EQ(form.objectName(), "SimpleTagForm");
            // The disabled OK is what shows that the form is read-only; Cancel still closes it.
            EXPECT_FALSE(FindChild<QPushButton>(form, "OkButton").isEnabled());
            EditCommandsBindingClick(form, "CancelButton");
        });
        Action(main, "ShowTagSettingsPopupItem").trigger();
    }

    Select(main, m1);
    QTreeView* tree = main.SystemTreeView();
    // The rectangle is in the viewport's coordinates, and item views take their mouse events
    // there, so the double click is sent to the viewport with this rectangle's centre.
    const QRect node =
        tree->visualRect(static_cast<TSystemTreeModel*>(tree->model())->IndexOf(main.SelectedNode()));
    {
        test::TModalDriver driver;
        driver.Then([](QWidget& form) {
            EXPECT_EQ(form.objectName(), "NameOnlyDeviceForm");
            EXPECT_FALSE(FindChild<QPushButton>(form, "OkButton").isEnabled());
            // ShowDevice asks for a form outside the dialog register, so the count stays 0 while
            // it is open, unlike the catalogue's 1 in the first test.
            EXPECT_EQ(DialogsControl().GetCount(), 0);
            EditCommandsBindingClick(form, "CancelButton");
        });
        QTest::mouseDClick(tree->viewport(), Qt::LeftButton, {}, node.center());
    }
    EXPECT_EQ(m1->GetName(), "M1");
    // The run is ended while the window still exists, before the test's objects are destroyed.
    main.StopCommand();
}

}  // namespace orvik
