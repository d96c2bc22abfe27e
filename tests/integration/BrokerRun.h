#pragma once
// The server program run on a configuration file against simulated devices, its values published
// to a test MQTT broker "B1": the pieces of configuration these runs share, the start and stop of
// the server and the wait for a published value.
#include <signal.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <system_error>
#include <utility>

#include "tests/support/InProcessRun.h"
#include "tests/support/Mosquitto.h"
#include "tests/support/Process.h"
#include "tests/support/TestSupport.h"

namespace orvik::test {

// The rest of the line after prefix in a file, once the line is whole; empty after 20 s.
inline std::string WaitLine(const std::string& file, const std::string& prefix) {
    std::string line;
    WaitUntil(
        [&] {
            const std::string text = ReadFile(file);
            const auto at = text.find(prefix);
            if (at == std::string::npos || text.find('\n', at) == std::string::npos) return false;
            line = text.substr(at + prefix.size(), text.find('\n', at) - at - prefix.size());
            return true;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(20));
    return line;
}

// A serial channel at 9600 baud with a 500 ms answer time.
inline std::string SerialChannel(const std::string& name, const std::string& port) {
    return "<channel name=\"" + name + "\" type=\"serial\" port=\"" + port +
           "\" baud=\"9600\" timeout=\"500\" interval=\"30\" delay=\"0\"/>";
}

// A channel to a simulator listening on 127.0.0.1:port, with an answer time of timeoutMs.
inline std::string EthernetChannel(const std::string& name, const std::string& port, int timeoutMs) {
    return "<channel name=\"" + name + "\" type=\"ethernet\" host=\"127.0.0.1\" port=\"" + port +
           "\" timeout=\"" + std::to_string(timeoutMs) + "\" interval=\"20\" delay=\"0\"/>";
}

// The attributes, with a leading space, that publish a tag to "B1" under topic (and take it from
// topic + "/set" when subscribe).
inline std::string Mqtt(const std::string& topic, bool subscribe) {
    return " broker=\"B1\" topic=\"" + topic + "\" publish=\"True\" subscribe=\"" +
           (subscribe ? "True" : "False") +
           "\" mqtt_type=\"8\" mqtt_string_type=\"2\" mqtt_retain=\"True\" mqttpubsuf=\"state\" "
           "mqttsubsuf=\"set\"";
}

// A tag of group "G" published to "B1" under topic (and taken from topic + "/set" when subscribe);
// keys name the device's own attributes of the tag.
inline std::string GroupTag(const std::string& name, const std::string& type, const std::string& keys,
                            const std::string& topic, bool subscribe) {
    return "<tag name=\"" + name + "\" type=\"" + type +
           "\" group=\"G\" period=\"300\" rperiod=\"300\" access=\"" + (subscribe ? "0" : "1") + "\" " +
           keys + Mqtt(topic, subscribe) + "/>";
}

// A device polling group "G" on channel; keys are its own attributes, if any.
inline std::string GroupDevice(const std::string& type, const std::string& name, const std::string& channel,
                               const std::string& tags, const std::string& keys = {}) {
    return "<device type=\"" + type + "\" name=\"" + name + "\" enable=\"True\" channel=\"" + channel +
           "\" usechannel=\"True\" id=\"1\" trydelay=\"1000\" trycount=\"2\"" +
           (keys.empty() ? "" : " " + keys) + "><groups><group name=\"G\"/></groups><tags>" + tags +
           "</tags></device>";
}

// The whole configuration: channels and devices, with broker "B1" on 127.0.0.1:brokerPort.
inline std::string BrokerConfig(const std::string& channels, std::uint16_t brokerPort,
                                const std::string& devices) {
    return "<root><channels>" + channels +
           "</channels><mqttbrokers><broker name=\"B1\" host=\"127.0.0.1\" port=\"" +
           std::to_string(brokerPort) + "\"/></mqttbrokers><groups/><devices>" + devices +
           "</devices></root>";
}

// Writes the configuration to root/fileName and starts the server program on it as a service, its
// data under root and its output in root/out.txt.
inline void StartServer(TChildProcess& server, const std::string& root, const std::string& fileName,
                        const std::string& config) {
    const std::string file = root + "/" + fileName;
    WriteFile(file, config);
    server.Start(ORVIK_BINARY, {"-SERVICE", "-CONFIG:" + file},
                 {{"ALLUSERSPROFILE", root}, {"ORVIK_UNIT_DIR", root + "/units"}}, root + "/out.txt");
}

// Asks the server to stop as an operator would; its exit status.
inline int StopServer(TChildProcess& server) {
    server.Signal(SIGINT);
    return server.Wait(std::chrono::seconds(30));
}

using TPayloadCheck = std::function<bool(const std::string&)>;

// Whether the payload is a number, as a whole, that ok accepts.
inline TPayloadCheck NumberThat(std::function<bool(double)> ok) {
    return [ok = std::move(ok)](const std::string& text) {
        double value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        return ec == std::errc() && end == text.data() + text.size() && ok(value);
    };
}

// Whether the payload is a number within tolerance of expected.
inline TPayloadCheck NumberNear(double expected, double tolerance) {
    return NumberThat([=](double value) { return std::abs(value - expected) < tolerance; });
}

// Waits up to 30 s for a payload on topic that ok accepts.
inline bool WaitPublished(const TMosquitto& mosq, const std::string& topic, const TPayloadCheck& ok) {
    return WaitUntil([&] { return ok(mosq.SubscribeOne(topic, "%p", 1)); }, std::chrono::seconds(30),
                     std::chrono::milliseconds(100));
}

// One run in its own data folder: a started broker "B1" and the server, which Start puts on a
// configuration of channels and devices around that broker.
struct TBrokerRun {
    explicit TBrokerRun(const std::string& dirName) : root(MakeTempDir(dirName)) { mosq.Start(); }

    void Start(const std::string& fileName, const std::string& channels, const std::string& devices) {
        StartServer(server, root, fileName, BrokerConfig(channels, mosq.GetPort(), devices));
    }

    // What the server wrote so far.
    std::string Output() const { return ReadFile(root + "/out.txt"); }

    const std::string root;
    TMosquitto mosq;
    TChildProcess server;
};

}  // namespace orvik::test
