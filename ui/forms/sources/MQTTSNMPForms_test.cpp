// The MQTT and SNMP forms offscreen: the MQTT device's broker binding reaching its tags, the MQTT
// tag's data types, default value and access; the SNMP device's numbers on OK and its channels, the
// SNMP tag's OID, types, decodings and periods; and both kinds made in their forms and run against a
// real mosquitto and a real snmpd.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QTabWidget>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "channels/EthernetChannel.h"
#include "channels/SNMPChannel.h"
#include "core/AppStateUnit.h"
#include "core/Config.h"
#include "core/DevicesUnit.h"
#include "core/GroupUnit.h"
#include "foundation/OPCQuality.h"
#include "foundation/XmlUnit.h"
#include "servers/MQTTDevice.h"
#include "sources/SNMPUnit.h"
#include "tests/support/InProcessRun.h"
#include "tests/support/Mosquitto.h"
#include "tests/support/Snmpd.h"
#include "tests/support/TestSupport.h"
#include "ui/base/testing/ModalDriver.h"
#include "ui/forms/sources/MQTTFormsUnit.h"
#include "ui/forms/sources/MQTTSNMPFormTables.h"
#include "ui/forms/sources/SNMPFormsUnit.h"
#include "ui/forms/testing/BoundPanelDriver.h"
#include "ui/forms/testing/FormTesting.h"
#include "ui/main/dialogs/ChannelsFormUnit.h"

namespace orvik {

namespace {
using namespace std::chrono_literals;
using test::ChooseItem;
using test::ClickButton;
using test::FindChild;
using test::IsMarked;
using test::IsUnmarked;
using test::ItemsOf;
using test::ShownText;
using test::TypeInto;

// Drives the real device, tag and channel forms by their control names and then reads the edited
// objects. Two styles are used: a form built and shown directly, so its state can be read after
// each action, and a modal run, where the steps are queued in a driver before the call that
// blocks. The fixture's helpers put devices, groups and tags into one configuration per test,
// which the forms use for their broker and channel lists. The two longest tests go on to start the
// application and wait for values from a live broker or agent.
constexpr const char* OnlyPositive = "Допустимо только положительное число";

// Shared fixture for both kinds of device; the two aliases below it only give the tests separate
// names. GoogleTest builds a new fixture object for each test, so the configuration in Run does
// not carry devices, brokers or channels over from one test to the next.
class MQTTSNMPForms : public ::testing::Test {
protected:
    // Both sets of forms are registered before a test body runs, since the tests ask for forms by
    // device type alone.
    MQTTSNMPForms() {
        RegisterMQTTForms();
        RegisterSNMPForms();
        // No OPC UA server here: tests run side by side.
        Run.Config.GetOPCUAServers().Clear();
    }
    // A device of the type in the configuration, with group "G" and count tags of its own kind.
    TDevice& AddDevice(TDeviceType type, const char* name, int count = 0) {
        // Builds the device completely, group first and tags after, and only then hands it to the
        // configuration. With a count of 3 the tags are named T0, T1 and T2.
        auto device = CreateDevice(type);
        device->SetName(name);
        auto group = std::make_unique<TGroup>(true);
        group->SetName("G");
        // The plain pointer is taken before the group moves into the device, because each tag
        // below still has to be pointed at it.
        TGroup* g = group.get();
        device->GetGroups().Add(std::move(group));
        for (int i = 0; i < count; ++i) {
            std::unique_ptr<TTag> tag = device->CreateTag();
            tag->SetName("T" + std::to_string(i));
            tag->SetGroup(g);
            // The release gives the tag up to the device, so nothing here may delete it
            // afterwards.
            device->AddTag(tag.release());
        }
        // Moving the unique_ptr does not move the device itself, so this reference stays good for
        // as long as the configuration keeps the device.
        TDevice& added = *device;
        Run.Config.GetDevices().Add(std::move(device));
        // The names are refreshed only once the device has joined the configuration; MakeTag does
        // the same after it adds a tag.
        Run.Config.GetDevices().UpdateTagsNames();
        return added;
    }
    // The tag form of the device on a copy of tag, shown.
    static std::unique_ptr<TTagForm> ShowTag(TDevice& device, const TTag& tag, bool readOnly = false) {
        std::string error;
        // The form holds a tag of its own. The settings of the given tag are copied into it, so a
        // test reads its edits from form->GetTag() and can pass a temporary tag here.
        std::unique_ptr<TTagForm> form = TTagForm::CreateTagFormOn(
            nullptr, device, device.GetGroups().GetItem(0), nullptr, readOnly, error);
        // The copy comes before show(), so the controls come up with the settings of the given tag
        // and not those of a blank one.
        form->GetTag().Assign(tag);
        form->show();
        return form;
    }
    // A new tag of the device made in its form by the steps, which end with OK; added to group "G".
    TTag* MakeTag(TDevice& device, const std::function<void(QWidget&)>& steps) {
        // The steps have to be queued before ShowTagForm: that call is modal and returns only when
        // a step has closed the form.
        test::TModalDriver driver;
        driver.Then(steps);
        std::unique_ptr<TTag> created;
        TGroup* group = device.GetGroups().GetItem(0);
        // A fatal ASSERT cannot be used in a function that returns a value, so a failure is
        // recorded here and the null check below ends the helper. Callers assert on the returned
        // pointer.
        EXPECT_TRUE(TTagForm::ShowTagForm(nullptr, device, group, nullptr, false, &created));
        if (!created) return nullptr;
        created->SetGroup(group);
        // The pointer is read before release() empties the unique_ptr; the caller uses it while
        // the device keeps the tag.
        TTag* tag = created.get();
        device.AddTag(created.release());
        Run.Config.GetDevices().UpdateTagsNames();
        return tag;
    }
    // The settings page, where the tag form's own controls stand (the MQTT page has a
    // DataFormatBox of its own).
    static QWidget& Settings(const QWidget& form) { return FindChild<QWidget>(form, "SettingsSheet"); }
    template <class W>
    static W& On(const QWidget& form, const char* name) {
        // Searching from the settings page and not from the form keeps a control of the same name
        // on another page from being returned.
        return FindChild<W>(Settings(form), name);
    }

