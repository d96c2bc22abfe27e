#pragma once
// TCP client channels and the one thread that serves every TCP channel of a run: connects that are
// missing, socket events from one epoll set, each channel's exchange step.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

#include "channels/Channel.h"

namespace orvik {

// A fixed-size byte buffer left uninitialised: a channel's 64 KiB buffers are mostly never written,
// so their pages stay out of the resident set of a configuration with many channels.
class TRawBuffer {
public:
    explicit TRawBuffer(std::size_t size)
        : FData(std::make_unique_for_overwrite<std::uint8_t[]>(size)), FSize(size) {}
    std::uint8_t* data() { return FData.get(); }
    const std::uint8_t* data() const { return FData.get(); }
    std::size_t size() const { return FSize; }
    std::uint8_t* begin() { return FData.get(); }

private:
    std::unique_ptr<std::uint8_t[]> FData;
    std::size_t FSize;
};

namespace platform {
class TEpoll;
class TAsyncResolver;
class TWaker;
}  // namespace platform

class TSocketChannel;

// How a channel tells the TCP thread, from any thread, that it has something new: the channel joins
// the list the thread takes at its next pass, and the signal wakes the thread's wait.
struct TLoopWake {
    platform::TWaker* Waker = nullptr;
    std::mutex Lock;  // a leaf; guards Poked
    std::vector<TSocketChannel*> Poked;
};

namespace EthernetTexts {
inline constexpr const char* ThreadStart = "Запуск потока управления TCP каналами";
inline constexpr const char* ThreadStop = "Останов потока управления TCP каналами";
inline constexpr const char* ThreadError = "Ошибка в потоке управления TCP каналами: ";
inline constexpr const char* SettingsChange = "Смена настроек в канале \"%s\"";
inline constexpr const char* ResolveError = "Ошибка при получении IP адреса по каналу \"%s\": %s";
inline constexpr const char* AddressError = "Ошибка расшифровки IP адреса по каналу \"%s\": %s";
inline constexpr const char* SocketError = "Ошибка при создании сокета по каналу \"%s\": %s";
inline constexpr const char* ConnectError = "Ошибка при установке соединения по каналу \"%s\": %s";
inline constexpr const char* ConnectEventError =
    "Ошибка при установке соединения по каналу \"%s\": %s (EhternetWndProc)";
inline constexpr const char* ConnectedAtOnce = "Соединение \"%s\" успешно установлено";
inline constexpr const char* Connected = "Соединение по каналу \"%s\" успешно установлено";
inline constexpr const char* ReadError = "Ошибка операции чтения по каналу \"%s\": %s";
inline constexpr const char* RecvError = "Ошибка вызова функции WSARecv, канал \"%s\": %s";
inline constexpr const char* PeerClosedOnRecv = "Разрыв соединения с сервером по каналу \"%s\" (WSARecv)";
inline constexpr const char* PeerClosed = "Разрыв соединения с сервером по каналу \"%s\"";
inline constexpr const char* SendError = "Ошибка при отправке запроса по каналу \"%s\": %s";
inline constexpr const char* InputOverflow =
    "Количество байт в канале %s превышает размер приемного буфера. Принятых байт = %d, байт в буфере = %d";
inline constexpr const char* InputException =
    "Исключение в канале %s: %s. Принятых байт = %d, байт в буфере = %d";
inline constexpr const char* Inactive = "Превышено время неактивности для канала \"%s\", более %u секунд.";
inline constexpr const char* RequestTooLong =
    "Запрос по каналу \"%s\" длиной %u байт превышает размер буфера отправки (%u байт) и не отправлен";
inline constexpr const char* AnswerTooLong =
    "Ответ по каналу \"%s\" длиной %u байт превышает наибольший размер ответа (%u байт), лишние байты "
    "отброшены";
}  // namespace EthernetTexts

class TSocketSettings : public TChannelSettings {
public:
    static const TSettingsTable<TChannelSettings>& Settings();
    const TSettingsTable<TChannelSettings>& GetSettingsTable() const override { return Settings(); }

