/*
 * Connects the main window to its settings, about and lock windows and registers sample pictures
 * of several dialogs. The binder attaches three commands to each window; the settings command also
 * carries the edited values over to the running window. The sample builders fill a form with fixed
 * data and return it as a plain widget.
 */
#include "ui/main/HostWindows.h"

#include <QLabel>
#include <QProgressBar>
#include <QTabWidget>
#include <QTimer>

#include <mutex>

#include "core/Config.h"
#include "core/SettingsUnit.h"
#include "ui/base/Screens.h"
#include "ui/main/CheckVerUnit.h"
#include "ui/main/DeviceCommPortFormUnit.h"
#include "ui/main/Main.h"
#include "ui/main/ProgressFormUnit.h"
#include "ui/main/SecureFormUnit.h"
#include "ui/main/SettingsFormUnit.h"
#include "ui/main/VersionFormUnit.h"

namespace orvik {

namespace {
// The steps after the dialog run whether or not it was accepted; after a cancel they apply the
// settings already in force.
void AppSettingsCommand(TMainForm& form) {
    EditAppSettings(&form);
    // A new refresh period holds from the next tick on.
    if (auto* timer = form.findChild<QTimer*>("UpdateRegsTimer"))
        timer->setInterval(AppSettings().UpdatePeriod);
    form.InitStartStopControls();
}

// The tab control is found by name and used unchecked, so the name must match the one in
// TSettingsForm. Page 0 is registered as the logs picture and page 1 as the program picture.
std::unique_ptr<QWidget> SettingsLook(int page) {
    auto form = std::make_unique<TSettingsForm>();
    form->findChild<QTabWidget*>("PageControl1")->setCurrentIndex(page);
    return form;
}
}  // namespace

void RegisterHostWindows() {
    RegisterProgressForm();
    RegisterUpdateCheck();
    AddMainFormBinder("HostWindows", [](TMainForm& form) {
        form.BindCommand(TMainCommand::AppSettings, [&form] { AppSettingsCommand(form); });
        form.BindCommand(TMainCommand::About, [&form] { ShowVersionForm(&form); });
        form.BindCommand(TMainCommand::Lock, [&form] { ShowSecureForm(form); });
    });
}

void RegisterHostScreens() {
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterScreen("settings-logs", [] { return SettingsLook(0); });
        RegisterScreen("settings-program", [] { return SettingsLook(1); });
        RegisterScreen("progress", [] {
            auto form = std::make_unique<TProgressForm>();
            form->StatusLabel().setText(QString::fromUtf8("Чтение конфигурации"));
            form->Gauge().setMaximum(10);
            form->Gauge().setValue(4);
            // Spelling out the type makes the lambda return a QWidget pointer; the move hands over
            // the form.
            return std::unique_ptr<QWidget>(std::move(form));
        });
        RegisterScreen("com-port", [] {
            // The values can be set here because the form copies them into its boxes only on first
            // show: 19200 selects index 8 and parity 2 the third entry, even.
            auto form = std::make_unique<TDeviceCommPortForm>();
            form->Settings().FBaudRate = 19200;
            form->Settings().FParity = 2;
            return std::unique_ptr<QWidget>(std::move(form));
        });
        RegisterScreen("secure-form", [] {
            // Static because the form built on it is returned and outlives this lambda.
            static TConfiguration config;
            config.SetPassword("demo");
            config.SetCrypted(true);
            config.SetLocked(true);
            config.SetConfigProtected(true);
            return std::unique_ptr<QWidget>(std::make_unique<TSecureForm>(config));
        });
        RegisterScreen("about", [] { return std::unique_ptr<QWidget>(std::make_unique<TVersionForm>()); });
    });
    // Stands outside the once block, so it runs on every call of this function.
    RegisterCheckVerScreens();
}

}  // namespace orvik
