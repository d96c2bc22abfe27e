// The device form base offscreen, on a small form of its own over a Modbus device: the registry, the
// creation steps, the name check with its hold on closing, read-only, every showing refilling, and the
// callers' way of running a form.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTest>
#include <QVBoxLayout>

#include <memory>
#include <string>
#include <vector>

#include "core/Config.h"
#include "core/DevicesUnit.h"
#include "core/NameRules.h"
#include "tests/support/InProcessRun.h"
#include "ui/base/DialogsControl.h"
#include "ui/base/testing/ModalDriver.h"
#include "ui/forms/common/DeviceFormUnit.h"
#include "ui/forms/common/SelectChannelUnit.h"
#include "ui/main/window/RegisterUi.h"

namespace orvik {

namespace {
using test::FindChild;
// No form is ever registered for it, so tests may put theirs there.
constexpr TDeviceType TestType = dtMilur107;

// A name edit and a panel for the channels; it notes its creation steps.
class TTestDeviceForm : public TDeviceForm {
public:
    explicit TTestDeviceForm(QWidget* owner) : TDeviceForm(owner) {
        NameEdit = new QLineEdit(MainPanel);
        NameEdit->setObjectName("DeviceNameEdit");
        ChannelsPanel = new QWidget(MainPanel);
        ChannelsPanel->setObjectName("SelectChannelsPanel");
        MainPanel->layout()->addWidget(NameEdit);
        MainPanel->layout()->addWidget(ChannelsPanel);
        // From here each unsignalled-free text change goes to the working copy, which exists only
        // after PrimaryInit, so this constructor must not set any text afterwards.
        BindDeviceNameEdit(*NameEdit);
    }
    void ShowSettings() override {
        // Without the blocker setText would emit textChanged and send the name back through the
        // shared handler. Blocked, the mark is left to MarkShownName, which showEvent calls right
        // after this.
        const QSignalBlocker filling(NameEdit);
        NameEdit->setText(QString::fromStdString(GetDevice()->GetName()));
    }
    void SetReadOnly(bool readOnly) override {
        Steps.push_back("SetReadOnly");
        TDeviceForm::SetReadOnly(readOnly);
    }

