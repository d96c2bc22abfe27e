/*
 * Builds the pictures of the pulse counter, VKT-7 and SuperFlo device forms and of the V4 tag
 * form, and registers each under a screen name. The device pictures share one helper, which
 * registers the form classes and then asks for a form on the common serial line. The tag picture
 * names its form class directly and sets it on a device that is kept between calls.
 */
#include "tools/screens/forms/HeatMeterFormScreens.h"

#include <QTabWidget>

#include <memory>
#include <mutex>
#include <vector>

#include "channels/ComPort.h"
#include "core/Config.h"
#include "core/DevicesUnit.h"
#include "core/GroupUnit.h"
#include "core/TagsUnit.h"
#include "drivers/heat/PulsarDevice.h"
#include "drivers/heat/Vkt7Device.h"
#include "tools/screens/Screens.h"
#include "tools/screens/forms/FormScreens.h"
#include "ui/forms/meters/HeatMeterFormsUnit.h"

namespace orvik {

namespace {
// The device form of the type for a device named so on the line, on its page.
std::unique_ptr<TDeviceForm> DeviceLook(TDeviceType type, const char* name, int page = 0) {
    // Comes first because DeviceFormOnLine leaves registering the kind's form to its caller.
    RegisterHeatMeterForms();
    return DeviceFormOnLine(type, name, page);
}

std::unique_ptr<QWidget> VKT7Look() {
    std::unique_ptr<TDeviceForm> form = DeviceLook(dtVKT7, "Теплосчётчик ВКТ-7");
    // Changes the form's own device after the form is made; the reference cast throws
    // std::bad_cast if that device is of another class.
    dynamic_cast<TVKT7Device&>(*form->GetDevice()).FAddrType = vatExt;
    return form;
}

// A tag of a V4 on the first pulse input, which takes a correction.
std::unique_ptr<QWidget> PulsarTagLook() {
    // Made on the first call and kept, since the form's tag is given a raw pointer to it as owner
    // and the form outlives this function.
    static std::unique_ptr<TDevice> device = [] {
        std::unique_ptr<TDevice> made = CreateDevice(dtPulsarV4);
        made->SetName("Пульсар V4");
        made->SetChannel(0, ScreenLine());
        auto group = std::make_unique<TGroup>(true);
        group->SetName("Параметры");
        made->GetGroups().Add(std::move(group));
        return made;
    }();
    std::unique_ptr<TTagForm> form =
        TTagForm::FormCreator<TPulsarTagForm>()(nullptr, *device, nullptr, false);
    auto& tag = dynamic_cast<TPulsarTag&>(form->GetTag());
    tag.SetOwner(device.get());
    tag.SetGroup(device->GetGroups().GetItem(0));
    tag.BindParam(dynamic_cast<TPulsarDevice&>(*device).FindPulsarParam("Текущие значения.Имп вход 1"), true);
    tag.SetCorrectValue(TVariant(12.5));
    return form;
}
}  // namespace

void RegisterHeatMeterFormScreens() {
    static std::once_flag once;
    // If the registration throws, the flag stays unset and the next call tries again.
    std::call_once(once, [] {
        RegisterScreen("device-form-pulsar-modbus",
                       [] { return DeviceLook(dtPulsarModbusCounter, "Счётчик импульсов"); });
        RegisterScreen("tag-form-pulsar", PulsarTagLook);
        RegisterScreen("device-form-vkt7", VKT7Look);
        RegisterScreen("device-form-superflo", [] { return DeviceLook(dtSuperFlo21B, "SuperFlo", 3); });
    });
}

}  // namespace orvik
