// The main window's command logic against a fake window and fake OPC clients, on a configuration
// with one Modbus TCP device polling a libmodbus slave on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/AppRunner.h"
#include "core/AppStateUnit.h"
#include "core/SettingsUnit.h"
#include "drivers/modbus/ModbusRegister.h"
#include "foundation/Exceptions.h"
#include "foundation/Logs.h"
#include "platform/LockFile.h"
#include "tests/support/InProcessRun.h"
#include "tests/support/ModbusServer.h"
#include "tests/support/TestSupport.h"
#include "ui/base/Messages.h"
#include "ui/main/testing/MainFormFakes.h"
#include "ui/main/window/MainFormBase.h"

namespace orvik {

namespace {
using C = TMainControl;

using test::TFakeMessages;
using test::TFakeOpc;
using test::TFakeView;

// The base with its guards reachable, as a nested call would find them.
class TTestForm : public TMainFormBase {
public:
    using TMainFormBase::TMainFormBase;
    void SetStarting(bool value) { FStarting = value; }
};

class MainFormCore : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 10; ++i) Slave.SetRegister(i, static_cast<std::uint16_t>(i + 1));
        Slave.Start();
        View.Events = Opc.Events = &Events;
        TConfiguration& config = Run.Config;
        config.GetOPCUAServers().Clear();  // no OPC UA server here: tests run side by side
        auto [device, g] = Run.MakeModbusDevice(Run.AddSlaveChannel(Slave.GetPort(), 1000));
        device->FDefPeriod = {100, 100};
        auto tag = std::make_unique<TModbusRegister>();
        tag->SetName("r0");
        tag->SetVarType(varWord);
        tag->FSpaceType = TModbusSpaceType::msRHR;
        tag->FAddr = 0;
        tag->SetGroup(g);
        device->AddTag(tag.release());
        config.GetDevices().Add(std::move(device));
        config.GetDevices().UpdateTagsNames();
        Form.FormCreateInitialization();
    }
    void TearDown() override {
        AppSettings().StartedByCOM = false;
        AppSettings().HideApp = false;
        RunHooks().OPCUAServerStart = nullptr;
        RunHooks().GlobalTagsBuilt = nullptr;
        Opc.Count = 0;
        Form.FormDestroyFinalization();
        SetStartSteps(0);
    }
    bool Logged(const std::string& line) { return Run.Capture->WaitFor(line); }

    test::TModbusServer Slave{test::TModbusServer::TMode::mTcp};
    test::TInProcessRun Run;
    std::vector<std::string> Events;
    TFakeView View;
    TFakeOpc Opc;
    TFakeMessages Messages;
    TTestForm Form{View, Opc, Messages};
};
}  // namespace

TEST_F(MainFormCore, TheStartCommandRunsTheDeviceUntilTheStopCommand) {
    Form.StartCommand();
    ASSERT_TRUE(AppState().GetRunning());
    for (std::uint32_t step : {0x01u, 0x40u, 0x04u, 0x10u, 0x20u, 0x80u})
        EXPECT_NE(StartSteps() & step, 0u) << std::hex << step;
    EXPECT_TRUE(Logged("Запуск опроса устройств"));
    EXPECT_TRUE(Form.GetManualStart());
    EXPECT_TRUE(View.TimerOn);
    EXPECT_EQ(View.Interval, AppSettings().UpdatePeriod.load());
    // Run mode: the run controls and "Работа" stay, editing goes.
    for (C c : {C::StartButton, C::StopButton, C::StartItem, C::StopItem, C::WorkMenu, C::TreeEvents})
        EXPECT_TRUE(View.Controls.Enabled(c)) << static_cast<int>(c);
    for (C c : {C::FileMenu, C::ConfigMenu, C::EditMenu, C::SaveButton, C::CopyButton, C::ListMultiSelect})
        EXPECT_FALSE(View.Controls.Enabled(c)) << static_cast<int>(c);
    EXPECT_TRUE(test::WaitUntil([&] { return Slave.CountRequests(3, 0) > 0; }, std::chrono::seconds(60)));

    // The refresh ticks never end a run started by hand.
    for (int i = 0; i < 20; ++i) Form.OnUpdateRegsTimer();
    EXPECT_TRUE(AppState().GetRunning());

    Form.StopCommand();
    EXPECT_FALSE(AppState().GetRunning());
    EXPECT_FALSE(View.TimerOn);
    EXPECT_TRUE(Logged("Опрос устройств завершен, переход в режим редактирования."));
    for (C c : {C::FileMenu, C::ConfigMenu, C::EditMenu, C::CopyButton, C::ListMultiSelect})
        EXPECT_TRUE(View.Controls.Enabled(c)) << static_cast<int>(c);
}