    std::vector<std::string> Steps;
    TDeviceType MadeFor = dtNone;
    // This start value and the next are the opposite of what the creation test expects, so a
    // PrimaryInit that never ran cannot pass by chance.
    bool ReadOnlyAtInit = true;
    bool EnableCloseAtInit = false;

protected:
    QWidget* GetChannelsFormParent() override {
        Steps.push_back("GetChannelsFormParent");
        return ChannelsPanel;
    }
    QWidget* GetMQTTFormParent() override {
        Steps.push_back("GetMQTTFormParent");
        // No parent means the base embeds no MQTT panel, but the recorded step still shows that it
        // asked.
        return nullptr;
    }
    void PrimaryInit(TDeviceType type) override {
        Steps.push_back("PrimaryInit");
        MadeFor = type;
        ReadOnlyAtInit = GetReadOnly();
        EnableCloseAtInit = GetEnableClose();
        // The copy is a Modbus device whatever type was asked for; the requested type is kept in
        // MadeFor, where the registry test reads it.
        SetDevice(CreateDevice(dtModbus));
    }
    TSelectChannelForm* CreateSelectChannelForm(bool readOnly) override {
        Steps.push_back("CreateSelectChannelForm");
        return TDeviceForm::CreateSelectChannelForm(readOnly);
    }

private:
    QLineEdit* NameEdit;
    QWidget* ChannelsPanel;
};

using TScopedDeviceForm = TScopedFormCreator<TDeviceForm::TCreateFormFunc>;

// A dynamic_cast to a reference throws for a form of another class, so callers need no null check.
TTestDeviceForm& AsTestForm(TDeviceForm& form) {
    return dynamic_cast<TTestDeviceForm&>(form);
}

// Clearing an edit that holds text emits its own textChanged, and each key then emits another. An
// empty text after the clear sends no keys, so that case rests on the clear alone.
void DeviceFormType(QLineEdit& edit, const char* text) {
    edit.clear();
    QTest::keyClicks(&edit, QString::fromUtf8(text));
}
// All three signs have to be there: red base, yellow text and the rule's message as the hint. One
// missing sign already makes the edit count as unmarked.
bool Marked(const QLineEdit& edit) {
    return edit.palette().color(QPalette::Base) == QColor(Qt::red) &&
           edit.palette().color(QPalette::Text) == QColor(Qt::yellow) &&
           edit.toolTip().toStdString() == NameRulesTexts::InvalidName;
}
QLineEdit& NameEdit(const QWidget& form) {
    return FindChild<QLineEdit>(form, "DeviceNameEdit");
}
void DeviceFormClick(const QWidget& form, const char* button) {
    QTest::mouseClick(&FindChild<QPushButton>(form, button), Qt::LeftButton);
}

class DeviceFormBase : public ::testing::Test {
protected:
    std::unique_ptr<TDeviceForm> MakeForm(bool readOnly = false) {
        // Calls the form's creator directly, so tests on the plain fixture need no registration
        // for TestType.
        return TDeviceForm::MakeForm<TTestDeviceForm>(nullptr, TestType, readOnly);
    }
    // A fixture member, so it outlives the forms that test bodies hold as locals.
    test::TInProcessRun Run;
};
}  // namespace

// ---- the registry ----

using DeviceFormRegistry = DeviceFormBase;

TEST_F(DeviceFormRegistry, TypesWithoutAFormGiveNone) {
    // With the program's own registrations in place, a null result means that no form serves the
    // type, not that the registry was still empty.
    RegisterUi();
    for (TDeviceType type : {dtNone, dtPulsarPulseCounter})
        EXPECT_EQ(TDeviceForm::CreateDeviceForm(nullptr, type, false), nullptr) << type;
}

TEST_F(DeviceFormRegistry, ASecondRegistrationOfATypeRaisesNamingItAndKeepsTheFirst) {
    const TScopedDeviceForm scope(TDeviceForm::FormCreators(), dtVSE,
                                  TDeviceForm::FormCreator<TTestDeviceForm>());
    try {
        // This creator returns null, so if it had replaced the first one, the creation at the end
        // of the test would give null and fail.
        TDeviceForm::AddFormCreator(dtVSE, [](QWidget*, TDeviceType, bool) { return nullptr; });
        FAIL() << "a second form for the type was taken";
    } catch (const Exception& e) {
        EXPECT_THAT(e.Message(), ::testing::HasSubstr("vse"));
    }
    EXPECT_NE(TDeviceForm::CreateDeviceForm(nullptr, dtVSE, false), nullptr);
}

TEST_F(DeviceFormRegistry, ARegisteredFormIsMadeWithTheOwnerTypeAndFlagGivenAndGoesWithItsScope) {
    QWidget owner;
    {
        const TScopedDeviceForm scope(TDeviceForm::FormCreators(), TestType,
                                      TDeviceForm::FormCreator<TTestDeviceForm>());
        // One registration serves both rounds, since the read-only flag is passed at each creation
        // and is not stored with the creator.
        for (bool readOnly : {false, true}) {
            std::unique_ptr<TDeviceForm> form = TDeviceForm::CreateDeviceForm(&owner, TestType, readOnly);
            ASSERT_NE(form, nullptr);
            EXPECT_EQ(form->parentWidget(), &owner);
            EXPECT_EQ(AsTestForm(*form).MadeFor, TestType);
            EXPECT_EQ(form->GetReadOnly(), readOnly);
        }
    }
    // The scope has ended and taken its creator with it. A leftover one would make the next
    // registration of TestType raise as a duplicate.
    EXPECT_EQ(TDeviceForm::CreateDeviceForm(&owner, TestType, false), nullptr);
}

// ---- the base ----

TEST_F(DeviceFormBase, CreationRunsItsStepsInOrderAndEmbedsTheChannelPanelOverTheWorkingCopy) {
    std::unique_ptr<TDeviceForm> form = MakeForm(true);
    TTestDeviceForm& test = AsTestForm(*form);
    // CreateSelectChannelForm is noted before GetChannelsFormParent because the base asks for the
    // parent from inside that step. The MQTT step is not virtual, so it shows only through its
    // question for a parent.
    EXPECT_EQ(test.Steps,
              (std::vector<std::string>{"PrimaryInit", "CreateSelectChannelForm", "GetChannelsFormParent",
                                        "GetMQTTFormParent", "SetReadOnly"}));
    // The flags are set before the working copy is made.
    EXPECT_FALSE(test.ReadOnlyAtInit);
    EXPECT_TRUE(test.EnableCloseAtInit);
    EXPECT_EQ(form->windowTitle().toStdString(), DeviceFormTexts::Caption);
    // Searching inside SelectChannelsPanel, and not in the whole form, also checks that the panel
    // was embedded under the parent the form named.
    auto& panel =
        FindChild<TSelectChannelForm>(FindChild<QWidget>(*form, "SelectChannelsPanel"), "SelectChannelForm");
    // The panel works on the working copy and was told the flag.
    form->GetDevice()->SetChannel(0, Run.AddSlaveChannel(502, 1000));
    // The channel went into the device after the panel was built, so K1 in the box shows that the
    // panel fills itself from the working copy at showing.
    form->show();
    EXPECT_EQ(panel.GetChannelInfo(0).FChannelBox->currentText().toStdString(), "K1");
    EXPECT_FALSE(panel.GetChannelInfo(0).FChannelBox->isEnabled());
}

TEST_F(DeviceFormBase, ANameWithADotOrNoNameIsMarkedAndItsOkRefusedSilentlyUntilCancel) {
    struct Case {
        const char* name;
        bool taken;
    };
    for (const Case& c : {Case{"a.b", false}, Case{".", false}, Case{"", false}, Case{"ab", true}}) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<TDeviceForm> form = MakeForm();
        form->GetDevice()->SetName("old");
        test::TModalDriver driver;
        driver.Then([&](QWidget& modal) {
            // From "old", typing "a.b" passes through the empty name, "a", "a." and "a.b". The
            // checks see only the last state, where the working copy holds the refused text as
            // well.
            DeviceFormType(NameEdit(modal), c.name);
            EXPECT_EQ(Marked(NameEdit(modal)), !c.taken);
            EXPECT_EQ(form->GetDevice()->GetName(), c.name);
            DeviceFormClick(modal, "OkButton");
            EXPECT_EQ(modal.isVisible(), !c.taken);
            // After a refusal the form is still open and exec would not return, so Cancel ends it.
            // For "ab" the OK has already closed it and the button is left alone.
            if (modal.isVisible()) DeviceFormClick(modal, "CancelButton");
        });
        EXPECT_EQ(form->exec(), c.taken ? QDialog::Accepted : QDialog::Rejected);
    }
}

