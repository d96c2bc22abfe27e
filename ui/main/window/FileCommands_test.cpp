// The file commands in the main window offscreen: new, open, save and save as, the recent files, the
// device templates with the Modbus form that completes them, and the CSV exchange, their files read
// back from a temporary folder; and the real boxes of their failures, above the progress window.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QDialog>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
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
#include <utility>
#include <vector>

#include <fmt/printf.h>
#include <nlohmann/json.hpp>

#include "channels/ComPort.h"
#include "channels/EthernetChannel.h"
#include "core/AppStateUnit.h"
#include "core/Config.h"
#include "core/ConfigFiles.h"
#include "core/DeviceImportCSVUnit.h"
#include "core/DevicesListUnit.h"
#include "core/DevicesUnit.h"
#include "core/GroupUnit.h"
#include "core/NameRules.h"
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
#include "ui/forms/common/FormRegistry.h"
#include "ui/forms/common/SimpleTagFormUnit.h"
#include "ui/forms/common/TagFormUnit.h"
#include "ui/forms/modbus/ModbusFormUnit.h"
#include "ui/main/dialogs/DevicesToChannelsFormUnit.h"
#include "ui/main/dialogs/ProgressFormUnit.h"
#include "ui/main/dialogs/SmallDialogs.h"
#include "ui/main/testing/MainFormFakes.h"
#include "ui/main/views/RegsListModel.h"
#include "ui/main/views/TagsListFormUnit.h"
#include "ui/main/window/ClipboardBinding.h"
#include "ui/main/window/EditCommandsBinding.h"
#include "ui/main/window/FileCommands.h"
#include "ui/main/window/FileCommandsBinding.h"
#include "ui/main/window/Main.h"
#include "ui/main/window/RecentFiles.h"
#include "ui/main/window/RegisterUi.h"
#include "ui/main/window/SystemTreeModel.h"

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
        std::filesystem::copy_file(FIXTURES_DIR + "/two-groups.cfx", path,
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
        std::string Text;
        const char* Logged;
        bool Box;
        // The reason the box gives below its own line; empty: any (the parser's own words).
        std::string Reason;
    };
    // A device name the loader would drop from a saved configuration, or a group or tag name the forms
    // would refuse, is refused with its reason, and no device form opens for it.
    const std::string overName(MaxNameBytes + 1, 'N');
    for (const TCase& c :
         {TCase{"<root><device type=\"foo\" name=\"X\"/></root>", "неизвестный тип устройства: foo", false,
                ""},
          TCase{"это не XML", "Не удалось открыть шаблон устройства", true, ""},
          TCase{"<root><device type=\"modbus\" name=\"" + overName + "\"/></root>",
                "Не удалось открыть шаблон устройства", true, "имя устройства длиннее 4096 байт (4097 байт)"},
          TCase{"<root><device type=\"modbus\" name=\"D\"><groups><group name=\"" + overName +
                    "\"/></groups></device></root>",
                "Не удалось открыть шаблон устройства", true, "имя группы длиннее 4096 байт (4097 байт)"},
          TCase{"<root><device type=\"modbus\" name=\"D\"><groups><group name=\"G\"/></groups>"
                "<tags>" +
                    FileCommandsTag(overName.c_str(), "G", 0) + "</tags></device></root>",
                "Не удалось открыть шаблон устройства", true, "имя тега длиннее 4096 байт (4097 байт)"}}) {
        SCOPED_TRACE(c.Text.substr(0, 40));
        const std::string file = Dir + "/bad.tmpl";
        test::WriteFile(file, c.Text);
        Messages.Shown.clear();
        Run.Capture->Take();
        Files.Answers = {file};
        Trigger(main, "AddDeviceFromTemplateMenuItem");
        EXPECT_TRUE(Run.Capture->WaitFor(c.Logged)) << c.Logged;
        const std::vector<test::TShownMessage> errors = Errors();
        ASSERT_EQ(errors.size(), c.Box ? 1u : 0u);
        if (c.Box) {
            const std::string& text = errors[0].Text;
            const std::size_t end = text.find('\n');
            ASSERT_NE(end, std::string::npos) << text;
            EXPECT_EQ(text.substr(0, end), "Не удалось открыть шаблон устройства!");
            if (c.Reason.empty())
                EXPECT_FALSE(text.substr(end + 1).empty());
            else
                EXPECT_EQ(text.substr(end + 1), c.Reason);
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
         "SaveDeviceToTemplateMenuItem", true,
         [] { return std::string(FileCommandsTexts::TemplateNotSavedBox) + "\n"; }},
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
        // A text that ends in a line break is the box's own line: the system's reason follows it.
        const std::string text = c.Text();
        if (!text.empty() && text.back() == '\n') {
            EXPECT_EQ(shown.substr(0, text.size()), text);
            EXPECT_GT(shown.size(), text.size()) << "no reason: " << shown;
        } else {
            EXPECT_EQ(shown, text);
        }
        EXPECT_FALSE(IsStatusWindowOpen());
    }
}

