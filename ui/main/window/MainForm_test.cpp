// The main window's form on a small configuration file: its title and path, its action tables, its
// close rules, its run commands, its copy commands, the device list after a channel rename, the
// commands disabled where they cannot act, help and the diagnostics program.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>
#include <QToolBar>
#include <QToolButton>
#include <QTreeView>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/AppRunner.h"
#include "core/AppStateUnit.h"
#include "core/Config.h"
#include "core/DevicesListUnit.h"
#include "core/DevicesUnit.h"
#include "core/GroupUnit.h"
#include "core/NameRules.h"
#include "core/TagsUnit.h"
#include "foundation/OPCQuality.h"
#include "foundation/PipeLogs.h"
#include "foundation/ScopeGuard.h"
#include "foundation/testing/PipeTestPeer.h"
#include "tests/support/InProcessRun.h"
#include "tests/support/ModbusServer.h"
#include "tests/support/TestSupport.h"
#include "ui/base/QtDispatcher.h"
#include "ui/base/testing/ModalDriver.h"
#include "ui/base/testing/ScriptedSeams.h"
#include "ui/main/dialogs/ChannelsFormUnit.h"
#include "ui/main/testing/MainFormFakes.h"
#include "ui/main/views/RegsListModel.h"
#include "ui/main/window/ClipboardBinding.h"
#include "ui/main/window/EditCommandsBinding.h"
#include "ui/main/window/Main.h"
#include "ui/main/window/ViewSettings.h"

namespace orvik {

namespace {
using namespace std::chrono_literals;

// Two device groups and three devices on one channel to the slave: Dev1 at the root (T0..T2 on
// registers 0..2), Dev2 in A (3 tags), Dev3 in B (4 tags).
std::string TwoGroupsConfig(std::uint16_t port) {
    // Addresses count up from first while the names restart at T0: tags(4, 6) gives T0 to T3 at
    // addresses 6 to 9. A tag name is therefore unique only within its device.
    auto tags = [](int count, int first) {
        std::string text;
        for (int i = 0; i < count; ++i)
            text += "<tag name=\"T" + std::to_string(i) + "\" type=\"18\" group=\"G\" addr=\"" +
                    std::to_string(first + i) + "\" space=\"2\"/>";
        return text;
    };
    // An empty owner leaves the attribute out altogether. Every device has the one tag group "G",
    // the same channel "C" and a poll period of 100.
    auto device = [&](const std::string& name, const std::string& owner, int count, int first) {
        return "<device type=\"modbus\" name=\"" + name + "\" channel=\"C\"" +
               (owner.empty() ? std::string() : " owner=\"" + owner + "\"") + " pollperiod=\"100\">" +
               "<groups><group name=\"G\"/></groups><tags>" + tags(count, first) + "</tags></device>";
    };
    // The three calls split the slave's registers without overlap: 3 from 0, 3 from 3 and 4 from
    // 6, ten in all. The tag totals checked in the window title follow from these counts, so
    // change them together.
    return "<root><channels><channel name=\"C\" type=\"ethernet\" host=\"127.0.0.1\" port=\"" +
           std::to_string(port) +
           "\"/></channels><opcua idents=\"False\"><server port=\"0\"/></opcua>"
           "<groups><group name=\"A\"/><group name=\"B\"/></groups><devices>" +
           device("Dev1", "", 3, 0) + device("Dev2", "A", 3, 3) + device("Dev3", "B", 4, 6) +
           "</devices></root>";
}

// Each test builds its own form after SetUp has loaded the configuration, and the form is gone
// again before TearDown runs.
class MainWindowForm : public ::testing::Test {
protected:
    // The slave is started first because its port is written into the configuration file. A failed
    // load is a fatal failure, and Google Test then skips the test body.
    void SetUp() override {
        // Register i holds i + 1, so T0 of Dev1, at address 0, reads 1. The copy test relies on
        // that value.
        for (int i = 0; i < 10; ++i) Slave.SetRegister(i, static_cast<std::uint16_t>(i + 1));
        Slave.Start();
        Path = test::TempRoot() + "/two-groups.cfx";
        test::WriteFile(Path, TwoGroupsConfig(Slave.GetPort()));
        ASSERT_TRUE(Run.Config.LoadConfig(Path));
        // The clearing has to follow the load, since the file itself carries a server element.
        Run.Config.GetOPCUAServers().Clear();  // no OPC UA server here: tests run side by side
    }
    // The flag lives outside the fixture, so it is put back here however the test ended.
    void TearDown() override { SetProgressWindowOpen(false); }

    // Returns null when no device has the name, which is how a test proves a deletion. The pointer
    // is borrowed from the configuration, so look the device up again after deleting instead of
    // keeping it.
    TDevice* Device(const std::string& name) {
        for (TDevice* device : Run.Config.GetDevices())
            if (device->GetName() == name) return device;
        return nullptr;
    }
    // The user's devices (the hidden system device and a run's channel devices left out).
    std::size_t UserDevices() {
        std::size_t n = 0;
        for (TDevice* device : Run.Config.GetDevices())
            if (!device->GetHidden()) ++n;
        return n;
    }
    // The search goes by object name through the form's children and gives null for an unknown
    // name, so check the result where the item may be absent.
    static QAction* Action(TMainForm& form, const char* name) { return form.findChild<QAction*>(name); }
    static std::string Clipboard() { return QGuiApplication::clipboard()->text().toStdString(); }
    // Waits for the slave's request list to grow beyond the given count. With 12 requests passed
    // in, the 13th ends the wait; requests from before the call prove nothing.
    bool Polled(std::size_t after) {
        return test::WaitUntil([&] { return Slave.GetRequests().size() > after; }, 5s);
    }

