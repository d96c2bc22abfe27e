// The program started in the test's own process as main starts it (the desktop shape offscreen): each
// failure of the core reaches the desktop user in one box with its reason, a service shows none and
// logs each once, a failed save keeps the configuration's file, and every seam the core calls is set
// by the start itself. Nothing here sets a hook or a seam: the boxes and file dialogs are Qt's own,
// answered by a timer that looks at the modal window.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/Program.h"
#include "channels/ExecuteThreadUnit.h"
#include "com/ComClasses.h"
#include "core/AppRunner.h"
#include "core/AppStateUnit.h"
#include "core/Config.h"
#include "core/ConfigFiles.h"
#include "core/DeviceImportCSVUnit.h"
#include "core/DevicesListUnit.h"
#include "core/MQTTBrokerSettings.h"
#include "core/SettingsUnit.h"
#include "core/TagHooks.h"
#include "core/TasksPoolHooks.h"
#include "foundation/Dispatcher.h"
#include "foundation/OSUnit.h"
#include "foundation/XmlUnit.h"
#include "sources/OPCUAClientItemUnit.h"
#include "tests/support/OpcClientKit.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitUntil.h"
#include "ui/main/window/Main.h"

namespace orvik {

namespace {
using namespace std::chrono_literals;
constexpr auto Limit = 60s;

constexpr const char* SaveFailed = "Не удалось сохранить конфигурацию! Ошибка: ";
constexpr const char* OpenFailed = "Не удалось открыть конфигурацию. Ошибка: ";
constexpr const char* CannotCreateCSV = "Не удалось создать файл: ";
constexpr const char* ImportSummary = "При импорте настроек возникли ошибки.";

struct TShownBox {
    QMessageBox::Icon Icon;
    std::string Caption, Text;
};

// Lives on the program's main thread. Every box shown is noted and closed as Esc would close it;
// every file dialog gets the next answer typed into its name field, or is cancelled without one.
class TModalAnswers {
public:
    TModalAnswers() {
        QObject::connect(&FTimer, &QTimer::timeout, [this] { Look(); });
        FTimer.start(5);
    }
    std::vector<TShownBox> Boxes;
    std::deque<std::string> Files;
    std::vector<std::string> Unexpected;

private:
    void Look() {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible()) return;
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            Boxes.push_back({box->icon(), box->windowTitle().toStdString(), box->text().toStdString()});
            if (QAbstractButton* button = box->escapeButton() ? box->escapeButton() : box->buttons().value(0))
                button->click();
            return;
        }
        if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
            if (Files.empty()) {
                Unexpected.push_back("file dialog \"" + dialog->windowTitle().toStdString() + "\"");
                dialog->reject();
                return;
            }
            dialog->findChild<QLineEdit*>("fileNameEdit")->setText(QString::fromStdString(Files.front()));
            Files.pop_front();
            static_cast<QDialog*>(dialog)->accept();  // its own accept, which checks the name
            return;
        }
        Unexpected.push_back(modal->metaObject()->className());
        modal->close();
    }
    QTimer FTimer;
};

