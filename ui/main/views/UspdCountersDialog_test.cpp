// The USPD counters dialog offscreen against the USPD simulator on 127.0.0.1: the read, the tree
// and its ticks, the list of ticked channels, "Добавить", the stop and the close refused during a
// read, the warning of a refused connection; an item with ticks below shown part-ticked and a tree
// tall enough for its rows; and the main window's commands that open it and build the tag groups of
// what was ticked.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QStatusBar>
#include <QTest>
#include <QTreeWidget>

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "channels/EthernetChannel.h"
#include "core/Config.h"
#include "core/DevicesListUnit.h"
#include "core/GroupUnit.h"
#include "core/TagsListUnit.h"
#include "core/TagsUnit.h"
#include "drivers/electric/UPIDeviceUnit.h"
#include "drivers/electric/testing/UpiModels.h"
#include "foundation/Dispatcher.h"
#include "foundation/ScopeGuard.h"
#include "tests/support/InProcessRun.h"
#include "tests/support/Process.h"
#include "tests/support/TestSupport.h"
#include "ui/base/QtDispatcher.h"
#include "ui/base/testing/ModalDriver.h"
#include "ui/base/testing/ScriptedSeams.h"
#include "ui/main/testing/MainFormFakes.h"
#include "ui/main/views/UPIReadCountersFormUnit.h"
#include "ui/main/window/CatalogueBuildersBinding.h"
#include "ui/main/window/Main.h"

namespace orvik::test {

namespace {
using namespace std::chrono_literals;

// The simulator on a port of its own; the port is empty when it did not come up.
class TUspdSim {
public:
    // Port 0 lets the system pick a free port. The simulator prints the one it got, and the
    // constructor waits for that line; the caller's extra arguments go after the common ones.
    explicit TUspdSim(const std::vector<std::string>& extra) {
        FOutput = MakeTempDir("uspd-dialog") + "/out.txt";
        // The file exists from the start, so the loop below can read it before the simulator has
        // written anything.
        WriteFile(FOutput, "");
        std::vector<std::string> arguments = {"--port",        "0",
                                              "--seconds",     "120",
                                              "--devices",     "2",
                                              "--max-devices", "2",
                                              "--channels",    "2",
                                              "--tariffs",     "1",
                                              "--type",        "1=Меркурий 230",
                                              "--meter",       "3:1:77:1:1:0000000000000003",
                                              "--meter",       "5:1:78:2:1:0000000000000001",
                                              "--channel",     "1:3:Ввод",
                                              "--channel",     "2:5:Отходящая"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        FProcess.Start(ORVIK_USPD_SIM, arguments, {}, FOutput);
        const std::string prefix = "uspd-sim: listening on 127.0.0.1:";
        // After 10 s the wait is given up and Port stays empty, which the tests check before they
        // go on.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string text = ReadFile(FOutput);
            const auto at = text.find(prefix);
            // The line counts only with its newline. Read half-written, "40123" could be taken as
            // port "40".
            if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
                Port = text.substr(at + prefix.size(), text.find('\n', at) - at - prefix.size());
                return;
            }
            std::this_thread::sleep_for(20ms);
        }
    }
    ~TUspdSim() { Stop(); }
    TUspdSim(const TUspdSim&) = delete;
    TUspdSim& operator=(const TUspdSim&) = delete;
    void Stop() {
        // A process that has already ended is left alone, so Stop may run more than once.
        if (!FProcess.Running()) return;
        FProcess.Signal(SIGTERM);
        FProcess.Wait(10s);
    }

    std::string Port;

private:
    std::string FOutput;
    TChildProcess FProcess;
};

// Finds the button by its object name, so the names used in the tests must match the form's
// setObjectName calls.
QPushButton& Button(QWidget& form, const char* name) {
    auto* button = form.findChild<QPushButton*>(name);
    EXPECT_NE(button, nullptr) << name;
    return *button;
}
QTreeWidget& Tree(QWidget& form, const char* name) {
    auto* tree = form.findChild<QTreeWidget*>(name);
    EXPECT_NE(tree, nullptr) << name;
    return *tree;
}

// Gives the full names in the order of the device's group list, so a comparison checks the order
// as well as the names.
std::vector<std::string> UspdCountersDialogGroupNames(TDevice& device) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < device.GetGroups().GetCount(); ++i)
        names.push_back(device.GetGroups().GetItem(static_cast<long>(i))->GetFullName());
    return names;
}

