#pragma once
// A UDP client socket for request/reply protocols: one target, replies from elsewhere dropped, and a
// wait for the reply that a wake-up handle of another thread ends at once. No logging: failures
// return errno (or a lookup's error text).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/Sockets.h"

namespace orvik::platform {

class TWaker;

class TUdpClient {
public:
    TUdpClient() = default;
    TUdpClient(const TUdpClient&) = delete;
    TUdpClient& operator=(const TUdpClient&) = delete;
    ~TUdpClient();

    // Looks the host up (a name or an IP literal; IPv4 first) and makes a socket of its family. The
    // socket stays unconnected, so an ICMP "port unreachable" never ends a wait early: a silent and an
    // absent peer look the same. 0, or an errno value with errorText filled.
    int Open(const std::string& host, std::uint16_t port, std::string& errorText);
    void Close();
    bool IsOpen() const { return FHandle >= 0; }

    // One datagram to the target: 0 or an errno value.
    int Send(std::span<const std::uint8_t> data);

    enum TWaitResult { wrData, wrTimeout, wrStopped, wrError };
    // Waits up to timeoutMs for a datagram from the target and puts it into data; stop (when given)
    // ends the wait while it is signalled. error holds errno for wrError.
    TWaitResult Receive(std::vector<std::uint8_t>& data, int timeoutMs, const TWaker* stop, int& error);

    // Sleeps ms unless stop is or becomes signalled; true when stopped.
    static bool Sleep(int ms, const TWaker* stop);

private:
    int FHandle = -1;
    TSocketAddress FTarget;
};

}  // namespace orvik::platform
