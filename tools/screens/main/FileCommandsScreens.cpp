/*
 * Builds pictures of what follows a file command: a form filled from a template, and message boxes
 * for failures. The template picture makes a real round trip through a file in the temporary
 * folder. Most of the boxes get their text by making a save or load fail on purpose and showing
 * the message that results, so the picture follows the wording of the core. The import box uses
 * fixed texts.
 */
#include "tools/screens/main/FileCommandsScreens.h"

#include <QMessageBox>

#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/printf.h>

#include "channels/ComPort.h"
#include "channels/EthernetChannel.h"
#include "core/Config.h"
#include "core/ConfigFiles.h"
#include "core/DeviceImportCSVUnit.h"
#include "drivers/modbus/ModbusDevice.h"
#include "tools/screens/Screens.h"
#include "ui/base/Messages.h"
#include "ui/forms/common/DeviceFormUnit.h"
#include "ui/forms/modbus/ModbusFormUnit.h"
#include "ui/main/window/FileCommands.h"
#include "ui/main/window/MainFormBase.h"

namespace orvik {

namespace {
// A Modbus device bound to a serial and a TCP channel, written as a template and read back.
std::unique_ptr<QWidget> FormFromTemplateLook() {
    static TConfiguration config;
    // The configuration is static, so channels left by an earlier build are removed before the
    // same ones are added again.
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
    // The device gets the bare pointers while the local owners still hold the channels. Moving the
    // owners into the configuration below does not change the channels' addresses, so the pointers
    // stay valid.
    device->SetChannel(0, serial.get());
    device->SetChannel(1, tcp.get());
    config.GetChannels().Add(std::move(serial));
    config.GetChannels().Add(std::move(tcp));
    const std::string file = (std::filesystem::temp_directory_path() / "orvik-screen-template.tmpl").string();
    // The form is later filled from the device read back and not from this one, so it shows what
    // the template file really carries. The file name is fixed.
    SaveDeviceTemplate(*device, file);
    TXmlDocument document;
    LoadXmlDocument(document, file);
    std::unique_ptr<TDevice> loaded = DeviceFromTemplate(document);
    RegisterModbusDeviceForm();
    auto form = TDeviceForm::CreateDeviceForm(nullptr, dtModbus, false);
    // The form has a device of its own, and the loaded one is destroyed when this function
    // returns, so its settings are assigned across.
    form->GetDevice()->Assign(*loaded);
    return form;
}
// The texts are the core's own, of a save into a folder that is a file and a load of a file cut short.
std::string FailedFileText(bool save) {
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / "orvik-screen-boxes";
    std::filesystem::create_directories(folder);
    const std::string plain = (folder / "plant").string(), damaged = (folder / "plant.cfx").string();
    // A plain file named "plant" makes the save path "plant/plant.cfx" impossible, since a file
    // cannot serve as a folder. The stream is a temporary that closes at the end of the statement,
    // so the content is on disk before it is used.
    std::ofstream(plain) << "x";
    // The text stops inside the opening device tag, so it is not well-formed XML and the load
    // fails.
    std::ofstream(damaged) << "<root><devices><device";
    // A local configuration that is never made current, so the failed save or load leaves the
    // configuration of other screens alone.
    TConfiguration config;
    if (save)
        config.SaveConfig(plain + "/plant.cfx");
    else
        config.LoadConfig(damaged);
    return config.GetErrorMessage();
}

std::unique_ptr<QWidget> SaveFailedBox() {
    return MakeMessageBox(TBoxKind::Error, ConfigFilesTexts::MessageCaption, FailedFileText(true), nullptr);
}
std::unique_ptr<QWidget> OpenFailedBox() {
    return MakeMessageBox(TBoxKind::Error, ConfigFilesTexts::MessageCaption, FailedFileText(false), nullptr);
}
// The box of a template written into a folder that is not there, with the reason the save gave.
std::unique_ptr<QWidget> TemplateNotSavedBox() {
    std::string reason;
    try {
        TModbusDevice device;
        device.Init();
        // This function does not create the folder "orvik-screen-missing", so the write fails and
        // the exception carries the reason. If the folder did exist, nothing would be thrown and
        // the box would appear with an empty reason.
        SaveDeviceTemplate(
            device, (std::filesystem::temp_directory_path() / "orvik-screen-missing" / "pump.tmpl").string());
    } catch (const std::exception& e) {
        reason = e.what();
    }
    // The caption is a printf pattern, and 12 is the number filled into it.
    return MakeMessageBox(TBoxKind::Error, fmt::sprintf(MainFormTexts::Caption, 12),
                          TemplateNotSavedText(reason), nullptr);
}
std::unique_ptr<QWidget> ImportRefusedBox() {
    // No import is run here; caption and text are the constants of the import code.
    return MakeMessageBox(TBoxKind::Warning, ImportCSVTexts::ImportCaption, ImportCSVTexts::ImportHadErrors,
                          nullptr);
}
}  // namespace

void RegisterFileCommandsScreens() {
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterScreen("device-form-from-template", FormFromTemplateLook);
        RegisterScreen("box-save-failed", SaveFailedBox);
        RegisterScreen("box-open-failed", OpenFailedBox);
        RegisterScreen("box-csv-import-refused", ImportRefusedBox);
        RegisterScreen("box-template-not-saved", TemplateNotSavedBox);
    });
}

}  // namespace orvik
