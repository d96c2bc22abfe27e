#include "tests/support/ModbusServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <stdexcept>

namespace orvik::test {

struct TModbusServer::TState {
    modbus_t* Ctx = nullptr;
    modbus_mapping_t* Map = nullptr;
};

TModbusServer::TModbusServer(TMode mode, TMap map, int unitId)
    : FMode(mode), FState(std::make_unique<TState>()) {
    FState->Ctx =
        mode == TMode::mTcp ? modbus_new_tcp("127.0.0.1", 0) : modbus_new_rtu("/dev/null", 9600, 'N', 8, 1);
    FState->Map = modbus_mapping_new(map.Coils, map.DiscreteInputs, map.HoldingRegisters, map.InputRegisters);
    if (!FState->Ctx || !FState->Map) throw std::runtime_error("libmodbus: no context or mapping");
    modbus_set_slave(FState->Ctx, unitId);
    // A request cut short must not hold the serving thread for long.
    modbus_set_indication_timeout(FState->Ctx, 0, 200000);
    modbus_set_byte_timeout(FState->Ctx, 0, 200000);
    if (mode == TMode::mRtuPty) FPty = std::make_unique<TPtyPair>();
}

TModbusServer::~TModbusServer() {
    Stop();
    if (FDevice >= 0) close(FDevice);
    modbus_mapping_free(FState->Map);
    modbus_free(FState->Ctx);
}

std::string TModbusServer::GetSlavePath() const {
    return FPty ? FPty->GetSlavePath() : std::string();
}

bool TModbusServer::ServeDevice(const std::string& path) {
    if (FMode != TMode::mRtuPty || FThread.joinable()) return false;
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    termios raw{};
    tcgetattr(fd, &raw);
    cfmakeraw(&raw);
    cfsetspeed(&raw, B9600);
    tcsetattr(fd, TCSANOW, &raw);
    if (FDevice >= 0) close(FDevice);
    FDevice = fd;
    return true;
}

int TModbusServer::HeaderLength() const {
    return modbus_get_header_length(FState->Ctx);
}

void TModbusServer::Start() {
    if (FThread.joinable()) return;
    // A client that goes away while the reply is written is an error return, not a dead test.
    std::signal(SIGPIPE, SIG_IGN);
    if (FMode != TMode::mRtuPty) {
        FListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int yes = 1;
        setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(FPort);
        if (bind(FListen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(FListen, 8) != 0) {
            close(FListen);
            FListen = -1;
            throw std::runtime_error("Modbus test server: cannot listen");
        }
        socklen_t length = sizeof address;
        getsockname(FListen, reinterpret_cast<sockaddr*>(&address), &length);
        FPort = ntohs(address.sin_port);
    }
    FStop = false;
    FThread = std::thread([this] { Run(); });
}

void TModbusServer::Stop() {
    if (!FThread.joinable()) return;
    FStop = true;
    FThread.join();
    CloseClients();
    if (FListen >= 0) close(FListen);
    FListen = -1;
}

void TModbusServer::CloseClients() {
    for (int fd : FClients) close(fd);
    FClients.clear();
}

void TModbusServer::Run() {
    while (!FStop.load()) {
        std::vector<pollfd> fds;
        if (FMode == TMode::mRtuPty) {
            fds.push_back({FDevice >= 0 ? FDevice : FPty->GetMasterFd(), POLLIN, 0});
        } else {
            fds.push_back({FListen, POLLIN, 0});
            for (int fd : FClients) fds.push_back({fd, POLLIN, 0});
        }
        if (poll(fds.data(), fds.size(), 20) <= 0) continue;
        if (FMode == TMode::mRtuPty) {
            if (fds[0].revents & POLLIN) Serve(fds[0].fd, false);
            continue;
        }
        if (fds[0].revents & POLLIN) {
            const int fd = accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) FClients.push_back(fd);
        }
        for (std::size_t i = 1; i < fds.size(); ++i)
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) Serve(fds[i].fd, true);
    }
}

void TModbusServer::Serve(int fd, bool stream) {
    std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    modbus_set_socket(FState->Ctx, fd);
    const int rc = modbus_receive(FState->Ctx, query);
    if (rc > 0) {
        std::lock_guard guard(FLock);
        FRequests.emplace_back(query, query + rc);
        modbus_reply(FState->Ctx, query, rc, FState->Map);
        return;
    }
    if (rc == 0 || !stream) return;  // another unit's request, or a garbled frame on the line
    const int error = errno;
    if (error == ETIMEDOUT || error == EMBBADCRC || error == EMBBADDATA || error == EMBMDATA) return;
    close(fd);
    FClients.erase(std::remove(FClients.begin(), FClients.end(), fd), FClients.end());
}

std::uint16_t TModbusServer::GetRegister(int index) const {
    std::lock_guard guard(FLock);
    return FState->Map->tab_registers[index];
}

void TModbusServer::SetRegister(int index, std::uint16_t value) {
    std::lock_guard guard(FLock);
    FState->Map->tab_registers[index] = value;
}

void TModbusServer::SetInputRegister(int index, std::uint16_t value) {
    std::lock_guard guard(FLock);
    FState->Map->tab_input_registers[index] = value;
}

bool TModbusServer::GetCoil(int index) const {
    std::lock_guard guard(FLock);
    return FState->Map->tab_bits[index] != 0;
}

void TModbusServer::SetCoil(int index, bool value) {
    std::lock_guard guard(FLock);
    FState->Map->tab_bits[index] = value ? 1 : 0;
}

void TModbusServer::SetDiscreteInput(int index, bool value) {
    std::lock_guard guard(FLock);
    FState->Map->tab_input_bits[index] = value ? 1 : 0;
}

std::vector<TBytes> TModbusServer::GetRequests() const {
    std::lock_guard guard(FLock);
    return FRequests;
}

std::size_t TModbusServer::CountRequests(std::uint8_t function, std::uint16_t start) const {
    const auto header = static_cast<std::size_t>(HeaderLength());
    std::size_t n = 0;
    for (const TBytes& r : GetRequests())
        if (r.size() >= header + 3 && r[header] == function &&
            static_cast<std::uint16_t>((r[header + 1] << 8) | r[header + 2]) == start)
            ++n;
    return n;
}

}  // namespace orvik::test
