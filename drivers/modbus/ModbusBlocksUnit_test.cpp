/*
 * Checks how Modbus read and write blocks come about: the limits a single block keeps, its loading
 * from XML and CSV, the grouping of tags into read blocks, and the function code and payload
 * chosen for writes. The fixture plays the device: a test adds tags, adjusts the context, runs
 * Build or Write and compares the resulting lists as short texts such as "3 10..12 [2]". The image
 * links reading and writing, because it supplies the word that bit writes merge into. Results and
 * Messages collect what the block code reports, so a test can show silence as well as a refusal.
 * State carries over within one test, so a test clears what its next build must not see.
 */
#include "drivers/modbus/ModbusBlocksUnit.h"

#include <gtest/gtest.h>

#include <map>

#include "core/ConfigSpace.h"
#include "drivers/modbus/testing/ModbusTestSupport.h"
#include "foundation/Exceptions.h"

namespace orvik {

using Bytes = std::vector<std::uint8_t>;

namespace {
// Turns an Exception into its text, so that a case table can hold the expected error as a string;
// an empty result means nothing was thrown. Exceptions of unrelated types pass through and fail
// the test.
std::string RaisedBy(const std::function<void()>& f) {
    try {
        f();
    } catch (const Exception& e) {
        return e.Message();
    }
    return "";
}

// The seam of a device: its tags, its read and write blocks, its image and what it is told.
struct ModbusBlocks : ::testing::Test {
    // Owns the tags for the whole test, while Tags lists those that take part in the next build.
    // Clearing Tags therefore leaves earlier tags alive and pointers to them valid.
    std::vector<std::unique_ptr<TModbusRegister>> Owned;
    std::vector<TModbusRegister*> Tags;
    TBlocksList ReadBlocks{true}, WriteBlocks{true};
    std::unique_ptr<TModbusSpace> Image = std::make_unique<TModbusSpace>();
    TModbusBlocksContext Context;
    std::vector<std::string> Messages;
    // Keyed by full tag name: a missing entry means the tag was never reported, and a second
    // report replaces the first. Messages, in contrast, keeps repeats and their order.
    std::map<std::string, HRESULT> Results;

    // The context borrows the image and its callbacks capture the fixture, so both must outlive a
    // build. SetBlockDefaultSettings and FindTagByAddr are not assigned here.
    ModbusBlocks() {
        Context.Image = Image.get();
        Context.DeviceMessage = [this](const std::string& text) { Messages.push_back(text); };
        Context.SetErrorForTagWriteOperation = [this](TTag* tag, HRESULT r) {
            Results[tag->GetFullName()] = r;
        };
    }

