#pragma once
// The forms of the Mercury 230 and SET-family electricity meters: the device forms built from their
// tables (the Mercury 230, and the one form of the sixteen SET-4TM, PSCh-4TM and SEB-1TM models, whose
// working copy is the model's own class and whose caption names the model) and the tag form they
// share over the meters' parameter catalogue.
#include "ui/forms/common/CatalogueTagFormUnit.h"
#include "ui/forms/common/TableDeviceFormUnit.h"

namespace orvik {

class TMercury230DeviceForm : public TTableDeviceForm {
public:
    explicit TMercury230DeviceForm(QWidget* owner);
};

class TPSchDeviceForm : public TTableDeviceForm {
public:
    explicit TPSchDeviceForm(QWidget* owner);

    void ShowSettings() override;

protected:
    void PrimaryInit(TDeviceType type) override;
};

// The tag form of the Mercury 230 and of the sixteen models: a parameter of the meter's catalogue,
// no access row and no scale page; a parameter chosen refills the MQTT page.
class TMercury230TagForm : public TCatalogueTagForm {
public:
    TMercury230TagForm(QWidget* owner, TDevice& device, bool newTag);
};

// Registers the device forms for the Mercury 230 and the sixteen models, and the tag form for all
// seventeen; repeated calls register once.
void RegisterMercuryForms();

}  // namespace orvik
