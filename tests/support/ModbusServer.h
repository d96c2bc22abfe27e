#pragma once
// A Modbus slave for driver tests, served by libmodbus on its own thread: Modbus TCP or RTU over TCP
// on 127.0.0.1, or Modbus RTU on a pseudo-terminal. The data map is fixed at construction; requests
// outside it get libmodbus's own exception replies. Stop and Start again keep the TCP port, so a
// test can take the server away and bring it back.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestPeers.h"

namespace orvik::test {

// The data map: items of each space, from address 0.
struct TModbusServerMap {
    int Coils = 16;
    int DiscreteInputs = 16;
    int HoldingRegisters = 10;
    int InputRegisters = 10;
};

class TModbusServer {
public:
    enum class TMode { mTcp, mRtuOverTcp, mRtuPty };
    using TMap = TModbusServerMap;

    explicit TModbusServer(TMode mode, TMap map = {}, int unitId = 1);
    ~TModbusServer();
    TModbusServer(const TModbusServer&) = delete;
    TModbusServer& operator=(const TModbusServer&) = delete;

    // TCP: listens on 127.0.0.1 (a free port the first time, the same port afterwards). Pty: serves
    // the device side of the pair made at construction.
    void Start();
    // Closes the listening socket and every connection (pty: stops answering).
    void Stop();

    std::uint16_t GetPort() const { return FPort; }
    // The path a serial channel opens (pty mode).
    std::string GetSlavePath() const;
    // Pty mode, before Start: serves this terminal device (another program's pty, say) in place of
    // the pair's device side, raw at 9600 baud; false when it cannot be opened.
    bool ServeDevice(const std::string& path);

    std::uint16_t GetRegister(int index) const;
    void SetRegister(int index, std::uint16_t value);
    void SetInputRegister(int index, std::uint16_t value);
    bool GetCoil(int index) const;
    void SetCoil(int index, bool value);
    void SetDiscreteInput(int index, bool value);

    // Every request frame received and answered so far (headers and CRC included), in order.
    std::vector<TBytes> GetRequests() const;
    // Requests whose function code and start address are these.
    std::size_t CountRequests(std::uint8_t function, std::uint16_t start) const;

private:
    void Run();
    void Serve(int fd, bool stream);
    void CloseClients();
    int HeaderLength() const;

    TMode FMode;
    struct TState;
    std::unique_ptr<TState> FState;
    std::unique_ptr<TPtyPair> FPty;
    int FDevice = -1;  // ServeDevice's, owned
    int FListen = -1;
    std::uint16_t FPort = 0;
    std::vector<int> FClients;
    std::atomic<bool> FStop{false};
    std::thread FThread;
    mutable std::mutex FLock;  // the mapping and the request record
    std::vector<TBytes> FRequests;
};

}  // namespace orvik::test
