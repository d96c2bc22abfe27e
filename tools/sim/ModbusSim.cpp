// Demo and test simulator: a Modbus TCP slave on 127.0.0.1 whose registers change over time.
//   orvik-modbus-sim [--port N] [--seconds N]
// Holding registers: 0 seconds since start, 1 a slow ramp 0..999, 2 a sawtooth 0..99, 3..9 fixed
// 3..9; input registers mirror them; coils 0..7 follow bit i of the seconds counter.
#include <modbus.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
volatile sig_atomic_t gStop = 0;
void OnSignal(int) {
    gStop = 1;
}

void Refresh(modbus_mapping_t* map, long seconds, long tenths) {
    map->tab_registers[0] = static_cast<uint16_t>(seconds & 0xFFFF);
    map->tab_registers[1] = static_cast<uint16_t>(tenths % 1000);
    map->tab_registers[2] = static_cast<uint16_t>(seconds % 100);
    for (int i = 3; i < 10; ++i) map->tab_registers[i] = static_cast<uint16_t>(i);
    for (int i = 0; i < 10; ++i) map->tab_input_registers[i] = map->tab_registers[i];
    for (int i = 0; i < 8; ++i) map->tab_bits[i] = static_cast<uint8_t>((seconds >> i) & 1);
}
}  // namespace

int main(int argc, char** argv) {
    int port = 1502;
    long runSeconds = 0;  // 0: until a signal
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--port")
            port = std::atoi(argv[i + 1]);
        else if (name == "--seconds")
            runSeconds = std::atol(argv[i + 1]);
    }
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);
    signal(SIGPIPE, SIG_IGN);

    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
    modbus_mapping_t* map = modbus_mapping_new(100, 100, 100, 100);
    if (!ctx || !map) {
        std::fprintf(stderr, "modbus-sim: %s\n", modbus_strerror(errno));
        return 1;
    }
    const int server = modbus_tcp_listen(ctx, 16);
    if (server < 0) {
        std::fprintf(stderr, "modbus-sim: cannot listen on 127.0.0.1:%d: %s\n", port, modbus_strerror(errno));
        return 1;
    }
    std::printf("modbus-sim: listening on 127.0.0.1:%d\n", port);
    std::fflush(stdout);

    const auto start = std::chrono::steady_clock::now();
    fd_set all;
    FD_ZERO(&all);
    FD_SET(server, &all);
    int maxFd = server;
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    while (!gStop) {
        const auto elapsed = std::chrono::steady_clock::now() - start;
        const long tenths =
            static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / 100);
        if (runSeconds > 0 && tenths / 10 >= runSeconds) break;
        Refresh(map, tenths / 10, tenths);
        fd_set ready = all;
        timeval tv{0, 100000};
        const int n = select(maxFd + 1, &ready, nullptr, nullptr, &tv);
        if (n <= 0) continue;
        for (int fd = 0; fd <= maxFd; ++fd) {
            if (!FD_ISSET(fd, &ready)) continue;
            if (fd == server) {
                const int client = accept(server, nullptr, nullptr);
                if (client >= 0) {
                    FD_SET(client, &all);
                    if (client > maxFd) maxFd = client;
                }
                continue;
            }
            modbus_set_socket(ctx, fd);
            const int rc = modbus_receive(ctx, query);
            if (rc > 0) {
                modbus_reply(ctx, query, rc, map);
            } else if (rc == -1) {
                close(fd);
                FD_CLR(fd, &all);
            }
        }
    }
    close(server);
    modbus_mapping_free(map);
    modbus_free(ctx);
    return 0;
}
