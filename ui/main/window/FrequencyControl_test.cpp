// "Управление частотником" in the main window offscreen: during a run with a PR6100 drive polled
// over Modbus TCP (a libmodbus slave on 127.0.0.1), the button opens the drive's control dialog,
// and what the dialog sets reaches the drive's command registers.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <chrono>
#include <memory>
#include <string>

#include "core/AppStateUnit.h"
#include "core/Config.h"
#include "core/OPCWriteSection.h"
#include "drivers/enron/EnronCodec.h"
#include "drivers/enron/ProstarUnit.h"
#include "tests/support/InProcessRun.h"
#include "tests/support/ModbusServer.h"
#include "tests/support/WaitUntil.h"
#include "ui/base/DialogsControl.h"
#include "ui/base/testing/ModalDriver.h"
#include "ui/main/testing/MainFormFakes.h"
#include "ui/main/window/Main.h"

namespace orvik {

namespace {
using namespace std::chrono_literals;
using test::FindChild;

class FrequencyControl : public ::testing::Test {
protected:
    void SetUp() override {
        Slave.Start();
        Run.Config.GetOPCUAServers().Clear();  // no OPC UA server here: tests run side by side
        std::unique_ptr<TDevice> made = CreateDevice(dtProstarPR6100);
        Drive = dynamic_cast<TProstarPR6100*>(made.get());
        ASSERT_NE(Drive, nullptr);
        Drive->SetName("Drive");
        Drive->SetChannel(0, Run.AddSlaveChannel(Slave.GetPort(), 1000));
        Run.Config.GetDevices().Add(std::move(made));
    }

    // The command registers the drive writes, from 0x2000 on.
    test::TModbusServer Slave{test::TModbusServer::TMode::mTcp, {16, 16, ProstarCommandRegister + 2, 10}};
    test::TInProcessRun Run;
    test::TCountingOpc Opc;
    TProstarPR6100* Drive = nullptr;
};
}  // namespace

TEST_F(FrequencyControl, DuringARunTheButtonOpensTheDrivesDialogWhoseStartReachesTheDrive) {
    TMainForm main(Opc);
    auto& button = FindChild<QPushButton>(main, "ControlButton1");
    EXPECT_EQ(button.text().toStdString(), "Управление частотником");
    main.StartCommand();
    ASSERT_TRUE(AppState().GetRunning());
    main.ShowDeviceSettings(Drive);
    ASSERT_EQ(main.GetSelectedDevice(), Drive);
    EXPECT_FALSE(button.isHidden());
    // A setpoint the drive took (as from a client): the dialog shows the selected drive's.
    {
        TOPCWriteSectionGuard section;
        Drive->GetFreqTag()->SetWriteValue(TVariant(7.5f));
    }
    ASSERT_TRUE(test::WaitUntil([&] { return Drive->GetFreqTag()->GetValue().AsDouble() == 7.5; }, 60s));

    bool opened = false;
    {
        test::TModalDriver driver(60s);
        driver.Then([&](QWidget& form) {
            ASSERT_EQ(form.objectName(), "PR6100ControlForm");
            EXPECT_EQ(form.windowTitle().toStdString(), "PR6100");
            // Registered while open, so a run's stop would close it.
            EXPECT_EQ(DialogsControl().GetCount(), 1);
            auto& freq = FindChild<QLineEdit>(form, "FreqEdit");
            EXPECT_EQ(freq.text().toStdString(), "7.5");
            freq.clear();
            QTest::keyClicks(&freq, "12.5");
            FindChild<QPushButton>(form, "StartButton").click();
            opened = true;
            QTest::keyClick(&form, Qt::Key_Escape);
        });
        button.click();
    }
    EXPECT_TRUE(opened);
    EXPECT_EQ(DialogsControl().GetCount(), 0);
    // The drive runs at 12.5 Hz (0.01 Hz a unit).
    EXPECT_TRUE(test::WaitUntil(
        [&] {
            return Slave.GetRegister(ProstarCommandRegister) == ProstarRunWord &&
                   Slave.GetRegister(ProstarCommandRegister + 1) == 1250;
        },
        60s));

    // An OPC client connected hides the button, and so does the end of the run.
    const auto refresh = [&] { main.UpdateFormOnTreeMouseClick(main.SelectedNode(), true); };
    Opc.Count = 1;
    refresh();
    EXPECT_TRUE(button.isHidden());
    Opc.Count = 0;
    refresh();
    EXPECT_FALSE(button.isHidden());
    main.StopCommand();
    ASSERT_FALSE(AppState().GetRunning());
    refresh();
    EXPECT_TRUE(button.isHidden());
}

}  // namespace orvik
