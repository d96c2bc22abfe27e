// The commands beside the lists of the host dialogs and forms (delete, duplicate, move a
// certificate, remove a poll block): each is enabled only where it can act on the list's selection,
// through every way the selection changes, the commands' own deletions included; the Delete key does
// what the delete button does; and the dialogs that name new rows look names up as the rows hold them
// now.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAction>
#include <QLineEdit>
#include <QTabWidget>
#include <QTest>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "channels/ChannelsList.h"
#include "channels/EthernetChannel.h"
#include "core/Config.h"
#include "core/MQTTBrokerSettings.h"
#include "core/OpcClientCore.h"
#include "drivers/modbus/ModbusDevice.h"
#include "foundation/OSUnit.h"
#include "sources/OPCUAClientUnit.h"
#include "tests/support/InProcessRun.h"
#include "tests/support/TestSupport.h"
#include "ui/base/testing/ModalDriver.h"
#include "ui/base/testing/ScriptedSeams.h"
#include "ui/forms/common/DeviceFormUnit.h"
#include "ui/forms/modbus/ModbusFormUnit.h"
#include "ui/forms/testing/FormTesting.h"
#include "ui/main/dialogs/CertificatesFormUnit.h"
#include "ui/main/dialogs/ChannelsFormUnit.h"
#include "ui/main/dialogs/MQTTBrokersForm.h"
#include "ui/main/dialogs/OPCServersFormUnit.h"
#include "ui/main/dialogs/OPCServersRules.h"

namespace orvik {

namespace {
using test::FindChild;

// When a command can act: always, on any selected row, or on exactly one.
enum class TActsOn { Always, Selection, OneRow };

// The test finds a command by its object name, so one entry covers every object in the window that
// carries that name.
struct TListCommand {
    const char* Name;  // a button or a menu item; a certificate's tool button shares its action's name
    TActsOn Acts;
};

// One case of the tests: a window factory, the object name of its list view, and the commands
// checked against that view's selection. Make is called afresh for each window, so it has to put
// its store back to exactly the asked number of rows however the previous window left it.
struct TListDialog {
    const char* Name;
    // The window with that many rows in its list, shown.
    std::function<std::unique_ptr<QWidget>(int rows)> Make;
    const char* List;
    std::vector<TListCommand> Commands;
    const char* Delete;  // the command that removes the selected rows
};

// Selects the rows as the user does: a click, then Ctrl and a click for each further row.
void ListButtonsSelect(QAbstractItemView& view, const std::vector<int>& rows) {
    // With no rows given this is all that happens, which is how the tests bring about an empty
    // selection.
    view.clearSelection();
    // The clicks go to the viewport, where an item view takes its mouse input, at the centre of
    // the first column's cell. The window has to be shown first and the rows in view, or the
    // rectangle is not one a click can hit.
    for (std::size_t i = 0; i < rows.size(); ++i)
        QTest::mouseClick(view.viewport(), Qt::LeftButton, i == 0 ? Qt::NoModifier : Qt::ControlModifier,
                          view.visualRect(view.model()->index(rows[i], 0)).center());
}

// selectedRows gives one index for a fully selected row, so a table with several columns still
// counts each row once. Counting selected indexes instead would make one row look like several and
// break the OneRow rule.
int ListButtonsSelected(const QAbstractItemView& view) {
    return static_cast<int>(view.selectionModel()->selectedRows().size());
}

// Every object of the name (a tool button and its action) is enabled as the rule says for the count.
std::string ListButtonsWrong(const QWidget& window, const TListCommand& command, int selected) {
    // With two rows selected a Selection command must be enabled and a OneRow command disabled;
    // with none selected only an Always command may be enabled.
    const bool can = command.Acts == TActsOn::Always      ? true
                     : command.Acts == TActsOn::Selection ? selected > 0
                                                          : selected == 1;
    // The search is over QObject because an action is not a widget: a search for widgets would
    // pass over the menu items and the actions.
    const QList<QObject*> found = window.findChildren<QObject*>(command.Name);
    // Without this a misspelt or removed name would give an empty loop and so an empty, passing
    // result.
    if (found.isEmpty()) return std::string("no ") + command.Name + "; ";
    // The result is a text and not a flag so that a failed comparison with "" names the object and
    // its state, for example "DeleteButton enabled; " when nothing is selected.
    std::string wrong;
    for (const QObject* object : found) {
        const auto* action = qobject_cast<const QAction*>(object);
        const auto* widget = qobject_cast<const QWidget*>(object);
        // An object that is neither an action nor a widget counts as disabled, so it is reported
        // wherever the command should be able to act.
        const bool enabled = action ? action->isEnabled() : widget && widget->isEnabled();
        if (enabled != can) wrong += std::string(command.Name) + (enabled ? " enabled; " : " disabled; ");
    }
    return wrong;
}

// An action is triggered directly, as it has no place of its own to click; a button gets a real
// mouse click, which a disabled button ignores. A delete button wrongly left disabled therefore
// shows up as rows that stay.
void ListButtonsPress(QWidget& window, const char* name) {
    QObject& object = FindChild<QObject>(window, name);
    if (auto* action = qobject_cast<QAction*>(&object))
        action->trigger();
    else
        QTest::mouseClick(qobject_cast<QAbstractButton*>(&object), Qt::LeftButton);
}

// Every list dialog with its commands, over stores of the fixture's own.
class ListButtons : public ::testing::Test {
protected:
    void SetUp() override {
        // An empty folder stands in for the system's list of serial ports, so the channels dialog
        // does not depend on the machine the test runs on.
        TChannelsForm::SetSerialPortsRoot(test::MakeTempDir("sysfs"));
        // Done before any window is made, since the poll blocks case asks TDeviceForm for a form
        // by the device type dtModbus.
        RegisterModbusDeviceForm();
    }
    // The root is set on the class and not on one form, so it would outlast this test unless it is
    // put back.
    void TearDown() override { TChannelsForm::SetSerialPortsRoot({}); }

