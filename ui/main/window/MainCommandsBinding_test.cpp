// The main window's further commands offscreen, on a configuration whose device polls a libmodbus
// slave on 127.0.0.1: the lock, the run-mode commands on the selected device, the certificates
// dialog, the folders and documents handed to the desktop (a failed hand-over shown), the OPC
// clients' disconnect, the diagnostics program and the protocol tool windows.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTreeView>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/AppStateUnit.h"
#include "core/Config.h"
#include "core/DevicesUnit.h"
#include "core/SettingsUnit.h"
#include "core/TagsUnit.h"
#include "foundation/Dispatcher.h"
#include "foundation/OSUnit.h"
#include "foundation/ScopeGuard.h"
#include "tests/support/InProcessRun.h"
#include "tests/support/ModbusServer.h"
#include "tests/support/TestSupport.h"
#include "ui/base/DialogsControl.h"
#include "ui/base/QtDispatcher.h"
#include "ui/base/testing/ModalDriver.h"
#include "ui/base/testing/RecordingHandler.h"
#include "ui/base/testing/ScriptedSeams.h"
#include "ui/main/dialogs/SecureFormUnit.h"
#include "ui/main/dialogs/VersionFormUnit.h"
#include "ui/main/testing/MainFormFakes.h"
#include "ui/main/window/CheckVerUnit.h"
#include "ui/main/window/HostWindows.h"
#include "ui/main/window/Main.h"
#include "ui/main/window/MainCommands.h"
#include "ui/main/window/MainCommandsBinding.h"

namespace orvik {

namespace {
using namespace std::chrono_literals;
using test::FindChild;

// Dev1 polls the slave: "T5" at holding register 5 in group "G".
std::string Config(std::uint16_t port) {
    // The port is filled in at run time because the slave gets its own for each test. The channel
    // name "C" and the group name "G" must match between their declarations and their uses in the
    // device and the tag.
    return "<root><channels><channel name=\"C\" type=\"ethernet\" host=\"127.0.0.1\" port=\"" +
           std::to_string(port) +
           "\"/></channels><opcua idents=\"False\"><server port=\"0\"/></opcua><groups/><devices>"
           "<device type=\"modbus\" name=\"Dev1\" channel=\"C\" pollperiod=\"100\">"
           "<groups><group name=\"G\"/></groups>"
           "<tags><tag name=\"T5\" type=\"18\" group=\"G\" addr=\"5\" space=\"2\"/></tags></device>"
           "</devices></root>";
}

// Clears the edit first, since key clicks add to the text already there. The text goes in as key
// events, so the edit handles it as a user's typing.
void Type(QWidget& form, const char* edit, const char* text) {
    auto& line = FindChild<QLineEdit>(form, edit);
    line.clear();
    QTest::keyClicks(&line, QString::fromUtf8(text));
}

class MainCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // The slave starts before the file is written, because its port becomes part of the
        // configuration text.
        Slave.Start();
        Path = test::MakeTempDir("commands") + "/dev.cfx";
        test::WriteFile(Path, Config(Slave.GetPort()));
        ASSERT_TRUE(Run.Config.LoadConfig(Path));
        Run.Config.GetOPCUAServers().Clear();  // no OPC UA server here: tests run side by side
        // Binders reach only windows made after registration, so both calls come before any test
        // builds its TMainForm. They run again for each test in the same process and so rely on
        // repeated registration being harmless.
        RegisterHostWindows();
        RegisterMainCommands();
    }

    // Finds the device by name in the loaded configuration and returns null if it is missing,
    // which callers assert before using it.
    TDevice* Dev1() {
        for (TDevice* device : Run.Config.GetDevices())
            if (device->GetName() == "Dev1") return device;
        return nullptr;
    }
    static QAction& Action(TMainForm& form, const char* name) { return FindChild<QAction>(form, name); }

    test::TModbusServer Slave{test::TModbusServer::TMode::mTcp};
    test::TInProcessRun Run;
    test::TScriptedMessages Messages;
    test::TCountingOpc Opc;
    // Full path of the configuration file. It ends in "dev.cfx", seven characters, which tests cut
    // off to get the folder with its trailing slash.
    std::string Path;
};

