// The SPbus forms offscreen: every model's forms and captions; the device form's own address list,
// its fields written on OK in their widths; the tag form's chained channel kind, number, parameter
// and element boxes over the model's catalogue, with a kind that has no parameters and a stored
// element the catalogue lacks; and a device and a tag made in the forms read from the SPbus
// simulator on a pty.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QTabWidget>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "channels/ComPort.h"
#include "core/AppStateUnit.h"
#include "core/ConfigSpace.h"
#include "core/GroupUnit.h"
#include "drivers/heat/SPbusDevice.h"
#include "foundation/OPCQuality.h"
#include "tests/support/InProcessRun.h"
#include "tests/support/PtySim.h"
#include "ui/base/testing/ModalDriver.h"
#include "ui/forms/flow/OmniSpBusTables.h"
#include "ui/forms/flow/SpBusFormsUnit.h"
#include "ui/forms/testing/BoundPanelDriver.h"
#include "ui/forms/testing/FormTesting.h"

namespace orvik {

namespace {
using test::ChooseItem;
using test::ChooseText;
using test::ClickButton;
using test::FindChild;
using test::IsMarked;
using test::TypeInto;

// The own-address item for a device without one. Choosing it stores -1, and a stored number
// outside the list, such as 200, is shown by it too.
constexpr const char* SpBusFormsUnused = "Не используется";

// The saved text holds the device's settings as a whole, so comparing two of these strings shows
// whether anything was written in between.
std::string SpBusFormsSaved(TDevice& device) {
    return test::SavedXml(device, "device");
}
::testing::AssertionResult SpBusFormsSavedWith(TDevice& device, const std::string& key,
                                               const std::string& value) {
    // The leading space and the closing quote make the match exact: looking for "id" does not hit
    // "selfid", and a value 15 does not match a stored 159. On failure the whole saved text is
    // printed.
    const std::string text = SpBusFormsSaved(device);
    if (text.find(" " + key + "=\"" + value + "\"") != std::string::npos)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no " << key << "=\"" << value << "\" in " << text;
}

// A device of the model with group "G" in the running configuration.
class SpBusForms : public test::TShownFormsFixture<TSpBusDevice> {
protected:
    // Runs for every test, since each one builds its own fixture. The creators must be registered
    // before a form is asked for by device type; repeated calls add nothing.
    SpBusForms() { RegisterSpBusForms(); }
    // The default model serves most tests. Tests on element lists with gaps or other first indexes
    // pass a model whose catalogue has them.
    TSpBusDevice& AddDevice(TDeviceType type = dtSPT961_1) { return AddKindDevice(type, "СПТ"); }
    // The tag the open form edits, not the stored tag handed to ShowTag. It needs an open tag
    // form, so it must not be called between TagForm.reset() and the next ShowTag.
    TSpBusParamTag& Tag() const { return static_cast<TSpBusParamTag&>(TagForm->GetTag()); }
    // Looks in the tag form while there is one, otherwise in the device form. A test that has
    // opened a tag form must reset it before it can reach the device form's combos this way.
    QComboBox& Box(const char* name) const {
        return FindChild<QComboBox>(TagForm ? static_cast<QWidget&>(*TagForm) : *DeviceForm, name);
    }
    std::string Shown(const char* box) const { return Box(box).currentText().toStdString(); }
    // Searches the device form alone; the edits of the tag form are looked up by FindChild on
    // TagForm.
    QLineEdit& Edit(const char* name) const { return FindChild<QLineEdit>(*DeviceForm, name); }
};
}  // namespace

// The forms are created through the same factories that the program uses, by device type, so a
// model missing from the registration or tied to another form class fails here under its own
// caption.
TEST_F(SpBusForms, EveryModelHasBothFormsAndItsCaption) {
    struct Case {
        TDeviceType type;
        const char* caption;
    };
    for (const Case& c : std::vector<Case>{{dtSPT961_1, "Настройка СПТ 961 мод. 1,2"},
                                           {dtSPG761, "Настройка СПГ 761"},
                                           {dtSPG761_1, "Настройка СПГ 761 мод. 1,2"},
                                           {dtSPG762, "Настройка СПГ 762"},
                                           {dtSPG762_1, "Настройка СПГ 762 мод. 1,2"},
                                           {dtSPG763, "Настройка СПГ 763"},
                                           {dtSPG763_1, "Настройка СПГ 763 мод. 1,2"},
                                           {dtSPT961, "Настройка СПТ 961"},
                                           {dtSPT961M, "Настройка СПТ 961М"},
                                           {dtSPT961_1M, "Настройка СПТ 961 мод. 1М/2М"},
                                           {dtSPT962, "Настройка СПТ 962"}}) {
        SCOPED_TRACE(c.caption);
        auto form = TDeviceForm::CreateDeviceForm(nullptr, c.type, false);
        ASSERT_NE(dynamic_cast<TSpBusDeviceForm*>(form.get()), nullptr);
        EXPECT_EQ(form->windowTitle().toStdString(), c.caption);
        EXPECT_EQ(form->GetDevice()->GetDeviceType(), c.type);
        std::string error;
        // The null tag asks for a new one, built for the device inside the device form. The error
        // text is printed if no form of the expected class comes back.
        auto tagForm = TTagForm::CreateTagForm(nullptr, *form->GetDevice(), nullptr, false, error);
        EXPECT_NE(dynamic_cast<TSpParamTagForm*>(tagForm.get()), nullptr) << error;
        EXPECT_NE(dynamic_cast<TSpBusParamTag*>(&tagForm->GetTag()), nullptr);
    }
}

// ---- device ----

TEST_F(SpBusForms, TheOwnAddressShowsTheStoredSelfIDOrNotUsed) {
    AddDevice();
    struct Case {
        std::int32_t selfId;
        const char* shown;
    };
    // 130 is shown split as 128 + 2. 200 lies in neither range, 0 to 31 or 128 to 159, so it is
    // shown as not used, like -1; 0 is a real address and must not be taken for none.
    for (const Case& c : std::vector<Case>{
             {5, "5"}, {130, "128 + 2"}, {-1, SpBusFormsUnused}, {200, SpBusFormsUnused}, {0, "0"}}) {
        SCOPED_TRACE(c.selfId);
        Device->FSelfID = c.selfId;
        ShowDevice();
        QComboBox& box = Box("SelfAddressBox");
        // One item for "not used", then 32 addresses from 0 and 32 from 128: 1 + 32 + 32 = 65.
        // Because of the first item, address 0 sits at item 1 and 128 + 0 at item 33.
        ASSERT_EQ(box.count(), 65);
        EXPECT_EQ(box.itemText(1), "0");
        EXPECT_EQ(box.itemText(32), "31");
        EXPECT_EQ(box.itemText(33), "128 + 0");
        EXPECT_EQ(box.itemText(64), "128 + 31");
        EXPECT_EQ(Shown("SelfAddressBox"), c.shown);
    }
}

TEST_F(SpBusForms, OkStoresTheFieldsInTheirWidthsAndKeepsWhatIsNoNumber) {
    AddDevice();
    // An unusual value, so that the check after OK can tell a kept setting from a default or a
    // zero made of the text "abc".
    Device->FErrorDelay = 4321;
    ShowDevice();
    // Stored as the sum, 159, which is checked in the saved text below.
    ChooseText(Box("SelfAddressBox"), "128 + 31");
    TypeInto(Edit("IDEdit"), "7");
    TypeInto(Edit("DescrEdit"), "Узел учёта");
    FindChild<QTabWidget>(*DeviceForm, "PageControl1").setCurrentIndex(1);
    TypeInto(Edit("ParamsCountEdit"), "50");
    TypeInto(Edit("TryCountEdit"), "5");
    // Text that is no number does not hold the form open: OK goes through, the other fields are
    // stored and this one keeps 4321.
    TypeInto(Edit("TryDelayEdit"), "abc");
    // This choice is the false state of FAllTagsBad: one bad tag is enough.
    ChooseText(Box("AllTagsComboBox"), "Любой из тегов в BAD");
    // Nothing is written before OK.
    EXPECT_EQ(Copy().FID, 0);
    ClickButton(*DeviceForm, "OkButton");
    EXPECT_FALSE(DeviceForm->isVisible());
    EXPECT_TRUE(SpBusFormsSavedWith(Copy(), "selfid", "159"));
    EXPECT_EQ(Copy().FID, 7);
    EXPECT_EQ(Copy().GetDescription(), "Узел учёта");
    EXPECT_EQ(Copy().FMaxParamsCount, 50);
    EXPECT_EQ(Copy().FTryCount, 5u);
    EXPECT_EQ(Copy().FErrorDelay, 4321u);
    EXPECT_FALSE(Copy().FAllTagsBad);

    // Starts from a real address, so the -1 found after OK must come from the choice in the box
    // and cannot be left over from before.
    Device->FSelfID = 3;
    ShowDevice();
    ChooseText(Box("SelfAddressBox"), SpBusFormsUnused);
    ClickButton(*DeviceForm, "OkButton");
    EXPECT_TRUE(SpBusFormsSavedWith(Copy(), "selfid", "-1"));
}

TEST_F(SpBusForms, ANumberBeyondItsWidthIsMarkedAndOkStaysOpenWithNothingWritten) {
    AddDevice();
    struct Case {
        const char* edit;
        const char* text;
        const char* hint;
    };
    // One case per width: one byte ends at 255, two bytes at 65535, four bytes at 4294967295. The
    // negative numbers test the lower end, which is 0 for each of them.
    for (const Case& c : std::vector<Case>{
             {"IDEdit", "300", "Значение должно быть в диапазоне от 0 до 255"},
             {"IDEdit", "-1", "Значение должно быть в диапазоне от 0 до 255"},
             {"ParamsCountEdit", "70000", "Значение должно быть в диапазоне от 0 до 65535"},
             {"TryCountEdit", "-3", "Значение должно быть в диапазоне от 0 до 4294967295"},
         }) {
        SCOPED_TRACE(std::string(c.edit) + " " + c.text);
        ShowDevice();
        // Taken before any typing, so it also covers the description typed next.
        const std::string before = SpBusFormsSaved(Copy());
        // A valid entry beside the refused one. It must stay unwritten too: OK checks the fields
        // before it stores the first of them, so the device is never half changed.
        TypeInto(Edit("DescrEdit"), "Узел");
        TypeInto(Edit(c.edit), c.text);
        ClickButton(*DeviceForm, "OkButton");
        EXPECT_TRUE(DeviceForm->isVisible());
        EXPECT_TRUE(IsMarked(Edit(c.edit), c.hint)) << Edit(c.edit).toolTip().toStdString();
        EXPECT_EQ(SpBusFormsSaved(Copy()), before);
    }
}

// ---- tag ----

TEST_F(SpBusForms, ANewTagShowsTheSystemKindAndItsFirstParameterAndIsNamedAfterIt) {
    // Nothing is chosen by hand in this test: what is checked is the binding that the form itself
    // gives a new tag on opening.
    AddDevice();
    ShowTag();
    EXPECT_EQ(Shown("SpChannelTypeBox"), "Системный канал");
    EXPECT_EQ(Box("SpChannelTypeBox").count(), 4);
    // System channels carry no number, so the box and its caption are hidden together and the
    // tag's channel is 0.
    EXPECT_TRUE(Box("SpChNumBox").isHidden());
    EXPECT_TRUE(FindChild<QWidget>(*TagForm, "SpChNumLabel").isHidden());
    EXPECT_EQ(Shown("SpParamBox"), "0-2 serial - Заводской номер прибора");
    // The first parameter is not an array. Its element box is disabled and the tag's element index
    // is -1, which stands for no element.
    EXPECT_FALSE(Box("IndexBox").isEnabled());
    EXPECT_EQ(Tag().GetName(), "0-2 serial");
    EXPECT_EQ(FindChild<QLineEdit>(*TagForm, "TagNameEdit").text(), "0-2 serial");
    EXPECT_EQ(Tag().FChannelType, spSystem);
    EXPECT_EQ(Tag().FChannel, 0);
    // The entry captioned 0-2 is bound by the negative number -2, so code that takes a parameter
    // number below zero for "none" would lose it.
    EXPECT_EQ(Tag().FParam, -2);
    EXPECT_EQ(Tag().FParamIndex, -1);
    EXPECT_EQ(Tag().GetVarType(), varOleStr);
    EXPECT_EQ(FindChild<QLineEdit>(*TagForm, "PeriodEdit").text(), "1000");
}

TEST_F(SpBusForms, AChannelKindNumbersItsChannelsAndBindsItsFirstParameter) {
    AddDevice();
    ShowTag();
    // One choice runs the whole chain: the number box is filled and stands at 1, the parameter box
    // is filled for the new kind, its first entry is bound, and the new tag is renamed after it.
    ChooseText(Box("SpChannelTypeBox"), "Трубопровод");
    EXPECT_FALSE(Box("SpChNumBox").isHidden());
    EXPECT_EQ(Box("SpChNumBox").count(), 12);
    EXPECT_EQ(Shown("SpChNumBox"), "1");
    EXPECT_EQ(Tag().FChannelType, spPipe);
    EXPECT_EQ(Tag().FChannel, 1);
    EXPECT_EQ(Tag().FParam, 100);
    EXPECT_EQ(Tag().GetName(), "100(Nтруб)");
    // Moves the number away from its first item, so that a needless refill in the next step would
    // be seen as a jump back to 1.
    ChooseText(Box("SpChNumBox"), "3");
    EXPECT_EQ(Tag().FChannel, 3);
    // The same kind again changes nothing, the number included.
    ChooseText(Box("SpChannelTypeBox"), "Трубопровод");
    EXPECT_EQ(Shown("SpChNumBox"), "3");
    EXPECT_EQ(Tag().FChannel, 3);
    // Going back must clear the number as well: a 3 left in the tag would bind a system parameter
    // to a channel that the kind does not have.
    ChooseText(Box("SpChannelTypeBox"), "Системный канал");
    EXPECT_TRUE(Box("SpChNumBox").isHidden());
    EXPECT_EQ(Tag().FChannel, 0);
    EXPECT_EQ(Tag().FParam, -2);
}

TEST_F(SpBusForms, AnArrayParameterOffersItsElementsAndAPlainOneNone) {
    AddDevice();
    ShowTag();
    // Choosing an array parameter binds its first element at once, and the name then comes from
    // the element, 013н00, not from the parameter entry.
    ChooseText(Box("SpParamBox"), "013(Нскод) - Параметр 013");
    EXPECT_TRUE(Box("IndexBox").isEnabled());
    EXPECT_EQ(Shown("IndexBox"), "013н00 - Настройка диагностики прибора, элемент 0");
    EXPECT_EQ(Tag().FParam, 13);
    EXPECT_EQ(Tag().FParamIndex, 0);
    EXPECT_EQ(Tag().GetName(), "013н00");
    // This list runs from 0 without gaps, so item 2 is also element 2. The next test covers lists
    // where the two differ.
    ChooseItem(Box("IndexBox"), 2);
    EXPECT_EQ(Tag().FParamIndex, 2);
    EXPECT_EQ(Tag().GetName(), "013н02");
    // Leaves the array while element 2 is bound. The old elements must go and the index must fall
    // back to -1, or the plain parameter would keep an element of the other one.
    ChooseText(Box("SpParamBox"), "008(Устр) - Параметр 008");
    EXPECT_FALSE(Box("IndexBox").isEnabled());
    EXPECT_EQ(Box("IndexBox").count(), 0);
    EXPECT_EQ(Tag().FParamIndex, -1);
    EXPECT_EQ(Tag().GetName(), "008(Устр)");
}

// Element lists with a gap (0, 1, 3, ...) or starting past 0 (1, 2): an element is chosen and shown by
// its own index, never by its place in the list.
TEST_F(SpBusForms, AnElementIsBoundByItsIndexNotItsPlaceInTheList) {
    AddDevice(dtSPT961);
    ShowTag();
    ChooseText(Box("SpParamBox"), "036 - Параметр 036");
    // The list begins 0, 1, 3, so item 2 is element 3. Storing the item number would bind element
    // 2, which this list lacks.
    ChooseItem(Box("IndexBox"), 2);
    EXPECT_EQ(Shown("IndexBox"), "036н03(PхвВМ) - Параметр 036, элемент 03");
    EXPECT_EQ(Tag().FParamIndex, 3);
    EXPECT_EQ(Tag().GetName(), "036н03(PхвВМ)");
    EXPECT_EQ(Tag().GetVarType(), varDouble);
    // Closes the form before the next one is opened over another tag.
    TagForm.reset();

    TSpBusParamTag stored;
    stored.SetName("Давление");
    stored.FParam = 36;
    stored.FParamIndex = 4;
    // Binding first gives the form a tag that matches the catalogue. The other direction is tested
    // here: from the stored index 4 to the item that shows it.
    ASSERT_TRUE(Device->BindTag(stored));
    ShowTag(&stored);
    EXPECT_EQ(Shown("IndexBox"), "036н04(PхвНМ) - Параметр 036, элемент 04");
    EXPECT_EQ(Tag().FParamIndex, 4);
    TagForm.reset();

    AddKindDevice(dtSPG761_1, "СПГ");
    ShowTag();
    ChooseText(Box("SpChannelTypeBox"), "Трубопровод");
    ChooseText(Box("SpParamBox"), "126 - Параметр 126");
    // Three numbers differ here: the item is 0, the name says н00, and the element's own index is
    // 1. The tag must take the last.
    EXPECT_EQ(Shown("IndexBox"), "126н00(НзД1) - Параметр 126, элемент 01");
    EXPECT_EQ(Tag().FParamIndex, 1);
    EXPECT_EQ(Tag().GetName(), "126н00(НзД1)");
}

TEST_F(SpBusForms, AStoredTagKeepsItsNameAndShowsItsBinding) {
    AddDevice();
    TSpBusParamTag stored;
    stored.SetName("Температура");
    // The test sets channel and parameter but no kind; after BindTag the form shows the pipe kind
    // for parameter 156.
    stored.FChannel = 2;
    stored.FParam = 156;
    ASSERT_TRUE(Device->BindTag(stored));
    ShowTag(&stored);
    EXPECT_EQ(Shown("SpChannelTypeBox"), "Трубопровод");
    EXPECT_EQ(Shown("SpChNumBox"), "2");
    EXPECT_EQ(Shown("SpParamBox"), "156(T) - Параметр 156");
    // Filling the boxes must not count as a choice: a new tag is named after its entry, while a
    // stored one keeps the name it was given.
    EXPECT_EQ(Tag().GetName(), "Температура");
    EXPECT_EQ(Tag().GetVarType(), varDouble);
}

// Left open by the catalogue's contract: a stored element the catalogue does not have. (A listed kind
// without parameters is guarded the same way, but no model's catalogue has one.)
TEST_F(SpBusForms, AnUnknownElementShowsNoElementAndLeavesTheTagAsItWas) {
    // BindTag is left out on purpose here, as the catalogue has no element 999. The integer type
    // is set by hand, so a silent rebinding would show as a changed type.
    AddDevice();
    TSpBusParamTag stored;
    stored.SetName("Диагностика");
    stored.FParam = 13;
    stored.FParamIndex = 999;
    stored.SetVarType(varInteger);
    ShowTag(&stored);
    EXPECT_EQ(Shown("SpParamBox"), "013(Нскод) - Параметр 013");
    // No item is selected. Falling back to the first element would look harmless, but it would
    // bind the tag to element 0 as soon as the form was opened.
    EXPECT_EQ(Box("IndexBox").currentIndex(), -1);
    EXPECT_EQ(Tag().FParamIndex, 999);
    EXPECT_EQ(Tag().GetVarType(), varInteger);
    EXPECT_EQ(Tag().GetName(), "Диагностика");
}

TEST_F(SpBusForms, PollingOnceLocksThePeriodsUnlessReadOnlyLocksEverything) {
    AddDevice();
    ShowTag();
    auto& period = FindChild<QLineEdit>(*TagForm, "PeriodEdit");
    // A refused period is marked and the tag keeps its 1000.
    TypeInto(period, "x");
    EXPECT_FALSE(test::IsUnmarked(period));
    EXPECT_EQ(Tag().GetPeriod(0), 1000u);
    test::Toggle(FindChild<QCheckBox>(*TagForm, "PollOnceCheckBox"));
    EXPECT_TRUE(Tag().FPollOnce);
    // A tag polled once has no use for a period, so the edit is locked along with the flag and
    // freed when the flag is taken back.
    EXPECT_FALSE(period.isEnabled());
    test::Toggle(FindChild<QCheckBox>(*TagForm, "PollOnceCheckBox"));
    EXPECT_TRUE(period.isEnabled());

    // Opened anew as read-only. Polling once is not set on this new tag, so the locked period
    // below comes from read-only alone.
    ShowTag(nullptr, true);
    for (const char* box : {"SpChannelTypeBox", "SpParamBox", "IndexBox"})
        EXPECT_FALSE(Box(box).isEnabled()) << box;
    EXPECT_FALSE(FindChild<QLineEdit>(*TagForm, "PeriodEdit").isEnabled());
}

// ---- in a run ----

// An SPT961 mod. 1,2 and a tag on its first system parameter, both made in their forms, read the
// simulator's value.
TEST_F(SpBusForms, ADeviceAndATagMadeInTheFormsReadTheSimulator) {
    // The simulator ends by itself after 120 seconds, so a hanging test does not leave it running.
    // An empty path means that it did not start, and its output then gives the cause.
    test::TPtySim sim(ORVIK_SPBUS_SIM, "spbus-sim", {"--seconds", "120"});
    ASSERT_FALSE(sim.Path().empty()) << sim.Output();
    test::AddSimLine(Run, "Линия SPbus", sim.Path());

    // The steps are queued before the forms are opened, because a modal form does not return to
    // the test until it is closed. Each step is handed the form it works on.
    test::TModalDriver driver;
    driver.Then([](QWidget& modal) {
        TypeInto(FindChild<QLineEdit>(modal, "DeviceNameEdit"), "SPT");
        TypeInto(FindChild<QLineEdit>(modal, "IDEdit"), "3");
        ChooseText(FindChild<QComboBox>(modal, "SelfAddressBox"), SpBusFormsUnused);
        test::ChooseChannel(modal, "Линия SPbus");
        ClickButton(modal, "OkButton");
    });
    const test::TMadeDevice made = test::AddDeviceThroughForm(Run, dtSPT961_1);
    ASSERT_TRUE(made.Device);

    // OK without any edit: the tag is stored with the binding the form chose by itself, the first
    // system parameter.
    driver.Then([](QWidget& modal) { ClickButton(modal, "OkButton"); });
    TTag* tag = test::AddTagThroughForm(*made.Device, made.Group);
    ASSERT_TRUE(tag);
    // Good quality is awaited before the value is read; until then the tag has no answer of the
    // simulator to show.
    ASSERT_TRUE(test::StartsAndReadsGood(Run, *tag)) << sim.Output();
    EXPECT_EQ(tag->GetName(), "0-2 serial");
    EXPECT_EQ(tag->GetValue().AsString(), "0123456");
}

TEST_F(SpBusForms, EveryBoundControlIsStoredByItsKeyAndARefusedPeriodKeepsItsSetting) {
    AddDevice();
    auto owned = std::make_unique<TSpBusParamTag>();
    owned->SetName("T");
    owned->SetGroup(Group);
    owned->SetOwner(Device);
    // The reference is taken before release() empties the pointer. It stays usable because the
    // device holds the tag from then on.
    TTag& tag = *owned;
    Device->AddTag(owned.release());
    ShowTag(&dynamic_cast<TSpBusParamTag&>(tag));
    test::ExpectRefusedNumbersMarkAndKeep(dynamic_cast<TTableTagForm&>(*TagForm), 2);
    TagForm.reset();
    // Name, description, both periods and both flags.
    test::ExpectEveryBoundControlStored(*Device, Group, tag, 6);
}

}  // namespace orvik
