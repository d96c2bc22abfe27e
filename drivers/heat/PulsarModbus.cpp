/*
 * Drives a Pulsar meter over Modbus: it builds the register map for the counter type, binds tags
 * to its rows and reads the hour, day and month archives. An archive read is a small state
 * machine. ProcessHistoryQueue switches on one block at a time (clock, command, values),
 * ProcessIncomingData notices when its request has ended, and ArchiveBlockDone moves
 * FHistOperation on. StartWindow picks the tags and time limits, and StoreArchiveChunk loops back
 * to the command until FCurrTime passes FEndTime. The map must exist before tags are bound, and
 * the archive blocks exist only after Start.
 */
#include "drivers/heat/PulsarModbus.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/printf.h>

#include "core/Config.h"
#include "core/OPCWriteSection.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/OPCQuality.h"

namespace orvik {

namespace {

constexpr std::uint16_t CoilLimit = 0x1000;
constexpr std::uint16_t HoldingFirst = 0x4000;
constexpr std::uint16_t HoldingLast = 0x4FFF;
constexpr std::int64_t CommandToReadMs = 100;  // the meter needs this long to fill the value registers

// Returns -1 for a missing tag, a null or empty value, or one that does not convert, so callers
// can test for a negative number instead of catching exceptions.
int PulsarModbusTagInt(TTag* tag) {
    if (!tag) return -1;
    try {
        const TVariant v = tag->GetValue();
        if (v.IsNull() || v.IsEmpty()) return -1;
        return static_cast<int>(v.AsInt64());
    } catch (const std::exception&) {
        return -1;
    }
}

// The date-time of year (less 2000), month, day and hour fields; false when they make none.
bool FieldsTime(const std::vector<TPulsarModbusTag*>& tags, std::size_t first, TDateTime& out) {
    if (tags.size() < first + 4) return false;
    const int year = PulsarModbusTagInt(tags[first]), month = PulsarModbusTagInt(tags[first + 1]),
              day = PulsarModbusTagInt(tags[first + 2]), hour = PulsarModbusTagInt(tags[first + 3]);
    // The test has to come before 2000 is added: a missing year of -1 would otherwise turn into a
    // valid 1999.
    if (year < 0 || month < 0 || day < 0 || hour < 0) return false;
    return TDateTime::TryEncode(year + 2000, month, day, hour, 0, 0, 0, out);
}

std::uint8_t ArchiveType(TPulsarPeriod period) {
    switch (period) {
        case TPulsarPeriod::ppHour:
            return 1;
        case TPulsarPeriod::ppDay:
            return 2;
        default:
            return 3;
    }
}

}  // namespace

// ---- time helpers ----

int PulsarMaxRowsCount(TPulsarPeriod period, TPulsarModbusType type) {
    // Archive depth in records, which StartWindow uses to limit how far back a read may go. The
    // hourly depth depends on the counter type: 696 records span 29 days, 1080 span 45.
    switch (period) {
        case TPulsarPeriod::ppDay:
            return 180;
        case TPulsarPeriod::ppMonth:
            return 60;
        default:
            return type == TPulsarModbusType::pmtCH16 ? 696 : 1080;
    }
}

// Moves t by n periods, back when n is negative. A result that is no valid date returns t
// unchanged, so a caller that steps through records must not count on the time having moved.
TDateTime PulsarBorderTime(TPulsarPeriod period, int n, TDateTime t) {
    TDateTime out = t;
    switch (period) {
        case TPulsarPeriod::ppDay:
            out = TDateTime(t.Value() + n);
            break;
        case TPulsarPeriod::ppHour:
            out = t.IncMilliSeconds(static_cast<std::int64_t>(n) * 3600000);
            break;
        default: {
            const TDateTimeParts p = t.Decode();
            // Months are counted from year 0 so that year borders need no special case. January
            // 2024 with n = -1 gives 2024 * 12 + 0 - 1 = 24287, which splits into year 2023 and
            // month 12.
            const int months = p.Year * 12 + (p.Month - 1) + n;
            const int year = months / 12, month = months % 12 + 1;
            // The day is cut to the length of the target month: 31 March 2024 moved back one month
            // becomes 29 February.
            const int day = std::min(p.Day, DaysInMonth(year, month));
            if (!TDateTime::TryEncode(year, month, day, p.Hour, p.Minute, p.Second, p.MilliSecond, out))
                return t;
            return out;
        }
    }
    // Snapped to its millisecond, so stepping record by record gives the same stamps as encoding them.
    if (!TDateTime::IsValidValue(out.Value())) return t;
    const TDateTimeParts p = out.Decode();
    TDateTime snapped;
    return TDateTime::TryEncode(p.Year, p.Month, p.Day, p.Hour, p.Minute, p.Second, p.MilliSecond, snapped)
               ? snapped
               : out;
}

// Cuts t down to the start of its period. 15 March 05:30 becomes 05:00 for hours, 15 March 00:00
// for days and 1 March 00:00 for months.
TDateTime PulsarPeriodStart(TPulsarPeriod period, TDateTime t) {
    const TDateTimeParts p = t.Decode();
    switch (period) {
        case TPulsarPeriod::ppHour:
            return TDateTime::Encode(p.Year, p.Month, p.Day, p.Hour);
        case TPulsarPeriod::ppDay:
            return TDateTime::Encode(p.Year, p.Month, p.Day);
        default:
            return TDateTime::Encode(p.Year, p.Month, 1);
    }
}

// Builds the 14 bytes written to the command registers. Their order has to match CommandRows in
// GenerateParams: start, end, archive type, channel. Years are sent less 2000 and minutes and
// seconds as zero, so 15 March 2024 05:30 becomes 18 03 0F 05 00 00 in hex.
std::vector<std::uint8_t> MakePulsarArchiveCommand(TDateTime start, TDateTime end, TPulsarPeriod period,
                                                   std::uint8_t channel) {
    const TDateTimeParts s = start.Decode(), e = end.Decode();
    const auto byte = [](int v) { return static_cast<std::uint8_t>(v & 0xFF); };
    return {byte(s.Year - 2000), byte(s.Month), byte(s.Day), byte(s.Hour), 0, 0,
            byte(e.Year - 2000), byte(e.Month), byte(e.Day), byte(e.Hour), 0, 0,
            ArchiveType(period), channel};
}

// ---- tags ----

std::unique_ptr<TTag> TPulsarModbusTag::CloneSelf() const {
    return CloneTag(*this);
}

const TSettingsTable<TTag>& TPulsarModbusTag::Settings() {
    using R = TSettingRows<TTag, TPulsarModbusTag>;
    // The internal name is the key that ties a saved tag to its row in the register map.
    // BindParams looks it up, and BindParam then sets address, type and access from that row.
    static const R::TTable table = R::Table(
        &TModbusRegister::Settings(), {
                                          R::Text("intname", R::Field<&TPulsarModbusTag::FInternalName>()),
                                      });
    return table;
}

// FReadOnly is copied only when the source's settings table includes this class's own, which is
// what makes the static_cast valid for a source passed as a plain TTag.
void TPulsarModbusTag::Assign(const TTag& source) {
    TModbusRegister::Assign(source);
    // Taken from the register map's row, not from the file.
    if (source.GetSettingsTable().Includes(Settings()))
        FReadOnly = static_cast<const TPulsarModbusTag&>(source).FReadOnly;
}

void TPulsarModbusTag::SaveSettings(INode& node) {
    TModbusRegister::SaveSettings(node);
    Settings().Save(this, node);
}

void TPulsarModbusTag::LoadSettings(const TXmlNode& node) {
    TModbusRegister::LoadSettings(node);
    Settings().Load(this, node);
}

void TPulsarModbusTag::BindParam(const TPulsarModbusParam& param, bool newTag) {
    // The map keeps the register space in the upper digit and the tag keeps only the low 12 bits:
    // 0x4102 becomes holding register 0x102, and coil 46 stays 46. An address outside both ranges
    // leaves the space type as it was.
    FAddr = static_cast<std::uint16_t>(param.FAddres & 0xFFF);
    FWriteAddr = FAddr;
    if (param.FAddres < CoilLimit)
        FSpaceType = msRC;
    else if (param.FAddres >= HoldingFirst && param.FAddres <= HoldingLast)
        FSpaceType = msRHR;
    FInternalName = param.FFullName;
    SetVarType(param.FvType);
    if (param.FvType == varSingle) {
        FDataFormat = mf_3210;
    } else if (param.FvType == varWord) {
        // A word row describes one byte of a register, chosen by its start bit. The month at
        // 0x4000 with index 8 takes bits 8 to 15, and the year with index 0 takes bits 0 to 7 of
        // the same register.
        FEnableBits = true;
        FFirstBit = param.FIndex;
        FLastBit = static_cast<std::uint8_t>(param.FIndex + 7);
        FDataFormat = mf_01;
    }
    SetAccessType(param.FReadOnly ? TTagAccessType::atRead : TTagAccessType::atFull);
    FReadOnly = param.FReadOnly;
    // An existing tag that is bound again keeps its name and description, so text set by the user
    // survives a reload. Only a tag created from the row takes them over.
    if (newTag) {
        SetName(param.FIntName);
        SetDescription(param.FDescription);
    }
}

std::unique_ptr<TTag> TPulsarModbusHistTag::CloneSelf() const {
    return CloneTag(*this);
}

void TPulsarModbusHistTag::Assign(const TTag& source) {
    THistoryTag::Assign(source);
    if (const auto* s = dynamic_cast<const TPulsarModbusHistTag*>(&source)) {
        FArchivePeriod = s->FArchivePeriod;
        FChannelNum = s->FChannelNum;
    }
}

// ---- the register map ----

TPulsarModbusCounter::~TPulsarModbusCounter() {
    // The blocks hold the hidden tags: they go first.
    RemoveArchiveBlocks();
}

// Appends one row and records its group on first use, so FParamsGroups keeps the order of creation
// without duplicates. The returned reference survives later additions because the rows are held by
// pointer, but it ends with the next GenerateParams.
TPulsarModbusParam& TPulsarModbusCounter::AddParam(std::uint16_t address, const std::string& group,
                                                   const std::string& name, TVarType type,
                                                   const std::string& description, bool readOnly,
                                                   std::uint8_t index) {
    auto param = std::make_unique<TPulsarModbusParam>();
    param->FAddres = address;
    param->FGroupName = group;
    param->FIntName = name;
    param->FFullName = group + "." + name;
    param->FvType = type;
    param->FReadOnly = readOnly;
    param->FDescription = description.empty() ? name : description;
    param->FIndex = index;
    if (std::find(FParamsGroups.begin(), FParamsGroups.end(), group) == FParamsGroups.end())
        FParamsGroups.push_back(group);
    FParams.push_back(std::move(param));
    return *FParams.back();
}

void TPulsarModbusCounter::GenerateParams() {
    // Order matters here: the blocks and the three plain-pointer lists refer to tags owned by
    // FInvisibleTags, so they are emptied before the tags are destroyed. Row pointers handed out
    // earlier by FindParam, GetParam or GetParamsList end here too.
    RemoveArchiveBlocks();
    FDateTimeTags.clear();
    FArchiveCmdTags.clear();
    FArchiveReadTags.clear();
    FParamsGroups.clear();
    FParams.clear();
    FInvisibleTags.clear();

    struct TByteRow {
        std::uint16_t Address;
        std::uint8_t Index;
        const char* Name;
    };
    // ClockTime reads the first four entries as year, month, day and hour, so new rows must not be
    // put in front of or between them.
    static constexpr TByteRow ClockRows[] = {
        {0x4000, 0, "Год"}, {0x4000, 8, "Месяц"},  {0x4001, 0, "День"},
        {0x4001, 8, "Час"}, {0x4002, 0, "Минута"}, {0x4002, 8, "Секунда"},
    };
    // Entries 6 to 9 must stay the year, month, day and hour of the archive's end, because
    // StoreArchiveChunk reads them by position. The addresses must also keep rising, as the
    // block's range is taken from the first and last row.
    static constexpr TByteRow CommandRows[] = {
        {0x4003, 0, "Год начала архива"},
        {0x4003, 8, "Месяц начала архива"},
        {0x4004, 0, "День начала архива"},
        {0x4004, 8, "Час начала архива"},
        {0x4005, 0, "Минута начала архива"},
        {0x4005, 8, "Секунда начала архива"},
        {0x4006, 0, PulsarModbusTexts::EndYearRow},
        {0x4006, 8, PulsarModbusTexts::EndMonthRow},
        {0x4007, 0, PulsarModbusTexts::EndDayRow},
        {0x4007, 8, PulsarModbusTexts::EndHourRow},
        {0x4008, 0, "Минута окончания архива"},
        {0x4008, 8, "Секунда окончания архива"},
        {0x4009, 0, "Тип архива"},
        {0x4009, 8, "Канал"},
    };
    struct TChannelGroup {
        const char* Group;
        std::uint16_t First;
        const char* Description;
    };
    // A float takes two registers, so channel i sits at First + 2 * (i - 1). Channel 16 of the
    // first group is at 0x403E and 0x403F, directly below the next group at 0x4040.
    static constexpr TChannelGroup ChannelGroups[] = {
        {PulsarModbusTexts::CurrentGroup, 0x4020, PulsarModbusTexts::CurrentDesc},
        {PulsarModbusTexts::WeightsGroup, 0x4040, PulsarModbusTexts::WeightDesc},
        {PulsarModbusTexts::DurationsGroup, 0x4060, PulsarModbusTexts::DurationDesc},
        {PulsarModbusTexts::PausesGroup, 0x4080, PulsarModbusTexts::PauseDesc},
    };

    const int n = GetChannelsCount();
    for (const TByteRow& row : ClockRows)
        FDateTimeTags.push_back(CreateInvisibleTag(
            AddParam(row.Address, PulsarModbusTexts::ClockGroup, row.Name, varWord, "", false, row.Index)));
    for (const TChannelGroup& g : ChannelGroups)
        for (int i = 1; i <= n; ++i)
            AddParam(static_cast<std::uint16_t>(g.First + 2 * (i - 1)), g.Group,
                     fmt::sprintf(PulsarModbusTexts::ChannelRow, i), varSingle,
                     fmt::sprintf(g.Description, i));
    AddParam(0, PulsarModbusTexts::FlagsGroup, PulsarModbusTexts::AutoDstRow, varBoolean,
             PulsarModbusTexts::AutoDstDesc);
    AddParam(1, PulsarModbusTexts::FlagsGroup, PulsarModbusTexts::DiagRow, varBoolean,
             PulsarModbusTexts::DiagDesc);
    for (int i = 1; i <= n; ++i)
        AddParam(static_cast<std::uint16_t>(16 + i - 1), PulsarModbusTexts::FlagsGroup,
                 fmt::sprintf(PulsarModbusTexts::DiodeRow, i), varBoolean,
                 fmt::sprintf(PulsarModbusTexts::DiodeDesc, i), true);
    AddParam(46, PulsarModbusTexts::FlagsGroup, PulsarModbusTexts::BatteryRow, varBoolean,
             PulsarModbusTexts::BatteryDesc);
    AddParam(47, PulsarModbusTexts::FlagsGroup, PulsarModbusTexts::EepromRow, varBoolean,
             PulsarModbusTexts::EepromDesc);
    for (const TByteRow& row : CommandRows)
        FArchiveCmdTags.push_back(CreateInvisibleTag(
            AddParam(row.Address, PulsarModbusTexts::CommandGroup, row.Name, varWord, "", false, row.Index)));
    // Record k of an answer is at 0x4100 + 2 * (k - 1), so the third is at 0x4104. Tags are made
    // for the largest chunk, and Start puts only as many into the block as a chunk may hold.
    for (int k = 1; k <= PulsarArchiveRecords; ++k)
        FArchiveReadTags.push_back(CreateInvisibleTag(
            AddParam(static_cast<std::uint16_t>(0x4100 + 2 * (k - 1)), PulsarModbusTexts::ArchiveGroup,
                     fmt::sprintf(PulsarModbusTexts::ArchiveRow, k), varSingle, "")));
}

// FInvisibleTags owns the tag and the caller gets a plain pointer. These tags are not put into
// FTags, so BindParams passes them by and Start has to start them itself.
TPulsarModbusTag* TPulsarModbusCounter::CreateInvisibleTag(const TPulsarModbusParam& param) {
    FInvisibleTags.push_back(CreateTagFromParam(param));
    return FInvisibleTags.back().get();
}

std::unique_ptr<TPulsarModbusTag> TPulsarModbusCounter::CreateTagFromParam(
    const TPulsarModbusParam& param) const {
    auto tag = std::make_unique<TPulsarModbusTag>();
    tag->BindParam(param, true);
    return tag;
}

// Needs an exact match of group and name. Each full name contains a dot, so a tag whose internal
// name was cleared does not match any row.
const TPulsarModbusParam* TPulsarModbusCounter::FindParam(const std::string& fullName) const {
    for (const auto& param : FParams)
        if (param->FFullName == fullName) return param.get();
    return nullptr;
}

const TPulsarModbusParam* TPulsarModbusCounter::GetParam(long index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= FParams.size()) return nullptr;
    return FParams[static_cast<std::size_t>(index)].get();
}

