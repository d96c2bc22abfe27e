#pragma once
// A blocking request/answer line for worker threads that talk to a device on their own, beside the
// polling engine: it takes a serial or TCP client channel's settings, opens its own port or
// connection, sends, collects the answer with the channel's time-out and interval, and closes.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace orvik {

class TChannel;
class TComPortDriver;

class TChannelExchange {
public:
    enum TKind { ekNone, ekSerial, ekTcp };

    // A snapshot of the channel's settings (its current ones while polling runs); a channel that is
    // neither serial nor a TCP client gives ekNone, and Open fails.
    explicit TChannelExchange(TChannel& channel);
    ~TChannelExchange();
    TChannelExchange(const TChannelExchange&) = delete;
    TChannelExchange& operator=(const TChannelExchange&) = delete;

    TKind GetKind() const { return FKind; }
    std::uint32_t GetTimeout() const { return FTimeout; }
    std::uint32_t GetInterval() const { return FInterval; }
    // A TCP answer stops being read once it holds more than this many bytes (0: no limit), so a
    // peer that streams without end cannot grow it; the caller judges such an answer.
    void SetReceiveLimit(std::size_t limit) { FReceiveLimit = limit; }

    // Opens the port, or connects within the time-out + 1000 ms. False with the reason in error.
    bool Open(std::string& error);
    void Close();
    bool IsOpen() const;
    // Writes the request whole (a serial port drops its stale input first; bytes already on a
    // connection stay, for the caller's answer check to judge). False with the reason in error.
    bool Send(std::span<const std::uint8_t> data, std::string& error);
    // Waits up to the time-out for the first bytes, then takes bytes until the line has been quiet
    // for the interval (at least 1 ms). Each chunk's size goes to onChunk as it comes; stop is asked
    // between waits and ends the wait with what came so far. A read error or a closed peer ends it
    // too. The bytes received.
    std::vector<std::uint8_t> Receive(const std::function<bool()>& stop,
                                      const std::function<void(std::size_t)>& onChunk = {});

    // A file fetched by FTP from a TCP client channel's host (its own connection; Open is not
    // needed): passive, binary, the name taken literally. Connecting, each server reply and any
    // silence of the transfer may take the time-out + 1000 ms; stop aborts.
    struct TFtpOutcome {
        bool Ok = false;
        bool LoggedIn = false;  // false: it failed while connecting or logging in
        bool Stopped = false;
        std::string ErrorText;
    };
    TFtpOutcome FtpGetFile(std::uint16_t port, const std::string& user, const std::string& password,
                           const std::string& fileName, const std::function<bool()>& stop,
                           std::vector<std::uint8_t>& data);

private:
    bool OpenTcp(std::string& error);
    std::vector<std::uint8_t> ReceiveTcp(const std::function<bool()>& stop,
                                         const std::function<void(std::size_t)>& onChunk);
    std::vector<std::uint8_t> ReceiveSerial(const std::function<bool()>& stop,
                                            const std::function<void(std::size_t)>& onChunk);

    TKind FKind = ekNone;
    std::uint32_t FTimeout = 0;
    std::uint32_t FInterval = 0;
    std::size_t FReceiveLimit = 0;
    // TCP
    std::string FHost;
    std::uint16_t FPort = 0;
    bool FIPv6 = false;
    int FSocket = -1;
    // Serial
    std::unique_ptr<TComPortDriver> FComDriver;
};

}  // namespace orvik