// An executable file of the script in the folder.
void WriteCommandsProgram(const std::string& path, const std::string& script) {
    test::WriteFile(path, script);
    // Replaces the file's permissions with read, write and execute for the owner alone; without
    // the execute right the script could not be started as a program.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// The OPC side with the shutdown requests counted.
class TShutdownCountingOpc : public test::TCountingOpc {
public:
    // Only records the reason and does not call the base, so a test can check both how often a
    // shutdown was asked for and with which words.
    void ShutdownAll(const std::string& reason) override { Reasons.push_back(reason); }
    std::vector<std::string> Reasons;
};
}  // namespace

TEST_F(MainCommands, TheLockFollowsThePasswordAndOnlyRealChangesEnableSave) {
    // The protection is set before the window is built, so the first check of the tree's popup
    // policy sees what the constructor made of a locked configuration.
    Run.Config.SetPassword("secret");
    Run.Config.SetCrypted(true);
    Run.Config.SetLocked(true);
    TMainForm main(Opc);
    // Sets a known starting point, so a later "changed" flag can come only from the lock command.
    main.SetConfigChanged(false);
    auto lock = [&] { Action(main, "LockToolButton").trigger(); };
    // Builds a step for the password prompt. The inner lambda copies the pointer because it runs
    // after the outer call has returned; the texts are literals and stay valid.
    auto password = [](const char* text) {
        return [text](QWidget& prompt) {
            ASSERT_EQ(prompt.objectName(), "ChangePasswordForm");
            Type(prompt, "PassEdit", text);
            FindChild<QPushButton>(prompt, "OkButton").click();
        };
    };
    // Wraps a change made in the protection form and then leaves with Escape. Whatever is still in
    // force afterwards was therefore applied by the form's button, not by the way it was closed.
    auto secure = [](std::function<void(QWidget&)> change) {
        return [change](QWidget& form) {
            ASSERT_EQ(form.objectName(), "SecureForm");
            change(form);
            QTest::keyClick(&form, Qt::Key_Escape);
        };
    };
    auto unlockButton = [](QWidget& form) { FindChild<QPushButton>(form, "UnlockButton").click(); };
    // A locked configuration: the tree offers no popup.
    EXPECT_EQ(main.SystemTreeView()->contextMenuPolicy(), Qt::NoContextMenu);

    {
        // Steps are queued before the action is triggered, because the trigger is what opens the
        // dialogs. There is one step here: a wrong password must end in the message box without
        // reaching the protection form.
        test::TModalDriver driver;
        driver.Then(password("wrong"));
        lock();
    }
    ASSERT_EQ(Messages.Shown.size(), 1u);
    EXPECT_EQ(Messages.Shown[0].Caption, "Управление защитой");
    EXPECT_EQ(Messages.Shown[0].Text, "Неверный пароль.");
    EXPECT_TRUE(Run.Config.GetLocked());

    // Unlocking alone changes nothing to save; the tree's popup comes back at once.
    {
        // Two steps in the order the dialogs appear: the prompt takes the right password, then the
        // protection form opens.
        test::TModalDriver driver;
        driver.Then(password("secret"));
        driver.Then(secure(unlockButton));
        lock();
    }
    EXPECT_FALSE(Run.Config.GetLocked());
    EXPECT_FALSE(main.GetConfigChanged());
    EXPECT_EQ(main.SystemTreeView()->contextMenuPolicy(), Qt::CustomContextMenu);
    EXPECT_TRUE(Action(main, "CertificatesOPCUAMenuItem").isEnabled());

    // Unlocked: no password asked. Locking again takes the popup and the items away.
    {
        test::TModalDriver driver;
        // One step, because an unlocked configuration goes straight to the protection form. The
        // same "UnlockButton" now locks, so it works as a toggle.
        driver.Then(secure(unlockButton));
        lock();
    }
    EXPECT_TRUE(Run.Config.GetLocked());
    EXPECT_FALSE(main.GetConfigChanged());
    EXPECT_EQ(main.SystemTreeView()->contextMenuPolicy(), Qt::NoContextMenu);
    EXPECT_FALSE(Action(main, "CertificatesOPCUAMenuItem").isEnabled());

    // A new password is a change.
    {
        test::TModalDriver driver;
        // The configuration was locked again in the block above, so the old password is asked for
        // once more before it can be replaced.
        driver.Then(password("secret"));
        driver.Then(secure([](QWidget& form) {
            Type(form, "PasswordEdit1", "other");
            Type(form, "PasswordEdit2", "other");
            FindChild<QPushButton>(form, "ChangePasswordButton").click();
        }));
        lock();
    }
    EXPECT_TRUE(main.GetConfigChanged());
    EXPECT_TRUE(Run.Config.CheckPassword("other"));
    // Still the single box from the wrong password: unlocking, locking and changing the password
    // showed no messages.
    EXPECT_EQ(Messages.Shown.size(), 1u);
}

