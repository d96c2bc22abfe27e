/*
 * Polls a flow computer, writes its gas settings, reads its archives and keeps its clock in step.
 * GenerateParams builds the blocks, one for each kind of request and measuring run, and ties their
 * parameters and answer handlers to them. PrepareTask turns a block into a wire frame, and
 * ProcessBlockData checks the answer and passes it to the block's handler, which fills the tags.
 * Clock correction runs beside the polling as a small state machine in FState: read the clock,
 * write a step, wait until the device has worked it off, then compare again. Archive blocks are
 * driven by a command tag and keep the records of their last answer.
 */
#include "drivers/heat/SuperFloDevice.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/printf.h>

#include "core/Config.h"
#include "core/DeviceTypes.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/FormatsUnit.h"
#include "foundation/OPCQuality.h"
#include "foundation/XmlUnit.h"

namespace orvik {

namespace {

// Bytes in front of the CRC each handler reads.
constexpr std::size_t TimeRecordEnd = 23;
constexpr std::size_t FlowRecordEnd = 85;
constexpr std::size_t PipeRecordEnd = 45;
constexpr std::size_t OrificeRecordEnd = 41;
constexpr std::size_t GasRecordEnd = 29;

// The values are the parameter indexes GenerateParams hands out while walking clockRows, so both
// lists must keep the same order.
enum TClockIndex { ciCurrentTime, ciTimeZone, ciDaylight, ciContractTime, ciCurrRTCError, ciTotalRTCError };

// Visits the tags that belong to parameters and skips others. A tag without a parameter is passed
// on with index -1, which the answer handlers treat as a value the record does not carry.
template <typename F>
void ForEachTag(TBlock* block, F&& f) {
    const TTagsList& tags = block->GetTags();
    for (std::size_t i = 0; i < tags.GetCount(); ++i)
        if (auto* tag = dynamic_cast<DeviceWithParams::TParamTag*>(tags.GetItem(static_cast<long>(i))))
            f(tag, tag->FParam ? tag->FParam->FIndex : -1);
}

// A tag whose index the answer does not carry, or with no record yet: an empty value, not Null.
void SetUnknown(TTag* tag) {
    tag->SetVQT(TVariant(), OPC_QUALITY_UNCERTAIN, TDateTime());
}

// The device's time stamps are Unix seconds; tags show them as local time. MakeArchiveTime does
// the opposite conversion for requests.
TDateTime LocalTime(std::uint32_t unixTime) {
    return TDateTime::FromUnixLocal(static_cast<std::time_t>(unixTime));
}

// Null, empty and unconvertible values count as false, so an odd value written to a command tag
// starts nothing.
bool IsTrue(const TVariant& v) {
    try {
        return !v.IsNull() && !v.IsEmpty() && v.AsBool();
    } catch (const std::exception&) {
        return false;
    }
}

// An empty write value is what TWriteGasSettBlock::Payload reads as "nothing written".
void ClearWriteValues(TBlock* block) {
    const TTagsList& tags = block->GetTags();
    for (std::size_t i = 0; i < tags.GetCount(); ++i)
        tags.GetItem(static_cast<long>(i))->SetWriteValue(TVariant());
}

// Whole seconds from b to a, toward zero.
std::int64_t SecondsBetween(TDateTime a, TDateTime b) {
    // The difference of two day fractions is rarely exact, so it is rounded to milliseconds before
    // the division cuts it: 4.9999999 s becomes 5000 ms and gives 5, while 1999 ms gives 1 and
    // -1999 ms gives -1.
    const double ms = (a.Value() - b.Value()) * MSecsPerDay;
    return static_cast<std::int64_t>(std::llround(ms)) / 1000;
}

std::string ArchiveTimeText(std::uint32_t unixTime) {
    return FormatDateTime(SuperFloDeviceTexts::ArchiveTimeFormat, LocalTime(unixTime));
}

}  // namespace

// ---- blocks ----

std::vector<std::uint8_t> TSuperFlo21BBlock::MakeRequest(TSuperFloDevice& device) {
    // The frame has no CRC and no start and end marks yet; PrepareTask adds them.
    return MakeSuperFloFrame(device.CurrentID(), FCmd, Payload());
}

std::uint32_t TReadTimeBlock::GetPeriod(int index) const {
    const std::uint32_t own = TSuperFlo21BBlock::GetPeriod(index);
    // While a correction is being worked off, the clock is read at least every WaitPeriod, however
    // long the configured period is. UpdateTagsByTimeInfo needs these reads to notice the end.
    return FWaitCorrectionEnd ? std::min(own, WaitPeriod) : own;
}

std::vector<std::uint8_t> TWriteTimeBlock::MakeRequest(TSuperFloDevice& device) {
    // Computed at the moment of sending, and again on each further call, so the step matches the
    // clocks as they are then. It has to precede the base call, which builds the payload.
    FCorrection = device.PrepareCorrection();
    return TSuperFlo21BBlock::MakeRequest(device);
}

// ---- archive blocks ----

void TArchiveBlock::Start() {
    // Looks up the status and command tags once for the whole run and presets the time parts to
    // the present moment, so that a client changes only the parts it wants. Record values start
    // out unknown.
    TBlockWithRun::Start();
    FStatusTag = nullptr;
    FCmdTag = nullptr;
    FWriteTaken = false;
    const TDateTimeParts now = (FDevice ? FDevice->LocalNow() : TDateTime::Now()).Decode();
    ForEachTag(this, [&](TTag* tag, int index) {
        switch (index) {
            case aiStatus:
                FStatusTag = tag;
                tag->SetVQT(TVariant(std::string()), OPC_QUALITY_GOOD, TDateTime());
                break;
            case aiSecond:
                tag->SetVQT(TVariant(now.Second), OPC_QUALITY_GOOD, TDateTime());
                break;
            case aiMinute:
                tag->SetVQT(TVariant(now.Minute), OPC_QUALITY_GOOD, TDateTime());
                break;
            case aiHour:
                tag->SetVQT(TVariant(now.Hour), OPC_QUALITY_GOOD, TDateTime());
                break;
            case aiDay:
                tag->SetVQT(TVariant(now.Day), OPC_QUALITY_GOOD, TDateTime());
                break;
            case aiMonth:
                tag->SetVQT(TVariant(now.Month), OPC_QUALITY_GOOD, TDateTime());
                break;
            case aiYear:
                tag->SetVQT(TVariant(now.Year), OPC_QUALITY_GOOD, TDateTime());
                break;
            case aiCommand:
                FCmdTag = tag;
                tag->SetVQT(TVariant(false), OPC_QUALITY_GOOD, TDateTime());
                break;
            default:
                SetUnknown(tag);
        }
        // MakeRequest copies the write values over the values. Without this line the first command
        // would replace the preset time with whatever the write values held.
        tag->SetWriteValue(tag->GetRawValue());
    });
    Publish();
}

// Assembles the wanted record time from the part tags and converts it to the device's count of
// seconds. A result of 0 means there is no usable time, and MakeRequest reports that to the
// client.
std::uint32_t TArchiveBlock::MakeArchiveTime() const {
    // Year, month, day, hour, minute, second; a part without a tag or a value counts as 0.
    std::int64_t parts[6] = {};
    ForEachTag(const_cast<TArchiveBlock*>(this), [&](TTag* tag, int index) {
        if (index > aiYear || index < aiSecond) return;
        const TVariant v = tag->GetValue();
        if (v.IsNull() || v.IsEmpty()) return;
        try {
            // The indexes run from second up to year while the array runs from year down: the year
            // lands in parts[0], the month in parts[1] and the second in parts[5].
            parts[aiYear - index] = v.AsInt64();
        } catch (const std::exception&) {
            parts[aiYear - index] = -1;  // no date
        }
    });
    // Rejects the -1 mark and keeps the casts to int below within range.
    for (const std::int64_t part : parts)
        if (part < 0 || part > 0xFFFF) return 0;
    TDateTime local;
    if (!TDateTime::TryEncode(static_cast<int>(parts[0]), static_cast<int>(parts[1]),
                              static_cast<int>(parts[2]), static_cast<int>(parts[3]),
                              static_cast<int>(parts[4]), static_cast<int>(parts[5]), 0, local))
        return 0;
    // The tags hold local time, the device is asked in UTC.
    const std::time_t utc = local.ToUnixUtc();
    // The device counts in unsigned 32-bit seconds.
    if (utc <= 0 || utc > static_cast<std::time_t>(0xFFFFFFFFu)) return 0;
    return static_cast<std::uint32_t>(utc);
}

void TArchiveBlock::SetStatusTagValue(const std::string& text) {
    // An empty text clears the status without leaving a line in the message log.
    if (!text.empty() && FDevice) FDevice->MessageString(text);
    if (FStatusTag) FStatusTag->SetVQT(TVariant(text), OPC_QUALITY_GOOD, TDateTime());
}

void TArchiveBlock::SetCommandFalse() {
    if (!FCmdTag) return;
    // Both values must drop. If the write value stayed true, the next MakeRequest would copy it
    // back and run the command again.
    FCmdTag->SetValue(TVariant(false));
    FCmdTag->SetWriteValue(TVariant(false));
}

void TArchiveBlock::SetValueTag(int index, const TVariant& value) {
    ForEachTag(this, [&](TTag* tag, int i) {
        // No early exit, since several tags may be bound to the same parameter.
        if (i == index) tag->SetVQT(value, OPC_QUALITY_GOOD, TDateTime());
    });
}

void TArchiveBlock::Publish() {
    const TTagsList& tags = GetTags();
    for (std::size_t i = 0; i < tags.GetCount(); ++i) tags.GetItem(static_cast<long>(i))->UpdateOnChange();
}

// Returns a frame only when the device really has to be asked. An empty result means one of four
// things: the command is not set, the values could not be taken, the time is no date, or the
// record is already in FBase. FWriteTaken separates the successful ones, no command and a cached
// record, from the failures.
std::vector<std::uint8_t> TArchiveBlock::MakeRequest(TSuperFloDevice& device) {
    using namespace SuperFloDeviceTexts;
    FWriteTaken = false;
    SetStatusTagValue({});
    std::vector<std::uint8_t> request;
    // Whatever comes of it, the tags show it at once: a request served here never gets an answer.
    struct TPublish {
        TArchiveBlock* Block;
        ~TPublish() { Block->Publish(); }
    } publish{this};
    // Without a command tag there is nothing to wait for, and the request goes straight to the
    // time check.
    if (FCmdTag) {
        try {
            // Takes over what the client wrote to the command and the time parts. The status, date
            // and record values are read-only parameters and keep theirs.
            ForEachTag(this, [&](TTag* tag, int) {
                const auto* param = static_cast<DeviceWithParams::TParamTag*>(tag)->FParam;
                if (param && !param->FReadOnly)
                    tag->SetVQT(tag->GetWriteValue(), OPC_QUALITY_GOOD, TDateTime());
            });
            if (!IsTrue(FCmdTag->GetValue())) {
                // Only time parts were written so far. They are now in the tags, so the write
                // succeeded although nothing is sent.
                FWriteTaken = true;
                return request;
            }
        } catch (const std::exception& e) {
            SetCommandFalse();
            SetStatusTagValue(e.what());
            return request;
        }
    }
    const std::uint32_t time = MakeArchiveTime();
    if (time == 0) {
        SetCommandFalse();
        SetStatusTagValue(SBadArchiveTime);
        return request;
    }
    // Served from the records of the last answer. SetRowTags also drops the command, so the client
    // sees it completed.
    if (const long hit = FindCached(time); hit >= 0) {
        SetRowTags(FBase[static_cast<std::size_t>(hit)]);
        if (const std::string text = CachedText(time); !text.empty()) SetStatusTagValue(text);
        FWriteTaken = true;
        return request;
    }
    // The stored records are dropped before a new request goes out, so FBase never mixes answers
    // to different requests.
    FBase.clear();
    SetStatusTagValue(fmt::sprintf(ReadText(), ArchiveTimeText(time)));
    return MakeSuperFloFrame(device.CurrentID(), FCmd, SuperFloArchivePayload(FBaseIndex, FRun, time));
}

long TArchiveBlock::FindCached(std::uint32_t time) const {
    // Only an exact time matches here; the gas and event archives override this with a looser
    // search.
    for (std::size_t i = 0; i < FBase.size(); ++i)
        if (TArchiveHeader::Decode(FBase[i]).RecTime == time) return static_cast<long>(i);
    return -1;
}

TSuperFlo21BBlock::TResponseFunction TArchiveBlock::PrepareResponseFunction() {
    // The lambda refers to the block by pointer. GenerateParams stores it in that same block, so
    // the two end together.
    return [this](TSuperFlo21BBlock* block, const TSuperFloResponse& r) { return Response(block, r); };
}

TSuperFlo21BBlock::TFailFunction TArchiveBlock::PrepareFailFunction() {
    return [this](TSuperFlo21BBlock* block, const TSuperFloResponse& r) { Fail(block, r); };
}

// Handles three outcomes: the device has no such record, the answer is too short for what it
// claims, or it brings one or more records. Whatever arrives is stored in FBase and the first new
// record is shown in the tags.
std::uint16_t TArchiveBlock::Response(TSuperFlo21BBlock* block, const TSuperFloResponse& r) {
    using namespace SuperFloDeviceTexts;
    // Byte 4 of the answer is taken as the length of its data; an answer shorter than the header
    // counts as length 0.
    const std::size_t length = r.Data.size() >= SuperFloHeaderSize ? r.Data[4] : 0;
    // A refusal, no data or less than one record: the device has no such record.
    if (r.Status != 0 || length < RecordSize()) {
        SetCommandFalse();
        SetStatusTagValue(SNoArchiveData);
        ForEachTag(this, [&](TTag* tag, int index) {
            // FInfoSet limits the clearing to the result tags, so the time the client entered
            // stays for another try.
            if (!FInfoSet.count(index)) return;
            SetUnknown(tag);
            tag->SetWriteValue(TVariant());
        });
        // Having no record is a valid reply to the question, hence good quality and a text in the
        // status.
        return OPC_QUALITY_GOOD;
    }
    const std::uint16_t q =
        FDevice->CheckInDataSize(block, r, MinAnswerSize(), SuperFloHeaderSize + RecordSize());
    if (q != OPC_QUALITY_GOOD) return q;
    const auto body = r.Body();
    // The smaller of the claimed and the received length decides, and an incomplete record at the
    // end is left out. With records of 20 bytes, a length of 65 gives 3 rows. The checks above
    // ensure at least one, which FBase[first] depends on.
    const std::size_t count = std::min(length, body.size() - SuperFloHeaderSize) / RecordSize();
    const std::size_t first = FBase.size();
    for (std::size_t i = 0; i < count; ++i) {
        const auto row = body.subspan(SuperFloHeaderSize + i * RecordSize(), RecordSize());
        FBase.emplace_back(row.begin(), row.end());
    }
    SetRowTags(FBase[first]);
    SetStatusTagValue(SArchiveDone);
    return OPC_QUALITY_GOOD;
}

void TArchiveBlock::Fail(TSuperFlo21BBlock*, const TSuperFloResponse&) {
    // Called after every failed attempt; the command is given up only when the tries are used up.
    if (!FDevice || FTryCounter < FDevice->FTryCount) return;
    SetCommandFalse();
    SetStatusTagValue(SuperFloDeviceTexts::SArchiveFailed);
}

void TArchiveBlock::SetRowTags(std::span<const std::uint8_t> row) {
    // The common part of showing a record, whether it came from the device or from FBase. The
    // derived block adds its own values through SetRecordValues.
    SetCommandFalse();
    SetValueTag(aiDate, TVariant(LocalTime(TArchiveHeader::Decode(row).RecTime)));
    SetRecordValues(row);
}

TFlowArchiveBlock::TFlowArchiveBlock() {
    // The result indexes that Response blanks when there is no record. Indexes 3 to 8 are the ones
    // SetRecordValues fills, numbered as in flowValueRows, so a new value has to be added in all
    // three places.
    FInfoSet = {2, 3, 4, 5, 6, 7, 8};
}

std::string TFlowArchiveBlock::CachedText(std::uint32_t time) const {
    return fmt::sprintf(SuperFloDeviceTexts::SArchiveFromCache, ArchiveTimeText(time));
}

void TFlowArchiveBlock::SetRecordValues(std::span<const std::uint8_t> row) {
    const TFlowArchiveRow r = TFlowArchiveRow::Decode(row);
    SetValueTag(3, TVariant(r.FlowTime));
    SetValueTag(4, TVariant(r.AbsPress));
    SetValueTag(5, TVariant(r.Temp));
    SetValueTag(6, TVariant(r.VolumeWC));
    SetValueTag(7, TVariant(r.Volume));
    SetValueTag(8, TVariant(r.Energy));
}

namespace {
// The record of that time, or the first one later than it with an earlier one in front.
long FindCachedOrNext(const std::vector<std::vector<std::uint8_t>>& base, std::uint32_t time) {
    // Expects the records in ascending time. With records at 100, 200 and 300, a request for 200
    // or 150 finds the second one. A request for 50 or 350 finds nothing: before the first record
    // the device may hold a closer one that was not fetched.
    for (std::size_t i = 0; i < base.size(); ++i) {
        const std::uint32_t at = TArchiveHeader::Decode(base[i]).RecTime;
        if (at == time) return static_cast<long>(i);
        if (i > 0 && TArchiveHeader::Decode(base[i - 1]).RecTime < time && at > time)
            return static_cast<long>(i);
    }
    return -1;
}
}  // namespace

TGasArchiveBlock::TGasArchiveBlock() {
    // Indexes 3 to 6 match gasValueRows and SetRecordValues below.
    FInfoSet = {2, 3, 4, 5, 6};
}

long TGasArchiveBlock::FindCached(std::uint32_t time) const {
    return FindCachedOrNext(FBase, time);
}

void TGasArchiveBlock::SetRecordValues(std::span<const std::uint8_t> row) {
    const TGasArchiveRow r = TGasArchiveRow::Decode(row);
    SetValueTag(3, TVariant(r.Density));
    SetValueTag(4, TVariant(r.Caloricity));
    SetValueTag(5, TVariant(r.N2));
    SetValueTag(6, TVariant(r.CO2));
}

TEventsArchiveBlock::TEventsArchiveBlock() {
    // The event text has index 4 here as in eventValueRows; index 3 is not used by this archive.
    FInfoSet = {2, 4};
}

long TEventsArchiveBlock::FindCached(std::uint32_t time) const {
    return FindCachedOrNext(FBase, time);
}

void TEventsArchiveBlock::SetRecordValues(std::span<const std::uint8_t> row) {
    // The device sends the text in code page 866, so it is converted before it reaches a tag.
    SetValueTag(4, TVariant(IBM866ToUnicode(TEventsArchiveRow::Decode(row).Events)));
}

// The write command carries all four gas values together. The values of the last read form the
// base and the written ones replace them, so a client that writes only N2 sends density,
// caloricity and CO2 back as they were read.
std::vector<std::uint8_t> TWriteGasSettBlock::Payload() {
    if (!FReadBlock) return {};
    float values[4] = {FReadBlock->FDensity, FReadBlock->FCaloricity, FReadBlock->FN2, FReadBlock->FCO2};
    ForEachTag(this, [&](TTag* tag, int index) {
        // Indexes 0 to 3 follow gasRows: density, caloricity, N2, CO2.
        if (index < 0 || index > 3) return;
        const TVariant v = tag->GetWriteValue();
        if (v.IsEmpty() || v.IsNull()) return;
        try {
            values[index] = static_cast<float>(v.AsDouble());
        } catch (const std::exception&) {
        }
    });
    return SuperFloGasWritePayload(FRun, values[0], values[1], values[2], values[3]);
}

// ---- set-up and settings ----

std::unique_ptr<TDevice> TSuperFloDevice::CloneSelf() const {
    return CloneDevice(*this);
}

void TSuperFloDevice::SpecificInit() {
    TParamsDevice::SpecificInit();
    FDeviceType = dtSuperFlo21B;
    FPermissions =
        ENABLE_EDIT_DEVICE | ENABLE_ADD_TAGSGROUP | ENABLE_POLL_SWITCH | CHANGE_TAGS_GROUP_SETTINGS;
    FID = 1;
    FEnableCorr = false;
    FHourCorr = DefaultHourCorr;
    FMinuteCorr = 0;
    FSecondCorr = 0;
    FMaxCorrectionTime = MaxCorrectionLimit;
    FMinCorrectionTime = 0;
    // A failed block fails its own tags only.
    FAllBloksCommFail = true;
}

void TSuperFloDevice::SetMaxCorrectionTime(std::uint16_t seconds) {
    FMaxCorrectionTime = std::min(seconds, MaxCorrectionLimit);
}

void TSuperFloDevice::SetMinCorrectionTime(std::uint16_t seconds) {
    // At most half of the largest step: with a maximum of 60 s, asking for 45 gives 30. The limit
    // is taken from the maximum in force at this moment, so the maximum has to be set first.
    FMinCorrectionTime = std::min<std::uint16_t>(seconds, FMaxCorrectionTime / 2);
}

const TSettingsTable<TDevice>& TSuperFloDevice::Settings() {
    using R = TSettingRows<TDevice, TSuperFloDevice>;
    // Built once and shared by all devices of this type. The rows refer to members, not to an
    // object, and Load and Save are given the object.
    static const R::TTable table = R::Table(
        &TParamsDevice::Settings(),
        {
            R::Int("id", R::Field<&TSuperFloDevice::FID>(), 1).Clamped(0, 0xFF),
            R::Bool("esync", R::Field<&TSuperFloDevice::FEnableCorr>(), false),
            // Kept whatever "esync" says, so the configured time survives switching it off.
            R::Int("hsync", R::Field<&TSuperFloDevice::FHourCorr>(), DefaultHourCorr).Clamped(0, 0xFF),
            R::Int("msync", R::Field<&TSuperFloDevice::FMinuteCorr>(), 0).Clamped(0, 0xFF),
            R::Int("ssync", R::Field<&TSuperFloDevice::FSecondCorr>(), 0).Clamped(0, 0xFF),
            // The largest step first: the smallest is held to half of it.
            R::Int(
                "maxcorr",
                R::Property<&TSuperFloDevice::GetMaxCorrectionTime, &TSuperFloDevice::SetMaxCorrectionTime>(),
                MaxCorrectionLimit)
                .Clamped(0, MaxCorrectionLimit),
            R::Int(
                "mincorr",
                R::Property<&TSuperFloDevice::GetMinCorrectionTime, &TSuperFloDevice::SetMinCorrectionTime>(),
                0)
                .Clamped(0, 0xFFFF),
        });
    return table;
}

void TSuperFloDevice::SaveSettings(INode& writer) {
    TParamsDevice::SaveSettings(writer);
    Settings().Save(this, writer);
}

void TSuperFloDevice::LoadSettings(const TXmlNode& node) {
    TParamsDevice::LoadSettings(node);
    Settings().Load(this, node);
}

void TSuperFloDevice::MakeSystemTags() {
    TParamsDevice::MakeSystemTags();
    MakeIDTag(varByte);
    using namespace SuperFloDeviceTexts;
    auto group = std::make_unique<TGroup>(true);
    group->SetName(TimeCorrectionGroup);
    group->SetParent(FSystemGroup);
    // The plain pointer is taken before the group is moved into the list, because the tags created
    // next still need it.
    TGroup* correction = group.get();
    FSystemGroups.Add(std::move(group));
    const auto full = TTagAccessType::atFull, read = TTagAccessType::atRead;
    // The pointers stored here are how ProcessSystemTag recognises a written tag. Clients may
    // write the two switches, while the status is read-only for them.
    FCorrectTimeTag =
        CreateSystemTag("CorrectCmd", CorrectCmdDesc, nullptr, correction, full, TVariant(false), varBoolean);
    FEnableCorrectTag = CreateSystemTag("AutoCorrect", AutoCorrectDesc, nullptr, correction, full,
                                        TVariant(false), varBoolean);
    FCorrStatus =
        CreateSystemTag("Status", StatusDesc, nullptr, correction, read, TVariant(std::string()), varOleStr);
}

void TSuperFloDevice::InitSystemTagsState() {
    TParamsDevice::InitSystemTagsState();
    // From here on the tags take precedence over the configured fields: CurrentID and
    // CheckCorrectionStart look at the tag values, so a client can change both during the run.
    if (FIDTag) FIDTag->InitValues(TVariant(FID));
    if (FEnableCorrectTag) FEnableCorrectTag->InitValues(TVariant(FEnableCorr));
}

void TSuperFloDevice::ProcessSystemTag(TTag* tag) {
    if (tag == FCorrectTimeTag) {
        // A running correction cannot be cancelled and a repeated command changes nothing.
        const TVariant written = WriteValueOr(tag, TVariant(false));
        // Only a change from false to true is accepted. It merely sets the tag; the correction
        // itself begins when CheckCorrectionStart sees the value at a later polling step.
        if (!IsTrue(tag->GetValue()) && IsTrue(written)) {
            tag->SetValue(written);
            tag->UpdateEventProc(written);
        } else {
            tag->SetWriteValue(tag->GetValue());
        }
        return;
    }
    if (tag == FEnableCorrectTag) {
        const TVariant written = WriteValueOr(tag, tag->GetValue());
        tag->SetValue(written);
        tag->UpdateEventProc(written);
        return;
    }
    TParamsDevice::ProcessSystemTag(tag);
}

// The address used in requests and expected in answers. The tag wins over the setting, and the
// setting steps in when the tag is missing, empty or not a number.
std::uint8_t TSuperFloDevice::CurrentID() const {
    if (FIDTag) {
        try {
            const TVariant v = FIDTag->GetValue();
            if (!v.IsNull() && !v.IsEmpty()) return static_cast<std::uint8_t>(v.AsInt64());
        } catch (const std::exception&) {
        }
    }
    return FID;
}

TDateTime TSuperFloDevice::GetDeviceCurrentTime() const {
    if (FCurrentTimeStamp == 0) return FCurrentTime;
    // The device time is the last one read plus the milliseconds passed since: read as 12:00:00
    // and asked 90000 ms later, it gives 12:01:30. This avoids a request for each comparison. A
    // stamp of 0 means the clock has not been read.
    return FCurrentTime.IncMilliSeconds(NowAsSignedInt64() - FCurrentTimeStamp);
}

// ---- run ----

void TSuperFloDevice::InitVariablesOnStart() {
    TParamsDevice::InitVariablesOnStart();
    FState = TState::stPoll;
    FCurrentTime = TDateTime();
    FCurrentTimeStamp = 0;
    FCorrectionRead = nullptr;
    if (FReadTimeBlock) {
        // A remainder from an earlier run would make CheckCorrectionStart refuse new corrections
        // until the clock is read again.
        FReadTimeBlock->FCurrRTCError = 0;
        FReadTimeBlock->FWaitCorrectionEnd = false;
    }
}

void TSuperFloDevice::InitBlocksOnStart() {
    TParamsDevice::InitBlocksOnStart();
    // The clock is read once at start even without tags.
    if (FReadTimeBlock) {
        FReadTimeBlock->SetEnable(true);
        if (FReadTimeBlock->GetTags().GetIsEmpty()) {
            // A period of 0 for both channel indexes makes the read due at once. ReadTimeResponse
            // switches the polling off again after the first good answer if there are still no
            // tags.
            FReadTimeBlock->SetPeriod(0, 0);
            FReadTimeBlock->SetPeriod(1, 0);
        }
    }
    // Collected after the clock block has been enabled, otherwise that block would be missing from
    // the list.
    FActiveBlocks.clear();
    for (TBlock* block : FReadBlocks)
        if (block->GetEnable()) FActiveBlocks.push_back(block);
    for (TBlock* block : FWriteBlocks) {
        // Write blocks are given the device's retry settings here and are started whether or not
        // they are enabled. For archive blocks Start also presets the time tags.
        block->FTryCount = FTryCount;
        block->FTryDelay = FTryDelay;
        block->Start();
    }
}

void TSuperFloDevice::Stop() {
    TParamsDevice::Stop();
    FActiveBlocks.clear();
}

bool TSuperFloDevice::IsActiveWriteBlocks() {
    if (TParamsDevice::IsActiveWriteBlocks()) return true;
    // A gas write block that reports itself pending counts as an active write, even where the base
    // class finds none.
    for (TBlock* block : FWriteBlocks)
        if (const auto* gas = dynamic_cast<const TWriteGasSettBlock*>(block); gas && gas->GetPending())
            return true;
    return false;
}

bool TSuperFloDevice::EnableReadData() {
    return TParamsDevice::EnableReadData() && !FActiveBlocks.empty();
}

// Chooses the next block to read. The check for a correction comes first and may change FState, so
// the clock read of a new correction is returned by this same call. A null result means there is
// nothing to read at this step.
TBlock* TSuperFloDevice::SelectReadBlock() {
    if (FState == TState::stPoll) CheckCorrectionStart();
    switch (FState) {
        case TState::stReadArchive:
            return nullptr;
        case TState::stCorrectTime:
            return SelectCorrectionTimeBlock();
        case TState::stPoll:
            break;
    }
    return TParamsDevice::SelectReadBlock();
}

// ---- catalogue ----

template <typename TB>
TB* TSuperFloDevice::AddBlock(std::uint8_t cmd, bool writeable) {
    auto block = std::make_unique<TB>();
    block->SetName(SuperFloDeviceTexts::BlockName);
    block->FCmd = cmd;
    // Blocks start disabled; enabling is left to the later stages that find a use for them. The
    // list owns the block, and the returned pointer holds until GenerateParams clears the lists.
    block->SetEnable(false);
    block->FEnableConfig = false;
    block->FEnableOPC = false;
    block->FTemporary = false;
    block->FWriteable = writeable;
    TB* made = block.get();
    (writeable ? FWriteBlocks : FReadBlocks).Add(std::move(block));
    return made;
}

TSuperFlo21BParam* TSuperFloDevice::AddSuperFloParam(const std::string& name, bool pollOnce, bool readOnly,
                                                     int index, std::uint16_t type,
                                                     const std::string& description, const std::string& group,
                                                     TSuperFlo21BBlock* readBlock,
                                                     TSuperFlo21BBlock* writeBlock) {
    // Groups are listed in order of first use, so the order of calls in GenerateParams decides the
    // order of the catalogue.
    if (std::find(FParamsGroups.begin(), FParamsGroups.end(), group) == FParamsGroups.end())
        FParamsGroups.push_back(group);
    auto param =
        std::make_unique<TSuperFlo21BParam>(name, pollOnce, readOnly, index, type, description, group);
    param->FReadBlock = readBlock;
    param->FWriteBlock = writeBlock;
    return static_cast<TSuperFlo21BParam*>(AddParam(std::move(param)));
}

void TSuperFloDevice::GenerateParams() {
    TParamsDevice::GenerateParams();
    // All block pointers from an earlier call end here. The two clock pointers are assigned anew
    // just below, and the parameters made afterwards refer to the new blocks.
    FReadBlocks.Clear();
    FWriteBlocks.Clear();
    using namespace SuperFloDeviceTexts;
    using namespace std::placeholders;
    struct TRow {
        const char* Name;
        std::uint16_t Type;
        const char* Description;
    };

    FReadTimeBlock = AddBlock<TReadTimeBlock>(SuperFloCmdReadTime, false);
    FReadTimeBlock->SetName(GroupClock);
    FReadTimeBlock->FResponseFunction = std::bind(&TSuperFloDevice::ReadTimeResponse, this, _1, _2);
    // Reading and writing the clock share one fail handler, since either of them can be the step
    // at which a correction breaks down.
    FReadTimeBlock->FFailFunction = std::bind(&TSuperFloDevice::TimeBlockFail, this, _1, _2);
    FCorrectTimeBlock = AddBlock<TWriteTimeBlock>(SuperFloCmdWriteTime, true);
    FCorrectTimeBlock->SetName(GroupClock);
    FCorrectTimeBlock->FResponseFunction = std::bind(&TSuperFloDevice::CorrectTimeResponse, this, _1, _2);
    FCorrectTimeBlock->FFailFunction = std::bind(&TSuperFloDevice::TimeBlockFail, this, _1, _2);
    static constexpr TRow clockRows[] = {
        {"CurrentTime", varDate, "Текущее время"},
        {"TimeZone", varInteger, "Часовой пояс, сек"},
        {"Daylight", varBoolean, "Флаг разрешения автоматического перехода на летнее время"},
        {"ContractTime", varLongWord, "Время начала контрактных суток по местному времени, сек"},
        {"CurrRTCError", varSmallint, "Текущая ошибка RTC по времени, сек"},
        {"TotalRTCError", varSmallint, "Суммарная скомпенсированная ошибка RTC по времени, сек"},
    };
    int index = 0;
    // The running index must agree with TClockIndex.
    for (const TRow& row : clockRows)
        AddSuperFloParam(row.Name, false, true, index++, row.Type, row.Description, GroupClock,
                         FReadTimeBlock, nullptr);

    // FlowResponse finds a value by its row number, 8 bytes for each, so the rows must stay in the
    // order of the device's record.
    static constexpr TRow flowRows[] = {
        {"AtmPress", varDouble, "Атмосферное давление, Па"},
        {"GuagePress", varDouble, "Избыточное давление, Па"},
        {"AbsPress", varDouble, "Абсолютное давление, Па"},
        {"Qv", varDouble, "Расход при рабочих условиях, м3/сек (Дифференциальное давление, Па)"},
        {"Temperature", varDouble, "Температура, °C"},
        {"FlowRate", varDouble, "Приведённый объёмный расход, м3/сек"},
        {"Power", varDouble, "Расход энергии, Дж/сек"},
        {"Volume", varDouble, "Приведённый объём с начала контрактного часа, м3"},
        {"Energy", varDouble, "Энергия с начала контрактного часа, Дж"},
    };
    // The row numbers 0 to 2 are the cases of PipeResponse.
    static constexpr TRow pipeRows[] = {
        {"RunName", varOleStr, "Наименование ТП"},
        {"FluidType", varWord, "Тип измеряемой среды: 0-газ NX19; 1-газ GERG91; 2-вода/пар"},
        {"RunType", varWord,
         "Тип измерительного т/п: 0-диафрагма; 1-аннубар; 2-турбина; 3-объёмный расходомер"},
    };
    // This order is shared by GasReadResponse, which fills the values, and by
    // TWriteGasSettBlock::Payload, which sends them back.
    static constexpr TRow gasRows[] = {
        {"Density", varDouble, "Плотность газа при стандартных условиях, кг/м3"},
        {"Caloricity", varDouble, "Объемная теплота сгорания газа, Дж/м3"},
        {"N2", varDouble, "Молярная доля N2"},
        {"CO2", varDouble, "Молярная доля CO2"},
    };
    // Six floats followed by one integer. OrificeResponse addresses the floats by row number and
    // expects the tap type directly after them.
    static constexpr TRow orificeRows[] = {
        {"PipeDiam", varSingle, "Внутренний диаметр измерительного трубопровода"},
        {"PipeTempco", varSingle,
         "Температурный коэффициент линейного расширения материала измерительного трубопровода"},
        {"PipeRsh", varSingle,
         "Эквивалентный радиус шероховатости внутренней поверхности измерительного трубопровода"},
        {"OrifDiam", varSingle, "Диаметр отверстия измерительной диафрагмы"},
        {"OrifTempco", varSingle,
         "Температурный коэффициент линейного расширения материала измерительной диафрагмы"},
        {"OrifEdge", varSingle, "Радиус притупления входной кромки диафрагмы"},
        {"TapType", varLongWord,
         "Способ отбора дифференциального давления: 0-угловой; 1-фланцевый; 2-трехрадиусный"},
    };

    // One loop per group kind keeps the catalogue in group order: all flow groups, then pipes ...
    const auto runGroups =
        [&](const char* base, std::span<const TRow> rows, std::uint8_t cmd, bool pollOnce,
            std::uint16_t (TSuperFloDevice::*handler)(TSuperFlo21BBlock*, const TSuperFloResponse&)) {
            // Runs are numbered from 1 in group names and from 0 in requests: the first group has
            // FRun 0.
            for (unsigned run = 1; run <= RunCount; ++run) {
                const std::string group = fmt::sprintf(RunGroup, base, run);
                auto* block = AddBlock<TBlockWithRun>(cmd, false);
                block->SetName(group);
                block->FRun = static_cast<std::uint16_t>(run - 1);
                block->FResponseFunction = std::bind(handler, this, _1, _2);
                int i = 0;
                for (const TRow& row : rows)
                    AddSuperFloParam(row.Name, pollOnce, true, i++, row.Type, row.Description, group, block,
                                     nullptr);
            }
        };
    // Pipe parameters are marked to be polled once; the flow and orifice groups are not.
    runGroups(GroupFlow, flowRows, SuperFloCmdFlow, false, &TSuperFloDevice::FlowResponse);
    runGroups(GroupPipe, pipeRows, SuperFloCmdPipe, true, &TSuperFloDevice::PipeResponse);
    for (unsigned run = 1; run <= RunCount; ++run) {
        const std::string group = fmt::sprintf(RunGroup, GroupGas, run);
        auto* read = AddBlock<TGasSettBlock>(SuperFloCmdGasRead, false);
        read->SetName(group);
        read->FRun = static_cast<std::uint16_t>(run - 1);
        read->FResponseFunction = std::bind(&TSuperFloDevice::GasReadResponse, this, _1, _2);
        auto* write = AddBlock<TWriteGasSettBlock>(SuperFloCmdGasWrite, true);
        write->SetName(group);
        write->FRun = read->FRun;
        // The write block needs its partner for the values it does not change, and the handlers
        // reach the tags to clear through it.
        write->FReadBlock = read;
        write->FResponseFunction = std::bind(&TSuperFloDevice::GasWriteResponse, this, _1, _2);
        write->FFailFunction = std::bind(&TSuperFloDevice::GasWriteFail, this, _1, _2);
        int i = 0;
        for (const TRow& row : gasRows)
            AddSuperFloParam(row.Name, false, false, i++, row.Type, row.Description, group, read, write);
    }
    runGroups(GroupOrifice, orificeRows, SuperFloCmdOrifice, false, &TSuperFloDevice::OrificeResponse);

    // Archive groups: the command and the wanted time (the parts each archive resolves), the
    // status, then the record's time and values.
    struct TArchiveRow {
        const char* Name;
        std::uint16_t Type;
        const char* Description;
        int Index;
    };
    static constexpr TArchiveRow flowValueRows[] = {
        {"FlowTime", varLongWord, "Продолжительность учета, сек", 3},
        {"AbsPress", varSingle, "Среднее абсолютное давление, Па", 4},
        {"Temp", varSingle, "Средняя температура, °C", 5},
        {"FlowRate", varSingle,
         "Среднее дифференциальное давление/Объём при рабочих условиях/Средний расход при рабочих условиях",
         6},
        {"Volume", varDouble, "Приведённый объём газа, м3", 7},
        {"Energy", varDouble, "Энергия газа, Дж", 8},
    };
    static constexpr TArchiveRow gasValueRows[] = {
        {"Density", varSingle, "Плотность газа при стандартных условиях, кг/м3", 3},
        {"Caloricity", varSingle, "Объёмная теплота сгорания газа, Дж/м3", 4},
        {"N2", varSingle, "N2, молярная доля", 5},
        {"CO2", varSingle, "CO2, молярная доля", 6},
    };
    static constexpr TArchiveRow eventValueRows[] = {{"Event", varOleStr, "Событие", 4}};
    // Ordered from the largest unit to the smallest, so an archive uses the first timeParts rows:
    // 3 go down to the day, 4 to the hour, 5 to the minute and 6 to the second.
    static constexpr TArchiveRow timeRows[] = {
        {"Year", varWord, "Год", TArchiveBlock::aiYear},
        {"Month", varByte, "Месяц", TArchiveBlock::aiMonth},
        {"Day", varByte, "День", TArchiveBlock::aiDay},
        {"Hour", varByte, "Час", TArchiveBlock::aiHour},
        {"Minute", varByte, "Минута", TArchiveBlock::aiMinute},
        {"Second", varByte, "Секунда", TArchiveBlock::aiSecond},
    };
    const auto archiveGroups = [&]<typename TB>(const char* base, std::uint16_t baseIndex,
                                                std::size_t timeParts, std::span<const TArchiveRow> values) {
        for (unsigned run = 1; run <= RunCount; ++run) {
            const std::string group = fmt::sprintf(RunGroup, base, run);
            // Archive blocks are write blocks: a client asks for a record by writing the command,
            // and the rotation of reads does not touch them. For that reason their parameters have
            // no read block.
            auto* block = AddBlock<TB>(SuperFloCmdArchive, true);
            block->SetName(group);
            block->FRun = static_cast<std::uint16_t>(run - 1);
            block->FBaseIndex = baseIndex;
            // Must be set before the block handles an answer, because Response calls the device
            // without testing the pointer.
            block->FDevice = this;
            block->FResponseFunction = block->PrepareResponseFunction();
            block->FFailFunction = block->PrepareFailFunction();
            AddSuperFloParam("Command", false, false, TArchiveBlock::aiCommand, varBoolean, CommandDesc,
                             group, nullptr, block);
            for (std::size_t i = 0; i < timeParts; ++i)
                AddSuperFloParam(timeRows[i].Name, false, false, timeRows[i].Index, timeRows[i].Type,
                                 timeRows[i].Description, group, nullptr, block);
            AddSuperFloParam("Status", false, true, TArchiveBlock::aiStatus, varOleStr, ArchiveStatusDesc,
                             group, nullptr, block);
            AddSuperFloParam("Date", false, true, TArchiveBlock::aiDate, varDate, ArchiveDateDesc, group,
                             nullptr, block);
            for (const TArchiveRow& row : values)
                AddSuperFloParam(row.Name, false, true, row.Index, row.Type, row.Description, group, nullptr,
                                 block);
        }
    };
    // The second argument is the archive number sent in the request, the third the count of time
    // parts. Parts without a tag count as 0, so the hour archive is asked for full hours and the
    // day archive for midnight, local time.
    archiveGroups.template operator()<TFlowArchiveBlock>(GroupMinuteArchive, 0, 5, flowValueRows);
    archiveGroups.template operator()<TFlowArchiveBlock>(GroupHourArchive, 1, 4, flowValueRows);
    archiveGroups.template operator()<TFlowArchiveBlock>(GroupDayArchive, 2, 3, flowValueRows);
    archiveGroups.template operator()<TGasArchiveBlock>(GroupGasArchive, 3, 6, gasValueRows);
    archiveGroups.template operator()<TEventsArchiveBlock>(GroupEventsArchive, 5, 6, eventValueRows);
}

// ---- requests ----

void TSuperFloDevice::PrepareTask(TChannelTask* task, TBlock* block, int channelIndex, bool counted) {
    // The common path of reads and writes: the block builds its frame, the frame is completed for
    // the wire, and the task is queued. A block of a foreign type yields no frame and is handled
    // like one with nothing to send.
    auto* superFlo = dynamic_cast<TSuperFlo21BBlock*>(block);
    std::vector<std::uint8_t> request;
    if (superFlo) request = superFlo->MakeRequest(*this);
    if (request.empty()) {
        if (block->FWriteable) {
            // Values taken as written with nothing to ask the device: the client's write is done.
            if (auto* archive = dynamic_cast<TArchiveBlock*>(block); archive && archive->GetWriteTaken())
                SetErrorForBlockWriteOperation(block, HR_S_OK);
            // A write block with nothing to send is switched off, otherwise it would be picked
            // again at the next step.
            block->SetEnable(false);
        }
        return;
    }
    // The CRC is computed over the bare frame, so it must come before the start and end marks are
    // added.
    SuperFloSetCRC(request);
    const std::vector<std::uint8_t> wire = SuperFloSetStartEnd(request);
    if (!counted) {
        AddTaskToChannelQueue(task, block, channelIndex, wire);
        return;
    }
    task->SetSendBuff(wire);
    task->SetData(block);
    task->SetWriteable(block->FWriteable);
    task->SetRecBuff({});
    // A task that could not be queued must not keep pointing at the block.
    if (!QueueTask(task, channelIndex)) task->SetData(nullptr);
}

void TSuperFloDevice::PrepareReadTask(TChannelTask* task, TBlock* block, int channelIndex, int repeat) {
    // The clock read of a correction was chosen past the rotation, which counts its own sends.
    const bool counted = repeat == 0 && task == FTask.get() && block == FCorrectionRead;
    // Cleared on every call, so the special treatment holds for a single send.
    FCorrectionRead = nullptr;
    PrepareTask(task, block, channelIndex, counted);
}

void TSuperFloDevice::PrepareWriteTask(TChannelTask* task, TBlock* block, int channelIndex) {
    PrepareTask(task, block, channelIndex, false);
}

// ---- answers ----

std::uint16_t TSuperFloDevice::CheckPacket(TSuperFlo21BBlock* block, std::span<const std::uint8_t> received,
                                           TSuperFloResponse& response) {
    response = CheckSuperFloPacket(received, CurrentID(), block->FCmd);
    if (!response.Message.empty()) MessageString(response.Message);
    // The device refused the request: asking again gets the same answer.
    if (!response.Failed && response.Status != 0) block->FTryCounter = FTryCount;
    return response.Quality;
}

std::uint16_t TSuperFloDevice::CheckInDataSize(TSuperFlo21BBlock* block, const TSuperFloResponse& response,
                                               std::size_t minSize, std::size_t recordEnd) {
    // A refusal carries no record to measure, so its own quality is passed on.
    if (response.Status != 0) return response.Quality;
    if (!SuperFloDataHolds(response, minSize, recordEnd)) {
        ErrorMessage(fmt::sprintf(SuperFloTexts::SBadInfo, block->GetName()));
        return OPC_QUALITY_DEVICE_FAILURE;
    }
    return OPC_QUALITY_GOOD;
}

// Routes an answer to its block. An unusable one goes to the fail handler on every attempt, which
// is why those handlers look at FTryCounter. A sound one goes to the response handler, whose
// result becomes the quality of the block.
std::uint16_t TSuperFloDevice::ProcessBlockData(TBlock* block, std::span<const std::uint8_t> answer) {
    auto* superFlo = dynamic_cast<TSuperFlo21BBlock*>(block);
    if (!superFlo) return OPC_QUALITY_COMM_FAILURE;
    TSuperFloResponse response;
    const std::uint16_t quality = CheckPacket(superFlo, answer, response);
    if (response.Failed) {
        if (superFlo->FFailFunction) superFlo->FFailFunction(superFlo, response);
        return quality;
    }
    if (!superFlo->FResponseFunction) return quality;
    try {
        return superFlo->FResponseFunction(superFlo, response);
    } catch (const std::exception& e) {
        // A handler that broke down has not delivered: the values are unknown.
        ErrorMessage(e.what());
        ForEachTag(block, [](TTag* tag, int) { tag->SetValue(TVariant()); });
        return OPC_QUALITY_DEVICE_FAILURE;
    }
}

bool TSuperFloDevice::ProcessCheckSecondChannelData(int) {
    auto* block = dynamic_cast<TSuperFlo21BBlock*>(FCheckBlock);
    if (!FCheckTask || !block) return false;
    // Only the validity of the answer matters here, so no response handler is called and the tags
    // keep their values.
    const std::vector<std::uint8_t> answer = FCheckTask->GetRecBuff();
    TSuperFloResponse response;
    return CheckPacket(block, answer, response) == OPC_QUALITY_GOOD;
}

std::uint16_t TSuperFloDevice::ReadTimeResponse(TSuperFlo21BBlock* block, const TSuperFloResponse& r) {
    const std::uint16_t q = CheckInDataSize(block, r, SuperFloMinTime, TimeRecordEnd);
    if (q != OPC_QUALITY_GOOD) {
        // Ends a correction (last try): it would ask for the clock forever, the meter never polled again.
        TimeBlockFail(block, r);
        return q;
    }
    const TSuperFlo21BSystemTime t = TSuperFlo21BSystemTime::Decode(r.Body());
    // The time and its stamp belong together: GetDeviceCurrentTime adds the time elapsed since the
    // stamp. A stamp other than 0 also tells SelectCorrectionTimeBlock that the clock has been
    // read.
    FCurrentTime = LocalTime(t.UniversalTime);
    FCurrentTimeStamp = NowAsSignedInt64();
    FTimeZone = t.TimeZone;
    // Has to follow the stamp. The call may start the next correction step, which sets the stamp
    // to 0 to force a new read; storing it afterwards would undo that.
    UpdateTagsByTimeInfo(t);
    // Read once at start for the device clock; polled on only for tags (or while a correction's
    // end is awaited).
    if (block->GetTags().GetIsEmpty()) {
        block->SetEnable(false);
        // The largest period keeps the block out of the rotation. A correction is not affected, as
        // SelectCorrectionTimeBlock returns the block directly.
        constexpr std::uint32_t never = std::numeric_limits<std::uint32_t>::max();
        block->SetPeriod(0, never);
        block->SetPeriod(1, never);
    }
    return OPC_QUALITY_GOOD;
}

// Takes over a clock record, from a read as well as from the answer to a correction, and publishes
// it. The device's current error is the remainder of a step it has not yet worked off.
void TSuperFloDevice::UpdateTagsByTimeInfo(const TSuperFlo21BSystemTime& t) {
    if (!FReadTimeBlock) return;
    FReadTimeBlock->FCurrRTCError = t.CurrRTCError;
    // Large differences are removed in several steps. With clocks 100 s apart and a largest step
    // of 40 s the device gets 40, then 40, then 20, each one sent only after the error has
    // returned to 0.
    if (FReadTimeBlock->FWaitCorrectionEnd && FReadTimeBlock->FCurrRTCError == 0) {
        // The step is compensated: the next one, if the clocks still differ.
        FReadTimeBlock->FWaitCorrectionEnd = false;
        StartTimeCorrection();
    }
    const TDateTime time = LocalTime(t.UniversalTime);
    ForEachTag(FReadTimeBlock, [&](TTag* tag, int index) {
        switch (index) {
            case ciCurrentTime:
                tag->SetVQT(TVariant(time), OPC_QUALITY_GOOD, time);
                break;
            case ciTimeZone:
                tag->SetVQT(TVariant(t.TimeZone), OPC_QUALITY_GOOD, time);
                break;
            case ciDaylight:
                // The device sends a number; anything but 0 counts as allowed.
                tag->SetVQT(TVariant(t.Daylight != 0), OPC_QUALITY_GOOD, time);
                break;
            case ciContractTime:
                tag->SetVQT(TVariant(t.ContractTime), OPC_QUALITY_GOOD, time);
                break;
            case ciCurrRTCError:
                tag->SetVQT(TVariant(t.CurrRTCError), OPC_QUALITY_GOOD, time);
                break;
            case ciTotalRTCError:
                tag->SetVQT(TVariant(t.TotalRTCError), OPC_QUALITY_GOOD, time);
                break;
            default:
                SetUnknown(tag);
        }
        // The correction's answer comes to another block: its tags are published here.
        tag->UpdateOnChange();
    });
}

// ---- clock correction ----

TDateTime TSuperFloDevice::LocalNow() const {
    // FLocalClock, when set, replaces the system clock for corrections and for the archive time
    // preset.
    return FLocalClock ? FLocalClock() : TDateTime::Now();
}

void TSuperFloDevice::SetCorrectionStatus(const std::string& text) {
    if (FCorrStatus) FCorrStatus->SetValue(TVariant(text));
    MessageString(text);
}

void TSuperFloDevice::SetCorrectCmdFalse() {
    if (!FCorrectTimeTag) return;
    // Clears the written value together with the shown one, so that no old command is left in the
    // tag.
    FCorrectTimeTag->SetValue(TVariant(false));
    FCorrectTimeTag->SetWriteValue(TVariant(false));
}

// Runs at each polling step in the stPoll state and starts a correction on command or at the daily
// time. Nothing is started while the device is still working off an earlier step.
void TSuperFloDevice::CheckCorrectionStart() {
    if (!FReadTimeBlock || !FCorrectTimeBlock) return;
    const bool command = FCorrectTimeTag && IsTrue(FCorrectTimeTag->GetValue());
    if (FReadTimeBlock->FCurrRTCError != 0) {
        // Checked at every step: told once, not at every step.
        if (command &&
            (!FCorrStatus || FCorrStatus->GetRawValue().IsNull() ||
             FCorrStatus->GetRawValue().AsString() != SuperFloDeviceTexts::SCorrectionStillRunning))
            SetCorrectionStatus(SuperFloDeviceTexts::SCorrectionStillRunning);
        return;
    }
    // AutoCorrectionDue marks the day as used, so it stands last: a command or a switched-off
    // automatic does not use up the day.
    if (command || (FEnableCorrectTag && IsTrue(FEnableCorrectTag->GetValue()) && AutoCorrectionDue()))
        StartTimeCorrection();
}

bool TSuperFloDevice::AutoCorrectionDue() {
    // Within a minute of the set time of day, once a day: a busy channel may miss the second.
    constexpr std::int64_t window = 60;
    const TDateTime now = LocalNow();
    const TDateTimeParts parts = now.Decode();
    // Seconds since midnight, so 2:30:00 gives 9000. The settings allow parts up to 255, and a sum
    // of a day or more names no time of day and switches the automatic off.
    const std::int64_t target = FHourCorr * 3600 + FMinuteCorr * 60 + FSecondCorr;
    if (target >= 86400) return false;
    // Seconds since the set time was last passed, from 0 to 86399. With 23:59:50 set and 00:00:20
    // now, 20 - 86390 is -86370, which wraps to 30 and lies inside the window.
    const std::int64_t since =
        ((parts.Hour * 3600 + parts.Minute * 60 + parts.Second - target) % 86400 + 86400) % 86400;
    if (since >= window) return false;
    // The day the time fell on (yesterday's when the window runs past midnight).
    const TDateTime day = now.IncMilliSeconds(-since * 1000).DatePart();
    if (day == FLastAutoCorrection) return false;
    // Recorded before the correction runs, so one that fails is not repeated automatically on the
    // same day.
    FLastAutoCorrection = day;
    return true;
}

void TSuperFloDevice::StartTimeCorrection() {
    FState = TState::stCorrectTime;
    // Forces a new clock read, so the step is computed from a current value and not from one
    // extrapolated over a long time.
    FCurrentTimeStamp = 0;
    SetCorrectionStatus(SuperFloDeviceTexts::SCorrectionStart);
}

// Called at each step while a correction is under way. First it returns the clock block until an
// answer has set the stamp. Then it either enables the write block, which carries the correction
// on, or ends it with a reason in the status.
TBlock* TSuperFloDevice::SelectCorrectionTimeBlock() {
    using namespace SuperFloDeviceTexts;
    if (!FReadTimeBlock || !FCorrectTimeBlock) {
        FState = TState::stPoll;
        return nullptr;
    }
    if (FCurrentTimeStamp == 0) {
        // The read gets its full number of tries, whatever the ordinary polling has used up.
        FReadTimeBlock->FTryCounter = 0;
        FCorrectionRead = FReadTimeBlock;
        return FReadTimeBlock;
    }
    std::string text;
    bool enable = false;
    // The fresh read may show an error that was not known when the correction was started.
    if (FReadTimeBlock->FCurrRTCError != 0) {
        text = SCorrectionRunning;
    } else {
        const std::int64_t d = std::llabs(SecondsBetween(LocalNow(), GetDeviceCurrentTime()));
        // The sign does not matter here. With a smallest step of 5 s, a difference of 3 s ends the
        // correction, and a setting of 0 lets every difference through.
        enable = d >= FMinCorrectionTime;
        if (!enable) text = fmt::sprintf(SNoCorrectionNeeded, static_cast<int>(FMinCorrectionTime));
    }
    FCorrectTimeBlock->SetEnable(enable);
    // When the write is enabled, FState stays at stCorrectTime until CorrectTimeResponse or
    // TimeBlockFail sets it back.
    if (!enable) {
        FState = TState::stPoll;
        SetCorrectionStatus(text);
        SetCorrectCmdFalse();
    }
    return nullptr;
}

std::int16_t TSuperFloDevice::PrepareCorrection() {
    const std::int64_t limit = FMaxCorrectionTime;
    // Device time minus local time, held to the largest step in both directions. With a limit of
    // 60 s, a device 100 s ahead gives 60 and one 25 s behind gives -25.
    const std::int64_t c = std::clamp(SecondsBetween(GetDeviceCurrentTime(), LocalNow()), -limit, limit);
    SetCorrectionStatus(fmt::sprintf(SuperFloDeviceTexts::SCorrectionBy, static_cast<int>(c)));
    return static_cast<std::int16_t>(c);
}

std::uint16_t TSuperFloDevice::CorrectTimeResponse(TSuperFlo21BBlock* block, const TSuperFloResponse& r) {
    const std::uint16_t q = CheckInDataSize(block, r, SuperFloMinTime, TimeRecordEnd);
    // Set before the check, so polling resumes after a bad answer as well as after a good one.
    FState = TState::stPoll;
    if (q != OPC_QUALITY_GOOD) {
        SetCorrectionStatus(SuperFloDeviceTexts::SCorrectionFailed);
        SetCorrectCmdFalse();
        return q;
    }
    // The answer has the layout of a clock read, so it refreshes the device time and the clock
    // tags without another request.
    const TSuperFlo21BSystemTime t = TSuperFlo21BSystemTime::Decode(r.Body());
    FCurrentTime = LocalTime(t.UniversalTime);
    FCurrentTimeStamp = NowAsSignedInt64();
    SetCorrectCmdFalse();
    SetCorrectionStatus(SuperFloDeviceTexts::SCorrectionStarted);
    UpdateTagsByTimeInfo(t);
    if (FReadTimeBlock) {
        // Counts this answer as a clock poll, so the next read comes a period later and not at
        // once.
        FReadTimeBlock->WriteLastPollTime(NowAsSignedInt64());
        // Depends on the error that UpdateTagsByTimeInfo has just stored, so it must come after
        // it. If the device reports 0 already, there is nothing to wait for.
        FReadTimeBlock->FWaitCorrectionEnd = FReadTimeBlock->FCurrRTCError != 0;
    }
    return OPC_QUALITY_GOOD;
}

void TSuperFloDevice::TimeBlockFail(TSuperFlo21BBlock* block, const TSuperFloResponse&) {
    // Outside a correction a failed clock read needs nothing here, and within one only the last
    // try ends it.
    if (block->FTryCounter < FTryCount || FState != TState::stCorrectTime) return;
    FState = TState::stPoll;
    SetCorrectionStatus(SuperFloDeviceTexts::SCorrectionFailed);
    SetCorrectCmdFalse();
}

std::uint16_t TSuperFloDevice::FlowResponse(TSuperFlo21BBlock* block, const TSuperFloResponse& r) {
    const std::uint16_t q = CheckInDataSize(block, r, SuperFloMinFlow, FlowRecordEnd);
    if (q != OPC_QUALITY_GOOD) return q;
    const auto body = r.Body();
    // The tags carry the time of the device's record, not the time at which the answer arrived.
    const TDateTime time = LocalTime(SuperFloLongWord(body, SuperFloFlowTimeAt));
    ForEachTag(block, [&](TTag* tag, int index) {
        if (index < 0 || index >= static_cast<int>(SuperFloFlowValueCount)) return SetUnknown(tag);
        tag->SetVQT(
            TVariant(SuperFloDouble(body, SuperFloFlowValuesAt + 8 * static_cast<std::size_t>(index))),
            OPC_QUALITY_GOOD, time);
    });
    return OPC_QUALITY_GOOD;
}

std::uint16_t TSuperFloDevice::PipeResponse(TSuperFlo21BBlock* block, const TSuperFloResponse& r) {
    const std::uint16_t q = CheckInDataSize(block, r, SuperFloMinPipe, PipeRecordEnd);
    if (q != OPC_QUALITY_GOOD) return q;
    const auto body = r.Body();
    const auto name = body.subspan(SuperFloPipeNameAt, SuperFloRunNameSize);
    // The name field has a fixed size. The text ends at the first zero byte, or at the end of the
    // field if there is none.
    const std::string runName(name.begin(), std::find(name.begin(), name.end(), 0));
    ForEachTag(block, [&](TTag* tag, int index) {
        switch (index) {
            case 0:
                tag->SetValue(TVariant(AnsiToUtf8(runName)));
                break;
            case 1:
                tag->SetValue(TVariant(SuperFloWord(body, SuperFloPipeFluidAt)));
                break;
            case 2:
                tag->SetValue(TVariant(SuperFloWord(body, SuperFloPipeRunTypeAt)));
                break;
            default:
                SetUnknown(tag);
        }
    });
    return OPC_QUALITY_GOOD;
}

std::uint16_t TSuperFloDevice::OrificeResponse(TSuperFlo21BBlock* block, const TSuperFloResponse& r) {
    const std::uint16_t q = CheckInDataSize(block, r, SuperFloMinOrifice, OrificeRecordEnd);
    if (q != OPC_QUALITY_GOOD) return q;
    const auto body = r.Body();
    const TDateTime time = LocalTime(SuperFloLongWord(body, SuperFloOrificeTimeAt));
    ForEachTag(block, [&](TTag* tag, int index) {
        // The floats take 4 bytes each. The index directly after the last of them is the tap type,
        // which is read as an integer.
        if (index >= 0 && index < static_cast<int>(SuperFloOrificeValueCount))
            tag->SetVQT(
                TVariant(SuperFloSingle(body, SuperFloOrificeValuesAt + 4 * static_cast<std::size_t>(index))),
                OPC_QUALITY_GOOD, time);
        else if (index == static_cast<int>(SuperFloOrificeValueCount))
            tag->SetVQT(TVariant(SuperFloLongWord(body, SuperFloOrificeTapAt)), OPC_QUALITY_GOOD, time);
        else
            SetUnknown(tag);
    });
    return OPC_QUALITY_GOOD;
}

std::uint16_t TSuperFloDevice::GasReadResponse(TSuperFlo21BBlock* block, const TSuperFloResponse& r) {
    const std::uint16_t q = CheckInDataSize(block, r, SuperFloMinGas, GasRecordEnd);
    if (q != OPC_QUALITY_GOOD) return q;
    const auto body = r.Body();
    const TDateTime time = LocalTime(SuperFloLongWord(body, SuperFloGasTimeAt));
    float values[SuperFloGasValueCount];
    for (std::size_t i = 0; i < SuperFloGasValueCount; ++i)
        values[i] = SuperFloSingle(body, SuperFloGasValuesAt + 4 * i);
    // Keeps the values as the base for the next write; see TWriteGasSettBlock::Payload.
    if (auto* gas = dynamic_cast<TGasSettBlock*>(block)) {
        gas->FDensity = values[0];
        gas->FCaloricity = values[1];
        gas->FN2 = values[2];
        gas->FCO2 = values[3];
        // Held at 1 or more, so a read cannot leave a stamp of 0.
        gas->FTimeStamp = std::max<std::int64_t>(NowAsSignedInt64(), 1);
    }
    ForEachTag(block, [&](TTag* tag, int index) {
        if (index < 0 || index >= static_cast<int>(SuperFloGasValueCount)) return SetUnknown(tag);
        tag->SetVQT(TVariant(static_cast<double>(values[index])), OPC_QUALITY_GOOD, time);
    });
    return OPC_QUALITY_GOOD;
}

std::uint16_t TSuperFloDevice::GasWriteResponse(TSuperFlo21BBlock* block, const TSuperFloResponse& r) {
    const std::uint16_t q = CheckInDataSize(block, r, SuperFloMinGas, GasRecordEnd);
    if (q != OPC_QUALITY_GOOD) return q;
    auto* write = dynamic_cast<TWriteGasSettBlock*>(block);
    // The written values are done with once the device has accepted them. They are cleared on the
    // read block's tags if there is one, otherwise on the block's own.
    ClearWriteValues(write && write->FReadBlock ? static_cast<TBlock*>(write->FReadBlock) : block);
    return OPC_QUALITY_GOOD;
}

void TSuperFloDevice::GasWriteFail(TSuperFlo21BBlock* block, const TSuperFloResponse& r) {
    // The written values must survive until the last try, because each new request is built from
    // them.
    if (block->FTryCounter < FTryCount) return;
    auto* write = dynamic_cast<TWriteGasSettBlock*>(block);
    std::string text =
        fmt::sprintf(SuperFloDeviceTexts::SGasWriteFailed, write ? static_cast<unsigned>(write->FRun) : 0u);
    // Separates a silent device from one whose answer could not be used.
    if (r.Data.empty()) text += SuperFloDeviceTexts::SNoAnswerSuffix;
    MessageString(text);
    ClearWriteValues(write && write->FReadBlock ? static_cast<TBlock*>(write->FReadBlock) : block);
}

void RegisterSuperFlo() {
    // Has to run before a device of this type can be created through the registry.
    RegisterDeviceCreator(dtSuperFlo21B, [] { return std::make_unique<TSuperFloDevice>(); });
}

}  // namespace orvik