class UspdCountersDialog : public ::testing::Test {
protected:
    void SetUp() override {
        // The reader posts its state and errors to the main thread; with this dispatcher they
        // arrive through Qt's event loop, which the waiting macros keep running.
        SetMainDispatcher(&Main);
        RegisterCatalogueBuilders();
    }
    // The pointer is taken back before the fixture's Main is destroyed.
    void TearDown() override { SetMainDispatcher(nullptr); }

    // A "sem3" device on a TCP channel to the port (none: no channel).
    TUPIDevice& Device(const std::string& port, std::uint32_t timeoutMs = 1000,
                       const std::string& name = "U1") {
        std::unique_ptr<TDevice> made = CreateDevice(dtSEM3);
        made->SetName(name);
        if (!port.empty()) {
            auto channel = std::make_unique<TEthernetChannel>();
            channel->SetName("K" + name);
            channel->SetHost("127.0.0.1");
            channel->SetPort(static_cast<std::uint16_t>(std::stoi(port)));
            channel->SetTimeout(timeoutMs);
            // The device gets the plain pointer before the channel moves into the configuration.
            // Moving the unique_ptr does not move the channel, so the pointer stays good.
            made->SetChannel(0, channel.get());
            Run.Config.GetChannels().Add(std::move(channel));
        }
        // Taken before the move for the same reason. The cast is to a reference, so a device of
        // another type throws and fails the test.
        auto& device = dynamic_cast<TUPIDevice&>(*made);
        Run.Config.GetDevices().Add(std::move(made));
        return device;
    }
    // "Обновить", and the read waited for.
    static void Read(QWidget& form) {
        QTest::mouseClick(&Button(form, "UpdateDevicesButton"), Qt::LeftButton);
        // The click handler changes the caption before it returns, so this needs no waiting.
        EXPECT_EQ(Button(form, "UpdateDevicesButton").text().toStdString(), "Остановить");
        // The caption returns to "Обновить" in DeleteReader, so it marks the end of the read
        // whether it succeeded or not. The macro runs the event loop meanwhile, without which the
        // form's timer would not tick.
        QTRY_COMPARE_WITH_TIMEOUT(Button(form, "UpdateDevicesButton").text().toStdString(),
                                  std::string("Обновить"), 30000);
    }

    TQtDispatcher Main;
    TInProcessRun Run;
    // Records the messages in Shown, where a test can count them and read their kind, caption and
    // text.
    TScriptedMessages Messages;
};

}  // namespace

