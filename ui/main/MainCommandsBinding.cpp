/*
 * Connects the main window's commands to the functions and dialogs that carry them out, and
 * registers the screens of those dialogs. RegisterMainCommands hands over a binder that works on a
 * given form; its handlers keep a reference to that form and ask for the selected device or tag
 * when the command runs, not when it is bound. The screens are built by factories, with the
 * certificates one reading a sample store in the temporary folder.
 */
#include "ui/main/MainCommandsBinding.h"

#include <QDesktopServices>
#include <QPushButton>
#include <QUrl>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "core/Config.h"
#include "ui/base/Messages.h"
#include "ui/base/Screens.h"
#include "ui/forms/ProtocolUtilsForms.h"
#include "ui/main/CertificatesFormUnit.h"
#include "ui/main/Main.h"
#include "ui/main/MainCommands.h"
#include "ui/main/ValueFormUnit.h"

namespace orvik {

namespace {
// A store of its own with a few files, so the picture shows rows and touches no real store.
TCertificateStore SampleStore() {
    // The folder name is fixed, so later calls rewrite the same three files instead of piling up
    // new ones.
    const std::filesystem::path root = std::filesystem::temp_directory_path() / "orvik-certificates-screen";
    const std::filesystem::path trusted = root / "trusted", untrusted = root / "untrusted";
    // Passing an error_code makes create_directories report a failure through it instead of
    // throwing, so a failure there does not stop the screen from being built.
    std::error_code error;
    std::filesystem::create_directories(trusted, error);
    std::filesystem::create_directories(untrusted, error);
    for (const std::filesystem::path& file :
         {trusted / "scada-client.der", trusted / "historian.pem", untrusted / "unknown-client.der"})
        std::ofstream(file, std::ios::binary) << "sample";
    return TCertificateStore(trusted.string(), untrusted.string());
}

// Does nothing when there is no configuration or its path yields no folder.
void OpenCurrentConfigFolder() {
    TConfiguration* config = Configuration();
    const std::string folder = config ? ConfigFolderOf(config->GetConfigPath()) : std::string();
    if (!folder.empty()) QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder)));
}
}  // namespace

void RegisterMainCommands() {
    AddMainFormBinder("MainCommands", [](TMainForm& form) {
        form.BindCommand(TMainCommand::Certificates, [&form] { ShowCertificatesWindow(&form); });
        form.BindCommand(TMainCommand::OpenConfigFolder, [] { OpenCurrentConfigFolder(); });
        form.BindCommand(TMainCommand::PollNow, [&form] { PollDevice(form.GetSelectedDevice()); });
        // The button is looked up by object name and does the same as PollNow; a form without it
        // simply gets no connection. Passing the form as context ends the connection with the
        // form.
        if (auto* update = form.findChild<QPushButton*>("UpdateButton"))
            QObject::connect(update, &QPushButton::clicked, &form,
                             [&form] { PollDevice(form.GetSelectedDevice()); });
        form.BindCommand(TMainCommand::DevicePoll,
                         [&form] { SwitchDeviceEnablePoll(form.GetSelectedDevice()); });
        form.BindCommand(TMainCommand::WriteTag, [&form] {
            // The entry lives on the stack for one write, with the form as its owner.
            TValueEntry entry(&form);
            WriteTagValue(form.GetSelectedDevice(), form.GetSelectedTag(), form.GetClientsCount(), entry,
                          Messages(), form.windowTitle().toStdString());
        });
        form.BindCommand(TMainCommand::OwenUtils, [&form] { ShowOwenProtocolUtilsForm(&form); });
        form.BindCommand(TMainCommand::IEC61107Utils, [&form] { ShowIEC61107UtilsForm(&form); });
        form.BindCommand(TMainCommand::CryoUtils, [&form] { ShowCryoUtilsForm(&form); });
    });
}

void RegisterMainCommandsScreens() {
    // The flag makes repeated calls register the screens once, even from several threads.
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterScreen("certificates",
                       [] { return std::make_unique<TCeritificateForm>(nullptr, SampleStore()); });
        RegisterScreen("owen-utils", [] { return std::make_unique<TOwenUtilsForm>(); });
        RegisterScreen("cryo-utils", [] { return std::make_unique<TCryoUtilsForm>(); });
        RegisterScreen("iec-utils", [] { return std::make_unique<TIEC61107UtilsForm>(); });
    });
}

}  // namespace orvik