    // Read and write address start out equal; a test that needs them apart changes FWriteAddr
    // afterwards. The number in the name comes from Owned and not from Tags, so names stay unique
    // after Tags.clear(): the third tag made is Dev.T2 even if Tags was emptied before it.
    TModbusRegister* Tag(TVarType type, std::uint16_t addr, TModbusSpaceType space = msRHR,
                         TTagAccessType access = TTagAccessType::atFull) {
        auto tag = std::make_unique<TModbusRegister>();
        tag->SetVarType(type);
        tag->FSpaceType = space;
        tag->FAddr = tag->FWriteAddr = addr;
        tag->SetAccessType(access);
        tag->SetName("T" + std::to_string(Owned.size()));
        tag->SetFullName("Dev." + tag->GetName());
        Tags.push_back(tag.get());
        Owned.push_back(std::move(tag));
        return Tags.back();
    }
    // The tag joins the same Tags list as one made by Tag, so Build would poll it as well if its
    // access allows reading.
    TModbusRegister* WriteTag(TVarType type, std::uint16_t addr, const TVariant& value,
                              TModbusSpaceType space = msRHR,
                              TTagAccessType access = TTagAccessType::atFull) {
        auto* tag = Tag(type, addr, space, access);
        tag->SetWriteValue(value);
        return tag;
    }
    TModbusBlock* AddBlock(std::uint8_t cmd, std::uint16_t start, std::uint16_t count, bool fixed) {
        auto block = std::make_unique<TModbusBlock>();
        // The function has to be set before the count, because it decides the limit: 125 registers
        // for function 3, 2000 bits for function 1. The count precedes the start, so the start is
        // checked against the full length of the range.
        block->FCmd = cmd;
        block->SetCount(count);
        block->SetStartReg(start);
        block->FFixed = fixed;
        auto* raw = block.get();
        ReadBlocks.Add(block.release());
        return raw;
    }
    // The cast to a reference throws std::bad_cast for an entry of another block class, which ends
    // the test at once.
    static TModbusBlock& At(const TBlocksList& list, long i) {
        return dynamic_cast<TModbusBlock&>(*list.GetItem(i));
    }
    // "cmd start..end [tags]" of every block of a list.
    static std::vector<std::string> Shape(const TBlocksList& list) {
        std::vector<std::string> out;
        for (long i = 0; i < static_cast<long>(list.GetCount()); ++i) {
            const auto& b = At(list, i);
            out.push_back(std::to_string(b.FCmd) + " " + std::to_string(b.FStartReg) + ".." +
                          std::to_string(b.FEndReg) + " [" + std::to_string(b.GetTags().GetCount()) + "]");
            // Every printed block is also checked for the rule that ties its fields together:
            // 10..12 needs a count of 3. The sum is computed as int, so an end that had wrapped
            // past 65535 would not match.
            EXPECT_EQ(b.FEndReg, b.FStartReg + b.FCount - 1);
        }
        return out;
    }
    // ReadBlocks is input and output at once: blocks already there are kept, cut, trimmed or
    // dropped, and tags that fit none of them get new blocks at the end of the list.
    void Build() { PrepareBlocks(ReadBlocks, Tags, Context); }
    // Requests go to WriteBlocks; ReadBlocks receives the polls that follow the write when the
    // context asks for them.
    void Write() { GenerateWriteBlocksList(Tags, ReadBlocks, WriteBlocks, Context); }
    // Returns a copy, so the bytes can still be compared after the block has left its list.
    Bytes Buffer(long i) {
        const auto span = At(WriteBlocks, i).GetWriteBuffPointer();
        return Bytes(span.begin(), span.end());
    }
};
}  // namespace

// Each case starts from a fresh block (start 0, end 0, count 1) with just the function set. A
// rejected call leaves the range as it was before that call, with end and count still agreeing.
// With the write functions 6 and 16 the setters used here neither change the range nor raise an
// error.
TEST(ModbusBlock, SettersKeepTheProtocolLimits) {
    struct Case {
        std::uint8_t cmd;
        std::function<void(TModbusBlock&)> call;
        std::string raised;
        std::uint16_t start, end, count;
    };
    // A stop below the start can meet either limit. With start 10, stop 9 gives a count of 0 and
    // the lower message, while stop 5 gives -4, which as an unsigned 16-bit number is 65532 and
    // meets the upper one.
    const std::vector<Case> cases{
        {3, [](TModbusBlock& b) { b.SetCount(125); }, "", 0, 124, 125},
        {3, [](TModbusBlock& b) { b.SetCount(126); }, "Quantity of register > 125", 0, 0, 1},
        {4, [](TModbusBlock& b) { b.SetCount(0); }, "Quantity of register < 1", 0, 0, 1},
        {1, [](TModbusBlock& b) { b.SetCount(2000); }, "", 0, 1999, 2000},
        {2, [](TModbusBlock& b) { b.SetCount(2001); }, "Quantity of register > 2000", 0, 0, 1},
        {16, [](TModbusBlock& b) { b.SetCount(500); }, "", 0, 0, 1},
        {3, [](TModbusBlock& b) { b.SetStartReg(65535); }, "", 65535, 65535, 1},
        {3, [](TModbusBlock& b) { b.SetCount(2), b.SetStartReg(65535); }, "Invalid start address", 0, 1, 2},
        {3, [](TModbusBlock& b) { b.SetStartReg(10), b.SetStopReg(19); }, "", 10, 19, 10},
        {3, [](TModbusBlock& b) { b.SetStartReg(10), b.SetStopReg(9); }, "Quantity of register < 1", 10, 10,
         1},
        {3, [](TModbusBlock& b) { b.SetStartReg(10), b.SetStopReg(5); }, "Quantity of register > 125", 10, 10,
         1},
        {6, [](TModbusBlock& b) { b.SetStartReg(10), b.SetStopReg(19); }, "", 0, 0, 1},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        TModbusBlock block;
        block.FCmd = cases[i].cmd;
        EXPECT_EQ(RaisedBy([&] { cases[i].call(block); }), cases[i].raised) << i;
        EXPECT_EQ(block.FStartReg, cases[i].start) << i;
        EXPECT_EQ(block.FEndReg, cases[i].end) << i;
        EXPECT_EQ(block.FCount, cases[i].count) << i;
    }
}

TEST(ModbusBlock, SettingsAndCSV) {
    TXmlDocument doc;
    // The numbers do not fit together: 10..30 would hold 21 registers, yet the count says 5. A
    // load that checked the range or derived one value from the others would change the
    // expectations below.
    LoadXmlText(doc, R"(<block name="B" startreg="10" endreg="30" count="5" cmd="4" fixed="True"/>)");
    TModbusBlock loaded;
    loaded.LoadSettings(doc.first_child());  // as they stand, unchecked
    EXPECT_EQ(loaded.FStartReg, 10);
    EXPECT_EQ(loaded.FEndReg, 30);
    EXPECT_EQ(loaded.FCount, 5);
    EXPECT_EQ(loaded.FCmd, 4);
    EXPECT_TRUE(loaded.FFixed);
    EXPECT_EQ(loaded.FTryDelay, 10u);
    EXPECT_EQ(loaded.GetShortLabel(), "B (10 - 30)");

    auto config = CreateXmlConfig();
    loaded.SaveSettings(*config->GetRootNode()->AppendNode("block"));
    EXPECT_NE(config->GetAsText().find(
                  R"(enableopc="False" startreg="10" endreg="30" count="5" cmd="4" fixed="True")"),
              std::string::npos)
        << config->GetAsText();

    // The copy is compared through its CSV text, so one string covers the general and the Modbus
    // fields; the last five are start, end, count, function and fixed.
    TModbusBlock copy;
    copy.Assign(loaded);
    EXPECT_EQ(copy.MakeCSVExportString(), "B;1000;1000;True;3;10;False;10;30;5;4;True");

    // An element without attributes yields an empty name, hence the leading space in the label,
    // and falls back to function 3 with a count of 1.
    TModbusBlock fresh;
    LoadXmlText(doc, R"(<block/>)");
    fresh.LoadSettings(doc.first_child());
    EXPECT_EQ(fresh.GetShortLabel(), " (0 - 0)");
    EXPECT_EQ(fresh.FCount, 1);
    EXPECT_EQ(fresh.FCmd, 3);

    EXPECT_FALSE(TModbusBlock().GetBlockDataFormCSV("other", "1"));
}

// A CSV block row gives its range through the checked setters (start, end, count) with or without
// a "cmd" column (without one, it would lose the range it gives); a missing end follows from the
// start and the count, a missing count from the start and the end.
TEST(ModbusBlock, CSVRowsTakeTheirRangeWithOrWithoutCmd) {
    struct TCase {
        std::vector<std::string> Fields, Values;
        std::string Raised;
        int Cmd, Start, End, Count;
        bool Fixed = false;
    };
    // A failing row keeps what was accepted before the failure. A count of 200 is refused while
    // the range is still 0..0, but start 65530 is already stored when a count of 9 would need the
    // end 65538, so 65530..65530 remains.
    const std::vector<TCase> cases{
        {{"name", "startreg", "count"}, {"N", "50", "9"}, "", 3, 50, 58, 9},
        {{"name", "startreg", "count", "fixed"}, {"N", "50", "9", "True"}, "", 3, 50, 58, 9, true},
        {{"name", "startreg", "endreg", "count", "cmd", "fixed"},
         {"W", "50", "58", "9", "1", "True"},
         "",
         1,
         50,
         58,
         9,
         true},
        {{"startreg", "endreg"}, {"50", "58"}, "", 3, 50, 58, 9},
        {{"startreg", "cmd"}, {"100", "4"}, "", 4, 100, 100, 1},
        {{"startreg", "count", "cmd"}, {"0", "2000", "1"}, "", 1, 0, 1999, 2000},
        // The count is set last: it wins over the end.
        {{"startreg", "endreg", "count"}, {"10", "19", "5"}, "", 3, 10, 14, 5},
        // No range in the row: function 3, start 0, count 1.
        {{"name"}, {"N"}, "", 3, 0, 0, 1},
        {{"startreg", "count"}, {"0", "200"}, "Quantity of register > 125", 3, 0, 0, 1},
        {{"startreg", "endreg", "count", "cmd"},
         {"0", "199", "200", "3"},
         "Quantity of register > 125",
         3,
         0,
         0,
         1},
        {{"startreg", "count"}, {"65530", "9"}, "Invalid start address", 3, 65530, 65530, 1},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const TCase& c = cases[i];
        TModbusBlock block;
        EXPECT_EQ(RaisedBy([&] { block.ProcessCSVData(c.Fields, c.Values); }), c.Raised);
        EXPECT_EQ(block.FCmd, c.Cmd);
        EXPECT_EQ(block.FStartReg, c.Start);
        EXPECT_EQ(block.FEndReg, c.End);
        EXPECT_EQ(block.FCount, c.Count);
        EXPECT_EQ(block.FFixed, c.Fixed);
    }
}

// Register 11 lies unused between the two tags. With the context's default gap they get a block
// each; with a gap of 125 they share 10..12, which reads register 11 along with them.
TEST_F(ModbusBlocks, GapDecidesWhetherNearbyTagsShareABlock) {
    Tag(varWord, 10);
    Tag(varWord, 12);
    Build();
    EXPECT_EQ(Shape(ReadBlocks), (std::vector<std::string>{"3 10..10 [1]", "3 12..12 [1]"}));
    EXPECT_EQ(ReadBlocks.GetItem(0)->GetName(), "Блок №1");

    // The blocks of the first build would be the starting point of the second, so they are
    // cleared; the two tags stay.
    ReadBlocks.Clear();
    Context.RegsBreak = 125;
    Build();
    EXPECT_EQ(Shape(ReadBlocks), (std::vector<std::string>{"3 10..12 [2]"}));
}

// The Single at 0 takes registers 0 and 1, so the word at 1 adds nothing to the range. Spaces are
// never mixed, even where addresses agree as for coil 6 and discrete input 6. The Int64 takes four
// registers, 20..23. The write-only tag at 2 would have made the first block 0..2 had it counted.
TEST_F(ModbusBlocks, ReadBlocksFollowSpacesSizesAndLimits) {
    Tag(varSingle, 0);
    Tag(varWord, 1);
    Tag(varBoolean, 5, msRC);
    Tag(varBoolean, 6, msRC);
    Tag(varBoolean, 6, msRDI);
    Tag(varInt64, 20, msRIR);
    Tag(varWord, 2, msRHR, TTagAccessType::atWrite);  // never read
    Build();
    EXPECT_EQ(Shape(ReadBlocks),
              (std::vector<std::string>{"3 0..1 [2]", "1 5..6 [2]", "2 6..6 [1]", "4 20..23 [1]"}));

    // Registers straddling the device's maximum.
    Tags.clear();
    ReadBlocks.Clear();
    // One block for both tags would be 0..10, eleven registers against a maximum of ten. The
    // Single is not split at the limit but moves as a whole to a block of its own.
    Context.MaxRegsCount = 10;
    Context.RegsBreak = 125;
    Tag(varWord, 0);
    Tag(varSingle, 9);
    Build();
    EXPECT_EQ(Shape(ReadBlocks), (std::vector<std::string>{"3 0..0 [1]", "3 9..10 [1]"}));
}

// The fixed block keeps its 100 registers although the maximum is 50, and does not grow to take
// the tag at 200. The block 0..99 is cut to 0..49 and trimmed to its tags, giving 10..20. The
// block 300..424 is cut to 300..349, so 349 still fits and 360 does not. New blocks for 200 and
// 360 follow the existing ones.
TEST_F(ModbusBlocks, FixedBlocksKeepTheirRangeOthersAreTrimmedOrCut) {
    AddBlock(3, 100, 100, true);
    AddBlock(3, 0, 100, false);
    AddBlock(4, 0, 125, false);  // no tags: trimmed away
    AddBlock(3, 300, 125, false);
    Context.MaxRegsCount = 50;  // cuts the non-fixed blocks first
    Tag(varWord, 150);
    Tag(varWord, 10);
    Tag(varWord, 20);
    Tag(varWord, 200);
    Tag(varWord, 300);
    Tag(varWord, 349);
    Tag(varWord, 360);
    Build();
    EXPECT_EQ(Shape(ReadBlocks), (std::vector<std::string>{"3 100..199 [1]", "3 10..20 [2]", "3 300..349 [2]",
                                                           "3 200..200 [1]", "3 360..360 [1]"}));
}

// The text needs 5 registers while a block may hold 4. A tag is not spread over two requests, so
// it is left out of polling altogether.
TEST_F(ModbusBlocks, CandidatesLeftOutOfPolling) {
    Context.MaxRegsCount = 4;
    auto* text = Tag(varOleStr, 0);
    text->SetRegsCount(5);
    Build();
    EXPECT_TRUE(ReadBlocks.GetIsEmpty());
    EXPECT_TRUE(Messages.empty());  // reported only while the device starts
    Context.Starting = true;
    Build();
    EXPECT_EQ(Messages,
              (std::vector<std::string>{"Тег \"Dev.T0\" исключен из опроса, размер данных тега превышает "
                                        "максимальный размер Modbus блока"}));

    Tags.clear();
    // From here a tag needs a reference to be polled: the one at 1 has none and is left out,
    // although it directly adjoins the one at 2.
    Context.OnlyReferencedTags = true;
    Tag(varWord, 1);
    Tag(varWord, 2)->FReferences = 1;
    Build();
    EXPECT_EQ(Shape(ReadBlocks), (std::vector<std::string>{"3 2..2 [1]"}));
}

TEST_F(ModbusBlocks, DuplicateBlocksLeaveTheirTagsToOrdinaryBlocks) {
    auto* archive = AddBlock(3, 0, 10, true);
    // Such a block keeps its range but takes no tags, so register 5 is covered twice: by this
    // block and by the ordinary one that feeds the tag.
    archive->FEnableDublicate = true;
    Tag(varWord, 5);
    Build();
    EXPECT_EQ(Shape(ReadBlocks), (std::vector<std::string>{"3 0..9 [0]", "3 5..5 [1]"}));
}

// Two registers from 65535 would end at 65536. The error of the block's setter leaves the build
// and reaches the caller; the tag is not skipped with a message.
TEST_F(ModbusBlocks, ABlockPastTheLastAddressStopsTheBuild) {
    Tag(varSingle, 65535);
    EXPECT_EQ(RaisedBy([this] { Build(); }), "Invalid start address");
}

// False means the tag fits, and the block has been extended if that was needed; true means the
// caller must open another block, and this one is unchanged. The double word at 14 would make the
// range 10..15, six registers, so a 5 in either of the last two arguments refuses it.
TEST_F(ModbusBlocks, NeedNewBlockExtendsOrRefuses) {
    TModbusRegister word, dword;
    dword.SetVarType(varLongWord);
    TModbusBlock block;
    block.SetCount(2);
    block.SetStartReg(10);                                  // 10..11
    EXPECT_FALSE(NeedNewBlock(block, word, 11, 125, 125));  // inside: adds nothing
    EXPECT_EQ(block.FEndReg, 11);
    EXPECT_FALSE(NeedNewBlock(block, dword, 12, 125, 125));
    EXPECT_EQ(block.FEndReg, 13);
    EXPECT_TRUE(NeedNewBlock(block, word, 15, 125, 125));  // a gap
    EXPECT_TRUE(NeedNewBlock(block, dword, 14, 5, 125));   // limit
    EXPECT_TRUE(NeedNewBlock(block, dword, 14, 125, 5));   // device maximum
    EXPECT_EQ(block.FEndReg, 13);
}

// A single coil or register goes out with function 5 or 6 where the context allows it, otherwise
// with 15 or 16. Each register is sent high byte first; the default format puts the low word
// first, so 0x11223344 becomes 33 44 11 22, while mf_3210 puts the high word first.
TEST_F(ModbusBlocks, WritesPickTheirFunctionAndBuffer) {
    struct Case {
        const char* name;
        bool use05, use06;
        std::function<void(ModbusBlocks&)> tags;
        std::vector<std::string> shape;
        Bytes buffer;
    };
    const std::vector<Case> cases{
        {"one coil",
         true,
         true,
         [](ModbusBlocks& t) { t.WriteTag(varBoolean, 3, true, msRC); },
         {"5 3..3 [1]"},
         {0x01}},
        {"one coil without 5",
         false,
         true,
         [](ModbusBlocks& t) { t.WriteTag(varBoolean, 3, true, msRC); },
         {"15 3..3 [1]"},
         {0x01}},
        {"two coils",
         true,
         true,
         [](ModbusBlocks& t) {
             // The tags come in falling order, yet the block starts at the lower address. Coil 3
             // is bit 0 and false, coil 4 is bit 1 and true, which gives 0x02.
             t.WriteTag(varBoolean, 4, true, msRC);
             t.WriteTag(varBoolean, 3, false, msRC);
         },
         {"15 3..4 [2]"},
         {0x02}},
        {"one register",
         true,
         true,
         [](ModbusBlocks& t) { t.WriteTag(varWord, 7, 0x1234); },
         {"6 7..7 [1]"},
         {0x12, 0x34}},
        {"one register without 6",
         true,
         false,
         [](ModbusBlocks& t) { t.WriteTag(varSmallint, 7, -2); },
         {"16 7..7 [1]"},
         {0xFF, 0xFE}},
        {"a 32-bit value",
         true,
         true,
         [](ModbusBlocks& t) { t.WriteTag(varInteger, 7, 0x11223344); },
         {"16 7..8 [1]"},
         {0x33, 0x44, 0x11, 0x22}},
        {"float big-endian",
         true,
         true,
         [](ModbusBlocks& t) { t.WriteTag(varSingle, 7, 12.5)->FDataFormat = mf_3210; },
         {"16 7..8 [1]"},
         {0x41, 0x48, 0x00, 0x00}},
        {"UInt32 keeps the low 32 bits",
         true,
         true,
         [](ModbusBlocks& t) {
             t.WriteTag(varLongWord, 7, std::int64_t{0x1FFFFFFFF})->FDataFormat = mf_3210;
         },
         {"16 7..8 [1]"},
         {0xFF, 0xFF, 0xFF, 0xFF}},
        {"UnixTime as seconds",
         true,
         true,
         [](ModbusBlocks& t) {
             // Day 36526 is 10957 days after 1 January 1970; times 86400 that is 946684800
             // seconds, or 0x386D4380.
             auto* tag = t.WriteTag(varDate, 7, TDateTime(36526.0));  // 01.01.2000 00:00
             tag->FUnixTime = true;
             tag->FDataFormat = mf_3210;
         },
         {"16 7..8 [1]"},
         {0x38, 0x6D, 0x43, 0x80}},
        {"text",
         true,
         true,
         [](ModbusBlocks& t) { t.WriteTag(varOleStr, 7, "ab")->SetRegsCount(2); },
         {"16 7..8 [1]"},
         {'a', 'b', 0, 0}},
        {"read-write and write-only apart",
         true,
         true,
         [](ModbusBlocks& t) {
             // Registers 1 and 2 adjoin and could share one request. They are kept apart because
             // the device judges a whole write block by its first tag when it decides whether to
             // take the written values into its image.
             t.WriteTag(varWord, 1, 1);
             t.WriteTag(varWord, 2, 2, msRHR, TTagAccessType::atWrite);
         },
         {"6 1..1 [1]", "6 2..2 [1]"},
         {0x00, 0x01}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so tags, blocks and function switches are set anew for
        // each. Results is not cleared: it has to stay empty through all of them.
        Tags.clear();
        WriteBlocks.Clear();
        ReadBlocks.Clear();
        Context.Use05Cmd = c.use05;
        Context.Use06Cmd = c.use06;
        c.tags(*this);
        Write();
        EXPECT_EQ(Shape(WriteBlocks), c.shape);
        // An empty list ends the test here, because the lines below need a first block.
        ASSERT_FALSE(WriteBlocks.GetIsEmpty());
        EXPECT_EQ(Buffer(0), c.buffer);
        const auto& first = At(WriteBlocks, 0);
        EXPECT_TRUE(first.FTemporary && first.FWriteable && first.GetEnable());
        EXPECT_TRUE(ReadBlocks.GetIsEmpty());
        EXPECT_TRUE(Results.empty());
    }
}

// One write request holds 123 registers, so the last of 124 is left over and goes alone with
// function 6. The first buffer has 123 * 2 = 246 bytes, and its last one is the low byte of the
// value 122.
TEST_F(ModbusBlocks, ALongRunOfWritesSplitsAtTheRequestLimit) {
    for (std::uint16_t a = 0; a < 124; ++a) WriteTag(varWord, a, a);
    Write();
    EXPECT_EQ(Shape(WriteBlocks), (std::vector<std::string>{"16 0..122 [123]", "6 123..123 [1]"}));
    EXPECT_EQ(Buffer(0).size(), 246u);
    EXPECT_EQ(Buffer(0)[245], 122);
}

// All four tags must end up in one request. Sent separately, each would carry the other bits as
// last read and so undo the change of the one before.
TEST_F(ModbusBlocks, BitWritesMergeIntoTheDevicesLastValue) {
    // The device last read 0x0F0F at register 40 (stored high byte first).
    Image->BuffToSpace(40, 1, msRHR, Bytes{0x0F, 0x0F});
    // 192 is the OPC quality "good". Without it the word would count as unknown and the bit writes
    // would be refused.
    Image->QualityToSpace(40, 1, msRHR, 192);
    for (std::uint8_t bit : {0, 3, 7}) {
        auto* tag = WriteTag(varBoolean, 40, bit == 7);
        tag->FBitAddr = bit;
        tag->FDataFormat = mf_10;
    }
    auto* range = WriteTag(varWord, 40, 0x5);
    range->FEnableBits = true;
    range->FFirstBit = 12;
    range->FLastBit = 14;
    range->FDataFormat = mf_10;
    Write();
    EXPECT_EQ(Shape(WriteBlocks), (std::vector<std::string>{"6 40..40 [4]"}));
    EXPECT_EQ(Buffer(0), (Bytes{0x5F, 0x86}));  // 0x0F0F: bits 0, 3 cleared, 7 set, bits 12..14 = 101
    EXPECT_TRUE(Results.empty());
}

// Writing some bits of a register requires the rest of its word, which only a good read supplies.
// Register 40 had a failed read and 41 none, so both tags are refused, each on its own, while the
// whole word at 42 still goes out. With ReadUnknownWords set, as in the next test, the register is
// read first instead.
TEST_F(ModbusBlocks, BitWritesWithoutAReadRegisterAreRefused) {
    Image->QualityToSpace(40, 1, msRHR, 24);  // last read failed
    auto* flag = WriteTag(varBoolean, 40, true);
    flag->FBitAddr = 2;
    auto* range = WriteTag(varWord, 41, 1);
    range->FEnableBits = true;
    WriteTag(varWord, 42, 7);  // whole registers need no merging
    Write();
    EXPECT_EQ(Shape(WriteBlocks), (std::vector<std::string>{"6 42..42 [1]"}));
    EXPECT_EQ(Results, (std::map<std::string, HRESULT>{{"Dev.T0", HR_E_FAIL}, {"Dev.T1", HR_E_FAIL}}));
    ASSERT_EQ(Messages.size(), 2u);
    EXPECT_EQ(Messages[0],
              "Запись в тег \"Dev.T0\" невозможна, значение регистра ещё не прочитано с устройства");
}

// A bit read from an input register merges into the holding register it writes: the word of that
// register when known, else the register is read first and its tags wait (neither written nor
// re-read) until the device has its word.
TEST_F(ModbusBlocks, BitWritesIntoAWordNotKnownWaitForItsRead) {
    Context.ReadUnknownWords = true;
    Context.PollAfterWrite = true;
    Image->BuffToSpace(30, 1, msRHR, Bytes{0x0F, 0x0F});
    Image->QualityToSpace(30, 1, msRHR, 192);
    // Such a tag is read at one address and written at another, so the merge has to use the word
    // at the write address. For the first tag that is 0x0F0F at 30, and bit 4 makes it 0x0F1F.
    const auto bitTag = [&](std::uint16_t read, std::uint16_t write, std::uint8_t bit) {
        auto* tag = WriteTag(varBoolean, read, true, msRIR);
        tag->FWriteAddr = write;
        tag->FBitAddr = bit;
        tag->FDataFormat = mf_10;
        return tag;
    };
    bitTag(5, 30, 4);
    auto* waiting = bitTag(5, 40, 2);
    auto* range = WriteTag(varWord, 6, 0, msRIR);
    range->FWriteAddr = 40;
    range->FEnableBits = true;
    range->FFirstBit = 0;
    range->FLastBit = 1;
    range->FDataFormat = mf_10;
    WriteTag(varWord, 42, 7);
    Write();
    EXPECT_EQ(Shape(WriteBlocks), (std::vector<std::string>{"6 30..30 [1]", "6 42..42 [1]", "3 40..40 [2]"}));
    EXPECT_EQ(Buffer(0), (Bytes{0x0F, 0x1F}));
    const auto& read = At(WriteBlocks, 2);
    // This is the entry of WriteBlocks that is not writeable: the device recognises it by FPreRead
    // and sends a read request for it.
    EXPECT_TRUE(read.FPreRead && read.FTemporary && read.GetEnable() && !read.FWriteable);
    EXPECT_EQ(Shape(ReadBlocks), (std::vector<std::string>{"3 5..5 [1]", "3 42..42 [1]"}));
    EXPECT_TRUE(Results.empty());
    EXPECT_TRUE(Messages.empty());

    // Once the device has read the word, the waiting tags are written into it.
    Image->BuffToSpace(40, 1, msRHR, Bytes{0x33, 0x33});
    Image->QualityToSpace(40, 1, msRHR, 192);
    // The two tags are handed in again, as the device does once the pre-read is answered. Both
    // write to register 40, so they share one request.
    Tags = {waiting, range};
    WriteBlocks.Clear();
    ReadBlocks.Clear();
    Write();
    EXPECT_EQ(Shape(WriteBlocks), (std::vector<std::string>{"6 40..40 [2]"}));
    EXPECT_EQ(Buffer(0), (Bytes{0x33, 0x34}));  // bit 2 set, bits 0..1 = 00
    EXPECT_EQ(Shape(ReadBlocks), (std::vector<std::string>{"3 5..6 [2]"}));
}

// Three causes: 11 registers against a maximum of 10, a text that does not convert to a word, and
// a Single whose second register would be 65536. Each fails its own tag while the tag at 30 is
// still written; unlike in the read build, the address error does not reach the caller.
TEST_F(ModbusBlocks, WritesThatCannotBeSentFailTheirTag) {
    Context.MaxRegsCount = 10;
    WriteTag(varOleStr, 0, "text")->SetRegsCount(11);
    WriteTag(varWord, 20, "not a number");
    WriteTag(varSingle, 65535, 1.0);
    WriteTag(varWord, 30, 1);
    Write();
    EXPECT_EQ(Shape(WriteBlocks), (std::vector<std::string>{"6 30..30 [1]"}));
    EXPECT_EQ(Results.size(), 3u);
    EXPECT_EQ(Messages[0],
              "Запись в тег \"Dev.T0\" невозможна, размер данных тега больше чем максимально допустимый "
              "размер Modbus пакета");
}

// Polls follow the read address. The first tag is written at 5 but read at 100, so it shares the
// poll 100..101 with its neighbour although their writes are separate. The write-only tag at 102
// is left out of the polls.
TEST_F(ModbusBlocks, PollAfterWriteRereadsWhatCanBeRead) {
    Context.PollAfterWrite = true;
    auto* split = WriteTag(varWord, 100, 1);
    split->FWriteAddr = 5;
    WriteTag(varWord, 101, 2);
    WriteTag(varWord, 102, 3, msRHR, TTagAccessType::atWrite);
    WriteTag(varBoolean, 9, true, msRC);
    Write();
    EXPECT_EQ(Shape(WriteBlocks),
              (std::vector<std::string>{"6 5..5 [1]", "6 101..101 [1]", "6 102..102 [1]", "5 9..9 [1]"}));
    EXPECT_EQ(Shape(ReadBlocks), (std::vector<std::string>{"3 100..101 [2]", "1 9..9 [1]"}));
    EXPECT_TRUE(At(ReadBlocks, 0).FTemporary);
    EXPECT_FALSE(At(ReadBlocks, 0).FWriteable);
}

}  // namespace orvik
