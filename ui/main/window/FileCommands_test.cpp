// The file commands in the main window offscreen: new, open, save and save as, the recent files, the
// device templates with the Modbus form that completes them, and the CSV exchange, their files read
// back from a temporary folder; and the real boxes of their failures, above the progress window.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTableWidget>
#include <QTest>
#include <QWindow>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/printf.h>
#include <nlohmann/json.hpp>

#include "channels/ComPort.h"
#include "channels/EthernetChannel.h"
#include "core/Config.h"
#include "core/ConfigFiles.h"
#include "core/DeviceImportCSVUnit.h"
#include "core/DevicesListUnit.h"
#include "core/DevicesUnit.h"
#include "core/GroupUnit.h"
#include "core/TagsUnit.h"
#include "drivers/modbus/ModbusDevice.h"
#include "foundation/OSUnit.h"
#include "foundation/ScopeGuard.h"
#include "foundation/XmlUnit.h"
#include "tests/support/InProcessRun.h"
#include "tests/support/TestSupport.h"
#include "ui/base/QtDispatcher.h"
#include "ui/base/testing/ModalDriver.h"
#include "ui/base/testing/ScriptedSeams.h"
#include "ui/forms/modbus/ModbusFormUnit.h"
#include "ui/main/dialogs/ProgressFormUnit.h"
#include "ui/main/dialogs/SmallDialogs.h"
#include "ui/main/testing/MainFormFakes.h"
#include "ui/main/views/RegsListModel.h"
#include "ui/main/window/EditCommandsBinding.h"
#include "ui/main/window/FileCommands.h"
#include "ui/main/window/FileCommandsBinding.h"
#include "ui/main/window/Main.h"
#include "ui/main/window/RecentFiles.h"
#include "ui/main/window/RegisterUi.h"

namespace orvik {

namespace {
using test::FindChild;

std::string FileCommandsTag(const char* name, const char* group, int addr) {
    return fmt::sprintf("<tag name=\"%s\" type=\"18\" group=\"%s\" addr=\"%d\" space=\"2\"/>", name, group,
                        addr);
}

class FileCommands : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterFileCommands();
        RegisterEditCommands();
        RegisterSmallDialogs();
        RegisterModbusDeviceForm();
        Dir = test::MakeTempDir("files");
    }
    // The fixture configuration copied into the test's folder under name.
    std::string CopyFixture(const std::string& name) const {
        const std::string path = Dir + "/" + name;
        std::filesystem::copy_file(FIXTURES_DIR "/two-groups.cfx", path,
                                   std::filesystem::copy_options::overwrite_existing);
        return path;
    }
    void Load(const std::string& body) {
        const std::string path = Dir + "/loaded.cfx";
        test::WriteFile(path, "<root><channels/>" + body + "</root>");
        ASSERT_TRUE(Run.Config.LoadConfig(path));
    }
    TDevice* Device(const std::string& fullName) {
        const long at = Run.Config.GetDevices().FindDeviceByFullName(fullName);
        return at < 0 ? nullptr : Run.Config.GetDevices().GetDevice(static_cast<std::size_t>(at));
    }
    // The action, which must be runnable now; what it left for later has run when this returns.
    static void Trigger(TMainForm& form, const char* name) {
        QAction& action = FindChild<QAction>(form, name);
        EXPECT_TRUE(action.isEnabled()) << name;
        action.trigger();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    }
    static void Select(TMainForm& form, const void* object) {
        ASSERT_NE(form.TreeState().Find(object), nullptr);
        form.UpdateFormOnTreeMouseClick(form.TreeState().Find(object), true);
    }
    static std::string StatusPath(TMainForm& form) {
        return FindChild<QLabel>(form, "PathPanel").text().toStdString();
    }
    static std::vector<std::string> RecentFiles() {
        TRecentFiles files;
        files.LoadRecentFile();
        return files.Files();
    }
    static std::string LastConfigInSettingsFile() {
        TXmlDocument document;
        LoadXmlDocument(document, GetSettingsFilePath());
        return document.child("root").child("lastconfig").text().as_string();
    }
    std::vector<test::TShownMessage> Errors() const {
        std::vector<test::TShownMessage> errors;
        for (const test::TShownMessage& shown : Messages.Shown)
            if (shown.Kind == test::TMessageKind::Error) errors.push_back(shown);
        return errors;
    }
    static std::string Filter(const TFileChoice& choice) { return ToQtFilter(choice.Filter); }

