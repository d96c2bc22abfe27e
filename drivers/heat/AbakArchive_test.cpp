// The Abak+ archives: the history tree, the record grid, and history reads queued on the device in
// a run against its simulator on a pseudo-terminal (Modbus RTU), the simulator's trace showing
// every command and window read.
#include "drivers/heat/AbakArchive.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "core/HistoryUnit.h"
#include "core/OPCWriteSection.h"
#include "drivers/heat/AbakDevice.h"
#include "drivers/heat/testing/AbakRunFixture.h"
#include "drivers/heat/testing/XParamsTestSupport.h"
#include "foundation/OPCQuality.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PtySim.h"
#include "tests/support/WaitUntil.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using test::WaitUntil;

// Minutes default to 0, so the four-argument form names the start of an hourly record.
TDateTime At(int year, int month, int day, int hour, int minute = 0) {
    return TDateTime::Encode(year, month, day, hour, minute);
}

// The controller's clock stands at 10.03.2024 15:00; records are asked for in March 2024.
constexpr const char* Clock = "2024-03-10 15:00:30";
// Opening bytes of a command frame: slave 01, function 10 (write multiple registers), start 2A30 =
// 10800, which is AbakArchiveRegs::Day, then 000A = 10 registers (CmdCount) in 14 hex = 20 bytes.
// The record asked for follows, so the prefix matches a command for whichever record.
constexpr const char* CommandPrefix = "rx 01 10 2A 30 00 0A 14 ";
// A whole frame with CRC and line end: function 03 from 2A39 = 10809 (ReadFlag) for 005B = 91
// registers (ReadCount). Changing ParamsCount in the header changes both the count and the
// checksum here.
constexpr const char* WindowRead = "rx 01 03 2A 39 00 5B DC 24\n";

std::size_t AbakArchiveOccurrences(const std::string& text, const std::string& part, std::size_t from = 0) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part, from); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The simulator's value i of a record.
double SimValue(int kind, int hour, int day, int number, int index) {
    // Hour, day, archive and index all shift the result, so a value taken from a neighbouring
    // record fails the comparison. Hourly record (kind 0) of 05.03 11:00, archive 2, index 0: 0 +
    // 110 + 5 + 8 + 0 + 0.5 = 123.5, a literal used in the tests below.
    return 1000.0 * kind + 10.0 * hour + day + 4.0 * number + index + 0.5;
}

// Compares group path plus tag name over the flat history list, so the hourly and daily Vru of one
// line are told apart by their group. Gives null when nothing matches.
TAbakHistoryTag* HistoryTag(TAbakDevice& device, const std::string& path) {
    TTagsList& tags = device.GetHistoryTags();
    for (std::size_t i = 0; i < tags.GetCount(); ++i) {
        auto* tag = dynamic_cast<TAbakHistoryTag*>(tags.GetItem(static_cast<long>(i)));
        if (tag && tag->GetGroup() && tag->GetGroup()->GetFullName() + "." + tag->GetName() == path)
            return tag;
    }
    return nullptr;
}

constexpr const char* LineHour = "Архивы.Линии.Линия №1.Почасовые архивы.";

// ---- the tree and the grid, no line ----

