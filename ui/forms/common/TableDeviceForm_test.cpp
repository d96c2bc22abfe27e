// The device form built from a table, offscreen: a table of its own over a Modbus device shows the
// shared components (the RTU switches following the channel panel, the lost-connection combo, a
// data-type combo's unknown codes, a combo filled at showing) and the predicates; the IVTM-7M and
// VSE tables show writing on OK and at once, marks, Cancel and read-only.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>

#include <memory>
#include <string>
#include <vector>

#include "channels/ComPort.h"
#include "core/Blocks.h"
#include "core/Config.h"
#include "core/DevicesUnit.h"
#include "core/MQTTBrokerSettings.h"
#include "drivers/modbus/ModbusDevice.h"
#include "foundation/AuxilFunctions.h"
#include "tests/support/InProcessRun.h"
#include "ui/base/testing/ModalDriver.h"
#include "ui/forms/common/DeviceFormTables.h"
#include "ui/forms/common/SelectChannelUnit.h"
#include "ui/forms/common/TableDeviceFormUnit.h"
#include "ui/forms/io/MeterFormsUnit.h"
#include "ui/forms/testing/FormTesting.h"

namespace orvik {

namespace {
using test::ChooseItem;
using test::ClickButton;
using test::ComboOf;
using test::DeviceSetting;
using test::EditOf;
using test::FindChild;
using test::IsMarked;
using test::IsUnmarked;
using test::TypeInto;
using enum TApplyMode;

// A Modbus device's form as another developer would write it: the components a table can name.
const TDeviceFormTable& ComponentsTable() {
    // Built once, on the first call. The form keeps a reference to its table, so the table must
    // outlive each form made from it; a function static does.
    static const TDeviceFormTable table = [] {
        TDeviceFormTable t;
        t.Caption = "Компоненты";
        t.Pages = {{"TabSheet1", "Устройство"}, {"TabSheet2", "Связь"}, {"TabSheet3", "MQTT", true}};
        TFieldRow name =
            KeyedRow("TabSheet1", "DeviceNameEdit", TFieldKind::fkText, "Имя устройства", "name", amOnOk);
        // The panel neither connects this edit nor marks it while filling; the name hook takes it
        // over. It is still written on OK.
        name.IsName = true;
        TFieldRow poll = KeyedRow("TabSheet1", "EnablePollCheckBox", TFieldKind::fkCheck, "Разрешить опрос",
                                  "enable", amImmediate);
        // Editable only while the device is polled.
        TFieldRow description =
            KeyedRow("TabSheet1", "DescrEdit", TFieldKind::fkText, "Описание", "description", amImmediate);
        // RefreshStates asks this again after each stored immediate change, so toggling the poll
        // box is enough to lock the edit.
        description.Enabled = [](const TDevice& d) { return d.GetEnablePoll(); };
        const auto rtuGet = [](const TDevice& d, int slot) {
            return dynamic_cast<const TModbusDevice&>(d).GetRTUOverIP(slot);
        };
        const auto rtuSet = [](TDevice& d, int slot, bool on) {
            dynamic_cast<TModbusDevice&>(d).SetRTUOverIP(slot, on);
        };
        // csAutoBack is not among the choices, which lets the tests below reach the unknown-code
        // policies.
        const std::vector<TFieldChoice> modes = {{"Вручную", std::int64_t{csManual}, {}},
                                                 {"Авто", std::int64_t{csAuto}, {}}};
        // One binding serves three combos, so the same stored code is shown under three policies
        // at once.
        TFieldBinding mode;
        mode.Key = "chswitch";
        TFieldRow broker =
            KeyedRow("TabSheet2", "BrokerBox", TFieldKind::fkCombo, "Брокер", "broker", amImmediate);
        // Runs at each filling, not when the table is built, so the brokers are those configured
        // at that moment. Caption and value are both the name, so the stored setting is text.
        broker.ChoicesOnShow = [](const TDevice&) {
            std::vector<TFieldChoice> items;
            const TMQTTBrokersList& brokers = Configuration()->GetMQTTBrokers();
            for (std::size_t i = 0; i < brokers.GetCount(); ++i) {
                const std::string& name = brokers.GetItem(static_cast<long>(i))->FName;
                items.push_back({name, name, {}});
            }
            return items;
        };
        TFieldRow channels = KeyedRow("TabSheet2", "ChannelsGroupBox", TFieldKind::fkChannels,
                                      " Каналы связи ", nullptr, amImmediate);
        // Order matters: the channels row must stand before the RTU rows. BuildField registers the
        // box when it reaches that row, and a row whose box is not registered yet lands on the
        // first page instead.
        t.Fields = {
            name,
            poll,
            description,
            channels,
            RTUOverTCPField("TabSheet2", "ChannelsGroupBox", 0, amImmediate, rtuGet, rtuSet),
            RTUOverTCPField("TabSheet2", "ChannelsGroupBox", 1, amImmediate, rtuGet, rtuSet),
            AllTagsBadField("TabSheet2", nullptr, amImmediate),
            DataTypeField("TabSheet2", "ModeNoItem", "Режим", mode, modes, TUnknownValue::uvNoItem, amOnOk),
            DataTypeField("TabSheet2", "ModeFirst", "Режим", mode, modes, TUnknownValue::uvFirstItem, amOnOk),
            DataTypeField("TabSheet2", "ModeAdded", "Режим", mode, modes, TUnknownValue::uvAddItem, amOnOk),
            broker};
        return t;
    }();
    return table;
}

class TComponentsForm : public TTableDeviceForm {
public:
    explicit TComponentsForm(QWidget* owner) : TTableDeviceForm(owner, ComponentsTable()) {}
};

// gtest makes a new fixture for each test, so channels, brokers and devices added to Run's
// configuration do not reach the next one. Forms are locals of the test bodies and are gone before
// Run is destroyed.
class TableDeviceForm : public ::testing::Test {
protected:
    std::unique_ptr<TDeviceForm> Components(bool readOnly = false) {
        return TDeviceForm::MakeForm<TComponentsForm>(nullptr, dtModbus, readOnly);
    }
    std::unique_ptr<TDeviceForm> Meter(TDeviceType type, bool readOnly = false) {
        RegisterMeterForms();
        return TDeviceForm::CreateDeviceForm(nullptr, type, readOnly);
    }
    // A serial line "COM" and a TCP channel "K1".
    std::pair<TChannel*, TChannel*> Channels() {
        auto serial = std::make_unique<TSerialChannel>();
        serial->SetName("COM");
        // Taken before the move, after which serial is empty; the list then owns the channel.
        TChannel* line = serial.get();
        Run.Config.GetChannels().Add(std::move(serial));
        return {line, Run.AddSlaveChannel(502, 1000)};
    }
    // Reads the device's first read block. A setting without text gives "?" instead of an access
    // to an empty optional, which shows up when compared with a number.
    static std::string BlockSetting(TDevice& device, const char* key) {
        TBlock* block = device.GetReadBlocks().GetItem(0);
        return block->GetSettingsTable().GetText(block, key).value_or("?");
    }
    test::TInProcessRun Run;
};

}  // namespace

// The main channel stays serial while the reserve moves to K1 and then to COM. The reserve switch
// must follow these moves in the editable form; in the read-only one CreateSelectChannelForm
// attaches no handlers, so both switches keep the state of the showing.
TEST_F(TableDeviceForm, TheRTUSwitchesFollowTheChannelPanelWhileEditable) {
    const auto [serial, tcp] = Channels();
    for (bool readOnly : {false, true}) {
        SCOPED_TRACE(readOnly);
        std::unique_ptr<TDeviceForm> form = Components(readOnly);
        form->GetDevice()->SetChannel(0, serial);
        form->show();
        // The channel panel fills itself when its page is shown.
        FindChild<QTabWidget>(*form, "PageControl1").setCurrentIndex(1);
        auto& main = FindChild<QCheckBox>(*form, "RTUOverIPCheckBox");
        auto& reserve = FindChild<QCheckBox>(*form, "ResRTUOverIPCheckBox");
        // isHidden asks for the widget's own hidden state. isVisible would also be false for a
        // switch that merely sits on a page not in front.
        EXPECT_TRUE(main.isHidden());
        EXPECT_TRUE(reserve.isHidden());
        // The switches stand in the channel box, above the panel.
        EXPECT_EQ(main.parentWidget()->objectName(), "ChannelsGroupBox");
        auto& panel = FindChild<TSelectChannelForm>(*form, "SelectChannelForm");
        QComboBox& box = *panel.GetChannelInfo(1).FChannelBox;
        ChooseItem(box, box.findText("K1"));
        EXPECT_EQ(reserve.isHidden(), readOnly);
        EXPECT_TRUE(main.isHidden());
        if (readOnly) continue;
        // Slot 1 is the reserve channel, and the toggle is stored without OK because the row is
        // immediate.
        test::Toggle(reserve);
        EXPECT_TRUE(dynamic_cast<TModbusDevice&>(*form->GetDevice()).GetRTUOverIP(1));
        ChooseItem(box, box.findText("COM"));
        EXPECT_TRUE(reserve.isHidden());
    }
}

// True shows as "Все теги в BAD", and picking index 1 stores false, so both directions between
// device and combo are covered.
TEST_F(TableDeviceForm, TheLostConnectionComboStoresItsChoiceAndShowsItAgain) {
    std::unique_ptr<TDeviceForm> form = Components();
    form->GetDevice()->FAllTagsBad = true;
    form->show();
    QComboBox& combo = ComboOf(*form, "AllTagsComboBox");
    EXPECT_EQ(combo.currentText().toStdString(), "Все теги в BAD");
    EXPECT_EQ(FindChild<QLabel>(*form, "AllTagsComboBoxLabel").text().toStdString(),
              "Отсутствие связи с устройством");
    ChooseItem(combo, 1);
    EXPECT_FALSE(form->GetDevice()->FAllTagsBad);
    // Hiding and showing fills the combo anew from the device, so the text proves what was stored
    // rather than what was clicked.
    form->hide();
    form->show();
    EXPECT_EQ(combo.currentText().toStdString(), "Любой из тегов в BAD");
}

// The device starts with a switch code and a broker name that no item matches. One code then gives
// three pictures: nothing selected, the first item, or a third item reading "2" after the two
// choices.
TEST_F(TableDeviceForm, ADataTypeComboShowsAnUnknownCodeByItsPolicyAndAFilledComboTakesTheItemsOfItsShowing) {
    std::unique_ptr<TDeviceForm> form = Components();
    form->GetDevice()->SetChanelSwitch(csAutoBack);
    form->GetDevice()->GetSettingsTable().SetText(form->GetDevice(), "broker", "B2");
    Run.AddBroker(1883);
    form->show();
    EXPECT_EQ(ComboOf(*form, "ModeNoItem").currentIndex(), -1);
    EXPECT_EQ(ComboOf(*form, "ModeFirst").currentText().toStdString(), "Вручную");
    EXPECT_EQ(ComboOf(*form, "ModeAdded").currentText().toStdString(), "2");
    EXPECT_EQ(ComboOf(*form, "ModeAdded").count(), 3);
    QComboBox& broker = ComboOf(*form, "BrokerBox");
    // Only B1 is configured at this showing, so the stored B2 finds no item and the index stays
    // -1.
    EXPECT_EQ(broker.count(), 1);
    EXPECT_EQ(broker.currentIndex(), -1);

    // Brokers added meanwhile are offered at the next showing.
    auto b2 = std::make_unique<TMQTTBroker>();
    b2->FName = "B2";
    Run.Config.GetMQTTBrokers().AddBroker(std::move(b2));
    form->GetDevice()->SetChanelSwitch(csAuto);
    form->hide();
    form->show();
    EXPECT_EQ(broker.count(), 2);
    EXPECT_EQ(broker.currentText().toStdString(), "B2");
    // The fill starts again from the table's two choices, so the item added for the old code is
    // gone.
    EXPECT_EQ(ComboOf(*form, "ModeAdded").count(), 2);
    ChooseItem(broker, 0);
    EXPECT_EQ(DeviceSetting(*form->GetDevice(), "broker"), "B1");
}

// Toggling the poll box runs through Changed to RefreshStates, which asks the description's
// predicate again. The read-only half finds the controls by their row names and expects them
// locked, whatever their predicates answer.
TEST_F(TableDeviceForm, PredicatesFollowEveryChangeAndReadOnlyLocksEveryField) {
    std::unique_ptr<TDeviceForm> form = Components();
    form->show();
    auto& poll = FindChild<QCheckBox>(*form, "EnablePollCheckBox");
    // Asserted because the toggle below must go from on to off for the expectations after it to
    // mean anything.
    ASSERT_TRUE(poll.isChecked());
    EXPECT_TRUE(EditOf(*form, "DescrEdit").isEnabled());
    test::Toggle(poll);
    EXPECT_FALSE(form->GetDevice()->GetEnablePoll());
    EXPECT_FALSE(EditOf(*form, "DescrEdit").isEnabled());

    std::unique_ptr<TDeviceForm> locked = Components(true);
    locked->show();
    for (const TFieldRow& row : ComponentsTable().Fields) {
        if (row.Kind == TFieldKind::fkChannels) continue;
        SCOPED_TRACE(row.Name);
        EXPECT_FALSE(FindChild<QWidget>(*locked, row.Name).isEnabled());
    }
    EXPECT_FALSE(FindChild<QGroupBox>(*locked, "ChannelsGroupBox").isEnabled());
}

// ---- the IVTM-7M and VSE tables ----

TEST_F(TableDeviceForm, IVTMTakesItsFieldsOnOkAndKeepsAPeriodThatIsNoNumber) {
    std::unique_ptr<TDeviceForm> form = Meter(dtIVTM7M);
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->windowTitle().toStdString(), "Настройки модуля ИВТМ-7М");
    const std::string period = BlockSetting(*form->GetDevice(), "period");
    test::TModalDriver driver;
    // exec blocks until the form closes, so the steps are handed over beforehand and run on the
    // open dialog.
    driver.Then([&](QWidget& modal) {
        EXPECT_EQ(FindChild<QLabel>(modal, "IDEditLabel").text().toStdString(), "ID");
        // A text that is no number counts as unparsed: Apply skips the field without refusing OK,
        // so the other fields are still stored.
        TypeInto(EditOf(modal, "PeriodEdit"), "abc");
        TypeInto(EditOf(modal, "IDEdit"), "4000");
        TypeInto(EditOf(modal, "DescrEdit"), "Цех 2");
        TypeInto(EditOf(modal, "TryCountEdit"), "7");
        TypeInto(EditOf(modal, "ResPeriodEdit"), "3000");
        test::Toggle(FindChild<QCheckBox>(modal, "EnableOPCCheckBox"));
        // Nothing reaches the working copy before OK.
        EXPECT_EQ(DeviceSetting(*form->GetDevice(), "id"), "1");
        ClickButton(modal, "OkButton");
    });
    ASSERT_EQ(form->exec(), QDialog::Accepted);
    TDevice& device = *form->GetDevice();
    EXPECT_EQ(BlockSetting(device, "period"), period);
    EXPECT_EQ(DeviceSetting(device, "id"), "4000");
    EXPECT_EQ(DeviceSetting(device, "description"), "Цех 2");
    EXPECT_EQ(BlockSetting(device, "trycount"), "7");
    EXPECT_EQ(BlockSetting(device, "rperiod"), "3000");
    EXPECT_EQ(BlockSetting(device, "enableopc"), "True");
}

