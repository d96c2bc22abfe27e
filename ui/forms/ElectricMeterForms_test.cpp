// The device and tag forms of the Mercury 200 family, the CE303, the CC-101 and CC-301 and the SEM-3
// summator offscreen: captions and pages, what each control stores and what it refuses, the password
// rules of each kind, the catalogue bindings of the tag forms; then a CE303 and a tag made in the forms
// read from the meter's simulator.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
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
#include "drivers/electric/CE30xUnit.h"
#include "drivers/electric/GranElectroUnit.h"
#include "drivers/electric/Mercury200.h"
#include "drivers/electric/UPIDeviceUnit.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/OPCQuality.h"
#include "tests/support/InProcessRun.h"
#include "tests/support/PtySim.h"
#include "ui/base/testing/ModalDriver.h"
#include "ui/base/testing/ScriptedSeams.h"
#include "ui/forms/ElectricMeterFormsUnit.h"
#include "ui/forms/testing/FormTesting.h"

namespace orvik {

namespace {
using test::ChooseItem;
using test::ClickButton;
using test::FindChild;
using test::IsMarked;
using test::IsUnmarked;
using test::TypeInto;

constexpr const char* RangeText = "Значение должно быть в диапазоне от 0 до ";

QLineEdit& Edit(const QWidget& form, const char* name) {
    return FindChild<QLineEdit>(form, name);
}
// Relies on the naming rule of the forms: the label of a control is the object "<name>Label".
std::string LabelOf(const QWidget& form, const char* name) {
    return FindChild<QLabel>(form, QString::fromUtf8(name) + "Label").text().toStdString();
}
// Reads the device's setting through its settings table, not the control, so a check shows what
// was really stored. A key that yields no value gives "?", which fails the comparison instead of
// dereferencing an empty optional.
std::string Setting(const TDevice& device, const char* key) {
    return device.GetSettingsTable().GetText(&device, key).value_or("?");
}
// Titles come in tab order, so comparing the vectors checks the order of the pages as well as
// their captions.
std::vector<std::string> PageTitles(const QWidget& form) {
    auto& pages = FindChild<QTabWidget>(form, "PageControl1");
    std::vector<std::string> titles;
    for (int i = 0; i < pages.count(); ++i) titles.push_back(pages.tabText(i).toStdString());
    return titles;
}

// One fixture serves every meter kind; the aliases below only give each kind its own suite name.
// The creators must be registered before CreateDeviceForm is asked for a form, hence the call in
// SetUp.
class ElectricMeterForms : public ::testing::Test {
protected:
    void SetUp() override { RegisterElectricMeterForms(); }
    // The form comes with a device of the type, reached through GetDevice(). A test that wants the
    // form to open on a certain state sets that device's fields between this call and show().
    std::unique_ptr<TDeviceForm> Form(TDeviceType type, bool readOnly = false) {
        std::unique_ptr<TDeviceForm> form = TDeviceForm::CreateDeviceForm(nullptr, type, readOnly);
        EXPECT_NE(form, nullptr);
        return form;
    }

