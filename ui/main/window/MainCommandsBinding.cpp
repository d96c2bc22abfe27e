/*
 * Connects the main window's actions to the functions that carry them out. RegisterMainCommands
 * hands one binder to the main form module, and the binder is given a form and attaches a handler
 * to each command. The handlers keep a reference to that form and read its selection when they
 * run, so they act on the device or tag selected at that moment.
 */
#include "ui/main/window/MainCommandsBinding.h"

#include <QPushButton>

#include <string>

#include "core/Config.h"
#include "ui/base/DefaultHandler.h"
#include "ui/base/Messages.h"
#include "ui/forms/common/ProtocolUtilsForms.h"
#include "ui/main/dialogs/CertificatesFormUnit.h"
#include "ui/main/views/ValueFormUnit.h"
#include "ui/main/window/Main.h"
#include "ui/main/window/MainCommands.h"

namespace orvik {

namespace {
// A null configuration and one without a folder end alike: both leave the string empty, and the
// user gets a message instead of an opened folder.
void OpenCurrentConfigFolder(const TMainForm& form) {
    TConfiguration* config = Configuration();
    const std::string folder = config ? ConfigFolderOf(config->GetConfigPath()) : std::string();
    if (folder.empty())
        Messages().Information(form.windowTitle().toStdString(), MainCommandsTexts::NoConfigFile);
    else
        OpenOnDesktop(folder, form.windowTitle().toStdString());
}
}  // namespace

void RegisterMainCommands() {
    AddMainFormBinder("MainCommands", [](TMainForm& form) {
        form.BindCommand(TMainCommand::Certificates, [&form] { ShowCertificatesWindow(&form); });
        form.BindCommand(TMainCommand::OpenConfigFolder, [&form] { OpenCurrentConfigFolder(form); });
        form.BindCommand(TMainCommand::PollNow, [&form] { PollDevice(form.GetSelectedDevice()); });
        // The button is looked up by object name and skipped if the form has none. With the form
        // as context object, Qt drops the connection when the form is destroyed.
        if (auto* update = form.findChild<QPushButton*>("UpdateButton"))
            QObject::connect(update, &QPushButton::clicked, &form,
                             [&form] { PollDevice(form.GetSelectedDevice()); });
        form.BindCommand(TMainCommand::DevicePoll,
                         [&form] { SwitchDeviceEnablePoll(form.GetSelectedDevice()); });
        form.BindCommand(TMainCommand::WriteTag, [&form] {
            // A fresh entry for each run, parented to the form, so no value typed for an earlier
            // tag is carried over.
            TValueEntry entry(&form);
            WriteTagValue(form.GetSelectedDevice(), form.GetSelectedTag(), form.GetClientsCount(), entry,
                          Messages(), form.windowTitle().toStdString());
        });
        form.BindCommand(TMainCommand::OwenUtils, [&form] { ShowOwenProtocolUtilsForm(&form); });
        form.BindCommand(TMainCommand::IEC61107Utils, [&form] { ShowIEC61107UtilsForm(&form); });
        form.BindCommand(TMainCommand::CryoUtils, [&form] { ShowCryoUtilsForm(&form); });
    });
}

}  // namespace orvik