// ---- the window during a file operation ----

namespace {
// Names every modal window and popup that opens, and closes it as the user's Cancel would: a test
// sees what an action opened without answering it.
class TOpenedWindows {
public:
    TOpenedWindows() {
        QObject::connect(&FTimer, &QTimer::timeout, [this] { Look(); });
        FTimer.start(1);
    }
    void Look() {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            Names.push_back(modal->objectName().toStdString());
            if (auto* dialog = qobject_cast<QDialog*>(modal))
                dialog->reject();
            else
                modal->close();
        }
        if (QWidget* popup = QApplication::activePopupWidget()) {
            Names.push_back(popup->objectName().toStdString());
            popup->close();
        }
    }
    std::vector<std::string> Names;

private:
    QTimer FTimer;
};

QPoint FileCommandsRowAt(QTreeView& list, int row) {
    return list.visualRect(list.model()->index(row, 0)).center();
}
QPoint FileCommandsNodeAt(TMainForm& form, const void* object) {
    QTreeView& tree = *form.SystemTreeView();
    const auto& model = *static_cast<TSystemTreeModel*>(tree.model());
    return tree.visualRect(model.IndexOf(form.TreeState().Find(object))).center();
}
// A double click as the window system gives it: a click, then the double click.
void FileCommandsDoubleClick(QAbstractItemView& view, QPoint at) {
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(view.viewport(), Qt::LeftButton, {}, at);
}
// A right click as the window system gives it: the press, then the context menu event.
void FileCommandsContextMenu(QAbstractItemView& view, QPoint at) {
    QTest::mouseClick(view.viewport(), Qt::RightButton, {}, at);
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, view.viewport()->mapToGlobal(at));
    QApplication::sendEvent(view.viewport(), &event);
}
}  // namespace

