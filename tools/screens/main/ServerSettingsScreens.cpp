/*
 * Registers three pictures: the brokers dialog with two sample brokers, the same dialog after its
 * add button is pressed, and the OPC UA settings dialog as constructed. The sample brokers are
 * made inside the builder, so the pictures share no data and can be built in any order.
 */
#include "tools/screens/main/ServerSettingsScreens.h"

#include <QPushButton>

#include <memory>
#include <mutex>

#include "core/MQTTBrokerSettings.h"
#include "tools/screens/Screens.h"
#include "ui/main/dialogs/MQTTBrokersForm.h"
#include "ui/main/dialogs/OPCUASettingsForm.h"

namespace orvik {

namespace {
// The dialog opened on no broker, then "Добавить": the editor opens beside a list that was alone.
std::unique_ptr<QWidget> BrokersEditorOpened() {
    auto form = std::make_unique<TMQTTBrokersForm>();
    form->LoadBrokers(TMQTTBrokersList(true));
    form->show();
    // click() runs the button's own handlers, as a user's press would, and does nothing on a
    // disabled button. If no AddButton is found, the picture shows the dialog as loaded.
    if (auto* add = form->findChild<QPushButton*>("AddButton")) add->click();
    return form;
}
}  // namespace

void RegisterServerSettingsScreens() {
    static std::once_flag once;
    // Repeated calls of the function register each name once.
    std::call_once(once, [] {
        // Two brokers, the first selected with TLS on, so the whole panel shows enabled.
        RegisterScreen("brokers-dialog",
                       [] {
                           TMQTTBrokersList brokers(true);
                           auto plant = std::make_unique<TMQTTBroker>();
                           plant->FName = "Цех 1";
                           plant->FHost = "192.168.0.10";
                           plant->FSSLEnable = true;
                           plant->FSSLCACertPath = "/etc/orvik/ca.crt";
                           plant->FTopicPrefix = "plant";
                           brokers.AddBroker(std::move(plant));
                           // The second broker keeps its default values, so the list shows an
                           // untouched entry below the filled one.
                           brokers.AddBroker(std::make_unique<TMQTTBroker>());
                           auto form = std::make_unique<TMQTTBrokersForm>();
                           form->LoadBrokers(brokers);
                           return form;
                       },
                       {{"", TScreenCheck::HalfEmpty, ScreenAllowanceTexts::SizeGiven}});
        RegisterScreen("brokers-editor-opened", BrokersEditorOpened,
                       {{"", TScreenCheck::HalfEmpty, ScreenAllowanceTexts::SizeGiven}});
        RegisterScreen("opcua-settings", [] { return std::make_unique<TOPCUASettings>(); });
    });
}

}  // namespace orvik
