/*
 * Exercises the Modbus tag through its public methods and fields: register counts, address texts
 * and their parsing, XML keys, CSV rows and cloning. Small helpers build a tag from an XML element
 * or a CSV row and turn a tag back into text, so many checks compare one saved text with another
 * and cover all saved keys at once. Log checks rely on a capture object that is created before the
 * tags are loaded. Expected message texts are spelled out in part, so a change of wording in the
 * tag or the text helpers shows up here.
 */
#include "drivers/modbus/ModbusRegister.h"

#include <gtest/gtest.h>

#include "core/ConfigSpace.h"
#include "drivers/modbus/testing/ModbusTestSupport.h"
#include "foundation/Exceptions.h"

namespace orvik {

namespace {
// Implements both interfaces in one object, because the tag holds its owner as a TTagOwner and
// finds the address format by a dynamic cast to IModbusTagOwner.
class THexOwner : public TTagOwner, public IModbusTagOwner {
public:
    explicit THexOwner(bool hex) : FHex(hex) {}
    std::string GetOwnerFullName() const override { return "Dev"; }
    bool GetHexAddress() const override { return FHex; }

private:
    bool FHex;
};

// Loads the document's root element as the tag. The document ends with this call, so the tests see
// only what the tag itself has kept.
std::unique_ptr<TModbusRegister> Load(const std::string& xml) {
    TXmlDocument doc;
    LoadXmlText(doc, xml);
    auto tag = std::make_unique<TModbusRegister>();
    tag->LoadSettings(doc.first_child());
    return tag;
}

// The tag is saved one level below the root, so a test that reads this text back has to go down
// two levels to reach it.
std::string Saved(TTag& tag) {
    auto config = CreateXmlConfig();
    tag.SaveSettings(*config->GetRootNode()->AppendNode("tag"));
    return config->GetAsText();
}

// No group list is passed, and the rows used in these tests name no group column.
std::unique_ptr<TModbusRegister> FromCSV(const std::vector<std::string>& fields,
                                         const std::vector<std::string>& values) {
    auto tag = std::make_unique<TModbusRegister>();
    tag->ProcessCSVData(fields, values, nullptr);
    return tag;
}
}  // namespace

TEST(ModbusRegister, RegisterCountFollowsTheType) {
    struct Case {
        TVarType type;
        bool unix;
        int count;
    };
    // The count offered is 7, which no fixed type has, so a 7 that comes back must be the stored
    // one. Dates appear twice because FUnixTime halves their size.
    for (const auto& c : std::vector<Case>{{varBoolean, false, 1},
                                           {varWord, false, 1},
                                           {varSmallint, false, 1},
                                           {varLongWord, false, 2},
                                           {varInteger, false, 2},
                                           {varSingle, false, 2},
                                           {varUInt64, false, 4},
                                           {varInt64, false, 4},
                                           {varDouble, false, 4},
                                           {varDate, false, 4},
                                           {varDate, true, 2},
                                           {varOleStr, false, 7}}) {
        TModbusRegister tag;
        tag.SetVarType(c.type);
        tag.FUnixTime = c.unix;
        tag.SetRegsCount(7);
        EXPECT_EQ(tag.GetRegsCount(), c.count) << c.type;
    }
    // The stored field needs a check of its own, since GetRegsCount answers 1 for a Bool whatever
    // the field holds.
    TModbusRegister boolTag;
    boolTag.SetVarType(varBoolean);
    boolTag.SetRegsCount(9);
    EXPECT_EQ(boolTag.FRegsCount, 0);  // stored as 0, counted as 1
}

TEST(ModbusRegister, AddressTexts) {
    THexOwner hex(true), dec(false);
    TModbusRegister tag;
    // The space keeps its default of holding registers, so this Bool is addressed by register and
    // bit.
    tag.SetVarType(varBoolean);
    // Read and write addresses are equal at first, so the full text holds one address; 16 is 0010
    // in hexadecimal.
    tag.FAddr = tag.FWriteAddr = 16;
    tag.FBitAddr = tag.FWriteBitAddr = 3;
    tag.SetOwner(&hex);
    EXPECT_EQ(tag.FullAddrToString(), "0010.3");
    // Once the write side differs, both addresses appear with a slash between them: 32 is 0020,
    // and the bit after the dot is decimal.
    tag.FWriteAddr = 32;
    tag.FWriteBitAddr = 5;
    EXPECT_EQ(tag.GetAddressString(), "0010.3/0020.5");
    tag.SetOwner(&dec);
    EXPECT_EQ(tag.FullAddrToString(), "16.3/32.5");
    // AddrToString takes the number format as an argument and does not ask the owner, so it works
    // for a tag without one.
    tag.SetOwner(nullptr);
    EXPECT_EQ(tag.AddrToString(true, true), "0020.5");

    tag.FSpaceType = msRC;  // a coil has no bit part
    EXPECT_EQ(tag.FullAddrToString(), "16/32");
    tag.SetVarType(varWord);
    tag.FSpaceType = msRIR;
    // A value that fills all four hexadecimal digits, on a type with no bit part. The read address
    // still holds 16 and is shown without padding in decimal.
    tag.FWriteAddr = 0xABCD;
    EXPECT_EQ(tag.AddrToString(true, true), "ABCD");
    EXPECT_EQ(tag.AddrToString(false, false), "16");
}

TEST(ModbusRegister, TypedAddressesAreParsed) {
    struct Case {
        TVarType type;
        TModbusSpaceType space;
        const char* text;
        bool hex;
        std::uint16_t addr;
        std::uint8_t bit;
    };
    // "1A" is 1 * 16 + 10 = 26. Bit 20 is brought down to 15, and a Bool typed without a dot gets
    // bit 0.
    for (const auto& c : std::vector<Case>{
             {varWord, msRHR, "1A", true, 26, 0},
             {varWord, msRHR, "65535", false, 65535, 0},
             {varBoolean, msRHR, "1A.20", true, 26, 15},
             {varBoolean, msRIR, "12.7", false, 12, 7},
             {varBoolean, msRHR, "12", false, 12, 0},
             {varBoolean, msRC, "12", false, 12, 0},
         }) {
        for (bool write : {false, true}) {
            TModbusRegister tag;
            tag.SetVarType(c.type);
            tag.FSpaceType = c.space;
            // The bits start at 9, a value no case expects, so a bit left over from before cannot
            // pass for a parsed 0.
            tag.FBitAddr = tag.FWriteBitAddr = 9;
            tag.StringToAddr(c.text, write, c.hex);
            EXPECT_EQ(write ? tag.FWriteAddr : tag.FAddr, c.addr) << c.text;
            EXPECT_EQ(write ? tag.FWriteBitAddr : tag.FBitAddr, c.bit) << c.text;
            // The other address has to stay at its initial 0, which shows that the write flag
            // picks one side and leaves the other alone.
            EXPECT_EQ(write ? tag.FAddr : tag.FWriteAddr, 0) << c.text;
        }
    }

    TModbusRegister tag;
    try {
        // Five hexadecimal digits are stopped by the hexadecimal reader, so the message is about
        // the length of the text and not the tag's own SBadAddress.
        tag.StringToAddr("12345", false, true);
        ADD_FAILURE();
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), "Количество символов в строке не должно быть более 4");
    }
    // Refused, not cut to 16 bits: a cut address would name another register without a word.
    for (const char* bad : {"70000", "-1", "abc", ""})
        EXPECT_THROW(tag.StringToAddr(bad, false, false), EConvertError) << bad;
    // A negative bit raises an error, unlike one above 15, which is brought down to 15.
    tag.SetVarType(varBoolean);
    EXPECT_THROW(tag.StringToAddr("3.-1", false, false), EConvertError);
    // "12.5" for a register tag is no number.
    tag.SetVarType(varWord);
    // With no bit part to split off, the dot reaches the integer parser as part of the number.
    EXPECT_THROW(tag.StringToAddr("12.5", false, false), EConvertError);
}

