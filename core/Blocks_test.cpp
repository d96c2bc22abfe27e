/*
 * Pins down TBlock, a group of tags polled on a schedule, and TBlocksList, which holds such
 * blocks. Settings travel by XML element, CSV row or Assign, and each of these roads is checked by
 * comparing the receiving block with its source. The schedule is read through GetExecuteTime,
 * expected to add a slot's period or the try delay to the last poll time. Start, SetFailedState
 * and EnableImmediateRun change the run state behind that result, so the order of calls inside a
 * test matters. Tags belong to a fixture declared before the block, so they outlive the block that
 * refers to them.
 */
#include "core/Blocks.h"

#include <gtest/gtest.h>

#include <fmt/printf.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/CSVUnit.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/Exceptions.h"

namespace orvik {

namespace {
using Bytes = std::vector<std::uint8_t>;

// Tags a block serves, owned by the test as a device would own them.
struct TTagsFixture {
    // The returned pointer stays valid while more tags are made: when the vector grows it moves
    // the owning pointers, not the tags they own.
    TSimpleTag* Make(const std::string& name, bool pollOnce) {
        auto tag = std::make_unique<TSimpleTag>();
        tag->SetName(name);
        tag->SetFullName("Dev." + name);
        tag->FPollOnce = pollOnce;
        Tags.push_back(std::move(tag));
        return static_cast<TSimpleTag*>(Tags.back().get());
    }
    std::vector<std::unique_ptr<TTag>> Tags;
};

// The caller supplies the document because the returned node only refers into it, so the document
// has to live as long as the node is used.
TXmlNode LoadElement(TXmlDocument& doc, const std::string& xml) {
    LoadXmlText(doc, xml);
    return doc.document_element();
}
}  // namespace

// The two kinds of default part at the try delay: 0 in a block just constructed, 10 in one loaded
// from an element that lacks the key.
TEST(Block, NewBlockDefaultsDifferFromAnElementWithoutKeys) {
    TBlock fresh;
    EXPECT_EQ(fresh.FName, "");
    EXPECT_EQ(fresh.GetPeriod(0), 1000u);
    EXPECT_EQ(fresh.GetPeriod(1), 1000u);
    EXPECT_TRUE(fresh.GetEnable());
    EXPECT_TRUE(fresh.FEnableConfig);
    EXPECT_EQ(fresh.FTryCount, 3u);
    EXPECT_EQ(fresh.FTryDelay, 0u);
    EXPECT_FALSE(fresh.FEnableOPC);
    EXPECT_FALSE(fresh.FPollOnce);
    EXPECT_EQ(fresh.GetWriteBuffSize(), 0u);
    EXPECT_EQ(fresh.GetAllocatedBuffSize(), 0u);
    EXPECT_EQ(fresh.GetWriteBuffPointer().data(), nullptr);

    TXmlDocument doc;
    TBlock loaded;
    // Values other than the defaults go in first, so the checks below prove that a missing key
    // resets its field (7 back to 3, true back to false) instead of leaving it alone.
    loaded.FTryCount = 7;
    loaded.FEnableOPC = true;
    loaded.LoadSettings(LoadElement(doc, "<block/>"));
    EXPECT_EQ(loaded.FName, "");
    EXPECT_EQ(loaded.GetPeriod(0), 1000u);
    EXPECT_EQ(loaded.GetPeriod(1), 1000u);
    EXPECT_TRUE(loaded.FEnableConfig);
    EXPECT_EQ(loaded.FTryCount, 3u);
    EXPECT_EQ(loaded.FTryDelay, 10u);
    EXPECT_FALSE(loaded.FEnableOPC);
}

TEST(Block, SettingsRoundTripThroughTheConfigurationWriter) {
    TBlock source;
    source.FName = "Регистры 1-10";
    // The values differ from what a missing key would load (1000 for both periods, 3 tries, delay
    // 10), so a key the writer dropped would show up in the copy.
    source.SetPeriod(0, 250);
    source.SetPeriod(1, 5000);
    source.FEnableConfig = false;
    source.FTryCount = 5;
    source.FTryDelay = 0;
    source.FEnableOPC = true;

    auto config = CreateXmlConfig();
    source.SaveSettings(*config->GetRootNode());
    TBlock copy;
    copy.LoadSettings(XmlConfigDocument(*config).document_element());
    EXPECT_EQ(copy.FName, source.FName);
    EXPECT_EQ(copy.GetPeriod(0), 250u);
    EXPECT_EQ(copy.GetPeriod(1), 5000u);
    EXPECT_FALSE(copy.FEnableConfig);
    EXPECT_EQ(copy.FTryCount, 5u);
    EXPECT_EQ(copy.FTryDelay, 0u);  // a saved 0 is not the missing-key 10
    EXPECT_TRUE(copy.FEnableOPC);
}

TEST(Block, UnconvertibleSettingsRaiseTheConversionError) {
    // A key that is present but unusable must raise and not fall back to its default. 99999999999
    // is a number but exceeds the 32-bit maximum of 4294967295, and an empty trycount counts as
    // present.
    for (const char* xml : {R"(<b period="fast"/>)", R"(<b rperiod="99999999999"/>)",
                            R"(<b enable="maybe"/>)", R"(<b trycount=""/>)", R"(<b enableopc="2x"/>)"}) {
        TXmlDocument doc;
        TBlock block;
        EXPECT_THROW(block.LoadSettings(LoadElement(doc, xml)), EConvertError) << xml;
    }
    // "-1" is the period that never comes due.
    TXmlDocument doc;
    TBlock block;
    block.LoadSettings(LoadElement(doc, R"(<b rperiod="-1"/>)"));
    EXPECT_EQ(block.GetPeriod(1), 0xFFFFFFFFu);
}

TEST(Block, PollOnceOnlyWhenEveryTagIsPollOnce) {
    TTagsFixture tags;
    // FPollOnce is worked out by Start from the tags the block holds at that moment, so each
    // change of tags below needs another Start before the flag is checked.
    TBlock block;
    block.Start();
    EXPECT_FALSE(block.FPollOnce) << "a block without tags is never poll-once";

    block.AddTag(tags.Make("A", true));
    block.AddTag(tags.Make("B", true));
    // A leftover poll time that Start has to wipe: had 5000 survived, the due time below would be
    // 5000 + 1000 = 6000 and not 1000.
    block.WriteLastPollTime(5000);
    block.Start();
    EXPECT_TRUE(block.FPollOnce);
    EXPECT_EQ(block.GetExecuteTime(0), 1000) << "due at once (last poll 0 + period)";

    // The driver marks the read done; the block is not due again in this run.
    block.FPolledOnce = block.FPollOnce;
    EXPECT_EQ(block.GetExecuteTime(0), BlockNeverDue);

    // The next run reads it once more.
    block.Start();
    EXPECT_FALSE(block.FPolledOnce);
    EXPECT_NE(block.GetExecuteTime(0), BlockNeverDue);

    // One ordinary tag makes it periodic again after a restart.
    block.AddTag(tags.Make("C", false));
    // FPollOnce still holds true from the run before, because adding a tag does not recompute it.
    // The block therefore enters the restart marked as already polled.
    block.FPolledOnce = block.FPollOnce;
    block.Start();
    EXPECT_FALSE(block.FPollOnce);
    // The same driver step now copies false, so the block stays due at 0 + 1000.
    block.FPolledOnce = block.FPollOnce;
    EXPECT_EQ(block.GetExecuteTime(0), 1000);
}

// Each row states the whole input of the calculation. A failed block is due at 100000 + 5000 =
// 105000 on either slot, while a good one is due at 101000 on slot 0 and 130000 on slot 1.
TEST(Block, ExecuteTimeFollowsSlotPeriodTryDelayAndState) {
    struct Case {
        const char* what;
        int slot;
        bool fail, enabled, polledOnce;
        std::int64_t expected;
    };
    constexpr std::int64_t last = 100000;
    const std::vector<Case> cases{
        {"main slot period", 0, false, true, false, last + 1000},
        {"reserve slot period", 1, false, true, false, last + 30000},
        {"failed: try delay whatever the period", 0, true, true, false, last + 5000},
        {"failed on the reserve slot", 1, true, true, false, last + 5000},
        {"slot 2", 2, false, true, false, BlockNeverDue},
        {"negative slot", -1, false, true, false, BlockNeverDue},
        {"disabled", 0, false, false, false, BlockNeverDue},
        {"polled once", 0, false, true, true, BlockNeverDue},
    };
    for (const auto& c : cases) {
        TBlock block;
        block.SetPeriod(0, 1000);
        block.SetPeriod(1, 30000);
        block.FTryDelay = 5000;
        block.WriteLastPollTime(last);
        // The state is set field by field and without Start, which would put the last poll time
        // back to 0 and clear the failure.
        block.FFail = c.fail;
        block.SetEnable(c.enabled);
        block.FPolledOnce = c.polledOnce;
        EXPECT_EQ(block.GetExecuteTime(c.slot), c.expected) << c.what;
    }
}

TEST(Block, FailureAndStartAndImmediateRunSetTheRunState) {
    TBlock block;
    // Configured off while the block is still running enabled. This separates Start, which goes
    // back to the configured value, from EnableImmediateRun, which enables the block regardless of
    // it.
    block.FEnableConfig = false;
    block.FTryCounter = 2;
    block.FPolledOnce = true;
    // Reading the clock before and after the call brackets the poll time that SetFailedState
    // records, so the check needs no exact time.
    const auto before = static_cast<std::int64_t>(NowAsInt64());
    block.SetFailedState(24);
    const auto after = static_cast<std::int64_t>(NowAsInt64());
    EXPECT_EQ(block.FQuality, 24);
    EXPECT_TRUE(block.FFail);
    EXPECT_EQ(block.FTryCounter, 0u);
    EXPECT_FALSE(block.FPolledOnce);
    EXPECT_GE(block.ReadLastPollTime(), before);
    EXPECT_LE(block.ReadLastPollTime(), after);

    block.FTryCounter = 1;
    block.Start();
    EXPECT_EQ(block.ReadLastPollTime(), 0);
    EXPECT_FALSE(block.FFail);
    EXPECT_EQ(block.FQuality, 64);
    EXPECT_EQ(block.FTryCounter, 0u);
    EXPECT_FALSE(block.GetEnable()) << "enable comes from the configured enable";

    // A second failure gives EnableImmediateRun something to undo: the failed flag and a recent
    // poll time, which must return to 0 for the block to count as long overdue.
    block.SetFailedState(8);
    block.FPolledOnce = true;
    block.EnableImmediateRun();
    EXPECT_TRUE(block.GetEnable());
    EXPECT_FALSE(block.FPolledOnce);
    EXPECT_FALSE(block.FFail);
    EXPECT_EQ(block.ReadLastPollTime(), 0);
}

// The period accessors raise on a bad slot, unlike GetExecuteTime, which answers BlockNeverDue for
// slots 2 and -1.
TEST(Block, SlotIndexOutsideTheTwoSlotsRaises) {
    TBlock block;
    EXPECT_THROW(block.GetPeriod(2), Exception);
    EXPECT_THROW(block.SetPeriod(-1, 10), Exception);
}

TEST(Block, WriteBufferKeepsItsCapacityAndNeverOverrunsTheCaller) {
    TBlock block;
    std::array<std::uint8_t, 16> out{};
    EXPECT_EQ(block.GetWriteBuff(out), 0u) << "no buffer: nothing copied";

    const Bytes ten{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    block.SetWriteBuff(ten);
    EXPECT_EQ(block.GetWriteBuffSize(), 10u);
    EXPECT_EQ(block.GetAllocatedBuffSize(), 10u);

    // A shorter request lowers the size to 4 but keeps the 10 bytes allocated, so the bytes 4 to 9
    // of the first request may still lie behind it.
    block.SetWriteBuff(Bytes{0xAA, 0xBB, 0xCC, 0xDD});
    EXPECT_EQ(block.GetWriteBuffSize(), 4u);
    EXPECT_EQ(block.GetAllocatedBuffSize(), 10u);
    const auto held = block.GetWriteBuffPointer();
    EXPECT_EQ(Bytes(held.begin(), held.end()), (Bytes{0xAA, 0xBB, 0xCC, 0xDD}));

    // The filler reveals any byte written past the held four: out[4] would become 4, left from the
    // first request, if the copy went by capacity instead of size.
    out.fill(0x55);
    EXPECT_EQ(block.GetWriteBuff(out), 4u) << "only the held bytes, not the old tail";
    EXPECT_EQ(out[3], 0xDD);
    EXPECT_EQ(out[4], 0x55);
    std::array<std::uint8_t, 2> small{};
    EXPECT_EQ(block.GetWriteBuff(small), 2u);
    EXPECT_EQ(small[1], 0xBB);

    // 12 bytes exceed the capacity of 10, so the buffer has to grow, and it grows to exactly the
    // new size.
    block.SetWriteBuff(Bytes(12, 1));
    EXPECT_EQ(block.GetAllocatedBuffSize(), 12u);
    EXPECT_EQ(block.GetWriteBuffSize(), 12u);
}

TEST(Block, CSVRowRoundTripsUnderItsHeader) {
    TBlock block;
    // The name holds both the separator and a double quote, so the row is only split correctly if
    // the name is quoted and its inner quotes are doubled.
    block.FName = "Блок; \"A\"";
    block.SetPeriod(0, 500);
    block.SetPeriod(1, 2000);
    block.FEnableConfig = false;
    block.FTryCount = 4;
    block.FTryDelay = 15;
    block.FEnableOPC = true;
    const std::string row = block.MakeCSVExportString();
    EXPECT_EQ(row, "\"Блок; \"\"A\"\"\";500;2000;False;4;15;True");

    TBlock copy;
    // The values find their settings through the header, which is split by the same rules as the
    // row.
    copy.ProcessCSVData(ExtractRow(SBlockCSVHeader), ExtractRow(row));
    EXPECT_EQ(copy.MakeCSVExportString(), row);
    EXPECT_EQ(copy.FName, block.FName);
    EXPECT_TRUE(copy.GetEnable()) << "CSV sets the configured enable only";
}

TEST(Block, CSVFieldsAppliedOneByOne) {
    struct Case {
        const char* field;
        const char* value;
        bool known;
    };
    // "Period" is refused because field names are case-sensitive. The known fields get values
    // unlike the defaults (9 against 3, false against true), so applying them must alter the
    // exported row.
    for (const auto& c : std::vector<Case>{{"trycount", "9", true},
                                           {"enable", "false", true},
                                           {"unknown", "1", false},
                                           {"Period", "1", false}}) {
        TBlock block;
        const std::string before = block.MakeCSVExportString();
        EXPECT_EQ(block.GetBlockDataFormCSV(c.field, c.value), c.known) << c.field;
        EXPECT_EQ(block.MakeCSVExportString() != before, c.known) << c.field;
    }
    TBlock block;
    EXPECT_THROW(block.GetBlockDataFormCSV("period", "1.5"), EConvertError);
    // A flag is one of the Boolean words every road takes, or an integer; anything else is refused
    // with the reason every road gives.
    try {
        block.GetBlockDataFormCSV("enableopc", "maybe");
        // Reached only when the call above did not raise, which would otherwise let the test pass
        // without checking the message.
        ADD_FAILURE() << "taken";
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), fmt::sprintf(VariantTexts::NotABoolean, "maybe"));
    }
    // Surrounding spaces and letter case do not matter for a flag word, and Russian words count
    // too.
    EXPECT_TRUE(block.GetBlockDataFormCSV("enableopc", " Yes "));
    EXPECT_TRUE(block.FEnableOPC);
    EXPECT_TRUE(block.GetBlockDataFormCSV("enableopc", "нет"));
    EXPECT_FALSE(block.FEnableOPC);
}

