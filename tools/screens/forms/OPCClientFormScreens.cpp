/*
 * Builds the OPC UA device form, two pages of the OPC UA tag form and the OPC DA group form. The
 * UA pictures first call a function that makes a shared configuration once and puts it in force,
 * then register the form classes and create the form. The DA group picture needs neither: it
 * constructs its form directly on a static group.
 */
#include "tools/screens/forms/OPCClientFormScreens.h"

#include <QTabWidget>

#include <memory>
#include <mutex>

#include "app/RegisterAll.h"
#include "core/Config.h"
#include "core/DevicesUnit.h"
#include "sources/OPCDAClientDevice.h"
#include "sources/OPCDAClientUnit.h"
#include "sources/OPCUAClientDevice.h"
#include "sources/OPCUAClientUnit.h"
#include "tools/screens/Screens.h"
#include "ui/forms/sources/OPCClientFormsUnit.h"

namespace orvik {

namespace {
// A configuration of the pictures' own, made once: an OPC DA and an OPC UA connection and a device
// bound to each, with a group.
struct TOPCClientFormScreensLookConfig {
    // Owns the connections and the device; the pointers below stay valid as long as this object
    // does, and it lives in a static.
    TConfiguration Config;
    TOPCServerClient* DA = nullptr;
    TOPCServerClient* UA = nullptr;
    TDevice* UADevice = nullptr;

    TOPCClientFormScreensLookConfig() {
        // Comes before CreateDevice below, which makes a device from its type alone.
        RegisterAll();
        auto da = std::make_unique<TOPCDAServerClient>();
        da->SetName("Сервер цеха DA");
        DA = da.get();
        Config.GetOPCServers().Add(std::move(da));
        // No pointer to this one is kept, because no device is bound to it; it gives the
        // connection list a second UA entry.
        auto ua2 = std::make_unique<TOPCUAServerClient>();
        ua2->SetName("Насосная UA");
        Config.GetOPCServers().Add(std::move(ua2));
        auto ua = std::make_unique<TOPCUAServerClient>();
        ua->SetName("Котельная UA");
        ua->SetHost("opc.tcp://127.0.0.1:4840");
        UA = ua.get();
        Config.GetOPCServers().Add(std::move(ua));
        auto device = CreateDevice(dtOPCUAServer);
        device->SetName("Котельная");
        // The device refers to its connection by the GUID in text form, not by pointer or name, so
        // renaming the connection would leave this value unchanged.
        dynamic_cast<TOPCClientDevice&>(*device).SetOPCServerID(UA->GetGuidString());
        // The group comes from the device itself rather than from TGroup, but it still has to be
        // added to the list by hand.
        auto group = device->GetGroups().CreateGroup();
        group->SetName("Котёл 1");
        device->GetGroups().Add(std::move(group));
        UADevice = device.get();
        Config.GetDevices().Add(std::move(device));
    }
};

TOPCClientFormScreensLookConfig& OPCClientFormScreensLook() {
    static TOPCClientFormScreensLookConfig look;
    // Repeated on each call because other pictures switch the running configuration to theirs.
    SetConfiguration(&look.Config);
    return look;
}

std::unique_ptr<QWidget> UADeviceLook() {
    OPCClientFormScreensLook();
    RegisterOPCClientForms();
    // A new device: no connection chosen yet, the two connections of the picture in the list.
    std::unique_ptr<TDeviceForm> form = TDeviceForm::CreateDeviceForm(nullptr, dtOPCUAServer, false);
    form->GetDevice()->SetName("Насосная");
    form->GetDevice()->SetDescription("Насосы второго подъёма");
    return form;
}

// A boiler temperature read by its string node, its monitoring on the page given.
std::unique_ptr<QWidget> UATagLook(int page) {
    // The reference outlasts this function, since the device belongs to the static configuration;
    // the form's tag keeps it as owner.
    TDevice& device = *OPCClientFormScreensLook().UADevice;
    RegisterOPCClientForms();
    TOPCUAClientTag tag;
    tag.SetName("T");
    tag.SetDescription("Температура воды на выходе");
    tag.SetVarType(varDouble);
    // Together with the string identifier below this addresses the node written ns=1;s=Plant.T in
    // OPC UA notation.
    tag.FNameSpace = 1;
    tag.FIdent = "Plant.T";
    tag.FSamplingInterval = 500;
    tag.FEnableFilter = true;
    tag.FDeadbandType = uadtValue;
    tag.FDeadbandValue = 0.5;
    std::string error;
    std::unique_ptr<TTagForm> form = TTagForm::CreateTagForm(nullptr, device, &tag, false, error);
    // The values are copied before owner and group are set, because the local tag has neither and
    // a later copy could overwrite them. The other tag pictures pass the group to CreateTagFormOn
    // instead.
    form->GetTag().Assign(tag);
    form->GetTag().SetOwner(&device);
    form->GetTag().SetGroup(device.GetGroups().GetItem(0));
    // The screens ask for indexes 0 and 2, the first and third tabs.
    form->findChild<QTabWidget*>("PageControl1")->setCurrentIndex(page);
    return form;
}

std::unique_ptr<QWidget> DAGroupLook() {
    // Static because the form is given the group itself and is still in use after the return. The
    // assignments below run on each call and so restore the same starting values.
    static TOPCDAClientGroup group;
    group.SetName("Насосная");
    group.FUpdateRate = 500;
    group.FDeadBand = 1.5;
    return std::make_unique<TOPCDAGroupEditForm>(nullptr, group);
}
}  // namespace

void RegisterOPCClientFormScreens() {
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterScreen("device-form-opcua", UADeviceLook);
        RegisterScreen("tag-form-opcua-address", [] { return UATagLook(0); });
        RegisterScreen("tag-form-opcua-more", [] { return UATagLook(2); });
        RegisterScreen("group-form-opcda", DAGroupLook);
    });
}

}  // namespace orvik
