// The SPT961 mod. 1M/2M, SPT962, SPT961 and SPT961M models: their catalogues as listed, their
// identity, loading against their catalogue, and one poll of each on the SPbus simulator.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <typeinfo>

#include <pugixml.hpp>

#include "drivers/heat/SPT961.h"
#include "drivers/heat/SPT961M.h"
#include "drivers/heat/SPT961_1M.h"
#include "drivers/heat/SPT962.h"
#include "drivers/heat/testing/SPbusModelsTestSupport.h"
#include "foundation/OPCQuality.h"
#include "tests/support/PtySim.h"
#include "tests/support/SerialDeviceRun.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using test::WaitUntil;

using test::GroupsInOrder;
using test::Indexes;
using test::TGroupCount;

// Both ends are included, so Range(0, 98) gives 99 values and Range(0, 99) gives 100. When from is
// greater than to the result is empty.
std::vector<int> Range(int from, int to) {
    std::vector<int> values;
    for (int i = from; i <= to; ++i) values.push_back(i);
    return values;
}

// Checks the shape of four model catalogues. The groups are compared as a vector, so their order
// counts too: spt961m must list its regulator parameters between the main lines and the pipes.
// Adding a catalogue entry means updating both the total and the matching group here.
TEST(SPTModels, CataloguesCountKindsAndEnds) {
    struct Case {
        const char* model;
        // The totals must equal the sums over groups, whose numbers are parameters, then elements:
        // spt961 has 41 + 11 + 42 = 94 parameters and 832 + 12 + 106 = 950 elements.
        std::size_t params, elements;
        std::vector<TGroupCount> groups;
        const char *first, *last;
        std::vector<TSpChannelKind> kinds;
    };
    const std::vector<TSpChannelKind> fourKinds{{"Системный канал", spSystem, 0},
                                                {"Дополнительные каналы", spAdd, 16},
                                                {"Магистраль", spMain, 6},
                                                {"Трубопровод", spPipe, 12}};
    for (const Case& c : std::vector<Case>{
             {"spt961_1m",
              114,
              1125,
              {{spSystem, 52, 981}, {spAdd, 6, 31}, {spMain, 11, 12}, {spPipe, 45, 101}},
              "003(Спцфк)",
              "181(ДТ2)",
              fourKinds},
             {"spt962",
              111,
              1091,
              {{spSystem, 50, 949}, {spAdd, 6, 31}, {spMain, 11, 12}, {spPipe, 44, 99}},
              "001(ЗащБД)",
              "181(ДТ2)",
              fourKinds},
             {"spt961",
              94,
              950,
              {{spSystem, 41, 832}, {spMain, 11, 12}, {spPipe, 42, 106}},
              "003(Спцфк)",
              "163(Vo)",
              {{"Системный канал", spSystem, 0}, {"Магистраль", spMain, 2}, {"Трубопровод", spPipe, 5}}},
             {"spt961m",
              118,
              1091,
              {{spSystem, 54, 942}, {spAdd, 3, 24}, {spMain, 11, 12}, {spReg, 10, 25}, {spPipe, 40, 88}},
              "003(Спцфк)",
              "181(ДТ2)",
              {{"Системный канал", spSystem, 0},
               {"Дополнительные каналы", spAdd, 13},
               {"Магистраль", spMain, 3},
               {"Регулятор", spReg, 4},
               {"Трубопровод", spPipe, 6}}},
         }) {
        SCOPED_TRACE(c.model);
        const auto catalogue = TSpBusCatalogue::ForModel(c.model);
        EXPECT_EQ(catalogue->GetParams().size(), c.params);
        EXPECT_EQ(catalogue->GetSubParams().size(), c.elements);
        EXPECT_EQ(GroupsInOrder(*catalogue), c.groups);
        EXPECT_EQ(catalogue->GetParams().front().Name, c.first);
        EXPECT_EQ(catalogue->GetParams().back().Name, c.last);
        const auto& kinds = catalogue->GetChannelsList();
        // Has to be fatal, because the loop below indexes both lists by the same i and could run
        // past the end of the shorter one.
        ASSERT_EQ(kinds.size(), c.kinds.size());
        for (std::size_t i = 0; i < kinds.size(); ++i) {
            EXPECT_EQ(kinds[i].Name, c.kinds[i].Name) << i;
            EXPECT_EQ(kinds[i].Type, c.kinds[i].Type) << i;
            // The count is read through GetChannelsCount, so this checks the lookup by kind; the
            // Count field stored in the list entry is not compared.
            EXPECT_EQ(catalogue->GetChannelsCount(kinds[i].Type), c.kinds[i].Count) << i;
        }
        // Every element follows a whole parameter of the same number and kind.
        for (const TSpBusParam& e : catalogue->GetSubParams()) {
            const TSpBusParam* whole = catalogue->FindParam(e.Param);
            ASSERT_NE(whole, nullptr) << e.Name;
            EXPECT_EQ(whole->ChannelType, e.ChannelType) << e.Name;
        }
    }
}