    std::uint16_t FPort = 0;
    std::uint32_t FInactiveTime = 0;  // seconds; 0: no limit

protected:
    // A new port asks for a new connection.
    bool ReopensLine(std::string_view key) const override { return key == "port"; }
};

class TEthSettings : public TSocketSettings {
public:
    static const TSettingsTable<TChannelSettings>& Settings();
    const TSettingsTable<TChannelSettings>& GetSettingsTable() const override { return Settings(); }

    std::string FHost;
    std::uint32_t FReconnectPeriod = 30000;  // ms between connection attempts
    bool FIPv4 = true;

protected:
    // A new host, port or address family asks for a new connection; other changes do not.
    bool ReopensLine(std::string_view key) const override {
        return TSocketSettings::ReopensLine(key) || key == "host" || key == "ipv4";
    }
};

// Base of both TCP kinds: a 64 KiB input buffer filled by whoever receives, the end-of-answer rule on
// it, and the inactivity limit.
class TSocketChannel : public TChannel {
public:
    static constexpr std::size_t InBuffSize = 65536;

    TSocketChannel();

    void ClearIncomingBuffer() override;
    bool DoReceive(std::uint32_t maxSize) override;
    bool SetConnectionSetting() override { return true; }
    // Appends received bytes (any thread) and wakes the TCP thread; a chunk that does not fit is
    // dropped with a log line.
    void OnDataCameInternal(const std::uint8_t* data, std::size_t size);

    std::uint32_t GetInactiveTime() { return GetSetting<&TSocketSettings::FInactiveTime>(); }
    void SetInactiveTime(std::uint32_t seconds) { SetSetting<&TSocketSettings::FInactiveTime>(seconds); }
    std::int64_t GetLastReceiveTime() const { return FLastReceiveTime.load(); }
    void SetLastReceiveTime(std::int64_t value) { FLastReceiveTime.store(value); }

    void Start() override;
    void LoadSettings(const TXmlNode& node) override;
    void SaveSettings(INode& node) override;

    virtual int GetSocket() const = 0;
    virtual void SetSocket(int socket) = 0;

    // The TCP thread's wake-up, given when the channel has something new for it (null: none).
    void SetLoopWake(TLoopWake* wake) {
        std::lock_guard g(FLoopWakerLock);
        FLoopWake = wake;
        FLoopPoked.store(false);
    }
    // The channel's step, held by the TCP thread around its work on the channel; a kind whose
    // requests may also go out on a queuing thread has one.
    virtual std::unique_lock<std::recursive_mutex> LockStep() { return {}; }
    // The latest tick (ms) at which the TCP thread must run this channel's step again, events aside;
    // the thread sleeps until the nearest one. A kind that cannot tell keeps the thread's 1 ms pace.
    virtual std::int64_t NextDeadline(std::int64_t now) { return now + 1; }

    // The longest request a socket channel copies for sending.
    static constexpr std::size_t SendBuffSize = 32768;

protected:
    void WakeWorker() override;
    // Puts the channel on the TCP thread's list for its next pass without waking it; the caller holds
    // FLoopWakerLock. False without a thread.
    bool PokeLoopLocked();
    // The bytes go to the input buffer without waking the TCP thread (the thread's own receive).
    void AppendReceived(const std::uint8_t* data, std::size_t size);
    // When the step of a connected channel is due for the exchange in hand: the end of the delay
    // before a send, the end of an answer by the line's silence, the answer time-out, the inactivity
    // limit; none (the largest tick) with no task queued. The channel's thread only.
    std::int64_t ExchangeDeadline(std::int64_t now);
    // The exchange of the current task, with the queues locked: the request after the delay (one
    // over the send copy ends its task empty, never cut short), then the answer until it is whole or
    // the time-out passes.
    void SendStep();
    void ReceiveStep();
    // Whether a failed send or receive drops the connection (a client's line), or leaves the
    // connection to the kind's own checks (a server's clients).
    virtual bool DropsOnFailedExchange() const { return true; }

