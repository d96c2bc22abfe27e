#pragma once
// The forms of the MQTT device: the device's table form (name, broker and the defaults its tags take
// from the broker) and the tag form, written at every change, with its six data types, the access
// that sets the tag's subscribe and publish directions, and the default value the tag takes when
// polling starts.
#include "ui/forms/common/TableDeviceFormUnit.h"
#include "ui/forms/common/TableTagFormUnit.h"

class QComboBox;
class QLabel;
class QLineEdit;

namespace orvik {

class TMQTTDeviceTag;

class TMQTTDeviceForm : public TTableDeviceForm {
public:
    explicit TMQTTDeviceForm(QWidget* owner);
};

// The table tag form with the default value of its own: an edit for most types, a list for a flag,
// shown while the default is switched on.
class TMQTTTagForm : public TTableTagForm {
public:
    TMQTTTagForm(QWidget* owner, TDevice& device, bool newTag);

    void ShowSettings() override;
    void SetReadOnly(bool readOnly) override;
    // Also refuses a default that is no value of the tag's type, marking its edit with why.
    bool ProcessOkButtonClick() override;

protected:
    void PrimaryInit() override;
    void FieldChanged(const TTagFieldRow& row) override;

private:
    TMQTTDeviceTag& Tag() const;
    // The default-value controls from the tag.
    void ShowDefaultValueControls();
    void DefaultValueEditChange();
    void DefaultValueBoxChange(int item);

    QLabel* DefaultValueLabel;
    QLineEdit* DefaultValueEdit;
    QComboBox* DefaultValueBox;
};

// Registers both forms for the MQTT device; repeated calls register once.
void RegisterMQTTForms();

}  // namespace orvik
