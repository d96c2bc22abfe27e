// The Abak+ parameter base: the reader's address, type, name and option rules on a small fixture,
// the encodings, load failures, the folder scan and the compiled-in default base.
#include "drivers/heat/XParams.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "drivers/heat/testing/XParamsTestSupport.h"
#include "foundation/AuxilFunctions.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

namespace orvik {
namespace {

using test::TXParamsScope;

// Subgroup bases relative, absolute, missing and not a number; a type block shared by two groups;
// prefix and object number; both option sources.
constexpr const char* FixtureBase = R"(<?xml version="1.0" encoding="UTF-8"?>
<root version="7"><device caption="Контроллер">
 <shared><msubgroup caption="Общее" regsubbase="+0">
   <param tag="V"><address>++1</address><type>ulong</type></param>
 </msubgroup></shared>
 <modes><options><option caption="Выкл" value="0"/><option caption="Вкл" value="1"/></options></modes>
 <mgroup caption="Группа" regbase="801">
   <msubgroup caption="Подгруппа" regsubbase="+20">
     <param tag="A1" readonly=""><pName>Первый</pName><address>++5</address><type>Float</type><point>2</point></param>
     <param tag="A2"><type>float</type><address>+5</address></param>
     <param tag="A3" optypebase="modes"><address>17</address><type>int</type></param>
     <param tag="A4"><address>++0</address><type>bmask</type><point>64</point>
       <options><option caption="Нет" value="0"/><option caption="Да" value="1"/></options></param>
   </msubgroup>
   <msubgroup caption="Абсолютная" regsubbase="50"><param tag="B1"><address>++1</address></param></msubgroup>
   <msubgroup caption="Без базы"><param tag="B2"><address>++3</address></param></msubgroup>
 </mgroup>
 <mgroup regbase="100" objnum="3" tagprefx="K_">
   <msubgroup regsubbase="abc"><param tag="TAG"><address>++0</address><type>double</type></param></msubgroup>
 </mgroup>
 <mgroup regbase="1" objnum="1" typebase="shared"/>
 <mgroup regbase="401" objnum="2" typebase="shared"/>
</device></root>
)";

class XParamsTest : public ::testing::Test {
protected:
    TXParamsScope Scope;
    // Returns the full path so that a test can load the file directly. Files named by version can
    // also be found through the folder, which Scope supplies.
    std::string Write(const std::string& name, const std::string& text) {
        const std::string file = Scope.Folder() + "/" + name;
        test::WriteFile(file, text);
        return file;
    }
};

// An address starting with "++" is added to both bases, one with "+" to the main group's base
// alone, and a bare number stands as it is. In the fixture "++5" gives 801 + 20 + 5 = 826, "+5"
// gives 806 and "17" stays 17. A subgroup base without a plus replaces the main one: 50 + 1 = 51.
TEST_F(XParamsTest, ReaderResolvesAddressesTypesNamesAndOptions) {
    TXParams* base = LoadXParams(Write("xparams_7.xml", FixtureBase));
    ASSERT_TRUE(base);
    EXPECT_EQ(base->GetVersion(), 7);
    // Only the four mgroup elements count as groups. The shared and modes blocks are sources that
    // groups and entries refer to by name.
    EXPECT_EQ(base->GetGroups().GetCount(), 4u);

    struct Case {
        const char* tag;
        std::uint16_t address, type;
        bool readOnly;
    };
    for (const Case& c : std::vector<Case>{
             {"A1", 826, 18, true},       // "++5" on subgroup "+20" of 801; "Float" is no float
             {"A2", 806, 4, false},       // "+5" on the main group's base
             {"A3", 17, 18, false},       // absolute
             {"A4", 821, 11, false},      // "bmask"
             {"B1", 51, 18, false},       // absolute subgroup base
             {"B2", 3, 18, false},        // no subgroup base
             {"K_TAG_3", 100, 5, false},  // prefix and object number; a base that is no number
             {"V_1", 2, 19, false},       // one type block, two groups
             {"V_2", 402, 19, false},
         }) {
        SCOPED_TRACE(c.tag);
        // Entries are looked up by their finished name: the group's prefix, the tag, then an
        // underscore and the object number. That is why the plain "TAG" is not found below, and
        // why the shared block can appear twice, as V_1 and V_2, without a clash.
        const TXParam* p = base->GetParam(c.tag);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->GetAddress(), c.address);
        EXPECT_EQ(p->GetParamType(), c.type);
        // The attribute's presence decides: readonly="" on A1 is enough to make the entry
        // read-only.
        EXPECT_EQ(p->GetReadOnly(), c.readOnly);
    }
    EXPECT_FALSE(base->GetParam("TAG"));
    EXPECT_FALSE(base->GetParam("a1"));  // names are case-sensitive
    const TXParam* a1 = base->GetParam("A1");
    EXPECT_EQ(a1->GetName(), "Первый");
    EXPECT_EQ(a1->GetPoint(), 2);
    EXPECT_EQ(a1->GetParent()->GetCaption(), "Подгруппа");
    EXPECT_EQ(a1->GetParent()->GetParent()->GetCaption(), "Группа");

