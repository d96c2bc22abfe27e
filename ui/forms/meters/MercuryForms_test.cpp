// The electricity meters' forms offscreen: the Mercury 230 device form (marks, stored values, the
// ratio panel, nothing written by opening), the one form of the SET-4TM, PSCh-4TM and SEB-1TM models
// (the network number against the extended switch, the hidden owner password, a stored "no ratios"
// kept) and the Mercury 230 tag form over the meters' catalogue; and a meter and tag made in the
// forms reading the Mercury 230 simulator on a pty.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QTabWidget>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channels/ComPort.h"
#include "core/AppStateUnit.h"
#include "core/Config.h"
#include "core/DevicesUnit.h"
#include "core/GroupUnit.h"
#include "core/TagsUnit.h"
#include "drivers/electric/ElectricCounter.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/Exceptions.h"
#include "foundation/OPCQuality.h"
#include "tests/support/InProcessRun.h"
#include "tests/support/PtySim.h"
#include "ui/base/testing/ModalDriver.h"
#include "ui/base/testing/ScriptedSeams.h"
#include "ui/forms/common/Catalogue.h"
#include "ui/forms/meters/MercuryFormsUnit.h"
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
using test::IsUnmarked;
using test::ShownText;
using test::TypeInto;

// SetText answers with an empty string when it takes a value, so a setting that refuses its test
// value is reported here and not as a puzzling form failure later. The ASSERT leaves this helper
// alone; the calling test goes on.
void Store(TDevice& device, const char* key, const char* value) {
    ASSERT_EQ(device.GetSettingsTable().SetText(&device, key, value), "");
}
// Red, its text colour kept, and the hint.
bool IsMarkedKeepingColour(const QWidget& widget, const std::string& hint) {
    // The text colour is only required not to be yellow, so whatever colour the palette in use
    // gives passes.
    return widget.palette().color(QPalette::Base) == QColor(Qt::red) &&
           widget.palette().color(QPalette::Text) != QColor(Qt::yellow) &&
           widget.toolTip().toStdString() == hint;
}
// Takes the expected hint from the conversion itself: the text goes through StringToIntExt and the
// message of what it throws comes back, so the tests keep no copy of the wording. A text that does
// convert gives an empty string, which CheckTyped reads as "taken", so pass texts that fail.
std::string ConversionMessage(const char* text) {
    try {
        StringToIntExt(text, false);
    } catch (...) {
        return ExceptionMessage(std::current_exception());
    }
    return {};
}
// The text at once, one change as a paste makes it.
void Paste(const QWidget& form, const char* name, const char* text) {
    // Key by key, "241" would pass through "2" and "24", which the rule takes, and the stored id
    // would no longer be the 1 the test expects. One setText shows the form the final text at
    // once.
    EditOf(form, name).setText(QString::fromUtf8(text));
}

// What typing a text into a control does: a mark with its hint (keeping the text colour or not), or
// a stored value.
struct TTyped {
    const char* control;
    const char* text;
    std::string hint;  // empty: taken
    // Counts only when there is a hint: true asks for IsMarkedKeepingColour, false for IsMarked.
    bool keepsColour;
    // The setting the control writes, read back after the entry.
    const char* key;
    const char* stored;  // the setting afterwards, taken or not
};

// Runs the cases in order on one form and resets nothing between them, so a refused entry must
// leave what the last taken one stored: after "240" is taken, "-1" still expects 240. Reordering
// or removing a row can therefore change what later rows have to expect. For a taken text only the
// absence of red is checked, not an empty hint, because an edit may have a hint of its own, as
// MaxBuffSizeEdit does.
void CheckTyped(TDevice& device, const QWidget& form, const std::vector<TTyped>& cases) {
    for (const TTyped& c : cases) {
        // All the cases fail on the same few lines below, so the trace tells which control and
        // text it was.
        SCOPED_TRACE(std::string(c.control) + " \"" + c.text + "\"");
        Paste(form, c.control, c.text);
        const QLineEdit& edit = EditOf(form, c.control);
        if (c.hint.empty())
            EXPECT_NE(edit.palette().color(QPalette::Base), QColor(Qt::red));
        else if (c.keepsColour)
            EXPECT_TRUE(IsMarkedKeepingColour(edit, c.hint));
        else
            EXPECT_TRUE(IsMarked(edit, c.hint));
        EXPECT_EQ(DeviceSetting(device, c.key), c.stored);
    }
}

