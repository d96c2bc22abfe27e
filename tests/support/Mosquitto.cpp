#include "tests/support/Mosquitto.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "tests/support/TestSupport.h"

namespace orvik::test {

namespace {

bool CanConnect(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    return ok;
}

std::string TrimEnd(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

}  // namespace

std::string ShellQuote(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::uint16_t FreeTcpPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(fd);
        throw std::runtime_error("bind");
    }
    close(fd);
    return ntohs(addr.sin_port);
}

TMosquitto::TMosquitto(TMosquittoOptions options) : FOptions(std::move(options)) {
    static std::atomic<int> counter{0};
    FFolder = MakeTempDir("mosquitto" + std::to_string(counter++));
    FPort = FreeTcpPort();
    FConfig = FFolder + "/mosquitto.conf";
    std::string conf;
    conf += "listener " + std::to_string(FPort) + " 127.0.0.1\n";
    conf += std::string("allow_anonymous ") + (FOptions.AllowAnonymous ? "true" : "false") + "\n";
    conf += "persistence false\n";
    if (FOptions.MaxPacketSize != 0)
        conf += "max_packet_size " + std::to_string(FOptions.MaxPacketSize) + "\n";
    // Run as the test's own user, so the broker reads the files in the test's folder.
    conf += "user " + TrimEnd(RunCommand("id -un")) + "\n";
    conf += "log_dest file " + FFolder + "/mosquitto.log\n";
    conf += "log_type all\n";
    if (!FOptions.Users.empty()) {
        const std::string passwd = FFolder + "/passwd";
        bool first = true;
        for (const std::string& pair : FOptions.Users) {
            const auto colon = pair.find(':');
            const std::string cmd = "mosquitto_passwd -b " + std::string(first ? "-c " : "") +
                                    ShellQuote(passwd) + " " + ShellQuote(pair.substr(0, colon)) + " " +
                                    ShellQuote(pair.substr(colon + 1)) + " 2>&1";
            int status = 0;
            RunCommand(cmd, &status);
            if (status != 0) throw std::runtime_error("mosquitto_passwd failed");
            first = false;
        }
        conf += "password_file " + passwd + "\n";
    }
    if (!FOptions.CertFile.empty()) {
        conf += "cafile " + FOptions.CAFile + "\n";
        conf += "certfile " + FOptions.CertFile + "\n";
        conf += "keyfile " + FOptions.KeyFile + "\n";
    }
    WriteFile(FConfig, conf);
}

TMosquitto::~TMosquitto() {
    Stop();
}

void TMosquitto::Start() {
    if (FPid > 0) return;
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        // Never outlive the test process.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        execlp("mosquitto", "mosquitto", "-c", FConfig.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    FPid = pid;
    // A loaded machine starts it slowly: the limit is loose.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(FPid, &status, WNOHANG) == FPid) {
            FPid = -1;
            throw std::runtime_error("mosquitto exited at start: " + GetLog());
        }
        if (CanConnect(FPort)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Stop();
    throw std::runtime_error("mosquitto did not start: " + GetLog());
}

void TMosquitto::Stop() {
    if (FPid <= 0) return;
    kill(FPid, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (waitpid(FPid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(FPid, SIGKILL);
            waitpid(FPid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FPid = -1;
}

std::string TMosquitto::GetLog() const {
    return ReadFile(FFolder + "/mosquitto.log");
}

std::string TMosquitto::ClientArgs() const {
    std::string args = "-h 127.0.0.1 -p " + std::to_string(FPort);
    if (!FOptions.CAFile.empty()) args += " --cafile " + ShellQuote(FOptions.CAFile);
    return args;
}

std::string TMosquitto::SubscribeOne(const std::string& topic, const std::string& format,
                                     int timeoutSec) const {
    return TrimEnd(RunCommand("mosquitto_sub " + ClientArgs() + " -t " + ShellQuote(topic) + " -C 1 -W " +
                              std::to_string(timeoutSec) + " -F " + ShellQuote(format) + " 2>/dev/null"));
}

bool TMosquitto::PublishText(const std::string& topic, const std::string& text, bool retain) const {
    int status = 0;
    RunCommand("mosquitto_pub " + ClientArgs() + (retain ? " -r" : "") + " -t " + ShellQuote(topic) + " -m " +
                   ShellQuote(text) + " 2>&1",
               &status);
    return status == 0;
}

bool TMosquitto::PublishFile(const std::string& topic, const std::string& file) const {
    int status = 0;
    RunCommand(
        "mosquitto_pub " + ClientArgs() + " -t " + ShellQuote(topic) + " -f " + ShellQuote(file) + " 2>&1",
        &status);
    return status == 0;
}

TTestCertificates MakeTestCertificates(const std::string& folder) {
    TTestCertificates c{folder, folder + "/ca.crt", folder + "/server.crt", folder + "/server.key"};
    const std::string q = ShellQuote(folder);
    const std::string script =
        "cd " + q +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out "
        "ca.crt"
        " -days 2 -subj /CN=OrvikTestCA"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key"
        " -out server.csr -subj /CN=127.0.0.1"
        " && printf 'subjectAltName=IP:127.0.0.1\\n' > server.ext"
        " && openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days "
        "2"
        " -extfile server.ext 2>&1";
    int status = 0;
    const std::string out = RunCommand("(" + script + ") 2>&1", &status);
    if (status != 0) throw std::runtime_error("openssl failed: " + out);
    return c;
}

}  // namespace orvik::test
