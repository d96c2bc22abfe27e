// A long run with failing peers: the server (in this process) polls Modbus TCP devices whose peers
// in turn drop their connections, stall, or answer garbage, publishes to a mosquitto broker that is
// killed and restarted, and serves every tag over OPC UA to a client subscribed to all of them
// (bench/ua-soak.js), whose server-side helper process is killed in turn too; a writer sends writes
// through MQTT and OPC UA all the while. Every fault period one peer fails for a while and comes back.
// At the end "key value" lines give the figures bench/soak prints: resident memory after warm-up and
// at the end, threads, writes sent, applied by a device, reported failed (the log for MQTT, the
// status code or a failed request for OPC UA), and neither; the longest time values took to resume
// after each kind of fault.
//   orvik_soak_bench --seconds S --devices N --fault-period S --warmup S
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <modbus.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "channels/ChannelsDevice.h"
#include "channels/EthernetChannel.h"
#include "channels/SNMPChannel.h"
#include "core/AppRunner.h"
#include "core/AppStateUnit.h"
#include "core/Config.h"
#include "core/ConfigFiles.h"
#include "core/SettingsUnit.h"
#include "core/TagsUnit.h"
#include "drivers/modbus/ModbusDevice.h"
#include "drivers/modbus/ModbusRegister.h"
#include "drivers/modbus/ModbusTasksPool.h"
#include "foundation/Logs.h"
#include "foundation/OPCQuality.h"
#include "opcua/NodeLib.h"
#include "servers/MQTT.h"
#include "servers/OPCUAServer.h"
#include "servers/OpcDaServer.h"
#include "servers/OpcRegistration.h"
#include "tests/support/Mosquitto.h"
#include "tests/support/Process.h"
#include "tests/support/TestSupport.h"

namespace orvik::test {
void InitTempRoot();
void RemoveTempRoot();
}  // namespace orvik::test

namespace orvik::soak {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the program registers, less the device families the soak's configuration never holds (the
// other drivers and the sources): the soak links and builds without them.
void RegisterServer() {
    RegisterConfigFiles();
    RegisterChannelsDevice();
    RegisterSNMPChannel();
    RegisterModbusTasksPool();
    RegisterModbusDevice();
    RegisterOPCUAServer();
    initOPCDA();
    RegisterOPCServer(CLSID_OrvikServer, OpcDaServerVersion, OpcDaServerDescription, OpcItemServer(),
                      OpcDaServerVendor);
    RegisterOpcServerClassObject();
    RegisterOpcServerRunnerHooks();
    RegisterMQTT();
}

constexpr int kRegisters = 4;  // holding registers 0..2 read, 3 written
constexpr int kWriteRegister = kRegisters - 1;
constexpr std::uint32_t kPollMs = 1000;
constexpr std::uint32_t kTimeoutMs = 500;
constexpr std::uint32_t kReconnectMs = 1000;
constexpr std::int64_t kBrokerReconnectMs = 2000;
// The server's rule after losing the broker: one reconnect period after the loss it gives its client
// up (waiting for the library's thread, which may be in its own one-second retry sleep), makes a new
// one this long after that and connects it. An attempt the broker refuses is a lost connection
// again: the library retries on its own each second until, one reconnect period on, the server gives
// that client up too and the cycle starts over. So a broker back within the pause is connected when
// the pause ends, not when it is back, and one back after an attempt waits for the next cycle.
constexpr std::int64_t kBrokerRestartPauseMs = 10000;
constexpr std::int64_t kLibraryRetrySleepMs = 1000;
// The broker's outages take these lengths in turn, seconds: ones that end inside the first pause,
// one near its end, and one that outlasts the first attempt.
constexpr double kBrokerOutagesS[] = {2, 4, 6, 8, 10, 12, 15};

// The longest a broker outage of this measured length may take from the broker's return until the
// server is connected and subscribed again, s: the first attempt (or the library's retries after it)
// that finds the broker back, a retry sleep per cycle, and one poll for the connection and
// subscription themselves.
double BrokerResumeBound(double outage) {
    const double period = kBrokerReconnectMs / 1000.0;
    const double cycle = period + kBrokerRestartPauseMs / 1000.0;
    int cycles = 1;
    while (cycles * cycle + period < outage) ++cycles;
    return std::max(cycles * cycle - outage, 0.0) + cycles * kLibraryRetrySleepMs / 1000.0 + kPollMs / 1000.0;
}

class TArgs {
public:
    TArgs(int argc, char** argv) {
        for (int i = 1; i + 1 < argc; i += 2) FValues[argv[i]] = argv[i + 1];
    }
    std::string Text(const std::string& name) const {
        const auto it = FValues.find("--" + name);
        return it == FValues.end() ? std::string() : it->second;
    }
    double Number(const std::string& name, double fallback) const {
        const auto it = FValues.find("--" + name);
        return it == FValues.end() ? fallback : std::atof(it->second.c_str());
    }

private:
    std::map<std::string, std::string> FValues;
};

void Print(const std::string& key, double value) {
    std::printf("%s %.6g\n", key.c_str(), value);
    std::fflush(stdout);
}

double Seconds(Clock::time_point from, Clock::time_point to = Clock::now()) {
    return std::chrono::duration<double>(to - from).count();
}

double ResidentKb() {
    std::ifstream in("/proc/self/statm");
    long pages = 0, resident = 0;
    in >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1024.0;
}

// The heap's bytes in use and those its allocator holds, KiB: the sanitizer's allocator when there is
// one (its quarantine and free lists are in "held"), else the C library's. Resident memory that grows
// while "in use" stays flat is the allocator's, not the program's.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));
extern "C" std::size_t __sanitizer_get_heap_size() __attribute__((weak));
void HeapKb(std::size_t& used, std::size_t& held) {
    if (__sanitizer_get_current_allocated_bytes && __sanitizer_get_heap_size) {
        used = __sanitizer_get_current_allocated_bytes() / 1024;
        held = __sanitizer_get_heap_size() / 1024;
        return;
    }
    const struct mallinfo2 heap = mallinfo2();
    used = heap.uordblks / 1024;
    held = (heap.arena + heap.hblkhd) / 1024;
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t ThreadCount() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// The threads of this process by name: a worker that ended shows as a name with fewer threads.
std::map<std::string, int> ThreadNames() {
    std::map<std::string, int> names;
    std::error_code error;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::string name = ReadText(e.path().string() + "/comm");
        while (!name.empty() && name.back() == '\n') name.pop_back();
        ++names[name];
    }
    return names;
}

// Threads by name at the end fewer than after warm-up, with their names.
int ThreadsEnded(const std::map<std::string, int>& warm, const std::map<std::string, int>& end,
                 std::string& which) {
    int ended = 0;
    for (const auto& [name, count] : warm) {
        const auto it = end.find(name);
        const int left = it == end.end() ? 0 : it->second;
        if (left >= count) continue;
        ended += count - left;
        which += (which.empty() ? "" : ",") + name;
    }
    return ended;
}

// The OPC UA server's helper processes among this process's children (not a client helper).
std::vector<pid_t> ServerHelpers() {
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::istringstream children(ReadText(task.path().string() + "/children"));
        pid_t pid;
        while (children >> pid) {
            std::string command = ReadText("/proc/" + std::to_string(pid) + "/cmdline");
            std::replace(command.begin(), command.end(), '\0', ' ');
            // The server's helper has "--client-pki"; a client helper has the word "--client".
            if (command.find("helper.js") != std::string::npos &&
                command.find(" --client ") == std::string::npos)
                found.push_back(pid);
        }
    }
    return found;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

// ---- the Modbus peers ----

enum class TFault { fNone, fDrop, fStall, fGarbage };
const char* FaultName(TFault f) {
    switch (f) {
        case TFault::fDrop:
            return "drop";
        case TFault::fStall:
            return "stall";
        case TFault::fGarbage:
            return "garbage";
        default:
            return "none";
    }
}

// Many libmodbus slaves served by one thread, one listening socket each; each can be told to fail.
// A dropping peer closes its connections and stops listening; a stalling one reads and never
// answers; a garbling one answers random bytes. Writes to the write register are remembered.
class TPeers {
public:
    explicit TPeers(int count) : FPeers(static_cast<std::size_t>(count)) {
        FCtx = modbus_new_tcp("127.0.0.1", 0);
        for (auto& p : FPeers) {
            p.Map = modbus_mapping_new(0, 0, kRegisters, 0);
            Listen(p);
            if (!FCtx || !p.Map || p.Listen < 0) throw std::runtime_error("Modbus peers: cannot listen");
        }
        FThread = std::thread([this] { Run(); });
    }
    ~TPeers() {
        FStop = true;
        FThread.join();
        for (auto& p : FPeers) {
            for (int fd : p.Clients) close(fd);
            if (p.Listen >= 0) close(p.Listen);
            modbus_mapping_free(p.Map);
        }
        modbus_free(FCtx);
    }
    std::uint16_t Port(std::size_t i) const { return FPeers[i].Port; }
    void SetFault(std::size_t i, TFault fault) {
        std::lock_guard g(FLock);
        FPeers[i].Fault = fault;
    }
    // Registers 0..2 of every healthy peer change, so values keep flowing to the broker.
    void Tick(std::uint16_t value) {
        std::lock_guard g(FLock);
        for (std::size_t i = 0; i < FPeers.size(); ++i)
            for (int r = 0; r < kWriteRegister; ++r)
                FPeers[i].Map->tab_registers[r] = static_cast<std::uint16_t>(value + i + r);
    }
    bool Applied(std::size_t i, std::uint16_t value) const {
        std::lock_guard g(FLock);
        return FPeers[i].Written[value];
    }

private:
    struct TPeer {
        modbus_mapping_t* Map = nullptr;
        int Listen = -1;
        std::uint16_t Port = 0;
        std::vector<int> Clients;
        TFault Fault = TFault::fNone;
        bool Dropped = false;
        // One bit a value, made at the start: the harness's own bookkeeping must not grow the
        // resident figure it measures.
        std::vector<bool> Written = std::vector<bool>(65536);
    };

