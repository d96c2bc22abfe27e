// The device forms of the PR6100 drive and the catalogue instruments offscreen: captions and labels,
// what each writes and when, addresses refused past their width, the PR6100's own controls and
// read-only; then a TRM138 made through its device and tag forms, polled from the Owen simulator.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QTabWidget>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "channels/ComPort.h"
#include "core/AppStateUnit.h"
#include "core/Config.h"
#include "core/DevicesUnit.h"
#include "core/GroupUnit.h"
#include "core/TagsUnit.h"
#include "drivers/owen/OwenDevice.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/OPCQuality.h"
#include "tests/support/InProcessRun.h"
#include "tests/support/PtySim.h"
#include "ui/base/testing/ModalDriver.h"
#include "ui/base/testing/ScriptedSeams.h"
#include "ui/forms/common/CatalogueTagFormUnit.h"
#include "ui/forms/common/SelectChannelUnit.h"
#include "ui/forms/io/InstrumentFormTables.h"
#include "ui/forms/io/InstrumentFormsUnit.h"
#include "ui/forms/testing/FormTesting.h"

namespace orvik {

namespace {
using test::ChooseItem;
using test::ClickButton;
using test::DeviceSetting;
using test::EditOf;
using test::FindChild;
using test::IsMarked;
using test::IsUnmarked;
using test::LabelOf;
using test::TypeInto;

// For marks whose exact text doesn't matter: the red base colour alone is not enough, there must
// also be a tooltip to explain it.
bool IsRed(const QWidget& widget) {
    return widget.palette().color(QPalette::Base) == QColor(Qt::red) && !widget.toolTip().isEmpty();
}

// The read-only test walks this list, so a new kind is covered there only once it is added here.
constexpr TDeviceType Kinds[] = {dtProstarPR6100, dtTRM138, dtCC10, dtMX4A, dtCryoPump, dtRT2010};

class InstrumentForms : public test::TFormFixture {
protected:
    // Runs before each test in the same process, which is fine because registration happens only
    // once.
    void SetUp() override { RegisterInstrumentForms(); }
};
}  // namespace

// The TRM138 and MX4A captions are the ones set in PrimaryInit rather than taken whole from the
// table, so this also covers those overrides.
TEST_F(InstrumentForms, EveryFormIsCaptionedAndLabelledForItsKind) {
    struct Case {
        TDeviceType type;
        const char* caption;
        const char* address;
        const char* mqttPage;
    };
    for (const Case& c : {Case{dtProstarPR6100, "Настройка Prostar PR6100", "Modbus ID", "TabSheet3"},
                          Case{dtTRM138, "Настройки ТРМ138", "Сетевой адрес", "MQTT"},
                          Case{dtCC10, "Настройка CC-10", "Сетевой адрес", "MQTT"},
                          Case{dtMX4A, "Настройка MX4A", "Сетевой адрес", "MQTT"},
                          Case{dtCryoPump, "Настройка крионасоса KDCP-IC", "Сетевой номер", "TabSheet3"},
                          Case{dtRT2010, "Настройка терморегулятора РТ2010", "ID", "MQTT"}}) {
        SCOPED_TRACE(c.caption);
        std::unique_ptr<TDeviceForm> form = Form(c.type);
        ASSERT_NE(form, nullptr);
        EXPECT_EQ(form->GetDevice()->GetDeviceType(), c.type);
        EXPECT_EQ(form->windowTitle().toStdString(), c.caption);
        EXPECT_EQ(LabelOf(*form, "DeviceNameEdit"), "Имя устройства");
        EXPECT_EQ(LabelOf(*form, "IDEdit"), c.address);
        EXPECT_EQ(LabelOf(*form, "DescrEdit"), "Описание устройства");
        EXPECT_EQ(LabelOf(*form, "TryCountEdit"), "Макс. кол-во отказов");
        EXPECT_EQ(LabelOf(*form, "TryDelayEdit"), "Ожидание после отказа, мс");
        EXPECT_EQ(FindChild<QGroupBox>(*form, "ChannelsGroupBox").title().toStdString(), " Каналы связи ");
        auto& pages = FindChild<QTabWidget>(*form, "PageControl1");
        ASSERT_EQ(pages.count(), 3);
        EXPECT_EQ(pages.tabText(0).toStdString(), "Устройство");
        EXPECT_EQ(pages.tabText(1).toStdString(), "Связь");
        EXPECT_EQ(pages.tabText(2).toStdString(), "MQTT");
        // The tab text is the same for every kind, so the object name is what shows that the table
        // passed the right page name.
        EXPECT_EQ(pages.widget(2)->objectName().toStdString(), c.mqttPage);
    }
}

// Reads the device's fields directly after each change, with no OK pressed, to show that the Owen
// form writes immediately.
TEST_F(InstrumentForms, TheOwenAddressSizeShowsAndStoresAtOnce) {
    std::unique_ptr<TDeviceForm> form = Form(dtTRM138);
    auto& owen = dynamic_cast<TOwenDevice&>(*form->GetDevice());
    ASSERT_EQ(owen.FAddressSize, 11);
    form->show();
    auto& bits8 = FindChild<QRadioButton>(*form, "Adress8BitsButton");
    auto& bits11 = FindChild<QRadioButton>(*form, "Adress11BitsButton");
    EXPECT_EQ(bits8.text().toStdString(), "8 бит");
    EXPECT_TRUE(bits11.isChecked());
    EXPECT_FALSE(bits8.isChecked());
    // The form opens with 11 bits chosen, so switching to 8 is a real change and the stored value
    // must follow.
    test::Toggle(bits8);
    EXPECT_EQ(owen.FAddressSize, 8);
    QLineEdit& id = EditOf(*form, "IDEdit");
    // One step past what the setting can hold is enough to refuse; 70000 is above 65535, so the
    // edit is marked and FID stays at its initial 1.
    id.setText("70000");
    EXPECT_TRUE(IsMarked(id, "Значение должно быть в диапазоне от 0 до 65535"));
    EXPECT_EQ(owen.FID, 1);
    TypeInto(EditOf(*form, "TryDelayEdit"), "2500");
    EXPECT_EQ(owen.FTryDelay, 2500u);
    TypeInto(EditOf(*form, "TryCountEdit"), "-1");
    // A negative number fails the NonNegative rule and gets that rule's text, not the range
    // message seen above for the id.
    EXPECT_TRUE(IsMarked(EditOf(*form, "TryCountEdit"), SOnlyPositiveNumber));
}

// Tries both sides of each limit. For a CC-10, 256 must be marked and leave the id at 1, then 255
// must clear the mark and be stored; cutting 256 to eight bits would have stored 0.
TEST_F(InstrumentForms, AnAddressPastItsWidthIsRefusedWithTheSharedTextInsteadOfCut) {
    struct Case {
        TDeviceType type;
        long max;
    };
    // The TRM138 limit comes from the width of its id setting, not from the address size: 65535 is
    // accepted although the form starts with 11 bits.
    for (const Case& c : {Case{dtTRM138, 65535}, Case{dtCC10, 255}, Case{dtMX4A, 255}, Case{dtCryoPump, 255},
                          Case{dtRT2010, 255}, Case{dtProstarPR6100, 255}}) {
        SCOPED_TRACE(GetDeviceTypeString(c.type));
        std::unique_ptr<TDeviceForm> form = Form(c.type);
        form->show();
        QLineEdit& id = EditOf(*form, "IDEdit");
        id.setText(QString::number(c.max + 1));
        EXPECT_TRUE(IsMarked(id, "Значение должно быть в диапазоне от 0 до " + std::to_string(c.max)));
        EXPECT_EQ(DeviceSetting(*form->GetDevice(), "id"), "1");
        // Reuses the edit that was just marked, so this also proves that a good value removes an
        // earlier mark.
        id.setText(QString::number(c.max));
        EXPECT_TRUE(IsUnmarked(id));
        // The RT-2010 form stores it on OK only.
        EXPECT_EQ(DeviceSetting(*form->GetDevice(), "id"), c.type == dtRT2010 ? "1" : std::to_string(c.max));
    }
}

// Runs the form modally on a copy of an existing device, once accepted and once cancelled. It also
// separates two kinds of bad id: text that is no number lets OK through with the old id kept,
// while a number that is too wide holds the form open.
TEST_F(InstrumentForms, RT2010MarksABadIDAsTypedAndOkKeepsTheIDWhileStoringTheRest) {
    TDevice& device = AddDevice(dtRT2010);
    // An id other than the initial 1 lets the checks below tell a kept id from one that was reset.
    device.GetSettingsTable().SetText(&device, "id", "7");
    // Starts as true so that one toggle gives false, a change the accepted device must show and
    // the source must not.
    device.FPollAfterWrite = true;
    TDeviceFormCall call;
    call.Source = &device;
    test::TModalDriver driver;
    // The steps are queued before RunDeviceForm because that call does not return until the modal
    // form closes.
    driver.Then([](QWidget& modal) {
        EXPECT_EQ(EditOf(modal, "IDEdit").text().toStdString(), "7");
        // "1x" cannot be read as a number, so the live check marks it, yet the OK below still ends
        // in Accepted.
        TypeInto(EditOf(modal, "IDEdit"), "1x");
        EXPECT_TRUE(IsRed(EditOf(modal, "IDEdit")));
        TypeInto(EditOf(modal, "DescrEdit"), "Котельная");
        TypeInto(EditOf(modal, "TryCountEdit"), "9");
        TypeInto(EditOf(modal, "TryDelayEdit"), "1500");
        test::Toggle(FindChild<QCheckBox>(modal, "ReadTagsAfterWriteBox"));
        ClickButton(modal, "OkButton");
    });
    TDeviceFormOutcome outcome = RunDeviceForm(nullptr, dtRT2010, call);
    ASSERT_EQ(outcome.End, TDeviceFormEnd::Accepted);
    // The outcome carries its own device; the source stays separate, as the second run shows.
    TDevice& edited = *outcome.Device;
    EXPECT_EQ(DeviceSetting(edited, "id"), "7");
    EXPECT_EQ(edited.GetDescription(), "Котельная");
    EXPECT_EQ(DeviceSetting(edited, "trycount"), "9");
    EXPECT_EQ(DeviceSetting(edited, "trydelay"), "1500");
    EXPECT_FALSE(edited.FPollAfterWrite);

    // Cancel leaves the configuration's device as it was.
    test::TModalDriver cancelled;
    // The form opens from the same source again. The box is checked, although the first run
    // accepted it unchecked, because that result went only into the outcome's device.
    cancelled.Then([](QWidget& modal) {
        auto& box = FindChild<QCheckBox>(modal, "ReadTagsAfterWriteBox");
        EXPECT_EQ(box.text().toStdString(), "Опрашивать теги после записи");
        EXPECT_TRUE(box.isChecked());
        test::Toggle(box);
        // 300 is a proper number but beyond 255, which OK refuses, unlike the "1x" above.
        TypeInto(EditOf(modal, "IDEdit"), "300");
        ClickButton(modal, "OkButton");
        // Too wide for the address: the form stays open with the mark.
        EXPECT_TRUE(modal.isVisible());
        ClickButton(modal, "CancelButton");
    });
    EXPECT_EQ(RunDeviceForm(nullptr, dtRT2010, call).End, TDeviceFormEnd::Cancelled);
    // Both the toggled box and the typed id must be dropped, since the table writes them on OK
    // only.
    EXPECT_TRUE(device.FPollAfterWrite);
    EXPECT_EQ(DeviceSetting(device, "id"), "7");
}

TEST_F(InstrumentForms, PR6100StoresTheLostConnectionChoiceAndShowsItsRTUSwitchForANetworkChannel) {
    auto serial = std::make_unique<TSerialChannel>();
    serial->SetName("COM");
    // The raw pointer is taken before the channel is moved into the configuration, which then owns
    // it; afterwards serial is empty.
    TChannel* line = serial.get();
    Run.Config.GetChannels().Add(std::move(serial));
    TChannel* tcp = Run.AddSlaveChannel(502, 1000);

    // Each channel gets a new form, with slot 0 set before the form is shown: the switch must
    // appear for the TCP channel and stay hidden for the serial one.
    for (TChannel* channel : {tcp, line}) {
        std::unique_ptr<TDeviceForm> form = Form(dtProstarPR6100);
        form->GetDevice()->SetChannel(0, channel);
        form->show();
        auto& rtu = FindChild<QCheckBox>(*form, "RTUOverIPCheckBox");
        EXPECT_EQ(rtu.text().toStdString(), "RTU через TCP");
        EXPECT_EQ(rtu.isHidden(), channel == line);
        // The second switch belongs to slot 1, which gets no channel here, so it is hidden in both
        // rounds.
        EXPECT_TRUE(FindChild<QCheckBox>(*form, "ResRTUOverIPCheckBox").isHidden());
    }

    // The remaining settings are checked on a form with no channel assigned, as they don't depend
    // on one.
    std::unique_ptr<TDeviceForm> form = Form(dtProstarPR6100);
    form->show();
    auto& allTags = FindChild<QComboBox>(*form, "AllTagsComboBox");
    EXPECT_EQ(allTags.currentText().toStdString(), "Все теги в BAD");
    ChooseItem(allTags, allTags.findText("Любой из тегов в BAD"));
    // The combo shows two sentences but the setting is a flag: "any tag" is stored as False, so
    // the initial "all tags" choice stands for True.
    EXPECT_EQ(DeviceSetting(*form->GetDevice(), "alltagsbad"), "False");
    TypeInto(EditOf(*form, "TryCountEdit"), "5");
    EXPECT_EQ(DeviceSetting(*form->GetDevice(), "trycount"), "5");
}

// Covers both ways of locking: a table that leaves ReadOnlyLocksChannels alone has the whole box
// disabled, while the PR6100 table clears it and relies on each control being locked.
TEST_F(InstrumentForms, ReadOnlyLocksTheSettingsAndTheChannelBoxOrEachControlInIt) {
    for (TDeviceType type : Kinds) {
        SCOPED_TRACE(GetDeviceTypeString(type));
        std::unique_ptr<TDeviceForm> form = Form(type, true);
        form->show();
        FindChild<QTabWidget>(*form, "PageControl1").setCurrentIndex(1);
        for (const char* name :
             {"DeviceNameEdit", "IDEdit", "DescrEdit", "TryCountEdit", "TryDelayEdit", "OkButton"}) {
            SCOPED_TRACE(name);
            // isEnabled is also false when a parent is disabled, so this accepts a lock on the
            // control or on anything around it.
            EXPECT_FALSE(FindChild<QWidget>(*form, name).isEnabled());
        }
        const auto& box = FindChild<QGroupBox>(*form, "ChannelsGroupBox");
        if (type != dtProstarPR6100) {
            EXPECT_FALSE(box.isEnabled());
            continue;
        }
        // The PR6100 box stays enabled; every control inside it is locked.
        EXPECT_TRUE(box.isEnabled());
        // With the box itself enabled, a switch in it can't pass by inheriting the box's state; a
        // channel control added to the PR6100 page should be listed here.
        for (const char* name :
             {"RTUOverIPCheckBox", "ResRTUOverIPCheckBox", "ChannelsBox", "AllTagsComboBox"}) {
            SCOPED_TRACE(name);
            EXPECT_FALSE(FindChild<QWidget>(*form, name).isEnabled());
        }
    }
}

using InstrumentFormsRun = InstrumentForms;

// A TRM138 and a tag on its first parameter, both made through the forms on a line to the Owen
// simulator, read good.
TEST_F(InstrumentFormsRun, ATRM138AndItsTagMadeInTheFormsAreReadGood) {
    // SetUp registers only the device forms, and the tag below is made through a catalogue tag
    // form.
    RegisterCatalogueTagForms();
    test::TPtySim sim(ORVIK_OWEN_SIM, "owen-sim", {"--seconds", "120"});
    // An empty path means there is no line to connect to, so the test stops here and prints the
    // simulator's output.
    ASSERT_FALSE(sim.Path().empty()) << sim.Output();
    // The channel's name is what the device form's script picks it by, so the two strings must
    // match.
    test::AddSimLine(Run, "Линия Овен", sim.Path());

    test::TModalDriver driver;
    driver.Then([](QWidget& modal) {
        TypeInto(EditOf(modal, "DeviceNameEdit"), "TRM");
        test::ChooseChannel(modal, "Линия Овен");
        ClickButton(modal, "OkButton");
    });
    // Opens the modal form that the queued steps fill in. The id is left as the form offers it,
    // and the reading at the end depends on the simulator answering at that address.
    const test::TMadeDevice made = test::AddDeviceThroughForm(Run, dtTRM138);
    ASSERT_TRUE(made.Device);

    test::TModalDriver tagDriver;
    // OK is pressed with nothing changed, so the tag takes the parameter the form offers first.
    tagDriver.Then([](QWidget& modal) { ClickButton(modal, "OkButton"); });
    TTag* tag = test::AddTagThroughForm(*made.Device, made.Group);
    ASSERT_TRUE(tag);
    ASSERT_TRUE(test::StartsAndReadsGood(Run, *tag)) << sim.Output();
    // Good quality alone would not show which parameter was read; the value must be the type name
    // the simulator reports.
    EXPECT_EQ(tag->GetValue().AsString(), "ТРМ138");
}

}  // namespace orvik
