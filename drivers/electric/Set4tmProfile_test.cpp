// The SET-4TM family against its simulator on a pty: current values, energy arrays and journals
// polled by tags, and the load profile served to history operations queued on the device under the
// OPC write section, as the history server does.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "core/HistoryUnit.h"
#include "core/OPCWriteSection.h"
#include "drivers/electric/Set4tm.h"
#include "drivers/electric/testing/MeterRunFixture.h"
#include "foundation/OPCQuality.h"
#include "tests/support/PtySim.h"
#include "tests/support/SerialDeviceRun.h"
#include "tests/support/TestSupport.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using test::WaitUntil;

// Every time the tests use lies on 15.06.2024 with zero seconds, the day written as 240615 in the
// simulator's arguments, so At(10, 30) answers to a slice stamped 2406151030.
TDateTime At(int hour, int minute) {
    return TDateTime::Encode(2024, 6, 15, hour, minute, 0);
}

// Array 1 of a "set4tm03": Ti 30, last slice 15.06.2024 11:30 at pointer $40, A 500; P+ counts 500,
// 1000, 500 (slice flagged invalid) and 250 at 10:00 to 11:30.
std::vector<std::string> ProfileFixture(std::vector<std::string> extra = {}) {
    // A slice argument is the array number, the time as YYMMDDhhmm and eight bytes holding four
    // 16-bit counts, high byte first. 01F4 is 500, 03E8 is 1000 and 00FA is 250; 81F4 is again 500
    // with the top bit set, which marks the slice invalid without changing its count.
    std::vector<std::string> args{"--seconds", "120",
                                  "--variant", "000400",
                                  "--profile", "1:30:2406151130:40",
                                  "--slice",   "1:2406151000:01F4000000000000",
                                  "--slice",   "1:2406151030:03E8000000000000",
                                  "--slice",   "1:2406151100:81F4000000000000",
                                  "--slice",   "1:2406151130:00FA000000000000"};
    // The extra options go to the end, so a repeated option follows the default one.
    // ProfileWithoutIntegrationTimeFails relies on this: its second "--profile" for array 1 has to
    // replace the first.
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// Builds a device, its serial channel and the processing thread around one simulator, and then
// queues history operations on it or looks up the traffic in the log. Start has to run before
// Hist, Queue or T, because these work on the Device it leaves in the fixture.
class Set4tmSim : public test::TPooledMeterRun {
protected:
    // A meter of that type on the simulator's pty with one tag per catalogue name ("T0", "T1", ...)
    // polled every 100 ms; waits for the session.
    TSetCounter& Start(const test::TPtySim& sim, const std::string& type,
                       const std::vector<std::string>& names = {}, const std::string& attributes = {}) {
        std::string tags;
        std::unique_ptr<TDevice> made = CreatePSChDevice(*DeviceTypeFromString(type));
        made->Init();
        // The creator returns the base class. The loop below asks this same object for its
        // catalogue before any settings are loaded, so that the tag elements can be written with
        // matching types.
        auto* meter = static_cast<TSetCounter*>(made.get());
        // The type attribute comes from the catalogue entry of the name, or is 5 when the
        // catalogue does not know the name. The tag's number is the position in names, which is
        // what T(i) counts on.
        for (std::size_t i = 0; i < names.size(); ++i)
            tags += "<tag name=\"T" + std::to_string(i) + "\" type=\"" +
                    std::to_string(meter->FindParam(names[i]) ? meter->FindParam(names[i])->vType : 5) +
                    "\" group=\"G\" period=\"100\" rperiod=\"100\" intname=\"" + names[i] + "\"/>";
        const std::string xml = "<device type=\"" + type + "\" name=\"S\" id=\"5\" trydelay=\"100\" " +
                                attributes + "><groups><group name=\"G\"/></groups><tags>" + tags +
                                "</tags></device>";
        // The document lives just for the length of the call, so the settings are loaded from it
        // while its nodes still exist.
        auto setup = [&](TDevice& d) {
            pugi::xml_document doc;
            doc.load_string(xml.c_str());
            d.LoadSettings(doc.child("device"));
        };
        Channel = std::make_unique<TSerialChannel>();
        Channel->SetName("COM");
        Channel->SetPortName(sim.Path());
        Channel->SetTimeout(300);
        Channel->SetInterval(10);
        made->SetName("S");
        setup(*made);
        made->SetChannel(0, Channel.get());
        made->UpdateTagsNames();
        // From here the fixture owns the device and made is empty. The channel is started before
        // the device and the processing thread comes last, so the thread finds both of them ready
        // on its first step.
        Device = std::move(made);
        Run = std::make_unique<test::TPollingRun>();
        Channel->Start();
        Device->Start(false);
        Processing = std::make_unique<TProcessDevicesThread>(std::vector<TDevice*>{Device.get()});
        Processing->Start();
        auto& device = static_cast<TSetCounter&>(*Device);
        // The function returns a reference, so it cannot use ASSERT, which needs a void function.
        // When the session does not open, the failure is recorded and the test goes on to its own
        // waits.
        EXPECT_TRUE(WaitUntil([&] { return device.GetSessionOpenedTag()->GetValue().AsBool(); }, 60s))
            << sim.Output();
        return device;
    }
    // The same tag names, such as "P+", occur in the group of each array, so a match on the name
    // alone could give a tag of the wrong array. Returns null when no tag fits both the name and
    // the group.
    THistoryTag* Hist(const std::string& group, const std::string& name) {
        for (std::size_t i = 0; i < Device->GetHistoryTags().GetCount(); ++i)
            if (auto* tag =
                    dynamic_cast<THistoryTag*>(Device->GetHistoryTags().GetItem(static_cast<long>(i)));
                tag && tag->GetName() == name && tag->GetGroup()->GetName() == group)
                return tag;
        return nullptr;
    }
    // The values set number i belongs to names[i], so the results are read back with GetItems(i).
    // The device is given a bare pointer while the caller owns the operation, so the caller has to
    // keep the returned object until WaitReady has come back.
    std::unique_ptr<THistoryOperation> Queue(TDateTime start, TDateTime end, std::uint32_t count,
                                             const std::vector<std::string>& names,
                                             const std::string& array = "Массив 1") {
        auto operation = std::make_unique<THistoryOperation>();
        operation->FStartTime = start;
        operation->FEndTime = end;
        operation->FCount = count;
        operation->FBound = true;
        for (std::size_t i = 0; i < names.size(); ++i) {
            THistoryTag* tag = Hist(array, names[i]);
            EXPECT_NE(tag, nullptr) << names[i];
            operation->AddValuesSet(static_cast<std::uint32_t>(i), tag);
        }
        // The guard is taken when the operation is completely filled in and is held while it is
        // queued, so the processing thread cannot meet the device's list in the middle of the
        // change. It is released on return, before the caller starts to wait.
        TOPCWriteSectionGuard section;
        Device->AddHistoryOperation(operation.get());
        return operation;
    }
    // The profile memory reads sent on the line, as "05 06 ..." texts.
    std::vector<std::string> MemoryReads(const std::string& path) {
        // A log line reads path, SEND, the byte count and the bytes, separated by semicolons. The
        // search starts at the semicolon before "05 06" and the cut one character later, so
        // "...;SEND;8;05 06 03 00 18 30 82 1E" gives the text from "05" on.
        std::vector<std::string> out;
        for (const auto& line : Log.Find(path + ";SEND;"))
            if (const auto at = line.Text.find(";05 06 "); at != std::string::npos)
                out.push_back(line.Text.substr(at + 1));
        return out;
    }
    // The frame text begins with its byte count, as in "7;05 08 1B 02 10 9A CB", and ends with the
    // two CRC bytes.
    bool Sent(const std::string& path, const std::string& frame) {
        return !Log.Find(path + ";SEND;" + frame).empty();
    }
    TTag* T(int i) { return Tag(*Device, "T" + std::to_string(i)); }
    // Looks at the tags T0 to T(n-1) and leaves the later ones out, so a test can expect another
    // quality of its last tag.
    bool AllGood(int n) {
        for (int i = 0; i < n; ++i)
            if (T(i)->GetQuality() != OPC_QUALITY_GOOD) return false;
        return true;
    }
};

// Six tags cover three kinds of reads: instantaneous values, energy and journal records. T4 and T5
// are two records of the same journal, the first written and the second empty.
TEST_F(Set4tmSim, CurrentValuesEnergyAndJournals) {
    test::TPtySim sim(ORVIK_SET4TM_SIM, "set4tm-sim", {"--seconds", "120", "--variant", "000000"});
    ASSERT_FALSE(sim.Path().empty()) << sim.Output();
    Start(sim, "set4tm03",
          {"Текущие значения.Напряжение по фазе 1", "Текущие значения.Напряжение по фазе 2",
           "Текущие значения.Напряжение по фазе 3", "Энергия от сброса.Энергия по сумме тарифов A+",
           "Журналы событий.Время выключения счетчика №1", "Журналы событий.Время выключения счетчика №2"});
    // A record never written has all-zero times: taken, as Null.
    ASSERT_TRUE(WaitUntil([&] { return AllGood(5) && T(5)->GetQuality() == OPC_QUALITY_UNCERTAIN; }, 60s))
        << sim.Output();
    const std::string path = sim.Path();
    EXPECT_TRUE(Sent(path, "7;05 08 1B 02 10 9A CB"));
    // One answer serves the three voltage tags. After the address come four floats, low byte
    // first: a zero that none of the tags uses, then 00 80 66 43, which is 0x43668000 or 230.5,
    // 0x43670000 or 231.0 and 0x4365C000 or 229.75.
    EXPECT_FALSE(Log.Find(path + ";REC;19;05 00 00 00 00 00 80 66 43 00 00 67 43 00 C0 65 43 2B 34").empty());
    EXPECT_DOUBLE_EQ(T(0)->GetValue().AsDouble(), 230.5);
    EXPECT_DOUBLE_EQ(T(1)->GetValue().AsDouble(), 231.0);
    EXPECT_DOUBLE_EQ(T(2)->GetValue().AsDouble(), 229.75);
    // The energy waits for the meter constant and the ratios.
    EXPECT_FALSE(Log.Find(path + ";REC;6;05 00 00 00 00 E8").empty());
    // The four bytes after the address are 00 01 00 01, two ratios of 1, so they leave the energy
    // checked below unscaled.
    EXPECT_FALSE(Log.Find(path + ";REC;13;05 00 01 00 01 00 00 00 00 00 00 0A 78").empty());
    EXPECT_TRUE(Sent(path, "9;05 0A 00 00 00 FF 00 0F 5A"));
    EXPECT_DOUBLE_EQ(T(3)->GetValue().AsDouble(), 1.0);
    // This is record 0 of the journal with parameter 1. The record numbers on the line start at 0
    // while the names in the catalogue start at 1.
    EXPECT_TRUE(Sent(path, "6;05 09 01 00 D1 7A"));
    EXPECT_EQ(CompareHistoryTime(T(4)->GetValue().AsDateTime(), At(10, 0)), 0);
    EXPECT_TRUE(T(5)->GetValue().IsNull());
}

// The request for energy depends on the model: set4tm01 is asked with command 05 in a frame of 6
// bytes, the other two with command 0A in one of 9 bytes. The simulator's model number has to go
// with the device type of the row.
TEST_F(Set4tmSim, EnergyRequestsOfTheModels) {
    struct TCase {
        const char* Type;
        const char* Model;
        const char* Name;
        const char* Request;
        double Value;
    };
    for (const TCase& c : std::vector<TCase>{
             {"psch4tm05", "25", "Энергия от сброса.Энергия по сумме тарифов A+",
              "9;05 0A 00 00 00 0F 00 4B 5A", 1.0},
             {"set4tm01", "31", "Энергия за март.Энергия по сумме тарифов A+", "6;05 05 33 00 04 19", 1.0},
             // The pulse count's array code is the high byte, as in every command-10 read.
             {"seb1tm02d", "38", "Энергия за март.Число импульсов по импульсному входу 1",
              "9;05 0A 03 03 0A 01 00 2B 7C", 10000.0},
         }) {
        test::TPtySim sim(ORVIK_SET4TM_SIM, "set4tm-sim",
                          {"--seconds", "120", "--model", c.Model, "--variant", "000000"});
        ASSERT_FALSE(sim.Path().empty()) << sim.Output();
        Start(sim, c.Type, {c.Name});
        EXPECT_TRUE(WaitUntil([&] { return T(0)->GetQuality() == OPC_QUALITY_GOOD; }, 60s))
            << c.Type << sim.Output();
        EXPECT_TRUE(Sent(sim.Path(), c.Request)) << c.Type;
        EXPECT_DOUBLE_EQ(T(0)->GetValue().AsDouble(), c.Value) << c.Type;
        // The thread is stopped first, so that nothing steps the device while TearDown takes it
        // apart. The framework calls SetUp and TearDown once per test, hence the calls by hand
        // between the rows. The simulator of this pass lives until the end of the loop body and so
        // outlasts the device.
        Processing.reset();
        test::TSerialDeviceRun::TearDown();
        test::TSerialDeviceRun::SetUp();
    }
}

// The array is a row of 24-byte blocks, each an 8-byte header for the hour and two 8-byte slices
// of 30 minutes. The last slice is at 0x40, the second of its block, so the 11:00 block starts at
// 0x40 - 16 = 0x30 and the 10:00 block at 0x18. The window of two blocks is 48 bytes, just what
// maxinsize allows in one request.
TEST_F(Set4tmSim, ProfileWindowReadsOneChunk) {
    test::TPtySim sim(ORVIK_SET4TM_SIM, "set4tm-sim", ProfileFixture());
    ASSERT_FALSE(sim.Path().empty()) << sim.Output();
    Start(sim, "set4tm03", {}, "maxinsize=\"48\"");
    auto op = Queue(At(10, 0), At(11, 30), 0, {"P+", "EP+", "Valid"});
    ASSERT_TRUE(op->WaitReady(60s)) << sim.Output();
    EXPECT_TRUE(op->FSuccess);
    const std::string path = sim.Path();
    // The byte 1E is the integration time, 30 minutes.
    EXPECT_FALSE(Log.Find(path + ";REC;5;05 00 1E E1 C9").empty());
    // The position of the last slice: minute 30, hour 11, day 15, month 06 and year 24 in decimal
    // digits, then the pointer 00 40.
    EXPECT_FALSE(Log.Find(path + ";REC;10;05 30 11 15 06 24 00 40 FF C6").empty());
    EXPECT_FALSE(Log.Find(path + ";REC;6;05 00 04 00 02 28").empty());
    // Comparing the whole list also proves that there was a single read: 0x30 or 48 bytes from
    // address 0x0018.
    EXPECT_EQ(MemoryReads(path), std::vector<std::string>{"05 06 03 00 18 30 82 1E"});
    // The answer has 51 bytes: the address, 48 bytes of data and the CRC. The seventh byte of a
    // header is the sum of the bytes before it, 10 + 15 + 06 + 24 = 4F in hexadecimal for the
    // first block and 50 for the second, one hour later.
    EXPECT_FALSE(
        Log.Find(path +
                 ";REC;51;05 10 15 06 24 00 00 4F 00 01 F4 00 00 00 00 00 00 03 E8 00 00 00 00 00 00 11 "
                 "15 06 24 00 00 50 00 81 F4 00 00 00 00 00 00 00 FA 00 00 00 00 00 00 05 CD")
            .empty());
    const TDateTime times[] = {At(10, 0), At(10, 30), At(11, 0), At(11, 30)};
    // With A 500 the energy is the count divided by 1000, so 500 gives 0.5. The power is that
    // energy over half an hour, twice the number: 1.0. The 11:00 slice keeps its figures although
    // it is flagged; the flag shows in "Valid" alone, and the quality stays good.
    const std::vector<std::vector<TVariant>> expected{
        {TVariant(1.0), TVariant(2.0), TVariant(1.0), TVariant(0.5)},
        {TVariant(0.5), TVariant(1.0), TVariant(0.5), TVariant(0.25)},
        {TVariant(true), TVariant(true), TVariant(false), TVariant(true)}};
    for (std::size_t item = 0; item < expected.size(); ++item) {
        const THistoryValuesSet& set = *op->GetItems(item);
        ASSERT_EQ(set.GetCount(), 4u) << item;
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(CompareHistoryTime(set.GetValue(i)->TimeStamp, times[i]), 0) << item << " " << i;
            EXPECT_EQ(set.GetValue(i)->Quality, OPC_QUALITY_GOOD);
            if (item == 2)
                EXPECT_EQ(set.GetValue(i)->Value.AsBool(), expected[item][i].AsBool()) << i;
            else
                EXPECT_DOUBLE_EQ(set.GetValue(i)->Value.AsDouble(), expected[item][i].AsDouble())
                    << item << " " << i;
        }
    }

    // Start and end equal: one integration interval.
    auto one = Queue(At(10, 30), At(10, 30), 0, {"P+"});
    ASSERT_TRUE(one->WaitReady(60s));
    // The end of the window belongs to it. Without that, equal limits would give an empty set
    // instead of the slice at 10:30.
    ASSERT_EQ(one->GetItems(0)->GetCount(), 1u);
    EXPECT_EQ(CompareHistoryTime(one->GetItems(0)->GetValue(0)->TimeStamp, At(10, 30)), 0);

    // A window after the last slice: nothing, and no memory read.
    const std::size_t reads = MemoryReads(path).size();
    auto later = Queue(At(12, 0), At(13, 0), 0, {"P+"});
    ASSERT_TRUE(later->WaitReady(60s));
    EXPECT_TRUE(later->FSuccess);
    EXPECT_EQ(later->GetItems(0)->GetCount(), 0u);
    // The count of reads is compared with the one taken before the operation, because the log
    // still holds the read of the first window.
    EXPECT_EQ(MemoryReads(path).size(), reads);
}

