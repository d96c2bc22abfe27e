// The settings dialog's "Настройки программы" page on this machine: which run mode it shows chosen
// for a mode stored or never stored, with the service's unit installed or not and its instance
// running or not (systemd's manager played by python-dbusmock), and the words of the page.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/AppStateUnit.h"
#include "foundation/OSUnit.h"
#include "platform/LockFile.h"
#include "tests/support/DbusMock.h"
#include "tests/support/SystemdMock.h"
#include "tests/support/TestSupport.h"
#include "ui/base/testing/ModalDriver.h"
#include "ui/base/testing/ScriptedSeams.h"
#include "ui/main/dialogs/SettingsFormUnit.h"
#include "ui/main/window/ServiceControl.h"

namespace orvik {

namespace {
using test::FindChild;
// The unit name every case hands to the played systemd, so it has to be the one the dialog asks
// about.
constexpr const char* SettingsFormTestUnit = "OrvikService.service";
constexpr const char* SettingsFormTestManager = "org.freedesktop.systemd1.Manager";

// Plays systemd's manager on a bus of its own for each test. Bus is declared after Mock and so is
// destroyed before it, which takes the saved variable out of use while the bus it points at still
// exists.
class SettingsModes : public ::testing::Test {
protected:
    void SetUp() override {
        // An empty text means the mock can run; otherwise the text is the reason printed. The skip
        // returns from SetUp at once, so Mock and Bus stay null and the test body does not run.
        if (!test::TDbusMock::Unavailable().empty()) GTEST_SKIP() << test::TDbusMock::Unavailable();
        Mock = std::make_unique<test::TSystemdMock>();
        // The mock has to be up first, because its address is what goes into the variable that
        // D-Bus clients read to find the system bus.
        Bus = std::make_unique<test::TSavedEnv>("DBUS_SYSTEM_BUS_ADDRESS", Mock->GetAddress());
        // Takes a list of unit files and two flags, and replies with a flag and a list of changes.
        // The scripted reply is False and no changes, so an enable call succeeds without touching
        // the machine's real units.
        Mock->AddMethod(SettingsFormTestManager, "EnableUnitFiles", "asbb", "ba(sss)", "ret = (False, [])");
        Mock->AddMethod(SettingsFormTestManager, "DisableUnitFiles", "asb", "a(sss)", "ret = []");
        // Reload has neither arguments nor a reply, so an empty script is enough for it to
        // succeed.
        Mock->AddMethod(SettingsFormTestManager, "Reload", "", "", "");
    }
    // A machine never switched: no run mode stored at all.
    static void ForgetStoredMode() {
        std::error_code error;
        // With the error code passed, a failed removal does not throw, and a file that was not
        // there is no error, so the helper can be called before anything was stored.
        std::filesystem::remove(GetAppDataPath() + "/machine.keys", error);
    }

