// The host's windows offscreen: the settings dialog (with systemd played by python-dbusmock), the
// progress window, the serial-port dialog, the protection dialog, the recent files in "Файл" and the
// about window.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/printf.h>

#include "channels/ComPort.h"
#include "core/AppRunner.h"
#include "core/AppStateUnit.h"
#include "core/Config.h"
#include "core/ConfigFiles.h"
#include "core/SettingsUnit.h"
#include "foundation/CryptUnit.h"
#include "foundation/Dispatcher.h"
#include "foundation/OSUnit.h"
#include "platform/Systemd.h"
#include "sources/AppDevices.h"
#include "tests/support/InProcessRun.h"
#include "tests/support/SystemdMock.h"
#include "tests/support/TestSupport.h"
#include "ui/base/QtDispatcher.h"
#include "ui/base/testing/ModalDriver.h"
#include "ui/base/testing/ScriptedSeams.h"
#include "ui/forms/common/DeviceCommPortFormUnit.h"
#include "ui/forms/common/TablePanel.h"
#include "ui/forms/testing/BoundPanelDriver.h"
#include "ui/main/dialogs/ProgressFormUnit.h"
#include "ui/main/dialogs/SecureFormUnit.h"
#include "ui/main/dialogs/SettingsFormUnit.h"
#include "ui/main/dialogs/VersionFormUnit.h"
#include "ui/main/testing/MainFormFakes.h"
#include "ui/main/window/HostWindows.h"
#include "ui/main/window/Main.h"
#include "ui/main/window/RecentFilesMenu.h"
#include "ui/main/window/ServiceControl.h"

namespace orvik {

namespace {
using namespace std::chrono_literals;
using test::FindChild;
// The tests hand this name to the mock and compare it with the arguments of the recorded systemd
// calls, so it has to equal the unit name the dialog itself uses.
constexpr const char* Unit = "OrvikService.service";
constexpr const char* SystemdManager = "org.freedesktop.systemd1.Manager";

// Typing goes through key events, so an edit's validator and its textEdited signal take part,
// which setText would bypass. The edit is cleared first because the keys insert at the cursor; an
// empty text therefore leaves the edit empty.
void HostFormsType(QLineEdit& edit, const char* text) {
    edit.clear();
    QTest::keyClicks(&edit, QString::fromUtf8(text));
}

// The dialog on a fresh data folder, with systemd's manager on a private bus.
class SettingsDialog : public ::testing::Test {
protected:
    // The order matters: the mock must run before its address can go into the environment, and the
    // manager's methods must exist before anything under test calls them.
    void SetUp() override {
        // The skip returns from SetUp with Mock and Bus still null. TearDown runs even then, so it
        // must not touch either of them.
        if (!test::TDbusMock::Unavailable().empty()) GTEST_SKIP() << test::TDbusMock::Unavailable();
        Mock = std::make_unique<test::TSystemdMock>();
        Bus = std::make_unique<test::TSavedEnv>("DBUS_SYSTEM_BUS_ADDRESS", Mock->GetAddress());
        // The last argument is Python that the mock runs for each call, with `ret` as the reply.
        // Here it answers that there is no install information and that no links changed, which is
        // enough for a successful call.
        Mock->AddMethod(SystemdManager, "EnableUnitFiles", "asbb", "ba(sss)", "ret = (False, [])");
        Mock->AddMethod(SystemdManager, "DisableUnitFiles", "asb", "a(sss)", "ret = []");
        Mock->AddMethod(SystemdManager, "Reload", "", "", "");
        // A machine never switched reads as the service: these tests start on the desktop.
        SetAppMode(amGUI, 3);
    }
    // The wait limit and the application lock belong to the process, not to the fixture. The start
    // test shortens the one and takes the other, and without this both would leak into the next
    // test.
    void TearDown() override {
        TServiceControl::SetWaitLimit(ServiceWaitLimit);
        CloseAppMutex();
    }

    // Reads the file anew on each call, so a test sees what was really written to disk and not
    // what the settings object holds in memory.
    std::string SettingsFile() { return test::ReadFile(GetSettingsFilePath()); }

