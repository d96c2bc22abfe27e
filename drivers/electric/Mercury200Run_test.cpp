// The Mercury 200/203 in a run: a serial channel on the pty of the meter's simulator (or a TCP
// channel to it on 127.0.0.1), the processing thread and the traffic log.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "core/OPCWriteSection.h"
#include "drivers/electric/Mercury200.h"
#include "drivers/electric/testing/MeterRunFixture.h"
#include "foundation/OPCQuality.h"
#include "tests/support/DeviceWrite.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Process.h"
#include "tests/support/PtySim.h"
#include "tests/support/SerialDeviceRun.h"
#include "tests/support/TestSupport.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using test::WaitUntil;

// Polls a simulated meter end to end and checks what the tags, the simulator's output and the log
// show. Each test starts a simulator, points a device configured from these XML fragments at its
// pty or TCP port, and waits for tag qualities with long timeouts, since polling runs on its own
// thread. Writes are checked twice: in what the simulator prints, and in the value the device
// later reads back. The simulator must be up before the device starts, because its path or port is
// what the channel opens.
const char* const Tags =
    "<tag name=\"SN\" group=\"G\" type=\"19\" period=\"200\" rperiod=\"200\" intname=\"Общие "
    "параметры.Cерийный номер\"/>"
    "<tag name=\"T1\" group=\"G\" type=\"5\" period=\"200\" rperiod=\"200\" "
    "intname=\"Тарифные аккумуляторы.Энергия тарифа 1\"/>"
    "<tag name=\"H\" group=\"G\" type=\"17\" period=\"200\" rperiod=\"200\" intname=\"Календарь.Часы\"/>";
// Kept apart from the common tags because the 200's catalogue has no relay parameter; the 203 test
// appends it.
const char* const Relay =
    "<tag name=\"R\" group=\"G\" type=\"11\" period=\"200\" rperiod=\"200\" intname=\"Общие "
    "параметры.Включение реле\"/>";

class Mercury200Run : public test::TMeterRun {
protected:
    // The id 123456 is 0x0001E240, which is why frames to this meter start with 00 01 E2 40. The
    // group G has to be declared here because the tags refer to it by name.
    static void Configure(TDevice& device, const std::string& type, const std::string& tags) {
        pugi::xml_document doc;
        doc.load_string(
            ("<device type=\"" + type +
             "\" name=\"M\" id=\"123456\" trydelay=\"100\"><groups><group name=\"G\"/></groups><tags>" +
             tags + "</tags></device>")
                .c_str());
        device.LoadSettings(doc.child("device"));
    }
};

TEST_F(Mercury200Run, ReadsAndWritesOnAPty) {
    test::TPtySim sim(ORVIK_MERCURY200_SIM, "mercury200-sim", {"--seconds", "120"});
    ASSERT_FALSE(sim.Path().empty()) << sim.Output();
    auto& device = StartDevice<TMercury203>(sim.Path(), "COM", "M", [](TMercury203& d) {
        Configure(d, "mercury203", std::string(Tags) + Relay);
    });
    // Waiting for all four tags makes the value checks below independent of the order in which the
    // blocks are polled.
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (const char* name : {"SN", "T1", "H", "R"})
                if (Tag(device, name)->GetQuality() != OPC_QUALITY_GOOD) return false;
            return true;
        },
        60s))
        << sim.Output();
    // Seven bytes: four of address, the command 2F and two of CRC. This pins the serial number as
    // the first thing asked.
    EXPECT_EQ(FirstSend(sim.Path()), sim.Path() + ";SEND;7;00 01 E2 40 2F F5 D6");
    EXPECT_EQ(Tag(device, "SN")->GetValue().AsUInt64(), 123456u);
    EXPECT_DOUBLE_EQ(Tag(device, "T1")->GetValue().AsDouble(), 123450);
    EXPECT_EQ(Tag(device, "H")->GetValue().AsInt64(), 14);
    EXPECT_FALSE(Tag(device, "R")->GetValue().AsBool());
    EXPECT_EQ(test::WriteTag(device, Tag(device, "H"), TVariant(5)), HR_S_OK);
    // Just the hour changes, from 14 to 05. Minutes, seconds and date stay, because the device
    // writes the whole clock record back with one field replaced.
    EXPECT_TRUE(sim.WaitOutput("mercury200-sim: clock 05:30:00 15.06.24", 60s)) << sim.Output();
    EXPECT_TRUE(WaitUntil([&] { return Tag(device, "H")->GetValue().AsInt64() == 5; }, 60s));
    EXPECT_EQ(test::WriteTag(device, Tag(device, "R"), TVariant(true)), HR_S_OK);
    EXPECT_TRUE(sim.WaitOutput("mercury200-sim: relay on", 60s)) << sim.Output();
    EXPECT_TRUE(WaitUntil([&] { return Tag(device, "R")->GetValue().AsBool(); }, 60s));
}