TEST(Block, AssignCopiesSettingsButNotTagsBufferOrRunState) {
    TTagsFixture tags;
    TBlock source;
    source.FName = "S";
    source.SetPeriod(0, 1);
    source.SetPeriod(1, 2);
    source.FEnableConfig = false;
    source.FTryCount = 8;
    source.FTryDelay = 9;
    source.FEnableOPC = true;
    // From here on the source gets what Assign must leave behind: a tag, a write buffer and a
    // failed state with a recent poll time.
    source.AddTag(tags.Make("A", false));
    source.SetWriteBuff(Bytes{1, 2});
    source.SetFailedState(24);

    TBlock target;
    target.Assign(source);
    // The exported row carries all seven settings, so comparing rows compares them together.
    EXPECT_EQ(target.MakeCSVExportString(), source.MakeCSVExportString());
    EXPECT_TRUE(target.GetTags().GetIsEmpty());
    EXPECT_EQ(target.GetWriteBuffSize(), 0u);
    EXPECT_FALSE(target.FFail);
    EXPECT_EQ(target.ReadLastPollTime(), 0);
}

TEST(Block, SetNullToAllTagsClearsEveryValue) {
    TTagsFixture tags;
    TBlock block;
    for (const char* name : {"A", "B"}) {
        TSimpleTag* tag = tags.Make(name, false);
        // A real value first, so that a null afterwards can only come from the call under test.
        tag->SetValue(TVariant(5.0));
        block.AddTag(tag);
    }
    block.SetNullToAllTags();
    for (const auto& tag : tags.Tags) EXPECT_TRUE(tag->GetRawValue().IsNull()) << tag->GetName();
}

