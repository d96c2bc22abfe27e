/*
 * Builds the SNMP device and tag forms on the shared table forms and adds checks that run while a
 * number is typed. Both forms connect textChanged of their number edits to a handler that changes
 * the edit's mark through MarkNumber, so storing a value stays with the base classes. The tag form
 * also works on its tag directly: showing it first brings the value type in line with type and
 * decoding, and a change of type refills the decoding list.
 */
#include "ui/forms/sources/SNMPFormsUnit.h"

#include <QLineEdit>
#include <QPlainTextEdit>

#include <string_view>
#include <vector>

#include "sources/SNMPUnit.h"
#include "ui/base/Marks.h"
#include "ui/forms/common/FormPages.h"
#include "ui/forms/sources/MQTTSNMPFormTables.h"

namespace orvik {

namespace {
// Marks the edit by the check of a count or period: red with the reason, or its own look again.
void MarkNumber(QLineEdit& edit, const TRuleResult& result) {
    if (result.Ok())
        MarkValid(edit);
    else
        MarkInvalid(edit, result.Message);
}
}  // namespace

// ---- the device ----

TSNMPDeviceForm::TSNMPDeviceForm(QWidget* owner) : TTableDeviceForm(owner, SNMPDeviceFormTable()) {
    // The base constructor has built the edits from the table by now, so they can be found by
    // name.
    for (const char* name : SNMPDeviceFormNames::Numbers) {
        QLineEdit* edit = findChild<QLineEdit*>(name);
        connect(edit, &QLineEdit::textChanged, this, [this, edit] { ParamsCountEditChange(*edit); });
    }
}

void TSNMPDeviceForm::ShowSettings() {
    TTableDeviceForm::ShowSettings();
    // Repeated after the base has filled the edits: textChanged is not emitted when the new text
    // equals the old one, and a mark from before would stay.
    for (const char* name : SNMPDeviceFormNames::Numbers) ParamsCountEditChange(*findChild<QLineEdit*>(name));
}

void TSNMPDeviceForm::ParamsCountEditChange(QLineEdit& edit) {
    MarkNumber(edit, NonNegativeNumber(edit.text().toStdString()));
}

// ---- the tag ----

TSNMPTagForm::TSNMPTagForm(QWidget* owner, TDevice& device, bool newTag)
    : TTableTagForm(owner, device, newTag, SNMPTagFormTable(), "PageControl1") {
    setObjectName("SNMPTagForm");
    forms::KeepRowsAtTop(FindContainer("SettingsSheet"));
    auto* memo = findChild<QPlainTextEdit*>(TagFormNames::SNMPDescription);
    // At most four lines of the memo's own font; a line spacing of 16 gives 64 pixels.
    memo->setMaximumHeight(memo->fontMetrics().lineSpacing() * 4);
    const std::vector<TTagFieldRow>& rows = GetTable().Fields;
    // The row index is captured instead of the edit, because the handler needs it for the panel
    // and for its source.
    for (std::size_t i = 0; i < rows.size(); ++i)
        for (const char* period : TagFormNames::SNMPPeriods)
            if (std::string_view(rows[i].Name) == period)
                connect(qobject_cast<QLineEdit*>(GetPanel().GetControl(i)), &QLineEdit::textChanged, this,
                        [this, i] { PeriodEditChange(i); });
}

void TSNMPTagForm::PrimaryInit() {
    SetTag(std::make_unique<TSNMPTag>());
}

void TSNMPTagForm::ShowSettings() {
    // The value type always matches type and decoding once the form is open.
    auto& tag = static_cast<TSNMPTag&>(GetTag());
    // When the pair yields no value type the tag keeps the one it has. This comes before the base
    // shows the tag, so the form opens on the corrected type.
    if (const auto type = SNMPValueType(tag.FASNType, tag.FDecodeIndex)) tag.SetVarType(*type);
    TTableTagForm::ShowSettings();
}

void TSNMPTagForm::FieldChanged(const TTagFieldRow& row) {
    // The decodings offered follow the type.
    if (std::string_view(row.Name) == TagFormNames::SNMPType)
        GetPanel().Fill([this](std::size_t i) {
            return std::string_view(GetTable().Fields[i].Name) == TagFormNames::SNMPDecode;
        });
}

void TSNMPTagForm::PeriodEditChange(std::size_t row) {
    TFieldSource& source = GetPanel().GetSource();
    auto& edit = *qobject_cast<QLineEdit*>(GetPanel().GetControl(row));
    MarkNumber(edit, CheckFieldText(source.Look(row), edit.text().toStdString(), source.Setting(row),
                                    source.Width(row)));
}

void RegisterSNMPForms() {
    // The initialiser of a local static runs once, at the first call, which keeps the creators
    // from being added twice.
    static const bool registered = [] {
        TDeviceForm::AddFormCreator(dtSNMP, TDeviceForm::FormCreator<TSNMPDeviceForm>());
        TTagForm::AddFormCreator(dtSNMP, TTagForm::FormCreator<TSNMPTagForm>());
        return true;
    }();
    (void)registered;
}

}  // namespace orvik
