// The channel panel offscreen over a configuration with a serial channel S1 at 19200 baud, a TCP
// client channel T1 and an SNMP channel N1: what each device is offered and shown, what a choice
// writes into the device and reports, read-only, and the serial settings button.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

#include "channels/ComPort.h"
#include "channels/EthernetChannel.h"
#include "channels/SNMPChannel.h"
#include "core/Config.h"
#include "core/DevicesUnit.h"
#include "tests/support/InProcessRun.h"
#include "ui/base/testing/ModalDriver.h"
#include "ui/forms/common/ChannelSelection.h"
#include "ui/forms/common/DeviceCommPortFormUnit.h"
#include "ui/forms/common/SelectChannelUnit.h"
#include "ui/forms/testing/FormTesting.h"

namespace orvik {

namespace {
using test::ChooseText;
using test::FindChild;
using test::ItemsOf;

// A test first makes its device with MakeDevice and then calls Show, which dereferences Device.
// The order of the fields matters at teardown: members are destroyed in reverse, so Host goes
// first, then Device, and Run with the configuration and its channels last.
class SelectChannelPanel : public ::testing::Test {
protected:
    // Each raw pointer is taken before std::move hands the channel to the configuration, because
    // the unique_ptr is empty afterwards. The order of adding is also the order the tests expect
    // in the boxes: S1 before T1.
    void SetUp() override {
        auto serial = std::make_unique<TSerialChannel>();
        serial->SetName("S1");
        serial->SetBaudRate(19200);
        S1 = serial.get();
        Run.Config.GetChannels().Add(std::move(serial));
        auto tcp = std::make_unique<TEthernetChannel>();
        tcp->SetName("T1");
        T1 = tcp.get();
        Run.Config.GetChannels().Add(std::move(tcp));
        auto snmp = std::make_unique<TSNMPChannel>();
        snmp->SetName("N1");
        N1 = snmp.get();
        Run.Config.GetChannels().Add(std::move(snmp));
    }

    // Slot 0 is the main channel and slot 1 the reserve; nullptr leaves a slot unbound. The device
    // is held by the fixture and is not added to the configuration, so only the channels come from
    // there.
    TDevice& MakeDevice(TDeviceType type, TChannel* main, TChannel* reserve, TChannelSwitch mode = csManual) {
        Device = CreateDevice(type);
        Device->SetChannel(0, main);
        Device->SetChannel(1, reserve);
        Device->SetChanelSwitch(mode);
        return *Device;
    }
    // Host serves as both owner and parent. It has to be shown, not just built: showing is what
    // fills the panel, and isVisible answers true only when every ancestor is visible too. A
    // second call replaces Host, so references from the earlier panel must not be kept.
    TSelectChannelForm& Show(bool readOnly = false) {
        Host = std::make_unique<QWidget>();
        Panel = new TSelectChannelForm(Host.get(), *Host, *Device, readOnly);
        Host->show();
        return *Panel;
    }
    QComboBox& Box(const char* name) { return FindChild<QComboBox>(*Panel, name); }
    // Typed as plain QWidget so that labels, boxes and buttons can be checked alike; a label's
    // caption is then read through its "text" property.
    QWidget& Control(const char* name) { return FindChild<QWidget>(*Panel, name); }