    test::TInProcessRun Run;
    test::TScriptedMessages Messages;
    test::TScriptedFileDialogs Files;
    test::TNoOpcClients Opc;
    std::string Dir;
};
}  // namespace

// ---- new and open ----

TEST_F(FileCommands, OpenRebuildsTheWindowFromTheFileAndRemembersItThenNewEmptiesEverything) {
    const std::string path = CopyFixture("two-groups.cfx");
    TMainForm main(Opc);
    auto& channels =
        FindChild<QTableWidget>(FindChild<QWidget>(main, "DevicesToChannelsBindsForm"), "ChannelsView");

    // Unsaved changes are asked about first, and Cancel asks for no file.
    main.SetConfigChanged(true);
    Messages.Answers = {TAnswer::Cancel};
    Trigger(main, "OpenMenuItem");
    EXPECT_TRUE(Files.Asked.empty());

    Messages.Answers = {TAnswer::No};
    Files.Answers = {path};
    Trigger(main, "OpenMenuItem");
    ASSERT_EQ(Files.Asked.size(), 1u);
    EXPECT_EQ(Filter(Files.Asked[0]), "Файл конфигурации (*.cfx)");
    TTreeNode* root = main.TreeState().Root();
    ASSERT_EQ(root->Children.size(), 2u);
    EXPECT_EQ(root->Children[0]->Text, "A");
    EXPECT_EQ(root->Children[1]->Text, "B");
    ASSERT_NE(Device("A.D1"), nullptr);
    EXPECT_NE(main.TreeState().Find(Device("A.D1")), nullptr);
    EXPECT_EQ(LastConfigInSettingsFile(), path);
    ASSERT_FALSE(RecentFiles().empty());
    EXPECT_EQ(RecentFiles().front(), path);
    EXPECT_EQ(StatusPath(main), path);
    EXPECT_EQ(main.windowTitle().toStdString(), "OPC сервер (Тегов: 10)");
    EXPECT_FALSE(main.GetConfigChanged());
    EXPECT_EQ(channels.rowCount(), 1);

    // New on it, with nothing unsaved: no question, nothing left.
    const std::size_t shown = Messages.Shown.size();
    Trigger(main, "NewMenuItem");
    EXPECT_EQ(Messages.Shown.size(), shown);
    EXPECT_EQ(main.TreeState().Root()->Text, "Конфигурация");
    EXPECT_TRUE(main.TreeState().Root()->Children.empty());
    EXPECT_EQ(main.windowTitle().toStdString(), "OPC сервер (Тегов: 0)");
    EXPECT_EQ(StatusPath(main), "");
    EXPECT_EQ(channels.rowCount(), 0);
    EXPECT_EQ(Run.Config.GetConfigPath(), "");
    EXPECT_EQ(Run.Config.GetDevices().GetUnhiddenDevicesCount(), 0u);
}

