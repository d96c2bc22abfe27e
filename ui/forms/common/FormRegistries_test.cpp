// The form registries once every form unit has registered: each device kind the factory makes has a
// device form that opens and closes with Cancel (the Pulsar pulse counter excepted), each tag kind
// its tag form, and the kinds without one say so. Over every registered group, device and tag form:
// names the servers cannot publish and names of blanks are refused at OK; over every device form: a
// device edited in its form keeps its tags, and every radio button stands in a box whose title says
// what the choice is.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/Config.h"
#include "core/DeviceTypes.h"
#include "core/DevicesUnit.h"
#include "core/GroupUnit.h"
#include "core/NameRules.h"
#include "drivers/modbus/ModbusDevice.h"
#include "foundation/ScopeGuard.h"
#include "tests/support/InProcessRun.h"
#include "tests/support/TestSupport.h"
#include "ui/base/testing/ModalDriver.h"
#include "ui/base/testing/ScriptedSeams.h"
#include "ui/forms/common/DeviceFormUnit.h"
#include "ui/forms/common/GroupEditUnit.h"
#include "ui/forms/common/SelectDeviceUnit.h"
#include "ui/forms/common/TableDeviceFormUnit.h"
#include "ui/forms/common/TableTagFormUnit.h"
#include "ui/forms/common/TagFormUnit.h"
#include "ui/forms/flow/OmniSpBusTables.h"
#include "ui/forms/io/InstrumentFormTables.h"
#include "ui/forms/meters/HeatMeterFormTables.h"
#include "ui/forms/testing/FormTesting.h"
#include "ui/main/window/RegisterUi.h"

namespace orvik {

namespace {
class FormRegistries : public ::testing::Test {
protected:
    void SetUp() override { RegisterUi(); }

    // The kinds the device factory makes.
    static std::vector<TDeviceType> MadeKinds() {
        std::vector<TDeviceType> kinds;
        for (int i = 0; i < DeviceTypesCount; ++i)
            if (CreateDevice(static_cast<TDeviceType>(i))) kinds.push_back(static_cast<TDeviceType>(i));
        return kinds;
    }

    // The configuration as saved, its secrets masked: they are enciphered anew at each save.
    std::string Saved();
    // A device of the kind, named so, in the emptied configuration.
    TDevice* AddDevice(TDeviceType type, const char* name);
    static TGroup* AddGroup(TDevice& device, const char* name);
    // The group dialogs' kinds, dtNone first for a device folder's (the fallback also on the tag group
    // of a kind without a dialog of its own).
    static std::vector<TDeviceType> GroupFormKinds();
    // The group under test: a device folder's (dtNone) or a tag group of a device of the kind.
    TGroup* AddGroupOf(TDeviceType type, const char* name, TDevice*& device);
    // A tag of the kind named so, bound as the user's tags are, on a group of a device of the kind.
    TTag* AddTagOf(TDeviceType type, const char* name, TDevice*& device, TGroup*& group);

