/*
 * Builds the Owen and PR6100 tag forms and the Owen device form for the picture tool. The tag
 * forms sit on devices from a small cache, made on the serial line the pictures share, while the
 * device form works on the device it holds itself. Each look function hands back a finished form,
 * and the registration at the end ties it to a screen name.
 */
#include "tools/screens/forms/InstrumentFormScreens.h"

#include <QTabWidget>

#include <memory>
#include <mutex>
#include <vector>

#include "channels/ComPort.h"
#include "core/Config.h"
#include "core/DevicesUnit.h"
#include "core/GroupUnit.h"
#include "core/TagsUnit.h"
#include "tools/screens/Screens.h"
#include "tools/screens/forms/FormScreens.h"
#include "ui/forms/common/CatalogueTagFormUnit.h"
#include "ui/forms/io/InstrumentFormsUnit.h"

namespace orvik {

namespace {
// A device of the type on the line with a tag group "Параметры"; the pictures keep it.
TDevice& Device(TDeviceType type, const char* name) {
    // The vector holds pointers, so a device stays where it is when the vector grows, and
    // references returned earlier remain valid.
    static std::vector<std::unique_ptr<TDevice>> devices;
    // The type alone is the key: a second call for dtTRM138 returns the first device, and the name
    // passed then has no effect.
    for (const auto& device : devices)
        if (device->GetDeviceType() == type) return *device;
    auto made = CreateDevice(type);
    made->SetName(name);
    made->SetChannel(0, ScreenLine());
    auto group = std::make_unique<TGroup>(true);
    group->SetName("Параметры");
    made->GetGroups().Add(std::move(group));
    devices.push_back(std::move(made));
    // The local pointer is empty after the move, so the device is reached through the vector.
    return *devices.back();
}

// The form a new tag of the device opens with.
template <class TForm>
std::unique_ptr<QWidget> NewTagLook(TDeviceType type, const char* name) {
    TDevice& device = Device(type, name);
    std::unique_ptr<TTagForm> form = TTagForm::FormCreator<TForm>()(nullptr, device, nullptr, false);
    // Owner and group are set on the form's tag, not on a tag made here; item 0 exists because
    // Device adds a group to what it makes.
    form->GetTag().SetOwner(&device);
    form->GetTag().SetGroup(device.GetGroups().GetItem(0));
    return form;
}

std::unique_ptr<QWidget> PR6100TagLook() {
    TDevice& device = Device(dtProstarPR6100, "Привод насоса");
    std::unique_ptr<TTagForm> form =
        TTagForm::FormCreator<TProstarTagForm>()(nullptr, device, nullptr, false);
    // Unlike NewTagLook, this gives the tag a name and leaves its group unset.
    form->GetTag().SetOwner(&device);
    form->GetTag().SetName("Частота");
    return form;
}

std::unique_ptr<QWidget> OwenDeviceLook() {
    // Fetched before the form is created, because ScreenLine also makes its configuration the
    // running one.
    TChannel* line = ScreenLine();
    RegisterInstrumentForms();
    std::unique_ptr<TDeviceForm> form = TDeviceForm::CreateDeviceForm(nullptr, dtTRM138, false);
    form->GetDevice()->SetName("Измеритель ТРМ");
    form->GetDevice()->SetChannel(0, line);
    return form;
}
}  // namespace

void RegisterInstrumentFormScreens() {
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterScreen("tag-form-owen", [] { return NewTagLook<TOwenTagForm>(dtTRM138, "Измеритель ТРМ"); });
        RegisterScreen("tag-form-pr6100", PR6100TagLook);
        RegisterScreen("device-form-owen", OwenDeviceLook);
    });
}

}  // namespace orvik