// A refused OK holds only itself: the name fixed, OK takes it; Esc or the close box after it end the
// form as Cancel.
TEST_F(DeviceFormBase, ARefusedOkHoldsOnlyOkAndEscOrTheCloseBoxThenEndTheFormAsCancel) {
    {
        std::unique_ptr<TDeviceForm> form = MakeForm();
        test::TModalDriver driver;
        driver.Then([&](QWidget& modal) {
            DeviceFormType(NameEdit(modal), "a.b");
            DeviceFormClick(modal, "OkButton");
            EXPECT_TRUE(modal.isVisible());
            DeviceFormType(NameEdit(modal), "ab");
            // Colour and hint are tested apart, because Marked turns false as soon as one sign is
            // gone and would miss a leftover hint.
            EXPECT_NE(NameEdit(modal).palette().color(QPalette::Base), QColor(Qt::red));
            EXPECT_TRUE(NameEdit(modal).toolTip().isEmpty());
            DeviceFormClick(modal, "OkButton");
        });
        EXPECT_EQ(form->exec(), QDialog::Accepted);
        EXPECT_EQ(form->GetDevice()->GetName(), "ab");
    }
    for (const bool closeBox : {false, true}) {
        SCOPED_TRACE(closeBox ? "the close box" : "Esc");
        std::unique_ptr<TDeviceForm> form = MakeForm();
        test::TModalDriver driver;
        driver.Then([&](QWidget& modal) {
            DeviceFormType(NameEdit(modal), "a.b");
            DeviceFormClick(modal, "OkButton");
            // The assertion returns from this lambda only. If it fails, the form is already
            // hidden, so exec below can still return.
            ASSERT_TRUE(modal.isVisible());
            if (closeBox)
                modal.close();
            else
                QTest::keyClick(&modal, Qt::Key_Escape);
            EXPECT_FALSE(modal.isVisible());
        });
        EXPECT_EQ(form->exec(), QDialog::Rejected);
    }
}

TEST_F(DeviceFormBase, EveryShowingShowsTheWorkingCopyWithTheEditsOfTheLast) {
    std::unique_ptr<TDeviceForm> form = MakeForm();
    form->GetDevice()->SetName("Modbus1");
    form->show();
    EXPECT_EQ(NameEdit(*form).text().toStdString(), "Modbus1");
    DeviceFormType(NameEdit(*form), "Edited");
    form->hide();
    {
        // Emptied without a signal, so the working copy keeps "Edited" and only a refill at the
        // next showing can bring the text back.
        const QSignalBlocker quiet(NameEdit(*form));
        NameEdit(*form).clear();
    }
    form->show();
    EXPECT_EQ(NameEdit(*form).text().toStdString(), "Edited");
}

