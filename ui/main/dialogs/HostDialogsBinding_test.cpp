// Every host dialog edits its object's settings through the binder: each control bound to a stored
// setting, given a value other than its own in one showing and applied by the dialog's button, leaves
// that value in the object the configuration holds, read back by the setting's name; a text a row
// refuses marks its control with the reason and leaves every setting of the object as it was. A
// dialog that wrote a member past its table, or a control left out of it, shows here.
#include <gtest/gtest.h>

#include <QDialog>
#include <QItemSelectionModel>
#include <QPushButton>
#include <QTableWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "channels/ComPort.h"
#include "channels/EthernetChannel.h"
#include "channels/EthernetServerChannel.h"
#include "channels/SNMPChannel.h"
#include "core/AppRunner.h"
#include "core/AppStateUnit.h"
#include "core/Config.h"
#include "core/SettingsUnit.h"
#include "tests/support/InProcessRun.h"
#include "tests/support/SystemdMock.h"
#include "tests/support/TestSupport.h"
#include "ui/base/testing/ModalDriver.h"
#include "ui/base/testing/ScriptedSeams.h"
#include "ui/forms/common/DeviceCommPortFormUnit.h"
#include "ui/forms/common/TablePanel.h"
#include "ui/forms/testing/BoundPanelDriver.h"
#include "ui/main/dialogs/ChannelsFormUnit.h"
#include "ui/main/dialogs/MQTTBrokersForm.h"
#include "ui/main/dialogs/OPCUASettingsForm.h"
#include "ui/main/dialogs/SettingsFormUnit.h"