    // Members are destroyed in reverse order: first the saved environment, then the mock it points
    // to, then the messages, and the run last. Keep Bus below Mock when adding members.
    test::TInProcessRun Run;
    test::TScriptedMessages Messages;
    std::unique_ptr<test::TSystemdMock> Mock;
    std::unique_ptr<test::TSavedEnv> Bus;
};
}  // namespace

TEST_F(SettingsDialog, TheRefreshPeriodIsSavedAndTheMainWindowsTimerFollowsIt) {
    RegisterHostWindows();
    test::TNoOpcClients opc;
    TMainForm main(opc);
    test::TModalDriver driver;
    // The script is queued before the command is triggered, because trigger() stays inside the
    // dialog's modal loop until the dialog closes. Button2 writes the settings, and Esc then ends
    // the loop so that the checks below can run.
    driver.Then([](QWidget& modal) {
        ASSERT_EQ(modal.windowTitle().toStdString(), SettingsFormTexts::Caption);
        HostFormsType(FindChild<QLineEdit>(modal, "UpdatePeriodEdit"), "250");
        FindChild<QPushButton>(modal, "Button2").click();
        QTest::keyClick(&modal, Qt::Key_Escape);
    });
    const auto actions = main.ActionsOf(TMainCommand::AppSettings);
    ASSERT_FALSE(actions.empty());
    ASSERT_TRUE(actions.front()->isEnabled());
    actions.front()->trigger();
    // Both effects are checked: the value on disk for the next start, and the interval of the
    // timer in the main window that is already open.
    EXPECT_NE(SettingsFile().find("<updateperiod>250</updateperiod>"), std::string::npos) << SettingsFile();
    EXPECT_EQ(main.findChild<QTimer*>("UpdateRegsTimer")->interval(), 250);
}

// One bad field must not block the rest. "abc" leaves the log size at 1, while the quota, the
// check box and the combo box changed in the same go all reach the file.
TEST_F(SettingsDialog, ANumberThatDoesNotParseKeepsItsValueAndTheOtherKeysAreSaved) {
    TSettingsForm form;
    form.show();
    HostFormsType(FindChild<QLineEdit>(form, "LogsSizeEdit"), "abc");
    HostFormsType(FindChild<QLineEdit>(form, "DiskQuotaEdit"), "7");
    FindChild<QCheckBox>(form, "SaveMQTTBox").setChecked(true);
    FindChild<QComboBox>(form, "FailActionComboBox").setCurrentIndex(2);
    FindChild<QPushButton>(form, "Button2").click();
    EXPECT_EQ(AppSettings().MaxLogSize, 1);
    const std::string file = SettingsFile();
    // A ticked box is stored as -1, not 1. The log size and the update period are in the list as
    // values that stay put: the first was refused, the second was not edited.
    for (const char* element :
         {"<maxlogsize>1</maxlogsize>", "<diskquota>7</diskquota>", "<savemqtt>-1</savemqtt>",
          "<failaction>2</failaction>", "<updateperiod>500</updateperiod>"})
        EXPECT_NE(file.find(element), std::string::npos) << element << "\n" << file;
    // The controls show what holds now.
    EXPECT_EQ(FindChild<QLineEdit>(form, "LogsSizeEdit").text(), "1");
}

TEST_F(SettingsDialog, ALogSizeBelowOneMegabyteIsRefusedAsATextThatIsNoNumber) {
    TSettingsForm form;
    form.show();
    auto& size = FindChild<QLineEdit>(form, "LogsSizeEdit");
    struct Case {
        const char* typed;
        std::int64_t kept;
    };
    // The cases share one form and build on each other. "0", "-3" and "abc" keep the initial 1;
    // "2" is then stored, so the final "0" must keep 2. That shows a refused text falls back to
    // the last value held and not to a fixed default.
    for (const Case& c : {Case{"0", 1}, Case{"-3", 1}, Case{"abc", 1}, Case{"2", 2}, Case{"0", 2}}) {
        SCOPED_TRACE(c.typed);
        HostFormsType(size, c.typed);
        FindChild<QPushButton>(form, "Button2").click();
        EXPECT_EQ(AppSettings().MaxLogSize, c.kept);
        EXPECT_NE(SettingsFile().find(fmt::format("<maxlogsize>{}</maxlogsize>", c.kept)), std::string::npos)
            << SettingsFile();
        // The edit shows what holds.
        EXPECT_EQ(size.text().toStdString(), std::to_string(c.kept));
    }
}

// Each bound control reaching its setting by name is the host dialogs' table test's; here the rule
// of this dialog alone.
TEST_F(SettingsDialog, ATextThatIsNoNumberLeavesEveryNumberAsItWasAndShowsWhatHolds) {
    TSettingsForm form;
    form.show();
    TTablePanel& panel = form.GetPanel();
    TFieldSource& source = panel.GetSource();
    const TSettingsTable<TAppSettings>& settings = TAppSettings::Settings();
    TAppSettings& app = AppSettings();
    // The dialog refuses no number with a reason: a text that is no number keeps the setting silently
    // (a log size below one megabyte counts as one), and "Применить" still writes the rest.
    int numbers = 0;
    // Walks the panel's own bindings instead of a list of names, so a number edit added to the
    // dialog later is covered without a change here. Controls that are not line edits, or have no
    // setting behind them, are passed over.
    for (std::size_t i = 0; i < source.Size(); ++i) {
        auto* edit = qobject_cast<QLineEdit*>(panel.GetControl(i));
        if (!edit || !source.Setting(i)) continue;
        ++numbers;
        const std::string key = source.Setting(i)->Key;
        SCOPED_TRACE(key);
        EXPECT_FALSE(test::TypeRefusedText(panel, i));
        // The value is read as text through the settings table, by the same key the control is
        // bound to, so one comparison serves every numeric type.
        const std::optional<std::string> before = settings.GetText(&app, key);
        // The second text is all digits but lies above 4294967295, the largest 32-bit value. It
        // has to be treated just like "abc", neither cut down nor wrapped round to some other
        // number.
        for (const char* text : {"abc", "99999999999"}) {
            // setText skips any validator on the edit, so the text surely arrives and it is the
            // parsing on apply that gets tested.
            edit->setText(QString::fromUtf8(text));
            FindChild<QPushButton>(form, "Button2").click();
            EXPECT_EQ(settings.GetText(&app, key), before) << text;
            EXPECT_EQ(edit->text().toStdString(), before.value_or("")) << text;
        }
    }
    // Guards against a loop that checks nothing: were the bindings lost, all the checks above
    // would pass unseen. Adding or removing a number edit in the dialog means changing this count.
    EXPECT_EQ(numbers, 3);
}

TEST_F(SettingsDialog, LogsOffDisablesTheirControlsAndHiddenControlsStayHidden) {
    TSettingsForm form;
    form.show();
    auto& logs = FindChild<QCheckBox>(form, "EnableLogsBox");
    ASSERT_TRUE(logs.isChecked());
    const std::vector<const char*> governed{
        "LogsSizeEdit", "DiskQuotaEdit",       "SaveDataBox",  "DisableWriteTagInfoCheckBox",
        "SaveMQTTBox",  "SaveMQTTExtendedBox", "SaveOPCDABox", "SaveOPCUABox"};
    // The box starts ticked, so the first click turns logging off and the second turns it on
    // again. Going both ways shows that the controls come back as well as go grey.
    for (bool on : {false, true}) {
        logs.click();
        ASSERT_EQ(logs.isChecked(), on);
        for (const char* name : governed) EXPECT_EQ(FindChild<QWidget>(form, name).isEnabled(), on) << name;
    }
    // Checked after the toggling on purpose: switching the logs back on must not revive controls
    // that the dialog keeps hidden.
    EXPECT_FALSE(FindChild<QCheckBox>(form, "EnableChannelSwitchBox").isVisible());
    EXPECT_FALSE(FindChild<QCheckBox>(form, "EnableChannelSwitchBox").isEnabled());
    // isVisibleTo asks whether the control would show along with the form, so the answer does not
    // hang on the form's own visibility.
    EXPECT_FALSE(FindChild<QComboBox>(form, "WineRootMapComboBox").isVisibleTo(&form));
}

TEST_F(SettingsDialog, TheServiceModeDropsTheAutostartEntryAndEnablesTheUnit) {
    // An autostart entry is planted first. Otherwise its absence after the switch would prove
    // nothing.
    SetAutorun(true, MainFormTexts::AutoRunName, "/opt/orvik/orvik");
    ASSERT_TRUE(GetAutoRun(MainFormTexts::AutoRunName));
    Mock->SetUnit(Unit, "inactive");
    TSettingsForm form;
    form.show();
    auto& autorun = FindChild<QCheckBox>(form, "AutoStartCheckBox");
    EXPECT_TRUE(autorun.isChecked());
    EXPECT_TRUE(autorun.isEnabled());
    // Desktop mode: the service's buttons cannot act.
    EXPECT_FALSE(FindChild<QPushButton>(form, "ServiceStartButton").isEnabled());

    // The click by itself unticks autostart and changes which controls are enabled. The stored
    // side of the switch is checked further down, after Button2.
    FindChild<QRadioButton>(form, "ServiceModeRadioButton").click();
    EXPECT_FALSE(autorun.isChecked());
    EXPECT_FALSE(autorun.isEnabled());
    EXPECT_FALSE(FindChild<QLineEdit>(form, "UpdatePeriodEdit").isEnabled());
    auto& startMode = FindChild<QComboBox>(form, "StartModeComboBox");
    EXPECT_TRUE(startMode.isEnabled());
    // The desktop mode left the start manual; the service is to start with the machine.
    EXPECT_EQ(startMode.currentText().toStdString(), SettingsFormTexts::StartManual);
    // The first item stands for the stored start value 2 and the second for 3: SetUp stored 3 and
    // the box showed the manual text, and the check after applying expects "2".
    startMode.setCurrentIndex(0);

    // Drops what SetUp and the opening of the dialog may have sent, so the log below holds the
    // calls made by applying.
    Mock->ClearCalls();
    FindChild<QPushButton>(form, "Button2").click();
    EXPECT_TRUE(Messages.Shown.empty());
    EXPECT_FALSE(GetAutoRun(MainFormTexts::AutoRunName));
    EXPECT_EQ(MachineKeys().ReadString(ServiceControlTexts::ServiceKey, "Start"), "2");
    EXPECT_TRUE(GetAppModeInfo());
    EXPECT_EQ(form.GetCurrentMode(), amService);
    // The call is searched for by method name because applying may also query or reload the
    // manager, and the test does not fix the order of those calls.
    const auto calls = Mock->GetCalls();
    const auto enable = std::find_if(calls.begin(), calls.end(), [](const test::TMockCall& call) {
        return call.Method == "EnableUnitFiles";
    });
    ASSERT_NE(enable, calls.end()) << Mock->GetLog();
    // The mock logs a list argument as one bracketed string, so the unit list appears as
    // "[OrvikService.service]".
    EXPECT_EQ(enable->Args.at(0), std::string("[") + Unit + "]");
    // In service mode with the service stopped only "Старт" acts.
    EXPECT_TRUE(FindChild<QPushButton>(form, "ServiceStartButton").isEnabled());
    EXPECT_FALSE(FindChild<QPushButton>(form, "ServiceStopButton").isEnabled());
}

TEST_F(SettingsDialog, AModeSwitchThatSystemdRefusesIsShown) {
    // Registering the method again replaces the successful reply from SetUp, so this one call
    // fails with a D-Bus error while the rest of the manager still answers.
    Mock->AddMethod(SystemdManager, "EnableUnitFiles", "asbb", "ba(sss)",
                    "raise dbus.exceptions.DBusException('Access denied', "
                    "name='org.freedesktop.DBus.Error.AccessDenied')");
    TSettingsForm form;
    form.show();
    FindChild<QRadioButton>(form, "ServiceModeRadioButton").click();
    FindChild<QPushButton>(form, "Button2").click();
    ASSERT_EQ(Messages.Shown.size(), 1u);
    EXPECT_EQ(Messages.Shown[0].Kind, test::TMessageKind::Error);
    // rfind with position 0 is a starts-with test. Formatting the message with an empty argument
    // yields its fixed opening, and the reason given by systemd is looked for separately below.
    EXPECT_EQ(Messages.Shown[0].Text.rfind(fmt::sprintf(SettingsFormTexts::ModeError, ""), 0), 0u)
        << Messages.Shown[0].Text;
    EXPECT_NE(Messages.Shown[0].Text.find("Access denied"), std::string::npos);
}

TEST_F(SettingsDialog, StartWaitsForTheServiceAndAServiceThatNeverComesGivesTheTimeOut) {
    // With 300 as the last argument a start does bring the unit to "active". The second half
    // passes -1 instead, and then the unit does not get there within the wait limit.
    Mock->SetUnit(Unit, "inactive", "loaded", 300);
    SetAppMode(amService, 3);
    // The lock is taken beforehand, as a running desktop program would hold it. Without that,
    // finding it held after the start would not show that it had been taken back.
    ASSERT_TRUE(CreateAppMutex());
    TSettingsForm form;
    form.show();
    EXPECT_EQ(FindChild<QComboBox>(form, "StartModeComboBox").currentIndex(), 1);
    auto& start = FindChild<QPushButton>(form, "ServiceStartButton");
    ASSERT_TRUE(start.isEnabled());
    Mock->ClearCalls();
    // click() runs the handler to its end, including the wait for the service, so the checks can
    // follow directly with no pumping of events.
    start.click();
    EXPECT_TRUE(Messages.Shown.empty());
    const auto calls = Mock->UnitCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_TRUE(std::find(calls.begin(), calls.end(), test::TMockCall{"StartUnit", {Unit, "replace"}}) !=
                calls.end())
        << Mock->GetLog();
    {
        // Asks for the state over a connection of its own, so the result does not rest on what the
        // dialog believes. The && order counts: LoadUnit fills in the path that GetUnitText needs.
        platform::TSystemdManager systemd;
        std::string path, state;
        ASSERT_TRUE(systemd.Open() && systemd.LoadUnit(Unit, &path) &&
                    systemd.GetUnitText(path, "ActiveState", &state));
        EXPECT_EQ(state, "active");
    }
    // The desktop lock was let go for the start and is held again.
    EXPECT_TRUE(GetAppMutexHeld());

    Mock->SetUnit(Unit, "inactive", "loaded", -1);
    // One second keeps the failing wait short. The same number is expected as the second argument
    // of the time-out message, so change both together. TearDown puts the usual limit back.
    TServiceControl::SetWaitLimit(1s);
    start.click();
    ASSERT_EQ(Messages.Shown.size(), 1u);
    EXPECT_EQ(Messages.Shown[0].Kind, test::TMessageKind::Error);
    EXPECT_EQ(Messages.Shown[0].Text, fmt::sprintf(ServiceDeviceTexts::PendingTooLong, Unit, 1));
    // The failing path has to take the lock back too, or a second desktop copy could start beside
    // this one.
    EXPECT_TRUE(GetAppMutexHeld());
    EXPECT_TRUE(start.isEnabled());
}

// No unit is registered in the mock here. Although 3 is stored, the box shows automatic, unlike
// the start test, where the same 3 with a unit present selects the second item.
TEST_F(SettingsDialog, AMissingUnitReadsAsAutomaticWithNeitherButton) {
    SetAppMode(amService, 3);
    TSettingsForm form;
    form.show();
    EXPECT_TRUE(FindChild<QRadioButton>(form, "ServiceModeRadioButton").isChecked());
    EXPECT_EQ(FindChild<QComboBox>(form, "StartModeComboBox").currentText().toStdString(),
              SettingsFormTexts::StartAuto);
    EXPECT_FALSE(FindChild<QPushButton>(form, "ServiceStartButton").isEnabled());
    EXPECT_FALSE(FindChild<QPushButton>(form, "ServiceStopButton").isEnabled());
}

// ---- progress window ----

namespace {
// Resets the process-wide state the window depends on: the application settings, the service flag
// and the main dispatcher, through which work from other threads reaches the GUI thread.
class ProgressWindow : public ::testing::Test {
protected:
    void SetUp() override {
        AppSettings().Reset();
        SetMainDispatcher(&Dispatcher);
    }
    void TearDown() override {
        // The window is closed while the dispatcher is still set. The global pointer is then
        // cleared before the Dispatcher member is destroyed, so it does not dangle between tests.
        CloseStatusWindow();
        SetMainDispatcher(nullptr);
        SetIsService(false);
        AppSettings().Reset();
    }
    TQtDispatcher Dispatcher;
};
}  // namespace

TEST_F(ProgressWindow, AWorkersStepsMoveTheBarAndTheWindowRefusesToClose) {
    ShowStatusWindow("Чтение конфигурации", 10);
    ASSERT_TRUE(IsStatusWindowOpen());
    TProgressForm* window = StatusWindow();
    EXPECT_EQ(window->windowTitle().toStdString(), ProgressFormTexts::Caption);
    EXPECT_EQ(window->StatusLabel().text().toStdString(), "Чтение конфигурации");
    EXPECT_TRUE(GetProgressWindowOpen());

    // Written by the worker and read by the main thread while it pumps, hence atomic.
    std::atomic<bool> done{false};
    std::thread worker([&] {
        for (int i = 0; i < 10; ++i) ProgressNextStep();
        done = true;
    });
    // The main thread keeps handling events while the worker counts, because widgets may be
    // changed only on the GUI thread. Joining straight away would block the very thread that has
    // to move the bar. The limit stops a stuck worker from holding this wait for ever.
    EXPECT_TRUE(Dispatcher.WaitPumping([&] { return done.load(); }, 30s));
    worker.join();
    EXPECT_EQ(window->Gauge().value(), 10);
    EXPECT_EQ(window->Gauge().maximum(), 10);

    // close() and Esc reach a dialog by different routes, the close event and the key handling, so
    // each is tried. CloseStatusWindow at the end is what takes the window away.
    window->close();
    QTest::keyClick(window, Qt::Key_Escape);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(IsStatusWindowOpen());

    // A second show keeps the window and counts afresh.
    ShowStatusWindow("Сохранение", 5);
    // The same window object is used again, so the pointer taken earlier stays valid. The count
    // restarts at 0 of 5 instead of going on from 10.
    EXPECT_EQ(StatusWindow(), window);
    EXPECT_EQ(window->Gauge().value(), 0);
    ProgressNextStep();
    EXPECT_EQ(window->Gauge().value(), 1);
    EXPECT_EQ(window->Gauge().maximum(), 5);

    CloseStatusWindow();
    EXPECT_FALSE(IsStatusWindowOpen());
    EXPECT_FALSE(GetProgressWindowOpen());
}

TEST_F(ProgressWindow, NothingIsShownInTheServiceOrWhenStartedByCom) {
    for (bool service : {false, true}) {
        SetIsService(service);
        // Each pass sets exactly one of the two conditions: started by COM without the service,
        // then the service without COM. Either must be enough on its own to suppress the window.
        AppSettings().StartedByCOM = !service;
        ShowStatusWindow("Чтение конфигурации", 10);
        EXPECT_FALSE(IsStatusWindowOpen()) << service;
        // Long operations report progress without asking whether a window exists, so a step or an
        // update with none open must do nothing and must not create one.
        ProgressNextStep();
        UpdateStatusWindow("x", 3);
        EXPECT_FALSE(IsStatusWindowOpen()) << service;
    }
}

// ---- serial-port dialog ----

namespace {
class SerialPortDialog : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string path = test::TempRoot() + "/serial.cfx";
        test::WriteFile(
            path,
            "<root><channels><channel type=\"serial\" name=\"L\" port=\"/dev/null\" baud=\"9600\" "
            "parity=\"1\" timeout=\"300\" interval=\"7\"/></channels><devices><device type=\"modbus\" "
            "name=\"D\" channel=\"L\"/></devices></root>");
        ASSERT_TRUE(Run.Config.LoadConfig(path));
        // The device is found by name and not by index, so other devices in the configuration do
        // not matter.
        for (std::size_t i = 0; i < Run.Config.GetDevices().GetCount(); ++i)
            if (Run.Config.GetDevices().GetDevice(i)->GetName() == "D")
                Device = Run.Config.GetDevices().GetDevice(i);
        ASSERT_NE(Device, nullptr);
        // The cast gives null for any other kind of channel, and the assertion in SetUp then keeps
        // the test body from running.
        Channel = dynamic_cast<TSerialChannel*>(Device->GetChannel(0));
        ASSERT_NE(Channel, nullptr);
    }
    test::TInProcessRun Run;
    // Both pointers are borrowed from Run's configuration. They must not be deleted here, and
    // loading another configuration would leave them stale.
    TDevice* Device = nullptr;
    TSerialChannel* Channel = nullptr;
};
}  // namespace

