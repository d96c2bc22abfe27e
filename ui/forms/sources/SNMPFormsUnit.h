#pragma once
// The forms of the SNMP device, both written on OK: the device's table form (identity, channels, the
// failure rules and the OIDs per request, each number checked as it is typed) and the tag form, whose
// ASN.1 type and decoding fix the tag's value type at once while the rest waits for OK.
#include "ui/forms/common/TableDeviceFormUnit.h"
#include "ui/forms/common/TableTagFormUnit.h"

namespace orvik {

class TSNMPDeviceForm : public TTableDeviceForm {
public:
    explicit TSNMPDeviceForm(QWidget* owner);

    void ShowSettings() override;

private:
    // Marks a number edit that holds no number of zero or more; writes nothing.
    void ParamsCountEditChange(QLineEdit& edit);
};

// The table tag form whose period edits are also checked as they are typed.
class TSNMPTagForm : public TTableTagForm {
public:
    TSNMPTagForm(QWidget* owner, TDevice& device, bool newTag);

    void ShowSettings() override;

protected:
    void PrimaryInit() override;
    void FieldChanged(const TTagFieldRow& row) override;

private:
    // Marks the period edit of that row by its check; writes nothing.
    void PeriodEditChange(std::size_t row);
};

// Registers both forms for the SNMP device; repeated calls register once.
void RegisterSNMPForms();

}  // namespace orvik
