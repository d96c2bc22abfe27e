// The group building commands in the main window offscreen: the catalogue groups dialog of a Mercury
// 230 driven as a user drives it, every catalogue kind's groups deleted and a tag then bound in its
// form, the whole address space of the node-opcua test server built into an OPC UA device's groups,
// and a branch of the fake OPC DA server chosen in the browse window.
#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channels/ExecuteThreadUnit.h"
#include "core/AppStateUnit.h"
#include "core/Config.h"
#include "core/DevicesListUnit.h"
#include "core/GroupUnit.h"
#include "core/OpcClientCore.h"
#include "core/TagsListUnit.h"
#include "core/TagsUnit.h"
#include "drivers/heat/AbakDevice.h"
#include "drivers/heat/XParams.h"
#include "foundation/Dispatcher.h"
#include "foundation/OPCQuality.h"
#include "foundation/ScopeGuard.h"
#include "opcua/UaClient.h"
#include "opcua/testing/UaClientTestServer.h"
#include "sources/OPCDAClientDevice.h"
#include "sources/OPCDAClientUnit.h"
#include "sources/OPCUAClientDevice.h"
#include "sources/OPCUAClientUnit.h"
#include "tests/support/FakeDaServer.h"
#include "tests/support/InProcessRun.h"
#include "tests/support/WaitUntil.h"
#include "ui/base/DialogsControl.h"
#include "ui/base/QtDispatcher.h"
#include "ui/base/testing/ModalDriver.h"
#include "ui/base/testing/ScriptedSeams.h"
#include "ui/forms/common/Catalogue.h"
#include "ui/forms/common/CatalogueTagFormUnit.h"
#include "ui/forms/testing/FormTesting.h"
#include "ui/main/testing/MainFormFakes.h"
#include "ui/main/window/CatalogueBuildersBinding.h"
#include "ui/main/window/Main.h"
#include "ui/main/window/RegisterUi.h"

namespace orvik::test {

namespace {
using namespace std::chrono_literals;

// Keeps the list's order, so comparing two results also shows that new groups were appended at the
// end.
std::vector<std::string> GroupNames(TDevice& device) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < device.GetGroups().GetCount(); ++i)
        names.push_back(device.GetGroups().GetItem(static_cast<long>(i))->GetFullName());
    return names;
}
// Expects the device's name in front, as in "D.B.X"; group names from GroupNames come without it.
TTag* BindingFindTag(TDevice& device, const std::string& fullName) {
    return device.GetTags().FindTagByFullName(fullName);
}
// A step on the window of the title: the driver passes by the modal windows before it (a wait window,
// which ends by itself), looking again until the limit.
void OnWindow(TModalDriver& driver, const std::string& title, std::function<void(QWidget&)> action,
              std::chrono::steady_clock::time_point until = std::chrono::steady_clock::now() + 30s) {
    // A window with another title uses up this step, so the step queues itself again for the next
    // one. The time limit is passed on unchanged: it counts from the first call and is not
    // restarted by each window.
    driver.Then([&driver, title, action = std::move(action), until](QWidget& modal) mutable {
        if (modal.windowTitle().toStdString() == title) return action(modal);
        if (std::chrono::steady_clock::now() > until) {
            // Gives up without queuing another step, so a window that never comes fails the test
            // instead of repeating for ever.
            ADD_FAILURE() << "no window \"" << title << "\" in time";
            return;
        }
        OnWindow(driver, title, std::move(action), until);
    });
}
// Looks only at the direct children of under, or at the top level when it is null, and compares
// the text of the first column.
QTreeWidgetItem* Node(const QTreeWidget& tree, QTreeWidgetItem* under, const std::string& text) {
    const int count = under ? under->childCount() : tree.topLevelItemCount();
    for (int i = 0; i < count; ++i) {
        QTreeWidgetItem* node = under ? under->child(i) : tree.topLevelItem(i);
        if (node->text(0).toStdString() == text) return node;
    }
    return nullptr;
}