TEST(AbakArchiveTree, HoldsEveryObjectsPeriodsAndValues) {
    test::TXParamsScope scope;
    TAbakDevice device;
    device.Init();
    EXPECT_EQ(device.GetHistoryGroupsCount(), 152u);
    EXPECT_EQ(device.GetHistoryTags().GetCount(), 1467u);
    struct Case {
        std::string path;
        TAbakArchiveType type;
        TAbakPeriod period;
        std::uint16_t number, offset;
        const char* description;
    };
    // Samples from the five kinds of object. Offset 21 of the composition's Density is the last of
    // the 22 values: its double starts at register 10812 + 4 * 21 = 10896 and ends at 10899, the
    // end of the window.
    for (const Case& c : std::vector<Case>{
             {"Архивы.Линии.Линия №1.Почасовые архивы.Vru", TAbakArchiveType::atLine, TAbakPeriod::apHour, 2,
              0, "Объем в рабочих условиях"},
             {"Архивы.Линии.Линия №12.Двухчасовые архивы.MnettoSumm", TAbakArchiveType::atLine,
              TAbakPeriod::ap2Hour, 13, 13, "Масса нетто, несбрасываемый накопитель"},
             {"Архивы.Компонентные составы.Компонентный состав №12.Посуточные архивы.Density",
              TAbakArchiveType::atSostav, TAbakPeriod::apDay, 25, 21, "Плотность, кг/м3"},
             {"Архивы.Плотномеры.Плотномер №6.Почасовые архивы.DensWC", TAbakArchiveType::atDensity,
              TAbakPeriod::apHour, 31, 0, "Плотность в рабочих условиях, кг/м3"},
             {"Архивы.Гигрометры.Гигрометр №3.Посуточные архивы.WaterDPContract", TAbakArchiveType::atGygro,
              TAbakPeriod::apDay, 40, 3, nullptr},
             {"Архивы.Вискозиметры.Вискозиметр №1.Почасовые архивы.ViskKin20", TAbakArchiveType::atVisco,
              TAbakPeriod::apHour, 37, 4, nullptr},
         }) {
        SCOPED_TRACE(c.path);
        TAbakHistoryTag* tag = HistoryTag(device, c.path);
        ASSERT_TRUE(tag);
        EXPECT_EQ(tag->FArchiveType, c.type);
        EXPECT_EQ(tag->FArchivePeriod, c.period);
        EXPECT_EQ(tag->FArchiveNum, c.number);
        EXPECT_EQ(tag->FAddrOffset, c.offset);
        EXPECT_EQ(tag->GetVarType(), varDouble);
        EXPECT_FALSE(tag->GetGroup()->GetVisible());
        if (c.description) {
            EXPECT_EQ(tag->GetDescription(), c.description);
        }
    }
    // The event protocol and the change journal have groups but no tags; a copy has its own tree.
    auto copy = device.CloneSelf();
    EXPECT_EQ(copy->GetHistoryTags().GetCount(), 1467u);
    EXPECT_NE(copy->GetHistoryTags().GetItem(0), device.GetHistoryTags().GetItem(0));
}

TEST(AbakArchiveTime, RecordGridAndShifts) {
    struct Align {
        TDateTime time;
        TAbakPeriod period;
        std::uint16_t contract;
        TDateTime expected;
    };
    // With contract hour 9 the two-hourly grid holds odd hours: 12:00 falls back to 11:00, while
    // 13:20 just loses its minutes. With contract hour 1, 00:10 steps back over midnight to 23:00.
    // The daily case keeps its date and takes the contract hour, so 08:00 gives 10:00, later than
    // the input. The monthly case is merely cut to the hour.
    for (const Align& c : std::vector<Align>{
             {At(2024, 3, 5, 10, 30), TAbakPeriod::apHour, 0, At(2024, 3, 5, 10)},
             {At(2024, 3, 5, 12), TAbakPeriod::ap2Hour, 9, At(2024, 3, 5, 11)},
             {At(2024, 3, 5, 13, 20), TAbakPeriod::ap2Hour, 9, At(2024, 3, 5, 13)},
             {At(2024, 3, 5, 0, 10), TAbakPeriod::ap2Hour, 1, At(2024, 3, 4, 23)},
             {At(2024, 3, 5, 8), TAbakPeriod::apDay, 10, At(2024, 3, 5, 10)},
             {At(2024, 3, 5, 8, 45), TAbakPeriod::apMonth, 10, At(2024, 3, 5, 8)},
         }) {
        EXPECT_EQ(CalcDateTimeHourByArchivePeriod(c.time, c.period, c.contract).Value(), c.expected.Value())
            << static_cast<int>(c.period);
    }
    struct Shift {
        TDateTime time;
        TAbakPeriod period;
        int n;
        TDateTime expected;
    };
    // A shift is 12 hours and a party steps by one hour. Months follow the calendar: 31 January
    // plus one month is clipped to 29 February in the leap year 2024, and 15 January minus one
    // month lands in December 2023.
    for (const Shift& c : std::vector<Shift>{
             {At(2024, 3, 5, 23), TAbakPeriod::apHour, 1, At(2024, 3, 6, 0)},
             {At(2024, 3, 5, 11), TAbakPeriod::ap2Hour, -1, At(2024, 3, 5, 9)},
             {At(2024, 3, 5, 10), TAbakPeriod::apDay, 3, At(2024, 3, 8, 10)},
             {At(2024, 3, 5, 10), TAbakPeriod::apShift, 1, At(2024, 3, 5, 22)},
             {At(2024, 3, 5, 10), TAbakPeriod::apParty, 1, At(2024, 3, 5, 11)},
             {At(2024, 1, 31, 10), TAbakPeriod::apMonth, 1, At(2024, 2, 29, 10)},
             {At(2024, 1, 15, 10), TAbakPeriod::apMonth, -1, At(2023, 12, 15, 10)},
         }) {
        EXPECT_NEAR(ShiftTime(c.time, c.period, c.n).Value(), c.expected.Value(), 1e-9)
            << static_cast<int>(c.period) << " " << c.n;
    }
}

