// The catalogue of the SET-4TM family: the service blocks, the group of meter parameters with the
// status words, programmable flags, current and fixed values, quality settings, the energy arrays,
// the journals, the auxiliary-block list and the archive block. Rows are transcribed once; the
// models a row belongs to are a mask over the device types 25 to 40.
#include <fmt/printf.h>

#include <algorithm>
#include <utility>

#include "drivers/electric/Set4tm.h"

namespace orvik {

namespace {
// "25-30,34,36-40" as a mask over the types 25 to 40.
consteval std::uint16_t Set4tmCatalogueModels(const char* text) {
    // Builds the mask in one pass over the text: digits collect into number, a dash moves the
    // collected value into first, and any other character, the terminating zero included, closes
    // the item. With the first type at 25, "25-30" sets bits 0 to 5 and gives 0x003F, and "34"
    // sets bit 9 and gives 0x0200. Being consteval, it costs nothing at run time, and a type
    // number outside the family stops the build.
    std::uint16_t mask = 0;
    int first = 0, number = 0;
    bool range = false;
    for (const char* p = text;; ++p) {
        const char c = *p;
        if (c >= '0' && c <= '9') {
            number = number * 10 + (c - '0');
            continue;
        }
        if (c == '-') {
            // The lower bound has to be saved before number is cleared, because the upper bound is
            // then collected in the same variable. For "36-40" first holds 36 while number grows
            // from 0 through 4 to 40.
            first = number;
            number = 0;
            range = true;
            continue;
        }
        // A lone number is treated as a range of one, so "34" runs the loop once. A range written
        // backwards, such as "30-25", runs it zero times and adds no model, with no complaint from
        // the compiler, so keep the lower type first.
        const int from = range ? first : number;
        for (int t = from; t <= number; ++t) {
            // Throwing during constant evaluation is a compile error, so a mistyped model never
            // reaches a running program. The same check catches an empty item: a doubled or
            // trailing comma, or a space after a comma, closes an item whose number is still 0,
            // and 0 lies below the first type. Write the lists without spaces.
            if (t < SetFirstType || t > SetLastType) throw "type out of range";
            // The shift is done in unsigned int and the result cast back, since the operands are
            // promoted beyond 16 bits. Repeating a type in the list is harmless because its bit is
            // merely set again.
            mask = static_cast<std::uint16_t>(mask | 1u << (t - SetFirstType));
        }
        // Both must be reset for the next item: a leftover number would be extended by the
        // following digits, and a leftover range flag would turn a lone type into a span starting
        // at the old first.
        number = 0;
        range = false;
        // The end of the text is tested after the item is stored, not in the loop header;
        // otherwise the last item, which has no comma behind it, would be lost.
        if (c == '\0') break;
    }
    return mask;
}

// Sixteen types fill the sixteen bits, so this mask is 0xFFFF. A seventeenth device type would
// need a wider mask type here, in the row structures and in the parser.
constexpr std::uint16_t AllModels = Set4tmCatalogueModels("25-40");
// Shared by the model rows and the status words, so that both land in the same parameter group;
// GenerateModelParams passes it on to GenerateStatusWordFlags.
constexpr const char* MeterParams = "Параметры счетчика";

// One parameter of the meter group. Cmd, Param and Sub together identify the block the parameter
// is read with, and rows that agree in all three share one block. Index and Bit give its place
// within the block's data. The same block address may stand in rows with different masks, which is
// how one model gets additional parameters in a block that others have too.
struct TRow {
    std::uint8_t Cmd, Param;
    // The subparameter, or None when the block has none. None and 0 are different addresses: the
    // network address is read as 8/5/0 on some models and as 8/5 without subparameter on the
    // others, and the two must not be merged.
    std::uint16_t Sub;
    // Index counts bytes from the start of the data and Bit counts bits within that byte. Several
    // values may share a byte: in block 8/18 byte 0 holds four of them, starting at bits 0, 2, 4
    // and 6.
    std::uint8_t Index, Bit;
    TVarType Type;
    // Serves both as the parameter's name and as the last argument of CreateParam. The same name
    // may stand in several rows as long as their masks don't overlap, as the software version does
    // for 25-39 and for 40.
    const char* Name;
    std::uint16_t Mask;
};

// Shorthand for the marker "no subparameter", to keep the table rows short. It is compared as part
// of the block address, so rows and lookups have to use the same constant.
constexpr std::uint16_t None = SetNoSubParam;

// The meter parameters outside the status words, in the order of first appearance.
constexpr TRow ModelRows[] = {
    {9, 0, 0, 0, 0, varDate, "Текущее время", AllModels},
    {8, 0, None, 0, 0, varLongWord, "Серийный номер", AllModels},
    {8, 0, None, 4, 0, varDate, "Дата выпуска", AllModels},
    {8, 2, None, 0, 0, varWord, "Коэффициент трансформации по напряжению",
     Set4tmCatalogueModels("25-37,39-40")},
    {8, 2, None, 2, 0, varWord, "Коэффициент трансформации по току", Set4tmCatalogueModels("25-37,39-40")},
    {8, 3, None, 0, 0, varOleStr, "Номер версии ПО", Set4tmCatalogueModels("25-39")},
    {8, 5, 0, 0, 0, varByte, "Сетевой адрес", Set4tmCatalogueModels("25-30,34-35,37-40")},
    {8, 5, 1, 0, 0, varLongWord, "Расширенный сетевой адрес", Set4tmCatalogueModels("25-30,34-35,37-40")},
    {8, 7, None, 0, 0, varByte, "Час перехода на летнее время", AllModels},
    {8, 7, None, 1, 0, varByte, "День недели перехода на летнее время", AllModels},
    {8, 7, None, 2, 0, varByte, "Месяц перехода на летнее время", AllModels},
    {8, 8, None, 0, 0, varByte, "Час перехода на зимнее время", AllModels},
    {8, 8, None, 1, 0, varByte, "День недели перехода на зимнее время", AllModels},
    {8, 8, None, 2, 0, varByte, "Месяц перехода на зимнее время", AllModels},
    {8, 11, None, 0, 0, varOleStr, "Наименование точки учета", AllModels},
    {8, 14, None, 0, 0, varDate, "Дата начала текущего тарифа", AllModels},
    {8, 14, None, 6, 0, varByte, "Номер текущего тарифа", AllModels},
    {8, 18, None, 0, 0, varSingle, "Номинальный ток, А", AllModels},
    {8, 18, None, 0, 2, varSingle, "Номинальное напряжение, В", AllModels},
    {8, 18, None, 0, 4, varSingle, "Класс точности по реактивной энергии, %", AllModels},
    {8, 18, None, 0, 6, varSingle, "Класс точности по активной энергии, %", AllModels},
    {8, 18, None, 1, 0, varSingle, "Постоянная счетчика, имп/кВт*ч", AllModels},
    {8, 18, None, 1, 4, varByte, "Число фаз счетчика", AllModels},
    {8, 18, None, 1, 6, varSingle, "Температурный диапазон, °C", AllModels},
    {8, 18, None, 1, 7, varByte, "Число направлений", AllModels},
    {8, 6, 0, 1, 0, varByte, "Время интегрирования 1-го массива профиля мощности, мин",
     Set4tmCatalogueModels("25-37,39-40")},
    {8, 6, 1, 1, 0, varByte, "Время интегрирования 2-го массива профиля мощности, мин",
     Set4tmCatalogueModels("25-37,39-40")},
    {8, 4, 0, 0, 0, varDate, "Время начала среза 1-го массива профиля мощности",
     Set4tmCatalogueModels("25-37,39-40")},
    {8, 4, 0, 5, 0, varWord, "Указатель 1-го массива профиля мощности", Set4tmCatalogueModels("25-37,39-40")},
    {8, 4, 1, 0, 0, varDate, "Время начала среза 2-го массива профиля мощности",
     Set4tmCatalogueModels("25-37,39-40")},
    {8, 4, 1, 5, 0, varWord, "Указатель 2-го массива профиля мощности", Set4tmCatalogueModels("25-37,39-40")},
    {8, 5, None, 0, 0, varByte, "Сетевой адрес", Set4tmCatalogueModels("31-33,36")},
    {8, 6, 2, 1, 0, varByte, "Время интегрирования 3-го массива профиля мощности, мин",
     Set4tmCatalogueModels("35")},
    {8, 4, 2, 0, 0, varDate, "Время начала среза 3-го массива профиля мощности", Set4tmCatalogueModels("35")},
    {8, 4, 2, 5, 0, varWord, "Указатель 3-го массива профиля мощности", Set4tmCatalogueModels("35")},
    {8, 14, None, 6, 6, varBoolean, "До превышения лимита энергии", Set4tmCatalogueModels("37")},
    {8, 14, None, 6, 7, varBoolean, "После превышения лимита энергии", Set4tmCatalogueModels("37")},
    {8, 6, None, 1, 0, varByte, "Время интегрирования 1-го массива профиля мощности, мин",
     Set4tmCatalogueModels("38")},
    {8, 4, None, 0, 0, varDate, "Время начала среза 1-го массива профиля мощности",
     Set4tmCatalogueModels("38")},
    {8, 4, None, 5, 0, varWord, "Указатель 1-го массива профиля мощности", Set4tmCatalogueModels("38")},
    {8, 3, 0, 0, 0, varOleStr, "Номер версии ПО", Set4tmCatalogueModels("40")},
    {8, 3, 1, 0, 0, varOleStr, "CRC ПО", Set4tmCatalogueModels("40")},
};

// A flag of the main status word. Unlike the rows above it carries no block address, since
// GenerateStatusWordFlags puts the matching flags into a single block and derives the byte and the
// bit from the number.
struct TStatusFlag {
    // Counted from 1, and so converted with number minus one: flag 1 is byte 0 bit 0, flag 8 is
    // byte 0 bit 7, flag 9 is byte 1 bit 0, and flag 54, the highest here, is byte 6 bit 5. A zero
    // would wrap to a meaningless position.
    std::uint8_t Number;
    const char* Name;
    // Rows with the same number must have masks that don't overlap, or a model would get two
    // parameters for the same bit. Numbers above 40 appear only for models among 28-30 and 39-40,
    // the ones whose status block is read with subparameter 4.
    std::uint16_t Mask;
};

// The status-word flags by number; a number has one text per model. The texts are the meters' own,
// Latin "E" and misprints included.
constexpr TStatusFlag StatusFlags[] = {
    {1, "Низкое напряжение батареи (Е-01)", Set4tmCatalogueModels("25-40")},
    {2, "Нет ответа таймера (Е-02)", Set4tmCatalogueModels("25-28,31-36")},
    {2, "Ошибка массивов времени/даты в ОЗУ МК (Е-02)", Set4tmCatalogueModels("37-40")},
    {3, "Не ходят часы таймера (Е-03)", Set4tmCatalogueModels("25-28,31-32,34-38")},
    {3, "Ошибка формата времени в таймере (Е-03)", Set4tmCatalogueModels("33")},
    {4, "Нет ответа термометра (Е-04)", Set4tmCatalogueModels("25-27,29")},
    {4, "Неисправен внутренний термометр (Е-04)", Set4tmCatalogueModels("28,30")},
    {4, "Неисправно ОЗУ таймера (Е-04)", Set4tmCatalogueModels("31-32")},
    {4, "Нет системноговремени в FRAM (Е-04)", Set4tmCatalogueModels("33-35")},
    {5, "Нет ответа от FRAM (Е-05)", Set4tmCatalogueModels("25-27,29")},
    {5, "Неисправна память параметров и данных (Е-05)", Set4tmCatalogueModels("28,30")},
    {5, "Нет ответа от EEPROM1 (Е-05)", Set4tmCatalogueModels("31")},
    {5, "Нет ответа ДСП (Е-05)", Set4tmCatalogueModels("32")},
    {5, "Ошибка Data Flash контроллера (Е-05)", Set4tmCatalogueModels("33-35")},
    {5, "Неисправны входные цепи измерителя (Е-05)", Set4tmCatalogueModels("36-40")},
    {6, "Нет ответа от EEPROM2 (Е-06)", Set4tmCatalogueModels("25-27,29,31-32")},
    {6, "Неисправна память данных и журнала событий (Е-06)", Set4tmCatalogueModels("28,30")},
    {6, "Ошибка EEPROM (Е-06)", Set4tmCatalogueModels("34-35")},
    {6, "Неисправна EEPROM2 (Е-06)", Set4tmCatalogueModels("36-38")},
    {6, "Неисправна энергонезависимая память данных и журналов (Е-06)", Set4tmCatalogueModels("39-40")},
    {7, "Нет ответа от EEPROM3 (Е-07)", Set4tmCatalogueModels("25-27,29,31-32")},
    {7, "Неисправна память 1-го базового массива профиля (Е-07)", Set4tmCatalogueModels("28,30")},
    {7, "Ошибка FRAM2 (Е-07)", Set4tmCatalogueModels("34-35")},
    {7, "Неисправна EEPROM3 (Е-07)", Set4tmCatalogueModels("37-38")},
    {7, "Неисправна энергонезависимая память профиля параметров (Е-07)", Set4tmCatalogueModels("39-40")},
    {8, "Нет ответа от EEPROM4 (Е-08)", Set4tmCatalogueModels("25-27,29,31-32")},
    {8, "Неисправна память 2-го базового массива профиля (Е-08)", Set4tmCatalogueModels("28,30")},
    {8, "Ошибка FRAM (Е-08)", Set4tmCatalogueModels("33")},
    {8, "Ошибка FRAM1 (Е-08)", Set4tmCatalogueModels("34-35")},
    {9, "Ошибка КС управляющей программы (Е-09)", Set4tmCatalogueModels("25-27,29,31-38")},
    {9, "Ошибка КС метрологически незначимой части ПО (Е-09)", Set4tmCatalogueModels("28,30,39-40")},
    {10, "Ошибка 1-го массива заводских параметров (Е-10)", Set4tmCatalogueModels("25-30")},
    {10, "Ошибка КС фазовых множителей (E-10)", Set4tmCatalogueModels("31")},
    {10, "Ошибка КС массива калибровочных коэффициентов в ОЗУ ДСП (E-10)", Set4tmCatalogueModels("32")},
    {10, "Ошибка КС массива калибровочных коэффициентов (E-10)", Set4tmCatalogueModels("33-38")},
    {10, "Ошибка КС основного массива калибровочных коэффициентов (E-10)", Set4tmCatalogueModels("39-40")},
    {11, "Ошибка 2-го массива заводских параметров (Е-11)", Set4tmCatalogueModels("25-30")},
    {11, "Ошибка КС угловых множителей (E-11)", Set4tmCatalogueModels("31")},
    {11, "Ошибка КС серийного номера в ОЗУ ДСП (E-11)", Set4tmCatalogueModels("32")},
    {11, "Ошибка КС серийного номера (E-11)", Set4tmCatalogueModels("33-35")},
    {11, "Ошибка КС массива варианта исполнения (E-11)", Set4tmCatalogueModels("36-38")},
    {11, "Ошибка КС дублирующего массива калибровочных коэффициентов (E-11)", Set4tmCatalogueModels("39-40")},
    {12, "Ошибка КС массива расписания праздничных дней (Е-12)", Set4tmCatalogueModels("25-40")},
    {13, "Ошибка КС массива тарифного расписания (Е-13)", Set4tmCatalogueModels("25-40")},
    {14, "Ошибка КС указателей журналов событий (Е-14)", Set4tmCatalogueModels("25-32")},
    {14, "Ошибка КС списка перенесенных дней (Е-14)", Set4tmCatalogueModels("33-35")},
    {14, "Ошибка КС массива указателей (Е-14)", Set4tmCatalogueModels("36-40")},
    {15, "Ошибка КС массива флагов журналов событий (Е-15)", Set4tmCatalogueModels("25,28")},
    {15, "Ошибка КС текущего массива счетных импульсов от внешнего датчика (Е-15)",
     Set4tmCatalogueModels("26-27,29")},
    {15, "Нет конфигурации EEPROM3,4 в EEPROM1 (Е-15)", Set4tmCatalogueModels("31-32")},
    {15, "Ошибка указателя текущего среза (Е-15)", Set4tmCatalogueModels("33-35")},
    {15, "Ошибка КС списка перенсенных дней (Е-15)", Set4tmCatalogueModels("36-40")},
    {16, "Ошибка КС текущего массива энергии (Е-16)", Set4tmCatalogueModels("25-28,30,34-40")},
    {16, "Ошибка КС текущего массива энергии по сумме фаз (Е-16)", Set4tmCatalogueModels("29")},
    {16, "Ошибка текущего массива энергии при загрузке из таймера (Е-16)", Set4tmCatalogueModels("31-32")},
    {16, "Ошибка КС текущего массива энергии в FRAM (Е-16)", Set4tmCatalogueModels("33")},
    {17, "Ошибка сетевого адреса счетчика (Е-17)", Set4tmCatalogueModels("25-30")},
    {17, "Ошибка КС массива времени включения/выключения (Е-17)", Set4tmCatalogueModels("31-32")},
    {17, "Ошибка КС массива параметров измерителя качества электричества (Е-17)",
     Set4tmCatalogueModels("33-35")},
    {17, "Ошибка КС массива лимитов мощности по типам дней (Е-17)", Set4tmCatalogueModels("37-38")},
    {17, "Ошибка КС массива порога мощности расширенного (Е-17)", Set4tmCatalogueModels("39-40")},
    {18, "Ошибка КС массива программируемых флагов (Е-18)", Set4tmCatalogueModels("25-30")},
    {18, "Таймер остановлен при включении питания (Е-18)", Set4tmCatalogueModels("31,34-35")},
    {18, "Не ходят часы таймера (Е-18)", Set4tmCatalogueModels("33")},
    {18, "Ошибка КС массива параметров службы контроля напряжения сети (Е-18)",
     Set4tmCatalogueModels("37-40")},
    {19, "Ошибка КС текущего указателя 1-го массива профиля мощности (Е-19)", Set4tmCatalogueModels("25-30")},
    {19, "Ошибка КС массива времени и номера текущего тарифа в ОЗУ таймера (Е-19)",
     Set4tmCatalogueModels("31-32")},
    {19, "Ошибка КС массива времени и номера текущего тарифа (Е-19)", Set4tmCatalogueModels("33-40")},
    {20, "Ошибка КС текущего указателя 2-го массива профиля мощности (Е-20)", Set4tmCatalogueModels("25-30")},
    {20, "Ошибка КС массива времени коррекции времени (Е-20)", Set4tmCatalogueModels("31")},
    {20, "Ошибка (записи) внешней Data Flash (Е-20)", Set4tmCatalogueModels("33-35")},
    {20, "Ошибка КС 1-го расширенного массива пр-х флагов (Е-20)", Set4tmCatalogueModels("37-40")},
    {21, "Ошибка КС массива пароля 1-го уровня доступа (Е-21)", Set4tmCatalogueModels("25-30")},
    {21, "Ошибка КС массива времени коррекции тарифного рассписания (Е-21)", Set4tmCatalogueModels("31")},
    {21, "Ошибка КС расписания максимумов мощности (Е-21)", Set4tmCatalogueModels("33-35")},
    {21, "Ошибка КС начала расчетного периода (Е-21)", Set4tmCatalogueModels("37-40")},
    {22, "Ошибка КС массива пароля 2-го уровня доступа (Е-22)", Set4tmCatalogueModels("25-30")},
    {22, "Ошибка КС массива времени коррекции рассписания праздничных дней (Е-22)",
     Set4tmCatalogueModels("31")},
    {22, "Ошибка массива регистров энергий на период в EEPROM (Е-22)", Set4tmCatalogueModels("33-35")},
    {22, "Ошибка КС коэффициентов списания (Е-22)", Set4tmCatalogueModels("37-38")},
    {23, "Ошибка КС массива максимума мощности 1 (Е-23)", Set4tmCatalogueModels("25-30")},
    {23, "Ошибка КС массива времени сброса показаний (Е-23)", Set4tmCatalogueModels("31")},
    {23, "Ошибка КС записи в журналах событий массива времени сброса показаний (Е-23)",
     Set4tmCatalogueModels("32")},
    {23, "Ошибка КС записи в журналах событий (Е-23)", Set4tmCatalogueModels("33-35")},
    {23, "Ошибка КС записи в журналах (Е-23)", Set4tmCatalogueModels("36-40")},
    {24, "Ошибка КС массива максимума мощности 2 (Е-24)", Set4tmCatalogueModels("25-30")},
    {24, "Ошибка КС массива регистров накопленной энергиии (Е-24)", Set4tmCatalogueModels("31,33-35")},
    {24, "Ошибка КС массива регистров накопленной энергиии в EEPROM (Е-24)", Set4tmCatalogueModels("36-40")},
    {25, "Ошибка КС массива коэффициентов трансформации (Е-25)", Set4tmCatalogueModels("25-26,28-30")},
    {25, "Ошибка КС длительности среза (Е-25)", Set4tmCatalogueModels("31-35")},
    {25, "Ошибка КС множителя таймаута для канала RS485 (Е-25)", Set4tmCatalogueModels("36-40")},
    {26, "Ошибка КС параметров настройки  интерфейса RS-485 (Е-26)", Set4tmCatalogueModels("25-30")},
    {26, "Ошибка КС адреса прибора (Е-26)", Set4tmCatalogueModels("31-40")},
    {27, "Ошибка КС массива параметров измерителя качества (Е-27)", Set4tmCatalogueModels("25-30")},
    {27, "Ошибка КС пароля (Е-27)", Set4tmCatalogueModels("31-40")},
    {28, "Ошибка КС массива масок индикации (Е-28)", Set4tmCatalogueModels("25-30,36-40")},
    {28, "Нет температуры калибровки в EEPROM1 (Е-28)", Set4tmCatalogueModels("31")},
    {28, "Нет температуры калибровки в ОЗУ ДСП (Е-28)", Set4tmCatalogueModels("32")},
    {28, "Нет температуры калибровки (Е-28)", Set4tmCatalogueModels("33")},
    {29, "Ошибка КС массива конфигурации испытательных выходов (Е-29)", Set4tmCatalogueModels("25-30,36-40")},
    {29, "Повторная коррекция времени в течении суток (Е-29)", Set4tmCatalogueModels("31")},
    {29, "Нет константы коррекции точности хода в ОЗУ ДСП (Е-29)", Set4tmCatalogueModels("32")},
    {29, "Нет константы коррекции точности хода (Е-29)", Set4tmCatalogueModels("33-35")},
    {30, "Ошибка КС времени перехода на летнее время (Е-30)", Set4tmCatalogueModels("25-27")},
    {30, "Нет ответа термометра (Е-30)", Set4tmCatalogueModels("31-35")},
    {30, "Ошибка КС периода индикации (Е-30)", Set4tmCatalogueModels("36-40")},
    {31, "Ошибка КС времени перехода на зимнее время (Е-31)", Set4tmCatalogueModels("25-27")},
    {31, "Ошибка КС времени перехода на сезонное время (Е-31)", Set4tmCatalogueModels("28-30")},
    {31, "Нет термометра в составе прибора (Е-31)", Set4tmCatalogueModels("31")},
    {31, "Ошибка КС сообщения ДСП (Е-31)", Set4tmCatalogueModels("32")},
    {31, "Ошибка массива программируемых флагов (Е-31)", Set4tmCatalogueModels("33-40")},
    {32, "Ошибка КС массива времени последнего программирования (Е-32)", Set4tmCatalogueModels("25,30")},
    {32, "Ошибка параметра \"Начало расчетного периода\" (Е-32)", Set4tmCatalogueModels("26-29")},
    {32, "Аппаратная защита записи в EEPROM1 (Е-32)", Set4tmCatalogueModels("31")},
    {32, "Ошибка запроса ДСП (Е-32)", Set4tmCatalogueModels("32")},
    {32, "Ошибка записи времени перехода зима/лето и лето/зима (Е-32)", Set4tmCatalogueModels("33-35")},
    {32, "Ошибка записи времени перехода на сезонное время (Е-32)", Set4tmCatalogueModels("36-40")},
    {33, "Ошибка КС параметра \"Период индикации\" (Е-33)", Set4tmCatalogueModels("25-30")},
    {33, "Недопустимая команда ДСП (Е-33)", Set4tmCatalogueModels("32")},
    {33, "Ошибка записи наименования точки учета (Е-33)", Set4tmCatalogueModels("33-40")},
    {34, "Ошибка КС массива наименования точки учета (Е-34)", Set4tmCatalogueModels("25-30")},
    {34, "Ошибка КС массива коэффициентов трансформации (Е-34)", Set4tmCatalogueModels("32-35")},
    {34, "Ошибка КС скорости обмена по RS485 (Е-34)", Set4tmCatalogueModels("36-40")},
    {35, "Ошибка КС одного или нескольких архивов учтенной энергии (Е-35)", Set4tmCatalogueModels("25-30")},
    {35, "Ошибка КС массива варианта исполнения счетчика в ОЗУ ДСП (Е-35)", Set4tmCatalogueModels("32")},
    {35, "Ошибка КС массива варианта исполнения счетчика (Е-35)", Set4tmCatalogueModels("33-35")},
    {35, "Ошибка КС массива параметров измерителя качества (Е-35)", Set4tmCatalogueModels("36-40")},
    {36, "Ошибка КС параметров измерителя потерь (Е-36)", Set4tmCatalogueModels("25-30")},
    {36, "Ошибка КС программы ДСП (Е-36)", Set4tmCatalogueModels("32")},
    {36, "Ошибка КС страницы пользовательских параметров (Е-36)", Set4tmCatalogueModels("33-35")},
    {36, "Ошибка КС массивов леитов энергии за расчетный период (Е-36)", Set4tmCatalogueModels("39-40")},
    {37, "Ошибка КС массива энергии потерь (Е-37)", Set4tmCatalogueModels("25-27,29")},
    {37, "Ошибка КС записи в журналах ПКЭ и превышения порога мощности (Е-37)",
     Set4tmCatalogueModels("33-35")},
    {37, "Ошибка КС массива единиц оплаты (Е-37)", Set4tmCatalogueModels("37-38")},
    {38, "Флаг поступления широковещательного сообщения (Е-38)", Set4tmCatalogueModels("25-30,32-40")},
    {39, "Нет измеряемых напряжений (Е-39)", Set4tmCatalogueModels("25-26,29,34-35")},
    {39, "Нет термометра в составе прибора (Е-39)", Set4tmCatalogueModels("32")},
    {39, "Ошибка КС массива лимита энергии за сутки (Е-39)", Set4tmCatalogueModels("37,40")},
    {40, "Аппаратная защита памяти калибровочных коэффициентов (Е-40)", Set4tmCatalogueModels("25-30,32-40")},
    {41, "Ошибка КС расписания максимумов мощности (Е-41)", Set4tmCatalogueModels("28-29")},
    {42, "Ошибка КС метрологически значимой части ПО (Е-42)", Set4tmCatalogueModels("28-29,39-40")},
    {43, "Ошибка КС загрузчика кода метрологически незначимого ПО (Е-43)", Set4tmCatalogueModels("29")},
    {43, "Ошибка КС массива варианта исполнения (Е-43)", Set4tmCatalogueModels("39-40")},
    {44, "Ошибка КС параметров управления нагрузкой (Е-44)", Set4tmCatalogueModels("28-29")},
    {44, "Ошибка КС паролей управления нагрузкой (Е-44)", Set4tmCatalogueModels("39-40")},
    {45, "Ошибка КС расписания управления нагрузкой (Е-45)", Set4tmCatalogueModels("28-29,39-40")},
    {46, "Ошибка КС числа усреднения вспомогательных параметров (Е-46)", Set4tmCatalogueModels("28-29")},
    {46, "Ошибка КС параметров заданного режима индикации (Е-46)", Set4tmCatalogueModels("39-40")},
    {47, "Ошибка КС идентификатора счетчика (Е-47)", Set4tmCatalogueModels("28-29,39-40")},
    {48, "Ошибка КС текущего массива энергии по фазе 1 (Е-48)", Set4tmCatalogueModels("29")},
    {49, "Ошибка КС текущего массива энергии по фазе 2 (Е-49)", Set4tmCatalogueModels("29")},
    {50, "Ошибка КС текущего массива энергии по фазе 3 (Е-50)", Set4tmCatalogueModels("29")},
    {51, "Ошибка чередования фаз напряжений (Е-51)", Set4tmCatalogueModels("28-29")},
    {52, "Ошибка параметров и текущего указателя 3-го массива профиля параметров (Е-52)",
     Set4tmCatalogueModels("28")},
    {53, "Ошибка пароля 3-го уровня доступа (Е-53)", Set4tmCatalogueModels("28")},
    {54, "Ошибка одной из статистических таблиц характеристик провалов и перенапряжений (Е-54)",
     Set4tmCatalogueModels("28")},
};

// The position in the array is the bit number in byte 4 of the extended status block with
// subparameter 2, so the order is part of the protocol: inserting a name in the middle would shift
// the meaning of the ones behind it.
constexpr const char* ExtStatusFlags2[] = {"Режим индикации", "Вид энергии",        "Номер тарифа",
                                           "Сброс",           "Электронная пломба", "Электронная пломба2"};
// Bits 0 to 3 of byte 4 in the block with subparameter 3, again by position. These flags speak of
// three phases, and the SEB-1TM.02D is left without them.
constexpr const char* ExtStatusFlags3[] = {"Неправильное чередование фаз", "Нет напряжения в фазе 1",
                                           "Нет напряжения в фазе 2", "Нет напряжения в фазе 3"};

// Indexed by the profile array number counted from 0, for the names of the integration-time
// blocks. The size matches the three arrays that GenerateModelParams handles at most.
constexpr const char* Ordinals[3] = {"1-го", "2-го", "3-го"};

// ---- programmable flags, values, quality settings ----

struct TFlagRow {
    // Sub selects one of the blocks 8/9/0 to 8/9/2 for the programmable flags, and 8/21/Sub for
    // the quality settings, which reuse this structure. Command and parameter are therefore fixed
    // in the methods and not in the rows.
    std::uint8_t Sub, Index, Bit;
    TVarType Type;
    const char* Name;
    // Tested against the current model for each row separately. When no row of a Sub passes, the
    // block for that Sub isn't created at all.
    std::uint16_t Mask;
};

// Rows with the same Sub go to one block in table order. Index 1 stands before index 0 in blocks
// that have both, so the order of the parameters isn't the order of the bytes. A row with a Sub
// above 2 would be ignored until the loop in GenerateProgrammedFlags is extended.
constexpr TFlagRow ProgrammedFlags[] = {
    {0, 1, 0, varBoolean, "Автоматический переход на зимнее/летнее время", AllModels},
    {0, 1, 1, varBoolean, "Неполные срезы в массиве профиля мощности",
     Set4tmCatalogueModels("25-30,32-35,37-40")},
    {0, 1, 2, varBoolean, "Восстановление прерванного режима индикации после включения питания",
     Set4tmCatalogueModels("25-30,32-40")},
    {0, 1, 3, varBoolean, "Автоматическое закрытие первого канала связи",
     Set4tmCatalogueModels("25-30,32-40")},
    {0, 1, 6, varBoolean, "Однотарифный режим учета", Set4tmCatalogueModels("25-30,32-40")},
    {0, 0, 0, varBoolean, "Автоматическое закрытие второго канала связи", Set4tmCatalogueModels("33,35")},
    {0, 0, 1, varBoolean, "Однонаправленный режим учета энергии", Set4tmCatalogueModels("25-30,33,35")},
    {0, 0, 2, varByte, "Порог чувствительности в мА", Set4tmCatalogueModels("28-30,33,35")},
    {0, 0, 3, varByte, "Коррекция погрешности измерительного тракта", Set4tmCatalogueModels("33,35")},
    {0, 0, 4, varBoolean, "Использовать 1-й массив для ведения профиля мощности с учетом потерь",
     Set4tmCatalogueModels("26,28-30,35")},
    {0, 0, 5, varBoolean, "Использовать 2-й массив для ведения профиля мощности с учетом потерь",
     Set4tmCatalogueModels("26,28-30,35")},
    {0, 0, 6, varBoolean, "Использовать 3-й массив для ведения профиля мощности с учетом потерь",
     Set4tmCatalogueModels("35")},
    {0, 0, 7, varBoolean, "Блокировка записи до конца суток", Set4tmCatalogueModels("26")},
    {1, 1, 0, varBoolean, "Расчетный период с 1-го числа месяца",
     Set4tmCatalogueModels("26-27,29,34-35,37-40")},
    {1, 1, 3, varBoolean, "Включен режим предоплаты", Set4tmCatalogueModels("37-40")},
    {1, 1, 7, varBoolean, "Управление нагрузкой при превышении суточного лимита энергии",
     Set4tmCatalogueModels("29")},
    {1, 0, 3, varBoolean, "Управление нагрузкой при перегреве счетчика", Set4tmCatalogueModels("29,37-40")},
    {1, 0, 4, varBoolean, "Управление нагрузкой при превышении лимита мощности",
     Set4tmCatalogueModels("29,37-40")},
    {1, 0, 5, varBoolean, "Включение нагрузки минуя нажатие кнопки", Set4tmCatalogueModels("29")},
    {1, 0, 6, varBoolean, "Управление нагрузкой по расписанию", Set4tmCatalogueModels("29")},
    {1, 0, 7, varBoolean, "Управление нагрузкой в режиме контроля напряжения", Set4tmCatalogueModels("29")},
    {2, 1, 0, varBoolean, "Коррекция времени по оптопорту", Set4tmCatalogueModels("29,34-35")},
    {2, 1, 1, varBoolean, "Коррекция времени по первому каналу RS-485", Set4tmCatalogueModels("29,34-35")},
    {2, 1, 2, varBoolean, "Коррекция времени по второму каналу RS-485", Set4tmCatalogueModels("34-35")},
    {2, 1, 3, varBoolean, "Ручная коррекция времени", Set4tmCatalogueModels("29,34-35")},
    {2, 1, 4, varBoolean, "Ответ коротким адресом", Set4tmCatalogueModels("37-40")},
    {2, 1, 5, varByte, "Номер алгоритма формирования сигнала индикации превышения порога мощности",
     Set4tmCatalogueModels("26-27,29,34-35")},
    {2, 0, 0, varBoolean, "Управление нагрузкой при превышении суточного лимита энергии по сумме тарифов",
     Set4tmCatalogueModels("29")},
    {2, 0, 1, varBoolean, "Управление нагрузкой при превышении лимита энергии за расчетный период",
     Set4tmCatalogueModels("29")},
    {2, 0, 2, varBoolean,
     "Управление нагрузкой при превышении лимита энергии за расчетный период по сумме тарифов",
     Set4tmCatalogueModels("29")},
};

// One quantity of the values groups: the three-phase form (base 0x0200/0x0300) and the single form
// (base 0x0000/0x0100). Phase names: either the base text with the suffixes, or given per phase.
struct TQuantity {
    // The low byte of the subparameter of command 8, parameter 0x1B; the high byte tells the form
    // and whether the value is current or fixed. Code 0x10 becomes 0x0210 for current phase
    // voltages, 0x0310 for fixed ones, and 0x0010 and 0x0110 for the single voltage.
    std::uint8_t Code;
    const char* Three;      // base text, or null
    const char* Phases[3];  // explicit phase names (then no sum unless SumName)
    const char* SumName;    // index 0 with explicit phase names
    std::uint16_t SumMask;  // models with SumName
    // Models that read the three-phase form. A row with a nonzero mask here must have either the
    // base text or the three phase names filled in, since the names are turned into strings
    // without a null check. The rows that have neither keep this mask at 0.
    std::uint16_t ThreeMask;
    // Name of the single value, or null when there is no single form. Where a row has both forms
    // their masks are disjoint, so a model gets one of the two, for example the three currents on
    // 25-30 and 32-35 but one current on 36-37 and 39-40.
    const char* Single;
    std::uint16_t SingleMask;
    // Set for the averaged quantities, which are offered among the current values and skipped when
    // the fixed group is built.
    bool CurrentOnly;
};

// The table order is the order in which parameters appear within both value groups. Values are
// four bytes apart in a block: the sum at 0 and phases 1 to 3 at 4, 8 and 12. Models 31 and 38 are
// in none of the masks; the two types that GenerateParams treats apart have their values built
// differently or not at all.
constexpr TQuantity Quantities[] = {
    {0x00,
     "Активная мощность",
     {},
     nullptr,
     0,
     Set4tmCatalogueModels("25-30,32-35"),
     "Активная мощность",
     Set4tmCatalogueModels("36-37,39-40"),
     false},
    {0x04,
     "Реактивная мощность",
     {},
     nullptr,
     0,
     Set4tmCatalogueModels("25-30,32-35"),
     "Реактивная мощность",
     Set4tmCatalogueModels("36-37,39-40"),
     false},
    {0x08,
     "Полная мощность",
     {},
     nullptr,
     0,
     Set4tmCatalogueModels("25-30,32-35"),
     "Полная мощность",
     Set4tmCatalogueModels("36-37,39-40"),
     false},
    {0x10,
     nullptr,
     {"Напряжение по фазе 1", "Напряжение по фазе 2", "Напряжение по фазе 3"},
     nullptr,
     0,
     Set4tmCatalogueModels("25-30,32-35"),
     "Фазное напряжение",
     Set4tmCatalogueModels("36-37,39-40"),
     false},
    {0x14,
     nullptr,
     {"Межфазное напряжение 12", "Межфазное напряжение 23", "Межфазное напряжение 31"},
     nullptr,
     0,
     Set4tmCatalogueModels("32-35"),
     nullptr,
     0,
     false},
    {0x18,
     nullptr,
     {},
     nullptr,
     0,
     0,
     "Напряжение прямой последовательности",
     Set4tmCatalogueModels("32-35"),
     false},
    {0x1C,
     nullptr,
     {},
     nullptr,
     0,
     0,
     "Напряжение встроенной батареи",
     Set4tmCatalogueModels("36-37,39-40"),
     false},
    {0x20,
     nullptr,
     {"Ток по фазе 1", "Ток по фазе 2", "Ток по фазе 3"},
     "Ток нулевой последовательности",
     Set4tmCatalogueModels("29"),
     Set4tmCatalogueModels("25-30,32-35"),
     "Ток",
     Set4tmCatalogueModels("36-37,39-40"),
     false},
    {0x24,
     nullptr,
     {"Коэфф искажения синусоидальности тока по фазе 1", "Коэфф искажения синусоидальности тока по фазе 2",
      "Коэфф искажения синусоидальности тока по фазе 3"},
     nullptr,
     0,
     Set4tmCatalogueModels("33,35"),
     nullptr,
     0,
     false},
    {0x28,
     nullptr,
     {},
     nullptr,
     0,
     0,
     "Коэфф нессиметрии тока по обратной последовательности",
     Set4tmCatalogueModels("33,35"),
     false},
    {0x2C,
     nullptr,
     {},
     nullptr,
     0,
     0,
     "Коэфф нессиметрии тока по нулевой последовательности",
     Set4tmCatalogueModels("33,35"),
     false},
    {0x30,
     "Коэфф активной мощности cos",
     {},
     nullptr,
     0,
     Set4tmCatalogueModels("25-30,32-35"),
     "Коэфф активной мощности cos",
     Set4tmCatalogueModels("36-37,39-40"),
     false},
    {0x34,
     "Коэфф реактивной мощности sin",
     {},
     nullptr,
     0,
     Set4tmCatalogueModels("25-30,32-35"),
     "Коэфф реактивной мощности sin",
     Set4tmCatalogueModels("36-37,39-40"),
     false},
    {0x38,
     "Коэфф реактивной мощности tg",
     {},
     nullptr,
     0,
     Set4tmCatalogueModels("25-30,32-35"),
     "Коэфф реактивной мощности tg",
     Set4tmCatalogueModels("36-37,39-40"),
     false},
    {0x40, nullptr, {}, nullptr, 0, 0, "Частота сети, Гц", Set4tmCatalogueModels("25-30,32-37,39-40"), false},
    {0x70,
     nullptr,
     {},
     nullptr,
     0,
     0,
     "Температура внутри счетчика",
     Set4tmCatalogueModels("25-30,33-35"),
     false},
    {0x80,
     nullptr,
     {"Коэфф искажения синусоидальности фазного напряжения по фазе 1",
      "Коэфф искажения синусоидальности фазного напряжения по фазе 2",
      "Коэфф искажения синусоидальности фазного напряжения по фазе 3"},
     nullptr,
     0,
     Set4tmCatalogueModels("32-35"),
     nullptr,
     0,
     false},
    {0x84,
     nullptr,
     {"Коэфф искажения синусоидальности межфазного напряжения фаз 12",
      "Коэфф искажения синусоидальности межфазного напряжения фаз 23",
      "Коэфф искажения синусоидальности межфазного напряжения фаз 31"},
     nullptr,
     0,
     Set4tmCatalogueModels("32-35"),
     nullptr,
     0,
     false},
    {0x88,
     nullptr,
     {},
     nullptr,
     0,
     0,
     "Коэфф нессиметрии напряжения по обратной последовательности",
     Set4tmCatalogueModels("32-35"),
     false},
    {0x8C,
     nullptr,
     {},
     nullptr,
     0,
     0,
     "Коэфф нессиметрии напряжения нулевой последовательности",
     Set4tmCatalogueModels("32-35"),
     false},
    {0x90,
     nullptr,
     {},
     nullptr,
     0,
     0,
     "Усредненное значение частоты",
     Set4tmCatalogueModels("25-30,32-37,39-40"),
     true},
    {0xA0,
     nullptr,
     {"Усредненное значение напряжения по фазе 1", "Усредненное значение напряжения по фазе 2",
      "Усредненное значение напряжения по фазе 3"},
     nullptr,
     0,
     Set4tmCatalogueModels("25-30,32-35"),
     "Усредненное значение фазного напряжения",
     Set4tmCatalogueModels("36-37,39-40"),
     true},
    {0xA4,
     nullptr,
     {"Усредненное значение межфазного напряжения 12", "Усредненное значение межфазного напряжения 23",
      "Усредненное значение межфазного напряжения 31"},
     nullptr,
     0,
     Set4tmCatalogueModels("32-35"),
     nullptr,
     0,
     true},
    {0xA8,
     nullptr,
     {},
     nullptr,
     0,
     0,
     "Усредненное значение напряжения прямой последовательности",
     Set4tmCatalogueModels("32-35"),
     true},
    {0xB0,
     nullptr,
     {"Средний коэфф искажения синусоидальности фазного напряжения по фазе 1",
      "Средний коэфф искажения синусоидальности фазного напряжения по фазе 2",
      "Средний коэфф искажения синусоидальности фазного напряжения по фазе 3"},
     nullptr,
     0,
     Set4tmCatalogueModels("32-35"),
     nullptr,
     0,
     true},
    {0xB4,
     nullptr,
     {"Средний коэфф искажения синусоидальности межфазного напряжения фаз 12",
      "Средний коэфф искажения синусоидальности межфазного напряжения фаз 23",
      "Средний коэфф искажения синусоидальности межфазного напряжения фаз 31"},
     nullptr,
     0,
     Set4tmCatalogueModels("32-35"),
     nullptr,
     0,
     true},
    {0xB8,
     nullptr,
     {},
     nullptr,
     0,
     0,
     "Средний коэфф нессиметрии напряжения по обратной последовательности",
     Set4tmCatalogueModels("32-35"),
     true},
    {0xBC,
     nullptr,
     {},
     nullptr,
     0,
     0,
     "Средний коэфф нессиметрии напряжения нулевой последовательности",
     Set4tmCatalogueModels("32-35"),
     true},
    {0xE0,
     "Мощность активных потерь",
     {},
     nullptr,
     0,
     Set4tmCatalogueModels("25-30,32-37,39-40"),
     nullptr,
     0,
     false},
    {0xE4,
     "Мощность реактивных потерь",
     {},
     nullptr,
     0,
     Set4tmCatalogueModels("25-30,32-35"),
     nullptr,
     0,
     false},
};

// The 3-byte quantities of the SEB-1TM.02D.
struct TQuantity3 {
    // Used unshifted as the subparameter, with no high byte for the form. Nine of the codes are
    // one above the code of the same kind of quantity in the table before, as 0x11 is to 0x10,
    // while 0x1C, 0x40 and 0x90 are equal in both. The two tables can't be exchanged.
    std::uint8_t Code;
    const char* Name;
    // Same meaning as in TQuantity, but the choice differs: the battery voltage is current-only
    // here and has a fixed value there.
    bool CurrentOnly;
};
// No masks are needed, because the table is used for one device type. Each entry becomes a block
// of its own with a single parameter at byte 0.
constexpr TQuantity3 Quantities3[] = {
    {0x01, "Активная мощность", false},
    {0x05, "Реактивная мощность", false},
    {0x09, "Полная мощность", false},
    {0x11, "Фазное напряжение", false},
    {0xA1, "Усредненное фазное напряжение", true},
    {0x1C, "Напряжение встроенной батареи", true},
    {0x31, "Коэфф активной мощности cos", false},
    {0x35, "Коэфф реактивной мощности sin", false},
    {0x39, "Коэфф реактивной мощности tg", false},
    {0x21, "Ток", false},
    {0x40, "Частота сети, Гц", false},
    {0x90, "Усредненная частота сети, Гц", true},
};

// Sub is the settings block and Bit stays 0. In the blocks that have one, index 0 is the averaging
// time. Indexes 1 and 2 are the lower and upper limit in blocks 0, 1, 3 and 4, but the НДЗ and ПДЗ
// limits in blocks 5 and 6. Blocks are created in the order in which a Sub first appears here, so
// the power thresholds 8 to 11 come before 5 and 6, and 7 comes last.
constexpr TFlagRow QualityRows[] = {
    {0, 0, 0, varByte, "Частота, время усреднения, сек", AllModels},
    {0, 1, 0, varSingle, "Частота, нижняя граница НДЗ, Гц", AllModels},
    {0, 2, 0, varSingle, "Частота, верхняя граница НДЗ, Гц", AllModels},
    {1, 0, 0, varByte, "Фазное напряжение, время усреднения, сек", AllModels},
    {1, 1, 0, varSingle, "Фазное напряжение, нижняя граница НДЗ, %", AllModels},
    {1, 2, 0, varSingle, "Фазное напряжение, верхняя граница НДЗ, %", AllModels},
    {2, 1, 0, varSingle, "Номинальное фазное напряжение, В", AllModels},
    {3, 1, 0, varSingle, "Частота, нижняя граница ПДЗ, Гц", AllModels},
    {3, 2, 0, varSingle, "Частота, верхняя граница ПДЗ, Гц", AllModels},
    {4, 1, 0, varSingle, "Фазное напряжение, нижняя граница ПДЗ, %", AllModels},
    {4, 2, 0, varSingle, "Фазное напряжение, верхняя граница ПДЗ, %", AllModels},
    {8, 1, 0, varDouble, "Порог мощности A(+)", Set4tmCatalogueModels("25-30,33,35")},
    {9, 1, 0, varDouble, "Порог мощности A(-)", Set4tmCatalogueModels("25-30,33,35")},
    {10, 1, 0, varDouble, "Порог мощности R(+)", Set4tmCatalogueModels("25-30,33,35")},
    {11, 1, 0, varDouble, "Порог мощности R(-)", Set4tmCatalogueModels("25-30,33,35")},
    {5, 0, 0, varByte, "Искажение синусоидальности, сек", Set4tmCatalogueModels("28-30,32-35")},
    {5, 1, 0, varSingle, "Искажение синусоидальности НДЗ, %", Set4tmCatalogueModels("28-30,32-35")},
    {5, 2, 0, varSingle, "Искажение синусоидальности ПДЗ, %", Set4tmCatalogueModels("28-30,32-35")},
    {6, 0, 0, varByte, "Коэф нессиметрии по обратной и 0-й последовательности, сек",
     Set4tmCatalogueModels("28-30,32-35")},
    {6, 1, 0, varSingle, "Коэф нессиметрии по обратной и 0-й последовательности НДЗ, %",
     Set4tmCatalogueModels("28-30,32-35")},
    {6, 2, 0, varSingle, "Коэф нессиметрии по обратной и 0-й последовательности ПДЗ, %",
     Set4tmCatalogueModels("28-30,32-35")},
    {16, 2, 0, varByte, "Пороговое значение напряжения мощности провала, %", Set4tmCatalogueModels("28")},
    {17, 2, 0, varByte, "Пороговое значение перенапряжения, %", Set4tmCatalogueModels("28")},
    {7, 1, 0, varWord, "Порог мощности", Set4tmCatalogueModels("32,34,36-40")},
};

// ---- energy ----

struct TEnergyArray {
    // The text is used as a printf format when it contains "%d", and as plain text otherwise. Null
    // marks the place where the current tariff's group is inserted, so that it keeps its position
    // between the other groups.
    const char* Group;  // "%d" groups run d = 1 .. 31
    // A is the array code and N the element in it: the month for codes 3 and 131, with 13 for the
    // current month of last year. For the "%d" groups N is ignored and the day is used instead.
    // The codes for energy at the start of a period are those for the energy over the period plus
    // 128: 1 and 129, 3 and 131, 6 and 134.
    std::uint8_t A, N;
    std::uint16_t Mask;
};

// The excluded models matter beyond the list of features: 31 and 32 read these arrays with command
// 5, whose packed subparameter has no room for codes of 16 and above. Code 129 with element 0
// would come out as 0x10, the same as code 1, so widening this mask would make two groups read the
// same array.
constexpr std::uint16_t NotOld = Set4tmCatalogueModels("25-30,33-37,39-40");  // all but 31, 32, 38
// A subset of the mask before it, and again without the command-5 models. Day numbers run to 31
// and would spill out of the four bits that command 5 leaves for the element: code 6 with day 16
// would give 0x70 instead of an element of array 6.
constexpr std::uint16_t ByDay = Set4tmCatalogueModels("28-30,33-35,40");

// One entry gives one parameter group, or 31 groups for a "%d" entry, in this order. Each group is
// then filled by GenerateEnergyArrays with the registers the model has, so a row added here
// multiplies into many blocks: for model 28 a single group has 22.
constexpr TEnergyArray EnergyArrays[] = {
    {"Энергия от сброса", 0, 0, AllModels},
    {"Энергия за текущий год", 1, 0, AllModels},
    {"Энергия за предыдущий год", 2, 0, AllModels},
    {"Энергия за январь", 3, 1, AllModels},
    {"Энергия за февраль", 3, 2, AllModels},
    {"Энергия за март", 3, 3, AllModels},
    {"Энергия за апрель", 3, 4, AllModels},
    {"Энергия за май", 3, 5, AllModels},
    {"Энергия за июнь", 3, 6, AllModels},
    {"Энергия за июль", 3, 7, AllModels},
    {"Энергия за август", 3, 8, AllModels},
    {"Энергия за сентябрь", 3, 9, AllModels},
    {"Энергия за октябрь", 3, 10, AllModels},
    {"Энергия за ноябрь", 3, 11, AllModels},
    {"Энергия за декабрь", 3, 12, AllModels},
    {"Энергия за текущий месяц прошлого года", 3, 13, Set4tmCatalogueModels("26-30,34-35,38")},
    {"Энергия за текущие сутки", 4, 0, AllModels},
    {"Энергия за предыдущие сутки", 5, 0, AllModels},
    {nullptr, 0, 0, AllModels},  // the current tariff's group
    {"Энергия за %d число", 6, 0, ByDay},
    {"Энергия активных потерь от сброса", 16, 0, Set4tmCatalogueModels("25")},
    {"Энергия на начало текущего года", 129, 0, NotOld},
    {"Энергия на начало предыдущего года", 130, 0, NotOld},
    {"Энергия на начало января", 131, 1, NotOld},
    {"Энергия на начало февраля", 131, 2, NotOld},
    {"Энергия на начало марта", 131, 3, NotOld},
    {"Энергия на начало апреля", 131, 4, NotOld},
    {"Энергия на начало мая", 131, 5, NotOld},
    {"Энергия на начало июня", 131, 6, NotOld},
    {"Энергия на начало июля", 131, 7, NotOld},
    {"Энергия на начало августа", 131, 8, NotOld},
    {"Энергия на начало сентября", 131, 9, NotOld},
    {"Энергия на начало октября", 131, 10, NotOld},
    {"Энергия на начало ноября", 131, 11, NotOld},
    {"Энергия на начало декабря", 131, 12, NotOld},
    {"Энергия на начало текущего месяца прошлого года", 131, 13, Set4tmCatalogueModels("26-30,34-35")},
    {"Энергия на начало текущих суток", 132, 0, NotOld},
    {"Энергия на начало предыдущих суток", 133, 0, NotOld},
    {"Энергия на начало %d числа", 134, 0, ByDay},
};
// Also used as the prefix of the parameter names in that group, which read as this text followed
// by the energy kind.
constexpr const char* CurrentTariffGroup = "Энергия текущего тарифа";
// The index is the register's place in a block, four bytes per kind, so R+ is at byte 8 and R4 at
// byte 28. Models with four registers use the first four entries and a model with one uses A+
// alone; reordering would attach the names to the wrong registers.
constexpr const char* EnergyKinds[8] = {"A+", "A-", "R+", "R-", "R1", "R2", "R3", "R4"};

// ---- journals ----

enum class TLayout : std::uint8_t { Pair, Single, Threshold, Event, EventCount, Load, Count, Inputs, Ratio };

// One journal: P is the parameter of command 9, and Layout decides which fields a record has and
// how the texts are worked into their names. That makes the grammar of Text depend on the layout.
// For Pair and Single it is a complete caption; for Event it follows words such as "Время" and
// "Причина", as in "Время инициализации счетчика №1".
struct TJournal {
    std::uint8_t P;
    TLayout Layout;
    const char* Text;
    // Caption of the second time stamp, needed by the Pair layout and null for the others. A Pair
    // row must not leave it null, since it is formatted with %s.
    const char* Text2;
    // Models that have the journal. The number of records isn't kept here: it depends on the model
    // as well as on P and comes from JournalRecords.
    std::uint16_t Mask;
};

// These journals share one parameter group and appear in table order, which isn't the order of P:
// 78 follows 82, and 75 follows 86. Journal 76 has no texts because the Inputs layout uses fixed
// names.
constexpr TJournal EventJournals[] = {
    {1, TLayout::Pair, "Время выключения счетчика", "Время включения счетчика", AllModels},
    {2, TLayout::Pair, "Время до коррекции", "Время после коррекции", AllModels},
    {3, TLayout::Single, "Время коррекции расписания праздничных дней", nullptr, AllModels},
    {4, TLayout::Single, "Время коррекции тарифного расписания", nullptr, AllModels},
    {5, TLayout::Single, "Время сброса показаний", nullptr, AllModels},
    {6, TLayout::Single, "Время инициализации 1-го массива профиля мощности", nullptr,
     Set4tmCatalogueModels("25-35,37-40")},
    {7, TLayout::Pair, "Время выключения напряжения фазы 1", "Время включения напряжения фазы 1",
     Set4tmCatalogueModels("25-35")},
    {8, TLayout::Pair, "Время выключения напряжения фазы 2", "Время включения напряжения фазы 2",
     Set4tmCatalogueModels("25-35")},
    {9, TLayout::Pair, "Время выключения напряжения фазы 3", "Время включения напряжения фазы 3",
     Set4tmCatalogueModels("25-35")},
    {10, TLayout::Pair, "Время открытия защитной крышки", "Время закрытия защитной крышки", AllModels},
    {61, TLayout::Single, "Время инициализации 2-го массива профиля мощности", nullptr,
     Set4tmCatalogueModels("25-30,33-35,40")},
    {62, TLayout::Single, "Время коррекции списка перенесенных дней", nullptr,
     Set4tmCatalogueModels("25-30,33-40")},
    {63, TLayout::Single, "Время коррекции расписания максимумов мощности", nullptr,
     Set4tmCatalogueModels("25-30,33-35")},
    {64, TLayout::Event, "сброса макс мощности по 1-му массиву", nullptr,
     Set4tmCatalogueModels("25-30,33-35")},
    {65, TLayout::Event, "сброса макс мощности по 2-му массиву", nullptr,
     Set4tmCatalogueModels("25-30,33-35")},
    {69, TLayout::Pair, "Время включения резервного источника питания",
     "Время выключения резервного источника питания", Set4tmCatalogueModels("25-26,29")},
    {70, TLayout::EventCount, "несанкционированного доступа к счетчику", nullptr,
     Set4tmCatalogueModels("25-30,33-40")},
    {71, TLayout::EventCount, "перепрограммирования счетчика", nullptr, Set4tmCatalogueModels("25-30,33-40")},
    {76, TLayout::Inputs, nullptr, nullptr, Set4tmCatalogueModels("26-30,34-35,38-40")},
    {79, TLayout::EventCount, "изменений параметров измерителя качества электроэнергии", nullptr,
     Set4tmCatalogueModels("26-30,34-35,39-40")},
    {81, TLayout::EventCount, "изменений параметров измерителя потерь", nullptr,
     Set4tmCatalogueModels("26-30,34-35")},
    {82, TLayout::Pair, "Время открытия защитной крышки интерфейсных цепей",
     "Время закрытия защитной крышки интерфейсных цепей", Set4tmCatalogueModels("27-28,38")},
    {78, TLayout::Ratio, "изменения коэффициентов трансформации", nullptr,
     Set4tmCatalogueModels("27-30,34-35")},
    {83, TLayout::Pair, "Время вкрытия счётчика", "Время закрытия счётчика",
     Set4tmCatalogueModels("28-30,39-40")},
    {84, TLayout::Single, "Время коррекции расписания управления нагрузкой", nullptr,
     Set4tmCatalogueModels("28-30,39-40")},
    {86, TLayout::Pair, "Время начала воздействия повышеной магнитной индукции",
     "Время окончания воздействия повышеной магнитной индукции", Set4tmCatalogueModels("28,30,40")},
    {75, TLayout::Single, "Время инициализации 3-го массива профиля мощности", nullptr,
     Set4tmCatalogueModels("28,30,34-35,40")},
    {80, TLayout::Event, "инициализации счетчика", nullptr, Set4tmCatalogueModels("28-30,34-35,39-40")},
};

// The quality journals P 11 to 58, all of the threshold layout.
constexpr const char* QualityPhrases[48] = {
    "верхнюю границу НДЗ частоты сети",
    "нижнюю границу НДЗ частоты сети",
    "верхнюю границу НДЗ напряжения в фазе 1",
    "нижнюю границу НДЗ напряжения в фазе 1",
    "верхнюю границу НДЗ напряжения в фазе 2",
    "нижнюю границу НДЗ напряжения в фазе 2",
    "верхнюю границу НДЗ напряжения в фазе 3",
    "нижнюю границу НДЗ напряжения в фазе 3",
    "верхнюю границу ПДЗ частоты сети",
    "нижнюю границу ПДЗ частоты сети",
    "верхнюю границу ПДЗ напряжения в фазе 1",
    "нижнюю границу ПДЗ напряжения в фазе 1",
    "верхнюю границу ПДЗ напряжения в фазе 2",
    "нижнюю границу ПДЗ напряжения в фазе 2",
    "верхнюю границу ПДЗ напряжения в фазе 3",
    "нижнюю границу ПДЗ напряжения в фазе 3",
    "верхнюю границу ПДЗ межфазного напряжения U12",
    "верхнюю границу НДЗ межфазного напряжения U12",
    "нижнюю границу НДЗ межфазного напряжения U12",
    "нижнюю границу ПДЗ межфазного напряжения U12",
    "верхнюю границу ПДЗ межфазного напряжения U23",
    "верхнюю границу НДЗ межфазного напряжения U23",
    "нижнюю границу НДЗ межфазного напряжения U23",
    "нижнюю границу ПДЗ межфазного напряжения U23",
    "верхнюю границу ПДЗ межфазного напряжения U31",
    "верхнюю границу НДЗ межфазного напряжения U31",
    "нижнюю границу НДЗ межфазного напряжения U31",
    "нижнюю границу ПДЗ межфазного напряжения U31",
    "за границу ПДЗ коэффициента искажения син-ти фазы 1",
    "за границу НДЗ коэффициента искажения син-ти фазы 1",
    "за границу ПДЗ коэффициента искажения син-ти фазы 2",
    "за границу НДЗ коэффициента искажения син-ти фазы 2",
    "за границу ПДЗ коэффициента искажения син-ти фазы 3",
    "за границу НДЗ коэффициента искажения син-ти фазы 3",
    "границу ПДЗ коэффициента искажения син-ти межфазного напряжения U12",
    "границу НДЗ коэффициента искажения син-ти межфазного напряжения U12",
    "границу ПДЗ коэффициента искажения син-ти межфазного напряжения U23",
    "границу НДЗ коэффициента искажения син-ти межфазного напряжения U23",
    "границу ПДЗ коэффициента искажения син-ти межфазного напряжения U31",
    "границу НДЗ коэффициента искажения син-ти межфазного напряжения U31",
    "границу ПДЗ коэфф-та нессиметрии напр-я нулевой послед-ти K0u",
    "границу НДЗ  коэфф-та нессиметрии напр-я нулевой послед-ти K0u",
    "границу ПДЗ коэфф-та нессиметрии напр-я обратной послед-ти K2u",
    "границу НДЗ  коэфф-та нессиметрии напр-я обратной послед-ти K2u",
    "верхнюю границу ПДЗ напряжения прямой последовательности U1(1)",
    "верхнюю границу НДЗ напряжения прямой последовательности U1(1)",
    "нижнюю границу НДЗ напряжения прямой последовательности U1(1)",
    "нижнюю границу ПДЗ напряжения прямой последовательности U1(1)",
};

// The same threshold layout as the quality journals, but with a mask per row: 59 exists on more
// models than the other three, which need a meter that is in 25-30, 33-35 or 40.
constexpr TJournal PowerJournals[] = {
    {59, TLayout::Threshold, "сред значения активной мощности прямого направления (P+) за устан-й порог",
     nullptr, Set4tmCatalogueModels("25-30,32-40")},
    {66, TLayout::Threshold,
     "сред значения активной мощности обратного направления направления (P-) за устан-й порог", nullptr,
     Set4tmCatalogueModels("25-30,33-35,40")},
    {67, TLayout::Threshold, "сред значения реактивной мощности прямого направления (Q+) за устан-й порог",
     nullptr, Set4tmCatalogueModels("25-30,33-35,40")},
    {68, TLayout::Threshold, "сред значения реактивной мощности прямого обратного (Q-) за устан-й порог",
     nullptr, Set4tmCatalogueModels("25-30,33-35,40")},
};

// A journal that gets a parameter group to itself, unlike the rows of EventJournals. The group is
// created only when the model has the journal, so no empty group is left behind.
struct TJournalGroup {
    const char* Group;
    TJournal Journal;
};
// The second text is null in each row and isn't passed on by GenerateEventsJournal either, so a
// journal with the Pair layout can't be placed here without changing that call.
constexpr TJournalGroup OtherJournals[] = {
    {"Журналы управления нагрузкой",
     {72, TLayout::Load, "управление нагрузкой", nullptr, Set4tmCatalogueModels("28-30,37-40")}},
    {"Журналы начисления единиц оплаты",
     {73, TLayout::Count, "Начислено", nullptr, Set4tmCatalogueModels("37-38")}},
    {"Журналы считывания показаний",
     {74, TLayout::Count, "Счётчик считываний", nullptr, Set4tmCatalogueModels("37-40")}},
};

// Depth of a journal in records, for the event journals and those with their own group. The power
// on/off and time correction journals hold 50 records on type 40 and 10 elsewhere, and the digital
// input journal holds 20. The quality and power threshold journals don't come through here; their
// callers set the depth themselves.
int JournalRecords(int type, std::uint8_t p) {
    if (p == 1 || p == 2) return type == 40 ? 50 : 10;
    if (p == 76) return 20;
    // Read the nested choice from the left: 100 records for type 40, 50 for 28 to 30, and 20 for
    // the remaining models, which by the journal's mask are 37 to 39.
    if (p == 72) return type == 40 ? 100 : SetModelIn(Set4tmCatalogueModels("28-30"), type) ? 50 : 20;
    return 10;
}
}  // namespace

// Builds the whole catalogue for the current device type. The base class goes first, then the
// service blocks, the parameter groups in display order, the archive block and finally the list of
// auxiliary blocks. The order matters at the end: that list collects pointers that
// GenerateModelParams sets, so it can't be filled earlier.
void TSetCounter::GenerateParams() {
    TElectricCounter::GenerateParams();
    // Cleared before anything is generated, because not each model sets them. A model without
    // transformation ratios leaves FKnKiBlock null, and the SEB-1TM.02D fills one slot of each
    // array; without the reset a second run for another type would keep pointers from the run
    // before.
    FABlock = FKnKiBlock = nullptr;
    FTiBlock.fill(nullptr);
    FEnergyOffestBlock.fill(nullptr);
    // Service blocks have a name but no parameters: they stand for exchanges such as opening a
    // session or fixing the data, and are kept in members so that the driver can reach them
    // directly.
    auto service = [&](std::uint8_t cmd, std::uint8_t param, const char* name) {
        TMercuryBlock* block = CreateMercBlock(cmd, param, SetNoSubParam);
        block->SetName(name);
        return block;
    };
    FTestBlock = service(0, 0, "Тест канала связи");
    FOpenBlock = service(1, 0, "Открытие сессии");
    FCloseBlock = service(2, 0, "Закрытие сессии");
    FFixBlock = service(3, 8, "Фиксация данных");
    FCorrectTimeBlock = service(3, 13, "Коррекция времени");
    GenerateModelParams();
    GenerateProgrammedFlags();
    // Three ways to get values: the SEB-1TM.02D has its own table with one quantity per block, the
    // SET-4TM.01 gets neither value group, and the rest use the common table filtered by masks.
    // Current values are generated before fixed ones in both cases.
    if (Type() == dtSeb1TM02D) {
        GenerateCurrentValues3(false);
        GenerateCurrentValues3(true);
    } else if (Type() != dtSet4TM01) {
        GenerateCurrentValues(false);
        GenerateCurrentValues(true);
    }
    GeneratePowerThreshHold();
    GenerateEnergyParams();
    GenerateJournalsParams();
    // The archive block has no subparameter and no parameters of its own here; just the address
    // and the name are set.
    FArchiveReadBlock = CreateMercBlock(6, 0, SetNoSubParam);
    FArchiveReadBlock->SetName(SetDeviceTexts::ArchiveBlockName);
    // The list is rebuilt from scratch, so a repeated run doesn't leave duplicates or blocks of
    // the previous type in it.
    FAuxilBlocks.Clear();
    for (TMercuryBlock* block : {FABlock, FKnKiBlock})
        if (block) FAuxilBlocks.Add(block);
    // Integration time and pointer are added in pairs per array: time 1, pointer 1, time 2,
    // pointer 2 and so on. A model with ratios and three arrays ends up with eight blocks in the
    // list; slots that stayed null are skipped.
    for (int k = 0; k < 3; ++k)
        for (TMercuryBlock* block : {FTiBlock[k], FEnergyOffestBlock[k]})
            if (block) FAuxilBlocks.Add(block);
}

// Creates the meter parameter group block by block. The sequence of calls below, and not the
// table, decides the order of the blocks; the table decides the order of the rows within a block.
// Calls for blocks that the model doesn't have are harmless, so the list of calls is the same for
// all models and the masks do the selection.
void TSetCounter::GenerateModelParams() {
    AddParamGroup(MeterParams);
    const bool single = Type() == dtSeb1TM02D;  // one profile array, blocks without subparameter
    // A block with its rows for this model; none when it has no row, unless it must exist.
    auto block = [&](std::uint8_t cmd, std::uint8_t param, std::uint16_t sub, bool always = false) {
        // Stays null until the first matching row, so that a model without rows gets no block. The
        // caller receives that null and has to allow for it unless it asked for the block to be
        // made always.
        TMercuryBlock* made = nullptr;
        for (const TRow& row : ModelRows) {
            // A row belongs to the block only if the complete address matches, the subparameter
            // included. This is what separates 8/5/0 from 8/5 without subparameter, and 8/3/0 of
            // type 40 from 8/3 of the others.
            if (row.Cmd != cmd || row.Param != param || row.Sub != sub || !IsModel(row.Mask)) continue;
            if (!made) made = CreateMercBlock(cmd, param, sub);
            CreateParam(row.Index, row.Bit, true, row.Name, row.Type, TMercuryAccess::maUser, made,
                        MeterParams, row.Name);
        }
        // Gives the caller a block even when no parameter is shown for it. The third profile array
        // needs this: its rows are masked for model 35, yet the blocks 8/6/2 and 8/4/2 are made
        // for each model except the SEB-1TM.02D, and go into the auxiliary list.
        if (!made && always) made = CreateMercBlock(cmd, param, sub);
        return made;
    };
    block(9, 0, 0);
    block(8, 0, None);
    FKnKiBlock = block(8, 2, None);
    // The rows of this block leave out model 38, so the pointer may be null here. The names set
    // after creation describe the block as a whole, while the parameters keep the names from their
    // rows.
    if (FKnKiBlock) FKnKiBlock->SetName("Коэффициенты трансформации");
    // Of these three calls a model gets results either from the first or from the other two: types
    // 25 to 39 have the version alone, type 40 has the version and the checksum in separate
    // blocks. The network address calls below work the same way.
    block(8, 3, None);
    block(8, 3, 0);
    block(8, 3, 1);
    block(8, 5, 0);
    block(8, 5, 1);
    block(8, 5, None);
    block(8, 7, None);
    block(8, 8, None);
    // Called in the middle of the list so that the status flags come between the season-change
    // times and the metering point name in the group.
    GenerateStatusWordFlags(MeterParams);
    block(8, 11, None);
    block(8, 14, None);
    // Used without a null check, which holds because the rows of 8/18 carry the mask of all
    // models. Narrowing those masks would require a check here and on the next line.
    FABlock = block(8, 18, None);
    FABlock->SetName("Вариант исполнения счетчика");
    const int arrays = single ? 1 : 3;
    for (int k = 0; k < arrays; ++k) {
        // The array number is the subparameter, except on the SEB-1TM.02D, which has one array and
        // no subparameter. The final true guarantees a block, so the name can be set without a
        // check.
        FTiBlock[k] = block(8, 6, single ? None : static_cast<std::uint16_t>(k), true);
        FTiBlock[k]->SetName(fmt::sprintf("Время интегрирования %s массива", Ordinals[k]));
    }
    // A second loop instead of a joint one keeps the integration times together, followed by the
    // pointers. The auxiliary list, by contrast, pairs them by array.
    for (int k = 0; k < arrays; ++k) {
        FEnergyOffestBlock[k] = block(8, 4, single ? None : static_cast<std::uint16_t>(k), true);
        FEnergyOffestBlock[k]->SetName(fmt::sprintf("Указатель на %d массив", k + 1));
    }
}

// Creates the main status block and one boolean parameter per flag that the model knows, then adds
// the extended words. The block is created before the flags are looked at, since each model has at
// least flag 1, the battery.
void TSetCounter::GenerateStatusWordFlags(const std::string& group) {
    // The models listed here read the status with subparameter 4; they include the ones that have
    // flags above 40, which lie in byte 5 and beyond. The others read 8/10 without a subparameter.
    const std::uint16_t sub = IsModel(Set4tmCatalogueModels("28-30,39-40")) ? 4 : None;
    TMercuryBlock* block = CreateMercBlock(8, 10, sub);
    // The flag number gives the position: flag 20 is byte (20 - 1) / 8 = 2 and bit (20 - 1) % 8 =
    // 3. The texts differ from model to model for the same bit, so the mask picks the wording as
    // well as the presence.
    for (const TStatusFlag& flag : StatusFlags)
        if (IsModel(flag.Mask))
            CreateParam(static_cast<std::uint8_t>((flag.Number - 1) / 8),
                        static_cast<std::uint8_t>((flag.Number - 1) % 8), true, flag.Name, varBoolean,
                        TMercuryAccess::maUser, block, group, flag.Name);
    GenerateStatusExtWordFlags(group);
}

void TSetCounter::GenerateStatusExtWordFlags(const std::string& group) {
    // Models 25, 31 and 36 have no extended words and stop here, with no block created.
    if (!IsModel(Set4tmCatalogueModels("26-30,32-35,37-40"))) return;
    // Each call makes one block of 8/10 with its own subparameter and puts the flags in byte 4,
    // one bit per name in array order. The names are passed as a span because the two arrays
    // differ in length, six and four.
    auto flags = [&](std::uint16_t sub, std::span<const char* const> names) {
        TMercuryBlock* block = CreateMercBlock(8, 10, sub);
        for (std::size_t bit = 0; bit < names.size(); ++bit)
            CreateParam(4, static_cast<std::uint8_t>(bit), true, names[bit], varBoolean,
                        TMercuryAccess::maUser, block, group, names[bit]);
    };
    flags(2, ExtStatusFlags2);
    if (Type() != dtSeb1TM02D) flags(3, ExtStatusFlags3);
}

// One block per subparameter 0 to 2, created lazily. Model 31, for example, matches only the
// season-change flag, so it gets a single block with a single parameter and nothing for
// subparameters 1 and 2.
void TSetCounter::GenerateProgrammedFlags() {
    const char* group = "Программируемые флаги";
    AddParamGroup(group);
    for (std::uint8_t s = 0; s < 3; ++s) {
        TMercuryBlock* block = nullptr;
        for (const TFlagRow& row : ProgrammedFlags) {
            if (row.Sub != s || !IsModel(row.Mask)) continue;
            // Created at the first matching row and then reused; creating it before the loop would
            // leave blocks without parameters on models that have no flags there.
            if (!block) block = CreateMercBlock(8, 9, s);
            CreateParam(row.Index, row.Bit, true, row.Name, row.Type, TMercuryAccess::maUser, block, group,
                        row.Name);
        }
    }
}

// Fills the group of current or of fixed values from the quantity table. Both have the same layout
// within a block and differ in the base of the subparameter; the fixed group lacks the averaged
// quantities but has the time of fixing and the fixed energy at its end.
void TSetCounter::GenerateCurrentValues(bool fixed) {
    const std::string group = fixed ? "Фиксированные значения" : "Текущие значения";
    AddParamGroup(group);
    auto param = [&](TMercuryBlock* block, std::uint8_t index, TVarType type, const std::string& name) {
        CreateParam(index, 0, true, name, type, TMercuryAccess::maUser, block, group, name);
    };
    for (const TQuantity& q : Quantities) {
        if (fixed && q.CurrentOnly) continue;
        if (IsModel(q.ThreeMask)) {
            // The base is added to the code: current active power is 0x0200 + 0x00, fixed reactive
            // power is 0x0300 + 0x04 = 0x0304. One block carries the sum and the three phases, so
            // four values come from one address.
            TMercuryBlock* block =
                CreateMercBlock(8, 0x1B, static_cast<std::uint16_t>((fixed ? 0x0300 : 0x0200) + q.Code));
            // With a base text the names are composed: the sum at byte 0 and phases 1 to 3 at
            // bytes 4, 8 and 12. The other branch takes ready names at the same phase offsets,
            // where the loop counts from 0 and so adds one.
            if (q.Three) {
                param(block, 0, varSingle, std::string(q.Three) + " по сумме фаз");
                for (int i = 1; i <= 3; ++i)
                    param(block, static_cast<std::uint8_t>(4 * i), varSingle,
                          fmt::sprintf("%s по фазе %d", q.Three, i));
            } else {
                // Without a common sum the first four bytes stay unnamed, but the phases don't
                // move up: phase 1 is still at byte 4. Model 29 alone has a name for that place,
                // the zero-sequence current.
                if (q.SumName && IsModel(q.SumMask)) param(block, 0, varSingle, q.SumName);
                for (int i = 0; i < 3; ++i)
                    param(block, static_cast<std::uint8_t>(4 * (i + 1)), varSingle, q.Phases[i]);
            }
        }
        // Independent of the three-phase branch and not an else, because a row may have just this
        // form. The name is tested before the mask, so that a row without a single form is passed
        // over.
        if (q.Single && IsModel(q.SingleMask)) {
            TMercuryBlock* block =
                CreateMercBlock(8, 0x1B, static_cast<std::uint16_t>((fixed ? 0x0100 : 0x0000) + q.Code));
            param(block, 0, varSingle, q.Single);
        }
    }
    // What follows exists for fixed values only, and not on models 31 and 38, which are missing
    // from the mask.
    if (!fixed || !IsModel(Set4tmCatalogueModels("25-30,32-37,39-40"))) return;
    param(CreateMercBlock(8, 0x14, 0x50), 0, varDate, "Время фиксации параметров");
    TMercuryBlock* energy = CreateMercBlock(8, 0x14, 0xF0);
    // Set by hand since this block isn't made through EnergyBlock, which marks the energy blocks
    // of the arrays.
    energy->FEnergy = true;
    param(energy, 0, varDouble, "Значение энергии от сброса по сумме тарифов A+");
    if (IsModel(Set4tmCatalogueModels("25-30,32-35")))
        param(energy, 4, varDouble, "Значение энергии от сброса по сумме тарифов A-");
    // The offsets belong to the registers and don't close up when one is absent. Models 39 and 40
    // have A+ at 0 and R+ and R- at 8 and 12, with nothing shown at 4; models 36 and 37 have A+
    // alone.
    if (IsModel(Set4tmCatalogueModels("25-30,32-35,39-40"))) {
        param(energy, 8, varDouble, "Значение энергии от сброса по сумме тарифов R+");
        param(energy, 12, varDouble, "Значение энергии от сброса по сумме тарифов R-");
    }
}

// The SEB-1TM.02D's values: one 3-byte quantity per block.
void TSetCounter::GenerateCurrentValues3(bool fixed) {
    const std::string group = fixed ? "Фиксированные значения" : "Текущие значения";
    AddParamGroup(group);
    for (const TQuantity3& q : Quantities3) {
        if (fixed && q.CurrentOnly) continue;
        // Here the choice between current and fixed is made by the parameter of command 8, 0x11 or
        // 0x14, and not by the subparameter as in GenerateCurrentValues.
        TMercuryBlock* block = CreateMercBlock(8, fixed ? 0x14 : 0x11, q.Code);
        CreateParam(0, 0, true, q.Name, varSingle, TMercuryAccess::maUser, block, group, q.Name);
    }
    // The temperature is read from a block of its own, 8/1 without subparameter, and has no fixed
    // counterpart, so the fixed run ends before it.
    if (fixed) return;
    const char* name = "Температура внутри счетчика";
    CreateParam(0, 0, true, name, varSingle, TMercuryAccess::maUser, CreateMercBlock(8, 1, SetNoSubParam),
                group, name);
}

// Builds one block per settings number and leaves out those the model has no rows for. It works in
// two passes: first the distinct block numbers are collected, then the table is searched again for
// each of them, so rows of one block needn't stand next to each other.
void TSetCounter::GeneratePowerThreshHold() {
    const char* group = "Параметры качества электричества";
    AddParamGroup(group);
    // Holds each block number once, in order of first appearance: 0 to 4, 8 to 11, 5, 6, 16, 17,
    // 7. The model isn't considered yet, so numbers that it doesn't have are in the list too and
    // fall away in the second pass.
    std::vector<std::uint8_t> order;
    for (const TFlagRow& row : QualityRows)
        if (std::find(order.begin(), order.end(), row.Sub) == order.end()) order.push_back(row.Sub);
    for (const std::uint8_t s : order) {
        TMercuryBlock* block = nullptr;
        for (const TFlagRow& row : QualityRows) {
            // The block is created behind this test, so a number whose rows are all for other
            // models, such as 16 on type 40, produces nothing.
            if (row.Sub != s || !IsModel(row.Mask)) continue;
            if (!block) {
                block = CreateMercBlock(8, 0x15, s);
                // The thresholds are energies per integration time.
                block->FEnergy = block->FPowerThreshHold = s >= 8 && s <= 11;
            }
            CreateParam(row.Index, 0, true, row.Name, row.Type, TMercuryAccess::maUser, block, group,
                        row.Name);
        }
    }
}

// Walks the energy table and hands each period that the model has to GenerateEnergyArrays. The
// three kinds of entry are told apart by the text: null for the current tariff, "%d" for the daily
// groups, anything else for a single group. The null test must come first, because the text is
// made into a string right after it.
void TSetCounter::GenerateEnergyParams() {
    for (const TEnergyArray& array : EnergyArrays) {
        if (!IsModel(array.Mask)) continue;
        if (!array.Group) {
            GenerateCurrentTariffEnergy();
            continue;
        }
        if (std::string(array.Group).find("%d") == std::string::npos) {
            GenerateEnergyArrays(array.Group, array.A, array.N);
            continue;
        }
        // The day takes the place of N and is also formatted into the group name. Day 5 of code 6
        // gives the group "Энергия за 5 число" and, with command 10, the subparameter 6 * 256 + 5
        // = 0x0605. The groups are made for 31 days whatever the month.
        for (std::uint8_t d = 1; d <= 31; ++d) GenerateEnergyArrays(fmt::sprintf(array.Group, d), array.A, d);
    }
}

// One block with the registers of the tariff in force. Its address depends on the model: 31, 32
// and 38 read it as a meter parameter, 8/13, and the others with command 10 and 0xFF as the array
// code in the high byte of the subparameter.
void TSetCounter::GenerateCurrentTariffEnergy() {
    AddParamGroup(CurrentTariffGroup);
    TMercuryBlock* block = IsModel(Set4tmCatalogueModels("31-32,38")) ? CreateMercBlock(8, 13, SetNoSubParam)
                                                                      : CreateMercBlock(10, 0, 0xFF00);
    block->FEnergy = true;
    // Models 33 to 35 have the registers R1 to R4 as well, at bytes 16 to 28; the others stop
    // after R-, at byte 12.
    const int kinds = IsModel(Set4tmCatalogueModels("33-35")) ? 8 : 4;
    for (int k = 0; k < kinds; ++k) {
        const std::string name = fmt::sprintf("%s %s", CurrentTariffGroup, EnergyKinds[k]);
        CreateParam(static_cast<std::uint8_t>(4 * k), 0, true, name, varDouble, TMercuryAccess::maUser, block,
                    CurrentTariffGroup, name);
    }
}

// Makes one block for an energy array and marks it as energy. Here param is the tariff or register
// code, a the array and n the element. For March, code 3 and element 3, command 10 gets 3 * 256 +
// 3 = 0x0303 and command 5 gets 3 * 16 + 3 = 0x33. With command 5 both numbers have to be below
// 16, or the mask to eight bits would drop part of the address; the table's masks see to that.
TMercuryBlock* TSetCounter::EnergyBlock(std::uint8_t cmd, std::uint8_t param, std::uint8_t a,
                                        std::uint8_t n) {
    // Command 5 carries the array code in the high four bits of its one subparameter byte.
    const auto sub = static_cast<std::uint16_t>(cmd == 5 ? (a * 16 + n) & 0xFF : a * 256 + n);
    TMercuryBlock* block = CreateMercBlock(cmd, param, sub);
    // Set for each block made here, which includes the pulse counters, although their parameter is
    // an integer and not a double.
    block->FEnergy = true;
    return block;
}

// Fills one period's group with the registers that the model keeps. Two single-tariff-register
// types are handled first and return early; the common part builds up from the sum and the tariffs
// to losses, pulse inputs and phases, each under its own mask. The param byte of a block is 0 for
// the sum, then the tariff number, 9 for losses, 10 and 11 for the pulse inputs and 16 and up for
// phases.
void TSetCounter::GenerateEnergyArrays(const std::string& group, std::uint8_t a, std::uint8_t n) {
    AddParamGroup(group);
    auto add = [&](TMercuryBlock* block, std::uint8_t index, TVarType type, const std::string& name) {
        CreateParam(index, 0, true, name, type, TMercuryAccess::maUser, block, group, name);
    };
    const int type = Type();
    if (type == dtSeb1TM02) {
        // The limit state is added to the tariff number in the param byte: tariff 3 is 3 without
        // regard to the limit, 128 + 3 = 131 after it was exceeded and 64 + 3 = 67 before. With
        // the sum and four tariffs in three states a group has 15 blocks, each with A+ alone.
        static constexpr std::pair<const char*, std::uint8_t> limits[] = {
            {"без учёта лимита", 0}, {"после превышения лимита", 128}, {"до превышения лимита", 64}};
        for (const auto& [text, code] : limits) {
            add(EnergyBlock(10, code, a, n), 0, varDouble,
                fmt::sprintf("Энергия по сумме тарифов %s A+", text));
            for (int t = 1; t <= 4; ++t)
                add(EnergyBlock(10, static_cast<std::uint8_t>(code + t), a, n), 0, varDouble,
                    fmt::sprintf("%s %s A+", "Энергия по тарифу " + std::to_string(t), text));
        }
        return;
    }
    if (type == dtSeb1TM02D) {
        // This type reads the energy with command 5, one A+ value per block: param 0 is the sum
        // and 1 to 4 are the tariffs. The element 13 of array 3, which this family of blocks has
        // to carry too, still fits the packed byte as 0x3D.
        add(EnergyBlock(5, 0, a, n), 0, varDouble, "Энергия по сумме тарифов A+");
        for (int t = 1; t <= 4; ++t)
            add(EnergyBlock(5, static_cast<std::uint8_t>(t), a, n), 0, varDouble,
                fmt::sprintf("%s A+", "Энергия по тарифу " + std::to_string(t)));
        // A command-10 block: the array code goes in the high byte as in every command 10.
        add(EnergyBlock(10, 10, a, n), 0, varLongWord, "Число импульсов по импульсному входу 1");
        return;
    }
    // Models 31 and 32 use the packed command 5 for the whole group, the pulse and loss registers
    // not applying to them; the other models that get here use command 10.
    const std::uint8_t cmd = IsModel(Set4tmCatalogueModels("31-32")) ? 5 : 10;
    // Registers per block: one for the SEB-1TM.01, eight for 33 to 35 and four for the others. The
    // type is tested first, since it would otherwise fall into the group of four.
    const int kinds = type == dtSeb1TM01 ? 1 : IsModel(Set4tmCatalogueModels("33-35")) ? 8 : 4;
    // One block with count doubles, four bytes apart, named by the text and the energy kind. The
    // count is passed in because the loss and phase blocks don't always have as many registers as
    // the tariff blocks.
    auto registers = [&](std::uint8_t p, const std::string& text, int count) {
        TMercuryBlock* block = EnergyBlock(cmd, p, a, n);
        for (int k = 0; k < count; ++k)
            add(block, static_cast<std::uint8_t>(4 * k), varDouble,
                fmt::sprintf("%s %s", text, EnergyKinds[k]));
    };
    registers(0, "Энергия по сумме тарифов", kinds);
    // Eight tariffs on 31 to 35, four on the rest. Together with the sum, model 33 has nine blocks
    // of eight registers here, which makes 72 parameters per period.
    const int tariffs = IsModel(Set4tmCatalogueModels("31-35")) ? 8 : 4;
    for (int t = 1; t <= tariffs; ++t)
        registers(static_cast<std::uint8_t>(t), "Энергия по тарифу " + std::to_string(t), kinds);
    // Code 9 lies just behind the eighth tariff, so it doesn't clash on models that use codes 1 to
    // 8. Of the models with eight registers 33 has no loss block, which is why the count is
    // decided again by a narrower mask.
    if (IsModel(Set4tmCatalogueModels("26-30,34-35")))
        registers(9, "Энергия с учетом потерь", IsModel(Set4tmCatalogueModels("34-35")) ? 8 : 4);
    if (IsModel(Set4tmCatalogueModels("26-30,34-35,39")))
        add(EnergyBlock(cmd, 10, a, n), 0, varLongWord, "Число импульсов по импульсному входу 1");
    // The second pulse input exists on fewer models than the first: 27 to 29 and 39 have one input
    // counter here, 26, 30, 34 and 35 have two.
    if (IsModel(Set4tmCatalogueModels("26,30,34-35")))
        add(EnergyBlock(cmd, 11, a, n), 0, varLongWord, "Число импульсов по импульсному входу 2");
    if (!IsModel(Set4tmCatalogueModels("28-30"))) return;
    for (int i = 1; i <= 3; ++i) {
        // The phase is in the high four bits of the param byte and the tariff in the low four,
        // with 0 for the sum: phase 2 is 32, and phase 2 tariff 3 is 35. Model 29 has the phase
        // sums only; 28 and 30 also have the four tariffs, so they get 15 blocks here instead of
        // three.
        registers(static_cast<std::uint8_t>(16 * i), fmt::sprintf("Энергия по фазе %d по сумме тарифов", i),
                  4);
        if (IsModel(Set4tmCatalogueModels("28,30")))
            for (int j = 1; j <= 4; ++j)
                registers(static_cast<std::uint8_t>(16 * i + j),
                          fmt::sprintf("Энергия по фазе %d по тарифу %d", i, j), 4);
    }
}

// The order of the calls is the order of the journal groups. GenerateEventsJournal also adds the
// groups for load control, payment units and readings before the quality journals.
void TSetCounter::GenerateJournalsParams() {
    GenerateEventsJournal();
    GenerateQualityJournal();
    GeneratePowerJournal();
}

// Creates one block per record, 9/p/s, with the fields of the given layout. The layout comes as an
// int and is cast back, because TLayout is local to this file. A record starts with a time stamp
// at byte 0, and where there is a second field it begins at byte 7; additional counters begin at
// byte 10.
void TSetCounter::GenerateJournal(const std::string& group, std::uint8_t p, int layout, const char* text,
                                  const char* text2, int records) {
    const auto kind = static_cast<TLayout>(layout);
    for (int s = 0; s < records; ++s) {
        TMercuryBlock* block = CreateMercBlock(9, p, static_cast<std::uint16_t>(s));
        // Records are addressed from 0 but numbered from 1 in the names, so the block with
        // subparameter 0 holds the parameters ending in "№1". The number also keeps the names
        // apart within the group, as the records share it.
        const int number = s + 1;
        auto add = [&](std::uint8_t index, std::uint8_t bit, TVarType type, const std::string& name) {
            CreateParam(index, bit, true, name, type, TMercuryAccess::maUser, block, group, name);
        };
        // The three fields that Event, EventCount and Ratio have in common: time at byte 0, cause
        // at 7 and channel at 8. The last two layouts add their own fields from byte 10 on.
        auto event = [&] {
            add(0, 0, varDate, fmt::sprintf("Время %s №%d", text, number));
            add(7, 0, varByte, fmt::sprintf("Причина %s №%d", text, number));
            add(8, 0, varByte, fmt::sprintf("Канал %s №%d", text, number));
        };
        switch (kind) {
            // Two time stamps, the second directly at byte 7. This is the one layout that formats
            // text2, so it must be non-null here.
            case TLayout::Pair:
                add(0, 0, varDate, fmt::sprintf("%s №%d", text, number));
                add(7, 0, varDate, fmt::sprintf("%s №%d", text2, number));
                break;
            case TLayout::Single:
                add(0, 0, varDate, fmt::sprintf("%s №%d", text, number));
                break;
            case TLayout::Threshold:
                add(0, 0, varDate, fmt::sprintf("Время выхода за %s №%d", text, number));
                add(7, 0, varDate, fmt::sprintf("Время возврата за %s №%d", text, number));
                break;
            case TLayout::Event:
                event();
                break;
            case TLayout::EventCount:
                event();
                add(10, 0, varLongWord, fmt::sprintf("Счетчик событий %s за сутки №%d", text, number));
                break;
            case TLayout::Load:
                add(0, 0, varDate, fmt::sprintf("Время %s №%d", text, number));
                add(7, 0, varByte, fmt::sprintf("Причина %s №%d", text, number));
                add(8, 0, varByte, fmt::sprintf("Состояние реле %s №%d", text, number));
                // The relay counter is shown on 37 and 38 only; the other models with this journal
                // get the three fields before it.
                if (IsModel(Set4tmCatalogueModels("37-38")))
                    add(10, 0, varLongWord, fmt::sprintf("Счётчик срабатывания реле №%d", number));
                break;
            case TLayout::Count:
                add(0, 0, varDate, fmt::sprintf("Время №%d", number));
                add(10, 0, varLongWord, fmt::sprintf("%s №%d", text, number));
                break;
            // Ignores both texts. The two inputs are bits 0 and 1 of the same byte, 8, which is
            // why they are booleans with different bit numbers and an equal index.
            case TLayout::Inputs:
                add(0, 0, varDate, fmt::sprintf("Время изменения входов телесигнализации №%d", number));
                add(8, 0, varBoolean, fmt::sprintf("Состояние цифрового входа 1 на время №%d", number));
                add(8, 1, varBoolean, fmt::sprintf("Состояние цифрового входа 2 на время №%d", number));
                break;
            case TLayout::Ratio:
                event();
                // Two 16-bit ratios side by side, at bytes 10 and 12, in the place where
                // EventCount has one 32-bit counter.
                add(10, 0, varWord, fmt::sprintf("Кн по времени №%d", number));
                add(12, 0, varWord, fmt::sprintf("Ки по времени №%d", number));
                break;
        }
    }
}

// Creates the event journals that the model has in one shared group, then the journals with groups
// of their own. The depth is looked up for each journal by type and P: on type 40 the first
// journal becomes 50 blocks, on type 25 it becomes 10.
void TSetCounter::GenerateEventsJournal() {
    const char* group = "Журналы событий";
    AddParamGroup(group);
    for (const TJournal& j : EventJournals)
        if (IsModel(j.Mask))
            GenerateJournal(group, j.P, static_cast<int>(j.Layout), j.Text, j.Text2,
                            JournalRecords(Type(), j.P));
    for (const TJournalGroup& g : OtherJournals) {
        // Tested before AddParamGroup, so that a model without the journal doesn't show an empty
        // group for it.
        if (!IsModel(g.Journal.Mask)) continue;
        AddParamGroup(g.Group);
        GenerateJournal(g.Group, g.Journal.P, static_cast<int>(g.Journal.Layout), g.Journal.Text, nullptr,
                        JournalRecords(Type(), g.Journal.P));
    }
}

void TSetCounter::GenerateQualityJournal() {
    // Left before the group is added; otherwise this type would show a group with no journals in
    // it. GeneratePowerJournal does the same.
    if (Type() == dtSet4TM01) return;
    const char* group = "Журналы показателей качества электричества";
    AddParamGroup(group);
    // P runs through the 48 phrases: 11 is entry 0 and 58 is entry 47. The bounds of the loop and
    // the size of the array have to change together.
    for (std::uint8_t p = 11; p <= 58; ++p) {
        // Three classes by P. The first, 11 to 14 and 19 to 22, is frequency and phase 1 voltage,
        // which models with one phase have too. The rest up to 26 is the voltage of phases 2 and
        // 3. From 27 on come phase-to-phase voltages, distortion, asymmetry and positive sequence,
        // on the fewest models. The order of the tests matters, since the second one relies on the
        // first having taken its numbers out.
        const bool made = (p <= 14 || (p >= 19 && p <= 22)) ? IsModel(Set4tmCatalogueModels("25-30,32-40"))
                          : p <= 26                         ? IsModel(Set4tmCatalogueModels("25-30,32-35"))
                                                            : IsModel(Set4tmCatalogueModels("28-30,32-35"));
        if (!made) continue;
        const char* phrase = QualityPhrases[p - 11];
        // The depth is read from the wording: journals whose phrase mentions НДЗ hold 20 records,
        // those for ПДЗ hold 10. So P 11 has 20 and P 19 has 10. Editing a phrase can change the
        // number of blocks, so these letters have to stay as they are.
        const int records = std::string(phrase).find("НДЗ") != std::string::npos ? 20 : 10;
        GenerateJournal(group, p, static_cast<int>(TLayout::Threshold), phrase, nullptr, records);
    }
}

// The depth is fixed at 10 for these four journals, and the layout is taken from the row. The
// second text is passed as null because the threshold layout names both of its time stamps from
// the one phrase.
void TSetCounter::GeneratePowerJournal() {
    if (Type() == dtSet4TM01) return;
    const char* group = "Журналы превышения порогов мощности";
    AddParamGroup(group);
    for (const TJournal& j : PowerJournals)
        if (IsModel(j.Mask)) GenerateJournal(group, j.P, static_cast<int>(j.Layout), j.Text, nullptr, 10);
}

}  // namespace orvik
