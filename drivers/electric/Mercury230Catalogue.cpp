// The Mercury 230 catalogue: instantaneous and fixed values, meter parameters, meter state, the
// energy arrays, the clock and the event journals. Every entry is read-only at user level; each
// block is made once and carries the entries made right after it. The generated names are the keys
// users' files bind tags by, so they stay as they have always been spelt.
#include <fmt/printf.h>

#include "drivers/electric/Mercury.h"
#include "drivers/electric/MercuryFrames.h"

namespace orvik {

namespace {
// These group names are used twice, once when the group is added and again in the CreateParam
// calls that place entries in it. Sharing a constant keeps the two spellings equal.
constexpr const char* CurrentValues = "Текущие значения";
constexpr const char* Mercury230CatalogueMeterParams = "Параметры счетчика";
constexpr const char* MeterState = "Состояние вычислителя";
constexpr const char* DateTimeGroup = "Дата, время";
constexpr const char* FixedValues = "Фиксированные значения";
constexpr const char* PhaseEnergy = "Накопленная активная энергия прямого направления";
constexpr const char* Journals = "Журналы";
// Position in this array is added to the first month's code in GenerateEnergyArrays, so January
// must stay first and the order must be that of the calendar.
constexpr const char* Months[12] = {"январь", "февраль", "март",     "апрель",  "май",    "июнь",
                                    "июль",   "август",  "сентябрь", "октябрь", "ноябрь", "декабрь"};

// One row of a table that becomes one entry of a block. Index and SubIndex together place the
// entry in its block; in the flag tables SubIndex stays within 0 to 7 and Index moves on after
// that.
struct TEntry {
    const char* Name;
    std::uint8_t Index;
    std::uint8_t SubIndex;
    TVarType Type;
    const char* Description = nullptr;  // null: the name
};
}  // namespace

// Makes a separate block for each value, so each sub-parameter is a request of its own holding a
// single entry at Index 0. The 26 rows give 26 blocks. The fixed values are generated from the
// last line, so a caller that also ran GenerateFixedValues itself would run that body twice.
void TMercury230::GenerateCurrentValues() {
    AddParamGroup(CurrentValues);
    // The first column is the sub-parameter that goes into the request, not a position, so the
    // gaps between the ranges (0x0B to 0x11, for instance) are deliberate parts of the table and
    // rows can't be renumbered.
    static const std::pair<std::uint8_t, const char*> values[] = {
        {0x00, "Мощность P по сумме фаз"},
        {0x01, "Мощность P по фазе 1"},
        {0x02, "Мощность P по фазе 2"},
        {0x03, "Мощность P по фазе 3"},
        {0x04, "Мощность Q по сумме фаз"},
        {0x05, "Мощность Q по фазе 1"},
        {0x06, "Мощность Q по фазе 2"},
        {0x07, "Мощность Q по фазе 3"},
        {0x08, "Мощность S по сумме фаз"},
        {0x09, "Мощность S по фазе 1"},
        {0x0A, "Мощность S по фазе 2"},
        {0x0B, "Мощность S по фазе 3"},
        {0x11, "Напряжение по фазе 1"},
        {0x12, "Напряжение по фазе 2"},
        {0x13, "Напряжение по фазе 3"},
        {0x21, "Ток по фазе 1"},
        {0x22, "Ток по фазе 2"},
        {0x23, "Ток по фазе 3"},
        {0x30, "Коэффициент мощности по сумме фаз"},
        {0x31, "Коэффициент мощности по фазе 1"},
        {0x32, "Коэффициент мощности по фазе 2"},
        {0x33, "Коэффициент мощности по фазе 3"},
        {0x40, "Частота сети"},
        {0x51, "Угол между фазами 1 и 2"},
        {0x52, "Угол между фазами 1 и 3"},
        {0x53, "Угол между фазами 2 и 3"},
    };
    for (const auto& [sub, name] : values) {
        // The flag below is decided by the code rather than by the row: 0x23, a phase current, is
        // under 0x30 and gets it, while 0x30, a power factor, does not. A new row therefore has to
        // be checked against that boundary.
        TMercuryBlock* block = CreateMercBlock(0x08, 0x11, sub);
        // Powers, voltages and currents depend on the transformer ratios.
        block->FEnergy = sub < 0x30;
        CreateParam(0, 0, true, name, varDouble, TMercuryAccess::maUser, block, CurrentValues, name);
    }
    GenerateFixedValues();
}

// Unlike the current values, these come several to a block: one request carries a quantity for the
// sum and the phases, or the energies of one tariff, and Index tells the entries apart. The
// spacing of Index depends on the block, four in the ones made by the helper and three in the
// listed ones.
void TMercury230::GenerateFixedValues() {
    AddParamGroup(FixedValues);
    // The block comes in as an argument because the helper serves many of them; the name doubles
    // as the description.
    auto entry = [&](TMercuryBlock* block, std::uint8_t index, const std::string& name) {
        CreateParam(index, 0, true, name, varDouble, TMercuryAccess::maUser, block, FixedValues, name);
    };
    // These are printf formats whose %s takes the base text, so "Мощность P" with the second one
    // becomes "Мощность P по фазе 1". Their order is the order of the entries in the block, with
    // the sum first.
    static const char* const phases[] = {"%s по сумме фаз", "%s по фазе 1", "%s по фазе 2", "%s по фазе 3"};
    static const char* const energies[] = {"%s A+", "%s A-", "%s R+", "%s R-"};
    // Taking the formats by reference to an array of exactly four makes the compiler reject a
    // table of another length, which the fixed loop below depends on.
    auto four = [&](std::uint8_t sub, const std::string& base, const char* const(&formats)[4]) {
        TMercuryBlock* block = CreateMercBlock(0x08, 0x14, sub);
        // Gives Index 0, 4, 8 and 12.
        for (std::uint8_t i = 0; i < 4; ++i)
            entry(block, static_cast<std::uint8_t>(i * 4), fmt::sprintf(formats[i], base));
        return block;
    };
    four(0x00, "Мощность P", phases);
    four(0x04, "Мощность Q", phases);
    four(0x08, "Мощность S", phases);
    // A block with its own list of entries, for quantities that do not have the regular four-entry
    // shape. Index is written out in each row because the lists start differently: phase 1 is at 0
    // for voltages and currents but at 3 for power factors, where the sum comes first.
    struct TList {
        std::uint8_t Sub;
        std::initializer_list<std::pair<std::uint8_t, const char*>> Entries;
    };
    for (const TList& list : {
             TList{0x10,
                   {{0, "Напряжение по фазе 1"}, {3, "Напряжение по фазе 2"}, {6, "Напряжение по фазе 3"}}},
             TList{0x20, {{0, "Ток по фазе 1"}, {3, "Ток по фазе 2"}, {6, "Ток по фазе 3"}}},
             TList{0x30,
                   {{0, "Коэффициент мощности по сумме фаз"},
                    {3, "Коэффициент мощности по фазе 1"},
                    {6, "Коэффициент мощности по фазе 2"},
                    {9, "Коэффициент мощности по фазе 3"}}},
             TList{0x40, {{0, "Частота"}}},
             TList{0x50,
                   {{0, "Угол между фазами 1 и 2"},
                    {3, "Угол между фазами 1 и 3"},
                    {6, "Угол между фазами 2 и 3"}}},
         }) {
        // The block must exist before its flag is set and its entries are attached, so this order
        // has to be kept in each turn of the loop.
        TMercuryBlock* block = CreateMercBlock(0x08, 0x14, list.Sub);
        // Voltages and currents depend on the transformer ratios.
        block->FEnergy = list.Sub == 0x10 || list.Sub == 0x20;
        for (const auto& [index, name] : list.Entries) entry(block, index, name);
    }
    four(0xF0, "Энергия по сумме тарифов", energies);
    // Tariffs 1 to 4 take sub-parameters 0xF1 to 0xF4, directly after the sum at 0xF0.
    for (int tariff = 1; tariff <= 4; ++tariff)
        four(static_cast<std::uint8_t>(0xF0 + tariff), fmt::sprintf("Энергия по тарифу %d", tariff),
             energies);
}

// Builds the same set of six blocks for each period, the period being chosen by the parameter byte
// alone. The helper runs for 33 periods, months included, which makes 198 blocks of four entries.
// The per-phase group is written out separately because its blocks hold three entries and cover A+
// alone.
void TMercury230::GenerateEnergyArrays() {
    // One group: the sum of tariffs, tariffs 1 to 4 and the losses, each a block of A+, A-, R+, R-.
    auto group = [&](const std::string& name, std::uint8_t param) {
        // The group has to be added under the same name that CreateParam receives further down.
        // Entry names repeat from one period to the next, so an entry is identified by its group
        // and name together.
        AddParamGroup(name);
        for (std::uint8_t sub = 0; sub <= 5; ++sub) {
            TMercuryBlock* block = CreateMercBlock(0x05, param, sub);
            block->FEnergy = true;
            // The three tables share one order, A+, A-, R+, R-, because the position in them also
            // fixes the Index of the entry. Reordering one table would put its names on the wrong
            // numbers.
            static const char* const sums[] = {"A+ по сумме тарифов, кВт*ч", "A- по сумме тарифов, кВт*ч",
                                               "R+ по сумме тарифов, кВар*ч", "R- по сумме тарифов, кВар*ч"};
            static const char* const losses[] = {"потери по A+, кВт*ч", "потери по A-, кВт*ч",
                                                 "потери по R+, кВар*ч", "потери по R-, кВар*ч"};
            static const char* const tariffs[] = {"A+ по тарифу №%d, кВт*ч", "A- по тарифу №%d, кВт*ч",
                                                  "R+ по тарифу №%d, кВар*ч", "R- по тарифу №%d, кВар*ч"};
            std::string names[4];
            // Sub-parameter 0 takes the sums, 5 the losses, and 1 to 4 the tariff formats with the
            // sub-parameter as the number: sub 3 with i = 1 gives "A- по тарифу №3, кВт*ч".
            for (int i = 0; i < 4; ++i)
                names[i] = sub == 0 ? sums[i] : sub == 5 ? losses[i] : fmt::sprintf(tariffs[i], sub);
            // The four energies sit at Index 0, 4, 8 and 12, the same spacing as in the fixed
            // energies.
            for (std::uint8_t i = 0; i < 4; ++i)
                CreateParam(static_cast<std::uint8_t>(i * 4), 0, true, names[i], varDouble,
                            TMercuryAccess::maUser, block, name, names[i]);
        }
    };
    // The month's position is added to the first code, so from 0x31 January is 0x31 and December
    // 0x3C. The twelve codes must not run into those of another period; the next one used after
    // them is 0x40.
    auto months = [&](const char* prefix, std::uint8_t first) {
        for (int m = 0; m < 12; ++m)
            group(std::string(prefix) + Months[m], static_cast<std::uint8_t>(first + m));
    };
    group("Накопленная энергия от сброса", 0x00);
    group("Накопленная энергия за текущий год", 0x10);
    group("Накопленная энергия за предыдущий год", 0x20);
    months("Накопленная энергия за месяц ", 0x31);
    group("Накопленная энергия за текущие сутки", 0x40);
    group("Накопленная энергия за предыдущие сутки", 0x50);
    // Here a block is a tariff and its entries are the phases, so the phase moves Index and the
    // tariff moves the sub-parameter.
    AddParamGroup(PhaseEnergy);
    for (std::uint8_t sub = 0; sub <= 5; ++sub) {
        TMercuryBlock* block = CreateMercBlock(0x05, 0x60, sub);
        block->FEnergy = true;
        // Phases 1 to 3 land on Index 0, 4 and 8. With sub 2 and phase 3, for example, the entry
        // is at Index 8 and is named "A+ по фазе №3 по тарифу №2, кВт*ч".
        for (int phase = 1; phase <= 3; ++phase) {
            const std::string name = sub == 0 ? fmt::sprintf("A+ по фазе №%d по сумме тарифов, кВт*ч", phase)
                                     : sub == 5
                                         ? fmt::sprintf("A+ потери по фазе №%d, кВт*ч", phase)
                                         : fmt::sprintf("A+ по фазе №%d по тарифу №%d, кВт*ч", phase, sub);
            CreateParam(static_cast<std::uint8_t>((phase - 1) * 4), 0, true, name, varDouble,
                        TMercuryAccess::maUser, block, PhaseEnergy, name);
        }
    }
    // The codes for readings at the start of a period are those of the matching period above plus
    // 0x80: 0x10 becomes 0x90, 0x31 becomes 0xB1, 0x50 becomes 0xD0. The reading since reset and
    // the per-phase energy have no such counterpart here.
    group("Накопленная энергия на начало текущего года", 0x90);
    group("Накопленная энергия на начало предыдущего года года", 0xA0);
    months("Накопленная энергия на начало месяца ", 0xB1);
    group("Накопленная энергия на начало текущих суток", 0xC0);
    group("Накопленная энергия на начало предыдущих суток", 0xD0);
}

// Each parameter code becomes one block, and all of the blocks feed the same group. Plain tables
// go through the helper; the blocks for 0x18 and 0x1E are written out, since their names or
// descriptions are assembled while running.
void TMercury230::GenerateCurrentDataParams() {
    AddParamGroup(Mercury230CatalogueMeterParams);
    // The list exists only for the length of the call. The rows hold bare pointers, which is sound
    // for the literals passed here but would not be for text assembled in a temporary string.
    auto group = [&](std::uint8_t param, std::initializer_list<TEntry> entries) {
        // These requests have no sub-parameter; the constant takes its place in the call.
        TMercuryBlock* block = CreateMercBlock(0x08, param, MercuryNoSubParam);
        for (const TEntry& e : entries)
            CreateParam(e.Index, e.SubIndex, true, e.Description ? e.Description : e.Name, e.Type,
                        TMercuryAccess::maUser, block, Mercury230CatalogueMeterParams, e.Name);
    };
    group(0x00, {{"Серийный номер", 0, 0, varLongWord}, {"Дата выпуска", 4, 0, varDate}});
    group(0x02, {{"Коэффициент трансформации по напряжению", 0, 0, varWord},
                 {"Коэффициент трансформации по току", 2, 0, varWord}});
    group(0x03, {{"Версия ПО", 0, 0, varOleStr}});
    group(0x04, {{"Множитель тайматута дополнительного интерфейса", 0, 0, varByte}});
    group(0x05, {{"Сетевой адрес", 0, 0, varByte}});
    // The rows run month, day, hour, while Index runs the other way: hour 0, day 1, month 2 for
    // summer and 3, 4, 5 for winter. The order of rows decides the order of creation, and Index
    // alone decides which part of the answer an entry gets.
    group(0x07, {{"Месяц перехода на летнее время", 2, 0, varByte},
                 {"День перехода на летнее время", 1, 0, varByte},
                 {"Час перехода на летнее время", 0, 0, varByte},
                 {"Месяц перехода на зимнее время", 5, 0, varByte},
                 {"День перехода на зимнее время", 4, 0, varByte},
                 {"Час перехода на зимнее время", 3, 0, varByte}});
    // Four entries share Index 1 and are told apart by SubIndex, so a row is identified by the
    // pair and not by Index alone.
    group(0x09, {{"Режим светодиодного индикатора", 1, 4, varByte},
                 {"Флаг запрета автоматического перехода на зимнее/летнее время", 1, 3, varBoolean},
                 {"Режим телеметрии", 1, 1, varBoolean},
                 {"Флаг \"горячего\" перезапуска", 1, 0, varBoolean}});
    group(0x0B, {{"Местоположение прибора", 0, 0, varOleStr}});
    // The pair of Index and SubIndex is different in each row. SubIndex need not be consecutive:
    // under Index 1 it goes 0, 4, 5, 6, 7, so a new row must not simply take the next number
    // without checking the types of its neighbours.
    group(0x12, {{"Номинальный ток, А", 0, 0, varSingle},
                 {"Номинальное напряжение, В", 0, 2, varSingle},
                 {"Класс точности по реактивной энергии, %", 0, 4, varSingle},
                 {"Класс точности по активной энергии, %", 0, 6, varSingle},
                 {"Постоянная счетчика, имп/квт*ч", 1, 0, varWord},
                 {"Число фаз", 1, 4, varByte},
                 {"Учет профиля средних мощностей", 1, 5, varBoolean},
                 {"Температурный диапазон, °C", 1, 6, varSmallint},
                 {"Число направлений", 1, 7, varByte},
                 {"Номер варианта исполнения", 2, 0, varByte},
                 {"Тип счетчика", 2, 4, varOleStr},
                 {"Внутренний тарификатор", 2, 6, varBoolean},
                 {"Суммирование фаз по модулю", 2, 7, varBoolean},
                 {"Наличие электронной пломбы", 3, 0, varBoolean},
                 {"Внешнее питание", 3, 1, varBoolean},
                 {"Интерфейс", 3, 2, varOleStr},
                 {"Наличие IRDA", 3, 4, varBoolean},
                 {"Наличие GSM модема", 3, 5, varBoolean},
                 {"Наличие PLC модема", 3, 6, varBoolean},
                 {"Память №3", 3, 7, varWord},
                 {"Пофазный учет энергии A+", 4, 0, varBoolean},
                 {"Контроль ПКЭ", 4, 1, varBoolean},
                 {"Встроенное питание интерфейса", 4, 2, varBoolean},
                 {"Интерфейс 2 (RS-485)", 4, 3, varBoolean}});
    group(0x17, {{"Однотарифный", 1, 0, varBoolean}, {"Текущий тариф", 1, 1, varByte}});
    {
        // The braces keep this block and its helper local, which lets the next section use the
        // name block again.
        TMercuryBlock* block = CreateMercBlock(0x08, 0x18, MercuryNoSubParam);
        // Mind the argument order: this helper takes the name first and the description last,
        // while CreateParam takes the description early and the name at the end. Both are strings,
        // so swapping them would compile and change the keys. The strings are owned objects, so
        // text built in the loop below can be passed.
        auto add = [&](const std::string& name, std::uint8_t index, std::uint8_t sub,
                       const std::string& desc) {
            CreateParam(index, sub, true, desc, varBoolean, TMercuryAccess::maUser, block,
                        Mercury230CatalogueMeterParams, name);
        };
        // The meaning of 0 and 1 is put in the description alone, which leaves the name as a short
        // key.
        add("Режим импульсного выхода", 0, 0,
            "Режим импульсного выхода (0 - телеметрия; 1 - управление нагрузкой)");
        add("Контроль превышения лимита мощности", 0, 1,
            "Контроль превышения лимита мощности (0 - запрещён; 1 - разрешён)");
        add("Контроль превышения лимита энергии", 0, 2,
            "Контроль превышения лимита энергии (0 - запрещён; 1 - разрешён)");
        add("Режим управления нагрузкой по интерефейсу", 0, 3,
            "Режим управления нагрузкой по интерефейсу (0 - вкл; 1 - выкл)");
        // SubIndex continues from the four entries above: tariff 1 takes 4 and tariff 4 takes 7,
        // which fills Index 0 up to SubIndex 7. The remaining entry therefore moves to Index 1.
        for (int tariff = 1; tariff <= 4; ++tariff)
            add("Режим управления нагрузкой по тарифу " + std::to_string(tariff), 0,
                static_cast<std::uint8_t>(3 + tariff),
                fmt::sprintf(
                    "Режим управления нагрузкой при контроле превышения лимита энергии по тарифу %d (0 - "
                    "вкл; 1 - выкл)",
                    tariff));
        add("Режим управления нагрузкой", 1, 1, "Текущий режим управления нагрузкой (0 - вкл; 1 - выкл)");
    }
    {
        TMercuryBlock* block = CreateMercBlock(0x08, 0x1E, MercuryNoSubParam);
        // The position in this table is the SubIndex under Index 0, so inserting a row in the
        // middle would shift the meaning of those after it.
        static const char* const allowed[] = {
            "Флаг разрешения учёта активных потерь в обмотках",
            "Флаг разрешения учёта активных потерь в магнитопроводе",
            "Флаг разрешения учёта активных потерь в линии передач",
            "Флаг разрешения учёта реактивных потерь в обмотках",
            "Флаг разрешения учёта реактивных потерь в магнитопроводе",
            "Флаг разрешения учёта реактивных потерь в линии передач",
            "Флаг разрешения учёта технических потерь в коммерческом учёте",
            "Флаг разрешения ведения профиля мощности потерь",
        };
        // These rows follow the first six of the table above in the same order, under Index 1. The
        // last two flags there have no direction, which is why the second loop stops at six.
        static const char* const direction[] = {
            "Флаг направления учёта активных потерь в обмотках",
            "Флаг направления учёта активных потерь в магнитопроводе",
            "Флаг направления учёта активных потерь в линии передач",
            "Флаг направления учёта реактивных потерь в обмотках",
            "Флаг направления учёта реактивных потерь в магнитопроводе",
            "Флаг направления учёта реактивных потерь в линии передач",
        };
        // The text for False and True is added to the description only; the bare table text stays
        // the name. The loop bounds are written as numbers and must be changed together with the
        // tables.
        for (std::uint8_t bit = 0; bit < 8; ++bit)
            CreateParam(0, bit, true, fmt::sprintf("%s (False - запрещён, True - разрешён)", allowed[bit]),
                        varBoolean, TMercuryAccess::maUser, block, Mercury230CatalogueMeterParams,
                        allowed[bit]);
        for (std::uint8_t bit = 0; bit < 6; ++bit)
            CreateParam(
                1, bit, true, fmt::sprintf("%s (False - суммирование, True - вычитание)", direction[bit]),
                varBoolean, TMercuryAccess::maUser, block, Mercury230CatalogueMeterParams, direction[bit]);
    }
    // The six powers lie two apart, at Index 0 to 10, and are exposed as doubles.
    group(0x1F,
          {{"Активная номинальная мощность нагрузочных потерь в трансформаторе, Вт", 0, 0, varDouble},
           {"Активная номинальная мощность потерь холостого хода в трансформаторе, Вт", 2, 0, varDouble},
           {"Активная номинальная мощность потерь в линии передач, Вт", 4, 0, varDouble},
           {"Реактивная номинальная мощность нагрузочных потерь в трансформаторе, Вт", 6, 0, varDouble},
           {"Реактивная номинальная мощность потерь холостого хода в трансформаторе, Вт", 8, 0, varDouble},
           {"Реактивная номинальная мощность потерь в линии передач, Вт", 10, 0, varDouble}});
}

// Fills one group from two blocks: the fault flags first, then the state of the stored profile.
// The second set holds the kinds of value a profile walk starts from, such as the time of the last
// record and the period.
void TMercury230::GenerateCurrentStateParams() {
    AddParamGroup(MeterState);
    TMercuryBlock* block = CreateMercBlock(0x08, 0x0A, MercuryNoSubParam);
    // The rows are grouped by Index in the order 1, 0, 3, 2, 5, 4, so neighbouring pairs are
    // swapped. Index 1 has no SubIndex 7 and Index 4 has just 0 and 1, which makes 41 flags in
    // total.
    static const TEntry bits[] = {
        {"Низкое напряжение батарейки", 1, 0, varBoolean},
        {"Нарушено функционирование памяти №2", 1, 1, varBoolean},
        {"Нарушено функционирование UART", 1, 2, varBoolean},
        {"Нарушено функционирование ADS", 1, 3, varBoolean},
        {"Ошибка обмена с памятью №1", 1, 4, varBoolean},
        {"Неисправность часов", 1, 5, varBoolean},
        {"Нарушено функционирование памяти №3", 1, 6, varBoolean},
        {"Ошибка КС ПО", 0, 0, varBoolean},
        {"Ошибка калибровочных коэффициентов", 0, 1, varBoolean},
        {"Ошибка регистров накопленной энергии", 0, 2, varBoolean},
        {"Ошибка сетевого адреса", 0, 3, varBoolean},
        {"Ошибка серийного номера", 0, 4, varBoolean},
        {"Поврежден пароль", 0, 5, varBoolean},
        {"Ошибка массива вариантов исполнения", 0, 6, varBoolean},
        {"Поврежден флаг тарификатора", 0, 7, varBoolean},
        {"Поврежден флаг отключения нагрузки", 3, 0, varBoolean},
        {"Ошибка лимита мощности", 3, 1, varBoolean},
        {"Ошибка лимита энергии", 3, 2, varBoolean},
        {"Нарушение параметров UART", 3, 3, varBoolean},
        {"Ошибка параметров индикации по тарифам", 3, 4, varBoolean},
        {"Ошибка параметров индикации по периодам", 3, 5, varBoolean},
        {"Повреждение множителя таймаута", 3, 6, varBoolean},
        {"Поврежден байт программируемых флагов", 3, 7, varBoolean},
        {"Повреждено расписание праздничных дней", 2, 0, varBoolean},
        {"Повреждено тарифное расписание", 2, 1, varBoolean},
        {"Поврежден массив таймера", 2, 2, varBoolean},
        {"Ошибка сезонных переходов", 2, 3, varBoolean},
        {"Ошибка местоположения прибора", 2, 4, varBoolean},
        {"Повреждены коэффициенты трансформации", 2, 5, varBoolean},
        {"Повреждены регистры накопления", 2, 6, varBoolean},
        {"Ошибка параметров среза", 2, 7, varBoolean},
        {"Повреждены регистры среза", 5, 0, varBoolean},
        {"Ошибка указателей журнала событий", 5, 1, varBoolean},
        {"Ошибка записи журнала событий", 5, 2, varBoolean},
        {"Повреждение регистра учета технических потерь", 5, 3, varBoolean},
        {"Ошибка мощностей технических потерь", 5, 4, varBoolean},
        {"Ошибка регистров накопленной энергии потерь", 5, 5, varBoolean},
        {"Повреждены регистры пофазного учета", 5, 6, varBoolean},
        {"Флаг поступления широковещательного сообщения", 5, 7, varBoolean},
        {"Повреждение указателей журнала ПКЭ", 4, 0, varBoolean},
        {"Ошибка записи журнала ПКЭ", 4, 1, varBoolean},
    };
    // The name is passed as the description too, so a Description filled in for one of these rows
    // would have no effect; the same holds for the loop over the profile rows.
    for (const TEntry& e : bits)
        CreateParam(e.Index, e.SubIndex, true, e.Name, e.Type, TMercuryAccess::maUser, block, MeterState,
                    e.Name);
    // The variable is reused: entries created from here on belong to the new block, so a further
    // fault flag has to be created above this line.
    block = CreateMercBlock(0x08, 0x13, MercuryNoSubParam);
    static const TEntry profile[] = {
        {"Указатель массива средних мошностей", 0, 0, varLongWord},
        {"Флаг переполнения массива срезов", 2, 0, varBoolean},
        {"Время последней записи средних мощностей", 3, 0, varDate},
        {"Длительность периода интегрирования, мин", 8, 0, varByte},
    };
    for (const TEntry& e : profile)
        CreateParam(e.Index, e.SubIndex, true, e.Name, e.Type, TMercuryAccess::maUser, block, MeterState,
                    e.Name);
}

// Makes the clock block and then the journals. The journal helper runs 36 times and makes ten
// blocks each time, 360 in all, so one more journal costs ten more requests.
void TMercury230::GenerateJournalsParams() {
    AddParamGroup(DateTimeGroup);
    TMercuryBlock* block = CreateMercBlock(0x04, 0x00, MercuryNoSubParam);
    CreateParam(0, 0, true, "Текущие дата и время", varDate, TMercuryAccess::maUser, block, DateTimeGroup,
                "Текущие дата и время");
    // Name and description differ here: the key is "День", and the longer text is only shown with
    // it.
    CreateParam(3, 0, true, "День недели", varOleStr, TMercuryAccess::maUser, block, DateTimeGroup, "День");
    CreateParam(7, 0, true, "Зима", varBoolean, TMercuryAccess::maUser, block, DateTimeGroup, "Зима");

    AddParamGroup(Journals);
    // A journal: ten records, each a block with the opening stamp (Index 0) and, where the journal
    // has one, the closing stamp (Index 6). The formats take the record number and the extra number.
    auto journal = [&](std::uint8_t number, const std::string& opening, const std::string& closing,
                       int extra) {
        // The record is counted from 0 in the request and from 1 in the name, so sub-parameter 0
        // appears as №1 and 9 as №10.
        for (int record = 0; record < 10; ++record) {
            TMercuryBlock* entryBlock = CreateMercBlock(0x04, number, static_cast<std::uint16_t>(record));
            // Pointers to the caller's strings avoid copying the formats for each record; they are
            // used only while the call lasts.
            const std::pair<std::uint8_t, const std::string*> stamps[] = {{0, &opening}, {6, &closing}};
            for (const auto& [index, format] : stamps) {
                // An empty format makes no entry, and the block is then left with the other stamp
                // alone.
                if (format->empty()) continue;
                // Both numbers are passed each time, the record first. A format with a single %d
                // uses just the record, which is why journals without a phase or tariff can pass 0
                // as the extra number.
                const std::string name = fmt::sprintf(*format, record + 1, extra);
                CreateParam(index, 0, true, name, varDate, TMercuryAccess::maUser, entryBlock, Journals,
                            name);
            }
        }
    };
    journal(0x01, "Время №%d включения прибора", "Время №%d выключения прибора", 0);
    journal(0x02, "Время №%d до коррекции часов", "Время №%d после коррекции часов", 0);
    // Phases 1 to 3 are journals 0x03 to 0x05, which fit between the clock corrections at 0x02 and
    // the power limit at 0x06.
    for (int phase = 1; phase <= 3; ++phase)
        journal(static_cast<std::uint8_t>(0x02 + phase), "Время №%d включения фазы %d",
                "Время №%d выключения фазы %d", phase);
    journal(0x06, "Время №%d начала превышения лимита мощности",
            "Время №%d окончания превышения лимита мощности", 0);
    journal(0x07, "Время №%d коррекции тарифного расписания", "", 0);
    journal(0x08, "Время №%d коррекции расписания праздничных дней", "", 0);
    journal(0x09, "Время №%d сброса регистров накопленной энергии", "", 0);
    journal(0x0A, "Время №%d инициализации массива средних мощностей", "", 0);
    // Tariffs 1 to 4 take 0x0B to 0x0E.
    for (int tariff = 1; tariff <= 4; ++tariff)
        journal(static_cast<std::uint8_t>(0x0A + tariff),
                "Время №%d превышения лимита по энергии по тарифу %d", "", tariff);
    journal(0x0F, "Время №%d коррекции параметров контроля за превышением лимита мощности", "", 0);
    journal(0x10, "Время №%d коррекции параметров контроля за превышением лимита энергии", "", 0);
    journal(0x11, "Время №%d коррекции параметров учета технических потерь", "", 0);
    journal(0x12, "Время №%d вскрытия прибора", "Время №%d закрытия прибора", 0);
    // The numbering is not continuous: it goes from 0x12 to 0x15 here, and from 0x16 to 0x20 for
    // the limits below.
    journal(0x15, "Время №%d коррекции расписания утренних и вечерних максимумов мощности", "", 0);
    journal(0x16, "Время №%d сброса массива значений максимумов мощности", "", 0);
    static const char* const limits[] = {"мин предельное", "мин нормально", "макс нормально",
                                         "макс предельное"};
    static const char* const places[] = {"по фазе 1", "по фазе 2", "по фазе 3", "частоты сети"};
    // The number rises with the inner loop, so a journal is 0x20 + 4 × place + limit. The second
    // limit for the mains frequency is 0x20 + 12 + 1 = 0x2D, and the sixteen journals end at 0x2F.
    // The order of both tables is therefore part of the addressing.
    std::uint8_t number = 0x20;
    for (const char* place : places)
        for (const char* limit : limits) {
            // The record number stays a format argument; the limit and the place are fixed text.
            const std::string tail = fmt::sprintf(" %s допустимое значение %s", limit, place);
            // The joined text goes through sprintf again inside the helper, so the limits and
            // places must not contain a percent sign.
            journal(number++, "Время №%d выхода за" + tail, "Время №%d возврата за" + tail, 0);
        }
}

}  // namespace orvik