// Both forms mark an id past 65535 but store differently. The IVTM-7M form writes on OK, so the
// refusal keeps 12. The VSE form writes while typing: 6, 65, 655 and 6553 fit and are stored in
// turn, 65536 is refused, and 6553 remains.
TEST_F(TableDeviceForm, AnAddressBeyondSixteenBitsIsMarkedInsteadOfCut) {
    for (TDeviceType type : {dtIVTM7M, dtVSE}) {
        std::unique_ptr<TDeviceForm> form = Meter(type);
        form->GetDevice()->GetSettingsTable().SetText(form->GetDevice(), "id", "12");
        test::TModalDriver driver;
        driver.Then([&](QWidget& modal) {
            TypeInto(EditOf(modal, "IDEdit"), "65536");
            ClickButton(modal, "OkButton");
            EXPECT_TRUE(IsMarked(EditOf(modal, "IDEdit"), "Значение должно быть в диапазоне от 0 до 65535"));
            // The VSE form never holds OK for a mark; the IVTM-7M form refuses it.
            EXPECT_EQ(modal.isVisible(), type == dtIVTM7M);
            // A form that refused OK is still open, and exec returns only once it is closed.
            if (modal.isVisible()) ClickButton(modal, "CancelButton");
        });
        form->exec();
        // The VSE form took every number typed on the way there.
        EXPECT_EQ(DeviceSetting(*form->GetDevice(), "id"), type == dtIVTM7M ? "12" : "6553");
    }
}

