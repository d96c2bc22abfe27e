#include "tests/support/Snmpd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "tests/support/TestSupport.h"

namespace orvik::test {

std::uint16_t FreeUdpPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("bind");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

TUdpSink::TUdpSink() {
    FHandle = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (FHandle < 0) throw std::runtime_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(FHandle, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::getsockname(FHandle, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("bind");
    FPort = ntohs(addr.sin_port);
}

TUdpSink::~TUdpSink() {
    if (FHandle >= 0) ::close(FHandle);
}

bool TUdpSink::WaitDatagram(int timeoutMs) {
    pollfd item{FHandle, POLLIN, 0};
    if (::poll(&item, 1, timeoutMs) <= 0) return false;
    char buffer[65536];
    return ::recv(FHandle, buffer, sizeof(buffer), 0) >= 0;
}

TSnmpd::TSnmpd() {
    static std::atomic<int> counter{0};
    FFolder = MakeTempDir("snmpd" + std::to_string(counter++));
    FPort = FreeUdpPort();
    // Not "snmpd.conf": the agent writes its persistent data under that name in the same folder at
    // every stop, and a restart would read that instead.
    FConfig = FFolder + "/agent.conf";
    WriteFile(FConfig, "agentAddress udp:127.0.0.1:" + std::to_string(FPort) +
                           "\n"
                           "rocommunity korvan 127.0.0.1\n"
                           "rwcommunity tesmold 127.0.0.1\n"
                           "createUser orvikv3 SHA authpass123 AES privpass123\n"
                           "createUser orvikdes MD5 authpass123 DES privpass123\n"
                           "rwuser orvikv3\n"
                           "rwuser orvikdes\n");
}

TSnmpd::~TSnmpd() {
    Stop();
}

std::string TSnmpd::Target() const {
    return "127.0.0.1:" + std::to_string(FPort);
}

std::string TSnmpd::Get(const std::string& options, const std::string& oid, int* status) const {
    return RunCommand("snmpget -r 0 -t 1 " + options + " " + Target() + " " + oid + " 2>&1", status);
}

void TSnmpd::Start() {
    if (FProcess.Running()) return;
    FProcess.Start("/usr/sbin/snmpd", {"-f", "-Lo", "-C", "-c", FConfig}, {{"SNMP_PERSISTENT_DIR", FFolder}},
                   FFolder + "/snmpd.log");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!FProcess.Running()) throw std::runtime_error("snmpd exited at start: " + GetLog());
        int status = 0;
        RunCommand("snmpget -r 0 -t 0.3 -v2c -c korvan " + Target() + " 1.3.6.1.2.1.1.5.0 2>&1", &status);
        if (status == 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Stop();
    throw std::runtime_error("snmpd did not answer: " + GetLog());
}

void TSnmpd::Stop() {
    if (!FProcess.Running()) return;
    FProcess.Signal(SIGTERM);
    FProcess.Wait(std::chrono::seconds(5));
}

std::string TSnmpd::GetLog() const {
    return ReadFile(FFolder + "/snmpd.log");
}

}  // namespace orvik::test
