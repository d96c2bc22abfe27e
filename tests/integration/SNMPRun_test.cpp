// The SNMP device end to end: the server polls a real snmpd through an SNMP channel of a
// configuration file, publishes what it reads to the broker and writes what comes from it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/integration/BrokerRun.h"
#include "tests/support/Snmpd.h"
#include "tests/support/TestSupport.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

const char* const SysDescr = "1.3.6.1.2.1.1.1.0";
const char* const SysUpTime = "1.3.6.1.2.1.1.3.0";
const char* const SysContact = "1.3.6.1.2.1.1.4.0";

// snmpget's value without the line end and the quotes around a text.
std::string Shown(const test::TSnmpd& agent, const char* oid) {
    std::string text = agent.Get("-v2c -c korvan -Oqv", oid);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    return text;
}

// A text tag of group "System" published under topic (and written from topic + "/set" when
// writable).
std::string SnmpTag(const std::string& name, const char* oid, const std::string& asnType,
                    const std::string& decode, const std::string& topic, bool writable) {
    return "<tag name=\"" + name + "\" type=\"8\" group=\"System\" period=\"300\" rperiod=\"300\" access=\"" +
           (writable ? "0" : "1") + "\" oid=\"" + oid + "\" asntype=\"" + asnType + "\" decodeindex=\"" +
           decode + "\"" + test::Mqtt(topic, writable) + "/>";
}

TEST(SNMPEndToEnd, AgentValuesReachTheBrokerAndABrokerWriteReachesTheAgent) {
    test::TSnmpd agent;
    agent.Start();
    test::TBrokerRun run("snmprun");
    const std::string channel = "<channel name=\"Agent\" type=\"snmp\" host=\"127.0.0.1\" port=\"" +
                                std::to_string(agent.GetPort()) +
                                "\" snmpversion=\"1\" timeout=\"1000\" interval=\"0\" delay=\"0\"/>";
    const std::string device =
        "<device type=\"snmp\" name=\"Snmp1\" enable=\"True\" channel=\"Agent\" usechannel=\"True\">"
        "<groups><group name=\"System\"/></groups><tags>" +
        SnmpTag("sysDescr", SysDescr, "4", "0", "snmp/descr", false) +
        SnmpTag("sysUpTime", SysUpTime, "67", "1", "snmp/uptime", false) +
        SnmpTag("sysContact", SysContact, "4", "0", "snmp/contact", true) + "</tags></device>";
    run.Start("snmp.cfx", channel, device);

    const std::string descr = Shown(agent, SysDescr);
    ASSERT_FALSE(descr.empty());
    EXPECT_TRUE(test::WaitPublished(run.mosq, "snmp/descr/state", [&](const std::string& p) {
        return p == descr;
    })) << run.Output();
    EXPECT_TRUE(test::WaitPublished(run.mosq, "snmp/uptime/state", [](const std::string& p) {
        return p.find(" мин. ") != std::string::npos;
    })) << run.Output();

    ASSERT_TRUE(run.mosq.PublishText("snmp/contact/set", "orvik-e2e"));
    EXPECT_TRUE(test::WaitUntil([&] { return Shown(agent, SysContact) == "orvik-e2e"; }, 60s, 200ms))
        << Shown(agent, SysContact) << "\n"
        << run.Output();

    EXPECT_EQ(test::StopServer(run.server), 0);
}

}  // namespace
}  // namespace orvik
