// Measurements of the main road, each beside the reference it is judged against, run in the same
// process invocation against peers on 127.0.0.1 that this program starts and stops. One figure per
// invocation; the results are "key value" lines on standard output that bench/run gathers into
// medians and a table.
//   orvik_main_road_bench modbus   --devices N --seconds S [--period MS]
//   orvik_main_road_bench latency  --samples N --period MS
//   orvik_main_road_bench mqtt     --tags N --seconds S
//   orvik_main_road_bench opcua    --tags N --seconds S
//   orvik_main_road_bench config   --devices N --tags N --poll-seconds S
//   orvik_main_road_bench uamem    --nodes N --seconds S
//   orvik_main_road_bench mqttscale --part on|off|bare --seconds S [--devices N --tags N --period MS]
// and its own helpers: "serve --port P" (the Modbus slave process) and "config-gen" (the generated
// configuration file, written by a process of its own so the loader starts clean).
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <modbus.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <pugixml.hpp>

#include "app/RegisterAll.h"
#include "channels/EthernetChannel.h"
#include "core/AppRunner.h"
#include "core/AppStateUnit.h"
#include "core/Config.h"
#include "core/SettingsUnit.h"
#include "core/TagHooks.h"
#include "core/TagsUnit.h"
#include "drivers/modbus/ModbusDevice.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/Logs.h"
#include "foundation/OSUnit.h"
#include "opcua/NodeLib.h"
#include "opcua/OPCUAValue.h"
#include "tests/support/Mosquitto.h"
#include "tests/support/Process.h"
#include "tests/support/TestSupport.h"

namespace orvik::test {
void InitTempRoot();
void RemoveTempRoot();
}  // namespace orvik::test

namespace orvik::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- arguments and output ----

class TArgs {
public:
    TArgs(int argc, char** argv) {
        for (int i = 2; i + 1 < argc; i += 2) FValues[argv[i]] = argv[i + 1];
    }
    double Number(const std::string& name, double fallback) const {
        const auto it = FValues.find("--" + name);
        return it == FValues.end() ? fallback : std::atof(it->second.c_str());
    }
    int Int(const std::string& name, int fallback) const { return static_cast<int>(Number(name, fallback)); }
    std::string Text(const std::string& name, const std::string& fallback) const {
        const auto it = FValues.find("--" + name);
        return it == FValues.end() ? fallback : it->second;
    }

private:
    std::map<std::string, std::string> FValues;
};

void Print(const std::string& key, double value) {
    std::printf("%s %.6g\n", key.c_str(), value);
    std::fflush(stdout);
}
void PrintText(const std::string& key, const std::string& value) {
    std::printf("%s %s\n", key.c_str(), value.c_str());
    std::fflush(stdout);
}
// "<prefix><n>" (built by append: GCC 12 warns falsely on the operator+ form).
std::string Name(const char* prefix, long long n) {
    std::string text(prefix);
    text += std::to_string(n);
    return text;
}

// ---- clocks and process figures ----

double Seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

double RealNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double SelfCpu() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

double ThreadCpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// utime + stime of a process from /proc, in seconds.
double ProcessCpu(pid_t pid) {
    const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15) ticks += std::atof(field.c_str());
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Resident set of a process in KiB (VmRSS).
double ProcessRssKb(pid_t pid) {
    std::istringstream lines(ReadText("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6);
    return 0;
}

// Every live descendant of a process (the helpers a run starts).
std::vector<pid_t> Descendants(pid_t root) {
    std::vector<pid_t> found{root}, result;
    for (std::size_t i = 0; i < found.size(); ++i) {
        // Children are listed per thread: a helper may have been started by any of them.
        std::error_code error;
        const std::string tasks = "/proc/" + std::to_string(found[i]) + "/task";
        for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
            std::istringstream s(ReadText(task.path().string() + "/children"));
            pid_t pid;
            while (s >> pid) {
                found.push_back(pid);
                result.push_back(pid);
            }
        }
    }
    return result;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

bool PortOpen(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// ---- peers ----

// The libmodbus slave below in a process of its own ("serve"), so that its CPU time is counted apart
// from the server's. (The demo simulator's listen backlog of 16 drops connects when a hundred
// channels connect at once.)
class TSimProcess {
public:
    explicit TSimProcess(const std::string& self, int changing = 100) {
        FPort = test::FreeTcpPort();
        FProcess.Start(self,
                       {"serve", "--port", std::to_string(FPort), "--changing", std::to_string(changing)}, {},
                       test::TempRoot() + "/sim.txt");
        if (!WaitFor([&] { return PortOpen(FPort); }, 10s))
            throw std::runtime_error("the Modbus simulator did not start");
    }
    ~TSimProcess() {
        FProcess.Signal(SIGTERM);
        FProcess.Wait(5s);
    }
    std::uint16_t GetPort() const { return FPort; }
    pid_t Pid() const { return FProcess.Pid(); }

private:
    std::uint16_t FPort = 0;
    test::TChildProcess FProcess;
};

// A mosquitto broker that logs only errors: the test broker logs every packet, which at these
// rates would measure its log file.
class TBroker {
public:
    TBroker() {
        FPort = test::FreeTcpPort();
        const std::string folder = test::MakeTempDir("broker");
        const std::string conf = folder + "/mosquitto.conf";
        std::ofstream(conf) << "listener " << FPort << " 127.0.0.1\nallow_anonymous true\npersistence false\n"
                            << "log_dest stderr\nlog_type error\nmax_queued_messages 0\n"
                            << "user "
                            << test::RunCommand("id -un").substr(0, test::RunCommand("id -un").find('\n'))
                            << "\n";
        FProcess.Start("/usr/sbin/mosquitto", {"-c", conf}, {}, folder + "/out.txt");
        if (!WaitFor([&] { return PortOpen(FPort); }, 10s))
            throw std::runtime_error("mosquitto did not start");
    }
    ~TBroker() {
        FProcess.Signal(SIGTERM);
        FProcess.Wait(5s);
    }
    std::uint16_t GetPort() const { return FPort; }
    pid_t Pid() const { return FProcess.Pid(); }

private:
    std::uint16_t FPort = 0;
    test::TChildProcess FProcess;
};

// A libmodbus slave on its own thread over any number of connections; its holding registers can be
// changed from another thread (the replies are made under the same lock).
class TModbusPeer {
public:
    explicit TModbusPeer(int registers, std::uint16_t port = 0) {
        FCtx = modbus_new_tcp("127.0.0.1", 0);
        FMap = modbus_mapping_new(0, 0, registers, 0);
        FListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        socklen_t length = sizeof addr;
        if (!FCtx || !FMap || bind(FListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(FListen, 256) != 0 ||
            getsockname(FListen, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
            throw std::runtime_error("Modbus peer: cannot listen");
        FPort = ntohs(addr.sin_port);
        FThread = std::thread([this] { Run(); });
    }
    ~TModbusPeer() {
        FStop = true;
        FThread.join();
        for (int fd : FClients) close(fd);
        close(FListen);
        modbus_mapping_free(FMap);
        modbus_free(FCtx);
    }
    std::uint16_t GetPort() const { return FPort; }
    void SetRegister(int index, std::uint16_t value) {
        std::lock_guard g(FLock);
        FMap->tab_registers[index] = value;
    }
    template <typename F>
    void Update(F f) {
        std::lock_guard g(FLock);
        f(FMap->tab_registers);
    }

private:
    void Run() {
        std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        while (!FStop) {
            std::vector<pollfd> fds{{FListen, POLLIN, 0}};
            for (int fd : FClients) fds.push_back({fd, POLLIN, 0});
            if (poll(fds.data(), fds.size(), 20) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                const int fd = accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) FClients.push_back(fd);
            }
            std::vector<int> gone;
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                modbus_set_socket(FCtx, fds[i].fd);
                const int rc = modbus_receive(FCtx, query);
                if (rc > 0) {
                    std::lock_guard g(FLock);
                    modbus_reply(FCtx, query, rc, FMap);
                } else if (rc < 0) {
                    gone.push_back(fds[i].fd);
                }
            }
            for (int fd : gone) {
                close(fd);
                FClients.erase(std::remove(FClients.begin(), FClients.end(), fd), FClients.end());
            }
        }
    }

    modbus_t* FCtx = nullptr;
    modbus_mapping_t* FMap = nullptr;
    int FListen = -1;
    std::uint16_t FPort = 0;
    std::vector<int> FClients;
    std::atomic<bool> FStop{false};
    std::mutex FLock;
    std::thread FThread;
};

// A libmosquitto subscriber counting what arrives on a topic filter.
class TCountingSubscriber {
public:
    TCountingSubscriber(std::uint16_t port, const std::string& filter) : FFilter(filter) {
        FClient = mosquitto_new(nullptr, true, this);
        mosquitto_connect_callback_set(FClient, [](mosquitto* m, void* self, int rc) {
            if (rc == 0)
                mosquitto_subscribe(m, nullptr, static_cast<TCountingSubscriber*>(self)->FFilter.c_str(), 0);
        });
        mosquitto_subscribe_callback_set(FClient, [](mosquitto*, void* self, int, int, const int*) {
            static_cast<TCountingSubscriber*>(self)->FSubscribed = true;
        });
        mosquitto_message_callback_set(FClient, [](mosquitto*, void* self, const mosquitto_message*) {
            static_cast<TCountingSubscriber*>(self)->FCount.fetch_add(1, std::memory_order_relaxed);
        });
        if (mosquitto_connect(FClient, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS ||
            mosquitto_loop_start(FClient) != MOSQ_ERR_SUCCESS)
            throw std::runtime_error("subscriber: cannot connect");
        if (!WaitFor([&] { return FSubscribed.load(); }, 10s))
            throw std::runtime_error("subscriber: no subscription");
    }
    ~TCountingSubscriber() {
        mosquitto_disconnect(FClient);
        mosquitto_loop_stop(FClient, true);
        mosquitto_destroy(FClient);
    }
    std::uint64_t Count() const { return FCount.load(); }

private:
    std::string FFilter;
    mosquitto* FClient = nullptr;
    std::atomic<bool> FSubscribed{false};
    std::atomic<std::uint64_t> FCount{0};
};

// The references' publisher: a bare libmosquitto client, connected, its network loop running.
mosquitto* ConnectBarePublisher(std::uint16_t port) {
    mosquitto* client = mosquitto_new(nullptr, true, nullptr);
    // One bare publisher a process: the flag its callback sets lives as long as the program.
    static std::atomic<bool> connected;
    connected = false;
    mosquitto_connect_callback_set(client, [](mosquitto*, void*, int rc) {
        if (rc == 0) connected.store(true);
    });
    if (mosquitto_connect(client, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(client) != MOSQ_ERR_SUCCESS || !WaitFor([] { return connected.load(); }, 10s))
        throw std::runtime_error("bare publisher: cannot connect");
    return client;
}

// ---- the server's run on a configuration made in code ----

class TRun {
public:
    explicit TRun(bool opcua) {
        AppSettings().Reset();
        StartLogs();
        FConfig.Clear();
        if (!opcua) FConfig.GetOPCUAServers().Clear();
        SetConfiguration(&FConfig);
    }
    ~TRun() {
        AppState().StopSequence();
        FConfig.Clear();
        SetConfiguration(nullptr);
        StopLogs();
    }
    TConfiguration& Config() { return FConfig; }

    TMQTTBroker* AddBroker(std::uint16_t port) {
        auto broker = std::make_unique<TMQTTBroker>();
        broker->FName = "B1";
        broker->FHost = "127.0.0.1";
        broker->FPort = port;
        TMQTTBroker* raw = broker.get();
        FConfig.GetMQTTBrokers().AddBroker(std::move(broker));
        return raw;
    }
    // The bench channels leave no pause between exchanges.
    TEthernetChannel* AddChannel(const std::string& name, std::uint16_t port) {
        auto channel = std::make_unique<TEthernetChannel>();
        channel->SetName(name);
        channel->SetHost("127.0.0.1");
        channel->SetPort(port);
        channel->SetTimeout(1000);
        channel->SetDelay(0);
        channel->SetInterval(0);
        channel->SetReconnectPeriod(500);
        TEthernetChannel* raw = channel.get();
        FConfig.GetChannels().Add(std::move(channel));
        return raw;
    }
    // One read block of holding registers start..start+count-1, one word tag each; with a topic
    // prefix the tags are published to "<prefix><n>" at QoS 0.
    TModbusDevice* AddDevice(const std::string& name, TChannel* channel, std::uint32_t period, int start,
                             int count, const std::string& topicPrefix = {}, std::uint8_t unit = 1) {
        auto device = std::make_unique<TModbusDevice>();
        device->Init();
        device->SetName(name);
        device->SetChannel(0, channel);
        device->FDefPeriod = {period, period};
        device->FDefTryDelay = 0;
        device->FID = unit;
        auto group = std::make_unique<TGroup>(true);
        group->SetName("G");
        TGroup* g = group.get();
        device->GetGroups().Add(std::move(group));
        for (int i = 0; i < count; ++i) {
            auto tag = std::make_unique<TModbusRegister>();
            tag->SetName(Name("R", start + i));
            tag->SetVarType(varWord);
            tag->FSpaceType = TModbusSpaceType::msRHR;
            tag->FAddr = static_cast<std::uint16_t>(start + i);
            tag->SetGroup(g);
            if (!topicPrefix.empty()) {
                TTagMQTT& mqtt = tag->EditMQTT();
                mqtt.FMQTTBroker = "B1";
                mqtt.FMQTTTopic = topicPrefix + std::to_string(start + i);
                mqtt.FMQTTPublish = true;
                tag->FMQTTDataType = varOleStr;
            }
            FTags.push_back(tag.get());
            device->AddTag(tag.release());
        }
        TModbusDevice* raw = device.get();
        FDevices.push_back(raw);
        FConfig.GetDevices().Add(std::move(device));
        return raw;
    }
    void Start() {
        FConfig.AssignMQTT(true);
        FConfig.GetDevices().UpdateTagsNames();
        AppState().StartSequence(false);
    }
    const std::vector<TModbusDevice*>& Devices() const { return FDevices; }
    const std::vector<TModbusRegister*>& Tags() const { return FTags; }
    std::uint64_t Good(std::size_t index) const {
        return FDevices[index]->GetGoodTag()->GetValue().AsUInt64();
    }
    bool AllGood() const {
        for (std::size_t i = 0; i < FDevices.size(); ++i)
            if (Good(i) == 0) return false;
        return true;
    }

private:
    TConfiguration FConfig;
    std::vector<TModbusDevice*> FDevices;
    std::vector<TModbusRegister*> FTags;
};

// ---- 1. Modbus TCP polling cost ----

int BenchModbus(const TArgs& args, const std::string& self) {
    const int devices = args.Int("devices", 1);
    const double seconds = args.Number("seconds", 10);
    // 0: each device polls at the pace of its answers; otherwise its block's period.
    const auto period = static_cast<std::uint32_t>(args.Int("period", 0));
    TSimProcess sim(self);
    std::vector<std::uint64_t> before(static_cast<std::size_t>(devices)), after(before);
    double cpu = 0, simCpu = 0, elapsed = 0;
    {
        TRun run(false);
        for (int i = 0; i < devices; ++i)
            run.AddDevice(Name("D", i), run.AddChannel(Name("K", i), sim.GetPort()), period, 0, 10);
        run.Start();
        if (!WaitFor([&] { return run.AllGood(); }, 60s)) throw std::runtime_error("devices did not poll");
        std::this_thread::sleep_for(1s);
        for (int i = 0; i < devices; ++i)
            before[static_cast<std::size_t>(i)] = run.Good(static_cast<std::size_t>(i));
        const double cpu0 = SelfCpu(), sim0 = ProcessCpu(sim.Pid());
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        for (int i = 0; i < devices; ++i)
            after[static_cast<std::size_t>(i)] = run.Good(static_cast<std::size_t>(i));
        elapsed = Seconds(t0, Clock::now());
        cpu = SelfCpu() - cpu0;
        simCpu = ProcessCpu(sim.Pid()) - sim0;
    }
    std::vector<double> rates;
    double total = 0;
    for (std::size_t i = 0; i < before.size(); ++i) {
        rates.push_back(static_cast<double>(after[i] - before[i]) / elapsed);
        total += static_cast<double>(after[i] - before[i]);
    }
    Print("orvik_rate_per_device", total / elapsed / devices);
    Print("orvik_rate_min_device", *std::min_element(rates.begin(), rates.end()));
    Print("orvik_rate_total", total / elapsed);
    Print("orvik_cpu_us_per_exchange", cpu / total * 1e6);
    Print("sim_cpu_us_per_exchange", simCpu / total * 1e6);

    // The reference: libmodbus's own client reading the same block over as many connections, one
    // after another, as fast as the simulator answers.
    std::vector<modbus_t*> clients;
    for (int i = 0; i < devices; ++i) {
        modbus_t* ctx = modbus_new_tcp("127.0.0.1", sim.GetPort());
        if (!ctx) throw std::runtime_error("libmodbus client: no context");
        // The simulator's backlog is short: a connect refused while it accepts the others is retried.
        bool connected = false;
        for (int attempt = 0; attempt < 50 && !connected; ++attempt) {
            connected = modbus_connect(ctx) == 0;
            if (!connected) std::this_thread::sleep_for(100ms);
        }
        if (!connected) throw std::runtime_error("libmodbus client: cannot connect");
        modbus_set_slave(ctx, 1);
        clients.push_back(ctx);
    }
    std::uint64_t exchanges = 0, failures = 0;
    double refCpu = 0, refElapsed = 0, refSimCpu = 0;
    std::thread loop([&] {
        std::uint16_t registers[10];
        const double cpu0 = ThreadCpu(), sim0 = ProcessCpu(sim.Pid());
        const auto t0 = Clock::now();
        const auto end = t0 + std::chrono::duration<double>(seconds);
        while (Clock::now() < end)
            for (modbus_t* ctx : clients) {
                if (modbus_read_registers(ctx, 0, 10, registers) == 10)
                    ++exchanges;
                else
                    ++failures;
            }
        refElapsed = Seconds(t0, Clock::now());
        refCpu = ThreadCpu() - cpu0;
        refSimCpu = ProcessCpu(sim.Pid()) - sim0;
    });
    loop.join();
    for (modbus_t* ctx : clients) {
        modbus_close(ctx);
        modbus_free(ctx);
    }
    Print("libmodbus_rate_total", static_cast<double>(exchanges) / refElapsed);
    Print("libmodbus_cpu_us_per_exchange", refCpu / static_cast<double>(exchanges) * 1e6);
    Print("libmodbus_sim_cpu_us_per_exchange", refSimCpu / static_cast<double>(exchanges) * 1e6);
    Print("libmodbus_failures", static_cast<double>(failures));
    return 0;
}

// The slave process: registers 0..99, the first "changing" of them (all unless told) counting up
// once a second, the others standing still, until SIGTERM.
volatile sig_atomic_t GServeStop = 0;

int Serve(const TArgs& args) {
    signal(SIGTERM, [](int) { GServeStop = 1; });
    TModbusPeer peer(100, static_cast<std::uint16_t>(args.Int("port", 0)));
    const int changing = std::clamp(args.Int("changing", 100), 0, 100);
    peer.Update([&](std::uint16_t* regs) {
        for (int i = 0; i < 100; ++i) regs[i] = static_cast<std::uint16_t>(i);
    });
    for (std::uint16_t second = 0; !GServeStop; ++second) {
        peer.Update([&](std::uint16_t* regs) {
            for (int i = 0; i < changing; ++i) regs[i] = static_cast<std::uint16_t>(second + i);
        });
        for (int i = 0; i < 10 && !GServeStop; ++i) std::this_thread::sleep_for(100ms);
    }
    return 0;
}

// ---- 4. latency from a register change to a mosquitto_sub subscriber ----

int BenchLatency(const TArgs& args) {
    const int samples = args.Int("samples", 1000);
    const auto period = static_cast<std::uint32_t>(args.Int("period", 100));
    constexpr int Registers = 10;
    TBroker broker;
    TModbusPeer peer(Registers);
    TRun run(false);
    TMQTTBroker* b1 = run.AddBroker(broker.GetPort());
    // One device and connection per register, so that changes of different registers meet the
    // polling at independent phases.
    for (int i = 0; i < Registers; ++i)
        run.AddDevice(Name("L", i), run.AddChannel(Name("K", i), peer.GetPort()), period, i, 1, "bench/lat/");
    run.Start();
    if (!WaitFor([&] { return b1->GetConnected() && run.AllGood(); }, 30s))
        throw std::runtime_error("run did not start");

    // The subscriber stamps each arrival itself (%U: its wall clock, nanoseconds).
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const std::string port = std::to_string(broker.GetPort());
    const pid_t sub = fork();
    if (sub == 0) {
        dup2(out[1], 1);
        execl("/usr/bin/mosquitto_sub", "mosquitto_sub", "-h", "127.0.0.1", "-p", port.c_str(), "-t",
              "bench/lat/#", "-F", "%U %t %p", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::mutex lock;
    std::map<std::pair<int, int>, double> sent;  // (register, value) -> change time
    std::vector<double> latencies;
    std::thread reader([&] {
        FILE* in = fdopen(out[0], "r");
        char line[512];
        while (in && std::fgets(line, sizeof line, in)) {
            double at = 0;
            char topic[256];
            int value = 0;
            if (std::sscanf(line, "%lf %255s %d", &at, topic, &value) != 3) continue;
            const char* slash = std::strrchr(topic, '/');
            if (!slash) continue;
            std::lock_guard g(lock);
            const auto it = sent.find({std::atoi(slash + 1), value});
            if (it != sent.end()) {
                latencies.push_back((at - it->second) * 1000.0);
                sent.erase(it);
            }
        }
        if (in) std::fclose(in);
    });
    std::this_thread::sleep_for(1s);  // the subscription is in place

    // Registers are changed in turn with random gaps, each one again only after more than the
    // block period, so no change is overwritten before it is polled.
    std::mt19937 random(12345);
    const int gapMin = static_cast<int>(period) * 3 / (2 * Registers) + 1;
    std::uniform_int_distribution<int> gap(gapMin, gapMin * 5 / 3);
    for (int k = 0; k < samples; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(gap(random)));
        const int reg = k % Registers;
        const int value = 1 + k % 60000;
        std::lock_guard g(lock);
        sent[{reg, value}] = RealNow();
        peer.SetRegister(reg, static_cast<std::uint16_t>(value));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(period * 5 + 1000));
    kill(sub, SIGTERM);
    waitpid(sub, nullptr, 0);
    reader.join();
    Print("latency_p50_ms", Percentile(latencies, 0.50));
    Print("latency_p99_ms", Percentile(latencies, 0.99));
    Print("latency_samples", static_cast<double>(latencies.size()));
    Print("latency_lost", static_cast<double>(samples) - static_cast<double>(latencies.size()));
    Print("latency_period_ms", period);
    return 0;
}

// ---- 2. fan-out to MQTT ----

// Every register of the peer takes a new value every period (100 ms unless told); returns the rounds
// done.
class TChanger {
public:
    TChanger(TModbusPeer& peer, int registers, std::chrono::milliseconds period = 100ms)
        : FPeer(peer), FRegisters(registers), FPeriod(period) {
        FThread = std::thread([this] {
            auto next = Clock::now();
            while (!FStop) {
                const auto round = static_cast<std::uint16_t>(FRounds.load() + 1);
                FPeer.Update([&](std::uint16_t* regs) {
                    for (int i = 0; i < FRegisters; ++i) regs[i] = static_cast<std::uint16_t>(round + i);
                });
                FRounds.fetch_add(1);
                next += FPeriod;
                std::this_thread::sleep_until(next);
            }
        });
    }
    ~TChanger() {
        FStop = true;
        FThread.join();
    }
    std::uint64_t Rounds() const { return FRounds.load(); }

private:
    TModbusPeer& FPeer;
    int FRegisters;
    std::chrono::milliseconds FPeriod;
    std::atomic<bool> FStop{false};
    std::atomic<std::uint64_t> FRounds{0};
    std::thread FThread;
};

// The receiving side is spread over a few clients (topics "bench/fan/<k>/<n>"), so that one
// client's network thread is not what the figure measures.
constexpr int Subscribers = 4;

std::string FanTopicPrefix(int device) {
    return Name("bench/fan/", device % Subscribers) + "/";
}

class TSubscribers {
public:
    explicit TSubscribers(std::uint16_t port) {
        for (int k = 0; k < Subscribers; ++k)
            FList.push_back(std::make_unique<TCountingSubscriber>(port, Name("bench/fan/", k) + "/#"));
    }
    std::uint64_t Count() const {
        std::uint64_t sum = 0;
        for (const auto& s : FList) sum += s->Count();
        return sum;
    }

private:
    std::vector<std::unique_ptr<TCountingSubscriber>> FList;
};

// Fixed distinct cores for the fan-out when this process was given four or more: the broker the
// last of them, this process (the run or the bare publisher, and the subscribers) the three before.
// Ours and the reference then run on the same cores, and the broker's pace does not hang on where
// the scheduler puts it. Called before the figure's own threads start (they inherit the set).
void PinFanOut(pid_t broker) {
    cpu_set_t given;
    CPU_ZERO(&given);
    if (sched_getaffinity(0, sizeof given, &given) != 0 || CPU_COUNT(&given) < 4) return;
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &given)) cpus.push_back(c);
    cpu_set_t last;
    CPU_ZERO(&last);
    CPU_SET(cpus.back(), &last);
    if (sched_setaffinity(broker, sizeof last, &last) != 0) throw std::runtime_error("cannot pin the broker");
    cpu_set_t rest;
    CPU_ZERO(&rest);
    std::string names;
    for (std::size_t i = cpus.size() - 4; i + 1 < cpus.size(); ++i) {
        CPU_SET(cpus[i], &rest);
        names += std::to_string(cpus[i]) + ",";
    }
    // Every thread already running (logs and the like), not only this one.
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error))
        sched_setaffinity(static_cast<pid_t>(std::atoi(task.path().filename().c_str())), sizeof rest, &rest);
    PrintText("mqtt_cpus", names + "broker " + std::to_string(cpus.back()));
}

// Messages/s arriving at the subscribers over a window that starts after a warm-up. The broker's
// and this process's CPU over the same window are printed beside it (KEY_broker_cpu, KEY_self_cpu,
// in cores): they tell a broker that carries all it can from a side that does not feed it.
double MeasureArrivals(const TSubscribers& subscriber, pid_t broker, const std::string& key, double warmUp,
                       double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(warmUp));
    const std::uint64_t c0 = subscriber.Count();
    const double broker0 = ProcessCpu(broker), self0 = SelfCpu();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const std::uint64_t c1 = subscriber.Count();
    const double span = Seconds(t0, Clock::now());
    Print(key + "_broker_cpu", (ProcessCpu(broker) - broker0) / span);
    Print(key + "_self_cpu", (SelfCpu() - self0) / span);
    return static_cast<double>(c1 - c0) / span;
}

// --part orvik or bare runs one side only: bench/run alternates them (ours, reference, ours, ...),
// each on a fresh broker, so a change in the machine's load between runs falls on both alike.
int BenchMQTT(const TArgs& args) {
    const int tags = args.Int("tags", 10000);
    const double seconds = args.Number("seconds", 10);
    const double warmUp = args.Number("warm-up", 3);
    const std::string part = args.Text("part", "both");
    const int changeMs = std::max(2, args.Int("change-ms", 100));
    constexpr int PerDevice = 100;
    TBroker broker;
    PinFanOut(broker.Pid());
    if (part != "bare") {
        double orvikRate = 0, offered = 0;
        TModbusPeer peer(tags);
        TChanger changer(peer, tags, std::chrono::milliseconds(changeMs));
        TRun run(false);
        TMQTTBroker* b1 = run.AddBroker(broker.GetPort());
        // Polled twice per change, so every change is seen.
        for (int d = 0; d * PerDevice < tags; ++d)
            run.AddDevice(Name("F", d), run.AddChannel(Name("K", d), peer.GetPort()),
                          static_cast<std::uint32_t>(changeMs / 2), d * PerDevice,
                          std::min(PerDevice, tags - d * PerDevice), FanTopicPrefix(d));
        TSubscribers subscriber(broker.GetPort());
        run.Start();
        if (!WaitFor([&] { return b1->GetConnected() && run.AllGood(); }, 60s))
            throw std::runtime_error("run did not start");
        const std::uint64_t r0 = changer.Rounds();
        const auto t0 = Clock::now();
        orvikRate = MeasureArrivals(subscriber, broker.Pid(), "mqtt_orvik", warmUp, seconds);
        offered = static_cast<double>(changer.Rounds() - r0) * tags / Seconds(t0, Clock::now());
        Print("mqtt_orvik_rate", orvikRate);
        Print("mqtt_offered_rate", offered);
    }
    if (part == "orvik") return 0;

    // The reference: a bare libmosquitto client publishing the same payloads (the values as text)
    // to the same topics at QoS 0, as fast as it can.
    TSubscribers subscriber(broker.GetPort());
    mosquitto* client = ConnectBarePublisher(broker.GetPort());
    std::vector<std::string> topics;
    for (int i = 0; i < tags; ++i) topics.push_back(FanTopicPrefix(i / PerDevice) + std::to_string(i));
    std::atomic<bool> stop{false};
    std::thread publisher([&] {
        std::uint16_t round = 0;
        while (!stop) {
            ++round;
            for (int i = 0; i < tags && !stop; ++i) {
                const std::string payload = std::to_string(static_cast<std::uint16_t>(round + i));
                mosquitto_publish(client, nullptr, topics[static_cast<std::size_t>(i)].c_str(),
                                  static_cast<int>(payload.size()), payload.data(), 0, false);
            }
        }
    });
    const double bareRate = MeasureArrivals(subscriber, broker.Pid(), "mqtt_bare", warmUp, seconds);
    stop = true;
    publisher.join();
    mosquitto_disconnect(client);
    mosquitto_loop_stop(client, true);
    mosquitto_destroy(client);
    Print("mqtt_bare_rate", bareRate);
    return 0;
}

// ---- 3. fan-out to OPC UA ----

// bench/ua-client.js: one node-opcua client subscribed to the nodes whose ids are in a file.
class TUaCounter {
public:
    TUaCounter(const std::string& url, const std::vector<std::uint32_t>& ids) {
        const std::string file = test::TempRoot() + "/ua-ids.txt";
        {
            std::ofstream out(file);
            for (std::uint32_t id : ids) out << id << '\n';
        }
        const std::string pki = test::MakeTempDir(Name("uaclient", FSerial++));
        const std::string script = std::string(ORVIK_BENCH_DIR) + "/ua-client.js";
        const std::string helper = GetOPCUAHelperFolder();
        const std::string log = test::TempRoot() + "/ua-client.txt";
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
    }
    ~TUaCounter() {
        close(FIn);
        if (FOut) std::fclose(FOut);
        kill(FPid, SIGKILL);
        waitpid(FPid, nullptr, 0);
    }
    // Blocks until every item is monitored; false when the client gave up.
    bool WaitReady() {
        char line[256];
        while (std::fgets(line, sizeof line, FOut))
            if (std::strncmp(line, "ready", 5) == 0) return true;
        return false;
    }
    std::uint64_t Count() {
        if (write(FIn, "count\n", 6) != 6) return 0;
        char line[256];
        while (std::fgets(line, sizeof line, FOut))
            if (std::strncmp(line, "count ", 6) == 0) return std::strtoull(line + 6, nullptr, 10);
        return 0;
    }

private:
    static inline int FSerial = 0;
    pid_t FPid = -1;
    int FIn = -1;
    FILE* FOut = nullptr;
};

std::uint64_t UnixMilliseconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// CPU seconds of the OPC UA helpers this process runs (not of the bench's client).
double OPCUAHelperCpu() {
    double sum = 0;
    for (pid_t pid : Descendants(getpid()))
        if (ReadText("/proc/" + std::to_string(pid) + "/cmdline").find("helper.js") != std::string::npos)
            sum += ProcessCpu(pid);
    return sum;
}

// Notifications/s, and the helper's CPU per notification: the figure the load on the machine
// moves least.
struct TFanOut {
    double Rate = 0;
    double HelperUsPerNotice = 0;
};

TFanOut MeasureNotifications(TUaCounter& client, double seconds) {
    std::this_thread::sleep_for(2s);
    const std::uint64_t c0 = client.Count();
    const double cpu0 = OPCUAHelperCpu();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const std::uint64_t notices = client.Count() - c0;
    const double cpu = OPCUAHelperCpu() - cpu0;
    TFanOut result;
    result.Rate = static_cast<double>(notices) / Seconds(t0, Clock::now());
    if (notices > 0) result.HelperUsPerNotice = cpu * 1e6 / static_cast<double>(notices);
    return result;
}

// The OPC UA helper alone, with its own certificates in a fresh folder, no security and anonymous
// access, listening on port.
std::uint32_t StartHelperAlone(const char* folder, std::uint16_t port) {
    const std::u16string root16 = UaUtf8ToUtf16(test::MakeTempDir(folder));
    if (!CreateSertificate(root16.c_str(), 0, 1)) throw std::runtime_error("no certificate for the helper");
    TUaServerInit init;
    init.FileVersion = u"1.0.0.0";
    init.RootNodeName = u"Configuration";
    init.PolicyMask = uaPolicyNone;
    init.AuthMask = uaAuthAnonymous;
    init.Port = port;
    init.CertificatesRoot = root16.c_str();
    const std::uint32_t handle = InitServer(&init);
    if (handle == 0) throw std::runtime_error("the helper did not start");
    return handle;
}

int BenchOPCUA(const TArgs& args) {
    const int tags = args.Int("tags", 10000);
    const double seconds = args.Number("seconds", 10);
    constexpr int PerDevice = 100;
    constexpr std::uint32_t PollPeriodMs = 50;  // the devices' period; the peer changes every 100 ms
    if (!RunHooks().OPCUAServerStart) {
        PrintText("opcua_na", "the OPC UA hub is not registered");
        return 0;
    }
    if (RunnerHooks().CheckCertificates) RunnerHooks().CheckCertificates();
    // The program's helper carries more than the measured nodes: every device's system tags are
    // nodes too, and their counters change with each exchange. Those pushes are counted here, so the
    // reference below carries as many nodes and changes.
    struct TOtherPushes {
        std::atomic<bool> Ready{false};
        std::vector<bool> Measured;  // by node handle; fixed once Ready
        std::atomic<std::uint64_t> Count{0};
    };
    auto others = std::make_shared<TOtherPushes>();
    const auto push = TagHooks().OPCUAUpdateTagValue;
    TagHooks().OPCUAUpdateTagValue = [push, others](const TOPCUATagValue& value) {
        if (others->Ready.load(std::memory_order_acquire) &&
            (value.Handle >= others->Measured.size() || !others->Measured[value.Handle]))
            others->Count.fetch_add(1, std::memory_order_relaxed);
        return push ? push(value) : true;
    };
    std::size_t otherNodes = 0;
    double otherRate = 0;
    TFanOut orvik;
    {
        TModbusPeer peer(tags);
        TChanger changer(peer, tags);
        TRun run(true);
        TOPCUAServer* server = run.Config().GetOPCUAServers().GetItem(0);
        server->FPort = test::FreeTcpPort();
        for (int d = 0; d * PerDevice < tags; ++d)
            run.AddDevice(Name("F", d), run.AddChannel(Name("K", d), peer.GetPort()), PollPeriodMs,
                          d * PerDevice, std::min(PerDevice, tags - d * PerDevice));
        run.Start();
        if (!WaitFor([&] { return ServersRunning() && run.AllGood(); }, 120s))
            throw std::runtime_error("run did not start");
        std::vector<std::uint32_t> ids;
        for (TModbusRegister* tag : run.Tags()) {
            ids.push_back(tag->FOPCUAIdentifier);
            const std::uint32_t node = tag->FOPCUAHandle.load();
            if (node == OPCUA_NO_HANDLE) continue;
            if (node >= others->Measured.size()) others->Measured.resize(node + 1);
            others->Measured[node] = true;
        }
        TTagsList& list = run.Config().GetTagsList();
        for (std::size_t i = 0; i < list.GetCount(); ++i)
            if (list.GetItem(static_cast<long>(i))->FOPCUAHandle.load() != OPCUA_NO_HANDLE) ++otherNodes;
        otherNodes -= std::min(otherNodes, ids.size());
        others->Ready.store(true, std::memory_order_release);
        const auto t0 = Clock::now();
        TUaCounter client("opc.tcp://127.0.0.1:" + std::to_string(server->FPort), ids);
        if (!client.WaitReady()) throw std::runtime_error("the OPC UA client did not subscribe (Orvik)");
        orvik = MeasureNotifications(client, seconds);
        otherRate = static_cast<double>(others->Count.load()) / Seconds(t0, Clock::now());
    }
    TagHooks().OPCUAUpdateTagValue = push;
    Print("opcua_orvik_rate", orvik.Rate);
    Print("opcua_other_nodes", static_cast<double>(otherNodes));
    Print("opcua_other_changes_per_s", otherRate);
    Print("opcua_orvik_helper_us_per_notification", orvik.HelperUsPerNotice);

    // The reference: the helper alone, fed the same values at the same rate through the library.
    const std::uint16_t port = test::FreeTcpPort();
    const std::uint32_t handle = StartHelperAlone("uapki", port);
    std::vector<std::int32_t> nodes;
    std::vector<std::uint32_t> ids;
    for (int i = 0; i < tags; ++i) {
        const std::u16string name = UaUtf8ToUtf16(Name("R", i));
        const std::u16string path = UaUtf8ToUtf16(Name("F", i / PerDevice) + ".G");
        TUaNode node;
        node.Name = name.c_str();
        node.Path = path.c_str();
        node.Description = name.c_str();
        node.Server = handle;
        node.Tag = static_cast<std::uint32_t>(i);
        node.DataType = uaUInt16;
        std::uint32_t id = 0;
        nodes.push_back(AddOPCTag(&node, &id));
        ids.push_back(id);
    }
    // The other nodes, shared out among the devices, not subscribed to, as the system tags are.
    const int devices = (tags + PerDevice - 1) / PerDevice;
    std::vector<std::vector<std::int32_t>> deviceOthers(static_cast<std::size_t>(devices));
    for (std::size_t k = 0; k < otherNodes; ++k) {
        const auto d = static_cast<int>(k % static_cast<std::size_t>(devices));
        const std::u16string name = UaUtf8ToUtf16(Name("S", static_cast<long long>(k)));
        const std::u16string path = UaUtf8ToUtf16(Name("F", d) + ".System");
        TUaNode node;
        node.Name = name.c_str();
        node.Path = path.c_str();
        node.Description = name.c_str();
        node.Server = handle;
        node.Tag = static_cast<std::uint32_t>(tags + static_cast<int>(k));
        node.DataType = uaUInt32;
        std::uint32_t id = 0;
        deviceOthers[static_cast<std::size_t>(d)].push_back(AddOPCTag(&node, &id));
    }
    if (!StartServers()) throw std::runtime_error("the helper did not open its endpoint");
    // The values come as the devices above give them: every 100 ms each device's block changes, and
    // the blocks arrive spread over one poll period, each with its source time. One burst of all
    // nodes per round would be an easier load than the one the program's helper gets.
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        // Each device's share of the other changes per round, carried over where it is a fraction.
        const double otherPerRound = otherRate / 10.0 / devices;
        std::vector<double> owed(static_cast<std::size_t>(devices), 0.0);
        std::vector<std::size_t> nextOther(static_cast<std::size_t>(devices), 0);
        std::uint32_t counter = 0;
        auto next = Clock::now();
        for (std::uint16_t round = 1; !stop; ++round) {
            for (int d = 0; d < devices && !stop; ++d) {
                std::this_thread::sleep_until(next + std::chrono::milliseconds(PollPeriodMs) * d / devices);
                const std::uint64_t time = UnixMilliseconds();
                for (int i = d * PerDevice; i < std::min(tags, (d + 1) * PerDevice); ++i) {
                    const auto value = static_cast<std::uint16_t>(round + i);
                    TItemValue record;
                    record.Tag = static_cast<std::uint32_t>(nodes[static_cast<std::size_t>(i)]);
                    record.Value = &value;
                    record.Status = 0;
                    record.Timestamp = time;
                    UpdateTagValue(&record);
                }
                const auto dd = static_cast<std::size_t>(d);
                const std::vector<std::int32_t>& mine = deviceOthers[dd];
                for (owed[dd] += otherPerRound; owed[dd] >= 1 && !mine.empty(); owed[dd] -= 1) {
                    const std::uint32_t value = ++counter;
                    TItemValue record;
                    record.Tag = static_cast<std::uint32_t>(mine[nextOther[dd]++ % mine.size()]);
                    record.Value = &value;
                    record.Status = 0;
                    record.Timestamp = time;
                    UpdateTagValue(&record);
                }
            }
            next += 100ms;
            std::this_thread::sleep_until(next);
        }
    });
    TFanOut alone;
    {
        TUaCounter client("opc.tcp://127.0.0.1:" + std::to_string(port), ids);
        if (!client.WaitReady()) throw std::runtime_error("the OPC UA client did not subscribe (helper)");
        alone = MeasureNotifications(client, seconds);
    }
    stop = true;
    feeder.join();
    StopServers();
    DeinitServers();
    Print("opcua_helper_rate", alone.Rate);
    Print("opcua_helper_us_per_notification", alone.HelperUsPerNotice);
    Print("opcua_offered_rate", tags * 10.0);
    return 0;
}