    const auto& modes = base->GetParam("A3")->GetOptions();
    ASSERT_EQ(modes.size(), 2u);
    EXPECT_EQ(modes[1]->Caption, "Вкл");
    EXPECT_EQ(modes[1]->Value.AsInt64(), 1);
    const auto& own = base->GetParam("A4")->GetOptions();
    ASSERT_EQ(own.size(), 2u);
    // Option values take the type of the entry that uses them. The "1" under the bmask entry
    // becomes a boolean, while the "1" from the modes block, used by an int entry, stays a number.
    EXPECT_EQ(own[1]->Value.Type(), varBoolean);
    EXPECT_TRUE(own[1]->Value.AsBool());
}

TEST_F(XParamsTest, Windows1251AndUtf8CopiesReadTheSameTexts) {
    std::string body = FixtureBase;
    // Removes the XML declaration, so the undeclared copy gives no hint of its encoding; the
    // reader has to work out from the bytes that the text is not UTF-8.
    body.erase(0, body.find("<root"));
    const std::string declared = "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\n" + Utf8ToAnsi(body);
    const std::string undeclared = Utf8ToAnsi(body);
    XParamsList().Clear();
    TXParams* utf8 = LoadXParams(Write("u.xml", FixtureBase));
    ASSERT_TRUE(utf8);
    // All three copies say version 7, and utf8 is still read after the others are loaded, so
    // loading a version again must leave the earlier base intact.
    for (const std::string& text : {declared, undeclared}) {
        TXParams* other = LoadXParams(Write("w.xml", text));
        ASSERT_TRUE(other);
        EXPECT_EQ(other->GetParam("A1")->GetName(), utf8->GetParam("A1")->GetName());
        EXPECT_EQ(other->GetGroups().GetItem(0)->GetCaption(), "Группа");
        EXPECT_EQ(other->GetParam("A3")->GetOptions()[0]->Caption, "Выкл");
    }
}

TEST_F(XParamsTest, FailuresAndRepeatedVersions) {
    test::TLogCaptureScope logs;
    // An option value that does not convert to the entry's type: logged, no base.
    std::string bad = FixtureBase;
    // The search text includes the closing param tag, so it hits the options of A4 and not the
    // modes block. The nine characters value="1" are replaced, and "x" cannot become the boolean
    // that a bmask entry needs.
    bad.replace(bad.find("value=\"1\"/></options></param>"), 9, "value=\"x\"");
    const std::size_t before = XParamsList().GetCount();
    EXPECT_FALSE(LoadXParams(Write("xparams_8.xml", bad)));
    // A base that fails halfway must not be left in the list, where a later lookup by version
    // could find it.
    EXPECT_EQ(XParamsList().GetCount(), before);
    EXPECT_TRUE(logs.Capture().WaitFor("Ошибка при загрузке базы параметров ИВК Абак+: "));

    // No "device": an empty base of version 0, still listed.
    TXParams* empty = LoadXParams(Write("xparams_9.xml", "<root version=\"9\"><other/></root>"));
    ASSERT_TRUE(empty);
    // The root element says 9, but without a device element its version is not taken over.
    EXPECT_EQ(empty->GetVersion(), 0);
    EXPECT_EQ(empty->GetGroups().GetCount(), 0u);

    // A missing file: nothing, and no line.
    EXPECT_FALSE(LoadXParams(Scope.Folder() + "/none.xml"));

    // A version asked twice is read once.
    Write("xparams_7.xml", FixtureBase);
    TXParams* first = LoadXParamsByVersion(7);
    ASSERT_TRUE(first);
    // The same pointer and a single loading line in the log together show that the second call was
    // answered from the list.
    EXPECT_EQ(LoadXParamsByVersion(7), first);
    const std::string loading =
        "Загрузка базы данных параметров ИВК Абак+: " + Scope.Folder() + "/xparams_7.xml";
    EXPECT_TRUE(logs.Capture().WaitFor(loading));
    EXPECT_EQ(logs.Capture().CountLine(loading), 1u);
    EXPECT_FALSE(logs.Capture().Contains(Scope.Folder() + "/none.xml"));
}