// Each test gets its own configuration and scripted message boxes. The binder is registered in
// SetUp because it works only on windows made afterwards, so a test creates its TMainForm in its
// body. The running flag belongs to the shared application state and is cleared after each test,
// or a failed one could block the builds of the next.
class CatalogueBuilders : public ::testing::Test {
protected:
    void SetUp() override { RegisterCatalogueBuilders(); }
    void TearDown() override { AppState().SetRunning(false); }

    template <class TKind = TDevice>
    TKind& Device(TDeviceType type, const std::string& name) {
        std::unique_ptr<TDevice> made = CreateDevice(type);
        made->SetName(name);
        // A wrong TKind throws here, before the device joins the configuration. The reference
        // stays valid after the move below, which hands over the pointer and leaves the object in
        // place.
        auto& device = dynamic_cast<TKind&>(*made);
        Run.Config.GetDevices().Add(std::move(made));
        return device;
    }
    static void Trigger(TMainForm& main, const void* selected, const char* action) {
        // The commands work on the selection, so it is set before the action is looked at.
        main.UpdateFormOnTreeMouseClick(main.TreeState().Find(selected), true);
        auto* item = main.findChild<QAction*>(action);
        ASSERT_NE(item, nullptr) << action;
        // Triggering a disabled action does nothing, so without this check a test would fail later
        // and less clearly.
        ASSERT_TRUE(item->isEnabled()) << action;
        // Returns only when the command is done, its modal dialogs included; the steps that drive
        // those dialogs have to be queued before the call.
        item->trigger();
    }

    TInProcessRun Run;
    TScriptedMessages Messages;
    test::TNoOpcClients Opc;
};

}  // namespace

TEST_F(CatalogueBuilders, TheGroupsDialogAddsTheChosenGroupUnlessARunStartedMeanwhile) {
    auto& device = Device(dtMercury230, "M");
    TMainForm main(Opc);
    const std::size_t tagsBefore = device.GetTags().GetCount();
    // The driver keeps groups of its own; the new ones follow them.
    const std::vector<std::string> own = GroupNames(device);
    // The refused pass comes first: it compares with the untouched device, and the accepted pass
    // then adds the only group.
    for (bool startRun : {true, false}) {
        SCOPED_TRACE(startRun ? "a run started" : "OK");
        TModalDriver driver;
        driver.Then([&](QWidget& dialog) {
            EXPECT_EQ(dialog.windowTitle().toStdString(), "Добавление группы");
            EXPECT_EQ(DialogsControl().GetCount(), 1);
            auto* box = dialog.findChild<QComboBox*>("GroupsBox");
            ASSERT_NE(box, nullptr);
            box->setCurrentText(QString::fromUtf8("Текущие значения"));
            // The run starts with the dialog open, after the command's first check, and the dialog
            // is still accepted. Only the second check, after the dialog, can stop the build.
            if (startRun) AppState().SetRunning(true);
            QTest::mouseClick(dialog.findChild<QPushButton*>("Button1"), Qt::LeftButton);
        });
        Trigger(main, &device, "AddParamGroupPopupItem4");
        // Cleared so that the next pass is not turned away before its dialog opens.
        AppState().SetRunning(false);
        if (startRun) {
            EXPECT_EQ(GroupNames(device), own);
            EXPECT_EQ(device.GetTags().GetCount(), tagsBefore);
        }
    }
    std::vector<std::string> expected = own;
    expected.push_back("Текущие значения");
    EXPECT_EQ(GroupNames(device), expected);
    // One tag per parameter: the expected number comes from a catalogue made anew for the device,
    // not from a fixed figure.
    EXPECT_EQ(device.GetTags().GetCount(),
              tagsBefore + MakeCatalogue(device)->GetParams("Текущие значения").size());
    EXPECT_NE(main.TreeState().Find(device.GetGroups().FindGroup("Текущие значения")), nullptr);
    EXPECT_TRUE(main.GetConfigChanged());
}

