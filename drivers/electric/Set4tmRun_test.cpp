// The SET-4TM family in a run: a serial channel on the pty of the meter's simulator (or a TCP
// channel to it on 127.0.0.1), the task pool, the processing thread and the traffic log.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "drivers/electric/Set4tm.h"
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

// Configure puts these texts into the intname attributes, so they have to equal the catalogue
// names letter for letter.
const char* const Set4tmSerial = "Параметры счетчика.Серийный номер";
const char* const Status = "Параметры счетчика.Низкое напряжение батареи (Е-01)";
const char* const Place = "Параметры счетчика.Наименование точки учета";

// Loads the same three tags into a device of the wanted model and lets the base fixture run it on
// a pty or over TCP. T0 is the serial number, T1 the battery flag and T2 the place name.
class Set4tmRun : public test::TPooledMeterRun {
protected:
    // A meter loaded from a configuration element with these attributes (no "userpassw": an empty
    // password), with tags on its serial number, the battery flag and the place name, polled every
    // 100 ms.
    static void Configure(TSetCounter& device, const std::string& type, const std::string& attributes) {
        std::string tags;
        int n = 0;
        // Inside the loop the name type means the type code of the tag and hides the parameter of
        // the function, which is the device type and is used again after the loop. The order of
        // the list fixes the numbers T0 to T2.
        for (const auto& [name, type] :
             {std::pair{Set4tmSerial, "19"}, std::pair{Status, "11"}, std::pair{Place, "8"}})
            tags += "<tag name=\"T" + std::to_string(n++) + "\" group=\"G\" type=\"" + type +
                    "\" period=\"100\" rperiod=\"100\" intname=\"" + std::string(name) + "\"/>";
        pugi::xml_document doc;
        doc.load_string(("<device type=\"" + type + "\" name=\"S\" id=\"5\" " + attributes +
                         "><groups><group name=\"G\"/></groups><tags>" + tags + "</tags></device>")
                            .c_str());
        device.LoadSettings(doc.child("device"));
    }
    template <typename TModel>
    TModel& StartOnPty(const std::string& path, const std::string& type, const std::string& attributes = {}) {
        // The class TModel and the type key have to name the same model, since the object is made
        // from the first and its settings carry the second.
        return StartDevice<TModel>(path, "COM", "S", [&](TModel& d) { Configure(d, type, attributes); });
    }
};

// Runs the extended address together with a simulator that adds zero bytes to its answers, so the
// length of an answer cannot be taken from the number of bytes that arrived.
TEST_F(Set4tmRun, ExtendedAddressWithTrailingZerosOnAPty) {
    test::TPtySim sim(ORVIK_SET4TM_SIM, "set4tm-sim",
                      {"--model", "25", "--fault", "trailing0", "--seconds", "120"});
    ASSERT_FALSE(sim.Path().empty()) << sim.Output();
    auto& device = StartOnPty<TPSch4TM05>(sim.Path(), "psch4tm05", "extid=\"true\"");
    ASSERT_TRUE(WaitUntil([&] { return Tag(device, "T2")->GetQuality() == OPC_QUALITY_GOOD; }, 60s))
        << sim.Output();
    EXPECT_EQ(Tag(device, "T0")->GetValue().AsUInt64(), 123456u);
    EXPECT_TRUE(Tag(device, "T1")->GetValue().AsBool());
    EXPECT_EQ(Tag(device, "T2")->GetValue().AsString(), "Щит 1");
    // The session starts with the test command, 00. Before it stands the extended address, FC and
    // the ID in four bytes, here 00 00 00 05; 17 77 is the CRC.
    EXPECT_EQ(FirstSend(sim.Path()), sim.Path() + ";SEND;8;FC 00 00 00 05 00 17 77");
    EXPECT_TRUE(device.GetSessionOpenedTag()->GetValue().AsBool());
}