std::string PathPanel(TMainForm& window) {
    return window.findChild<QLabel*>("PathPanel")->text().toStdString();
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// Every seam of the core and the layers below that the program's start has to fill, and whether only
// the desktop shape fills it.
struct TSeam {
    const char* Name;
    std::function<bool()> Set;
    bool DesktopOnly = false;
};
const std::vector<TSeam>& Seams() {
    static const std::vector<TSeam> seams{
        {"message box", [] { return MessageBoxHookSet(); }, true},
        {"main dispatcher", [] { return MainDispatcher() != nullptr && MainDispatcher()->IsMainThread(); }},
        {"progress: show", [] { return static_cast<bool>(ProgressHooks().ShowStatusWindow); }},
        {"progress: update", [] { return static_cast<bool>(ProgressHooks().UpdateStatusWindow); }},
        {"progress: step", [] { return static_cast<bool>(ProgressHooks().ProgressNextStep); }},
        {"progress: close", [] { return static_cast<bool>(ProgressHooks().CloseStatusWindow); }},
        {"browse questions", [] { return static_cast<bool>(GetBrowseQuestionHook()); }, true},
        {"desktop shape", [] { return static_cast<bool>(RunnerHooks().MakeDesktop); }},
        {"client start", [] { return static_cast<bool>(RunnerHooks().ClientStart); }, true},
        {"client stop", [] { return static_cast<bool>(RunnerHooks().ClientStop); }, true},
        {"configuration load", [] { return static_cast<bool>(RunnerHooks().LoadConfig); }},
        {"OPC UA logs", [] { return RunnerHooks().OPCUAInitLogs && RunnerHooks().OPCUADeinitLogs; }},
        {"certificates", [] { return static_cast<bool>(RunnerHooks().CheckCertificates); }},
        {"server registration", [] { return static_cast<bool>(RunnerHooks().CheckServerRegistration); }},
        {"server ProgID", [] { return static_cast<bool>(RunnerHooks().ServerProgID); }},
        {"OPC UA server start, stop",
         [] { return RunHooks().OPCUAServerStart && RunHooks().OPCUAServerStop; }},
        {"stop request", [] { return static_cast<bool>(RunHooks().StopRequested); }},
        {"global tags", [] { return RunHooks().GlobalTagsBuilt && RunHooks().GlobalTagsClearing; }},
        {"OPC UA tag values", [] { return static_cast<bool>(TagHooks().OPCUAUpdateTagValue); }},
        {"tasks pool", [] { return TasksPoolHooks().CreatePool && TasksPoolHooks().FreePool; }},
        {"Modbus pool steps",
         [] {
             return ProcessingHooks().ModbusPoolProcessTasks &&
                    ProcessingHooks().ModbusPoolProcessChannelTasks;
         }},
        {"MQTT steps",
         [] {
             return ProcessingHooks().MQTTStart && ProcessingHooks().MQTTLoop && ProcessingHooks().MQTTStop;
         }},
        {"OPC clients steps",
         [] { return ProcessingHooks().OPCClientsStart && ProcessingHooks().OPCClientsStop; }},
        {"MQTT broker link", [] { return static_cast<bool>(GetMQTTBrokerLinkFactory()); }},
        {"channel settings devices", [] { return static_cast<bool>(GetChannelDeviceFactory()); }},
        {"OPC DA server clients", [] { return HasOPCServerClientCreator(TOPCServerClient::OPCDA); }},
        {"OPC UA server clients", [] { return HasOPCServerClientCreator(TOPCServerClient::OPCUA); }},
    };
    return seams;
}

class ProgramStart : public ::testing::Test {
protected:
    void SetUp() override {
        Dir = test::MakeTempDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        Plant = Dir + "/plant.cfx";
        std::filesystem::copy_file(FIXTURES_DIR + "/two-groups.cfx", Plant);
        // Cut in half: no XML document.
        const std::string whole = test::ReadFile(Plant);
        Damaged = Dir + "/damaged.cfx";
        test::WriteFile(Damaged, whole.substr(0, whole.size() / 2));
        const std::string runtime = Dir + "/runtime";
        mkdir(runtime.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        // The desktop shape on the offscreen platform, with nothing of a session around the test.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "INVOCATION_ID"}) unsetenv(name);
        // The settings a process starts with: a start reads its file (none here) over what is held,
        // and an earlier test's run of this process left its "lastconfig" there.
        AppSettings().Reset();
    }

    // Runs the program as main does, on this thread, while steps run on a thread of their own; a
    // SIGTERM after them ends the program. The exit status.
    int Run(const std::vector<std::string>& arguments, const std::function<void()>& steps) {
        // Every thread blocks the stop signals: the program's own watcher takes the SIGTERM.
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGTERM);
        sigaddset(&stop, SIGINT);
        pthread_sigmask(SIG_BLOCK, &stop, nullptr);
        std::thread driver([&] {
            if (test::WaitUntil([] { return MainDispatcher() != nullptr; }, Limit))
                steps();
            else
                ADD_FAILURE() << "the program made no main dispatcher";
            kill(getpid(), SIGTERM);
        });
        const int status = RunProgram("orvik", arguments);
        driver.join();
        return status;
    }

    // Runs call on the program's main thread and waits for it.
    static void OnMain(const std::function<void()>& call) {
        IDispatcher* main = MainDispatcher();
        ASSERT_TRUE(main && main->Send(call));
    }

    // The shown main window; null until it is.
    static TMainForm* Window() {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* window = dynamic_cast<TMainForm*>(widget); window && window->isVisible()) return window;
        return nullptr;
    }
    static TMainForm* WaitForWindow() {
        TMainForm* window = nullptr;
        test::WaitUntil(
            [&] {
                OnMain([&] { window = Window(); });
                return window != nullptr;
            },
            Limit, 20ms);
        return window;
    }

    // The window's action run as a click on its menu item runs it; what it shows is answered meanwhile.
    static void Trigger(const char* name) {
        OnMain([name] {
            TMainForm* window = Window();
            ASSERT_NE(window, nullptr);
            auto* action = window->findChild<QAction*>(name);
            ASSERT_NE(action, nullptr) << name;
            ASSERT_TRUE(action->isEnabled()) << name;
            action->trigger();
        });
    }

    // The boxes shown since the last call.
    std::vector<TShownBox> TakeBoxes() {
        std::vector<TShownBox> boxes;
        OnMain([&] { boxes = std::exchange(Answers->Boxes, {}); });
        return boxes;
    }
    void AnswerFile(const std::string& path) {
        OnMain([&] { Answers->Files.push_back(path); });
    }
    void StartAnswering() {
        OnMain([this] { Answers = std::make_unique<TModalAnswers>(); });
    }
    void StopAnswering() {
        OnMain([this] {
            EXPECT_TRUE(Answers->Files.empty());
            EXPECT_EQ(Answers->Unexpected, std::vector<std::string>{});
            Answers.reset();
        });
    }

    // Every log file of the data folder.
    static std::string LogsText() {
        std::string text;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(
                 std::string(std::getenv("ALLUSERSPROFILE")) + "/Orvik/logs", error))
            text += test::ReadFile(entry.path().string());
        return text;
    }

    // "lastconfig" as the settings file holds it.
    static std::string StoredLastConfig() {
        TXmlDocument settings;
        LoadXmlDocument(settings, GetSettingsFilePath());
        return settings.child("root").child("lastconfig").text().as_string();
    }

    // Waits for a line of the log holding part.
    static bool WaitForLog(const std::string& part) {
        return test::WaitUntil([&] { return LogsText().find(part) != std::string::npos; }, Limit, 20ms);
    }

    static void ExpectOneBox(const std::vector<TShownBox>& boxes, QMessageBox::Icon icon,
                             const std::string& caption, const std::string& start) {
        std::string shown;
        for (const TShownBox& box : boxes) shown += "\n" + box.Caption + ": " + box.Text;
        ASSERT_EQ(boxes.size(), 1u) << start << shown;
        EXPECT_EQ(boxes[0].Icon, icon) << start;
        EXPECT_EQ(boxes[0].Caption, caption) << start;
        EXPECT_EQ(boxes[0].Text.rfind(start, 0), 0u) << boxes[0].Text;
        // The reason follows.
        EXPECT_GT(boxes[0].Text.size(), start.size() + 2) << boxes[0].Text;
    }

    std::string Dir, Plant, Damaged;
    std::unique_ptr<TModalAnswers> Answers;
};
}  // namespace

