// The log socket under abuse for a while (60 s unless the first argument says otherwise): records
// sent as fast as one thread can, one client that never reads (it connects again whenever it is
// dropped) and, every few seconds, a flood of clients far over the cap. Prints the resident size
// as it goes, the most one client ever had waiting and how long a fresh client then waits for its
// first message. A flat resident size is the pass mark.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/PipeLogs.h"

using namespace orvik;
using Clock = std::chrono::steady_clock;

namespace {

int Connect(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        fd = -1;
    }
    return fd;
}

long ResidentKB() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    char folder[] = "/tmp/orvik_pipe_bench_XXXXXX";
    if (!::mkdtemp(folder)) return 1;
    ::setenv("ALLUSERSPROFILE", folder, 1);
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    const std::size_t flood = std::min<std::size_t>(3000, files.rlim_cur > 200 ? files.rlim_cur - 200 : 0);

    TPlainDispatcher dispatcher;
    TLogsPipeServer server(&dispatcher);
    if (!server.GetStartError().empty()) {
        std::fprintf(stderr, "%s\n", server.GetStartError().c_str());
        return 1;
    }
    const std::string path = server.GetPipeServer().GetPipePath();
    std::atomic<bool> stop{false};
    std::atomic<long> records{0}, ends{0}, floods{0};

    std::thread logger([&] {
        const std::string text(200, 'x');
        while (!stop) {
            server.Send(TAppLogRecord("APPLICATION", TDateTime(2), text));
            ++records;
        }
    });
    std::thread stalled([&] {
        while (!stop) {
            const int fd = Connect(path);
            if (fd < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            pollfd p{fd, POLLRDHUP, 0};
            while (!stop && ::poll(&p, 1, 100) == 0) {
            }
            if (p.revents & (POLLRDHUP | POLLHUP)) ++ends;  // dropped, or refused during a flood
            ::close(fd);
        }
    });
    std::thread flooder([&] {
        while (!stop) {
            std::vector<int> fds;
            for (std::size_t i = 0; i < flood && !stop; ++i)
                if (int fd = Connect(path); fd >= 0) fds.push_back(fd);
            ++floods;
            std::this_thread::sleep_for(std::chrono::seconds(1));
            for (int fd : fds) ::close(fd);
            std::this_thread::sleep_for(std::chrono::seconds(4));
        }
    });

    std::printf("%6s %12s %12s %8s %8s\n", "s", "RSS KB", "records", "ends", "floods");
    const auto start = Clock::now();
    for (int s = 5; s <= seconds; s += 5) {
        const auto until = start + std::chrono::seconds(s);
        dispatcher.WaitPumping([&] { return Clock::now() >= until; }, std::chrono::seconds(10));
        std::printf("%6d %12ld %12ld %8ld %8ld\n", s, ResidentKB(), records.load(), ends.load(),
                    floods.load());
        std::fflush(stdout);
    }
    stop = true;
    logger.join();
    stalled.join();
    flooder.join();

    // A fresh client once the crowd has gone: the wait for its first message.
    dispatcher.WaitPumping([&] { return server.GetPipeServer().GetClientCount() == 0; },
                           std::chrono::seconds(30));
    const auto asked = Clock::now();
    const int fd = Connect(path);
    pollfd p{fd, POLLIN, 0};
    const bool heard =
        fd >= 0 && dispatcher.WaitPumping([&] { return ::poll(&p, 1, 0) == 1; }, std::chrono::seconds(60));
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
    if (fd >= 0) ::close(fd);
    std::printf("most bytes waiting for one client: %zu (bound %zu)\n",
                server.GetPipeServer().GetPeakPendingBytes(), server.GetPipeServer().GetMaxPendingBytes());
    std::printf("fresh client's first message: %s after %lld ms\n", heard ? "came" : "never came",
                static_cast<long long>(waited));
    server.GetPipeServer().SetActive(false);
    std::filesystem::remove_all(folder);
    return heard ? 0 : 1;
}