TEST_F(Mercury200Run, FramingFaultsOfTheMeter) {
    struct TCase {
        const char* Fault;
        std::uint16_t Quality;
        const char* Log;
    };
    // Extra bytes around a sound frame are tolerated and the value still arrives; a wrong command
    // or address in the answer costs the tag its quality and leaves a log line.
    for (const TCase& c : std::vector<TCase>{
             {"ffprefix", OPC_QUALITY_GOOD, nullptr},
             {"trailing0", OPC_QUALITY_GOOD, nullptr},
             {"echo", OPC_QUALITY_COMM_FAILURE,
              "Канал: COM; Устройство: M, Несовпадение команды в ответе с клмандой в запросе!"},
             {"wrongaddr", OPC_QUALITY_COMM_FAILURE,
              "Канал: COM; Устройство: M, Пришел ответ от устройства с другим номером!"},
         }) {
        test::TLogCaptureScope logs;
        test::TPtySim sim(ORVIK_MERCURY200_SIM, "mercury200-sim", {"--fault", c.Fault, "--seconds", "120"});
        ASSERT_FALSE(sim.Path().empty()) << sim.Output();
        auto& device = StartDevice<TMercury200>(sim.Path(), "COM", "M",
                                                [](TMercury200& d) { Configure(d, "mercury200", Tags); });
        EXPECT_TRUE(WaitUntil([&] { return Tag(device, "SN")->GetQuality() == c.Quality; }, 60s)) << c.Fault;
        if (c.Log) {
            EXPECT_TRUE(WaitUntil([&] { return logs.Capture().Contains(c.Log); }, 60s)) << c.Fault;
        } else {
            EXPECT_EQ(Tag(device, "SN")->GetValue().AsUInt64(), 123456u) << c.Fault;
        }
        // The fixture holds one device and one channel, so each case clears them before the next
        // starts its own, the device ahead of the channel it talks through. The test framework
        // calls TearDown again after the body.
        TearDown();
        Device.reset();
        Channel.reset();
    }
}

TEST_F(Mercury200Run, ProfileOverTcp) {
    const std::string root = test::MakeTempDir("mercury200-tcp");
    test::TChildProcess sim;
    // Port 0 lets the system choose a free port; the simulator prints the number, and WaitLine
    // picks it out of the output file.
    sim.Start(ORVIK_MERCURY200_SIM, {"--port", "0", "--seconds", "120"}, {}, root + "/sim.txt");
    const std::string port = WaitLine(root + "/sim.txt", "mercury200-sim: listening on 127.0.0.1:");
    ASSERT_FALSE(port.empty());
    auto& raw = StartOnTcp<TMercury200>(port, [](TMercury200& d) { Configure(d, "mercury200", Tags); });
    ASSERT_TRUE(WaitUntil([&] { return Tag(raw, "SN")->GetQuality() == OPC_QUALITY_GOOD; }, 60s))
        << test::ReadFile(root + "/sim.txt");
    THistoryOperation operation;
    operation.FStartTime = TDateTime::Encode(2024, 6, 15);
    operation.FEndTime = TDateTime::Encode(2024, 6, 15, 3, 30);
    operation.FBound = true;
    {
        // The section is held while the operation is filled and queued, and is released before the
        // wait below.
        TOPCWriteSectionGuard section;
        operation.AddValuesSet(0, static_cast<THistoryTag*>(raw.GetHistoryTags().GetItem(0)));
        raw.AddHistoryOperation(&operation);
    }
    ASSERT_TRUE(operation.WaitReady(60s));
    EXPECT_TRUE(operation.FSuccess);
    const THistoryValuesSet* set = operation.GetItems(0);
    // From 00:00 to 03:30 with both ends counted there are 8 half hours. The third is one the
    // meter has no data for, so it comes as a null value and still takes its place in the set.
    ASSERT_EQ(set->GetCount(), 8u);
    EXPECT_NEAR(set->GetValue(0)->Value.AsDouble(), 20, 1e-9);
    EXPECT_TRUE(set->GetValue(2)->Value.IsNull());
    EXPECT_NEAR(set->GetValue(7)->Value.AsDouble(), 160, 1e-9);
    // Processing ends before the simulator does, so the device is not left polling a closed
    // connection.
    Processing.reset();
    sim.Signal(SIGTERM);
    sim.Wait(10s);
}

}  // namespace
}  // namespace orvik