    // Members are destroyed in reverse order, so the slave declared first outlives Run and
    // whatever still polls it.
    test::TModbusServer Slave{test::TModbusServer::TMode::mTcp};
    test::TInProcessRun Run;
    std::string Path;
};
}  // namespace

// The diagnostics peer is connected before the form is built, so it sees what the form and the
// deletion send. The 3 given to the peer matches the three messages checked at the end.
TEST_F(MainWindowForm, TheTitleCountsTheUserTagsAndADeletedDeviceGoes) {
    TQtDispatcher dispatcher;
    TLogsPipeServer server(&dispatcher);
    SetLogsPipeServer(&server);
    test::TPipePeer peer(server.GetPipeServer().GetPipePath(), 3);
    // The wait pumps the dispatcher that the pipe server was given; a plain sleep here would leave
    // its queued work undone.
    ASSERT_TRUE(dispatcher.WaitPumping(
        [&] {
            // The client list is read under the server's lock, and the guard holds it until the
            // result has been computed.
            auto guard = server.Lock();
            return server.GetClients().size() == 1;
        },
        30s));

    TMainForm form;
    // 3 + 3 + 4 tags from the three devices of the file.
    EXPECT_EQ(form.windowTitle().toStdString(), "OPC сервер (Тегов: 10)");
    EXPECT_EQ(form.findChild<QLabel*>("PathPanel")->text().toStdString(), Path);

    // A run that starts while the question is open keeps the device.
    class TStartingAnswer : public IMessages {
    public:
        explicit TStartingAnswer(TMainForm& form) : FForm(form) {}
        TAnswer Question(const std::string&, const std::string& text) override {
            Asked.push_back(text);
            // The run starts inside the question, so the delete command gets its Yes in a state
            // other than the one it asked in. It has to look at the run again after the answer.
            if (StartRun) FForm.StartCommand();
            return TAnswer::Yes;
        }
        TAnswer QuestionWithCancel(const std::string&, const std::string&) override {
            return TAnswer::Cancel;
        }
        void Error(const std::string&, const std::string&) override {}
        void Warning(const std::string&, const std::string&) override {}
        void Information(const std::string&, const std::string&) override {}
        std::vector<std::string> Asked;
        bool StartRun = true;

    private:
        TMainForm& FForm;
    } answers(form);
    // The answers object is declared after the form and so dies before it. The replaced messages
    // are put back below, and no fatal assertion stands in between that could skip this.
    IMessages* replaced = SetMessages(&answers);
    form.ShowDeviceSettings(Device("Dev3"));
    // The command acts on the selected device, hence the selection just before. Triggering a
    // disabled action does nothing, so the two questions counted below also show that the item was
    // enabled both times.
    Action(form, "DeleteDeviceMenuItem")->trigger();
    EXPECT_TRUE(AppState().GetRunning());
    // The answer was Yes, yet the three devices of the file are still there. Devices are counted
    // without the hidden ones because a run adds its own.
    EXPECT_EQ(UserDevices(), 3u);
    form.StopCommand();

    answers.StartRun = false;
    form.ShowDeviceSettings(Device("Dev3"));  // the stop re-read the tree's selection
    Action(form, "DeleteDeviceMenuItem")->trigger();
    SetMessages(replaced);
    EXPECT_EQ(answers.Asked, std::vector<std::string>(2, "Вы действительно хотите удалить устройство Dev3?"));
    EXPECT_EQ(UserDevices(), 2u);
    EXPECT_EQ(Device("Dev3"), nullptr);
    // Dev3 had 4 of the 10 tags.
    EXPECT_EQ(form.windowTitle().toStdString(), "OPC сервер (Тегов: 6)");

    // The diagnostics clients got the sources again: handshake, sources, sources.
    ASSERT_TRUE(peer.Wait(dispatcher)) << peer.Output();
    const auto messages = peer.Messages();
    ASSERT_EQ(messages.size(), 3u) << peer.Output();
    EXPECT_EQ(messages[2][4], 2u);  // a sources message
    // The server is a local of this test, so the global pointer to it is cleared while it still
    // exists.
    SetLogsPipeServer(nullptr);
}

// Names at the longest the rule takes (a device, its tag group and a tag, in two-byte letters) leave
// the window within the screen, with the device shown in the caption and the list.
TEST_F(MainWindowForm, TheLongestNamesKeepTheWindowWithinTheScreen) {
    // The letter takes two bytes in UTF-8, so the size grows by 2 each turn. The limit counts
    // bytes, not letters.
    std::string longest;
    while (longest.size() < MaxNameBytes) longest += "Ж";
    TDevice* device = Device("Dev1");
    ASSERT_NE(device, nullptr);
    // The renames go straight to the objects, so the group keys and the tag names are refreshed by
    // hand. A full name runs device, group, tag, as in Dev1.G.T0, so UpdateTagsNames comes last,
    // once all three have changed.
    device->SetName(longest);
    device->GetGroups().GetItem(0)->SetName(longest);
    device->GetGroups().UpdateKeys();
    device->GetTags().GetItem(0)->SetName(longest);
    device->UpdateTagsNames();
    // The path is only set and nothing is written there. It makes the text of the path label long
    // too, next to the long names.
    Run.Config.SetConfigPath(test::TempRoot() + "/" + std::string(200, 'p') + "/" + longest + ".cfx");

    TMainForm form;
    form.ShowDeviceSettings(device);
    form.show();
    QApplication::processEvents();
    const QRect screen = form.screen()->availableGeometry();
    // The minimum hint matters most: if a label demanded room for its whole text, the layout could
    // not make the window narrower than that. The size hint is checked as well because adjustSize
    // works from it.
    EXPECT_LE(form.minimumSizeHint().width(), screen.width());
    EXPECT_LE(form.sizeHint().width(), screen.width());
    EXPECT_LE(form.frameGeometry().width(), screen.width());
    form.adjustSize();
    QApplication::processEvents();
    EXPECT_LE(form.width(), screen.width());
    // 40 bytes are 20 of the two-byte letters, so the cut does not split one. Comparing just the
    // beginning leaves the caption free to shorten the name's end.
    EXPECT_NE(form.findChild<QLabel*>("HeaderLabel")->text().toStdString().find(longest.substr(0, 40)),
              std::string::npos);
}

TEST_F(MainWindowForm, EveryMenuItemHasItsNameCaptionAndShortcut) {
    struct TItem {
        const char* Name;
        const char* Caption;
        const char* Shortcut;
    };
    // Names, captions and keys are compared exactly, so renaming an object in the form or changing
    // a caption needs the same change here. The other tests find their actions by these names.
    const TItem items[] = {
        {"NewMenuItem", "Новый", "Ctrl+N"},
        {"OpenMenuItem", "Открыть", "Ctrl+O"},
        {"SaveMenuItem", "Сохранить", "Ctrl+S"},
        {"SaveAsMenuItem", "Сохранить как...", ""},
        {"ExportMenuItem", "Экспорт в CSV", "Ctrl+E"},
        {"ImportMenuItem", "Импорт из CSV", "Ctrl+I"},
        {"ExitMenuItem", "Выход", "Ctrl+Q"},
        {"ChannelsMenuItem", "Каналы", ""},
        {"MQTTMenuItem", "MQTT", ""},
        {"OPCUAMenuItem", "Настройки OPC UA", ""},
        {"CertificatesOPCUAMenuItem", "Сертификаты OPCUA", ""},
        {"OPCDAServersMenuItem", "OPC серверы", ""},
        {"AddDeviceMenuItem", "Добавить устройство", ""},
        {"AddDeviceFromTemplateMenuItem", "Добавить устройство из шаблона", ""},
        {"SaveDeviceToTemplateMenuItem", "Сохранить устройство в шаблон", ""},
        {"DeleteDeviceMenuItem", "Удалить устройство", ""},
        {"EditDeviceMenuItem", "Редактировать устройство", ""},
        {"DeleteAllTagsMenuItem", "Удалить все группы и теги", ""},
        {"AddGroupMenuItem", "Добавить группу", ""},
        {"DeleteGroupMenuItem", "Удалить группу", ""},
        {"EditGroupMenuItem", "Редактировать группу", ""},
        {"AddTagMenuItem", "Добавить тег", ""},
        {"DeleteTagMenuItem", "Удалить тег", ""},
        {"EditTagMenuItem", "Редактировать тег", ""},
        {"N37", "Защита паролем", ""},
        {"CutMenuItem", "Вырезать", "Ctrl+X"},
        {"CopyMenuItem", "Копировать", "Ctrl+C"},
        {"PasteMenuItem", "Вставить", "Ctrl+V"},
        {"MoveUpItem", "Переместить вверх", ""},
        {"MoveDownItem", "Переместить вниз", ""},
        {"ColumnsViewItem", "Колонки", ""},
        {"StartMenuItem", "Старт", "F5"},
        {"StopMenuItem", "Стоп", "F6"},
        {"DisconnectFromClientsMenu", "Отключиться от OPC клиентов", ""},
        {"SettingsMenuItem", "Настройки...", ""},
        {"OpenAppDirMenuItem", "Открыть рабочую директорию", ""},
        {"OpenContainingConfigFolder", "Открыть папку с файлом конфигурации", ""},
        {"DevicesByChannels", "Устройства по каналам", ""},
        {"FindTagMenuItem", "Поиск тега", "Ctrl+F"},
        {"AppDiagItem", "Окно диагностики", ""},
        {"StatisticMenuItem", "Статистика", ""},
        {"HelpMenuItem", "Справка", ""},
        {"InfoMenuItem", "О программе...", ""},
    };
    TMainForm form;
    for (const TItem& item : items) {
        SCOPED_TRACE(item.Name);
        // A missing item ends the test here, as the next lines dereference the pointer.
        QAction* action = Action(form, item.Name);
        ASSERT_NE(action, nullptr);
        EXPECT_EQ(action->text().toStdString(), item.Caption);
        EXPECT_EQ(action->shortcut().toString().toStdString(), item.Shortcut);
    }
    // Two different absences: this menu is built but hidden, while the DCOM item is not built at
    // all and the search finds nothing.
    QMenu* utils = form.findChild<QMenu*>("UtilsMenuItem");
    ASSERT_NE(utils, nullptr);
    EXPECT_FALSE(utils->menuAction()->isVisible());
    EXPECT_EQ(Action(form, "DCOMMenuItem"), nullptr);

    std::vector<std::string> tagsPopup;
    for (QAction* action : form.ContextMenu("TagsPopup")->actions())
        tagsPopup.push_back(action->text().toStdString());
    // The whole list is compared, order included, and the delete item is then taken by its
    // position. Separators are actions too, so adding one to this menu would also change the list.
    EXPECT_EQ(tagsPopup,
              (std::vector<std::string>{"Добавить тег", "Удалить тег", "Редактировать тег",
                                        "Копировать полный путь к тегу", "Дубликат", "Переместить вверх",
                                        "Переместить вниз", "Вырезать", "Копировать"}));
    // Del on a context item acts on the view carrying the menu only.
    QAction* deleteTag = form.ContextMenu("TagsPopup")->actions()[1];
    EXPECT_EQ(deleteTag->shortcut().toString().toStdString(), "Del");
    EXPECT_EQ(deleteTag->shortcutContext(), Qt::WidgetWithChildrenShortcut);
    // A command no unit has bound yet cannot be chosen.
    EXPECT_FALSE(Action(form, "NewMenuItem")->isEnabled());
    // The start command needs no registration by another unit: it is enabled on a bare form.
    EXPECT_TRUE(Action(form, "StartMenuItem")->isEnabled());
}

// Each key of the window's table, pressed with the focus where a device, a group or a tag is
// selected, runs its command once: the "Файл" items' keys also shown by the context menus, Del on the
// selected kind of object, Ctrl+D on tags; F6 also while a run is on.
TEST_F(MainWindowForm, EveryKeyOfTheTableRunsItsCommandOnceWhereverTheSelectionIs) {
    test::TNoOpcClients opc;
    TMainForm form(opc);
    std::map<TMainCommand, int> runs;
    // A command that stands in several tables is bound more than once, but the counter belongs to
    // the command and not to the row. The command is captured by value because row is just the
    // loop's reference.
    auto bind = [&](const std::vector<TActionRow>& rows) {
        for (const TActionRow& row : rows)
            form.BindCommand(row.Command, [&runs, command = row.Command] { ++runs[command]; });
    };
    bind(ToolbarRows());
    for (const std::vector<TMenuRow>* menus : {&MainMenuRows(), &ContextMenuRows()})
        for (const TMenuRow& menu : *menus) bind(menu.Items);
    form.SetConfigChanged(true);
    form.show();
    // Qt gives shortcuts to the active window, so the keys below would go nowhere without this
    // wait.
    QApplication::setActiveWindow(&form);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    auto* list = static_cast<QTreeView*>(form.EditRegsView());

    struct TPlace {
        const char* Name;
        std::function<void()> Select;
    };
    // Each place sets both the selection and the focus. Del belongs to the view that carries the
    // context menu, so with the selection alone it could reach the wrong view or none.
    const TPlace places[] = {
        {"device",
         [&] {
             form.ShowDeviceSettings(Device("Dev1"));
             form.SystemTreeView()->setFocus();
         }},
        {"device group",
         [&] {
             form.ShowDeviceSettings(Run.Config.GetGroupsList().FindGroup("A"));
             form.SystemTreeView()->setFocus();
         }},
        {"tag group",
         [&] {
             form.ShowDeviceSettings(Device("Dev1")->GetGroups().GetItem(0));
             form.SystemTreeView()->setFocus();
         }},
        {"tag",
         [&] {
             // The tag group is shown first so that the list holds its tags; only then is there a
             // row 0 to select. The focus goes to the list here, not to the tree.
             form.ShowDeviceSettings(Device("Dev1")->GetGroups().GetItem(0));
             list->selectionModel()->setCurrentIndex(
                 list->model()->index(0, 0), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
             list->setFocus();
         }},
    };
    using C = TMainCommand;
    struct TKey {
        const char* Name;
        int Key;
        Qt::KeyboardModifiers Modifiers;
        // What it runs at each place, in the order of places; none: it has nothing to do there.
        std::optional<C> At[4];
    };
    const Qt::KeyboardModifiers ctrl = Qt::ControlModifier;
    // The columns follow the order of places. Del runs the same DeleteGroup command for a device
    // group and for a tag group, so telling the two apart is left to the command.
    const TKey keys[] = {
        {"Ctrl+N", Qt::Key_N, ctrl, {C::New, C::New, C::New, C::New}},
        {"Ctrl+O", Qt::Key_O, ctrl, {C::Open, C::Open, C::Open, C::Open}},
        {"Ctrl+S", Qt::Key_S, ctrl, {C::Save, C::Save, C::Save, C::Save}},
        // A device group has no tags to exchange.
        {"Ctrl+E", Qt::Key_E, ctrl, {C::ExportCSV, std::nullopt, C::ExportCSV, C::ExportCSV}},
        {"Ctrl+I", Qt::Key_I, ctrl, {C::ImportCSV, std::nullopt, C::ImportCSV, C::ImportCSV}},
        {"Ctrl+Q", Qt::Key_Q, ctrl, {C::Exit, C::Exit, C::Exit, C::Exit}},
        {"Ctrl+X", Qt::Key_X, ctrl, {C::Cut, C::Cut, C::Cut, C::Cut}},
        {"Ctrl+C", Qt::Key_C, ctrl, {C::Copy, C::Copy, C::Copy, C::Copy}},
        {"Ctrl+V", Qt::Key_V, ctrl, {C::Paste, C::Paste, C::Paste, C::Paste}},
        {"F5", Qt::Key_F5, {}, {C::Start, C::Start, C::Start, C::Start}},
        {"Ctrl+F", Qt::Key_F, ctrl, {C::FindTag, C::FindTag, C::FindTag, C::FindTag}},
        {"Del", Qt::Key_Delete, {}, {C::DeleteDevice, C::DeleteGroup, C::DeleteGroup, C::DeleteTags}},
        {"Ctrl+D", Qt::Key_D, ctrl, {std::nullopt, std::nullopt, std::nullopt, C::DuplicateTag}},
        {"F6", Qt::Key_F6, {}, {C::Stop, C::Stop, C::Stop, C::Stop}},
    };
    for (std::size_t at = 0; at < std::size(places); ++at) {
        places[at].Select();
        QCoreApplication::processEvents();
        // The bound handlers just count, so Ctrl+Q closes nothing and Del removes nothing. That
        // lets all 14 keys be pressed in turn on one selection, and Dev1 is still there for the
        // later places.
        for (const TKey& key : keys) {
            SCOPED_TRACE(std::string(key.Name) + " on the " + places[at].Name);
            runs.clear();
            // The key goes to the widget holding the focus, as a user's would, and travels up from
            // there.
            QTest::keyClick(QApplication::focusWidget(), static_cast<Qt::Key>(key.Key), key.Modifiers);
            std::map<C, int> expected;
            if (key.At[at]) expected[*key.At[at]] = 1;
            // Comparing whole maps catches a second run, a wrong command and a missing one. The
            // last is what two clashing shortcuts give, since Qt runs neither action when a key is
            // ambiguous.
            EXPECT_EQ(runs, expected);
        }
    }

    // During a run (its look without one) the "Файл" and "Правка" menus are closed, and so are their
    // keys.
    form.DisableEditControls(true);
    // F5 still reaches its command here; the form itself ignores a start while a run is on. F6
    // must work or a run could not be ended from the keyboard.
    const std::pair<const char*, std::optional<C>> running[] = {
        {"Ctrl+N", std::nullopt}, {"Ctrl+O", std::nullopt}, {"Ctrl+S", std::nullopt},
        {"Ctrl+E", std::nullopt}, {"Ctrl+I", std::nullopt}, {"Ctrl+Q", std::nullopt},
        {"Ctrl+X", std::nullopt}, {"Ctrl+C", std::nullopt}, {"Ctrl+V", std::nullopt},
        {"F5", C::Start},         {"F6", C::Stop},          {"Ctrl+F", C::FindTag},
    };
    for (const auto& [name, command] : running) {
        SCOPED_TRACE(std::string(name) + " during a run");
        runs.clear();
        // The key is parsed from its name, so in this table the names must be valid key sequences.
        // In the table above they are mere labels.
        const QKeySequence key(QString::fromUtf8(name));
        QTest::keySequence(QApplication::focusWidget(), key);
        std::map<C, int> expected;
        if (command) expected[*command] = 1;
        EXPECT_EQ(runs, expected);
    }
    form.EnableEditControls(true);
}

TEST_F(MainWindowForm, EveryToolbarButtonShowsThePictureOfItsActionAtOneSize) {
    struct TButton {
        const char* Name;
        const char* Picture;   // the standard theme name
        const char* MenuItem;  // the menu item of the same command, "" for none
    };
    const TButton buttons[] = {
        {"NewToolButton", "document-new", "NewMenuItem"},
        {"SaveToolButton", "document-save", "SaveMenuItem"},
        {"SaveAsToolButton", "document-save-as", "SaveAsMenuItem"},
        {"OpenToolButton", "document-open", "OpenMenuItem"},
        {"MQTTToolButton", "network-server", "MQTTMenuItem"},
        {"ChannelsToolButton", "network-connect", "ChannelsMenuItem"},
        {"LockToolButton", "object-locked", "N37"},
        {"CopyToolButton", "edit-copy", "CopyMenuItem"},
        {"CutToolButton", "edit-cut", "CutMenuItem"},
        {"PasteToolButton", "edit-paste", "PasteMenuItem"},
        {"StartToolButton", "media-playback-start", "StartMenuItem"},
        {"StopToolButton", "media-playback-stop", "StopMenuItem"},
        {"InfoToolButton", "help-about", "InfoMenuItem"},
    };
    TMainForm form;
    auto* bar = form.findChild<QToolBar*>("ToolBar1");
    ASSERT_NE(bar, nullptr);
    const QSize size = bar->iconSize();
    // The theme is installed with the program's packages; without it each button keeps a picture.
    const bool themed = QIcon::hasThemeIcon(QStringLiteral("edit-cut"));
    for (const TButton& button : buttons) {
        SCOPED_TRACE(button.Name);
        // The action is looked for on the toolbar itself, not in the whole form, so one that
        // exists but was never put on the bar fails the test.
        QAction* action = nullptr;
        for (QAction* each : bar->actions())
            if (each->objectName() == QLatin1String(button.Name)) action = each;
        ASSERT_NE(action, nullptr);
        const QIcon icon = action->icon();
        ASSERT_FALSE(icon.isNull());
        // Drawn at the toolbar's size: a picture the theme names but cannot draw would leave it blank.
        const QPixmap drawn = icon.pixmap(size);
        ASSERT_FALSE(drawn.isNull());
        // The size is compared in device-independent units so that the check holds on a scaled
        // screen: a 24 by 24 icon at ratio 2 has 48 by 48 pixels but still compares as 24 by 24.
        EXPECT_EQ(drawn.deviceIndependentSize().toSize(), size);
        auto* widget = qobject_cast<QToolButton*>(bar->widgetForAction(action));
        ASSERT_NE(widget, nullptr);
        EXPECT_EQ(widget->iconSize(), size);
        if (themed) {
            EXPECT_EQ(icon.name().toStdString(), button.Picture);
        }
        // The button and the menu item of one command must share a picture. Their icon names are
        // compared with or without the theme, unlike the name check above.
        QAction* item = Action(form, button.MenuItem);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->icon().name(), icon.name());
    }
}

// Three reasons to refuse closing are tried one after another: a run, which minimizes the window,
// an open progress window, which leaves it as it is, and unsaved changes, which lead to a
// question.
TEST_F(MainWindowForm, TheWindowStaysWhileItPollsOrLoadsAndAsksAboutChanges) {
    TMainForm form;
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));

    form.StartCommand();
    ASSERT_TRUE(AppState().GetRunning());
    EXPECT_FALSE(form.close());
    EXPECT_TRUE(form.isVisible());
    EXPECT_TRUE(form.isMinimized());  // no tray offscreen: it can come back
    // The count is taken at this call, after the refused close, so polling has to go on with the
    // window minimized.
    EXPECT_TRUE(Polled(Slave.GetRequests().size()));
    form.StopCommand();
    // Clears the minimized state; without this the check in the next step could not tell whether
    // that refusal minimized the window.
    form.showNormal();

    SetProgressWindowOpen(true);
    EXPECT_FALSE(form.close());
    EXPECT_TRUE(form.isVisible());
    EXPECT_FALSE(form.isMinimized());
    SetProgressWindowOpen(false);

    // Taken before the question so that the unchanged time afterwards shows that answering No
    // wrote nothing to the file.
    const auto written = std::filesystem::last_write_time(Path);
    test::TScriptedMessages messages;
    // The answers are used in order: Cancel keeps the window at the first close, No lets it go at
    // the second. Two closes give exactly two questions.
    messages.Answers = {TAnswer::Cancel, TAnswer::No};
    form.SetConfigChanged(true);
    EXPECT_FALSE(form.close());
    EXPECT_TRUE(form.isVisible());
    EXPECT_TRUE(form.close());
    EXPECT_EQ(std::filesystem::last_write_time(Path), written);
    ASSERT_EQ(messages.Shown.size(), 2u);
    EXPECT_EQ(messages.Shown[0].Text, "Конфигурация была изменена.\n\rСохранить изменения?");
}