TEST(ModbusRegister, ColumnTexts) {
    TModbusRegister tag;
    const std::pair<TModbusSpaceType, const char*> commands[] = {{msRC, "READ COILS (0x01)"},
                                                                 {msRDI, "READ DISCRETE INPUTS (0x02)"},
                                                                 {msRHR, "READ HOLD REGS (0x03)"},
                                                                 {msRIR, "READ INPUT REGS (0x04)"}};
    // The same tag is switched from space to space, so the text must come from the field at each
    // call.
    for (const auto& [space, text] : commands) {
        tag.FSpaceType = space;
        EXPECT_EQ(tag.GetCommandString(), text);
    }
    // A tag that was never loaded has mf_None, which has no digits to show.
    EXPECT_EQ(tag.GetDataFormatString(), "");
    tag.FDataFormat = mf_54761032;
    EXPECT_EQ(tag.GetDataFormatString(), "54761032");
    tag.FFirstBit = 2;
    tag.FLastBit = 9;
    EXPECT_EQ(tag.GetBitsString(), "2 .. 9");
    tag.SetVarType(varOleStr);
    // For a string the given count is kept, so 12 comes back as text.
    tag.SetRegsCount(12);
    EXPECT_EQ(tag.GetVarTypeAsString(), "String (ASCII)");
    EXPECT_EQ(tag.GetRegsCountString(), "12");
    tag.FStringType = mstUnicode;
    EXPECT_EQ(tag.GetVarTypeAsString(), "String (Unicode)");
    // FStringType still says Unicode here, but it counts only for strings; any other type gets its
    // name from the base class.
    tag.SetVarType(varSingle);
    EXPECT_EQ(tag.GetVarTypeAsString(), "Float");
}