TEST_F(UspdCountersDialog, AReadShowsTheConcentratorAndATickedMeterListsItsChannelsAndIsSelected) {
    TUspdSim sim({});
    ASSERT_FALSE(sim.Port.empty());
    TUPIDevice& device = Device(sim.Port);
    TUpiReadCountersForm form(nullptr, device);
    form.show();
    EXPECT_EQ(form.windowTitle().toStdString(), "Счетчики");
    Read(form);
    QTreeWidget& tree = Tree(form, "DevicesTreeView");
    ASSERT_EQ(tree.topLevelItemCount(), 1);
    QTreeWidgetItem* root = tree.topLevelItem(0);
    EXPECT_EQ(root->text(0).toStdString(), "Сумматор СЭМ-3 (123456) - Test object");
    ASSERT_EQ(root->childCount(), 2);
    QTreeWidgetItem* meter = root->child(0);
    // Made of the name, number and serial given to the simulator: meter 3 has serial 77.
    EXPECT_EQ(meter->text(0).toStdString(), "Меркурий 230 №3 (77)");
    ASSERT_GT(meter->childCount(), 0);

    // Setting the box from code sends itemChanged just as a click does, so the whole tick handling
    // runs.
    meter->setCheckState(0, Qt::Checked);
    std::vector<std::string> expected;
    int channels = 0;
    for (int g = 0; g < meter->childCount(); ++g) {
        EXPECT_EQ(meter->child(g)->checkState(0), Qt::Checked);
        for (int c = 0; c < meter->child(g)->childCount(); ++c) {
            EXPECT_EQ(meter->child(g)->child(c)->checkState(0), Qt::Checked);
            ++channels;
        }
    }
    QTreeWidget& list = Tree(form, "SelectedChannelsListView");
    // The list holds channels only: the ticked meter and its groups add no rows.
    EXPECT_EQ(list.topLevelItemCount(), channels);
    ASSERT_GT(list.topLevelItemCount(), 0);
    EXPECT_EQ(list.topLevelItem(0)->text(2).toStdString(), "Меркурий 230 (3)");
    // A group unticked takes its channels only.
    meter->child(0)->setCheckState(0, Qt::Unchecked);
    // The meter keeps its own tick although one of its groups has lost its tick.
    EXPECT_EQ(meter->checkState(0), Qt::Checked);
    EXPECT_EQ(list.topLevelItemCount(), channels - meter->child(0)->childCount());

    QTest::mouseClick(&Button(form, "AddButton"), Qt::LeftButton);
    EXPECT_EQ(form.result(), QDialog::Accepted);
    const TUpiUspd& uspd = *device.GetUspd();
    // The root was never ticked itself. Its box is part-ticked because of the meter below, and
    // that is not taken as a selection.
    EXPECT_FALSE(uspd.Selected);
    EXPECT_TRUE(uspd.Counters.at(3)->Selected);
    EXPECT_FALSE(uspd.Counters.at(5)->Selected);
    // The tree's groups follow the order of the Groups container, so begin() is the group unticked
    // above, and rbegin() is the last one, still ticked.
    EXPECT_FALSE(uspd.Counters.at(3)->Groups.begin()->second->Selected);
    EXPECT_TRUE(uspd.Counters.at(3)->Groups.rbegin()->second->Channels.front()->Selected);
}