class MeterForms : public test::TFormFixture {
protected:
    // Runs before each test, though the creators are registered on the first call alone. Without
    // it CreateDeviceForm would have no creator for these types.
    void SetUp() override { RegisterMercuryForms(); }
    std::unique_ptr<TDeviceForm> Open(TDeviceType type, bool readOnly = false,
                                      const std::function<void(TDevice&)>& set = {}) {
        // The callback works on the form's own device before show(), so the form opens on the
        // values it stored. Without a callback the form shows a new device's defaults.
        std::unique_ptr<TDeviceForm> form = TDeviceForm::CreateDeviceForm(nullptr, type, readOnly);
        if (set) set(*form->GetDevice());
        form->show();
        return form;
    }
    // A stored device opened in its form and closed with OK untouched: the copy OK hands back.
    std::unique_ptr<TDevice> OpenAndAccept(TDeviceType type, const std::function<void(TDevice&)>& set) {
        // This device is only the source the form copies from. The call holds a plain pointer to
        // it, so it has to live until RunDeviceForm returns.
        std::unique_ptr<TDevice> stored = CreateDevice(type);
        set(*stored);
        test::TModalDriver driver;
        // The press of OK is queued before the form is run, since RunDeviceForm comes back only
        // when the form has ended and nothing after it could close the form.
        driver.Then([](QWidget& modal) { ClickButton(modal, "OkButton"); });
        TDeviceFormCall call;
        call.Source = stored.get();
        TDeviceFormOutcome outcome = RunDeviceForm(nullptr, type, call);
        // ASSERT cannot be used in a function that returns a value, so a form that ended otherwise
        // is reported here and the callers test the returned pointer for null.
        EXPECT_EQ(outcome.End, TDeviceFormEnd::Accepted);
        return std::move(outcome.Device);
    }
};

// Reads what binds a tag to its catalogue parameter: the group and the parameter joined by a dot,
// as "Текущие значения.Напряжение по фазе 1". The cast to a reference throws for a tag of another
// class. The result refers into the tag, so copy it if the tag may change before the comparison.
const std::string& MercuryFormsIntName(const TTag& tag) {
    return dynamic_cast<const TMercuryTag&>(tag).FIntName;
}

class Mercury230Forms : public MeterForms {};
class SetDeviceForm : public MeterForms {};
}  // namespace

// ---- the Mercury 230 device form ----

TEST_F(Mercury230Forms, TypedValuesAreMarkedOrStoredAsTheirRulesSay) {
    std::unique_ptr<TDeviceForm> form = Open(dtMercury230);
    EXPECT_EQ(form->windowTitle().toStdString(), "Настройка Меркурий 230");
    TDevice& device = *form->GetDevice();
    const char* above240 = "Сетевой номер не может быть больше 240!";
    // Both sides of each limit are tried where the rule has two: 240 is taken and 241 refused, 255
    // bytes are taken and 256 refused. The test period is typed in seconds and stored in
    // milliseconds, so "20" becomes 20000, and the refused "x" leaves that value alone. "14"
    // leaves the buffer at 16, its value in a new device.
    CheckTyped(
        device, *form,
        {
            {"IDEdit", "241", above240, true, "id", "1"},
            {"IDEdit", "300", above240, true, "id", "1"},
            {"IDEdit", "240", "", false, "id", "240"},
            {"IDEdit", "-1", SOnlyPositiveNumber, false, "id", "240"},
            {"BuffSizeEdit", "14", "Размер буфера не может быть менее 15 байт!", true, "maxinsize", "16"},
            {"BuffSizeEdit", "255", "", false, "maxinsize", "255"},
            {"BuffSizeEdit", "256", "Размер буфера не может быть более 255 байт!", true, "maxinsize", "255"},
            {"TestPeriodEdit", "20", "", false, "testperiod", "20000"},
            {"TestPeriodEdit", "x", ConversionMessage("x"), false, "testperiod", "20000"},
            {"HourEdit", "24", "Час должен быть в диапазоне от 0 до 23", false, "correcthour", "0"},
            {"HourEdit", "23", "", false, "correcthour", "23"},
            {"MinuteEdit", "60", "Минута должна быть в диапазоне от 0 до 59", false, "correctminute", "0"},
            {"SecondEdit", "60", "Секунда должна быть в диапазоне от 0 до 59", false, "correctsecond", "0"},
        });
}

