#pragma once
// The forms of the Omni flow computer. The device form is its table (the Modbus ID and the tries
// written at once, the rest on OK) with the ID checked again on OK. The tag form is built by hand
// around the Omni address map: the register number typed decides, for most ranges, the type, space,
// byte order and size of the tag, and whether the user may change type and size.
#include "ui/forms/TableDeviceFormUnit.h"
#include "ui/forms/TagFormUnit.h"

class QComboBox;
class QCheckBox;
class QTabWidget;

namespace orvik {

class TModbusRegister;

class TOmniDeviceForm : public TTableDeviceForm {
public:
    explicit TOmniDeviceForm(QWidget* owner);
    bool ProcessOkButtonClick() override;
};

class TOmniTagForm : public TTagForm {
public:
    TOmniTagForm(QWidget* owner, TDevice& device, bool newTag);

    void ShowSettings() override;
    void SetReadOnly(bool readOnly) override;

protected:
    QWidget* GetMQTTFormParent() override { return MQTTSheet; }
    QWidget* GetScaleFormParent() override { return ScaleSheet; }
    void PrimaryInit() override;

private:
    TModbusRegister& Tag() const;
    bool Modicon() const;

    void EnableControlsByAddress();
    void ProcessDataType();
    void SetDataTypeControl();
    void EnablePeriodBoxes(bool enabled);

    void TagAddressEditChange();
    void TagDataTypeBoxChange(int item);
    void TagDataSizeEditChange();

    // True while ShowSettings fills the controls: the handlers do nothing.
    bool FLoading = false;

    QTabWidget* PageControl1;
    QWidget* SettingsSheet;
    QWidget* ScaleSheet;
    QWidget* MQTTSheet;
    QLineEdit* TagNameEdit;
    QLineEdit* TagAddressEdit;
    QComboBox* TagDataTypeBox;
    QLineEdit* TagDataSizeEdit;
    QLineEdit* TagDescriptionEdit;
    QComboBox* AccessBox;
    QLineEdit* TagPeriodEdit;
    QLineEdit* ResTagPeriodEdit;
    QCheckBox* OPCUpdateCheckBox;
    QCheckBox* PollOnceCheckBox;
};

// Registers both forms for the Omni type; repeated calls register once.
void RegisterOmniForms();

}  // namespace orvik