// Runs real polling against the slave. Each command is checked by its log record, which names
// Dev1, and stopping and resuming also by the device's enable tag.
TEST_F(MainCommands, PollNowAndStopPollingActOnTheSelectedDeviceDuringARun) {
    TMainForm main(Opc);
    TDevice* dev1 = Dev1();
    ASSERT_NE(dev1, nullptr);
    main.StartCommand();
    ASSERT_TRUE(AppState().GetRunning());
    // Showing the device makes it the selected one, which the command handlers read through
    // GetSelectedDevice.
    main.ShowDeviceSettings(dev1);
    // The enable tag turns true some time after the start, so the test waits for it, for up to 60
    // seconds, before giving any command.
    ASSERT_TRUE(test::WaitUntil([&] { return TagBool(dev1->GetEnableTag()); }, 60s));

    auto& update = FindChild<QPushButton>(main, "UpdateButton");
    EXPECT_FALSE(update.isHidden());
    // This goes through the button's own clicked connection made in the binder, not through the
    // PollNow command; both end in PollDevice.
    update.click();
    EXPECT_TRUE(Run.Capture->WaitFor("Команда от пользователя на внеочередной опрос устройства - Dev1"));

    // One action serves both directions, and its text tells which one comes next: stop while the
    // device is polled, start once it is stopped.
    QAction& poll = Action(main, "ChangeDevicePollContextMenuItem");
    EXPECT_EQ(poll.text().toStdString(), "Остановить опрос устройства");
    poll.trigger();
    EXPECT_TRUE(Run.Capture->WaitFor("Останов опроса устройства \"Dev1\" по команде из интерфейса"));
    ASSERT_TRUE(test::WaitUntil([&] { return !TagBool(dev1->GetEnableTag()); }, 60s));
    // The device is shown again after the tag has turned false, so the action's text is read from
    // a refreshed window and not from the state before the stop.
    main.ShowDeviceSettings(dev1);
    EXPECT_EQ(poll.text().toStdString(), "Запустить опрос устройства");
    poll.trigger();
    EXPECT_TRUE(Run.Capture->WaitFor("Запуск опроса устройства \"Dev1\" по команде из интерфейса"));
    EXPECT_TRUE(test::WaitUntil([&] { return TagBool(dev1->GetEnableTag()); }, 60s));
    // The run is ended while the window and the slave still exist, since both are destroyed only
    // after this point.
    main.StopCommand();
}

// Follows a hand write all the way: the action opens the value dialog, WriteTagValue passes the
// value to the device, and the slave's register shows whether it arrived.
TEST_F(MainCommands, WriteToTagAsksTheValueDialogAndTheDeviceWritesWhatItGives) {
    TMainForm main(Opc);
    TDevice* dev1 = Dev1();
    ASSERT_NE(dev1, nullptr);
    main.StartCommand();
    ASSERT_TRUE(AppState().GetRunning());
    main.ShowDeviceSettings(dev1);
    ASSERT_TRUE(test::WaitUntil([&] { return TagBool(dev1->GetEnableTag()); }, 60s));
    auto* rows = qobject_cast<QTreeView*>(main.EditRegsView());
    ASSERT_NE(rows, nullptr);
    // T5 is the only tag of Dev1, so it is row 0. Making that row current is what lets
    // GetSelectedTag return it.
    rows->setCurrentIndex(rows->model()->index(0, 0));
    TTag* t5 = main.GetSelectedTag();
    ASSERT_NE(t5, nullptr);
    ASSERT_EQ(t5->GetName(), "T5");
    // The device talks to the slave: a write now reaches it.
    ASSERT_TRUE(test::WaitUntil([&] { return (t5->GetQuality() & 0xC0) == 0xC0; }, 60s));
    QAction& write = Action(main, "WriteTagPopupItem");
    EXPECT_EQ(write.text().toStdString(), "Записать в тег");

    // Builds a step that checks the dialog belongs to T5, types the text and accepts it with
    // "BitBtn1".
    auto typed = [](const char* text) {
        return [text](QWidget& form) {
            ASSERT_EQ(form.objectName(), "ValueForm");
            EXPECT_EQ(form.windowTitle().toStdString(), "Ввод данных");
            EXPECT_EQ(FindChild<QLabel>(form, "ValNameLabel").text().toStdString(), "T5");
            Type(form, "ValEdit", text);
            FindChild<QPushButton>(form, "BitBtn1").click();
        };
    };
    {
        test::TModalDriver driver;
        driver.Then(typed("42"));
        write.trigger();
    }
    EXPECT_TRUE(Run.Capture->WaitFor("Ручная запись значения 42 в тег Dev1.G.T5"));
    // The value typed as "42" must turn up in holding register 5, the address of T5 in the
    // configuration. The write is carried out after the action returns, hence the wait.
    EXPECT_TRUE(test::WaitUntil([&] { return Slave.GetRegister(5) == 42; }, 60s));
    EXPECT_TRUE(Messages.Shown.empty());

    // A text that is no number for the UInt16 tag: shown with the window's caption and the box's line
    // break, logged as one record, both saying why in Russian.
    {
        test::TModalDriver driver;
        driver.Then(typed("abc"));
        write.trigger();
    }
    // The two parts are kept separate because they are joined differently: by "\n\r" in the
    // message box and by a space in the log, where the record has to stay on one line.
    const std::string failure = "Не удалось записать значение \"abc\" в устройство!";
    const std::string reason = "Ошибка: значение \"abc\" — не число";
    ASSERT_EQ(Messages.Shown.size(), 1u);
    EXPECT_EQ(Messages.Shown[0].Kind, test::TMessageKind::Error);
    EXPECT_EQ(Messages.Shown[0].Caption, main.windowTitle().toStdString());
    EXPECT_EQ(Messages.Shown[0].Text, failure + "\n\r" + reason);
    EXPECT_TRUE(Run.Capture->WaitFor(failure + " " + reason));
    // Counts the record as well as waiting for it, so a failure logged twice would be noticed.
    EXPECT_EQ(Run.Capture->CountLine(failure + " " + reason), 1u);
    // The register keeps the 42 of the accepted write, so the refused text did not overwrite it.
    EXPECT_EQ(Slave.GetRegister(5), 42);
    main.StopCommand();
}