TEST(ModbusRegister, KeysLoadWithTheirDefaultsAndSaveInOrder) {
    // The write keys are present but the split is not, so 999 and 9 must be ignored in favour of
    // 300 and 4.
    auto tag = Load(R"(<tag name="T" type="18" addr="300" baddr="4" waddr="999" wbaddr="9"/>)");
    EXPECT_EQ(tag->FAddr, 300);
    EXPECT_EQ(tag->FWriteAddr, 300);  // without splitaddr the write address is the read one
    EXPECT_EQ(tag->FWriteBitAddr, 4);
    EXPECT_EQ(tag->FDataFormat, mf_1032);
    EXPECT_EQ(tag->FSpaceType, msRHR);
    EXPECT_EQ(tag->FRegsCount, 1);
    EXPECT_EQ(tag->FFirstBit, 0);
    EXPECT_EQ(tag->FLastBit, 15);
    EXPECT_EQ(tag->FStringType, mstASCII);
    // A new tag and a loaded one differ: the field starts as mf_None, while a missing "format" key
    // loads as mf_1032.
    EXPECT_EQ(TModbusRegister().FDataFormat, mf_None);

    // Every register key has a value other than its default, and "splitaddr" is given as -1, which
    // loads as true and is saved as "True".
    auto split =
        Load(R"(<tag name="S" type="8" addr="1" baddr="2" splitaddr="-1" waddr="3" wbaddr="4" size="10"
                          format="2" space="3" enbits="True" firstbit="3" lastbit="7" stype="1"/>)");
    const std::string text = Saved(*split);
    // The space before the key and the equals sign after it keep "addr" from matching inside
    // "waddr" or "baddr".
    const auto at = [&text](const char* key) { return text.find(std::string(" ") + key + "="); };
    EXPECT_NE(
        text.find(
            R"(addr="1" baddr="2" waddr="3" wbaddr="4" splitaddr="True" size="10" format="2" space="3" enbits="True" firstbit="3" lastbit="7" stype="1")"),
        std::string::npos)
        << text;
    // The tag's own keys must stand before the register's, which depends on SaveSettings calling
    // the base class first.
    EXPECT_LT(at("pollonce"), at("addr"));

    TXmlDocument doc;
    LoadXmlText(doc, text);
    TModbusRegister back;
    // The first child is the root that Saved wrote under, and its first child is the tag.
    back.LoadSettings(doc.first_child().first_child());
    EXPECT_EQ(Saved(back), text);
    EXPECT_EQ(back.GetRegsCount(), 10);
    EXPECT_EQ(back.FStringType, mstUnicode);
    EXPECT_EQ(back.FSpaceType, msRIR);
}

