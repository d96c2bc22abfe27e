/*
 * Ties two device types to forms built wholly from tables. The static inside the function runs its
 * lambda on the first call only, so no creator is added twice.
 */
#include "ui/forms/io/MeterFormsUnit.h"

#include "ui/forms/common/DeviceFormTables.h"

namespace orvik {

TIVTM7MDeviceForm::TIVTM7MDeviceForm(QWidget* owner) : TTableDeviceForm(owner, IVTM7MFormTable()) {}
TVSEDeviceForm::TVSEDeviceForm(QWidget* owner) : TTableDeviceForm(owner, VSEFormTable()) {}

void RegisterMeterForms() {
    static const bool registered = [] {
        TDeviceForm::AddFormCreator(dtIVTM7M, TDeviceForm::FormCreator<TIVTM7MDeviceForm>());
        TDeviceForm::AddFormCreator(dtVSE, TDeviceForm::FormCreator<TVSEDeviceForm>());
        return true;
    }();
    (void)registered;
}

}  // namespace orvik
