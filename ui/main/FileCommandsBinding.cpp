/*
 * Gives a main window its file commands: configuration files, CSV exchange, device templates and
 * the recent files list. For each window the registered binder creates one parts object holding
 * the dialog adapter and the recent files menu, lends both to the form, loads the recent list and
 * then binds the actions to the form's own methods. The form does the work; the code here only
 * connects it. A separate function builds a sample device form by sending a device through a
 * template file and back.
 */
#include "ui/main/FileCommandsBinding.h"

#include <QMenu>
#include <QMenuBar>
#include <QObject>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "channels/ComPort.h"
#include "channels/EthernetChannel.h"
#include "core/Config.h"
#include "drivers/modbus/ModbusDevice.h"
#include "ui/base/FileDialogs.h"
#include "ui/base/Screens.h"
#include "ui/forms/DeviceFormUnit.h"
#include "ui/forms/ModbusFormUnit.h"
#include "ui/main/FileCommands.h"
#include "ui/main/Main.h"
#include "ui/main/RecentFilesMenu.h"

namespace orvik {

namespace {
// The file dialog seam as installed at each choice, not at the window's creation.
class TSeamFileDialogs : public IFileDialogs {
public:
    std::optional<std::string> OpenFile(const TFileChoice& choice) override {
        return FileDialogs().OpenFile(choice);
    }
    std::optional<std::string> SaveFile(const TFileChoice& choice) override {
        return FileDialogs().SaveFile(choice);
    }
    std::optional<std::string> ChooseFolder(const std::string& caption, const std::string& folder) override {
        return FileDialogs().ChooseFolder(caption, folder);
    }
};

// A child of the window: the recent files' entries live exactly as long as the window's menu.
class TFileCommandsParts : public QObject {
public:
    // Choosing a recent entry calls straight back into the form. The captured reference is good
    // for as long as the entries exist, because the form is the parent of this object.
    TFileCommandsParts(TMainForm& form, QMenu& fileMenu)
        : QObject(&form), Recent(fileMenu, [&form](const std::string& path) { form.OpenRecentFile(path); }) {}
    TSeamFileDialogs Dialogs;
    TRecentFilesMenu Recent;
};

// A Modbus device bound to a serial and a TCP channel, written as a template and read back.
std::unique_ptr<QWidget> FormFromTemplateLook() {
    // SetConfiguration is given the address, so the object has to outlive this call. Clear makes a
    // repeated call start from an empty configuration.
    static TConfiguration config;
    config.Clear();
    SetConfiguration(&config);
    auto serial = std::make_unique<TSerialChannel>();
    serial->SetName("COM1");
    auto tcp = std::make_unique<TEthernetChannel>();
    tcp->SetName("Шлюз TCP");
    tcp->SetHost("192.168.0.20");
    auto device = std::make_unique<TModbusDevice>();
    device->Init();
    device->SetName("Насосная");
    device->SetDescription("Насосы второго подъёма");
    device->FID = 17;
    // The device is given plain pointers, which must be taken before the moves below empty the two
    // unique_ptrs. The channels then belong to the configuration.
    device->SetChannel(0, serial.get());
    device->SetChannel(1, tcp.get());
    config.GetChannels().Add(std::move(serial));
    config.GetChannels().Add(std::move(tcp));
    // The name is fixed, so repeated calls write to the same file in the temporary folder.
    const std::string file = (std::filesystem::temp_directory_path() / "orvik-screen-template.tmpl").string();
    SaveDeviceTemplate(*device, file);
    // The form is filled from the file just written, so the picture shows what the template
    // carries and not the device built above.
    TXmlDocument document;
    LoadXmlDocument(document, file);
    std::unique_ptr<TDevice> loaded = DeviceFromTemplate(document);
    // Comes before CreateDeviceForm, which is asked for a form for the Modbus device type.
    RegisterModbusDeviceForm();
    auto form = TDeviceForm::CreateDeviceForm(nullptr, dtModbus, false);
    // The form keeps its own device and takes over the contents; the loaded one is destroyed on
    // return.
    form->GetDevice()->Assign(*loaded);
    return form;
}
}  // namespace

void RegisterFileCommands() {
    AddMainFormBinder("FileCommands", [](TMainForm& form) {
        // The menu is found by its object name. Without it the binder stops here, and the window
        // gets none of the commands below, not just no recent files.
        auto* fileMenu = form.menuBar()->findChild<QMenu*>("FileMenuItem");
        if (!fileMenu) return;
        auto* parts = new TFileCommandsParts(form, *fileMenu);
        // Both pointers lead into parts, which the form owns as a child and does not have to
        // release separately.
        form.SetFileDialogs(&parts->Dialogs);
        form.SetRecentFiles(&parts->Recent.Files());
        parts->Recent.Files().LoadRecentFile();
        form.BindCommand(TMainCommand::New, [&form] { form.NewConfigCommand(); });
        form.BindCommand(TMainCommand::Open, [&form] { form.OpenConfigCommand(); });
        form.BindCommand(TMainCommand::Save, [&form] { form.SaveSettings(false); });
        form.BindCommand(TMainCommand::SaveAs, [&form] { form.SaveSettings(true); });
        form.BindCommand(TMainCommand::ExportCSV, [&form] { form.ExportDeviceSettingsIntoCSV(); });
        form.BindCommand(TMainCommand::ImportCSV, [&form] { form.ImportDeviceSettingsFromCSV(); });
        form.BindCommand(TMainCommand::AddDeviceFromTemplate, [&form] { form.AddDeviceFromTemplate(); });
        form.BindCommand(TMainCommand::SaveDeviceToTemplate, [&form] { form.SaveDeviceToTemplate(); });
    });
}

// The flag makes repeated calls register the screen a single time.
void RegisterFileCommandsScreens() {
    static std::once_flag once;
    std::call_once(once, [] { RegisterScreen("device-form-from-template", FormFromTemplateLook); });
}

}  // namespace orvik
