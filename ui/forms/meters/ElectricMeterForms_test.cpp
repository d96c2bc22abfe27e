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

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "channels/ComPort.h"
#include "core/AppStateUnit.h"
#include "core/Config.h"
#include "core/DeviceWithParams.h"
#include "core/DevicesUnit.h"
#include "core/GroupUnit.h"
#include "core/TagsUnit.h"
#include "drivers/electric/CE30xUnit.h"
#include "drivers/electric/GranElectroUnit.h"
#include "drivers/electric/IEC61107Unit.h"
#include "drivers/electric/Mercury200.h"
#include "drivers/electric/UPIDeviceUnit.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/OPCQuality.h"
#include "tests/support/InProcessRun.h"
#include "tests/support/PtySim.h"
#include "tests/support/WaitUntil.h"
#include "ui/base/testing/ModalDriver.h"
#include "ui/base/testing/ScriptedSeams.h"
#include "ui/forms/meters/ElectricMeterFormsUnit.h"
#include "ui/forms/meters/HeatMeterFormsUnit.h"
#include "ui/forms/meters/MercuryFormsUnit.h"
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
using test::LabelOf;
using test::ShownText;
using test::TagDescriptionOf;
using test::TagNameOf;
using test::TypeInto;

// The beginning of the shared out-of-range text. Each case appends the largest value its setting
// holds: 4294967295 for a 32-bit id, 255 for an id of one byte.
constexpr const char* RangeText = "Значение должно быть в диапазоне от 0 до ";

// Not red, and the hint is the control's own explanation again.
bool ShowsOwnHint(const QLineEdit& edit) {
    // Both checks are needed. The word stem is found in the controls' own hints, but also in the
    // refusal text of the largest step, "Величина коррекции должна быть...", and there only the
    // red background tells them apart.
    return edit.palette().color(QPalette::Base) != QColor(Qt::red) && !edit.toolTip().isEmpty() &&
           edit.toolTip().contains(QString::fromUtf8("коррекци"));
}
void ShowPage(const QWidget& form, const char* name) {
    // The page is found by object name, not by title. Widgets on a page that isn't the current one
    // are not visible in Qt, so a test brings the page forward before working on it.
    FindChild<QTabWidget>(form, "PageControl1").setCurrentWidget(&FindChild<QWidget>(form, name));
}
std::vector<std::string> PageTitles(const QWidget& form) {
    auto& pages = FindChild<QTabWidget>(form, "PageControl1");
    std::vector<std::string> titles;
    // Titles are taken in tab order, so comparing the result checks the order of the pages as well
    // as their names.
    for (int i = 0; i < pages.count(); ++i) titles.push_back(pages.tabText(i).toStdString());
    return titles;
}

class ElectricMeterForms : public test::TFormFixture {
protected:
    // Runs before each test, and relies on repeated registration doing nothing.
    void SetUp() override { RegisterElectricMeterForms(); }

    // A text pasted into a clock correction edit on its page of a new device's form.
    struct TCorrection {
        const char* edit;
        const char* text;
        const char* key;
        const char* stored;  // the setting afterwards
        std::string mark;    // empty: accepted, the edit shows its own hint
    };
    static void ExpectCorrections(TDeviceType type, const char* page, const std::vector<TCorrection>& cases) {
        for (const TCorrection& c : cases) {
            SCOPED_TRACE(std::string(c.edit) + " " + c.text);
            // Each case gets a form with a new device, so after a refusal the stored value is the
            // default: 0 for an hour of 24, 29 for a step of 30.
            std::unique_ptr<TDeviceForm> form = Form(type);
            form->show();
            ShowPage(*form, page);
            QLineEdit& edit = EditOf(*form, c.edit);
            // The text arrives whole, as from a paste. Typed key by key, "24" would first store an
            // accepted 2, and the refusal of 24 could not be seen in the stored value.
            edit.setText(c.text);
            EXPECT_EQ(DeviceSetting(*form->GetDevice(), c.key), c.stored);
            if (c.mark.empty())
                EXPECT_TRUE(ShowsOwnHint(edit));
            else
                EXPECT_TRUE(IsMarked(edit, c.mark)) << edit.toolTip().toStdString();
        }
    }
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
    // One form class and one table serve the three models, so only the type string makes the
    // titles differ.
    for (const Case& c :
         {Case{dtMercury200, "Настройка Меркурий 200"}, Case{dtMercury203, "Настройка Меркурий 203"},
          Case{dtMercury206, "Настройка Меркурий 206"}}) {
        SCOPED_TRACE(c.caption);
        std::unique_ptr<TDeviceForm> form = Form(c.type);
        // The form must have made a device of the type asked for, not just of the family.
        EXPECT_EQ(form->GetDevice()->GetDeviceType(), c.type);
        EXPECT_EQ(form->windowTitle().toStdString(), c.caption);
        EXPECT_EQ(LabelOf(*form, "IDEdit"), "Сетевой номер");
        EXPECT_EQ(LabelOf(*form, "TryCountEdit"), "Макс. кол-во отказов");
        // A check box carries its caption itself, so it is read from the box and not through
        // LabelOf. The poll switch has a different object name here than in the other meters'
        // forms.
        EXPECT_EQ(FindChild<QCheckBox>(*form, "EnableBlockCheckBox").text().toStdString(), "Разрешить опрос");
        EXPECT_EQ(PageTitles(*form), (std::vector<std::string>{"Устройство", "Связь", "MQTT"}));
    }
}