namespace orvik::test {

namespace {

using THostDialogsSettings = std::map<std::string, std::string>;

// Every setting of one object by name, as its table reads it: what a refusal must leave as it was.
template <class Root>
THostDialogsSettings HostDialogsAll(const TSettingsTable<Root>& table, const Root* object) {
    THostDialogsSettings all;
    table.ForEach(
        [&](const TSettingRow& row) { all[row.Key] = table.GetText(object, row.Key).value_or("<none>"); });
    return all;
}

// One object a dialog edits: how the dialog comes to show it, the table panels it shows it on, and
// where the configuration keeps it once the dialog is done.
struct THostEdited {
    std::string Name;
    std::function<void(QWidget& dialog)> Select;  // null: the dialog shows nothing else
    std::vector<const char*> Panels;              // by object name; empty: the dialog's only panel
    std::function<std::optional<std::string>(const std::string& key)> Stored;
    std::function<THostDialogsSettings()> All;
};

struct THostDialog {
    const char* Name;
    // Puts the dialog's objects in place; the reason when the dialog cannot run here.
    std::function<std::string()> Prepare;
    // Runs the dialog's command (the modal driver acts on the dialog and ends it); whether it applied.
    std::function<bool()> Open;
    const char* Apply;  // the button that applies the dialog's changes
    bool ApplyCloses;
    std::vector<THostEdited> Edited;
    std::size_t Bound;            // the controls a user can change, over every object
    std::size_t Refused;          // the rows with a text they refuse with a reason
    std::function<void()> After;  // what else holds after the dialog applied every change
};

// The change of a bound control one object took.
struct THostGiven {
    const THostEdited* Edited;
    TBoundValue Value;
};

std::vector<TTablePanel*> HostDialogsPanels(const QWidget& dialog, const THostEdited& edited) {
    std::vector<TTablePanel*> panels;
    if (edited.Panels.empty()) panels.push_back(FindTablePanel(dialog));
    for (const char* name : edited.Panels)
        panels.push_back(dynamic_cast<TTablePanel*>(&FindChild<QWidget>(dialog, name)));
    for (TTablePanel* panel : panels) EXPECT_NE(panel, nullptr) << edited.Name;
    return panels;
}

// Ends the dialog's modal loop; one that will not go is a failure, hidden so that the test goes on.
void HostDialogsEnd(QWidget& dialog) {
    if (dialog.isVisible()) qobject_cast<QDialog*>(&dialog)->reject();
    if (!dialog.isVisible()) return;
    ADD_FAILURE() << "the dialog would not close";
    dialog.hide();
}

// Ends the dialog however its step leaves, a raised one included: a step that raised would otherwise
// leave the test waiting in the dialog's loop for good.
class THostDialogsEnder {
public:
    explicit THostDialogsEnder(QWidget& dialog) : FDialog(dialog) {}
    ~THostDialogsEnder() { HostDialogsEnd(FDialog); }
    THostDialogsEnder(const THostDialogsEnder&) = delete;
    THostDialogsEnder& operator=(const THostDialogsEnder&) = delete;

private:
    QWidget& FDialog;
};

// A channel of the configuration by name (the dialog puts copies in place on OK).
TChannel* HostDialogsChannel(const std::string& name) {
    TChannelsList& channels = Configuration()->GetChannels();
    const long index = channels.FindChannelByName(name);
    return index < 0 ? nullptr : channels.GetChannel(index);
}

// A channel's setting by name: its line settings' first, then its own.
std::optional<std::string> HostDialogsChannelText(const std::string& name, const std::string& key) {
    TChannel* channel = HostDialogsChannel(name);
    if (!channel) return std::nullopt;
    TChannelSettings& line = channel->GetEditedSettings();
    if (auto text = line.GetSettingsTable().GetText(&line, key)) return text;
    return channel->GetSettingsTable().GetText(channel, key);
}

THostDialogsSettings HostDialogsChannelAll(const std::string& name) {
    TChannel* channel = HostDialogsChannel(name);
    if (!channel) return {{"<no channel>", name}};
    TChannelSettings& line = channel->GetEditedSettings();
    THostDialogsSettings all = HostDialogsAll(line.GetSettingsTable(), &line);
    all.merge(HostDialogsAll(channel->GetSettingsTable(), channel));
    return all;
}

// The channel's row becomes the list's selection, as a click on it makes it.
void HostDialogsSelectChannel(QWidget& dialog, const std::string& name) {
    auto& list = FindChild<QTableWidget>(dialog, "ChannelsView");
    list.clearSelection();
    for (int row = 0; row < list.rowCount(); ++row)
        if (list.item(row, 0)->text().toStdString() == name)
            list.selectionModel()->select(list.model()->index(row, 0),
                                          QItemSelectionModel::Select | QItemSelectionModel::Rows);
    const TChannel* shown = dynamic_cast<TChannelsForm&>(dialog).SelectedChannel();
    if (!shown || shown->GetName() != name) throw std::runtime_error("channel " + name + " is not shown");
}

constexpr const char* SystemdManagerInterface = "org.freedesktop.systemd1.Manager";

class HostDialogs : public ::testing::Test {
protected:
    void TearDown() override {
        TChannelsForm::SetSerialPortsRoot({});
        AppState().SetRunning(false);
        CloseAppMutex();
    }

    std::vector<THostDialog> Dialogs() {
        std::vector<THostDialog> dialogs;
        dialogs.push_back(SettingsDialog());
        dialogs.push_back(BrokersDialog());
        dialogs.push_back(OPCUADialog());
        dialogs.push_back(ChannelsDialog());
        // Loads a configuration of its own: after the dialogs over the test run's objects.
        dialogs.push_back(SerialLineDialog());
        return dialogs;
    }

