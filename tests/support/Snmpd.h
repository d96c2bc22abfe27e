#pragma once
// A real snmpd for SNMP tests: its own configuration and persistent folder, a free UDP port of
// 127.0.0.1, started and stopped by the test (and killed with the test process). The snmpget and
// snmpset tools act as independent managers.
#include <cstdint>
#include <string>

#include "tests/support/Process.h"

namespace orvik::test {

class TSnmpd {
public:
    // Communities "korvan" (read) and "tesmold" (read-write); SNMPv3 users "orvikv3" (SHA, AES) and
    // "orvikdes" (MD5, DES), both with authentication password "authpass123" and privacy password
    // "privpass123"; no sysContact line, so sysContact can be set.
    TSnmpd();
    TSnmpd(const TSnmpd&) = delete;
    TSnmpd& operator=(const TSnmpd&) = delete;
    ~TSnmpd();

    // Starts the agent and waits until it answers; raises std::runtime_error when it does not.
    void Start();
    void Stop();
    std::uint16_t GetPort() const { return FPort; }
    std::string GetLog() const;
    // "127.0.0.1:<port>" for the command-line tools.
    std::string Target() const;
    // Output of snmpget with the options (version, community or user) for the OID, stderr included;
    // status gets the exit status.
    std::string Get(const std::string& options, const std::string& oid, int* status = nullptr) const;

private:
    std::string FFolder;
    std::string FConfig;
    std::uint16_t FPort = 0;
    TChildProcess FProcess;
};

// A UDP socket on 127.0.0.1 that takes datagrams and never answers.
class TUdpSink {
public:
    TUdpSink();
    TUdpSink(const TUdpSink&) = delete;
    TUdpSink& operator=(const TUdpSink&) = delete;
    ~TUdpSink();
    std::uint16_t GetPort() const { return FPort; }
    // Waits for one datagram; false after the time.
    bool WaitDatagram(int timeoutMs);

private:
    int FHandle = -1;
    std::uint16_t FPort = 0;
};

// A UDP port on 127.0.0.1 that was free a moment ago.
std::uint16_t FreeUdpPort();

}  // namespace orvik::test
