#include "channels/EthernetServerChannel.h"

#include <fmt/printf.h>

#include <algorithm>
#include <limits>

#include "channels/ChannelsList.h"
#include "channels/TCPServersList.h"
#include "foundation/Logs.h"

namespace orvik {

// ---- settings ------------------------------------------------------------------------------------

void TEthServerSettings::Assign(const TChannelSettings& source) {
    TSocketSettings::Assign(source);
    if (const auto* s = dynamic_cast<const TEthServerSettings*>(&source)) {
        FBindAddress = s->FBindAddress;
        FAllowList = s->FAllowList;
        FMaxClients = s->FMaxClients;
    }
}

bool TEthServerSettings::IsSame(const TChannelSettings& other) {
    const auto* s = dynamic_cast<const TEthServerSettings*>(&other);
    if (!s) return false;
    const bool same = TSocketSettings::IsSame(other);
    FNeedReconect = FNeedReconect || FBindAddress != s->FBindAddress;
    return same && !FNeedReconect && FAllowList == s->FAllowList && FMaxClients == s->FMaxClients;
}

// ---- the channel ---------------------------------------------------------------------------------

TEthernetServerChannel::TEthernetServerChannel() {
    FChannelType = ctEthernetServer;
    InitSettings(std::make_unique<TEthServerSettings>(), std::make_unique<TEthServerSettings>(),
                 std::make_unique<TEthServerSettings>());
    auto& s = static_cast<TEthServerSettings&>(*FConfigSettings);
    s.FPort = 502;
    s.FTimeout = 100;
    s.FInterval = 0;
    s.FDelay = 0;
    s.FInactiveTime = 0;
}

TEthernetServerChannel::~TEthernetServerChannel() {
    if (GetStarted() || FServer) Stop();
}

std::uint16_t TEthernetServerChannel::GetPort() {
    return ReadSettings<TEthServerSettings>([](const TEthServerSettings& s) { return s.FPort; });
}
void TEthernetServerChannel::SetPort(std::uint16_t value) {
    WriteSettings<TEthServerSettings>([&](TEthServerSettings& s) { s.FPort = value; });
}
std::string TEthernetServerChannel::GetBindAddress() {
    return ReadSettings<TEthServerSettings>([](const TEthServerSettings& s) { return s.FBindAddress; });
}
void TEthernetServerChannel::SetBindAddress(const std::string& value) {
    WriteSettings<TEthServerSettings>([&](TEthServerSettings& s) { s.FBindAddress = value; });
}
std::string TEthernetServerChannel::GetAllowList() {
    return ReadSettings<TEthServerSettings>([](const TEthServerSettings& s) { return s.FAllowList; });
}
void TEthernetServerChannel::SetAllowList(const std::string& value) {
    WriteSettings<TEthServerSettings>([&](TEthServerSettings& s) { s.FAllowList = value; });
}
std::uint32_t TEthernetServerChannel::GetMaxClients() {
    return ReadSettings<TEthServerSettings>([](const TEthServerSettings& s) { return s.FMaxClients; });
}
void TEthernetServerChannel::SetMaxClients(std::uint32_t value) {
    WriteSettings<TEthServerSettings>([&](TEthServerSettings& s) { s.FMaxClients = value; });
}

void TEthernetServerChannel::LoadSettings(const TXmlNode& node) {
    TSocketChannel::LoadSettings(node);
    auto guard = EnterLinkCriticalSection(FSettingsSect);
    auto& s = static_cast<TEthServerSettings&>(*FConfigSettings);
    const std::int64_t port = GetAttributeInt(node, "port", 502);
    s.FPort = static_cast<std::uint16_t>(port < 0 || port > 65535 ? 502 : port);
    s.FBindAddress = GetAttributeValue(node, "bindaddr", "");
    s.FAllowList = GetAttributeValue(node, "allowlist", "");
    const std::int64_t maxClients = GetAttributeInt(node, "maxclients", 0);
    s.FMaxClients = static_cast<std::uint32_t>(maxClients < 0 || maxClients > 0xFFFFFFFFLL ? 0 : maxClients);
}

void TEthernetServerChannel::SaveSettings(INode& node) {
    TSocketChannel::SaveSettings(node);
    auto guard = EnterLinkCriticalSection(FSettingsSect);
    const auto& s = static_cast<const TEthServerSettings&>(*FConfigSettings);
    node.AppendString("type", ChannelKeys::TCPServer);
    node.AppendNumber("port", TVariant(static_cast<std::int64_t>(s.FPort)));
    // Written only when set, so files of channels without them stay as they were.
    if (!s.FBindAddress.empty()) node.AppendString("bindaddr", s.FBindAddress);
    if (!s.FAllowList.empty()) node.AppendString("allowlist", s.FAllowList);
    if (s.FMaxClients != 0)
        node.AppendNumber("maxclients", TVariant(static_cast<std::int64_t>(s.FMaxClients)));
}

void TEthernetServerChannel::Assign(const TUniqueObject& source) {
    TSocketChannel::Assign(source);
    auto* s = dynamic_cast<TEthernetServerChannel*>(const_cast<TUniqueObject*>(&source));
    if (!s) return;
    SetPort(s->GetPort());
    SetBindAddress(s->GetBindAddress());
    SetAllowList(s->GetAllowList());
    SetMaxClients(s->GetMaxClients());
}

std::string TEthernetServerChannel::GetShortDescription() {
    return fmt::sprintf("%s (%d)", GetName(), static_cast<int>(GetPort()));
}

std::string TEthernetServerChannel::GetShortLogInfo() {
    return "*:" + std::to_string(GetPort());
}

int TEthernetServerChannel::GetSocket() const {
    return FServer ? FServer->GetListenSocket() : -1;
}

void TEthernetServerChannel::PushSettings(bool reconnect) {
    TEthServerSettings s;
    ReadCurrSettings<TEthServerSettings>([&](const TEthServerSettings& current) {
        s.Assign(current);
        return 0;
    });
    // Outside the settings lock: the server's events read the channel's settings under its lock.
    FServer->SetInactivityPeriod(1000LL * s.FInactiveTime);
    FServer->SetAllowList(s.FAllowList);
    FServer->SetMaxClients(s.FMaxClients);
    if (reconnect) {
        FServer->SetPort(s.FPort);
        FServer->SetBindAddress(s.FBindAddress);
    }
}

void TEthernetServerChannel::OnServerMessage(const std::string& text) {
    if (text == FServerLastError) return;
    FServerLastError = text;
    SaveAppLog(fmt::sprintf(EthernetServerTexts::ServerMessage, GetShortDescription(), text));
}

void TEthernetServerChannel::OnClientRefused(const std::string& peer, bool tooMany,
                                             std::uint32_t maxClients) {
    const char* slot = tooMany ? EthernetServerTexts::TooManyClients : EthernetServerTexts::NotAllowed;
    const std::string reason =
        tooMany ? fmt::sprintf(EthernetServerTexts::TooManyClients, static_cast<int>(maxClients))
                : std::string(EthernetServerTexts::NotAllowed);
    // A peer that keeps dialling would fill the log: each reason is said once a period.
    if (ErrorLogDue(slot, reason, RefusalLogPeriod))
        SaveAppLog(fmt::sprintf(EthernetServerTexts::ClientRefused, peer, GetShortDescription(), reason));
}

void TEthernetServerChannel::Start() {
    TSocketChannel::Start();
    FSending = false;
    FServerLastError.clear();
    FServer = std::make_shared<TTCPServer>();
    PushSettings(true);
    // Each event may change whether the channel is connected: its step looks again at once.
    FServer->SetOnClientConnect([this](TTCPServer&, TTCPServerClient& client) {
        SaveAppLog(fmt::sprintf(EthernetServerTexts::ClientConnected, client.GetIP(), GetShortDescription()));
        client.SetOnDataCame([this](TTCPServerClient&, const std::uint8_t* data, std::size_t size) {
            OnDataCameInternal(data, size);
        });
        WakeWorker();
    });
    FServer->SetOnClientDisconnect([this](TTCPServer&, TTCPServerClient& client) {
        SaveAppLog(
            fmt::sprintf(EthernetServerTexts::ClientDisconnected, client.GetIP(), GetShortDescription()));
        WakeWorker();
    });
    FServer->SetOnServerError([this](TTCPServer&, const std::string& text) {
        OnServerMessage(text);
        WakeWorker();
    });
    FServer->SetOnClientRefused([this](TTCPServer&, const std::string& peer, TTCPServer::TRefuseReason reason,
                                       std::uint32_t maxClients) {
        OnClientRefused(peer, reason == TTCPServer::rrTooMany, maxClients);
    });
    if (auto* list = dynamic_cast<TTCPServersList*>(TCPServersList())) list->AddServer(FServer);
}

void TEthernetServerChannel::Stop() {
    if (FServer) {
        // No event of the server reaches this channel from here on; the list frees the sockets.
        FServer->DetachEvents();
        FServer->Stop();
        FServer.reset();
    }
    SetConnectedState(csDisconnected);
    TSocketChannel::Stop();
}

bool TEthernetServerChannel::Connect() {
    SetConnectedState(csConnected);
    return true;
}

void TEthernetServerChannel::Disconnect() {
    if (FServer) FServer->Disconnect();
    TSocketChannel::Disconnect();
    SetConnectedState(csDisconnected);
}

bool TEthernetServerChannel::DoSend() {
    const auto request = FTask->GetSendData();
    {
        auto guard = EnterLinkCriticalSection(FInSizeSect);
        SaveBuffToLog(request, true);
        FInSize = 0;
        FLastByteTime = Now();
    }
    // Outside the input lock: answers that come while the request is handed out are kept.
    const bool sent = FServer->SendData(request);
    FSendTime.store(Now());
    return sent;
}

std::int64_t TEthernetServerChannel::NextDeadline(std::int64_t now) {
    constexpr std::int64_t none = std::numeric_limits<std::int64_t>::max();
    if (!FServer) return none;
    const bool queued = FTask || !GetReadQueue().GetIsEmpty() || !GetWriteQueue().GetIsEmpty();
    // Tasks queued while nobody is connected end at the next step.
    if (GetConnectedState() != csConnected) return queued ? now : none;
    const std::int64_t due = std::min(ExchangeDeadline(now), FServer->GetNextActivityCheck());
    // A request some client could not take goes out again at a later step, not in a tight loop.
    return std::max(due, now + 1);
}

void TEthernetServerChannel::ProcessQueue() {
    try {
        bool reconnect = false;
        if (CheckSettingsChange(EthernetServerTexts::SettingsChange, reconnect, [this] {
                FInactiveTime = 1000LL * static_cast<const TEthServerSettings&>(*FCurrSettings).FInactiveTime;
            })) {
            if (FServer) PushSettings(reconnect);
            if (reconnect) Disconnect();
            return;
        }
        if (!FServer) {
            SetConnectedState(csDisconnected);
            TChannel::Disconnect();
            return;
        }
        FServer->CheckClientsActivity();
        const bool connected = FServer->GetBinded() && FServer->GetClientsCount() > 0;
        SetConnectedState(connected ? csConnected : csDisconnected);
        if (!connected) {
            // Nobody to ask: every queued task ends without an answer.
            TChannel::Disconnect();
            FSending = false;
            return;
        }
        auto locks = LockQueues();
        if (!ChooseTask()) return;
        if (FSending)
            ReceiveStep();
        else
            SendStep();
    } catch (const std::exception& e) {
        SaveAppLog(fmt::sprintf(ChannelTexts::ChannelException, GetShortDescription(), e.what()));
        throw;
    }
}

}  // namespace orvik