TEST_F(FileCommands, ARecentEntryAsksAboutChangesAsOpenDoesAndOpensOnlyOnYesOrNo) {
    struct Case {
        TAnswer Answer;
        bool Opens;  // the entry's file is the configuration afterwards
        bool Saved;  // the change reached the file it was made in
    };
    for (const Case& c : {Case{TAnswer::Cancel, false, false}, Case{TAnswer::No, true, false},
                          Case{TAnswer::Yes, true, true}}) {
        SCOPED_TRACE(static_cast<int>(c.Answer));
        const std::string first = CopyFixture("first.cfx"), second = CopyFixture("second.cfx");
        TMainForm main(Opc);
        main.OpenConfig(first, true);
        main.OpenConfig(second, true);
        // The entries the opens replaced are gone once the loop would have run.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ASSERT_EQ(FindChild<QAction>(main, "RecentFile2").text().toStdString(), first);
        // A change not saved yet: the device renamed.
        Device("A.D1")->SetName("Renamed");
        main.SetConfigChanged(true);
        Messages.Shown.clear();
        Messages.Answers = {c.Answer};

        Trigger(main, "RecentFile2");
        ASSERT_EQ(Messages.Shown.size(), 1u);
        EXPECT_EQ(Messages.Shown[0].Kind, test::TMessageKind::QuestionWithCancel);
        EXPECT_EQ(Messages.Shown[0].Text, "Конфигурация была изменена.\n\rСохранить изменения?");
        EXPECT_EQ(Run.Config.GetConfigPath(), c.Opens ? first : second);
        EXPECT_EQ(StatusPath(main), c.Opens ? first : second);
        EXPECT_EQ(main.GetConfigChanged(), !c.Opens);
        // Cancel keeps the change in the window; an open shows the file as it is.
        EXPECT_EQ(Device("A.Renamed") != nullptr, !c.Opens);
        EXPECT_EQ(Device("A.D1") != nullptr, c.Opens);
        EXPECT_EQ(test::ReadFile(second).find("name=\"Renamed\"") != std::string::npos, c.Saved);
        if (c.Opens) {
            EXPECT_EQ(RecentFiles().front(), first);
        }
    }
}

TEST_F(FileCommands, ARecentEntryWithoutChangesOpensAtOnceAndOneWhoseFileIsGoneIsNamed) {
    const std::string first = CopyFixture("first.cfx"), second = CopyFixture("second.cfx");
    TMainForm main(Opc);
    main.OpenConfig(first, true);
    main.OpenConfig(second, true);
    ASSERT_EQ(RecentFiles(), (std::vector<std::string>{second, first}));

    // Gone: said so, nothing asked even with a change, nothing opened, the change kept.
    main.SetConfigChanged(true);
    std::filesystem::remove(first);
    Trigger(main, "RecentFile2");
    ASSERT_EQ(Messages.Shown.size(), 1u);
    EXPECT_EQ(Messages.Shown[0].Kind, test::TMessageKind::Warning);
    EXPECT_EQ(Messages.Shown[0].Caption, main.windowTitle().toStdString());
    EXPECT_EQ(Messages.Shown[0].Text, "Файл конфигурации \"" + first + "\" не найден!");
    EXPECT_EQ(Run.Config.GetConfigPath(), second);
    EXPECT_EQ(StatusPath(main), second);
    EXPECT_TRUE(main.GetConfigChanged());

    // Nothing unsaved: opened without a question.
    main.SetConfigChanged(false);
    Trigger(main, "RecentFile1");
    EXPECT_EQ(Messages.Shown.size(), 1u);
    EXPECT_FALSE(main.GetConfigChanged());
    EXPECT_EQ(main.windowTitle().toStdString(), "OPC сервер (Тегов: 10)");
}

// ---- save ----

