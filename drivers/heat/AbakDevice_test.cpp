// The Abak+ device without a line: its base at creation, tags bound to base entries, the settings
// tags, the controller clock, loading, CSV import and the marking of OPC item changes.
#include "drivers/heat/AbakDevice.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/ConfigSpace.h"
#include "drivers/heat/testing/XParamsTestSupport.h"
#include "foundation/Logs.h"
#include "foundation/OPCQuality.h"
#include "foundation/XmlUnit.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

namespace orvik {
namespace {

// Drives a TAbakDevice through its public calls and reads the results back from its tags, blocks,
// saved XML, CSV text and log lines. Every test makes its own device and calls Init() before
// anything else, because that is when the device has a parameter base to bind tags against. The
// fixture supplies the parameter folder and two helpers: one adds a tag bound to a base entry, the
// other finds a settings tag by name. Writes to settings tags take effect through
// ProcessSystemTags(), and clock values through CalculateAbakTime(), so the checks follow those
// calls.
std::string BaseOfVersion(int version) {
    return "<root version=\"" + std::to_string(version) +
           "\"><device><mgroup regbase=\"1\"><msubgroup><param tag=\"X\"><address>5</address></param>"
           "</msubgroup></mgroup></device></root>";
}

class AbakDeviceTest : public ::testing::Test {
protected:
    // Googletest builds a new fixture for each test, so the folder scope exists before the test
    // body starts and outlives the devices, which are locals of that body.
    test::TXParamsScope Scope;

