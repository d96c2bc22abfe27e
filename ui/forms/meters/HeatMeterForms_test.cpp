// The heat and water meter forms offscreen: captions, what each field stores and refuses (the
// 32-bit serial numbers, the 8-bit addresses, the Modbus block size, the clock correction), the
// VKT-7 addressing mode, the catalogue tag forms of the Pulsar, VKT-7, Betar and SuperFlo meters;
// then a Pulsar counter over Modbus and its tag made in the forms, read from the simulator.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QTabWidget>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/AppStateUnit.h"
#include "core/Config.h"
#include "core/DevicesUnit.h"
#include "core/GroupUnit.h"
#include "core/TagsUnit.h"
#include "drivers/heat/BetarDevice.h"
#include "drivers/heat/PulsarDevice.h"
#include "drivers/heat/PulsarModbus.h"
#include "drivers/heat/SuperFloDevice.h"
#include "drivers/heat/Vkt7Device.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/OPCQuality.h"
#include "tests/support/InProcessRun.h"
#include "tests/support/Process.h"
#include "tests/support/TestSupport.h"
#include "ui/base/testing/ModalDriver.h"
#include "ui/base/testing/ScriptedSeams.h"
#include "ui/forms/meters/HeatMeterFormTables.h"
#include "ui/forms/meters/HeatMeterFormsUnit.h"
#include "ui/forms/testing/FormTesting.h"

