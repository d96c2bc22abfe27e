#pragma once
// What the remote OPC servers dialog decides, apart from its widgets: the names of new and
// duplicated servers, the name and own-server rules, the ProgID list of a host, the security mode
// rule of an OPC UA server and the move of the edited servers into the configuration.
#include <cstdint>
#include <string>
#include <vector>

namespace orvik {

class TOPCServersList;
class TOPCUAServerClient;

namespace OPCServersTexts {
inline constexpr const char* Caption = "OPC серверы";
inline constexpr const char* NameColumn = "Название";
inline constexpr const char* TypeColumn = "Тип";
inline constexpr const char* AddressColumn = "Адрес";
inline constexpr const char* Add = "Добавить";
inline constexpr const char* Delete = "Удалить";
inline constexpr const char* Duplicate = "Дублировать";
inline constexpr const char* Ok = "OK";
inline constexpr const char* Cancel = "Отмена";
inline constexpr const char* TypeCaption = "Тип OPC сервера";
inline constexpr const char* TypeLabel = "Тип OPC сервера";
inline constexpr const char* TypeDA = "OPC DA";
inline constexpr const char* TypeUA = "OPC UA";
inline constexpr const char* NewServerName = "OPC сервер";
inline constexpr const char* NameTaken = "Сервер с имененм \"%s\" уже существует";
// The program's own OPC DA server, which a connection of its own may not name.
inline constexpr const char* OwnProgID = "Orvik.OrvikServer.1";
inline constexpr const char* OwnServer = "Нельзя подключаться к себе самому!";
// The OPC DA panel.
inline constexpr const char* Name = "Название";
inline constexpr const char* ProgID = "ProgID";
inline constexpr const char* Host = "Host";
inline constexpr const char* Description = "Описание";
inline constexpr const char* SyncOnly = "Использовать только синхронные методы";
// The OPC UA panel.
inline constexpr const char* GeneralPage = "Общие настройки";
inline constexpr const char* Session = "Наименование сессии";
inline constexpr const char* Uri = "Endpoint Url";
inline constexpr const char* ConnectionPage = "Настройки связи";
inline constexpr const char* SecurityGroup = " Безопасность ";
inline constexpr const char* Policy = "Политика";
inline constexpr const char* Mode = "Режим";
inline constexpr const char* AuthGroup = " Аутентификация ";
inline constexpr const char* Anonymous = "Анонимный";
inline constexpr const char* Login = "Логин";
inline constexpr const char* Password = "Пароль";
inline constexpr const char* Certificate = "Сертификат";
inline constexpr const char* CertificateHint = "Путь к файлу с сертификатом";
inline constexpr const char* PrivateKey = "Ключ";
inline constexpr const char* PrivateKeyHint = "Путь к файлу с закрытым ключем";
inline constexpr const char* Browse = "...";
inline constexpr const char* AdditionalPage = "Дополнительно";
inline constexpr const char* SessionTimeout = "Таймаут сессии, мс";
inline constexpr const char* RespTimeout = "Таймаут на ответ, мс";
inline constexpr const char* CheckStatusPeriod = "Проверка статуса, мс";
inline constexpr const char* ConnectPeriod = "Период подключения, мс";
inline constexpr const char* MaxMonItems = "Макс. кол-во параметров за запрос при подписке";
inline constexpr const char* MaxItemsPerRead = "Макс. кол-во параметров за запрос при чтении";
inline constexpr const char* ModeNone = "None";
inline constexpr const char* ModeSign = "Sign";
inline constexpr const char* ModeSignAndEncrypt = "Sign & Encrypt";
}  // namespace OPCServersTexts

// The policy box's items: the item index is the policy's value.
inline constexpr const char* PolicyNames[] = {"None",
                                              "Basic128Rsa15",
                                              "Basic256",
                                              "Basic256Sha256",
                                              "Aes128Sha256RsaOaep",
                                              "Aes256Sha256RsaPss",
                                              "Auto (кроме None)"};
// The item the policy box shows for a stored value: a value it does not know shows "None".
int PolicyIndex(std::uint8_t policy);

// The base itself while the dialog's list has no server of that name (Latin letter case ignored), else
// the base followed by the counter, counting on until the name is free.
std::string UniqueServerName(const TOPCServersList& servers, const std::string& base, std::int64_t counter);
// A new server's name: "OPC сервер", then "OPC сервер1", "OPC сервер2"...
std::string NewServerName(const TOPCServersList& servers);
// A duplicate's name: the source's name without its trailing digits, counting on from their value
// (from 1 without digits): Kotel5 gives Kotel, or Kotel6 while Kotel is taken.
std::string DuplicateServerName(const TOPCServersList& servers, const std::string& source);
// Why a typed name may not be stored (empty: it may): a server of the list has it already, the one
// being edited included.
std::string ServerNameRefusal(const TOPCServersList& servers, const std::string& name);
// Why a ProgID may not be stored (empty: it may): the program's own server on this computer.
std::string ProgIDRefusal(const std::string& progID, const std::string& host);
// The ProgIDs of the OPC DA servers of host (this computer when it names it): by the registry
// search, then by the server list class, without the program's own server. Raises what the search
// raises.
std::vector<std::string> ListProgIDs(const std::string& host);

// The security mode box of an OPC UA server, after a change of policy and when the panel is filled.
struct TModeBox {
    // Give the box these items (with Index selected and Enabled), or leave its items.
    bool Refill = false;
    std::vector<std::string> Items;
    // The item to select; -1: leave the selection.
    int Index = -1;
    bool Enabled = true;
};
// With a policy, a box of one item gets "Sign" and "Sign & Encrypt" and the mode Sign; a box of two
// shows the stored mode ("Sign" for Sign, else "Sign & Encrypt") and leaves it. Without a policy, a
// box of two gets the single "None", disabled, and the mode None.
TModeBox ModeRule(TOPCUAServerClient& client, int shownItems);
// A choice in the box of two items: "Sign", "Sign & Encrypt".
void ChooseMode(TOPCUAServerClient& client, int index);

// The configuration's servers become the edited ones, in their order; the old ones are freed and
// the edited list is left empty.
void ApplyOPCServers(TOPCServersList& edited, TOPCServersList& target);

}  // namespace orvik