    // Finds or creates group "G", so repeated calls on one device share it. The returned pointer
    // is not the caller's to delete: the final release() leaves the tag with the device.
    static TAbakTag* AddTag(TAbakDevice& device, const std::string& abakName, const std::string& name = {}) {
        TGroup* group = device.GetGroups().FindGroup("G");
        if (!group) {
            auto owned = std::make_unique<TGroup>(true);
            owned->SetName("G");
            group = owned.get();
            device.GetGroups().Add(owned.release());
        }
        auto tag = std::make_unique<TAbakTag>();
        tag->SetName(name);
        tag->SetGroup(group);
        // The tag has to join the device before it gets its Abak name, since SetAbakTagName()
        // looks the entry up in the owner's base. The group and the plain name are set earlier
        // still; an empty name at binding time is what lets the entry supply one.
        device.AddTag(tag.get());
        tag->SetAbakTagName(abakName);
        return tag.release();
    }
    // Linear search by exact name that gives null when nothing matches. The downcast relies on
    // this list holding system tags.
    static TSystemTag* SystemTag(TAbakDevice& device, const std::string& name) {
        const TTagsList& list = device.GetAbakSystemTags();
        for (std::size_t i = 0; i < list.GetCount(); ++i)
            if (list.GetItem(static_cast<long>(i))->GetName() == name)
                return static_cast<TSystemTag*>(list.GetItem(static_cast<long>(i)));
        return nullptr;
    }
};

TEST_F(AbakDeviceTest, NewDeviceInAnEmptyDataFolderWritesAndTakesTheDefaultBase) {
    // With the folder itself gone, Init() has to create the directory as well as the base file,
    // which is why a directory message is among the expected log lines.
    std::filesystem::remove_all(Scope.Folder());
    test::TLogCaptureScope logs;
    TAbakDevice device;
    device.Init();
    EXPECT_EQ(device.GetBaseNum(), 42);
    EXPECT_TRUE(std::filesystem::is_regular_file(Scope.Folder() + "/xparams_42.xml"));
    for (const std::string& line :
         {"Cоздание директории - \"" + Scope.Folder() + "\"", std::string("Проверка наличия файла xparams"),
          "Загрузка базы данных параметров ИВК Абак+: " + Scope.Folder() + "/xparams_42.xml"})
        EXPECT_TRUE(logs.Capture().WaitFor(line)) << line;

    TXmlDocument doc;
    TXmlNode element = doc.append_child("device");
    device.SaveSettings(*CreateXmlNode(element));
    EXPECT_EQ(GetAttributeInt(element, "basenum", 0), 42);
    std::string type;
    device.GetDeviceTypeString(type);
    EXPECT_EQ(type, "ИВК АБАК+");
    // The hidden clock tags are bound to their entries.
    EXPECT_EQ(device.GetInvisibleTags().GetCount(), 7u);
    // Nothing here binds tags explicitly, so a register of 10631 shows that Init() itself took the
    // address from the HOUR entry. The seven hidden tags are the six date and time parts plus
    // CONTRACTHOUR.
    EXPECT_EQ(device.FindAbakTag("HOUR")->FAddr, 10631);
}

TEST_F(AbakDeviceTest, NewDeviceTakesTheNewestBaseOnDisk) {
    // Both files are in place before the device is made. Of versions 42 and 45 the higher number
    // must win, and the path check shows that the base object comes from that same file. These
    // small bases hold the single entry X, so Init() also has to complete without any clock
    // entries.
    test::WriteFile(Scope.Folder() + "/xparams_42.xml", BaseOfVersion(42));
    test::WriteFile(Scope.Folder() + "/xparams_45.xml", BaseOfVersion(45));
    TAbakDevice device;
    device.Init();
    EXPECT_EQ(device.GetBaseNum(), 45);
    EXPECT_EQ(device.GetXParams()->GetPath(), Scope.Folder() + "/xparams_45.xml");
}

TEST_F(AbakDeviceTest, TagsTakeTheirRegisterSettingsFromTheirEntries) {
    TAbakDevice device;
    device.Init();
    struct Case {
        const char* entry;
        std::uint16_t addr;
        TVarType type;
        TModbusFormat format;
        int regs;
        std::uint8_t bit;
        TTagAccessType access;
    };
    const auto full = TTagAccessType::atFull, read = TTagAccessType::atRead;
    // Register counts follow from 16-bit Modbus registers: a varSingle of 32 bits takes 2, a
    // varDouble of 64 bits takes 4. A boolean reads one register and picks a bit from it, so mask
    // 64, which is 1 << 6, gives bit 6; rows without a mask expect bit 0.
    for (const Case& c : std::vector<Case>{
             {"P_VAL_LINE_1", 0, varSingle, mf_1032, 2, 0, full},
             {"P_VAL_LINE_2", 400, varSingle, mf_1032, 2, 0, full},
             {"Q_VAL_LINE_1", 6, varSingle, mf_1032, 2, 0, read},
             {"M_DAY_LINE_1", 100, varDouble, mf_10325476, 4, 0, read},
             {"CNT_LINE_1", 104, varLongWord, mf_1032, 2, 0, read},
             {"ALARM_LINE_1", 200, varBoolean, mf_10, 1, 6, read},  // mask 64
             {"NAME_LINE_1", 210, varOleStr, mf_01, 30, 0, full},
             {"MODE_LINE_1", 201, varWord, mf_10, 1, 0, full},
         }) {
        SCOPED_TRACE(c.entry);
        // No plain name is passed, so the name and the access right both come from the entry,
        // which is how some rows end up as atRead.
        TAbakTag* tag = AddTag(device, c.entry);
        EXPECT_EQ(tag->FAddr, c.addr);
        EXPECT_EQ(tag->FWriteAddr, c.addr);
        EXPECT_EQ(tag->GetVarType(), c.type);
        EXPECT_EQ(tag->FDataFormat, c.format);
        EXPECT_EQ(tag->GetRegsCount(), c.regs);
        EXPECT_EQ(tag->FBitAddr, c.bit);
        EXPECT_EQ(tag->GetAccessType(), c.access);
        EXPECT_EQ(tag->GetName(), c.entry);  // a tag without a name takes the entry's
        EXPECT_EQ(tag->FSpaceType, msRHR);
    }
    // A named tag keeps its name and access; the description comes from the entry.
    TAbakTag* named = AddTag(device, "Q_VAL_LINE_2", "Расход");
    EXPECT_EQ(named->GetName(), "Расход");
    // The unnamed Q_VAL_LINE_1 above took atRead from its entry; here the name set before binding
    // leaves the access at atFull.
    EXPECT_EQ(named->GetAccessType(), full);
    EXPECT_EQ(named->GetDescription(), "Расход в линии, т/ч");
    // Masks 0 and 1 both give 0, so the result alone cannot tell "no mask" from "lowest bit".
    // 32768 is 1 << 15, the top bit of a 16-bit register.
    for (const auto& [mask, bit] :
         std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {4, 2}, {64, 6}, {32768, 15}})
        EXPECT_EQ(AbakMaskBit(static_cast<std::uint16_t>(mask)), bit) << mask;
}

TEST_F(AbakDeviceTest, SettingsTagsChangeTheReadBlocksAndTheSavedSettings) {
    TAbakDevice device;
    device.Init();
    auto block = std::make_unique<TModbusBlock>();
    // The raw pointer is taken before release() hands the block to the device's list, so the test
    // can still look at it afterwards.
    TModbusBlock* kept = block.get();
    device.GetReadBlocks().Add(block.release());
    auto temporary = std::make_unique<TModbusBlock>();
    // A temporary block must be left out when a setting is passed on to the read blocks: its
    // period stays at 1000 below while the ordinary block goes to 2000.
    temporary->FTemporary = true;
    TModbusBlock* once = temporary.get();
    device.GetReadBlocks().Add(temporary.release());

    TSystemTag* period = SystemTag(device, "Period");
    ASSERT_TRUE(period);
    EXPECT_EQ(period->GetDescription(), "Период опроса по основному каналу, мс");
    // A write takes two steps: SetWriteValue() leaves the new value on the tag, and
    // ProcessSystemTags() carries it to the device, to the read blocks and back into the tag's own
    // value.
    period->SetWriteValue(TVariant(std::uint32_t{2000}));
    device.ProcessSystemTags();
    EXPECT_EQ(device.GetPeriod(0), 2000u);
    EXPECT_EQ(kept->GetPeriod(0), 2000u);
    EXPECT_EQ(once->GetPeriod(0), 1000u);
    EXPECT_EQ(period->GetValue().AsInt64(), 2000);
    // The same value again changes nothing.
    kept->SetPeriod(0, 500);
    period->SetWriteValue(TVariant(std::uint32_t{2000}));
    device.ProcessSystemTags();
    EXPECT_EQ(kept->GetPeriod(0), 500u);

    // Two pending writes are handled by one ProcessSystemTags() call. The try count reaches the
    // read block, while the contract hour is checked on the device alone.
    SystemTag(device, "TryCount")->SetWriteValue(TVariant(std::uint32_t{7}));
    SystemTag(device, "ContractHour")->SetWriteValue(TVariant(std::uint16_t{10}));
    device.ProcessSystemTags();
    EXPECT_EQ(kept->FTryCount, 7u);
    EXPECT_EQ(device.FContractHour, 10);

    TXmlDocument doc;
    TXmlNode element = doc.append_child("device");
    device.SaveSettings(*CreateXmlNode(element));
    // The saved names count from one, so "period1" holds the period of index 0, the main channel.
    EXPECT_EQ(GetAttributeInt(element, "period1", 0), 2000);
    EXPECT_EQ(GetAttributeInt(element, "trycount", 0), 7);
    EXPECT_EQ(GetAttributeInt(element, "contracthour", 0), 10);

    // "enableopc" decides whether the five are in the global tag list.
    TTagsList global(false);
    // This hook is shared beyond the test and is replaced by a lambda that refers to the local
    // list. It must be put back before that list goes out of scope, or later users would call into
    // a dead object.
    const auto saved = DeviceEnvironment().GlobalTagsList;
    DeviceEnvironment().GlobalTagsList = [&] { return &global; };
    for (const bool enable : {false, true}) {
        // Emptied on each pass so that tags from the previous one cannot satisfy the checks. The
        // device's enable tag is expected in both passes, whatever the flag says.
        global.Clear();
        device.FEnableOPC = enable;
        device.UpdateGlobalTagsList();
        EXPECT_EQ(global.IndexOfObject(period) >= 0, enable);
        EXPECT_EQ(global.IndexOfObject(SystemTag(device, "ContractHour")) >= 0, enable);
        EXPECT_GE(global.IndexOfObject(device.GetEnableTag()), 0);
    }
    DeviceEnvironment().GlobalTagsList = saved;
}

TEST_F(AbakDeviceTest, ControllerClockGivesItsTimeOrNone) {
    TAbakDevice device;
    device.Init();
    struct Case {
        int year, month, day, hour, minute, second;
        TDateTime expected;
    };
    // The controller gives a two-digit year, so 24 becomes 2024, a leap year in which 29 February
    // is valid. Day 30 of February, month 13 and hour 24 each give a zero time. The valid case
    // runs first, so the next one also shows that a bad date replaces the earlier time instead of
    // leaving it.
    for (const Case& c : {Case{24, 2, 29, 10, 20, 30, TDateTime::Encode(2024, 2, 29, 10, 20, 30)},
                          Case{25, 2, 30, 0, 0, 0, TDateTime(0)}, Case{25, 13, 1, 0, 0, 0, TDateTime(0)},
                          Case{25, 1, 1, 24, 0, 0, TDateTime(0)}}) {
        const std::pair<const char*, int> values[] = {{"YEAR", c.year},     {"MONTH", c.month},
                                                      {"DAY", c.day},       {"HOUR", c.hour},
                                                      {"MINUTE", c.minute}, {"SECOND", c.second}};
        for (const auto& [name, value] : values) device.FindAbakTag(name)->SetValue(TVariant(value));
        device.CalculateAbakTime();
        EXPECT_EQ(device.GetAbakDateTime(), c.expected) << c.year << "-" << c.month << "-" << c.day;
    }
    // A null value with bad quality stands for a clock part that was not read. CalculateAbakTime()
    // must return normally and leave a zero time, with no exception reaching the caller.
    device.FindAbakTag("DAY")->SetVQT(TVariant::Null(), OPC_QUALITY_BAD, TDateTime(0));
    device.CalculateAbakTime();
    EXPECT_EQ(device.GetAbakDateTime(), TDateTime(0));
}

TEST_F(AbakDeviceTest, LoadKeepsANameTheBaseLacksAndFallsBackToTheNewestBase) {
    CheckXParams();
    test::TLogCaptureScope logs;
    TXmlDocument doc;
    // Version 99 is not on disk, so the load falls back to 42. P1 carries a stale address of 77
    // that its entry overrides with 0, while Lost names no known entry and has to live on its
    // stored register settings.
    LoadXmlText(doc, R"(<device basenum="99" period1="3000" enableopc="False" enablepollwithoutopc="True">
        <groups><group name="G"/></groups>
        <tags>
          <tag group="G" name="P1" abaktagname="P_VAL_LINE_1" addr="77"/>
          <tag group="G" name="Lost" abaktagname="NO_SUCH" addr="12" size="2" type="4" format="2"/>
        </tags></device>)");
    TAbakDevice device;
    device.Init();
    device.SetName("A1");
    device.LoadSettings(doc.child("device"));
    EXPECT_EQ(device.GetBaseNum(), 42);
    EXPECT_EQ(device.GetPeriod(0), 3000u);
    EXPECT_FALSE(device.FEnableOPC);
    EXPECT_TRUE(device.FEnablePollWithoutOPC);
    // The XML has no such attribute, so the default from the declaration remains.
    EXPECT_EQ(device.FTryDelay, 1000u);
    EXPECT_EQ(device.FindAbakTag("P1")->FAddr, 0);  // the entry wins over the stored address
    TAbakTag* lost = device.FindAbakTag("Lost");
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->GetAbakTagName(), "NO_SUCH");
    EXPECT_FALSE(lost->GetParam());
    EXPECT_EQ(lost->FAddr, 12);
    EXPECT_TRUE(logs.Capture().WaitFor(
        "Тег \"Lost\" не привязан: параметр \"NO_SUCH\" отсутствует в базе параметров версии 42"));
    EXPECT_EQ(device.GetInvisibleTags().GetCount(), 7u);