    // The application settings, with systemd's manager on a private bus, started on the desktop.
    THostDialog SettingsDialog() {
        THostEdited app{
            "application",
            {},
            {},
            [](const std::string& key) { return TAppSettings::Settings().GetText(&AppSettings(), key); },
            [] { return HostDialogsAll(TAppSettings::Settings(), &AppSettings()); }};
        return {"settings",
                [this]() -> std::string {
                    if (!TDbusMock::Unavailable().empty()) return TDbusMock::Unavailable();
                    Mock = std::make_unique<TSystemdMock>();
                    Bus = std::make_unique<TSavedEnv>("DBUS_SYSTEM_BUS_ADDRESS", Mock->GetAddress());
                    Mock->AddMethod(SystemdManagerInterface, "EnableUnitFiles", "asbb", "ba(sss)",
                                    "ret = (False, [])");
                    Mock->AddMethod(SystemdManagerInterface, "DisableUnitFiles", "asb", "a(sss)", "ret = []");
                    Mock->AddMethod(SystemdManagerInterface, "Reload", "", "", "");
                    SetAppMode(amGUI, 3);
                    return {};
                },
                [] {
                    EditAppSettings(nullptr);
                    return true;
                },
                "Button2",
                false,
                {app},
                // Every keyed row but the hidden channel switch.
                15,
                // A text that is no number keeps its setting silently: no row refuses with a reason.
                0,
                {}};
    }

    // One broker, TLS on so that its fields take input.
    THostDialog BrokersDialog() {
        auto broker = [this] { return Run.Config.GetMQTTBrokers().GetItem(0); };
        THostEdited edited{
            "broker",
            {},
            {},
            [broker](const std::string& key) { return TMQTTBroker::Settings().GetText(broker(), key); },
            [broker] { return HostDialogsAll(TMQTTBroker::Settings(), broker()); }};
        return {"MQTT brokers",
                [this]() -> std::string {
                    auto made = std::make_unique<TMQTTBroker>();
                    made->FName = "A";
                    made->FSSLEnable = true;
                    Run.Config.GetMQTTBrokers().AddBroker(std::move(made));
                    return {};
                },
                [] { return EditMQTTBrokersSettings(nullptr, [] {}); },
                "OkButton",
                true,
                {edited},
                // Every keyed row but the group boxes.
                20,
                // The port, the publish period and the reconnect period.
                3,
                [this] { EXPECT_EQ(Run.Config.GetMQTTBrokers().GetCount(), 1u); }};
    }

    // The server's settings with three accounts and the anonymous login off, so that the walk turns
    // it on: OK needs one login kind.
    THostDialog OPCUADialog() {
        auto server = [this] { return Run.Config.GetOPCUAServers().GetItem(0); };
        THostEdited edited{
            "OPC UA server",
            {},
            {},
            [server](const std::string& key) { return TOPCUAServer::Settings().GetText(server(), key); },
            [server] { return HostDialogsAll(TOPCUAServer::Settings(), server()); }};
        return {"OPC UA settings",
                [server]() -> std::string {
                    TOPCUAServer& entry = *server();
                    entry.FAccounts.clear();
                    for (const char* login : {"one", "two", "three"})
                        entry.AddAccount(login, std::string(login) + "-pw");
                    entry.FAnonimusEnable = false;
                    return {};
                },
                [] { return EditOPCUASettings(nullptr, nullptr); },
                "OkButton",
                true,
                {edited},
                // Three login kinds, the folder, six policies, trust, port and root name.
                13,
                // The port.
                1,
                [this, server] {
                    EXPECT_TRUE(Messages.Shown.empty());
                    // The password login went off: no account is left.
                    EXPECT_TRUE(server()->FAccounts.empty());
                }};
    }