std::vector<std::pair<std::string, const TPulsarModbusParam*>> TPulsarModbusCounter::GetParamsList(
    const std::string& group) const {
    std::vector<std::pair<std::string, const TPulsarModbusParam*>> list;
    for (const auto& param : FParams)
        if (param->FGroupName == group) list.emplace_back(param->FIntName, param.get());
    return list;
}

// Refreshes the visible tags after the map was rebuilt. A tag without a row gets an empty internal
// name, which is the mark UpdateTagsCount removes it by. Assign takes that second step, while
// LoadSettings leaves such tags in place.
void TPulsarModbusCounter::BindParams() {
    for (std::size_t i = 0; i < FTags.GetCount(); ++i) {
        auto* tag = dynamic_cast<TPulsarModbusTag*>(FTags.GetItem(static_cast<long>(i)));
        if (!tag) continue;
        if (const TPulsarModbusParam* param = FindParam(tag->FInternalName))
            tag->BindParam(*param, false);
        else
            tag->FInternalName.clear();
    }
}

void TPulsarModbusCounter::UpdateTagsCount() {
    // Runs from the last tag down, since a removal shifts the indexes of the tags behind it. Tags
    // of another class are removed as well.
    for (long i = static_cast<long>(FTags.GetCount()) - 1; i >= 0; --i) {
        auto* tag = dynamic_cast<TPulsarModbusTag*>(FTags.GetItem(i));
        if (!tag || tag->FInternalName.empty()) RemoveTag(FTags.GetItem(i));
    }
}