// Groups of bound tags deleted, one or all, through the window's commands, then a tag added in the
// form and bound to a parameter of the deleted group's set (on the RT-2010 the binding went through
// lists that still held the freed tags): the new tag is bound to a parameter the catalogue has.
TEST_F(CatalogueBuilders, AfterItsGroupsAreDeletedEveryCatalogueKindBindsANewTagToAParameterItHas) {
    // The fixture binds only the building commands; this test also needs the window's commands
    // that add tags and delete groups.
    RegisterUi();
    for (TDeviceType type :
         {dtRT2010, dtTRM138, dtCC10, dtCryoPump, dtMercury230, dtMercury200, dtCE303, dtGran101, dtPulsarV4,
          dtPulsarModbusCounter, dtVKT7, dtBetarWater, dtSuperFlo21B, dtSysInfo}) {
        SCOPED_TRACE(GetDeviceTypeString(type));
        auto& device = Device(type, "D");
        // Declared before the catalogue and the window, so it runs after both are destroyed, and
        // the device is not removed while they still refer to it. The next kind can then use the
        // name "D" again.
        const TScopeGuard gone([&] { Run.Config.GetDevices().Remove(&device); });
        std::unique_ptr<ICatalogue> catalogue = MakeCatalogue(device);
        ASSERT_NE(catalogue, nullptr);
        TMainForm main(Opc);
        // "Добавить группу с параметрами" with the dialog's first group: the new group of the device.
        auto addParamGroup = [&] {
            const std::size_t before = device.GetGroups().GetCount();
            TModalDriver driver;
            // Accepts the dialog as it opens, so each call builds the same catalogue group.
            driver.Then([](QWidget& dialog) { test::ClickButton(dialog, "Button1"); });
            Trigger(main, &device, "AddParamGroupPopupItem4");
            EXPECT_EQ(device.GetGroups().GetCount(), before + 1);
            // A new group is appended, so it is the last in the list.
            return device.GetGroups().GetItem(static_cast<long>(device.GetGroups().GetCount()) - 1);
        };
        // "Добавить тег" in the group, the form's group combo set to the set's group and its last
        // parameter chosen; the tag made.
        auto addTag = [&](TGroup* group, const std::string& set, const std::string& name) -> TTag* {
            std::string chosen;
            TModalDriver driver;
            driver.Then([&](QWidget& modal) {
                // Whatever fails here, the form ends, so the window's loop does.
                bool ok = false;
                // Runs on every way out of the step, including the return of a failed ASSERT. With
                // ok false only Cancel is clicked; with ok true OK is clicked, and Cancel follows
                // only if the form stayed open.
                const TScopeGuard end([&] {
                    for (const char* button : {"OkButton", "CancelButton"}) {
                        if (button == std::string("OkButton") && !ok) continue;
                        auto* push = modal.findChild<QPushButton*>(button);
                        if (push && modal.isVisible()) QTest::mouseClick(push, Qt::LeftButton);
                    }
                });
                auto* form = dynamic_cast<TCatalogueTagForm*>(&modal);
                ASSERT_NE(form, nullptr) << modal.objectName().toStdString();
                auto* groups = modal.findChild<QComboBox*>("GroupsBox");
                // The tag forms do not all name their group combo alike, so the second name is
                // tried when the first is not found.
                if (!groups) groups = &FindChild<QComboBox>(modal, "GroupsComboBox");
                const int at = groups->findText(QString::fromStdString(set));
                ASSERT_GE(at, 0) << set;
                // The group is chosen before the parameter, because the parameters offered have to
                // be those of this set.
                ChooseItem(*groups, at);
                auto& params = FindChild<QComboBox>(modal, "ParamsBox");
                ASSERT_GT(params.count(), 0);
                ChooseItem(params, params.count() - 1);
                chosen = params.currentText().toStdString();
                // The form's tag is already bound before OK, so the binding is checked here in the
                // form's catalogue and again below on the tag the device received.
                const std::optional<std::size_t> bound = form->GetCatalogue().FindParam(form->GetTag());
                ASSERT_TRUE(bound.has_value());
                EXPECT_EQ(form->GetCatalogue().GetGroup(*bound), set);
                test::TypeInto(FindChild<QLineEdit>(modal, "TagNameEdit"), name.c_str());
                ok = true;
            });
            Trigger(main, group, "AddTagPopupItem5");
            TTag* tag = BindingFindTag(device, "D." + group->GetFullName() + "." + name);
            // The caller expects a tag, so null is reported there as a failure.
            if (!tag) return nullptr;
            // Looked up in the test's own catalogue, so the result does not depend on anything the
            // closed form held.
            const std::optional<std::size_t> param = catalogue->FindParam(*tag);
            EXPECT_TRUE(param.has_value()) << name;
            if (!param) return tag;
            EXPECT_EQ(catalogue->GetGroup(*param), set);
            const std::vector<TCatalogueItem> items = catalogue->GetParams(set);
            // Both parts must match in one entry: the parameter the tag is bound to has to be the
            // one whose text was chosen in the form.
            EXPECT_NE(std::find_if(items.begin(), items.end(),
                                   [&](const TCatalogueItem& item) {
                                       return item.Param == *param && item.Text == chosen;
                                   }),
                      items.end())
                << chosen;
            return tag;
        };

        // One group deleted, the tag added in its copy.
        TGroup* deleted = addParamGroup();
        // Copied now, because the group is freed by the deletion below and its name is still
        // needed.
        const std::string set = deleted->GetName();
        // The same catalogue group a second time, so AddGroup puts "Копия " in front of its name.
        // After the first is deleted no group is called set, yet the copy still holds tags of that
        // set.
        TGroup* copy = addParamGroup();
        // Queued before the command, which asks its question while Trigger is running.
        Messages.Answers.push_back(TAnswer::Yes);
        Trigger(main, deleted, "DeleteGroupPopupItem5");
        EXPECT_EQ(device.GetGroups().FindGroup(set), nullptr);
        EXPECT_NE(addTag(copy, set, "New1"), nullptr);

        // Every group deleted after the whole configuration, then a group and a tag again.
        Trigger(main, &device, "AddAllGroupsPopupItem4");
        Messages.Answers.push_back(TAnswer::Yes);
        Trigger(main, &device, "DeleteAllTagsPopupItem4");
        EXPECT_EQ(device.GetTags().GetCount(), 0u);
        // The count in the title is zero because this device is the only one in the configuration.
        EXPECT_EQ(main.windowTitle().toStdString(), "OPC сервер (Тегов: 0)");
        TGroup* again = addParamGroup();
        EXPECT_NE(addTag(again, set, "New2"), nullptr);
        // An answer left over would mean that one of the two deletions went through without
        // asking.
        EXPECT_TRUE(Messages.Answers.empty());
        // Questions are expected; any other kind of box would mean that a build or a form reported
        // a problem.
        for (const test::TShownMessage& shown : Messages.Shown)
            EXPECT_EQ(shown.Kind, test::TMessageKind::Question) << shown.Text;
        // Emptied for the next kind, whose check would otherwise see these boxes again.
        Messages.Shown.clear();
    }
}