TEST_F(ProgramStart, TheDesktopShowsEachFailureOfTheCoreInOneBoxWithItsReason) {
    const std::string csv = Dir + "/d1.csv";
    const std::string unwritable = Dir + "/plain/x.cfx";  // a folder that is a file: refused to root too
    test::WriteFile(Dir + "/plain", "x");
    const int status = Run({"-CONFIG:" + Damaged}, [&] {
        StartAnswering();
        // A damaged file given at the start: the box comes before the window.
        ASSERT_NE(WaitForWindow(), nullptr);
        ExpectOneBox(TakeBoxes(), QMessageBox::Critical, "Orvik сервер", OpenFailed);

        // A damaged file opened.
        AnswerFile(Plant);
        Trigger("OpenMenuItem");
        EXPECT_TRUE(TakeBoxes().empty());
        AnswerFile(Damaged);
        Trigger("OpenMenuItem");
        ExpectOneBox(TakeBoxes(), QMessageBox::Critical, "Orvik сервер", OpenFailed);

        // A save into a folder that cannot be written.
        AnswerFile(Plant);
        Trigger("OpenMenuItem");
        AnswerFile(unwritable);
        Trigger("SaveAsMenuItem");
        ExpectOneBox(TakeBoxes(), QMessageBox::Critical, "Orvik сервер", SaveFailed);

        // A CSV import with a refused row: its summary, under a warning sign.
        OnMain([] {
            TMainForm* window = Window();
            TDevicesList& devices = Configuration()->GetDevices();
            TDevice* device =
                devices.GetDevice(static_cast<std::size_t>(devices.FindDeviceByFullName("A.D1")));
            window->UpdateFormOnTreeMouseClick(window->TreeState().Find(device), true);
        });
        // A CSV export into a folder that cannot be written.
        AnswerFile(Dir + "/plain/d1.csv");
        Trigger("ExportMenuItem");
        ExpectOneBox(TakeBoxes(), QMessageBox::Critical, "Экспорт настроек в CSV файл", CannotCreateCSV);
        AnswerFile(csv);
        Trigger("ExportMenuItem");
        EXPECT_TRUE(TakeBoxes().empty());
        std::ofstream(csv, std::ios::app) << ";18;G\r\n";
        AnswerFile(csv);
        Trigger("ImportMenuItem");
        const std::vector<TShownBox> boxes = TakeBoxes();
        ExpectOneBox(boxes, QMessageBox::Warning, "Импорт настроек из CSV файла", ImportSummary);
        if (!boxes.empty()) {
            EXPECT_EQ(boxes[0].Text, ImportCSVTexts::ImportHadErrors);
        }
        StopAnswering();
    });
    EXPECT_EQ(status, 0);
    // Each failure is one line of the log: the box adds none, and the summary has no line of its own.
    const std::string log = LogsText();
    EXPECT_EQ(Occurrences(log, OpenFailed), 2u);
    EXPECT_EQ(Occurrences(log, SaveFailed), 1u);
    EXPECT_EQ(Occurrences(log, CannotCreateCSV), 1u);
    EXPECT_EQ(Occurrences(log, ImportSummary), 1u);
    EXPECT_EQ(Occurrences(log, "\nПодробности"), 0u);
}

