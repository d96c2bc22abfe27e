#include "drivers/wake/RT2010Records.h"

#include <cstring>
#include <limits>

#include <fmt/printf.h>

#include "foundation/AuxilFunctions.h"

namespace orvik {

namespace {

constexpr std::uint16_t vtInt = 3, vtText = 8, vtBool = 11, vtByte = 17, vtWord = 18;

struct TRow {
    const char* Name;
    const char* Description;  // null: the name
    std::uint16_t Type;
    int Index;
    bool Scale;
    bool Writable = true;
};

const char* const DayKinds[RT2010DayKinds] = {"все дни", "понедельник", "вторник",     "среда",    "четверг",
                                              "пятница", "суббота",     "воскресенье", "празд дни"};

std::vector<TRT2010Entry> BuildCatalogue() {
    std::vector<TRT2010Entry> list;
    const auto add = [&](const std::string& group, const TRow& row, std::uint8_t readCmd,
                         std::uint8_t writeCmd, std::uint32_t target) {
        list.push_back({group, row.Name, row.Description ? row.Description : row.Name, row.Type, row.Index,
                        readCmd, row.Writable ? writeCmd : std::uint8_t{0}, target, row.Scale});
    };
    const std::string general = "Общие параметры";
    add(general,
        {"Строка информации",
         "Информации о типе устройства и версии встроенного программного обеспечения (firmware)", vtText,
         65535, false},
        3, 0, 0);
    add(general, {"Серийный номер", "Серийный номер регулятора", vtWord, 65535, false}, 7, 8, 0);
    add(general, {"Комментарий", "Комментарий регулятора", vtText, 65535, false}, 9, 10, 0);

    static const TRow state[] = {
        {"Температура прямой воды", nullptr, vtInt, 0, true},
        {"Температура обратной воды", nullptr, vtInt, 2, true},
        {"Температура внутри помещения 1", nullptr, vtInt, 4, true},
        {"Температура внутри помещения 2", nullptr, vtInt, 6, true},
        {"Температура внутри помещения средняя", nullptr, vtInt, 8, true},
        {"Наружная температура", nullptr, vtInt, 10, true},
        {"Температура из графика", "Текущее значение температуры из графика обратной воды", vtInt, 12, true},
        {"Текущая уставка", nullptr, vtInt, 14, true},
        {"Задание", "Задание, текущая требуемая температура канала", vtInt, 16, true},
        {"Время воздействия", "Время выходного воздействия на задвижку", vtInt, 18, false},
        {"Дельта", "Текущая дельта", vtInt, 20, true},
        {"Режим", "Режим канала", vtByte, 22, false},
        {"Состояние", "Состояние задвижки канала", vtByte, 23, false},
        {"Обратная вода", "флаг перехода на регулирование по обратной воде (1-по обр.)", vtBool, 24, false},
        {"Индикатор аварии", nullptr, vtBool, 25, false},
        {"Режим реле", "Режим работы реле", vtByte, 26, false},
        {"Состояние насоса", "Текущее состояние насоса", vtBool, 27, false},
    };
    for (unsigned n = 1; n <= RT2010Regulators; ++n)
        for (const TRow& row : state) add(fmt::sprintf("Состояние регулятора №%d", n), row, 6, 0, n);

    static const TRow settings[] = {
        {"Режим", "Режим канала", vtByte, 0, false},
        {"Тип", "Тип регулятора", vtByte, 1, false},
        {"KP", "Пропорциональный коэффициент", vtInt, 2, true},
        {"KI", "Интегральный коэффициент", vtInt, 4, true},
        {"KD", "Дифференциальный коэффициент", vtInt, 6, true},
        {"Мёртвое время", "Минимальное время воздействия на задвижку (мёртвое время)", vtWord, 8, true},
        {"Период архивации", nullptr, vtWord, 10, false},
        {"Перезапись архива", nullptr, vtWord, 12, false},
        {"Время цикла", "Время цикла для 3х позиционного закона регулирования", vtWord, 14, false},
        {"Время воздействия", "Постоянное время воздействия для 3х поз. закона регулирования", vtWord, 16,
         false},
        {"Зона нечувствительности", "Зона нечувствительности для 3х поз. закона регулирования", vtWord, 18,
         false},
        {"Коэффициент 1", "Коэффициент 1 для графика отопления", vtInt, 20, true},
        {"Коэффициент 2", "Коэффициент 2 для графика отопления", vtInt, 22, true},
        {"Коэффициент коррекции температуры", "Коэффициент коррекции температуры в помещении для графика",
         vtInt, 24, true},
        {"Точка излома 1", "Точка излома 1 на графике отопления", vtInt, 26, true},
        {"Точка излома 2", "Точка излома 2 на графике отопления", vtInt, 28, true},
        {"Макс тем-ра обратной воды", "Максимально-допустимая температура обратной воды (ГВС)", vtInt, 30,
         true},
        {"Мин тем-ра прямой воды", "Минимально-допустимая температура прямой воды (ОТП)", vtInt, 32, true},
        {"Макс тем-ра прямой воды", "Максимально-допустимая температура прямой воды (ОТП)", vtInt, 34, true},
    };
    for (unsigned n = 1; n <= RT2010Regulators; ++n)
        for (const TRow& row : settings) add(fmt::sprintf("Настройки регулятора №%d", n), row, 25, 26, n);

    static const TRow relay[] = {
        {"Режим работы реле", nullptr, vtByte, 0, false},
        {"Температура наружняя", nullptr, vtInt, 1, true},
        {"Температура прямой воды", nullptr, vtInt, 3, true},
        {"Температура обратной воды", nullptr, vtInt, 5, true},
        {"Дельта температуры обратной воды", nullptr, vtInt, 7, true},
        {"Минимальное время работы реле", nullptr, vtInt, 9, false},
    };
    for (unsigned n = 1; n <= RT2010Regulators; ++n)
        for (const TRow& row : relay) add(fmt::sprintf("Состояние реле регулятора №%d", n), row, 13, 14, n);

    static const TRow clock[] = {
        {"Секунда", "Текущая секунда", vtByte, 0, false}, {"Минута", "Текущая минута", vtByte, 1, false},
        {"Час", "Текущий час", vtByte, 2, false},         {"День недели", nullptr, vtByte, 3, false, false},
        {"День", "Текущий день", vtByte, 4, false},       {"Месяц", "Текущий месяц", vtByte, 5, false},
        {"Год", "Текущий год", vtByte, 6, false},
    };
    for (const TRow& row : clock) add("Дата и время", row, 11, 12, 0);

    for (int k = 1; k <= 16; ++k) {
        const std::string day = fmt::sprintf("День №%d", k), month = fmt::sprintf("Месяц №%d", k);
        add("Массив праздничных дней", {day.c_str(), nullptr, vtByte, 2 * (k - 1), false}, 15, 16, 0);
        add("Массив праздничных дней", {month.c_str(), nullptr, vtByte, 2 * (k - 1) + 1, false}, 15, 16, 0);
    }

    for (unsigned n = 1; n <= RT2010Sensors; ++n) {
        const std::string group = "Коэффициенты термодатчиков";
        const std::string t = fmt::sprintf("Температура №%d", n),
                          td = fmt::sprintf("Значение температуры датчика №%d", n);
        const std::string b = fmt::sprintf("b №%d", n),
                          bd = fmt::sprintf("Значение коеффициента \"b\" датчика №%d", n);
        const std::string c = fmt::sprintf("с №%d", n),  // Cyrillic letter, as the controller's tools name it
            cd = fmt::sprintf("Значение коеффициента \"с\" датчика №%d", n);
        const std::string e = fmt::sprintf("Ошибки №%d", n),
                          ed = fmt::sprintf("Количество ошибок датчика №%d", n);
        add(group, {t.c_str(), td.c_str(), vtInt, 0, true, false}, 23, 24, n);
        add(group, {b.c_str(), bd.c_str(), vtInt, 2, true}, 23, 24, n);
        add(group, {c.c_str(), cd.c_str(), vtInt, 4, true}, 23, 24, n);
        add(group, {e.c_str(), ed.c_str(), vtByte, 6, false, false}, 23, 24, n);
    }

    for (unsigned n = 1; n <= RT2010Regulators; ++n)
        for (unsigned d = 0; d < RT2010DayKinds; ++d) {
            const std::string group = fmt::sprintf("Уставки на %s регулятора №%d", DayKinds[d], n);
            for (int p = 1; p <= RT2010DayPoints; ++p) {
                const int base = 5 * (p - 1);
                const std::string h = fmt::sprintf("Час №%d", p), m = fmt::sprintf("Минута №%d", p),
                                  v = fmt::sprintf("Значение №%d", p), r = fmt::sprintf("Реле №%d", p);
                const std::uint32_t target = RT2010Target(n, d);
                add(group, {h.c_str(), "Час", vtByte, base, false}, 17, 18, target);
                add(group, {m.c_str(), "Минуты", vtByte, base + 1, false}, 17, 18, target);
                add(group, {v.c_str(), "Значение", vtInt, base + 2, true}, 17, 18, target);
                add(group, {r.c_str(), "Реле", vtBool, base + 4, false}, 17, 18, target);
            }
        }

    for (unsigned n = 1; n <= RT2010Regulators; ++n) {
        const std::string group = fmt::sprintf("График обратной воды регулятора №%d", n);
        for (int i = 0; i < RT2010GraphPoints; ++i) {
            // Latin "T": the name as the controller's own software shows it.
            const std::string name = fmt::sprintf("Tнар = %d", -35 + i);
            const std::string desc =
                fmt::sprintf("Температура обратной воды при температуре наружего воздуха %d °C", -35 + i);
            const std::uint32_t target = i < 25 ? RT2010Target(n, 1, 25) : RT2010Target(n, 26, 26);
            add(group, {name.c_str(), desc.c_str(), vtInt, i, false}, 19, 20, target);
        }
    }
    return list;
}

// The record a read command fills, in the copy; empty for a target that names none.
std::span<std::uint8_t> RecordOf(TRT2010Memory& m, std::uint8_t readCmd, std::uint32_t target) {
    const unsigned n = TargetNumber(target);
    const bool reg = n >= 1 && n <= RT2010Regulators;
    const auto bytes = [](auto& record) {
        return std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&record), sizeof(record));
    };
    switch (readCmd) {
        case 6:
            return reg ? bytes(m.Regulators[n - 1].State) : std::span<std::uint8_t>{};
        case 11:
            return bytes(m.Clock);
        case 13:
            return reg ? bytes(m.Regulators[n - 1].Rele) : std::span<std::uint8_t>{};
        case 15:
            return bytes(m.Holidays);
        case 17:
            return reg && TargetSecond(target) < RT2010DayKinds
                       ? bytes(m.Regulators[n - 1].SetPoints[TargetSecond(target)])
                       : std::span<std::uint8_t>{};
        case 19:
            return reg ? bytes(m.Regulators[n - 1].GraphPoints) : std::span<std::uint8_t>{};
        case 23:
            return n >= 1 && n <= RT2010Sensors ? bytes(m.Sensors[n - 1]) : std::span<std::uint8_t>{};
        case 25:
            return reg ? bytes(m.Regulators[n - 1].Settings) : std::span<std::uint8_t>{};
        default:
            return {};
    }
}