// ---- set-up and settings ----

void TPulsarModbusCounter::SpecificInit() {
    TModbusDevice::SpecificInit();
    FDeviceType = dtPulsarModbusCounter;
    FPermissions =
        ENABLE_EDIT_DEVICE | ENABLE_ADD_TAGSGROUP | ENABLE_POLL_SWITCH | CHANGE_TAGS_GROUP_SETTINGS;
    FTryDelay = 1000;
    FTryCount = 3;
    FRegsBreak = 1;
    FBitsBreak = 1;
    FMaxRegsCount = 20;
    FPollAfterWrite = false;
    // The type has to be set before GenerateParams, which takes the number of channels from the
    // current counter type.
    FCounterType = TPulsarModbusType::pmtCH16;
    GenerateParams();
}

void TPulsarModbusCounter::PrepareHistoricalTags() {
    // The two work lists point at history tags, so they are emptied before FHistoryTags. After
    // this the archive tags are built anew, one per channel in each of the three period groups.
    FReadHistoryTags.Clear();
    FOperTags.Clear();
    FHistoryTags.Clear();
    FHistoryGroups.clear();
    auto root = std::make_unique<TGroup>(false);
    root->SetName(PulsarModbusTexts::HistoryRoot);
    TGroup* rootRaw = root.get();
    FHistoryGroups.push_back(std::move(root));
    const std::pair<const char*, TPulsarPeriod> groups[] = {
        {PulsarModbusTexts::HourArchives, TPulsarPeriod::ppHour},
        {PulsarModbusTexts::DayArchives, TPulsarPeriod::ppDay},
        {PulsarModbusTexts::MonthArchives, TPulsarPeriod::ppMonth},
    };
    for (const auto& [name, period] : groups) {
        auto group = std::make_unique<TGroup>(false);
        group->SetName(name);
        group->SetParent(rootRaw);
        for (int i = 1; i <= GetChannelsCount(); ++i) {
            auto tag = std::make_unique<TPulsarModbusHistTag>();
            tag->SetName(fmt::sprintf(PulsarModbusTexts::ChannelRow, i));
            tag->SetDescription(tag->GetName());
            tag->SetVarType(varSingle);
            tag->SetAccessType(TTagAccessType::atRead);
            tag->FArchivePeriod = period;
            tag->FChannelNum = static_cast<std::uint8_t>(i);
            tag->SetGroup(group.get());
            tag->SetOwner(this);
            FHistoryTags.Add(tag.release());
        }
        FHistoryGroups.push_back(std::move(group));
    }
}

