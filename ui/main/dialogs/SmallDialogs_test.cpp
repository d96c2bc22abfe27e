// The main window's small dialogs offscreen: the statistics window during a run, the tag search with
// its result list, the value dialog's conversions and the devices-by-channel window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QTreeView>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <functional>
#include <string>
#include <vector>

#include "channels/ChannelsList.h"
#include "core/AppStateUnit.h"
#include "core/Config.h"
#include "core/DevicesUnit.h"
#include "core/GroupUnit.h"
#include "core/TagsListUnit.h"
#include "core/TagsUnit.h"
#include "drivers/modbus/ModbusRegister.h"
#include "foundation/FormatsUnit.h"
#include "foundation/Variants.h"
#include "tests/support/InProcessRun.h"
#include "tests/support/ModbusServer.h"
#include "tests/support/TestSupport.h"
#include "ui/base/testing/ModalDriver.h"
#include "ui/base/testing/ScriptedSeams.h"
#include "ui/main/dialogs/ChannelsRules.h"
#include "ui/main/dialogs/DevicesToChannelsFormUnit.h"
#include "ui/main/dialogs/SmallDialogs.h"
#include "ui/main/testing/MainFormFakes.h"
#include "ui/main/views/RegsListModel.h"
#include "ui/main/views/StatisticFormUnit.h"
#include "ui/main/views/ValueFormUnit.h"
#include "ui/main/window/HostWindows.h"
#include "ui/main/window/Main.h"
#include "ui/main/window/MainCommandsBinding.h"
#include "ui/main/window/SystemTreeModel.h"

namespace orvik {

namespace {
using namespace std::chrono_literals;
using test::FindChild;

std::string SmallDialogsText(const QLabel& label) {
    return label.text().toStdString();
}

// Reads the rows in the order shown, which is how the sorting tests see the order. Each cell of
// the column must hold an item, as the pointer is used unchecked.
std::vector<std::string> SmallDialogsColumn(const QTableWidget& list, int column) {
    std::vector<std::string> out;
    for (int row = 0; row < list.rowCount(); ++row)
        out.push_back(list.item(row, column)->text().toStdString());
    return out;
}

// Channels "B" (TCP client), "a" (serial) and "C" (TCP server); Dev1 and Dev2 on "B" hold "Temp1",
// "Pressure" and "temp2".
constexpr const char* PlantConfig =
    "<root><channels>"
    "<channel name=\"B\" type=\"ethernet\" host=\"127.0.0.1\" port=\"502\"/>"
    "<channel name=\"a\" type=\"serial\" port=\"/dev/ttyS0\"/>"
    "<channel name=\"C\" type=\"tcpserver\" port=\"1502\"/>"
    "</channels><groups/><devices>"
    "<device type=\"modbus\" name=\"Dev1\" channel=\"B\"><groups><group name=\"G\"/></groups>"
    "<tags><tag name=\"Temp1\" type=\"18\" group=\"G\" addr=\"1\" space=\"2\"/>"
    "<tag name=\"Pressure\" type=\"18\" group=\"G\" addr=\"2\" space=\"2\"/></tags></device>"
    "<device type=\"modbus\" name=\"Dev2\" channel=\"B\"><groups><group name=\"H\"/></groups>"
    "<tags><tag name=\"temp2\" type=\"18\" group=\"H\" addr=\"1\" space=\"2\"/></tags></device>"
    "</devices></root>";

// Loads PlantConfig through the real configuration reader for each test. The main window is not
// made here but in the test bodies, so a test can still change the configuration first.
class TPlant : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string path = test::MakeTempDir("plant") + "/plant.cfx";
        test::WriteFile(path, PlantConfig);
        // A failed load ends SetUp with a fatal failure, and the test body is then not run on an
        // empty plant.
        ASSERT_TRUE(Run.Config.LoadConfig(path));
        Run.Config.GetOPCUAServers().Clear();  // no OPC UA server here: tests run side by side
        // The binder reaches main windows made after this call, so it has to come before any test
        // makes its TMainForm.
        RegisterSmallDialogs();
    }
    // Finds the first tag with that short name, case included. Null means there is none, which a
    // test below uses to prove that a deletion took place.
    TTag* Tag(const std::string& name) {
        for (TDevice* device : Run.Config.GetDevices())
            for (std::size_t i = 0; i < device->GetTags().GetCount(); ++i)
                if (TTag* tag = device->GetTags().GetItem(static_cast<long>(i)); tag->GetName() == name)
                    return tag;
        return nullptr;
    }
    TChannel* Channel(const std::string& name) {
        TChannelsList& channels = Run.Config.GetChannels();
        return channels.GetChannel(channels.FindChannelByName(name));
    }

    // Declared first and so destroyed last of the three. The main windows are locals of the test
    // bodies and are gone before any of these members.
    test::TInProcessRun Run;
    test::TScriptedMessages Messages;
    test::TNoOpcClients Opc;
};