TEST(BlocksList, UnnamedBlocksTakeTheFirstFreeNumber) {
    TBlocksList list(true);
    auto* first = new TBlock;
    list.Add(first);
    list.Add(std::make_unique<TBlock>());
    EXPECT_EQ(list.GetItem(0)->FName, "Блок №1");
    EXPECT_EQ(list.GetItem(1)->FName, "Блок №2");

    list.Delete(0);  // frees it (the sanitizer would see a leak otherwise)
    // The new block lands at index 1 yet takes number 1: the number is the lowest one free among
    // the names, not the position or the count.
    list.Add(std::make_unique<TBlock>());
    EXPECT_EQ(list.GetItem(1)->FName, "Блок №1");

    auto named = std::make_unique<TBlock>();
    named->FName = "Мой";
    list.Add(std::move(named));
    EXPECT_EQ(list.FindBlockByName("Мой"), 2);
    EXPECT_EQ(list.FindBlockByName("блок №1"), -1) << "names compare case-sensitively";
    EXPECT_EQ(list.FindBlockByName("Блок №1"), 1);
}

TEST(BlocksList, IndexesOwnershipAndFillList) {
    TBlocksList owner(true);
    auto* a = new TBlock;
    auto* temp = new TBlock;
    auto* b = new TBlock;
    temp->FTemporary = true;
    owner.Add(a);
    owner.Add(temp);
    // The order is now b, a, temp. Inserting at the front moves a from 0 to 1.
    owner.Insert(0, b);
    EXPECT_EQ(owner.IndexOf(b), 0);
    EXPECT_EQ(owner.IndexOf(a), 1);
    EXPECT_EQ(owner.GetItem(-1), nullptr);
    EXPECT_EQ(owner.GetItem(3), nullptr);
    // Index 3 equals the count, the first position past the end. Deleting there or at -1 must do
    // nothing.
    owner.Delete(3);
    owner.Delete(-1);
    EXPECT_EQ(owner.GetCount(), 3u);

    TBlocksList view(false);
    view.FillList(owner);
    EXPECT_EQ(view.GetCount(), 2u) << "temporary blocks are left out";
    EXPECT_EQ(view.GetItem(0), b);
    EXPECT_EQ(view.GetItem(1), a);
    view.Clear();  // does not free them
    EXPECT_TRUE(view.GetIsEmpty());

    TBlocksList secondOwner(true);
    // Two owning lists holding the same blocks would each free them, so an owning list refuses to
    // be filled and stays empty.
    EXPECT_THROW(secondOwner.FillList(owner), Exception);
    EXPECT_TRUE(secondOwner.GetIsEmpty());

    // Extract hands the block over without freeing it, so the unique_ptr becomes its owner.
    std::unique_ptr<TBlock> taken(owner.Extract(temp));
    EXPECT_EQ(owner.IndexOf(temp), -1);
    owner.Remove(a);
    EXPECT_EQ(owner.GetCount(), 1u);
}

}  // namespace orvik