std::span<const std::uint8_t> RecordOf(const TRT2010Memory& m, std::uint8_t readCmd, std::uint32_t target) {
    return RecordOf(const_cast<TRT2010Memory&>(m), readCmd, target);
}

// Graph points a graph block covers, as (first index, count); empty when outside the graph.
bool GraphRange(std::uint32_t target, unsigned& first, unsigned& count) {
    first = TargetSecond(target);
    count = TargetCount(target);
    if (first < 1 || count < 1 || first - 1 + count > RT2010GraphPoints) return false;
    --first;
    return true;
}

std::int16_t GetInt16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::int16_t>(b[at] | (b[at + 1] << 8));
}

void PutInt16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v & 0xFF);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

}  // namespace

const std::vector<TRT2010Entry>& RT2010Catalogue() {
    static const std::vector<TRT2010Entry> catalogue = BuildCatalogue();
    return catalogue;
}

std::optional<std::vector<std::uint8_t>> RT2010ReadData(std::uint8_t command, std::uint32_t target) {
    const auto number = static_cast<std::uint8_t>(TargetNumber(target) - 1);
    switch (command) {
        case 6:
        case 13:
        case 23:
        case 25:
            return std::vector<std::uint8_t>{number};
        case 3:
        case 7:
        case 9:
        case 11:
        case 15:
            return std::vector<std::uint8_t>{};
        case 17:
            return std::vector<std::uint8_t>{number, static_cast<std::uint8_t>(TargetSecond(target))};
        case 19:
            return std::vector<std::uint8_t>{number, static_cast<std::uint8_t>(TargetSecond(target) - 1),
                                             static_cast<std::uint8_t>(TargetCount(target))};
        default:
            return std::nullopt;
    }
}