TEST_F(SerialPortDialog, TheBoxDecidesWhoseSettingsTheDialogWrites) {
    struct Case {
        const char* name;
        bool useBefore;
        bool useAfter;
        const char* speed;    // nullptr: left as shown
        const char* timeout;  // nullptr: left as shown
    };
    // The channel is not reset between cases. The first leaves it at 19200 baud with the device's
    // time-out of 150, and the second copies those values into the device's own settings. The
    // third types 4800 and "1x": the speed is taken and the time-out stays at 150.
    for (const Case& c : std::vector<Case>{
             {"own settings, then the channel's at 19200", false, true, "19200", nullptr},
             {"the channel's, then own ones equal to them", true, false, nullptr, nullptr},
             {"a time-out that does not parse keeps the old one", false, false, "4800", "1x"},
         }) {
        SCOPED_TRACE(c.name);
        Device->SetChannelUse(0, c.useBefore);
        // The own settings are put back for each case, with values unlike the 9600, 300 and 7 the
        // channel was loaded with, so that in the first case a mix-up of the two sources shows.
        TComPortSettings own;
        own.FBaudRate = 2400;
        own.FTimeout = 150;
        own.FInterval = 3;
        Device->GetOwnConnSettings(0).Assign(own);
        const TComPortSettings channelBefore = ChannelComSettings(Channel);
        // The time-out expected at the end is the one the dialog opened with, whichever side is
        // written. In the first case the device's 150 therefore replaces the channel's 300.
        const std::uint32_t timeoutBefore = c.useBefore ? channelBefore.FTimeout : own.FTimeout;
        std::vector<bool> portControls;
        test::TModalDriver driver;
        driver.Then([&](QWidget& modal) {
            auto& use = FindChild<QCheckBox>(modal, "UseChannelCheckBox");
            ASSERT_EQ(use.isChecked(), c.useBefore);
            portControls.push_back(FindChild<QComboBox>(modal, "SpeedBox").isEnabled());
            // click() toggles, so it is sent only when the box has to change.
            if (use.isChecked() != c.useAfter) use.click();
            portControls.push_back(FindChild<QComboBox>(modal, "SpeedBox").isEnabled());
            // setCurrentText works on a disabled box as well. The first case relies on it: once
            // the channel's settings are in use, the speed box is grey, as the second entry of
            // portControls shows.
            if (c.speed) FindChild<QComboBox>(modal, "SpeedBox").setCurrentText(c.speed);
            if (c.timeout) HostFormsType(FindChild<QLineEdit>(modal, "TimeoutEdit"), c.timeout);
            FindChild<QPushButton>(modal, "OkButton").click();
        });
        ShowDeviceCommPortForm(nullptr, *Device, 0);
        EXPECT_EQ(portControls, (std::vector<bool>{!c.useBefore, !c.useAfter}));
        EXPECT_EQ(Device->GetChannelUse(0), c.useAfter);
        // Picks the side the dialog should have written: the channel when the box ends up ticked,
        // otherwise the device's own settings.
        const TComPortSettings written =
            c.useAfter ? ChannelComSettings(Channel) : Device->GetOwnConnSettings(0);
        if (c.speed) {
            EXPECT_EQ(written.FBaudRate, std::stoul(c.speed));
        }
        EXPECT_EQ(written.FTimeout, timeoutBefore);
        if (c.useBefore && !c.useAfter) {
            EXPECT_TRUE(Device->GetOwnConnSettings(0).Compare(channelBefore));
        }
        // With own settings in use, the channel must stay untouched, since other devices may share
        // it.
        if (!c.useAfter) {
            EXPECT_TRUE(ChannelComSettings(Channel).Compare(channelBefore));
        }
    }
}