// Two limits are tried at once: a chunk size larger than a request can ask for, and a header that
// does not match its sum. The damaged header is that of the 10:00 hour.
TEST_F(Set4tmSim, ProfileHeaderChecksumAndChunkSize) {
    test::TPtySim sim(ORVIK_SET4TM_SIM, "set4tm-sim", ProfileFixture({"--bad-sum", "1:24061510"}));
    ASSERT_FALSE(sim.Path().empty()) << sim.Output();
    Start(sim, "set4tm03", {}, "maxinsize=\"300\"");
    auto op = Queue(At(10, 0), At(11, 30), 0, {"P+"});
    ASSERT_TRUE(op->WaitReady(60s)) << sim.Output();
    // One count byte: at most 248 bytes, whole records.
    ASSERT_FALSE(MemoryReads(sim.Path()).empty());
    // The count byte holds at most 255, and 255 / 8 is 31 whole records, so 31 * 8 = 248 or F8 is
    // asked for instead of 300. The 17 characters are the first six bytes as text; the CRC is left
    // out of the comparison.
    EXPECT_EQ(MemoryReads(sim.Path())[0].substr(0, 17), "05 06 03 00 18 F8");
    EXPECT_GE(Log.Count("Несовпала контрольная сумма в заголовке архивной записи"), 1u);
    const THistoryValuesSet& set = *op->GetItems(0);
    // A bad header costs the whole block, both 10:00 and 10:30, because the time of its slices
    // comes from the header. The block of 11:00 is still taken from the same answer.
    ASSERT_EQ(set.GetCount(), 2u);
    EXPECT_EQ(CompareHistoryTime(set.GetValue(0)->TimeStamp, At(11, 0)), 0);
    EXPECT_EQ(CompareHistoryTime(set.GetValue(1)->TimeStamp, At(11, 30)), 0);
}