std::unique_ptr<TDevice> TPulsarModbusCounter::CloneSelf() const {
    return CloneDevice(*this);
}

const TSettingsTable<TDevice>& TPulsarModbusCounter::Settings() {
    using R = TSettingRows<TDevice, TPulsarModbusCounter>;
    constexpr double u32 = 0xFFFFFFFF;
    static const R::TTable table = R::Table(
        &TModbusDevice::Settings(),
        {
            R::Int("trydelay", R::Field<&TPulsarModbusCounter::FTryDelay>(), 1000).Clamped(0, u32),
            R::Int("trycount", R::Field<&TPulsarModbusCounter::FTryCount>(), 3).Clamped(0, u32),
            // 0 the ten-channel counter, 1 the sixteen-channel one; anything else reads as the latter.
            R::Enum("countertype", R::Field<&TPulsarModbusCounter::FCounterType>(), 1, {0, 1}),
        });
    return table;
}

void TPulsarModbusCounter::Assign(const TDevice& source) {
    TModbusDevice::Assign(source);
    // The register map follows the counter type.
    GenerateParams();
    // When the type changes from sixteen to ten channels, a tag of channel 12 finds no row. It
    // loses its internal name here and is removed by the next call.
    BindParams();
    UpdateTagsCount();
    PrepareHistoricalTags();
}

void TPulsarModbusCounter::SaveSettings(INode& writer) {
    TModbusDevice::SaveSettings(writer);
    Settings().Save(this, writer);
}