// A refused time-out holds OK; Esc or the close box after it end the dialog as Cancel, nothing taken.
TEST_F(SerialPortDialog, EscOrTheCloseBoxAfterARefusedOkEndsTheDialogAsCancel) {
    for (const bool closeBox : {false, true}) {
        SCOPED_TRACE(closeBox ? "the close box" : "Esc");
        Device->SetChannelUse(0, false);
        TComPortSettings own;
        own.FBaudRate = 2400;
        own.FTimeout = 150;
        Device->GetOwnConnSettings(0).Assign(own);
        test::TModalDriver driver;
        driver.Then([&](QWidget& modal) {
            FindChild<QComboBox>(modal, "SpeedBox").setCurrentText("19200");
            // "0" is a number but a refused one, so OK leaves the dialog open. This differs from
            // "1x" in the test above, which does not parse and quietly gives way to the old value.
            HostFormsType(FindChild<QLineEdit>(modal, "TimeoutEdit"), "0");
            FindChild<QPushButton>(modal, "OkButton").click();
            ASSERT_TRUE(modal.isVisible()) << "the time-out was taken";
            if (closeBox)
                modal.close();
            else
                QTest::keyClick(&modal, Qt::Key_Escape);
            EXPECT_FALSE(modal.isVisible());
        });
        ShowDeviceCommPortForm(nullptr, *Device, 0);
        // The speed was changed to 19200 before the refused OK, so comparing the whole structure
        // shows that a valid edit is dropped along with the bad one.
        EXPECT_TRUE(Device->GetOwnConnSettings(0).Compare(own));
    }
}

