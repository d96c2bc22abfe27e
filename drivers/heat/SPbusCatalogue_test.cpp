/*
 * Checks catalogue reading against two embedded catalogues and against small texts written in the
 * tests. The first three tests load spt961_1 through ForModel and compare counts, chosen entries
 * and picker lists. The last two call Parse directly to cover runs, lookup order, includes and the
 * error messages for malformed lines. The expected counts and names mirror the embedded data, so
 * an edit to that data has to be followed here.
 */
#include "drivers/heat/SPbusCatalogue.h"

#include <gtest/gtest.h>

#include <map>

#include "foundation/Exceptions.h"

namespace orvik {
namespace {

TEST(SPbusCatalogue, SPT961ModelCountsKindsAndEnds) {
    const auto catalogue = TSpBusCatalogue::ForModel("spt961_1");
    // Compares the pointers, not the contents: a second parse would give an equal table but fail
    // here.
    EXPECT_EQ(catalogue, TSpBusCatalogue::ForModel("spt961_1"));  // read once, shared
    EXPECT_EQ(catalogue->GetParams().size(), 111u);
    EXPECT_EQ(catalogue->GetSubParams().size(), 917u);
    // Per kind, the number of whole parameters and of array elements. The pairs add up to the
    // totals above: 51 + 6 + 11 + 43 = 111 and 783 + 31 + 12 + 91 = 917.
    std::map<TSpChannelType, std::pair<int, int>> perKind;
    for (const auto& p : catalogue->GetParams()) ++perKind[p.ChannelType].first;
    for (const auto& p : catalogue->GetSubParams()) ++perKind[p.ChannelType].second;
    EXPECT_EQ(perKind[spSystem], std::make_pair(51, 783));
    EXPECT_EQ(perKind[spAdd], std::make_pair(6, 31));
    EXPECT_EQ(perKind[spMain], std::make_pair(11, 12));
    EXPECT_EQ(perKind[spPipe], std::make_pair(43, 91));

    const TSpBusParam& first = catalogue->GetParams().front();
    EXPECT_EQ(first.Name, "0-2 serial");
    // Parameter numbers may be negative, so -2 here is a real number and no marker; only
    // ParamIndex uses -1 as one.
    EXPECT_EQ(first.Param, -2);
    EXPECT_TRUE(first.ReadOnly);
    EXPECT_EQ(first.Description, "Заводской номер прибора");
    EXPECT_EQ(catalogue->GetParams().back().Name, "181(ДТ2)");

    const auto& kinds = catalogue->GetChannelsList();
    ASSERT_EQ(kinds.size(), 4u);
    EXPECT_EQ(kinds[1].Name, "Дополнительный канал");
    EXPECT_EQ(kinds[3].Type, spPipe);
    for (const auto& [type, count] : std::vector<std::pair<TSpChannelType, int>>{
             {spSystem, 0}, {spAdd, 16}, {spMain, 6}, {spPipe, 12}, {spReg, 0}})
        EXPECT_EQ(catalogue->GetChannelsCount(type), count) << int(type);
}

TEST(SPbusCatalogue, EntriesAsListed) {
    const auto catalogue = TSpBusCatalogue::ForModel("spt961_1");
    // An index of -1 picks the whole-parameter table, any other index the element table.
    struct Case {
        int param, index;
        std::string name, description;
        TVarType type;
        bool readOnly;
        TSpChannelType kind;
    };
    // Names are not derived from the index: elements 2 and 3 of parameter 115 share the name
    // "115н01(Огр3)", and element 7 of 125 is called "125н02(mu2)". Trailing spaces in some
    // descriptions belong to the expected text.
    for (const Case& c : std::vector<Case>{
             {8, -1, "008(Устр)", "Параметр 008", varOleStr, false, spSystem},
             {5, 15, "005н15",
              "Список команд для обеспечения передачи данных GSM-модемом по технологии GPRS 15", varOleStr,
              false, spSystem},
             {38, 8, "038н08(Адр8)", "Адрес адаптера 8", varInteger, false, spSystem},
             {41, 0, "041н00(У1вкл)", "Признак назначения первой уставки и номер контролируемого параметра",
              varOleStr, false, spSystem},
             {44, 2, "044н02(У4)", "Значение ширины зоны гистерезиса для уставки", varDouble, false,
              spSystem},
             {48, -1, "048(Сп4)", "Список параметров Сп4", varInteger, false, spSystem},
             {48, 98, "048нн98", "Список параметров Сп4, элемент 98", varOleStr, false, spSystem},
             {49, 0, "049нн00", "Список параметров СкД, элемент 0", varOleStr, false, spSystem},
             {54, 2, "054н02(ВыхК)", "Параметр 054, элемент 02", varInteger, true, spSystem},
             {94, 98, "094нн98", "Список сообщений прибора о текущих НС, элемент 98", varOleStr, true,
              spSystem},
             {99, 2, "099н02(ИМ)", "Идентификатор модуля печатной платы прибора ", varOleStr, false,
              spSystem},
             {32, 0, "032н00(IВКЛ)", "Параметр 032, элемент 00", varOleStr, false, spAdd},
             {32, 5, "032н05(IОТС)", "Параметр 032, элемент 05", varDouble, false, spAdd},
             {311, 1, "311н01(У1г)", "Значение ширины зоны гистерезиса для уставки ", varDouble, false,
              spMain},
             {314, 0, "314н00(У4вкл)", "Признак назначения 4-й уставки и номер контролируемого параметра",
              varOleStr, false, spMain},
             {340, -1, "340(dT)", "Параметр 340", varDouble, true, spMain},
             {104, -1, "104(Pнас)", "Параметр 104", varDouble, false, spPipe},
             {115, 2, "115н01(Огр3)", "Параметр 115, элемент 01", varDouble, false, spPipe},
             {115, 3, "115н01(Огр3)", "Параметр 115, элемент 01", varDouble, false, spPipe},
             {125, 1, "125н00(T2)", "Параметр 125, элемент 00", varDouble, false, spPipe},
             {125, 7, "125н02(mu2)", "Параметр 125, элемент 02", varDouble, false, spPipe},
             {140, 2, "140н01(У10)", "Значение ширины зоны гистерезиса для уставки", varDouble, false,
              spPipe},
             {108, 27, "108н27", "Градуировочная характеристика датчика расхода типа Gilflo, элемент 27",
              varDouble, false, spPipe},
         }) {
        const TSpBusParam* p =
            c.index == -1 ? catalogue->FindParam(c.param) : catalogue->FindSubParam(c.param, c.index);
        // Stops the test before the null pointer would be dereferenced, and names the case that
        // was missing.
        ASSERT_NE(p, nullptr) << c.name;
        EXPECT_EQ(p->Name, c.name);
        EXPECT_EQ(p->Description, c.description) << c.name;
        EXPECT_EQ(p->vType, c.type) << c.name;
        EXPECT_EQ(p->ReadOnly, c.readOnly) << c.name;
        EXPECT_EQ(p->ChannelType, c.kind) << c.name;
    }
}

TEST(SPbusCatalogue, PickerLists) {
    const auto catalogue = TSpBusCatalogue::ForModel("spt961_1");
    const auto list = catalogue->GetSubParamsList(45);
    // Elements 0 to 98, hence 99 items with 98 as the last index.
    ASSERT_EQ(list.size(), 99u);
    EXPECT_EQ(list.front().first, "045нн00 - Список параметров Сп1, элемент 0");
    EXPECT_EQ(list.back().second->ParamIndex, 98);
    EXPECT_TRUE(catalogue->GetParamsList(spReg).empty());
    // Parameter 8 exists as a whole parameter but has no elements, which gives an empty list and
    // no error.
    EXPECT_TRUE(catalogue->GetSubParamsList(8).empty());
    const auto pipes = catalogue->GetParamsList(spPipe);
    // The same 43 pipe parameters as counted in the first test; elements stay out of this list.
    ASSERT_EQ(pipes.size(), 43u);
    EXPECT_EQ(pipes.front().first, "100(Nтруб) - Параметр 100");
}

TEST(SPbusCatalogue, LookupsTakeTheFirstMatchAndBadLinesAreNamed) {
    // Parameter 7 appears twice, and the run makes two elements for each value of k, so both
    // lookups have duplicates to choose from. The second run has its bounds reversed and must add
    // nothing.
    const auto catalogue = TSpBusCatalogue::Parse(
        "# test\n"
        "group|3|5|ro\n"
        "param|7|A|||first\n"
        "param|7|B|8|rw|second\n"
        "run|k|1|2\n"
        "elem|7|k|%.3dн%.2d;n;k|||%s %d;d;k+10\n"
        "elem|7|k|dup|||dup\n"
        "end\n"
        "run|k|3|2\n"
        "elem|7|k|never|||never\n"
        "end\n",
        "test.txt");
    EXPECT_EQ(catalogue->FindParam(7)->Name, "A");
    // For k = 2 the formatted line comes before the "dup" line with the same number and index, so
    // the formatted one is found.
    EXPECT_EQ(catalogue->FindSubParam(7, 2)->Name, "007н02");
    // The argument d is the description of the latest whole parameter, "second" and not "first",
    // and k+10 is 12.
    EXPECT_EQ(catalogue->FindSubParam(7, 2)->Description, "second 12");
    // Two values of k times two lines; the reversed run contributes none.
    EXPECT_EQ(catalogue->GetSubParams().size(), 4u);
    // The second parameter overrides both group defaults: type 8 replaces 5, and rw replaces ro.
    EXPECT_EQ(catalogue->GetParams()[1].vType, varOleStr);
    EXPECT_FALSE(catalogue->GetParams()[1].ReadOnly);
    EXPECT_EQ(catalogue->FindParam(8), nullptr);

    // In turn: an entry before any group, a run without its end, an index that is neither a number
    // nor a counter, an end without a run, and a format argument naming an unknown counter.
    for (const char* text :
         {"param|1|A|||x\n", "group|3|5|ro\nrun|k|1|2\nparam|k|A|||x\n", "group|3|5|ro\nelem|1|x|A|||x\n",
          "group|3|5|ro\nend\n", "group|3|5|ro\nrun|k|1|1\nparam|k|%d;q|||x\nend\n"}) {
        try {
            TSpBusCatalogue::Parse(text, "bad.txt");
            ADD_FAILURE() << text;
        } catch (const Exception& e) {
            // Only the start of the message is compared, up to the word before the line number, so
            // these cases do not pin which line is named.
            EXPECT_NE(std::string(e.what()).find("Каталог \"bad.txt\", строка"), std::string::npos)
                << e.what();
        }
    }
}

// Needs the embedded spg761.txt to keep its section consumer-head with exactly these two
// parameters.
TEST(SPbusCatalogue, IncludedSectionsAreReadInPlace) {
    // The consumer identity and scheme of the gas correctors, taken in by another catalogue.
    const auto catalogue = TSpBusCatalogue::Parse(
        "group|4|5|rw\n"
        "include|spg761.txt|consumer-head\n"
        "param|1|own|||own\n",
        "test.txt");
    // Two parameters from the section and one of the text's own. The order checked below shows
    // that included lines land where the include stands, ahead of the line after it.
    ASSERT_EQ(catalogue->GetParams().size(), 3u);
    EXPECT_EQ(catalogue->GetParams()[0].Name, "300(Потр)");
    EXPECT_EQ(catalogue->GetParams()[1].Name, "301(Схема)");
    EXPECT_EQ(catalogue->GetParams()[2].Name, "own");

    struct Case {
        const char *text, *where;
    };
    for (const Case& c : std::vector<Case>{
             {"include|nofile.txt|a\n", "Каталог \"bad.txt\", строка 1: нет файла"},
             {"include|spg761.txt|nosection\n", "Каталог \"bad.txt\", строка 1: нет раздела \"nosection\""},
             {"include|spg761.txt\n", "Каталог \"bad.txt\", строка 1: include"},
         }) {
        try {
            TSpBusCatalogue::Parse(c.text, "bad.txt");
            ADD_FAILURE() << c.text;
        } catch (const Exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.where), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace orvik