// Spot-checks single entries field by field. An element's type and read-only flag can differ from
// its parent's: in spt961_1m parameter 54 is read-only text, while its element 2 is an integer
// that is not read-only.
TEST(SPTModels, EntriesAsListed) {
    struct Case {
        const char* model;
        // Index -1 asks for the whole parameter; 0 and above ask for an element.
        int param, index;
        std::string name;
        TVarType type;
        bool readOnly;
        TSpChannelType kind;
        std::string description;  // empty: not checked
    };
    // Lookups go by index, not by the number printed in a name, and the two can differ. Index 3 of
    // parameter 115 is shown as 115н01(Огр3) in spt961_1m and as 115н02(Огр3) in spt961m, where
    // index 2 also prints 115н02.
    for (const Case& c : std::vector<Case>{
             // Parameters 49 to 51 all show one name; list parameters take the text type here.
             {"spt961_1m", 49, -1, "049(СкД)", varOleStr, false, spSystem, "Список параметров СкД"},
             {"spt961_1m", 50, -1, "049(СкД)", varOleStr, false, spSystem, ""},
             {"spt961_1m", 51, -1, "049(СкД)", varOleStr, false, spSystem, ""},
             {"spt961_1m", 51, 98, "051нн98", varOleStr, false, spSystem,
              "Список параметров СкД, элемент 98"},
             {"spt961_1m", 41, -1, "041", varOleStr, false, spSystem,
              "Описание 1-й уставки по измеряемым параметрам системного канала"},
             {"spt961_1m", 44, 2, "044н02(У4)", varDouble, false, spSystem, "Значение уставки"},
             {"spt961_1m", 5, 15, "005н15", varOleStr, false, spSystem,
              "Список команд для обеспечения передачи данных GSM-модемом по технологии GPRS 15"},
             {"spt961_1m", 54, -1, "054", varOleStr, true, spSystem, "Параметр состояния"},
             {"spt961_1m", 54, 2, "054н02(ВыхК)", varInteger, false, spSystem, ""},
             {"spt961_1m", 99, -1, "099", varOleStr, true, spSystem, ""},
             {"spt961_1m", 99, 2, "099н02(ИМ)", varOleStr, true, spSystem, ""},
             {"spt961_1m", 126, 0, "126н00(НзД1)", varInteger, false, spPipe, ""},
             {"spt961_1m", 126, 1, "126н01(НзД2)", varInteger, false, spPipe, ""},
             {"spt961_1m", 161, -1, "161(Ws)", varDouble, true, spPipe, ""},
             {"spt961_1m", 115, 3, "115н01(Огр3)", varDouble, false, spPipe, ""},
             {"spt961_1m", 125, 1, "125н00(T2)", varDouble, false, spPipe, ""},
             {"spt961_1m", 140, 2, "140н01(У10)", varDouble, false, spPipe, ""},
             {"spt961_1m", 350, -1, "350(dG)", varDouble, true, spMain, ""},
             {"spt962", 1, -1, "001(ЗащБД)", varOleStr, false, spSystem,
              "Пароль для защиты настроечных параметров"},
             {"spt962", 350, -1, "350(G)", varDouble, true, spMain, ""},
             {"spt962", 351, -1, "351(w)", varDouble, true, spMain, ""},
             {"spt962", 360, -1, "360(M)", varDouble, true, spMain, ""},
             {"spt962", 361, -1, "361(W)", varDouble, true, spMain, ""},
             {"spt962", 51, -1, "051(СпР)", varOleStr, false, spSystem, "Список рассылки"},
             {"spt962", 50, -1, "049(СкД)", varOleStr, false, spSystem, ""},
             // The printed prefix of 45 to 48 carries the list's number before the index.
             {"spt962", 45, 5, "045нн05", varOleStr, false, spSystem, "Список параметров Сп, элемент 15"},
             {"spt962", 99, 2, "099н02(ИМ)", varOleStr, true, spSystem, ""},
             {"spt961", 40, -1, "040(TхвК)", varDouble, false, spSystem,
              "Константное (договорное) значение температуры холодной воды"},
             {"spt961", 44, 0, "044н00(Nk00)", varInteger, false, spSystem,
              "Номер цепи, соответствующей первому датчику расхода  по 1 трубопроводу с выходным сигналом "
              "силы "
              "тока"},
             {"spt961", 44, 13, "044н13(Nk13)", varInteger, false, spSystem,
              "Элемент зарезервирован для дальнейшего использования"},
             {"spt961", 48, 99, "048нн99", varOleStr, false, spSystem, "Список Ск2, элемент 99"},
             {"spt961", 50, -1, "050(Ст2)", varOleStr, false, spSystem, "Список Ст2"},
             {"spt961", 54, -1, "054", varOleStr, true, spSystem, ""},
             {"spt961", 54, 4, "054н04(Зщ1)", varOleStr, false, spSystem, ""},
             {"spt961", 131, 2, "131н01(У2dР/У2Qo/У2гg)", varDouble, false, spPipe,
              "Значение уставки по измеряемому расходу или перепаду давления"},
             {"spt961", 316, 0, "316н00(У2вкdG)", varOleStr, false, spMain, ""},
             {"spt961", 159, -1, "159(Qo)", varDouble, true, spPipe, ""},
             {"spt961m", 115, 2, "115н02(Огр2)", varDouble, false, spPipe, ""},
             {"spt961m", 115, 3, "115н02(Огр3)", varDouble, false, spPipe, ""},
             {"spt961m", 515, 4, "515н04(Кпк)", varDouble, false, spReg, ""},
             {"spt961m", 520, 1, "520н01(РУ)", varInteger, false, spReg, ""},
             {"spt961m", 521, -1, "521(T3)", varDouble, false, spReg, ""},
             {"spt961m", 524, -1, "524(tвф)", varDouble, false, spReg,
              "Фактическая длительность воздействия на исполнительный механизм с учетом знака воздействия"},
             {"spt961m", 51, -1, "051(Ср2)", varOleStr, false, spSystem, "Список параметров Ср2"},
             {"spt961m", 312, 2, "312н02(У2)", varDouble, false, spMain, "Значение уставки"},
             {"spt961m", 137, 2, "137н01(У7)", varDouble, false, spPipe, ""},
         }) {
        SCOPED_TRACE(std::string(c.model) + " " + std::to_string(c.param) + "/" + std::to_string(c.index));
        const auto catalogue = TSpBusCatalogue::ForModel(c.model);
        const TSpBusParam* entry =
            c.index == -1 ? catalogue->FindParam(c.param) : catalogue->FindSubParam(c.param, c.index);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->Name, c.name);
        EXPECT_EQ(entry->vType, c.type);
        EXPECT_EQ(entry->ReadOnly, c.readOnly);
        EXPECT_EQ(entry->ChannelType, c.kind);
        if (!c.description.empty()) {
            EXPECT_EQ(entry->Description, c.description);
        }
    }
}

