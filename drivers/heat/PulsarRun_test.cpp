// The Pulsar meters in a run: a serial channel on the pty of the meter simulator, the processing
// thread, a clock write that reaches the meter, and the answers a meter should not give.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "core/WriteTaskUnit.h"
#include "drivers/heat/PulsarDevice.h"
#include "foundation/OPCQuality.h"
#include "tests/support/DeviceWrite.h"
#include "tests/support/PtySim.h"
#include "tests/support/SerialDeviceRun.h"
#include "tests/support/TcpTestClient.h"
#include "tests/support/TestSupport.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using test::WaitUntil;

// Shared start-up for the meter tests: StartOn hands StartDevice a set-up step that fills the new
// device with one group and one tag per requested parameter, and returns the device by its model
// type.
class PulsarRun : public test::TSerialDeviceRun {
protected:
    template <class TModel>
    TModel& StartOn(const std::string& path, const std::vector<std::string>& intNames) {
        return StartDevice<TModel>(path, "Канал Пульсар", "Пульсар", [&](TModel& device) {
            device.FID = 1234;
            device.FTryCount = 1;
            // Ownership passes to the device at release(), which empties the unique_ptr, so the
            // raw pointer g is taken first for the tags created below.
            auto group = std::make_unique<TGroup>(true);
            group->SetName("G");
            TGroup* g = group.get();
            device.GetGroups().Add(group.release());
            for (const std::string& intName : intNames) {
                auto tag = std::make_unique<TPulsarTag>();
                tag->FIntName = intName;
                // The parameter is looked up on the device itself, so the names passed in have to
                // exist in the catalogue of the model chosen as TModel.
                tag->BindParam(device.FindParam(intName), true);
                tag->SetPeriod(0, 200);
                tag->SetGroup(g);
                device.AddTag(tag.release());
            }
        });
    }
};

TEST_F(PulsarRun, CounterReadsAndSetsTheSimulatorClock) {
    test::TPtySim sim(ORVIK_PULSAR_SIM, "pulsar-sim",
                      {"--model", "pulse", "--id", "1234", "--seconds", "120"});
    ASSERT_FALSE(sim.Path().empty()) << sim.Output();
    auto& device = StartOn<TPulsarPulseCounter>(
        sim.Path(), {"Текущие значения.Канал №2", "Средние значения.Канал №4", "Веса импульсов.Канал №1",
                     "Системное время.Час", "Настроечные параметры и диагностика.Ошибка записи в EEPROM"});
    // True once no tag is short of good quality. It would also be true for a device without tags,
    // so it says something only because five are set up above.
    const auto good = [&] {
        for (std::size_t i = 0; i < device.GetTags().GetCount(); ++i)
            if (device.GetTags().GetItem(static_cast<long>(i))->GetQuality() != OPC_QUALITY_GOOD)
                return false;
        return true;
    };
    ASSERT_TRUE(WaitUntil(good, 60s)) << sim.Output();
    // Tags are looked up by the part of the name after the dot. The three channels come from
    // different groups and have different numbers, which keeps these short names unique.
    EXPECT_DOUBLE_EQ(Tag(device, "Канал №2")->GetValue().AsDouble(), 200.5);
    EXPECT_DOUBLE_EQ(Tag(device, "Канал №4")->GetValue().AsDouble(), 1.0);
    // The expected value is a float widened to double. 0.01f differs from 0.01 by about 2e-10, far
    // more than the 4 ULP EXPECT_DOUBLE_EQ allows, so dropping the suffix would change the check.
    EXPECT_DOUBLE_EQ(Tag(device, "Канал №1")->GetValue().AsDouble(), 0.01f);
    EXPECT_TRUE(Tag(device, "Ошибка записи в EEPROM")->GetValue().AsBool());

    // The write is followed through three places: its result code, the clock line the simulator
    // prints with the hour as two digits, and the hour tag, which must come to hold 5.
    EXPECT_EQ(test::WriteTag(device, Tag(device, "Час"), TVariant(5)), HR_S_OK);
    EXPECT_TRUE(sim.WaitOutput("pulsar-sim: clock ", 60s));
    EXPECT_NE(sim.Output().find(" 05:"), std::string::npos) << sim.Output();
    EXPECT_TRUE(WaitUntil([&] { return Tag(device, "Час")->GetValue().AsInt64() == 5; }, 60s));
}

