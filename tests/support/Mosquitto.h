#pragma once
// A real mosquitto broker for MQTT tests: its own configuration file and folder, a port of its own
// on 127.0.0.1, started and stopped by the test (and killed with the test process). The
// mosquitto_sub/mosquitto_pub helpers act as independent clients.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace orvik::test {

struct TMosquittoOptions {
    bool AllowAnonymous = true;
    // "user:password" pairs written to a password file with mosquitto_passwd.
    std::vector<std::string> Users;
    // TLS listener: server certificate, key and the CA that signed it.
    std::string CertFile, KeyFile, CAFile;
    // The largest packet the broker takes (0: its own limit); a 3.1.1 client that sends a larger one
    // loses its connection.
    std::uint32_t MaxPacketSize = 0;
};

class TMosquitto {
public:
    explicit TMosquitto(TMosquittoOptions options = {});
    TMosquitto(const TMosquitto&) = delete;
    TMosquitto& operator=(const TMosquitto&) = delete;
    ~TMosquitto();

    // Starts the broker on its port (the same one after a Stop) and waits until it accepts
    // connections; raises std::runtime_error when it does not come up.
    void Start();
    void Stop();
    bool Running() const { return FPid > 0; }
    std::uint16_t GetPort() const { return FPort; }
    const std::string& GetFolder() const { return FFolder; }
    std::string GetLog() const;

    // Arguments for the command-line clients: "-h 127.0.0.1 -p <port>" (and TLS options when the
    // broker listens with TLS).
    std::string ClientArgs() const;
    // mosquitto_sub: waits for one message on the topic (up to timeoutSec) and prints it in the
    // given -F format; empty when none came.
    std::string SubscribeOne(const std::string& topic, const std::string& format, int timeoutSec = 5) const;
    // mosquitto_pub of a text (kept by the broker with retain) or of a file's bytes; true on success.
    bool PublishText(const std::string& topic, const std::string& text, bool retain = false) const;
    bool PublishFile(const std::string& topic, const std::string& file) const;

private:
    TMosquittoOptions FOptions;
    std::string FFolder;
    std::string FConfig;
    std::uint16_t FPort = 0;
    pid_t FPid = -1;
};

// A CA and a server certificate for 127.0.0.1 signed by it, made with openssl in the folder:
// ca.crt, server.crt, server.key.
struct TTestCertificates {
    std::string Folder, CAFile, CertFile, KeyFile;
};
TTestCertificates MakeTestCertificates(const std::string& folder);

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t FreeTcpPort();

// Single quotes for a shell word.
std::string ShellQuote(const std::string& text);

}  // namespace orvik::test