TEST_F(Mercury230Forms, ASeventhPasswordCharacterIsRefusedAndTheSixCharacterOneKept) {
    std::unique_ptr<TDeviceForm> form = Open(dtMercury230);
    auto& password = EditOf(*form, "UserPasswordEdit");
    EXPECT_EQ(password.echoMode(), QLineEdit::Password);
    // Typed key by key, unlike the pasted cases: the setting follows the first six characters up
    // to "123456", and the seventh is refused. The edit then shows seven characters while the
    // setting keeps six.
    TypeInto(password, "1234567");
    EXPECT_TRUE(IsMarkedKeepingColour(password, "Пароль не может иметь более 6 символов!"));
    const auto& mercury = *form->GetDevice();
    EXPECT_EQ(mercury.GetSettingsTable().Get(&mercury, *mercury.GetSettingsTable().Find("userpassw")),
              TSettingValue(std::string("123456")));
    // Taking the seventh character away makes the text valid again, which has to clear the mark
    // with no other action.
    password.backspace();
    EXPECT_TRUE(IsUnmarked(password));
    // The access level is the item's index.
    auto& level = FindChild<QComboBox>(*form, "UserLevelBox");
    EXPECT_EQ(level.itemText(1).toStdString(), "Хозяин");
    ChooseItem(level, 1);
    EXPECT_EQ(DeviceSetting(*form->GetDevice(), "userlevel"), "1");
}

TEST_F(Mercury230Forms, TheManualChoiceEnablesKiAndKuAndAReadOnlyFormNever) {
    std::unique_ptr<TDeviceForm> form = Open(dtMercury230);
    auto& ki = EditOf(*form, "KiEdit");
    auto& ku = EditOf(*form, "KuEdit");
    // A new Mercury 230 starts without ratios, stored as "0". The manual choice is stored as "2",
    // and "1", the device's own ratios, is tried in the read-only loop below.
    EXPECT_TRUE(FindChild<QRadioButton>(*form, "NotUseDeviceKoefRadioBox").isChecked());
    EXPECT_FALSE(ki.isEnabled());
    test::Toggle(FindChild<QRadioButton>(*form, "ManualDeviceKoefRadioBox"));
    EXPECT_TRUE(ki.isEnabled());
    EXPECT_TRUE(ku.isEnabled());
    // Typed after the switch, since the edit is disabled until the manual choice is made.
    TypeInto(ki, "1.5");
    EXPECT_EQ(DeviceSetting(*form->GetDevice(), "usekoeftype"), "2");
    EXPECT_EQ(DeviceSetting(*form->GetDevice(), "koefki"), "1.5");
    test::Toggle(FindChild<QRadioButton>(*form, "NotUseDeviceKoefRadioBox"));
    EXPECT_FALSE(ki.isEnabled());
    EXPECT_FALSE(ku.isEnabled());
    EXPECT_EQ(DeviceSetting(*form->GetDevice(), "usekoeftype"), "0");

    // The stored choice "2" is the telling one: in a form that may write it enables both edits, so
    // here read-only has to win over the ratio panel's own rule. The other two show that no choice
    // opens them.
    for (const char* stored : {"0", "1", "2"}) {
        SCOPED_TRACE(stored);
        std::unique_ptr<TDeviceForm> locked =
            Open(dtMercury230, true, [&](TDevice& d) { Store(d, "usekoeftype", stored); });
        EXPECT_FALSE(EditOf(*locked, "KiEdit").isEnabled());
        EXPECT_FALSE(EditOf(*locked, "KuEdit").isEnabled());
        EXPECT_FALSE(FindChild<QRadioButton>(*locked, "ManualDeviceKoefRadioBox").isEnabled());
        EXPECT_FALSE(EditOf(*locked, "BuffSizeEdit").isEnabled());
        EXPECT_FALSE(FindChild<QWidget>(*locked, "ChannelsGroupBox").isEnabled());
    }
}

