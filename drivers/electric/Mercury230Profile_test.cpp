// The Mercury 230 power profile in a run: the meter's simulator on a pty with a profile memory,
// history operations queued on the device under the OPC write section, as the history server does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "core/HistoryUnit.h"
#include "core/OPCWriteSection.h"
#include "drivers/electric/Mercury.h"
#include "drivers/electric/testing/MeterRunFixture.h"
#include "foundation/OPCQuality.h"
#include "tests/support/PtySim.h"
#include "tests/support/SerialDeviceRun.h"
#include "tests/support/TestSupport.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using test::WaitUntil;

// Records of 15.06.2024 with a period of 30 minutes and A = 1000: at 10:00 P+ 1000, P- 500, Q+ 0,
// Q- none; at 10:30 P+ none; at 11:00 P+ 1000, P- 500, Q+ and Q- 0.
const char* const At1000 = "0010001506241EE803F4010000FFFF";
// Byte by byte: flags 00, then hour, minute, day, month and year in BCD (10 30 15 06 24), the
// period 1E = 30 minutes, and four counts with the low byte first. FFFF stands for no count, 0000
// for a measured zero.
const char* const At1030 = "0010301506241EFFFF000000000000";
const char* const At1100 = "0011001506241EE803F40100000000";

TDateTime Mercury230ProfileAt(int hour, int minute) {
    return TDateTime::Encode(2024, 6, 15, hour, minute, 0);
}

