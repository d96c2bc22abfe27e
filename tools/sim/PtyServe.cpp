#include "tools/sim/PtyServe.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace orvik::sim {

namespace {
volatile sig_atomic_t gStop = 0;
void OnSignal(int) {
    gStop = 1;
}

void WriteAll(int fd, const TLineBytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return;
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 50);
    }
}
}  // namespace

int ServePty(const std::string& name, long seconds, const TLineHandler& handler) {
    struct sigaction stop {};
    stop.sa_handler = OnSignal;
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);

    termios raw{};
    cfmakeraw(&raw);
    cfsetspeed(&raw, B9600);
    int master = -1, other = -1;
    char path[256] = {};
    if (openpty(&master, &other, path, &raw, nullptr) != 0) {
        std::fprintf(stderr, "%s: cannot open a pseudo-terminal: %s\n", name.c_str(), std::strerror(errno));
        return 1;
    }
    // The slave end stays open here so the master never sees a hang-up while a client reopens it.
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(other, F_SETFD, FD_CLOEXEC);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    std::printf("%s: pty %s\n", name.c_str(), path);
    std::fflush(stdout);

    const auto start = std::chrono::steady_clock::now();
    TLineBytes buffer;
    while (!gStop) {
        if (seconds > 0 && std::chrono::steady_clock::now() - start >= std::chrono::seconds(seconds)) break;
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        std::uint8_t chunk[512];
        const ssize_t n = read(master, chunk, sizeof chunk);
        if (n <= 0) continue;
        buffer.insert(buffer.end(), chunk, chunk + n);
        for (const TLineBytes& answer : handler(buffer)) WriteAll(master, answer);
        std::fflush(stdout);
    }
    close(other);
    close(master);
    return 0;
}

std::optional<TFault> ParseFault(std::string_view text) {
    if (text == "none") return TFault::None;
    if (text == "silence") return TFault::Silence;
    if (text == "badcrc") return TFault::BadChecksum;
    if (text == "wrongaddr") return TFault::WrongAddress;
    if (text == "truncated") return TFault::Truncated;
    return std::nullopt;
}

std::optional<long> ParseLong(std::string_view text, long low, long high) {
    long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < low || value > high)
        return std::nullopt;
    return value;
}

}  // namespace orvik::sim