TEST_F(CatalogueBuilders, TheWholeAddressSpaceOfAUAServerBecomesGroupsWithItsVariables) {
    TUaTestServer server;
    ASSERT_TRUE(server.Ready());
    auto connection = std::make_unique<TOPCUAServerClient>();
    connection->SetName("UA1");
    connection->SetHost(server.Url());
    // Taken before the move below, which gives the connection to the configuration; it stays valid
    // as long as the configuration keeps it.
    TOPCServerClient* ua = connection.get();
    Run.Config.GetOPCServers().Add(std::move(connection));
    auto& device = Device<TOPCUAClientDevice>(dtOPCUAServer, "D");
    // The device finds its server through this ID, so the connection must already be in the
    // configuration when the command runs.
    device.SetOPCServerID(ua->GetGuidString());
    TMainForm main(Opc);
    // No dialog step is queued: the full build asks for no choice and its wait window ends by
    // itself.
    Trigger(main, &device, "AddAllGroupsPopupItem4");
    EXPECT_TRUE(Messages.Shown.empty());
    // The nested branch shows the descent: "Boiler1" was made under the group of "Plant", and the
    // dot separates the two levels.
    TGroup* boiler = device.GetGroups().FindGroup("Plant.Boiler1");
    ASSERT_NE(boiler, nullptr) << ::testing::PrintToString(GroupNames(device));
    TTag* t = BindingFindTag(device, "D.Plant.Boiler1.T");
    TTag* p = BindingFindTag(device, "D.Plant.Boiler1.P");
    ASSERT_NE(t, nullptr);
    ASSERT_NE(p, nullptr);
    // One variable is read-only and the other is not, so a single default for all tags could not
    // pass both checks.
    EXPECT_EQ(p->GetAccessType(), TTagAccessType::atRead);
    EXPECT_NE(t->GetAccessType(), TTagAccessType::atRead);
    EXPECT_FALSE(dynamic_cast<TOPCUAClientTag&>(*t).FIdent.empty());
    EXPECT_NE(main.TreeState().Find(boiler), nullptr);
    EXPECT_TRUE(main.GetConfigChanged());

    // The built tags read the server in a run, stepped as the processing thread steps the device.
    device.Start(false);
    ProcessingHooks().OPCClientsStart();
    {
        // Stops the device and the clients on every way out, so a failed wait does not leave them
        // working while the window and the configuration are destroyed.
        const TScopeGuard stop([&] {
            device.Stop();
            ProcessingHooks().OPCClientsStop();
        });
        // No processing thread runs here, so the test steps the queue itself every 20 ms until the
        // value arrives with good quality, for at most 120 s.
        EXPECT_TRUE(WaitUntil(
            [&] {
                device.ProcessQueue();
                return t->GetQuality() == OPC_QUALITY_GOOD;
            },
            120s, 20ms));
        EXPECT_DOUBLE_EQ(t->GetValue().AsDouble(), 1.0);
    }

    // Unbound, then bound to a connection no longer there: told, and nothing built.
    const std::size_t groups = device.GetGroups().GetCount();
    device.SetOPCServerID("");
    // The two failures go through different commands, which shows that both look for the server in
    // the same way and tell the user.
    Trigger(main, &device, "AddAllGroupsPopupItem4");
    device.SetOPCServerID("{00000000-0000-0000-0000-0000000000AB}");
    Trigger(main, &device, "AddParamGroupPopupItem4");
    // Stops the test here when a box is missing, since the lines below index the list.
    ASSERT_EQ(Messages.Shown.size(), 2u);
    EXPECT_EQ(Messages.Shown[0].Text, "Не задан OPC сервер!");
    EXPECT_EQ(Messages.Shown[1].Text, "Некорректная привязка к OPC серверу!");
    EXPECT_EQ(Messages.Shown[1].Kind, TMessageKind::Error);
    EXPECT_EQ(device.GetGroups().GetCount(), groups);
}