    static void Listen(TPeer& p) {
        p.Listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(p.Listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(p.Port);
        socklen_t length = sizeof addr;
        if (bind(p.Listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(p.Listen, 16) != 0 ||
            getsockname(p.Listen, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
            close(p.Listen);
            p.Listen = -1;
            return;
        }
        p.Port = ntohs(addr.sin_port);
    }

    // Drops start and end here, on the serving thread, so no socket is closed under a poll.
    void ApplyDrops() {
        for (auto& p : FPeers) {
            if (p.Fault == TFault::fDrop && !p.Dropped) {
                for (int fd : p.Clients) close(fd);
                p.Clients.clear();
                close(p.Listen);
                p.Listen = -1;
                p.Dropped = true;
            } else if (p.Fault != TFault::fDrop && p.Dropped) {
                Listen(p);  // the same port again
                p.Dropped = p.Listen < 0;
            }
        }
    }

    void Run() {
        std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        std::mt19937 random(7);
        while (!FStop) {
            std::vector<pollfd> fds;
            std::vector<std::pair<std::size_t, int>> owners;  // peer, client fd (-1: the listener)
            {
                std::lock_guard g(FLock);
                ApplyDrops();
                for (std::size_t i = 0; i < FPeers.size(); ++i) {
                    if (FPeers[i].Listen >= 0) {
                        fds.push_back({FPeers[i].Listen, POLLIN, 0});
                        owners.emplace_back(i, -1);
                    }
                    for (int fd : FPeers[i].Clients) {
                        fds.push_back({fd, POLLIN, 0});
                        owners.emplace_back(i, fd);
                    }
                }
            }
            if (poll(fds.data(), fds.size(), 20) <= 0) continue;
            std::lock_guard g(FLock);
            for (std::size_t k = 0; k < fds.size(); ++k) {
                if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                TPeer& p = FPeers[owners[k].first];
                if (owners[k].second < 0) {
                    const int fd = accept4(fds[k].fd, nullptr, nullptr, SOCK_CLOEXEC);
                    if (fd >= 0) p.Clients.push_back(fd);
                    continue;
                }
                const int fd = owners[k].second;
                modbus_set_socket(FCtx, fd);
                const int rc = modbus_receive(FCtx, query);
                if (rc < 0) {
                    close(fd);
                    p.Clients.erase(std::remove(p.Clients.begin(), p.Clients.end(), fd), p.Clients.end());
                    continue;
                }
                if (rc == 0 || p.Fault == TFault::fStall) continue;
                if (p.Fault == TFault::fGarbage) {
                    std::uint8_t junk[32];
                    const std::size_t n = 1 + random() % sizeof junk;
                    for (std::size_t b = 0; b < n; ++b) junk[b] = static_cast<std::uint8_t>(random());
                    (void)!write(fd, junk, n);
                    continue;
                }
                // Modbus TCP: 7-byte header, function, address, value(s).
                const int function = query[7];
                const int address = query[8] << 8 | query[9];
                if (function == 0x06 && address == kWriteRegister)
                    p.Written[query[10] << 8 | query[11]] = true;
                if (function == 0x10 && address == kWriteRegister && rc >= 15)
                    p.Written[query[13] << 8 | query[14]] = true;
                modbus_reply(FCtx, query, rc, p.Map);
            }
        }
    }

    modbus_t* FCtx = nullptr;
    std::vector<TPeer> FPeers;
    mutable std::mutex FLock;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

// ---- the broker ----

// mosquitto on a fixed port, so that a restart is the same broker to the server.
class TBroker {
public:
    TBroker() : FPort(test::FreeTcpPort()), FFolder(test::MakeTempDir("broker")) {
        const std::string user = test::RunCommand("id -un");
        std::ofstream(FFolder + "/mosquitto.conf")
            << "listener " << FPort << " 127.0.0.1\nallow_anonymous true\npersistence false\n"
            << "log_dest stderr\nlog_type error\nuser " << user.substr(0, user.find('\n')) << "\n";
        Start();
    }
    ~TBroker() { Kill(SIGTERM); }
    void Start() {
        FProcess = std::make_unique<test::TChildProcess>();
        FProcess->Start("/usr/sbin/mosquitto", {"-c", FFolder + "/mosquitto.conf"}, {}, FFolder + "/out.txt");
        if (!WaitFor([&] { return PortOpen(); }, 10s)) throw std::runtime_error("mosquitto did not start");
    }
    void Kill(int signal = SIGKILL) {
        if (!FProcess) return;
        FProcess->Signal(signal);
        FProcess->Wait(5s);
        FProcess.reset();
    }
    std::uint16_t GetPort() const { return FPort; }

private:
    bool PortOpen() const {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(FPort);
        const bool open = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(fd);
        return open;
    }
    std::uint16_t FPort;
    std::string FFolder;
    std::unique_ptr<test::TChildProcess> FProcess;
};

// A libmosquitto client that reconnects by itself: the writer publishes with it, and it counts what
// arrives on the value topics.
class TClient {
public:
    explicit TClient(std::uint16_t port) {
        FClient = mosquitto_new(nullptr, true, this);
        mosquitto_reconnect_delay_set(FClient, 1, 2, false);
        mosquitto_connect_callback_set(FClient, [](mosquitto* m, void* self, int rc) {
            if (rc != 0) return;
            mosquitto_subscribe(m, nullptr, "soak/+/r/+", 0);
            static_cast<TClient*>(self)->FConnected = true;
        });
        mosquitto_disconnect_callback_set(
            FClient, [](mosquitto*, void* self, int) { static_cast<TClient*>(self)->FConnected = false; });
        mosquitto_message_callback_set(FClient, [](mosquitto*, void* self, const mosquitto_message*) {
            static_cast<TClient*>(self)->FReceived.fetch_add(1, std::memory_order_relaxed);
        });
        if (mosquitto_connect(FClient, "127.0.0.1", port, 10) != MOSQ_ERR_SUCCESS ||
            mosquitto_loop_start(FClient) != MOSQ_ERR_SUCCESS)
            throw std::runtime_error("MQTT client: cannot connect");
        if (!WaitFor([&] { return FConnected.load(); }, 10s))
            throw std::runtime_error("MQTT client: no connection");
    }
    ~TClient() {
        mosquitto_disconnect(FClient);
        mosquitto_loop_stop(FClient, true);
        mosquitto_destroy(FClient);
    }
    bool Connected() const { return FConnected; }
    bool Publish(const std::string& topic, const std::string& text) {
        return mosquitto_publish(FClient, nullptr, topic.c_str(), static_cast<int>(text.size()), text.data(),
                                 1, false) == MOSQ_ERR_SUCCESS;
    }
    std::uint64_t Received() const { return FReceived.load(); }

private:
    mosquitto* FClient = nullptr;
    std::atomic<bool> FConnected{false};
    std::atomic<std::uint64_t> FReceived{0};
};

// bench/ua-soak.js: an OPC UA client subscribed to every node whose id is in a file, which makes a new
// connection whenever the server goes away, and writes on request. A thread reads its answers.
class TUaClient {
public:
    // A write's answer: its status code, or a failed request (the client knows it failed).
    struct TAnswer {
        bool Asked = false, Answered = false, Sent = true, Failed = false;
        std::uint32_t Status = 0;
    };

    // writes: how many the run may send at most (their answers' room is made at once).
    TUaClient(const std::string& url, const std::vector<std::uint32_t>& ids, std::size_t writes) {
        // Written through once, so that filling them later touches no new pages (the memory figure).
        FAnswers.resize(writes + 2);
        FAnswers.clear();
        const std::string file = test::TempRoot() + "/ua-ids.txt";
        {
            std::ofstream out(file);
            for (std::uint32_t id : ids) out << id << '\n';
        }
        const std::string pki = test::MakeTempDir("uaclient");
        const std::string script = std::string(ORVIK_BENCH_DIR) + "/ua-soak.js";
        const std::string helper = GetOPCUAHelperFolder();
        const std::string log = test::TempRoot() + "/ua-soak.txt";
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        FPid = fork();
        if (FPid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            const int err = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (err >= 0) dup2(err, 2);
            execlp("node", "node", script.c_str(), helper.c_str(), url.c_str(), file.c_str(), pki.c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        FIn = in[1];
        FOut = fdopen(out[0], "r");
        FReader = std::thread([this] { Read(); });
    }
    ~TUaClient() {
        close(FIn);
        // The script ends when its input closes; a stuck one is killed.
        if (!WaitFor([&] { return waitpid(FPid, nullptr, WNOHANG) == FPid; }, 3s)) {
            kill(FPid, SIGKILL);
            waitpid(FPid, nullptr, 0);
        }
        FReader.join();
        std::fclose(FOut);
    }
    bool Up() const { return FUp.load(); }
    std::uint64_t Ups() const { return FUps.load(); }
    // Notifications so far (asked of the script); the last known count when it does not answer.
    std::uint64_t Count() {
        std::unique_lock g(FLock);
        const std::uint64_t asked = FCountAnswers;
        Send("count\n");
        FChanged.wait_for(g, 5s, [&] { return FCountAnswers > asked; });
        return FCount;
    }
    // False when the client has no session. The script may still find none: that answer says the
    // write was not sent after all.
    bool Write(std::uint64_t seq, std::uint32_t id, std::uint16_t value) {
        std::lock_guard g(FLock);
        if (!FUp) return false;
        Slot(seq).Asked = true;
        Send("write " + std::to_string(seq) + " " + std::to_string(id) + " " + std::to_string(value) + "\n");
        return true;
    }
    TAnswer Answer(std::uint64_t seq) {
        std::lock_guard g(FLock);
        return seq < FAnswers.size() ? FAnswers[seq] : TAnswer{};
    }
    // Waits until every write sent has its answer.
    bool WaitAnswers(std::chrono::milliseconds limit) {
        std::unique_lock g(FLock);
        return FChanged.wait_for(g, limit, [&] {
            return std::all_of(FAnswers.begin(), FAnswers.end(),
                               [](const TAnswer& a) { return !a.Asked || a.Answered || !a.Sent; });
        });
    }

private:
    TAnswer& Slot(std::uint64_t seq) {
        if (seq >= FAnswers.size()) FAnswers.resize(seq + 1);
        return FAnswers[seq];
    }
    void Send(const std::string& line) { (void)!write(FIn, line.data(), line.size()); }
    void Read() {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, FOut)) {
            std::istringstream line(buffer);
            std::string word;
            line >> word;
            std::lock_guard g(FLock);
            if (word == "up") {
                FUp = true;
                ++FUps;
            } else if (word == "down") {
                FUp = false;
            } else if (word == "count") {
                line >> FCount;
                ++FCountAnswers;
            } else if (word == "wrote") {
                std::uint64_t seq = 0;
                std::string result;
                line >> seq >> result;
                TAnswer& a = Slot(seq);
                if (result == "nosession") {
                    a.Sent = false;
                } else {
                    a.Answered = true;
                    a.Failed = result == "error";
                    if (!a.Failed)
                        a.Status = static_cast<std::uint32_t>(std::strtoul(result.c_str(), nullptr, 10));
                }
            }
            FChanged.notify_all();
        }
        std::lock_guard g(FLock);
        FUp = false;
        FChanged.notify_all();
    }

    pid_t FPid = -1;
    int FIn = -1;
    FILE* FOut = nullptr;
    std::thread FReader;
    std::mutex FLock;
    std::condition_variable FChanged;
    std::atomic<bool> FUp{false};
    std::atomic<std::uint64_t> FUps{0};
    std::uint64_t FCount = 0, FCountAnswers = 0;
    std::vector<TAnswer> FAnswers;  // by the write's number
};

// ---- the server's log: refused and failed writes ----

// Keeps only the values of the write refusals and failures the log reports (the first quoted
// number of such a line), so the capture itself does not grow the memory figure. With a file named,
// every record also goes there (seconds since the run's start first, as the fault and lost_write
// lines have them); a thread of its own writes, since AddLog runs under the hub's lock.
class TWriteReports : public ILogsConsumer {
public:
    TWriteReports(const std::string& file, Clock::time_point start) : FAccepted(65536, -1.0f), FStart(start) {
        if (file.empty()) return;
        FFile = std::fopen(file.c_str(), "w");
        if (FFile) FWriter = std::thread([this] { Write(); });
    }
    ~TWriteReports() override {
        if (!FFile) return;
        {
            std::lock_guard g(FFileLock);
            FStop = true;
        }
        FWake.notify_all();
        FWriter.join();
        std::fclose(FFile);
    }
    std::vector<std::string> GetSources() const override { return {"*"}; }
    void AddLog(const ILogRecordPtr& r) override {
        const std::string text = r->GetLogString();
        ++FLines;
        // "Запись значения V в тег D.G.R3, источник ...": when the server took the write.
        if (text.starts_with("Запись значения ")) {
            const int accepted = std::atoi(text.c_str() + std::strlen("Запись значения "));
            std::lock_guard g(FLock);
            if (accepted >= 0 && accepted < 65536 && FAccepted[accepted] < 0)
                FAccepted[accepted] = static_cast<float>(Seconds(FStart));
        }
        if (FFile) {
            char stamp[32];
            std::snprintf(stamp, sizeof stamp, "%.3f ", Seconds(FStart));
            std::lock_guard g(FFileLock);
            FPending +=
                stamp + r->GetSourceName() + ";" + std::to_string(r->GetSourceCode()) + ";" + text + "\n";
        }
        if (text.find("отклонена") == std::string::npos && text.find("невозможна") == std::string::npos &&
            text.find("не записывается") == std::string::npos &&
            text.find("не выполнена") == std::string::npos)
            return;
        const int value = ReportedValue(text);
        if (value < 0) return;
        std::lock_guard g(FLock);
        FValues.insert(value);
    }
    void Clear() override {}
    std::vector<ILogRecordPtr> ExtractLogs() override { return {}; }
    bool Reported(int value) const {
        std::lock_guard g(FLock);
        return FValues.count(value) > 0;
    }
    std::uint64_t Lines() const { return FLines.load(); }
    // Seconds from the start when the server logged the write of this value; negative if never.
    double AcceptedAt(std::uint16_t value) const {
        std::lock_guard g(FLock);
        return FAccepted[value];
    }

private:
    // The value a refusal or failure line names: after "значения" or "Значение" (quoted or not), else
    // the first quoted number; -1 when there is none.
    static int ReportedValue(const std::string& text) {
        for (const char* word : {"значения ", "Значение "}) {
            std::size_t at = text.find(word);
            if (at == std::string::npos) continue;
            at += std::strlen(word);
            if (at < text.size() && text[at] == '"') ++at;
            if (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])))
                return std::atoi(text.c_str() + at);
        }
        const std::size_t open = text.find('"');
        if (open == std::string::npos || open + 1 >= text.size() ||
            !std::isdigit(static_cast<unsigned char>(text[open + 1])))
            return -1;
        return std::atoi(text.c_str() + open + 1);
    }
    void Write() {
        std::unique_lock g(FFileLock);
        while (!FStop || !FPending.empty()) {
            FWake.wait_for(g, 200ms);
            std::string batch;
            batch.swap(FPending);
            g.unlock();
            std::fwrite(batch.data(), 1, batch.size(), FFile);
            std::fflush(FFile);
            g.lock();
        }
    }

    mutable std::mutex FLock;
    std::set<int> FValues;
    std::vector<float> FAccepted;  // by value, made at the start
    std::atomic<std::uint64_t> FLines{0};
    const Clock::time_point FStart;
    std::FILE* FFile = nullptr;
    std::mutex FFileLock;
    std::condition_variable FWake;
    std::string FPending;
    bool FStop = false;
    std::thread FWriter;
};

// ---- the run ----

struct TWrite {
    std::size_t Device;
    std::uint16_t Value;
    Clock::time_point Sent;
    bool Ua = false;        // through OPC UA, else MQTT
    std::uint64_t Seq = 0;  // the OPC UA client's number for it
};

// The figures of writes, by the way they came.
struct TWriteFigures {
    std::uint64_t Sent = 0, Applied = 0, Reported = 0, InFault = 0, Superseded = 0, Lost = 0;
};

// The server's own restart of its OPC UA helper waits this long first (the helper library's first
// back-off).
constexpr double kHelperRestartS = 1.0;

constexpr std::size_t kEveryDevice = static_cast<std::size_t>(-1);  // the broker away

// A device's peer failing from..to: a write sent near it may die with the exchange it rode on.
struct TFaultWindow {
    std::size_t Device;
    Clock::time_point From, To;
};

int Soak(const TArgs& args) {
    const double seconds = args.Number("seconds", 600);
    const int devices = static_cast<int>(args.Number("devices", 100));
    const double faultPeriod = args.Number("fault-period", 30);
    const double faultLength = std::min(10.0, faultPeriod / 2);
    const double warmup = args.Number("warmup", std::min(300.0, seconds / 2));

    TPeers peers(devices);
    TBroker broker;
    std::printf("temp_root %s\n", test::TempRoot().c_str());

    AppSettings().Reset();
    StartLogs();
    const auto start = Clock::now();
    auto reports = std::make_shared<TWriteReports>(args.Text("log"), start);
    AddLogsConsumer(reports);
    TConfiguration config;
    config.Clear();
    // The program's OPC UA server, on a port of its own, with the certificate the program makes at start.
    const bool opcua = RunHooks().OPCUAServerStart && config.GetOPCUAServers().GetCount() > 0;
    if (opcua) {
        if (RunnerHooks().CheckCertificates) RunnerHooks().CheckCertificates();
        config.GetOPCUAServers().GetItem(0)->FPort = test::FreeTcpPort();
    } else {
        std::fprintf(stderr, "the OPC UA server is not registered: the soak runs without it\n");
    }
    SetConfiguration(&config);

    auto brokerSettings = std::make_unique<TMQTTBroker>();
    brokerSettings->FName = "B1";
    brokerSettings->FHost = "127.0.0.1";
    brokerSettings->FPort = broker.GetPort();
    brokerSettings->FReconnectPeriod = kBrokerReconnectMs;
    TMQTTBroker* mqtt = brokerSettings.get();
    config.GetMQTTBrokers().AddBroker(std::move(brokerSettings));

    std::vector<TModbusDevice*> modbus;
    std::vector<TModbusRegister*> writeTags;
    for (int d = 0; d < devices; ++d) {
        auto channel = std::make_unique<TEthernetChannel>();
        channel->SetName("K" + std::to_string(d));
        channel->SetHost("127.0.0.1");
        channel->SetPort(peers.Port(static_cast<std::size_t>(d)));
        channel->SetTimeout(kTimeoutMs);
        channel->SetReconnectPeriod(kReconnectMs);
        TEthernetChannel* k = channel.get();
        config.GetChannels().Add(std::move(channel));
        auto device = std::make_unique<TModbusDevice>();
        device->Init();
        device->SetName("D" + std::to_string(d));
        device->SetChannel(0, k);
        device->FDefPeriod = {kPollMs, kPollMs};
        device->FDefTryDelay = kPollMs;  // a failed block is due again after one poll period
        auto group = std::make_unique<TGroup>(true);
        group->SetName("G");
        TGroup* g = group.get();
        device->GetGroups().Add(std::move(group));
        for (int r = 0; r < kRegisters; ++r) {
            auto tag = std::make_unique<TModbusRegister>();
            tag->SetName("R" + std::to_string(r));
            tag->SetVarType(varWord);
            tag->FSpaceType = TModbusSpaceType::msRHR;
            tag->FAddr = static_cast<std::uint16_t>(r);
            tag->FWriteAddr = static_cast<std::uint16_t>(r);
            tag->SetGroup(g);
            TTagMQTT& m = tag->EditMQTT();
            m.FMQTTBroker = "B1";
            if (r == kWriteRegister) {
                m.FMQTTTopic = "soak/d" + std::to_string(d) + "/w";
                m.FMQTTSubscribe = true;
                m.FMQTTSubscribeSuffix = "set";
            } else {
                m.FMQTTTopic = "soak/d" + std::to_string(d) + "/r/" + std::to_string(r);
                m.FMQTTPublish = true;
            }
            tag->FMQTTDataType = varOleStr;
            if (r == kWriteRegister) writeTags.push_back(tag.get());
            device->AddTag(tag.release());
        }
        modbus.push_back(device.get());
        config.GetDevices().Add(std::move(device));
    }
    config.AssignMQTT(true);
    config.GetDevices().UpdateTagsNames();
    const auto good = [&](std::size_t d) { return modbus[d]->GetGoodTag()->GetValue().AsUInt64(); };

    AppState().StartSequence(false);
    int failures = 0;
    if (!WaitFor([&] { return mqtt->GetConnected(); }, 30s)) {
        std::fprintf(stderr, "the server did not connect to the broker\n");
        ++failures;
    }
    TClient client(broker.GetPort());

    // The OPC UA client on every node the server made, once the helper serves.
    std::unique_ptr<TUaClient> ua;
    double helperStart = 0, uaConnect = 0;
    if (opcua) {
        if (!WaitFor([] { return ServersRunning(); }, 180s))
            throw std::runtime_error("the OPC UA helper did not start");
        helperStart = Seconds(start);
        std::vector<std::uint32_t> ids;
        TTagsList& list = config.GetTagsList();
        for (std::size_t i = 0; i < list.GetCount(); ++i) {
            TTag* tag = list.GetItem(static_cast<long>(i));
            if (tag->FOPCUAHandle.load() != OPCUA_NO_HANDLE) ids.push_back(tag->FOPCUAIdentifier);
        }
        const auto t0 = Clock::now();
        ua = std::make_unique<TUaClient>(
            "opc.tcp://127.0.0.1:" + std::to_string(config.GetOPCUAServers().GetItem(0)->FPort), ids,
            static_cast<std::size_t>(seconds * 5) + 1024);
        if (!WaitFor([&] { return ua->Up(); }, 180s))
            throw std::runtime_error("the OPC UA client did not subscribe");
        uaConnect = Seconds(t0);
        Print("ua_nodes", static_cast<double>(ids.size()));
    }

    // The writer: one write a 200 ms to a device picked at random, each with a value of its own.
    std::mutex writesLock;
    std::vector<TWrite> writes;
    // One a 200 ms. The room is made and written through at once: pages of it first touched later
    // would count as the server's resident memory growing.
    writes.resize(static_cast<std::size_t>(seconds * 5) + 1024);
    writes.clear();
    std::atomic<bool> brokerDown{false}, stop{false};
    // Every other write goes through OPC UA (to the same register: values are unique across both).
    std::thread writer([&] {
        std::mt19937 random(11);
        std::uint16_t next = 1;
        std::uint64_t seq = 1;
        bool viaUa = false;
        while (!stop) {
            std::this_thread::sleep_for(200ms);
            viaUa = ua && !viaUa;
            const std::size_t d = random() % modbus.size();
            if (viaUa) {
                // No session, no write: the client knows it cannot write.
                if (ua->Write(seq, writeTags[d]->FOPCUAIdentifier, next)) {
                    std::lock_guard g(writesLock);
                    writes.push_back({d, next++, Clock::now(), true, seq++});
                }
                continue;
            }
            // Writes while the broker is away never reach the server: they are not the server's to lose.
            if (brokerDown || !client.Connected() || !mqtt->GetConnected()) continue;
            // A value is never used twice: a QoS 1 publish refused for want of a connection stays in
            // the library's queue and goes out when it connects again.
            const std::uint16_t value = next++;
            if (client.Publish("soak/d" + std::to_string(d) + "/w/set", std::to_string(value))) {
                std::lock_guard g(writesLock);
                writes.push_back({d, value, Clock::now()});
            }
        }
    });
    std::thread changer([&] {
        for (std::uint16_t v = 0; !stop; v = static_cast<std::uint16_t>(v + 1)) {
            peers.Tick(v);
            std::this_thread::sleep_for(500ms);
        }
    });

    // The faults, in turn: a Modbus peer drops, stalls, garbles; the broker is killed; the OPC UA
    // helper is killed (the server starts a new one itself).
    const TFault kinds[] = {TFault::fDrop, TFault::fStall, TFault::fGarbage};
    const int kindCount = opcua ? 5 : 4;
    std::mt19937 random(5);
    double rssWarm = 0, resumeMax = 0;
    std::size_t heapWarm = 0, heldWarm = 0;
    int faults = 0, neverResumed = 0;
    std::size_t threadsWarm = 0;
    std::map<std::string, int> threadNamesWarm;
    std::map<std::string, int> faultCounts;
    std::map<std::string, double> resumeBy;
    // The broker's outages by their length: how many, the longest resume and its own bound, and how
    // many took longer than theirs.
    struct TOutageFigures {
        int Count = 0, Over = 0;
        double Longest = -1, LongestBound = 0;
    };
    std::map<double, TOutageFigures> outages;
    std::size_t brokerFaults = 0;
    std::vector<TFaultWindow> windows;
    auto nextFault =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(faultPeriod));
    const auto end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    auto nextSample = start;
    while (Clock::now() < end) {
        std::this_thread::sleep_for(100ms);
        // The resident curve, a point a minute (checked in the faults' gaps, so a little late at times).
        if (Clock::now() >= nextSample) {
            nextSample += 60s;
            std::size_t used = 0, held = 0;
            HeapKb(used, held);
            std::printf("rss_at %.0f %.0f %zu %zu\n", Seconds(start), ResidentKb(), used, held);
            std::fflush(stdout);
        }
        if (rssWarm == 0 && Seconds(start) >= warmup) {
            rssWarm = ResidentKb();
            HeapKb(heapWarm, heldWarm);
            threadsWarm = ThreadCount();
            threadNamesWarm = ThreadNames();
            Print("rss_kb_warm", rssWarm);
        }
        if (Clock::now() < nextFault) continue;
        nextFault += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(faultPeriod));
        const int which = faults++ % kindCount;
        const auto length =
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(faultLength));
        if (which == 4) {
            // Back when the server serves again and the client, connected anew, hears values again.
            const std::uint64_t ups = ua->Ups();
            const auto from = Clock::now();
            const std::vector<pid_t> helpers = ServerHelpers();
            for (pid_t pid : helpers) kill(pid, SIGKILL);
            ++faultCounts["helper"];
            const bool serving = !helpers.empty() && WaitFor([] { return !ServersRunning(); }, 10s) &&
                                 WaitFor([] { return ServersRunning(); }, 120s);
            const double served = Seconds(from);
            bool resumed = serving && WaitFor([&] { return ua->Ups() > ups; }, 60s);
            if (resumed) {
                const std::uint64_t heard = ua->Count();
                resumed = WaitFor([&] { return ua->Count() > heard; }, 30s);
            }
            const double took = Seconds(from);
            resumeBy["helper"] = std::max(resumeBy["helper"], took);
            std::printf(
                "fault helper at %.1f s (%zu killed) serving again after %.2f s, values resumed %s "
                "after %.2f s\n",
                Seconds(start, from), helpers.size(), served, resumed ? "yes" : "NO", took);
            std::fflush(stdout);
            if (!resumed) ++neverResumed;
            continue;
        }
        if (which == 3) {
            const double nominal = kBrokerOutagesS[brokerFaults++ % std::size(kBrokerOutagesS)];
            const auto from = Clock::now();
            brokerDown = true;
            broker.Kill();
            std::this_thread::sleep_for(std::chrono::duration<double>(nominal));
            broker.Start();
            const auto back = Clock::now();
            brokerDown = false;
            ++faultCounts["broker"];
            // Back when the server is connected again.
            const bool resumed = WaitFor([&] { return mqtt->GetConnected(); }, 60s);
            // The server counts as connected once its subscription is sent, not when the broker has
            // taken it: a write published just then may find no subscriber yet. The fault lasts
            // until the server is back, and the settle after it covers that window.
            windows.push_back({kEveryDevice, from, resumed ? Clock::now() : back});
            const double took = Seconds(back);
            // The outage as the server saw it: from the kill until the broker listened again.
            const double outage = Seconds(from, back);
            const double bound = BrokerResumeBound(outage);
            resumeBy["broker"] = std::max(resumeBy["broker"], took);
            TOutageFigures& o = outages[nominal];
            ++o.Count;
            if (took > o.Longest) {
                o.Longest = took;
                o.LongestBound = bound;
            }
            if (!resumed || took > bound) ++o.Over;
            std::printf(
                "fault broker at %.1f..%.1f s (outage %.0f s) resumed %s after %.2f s (bound %.2f s)\n",
                Seconds(start, from), Seconds(start, back), nominal, resumed ? "yes" : "NO", took, bound);
            std::fflush(stdout);
            if (!resumed) ++neverResumed;
            continue;
        }
        const std::size_t d = random() % modbus.size();
        const TFault kind = kinds[which];
        const auto from = Clock::now();
        peers.SetFault(d, kind);
        std::this_thread::sleep_for(length);
        peers.SetFault(d, TFault::fNone);
        const auto back = Clock::now();
        windows.push_back({d, from, back});
        const std::uint64_t before = good(d);
        ++faultCounts[FaultName(kind)];
        // Back when the device has a good answer again and its values are good.
        const bool resumed = WaitFor(
            [&] {
                return good(d) > before && modbus[d]->GetTags().GetItem(0)->GetQuality() == OPC_QUALITY_GOOD;
            },
            60s);
        const double took = Seconds(back);
        resumeMax = std::max(resumeMax, took);
        resumeBy[FaultName(kind)] = std::max(resumeBy[FaultName(kind)], took);
        std::printf("fault %s device %zu at %.1f..%.1f s resumed %s after %.2f s\n", FaultName(kind), d,
                    Seconds(start, from), Seconds(start, back), resumed ? "yes" : "NO", took);
        std::fflush(stdout);
        if (!resumed) ++neverResumed;
    }
    // The last fault may still be settling: the helper serving and the client on it again, before the
    // threads are counted against those after warm-up.
    if (ua) {
        WaitFor([&] { return ServersRunning() && ua->Up(); }, 60s);
        std::this_thread::sleep_for(2s);
    }
    const std::map<std::string, int> threadNamesEnd = ThreadNames();
    const std::size_t threadsEnd = ThreadCount();
    stop = true;
    writer.join();
    changer.join();
    // Writes still queued get their answer or their refusal.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * (kPollMs + kTimeoutMs + kReconnectMs)));
    if (ua && !ua->WaitAnswers(60s)) std::fprintf(stderr, "OPC UA writes without an answer at the end\n");
    const double rssEnd = ResidentKb();
    std::size_t heapEnd = 0, heldEnd = 0;
    HeapKb(heapEnd, heldEnd);
    std::string endedNames;
    const int threadsEnded =
        threadNamesWarm.empty() ? 0 : ThreadsEnded(threadNamesWarm, threadNamesEnd, endedNames);
    TWriteFigures byPath[2];  // MQTT, OPC UA
    std::uint64_t uaNotSent = 0;
    const auto nearFault = [&](const TWrite& w) {
        const auto settle = std::chrono::milliseconds(2 * (kPollMs + kTimeoutMs + kReconnectMs));
        return std::any_of(windows.begin(), windows.end(), [&](const TFaultWindow& f) {
            return (f.Device == w.Device || f.Device == kEveryDevice) && f.From <= w.Sent + settle &&
                   f.To + settle >= w.Sent;
        });
    };
    // A tag holds one write value: a later write to the same register that reached the server before
    // the device took this one replaces it (the last wins), and the register gets the later value.
    // Such a write is superseded, not lost, when the server took the later one at most a poll and a
    // time-out after it (by the server's own log lines) and the later one was applied.
    const auto superseded = [&](const TWrite& w) {
        const double taken = reports->AcceptedAt(w.Value);
        if (taken < 0) return false;
        const double limit = (kPollMs + kTimeoutMs) / 1000.0;
        return std::any_of(writes.begin(), writes.end(), [&](const TWrite& later) {
            if (later.Device != w.Device || later.Value == w.Value) return false;
            const double after = reports->AcceptedAt(later.Value) - taken;
            return after >= 0 && after <= limit && peers.Applied(later.Device, later.Value);
        });
    };
    {
        std::lock_guard g(writesLock);
        for (const TWrite& w : writes) {
            TWriteFigures& f = byPath[w.Ua ? 1 : 0];
            if (w.Ua) {
                // The client's answer is the whole story: a good status must mean the register has it;
                // a bad one or a failed request is the failure reported to the client.
                const TUaClient::TAnswer a = ua->Answer(w.Seq);
                if (!a.Sent) {
                    ++uaNotSent;
                    continue;
                }
                ++f.Sent;
                if (peers.Applied(w.Device, w.Value))
                    ++f.Applied;
                else if (a.Answered && (a.Failed || a.Status != 0))
                    ++f.Reported;
                else if (superseded(w))
                    ++f.Superseded;
                else {
                    ++f.Lost;
                    std::printf("lost_write ua device %zu value %u at %.1f s\n", w.Device, w.Value,
                                Seconds(start, w.Sent));
                }
                continue;
            }
            ++f.Sent;
            if (peers.Applied(w.Device, w.Value))
                ++f.Applied;
            else if (reports->Reported(w.Value))
                ++f.Reported;
            else if (nearFault(w))
                ++f.InFault;
            else if (superseded(w))
                ++f.Superseded;
            else {
                ++f.Lost;
                // Which, and when: to be laid beside the fault lines and the server's log. Whether the
                // server took it at all tells a message the broker never handed on from a write lost
                // on the way to the device.
                std::printf("lost_write mqtt device %zu value %u at %.1f s, taken by the server at %.1f s\n",
                            w.Device, w.Value, Seconds(start, w.Sent), reports->AcceptedAt(w.Value));
            }
        }
    }
    std::size_t allGood = 0;
    for (std::size_t d = 0; d < modbus.size(); ++d)
        if (modbus[d]->GetTags().GetItem(0)->GetQuality() == OPC_QUALITY_GOOD) ++allGood;
    const std::uint64_t uaNotifications = ua ? ua->Count() : 0;
    const std::uint64_t uaSessions = ua ? ua->Ups() : 0;
    ua.reset();

    AppState().StopSequence();
    config.Clear();
    SetConfiguration(nullptr);
    RemoveLogsConsumer(reports);
    StopLogs();

    Print("soak_seconds", Seconds(start));
    Print("devices", devices);
    Print("devices_good_at_end", static_cast<double>(allGood));
    Print("faults", faults);
    for (const auto& [name, count] : faultCounts) Print("faults_" + name, count);
    Print("faults_not_resumed", neverResumed);
    Print("resume_max_s", resumeMax);
    Print("resume_bound_s", (kReconnectMs + kPollMs + kTimeoutMs) / 1000.0);
    // By kind: a Modbus peer from its return (the channel's reconnect period, one poll and the
    // exchange's time-out); the helper from its death (the server's restart pause, the helper's start
    // and the client's connection as measured at the run's start, and one poll). The broker's bound
    // depends on the outage's length: its rows follow, one a length.
    const std::map<std::string, double> bounds = {
        {"drop", (kReconnectMs + kPollMs + kTimeoutMs) / 1000.0},
        {"stall", (kReconnectMs + kPollMs + kTimeoutMs) / 1000.0},
        {"garbage", (kReconnectMs + kPollMs + kTimeoutMs) / 1000.0},
        {"helper", kHelperRestartS + helperStart + uaConnect + kPollMs / 1000.0}};
    for (const auto& [name, bound] : bounds) {
        if (!faultCounts.count(name)) continue;
        Print("resume_max_s_" + name, resumeBy[name]);
        Print("resume_bound_s_" + name, bound);
    }
    if (faultCounts.count("broker")) Print("resume_max_s_broker", resumeBy["broker"]);
    // "broker_outage length count longest-resume its-bound over-bound", one line a length.
    for (const auto& [length, o] : outages)
        std::printf("broker_outage %g %d %.2f %.2f %d\n", length, o.Count, o.Longest, o.LongestBound, o.Over);
    Print("helper_start_s", helperStart);
    Print("ua_connect_s", uaConnect);
    if (rssWarm == 0) rssWarm = rssEnd;
    Print("rss_kb_end", rssEnd);
    Print("rss_growth_pct", 100.0 * (rssEnd - rssWarm) / rssWarm);
    // The heap the program holds, apart from what its allocator keeps (the sanitizer's quarantine and
    // free lists are in "held"): resident growth with a flat heap is the allocator's.
    Print("heap_kb_warm", static_cast<double>(heapWarm));
    Print("heap_kb_end", static_cast<double>(heapEnd));
    Print("heap_held_kb_warm", static_cast<double>(heldWarm));
    Print("heap_held_kb_end", static_cast<double>(heldEnd));
    if (heapWarm > 0)
        Print("heap_growth_pct", 100.0 * (static_cast<double>(heapEnd) - static_cast<double>(heapWarm)) /
                                     static_cast<double>(heapWarm));
    Print("threads_warm", static_cast<double>(threadsWarm));
    Print("threads_end", static_cast<double>(threadsEnd));
    Print("threads_ended", threadsEnded);
    if (threadsEnded > 0) std::printf("threads_ended_names %s\n", endedNames.c_str());
    const char* paths[] = {"_mqtt", "_ua"};
    TWriteFigures all;
    for (int k = 0; k < 2; ++k) {
        const TWriteFigures& f = byPath[k];
        Print(std::string("writes_sent") + paths[k], static_cast<double>(f.Sent));
        Print(std::string("writes_applied") + paths[k], static_cast<double>(f.Applied));
        Print(std::string("writes_reported_failed") + paths[k], static_cast<double>(f.Reported));
        Print(std::string("writes_not_applied_device_failing") + paths[k], static_cast<double>(f.InFault));
        Print(std::string("writes_superseded") + paths[k], static_cast<double>(f.Superseded));
        Print(std::string("writes_lost") + paths[k], static_cast<double>(f.Lost));
        all.Sent += f.Sent;
        all.Applied += f.Applied;
        all.Reported += f.Reported;
        all.InFault += f.InFault;
        all.Superseded += f.Superseded;
        all.Lost += f.Lost;
    }
    Print("writes_sent", static_cast<double>(all.Sent));
    Print("writes_applied", static_cast<double>(all.Applied));
    Print("writes_reported_failed", static_cast<double>(all.Reported));
    Print("writes_not_applied_device_failing", static_cast<double>(all.InFault));
    Print("writes_superseded", static_cast<double>(all.Superseded));
    Print("writes_lost", static_cast<double>(all.Lost));
    Print("writes_ua_no_session", static_cast<double>(uaNotSent));
    Print("mqtt_values_received", static_cast<double>(client.Received()));
    Print("ua_notifications", static_cast<double>(uaNotifications));
    Print("ua_sessions", static_cast<double>(uaSessions));
    Print("log_lines", static_cast<double>(reports->Lines()));
    return failures + neverResumed + (all.Lost > 0 ? 1 : 0) + (allGood < modbus.size() ? 1 : 0) > 0 ? 1 : 0;
}

}  // namespace
}  // namespace orvik::soak

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    orvik::test::InitTempRoot();
    mosquitto_lib_init();
    orvik::soak::RegisterServer();
    int rc = 1;
    try {
        rc = orvik::soak::Soak(orvik::soak::TArgs(argc, argv));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "soak failed: %s\n", e.what());
    }
    mosquitto_lib_cleanup();
    orvik::test::RemoveTempRoot();
    return rc;
}