TRT2010Field RT2010FieldAt(std::uint8_t readCommand, int i) {
    using F = TRT2010Field;
    const bool even = i % 2 == 0;
    switch (readCommand) {
        case 6:
            if (i >= 0 && i <= 20 && even) return F::fInt16;
            if (i == 22 || i == 23 || i == 26) return F::fByte;
            if (i == 24 || i == 25 || i == 27) return F::fBool;
            return F::fNone;
        case 11:
            return i >= 0 && i <= 6 ? F::fByte : F::fNone;
        case 13:
            if (i == 0) return F::fByte;
            return i >= 1 && i <= 9 && !even ? F::fInt16 : F::fNone;
        case 15:
            return i >= 0 && i < RT2010HolidayBytes ? F::fByte : F::fNone;
        case 17:
            if (i < 0 || i >= 5 * RT2010DayPoints) return F::fNone;
            switch (i % 5) {
                case 0:
                case 1:
                    return F::fByte;
                case 2:
                    return F::fInt16;
                case 4:
                    return F::fBool;
                default:
                    return F::fNone;
            }
        case 19:
            return i >= 0 && i < RT2010GraphPoints ? F::fInt16 : F::fNone;
        case 23:
            if (i == 0 || i == 2 || i == 4) return F::fInt16;
            return i == 6 ? F::fByte : F::fNone;
        case 25:
            if (i == 0 || i == 1) return F::fByte;
            if (i == 2 || i == 4 || i == 6 || (i >= 20 && i <= 34 && even)) return F::fInt16;
            return i >= 8 && i <= 18 && even ? F::fUInt16 : F::fNone;
        default:
            return F::fNone;
    }
}