    TXmlDocument out;
    TXmlNode element = out.append_child("device");
    device.SaveSettings(*CreateXmlNode(element));
    const TXmlNode saved = element.child("tags").find_child_by_attribute("name", "Lost");
    // The unknown name and the stored address 12 both survive a save, so loading against a base
    // without the entry does not lose the configured binding.
    EXPECT_STREQ(saved.attribute("abaktagname").value(), "NO_SUCH");
    EXPECT_EQ(GetAttributeInt(saved, "addr", 0), 12);
    // Hidden tags and read blocks stay out of the file.
    EXPECT_FALSE(element.child("tags").find_child_by_attribute("name", "HOUR"));
    EXPECT_FALSE(element.child("blocks").first_child());

    // A copy binds the same entries and makes its own hidden tags.
    auto copy = device.CloneSelf();
    auto* clone = dynamic_cast<TAbakDevice*>(copy.get());
    ASSERT_TRUE(clone);
    EXPECT_EQ(clone->GetPeriod(0), 3000u);
    // Comparing pointers is right here: tags do not own their entries, so the original and its
    // copy refer to the same object in the base.
    EXPECT_EQ(clone->FindAbakTag("P1")->GetParam(), device.FindAbakTag("P1")->GetParam());
    EXPECT_EQ(clone->GetInvisibleTags().GetCount(), 7u);
    // The copy needs its own clock tags; sharing them would tie its clock to the lifetime and
    // values of the source device.
    EXPECT_NE(clone->FindAbakTag("HOUR"), device.FindAbakTag("HOUR"));
}

