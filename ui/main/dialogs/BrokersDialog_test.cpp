// The MQTT brokers dialog on copies of the configuration's brokers, and the MQTT command that puts
// them in place: defaults, the integer fields' rule, selection, duplicates, names, GUIDs, and a
// broker made here that a run then publishes to.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTreeWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/AppStateUnit.h"
#include "core/Config.h"
#include "core/NameRules.h"
#include "drivers/modbus/ModbusDevice.h"
#include "foundation/OPCQuality.h"
#include "tests/support/InProcessRun.h"
#include "tests/support/ModbusServer.h"
#include "tests/support/Mosquitto.h"
#include "tests/support/TestSupport.h"
#include "ui/base/testing/ModalDriver.h"
#include "ui/base/testing/ScriptedSeams.h"
#include "ui/main/dialogs/MQTTBrokersForm.h"

namespace orvik::test {

namespace {
using namespace std::chrono_literals;

// Controls are looked up by object name, so renaming one in the form breaks the tests here and not
// the compiler's check.
QLineEdit& BrokersDialogEdit(const QWidget& form, const char* name) {
    return FindChild<QLineEdit>(form, name);
}
// The form comes in const while the returned control can be changed, so one lookup serves both for
// reading a box and for clicking it.
QCheckBox& BrokersDialogBox(const QWidget& form, const char* name) {
    return FindChild<QCheckBox>(form, name);
}
// Sends a real mouse event instead of calling click(), so a disabled button ignores it. The test
// of the enabled states relies on that when it presses both buttons on an empty list.
void BrokersDialogClick(const QWidget& form, const char* button) {
    QTest::mouseClick(&FindChild<QPushButton>(form, button), Qt::LeftButton);
}
// Replaces the edit's text in one change, as a paste would.
void BrokersDialogType(QLineEdit& edit, const std::string& text) {
    // setText emits textChanged once with the final text. Typed key by key, "70000" would pass
    // through 7, 70, 700 and 7000, all of them ports in range, and the checks that the broker
    // still holds 1883 would mean something else.
    edit.setText(QString::fromStdString(text));
}
// A refused field is recognised by both colours together, red behind yellow text; either one alone
// does not count as marked.
bool BrokersDialogMarked(const QLineEdit& edit) {
    return edit.palette().color(QPalette::Base) == QColor(Qt::red) &&
           edit.palette().color(QPalette::Text) == QColor(Qt::yellow);
}
// Clearing first makes the selection exactly the given rows. The rows are selected one after
// another, so on the way to {0, 1} the form also sees row 0 alone. Each row must exist, because
// topLevelItem returns null past the end.
void BrokersDialogSelectRows(QTreeWidget& list, const std::vector<int>& rows) {
    list.clearSelection();
    for (int row : rows) list.topLevelItem(row)->setSelected(true);
}
// Collects the brokers' addresses in list order to compare identity, not content. Once the command
// has replaced the brokers, the old pointers are fit for comparing only and must not be followed.
std::vector<const TMQTTBroker*> Objects(const TMQTTBrokersList& brokers) {
    std::vector<const TMQTTBroker*> out;
    for (std::size_t i = 0; i < brokers.GetCount(); ++i) out.push_back(brokers.GetItem(static_cast<long>(i)));
    return out;
}

// Each test gets its own configuration in Run and scripted answers in Messages. Some tests drive a
// TMQTTBrokersForm directly and look at its copies; others go through RunCommand and look at what
// reached the configuration.
class BrokersDialog : public ::testing::Test {
protected:
    // The running flag belongs to AppState() and not to the fixture, so a test that ends early on
    // a failed ASSERT could otherwise leave it set for the next one.
    void TearDown() override { AppState().SetRunning(false); }