TEST_F(ProgramStart, AStopEndsTheDesktopWhileTheBoxOfTheStartsLoadIsOpen) {
    // Nobody answers the box: the SIGTERM after it has shown ends the program all the same.
    const int status = Run({"-CONFIG:" + Damaged}, [] {
        EXPECT_TRUE(test::WaitUntil(
            [] {
                bool shown = false;
                OnMain([&] {
                    shown = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) != nullptr;
                });
                return shown;
            },
            Limit, 20ms));
    });
    EXPECT_EQ(status, 0);
}

TEST_F(ProgramStart, AServiceShowsNoBoxAndLogsEachFailureOnce) {
    const std::string csv = Dir + "/d1.csv";
    test::WriteFile(csv, "groups\r\nname;parent\r\nG;\r\n\r\ntags\r\nname;type;group\r\nA;18;G\r\n;18;G\r\n");
    const int status = Run({"-SERVICE", "-CONFIG:" + Damaged}, [&] {
        ASSERT_TRUE(WaitForLog(OpenFailed));
        OnMain([&] {
            EXPECT_EQ(QCoreApplication::instance(), nullptr);
            EXPECT_FALSE(MessageBoxHookSet());
            // A program that has no configuration (yet, or any more) fails the test, not the process.
            ASSERT_NE(Configuration(), nullptr);
            TConfiguration& config = *Configuration();
            // Idle after the failed load: the plant is loaded by hand, and fails in every way.
            ASSERT_TRUE(config.LoadConfig(Plant));
            EXPECT_FALSE(config.SaveConfig(Dir + "/missing/x.cfx"));
            TDevicesList& devices = config.GetDevices();
            auto* device = dynamic_cast<TImportCSVDevice*>(
                devices.GetDevice(static_cast<std::size_t>(devices.FindDeviceByFullName("A.D1"))));
            ASSERT_NE(device, nullptr);
            config.ExportToCSV(device, Dir + "/missing/d1.csv");
            config.ImportFromCSV(device, csv);
        });
    });
    EXPECT_EQ(status, 0);
    const std::string log = LogsText();
    for (const char* line : {OpenFailed, SaveFailed, CannotCreateCSV, ImportSummary})
        EXPECT_EQ(Occurrences(log, line), 1u) << line << "\n" << log;
    EXPECT_EQ(Occurrences(log, "\nПодробности"), 0u);
}