TEST_F(MainFormCore, AStartDuringARunOrAStartChangesNothing) {
    Form.SetStarting(true);
    Form.Start(true);
    EXPECT_FALSE(AppState().GetRunning());
    EXPECT_EQ(StartSteps(), 0u);
    Form.SetStarting(false);

    Form.Start(false);
    ASSERT_TRUE(AppState().GetRunning());
    const std::uint32_t steps = StartSteps();
    Events.clear();
    Form.Start(true);
    EXPECT_EQ(StartSteps(), steps);
    EXPECT_TRUE(Events.empty());  // no dialog closed, no item space dropped
}

TEST_F(MainFormCore, AClientsRunEndsAtTheFirstTickWithoutClients) {
    // Started through COM first: the line it must not write is then in no earlier run's log.
    for (const bool embedding : {true, false}) {
        SCOPED_TRACE(embedding);
        AppSettings().StartedByCOM = embedding;
        Opc.Count = 1;
        Form.Start(false);
        ASSERT_TRUE(AppState().GetRunning());
        EXPECT_FALSE(Form.GetManualStart());
        // While a client is connected neither Stop nor a tick ends it.
        Form.Stop();
        Form.StopCommand();
        Form.OnUpdateRegsTimer();
        EXPECT_TRUE(AppState().GetRunning());

        Opc.Count = 0;
        const int closes = View.Closes;
        Form.OnUpdateRegsTimer();
        EXPECT_FALSE(AppState().GetRunning());
        EXPECT_TRUE(Logged("Останов опроса устройств"));
        if (embedding) {
            SaveAppLog("tick done");  // the logs keep their order: the line would be in by now
            ASSERT_TRUE(Logged("tick done"));
            EXPECT_EQ(Run.Capture->Count(RunnerTexts::RunEnded), 0u);
            EXPECT_EQ(View.Closes, closes + 1);
        } else {
            EXPECT_TRUE(Logged(RunnerTexts::RunEnded));
            EXPECT_EQ(View.Closes, closes);
        }
    }
}

// The stop serves the loop while it waits (held here at the tag list's clearing): a client that
// connects then finds it stopping and its start refused; it gets its run once the stop has ended,
// unless the stop is the window's end.
TEST_F(MainFormCore, AClientConnectingWhileTheRunStopsGetsItsRunUnlessTheWindowEnds) {
    for (const bool windowEnds : {false, true}) {
        SCOPED_TRACE(windowEnds);
        Form.Start(false);  // the run of a client that has just left
        ASSERT_TRUE(AppState().GetRunning());
        const std::size_t starts = Run.Capture->CountLine(RunnerTexts::RunStart);
        bool connected = false;
        RunHooks().GlobalTagsClearing = [&] {
            if (std::exchange(connected, true)) return;
            // As the server's connect and the desktop's client start do it.
            if (Opc.Count == 0) Form.Start(false);
            ++Opc.Count;
        };
        if (windowEnds)
            Form.FormDestroyFinalization();
        else
            Form.OnUpdateRegsTimer();
        RunHooks().GlobalTagsClearing = nullptr;
        EXPECT_TRUE(connected);
        EXPECT_EQ(AppState().GetRunning(), !windowEnds);
        SaveAppLog("stop done");  // the logs keep their order: a new start's line would be in by now
        ASSERT_TRUE(Logged("stop done"));
        EXPECT_EQ(Run.Capture->CountLine(RunnerTexts::RunStart), starts + (windowEnds ? 0 : 1));

        Opc.Count = 0;
        Form.OnUpdateRegsTimer();
        EXPECT_FALSE(AppState().GetRunning());
        Run.Capture->Take();
    }
}

