// Demo and test simulator: a Modbus slave whose registers change over time.
//   orvik-modbus-sim [--port N] [--seconds N] [--regs LIST] [--regs-file PATH] [--slave N]
//                    [--mute-writes] [--rtu-pty | --dial HOST:PORT [--bind ADDR]]
// By default a Modbus TCP slave on 127.0.0.1:1502. --rtu-pty serves Modbus RTU on a new
// pseudo-terminal; --dial connects out to HOST:PORT (a dial-in modem) and serves RTU frames over
// that connection, reconnecting every 500 ms while it is down. RTU answers only unit --slave.
// Holding registers: 0 seconds since start, 1 a slow ramp 0..999, 2 a sawtooth 0..99, 3..9 fixed
// 3..9; registers given by --regs/--regs-file (address=value) keep their value instead; input
// registers mirror them; coils 0..7 follow bit i of the seconds counter. --mute-writes: write
// requests (functions 5, 6, 15, 16) get no answer, reads are answered as ever.
#include <arpa/inet.h>
#include <fcntl.h>
#include <modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "tools/sim/PtyServe.h"
#include "tools/sim/RtuFrames.h"

namespace {
using orvik::sim::TClock;
using namespace std::chrono_literals;

constexpr const char* Usage =
    "usage: orvik-modbus-sim [--port N] [--seconds N] [--regs ADDR=VALUE,...] [--regs-file PATH] "
    "[--slave N] [--mute-writes] [--rtu-pty | --dial HOST:PORT [--bind ADDR]]\n";
// Serves twice: as the limit on waiting for one connect, and as the spacing between the starts of
// two attempts.
constexpr auto RedialPeriod = 500ms;
// Must not exceed MinRegisters, because Refresh writes this many holding and input registers
// without checking the size of the mapping.
constexpr int PatternRegisters = 10;
// Also the number of coils and discrete inputs, so the eight coils that Refresh sets fit too.
constexpr int MinRegisters = 100;

struct TOptions {
    int Port = 1502;
    long Seconds = 0;  // 0: until a signal
    // Ordered by address; TSlave relies on that to find the highest one. An address given twice
    // keeps its last value: 5=1,5=2 leaves 5 at 2.
    std::map<int, std::uint16_t> Fixed;
    // Read by the RTU transports; ServeTcp does not look at it.
    int Slave = 1;
    bool RtuPty = false;
    bool MuteWrites = false;
    std::optional<sockaddr_in> Dial;
    // Port 0, so the kernel picks the local port and only the source address is fixed.
    std::optional<sockaddr_in> Bind;
};

// Parses the whole text as one decimal number within low..high. Surrounding blanks are trimmed
// first because from_chars does not skip them. Leftover characters fail the end check: " 12 "
// gives 12, while "12x", "1 2", "+5" and an empty text give nothing. A number too large for T is
// reported through ec.
template <typename T>
std::optional<T> ParseNumber(std::string_view text, T low, T high) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < low || value > high)
        return std::nullopt;
    return value;
}

// "address=value", both decimal 0..65535.
bool ParseRegister(std::string_view item, std::map<int, std::uint16_t>& fixed) {
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) return false;
    const auto address = ParseNumber<int>(item.substr(0, eq), 0, 65535);
    const auto value = ParseNumber<int>(item.substr(eq + 1), 0, 65535);
    if (!address || !value) return false;
    // Plain assignment, so --regs and --regs-file may be combined and repeated, the later entry
    // winning.
    fixed[*address] = static_cast<std::uint16_t>(*value);
    return true;
}

// Splits at commas and stops at the first bad item. An empty item is bad, so "1=2," and an empty
// list both fail. Items before the bad one are already stored; ParseOptions discards the whole
// result in that case.
bool ParseRegisterList(std::string_view list, std::map<int, std::uint16_t>& fixed) {
    while (true) {
        const auto comma = list.find(',');
        // Without a comma find gives npos, and substr then takes the rest of the list as the last
        // item.
        if (!ParseRegister(list.substr(0, comma), fixed)) return false;
        if (comma == std::string_view::npos) return true;
        list.remove_prefix(comma + 1);
    }
}

// One address=value per line. Text from '#' on is dropped, and lines left blank are skipped: "40=7
// # level" stores 7 at 40. A comma does not separate entries here, since "1=2,3=4" fails as a
// number.
bool ParseRegisterFile(const std::string& path, std::map<int, std::uint16_t>& fixed) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        std::string_view item = line;
        item = item.substr(0, item.find('#'));
        // The '\r' lets blank lines of a file with CRLF endings pass as blank; on other lines
        // ParseNumber trims it.
        if (item.find_first_not_of(" \t\r") == std::string_view::npos) continue;
        if (!ParseRegister(item, fixed)) return false;
    }
    return true;
}

