// The remote OPC servers dialog on copies of the configuration's connections: naming, the two
// settings panels and their rules, the ProgID list of this computer, and the command that puts the
// edited connections in place.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTreeWidget>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "com/ComTypes.h"
#include "com/OpcCommon.h"
#include "core/AppStateUnit.h"
#include "core/Config.h"
#include "core/NameRules.h"
#include "foundation/OSUnit.h"
#include "platform/KeyStore.h"
#include "servers/OpcRegistration.h"
#include "sources/OPCDAClientUnit.h"
#include "sources/OPCUAClientUnit.h"
#include "tests/support/FakeDaServer.h"
#include "tests/support/InProcessRun.h"
#include "ui/base/DialogsControl.h"
#include "ui/base/testing/ModalDriver.h"
#include "ui/base/testing/ScriptedSeams.h"
#include "ui/main/dialogs/OPCServersFormUnit.h"
#include "ui/main/window/Main.h"

namespace orvik::test {

namespace {

QLineEdit& OPCServersDialogEdit(const QWidget& form, const char* name) {
    return FindChild<QLineEdit>(form, name);
}
// The reference is good for as long as the panel that holds the box. Selecting another row deletes
// that panel, so the tests look their edits and boxes up again after SelectRow.
QComboBox& OPCServersDialogCombo(const QWidget& form, const char* name) {
    return FindChild<QComboBox>(form, name);
}
void OPCServersDialogClick(const QWidget& form, const char* button) {
    QTest::mouseClick(&FindChild<QPushButton>(form, button), Qt::LeftButton);
}
// Replaces the edit's text in one change, as a paste would.
void OPCServersDialogType(QLineEdit& edit, const std::string& text) {
    // The panels listen to textChanged, which setText emits once with the whole string. Setting
    // the text that the edit already shows emits nothing, so no handler runs in that case.
    edit.setText(QString::fromStdString(text));
}
void OPCServersDialogChoose(QComboBox& box, int index) {
    // The panels listen to QComboBox::activated, which a bare setCurrentIndex does not emit, so a
    // choice has to go through this helper to reach the connection.
    ChooseItem(box, index);
}
bool OPCServersDialogMarked(const QWidget& widget) {
    // Both colours have to match, so a palette changed in just one of its roles does not count as
    // a refusal.
    return widget.palette().color(QPalette::Base) == QColor(Qt::red) &&
           widget.palette().color(QPalette::Text) == QColor(Qt::yellow);
}
std::string Text(const QWidget& form, const char* edit) {
    return OPCServersDialogEdit(form, edit).text().toStdString();
}
std::vector<std::string> Items(const QComboBox& box) {
    std::vector<std::string> items;
    for (int i = 0; i < box.count(); ++i) items.push_back(box.itemText(i).toStdString());
    return items;
}
// The list's rows as "name|type|address".
std::vector<std::string> Rows(const QWidget& form) {
    // Reads the columns in the order in which the dialog fills them: 0 is the name, 1 the type and
    // 2 the host or the endpoint.
    const auto& list = FindChild<QTreeWidget>(form, "ServersListView");
    std::vector<std::string> rows;
    for (int i = 0; i < list.topLevelItemCount(); ++i) {
        const QTreeWidgetItem& row = *list.topLevelItem(i);
        rows.push_back((row.text(0) + "|" + row.text(1) + "|" + row.text(2)).toStdString());
    }
    return rows;
}
void SelectRow(const QWidget& form, int row) {
    auto& list = FindChild<QTreeWidget>(form, "ServersListView");
    // In a list with single selection, making a row current also selects it, and the dialog then
    // replaces its panel. For the row that is already selected nothing changes and the panel
    // stays.
    list.setCurrentItem(list.topLevelItem(row));
}

// Servers() is the configuration's own list, the target that the dialog copies from and writes to
// on OK. A test that compares it with form.Servers() tells the stored connections from the edited
// copies.
class OPCServersDialog : public ::testing::Test {
protected:
    // The running flag lives in the global application state and one test switches it on. Left on,
    // it would make the OK of a later test in the same process apply nothing.
    void TearDown() override { AppState().SetRunning(false); }