TEST_F(MainWindowForm, F5StartsAndF6StopsUnlessAClientIsConnected) {
    // Declared before the form so that it outlives it. The test changes Count while the form is in
    // use to play a client coming and going.
    test::TCountingOpc opc;
    TMainForm form(opc);
    form.show();
    QApplication::setActiveWindow(&form);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));

    QTest::keyClick(&form, Qt::Key_F5);
    ASSERT_TRUE(AppState().GetRunning());
    EXPECT_TRUE(form.GetManualStart());

    // With a client connected, F6 neither ends the run nor takes away its manual mark. When the
    // client has gone the same key does both.
    opc.Count = 1;
    QTest::keyClick(&form, Qt::Key_F6);
    EXPECT_TRUE(AppState().GetRunning());
    EXPECT_TRUE(form.GetManualStart());

    opc.Count = 0;
    QTest::keyClick(&form, Qt::Key_F6);
    EXPECT_FALSE(AppState().GetRunning());
    EXPECT_FALSE(form.GetManualStart());
    EXPECT_TRUE(Run.Capture->WaitFor(RunnerTexts::RunEnded));
}

// Both copy items of both menus are one command: the value text while running, the full name
// otherwise, whatever the item's caption says.
TEST_F(MainWindowForm, TheCopyCommandsGiveTheFullNameAndWhileRunningTheValue) {
    TMainForm form;
    TDevice* dev1 = Device("Dev1");
    ASSERT_NE(dev1, nullptr);
    TTag* t0 = dev1->GetTags().GetItem(0);
    form.SetSelectedDevice(dev1);
    form.SetSelectedTag(t0);

    // Emptied so that the text checked next can only come from this command.
    QGuiApplication::clipboard()->clear();
    Action(form, "CopyFullPathPopupItem")->trigger();  // "Копировать полный путь к тегу"
    EXPECT_EQ(Clipboard(), "Dev1.G.T0");

    form.StartCommand();
    // Until a poll has succeeded there is no value to copy, so the test waits for good quality. T0
    // then holds register 0, which is 0 + 1 = 1.
    ASSERT_TRUE(test::WaitUntil([&] { return t0->GetQuality() == OPC_QUALITY_GOOD; }, 60s));
    Action(form, "CopyValuePopupItem")->trigger();  // "Копировать значение в буфер обмена"
    EXPECT_EQ(Clipboard(), "1");
    // The next item must give the same text again, so without this a command that did nothing
    // would pass.
    QGuiApplication::clipboard()->clear();
    Action(form, "CopyFullPathPopupItem3")->trigger();  // "Копировать полный путь к тегу"
    EXPECT_EQ(Clipboard(), "1");
    form.StopCommand();
    // Stopping re-reads the selection from the tree, which was never clicked here, so the device
    // and the tag are set again, in the same order.
    form.SetSelectedDevice(dev1);
    form.SetSelectedTag(t0);
    ASSERT_TRUE(Action(form, "CopyValuePopupItem")->isEnabled());
    Action(form, "CopyValuePopupItem")->trigger();
    EXPECT_EQ(Clipboard(), "Dev1.G.T0");
}

