#pragma once
// The Abak+ archives: hourly, two-hourly and daily records per line, composition, densitometer,
// hygrometer and viscometer, handed out one record at a time through a window of holding
// registers (10800-10899). The device publishes them as history tags and serves history reads
// record by record.
#include <cstdint>
#include <memory>
#include <string>

#include "core/TagsUnit.h"
#include "foundation/DateTimeUnit.h"

namespace orvik {

namespace AbakArchiveTexts {
inline constexpr const char* Root = "Архивы";
inline constexpr const char* Protocol = "Протокол событий";
inline constexpr const char* Journal = "Журнал изменений";
inline constexpr const char* Lines = "Линии";
inline constexpr const char* Sostav = "Компонентные составы";
inline constexpr const char* Densitometers = "Плотномеры";
inline constexpr const char* Hygrometers = "Гигрометры";
inline constexpr const char* Viscometers = "Вискозиметры";
inline constexpr const char* CmdBlock = "ArchiveCmdBlock";
inline constexpr const char* ReadBlock = "ArchiveReadBlock";
// A record the controller did not fetch in time: its window may still hold the previous record.
inline constexpr const char* RecordNotReady = "Запись архива за \"%s\" не получена за %u мс";
inline constexpr const char* RecordTimeFormat = "dd.mm.yyyy hh:nn";
}  // namespace AbakArchiveTexts

// The value is also the archive kind written to the controller.
enum class TAbakPeriod : std::uint8_t {
    apHour = 0,
    ap2Hour = 1,
    apDay = 2,
    apParty = 3,
    apShift = 4,
    apMonth = 5
};
enum class TAbakArchiveType : std::uint8_t {
    atProtocol = 0,
    atJournal = 1,
    atLine = 2,
    atSostav = 3,
    atDensity = 4,
    atGygro = 5,
    atStation = 6,
    atProve = 7,
    atVisco = 8,
};
enum class TAbakHistOperation : std::uint8_t { ahoNone = 0, ahoCmd = 1, ahoData = 2 };

const char* GetPeriodName(TAbakPeriod period);

// The record of the period a time falls in: minutes and below cut; the two-hourly grid runs on the
// contract hour's parity, the daily one starts at the contract hour.
TDateTime CalcDateTimeHourByArchivePeriod(TDateTime time, TAbakPeriod period, std::uint16_t contractHour);
// The time moved by n periods (n may be negative).
TDateTime ShiftTime(TDateTime time, TAbakPeriod period, int n);

// The archive window, Modbus addresses from 0.
namespace AbakArchiveRegs {
inline constexpr std::uint16_t Day = 10800;
inline constexpr std::uint16_t Month = 10801;
inline constexpr std::uint16_t Year = 10802;
inline constexpr std::uint16_t Hour = 10803;
inline constexpr std::uint16_t NumLog = 10804;
inline constexpr std::uint16_t TypeLog = 10805;
inline constexpr std::uint16_t PrvProtocol = 10806;
inline constexpr std::uint16_t BtRep = 10807;
inline constexpr std::uint16_t BtNum = 10808;
inline constexpr std::uint16_t ReadFlag = 10809;
inline constexpr std::uint16_t Valid = 10811;
inline constexpr std::uint16_t Params = 10812;  // value i at Params + 4 i, a double
inline constexpr int ParamsCount = 22;
inline constexpr std::uint16_t CmdCount = ReadFlag - Day + 1;                    // 10
inline constexpr std::uint16_t ReadCount = Params + 4 * ParamsCount - ReadFlag;  // 91
}  // namespace AbakArchiveRegs

// A value of the records of one archive; made by the device, never saved.
class TAbakHistoryTag : public THistoryTag {
public:
    TAbakHistoryTag();
    std::unique_ptr<TTag> CloneSelf() const override;
    void Assign(const TTag& source) override;

    TAbakPeriod FArchivePeriod = TAbakPeriod::apHour;
    TAbakArchiveType FArchiveType = TAbakArchiveType::atLine;
    std::uint16_t FArchiveNum = 0;
    std::uint16_t FAddrOffset = 0;  // index of the value in the record, 0..21
};

// One kind of archived object: its parent group, the object groups' name, their archive numbers and
// the record's values in order.
struct TAbakArchiveTagDef {
    const char* Name;
    const char* Description;
};
struct TAbakArchiveObjectDef {
    const char* Parent;
    const char* ObjectFormat;  // followed by the object number
    TAbakArchiveType Type;
    const std::uint16_t* Numbers;
    std::size_t ObjectCount;
    const TAbakArchiveTagDef* Tags;
    std::size_t TagCount;
};
std::size_t AbakArchiveObjectKinds();
const TAbakArchiveObjectDef& AbakArchiveObjectKind(std::size_t index);

}  // namespace orvik