    TOPCServersList& Servers() { return Run.Config.GetOPCServers(); }
    TOPCDAServerClient& AddDA(const std::string& name, const std::string& progID = "",
                              const std::string& host = "") {
        auto server = std::make_unique<TOPCDAServerClient>();
        server->SetName(name);
        server->SetProgID(progID);
        server->SetHost(host);
        // The reference is taken before the pointer is moved into the list. It stays valid while
        // the list owns the object, so it must not be used after an OK that replaces the
        // connections.
        TOPCDAServerClient& added = *server;
        Servers().Add(std::move(server));
        return added;
    }
    TOPCUAServerClient& AddUA(const std::string& name) {
        auto server = std::make_unique<TOPCUAServerClient>();
        server->SetName(name);
        TOPCUAServerClient& added = *server;
        Servers().Add(std::move(server));
        return added;
    }
    // "Добавить", answering the kind dialog with the kind's index (none: Cancel).
    static void AddServer(TOPCDAClientsForm& form, int kind) {
        // The answers are set up before the click, because the click on "Добавить" opens a modal
        // dialog and returns only when that dialog has closed.
        TModalDriver driver;
        driver.Then([kind](QWidget& dialog) {
            EXPECT_EQ(dialog.windowTitle().toStdString(), "Тип OPC сервера");
            QComboBox& box = OPCServersDialogCombo(dialog, "ServerTypeBox");
            EXPECT_EQ(Items(box), (std::vector<std::string>{"OPC DA", "OPC UA"}));
            EXPECT_EQ(box.currentText().toStdString(), "OPC DA");
            // A negative kind presses Cancel, which must leave the list without a new row. 0 and 1
            // are the positions of OPC DA and OPC UA in the box.
            if (kind < 0) {
                OPCServersDialogClick(dialog, "CancelButton");
                return;
            }
            OPCServersDialogChoose(box, kind);
            OPCServersDialogClick(dialog, "OkButton");
        });
        OPCServersDialogClick(form, "AddButton");
    }