TEST_F(FileCommands, SaveNamesANewConfigurationAndWritesAnOpenedOneInPlace) {
    TMainForm main(Opc);
    const std::string named = Dir + "/new.cfx";
    main.SetConfigChanged(true);
    Files.Answers = {named};
    Trigger(main, "SaveMenuItem");
    ASSERT_EQ(Files.Asked.size(), 1u);
    EXPECT_EQ(Filter(Files.Asked[0]), "Файл конфигурации (*.cfx);;Файл конфигурации (*.json)");
    EXPECT_EQ(Files.Asked[0].DefaultExt, "cfx");
    EXPECT_TRUE(std::filesystem::is_regular_file(named));
    EXPECT_EQ(RecentFiles().front(), named);
    EXPECT_EQ(LastConfigInSettingsFile(), named);
    EXPECT_EQ(StatusPath(main), named);
    EXPECT_FALSE(main.GetConfigChanged());

    // Opened from a file: Save writes there, asks nothing and leaves the recent files alone.
    const std::string opened = CopyFixture("opened.cfx");
    main.OpenConfig(opened, true);
    const std::vector<std::string> recent = RecentFiles();
    std::filesystem::remove(opened);
    main.SetConfigChanged(true);
    Trigger(main, "SaveMenuItem");
    EXPECT_EQ(Files.Asked.size(), 1u);
    EXPECT_TRUE(std::filesystem::is_regular_file(opened));
    EXPECT_EQ(RecentFiles(), recent);
    EXPECT_FALSE(main.GetConfigChanged());

    // A save that fails leaves the window's controls on.
    main.SetConfigChanged(true);
    Files.Answers = {Dir + "/missing/x.cfx"};
    Trigger(main, "SaveAsMenuItem");
    EXPECT_TRUE(main.GetConfigChanged());
    for (const char* action :
         {"OpenMenuItem", "SaveAsMenuItem", "NewMenuItem", "SaveMenuItem", "StartMenuItem"})
        EXPECT_TRUE(FindChild<QAction>(main, action).isEnabled()) << action;
}

TEST_F(FileCommands, SavingAsJsonExportsTheDevicesAndIsRefusedWhileTheViewIsLocked) {
    const std::string cfx = CopyFixture("two-groups.cfx");
    TMainForm main(Opc);
    main.OpenConfig(cfx, true);
    main.SetConfigChanged(true);
    const std::string json = Dir + "/x.json";
    Files.Answers = {json};
    Trigger(main, "SaveAsMenuItem");
    const nlohmann::json exported = nlohmann::json::parse(test::ReadFile(json));
    std::vector<std::string> names;
    for (const nlohmann::json& device : exported.at("devices"))
        if (device.contains("name")) names.push_back(device.at("name").get<std::string>());
    EXPECT_EQ(names, (std::vector<std::string>{"D1", "D2"}));
    // An export: the configuration's file, the remembered one and the unsaved mark stay.
    EXPECT_EQ(Run.Config.GetConfigPath(), cfx);
    EXPECT_EQ(LastConfigInSettingsFile(), cfx);
    EXPECT_EQ(RecentFiles().front(), cfx);
    EXPECT_TRUE(main.GetConfigChanged());

    Run.Config.SetLocked(true);
    Run.Config.SetConfigProtected(true);
    const std::string refused = Dir + "/locked.json";
    Files.Answers = {refused};
    Trigger(main, "SaveAsMenuItem");
    ASSERT_EQ(Errors().size(), 1u);
    EXPECT_EQ(Errors()[0].Text, "Экспорт в JSON недоступен, пока конфигурация заблокирована");
    EXPECT_FALSE(std::filesystem::exists(refused));
}

// ---- device templates ----