    test::TInProcessRun Run;
    test::TScriptedMessages Messages;
};

// Opens the kind's form as the add command does and leaves it with Cancel.
void OpenAndCancel(TDeviceType type) {
    test::TModalDriver driver;
    driver.Then([](QWidget& form) { test::ClickButton(form, "CancelButton"); });
    const TDeviceFormOutcome outcome = RunDeviceForm(nullptr, type, {});
    EXPECT_EQ(outcome.End, TDeviceFormEnd::Cancelled) << GetDeviceTypeString(type);
}

constexpr std::chrono::seconds RegistryStepLimit{60};

// The edit of the form that shows this text (a value the test set before the form opened).
QWidget* ControlShowing(const QWidget& form, const QString& text) {
    for (QLineEdit* edit : form.findChildren<QLineEdit*>())
        if (edit->text() == text) return edit;
    for (QPlainTextEdit* memo : form.findChildren<QPlainTextEdit*>())
        if (memo->toPlainText() == text) return memo;
    return nullptr;
}

// The step that leaves a form with its name refused. "x.y" came with the object and shows its mark at
// once; OK is held for it, for an emptied name and for one of blanks, each marked; the configuration
// stays as saved before the form opened (saved gives its text).
// "Good" passes and closes the form. A step that stops early cancels, so the test's modal loop always
// ends.
test::TModalDriver::TAction RefusesBadNames(const std::string& hint, const char* ok,
                                            const std::function<std::string()>& saved, TNameKind kind) {
    return [hint, ok, saved, kind](QWidget& form) {
        TScopeGuard close([&form] {
            if (form.isVisible()) test::ClickButton(form, "CancelButton");
        });
        const std::string before = saved();
        auto* name = qobject_cast<QLineEdit*>(ControlShowing(form, "x.y"));
        ASSERT_NE(name, nullptr) << "no edit shows the name";
        EXPECT_TRUE(test::IsMarked(*name, hint));
        for (const char* refused : {"x.y", "", "   "}) {
            SCOPED_TRACE(std::string("\"") + refused + "\"");
            if (name->text() != refused) test::TypeInto(*name, refused);
            EXPECT_TRUE(test::IsMarked(*name, hint));
            test::ClickButton(form, ok);
            ASSERT_TRUE(form.isVisible()) << "the name was taken";
            EXPECT_TRUE(test::IsMarked(*name, hint));
            EXPECT_EQ(saved(), before) << "the configuration changed";
        }
        // One byte over the bound the loader keeps: refused with the rule's reason; at the bound taken.
        std::string longest;
        while (longest.size() < MaxNameBytes) longest += "Ж";
        const std::string over = longest + "Z";
        test::TypeInto(*name, over.c_str());
        EXPECT_TRUE(test::IsMarked(*name, NameRefusal(kind, over)));
        test::ClickButton(form, ok);
        ASSERT_TRUE(form.isVisible()) << "the long name was taken";
        EXPECT_EQ(saved(), before) << "the configuration changed";
        test::TypeInto(*name, longest.c_str());
        EXPECT_NE(name->palette().color(QPalette::Base), QColor(Qt::red));
        test::TypeInto(*name, "Good");
        EXPECT_NE(name->palette().color(QPalette::Base), QColor(Qt::red));
        EXPECT_NE(name->toolTip().toStdString(), hint);
        test::ClickButton(form, ok);
        EXPECT_FALSE(form.isVisible()) << "a good name was refused";
    };
}

// The step that refuses OK once (the name emptied) and then leaves the form by Esc or by its close box:
// the form ends as Cancel, the configuration as saved before it opened.
test::TModalDriver::TAction LeavesAfterARefusedOk(const char* ok, bool closeBox,
                                                  const std::function<std::string()>& saved) {
    return [ok, closeBox, saved](QWidget& form) {
        TScopeGuard close([&form] {
            if (form.isVisible()) test::ClickButton(form, "CancelButton");
        });
        const std::string before = saved();
        auto* name = qobject_cast<QLineEdit*>(ControlShowing(form, "x.y"));
        ASSERT_NE(name, nullptr) << "no edit shows the name";
        test::TypeInto(*name, "");
        test::ClickButton(form, ok);
        ASSERT_TRUE(form.isVisible()) << "the name was taken";
        if (closeBox)
            form.close();
        else
            QTest::keyClick(&form, Qt::Key_Escape);
        EXPECT_FALSE(form.isVisible()) << "held after a refused OK";
        EXPECT_EQ(saved(), before) << "the configuration changed";
    };
}

// The saved text with every enciphered value (hexadecimal bytes parted by spaces) as "secret".
std::string FormRegistriesMaskSecrets(const std::string& text) {
    std::string masked;
    std::size_t from = 0;
    for (std::size_t open = text.find('"'); open != std::string::npos; open = text.find('"', from)) {
        const std::size_t close = text.find('"', open + 1);
        if (close == std::string::npos) break;
        const std::string value = text.substr(open + 1, close - open - 1);
        const bool hex =
            value.size() >= 47 && value.find_first_not_of("0123456789ABCDEF ") == std::string::npos;
        masked += text.substr(from, open + 1 - from) + (hex ? "secret" : value) + '"';
        from = close + 1;
    }
    return masked + text.substr(from);
}

// A tag the user sees: the hidden groups hold a kind's own working tags.
bool UserSees(const TTag& tag) {
    return !tag.GetGroup() || tag.GetGroup()->GetVisible();
}

// What a device's user sees of its tags: group, name, description, in the device's order.
std::vector<std::string> TagsOf(TDevice& device) {
    std::vector<std::string> tags;
    for (std::size_t i = 0; i < device.GetTags().GetCount(); ++i) {
        const TTag* tag = device.GetTags().GetItem(static_cast<long>(i));
        if (!UserSees(*tag)) continue;
        tags.push_back((tag->GetGroup() ? tag->GetGroup()->GetFullName() : std::string("-")) + "/" +
                       tag->GetName() + "/" + tag->GetDescription());
    }
    return tags;
}

// A tag as the add-tag command makes one: the kind's tag form filled for a new tag of the group (a
// catalogue kind binds its first parameter), the working tag copied into a tag of the device, which
// the user named.
void AddTagAsAUserDoes(TDevice& device, TGroup* group, const std::string& name) {
    std::unique_ptr<TTag> tag = device.CreateTag();
    std::string error;
    if (std::unique_ptr<TTagForm> form =
            TTagForm::CreateTagFormOn(nullptr, device, group, nullptr, false, error)) {
        form->show();
        tag->Assign(form->GetTag());
        form->hide();
    }
    tag->SetName(name);
    tag->SetDescription("about " + name);
    tag->SetGroup(group);
    device.AddTag(tag.release());
}

// The edit command's way: the device through its form, the working copy assigned back on OK, the read
// blocks and names following the tags. The step acts on the form; false when OK was not taken.
bool EditInForm(TDevice& device, const test::TModalDriver::TAction& step) {
    test::TModalDriver driver(RegistryStepLimit);
    driver.Then(step);
    TDeviceFormCall call;
    call.Source = &device;
    TDeviceFormOutcome outcome = RunDeviceForm(nullptr, device.GetDeviceType(), call);
    if (outcome.End != TDeviceFormEnd::Accepted || !outcome.Device) return false;
    device.Assign(*outcome.Device);
    if (auto* modbus = dynamic_cast<TModbusDevice*>(&device)) modbus->PrepareBlocks();
    device.UpdateTagsNames();
    return true;
}
}  // namespace

std::string FormRegistries::Saved() {
    const std::string path = test::TempRoot() + "/names.cfx";
    EXPECT_TRUE(Run.Config.SaveConfig(path));
    return FormRegistriesMaskSecrets(test::ReadFile(path));
}

TDevice* FormRegistries::AddDevice(TDeviceType type, const char* name) {
    Run.Config.Clear();
    std::unique_ptr<TDevice> made = CreateDevice(type);
    EXPECT_NE(made, nullptr);
    if (!made) return nullptr;
    made->SetName(name);
    TDevice* device = made.get();
    Run.Config.GetDevices().Add(std::move(made));
    return device;
}

TGroup* FormRegistries::AddGroup(TDevice& device, const char* name) {
    std::unique_ptr<TGroup> made = device.CreateGroup(nullptr);
    made->SetName(name);
    TGroup* group = made.get();
    device.GetGroups().Add(std::move(made));
    return group;
}

std::vector<TDeviceType> FormRegistries::GroupFormKinds() {
    std::vector<TDeviceType> kinds = TGroupEditForm::FormCreators().Types();
    EXPECT_GE(kinds.size(), 3u);
    std::replace(kinds.begin(), kinds.end(), dtNone, dtModbus);
    kinds.insert(kinds.begin(), dtNone);
    return kinds;
}

TGroup* FormRegistries::AddGroupOf(TDeviceType type, const char* name, TDevice*& device) {
    device = nullptr;
    if (type == dtNone) {
        Run.Config.Clear();
        auto folder = std::make_unique<TDeviceGroup>();
        folder->SetName(name);
        TGroup* group = folder.get();
        Run.Config.GetGroupsList().Add(std::move(folder));
        return group;
    }
    device = AddDevice(type, "D");
    return device ? AddGroup(*device, name) : nullptr;
}

TTag* FormRegistries::AddTagOf(TDeviceType type, const char* name, TDevice*& device, TGroup*& group) {
    device = AddDevice(type, "D");
    if (!device) return nullptr;
    group = AddGroup(*device, "G");
    AddTagAsAUserDoes(*device, group, name);
    return device->GetTags().GetItem(static_cast<long>(device->GetTags().GetCount()) - 1);
}

// Whether a click on the box changes what value reads; a change is clicked back.
bool FormRegistriesTakesClick(QCheckBox& box, const std::function<bool()>& value) {
    const bool before = value();
    test::Toggle(box);
    const bool taken = value() != before;
    if (taken) test::Toggle(box);
    return taken;
}

// Shows the page of the tab widget above the control.
void FormRegistriesShowPageOf(QWidget& control) {
    for (QWidget* up = control.parentWidget(); up; up = up->parentWidget())
        if (auto* tabs = qobject_cast<QTabWidget*>(up)) {
            for (int i = 0; i < tabs->count(); ++i)
                if (tabs->widget(i)->isAncestorOf(&control)) tabs->setCurrentIndex(i);
            return;
        }
}

TEST_F(FormRegistries, EveryRegisteredDeviceFormOpensAndClosesWithCancel) {
    for (TDeviceType type : MadeKinds()) {
        if (!TDeviceForm::FormCreators().Find(type)) continue;
        SCOPED_TRACE(GetDeviceTypeString(type));
        OpenAndCancel(type);
    }
}

TEST_F(FormRegistries, EveryKeyedRowOfEveryDeviceFormTableBindsASettingOfANewDevice) {
    // The tables the walk must reach, each by the kinds whose form is built from it.
    struct Case {
        TDeviceType type;
        const TDeviceFormTable& table;
    };
    std::vector<Case> reached{{dtProstarPR6100, PR6100FormTable()},
                              {dtTRM138, OwenFormTable()},
                              {dtCC10, TelevacFormTable()},
                              {dtMX4A, TelevacFormTable()},
                              {dtCryoPump, CryopumpFormTable()},
                              {dtRT2010, RT2010FormTable()},
                              {dtPulsarV4, PulsarFormTable()},
                              {dtPulsarWC, PulsarFormTable()},
                              {dtPulsarModbusCounter, PulsarModbusFormTable()},
                              {dtVKT7, VKT7FormTable()},
                              {dtBetarWater, BetarFormTable()},
                              {dtSuperFlo21B, SuperFloFormTable()},
                              {dtOmni, OmniDeviceFormTable()}};
    for (TDeviceType type : SpBusDeviceTypes) reached.push_back({type, SpBusDeviceFormTable()});
    std::map<TDeviceType, const TDeviceFormTable*> walked;
    for (TDeviceType type : MadeKinds()) {
        if (!TDeviceForm::FormCreators().Find(type)) continue;
        SCOPED_TRACE(GetDeviceTypeString(type));
        std::unique_ptr<TDeviceForm> form = TDeviceForm::CreateDeviceForm(nullptr, type, false);
        const auto* tabled = dynamic_cast<const TTableDeviceForm*>(form.get());
        if (!tabled) continue;
        walked[type] = &tabled->GetTable();
        // A fresh device, not the form's copy: the rows must find their settings before any form filled
        // them; a row of the selected block edits the first read block.
        std::unique_ptr<TDevice> device = CreateDevice(type);
        TBlock* block = device->GetReadBlocks().GetIsEmpty() ? nullptr : device->GetReadBlocks().GetItem(0);
        for (const TFieldRow& row : tabled->GetTable().Fields) {
            if (!row.Binding.Key) continue;
            SCOPED_TRACE(row.Name);
            EXPECT_NE(FindBoundSetting(row, *device, block).Row, nullptr);
        }
    }
    for (const Case& c : reached) {
        SCOPED_TRACE(GetDeviceTypeString(c.type));
        ASSERT_TRUE(walked.contains(c.type)) << "no table-built form";
        EXPECT_EQ(walked[c.type], &c.table);
    }
}

TEST_F(FormRegistries, EveryDeviceFormsRadioButtonsStandInABoxTitledWithWhatTheyChoose) {
    // The title of the box nearest each button, by the button's name ("" for none).
    const auto titles = [](const QWidget& form) {
        std::map<std::string, std::string> found;
        for (const QRadioButton* radio : form.findChildren<QRadioButton*>()) {
            const QGroupBox* box = nullptr;
            for (const QWidget* up = radio->parentWidget(); up && up != &form && !box;
                 up = up->parentWidget())
                box = qobject_cast<const QGroupBox*>(up);
            found[radio->objectName().toStdString()] = box ? box->title().trimmed().toStdString() : "";
        }
        return found;
    };
    std::map<TDeviceType, std::map<std::string, std::string>> all;
    for (TDeviceType type : MadeKinds()) {
        if (!TDeviceForm::FormCreators().Find(type)) continue;
        SCOPED_TRACE(GetDeviceTypeString(type));
        std::unique_ptr<TDeviceForm> form = TDeviceForm::CreateDeviceForm(nullptr, type, false);
        all[type] = titles(*form);
        for (const auto& [name, title] : all[type]) EXPECT_NE(title, "") << name;
    }
    // The choices whose design gives no title: what the buttons choose.
    const struct {
        TDeviceType Type;
        const char* Button;
        const char* Title;
    } given[] = {
        {dtTRM138, "Adress8BitsButton", "Размер сетевого адреса"},
        {dtI7017, "I7017RCF", "Модель модуля"},
        {dtI7041, "I7041", "Модель модуля"},
        {dtI7043, "I7042", "Модель модуля"},
        {dtI7050, "I7055", "Модель модуля"},
        {dtPulsarModbusCounter, "Channel16RadioButton", "Количество каналов"},
    };
    for (const auto& g : given) EXPECT_EQ(all[g.Type][g.Button], g.Title) << g.Button;
}

TEST_F(FormRegistries, EveryKindTheFactoryMakesHasADeviceFormButThePulseCounter) {
    std::set<TDeviceType> offered;
    for (const TDeviceCatalogueRow& row : DeviceCatalogue()) offered.insert(row.Type);
    std::vector<TDeviceType> withForm;
    for (TDeviceType type : MadeKinds()) {
        SCOPED_TRACE(GetDeviceTypeString(type));
        if (type == dtPulsarPulseCounter) {
            EXPECT_EQ(TDeviceForm::FormCreators().Find(type), nullptr);
            EXPECT_EQ(RunDeviceForm(nullptr, type, {}).End, TDeviceFormEnd::NoForm);
            continue;
        }
        if (!TDeviceForm::FormCreators().Find(type)) {
            ADD_FAILURE() << "no device form";
            continue;
        }
        OpenAndCancel(type);
        withForm.push_back(type);
        // Beyond the kinds "Выбор устройства" offers, only SET and SEB models have forms.
        if (!offered.contains(type)) {
            EXPECT_TRUE(type >= dtSet4TM01 && type <= dtSeb1TM03);
        }
    }
    EXPECT_EQ(withForm.size(), 66u);
    for (TDeviceType type : offered)
        EXPECT_NE(std::find(withForm.begin(), withForm.end(), type), withForm.end())
            << GetDeviceTypeString(type);
}

TEST_F(FormRegistries, EveryTagKindHasItsTagFormAndTheOthersAreUnknown) {
    const std::vector<TDeviceType> withTagForm{
        dtI7017,       dtI7041,       dtI7043,      dtI7050,         dtI7012,
        dtIVTM7M,      dtService,     dtVSE,        dtModbus,        dtSPT40Modbus,
        dtAbak,        dtCE303,       dtCryoPump,   dtSPT961_1,      dtSPG761,
        dtSPG761_1,    dtSPG762,      dtSPG762_1,   dtSPG763,        dtSPG763_1,
        dtSPT961,      dtSPT961M,     dtSPT961_1M,  dtSPT962,        dtMercury200,
        dtMercury203,  dtMercury206,  dtMercury230, dtPSCh405,       dtPSCh405M,
        dtPSCh405D,    dtPSCh405MD,   dtPSCh405MK,  dtPSCh405MN,     dtSet4TM01,
        dtSet4TM02,    dtSet4TM03,    dtSet4TM02M,  dtSet4TM03M,     dtSeb1TM01,
        dtSeb1TM02,    dtSeb1TM02D,   dtSeb1TM02M,  dtSeb1TM03,      dtMQTT,
        dtOmni,        dtOPCDAServer, dtTRM138,     dtProstarPR6100, dtPulsarModbusCounter,
        dtPulsarV4,    dtSANEXT,      dtPulsarWC,   dtRT2010,        dtSimulation,
        dtSNMP,        dtCC10,        dtMX4A,       dtVKT7,          dtBetarWater,
        dtOPCUAServer, dtGran101,     dtGran301,    dtSysInfo,       dtSuperFlo21B};
    for (TDeviceType type : withTagForm) {
        SCOPED_TRACE(GetDeviceTypeString(type));
        std::unique_ptr<TDevice> device = CreateDevice(type);
        if (!device) {
            ADD_FAILURE() << "the factory makes no such device";
            continue;
        }
        std::string error;
        EXPECT_NE(TTagForm::CreateTagForm(nullptr, *device, nullptr, false, error), nullptr);
        EXPECT_EQ(error, "");
    }
    for (TDeviceType type :
         {dtNone, dtSystemInfo, dtPulsarPulseCounter, dtChannel, dtMilur107, dtMilur307, dtSEM3})
        EXPECT_EQ(TTagForm::FormCreators().Find(type), nullptr) << static_cast<int>(type);
    if (std::unique_ptr<TDevice> sem = CreateDevice(dtSEM3)) {
        std::string error;
        EXPECT_EQ(TTagForm::CreateTagForm(nullptr, *sem, nullptr, false, error), nullptr);
        EXPECT_EQ(error, "Неизвестный тип устройства: " + GetDeviceTypeString(dtSEM3));
    }
}

}  // namespace orvik

