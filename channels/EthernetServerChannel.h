#pragma once
// TCP server channels: for devices that call in (modems, gateways) on a listening port. Every
// request goes to all connected clients; whatever they send back forms the answer. A request that
// some client could not take is sent again, to all of them, at a later step (so the others may see
// it twice). The step runs on the shared TCP thread; the sockets belong to the run's TCP server list.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "channels/EthernetChannel.h"

namespace orvik {

class TTCPServer;
class TTCPServerClient;

namespace EthernetServerTexts {
inline constexpr const char* SettingsChange = "Смена настроек в канале %s";
inline constexpr const char* ClientConnected = "Подключение TCP клиента \"%s\" к каналу \"%s\"";
inline constexpr const char* ClientDisconnected = "Отключение TCP клиента \"%s\" от канала \"%s\"";
inline constexpr const char* ServerMessage = "Канал \"%s\": %s";
inline constexpr const char* ClientRefused = "Отклонено подключение TCP клиента \"%s\" к каналу \"%s\": %s";
inline constexpr const char* NotAllowed = "адрес не разрешён";
inline constexpr const char* TooManyClients = "превышено число клиентов (%d)";
inline constexpr const char* RequestTooLong = EthernetTexts::RequestTooLong;
// A refused text of an address setting: the key, the text (or the entry of a list).
inline constexpr const char* NotAnAddress = "\"%s\": \"%s\" не IPv4 адрес";
inline constexpr const char* NotAnAllowEntry =
    "\"%s\": \"%s\" не IPv4 адрес или подсеть (адрес/длина префикса)";
inline constexpr const char* TypeString = "TCP server";
}  // namespace EthernetServerTexts

class TEthServerSettings : public TSocketSettings {
public:
    static const TSettingsTable<TChannelSettings>& Settings();
    const TSettingsTable<TChannelSettings>& GetSettingsTable() const override { return Settings(); }

    // The dial-in port takes commands for the devices from whoever reaches it: these keep strangers
    // off it. Unset (and then not written), the port is open to every peer as before.
    std::string FBindAddress;       // empty: every local address
    std::string FAllowList;         // empty: every peer
    std::uint32_t FMaxClients = 0;  // 0: no cap

    // Why a text is refused for the setting of that key (empty: taken): the table's check, then the
    // rules of the addresses beside it, which the table cannot say: a bind address is empty or an
    // IPv4 address, and every entry of an allow-list is an address or a prefix ("10.0.0.0/8"). A
    // mistyped address would otherwise bind nothing, or let nobody in, without a word.
    static std::string CheckText(std::string_view key, std::string_view text);

protected:
    // A new port or bind address asks for a new listening socket.
    bool ReopensLine(std::string_view key) const override {
        return TSocketSettings::ReopensLine(key) || key == "bindaddr";
    }
};

class TEthernetServerChannel : public TSocketChannel {
public:
    // Refusals of one reason are said at most this often.
    static constexpr std::int64_t RefusalLogPeriod = 60000;

    TEthernetServerChannel();
    ~TEthernetServerChannel() override;

    std::unique_ptr<TUniqueObject> CreateUnique() const override {
        return std::make_unique<TEthernetServerChannel>();
    }
    void LoadSettings(const TXmlNode& node) override;
    void SaveSettings(INode& node) override;

    std::uint16_t GetPort() { return GetSetting<&TSocketSettings::FPort>(); }
    void SetPort(std::uint16_t value) { SetSetting<&TSocketSettings::FPort>(value); }
    std::string GetBindAddress() { return GetSetting<&TEthServerSettings::FBindAddress>(); }
    void SetBindAddress(const std::string& value) { SetSetting<&TEthServerSettings::FBindAddress>(value); }
    std::string GetAllowList() { return GetSetting<&TEthServerSettings::FAllowList>(); }
    void SetAllowList(const std::string& value) { SetSetting<&TEthServerSettings::FAllowList>(value); }
    std::uint32_t GetMaxClients() { return GetSetting<&TEthServerSettings::FMaxClients>(); }
    void SetMaxClients(std::uint32_t value) { SetSetting<&TEthServerSettings::FMaxClients>(value); }
    // A setting by its key as text, checked by TEthServerSettings::CheckText and stored in the
    // active settings; the refusal's reason, or empty when stored. A refused text changes nothing.
    std::string SetSettingText(std::string_view key, std::string_view text);

    int GetSocket() const override;
    void SetSocket(int) override {}
    // The running channel's server (null when not started), for tests and diagnostics.
    const std::shared_ptr<TTCPServer>& GetServer() const { return FServer; }

    // Start makes the server and hands it to the run's TCP server list (made before the channels
    // start, started after them).
    void Start() override;
    void Stop() override;
    void Disconnect() override;
    void CloseConnection() override {}
    bool Connect() override;
    bool DoSend() override;
    std::string GetShortDescription() override;
    std::string GetShortLogInfo() override;
    std::string GetChannelTypeString() const override { return EthernetServerTexts::TypeString; }
    void ProcessQueue() override;
    // The server's events (a bind, a client come or gone, data) and queued tasks wake the TCP thread;
    // what is left are the exchange's times and the clients' inactivity limit.
    std::int64_t NextDeadline(std::int64_t now) override;

private:
    void PushSettings(bool reconnect);
    // A client that fails is closed by the server alone; an undelivered request is sent again.
    bool DropsOnFailedExchange() const override { return false; }
    void OnServerMessage(const std::string& text);
    void OnClientRefused(const std::string& peer, bool tooMany, std::uint32_t maxClients);

    std::shared_ptr<TTCPServer> FServer;
    std::string FServerLastError;  // written by the server's events, one at a time
};

}  // namespace orvik