// The empty subclasses give each window's tests a suite name of their own over the same plant.
class FindTag : public TPlant {};
class DevicesByChannels : public TPlant {};
class CompanionWindows : public TPlant {};
class ValueForm : public TPlant {};
}  // namespace

TEST(StatisticsWindow, TheRunningTimeIsSplitIntoDaysHoursMinutesAndSeconds) {
    struct Case {
        std::int64_t seconds;
        const char* text;
    };
    // 93784 is 86400 + 7200 + 180 + 4, which puts a different number in each place and so shows
    // any mix-up. 90000 is a day and an hour, whose empty minutes and seconds still print as 0.
    for (const Case& c : {Case{93784, "1 д. 2 ч. 3 м. 4 с."}, Case{90000, "1 д. 1 ч. 0 м. 0 с."},
                          Case{59, "0 д. 0 ч. 0 м. 59 с."}, Case{0, "0 д. 0 ч. 0 м. 0 с."}}) {
        SCOPED_TRACE(c.seconds);
        // Shown as counted on the UTC clock from the window's creation.
        auto now = std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 50);
        const auto start = now;
        // The clock is read through a reference to now, so assigning now moves the window's time
        // without waiting. The window takes its start while now still equals start.
        TStatisticForm form(nullptr, [&now] { return now; });
        now = start + std::chrono::seconds(c.seconds) + 999ms;  // a part of a second is not counted
        // Called directly, since the window is never shown here and its timer plays no part.
        form.UpdateLabels();
        EXPECT_EQ(SmallDialogsText(FindChild<QLabel>(form, "WorkTimeLabel")),
                  std::string("Время работы: ") + c.text);
    }
}