// ---- reads in a run ----

// One history read as the history server queues it.
struct TRead {
    // Declared before Op, because Op is constructed with its address. The atomic also makes TRead
    // immovable, so the pointer to Op that the device is given stays valid while the object lives.
    std::atomic<bool> Cancel{false};
    THistoryOperation Op{&Cancel};

    // Flattens one value set to pairs of time and number, checking on the way that the values have
    // good quality. A set that does not exist gives an empty list, like a set without values.
    std::vector<std::pair<double, double>> Values(std::size_t set = 0) const {
        std::vector<std::pair<double, double>> out;
        const THistoryValuesSet* s = Op.GetItems(set);
        for (std::size_t i = 0; s && i < s->GetCount(); ++i) {
            const THistoryValue* v = s->GetValue(i);
            EXPECT_EQ(v->Quality, static_cast<std::uint32_t>(OPC_QUALITY_GOOD));
            out.emplace_back(v->TimeStamp.Value(), v->Value.AsDouble());
        }
        return out;
    }
};

using TValues = std::vector<std::pair<double, double>>;

class AbakArchiveRun : public test::AbakRunFixture {
protected:
    void SetUp() override {
        // In POSIX notation MSK-3 is three hours ahead of UTC with no daylight saving, so the
        // times do not depend on the machine's zone. tzset makes the C library take it up before
        // the base fixture starts.
        Zone.emplace("TZ", "MSK-3");
        tzset();
        AbakRunFixture::SetUp();
    }
    void TearDown() override {
        AbakRunFixture::TearDown();
        Zone.reset();
        tzset();
    }
    // The simulator with the clock set, then the device on its pty, polled until it read the clock.
    bool Start(std::vector<std::string> simArguments, std::uint16_t contractHour = 0, bool waitClock = true) {
        simArguments.insert(simArguments.end(), {"--trace", "--clock", Clock, "--seconds", "120"});
        Sim = std::make_unique<test::TPtySim>(ORVIK_ABAK_SIM, "abak-sim", simArguments);
        if (Sim->Path().empty()) return false;
        AttachDevice(Sim->Path(), 300);
        Device.FTryCount = 1;
        Device.FContractHour = contractHour;
        StartDevice();
        // The device's clock stays 0 until its hidden date and time tags have been read, and an
        // open-ended read runs up to that clock. With a silent simulator the wait would just run
        // out, hence waitClock.
        return !waitClock || WaitUntil([&] { return Device.GetAbakDateTime().Value() != 0; }, 15s);
    }
    // Hands the device a raw pointer to the operation, so the caller must keep the returned object
    // until the read is ready. Values finds the sets in the order of the tags given here.
    std::unique_ptr<TRead> Queue(TDateTime start, TDateTime end, std::vector<std::string> tags,
                                 bool bound = false, std::uint32_t count = 0,
                                 TDateTime adwise = TDateTime(0)) {
        auto read = std::make_unique<TRead>();
        read->Op.FStartTime = start;
        read->Op.FEndTime = end;
        read->Op.FBound = bound;
        read->Op.FCount = count;
        for (std::size_t i = 0; i < tags.size(); ++i) {
            TAbakHistoryTag* tag = HistoryTag(Device, tags[i]);
            EXPECT_TRUE(tag) << tags[i];
            read->Op.GetItems(read->Op.AddValuesSet(static_cast<std::uint32_t>(i), tag))->FAdwiseTime =
                adwise;
        }
        // The device's archive step waits for this section too, so the queue does not change under
        // it. The guard ends with the function; waiting for the result while holding it would
        // block that step.
        TOPCWriteSectionGuard section;
        Device.AddHistoryOperation(&read->Op);
        return read;
    }
    bool Done(const TRead& read) { return read.Op.WaitReady(20s); }
    std::string Trace() const { return Sim ? Sim->Output() : std::string(); }