bool RT2010StoreAnswer(TRT2010Memory& memory, std::uint8_t command, std::uint32_t target,
                       std::span<const std::uint8_t> data) {
    std::span<std::uint8_t> record = RecordOf(memory, command, target);
    if (record.empty()) return false;
    if (command == 19) {
        unsigned first = 0, count = 0;
        if (!GraphRange(target, first, count) || data.size() < 2 * count) return false;
        std::memcpy(record.data() + 2 * first, data.data(), 2 * count);
        return true;
    }
    if (data.size() != record.size()) return false;
    std::memcpy(record.data(), data.data(), record.size());
    if (command == 11) BCDByteBuffToByteBuff(record);
    return true;
}

std::optional<std::int64_t> RT2010ReadField(const TRT2010Memory& memory, std::uint8_t readCommand,
                                            std::uint32_t target, int index) {
    const std::span<const std::uint8_t> record = RecordOf(memory, readCommand, target);
    const TRT2010Field field = RT2010FieldAt(readCommand, index);
    if (record.empty() || field == TRT2010Field::fNone) return std::nullopt;
    const std::size_t at =
        readCommand == 19 ? 2 * static_cast<std::size_t>(index) : static_cast<std::size_t>(index);
    switch (field) {
        case TRT2010Field::fInt16:
            return GetInt16(record, at);
        case TRT2010Field::fUInt16:
            return static_cast<std::uint16_t>(GetInt16(record, at));
        case TRT2010Field::fBool:
            return record[at] != 0 ? 1 : 0;
        default:
            return record[at];
    }
}

