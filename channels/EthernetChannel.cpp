#include "channels/EthernetChannel.h"

#include <fmt/printf.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "foundation/AuxilFunctions.h"
#include "foundation/Casts.h"
#include "foundation/Exceptions.h"
#include "foundation/Logs.h"
#include "foundation/ScopeGuard.h"
#include "platform/LocalSocket.h"
#include "platform/Sockets.h"

namespace orvik {

namespace {
// A name the system cannot look up within this long counts as not resolved.
constexpr int ResolveDeadlineMs = 10000;
// The least time a connection attempt is given, whatever short answer time-out the channel has.
constexpr std::int64_t MinConnectTime = 1000;
// How often a name lookup in progress is looked at.
constexpr std::int64_t ResolvePollPeriod = 10;
// The longest sleep of the TCP thread; every channel's release check is due once a second anyway.
constexpr std::int64_t MaxLoopSleep = 1000;
constexpr std::int64_t NoDeadline = std::numeric_limits<std::int64_t>::max();
// The sleep of the TCP thread running on this thread (null on any other thread).
thread_local TLoopSleep* tLoopSleep = nullptr;
}  // namespace

// ---- settings ------------------------------------------------------------------------------------

const TSettingsTable<TChannelSettings>& TSocketSettings::Settings() {
    using R = TSettingRows<TChannelSettings, TSocketSettings>;
    // The ranges are also what a client may write to a running channel: no port 0, no inactivity
    // beyond a day. A stored time beyond them takes the nearest end, not the default, which for the
    // inactivity limit would be none at all.
    static const R::TTable table =
        R::Table(&TChannelSettings::Settings(),
                 {
                     R::Int("inactivetime", R::Field<&TSocketSettings::FInactiveTime>(), 0).Clamped(0, 86400),
                     // Written by each kind at its own place among its keys.
                     R::Int("port", R::Field<&TSocketSettings::FPort>(), 502).Range(1, 65535),
                 });
    return table;
}

const TSettingsTable<TChannelSettings>& TEthSettings::Settings() {
    using R = TSettingRows<TChannelSettings, TEthSettings>;
    static const R::TTable table = R::Table(
        &TSocketSettings::Settings(),
        {
            R::Text("host", R::Field<&TEthSettings::FHost>(), "localhost"),
            // A refused peer is dialled, and its failure logged, at most every 100 ms; a stored shorter
            // period (0: at once) takes that, not the default's half a minute.
            R::Int("recperiod", R::Field<&TEthSettings::FReconnectPeriod>(), 30000).Clamped(100, 86400000),
            R::Bool("ipv4", R::Field<&TEthSettings::FIPv4>(), true),
        });
    return table;
}

// ---- TSocketChannel ------------------------------------------------------------------------------

TSocketChannel::TSocketChannel() : FInBuff(InBuffSize) {}

void TSocketChannel::ClearIncomingBuffer() {
    auto guard = EnterLinkCriticalSection(FInSizeSect);
    FInSize = 0;
}

bool TSocketChannel::PokeLoopLocked() {
    if (!FLoopWake) return false;
    // Cleared by the thread before it steps the channel: whatever comes during the step asks again.
    if (!FLoopPoked.load(std::memory_order_relaxed) && !FLoopPoked.exchange(true)) {
        std::lock_guard g(FLoopWake->Lock);
        FLoopWake->Poked.push_back(this);
    }
    return true;
}

void TSocketChannel::WakeWorker() {
    std::lock_guard g(FLoopWakerLock);
    if (PokeLoopLocked()) FLoopWake->Waker->Signal();
}

void TSocketChannel::OnDataCameInternal(const std::uint8_t* data, std::size_t size) {
    AppendReceived(data, size);
    WakeWorker();
}

void TSocketChannel::AppendReceived(const std::uint8_t* data, std::size_t size) {
    auto guard = EnterLinkCriticalSection(FInSizeSect);
    try {
        if (FInSize + size <= InBuffSize) {
            std::copy_n(data, size, FInBuff.begin() + FInSize);
            FInSize += static_cast<std::uint32_t>(size);
            FLastByteTime = Now();
            FLastReceiveTime.store(FLastByteTime);
        } else if (ErrorLogDue(EthernetTexts::InputOverflow, EthernetTexts::InputOverflow,
                               RepeatErrorPeriod)) {
            // A peer that talks unasked overflows the buffer with every chunk: said once a period.
            SaveAppLog(fmt::sprintf(EthernetTexts::InputOverflow, GetShortDescription(),
                                    static_cast<int>(size), static_cast<int>(FInSize)));
        }
    } catch (const std::exception& e) {
        if (ErrorLogDue(EthernetTexts::InputException, e.what(), RepeatErrorPeriod))
            SaveAppLog(fmt::sprintf(EthernetTexts::InputException, GetShortDescription(), e.what(),
                                    static_cast<int>(size), static_cast<int>(FInSize)));
    }
}

bool TSocketChannel::DoReceive(std::uint32_t maxSize) {
    std::int64_t interval = 0, timeout = 0;
    ReadCurrSettings<TSocketSettings>([&](const TSocketSettings& s) {
        interval = s.FInterval;
        timeout = s.FTimeout;
        return 0;
    });
    auto guard = EnterLinkCriticalSection(FInSizeSect);
    const std::int64_t now = Now();
    if (FInSize > 0) {
        const std::span<const std::uint8_t> received(FInBuff.data(), FInSize);
        // An answer that tells its own length is whole when that many bytes are in, whatever pauses
        // the network put between its segments; at the time-out it is taken as far as it came. A
        // length no answer of this task can have is garbage: the line's silence ends it.
        const TChannelTask::TAnswerLengthRule rule = FTask->GetAnswerLengthRule();
        const std::size_t expected = rule ? rule(received) : 0;
        const bool framed = rule && expected <= std::min<std::size_t>(maxSize, InBuffSize);
        std::size_t length = FInSize;
        bool whole = false;
        if (framed) {
            if (expected > 0 && FInSize >= expected) {
                whole = true;
                length = expected;
            } else {
                whole = now - FSendTime.load() >= timeout;
            }
        } else {
            whole = now - FLastByteTime >= interval;
        }
        if (whole) {
            const auto answer = received.first(length);
            SaveBuffToLog(answer, false);
            // The task never gets more than it can hold; what is beyond is said and dropped.
            const std::size_t taken = std::min<std::size_t>(length, maxSize);
            if (taken < length &&
                ErrorLogDue(EthernetTexts::AnswerTooLong, EthernetTexts::AnswerTooLong, RepeatErrorPeriod))
                SaveAppLog(fmt::sprintf(EthernetTexts::AnswerTooLong, GetShortDescription(),
                                        static_cast<unsigned>(length), maxSize));
            FTask->SetRecBuff(answer.first(taken));
            // Bytes after a framed answer are unread input, which the next send drops.
            std::copy(FInBuff.data() + length, FInBuff.data() + FInSize, FInBuff.data());
            FInSize -= static_cast<std::uint32_t>(length);
        }
        return true;
    }
    if (FInactiveTime > 0 && now - FLastReceiveTime.load() > FInactiveTime) {
        if (now - FLastInActiveMsgTime >= 60000) {
            SaveAppLog(fmt::sprintf(EthernetTexts::Inactive, GetShortDescription(),
                                    static_cast<unsigned>(FInactiveTime / 1000)));
            FLastInActiveMsgTime = now;
        }
        return false;
    }
    FLastInActiveMsgTime = 0;
    return true;
}

std::int64_t TSocketChannel::ExchangeDeadline(std::int64_t now) {
    if (!FTask && GetReadQueue().GetIsEmpty() && GetWriteQueue().GetIsEmpty()) return NoDeadline;
    std::int64_t delay = 0, interval = 0, timeout = 0;
    ReadCurrSettings<TSocketSettings>([&](const TSocketSettings& s) {
        delay = s.FDelay;
        interval = s.FInterval;
        timeout = s.FTimeout;
        return 0;
    });
    // A task chosen but not sent yet, or one waiting in the queue: the send after the delay.
    if (!FTask || !FSending) return std::max(now, FLastDataCame.load() + delay);
    std::int64_t due = FSendTime.load() + timeout;
    auto guard = EnterLinkCriticalSection(FInSizeSect);
    if (FInSize > 0) {
        // The line's silence ends an answer that cannot tell its own length (as DoReceive judges);
        // the rest of one that can comes as an event.
        const TChannelTask::TAnswerLengthRule rule = FTask->GetAnswerLengthRule();
        const bool framed = rule && rule(std::span<const std::uint8_t>(FInBuff.data(), FInSize)) <=
                                        std::min<std::size_t>(FTask->GetMaxRecSize(), InBuffSize);
        if (!framed) due = std::min(due, FLastByteTime + interval);
    } else if (FInactiveTime > 0) {
        due = std::min(due, FLastReceiveTime.load() + FInactiveTime + 1);
    }
    return due;
}

void TSocketChannel::Start() {
    TChannel::Start();
    FSending = false;
    FLastReceiveTime.store(Now());
    FInactiveTime =
        1000LL * ReadCurrSettings<TSocketSettings>([](const TSocketSettings& s) { return s.FInactiveTime; });
    FLastInActiveMsgTime = 0;
    ClearIncomingBuffer();
}

void TSocketChannel::LoadSettings(const TXmlNode& node) {
    TChannel::LoadSettings(node);
    LoadConfigured(TSocketSettings::Settings(), node);
}

void TSocketChannel::SaveSettings(INode& node) {
    TChannel::SaveSettings(node);
    SaveConfigured(TSocketSettings::Settings(), node, "inactivetime", "inactivetime");
}

// ---- TEthernetChannel ----------------------------------------------------------------------------

TEthernetChannel::TEthernetChannel() : FRecvBuff(InBuffSize), FSendBuff(SendBuffSize) {
    FChannelType = ctEthernet;
    InitSettings(std::make_unique<TEthSettings>(), std::make_unique<TEthSettings>(),
                 std::make_unique<TEthSettings>());
    auto& s = static_cast<TEthSettings&>(*FConfigSettings);
    s.FHost = "localhost";
    s.FPort = 502;
    s.FIPv4 = true;
    s.FReconnectPeriod = 30000;
    s.FTimeout = 100;
    s.FInterval = 0;
    s.FDelay = 0;
    s.FInactiveTime = 0;
}

TEthernetChannel::~TEthernetChannel() {
    if (GetStarted() || FSocket >= 0) Stop();
}

void TEthernetChannel::LoadSettings(const TXmlNode& node) {
    TSocketChannel::LoadSettings(node);
    LoadConfigured(TEthSettings::Settings(), node);
    LoadConfigured(TChannelSettings::Settings(), node, "enabledisc", "enabledisc");
}

void TEthernetChannel::SaveSettings(INode& node) {
    TSocketChannel::SaveSettings(node);
    node.AppendString("type", "ethernet");
    SaveConfigured(TEthSettings::Settings(), node, "host", "host");
    SaveConfigured(TSocketSettings::Settings(), node, "port", "port");
    SaveConfigured(TEthSettings::Settings(), node, "recperiod", "ipv4");
    SaveConfigured(TChannelSettings::Settings(), node, "enabledisc", "enabledisc");
}

std::string TEthernetChannel::GetShortDescription() {
    return fmt::sprintf("%s (%s:%d)", GetName(), GetHost(), static_cast<int>(GetPort()));
}

std::string TEthernetChannel::GetShortLogInfo() {
    return GetHost() + ":" + std::to_string(GetPort());
}

void TEthernetChannel::AttachLoop(platform::TEpoll* epoll, platform::TAsyncResolver* resolver,
                                  TLoopSleep* sleep) {
    auto step = LockStep();
    FEpoll = epoll;
    FResolver = resolver;
    FLoopSleep = sleep;
}

void TEthernetChannel::Start() {
    FWasTime.store(0);
    TSocketChannel::Start();
}

void TEthernetChannel::Stop() {
    auto step = LockStep();
    CloseConnection();
    SetConnectedState(csDisconnected);
    TSocketChannel::Stop();
}

void TEthernetChannel::Activate() {
    // A released channel that is needed again connects at its next step, which the activation asks
    // for: the attempt time is cleared first.
    if (GetConnectedState() == csPending) FWasTime.store(0);
    TSocketChannel::Activate();
}

void TEthernetChannel::Disconnect() {
    auto step = LockStep();
    TSocketChannel::Disconnect();
    CloseConnection();
    SetConnectedState(csDisconnected);
}

void TEthernetChannel::CloseConnection() {
    auto step = LockStep();
    if (FResolveId != 0) {
        if (FResolver) FResolver->Cancel(FResolveId);
        FResolveId = 0;
    }
    if (FSocket >= 0) {
        // Closing takes the socket out of the epoll set as well.
        platform::CloseSocket(FSocket);
        FSocket = -1;
    }
    FConnectStarted = 0;
    FSendLength = FSendOffset = 0;
}

void TEthernetChannel::ConnectPass() {
    const std::int64_t now = Now();
    if (FConnectStarted != 0) {
        // A peer that drops the handshake would hold the attempt for the system's SYN retries (minutes):
        // it is given up after the channel's time-out and retried after the reconnect period.
        const std::int64_t timeout =
            ReadCurrSettings<TEthSettings>([](const TEthSettings& s) { return s.FTimeout; });
        const std::int64_t limit = std::max(MinConnectTime, timeout);
        if (now - FConnectStarted < limit) return;
        SaveAppLog(fmt::sprintf(EthernetTexts::ConnectError, GetShortDescription(),
                                platform::SystemErrorText(ETIMEDOUT)));
        FWasTime.store(now);
        Disconnect();
        return;
    }
    if (!GetActiveState() || GetConnectedState() == csConnected || FSocket >= 0) return;
    std::string host;
    std::uint16_t port = 0;
    bool ipv4 = true;
    std::uint32_t period = 0;
    ReadCurrSettings<TEthSettings>([&](const TEthSettings& s) {
        host = s.FHost;
        port = s.FPort;
        ipv4 = s.FIPv4;
        period = s.FReconnectPeriod;
        return 0;
    });
    std::string address;
    if (FResolveId != 0) {
        std::string error;
        const auto state = FResolver->Poll(FResolveId, address, error);
        if (state == platform::TAsyncResolver::rsPending) return;
        FResolveId = 0;
        if (state == platform::TAsyncResolver::rsFailed) {
            FWasTime.store(now);
            SaveAppLog(fmt::sprintf(EthernetTexts::ResolveError, GetShortDescription(), error));
            // A released line that cannot be dialled again goes down: its tasks end, none waits for
            // a connection until the next attempt.
            Disconnect();
            return;
        }
    } else {
        const std::int64_t was = FWasTime.load();
        if (was != 0 && now - was <= static_cast<std::int64_t>(period)) return;
        platform::TSocketAddress probe;
        if (platform::MakeSocketAddress(host, port, !ipv4, probe)) {
            address = host;
        } else {
            // Names are looked up beside the loop: a slow name server holds no other channel.
            FResolveId = FResolver->Start(host, !ipv4, ResolveDeadlineMs);
            return;
        }
    }
    platform::TSocketAddress target;
    if (!platform::MakeSocketAddress(address, port, !ipv4, target)) {
        FWasTime.store(now);
        SaveAppLog(fmt::sprintf(EthernetTexts::AddressError, GetShortDescription(),
                                platform::SystemErrorText(EINVAL)));
        Disconnect();
        return;
    }
    int error = 0;
    const int fd = platform::CreateTcpSocket(target.Family, error);
    if (fd < 0) {
        FWasTime.store(now);
        SaveAppLog(fmt::sprintf(EthernetTexts::SocketError, GetShortDescription(),
                                platform::SystemErrorText(error)));
        Disconnect();
        return;
    }
    FSocket = fd;
    FWasTime.store(now);
    switch (platform::ConnectSocket(fd, target, error)) {
        case platform::crConnected:
            SetConnectedState(csConnected);
            FLastReceiveTime.store(Now());
            SaveAppLog(fmt::sprintf(EthernetTexts::ConnectedAtOnce, GetShortDescription()));
            FEpoll->Add(fd, platform::evRead | platform::evPeerClosed);
            break;
        case platform::crInProgress:
            FConnectStarted = now;
            FEpoll->Add(fd, platform::evWrite);
            break;
        case platform::crFailed:
            SaveAppLog(fmt::sprintf(EthernetTexts::ConnectError, GetShortDescription(),
                                    platform::SystemErrorText(error)));
            // A connect the system refuses at once (no route) ends the line as a refusal reported
            // later does: a released line would otherwise keep its tasks waiting for a connection.
            Disconnect();
            break;
    }
}

void TEthernetChannel::DropConnection(const std::string& logLine) {
    SaveAppLog(logLine);
    FWasTime.store(Now());
    Disconnect();
}

void TEthernetChannel::HandleEvents(std::uint32_t events) {
    if (FSocket < 0) return;
    if (GetConnectedState() != csConnected) {
        // The outcome of a connect in progress.
        const int error = platform::GetSocketPendingError(FSocket);
        if (error != 0) {
            SaveAppLog(fmt::sprintf(EthernetTexts::ConnectEventError, GetShortDescription(),
                                    platform::SystemErrorText(error)));
            FWasTime.store(Now());
            Disconnect();
            return;
        }
        if (!(events & platform::evWrite)) return;
        FConnectStarted = 0;
        SaveAppLog(fmt::sprintf(EthernetTexts::Connected, GetShortDescription()));
        SetConnectedState(csConnected);
        FLastReceiveTime.store(Now());
        FEpoll->Modify(FSocket, platform::evRead | platform::evPeerClosed);
        return;
    }
    if ((events & platform::evWrite) && !FlushSend()) return;
    if (events & (platform::evRead | platform::evPeerClosed | platform::evHangup)) {
        for (;;) {
            int error = 0;
            const long n = platform::RecvSocket(FSocket, FRecvBuff.data(), FRecvBuff.size(), error);
            if (n > 0) {
                AppendReceived(FRecvBuff.data(), static_cast<std::size_t>(n));
                if (static_cast<std::size_t>(n) < FRecvBuff.size()) break;
                continue;
            }
            if (n == 0) {
                const bool closeEvent = events & (platform::evPeerClosed | platform::evHangup);
                DropConnection(
                    fmt::sprintf(closeEvent ? EthernetTexts::PeerClosed : EthernetTexts::PeerClosedOnRecv,
                                 GetShortDescription()));
                return;
            }
            if (error == EAGAIN) break;
            DropConnection(fmt::sprintf(EthernetTexts::RecvError, GetShortDescription(),
                                        platform::SystemErrorText(error)));
            return;
        }
    } else if (events & platform::evError) {
        DropConnection(fmt::sprintf(EthernetTexts::ReadError, GetShortDescription(),
                                    platform::SystemErrorText(platform::GetSocketPendingError(FSocket))));
    }
}

bool TEthernetChannel::FlushSend() {
    while (FSendOffset < FSendLength) {
        int error = 0;
        const long n =
            platform::SendSocket(FSocket, FSendBuff.data() + FSendOffset, FSendLength - FSendOffset, error);
        if (n < 0) {
            if (error == EAGAIN) return true;  // the rest goes when the socket has room
            DropConnection(fmt::sprintf(EthernetTexts::SendError, GetShortDescription(),
                                        platform::SystemErrorText(error)));
            return false;
        }
        FSendOffset += static_cast<std::size_t>(n);
    }
    FSendLength = FSendOffset = 0;
    FEpoll->Modify(FSocket, platform::evRead | platform::evPeerClosed);
    return true;
}

bool TEthernetChannel::DoSend() {
    const auto request = FTask->GetSendData();
    std::size_t sent = 0;
    {
        auto guard = EnterLinkCriticalSection(FInSizeSect);
        std::copy(request.begin(), request.end(), FSendBuff.begin());
        SaveBuffToLog(request, true);
        FInSize = 0;
        FLastByteTime = Now();
        int error = 0;
        const long n = platform::SendSocket(FSocket, FSendBuff.data(), request.size(), error);
        if (n < 0 && error != EAGAIN) {
            SaveAppLog(fmt::sprintf(EthernetTexts::SendError, GetShortDescription(),
                                    platform::SystemErrorText(error)));
            return false;
        }
        sent = n < 0 ? 0 : static_cast<std::size_t>(n);
    }
    if (sent < request.size()) {
        // A short write keeps the rest; it goes out as soon as the socket can take it.
        FSendLength = request.size();
        FSendOffset = sent;
        FEpoll->Modify(FSocket, platform::evRead | platform::evPeerClosed | platform::evWrite);
    }
    FSendTime.store(Now());
    return true;
}

void TSocketChannel::SendStep() {
    const std::int64_t delay =
        ReadCurrSettings<TChannelSettings>([](const TChannelSettings& s) { return s.FDelay; });
    // No delay asked (the usual case): no clock read for it.
    if (delay > 0 && Now() - FLastDataCame.load() < delay) return;
    const std::size_t size = FTask->GetSendSize();
    if (size > SendBuffSize) {
        // Too long for the send buffer: this task alone ends without an answer.
        SaveAppLog(fmt::sprintf(EthernetTexts::RequestTooLong, GetShortDescription(),
                                static_cast<unsigned>(size), static_cast<unsigned>(SendBuffSize)));
        FTask->SetRecBuff({});
        FTask->SetSendTime(1);
        FinishTask();
        return;
    }
    ClearIncomingBuffer();
    try {
        FSending = DoSend();
    } catch (const std::exception& e) {
        SaveAppLog(fmt::sprintf(ChannelTexts::ChannelError, GetShortDescription(), e.what()));
        FSending = false;
    }
    const std::int64_t sentAt = Now();
    if (FTask) FTask->SetSendTime(sentAt);
    if (!FSending && DropsOnFailedExchange()) Disconnect();
    FLastDataCame.store(sentAt);
}

void TSocketChannel::ReceiveStep() {
    if (!DoReceive(FTask->GetMaxRecSize()) && DropsOnFailedExchange()) {
        Disconnect();
        return;
    }
    const std::int64_t timeout =
        ReadCurrSettings<TChannelSettings>([](const TChannelSettings& s) { return s.FTimeout; });
    if (FTask->GetRecSize() == 0 && Now() - FSendTime.load() < timeout) return;
    if (FTask->GetRecSize() > 0) FLastDataCame.store(Now());
    FinishTask();
}

void TEthernetChannel::ProcessQueue() {
    try {
        ProcessExecuteTime();
        const TChanConnectState state = GetConnectedState();
        if (!GetActiveState()) {
            if (state == csConnected) Suspend();
            // A released channel does not age towards its inactivity limit.
            FLastReceiveTime.store(Now());
            return;
        }
        bool reconnect = false;
        CheckSettingsChange(EthernetTexts::SettingsChange, reconnect, [this] {
            FInactiveTime = 1000LL * static_cast<const TEthSettings&>(*FCurrSettings).FInactiveTime;
        });
        if (state == csDisconnected) {
            TChannel::Disconnect();
            if (reconnect) {
                // A lookup of the old name is of no use any more; the new address is tried at once.
                CloseConnection();
                FWasTime.store(0);
            }
            return;
        }
        if (reconnect) {
            Disconnect();
            return;
        }
        if (state != csConnected) return;
        // An idle line has nothing to choose (a task queued meanwhile wakes the loop again).
        if (!FTask && GetReadQueue().GetIsEmpty() && GetWriteQueue().GetIsEmpty()) return;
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

bool TEthernetChannel::SettingsChangePending() {
    if (!SettingsWrittenSinceCheck()) return false;
    ICritSection guard;
    if (!TryEnterLinkCriticalSection(FSettingsSect, guard)) return true;  // being changed just now
    return !FCurrSettings->IsSame(*FPrevSettings);
}

bool TEthernetChannel::StartQueuedTask() {
    std::unique_lock step(FStepLock, std::try_to_lock);
    // The TCP thread is at this channel, or there is no loop: the thread starts the exchange.
    if (!step.owns_lock() || !FEpoll || !FLoopSleep) return false;
    std::int64_t deadline = 0;
    try {
        // Anything but an idle connected line with its settings applied is the thread's to handle.
        if (FSocket < 0 || FSendLength != 0 || FTask || GetConnectedState() != csConnected ||
            !GetActiveState() || SettingsChangePending())
            return false;
        {
            auto locks = LockQueues();
            if (!ChooseTask()) return false;
            SendStep();
            if (!FSending) return false;  // the delay before a send is not over, or the send failed
        }
        deadline = ExchangeDeadline(Now());
    } catch (const std::exception& e) {
        SaveAppLog(fmt::sprintf(ChannelTexts::ChannelError, GetShortDescription(), e.what()));
        return false;
    }
    // Sent by the loop's own thread: the loop takes the time-out once its step is over.
    if (tLoopSleep == FLoopSleep) {
        FLoopSleep->SentHere.push_back(this);
        return true;
    }
    // The loop takes the answer's time-out at its next pass. Either it sees the flag before it
    // sleeps, or this sees the sleep it chose (the loop sets its sleep, then takes the flag; both
    // sequentially consistent).
    {
        std::lock_guard g(FLoopWakerLock);
        PokeLoopLocked();
    }
    FLoopSleep->NewExchange.store(true);
    if (FLoopSleep->Until.load() > deadline) WakeWorker();
    return true;
}

std::int64_t TEthernetChannel::NextDeadline(std::int64_t now) {
    // A release check that keeps finding work waiting is repeated every step: at the old 1 ms pace.
    std::int64_t due = std::max(now + 1, GetNextExecuteCheck());
    std::int64_t timeout = 0, period = 0;
    ReadCurrSettings<TEthSettings>([&](const TEthSettings& s) {
        timeout = s.FTimeout;
        period = s.FReconnectPeriod;
        return 0;
    });
    if (FConnectStarted != 0) due = std::min(due, FConnectStarted + std::max(MinConnectTime, timeout));
    if (FResolveId != 0) due = std::min(due, now + ResolvePollPeriod);
    const TChanConnectState state = GetConnectedState();
    if (!GetActiveState()) return state == csConnected ? now : due;  // the line is to be released
    if (state == csConnected) return std::min(due, ExchangeDeadline(now));
    // Tasks queued to a channel that is down end at its next step.
    if (state == csDisconnected && (FTask || !GetReadQueue().GetIsEmpty() || !GetWriteQueue().GetIsEmpty()))
        return now;
    if (FSocket < 0 && FResolveId == 0) {
        const std::int64_t was = FWasTime.load();
        due = std::min(due, was == 0 ? now : was + period + 1);
    }
    return due;
}

// ---- TEthernetThread -----------------------------------------------------------------------------

TEthernetThread::TEthernetThread(TResolveFunc resolve)
    : TThreadEx("TEthernetThread"),
      FEpoll(std::make_unique<platform::TEpoll>()),
      FResolver(resolve ? std::make_unique<platform::TAsyncResolver>(std::move(resolve))
                        : std::make_unique<platform::TAsyncResolver>()),
      FWaker(std::make_unique<platform::TWaker>()),
      FWakerError(FWaker->Open()) {
    FWake.Waker = FWaker.get();
}

TEthernetThread::~TEthernetThread() {
    Terminate();
    WaitFor();
    for (TSocketChannel* channel : FChannels) channel->SetLoopWake(nullptr);
    for (TEthernetChannel* client : FClients) client->AttachLoop(nullptr, nullptr, nullptr);
}

void TEthernetThread::Terminate() {
    TThreadEx::Terminate();
    if (FWakerError == 0) FWaker->Signal();
}

void TEthernetThread::AddChannel(TSocketChannel* channel) {
    FChannels.push_back(channel);
    channel->SetLoopWake(&FWake);
    if (auto* client = dynamic_cast<TEthernetChannel*>(channel)) {
        FClients.push_back(client);
        client->AttachLoop(FEpoll.get(), FResolver.get(), &FSleep);
    }
}

TSocketChannel* TEthernetThread::FindChannelBySocket(int socket) const {
    for (TSocketChannel* channel : FChannels)
        if (channel->GetSocket() == socket) return channel;
    return nullptr;
}

void TEthernetThread::Disconnect() {
    for (TEthernetChannel* client : FClients) client->Disconnect();
}

TEthernetChannel* TEthernetThread::ClientBySocket(int socket) {
    // Sockets change only at a connect (the loop's) or a close: a stale entry is found out and the
    // clients are searched once.
    if (auto it = FBySocket.find(socket); it != FBySocket.end() && it->second->FSocket == socket)
        return it->second;
    FBySocket.erase(socket);
    for (TEthernetChannel* client : FClients)
        if (client->FSocket == socket) {
            FBySocket[socket] = client;
            return client;
        }
    return nullptr;
}

void TEthernetThread::Visit(TSocketChannel* channel) {
    if (channel->FLoopPass == FPass) return;
    channel->FLoopPass = FPass;
    channel->FLoopEvents = 0;
    FVisits.push_back(channel);
}

void TEthernetThread::Schedule(TSocketChannel* channel, std::int64_t due) {
    channel->FLoopDue = due;
    // One live timer a channel: a later time waits for the one queued and is queued again when that
    // fires, so a line that exchanges all the time does not pile up a timer for every exchange (nor
    // wake the loop at each of them).
    if (due < channel->FLoopQueuedAt) {
        channel->FLoopQueuedAt = due;
        FTimers.push({due, channel});
    }
}

void TEthernetThread::ScheduleNextStep(TSocketChannel* channel, std::int64_t from, std::int64_t now) {
    Schedule(channel, std::min(from + MaxLoopSleep, channel->NextDeadline(now)));
}

void TEthernetThread::Step(TSocketChannel* channel, std::int64_t now) {
    {
        // Before the step lock, so a task ended in this step wakes the processing thread after the
        // lock is let go: the device's next task then finds the line free and is sent on the spot.
        // The device of an answer taken here is stepped here once the lock is let go, where it can
        // be, which spares the processing thread's wake and the hand-back.
        const TChannel::TDeferredFinishedWake wake(channel);
        auto step = channel->LockStep();
        FSteps.fetch_add(1, std::memory_order_relaxed);
        auto* client = ExactOrDynamicCast<TEthernetChannel>(channel);
        if (client && channel->FLoopEvents) client->HandleEvents(channel->FLoopEvents);
        channel->FLoopEvents = 0;
        channel->ProcessQueue();
        // Dialled after the step: the outcome of a connect comes as an event of a later visit.
        if (client) client->ConnectPass();
        ScheduleNextStep(channel, now, NowAsSignedInt64());
    }
    ScheduleSentHere();
}

void TEthernetThread::ScheduleSentHere() {
    if (FSleep.SentHere.empty()) return;
    const std::int64_t now = NowAsSignedInt64();
    // A step of the line now would find nothing come yet and only take its next step time.
    for (TSocketChannel* channel : FSleep.SentHere) {
        auto step = channel->LockStep();
        ScheduleNextStep(channel, now, now);
    }
    FSleep.SentHere.clear();
}

void TEthernetThread::Execute() {
    SaveAppLog(EthernetTexts::ThreadStart);
    if (!FEpoll->IsValid())
        throw Exception(std::string(EthernetTexts::ThreadError) +
                        platform::SystemErrorText(FEpoll->GetLastError()));
    if (FWakerError != 0)
        throw Exception(std::string(EthernetTexts::ThreadError) + platform::SystemErrorText(FWakerError));
    // Edge-triggered: every signal is reported once, so the waker is never read back (one call fewer
    // per wake; its count cannot fill up in the life of a process).
    if (!FEpoll->Add(FWaker->GetHandle(), platform::evRead | platform::evEdge))
        throw Exception(std::string(EthernetTexts::ThreadError) +
                        platform::SystemErrorText(FEpoll->GetLastError()));
    std::vector<platform::TEpoll::TEvent> events;
    tLoopSleep = &FSleep;
    const TScopeGuard leaveLoop([] { tLoopSleep = nullptr; });
    // A channel is stepped when something came for it (a socket event, a queued task, a setting or
    // state change told through its wake) or its own next step time has come; a thousand idle lines
    // cost nothing between their deadlines. Every line is dialled first; a step always follows a wait.
    try {
        for (TSocketChannel* channel : FChannels) {
            channel->FLoopDue = channel->FLoopQueuedAt = NoDeadline;
            auto step = channel->LockStep();
            if (auto* client = dynamic_cast<TEthernetChannel*>(channel)) client->ConnectPass();
            const std::int64_t now = NowAsSignedInt64();
            ScheduleNextStep(channel, now, now);
        }
        while (!GetTerminated()) {
            // Sleeps until a socket event, a channel's news or the nearest step time; a request sent
            // on a queuing thread meanwhile has its time-out taken at once.
            ScheduleSentHere();
            {
                const std::int64_t now = NowAsSignedInt64();
                const std::int64_t due =
                    std::min(now + MaxLoopSleep, FTimers.empty() ? NoDeadline : FTimers.top().At);
                FSleep.Until.store(due);
                if (!FSleep.NewExchange.exchange(false)) {
                    FEpoll->Wait(events, static_cast<int>(std::max<std::int64_t>(0, due - now)));
                    FWakeUps.fetch_add(1, std::memory_order_relaxed);
                }
            }
            ++FPass;
            FVisits.clear();
            for (const auto& e : events) {
                if (e.Fd == FWaker->GetHandle()) continue;
                // Only the clients' sockets are in the set (a server's belong to its own loop).
                if (TEthernetChannel* client = ClientBySocket(e.Fd)) {
                    Visit(client);
                    client->FLoopEvents |= e.Events;
                }
            }
            events.clear();
            FTaken.clear();
            {
                std::lock_guard g(FWake.Lock);
                FTaken.swap(FWake.Poked);
            }
            for (TSocketChannel* channel : FTaken) {
                channel->FLoopPoked.store(false);
                Visit(channel);
            }
            const std::int64_t now = NowAsSignedInt64();
            while (!FTimers.empty() && FTimers.top().At <= now) {
                const TTimer timer = FTimers.top();
                FTimers.pop();
                TSocketChannel* channel = timer.Channel;
                if (channel->FLoopQueuedAt != timer.At) continue;  // stale: an earlier one was queued since
                channel->FLoopQueuedAt = NoDeadline;
                if (channel->FLoopDue <= now) {
                    channel->FLoopDue = NoDeadline;
                    Visit(channel);
                } else {
                    Schedule(channel, channel->FLoopDue);
                }
            }
            for (TSocketChannel* channel : FVisits) {
                if (GetTerminated()) break;
                Step(channel, now);
            }
        }
    } catch (const std::exception& e) {
        SaveAppLog(std::string(EthernetTexts::ThreadError) + e.what());
        Disconnect();
        throw;
    }
    Disconnect();
    SaveAppLog(EthernetTexts::ThreadStop);
}

}  // namespace orvik