    std::optional<test::TSavedEnv> Zone;
    std::unique_ptr<test::TPtySim> Sim;
};

TEST_F(AbakArchiveRun, HourlyReadAsksForEachRecordAndStoresItsValue) {
    ASSERT_TRUE(Start({"--archive-delay", "0"})) << Trace();
    const std::string vru = std::string(LineHour) + "Vru";
    auto read = Queue(At(2024, 3, 5, 10, 30), At(2024, 3, 5, 13), {vru});
    ASSERT_TRUE(Done(*read)) << Trace();
    EXPECT_TRUE(read->Op.FSuccess);
    // 10:30 lies in the 10:00 record, which began before the read: the first record is 11:00.
    EXPECT_EQ(read->Values(),
              (TValues{{At(2024, 3, 5, 11).Value(), 123.5}, {At(2024, 3, 5, 12).Value(), 133.5}}));
    const std::string trace = Trace();
    // In the order of AbakArchiveRegs: day 5, month 3, year 07E8 = 2024, hour 000B = 11, archive
    // 2, kind 0 (hourly), three zero registers and ReadFlag 1, then the CRC.
    const std::size_t first = trace.find(
        "rx 01 10 2A 30 00 0A 14 00 05 00 03 07 E8 00 0B 00 02 00 00 00 00 00 00 00 00 00 01 C8 21\n");
    ASSERT_NE(first, std::string::npos) << trace;
    EXPECT_EQ(trace.find(CommandPrefix), first);
    const std::size_t window = trace.find(WindowRead, first);
    const std::size_t second = trace.find("rx 01 10 2A 30 00 0A 14 00 05 00 03 07 E8 00 0C 00 02 ", first);
    // The window has to be read before the second command replaces its contents. A missing window
    // read gives npos, the largest value, and fails here; a missing second command is caught by
    // the count that follows.
    EXPECT_LT(window, second) << trace;
    EXPECT_EQ(AbakArchiveOccurrences(trace, CommandPrefix), 2u);
    EXPECT_EQ(Device.GetHistOperation(), TAbakHistOperation::ahoNone);

    // With bounding values the record at the end time comes too.
    auto bounded = Queue(At(2024, 3, 5, 10, 30), At(2024, 3, 5, 13), {vru}, true);
    ASSERT_TRUE(Done(*bounded)) << Trace();
    EXPECT_EQ(bounded->Values(), (TValues{{At(2024, 3, 5, 11).Value(), 123.5},
                                          {At(2024, 3, 5, 12).Value(), 133.5},
                                          {At(2024, 3, 5, 13).Value(), 143.5}}));
}

