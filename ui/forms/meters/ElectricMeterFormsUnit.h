#pragma once
// The device and tag forms of the single-phase Mercury meters, the CE303, the CC-101 and CC-301 and
// the SEM-3 summator. The device forms are their tables; the tag forms are the catalogue tag form with
// each kind's way of binding. The summator's tags come from its own configuration, so it has no tag
// form.
#include "ui/forms/common/CatalogueTagFormUnit.h"
#include "ui/forms/common/TableDeviceFormUnit.h"

namespace orvik {

// Captioned "Настройка " and the meter's type.
class TMercury200DeviceForm : public TTableDeviceForm {
public:
    explicit TMercury200DeviceForm(QWidget* owner);

protected:
    void PrimaryInit(TDeviceType type) override;
};

class TCE303DeviceForm : public TTableDeviceForm {
public:
    explicit TCE303DeviceForm(QWidget* owner);
};

// Captioned by the model.
class TGranElectroDeviceForm : public TTableDeviceForm {
public:
    explicit TGranElectroDeviceForm(QWidget* owner);

protected:
    void PrimaryInit(TDeviceType type) override;
};

// The table's "Доступ с паролем" state lives here, built before the form that reads it.
struct TUspdPasswordState {
    TUspdPasswordState();
    bool UsePassword = false;
    TDeviceFormTable Table;
};

class TUPIDeviceForm : private TUspdPasswordState, public TTableDeviceForm {
public:
    explicit TUPIDeviceForm(QWidget* owner);

protected:
    void FieldChanged(const TFieldRow& row) override;
};

// The access box is open only for a parameter that is read and written, so a user may narrow it.
class TMercury200TagForm : public TCatalogueTagForm {
public:
    TMercury200TagForm(QWidget* owner, TDevice& device, bool newTag);
};

// A tag without its parameter is bound to the first parameter, by name, of the first group.
class TCE3xxTagForm : public TCatalogueTagForm {
public:
    TCE3xxTagForm(QWidget* owner, TDevice& device, bool newTag);
    void ShowSettings() override;
};

// Every showing binds the shown parameter again; a tag without its parameter takes the first one's
// name and description.
class TGranElectroTagForm : public TCatalogueTagForm {
public:
    TGranElectroTagForm(QWidget* owner, TDevice& device, bool newTag);
    void ShowSettings() override;
};

// Registers the forms for their device types; repeated calls register once.
void RegisterElectricMeterForms();

}  // namespace orvik
