#pragma once
// What the MQTT brokers dialog and the OPC UA settings dialog decide, apart from their widgets: the
// integer fields' rule, the accounts rule, OK's refusals and how edited brokers replace the
// configuration's.
#include <cstdint>
#include <string>
#include <string_view>

namespace orvik {

class TConfiguration;
class TMQTTBrokersList;
class TOPCUAServer;

namespace ServerSettingsTexts {
inline constexpr const char* OutOfRange = "Значение должно быть в диапазоне от %d до %d";
inline constexpr const char* NoLoginKind = "Необходимо выбрать хотя бы один из вариантов подключения";
inline constexpr const char* NoPolicy = "Необходимо выбрать хотя бы один из вариантов политики безопасности";
inline constexpr const char* NoLogin = "Необходимо указать логин пользователя";
inline constexpr const char* CertificateFailed = "Не удалось создать сертификат сервера OPC UA";
}  // namespace ServerSettingsTexts

inline constexpr std::int64_t MaxPort = 65535;

// Login with a password turned on or off: off deletes every account, on gives an entry without one
// a single empty account.
void SetPasswordLogin(TOPCUAServer& server, bool enable);
// Why OK may not close the OPC UA settings (empty: it may): no login kind, no policy, or a password
// login whose first account has no login (an account anyone could name).
std::string OPCUASettingsRefusal(const TOPCUAServer& server);

// The configuration's brokers become the edited ones, in their order (names made unique on the way),
// the edited list is emptied, and tags and devices are bound again by the brokers' GUIDs with their
// topic names made anew.
void ApplyBrokers(TMQTTBrokersList& edited, TConfiguration& config);

}  // namespace orvik
