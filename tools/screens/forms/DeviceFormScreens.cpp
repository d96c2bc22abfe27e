/*
 * Registers pictures of three device forms, each made by DeviceFormOnLine on the shared serial
 * line once the form families are registered.
 */
#include "tools/screens/forms/DeviceFormScreens.h"

#include <QTabWidget>

#include <memory>
#include <mutex>

#include "channels/ComPort.h"
#include "core/Config.h"
#include "core/DevicesUnit.h"
#include "tools/screens/Screens.h"
#include "tools/screens/forms/FormScreens.h"
#include "ui/forms/io/DCONFormsUnit.h"
#include "ui/forms/io/MeterFormsUnit.h"

namespace orvik {

namespace {
// The form of a device of that type named name on the line, showing the page given.
std::unique_ptr<QWidget> DeviceFormScreensFormLook(TDeviceType type, const char* name, int page = 0) {
    // Runs again for every picture, so both registrations must bear repeated calls. They come
    // first because the form is then looked up by device type.
    RegisterDCONForms();
    RegisterMeterForms();
    return DeviceFormOnLine(type, name, page);
}
}  // namespace

void RegisterDeviceFormScreens() {
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterScreen("device-form-i7017", [] { return DeviceFormScreensFormLook(dtI7017, "Модуль AI"); });
        // Page 1 is the second tab, as pages count from 0.
        RegisterScreen("device-form-i7041", [] { return DeviceFormScreensFormLook(dtI7041, "Счётчики", 1); });
        RegisterScreen("device-form-vse", [] { return DeviceFormScreensFormLook(dtVSE, "Расходомер"); });
    });
}

}  // namespace orvik