TEST(SerialPortDialogShow, ARateOutsideTheListShows9600AndUnknownCodesTheFirstItem) {
    TDeviceCommPortForm form;
    // The settings are filled in before show(), and the controls are read after it. 31250 is not
    // in the speed list and shows as 9600, parity 7 falls back to the first item, while 2 stop
    // bits are known and show as "2".
    form.Settings().FBaudRate = 31250;
    form.Settings().FParity = 7;
    form.Settings().FStopBits = 2;
    form.show();
    EXPECT_EQ(FindChild<QComboBox>(form, "SpeedBox").currentText(), "9600");
    EXPECT_EQ(FindChild<QComboBox>(form, "ParityBox").currentIndex(), 0);
    EXPECT_EQ(FindChild<QComboBox>(form, "StopBitsBox").currentText(), "2");
    EXPECT_EQ(FindChild<QComboBox>(form, "SpeedBox").count(), 15);
}

// ---- protection ----

namespace {
class Protection : public ::testing::Test {
protected:
    test::TInProcessRun Run;
    test::TScriptedMessages Messages;

    // Protection has to be switched on first, since the password fields and the button are
    // disabled until then.
    void ChangePassword(TSecureForm& form, const char* first, const char* second) {
        HostFormsType(FindChild<QLineEdit>(form, "PasswordEdit1"), first);
        HostFormsType(FindChild<QLineEdit>(form, "PasswordEdit2"), second);
        FindChild<QPushButton>(form, "ChangePasswordButton").click();
    }
    // This click toggles, so it turns protection on only from an unticked box. With no password
    // set it also raises an information message, which callers have to count or clear.
    void TurnOn(TSecureForm& form) { FindChild<QCheckBox>(form, "EnableSecurityBox").click(); }
};
}  // namespace