TEST_F(CatalogueBuilders, AnAbakGroupPickedInTheEntryPickerBecomesAGroupOfTheDevice) {
    auto& device = Device<TAbakDevice>(dtAbak, "A");
    ASSERT_NE(device.GetXParams(), nullptr);
    TMGroup& first = *device.GetXParams()->GetGroups().GetItem(0);
    TMainForm main(Opc);
    const std::vector<std::string> own = GroupNames(device);
    TModalDriver driver;
    driver.Then([](QWidget& picker) {
        EXPECT_EQ(DialogsControl().GetCount(), 1);
        auto* tree = picker.findChild<QTreeWidget*>("TreeView");
        ASSERT_NE(tree, nullptr);
        // Selects a subgroup and not the parameter base group above it, so the build starts one
        // level down.
        tree->topLevelItem(0)->child(0)->setSelected(true);
        QTest::mouseClick(picker.findChild<QPushButton*>("OkButton"), Qt::LeftButton);
    });
    Trigger(main, &device, "AddParamGroupPopupItem4");
    std::vector<std::string> expected = own;
    // The picked subgroup becomes a group under its own caption; the parameter base group it came
    // from is not made as a parent.
    expected.push_back(first.GetSubGroups().GetItem(0)->GetCaption());
    EXPECT_EQ(GroupNames(device), expected);
    EXPECT_TRUE(main.GetConfigChanged());
}