    // The configuration's list owns the broker and the returned pointer only borrows it. It must
    // not be used after an applied OK, which puts other objects in the list.
    TMQTTBroker* AddBroker(const std::string& name) {
        auto broker = std::make_unique<TMQTTBroker>();
        broker->FName = name;
        // Taken before the move, which leaves the unique_ptr empty.
        TMQTTBroker* added = broker.get();
        Run.Config.GetMQTTBrokers().AddBroker(std::move(broker));
        return added;
    }
    // A Modbus device with tag t0 bound to the broker by name and GUID, as the tag form binds it.
    TTag* BindTag(TMQTTBroker& broker, std::uint16_t slavePort) {
        // The device stays local until it is complete and joins the configuration near the end;
        // the register server behind slavePort is needed only by a test that starts a run.
        auto [device, g] = Run.MakeModbusDevice(Run.AddSlaveChannel(slavePort, 1000));
        device->FDefPeriod = {200, 200};
        auto tag = std::make_unique<TModbusRegister>();
        tag->SetName("t0");
        tag->SetVarType(varWord);
        tag->FSpaceType = TModbusSpaceType::msRHR;
        tag->SetGroup(g);
        TInProcessRun::BindToBroker(*tag, "plant/t0", true);
        // The binding is stored twice, as name and as GUID. The GUID is the part that survives a
        // rename: when the dialog turns "One" into "B", the tag keeps its GUID and its stored name
        // becomes "B".
        tag->EditMQTT().FMQTTBroker = broker.FName;
        tag->EditMQTT().FMQTTBrokerGuid = broker.GetUniqueNumber();
        // Kept before release() hands the tag to the device, since the caller needs it to check
        // quality and binding.
        TTag* t0 = tag.get();
        device->AddTag(tag.release());
        // The device is given away here, so the tag has to be added to it before this line.
        Run.Config.GetDevices().Add(std::move(device));
        // These two calls work on the configuration and its device list, so they come after the
        // device has been added; a device still held locally would be out of their reach.
        Run.Config.AssignMQTT(false);
        Run.Config.GetDevices().UpdateTagsNames();
        return t0;
    }
    // Runs the MQTT command; the steps act on the dialog, the last one ends it.
    bool RunCommand(const std::vector<TModalDriver::TAction>& steps) {
        // The command does not return until the dialog has closed, so the steps are queued before
        // it starts. The result tells whether the brokers were applied, and the callback counts
        // that in Changed.
        TModalDriver driver;
        for (const auto& step : steps) driver.Then(step);
        return EditMQTTBrokersSettings(nullptr, [this] { ++Changed; });
    }