TEST_F(AbakDeviceTest, CsvImportBindsNamesAndReportsMissingOrUnknownOnes) {
    TAbakDevice device;
    device.Init();
    device.SetName("A1");
    const std::string file = test::MakeTempDir("abakcsv") + "/tags.csv";
    test::WriteFile(
        file,
        "groups\r\nname;parent\r\nG\r\ntags\r\nname;type;group;desc;access;pollonce;tagname\r\n"
        "P1;4;G;d;FULL;False;\"P_VAL_LINE_2\"\r\nP2;4;G;d;FULL;False;\r\nP3;4;G;d;FULL;False;NO_SUCH\r\n");
    test::TLogCaptureScope logs;
    device.ImportFrom(file);
    EXPECT_TRUE(logs.Capture().WaitFor("Не указан параметр для тега \"P2\""));
    EXPECT_TRUE(logs.Capture().Contains("Отсутствует параметр к которому привязан тег \"P3\""));
    TAbakTag* p1 = device.FindAbakTag("P1");
    ASSERT_TRUE(p1);
    // The CSV row carries no address, so 400 can only come from the P_VAL_LINE_2 entry. It also
    // shows that the quotes around the name were removed before the lookup.
    EXPECT_EQ(p1->FAddr, 400);
    EXPECT_TRUE(p1->GetParam());
    // Rows with an empty or unknown Abak name are reported and dropped, unlike the XML load, which
    // keeps such a tag unbound.
    EXPECT_FALSE(device.FindAbakTag("P2"));
    EXPECT_FALSE(device.FindAbakTag("P3"));
    // The clock survives the import.
    EXPECT_EQ(device.GetInvisibleTags().GetCount(), 7u);
    // An import copies tags in, so the device has to find its clock tags again; this calculation
    // runs through those refreshed pointers.
    device.FindAbakTag("YEAR")->SetValue(TVariant(24));
    device.CalculateAbakTime();

    // Export: the Abak tag name closes each row, no Modbus columns, no blocks.
    const std::string out = test::MakeTempDir("abakcsvout") + "/out.csv";
    device.ExportTo(out);
    const std::string text = test::ReadFile(out);
    EXPECT_NE(text.find("name;type;group;desc;access;pollonce;tagname"), std::string::npos);
    // The imported quotes are not written back, and the row ends with a separator after the Abak
    // name.
    EXPECT_NE(text.find("P1;4;G;d;FULL;False;P_VAL_LINE_2;"), std::string::npos) << text;
    EXPECT_EQ(text.find("HOUR"), std::string::npos);
}