// Takes a dotted IPv4 address. inet_pton does no name lookup, so a host name gives nothing.
std::optional<sockaddr_in> ParseAddress(const std::string& host, int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return std::nullopt;
    return addr;
}

std::optional<TOptions> ParseOptions(int argc, char** argv) {
    TOptions o;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--rtu-pty") {
            o.RtuPty = true;
            continue;
        }
        if (name == "--mute-writes") {
            o.MuteWrites = true;
            continue;
        }
        // The flags without a value are handled above; any other name consumes the next argument,
        // so a name at the very end is an error.
        if (i + 1 >= argc) return std::nullopt;
        const std::string value = argv[++i];
        if (name == "--port") {
            const auto port = ParseNumber<int>(value, 1, 65535);
            if (!port) return std::nullopt;
            o.Port = *port;
        } else if (name == "--seconds") {
            const auto seconds = ParseNumber<long>(value, 0, 100000000);
            if (!seconds) return std::nullopt;
            o.Seconds = *seconds;
        } else if (name == "--regs") {
            if (!ParseRegisterList(value, o.Fixed)) return std::nullopt;
        } else if (name == "--regs-file") {
            if (!ParseRegisterFile(value, o.Fixed)) return std::nullopt;
        } else if (name == "--slave") {
            const auto slave = ParseNumber<int>(value, 1, 247);
            if (!slave) return std::nullopt;
            o.Slave = *slave;
        } else if (name == "--dial") {
            const auto colon = value.rfind(':');
            if (colon == std::string::npos) return std::nullopt;
            const auto port = ParseNumber<int>(std::string_view(value).substr(colon + 1), 1, 65535);
            if (!port) return std::nullopt;
            o.Dial = ParseAddress(value.substr(0, colon), *port);
            if (!o.Dial) return std::nullopt;
        } else if (name == "--bind") {
            o.Bind = ParseAddress(value, 0);
            if (!o.Bind) return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    // Checked after the loop so that the order of the options does not matter: --bind may come
    // before --dial.
    if ((o.RtuPty && o.Dial) || (o.Bind && !o.Dial)) return std::nullopt;
    return o;
}

// The register pattern, the clock and the run limit, shared by every transport.
class TSlave {
public:
    // Keeps a reference to the options, so they must outlive this object. The mapping may be null
    // after construction; main checks Map() before anything calls Refresh.
    explicit TSlave(const TOptions& options) : FOptions(options) {
        // Registers are numbered from 0, so the highest fixed address needs one more entry: 250=7
        // gives 251 registers, while 40=1 stays at the minimum of 100.
        const int registers =
            std::max(MinRegisters, options.Fixed.empty() ? 0 : options.Fixed.rbegin()->first + 1);
        FMap = modbus_mapping_new(MinRegisters, MinRegisters, registers, registers);
        // Set once: a client may still write them.
        if (FMap)
            for (const auto& [address, value] : options.Fixed) FMap->tab_registers[address] = value;
    }
    ~TSlave() {
        if (FMap) modbus_mapping_free(FMap);
    }
    TSlave(const TSlave&) = delete;
    TSlave& operator=(const TSlave&) = delete;