    TInProcessRun Run;
    TScriptedMessages Messages;
};

}  // namespace

TEST_F(OPCServersDialog, NewServersAreNamedOneAfterAnotherAndCarryTheirKindsDefaults) {
    TOPCDAClientsForm form(nullptr, Servers());
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    EXPECT_EQ(form.windowTitle().toStdString(), "OPC серверы");
    // With no connections there is no row to select, so no settings panel has been built.
    EXPECT_EQ(form.Panel(), nullptr);

    // The first name has no number and the next ones count from 1. The cancelled addition after
    // the loop adds no row and uses up no name.
    for (int i = 0; i < 3; ++i) AddServer(form, 1);
    AddServer(form, -1);
    EXPECT_EQ(Rows(form), (std::vector<std::string>{"OPC сервер|UA|opc.tcp://localhost:4840/",
                                                    "OPC сервер1|UA|opc.tcp://localhost:4840/",
                                                    "OPC сервер2|UA|opc.tcp://localhost:4840/"}));
    // The new row becomes the current one, so the panel belongs to the third connection and its
    // edits show that connection's defaults.
    ASSERT_EQ(form.Selected(), form.Servers().GetServer(2));
    ASSERT_TRUE(form.Panel());
    EXPECT_EQ(Text(form, "NameEdit"), "OPC сервер2");
    EXPECT_EQ(Text(form, "UriEdit"), "opc.tcp://localhost:4840/");
    EXPECT_EQ(Text(form, "SessionEdit"), "");
    const std::pair<const char*, const char*> numbers[] = {
        {"SessionTimeoutEdit", "300000"}, {"RespTimeoutEdit", "5000"}, {"CheckStatusPeriodEdit", "30000"},
        {"ConnectPeriodEdit", "60000"},   {"MaxMonItemsEdit", "100"},  {"MaxItemsPerReadEdit", "100"}};
    for (const auto& [edit, value] : numbers) EXPECT_EQ(Text(form, edit), value) << edit;
    EXPECT_EQ(OPCServersDialogCombo(form, "PolicyBox").currentText().toStdString(), "None");
    // The mode box is created with two items, and filling the panel for the policy None cuts it
    // down to one and disables it.
    EXPECT_EQ(Items(OPCServersDialogCombo(form, "ModeBox")), std::vector<std::string>{"None"});
    EXPECT_FALSE(OPCServersDialogCombo(form, "ModeBox").isEnabled());
    EXPECT_TRUE(FindChild<QRadioButton>(form, "AnonimusButton").isChecked());
    EXPECT_FALSE(OPCServersDialogEdit(form, "LoginEdit").isEnabled());

    // The numbering runs over both kinds: after three UA servers the DA server is number 3, not a
    // fresh name. Its address is empty, as a new DA connection has no host.
    AddServer(form, 0);
    ASSERT_EQ(Rows(form).size(), 4u);
    EXPECT_EQ(Rows(form)[3], "OPC сервер3|DA|");
    EXPECT_EQ(Text(form, "NameEdit"), "OPC сервер3");
    EXPECT_EQ(FindChild<QComboBox>(form, "ProgIDComboBox").currentText().toStdString(), "");
    EXPECT_FALSE(FindChild<QCheckBox>(form, "SyncCheckBox").isChecked());
    EXPECT_EQ(Servers().GetCount(), 0u) << "nothing reaches the configuration before OK";
}

TEST_F(OPCServersDialog, ADuplicateCountsOnFromTheDigitsAndDeleteAsksNothing) {
    // The host and the sync flag differ from the defaults, so the duplicate shows whether the
    // settings are really copied.
    TOPCDAServerClient& kotel = AddDA("Kotel5", "Plant.Server.1", "plant-pc");
    kotel.SetUseSyncOnly(true);
    TOPCDAClientsForm form(nullptr, Servers());
    form.show();
    ASSERT_EQ(Text(form, "NameEdit"), "Kotel5");

    OPCServersDialogClick(form, "DublicateButton");
    // The first duplicate is selected after it is made. Row 0 is selected again so that the second
    // one starts from "Kotel5" and not from "Kotel".
    SelectRow(form, 0);
    OPCServersDialogClick(form, "DublicateButton");
    // The first copy of "Kotel5" takes the stem "Kotel", which is free. With that name taken, the
    // second copy counts on from 5 and becomes "Kotel6".
    EXPECT_EQ(Rows(form),
              (std::vector<std::string>{"Kotel5|DA|plant-pc", "Kotel|DA|plant-pc", "Kotel6|DA|plant-pc"}));
    const auto& copy = dynamic_cast<const TOPCDAServerClient&>(*form.Selected());
    EXPECT_EQ(copy.GetName(), "Kotel6");
    EXPECT_EQ(copy.GetProgID(), "Plant.Server.1");
    EXPECT_TRUE(copy.GetUseSyncOnly());
    // A duplicate is a connection of its own and needs a new GUID. The copies made when the dialog
    // opens keep theirs, so that OK can put them in place of the originals.
    EXPECT_NE(copy.GetGuidString(), kotel.GetGuidString());
    EXPECT_EQ(form.Servers().GetServer(0)->GetGuidString(), kotel.GetGuidString())
        << "copies keep identities";
    // The GUID is the same but the object is another one, which is what lets Cancel throw the
    // edits away.
    EXPECT_NE(form.Servers().GetServer(0), &kotel);

    // No question; the first row is shown next; the last one gone leaves the area empty.
    OPCServersDialogClick(form, "DeleteButton");
    EXPECT_TRUE(Messages.Shown.empty());
    EXPECT_EQ(Rows(form), (std::vector<std::string>{"Kotel5|DA|plant-pc", "Kotel|DA|plant-pc"}));
    EXPECT_EQ(form.Selected(), form.Servers().GetServer(0));
    EXPECT_EQ(Text(form, "NameEdit"), "Kotel5");
    OPCServersDialogClick(form, "DeleteButton");
    OPCServersDialogClick(form, "DeleteButton");
    EXPECT_TRUE(Rows(form).empty());
    EXPECT_EQ(form.Servers().GetCount(), 0u);
    EXPECT_EQ(form.Panel(), nullptr);
    EXPECT_TRUE(FindChild<QWidget>(form, "SettingsPanel").findChildren<QLineEdit*>().isEmpty());
    // With no row selected the button is disabled, and its handler also checks for a selected
    // source, so the click adds nothing.
    OPCServersDialogClick(form, "DublicateButton");
    EXPECT_TRUE(Rows(form).empty());
    // The dialog has not been accepted, so deleting every copy leaves the configuration with its
    // one original object.
    ASSERT_EQ(Servers().GetCount(), 1u);
    EXPECT_EQ(Servers().GetServer(0), &kotel);
}

// The server being edited counts too; the case of Latin letters is ignored, every other letter must
// match.
TEST_F(OPCServersDialog, TheNameEditRefusesANameOfTheListInAnyLetterCase) {
    AddUA("Srv");
    AddDA("СРВ");
    TOPCDAClientsForm form(nullptr, Servers());
    form.show();
    // For row 0, "srv" and "SRV" clash with the connection's own name and "СРВ" with the other
    // row. For row 1 it is the other way round.
    for (int row : {0, 1}) {
        SelectRow(form, row);
        const std::string own = form.Selected()->GetName();
        SCOPED_TRACE(own);
        // Looked up inside the loop, because each change of row builds a new panel with a new
        // edit.
        QLineEdit& name = OPCServersDialogEdit(form, "NameEdit");
        for (const char* typed : {"srv", "СРВ", "SRV"}) {
            OPCServersDialogType(name, typed);
            EXPECT_TRUE(OPCServersDialogMarked(name)) << typed;
            EXPECT_EQ(name.toolTip().toStdString(),
                      std::string("Сервер с имененм \"") + typed + "\" уже существует");
            // A refused name stays in the edit, while the connection and its row keep the last
            // accepted one.
            EXPECT_EQ(form.Selected()->GetName(), own);
            EXPECT_EQ(Rows(form)[static_cast<std::size_t>(row)].substr(0, own.size()), own);
        }
    }
    QLineEdit& name = OPCServersDialogEdit(form, "NameEdit");
    // Row 1 is still selected. "срв" differs from the stored "СРВ" only in the case of Cyrillic
    // letters, which counts as a different name, so it is accepted.
    OPCServersDialogType(name, "срв");
    EXPECT_FALSE(OPCServersDialogMarked(name));
    EXPECT_EQ(form.Selected()->GetName(), "срв");
    OPCServersDialogType(name, "Котельная");
    EXPECT_FALSE(OPCServersDialogMarked(name));
    EXPECT_TRUE(name.toolTip().isEmpty());
    EXPECT_EQ(form.Selected()->GetName(), "Котельная");
    EXPECT_EQ(Rows(form)[1], "Котельная|DA|");

    // One byte over the bound the loader keeps for every name is refused with the rule's reason; at
    // the bound it is taken.
    OPCServersDialogType(name, std::string(MaxNameBytes + 1, 'S'));
    EXPECT_TRUE(OPCServersDialogMarked(name));
    EXPECT_EQ(name.toolTip().toStdString(), "имя OPC сервера длиннее 4096 байт (4097 байт)");
    EXPECT_EQ(form.Selected()->GetName(), "Котельная");
    OPCServersDialogType(name, std::string(MaxNameBytes, 'S'));
    EXPECT_FALSE(OPCServersDialogMarked(name));
    EXPECT_EQ(form.Selected()->GetName(), std::string(MaxNameBytes, 'S'));
}

TEST_F(OPCServersDialog, TheDAPanelWritesEachChangeAndRefusesTheProgramsOwnServerOnThisComputer) {
    // "original" belongs to the configuration and "server" below is the dialog's copy of it. The
    // last checks use the first to show that the edits went to the copy alone.
    TOPCDAServerClient& original = AddDA("A", "Plant.Server.1");
    TOPCDAClientsForm form(nullptr, Servers());
    form.show();
    auto& server = dynamic_cast<TOPCDAServerClient&>(*form.Selected());
    auto& progID = FindChild<QComboBox>(form, "ProgIDComboBox");
    ASSERT_TRUE(progID.isEditable());
    EXPECT_EQ(progID.currentText().toStdString(), "Plant.Server.1");

    // Stored is the ProgID that the connection holds after the typing. It carries over from one
    // case to the next, since they all edit the same connection.
    struct TCase {
        std::string Host, Typed;
        bool Refused;
        std::string Stored;
    };
    // The program's own ProgID is refused for an empty host and for this computer's name, and
    // "Plant.Server.1" stays stored. The third case replaces it with "Other.Server.1". The fourth
    // accepts the program's ProgID, because the host there is another computer.
    const TCase cases[] = {
        {"", "Orvik.OrvikServer.1", true, "Plant.Server.1"},
        {GetCompName(), "Orvik.OrvikServer.1", true, "Plant.Server.1"},
        {"", "Other.Server.1", false, "Other.Server.1"},
        {"plant-pc", "Orvik.OrvikServer.1", false, "Orvik.OrvikServer.1"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Typed + " on \"" + c.Host + "\"");
        OPCServersDialogType(OPCServersDialogEdit(form, "HostEdit"), c.Host);
        EXPECT_EQ(server.GetHost(), c.Host);
        // Each change of the host also reaches the address column of the selected row.
        EXPECT_EQ(Rows(form)[0], "A|DA|" + c.Host);
        progID.setEditText(QString::fromStdString(c.Typed));
        EXPECT_EQ(OPCServersDialogMarked(progID), c.Refused);
        EXPECT_EQ(progID.toolTip().toStdString(), c.Refused ? "Нельзя подключаться к себе самому!" : "");
        EXPECT_EQ(server.GetProgID(), c.Stored);
    }
    // A later change of the host does not check again.
    OPCServersDialogType(OPCServersDialogEdit(form, "HostEdit"), "");
    EXPECT_EQ(server.GetProgID(), "Orvik.OrvikServer.1");
    EXPECT_FALSE(OPCServersDialogMarked(progID));

    FindChild<QCheckBox>(form, "SyncCheckBox").click();
    FindChild<QPlainTextEdit>(form, "DescrMemo").setPlainText("Котельная №2");
    EXPECT_TRUE(server.GetUseSyncOnly());
    EXPECT_EQ(server.GetDescription(), "Котельная №2");
    EXPECT_EQ(original.GetProgID(), "Plant.Server.1");
    EXPECT_FALSE(original.GetUseSyncOnly());
}

TEST_F(OPCServersDialog, TheProgIDListOfThisComputerHoldsTheFakeAndNeverTheProgramsOwnServer) {
    // The program's own server is registered first. Its absence from the list below then shows
    // that it is left out on purpose, not that it could not be found.
    OpcServerFactory()->UpdateRegistry(true, "/opt/orvik/bin/orvik");
    TFakeDaServer fake;
    ASSERT_TRUE(fake.Registered());
    // The fake is described in the machine's registry keys by hand: its class, its ProgID and the
    // category of OPC DA 2.0 servers. The search needs such entries to find it and to name it.
    const std::string key = "Software\\Classes\\Clsid\\" + GUIDToString(CLSID_FakeDa);
    platform::TKeyStore machine = MachineKeys();
    ASSERT_TRUE(machine.WriteString(key, "", "Fake DA server"));
    ASSERT_TRUE(machine.WriteString(key + "\\ProgID", "", FakeDaProgID));
    ASSERT_TRUE(machine.CreateKey(key + "\\Implemented Categories\\" + GUIDToString(CATID_OPCDAServer20)));

    AddDA("A", "Old.Server.1");
    TOPCDAClientsForm form(nullptr, Servers());
    form.show();
    auto& progID = FindChild<QComboBox>(form, "ProgIDComboBox");
    // An empty host and "localhost" both mean this computer and must give the same list.
    for (const char* host : {"", "localhost"}) {
        SCOPED_TRACE(host);
        OPCServersDialogType(OPCServersDialogEdit(form, "HostEdit"), host);
        // showPopup is virtual, so the call through QComboBox runs the box's own version, which
        // searches the registry before the list opens.
        progID.showPopup();
        const std::vector<std::string> items = Items(progID);
        progID.hidePopup();
        EXPECT_NE(std::find(items.begin(), items.end(), FakeDaProgID), items.end());
        EXPECT_EQ(std::count(items.begin(), items.end(), FakeDaProgID), 1) << "one entry for both searches";
        EXPECT_EQ(std::find(items.begin(), items.end(), "Orvik.OrvikServer.1"), items.end());
        // "Old.Server.1" is not among the items found. It stays in the edit and in the connection,
        // because filling the list must not count as a change by the user.
        EXPECT_EQ(progID.currentText().toStdString(), "Old.Server.1");
        EXPECT_EQ(dynamic_cast<TOPCDAServerClient&>(*form.Selected()).GetProgID(), "Old.Server.1");
    }

    // Another computer cannot be searched here: the box says why and lists nothing.
    OPCServersDialogType(OPCServersDialogEdit(form, "HostEdit"), "plant-7");
    progID.showPopup();
    progID.hidePopup();
    // The box is cleared before the search starts, so a failed search also removes the items found
    // for the previous host.
    EXPECT_EQ(progID.count(), 0);
    // Exactly one message in the whole test: the two searches of this computer reported nothing.
    ASSERT_EQ(Messages.Shown.size(), 1u);
    EXPECT_EQ(Messages.Shown[0].Kind, TMessageKind::Error);
    EXPECT_EQ(Messages.Shown[0].Text, "Could not connect to registry on plant-7");
}

TEST_F(OPCServersDialog, TheUAPanelsModeFollowsThePolicy) {
    AddUA("Plain");
    TOPCUAServerClient& stored = AddUA("Stored");
    // Set before the dialog is made, because its constructor copies the connections. A later
    // change here would not reach the copy being edited.
    stored.FSecurePolicy = spB256;
    stored.FSecurityMode = smNone;
    TOPCDAClientsForm form(nullptr, Servers());
    form.show();
    auto& plain = dynamic_cast<TOPCUAServerClient&>(*form.Selected());
    QComboBox& policy = OPCServersDialogCombo(form, "PolicyBox");
    QComboBox& mode = OPCServersDialogCombo(form, "ModeBox");
    EXPECT_EQ(Items(policy),
              (std::vector<std::string>{"None", "Basic128Rsa15", "Basic256", "Basic256Sha256",
                                        "Aes128Sha256RsaOaep", "Aes256Sha256RsaPss", "Auto (кроме None)"}));

    // Item 2 is "Basic256". The policy was None, so the mode box held one item. It now gets two,
    // and the stored mode moves from None to Sign.
    OPCServersDialogChoose(policy, 2);
    EXPECT_EQ(plain.FSecurePolicy, spB256);
    EXPECT_EQ(plain.FSecurityMode, smSign);
    EXPECT_EQ(Items(mode), (std::vector<std::string>{"Sign", "Sign & Encrypt"}));
    EXPECT_EQ(mode.currentText().toStdString(), "Sign");
    EXPECT_TRUE(mode.isEnabled());
    OPCServersDialogChoose(mode, 1);
    EXPECT_EQ(plain.FSecurityMode, smSignAndCrypt);
    // Changing one real policy for another, here item 6 for item 2, keeps the mode already chosen.
    // Only leaving or entering the policy None changes it for this connection.
    OPCServersDialogChoose(policy, 6);
    EXPECT_EQ(plain.FSecurityMode, smSignAndCrypt);
    EXPECT_EQ(mode.currentText().toStdString(), "Sign & Encrypt");
    // Without a policy there is nothing to sign with, so the stored mode falls back to None and
    // the box offers no choice.
    OPCServersDialogChoose(policy, 0);
    EXPECT_EQ(plain.FSecurePolicy, spNone);
    EXPECT_EQ(plain.FSecurityMode, smNone);
    EXPECT_EQ(Items(mode), std::vector<std::string>{"None"});
    EXPECT_FALSE(mode.isEnabled());

    // Loaded with a policy and the mode None: "Sign & Encrypt" shows, the mode stays None until one
    // is chosen.
    SelectRow(form, 1);
    auto& loaded = dynamic_cast<TOPCUAServerClient&>(*form.Selected());
    QComboBox& loadedPolicy = OPCServersDialogCombo(form, "PolicyBox");
    QComboBox& loadedMode = OPCServersDialogCombo(form, "ModeBox");
    EXPECT_EQ(loadedPolicy.currentText().toStdString(), "Basic256");
    EXPECT_EQ(loadedMode.currentText().toStdString(), "Sign & Encrypt");
    EXPECT_TRUE(loadedMode.isEnabled());
    EXPECT_EQ(loaded.FSecurityMode, smNone);
    // The box already has two items, so a change to "Basic256Sha256" is not taken as a first
    // choice of policy and the stored None is left alone, unlike with "Plain" above.
    OPCServersDialogChoose(loadedPolicy, 3);
    EXPECT_EQ(loaded.FSecurityMode, smNone);
    OPCServersDialogChoose(loadedMode, 0);
    EXPECT_EQ(loaded.FSecurityMode, smSign);
    EXPECT_EQ(stored.FSecurityMode, smNone) << "the configuration's connection is not the one edited";
}

TEST_F(OPCServersDialog, TheUAPanelsNumbersTokensAndFiles) {
    AddUA("U");
    TOPCDAClientsForm form(nullptr, Servers());
    form.show();
    auto& server = dynamic_cast<TOPCUAServerClient&>(*form.Selected());

    // Text stays in the edit whether it is refused or not. Stored is the field's value afterwards,
    // which for a refused text is the value before it.
    struct TCase {
        const char* Edit;
        const char* Text;
        bool Refused;
        const char* Hint;  // nullptr: the conversion's own reason
        std::uint32_t Stored;
    };
    // 4294967296 is one more than a 32-bit field can hold, and "5e3" is not written as an integer.
    // After three refusals the time-out is still 5000, until 7000 is accepted.
    const TCase cases[] = {
        {"RespTimeoutEdit", "-5", true, "Допустимо только положительное число", 5000},
        {"RespTimeoutEdit", "4294967296", true, nullptr, 5000},
        {"RespTimeoutEdit", "5e3", true, nullptr, 5000},
        {"RespTimeoutEdit", "7000", false, "", 7000},
        {"SessionTimeoutEdit", "-1", true, "Допустимо только положительное число", 300000},
        {"MaxItemsPerReadEdit", "250", false, "", 250},
    };
    // Any name other than the first two reads FMaxItemsPerRead, so a case for a further edit needs
    // a branch of its own here.
    const auto value = [&](const char* edit) {
        const std::string name = edit;
        if (name == "RespTimeoutEdit") return server.FTimeout;
        if (name == "SessionTimeoutEdit") return server.FSessionTimeout;
        return server.FMaxItemsPerRead;
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Edit) + " " + c.Text);
        QLineEdit& edit = OPCServersDialogEdit(form, c.Edit);
        OPCServersDialogType(edit, c.Text);
        EXPECT_EQ(OPCServersDialogMarked(edit), c.Refused);
        // An accepted text has the hint "", which means an empty tooltip. For nullptr the wording
        // is not fixed, but some reason must be shown.
        if (c.Hint) {
            EXPECT_EQ(edit.toolTip().toStdString(), c.Hint);
        } else {
            EXPECT_FALSE(edit.toolTip().isEmpty());
        }
        EXPECT_EQ(edit.text().toStdString(), c.Text);
        EXPECT_EQ(value(c.Edit), c.Stored);
    }
    OPCServersDialogType(OPCServersDialogEdit(form, "UriEdit"), "opc.tcp://10.0.0.7:4841/");
    OPCServersDialogType(OPCServersDialogEdit(form, "SessionEdit"), "orvik");
    // A UA connection keeps its endpoint where a DA connection keeps its computer, in the host,
    // and so it appears in the same column of the list.
    EXPECT_EQ(server.GetHost(), "opc.tcp://10.0.0.7:4841/");
    EXPECT_EQ(server.FSession, "orvik");
    EXPECT_EQ(Rows(form)[0], "U|UA|opc.tcp://10.0.0.7:4841/");

    // Each pair of edits (and the file buttons) works only with its radio button.
    const char* const login[] = {"LoginEdit", "PasswordEdit"};
    const char* const certificate[] = {"CertificateEdit", "PrivateKeyEdit", "CertificateFileButton",
                                       "PrivateKeyFileButton"};
    const auto enabled = [&](const char* const* names, std::size_t count, bool on) {
        for (std::size_t i = 0; i < count; ++i)
            EXPECT_EQ(FindChild<QWidget>(form, names[i]).isEnabled(), on) << names[i];
    };
    EXPECT_EQ(OPCServersDialogEdit(form, "PasswordEdit").echoMode(), QLineEdit::Password);
    EXPECT_EQ(OPCServersDialogEdit(form, "CertificateEdit").toolTip().toStdString(),
              "Путь к файлу с сертификатом");
    EXPECT_EQ(OPCServersDialogEdit(form, "PrivateKeyEdit").toolTip().toStdString(),
              "Путь к файлу с закрытым ключем");
    // A new UA connection is anonymous, so both groups start disabled.
    enabled(login, 2, false);
    enabled(certificate, 4, false);
    FindChild<QRadioButton>(form, "LoginButton").click();
    EXPECT_EQ(server.FUserToken, utUsername);
    enabled(login, 2, true);
    enabled(certificate, 4, false);
    OPCServersDialogType(OPCServersDialogEdit(form, "LoginEdit"), "operator");
    OPCServersDialogType(OPCServersDialogEdit(form, "PasswordEdit"), "secret");
    EXPECT_EQ(server.FUserName, "operator");
    EXPECT_EQ(server.FPassword, "secret");
    // Six characters typed, six asterisks shown. text() would still return the password itself.
    EXPECT_EQ(OPCServersDialogEdit(form, "PasswordEdit").displayText().toStdString(), "******");
    FindChild<QRadioButton>(form, "CertificateButton").click();
    EXPECT_EQ(server.FUserToken, utCertificate);
    enabled(login, 2, false);
    enabled(certificate, 4, true);
    TScriptedFileDialogs files;
    // The answers are handed out in the order of the clicks below: the first goes to the
    // certificate, the second to the private key.
    files.Answers = {"/etc/orvik/client.der", "/etc/orvik/client.pem"};
    OPCServersDialogClick(form, "CertificateFileButton");
    OPCServersDialogClick(form, "PrivateKeyFileButton");
    ASSERT_EQ(files.Asked.size(), 2u);
    EXPECT_EQ(files.Asked[0].Filter, "");
    // The chosen path is put into the edit, and the edit's own change handler stores it in the
    // connection.
    EXPECT_EQ(server.FCertificate, "/etc/orvik/client.der");
    EXPECT_EQ(server.FPrivateKey, "/etc/orvik/client.pem");
    FindChild<QRadioButton>(form, "AnonimusButton").click();
    EXPECT_EQ(server.FUserToken, utAnonymous);
    enabled(certificate, 4, false);

    // Shown again, the panel is filled from the connection without writing anything back.
    SelectRow(form, 0);
    form.Panel()->ShowSettings();
    EXPECT_EQ(Text(form, "RespTimeoutEdit"), "7000");
    EXPECT_FALSE(OPCServersDialogMarked(OPCServersDialogEdit(form, "RespTimeoutEdit")));
    EXPECT_EQ(Text(form, "CertificateEdit"), "/etc/orvik/client.der");
    // Going back to anonymous changes the kind of token and leaves the login and the file paths
    // stored.
    EXPECT_EQ(server.FUserName, "operator");
}