TEST_F(AbakArchiveRun, DirectionAlignmentAndTagGroups) {
    ASSERT_TRUE(Start({"--archive-delay", "0"}, 9)) << Trace();
    // Two-hourly, contract hour 9: 12:00 lies in the 11:00 record, so a forward read starts at 13:00.
    auto twoHour =
        Queue(At(2024, 3, 5, 12), At(2024, 3, 5, 17), {"Архивы.Линии.Линия №1.Двухчасовые архивы.Vru"});
    ASSERT_TRUE(Done(*twoHour)) << Trace();
    // 13:00 gives 1000 + 130 + 5 + 8 + 0.5 = 1143.5 and 15:00 gives 1163.5; 17:00 equals the end
    // and is left out.
    EXPECT_EQ(twoHour->Values(), (TValues{{At(2024, 3, 5, 13).Value(), SimValue(1, 13, 5, 2, 0)},
                                          {At(2024, 3, 5, 15).Value(), SimValue(1, 15, 5, 2, 0)}}));

    // End before start: backwards, one hour at a time.
    auto backwards = Queue(At(2024, 3, 5, 13), At(2024, 3, 5, 10), {std::string(LineHour) + "Vru"});
    ASSERT_TRUE(Done(*backwards)) << Trace();
    // Backwards, too, the end is excluded: the start record 13:00 comes back, 10:00 does not.
    EXPECT_EQ(backwards->Values(), (TValues{{At(2024, 3, 5, 13).Value(), 143.5},
                                            {At(2024, 3, 5, 12).Value(), 133.5},
                                            {At(2024, 3, 5, 11).Value(), 123.5}}));

    // Three values of the same line and period share each record; the daily value is a second group.
    const std::size_t commandsBefore = AbakArchiveOccurrences(Trace(), CommandPrefix);
    // The trace runs on from the reads above, so this read's traffic is measured as a difference.
    const std::size_t readsBefore = AbakArchiveOccurrences(Trace(), WindowRead);
    auto grouped = Queue(At(2024, 3, 5, 10, 30), At(2024, 3, 5, 13),
                         {std::string(LineHour) + "Vru", std::string(LineHour) + "Vsu",
                          std::string(LineHour) + "Energy", "Архивы.Линии.Линия №1.Посуточные архивы.Vru"});
    ASSERT_TRUE(Done(*grouped)) << Trace();
    for (int index = 0; index < 3; ++index)
        EXPECT_EQ(grouped->Values(static_cast<std::size_t>(index)),
                  (TValues{{At(2024, 3, 5, 11).Value(), SimValue(0, 11, 5, 2, index)},
                           {At(2024, 3, 5, 12).Value(), SimValue(0, 12, 5, 2, index)}}))
            << index;
    // The day of contract hour 9 that begins after 10:30 is 06.03 09:00.
    EXPECT_EQ(grouped->Values(3), (TValues{{At(2024, 3, 6, 9).Value(), SimValue(2, 9, 6, 2, 0)}}));
    const std::string trace = Trace();
    // Two hourly records shared by three tags and one daily record make three commands; one
    // command per tag and record would be 3 * 2 + 1 = 7.
    EXPECT_EQ(AbakArchiveOccurrences(trace, CommandPrefix) - commandsBefore, 3u) << trace;
    EXPECT_EQ(AbakArchiveOccurrences(trace, WindowRead) - readsBefore, 3u) << trace;
    // The daily command comes last: day 6, hour 9, kind 2.
    EXPECT_EQ(trace.rfind(CommandPrefix),
              trace.find("rx 01 10 2A 30 00 0A 14 00 06 00 03 07 E8 00 09 00 02 00 02 "));
}

TEST_F(AbakArchiveRun, DailyReadStartsAtTheContractHourOfTheNextDay) {
    ASSERT_TRUE(Start({"--archive-delay", "0"}, 10)) << Trace();
    // 05.03 08:00 aligns to 05.03 10:00, and the first command is for the record after that one:
    // day 6, hour 000A = 10. The end, 08.03 10:00, is a record itself and is excluded.
    auto read = Queue(At(2024, 3, 5, 8), At(2024, 3, 8, 10), {"Архивы.Линии.Линия №1.Посуточные архивы.Vru"});
    ASSERT_TRUE(Done(*read)) << Trace();
    const std::string trace = Trace();
    EXPECT_EQ(
        trace.find(CommandPrefix),
        trace.find(
            "rx 01 10 2A 30 00 0A 14 00 06 00 03 07 E8 00 0A 00 02 00 02 00 00 00 00 00 00 00 01 97 84\n"))
        << trace;
    EXPECT_EQ(read->Values(), (TValues{{At(2024, 3, 6, 10).Value(), SimValue(2, 10, 6, 2, 0)},
                                       {At(2024, 3, 7, 10).Value(), SimValue(2, 10, 7, 2, 0)}}));
}