namespace orvik {

// Every group, device and tag dialog: each object sits in the configuration with the name "x.y", and
// the dialog refuses it, an emptied name and one of blanks at OK with the configuration untouched,
// then takes "Good".
TEST_F(FormRegistries, EveryGroupDeviceAndTagFormRefusesADottedEmptyOrBlankNameAtOk) {
    const std::function<std::string()> saved = [this] { return Saved(); };

    // The group dialogs: the fallback on a device folder and on a tag group of a kind without a dialog
    // of its own, and each kind's own on its tag group.
    for (TDeviceType type : GroupFormKinds()) {
        SCOPED_TRACE("group form of " +
                     (type == dtNone ? std::string("a device folder") : GetDeviceTypeString(type)));
        TDevice* device = nullptr;
        TGroup* group = AddGroupOf(type, "x.y", device);
        ASSERT_NE(group, nullptr);
        test::TModalDriver driver(RegistryStepLimit);
        driver.Then(RefusesBadNames(NameRulesTexts::InvalidName, "OKButton", saved, TNameKind::nkGroup));
        EXPECT_TRUE(TGroupEditForm::ShowGroupForm(nullptr, device, *group, false));
        EXPECT_EQ(group->GetName(), "Good");
    }

    const std::vector<TDeviceType> deviceKinds = TDeviceForm::FormCreators().Types();
    EXPECT_GE(deviceKinds.size(), 66u);
    for (TDeviceType type : deviceKinds) {
        SCOPED_TRACE("device form of " + GetDeviceTypeString(type));
        TDevice* device = AddDevice(type, "x.y");
        ASSERT_NE(device, nullptr);
        test::TModalDriver driver(RegistryStepLimit);
        driver.Then(RefusesBadNames(NameRulesTexts::InvalidName, "OkButton", saved, TNameKind::nkDevice));
        TDeviceFormCall call;
        call.Source = device;
        const TDeviceFormOutcome outcome = RunDeviceForm(nullptr, type, call);
        ASSERT_EQ(outcome.End, TDeviceFormEnd::Accepted);
        EXPECT_EQ(outcome.Device->GetName(), "Good");
    }

    const std::vector<TDeviceType> tagKinds = TTagForm::FormCreators().Types();
    EXPECT_GE(tagKinds.size(), 65u);
    for (TDeviceType type : tagKinds) {
        SCOPED_TRACE("tag form of " + GetDeviceTypeString(type));
        TDevice* device = nullptr;
        TGroup* group = nullptr;
        TTag* tag = AddTagOf(type, "x.y", device, group);
        ASSERT_NE(tag, nullptr);
        test::TModalDriver driver(RegistryStepLimit);
        driver.Then(RefusesBadNames(TagFormTexts::InvalidName, "OkButton", saved, TNameKind::nkTag));
        EXPECT_TRUE(TTagForm::ShowTagForm(nullptr, *device, group, tag, false));
        EXPECT_EQ(tag->GetName(), "Good");
    }
    EXPECT_TRUE(Messages.Shown.empty());
}

// Every group, device and tag dialog: after OK refused an emptied name, Esc, and the close box, end
// it as Cancel with the object and the configuration untouched.
TEST_F(FormRegistries, EveryGroupDeviceAndTagFormEndsAsCancelByEscOrItsCloseBoxAfterARefusedOk) {
    const std::function<std::string()> saved = [this] { return Saved(); };
    for (const bool closeBox : {false, true}) {
        SCOPED_TRACE(closeBox ? "the close box" : "Esc");
        for (TDeviceType type : GroupFormKinds()) {
            SCOPED_TRACE("group form of " +
                         (type == dtNone ? std::string("a device folder") : GetDeviceTypeString(type)));
            TDevice* device = nullptr;
            TGroup* group = AddGroupOf(type, "x.y", device);
            ASSERT_NE(group, nullptr);
            test::TModalDriver driver(RegistryStepLimit);
            driver.Then(LeavesAfterARefusedOk("OKButton", closeBox, saved));
            EXPECT_FALSE(TGroupEditForm::ShowGroupForm(nullptr, device, *group, false));
            EXPECT_EQ(group->GetName(), "x.y");
        }
        for (TDeviceType type : TDeviceForm::FormCreators().Types()) {
            SCOPED_TRACE("device form of " + GetDeviceTypeString(type));
            TDevice* device = AddDevice(type, "x.y");
            ASSERT_NE(device, nullptr);
            test::TModalDriver driver(RegistryStepLimit);
            driver.Then(LeavesAfterARefusedOk("OkButton", closeBox, saved));
            TDeviceFormCall call;
            call.Source = device;
            EXPECT_EQ(RunDeviceForm(nullptr, type, call).End, TDeviceFormEnd::Cancelled);
        }
        for (TDeviceType type : TTagForm::FormCreators().Types()) {
            SCOPED_TRACE("tag form of " + GetDeviceTypeString(type));
            TDevice* device = nullptr;
            TGroup* group = nullptr;
            TTag* tag = AddTagOf(type, "x.y", device, group);
            ASSERT_NE(tag, nullptr);
            test::TModalDriver driver(RegistryStepLimit);
            driver.Then(LeavesAfterARefusedOk("OkButton", closeBox, saved));
            EXPECT_FALSE(TTagForm::ShowTagForm(nullptr, *device, group, tag, false));
            EXPECT_EQ(tag->GetName(), "x.y");
        }
    }
    EXPECT_TRUE(Messages.Shown.empty());
}

TEST_F(FormRegistries, ADeviceEditedInItsFormKeepsItsTagsThroughOkADescriptionASaveAndALoad) {
    const std::string path = test::TempRoot() + "/kinds.cfx";
    int withModelTags = 0, withUserTags = 0;
    for (TDeviceType type : TDeviceForm::FormCreators().Types()) {
        const std::string kind = GetDeviceTypeString(type);
        SCOPED_TRACE(kind);
        Run.Config.Clear();
        std::unique_ptr<TDevice> made = CreateDevice(type);
        ASSERT_NE(made, nullptr);
        TDevice& device = *made;
        device.SetName("Dev");
        device.SetDescription("DescProbe");
        Run.Config.GetDevices().Add(std::move(made));
        // The tags the kind makes itself, under names of the user's.
        std::size_t modelTags = 0;
        for (std::size_t i = 0; i < device.GetTags().GetCount(); ++i) {
            TTag* tag = device.GetTags().GetItem(static_cast<long>(i));
            if (UserSees(*tag)) tag->SetName("Renamed" + std::to_string(modelTags++));
        }
        withModelTags += modelTags > 0;
        if (device.GetEnableEditDevice()) {
            ++withUserTags;
            std::unique_ptr<TGroup> group = device.CreateGroup(nullptr);
            group->SetName("UserGroup");
            TGroup* g = group.get();
            device.GetGroups().Add(std::move(group));
            for (const char* name : {"UserTag1", "UserTag2"}) AddTagAsAUserDoes(device, g, name);
        }
        device.UpdateTagsNames();
        const std::vector<std::string> tags = TagsOf(device);
        if (tags.empty()) continue;  // a kind with neither: nothing to keep
        SCOPED_TRACE(std::to_string(modelTags) + " model tags");

        ASSERT_TRUE(EditInForm(device, [](QWidget& form) { test::ClickButton(form, "OkButton"); }));
        EXPECT_EQ(TagsOf(device), tags) << "after OK";

        ASSERT_TRUE(EditInForm(device, [](QWidget& form) {
            QWidget* description = ControlShowing(form, "DescProbe");
            if (auto* edit = qobject_cast<QLineEdit*>(description))
                test::TypeInto(*edit, "DescChanged");
            else if (auto* memo = qobject_cast<QPlainTextEdit*>(description))
                memo->setPlainText("DescChanged");
            else
                ADD_FAILURE() << "no control shows the description";
            test::ClickButton(form, "OkButton");
        }));
        EXPECT_EQ(device.GetDescription(), "DescChanged");
        EXPECT_EQ(TagsOf(device), tags) << "after a new description";

        ASSERT_TRUE(Run.Config.SaveConfig(path));
        ASSERT_TRUE(Run.Config.LoadConfig(path));
        const long at = Run.Config.GetDevices().FindDeviceByFullName("Dev");
        ASSERT_GE(at, 0);
        EXPECT_EQ(TagsOf(*Run.Config.GetDevices().GetDevice(static_cast<std::size_t>(at))), tags)
            << "after a save and a load";
    }
    // Both ways of having tags were tried.
    EXPECT_GT(withModelTags, 0);
    EXPECT_GT(withUserTags, 0);
    EXPECT_TRUE(Messages.Shown.empty());
}

}  // namespace orvik