TEST_F(TableDeviceForm, VSEMarksANegativeSerialNumberAndStoresAGoodOneAtOnce) {
    std::unique_ptr<TDeviceForm> form = Meter(dtVSE);
    EXPECT_EQ(form->windowTitle().toStdString(), "Настройка ВСЭ И(БИ)-485");
    form->GetDevice()->GetSettingsTable().SetText(form->GetDevice(), "id", "12");
    form->show();
    QLineEdit& id = EditOf(*form, "IDEdit");
    EXPECT_EQ(FindChild<QLabel>(*form, "IDEditLabel").text().toStdString(), "Серийный номер");
    // The refused text never reaches Write, so the device keeps 12 while the edit shows the mark.
    TypeInto(id, "-5");
    EXPECT_TRUE(IsMarked(id, SOnlyPositiveNumber));
    EXPECT_EQ(DeviceSetting(*form->GetDevice(), "id"), "12");
    TypeInto(id, "5");
    EXPECT_TRUE(IsUnmarked(id));
    EXPECT_EQ(DeviceSetting(*form->GetDevice(), "id"), "5");
    TypeInto(EditOf(*form, "PeriodEdit"), "2500");
    EXPECT_EQ(BlockSetting(*form->GetDevice(), "period"), "2500");
}

// VSE fields such as the id store at once, but into the form's working copy. Cancel drops that
// copy, and the device in the configuration must keep its values.
TEST_F(TableDeviceForm, VSECancelLeavesTheConfigurationsDeviceAsItWas) {
    RegisterMeterForms();
    std::unique_ptr<TDevice> stored = CreateDevice(dtVSE);
    stored->SetName("ВСЭ1");
    TDevice* device = stored.get();
    Run.Config.GetDevices().Add(std::move(stored));
    const std::string delay = BlockSetting(*device, "trydelay");
    TDeviceFormCall call;
    call.Source = device;
    test::TModalDriver driver;
    driver.Then([](QWidget& modal) {
        TypeInto(EditOf(modal, "DeviceNameEdit"), "Другой");
        TypeInto(EditOf(modal, "IDEdit"), "77");
        TypeInto(EditOf(modal, "TryDelayEdit"), "900");
        test::Toggle(FindChild<QCheckBox>(modal, "EnableBlockCheckBox"));
        ClickButton(modal, "CancelButton");
    });
    EXPECT_EQ(RunDeviceForm(nullptr, dtVSE, call).End, TDeviceFormEnd::Cancelled);
    EXPECT_EQ(device->GetName(), "ВСЭ1");
    EXPECT_EQ(DeviceSetting(*device, "id"), "1");
    EXPECT_EQ(BlockSetting(*device, "trydelay"), delay);
    EXPECT_EQ(BlockSetting(*device, "enable"), "True");
}

// Covers a form that writes on OK and one that writes at once. The channel box and the OK button
// are in the list too, so a read-only form offers nothing to confirm.
TEST_F(TableDeviceForm, ReadOnlyMetersLockEveryFieldAndTheChannelBox) {
    for (TDeviceType type : {dtIVTM7M, dtVSE}) {
        std::unique_ptr<TDeviceForm> form = Meter(type, true);
        form->show();
        for (const char* name : {"DeviceNameEdit", "IDEdit", "DescrEdit", "EnableBlockCheckBox",
                                 "EnableOPCCheckBox", "ChannelsGroupBox", "TryCountEdit", "TryDelayEdit",
                                 "PeriodEdit", "ResPeriodEdit", "OkButton"}) {
            SCOPED_TRACE(name);
            EXPECT_FALSE(FindChild<QWidget>(*form, name).isEnabled());
        }
    }
}

}  // namespace orvik