    std::int64_t FInactiveTime = 0;  // ms, fixed at start and at each applied settings change
    std::uint32_t FInSize = 0;
    TCriticalSection FInSizeSect;  // FInBuff, FInSize, FLastByteTime
    TRawBuffer FInBuff;
    std::int64_t FLastByteTime = 0;
    std::atomic<std::int64_t> FLastReceiveTime{0};
    std::int64_t FLastInActiveMsgTime = 0;
    // Signalled under the lock, so the thread may free the waker once it has taken it back.
    std::mutex FLoopWakerLock;  // taken before the wake's own lock only
    TLoopWake* FLoopWake = nullptr;

private:
    friend class TEthernetThread;
    // The TCP thread's own marks: on its list already, the time of its next step, the time of its
    // one live timer (a timer of another time is stale), the pass that visits it and the socket
    // events it brings.
    std::atomic<bool> FLoopPoked{false};
    std::int64_t FLoopDue = 0;
    std::int64_t FLoopQueuedAt = 0;
    std::uint64_t FLoopPass = 0;
    std::uint32_t FLoopEvents = 0;
};

// The TCP thread's sleep as a thread that sends on its behalf sees it: the loop may have chosen how
// long to sleep before that request went, and must still wake by its answer's time-out.
struct TLoopSleep {
    std::atomic<std::int64_t> Until{0};    // the tick the loop sleeps until, set before each sleep
    std::atomic<bool> NewExchange{false};  // an exchange started elsewhere since the loop last looked
    // Lines whose request went out on the loop's own thread (a device it stepped sent it): the loop
    // takes their time-outs when its step ends, with no pass of their own. The loop's thread only.
    std::vector<TSocketChannel*> SentHere;
};

class TEthernetChannel : public TSocketChannel {
public:
    TEthernetChannel();
    ~TEthernetChannel() override;

    std::unique_ptr<TUniqueObject> CreateUnique() const override {
        return std::make_unique<TEthernetChannel>();
    }
    void LoadSettings(const TXmlNode& node) override;
    void SaveSettings(INode& node) override;

    std::string GetHost() { return GetSetting<&TEthSettings::FHost>(); }
    void SetHost(const std::string& value) { SetSetting<&TEthSettings::FHost>(value); }
    std::uint16_t GetPort() { return GetSetting<&TSocketSettings::FPort>(); }
    void SetPort(std::uint16_t value) { SetSetting<&TSocketSettings::FPort>(value); }
    bool GetIPv4() { return GetSetting<&TEthSettings::FIPv4>(); }
    void SetIPv4(bool value) { SetSetting<&TEthSettings::FIPv4>(value); }
    std::uint32_t GetReconnectPeriod() { return GetSetting<&TEthSettings::FReconnectPeriod>(); }
    void SetReconnectPeriod(std::uint32_t value) { SetSetting<&TEthSettings::FReconnectPeriod>(value); }
    std::int64_t GetLastConnectionTime() const { return FWasTime.load(); }
    void SetLastConnectionTime(std::int64_t value) { FWasTime.store(value); }

    int GetSocket() const override { return FSocket; }
    void SetSocket(int socket) override { FSocket = socket; }

    // Start and stop with the TCP thread stopped (it owns the socket while it runs).
    void Start() override;
    void Stop() override;
    void Activate() override;
    void Disconnect() override;
    void CloseConnection() override;
    bool Connect() override { return true; }  // the TCP thread's connect pass connects
    bool DoSend() override;
    std::string GetShortDescription() override;
    std::string GetShortLogInfo() override;
    std::string GetChannelTypeString() const override { return "TCP client"; }
    void ProcessQueue() override;
    std::int64_t NextDeadline(std::int64_t now) override;

protected:
    // An idle connected line sends the request on the queuing thread: the TCP thread then wakes once
    // per exchange, for the answer, instead of also being woken to send.
    bool StartQueuedTask() override;

private:
    friend class TEthernetThread;
    // Before the TCP thread starts and after it ended.
    void AttachLoop(platform::TEpoll* epoll, platform::TAsyncResolver* resolver, TLoopSleep* sleep);
    // Also taken by a queuing thread that sends; it only tries, so a device step never waits for it.
    std::unique_lock<std::recursive_mutex> LockStep() override { return std::unique_lock(FStepLock); }
    bool SettingsChangePending();
    void ConnectPass();
    void HandleEvents(std::uint32_t events);
    void DropConnection(const std::string& logLine);
    bool FlushSend();

