// The main window in process: autorun at its creation, and what a start does to open dialogs and
// to a window that hides itself.
#include <gtest/gtest.h>

#include <QDialog>

#include <chrono>
#include <filesystem>

#include "core/AppStateUnit.h"
#include "core/SettingsUnit.h"
#include "drivers/modbus/ModbusRegister.h"
#include "tests/support/InProcessRun.h"
#include "tests/support/ModbusServer.h"
#include "tests/support/TestSupport.h"
#include "ui/base/DialogsControl.h"
#include "ui/main/window/Main.h"

namespace orvik {

namespace {
using namespace std::chrono_literals;

// Each test gets a fresh slave and a configuration with one device and one tag that polls it, so a
// request seen by the slave shows that a run is really going. Run is declared after Slave and is
// therefore destroyed first, while the slave still exists.
class MainWindow : public ::testing::Test {
protected:
    void SetUp() override {
        Slave.Start();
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
        // The move leaves `device` empty, so its period and tag have to be set before this.
        config.GetDevices().Add(std::move(device));
        config.GetDevices().UpdateTagsNames();
    }
    void TearDown() override {
        // The error_code overload doesn't throw, so a failed removal can't keep the setting below
        // from being reset for the next test.
        std::error_code error;
        std::filesystem::remove(AutoRunFilePath("ORVIK"), error);
        AppSettings().HideApp = false;
    }
    // The desktop's autostart entry of the program.
    static void AddAutostartEntry() {
        const std::filesystem::path path = AutoRunFilePath("ORVIK");
        std::filesystem::create_directories(path.parent_path());
        test::WriteFile(path.string(), "[Desktop Entry]\nType=Application\nName=ORVIK\nExec=orvik\n");
    }
    // Function 3 at address 0 is the read of holding registers that the tag r0 causes.
    bool SlavePolled(std::chrono::milliseconds within) {
        return test::WaitUntil([&] { return Slave.CountRequests(3, 0) > 0; }, within);
    }

    test::TModbusServer Slave{test::TModbusServer::TMode::mTcp};
    test::TInProcessRun Run;
};
}  // namespace

TEST_F(MainWindow, ItsCreationStartsARunOnlyByAutorun) {
    // The pass without autorun has to come first: the entry written for the second pass stays
    // until TearDown.
    for (const bool autorun : {false, true}) {
        SCOPED_TRACE(autorun);
        if (autorun) AddAutostartEntry();
        TMainForm form;
        EXPECT_EQ(form.GetWasAutoStart(), autorun);
        EXPECT_EQ(AppState().GetRunning(), autorun);
        // Without autorun this waits out the full two seconds, as no request may come; with it,
        // the first request ends the wait.
        EXPECT_EQ(SlavePolled(2s), autorun);
        // An autorun run outlives the ticks; the window's end stops it.
        for (int i = 0; i < 3; ++i) form.OnUpdateRegsTimer();
        EXPECT_EQ(AppState().GetRunning(), autorun);
    }
    EXPECT_FALSE(AppState().GetRunning());
}

TEST_F(MainWindow, AStartEndsTheOpenDialogsAsCancelBeforeItBegins) {
    TMainForm form;
    QDialog dialog;
    DialogsControl().AddForm(&dialog);
    dialog.show();
    // Starts as true so that a hook that is never called fails the test as well.
    bool openAtStart = true;
    RunHooks().GlobalTagsBuilt = [&] { openAtStart = dialog.isVisible(); };
    form.StartCommand();
    // The hook holds references to locals of this test, so it is cleared before they go.
    RunHooks().GlobalTagsBuilt = nullptr;
    EXPECT_TRUE(AppState().GetRunning());
    EXPECT_FALSE(openAtStart);
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_EQ(DialogsControl().GetCount(), 0);
    form.StopCommand();
}

TEST_F(MainWindow, WithoutATrayHideAppMinimisesSoTheWindowCanComeBack) {
    AppSettings().HideApp = true;
    TMainForm form;
    form.show();
    ASSERT_FALSE(form.HasTrayIcon());
    form.StartCommand();
    form.OnUpdateRegsTimer();
    // Qt still counts a minimised window as visible, so the two checks together tell minimised
    // from hidden.
    EXPECT_TRUE(form.isVisible());
    EXPECT_TRUE(form.isMinimized());
    form.StopCommand();
}

}  // namespace orvik