// While a save or a CSV import runs, nothing the user does in the window acts, however it is done:
// no row or node is taken, no form, box, file choice or menu opens, and the configuration stays as
// the worker found it. Once it ends, the same actions act. The save's worker is held in its first
// progress step, which the main thread serves while the worker waits for it; the import is held as
// its progress window opens.
TEST_F(FileCommands, DuringASaveOrACSVImportNothingInTheWindowActsAndAfterItTheSameActionsDo) {
    Load("<groups/><devices><device type=\"modbus\" name=\"M\"><groups><group name=\"A\"/></groups><tags>" +
         FileCommandsTag("A0", "A", 0) + FileCommandsTag("A1", "A", 1) + FileCommandsTag("A2", "A", 2) +
         "</tags></device><device type=\"modbus\" name=\"N\"><groups><group name=\"B\"/></groups><tags>" +
         FileCommandsTag("B0", "B", 0) + "</tags></device></devices>");
    RegisterClipboardCommands();
    TScopedFormCreator<TTagForm::TCreateFormFunc> tagForm{TTagForm::FormCreators(), dtModbus,
                                                          TTagForm::FormCreator<TSimpleTagForm>()};
    TQtDispatcher dispatcher;
    SetMainDispatcher(&dispatcher);
    const TProgressHooks hooks = ProgressHooks();
    RegisterProgressForm();
    // What the test does while the operation is held (once, then cleared): in the first step of a
    // worker, which waits for the main thread to serve it, or as the progress window opens.
    std::function<void()> whileHeld;
    const auto runHeld = [&whileHeld] {
        if (const std::function<void()> held = std::exchange(whileHeld, nullptr)) held();
    };
    bool inWorkerStep = true;
    const std::function<void()> step = ProgressHooks().ProgressNextStep;
    ProgressHooks().ProgressNextStep = [&, step] {
        if (inWorkerStep) runHeld();
        step();
    };
    const auto show = ProgressHooks().ShowStatusWindow;
    ProgressHooks().ShowStatusWindow = [&, show](const std::string& text, std::int32_t maximum) {
        show(text, maximum);
        if (!inWorkerStep) runHeld();
    };
    const TScopeGuard restore([&] {
        ProgressHooks() = hooks;
        CloseStatusWindow();
        SetMainDispatcher(nullptr);
    });
    TMainForm main(Opc);
    main.show();
    QApplication::setActiveWindow(&main);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&main));
    QTreeView& tree = *main.SystemTreeView();
    auto& list = *static_cast<QTreeView*>(main.EditRegsView());
    TDevice* m = Device("M");
    TDevice* n = Device("N");
    ASSERT_TRUE(m && n);
    TOpenedWindows opened;

    // The tag group A of M selected and its first row taken, as a user leaves them.
    auto prepare = [&] {
        QApplication::setActiveWindow(&main);
        Select(main, m->GetGroups().FindGroup("A"));
        list.selectionModel()->setCurrentIndex(
            list.model()->index(0, 0), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    };
    // Everything an action could change or open.
    auto state = [&] {
        std::string text;
        for (TDevice* device : Run.Config.GetDevices()) {
            if (device->GetHidden()) continue;
            text += device->GetName() + ":";
            for (std::size_t i = 0; i < device->GetTags().GetCount(); ++i)
                text += device->GetTags().GetItem(static_cast<long>(i))->GetName() + ",";
            text += " ";
        }
        text += "node=" + (main.SelectedNode() ? main.SelectedNode()->Text : std::string()) + " rows=";
        for (const QModelIndex& row : list.selectionModel()->selectedRows())
            text += std::to_string(row.row());
        text += " opened=";
        for (const std::string& name : opened.Names) text += name + ",";
        text += fmt::sprintf(" boxes=%d files=%d running=%d shown=%d", Messages.Shown.size(),
                             Files.Asked.size(), AppState().GetRunning(), main.isVisible());
        return text;
    };
    auto key = [](QWidget& view, Qt::Key k, Qt::KeyboardModifiers modifiers = {}) {
        return [&view, k, modifiers] {
            view.setFocus();
            QTest::keyClick(&view, k, modifiers);
        };
    };
    const Qt::KeyboardModifiers ctrl = Qt::ControlModifier;
    // Where things are, taken before the operation: the list may hold no rows while an import runs.
    prepare();
    const QPoint row0 = FileCommandsRowAt(list, 0), row1 = FileCommandsRowAt(list, 1),
                 row2 = FileCommandsRowAt(list, 2);
    struct TWay {
        const char* Name;
        std::function<void()> Do;
        bool ActsInEditMode;  // it acts once the operation has ended
        std::function<void()> Answers = [] {};
    };
    const TWay ways[] = {
        {"a click on a tag row", [&] { QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, row1); }, true},
        {"a double click on a tag row", [&] { FileCommandsDoubleClick(list, row0); }, true},
        {"the context menu of a tag row", [&] { FileCommandsContextMenu(list, row2); }, true},
        {"a click on a device node",
         [&] { QTest::mouseClick(tree.viewport(), Qt::LeftButton, {}, FileCommandsNodeAt(main, n)); }, true},
        {"a double click on a device node",
         [&] { FileCommandsDoubleClick(tree, FileCommandsNodeAt(main, m)); }, true},
        {"the context menu of a device node",
         [&] { FileCommandsContextMenu(tree, FileCommandsNodeAt(main, n)); }, true},
        {"Down on the list", key(list, Qt::Key_Down), true},
        {"Enter on the list", key(list, Qt::Key_Return), false},
        {"Insert on the list", key(list, Qt::Key_Insert), false},
        {"Del on the list", key(list, Qt::Key_Delete), true, [&] { Messages.Answers = {TAnswer::No}; }},
        {"Ctrl+D on the list", key(list, Qt::Key_D, ctrl), true},
        {"Ctrl+Down on the list", key(list, Qt::Key_Down, ctrl), true},
        {"Ctrl+Up on the list", key(list, Qt::Key_Up, ctrl), false},
        {"Down in the tree", key(tree, Qt::Key_Down), true},
        {"Escape in the tree", key(tree, Qt::Key_Escape), true},
        {"Del in the tree", key(tree, Qt::Key_Delete), true, [&] { Messages.Answers = {TAnswer::No}; }},
        {"Ctrl+Down in the tree", key(tree, Qt::Key_Down, ctrl), false},
        {"Ctrl+E", key(list, Qt::Key_E, ctrl), true, [&] { Files.Answers = {std::nullopt}; }},
        {"Ctrl+I", key(list, Qt::Key_I, ctrl), true, [&] { Files.Answers = {std::nullopt}; }},
        {"Ctrl+N, Ctrl+O, Ctrl+S, Ctrl+Q, Ctrl+X, Ctrl+C, Ctrl+V, Ctrl+F, F5, F6",
         [&] {
             for (const Qt::Key k :
                  {Qt::Key_N, Qt::Key_O, Qt::Key_S, Qt::Key_Q, Qt::Key_X, Qt::Key_C, Qt::Key_V, Qt::Key_F})
                 key(list, k, ctrl)();
             key(list, Qt::Key_F5)();
             key(list, Qt::Key_F6)();
         },
         false},
        {"the main menu's \"Редактировать тег\"",
         [&] {
             QMenuBar& bar = *main.menuBar();
             QMenu& menu = FindChild<QMenu>(main, "ConfigMenuItem");
             QTest::mouseClick(&bar, Qt::LeftButton, {}, bar.actionGeometry(menu.menuAction()).center());
             if (!menu.isVisible()) return;
             QAction& item = FindChild<QAction>(main, "EditTagMenuItem");
             ASSERT_TRUE(item.isVisible());
             QTest::mouseClick(&menu, Qt::LeftButton, {}, menu.actionGeometry(&item).center());
         },
         true},
        {"the Save As button",
         [&] { QTest::mouseClick(&FindChild<QToolButton>(main, "SaveAsToolButton"), Qt::LeftButton); }, true,
         [&] { Files.Answers = {std::nullopt}; }},
        {"\"show\" in the companion windows (devices by channels, the tags found)",
         [&] {
             FindChild<TDevicesToChannelsBindsForm>(main, "DevicesToChannelsBindsForm").OnShowDevice(n);
             FindChild<TTagsListForm>(main, "TagsListForm").OnShowTag(m->GetTags().GetItem(2));
         },
         true},
        {"every toolbar button",
         [&] {
             for (const TActionRow& row : ToolbarRows())
                 QTest::mouseClick(&FindChild<QToolButton>(main, row.Name), Qt::LeftButton);
         },
         false},
    };

    const std::string csv = Dir + "/m.csv";
    Run.Config.ExportToCSV(dynamic_cast<TImportCSVDevice*>(m), csv);
    const struct {
        const char* Name;
        std::function<void()> Start;
        bool InWorkerStep;  // else held as its progress window opens: the import's worker takes no steps
    } operations[] = {
        {"a save",
         [&] {
             main.SetConfigChanged(true);
             Trigger(main, "SaveMenuItem");
         },
         true},
        {"a CSV import",
         [&] {
             Files.Answers = {csv};
             Trigger(main, "ImportMenuItem");
         },
         false},
    };
    for (const auto& operation : operations) {
        SCOPED_TRACE(operation.Name);
        prepare();
        inWorkerStep = operation.InWorkerStep;
        bool held = false;
        whileHeld = [&] {
            held = true;
            ASSERT_TRUE(IsStatusWindowOpen());
            // The user comes back to the window over the progress window, as a click on it would.
            QApplication::setActiveWindow(&main);
            ASSERT_EQ(QApplication::activeWindow(), &main);
            for (const TWay& way : ways) {
                SCOPED_TRACE(way.Name);
                const std::string before = state();
                way.Do();
                opened.Look();
                EXPECT_EQ(state(), before);
            }
        };
        operation.Start();
        EXPECT_TRUE(held);
        EXPECT_FALSE(IsStatusWindowOpen());

        for (const TWay& way : ways) {
            if (!way.ActsInEditMode) continue;
            SCOPED_TRACE(std::string("after: ") + way.Name);
            prepare();
            way.Answers();
            const std::string before = state();
            way.Do();
            opened.Look();
            EXPECT_NE(state(), before);
        }
        EXPECT_TRUE(Messages.Answers.empty());
        EXPECT_TRUE(Files.Answers.empty());
    }
}

}  // namespace orvik
