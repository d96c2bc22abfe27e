/*
 * Builds the Omni and SPbus tag forms and the SPbus device form. The pictures share one sample
 * configuration with a serial line and two devices, filled on first use and made the running one
 * on each call. Tag pictures fill a local tag and open a form on a copy of it, while the device
 * picture copies the sample device into the form and changes the copy.
 */
#include "tools/screens/forms/OmniSpBusScreens.h"

#include <memory>
#include <mutex>

#include "channels/ComPort.h"
#include "core/Config.h"
#include "core/DevicesUnit.h"
#include "core/GroupUnit.h"
#include "drivers/enron/OmniDevice.h"
#include "drivers/heat/SPbusDevice.h"
#include "tools/screens/Screens.h"
#include "ui/forms/flow/OmniFormsUnit.h"
#include "ui/forms/flow/SpBusFormsUnit.h"

namespace orvik {

namespace {
// The pictures' own configuration with a serial line, an Omni and an SPT961 mod. 1,2, each with a group.
struct TSample {
    // Owns the line and both devices; the pointers that follow only refer to them.
    TConfiguration Config;
    TChannel* Line = nullptr;
    TDevice* Omni = nullptr;
    TSpBusDevice* Spt = nullptr;
};

// Needs the sample's line to be set already, as it puts the device on it. The configuration takes
// ownership, so the returned pointer must not be deleted.
TDevice* AddDevice(TSample& sample, TDeviceType type, const char* name, const char* group) {
    auto device = CreateDevice(type);
    device->SetName(name);
    device->SetChannel(0, sample.Line);
    auto made = std::make_unique<TGroup>(true);
    made->SetName(group);
    device->GetGroups().Add(std::move(made));
    TDevice* raw = device.get();
    sample.Config.GetDevices().Add(std::move(device));
    return raw;
}

TSample& Sample() {
    static TSample sample;
    SetConfiguration(&sample.Config);
    // The line doubles as the mark that the sample is filled. The test follows SetConfiguration so
    // that a reused sample also becomes the running one.
    if (sample.Line) return sample;
    auto serial = std::make_unique<TSerialChannel>();
    serial->SetName("Линия RS-485");
    // Assigned before the AddDevice calls, which read it to connect their devices.
    sample.Line = serial.get();
    sample.Config.GetChannels().Add(std::move(serial));
    sample.Omni = AddDevice(sample, dtOmni, "Omni 3000", "Узел учёта");
    // AddDevice returns the base type, while the pictures call BindTag, which needs the derived
    // one.
    sample.Spt = dynamic_cast<TSpBusDevice*>(AddDevice(sample, dtSPT961_1, "СПТ 961", "Теплосчётчик"));
    return sample;
}

// The tag form of the device on a copy of the tag.
std::unique_ptr<QWidget> TagFormLook(TDevice& device, TTag& tag) {
    // Both kinds are registered whatever the device, so the helper serves either tag.
    RegisterOmniForms();
    RegisterSpBusForms();
    std::string error;
    return TTagForm::CreateTagFormOn(nullptr, device, device.GetGroups().GetItem(0), &tag, false, error);
}

std::unique_ptr<QWidget> OmniTagLook() {
    TDevice& device = *Sample().Omni;
    TOmniTag tag;
    tag.SetName("Расход газа");
    tag.SetDescription("Объёмный расход при стандартных условиях");
    tag.SetVarType(varSingle);
    tag.FAddr = tag.FWriteAddr = 7001;
    tag.FDataFormat = mf_1032;
    return TagFormLook(device, tag);
}

std::unique_ptr<QWidget> SpBusTagLook() {
    TSpBusDevice& device = *Sample().Spt;
    TSpBusParamTag tag;
    tag.SetName("Температура");
    tag.FChannel = 1;
    tag.FParam = 156;
    // Called once channel and parameter are set, so the device binds a tag that already says what
    // it refers to.
    device.BindTag(tag);
    return TagFormLook(device, tag);
}

std::unique_ptr<QWidget> SpBusDeviceLook() {
    RegisterSpBusForms();
    TSample& sample = Sample();
    std::unique_ptr<TDeviceForm> form = TDeviceForm::CreateDeviceForm(nullptr, dtSPT961_1, false);
    // The form's device takes over the sample's settings first; the changes below come after it so
    // that the copy does not overwrite them. They touch the form's device alone, and the shared
    // sample keeps its own numbers and description.
    form->GetDevice()->Assign(*sample.Spt);
    auto& copy = dynamic_cast<TSpBusDevice&>(*form->GetDevice());
    copy.FID = 3;
    copy.FSelfID = 130;
    copy.SetDescription("Тепловой узел котельной");
    return form;
}
}  // namespace

void RegisterOmniSpBusScreens() {
    static std::once_flag once;
    // Passes the look functions without calling them, so registering does not itself fill the
    // sample.
    std::call_once(once, [] {
        RegisterScreen("tag-form-omni", OmniTagLook);
        RegisterScreen("tag-form-spbus", SpBusTagLook);
        RegisterScreen("device-form-spbus", SpBusDeviceLook);
    });
}

}  // namespace orvik