    std::recursive_mutex FStepLock;
    std::atomic<std::int64_t> FWasTime{0};
    std::atomic<int> FSocket{-1};  // the loop matches events to channels by it without the step
    TRawBuffer FRecvBuff;
    TRawBuffer FSendBuff;
    std::size_t FSendLength = 0;  // bytes of the request in FSendBuff
    std::size_t FSendOffset = 0;  // bytes of it already handed to the socket
    std::uint64_t FResolveId = 0;
    std::int64_t FConnectStarted = 0;               // tick of the connect in progress; 0 when none
    platform::TEpoll* FEpoll = nullptr;             // the TCP thread's
    platform::TAsyncResolver* FResolver = nullptr;  // the TCP thread's
    TLoopSleep* FLoopSleep = nullptr;               // the TCP thread's
};

// The one thread of all TCP channels of a run.
class TEthernetThread : public TThreadEx {
public:
    // resolve: the host-name lookup (tests stand in a slow or failing one); empty: the system's.
    using TResolveFunc = std::function<std::string(const std::string& host, bool ipv6, std::string& error)>;
    explicit TEthernetThread(TResolveFunc resolve = {});
    ~TEthernetThread() override;

    // Before Start: the channels the thread serves (not owned).
    void AddChannel(TSocketChannel* channel);
    TSocketChannel* FindChannelBySocket(int socket) const;
    // Asks the loop to end and wakes it (hides the base's, which does not wake).
    void Terminate();
    // Returns from the wait for events so far (tests: an idle loop sleeps).
    std::uint64_t GetWakeUps() const { return FWakeUps.load(); }
    // Channel steps taken so far (tests: a channel with nothing due is not stepped).
    std::uint64_t GetSteps() const { return FSteps.load(); }

protected:
    void Execute() override;

private:
    void Disconnect();
    // The channel joins this pass's visits (once, whatever brought it).
    void Visit(TSocketChannel* channel);
    // One visit, under the channel's step taken once: the socket events it brought, its step, the
    // connect pass of a client, and the tick of its next step.
    void Step(TSocketChannel* channel, std::int64_t now);
    void Schedule(TSocketChannel* channel, std::int64_t due);
    // A line's next step: its own next deadline as of now, and at the latest a loop's longest sleep
    // after from.
    void ScheduleNextStep(TSocketChannel* channel, std::int64_t from, std::int64_t now);
    // The next step of each line in FSleep.SentHere: its answer's time-out, as its own step would.
    void ScheduleSentHere();
    // The client whose socket an event names; null when none has it any more.
    TEthernetChannel* ClientBySocket(int socket);

    std::vector<TSocketChannel*> FChannels;
    std::vector<TEthernetChannel*> FClients;  // the client kinds of FChannels, looked up once
    std::unique_ptr<platform::TEpoll> FEpoll;
    std::unique_ptr<platform::TAsyncResolver> FResolver;
    std::unique_ptr<platform::TWaker> FWaker;
    int FWakerError = 0;  // of opening it
    std::atomic<std::uint64_t> FWakeUps{0};
    std::atomic<std::uint64_t> FSteps{0};
    TLoopSleep FSleep;
    TLoopWake FWake;
    // The loop's own: the channels of this pass, the channels' step times (earliest first), the
    // clients by socket as last seen.
    std::uint64_t FPass = 0;
    std::vector<TSocketChannel*> FVisits;
    std::vector<TSocketChannel*> FTaken;
    struct TTimer {
        std::int64_t At;
        TSocketChannel* Channel;
        bool operator>(const TTimer& other) const { return At > other.At; }
    };
    std::priority_queue<TTimer, std::vector<TTimer>, std::greater<>> FTimers;
    std::unordered_map<int, TEthernetChannel*> FBySocket;
};

}  // namespace orvik
