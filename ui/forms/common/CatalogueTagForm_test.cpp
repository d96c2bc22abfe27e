// The catalogue tag form offscreen over the five kinds' catalogues: what a new tag opens with, what a
// group or parameter choice applies, the access combo, the periods, the kinds' own rules for a missing
// parameter and for reopening, and the working tag leaving the RT-2010 parameter lists.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Config.h"
#include "core/DeviceWithParams.h"
#include "core/DevicesUnit.h"
#include "core/GroupUnit.h"
#include "core/ParamUnit.h"
#include "core/TagsUnit.h"
#include "drivers/modbus/ModbusRegister.h"
#include "drivers/wake/WAKEDevice.h"
#include "foundation/AuxilFunctions.h"
#include "tests/support/InProcessRun.h"
#include "ui/base/testing/ModalDriver.h"
#include "ui/base/testing/ScriptedSeams.h"
#include "ui/forms/common/Catalogue.h"
#include "ui/forms/common/CatalogueTagFormUnit.h"
#include "ui/forms/testing/BoundPanelDriver.h"
#include "ui/forms/testing/FormTesting.h"

namespace orvik {

namespace {
using test::ChooseItem;
using test::ClickButton;
using test::ComboOf;
using test::FindChild;
using test::IsMarked;
using test::ItemsOf;
using test::ShownText;
using test::TagDescriptionOf;
using test::TagNameOf;
using test::TypeInto;

// The cast to a reference throws std::bad_cast for a tag of another kind, so a wrong tag type
// fails the test at once instead of giving a name to compare.
const std::string& CatalogueTagFormIntName(const TTag& tag) {
    return dynamic_cast<const DeviceWithParams::TParamTag&>(tag).FIntName;
}

class CatalogueTagForm : public test::TFormFixture {
protected:
    // Runs before each test, though the creators are added only the first time in the process.
    void SetUp() override { RegisterCatalogueTagForms(); }