// Compares complete index lists, so an extra element fails as surely as a lost one. Gaps are part
// of the expectation: parameter 54 of spt961 jumps from 0 to 4.
TEST(SPTModels, ElementIndexesAndAbsentEntries) {
    struct Case {
        const char* model;
        int param;
        std::vector<int> indexes;
    };
    // Not const because the loops below append to it: 14 rows here, 3 models times 4 + 7
    // parameters, and 7 more for spt961, 54 in all. The empty list for parameter 5 of spt962
    // stands for a number the catalogue does not hold.
    std::vector<Case> cases{
        {"spt961_1m", 126, {0, 1}},
        {"spt961_1m", 149, Range(0, 7)},
        {"spt961_1m", 54, Range(0, 6)},
        {"spt962", 51, Range(0, 98)},
        {"spt962", 5, {}},
        {"spt961", 13, Range(0, 72)},
        {"spt961", 44, Range(0, 34)},
        {"spt961", 36, {0, 1, 3, 4, 5, 6}},
        {"spt961", 110, {0, 1, 3, 4, 5, 6, 7, 8}},
        {"spt961", 111, {0, 1, 3, 4, 5, 6}},
        {"spt961", 113, {0, 1, 3, 4, 5, 6}},
        {"spt961", 54, {0, 4, 5, 6}},
        {"spt961m", 515, {0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11}},
        {"spt961m", 115, {0, 1, 2, 3}},
    };
    // The spt961 stays out of this loop because its lists 45 to 51 run one index further and its
    // parameter 44 holds 35 elements, 0 to 34, instead of three.
    for (const char* model : {"spt961_1m", "spt962", "spt961m"}) {
        for (int param = 41; param <= 44; ++param) cases.push_back({model, param, {0, 1, 2}});
        for (int param = 45; param <= 51; ++param) cases.push_back({model, param, Range(0, 98)});
    }
    for (int param = 45; param <= 51; ++param) cases.push_back({"spt961", param, Range(0, 99)});
    for (const Case& c : cases)
        EXPECT_EQ(Indexes(*TSpBusCatalogue::ForModel(c.model), c.param), c.indexes)
            << c.model << " " << c.param;

    // Absence depends on the model: 126 is not in spt962, although spt961_1m has it with two
    // elements. The -2 row shows that a negative number is simply not found.
    for (const auto& [model, param] : std::vector<std::pair<const char*, int>>{
             {"spt962", 126}, {"spt962", 5}, {"spt962", 6}, {"spt962", 7}, {"spt961", 32}, {"spt961_1m", -2}})
        EXPECT_EQ(TSpBusCatalogue::ForModel(model)->FindParam(param), nullptr) << model << " " << param;
    EXPECT_TRUE(TSpBusCatalogue::ForModel("spt961")->GetParamsList(spAdd).empty());
    EXPECT_EQ(TSpBusCatalogue::ForModel("spt962")->GetParamsList(spMain).size(), 11u);
}