TEST_F(MainFormCore, AFailingStartIsLoggedUndoneAndShownByTheCommand) {
    RunHooks().OPCUAServerStart = [] { throw Exception("нет порта"); };
    Form.StartCommand();
    EXPECT_TRUE(Logged("Ошибка при переходе в режим исполнения: нет порта"));
    EXPECT_EQ(Messages.Errors, std::vector<std::string>{"нет порта"});
    EXPECT_FALSE(AppState().GetRunning());
    EXPECT_FALSE(Form.GetStarting());
    EXPECT_FALSE(Form.GetManualStart());
    EXPECT_EQ(AppState().GetProcessThread(), nullptr);
    EXPECT_EQ(StartSteps() & (ssChannels | ssDevices | ssProcessThread), 0u);
    EXPECT_TRUE(View.Controls.Enabled(C::FileMenu));
    // Once the cause is gone the next start works.
    RunHooks().OPCUAServerStart = nullptr;
    Form.StartCommand();
    EXPECT_TRUE(AppState().GetRunning());
}

TEST_F(MainFormCore, HideAppHidesOncePerRun) {
    AppSettings().HideApp = true;
    for (int run = 1; run <= 2; ++run) {
        Form.StartCommand();
        ASSERT_TRUE(AppState().GetRunning());
        for (int i = 0; i < 3; ++i) Form.OnUpdateRegsTimer();
        EXPECT_EQ(View.Hides, run);
        Form.StopCommand();
    }
}

TEST_F(MainFormCore, ChangesAreAskedAboutOnlyWhenThereAreAny) {
    EXPECT_FALSE(Form.CheckConfigChanges());
    EXPECT_TRUE(Messages.Asked.empty());

    struct TCase {
        TAnswer Answer;
        bool Cancelled;
    };
    // Yes saves: the configuration has no file yet and its save dialog is cancelled.
    for (const TCase c :
         {TCase{TAnswer::Cancel, true}, TCase{TAnswer::No, false}, TCase{TAnswer::Yes, true}}) {
        Form.SetConfigChanged(true);
        Messages.Answers = {c.Answer};
        EXPECT_EQ(Form.CheckConfigChanges(), c.Cancelled) << static_cast<int>(c.Answer);
    }
    EXPECT_EQ(Messages.Asked,
              std::vector<std::string>(3, "Конфигурация была изменена.\n\rСохранить изменения?"));
    EXPECT_EQ(std::count(Events.begin(), Events.end(), "AskSaveFileName"), 1);

    // A run disables Save, so a run asks nothing either.
    Form.StartCommand();
    Messages.Asked.clear();
    EXPECT_FALSE(Form.CheckConfigChanges());
    EXPECT_TRUE(Messages.Asked.empty());
}

TEST_F(MainFormCore, BesideTheServiceTheRunControlsStayOff) {
    platform::TLockFile service;
    ASSERT_TRUE(service.Acquire(AppLockFilePath("orvik_service")));
    Form.InitStartStopControls();
    for (C c : {C::StartButton, C::StopButton, C::StartItem, C::StopItem, C::DisconnectItem})
        EXPECT_FALSE(View.Controls.Enabled(c)) << static_cast<int>(c);
    EXPECT_FALSE(View.Controls.Visible(C::StatisticsItem));
    // A file operation's switch on and off leaves them alone.
    Form.DisableEditControls(false);
    Form.EnableEditControls(false);
    EXPECT_FALSE(View.Controls.Enabled(C::StartButton));
    service.Release();
    Form.InitStartStopControls();
    EXPECT_TRUE(View.Controls.Enabled(C::StartButton));
    EXPECT_TRUE(View.Controls.Visible(C::StatisticsItem));
}

TEST_F(MainFormCore, AStartClosesTheDialogsAndDropsTheItemSpaceFirst) {
    RunHooks().GlobalTagsBuilt = [&] { Events.push_back("StartSequence"); };
    Form.StartCommand();
    EXPECT_EQ(Events, (std::vector<std::string>{"CloseAllWindows", "ClearSpace", "StartSequence"}));
}

TEST_F(MainFormCore, AClientsStartWaitsForTheFileOperation) {
    for (int clients : {1, 0}) {
        SCOPED_TRACE(clients);
        Form.BeginFileOperation();
        Opc.Count = 1;
        Form.Start(false);
        EXPECT_FALSE(AppState().GetRunning());
        // Still wanted only while the client is there.
        Opc.Count = clients;
        Form.EndFileOperation();
        EXPECT_EQ(AppState().GetRunning(), clients == 1);
        Opc.Count = 0;
        Form.OnUpdateRegsTimer();
        EXPECT_FALSE(AppState().GetRunning());
    }
}

