#include "ui/forms/DeviceFormScreens.h"

#include <QTabWidget>

#include <memory>
#include <mutex>

#include "channels/ComPort.h"
#include "core/Config.h"
#include "core/DevicesUnit.h"
#include "ui/base/Screens.h"
#include "ui/forms/DCONFormsUnit.h"
#include "ui/forms/MeterFormsUnit.h"

namespace orvik {

namespace {
// One serial line on a configuration of the pictures' own, made once: every form shown refers to it.
TChannel* Line() {
    static TConfiguration config;
    static TChannel* line = nullptr;
    SetConfiguration(&config);
    if (line) return line;
    auto serial = std::make_unique<TSerialChannel>();
    serial->SetName("Линия RS-485");
    line = serial.get();
    config.GetChannels().Add(std::move(serial));
    return line;
}

// The form of a device of that type named name on the line, showing the page given.
std::unique_ptr<QWidget> FormLook(TDeviceType type, const char* name, int page = 0) {
    TChannel* line = Line();
    RegisterDCONForms();
    RegisterMeterForms();
    std::unique_ptr<TDeviceForm> form = TDeviceForm::CreateDeviceForm(nullptr, type, false);
    form->GetDevice()->SetName(name);
    form->GetDevice()->SetChannel(0, line);
    form->findChild<QTabWidget*>("PageControl1")->setCurrentIndex(page);
    return form;
}
}  // namespace

void RegisterDeviceFormScreens() {
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterScreen("device-form-i7017", [] { return FormLook(dtI7017, "Модуль AI"); });
        RegisterScreen("device-form-i7041", [] { return FormLook(dtI7041, "Счётчики", 1); });
        RegisterScreen("device-form-vse", [] { return FormLook(dtVSE, "Расходомер"); });
    });
}

}  // namespace orvik