TEST_F(Mercury200Forms, TheSerialNumberTakesTheWhole32BitsAndNoNegative) {
    struct Case {
        const char* text;
        const char* stored;  // the id afterwards
        std::string mark;    // empty: accepted
    };
    // The expected message is taken from the parser itself, since the rule passes on the text of
    // its exception. The test thus doesn't depend on the wording.
    const std::string notANumber = [] {
        try {
            StringToIntExt("12a", false);
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string();
    }();
    // 4294967295 is the largest 32-bit number. The next one passes the 64-bit rule and is refused
    // by the width of the setting, hence the range text; -1 and "12a" are refused by the rule
    // itself. In the refused cases the id stays 1, the value a new device has.
    for (const Case& c : {Case{"12345678", "12345678", ""}, Case{"4294967295", "4294967295", ""},
                          Case{"4294967296", "1", RangeText + std::string("4294967295")},
                          Case{"-1", "1", SOnlyPositiveNumber}, Case{"12a", "1", notANumber}}) {
        SCOPED_TRACE(c.text);
        std::unique_ptr<TDeviceForm> form = Form(dtMercury206);
        form->show();
        QLineEdit& id = EditOf(*form, "IDEdit");
        id.setText(c.text);
        EXPECT_EQ(DeviceSetting(*form->GetDevice(), "id"), c.stored);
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
    TypeInto(EditOf(*form, "SilentTimeEdit"), "750");
    EXPECT_EQ(DeviceSetting(*form->GetDevice(), "silenttime"), "750");
    // The pause between tries is made by the shared number helper, so a negative value meets the
    // common message without a rule of its own.
    TypeInto(EditOf(*form, "TryDelayEdit"), "-5");
    EXPECT_TRUE(IsMarked(EditOf(*form, "TryDelayEdit"), SOnlyPositiveNumber));
}

TEST_F(CE303Forms, AnAddressAndAPasswordAreCutToWhatTheMeterTakes) {
    std::unique_ptr<TDeviceForm> form = Form(dtCE303);
    form->show();
    auto& meter = dynamic_cast<TCE303Device&>(*form->GetDevice());
    QLineEdit& address = EditOf(*form, "IDEdit");
    // Ten digits, 26 small letters and four capitals make 40 characters; the 32 that are kept end
    // with "v".
    const std::string forty = "1234567890abcdefghijklmnopqrstuvwxyzABCD";
    address.setFocus();
    address.setText(QString::fromStdString(forty));  // a paste
    EXPECT_EQ(address.text().toStdString(), forty.substr(0, 32));
    // The cut puts new text into the edit, and the cursor must end up behind the last character
    // kept.
    EXPECT_EQ(address.cursorPosition(), 32);
    // The device must hold the cut address too, not the pasted one, and the cut must leave no
    // refusal mark.
    EXPECT_EQ(meter.FAddress, forty.substr(0, 32));
    EXPECT_TRUE(IsUnmarked(address));

    QLineEdit& password = EditOf(*form, "PasswordEdit");
    // A new CE303 asks for programming mode, so the password is open without any preparation.
    ASSERT_TRUE(password.isEnabled());
    // One character more than the protocol carries: the seventh is dropped from the edit and from
    // the device alike.
    TypeInto(password, "1234567");
    EXPECT_EQ(password.text().toStdString(), "123456");
    EXPECT_EQ(meter.FPassword, "123456");
}

TEST_F(CE303Forms, TheClockCorrectionTakesAnHourAMinuteAndAStepOf1To29Seconds) {
    // The text is written out and not taken from the constant, so a change of the message shows up
    // here.
    const std::string step = "Величина коррекции должна быть от 1 до 29 секунд";
    // Each limit is tried from both sides: 1 and 29 pass where 0 and 30 are refused, 23 passes
    // where 24 is refused, 59 where 60 is refused.
    ExpectCorrections(
        dtCE303, "TabSheet4",
        {
            {"MaxCorrectionEdit", "1", "maxcorrect", "1", ""},
            {"MaxCorrectionEdit", "29", "maxcorrect", "29", ""},
            {"MaxCorrectionEdit", "0", "maxcorrect", "29", step},
            {"MaxCorrectionEdit", "30", "maxcorrect", "29", step},
            {"HourEdit", "23", "correcthour", "23", ""},
            {"HourEdit", "24", "correcthour", "0", "Значение часа должно быть в диапазоне от 0 до 23"},
            {"MinuteEdit", "59", "correctminute", "59", ""},
            {"MinuteEdit", "60", "correctminute", "0", "Минута должна быть в диапазоне от 0 до 59"},
        });
    std::unique_ptr<TDeviceForm> form = Form(dtCE303);
    form->show();
    EXPECT_EQ(LabelOf(*form, "MaxCorrectionEdit"), "Макс. величина коррекции, сек");
    EXPECT_EQ(EditOf(*form, "MaxCorrectionEdit").toolTip().toStdString(), "Максимальная величина коррекции");
    EXPECT_EQ(FindChild<QCheckBox>(*form, "AutoCorrectTimeBox").text().toStdString(),
              "Автоматическая коррекция времени");
    // The seconds field was emptied in the table, so the edit must not exist at all, not merely be
    // hidden.
    EXPECT_EQ(form->findChild<QWidget*>("SecondEdit"), nullptr);
}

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
        // The mode is set before show(), so that the form loads it as it would load a stored
        // meter's.
        dynamic_cast<TCE303Device&>(*form->GetDevice()).FMode = c.mode;
        form->show();
        auto& mode = FindChild<QCheckBox>(*form, "ProgModeCheckBox");
        EXPECT_EQ(mode.text().toStdString(), "Режим программирования");
        // Hidden but still loaded: the box follows the mode even though the user doesn't see it.
        EXPECT_TRUE(mode.isHidden());
        EXPECT_EQ(mode.isChecked(), c.mode == iecProg);
        // Two conditions must hold together. iecRead closes the edit of an editable form, and a
        // read-only form closes it even in iecProg.
        EXPECT_EQ(EditOf(*form, "PasswordEdit").isEnabled(), c.enabled);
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
        QLineEdit& id = EditOf(*form, "IDEdit");
        // Set whole: typed key by key, 30 would be stored before the last digit made the number
        // too large, and the id would no longer be 1.
        id.setText("300");
        EXPECT_TRUE(IsMarked(id, RangeText + std::string("255")));
        EXPECT_EQ(DeviceSetting(*form->GetDevice(), "id"), "1");
        // The edit is still marked from the refusal above, so this also checks that an accepted
        // value removes the mark. 255 is the largest id of one byte.
        TypeInto(id, "255");
        EXPECT_TRUE(IsUnmarked(id));
        EXPECT_EQ(DeviceSetting(*form->GetDevice(), "id"), "255");
    }
}