TEST_F(AbakArchiveRun, OpenEndedReadOfAFutureRecordIsReadyAtOnce) {
    ASSERT_TRUE(Start({})) << Trace();
    // With neither start nor end, the read begins at the advise time. Midnight of 11.03 lies after
    // the controller's 10.03 15:00, so there is nothing to fetch: the read succeeds empty and no
    // command goes out.
    auto read =
        Queue(TDateTime(0), TDateTime(0), {std::string(LineHour) + "Vru"}, false, 0, At(2024, 3, 11, 0));
    ASSERT_TRUE(Done(*read)) << Trace();
    EXPECT_TRUE(read->Op.FSuccess);
    EXPECT_EQ(read->Op.GetItems(0)->GetCount(), 0u);
    EXPECT_EQ(AbakArchiveOccurrences(Trace(), CommandPrefix), 0u);

    // From an advise time in the past: up to the controller's clock, the next advise time after it.
    auto past =
        Queue(TDateTime(0), TDateTime(0), {std::string(LineHour) + "Vru"}, false, 0, At(2024, 3, 10, 13));
    ASSERT_TRUE(Done(*past)) << Trace();
    // The 15:00 record is included with the clock at 15:00:30, so the advise time moves to 16:00
    // and a read continued from there does not deliver 15:00 twice.
    EXPECT_EQ(past->Values(), (TValues{{At(2024, 3, 10, 13).Value(), SimValue(0, 13, 10, 2, 0)},
                                       {At(2024, 3, 10, 14).Value(), SimValue(0, 14, 10, 2, 0)},
                                       {At(2024, 3, 10, 15).Value(), SimValue(0, 15, 10, 2, 0)}}));
    EXPECT_EQ(past->Op.GetItems(0)->FAdwiseTime.Value(), At(2024, 3, 10, 16).Value());
}

TEST_F(AbakArchiveRun, RecordWithoutDataIsSkipped) {
    // 11:00 has no data in the simulator; the read goes on to 12:00 and still counts as a success,
    // with no placeholder for the gap.
    ASSERT_TRUE(Start({"--archive-invalid", "2024-03-05 11"})) << Trace();
    auto read = Queue(At(2024, 3, 5, 10, 30), At(2024, 3, 5, 13), {std::string(LineHour) + "Vru"});
    ASSERT_TRUE(Done(*read)) << Trace();
    EXPECT_TRUE(read->Op.FSuccess);
    EXPECT_EQ(read->Values(), (TValues{{At(2024, 3, 5, 12).Value(), 133.5}}));
}

TEST_F(AbakArchiveRun, BackwardOpenEndedReadEndsAtItsCountOrTheArchivesFirstRecord) {
    ASSERT_TRUE(Start({"--archive-delay", "0", "--archive-first", "2024-03-05 10"})) << Trace();
    const std::string vru = std::string(LineHour) + "Vru";
    const TValues fromOneBack{{At(2024, 3, 5, 13).Value(), 143.5},
                              {At(2024, 3, 5, 12).Value(), 133.5},
                              {At(2024, 3, 5, 11).Value(), 123.5},
                              {At(2024, 3, 5, 10).Value(), 113.5}};
    // Only an end time: read backwards from it, with no count and with one larger than the archive.
    for (const std::uint32_t count : {0u, 0xFFFFFFFFu}) {
        // Count 0 sets no limit. 0xFFFFFFFF would be -1 if it were taken for a signed number; both
        // counts must give the same four records, from 13:00 down to 10:00.
        auto read = Queue(TDateTime(0), At(2024, 3, 5, 13), {vru}, false, count);
        ASSERT_TRUE(Done(*read)) << count << Trace();
        EXPECT_TRUE(read->Op.FSuccess);
        EXPECT_EQ(read->Values(), fromOneBack) << count;
    }
    auto two = Queue(TDateTime(0), At(2024, 3, 5, 13), {vru}, false, 2);
    ASSERT_TRUE(Done(*two)) << Trace();
    EXPECT_EQ(two->Values(), (TValues{fromOneBack[0], fromOneBack[1]}));
}

TEST_F(AbakArchiveRun, RecordNeverReadyIsReadAgainThenLeftOutAndLogged) {
    test::TLogCaptureScope logs;
    ASSERT_TRUE(Start({"--archive-stuck", "2024-03-05 11"})) << Trace();
    // 10:00 fills the window; 11:00 never comes, so the window still holds 10:00's values.
    auto read = Queue(At(2024, 3, 5, 9, 30), At(2024, 3, 5, 13), {std::string(LineHour) + "Vru"});
    ASSERT_TRUE(Done(*read)) << Trace();
    EXPECT_TRUE(read->Op.FSuccess);
    // If the window were taken as it stands, 11:00 would come back with 113.5, the value of 10:00.
    // The record is dropped and the read goes on.
    EXPECT_EQ(read->Values(),
              (TValues{{At(2024, 3, 5, 10).Value(), 113.5}, {At(2024, 3, 5, 12).Value(), 133.5}}));
    const std::string trace = Trace();
    const std::size_t stuck = trace.find("rx 01 10 2A 30 00 0A 14 00 05 00 03 07 E8 00 0B ");
    const std::size_t next = trace.find("rx 01 10 2A 30 00 0A 14 00 05 00 03 07 E8 00 0C ");
    ASSERT_NE(stuck, std::string::npos) << trace;
    ASSERT_NE(next, std::string::npos) << trace;
    // Between the command for 11:00 and the one for 12:00 the window is read at least twice before
    // the device gives up.
    EXPECT_GE(AbakArchiveOccurrences(trace.substr(stuck, next - stuck), WindowRead), 2u) << trace;
    EXPECT_TRUE(logs.Capture().WaitFor("Запись архива за \"05.03.2024 11:00\" не получена за 500 мс"));
}

