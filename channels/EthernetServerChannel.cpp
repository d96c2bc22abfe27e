/*
 * Runs a channel that waits for its devices to dial in. Start builds a listening server, ties its
 * events to the channel and hands it to the shared server list; from then on each ProcessQueue
 * call performs one step. A step applies changed settings first, then derives the connected state
 * from the server, and only with a client present picks a task and sends or receives. Server
 * events stay outside that flow: they log, pass on received bytes or wake the worker. Stop
 * detaches the events before the channel lets go of the server.
 */
#include "channels/EthernetServerChannel.h"

#include <fmt/printf.h>

#include <algorithm>
#include <limits>

#include "channels/ChannelsList.h"
#include "channels/TCPServersList.h"
#include "foundation/Logs.h"
#include "platform/TcpListen.h"

namespace orvik {

// ---- settings ------------------------------------------------------------------------------------

const TSettingsTable<TChannelSettings>& TEthServerSettings::Settings() {
    using R = TSettingRows<TChannelSettings, TEthServerSettings>;
    // Written only when set, so files of channels without them stay as they were; always read.
    static const auto bound = R::When<[](const TEthServerSettings& s) { return !s.FBindAddress.empty(); }>();
    static const auto listed = R::When<[](const TEthServerSettings& s) { return !s.FAllowList.empty(); }>();
    static const auto capped = R::When<[](const TEthServerSettings& s) { return s.FMaxClients != 0; }>();
    static const auto always = R::When<[](const TEthServerSettings&) { return true; }>();
    static const R::TTable table = R::Table(
        &TSocketSettings::Settings(),
        {
            R::Text("bindaddr", R::Field<&TEthServerSettings::FBindAddress>()).SavedOnlyWhen(bound, always),
            R::Text("allowlist", R::Field<&TEthServerSettings::FAllowList>()).SavedOnlyWhen(listed, always),
            R::Int("maxclients", R::Field<&TEthServerSettings::FMaxClients>(), 0)
                .Range(0, UINT32_MAX)
                .SavedOnlyWhen(capped, always),
        });
    return table;
}

std::string TEthServerSettings::CheckText(std::string_view key, std::string_view text) {
    const TSettingRow* row = Settings().Find(key);
    if (!row) return fmt::sprintf(SettingTexts::UnknownKey, std::string(key));
    // The table's own check comes first, so the branches below see only text its row accepts.
    if (std::string refusal = CheckSettingText(*row, text); !refusal.empty()) return refusal;
    if (key == "bindaddr") {
        // Only the success of the parse matters; the parsed address is dropped. Empty text skips
        // it, because an unset bind address is valid.
        std::uint32_t address = 0;
        if (!text.empty() && !platform::ParseIPv4(std::string(text), address))
            return fmt::sprintf(EthernetServerTexts::NotAnAddress, row->Key, std::string(text));
    } else if (key == "allowlist") {
        // A temporary list is built just to find the first entry it cannot read, so the message
        // names that entry and not the whole text.
        const TAllowList list{std::string(text)};
        if (!list.GetFirstBadEntry().empty())
            return fmt::sprintf(EthernetServerTexts::NotAnAllowEntry, row->Key, list.GetFirstBadEntry());
    }
    return {};
}

// ---- the channel ---------------------------------------------------------------------------------

TEthernetServerChannel::TEthernetServerChannel() {
    FChannelType = ctEthernetServer;
    // All three objects must be TEthServerSettings: later code reaches them through unchecked
    // static_casts.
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
    // The server's handlers capture this channel, so they must be detached before its members are
    // destroyed.
    if (GetStarted() || FServer) Stop();
}

void TEthernetServerChannel::LoadSettings(const TXmlNode& node) {
    TSocketChannel::LoadSettings(node);
    LoadConfigured(TEthServerSettings::Settings(), node);
}

void TEthernetServerChannel::SaveSettings(INode& node) {
    TSocketChannel::SaveSettings(node);
    node.AppendString("type", ChannelKeys::TCPServer);
    SaveConfigured(TSocketSettings::Settings(), node, "port", "port");
    SaveConfigured(TEthServerSettings::Settings(), node);
}

std::string TEthernetServerChannel::SetSettingText(std::string_view key, std::string_view text) {
    if (std::string refusal = TEthServerSettings::CheckText(key, text); !refusal.empty()) return refusal;
    // Carries the result of SetText out of the callback, so a refusal at the store itself still
    // reaches the caller.
    std::string refusal;
    WriteSettings<TEthServerSettings>(
        [&](TEthServerSettings& s) { refusal = TEthServerSettings::Settings().SetText(&s, key, text); });
    return refusal;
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

// Needs a live FServer: Start creates it just before the call, and ProcessQueue tests it.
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
    // The allow-list, client cap and inactivity limit reach a running server at any change; port
    // and bind address only when the line is to be reopened. Start passes true because a new
    // server has neither yet.
    if (reconnect) {
        FServer->SetPort(s.FPort);
        FServer->SetBindAddress(s.FBindAddress);
    }
}

void TEthernetServerChannel::OnServerMessage(const std::string& text) {
    // Only a repeat of the last message is dropped: A, A, B, A gives three log lines. Start clears
    // the stored text, so a new run reports the same error again.
    if (text == FServerLastError) return;
    FServerLastError = text;
    SaveAppLog(fmt::sprintf(EthernetServerTexts::ServerMessage, GetShortDescription(), text));
}

void TEthernetServerChannel::OnClientRefused(const std::string& peer, bool tooMany,
                                             std::uint32_t maxClients) {
    // The slot is the raw text without the number, so it stays the same when the cap changes from
    // 5 to 8. The peer is in neither slot nor reason, so refusals of different peers share one
    // period.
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
        // Only the bytes and their count are passed on, so answers of several clients are not told
        // apart here.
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
        // Every reason other than rrTooMany is logged as an address that is not allowed.
        OnClientRefused(peer, reason == TTCPServer::rrTooMany, maxClients);
    });
    // Comes last, so the list receives a server that already has its settings and handlers.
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