TEST_F(GranElectroForms, TheCorrectionTimeIsATimeOfDay) {
    // 60 and 300 seconds meet the same clock message, so the limit of the field decides and not a
    // general range text. -1 gets the message about positive numbers, as the clock's own text
    // speaks only of the upper bound.
    ExpectCorrections(dtGran101, "OtherTabSheet",
                      {{"HourEdit", "23", "hourcorr", "23", ""},
                       {"HourEdit", "24", "hourcorr", "0", "Значение часа не может быть больше 23"},
                       {"MinuteEdit", "59", "mincorr", "59", ""},
                       {"MinuteEdit", "60", "mincorr", "0", "Значение минуты не может быть больше 59"},
                       {"SecondEdit", "59", "seccorr", "59", ""},
                       {"SecondEdit", "60", "seccorr", "0", "Значение секунды не может быть больше 59"},
                       {"SecondEdit", "300", "seccorr", "0", "Значение секунды не может быть больше 59"},
                       {"HourEdit", "-1", "hourcorr", "0", SOnlyPositiveNumber}});
}

TEST_F(GranElectroForms, AStoredSetModeShowsNoneAndIsKeptUntilAModeIsChosen) {
    TDevice& device = *[&] {
        std::unique_ptr<TDevice> made = CreateDevice(dtGran301);
        made->SetName("CC");
        dynamic_cast<TGranElectro&>(*made).FAutoCorrectTimeMode = TGranElectro::cmSet;
        // The pointer is taken before the unique_ptr is moved into the configuration, which owns
        // the device from then on; the reference returned here stays usable while the device is in
        // it.
        TDevice* raw = made.get();
        Run.Config.GetDevices().Add(std::move(made));
        return raw;
    }();
    TDeviceFormCall call;
    call.Source = &device;
    test::TModalDriver driver;
    // The script is queued before RunDeviceForm, which doesn't return until the modal form is
    // closed.
    driver.Then([](QWidget& modal) {
        ShowPage(modal, "OtherTabSheet");
        auto& mode = FindChild<QComboBox>(modal, "CorrModeComboBox");
        EXPECT_EQ(mode.currentText().toStdString(), "Нет");
        // None, correct and synchronise are offered; the set-once mode is not an item, which is
        // why "Нет" stands for it.
        EXPECT_EQ(mode.count(), 3);
        // Accepted without touching the list. Showing "Нет" must not store cmNone, so the outcome
        // still has to hold cmSet.
        ClickButton(modal, "OkButton");
    });
    TDeviceFormOutcome outcome = RunDeviceForm(nullptr, dtGran301, call);
    ASSERT_EQ(outcome.End, TDeviceFormEnd::Accepted);
    EXPECT_EQ(dynamic_cast<TGranElectro&>(*outcome.Device).FAutoCorrectTimeMode, TGranElectro::cmSet);

    std::unique_ptr<TDeviceForm> form = Form(dtGran301);
    dynamic_cast<TGranElectro&>(*form->GetDevice()).FAutoCorrectTimeMode = TGranElectro::cmSet;
    form->show();
    auto& mode = FindChild<QComboBox>(*form, "CorrModeComboBox");
    // The list already shows "Нет" for the unknown mode, so another item is chosen first. Going
    // back to "Нет" is then a real choice and stores cmNone.
    ChooseItem(mode, mode.findText("Синхронизация"));
    EXPECT_EQ(dynamic_cast<TGranElectro&>(*form->GetDevice()).FAutoCorrectTimeMode, TGranElectro::cmSynch);
    ChooseItem(mode, mode.findText("Нет"));
    EXPECT_EQ(dynamic_cast<TGranElectro&>(*form->GetDevice()).FAutoCorrectTimeMode, TGranElectro::cmNone);
}