// ---- 6. the OPC UA helper's memory per node ----

// The helper alone (as the fan-out's reference) carrying nodes as the program sends them for
// devices of a hundred word tags, every value changing once a second; its resident size after the
// given time.
int BenchUaMemory(const TArgs& args) {
    const int count = args.Int("nodes", 10000);
    const double seconds = args.Number("seconds", 20);
    constexpr int PerDevice = 100;
    if (RunnerHooks().CheckCertificates) RunnerHooks().CheckCertificates();
    const std::uint32_t handle = StartHelperAlone("uamem", test::FreeTcpPort());
    std::vector<std::int32_t> nodes;
    for (int i = 0; i < count; ++i) {
        const std::u16string name = UaUtf8ToUtf16(Name("R", i));
        const std::u16string path = UaUtf8ToUtf16(Name("D", i / PerDevice) + ".G");
        TUaNode node;
        node.Name = name.c_str();
        node.Path = path.c_str();
        node.Description = u"";
        node.Server = handle;
        node.Tag = static_cast<std::uint32_t>(i);
        node.DataType = uaUInt16;
        std::uint32_t id = 0;
        nodes.push_back(AddOPCTag(&node, &id));
    }
    if (!StartServers()) throw std::runtime_error("the helper did not open its endpoint");
    const double rssStarted = [] {
        double sum = 0;
        for (pid_t pid : Descendants(getpid()))
            if (ReadText("/proc/" + std::to_string(pid) + "/cmdline").find("helper.js") != std::string::npos)
                sum += ProcessRssKb(pid);
        return sum;
    }();
    const auto t0 = Clock::now();
    for (std::uint16_t round = 1; Seconds(t0, Clock::now()) < seconds; ++round) {
        const std::uint64_t time = UnixMilliseconds();
        for (int i = 0; i < count; ++i) {
            const auto value = static_cast<std::uint16_t>(round + i);
            TItemValue record;
            record.Tag = static_cast<std::uint32_t>(nodes[static_cast<std::size_t>(i)]);
            record.Value = &value;
            record.Status = 0;
            record.Timestamp = time;
            UpdateTagValue(&record);
        }
        std::this_thread::sleep_until(t0 + std::chrono::seconds(round));
    }
    double rss = 0, peak = 0;
    for (pid_t pid : Descendants(getpid()))
        if (ReadText("/proc/" + std::to_string(pid) + "/cmdline").find("helper.js") != std::string::npos) {
            rss += ProcessRssKb(pid);
            std::istringstream lines(ReadText("/proc/" + std::to_string(pid) + "/status"));
            std::string line;
            while (std::getline(lines, line))
                if (line.rfind("VmHWM:", 0) == 0) peak += std::atof(line.c_str() + 6);
        }
    StopServers();
    DeinitServers();
    Print("uamem_nodes", count);
    Print("uamem_helper_rss_started_mb", rssStarted / 1024.0);
    Print("uamem_helper_rss_mb", rss / 1024.0);
    Print("uamem_helper_peak_rss_mb", peak / 1024.0);
    Print("uamem_helper_bytes_per_node", rss * 1024.0 / count);
    return 0;
}