// Covers a dialog that is counted in DialogsControl while open, and the two folder commands, whose
// targets are recorded instead of opened.
TEST_F(MainCommands, TheCertificatesDialogRunsRegisteredAndTheFolderCommandOpensTheFilesFolder) {
    TMainForm main(Opc);
    {
        test::TModalDriver driver;
        driver.Then([](QWidget& form) {
            EXPECT_EQ(form.objectName(), "CeritificateForm");
            // The dialog is the only one registered while it is open; the count must fall back to
            // 0 once it is closed.
            EXPECT_EQ(DialogsControl().GetCount(), 1);
            QTest::keyClick(&form, Qt::Key_Escape);
        });
        Action(main, "CertificatesOPCUAMenuItem").trigger();
    }
    EXPECT_EQ(DialogsControl().GetCount(), 0);

    // Created after the dialog part and alive to the end of the test, so both folder commands
    // below hand their paths to it.
    test::TRecordingHandler desktop;
    Action(main, "OpenContainingConfigFolder").trigger();
    Action(main, "OpenAppDirMenuItem").trigger();
    // The order of the list is the order of the triggers. For a path such as "/tmp/x/dev.cfx",
    // cutting seven characters gives "/tmp/x/", so the configuration's folder is expected with its
    // slash.
    EXPECT_EQ(desktop.Opened, (std::vector<std::string>{Path.substr(0, Path.size() - 7), GetAppDataPath()}));
    EXPECT_TRUE(Messages.Shown.empty());
}

