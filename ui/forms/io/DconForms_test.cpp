// The I-7000 module forms offscreen: the block lists of the block-list modules with their model
// switches and live block edits, the single-block modules written on OK, the address held to its
// 8 bits, and read-only.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QRadioButton>
#include <QTabWidget>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "channels/ComPort.h"
#include "core/AppStateUnit.h"
#include "core/Blocks.h"
#include "core/Config.h"
#include "core/DevicesUnit.h"
#include "drivers/dcon/DCONModules.h"
#include "foundation/OPCQuality.h"
#include "tests/support/InProcessRun.h"
#include "tests/support/PtySim.h"
#include "ui/base/testing/ModalDriver.h"
#include "ui/forms/io/DCONFormsUnit.h"
#include "ui/forms/testing/FormTesting.h"

namespace orvik {

namespace {
using test::ClickButton;
using test::DeviceSetting;
using test::EditOf;
using test::FindChild;
using test::IsMarked;
using test::TypeInto;

// Gives each test its own running configuration and the small readers that the tests share. They
// take any widget, so they work on a form the test owns as well as on a modal one handed over by
// the driver.
class DconForms : public ::testing::Test {
protected:
    DconForms() { RegisterDCONForms(); }
    // Builds a form over a new device of the type, without showing it. The caller owns it and
    // decides between show() and exec().
    static std::unique_ptr<TDeviceForm> Form(TDeviceType type, bool readOnly = false) {
        return TDeviceForm::CreateDeviceForm(nullptr, type, readOnly);
    }
    static std::vector<std::string> Listed(const QWidget& form) {
        auto& list = FindChild<QListWidget>(form, "BlocksListBox");
        std::vector<std::string> names;
        for (int i = 0; i < list.count(); ++i) names.push_back(list.item(i)->text().toStdString());
        return names;
    }
    // Numbered from 1, as the modules name them: Counters(4) gives COUNTER1 to COUNTER4.
    static std::vector<std::string> Counters(int count) {
        std::vector<std::string> names;
        for (int i = 1; i <= count; ++i) names.push_back("COUNTER" + std::to_string(i));
        return names;
    }
    // Puts the input block in front, so With("DI", Counters(14)) is a list of 15 names with DI at
    // row 0.
    static std::vector<std::string> With(std::string first, std::vector<std::string> rest) {
        rest.insert(rest.begin(), std::move(first));
        return rest;
    }
    // Reads a setting of one read block by the key it is stored under. An unknown key gives "?",
    // which matches no number, so a mistyped key fails an equality check.
    static std::string BlockSetting(TDevice& device, long index, const char* key) {
        TBlock* block = device.GetReadBlocks().GetItem(index);
        return block->GetSettingsTable().GetText(block, key).value_or("?");
    }
    static void Choose(const QWidget& form, const char* radio) {
        test::Toggle(FindChild<QRadioButton>(form, radio));
    }
    test::TInProcessRun Run;
};
}  // namespace

TEST_F(DconForms, ANewBlockListModuleListsItsBlocksAndAModelSwitchRedrawsThem) {
    // One model button and the block list expected right after it is chosen.
    struct Step {
        const char* radio;
        std::vector<std::string> blocks;
    };
    struct Case {
        TDeviceType type;
        const char* caption;
        std::vector<std::string> fresh;
        std::vector<Step> switches;
    };
    // The I-7041 steps go up to 16 counters, down to 8 and back to 14, so blocks left over from a
    // longer list would be seen. I-7012 has no model buttons, and only its first list is checked.
    const std::vector<Case> cases = {
        {dtI7041,
         "Настройки модуля I-7041/I-7051/I-7053",
         With("DI", Counters(14)),
         {{"I7053", With("DI", Counters(16))},
          {"I7052", With("DI", Counters(8))},
          {"I7041", With("DI", Counters(14))}}},
        {dtI7050,
         "Настройки модуля I-7044/I-7050/I-7055",
         With("DI/DO", Counters(4)),
         {{"I7050", With("DI/DO", Counters(7))}, {"I7055", With("DI/DO", Counters(8))}}},
        {dtI7012, "Настройки модуля I-7012", {"AI", "DI/DO", "COUNTER"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.caption);
        std::unique_ptr<TDeviceForm> form = Form(c.type);
        ASSERT_NE(form, nullptr);
        form->show();
        EXPECT_EQ(form->windowTitle().toStdString(), c.caption);
        EXPECT_EQ(Listed(*form), c.fresh);
        EXPECT_EQ(FindChild<QListWidget>(*form, "BlocksListBox").currentRow(), 0);
        for (const Step& step : c.switches) {
            // The edit goes straight into the selected block, so the period of block 0 is 4321
            // until the switch replaces that block.
            SCOPED_TRACE(step.radio);
            // Typed into the first block, lost with the rebuild.
            TypeInto(EditOf(*form, "PeriodEdit"), "4321");
            Choose(*form, step.radio);
            EXPECT_EQ(Listed(*form), step.blocks);
            EXPECT_EQ(FindChild<QListWidget>(*form, "BlocksListBox").currentRow(), 0);
            // The edit must show the new first block. Comparing the two is not enough, as both
            // could still hold 4321 if nothing had been rebuilt; the check after it rules that
            // out.
            EXPECT_EQ(EditOf(*form, "PeriodEdit").text().toStdString(),
                      BlockSetting(*form->GetDevice(), 0, "period"));
            EXPECT_NE(BlockSetting(*form->GetDevice(), 0, "period"), "4321");
        }
    }
}

TEST_F(DconForms, AStoredBlockListModuleShowsItsBlocksUnchangedAndEditsTheSelectedOneLive) {
    std::unique_ptr<TDevice> stored = CreateDevice(dtI7041);
    // The model is set before a block is fetched, because switching it builds the blocks anew and
    // would leave an earlier pointer dangling.
    dynamic_cast<TI7041Device&>(*stored).SetDeviceType(tI7053);
    TBlock* third = stored->GetReadBlocks().GetItem(2);
    // Values unlike each other, so that a field showing the wrong setting, or another block's, is
    // noticed.
    third->SetPeriod(0, 777);
    third->SetPeriod(1, 888);
    third->FTryCount = 9;
    third->FEnableOPC = true;
    // Taken before the move, which hands the device over to the configuration and leaves the
    // unique_ptr empty.
    TDevice* device = stored.get();
    Run.Config.GetDevices().Add(std::move(stored));

    TDeviceFormCall call;
    call.Source = device;
    test::TModalDriver driver;
    driver.Then([](QWidget& modal) {
        // DI and the 16 counters of I7053. The stored model must survive opening the form, with
        // its button checked and its blocks not rebuilt.
        EXPECT_EQ(Listed(modal).size(), 17u);
        EXPECT_TRUE(FindChild<QRadioButton>(modal, "I7053").isChecked());
        auto& list = FindChild<QListWidget>(modal, "BlocksListBox");
        // Selecting by code sends the same signal as a click, so the fields now show block 2.
        list.setCurrentRow(2);
        EXPECT_EQ(EditOf(modal, "PeriodEdit").text().toStdString(), "777");
        EXPECT_EQ(EditOf(modal, "ResPeriodEdit").text().toStdString(), "888");
        EXPECT_EQ(EditOf(modal, "TryCountEdit").text().toStdString(), "9");
        EXPECT_TRUE(FindChild<QCheckBox>(modal, "EnableOPCCheckBox").isChecked());
        // A letter leaves the period as it was, silently; taking it away stores the number.
        TypeInto(EditOf(modal, "PeriodEdit"), "200x");
        EXPECT_TRUE(test::IsUnmarked(EditOf(modal, "PeriodEdit")));
        // The live edits went into the working copy, so cancelling drops them and the stored
        // device still has 777.
        ClickButton(modal, "CancelButton");
    });
    TDeviceFormOutcome cancelled = RunDeviceForm(nullptr, dtI7041, call);
    EXPECT_EQ(cancelled.End, TDeviceFormEnd::Cancelled);
    EXPECT_EQ(BlockSetting(*device, 2, "period"), "777");

    // The second half uses a form that the test owns, without a modal loop, so the working copy
    // can be read between two keystrokes.
    std::unique_ptr<TDeviceForm> form = Form(dtI7041);
    form->GetDevice()->Assign(*device);
    form->show();
    FindChild<QTabWidget>(*form, "PageControl1").setCurrentIndex(1);
    FindChild<QListWidget>(*form, "BlocksListBox").setCurrentRow(2);
    QLineEdit& period = EditOf(*form, "PeriodEdit");
    // Puts the whole text in at once. Typed key by key, the valid beginnings 2, 20 and 200 would
    // come first and could be stored on the way.
    period.setText("200x");
    EXPECT_EQ(BlockSetting(*form->GetDevice(), 2, "period"), "777");
    // Taking the x away leaves 200, a number again, and it is stored at once without OK.
    QTest::keyClick(&period, Qt::Key_Backspace);
    EXPECT_EQ(BlockSetting(*form->GetDevice(), 2, "period"), "200");
    // The other blocks were not touched.
    EXPECT_EQ(BlockSetting(*form->GetDevice(), 1, "period"), BlockSetting(*device, 1, "period"));
}

TEST_F(DconForms, I7017TakesFormatAndModelOnOk) {
    std::unique_ptr<TDevice> stored = CreateDevice(dtI7017);
    TDevice* device = stored.get();
    Run.Config.GetDevices().Add(std::move(stored));
    TDeviceFormCall call;
    call.Source = device;
    test::TModalDriver driver;
    driver.Then([](QWidget& modal) {
        EXPECT_EQ(modal.windowTitle().toStdString(), "Настройки модуля I-7017");
        auto& format = FindChild<QComboBox>(modal, "FormatBox");
        // The starting state is checked first, so that the format and model found after OK are
        // known to come from the choices made here.
        EXPECT_EQ(format.currentText().toStdString(), "Инженерная величина");
        EXPECT_TRUE(FindChild<QRadioButton>(modal, "I7017RCF").isChecked());
        // Chosen by its text, so the test does not depend on the order of the items.
        format.setCurrentIndex(format.findText("HEX (от 0x8000 до 0x7FFF)"));
        Choose(modal, "I7017Z_20");
        EXPECT_EQ(FindChild<QLabel>(modal, "ResPeriodEditLabel").text().toStdString(),
                  "Период опроса по рез., мс");
        ClickButton(modal, "OkButton");
    });
    TDeviceFormOutcome outcome = RunDeviceForm(nullptr, dtI7017, call);
    ASSERT_EQ(outcome.End, TDeviceFormEnd::Accepted);
    // Both settings are saved as the number of their enumerator. The model is checked in the
    // device's own field as well, so the saved text and the working state agree.
    EXPECT_EQ(DeviceSetting(*outcome.Device, "format"), std::to_string(dconHex));
    EXPECT_EQ(DeviceSetting(*outcome.Device, "moduletype"), std::to_string(I7017Z20));
    EXPECT_EQ(dynamic_cast<TI7017Device&>(*outcome.Device).FI7017, I7017Z20);
}

TEST_F(DconForms, I7043KeepsTheTypedBlockSettingsAcrossAModelSwitch) {
    std::unique_ptr<TDeviceForm> form = Form(dtI7043);
    test::TModalDriver driver;
    // The form is captured by reference: it is made outside and outlives exec(), so its device can
    // be read both during the dialog and after it.
    driver.Then([&](QWidget& modal) {
        EXPECT_TRUE(FindChild<QRadioButton>(modal, "I7043").isChecked());
        TypeInto(EditOf(modal, "PeriodEdit"), "1500");
        TypeInto(EditOf(modal, "TryCountEdit"), "6");
        TypeInto(EditOf(modal, "TryDelayEdit"), "250");
        // This module has one block, and its fields are written on OK. Unlike the block-list
        // forms, a switch must not redraw them and lose what was typed.
        Choose(modal, "I7042");
        // The model is switched at once, the block settings wait for OK.
        EXPECT_EQ(dynamic_cast<TI7043Device&>(*form->GetDevice()).GetModuleType(), tI7042);
        EXPECT_EQ(EditOf(modal, "PeriodEdit").text().toStdString(), "1500");
        ClickButton(modal, "OkButton");
    });
    ASSERT_EQ(form->exec(), QDialog::Accepted);
    // After OK the typed numbers are in the block of the model that was switched to.
    EXPECT_EQ(BlockSetting(*form->GetDevice(), 0, "period"), "1500");
    EXPECT_EQ(BlockSetting(*form->GetDevice(), 0, "trycount"), "6");
    EXPECT_EQ(BlockSetting(*form->GetDevice(), 0, "trydelay"), "250");
}

TEST_F(DconForms, AnAddressBeyondEightBitsIsMarkedAndHoldsTheFormWhileATextIsIgnored) {
    std::unique_ptr<TDevice> stored = CreateDevice(dtI7017);
    // The address is set through the settings table before the device is moved into the
    // configuration. Both halves of the test expect to find this 5 again.
    stored->GetSettingsTable().SetText(stored.get(), "id", "5");
    TDevice* device = stored.get();
    Run.Config.GetDevices().Add(std::move(stored));
    TDeviceFormCall call;
    call.Source = device;
    {
        // The inner scope ends this driver before the second one is set up, so each dialog meets
        // its own steps.
        test::TModalDriver driver;
        driver.Then([](QWidget& modal) {
            TypeInto(EditOf(modal, "IDEdit"), "300");
            // A valid period beside the refused address; while the address is marked, OK does not
            // close the form.
            TypeInto(EditOf(modal, "PeriodEdit"), "600");
            ClickButton(modal, "OkButton");
            EXPECT_TRUE(modal.isVisible());
            EXPECT_TRUE(IsMarked(EditOf(modal, "IDEdit"), "Значение должно быть в диапазоне от 0 до 255"));
            // The form has to be closed by hand here, as OK was refused; otherwise RunDeviceForm
            // would not return.
            ClickButton(modal, "CancelButton");
        });
        EXPECT_EQ(RunDeviceForm(nullptr, dtI7017, call).End, TDeviceFormEnd::Cancelled);
        EXPECT_EQ(DeviceSetting(*device, "id"), "5");
    }
    test::TModalDriver driver;
    driver.Then([](QWidget& modal) {
        // No number at all, unlike 300, which is one but too large. The address is left at 5, OK
        // is accepted and the period typed beside it is stored.
        TypeInto(EditOf(modal, "IDEdit"), "x1");
        TypeInto(EditOf(modal, "PeriodEdit"), "600");
        ClickButton(modal, "OkButton");
    });
    TDeviceFormOutcome outcome = RunDeviceForm(nullptr, dtI7017, call);
    ASSERT_EQ(outcome.End, TDeviceFormEnd::Accepted);
    EXPECT_EQ(DeviceSetting(*outcome.Device, "id"), "5");
    EXPECT_EQ(BlockSetting(*outcome.Device, 0, "period"), "600");
}

TEST_F(DconForms, ReadOnlyLeavesTheBlockListBrowsableAndTheSingleBlockChannelBoxToItsPanel) {
    std::unique_ptr<TDeviceForm> list = Form(dtI7041, true);
    list->show();
    // Fields of both pages and the OK button. The channel group is disabled as a whole here, which
    // differs from the single-block form below.
    for (const char* name :
         {"DeviceNameEdit", "IDEdit", "DescrEdit", "I7041", "ChannelsGroupBox", "PeriodEdit", "TryCountEdit",
          "TryDelayEdit", "EnableBlockCheckBox", "EnableOPCCheckBox", "ResPeriodEdit", "OkButton"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(FindChild<QWidget>(*list, name).isEnabled());
    }
    auto& blocks = FindChild<QListWidget>(*list, "BlocksListBox");
    EXPECT_TRUE(blocks.isEnabled());
    // Written to the block behind the form's back while block 0 is selected. The edit can show
    // 4444 only if choosing row 3 reads that block afresh.
    list->GetDevice()->GetReadBlocks().GetItem(3)->SetPeriod(0, 4444);
    blocks.setCurrentRow(3);
    EXPECT_EQ(EditOf(*list, "PeriodEdit").text().toStdString(), "4444");

    std::unique_ptr<TDeviceForm> single = Form(dtI7043, true);
    single->show();
    // The channel panel takes its state when its page is shown.
    FindChild<QTabWidget>(*single, "PageControl1").setCurrentIndex(1);
    // The group box itself stays enabled and the combo inside it is locked, so checking the group
    // alone would not tell whether the channels can be edited.
    EXPECT_TRUE(FindChild<QGroupBox>(*single, "ChannelsGroupBox").isEnabled());
    EXPECT_FALSE(FindChild<QComboBox>(*single, "ChannelsBox").isEnabled());
    for (const char* name : {"IDEdit", "I7042", "PeriodEdit", "ResPeriodEdit", "EnableOPCCheckBox"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(FindChild<QWidget>(*single, name).isEnabled());
    }
}

// ---- in a run ----

using DconFormsRun = DconForms;

// An I-7017 made in its form on a line to the module simulator is polled at the period typed there.
TEST_F(DconFormsRun, AModuleMadeInTheFormIsPolledAtItsPeriodAndItsInputsTurnGood) {
    using namespace std::chrono_literals;
    // The simulator plays an I-7017 and ends by itself after 120 seconds.
    test::TPtySim sim(ORVIK_DCON_SIM, "dcon-sim", {"--module", "7017", "--seconds", "120"});
    ASSERT_FALSE(sim.Path().empty()) << sim.Output();
    test::AddSimLine(Run, "Линия DCON", sim.Path());

    test::TModalDriver driver;
    // Queued before the form opens, because RunDeviceForm returns only when the dialog has been
    // closed.
    driver.Then([](QWidget& modal) {
        TypeInto(EditOf(modal, "DeviceNameEdit"), "Модуль AI");
        test::ChooseChannel(modal, "Линия DCON");
        TypeInto(EditOf(modal, "PeriodEdit"), "500");
        ClickButton(modal, "OkButton");
    });
    // A call without a source makes a new device instead of editing a stored one.
    TDeviceFormOutcome outcome = RunDeviceForm(nullptr, dtI7017, TDeviceFormCall{});
    ASSERT_EQ(outcome.End, TDeviceFormEnd::Accepted);
    // The plain pointer is kept for the checks below, as the configuration owns the device after
    // the move.
    TDevice* device = outcome.Device.get();
    Run.Config.GetDevices().Add(std::move(outcome.Device));
    Run.Config.GetDevices().UpdateTagsNames();

    AppState().StartSequence(false);
    ASSERT_TRUE(test::WaitUntil(
        [&] {
            // One tag that is not good yet ends the pass, and the whole list is looked at again on
            // the next try, for up to 60 seconds.
            for (std::size_t i = 0; i < device->GetTags().GetCount(); ++i)
                if (device->GetTags().GetItem(static_cast<long>(i))->GetQuality() != OPC_QUALITY_GOOD)
                    return false;
            return true;
        },
        60s, 10ms))
        << sim.Output();
    // The run works with the period typed in the form, not with the module's default.
    EXPECT_EQ(BlockSetting(*device, 0, "period"), "500");
    // The rate is shown, not asserted: five more requests on the line.
    const std::string sends = sim.Path() + ";SEND;";
    // Counted before the wait, so the requests sent while the tags were turning good are left out:
    // with 40 seen so far, the wait ends at 45.
    const std::size_t before = Run.Capture->Count(sends);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(Run.Capture->WaitFor(sends, before + 5, 60000));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Five requests over the measured time: 2.5 seconds would give 2 per second. It goes into the
    // test report and cannot fail the test on a slow machine.
    RecordProperty("requests_per_second", std::to_string(5 / seconds));
}

}  // namespace orvik
