// The Mercury 230 in a run: a serial channel on the pty of the meter's simulator (or a TCP channel
// to it on 127.0.0.1), the task pool, the processing thread and the traffic log.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "drivers/electric/Mercury.h"
#include "drivers/electric/testing/MeterRunFixture.h"
#include "foundation/OPCQuality.h"
#include "tests/support/Process.h"
#include "tests/support/PtySim.h"
#include "tests/support/SerialDeviceRun.h"
#include "tests/support/TestSupport.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using test::WaitUntil;

// These tests run the device against a simulator process and watch it from outside, through tag
// values, the traffic log and the simulator's own output. Each test starts the simulator, takes
// its pty path or port, starts a configured meter on it and waits for the tag "U1" to reach a
// quality. The polling goes on in the background, so results are awaited with a time limit and not
// read at once after a step.
const char* const MercuryVoltage = "Текущие значения.Напряжение по фазе 1";

class MercuryRun : public test::TPooledMeterRun {
protected:
    // A meter loaded from a configuration element with these attributes (no "userpassw": an empty
    // password), with a tag on the phase-1 voltage polled every 100 ms.
    static void Configure(TMercury230& device, const std::string& attributes) {
        // The document dies when this method returns, so the device has to take what it needs from
        // the node within LoadSettings. The id is already set here, so the attributes passed in
        // must not name it again.
        pugi::xml_document doc;
        doc.load_string(("<device type=\"mercury230\" name=\"M\" id=\"1\" " + attributes +
                         "><groups><group name=\"G\"/></groups><tags><tag name=\"U1\" group=\"G\" type=\"5\" "
                         "period=\"100\" rperiod=\"100\" intname=\"" +
                         std::string(MercuryVoltage) + "\"/></tags></device>")
                            .c_str());
        device.LoadSettings(doc.child("device"));
    }
    TMercury230& StartOnPty(const std::string& path, const std::string& attributes = {}) {
        return StartDevice<TMercury230>(path, "COM", "M", [&](TMercury230& d) { Configure(d, attributes); });
    }
};

TEST_F(MercuryRun, SessionAndVoltageOnAPty) {
    test::TPtySim sim(ORVIK_MERCURY_SIM, "mercury-sim",
                      {"--user-password", "000000000000", "--seconds", "120"});
    ASSERT_FALSE(sim.Path().empty()) << sim.Output();
    auto& device = StartOnPty(sim.Path());
    ASSERT_TRUE(WaitUntil([&] { return Tag(device, "U1")->GetQuality() == OPC_QUALITY_GOOD; }, 60s))
        << sim.Output();
    EXPECT_NEAR(Tag(device, "U1")->GetValue().AsDouble(), 228.78, 1e-9);
    EXPECT_TRUE(device.GetSessionOpenedTag()->GetValue().AsBool());
    // A log line is the channel, the direction, the byte count and the bytes. The first frame out
    // has to be the four-byte session test, ahead of the open.
    EXPECT_EQ(FirstSend(sim.Path()), sim.Path() + ";SEND;4;01 00 00 20");
    EXPECT_FALSE(Log.Find(sim.Path() + ";SEND;11;01 01 01 00 00 00 00 00 00 D6 6C").empty());
}

TEST_F(MercuryRun, TrailingZeroStillOpensAndCorrectionSetsTheClock) {
    test::TPtySim sim(ORVIK_MERCURY_SIM, "mercury-sim",
                      {"--user-password", "000000000000", "--fault", "trailing0", "--seconds", "120"});
    ASSERT_FALSE(sim.Path().empty()) << sim.Output();
    auto& device = StartOnPty(sim.Path());
    ASSERT_TRUE(WaitUntil([&] { return Tag(device, "U1")->GetQuality() == OPC_QUALITY_GOOD; }, 60s))
        << sim.Output();
    EXPECT_NEAR(Tag(device, "U1")->GetValue().AsDouble(), 228.78, 1e-9);
    SystemTag("Second")->SetWriteValue(TVariant(56));
    SystemTag("Minute")->SetWriteValue(TVariant(34));
    SystemTag("Hour")->SetWriteValue(TVariant(12));
    // SetWriteValue only hands a value over, and the processing thread picks it up later. The hour
    // was written last, so the test waits for it before asking for the correction, which would
    // otherwise go out with an older time.
    ASSERT_TRUE(WaitUntil([&] { return SystemTag("Hour")->GetValue().AsInt64() == 12; }, 60s));
    SystemTag("Correct")->SetWriteValue(TVariant(true));
    EXPECT_TRUE(sim.WaitOutput("mercury-sim: clock set 12:34:56", 60s)) << sim.Output();
    EXPECT_TRUE(WaitUntil(
        [&] {
            return SystemTag("Status")->GetValue().AsString() ==
                   "Успешно выполнена операция коррекции времени";
        },
        60s));
}

TEST_F(MercuryRun, ForeignAddressFailsTheTags) {
    test::TPtySim sim(ORVIK_MERCURY_SIM, "mercury-sim", {"--fault", "wrongaddr", "--seconds", "120"});
    ASSERT_FALSE(sim.Path().empty()) << sim.Output();
    // The short try delay keeps the failed attempts close together, so the failure shows well
    // inside the time limit.
    auto& device = StartOnPty(sim.Path(), "trydelay=\"100\"");
    ASSERT_TRUE(WaitUntil([&] { return Tag(device, "U1")->GetQuality() == OPC_QUALITY_COMM_FAILURE; }, 60s));
    EXPECT_FALSE(device.GetConnectedTag()->GetValue().AsBool());
    // Polling goes on while the test reads the counter, so this is a lower bound: one frame and
    // its three repeats.
    EXPECT_GE(device.GetBadTag()->GetValue().AsInt64(), 4);
}

TEST_F(MercuryRun, VoltageOverTcp) {
    const std::string root = test::MakeTempDir("mercury-tcp");
    test::TChildProcess sim;
    // Port 0 lets the system pick a free port. The simulator prints the one it got, and the test
    // reads it back from the output file.
    sim.Start(ORVIK_MERCURY_SIM, {"--port", "0", "--user-password", "000000000000", "--seconds", "120"}, {},
              root + "/sim.txt");
    const std::string port = WaitLine(root + "/sim.txt", "mercury-sim: listening on 127.0.0.1:");
    ASSERT_FALSE(port.empty());
    auto& raw = StartOnTcp<TMercury230>(port, [](TMercury230& d) { Configure(d, {}); });
    ASSERT_TRUE(WaitUntil([&] { return Tag(raw, "U1")->GetQuality() == OPC_QUALITY_GOOD; }, 60s))
        << test::ReadFile(root + "/sim.txt");
    EXPECT_NEAR(Tag(raw, "U1")->GetValue().AsDouble(), 228.78, 1e-9);
    // Processing is dropped while the simulator still runs, so the end of the simulator does not
    // reach the device as a lost connection.
    Processing.reset();
    sim.Signal(SIGTERM);
    sim.Wait(10s);
}

}  // namespace
}  // namespace orvik
