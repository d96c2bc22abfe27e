#pragma once
// The forms of the meters polled through one read block: the IVTM-7M, written on OK, and the VSE,
// written at every change. Both are their tables alone.
#include "ui/forms/common/TableDeviceFormUnit.h"

namespace orvik {

class TIVTM7MDeviceForm : public TTableDeviceForm {
public:
    explicit TIVTM7MDeviceForm(QWidget* owner);
};

class TVSEDeviceForm : public TTableDeviceForm {
public:
    explicit TVSEDeviceForm(QWidget* owner);
};

// Registers both forms for their device types; repeated calls register once.
void RegisterMeterForms();

}  // namespace orvik