// The variant's second byte, 24, carries two settings the profile needs: its low four bits, 4,
// select the constant 1000, and bit 5 says that a profile is kept. Version 02 03 00 lies below
// 7.1.0, so the memory pointer is taken unscaled.
std::vector<std::string> Args(std::vector<std::string> extra) {
    std::vector<std::string> args{"--user-password", "000000000000", "--seconds",    "120",  "--version",
                                  "020300",          "--variant",    "002400000000", "--ti", "30"};
    // The extras go last, so a case can repeat an option, such as --ti 0 after the default --ti
    // 30; such cases count on the simulator taking the later one.
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// The records start 16 bytes apart (E0, F0, 100) although a record holds 15 bytes; the addresses
// expected in the tests follow from that step.
std::vector<std::string> Fixture(std::vector<std::string> extra = {}) {
    std::vector<std::string> records{"--record", std::string("000E0:") + At1000,
                                     "--record", std::string("000F0:") + At1030,
                                     "--record", std::string("00100:") + At1100};
    records.insert(records.end(), extra.begin(), extra.end());
    return Args(records);
}

// A test makes the simulator, calls Start on its path, queues operations, waits for them, and then
// checks the values and the requests kept in Log. The device works beside the test, so its states
// are awaited with WaitReady or WaitUntil rather than assumed.
class MercuryProfile : public test::TPooledMeterRun {
protected:
    // content: the device element's groups and tags, if any.
    TMercury230& Start(const test::TPtySim& sim, const std::string& attributes = {},
                       const std::string& content = {}) {
        // The settings are parsed from a string: attributes join the fixed ones and content
        // becomes the body of the element, so a case can set maxinsize or add a polled tag.
        auto& device = StartDevice<TMercury230>(sim.Path(), "COM", "M", [&](TMercury230& d) {
            pugi::xml_document doc;
            doc.load_string(("<device type=\"mercury230\" name=\"M\" id=\"1\" trydelay=\"100\" " +
                             attributes + ">" + content + "</device>")
                                .c_str());
            d.LoadSettings(doc.child("device"));
        });
        // Operations queued while the meter is not connected are answered unsuccessful at once.
        EXPECT_TRUE(WaitUntil([&] { return device.GetSessionOpenedTag()->GetValue().AsBool(); }, 60s))
            << sim.Output();
        return device;
    }
    // Looks the tag up by its exact name among the device's history tags; entries of another type
    // are skipped by the cast. An unknown name gives nullptr, which Queue reports as a failed
    // expectation.
    THistoryTag* Hist(const std::string& name) {
        for (std::size_t i = 0; i < Device->GetHistoryTags().GetCount(); ++i)
            if (auto* tag =
                    dynamic_cast<THistoryTag*>(Device->GetHistoryTags().GetItem(static_cast<long>(i)));
                tag && tag->GetName() == name)
                return tag;
        return nullptr;
    }
    // An operation on those history tags, queued on the device.
    std::unique_ptr<THistoryOperation> Queue(TDateTime start, TDateTime end, std::uint32_t count,
                                             const std::vector<std::string>& names,
                                             const std::atomic<bool>* canceled = nullptr) {
        // The operation is given a pointer to the caller's flag, so the flag has to outlive it;
        // nullptr is passed for an operation that is not to be canceled.
        auto operation = std::make_unique<THistoryOperation>(canceled);
        operation->FStartTime = start;
        operation->FEndTime = end;
        // A count of 0 leaves the window alone to limit the answer; with both times open it is the
        // count that limits it.
        operation->FCount = count;
        operation->FBound = true;
        // Value sets are added in the order of names, so position i in names is the i to pass to
        // Set.
        for (std::size_t i = 0; i < names.size(); ++i) {
            THistoryTag* tag = Hist(names[i]);
            EXPECT_NE(tag, nullptr) << names[i];
            operation->AddValuesSet(static_cast<std::uint32_t>(i), tag);
        }
        // The section is entered once the operation is complete and left when Queue returns, so no
        // test waits for the answer while holding it.
        TOPCWriteSectionGuard section;
        // The device gets a bare pointer while the caller keeps ownership, so the returned object
        // must be held until the operation has been answered.
        Device->AddHistoryOperation(operation.get());
        return operation;
    }
    // The reference points into the operation and is good as long as that lives; read it after
    // WaitReady.
    static const THistoryValuesSet& Set(const THistoryOperation& op, std::size_t i) {
        return *op.GetItems(i);
    }
    // The requests sent on the line at path, past the first skip (a pty's path may come again).
    std::vector<std::string> Sends(const std::string& path, std::size_t skip = 0) {
        std::vector<std::string> out;
        // A log line reads path;SEND;length;bytes. The 6 is the length of ";SEND;", so what is
        // kept looks like "8;01 06 03 00 E0 0F 80 4A".
        for (const auto& line : Log.Find(path + ";SEND;")) out.push_back(line.Text.substr(path.size() + 6));
        // The min keeps the erase within the list when skip is larger than the number of lines
        // found.
        out.erase(out.begin(), out.begin() + static_cast<long>(std::min(skip, out.size())));
        return out;
    }
    static std::vector<std::string> MemoryReads(const std::vector<std::string>& sends) {
        std::vector<std::string> out;
        // The leading semicolon ties the match to the start of the frame (address 01, command 06),
        // so the same two bytes further inside a request do not count. The length before the
        // semicolon is cut off.
        for (const auto& s : sends)
            if (s.find(";01 06 ") != std::string::npos) out.push_back(s.substr(s.find(';') + 1));
        return out;
    }
    // Ends the run so that another can start in the same test.
    void StopRun() { TMeterRun::TearDown(); }
    // The stage changes while the device serves an operation, hence the section around the read.
    // choNone means that no history operation is under way.
    TMercuryHistOperation Stage() {
        TOPCWriteSectionGuard section;
        return static_cast<TMercury230&>(*Device).GetHistStage();
    }
};

// Needs no line and no simulator: the same check runs on a freshly initialised device and on its
// clone, which must have its tags and their group as well.
TEST(MercuryProfileTags, GroupAndTagsSurviveAssign) {
    TMercury230 device;
    device.Init();
    // An ASSERT inside this lambda leaves the lambda alone, so the clone is still checked after
    // the first device has failed.
    auto check = [](TMercury230& d) {
        const TTagsList& tags = d.GetHistoryTags();
        ASSERT_EQ(tags.GetCount(), 10u);
        // The columns are name, description, energy flag and index. The index is the offset of the
        // count in a profile record: byte 6 is the period, and the four counts start at 7, 9, 11
        // and 13. A power tag and its energy tag share one offset, as both come from the same
        // count.
        const std::vector<std::tuple<const char*, const char*, bool, int>> expected{
            {"P+", "Активная мощность прямого направления", false, 7},
            {"P-", "Активная мощность обратного направления", false, 9},
            {"Q+", "Рективная мощность прямого направления", false, 11},
            {"Q-", "Рективная мощность обратного направления", false, 13},
            {"EP+", "Активная прямая энергия", true, 7},
            {"EP-", "Активная обратная энергия", true, 9},
            {"EQ+", "Рективная прямая энергия", true, 11},
            {"EQ-", "Рективная обратная энергия", true, 13},
            {"Valid", "Достоверный срез", false, 0},
            {"Duration", "Длительность периода", false, 0}};
        for (std::size_t i = 0; i < expected.size(); ++i) {
            auto* tag = dynamic_cast<TMercuryHistoryTag*>(tags.GetItem(static_cast<long>(i)));
            ASSERT_NE(tag, nullptr);
            const auto& [name, description, energy, index] = expected[i];
            EXPECT_EQ(tag->GetName(), name);
            EXPECT_EQ(tag->GetDescription(), description);
            EXPECT_EQ(tag->FEnergy, energy) << name;
            EXPECT_EQ(tag->FIndex, index) << name;
            EXPECT_EQ(tag->FArrNumm, 0) << name;
            ASSERT_NE(tag->GetGroup(), nullptr);
            EXPECT_EQ(tag->GetGroup()->GetFullName(), "Профиль мощности");
        }
        // Positions 8 and 9 are Valid and Duration, which come from the record's flags and period
        // bytes rather than from a count.
        EXPECT_EQ(tags.GetItem(8)->GetVarType(), varBoolean);
        EXPECT_EQ(tags.GetItem(9)->GetVarType(), varByte);
    };
    check(device);
    auto copy = device.CloneSelf();
    check(static_cast<TMercury230&>(*copy));
}

// Follows one window from the requests on the line to the values: the order of the reads, the
// exact frames, the raw answers, then value, stamp and quality of the items.
TEST_F(MercuryProfile, WindowWithBoundsReadsThreeRecords) {
    test::TPtySim sim(ORVIK_MERCURY_SIM, "mercury-sim", Fixture());
    ASSERT_FALSE(sim.Path().empty()) << sim.Output();
    Start(sim);
    // The order of these names gives the item numbers used below: 0 P+, 1 P-, 2 Q-, 3 EP+, 4
    // Valid, 5 Duration.
    auto op = Queue(Mercury230ProfileAt(10, 0), Mercury230ProfileAt(11, 0), 0,
                    {"P+", "P-", "Q-", "EP+", "Valid", "Duration"});
    ASSERT_TRUE(op->WaitReady(60s)) << sim.Output();
    EXPECT_TRUE(op->FSuccess);
    const auto sends = Sends(sim.Path());
    // The auxiliary reads come first, all of them; then the three records one by one.
    const std::vector<std::string> expectedAux{"01 08 12 ", "01 08 13 ", "01 08 03 ", "01 08 1E ",
                                               "01 04 00 "};
    // Starting from the end of the list means that, with no memory read at all, the auxiliary
    // reads all count as coming before.
    std::size_t firstMemory = sends.size();
    for (std::size_t i = 0; i < sends.size(); ++i)
        if (sends[i].find(";01 06 ") != std::string::npos) {
            firstMemory = i;
            break;
        }
    // In turn these are the variant, the profile pointer, the version, the loss-profile block and
    // the clock. The pointer, the version and the variant's constant are needed before an address
    // or a value can be worked out, so none may come after the first memory read.
    for (const auto& aux : expectedAux) {
        bool before = false, after = false;
        for (std::size_t i = 0; i < sends.size(); ++i)
            if (sends[i].find(";" + aux) != std::string::npos) (i < firstMemory ? before : after) = true;
        EXPECT_TRUE(before) << aux;
        EXPECT_FALSE(after) << aux;
    }
    // The addresses go E0, F0, 100, the count 0F is the 15 bytes of one record, and the last two
    // bytes are the checksum.
    EXPECT_EQ(MemoryReads(sends),
              (std::vector<std::string>{"01 06 03 00 E0 0F 80 4A", "01 06 03 00 F0 0F 8D 8A",
                                        "01 06 03 01 00 0F 98 4A"}));
    // 18 bytes: the address, 15 of the record and 2 of checksum.
    EXPECT_FALSE(
        Log.Find(sim.Path() + ";REC;18;01 00 10 00 15 06 24 1E E8 03 F4 01 00 00 FF FF 69 3E").empty());
    EXPECT_FALSE(
        Log.Find(sim.Path() + ";REC;18;01 00 10 30 15 06 24 1E FF FF 00 00 00 00 00 00 7D 2F").empty());

    struct TExpected {
        std::size_t Item;
        std::vector<std::optional<double>> Values;  // at 10:00, 10:30, 11:00; none: Null at 64
    };
    // With A = 1000 and half-hour periods, 1000 counts are a power of 1.0 and, over half an hour,
    // an energy of 0.5; 500 counts are a power of 0.5. A missing count leaves power and energy
    // both Null, while a count of 0 is a real 0.0.
    const std::vector<TExpected> table{
        {0, {1.0, std::nullopt, 1.0}}, {1, {0.5, 0.0, 0.5}},    {2, {std::nullopt, 0.0, 0.0}},
        {3, {0.5, std::nullopt, 0.5}}, {5, {30.0, 30.0, 30.0}},  // Valid is checked below
    };
    const TDateTime times[] = {Mercury230ProfileAt(10, 0), Mercury230ProfileAt(10, 30),
                               Mercury230ProfileAt(11, 0)};
    for (const auto& row : table) {
        const THistoryValuesSet& set = Set(*op, row.Item);
        ASSERT_EQ(set.GetCount(), 3u) << row.Item;
        for (std::size_t i = 0; i < 3; ++i) {
            const THistoryValue* v = set.GetValue(i);
            EXPECT_EQ(CompareHistoryTime(v->TimeStamp, times[i]), 0) << row.Item << " " << i;
            // A missing count still yields a value with its stamp, Null and uncertain, so the set
            // keeps three entries and the positions match the times.
            if (!row.Values[i]) {
                EXPECT_TRUE(v->Value.IsNull()) << row.Item << " " << i;
                EXPECT_EQ(v->Quality, OPC_QUALITY_UNCERTAIN);
                continue;
            }
            EXPECT_EQ(v->Quality, OPC_QUALITY_GOOD) << row.Item << " " << i;
            EXPECT_NEAR(v->Value.AsDouble(), *row.Values[i], 1e-9) << row.Item << " " << i;
        }
    }
    // Valid follows the record's flags byte, 00 in all three, so it is true at 10:30 too, where P+
    // has no count.
    const THistoryValuesSet& valid = Set(*op, 4);
    ASSERT_EQ(valid.GetCount(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(valid.GetValue(i)->Value.AsBool());
}

// The last record is at 11:00, so 9:30 lies three periods back. From pointer 0x10 that is 0x10 -
// 0x30, below zero: a memory that has overflowed continues at FFE0, one that has not starts at
// 0000.
TEST_F(MercuryProfile, FirstRequestByWindowSizeAndPointer) {
    struct TCase {
        const char* Name;
        std::vector<std::string> Sim;
        std::string Attributes;
        TDateTime Start, End;
        std::string FirstRead;
    };
    // A request asks for whole records of 15 bytes. For maxinsize 100, 5A is 90 bytes or six
    // records, as a seventh would make 105; for 400 the count byte sets the limit, FF being 255 or
    // 17 records.
    const std::vector<TCase> cases{
        {"six records", Fixture(), "maxinsize=\"100\"", Mercury230ProfileAt(10, 0),
         Mercury230ProfileAt(11, 0), "01 06 03 00 E0 5A 40 75"},
        // One count byte: 17 records at most.
        {"capped", Fixture(), "maxinsize=\"400\"", Mercury230ProfileAt(10, 0), Mercury230ProfileAt(11, 0),
         "01 06 03 00 E0 FF 80 0E"},
        {"wrapped", Args({"--pointer", "16", "--overflow"}), "", Mercury230ProfileAt(9, 30),
         Mercury230ProfileAt(11, 0), "01 06 03 FF E0 0F B0 7A"},
        {"not wrapped", Args({"--pointer", "16"}), "", Mercury230ProfileAt(9, 30), Mercury230ProfileAt(11, 0),
         "01 06 03 00 00 0F C9 8A"},
        {"17-bit pointer",
         {"--user-password", "000000000000", "--seconds", "120", "--version", "070100", "--variant",
          "002400800000", "--pointer", "65792"},
         "",
         Mercury230ProfileAt(11, 0),
         Mercury230ProfileAt(11, 0),
         "01 06 83 01 00 0F B1 8A"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        test::TPtySim sim(ORVIK_MERCURY_SIM, "mercury-sim", c.Sim);
        ASSERT_FALSE(sim.Path().empty()) << sim.Output();
        // Taken before Start, as requests of this case must not be counted among the earlier ones.
        const std::size_t earlier = Sends(sim.Path()).size();
        Start(sim, c.Attributes);
        auto op = Queue(c.Start, c.End, 0, {"P+"});
        ASSERT_TRUE(op->WaitReady(60s)) << sim.Output();
        EXPECT_TRUE(op->FSuccess);
        const auto reads = MemoryReads(Sends(sim.Path(), earlier));
        ASSERT_FALSE(reads.empty());
        // In the last case the pointer 65792 is 0x10100: its bit 16 travels as the top bit of the
        // memory byte, turning 03 into 83, and 01 00 remains as the address.
        EXPECT_EQ(reads[0], c.FirstRead);
        // The run is ended while this case's simulator still exists. SetUp then prepares the next
        // case and, after the last one, leaves the fixture ready for the closing TearDown by
        // gtest.
        TearDown();
        SetUp();
    }
}

TEST_F(MercuryProfile, OperationsAnsweredWithoutMemoryReads) {
    struct TCase {
        const char* Name;
        std::vector<std::string> Sim;
        TDateTime Start, End;
        std::vector<std::string> Tags;
        bool Success;
    };
    // An empty answer is still a success when there is nothing to read: the window is too late, no
    // item is asked for, or the variant byte 04 has bit 5 clear and so no profile. A period of 0
    // fails, as no step from record to record can be worked out from it.
    const std::vector<TCase> cases{
        {"window after the last record",
         Fixture(),
         Mercury230ProfileAt(11, 30),
         Mercury230ProfileAt(12, 0),
         {"P+"},
         true},
        {"profile not kept",
         Fixture({"--variant", "000400000000"}),
         Mercury230ProfileAt(10, 0),
         Mercury230ProfileAt(11, 0),
         {"P+"},
         true},
        {"period 0",
         Fixture({"--ti", "0"}),
         Mercury230ProfileAt(10, 0),
         Mercury230ProfileAt(11, 0),
         {"P+"},
         false},
        {"no items", Fixture(), Mercury230ProfileAt(10, 0), Mercury230ProfileAt(11, 0), {}, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        test::TPtySim sim(ORVIK_MERCURY_SIM, "mercury-sim", c.Sim);
        ASSERT_FALSE(sim.Path().empty()) << sim.Output();
        const std::size_t earlier = Sends(sim.Path()).size();
        Start(sim);
        auto op = Queue(c.Start, c.End, 0, c.Tags);
        ASSERT_TRUE(op->WaitReady(60s)) << sim.Output();
        EXPECT_EQ(op->FSuccess, c.Success);
        for (std::size_t i = 0; i < op->GetItemsCount(); ++i) EXPECT_EQ(op->GetItems(i)->GetCount(), 0u);
        EXPECT_TRUE(MemoryReads(Sends(sim.Path(), earlier)).empty());
        EXPECT_EQ(Stage(), TMercuryHistOperation::choNone);
        TearDown();
        SetUp();
    }
}

TEST_F(MercuryProfile, CountWithoutStartOrEndEndsAtTheLastRecord) {
    test::TPtySim sim(ORVIK_MERCURY_SIM, "mercury-sim", Fixture());
    ASSERT_FALSE(sim.Path().empty()) << sim.Output();
    Start(sim);
    // Zero times mean open ends. Two steps of 16 bytes back from 0x0100 give the first address,
    // 0x00E0.
    auto op = Queue(TDateTime(0.0), TDateTime(0.0), 2, {"P-"});
    ASSERT_TRUE(op->WaitReady(60s)) << sim.Output();
    EXPECT_TRUE(op->FSuccess);
    // Two periods back from the last record (11:00) are walked: the records of 10:00 and 10:30.
    EXPECT_EQ(MemoryReads(Sends(sim.Path())),
              (std::vector<std::string>{"01 06 03 00 E0 0F 80 4A", "01 06 03 00 F0 0F 8D 8A"}));
    // Sorted latest first; equal start and end (both open) keep the first value only.
    const THistoryValuesSet& set = Set(*op, 0);
    ASSERT_EQ(set.GetCount(), 1u);
    EXPECT_EQ(CompareHistoryTime(set.GetValue(0)->TimeStamp, Mercury230ProfileAt(10, 30)), 0);
}

// The record at F0 repeats the stamp of 10:00. It is read like the others but adds no second value
// for that time, hence three requests and two values.
TEST_F(MercuryProfile, RepeatedStampIsSteppedOver) {
    test::TPtySim sim(ORVIK_MERCURY_SIM, "mercury-sim",
                      Args({"--record", std::string("000E0:") + At1000, "--record",
                            std::string("000F0:") + At1000, "--record", std::string("00100:") + At1100}));
    ASSERT_FALSE(sim.Path().empty()) << sim.Output();
    Start(sim);
    auto op = Queue(Mercury230ProfileAt(10, 0), Mercury230ProfileAt(11, 0), 0, {"P+"});
    ASSERT_TRUE(op->WaitReady(60s)) << sim.Output();
    EXPECT_TRUE(op->FSuccess);
    const THistoryValuesSet& set = Set(*op, 0);
    ASSERT_EQ(set.GetCount(), 2u);
    EXPECT_EQ(CompareHistoryTime(set.GetValue(0)->TimeStamp, Mercury230ProfileAt(10, 0)), 0);
    EXPECT_EQ(CompareHistoryTime(set.GetValue(1)->TimeStamp, Mercury230ProfileAt(11, 0)), 0);
    EXPECT_EQ(MemoryReads(Sends(sim.Path())).size(), 3u);  // the same address is never asked twice
}

// The simulator answers command 06 with status 1. The operation must then be answered as failed,
// with an empty set, and the stage must return to choNone so that another can be served.
TEST_F(MercuryProfile, RefusedMemoryReadFailsTheOperation) {
    test::TPtySim sim(ORVIK_MERCURY_SIM, "mercury-sim", Fixture({"--error-cmd", "06:1"}));
    ASSERT_FALSE(sim.Path().empty()) << sim.Output();
    Start(sim);
    auto op = Queue(Mercury230ProfileAt(10, 0), Mercury230ProfileAt(11, 0), 0, {"P+"});
    ASSERT_TRUE(op->WaitReady(60s)) << sim.Output();
    EXPECT_FALSE(op->FSuccess);
    EXPECT_EQ(Set(*op, 0).GetCount(), 0u);
    EXPECT_EQ(Stage(), TMercuryHistOperation::choNone);
}

// An error status to an ordinary block ends the walk under way; the loss-profile block's does not:
// a meter that refuses that parameter keeps no loss profile, and the walk reads on without it.
TEST_F(MercuryProfile, AnErrorStatusEndsTheWalkUnlessItIsTheLossProfileBlocks) {
    // The phase-1 voltage polled every 100 ms beside the walk.
    const std::string voltage =
        "<groups><group name=\"G\"/></groups><tags><tag name=\"U1\" group=\"G\" type=\"5\" period=\"100\" "
        "rperiod=\"100\" intname=\"Текущие значения.Напряжение по фазе 1\"/></tags>";
    struct TCase {
        const char* Name;
        std::vector<std::string> Extra;
        TDateTime From;
        bool Success;
    };
    // From 1 June 0:00 to 15 June 11:00 there are 14 * 48 + 22 = 694 periods, so 695 records.
    // Pointer 65520 is 0xFFF0, which leaves room for them all below it without wrapping.
    const std::vector<TCase> cases{
        // A walk of some 700 records, one a request: the voltage is refused many times over.
        {"voltage refused",
         {"--error-cmd", "08.11:2", "--pointer", "65520"},
         TDateTime::Encode(2024, 6, 1, 0, 0, 0),
         false},
        {"loss profile refused", {"--error-cmd", "08.1E:1"}, Mercury230ProfileAt(10, 0), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        test::TPtySim sim(ORVIK_MERCURY_SIM, "mercury-sim", Fixture(c.Extra));
        ASSERT_FALSE(sim.Path().empty()) << sim.Output();
        const std::size_t earlier = Sends(sim.Path()).size();
        Start(sim, {}, voltage);
        auto op = Queue(c.From, Mercury230ProfileAt(11, 0), 0, {"P+"});
        ASSERT_TRUE(op->WaitReady(60s)) << sim.Output();
        EXPECT_EQ(op->FSuccess, c.Success);
        // Polled, so the check holds whether the stage falls back before or after the operation is
        // answered.
        EXPECT_TRUE(WaitUntil([&] { return Stage() == TMercuryHistOperation::choNone; }, 60s));
        const auto reads = MemoryReads(Sends(sim.Path(), earlier));
        if (c.Success) {
            EXPECT_EQ(Set(*op, 0).GetCount(), 3u);
            EXPECT_EQ(reads.size(), 3u);
        } else {
            EXPECT_EQ(Set(*op, 0).GetCount(), 0u);
            // Cut short: not every record was asked for.
            EXPECT_LT(reads.size(), 600u);
            // The refusal as it came on the line: address, status 2 and two checksum bytes.
            EXPECT_FALSE(Log.Find(sim.Path() + ";REC;4;01 02 ").empty());
        }
        StopRun();
    }
}

TEST_F(MercuryProfile, CancelingTheServedOperationStartsTheNextAfresh) {
    test::TPtySim sim(ORVIK_MERCURY_SIM, "mercury-sim", Fixture());
    ASSERT_FALSE(sim.Path().empty()) << sim.Output();
    Start(sim);
    std::atomic<bool> canceled{false};
    // A long window read one record at a time.
    auto first = Queue(Mercury230ProfileAt(0, 0), Mercury230ProfileAt(11, 0), 0, {"P+"}, &canceled);
    // Waiting for choData makes the cancellation fall into the reading of records, not before it;
    // the window covers 22 periods to leave time for that.
    ASSERT_TRUE(WaitUntil([&] { return Stage() == TMercuryHistOperation::choData; }, 60s)) << sim.Output();
    canceled = true;
    ASSERT_TRUE(first->WaitReady(60s));
    EXPECT_TRUE(WaitUntil([&] { return Stage() == TMercuryHistOperation::choNone; }, 60s));
    auto second = Queue(Mercury230ProfileAt(10, 0), Mercury230ProfileAt(11, 0), 0, {"P+"});
    ASSERT_TRUE(second->WaitReady(60s)) << sim.Output();
    EXPECT_TRUE(second->FSuccess);
    // Three values and no more: nothing read for the canceled operation may turn up in the next
    // one.
    EXPECT_EQ(Set(*second, 0).GetCount(), 3u);
}

}  // namespace
}  // namespace orvik