TEST_F(Mercury230Forms, OpeningAndAcceptingUntouchedKeepsATestPeriodOfPartSeconds) {
    // The edit shows whole seconds, so writing its text back would turn 20500 ms into a round
    // number of seconds. The test holds only if OK leaves alone a setting whose control was not
    // touched. The password is stored too, to show that a masked edit gives back its text
    // unharmed.
    std::unique_ptr<TDevice> accepted = OpenAndAccept(dtMercury230, [](TDevice& d) {
        Store(d, "testperiod", "20500");
        Store(d, "userpassw", "654321");
    });
    ASSERT_NE(accepted, nullptr);
    EXPECT_EQ(DeviceSetting(*accepted, "testperiod"), "20500");
    EXPECT_EQ(
        accepted->GetSettingsTable().Get(accepted.get(), *accepted->GetSettingsTable().Find("userpassw")),
        TSettingValue(std::string("654321")));
}

// ---- the tag form ----

TEST_F(Mercury230Forms, ANewTagOpensOnTheFirstParameterAndOkAddsItBound) {
    // The two types stand for the two families that share this tag form. Each has its own device
    // and catalogue, so nothing carries over from one round to the next.
    for (TDeviceType type : {dtMercury230, dtSet4TM03}) {
        SCOPED_TRACE(type);
        TDevice& device = AddDevice(type);
        // The test makes its own catalogue over the same device and takes the expected texts from
        // it, so a change in a catalogue's contents does not break the test.
        const std::unique_ptr<ICatalogue> catalogue = MakeCatalogue(device);
        ASSERT_NE(catalogue, nullptr);
        const std::size_t first = *catalogue->GetFirstParam();
        // What the catalogue itself makes of the first parameter. The tag created by the form must
        // match it in binding, variable type and access.
        const std::unique_ptr<TTag> expected = catalogue->MakeTag(first);
        std::unique_ptr<TTag> created;
        test::TModalDriver driver;
        // Runs while ShowTagForm is inside its modal loop, which is why the controls can be
        // checked here: after the call the form is closed.
        driver.Then([&](QWidget& modal) {
            EXPECT_EQ(ShownText(FindChild<QComboBox>(modal, "GroupsBox")), catalogue->GetGroups().front());
            EXPECT_EQ(ShownText(FindChild<QComboBox>(modal, "ParamsBox")),
                      catalogue->GetParams(catalogue->GetGroups().front()).front().Text);
            EXPECT_EQ(FindChild<QLineEdit>(modal, "TagNameEdit").text().toStdString(), expected->GetName());
            EXPECT_EQ(FindChild<QPlainTextEdit>(modal, "DescrMemo").toPlainText().toStdString(),
                      catalogue->GetDescription(first));
            // No access row and no scale page.
            EXPECT_FALSE(FindChild<QComboBox>(modal, "AccessBox").isVisible());
            // Counted and not searched by name, so a scale page added back under another name
            // would be noticed as well.
            EXPECT_EQ(FindChild<QTabWidget>(modal, "PageControl1").count(), 2);
            ClickButton(modal, "OkButton");
        });
        // The null tag asks for a new one, and the last argument receives it. The references the
        // step captured are still in scope when the form runs it.
        ASSERT_TRUE(TTagForm::ShowTagForm(nullptr, device, G, nullptr, false, &created));
        ASSERT_NE(created, nullptr);
        EXPECT_EQ(MercuryFormsIntName(*created), MercuryFormsIntName(*expected));
        EXPECT_EQ(created->GetName(), catalogue->GetName(first));
        EXPECT_EQ(created->GetDescription(), catalogue->GetDescription(first));
        EXPECT_EQ(created->GetVarType(), expected->GetVarType());
        EXPECT_EQ(created->GetAccessType(), expected->GetAccessType());
        // Accepting the defaults must raise no message for either family.
        EXPECT_TRUE(Messages.Shown.empty());
    }
}