// ---- the clock correction of every meter form that has one ----

TEST_F(ElectricMeterForms, TheCorrectionTimeCanBeTypedOnlyWhileTheAutomaticCorrectionIsOn) {
    // The fixture registers only the forms of the electric meters under test, while the cases
    // below also use types whose forms these two units register.
    RegisterMercuryForms();
    RegisterHeatMeterForms();
    struct Case {
        TDeviceType Type;
        const char* Page;
        const char* Switch;  // the setting the check box or mode list edits
        std::vector<const char*> Clock;
        // The limits of a correction, a commanded one too: open whatever the switch says.
        std::vector<const char*> Limits;
    };
    const std::vector<const char*> hms = {"HourEdit", "MinuteEdit", "SecondEdit"};
    // Each row names the page, the setting that switches the correction and the edits it opens.
    // The CE303 has no edit for seconds, and its largest step is listed as a limit, as are the two
    // times of dtSuperFlo21B.
    const Case cases[] = {
        {dtMercury230, "TabSheet4", "autocorrectime", hms, {}},
        {dtSet4TM03, "TabSheet3", "autocorrectime", hms, {}},
        {dtCE303, "TabSheet4", "autocorrectime", {"HourEdit", "MinuteEdit"}, {"MaxCorrectionEdit"}},
        {dtSuperFlo21B, "TabSheet4", "esync", hms, {"MinTimeEdit", "MaxTimeEdit"}},
        {dtGran101, "OtherTabSheet", "autocorrmode", hms, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(GetDeviceTypeString(c.Type));
        // Checks both groups in one go: the clock edits follow the argument, while the limits must
        // be open on each call.
        const auto expectClock = [&](const QWidget& form, bool enabled) {
            for (const char* name : c.Clock)
                EXPECT_EQ(FindChild<QLineEdit>(form, name).isEnabled(), enabled) << name;
            for (const char* name : c.Limits)
                EXPECT_TRUE(FindChild<QLineEdit>(form, name).isEnabled()) << name;
        };
        std::unique_ptr<TDeviceForm> form = Form(c.Type);
        form->show();
        ShowPage(*form, c.Page);
        // A new meter corrects nothing: its clock fields wait for the switch.
        expectClock(*form, false);
        // findChild gives null when the form has no mode list, and the other branch then uses the
        // check box. Of the cases here dtGran101 is the one with a list.
        if (auto* mode = form->findChild<QComboBox*>("CorrModeComboBox")) {
            // On, off and on again: both automatic modes open the clock, "Нет" closes it. The
            // order ends with a mode that is on, because the device is copied further down.
            for (const auto& [item, on] : {std::pair{"Корректировка", true}, std::pair{"Нет", false},
                                           std::pair{"Синхронизация", true}}) {
                ChooseItem(*mode, mode->findText(QString::fromUtf8(item)));
                SCOPED_TRACE(item);
                expectClock(*form, on);
            }
        } else {
            auto& on = FindChild<QCheckBox>(*form, "AutoCorrectTimeBox");
            on.click();
            EXPECT_EQ(DeviceSetting(*form->GetDevice(), c.Switch), "True");
            expectClock(*form, true);
            on.click();
            expectClock(*form, false);
            // A third click leaves the correction on, since the loop below copies this device as a
            // stored one.
            on.click();
        }
        // A meter stored with the correction on opens with its clock open, except read-only.
        for (bool readOnly : {false, true}) {
            SCOPED_TRACE(readOnly);
            std::unique_ptr<TDeviceForm> stored = Form(c.Type, readOnly);
            // The settings are copied before show(), so the form meets them as it does those of a
            // stored meter, with no click on the switch.
            stored->GetDevice()->Assign(*form->GetDevice());
            stored->show();
            // Read-only wins over the switch: the correction is on in both forms, yet the clock is
            // open only in the editable one.
            for (const char* name : c.Clock)
                EXPECT_EQ(FindChild<QLineEdit>(*stored, name).isEnabled(), !readOnly) << name;
        }
    }
}

// ---- the SEM-3 summator and the passwords of eight characters ----

TEST_F(UspdDeviceForm, TheFormHasItsCaptionAndPagesInOrder) {
    std::unique_ptr<TDeviceForm> form = Form(dtSEM3);
    form->show();
    EXPECT_EQ(form->windowTitle().toStdString(), "Настройки сумматора СЭМ-3");
    // The page of other settings stands before the link page here, the reverse of the CE303 and
    // the CC-101.
    EXPECT_EQ(PageTitles(*form), (std::vector<std::string>{"Устройство", "Разное", "Связь", "MQTT"}));
    EXPECT_EQ(FindChild<QGroupBox>(*form, "DateTimeGroupBox").title().toStdString(), "Дата и время");
    EXPECT_EQ(LabelOf(*form, "DateTimePeriodEdit"), "Период опроса времени прибора, мс");
    TypeInto(EditOf(*form, "DateTimePeriodEdit"), "60000");
    EXPECT_EQ(DeviceSetting(*form->GetDevice(), "dtperiod"), "60000");
    QLineEdit& id = EditOf(*form, "IDEdit");
    // Set whole, so that no accepted 30 is stored on the way to 300 and the id keeps its first
    // value of 1.
    id.setText("300");
    EXPECT_TRUE(IsMarked(id, RangeText + std::string("255")));
    EXPECT_EQ(DeviceSetting(*form->GetDevice(), "id"), "1");
}

TEST_F(UspdDeviceForm, AStoredPasswordChecksTheBoxAndOpensTheEdit) {
    struct Case {
        const char* stored;
        bool readOnly;
        bool checked;
        bool enabled;
    };
    // The box has no setting of its own and follows the stored password, so an empty one leaves it
    // unchecked and the edit closed. In a read-only form the box still shows checked, but the edit
    // stays closed.
    for (const Case& c :
         {Case{"1234", false, true, true}, Case{"", false, false, false}, Case{"1234", true, true, false}}) {
        SCOPED_TRACE(std::string(c.stored) + (c.readOnly ? " read-only" : ""));
        std::unique_ptr<TDeviceForm> form = Form(dtSEM3, c.readOnly);
        // Set before show(), because the box takes its state from the password while the form is
        // loading.
        dynamic_cast<TUPIDevice&>(*form->GetDevice()).FPassword = c.stored;
        form->show();
        auto& box = FindChild<QCheckBox>(*form, "PasswordCheckBox");
        EXPECT_EQ(box.text().toStdString(), "Доступ с паролем");
        EXPECT_EQ(box.isChecked(), c.checked);
        EXPECT_EQ(EditOf(*form, "PasswordEdit").text().toStdString(), c.stored);
        EXPECT_EQ(EditOf(*form, "PasswordEdit").isEnabled(), c.enabled);
    }
}

TEST_F(UspdDeviceForm, UncheckingEmptiesThePasswordAndCheckingOpensAnEmptyEdit) {
    std::unique_ptr<TDeviceForm> form = Form(dtSEM3);
    auto& uspd = dynamic_cast<TUPIDevice&>(*form->GetDevice());
    uspd.FPassword = "secret";
    form->show();
    auto& box = FindChild<QCheckBox>(*form, "PasswordCheckBox");
    QLineEdit& password = EditOf(*form, "PasswordEdit");
    // Turning the box off must reach three places: the device's password, the text of the edit,
    // and whether the edit is open.
    test::Toggle(box);
    EXPECT_FALSE(box.isChecked());
    EXPECT_EQ(password.text().toStdString(), "");
    EXPECT_EQ(uspd.FPassword, "");
    EXPECT_FALSE(password.isEnabled());
    // Another edit leaves the password closed.
    TypeInto(EditOf(*form, "DescrEdit"), "Щит 1");
    EXPECT_FALSE(password.isEnabled());

    // The password is still empty at this point, so only the form's flag, and not the device, can
    // keep the edit open.
    test::Toggle(box);
    EXPECT_TRUE(box.isChecked());
    EXPECT_TRUE(password.isEnabled());
    EXPECT_EQ(password.text().toStdString(), "");
    // A change in another field must not work the flag out again from the empty password, which
    // would close the edit before anything was typed.
    TypeInto(EditOf(*form, "DescrEdit"), "Щит 2");
    EXPECT_TRUE(password.isEnabled());
    // The password reaches the device through the edit; checking the box alone stored nothing.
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
        // A new SEM-3 has no password, so its box is off and the edit closed until it is checked.
        // The CC-301 has no such box and its edit is open from the start.
        if (c.type == dtSEM3) test::Toggle(FindChild<QCheckBox>(*form, "PasswordCheckBox"));
        QLineEdit& password = EditOf(*form, "PasswordEdit");
        ASSERT_TRUE(password.isEnabled());
        EXPECT_EQ(LabelOf(*form, "PasswordEdit"), "Пароль");
        // The characters must be masked on screen.
        EXPECT_EQ(password.echoMode(), QLineEdit::Password);
        TypeInto(password, "12345678");
        EXPECT_TRUE(IsUnmarked(password));
        // One character over the limit of 8. Unlike the CE303, which cuts, these meters refuse the
        // text, so the eight characters accepted before must still be stored.
        TypeInto(password, "123456789");
        EXPECT_TRUE(IsMarked(password, "Пароль не может содержать более 8 символов"));
        TDevice& device = *form->GetDevice();
        // FPassword is a member of each driver class and is read through the class of the type
        // under test.
        const std::string stored = c.type == dtSEM3 ? dynamic_cast<TUPIDevice&>(device).FPassword
                                                    : dynamic_cast<TGranElectro&>(device).FPassword;
        EXPECT_EQ(stored, "12345678");
        // The table binds the edit by this key, so the device's settings must have an entry for
        // it.
        EXPECT_NE(device.GetSettingsTable().Find(c.key), nullptr);
    }
}