void TPulsarModbusCounter::LoadSettings(const TXmlNode& node) {
    // Must come before the block lists are cleared, so that the three block members and the
    // running task do not keep pointers to blocks that are gone.
    RemoveArchiveBlocks();
    RemoveAllGroups();
    // The blocks are built from the tags again; none may keep a tag that is gone.
    RemoveBlocksTags();
    FReadBlocks.Clear();
    FWriteBlocks.Clear();
    TModbusDevice::LoadSettings(node);
    // The counter type is read here and the map is built from it in the next step, so the two
    // cannot be swapped. The tags are then bound before PrepareBlocks, which thus sees their
    // addresses from the map.
    Settings().Load(this, node);
    GenerateParams();
    // Set again after loading, so a value read from the settings cannot override them.
    FRegsBreak = 1;
    FBitsBreak = 1;
    BindParams();
    PrepareBlocks();
    PrepareHistoricalTags();
}

// ---- run ----

int TPulsarModbusCounter::GetChunkRecords() const {
    // At least one record: with "maxregs" 1 a chunk's command would end before it starts, so the
    // device reads one record (two registers) per request instead of refusing to start.
    return std::clamp(FMaxRegsCount / 2, 1, PulsarArchiveRecords);
}

// Takes the three blocks out of the common lists and sets the members to null, so a second call
// finds nothing to do.
void TPulsarModbusCounter::RemoveArchiveBlocks() {
    for (TModbusBlock** block : {&FDateTimeBlock, &FArchiveCmdBlock, &FArchiveReadBlock}) {
        if (!*block) continue;
        if (FReadBlocks.IndexOf(*block) >= 0) FReadBlocks.Remove(*block);
        if (FWriteBlocks.IndexOf(*block) >= 0) FWriteBlocks.Remove(*block);
        // A request may still be in flight for this block. With the task's data cleared,
        // ProcessIncomingData no longer takes its answer for an archive step.
        if (FTask && FTask->GetData() == *block) FTask->SetData(nullptr);
        *block = nullptr;
    }
}

// Expects a non-empty list sorted by address, since only the first and last tag set the range. The
// command rows run from 0x003 to 0x009, giving 7 registers, which matches the 14 command bytes.
// The caller must put the returned block into one of the block lists.
TModbusBlock* TPulsarModbusCounter::PrepareArchiveBlock(const std::vector<TPulsarModbusTag*>& tags,
                                                        std::uint8_t function) {
    auto block = std::make_unique<TModbusBlock>();
    block->FCmd = function;
    const TPulsarModbusTag* first = tags.front();
    const TPulsarModbusTag* last = tags.back();
    const std::uint16_t start = first->FAddr;
    const auto stop = static_cast<std::uint16_t>(last->FAddr + std::max(last->GetRegsCount(), 1) - 1);
    block->FStartReg = start;
    block->FEndReg = stop;
    block->FCount = static_cast<std::uint16_t>(stop - start + 1);
    block->FTryCount = FTryCount;
    block->FTryDelay = FTryDelay;
    block->FTemporary = false;
    block->FWriteable = function != 3;
    block->FEnableConfig = false;
    // The block starts switched off. ProcessHistoryQueue enables it for one request, and
    // ArchiveBlockDone switches it off again.
    block->SetEnable(false);
    block->SetPeriod(0, 0);
    block->SetPeriod(1, 0);
    for (TPulsarModbusTag* tag : tags) block->AddTag(tag);
    return block.release();
}

void TPulsarModbusCounter::Start(bool manual) {
    RemoveArchiveBlocks();
    FReadBlocks.Clear();
    FWriteBlocks.Clear();
    TModbusDevice::Start(manual);
    FHistOperation = TPulsarModbusOperation::pmoNone;
    FReadHistoryTags.Clear();
    FOperTags.Clear();
    // The hidden tags are not in FTags, so they are started here, before the blocks that use them
    // are built.
    for (auto& tag : FInvisibleTags) tag->Start(this, manual);

    FDateTimeBlock = PrepareArchiveBlock(FDateTimeTags, 3);
    FReadBlocks.Add(FDateTimeBlock);
    FArchiveCmdBlock = PrepareArchiveBlock(FArchiveCmdTags, 16);
    FWriteBlocks.Add(FArchiveCmdBlock);
    // One value tag per record of a chunk; the block never reads more than its tags.
    const std::vector<TPulsarModbusTag*> values(FArchiveReadTags.begin(),
                                                FArchiveReadTags.begin() + GetChunkRecords());
    FArchiveReadBlock = PrepareArchiveBlock(values, 3);
    FReadBlocks.Add(FArchiveReadBlock);

    for (TBlock* block : FReadBlocks) {
        block->Start();
        block->FEnableOPC = false;
        for (int slot = 0; slot < 2; ++slot) {
            // Each read block takes the shortest period among its tags, separately for both slots.
            // Tags with periods of 1000 and 5000 give 1000, and a block without tags keeps the
            // maximum value.
            std::uint32_t period = std::numeric_limits<std::uint32_t>::max();
            for (std::size_t i = 0; i < block->GetTags().GetCount(); ++i)
                period = std::min(period, block->GetTags().GetItem(static_cast<long>(i))->GetPeriod(slot));
            block->SetPeriod(slot, period);
        }
    }
    // The loop above covers the read blocks only, so the command block is started on its own.
    FArchiveCmdBlock->Start();
}

// ---- archives ----

std::vector<THistoryValuesSet*> TPulsarModbusCounter::OperSets() const {
    // Collects the value sets of the front operation whose tags belong to the window being read.
    // It depends on FOperTags, so it has to be called before that list is cleared.
    std::vector<THistoryValuesSet*> sets;
    THistoryOperation* operation = FHistOperations.GetOperation(0);
    if (!operation) return sets;
    // An item named twice in one read has a set of its own each time.
    for (std::size_t i = 0; i < operation->GetItemsCount(); ++i)
        if (THistoryValuesSet* set = operation->GetItems(i);
            set->FTag && FOperTags.IndexOfObject(set->FTag) >= 0)
            sets.push_back(set);
    return sets;
}

