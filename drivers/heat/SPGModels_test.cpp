// The SPG761, SPG762 and SPG763 gas correctors and their modifications 1 and 2: their catalogues as
// listed, their identity, the access their tags take, and a poll and a write on the SPbus simulator.
#include <gtest/gtest.h>

#include <chrono>
#include <typeinfo>

#include <pugixml.hpp>

#include "core/Config.h"
#include "drivers/heat/SPG76x.h"
#include "drivers/heat/testing/SPbusModelsTestSupport.h"
#include "foundation/OPCQuality.h"
#include "tests/support/DeviceWrite.h"
#include "tests/support/PtySim.h"
#include "tests/support/SerialDeviceRun.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using test::WaitUntil;

using test::GroupsInOrder;
using test::Indexes;
using test::TGroupCount;

// The order matters as well as the content, because the catalogue's list is compared with this one
// position by position. The system channel is listed with a count of 0.
const std::vector<TSpChannelKind> kBaseKinds{
    {"Системный канал", spSystem, 0}, {"Потребитель", spConsumer, 2}, {"Трубопровод", spPipe, 3}};
// The modifications add a kind between the system channel and the consumers, and raise the
// consumers from 2 to 6 and the pipes from 3 to 12.
const std::vector<TSpChannelKind> kModKinds{{"Системный канал", spSystem, 0},
                                            {"Дополнительный канал", spAdd, 16},
                                            {"Потребитель", spConsumer, 6},
                                            {"Трубопровод", spPipe, 12}};

// Checks the size and shape of the six catalogues, so that an entry lost, added or moved to
// another channel kind shows up even if no other test names it.
TEST(SPGModels, CataloguesCountKindsAndEnds) {
    struct Case {
        const char* model;
        // These totals must equal the sums over the groups below. For spg761 the parameters are 39
        // + 8 + 57 = 104 and the elements 831 + 0 + 170 = 1001, so a changed catalogue needs both
        // places updated.
        std::size_t params, elements;
        std::vector<TGroupCount> groups;
        const char* last;
        // A reference, so a row must name a vector that outlives the list, as the two constants
        // above do.
        const std::vector<TSpChannelKind>& kinds;
    };
    for (const Case& c : std::vector<Case>{
             {"spg761",
              104,
              1001,
              {{spSystem, 39, 831}, {spConsumer, 8, 0}, {spPipe, 57, 170}},
              "168(Tв)",
              kBaseKinds},
             {"spg761_1",
              111,
              941,
              {{spSystem, 44, 783}, {spAdd, 6, 31}, {spConsumer, 12, 12}, {spPipe, 49, 115}},
              "181(Тд2)",
              kModKinds},
             {"spg762",
              101,
              997,
              {{spSystem, 40, 832}, {spConsumer, 9, 8}, {spPipe, 52, 157}},
              "168(Tв)",
              kBaseKinds},
             {"spg762_1",
              107,
              939,
              {{spSystem, 44, 783}, {spAdd, 6, 31}, {spConsumer, 10, 12}, {spPipe, 47, 113}},
              "181(Тд2/Рд2/dРд2)",
              kModKinds},
             {"spg763",
              102,
              968,
              {{spSystem, 39, 827}, {spConsumer, 8, 0}, {spPipe, 55, 141}},
              "168(Tв)",
              kBaseKinds},
             {"spg763_1",
              111,
              952,
              {{spSystem, 44, 783}, {spAdd, 6, 31}, {spConsumer, 12, 12}, {spPipe, 49, 126}},
              "181(Тд2)",
              kModKinds},
         }) {
        SCOPED_TRACE(c.model);
        const auto catalogue = TSpBusCatalogue::ForModel(c.model);
        EXPECT_EQ(catalogue->GetParams().size(), c.params);
        EXPECT_EQ(catalogue->GetSubParams().size(), c.elements);
        EXPECT_EQ(GroupsInOrder(*catalogue), c.groups);
        EXPECT_EQ(catalogue->GetParams().front().Name, "003(Спцфк)");
        EXPECT_EQ(catalogue->GetParams().front().Description, "Спецификация внешнего оборудования");
        EXPECT_EQ(catalogue->GetParams().back().Name, c.last);
        const auto& kinds = catalogue->GetChannelsList();
        // Stops the test on a different length, because the loop below indexes both lists with the
        // same i.
        ASSERT_EQ(kinds.size(), c.kinds.size());
        for (std::size_t i = 0; i < kinds.size(); ++i) {
            EXPECT_EQ(kinds[i].Name, c.kinds[i].Name) << i;
            EXPECT_EQ(kinds[i].Type, c.kinds[i].Type) << i;
        }
        // Every kind, offered or not: the counts of the list, 0 elsewhere.
        for (TSpChannelType type : {spSystem, spAdd, spMain, spPipe, spConsumer, spReg}) {
            // A count of 0 does not tell whether a kind is offered: the system channel is in the
            // list with 0, while spMain and spReg are in neither list and also give 0. For spAdd
            // the base models expect 0 and the modifications 16.
            int expected = 0;
            for (const TSpChannelKind& kind : c.kinds)
                if (kind.Type == type) expected = kind.Count;
            EXPECT_EQ(catalogue->GetChannelsCount(type), expected) << int(type);
        }
        // Every element follows a whole parameter of the same number and kind.
        for (const TSpBusParam& e : catalogue->GetSubParams()) {
            // The link is the parameter number: element 3 of parameter 34 needs a whole parameter
            // 34 of the same kind. A missing one stops the test, since the next line dereferences
            // it.
            const TSpBusParam* whole = catalogue->FindParam(e.Param);
            ASSERT_NE(whole, nullptr) << e.Name;
            EXPECT_EQ(whole->ChannelType, e.ChannelType) << e.Name;
        }
    }
}

