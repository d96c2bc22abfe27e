#pragma once
// Peers for tests of listening channels: clients that dial in to a port on 127.0.0.1 (from a
// chosen local address when asked), a listener that keeps a port busy, and signals aimed at one
// thread of the test process.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestPeers.h"

namespace orvik::test {

// One blocking client connection to 127.0.0.1:port.
class TTcpTestClient {
public:
    // localAddress: the address to connect from (any 127.x.y.z); empty: the system's choice.
    // receiveBuffer: a small receive buffer (bytes) makes the server's sends block soon; 0: the
    // system's.
    explicit TTcpTestClient(std::uint16_t port, const std::string& localAddress = {}, int receiveBuffer = 0);
    TTcpTestClient(const TTcpTestClient&) = delete;
    TTcpTestClient& operator=(const TTcpTestClient&) = delete;
    ~TTcpTestClient();

    bool IsConnected() const { return FFd >= 0; }
    // "address:port" of this end, as the server sees it.
    const std::string& GetLocalText() const { return FLocal; }
    // Reads until count bytes came, the peer closed, or timeoutMs passed; returns what came.
    TBytes Read(std::size_t count, int timeoutMs);
    // True when the peer closed within timeoutMs (what it sent meanwhile is dropped).
    bool WaitClosed(int timeoutMs);
    // The peer closed (seen by a read).
    bool GetPeerClosed() const { return FPeerClosed; }
    void Write(const TBytes& bytes);
    void Close();

private:
    int FFd = -1;
    bool FPeerClosed = false;
    std::string FLocal;
};

// A client that answers every request it reads with answer(request) on its own thread, as a
// dialled-in device does, and keeps what it received.
class TAnsweringClient {
public:
    using TAnswer = std::function<TBytes(const TBytes& request)>;
    TAnsweringClient(std::uint16_t port, TAnswer answer, const std::string& localAddress = {});
    ~TAnsweringClient();
    bool IsConnected() const { return FClient.IsConnected(); }
    const std::string& GetLocalText() const { return FClient.GetLocalText(); }
    // Every byte received so far, in order.
    TBytes GetReceived() const;
    bool GetClosedByPeer() const { return FClosed.load(); }

private:
    TTcpTestClient FClient;
    TAnswer FAnswer;
    std::atomic<bool> FStop{false};
    std::atomic<bool> FClosed{false};
    mutable std::mutex FLock;
    TBytes FReceived;
    std::thread FThread;
};

// Listens on 0.0.0.0:port while it lives (never accepts), so nothing else can bind the port.
class TPortHolder {
public:
    explicit TPortHolder(std::uint16_t port);
    TPortHolder(const TPortHolder&) = delete;
    TPortHolder& operator=(const TPortHolder&) = delete;
    ~TPortHolder();
    bool IsHolding() const { return FFd >= 0; }
    void Release();

private:
    int FFd = -1;
};

// A handler for sig that does nothing, installed without SA_RESTART, so a blocked system call of
// the thread it hits returns EINTR. The previous handler comes back at scope end.
class TNoOpSignalHandler {
public:
    explicit TNoOpSignalHandler(int sig);
    ~TNoOpSignalHandler();

private:
    int FSig;
    std::vector<unsigned char> FPrevious;  // the previous struct sigaction
};
// Sends sig to one thread of this process (its kernel id); false when it is gone.
bool SignalThread(long threadId, int sig);

}  // namespace orvik::test