// ---- the tag forms ----

namespace {
// Picks the group, then the parameter, as a user does.
void ElectricMeterFormsChoose(const QWidget& form, const char* groups, const std::string& group,
                              const std::string& param) {
    // The group comes first, since the list of parameters depends on it.
    QComboBox& groupBox = ComboOf(form, groups);
    ChooseItem(groupBox, groupBox.findText(QString::fromStdString(group)));
    QComboBox& params = ComboOf(form, "ParamsBox");
    const int index = params.findText(QString::fromStdString(param));
    // In a helper, ASSERT_GE leaves only the helper: the failure is recorded, but the calling test
    // goes on.
    ASSERT_GE(index, 0) << param;
    ChooseItem(params, index);
}

// The first parameter of the Mercury 200 catalogue with that access.
const TMerc200Param& Merc200ParamWith(const TMercury20x& meter, TTagAccessType access) {
    for (std::size_t i = 0; i < meter.GetParamsCount(); ++i)
        if (const TMerc200Param* param = meter.GetParam(static_cast<long>(i)); param->FAccess == access)
            return *param;
    // There is no parameter to refer to, so it throws; GoogleTest reports the exception as a
    // failure of the test.
    throw std::runtime_error("no parameter of that access");
}

}  // namespace

TEST_F(Mercury200Forms, ANewTagOpensBoundToTheFirstParameterWithBothPeriodsAt10000) {
    auto& meter = dynamic_cast<TMercury20x&>(AddDevice(dtMercury200));
    // A null tag asks for the form of a new one.
    std::unique_ptr<TTagForm> form = OpenTag(meter, nullptr);
    const TMerc200Param& first = *meter.GetParam(0);
    const auto& tag = dynamic_cast<const TMerc200Tag&>(form->GetTag());
    // The tag stores the full name, while the two boxes show its parts: the group and the
    // parameter's own name.
    EXPECT_EQ(tag.FIntName, first.GetFullName());
    EXPECT_EQ(ShownText(ComboOf(*form, "GroupsBox")), first.GetGroupName());
    EXPECT_EQ(ShownText(ComboOf(*form, "ParamsBox")), first.GetIntName());
    EXPECT_EQ(TagNameOf(*form), first.GetIntName());
    EXPECT_EQ(TagDescriptionOf(*form), first.FDescription);
    EXPECT_EQ(EditOf(*form, "PeriodEdit").text().toStdString(), "10000");
    EXPECT_EQ(EditOf(*form, "ResPeriodEdit").text().toStdString(), "10000");
    // The two edits map to the tag's periods 0 and 1; both the shown text and the stored number
    // are checked.
    EXPECT_EQ(tag.GetPeriod(0), 10000u);
    EXPECT_EQ(tag.GetPeriod(1), 10000u);
    EXPECT_EQ(FindChild<QTabWidget>(*form, "PageControl1").count(), 3);
}

