/*
 * Builds the meters' device and tag forms and ties them to their device types.
 * RegisterMercuryForms has to run before a form is asked for by type. For a SET-family model,
 * PrimaryInit then gives the form a working copy of that model's class, and ShowSettings corrects
 * the copy's ratio choice before the base class shows it. The tag form differs from the common
 * catalogue form by its policy alone.
 */
#include "ui/forms/meters/MercuryFormsUnit.h"

#include <string>

#include "drivers/electric/Set4tm.h"
#include "ui/base/FormWidgets.h"
#include "ui/forms/common/CorrectionPanels.h"
#include "ui/forms/meters/MercuryFormTables.h"

namespace orvik {

using forms::Q;

TMercury230DeviceForm::TMercury230DeviceForm(QWidget* owner)
    : TTableDeviceForm(owner, Mercury230FormTable()) {}

TPSchDeviceForm::TPSchDeviceForm(QWidget* owner) : TTableDeviceForm(owner, SetFormTable()) {}

// The device is set first because the caption is read back from it: dtPSCh405 gives "Настройка
// ПСЧ-4ТМ.05".
void TPSchDeviceForm::PrimaryInit(TDeviceType type) {
    SetDevice(CreatePSChDevice(type));
    std::string typeText;
    GetDevice()->GetDeviceTypeString(typeText);
    setWindowTitle(Q(MercuryFormTexts::SetCaption + typeText));
}

void TPSchDeviceForm::ShowSettings() {
    // The buttons offer no "none": a meter stored without ratios (or with a choice unknown here) shows
    // the device's own and runs with them, so that what the form shows is what the meter does.
    TDevice& device = *GetDevice();
    const TSettingValue choice =
        device.GetSettingsTable().Get(&device, *device.GetSettingsTable().Find("usekoeftype"));
    const std::int64_t* n = std::get_if<std::int64_t>(&choice);
    // The null test comes first, as get_if gives no pointer for another value type. A stored "0"
    // or "7" both end as "1".
    if (!n || (*n != DeviceRatiosValue && *n != ManualRatiosValue))
        device.GetSettingsTable().SetText(&device, "usekoeftype", std::to_string(DeviceRatiosValue));
    TTableDeviceForm::ShowSettings();
}

namespace {
TCatalogueTagPolicy Mercury230TagPolicy() {
    TCatalogueTagPolicy p;
    p.AccessRow = false;
    p.RefillsMQTT = true;
    return p;
}
}  // namespace

TMercury230TagForm::TMercury230TagForm(QWidget* owner, TDevice& device, bool newTag)
    : TCatalogueTagForm(owner, device, newTag, Mercury230TagPolicy()) {
    setObjectName("Mercury230TagForm");
}

void RegisterMercuryForms() {
    // The initialiser of a function's static runs on the first call alone, which is what makes
    // repeated calls harmless.
    static const bool registered = [] {
        TDeviceForm::AddFormCreator(dtMercury230, TDeviceForm::FormCreator<TMercury230DeviceForm>());
        TTagForm::AddFormCreator(dtMercury230, TTagForm::FormCreator<TMercury230TagForm>());
        for (TDeviceType type : SetDeviceTypes()) {
            TDeviceForm::AddFormCreator(type, TDeviceForm::FormCreator<TPSchDeviceForm>());
            TTagForm::AddFormCreator(type, TTagForm::FormCreator<TMercury230TagForm>());
        }
        return true;
    }();
    (void)registered;
}

}  // namespace orvik
