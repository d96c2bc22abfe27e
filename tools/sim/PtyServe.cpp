#include "tools/sim/PtyServe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>

namespace orvik::sim {

namespace {
volatile sig_atomic_t gStop = 0;
void OnSignal(int) {
    gStop = 1;
}
}  // namespace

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

void InstallStopSignals() {
    struct sigaction stop {};
    stop.sa_handler = OnSignal;
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
}

bool StopRequested() {
    return gStop != 0;
}

std::optional<TPty> OpenPty(const std::string& name) {
    termios raw{};
    cfmakeraw(&raw);
    cfsetspeed(&raw, B9600);
    TPty pty;
    char path[256] = {};
    if (openpty(&pty.Master, &pty.Other, path, &raw, nullptr) != 0) {
        std::fprintf(stderr, "%s: cannot open a pseudo-terminal: %s\n", name.c_str(), std::strerror(errno));
        return std::nullopt;
    }
    fcntl(pty.Master, F_SETFD, FD_CLOEXEC);
    fcntl(pty.Other, F_SETFD, FD_CLOEXEC);
    fcntl(pty.Master, F_SETFL, fcntl(pty.Master, F_GETFL) | O_NONBLOCK);
    std::printf("%s: pty %s\n", name.c_str(), path);
    std::fflush(stdout);
    return pty;
}

void ClosePty(const TPty& pty) {
    close(pty.Other);
    close(pty.Master);
}

int ServePty(const std::string& name, long seconds, const TLineHandler& handler) {
    InstallStopSignals();
    signal(SIGPIPE, SIG_IGN);
    const auto pty = OpenPty(name);
    if (!pty) return 1;
    const int master = pty->Master;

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
    ClosePty(*pty);
    return 0;
}

int ListenLoopback(long port, unsigned& bound) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 8) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    bound = ntohs(address.sin_port);
    return fd;
}

int ServeTcp(const TTcpOptions& options, const TLineHandler& handler) {
    InstallStopSignals();
    signal(SIGPIPE, SIG_IGN);
    unsigned port = 0;
    const int listener = ListenLoopback(options.Port, port);
    if (listener < 0) {
        std::fprintf(stderr, "%s: %s\n", options.FailLine.c_str(), std::strerror(errno));
        return 1;
    }
    std::printf("%s%u\n", options.PortLine.c_str(), port);
    std::fflush(stdout);

    const auto start = std::chrono::steady_clock::now();
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    std::map<int, TLineBytes> buffers;
    while (!gStop) {
        if (options.Seconds > 0 &&
            std::chrono::steady_clock::now() - start >= std::chrono::seconds(options.Seconds))
            break;
        // While the one client is served the listener is left alone: the next one waits in the backlog.
        fds[0].fd = options.OneClient && fds.size() > 1 ? -1 : listener;
        if (poll(fds.data(), fds.size(), 100) <= 0) continue;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            if (i == 0) {
                const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) fds.push_back({client, POLLIN, 0});
                continue;
            }
            std::uint8_t chunk[1024];
            const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
            if (n <= 0) {
                close(fds[i].fd);
                buffers.erase(fds[i].fd);
                fds[i].fd = -1;
                continue;
            }
            TLineBytes& in = buffers[fds[i].fd];
            in.insert(in.end(), chunk, chunk + n);
            for (const TLineBytes& answer : handler(in))
                if (!answer.empty() && send(fds[i].fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) break;
            std::fflush(stdout);
        }
        // The listener stays first even while it is left out of the poll.
        fds.erase(std::remove_if(fds.begin() + 1, fds.end(), [](const pollfd& p) { return p.fd < 0; }),
                  fds.end());
    }
    for (std::size_t i = 1; i < fds.size(); ++i) close(fds[i].fd);
    close(listener);
    return 0;
}

int ServeLoopbackOrPty(const std::string& name, std::optional<long> port, long seconds,
                       const TLineHandler& handler) {
    if (!port) return ServePty(name, seconds, handler);
    return ServeTcp({.Port = *port,
                     .Seconds = seconds,
                     .PortLine = name + ": listening on 127.0.0.1:",
                     .FailLine = name + ": cannot listen on 127.0.0.1:" + std::to_string(*port)},
                    handler);
}

int ServeOneClientOrPty(const std::string& name, long tcpPort, long seconds, const TLineHandler& handler) {
    if (tcpPort < 0) return ServePty(name, seconds, handler);
    return ServeTcp({.Port = tcpPort,
                     .Seconds = seconds,
                     .PortLine = name + ": tcp ",
                     .FailLine = name + ": cannot listen on port " + std::to_string(tcpPort),
                     .OneClient = true},
                    handler);
}

std::optional<std::string> TakeLine(TLineBytes& buffer, char end) {
    const auto stop = std::find(buffer.begin(), buffer.end(), static_cast<std::uint8_t>(end));
    if (stop == buffer.end()) return std::nullopt;
    std::string line(buffer.begin(), stop);
    buffer.erase(buffer.begin(), stop + 1);
    return line;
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

bool ParseCommonOption(int argc, char** argv, int& i, long& seconds, TFault& fault) {
    const std::string_view name = argv[i];
    if (i + 1 >= argc) return false;
    if (name == "--seconds") {
        const auto v = ParseLong(argv[++i], 0, 1000000);
        if (v) seconds = *v;
        return v.has_value();
    }
    if (name == "--fault") {
        const auto v = ParseFault(argv[++i]);
        if (v) fault = *v;
        return v.has_value();
    }
    return false;
}

bool ParseOptionPairs(int argc, char** argv, long& seconds, TFault& fault, const TOptionReader& own,
                      std::initializer_list<TFlagOption> flags) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view name = argv[i];
        const auto flag =
            std::find_if(flags.begin(), flags.end(), [&](const TFlagOption& f) { return f.Name == name; });
        if (flag != flags.end()) {
            *flag->Target = true;
            continue;
        }
        if (i + 1 >= argc) return false;
        if (const std::optional<bool> taken = own(name, argv[i + 1])) {
            if (!*taken) return false;
            ++i;
            continue;
        }
        if (!ParseCommonOption(argc, argv, i, seconds, fault)) return false;
    }
    return true;
}

}  // namespace orvik::sim