TEST_F(ProgramStart, AFailedSaveKeepsTheConfigurationsFileAndTheNextSaveWritesIt) {
    test::WriteFile(Dir + "/plain", "x");
    const std::string readOnly = Dir + "/read-only";
    std::filesystem::create_directory(readOnly);
    std::filesystem::permissions(readOnly,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    struct Case {
        const char* Name;
        std::string Path;
    };
    // Root writes into a read-only folder: there a folder that is a file stands in for it.
    const std::vector<Case> cases{
        {"missing folder", Dir + "/missing/x.cfx"},
        {"read-only folder", geteuid() == 0 ? Dir + "/plain/ro.cfx" : readOnly + "/x.cfx"},
        {"folder that is a file", Dir + "/plain/x.cfx"},
    };
    // Opened in the window, so that it is the stored "lastconfig" too.
    const int status = Run({}, [&] {
        StartAnswering();
        TMainForm* window = WaitForWindow();
        ASSERT_NE(window, nullptr);
        AnswerFile(Plant);
        Trigger("OpenMenuItem");
        ASSERT_EQ(StoredLastConfig(), Plant);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.Name);
            OnMain([&] { window->SetConfigChanged(true); });
            AnswerFile(c.Path);
            Trigger("SaveAsMenuItem");
            ExpectOneBox(TakeBoxes(), QMessageBox::Critical, "Orvik сервер", SaveFailed);
            OnMain([&] {
                EXPECT_EQ(Configuration()->GetConfigPath(), Plant);
                EXPECT_EQ(AppSettings().GetLastConfig(), Plant);
                EXPECT_EQ(PathPanel(*window), Plant);
                EXPECT_TRUE(window->GetConfigChanged());
            });
            EXPECT_EQ(StoredLastConfig(), Plant);
            // Ctrl+S writes the configuration's own file again.
            std::filesystem::remove(Plant);
            OnMain([&] {
                window->activateWindow();
                EXPECT_TRUE(QTest::qWaitForWindowActive(window));
                QTest::keyClick(window, Qt::Key_S, Qt::ControlModifier);
            });
            EXPECT_TRUE(std::filesystem::is_regular_file(Plant));
            EXPECT_FALSE(std::filesystem::exists(c.Path));
            OnMain([&] {
                EXPECT_FALSE(window->GetConfigChanged());
                EXPECT_EQ(PathPanel(*window), Plant);
            });
            EXPECT_TRUE(TakeBoxes().empty());
        }
        StopAnswering();
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(StoredLastConfig(), Plant);
}

// The seams are read on the main thread once the start has shown the window, or in the service once
// it has started.
TEST_F(ProgramStart, TheDesktopStartSetsEverySeamTheCoreCalls) {
    Run({"-CONFIG:" + Plant}, [&] {
        ASSERT_NE(WaitForWindow(), nullptr);
        OnMain([] {
            for (const TSeam& seam : Seams()) EXPECT_TRUE(seam.Set()) << seam.Name;
        });
    });
}

TEST_F(ProgramStart, TheServiceStartSetsEverySeamButTheWindows) {
    Run({"-SERVICE", "-CONFIG:" + Plant}, [&] {
        ASSERT_TRUE(WaitForLog(ConfigFilesTexts::Loaded));
        OnMain([] {
            for (const TSeam& seam : Seams()) EXPECT_EQ(seam.Set(), !seam.DesktopOnly) << seam.Name;
        });
    });
}

// The start names the server's ProgID when the class keys give one, as a registration by an earlier
// start leaves them, and names none in a data folder where the server was never registered (the
// class object the start registers for its own clients does not count).
class ProgramStartProgID : public ProgramStart, public ::testing::WithParamInterface<bool> {};

TEST_P(ProgramStartProgID, TheStartNamesTheServersProgIDOnlyWhenTheClassKeysGiveOne) {
    const bool registered = GetParam();
    if (registered) {
        TClassesRoot root;
        ASSERT_TRUE(root.Machine().WriteString(
            TClassesRoot::StoreKey("CLSID\\{4213F848-BA0D-430E-B4AE-CAC2E7BF5A4C}\\ProgID"), "",
            test::ServerProgID));
    }
    const int status =
        Run({"-SERVICE", "-CONFIG:" + Plant}, [&] { ASSERT_TRUE(WaitForLog(ConfigFilesTexts::Loaded)); });
    EXPECT_EQ(status, 0);
    const std::string log = LogsText();
    EXPECT_EQ(Occurrences(log, std::string("ProgID: ") + test::ServerProgID), registered ? 1u : 0u) << log;
    EXPECT_EQ(Occurrences(log, "ProgID: "), registered ? 1u : 0u) << log;
}

INSTANTIATE_TEST_SUITE_P(ClassKeys, ProgramStartProgID, ::testing::Bool());

}  // namespace orvik