// A command that cannot act where the selection is stays disabled there, and help without its
// document says where it looked.
TEST_F(MainWindowForm, CommandsThatCannotActAreDisabledAndAMissingHelpDocumentIsTold) {
    // Registered before the form is built. An unbound command is disabled everywhere, so without
    // these the checks for disabled items would prove nothing about the selection.
    RegisterEditCommands();
    RegisterClipboardCommands();
    // A DCON module's groups and tags come from its model.
    std::unique_ptr<TDevice> module = CreateDevice(dtI7017);
    module->SetName("Module");
    // The plain pointer is taken before the move, after which the configuration owns the device
    // and module is empty.
    TDevice* dcon = module.get();
    Run.Config.GetDevices().Add(std::move(module));
    // These two check what the cases below assume: the device cannot be edited, and it has a first
    // group to select.
    ASSERT_FALSE(dcon->GetEnableEditDevice());
    ASSERT_GT(dcon->GetGroups().GetCount(), 0u);
    TMainForm form;
    // An action that is not found reads as disabled, so a misspelt name in an off list would pass
    // unnoticed.
    auto enabled = [&](const char* name) {
        QAction* action = Action(form, name);
        return action && action->isEnabled();
    };
    // Null stands for the tree's root. Other objects are found by address, and the form is then
    // updated the way a click on the node does it.
    auto select = [&](const void* object) {
        TTreeNode* node = object ? form.TreeState().Find(object) : form.TreeState().Root();
        EXPECT_NE(node, nullptr);
        form.UpdateFormOnTreeMouseClick(node, true);
    };
    struct Case {
        const char* where;
        const void* object;
        std::vector<const char*> on, off;
        const void* copied;  // what is on the clipboard: Paste is offered only where it fits
    };
    const void* device = Device("Dev2");
    const void* tagGroup = Device("Dev2")->GetGroups().GetItem(0);
    // The editable device and the model's device get the same tag group on the clipboard, so the
    // target alone decides about Paste. The root takes a device but has nothing of its own to cut,
    // copy, edit or delete.
    const std::vector<Case> cases{
        {"root",
         nullptr,
         {"PastePopupItem1", "PasteMenuItem"},
         {"DeleteDevGroupPopupItem1", "EditDevGroupPopupItem1", "CutMenuItem", "CopyMenuItem",
          "CutPopupItem1", "CopyPopupItem1", "CutToolButton", "CopyToolButton"},
         device},
        {"device group",
         Run.Config.GetGroupsList().FindGroup("A"),
         {"DeleteDevGroupPopupItem1", "EditDevGroupPopupItem1", "PastePopupItem1", "CutMenuItem",
          "CopyMenuItem", "CutPopupItem1", "CopyPopupItem1"},
         {},
         device},
        {"editable device",
         Device("Dev1"),
         {"DeleteAllTagsMenuItem", "DeleteAllTagsPopupItem2", "PasteMenuItem", "PasteToolButton",
          "PastePopupItem2"},
         {},
         tagGroup},
        {"model's device",
         dcon,
         {},
         {"DeleteAllTagsMenuItem", "DeleteAllTagsPopupItem2", "DeleteAllTagsPopupItem4", "PasteMenuItem",
          "PasteToolButton", "PastePopupItem2", "PastePopupItem4"},
         tagGroup},
        {"model's group",
         dcon->GetGroups().GetItem(0),
         {},
         {"PasteMenuItem", "PasteToolButton", "PastePopupItem3"},
         tagGroup},
        {"editable group",
         Device("Dev1")->GetGroups().GetItem(0),
         {"PasteMenuItem", "PastePopupItem3"},
         {},
         tagGroup},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        // Each case fills the clipboard itself before selecting its target, so the cases do not
        // depend on their order. Copying has to come first, as it needs the other selection.
        select(c.copied);
        Action(form, "CopyMenuItem")->trigger();
        select(c.object);
        for (const char* name : c.on) EXPECT_TRUE(enabled(name)) << name;
        for (const char* name : c.off) EXPECT_FALSE(enabled(name)) << name;
    }

    // The folder exists but is empty, so the document is missing while the path in the warning is
    // known exactly.
    const std::string folder = test::TempRoot() + "/nohelp";
    std::filesystem::create_directories(folder);
    SetProgramFolder(folder);
    test::TScriptedMessages messages;
    Action(form, "HelpMenuItem")->trigger();
    // Reset before the first assertion that can leave the test, so that the folder does not stay
    // set for later tests.
    SetProgramFolder("");
    ASSERT_EQ(messages.Shown.size(), 1u);
    EXPECT_EQ(messages.Shown[0].Kind, test::TMessageKind::Warning);
    EXPECT_EQ(messages.Shown[0].Caption, form.windowTitle().toStdString());
    EXPECT_EQ(messages.Shown[0].Text, "Файл справки \"" + folder + "/Orvik.pdf\" не найден!");
}