TEST_F(FileCommands, ATemplateKeepsNoChannelOrFolderAndCompletesANewDeviceInItsForm) {
    auto serial = std::make_unique<TSerialChannel>();
    serial->SetName("COM1");
    auto tcp = std::make_unique<TEthernetChannel>();
    tcp->SetName("K1");
    auto folder = std::make_unique<TDeviceGroup>();
    folder->SetName("F");
    auto dev1 = std::make_unique<TModbusDevice>();
    dev1->Init();
    dev1->SetName("Dev1");
    dev1->FID = 17;
    dev1->SetChannel(0, serial.get());
    dev1->SetChannel(1, tcp.get());
    // A line of its own on the serial channel: its settings would be written beside the channel.
    dev1->SetChannelUse(0, false);
    dev1->SetOwner(folder.get());
    auto group = std::make_unique<TGroup>(true);
    group->SetName("G");
    TGroup* g = group.get();
    dev1->GetGroups().Add(std::move(group));
    for (int i = 0; i < 3; ++i) {
        std::unique_ptr<TTag> tag = dev1->CreateTag();
        tag->SetName("T" + std::to_string(i));
        tag->SetGroup(g);
        dev1->AddTag(tag.release());
    }
    dev1->UpdateTagsNames();
    Run.Config.GetChannels().Add(std::move(serial));
    Run.Config.GetChannels().Add(std::move(tcp));
    Run.Config.GetGroupsList().Add(std::move(folder));
    TDevice* source = dev1.get();
    Run.Config.GetDevices().Add(std::move(dev1));
    ASSERT_NE(Device("F.Dev1"), nullptr);
    TMainForm main(Opc);

    const std::string file = Dir + "/dev.tmpl";
    Select(main, source);
    Files.Answers = {file};
    Trigger(main, "SaveDeviceToTemplateMenuItem");
    ASSERT_EQ(Files.Asked.size(), 1u);
    EXPECT_EQ(Filter(Files.Asked[0]), "Шаблон устройства (*.tmpl)");
    const std::string text = test::ReadFile(file);
    ASSERT_GE(text.size(), 3u);
    EXPECT_EQ(text.substr(0, 3), "\xEF\xBB\xBF");
    TXmlDocument document;
    LoadXmlDocument(document, file);
    const TXmlNode device = document.child("root").child("device");
    ASSERT_TRUE(device);
    EXPECT_EQ(std::string(device.attribute("type").value()), "modbus");
    EXPECT_EQ(std::string(device.attribute("id").value()), "17");
    for (const char* gone : {"channel", "rchannel", "owner", "baudrate"})
        EXPECT_FALSE(device.attribute(gone)) << gone;
    EXPECT_TRUE(Errors().empty());

    // Read back at the root: the Modbus form shows the settings without channels; OK adds "Dev2".
    main.UpdateFormOnTreeMouseClick(main.TreeState().Root(), true);
    Files.Answers = {file};
    {
        test::TModalDriver driver;
        driver.Then([](QWidget& form) {
            EXPECT_EQ(form.objectName().toStdString(), "ModbusDeviceForm");
            EXPECT_EQ(FindChild<QLineEdit>(form, "IDEdit").text().toStdString(), "17");
            EXPECT_EQ(FindChild<QComboBox>(form, "ChannelsBox").currentText().toStdString(),
                      "Не используется");
            EXPECT_EQ(FindChild<QComboBox>(form, "ResChannelsBox").currentText().toStdString(),
                      "Не используется");
            auto& name = FindChild<QLineEdit>(form, "DeviceNameEdit");
            name.selectAll();
            QTest::keyClicks(&name, "Dev2");
            QTest::mouseClick(&FindChild<QPushButton>(form, "OkButton"), Qt::LeftButton);
        });
        Trigger(main, "AddDeviceFromTemplateMenuItem");
    }
    EXPECT_EQ(Filter(Files.Asked.back()), "Шаблон устройства (*.tmpl)");
    TDevice* dev2 = Device("Dev2");
    ASSERT_NE(dev2, nullptr);
    EXPECT_EQ(dev2->GetDeviceType(), dtModbus);
    EXPECT_EQ(dev2->GetChannel(0), nullptr);
    EXPECT_EQ(dev2->GetChannel(1), nullptr);
    EXPECT_EQ(dev2->GetOwner(), nullptr);
    EXPECT_EQ(dev2->GetTags().GetCount(), 3u);
    EXPECT_NE(main.TreeState().Find(dev2), nullptr);
    EXPECT_TRUE(Errors().empty());

    // The open dialog offers configurations again.
    Messages.Answers = {TAnswer::No};
    Files.Answers = {std::nullopt};
    Trigger(main, "OpenMenuItem");
    EXPECT_EQ(Filter(Files.Asked.back()), "Файл конфигурации (*.cfx)");
}