TEST_F(AbakArchiveRun, CancelledReadsEndWithoutValues) {
    ASSERT_TRUE(Start({"--archive-stuck", "2024-03-05 11,2024-03-05 12,2024-03-05 13,2024-03-05 14"}))
        << Trace();
    // Four stuck records keep the first read busy long enough to be cancelled on the way, while
    // the second stays queued behind it.
    auto reading = Queue(At(2024, 3, 5, 10, 30), At(2024, 3, 5, 15), {std::string(LineHour) + "Vru"});
    auto waiting = Queue(At(2024, 3, 5, 10, 30), At(2024, 3, 5, 15), {std::string(LineHour) + "Vsu"});
    ASSERT_TRUE(Sim->WaitOutput(WindowRead, 60s)) << Trace();
    // The one being read ends with success; the one still queued is taken off the queue at the next
    // step, its success flag untouched.
    waiting->Cancel = true;
    // Cancelled after the queued one: in the other order the device could end this read and start
    // the next before that one's flag was set.
    reading->Cancel = true;
    ASSERT_TRUE(Done(*reading));
    ASSERT_TRUE(Done(*waiting));
    for (const TRead* read : {reading.get(), waiting.get()}) {
        EXPECT_TRUE(read->Op.FSuccess);
        EXPECT_EQ(read->Op.GetItems(0)->GetCount(), 0u);
    }
    EXPECT_EQ(Device.GetHistoryOperationsCount(), 0u);
}

TEST_F(AbakArchiveRun, SilentControllerFailsTheRead) {
    // No wait for the clock, since nothing is answered. The read is queued once the device knows
    // it is disconnected, and must end in failure instead of staying in the queue.
    ASSERT_TRUE(Start({"--fault", "silence"}, 0, false));
    ASSERT_TRUE(WaitUntil([&] { return !TagBool(Device.GetConnectedTag()); }, 60s));
    auto read = Queue(At(2024, 3, 5, 10, 30), At(2024, 3, 5, 13), {std::string(LineHour) + "Vru"});
    ASSERT_TRUE(Done(*read));
    EXPECT_FALSE(read->Op.FSuccess);
    EXPECT_FALSE(Device.GetArchiveCmdBlock()->GetEnable());
    EXPECT_FALSE(Device.GetArchiveReadBlock()->GetEnable());
}

TEST_F(AbakArchiveRun, ControllerLostMidReadFailsTheRead) {
    ASSERT_TRUE(Start({"--archive-stuck", "2024-03-05 11,2024-03-05 12"})) << Trace();
    auto read = Queue(At(2024, 3, 5, 10, 30), At(2024, 3, 5, 13), {std::string(LineHour) + "Vru"});
    // Lets the loss hit the read between its command and its record; the stuck records keep it
    // from finishing first.
    ASSERT_TRUE(Sim->WaitOutput(WindowRead, 60s)) << Trace();
    // Trace() returns an empty string from here on, so the checks below do not print it.
    Sim.reset();
    ASSERT_TRUE(Done(*read));
    EXPECT_FALSE(read->Op.FSuccess);
    EXPECT_EQ(read->Op.GetItems(0)->GetCount(), 0u);
    EXPECT_FALSE(Device.GetArchiveCmdBlock()->GetEnable());
    EXPECT_FALSE(Device.GetArchiveReadBlock()->GetEnable());
}

}  // namespace
}  // namespace orvik