void TPulsarModbusCounter::DisableArchiveBlocks() {
    for (TModbusBlock* block : {FDateTimeBlock, FArchiveCmdBlock, FArchiveReadBlock})
        if (block) block->SetEnable(false);
}

// The work lists describe the operation at the front of the queue, so they are dropped together
// with the operations.
void TPulsarModbusCounter::FailAllOperations() {
    FReadHistoryTags.Clear();
    FOperTags.Clear();
    FHistOperations.FailAll();
}

// Ends the front operation without values, whatever was collected so far. A cancelled one is
// passed success = true, a failed read false. The operation is still used after Delete, so Delete
// must only unlink it, and SetReady comes last, once the result is final.
void TPulsarModbusCounter::ClearCurrentOperation(bool success) {
    TOPCWriteSectionGuard section;
    FReadHistoryTags.Clear();
    FOperTags.Clear();
    // A block left switched on would still send its request for an operation that is gone.
    DisableArchiveBlocks();
    FHistOperation = TPulsarModbusOperation::pmoNone;
    THistoryOperation* operation = FHistOperations.GetOperation(0);
    if (!operation) return;
    FHistOperations.Delete(0);
    operation->ClearResults();
    operation->FSuccess = success;
    operation->SetReady(true);
}

// Closes one window, not necessarily the whole operation. If FReadHistoryTags still holds tags,
// the operation stays at the front, and the return to pmoNone makes the next pass read the clock
// again and open a window for them.
void TPulsarModbusCounter::FinishHistOperation() {
    TOPCWriteSectionGuard section;
    if (FArchiveReadBlock) FArchiveReadBlock->SetEnable(false);
    FHistOperation = TPulsarModbusOperation::pmoNone;
    THistoryOperation* operation = FHistOperations.GetOperation(0);
    if (operation) {
        for (THistoryValuesSet* set : OperSets()) {
            set->Sort(FSortAsc);
            set->ProcessBounds(*operation);
        }
        if (FReadHistoryTags.GetIsEmpty()) {
            FHistOperations.Delete(0);
            operation->SetReady(true);
        }
    }
    FOperTags.Clear();
}

bool TPulsarModbusCounter::ClockTime(TDateTime& out) const {
    return FieldsTime(FDateTimeTags, 0, out);
}

// Turns the front operation and the meter's clock into one window: the tags to fill, the time
// limits and the sort order. It ends in pmoCmd when there is something to read; otherwise it goes
// back to pmoNone.
void TPulsarModbusCounter::StartWindow() {
    THistoryOperation* operation = FHistOperations.GetOperation(0);
    if (!operation) {
        FHistOperation = TPulsarModbusOperation::pmoNone;
        return;
    }
    // The period of the tags still to serve decides how the meter's time is cut.
    const TPulsarModbusHistTag* next = nullptr;
    // Tags left over from an earlier window of this operation come first. On its first window the
    // list is empty, and the first archive tag among the items is used instead.
    if (!FReadHistoryTags.GetIsEmpty()) {
        next = dynamic_cast<const TPulsarModbusHistTag*>(FReadHistoryTags.GetItem(0));
    } else {
        for (std::size_t i = 0; i < operation->GetItemsCount() && !next; ++i)
            next = dynamic_cast<const TPulsarModbusHistTag*>(operation->GetItems(i)->FTag);
    }
    TDateTime clock;
    if (!ClockTime(clock)) {
        MessageString(PulsarModbusTexts::ClockError);
        // An unreadable clock is a failed read, not an empty good one.
        ClearCurrentOperation(false);
        return;
    }
    FPulsarTime = next ? PulsarPeriodStart(next->FArchivePeriod, clock) : clock;
    if (operation->GetCanceled()) {
        ClearCurrentOperation(true);
        return;
    }
    for (std::size_t i = 0; i < operation->GetItemsCount(); ++i) {
        THistoryValuesSet* set = operation->GetItems(i);
        // The time is copied to the tag because the grouping below compares tags, not value sets.
        if (set->FTag) set->FTag->FAdwiseTime = set->FAdwiseTime;
    }
    // Filled only for the first window of an operation. A tag named by several items is added
    // once, and OperSets later finds all of its sets.
    if (FReadHistoryTags.GetIsEmpty())
        for (std::size_t i = 0; i < operation->GetItemsCount(); ++i)
            if (auto* tag = dynamic_cast<TPulsarModbusHistTag*>(operation->GetItems(i)->FTag);
                tag && FReadHistoryTags.IndexOfObject(tag) < 0)
                FReadHistoryTags.Add(tag);
    if (FReadHistoryTags.GetIsEmpty()) {
        // No archive of this meter among the items: answered without values.
        FHistOperation = TPulsarModbusOperation::pmoNone;
        FHistOperations.Delete(0);
        operation->SetReady(true);
        return;
    }
    const auto* first = static_cast<const TPulsarModbusHistTag*>(FReadHistoryTags.GetItem(0));
    FArchivePeriod = first->FArchivePeriod;
    FArchChannel = first->FChannelNum;
    const TDateTime adwise = first->FAdwiseTime;
    FOperTags.Clear();
    // One command covers one channel and one archive type, so only tags that agree in period,
    // channel and advise time go into this window. Hourly channel 1, hourly channel 2 and daily
    // channel 1 need three windows. The index stays put after a deletion, as the next tag moves
    // into its place.
    for (long i = 0; i < static_cast<long>(FReadHistoryTags.GetCount());) {
        auto* tag = static_cast<TPulsarModbusHistTag*>(FReadHistoryTags.GetItem(i));
        if (tag->FArchivePeriod == FArchivePeriod && tag->FChannelNum == FArchChannel &&
            CompareHistoryTime(tag->FAdwiseTime, adwise) == 0) {
            FOperTags.Add(tag);
            FReadHistoryTags.Delete(i);
            continue;
        }
        ++i;
    }

    const TDateTime s = operation->FStartTime, e = operation->FEndTime;
    // The count is capped at 1048576 before the cast, so it fits an int and stays within range in
    // the month arithmetic.
    const int c = static_cast<int>(std::min<std::uint32_t>(operation->FCount, 1u << 20));
    // With no limits and no count, the read runs from the tag's advise time up to the meter's
    // current period.
    if (s.Value() == 0 && e.Value() == 0 && c == 0) {
        FStartTime = adwise;
        FEndTime = FPulsarTime;
        FSortAsc = true;
    } else if (s.Value() == 0) {
        // With an open start the count runs backwards from the end, newest first: an hourly read
        // of 5 ending at 10:00 starts at 05:00.
        FEndTime = e;
        FStartTime = PulsarBorderTime(FArchivePeriod, -c, e);
        FSortAsc = false;
    } else if (e.Value() != 0) {
        // Limits given in reverse are swapped and the result is sorted descending. Equal limits
        // are widened by one period.
        const int order = CompareHistoryTime(s, e);
        if (order < 0) {
            FStartTime = s;
            FEndTime = e;
            FSortAsc = true;
        } else if (order > 0) {
            FStartTime = e;
            FEndTime = s;
            FSortAsc = false;
        } else {
            FStartTime = s;
            FEndTime = PulsarBorderTime(FArchivePeriod, 1, s);
            FSortAsc = true;
        }
    } else {
        FStartTime = s;
        FEndTime = PulsarBorderTime(FArchivePeriod, c, s);
        FSortAsc = true;
    }
    // The end is limited to the meter's own time, cut to its period, and the greatest depth is
    // then counted back from that limited end. For a daily archive ending on 30 June 2024, 180
    // records back make 2 January the earliest start.
    if (CompareHistoryTime(FEndTime, FPulsarTime) > 0) FEndTime = FPulsarTime;
    const TDateTime deepest =
        PulsarBorderTime(FArchivePeriod, -PulsarMaxRowsCount(FArchivePeriod, FCounterType), FEndTime);
    if (CompareHistoryTime(FStartTime, deepest) < 0) FStartTime = deepest;
    // A window that lies wholly ahead of the meter's clock gets no values. The operation is
    // answered only when no other tags are waiting.
    if (CompareHistoryTime(FStartTime, FPulsarTime) > 0) {
        FOperTags.Clear();
        FHistOperation = TPulsarModbusOperation::pmoNone;
        if (FReadHistoryTags.GetIsEmpty()) {
            FHistOperations.Delete(0);
            operation->SetReady(true);
        }
        return;
    }
    // Records are stamped at period starts, so an hourly read from 05:30 begins with the 05:00
    // record.
    FCurrTime = PulsarPeriodStart(FArchivePeriod, FStartTime);
    FHistOperation = TPulsarModbusOperation::pmoCmd;
}