TEST_F(FileCommands, TemplatesThatCannotBeReadOrWrittenAreLoggedAndShown) {
    Load("<groups/><devices><device type=\"modbus\" name=\"M\"/></devices>");
    TMainForm main(Opc);
    struct TCase {
        const char* Text;
        const char* Logged;
        bool Box;
    };
    for (const TCase& c :
         {TCase{"<root><device type=\"foo\" name=\"X\"/></root>", "неизвестный тип устройства: foo", false},
          TCase{"это не XML", "Не удалось открыть шаблон устройства", true}}) {
        const std::string file = Dir + "/bad.tmpl";
        test::WriteFile(file, c.Text);
        Messages.Shown.clear();
        Files.Answers = {file};
        Trigger(main, "AddDeviceFromTemplateMenuItem");
        EXPECT_TRUE(Run.Capture->WaitFor(c.Logged)) << c.Logged;
        const std::vector<test::TShownMessage> errors = Errors();
        ASSERT_EQ(errors.size(), c.Box ? 1u : 0u) << c.Text;
        if (c.Box) {
            // Its own line, then why.
            const std::string& text = errors[0].Text;
            const std::size_t lineEnd = text.find('\n');
            ASSERT_NE(lineEnd, std::string::npos) << "no reason: " << text;
            EXPECT_EQ(text.substr(0, lineEnd), "Не удалось открыть шаблон устройства!");
            EXPECT_GT(text.size(), lineEnd + 1) << text;
            EXPECT_EQ(errors[0].Caption, main.windowTitle().toStdString());
        }
        EXPECT_EQ(Run.Config.GetDevices().GetUnhiddenDevicesCount(), 1u);
    }

    // The box says why, as the log does, below its own line.
    Messages.Shown.clear();
    Select(main, Device("M"));
    Files.Answers = {Dir + "/missing/m.tmpl"};
    Trigger(main, "SaveDeviceToTemplateMenuItem");
    const std::string logged = "Не удалось сохранить шаблон устройства: ";
    ASSERT_TRUE(Run.Capture->WaitFor(logged));
    const std::string reason = Run.Capture->Find(logged).front().Text.substr(logged.size());
    EXPECT_NE(reason.find(Dir + "/missing"), std::string::npos) << reason;
    ASSERT_EQ(Errors().size(), 1u);
    EXPECT_EQ(Errors()[0].Text, "Не удалось сохранить шаблон устройства!\n" + reason);
    for (const char* action : {"OpenMenuItem", "SaveAsMenuItem", "NewMenuItem", "StartMenuItem"})
        EXPECT_TRUE(FindChild<QAction>(main, action).isEnabled()) << action;
}

// ---- CSV ----

