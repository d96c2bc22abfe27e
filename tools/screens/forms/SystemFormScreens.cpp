/*
 * Supplies named pictures of device and tag forms as builders that create a form when they are
 * called. The builders share one configuration, made on first use and made the current one again
 * on every access. RegisterSystemFormScreens adds pictures with values set by hand.
 * RegisterEveryDeviceFormScreen then goes through the device types and adds a plain picture for
 * those whose name is still free, so it has to come after the other registrations. Both are
 * guarded by a once flag, so repeated calls add nothing.
 */
#include "tools/screens/forms/SystemFormScreens.h"

#include <QComboBox>
#include <QTabWidget>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "app/RegisterAll.h"
#include "channels/ComPort.h"
#include "core/Config.h"
#include "core/DeviceTypes.h"
#include "core/DevicesUnit.h"
#include "core/GroupUnit.h"
#include "core/TagsUnit.h"
#include "sources/AppDevices.h"
#include "sources/SysInfoDeviceUnit.h"
#include "tools/screens/Screens.h"
#include "tools/screens/forms/FormScreens.h"
#include "ui/forms/sources/SystemFormsUnit.h"
#include "ui/main/window/RegisterUi.h"

namespace orvik {

namespace {
// A configuration of the pictures' own, made once: a serial line the kinds with channels are shown
// on, and a computer information device with a group.
struct TSystemFormScreensLookConfig {
    // Owns the channel that Line points to, so Line stays valid as long as this object does.
    TConfiguration Config;
    TChannel* Line = nullptr;
    TDevice* Computer = nullptr;
    TDevice* Bench = nullptr;

    TSystemFormScreensLookConfig() {
        RegisterAll();
        auto serial = std::make_unique<TSerialChannel>();
        serial->SetName("Линия RS-485");
        // The pointer is taken before the move, because serial is empty once the list has the
        // channel.
        Line = serial.get();
        Config.GetChannels().Add(std::move(serial));
        Computer = AddDevice(dtSysInfo, "Сервер", "Диски");
        Bench = AddDevice(dtSimulation, "Стенд", "Уставки");
    }
    TDevice* AddDevice(TDeviceType type, const char* name, const char* groupName) {
        return AddScreenDevice(Config, type, name, groupName);
    }
};

TSystemFormScreensLookConfig& SystemFormScreensLook() {
    // Built on the first call and kept until the program ends, so forms may hold pointers to its
    // line and devices after a builder has returned.
    static TSystemFormScreensLookConfig look;
    // Done on every call and not just the first: other screens make configurations of their own
    // current, and a form built here must find this one whatever was built before it.
    SetConfiguration(&look.Config);
    return look;
}

std::unique_ptr<QWidget> SystemFormScreensDeviceFormLook(TDeviceType type, const char* name) {
    SystemFormScreensLook();
    RegisterSystemForms();
    std::unique_ptr<TDeviceForm> form = TDeviceForm::CreateDeviceForm(nullptr, type, false);
    form->GetDevice()->SetName(name);
    return form;
}

std::unique_ptr<QWidget> SystemFormScreensTagFormLook(TDevice& device, TTag& tag) {
    RegisterSystemForms();
    std::string error;
    std::unique_ptr<TTagForm> form = TTagForm::CreateTagForm(nullptr, device, &tag, false, error);
    // The sample tag has no owner or group of its own, so both are set after Assign; in the other
    // order Assign could overwrite them.
    form->GetTag().Assign(tag);
    form->GetTag().SetOwner(&device);
    // Needs a device with at least one group. Computer and Bench qualify, as both are made with a
    // group name.
    form->GetTag().SetGroup(device.GetGroups().GetItem(0));
    return form;
}
}  // namespace

void RegisterSystemFormScreens() {
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterScreen("device-form-simulation",
                       [] { return SystemFormScreensDeviceFormLook(dtSimulation, "Стенд"); });
        RegisterScreen("device-form-sysinfo",
                       [] { return SystemFormScreensDeviceFormLook(dtSysInfo, "Сервер"); });
        RegisterScreen("device-form-service", [] {
            std::unique_ptr<QWidget> form = SystemFormScreensDeviceFormLook(dtService, "Планировщик");
            // The static_cast holds because SystemFormScreensDeviceFormLook returns a TDeviceForm
            // behind the QWidget pointer. The dynamic_cast is to a reference, so a device of
            // another class would throw std::bad_cast and not go on with a null pointer.
            auto& device = dynamic_cast<TServiceDevice&>(*static_cast<TDeviceForm&>(*form).GetDevice());
            device.SetServiceName("cron.service");
            return form;
        });
        RegisterScreen("tag-form-simulation", [] {
            TSimpleTag tag;
            tag.SetName("Уставка");
            tag.SetDescription("Уставка температуры");
            tag.SetVarType(varDouble);
            return SystemFormScreensTagFormLook(*SystemFormScreensLook().Bench, tag);
        });
        RegisterScreen("tag-form-sysinfo", [] {
            TSystemFormScreensLookConfig& look = SystemFormScreensLook();
            auto& params = dynamic_cast<TParamsDevice&>(*look.Computer);
            TSysInfoTag tag;
            // The parameter is looked up by a dotted name, the disk group's name followed by
            // ".FreeSpace".
            tag.BindParam(params.FindParam(std::string(sysinfodevice::GroupDisk) + ".FreeSpace"), true);
            tag.FDiskChar = "/";
            tag.FValueUnit = vuGByte;
            return SystemFormScreensTagFormLook(*look.Computer, tag);
        });
    });
}

void RegisterEveryDeviceFormScreen() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Called for its side effects: the first call runs RegisterAll, and the shared
        // configuration becomes current before the loop looks at the kinds.
        SystemFormScreensLook();
        RegisterUi();
        for (int i = 0; i < DeviceTypesCount; ++i) {
            const auto type = static_cast<TDeviceType>(i);
            const auto text = DeviceTypeString(type);
            // Kinds without a type string or without a form creator get no picture. The string is
            // tested first, so it can be dereferenced below.
            if (!text || !TDeviceForm::FormCreators().Find(type)) continue;
            std::string name = "device-form-" + std::string(*text);
            // Fetched again on each pass, since the RegisterScreen call below adds to the
            // registered screens.
            const auto& screens = RegisteredScreens();
            if (std::any_of(screens.begin(), screens.end(), [&](const TScreen& s) { return s.Name == name; }))
                continue;
            // The lambda captures the type by value because it runs after the loop variable is
            // gone. Moving the name is fine here, as the comparison above was its last use.
            RegisterScreen(std::move(name), [type] {
                TSystemFormScreensLookConfig& look = SystemFormScreensLook();
                std::unique_ptr<TDeviceForm> form = TDeviceForm::CreateDeviceForm(nullptr, type, false);
                form->GetDevice()->SetName("Устройство 1");
                // Channel 0 is the shared serial line for every kind, whatever channel the kind
                // would normally use.
                form->GetDevice()->SetChannel(0, look.Line);
                // The conversion is spelled out so that the lambda's deduced return type is a
                // QWidget pointer and not a TDeviceForm one.
                return std::unique_ptr<QWidget>(std::move(form));
            });
        }
    });
}

}  // namespace orvik