// The top level read behind the wait window, branch "B" read through the DA client when clicked, and
// the chosen branch a group of the device whose tags carry the server's item IDs.
TEST_F(CatalogueBuilders, ADABranchChosenInTheGroupWindowBecomesAGroupWithATagPerItem) {
    TQtDispatcher mainThread;
    SetMainDispatcher(&mainThread);
    // Declared after the dispatcher, so it is unset before the object it points to is destroyed.
    const TScopeGuard unset([] { SetMainDispatcher(nullptr); });
    TFakeDaServer fake;
    ASSERT_TRUE(fake.Registered());
    auto connection = std::make_unique<TOPCDAServerClient>();
    connection->SetName("DA1");
    connection->SetProgID(FakeDaProgID);
    TOPCServerClient* da = connection.get();
    Run.Config.GetOPCServers().Add(std::move(connection));
    auto& device = Device<TOPCDAClientDevice>(dtOPCDAServer, "D");
    device.SetOPCServerID(da->GetGuidString());
    TMainForm main(Opc);
    const std::vector<std::string> own = GroupNames(device);

    TModalDriver driver;
    // Only looks at the title and clicks nothing: the wait window closes when the reading is done.
    driver.Then([](QWidget& wait) {
        EXPECT_EQ(wait.windowTitle().toStdString(), "Чтение конфигурации OPC сервера");
    });
    // Passes by the wait window should it come up again before the choice, as OnWindow queues
    // itself anew for other titles.
    OnWindow(driver, "Выбор группы", [&](QWidget& dialog) {
        auto& tree = FindChild<QTreeWidget>(dialog, "NodesTreeView");
        QTreeWidgetItem* b = Node(tree, nullptr, "B");
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->childCount(), 0) << "a branch is read once it is clicked";
        // A click outside the visible part would miss the item, so it is scrolled into view before
        // its rectangle is taken.
        tree.scrollToItem(b);
        QTest::mouseClick(tree.viewport(), Qt::LeftButton, {}, tree.visualItemRect(b).center());
        // Checked straight after the click with no waiting, so the branch has to be read before
        // the click returns.
        ASSERT_EQ(b->childCount(), 1);
        EXPECT_EQ(b->child(0)->text(0).toStdString(), "X");
        QTest::mouseClick(&FindChild<QPushButton>(dialog, "OkButton"), Qt::LeftButton);
    });
    Trigger(main, &device, "AddParamGroupPopupItem4");

    EXPECT_TRUE(Messages.Shown.empty());
    std::vector<std::string> expected = own;
    // The device is the selection, so the branch becomes a top-level group, after those the device
    // already had.
    expected.push_back("B");
    EXPECT_EQ(GroupNames(device), expected);
    TTag* x = BindingFindTag(device, "D.B.X");
    ASSERT_NE(x, nullptr) << device.GetTags().GetCount() << " tag(s)";
    // The item ID is the server's own "B.X", while the tag's name is only the browse name "X"; the
    // full name "D.B.X" is put together from device, group and tag.
    EXPECT_EQ(dynamic_cast<TOPCDAClientTag&>(*x).GetItemID(), "B.X");
    EXPECT_EQ(x->GetVarType(), varDouble);
    EXPECT_EQ(x->GetGroup(), device.GetGroups().FindGroup("B"));
    // The group is also in the tree, so its node was made along with it.
    EXPECT_NE(main.TreeState().Find(device.GetGroups().FindGroup("B")), nullptr);
    EXPECT_TRUE(main.GetConfigChanged());
}

}  // namespace orvik::test