TEST(ModbusRegister, OutOfRangeKeysAreLoggedAndRefused) {
    test::TModbusLogCapture log;
    struct Case {
        const char* attrs;
        const char* logged;
    };
    // Each case spoils one key, and the loop then checks all the fields, so a refusal that
    // disturbs a neighbour is seen too. The "wbaddr" case also turns the split on, because without
    // it that key is not read and nothing would be logged.
    for (const auto& c : std::vector<Case>{
             {R"(baddr="16")", "baddr"},
             {R"(firstbit="20")", "firstbit"},
             {R"(lastbit="16")", "lastbit"},
             {R"(space="4")", "space"},
             {R"(format="15")", "format"},
             {R"(stype="2")", "stype"},
             {R"(addr="70000")", "addr"},
             {R"(size="-1")", "size"},
             {R"(format="-1")", "format"},
             {R"(splitaddr="1" wbaddr="255")", "wbaddr"},
         }) {
        auto tag = Load(std::string(R"(<tag name="T" type="18" )") + c.attrs + "/>");
        EXPECT_EQ(tag->FBitAddr, 0) << c.attrs;
        EXPECT_EQ(tag->FWriteBitAddr, 0) << c.attrs;
        EXPECT_EQ(tag->FFirstBit, 0) << c.attrs;
        EXPECT_EQ(tag->FLastBit, 15) << c.attrs;
        EXPECT_EQ(tag->FSpaceType, msRHR) << c.attrs;
        EXPECT_EQ(tag->FDataFormat, mf_1032) << c.attrs;
        EXPECT_EQ(tag->FStringType, mstASCII) << c.attrs;
        EXPECT_EQ(tag->FAddr, 0) << c.attrs;
        EXPECT_EQ(tag->FRegsCount, 1) << c.attrs;
        EXPECT_TRUE(log.Contains(std::string("ключа \"") + c.logged + "\" тега \"T\"")) << c.attrs;
    }
    // Both ends are within 0 to 15, so only the check of the pair can catch this, and both go back
    // to their defaults.
    auto reversed = Load(R"(<tag name="R" type="18" enbits="1" firstbit="9" lastbit="3"/>)");
    EXPECT_EQ(reversed->FFirstBit, 0);
    EXPECT_EQ(reversed->FLastBit, 15);
    EXPECT_TRUE(log.Contains("Недопустимый диапазон бит 9 .. 3 тега \"R\" пропущен"));
    // Text that is no number at all raises an error instead of being logged and replaced by the
    // default.
    EXPECT_THROW(Load(R"(<tag name="X" type="18" addr="abc"/>)"), EConvertError);
}

// However the element orders, leaves out, repeats or adds to its keys, each key loads as a look-up
// of it would, and the register saves what it would have saved from its keys in saved order.
TEST(ModbusRegister, KeysInAnyOrderLoadAsInSavedOrder) {
    struct Case {
        const char* attrs;    // as the file has them
        const char* ordered;  // the same values in saved order
    };
    // Holds the tag's keys followed by the register's, in the order a save writes them, as the
    // base for the shuffled texts below.
    const std::string full =
        R"(name="F" type="4" group="G" period="500" rperiod="700" access="2" unixtime="True" updchanges="True" pollonce="True" scale="True" minraw="1" maxraw="2" mineu="3" maxeu="4" bounds="True" resmin="5" resmax="6" limtype="1" limsource="1" boundstime="9" inverse="True" broker="B" topic="t/x" publish="True" opcuaident="12" addr="40" baddr="3" waddr="41" wbaddr="4" splitaddr="True" size="2" format="1" space="3" enbits="True" firstbit="2" lastbit="9" stype="1")";
    // The same keys from last to first, and with keys the register does not know between them.
    std::string reversed, padded;
    {
        std::vector<std::string> keys;
        for (std::size_t at = 0; at < full.size();) {
            // A quote followed by a space ends a key. The piece keeps its closing quote, hence end
            // + 1, and the next one starts after the space, at end + 2; the last key has no such
            // end and runs to the end of the text. No value may contain a quote and a space
            // together.
            const std::size_t end = full.find("\" ", at);
            keys.push_back(full.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at));
            at = end == std::string::npos ? full.size() : end + 2;
        }
        for (auto it = keys.rbegin(); it != keys.rend(); ++it)
            reversed += (reversed.empty() ? "" : " ") + *it;
        // Puts an unknown key such as x0="0" after each known one, so that loading has to step
        // over it.
        for (std::size_t i = 0; i < keys.size(); ++i)
            padded += keys[i] + " x" + std::to_string(i) + "=\"" + std::to_string(i) + "\" ";
    }
    const std::string saved =
        R"(name="S" type="18" opcuaident="4294967295" addr="0" baddr="0" waddr="0" wbaddr="0" splitaddr="False" size="1" format="0" space="2" enbits="False" firstbit="0" lastbit="15" stype="0")";
    // The cases hold pointers into the strings built above, so those strings must stay alive and
    // unchanged while the loop runs.
    for (
        const Case& c : std::vector<Case>{
            {reversed.c_str(), full.c_str()},
            {padded.c_str(), full.c_str()},
            // The generator's own element, and the same with its register keys before the tag's.
            {saved.c_str(), saved.c_str()},
            {R"(addr="0" baddr="0" waddr="0" wbaddr="0" splitaddr="False" size="1" format="0" space="2" enbits="False" firstbit="0" lastbit="15" stype="0" name="S" type="18" opcuaident="4294967295")",
             saved.c_str()},
            // Keys left out take their defaults; a write address without the split follows the read one.
            {R"(stype="1" name="M" addr="9" waddr="5")", R"(name="M" addr="9" stype="1")"},
            {R"(name="M" type="18" lastbit="9" firstbit="2" enbits="True")",
             R"(name="M" type="18" enbits="True" firstbit="2" lastbit="9")"},
            // Numbers in any form the reader takes, not only as a save writes them.
            {R"(name="H" type="$12" addr="$0A" size=" 2")", R"(name="H" type="18" addr="10" size="2")"},
            {R"(name="H" type="018" addr="+7" enbits="TRUE" splitaddr="1")",
             R"(name="H" type="18" addr="7" enbits="True" splitaddr="True")"},
            // A repeated key: the one after the key read before it, else the first.
            {R"(name="D" type="18" addr="7" baddr="1" addr="9")", R"(name="D" type="18" addr="7" baddr="1")"},
            {R"(addr="9" name="D" type="18" addr="7")", R"(name="D" type="18" addr="7")"},
            {R"(name="D" type="18" size="2" addr="5" size="3")", R"(name="D" type="18" addr="5" size="3")"},
        }) {
        auto got = Load(std::string("<tag ") + c.attrs + "/>");
        auto want = Load(std::string("<tag ") + c.ordered + "/>");
        // Saving both tags compares every key that is written, so no field has to be listed here.
        EXPECT_EQ(Saved(*got), Saved(*want)) << c.attrs;
    }
}

