#pragma once
// A raw client of a simulator's pseudo-terminal: requests written as bytes, answers read until the
// line goes quiet.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "tests/support/TestPeers.h"

namespace orvik::test {

class TPtyLine {
public:
    explicit TPtyLine(const std::string& path) {
        FFd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (FFd < 0) return;
        termios raw{};
        tcgetattr(FFd, &raw);
        cfmakeraw(&raw);
        tcsetattr(FFd, TCSANOW, &raw);
    }
    ~TPtyLine() {
        if (FFd >= 0) close(FFd);
    }
    TPtyLine(const TPtyLine&) = delete;
    TPtyLine& operator=(const TPtyLine&) = delete;

    bool Open() const { return FFd >= 0; }
    // Sends the request and reads until the line is quiet; empty when nothing came within limit
    // (loose limits).
    TBytes Exchange(const TBytes& request, std::chrono::milliseconds limit = std::chrono::seconds(2)) {
        if (write(FFd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return {};
        TBytes out;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{FFd, POLLIN, 0};
            if (poll(&p, 1, out.empty() ? 100 : 200) <= 0) {
                if (!out.empty()) break;
                continue;
            }
            std::uint8_t buffer[256];
            const ssize_t n = read(FFd, buffer, sizeof buffer);
            if (n <= 0) break;
            out.insert(out.end(), buffer, buffer + n);
        }
        return out;
    }
    // Sends the request and expects no answer within a short while: what came instead.
    TBytes Quiet(const TBytes& request) {
        if (write(FFd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return {0};
        pollfd p{FFd, POLLIN, 0};
        if (poll(&p, 1, 300) <= 0) return {};
        std::uint8_t buffer[256];
        const ssize_t n = read(FFd, buffer, sizeof buffer);
        return n > 0 ? TBytes(buffer, buffer + n) : TBytes{};
    }

private:
    int FFd = -1;
};

}  // namespace orvik::test