// ---- 5. configuration scale ----

// Walks every element and attribute as a loader must, so the parse is not the whole reference.
std::size_t WalkXml(const pugi::xml_node& node) {
    std::size_t sum = 0;
    for (const pugi::xml_attribute& a : node.attributes())
        sum += std::strlen(a.name()) + std::strlen(a.value());
    for (const pugi::xml_node& child : node.children()) sum += 1 + WalkXml(child);
    return sum;
}

int GenerateConfig(const TArgs& args, const std::string& path) {
    const int devices = args.Int("devices", 1000), tags = args.Int("tags", 100);
    const auto port = static_cast<std::uint16_t>(args.Int("port", 0));
    constexpr int DevicesPerChannel = 10;
    TRun run(true);
    TEthernetChannel* channel = nullptr;
    for (int d = 0; d < devices; ++d) {
        if (d % DevicesPerChannel == 0) channel = run.AddChannel(Name("K", d / DevicesPerChannel), port);
        run.AddDevice(Name("D", d), channel, 1000, 0, tags, {},
                      static_cast<std::uint8_t>(1 + d % DevicesPerChannel));
    }
    run.Config().GetDevices().UpdateTagsNames();
    return run.Config().SaveConfig(path) ? 0 : 1;
}

int BenchConfig(const TArgs& args, const std::string& self) {
    const double pollSeconds = args.Number("poll-seconds", 60);
    TSimProcess sim(self);
    const std::string path = test::TempRoot() + "/scale.cfx";
    {
        test::TChildProcess generator;
        generator.Start(
            self,
            {"config-gen", "--devices", std::to_string(args.Int("devices", 1000)), "--tags",
             std::to_string(args.Int("tags", 100)), "--port", std::to_string(sim.GetPort()), "--file", path},
            {}, test::TempRoot() + "/gen.txt");
        if (generator.Wait(600s) != 0)
            throw std::runtime_error("configuration not generated: " +
                                     test::ReadFile(test::TempRoot() + "/gen.txt"));
    }
    // pugixml alone: parse and walk the same file.
    double parseSeconds = 0;
    {
        const auto t0 = Clock::now();
        pugi::xml_document doc;
        if (!doc.load_file(path.c_str())) throw std::runtime_error("pugixml cannot parse the file");
        const std::size_t sum = WalkXml(doc);
        parseSeconds = Seconds(t0, Clock::now());
        if (sum == 0) throw std::runtime_error("empty file");
    }
    const pid_t self_pid = getpid();
    TRun run(true);
    const auto t0 = Clock::now();
    if (!run.Config().LoadConfig(path)) throw std::runtime_error("the configuration did not load");
    const double loadSeconds = Seconds(t0, Clock::now());
    const std::size_t tagCount = run.Config().GetDevices().GetAllTagsCount();
    const double configured = static_cast<double>(args.Int("devices", 1000)) * args.Int("tags", 100);
    const double rssLoaded = ProcessRssKb(self_pid);
    const double heapLoaded = static_cast<double>(mallinfo2().uordblks);
    // The run's OPC UA server on a port of its own, with the certificate the program makes at start.
    if (run.Config().GetOPCUAServers().GetCount() > 0)
        run.Config().GetOPCUAServers().GetItem(0)->FPort = test::FreeTcpPort();
    if (RunnerHooks().CheckCertificates) RunnerHooks().CheckCertificates();

    const auto goodExchanges = [&] {
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < run.Config().GetDevices().GetCount(); ++i)
            if (TDevice* device = run.Config().GetDevices().GetDevice(i); device->GetGoodTag())
                sum += device->GetGoodTag()->GetValue().AsUInt64();
        return sum;
    };
    AppState().StartSequence(false);
    // The CPU figure leaves out the start (connects, the OPC UA helper's start): it is taken over
    // the last three quarters of the polling time.
    std::this_thread::sleep_for(std::chrono::duration<double>(pollSeconds / 4));
    const std::uint64_t good0 = goodExchanges();
    const double cpu0 = SelfCpu();
    std::this_thread::sleep_for(std::chrono::duration<double>(pollSeconds - pollSeconds / 4));
    const double pollCpu = SelfCpu() - cpu0;
    const std::uint64_t good = goodExchanges();
    const double rssPolling = ProcessRssKb(self_pid);
    const double heapPolling = static_cast<double>(mallinfo2().uordblks);
    double helpersRss = 0;
    for (pid_t child : Descendants(self_pid))
        if (child != sim.Pid()) helpersRss += ProcessRssKb(child);
    AppState().StopSequence();

    const auto s0 = Clock::now();
    if (!run.Config().SaveConfig(test::TempRoot() + "/saved.cfx"))
        throw std::runtime_error("the configuration did not save");
    const double saveSeconds = Seconds(s0, Clock::now());

    Print("config_tags", static_cast<double>(tagCount));
    Print("config_heap_in_use_loaded_mb", heapLoaded / 1048576.0);
    Print("config_heap_in_use_polling_mb", heapPolling / 1048576.0);
    Print("config_file_mb",
          static_cast<double>(std::ifstream(path, std::ios::ate | std::ios::binary).tellg()) / 1e6);
    Print("config_load_s", loadSeconds);
    Print("config_save_s", saveSeconds);
    Print("config_pugixml_s", parseSeconds);
    Print("config_rss_loaded_mb", rssLoaded / 1024.0);
    Print("config_rss_polling_mb", rssPolling / 1024.0);
    // Per configured tag (the devices' own system tags are part of what a tag costs).
    Print("config_bytes_per_tag_loaded", rssLoaded * 1024.0 / configured);
    Print("config_bytes_per_tag_polling", rssPolling * 1024.0 / configured);
    Print("config_helpers_rss_mb", helpersRss / 1024.0);
    Print("config_good_exchanges", static_cast<double>(good));
    if (good > good0) Print("config_cpu_us_per_exchange", pollCpu / static_cast<double>(good - good0) * 1e6);
    return 0;
}

