/*
 * Hooks the host's dialogs into the main window by storing a named binder, which the TMainForm
 * constructor runs later. Registration must therefore come before the window is created; a form
 * already built gets none of these commands.
 */
#include "ui/main/window/HostWindows.h"

#include <QTimer>

#include "core/SettingsUnit.h"
#include "ui/main/dialogs/ProgressFormUnit.h"
#include "ui/main/dialogs/SecureFormUnit.h"
#include "ui/main/dialogs/SettingsFormUnit.h"
#include "ui/main/dialogs/VersionFormUnit.h"
#include "ui/main/window/CheckVerUnit.h"
#include "ui/main/window/Main.h"

namespace orvik {

namespace {
void AppSettingsCommand(TMainForm& form) {
    EditAppSettings(&form);
    // A new refresh period holds from the next tick on.
    if (auto* timer = form.findChild<QTimer*>("UpdateRegsTimer"))
        timer->setInterval(AppSettings().UpdatePeriod);
    form.InitStartStopControls();
}
}  // namespace

void RegisterHostWindows() {
    RegisterProgressForm();
    RegisterUpdateCheck();
    AddMainFormBinder("HostWindows", [](TMainForm& form) {
        // The form stores these closures itself, so the reference they hold lasts as long as they
        // do.
        form.BindCommand(TMainCommand::AppSettings, [&form] { AppSettingsCommand(form); });
        form.BindCommand(TMainCommand::About, [&form] { ShowVersionForm(&form); });
        form.BindCommand(TMainCommand::Lock, [&form] { ShowSecureForm(form); });
    });
}

}  // namespace orvik