TEST_F(FileCommands, ACsvExportImportedAfterDeletingEverythingBringsGroupsAndTagsBack) {
    Load(
        "<groups/><devices><device type=\"modbus\" name=\"M\"><groups><group name=\"A\"/><group name=\"B\"/>"
        "</groups><tags>" +
        FileCommandsTag("A0", "A", 0) + FileCommandsTag("A1", "A", 1) + FileCommandsTag("A2", "A", 2) +
        FileCommandsTag("B3", "B", 3) + FileCommandsTag("B4", "B", 4) + "</tags></device></devices>");
    TMainForm main(Opc);
    TDevice* m = Device("M");
    ASSERT_NE(m, nullptr);
    Select(main, m);
    const std::string csv = Dir + "/m.csv";
    Files.Answers = {csv};
    Trigger(main, "ExportMenuItem");
    ASSERT_EQ(Files.Asked.size(), 1u);
    EXPECT_EQ(Filter(Files.Asked[0]), "csv (*.csv)");
    ASSERT_TRUE(std::filesystem::is_regular_file(csv));

    Messages.Answers = {TAnswer::Yes};
    Trigger(main, "DeleteAllTagsMenuItem");
    ASSERT_EQ(m->GetTags().GetCount(), 0u);
    main.SetConfigChanged(false);

    // A file gone by the time the dialog closes changes nothing.
    Files.Answers = {Dir + "/gone.csv"};
    Trigger(main, "ImportMenuItem");
    EXPECT_EQ(m->GetTags().GetCount(), 0u);
    EXPECT_FALSE(main.GetConfigChanged());

    Files.Answers = {csv};
    Trigger(main, "ImportMenuItem");
    TTreeNode* node = main.TreeState().Find(m);
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(node->Children.size(), 2u);
    EXPECT_EQ(node->Children[0]->Text, "A");
    EXPECT_EQ(node->Children[1]->Text, "B");
    EXPECT_EQ(main.SelectedNode(), node);
    EXPECT_EQ(main.ListModel()->rowCount(), 5);
    EXPECT_TRUE(main.GetConfigChanged());
    EXPECT_TRUE(Errors().empty());
}

// ---- the real boxes ----

namespace {
// Why a box would not be the window the user sees and answers, or nothing. Offscreen no window is
// drawn over another, so this checks what a window manager stacks by: the box is the modal window,
// whole on the screen, and a transient of every shown window that stays on top, in that same layer.
std::string FileCommandsBoxHidden(const QMessageBox& box) {
    std::string faults;
    if (QApplication::activeModalWidget() != &box) faults += "not the modal window; ";
    if (!box.isVisible()) faults += "not shown; ";
    if (!box.screen()->availableGeometry().contains(box.frameGeometry()))
        faults += "not whole on its screen; ";
    QAbstractButton* ok = box.button(QMessageBox::Ok);
    if (!ok || !ok->isVisible() || !ok->isEnabled()) faults += "no OK to press; ";
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window == &box || !window->isVisible() ||
            !window->windowFlags().testFlag(Qt::WindowStaysOnTopHint))
            continue;
        const std::string name = window->objectName().toStdString();
        bool owned = false;
        for (const QWindow* above = box.windowHandle()->transientParent(); above && !owned;
             above = above->transientParent())
            owned = above == window->windowHandle();
        if (!owned) faults += "not a transient of \"" + name + "\", which stays on top; ";
        if (!box.windowFlags().testFlag(Qt::WindowStaysOnTopHint))
            faults += "below \"" + name + "\" in a lower layer; ";
    }
    return faults;
}

// A CSV file of the device with one more tag row, whose name is empty: the import refuses that row.
void FileCommandsRefusedRowCsv(TConfiguration& config, TImportCSVDevice& device, const std::string& path) {
    config.ExportToCSV(&device, path);
    std::ofstream(path, std::ios::app | std::ios::binary) << ";18;A;;0\r\n";
}
}  // namespace