    // Some of the factories capture the fixture and write to its members, so the returned cases
    // must not outlive it, and windows of the same store are made one after another, not side by
    // side.
    std::vector<TListDialog> Dialogs() {
        // The list is gone when the factory returns; the form works on with what LoadBrokers took
        // from it.
        const auto brokers = [](int rows) {
            TMQTTBrokersList list;
            for (int i = 0; i < rows; ++i) list.AddBroker(std::make_unique<TMQTTBroker>());
            auto form = std::make_unique<TMQTTBrokersForm>();
            form->LoadBrokers(list);
            return std::unique_ptr<QWidget>(std::move(form));
        };
        const auto opcServers = [this](int rows) {
            // The same list serves each window of this dialog, so rows left from the previous one
            // are dropped before the new ones go in. It is a fixture member because the form is
            // constructed on it and has no separate loading step.
            Servers.Clear();
            for (int i = 0; i < rows; ++i) {
                auto server = std::make_unique<TOPCUAServerClient>();
                server->SetName("S" + std::to_string(i));
                Servers.Add(std::move(server));
            }
            return std::unique_ptr<QWidget>(std::make_unique<TOPCDAClientsForm>(nullptr, Servers));
        };
        const auto channels = [](int rows) {
            TChannelsList list;
            for (int i = 0; i < rows; ++i) {
                auto channel = std::make_unique<TEthernetChannel>();
                channel->SetName("K" + std::to_string(i));
                list.Add(std::move(channel));
            }
            auto form = std::make_unique<TChannelsForm>();
            form->LoadChannels(list);
            return std::unique_ptr<QWidget>(std::move(form));
        };
        // Both folders get the same number of files, so one factory serves the trusted and the
        // untrusted case. The folders are removed and made again because deletions in an earlier
        // window change the files on disk.
        const auto certificates = [this](int rows) {
            for (const std::string& folder : {Trusted, Untrusted}) {
                std::filesystem::remove_all(folder);
                std::filesystem::create_directories(folder);
                for (int i = 0; i < rows; ++i)
                    test::WriteFile(folder + "c" + std::to_string(i) + ".der", "c");
            }
            return std::unique_ptr<QWidget>(
                std::make_unique<TCeritificateForm>(nullptr, TCertificateStore(Trusted, Untrusted)));
        };
        const auto blocks = [](int rows) {
            TModbusDevice device;
            device.Init();
            for (int i = 0; i < rows; ++i) {
                auto block = std::make_unique<TModbusBlock>();
                block->SetName("B" + std::to_string(i));
                block->FCmd = 3;
                block->SetCount(1);
                block->FFixed = true;
                device.GetReadBlocks().Add(std::move(block));
            }
            std::unique_ptr<TDeviceForm> form = TDeviceForm::CreateDeviceForm(nullptr, dtModbus, false);
            // The local device only carries the blocks over: the form has a device of its own,
            // which takes them by Assign before the window is shown.
            form->GetDevice()->Assign(device);
            // The page is switched before the window is shown, as the list must be on the visible
            // page to receive mouse clicks.
            FindChild<QTabWidget>(*form, "PageControl").setCurrentIndex(1);
            return std::unique_ptr<QWidget>(std::move(form));
        };
        using A = TActsOn;
        // The rules differ between dialogs on purpose of the check: duplicating channels is open
        // to several selected rows, duplicating brokers or OPC servers to exactly one, and
        // deleting an OPC server to exactly one as well.
        return {
            {"MQTT brokers",
             brokers,
             "BrokersListView",
             {{"DeleteButton", A::Selection}, {"DublicateButton", A::OneRow}},
             "DeleteButton"},
            {"OPC servers",
             opcServers,
             "ServersListView",
             {{"DeleteButton", A::OneRow}, {"DublicateButton", A::OneRow}},
             "DeleteButton"},
            {"channels",
             channels,
             "ChannelsView",
             {{"AddButton", A::Always},
              {"DeleteButton", A::Selection},
              {"DublicateButton", A::Selection},
              {"DeleteMenuItem", A::Selection},
              {"DublicateMenuItem", A::Selection}},
             "DeleteButton"},
            {"trusted certificates",
             certificates,
             "TrustedListView",
             {{"AddButton", A::Always},
              {"ToUntrustedButton", A::Selection},
              {"ToUntrustedButtonItem", A::Selection},
              {"DeleteTrustedButton", A::Selection},
              {"DeleteTrustedButtonItem", A::Selection}},
             "DeleteTrustedButton"},
            {"untrusted certificates",
             certificates,
             "UntrustedListView",
             {{"ToTrustedButton", A::Selection},
              {"ToTrustedButtonItem", A::Selection},
              {"DeleteUntrustedButton", A::Selection},
              {"DeleteUntrustedButtonItem", A::Selection}},
             "DeleteUntrustedButton"},
            {"Modbus poll blocks",
             blocks,
             "BlockListBox",
             {{"AddBlockButton", A::Always}, {"RemoveBlockButton", A::Selection}},
             "RemoveBlockButton"},
        };
    }

