#pragma once
// A meter run against two simulators of one kind: one listening on 127.0.0.1 and one on a
// pseudo-terminal, each with its own output file, polled through channels "Net" and "Line".
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/integration/BrokerRun.h"
#include "tests/support/Process.h"

namespace orvik::test {

struct TTwinSimRun : TBrokerRun {
    using TBrokerRun::TBrokerRun;

    // Starts both simulators and reads their port and pty from the lines that begin with
    // portPrefix and ptyPrefix; false when either did not come.
    bool StartSims(const std::string& program, const std::vector<std::string>& tcpArguments,
                   const std::vector<std::string>& ptyArguments, const std::string& portPrefix,
                   const std::string& ptyPrefix) {
        tcpSim.Start(program, tcpArguments, {}, tcpOut);
        ptySim.Start(program, ptyArguments, {}, ptyOut);
        port = WaitLine(tcpOut, portPrefix);
        pty = WaitLine(ptyOut, ptyPrefix);
        return !port.empty() && !pty.empty();
    }

    // "Net" to the listening simulator with an answer time of netTimeoutMs, "Line" to the other.
    std::string Channels(int netTimeoutMs) const {
        return EthernetChannel("Net", port, netTimeoutMs) + SerialChannel("Line", pty);
    }

    // Stops the server, then both simulators; the server's exit status.
    int Stop() {
        const int status = StopServer(server);
        for (TChildProcess* sim : {&tcpSim, &ptySim}) {
            sim->Signal(SIGTERM);
            sim->Wait(std::chrono::seconds(10));
        }
        return status;
    }

    const std::string tcpOut = root + "/tcp.txt";
    const std::string ptyOut = root + "/pty.txt";
    TChildProcess tcpSim, ptySim;
    std::string port, pty;
};

}  // namespace orvik::test
