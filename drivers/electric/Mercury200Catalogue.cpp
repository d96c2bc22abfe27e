// The Mercury 200/203/206 parameter catalogue: the fixed rows and the generated families (month
// energy points, tariff zones, holidays, event buffers), in the order their blocks are numbered.
#include <fmt/printf.h>

#include "drivers/electric/Mercury200.h"

namespace orvik {

namespace {

// Picks the rows a generator takes from FixedRows. Months, holidays and event buffers have no
// value here because they are computed in loops.
enum TGenerator : std::uint8_t { gGeneral, gCalendar, gTarifs, gIndication, gMaximums };
// The first model that has the row: 200 (all three), 203 (203 and 206) or 206.
enum TModelTier : std::uint8_t { m200, m203, m206 };

constexpr const char* OptronDesc =
    "Функциональное назначение выходного ключа импульсного выхода: "
    "0 - телеметрический выход 5000 имп/кВт*ч, "
    "1 - телеметрический выход 10000 имп/кВт*ч, "
    "2 - выход частоты встроенного кварца поделенной на 8, "
    "3 -\tуправление нагрузкой";

// A row whose name holds "%d" stands for four, n = 1 ... 4: index and bit are base + step * (n - 1).
struct TFixedRow {
    TGenerator Generator;
    // Compared for equality, not as a minimum. A 203 gets the m200 rows too because its generators
    // call those of TMercury200 first, so a row is listed once, under the lowest model that has
    // it.
    TModelTier Tier;
    const char* Group;
    const char* Name;
    // The search for "%d" that decides on four rows looks at Name alone. A placeholder in
    // Description only would give one row with the number 1 in its text.
    const char* Description;
    TVarType Type;
    TTagAccessType Access;
    // A direction the row lacks has command 0. SubCmd selects one of several answers to the same
    // command, as 0, 1 and 2 do for voltage, current and power under 0x33.
    std::uint8_t ReadCmd, WriteCmd, SubCmd;
    // Index is usually the offset of the value from frame byte 5, the first byte after address and
    // command: 2 under 0x63 means bytes 7 and 8. Under 0x6D and 0x71 it is a plain selector, and
    // 0, 1 and 2 all concern byte 5. Bit separates values that share a byte.
    std::uint8_t Index, IndexStep, Bit, BitStep;
};

// Order counts: the first row with a given command and sub-command comes before the rows that join
// its block. Voltage, current and power split the answer to 0x63 at indexes 0, 2 and 4. Index, bit
// and type must match the cases of DecodeOne and FillWrite: with index 3 instead of 2, for
// example, the current would read as null.
const TFixedRow FixedRows[] = {
    {gGeneral, m200, "Общие параметры", "Групповой адрес", "Групповой адрес", 19, TTagAccessType::atFull,
     0x20, 0x01, 0, 0, 0, 0, 0},
    {gGeneral, m200, "Общие параметры", "Лимит мощности", "Лимит мощности, кВт", 5, TTagAccessType::atFull,
     0x22, 0x03, 0, 0, 0, 0, 0},
    {gGeneral, m200, "Общие параметры", "Лимит энергии", "Лимит энергии за месяц, кВт", 18,
     TTagAccessType::atFull, 0x23, 0x04, 0, 0, 0, 0, 0},
    {gGeneral, m200, "Общие параметры", "Текущая мощность", "Текущая мощность в нагрузке, кВт", 5,
     TTagAccessType::atRead, 0x26, 0, 0, 0, 0, 0, 0},
    {gGeneral, m200, "Общие параметры", "Номер версии", "Номер версии программного обеспечения", 8,
     TTagAccessType::atRead, 0x28, 0, 0, 0, 0, 0, 0},
    {gGeneral, m200, "Общие параметры", "Дата версии", "Дата версии прошивки", 7, TTagAccessType::atRead,
     0x28, 0, 0, 2, 0, 0, 0},
    {gGeneral, m200, "Общие параметры", "Напряжение на литиевой батарее", "Напряжение на литиевой батарее, В",
     5, TTagAccessType::atRead, 0x29, 0, 0, 0, 0, 0, 0},
    {gGeneral, m200, "Общие параметры", "Время отключения", "Время последнего отключения напряжения", 7,
     TTagAccessType::atRead, 0x2B, 0, 0, 0, 0, 0, 0},
    {gGeneral, m200, "Общие параметры", "Время включения", "Время последнего включения напряжения", 7,
     TTagAccessType::atRead, 0x2C, 0, 0, 0, 0, 0, 0},
    {gGeneral, m200, "Общие параметры", "Функция выходного оптрона", OptronDesc, 17, TTagAccessType::atFull,
     0x2D, 0x07, 0, 0, 0, 0, 0},
    {gGeneral, m200, "Общие параметры", "Cерийный номер", "Cерийный номер", 19, TTagAccessType::atRead, 0x2F,
     0, 0, 0, 0, 0, 0},
    {gGeneral, m203, "Общие параметры", "Время вскрытия крышки", "Время последнего вскрытия крышки счётчика",
     7, TTagAccessType::atRead, 0x61, 0, 0, 0, 0, 0, 0},
    {gGeneral, m203, "Общие параметры", "Время закрытия крышки", "Время последнего закрытия крышки счётчика",
     7, TTagAccessType::atRead, 0x62, 0, 0, 0, 0, 0, 0},
    {gGeneral, m203, "Общие параметры", "Напряжение", "Напряжение, В", 5, TTagAccessType::atRead, 0x63, 0, 0,
     0, 0, 0, 0},
    {gGeneral, m203, "Общие параметры", "Ток", "Ток, А", 5, TTagAccessType::atRead, 0x63, 0, 0, 2, 0, 0, 0},
    {gGeneral, m203, "Общие параметры", "Мощность", "Мощность, Вт", 5, TTagAccessType::atRead, 0x63, 0, 0, 4,
     0, 0, 0},
    {gGeneral, m203, "Общие параметры", "Счётчик с 2 датчиками", "Счётчик с 2 датчиками", 11,
     TTagAccessType::atRead, 0x65, 0, 0, 0, 0, 0, 0},
    {gGeneral, m203, "Общие параметры", "Счётчик с реле", "Счётчик с реле", 11, TTagAccessType::atRead, 0x65,
     0, 0, 1, 0, 0, 0},
    {gGeneral, m203, "Общие параметры", "Дата изготовления", "Дата изготовления счётчика", 7,
     TTagAccessType::atRead, 0x66, 0, 0, 0, 0, 0, 0},
    {gGeneral, m203, "Общие параметры", "Порог сравнения лимита мощности",
     "Порог сравнения счётчика секунд превышения лимита мощности", 17, TTagAccessType::atFull, 0x68, 0x0F, 0,
     0, 0, 0, 0},
    {gGeneral, m203, "Общие параметры", "Время индикации OFF",
     "Время индикации OFF в циклах индикации после срабатывания", 17, TTagAccessType::atFull, 0x68, 0x0F, 0,
     1, 0, 0, 0},
    {gGeneral, m203, "Общие параметры", "Счётчик превышения",
     "Состояние счётчика превышения: 0(false) - сброс счётчика, 1(true) - вычитание", 11,
     TTagAccessType::atFull, 0x68, 0x0F, 0, 1, 0, 7, 0},
    {gGeneral, m203, "Общие параметры", "Ожидание потребления",
     "До начала сматывания счётчика циклов индикации: 0(false) - ожидается начало потребления, 1(true) - не "
     "ожидается",
     11, TTagAccessType::atFull, 0x68, 0x0F, 0, 1, 0, 6, 0},
    {gGeneral, m203, "Общие параметры", "Время под напряжением",
     "Время нахождения счётчика под напряжением, ч", 19, TTagAccessType::atRead, 0x69, 0, 0, 0, 0, 0, 0},
    {gGeneral, m203, "Общие параметры", "Время без напряжения", "Время нахождения счётчика без напряжения, ч",
     19, TTagAccessType::atRead, 0x69, 0, 0, 3, 0, 0, 0},
    {gGeneral, m203, "Общие параметры", "Время последней параметризации параметров",
     "Время последней параметризации параметров", 7, TTagAccessType::atRead, 0x6B, 0, 0, 0, 0, 0, 0},
    {gGeneral, m203, "Общие параметры", "Управление по лимиту", "Режим управления реле. Управление по лимиту",
     11, TTagAccessType::atFull, 0x6D, 0x71, 0, 0, 0, 0, 0},
    {gGeneral, m203, "Общие параметры", "Включение реле", "True - включение реле. False - выключение реле.",
     11, TTagAccessType::atFull, 0x6D, 0x71, 0, 1, 0, 0, 0},
    {gGeneral, m203, "Общие параметры", "Эмуляция кнопок", "Режим управления реле. Эмуляция нажатия кнопок.",
     11, TTagAccessType::atFull, 0x6D, 0x71, 0, 2, 0, 0, 0},
    {gGeneral, m203, "Общие параметры", "Разрешение модема PLC2", "Флаг разрешения модема PLC2", 11,
     TTagAccessType::atFull, 0x80, 0x74, 0, 0, 0, 0, 0},
    {gGeneral, m203, "Общие параметры", "Частота сети", "Частота сети, Гц", 5, TTagAccessType::atRead, 0x81,
     0, 0, 0, 0, 0, 0},
    {gGeneral, m203, "Общие параметры", "Неравенство токов", "Флаг неравенства токов", 11,
     TTagAccessType::atRead, 0x81, 0, 0, 3, 0, 0, 0},
    {gGeneral, m203, "Общие параметры", "Обратная энергия", "Флаг обратной энергии", 11,
     TTagAccessType::atRead, 0x81, 0, 0, 3, 0, 1, 0},
    {gGeneral, m203, "Общие параметры", "Множитель таймаута", "Множитель таймаута", 17,
     TTagAccessType::atFull, 0x82, 0x75, 0, 0, 0, 0, 0},
    {gGeneral, m203, "Общие параметры", "Сброс защёлки", "Сброс защёлки", 11, TTagAccessType::atWrite, 0,
     0x0C, 0, 0, 0, 0, 0},
    {gGeneral, m206, "Общие параметры", "Рективная мощность", "Реактивная мощность", 5,
     TTagAccessType::atRead, 0x86, 0, 0, 0, 0, 0, 0},
    {gCalendar, m200, "Календарь", "Дата и время", "Текущие дата и время", 7, TTagAccessType::atFull, 0x21,
     0x02, 0, 0, 0, 0, 0},
    {gCalendar, m200, "Календарь", "День недели", "День недели", 17, TTagAccessType::atRead, 0x21, 0, 0, 0, 0,
     0, 0},
    {gCalendar, m200, "Календарь", "Часы", "Текущий час", 17, TTagAccessType::atFull, 0x21, 0x02, 0, 1, 0, 0,
     0},
    {gCalendar, m200, "Календарь", "Минуты", "Текущая минута", 17, TTagAccessType::atFull, 0x21, 0x02, 0, 2,
     0, 0, 0},
    {gCalendar, m200, "Календарь", "Секунды", "Текущая секунда", 17, TTagAccessType::atFull, 0x21, 0x02, 0, 3,
     0, 0, 0},
    {gCalendar, m200, "Календарь", "День", "День месяца (1 - 31)", 17, TTagAccessType::atFull, 0x21, 0x02, 0,
     4, 0, 0, 0},
    {gCalendar, m200, "Календарь", "Месяц", "Месяц (1 - 12)", 17, TTagAccessType::atFull, 0x21, 0x02, 0, 5, 0,
     0, 0},
    {gCalendar, m200, "Календарь", "Год", "Последние две цифры года", 18, TTagAccessType::atFull, 0x21, 0x02,
     0, 6, 0, 0, 0},
    {gCalendar, m200, "Календарь", "Флаг сезонного времени", "Флаг сезонного времени", 11,
     TTagAccessType::atFull, 0x24, 0x05, 0, 0, 0, 0, 0},
    {gCalendar, m200, "Календарь", "Флаг коррекции времени", "Флаг коррекции времени", 17,
     TTagAccessType::atFull, 0x25, 0x06, 0, 0, 0, 0, 0},
    {gTarifs, m200, "Тарифные аккумуляторы", "Количество тарифов", "Количество действующих тарифов", 17,
     TTagAccessType::atFull, 0x2E, 0x0A, 0, 0, 0, 0, 0},
    {gTarifs, m200, "Тарифные аккумуляторы", "Энергия тарифа %d",
     "Значение потребленной эл. энергии по тарифу №%d, Вт*ч", 5, TTagAccessType::atRead, 0x27, 0, 0, 0, 4, 0,
     0},
    {gTarifs, m203, "Тарифные аккумуляторы", "Текущий тариф", "Номер текущего тарифа", 17,
     TTagAccessType::atFull, 0x60, 0x0B, 0, 0, 0, 0, 0},
    {gTarifs, m203, "Потарифные лимиты", "Лимит тарифа №%d", "Лимит тарифа №%d, остаток", 19,
     TTagAccessType::atRead, 0x6E, 0, 0, 0, 4, 0, 1},
    {gTarifs, m203, "Потарифные лимиты", "Лимит №%d превышен",
     "Состояние лимита №%d: 0(false) - норма, 1(true) - превышен", 11, TTagAccessType::atRead, 0x6E, 0, 0, 3,
     4, 0, 0},
    {gTarifs, m206, "Тарифные аккумуляторы", "Реакт энергия тарифа %d",
     "Значение потребленной реактивнйо эл. энергии по тарифу №%d, Вт*ч", 5, TTagAccessType::atRead, 0x85, 0,
     0, 0, 4, 0, 0},
    {gIndication, m200, "Настройки индикации", "Время индикации суммы",
     "Время индикации не текущих тарифов и суммы", 17, TTagAccessType::atFull, 0x67, 0x0D, 0, 0, 0, 0, 0},
    {gIndication, m200, "Настройки индикации", "Время индикации тарифа", "Время индикации текущего тарифа",
     17, TTagAccessType::atFull, 0x67, 0x0D, 0, 1, 0, 0, 0},
    {gIndication, m200, "Настройки индикации", "Время индикации мощности",
     "Время индикации мощности, времени и даты", 17, TTagAccessType::atFull, 0x67, 0x0D, 0, 2, 0, 0, 0},
    {gIndication, m200, "Настройки индикации", "Время индикации кнопки",
     "Время индикации после нажатия кнопки", 17, TTagAccessType::atFull, 0x67, 0x0D, 0, 3, 0, 0, 0},
    {gIndication, m200, "Настройки индикации", "Индикация тарифа %d", "Разрешает индикацию тарифа №1", 11,
     TTagAccessType::atFull, 0x2A, 0x09, 0, 0, 0, 0, 1},
    {gIndication, m200, "Настройки индикации", "Индикация суммы", "Разрешает индикацию суммы", 11,
     TTagAccessType::atFull, 0x2A, 0x09, 0, 0, 0, 4, 0},
    {gIndication, m200, "Настройки индикации", "Индикация мощности", "Разрешает индикацию мощности", 11,
     TTagAccessType::atFull, 0x2A, 0x09, 0, 0, 0, 5, 0},
    {gIndication, m200, "Настройки индикации", "Индикация времени", "Разрешает индикацию времени", 11,
     TTagAccessType::atFull, 0x2A, 0x09, 0, 0, 0, 6, 0},
    {gIndication, m200, "Настройки индикации", "Индикация даты", "Разрешает индикацию даты", 11,
     TTagAccessType::atFull, 0x2A, 0x09, 0, 0, 0, 7, 0},
    {gIndication, m203, "Настройки индикации", "Индикация тарифного расписания",
     "Разрешает индикацию тарифного расписания", 11, TTagAccessType::atFull, 0x6A, 0x70, 0, 0, 0, 0, 0},
    {gIndication, m203, "Настройки индикации", "Индикация U, I, F", "Разрешает индикацию тарифного U, I, F",
     11, TTagAccessType::atFull, 0x6A, 0x70, 0, 0, 0, 1, 0},
    {gIndication, m203, "Настройки индикации", "Индикация максимумов",
     "Разрешает индикацию максимумов со сбросом", 11, TTagAccessType::atFull, 0x6A, 0x70, 0, 0, 0, 3, 0},
    {gIndication, m203, "Настройки индикации", "Индикация наработки счётчика",
     "Разрешает индикацию наработки счётчика", 11, TTagAccessType::atFull, 0x6A, 0x70, 0, 0, 0, 4, 0},
    {gIndication, m203, "Настройки индикации", "Индикация наработки батареи",
     "Разрешает индикацию наработки батареи", 11, TTagAccessType::atFull, 0x6A, 0x70, 0, 0, 0, 5, 0},
    {gIndication, m203, "Настройки индикации", "Индикация лимита мощности",
     "Разрешает индикацию лимита мощности", 11, TTagAccessType::atFull, 0x6A, 0x70, 0, 0, 0, 6, 0},
    {gIndication, m203, "Настройки индикации", "Индикация лимита энергии",
     "Разрешает индикацию лимита энергии", 11, TTagAccessType::atFull, 0x6A, 0x70, 0, 0, 0, 7, 0},
    {gIndication, m203, "Настройки индикации", "Заморозка индикации",
     "Заморозка обновления индикации (0-нет заморозки), сек.", 17, TTagAccessType::atFull, 0x6A, 0x70, 0, 1,
     0, 0, 0},
    {gIndication, m203, "Настройки индикации", "Индикация под батарейкой",
     "Флаг разрешения индикации под батарейкой", 11, TTagAccessType::atFull, 0x6F, 0x73, 0, 0, 0, 0, 0},
    {gMaximums, m203, "Максимумы", "Напряжение несбр", "Значение несбрасываемого максимума напряжения, В", 5,
     TTagAccessType::atRead, 0x33, 0, 0, 0, 0, 0, 0},
    {gMaximums, m203, "Максимумы", "Дата напр несбр",
     "Дата возникновения несбрасываемого максимума напряжения", 7, TTagAccessType::atRead, 0x33, 0, 0, 2, 0,
     0, 0},
    {gMaximums, m203, "Максимумы", "Напряжение сбр", "Значение сбрасываемого максимума напряжения, В", 5,
     TTagAccessType::atRead, 0x33, 0, 0, 8, 0, 0, 0},
    {gMaximums, m203, "Максимумы", "Дата напр сбр", "Дата возникновения сбрасываемого максимума напряжения",
     7, TTagAccessType::atRead, 0x33, 0, 0, 10, 0, 0, 0},
    {gMaximums, m203, "Максимумы", "Сброс напр", "Команда сброса максимума напряжения", 11,
     TTagAccessType::atWrite, 0, 0x12, 0, 0, 0, 0, 0},
    {gMaximums, m203, "Максимумы", "Сброс напр пер", "Команда сброса максимума напряжения под перемычкой", 11,
     TTagAccessType::atWrite, 0, 0x13, 0, 0, 0, 0, 0},
    {gMaximums, m203, "Максимумы", "Ток несбр", "Значение несбрасываемого максимума тока, А", 5,
     TTagAccessType::atRead, 0x33, 0, 1, 0, 0, 0, 0},
    {gMaximums, m203, "Максимумы", "Дата тока несбр", "Дата возникновения несбрасываемого максимума тока", 7,
     TTagAccessType::atRead, 0x33, 0, 1, 2, 0, 0, 0},
    {gMaximums, m203, "Максимумы", "Ток сбр", "Значение сбрасываемого максимума тока, А", 5,
     TTagAccessType::atRead, 0x33, 0, 1, 8, 0, 0, 0},
    {gMaximums, m203, "Максимумы", "Дата тока сбр", "Дата возникновения сбрасываемого максимума тока", 7,
     TTagAccessType::atRead, 0x33, 0, 1, 10, 0, 0, 0},
    {gMaximums, m203, "Максимумы", "Сброс ток", "Команда сброса максимума тока", 11, TTagAccessType::atWrite,
     0, 0x12, 1, 0, 0, 0, 0},
    {gMaximums, m203, "Максимумы", "Сброс ток пер", "Команда сброса максимума тока под перемычкой", 11,
     TTagAccessType::atWrite, 0, 0x13, 1, 0, 0, 0, 0},
    {gMaximums, m203, "Максимумы", "Мощность несбр", "Значение несбрасываемого максимума мощности, кВт", 5,
     TTagAccessType::atRead, 0x33, 0, 2, 0, 0, 0, 0},
    {gMaximums, m203, "Максимумы", "Дата мощн несбр", "Дата возникновения несбрасываемого максимума мощности",
     7, TTagAccessType::atRead, 0x33, 0, 2, 2, 0, 0, 0},
    {gMaximums, m203, "Максимумы", "Мощность сбр", "Значение сбрасываемого максимума мощности, кВт", 5,
     TTagAccessType::atRead, 0x33, 0, 2, 8, 0, 0, 0},
    {gMaximums, m203, "Максимумы", "Дата мощн сбр", "Дата возникновения сбрасываемого максимума мощности", 7,
     TTagAccessType::atRead, 0x33, 0, 2, 10, 0, 0, 0},
    {gMaximums, m203, "Максимумы", "Сброс мощн", "Команда сброса максимума мощности", 11,
     TTagAccessType::atWrite, 0, 0x12, 2, 0, 0, 0, 0},
    {gMaximums, m203, "Максимумы", "Сброс мощн пер", "Команда сброса максимума мощности под перемычкой", 11,
     TTagAccessType::atWrite, 0, 0x13, 2, 0, 0, 0, 0},
};

// Indexed with month - 1. The sub-commands of the monthly energies count months from 0 as well,
// but those of the tariff zones count from 1.
const char* const MonthNames[12] = {"январь", "февраль", "март",     "апрель",  "май",    "июнь",
                                    "июль",   "август",  "сентябрь", "октябрь", "ноябрь", "декабрь"};
// The position is the day code in the low half of the tariff zone sub-command, 0 for Sunday to 7
// for a holiday, so reordering the names would label the wrong days.
const char* const DayNames[8] = {"воскресенье", "понедельник", "вторник", "среда",
                                 "четверг",     "пятница",     "суббота", "праздник"};

// A text without "%d" is returned as it is and not parsed as a format. Otherwise n is the single
// argument, so a second "%d" in the text would make fmt::sprintf throw.
std::string Fill(const char* text, int n) {
    return std::string(text).find("%d") == std::string::npos ? std::string(text) : fmt::sprintf(text, n);
}

}  // namespace

// Adds one parameter and settles which blocks it belongs to, looking up the read and the write
// direction separately among the parameters made so far. Fixed and computed rows both come through
// here, so sharing follows the order in which the generators run.
TMerc200Param* TMercury200::Row(const std::string& group, const std::string& name,
                                const std::string& description, TVarType type, TTagAccessType access,
                                std::uint8_t readCmd, std::uint8_t writeCmd, std::uint8_t subCmd,
                                std::uint8_t index, std::uint8_t bitIndex) {
    // One block per command and sub-command: a later row takes the block an earlier one made.
    TMerc200Block* readBlock = nullptr;
    TMerc200Block* writeBlock = nullptr;
    const bool reads = access != TTagAccessType::atWrite, writes = access != TTagAccessType::atRead;
    // Every earlier parameter is visited, so the whole build takes quadratic time; the tariff
    // zones alone add 12 * 8 * 8 * 3 = 2304 rows.
    for (std::size_t i = 0; i < GetParamsCount(); ++i) {
        const TMerc200Param* p = GetParam(static_cast<long>(i));
        // Without this test the current maxima (0x33, sub-command 1) would join the block of the
        // voltage maxima (0x33, sub-command 0) and be decoded from the wrong answer.
        if (p->FSubCmd != subCmd) continue;
        // The first match is kept. A parameter that has no read block is passed over, whatever its
        // command number.
        if (reads && !readBlock && p->FReadBlock && p->FReadCmd == readCmd) readBlock = p->FReadBlock;
        if (writes && !writeBlock && p->FWriteBlock && p->FWriteCmd == writeCmd) writeBlock = p->FWriteBlock;
    }
    // When one direction is shared, the one still missing is created here. When neither was found,
    // both pointers go to CreateParam as null.
    if (readBlock || writeBlock) {
        if (reads && !readBlock) readBlock = CreateReadBlock(readCmd);
        if (writes && !writeBlock) writeBlock = CreateWriteBlock(writeCmd);
    }
    // A block pointer can be null here: the unused direction of a one-way row, or both for the
    // first row of a command. The commands and blocks held by the new parameter are what the
    // search above compares for the rows that follow.
    return CreateParam(readCmd, writeCmd, subCmd, index, bitIndex, name, group, type, description, access,
                       readBlock, writeBlock);
}

// Adds the rows of one generator and one tier in table order. It brings just the tier named; the
// 203 and 206 classes collect the full set by calling their base method first.
void TMercury200::AddFixedRows(int generator, int tier) {
    for (const TFixedRow& r : FixedRows) {
        if (r.Generator != generator || r.Tier != tier) continue;
        const bool four = std::string(r.Name).find("%d") != std::string::npos;
        // "Лимит №%d превышен" starts at index 3 with step 4 and gives 3, 7, 11 and 15. "Индикация
        // тарифа %d" stays at index 0 and steps the bit through 0, 1, 2 and 3. A plain row runs
        // once with n = 1 and keeps its base values.
        for (int n = 1; n <= (four ? 4 : 1); ++n)
            Row(r.Group, Fill(r.Name, n), Fill(r.Description, n), r.Type, r.Access, r.ReadCmd, r.WriteCmd,
                r.SubCmd, static_cast<std::uint8_t>(r.Index + r.IndexStep * (n - 1)),
                static_cast<std::uint8_t>(r.Bit + r.BitStep * (n - 1)));
    }
}

// The order of these calls is the order of the catalogue, so moving one renumbers the blocks
// behind it. Later models insert their rows inside these steps by overriding them, which needs the
// calls to dispatch virtually.
void TMercury200::GenerateParams() {
    TMercury20x::GenerateParams();
    GenerateGeneralValues();
    GenerateMonthsPoints();
    GenerateCalendarValues();
    GenerateTarifsParams();
    GenerateHolidays();
    GenerateIndicationParams();
}

void TMercury200::GenerateGeneralValues() {
    AddFixedRows(gGeneral, m200);
}

// The table has calendar rows for m200 alone. The date-time and the weekday share command 0x21 and
// index 0; DecodeOne tells them apart by type.
void TMercury200::GenerateCalendarValues() {
    AddFixedRows(gCalendar, m200);
}

// The bits of 0x2A are divided without overlap: 0 to 3 for the tariffs, then 4 for the sum, 5 for
// power, 6 for time and 7 for the date.
void TMercury200::GenerateIndicationParams() {
    AddFixedRows(gIndication, m200);
}

// Adds 13 * 4 = 52 read-only rows in 13 blocks, since the four tariffs of a month share a
// sub-command. Row names do not depend on cmd, so the group passed in has to tell two families
// apart.
void TMercury200::GenerateMonthPointsFamily(std::uint8_t cmd, const std::string& group) {
    for (int m = 1; m <= 13; ++m) {
        // January is 0 and December 11. The thirteenth pass is the month in progress, which has
        // sub-command 15.
        const std::uint8_t sub = static_cast<std::uint8_t>(m <= 12 ? m - 1 : 15);
        for (int t = 1; t <= 4; ++t) {
            const std::string name = m <= 12 ? fmt::sprintf("Срез тарифа %d на %s", t, MonthNames[m - 1])
                                             : fmt::sprintf("Срез тарифа %d за тек месяц", t);
            const std::string description =
                m <= 12
                    ? fmt::sprintf("Значение потребленной эл. энергии по тарифу №%d на месяц %s, Вт", t,
                                   MonthNames[m - 1])
                    : fmt::sprintf("Значение потребленной эл. энергии по тарифу №%d за текущий месяц, Вт", t);
            // Four bytes per tariff: indexes 0, 4, 8 and 12 are frame bytes 5, 9, 13 and 17, and
            // the last value ends at byte 20, the end of the 21-byte answer.
            Row(group, name, description, varDouble, TTagAccessType::atRead, cmd, 0, sub,
                static_cast<std::uint8_t>(4 * (t - 1)), 0);
        }
    }
}

void TMercury200::GenerateMonthsPoints() {
    GenerateMonthPointsFamily(0x32, "Срезы энергий по месяцам");
}

// The fixed rows come first, then the zone table: 12 * 8 = 96 sub-commands, with the 24 rows of a
// day sharing one.
void TMercury200::GenerateTarifsParams() {
    AddFixedRows(gTarifs, m200);
    for (int m = 1; m <= 12; ++m) {
        const std::string group = fmt::sprintf("Тарифные зоны на %s месяц", MonthNames[m - 1]);
        for (int d = 0; d <= 7; ++d) {
            // The month, counted from 1, fills the upper half of the byte and the day the lower
            // half. Sunday in January is 0x10, a holiday in December is 12 * 16 + 7 = 0xC7, which
            // still fits.
            const std::uint8_t sub = static_cast<std::uint8_t>(m * 16 + d);
            for (int z = 1; z <= 8; ++z) {
                // A zone takes two bytes, tariff number and hour in the even one, minute in the
                // odd one. Zone 8 has index 14, which is frame bytes 19 and 20.
                const auto index = static_cast<std::uint8_t>(2 * (z - 1));
                // The tariff number is in the two top bits. Bit index 7 marks that field and is
                // not a shift count: DecodeOne takes a nonzero value as the tariff, while
                // FillWrite expects exactly 7.
                Row(group, fmt::sprintf("Номер тарифа %s-%d", DayNames[d], z),
                    fmt::sprintf("Номер тарифа тарифной зоны №%d на день %s", z, DayNames[d]), varByte,
                    TTagAccessType::atFull, 0x31, 0x11, sub, index, 7);
                // Bit index 0 selects the lower six bits of the same byte, the hour in BCD. A
                // write of either value has to keep the bits of the other, which FillWrite does
                // with masks.
                Row(group, fmt::sprintf("Час смены тарифа зоны %s-%d", DayNames[d], z),
                    fmt::sprintf("Час смены тарифа тарифной зоны №%d на день %s", z, DayNames[d]), varByte,
                    TTagAccessType::atFull, 0x31, 0x11, sub, index, 0);
                Row(group, fmt::sprintf("Минута смены тарифа зоны %s-%d", DayNames[d], z),
                    fmt::sprintf("Минута смены тарифа тарифной зоны №%d на день %s", z, DayNames[d]), varByte,
                    TTagAccessType::atFull, 0x31, 0x11, sub, static_cast<std::uint8_t>(index + 1), 0);
            }
        }
    }
}

// One sub-command for each half of the table, with 16 rows in it. Numbers start again at 1 in the
// second half, so the names repeat and the group tells which entry is meant.
void TMercury200::GenerateHolidays() {
    const char* const groups[2] = {"Первая половина таблицы празничных дней",
                                   "Вторая половина таблицы празничных дней"};
    for (std::uint8_t half = 0; half < 2; ++half)
        for (int n = 1; n <= 8; ++n) {
            // Day in the even byte, month in the odd one: entry 1 has indexes 0 and 1, entry 8 has
            // 14 and 15.
            Row(groups[half], fmt::sprintf("Дата дня №%d", n),
                fmt::sprintf("День месяца праздничного дня №%d", n), varByte, TTagAccessType::atFull, 0x30,
                0x10, half, static_cast<std::uint8_t>(2 * (n - 1)), 0);
            // A byte of 0xFF is an unset value and reads as null; writing 0 stores 0xFF. Day and
            // month are separate rows, so each is cleared on its own.
            Row(groups[half], fmt::sprintf("Месяц дня №%d", n), fmt::sprintf("Месяц праздничного дня №%d", n),
                varByte, TTagAccessType::atFull, 0x30, 0x10, half, static_cast<std::uint8_t>(2 * (n - 1) + 1),
                0);
        }
}

// The whole 200 sequence runs first, so maxima and event buffers stand behind all other rows,
// including those a later model adds within the shared steps.
void TMercury203::GenerateParams() {
    TMercury200::GenerateParams();
    GenerateMaximumsParams();
    GenerateEventsBufferParams();
}

// The base call comes first so that the rows common to all models keep their order, with the 203
// rows behind them.
void TMercury203::GenerateGeneralValues() {
    TMercury200::GenerateGeneralValues();
    AddFixedRows(gGeneral, m203);
}

// The base call also adds the monthly zone table, so the current tariff and the tariff limits come
// after all zones.
void TMercury203::GenerateTarifsParams() {
    TMercury200::GenerateTarifsParams();
    AddFixedRows(gTarifs, m203);
}

void TMercury203::GenerateIndicationParams() {
    TMercury200::GenerateIndicationParams();
    AddFixedRows(gIndication, m203);
}

// In an answer to 0x33 the permanent maximum is at index 0 with its date at 2, and the resettable
// one at 8 with its date at 10. The reset rows are write-only under 0x12 and 0x13, so they share
// no block with the readings.
void TMercury203::GenerateMaximumsParams() {
    AddFixedRows(gMaximums, m203);
}

// Makes 2 * 64 * 2 = 256 rows in 128 read blocks: one event is one sub-command, answered with
// state and date together.
void TMercury203::GenerateEventsBufferParams() {
    struct TBuffer {
        const char* Group;
        std::uint8_t Cmd;
        const char* StateDesc;
    };
    for (const TBuffer& b :
         {TBuffer{"Буфер событий вкл/выкл", 0x34, "Событие: 0(false) - включение, 1(true) - выключение"},
          TBuffer{"Буфер событий откр/закр", 0x35, "Событие: 0(false) - открытие, 1(true) - закрытие"}})
        for (int e = 1; e <= 64; ++e) {
            const auto sub = static_cast<std::uint8_t>(e - 1);
            // The "c" of "Соcтояние" is the Latin letter.
            Row(b.Group, fmt::sprintf("Соcтояние №%d", e), b.StateDesc, varBoolean, TTagAccessType::atRead,
                b.Cmd, 0, sub, 0, 0);
            // Index 1 is frame byte 6, where the six date bytes begin behind the state byte.
            Row(b.Group, fmt::sprintf("Дата №%d", e), "Дата возникновения события", varDate,
                TTagAccessType::atRead, b.Cmd, 0, sub, 1, 0);
        }
}

// The rows build up as 200, 203, 206. The m206 row added here reads 0x86, which MakeMerc200Read
// sends with a sub-command byte, 0 for this row.
void TMercury206::GenerateGeneralValues() {
    TMercury203::GenerateGeneralValues();
    AddFixedRows(gGeneral, m206);
}

void TMercury206::GenerateTarifsParams() {
    TMercury203::GenerateTarifsParams();
    AddFixedRows(gTarifs, m206);
}

// The reactive family repeats the sub-commands, names and descriptions of the active one. Row
// keeps the blocks apart because 0x38 differs from 0x32, and the group tells the parameters apart.
void TMercury206::GenerateMonthsPoints() {
    TMercury203::GenerateMonthsPoints();
    GenerateMonthPointsFamily(0x38, "Срезы реактивных энергий по месяцам");
}

}  // namespace orvik