TEST_F(Mercury230Forms, AnExistingTagKeepsItsBindingNameAndDescriptionAndAnotherGroupBindsItsFirst) {
    TDevice& device = AddDevice(dtMercury230);
    const std::unique_ptr<ICatalogue> catalogue = MakeCatalogue(device);
    const std::vector<std::string> groups = catalogue->GetGroups();
    ASSERT_GE(groups.size(), 2u);
    const std::vector<TCatalogueItem> own = catalogue->GetParams(groups.front());
    ASSERT_GE(own.size(), 2u);
    // The second parameter is used on purpose: a form that fell back to the first one on opening
    // would otherwise pass unnoticed.
    std::unique_ptr<TTag> made = catalogue->MakeTag(own[1].Param);
    // A name and a description of the test's own, so that either being refilled from the catalogue
    // shows up.
    made->SetName("U");
    made->SetDescription("моё");
    made->SetGroup(G);
    made->SetOwner(&device);
    // The reference is taken before release() hands the object to the device. It stays good
    // afterwards, as the object itself does not move.
    TTag& tag = *made;
    device.AddTag(made.release());
    // A copy, not a reference: OK may write to this very tag, and a reference would then compare
    // the tag with itself.
    const std::string binding = MercuryFormsIntName(tag);

    // Opened and closed with OK untouched.
    test::TModalDriver driver;
    driver.Then([&](QWidget& modal) {
        EXPECT_EQ(ShownText(FindChild<QComboBox>(modal, "ParamsBox")), own[1].Text);
        ClickButton(modal, "OkButton");
    });
    ASSERT_TRUE(TTagForm::ShowTagForm(nullptr, device, G, &tag, false));
    EXPECT_EQ(MercuryFormsIntName(tag), binding);
    EXPECT_EQ(tag.GetName(), "U");
    EXPECT_EQ(tag.GetDescription(), "моё");

    // Another group: its first parameter at once; the existing tag keeps its name.
    std::unique_ptr<TTagForm> form = OpenTag(device, &tag);
    auto& groupsBox = FindChild<QComboBox>(*form, "GroupsBox");
    // Index 1 has to be the group called groups[1], so this relies on the box listing the groups
    // in the catalogue's order.
    ChooseItem(groupsBox, 1);
    const TCatalogueItem first = catalogue->GetParams(groups[1]).front();
    const std::unique_ptr<TTag> expected = catalogue->MakeTag(first.Param);
    EXPECT_EQ(ShownText(FindChild<QComboBox>(*form, "ParamsBox")), first.Text);
    // Read from the form's tag, as no OK has been pressed here. The binding and the type follow
    // the new group at once, while the name and the description stay the user's.
    EXPECT_EQ(MercuryFormsIntName(form->GetTag()), MercuryFormsIntName(*expected));
    EXPECT_EQ(form->GetTag().GetVarType(), expected->GetVarType());
    EXPECT_EQ(form->GetTag().GetName(), "U");
    EXPECT_EQ(form->GetTag().GetDescription(), "моё");
}

