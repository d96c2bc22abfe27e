#pragma once
// The SNMP channel: one agent (host and UDP port) with the version, communities and SNMPv3
// security that go with it; its own thread runs each request and reply through the SNMP client
// object and logs the raw datagrams.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "channels/Channel.h"
#include "channels/EthernetChannel.h"
#include "channels/SNMPCodec.h"
#include "core/Blocks.h"
#include "platform/LocalSocket.h"
#include "platform/UdpClient.h"

namespace orvik {

namespace SNMPTexts {
inline constexpr const char* SettingsChange = "Смена настроек в канале %s";
inline constexpr const char* NotSNMPBlock = "Задача канала SNMP без блока SNMP";
}  // namespace SNMPTexts

// The keys of an SNMP channel element.
namespace SNMPKeys {
inline constexpr const char* Host = "host";
inline constexpr const char* Port = "port";
inline constexpr const char* ReadCommunity = "readcomm";
inline constexpr const char* WriteCommunity = "writecomm";
inline constexpr const char* AtrLevel = "atrlevel";
inline constexpr const char* AtrType = "atrtype";
inline constexpr const char* PrivType = "privtype";
inline constexpr const char* Version = "snmpversion";
inline constexpr const char* User = "user";
// The secrets are written enciphered; the plain keys of older files are still read.
inline constexpr const char* EncPassword = "encpassword";
inline constexpr const char* EncCryptPassword = "enccryptpassword";
inline constexpr const char* Password = "password";
inline constexpr const char* CryptPassword = "cryptpassword";
}  // namespace SNMPKeys

// The block of an SNMP device as the channel sees it: the query the channel completes and the
// reply the client decodes into, both owned by the block; FWriteable chooses SET over GET.
class TSNMPBlock : public TBlock {
public:
    TSNMPRec FQuery;
    TSNMPRec FReply;
};

// Sends at most maxBytesPerSecond: each send puts the next one off by its share of the second.
class TSendPacer {
public:
    explicit TSendPacer(std::uint32_t maxBytesPerSecond = 0) : FLimit(maxBytesPerSecond) {}
    // How long to wait (ms) before a send at nowMs.
    std::int64_t WaitBefore(std::int64_t nowMs) const { return FLimit && FNext > nowMs ? FNext - nowMs : 0; }
    void Sent(std::int64_t nowMs, std::size_t bytes) {
        if (FLimit) FNext = nowMs + static_cast<std::int64_t>(bytes) * 1000 / FLimit;
    }
    std::uint32_t GetLimit() const { return FLimit; }

private:
    std::uint32_t FLimit;
    std::int64_t FNext = 0;
};

// The SNMP client object: the caller's query and reply records, one UDP socket, the time-out and
// send pacing it was made with, and the raw bytes of the last request and reply.
class TSNMPSend {
public:
    // stop ends any wait of the object at once while it is signalled (not owned; may be null).
    explicit TSNMPSend(const platform::TWaker* stop);

    std::string FTargetHost;
    std::string FTargetPort;
    std::uint32_t FTimeout = 5000;  // ms per reply
    TSNMPRec* FQuery = nullptr;     // caller's
    TSNMPRec* FReply = nullptr;     // caller's
    void SetMaxBandwidth(std::uint32_t bytesPerSecond) { FPacer = TSendPacer(bytesPerSecond); }
    std::uint32_t GetMaxBandwidth() const { return FPacer.GetLimit(); }

    // Sends the query and receives into the reply (SNMPv3 learns the agent's engine first); true
    // when a reply to it was decoded.
    bool SendRequest();
    // Non-zero after a socket failure, a time-out or a stop.
    int GetLastError() const { return FLastError; }
    const std::vector<std::uint8_t>& GetSendBuffer() const { return FSendBuffer; }
    TDateTime GetSendTime() const { return FSendTime; }
    const std::vector<std::uint8_t>& GetRecvBuffer() const { return FRecvBuffer; }
    TDateTime GetRecvTime() const { return FRecvTime; }

private:
    bool Send(const std::vector<std::uint8_t>& bytes);

    const platform::TWaker* FStop;
    platform::TUdpClient FSocket;
    TSNMPSession FSession;
    TSendPacer FPacer;
    int FLastError = 0;
    std::vector<std::uint8_t> FSendBuffer;
    std::vector<std::uint8_t> FRecvBuffer;
    TDateTime FSendTime{0};
    TDateTime FRecvTime{0};
};

// Host and port live in the channel itself; only time-out, delay, interval and the two flags take
// part in the settings triple, and a change of them never asks for a new client object.
class TSNMPSettings : public TEthSettings {
public:
    const TSettingsTable<TChannelSettings>& GetSettingsTable() const override {
        return TChannelSettings::Settings();
    }
};

class TSNMPChannel : public TChannel {
public:
    TSNMPChannel();
    ~TSNMPChannel() override;

    std::unique_ptr<TUniqueObject> CreateUnique() const override { return std::make_unique<TSNMPChannel>(); }
    static const TSettingsTable<TChannel>& Settings();
    const TSettingsTable<TChannel>& GetSettingsTable() const override { return Settings(); }
    void LoadSettings(const TXmlNode& node) override;
    void SaveSettings(INode& node) override;

    void Start() override;
    void Stop() override;
    void Disconnect() override;
    void ClearIncomingBuffer() override {}
    bool Connect() override;
    bool DoSend() override;
    bool DoReceive(std::uint32_t) override { return false; }
    bool SetConnectionSetting() override { return true; }
    std::string GetShortDescription() override;
    std::string GetShortLogInfo() override;
    std::string GetChannelTypeString() const override { return "SNMP"; }
    void ProcessQueue() override;

    // Client objects made since the channel was built (a failed exchange makes the next one anew).
    std::uint64_t GetClientsMade() const { return FClientsMade.load(); }

    std::string FHost = "localhost";
    std::uint16_t FPort = 161;
    std::string FReadCommunity = "korvan";
    std::string FWriteCommunity = "tesmold";
    int FAtrLevel = 0;
    int FAtrType = 0;
    int FPrivacyType = 0;
    int FVersion = SNMP_V1;
    std::string FUser;
    std::string FPassword;
    std::string FCryptPassword;

private:
    // Files from before the enciphered keys bring the passwords in clear; the enciphered keys, read
    // after them, win where both are present.
    void LoadPlainPasswords(const TXmlNode& node);
    // Takes a task under the queue locks, runs the exchange without them, and ends the task under
    // them again; false when the thread is to wait a moment.
    bool QueueStep();

    std::unique_ptr<TSNMPSend> FSNMPSend;  // the channel's thread only
    // Signalled by Stop: ends the client's wait for a reply from the stopping thread.
    platform::TWaker FStopWaker;
    std::atomic<std::uint64_t> FClientsMade{0};
};

// Makes "snmp" channels known to the channel list.
void RegisterSNMPChannel();

}  // namespace orvik
