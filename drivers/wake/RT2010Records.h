#pragma once
// The RT-2010 controller's records (packed, little-endian), its parameter catalogue, and the pure
// operations the device runs on them: the data of a read request, an answer stored into the local
// copy and read back per field, a write value put into the copy and the record it sends.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvik {

#pragma pack(push, 1)
struct TSTATE {
    std::int16_t temp_direct, temp_back, temp_inside1, temp_inside2, temp_inside, temp_outside, temp_graf,
        setpoint, task, out_time, delta;
    std::uint8_t mode, state, ret_flag, alarm, rele_mode, rele_state;
};
struct TRELE_TR {
    std::uint8_t mode;
    std::int16_t t_preset_outside, t_preset_direct, t_preset_return, t_preset_Dreturn, time_min;
};
struct TRChannel {
    std::uint8_t mode, reg_type;
    std::int16_t kp, ki, kd, dead_time, period, rewrite, cycle_time, const_time, dead_zone, k1, k2, kc,
        point1, point2, t_ret_max, t_dir_min, t_dir_max;
    std::uint8_t Reserv;
};
struct TSetPoint {
    std::uint8_t hour, minute;
    std::int16_t value;
    std::uint8_t rele;
};
inline constexpr int RT2010DayKinds = 9;
inline constexpr int RT2010DayPoints = 6;
inline constexpr int RT2010GraphPoints = 51;
struct TRegulator {
    TSTATE State;
    TRELE_TR Rele;
    TSetPoint SetPoints[RT2010DayKinds][RT2010DayPoints];
    TRChannel Settings;
    std::int16_t GraphPoints[RT2010GraphPoints];
};
struct TCLOCK {
    std::uint8_t seconds, minutes, hours, day, date, month, year;
};
struct TTermoSensor {
    std::int16_t val, kb, kc;
    std::uint8_t error;
};
#pragma pack(pop)

static_assert(sizeof(TSTATE) == 28);
static_assert(sizeof(TRELE_TR) == 11);
static_assert(sizeof(TRChannel) == 37);
static_assert(sizeof(TSetPoint) == 5);
static_assert(sizeof(TRegulator) == 448);
static_assert(offsetof(TRegulator, Rele) == 28 && offsetof(TRegulator, SetPoints) == 39 &&
              offsetof(TRegulator, Settings) == 309 && offsetof(TRegulator, GraphPoints) == 346);
static_assert(sizeof(TCLOCK) == 7);
static_assert(sizeof(TTermoSensor) == 7);

inline constexpr int RT2010Regulators = 2;
inline constexpr int RT2010Sensors = 9;
inline constexpr int RT2010HolidayBytes = 32;
inline constexpr std::size_t RT2010CommentSize = 32;

// The controller's memory as this server last saw it; plain (not BCD) clock values.
struct TRT2010Memory {
    TRegulator Regulators[RT2010Regulators];
    TCLOCK Clock;
    TTermoSensor Sensors[RT2010Sensors];
    std::uint8_t Holidays[RT2010HolidayBytes];
};

// Block target: regulator or sensor number (1..) in bits 0..7, day kind or first graph point
// (1-based) in bits 8..15, graph point count in bits 16..23.
constexpr std::uint32_t RT2010Target(unsigned number, unsigned second = 0, unsigned count = 0) {
    return number | (second << 8) | (count << 16);
}
constexpr unsigned TargetNumber(std::uint32_t target) {
    return target & 0xFF;
}
constexpr unsigned TargetSecond(std::uint32_t target) {
    return (target >> 8) & 0xFF;
}
constexpr unsigned TargetCount(std::uint32_t target) {
    return (target >> 16) & 0xFF;
}

namespace RT2010Texts {
inline constexpr const char* TypeText = "Терморегулятор РТ-2010";
inline constexpr const char* WriteBeforeRead =
    "Запись в тег \"%s\" отклонена: данные ещё не прочитаны из прибора";
inline constexpr const char* OutOfRange =
    "Запись в тег \"%s\" отклонена: значение %s вне допустимого диапазона";
}  // namespace RT2010Texts

struct TRT2010Entry {
    std::string Group, Name, Description;
    std::uint16_t Type = 0;
    int Index = 0;
    std::uint8_t ReadCmd = 0, WriteCmd = 0;  // 0: none
    std::uint32_t Target = 0;
    bool Scale = false;
};
// The catalogue in its order; groups in the order they first appear.
const std::vector<TRT2010Entry>& RT2010Catalogue();

// The data of a read request; nothing for a command the controller does not read.
std::optional<std::vector<std::uint8_t>> RT2010ReadData(std::uint8_t command, std::uint32_t target);

enum class TRT2010Field { fNone, fInt16, fUInt16, fByte, fBool };
// The type of the field at a parameter's index in the record of a read command.
TRT2010Field RT2010FieldAt(std::uint8_t readCommand, int index);

// Stores an answer's data into the copy; false when its length or the target is wrong.
bool RT2010StoreAnswer(TRT2010Memory& memory, std::uint8_t command, std::uint32_t target,
                       std::span<const std::uint8_t> data);
// The value of a field as an integer from the copy (after a store); nothing for an index that is no
// field start. Commands 7 and 9 are decoded from the answer itself.
std::optional<std::int64_t> RT2010ReadField(const TRT2010Memory& memory, std::uint8_t readCommand,
                                            std::uint32_t target, int index);

enum class TRT2010Put { pOk, pOutOfRange, pNotWritable };
// Puts a write value into the copy (write command = read command + 1), refusing values outside the
// field's range rather than cutting them: a cut value would set the controller to one nobody wrote.
TRT2010Put RT2010PutField(TRT2010Memory& memory, std::uint8_t writeCommand, std::uint32_t target, int index,
                          std::int64_t value);
// The record a write command sends, from the copy (commands 8 and 10 take their value directly).
std::vector<std::uint8_t> RT2010WriteData(const TRT2010Memory& memory, std::uint8_t writeCommand,
                                          std::uint32_t target);
std::vector<std::uint8_t> RT2010SerialData(std::uint16_t serial);
std::vector<std::uint8_t> RT2010CommentData(const std::string& ansiText);

}  // namespace orvik