    // A tag of the device in group G, bound to the parameter as a new tag, then changed by set.
    TTag& AddTag(TDevice& device, std::size_t param, const std::function<void(TTag&)>& set = {}) {
        // The catalogue is a temporary that ends with this statement, while the tag it made stays
        // in the group for the rest of the test.
        return AddTagInG(device, MakeCatalogue(device)->MakeTag(param), set);
    }
    // The position of a parameter of that name in the group; fails the test when there is none.
    static std::size_t ParamOf(TDevice& device, const std::string& group, const std::string& text) {
        for (const TCatalogueItem& item : MakeCatalogue(device)->GetParams(group))
            if (item.Text == text) return item.Param;
        // ADD_FAILURE does not stop the test. The function still has to return a position, so the
        // caller goes on with parameter 0 in a test already marked as failed.
        ADD_FAILURE() << "no parameter " << text << " in " << group;
        return 0;
    }
};
}  // namespace

// Pressing OK without choosing anything must already give a complete tag, because ShowSettings
// binds a new tag to the first parameter before the user touches a combo.
TEST_F(CatalogueTagForm, ANewOwenTagOpensOnTheFirstParameterAndOkAddsItBoundToIt) {
    TDevice& device = AddDevice(dtTRM138);
    std::unique_ptr<TTag> created;
    test::TModalDriver driver;
    // The script is handed over before ShowTagForm is called, because that call returns only after
    // the dialog has been closed by the click on OK.
    driver.Then([](QWidget& modal) {
        EXPECT_EQ(FindChild<QLabel>(modal, "Label1").text().toStdString(), "Группа параметров");
        QComboBox& groups = ComboOf(modal, "GroupsBox");
        EXPECT_EQ(groups.currentIndex(), 0);
        EXPECT_EQ(ItemsOf(groups),
                  (std::vector<std::string>{"Общие", "Состояния входов", "Состояния выходов"}));
        QComboBox& params = ComboOf(modal, "ParamsBox");
        EXPECT_EQ(ItemsOf(params), (std::vector<std::string>{"Название прибора", "Версия", "Код ошибки"}));
        EXPECT_EQ(ShownText(params), "Название прибора");
        EXPECT_EQ(params.toolTip().toStdString(), "Название прибора");
        // Name and description both come from binding the tag as new; nothing was typed.
        EXPECT_EQ(TagNameOf(modal), "Название прибора");
        EXPECT_EQ(TagDescriptionOf(modal), "Название прибора");
        ClickButton(modal, "OkButton");
    });
    ASSERT_TRUE(TTagForm::ShowTagForm(nullptr, device, G, nullptr, false, &created));
    ASSERT_NE(created, nullptr);
    // The binding is kept as the group and the parameter joined by a dot, which is how a later
    // opening can find the parameter again.
    EXPECT_EQ(CatalogueTagFormIntName(*created), "Общие.Название прибора");
    EXPECT_EQ(created->GetName(), "Название прибора");
    EXPECT_EQ(created->GetVarType(), varOleStr);
    EXPECT_EQ(created->GetAccessType(), TTagAccessType::atRead);
    EXPECT_TRUE(Messages.Shown.empty());
}

// This kind has NewTagTakesName off and DescriptionFollows on, so the opening fills in the
// description and leaves the name alone.
TEST_F(CatalogueTagForm, ANewPR6100TagTakesTheFirstRegisterAndKeepsTheNameTyped) {
    TDevice& device = AddDevice(dtProstarPR6100);
    std::unique_ptr<TTag> created;
    test::TModalDriver driver;
    // The name a fresh tag of this device has by itself, taken as the yardstick for a name the
    // form did not change.
    const std::string unnamed = device.CreateTag()->GetName();
    driver.Then([&](QWidget& modal) {
        EXPECT_EQ(FindChild<QLabel>(modal, "Label1").text().toStdString(), "Группы параметров");
        EXPECT_EQ(ShownText(ComboOf(modal, "GroupsBox")), "Диагностика");
        QComboBox& params = ComboOf(modal, "ParamsBox");
        EXPECT_EQ(params.itemText(0).toStdString(), "D-00 (Выходная частота, Гц)");
        EXPECT_EQ(params.itemText(1).toStdString(), "D-01 (Опорная частота, Гц)");
        EXPECT_EQ(ShownText(params), "D-00 (Выходная частота, Гц)");
        // The parameter leaves the name as it was.
        EXPECT_EQ(TagNameOf(modal), unnamed);
        // The description is only the part that the item text shows in parentheses, without the
        // code D-00.
        EXPECT_EQ(TagDescriptionOf(modal), "Выходная частота, Гц");
        TypeInto(FindChild<QLineEdit>(modal, "TagNameEdit"), "Freq");
        ClickButton(modal, "OkButton");
    });
    ASSERT_TRUE(TTagForm::ShowTagForm(nullptr, device, G, nullptr, false, &created));
    auto& reg = dynamic_cast<TModbusRegister&>(*created);
    // The register behind D-00, the first item of the first group, so the opening itself chose the
    // address.
    EXPECT_EQ(reg.FAddr, 0x0D00);
    EXPECT_EQ(reg.GetVarType(), varWord);
    EXPECT_EQ(reg.GetName(), "Freq");
    EXPECT_EQ(reg.GetDescription(), "Выходная частота, Гц");
    EXPECT_EQ(reg.GetAccessType(), TTagAccessType::atRead);
}

// One body serves both cases: the new tag takes name and description from the parameter, the
// existing one keeps its own, and the binding and the type change for both.
TEST_F(CatalogueTagForm, AnotherGroupAppliesItsFirstParameterAtOnceRenamingOnlyANewTag) {
    TDevice& device = AddDevice(dtTRM138);
    TTag& mine = AddTag(device, ParamOf(device, "Общие", "Версия"), [](TTag& tag) {
        tag.SetName("Мой тег");
        tag.SetDescription("моё");
    });
    // A null tag opens the form for a new one. The cast gives both list elements the type TTag*,
    // without which the list's type could not be deduced.
    for (TTag* tag : {static_cast<TTag*>(nullptr), &mine}) {
        SCOPED_TRACE(tag ? "existing" : "new");
        std::unique_ptr<TTagForm> form = OpenTag(device, tag);
        QComboBox& groups = ComboOf(*form, "GroupsBox");
        EXPECT_EQ(ShownText(groups), "Общие");
        EXPECT_EQ(ShownText(ComboOf(*form, "ParamsBox")), tag ? "Версия" : "Название прибора");
        // Only the group is chosen. The parameter combo has to move to "Выход 1" by itself, and
        // the tag has to be bound to it without a second choice.
        ChooseItem(groups, groups.findText("Состояния выходов"));
        EXPECT_EQ(groups.toolTip().toStdString(), "Состояния выходов");
        EXPECT_EQ(ShownText(ComboOf(*form, "ParamsBox")), "Выход 1");
        EXPECT_EQ(CatalogueTagFormIntName(form->GetTag()), "Состояния выходов.Выход 1");
        EXPECT_EQ(form->GetTag().GetVarType(), varBoolean);
        EXPECT_EQ(form->GetTag().GetName(), tag ? "Мой тег" : "Выход 1");
        EXPECT_EQ(form->GetTag().GetDescription(), tag ? "моё" : "Состояние дискретного выхода");
        // The controls are compared with the working tag, so a binding that changed the tag but
        // was not shown again would fail here.
        EXPECT_EQ(TagNameOf(*form), form->GetTag().GetName());
        EXPECT_EQ(TagDescriptionOf(*form), form->GetTag().GetDescription());
    }
    // Nothing reached the configuration's tag.
    EXPECT_EQ(CatalogueTagFormIntName(mine), "Общие.Версия");
}

// The combo's state comes from the catalogue's writable flag for the parameter now bound, and must
// be worked out again after each choice of a group.
TEST_F(CatalogueTagForm, AReadOnlyParameterShowsReadAccessInALockedBoxAndAWritableOneFreesIt) {
    struct Case {
        TDeviceType type;
        const char* readOnlyGroup;
        const char* writableGroup;
    };
    // Two kinds with different binding policies, since the rule for the access combo is the same
    // for both.
    for (const Case& c : {Case{dtTRM138, "Общие", "Состояния выходов"},
                          Case{dtProstarPR6100, "Диагностика", "Основные функции"}}) {
        SCOPED_TRACE(GetDeviceTypeString(c.type));
        TDevice& device = AddDevice(c.type);
        std::unique_ptr<TTagForm> form = OpenTag(device, nullptr);
        QComboBox& groups = ComboOf(*form, "GroupsBox");
        QComboBox& access = ComboOf(*form, "AccessBox");
        EXPECT_EQ(ItemsOf(access),
                  (std::vector<std::string>{"Чтение и запись", "Только чтение", "Только запись"}));
        ChooseItem(groups, groups.findText(c.writableGroup));
        EXPECT_TRUE(access.isEnabled());
        // Item 2 is "Только запись". Write access is chosen on purpose: the following read-only
        // group must turn it into read access, not merely lock the box with the old choice in it.
        ChooseItem(access, 2);
        EXPECT_EQ(form->GetTag().GetAccessType(), TTagAccessType::atWrite);
        ChooseItem(groups, groups.findText(c.readOnlyGroup));
        EXPECT_EQ(ShownText(access), "Только чтение");
        EXPECT_FALSE(access.isEnabled());
        EXPECT_EQ(form->GetTag().GetAccessType(), TTagAccessType::atRead);
    }
}

TEST_F(CatalogueTagForm, APR6100ParameterChosenReplacesTheDescriptionAndKeepsTheName) {
    TDevice& device = AddDevice(dtProstarPR6100);
    // The tag starts with a name and a description that no parameter gives, so any overwriting
    // shows.
    TTag& mode =
        AddTag(device, ParamOf(device, "Основные функции", "P0.00 (Режим управления)"), [](TTag& tag) {
            tag.SetName("Режим");
            tag.SetDescription("старое");
        });
    std::unique_ptr<TTagForm> form = OpenTag(device, &mode);
    QComboBox& params = ComboOf(*form, "ParamsBox");
    EXPECT_EQ(ShownText(ComboOf(*form, "GroupsBox")), "Основные функции");
    EXPECT_EQ(ShownText(params), "P0.00 (Режим управления)");
    // Opening applies nothing.
    EXPECT_EQ(TagDescriptionOf(*form), "старое");
    // Item 1 of the group is the register at address 0x0001, right after the one the tag had.
    ChooseItem(params, 1);
    const std::string item = ShownText(params);
    EXPECT_EQ(params.toolTip().toStdString(), item);
    const auto& reg = dynamic_cast<const TModbusRegister&>(form->GetTag());
    EXPECT_EQ(reg.FAddr, 0x0001);
    // Rebuilds the item from its parts: for "P0.00 (Режим управления)" the text before the first
    // space is "P0.00", and the description put back in parentheses gives the whole item again.
    // This ties the tag's description to the item shown without writing the text out.
    EXPECT_EQ(item.substr(0, item.find(' ')) + " (" + reg.GetDescription() + ")", item);
    EXPECT_EQ(TagDescriptionOf(*form), reg.GetDescription());
    EXPECT_EQ(reg.GetName(), "Режим");
    EXPECT_EQ(TagNameOf(*form), "Режим");
}

// Two rules for the periods: the poll-once flag locks both boxes, and a refused entry leaves the
// tag's last good value in place.
TEST_F(CatalogueTagForm, PollOnceLocksBothPeriodsAndPeriodsRefuseWhatIsNoPeriod) {
    TDevice& device = AddDevice(dtCC10);
    std::unique_ptr<TTagForm> form = OpenTag(device, nullptr);
    auto& once = FindChild<QCheckBox>(*form, "PollOnceCheckBox");
    EXPECT_EQ(once.toolTip().toStdString(), "Параметр будет опрошен один раз");
    EXPECT_EQ(FindChild<QCheckBox>(*form, "OPCUpdateCheckBox").toolTip().toStdString(),
              "Обновляет значение тега в OPC пространстве даже если оно не изменилось.");
    QLineEdit& period = FindChild<QLineEdit>(*form, "PeriodEdit");
    QLineEdit& reserve = FindChild<QLineEdit>(*form, "ResPeriodEdit");
    test::Toggle(once);
    EXPECT_TRUE(form->GetTag().FPollOnce);
    EXPECT_FALSE(period.isEnabled());
    EXPECT_FALSE(reserve.isEnabled());
    // The second toggle shows that the lock is lifted again and not only set.
    test::Toggle(once);
    EXPECT_FALSE(form->GetTag().FPollOnce);
    EXPECT_TRUE(period.isEnabled());
    EXPECT_TRUE(reserve.isEnabled());

    TypeInto(period, "2500");
    EXPECT_EQ(form->GetTag().GetPeriod(0), 2500u);
    // Index 0 is the period of PeriodEdit and index 1 that of ResPeriodEdit. The value is read
    // before the bad entries so that both refusals can be compared with it.
    const std::uint32_t kept = form->GetTag().GetPeriod(1);
    TypeInto(reserve, "-5");
    EXPECT_TRUE(IsMarked(reserve, SOnlyPositiveNumber));
    EXPECT_EQ(form->GetTag().GetPeriod(1), kept);
    // Past what the period holds: refused whole, never cut.
    reserve.setText("4294967296");
    EXPECT_FALSE(test::IsUnmarked(reserve));
    EXPECT_EQ(form->GetTag().GetPeriod(1), kept);
}

// Nothing is changed in the dialog. The stored access changes because showing the form applies the
// parameter again and OK then stores the working tag.
TEST_F(CatalogueTagForm, RT2010ReappliesTheParameterAtEveryOpeningSoOkStoresFullAccess) {
    auto& device = dynamic_cast<TWAKEDevice&>(AddDevice(dtRT2010));
    // A parameter read by one block and written by another.
    std::optional<std::size_t> writable;
    // The loop stops at the first parameter that has both blocks. It searches instead of naming a
    // position, so the test does not depend on the order of the parameter list.
    for (std::size_t i = 0; i < device.GetParams().GetCount() && !writable; ++i) {
        const ParamUnit::TParam* param = device.GetParams().GetItem(static_cast<long>(i));
        if (param->FReadBlock && param->FWriteBlock) writable = i;
    }
    // Without such a parameter the test has nothing to work on, so it stops here instead of
    // reading an empty optional.
    ASSERT_TRUE(writable);
    // The tag is narrowed to read access after the binding, so full access in the dialog can only
    // come from binding it again.
    TTag& tag = AddTag(device, *writable, [](TTag& t) { t.SetAccessType(TTagAccessType::atRead); });
    test::TModalDriver driver;
    driver.Then([](QWidget& modal) {
        EXPECT_EQ(ShownText(ComboOf(modal, "AccessBox")), "Чтение и запись");
        EXPECT_TRUE(ComboOf(modal, "AccessBox").isEnabled());
        ClickButton(modal, "OkButton");
    });
    ASSERT_TRUE(TTagForm::ShowTagForm(nullptr, device, G, &tag, false));
    EXPECT_EQ(tag.GetAccessType(), TTagAccessType::atFull);
}

// Binding may enter a tag in a parameter's own list, and a working tag dies with its form. After
// many openings no list may still hold such a tag, which is what the Release in the form's
// destructor is for.
TEST_F(CatalogueTagForm, RT2010FormsOpenedAndClosedLeaveOnlyTheDevicesTagsInTheParameterLists) {
    auto& device = dynamic_cast<TWAKEDevice&>(AddDevice(dtRT2010));
    // The one tag that may be listed at the end.
    TTag& own = AddTag(device, 0);
    device.BindParams();
    for (int round = 0; round < 100; ++round) {
        test::TModalDriver driver;
        driver.Then([round](QWidget& modal) {
            // Bound to another parameter and another group on the way.
            ChooseItem(ComboOf(modal, "ParamsBox"), 1);
            QComboBox& groups = ComboOf(modal, "GroupsBox");
            // The remainder keeps the index inside the combo and moves to another group each
            // round: with 4 groups, rounds 0 to 3 choose 1, 2, 3 and 0.
            ChooseItem(groups, (round + 1) % groups.count());
            // Rounds ending in 0 or 1 press OK, the rest cancel: 20 accepted and 80 cancelled out
            // of 100, so both ways out of the form are covered.
            ClickButton(modal, round % 10 < 2 ? "OkButton" : "CancelButton");
        });
        std::unique_ptr<TTag> created;
        // Odd rounds edit the device's own tag, even rounds make a new one. Since 0 is even and 1
        // is odd, the accepted rounds split evenly between both. An accepted new tag is held by
        // created and destroyed at the end of its round.
        TTagForm::ShowTagForm(nullptr, device, G, round % 2 ? &own : nullptr, false, &created);
    }
    ParamUnit::TParamsList& params = device.GetParams();
    std::size_t listed = 0;
    for (std::size_t i = 0; i < params.GetCount(); ++i) {
        const TTagsList& tags = params.GetItem(static_cast<long>(i))->GetTagsList();
        // The inner loop counts every entry over all lists in listed while k walks one list.
        // IndexOfObject must find each entry among the device's tags, so an entry left by a closed
        // form fails here.
        for (std::size_t k = 0; k < tags.GetCount(); ++k, ++listed)
            EXPECT_GE(device.GetTags().IndexOfObject(tags.GetItem(static_cast<long>(k))), 0);
    }
    // Exactly one: more would mean entries left behind or doubled, none would mean that releasing
    // a working tag also removed the device's own.
    EXPECT_EQ(listed, 1u);
}

// Both kinds fall back to the first parameter and take its description. They part at the name: the
// cryopump binds as new and renames the tag, the other keeps "Старый".
TEST_F(CatalogueTagForm, ATagWhoseParameterIsGoneIsBoundToTheFirstOnOpeningTheCryopumpRenamingIt) {
    struct Case {
        TDeviceType type;
        bool renamed;
    };
    for (const Case& c : {Case{dtCryoPump, true}, Case{dtTRM138, false}}) {
        SCOPED_TRACE(GetDeviceTypeString(c.type));
        TDevice& device = AddDevice(c.type);
        std::unique_ptr<ICatalogue> catalogue = MakeCatalogue(device);
        TTag& lost = AddTag(device, 1, [](TTag& tag) {
            // The tag is first bound properly and then given a binding text that names no
            // parameter, so FindParam comes back empty when the form opens.
            dynamic_cast<DeviceWithParams::TParamTag&>(tag).FIntName = "Нет.Такого";
            tag.SetName("Старый");
            tag.SetDescription("старое");
        });
        std::unique_ptr<TTagForm> form = OpenTag(device, &lost);
        const TTag& working = form->GetTag();
        // The group combo has another object name on the cryopump form, so the lookup depends on
        // the case.
        EXPECT_EQ(ShownText(ComboOf(*form, c.renamed ? "GroupsComboBox" : "GroupsBox")),
                  catalogue->GetGroup(0));
        EXPECT_EQ(ShownText(ComboOf(*form, "ParamsBox")), catalogue->GetName(0));
        EXPECT_EQ(CatalogueTagFormIntName(working), catalogue->GetGroup(0) + "." + catalogue->GetName(0));
        // The only expectation that differs between the two kinds apart from the combo's name.
        EXPECT_EQ(working.GetName(), c.renamed ? catalogue->GetName(0) : "Старый");
        EXPECT_EQ(working.GetDescription(), catalogue->GetDescription(0));
        EXPECT_EQ(TagNameOf(*form), working.GetName());
        EXPECT_EQ(TagDescriptionOf(*form), working.GetDescription());
    }
    // The cryopump's group row has names of its own and no hint.
    TDevice& pump = AddDevice(dtCryoPump);
    std::unique_ptr<TTagForm> form = OpenTag(pump, nullptr);
    EXPECT_EQ(FindChild<QLabel>(*form, "GroupNameLabel").text().toStdString(), "Группа параметров");
    QComboBox& groups = ComboOf(*form, "GroupsComboBox");
    ChooseItem(groups, 1);
    // Both places that set the group's hint, SelectGroup and GroupsBoxChange, check GroupHint. The
    // test goes through both: opening the form selects a group, and the choice above changes it.
    EXPECT_TRUE(groups.toolTip().isEmpty());
}

// The page list is checked for all six registered device types, because the scale page depends on
// the policy and is there for two of them only.
TEST_F(CatalogueTagForm, EveryKindHasItsPagesAndReadOnlyLocksTheSettingsPageAndOk) {
    struct Case {
        TDeviceType type;
        bool scale;
    };
    for (const Case& c : {Case{dtTRM138, false}, Case{dtCC10, false}, Case{dtMX4A, false},
                          Case{dtCryoPump, false}, Case{dtRT2010, true}, Case{dtProstarPR6100, true}}) {
        SCOPED_TRACE(GetDeviceTypeString(c.type));
        TDevice& device = AddDevice(c.type);
        // Bound to the last parameter: positions start at 0, so the last one is the count minus
        // one.
        TTag& tag = AddTag(device, MakeCatalogue(device)->GetCount() - 1);
        std::unique_ptr<TTagForm> form = OpenTag(device, &tag, true);
        auto& pages = FindChild<QTabWidget>(*form, "PageControl1");
        std::vector<std::string> captions;
        for (int i = 0; i < pages.count(); ++i) captions.push_back(pages.tabText(i).toStdString());
        const std::vector<std::string> expected =
            c.scale ? std::vector<std::string>{"Настройки тега", "Масштаб и лимиты", "MQTT"}
                    : std::vector<std::string>{"Настройки тега", "MQTT"};
        EXPECT_EQ(captions, expected);
        const auto controls = FindChild<QWidget>(*form, "SettingsSheet").findChildren<QWidget*>();
        // The table gives seven controls (access, description, name, two periods, two flags) and
        // the form adds two combos, which makes nine. The check also keeps the loop below from
        // passing on an empty page.
        ASSERT_GE(controls.size(), 9);
        // findChildren goes through all levels, so labels and the inner widgets of the combos have
        // to be disabled as well.
        for (const QWidget* control : controls)
            EXPECT_FALSE(control->isEnabled()) << control->objectName().toStdString();
        EXPECT_FALSE(FindChild<QPushButton>(*form, "OkButton").isEnabled());
    }
}

TEST_F(CatalogueTagForm, EveryBoundControlIsStoredByItsKeyAndARefusedPeriodKeepsItsSetting) {
    // dtMX4A is not listed; it is registered with the same form as dtCC10.
    for (TDeviceType type : {dtTRM138, dtCC10, dtCryoPump, dtRT2010, dtProstarPR6100}) {
        SCOPED_TRACE(GetDeviceTypeString(type));
        TDevice& device = AddDevice(type);
        TTag& tag = AddTag(device, 0);
        {
            // The block destroys this form before the next check, so its working tag and its
            // refused entries are gone by then.
            std::unique_ptr<TTagForm> form = OpenTag(device, &tag);
            test::ExpectRefusedNumbersMarkAndKeep(dynamic_cast<TTableTagForm&>(*form), 2);
        }
        // Name, description, both periods and both flags at least.
        test::ExpectEveryBoundControlStored(device, G, tag, 6);
    }
}

}  // namespace orvik