    // Holds the configuration that the helpers fill and that the tests save, load and start.
    test::TInProcessRun Run;
};

using MQTTDeviceForms = MQTTSNMPForms;
using SNMPForms = MQTTSNMPForms;

// The cast is to a reference, so a form holding another kind of tag throws std::bad_cast and fails
// the test at once. The result can be changed even though the form is const.
TMQTTDeviceTag& MQTTTag(const TTagForm& form) {
    return dynamic_cast<TMQTTDeviceTag&>(form.GetTag());
}
// Throws in the same way as MQTTTag when the form does not hold an SNMP tag.
TSNMPTag& SNMPTag(const TTagForm& form) {
    return dynamic_cast<TSNMPTag&>(form.GetTag());
}
}  // namespace

// ---- the MQTT device ----

TEST_F(MQTTDeviceForms, TheBrokerChoiceReachesTheDeviceAndEachOfItsTagsAndTheRestIsWrittenAtOnce) {
    TMQTTBroker* b1 = Run.AddBroker(1883);
    auto b2 = std::make_unique<TMQTTBroker>();
    b2->FName = "B2";
    // Kept before the broker moves into the configuration, because its number is the expected
    // value further down.
    TMQTTBroker* second = b2.get();
    Run.Config.GetMQTTBrokers().AddBroker(std::move(b2));
    TDevice& source = AddDevice(dtMQTT, "M", 3);
    // The source is bound to the first broker by name and by number, so the form has a choice to
    // show and both parts can be seen to change.
    source.FMQTTBroker = "B1";
    dynamic_cast<TMQTTDevice&>(source).SetMQTTBrokerGuid(b1->GetUniqueNumber());

    std::unique_ptr<TDeviceForm> form = TDeviceForm::CreateDeviceForm(nullptr, dtMQTT, false);
    TDevice& device = *form->GetDevice();
    // The form edits its own device. The source, tags included, is copied into it before the form
    // is shown.
    device.Assign(source);
    form->show();
    EXPECT_EQ(form->windowTitle().toStdString(), "Настройка MQTT");
    // One page: no channel panel, no MQTT page.
    EXPECT_EQ(FindChild<QTabWidget>(*form, "PageControl1").count(), 1);
    auto& brokers = FindChild<QComboBox>(*form, "MQTTBrokersBox");
    // Item 0 stands for no broker, so a broker's item is one more than its place in the
    // configuration: B2, the second, is item 2.
    EXPECT_EQ(ItemsOf(brokers), (std::vector<std::string>{"Не выбран", "B1", "B2"}));
    EXPECT_EQ(ShownText(brokers), "B1");
    // tagGuids is true for a device without tags, so the three copied tags must be there for its
    // checks to mean anything.
    ASSERT_EQ(device.GetTags().GetCount(), 3u);
    // True when every tag of the form's device carries the given broker number.
    auto tagGuids = [&](const TGuid& guid) {
        for (std::size_t i = 0; i < device.GetTags().GetCount(); ++i)
            if (device.GetTags().GetItem(static_cast<long>(i))->MQTT().FMQTTBrokerGuid != guid) return false;
        return true;
    };

    // OK is never pressed in this test: the name, the number and the tags must change as soon as
    // the item is chosen.
    ChooseItem(brokers, 2);
    EXPECT_EQ(device.FMQTTBroker, "B2");
    EXPECT_EQ(device.FMQTTBrokerGuid, second->GetUniqueNumber());
    EXPECT_TRUE(tagGuids(second->GetUniqueNumber()));
    // Choosing no broker has to clear the old binding everywhere: the name becomes empty and the
    // number null, in the device and in its tags.
    ChooseItem(brokers, 0);
    EXPECT_EQ(device.FMQTTBroker, "");
    EXPECT_TRUE(device.FMQTTBrokerGuid.IsNull());
    EXPECT_TRUE(tagGuids(TGuid{}));

    test::Toggle(FindChild<QCheckBox>(*form, "AutoConfigCheckBox"));
    EXPECT_TRUE(device.FMQTTAutoConfig);
    // Confirms the starting rule, so that the click on the hash button below is a real change.
    EXPECT_TRUE(FindChild<QRadioButton>(*form, "ManualButton").isChecked());
    test::Toggle(FindChild<QRadioButton>(*form, "HashSummButton"));
    EXPECT_EQ(device.FMQTTNaming, TMQTTNamingRule::mqttNameHash);
    TypeInto(FindChild<QLineEdit>(*form, "DescrEdit"), "Датчики");
    EXPECT_EQ(device.GetDescription(), "Датчики");
}

TEST_F(MQTTDeviceForms, AGuidNamingNoBrokerShowsNotChosenAndIsKeptUntilAChoice) {
    TMQTTBroker* b1 = Run.AddBroker(1883);
    // A freshly created number, so B1, the only broker configured, cannot have it. The stored name
    // matches no broker either.
    const TGuid gone = TGuid::Create();
    TDeviceFormCall call;
    TDevice& source = AddDevice(dtMQTT, "M", 1);
    source.FMQTTBroker = "Старый";
    dynamic_cast<TMQTTDevice&>(source).SetMQTTBrokerGuid(gone);
    call.Source = &source;
    // The first pass presses OK without touching the list, and the second chooses B1 first. Both
    // must open showing that nothing is chosen.
    for (bool choose : {false, true}) {
        SCOPED_TRACE(choose);
        test::TModalDriver driver;
        driver.Then([&](QWidget& modal) {
            auto& brokers = FindChild<QComboBox>(modal, "MQTTBrokersBox");
            EXPECT_EQ(ShownText(brokers), "Не выбран");
            // Item 1 is B1, since item 0 is the entry for no broker.
            if (choose) ChooseItem(brokers, 1);
            ClickButton(modal, "OkButton");
        });
        // Blocks until the queued step presses OK. The edited device comes back in the outcome,
        // and the checks read that one, not the source.
        TDeviceFormOutcome outcome = RunDeviceForm(nullptr, dtMQTT, call);
        ASSERT_EQ(outcome.End, TDeviceFormEnd::Accepted);
        TDevice& edited = *outcome.Device;
        // An unmatched number survives an untouched OK, so a binding to an absent broker is not
        // lost just by opening the form. The name and the tag's copy follow the same rule.
        const TGuid expected = choose ? b1->GetUniqueNumber() : gone;
        EXPECT_EQ(edited.FMQTTBrokerGuid, expected);
        EXPECT_EQ(edited.FMQTTBroker, choose ? "B1" : "Старый");
        EXPECT_EQ(edited.GetTags().GetItem(0)->MQTT().FMQTTBrokerGuid, expected);
    }
}

// ---- the MQTT tag ----

// To or from a text or a flag (or a text that is no number) the old default is dropped, and the
// switched-on default becomes what the controls then show: the empty text, false or 0 of the type.
TEST_F(MQTTDeviceForms, ADataTypeChangeConvertsANumericDefaultAndDropsItToOrFromTextOrFlagForTheOneShown) {
    TDevice& device = AddDevice(dtMQTT, "M");
    struct Case {
        TVarType from;
        const char* typed;  // the default as typed; none: the flag box's "True"
        int item;
        TVariant expected;
        const char* shown;  // the edit's text, or the flag box's item
        bool flag;
    };
    // Items 0, 1, 3 and 5 are the flag, the 64-bit integer, the floating number and the text. From
    // a floating "2.5", item 1 gives 2, item 5 the empty text and item 0 false.
    for (const Case& c : {Case{varDouble, "2.5", 1, TVariant(std::int64_t{2}), "2", false},
                          Case{varDouble, "2.5", 5, TVariant(std::string()), "", false},
                          Case{varDouble, "2.5", 0, TVariant(false), "False", true},
                          Case{varBoolean, nullptr, 3, TVariant(0.0), "0", false},
                          Case{varDouble, "abc", 1, TVariant(std::int64_t{0}), "0", false}}) {
        SCOPED_TRACE(std::string(c.typed ? c.typed : "True") + " to " + MQTTDataTypes[c.item].Caption);
        TMQTTDeviceTag tag;
        tag.SetVarType(c.from);
        std::unique_ptr<TTagForm> form = ShowTag(device, tag);
        // The default's control is visible only while this box is ticked, so the tick has to come
        // before the value is entered.
        test::Toggle(On<QCheckBox>(*form, "EnableDefaultValueBox"));
        if (c.typed)
            TypeInto(On<QLineEdit>(*form, "DefaultValueEdit"), c.typed);
        else
            ChooseItem(On<QComboBox>(*form, "DefaultValueBox"), 1);
        // The conversion happens on this change of item. The tag is read right after it, with no
        // OK between.
        ChooseItem(On<QComboBox>(*form, "DataFormatBox"), c.item);
        EXPECT_EQ(MQTTTag(*form).GetVarType(), MQTTDataTypes[c.item].Type);
        // The conversion rule alone would leave Null for a dropped default. Because the default is
        // switched on, the tag must hold the value the control now shows.
        EXPECT_EQ(MQTTTag(*form).FDefaultValue, c.expected);
        auto& edit = On<QLineEdit>(*form, "DefaultValueEdit");
        auto& box = On<QComboBox>(*form, "DefaultValueBox");
        // The edit and the list share one role, and just one of them may be visible: the list for
        // a flag, the edit for the other types.
        EXPECT_EQ(edit.isVisible(), !c.flag);
        EXPECT_EQ(box.isVisible(), c.flag);
        EXPECT_EQ(c.flag ? ShownText(box) : ShownText(edit), c.shown);
    }
}

// A date that no calendar has, refused at OK, holds only OK: Esc, or the close box, then ends the form
// as Cancel.
TEST_F(MQTTDeviceForms, EscOrTheCloseBoxAfterARefusedDefaultDateEndsTheFormAsCancel) {
    TDevice& device = AddDevice(dtMQTT, "M");
    // Each way out gets a new form, because the first one ends the form it is tried on.
    for (const bool closeBox : {false, true}) {
        SCOPED_TRACE(closeBox ? "the close box" : "Esc");
        TMQTTDeviceTag tag;
        tag.SetName("T");
        tag.SetVarType(varDate);
        std::unique_ptr<TTagForm> form = ShowTag(device, tag);
        test::Toggle(On<QCheckBox>(*form, "EnableDefaultValueBox"));
        // The text has the shape of a date, but February has no day 31, so the refusal has to come
        // from the calendar check.
        TypeInto(On<QLineEdit>(*form, "DefaultValueEdit"), "31.02.2026");
        ClickButton(*form, "OkButton");
        // If OK had closed the form, there would be nothing left to cancel and the checks below
        // would prove nothing.
        ASSERT_TRUE(form->isVisible()) << "the date was taken";
        EXPECT_FALSE(IsUnmarked(On<QLineEdit>(*form, "DefaultValueEdit")));
        if (closeBox)
            form->close();
        else
            QTest::keyClick(form.get(), Qt::Key_Escape);
        EXPECT_FALSE(form->isVisible());
        // The refused OK must leave no trace in the result: a caller has to see a cancelled form,
        // not an accepted one.
        EXPECT_EQ(form->result(), QDialog::Rejected);
    }
}

// A typed default that is no value of the tag's type would stop the run's start: OK refuses it,
// marks the edit with the conversion's reason and keeps the form open; typing clears the mark and
// the value first shown passes. A type the list lacks is checked as the tag's own.
TEST_F(MQTTDeviceForms, ATypedDefaultThatIsNoValueOfTheTypeIsRefusedAtOkWithTheReason) {
    TDevice& device = AddDevice(dtMQTT, "M");
    struct Case {
        TVarType type;
        const char* typed;
        const char* reason;  // none: accepted
    };
    // The refusals cover text that is no number, a fraction for an integer, and values past a
    // limit: -1 is below 0 for the unsigned type, and 3000000000 is above 2147483647. varInteger
    // is the type the list lacks, so its case shows that the range comes from the tag and not from
    // the item shown.
    for (const Case& c :
         {Case{varInt64, "abc", "значение \"abc\" — не число"},
          Case{varInt64, "2.5", "дробное значение 2.5 для целого типа"},
          Case{varUInt64, "-1", "значение -1 вне диапазона от 0 до 18446744073709551615"},
          Case{varDouble, "x1", "значение \"x1\" — не число"},
          Case{varDate, "abc", "значение \"abc\" — не дата и время"},
          Case{varInteger, "3000000000", "значение 3000000000 вне диапазона от -2147483648 до 2147483647"},
          Case{varInt64, "-7", nullptr}, Case{varDouble, "2.5", nullptr}, Case{varOleStr, "abc", nullptr}}) {
        SCOPED_TRACE(std::string(VarTypeAsText(c.type)) + " " + c.typed);
        TMQTTDeviceTag tag;
        tag.SetName("T");
        tag.SetVarType(c.type);
        std::unique_ptr<TTagForm> form = ShowTag(device, tag);
        test::Toggle(On<QCheckBox>(*form, "EnableDefaultValueBox"));
        auto& edit = On<QLineEdit>(*form, "DefaultValueEdit");
        // The text the form offers by itself is remembered here and typed back later as a value
        // that must pass.
        const std::string shown = ShownText(edit);
        TypeInto(edit, c.typed);
        // Typing alone does not mark the edit; the value is judged when OK is pressed.
        EXPECT_TRUE(IsUnmarked(edit));
        ClickButton(*form, "OkButton");
        if (!c.reason) {
            EXPECT_FALSE(form->isVisible());
            // An accepted default is compared as text, so "-7" stored as a number must read back
            // exactly as it was typed.
            EXPECT_EQ(VarToStr(MQTTTag(*form).FDefaultValue), c.typed);
            continue;
        }
        EXPECT_TRUE(form->isVisible());
        EXPECT_TRUE(IsMarked(edit, c.reason));
        // Typing the first value back must clear the mark at once, before OK is tried again.
        TypeInto(edit, shown.c_str());
        EXPECT_TRUE(IsUnmarked(edit));
        ClickButton(*form, "OkButton");
        EXPECT_FALSE(form->isVisible());
        // Refusing and then accepting must not change the type, which matters for varInteger, as
        // the list shows another type for it.
        EXPECT_EQ(MQTTTag(*form).GetVarType(), c.type);
    }

    // A flag's stored default that is no flag is marked on the list that shows it, until an item is
    // chosen.
    TMQTTDeviceTag flag;
    flag.SetName("T");
    flag.SetVarType(varBoolean);
    // The default is set directly on the tag, because the list offers only its own items and could
    // not produce "abc".
    flag.FEnableDefault = true;
    flag.FDefaultValue = TVariant(std::string("abc"));
    std::unique_ptr<TTagForm> form = ShowTag(device, flag);
    auto& box = On<QComboBox>(*form, "DefaultValueBox");
    // The list has not been touched, so the refusal must come from the stored "abc" and not from
    // the item the list happens to show.
    ClickButton(*form, "OkButton");
    EXPECT_TRUE(form->isVisible());
    EXPECT_TRUE(
        IsMarked(box,
                 "значение \"abc\" — не логическое значение (принимаются 1 и 0, true и false, yes и no, "
                 "on и off, да и нет)"));
    // Item 0 is False. Choosing it replaces the stored text with a real flag, which is why the
    // mark goes and the next OK passes.
    ChooseItem(box, 0);
    EXPECT_TRUE(IsUnmarked(box));
    ClickButton(*form, "OkButton");
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(MQTTTag(*form).FDefaultValue, TVariant(false));
}

TEST_F(MQTTDeviceForms, AccessSetsTheDirectionsAndWriteOnlyDropsTheDefault) {
    TDevice& device = AddDevice(dtMQTT, "M");
    TMQTTDeviceTag tag;
    tag.SetVarType(varInt64);
    tag.FEnableDefault = true;
    tag.FDefaultValue = TVariant(std::int64_t{5});
    std::unique_ptr<TTagForm> form = ShowTag(device, tag);
    auto& enable = On<QCheckBox>(*form, "EnableDefaultValueBox");
    // The default has to be on at the start, or the first case could not show that it gets
    // switched off.
    ASSERT_TRUE(enable.isChecked());
    EXPECT_EQ(ShownText(On<QLineEdit>(*form, "DefaultValueEdit")), "5");
    struct Case {
        int item;
        bool subscribe, publish, defaultOn;
    };
    // The cases run in order on one form. Item 2, write only, comes first and drops the default;
    // the two readable choices after it must leave it off, so going back does not restore the 5.
    for (const Case& c :
         {Case{2, false, true, false}, Case{1, true, false, false}, Case{0, true, true, false}}) {
        SCOPED_TRACE(TagAccessItems[c.item].Caption);
        ChooseItem(On<QComboBox>(*form, "AccessComboBox"), c.item);
        const TMQTTDeviceTag& edited = MQTTTag(*form);
        EXPECT_EQ(edited.GetAccessType(), TagAccessItems[c.item].Access);
        EXPECT_EQ(edited.MQTT().FMQTTSubscribe, c.subscribe);
        EXPECT_EQ(edited.MQTT().FMQTTPublish, c.publish);
        EXPECT_EQ(edited.FEnableDefault, c.defaultOn);
        EXPECT_EQ(enable.isChecked(), c.defaultOn);
        // The box is locked only while the tag is write only. With items 1 and 0 it can be ticked
        // again, but stays unticked until someone does so.
        EXPECT_EQ(enable.isEnabled(), c.item != 2);
        EXPECT_FALSE(On<QLineEdit>(*form, "DefaultValueEdit").isVisible());
        // The MQTT page shows the directions the access gave.
        EXPECT_EQ(FindChild<QCheckBox>(*form, "MQTTSubscribeCheckBox").isChecked(), c.subscribe);
        EXPECT_EQ(FindChild<QCheckBox>(*form, "MQTTPublishCheckBox").isChecked(), c.publish);
    }
}

TEST_F(MQTTDeviceForms, ATypeTheListLacksShowsStringAndIsKeptAndReadOnlyLocksThePage) {
    TDevice& device = AddDevice(dtMQTT, "M");
    TMQTTDeviceTag tag;
    tag.SetName("T");
    // varInteger is not among the listed types, so the box falls back to its text item while the
    // tag keeps its own type.
    tag.SetVarType(varInteger);
    for (bool readOnly : {false, true}) {
        SCOPED_TRACE(readOnly);
        std::unique_ptr<TTagForm> form = ShowTag(device, tag, readOnly);
        EXPECT_EQ(ShownText(On<QComboBox>(*form, "DataFormatBox")), "String");
        EXPECT_EQ(ShownText(On<QLineEdit>(*form, "TagNameEdit")), "T");
        EXPECT_EQ(FindChild<QPushButton>(*form, "OkButton").isEnabled(), !readOnly);
        // OK is looked for in the whole form, but these four controls are on the settings page,
        // where the name DataFormatBox is not ambiguous.
        for (const char* name : {"TagNameEdit", "DataFormatBox", "AccessComboBox", "EnableDefaultValueBox"})
            EXPECT_EQ(On<QWidget>(*form, name).isEnabled(), !readOnly) << name;
        // The read-only form has its OK locked, so there is nothing to press; the form is
        // destroyed at the end of the pass.
        if (readOnly) continue;
        ClickButton(*form, "OkButton");
        EXPECT_FALSE(form->isVisible());
        // An OK with the list untouched must not write the shown text type over the real one.
        EXPECT_EQ(MQTTTag(*form).GetVarType(), varInteger);
    }
}

// Ticking the default of a tag of each type shows a value without typing one; OK keeps that value as
// the default, the file holds it, and a load and a start give it to the tag.
TEST_F(MQTTDeviceForms, ATickedDefaultIsTheValueShownSavedLoadedAndTakenAtTheStart) {
    TDevice& device = AddDevice(dtMQTT, "M");
    // Sized in advance so that each modal step can store its text under the item's index. The
    // texts are compared later with the file and with the running tags.
    std::vector<std::string> shown(MQTTDataTypes.size());
    for (std::size_t item = 0; item < MQTTDataTypes.size(); ++item) {
        SCOPED_TRACE(MQTTDataTypes[item].Caption);
        // The lambda may capture by reference, because the steps run inside MakeTag, before the
        // captured variables go out of scope.
        TTag* tag = MakeTag(device, [&](QWidget& modal) {
            QWidget& page = Settings(modal);
            TypeInto(FindChild<QLineEdit>(page, "TagNameEdit"), ("T" + std::to_string(item)).c_str());
            // The type is chosen before the default is ticked, so the value that appears belongs
            // to that type.
            ChooseItem(FindChild<QComboBox>(page, "DataFormatBox"), static_cast<int>(item));
            test::Toggle(FindChild<QCheckBox>(page, "EnableDefaultValueBox"));
            const bool flag = MQTTDataTypes[item].Type == varBoolean;
            shown[item] = flag ? ShownText(FindChild<QComboBox>(page, "DefaultValueBox"))
                               : ShownText(FindChild<QLineEdit>(page, "DefaultValueEdit"));
            ClickButton(modal, "OkButton");
        });
        ASSERT_NE(tag, nullptr);
    }
    // Item 4 is compared with itself because its text is not fixed here; the next line asks only
    // that it is not empty. The other five must match exactly, from "False" to the empty text.
    EXPECT_EQ(shown, (std::vector<std::string>{"False", "0", "0", "0", shown[4], ""}));
    EXPECT_FALSE(shown[4].empty());

    const std::string path = test::TempRoot() + "/defaults.cfx";
    ASSERT_TRUE(Run.Config.SaveConfig(path));
    // The saved file is read as plain XML first, so an error in writing cannot be hidden by a
    // matching error in loading.
    TXmlDocument saved;
    LoadXmlDocument(saved, path);
    for (std::size_t item = 0; item < MQTTDataTypes.size(); ++item) {
        SCOPED_TRACE(MQTTDataTypes[item].Caption);
        // The tags were named T0 to T5 after their items, so the name alone finds the right
        // element.
        const TXmlNode element =
            saved.select_node(("//tag[@name='T" + std::to_string(item) + "']").c_str()).node();
        ASSERT_TRUE(element);
        EXPECT_STREQ(element.attribute("endef").value(), "True");
        // The attribute itself must exist. For the text item its value is empty, and a missing
        // attribute would read as the same empty text.
        ASSERT_TRUE(element.attribute("defval"));
        EXPECT_EQ(std::string(element.attribute("defval").value()), shown[item]);
    }

    // From here on only objects from the loaded configuration are used; the device and tags made
    // above belong to the state before the load.
    ASSERT_TRUE(Run.Config.LoadConfig(path));
    AppState().StartSequence(false);
    // The search gives an index, negative when nothing is found, so it is checked before it is
    // cast to an unsigned type.
    const long at = Run.Config.GetDevices().FindDeviceByFullName("M");
    ASSERT_GE(at, 0);
    TDevice& loaded = *Run.Config.GetDevices().GetDevice(static_cast<std::size_t>(at));
    for (std::size_t item = 0; item < MQTTDataTypes.size(); ++item) {
        SCOPED_TRACE(MQTTDataTypes[item].Caption);
        TTag* tag = nullptr;
        // The loaded tags are matched by name, so the test does not depend on their order in the
        // device.
        for (std::size_t i = 0; i < loaded.GetTags().GetCount(); ++i)
            if (loaded.GetTags().GetItem(static_cast<long>(i))->GetName() == "T" + std::to_string(item))
                tag = loaded.GetTags().GetItem(static_cast<long>(i));
        ASSERT_NE(tag, nullptr);
        const TVariant value = tag->GetValue();
        // Even the text item must give an empty string and not Null: a Null would mean that the
        // default was never taken.
        ASSERT_FALSE(value.IsNull());
        EXPECT_EQ(value.Type(), MQTTDataTypes[item].Type);
        EXPECT_EQ(VarToStr(value), shown[item]);
    }
}

// A device bound to the broker with the full path naming, and a Float tag read from "M/G/T" that
// starts from its default.
TEST_F(MQTTDeviceForms, AnMQTTDeviceMadeInItsFormsStartsFromTheDefaultThenTakesTheBrokersValue) {
    test::TMosquitto mosq;
    // The broker has to be running before its port is read and put into the configuration.
    mosq.Start();
    Run.AddBroker(mosq.GetPort());
    test::TModalDriver driver;
    driver.Then([](QWidget& modal) {
        TypeInto(FindChild<QLineEdit>(modal, "DeviceNameEdit"), "M");
        // Item 1 is the only configured broker. This choice and the full path naming below are
        // what the tag's topic is later built from.
        ChooseItem(FindChild<QComboBox>(modal, "MQTTBrokersBox"), 1);
        test::Toggle(FindChild<QRadioButton>(modal, "FullPathButton"));
        ClickButton(modal, "OkButton");
    });
    TDeviceFormOutcome outcome = RunDeviceForm(nullptr, dtMQTT, TDeviceFormCall{});
    ASSERT_EQ(outcome.End, TDeviceFormEnd::Accepted);
    // The reference is taken before outcome.Device is moved into the configuration, which empties
    // the pointer but not the device.
    TDevice& device = *outcome.Device;
    // MakeTag puts its tag into the device's first group, so the group has to be there before it
    // is called.
    auto group = std::make_unique<TGroup>(true);
    group->SetName("G");
    device.GetGroups().Add(std::move(group));
    Run.Config.GetDevices().Add(std::move(outcome.Device));

    // Item 3 is the floating type and access item 1 subscribes without publishing, so the tag only
    // takes values from the broker.
    TTag* tag = MakeTag(device, [&](QWidget& modal) {
        QWidget& page = Settings(modal);
        TypeInto(FindChild<QLineEdit>(page, "TagNameEdit"), "T");
        ChooseItem(FindChild<QComboBox>(page, "DataFormatBox"), 3);
        ChooseItem(FindChild<QComboBox>(page, "AccessComboBox"), 1);
        test::Toggle(FindChild<QCheckBox>(page, "EnableDefaultValueBox"));
        TypeInto(FindChild<QLineEdit>(page, "DefaultValueEdit"), "7");
        // The MQTT page takes the device's broker and naming when it is shown.
        FindChild<QTabWidget>(modal, "PageControl1").setCurrentIndex(1);
        // The topic is the device, group and tag names joined by slashes: "M", "G" and "T" give
        // "M/G/T".
        EXPECT_EQ(ShownText(FindChild<QLineEdit>(modal, "MQTTTopicEdit")), "M/G/T");
        ClickButton(modal, "OkButton");
    });
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(tag->GetVarType(), varDouble);
    // Done after the device and its tag are in place and before the start.
    Run.Config.AssignMQTT(true);

    AppState().StartSequence(false);
    // The order of the conditions matters: the value is converted to a number only after the
    // quality is good and the value is known not to be Null.
    auto shows = [&](double value) {
        return tag->GetQuality() == OPC_QUALITY_GOOD && !tag->GetValue().IsNull() &&
               tag->GetValue().AsDouble() == value;
    };
    // The test has published nothing yet, so a 7 with good quality can only be the default.
    ASSERT_TRUE(test::WaitUntil([&] { return shows(7); }, 60s, 10ms)) << VarToStr(tag->GetValue());
    // MQTT passes a message that is not retained only to clients subscribed at that moment, so the
    // test waits for the connection before it publishes.
    ASSERT_TRUE(
        test::WaitUntil([&] { return Run.Config.GetMQTTBrokers().GetItem(0)->GetConnected(); }, 60s, 10ms));
    ASSERT_TRUE(mosq.PublishText("M/G/T", "12.5"));
    // 12.5 differs from the default and has a fraction, so neither the old 7 nor a value cut to an
    // integer would pass.
    EXPECT_TRUE(test::WaitUntil([&] { return shows(12.5); }, 60s, 10ms)) << VarToStr(tag->GetValue());
}

TEST_F(MQTTDeviceForms, ANewTagTakesTheDevicesBrokerAndItsTopicFollowsTheNameWhicheverPageIsLast) {
    TMQTTBroker* broker = Run.AddBroker(1883);
    TDevice& device = AddDevice(dtMQTT, "M");
    // Only the broker's number is set on the device, not its name. The tag is later expected to
    // name "B1", so the name must be found through the number.
    device.FMQTTBrokerGuid = broker->GetUniqueNumber();
    device.FMQTTNaming = TMQTTNamingRule::mqttNameFull;
    // The MQTT page never opened; opened before the name was typed; opened, then the name changed.
    const struct {
        // The struct holds the tag's first name, whether the MQTT page is opened before typing,
        // and a later name, or null for none.
        const char* name;
        bool openFirst;
        const char* rename;
    } cases[] = {{"T", false, nullptr}, {"U", true, nullptr}, {"V", true, "W"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TTag* tag = MakeTag(device, [&](QWidget& modal) {
            auto& pages = FindChild<QTabWidget>(modal, "PageControl1");
            auto& name = FindChild<QLineEdit>(Settings(modal), "TagNameEdit");
            // Page 1 is opened while the name is still empty, so a topic worked out at that moment
            // and then kept would lack the tag's name.
            if (c.openFirst) {
                pages.setCurrentIndex(1);
                pages.setCurrentIndex(0);
            }
            TypeInto(name, c.name);
            // The MQTT page has now been shown with the name "V", and the new name is typed with
            // the settings page in front. The topic must still end in "W".
            if (c.rename) {
                pages.setCurrentIndex(1);
                pages.setCurrentIndex(0);
                TypeInto(name, c.rename);
            }
            ClickButton(modal, "OkButton");
        });
        ASSERT_NE(tag, nullptr);
        const TTagMQTT& mqtt = tag->MQTT();
        // The second case must give "M/G/U" and the third "M/G/W", with the same broker as for the
        // tag whose MQTT page was never opened.
        EXPECT_EQ(mqtt.FMQTTBrokerGuid, device.FMQTTBrokerGuid);
        EXPECT_EQ(mqtt.FMQTTBroker, "B1");
        EXPECT_EQ(mqtt.FMQTTTopic.str(), std::string("M/G/") + (c.rename ? c.rename : c.name));
    }
}

// ---- the SNMP device ----

TEST_F(SNMPForms, TheDeviceNumbersAreCheckedAsTypedAndStoredOnOkOnlyAboveZero) {
    struct Case {
        const char* edit;
        const char* typed;
        const char* mark;  // none: unmarked
        const char* key;
        const char *before, *stored;  // a new device's value, and the value after OK
    };
    // Zero and negative numbers differ on screen but not in effect: "0" is not marked and "-3" is,
    // yet after OK both leave 10 in place. A valid "25" replaces it.
    for (const Case& c : {Case{"ParamsCountEdit", "0", nullptr, "paramscount", "10", "10"},
                          Case{"ParamsCountEdit", "25", nullptr, "paramscount", "10", "25"},
                          Case{"ParamsCountEdit", "-3", OnlyPositive, "paramscount", "10", "10"},
                          Case{"TryCountEdit", "0", nullptr, "trycount", "3", "3"},
                          Case{"TryCountEdit", "5", nullptr, "trycount", "3", "5"},
                          Case{"TryDelayEdit", "-1", OnlyPositive, "trydelay", "1000", "1000"},
                          Case{"TryDelayEdit", "2500", nullptr, "trydelay", "1000", "2500"}}) {
        SCOPED_TRACE(std::string(c.edit) + " " + c.typed);
        test::TModalDriver driver;
        driver.Then([&](QWidget& modal) {
            EXPECT_EQ(modal.windowTitle().toStdString(), "Настройка SNMP устройства");
            auto& edit = FindChild<QLineEdit>(modal, c.edit);
            TypeInto(edit, c.typed);
            // The mark has to appear while typing, before OK is pressed.
            EXPECT_TRUE(c.mark ? IsMarked(edit, c.mark) : IsUnmarked(edit));
            // Nothing before OK.
            const TDevice& device = *dynamic_cast<TDeviceForm&>(modal).GetDevice();
            // The setting is read by key from the device the form is editing. A key that is not
            // found reads as "?", which matches no expected value and so fails the case.
            EXPECT_EQ(device.GetSettingsTable().GetText(&device, c.key).value_or("?"), c.before);
            // OK closes the form even when an edit is marked: unlike a tag's periods, a bad number
            // here does not hold the form open.
            ClickButton(modal, "OkButton");
        });
        TDeviceFormOutcome outcome = RunDeviceForm(nullptr, dtSNMP, TDeviceFormCall{});
        ASSERT_EQ(outcome.End, TDeviceFormEnd::Accepted);
        EXPECT_EQ(outcome.Device->GetSettingsTable().GetText(outcome.Device.get(), c.key).value_or("?"),
                  c.stored);
    }
}

TEST_F(SNMPForms, TheChannelPanelOffersOnlySNMPChannels) {
    // One channel of each kind is configured, so the list has something it must leave out as well
    // as something to show.
    for (const char* name : {"Агент", "TCP"}) {
        std::unique_ptr<TChannel> channel;
        if (std::string(name) == "TCP")
            channel = std::make_unique<TEthernetChannel>();
        else
            channel = std::make_unique<TSNMPChannel>();
        channel->SetName(name);
        Run.Config.GetChannels().Add(std::move(channel));
    }
    std::unique_ptr<TDeviceForm> form = TDeviceForm::CreateDeviceForm(nullptr, dtSNMP, false);
    form->show();
    // The channel list is on the second page, which is brought to the front before the list is
    // read.
    FindChild<QTabWidget>(*form, "PageControl1").setCurrentIndex(1);
    EXPECT_EQ(ItemsOf(FindChild<QComboBox>(*form, "ChannelsBox")),
              (std::vector<std::string>{"Не используется", "Агент"}));
}

// ---- the SNMP tag ----

TEST_F(SNMPForms, OkStoresTheOIDWithoutOneLeadingDot) {
    TDevice& device = AddDevice(dtSNMP, "S");
    // Exactly one dot is removed, not all of them: "..1.3" keeps its second dot, and "1.3.6",
    // which has none, is left as it is.
    for (const auto& [typed, stored] : std::vector<std::pair<const char*, const char*>>{
             {".1.3.6.1.2.1.1.3.0", "1.3.6.1.2.1.1.3.0"}, {"..1.3", ".1.3"}, {"1.3.6", "1.3.6"}}) {
        SCOPED_TRACE(typed);
        std::unique_ptr<TTagForm> form = ShowTag(device, TSNMPTag());
        TypeInto(On<QLineEdit>(*form, "OIDEdit"), typed);
        ClickButton(*form, "OkButton");
        EXPECT_FALSE(form->isVisible());
        EXPECT_EQ(SNMPTag(*form).FOID, stored);
    }
}

TEST_F(SNMPForms, TheTypeAndDecodingSetTheValueTypeAtOnce) {
    TDevice& device = AddDevice(dtSNMP, "S");
    // A temporary tag is enough, since ShowTag copies its settings into the form's own tag.
    std::unique_ptr<TTagForm> form = ShowTag(device, TSNMPTag());
    auto& types = On<QComboBox>(*form, "DataTypeBox");
    auto& decode = On<QComboBox>(*form, "DecodeBox");
    auto& label = On<QLabel>(*form, "DecodeBoxLabel");
    EXPECT_EQ(label.text().toStdString(), "Расшифровка");
    // One change and the state expected right after it. The steps share one form, so a step
    // without a type builds on the type chosen before it.
    struct Step {
        const char* type;  // none: only the decoding changes
        int decodeItem;    // -1: left as the type change set it
        std::vector<std::string> items;
        const char* shown;
        TVarType vType;
    };
    const std::vector<std::string> text{"Строка", "MAC адрес", "Дата и время"}, ticks{"Счетчик", "Строка"};
    // TIMETICKS starts as a counter, and decoding 1 turns it into text. OCTET STRING then starts
    // again at its first decoding, where item 2 makes it a date. INTEGER and COUNTER have no
    // decodings.
    for (const Step& s :
         {Step{"TIMETICKS", -1, ticks, "Счетчик", varUInt64}, Step{nullptr, 1, ticks, "Строка", varOleStr},
          Step{"OCTET STRING", -1, text, "Строка", varOleStr},
          Step{nullptr, 2, text, "Дата и время", varDate}, Step{"INTEGER", -1, {}, "", varInteger},
          Step{"COUNTER", -1, {}, "", varLongWord}}) {
        SCOPED_TRACE(std::string(s.type ? s.type : "decode ") + s.shown);
        // Types are found by caption, so the steps do not depend on the order of the list.
        if (s.type) ChooseItem(types, types.findText(s.type));
        if (s.decodeItem >= 0) ChooseItem(decode, s.decodeItem);
        EXPECT_EQ(ItemsOf(decode), s.items);
        EXPECT_EQ(ShownText(decode), s.shown);
        // A type without decodings hides the box together with its label.
        EXPECT_EQ(decode.isVisible(), !s.items.empty());
        EXPECT_EQ(label.isVisible(), !s.items.empty());
        // A change of type resets the decoding to 0. Without that, the 1 picked for TIMETICKS
        // would carry over to OCTET STRING and mean something else there.
        EXPECT_EQ(SNMPTag(*form).FDecodeIndex, s.decodeItem >= 0 ? s.decodeItem : 0);
        EXPECT_EQ(SNMPTag(*form).GetVarType(), s.vType);
    }
    // The last step chose COUNTER, which the tag stores as the 32-bit counter type.
    EXPECT_EQ(SNMPTag(*form).FASNType, SNMPType::Counter32);
}

TEST_F(SNMPForms, AStoredOpaqueTagShowsNoTypeAndKeepsItsTypes) {
    TDevice& device = AddDevice(dtSNMP, "S");
    TSNMPTag tag;
    // The type is set on the tag directly, because the list has no item for it.
    tag.SetSNMPDataType(SNMPType::Opaque);
    tag.FDecodeIndex = sdBytes;
    tag.SetVarType(varArray | varByte);
    std::unique_ptr<TTagForm> form = ShowTag(device, tag);
    // With no matching item the box selects nothing, so OK has no choice that it could write over
    // the stored type.
    EXPECT_EQ(On<QComboBox>(*form, "DataTypeBox").currentIndex(), -1);
    EXPECT_FALSE(On<QComboBox>(*form, "DecodeBox").isVisible());
    ClickButton(*form, "OkButton");
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(SNMPTag(*form).FASNType, SNMPType::Opaque);
    // 8209 is varArray | varByte, that is 8192 + 17: the value type given to the tag above.
    EXPECT_EQ(SNMPTag(*form).GetVarType(), 8209);
}

TEST_F(SNMPForms, APeriodThatIsNoNumberOrIsNegativeKeepsTheFormOpenAndPollOnceLocksThePeriods) {
    TDevice& device = AddDevice(dtSNMP, "S");
    // A refused period keeps the form open and leaves both periods as they were.
    struct Case {
        const char *main, *reserve;
        bool closes;
        std::uint32_t storedMain, storedReserve;
        bool mainRefused;
    };
    // The periods are stored together or not at all: with "700" and "-1" the valid 700 is not kept
    // either, and both stay at 1000. Only the last case stores its numbers.
    for (const Case& c :
         {Case{"abc", "500", false, 1000, 1000, true}, Case{"-5", "500", false, 1000, 1000, true},
          Case{"700", "-1", false, 1000, 1000, false}, Case{"700", "500", true, 700, 500, false}}) {
        SCOPED_TRACE(std::string(c.main) + " " + c.reserve);
        std::unique_ptr<TTagForm> form = ShowTag(device, TSNMPTag());
        auto& main = On<QLineEdit>(*form, "PeriodEdit");
        auto& reserve = On<QLineEdit>(*form, "ResPeriodEdit");
        TypeInto(main, c.main);
        TypeInto(reserve, c.reserve);
        // Typed along with the periods, so the check at the end can tell whether a refusal also
        // held back the other settings.
        TypeInto(On<QLineEdit>(*form, "TagNameEdit"), "sysUpTime");
        ClickButton(*form, "OkButton");
        EXPECT_EQ(form->isVisible(), !c.closes);
        // Index 0 is the main period and index 1 the reserve one.
        EXPECT_EQ(SNMPTag(*form).GetPeriod(0), c.storedMain);
        EXPECT_EQ(SNMPTag(*form).GetPeriod(1), c.storedReserve);
        EXPECT_EQ(IsUnmarked(main), !c.mainRefused);
        // The reserve edit is marked only in the third case. When the main period is refused the
        // reserve value is a valid 500, and when the form closes both are good.
        EXPECT_EQ(IsUnmarked(reserve), c.mainRefused || c.closes);
        // What follows the periods is taken all the same.
        EXPECT_EQ(SNMPTag(*form).GetName(), "sysUpTime");
    }

    std::unique_ptr<TTagForm> form = ShowTag(device, TSNMPTag());
    auto& once = On<QCheckBox>(*form, "PollOnceCheckBox");
    // Two toggles of the same box: the first locks both periods, and the second must unlock them
    // again.
    for (bool checked : {true, false}) {
        test::Toggle(once);
        EXPECT_EQ(SNMPTag(*form).FPollOnce, checked);
        EXPECT_EQ(On<QLineEdit>(*form, "PeriodEdit").isEnabled(), !checked);
        EXPECT_EQ(On<QLineEdit>(*form, "ResPeriodEdit").isEnabled(), !checked);
    }
}

// Both tag forms reach their tag's settings through the binder: every bound control set in one
// showing is read back by name after OK, and a refused period leaves the tag alone and is marked.
TEST_F(MQTTSNMPForms, EveryBoundControlOfBothTagFormsIsKeptByNameAndARefusedNumberKeepsTheTag) {
    struct Case {
        TDeviceType type;
        // How many controls and how many refused numbers the helpers must report. Fixed counts
        // keep a helper that finds nothing to check from passing.
        std::size_t controls, refusals;
    };
    // The SNMP type picked hides the decoding of the new tag's OCTET STRING.
    for (const Case& c : {Case{dtMQTT, 5, 0}, Case{dtSNMP, 9, 2}}) {
        SCOPED_TRACE(DeviceTypeForMessage(c.type));
        TDevice& device = AddDevice(c.type, c.type == dtMQTT ? "M" : "S");
        // This tag is never added to the device; it only serves as the pattern that each opened
        // form copies.
        const std::unique_ptr<TTag> tag = device.CreateTag();
        // Opens a new form on the unchanged pattern at every call, so what one form did cannot
        // affect the next.
        auto open = [&] { return ShowTag(device, *tag); };
        // The temporary form returned by open() lives until the end of this statement, so it is
        // still there while the helper works on it.
        EXPECT_EQ(test::ExpectEveryBoundTagControlKept(*open()), c.controls);
        // The helper gets the opener itself and not a form, so it can show a form whenever it
        // needs one.
        EXPECT_EQ(test::ExpectRefusedTagNumbersKept(open), c.refusals);
    }
}

// An SNMP channel, device and uptime tag made in their forms read what snmpget reads.
TEST_F(SNMPForms, ATimeticksTagMadeInTheFormsFollowsTheAgentsUptime) {
    test::TSnmpd agent;
    agent.Start();
    // Three steps for three turns of the dialogs: the channels form opens the choice of kind, that
    // dialog closes, and the channels form is back to be filled in.
    test::TModalDriver channels;
    channels.Then([](QWidget& form) { ClickButton(form, "AddButton"); });
    channels.Then([](QWidget& kind) {
        ChooseItem(FindChild<QComboBox>(kind, "ChannelTypeBox"), 3);
        ClickButton(kind, "OkButton");
    });
    channels.Then([&](QWidget& form) {
        // The new channel gets the name by which the device form finds it later, and the address
        // and port of the agent started above.
        FindChild<QLineEdit>(form, "NameEdit").setText("Агент");
        FindChild<QLineEdit>(form, "IPEditSNMP").setText("127.0.0.1");
        FindChild<QLineEdit>(form, "PortEditSNMP").setText(QString::number(agent.GetPort()));
        ClickButton(form, "OkButton");
    });
    // Runs the three queued steps and returns once the last one has pressed OK.
    ASSERT_TRUE(EditChannels(nullptr, [] {}));
    ASSERT_GE(Run.Config.GetChannels().FindChannelByName("Агент"), 0);

    test::TModalDriver devices;
    devices.Then([](QWidget& modal) {
        TypeInto(FindChild<QLineEdit>(modal, "DeviceNameEdit"), "Switch");
        // The channel list is on the second page, as in the test of the channel panel.
        FindChild<QTabWidget>(modal, "PageControl1").setCurrentIndex(1);
        auto& box = FindChild<QComboBox>(modal, "ChannelsBox");
        ChooseItem(box, box.findText("Агент"));
        ClickButton(modal, "OkButton");
    });
    TDeviceFormOutcome outcome = RunDeviceForm(nullptr, dtSNMP, TDeviceFormCall{});
    ASSERT_EQ(outcome.End, TDeviceFormEnd::Accepted);
    TDevice& device = *outcome.Device;
    // Without a channel the tag has no way to reach the agent, so the test stops here and not at
    // the end of the long wait.
    ASSERT_NE(device.GetChannel(0), nullptr);
    auto group = std::make_unique<TGroup>(true);
    group->SetName("G");
    device.GetGroups().Add(std::move(group));
    Run.Config.GetDevices().Add(std::move(outcome.Device));

    TTag* tag = MakeTag(device, [](QWidget& modal) {
        QWidget& page = Settings(modal);
        TypeInto(FindChild<QLineEdit>(page, "TagNameEdit"), "sysUpTime");
        // Typed with a leading dot, which OK removes before the OID is stored.
        TypeInto(FindChild<QLineEdit>(page, "OIDEdit"), ".1.3.6.1.2.1.1.3.0");
        auto& types = FindChild<QComboBox>(page, "DataTypeBox");
        ChooseItem(types, types.findText("TIMETICKS"));
        // The first decoding is the counter, and that is what makes the tag's value type varUInt64
        // in the check below.
        EXPECT_EQ(ShownText(FindChild<QComboBox>(page, "DecodeBox")), "Счетчик");
        // A new tag has a period of 1000; the smaller number makes the tag follow the agent more
        // closely.
        TypeInto(FindChild<QLineEdit>(page, "PeriodEdit"), "200");
        ClickButton(modal, "OkButton");
    });
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(tag->GetVarType(), varUInt64);

    AppState().StartSequence(false);
    // The agent's uptime in ticks, as an independent manager reads it.
    auto uptime = [&]() -> long long {
        // An empty answer becomes -1, which cannot be an uptime, so a failed read counts as not
        // ready yet and is tried again.
        const std::string text = agent.Get("-v1 -c korvan -Oqvt", "1.3.6.1.2.1.1.3.0");
        return text.empty() ? -1 : std::atoll(text.c_str());
    };
    // Declared outside the wait so that the failure message can print the last pair compared; -1
    // there means that no value was read.
    long long agentTicks = -1, tagTicks = -1;
    EXPECT_TRUE(test::WaitUntil(
        [&] {
            // The tag's value is read only when its quality is good, so a tag not yet polled makes
            // the wait go round again.
            if (tag->GetQuality() != OPC_QUALITY_GOOD) return false;
            agentTicks = uptime();
            tagTicks = static_cast<long long>(tag->GetValue().AsUInt64());
            // Uptime keeps growing between the two reads, so equality cannot be asked for. SNMP
            // ticks are hundredths of a second, so 200 allows two seconds: 1500 against 1350
            // passes, 1500 against 1200 does not.
            return agentTicks >= 0 && std::llabs(agentTicks - tagTicks) <= 200;
        },
        60s, 50ms))
        << "agent " << agentTicks << ", tag " << tagTicks << "\n"
        << agent.GetLog();
}

}  // namespace orvik