TEST_F(Mercury230Forms, ADeviceAndATagMadeInTheFormsReadTheSimulator) {
    test::TPtySim sim(ORVIK_MERCURY_SIM, "mercury-sim", {"--seconds", "120"});
    // An empty path means the simulator offered no line to connect to. Its output is added to the
    // failure because it is the one place that tells why.
    ASSERT_FALSE(sim.Path().empty()) << sim.Output();
    test::AddSimLine(Run, "Линия 485", sim.Path());

    test::TModalDriver driver;
    // The line has to exist by now, since this step picks it by name in the form.
    driver.Then([](QWidget& modal) {
        TypeInto(EditOf(modal, "DeviceNameEdit"), "M");
        // The simulator's user password, as six digits.
        TypeInto(EditOf(modal, "UserPasswordEdit"), "111111");
        TypeInto(EditOf(modal, "TryDelayEdit"), "100");
        test::ChooseChannel(modal, "Линия 485");
        ClickButton(modal, "OkButton");
    });
    const test::TMadeDevice made = test::AddDeviceThroughForm(Run, dtMercury230);
    // The tag step below needs this device, so the test ends here if the form made none.
    ASSERT_TRUE(made.Device);

    // The group is chosen before the parameter, because the parameter list is that of the chosen
    // group.
    driver.Then([](QWidget& modal) {
        ChooseText(ComboOf(modal, "GroupsBox"), "Текущие значения");
        ChooseText(ComboOf(modal, "ParamsBox"), "Напряжение по фазе 1");
        TypeInto(EditOf(modal, "PeriodEdit"), "100");
        ClickButton(modal, "OkButton");
    });
    TTag* tag = test::AddTagThroughForm(*made.Device, made.Group);
    ASSERT_TRUE(tag);
    EXPECT_EQ(MercuryFormsIntName(*tag), "Текущие значения.Напряжение по фазе 1");
    // Only here does the run start, with the device and the tag both in place.
    ASSERT_TRUE(test::StartsAndReadsGood(Run, *tag)) << sim.Output();
    // 192 is the OPC code for good quality.
    EXPECT_EQ(tag->GetQuality(), 192);
    // The tolerance leaves room for floating-point error alone, so a wrong scale or a swapped byte
    // would fail.
    EXPECT_NEAR(tag->GetValue().AsDouble(), 228.78, 1e-9);
}

// ---- the SET-4TM, PSCh-4TM and SEB-1TM form ----

TEST_F(SetDeviceForm, TheNetworkNumberFollowsTheExtendedSwitch) {
    std::unique_ptr<TDeviceForm> form = Open(dtPSCh405);
    EXPECT_EQ(form->windowTitle().toStdString(), "Настройка ПСЧ-4ТМ.05");
    TDevice& device = *form->GetDevice();
    const char* bad = "Недопустимый сетевой адрес!";
    // The first row stores 255, and the three refused rows after it must each leave that value. A
    // number out of range gets the form's own text, while a text that is no number gets the
    // conversion's message.
    CheckTyped(device, *form,
               {
                   {"IDEdit", "255", "", false, "id", "255"},
                   {"IDEdit", "256", bad, false, "id", "255"},
                   {"IDEdit", "-1", bad, false, "id", "255"},
                   {"IDEdit", "12a", ConversionMessage("12a"), false, "id", "255"},
               });
    auto& extended = FindChild<QCheckBox>(*form, "ExtCheckBox");
    test::Toggle(extended);
    EXPECT_EQ(DeviceSetting(device, "extid"), "True");
    // "256", refused a moment ago, is now taken, so the limit follows the switch as it stands at
    // the moment of typing. The extended range refuses 0, which leaves 100000 stored.
    CheckTyped(device, *form,
               {
                   {"IDEdit", "256", "", false, "id", "256"},
                   {"IDEdit", "100000", "", false, "id", "100000"},
                   {"IDEdit", "0", bad, false, "id", "100000"},
               });
    // Switching back does not check the stored number again.
    test::Toggle(extended);
    EXPECT_EQ(DeviceSetting(device, "extid"), "False");
    EXPECT_EQ(DeviceSetting(device, "id"), "100000");
}

TEST_F(SetDeviceForm, OnlyTheLaterModelsShowTheExtendedSwitchAndNoneTheOwnerPassword) {
    struct Case {
        TDeviceType type;
        const char* caption;
        // Tells whether the model has the switch. It gives the expected visibility and check
        // state, and decides below whether "300" is taken.
        bool extended;
    };
    for (const Case& c :
         {Case{dtSet4TM03, "Настройка СЭТ-4ТМ.03", false}, Case{dtSet4TM01, "Настройка СЭТ-4ТМ.01", false},
          Case{dtPSCh405, "Настройка ПСЧ-4ТМ.05", true}, Case{dtSeb1TM02M, "Настройка СЭБ-1ТМ.02M", true}}) {
        SCOPED_TRACE(c.caption);
        // A stored extended switch: the early models show it unchecked and store nothing.
        std::unique_ptr<TDeviceForm> form =
            Open(c.type, false, [](TDevice& d) { Store(d, "extid", "True"); });
        EXPECT_EQ(form->windowTitle().toStdString(), c.caption);
        auto& extended = FindChild<QCheckBox>(*form, "ExtCheckBox");
        EXPECT_EQ(extended.isVisible(), c.extended);
        EXPECT_EQ(extended.isChecked(), c.extended);
        EXPECT_EQ(DeviceSetting(*form->GetDevice(), "extid"), "True");
        // The control exists in the form for all the models and is merely hidden, so it can be
        // found and asked.
        EXPECT_FALSE(EditOf(*form, "AdminPasswordEdit").isVisible());
        EXPECT_EQ(FindChild<QLabel>(*form, "UserPasswordEditLabel").text().toStdString(), "Потребитель");
        // The SET-4TM.03 takes no number above 255 while the switch is shown unchecked.
        Paste(*form, "IDEdit", "300");
        // With the switch shown and checked, "300" is taken. Where it is hidden the limit is 255
        // in spite of the stored "True", and the id stays at 1.
        EXPECT_EQ(DeviceSetting(*form->GetDevice(), "id"), c.extended ? "300" : "1");
    }
}