namespace orvik {

namespace {
using test::ChooseItem;
using test::ChooseText;
using test::ClickButton;
using test::ComboOf;
using test::DeviceSetting;
using test::EditOf;
using test::FindChild;
using test::IsMarked;
using test::LabelOf;
using test::ShownText;
using test::TypeInto;

// The expected hints are spelled out here rather than taken from the program's constants, so a
// changed wording fails the tests.
constexpr const char* OutOf8Bits = "Значение должно быть в диапазоне от 0 до 255";
constexpr const char* OutOf32Bits = "Значение должно быть в диапазоне от 0 до 4294967295";

// Red with the form's own text colour and the hint.
bool IsMarkedKeepingText(const QWidget& widget, const std::string& hint) {
    // The text colour is only required not to be yellow, so whatever colour the form uses passes.
    // The hint has to match the whole tooltip.
    return widget.palette().color(QPalette::Base) == QColor(Qt::red) &&
           widget.palette().color(QPalette::Text) != QColor(Qt::yellow) &&
           widget.toolTip().toStdString() == hint;
}

// HeatMeterFormsText typed into a device form's edit: the setting it leaves and the mark (none: unmarked).
struct THeatMeterFormsTyped {
    TDeviceType Type;
    const char* Edit;
    const char* Input;
    // The name under which DeviceSetting reads the value back from the device.
    const char* Key;
    const char* Stored;  // none: the setting keeps its value
    // Also the tooltip expected on the refused edit. Without it the edit must not be red, and its
    // tooltip is not looked at.
    const char* Mark = nullptr;
    // Chooses IsMarkedKeepingText instead of IsMarked; it has no effect when Mark is empty.
    bool KeepsTextColour = false;
};

// Each case gets a new form with a device of its own, so a value stored by one case cannot help or
// hurt the next.
void HeatMeterFormsCheckTyped(const std::vector<THeatMeterFormsTyped>& cases) {
    for (const THeatMeterFormsTyped& c : cases) {
        SCOPED_TRACE(std::string(c.Edit) + " <- " + c.Input);
        std::unique_ptr<TDeviceForm> form = TDeviceForm::CreateDeviceForm(nullptr, c.Type, false);
        // A fatal failure leaves only this helper, so the remaining cases are skipped while the
        // calling test goes on.
        ASSERT_NE(form, nullptr);
        form->show();
        // Read after show, so that only what the typed text changes is compared.
        const std::string before = DeviceSetting(*form->GetDevice(), c.Key);
        // At once, as pasted: typed key by key, each good beginning of the text would be stored.
        EditOf(*form, c.Edit).setText(QString::fromUtf8(c.Input));
        // The setting is read from the form's device right after the change, without pressing OK:
        // an accepted text is stored at once, a refused one leaves the earlier value.
        EXPECT_EQ(DeviceSetting(*form->GetDevice(), c.Key), c.Stored ? c.Stored : before);
        const QLineEdit& edit = EditOf(*form, c.Edit);
        // Only the background is compared here, because an unmarked field may carry a hint of its
        // own as its tooltip, as MinTimeEdit does.
        if (!c.Mark)
            EXPECT_NE(edit.palette().color(QPalette::Base), QColor(Qt::red));
        else if (c.KeepsTextColour)
            EXPECT_TRUE(IsMarkedKeepingText(edit, c.Mark));
        else
            EXPECT_TRUE(IsMarked(edit, c.Mark));
    }
}

class HeatMeterForms : public test::TFormFixture {
protected:
    // The creators must be known before Form or OpenTag asks for a form by type. This runs before
    // each test, but the registration itself happens once.
    void SetUp() override { RegisterHeatMeterForms(); }
};

using PulsarForms = HeatMeterForms;
using Vkt7BetarForms = HeatMeterForms;
using SuperFloForms = HeatMeterForms;
}  // namespace

// Walks through all seven device types the module registers and compares the texts a user sees
// with literals.
TEST_F(PulsarForms, EveryHeatMeterDeviceFormIsCaptionedAndLabelledForItsKind) {
    struct Case {
        TDeviceType type;
        const char* caption;
        const char* address;
        int pages;
    };
    // The last number is the count of pages: the SuperFlo has a fourth one, the others stop after
    // MQTT.
    for (const Case& c :
         {Case{dtPulsarV4, "Настройка теплосчётчика Пульсар V4", "Серийный номер", 3},
          Case{dtSANEXT, "Настройка теплосчётчика SANEXT mono RM", "Серийный номер", 3},
          Case{dtPulsarWC, "Настройка счётчика воды Пульсар", "Серийный номер", 3},
          Case{dtPulsarModbusCounter, "Настройка счётчика импульсов Пульсар (Modbus)", "Modbus ID", 3},
          Case{dtVKT7, "Настройка теплосчётчика ВКТ-7", "ID", 3},
          Case{dtBetarWater, "Настройка Бетар СХВЭ/СГВЭ", "Сетевой адрес", 3},
          Case{dtSuperFlo21B, "Настройка SuperFlo21B", "Сетевой адрес", 4}}) {
        SCOPED_TRACE(c.caption);
        std::unique_ptr<TDeviceForm> form = Form(c.type);
        ASSERT_NE(form, nullptr);
        // Three of the types share one form class, so the device made by the form is checked to be
        // of the type asked for.
        EXPECT_EQ(form->GetDevice()->GetDeviceType(), c.type);
        EXPECT_EQ(form->windowTitle().toStdString(), c.caption);
        EXPECT_EQ(LabelOf(*form, "DeviceNameEdit"), "Имя устройства");
        EXPECT_EQ(LabelOf(*form, "IDEdit"), c.address);
        EXPECT_EQ(LabelOf(*form, "DescrEdit"), "Описание устройства");
        EXPECT_EQ(FindChild<QCheckBox>(*form, "EnablePollCheckBox").text().toStdString(), "Разрешить опрос");
        EXPECT_EQ(LabelOf(*form, "TryCountEdit"), "Макс. кол-во отказов");
        EXPECT_EQ(LabelOf(*form, "TryDelayEdit"), "Ожидание после отказа, мс");
        // The spaces around the title are part of the expected text.
        EXPECT_EQ(FindChild<QGroupBox>(*form, "ChannelsGroupBox").title().toStdString(), " Каналы связи ");
        auto& pages = FindChild<QTabWidget>(*form, "PageControl1");
        // Fatal, because tabText past the last page would just give an empty string and blur the
        // cause of the failure.
        ASSERT_EQ(pages.count(), c.pages);
        EXPECT_EQ(pages.tabText(0).toStdString(), "Устройство");
        EXPECT_EQ(pages.tabText(1).toStdString(), "Связь");
        EXPECT_EQ(pages.tabText(2).toStdString(), "MQTT");
    }
}

// The serial numbers go up to 4294967295, which is 2 to the 32nd less one; 4000000000 would
// already overflow a signed 32-bit integer. The Modbus counter's address ends at 255, and its
// block size takes 1 and 125 but refuses 0 and 126.
TEST_F(PulsarForms, SerialNumbersTakeAllThirtyTwoBitsAndTheModbusCounterItsOwnLimits) {
    HeatMeterFormsCheckTyped({
        {dtPulsarV4, "IDEdit", "4000000000", "id", "4000000000"},
        {dtPulsarWC, "IDEdit", "4294967295", "id", "4294967295"},
        {dtSANEXT, "IDEdit", "4294967296", "id", nullptr, OutOf32Bits},
        {dtPulsarV4, "IDEdit", "-1", "id", nullptr, SOnlyPositiveNumber},
        {dtPulsarV4, "TryCountEdit", "7", "trycount", "7"},
        {dtPulsarV4, "TryDelayEdit", "-5", "trydelay", nullptr, SOnlyPositiveNumber},
        {dtPulsarModbusCounter, "IDEdit", "255", "id", "255"},
        {dtPulsarModbusCounter, "IDEdit", "256", "id", nullptr, OutOf8Bits},
        {dtPulsarModbusCounter, "RegsCountEdit", "0", "maxregs", nullptr, "Параметр не может быть меньше 0!",
         true},
        {dtPulsarModbusCounter, "RegsCountEdit", "126", "maxregs", nullptr,
         "Параметр не может быть больше 125!", true},
        {dtPulsarModbusCounter, "RegsCountEdit", "1", "maxregs", "1"},
        {dtPulsarModbusCounter, "TryDelayEdit", "2500", "trydelay", "2500"},
    });
    // 125 is stored too, from another value.
    std::unique_ptr<TDeviceForm> form = Form(dtPulsarModbusCounter);
    form->show();
    TypeInto(EditOf(*form, "RegsCountEdit"), "60");
    // Had the setting held 125 from the start, typing 125 alone would prove nothing, so 60 is
    // stored first.
    TypeInto(EditOf(*form, "RegsCountEdit"), "125");
    EXPECT_EQ(DeviceSetting(*form->GetDevice(), "maxregs"), "125");
    EXPECT_EQ(LabelOf(*form, "RegsCountEdit"), "Размер блока в регистрах");
}

// Runs the modal form twice on one device: the first run changes settings and is accepted, the
// second checks that they are shown again and is cancelled.
TEST_F(PulsarForms, TheModbusCounterKeepsATypedTryCountAndItsChannelCountThroughOk) {
    TDevice& device = AddDevice(dtPulsarModbusCounter);
    auto& counter = dynamic_cast<TPulsarModbusCounter&>(device);
    // Set explicitly so that the switch to 16 channels below is a real change whatever the default
    // is.
    counter.FCounterType = TPulsarModbusType::pmtCH10;
    TDeviceFormCall call;
    call.Source = &device;
    test::TModalDriver driver;
    // The steps are queued before the form is run, because RunDeviceForm returns only when the
    // modal form has been closed.
    driver.Then([](QWidget& modal) {
        EXPECT_TRUE(FindChild<QRadioButton>(modal, "Channel10RadioButton").isChecked());
        EXPECT_EQ(FindChild<QRadioButton>(modal, "Channel16RadioButton").text().toStdString(), "16 каналов");
        // The two buttons exclude each other, so checking this one releases the 10-channel button;
        // the second run checks both states.
        test::Toggle(FindChild<QRadioButton>(modal, "Channel16RadioButton"));
        // The tries are on the link page, the second tab, which is opened before typing.
        FindChild<QTabWidget>(modal, "PageControl1").setCurrentIndex(1);
        TypeInto(EditOf(modal, "TryCountEdit"), "9");
        ClickButton(modal, "OkButton");
    });
    TDeviceFormOutcome outcome = RunDeviceForm(nullptr, dtPulsarModbusCounter, call);
    // Fatal, since the device of the outcome is dereferenced next.
    ASSERT_EQ(outcome.End, TDeviceFormEnd::Accepted);
    auto& edited = dynamic_cast<TPulsarModbusCounter&>(*outcome.Device);
    // Typed on the link page and still there after OK, so accepting the form does not put the old
    // count back.
    EXPECT_EQ(edited.FTryCount, 9u);
    EXPECT_EQ(edited.FCounterType, TPulsarModbusType::pmtCH16);

    // The form returns the edited settings in the outcome's device; the source gets them only
    // through this Assign, and the second run reads the source.
    device.Assign(edited);
    test::TModalDriver reopened;
    reopened.Then([](QWidget& modal) {
        EXPECT_TRUE(FindChild<QRadioButton>(modal, "Channel16RadioButton").isChecked());
        EXPECT_FALSE(FindChild<QRadioButton>(modal, "Channel10RadioButton").isChecked());
        EXPECT_EQ(EditOf(modal, "TryCountEdit").text().toStdString(), "9");
        ClickButton(modal, "CancelButton");
    });
    // The same call is used again, its Source still pointing at the device that has just been
    // updated.
    EXPECT_EQ(RunDeviceForm(nullptr, dtPulsarModbusCounter, call).End, TDeviceFormEnd::Cancelled);
}

TEST_F(PulsarForms, ReadOnlyLocksTheDevicePagesAndEachControlOfTheModbusChannelBox) {
    // dtSANEXT and dtPulsarWC are left out; they use the same form class and table as dtPulsarV4.
    for (TDeviceType type : {dtPulsarV4, dtPulsarModbusCounter, dtVKT7, dtBetarWater, dtSuperFlo21B}) {
        SCOPED_TRACE(GetDeviceTypeString(type));
        std::unique_ptr<TDeviceForm> form = Form(type, true);
        form->show();
        // The channel panel fills itself when its page is shown.
        FindChild<QTabWidget>(*form, "PageControl1").setCurrentIndex(1);
        // Names found in each of the listed forms; controls that belong to a single type are added
        // below.
        std::vector<const char*> locked = {
            "DeviceNameEdit", "IDEdit",       "DescrEdit", "EnablePollCheckBox",
            "TryCountEdit",   "TryDelayEdit", "OkButton"};
        if (type == dtPulsarModbusCounter)
            locked.insert(locked.end(),
                          {"Channel10RadioButton", "RegsCountEdit", "RTUOverIPCheckBox", "ChannelsBox"});
        // ExtIDEdit is hidden in the simple addressing mode, yet it has to be locked as well.
        if (type == dtVKT7) locked.insert(locked.end(), {"AddrTypeBox", "ExtIDEdit"});
        for (const char* name : locked) {
            SCOPED_TRACE(name);
            // isEnabled is also false when a parent is disabled, so this passes whether the
            // control itself or the box around it is locked.
            EXPECT_FALSE(FindChild<QWidget>(*form, name).isEnabled());
        }
        // The Modbus counter's box stays enabled, its controls locked one by one.
        EXPECT_EQ(FindChild<QGroupBox>(*form, "ChannelsGroupBox").isEnabled(), type == dtPulsarModbusCounter);
    }
}

// Follows a new tag through three bindings: the one made on opening, another parameter, another
// group.
TEST_F(PulsarForms, ANewTagIsBoundToTheFirstParameterAndRenamedByEachOtherChoice) {
    TDevice& device = AddDevice(dtPulsarV4);
    // Opened without a tag, the form makes a new one and binds it while showing.
    std::unique_ptr<TTagForm> form = OpenTag(device);
    auto& tag = dynamic_cast<TPulsarTag&>(form->GetTag());
    EXPECT_EQ(ShownText(ComboOf(*form, "GroupsBox")), "Системное время");
    EXPECT_EQ(ShownText(ComboOf(*form, "ParamsBox")), "Год");
    // The internal name joins the group and the parameter with a dot, while the tag's own name is
    // the parameter's alone.
    EXPECT_EQ(tag.FIntName, "Системное время.Год");
    EXPECT_EQ(tag.GetName(), "Год");
    EXPECT_EQ(EditOf(*form, "TagNameEdit").text().toStdString(), "Год");

    ChooseText(ComboOf(*form, "ParamsBox"), "Месяц");
    EXPECT_EQ(tag.FIntName, "Системное время.Месяц");
    EXPECT_EQ(tag.GetName(), "Месяц");
    // Changing the group binds a parameter of the new group at once. The expected names are built
    // from what the list shows, so the order of the catalogue does not matter.
    ChooseText(ComboOf(*form, "GroupsBox"), "Текущие значения");
    EXPECT_EQ(tag.FIntName, "Текущие значения." + ShownText(ComboOf(*form, "ParamsBox")));
    EXPECT_EQ(tag.GetName(), ShownText(ComboOf(*form, "ParamsBox")));
}

// Goes through the whole life of the correction row: hidden, shown, stored, refused, hidden again,
// and shown for an existing tag.
TEST_F(PulsarForms, ACorrectableInputShowsItsCorrectionWhichKeepsItsValueOnABadText) {
    TDevice& device = AddDevice(dtPulsarV4);
    std::unique_ptr<TTagForm> form = OpenTag(device);
    auto& tag = dynamic_cast<TPulsarTag&>(form->GetTag());
    QLineEdit& correction = EditOf(*form, "CorrectValueEdit");
    // isHidden tells whether the row was hidden explicitly. isVisible would also be false for an
    // edit on a page that is not in front. The first parameter, the year, takes no correction.
    EXPECT_TRUE(correction.isHidden());
    EXPECT_EQ(LabelOf(*form, "CorrectValueEdit"), "Корректировка");

    ChooseText(ComboOf(*form, "GroupsBox"), "Текущие значения");
    ChooseText(ComboOf(*form, "ParamsBox"), "Имп вход 1");
    // Fatal, because the typing below only makes sense in a shown edit.
    ASSERT_FALSE(correction.isHidden());
    EXPECT_EQ(correction.text().toStdString(), "0");
    TypeInto(correction, "2.5");
    EXPECT_DOUBLE_EQ(tag.FCorrectValue.AsDouble(), 2.5);
    // The text is stored in the tag's own type, not as a string. The value 2.5 is exact in a
    // single, so comparing it as a double holds.
    EXPECT_EQ(tag.FCorrectValue.Type(), varSingle);
    // No beginning of this text is a number, so nothing is stored on the way while it is typed.
    TypeInto(correction, "abc");
    EXPECT_FALSE(correction.toolTip().isEmpty());
    EXPECT_EQ(correction.palette().color(QPalette::Base), QColor(Qt::red));
    // The last good value survives the refused text.
    EXPECT_DOUBLE_EQ(tag.FCorrectValue.AsDouble(), 2.5);

    // A volume without a correction hides it; a read-only parameter locks the access.
    ChooseText(ComboOf(*form, "ParamsBox"), "Объем");
    EXPECT_TRUE(correction.isHidden());
    // The expected access is taken from the parameter itself, so the check holds for a read-only
    // as well as a writable one.
    const TPulsarParam* volume =
        dynamic_cast<TPulsarDevice&>(device).FindPulsarParam("Текущие значения.Объем");
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(ShownText(ComboOf(*form, "AccessBox")),
              volume->FReadOnly ? "Только чтение" : "Чтение и запись");
    EXPECT_EQ(ComboOf(*form, "AccessBox").isEnabled(), !volume->FReadOnly);

    // Shown again, an existing tag with a correction shows it.
    ChooseText(ComboOf(*form, "ParamsBox"), "Имп вход 1");
    // 4.25 is exact in binary, so it comes back as the same text.
    tag.SetCorrectValue(TVariant(4.25));
    // The tag belongs to the first form, which must stay alive while the second one is opened on
    // it.
    std::unique_ptr<TTagForm> again = OpenTag(device, &tag);
    EXPECT_FALSE(EditOf(*again, "CorrectValueEdit").isHidden());
    EXPECT_EQ(EditOf(*again, "CorrectValueEdit").text().toStdString(), "4.25");
}

// Switches through the three addressing modes and watches both the widget and the device's fields.
TEST_F(Vkt7BetarForms, TheExtendedAddressIsShownForItsModeOnlyAndKeptWhileHidden) {
    std::unique_ptr<TDeviceForm> form = Form(dtVKT7);
    // This is the form's own working device, so each choice can be read from it without pressing
    // OK.
    auto& vkt = dynamic_cast<TVKT7Device&>(*form->GetDevice());
    form->show();
    QComboBox& mode = ComboOf(*form, "AddrTypeBox");
    QLineEdit& extID = EditOf(*form, "ExtIDEdit");
    EXPECT_EQ(LabelOf(*form, "AddrTypeBox"), "Пакеты");
    EXPECT_EQ(ShownText(mode), "Простой");
    EXPECT_TRUE(extID.isHidden());

    ChooseText(mode, "Расширенный адрес");
    EXPECT_EQ(vkt.FAddrType, vatExt);
    ASSERT_FALSE(extID.isHidden());
    EXPECT_EQ(LabelOf(*form, "ExtIDEdit"), "Расш. ID");
    TypeInto(extID, "7");
    // Stored while typing; the loop below checks that hiding the edit does not reset it.
    EXPECT_EQ(vkt.FExtID, 7);
    // Both modes without an extended address hide the edit and leave the 7 in the device. The loop
    // ends on the FFFF mode, which the check after it relies on.
    for (const char* other : {"Простой", "FFFF перед пакетом"}) {
        ChooseText(mode, other);
        EXPECT_TRUE(extID.isHidden()) << other;
        EXPECT_EQ(vkt.FExtID, 7) << other;
    }
    EXPECT_EQ(vkt.FAddrType, vatFFFF);

    // A device stored with the extended mode opens with it shown.
    std::unique_ptr<TDeviceForm> stored = Form(dtVKT7);
    // Set before show, because showing is what fills the fields from the device.
    dynamic_cast<TVKT7Device&>(*stored->GetDevice()).FAddrType = vatExt;
    stored->show();
    EXPECT_EQ(ShownText(ComboOf(*stored, "AddrTypeBox")), "Расширенный адрес");
    EXPECT_FALSE(EditOf(*stored, "ExtIDEdit").isHidden());

    // The channel panel stands in its own panel inside the box.
    const auto& panel = FindChild<QWidget>(*form, "SelectChannelsPanel");
    // The panel is a direct child of the box, not merely somewhere below it.
    EXPECT_EQ(panel.parentWidget(), &FindChild<QGroupBox>(*form, "ChannelsGroupBox"));
    // The channel list ends up inside that panel, which shows that the form's
    // GetChannelsFormParent is being used.
    EXPECT_TRUE(panel.isAncestorOf(&FindChild<QComboBox>(*form, "ChannelsBox")));
}

TEST_F(Vkt7BetarForms, ANewVKT7TagIsBoundToTheFirstParameterAndAnotherGroupBindsItsFirst) {
    TDevice& device = AddDevice(dtVKT7);
    auto& vkt = dynamic_cast<TVKT7Device&>(device);
    std::unique_ptr<TTagForm> form = OpenTag(device);
    auto& tag = dynamic_cast<TVKT7Tag&>(form->GetTag());
    // The expected names come from the device's catalogue, so the test does not depend on what its
    // first parameter is called.
    const TVKT7Param* first = vkt.GetParam(0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(ShownText(ComboOf(*form, "GroupsBox")), first->FGroupName);
    EXPECT_EQ(ShownText(ComboOf(*form, "ParamsBox")), first->FIntName);
    EXPECT_EQ(tag.FInternalName, first->GetFullName());
    EXPECT_EQ(tag.GetName(), first->FIntName);

    QComboBox& groups = ComboOf(*form, "GroupsBox");
    // With a single group, choosing the last one would change nothing.
    ASSERT_GT(groups.count(), 1);
    ChooseItem(groups, groups.count() - 1);
    // The list holds pairs whose second member is the parameter; its first entry is the one a
    // newly chosen group has to bind.
    const auto list = vkt.GetParamsList(ShownText(groups));
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(tag.FInternalName, list.front().second->GetFullName());
    EXPECT_EQ(tag.GetName(), list.front().second->FIntName);
}

// Cut to eight bits, 256 would turn into 0 and 300 into 44, both of which look like valid
// addresses. The Betar's address has 32 bits and takes 4000000000. The extended address is refused
// in the same way although its edit is hidden in the default mode.
TEST_F(Vkt7BetarForms, AddressesAreRefusedPastTheirWidthInsteadOfCut) {
    HeatMeterFormsCheckTyped({
        {dtVKT7, "IDEdit", "255", "id", "255"},
        {dtVKT7, "IDEdit", "256", "id", nullptr, OutOf8Bits},
        {dtVKT7, "ExtIDEdit", "300", "extid", nullptr, OutOf8Bits},
        {dtVKT7, "TryCountEdit", "4", "trycount", "4"},
        {dtBetarWater, "IDEdit", "4000000000", "id", "4000000000"},
        {dtBetarWater, "IDEdit", "-1", "id", nullptr, SOnlyPositiveNumber},
        {dtBetarWater, "IDEdit", "x1", "id", nullptr, "'x1' is not a valid integer value"},
        {dtBetarWater, "TryDelayEdit", "300", "trydelay", "300"},
    });
}

namespace {
// A Betar meter whose catalogue has a second group, or none at all.
class TTestBetar : public TBetarWaterDevice {
public:
    // tsSecondGroup adds a parameter the Betar form does not list; tsEmpty leaves the form nothing
    // to offer.
    enum TShape { tsSecondGroup, tsEmpty };
    explicit TTestBetar(TShape shape) : FShape(shape) {}

protected:
    void GenerateParams() override {
        // Calls the version two levels up, so that the Betar's own parameters are left out.
        if (FShape == tsEmpty) return TParamsDevice::GenerateParams();
        // The Betar's parameters go first, so its own group stays at the front, and the front
        // group is the only one the form shows.
        TBetarWaterDevice::GenerateParams();
        FParamsGroups.push_back("Прочее");
        AddParam(std::make_unique<TParam>("Версия", "Прочее", "Версия прибора", true, varLongWord, 3, false));
    }

private:
    TShape FShape;
};
}  // namespace

// Checks the binding of a new tag, then opens an existing one whose access was changed behind the
// form's back.
TEST_F(Vkt7BetarForms, ABetarTagIsBoundToTheShownParameterAtEveryShowing) {
    TDevice& device = AddDevice(dtBetarWater);
    std::unique_ptr<TTagForm> form = OpenTag(device);
    auto& tag = dynamic_cast<TParamsDevice::TParamTag&>(form->GetTag());
    QComboBox& params = ComboOf(*form, "ParamsBox");
    EXPECT_TRUE(ComboOf(*form, "GroupsBox").isHidden());
    EXPECT_TRUE(ComboOf(*form, "AccessBox").isHidden());
    // The parameters of the single group shown; the group and access rows are hidden.
    EXPECT_EQ(params.count(), 3);
    EXPECT_EQ(ShownText(params), "Прямой поток");
    EXPECT_EQ(tag.FIntName, "Состояние.Прямой поток");
    EXPECT_EQ(tag.GetName(), "Прямой поток");
    EXPECT_EQ(tag.GetDescription(), "Накопленные показания счетчика (прямой поток)");
    // The memo is filled from the same description that the binding gave the tag.
    EXPECT_EQ(FindChild<QPlainTextEdit>(*form, "DescrMemo").toPlainText().toStdString(),
              tag.GetDescription());

    ChooseText(params, "Обратный поток");
    EXPECT_EQ(tag.FIntName, "Состояние.Обратный поток");
    EXPECT_EQ(tag.GetName(), "Обратный поток");

    // An existing tag keeps its name; its binding and access follow the parameter.
    tag.SetName("Мой тег");
    // A wrong access for a read-only parameter: only a new binding during the showing can turn it
    // back to atRead, as checked below.
    tag.SetAccessType(TTagAccessType::atFull);
    std::unique_ptr<TTagForm> existing = OpenTag(device, &tag);
    auto& edited = dynamic_cast<TParamsDevice::TParamTag&>(existing->GetTag());
    EXPECT_EQ(ShownText(ComboOf(*existing, "ParamsBox")), "Обратный поток");
    EXPECT_EQ(edited.GetAccessType(), TTagAccessType::atRead);
    ChooseText(ComboOf(*existing, "ParamsBox"), "Магнитное воздейтвие");
    // The binding moves to the chosen parameter while the name given by the user stays. A new tag
    // would have been renamed.
    EXPECT_EQ(edited.FIntName, "Состояние.Магнитное воздейтвие");
    EXPECT_EQ(edited.GetName(), "Мой тег");
}

// Covers both ways in which the form's search ends without a list item: a parameter found in the
// catalogue but not in the list, and a catalogue with no parameter at all.
TEST_F(Vkt7BetarForms, ABetarTagOutsideTheListOrWithoutParametersIsShownEmptyAndKept) {
    for (TTestBetar::TShape shape : {TTestBetar::tsSecondGroup, TTestBetar::tsEmpty}) {
        // The enumeration has no scope, so the trace prints it as a number: 0 for the second
        // group, 1 for the empty catalogue.
        SCOPED_TRACE(shape);
        TTestBetar device(shape);
        device.Init();
        device.SetName("Бетар");
        DeviceWithParams::TParamTag tag;
        tag.SetName("Версия");
        // The first name exists, but in the second group, so its index is missing from the list.
        // The other one cannot be found in an empty catalogue, and there is no first parameter to
        // replace it.
        tag.FIntName = shape == TTestBetar::tsSecondGroup ? "Прочее.Версия" : "Состояние.Прямой поток";
        tag.SetDescription("Своё");
        // The form is made by its creator directly, with a device built in this test. The device
        // is declared earlier and so outlives the form.
        std::unique_ptr<TTagForm> shown =
            TTagForm::FormCreator<TBetarTagForm>()(nullptr, device, &tag, false);
        // The tag's contents are copied into the form's working tag before show, since
        // ShowSettings reads only the working one.
        shown->GetTag().Assign(tag);
        shown->show();
        auto& working = dynamic_cast<DeviceWithParams::TParamTag&>(shown->GetTag());
        // No item is chosen, and the checks after this one make sure that the binding, name and
        // description were not replaced by those of a listed parameter.
        EXPECT_EQ(ComboOf(*shown, "ParamsBox").currentIndex(), -1);
        EXPECT_EQ(working.FIntName, tag.FIntName);
        EXPECT_EQ(working.GetName(), "Версия");
        EXPECT_EQ(working.GetDescription(), "Своё");
        // The name edit is still filled, by the branch that handles a missing list item.
        EXPECT_EQ(EditOf(*shown, "TagNameEdit").text().toStdString(), "Версия");
    }
}

// The hour is tried with 24 and also with 256: cut to eight bits the latter would be 0, a valid
// hour, so it must be refused with the same text. The largest step ends at 300, a number the form
// puts into its message.
TEST_F(SuperFloForms, TheClockFieldsStoreWithinTheirLimitsAndTheSmallestDifferenceAsHeld) {
    HeatMeterFormsCheckTyped({
        {dtSuperFlo21B, "HourEdit", "23", "hsync", "23"},
        {dtSuperFlo21B, "HourEdit", "24", "hsync", nullptr, "Значение часа не может быть больше 23"},
        {dtSuperFlo21B, "HourEdit", "256", "hsync", nullptr, "Значение часа не может быть больше 23"},
        {dtSuperFlo21B, "HourEdit", "-1", "hsync", nullptr, SOnlyPositiveNumber},
        {dtSuperFlo21B, "MinuteEdit", "59", "msync", "59"},
        {dtSuperFlo21B, "MinuteEdit", "60", "msync", nullptr, "Значение минуты не может быть больше 59"},
        {dtSuperFlo21B, "SecondEdit", "59", "ssync", "59"},
        {dtSuperFlo21B, "SecondEdit", "60", "ssync", nullptr, "Значение секунды не может быть больше 59"},
        {dtSuperFlo21B, "MaxTimeEdit", "120", "maxcorr", "120"},
        {dtSuperFlo21B, "MaxTimeEdit", "301", "maxcorr", nullptr,
         "Велична коррекции не может быть более 300 секунд"},
        {dtSuperFlo21B, "IDEdit", "256", "id", nullptr, OutOf8Bits},
        {dtSuperFlo21B, "TryCountEdit", "5", "trycount", "5"},
        {dtSuperFlo21B, "TryDelayEdit", "-1", "trydelay", nullptr, SOnlyPositiveNumber},
    });

    std::unique_ptr<TDeviceForm> form = Form(dtSuperFlo21B);
    auto& flo = dynamic_cast<TSuperFloDevice&>(*form->GetDevice());
    form->show();
    // The figures below depend on this: half of 300 is 150.
    ASSERT_EQ(flo.GetMaxCorrectionTime(), 300);
    QLineEdit& minTime = EditOf(*form, "MinTimeEdit");
    EXPECT_EQ(minTime.toolTip().toStdString(), "Время не корректируется если разница менее этого значения");
    EXPECT_EQ(LabelOf(*form, "MinTimeEdit"), "Допустимая разница, сек");
    // 200 is over the limit of 150, so the device keeps 150 and FieldChanged writes that back into
    // the edit.
    TypeInto(minTime, "200");
    EXPECT_EQ(flo.GetMinCorrectionTime(), 150);
    EXPECT_EQ(minTime.text().toStdString(), "150");
    // Holding the value to its limit is not a refusal: there is no red mark, and the tooltip is
    // still the field's own hint.
    EXPECT_NE(minTime.palette().color(QPalette::Base), QColor(Qt::red));
    EXPECT_EQ(minTime.toolTip().toStdString(), "Время не корректируется если разница менее этого значения");
    EXPECT_EQ(FindChild<QCheckBox>(*form, "AutoCorrectTimeBox").text().toStdString(),
              "Автоматическая коррекция времени");
    EXPECT_EQ(FindChild<QGroupBox>(*form, "CorrectTimeGroupBox").title().toStdString(),
              " Коррекция времени ");
    // The edit has to be inside the group box itself, not just on the same page.
    EXPECT_TRUE(FindChild<QGroupBox>(*form, "CorrectTimeGroupBox").isAncestorOf(&minTime));
}

// The first half takes the link page through OK, the second opens a read-only form for the clock
// controls.
TEST_F(SuperFloForms, ATypedTryCountIsKeptThroughOkAndReadOnlyLocksTheClockPage) {
    TDevice& device = AddDevice(dtSuperFlo21B);
    TDeviceFormCall call;
    call.Source = &device;
    test::TModalDriver driver;
    driver.Then([](QWidget& modal) {
        FindChild<QTabWidget>(modal, "PageControl1").setCurrentIndex(1);
        TypeInto(EditOf(modal, "TryCountEdit"), "5");
        TypeInto(EditOf(modal, "TryDelayEdit"), "1500");
        ClickButton(modal, "OkButton");
    });
    TDeviceFormOutcome outcome = RunDeviceForm(nullptr, dtSuperFlo21B, call);
    ASSERT_EQ(outcome.End, TDeviceFormEnd::Accepted);
    // Read from the outcome's device; the source device is not looked at here.
    EXPECT_EQ(DeviceSetting(*outcome.Device, "trycount"), "5");
    EXPECT_EQ(DeviceSetting(*outcome.Device, "trydelay"), "1500");

    std::unique_ptr<TDeviceForm> form = Form(dtSuperFlo21B, true);
    form->show();
    // The controls of the page that only this meter has; the read-only test of the other pages
    // does not name them.
    for (const char* name :
         {"AutoCorrectTimeBox", "HourEdit", "MinuteEdit", "SecondEdit", "MinTimeEdit", "MaxTimeEdit"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(FindChild<QWidget>(*form, name).isEnabled());
    }
}

// The expected values are read from the device's first parameter, so the test stays valid if the
// catalogue changes.
TEST_F(SuperFloForms, ATagIsBoundAtEveryShowingAndANewOneNamedAfterTheFirstParameter) {
    TDevice& device = AddDevice(dtSuperFlo21B);
    auto& flo = dynamic_cast<TSuperFloDevice&>(device);
    std::unique_ptr<TTagForm> form = OpenTag(device);
    auto& tag = dynamic_cast<TParamsDevice::TParamTag&>(form->GetTag());
    const TParamsDevice::TParam* first = flo.GetParam(0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(tag.FIntName, first->GetFullName());
    EXPECT_EQ(tag.GetName(), first->FName);
    EXPECT_EQ(tag.GetDescription(), first->FDescription);
    // Found under the object name that this form's policy gives the group box.
    EXPECT_EQ(ShownText(ComboOf(*form, "GroupsComboBox")), first->FGroupName);
    EXPECT_TRUE(ComboOf(*form, "AccessBox").isHidden());
    auto& pages = FindChild<QTabWidget>(*form, "PageControl1");
    // Three pages instead of two would be missed without the scale page, which the policy switches
    // on; it stands second.
    ASSERT_EQ(pages.count(), 3);
    EXPECT_EQ(pages.tabText(1).toStdString(), "Масштаб и лимиты");

    // An existing tag's access follows its parameter again when shown.
    tag.SetName("Свой");
    // Gives the tag the opposite of what its parameter asks for, so the check below can pass only
    // if showing the tag has bound it again.
    tag.SetAccessType(first->FReadOnly ? TTagAccessType::atFull : TTagAccessType::atRead);
    std::unique_ptr<TTagForm> again = OpenTag(device, &tag);
    EXPECT_EQ(again->GetTag().GetAccessType(),
              first->FReadOnly ? TTagAccessType::atRead : TTagAccessType::atFull);
    // Binding an existing tag again corrects its access but leaves the user's name alone.
    EXPECT_EQ(again->GetTag().GetName(), "Свой");
}

// A Pulsar counter over Modbus TCP and a tag on its first channel, both made in the forms, read the
// simulator's value good.
TEST_F(PulsarForms, ACounterOverModbusAndATagMadeInTheFormsReadTheSimulator) {
    using namespace std::chrono_literals;
    // The simulator's output goes to a file, from which the test learns the port and which it
    // prints if the reading fails.
    const std::string output = test::MakeTempDir("pulsar-modbus-form") + "/out.txt";
    // Creates the file empty, so it can be read before the simulator has written anything.
    test::WriteFile(output, "");
    test::TChildProcess sim;
    // Port 0 lets the system choose a free one, so tests running side by side do not collide.
    sim.Start(ORVIK_PULSAR_MODBUS_SIM, {"--tcp", "0", "--seconds", "120"}, {}, output);
    std::string port;
    ASSERT_TRUE(test::WaitUntil(
        [&] {
            const std::string text = test::ReadFile(output);
            const auto at = text.find("pulsar-modbus-sim: tcp ");
            // Waits for the end of the line as well: a half-written line could give 502 where the
            // port is 50231.
            if (at == std::string::npos || text.find('\n', at) == std::string::npos) return false;
            // 23 is the length of the searched prefix with its trailing space, so the text from
            // there to the line end is the port number.
            port = text.substr(at + 23, text.find('\n', at) - at - 23);
            return true;
        },
        60s));
    // No OPC UA server here: tests run side by side.
    Run.Config.GetOPCUAServers().Clear();
    // Done before the device form is opened, because a channel is chosen in it.
    Run.AddSlaveChannel(static_cast<std::uint16_t>(std::stoi(port)), 1000);

    test::TModalDriver driver;
    // Queued before the form opens, as the call below does not come back until the form is closed.
    driver.Then([](QWidget& modal) {
        TypeInto(EditOf(modal, "DeviceNameEdit"), "Pulsar");
        test::ChooseChannel(modal, "K1");
        ClickButton(modal, "OkButton");
    });
    const test::TMadeDevice made = test::AddDeviceThroughForm(Run, dtPulsarModbusCounter);
    // Fatal, because the tag form below is opened on this device and its group.
    ASSERT_TRUE(made.Device);

    test::TModalDriver tagDriver;
    tagDriver.Then([](QWidget& modal) {
        // The group goes first, since the parameter list holds the parameters of the chosen group.
        ChooseText(ComboOf(modal, "GroupsBox"), "Текущие значения");
        ChooseText(ComboOf(modal, "ParamsBox"), "Канал №1");
        TypeInto(EditOf(modal, "PeriodEdit"), "100");
        ClickButton(modal, "OkButton");
    });
    TTag* tag = test::AddTagThroughForm(*made.Device, made.Group);
    ASSERT_TRUE(tag);
    // Adds the simulator's output to the failure message.
    ASSERT_TRUE(test::StartsAndReadsGood(Run, *tag)) << test::ReadFile(output);
    // Compared as a float, the precision of the expected literal; 100.5 is exact in it.
    EXPECT_FLOAT_EQ(static_cast<float>(tag->GetValue().AsDouble()), 100.5f);
}

}  // namespace orvik