TEST_F(Protection, APasswordIsSetOnlyWhenBothFieldsHoldTheSameText) {
    struct Case {
        const char* first;
        const char* second;
        const char* error;
    };
    TSecureForm form(Run.Config);
    form.show();
    TurnOn(form);
    Messages.Shown.clear();
    // The third case fixes the order of the checks: an empty first field is reported as an empty
    // password even though the two fields also differ.
    for (const Case& c :
         {Case{"a", "b", SecureFormTexts::PasswordsDiffer}, Case{"", "", SecureFormTexts::EmptyPassword},
          Case{"", "x", SecureFormTexts::EmptyPassword}}) {
        SCOPED_TRACE(std::string(c.first) + "/" + c.second);
        ChangePassword(form, c.first, c.second);
        ASSERT_EQ(Messages.Shown.size(), 1u);
        EXPECT_EQ(Messages.Shown[0].Kind, test::TMessageKind::Error);
        EXPECT_EQ(Messages.Shown[0].Caption, SecureFormTexts::Caption);
        EXPECT_EQ(Messages.Shown[0].Text, c.error);
        EXPECT_FALSE(Run.Config.GetCrypted());
        EXPECT_FALSE(Run.Config.HasPassword());
        Messages.Shown.clear();
    }
    ChangePassword(form, "secret", "secret");
    EXPECT_TRUE(Messages.Shown.empty());
    // Setting a password turns encryption on but does not lock the configuration, so whoever has
    // just set it can go on working.
    EXPECT_TRUE(Run.Config.GetCrypted());
    EXPECT_FALSE(Run.Config.GetLocked());
    EXPECT_TRUE(Run.Config.CheckPassword("secret"));

    // The file keeps only the salted hash.
    const std::string path = test::TempRoot() + "/secret.cfx";
    ASSERT_TRUE(Run.Config.SaveConfig(path));
    EXPECT_EQ(test::ReadFile(path).find("secret"), std::string::npos);
    // The saved file is encrypted, so it is decrypted with the configuration's key to look at the
    // attributes themselves: no "password", and a "passwordhash" that the original text matches.
    const TCipherKey key = GetConfigCipherKey();
    const auto doc = Decrypt(path, key.First, key.Second);
    ASSERT_TRUE(doc);
    const TXmlNode root = doc->child("root");
    EXPECT_FALSE(root.attribute("password"));
    EXPECT_TRUE(CheckPasswordHash("secret", root.attribute("passwordhash").value()));
}