TEST_F(OPCServersDialog, OkPutsTheEditedServersInPlaceAndCancelLeavesEveryConnectionAsItWas) {
    // Done before the main window is made, since the window's command gets its handler from the
    // binder that this call adds.
    RegisterOPCServersDialogs();
    AddDA("A", "Plant.Server.1");
    AddUA("B");
    TMainForm main;
    const auto run = [&] { main.ActionsOf(TMainCommand::OPCServers).front()->trigger(); };
    ASSERT_TRUE(main.ActionsOf(TMainCommand::OPCServers).front()->isEnabled());

    // Cancel after an edit, a delete and an addition.
    const TOPCServerClient* a = Servers().GetServer(0);
    const TOPCServerClient* b = Servers().GetServer(1);
    // Cleared first, so that the check after Cancel would notice a flag set by the command.
    main.SetConfigChanged(false);
    {
        TModalDriver driver;
        driver.Then([](QWidget& dialog) {
            OPCServersDialogType(OPCServersDialogEdit(dialog, "NameEdit"), "A2");
            SelectRow(dialog, 1);
            OPCServersDialogClick(dialog, "DeleteButton");
            // Deleting row 1 selects row 0, so this duplicates the renamed "A2".
            OPCServersDialogClick(dialog, "DublicateButton");
            OPCServersDialogClick(dialog, "CancelButton");
        });
        run();
    }
    ASSERT_EQ(Servers().GetCount(), 2u);
    EXPECT_EQ(Servers().GetServer(0), a);
    EXPECT_EQ(Servers().GetServer(1), b);
    EXPECT_EQ(a->GetName(), "A");
    EXPECT_FALSE(main.GetConfigChanged());

    // OK: the edited copies replace them, in their order, with the same identities.
    const std::string guidA = a->GetGuidString(), guidB = b->GetGuidString();
    {
        TModalDriver driver;
        driver.Then([](QWidget& dialog) {
            OPCServersDialogType(OPCServersDialogEdit(dialog, "NameEdit"), "A2");
            OPCServersDialogClick(dialog, "DublicateButton");
            OPCServersDialogClick(dialog, "OkButton");
        });
        run();
    }
    ASSERT_EQ(Servers().GetCount(), 3u);
    EXPECT_EQ(Servers().GetServer(0)->GetName(), "A2");
    EXPECT_EQ(Servers().GetServer(0)->GetGuidString(), guidA);
    EXPECT_EQ(dynamic_cast<const TOPCDAServerClient&>(*Servers().GetServer(0)).GetProgID(), "Plant.Server.1");
    EXPECT_EQ(Servers().GetServer(1)->GetGuidString(), guidB);
    // The third connection is the duplicate of "A2". Its stem "A" is free, since the first row has
    // given that name up.
    EXPECT_EQ(Servers().GetServer(2)->GetName(), "A");
    // A lookup by the old GUID finds the new object, so whatever refers to a connection by its
    // GUID still reaches it.
    EXPECT_EQ(Servers().Find(guidA), Servers().GetServer(0));
    EXPECT_TRUE(main.GetConfigChanged());
}

// A run that started while the dialog was open keeps the connections it uses.
TEST_F(OPCServersDialog, OkDuringARunAppliesNothing) {
    AddDA("A");
    const TOPCServerClient* a = Servers().GetServer(0);
    int changed = 0;
    TModalDriver driver;
    driver.Then([](QWidget& dialog) {
        OPCServersDialogType(OPCServersDialogEdit(dialog, "NameEdit"), "A2");
        // The run begins after the dialog has made its copies and before OK, which is the moment
        // at which the dialog looks at the flag.
        AppState().SetRunning(true);
        OPCServersDialogClick(dialog, "OkButton");
    });
    // The dialog closes as accepted, yet the result is false and the callback is not called,
    // because nothing was applied.
    EXPECT_FALSE(EditOPCDAServersSettings(nullptr, [&] { ++changed; }));
    EXPECT_EQ(changed, 0);
    ASSERT_EQ(Servers().GetCount(), 1u);
    EXPECT_EQ(Servers().GetServer(0), a);
    EXPECT_EQ(a->GetName(), "A");
    // The dialog's entry among the registered dialogs is gone once the command has returned.
    EXPECT_EQ(DialogsControl().GetCount(), 0);
}

}  // namespace orvik::test