    modbus_mapping_t* Map() const { return FMap; }
    // With a limit of 5 seconds this turns true at 50 tenths; at 49 the division still gives 4. A
    // limit of 0 leaves the stop request as the sole end.
    bool Done() const {
        return orvik::sim::StopRequested() || (FOptions.Seconds > 0 && Tenths() / 10 >= FOptions.Seconds);
    }
    // Recomputes the values from the elapsed time; the serving loops call it on each pass. At 1234
    // tenths register 0 is 123, register 1 is 234 and register 2 is 23. A client's write to an
    // unfixed register 0..9 or to coils 0..7 therefore lasts until the next pass, while one to a
    // fixed register stays.
    void Refresh() {
        const long tenths = Tenths();
        const long seconds = tenths / 10;
        std::uint16_t pattern[PatternRegisters] = {static_cast<std::uint16_t>(seconds & 0xFFFF),
                                                   static_cast<std::uint16_t>(tenths % 1000),
                                                   static_cast<std::uint16_t>(seconds % 100)};
        for (int i = 3; i < PatternRegisters; ++i) pattern[i] = static_cast<std::uint16_t>(i);
        for (int i = 0; i < PatternRegisters; ++i)
            if (!FOptions.Fixed.contains(i)) FMap->tab_registers[i] = pattern[i];
        // Copied after the pattern is written, so both tables show the same moment. The loop below
        // adds fixed addresses above 9, including values a client has since written there.
        for (int i = 0; i < PatternRegisters; ++i) FMap->tab_input_registers[i] = FMap->tab_registers[i];
        for (const auto& [address, value] : FOptions.Fixed)
            FMap->tab_input_registers[address] = FMap->tab_registers[address];
        // At 123 seconds, binary 01111011, coils 2 and 7 are off and the other six are on.
        for (int i = 0; i < 8; ++i) FMap->tab_bits[i] = static_cast<std::uint8_t>((seconds >> i) & 1);
    }
    // Sleeps in short steps so that a signal or the end of the run is noticed.
    void Pause(std::chrono::milliseconds time) const {
        // A zero or negative time puts the end in the past, and the loop returns without sleeping.
        const auto until = TClock::now() + time;
        while (!Done() && TClock::now() < until) std::this_thread::sleep_for(20ms);
    }

private:
    long Tenths() const {
        return static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - FStart).count() / 100);
    }

    const TOptions& FOptions;
    // The run time and the pattern both count from construction, not from the first connection.
    const TClock::time_point FStart = TClock::now();
    modbus_mapping_t* FMap = nullptr;
};

// A request the options leave unanswered; the function code follows the header.
bool Unanswered(const TOptions& options, const std::uint8_t* request, int headerLength) {
    // The header is the 7 bytes before the function code on TCP and the single unit address byte
    // on RTU. Since modbus_reply also carries out the write, a muted request leaves the registers
    // and coils unchanged.
    const std::uint8_t function = request[headerLength];
    return options.MuteWrites && (function == 5 || function == 6 || function == 15 || function == 16);
}

// Serves all clients from one thread with select, sharing one libmodbus context and one mapping,
// so a value written by one client is seen by the others.
int ServeTcp(const TOptions& options, TSlave& slave) {
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", options.Port);
    if (!ctx) {
        std::fprintf(stderr, "modbus-sim: %s\n", modbus_strerror(errno));
        return 1;
    }
    const int server = modbus_tcp_listen(ctx, 16);
    if (server < 0) {
        std::fprintf(stderr, "modbus-sim: cannot listen on 127.0.0.1:%d: %s\n", options.Port,
                     modbus_strerror(errno));
        modbus_free(ctx);
        return 1;
    }
    std::printf("modbus-sim: listening on 127.0.0.1:%d\n", options.Port);
    // Output to a pipe or file is buffered, so without the flush a program waiting for this line
    // might not see it until exit.
    std::fflush(stdout);

    fd_set all;
    FD_ZERO(&all);
    FD_SET(server, &all);
    int maxFd = server;
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    while (!slave.Done()) {
        slave.Refresh();
        // select overwrites the set it is given, so it works on a copy and the full set stays in
        // all.
        fd_set ready = all;
        // Wakes the loop after at most 100 ms without traffic, to refresh the registers and test
        // for the end. It is set anew each pass because Linux select changes it.
        timeval tv{0, 100000};
        const int n = select(maxFd + 1, &ready, nullptr, nullptr, &tv);
        // Covers the timeout and an interrupting signal alike; the loop condition then decides
        // whether to go on.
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
            // The context holds one socket at a time, so it is pointed at this client before both
            // the receive and the reply.
            modbus_set_socket(ctx, fd);
            const int rc = modbus_receive(ctx, query);
            if (rc > 0) {
                if (!Unanswered(options, query, modbus_get_header_length(ctx)))
                    modbus_reply(ctx, query, rc, slave.Map());
            } else if (rc == -1) {
                // Reached when the client disconnects as well as on a receive error. maxFd is not
                // lowered; the cleared bit makes the scan skip that number.
                close(fd);
                FD_CLR(fd, &all);
            }
        }
    }
    close(server);
    modbus_free(ctx);
    return 0;
}