TEST_F(Protection, TurningProtectionOffAsksAndOnlyYesClearsIt) {
    // The configuration is prepared before the form is built, because the form takes the initial
    // state of its boxes from it.
    Run.Config.SetPassword("secret");
    Run.Config.SetCrypted(true);
    Run.Config.SetConfigProtected(true);
    TSecureForm form(Run.Config);
    form.show();
    auto& enable = FindChild<QCheckBox>(form, "EnableSecurityBox");
    auto& viewLock = FindChild<QCheckBox>(form, "ConfigProtectionCheckBox");
    ASSERT_TRUE(enable.isChecked());
    ASSERT_TRUE(viewLock.isChecked());

    // One question only: putting the box back raises no second one.
    Messages.Answers = {TAnswer::No};
    // The click unticks the box, the answer No makes the form tick it again, and that second
    // change must not be taken for another request. A count of one message proves it.
    enable.click();
    ASSERT_EQ(Messages.Shown.size(), 1u);
    EXPECT_EQ(Messages.Shown[0].Text, SecureFormTexts::TurnOffQuestion);
    EXPECT_TRUE(enable.isChecked());
    EXPECT_TRUE(Run.Config.GetCrypted());
    EXPECT_TRUE(Run.Config.CheckPassword("secret"));

    Messages.Answers = {TAnswer::Yes};
    enable.click();
    // Shown was not cleared after the first question, so two means one question for each click.
    EXPECT_EQ(Messages.Shown.size(), 2u);
    EXPECT_FALSE(enable.isChecked());
    // Yes clears everything that hangs on protection at once: encryption, the lock, the view
    // protection and the password. The dependent box is unticked and disabled to match.
    EXPECT_FALSE(Run.Config.GetCrypted());
    EXPECT_FALSE(Run.Config.GetLocked());
    EXPECT_FALSE(Run.Config.GetConfigProtected());
    EXPECT_FALSE(Run.Config.HasPassword());
    EXPECT_FALSE(viewLock.isChecked());
    EXPECT_FALSE(viewLock.isEnabled());
}

// With a password taken, the question is the test above's; without one it is asked all the same.
TEST_F(Protection, TurningOffProtectionThatNeverTookAPasswordStillAsks) {
    TSecureForm form(Run.Config);
    form.show();
    auto& enable = FindChild<QCheckBox>(form, "EnableSecurityBox");
    TurnOn(form);
    ASSERT_EQ(Messages.Shown.size(), 1u);
    EXPECT_EQ(Messages.Shown[0].Text, SecureFormTexts::OnlyAfterChange);
    Messages.Shown.clear();
    // The earlier message was only information. This answer is for the question that follows,
    // which is asked even though there is no password to lose.
    Messages.Answers = {TAnswer::No};
    enable.click();
    ASSERT_EQ(Messages.Shown.size(), 1u);
    EXPECT_EQ(Messages.Shown[0].Kind, test::TMessageKind::Question);
    EXPECT_EQ(Messages.Shown[0].Text, SecureFormTexts::TurnOffQuestion);
    EXPECT_TRUE(enable.isChecked());
    EXPECT_TRUE(FindChild<QWidget>(form, "ChangePasswordButton").isEnabled());
    Messages.Answers = {TAnswer::Yes};
    enable.click();
    EXPECT_EQ(Messages.Shown.size(), 2u);
    EXPECT_FALSE(enable.isChecked());
    EXPECT_FALSE(FindChild<QWidget>(form, "ChangePasswordButton").isEnabled());
    // Ticking the box alone did not turn encryption on, so it is still off after both clicks.
    EXPECT_FALSE(Run.Config.GetCrypted());
}

TEST_F(Protection, PasswordControlsWaitForTheBoxAndTheUnlockButtonTogglesTheLock) {
    const std::vector<const char*> controls{"PasswordEdit1", "PasswordEdit2", "ChangePasswordButton",
                                            "UnlockButton", "ConfigProtectionCheckBox"};
    {
        TSecureForm form(Run.Config);
        form.show();
        for (const char* name : controls) EXPECT_FALSE(FindChild<QWidget>(form, name).isEnabled()) << name;
        TurnOn(form);
        ASSERT_EQ(Messages.Shown.size(), 1u);
        EXPECT_EQ(Messages.Shown[0].Kind, test::TMessageKind::Information);
        EXPECT_EQ(Messages.Shown[0].Text, SecureFormTexts::OnlyAfterChange);
        for (const char* name :
             {"PasswordEdit1", "PasswordEdit2", "ChangePasswordButton", "ConfigProtectionCheckBox"})
            EXPECT_TRUE(FindChild<QWidget>(form, name).isEnabled()) << name;
        // No password yet: nothing to lock.
        EXPECT_FALSE(FindChild<QPushButton>(form, "UnlockButton").isEnabled());
        EXPECT_FALSE(Run.Config.GetCrypted());
        EXPECT_EQ(FindChild<QLineEdit>(form, "PasswordEdit1").echoMode(), QLineEdit::Password);
    }
    // The first form is gone by now, as its scope has closed, and the second form reads this
    // locked state when it is built.
    Run.Config.SetPassword("secret");
    Run.Config.SetCrypted(true);
    Run.Config.SetLocked(true);
    TSecureForm form(Run.Config);
    form.show();
    auto& unlock = FindChild<QPushButton>(form, "UnlockButton");
    // The caption names what a click will do, not the present state: a locked configuration offers
    // to unlock. Each click changes the configuration at once, with no OK to confirm it.
    EXPECT_EQ(unlock.text().toStdString(), SecureFormTexts::Unlock);
    unlock.click();
    EXPECT_FALSE(Run.Config.GetLocked());
    EXPECT_EQ(unlock.text().toStdString(), SecureFormTexts::Lock);
    unlock.click();
    EXPECT_TRUE(Run.Config.GetLocked());
    EXPECT_EQ(FindChild<QCheckBox>(form, "ConfigProtectionCheckBox").toolTip().toStdString(),
              SecureFormTexts::ConfigProtectionHint);
}