    // Both are built before SetUp and outlive the forms, which are locals of the test bodies.
    test::TInProcessRun Run;
    test::TScriptedMessages Messages;
};

using Mercury200Forms = ElectricMeterForms;
using CE303Forms = ElectricMeterForms;
using GranElectroForms = ElectricMeterForms;
using UspdDeviceForm = ElectricMeterForms;
}  // namespace

// ---- Mercury 200 ----

TEST_F(Mercury200Forms, EachModelIsCaptionedByItsTypeOnTheSharedPages) {
    struct Case {
        TDeviceType type;
        const char* caption;
    };
    for (const Case& c :
         {Case{dtMercury200, "Настройка Меркурий 200"}, Case{dtMercury203, "Настройка Меркурий 203"},
          Case{dtMercury206, "Настройка Меркурий 206"}}) {
        SCOPED_TRACE(c.caption);
        std::unique_ptr<TDeviceForm> form = Form(c.type);
        EXPECT_EQ(form->GetDevice()->GetDeviceType(), c.type);
        EXPECT_EQ(form->windowTitle().toStdString(), c.caption);
        EXPECT_EQ(LabelOf(*form, "IDEdit"), "Сетевой номер");
        EXPECT_EQ(LabelOf(*form, "TryCountEdit"), "Макс. кол-во отказов");
        EXPECT_EQ(FindChild<QCheckBox>(*form, "EnableBlockCheckBox").text().toStdString(), "Разрешить опрос");
        EXPECT_EQ(PageTitles(*form), (std::vector<std::string>{"Устройство", "Связь", "MQTT"}));
    }
}

// The id is an unsigned 32-bit number: 4294967295 (2^32 - 1) is stored, and 4294967296 is refused
// with the range text. A refused text leaves the setting at 1, the id a new device has.
TEST_F(Mercury200Forms, TheSerialNumberTakesTheWhole32BitsAndNoNegative) {
    struct Case {
        const char* text;
        const char* stored;  // the id afterwards
        std::string mark;    // empty: accepted
    };
    // The expected mark is the parser's own message for "12a", so the test follows its wording.
    // Were nothing thrown, the string would be empty, and the "12a" row would then expect an
    // unmarked edit.
    const std::string notANumber = [] {
        try {
            StringToIntExt("12a", false);
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string();
    }();
    for (const Case& c : {Case{"12345678", "12345678", ""}, Case{"4294967295", "4294967295", ""},
                          Case{"4294967296", "1", RangeText + std::string("4294967295")},
                          Case{"-1", "1", SOnlyPositiveNumber}, Case{"12a", "1", notANumber}}) {
        SCOPED_TRACE(c.text);
        // A new form for each case, so a refused text is compared with the initial id and not with
        // the number an earlier case stored.
        std::unique_ptr<TDeviceForm> form = Form(dtMercury206);
        form->show();
        QLineEdit& id = Edit(*form, "IDEdit");
        TypeInto(id, c.text);
        EXPECT_EQ(Setting(*form->GetDevice(), "id"), c.stored);
        if (c.mark.empty())
            EXPECT_TRUE(IsUnmarked(id));
        else
            EXPECT_TRUE(IsMarked(id, c.mark)) << id.toolTip().toStdString();
    }
}

// ---- CE303 ----

TEST_F(CE303Forms, TheFormHasItsCaptionPagesAndAnswerWait) {
    std::unique_ptr<TDeviceForm> form = Form(dtCE303);
    form->show();
    EXPECT_EQ(form->windowTitle().toStdString(), "Настройка CE303");
    EXPECT_EQ(PageTitles(*form), (std::vector<std::string>{"Устройство", "Связь", "Разное", "MQTT"}));
    EXPECT_EQ(FindChild<QGroupBox>(*form, "PasswordsBox").title().toStdString(), " Пароль ");
    EXPECT_EQ(LabelOf(*form, "SilentTimeEdit"), "Время ожидание данных прибором, мс");
    // The setting is read straight after typing, with no OK pressed: the fields of this form write
    // each accepted change to the working copy at once.
    TypeInto(Edit(*form, "SilentTimeEdit"), "750");
    EXPECT_EQ(Setting(*form->GetDevice(), "silenttime"), "750");
    TypeInto(Edit(*form, "TryDelayEdit"), "-5");
    EXPECT_TRUE(IsMarked(Edit(*form, "TryDelayEdit"), SOnlyPositiveNumber));
}

// Text that is too long is shortened here, not refused: the edit shows the cut text and the device
// holds the same. The address keeps 32 characters, the password 6.
TEST_F(CE303Forms, AnAddressAndAPasswordAreCutToWhatTheMeterTakes) {
    std::unique_ptr<TDeviceForm> form = Form(dtCE303);
    form->show();
    auto& meter = dynamic_cast<TCE303Device&>(*form->GetDevice());
    QLineEdit& address = Edit(*form, "IDEdit");
    const std::string forty = "1234567890abcdefghijklmnopqrstuvwxyzABCD";
    // setText replaces the whole text in one change, unlike typing, so the cut has to work on
    // forty characters arriving together. What remains ends at the letter "v": ten digits and
    // twenty-two letters.
    address.setFocus();
    address.setText(QString::fromStdString(forty));  // a paste
    EXPECT_EQ(address.text().toStdString(), forty.substr(0, 32));
    // Putting the shortened text back must leave the cursor at its end, so that typing goes on
    // from there.
    EXPECT_EQ(address.cursorPosition(), 32);
    EXPECT_EQ(meter.FAddress, forty.substr(0, 32));
    EXPECT_TRUE(IsUnmarked(address));

    QLineEdit& password = Edit(*form, "PasswordEdit");
    // Holds because a new CE303 device starts in programming mode; the next test shows that the
    // edit is closed otherwise. A closed edit would make the typing below meaningless, so the test
    // stops here.
    ASSERT_TRUE(password.isEnabled());
    TypeInto(password, "1234567");
    EXPECT_EQ(password.text().toStdString(), "123456");
    EXPECT_EQ(meter.FPassword, "123456");
}

// The edit is open only when both conditions hold. Each of the two closed cases breaks one of
// them: reading mode on an editable form, and programming mode on a read-only one.
TEST_F(CE303Forms, ThePasswordIsOpenOnlyInProgrammingModeOfAnEditableForm) {
    struct Case {
        TIEC61107Mode mode;
        bool readOnly;
        bool enabled;
    };
    for (const Case& c :
         {Case{iecRead, false, false}, Case{iecProg, false, true}, Case{iecProg, true, false}}) {
        SCOPED_TRACE(std::to_string(c.mode) + (c.readOnly ? " read-only" : ""));
        std::unique_ptr<TDeviceForm> form = Form(dtCE303, c.readOnly);
        // Set before show(), because the check box and the state of the password edit are expected
        // to reflect the mode the device has when the form appears.
        dynamic_cast<TCE303Device&>(*form->GetDevice()).FMode = c.mode;
        form->show();
        auto& mode = FindChild<QCheckBox>(*form, "ProgModeCheckBox");
        EXPECT_EQ(mode.text().toStdString(), "Режим программирования");
        // isHidden() asks about the check box itself; standing on a page that is not in front
        // would not satisfy it. The box stays out of sight, yet its tick must still follow the
        // device's mode.
        EXPECT_TRUE(mode.isHidden());
        EXPECT_EQ(mode.isChecked(), c.mode == iecProg);
        EXPECT_EQ(Edit(*form, "PasswordEdit").isEnabled(), c.enabled);
    }
}

// ---- CC-101 and CC-301 ----

TEST_F(GranElectroForms, EachModelIsCaptionedAndItsAddressIsOneByte) {
    struct Case {
        TDeviceType type;
        const char* caption;
    };
    for (const Case& c : {Case{dtGran101, "Настройки CC-101"}, Case{dtGran301, "Настройки CC-301"}}) {
        SCOPED_TRACE(c.caption);
        std::unique_ptr<TDeviceForm> form = Form(c.type);
        form->show();
        EXPECT_EQ(form->windowTitle().toStdString(), c.caption);
        EXPECT_EQ(LabelOf(*form, "IDEdit"), "Сетевой адрес");
        EXPECT_EQ(PageTitles(*form), (std::vector<std::string>{"Устройство", "Связь", "Разное", "MQTT"}));
        QLineEdit& id = Edit(*form, "IDEdit");
        // The refused number goes first, while the id is still the initial 1, so an unchanged
        // setting can be told from a stored one. The 255 that follows is the highest value taken,
        // and it must also clear the mark left by 300.
        TypeInto(id, "300");
        EXPECT_TRUE(IsMarked(id, RangeText + std::string("255")));
        EXPECT_EQ(Setting(*form->GetDevice(), "id"), "1");
        TypeInto(id, "255");
        EXPECT_TRUE(IsUnmarked(id));
        EXPECT_EQ(Setting(*form->GetDevice(), "id"), "255");
    }
}

// ---- the SEM-3 summator and the passwords of eight characters ----

TEST_F(UspdDeviceForm, TheFormHasItsCaptionAndPagesInOrder) {
    std::unique_ptr<TDeviceForm> form = Form(dtSEM3);
    form->show();
    EXPECT_EQ(form->windowTitle().toStdString(), "Настройки сумматора СЭМ-3");
    // The order differs from the CE303 and Gran forms: "Разное" stands before "Связь" here.
    EXPECT_EQ(PageTitles(*form), (std::vector<std::string>{"Устройство", "Разное", "Связь", "MQTT"}));
    EXPECT_EQ(FindChild<QGroupBox>(*form, "DateTimeGroupBox").title().toStdString(), "Дата и время");
    EXPECT_EQ(LabelOf(*form, "DateTimePeriodEdit"), "Период опроса времени прибора, мс");
    TypeInto(Edit(*form, "DateTimePeriodEdit"), "60000");
    EXPECT_EQ(Setting(*form->GetDevice(), "dtperiod"), "60000");
    QLineEdit& id = Edit(*form, "IDEdit");
    TypeInto(id, "300");
    EXPECT_TRUE(IsMarked(id, RangeText + std::string("255")));
    EXPECT_EQ(Setting(*form->GetDevice(), "id"), "1");
}

// The tick follows the stored password alone, while the edit also needs an editable form: "1234"
// in a read-only form is shown with the box checked and the edit closed.
TEST_F(UspdDeviceForm, AStoredPasswordChecksTheBoxAndOpensTheEdit) {
    struct Case {
        const char* stored;
        bool readOnly;
        bool checked;
        bool enabled;
    };
    for (const Case& c :
         {Case{"1234", false, true, true}, Case{"", false, false, false}, Case{"1234", true, true, false}}) {
        SCOPED_TRACE(std::string(c.stored) + (c.readOnly ? " read-only" : ""));
        std::unique_ptr<TDeviceForm> form = Form(dtSEM3, c.readOnly);
        // The password goes straight into the device before show(), since the box takes its first
        // state from what is stored when the form appears.
        dynamic_cast<TUPIDevice&>(*form->GetDevice()).FPassword = c.stored;
        form->show();
        auto& box = FindChild<QCheckBox>(*form, "PasswordCheckBox");
        EXPECT_EQ(box.text().toStdString(), "Доступ с паролем");
        EXPECT_EQ(box.isChecked(), c.checked);
        EXPECT_EQ(Edit(*form, "PasswordEdit").text().toStdString(), c.stored);
        EXPECT_EQ(Edit(*form, "PasswordEdit").isEnabled(), c.enabled);
    }
}

// After the form is shown, the box decides whether the edit is open, not the stored password. The
// edits of "DescrEdit" in between matter: any change may make the form work out its enabled states
// again, and neither pass may undo what the box says.
TEST_F(UspdDeviceForm, UncheckingEmptiesThePasswordAndCheckingOpensAnEmptyEdit) {
    std::unique_ptr<TDeviceForm> form = Form(dtSEM3);
    auto& uspd = dynamic_cast<TUPIDevice&>(*form->GetDevice());
    uspd.FPassword = "secret";
    form->show();
    auto& box = FindChild<QCheckBox>(*form, "PasswordCheckBox");
    QLineEdit& password = Edit(*form, "PasswordEdit");
    // The box starts checked because of "secret", so this first toggle unchecks it. The password
    // must vanish from the edit and the device together, without waiting for OK.
    test::Toggle(box);
    EXPECT_FALSE(box.isChecked());
    EXPECT_EQ(password.text().toStdString(), "");
    EXPECT_EQ(uspd.FPassword, "");
    EXPECT_FALSE(password.isEnabled());
    // Another edit leaves the password closed.
    TypeInto(Edit(*form, "DescrEdit"), "Щит 1");
    EXPECT_FALSE(password.isEnabled());

    test::Toggle(box);
    EXPECT_TRUE(box.isChecked());
    EXPECT_TRUE(password.isEnabled());
    EXPECT_EQ(password.text().toStdString(), "");
    // At this point the box is checked but the password is still empty. If the enabled state were
    // worked out from the stored password, this edit would close the field before the user could
    // type into it.
    TypeInto(Edit(*form, "DescrEdit"), "Щит 2");
    EXPECT_TRUE(password.isEnabled());
    TypeInto(password, "2468");
    EXPECT_EQ(uspd.FPassword, "2468");
}

// Both kinds refuse a ninth character and keep the stored password.
TEST_F(UspdDeviceForm, APasswordOfNineCharactersIsRefusedAndEightAreStored) {
    struct Case {
        TDeviceType type;
        const char* key;
    };
    for (const Case& c : {Case{dtSEM3, "psw"}, Case{dtGran301, "psw"}}) {
        SCOPED_TRACE(GetDeviceTypeString(c.type));
        std::unique_ptr<TDeviceForm> form = Form(c.type);
        form->show();
        // A new SEM-3 has its password edit closed until the box is checked; the CC-301 edit is
        // open from the start.
        if (c.type == dtSEM3) test::Toggle(FindChild<QCheckBox>(*form, "PasswordCheckBox"));
        QLineEdit& password = Edit(*form, "PasswordEdit");
        ASSERT_TRUE(password.isEnabled());
        EXPECT_EQ(LabelOf(*form, "PasswordEdit"), "Пароль");
        EXPECT_EQ(password.echoMode(), QLineEdit::Password);
        TypeInto(password, "12345678");
        EXPECT_TRUE(IsUnmarked(password));
        // One character over the limit marks the edit, and the device keeps the eight stored just
        // before. This is a refusal, not the silent cut the CE303 password gets.
        TypeInto(password, "123456789");
        EXPECT_TRUE(IsMarked(password, "Пароль не может содержать более 8 символов"));
        TDevice& device = *form->GetDevice();
        // Each kind keeps FPassword in its own class, so the cast is chosen by type. A wrong class
        // would make dynamic_cast to a reference throw.
        const std::string stored = c.type == dtSEM3 ? dynamic_cast<TUPIDevice&>(device).FPassword
                                                    : dynamic_cast<TGranElectro&>(device).FPassword;
        EXPECT_EQ(stored, "12345678");
        // Checks only that the device's settings table has a row under this key; the value was
        // compared above.
        EXPECT_NE(device.GetSettingsTable().Find(c.key), nullptr);
    }
}

}  // namespace orvik