TRT2010Put RT2010PutField(TRT2010Memory& memory, std::uint8_t writeCommand, std::uint32_t target, int index,
                          std::int64_t value) {
    const auto readCommand = static_cast<std::uint8_t>(writeCommand - 1);
    const std::span<std::uint8_t> record = RecordOf(memory, readCommand, target);
    const TRT2010Field field = RT2010FieldAt(readCommand, index);
    if (record.empty() || field == TRT2010Field::fNone || (writeCommand == 24 && index != 2 && index != 4) ||
        (writeCommand == 12 && index == 3))
        return TRT2010Put::pNotWritable;
    const std::size_t at =
        readCommand == 19 ? 2 * static_cast<std::size_t>(index) : static_cast<std::size_t>(index);
    switch (field) {
        case TRT2010Field::fInt16:
            if (value < std::numeric_limits<std::int16_t>::min() ||
                value > std::numeric_limits<std::int16_t>::max())
                return TRT2010Put::pOutOfRange;
            PutInt16(record, at, static_cast<std::uint16_t>(value));
            return TRT2010Put::pOk;
        case TRT2010Field::fUInt16:
            if (value < 0 || value > 0xFFFF) return TRT2010Put::pOutOfRange;
            PutInt16(record, at, static_cast<std::uint16_t>(value));
            return TRT2010Put::pOk;
        case TRT2010Field::fBool:
            record[at] = value != 0 ? 1 : 0;
            return TRT2010Put::pOk;
        default:
            // The clock travels as packed BCD: two decimal digits per byte.
            if (value < 0 || value > (writeCommand == 12 ? 99 : 0xFF)) return TRT2010Put::pOutOfRange;
            record[at] = static_cast<std::uint8_t>(value);
            return TRT2010Put::pOk;
    }
}

std::vector<std::uint8_t> RT2010WriteData(const TRT2010Memory& memory, std::uint8_t writeCommand,
                                          std::uint32_t target) {
    const auto readCommand = static_cast<std::uint8_t>(writeCommand - 1);
    const std::span<const std::uint8_t> record = RecordOf(memory, readCommand, target);
    if (record.empty()) return {};
    const auto number = static_cast<std::uint8_t>(TargetNumber(target) - 1);
    std::vector<std::uint8_t> data;
    switch (writeCommand) {
        case 12:
            data.assign(record.begin(), record.end());
            ByteBuffToBCDByteBuff(data);
            return data;
        case 16:
            return {record.begin(), record.end()};
        case 14:
        case 26:
            data.push_back(number);
            data.insert(data.end(), record.begin(), record.end());
            return data;
        case 18:
            data = {number, static_cast<std::uint8_t>(TargetSecond(target))};
            data.insert(data.end(), record.begin(), record.end());
            return data;
        case 20: {
            unsigned first = 0, count = 0;
            if (!GraphRange(target, first, count)) return {};
            data = {number, static_cast<std::uint8_t>(first), static_cast<std::uint8_t>(count)};
            data.insert(data.end(), record.begin() + 2 * first, record.begin() + 2 * (first + count));
            return data;
        }
        case 24:
            data.push_back(number);
            data.insert(data.end(), record.begin() + 2, record.begin() + 6);
            return data;
        default:
            return {};
    }
}

std::vector<std::uint8_t> RT2010SerialData(std::uint16_t serial) {
    return {static_cast<std::uint8_t>(serial & 0xFF), static_cast<std::uint8_t>(serial >> 8)};
}

std::vector<std::uint8_t> RT2010CommentData(const std::string& ansiText) {
    std::vector<std::uint8_t> data(RT2010CommentSize, 0);
    std::memcpy(data.data(), ansiText.data(), std::min(ansiText.size(), RT2010CommentSize));
    return data;
}

}  // namespace orvik