TEST_F(Protection, TheCommandAsksTheHashedPasswordFirstAndMarksAChange) {
    RegisterHostWindows();
    Run.Config.SetPassword("secret");
    Run.Config.SetCrypted(true);
    Run.Config.SetLocked(true);
    test::TNoOpcClients opc;
    TMainForm main(opc);
    // Clears the mark so that finding it set at the end can be put down to the protection dialog.
    main.SetConfigChanged(false);
    auto run = [&] { main.ActionsOf(TMainCommand::Lock).front()->trigger(); };

    {
        test::TModalDriver driver;
        // One scripted step is enough here: a wrong password ends the command with a message, and
        // the protection dialog does not follow.
        driver.Then([](QWidget& prompt) {
            HostFormsType(FindChild<QLineEdit>(prompt, "PassEdit"), "wrong");
            FindChild<QPushButton>(prompt, "OkButton").click();
        });
        run();
    }
    ASSERT_EQ(Messages.Shown.size(), 1u);
    EXPECT_EQ(Messages.Shown[0].Text, SecureFormTexts::WrongPassword);

    test::TModalDriver driver;
    // The steps answer the modal windows in the order they open: first the password prompt, then
    // the protection dialog, whose object name is checked before it is used.
    driver.Then([](QWidget& prompt) {
        HostFormsType(FindChild<QLineEdit>(prompt, "PassEdit"), "secret");
        FindChild<QPushButton>(prompt, "OkButton").click();
    });
    driver.Then([](QWidget& secure) {
        ASSERT_EQ(secure.objectName(), "SecureForm");
        FindChild<QPushButton>(secure, "UnlockButton").click();
        FindChild<QCheckBox>(secure, "ConfigProtectionCheckBox").click();
        QTest::keyClick(&secure, Qt::Key_Escape);
    });
    run();
    // Both changes made in the dialog hold although it was left with Esc, since they were applied
    // on the click. The main window must then mark the configuration as changed.
    EXPECT_FALSE(Run.Config.GetLocked());
    EXPECT_TRUE(Run.Config.GetConfigProtected());
    EXPECT_TRUE(main.GetConfigChanged());
}

// ---- recent files and about ----

TEST(RecentFilesMenu, FileEndsWithTheFiveNewestEntriesAndAClickOpensOne) {
    QMenu menu;
    menu.addAction(QString::fromUtf8("Выход"));
    std::vector<std::string> opened;
    // The entries go below the actions already in the menu, so "Выход" stays at index 0 and the
    // recent files start at index 1.
    TRecentFilesMenu recent(menu, [&](const std::string& path) { opened.push_back(path); });
    recent.Files().LoadRecentFile();
    for (const char* file : {"/d/1.cfx", "/d/2.cfx", "/d/R&D.cfx", "/d/4.cfx", "/d/5.cfx", "/d/6.cfx"})
        recent.Files().AddRecentFile(file);
    const QList<QAction*> actions = menu.actions();
    ASSERT_EQ(actions.size(), 6);
    EXPECT_EQ(actions[0]->text().toStdString(), "Выход");
    // Newest first, and with six files added the oldest, "/d/1.cfx", drops out. Qt reads a single
    // & in an action's text as a mnemonic, so the menu text doubles it.
    const std::vector<std::string> shown{"/d/6.cfx", "/d/5.cfx", "/d/4.cfx", "/d/R&&D.cfx", "/d/2.cfx"};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(actions[i + 1]->text().toStdString(), shown[static_cast<std::size_t>(i)]);
        // The action carries its zero-based place in the list, one less than its place in this
        // menu.
        EXPECT_EQ(actions[i + 1]->data().toInt(), i);
    }
    // Menu index 4 carries list index 3, which is the fourth newest file. The callback gets the
    // real path with a single &, not the doubled menu text.
    actions[4]->trigger();
    EXPECT_EQ(opened, std::vector<std::string>{"/d/R&D.cfx"});
    // The stored names count from 1, "file1" to "file5", unlike the zero-based numbers in the
    // actions.
    for (int i = 1; i <= 5; ++i)
        EXPECT_TRUE(UserKeys().ReadString(RecentFilesTexts::Key, "file" + std::to_string(i))) << i;
}

TEST(AboutWindow, TheCaptionIsTheProductNameAndTheLabelTheVersion) {
    struct Case {
        TVersionFacts facts;
        std::string caption, label;
    };
    // The second case passes empty facts, as for a program with no version information: both the
    // caption and the label must then show their fallback texts.
    for (const Case& c : std::vector<Case>{
             {ProgramVersionFacts(), "Orvik сервер", std::string("Версия продукта: ") + ORVIK_VERSION},
             {TVersionFacts{}, VersionFormTexts::DefaultCaption, VersionFormTexts::UnknownVersion},
         }) {
        TVersionForm form(nullptr, c.facts);
        EXPECT_EQ(form.windowTitle().toStdString(), c.caption);
        EXPECT_EQ(FindChild<QLabel>(form, "Label1").text().toStdString(), c.label);
        // The picture has to load in both cases, as it does not depend on the version facts.
        EXPECT_FALSE(FindChild<QLabel>(form, "Image1").pixmap().isNull());
    }
}

}  // namespace orvik