    // A channel of each kind, each shown alone with its kind's panel, the timing and the common boxes.
    // The SNMP channel speaks version 1: the walk then chooses version 2c, which keeps the community
    // edits open (version 3's own fields are walked by the channels dialog's own test).
    THostDialog ChannelsDialog() {
        const std::pair<const char*, const char*> kinds[] = {
            {"S", "SerialPanel"}, {"K", "EthernetPanel"}, {"T", "EthernetServerPanel"}, {"V", "SNMPPanel"}};
        std::vector<THostEdited> edited;
        for (const auto& [name, panel] : kinds) {
            const std::string channel = name;
            edited.push_back(
                {channel,
                 [channel](QWidget& dialog) { HostDialogsSelectChannel(dialog, channel); },
                 {panel, "TimingPanel", "CommonPanel"},
                 [channel](const std::string& key) { return HostDialogsChannelText(channel, key); },
                 [channel] { return HostDialogsChannelAll(channel); }});
        }
        return {"channels",
                [this]() -> std::string {
                    // The machine's own ports stay out: the port list is empty.
                    TChannelsForm::SetSerialPortsRoot(MakeTempDir("sysfs"));
                    TChannelsList& channels = Run.Config.GetChannels();
                    channels.Clear();
                    auto add = [&channels](std::unique_ptr<TChannel> channel, const char* name) {
                        channel->SetName(name);
                        channels.Add(std::move(channel));
                    };
                    add(std::make_unique<TSerialChannel>(), "S");
                    add(std::make_unique<TEthernetChannel>(), "K");
                    add(std::make_unique<TEthernetServerChannel>(), "T");
                    auto snmp = std::make_unique<TSNMPChannel>();
                    snmp->FVersion = SNMP_V1;
                    add(std::move(snmp), "V");
                    return {};
                },
                [] { return EditChannels(nullptr, {}); }, "OkButton", true, edited,
                // Every channel: the time-out, delay and interval, the description and OPC access
                // (off: polling then stays on, its box greyed). Then each kind's own: the serial
                // line's ten; the client's address, port, reconnect period and disconnect switch (its
                // IPv6 and inactivity controls stand for no setting of that name); the server's five;
                // SNMP's address, port, both communities and the version.
                44,
                // The three timings of each channel, the client's port and reconnect period, the
                // server's port, inactivity, address, list and cap, SNMP's port.
                20, [] { EXPECT_EQ(Configuration()->GetChannels().GetCount(), 4u); }};
    }

    // A device on a serial line that keeps settings of its own: the dialog writes the device's.
    THostDialog SerialLineDialog() {
        // The device's name of the line setting each row edits.
        auto deviceKey = [](const std::string& key) -> std::string {
            if (key == "baud") return "baudrate";
            if (key == "bits") return "stopbits";
            return key;
        };
        THostEdited edited{"device",
                           {},
                           {},
                           [this, deviceKey](const std::string& key) {
                               return Device->GetSettingsTable().GetText(Device, deviceKey(key));
                           },
                           [this] { return HostDialogsAll(Device->GetSettingsTable(), Device); }};
        return {"serial line",
                [this]() -> std::string {
                    const std::string path = TempRoot() + "/serial.cfx";
                    WriteFile(
                        path,
                        "<root><channels><channel type=\"serial\" name=\"L\" port=\"/dev/null\" "
                        "baud=\"9600\" parity=\"1\" timeout=\"300\" interval=\"7\"/></channels><devices>"
                        "<device type=\"modbus\" name=\"D\" channel=\"L\"/></devices></root>");
                    if (!Run.Config.LoadConfig(path)) return "the configuration does not load";
                    for (std::size_t i = 0; i < Run.Config.GetDevices().GetCount(); ++i)
                        if (Run.Config.GetDevices().GetDevice(i)->GetName() == "D")
                            Device = Run.Config.GetDevices().GetDevice(i);
                    if (!Device) return "no device D";
                    Device->SetChannelUse(0, false);
                    return {};
                },
                [this] {
                    ShowDeviceCommPortForm(nullptr, *Device, 0);
                    return true;
                },
                "OkButton",
                true,
                {edited},
                // Speed, parity, stop bits, time-out and interval.
                5,
                // The time-out and the interval.
                2,
                [this] { EXPECT_FALSE(Device->GetChannelUse(0)); }};
    }

