// The flow computer in a run: a serial channel on the pty of its simulator, the processing thread,
// a gas composition write that reaches the simulator, the answers a device should not give, an
// archive record read on command and the device clock corrected in steps.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "core/OPCWriteSection.h"
#include "core/WriteTaskUnit.h"
#include "drivers/heat/SuperFloDevice.h"
#include "foundation/Logs.h"
#include "foundation/OPCQuality.h"
#include "tests/support/DeviceWrite.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PtySim.h"
#include "tests/support/SerialDeviceRun.h"
#include "tests/support/TestSupport.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using test::WaitUntil;

// Fixture that fixes the time zone, starts a device on the simulator's pty with a chosen set of
// tags, and offers lookups in the line log and the application log. The tests wait for values,
// qualities or log texts, since the device works on its own thread and nothing is ready when
// StartOn returns.
class SuperFloRun : public test::TSerialDeviceRun {
protected:
    // Archive dates are entered and shown in local time, so the zone is fixed for the expected
    // bytes to hold on any machine: 10:00 in Moscow is 07:00 UTC. The old value is copied into a
    // string first, because setenv may invalidate the pointer getenv returned.
    SuperFloRun() {
        const char* old = std::getenv("TZ");
        FOldTZ = old ? std::optional<std::string>(old) : std::nullopt;
        setenv("TZ", "Europe/Moscow", 1);
        tzset();
    }
    // Puts the zone back for later tests in the same process. A variable that was not set is
    // removed again rather than left empty, and tzset makes the C library take up the change.
    ~SuperFloRun() override {
        if (FOldTZ)
            setenv("TZ", FOldTZ->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    // Adds one tag per name, in the order given, all in a single group. An empty setup is allowed
    // and skipped.
    TSuperFloDevice& StartOn(const std::string& path, const std::vector<std::string>& intNames,
                             const std::function<void(TSuperFloDevice&)>& setup = {}) {
        return StartDevice<TSuperFloDevice>(path, "Канал SuperFlo", "SuperFlo", [&](TSuperFloDevice& device) {
            // Set before setup runs, so a test may override it there.
            device.FTryCount = 1;
            if (setup) setup(device);
            auto group = std::make_unique<TGroup>(true);
            group->SetName("G");
            // The plain pointer is taken before release() empties the unique_ptr, because the tags
            // added below still need the group.
            TGroup* g = group.get();
            device.GetGroups().Add(group.release());
            for (const std::string& intName : intNames) {
                auto tag = std::make_unique<DeviceWithParams::TParamTag>();
                tag->FIntName = intName;
                tag->BindParam(device.FindParam(intName), true);
                tag->SetName(intName);
                tag->SetPeriod(0, 200);
                tag->SetGroup(g);
                device.AddTag(tag.release());
            }
        });
    }
    // The sends on the line whose text holds part.
    std::vector<std::string> Sends(const std::string& path, const std::string& part) {
        // Bytes are logged as hex text, so part can be the start of a frame: "55 01 90" picks the
        // archive requests to device 1, 0x90 being command 144.
        std::vector<std::string> found;
        for (const auto& line : Log.Find(path + ";SEND;"))
            if (line.Text.find(part) != std::string::npos) found.push_back(line.Text);
        return found;
    }
    // A write reaches the device only once its line is up: its clock has answered.
    static bool WaitConnected(TSuperFloDevice& device) {
        // A null value counts as not connected yet and is not converted. The result is false if 10
        // seconds pass first, so callers assert on it.
        return test::WaitUntil(
            [&] {
                const TVariant v = device.GetConnectedTag()->GetValue();
                return !v.IsNull() && v.AsBool();
            },
            10s);
    }
    // Null and empty values both become an empty string, so a tag without a value fails a
    // comparison instead of being converted.
    std::string Text(TTag* tag) {
        const TVariant v = tag->GetValue();
        return v.IsNull() || v.IsEmpty() ? std::string() : v.AsString();
    }

    // Captures the application's messages; the traffic that Sends searches comes from Log instead.
    test::TLogCaptureScope logs{{AppLogSourceName}};

private:
    // Holds nullopt when TZ was not set, which is different from set but empty.
    std::optional<std::string> FOldTZ;
};

TEST_F(SuperFloRun, ReadsRunsAndWritesTheGasComposition) {
    test::TPtySim sim(ORVIK_SUPERFLO_SIM, "superflo-sim", {"--seconds", "120"});
    ASSERT_FALSE(sim.Path().empty()) << sim.Output();
    auto& device = StartOn(sim.Path(), {"Параметры потока 1.Temperature", "Параметры потока 2.Temperature",
                                        "Свойства трубопровода 3.RunName", "Параметры диафрагмы 1.TapType",
                                        "Свойства газа 1.Density", "Системное время.TimeZone"});
    // False as soon as one tag is not GOOD, so the value checks below start after every tag has
    // been read once.
    const auto good = [&] {
        for (std::size_t i = 0; i < device.GetTags().GetCount(); ++i)
            if (device.GetTags().GetItem(static_cast<long>(i))->GetQuality() != OPC_QUALITY_GOOD)
                return false;
        return true;
    };
    ASSERT_TRUE(WaitUntil(good, 60s)) << sim.Output();
    EXPECT_DOUBLE_EQ(Tag(device, "Параметры потока 1.Temperature")->GetValue().AsDouble(), 15.5);
    EXPECT_DOUBLE_EQ(Tag(device, "Параметры потока 2.Temperature")->GetValue().AsDouble(), 16.5);
    EXPECT_EQ(Tag(device, "Свойства трубопровода 3.RunName")->GetValue().AsString(), "RUN3");
    EXPECT_EQ(Tag(device, "Параметры диафрагмы 1.TapType")->GetValue().AsInt64(), 1);
    EXPECT_EQ(Tag(device, "Системное время.TimeZone")->GetValue().AsInt64(), 10800);

    // Tag names count runs from 1 while the simulator prints the index from 0, so gas 1 shows up
    // as "gas 0". Only the density is written, yet the command carries the whole composition: the
    // expected line has 0.68 together with the other three components.
    TTag* density = Tag(device, "Свойства газа 1.Density");
    EXPECT_EQ(test::WriteTag(device, density, TVariant(0.68)), HR_S_OK);
    EXPECT_TRUE(sim.WaitOutput("superflo-sim: gas 0 0.68 3.4e+07 0.01 0.005", 60s)) << sim.Output();
    // The density travels as a 32-bit float, so the value read back is near 0.68 but not equal to
    // the double; hence the tolerance.
    EXPECT_TRUE(WaitUntil([&] { return std::abs(density->GetValue().AsDouble() - 0.68) < 1e-6; }, 60s));
}

// Runs one simulator per fault and expects the quality of the tag to tell the kind. The split
// matches CheckSuperFloPacket: an error status or another command is a device failure, while
// silence, a bad CRC or another device number is a communication failure.
TEST_F(SuperFloRun, Faults) {
    struct TCase {
        std::vector<std::string> Arguments;
        std::uint16_t Quality;
    };
    const std::vector<TCase> cases = {
        {{"--status", "5"}, OPC_QUALITY_DEVICE_FAILURE},
        {{"--fault", "shortrecord"}, OPC_QUALITY_DEVICE_FAILURE},
        {{"--fault", "othercmd"}, OPC_QUALITY_DEVICE_FAILURE},
        {{"--fault", "wrongaddr"}, OPC_QUALITY_COMM_FAILURE},
        {{"--fault", "badcrc"}, OPC_QUALITY_COMM_FAILURE},
        {{"--fault", "truncated"}, OPC_QUALITY_COMM_FAILURE},
        {{"--fault", "silence"}, OPC_QUALITY_COMM_FAILURE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.Arguments));
        auto arguments = c.Arguments;
        arguments.insert(arguments.end(), {"--seconds", "60"});
        test::TPtySim sim(ORVIK_SUPERFLO_SIM, "superflo-sim", arguments);
        ASSERT_FALSE(sim.Path().empty()) << sim.Output();
        auto& device = StartOn(sim.Path(), {"Параметры потока 1.Temperature"});
        TTag* tag = device.GetTags().GetItem(0);
        EXPECT_TRUE(WaitUntil([&] { return tag->GetQuality() == c.Quality; }, 60s)) << sim.Output();
        // The fixture serves several devices in one test, so each is taken down by hand, device
        // before channel, while its simulator still exists. gtest calls TearDown once more after
        // the test body, when both pointers are already reset.
        TearDown();
        Device.reset();
        Channel.reset();
    }
}

// The tags the archive tests create. Their tag() lambda adds the same prefix to a short name, so a
// row has to be listed here before a test can ask for it.
constexpr const char* HourArchive[] = {
    "Часовой архив 1.Command", "Часовой архив 1.Year",   "Часовой архив 1.Month", "Часовой архив 1.Day",
    "Часовой архив 1.Hour",    "Часовой архив 1.Status", "Часовой архив 1.Date",  "Часовой архив 1.Temp"};

TEST_F(SuperFloRun, HourArchiveRecordThenTheCache) {
    test::TPtySim sim(ORVIK_SUPERFLO_SIM, "superflo-sim", {"--records", "2", "--seconds", "120"});
    ASSERT_FALSE(sim.Path().empty()) << sim.Output();
    auto& device = StartOn(sim.Path(), {std::begin(HourArchive), std::end(HourArchive)});
    ASSERT_TRUE(WaitConnected(device)) << sim.Output();
    const auto tag = [&](const char* row) { return Tag(device, std::string("Часовой архив 1.") + row); };
    // The command comes last so that the date is in place when the read starts; it is write 4,
    // counted from 0, whose result is checked below.
    auto first = test::QueueTagWrites(device, {{tag("Year"), TVariant(2024)},
                                               {tag("Month"), TVariant(3)},
                                               {tag("Day"), TVariant(15)},
                                               {tag("Hour"), TVariant(10)},
                                               {tag("Command"), TVariant(true)}});
    ASSERT_TRUE(first->WaitReady(std::chrono::seconds(60))) << sim.Output();
    EXPECT_EQ(first->GetWriteTask(4).Error, HR_S_OK);
    EXPECT_TRUE(logs.Capture().Contains("Чтение архива, начальная дата 15.03.2024 10:00:00"));
    EXPECT_EQ(Text(tag("Status")), "Чтение архива успешно завершено");
    const auto requests = Sends(sim.Path(), "55 01 90");
    ASSERT_EQ(requests.size(), 1u);
    // After the length 08 come table 1, run 0 and F0 F1 F3 65, which is 1710486000 or 07:00 UTC,
    // the 10:00 entered above.
    EXPECT_TRUE(
        requests[0].ends_with("FF FF FF FF FF FF 55 01 90 00 08 01 00 00 00 F0 F1 F3 65 8F 5B 3F 3F 3F"))
        << requests[0];
    const auto at = tag("Date")->GetValue().AsDateTime().Decode();
    EXPECT_EQ(std::tuple(at.Day, at.Month, at.Year, at.Hour, at.Minute), std::tuple(15, 3, 2024, 10, 0));
    EXPECT_DOUBLE_EQ(tag("Temp")->GetValue().AsDouble(), 15.5);
    EXPECT_FALSE(tag("Command")->GetValue().AsBool());

    // Only the hour changes; year, month and day keep the values of the first write. One request
    // in the log and no 1710489600 (an hour later) in the simulator's output prove that the second
    // record came from the cache.
    auto second =
        test::QueueTagWrites(device, {{tag("Hour"), TVariant(11)}, {tag("Command"), TVariant(true)}});
    ASSERT_TRUE(second->WaitReady(std::chrono::seconds(60)));
    EXPECT_EQ(Text(tag("Status")), "Чтение архива за \"15.03.2024 11:00:00\" успешно завершено (кэш)");
    EXPECT_EQ(tag("Date")->GetValue().AsDateTime().Decode().Hour, 11);
    EXPECT_EQ(Sends(sim.Path(), "55 01 90").size(), 1u);
    EXPECT_EQ(sim.Output().find("archive 1 0 1710489600"), std::string::npos) << sim.Output();
}

// An error status, an empty payload and 20 bytes, half of a 40-byte flow row, must all end the
// same way: one message, value tags emptied with UNCERTAIN quality, and the command back to false.
TEST_F(SuperFloRun, ArchiveWithoutARecord) {
    const std::vector<std::vector<std::string>> cases = {
        {"--archive-status", "5"}, {"--archive-len", "0"}, {"--archive-len", "20"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c));
        auto arguments = c;
        arguments.insert(arguments.end(), {"--seconds", "60"});
        test::TPtySim sim(ORVIK_SUPERFLO_SIM, "superflo-sim", arguments);
        ASSERT_FALSE(sim.Path().empty()) << sim.Output();
        auto& device = StartOn(sim.Path(), {std::begin(HourArchive), std::end(HourArchive)});
        ASSERT_TRUE(WaitConnected(device)) << sim.Output();
        const auto tag = [&](const char* row) { return Tag(device, std::string("Часовой архив 1.") + row); };
        auto task = test::QueueTagWrites(device, {{tag("Command"), TVariant(true)}});
        ASSERT_TRUE(task->WaitReady(std::chrono::seconds(60)));
        EXPECT_EQ(Text(tag("Status")),
                  "Не удалось прочитать архивные данные, возможно отсутствуют в приборе");
        EXPECT_EQ(tag("Temp")->GetQuality(), OPC_QUALITY_UNCERTAIN);
        EXPECT_TRUE(tag("Temp")->GetValue().IsEmpty());
        EXPECT_FALSE(tag("Command")->GetValue().AsBool());
        // Proves that the request did reach the simulator, so the message comes from its answer.
        // The time is left out of the match because no date was written.
        EXPECT_NE(sim.Output().find("superflo-sim: archive 1 0 "), std::string::npos) << sim.Output();
        TearDown();
        Device.reset();
        Channel.reset();
    }
}