    test::TInProcessRun Run;
    TChannel* S1 = nullptr;
    TChannel* T1 = nullptr;
    TChannel* N1 = nullptr;
    std::unique_ptr<TDevice> Device;
    std::unique_ptr<QWidget> Host;
    TSelectChannelForm* Panel = nullptr;
};
}  // namespace

// With both slots bound the switch mode shows. S1 is serial and gets its settings button, while T1
// is TCP and has none, so one device covers both states of the button.
TEST_F(SelectChannelPanel, ABoundDeviceShowsItsChannelsAndSwitchModeAndTheModeWritesThrough) {
    MakeDevice(dtModbus, S1, T1, csAutoBack);
    Show();
    EXPECT_EQ(Control("Label2").property("text").toString().toStdString(), SelectChannelTexts::MainChannel);
    EXPECT_EQ(Control("Label3").property("text").toString().toStdString(),
              SelectChannelTexts::ReserveChannel);
    EXPECT_EQ(Box("ChannelsBox").currentText().toStdString(), "S1");
    EXPECT_EQ(Box("ResChannelsBox").currentText().toStdString(), "T1");
    EXPECT_TRUE(Box("SwitchModeBox").isVisible());
    EXPECT_TRUE(Control("SwitchLabel").isVisible());
    EXPECT_EQ(Box("SwitchModeBox").currentText().toStdString(), "Автоматически с возвратом");
    EXPECT_TRUE(Control("ConnectionButton").isVisible());
    EXPECT_FALSE(Control("ResConnectionButton").isVisible());

    // The mode is read from the device straight after the choice, with no OK in between. It starts
    // as csAutoBack, so csAuto can only come from this choice.
    ChooseText(Box("SwitchModeBox"), "Автоматически без возврата");
    EXPECT_EQ(Device->GetChanelSwitch(), csAuto);
}

// The SNMP device sees N1 and neither S1 nor T1; the Modbus device sees S1 and T1 and not N1. Both
// slots get the same list, and with neither slot bound the switch mode stays hidden.
TEST_F(SelectChannelPanel, EachDeviceIsOfferedItsOwnKindOfChannelsAfterNotUsed) {
    struct Case {
        TDeviceType type;
        std::vector<std::string> items;
    };
    for (const Case& c : {Case{dtSNMP, {SelectChannelTexts::NotUsed, "N1"}},
                          Case{dtModbus, {SelectChannelTexts::NotUsed, "S1", "T1"}}}) {
        SCOPED_TRACE(c.type);
        MakeDevice(c.type, nullptr, nullptr);
        Show();
        EXPECT_EQ(ItemsOf(Box("ChannelsBox")), c.items);
        EXPECT_EQ(ItemsOf(Box("ResChannelsBox")), c.items);
        EXPECT_FALSE(Box("SwitchModeBox").isVisible());
    }
}

// Covers two reasons for a bound channel to be missing from the list: it is of the wrong kind, or
// it has left the configuration. In both cases filling the panel changes the device as well as the
// box.
TEST_F(SelectChannelPanel, ASlotWhoseChannelIsNotOfferedShowsNotUsedAndIsUnbound) {
    auto old = std::make_unique<TEthernetChannel>();
    old->SetName("Old");
    TChannel* gone = old.get();
    // The id is read while the channel is still in the configuration. Later it is compared with
    // the slot's stored id, to show that the device does not keep naming the deleted channel after
    // its pointer is cleared.
    const TGuid goneId = gone->GetUniqueNumber();
    Run.Config.GetChannels().Add(std::move(old));
    struct Case {
        const char* what;
        TChannel* main;
        TChannel* reserve;
        int slot;  // the slot not offered
    };
    for (const Case& c : {Case{"an SNMP channel on a Modbus device", N1, T1, 0},
                          Case{"a channel deleted from the configuration", T1, gone, 1}}) {
        SCOPED_TRACE(c.what);
        MakeDevice(dtModbus, c.main, c.reserve, csAuto);
        // The removal comes after the device is bound and before the panel is shown, so the panel
        // is filled for a choice that was valid when made.
        if (c.reserve == gone) Run.Config.GetChannels().Remove(gone);
        Show();
        const int slot = c.slot;
        EXPECT_EQ(Box(slot == 0 ? "ChannelsBox" : "ResChannelsBox").currentText().toStdString(),
                  SelectChannelTexts::NotUsed);
        EXPECT_EQ(Device->GetChannel(slot), nullptr);
        EXPECT_NE(Device->GetChannelsGuid(slot), goneId);
        // Each case puts T1 in the slot that stays: the reserve when slot is 0, the main when slot
        // is 1. Unbinding one slot must leave the other alone.
        EXPECT_EQ(Device->GetChannel(1 - slot), T1);
        // One slot left: no switch mode, whichever slot it is.
        EXPECT_FALSE(Box("SwitchModeBox").isVisible());
    }
}

// Walks one device through a chain of choices, each step starting from the state the previous one
// left: T1 alone, S1 alone, S1 with T1, S1 alone, then S1 in both slots.
TEST_F(SelectChannelPanel, AChoiceBindsTheSlotTakesASerialLineShowsTheSwitchForTwoAndIsReported) {
    MakeDevice(dtModbus, T1, nullptr);
    // The main slot is set to use the device's own line settings. Choosing S1 must then bring the
    // channel's 19200 baud into them; the reserve slot at the end of the test has this use
    // switched on and shows the opposite.
    Device->SetChannelUse(0, false);
    std::vector<TChannel*> mainSeen, reserveSeen;
    TSelectChannelForm& panel = Show();
    // The handlers are set after Show, so the lists hold only what the choices below report and
    // nothing from the first filling.
    panel.OnMainChannelChangedEvent = [&](TChannel* channel) { mainSeen.push_back(channel); };
    panel.OnResChannelChangedEvent = [&](TChannel* channel) { reserveSeen.push_back(channel); };
    EXPECT_FALSE(Control("ConnectionButton").isVisible());

    ChooseText(Box("ChannelsBox"), "S1");
    EXPECT_EQ(Device->GetChannel(0), S1);
    // Asserted, not expected, because the next line dereferences the settings.
    ASSERT_NE(Device->GetConnSettings(0), nullptr);
    EXPECT_EQ(Device->GetConnSettings(0)->FBaudRate, 19200u);
    EXPECT_TRUE(Control("ConnectionButton").isVisible());
    // Replacing T1 by S1 still leaves one bound slot, so there is nothing to switch between.
    EXPECT_FALSE(Box("SwitchModeBox").isVisible());
    EXPECT_EQ(mainSeen, std::vector<TChannel*>{S1});

    // A TCP reserve: the switch mode shows, the main slot's button stays.
    ChooseText(Box("ResChannelsBox"), "T1");
    EXPECT_EQ(Device->GetChannel(1), T1);
    EXPECT_TRUE(Box("SwitchModeBox").isVisible());
    EXPECT_TRUE(Control("SwitchLabel").isVisible());
    EXPECT_TRUE(Control("ConnectionButton").isVisible());
    EXPECT_FALSE(Control("ResConnectionButton").isVisible());

    ChooseText(Box("ResChannelsBox"), SelectChannelTexts::NotUsed);
    EXPECT_EQ(Device->GetChannel(1), nullptr);
    EXPECT_FALSE(Box("SwitchModeBox").isVisible());
    EXPECT_FALSE(Control("SwitchLabel").isVisible());
    // "Not used" is reported as a nullptr, not passed over in silence. The main list still has its
    // single entry, so a change of the reserve box does not raise the main event.
    EXPECT_EQ(reserveSeen, (std::vector<TChannel*>{T1, nullptr}));
    EXPECT_EQ(mainSeen.size(), 1u);

    // A slot that uses the channel's own line keeps the device's line as it was, for the day it
    // goes back to it.
    ASSERT_TRUE(Device->GetChannelUse(1));
    // 4800 differs from S1's 19200, so a line copied from the channel by mistake would show up in
    // the check below.
    Device->GetOwnConnSettings(1).FBaudRate = 4800;
    ChooseText(Box("ResChannelsBox"), "S1");
    EXPECT_EQ(Device->GetChannel(1), S1);
    EXPECT_TRUE(Control("ResConnectionButton").isVisible());
    EXPECT_EQ(Device->GetOwnConnSettings(1).FBaudRate, 4800u);
}

// Read-only affects the enabled state and not the visibility: the main slot's button still shows
// because S1 is serial, though it can't be pressed. The reserve button is hidden for T1 and must
// be disabled all the same.
TEST_F(SelectChannelPanel, ReadOnlyDisablesEveryControlAndShowsTheChoice) {
    MakeDevice(dtModbus, S1, T1, csAuto);
    Show(true);
    for (const char* name : {"Label2", "ChannelsBox", "ConnectionButton", "Label3", "ResChannelsBox",
                             "ResConnectionButton", "SwitchLabel", "SwitchModeBox"})
        EXPECT_FALSE(Control(name).isEnabled()) << name;
    EXPECT_EQ(Box("ChannelsBox").currentText().toStdString(), "S1");
    EXPECT_EQ(Box("ResChannelsBox").currentText().toStdString(), "T1");
    EXPECT_EQ(Box("SwitchModeBox").currentText().toStdString(), "Автоматически без возврата");
    EXPECT_TRUE(Control("ConnectionButton").isVisible());
}

// The serial channel is in the reserve slot and the main slot is TCP, so a dialog opened for the
// wrong slot would show up in the check box.
TEST_F(SelectChannelPanel, TheSerialButtonOpensTheSerialDialogOfItsSlot) {
    MakeDevice(dtModbus, T1, S1);
    Device->SetChannelUse(1, false);
    Show();
    test::TModalDriver driver;
    // The step is handed over before the click, since a modal dialog holds up the click that
    // opened it until it closes. The Cancel press at the end of the step is what lets the test go
    // on.
    driver.Then([](QWidget& modal) {
        EXPECT_EQ(modal.windowTitle().toStdString(), DeviceCommPortTexts::Caption);
        // The reserve slot's own settings, not the main slot's channel settings.
        EXPECT_FALSE(FindChild<QCheckBox>(modal, "UseChannelCheckBox").isChecked());
        QTest::mouseClick(&FindChild<QPushButton>(modal, "CancelButton"), Qt::LeftButton);
    });
    QTest::mouseClick(&FindChild<QPushButton>(*Panel, "ResConnectionButton"), Qt::LeftButton);
}

}  // namespace orvik