    TInProcessRun Run;
    TScriptedMessages Messages;
    std::unique_ptr<TSystemdMock> Mock;
    std::unique_ptr<TSavedEnv> Bus;
    TDevice* Device = nullptr;
};

// Texts an address or a list refuses, beyond the numbers every number row is tried with.
const std::vector<std::string> HostDialogsRefusedTexts = {"1.2.3", "10.0.0.0/99"};

}  // namespace

TEST_F(HostDialogs, EveryBoundControlOfEveryDialogReachesItsSettingByName) {
    for (const THostDialog& dialog : Dialogs()) {
        SCOPED_TRACE(dialog.Name);
        if (const std::string cannot = dialog.Prepare(); !cannot.empty()) {
            ADD_FAILURE() << "cannot run here: " << cannot;
            continue;
        }
        std::vector<THostGiven> given;
        TModalDriver driver;
        driver.Then([&](QWidget& window) {
            const THostDialogsEnder ender(window);
            for (const THostEdited& edited : dialog.Edited) {
                SCOPED_TRACE(edited.Name);
                if (edited.Select) edited.Select(window);
                for (TTablePanel* panel : HostDialogsPanels(window, edited)) {
                    if (!panel) continue;
                    for (const TBoundValue& value : ChangeEveryBoundControl(*panel))
                        given.push_back({&edited, value});
                }
            }
            FindChild<QPushButton>(window, dialog.Apply).click();
            EXPECT_EQ(window.isVisible(), !dialog.ApplyCloses) << "the dialog refused its changes";
        });
        EXPECT_TRUE(dialog.Open());
        EXPECT_EQ(given.size(), dialog.Bound);
        for (const THostGiven& g : given) {
            SCOPED_TRACE(g.Edited->Name + " " + g.Value.Name);
            EXPECT_EQ(g.Edited->Stored(g.Value.Key), g.Value.Text) << g.Value.Key;
        }
        if (dialog.After) dialog.After();
    }
}

TEST_F(HostDialogs, ARefusedTextLeavesTheSettingAsItWasAndMarksTheControl) {
    for (const THostDialog& dialog : Dialogs()) {
        SCOPED_TRACE(dialog.Name);
        if (const std::string cannot = dialog.Prepare(); !cannot.empty()) {
            ADD_FAILURE() << "cannot run here: " << cannot;
            continue;
        }
        std::size_t refused = 0;
        for (const THostEdited& edited : dialog.Edited) {
            SCOPED_TRACE(edited.Name);
            for (std::size_t p = 0; p < std::max<std::size_t>(edited.Panels.size(), 1); ++p) {
                // One fresh dialog a row, so no row's refusal hides behind another's.
                bool more = true;
                for (std::size_t i = 0; more; ++i) {
                    const THostDialogsSettings before = edited.All();
                    std::optional<std::string> reason;
                    // Only a step that reached its panel goes on to the next row.
                    more = false;
                    TModalDriver driver;
                    driver.Then([&](QWidget& window) {
                        const THostDialogsEnder ender(window);
                        if (edited.Select) edited.Select(window);
                        TTablePanel* panel = HostDialogsPanels(window, edited).at(p);
                        more = panel && i + 1 < panel->GetSource().Size();
                        if (!panel || !BoundRowOpen(*panel, i)) return;
                        SCOPED_TRACE(panel->GetSource().Look(i).Name);
                        reason = TypeRefusedText(*panel, i, HostDialogsRefusedTexts);
                        if (!reason) return;
                        QWidget& control = *panel->GetControl(i);
                        // A row written at each change marks its control at once; one written on OK, at OK.
                        if (panel->GetSource().Look(i).Apply == TApplyMode::amImmediate) {
                            EXPECT_TRUE(IsBoundMarked(control, *reason)) << control.toolTip().toStdString();
                        }
                        FindChild<QPushButton>(window, dialog.Apply).click();
                        // A row applied on OK refuses OK; the dialog stays with the control marked.
                        if (panel->GetSource().Look(i).Apply == TApplyMode::amOnOk) {
                            EXPECT_TRUE(window.isVisible());
                            EXPECT_TRUE(IsBoundMarked(control, *reason)) << control.toolTip().toStdString();
                        }
                    });
                    dialog.Open();
                    if (!reason) continue;
                    ++refused;
                    EXPECT_EQ(edited.All(), before) << *reason;
                }
            }
        }
        EXPECT_EQ(refused, dialog.Refused);
    }
}

}  // namespace orvik::test