// ---- 6. MQTT publishing at plant scale ----

// 1,000 devices of 100 tags (10 a channel) polled every 10 s from a slave whose first 3 registers
// change each second, so 300 of the 100,000 values change a second and the rest stand still.
// --part on publishes every tag to a local broker, --part off publishes none, --part bare is the
// reference: one libmosquitto client publishing as many messages a second, alone. Each part prints
// its process CPU (cores) and resident set over a window after a warm-up of one poll period; the
// parts run as separate invocations, alternated by bench/run.
int BenchMQTTScale(const TArgs& args, const std::string& self) {
    const int devices = args.Int("devices", 1000), tags = args.Int("tags", 100);
    const int changing = args.Int("changing", 3);
    const auto period = static_cast<std::uint32_t>(args.Int("period", 10000));
    const double seconds = args.Number("seconds", 30);
    const std::string part = args.Text("part", "on");
    const pid_t selfPid = getpid();
    TBroker broker;
    const double messagesPerSecond = static_cast<double>(devices) * changing * 1000.0 / period;
    if (part == "bare") {
        TCountingSubscriber subscriber(broker.GetPort(), "bench/scale/#");
        mosquitto* client = ConnectBarePublisher(broker.GetPort());
        // The same topics and payloads at the same pace, in bursts of one device's changes.
        const double cpu0 = SelfCpu();
        const std::uint64_t count0 = subscriber.Count();
        const auto t0 = Clock::now();
        std::uint64_t sent = 0;
        for (std::uint16_t round = 0; Seconds(t0, Clock::now()) < seconds; ++round) {
            const int d = round % devices;
            for (int i = 0; i < changing; ++i) {
                const std::string topic = Name("bench/scale/", d) + "/" + std::to_string(i);
                const std::string payload = std::to_string(static_cast<std::uint16_t>(round + i));
                mosquitto_publish(client, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                  payload.data(), 0, false);
                ++sent;
            }
            std::this_thread::sleep_until(
                t0 + std::chrono::duration<double>(static_cast<double>(sent) / messagesPerSecond));
        }
        const double span = Seconds(t0, Clock::now());
        const double cpu = SelfCpu() - cpu0;
        WaitFor([&] { return subscriber.Count() - count0 >= sent; }, 10s);
        mosquitto_disconnect(client);
        mosquitto_loop_stop(client, true);
        mosquitto_destroy(client);
        Print("mqttscale_bare_cpu", cpu / span);
        Print("mqttscale_bare_msgs_per_s", static_cast<double>(sent) / span);
        Print("mqttscale_bare_cpu_us_per_msg", cpu / static_cast<double>(sent) * 1e6);
        return 0;
    }
    const bool publish = part == "on";
    TSimProcess sim(self, changing);
    TCountingSubscriber subscriber(broker.GetPort(), "bench/scale/#");
    TRun run(false);
    TMQTTBroker* b1 = run.AddBroker(broker.GetPort());
    constexpr int DevicesPerChannel = 10;
    TEthernetChannel* channel = nullptr;
    for (int d = 0; d < devices; ++d) {
        if (d % DevicesPerChannel == 0)
            channel = run.AddChannel(Name("K", d / DevicesPerChannel), sim.GetPort());
        run.AddDevice(Name("D", d), channel, period, 0, tags, publish ? Name("bench/scale/", d) + "/" : "",
                      static_cast<std::uint8_t>(1 + d % DevicesPerChannel));
    }
    run.Start();
    if (!WaitFor([&] { return (!publish || b1->GetConnected()) && run.AllGood(); }, 120s))
        throw std::runtime_error("run did not start");
    // Past the first poll of every device and the publication of every first value.
    std::this_thread::sleep_for(std::chrono::milliseconds(period + 2000));
    const double cpu0 = SelfCpu();
    const std::uint64_t count0 = subscriber.Count();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double span = Seconds(t0, Clock::now());
    const double cpu = SelfCpu() - cpu0;
    const std::uint64_t messages = subscriber.Count() - count0;
    const std::string key = publish ? "mqttscale_on" : "mqttscale_off";
    Print(key + "_cpu", cpu / span);
    Print(key + "_rss_mb", ProcessRssKb(selfPid) / 1024.0);
    Print(key + "_msgs_per_s", static_cast<double>(messages) / span);
    Print("mqttscale_tags", static_cast<double>(run.Tags().size()));
    return 0;
}