TEST_F(Mercury200Forms, TheAccessBoxIsOpenOnlyForAParameterThatIsReadAndWritten) {
    auto& meter = dynamic_cast<TMercury20x&>(AddDevice(dtMercury203));
    struct Case {
        TTagAccessType access;
        const char* shown;
        bool enabled;
    };
    for (const Case& c : {Case{TTagAccessType::atRead, "Только чтение", false},
                          Case{TTagAccessType::atFull, "Чтение и запись", true},
                          Case{TTagAccessType::atRead, "Только чтение", false}}) {
        SCOPED_TRACE(c.shown);
        std::unique_ptr<TTagForm> form = OpenTag(meter, nullptr);
        const TMerc200Param& param = Merc200ParamWith(meter, c.access);
        // The parameter is chosen by hand, because a new tag opens on the first one, whose access
        // may be another.
        ElectricMeterFormsChoose(*form, "GroupsBox", param.GetGroupName(), param.GetIntName());
        QComboBox& access = ComboOf(*form, "AccessBox");
        EXPECT_EQ(ShownText(access), c.shown);
        EXPECT_EQ(access.isEnabled(), c.enabled);
        // The box only shows the access; the tag itself must have taken it from the parameter as
        // well.
        EXPECT_EQ(form->GetTag().GetAccessType(), c.access);
    }
}

