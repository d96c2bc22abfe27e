/*
 * Runs SNMP exchanges one at a time over UDP on the channel's own thread. ProcessQueue brings the
 * line up, QueueStep picks a task, and DoSend completes the block's query and lends it to the
 * client object, whose SendRequest drives the session until it is done or fails. A false from
 * DoSend makes QueueStep disconnect, which frees the client so that the loop can build another.
 * The channel and its clients share one stop waker: Stop signals it to cut short a pacing sleep or
 * a wait for a reply, and Start clears it before the thread runs.
 */
#include "channels/SNMPChannel.h"

#include <openssl/rand.h>

#include <fmt/printf.h>

#include <cerrno>
#include <charconv>

#include "channels/ChannelsList.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/Exceptions.h"
#include "foundation/Logs.h"

namespace orvik {

namespace {
std::int64_t TickMs() {
    return NowAsSignedInt64();
}
}  // namespace

// ---- the client object ----

TSNMPSend::TSNMPSend(const platform::TWaker* stop) : FStop(stop) {
    // Drawn anew for each client object, so a client made after a failure does not carry on from
    // the previous one's starting values.
    std::uint32_t seed = 0;
    std::uint64_t salt = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof(seed));
    RAND_bytes(reinterpret_cast<unsigned char*>(&salt), sizeof(salt));
    FSession.Seed(seed, salt);
}

// Waits out the pacer's gap, then sends. The bytes and time are recorded after a successful send,
// so the log shows the last datagram that really went out.
bool TSNMPSend::Send(const std::vector<std::uint8_t>& bytes) {
    if (const std::int64_t wait = FPacer.WaitBefore(TickMs()); wait > 0) {
        if (platform::TUdpClient::Sleep(static_cast<int>(wait), FStop)) {
            FLastError = ECANCELED;
            return false;
        }
    }
    FLastError = FSocket.Send(bytes);
    if (FLastError != 0) return false;
    // At 250 bytes a second, a 25-byte datagram holds the next one back by 25 * 1000 / 250 = 100
    // ms.
    FPacer.Sent(TickMs(), bytes.size());
    FSendBuffer = bytes;
    FSendTime = TDateTime::Now();
    return true;
}

// Begin gives the first step; each ssSend step sends Request() and waits, and TakeReply decides
// the next step. False with a last error of 0 means that the query or reply was not set, or that
// an answer came but gave no result; DoSend relies on that difference.
bool TSNMPSend::SendRequest() {
    FLastError = 0;
    FSendBuffer.clear();
    FRecvBuffer.clear();
    if (!FQuery || !FReply) return false;
    FReply->Clear();
    if (!FSocket.IsOpen()) {
        std::uint16_t port = 0;
        const auto [ptr, ec] =
            std::from_chars(FTargetPort.data(), FTargetPort.data() + FTargetPort.size(), port);
        std::string error;
        // Port text such as "70000" does not fit 16 bits, so it gives EINVAL and the socket is not
        // opened.
        FLastError = ec != std::errc() ? EINVAL : FSocket.Open(FTargetHost, port, error);
        if (FLastError != 0) return false;
    }
    TSNMPSession::TStep step = FSession.Begin(*FQuery, TickMs());
    std::vector<std::uint8_t> datagram;
    while (step == TSNMPSession::ssSend) {
        // The deadline below is taken after Send returns, so pacing does not eat into the reply
        // time and each datagram of an exchange gets a full FTimeout.
        if (!Send(FSession.Request())) return false;
        // Datagrams that answer something else do not restart the time-out.
        const auto deadline = TickMs() + FTimeout;
        do {
            // An ignored datagram 2000 ms into a 5000 ms wait leaves 3000; past the deadline the
            // value is held at 0, not negative.
            const std::int64_t left = deadline - TickMs();
            int error = 0;
            switch (FSocket.Receive(datagram, static_cast<int>(left > 0 ? left : 0), FStop, error)) {
                case platform::TUdpClient::wrData:
                    break;
                case platform::TUdpClient::wrTimeout:
                    FLastError = ETIMEDOUT;
                    return false;
                case platform::TUdpClient::wrStopped:
                    FLastError = ECANCELED;
                    return false;
                case platform::TUdpClient::wrError:
                    // An error without a code becomes EIO, because DoSend takes a last error of 0
                    // as an answered exchange.
                    FLastError = error ? error : EIO;
                    return false;
            }
            // Kept before the session judges it, so a datagram that does not decode can still be
            // logged.
            FRecvBuffer = datagram;
            FRecvTime = TDateTime::Now();
            step = FSession.TakeReply(datagram, *FReply, TickMs());
        } while (step == TSNMPSession::ssIgnore);
    }
    return step == TSNMPSession::ssDone;
}

// ---- the channel ----