// Whatever is handed to the desktop, a launcher that is missing or fails is told: what could not be
// opened and why, under the window's caption.
TEST_F(MainCommands, AFailedHandOverToTheDesktopNamesWhatWasNotOpenedAndWhy) {
    // Failures are reported through the main dispatcher. The guard is declared after the
    // dispatcher and so runs before its destruction, which keeps the global pointer from outliving
    // the object.
    TQtDispatcher dispatcher;
    SetMainDispatcher(&dispatcher);
    const TScopeGuard unset([] { SetMainDispatcher(nullptr); });
    // The spaces in the folder's name are deliberate test data: the help file's path must come
    // through the launch and into the message in one piece.
    const std::string program = test::MakeTempDir("program with help");
    test::WriteFile(program + "/Orvik.pdf", "%PDF-1.4\n");
    SetProgramFolder(program);
    const TScopeGuard unsetProgram([] { SetProgramFolder(""); });
    TMainForm main(Opc);
    const std::string caption = main.windowTitle().toStdString();
    const std::string page = "https://orvik.example/download";
    // A child of the main window, yet a local declared after it. It is destroyed first and
    // detaches from its parent, so the parent does not delete it a second time.
    TVersionForm about(&main);
    about.show();
    // Turns an action's name into a command to be run later. The name is copied into the closure,
    // while the window is held by reference and outlives the table.
    auto trigger = [&](const char* name) { return [&main, name] { Action(main, name).trigger(); }; };
    // One way of handing something to the desktop: how to set it off, what the warning must name
    // as not opened, and which window's caption it must carry.
    struct Command {
        const char* Name;
        std::function<void()> Run;
        std::string What;
        std::string Caption;
    };
    const Command commands[] = {
        {"working folder", trigger("OpenAppDirMenuItem"), GetAppDataPath(), caption},
        {"configuration folder", trigger("OpenContainingConfigFolder"), Path.substr(0, Path.size() - 7),
         caption},
        {"help", trigger("HelpMenuItem"), program + "/Orvik.pdf", caption},
        {"download",
         [&] {
             // The notice goes out of scope when this command returns, before the wait in the loop
             // below, so a warning that arrives later has to do without it.
             TCheckVer notice(&main, page);
             notice.show();
             FindChild<QPushButton>(notice, "Button1").click();
         },
         page, "OPC сервер"},
        {"about window's contact",
         [&] { QTest::mouseClick(&FindChild<QLabel>(about, "Label3"), Qt::LeftButton); },
         "mailto:support@orvik.example", about.windowTitle().toStdString()},
    };
    struct Launcher {
        const char* Name;
        std::optional<std::string> Script;  // none: no "xdg-open" anywhere in PATH
        std::string Reason;
    };
    const Launcher launchers[] = {
        {"none", std::nullopt, "не найдена программа xdg-open"},
        {"exits 1", "#!/bin/sh\nexit 1\n",
         "программа xdg-open завершилась с кодом 1 (ошибка в командной строке)"},
    };
    // Runs each of the five commands under both launchers, ten runs in all, and expects the same
    // sentence with the launcher's own reason at the end.
    for (const Launcher& launcher : launchers) {
        const std::string folder = test::MakeTempDir(std::string("launcher ") + launcher.Name);
        if (launcher.Script) WriteCommandsProgram(folder + "/xdg-open", *launcher.Script);
        // PATH holds nothing but this folder, so an xdg-open installed on the machine cannot be
        // found. The script still runs because it names /bin/sh by its full path.
        test::TSavedEnv path("PATH", folder);
        for (const Command& command : commands) {
            SCOPED_TRACE(std::string(launcher.Name) + ", " + command.Name);
            // Emptied before each run, so the count of one below belongs to this command alone.
            Messages.Shown.clear();
            command.Run();
            // The launcher's failure may be known only after the command has returned. qWaitFor
            // keeps processing events meanwhile, which lets the report get through; its limit is
            // 60000 ms.
            ASSERT_TRUE(QTest::qWaitFor([&] { return !Messages.Shown.empty(); }, 60000));
            ASSERT_EQ(Messages.Shown.size(), 1u);
            EXPECT_EQ(Messages.Shown[0].Kind, test::TMessageKind::Warning);
            EXPECT_EQ(Messages.Shown[0].Caption, command.Caption);
            // For the help command without a launcher this reads: Не удалось открыть
            // "<program>/Orvik.pdf": не найдена программа xdg-open.
            EXPECT_EQ(Messages.Shown[0].Text,
                      "Не удалось открыть \"" + command.What + "\": " + launcher.Reason);
        }
    }
}