void TPulsarModbusCounter::PrepareArchiveCmdBlock() {
    const TDateTime start = FCurrTime;
    // Both ends are included, hence the minus one: ten hourly records from 00:00 end at 09:00. The
    // last chunk is cut at FEndTime.
    TDateTime end = PulsarBorderTime(FArchivePeriod, GetChunkRecords() - 1, FCurrTime);
    if (CompareHistoryTime(end, FEndTime) > 0) end = FEndTime;
    const std::vector<std::uint8_t> command =
        MakePulsarArchiveCommand(start, end, FArchivePeriod, FArchChannel);
    FArchiveCmdBlock->SetWriteBuff(command);
    // The try counter, failure flag and last poll time are reset so that nothing from the previous
    // request carries over into this one.
    FArchiveCmdBlock->FTryCounter = 0;
    FArchiveCmdBlock->FFail = false;
    FArchiveCmdBlock->SetEnable(true);
    FArchiveCmdBlock->WriteLastPollTime(0);
}

// Does at most one step per call and returns while a request is under way. pmoDate, pmoCmd and
// pmoData are entered when the step before them has finished, so each case only prepares the next
// one.
void TPulsarModbusCounter::ProcessHistoryQueue() {
    TOPCWriteSectionGuard section;
    if (!FDateTimeBlock || !FArchiveCmdBlock || !FArchiveReadBlock) return;
    switch (FHistOperation) {
        case TPulsarModbusOperation::pmoNone: {
            if (!TagBool(FConnectedTag)) {
                DisableArchiveBlocks();
                FailAllOperations();
                return;
            }
            if (FHistOperations.RemoveCancelled()) {
                FReadHistoryTags.Clear();
                FOperTags.Clear();
            }
            // The enabled flag doubles as the sign that the clock request is still pending, so it
            // is not restarted on each pass.
            if (FHistOperations.GetCount() > 0 && !FDateTimeBlock->GetEnable()) {
                FDateTimeBlock->FTryCounter = 0;
                FDateTimeBlock->FFail = false;
                FDateTimeBlock->SetEnable(true);
                FDateTimeBlock->WriteLastPollTime(0);
            }
            return;
        }
        case TPulsarModbusOperation::pmoDate:
            // The queue may have been emptied while the clock was being read.
            if (FHistOperations.GetCount() == 0) {
                FHistOperation = TPulsarModbusOperation::pmoNone;
                return;
            }
            StartWindow();
            return;
        case TPulsarModbusOperation::pmoCmd: {
            THistoryOperation* operation = FHistOperations.GetOperation(0);
            if (!operation || operation->GetCanceled()) {
                ClearCurrentOperation(true);
                return;
            }
            // While the write is pending the block stays enabled, and the command must not be
            // built a second time.
            if (!FArchiveCmdBlock->GetEnable()) PrepareArchiveCmdBlock();
            return;
        }
        case TPulsarModbusOperation::pmoData: {
            THistoryOperation* operation = FHistOperations.GetOperation(0);
            if (!operation || operation->GetCanceled()) {
                ClearCurrentOperation(true);
                return;
            }
            if (FArchiveReadBlock->GetEnable()) return;
            // Counted from the moment ArchiveBlockDone saw the command succeed. Until
            // CommandToReadMs has passed, the call returns and a later pass tries again.
            if (NowAsSignedInt64() - FArchiveCmdTime < CommandToReadMs) return;
            FArchiveReadBlock->FTryCounter = 0;
            FArchiveReadBlock->FFail = false;
            FArchiveReadBlock->SetEnable(true);
            FArchiveReadBlock->WriteLastPollTime(0);
            return;
        }
    }
}