    test::TScriptedMessages Messages;
    std::unique_ptr<test::TSystemdMock> Mock;
    std::unique_ptr<test::TSavedEnv> Bus;
};

std::string SettingsFormTestText(const QWidget& form, const char* name) {
    return FindChild<QLabel>(form, name).text().toStdString();
}
}  // namespace

// Each row sets up three things independently: the stored mode, the unit and the running instance.
// The chosen radio follows the stored mode and falls back on the unit where none is stored. The
// state line follows the machine instead: the "desktop, service running" row shows a running
// service beside the chosen desktop mode.
TEST_F(SettingsModes, TheChosenModeAndTheServiceLineSayWhatThisMachineHas) {
    struct Case {
        const char* Name;
        std::optional<TAppMode> Stored;  // none: never switched
        bool Unit;
        bool Running;
        bool Service;  // the service radio chosen
        const char* State;
        bool Start, Stop;
    };
    const std::vector<Case> cases{
        // Nothing stored and nothing installed: the desktop application it runs as.
        {"never switched, no unit", std::nullopt, false, false, false, SettingsFormTexts::ServiceNotInstalled,
         false, false},
        {"never switched, unit installed", std::nullopt, true, false, true, SettingsFormTexts::ServiceStopped,
         true, false},
        {"desktop, service running", amGUI, true, true, false, SettingsFormTexts::ServiceRunning, false,
         false},
        {"service, no unit", amService, false, false, true, SettingsFormTexts::ServiceNotInstalled, false,
         false},
        {"service, running", amService, true, true, true, SettingsFormTexts::ServiceRunning, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Clears what the row before stored. Without it the rows with no stored mode would depend
        // on their place in the table.
        ForgetStoredMode();
        if (c.Stored) SetAppMode(*c.Stored, 3);
        // The unit is reported "inactive" in every row, even where the service counts as running,
        // so the running state expected below has to come from the instance lock and not from
        // systemd's answer.
        Mock->SetUnit(SettingsFormTestUnit, "inactive", c.Unit ? "loaded" : "not-found");
        // Declared inside the loop so that it ends with its row: the "service, no unit" row comes
        // right after one that held the lock and expects no running service.
        platform::TLockFile instance;
        if (c.Running) {
            ASSERT_TRUE(instance.Acquire(AppLockFilePath("orvik_service")));
        }

        // Made after the mode, the unit and the lock are in place, since the controls are checked
        // straight after show() with no refresh in between.
        TSettingsForm form;
        form.show();
        EXPECT_EQ(FindChild<QRadioButton>(form, "ServiceModeRadioButton").isChecked(), c.Service);
        EXPECT_EQ(FindChild<QRadioButton>(form, "GUIModeRadioButton").isChecked(), !c.Service);
        EXPECT_EQ(form.GetCurrentMode(), c.Service ? amService : amGUI);
        // Autostart belongs to the desktop application, so the box is open for change just when
        // that mode is the chosen one.
        EXPECT_EQ(FindChild<QCheckBox>(form, "AutoStartCheckBox").isEnabled(), !c.Service);
        EXPECT_EQ(SettingsFormTestText(form, "ServiceStateLabel"), c.State);
        // Both buttons need the service mode chosen and the unit installed; the lock then decides
        // between them. In the "desktop, service running" row both stay disabled although there is
        // an instance that could be stopped.
        EXPECT_EQ(FindChild<QPushButton>(form, "ServiceStartButton").isEnabled(), c.Start);
        EXPECT_EQ(FindChild<QPushButton>(form, "ServiceStopButton").isEnabled(), c.Stop);
    }
}

TEST_F(SettingsModes, ThePageSaysWhatTheProgramDoesHereAndApplyingTheDesktopStoresNoMode) {
    ForgetStoredMode();
    Mock->SetUnit(SettingsFormTestUnit, "inactive", "not-found");
    TSettingsForm form;
    form.show();
    // The search is limited to this page, so the texts collected below do not include those of the
    // logging and devices pages.
    QWidget& page = FindChild<QWidget>(form, "ProgramTabSheet");
    EXPECT_EQ(FindChild<QCheckBox>(page, "AutoStartCheckBox").text().toStdString(),
              "Запускать приложение при входе в сеанс рабочего стола");
    std::vector<std::string> texts;
    for (const QLabel* label : page.findChildren<QLabel*>()) texts.push_back(label->text().toStdString());
    for (const QAbstractButton* button : page.findChildren<QAbstractButton*>())
        texts.push_back(button->text().toStdString());
    // Guards the loop after it: if the page were found empty, a check over no texts would pass
    // without having looked at anything.
    EXPECT_GT(texts.size(), 8u);
    for (const std::string& text : texts) EXPECT_EQ(text.find("Windows"), std::string::npos) << text;

    // The desktop shown and kept: "Применить" switches nothing, so the machine stays never switched.
    FindChild<QPushButton>(form, "Button2").click();
    // No message box means that no field was refused and the mode step reported no error, so the
    // checks below look at an "Применить" that ran through.
    EXPECT_TRUE(Messages.Shown.empty());
    // The mode was forgotten at the start, so a value here could only have been written by
    // "Применить". Storing the desktop would turn a machine that follows its unit into one with a
    // fixed mode.
    EXPECT_EQ(ReadServiceStartMode(), std::nullopt);
    EXPECT_TRUE(FindChild<QRadioButton>(form, "GUIModeRadioButton").isChecked());
    // Looks at the calls the mock recorded: asking systemd about the unit is allowed, changing its
    // start is not.
    for (const test::TMockCall& call : Mock->GetCalls())
        EXPECT_TRUE(call.Method != "EnableUnitFiles" && call.Method != "DisableUnitFiles") << call.Method;
}

}  // namespace orvik