// Writes the correction command as a client does: a system tag takes it without a write task.
void CommandCorrection(TSuperFloDevice& device) {
    // Declared first so that the guard spans the SetWriteValue call.
    TOPCWriteSectionGuard section;
    device.FCorrectTimeTag->SetWriteValue(TVariant(true));
}

// A single command has to bring the clock home by itself. From -1000 with steps of at most 300 it
// goes to -700, -400 and -100, then a last step of -100 leaves 0, which is under the minimum of 10
// and ends the procedure.
TEST_F(SuperFloRun, ClockBehindIsCorrectedInSteps) {
    test::TPtySim sim(ORVIK_SUPERFLO_SIM, "superflo-sim",
                      {"--clock-offset", "-1000", "--compensate", "1", "--seconds", "120"});
    ASSERT_FALSE(sim.Path().empty()) << sim.Output();
    auto& device = StartOn(sim.Path(), {"Системное время.CurrRTCError"}, [](TSuperFloDevice& d) {
        d.SetMaxCorrectionTime(300);
        d.SetMinCorrectionTime(10);
    });
    ASSERT_TRUE(WaitConnected(device)) << sim.Output();
    CommandCorrection(device);
    const char* done = "Прибор не нуждается в синхронизации, текущее расхожение менее 10 секунд";
    ASSERT_TRUE(logs.Capture().WaitFor(done, 1, 60000)) << sim.Output();
    // One unbroken string, so it checks the order of the steps and that the simulator printed
    // nothing between them.
    EXPECT_NE(sim.Output().find("superflo-sim: correction -300\nsuperflo-sim: correction -300\n"
                                "superflo-sim: correction -300\nsuperflo-sim: correction -100\n"),
              std::string::npos)
        << sim.Output();
    EXPECT_EQ(logs.Capture().Count("Коррекция времени на -300 секунд"), 3u);
    EXPECT_EQ(logs.Capture().Count("Коррекция времени на -100 секунд"), 1u);
    EXPECT_EQ(logs.Capture().Count("Запущена процедура коррекции времени в приборе"), 4u);
    // One more start than corrections: the fifth run finds the difference below the minimum and
    // sends nothing.
    EXPECT_EQ(logs.Capture().Count("Запуск процедуры коррекции времени"), 5u);
    const auto corrections = Sends(sim.Path(), "55 01 43");
    ASSERT_EQ(corrections.size(), 4u);
    // The payload is 24 bytes (0x18), all zero but D4 FE, which is -300 in little-endian order.
    EXPECT_TRUE(
        corrections[0].ends_with("FF FF FF FF FF FF 55 01 43 00 18 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                                 "00 D4 FE 00 00 00 00 00 00 00 00 24 6B 3F 3F 3F"))
        << corrections[0];
    EXPECT_FALSE(device.FCorrectTimeTag->GetValue().AsBool());
    EXPECT_EQ(Text(device.FCorrStatus), done);
}

// No limits are set here, and the -100 goes out as one step. The simulator answers it with status
// 3, so the procedure must report failure.
TEST_F(SuperFloRun, RefusedCorrection) {
    test::TPtySim sim(ORVIK_SUPERFLO_SIM, "superflo-sim",
                      {"--clock-offset", "-100", "--correction-status", "3", "--seconds", "60"});
    ASSERT_FALSE(sim.Path().empty()) << sim.Output();
    auto& device = StartOn(sim.Path(), {"Системное время.CurrRTCError"});
    ASSERT_TRUE(WaitConnected(device)) << sim.Output();
    CommandCorrection(device);
    ASSERT_TRUE(logs.Capture().WaitFor("Не удалось выполнить коррекцию времени", 1, 20000)) << sim.Output();
    EXPECT_NE(sim.Output().find("superflo-sim: correction -100 (refused)"), std::string::npos)
        << sim.Output();
    // Polled because the command may fall back to false after the log line has already appeared.
    EXPECT_TRUE(test::WaitUntil([&] { return !device.FCorrectTimeTag->GetValue().AsBool(); }, 60s));
    EXPECT_EQ(Text(device.FCorrStatus), "Не удалось выполнить коррекцию времени");
}

}  // namespace
}  // namespace orvik