    TInProcessRun Run;
    TScriptedMessages Messages;
    // Counts the command's change notices: one for an applied OK, none for Cancel or for an OK
    // during a run.
    int Changed = 0;
};
}  // namespace

// One form is taken from empty to a fully edited broker, so the later checks build on the earlier
// clicks. OK is never pressed: the values are read from the form's own broker.
TEST_F(BrokersDialog, ANewBrokerShowsTheDefaultsAndTheTlsGroupFollowsItsBox) {
    TMQTTBrokersForm form;
    // isVisible() is true only when the parents are shown as well, so without this the panel
    // checks could not tell open from closed.
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    EXPECT_EQ(form.windowTitle().toStdString(), "Настройка связи с MQTT брокерами");
    EXPECT_EQ(form.size(), QSize(698, 757));
    // With no broker selected there is nothing to edit, so the settings stay hidden until one is
    // added.
    EXPECT_FALSE(FindChild<QWidget>(form, "SettingsPanel").isVisible());

    BrokersDialogClick(form, "AddButton");
    ASSERT_TRUE(FindChild<QWidget>(form, "SettingsPanel").isVisible());
    EXPECT_EQ(BrokersDialogEdit(form, "NameEdit").text().toStdString(), "Брокер №1");
    EXPECT_EQ(BrokersDialogEdit(form, "AddressEdit").text().toStdString(), "localhost");
    EXPECT_EQ(BrokersDialogEdit(form, "PortEdit").text().toStdString(), "1883");
    const std::string id = BrokersDialogEdit(form, "ClientIDEdit").text().toStdString();
    // A GUID in braces has 32 digits, 4 hyphens and 2 braces, 38 characters in all. Length and
    // braces are checked and the digits are left open.
    EXPECT_TRUE(id.size() == 38 && id.front() == '{' && id.back() == '}') << id;
    EXPECT_EQ(BrokersDialogEdit(form, "ReconnectEdit").text().toStdString(), "60000");
    // The field's usual hint is pinned down here because a refused value may put a reason in its
    // place; the integer test checks that this text comes back.
    EXPECT_EQ(BrokersDialogEdit(form, "ReconnectEdit").toolTip().toStdString(),
              "Период с которым OPC сервер пытается переустановить соединение");
    EXPECT_EQ(BrokersDialogEdit(form, "PublishPeriodEdit").text().toStdString(), "0");
    EXPECT_EQ(BrokersDialogEdit(form, "PasswordEdit").echoMode(), QLineEdit::Password);
    EXPECT_EQ(FindChild<QComboBox>(form, "WillComboBox").currentText().toStdString(), "0");
    EXPECT_FALSE(BrokersDialogBox(form, "SSLCheckBox").isChecked());
    // The box is ticked and yet disabled while TLS is off: its value and its availability are
    // separate, so verification is already on when the user enables TLS.
    EXPECT_TRUE(BrokersDialogBox(form, "SSLVerifyCheckBox").isChecked());
    const char* tlsControls[] = {"SSLVerifyCheckBox", "CACertEdit",       "ClientCertEdit", "ClientKeyEdit",
                                 "CACertButton",      "ClientCertButton", "ClientKeyButton"};
    for (const char* name : tlsControls) EXPECT_FALSE(FindChild<QWidget>(form, name).isEnabled()) << name;

    // Each change writes the selected broker, the row follows name and host, "..." fills the path.
    BrokersDialogBox(form, "SSLCheckBox").click();
    for (const char* name : tlsControls) EXPECT_TRUE(FindChild<QWidget>(form, name).isEnabled()) << name;
    // Created after the form and still receives its request, so the scripted dialogs need to exist
    // only by the time the button is clicked.
    TScriptedFileDialogs files;
    files.Answers.push_back("/etc/ssl/ca.crt");
    BrokersDialogClick(form, "CACertButton");
    ASSERT_EQ(files.Asked.size(), 1u);
    EXPECT_EQ(files.Asked[0].Filter, "(*.*)|*.*");
    BrokersDialogType(BrokersDialogEdit(form, "NameEdit"), "Цех");
    BrokersDialogType(BrokersDialogEdit(form, "AddressEdit"), "10.0.0.5");
    BrokersDialogType(BrokersDialogEdit(form, "SubscribeTopicEdit"), "set");
    FindChild<QComboBox>(form, "WillComboBox").setCurrentIndex(2);
    // Qt emits activated only when a user picks an entry, not on setCurrentIndex, so the test
    // sends the signal itself after setting the index.
    emit FindChild<QComboBox>(form, "WillComboBox").activated(2);
    const TMQTTBroker& broker = *form.Selected();
    EXPECT_TRUE(broker.FSSLEnable);
    EXPECT_EQ(broker.FSSLCACertPath, "/etc/ssl/ca.crt");
    EXPECT_EQ(broker.FName, "Цех");
    EXPECT_EQ(broker.FHost, "10.0.0.5");
    EXPECT_EQ(broker.FSubscribeSuffix, "set");
    // The list's index is the stored level: entry 2 gives 2, just as the default shows "0".
    EXPECT_EQ(broker.FWillQos, 2);
    const QTreeWidgetItem& row = *FindChild<QTreeWidget>(form, "BrokersListView").topLevelItem(0);
    EXPECT_EQ(row.text(0).toStdString(), "Цех");
    EXPECT_EQ(row.text(1).toStdString(), "10.0.0.5");
}

// Guards the layout: opening the settings, a scroll bar appearing and closing the settings must
// all leave the list's rectangle and the form's size as they were with no broker.
TEST_F(BrokersDialog, TheListKeepsItsRoomWhenTheSettingsOpenAndClose) {
    TMQTTBrokersForm form;
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    QTreeWidget& list = FindChild<QTreeWidget>(form, "BrokersListView");
    QWidget& settings = FindChild<QWidget>(form, "SettingsPanel");
    // A copy, not a reference, so it stays the measure for every later state.
    const QRect alone = list.geometry();
    // The list shows its whole columns, with room for its scroll bar, and stays clear of the settings.
    auto fits = [&] {
        // Layout changes wait in the event queue; without this the old geometry would be measured
        // and a shift would go unseen.
        QCoreApplication::processEvents();
        const int columns = list.columnWidth(0) + list.columnWidth(1);
        // The viewport is the list without its scroll bar, so this comparison becomes stricter as
        // soon as the bar shows: the columns must still fit in what is left.
        return list.geometry() == alone && list.viewport()->width() >= columns &&
               !list.geometry().intersects(settings.geometry()) && form.size() == QSize(698, 757);
    };
    EXPECT_TRUE(fits());

    // The settings open for a new broker, and beside a list long enough to scroll.
    BrokersDialogClick(form, "AddButton");
    ASSERT_TRUE(settings.isVisible());
    EXPECT_TRUE(fits()) << list.width() << " " << alone.width();
    // Together with the first broker this makes 51 rows, enough to need scrolling.
    for (int i = 0; i < 50; ++i) BrokersDialogClick(form, "AddButton");
    // Without a visible bar the check below would only repeat the one above, so the test stops
    // here.
    ASSERT_TRUE(list.verticalScrollBar()->isVisible());
    EXPECT_TRUE(fits());
    // Two rows selected close them again.
    BrokersDialogSelectRows(list, {0, 1});
    ASSERT_FALSE(settings.isVisible());
    EXPECT_TRUE(fits());
}

// The cases share one form and one broker, and a refused text stays in its field when the next
// case starts. The valid values at the end therefore also show that a marked field recovers.
TEST_F(BrokersDialog, IntegerFieldsRefuseNegativesNonNumbersAndPortsAbove16Bits) {
    struct TCase {
        const char* Edit;
        const char* Text;
        const char* Hint;  // nullptr: any reason
    };
    // The port has an upper bound of its own, which 70000 exceeds. "1e3" is a number to a
    // floating-point reader but not a whole number in digits, so it is refused like "abc". Where
    // no hint is given, just the mark is checked.
    const TCase refused[] = {
        {"PortEdit", "-1", "Допустимо только положительное число"},
        {"PortEdit", "abc", nullptr},
        {"PortEdit", "70000", "Значение должно быть в диапазоне от 0 до 65535"},
        {"PublishPeriodEdit", "-5", "Допустимо только положительное число"},
        {"ReconnectEdit", "1e3", nullptr},
    };
    TMQTTBrokersForm form;
    form.show();
    BrokersDialogClick(form, "AddButton");
    const TMQTTBroker& broker = *form.Selected();
    for (const TCase& c : refused) {
        SCOPED_TRACE(std::string(c.Edit) + " " + c.Text);
        QLineEdit& edit = BrokersDialogEdit(form, c.Edit);
        BrokersDialogType(edit, c.Text);
        EXPECT_TRUE(BrokersDialogMarked(edit));
        if (c.Hint) {
            EXPECT_EQ(edit.toolTip().toStdString(), c.Hint);
        }
        // All three values are checked after each case, so a refusal that changed another field
        // would show too. A port cut to 16 bits would also be caught: 70000 - 65536 = 4464, not
        // 1883.
        EXPECT_EQ(broker.FPort, 1883);
        EXPECT_EQ(broker.FPublishPeriod, 0u);
        EXPECT_EQ(broker.FReconnectPeriod, 60000);
    }
    // 65535 is the highest port in range, so this takes the bound itself.
    BrokersDialogType(BrokersDialogEdit(form, "PortEdit"), "65535");
    BrokersDialogType(BrokersDialogEdit(form, "PublishPeriodEdit"), "1000");
    BrokersDialogType(BrokersDialogEdit(form, "ReconnectEdit"), "10000");
    for (const char* name : {"PortEdit", "PublishPeriodEdit", "ReconnectEdit"})
        EXPECT_FALSE(BrokersDialogMarked(BrokersDialogEdit(form, name)));
    // The usual hint has to be back once the value is accepted, or the field would go on
    // explaining an error that is gone.
    EXPECT_EQ(BrokersDialogEdit(form, "ReconnectEdit").toolTip().toStdString(),
              "Период с которым OPC сервер пытается переустановить соединение");
    EXPECT_EQ(broker.FPort, 65535);
    EXPECT_EQ(broker.FPublishPeriod, 1000u);
    EXPECT_EQ(broker.FReconnectPeriod, 10000);
}

// One byte over the bound the loader keeps for every name is refused with the rule's reason and the
// broker keeps its name; at the bound it is taken.
TEST_F(BrokersDialog, ANameOverTheBoundIsRefusedWithTheRulesReasonAndOneAtItTaken) {
    TMQTTBrokersForm form;
    form.show();
    BrokersDialogClick(form, "AddButton");
    const TMQTTBroker& broker = *form.Selected();
    QLineEdit& name = BrokersDialogEdit(form, "NameEdit");
    // The bound counts bytes. 'b' is one byte, so 4097 of them are one too many; a Cyrillic letter
    // takes two bytes in UTF-8, so 2048 of those already fill the 4096.
    BrokersDialogType(name, std::string(MaxNameBytes + 1, 'b'));
    EXPECT_TRUE(BrokersDialogMarked(name));
    EXPECT_EQ(name.toolTip().toStdString(), "имя брокера длиннее 4096 байт (4097 байт)");
    // The broker still has the name it was created with: a refused text stays in the edit and does
    // not reach the broker, not even shortened.
    EXPECT_EQ(broker.FName, "Брокер №1");
    BrokersDialogType(name, std::string(MaxNameBytes, 'b'));
    EXPECT_FALSE(BrokersDialogMarked(name));
    EXPECT_EQ(broker.FName, std::string(MaxNameBytes, 'b'));
}

// Follows one form through selecting, duplicating and deleting. The rows matter: A is 0, B is 1
// and the duplicate becomes 2.
TEST_F(BrokersDialog, SelectionDuplicateAndDelete) {
    TMQTTBroker* first = AddBroker("A");
    // Differs from the default of 60000, so the duplicate made below can be told from a newly
    // created broker.
    first->FReconnectPeriod = 10000;
    AddBroker("B");
    TMQTTBrokersForm form;
    form.LoadBrokers(Run.Config.GetMQTTBrokers());
    form.show();
    auto& list = FindChild<QTreeWidget>(form, "BrokersListView");
    auto& panel = FindChild<QWidget>(form, "SettingsPanel");
    ASSERT_EQ(list.topLevelItemCount(), 2);
    // The test has selected nothing yet: loading the brokers selects the first row, which opens
    // its settings.
    ASSERT_TRUE(panel.isVisible());
    EXPECT_EQ(BrokersDialogEdit(form, "NameEdit").text().toStdString(), "A");
    EXPECT_EQ(BrokersDialogEdit(form, "ReconnectEdit").text().toStdString(), "10000");
    // Copies, with their brokers' GUIDs.
    EXPECT_NE(form.Brokers().GetItem(0), first);
    EXPECT_EQ(form.Brokers().GetItem(0)->GetUniqueNumber(), first->GetUniqueNumber());

    BrokersDialogSelectRows(list, {0, 1});
    EXPECT_FALSE(panel.isVisible());
    // Two rows leave no single broker to edit, so there is none to return and Duplicate has
    // nothing to act on.
    EXPECT_EQ(form.Selected(), nullptr);
    BrokersDialogClick(form, "DublicateButton");
    EXPECT_EQ(list.topLevelItemCount(), 2);
    EXPECT_EQ(form.Brokers().GetCount(), 2u);

    BrokersDialogSelectRows(list, {0});
    BrokersDialogClick(form, "DublicateButton");
    ASSERT_EQ(form.Brokers().GetCount(), 3u);
    // The duplicate goes to the end, after rows 0 and 1, and becomes the selected broker. This
    // reference points into the form's list and is dead once that broker is deleted below.
    const TMQTTBroker& copy = *form.Brokers().GetItem(2);
    EXPECT_EQ(form.Selected(), &copy);
    // The settings are copied but the name is generated: neither A nor B uses number 1, so it is
    // free.
    EXPECT_EQ(copy.FName, "Брокер №1");
    EXPECT_EQ(copy.FReconnectPeriod, 10000);
    // A copied GUID would leave tags bound to A matching two brokers, so the duplicate needs its
    // own.
    EXPECT_NE(copy.GetUniqueNumber(), first->GetUniqueNumber());
    EXPECT_NE(copy.FID, first->FID);

    // "No" keeps them; "Yes" deletes the selected ones and hides the panel.
    BrokersDialogSelectRows(list, {0, 2});
    // One answer is used up per question, in this order. The rows on both sides of B are selected,
    // which checks the deletion against shifting: with row 0 gone, the old row 2 has become row 1.
    Messages.Answers = {TAnswer::No, TAnswer::Yes};
    BrokersDialogClick(form, "DeleteButton");
    EXPECT_EQ(form.Brokers().GetCount(), 3u);
    // Nothing is selected again in between, so this also shows that "No" left the selection as it
    // was.
    BrokersDialogClick(form, "DeleteButton");
    ASSERT_EQ(Messages.Shown.size(), 2u);
    EXPECT_EQ(Messages.Shown[1].Caption, "Настройка связи с MQTT брокерами");
    EXPECT_EQ(Messages.Shown[1].Text, "Вы действительно хотите удалить выбранные MQTT брокеры?");
    ASSERT_EQ(form.Brokers().GetCount(), 1u);
    EXPECT_EQ(form.Brokers().GetItem(0)->FName, "B");
    EXPECT_EQ(list.topLevelItemCount(), 1);
    EXPECT_FALSE(panel.isVisible());
}

// Delete acts on the selected rows and Duplicate on one selected broker: each is enabled only then,
// so an empty list offers neither (and Delete asks nothing).
TEST_F(BrokersDialog, DeleteAndDuplicateAreEnabledOnlyWhereTheyCanAct) {
    TMQTTBrokersForm form;
    form.LoadBrokers(Run.Config.GetMQTTBrokers());
    form.show();
    auto& list = FindChild<QTreeWidget>(form, "BrokersListView");
    auto& remove = FindChild<QPushButton>(form, "DeleteButton");
    auto& duplicate = FindChild<QPushButton>(form, "DublicateButton");
    struct TState {
        const char* Where;
        // Returns void because ASSERT_EQ needs that of the function it is used in. A failed
        // assertion in a step ends the step, not the whole test.
        std::function<void()> Make;
        bool Delete, Duplicate;
    };
    // Each step starts from the state the previous one left, so the order is part of the test:
    // "two selected" adds a second broker to the first, and "all deleted" removes exactly those
    // two.
    const TState states[] = {
        {"empty list", [] {}, false, false},
        {"one added", [&] { BrokersDialogClick(form, "AddButton"); }, true, true},
        {"two selected",
         [&] {
             BrokersDialogClick(form, "AddButton");
             BrokersDialogSelectRows(list, {0, 1});
         },
         true, false},
        {"none selected", [&] { list.clearSelection(); }, false, false},
        {"all deleted",
         [&] {
             BrokersDialogSelectRows(list, {0, 1});
             Messages.Answers = {TAnswer::Yes};
             BrokersDialogClick(form, "DeleteButton");
             ASSERT_EQ(list.topLevelItemCount(), 0);
         },
         false, false},
    };
    for (const TState& state : states) {
        SCOPED_TRACE(state.Where);
        state.Make();
        EXPECT_EQ(remove.isEnabled(), state.Delete);
        EXPECT_EQ(duplicate.isEnabled(), state.Duplicate);
    }
    // Both buttons are disabled by now, so the clicks must do nothing. The one message counted
    // below is the question from the "all deleted" step.
    BrokersDialogClick(form, "DeleteButton");
    BrokersDialogClick(form, "DublicateButton");
    EXPECT_EQ(Messages.Shown.size(), 1u);
    EXPECT_EQ(form.Brokers().GetCount(), 0u);
}

// Both brokers are renamed to the same name while a tag is bound to the first, which checks in one
// go that names become unique and that the binding follows the broker.
TEST_F(BrokersDialog, OkMakesNamesUniqueKeepsGuidsSoBoundTagsStayBound) {
    TMQTTBroker* one = AddBroker("One");
    AddBroker("Two");
    // No run is started in this test, so nothing has to listen on the slave's port.
    TTag* tag = BindTag(*one, 1);
    // Copied by value, because OK puts new objects in the list and the broker behind this pointer
    // is not to be read afterwards.
    const TGuid guid = one->GetUniqueNumber();

    const bool applied = RunCommand({[](QWidget& form) {
        auto& list = FindChild<QTreeWidget>(form, "BrokersListView");
        for (int row : {0, 1}) {
            // Edits go to the single selected broker, so the rows are selected one at a time.
            BrokersDialogSelectRows(list, {row});
            BrokersDialogType(BrokersDialogEdit(form, "NameEdit"), "B");
        }
        BrokersDialogClick(form, "OkButton");
    }});
    ASSERT_TRUE(applied);
    EXPECT_EQ(Changed, 1);
    const TMQTTBrokersList& brokers = Run.Config.GetMQTTBrokers();
    ASSERT_EQ(brokers.GetCount(), 2u);
    EXPECT_EQ(brokers.GetItem(0)->FName, "B");
    // The first "B" keeps its name and the later one gives way, getting the first free generated
    // name.
    EXPECT_EQ(brokers.GetItem(1)->FName, "Брокер №1");
    const TMQTTBroker* bound = brokers.GetItem(0);
    EXPECT_EQ(bound->GetUniqueNumber(), guid);
    // The test never touches the tag: the command itself has carried the new name over from "One"
    // to "B".
    EXPECT_EQ(tag->HeldMQTT()->FMQTTBroker, "B");
    EXPECT_EQ(tag->HeldMQTT()->FMQTTBrokerGuid, guid);
    // The broker is a new object, so its list of tags has to be filled again: with this very tag,
    // and once.
    ASSERT_EQ(bound->FTags.GetCount(), 1u);
    EXPECT_EQ(bound->FTags.GetItem(0), tag);
}

TEST_F(BrokersDialog, CancelAndOkDuringARunKeepTheBrokersAndOkReplacesThem) {
    AddBroker("A");
    AddBroker("B");
    // Kept as addresses so that "unchanged" can mean the same objects and not merely equal ones.
    const std::vector<const TMQTTBroker*> before = Objects(Run.Config.GetMQTTBrokers());
    auto rename = [](const char* button) {
        // The button's name is captured by value, as the step runs after rename has returned and
        // its parameter is gone.
        return [button](QWidget& form) {
            // The first row is selected when the dialog opens, so this renames A in the dialog's
            // copy.
            BrokersDialogType(BrokersDialogEdit(form, "NameEdit"), "Z");
            BrokersDialogClick(form, button);
        };
    };
    EXPECT_FALSE(RunCommand({rename("CancelButton")}));
    // Just the flag is set and no run is started: the command has to refuse on the flag alone,
    // with the same result as Cancel.
    AppState().SetRunning(true);
    EXPECT_FALSE(RunCommand({rename("OkButton")}));
    AppState().SetRunning(false);
    EXPECT_EQ(Objects(Run.Config.GetMQTTBrokers()), before);
    EXPECT_EQ(Run.Config.GetMQTTBrokers().GetItem(0)->FName, "A");
    EXPECT_EQ(Changed, 0);

    // Nothing is edited here, and OK still replaces both brokers and sends one notice. Pointers to
    // brokers therefore do not outlive an OK, even an idle one.
    EXPECT_TRUE(RunCommand({[](QWidget& form) { BrokersDialogClick(form, "OkButton"); }}));
    EXPECT_EQ(Changed, 1);
    const std::vector<const TMQTTBroker*> after = Objects(Run.Config.GetMQTTBrokers());
    ASSERT_EQ(after.size(), 2u);
    EXPECT_NE(after[0], before[0]);
    EXPECT_NE(after[1], before[1]);
    EXPECT_EQ(Run.Config.GetMQTTBrokers().GetItem(1)->FName, "B");
}

// The whole path with real servers: the register's value is read over Modbus into the tag and
// published by the broker that was set up through the dialog alone.
TEST_F(BrokersDialog, ABrokerMadeHereGetsTheTagsValueInARun) {
    TModbusServer slave{TModbusServer::TMode::mTcp};
    slave.SetRegister(0, 4321);
    slave.Start();
    TMosquitto mosq;
    mosq.Start();
    Run.Config.GetOPCUAServers().Clear();  // no OPC UA server here: tests run side by side

    ASSERT_TRUE(RunCommand({[&](QWidget& form) {
        BrokersDialogClick(form, "AddButton");
        BrokersDialogType(BrokersDialogEdit(form, "NameEdit"), "B1");
        BrokersDialogType(BrokersDialogEdit(form, "AddressEdit"), "127.0.0.1");
        // The port is known only once the server runs, so it is typed in from there.
        BrokersDialogType(BrokersDialogEdit(form, "PortEdit"), std::to_string(mosq.GetPort()));
        BrokersDialogClick(form, "OkButton");
    }}));
    ASSERT_EQ(Run.Config.GetMQTTBrokers().GetCount(), 1u);
    // Looked up after the command, since OK has put its own objects in the list.
    TMQTTBroker& broker = *Run.Config.GetMQTTBrokers().GetItem(0);
    EXPECT_EQ(broker.FPort, mosq.GetPort());
    // The tag stores the broker's GUID, so it can be bound only after the broker exists in the
    // configuration.
    TTag* tag = BindTag(broker, slave.GetPort());

    AppState().StartSequence(false);
    // Connection and first good reading come in no fixed order, so both are awaited together. If
    // they do not come, the test stops here instead of waiting again for a message.
    ASSERT_TRUE(
        WaitUntil([&] { return broker.GetConnected() && tag->GetQuality() == OPC_QUALITY_GOOD; }, 60s));
    // The tag is bound to "plant/t0" and its value arrives one level below, at "state". "%p" makes
    // the subscriber print the payload alone, so it can be compared with the register's 4321.
    EXPECT_TRUE(WaitUntil([&] { return mosq.SubscribeOne("plant/t0/state", "%p", 1) == "4321"; }, 60s));
}

}  // namespace orvik::test