TEST_F(PulsarRun, ModelsAndFaults) {
    struct TCase {
        std::vector<std::string> Arguments;
        std::string IntName;
        std::uint16_t Quality;
        // Compared only in the rows that expect good quality; the 0 in the failure rows is never
        // read.
        double Value;  // when good
    };
    // An error code answered by the meter is expected as a device failure, whereas a foreign id,
    // an extra byte, a bad CRC or silence must end as a communication failure.
    const std::vector<TCase> cases = {
        {{"--model", "v4"}, "Текущие значения.Температура под", OPC_QUALITY_GOOD, 55.5},
        {{"--model", "sanext"}, "Текущие значения.Расход", OPC_QUALITY_GOOD, 1.5},
        {{"--model", "wc"}, "Текущие значения.Расход", OPC_QUALITY_GOOD, 0.75},
        {{"--model", "v4", "--error", "5"}, "Текущие значения.Объем", OPC_QUALITY_DEVICE_FAILURE, 0},
        {{"--model", "v4", "--fault", "otherid"}, "Текущие значения.Объем", OPC_QUALITY_COMM_FAILURE, 0},
        {{"--model", "v4", "--fault", "extrabyte"}, "Текущие значения.Объем", OPC_QUALITY_COMM_FAILURE, 0},
        {{"--model", "v4", "--fault", "badcrc"}, "Текущие значения.Объем", OPC_QUALITY_COMM_FAILURE, 0},
        {{"--model", "v4", "--fault", "silence"}, "Текущие значения.Объем", OPC_QUALITY_COMM_FAILURE, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.Arguments));
        // The row is const, so the common options go into a copy. The model name has to stay
        // second in the row, because the choice of device class below reads Arguments[1].
        auto arguments = c.Arguments;
        arguments.insert(arguments.end(), {"--id", "1234", "--seconds", "60"});
        test::TPtySim sim(ORVIK_PULSAR_SIM, "pulsar-sim", arguments);
        ASSERT_FALSE(sim.Path().empty()) << sim.Output();
        // The branches yield references to different classes. The cast turns the last one into the
        // base reference, to which the other two then convert, so the whole expression has one
        // type.
        auto& device =
            c.Arguments[1] == "v4" ? StartOn<TPulsarV4>(sim.Path(), {c.IntName})
            : c.Arguments[1] == "sanext"
                ? StartOn<TSanextMonoRM>(sim.Path(), {c.IntName})
                : static_cast<TPulsarDevice&>(StartOn<TPulsarWaterCounter>(sim.Path(), {c.IntName}));
        TTag* tag = device.GetTags().GetItem(0);
        EXPECT_TRUE(WaitUntil([&] { return tag->GetQuality() == c.Quality; }, 60s)) << sim.Output();
        if (c.Quality == OPC_QUALITY_GOOD) {
            EXPECT_DOUBLE_EQ(tag->GetValue().AsDouble(), c.Value);
        }
        // The loop reuses one fixture, so the run is ended here, device before channel, while this
        // round's simulator still exists. gtest calls TearDown again after the body, when both
        // pointers are already empty.
        TearDown();
        Device.reset();
        Channel.reset();
    }
}

// The simulator on 127.0.0.1 answers the frames written down for the water counter.
TEST(PulsarSimTcp, AnswersTheDocumentedFrames) {
    const std::string output = test::MakeTempDir("pulsar-tcp") + "/out.txt";
    // Created empty beforehand, so that polling can read the file even before the child has
    // written to it.
    test::WriteFile(output, "");
    test::TChildProcess sim;
    // Port 0 lets the system choose a free port; the simulator prints the one it got, and the test
    // learns it from there.
    sim.Start(ORVIK_PULSAR_SIM, {"--model", "wc", "--id", "1234", "--tcp", "0", "--seconds", "60"}, {},
              output);
    std::string port;
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::string text = test::ReadFile(output);
            const auto at = text.find("pulsar-sim: tcp ");
            // Waiting for the line end keeps a half-written number from being taken: "pulsar-sim:
            // tcp 40" could still become 40001. The prefix is 16 characters long, so with the line
            // at position 0 and its end at 21, five digits are cut out.
            if (at == std::string::npos || text.find('\n', at) == std::string::npos) return false;
            port = text.substr(at + 16, text.find('\n', at) - at - 16);
            return true;
        },
        60s));
    test::TTcpTestClient client(static_cast<std::uint16_t>(std::stoi(port)));
    ASSERT_TRUE(client.IsConnected());
    struct TCase {
        const char* Request;
        const char* Answer;
    };
    for (const auto& c : std::vector<TCase>{
             {"00 00 12 34 0A 0C 10 00 00 00 91 7A", "00 00 12 34 0A 12 05 00 00 00 00 00 00 00 00 00 B4 E6"},
             {"00 00 12 34 0A 0C 02 00 00 00 94 02",
              "00 00 12 34 0A 12 01 00 02 00 03 00 04 05 00 00 65 E8"}}) {
        SCOPED_TRACE(c.Request);
        client.Write(test::Hex(c.Request));
        // The expected answer also sets how much is read, 18 bytes in both rows. Both requests use
        // the same connection.
        EXPECT_EQ(client.Read(test::Hex(c.Answer).size(), 5000), test::Hex(c.Answer));
    }
    // The simulator is expected to end with status 0 on SIGTERM, well before its own 60-second
    // limit.
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(std::chrono::seconds(10)), 0);
}

}  // namespace
}  // namespace orvik