TSNMPChannel::TSNMPChannel() {
    FChannelType = ctSNMP;
    InitSettings(std::make_unique<TSNMPSettings>(), std::make_unique<TSNMPSettings>(),
                 std::make_unique<TSNMPSettings>());
    // These hold for a channel built in code; loading an element that lacks the keys puts the
    // settings table's defaults in their place.
    FConfigSettings->FTimeout = 5000;
    FConfigSettings->FInterval = 0;
    FConfigSettings->FDelay = 0;
    // Without the handle a stop still ends the wait, only after the time-out.
    FStopWaker.Open();
}

TSNMPChannel::~TSNMPChannel() {
    // The thread uses the client and the waker, so it has to end here, before the members are
    // destroyed.
    if (GetStarted() || HasChannelThread()) Stop();
}

const TSettingsTable<TChannel>& TSNMPChannel::Settings() {
    using R = TSettingRows<TChannel, TSNMPChannel>;
    namespace K = SNMPKeys;
    static const R::TTable table =
        R::Table(&TChannel::Settings(),
                 {
                     R::Text(K::Host, R::Field<&TSNMPChannel::FHost>(), "localhost"),
                     R::Int(K::Port, R::Field<&TSNMPChannel::FPort>(), 161).Range(0, 65535),
                     R::Text(K::ReadCommunity, R::Field<&TSNMPChannel::FReadCommunity>(), "korvan"),
                     R::Text(K::WriteCommunity, R::Field<&TSNMPChannel::FWriteCommunity>(), "tesmold"),
                     R::Int(K::AtrLevel, R::Field<&TSNMPChannel::FAtrLevel>(), 0),
                     R::Int(K::AtrType, R::Field<&TSNMPChannel::FAtrType>(), 0),
                     R::Int(K::PrivType, R::Field<&TSNMPChannel::FPrivacyType>(), 0),
                     R::Int(K::Version, R::Field<&TSNMPChannel::FVersion>(), 0),
                     R::Text(K::User, R::Field<&TSNMPChannel::FUser>()),
                     R::Secret(K::EncPassword, R::Field<&TSNMPChannel::FPassword>()).KeepsHeld(),
                     R::Secret(K::EncCryptPassword, R::Field<&TSNMPChannel::FCryptPassword>()).KeepsHeld(),
                 });
    return table;
}

void TSNMPChannel::LoadPlainPasswords(const TXmlNode& node) {
    FPassword = GetAttributeValue(node, SNMPKeys::Password, "");
    FCryptPassword = GetAttributeValue(node, SNMPKeys::CryptPassword, "");
}

void TSNMPChannel::LoadSettings(const TXmlNode& node) {
    TChannel::LoadSettings(node);
    // Plain passwords go first: an absent plain key yields an empty string, which after the table
    // would blank a password just deciphered.
    LoadPlainPasswords(node);
    Settings().Load(this, node);
}

void TSNMPChannel::SaveSettings(INode& node) {
    TChannel::SaveSettings(node);
    node.AppendString("type", ChannelKeys::SNMP);
    Settings().Save(this, node);
}

std::string TSNMPChannel::GetShortDescription() {
    return fmt::sprintf("%s (%s:%d)", GetName(), FHost, static_cast<int>(FPort));
}

std::string TSNMPChannel::GetShortLogInfo() {
    return FHost + ":" + std::to_string(FPort);
}

// Makes the client object and sends nothing, as the socket opens with the first request. The
// connected state therefore means that a client is ready, not that the agent answers.
bool TSNMPChannel::Connect() {
    if (FSNMPSend) return true;
    try {
        auto send = std::make_unique<TSNMPSend>(&FStopWaker);
        send->FTargetHost = FHost;
        send->FTargetPort = std::to_string(FPort);
        const auto [timeout, interval] = ReadCurrSettings<TChannelSettings>(
            [](const TChannelSettings& s) { return std::pair(s.FTimeout, s.FInterval); });
        send->FTimeout = timeout;
        // The interval counts milliseconds per byte: 4 gives 1000 / 4 = 250 bytes a second. Zero
        // skips the division and means no limit to the pacer.
        send->SetMaxBandwidth(interval != 0 ? 1000 / interval : 0);
        FSNMPSend = std::move(send);
        FClientsMade.fetch_add(1);
        SetConnectedState(csConnected);
        return true;
    } catch (const std::exception& e) {
        SaveAppLog(fmt::sprintf(ChannelTexts::ChannelException, GetShortDescription(), e.what()));
        FSNMPSend.reset();
        SetConnectedState(csDisconnected);
        return false;
    }
}

void TSNMPChannel::Disconnect() {
    FSNMPSend.reset();
    SetConnectedState(csDisconnected);
    TChannel::Disconnect();
}