// For profiling the load and save alone: a file made by config-gen loaded and saved in turn.
int ProfileConfig(const TArgs& args, const std::string& path) {
    const int times = args.Int("times", 3);
    double load = 0, save = 0;
    for (int i = 0; i < times; ++i) {
        TRun run(true);
        const auto t0 = Clock::now();
        if (!run.Config().LoadConfig(path)) throw std::runtime_error("the configuration did not load");
        const auto t1 = Clock::now();
        if (!run.Config().SaveConfig(test::TempRoot() + "/saved.cfx"))
            throw std::runtime_error("the configuration did not save");
        load += Seconds(t0, t1);
        save += Seconds(t1, Clock::now());
    }
    Print("config_load_s", load / times);
    Print("config_save_s", save / times);
    return 0;
}

}  // namespace
}  // namespace orvik::bench

int main(int argc, char** argv) {
    using namespace orvik;
    using namespace orvik::bench;
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s modbus|latency|mqtt|opcua|config|uamem|mqttscale [--name value]...\n",
                     argv[0]);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    const std::string figure = argv[1];
    const TArgs args(argc, argv);
    // Data and user folders of this run only; a child generator gets its own.
    test::InitTempRoot();
    RegisterAll();
    int rc = 1;
    try {
        char self[4096] = {};
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        const std::string program = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : argv[0];
        PrintText("cores", std::to_string(std::thread::hardware_concurrency()));
        if (figure == "modbus")
            rc = BenchModbus(args, program);
        else if (figure == "serve")
            rc = Serve(args);
        else if (figure == "latency")
            rc = BenchLatency(args);
        else if (figure == "mqtt")
            rc = BenchMQTT(args);
        else if (figure == "opcua")
            rc = BenchOPCUA(args);
        else if (figure == "config")
            rc = BenchConfig(args, program);
        else if (figure == "uamem")
            rc = BenchUaMemory(args);
        else if (figure == "mqttscale")
            rc = BenchMQTTScale(args, program);
        else if (figure == "config-gen") {
            std::string file;
            for (int i = 2; i + 1 < argc; ++i)
                if (std::string(argv[i]) == "--file") file = argv[i + 1];
            rc = GenerateConfig(args, file);
        } else if (figure == "config-profile") {
            std::string file;
            for (int i = 2; i + 1 < argc; ++i)
                if (std::string(argv[i]) == "--file") file = argv[i + 1];
            rc = ProfileConfig(args, file);
        } else {
            std::fprintf(stderr, "unknown figure %s\n", figure.c_str());
            rc = 2;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench %s failed: %s\n", figure.c_str(), e.what());
        rc = 1;
    }
    test::RemoveTempRoot();
    return rc;
}