// A meter stored without ratios shows the device's own, which it then runs with.
TEST_F(SetDeviceForm, AcceptingUntouchedKeepsTheOwnerPasswordAndPartSecondsAndGivesNoRatiosTheDevices) {
    // Three stored values that the controls cannot show as they are: a password whose edit is
    // hidden, a ratio choice without a button and a period of part seconds. The ratio choice alone
    // may change.
    std::unique_ptr<TDevice> accepted = OpenAndAccept(dtSet4TM03M, [](TDevice& d) {
        Store(d, "adminpassw", "777777");
        Store(d, "usekoeftype", "0");
        Store(d, "testperiod", "20500");
    });
    ASSERT_NE(accepted, nullptr);
    EXPECT_EQ(
        accepted->GetSettingsTable().Get(accepted.get(), *accepted->GetSettingsTable().Find("adminpassw")),
        TSettingValue(std::string("777777")));
    EXPECT_EQ(DeviceSetting(*accepted, "usekoeftype"), "1");
    EXPECT_EQ(DeviceSetting(*accepted, "testperiod"), "20500");
    // Shown and stored alike, whatever the stored choice the buttons do not offer.
    for (const char* stored : {"0", "7"}) {
        SCOPED_TRACE(stored);
        std::unique_ptr<TDeviceForm> form =
            Open(dtPSCh405, false, [&](TDevice& d) { Store(d, "usekoeftype", stored); });
        EXPECT_TRUE(FindChild<QRadioButton>(*form, "UseDeviceKoefRadioBox").isChecked());
        EXPECT_EQ(DeviceSetting(*form->GetDevice(), "usekoeftype"), "1");
    }
}

TEST_F(SetDeviceForm, TheBufferRefusesWhatSixteenBitsCannotHoldAndTheClockItsLimits) {
    std::unique_ptr<TDeviceForm> form = Open(dtSeb1TM03);
    // Asked before any entry, because a refusal puts its reason in the same tooltip.
    EXPECT_EQ(EditOf(*form, "MaxBuffSizeEdit").toolTip().toStdString(),
              "Размер буфера для приема профилей мощностей");
    // 65535 is the largest value sixteen bits hold; 65536 is refused and leaves it stored. Unlike
    // the Mercury 230's buffer this one has no limit at 255.
    CheckTyped(
        *form->GetDevice(), *form,
        {
            {"MaxBuffSizeEdit", "65535", "", false, "maxinsize", "65535"},
            {"MaxBuffSizeEdit", "65536", "Значение должно быть в диапазоне от 0 до 65535", false, "maxinsize",
             "65535"},
            {"HourEdit", "300", "Час должен быть в диапазоне от 0 до 23", false, "correcthour", "0"},
            {"MinuteEdit", "60", "Минута должна быть в диапазоне от 0 до 59", false, "correctminute", "0"},
        });
    // Qt's own findChild is used because it answers null for a missing control, while the helper
    // FindChild gives a reference. This form must not have the button at all, not even hidden.
    EXPECT_EQ(form->findChild<QRadioButton*>("NotUseDeviceKoefRadioBox"), nullptr);
}

}  // namespace orvik