// A file operation holds the window: no command runs and every control stays off, whatever else
// switches controls on meanwhile; its end gives back what the modes set.
TEST_F(MainFormCore, AFileOperationHoldsTheWindowWhateverSwitchesControlsOn) {
    const std::string recent = test::MakeTempDir("hold") + "/recent.cfx";
    test::WriteFile(recent, "<root><channels/><groups/><devices/></root>");
    Form.SetConfigChanged(true);
    std::vector<std::string> ran;
    auto everyControlOff = [&] {
        for (std::size_t i = 0; i < static_cast<std::size_t>(C::Count); ++i)
            if (View.Controls.Enabled(static_cast<C>(i))) return false;
        return View.Controls.Held();
    };
    const struct {
        const char* Name;
        std::function<void()> SwitchOn;
    } switches[] = {
        {"the selection's menus", [&] { Form.LockMenuItems(); }},
        {"the configuration's lock", [&] { Form.ApplyConfigLock(); }},
        {"a run's end", [&] { Form.EnableEditControls(true); }},
        {"an inner file operation's end",
         [&] {
             Form.BeginFileOperation();
             Form.EnableEditControls(false);
             Form.EndFileOperation();
         }},
        {"the settings dialog's end", [&] { Form.InitStartStopControls(); }},
        {"a change", [&] { Form.SetConfigChanged(true); }},
    };
    Form.BeginFileOperation();
    Form.DisableEditControls(false);
    for (const auto& s : switches) {
        SCOPED_TRACE(s.Name);
        s.SwitchOn();
        EXPECT_TRUE(everyControlOff());
        EXPECT_FALSE(Form.AcceptsUserActions());
        EXPECT_FALSE(Form.RunUserCommand([&] { ran.push_back(s.Name); }));
        EXPECT_FALSE(Form.GetConfigChanged());
    }
    EXPECT_TRUE(ran.empty());
    // Closing is refused without a question and without hiding; a recent file is not opened.
    Messages.Asked.clear();
    const int hides = View.Hides;
    EXPECT_FALSE(Form.CanClose());
    EXPECT_TRUE(Messages.Asked.empty());
    EXPECT_EQ(View.Hides, hides);
    Form.OpenRecentFile(recent);
    EXPECT_TRUE(Messages.Asked.empty());
    EXPECT_NE(Run.Config.GetConfigPath(), recent);

    Form.EnableEditControls(false);
    Form.EndFileOperation();
    EXPECT_TRUE(Form.AcceptsUserActions());
    EXPECT_FALSE(View.Controls.Held());
    for (C c : {C::FileMenu, C::ConfigMenu, C::EditMenu, C::SaveButton, C::StartButton, C::TreeEvents,
                C::ListEvents, C::EditTagItem})
        EXPECT_TRUE(View.Controls.Enabled(c)) << static_cast<int>(c);
    EXPECT_TRUE(Form.RunUserCommand([&] { ran.push_back("after"); }));
    EXPECT_EQ(ran, std::vector<std::string>{"after"});
    EXPECT_FALSE(Form.CanClose());  // Cancel to the question about the changes
    EXPECT_EQ(Messages.Asked, std::vector<std::string>{MainFormTexts::SaveQuestion});
    Messages.Answers = {TAnswer::No};
    Form.OpenRecentFile(recent);
    EXPECT_EQ(Run.Config.GetConfigPath(), recent);
}

TEST_F(MainFormCore, TheWindowsEndStopsEveryRunAndAsksTheClientsToGo) {
    for (bool failingShutdown : {false, true}) {
        SCOPED_TRACE(failingShutdown);
        Opc.ShutdownError = failingShutdown ? "нет связи" : "";
        Opc.Count = 1;  // the clients are asked to go, whatever they answer
        Form.StartCommand();
        ASSERT_TRUE(AppState().GetRunning());
        Form.FormDestroyFinalization();
        EXPECT_FALSE(AppState().GetRunning());
        EXPECT_FALSE(Form.GetManualStart());
        EXPECT_NE(std::find(Events.begin(), Events.end(), "ShutdownAll User Closed Application"),
                  Events.end());
        if (failingShutdown) {
            EXPECT_TRUE(Logged("Error in ShutdownRequest: нет связи"));
        }
    }
    EXPECT_TRUE(Form.QueryEndSession());
    EXPECT_TRUE(Logged(MainFormTexts::SessionEnd));
}

}  // namespace orvik
