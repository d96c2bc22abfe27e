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

private:
    bool OpenTcp(std::string& error);
    std::vector<std::uint8_t> ReceiveTcp(const std::function<bool()>& stop,
                                         const std::function<void(std::size_t)>& onChunk);
    std::vector<std::uint8_t> ReceiveSerial(const std::function<bool()>& stop,
                                            const std::function<void(std::size_t)>& onChunk);

    TKind FKind = ekNone;
    std::uint32_t FTimeout = 0;
    std::uint32_t FInterval = 0;
    // TCP
    std::string FHost;
    std::uint16_t FPort = 0;
    bool FIPv6 = false;
    int FSocket = -1;
    // Serial
    std::unique_ptr<TComPortDriver> FComDriver;
};

}  // namespace orvik