// Runs a real poll of one device against a local Modbus server, so the counts come from a working
// plant. The second half uses another window with a clock moved by hand to check the ticks.
TEST(StatisticsWindow, DuringARunItCountsThePlantAndEachTickAddsTheSecondThatPassed) {
    test::TModbusServer slave{test::TModbusServer::TMode::mTcp};
    // Started before the channel is made, because the channel needs the port the server listens
    // on.
    slave.Start();
    test::TInProcessRun run;
    run.Config.GetOPCUAServers().Clear();
    auto [device, group] = run.MakeModbusDevice(run.AddSlaveChannel(slave.GetPort(), 1000));
    auto tag = std::make_unique<TModbusRegister>();
    tag->SetName("r0");
    tag->SetGroup(group);
    // AddTag takes a bare pointer, so the unique_ptr gives the tag up here. Leaving it in charge
    // would delete the tag at the end of the test while the device still refers to it.
    device->AddTag(tag.release());
    // The local pointer is empty after the move; from here on the device is reached through the
    // configuration.
    run.Config.GetDevices().Add(std::move(device));
    run.Config.GetDevices().UpdateTagsNames();
    // Has to precede the main window, or its statistics command would have no window to show.
    RegisterSmallDialogs();
    test::TNoOpcClients opc;
    TMainForm main(opc);
    main.StartCommand();
    // Ends the test here if the run did not start, as what follows is about a window opened during
    // one.
    ASSERT_TRUE(AppState().GetRunning());

    QAction& item = FindChild<QAction>(main, "StatisticMenuItem");
    EXPECT_EQ(item.text().toStdString(), "Статистика");
    item.trigger();
    // Found among the main window's children, so this is the companion made with it and not one
    // made by the command.
    auto& form = FindChild<QWidget>(main, "StatisticForm");
    EXPECT_TRUE(form.isVisible());
    EXPECT_FALSE(form.isModal());
    EXPECT_TRUE(form.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(form.windowTitle().toStdString(), "Статистика");
    EXPECT_EQ(SmallDialogsText(FindChild<QLabel>(form, "DevicesCountLabel")), "Количество устройств: 1");
    EXPECT_EQ(SmallDialogsText(FindChild<QLabel>(form, "ChannelsCountLabel")), "Количество каналов: 1");
    // The expected number is asked of the configuration instead of being written as 1, because the
    // count includes system tags beside the one added above.
    EXPECT_EQ(
        SmallDialogsText(FindChild<QLabel>(form, "TagsCountLabel")),
        "Количество тегов (включая системные): " + std::to_string(run.Config.GetDevices().GetAllTagsCount()));
    EXPECT_EQ(SmallDialogsText(FindChild<QLabel>(form, "OPCClientsCountLabel")),
              "Количество подключенных OPC DA/HDA клиентов: 0");
    EXPECT_EQ(SmallDialogsText(FindChild<QLabel>(form, "OPCUAClientsCountLabel")),
              "Количество подключенных OPC UA клиентов: 0");
    // rfind with position 0 tests for the prefix alone; the time after it differs from run to run.
    EXPECT_EQ(SmallDialogsText(FindChild<QLabel>(form, "StartTimeLabel")).rfind("Время запуска: ", 0), 0u);
    auto& timer = FindChild<QTimer>(form, "UpdateTimer");
    EXPECT_TRUE(timer.isActive());
    EXPECT_EQ(timer.interval(), 1000);

    // A window whose clock moves one second between two of its ticks.
    auto now = std::chrono::system_clock::now();
    // The companion window above has no clock the test can move, so the ticks are checked on a
    // separate window.
    TStatisticForm ticking(nullptr, [&now] { return now; });
    ticking.show();
    auto& workTime = FindChild<QLabel>(ticking, "WorkTimeLabel");
    EXPECT_EQ(SmallDialogsText(workTime), "Время работы: 0 д. 0 ч. 0 м. 0 с.");
    QSignalSpy tick(&FindChild<QTimer>(ticking, "UpdateTimer"), &QTimer::timeout);
    now += 1s;
    // Real time only has to bring the tick, within 5 seconds. The text depends on now, moved by
    // hand, so a late tick on a slow machine still shows exactly one second more.
    ASSERT_TRUE(tick.wait(5000));
    EXPECT_EQ(SmallDialogsText(workTime), "Время работы: 0 д. 0 ч. 0 м. 1 с.");
    now += 1s;
    ASSERT_TRUE(tick.wait(5000));
    EXPECT_EQ(SmallDialogsText(workTime), "Время работы: 0 д. 0 ч. 0 м. 2 с.");
    // Hidden, it stops refreshing.
    ticking.close();
    // The timer follows the window's visibility: a closed window that is kept for the next opening
    // does no work in between.
    EXPECT_FALSE(FindChild<QTimer>(ticking, "UpdateTimer").isActive());
    main.StopCommand();
}

namespace {
// Runs the find command with the search dialog filled so and ended with OK.
void Find(TMainForm& main, const char* text, bool exact, bool caseSensitive) {
    // The driver and its step must be ready before the command is triggered, because trigger()
    // returns only after the modal dialog has ended. The step runs inside that call, so what it
    // captures by reference is still alive.
    test::TModalDriver driver;
    driver.Then([&](QWidget& find) {
        EXPECT_EQ(find.objectName(), "FindTegForm");
        EXPECT_EQ(find.windowTitle().toStdString(), "Поиск тега");
        auto& edit = FindChild<QLineEdit>(find, "TegNameEdit");
        // The dialog keeps its entry from one opening to the next, so the old text has to go
        // before the new one is typed.
        edit.clear();
        QTest::keyClicks(&edit, QString::fromUtf8(text));
        FindChild<QCheckBox>(find, "exactMatch").setChecked(exact);
        FindChild<QCheckBox>(find, "caseSensce").setChecked(caseSensitive);
        FindChild<QPushButton>(find, "BitBtn1").click();
    });
    FindChild<QAction>(main, "FindTagMenuItem").trigger();
}
}  // namespace

// Goes through the command, the dialog and the result list together: first the searches that find
// something, then the misses, then Cancel. The parts follow on one another, since the later checks
// rely on the entry and the list left by the earlier ones.
TEST_F(FindTag, MatchesByNameAndCaseAndFillsTheTagsList) {
    TMainForm main(Opc);
    main.setWindowTitle("Окно");
    EXPECT_EQ(FindChild<QAction>(main, "FindTagMenuItem").shortcut(), QKeySequence("Ctrl+F"));
    auto& list = FindChild<QWidget>(main, "TagsListForm");
    auto& view = FindChild<QTableWidget>(list, "TagsListView");
    EXPECT_EQ(list.windowTitle().toStdString(), "Список тегов");
    EXPECT_EQ(list.size(), QSize(756, 437));
    struct Case {
        const char* text;
        bool exact, caseSensitive;
        std::vector<std::string> names, paths;
    };
    // Without case, "temp" is found in both "temp1" and "temp2", and "SSUR" becomes "ssur", which
    // is inside "pressure". With case, "Temp" leaves "temp2" out.
    for (const Case& c : {
             Case{"temp", false, false, {"Temp1", "temp2"}, {"Dev1.G.Temp1", "Dev2.H.temp2"}},
             Case{"Temp", false, true, {"Temp1"}, {"Dev1.G.Temp1"}},
             Case{"Temp1", true, false, {"Temp1"}, {"Dev1.G.Temp1"}},
             Case{"SSUR", false, false, {"Pressure"}, {"Dev1.G.Pressure"}},
         }) {
        SCOPED_TRACE(c.text);
        // Hidden before each search, so that being visible afterwards is the work of this search
        // and not of the one before.
        list.hide();
        Find(main, c.text, c.exact, c.caseSensitive);
        EXPECT_TRUE(Messages.Shown.empty());
        EXPECT_TRUE(list.isVisible());
        EXPECT_EQ(SmallDialogsColumn(view, 0), c.names);
        EXPECT_EQ(SmallDialogsColumn(view, 1), c.paths);
    }
    // No match: a warning with the window's caption and the text as compared; the list stays as it was.
    struct Miss {
        const char* text;
        bool exact, caseSensitive;
        const char* warning;
    };
    // "Temp" misses because an exact match compares "temp" with the whole of "temp1"; the warning
    // shows it lower-cased. "TEMP" with case counted is compared, and quoted, as typed.
    for (const Miss& c : {Miss{"Temp", true, false, "Нет совпадений по указанному имени \"temp\""},
                          Miss{"zzz", false, false, "Нет совпадений по указанному имени \"zzz\""},
                          Miss{"TEMP", false, true, "Нет совпадений по указанному имени \"TEMP\""}}) {
        SCOPED_TRACE(c.text);
        // Emptied for each miss, so that the size of 1 below means one warning for this search.
        Messages.Shown.clear();
        Find(main, c.text, c.exact, c.caseSensitive);
        ASSERT_EQ(Messages.Shown.size(), 1u);
        EXPECT_EQ(Messages.Shown[0].Kind, test::TMessageKind::Warning);
        EXPECT_EQ(Messages.Shown[0].Caption, "Окно");
        EXPECT_EQ(Messages.Shown[0].Text, c.warning);
    }
    // "Pressure" was the last search that found something, so the three misses have left its
    // result in place.
    EXPECT_EQ(SmallDialogsColumn(view, 0), (std::vector<std::string>{"Pressure"}));

    // The dialog keeps its last entry; Cancel searches nothing.
    Messages.Shown.clear();
    // The last miss left "TEMP" with case counted in the dialog. Pressing OK on that would warn
    // again, so the absence of a message after BitBtn2 shows that no search ran.
    test::TModalDriver driver;
    driver.Then([](QWidget& find) {
        EXPECT_EQ(FindChild<QLineEdit>(find, "TegNameEdit").text().toStdString(), "TEMP");
        EXPECT_TRUE(FindChild<QCheckBox>(find, "caseSensce").isChecked());
        FindChild<QPushButton>(find, "BitBtn2").click();
    });
    FindChild<QAction>(main, "FindTagMenuItem").trigger();
    EXPECT_TRUE(Messages.Shown.empty());
}

// Searches twice with the same dialog. The first round leaves the focus on a check box and a text
// in the field, and the second has to start in the name field again with that text ready to be
// typed over.
TEST_F(FindTag, EachOpeningStartsInTheNameFieldWithTheLastEntrySelected) {
    TMainForm main(Opc);
    // Unlike the test above, this one needs real focus, so the main window is shown before the
    // dialog opens over it.
    main.show();
    auto& view = FindChild<QTableWidget>(FindChild<QWidget>(main, "TagsListForm"), "TagsListView");
    // Typed wherever the focus is, as a user types; the focus is then left on a check box, where a
    // click leaves it.
    for (const char* typed : {"Temp1", "temp2"}) {
        SCOPED_TRACE(typed);
        // The longer limit leaves room for the wait for activation inside the step.
        test::TModalDriver driver(60s);
        driver.Then([&](QWidget& find) {
            auto& edit = FindChild<QLineEdit>(find, "TegNameEdit");
            // The user types once the window is active.
            EXPECT_TRUE(QTest::qWaitForWindowActive(&find, 60000));
            // The focused widget is asked of the application, so the typing below goes where a
            // user's keys would go and not straight to the field.
            QWidget* focus = QApplication::focusWidget();
            if (focus != &edit) {
                ADD_FAILURE() << "the focus is on "
                              << (focus ? focus->objectName().toStdString() : "nothing");
                // The dialog has to be closed on this path too, or trigger() would not return and
                // the failure would turn into a hang.
                FindChild<QPushButton>(find, "BitBtn2").click();
                return;
            }
            // Both texts are empty in the first round. In the second, "Temp1" must be selected as
            // a whole for typing to replace it.
            EXPECT_EQ(edit.selectedText(), edit.text());
            QTest::keyClicks(focus, QString::fromUtf8(typed));
            FindChild<QCheckBox>(find, "exactMatch").setFocus();
            // With an exact match a leftover shows at once: had the old entry stayed, the text
            // "Temp1temp2" would match no tag and raise a warning.
            FindChild<QCheckBox>(find, "exactMatch").setChecked(true);
            FindChild<QPushButton>(find, "BitBtn1").click();
        });
        FindChild<QAction>(main, "FindTagMenuItem").trigger();
        EXPECT_TRUE(Messages.Shown.empty());
        EXPECT_EQ(SmallDialogsColumn(view, 0), (std::vector<std::string>{typed}));
    }
}

TEST_F(FindTag, AConfigurationWithoutTagsWarnsAsNoMatch) {
    // Cleared before the main window is made, so the window never sees the fixture's tags.
    Run.Config.Clear();
    TMainForm main(Opc);
    Find(main, "zzz", false, false);
    ASSERT_EQ(Messages.Shown.size(), 1u);
    EXPECT_EQ(Messages.Shown[0].Caption, main.windowTitle().toStdString());
    EXPECT_EQ(Messages.Shown[0].Text, "Нет совпадений по указанному имени \"zzz\"");
}

// Goes to a tag by the menu action, then by a double click, then tries it for a tag that no longer
// exists. The list and its two rows come from one search and are kept throughout; row 0 is "Temp1"
// and row 1 is "temp2".
TEST_F(FindTag, GoingToATagSelectsItsGroupAndRowAndClosesTheList) {
    TMainForm main(Opc);
    main.show();
    Find(main, "temp", false, false);
    auto& list = FindChild<QWidget>(main, "TagsListForm");
    auto& view = FindChild<QTableWidget>(list, "TagsListView");
    ASSERT_EQ(view.rowCount(), 2);
    view.selectRow(1);
    // Looked up inside the list window, which has this action as its own; it works on the row
    // selected there.
    auto& go = FindChild<QAction>(list, "GoToTagMenuItem");
    EXPECT_EQ(go.text().toStdString(), "Перейти к тегу");
    EXPECT_EQ(go.shortcut(), QKeySequence("Ctrl+G"));
    go.trigger();
    EXPECT_FALSE(list.isVisible());
    TTag* temp2 = Tag("temp2");
    ASSERT_NE(temp2, nullptr);
    ASSERT_NE(main.SelectedNode(), nullptr);
    // The tree has groups but no tags, so going to a tag means selecting its group there and then
    // its row among the group's tags.
    EXPECT_EQ(main.SelectedNode()->Object, temp2->GetGroup());
    auto* tree = static_cast<TSystemTreeModel*>(main.SystemTreeView()->model());
    // The parent is the node above the group. It has to be expanded, or the selected group would
    // be hidden inside a closed branch.
    EXPECT_TRUE(main.SystemTreeView()->isExpanded(tree->IndexOf(main.SelectedNode()->Parent)));
    auto* rows = qobject_cast<QTreeView*>(main.EditRegsView());
    ASSERT_NE(rows, nullptr);
    const auto& shown = main.ShownTags();
    // Group "H" has "temp2" as its single tag, so the table shows one row and that row must be the
    // current one.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], temp2);
    EXPECT_EQ(rows->currentIndex().row(), 0);

    // A double click goes too.
    list.show();
    view.selectRow(0);
    TTag* temp1 = Tag("Temp1");
    // The signal is sent directly, with the path column as the place clicked, so no mouse position
    // has to be worked out.
    emit view.cellDoubleClicked(0, 1);
    EXPECT_FALSE(list.isVisible());
    EXPECT_EQ(main.SelectedNode()->Object, temp1->GetGroup());

    // A tag deleted since the search is not gone to: the list stays and the selection too.
    list.show();
    for (TDevice* device : Run.Config.GetDevices())
        if (device->GetName() == "Dev2") main.ShowDeviceSettings(device);
    // DeleteDevice asks for confirmation first; the scripted answer is set beforehand so that
    // nothing waits for a user.
    Messages.Answers = {TAnswer::Yes};
    main.DeleteDevice();
    ASSERT_EQ(Tag("temp2"), nullptr);
    // Taken after the deletion, because removing the device may itself move the selection. The
    // check below is about what the action does.
    TTreeNode* selected = main.SelectedNode();
    // The list was not refreshed, so row 1 still stands for the deleted "temp2", and the action
    // has to notice that the tag is gone.
    view.selectRow(1);
    go.trigger();
    EXPECT_TRUE(list.isVisible());
    EXPECT_EQ(main.SelectedNode(), selected);
}

// Follows one window through sorting, selection and changes of the plant. The steps build on each
// other: the order reached by the last click and the selected channel "B" are what the later parts
// check.
TEST_F(DevicesByChannels, ListsChannelsSortedByAnyColumnAndTheDevicesOfTheSelectedOne) {
    TMainForm main(Opc);
    QAction& item = FindChild<QAction>(main, "DevicesByChannels");
    EXPECT_EQ(item.text().toStdString(), "Устройства по каналам");
    item.trigger();
    auto& form = FindChild<QWidget>(main, "DevicesToChannelsBindsForm");
    EXPECT_TRUE(form.isVisible());
    EXPECT_EQ(form.windowTitle().toStdString(), "Устройства по каналам");
    // Its designed size, as far as its screen has room: it opens whole (the tests' screen is 800 wide).
    const QRect room = form.screen()->availableGeometry();
    EXPECT_TRUE(room.contains(form.frameGeometry()));
    // The frame's margins are taken off the room first, since the size compared is that of the
    // contents. On a screen 800 wide this expects less than 800 and not the designed 893.
    EXPECT_EQ(form.size(),
              QSize(893, 487).boundedTo(room.size() - (form.frameGeometry().size() - form.size())));
    auto& channels = FindChild<QTableWidget>(form, "ChannelsView");
    auto& devices = FindChild<QTableWidget>(form, "DevicesListView");
    EXPECT_NEAR(channels.width(), 281, 8);
    // The opening order is by name without regard to case; a plain comparison of characters would
    // put "B" and "C" before "a".
    EXPECT_EQ(SmallDialogsColumn(channels, 0), (std::vector<std::string>{"a", "B", "C"}));
    // The TCP server has no address and the serial channel no port, so these cells are empty but
    // present.
    EXPECT_EQ(SmallDialogsColumn(channels, 1), (std::vector<std::string>{"/dev/ttyS0", "127.0.0.1", ""}));
    EXPECT_EQ(SmallDialogsColumn(channels, 2), (std::vector<std::string>{"", "502", "1502"}));
    EXPECT_EQ(devices.rowCount(), 0);

    // The first click sorts descending; each click flips. The serial row's empty port counts 0.
    auto click = [&](int column) { channels.horizontalHeader()->sectionClicked(column); };
    struct Case {
        int column;
        std::vector<std::string> names;
    };
    for (const Case& c : {Case{2, {"C", "B", "a"}}, Case{2, {"a", "B", "C"}}, Case{0, {"C", "B", "a"}},
                          Case{1, {"C", "a", "B"}}, Case{1, {"B", "a", "C"}}}) {
        SCOPED_TRACE(c.column);
        click(c.column);
        EXPECT_EQ(SmallDialogsColumn(channels, 0), c.names);
    }

    // Selecting "B" lists its two devices; a double click selects the device in the main window.
    auto rowOf = [&](const char* name) {
        for (int row = 0; row < channels.rowCount(); ++row)
            if (channels.item(row, 0)->text() == name) return row;
        return -1;
    };
    // The row is looked up by name because the clicks above have moved it; "B" is now in the first
    // row.
    channels.selectRow(rowOf("B"));
    EXPECT_EQ(SmallDialogsColumn(devices, 0), (std::vector<std::string>{"Dev1", "Dev2"}));
    EXPECT_EQ(SmallDialogsColumn(devices, 3), (std::vector<std::string>{"Dev1", "Dev2"}));
    EXPECT_FALSE(devices.item(0, 1)->text().isEmpty());
    // Row 1 of the device list is "Dev2", so the main window must leave its earlier selection for
    // that device.
    emit devices.cellDoubleClicked(1, 0);
    ASSERT_NE(main.SelectedNode(), nullptr);
    EXPECT_EQ(main.SelectedNode()->Device()->GetName(), "Dev2");

    // The selection survives a rebuild while its channel exists, and the devices follow a change.
    for (TDevice* device : Run.Config.GetDevices())
        if (device->GetName() == "Dev2") device->SetChannel(0, Channel("a"));
    // The main window passes the change on to the companion. "Dev2" has just moved to channel "a",
    // so "Dev1" alone remains under "B".
    main.DevicesUpdated();
    EXPECT_EQ(SmallDialogsColumn(devices, 0), (std::vector<std::string>{"Dev1"}));
    main.ChannelsUpdated();
    // Three selected items are the three cells of one row. The rebuild must find the channel again
    // and not just the row number.
    ASSERT_EQ(channels.selectedItems().size(), 3);
    EXPECT_EQ(channels.item(channels.selectedItems().first()->row(), 0)->text().toStdString(), "B");
    EXPECT_EQ(SmallDialogsColumn(devices, 0), (std::vector<std::string>{"Dev1"}));

    // Its channel deleted, the device list empties and no row is selected, shown or not.
    form.hide();
    TChannelsList edited(false);
    // Builds the list as the channels dialog would hand it over: copies of all channels but "B".
    // release() passes each copy to the list.
    for (TChannel* channel : Run.Config.GetChannels())
        if (channel->GetName() != "B")
            edited.Add(static_cast<TChannel*>(channel->CloneSelf(false).release()));
    // The edited list takes effect in the configuration first; the window is told afterwards and
    // reads the new state.
    ApplyChannels(edited, Run.Config);
    main.ChannelsUpdated();
    // Still in the order last chosen: addresses descending.
    EXPECT_EQ(SmallDialogsColumn(channels, 0), (std::vector<std::string>{"a", "C"}));
    // The selection must not slip to the row that has taken the place of "B", as the device list
    // would then show another channel's devices.
    EXPECT_TRUE(channels.selectedItems().isEmpty());
    EXPECT_EQ(devices.rowCount(), 0);
    // With no channel selected a device change leaves the list empty.
    main.DevicesUpdated();
    EXPECT_EQ(devices.rowCount(), 0);
}

// The windows whose design names no button to close them: each opens centred on the main window (as
// far as its screen has room: a window is kept whole on it) and closes on Esc.
TEST_F(CompanionWindows, EachOpensCentredOnTheMainWindowAndClosesOnEsc) {
    // Like the binder in SetUp, these have to be registered before the main window is made for its
    // commands to be bound.
    RegisterHostWindows();
    RegisterMainCommands();
    TMainForm main(Opc);
    main.show();
    // Off the screen's middle, so a window at the screen's corner or middle is told from a centred one.
    main.setGeometry(QRect(QPoint(330, 260), main.minimumSize().expandedTo(QSize(300, 200))));
    // Works out where a window should stand: its frame is centred on the main window's frame, then
    // pushed back as far as needed to stay on the screen.
    const auto centred = [&main](const QWidget& window) {
        const QRect room = window.screen()->availableGeometry();
        QRect frame(QPoint(), window.frameGeometry().size());
        frame.moveCenter(main.frameGeometry().center());
        // QRect's right() is the last pixel inside, hence the + 1: in a room of 0 to 799 a frame
        // 300 wide may start at 500 at most. The inner max keeps the upper bound from falling
        // below the lower one, which std::clamp requires, when the frame is wider than the room.
        frame.moveLeft(
            std::clamp(frame.left(), room.left(), std::max(room.left(), room.right() - frame.width() + 1)));
        frame.moveTop(
            std::clamp(frame.top(), room.top(), std::max(room.top(), room.bottom() - frame.height() + 1)));
        return frame.topLeft();
    };
    // Checks the shown window, then Esc; a window Esc leaves open is closed as Cancel so the test ends.
    const auto check = [&](QWidget& window) {
        EXPECT_TRUE(window.isVisible());
        // Two pixels of difference are allowed, which covers the rounding when odd and even sizes
        // are centred.
        EXPECT_LE((window.frameGeometry().topLeft() - centred(window)).manhattanLength(), 2)
            << "at " << window.frameGeometry().x() << "," << window.frameGeometry().y();
        QTest::keyClick(&window, Qt::Key_Escape);
        EXPECT_FALSE(window.isVisible()) << "Esc left it open";
        if (auto* dialog = qobject_cast<QDialog*>(&window); dialog && dialog->isVisible()) dialog->reject();
        window.close();
    };
    struct TWindow {
        const char* Command;
        const char* Window;
        bool Modal;
    };
    for (const TWindow& w :
         {TWindow{"DevicesByChannels", "DevicesToChannelsBindsForm", false},
          TWindow{"StatisticMenuItem", "StatisticForm", false}, TWindow{"LockToolButton", "SecureForm", true},
          TWindow{"CertificatesOPCUAMenuItem", "CeritificateForm", true}}) {
        SCOPED_TRACE(w.Window);
        // For these windows trigger() returns with the window open, so it is checked afterwards.
        // The modal ones below hold trigger() until they close and have to be checked from inside
        // the driver.
        if (!w.Modal) {
            FindChild<QAction>(main, w.Command).trigger();
            check(FindChild<QWidget>(main, w.Window));
            continue;
        }
        test::TModalDriver driver;
        driver.Then([&](QWidget& window) {
            EXPECT_EQ(window.objectName().toStdString(), w.Window);
            check(window);
        });
        FindChild<QAction>(main, w.Command).trigger();
    }
    EXPECT_TRUE(Messages.Shown.empty());
}

// Uses one tag and changes its type for each row, so the rows differ in the conversion alone. The
// second part covers Boolean tags, which swap the edit for a drop-down.
TEST_F(ValueForm, ShowsTheTagsValueAndConvertsTheTextIntoItsType) {
    // Our users' locale, whose decimal separator is ",": the dialog keeps to the process's ".".
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    // Copied at once, because the text that setlocale returns may be overwritten by the next call
    // to it.
    const std::string kept = previous ? previous : "C";
    std::setlocale(LC_NUMERIC, "ru_RU.UTF-8");
    struct Case {
        const char* name;
        TVarType type;
        bool scaled;
        const char* text;       // typed into the edit (nothing for a Boolean tag)
        TVariant expected;      // Empty: the conversion error
        const char* said = "";  // what the error says
    };
    TDateTime date;
    ASSERT_TRUE(TryStrToDateTime("05.03.2024 14:07:09", date));
    // The word rows show each way of refusing: 1.5 has a fraction, 70000 and -1 lie outside 0 to
    // 65535, and "abc" is no number. "0,5" is refused even under the Russian locale, where a comma
    // would be the separator.
    const std::vector<Case> cases{
        {"scaled UInt16", varWord, true, "1.5", TVariant(1.5)},
        {"UInt16", varWord, false, "1.5", TVariant(), "дробное значение 1.5 для целого типа"},
        {"UInt16 whole", varWord, false, "42", TVariant(std::uint16_t{42})},
        {"UInt16 text", varWord, false, "abc", TVariant(), "значение \"abc\" — не число"},
        {"UInt16 too large", varWord, false, "70000", TVariant(),
         "значение 70000 вне диапазона от 0 до 65535"},
        {"UInt16 negative", varWord, false, "-1", TVariant(), "значение -1 вне диапазона от 0 до 65535"},
        {"date", varDate, false, "05.03.2024 14:07:09", TVariant(date)},
        {"float", varSingle, false, "0.5", TVariant(0.5f)},
        {"float with a comma", varSingle, false, "0,5", TVariant(), "значение \"0,5\" — не число"},
        {"string", varOleStr, false, "слово", TVariant(std::string("слово"))},
    };
    TTag* tag = Tag("Temp1");
    ASSERT_NE(tag, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tag->SetVarType(c.type);
        tag->FEnableScale = c.scaled;
        TValueForm form;
        // The type and the scale are set before this call, since the form chooses its field and
        // its conversion by the tag.
        form.SetTag(*tag);
        EXPECT_EQ(form.windowTitle().toStdString(), "Ввод данных");
        EXPECT_EQ(FindChild<QLabel>(form, "ValNameLabel").text().toStdString(), "Temp1");
        EXPECT_FALSE(FindChild<QLineEdit>(form, "ValEdit").isHidden());
        EXPECT_TRUE(FindChild<QComboBox>(form, "ValBox").isHidden());
        FindChild<QLineEdit>(form, "ValEdit").setText(QString::fromUtf8(c.text));
        EXPECT_EQ(form.GetTextValue(), c.text);
        if (c.expected.IsEmpty()) {
            try {
                form.GetValue();
                // Reached when no error was raised, which would otherwise let a row that expects
                // one pass unnoticed.
                ADD_FAILURE() << "converted";
            } catch (const EVariantError& e) {
                EXPECT_EQ(e.Message(), c.said);
            }
        } else {
            const TVariant value = form.GetValue();
            // The type is compared apart from the value, so 42 returned as some other integer type
            // does not pass for a varWord.
            EXPECT_EQ(value.Type(), c.expected.Type());
            EXPECT_TRUE(VarSameValue(value, c.expected)) << VarToStr(value);
        }
    }
    // The numeric locale and Qt's default belong to the whole process, so they are put back for
    // the tests that run after this one.
    std::setlocale(LC_NUMERIC, kept.c_str());
    QLocale::setDefault(QLocale::c());

    // A Boolean tag shows only the drop-down: "TRUE" when it has no value (Null) or a true one.
    tag->SetVarType(varBoolean);
    // The flag still has the value of the last row, so it is cleared to keep the Boolean part
    // independent of the table.
    tag->FEnableScale = false;
    struct Bool {
        TVariant value;
        const char* shown;
    };
    for (const Bool& b :
         {Bool{TVariant::Null(), "TRUE"}, Bool{TVariant(false), "FALSE"}, Bool{TVariant(true), "TRUE"}}) {
        SCOPED_TRACE(b.shown);
        tag->SetValue(b.value);
        TValueForm form;
        form.SetTag(*tag);
        EXPECT_TRUE(FindChild<QLineEdit>(form, "ValEdit").isHidden());
        EXPECT_FALSE(FindChild<QComboBox>(form, "ValBox").isHidden());
        EXPECT_EQ(form.GetTextValue(), b.shown);
        // The drop-down's text converts to a real Boolean, so a Null tag that shows "TRUE" also
        // gives true when accepted unchanged.
        EXPECT_EQ(form.GetValue(), TVariant(std::string(b.shown) == "TRUE"));
    }
}

// Types over the value shown without clearing it first, as a user does. This works only if the
// form opens with its text selected and the focus in the field.
TEST_F(ValueForm, WhatTheUserTypesReplacesTheValueShown) {
    struct Case {
        const char* name;
        TVarType type;
        TVariant value;
        const char* shown;
        const char* typed;
    };
    const std::vector<Case> cases{
        {"UInt32", varLongWord, TVariant(std::uint32_t{5}), "5", "70000"},
        {"float", varSingle, TVariant(1.5f), "1.5", "2.25"},
        {"string", varOleStr, TVariant(std::string("старое")), "старое", "new"},
    };
    TTag* tag = Tag("Temp1");
    ASSERT_NE(tag, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The type goes first, so that the value is set on a tag that already has the type it is
        // meant for.
        tag->SetVarType(c.type);
        tag->SetValue(c.value);
        TValueEntry entry(nullptr);
        test::TModalDriver driver(60s);
        driver.Then([&](QWidget& form) {
            auto& edit = FindChild<QLineEdit>(form, "ValEdit");
            EXPECT_EQ(edit.text().toStdString(), c.shown);
            // The user types once the window is active.
            EXPECT_TRUE(QTest::qWaitForWindowActive(&form, 60000));
            QWidget* focus = QApplication::focusWidget();
            if (focus != &edit) {
                ADD_FAILURE() << "the focus is on "
                              << (focus ? focus->objectName().toStdString() : "nothing");
                // Closes the dialog as Cancel, so Ask returns and the test ends instead of waiting
                // for input.
                FindChild<QPushButton>(form, "BitBtn2").click();
                return;
            }
            // The keys are sent to the field as it stands: were the "5" not selected, the UInt32
            // row would end up with a text that joins it to 70000.
            QTest::keyClicks(focus, QString::fromUtf8(c.typed));
            FindChild<QPushButton>(form, "BitBtn1").click();
        });
        // Blocks until the step above has closed the dialog, and is true when it ended with
        // BitBtn1. The typed text is read from the entry afterwards, when the dialog is no longer
        // on screen.
        ASSERT_TRUE(entry.Ask(*tag));
        EXPECT_EQ(entry.GetTextValue(), c.typed);
    }
}

}  // namespace orvik