void TPulsarModbusCounter::StoreArchiveChunk() {
    TDateTime chunkEnd;
    // The end of the chunk comes from the command tags, entries 6 to 9, not from FEndTime, which
    // may lie several chunks ahead.
    if (!FieldsTime(FArchiveCmdTags, 6, chunkEnd)) {
        ClearCurrentOperation(false);
        return;
    }
    THistoryOperation* operation = FHistOperations.GetOperation(0);
    if (!operation) {
        FHistOperation = TPulsarModbusOperation::pmoNone;
        return;
    }
    const std::vector<THistoryValuesSet*> sets = OperSets();
    const std::size_t records = std::min<std::size_t>(FArchiveReadTags.size(), GetChunkRecords());
    // Stops at the chunk's end even if more value tags exist. An hourly window from 00:00 to 12:00
    // with ten records per chunk stores 00:00 to 09:00, then 10:00 to 12:00, and ends once
    // FCurrTime reaches 13:00.
    for (std::size_t k = 0; k < records && CompareHistoryTime(FCurrTime, chunkEnd) <= 0; ++k) {
        // NaN stands for a missing record, whether the tag is empty, cannot be converted or holds
        // NaN itself. Such a record is stored as null with uncertain quality, so the series keeps
        // its time stamp.
        float v = std::numeric_limits<float>::quiet_NaN();
        try {
            const TVariant value = FArchiveReadTags[k]->GetValue();
            if (!value.IsNull() && !value.IsEmpty()) v = static_cast<float>(value.AsDouble());
        } catch (const std::exception&) {
        }
        for (THistoryValuesSet* set : sets) {
            if (std::isnan(v))
                set->Add(TVariant::Null(), OPC_QUALITY_UNCERTAIN, FCurrTime);
            else
                set->Add(TVariant(v), OPC_QUALITY_GOOD, FCurrTime);
        }
        // FCurrTime is shared with PrepareArchiveCmdBlock: where this loop stops, the next command
        // begins.
        FCurrTime = PulsarBorderTime(FArchivePeriod, 1, FCurrTime);
    }
    // The record at the window's very end is still to read when the chunk stopped just before it.
    if (CompareHistoryTime(FCurrTime, FEndTime) <= 0) {
        FStartTime = FCurrTime;
        FHistOperation = TPulsarModbusOperation::pmoCmd;
    } else {
        FinishHistOperation();
    }
}

void TPulsarModbusCounter::ArchiveBlockDone(TBlock* block, bool good) {
    TOPCWriteSectionGuard section;
    // Switched off first in each case, so one enabling leads to one finished request. A failed
    // request ends the whole operation, including the values of earlier chunks.
    block->SetEnable(false);
    if (!good) {
        ClearCurrentOperation(false);
        return;
    }
    if (block == FDateTimeBlock) {
        FHistOperation = TPulsarModbusOperation::pmoDate;
    } else if (block == FArchiveCmdBlock) {
        FHistOperation = TPulsarModbusOperation::pmoData;
        // Start of the waiting time that ProcessHistoryQueue checks before it enables the value
        // block.
        FArchiveCmdTime = NowAsSignedInt64();
    } else {
        StoreArchiveChunk();
    }
}

void TPulsarModbusCounter::ProcessIncomingData() {
    // The block and the good-packet count are taken before the base call, because handling the
    // answer can clear the task or give it another block.
    TBlock* block = FTask ? FTask->GetData() : nullptr;
    const bool archive =
        block && (block == FDateTimeBlock || block == FArchiveCmdBlock || block == FArchiveReadBlock);
    const std::uint64_t goodBefore = archive ? GetGoodPacketsCount() : 0;
    TModbusDevice::ProcessIncomingData();
    if (!archive || (FTask && FTask->GetData() == block)) return;  // still in flight, or tried again
    // Success means the good-packet count changed during the base call. Without a tag to count in,
    // the block's failure flag decides.
    const bool good = FGoodTag ? GetGoodPacketsCount() != goodBefore : !block->FFail;
    ArchiveBlockDone(block, good);
}

bool TPulsarModbusCounter::ProcessChannelsDisconnectedState() {
    if (ChannelsConnected()) return true;
    {
        // The inner braces end the write section before the base class runs. The state is reset
        // and the blocks are switched off along with the failed operations, so a restored
        // connection begins again with the clock.
        TOPCWriteSectionGuard section;
        FHistOperation = TPulsarModbusOperation::pmoNone;
        FailAllOperations();
        DisableArchiveBlocks();
    }
    return TModbusDevice::ProcessChannelsDisconnectedState();
}

void RegisterPulsarModbus() {
    RegisterDeviceCreator(dtPulsarModbusCounter, [] { return std::make_unique<TPulsarModbusCounter>(); });
}

}  // namespace orvik