TEST_F(Mercury200Forms, ANarrowedAccessStaysUntilAnotherParameterIsChosen) {
    auto& meter = dynamic_cast<TMercury20x&>(AddDevice(dtMercury206));
    // Both parameters are looked up by access and not by name, so the test holds whatever the
    // catalogue calls them.
    const TMerc200Param& full = Merc200ParamWith(meter, TTagAccessType::atFull);
    const TMerc200Param& readOnly = Merc200ParamWith(meter, TTagAccessType::atRead);
    std::unique_ptr<TTagForm> made = OpenTag(meter, nullptr);
    ElectricMeterFormsChoose(*made, "GroupsBox", full.GetGroupName(), full.GetIntName());
    QComboBox& narrowed = ComboOf(*made, "AccessBox");
    // The parameter allows reading and writing, and the user narrows the tag to writing only.
    ChooseItem(narrowed, narrowed.findText("Только запись"));
    TypeInto(EditOf(*made, "TagNameEdit"), "Limit");
    // Cloned so that the second form opens a tag of its own, as it would one stored in the
    // configuration. The assertion makes sure that the narrowed access came along.
    std::unique_ptr<TTag> stored = made->GetTag().CloneSelf();
    ASSERT_EQ(stored->GetAccessType(), TTagAccessType::atWrite);

    std::unique_ptr<TTagForm> form = OpenTag(meter, stored.get());
    QComboBox& access = ComboOf(*form, "AccessBox");
    EXPECT_EQ(ShownText(access), "Только запись");
    // The box is open by the access of the parameter, not of the tag. Were it the tag's, a
    // narrowed tag could not be widened again.
    EXPECT_TRUE(access.isEnabled());
    EXPECT_EQ(form->GetTag().GetAccessType(), TTagAccessType::atWrite);
    EXPECT_EQ(TagDescriptionOf(*form), full.FDescription);

    // Another parameter brings its own access and description, and the narrowing is gone. The name
    // typed by the user stays.
    ElectricMeterFormsChoose(*form, "GroupsBox", readOnly.GetGroupName(), readOnly.GetIntName());
    EXPECT_EQ(form->GetTag().GetAccessType(), TTagAccessType::atRead);
    EXPECT_EQ(ShownText(access), "Только чтение");
    EXPECT_EQ(form->GetTag().GetDescription(), readOnly.FDescription);
    EXPECT_EQ(TagDescriptionOf(*form), readOnly.FDescription);
    EXPECT_EQ(form->GetTag().GetName(), "Limit");
    EXPECT_EQ(dynamic_cast<const TMerc200Tag&>(form->GetTag()).FIntName, readOnly.GetFullName());
}

TEST_F(CE303Forms, ANewTagIsBoundToTheFirstParameterByNameOfTheFirstGroup) {
    auto& meter = dynamic_cast<TCE303Device&>(AddDevice(dtCE303));
    std::unique_ptr<TTagForm> form = OpenTag(meter, nullptr);
    QComboBox& groups = ComboOf(*form, "GroupsBox");
    QComboBox& params = ComboOf(*form, "ParamsBox");
    EXPECT_EQ(groups.currentIndex(), 0);
    EXPECT_EQ(params.currentIndex(), 0);
    // The meter lists a group's parameters by name.
    const auto listed = meter.GetParamsList(groups.currentText().toStdString());
    ASSERT_FALSE(listed.empty());
    const TIEC61107Param* param = listed.front().second;
    EXPECT_EQ(ShownText(params), listed.front().first);
    const std::string fullName = param->FFullName;
    const auto& tag = dynamic_cast<const TIEC61107Tag&>(form->GetTag());
    // The binding goes by the full name, whereas the list and the new tag's name show the short
    // one.
    EXPECT_EQ(tag.FParamName, fullName);
    EXPECT_EQ(TagNameOf(*form), listed.front().first);
    EXPECT_EQ(TagDescriptionOf(*form), param->FDescription);
    // The policy leaves the access row out for this meter, so the user isn't offered a choice.
    EXPECT_FALSE(ComboOf(*form, "AccessBox").isVisible());
}

TEST_F(CE303Forms, AnExistingTagKeepsItsBindingAndAccessWhenOpened) {
    auto& meter = dynamic_cast<TCE303Device&>(AddDevice(dtCE303));
    std::unique_ptr<TTag> stored = meter.CreateTag();
    auto& tag = dynamic_cast<TIEC61107Tag&>(*stored);
    // The full name is the group and the parameter joined by a dot. The form must split it again
    // into its two lists.
    tag.BindParam(meter.FindParam("Параметры сети.Напряжение фаза B"), true);
    tag.SetName("UB");
    // Name and access are set after the binding, so a form that bound the tag again could
    // overwrite them. This form must leave both alone.
    tag.SetAccessType(TTagAccessType::atFull);
    std::unique_ptr<TTagForm> form = OpenTag(meter, stored.get());
    EXPECT_EQ(ShownText(ComboOf(*form, "GroupsBox")), "Параметры сети");
    EXPECT_EQ(ShownText(ComboOf(*form, "ParamsBox")), "Напряжение фаза B");
    // Accepting the form untouched must change nothing either, so the tag is checked after the
    // click.
    ClickButton(*form, "OkButton");
    const auto& shown = dynamic_cast<const TIEC61107Tag&>(form->GetTag());
    EXPECT_EQ(shown.FParamName, "Параметры сети.Напряжение фаза B");
    EXPECT_EQ(shown.GetName(), "UB");
    EXPECT_EQ(shown.GetAccessType(), TTagAccessType::atFull);
}

