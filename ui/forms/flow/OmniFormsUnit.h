#pragma once
// The forms of the Omni flow computer. The device form is its table (the Modbus ID and the tries
// written at once, the rest on OK) with the ID checked again on OK. The tag form is built by hand
// around the Omni address map: the register number typed decides, for most ranges, the type, space,
// byte order and size of the tag, and whether the user may change type and size. The plain settings
// (size, access, description, periods, the OPC flags) are rows of its table; the address and the type
// list are the form's own.
#include "ui/forms/common/TableDeviceFormUnit.h"
#include "ui/forms/common/TableTagFormUnit.h"

class QComboBox;
class QLabel;

namespace orvik {

class TModbusRegister;

class TOmniDeviceForm : public TTableDeviceForm {
public:
    explicit TOmniDeviceForm(QWidget* owner);
    bool ProcessOkButtonClick() override;
};

// The tag form's rows, over the working tag.
const TTagFormTable& OmniTagFormTable();

class TOmniTagForm : public TTableTagForm {
public:
    TOmniTagForm(QWidget* owner, TDevice& device, bool newTag);

    void ShowSettings() override;
    void SetReadOnly(bool readOnly) override;

protected:
    void PrimaryInit() override;

private:
    TModbusRegister& Tag() const;
    bool Modicon() const;

    void EnableControlsByAddress();
    // The size row shows the count the type and address give.
    void ShowSize();
    void SetDataTypeControl();

    void TagAddressEditChange();
    void TagDataTypeBoxChange(int item);

    QLineEdit* TagAddressEdit;
    QComboBox* TagDataTypeBox;
    QLabel* AddressLabel;
    QLabel* DataTypeLabel;
};

// Registers both forms for the Omni type; repeated calls register once.
void RegisterOmniForms();

}  // namespace orvik