TEST_F(AbakDeviceTest, ItemChangesMarkTheBlocksUnlessEverythingIsPolled) {
    TAbakDevice device;
    device.Init();
    TAbakTag* tag = AddTag(device, "P_VAL_LINE_1");
    EXPECT_FALSE(device.GetCalcReadBlocks());
    device.AddItemFromOPC(device.GetEnableTag());  // system tags never rebuild
    EXPECT_FALSE(device.GetCalcReadBlocks());
    device.AddItemFromOPC(tag);
    EXPECT_EQ(tag->FReferences.load(), 1);
    EXPECT_TRUE(device.GetCalcReadBlocks());
    tag->SetVQT(TVariant(1.5f), OPC_QUALITY_GOOD, TDateTime(0));
    // Dropping the last reference stops the polling of this tag, so its GOOD quality must fall to
    // UNCERTAIN: the value is no longer refreshed.
    device.RemoveItemFromOPC(tag);
    EXPECT_EQ(tag->GetQuality(), OPC_QUALITY_UNCERTAIN);
    // A removal with no matching add leaves the count at 0, not -1; a negative count would swallow
    // the next client's add.
    device.RemoveItemFromOPC(tag);
    EXPECT_EQ(tag->FReferences.load(), 0);

    TAbakDevice all;
    all.Init();
    // With this flag set every tag is polled whether or not a client uses it, so adding and
    // removing items changes nothing in the blocks and no rebuild is marked.
    all.FEnablePollWithoutOPC = true;
    TAbakTag* other = AddTag(all, "P_VAL_LINE_1");
    all.AddItemFromOPC(other);
    all.RemoveItemFromOPC(other);
    EXPECT_FALSE(all.GetCalcReadBlocks());
}

}  // namespace
}  // namespace orvik
