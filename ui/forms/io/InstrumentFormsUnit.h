#pragma once
// The device forms of the PR6100 drive and of the catalogue instruments (TRM138, CC-10 and MX4A, the
// cryopump, RT-2010), built from their tables. The Owen and Televac forms caption themselves by the
// device's type; the RT-2010 form, written on OK, marks a bad address as it is typed.
#include "ui/forms/common/TableDeviceFormUnit.h"

namespace orvik {

class TPR100DeviceForm : public TTableDeviceForm {
public:
    explicit TPR100DeviceForm(QWidget* owner);
};

class TOwenDeviceForm : public TTableDeviceForm {
public:
    explicit TOwenDeviceForm(QWidget* owner);

protected:
    void PrimaryInit(TDeviceType type) override;
};

class TTelevacDeviceForm : public TTableDeviceForm {
public:
    explicit TTelevacDeviceForm(QWidget* owner);

protected:
    void PrimaryInit(TDeviceType type) override;
};

class TCryopumpDeviceForm : public TTableDeviceForm {
public:
    explicit TCryopumpDeviceForm(QWidget* owner);
};

class TRT2010DeviceForm : public TTableDeviceForm {
public:
    explicit TRT2010DeviceForm(QWidget* owner);

private:
    void IDEditChange();
};

// Registers the five forms for their device types; repeated calls register once.
void RegisterInstrumentForms();

}  // namespace orvik