// An integration time of 0 leaves no slice length to count back with from the last slice, so the
// operation has to end as failed before the profile memory is read. It still has to become ready,
// or its caller would wait in vain.
TEST_F(Set4tmSim, ProfileWithoutIntegrationTimeFails) {
    test::TPtySim sim(ORVIK_SET4TM_SIM, "set4tm-sim", ProfileFixture({"--profile", "1:0:2406151130:40"}));
    ASSERT_FALSE(sim.Path().empty()) << sim.Output();
    Start(sim, "set4tm03", {}, "maxinsize=\"48\"");
    auto op = Queue(At(10, 0), At(11, 30), 0, {"P+"});
    ASSERT_TRUE(op->WaitReady(60s)) << sim.Output();
    EXPECT_FALSE(op->FSuccess);
    EXPECT_FALSE(Log.Find(sim.Path() + ";REC;5;05 00 00 61 C1").empty());
    EXPECT_TRUE(MemoryReads(sim.Path()).empty());
}

// The pointer 0x10 is the second slice of the block at address 0, so the block of 11:00 is the
// first of the ring, and those of 10:00 and 9:00 lie at its far end. The window therefore runs
// across the end of the memory.
TEST_F(Set4tmSim, WrappedProfileStartsAtTheRingsLastWholeBlock) {
    test::TPtySim sim(
        ORVIK_SET4TM_SIM, "set4tm-sim",
        {"--seconds", "120", "--model", "25", "--variant", "000400", "--profile", "1:30:2406151130:10:wrap",
         "--slice", "1:2406150900:0064000000000000", "--slice", "1:2406151130:00C8000000000000"});
    ASSERT_FALSE(sim.Path().empty()) << sim.Output();
    Start(sim, "psch4tm05", {}, "maxinsize=\"48\"");
    auto op = Queue(At(9, 0), At(11, 30), 0, {"EP+"});
    ASSERT_TRUE(op->WaitReady(60s)) << sim.Output();
    EXPECT_TRUE(op->FSuccess);
    // The minute byte is B0, which is 30 with the top bit set. That bit tells that the ring has
    // wrapped and that the blocks behind the pointer's start hold data.
    EXPECT_FALSE(Log.Find(sim.Path() + ";REC;10;05 B0 11 15 06 24 00 10 7E 32").empty());
    const auto reads = MemoryReads(sim.Path());
    ASSERT_GE(reads.size(), 2u);
    // Blocks of 24 bytes fill the ring up to 0x7FF8, which is 1365 * 24 = 32760. Two blocks back
    // from there is 32760 - 48 = 32712 or 0x7FC8. Counting back from 0x8000 instead would land 8
    // bytes too far, inside a block.
    EXPECT_EQ(reads[0], "05 06 03 7F C8 30 EE 06");
    // The second read goes on at address 0, not at the 8 bytes left over between 0x7FF8 and
    // 0x8000.
    EXPECT_EQ(reads[1].substr(0, 17), "05 06 03 00 00 30");
    const THistoryValuesSet& set = *op->GetItems(0);
    // From 9:00 to 11:30 there are six half hours, both ends counted. Values were given to the
    // simulator for the first and the last of them, so these two are checked: counts 0x64 = 100
    // and 0xC8 = 200 make 0.1 and 0.2.
    ASSERT_EQ(set.GetCount(), 6u);
    EXPECT_EQ(CompareHistoryTime(set.GetValue(0)->TimeStamp, At(9, 0)), 0);
    EXPECT_DOUBLE_EQ(set.GetValue(0)->Value.AsDouble(), 0.1);
    EXPECT_EQ(CompareHistoryTime(set.GetValue(5)->TimeStamp, At(11, 30)), 0);
    EXPECT_DOUBLE_EQ(set.GetValue(5)->Value.AsDouble(), 0.2);
}

}  // namespace
}  // namespace orvik
