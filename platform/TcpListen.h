#pragma once
// Listening TCP sockets for the event loop of the TCP server channels: a bound, listening IPv4
// socket, accepting without blocking, and a wake-up event that other threads signal to bring the
// loop out of its wait. No logging: failures return errno.
#include <cstdint>
#include <string>

namespace orvik::platform {

// A non-blocking, close-on-exec IPv4 socket listening on bindAddress:port (empty address: every
// local address) with the largest backlog the system allows. SO_REUSEADDR is set, so a restart
// binds at once while old connections of the port linger in TIME_WAIT. -1 with error set.
int CreateListenSocket(const std::string& bindAddress, std::uint16_t port, int& error);

struct TAcceptedPeer {
    int Fd = -1;
    std::uint32_t Address = 0;  // IPv4, host byte order
    std::uint16_t Port = 0;
    std::string Text;  // "address:port"
};
// Takes one waiting connection (non-blocking, close-on-exec, no Nagle delay). False with error set:
// EAGAIN when none is waiting. An interrupted call is repeated.
bool AcceptConnection(int listenFd, TAcceptedPeer& peer, int& error);

// Turns on TCP keep-alive probes for the socket; false with error set.
bool SetKeepAlive(int fd, int& error);

// Dotted IPv4 text to an address in host byte order; false when the text is not one.
bool ParseIPv4(const std::string& text, std::uint32_t& address);

// A counter another thread signals to wake a loop that waits on GetFd() for readability.
class TWakeEvent {
public:
    TWakeEvent();
    TWakeEvent(const TWakeEvent&) = delete;
    TWakeEvent& operator=(const TWakeEvent&) = delete;
    ~TWakeEvent();
    bool IsValid() const { return FFd >= 0; }
    int GetLastError() const { return FLastError; }
    int GetFd() const { return FFd; }
    void Signal();
    // Clears the signals so far (the loop, after waking).
    void Drain();

private:
    int FFd = -1;
    int FLastError = 0;
};

}  // namespace orvik::platform