namespace orvik {

// Every tag form with an access choice and an MQTT page: the page offers publishing and subscribing
// as the access chosen now allows, before any OK, each time the user comes to it. An MQTT device's tag
// is bound through its device, never on its own page.
TEST_F(FormRegistries, EveryTagFormsMQTTPageFollowsTheAccessChosenAtOnce) {
    enum TAccessItem { Full = 0, ReadOnly = 1, WriteOnly = 2 };
    std::vector<std::string> checked;
    for (TDeviceType type : TTagForm::FormCreators().Types()) {
        const std::string kind = GetDeviceTypeString(type);
        SCOPED_TRACE("tag form of " + kind);
        std::unique_ptr<TDevice> device = CreateDevice(type);
        ASSERT_NE(device, nullptr);
        std::string error;
        std::unique_ptr<TTagForm> form =
            TTagForm::CreateTagFormOn(nullptr, *device, nullptr, nullptr, false, error);
        ASSERT_NE(form, nullptr) << error;
        auto* table = dynamic_cast<TTableTagForm*>(form.get());
        auto* publish = form->findChild<QCheckBox*>("MQTTPublishCheckBox");
        auto* subscribe = form->findChild<QCheckBox*>("MQTTSubscribeCheckBox");
        if (!table || !publish || !subscribe) continue;
        QComboBox* access = nullptr;
        for (std::size_t i = 0; i < table->GetTable().Fields.size(); ++i)
            if (const char* key = table->GetTable().Fields[i].Binding.Key;
                key && std::string_view(key) == "access")
                access = qobject_cast<QComboBox*>(table->GetPanel().GetControl(i));
        form->show();
        // A catalogue kind whose parameter decides the access offers no choice.
        if (!access || !access->isVisibleTo(form.get()) || !access->isEnabled()) continue;
        const bool bound = type != dtMQTT;
        for (const TAccessItem item : {WriteOnly, ReadOnly, Full, WriteOnly}) {
            SCOPED_TRACE(access->itemText(item).toStdString());
            FormRegistriesShowPageOf(*access);
            test::ChooseItem(*access, item);
            FormRegistriesShowPageOf(*publish);
            const TTag& tag = form->GetTag();
            EXPECT_EQ(FormRegistriesTakesClick(*publish, [&tag] { return tag.MQTT().FMQTTPublish; }),
                      bound && item != WriteOnly);
            EXPECT_EQ(FormRegistriesTakesClick(*subscribe, [&tag] { return tag.MQTT().FMQTTSubscribe; }),
                      bound && item != ReadOnly);
        }
        form->hide();
        checked.push_back(kind);
    }
    for (const char* kind : {"snmp", "modbus", "mqtt"})
        EXPECT_NE(std::find(checked.begin(), checked.end(), kind), checked.end()) << kind;
}

}  // namespace orvik