// Checks a newly built device against its model. The typeString is the catalogue key and text the
// display string; the two are spelled differently, as in spt961 and СПТ 961.
template <typename TDev>
void ExpectModel(TDeviceType type, const char* typeString, const char* text) {
    SCOPED_TRACE(text);
    TDev device;
    device.Init();
    EXPECT_EQ(device.GetDeviceType(), type);
    // Compares addresses, not contents: the device has to refer to the very object ForModel
    // returns, so an equal copy would fail.
    EXPECT_EQ(&device.GetCatalogue(), TSpBusCatalogue::ForModel(typeString).get());
    std::string shown;
    device.GetDeviceTypeString(shown);
    EXPECT_EQ(shown, text);
    const auto copy = device.CloneSelf();
    // Applied to the dereferenced pointer, typeid gives the dynamic type, as the class has virtual
    // methods. A clone built as TSpBusDevice would fail here even though it fits the returned
    // pointer.
    EXPECT_EQ(typeid(*copy), typeid(TDev));
}

TEST(SPTModels, DevicesNameTheirTypeAndCloneThemselves) {
    ExpectModel<TSPT961_1M>(dtSPT961_1M, "spt961_1m", "СПТ961, мод 1М/2М");
    ExpectModel<TSPT962>(dtSPT962, "spt962", "СПТ962");
    ExpectModel<TSPT961>(dtSPT961, "spt961", "СПТ 961");
    ExpectModel<TSPT961M>(dtSPT961M, "spt961m", "СПТ 961М");
}

// Returns the names of the tags a device kept after loading, in list order. A parse failure is
// recorded with EXPECT because the ASSERT macros need a void function, so the load is still
// attempted.
template <typename TDev>
std::vector<std::string> LoadedTags(const char* xml) {
    pugi::xml_document doc;
    EXPECT_TRUE(doc.load_string(xml));
    TDev device;
    device.Init();
    device.LoadSettings(doc.child("device"));
    std::vector<std::string> names;
    for (std::size_t i = 0; i < device.GetTags().GetCount(); ++i)
        names.push_back(device.GetTags().GetItem(static_cast<long>(i))->GetName());
    return names;
}

// Loads the same two tags into two models. Parameter 104 is kept by both, which shows that
// dropping a tag does not stop the load: with the SPT961 the first tag goes and the second still
// arrives.
TEST(SPTModels, TagsOutsideTheModelsCatalogueAreDroppedAtLoad) {
    // Parameter 32 lives on the additional channels, which the SPT961 does not have.
    constexpr const char* xml = R"(<device name="spt" id="3">
        <groups><group name="G"/></groups>
        <tags>
          <tag name="i" type="5" group="G" channel="1" param="32" pindex="1"/>
          <tag name="p" type="5" group="G" channel="1" param="104" pindex="-1"/>
        </tags></device>)";
    EXPECT_EQ(LoadedTags<TSPT961>(xml), std::vector<std::string>{"p"});
    // The extra parentheses keep the comma between the names from splitting the macro's arguments;
    // the line above has one name and needs none.
    EXPECT_EQ(LoadedTags<TSPT961_1M>(xml), (std::vector<std::string>{"i", "p"}));
}