TEST_F(DeviceFormBase, OkIsEnabledExactlyWhenTheFormIsEditable) {
    for (bool readOnly : {false, true}) {
        std::unique_ptr<TDeviceForm> form = MakeForm(readOnly);
        EXPECT_EQ(FindChild<QPushButton>(*form, "OkButton").isEnabled(), !readOnly);
        // Cancel has to stay enabled in both modes, as it is the one button that can close a
        // read-only form.
        EXPECT_TRUE(FindChild<QPushButton>(*form, "CancelButton").isEnabled());
    }
}

// ---- the callers' way ----

class DeviceFormRun : public DeviceFormBase {
protected:
    void SetUp() override {
        auto [device, group] = Run.MakeModbusDevice(nullptr);
        // Only the device is kept. It plays the caller's original, which the runs below must leave
        // unchanged.
        Source = std::move(device);
    }
    // Google Test builds a new fixture for each test, so the creator is added and removed around
    // each one and never meets itself as a duplicate.
    const TScopedDeviceForm Scope{TDeviceForm::FormCreators(), TestType,
                                  TDeviceForm::FormCreator<TTestDeviceForm>()};
    std::unique_ptr<TDevice> Source;
};

TEST_F(DeviceFormRun, ARefusedCheckShowsTheFormAgainWithTheEditsAndOkHandsTheCopyOver) {
    int checks = 0;
    TDeviceFormCall call;
    call.Source = Source.get();
    call.Check = [&](TDevice& edited) {
        EXPECT_EQ(edited.GetName(), "Dev2");
        // The first OK makes checks 1, which is not 2, so it is refused and the form comes back;
        // the second makes it 2 and is taken.
        return ++checks == 2;
    };
    test::TModalDriver driver;
    driver.Then([](QWidget& modal) {
        EXPECT_EQ(NameEdit(modal).text().toStdString(), "Modbus1");
        EXPECT_EQ(DialogsControl().GetCount(), 1);
        DeviceFormType(NameEdit(modal), "Dev2");
        DeviceFormClick(modal, "OkButton");
    });
    driver.Then([](QWidget& modal) {
        // The second showing refills from the working copy. "Dev2" here shows that the source,
        // still named "Modbus1", was not copied in again.
        EXPECT_EQ(NameEdit(modal).text().toStdString(), "Dev2");
        // Still one entry: each round registers the form anew and the earlier registration has
        // gone, so they do not pile up.
        EXPECT_EQ(DialogsControl().GetCount(), 1);
        DeviceFormClick(modal, "OkButton");
    });
    const TDeviceFormOutcome outcome = RunDeviceForm(nullptr, TestType, call);
    EXPECT_EQ(outcome.End, TDeviceFormEnd::Accepted);
    ASSERT_NE(outcome.Device, nullptr);
    EXPECT_EQ(outcome.Device->GetName(), "Dev2");
    EXPECT_EQ(checks, 2);
    // OK hands over the copy and writes nothing back; assigning it to the source is left to the
    // caller.
    EXPECT_EQ(Source->GetName(), "Modbus1");
    EXPECT_EQ(DialogsControl().GetCount(), 0);
}

TEST_F(DeviceFormRun, CancelHandsNothingOverAndATypeWithoutAFormShowsNothing) {
    TDeviceFormCall call;
    call.Source = Source.get();
    // The same call serves both runs below, so this check fails the test if it is reached after
    // Cancel or for a type that has no form.
    call.Check = [](TDevice&) {
        ADD_FAILURE() << "checked after Cancel";
        return true;
    };
    {
        test::TModalDriver driver;
        driver.Then([](QWidget& modal) {
            DeviceFormType(NameEdit(modal), "Dev2");
            DeviceFormClick(modal, "CancelButton");
        });
        const TDeviceFormOutcome outcome = RunDeviceForm(nullptr, TestType, call);
        EXPECT_EQ(outcome.End, TDeviceFormEnd::Cancelled);
        EXPECT_EQ(outcome.Device, nullptr);
    }
    // No driver is set up for this run, because it has to return before any form is shown.
    const TDeviceFormOutcome none = RunDeviceForm(nullptr, dtPulsarPulseCounter, call);
    EXPECT_EQ(none.End, TDeviceFormEnd::NoForm);
    EXPECT_EQ(none.Device, nullptr);
    EXPECT_EQ(Source->GetName(), "Modbus1");
}

}  // namespace orvik
