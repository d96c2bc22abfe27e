/*
 * Ties each instrument's device type to a form built from its table. The constructors only hand
 * the table to TTableDeviceForm; the PrimaryInit overrides run the base version first and then set
 * a title that depends on the device type. RegisterInstrumentForms gives TDeviceForm a creator for
 * each type, so it has to run before these forms are asked for by type.
 */
#include "ui/forms/io/InstrumentFormsUnit.h"

#include <QLineEdit>

#include <string>

#include "core/DevicesUnit.h"
#include "ui/base/FormWidgets.h"
#include "ui/base/Marks.h"
#include "ui/forms/io/InstrumentFormTables.h"

namespace orvik {

using forms::Q;

TPR100DeviceForm::TPR100DeviceForm(QWidget* owner) : TTableDeviceForm(owner, PR6100FormTable()) {}

TOwenDeviceForm::TOwenDeviceForm(QWidget* owner) : TTableDeviceForm(owner, OwenFormTable()) {}

void TOwenDeviceForm::PrimaryInit(TDeviceType type) {
    TTableDeviceForm::PrimaryInit(type);
    std::string typeText;
    GetDevice()->GetDeviceTypeString(typeText);
    // The table's caption is only a prefix ending in a space; with the type string of a TRM138 it
    // becomes "Настройки ТРМ138".
    setWindowTitle(Q(InstrumentFormTexts::OwenCaption + typeText));
}

TTelevacDeviceForm::TTelevacDeviceForm(QWidget* owner) : TTableDeviceForm(owner, TelevacFormTable()) {}

void TTelevacDeviceForm::PrimaryInit(TDeviceType type) {
    TTableDeviceForm::PrimaryInit(type);
    setWindowTitle(Q(type == dtMX4A ? InstrumentFormTexts::MX4ACaption : InstrumentFormTexts::CC10Caption));
}

TCryopumpDeviceForm::TCryopumpDeviceForm(QWidget* owner) : TTableDeviceForm(owner, CryopumpFormTable()) {}

TRT2010DeviceForm::TRT2010DeviceForm(QWidget* owner) : TTableDeviceForm(owner, RT2010FormTable()) {
    // Works only because the base constructor has already created the edit from the table; the
    // name must match the table's row.
    auto* id = findChild<QLineEdit*>(InstrumentFormNames::ID);
    // textChanged also fires when code sets the text, so a loaded value is checked too. Passing
    // this as context ends the connection with the form.
    connect(id, &QLineEdit::textChanged, this, [this] { IDEditChange(); });
}

void TRT2010DeviceForm::IDEditChange() {
    // Checked as typed, stored only on OK.
    auto* edit = findChild<QLineEdit*>(InstrumentFormNames::ID);
    const TFieldRow* row = FindField(GetTable(), InstrumentFormNames::ID);
    // Tests the text against the row's rule and the device's own setting without storing it: "300"
    // gets the mark for 0 to 255 while the device keeps its id.
    const TRuleResult result =
        ApplyRule(*row, edit->text().toStdString(), FindBoundSetting(*row, *GetDevice(), nullptr).Row);
    if (result.Ok())
        MarkValid(*edit);
    else
        MarkInvalid(*edit, result.Message);
}

void RegisterInstrumentForms() {
    // The static's initializer runs once even if calls come from several threads; the returned
    // true only gives it a value.
    static const bool registered = [] {
        TDeviceForm::AddFormCreator(dtProstarPR6100, TDeviceForm::FormCreator<TPR100DeviceForm>());
        TDeviceForm::AddFormCreator(dtTRM138, TDeviceForm::FormCreator<TOwenDeviceForm>());
        TDeviceForm::AddFormCreator(dtCC10, TDeviceForm::FormCreator<TTelevacDeviceForm>());
        // Both gauges share one form class, which tells them apart by the type passed to
        // PrimaryInit.
        TDeviceForm::AddFormCreator(dtMX4A, TDeviceForm::FormCreator<TTelevacDeviceForm>());
        TDeviceForm::AddFormCreator(dtCryoPump, TDeviceForm::FormCreator<TCryopumpDeviceForm>());
        TDeviceForm::AddFormCreator(dtRT2010, TDeviceForm::FormCreator<TRT2010DeviceForm>());
        return true;
    }();
    (void)registered;
}

}  // namespace orvik