// Each file command that fails shows the core's or its own box as the desktop does, through the real
// seam; the box is the top window, readable and answerable, also while the progress window shows.
TEST_F(FileCommands, EveryFailureBoxIsTheTopWindowAlsoOverTheProgressWindow) {
    Load("<groups/><devices><device type=\"modbus\" name=\"M\"><groups><group name=\"A\"/></groups><tags>" +
         FileCommandsTag("A0", "A", 0) + "</tags></device></devices>");
    TQtDispatcher dispatcher;
    SetMainDispatcher(&dispatcher);
    const TProgressHooks hooks = ProgressHooks();
    RegisterProgressForm();
    SetMessageBoxHook(ShowCoreMessageBox);
    IMessages* scripted = SetMessages(nullptr);
    const TScopeGuard restore([&] {
        SetMessages(scripted);
        SetMessageBoxHook(nullptr);
        ProgressHooks() = hooks;
        CloseStatusWindow();
        SetMainDispatcher(nullptr);
    });
    TMainForm main(Opc);
    main.show();
    TDevice* m = Device("M");
    ASSERT_NE(m, nullptr);
    Select(main, m);
    // A file where a folder should be: nothing can be written below it.
    const std::string plain = Dir + "/plain";
    test::WriteFile(plain, "x");
    const std::string refused = Dir + "/refused.csv";
    FileCommandsRefusedRowCsv(Run.Config, *dynamic_cast<TImportCSVDevice*>(m), refused);
    const std::string badTemplate = Dir + "/bad.tmpl";
    test::WriteFile(badTemplate, "это не XML");
    const std::string damaged = Dir + "/damaged.cfx";
    test::WriteFile(damaged, "<root><devices><device");

    struct TCase {
        const char* Name;
        std::function<void()> Prepare;
        const char* Action;
        bool DuringProgress;  // the box comes while the worker's progress window shows
        std::function<std::string()> Text;
    };
    const TCase cases[] = {
        {"CSV export into a folder that cannot be written", [&] { Files.Answers = {plain + "/m.csv"}; },
         "ExportMenuItem", true,
         [&] {
             return ImportCSVTexts::CannotCreate + plain + "/m.csv\n" +
                    std::generic_category().message(ENOTDIR);
         }},
        {"CSV import with a refused row", [&] { Files.Answers = {refused}; }, "ImportMenuItem", true,
         [] { return std::string(ImportCSVTexts::ImportHadErrors); }},
        {"template that cannot be written",
         [&] {
             Select(main, Device("M"));
             Files.Answers = {plain + "/m.tmpl"};
         },
         "SaveDeviceToTemplateMenuItem", true, [] { return std::string(); }},
        {"configuration that cannot be saved", [&] { Files.Answers = {plain + "/c.cfx"}; }, "SaveAsMenuItem",
         false, [&] { return Run.Config.GetErrorMessage(); }},
        {"template that cannot be read",
         [&] {
             main.UpdateFormOnTreeMouseClick(main.TreeState().Root(), true);
             Files.Answers = {badTemplate};
         },
         "AddDeviceFromTemplateMenuItem", false,
         [] { return std::string(FileCommandsTexts::TemplateNotOpenedBox) + "\n"; }},
        {"configuration that cannot be loaded",
         [&] {
             main.SetConfigChanged(false);
             Files.Answers = {damaged};
         },
         "OpenMenuItem", false, [&] { return Run.Config.GetErrorMessage(); }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        c.Prepare();
        std::string shown, hidden = "no box";
        bool progress = false;
        {
            test::TModalDriver driver(std::chrono::seconds(60));
            driver.Then([&](QWidget& modal) {
                auto* box = qobject_cast<QMessageBox*>(&modal);
                ASSERT_NE(box, nullptr) << modal.metaObject()->className();
                shown = box->text().toStdString();
                progress = StatusWindow() && StatusWindow()->isVisible();
                hidden = FileCommandsBoxHidden(*box);
                QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
            });
            Trigger(main, c.Action);
        }
        EXPECT_EQ(hidden, "");
        EXPECT_EQ(progress, c.DuringProgress);
        // A template's box starts with its own line; its reason is checked with the other failures. A
        // text that ends in a line break is followed by the reason the parser gave.
        const std::string text = c.Text();
        if (text.empty()) {
            EXPECT_EQ(shown.substr(0, shown.find('\n')), FileCommandsTexts::TemplateNotSavedBox);
        } else if (text.back() == '\n') {
            EXPECT_EQ(shown.substr(0, text.size()), text);
            EXPECT_GT(shown.size(), text.size()) << "no reason: " << shown;
        } else {
            EXPECT_EQ(shown, text);
        }
        EXPECT_FALSE(IsStatusWindowOpen());
    }
}

}  // namespace orvik