// Commands are given by writing system tags from the test's thread, and the processing thread
// turns them into requests. The test therefore waits for the simulator's own output and for the
// tags instead of looking at once.
TEST_F(Set4tmRun, FixationAndCorrectionReachTheMeter) {
    test::TPtySim sim(ORVIK_SET4TM_SIM, "set4tm-sim", {"--seconds", "120"});
    ASSERT_FALSE(sim.Path().empty()) << sim.Output();
    auto& device = StartOnPty<TSet4TM03>(sim.Path(), "set4tm03");
    ASSERT_TRUE(WaitUntil([&] { return Tag(device, "T0")->GetQuality() == OPC_QUALITY_GOOD; }, 60s))
        << sim.Output();
    SystemTag("Fix")->SetWriteValue(TVariant(true));
    EXPECT_TRUE(sim.WaitOutput("set4tm-sim: fixed", 60s)) << sim.Output();
    EXPECT_FALSE(Log.Find(sim.Path() + ";SEND;9;05 03 08 55 AA 33 CC 8A BB").empty());
    SystemTag("Second")->SetWriteValue(TVariant(56));
    SystemTag("Minute")->SetWriteValue(TVariant(34));
    SystemTag("Hour")->SetWriteValue(TVariant(12));
    // The time fields and the command are separate tags. Waiting until the hour has been taken
    // over keeps "Correct" from starting with a time that is only partly set.
    ASSERT_TRUE(WaitUntil([&] { return SystemTag("Hour")->GetValue().AsInt64() == 12; }, 60s));
    SystemTag("Correct")->SetWriteValue(TVariant(true));
    EXPECT_TRUE(sim.WaitOutput("set4tm-sim: clock set 12:34:56", 60s)) << sim.Output();
    // The simulator prints its line when it gets the command, while the status text follows later,
    // when the device has handled the answer. Hence a second wait.
    EXPECT_TRUE(WaitUntil(
        [&] {
            return SystemTag("Status")->GetValue().AsString() ==
                   "Успешно выполнена операция коррекции времени";
        },
        60s));
}

// Tells apart two kinds of failure. With a damaged, missing or foreign answer the tag gets the
// communication failure quality; an error code in a well-formed answer means the meter was reached
// and gives the device failure quality.
TEST_F(Set4tmRun, MeterErrorAndFaults) {
    struct TCase {
        const char* Name;
        std::vector<std::string> Options;
        std::uint16_t Quality;
    };
    for (const TCase& c : std::vector<TCase>{
             {"bad CRC", {"--fault", "badcrc"}, OPC_QUALITY_COMM_FAILURE},
             {"silence", {"--fault", "silence"}, OPC_QUALITY_COMM_FAILURE},
             {"wrong address", {"--fault", "wrongaddr"}, OPC_QUALITY_COMM_FAILURE},
             {"truncated", {"--fault", "truncated"}, OPC_QUALITY_COMM_FAILURE},
             {"internal error to every parameter read", {"--error", "8:2"}, OPC_QUALITY_DEVICE_FAILURE},
         }) {
        std::vector<std::string> options = c.Options;
        options.insert(options.end(), {"--seconds", "120"});
        test::TPtySim sim(ORVIK_SET4TM_SIM, "set4tm-sim", options);
        ASSERT_FALSE(sim.Path().empty()) << sim.Output();
        // One repeat and a short delay keep the time until the device gives up, and with it the
        // length of each row, small.
        auto& device = StartOnPty<TSet4TM03>(sim.Path(), "set4tm03", "trydelay=\"100\" trycount=\"1\"");
        EXPECT_TRUE(WaitUntil([&] { return Tag(device, "T0")->GetQuality() == c.Quality; }, 60s))
            << c.Name << ": " << Tag(device, "T0")->GetQuality() << "\n"
            << sim.Output();
        // The next row needs a new channel and device, so the fixture is taken down and set up by
        // hand, the processing thread first because it still steps the device.
        Processing.reset();
        test::TSerialDeviceRun::TearDown();
        test::TSerialDeviceRun::SetUp();
    }
}

TEST_F(Set4tmRun, SerialNumberOverTcp) {
    const std::string root = test::MakeTempDir("set4tm-tcp");
    test::TChildProcess sim;
    // Port 0 lets the system choose a free port, so tests that run side by side do not collide.
    // The number is known only from the line the simulator prints, which is why its output goes to
    // a file that is read next.
    sim.Start(ORVIK_SET4TM_SIM, {"--port", "0", "--model", "31", "--seconds", "120"}, {}, root + "/sim.txt");
    const std::string port = WaitLine(root + "/sim.txt", "set4tm-sim: listening on 127.0.0.1:");
    ASSERT_FALSE(port.empty());
    auto& raw = StartOnTcp<TSet4TM01>(port, [](TSet4TM01& d) { Configure(d, "set4tm01", {}); });
    ASSERT_TRUE(WaitUntil([&] { return Tag(raw, "T1")->GetQuality() == OPC_QUALITY_GOOD; }, 60s))
        << test::ReadFile(root + "/sim.txt");
    EXPECT_EQ(Tag(raw, "T0")->GetValue().AsUInt64(), 123456u);
    EXPECT_TRUE(Tag(raw, "T1")->GetValue().AsBool());  // the four-byte status word of this model
    // The thread stops before the simulator is ended, so the device does not run into a closed
    // connection during the shutdown.
    Processing.reset();
    sim.Signal(SIGTERM);
    sim.Wait(10s);
}

}  // namespace
}  // namespace orvik