TEST_F(UspdCountersDialog, DuringAReadTheWindowStaysAndStopKeepsWhatWasRead) {
    // The meters' list never answers: the read stays on after the concentrator's information.
    TUspdSim sim({"--fault", "silence", "--fault-func", "0xD2"});
    ASSERT_FALSE(sim.Port.empty());
    // Long enough that the read is still on when the test looks.
    TUPIDevice& device = Device(sim.Port, 5000);
    TUpiReadCountersForm form(nullptr, device);
    form.show();
    // Clicked directly rather than through Read, which would wait for the end of a read that is
    // meant to hang.
    QTest::mouseClick(&Button(form, "UpdateDevicesButton"), Qt::LeftButton);
    EXPECT_EQ(Button(form, "UpdateDevicesButton").text().toStdString(), "Остановить");
    EXPECT_FALSE(Button(form, "AddButton").isEnabled());
    // Stopping before the serial is in the model would leave nothing read to look for afterwards.
    QTRY_VERIFY_WITH_TIMEOUT(device.GetUspd()->Serial == 123456, 20000);
    // The form refuses to close while the reader exists.
    EXPECT_FALSE(form.close());
    EXPECT_TRUE(form.isVisible());
    EXPECT_TRUE(form.GetReading());

    // The second click asks for the stop; the reader is gone only after a later timer tick, hence
    // the wait. The 20 s leave room for the channel's timeout of 5 s to run out first.
    QTest::mouseClick(&Button(form, "UpdateDevicesButton"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!form.GetReading(), 20000);
    EXPECT_EQ(Button(form, "UpdateDevicesButton").text().toStdString(), "Обновить");
    EXPECT_TRUE(Button(form, "AddButton").isEnabled());
    // The tree is rebuilt from the model as it stood at the stop, so the concentrator's data is
    // there without any meter list.
    EXPECT_EQ(Tree(form, "DevicesTreeView").topLevelItem(0)->text(0).toStdString(),
              "Сумматор СЭМ-3 (123456) - Test object");
    EXPECT_TRUE(form.close());
}

TEST_F(UspdCountersDialog, ARefusedConnectionIsToldInAWarningAndTheReadEnds) {
    std::string port;
    {
        // The simulator runs only within this block. Its port was usable a moment ago and nobody
        // listens on it afterwards, so the connection is refused.
        TUspdSim sim({});
        ASSERT_FALSE(sim.Port.empty());
        port = sim.Port;
    }
    TUPIDevice& device = Device(port);
    TUpiReadCountersForm form(nullptr, device);
    form.show();
    // Read comes back although nothing was read: the error handler terminates the reader after the
    // warning, and the next ticks restore the button.
    Read(form);
    ASSERT_EQ(Messages.Shown.size(), 1u);
    EXPECT_EQ(Messages.Shown[0].Kind, TMessageKind::Warning);
    EXPECT_EQ(Messages.Shown[0].Caption, "Счетчики");
    // The text must name the device, here the default "U1" of the Device helper.
    EXPECT_NE(Messages.Shown[0].Text.find("U1"), std::string::npos) << Messages.Shown[0].Text;
}

TEST_F(UspdCountersDialog, WithoutAMainChannelThereIsNothingToRead) {
    // An empty port creates no channel, so GetChannel(0) is null and the button is disabled.
    TUPIDevice& device = Device("");
    TUpiReadCountersForm form(nullptr, device);
    EXPECT_FALSE(Button(form, "UpdateDevicesButton").isEnabled());
    // The type text alone for a model never read.
    EXPECT_EQ(Tree(form, "DevicesTreeView").topLevelItem(0)->text(0).toStdString(), "Сумматор СЭМ-3");
}

TEST_F(UspdCountersDialog, AnItemWithTicksBelowIsPartTickedButOnlyItsOwnTickIsTaken) {
    // Two meters of two groups of three channels, as a read leaves them.
    TUPIDevice& device = Device("");
    std::unique_ptr<TUpiUspd> model = MakeTwoMeterUspd(7, " ");
    // The model must be in place before the form is made, because the constructor builds the tree
    // from it.
    device.SetUspd(std::move(model));
    TUpiReadCountersForm form(nullptr, device);
    QTreeWidget& tree = Tree(form, "DevicesTreeView");
    // Opened before the first showing, when the form counts the visible rows once: 1 root, 2
    // meters, 4 groups and 12 channels make 19.
    tree.expandAll();
    form.show();
    QTreeWidgetItem* root = tree.topLevelItem(0);
    // Every row of the opened tree is seen: nothing is cut at the window's bottom.
    EXPECT_LT(tree.visualItemRect(root->child(1)->child(1)->child(2)).bottom(), tree.viewport()->height());

    QTreeWidgetItem* meter = root->child(0);
    QTreeWidgetItem* group = meter->child(0);
    // The order is root, first meter, its first group, its second group, second meter.
    const auto states = [&] {
        return std::vector<Qt::CheckState>{root->checkState(0), meter->checkState(0), group->checkState(0),
                                           meter->child(1)->checkState(0), root->child(1)->checkState(0)};
    };
    using S = std::vector<Qt::CheckState>;
    group->child(1)->setCheckState(0, Qt::Checked);
    EXPECT_EQ(states(), (S{Qt::PartiallyChecked, Qt::PartiallyChecked, Qt::PartiallyChecked, Qt::Unchecked,
                           Qt::Unchecked}));
    // Three items above are part-ticked now, yet only the channel itself is listed.
    EXPECT_EQ(Tree(form, "SelectedChannelsListView").topLevelItemCount(), 1);
    // Every channel ticked one by one: the group is still not ticked itself.
    group->child(0)->setCheckState(0, Qt::Checked);
    group->child(2)->setCheckState(0, Qt::Checked);
    EXPECT_EQ(group->checkState(0), Qt::PartiallyChecked);
    // Clicked, a part-ticked item ticks itself and everything below.
    meter->setCheckState(0, Qt::Checked);
    // The root stays part-ticked: the first meter below it is ticked, but the root itself was not
    // clicked.
    EXPECT_EQ(states(), (S{Qt::PartiallyChecked, Qt::Checked, Qt::Checked, Qt::Checked, Qt::Unchecked}));
    EXPECT_EQ(meter->child(1)->child(2)->checkState(0), Qt::Checked);
    // The last tick below gone: the boxes above are empty again.
    meter->setCheckState(0, Qt::Unchecked);
    EXPECT_EQ(states(), (S{Qt::Unchecked, Qt::Unchecked, Qt::Unchecked, Qt::Unchecked, Qt::Unchecked}));

    // One channel is ticked again, so of the flags checked below only that channel's may be true,
    // and the group, meter and root above it give false.
    group->child(1)->setCheckState(0, Qt::Checked);
    QTest::mouseClick(&Button(form, "AddButton"), Qt::LeftButton);
    const TUpiUspd& uspd = *device.GetUspd();
    EXPECT_FALSE(uspd.Selected);
    EXPECT_FALSE(uspd.Counters.at(1)->Selected);
    EXPECT_FALSE(uspd.Counters.at(1)->Groups.at("Текущие значения")->Selected);
    EXPECT_TRUE(uspd.Counters.at(1)->Groups.at("Текущие значения")->Channels.at(1)->Selected);
    EXPECT_FALSE(uspd.Counters.at(1)->Groups.at("Текущие значения")->Channels.at(0)->Selected);
}

TEST_F(UspdCountersDialog, TheWindowsCommandsReadAndBuildWhatWasTickedThenTakeEverythingWithoutAsking) {
    TUspdSim sim({});
    ASSERT_FALSE(sim.Port.empty());
    TUPIDevice& device = Device(sim.Port);
    test::TNoOpcClients opc;
    TMainForm main(opc);
    // Makes the device the current node of the main window's tree, so the commands triggered below
    // apply to it.
    main.UpdateFormOnTreeMouseClick(main.TreeState().Find(&device), true);
    // The device may have tags of its own already, so the check below is on the increase.
    const std::size_t tagsBefore = device.GetTags().GetCount();
    {
        TModalDriver driver(60s);
        // The step is prepared before the command is triggered, because trigger() opens the modal
        // dialog and returns only after it has closed.
        driver.Then([](QWidget& form) {
            EXPECT_EQ(form.windowTitle().toStdString(), "Счетчики");
            Read(form);
            // The second meter of the tree, number 5 with serial 78.
            QTreeWidgetItem* meter = Tree(form, "DevicesTreeView").topLevelItem(0)->child(1);
            meter->setCheckState(0, Qt::Checked);
            QTest::mouseClick(&Button(form, "AddButton"), Qt::LeftButton);
        });
        auto* add = main.findChild<QAction*>("AddParamGroupPopupItem4");
        ASSERT_NE(add, nullptr);
        ASSERT_TRUE(add->isEnabled());
        add->trigger();
    }
    // The USPD itself was not ticked: the meter's group stands at the device's top.
    const TUpiCounterUnit& meter = *device.GetUspd()->Counters.at(5);
    // The tag group's name carries the meter's serial, 78, where the dialog's tree shows number
    // and serial.
    const std::string top = "Меркурий 230 (78)";
    std::vector<std::string> expected = {top};
    std::size_t channels = 0;
    for (const auto& [name, group] : meter.Groups) {
        // A group inside the meter is expected as its name joined to the meter's with a dot. The
        // channels add no groups; each adds one tag, so they are summed for the tag count.
        expected.push_back(top + "." + name);
        channels += group->Channels.size();
    }
    EXPECT_EQ(UspdCountersDialogGroupNames(device), expected);
    EXPECT_EQ(device.GetTags().GetCount(), tagsBefore + channels);
    // The new group must also have its node in the main window's tree, not just its place in the
    // device.
    EXPECT_NE(main.TreeState().Find(device.GetGroups().FindGroup(top)), nullptr);
    EXPECT_TRUE(main.GetConfigChanged());

    // With the model there, the whole configuration asks nothing.
    main.UpdateFormOnTreeMouseClick(main.TreeState().Find(&device), true);
    // No driver is set up here: if the command opened a dialog, nobody would answer it and the
    // test would hang.
    main.findChild<QAction*>("AddAllGroupsPopupItem4")->trigger();
    // The top group is named after the object, not the serial, and this time both meters stand
    // below it, the second one in addition to the group built earlier.
    const std::string whole = "Сумматор СЭМ-3 (Test object)";
    ASSERT_NE(device.GetGroups().FindGroup(whole), nullptr);
    EXPECT_NE(device.GetGroups().FindGroup(whole + ".Меркурий 230 (77)"), nullptr);
    EXPECT_NE(device.GetGroups().FindGroup(whole + ".Меркурий 230 (78)"), nullptr);
}

}  // namespace orvik::test