TEST_F(GranElectroForms, AnExistingTagWhoseParameterVanishedTakesTheFirstParametersNameAndDescription) {
    TDevice& meter = AddDevice(dtGran301);
    auto& params = dynamic_cast<TParamsDevice&>(meter);
    const TParamsDevice::TParam& first = *params.GetParam(0);
    std::unique_ptr<TTag> stored = meter.CreateTag();
    auto& tag = dynamic_cast<DeviceWithParams::TParamTag&>(*stored);
    // A group and a parameter the catalogue doesn't have, as if the parameter had gone since the
    // tag was stored.
    tag.FIntName = "Нет такой группы.Нет такого";
    tag.SetName("Old");
    tag.SetDescription("Старое описание");
    std::unique_ptr<TTagForm> form = OpenTag(meter, stored.get());
    const auto& shown = dynamic_cast<const DeviceWithParams::TParamTag&>(form->GetTag());
    // The tag must end up truly bound to the first parameter, not only named after it.
    EXPECT_EQ(shown.FIntName, first.GetFullName());
    EXPECT_EQ(TagNameOf(*form), first.FName);
    EXPECT_EQ(TagDescriptionOf(*form), first.FDescription);
    EXPECT_EQ(ShownText(ComboOf(*form, "ParamsBox")), first.FName);
    // The group box bears no hint in this form, and it is found under the object name that the
    // form's policy gives.
    EXPECT_TRUE(ComboOf(*form, "GroupsComboBox").toolTip().isEmpty());
    EXPECT_EQ(FindChild<QLabel>(*form, "GroupNameLabel").text().toStdString(), "Группа параметров");
}

TEST_F(GranElectroForms, EveryShowingBindsTheParameterAgainAndKeepsTheTagsNameAndDescription) {
    TDevice& meter = AddDevice(dtGran101);
    auto& params = dynamic_cast<TParamsDevice&>(meter);
    const TParamsDevice::TParam* param = nullptr;
    // Stops at the first read-only parameter, whose access is known to differ from the full access
    // given to the tag below.
    for (long i = 0; i < static_cast<long>(params.GetParamsCount()) && !param; ++i)
        if (params.GetParam(i)->FReadOnly) param = params.GetParam(i);
    ASSERT_NE(param, nullptr);
    std::unique_ptr<TTag> stored = meter.CreateTag();
    auto& tag = dynamic_cast<DeviceWithParams::TParamTag&>(*stored);
    tag.BindParam(param, true);
    tag.SetName("Mine");
    tag.SetDescription("Моё");
    // Access and type are made wrong on purpose. Showing the tag must take both from the parameter
    // again, while the name and description above belong to the user and stay.
    tag.SetAccessType(TTagAccessType::atFull);
    tag.SetVarType(varOleStr);
    std::unique_ptr<TTagForm> form = OpenTag(meter, stored.get());
    EXPECT_EQ(form->GetTag().GetAccessType(), TTagAccessType::atRead);
    // Both sides are turned into int, so the values are compared whatever types the two members
    // have.
    EXPECT_EQ(static_cast<int>(form->GetTag().GetVarType()), static_cast<int>(param->FType));
    EXPECT_EQ(TagNameOf(*form), "Mine");
    EXPECT_EQ(TagDescriptionOf(*form), "Моё");
}

using CE303FormsRun = ElectricMeterForms;

// A CE303 with its password and a tag on a phase voltage, both made in the forms on a line to the
// meter's simulator, read good.
TEST_F(CE303FormsRun, AMeterAndATagMadeInTheFormsAreReadGood) {
    // The address and password given to the simulator are the ones typed into the form further
    // down; the two places must be changed together.
    test::TPtySim sim(ORVIK_CE303_SIM, "ce303-sim",
                      {"--address", "17", "--password", "777777", "--seconds", "120"});
    // An empty path means there is no line to connect to, so the test stops here and prints what
    // the simulator said.
    ASSERT_FALSE(sim.Path().empty()) << sim.Output();
    test::AddSimLine(Run, "Линия CE303", sim.Path())->SetInterval(20);

    test::TModalDriver driver;
    // Queued before the form is opened, because the call that opens it waits until the form is
    // closed. The password has six characters, the longest this form keeps whole.
    driver.Then([](QWidget& modal) {
        TypeInto(EditOf(modal, "DeviceNameEdit"), "CE");
        TypeInto(EditOf(modal, "IDEdit"), "17");
        TypeInto(EditOf(modal, "PasswordEdit"), "777777");
        test::ChooseChannel(modal, "Линия CE303");
        ClickButton(modal, "OkButton");
    });
    const test::TMadeDevice made = test::AddDeviceThroughForm(Run, dtCE303);
    // Without a device the next step would have nothing to add the tag to, so the test ends here.
    ASSERT_TRUE(made.Device);

    test::TModalDriver tagDriver;
    tagDriver.Then([](QWidget& modal) {
        // The group is chosen first, then the parameter, in the same way as in the tests of single
        // forms.
        ElectricMeterFormsChoose(modal, "GroupsBox", "Параметры сети", "Напряжение фаза A");
        ClickButton(modal, "OkButton");
    });
    TTag* tag = test::AddTagThroughForm(*made.Device, made.Group);
    ASSERT_TRUE(tag);
    // Covers the whole way from the forms to the wire: the settings typed above must be enough for
    // the meter to answer and the tag to become good.
    ASSERT_TRUE(test::StartsAndReadsGood(Run, *tag)) << sim.Output();
    // The voltage of phase A as the simulator reports it. A tag bound to another parameter could
    // be read good too, so the value is checked as well.
    EXPECT_DOUBLE_EQ(tag->GetValue().AsDouble(), 229.5);
}

}  // namespace orvik