class SPTModelsRun : public test::TSpBusModelRun {
protected:
    // Passes only the common name to the base fixture; StartOn, Device and Channel used below are
    // inherited from it.
    SPTModelsRun() : TSpBusModelRun("СПТ") {}
};

// Each row starts a simulator on a pseudo-terminal, then the device on the simulator's path, waits
// for a good value and compares the traffic. The simulator has to come first, since the device
// needs its path.
TEST_F(SPTModelsRun, OnePollPerModel) {
    using TStart = TSpBusDevice& (SPTModelsRun::*)(const std::string&, const TTagSpec&);
    // The pointer to a StartOn instance lets one loop drive four device classes. A row must agree
    // with itself: tag 161(Ws) on channel 2 goes with the simulator value 2,161=7.25 and the
    // expected 7.25.
    struct Case {
        TStart start;
        TTagSpec tag;
        const char* value;  // the simulator's
        const char *request, *answer;
        double expected;
    };
    std::vector<std::unique_ptr<test::TPtySim>> sims;
    for (const Case& c : std::vector<Case>{
             {&SPTModelsRun::StartOn<TSPT962>,
              {"350(G)", 1, 350, -1},
              "1,350=12.5",
              "10 01 10 1F 1D 10 02 09 31 09 33 35 30 0C 10 03 F4 AD",
              "10 01 10 1F 03 10 02 09 31 09 33 35 30 0C 09 31 32 2E 35 0C 10 03 77 A9",
              12.5},
             {&SPTModelsRun::StartOn<TSPT961M>,
              {"521(T3)", 1, 521, -1},
              "1,521=55.5",
              "10 01 10 1F 1D 10 02 09 31 09 35 32 31 0C 10 03 68 2C",
              "10 01 10 1F 03 10 02 09 31 09 35 32 31 0C 09 35 35 2E 35 0C 10 03 33 E8",
              55.5},
             {&SPTModelsRun::StartOn<TSPT961_1M>,
              {"161(Ws)", 2, 161, -1},
              "2,161=7.25",
              "10 01 10 1F 1D 10 02 09 32 09 31 36 31 0C 10 03 2F FE",
              "10 01 10 1F 03 10 02 09 32 09 31 36 31 0C 09 37 2E 32 35 0C 10 03 D4 6C",
              7.25},
             {&SPTModelsRun::StartOn<TSPT961>,
              {"159(Qo)", 1, 159, -1},
              "1,159=3.5",
              "10 01 10 1F 1D 10 02 09 31 09 31 35 39 0C 10 03 8C 9A",
              "10 01 10 1F 03 10 02 09 31 09 31 35 39 0C 09 33 2E 35 0C 10 03 DE 68",
              3.5},
         }) {
        SCOPED_TRACE(c.tag.name);
        // Kept to the end, so that no later simulator reuses a pty name the traffic log has seen.
        sims.push_back(std::make_unique<test::TPtySim>(
            ORVIK_SPBUS_SIM, "spbus-sim", std::vector<std::string>{"--value", c.value, "--seconds", "120"}));
        const test::TPtySim& sim = *sims.back();
        // Without a path there is no line to open, so the test stops and prints what the simulator
        // wrote.
        ASSERT_FALSE(sim.Path().empty()) << sim.Output();
        TSpBusDevice& device = (this->*c.start)(sim.Path(), c.tag);
        TTag* tag = Tag(device, c.tag.name);
        ASSERT_NE(tag, nullptr);
        // Waits for good quality before reading the value, up to 60 seconds, half the 120 given to
        // the simulator. A timeout is not fatal, so the traffic checks still run and the row is
        // still taken down.
        EXPECT_TRUE(WaitUntil([&] { return tag->GetQuality() == OPC_QUALITY_GOOD; }, 60s)) << sim.Output();
        EXPECT_DOUBLE_EQ(tag->GetValue().AsDouble(), c.expected);
        // Only the first request is compared, as a complete entry with path and byte count. The 18
        // fits all four rows; a row with a longer request would need its own count.
        EXPECT_EQ(FirstSend(sim.Path()), sim.Path() + ";SEND;18;" + c.request);
        // A search rather than an equality, because further polls may have added more to the
        // received text by now.
        EXPECT_NE(Received(sim.Path()).find(c.answer), std::string::npos) << Received(sim.Path());
        // Called by hand so that the next row starts without the last device and channel. The test
        // framework calls TearDown again after the body, so it must cope with both being already
        // reset.
        TearDown();
        Device.reset();
        Channel.reset();
    }
}

}  // namespace
}  // namespace orvik