TEST_F(XParamsTest, FolderScanListsVersionsNewestFirst) {
    for (const char* name : {"xparams_42.xml", "xparams_45.xml", "xparams_new.xml", "base7.xml",
                             "xparams_70000.xml", "xparams_46.txt"})
        Write(name, FixtureBase);
    std::filesystem::create_directory(Scope.Folder() + "/dir9.xml");
    LoadBasesList(true);
    EXPECT_EQ(XParamsList().GetVersions(), (std::vector<std::uint16_t>{45, 42, 7}));
    TXParams* last = GetLastXParams();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->GetPath(), Scope.Folder() + "/xparams_45.xml");

    std::uint16_t version = 0;
    // The limits of a 16-bit version: 65535 is accepted and 65536 is refused, not wrapped round to
    // 0.
    EXPECT_TRUE(XParamsVersionFromName("a65535.xml", version));
    EXPECT_EQ(version, 65535);
    EXPECT_FALSE(XParamsVersionFromName("a65536.xml", version));
    EXPECT_EQ(XParamsFileName("/d/xparams", 42), "/d/xparams/xparams_42.xml");
}

TEST_F(XParamsTest, DefaultBaseIsWrittenOnceAndHoldsTheLinesAndTheClock) {
    // Takes away the folder itself, so CheckXParams has to create it as well as the file.
    std::filesystem::remove_all(Scope.Folder());
    test::TLogCaptureScope logs;
    TXParams* base = CheckXParams();
    ASSERT_TRUE(base);
    EXPECT_EQ(base->GetVersion(), 42);
    EXPECT_TRUE(std::filesystem::is_regular_file(Scope.Folder() + "/xparams_42.xml"));
    EXPECT_TRUE(logs.Capture().WaitFor("Проверка наличия файла xparams"));
    EXPECT_TRUE(logs.Capture().Has("Cоздание директории - \"" + Scope.Folder() + "\""));

    // Twelve lines 400 registers apart, the controller settings and the archive window.
    EXPECT_EQ(base->GetGroups().GetCount(), 14u);
    EXPECT_EQ(base->GetGroups().GetItem(0)->GetRegbase(), 1);
    // Line n starts at 1 + (n - 1) * 400, so the twelfth, at index 11, starts at 4401.
    EXPECT_EQ(base->GetGroups().GetItem(11)->GetRegbase(), 4401);
    EXPECT_EQ(base->GetGroups().GetItem(13)->GetRegbase(), 10801);
    const TXParam* p1 = base->GetParam("P_VAL_LINE_1");
    ASSERT_TRUE(p1);
    EXPECT_EQ(p1->GetAddress(), 1);
    EXPECT_EQ(p1->GetParamType(), 4);
    EXPECT_EQ(p1->GetPoint(), 6);
    EXPECT_EQ(base->GetParam("P_VAL_LINE_2")->GetAddress(), 401);
    EXPECT_EQ(base->GetParam("P_VAL_LINE_12")->GetAddress(), 4401);
    // The order is part of the check: the names must lie in consecutive registers, from
    // CONTRACTHOUR at 10631 to DAY at 10637.
    const char* clock[] = {"CONTRACTHOUR", "HOUR", "MINUTE", "SECOND", "YEAR", "MONTH", "DAY"};
    for (int i = 0; i < 7; ++i) {
        const TXParam* p = base->GetParam(clock[i]);
        ASSERT_TRUE(p) << clock[i];
        EXPECT_EQ(p->GetAddress(), 10631 + i);
        EXPECT_EQ(p->GetParamType(), 18);
    }
    // The archive window starts at 10801, so these three entries sit at offsets 0, 9 and 96 within
    // it.
    EXPECT_EQ(base->GetParam("ARCH_DAY")->GetAddress(), 10801);
    EXPECT_EQ(base->GetParam("ARCH_READFLAG")->GetAddress(), 10810);
    EXPECT_EQ(base->GetParam("ARCH_PARAMS_21")->GetAddress(), 10897);

    // Newer bases on disk win; the written file is not written again.
    test::WriteFile(Scope.Folder() + "/xparams_45.xml", FixtureBase);
    // Empties the list so that the next check has to go back to the folder. Pointers obtained from
    // the earlier base, such as p1, are not used after this.
    XParamsList().Clear();
    EXPECT_EQ(CheckXParams()->GetPath(), Scope.Folder() + "/xparams_45.xml");
}

}  // namespace
}  // namespace orvik
