/*
 * Builds the pictures of the Mercury 230 and SET-family device forms and of the Mercury 230 tag
 * form. Device forms come from the shared helper on the common serial line. The tag form is made
 * straight from its class on a meter that is kept between calls.
 */
#include "tools/screens/forms/MercuryFormScreens.h"

#include <QTabWidget>

#include <memory>
#include <mutex>

#include "channels/ComPort.h"
#include "core/Config.h"
#include "core/DevicesUnit.h"
#include "core/GroupUnit.h"
#include "core/TagsUnit.h"
#include "tools/screens/Screens.h"
#include "tools/screens/forms/FormScreens.h"
#include "ui/forms/meters/MercuryFormsUnit.h"

namespace orvik {

namespace {
std::unique_ptr<QWidget> MercuryFormScreensDeviceLook(TDeviceType type, const char* name, int page) {
    // Must precede DeviceFormOnLine, which expects the kind's form to be registered already.
    RegisterMercuryForms();
    return DeviceFormOnLine(type, name, page);
}

std::unique_ptr<QWidget> MercuryFormScreensNewTagLook() {
    static std::unique_ptr<TDevice> device;
    // The meter is set up once; without this test each call would replace the device that an
    // earlier form's tag still points to.
    if (!device) {
        device = CreateDevice(dtMercury230);
        device->SetName("Счётчик ввода");
        device->SetChannel(0, ScreenLine());
        auto group = std::make_unique<TGroup>(true);
        group->SetName("Текущие");
        device->GetGroups().Add(std::move(group));
    }
    std::unique_ptr<TTagForm> form =
        TTagForm::FormCreator<TMercury230TagForm>()(nullptr, *device, nullptr, false);
    form->GetTag().SetOwner(device.get());
    form->GetTag().SetGroup(device->GetGroups().GetItem(0));
    return form;
}
}  // namespace

void RegisterMercuryFormScreens() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The lambdas fix the type, name and page, since a screen is made by a function without
        // arguments.
        RegisterScreen("device-form-mercury230-misc",
                       [] { return MercuryFormScreensDeviceLook(dtMercury230, "Счётчик ввода", 2); });
        RegisterScreen("device-form-set",
                       [] { return MercuryFormScreensDeviceLook(dtPSCh405, "ПСЧ цеха 2", 0); });
        RegisterScreen("tag-form-mercury230", MercuryFormScreensNewTagLook);
    });
}

}  // namespace orvik