// The device list reads a channel's name when painted: after a rename in the Channels command its
// views are told, so no row keeps showing the old name.
TEST_F(MainWindowForm, AChannelRenamedInTheChannelsDialogReachesTheDeviceListAtOnce) {
    RegisterChannelsForm();
    // The dialog looks for serial ports in an empty folder, so the machine's own ports play no
    // part. The guard restores the default even when an assertion ends the test early.
    TChannelsForm::SetSerialPortsRoot(test::MakeTempDir("sysfs"));
    const TScopeGuard ports([] { TChannelsForm::SetSerialPortsRoot({}); });
    TMainForm form;
    TRegsListModel& list = *form.ListModel();
    ASSERT_FALSE(list.ShowsTags());
    ASSERT_GT(list.rowCount(), 0);
    // The column is found by its property name and not by a fixed position. If it is absent, the
    // -1 stops the test before an index is made from it.
    int column = -1;
    for (int i = 0; i < list.columnCount(); ++i)
        if (list.Column(i)->PropertyName == "Channel1Name") column = i;
    ASSERT_GE(column, 0);
    // Asks the model anew at every call. Row 0 will do whatever the sorting, since all three
    // devices of the file use the channel "C".
    auto shown = [&] { return list.data(list.index(0, column)).toString().toStdString(); };
    EXPECT_EQ(shown(), "C");
    // Reading the model directly would give the new name even if no view had been told, so the
    // signals are what this test is about. Either a reset or a data change will do.
    QSignalSpy reset(&list, &QAbstractItemModel::modelReset),
        changed(&list, &QAbstractItemModel::dataChanged);

    test::TModalDriver driver;
    // The step is queued before the command because the dialog is modal: trigger() returns only
    // once it has closed. The row is selected first so that the name field belongs to that
    // channel.
    driver.Then([](QWidget& dialog) {
        auto& channels = test::FindChild<QTableWidget>(dialog, "ChannelsView");
        channels.selectRow(0);
        test::FindChild<QLineEdit>(dialog, "NameEdit").setText("C2");
        QTest::mouseClick(&test::FindChild<QPushButton>(dialog, "OkButton"), Qt::LeftButton);
    });
    Action(form, "ChannelsMenuItem")->trigger();
    EXPECT_EQ(Run.Config.GetChannels().GetChannel(0)->GetName(), "C2");
    EXPECT_GT(reset.count() + changed.count(), 0);
    EXPECT_EQ(shown(), "C2");
}

TEST_F(MainWindowForm, TheDiagnosticsProgramIsStartedBesideTheServer) {
    const std::string folder = test::TempRoot() + "/program";
    std::filesystem::create_directories(folder);
    const std::string marker = folder + "/started";
    // The script writes the number of its arguments, so "0" in the marker shows both that it ran
    // and that it was started without any.
    test::WriteFile(folder + "/diagnostics", "#!/bin/sh\necho \"$#\" > '" + marker + "'\n");
    // The server can start the script only if it has the execute permission.
    std::filesystem::permissions(folder + "/diagnostics", std::filesystem::perms::owner_all);
    SetProgramFolder(folder);
    TMainForm form;
    Action(form, "AppDiagItem")->trigger();
    SetProgramFolder("");
    // The program runs on its own, so its result is waited for. The content is compared and not
    // the file's existence, because the shell creates the file before echo has written to it.
    ASSERT_TRUE(test::WaitUntil([&] { return test::ReadFile(marker) == "0\n"; }, 60s))
        << test::ReadFile(marker);
}

}  // namespace orvik