// Opens nothing, since clients do the dialling; the next ProcessQueue step sets the state again
// from the real client count.
bool TEthernetServerChannel::Connect() {
    SetConnectedState(csConnected);
    return true;
}

void TEthernetServerChannel::Disconnect() {
    // Unlike Stop, this keeps the server object and its handlers, so the channel can go on with
    // them.
    if (FServer) FServer->Disconnect();
    TSocketChannel::Disconnect();
    SetConnectedState(csDisconnected);
}

bool TEthernetServerChannel::DoSend() {
    const auto request = FTask->GetSendData();
    {
        // The input is emptied before the request goes out. Doing it afterwards would wipe the
        // start of a fast answer.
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
    // With now at 1000, a due time of 1000 becomes 1001, while 1050 stays 1050.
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
            // The new port and address are set before Disconnect drops the present connections.
            // The step ends here, and the exchange goes on at a later one.
            if (FServer) PushSettings(reconnect);
            if (reconnect) Disconnect();
            return;
        }
        if (!FServer) {
            SetConnectedState(csDisconnected);
            // The qualified call bypasses this class's Disconnect, which would also act on the
            // server and its clients.
            TChannel::Disconnect();
            return;
        }
        // Runs before the count below, so that a client closed for inactivity does not keep the
        // channel connected.
        FServer->CheckClientsActivity();
        const bool connected = FServer->GetBinded() && FServer->GetClientsCount() > 0;
        SetConnectedState(connected ? csConnected : csDisconnected);
        if (!connected) {
            // Nobody to ask: every queued task ends without an answer.
            TChannel::Disconnect();
            // Without this, the first step after a client returns would wait for an answer to a
            // request that has already ended.
            FSending = false;
            return;
        }
        // Held until the step returns, so the queues stay locked while the task is chosen and sent
        // or received.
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