// Numbers out of range are logged in the order of the register's keys, whatever the file's order,
// each with the text the file gave.
TEST(ModbusRegister, RefusedNumbersAreLoggedOnceInKeyOrder) {
    test::TModbusLogCapture log;
    // The keys are out of order on purpose. The "baddr" text 016 is refused as decimal 16; read as
    // octal it would be 14 and within range. The split is on so that "wbaddr" is read and refused
    // as well.
    auto tag = Load(
        R"(<tag name="L" type="18" lastbit="16" stype="5" firstbit="20" baddr="016" addr="70000" size="-1" splitaddr="True" wbaddr="99"/>)");
    EXPECT_EQ(tag->FAddr, 0);
    EXPECT_EQ(tag->FWriteBitAddr, 0);
    std::vector<std::string> logged;
    // The capture may hold other lines, so only those that name this tag are kept.
    for (const std::string& line : log.Lines())
        if (line.find("тега \"L\"") != std::string::npos) logged.push_back(line);
    // The order is that in which LoadSettings takes its slices: read address, write address, size
    // to last bit, string type. The text is the one the file gave, so 016 keeps its zero.
    const std::vector<std::pair<const char*, const char*>> want = {
        {"70000", "addr"},  {"016", "baddr"},  {"99", "wbaddr"}, {"-1", "size"},
        {"20", "firstbit"}, {"16", "lastbit"}, {"5", "stype"}};
    // Stops the test on a wrong count, since the loop below indexes the logged lines by the
    // expected ones.
    ASSERT_EQ(logged.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i)
        EXPECT_NE(logged[i].find(std::string("значение \"") + want[i].first + "\" ключа \"" + want[i].second +
                                 "\""),
                  std::string::npos)
            << logged[i];
}

