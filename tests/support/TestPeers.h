#pragma once
// Peers for channel and driver tests: a pseudo-terminal pair standing in for a serial device, and a
// scripted TCP server on 127.0.0.1.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvik::test {

using TBytes = std::vector<std::uint8_t>;

// The device side of a serial line: the code under test opens GetSlavePath(), the test talks
// through the master. The slave starts in raw mode and stays open here, so the master never sees a
// hang-up while the port under test is closed and reopened.
class TPtyPair {
public:
    TPtyPair();
    TPtyPair(const TPtyPair&) = delete;
    TPtyPair& operator=(const TPtyPair&) = delete;
    ~TPtyPair();

    const std::string& GetSlavePath() const { return FSlavePath; }
    // The device side's descriptor, for a peer that does its own I/O (the pair keeps it).
    int GetMasterFd() const { return FMaster; }
    // Reads until count bytes came or timeoutMs passed; returns what came.
    TBytes Read(std::size_t count, int timeoutMs);
    // Reads what comes until the line has been quiet for quietMs (or timeoutMs passed in all).
    TBytes ReadUntilQuiet(int quietMs, int timeoutMs);
    void Write(const TBytes& bytes);
    // Discards whatever the code under test has sent so far.
    void Drain();

private:
    int FMaster = -1;
    int FSlave = -1;
    std::string FSlavePath;
};

// Hex text ("01 03 00") to bytes, for readable test tables.
TBytes Hex(const std::string& text);

// A TCP server on 127.0.0.1 and a free port. Each chunk a client sends goes to the handler, which
// returns the parts to answer with, each sent after its delay (ms) on the peer's own thread.
class TScriptedTcpPeer {
public:
    struct TPart {
        int DelayMs;
        TBytes Bytes;
    };
    using THandler = std::function<std::vector<TPart>(const TBytes& request)>;

    explicit TScriptedTcpPeer(THandler handler);
    TScriptedTcpPeer(const TScriptedTcpPeer&) = delete;
    TScriptedTcpPeer& operator=(const TScriptedTcpPeer&) = delete;
    ~TScriptedTcpPeer();

    std::uint16_t GetPort() const { return FPort; }
    int GetAcceptedCount() const { return FAccepted.load(); }
    // Every chunk received so far, in order.
    std::vector<TBytes> GetReceived() const;
    // Closes the connections the peer holds (the listening socket stays).
    void DropClients();
    // While a chunk is set, the peer sends it to every client about every millisecond, unasked
    // (a gateway passing on another master's traffic); an empty chunk stops it.
    void SetStream(TBytes chunk);

private:
    void Run();

    THandler FHandler;
    int FListen = -1;
    std::uint16_t FPort = 0;
    std::atomic<bool> FStop{false};
    std::atomic<bool> FDrop{false};
    std::atomic<int> FAccepted{0};
    mutable std::mutex FLock;
    std::vector<TBytes> FReceived;
    TBytes FStream;
    std::thread FThread;
};

// A port on 127.0.0.1 whose handshake never completes: it listens with its accept queue full and
// never accepts, so the system drops every further SYN, as a peer behind a dropping firewall does.
class TSilentTcpListener {
public:
    TSilentTcpListener();
    TSilentTcpListener(const TSilentTcpListener&) = delete;
    TSilentTcpListener& operator=(const TSilentTcpListener&) = delete;
    ~TSilentTcpListener();

    std::uint16_t GetPort() const { return FPort; }

private:
    int FListen = -1;
    std::uint16_t FPort = 0;
    std::vector<int> FFillers;  // the connections that fill the queue
};

// A port on 127.0.0.1 with nothing listening on it (bound once, then released).
std::uint16_t UnusedTcpPort();

}  // namespace orvik::test
