/*
 * Registers three electric meter device forms and the tag form of a Mercury 200. The device forms
 * go through FormLook, which registers the form classes and lets DeviceFormOnLine create the form
 * and its device. The tag form is made by its own creator on a device kept here, with a group for
 * the tag to belong to.
 */
#include "tools/screens/forms/ElectricMeterFormScreens.h"

#include <QTabWidget>

#include <memory>
#include <mutex>
#include <vector>

#include "channels/ComPort.h"
#include "core/Config.h"
#include "core/DevicesUnit.h"
#include "core/GroupUnit.h"
#include "core/TagsUnit.h"
#include "drivers/electric/UPIDeviceUnit.h"
#include "tools/screens/Screens.h"
#include "tools/screens/forms/FormScreens.h"
#include "ui/forms/meters/ElectricMeterFormsUnit.h"

namespace orvik {

namespace {
// The form of a new device of the type on the line, showing the page given.
std::unique_ptr<TDeviceForm> FormLook(TDeviceType type, const char* name, int page) {
    RegisterElectricMeterForms();
    return DeviceFormOnLine(type, name, page);
}

std::unique_ptr<QWidget> UspdLook() {
    std::unique_ptr<TDeviceForm> form = FormLook(dtSEM3, "Сумматор", 0);
    // The form creates the device itself, so the field can be filled only now. A device of another
    // class makes the reference cast throw, which WriteScreens reports as this screen's failure.
    dynamic_cast<TUPIDevice&>(*form->GetDevice()).FPassword = "1234";
    return form;
}

// A new tag's form on a Mercury 200 with a tag group "Параметры"; the picture keeps the device.
std::unique_ptr<QWidget> Mercury200TagLook() {
    // Static because the tag gets a plain pointer to it as owner and must not outlive it. It is
    // built once, so its group list does not grow with repeated calls.
    static std::unique_ptr<TDevice> device;
    if (!device) {
        device = CreateDevice(dtMercury200);
        device->SetName("Квартира 12");
        device->SetChannel(0, ScreenLine());
        auto group = std::make_unique<TGroup>(true);
        group->SetName("Параметры");
        device->GetGroups().Add(std::move(group));
    }
    std::unique_ptr<TTagForm> form =
        TTagForm::FormCreator<TMercury200TagForm>()(nullptr, *device, nullptr, false);
    form->GetTag().SetOwner(device.get());
    // Item 0 is the group added above.
    form->GetTag().SetGroup(device->GetGroups().GetItem(0));
    return form;
}
}  // namespace

void RegisterElectricMeterFormScreens() {
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterScreen("device-form-ce303", [] { return FormLook(dtCE303, "Счётчик CE303", 2); });
        RegisterScreen("device-form-gran", [] { return FormLook(dtGran301, "Счётчик CC-301", 2); });
        RegisterScreen("device-form-uspd", UspdLook);
        RegisterScreen("tag-form-mercury200", Mercury200TagLook);
    });
}

}  // namespace orvik