TEST(ModbusRegister, CSVTypeCellCarriesUnixAndUnicodeFlags) {
    struct Case {
        const char* cell;
        TVarType type;
        bool unix;
        TModbusStringType stringType;
        int count;
    };
    // 32775 - 32768 = 7, a date with Unix time, and 32776 - 32768 = 8, a Unicode string. Without
    // the flag the same types give a four-register date and an ASCII string.
    for (const auto& c : std::vector<Case>{{"32775", varDate, true, mstASCII, 2},
                                           {"7", varDate, false, mstASCII, 4},
                                           {"32776", varOleStr, false, mstUnicode, 3},
                                           {"8", varOleStr, false, mstASCII, 3},
                                           {"11", varBoolean, false, mstASCII, 1}}) {
        // Every case offers a size of 3, which shows that dates and Bools keep their own counts.
        auto tag = FromCSV({"name", "type", "size"}, {"T", c.cell, "3"});
        EXPECT_EQ(tag->GetVarType(), c.type) << c.cell;
        EXPECT_EQ(tag->FUnixTime, c.unix) << c.cell;
        EXPECT_EQ(tag->FStringType, c.stringType) << c.cell;
        EXPECT_EQ(tag->GetRegsCount(), c.count) << c.cell;  // only strings take "size"
        // Writing the type back must give the same cell, so the flag has to survive in both
        // directions.
        EXPECT_EQ(tag->MakeTypeStringForCSV(), c.cell);
    }
}

TEST(ModbusRegister, CSVRowsRoundTrip) {
    // The row offers a write address of 200.7 and a size of 5, neither of which may last: the
    // split is off, and a Bool always counts one register. "splitaddr" stands last, so the write
    // address can be settled only after the whole row is read.
    auto tag = FromCSV(
        {"name", "type", "access", "pollonce", "addr", "baddr", "size", "format", "space", "waddr", "wbaddr",
         "enbits", "bitfirst", "bitlast", "splitaddr"},
        {"B", "11", "READ", "True", "100", "6", "5", "2", "2", "200", "7", "False", "0", "15", "False"});
    EXPECT_EQ(tag->FWriteAddr, 100);  // no split: write address follows the read one
    EXPECT_EQ(tag->FWriteBitAddr, 6);
    EXPECT_TRUE(tag->FPollOnce);
    // The written row shows the settled values, 100 and 6 for the write address and 1 for the
    // size; the empty cells belong to columns the row did not give.
    EXPECT_EQ(tag->MakeMainSettingsStringForCSV(), "B;11;;;READ;True;100;6;1;2;2;100;6;False;0;15;False");

    // With the split on, the write address from the row stays as given.
    auto split = FromCSV({"name", "type", "addr", "waddr", "splitaddr", "enbits", "bitfirst", "bitlast"},
                         {"U", "18", "1", "2", "True", "True", "4", "11"});
    EXPECT_EQ(split->FWriteAddr, 2);
    EXPECT_TRUE(split->FEnableBits);
    EXPECT_EQ(split->GetBitsString(), "4 .. 11");

    // The numbers lie one past their ranges and "x" is no number; all of them fail the row,
    // whereas XML loading logs a number out of range and carries on.
    for (const auto& [field, value] : std::vector<std::pair<std::string, std::string>>{{"space", "4"},
                                                                                       {"format", "15"},
                                                                                       {"baddr", "16"},
                                                                                       {"bitlast", "16"},
                                                                                       {"addr", "65536"},
                                                                                       {"addr", "x"}})
        EXPECT_THROW(FromCSV({"name", field}, {"T", value}), EConvertError) << field << "=" << value;
    // A reversed bit range is refused: taken, it would give the tag a wrong value silently.
    EXPECT_THROW(FromCSV({"name", "bitfirst", "bitlast"}, {"T", "8", "7"}), EConvertError);
}

TEST(ModbusRegister, CloneCopiesTheModbusSettings) {
    // Each Modbus field gets a value other than its default, so one that the copy leaves out would
    // show as a difference in the saved text.
    TModbusRegister tag;
    tag.SetName("C");
    tag.SetVarType(varOleStr);
    tag.SetRegsCount(6);
    tag.FAddr = 5;
    tag.FBitAddr = 1;
    tag.FWriteAddr = 6;
    tag.FWriteBitAddr = 2;
    tag.FSplitAddres = true;
    tag.FSpaceType = msRIR;
    tag.FDataFormat = mf_10;
    tag.FEnableBits = true;
    tag.FFirstBit = 3;
    tag.FLastBit = 4;
    tag.FStringType = mstUnicode;
    auto copy = tag.CloneSelf();
    // CloneSelf returns a pointer to the base class, so the cast also proves that the copy has the
    // full type and was not made as a plain tag.
    auto* c = dynamic_cast<TModbusRegister*>(copy.get());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(Saved(*c), Saved(tag));
    // The count of a string is not fixed by its type, so 6 can only have come from the source.
    EXPECT_EQ(c->GetRegsCount(), 6);
}

}  // namespace orvik
