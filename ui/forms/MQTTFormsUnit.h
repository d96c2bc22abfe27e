#pragma once
// The forms of the MQTT device: the device's table form (name, broker and the defaults its tags take
// from the broker) and the tag form, written at every change, with its six data types, the access
// that sets the tag's subscribe and publish directions, and the default value the tag takes when
// polling starts.
#include "ui/forms/TableDeviceFormUnit.h"
#include "ui/forms/TagFormUnit.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QTabWidget;

namespace orvik {

class TMQTTDeviceTag;

class TMQTTDeviceForm : public TTableDeviceForm {
public:
    explicit TMQTTDeviceForm(QWidget* owner);
};

class TMQTTTagForm : public TTagForm {
public:
    TMQTTTagForm(QWidget* owner, TDevice& device, bool newTag);

    void ShowSettings() override;
    void SetReadOnly(bool readOnly) override;

protected:
    QWidget* GetMQTTFormParent() override { return MQTTSheet; }
    void PrimaryInit() override;

private:
    TMQTTDeviceTag& Tag() const;
    // The default-value controls from the tag; a write-only tag loses its default.
    void ShowDefaultValueControls();

    void DataFormatBoxChange(int item);
    void AccessComboBoxChange(int item);
    void EnableDefaultValueBoxClick(bool checked);
    void DefaultValueEditChange();
    void DefaultValueBoxChange(int item);

    // Handlers do nothing while the form fills its own controls.
    bool FQuiet = false;

    QTabWidget* PageControl1;
    QWidget* SettingsSheet;
    QWidget* MQTTSheet;
    QLineEdit* TagNameEdit;
    QLineEdit* TagDescriptionEdit;
    QComboBox* DataFormatBox;
    QCheckBox* OPCUpdateCheckBox;
    QComboBox* AccessComboBox;
    QGroupBox* DefaultValueGroupBox;
    QCheckBox* EnableDefaultValueBox;
    QLabel* DefaultValueLabel;
    QLineEdit* DefaultValueEdit;
    QComboBox* DefaultValueBox;
};

// Registers both forms for the MQTT device; repeated calls register once.
void RegisterMQTTForms();

}  // namespace orvik
