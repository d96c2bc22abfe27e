/*
 * Decides on server settings without touching a widget, so that the dialogs only have to show the
 * outcome.
 */
#include "ui/main/dialogs/ServerSettingsRules.h"

#include <fmt/printf.h>

#include "core/Config.h"
#include "core/MQTTBrokerSettings.h"
#include "core/NameRules.h"
#include "core/OPCUAServerSettings.h"
#include "foundation/AuxilFunctions.h"

namespace orvik {

void SetPasswordLogin(TOPCUAServer& server, bool enable) {
    server.FPasswordEnable = enable;
    if (!enable)
        server.FAccounts.clear();
    else if (server.FAccounts.empty())
        server.AddAccount({}, {});
}

// The first failing check supplies the text. Every account's name is checked last, even with
// password login off.
std::string OPCUASettingsRefusal(const TOPCUAServer& server) {
    if (server.GetAuthMask() == 0) return ServerSettingsTexts::NoLoginKind;
    if (server.GetPolicyMask() == 0) return ServerSettingsTexts::NoPolicy;
    if (server.FPasswordEnable && (server.FAccounts.empty() || server.FAccounts.front().Login.empty()))
        return ServerSettingsTexts::NoLogin;
    for (const TOPCUAServer::TAccount& account : server.FAccounts)
        if (std::string refusal = NameRefusal(TNameKind::nkAccount, account.Login); !refusal.empty())
            return refusal;
    return {};
}

// The configuration's list is cleared before the copy, so the edited list must be a separate
// object. Topic names are made last, after AssignMQTT has bound tags and devices to the new
// brokers.
void ApplyBrokers(TMQTTBrokersList& edited, TConfiguration& config) {
    TMQTTBrokersList& brokers = config.GetMQTTBrokers();
    brokers.Clear();
    for (std::size_t i = 0; i < edited.GetCount(); ++i)
        brokers.AddBroker(edited.GetItem(static_cast<long>(i)));
    edited.Clear();
    config.AssignMQTT(false);
    config.GetDevices().UpdateMQTTTopicNames();
}

}  // namespace orvik
