/*
 * Registers pictures of the program's own dialogs: settings, progress, serial port, protection,
 * about and the version notice. The builders create a dialog and, where its initial state would
 * show too little, set sample values through its accessors or child widgets. Registration is split
 * into two functions with a once flag of their own, and the second is called from the first.
 */
#include "tools/screens/main/HostScreens.h"

#include <QCheckBox>
#include <QLabel>
#include <QProgressBar>
#include <QTabWidget>

#include <memory>
#include <mutex>
#include <string>

#include "core/Config.h"
#include "tools/screens/Screens.h"
#include "ui/forms/common/DeviceCommPortFormUnit.h"
#include "ui/main/dialogs/ProgressFormUnit.h"
#include "ui/main/dialogs/SecureFormUnit.h"
#include "ui/main/dialogs/SettingsFormUnit.h"
#include "ui/main/dialogs/VersionFormUnit.h"
#include "ui/main/window/CheckVerUnit.h"

namespace orvik {

namespace {
// The page is the zero-based tab index: 0 gives the logs picture and 1 the program picture.
std::unique_ptr<QWidget> HostScreensSettingsLook(int page) {
    auto form = std::make_unique<TSettingsForm>();
    form->findChild<QTabWidget*>("PageControl1")->setCurrentIndex(page);
    return form;
}

void HostScreensRegisterCheckVer() {
    // A flag of its own is needed because RegisterHostScreens calls this function outside its own
    // guarded block, on every call.
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterScreen("check-version", [] {
            auto form = std::make_unique<TCheckVer>(nullptr, std::string());
            form->CheckProgram().setChecked(true);
            // Written as a QWidget pointer because the lambda's return type is deduced from this
            // expression.
            return std::unique_ptr<QWidget>(std::move(form));
        });
    });
}
}  // namespace

void RegisterHostScreens() {
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterScreen("settings-logs", [] { return HostScreensSettingsLook(0); });
        RegisterScreen("settings-program", [] { return HostScreensSettingsLook(1); });
        RegisterScreen("progress",
                       [] {
                           auto form = std::make_unique<TProgressForm>();
                           form->StatusLabel().setText(QString::fromUtf8("Чтение конфигурации"));
                           // The maximum is set before the value, because a progress bar ignores a
                           // value outside its range. With the minimum left at 0, 4 of 10 draws
                           // the bar at 40 percent.
                           form->Gauge().setMaximum(10);
                           form->Gauge().setValue(4);
                           return std::unique_ptr<QWidget>(std::move(form));
                       },
                       {{"", TScreenCheck::NoClose, ScreenAllowanceTexts::ClosedByItsWork}});
        RegisterScreen("com-port", [] {
            auto form = std::make_unique<TDeviceCommPortForm>();
            form->Settings().FBaudRate = 19200;
            form->Settings().FParity = 2;
            return std::unique_ptr<QWidget>(std::move(form));
        });
        RegisterScreen("secure-form", [] {
            // Static because the form takes the configuration by reference and is used after the
            // lambda has returned. It is not made the current configuration, so the password and
            // locks set here stay with this picture.
            static TConfiguration config;
            config.SetPassword("demo");
            config.SetCrypted(true);
            config.SetLocked(true);
            config.SetConfigProtected(true);
            return std::unique_ptr<QWidget>(std::make_unique<TSecureForm>(config));
        });
        RegisterScreen("about", [] { return std::unique_ptr<QWidget>(std::make_unique<TVersionForm>()); });
    });
    // Stands outside the guarded block, so check-version is registered after the screens above.
    HostScreensRegisterCheckVer();
}

}  // namespace orvik