// Spot checks of single entries, chosen where models differ or where a name, type, access or
// description could easily be "corrected" by mistake. The expected texts keep the double spaces
// and odd digits of the catalogues.
TEST(SPGModels, EntriesAsListed) {
    struct Case {
        const char* model;
        // An index of -1 stands for the whole parameter. 0 cannot do that, as it is a real element
        // index: 125/0 of spg762 is "125н05(rN2)", whose name even shows another number.
        int param, index;
        std::string name;
        TVarType type;
        bool readOnly;
        TSpChannelType kind;
        std::string description;  // empty: not checked
    };
    // Models may not be assumed alike: element 102/0 is an integer in spg762 but a string in
    // spg761, and 149/10 is "1149н10(Ps)" in spg761_1 but "149н10(Ps)" in spg762_1.
    for (const Case& c : std::vector<Case>{
             // Names whose digits differ from the entry's number or index.
             {"spg761_1", 107, 1, "107н00(RoВКЛ)", varOleStr, false, spPipe, ""},
             {"spg763_1", 107, 1, "107н00(RoВКЛ)", varOleStr, false, spPipe, ""},
             {"spg762_1", 115, 2, "115н01(Огр3)", varDouble, false, spPipe, ""},
             {"spg762_1", 115, 3, "115н01(Огр3)", varDouble, false, spPipe, ""},
             {"spg761_1", 126, 1, "126н00(НзД1)", varInteger, false, spPipe, ""},
             {"spg763_1", 126, 2, "126н01(НзД2)", varInteger, false, spPipe, ""},
             {"spg761_1", 149, 10, "1149н10(Ps)", varDouble, false, spPipe, ""},
             {"spg763_1", 149, 10, "1149н10(Ps)", varDouble, false, spPipe, ""},
             {"spg762_1", 149, 10, "149н10(Ps)", varDouble, false, spPipe, ""},
             {"spg762", 125, 0, "125н05(rN2)", varDouble, false, spPipe, ""},
             {"spg762", 125, 6, "125н06(rСО)", varDouble, false, spPipe, ""},
             {"spg762", 149, 1, "149н08(Roс)", varDouble, false, spPipe, ""},
             {"spg762", 303, 3, "303н00(У1НЗН)", varOleStr, false, spConsumer,
              "Назначение уставки 1 по вычисляемому расходу"},
             {"spg762", 304, 1, "304н00(У2гQ/У2гG)", varDouble, false, spConsumer,
              "Значение ширины зоны гистерезиса для уставки 2 по вычисляемому расходу"},
             // The sensor runs: a short phrase of the sensor in each description.
             {"spg761", 110, -1, "110", varDouble, false, spPipe,
              "Описание основного (первого) датчика перепада давления"},
             {"spg763", 111, 0, "111н00(dР2ВКЛ)", varOleStr, false, spPipe,
              "Признак наличия второго (дополнительного) датчика перепада давления и его выходной сигнал"},
             {"spg762", 112, 7, "112н07(dР3ОТС)", varDouble, false, spPipe,
              "Отсечка по сигналу третьего (дополнительного) датчика перепада давления"},
             // Generated runs.
             {"spg761", 11, 4, "011н04(Нзв4)", varOleStr, false, spSystem,
              "4-я строка заголовка печатаемой квитанции"},
             {"spg762_1", 11, 2, "011н02(Нзв2)", varOleStr, false, spSystem, "2-я строка заголовка"},
             {"spg763_1", 11, 0, "011н00(Nквит)", varInteger, false, spSystem, ""},
             {"spg762", 28, 7, "028н07(СМ4Н)", varOleStr, false, spSystem, "Время начала рабочей смены №4"},
             {"spg761", 46, 99, "046нн99", varOleStr, false, spSystem, "Список Св2, элемент 99"},
             {"spg763", 51, -1, "051(Сд1)", varOleStr, false, spSystem, "Список Сд1"},
             {"spg761_1", 44, 2, "044н02(У4)", varDouble, false, spSystem, ""},
             {"spg762_1", 49, 98, "049нн98", varOleStr, false, spSystem, "Список параметров СкД, элемент 98"},
             {"spg761_1", 94, 98, "094нн98", varOleStr, true, spSystem, ""},
             {"spg763_1", 314, 2, "314н02(У4)", varOleStr, false, spConsumer, ""},
             {"spg762_1", 140, 2, "140н01(У10)", varDouble, false, spPipe, ""},
             {"spg761", 108, 27, "108н27", varDouble, false, spPipe,
              "Градуировочная характеристика датчика расхода типа Gilflo, элемент 27"},
             // Access, kinds and quoted descriptions.
             {"spg763", 300, -1, "300(Потр)", varOleStr, false, spConsumer, "Идентификатор потребителя"},
             {"spg763", 302, -1, "302(НзнА)", varDouble, false, spConsumer, ""},
             {"spg763", 347, -1, "347(G)", varDouble, true, spConsumer,
              "Вычисленный массовый расход углеводородной смеси по потребителю"},
             {"spg763_1", 348, -1, "348(Q)", varDouble, true, spConsumer,
              "Объемный расход углеводородной смеси при стандартных условиях по потребителю"},
             {"spg762", 348, -1, "348(Q)", varDouble, true, spConsumer,
              "Вычисленный объемный расход газа при стандартных условиях по потребителю"},
             {"spg761_1", 54, 0, "054н00(Сост)", varOleStr, true, spSystem, "Состояние трубопроводов"},
             {"spg761", 54, -1, "054(Сост)", varOleStr, true, spSystem, "Параметр состояния"},
             {"spg762_1", 32, -1, "032", varOleStr, false, spAdd,
              "Описание  1-го датчика с токовым выходным сигналом"},
             {"spg763_1", 58, 1, "058н01(Ким)", varDouble, false, spAdd, ""},
             {"spg763", 150, -1, "150(dP/Qo)", varDouble, true, spPipe,
              "Результат преобразования измеренных значений перепада давления, объемного или расхода."},
             {"spg761_1", 150, -1, "150(dP)", varDouble, true, spPipe,
              "Результат преобразования  измеренных  значений перепада давления"},
             {"spg762", 102, 0, "102н00(ТипД)", varInteger, false, spPipe, ""},
             {"spg761", 102, 0, "102н00(ТипД)", varOleStr, false, spPipe, ""},
             {"spg763", 166, -1, "166(mu)", varDouble, true, spPipe, ""},
         }) {
        // Names the row in a failure message as model, parameter and index, for example "spg761_1
        // 107/1".
        SCOPED_TRACE(std::string(c.model) + " " + std::to_string(c.param) + "/" + std::to_string(c.index));
        const auto catalogue = TSpBusCatalogue::ForModel(c.model);
        // Whole parameters and elements are found by separate lookups. Passing -1 on to
        // FindSubParam would not ask for the whole parameter.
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

// Covers what the entry checks leave out: gaps in the element indexes, the order and ends of the
// lists offered for a channel kind, and numbers that have no entry.
TEST(SPGModels, LookupsAndPickerLists) {
    for (const char* model : {"spg761", "spg762", "spg763"}) {
        SCOPED_TRACE(model);
        const auto catalogue = TSpBusCatalogue::ForModel(model);
        // Parameter 34 has an element 3 but no element 2. The lookup therefore has to go by the
        // index stored with the entry and return null for a gap, not the nearest entry or the one
        // at that position.
        EXPECT_EQ(catalogue->FindSubParam(34, 2), nullptr);
        ASSERT_NE(catalogue->FindSubParam(34, 3), nullptr);
        EXPECT_EQ(catalogue->FindSubParam(34, 3)->Name, "034н03(PбВМ)");
        // The base models have no additional channels, so asking for that kind gives an empty list
        // and no error.
        EXPECT_TRUE(catalogue->GetParamsList(spAdd).empty());
        // An item pairs the text to show with a pointer to its entry. The text is the name, " - "
        // and the description, as the front item shows below.
        const auto consumer = catalogue->GetParamsList(spConsumer);
        ASSERT_FALSE(consumer.empty());
        EXPECT_EQ(consumer.front().second->Name, "300(Потр)");
        EXPECT_EQ(consumer.front().first, "300(Потр) - Идентификатор потребителя");
        // The model name is made a std::string because == on two char pointers would compare
        // addresses. Only spg763 ends its consumer list with 362; the other two end with 360.
        EXPECT_EQ(consumer.back().second->Name, std::string(model) == "spg763" ? "362(Vс)" : "360(M)");
        // Index 2 is absent here in the three base models, so code walking the elements of 110
        // cannot count from 0 to 7 without a check.
        EXPECT_EQ(Indexes(*catalogue, 110), (std::vector<int>{0, 1, 3, 4, 5, 6, 7}));
        EXPECT_EQ(catalogue->GetParamsList(spSystem).back().second->Name, "099(Тип)");
    }
    for (const char* model : {"spg761_1", "spg762_1", "spg763_1"}) {
        SCOPED_TRACE(model);
        const auto catalogue = TSpBusCatalogue::ForModel(model);
        const auto additional = catalogue->GetParamsList(spAdd);
        // Six is also the number of spAdd parameters in the catalogue totals above; adding one
        // means changing both tests.
        ASSERT_EQ(additional.size(), 6u);
        EXPECT_EQ(additional.front().second->Name, "032");
        EXPECT_EQ(additional.back().second->Name, "058");
        EXPECT_EQ(catalogue->GetParamsList(spConsumer).back().second->Name, "360(M)");
        EXPECT_EQ(catalogue->GetParamsList(spSystem).back().second->Name, "099");
        // These indexes start at 1 although the names start at "н00": element 1 of spg761_1 is
        // "126н00(НзД1)". Index 0 must therefore find nothing.
        EXPECT_EQ(Indexes(*catalogue, 126), (std::vector<int>{1, 2}));
        EXPECT_EQ(catalogue->FindSubParam(126, 0), nullptr);
    }
    // The leading "1149" is part of the expected name, although the entry is found under parameter
    // 149.
    EXPECT_EQ(TSpBusCatalogue::ForModel("spg763_1")->FindSubParam(149, 10)->Name, "1149н10(Ps)");
    EXPECT_EQ(TSpBusCatalogue::ForModel("spg761_1")->FindSubParam(149, 10)->Name, "1149н10(Ps)");
    // The same parameter can have a different number of elements from model to model: 100 in
    // spg762, 99 in spg761.
    EXPECT_EQ(TSpBusCatalogue::ForModel("spg762")->GetSubParamsList(13).size(), 100u);
    EXPECT_EQ(TSpBusCatalogue::ForModel("spg761")->GetSubParamsList(13).size(), 99u);
    EXPECT_EQ(TSpBusCatalogue::ForModel("spg762")->GetSubParamsList(44).size(), 11u);
    // Parameter 108 exists in spg761, where its element 27 is checked above, but must not be found
    // in spg763.
    EXPECT_EQ(TSpBusCatalogue::ForModel("spg763")->FindParam(108), nullptr);
}

// Makes a device from its type name and checks that class, device type, catalogue, shown text and
// clone belong to the same model. The type name serves as the catalogue name too, so the two have
// to stay equal.
template <typename TDev>
void SPGModelsExpectModel(TDeviceType type, const char* typeString, const char* text) {
    SCOPED_TRACE(text);
    const auto made = CreateDevice(typeString);
    // Everything below dereferences the device, so a type name that is not registered has to stop
    // here.
    ASSERT_NE(made, nullptr);
    // typeid on the object gives its dynamic type, so a class derived from TDev would not pass.
    // The dynamic_cast below is to a reference and throws if the class does not fit at all.
    EXPECT_EQ(typeid(*made), typeid(TDev));
    auto& device = dynamic_cast<TDev&>(*made);
    EXPECT_EQ(device.GetDeviceType(), type);
    // Compares addresses, not contents: the device has to use the very catalogue object that
    // ForModel returns for its name, and an equal copy would fail.
    EXPECT_EQ(&device.GetCatalogue(), TSpBusCatalogue::ForModel(typeString).get());
    std::string shown;
    device.GetDeviceTypeString(shown);
    EXPECT_EQ(shown, text);
    // Catches a model whose CloneSelf yields another class, which a comparison through the base
    // pointer's static type would not show.
    const auto copy = device.CloneSelf();
    EXPECT_EQ(typeid(*copy), typeid(TDev));
}

TEST(SPGModels, DevicesAreMadeByTypeNameTheirTypeAndCloneThemselves) {
    // Has to come first, because CreateDevice can only make these models once their creators are
    // registered.
    RegisterSPG76x();
    SPGModelsExpectModel<TSPG761>(dtSPG761, "spg761", "СПГ 761");
    SPGModelsExpectModel<TSPG761_1>(dtSPG761_1, "spg761_1", "СПГ 761 мод. 1,2");
    SPGModelsExpectModel<TSPG762>(dtSPG762, "spg762", "СПГ 762");
    SPGModelsExpectModel<TSPG762_1>(dtSPG762_1, "spg762_1", "СПГ 762 мод. 1,2");
    SPGModelsExpectModel<TSPG763>(dtSPG763, "spg763", "СПГ 763");
    SPGModelsExpectModel<TSPG763_1>(dtSPG763_1, "spg763_1", "СПГ 763 мод. 1,2");
}

// Follows the read-only mark of a catalogue entry to the access type of a tag loaded from
// settings: 347 is read-only in spg763 and 302 is not.
TEST(SPGModels, LoadedTagsTakeTheAccessOfTheirEntry) {
    pugi::xml_document doc;
    // A pindex of -1 asks for a whole parameter, as in the tables above. The last tag names 348,
    // which spg762 has for its consumers, so it looks plausible but does not fit this model.
    ASSERT_TRUE(doc.load_string(R"(<device name="spg" id="3">
        <groups><group name="G"/></groups>
        <tags>
          <tag name="g" type="5" group="G" channel="1" param="347" pindex="-1"/>
          <tag name="a" type="5" group="G" channel="2" param="302" pindex="-1"/>
          <tag name="q" type="5" group="G" channel="1" param="348" pindex="-1"/>
        </tags></device>)"));
    TSPG763 device;
    device.Init();
    device.LoadSettings(doc.child("device"));
    // 348 is no parameter of this model's consumer.
    ASSERT_EQ(device.GetTags().GetCount(), 2u);
    // The tags are fetched by position, which works because they keep the order of the settings
    // and the rejected one stood last.
    const auto* g = dynamic_cast<TSpBusParamTag*>(device.GetTags().GetItem(0));
    const auto* a = dynamic_cast<TSpBusParamTag*>(device.GetTags().GetItem(1));
    // dynamic_cast gives null for a tag of another class, so both pointers are checked before use.
    ASSERT_TRUE(g && a);
    EXPECT_EQ(g->GetAccessType(), TTagAccessType::atRead);
    EXPECT_EQ(a->GetAccessType(), TTagAccessType::atFull);
    EXPECT_EQ(a->GetChannelType(), spConsumer);
}

class SPGModelsRun : public test::TSpBusModelRun {
protected:
    SPGModelsRun() : TSpBusModelRun("СПГ") {}
};

// Polls one value per model against the simulator and compares both the value and the exact bytes
// on the line, so a change in how requests are framed is noticed even if the value still arrives.
TEST_F(SPGModelsRun, OnePollPerModel) {
    using TStart = TSpBusDevice& (SPGModelsRun::*)(const std::string&, const TTagSpec&);
    // A row picks its model through a pointer to the matching StartOn instantiation. The
    // instantiations share one signature and return the base reference, so different classes fit
    // in one table.
    struct Case {
        TStart start;
        TTagSpec tag;
        // Written as channel, parameter and, for an element, index, then the value: "1,156=20.5"
        // or "0,34,3=101.3". The numbers have to match those in the row's tag, or the simulator
        // holds a value nobody asks for.
        const char* value;  // the simulator's
        // As the traffic log shows it: the number of bytes, a semicolon and the bytes. A whole
        // parameter takes 18 bytes in these rows and the element 21, as its request also carries
        // an index and a run length.
        const char* request;
        const char* answer;  // null: not checked
        double expected;
    };
    std::vector<std::unique_ptr<test::TPtySim>> sims;
    for (const Case& c : std::vector<Case>{
             {&SPGModelsRun::StartOn<TSPG761>,
              {"156(T)", 1, 156, -1},
              "1,156=20.5",
              "18;10 01 10 1F 1D 10 02 09 31 09 31 35 36 0C 10 03 58 74",
              "10 01 10 1F 03 10 02 09 31 09 31 35 36 0C 09 32 30 2E 35 0C 10 03 51 3E",
              20.5},
             // An element is read as a run of one.
             {&SPGModelsRun::StartOn<TSPG762>,
              {"034н03(PбВМ)", 0, 34, 3},
              "0,34,3=101.3",
              "21;10 01 10 1F 0C 10 02 09 30 09 33 34 09 33 09 31 0C 10 03 98 44",
              nullptr,
              101.3},
             {&SPGModelsRun::StartOn<TSPG763>,
              {"163(Vo)", 3, 163, -1},
              "3,163=1234.5",
              "18;10 01 10 1F 1D 10 02 09 33 09 31 36 33 0C 10 03 85 45",
              "10 01 10 1F 03 10 02 09 33 09 31 36 33 0C 09 31 32 33 34 2E 35 0C 10 03 89 50",
              1234.5},
             {&SPGModelsRun::StartOn<TSPG761_1>,
              {"157(G)", 2, 157, -1},
              "2,157=3.25",
              "18;10 01 10 1F 1D 10 02 09 32 09 31 35 37 0C 10 03 E6 B5",
              "10 01 10 1F 03 10 02 09 32 09 31 35 37 0C 09 33 2E 32 35 0C 10 03 1E EF",
              3.25},
             {&SPGModelsRun::StartOn<TSPG762_1>,
              {"159(Q)", 1, 159, -1},
              "1,159=8.75",
              "18;10 01 10 1F 1D 10 02 09 31 09 31 35 39 0C 10 03 8C 9A",
              "10 01 10 1F 03 10 02 09 31 09 31 35 39 0C 09 38 2E 37 35 0C 10 03 C2 C0",
              8.75},
             {&SPGModelsRun::StartOn<TSPG763_1>,
              {"167(Roи)", 1, 167, -1},
              "1,167=0.68",
              "18;10 01 10 1F 1D 10 02 09 31 09 31 36 37 0C 10 03 C0 12",
              "10 01 10 1F 03 10 02 09 31 09 31 36 37 0C 09 30 2E 36 38 0C 10 03 83 B4",
              0.68},
         }) {
        SCOPED_TRACE(c.tag.name);
        // Kept to the end, so that no later simulator reuses a pty name the traffic log has seen.
        sims.push_back(std::make_unique<test::TPtySim>(
            ORVIK_SPBUS_SIM, "spbus-sim", std::vector<std::string>{"--value", c.value, "--seconds", "120"}));
        const test::TPtySim& sim = *sims.back();
        ASSERT_FALSE(sim.Path().empty()) << sim.Output();
        TSpBusDevice& device = (this->*c.start)(sim.Path(), c.tag);
        TTag* tag = Tag(device, c.tag.name);
        ASSERT_NE(tag, nullptr);
        // Good quality is awaited before the value and the log are looked at, so by then the first
        // request has been sent and answered.
        EXPECT_TRUE(WaitUntil([&] { return tag->GetQuality() == OPC_QUALITY_GOOD; }, 60s)) << sim.Output();
        EXPECT_DOUBLE_EQ(tag->GetValue().AsDouble(), c.expected);
        // Log lines begin with the pty path, which is how the traffic of this round is told from
        // that of the models before it.
        EXPECT_EQ(FirstSend(sim.Path()), sim.Path() + ";SEND;" + c.request);
        // The answer is searched for within everything received on this pty, so further polls in
        // the meantime do no harm.
        if (c.answer) {
            EXPECT_NE(Received(sim.Path()).find(c.answer), std::string::npos) << Received(sim.Path());
        }
        // Ends this round before the next model starts: the device goes before the channel, and
        // both pointers are empty when gtest calls TearDown once more after the body.
        TearDown();
        Device.reset();
        Channel.reset();
    }
}

// Follows a write from the client's call to the meter and back: result code, frame on the line,
// value set in the simulator, value in the tag.
TEST_F(SPGModelsRun, AClientWriteOfAWritableConsumerParameterIsConfirmed) {
    test::TPtySim sim(ORVIK_SPBUS_SIM, "spbus-sim", {"--value", "2,302=1", "--seconds", "120"});
    ASSERT_FALSE(sim.Path().empty()) << sim.Output();
    // Channel and parameter match the simulator's "2,302=1". Parameter 302 is chosen because its
    // entry is not read-only in spg763.
    TSpBusDevice& device = StartOn<TSPG763>(sim.Path(), {"302(НзнА)", 2, 302, -1});
    TTag* tag = Tag(device, "302(НзнА)");
    // The tag first has to read the starting value 1 with good quality, so that the 7.5 seen at
    // the end can only stem from the write.
    ASSERT_TRUE(WaitUntil([&] { return tag->GetQuality() == OPC_QUALITY_GOOD; }, 60s)) << sim.Output();

    EXPECT_EQ(test::WriteTag(device, tag, TVariant(7.5)), HR_S_OK);
    // The value travels as text, 7.5 being the bytes 37 2E 35, so another number would change both
    // the frame and its length of 23.
    EXPECT_TRUE(Log.WaitFor(sim.Path() +
                            ";SEND;23;10 01 10 1F 03 10 02 09 32 09 33 30 32 0C 09 37 2E 35 0C 10 03 71 14"));
    EXPECT_TRUE(sim.WaitOutput("spbus-sim: set 2,302=7.5", 5s)) << sim.Output();
    // Plain == is enough here, because 7.5 is exact in binary; a value such as 0.1 would need a
    // tolerance if it passed through another precision.
    EXPECT_TRUE(WaitUntil([&] { return tag->GetValue().AsDouble() == 7.5; }, 60s));
}

}  // namespace
}  // namespace orvik