// False asks for a new client object; true means that the exchange ended, which does not promise a
// value in the reply.
bool TSNMPChannel::DoSend() {
    auto* block = dynamic_cast<TSNMPBlock*>(FTask ? FTask->GetData() : nullptr);
    if (!block || !FSNMPSend) throw Exception(SNMPTexts::NotSNMPBlock);
    TSNMPRec& query = block->FQuery;
    // Copied at every send, so a changed password or community reaches the next request on the
    // same client.
    query.FVersion = FVersion;
    query.FFlags = static_cast<TV3Flags>(FAtrLevel);
    query.FAuthMode = static_cast<TV3Auth>(FAtrType);
    query.FPrivMode = static_cast<TV3Priv>(FPrivacyType);
    query.FUserName = FUser;
    query.FPassword = FPassword;
    query.FPrivPassword = FCryptPassword;
    query.FFlagReportable = true;
    if (block->FWriteable) {
        query.FPDUType = SNMPPDU::SetRequest;
        query.FCommunity = FWriteCommunity;
    } else {
        query.FPDUType = SNMPPDU::GetRequest;
        query.FCommunity = FReadCommunity;
    }
    // The client holds bare pointers into the block, so the block must outlive the exchange.
    FSNMPSend->FQuery = &query;
    FSNMPSend->FReply = &block->FReply;
    const bool ok = FSNMPSend->SendRequest();
    // Logged before the result is judged, so a request that timed out still appears.
    SaveBuffToLog(FSNMPSend->GetSendBuffer(), true, FSNMPSend->GetSendTime());
    // A socket failure or time-out: the loop makes a new client object. A reply that would not
    // decode still ends the exchange.
    if (!ok && FSNMPSend->GetLastError() != 0) return false;
    SaveBuffToLog(FSNMPSend->GetRecvBuffer(), false, FSNMPSend->GetRecvTime());
    // The raw reply in the task too: a probe of the reserve channel goes by what came.
    if (ok) FTask->SetRecBuff(FSNMPSend->GetRecvBuffer());
    return true;
}

bool TSNMPChannel::QueueStep() {
    TChannelTask* task = nullptr;
    {
        auto locks = LockQueues();
        if (!ChooseTask()) return false;
        const std::uint32_t delay =
            ReadCurrSettings<TChannelSettings>([](const TChannelSettings& s) { return s.FDelay; });
        // FLastDataCame is stamped at the end of the previous exchange, failed or not: with a
        // delay of 10 and a difference of 4, the step returns false and the loop waits.
        if (Now() - FLastDataCame.load() < static_cast<std::int64_t>(delay)) return false;
        task = FTask;
    }
    // The exchange runs without the queue locks: devices queue their tasks meanwhile, so the
    // processing thread, which steps every device, never waits out a silent agent's time-out. The
    // task stays this thread's current one, so nobody else takes it.
    try {
        ClearIncomingBuffer();
        const bool sent = DoSend();
        {
            // The send time is set before FinishTask, so whoever sees the task finished finds it
            // there. FTask may have changed while the locks were free, hence the comparison.
            auto locks = LockQueues();
            task->SetSendTime(Now());
            if (FTask == task) FinishTask();
        }
        if (!sent) Disconnect();
    } catch (const std::exception& e) {
        SaveAppLog(fmt::sprintf(ChannelTexts::ChannelError, GetShortDescription(), e.what()));
        Disconnect();
    }
    FLastDataCame.store(Now());
    return true;
}

void TSNMPChannel::ProcessQueue() {
    RunChannelThread([this] {
        while (!Terminated()) {
            bool reconnect = false;
            CheckSettingsChange(SNMPTexts::SettingsChange, reconnect);
            if (!OpenLine(reconnect)) continue;
            if (!QueueStep()) WaitStop(1);
        }
    });
}

void TSNMPChannel::Start() {
    if (HasChannelThread()) Stop();
    TChannel::Start();
    // A stop of the previous run must not end this run's first request.
    if (FStopWaker.GetHandle() >= 0) FStopWaker.Clear();
    // Started after the waker is cleared; clearing it with the thread running could wipe out a
    // stop meant for this run.
    StartChannelThread();
}

void TSNMPChannel::Stop() {
    // Ends a wait for a reply at once, whichever client object is waiting.
    if (HasChannelThread() && FStopWaker.GetHandle() >= 0) FStopWaker.Signal();
    // The signal must come before this, or a pending reply would be waited out, and the client is
    // freed after it, because the thread uses the client without a lock.
    StopChannelThread();
    FSNMPSend.reset();
    SetConnectedState(csDisconnected);
    TChannel::Stop();
}

void RegisterSNMPChannel() {
    RegisterChannelKind(ChannelKeys::SNMP,
                        [] { return std::unique_ptr<TChannel>(std::make_unique<TSNMPChannel>()); });
}

}  // namespace orvik