// The other commands of the menus that could do nothing say so: the OPC clients' disconnect with no
// client, the diagnostics program missing or not runnable, the configuration's folder before the
// configuration has a file.
TEST_F(MainCommands, CommandsThatFindNothingToActOnSaySo) {
    // Used instead of the fixture's Opc because the shutdown requests have to be seen. It is
    // declared before the window, which refers to it, and so outlives it.
    TShutdownCountingOpc opc;
    TMainForm main(opc);
    const std::string caption = main.windowTitle().toStdString();
    QAction& disconnect = Action(main, "DisconnectFromClientsMenu");
    // The item stays enabled with no client connected; otherwise the trigger would do nothing and
    // the message could not appear.
    ASSERT_TRUE(disconnect.isEnabled());
    disconnect.trigger();
    ASSERT_EQ(Messages.Shown.size(), 1u);
    EXPECT_EQ(Messages.Shown[0].Kind, test::TMessageKind::Information);
    EXPECT_EQ(Messages.Shown[0].Caption, caption);
    EXPECT_EQ(Messages.Shown[0].Text, "Нет подключённых клиентов OPC DA.");
    EXPECT_TRUE(opc.Reasons.empty());
    // A client connected: it is asked to shut down, and nothing is said.
    opc.Count = 1;
    disconnect.trigger();
    EXPECT_EQ(opc.Reasons, std::vector<std::string>{"User Closed Application"});
    // The count has not moved from the first box, so a disconnect that has a client to act on
    // shows no message.
    EXPECT_EQ(Messages.Shown.size(), 1u);

    const std::string program = test::MakeTempDir("program without diagnostics");
    SetProgramFolder(program);
    const TScopeGuard unsetProgram([] { SetProgramFolder(""); });
    QAction& diagnostics = Action(main, "AppDiagItem");
    // Triggered twice for two different failures: first the folder has no such file, then the file
    // exists but was written without the execute right that WriteCommandsProgram gives.
    diagnostics.trigger();
    test::WriteFile(program + "/diagnostics", "not a program");
    diagnostics.trigger();
    // Boxes are not cleared in this test, so they are checked by position: 0 is the disconnect, 1
    // the missing program, 2 the one that does not start, and 3 the folder command below.
    ASSERT_EQ(Messages.Shown.size(), 3u);
    EXPECT_EQ(Messages.Shown[1].Kind, test::TMessageKind::Warning);
    EXPECT_EQ(Messages.Shown[1].Caption, caption);
    EXPECT_EQ(Messages.Shown[1].Text, "Программа диагностики \"" + program + "/diagnostics\" не найдена!");
    EXPECT_EQ(Messages.Shown[2].Text,
              "Не удалось запустить программу диагностики \"" + program + "/diagnostics\"!");

    // Would catch a folder that was opened after all. An empty list together with one new box
    // shows that OpenCurrentConfigFolder took only its message branch.
    test::TRecordingHandler desktop;
    Run.Config.SetConfigPath("");
    Action(main, "OpenContainingConfigFolder").trigger();
    EXPECT_TRUE(desktop.Opened.empty());
    ASSERT_EQ(Messages.Shown.size(), 4u);
    EXPECT_EQ(Messages.Shown[3].Kind, test::TMessageKind::Information);
    EXPECT_EQ(Messages.Shown[3].Caption, caption);
    EXPECT_EQ(Messages.Shown[3].Text, "Конфигурация ещё не сохранена в файл.");
}

TEST_F(MainCommands, TheUtilityWindowsOpenUnregisteredFromTheHiddenMenu) {
    // The menu item's text and the window's title are held separately because they can differ:
    // "Протокол Cryopump Systems" in the menu opens a window titled "Cryopump Systems".
    struct Case {
        const char* item;
        const char* caption;
        const char* form;
        const char* title;
    };
    TMainForm main(Opc);
    // The menu is hidden, but its actions exist and can be triggered directly, which is how the
    // loop below reaches the windows.
    EXPECT_FALSE(FindChild<QMenu>(main, "UtilsMenuItem").menuAction()->isVisible());
    for (const Case& c : {
             Case{"OwenUtilsMenuItem", "Протокол Овен", "OwenUtilsForm", "Протокол Овен"},
             Case{"IEC61107UtilsMenuItem", "Протокол МЭК 61107", "IEC61107UtilsForm", "Протокол МЭК 61170"},
             Case{"CryoUtilsMenuItem", "Протокол Cryopump Systems", "CryoUtilsForm", "Cryopump Systems"},
         }) {
        SCOPED_TRACE(c.item);
        QAction& item = Action(main, c.item);
        EXPECT_EQ(item.text().toStdString(), c.caption);
        // A new driver for each window, with a single step. The step may capture the loop's locals
        // by reference because it runs inside the trigger below.
        test::TModalDriver driver;
        driver.Then([&](QWidget& form) {
            EXPECT_EQ(form.objectName(), c.form);
            EXPECT_EQ(form.windowTitle().toStdString(), c.title);
            EXPECT_EQ(form.parentWidget(), &main);
            // Unlike the certificates dialog, which counts as 1 while open, these windows leave
            // DialogsControl at 0.
            EXPECT_EQ(DialogsControl().GetCount(), 0);
            // Closes the window, so that the trigger can return and the next case can start.
            QTest::keyClick(&form, Qt::Key_Escape);
        });
        item.trigger();
    }
}

}  // namespace orvik