    // Declared first, so it is constructed before the other members and destroyed after them.
    test::TInProcessRun Run;
    // Takes the place of message boxes: Answers holds the replies to give, Shown the messages that
    // came up.
    test::TScriptedMessages Messages;
    TOPCServersList Servers;
    // The closing slash is part of the value, because the certificates factory appends file names
    // to it directly: the folder plus "c0.der".
    const std::string Trusted = test::MakeTempDir("trusted") + "/",
                      Untrusted = test::MakeTempDir("untrusted") + "/";
};

// The texts of the list's first column, row by row.
std::vector<std::string> ListButtonsNames(const QAbstractItemView& view) {
    // The names are read through the model, so the same helper serves tables and plain lists and
    // sees what the row shows, not what the store behind it holds.
    std::vector<std::string> names;
    for (int row = 0; row < view.model()->rowCount(); ++row)
        names.push_back(view.model()->index(row, 0).data().toString().toStdString());
    return names;
}

// Gives the first matching row, or -1 when no row has the name.
int ListButtonsRowOf(const QAbstractItemView& view, const std::string& name) {
    const std::vector<std::string> names = ListButtonsNames(view);
    const auto found = std::find(names.begin(), names.end(), name);
    return found == names.end() ? -1 : static_cast<int>(found - names.begin());
}
}  // namespace

TEST_F(ListButtons, EveryListCommandIsEnabledOnlyWhereItCanAct) {
    test::TScriptedMessages& messages = Messages;
    const std::vector<TListDialog> dialogs = Dialogs();
    for (const TListDialog& dialog : dialogs) {
        SCOPED_TRACE(dialog.Name);
        {
            // The empty window lives in a block of its own, so it is destroyed before the next
            // Make refills the folders or the server list they share.
            SCOPED_TRACE("an empty list");
            std::unique_ptr<QWidget> window = dialog.Make(0);
            window->show();
            for (const TListCommand& command : dialog.Commands)
                EXPECT_EQ(ListButtonsWrong(*window, command, 0), "");
        }
        std::unique_ptr<QWidget> window = dialog.Make(2);
        window->show();
        auto& view = FindChild<QAbstractItemView>(*window, dialog.List);
        struct TState {
            const char* Where;
            std::function<void()> Make;
        };
        // The states run in this order on one window, each starting from what the one before left.
        // The first makes no selection, so the commands are checked against whatever the dialog
        // selects on opening.
        const TState states[] = {
            {"as opened", [] {}},
            {"one row selected", [&] { ListButtonsSelect(view, {1}); }},
            {"two rows selected",
             [&] {
                 ListButtonsSelect(view, {0, 1});
             }},
            {"none selected", [&] { ListButtonsSelect(view, {}); }},
            {"the selected rows deleted",
             [&] {
                 ListButtonsSelect(view, {0, 1});
                 messages.Answers = {TAnswer::Yes};
                 ListButtonsPress(*window, dialog.Delete);
                 // A dialog that deletes without asking leaves the Yes unused; cleared here, it
                 // cannot answer a later question.
                 messages.Answers.clear();
             }},
            {"the rest deleted",
             [&] {
                 // Where the previous state removed both rows nothing is left to do; where the
                 // list let only one row be selected and deleted, the other one goes now.
                 if (view.model()->rowCount() == 0) return;
                 ListButtonsSelect(view, {0});
                 messages.Answers = {TAnswer::Yes};
                 ListButtonsPress(*window, dialog.Delete);
                 messages.Answers.clear();
             }},
        };
        for (const TState& state : states) {
            SCOPED_TRACE(state.Where);
            state.Make();
            // The count is read back from the view and not taken from the state's name: a deletion
            // may leave a neighbouring row selected, and a view may hold fewer rows selected than
            // were clicked.
            const int selected = ListButtonsSelected(view);
            for (const TListCommand& command : dialog.Commands)
                EXPECT_EQ(ListButtonsWrong(*window, command, selected), "");
        }
        // Shows that the delete presses really removed rows; otherwise the two deletion states
        // would have checked nothing new.
        EXPECT_EQ(view.model()->rowCount(), 0);
    }
}

// The Delete key in a list does what its delete command does: nothing without a selection, the
// command's question and deletion with one.
TEST_F(ListButtons, TheDeleteKeyInEachListDoesWhatItsDeleteCommandDoes) {
    for (const TListDialog& dialog : Dialogs()) {
        SCOPED_TRACE(dialog.Name);
        std::unique_ptr<QWidget> window = dialog.Make(2);
        window->show();
        auto& view = FindChild<QAbstractItemView>(*window, dialog.List);
        ListButtonsSelect(view, {});
        // The key is sent to the list itself, so it is the list's own handling that is tested and
        // not a focused button's.
        QTest::keyClick(&view, Qt::Key_Delete);
        EXPECT_EQ(view.model()->rowCount(), 2) << "deleted with nothing selected";
        // An empty selection must not even raise the question.
        EXPECT_TRUE(Messages.Shown.empty());

        // The key asks as the command does (where it asks), then deletes the selected row only.
        ListButtonsSelect(view, {0});
        // Read before the deletion, since afterwards the remaining row has moved up to index 0.
        const std::string kept = ListButtonsNames(view)[1];
        Messages.Answers = {TAnswer::Yes};
        QTest::keyClick(&view, Qt::Key_Delete);
        // Shown was empty up to here, so this is the number of questions the key raised: 0 for a
        // dialog that deletes at once, 1 for one that asks.
        const std::size_t asked = Messages.Shown.size();
        EXPECT_EQ(ListButtonsNames(view), std::vector<std::string>{kept});

        // The button on the next row asks the same.
        ListButtonsSelect(view, {0});
        // Assigned and not appended, so exactly one Yes is ready whether or not the key used up
        // the first.
        Messages.Answers = {TAnswer::Yes};
        ListButtonsPress(*window, dialog.Delete);
        // Shown still holds the key's messages, so equal behaviour doubles the count: 1 becomes 2,
        // and 0 stays 0.
        EXPECT_EQ(Messages.Shown.size(), 2 * asked);
        EXPECT_EQ(view.model()->rowCount(), 0);
        Messages.Answers.clear();
        // The next dialog's checks count from an empty record.
        Messages.Shown.clear();
    }
}

// A list that names its new rows looks names up as the rows hold them now: after a row is renamed,
// "Добавить" gives the first free name of the list's own form and "Дублировать" a name no row has.
TEST_F(ListButtons, RenameAddAndDuplicateGiveTheListsOwnNamesAndNoneTwice) {
    struct TNaming {
        const char* Name;
        std::function<std::unique_ptr<QWidget>()> Make;  // one row with the list's first name
        const char* List;
        bool AsksKind;  // "Добавить" asks for the new row's kind first
        // Renaming the only row to "X" frees First, so Added is the same name again. Duplicated is
        // what copying "X" then gives: the next number for brokers and channels, as №1 is taken
        // once more, but the copied name with a digit, "X1", for OPC servers.
        std::string First, Added, Duplicated;
    };
    const TNaming dialogs[] = {
        {"MQTT brokers",
         [] {
             TMQTTBrokersList list;
             list.AddBroker(std::make_unique<TMQTTBroker>());
             auto form = std::make_unique<TMQTTBrokersForm>();
             form->LoadBrokers(list);
             return std::unique_ptr<QWidget>(std::move(form));
         },
         "BrokersListView", false, "Брокер №1", "Брокер №1", "Брокер №2"},
        {"channels",
         [] {
             TChannelsList list;
             list.Add(std::make_unique<TEthernetChannel>());
             auto form = std::make_unique<TChannelsForm>();
             form->LoadChannels(list);
             return std::unique_ptr<QWidget>(std::move(form));
         },
         "ChannelsView", true, "Канал №1", "Канал №1", "Канал №2"},
        {"OPC servers",
         [this] {
             Servers.Clear();
             auto server = std::make_unique<TOPCUAServerClient>();
             // The name is asked for while the list is still empty, so it is the first one the
             // list's naming gives.
             server->SetName(NewServerName(Servers));
             Servers.Add(std::move(server));
             return std::unique_ptr<QWidget>(std::make_unique<TOPCDAClientsForm>(nullptr, Servers));
         },
         "ServersListView", true, "OPC сервер", "OPC сервер", "X1"},
    };
    for (const TNaming& dialog : dialogs) {
        SCOPED_TRACE(dialog.Name);
        std::unique_ptr<QWidget> window = dialog.Make();
        window->show();
        auto& view = FindChild<QAbstractItemView>(*window, dialog.List);
        // The later steps rely on this starting name, so a mismatch ends the test here.
        ASSERT_EQ(ListButtonsNames(view), std::vector<std::string>{dialog.First});
        ListButtonsSelect(view, {0});
        test::TypeInto(FindChild<QLineEdit>(*window, "NameEdit"), "X");
        // The row must show the new name as soon as it is typed; without that the old name would
        // not be free for the added row.
        ASSERT_EQ(ListButtonsNames(view), std::vector<std::string>{"X"});

        {
            test::TModalDriver driver;
            // Queued before the click, because the click does not return until the question about
            // the kind has been closed.
            if (dialog.AsksKind) driver.Then([](QWidget& kind) { test::ClickButton(kind, "OkButton"); });
            test::ClickButton(*window, "AddButton");
        }
        std::vector<std::string> names = ListButtonsNames(view);
        // Both sides are sorted, as the place where a list puts its new row is not under test.
        std::sort(names.begin(), names.end());
        std::vector<std::string> expected{"X", dialog.Added};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names, expected) << "added";

        // The row is looked up again because adding may have moved it or changed the selection,
        // and duplicating needs "X" alone to be selected.
        ListButtonsSelect(view, {ListButtonsRowOf(view, "X")});
        test::ClickButton(*window, "DublicateButton");
        names = ListButtonsNames(view);
        std::sort(names.begin(), names.end());
        // expected still holds the two names from the adding step, so for channels the three are
        // "X", "Канал №1" and "Канал №2".
        expected.push_back(dialog.Duplicated);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names, expected) << "duplicated";
        // adjacent_find compares neighbours only, so it finds every repeated name just because
        // names was sorted above.
        EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << "a name twice";
    }
}

}  // namespace orvik