// Answers RTU requests arriving on fd until the peer goes away or the run ends.
// libmodbus builds the answers: an RTU context pointed at the descriptor writes them with their CRC.
void ServeRtu(int fd, const TOptions& options, TSlave& slave) {
    // The device name and line settings are placeholders: modbus_connect is not called, so no port
    // is opened, and the descriptor is supplied below.
    modbus_t* ctx = modbus_new_rtu("rtu", 9600, 'N', 8, 1);
    if (!ctx) return;
    modbus_set_slave(ctx, options.Slave);
    modbus_set_socket(ctx, fd);
    // Its answer to a bad quantity would otherwise first wait out the response time.
    modbus_set_response_timeout(ctx, 0, 1);
    orvik::sim::TRtuRequestReader reader(static_cast<std::uint8_t>(options.Slave));
    bool open = true;
    while (open && !slave.Done()) {
        slave.Refresh();
        // The 100 ms limit keeps the registers current and the end noticed on a silent line. The
        // reader is asked for requests after a timeout as well, with the current time.
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            std::uint8_t buffer[512];
            // A read may hold part of a request or several, so the bytes go to the reader, which
            // hands out requests. A result of 0 or an error other than EAGAIN and EINTR ends the
            // session; EAGAIN can occur because Dial leaves its socket non-blocking.
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n > 0)
                reader.Add(std::span(buffer, static_cast<std::size_t>(n)), TClock::now());
            else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                open = false;
        }
        // Drains what the reader has ready, also on the pass where the peer went away.
        while (auto request = reader.Next(TClock::now())) {
            // libmodbus reads fixed offsets of the request: give it a full-size buffer.
            std::uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH] = {};
            // The request must fit in query, as the copy itself has no bound.
            std::copy(request->begin(), request->end(), query);
            if (!Unanswered(options, query, 1))
                modbus_reply(ctx, query, static_cast<int>(request->size()), slave.Map());
        }
    }
    modbus_free(ctx);
}

// Ends the run once ServeRtu returns, whereas ServeDial starts over with a new connection.
int ServePty(const TOptions& options, TSlave& slave) {
    const auto pty = orvik::sim::OpenPty("modbus-sim");
    if (!pty) return 1;
    const int master = pty->Master;
    ServeRtu(master, options, slave);
    orvik::sim::ClosePty(*pty);
    return 0;
}

// One connection attempt within the redial period; the connected socket or -1.
int Dial(const TOptions& options) {
    // Non-blocking, so that connect returns at once and the wait can be bounded by poll.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    const sockaddr_in& peer = *options.Dial;
    if (options.Bind &&
        bind(fd, reinterpret_cast<const sockaddr*>(&*options.Bind), sizeof(sockaddr_in)) != 0) {
        close(fd);
        return -1;
    }
    if (connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
        pollfd p{fd, POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof error;
        // errno is tested first, while it still belongs to connect; poll could change it. A socket
        // becomes writable on failure as well as on success, so SO_ERROR tells the two apart.
        if (errno != EINPROGRESS || poll(&p, 1, static_cast<int>(RedialPeriod.count())) <= 0 ||
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
            close(fd);
            return -1;
        }
    }
    return fd;
}

int ServeDial(const TOptions& options, TSlave& slave) {
    while (!slave.Done()) {
        // Taken before dialing so that the time spent counts towards the period. A refusal after
        // 20 ms leaves a pause of about 480 ms; after a connection that lasted longer than 500 ms
        // the difference is negative and the next attempt follows at once.
        const auto attempt = TClock::now();
        const int fd = Dial(options);
        if (fd >= 0) {
            sockaddr_in local{};
            socklen_t size = sizeof local;
            // Reports the local end of the connection, whose port the kernel chose.
            getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
            char host[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &local.sin_addr, host, sizeof host);
            std::printf("modbus-sim: connected %s:%u\n", host, static_cast<unsigned>(ntohs(local.sin_port)));
            std::fflush(stdout);
            ServeRtu(fd, options, slave);
            close(fd);
        }
        slave.Pause(
            std::chrono::duration_cast<std::chrono::milliseconds>(attempt + RedialPeriod - TClock::now()));
    }
    return 0;
}
}  // namespace

// Exit status 2 means bad options, 1 a failed setup, and 0 a run that ended by limit, signal or,
// with a pseudo-terminal, the end of its session.
int main(int argc, char** argv) {
    const auto options = ParseOptions(argc, argv);
    if (!options) {
        std::fputs(Usage, stderr);
        return 2;
    }
    orvik::sim::InstallStopSignals();
    // A reply to a peer that has already closed then fails with an error instead of killing the
    // process.
    signal(SIGPIPE, SIG_IGN);

    TSlave slave(*options);
    if (!slave.Map()) {
        std::fprintf(stderr, "modbus-sim: %s\n", modbus_strerror(errno));
        return 1;
    }
    if (options->RtuPty) return ServePty(*options, slave);
    if (options->Dial) return ServeDial(*options, slave);
    return ServeTcp(*options, slave);
}
