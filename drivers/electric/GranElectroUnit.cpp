/*
 * Reads an electricity meter over a request/answer exchange and corrects its clock, for a
 * one-phase and a three-phase model that differ in their tables of current values. A device first
 * walks a start sequence (version, then the pulse and weight factors, then KU and KI), because the
 * energy figures are scaled with those factors. FCurrentStep holds the position and moves on when
 * a step is answered well; ordinary polling starts after the last one. Blocks build their request
 * when it is sent, and the answer goes through CheckPacket to the function stored in the block,
 * which fills the tags. Clock changes use two write blocks that stay disabled until
 * IsNeedCorrection or an accepted password enables them.
 */
#include "drivers/electric/GranElectroUnit.h"

#include <algorithm>
#include <limits>

#include <fmt/printf.h>

#include "core/Config.h"
#include "core/SettingsUnit.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/Logs.h"
#include "foundation/OPCQuality.h"

namespace orvik {

namespace {
// A line-voltage tag: the meter cannot be asked for it (bad, configuration error).

namespace Catalogue {
constexpr const char* Constants = "Константы";
constexpr const char* Current = "Мгновенные значения";
constexpr const char* DateTime = "Дата и время";
constexpr const char* EnergyEPlus = "E+_%u";
constexpr const char* EnergyEMinus = "E-_%u";
constexpr const char* EnergyRPlus = "R+_%u";
constexpr const char* EnergyRMinus = "R-_%u";
constexpr const char* EnergyEPlusDesc = "Активная энергия прямая, тариф %u";
constexpr const char* EnergyEMinusDesc = "Активная энергия обратная, тариф %u";
constexpr const char* EnergyRPlusDesc = "Реактивная энергия прямая, тариф %u";
constexpr const char* EnergyRMinusDesc = "Реактивная энергия обратная, тариф %u";

// One energy group of the catalogue, expanded into a request per tariff. Several groups share a
// Code and differ by Offset: 0x02 with 0 is the current day, 0x02 with 255 the previous one.
struct TGranElectroEnergyGroup {
    const char* Name;
    std::uint8_t Code, Offset;
};
constexpr TGranElectroEnergyGroup GranElectroEnergyGroups[] = {
    {"Энергия от момента запуска", 0x01, 0},
    {"Энергия за текущие сутки", 0x02, 0},
    {"Энергия за предыдущие сутки", 0x02, 255},
    {"Энергия на начало текущих суток", 0x2A, 0},
    {"Энергия на начало предыдущих суток", 0x2A, 255},
    {"Энергия за текущий месяц", 0x03, 0},
    {"Энергия за предыдущий месяц", 0x03, 255},
    {"Энергия на начало текущего месяца", 0x2B, 0},
    {"Энергия на начало предыдущего месяца", 0x2B, 255},
    {"Энергия за текущий год", 0x04, 0},
    {"Энергия за предыдущий год", 0x04, 255},
    {"Энергия на начало текущего года", 0x2C, 0},
    {"Энергия на начало предыдущего года", 0x2C, 255},
};

// Index has two uses: TGran301 takes it as the byte position of the value inside a shared answer,
// TGran101 as the request code, since there each value has its own request.
struct TGranRow {
    const char* Name;
    const char* Description;  // null: the name
    int Index;
};
// One request whose answer of exactly Size bytes carries all of its Rows. MinVersion is the lowest
// firmware version that has the request; 0 means no limit.
struct TMixedBlock {
    std::uint8_t Code;
    std::size_t Size;
    double MinVersion;
    std::vector<TGranRow> Rows;
};
}  // namespace Catalogue

// A null tag, an empty value and a value that does not convert all give the fallback, so a caller
// using the default cannot tell them from a real 0.
std::int64_t TagNumber(TTag* tag, std::int64_t fallback = 0) {
    if (!tag) return fallback;
    try {
        const TVariant v = tag->GetValue();
        return v.IsNull() || v.IsEmpty() ? fallback : v.AsInt64();
    } catch (const std::exception&) {
        return fallback;
    }
}

// The write value a client left, or the tag's value when none.
TVariant WrittenOr(TTag* tag) {
    const TVariant written = tag->GetWriteValue();
    return written.IsNull() || written.IsEmpty() ? tag->GetValue() : written;
}

// Unlike TagNumber, keeps an unreadable value apart from 0. The range checks need this: 0 is a
// valid second, while text that is no number must be refused.
std::optional<std::int64_t> NumberOf(const TVariant& value) {
    try {
        if (value.IsNull() || value.IsEmpty()) return std::nullopt;
        return value.AsInt64();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Value and write value, with the change event.
void SetSystemValue(TTag* tag, const TVariant& value) {
    if (!tag) return;
    tag->SetValue(value);
    tag->UpdateEventProc(value);
}

// Gives -1 for a tag that is not bound to a parameter. Decoders that test the index for a range
// treat such a tag as having no place in the answer.
int ParamIndex(TTag* tag) {
    const auto* paramTag = dynamic_cast<const DeviceWithParams::TParamTag*>(tag);
    return paramTag && paramTag->FParam ? paramTag->FParam->FIndex : -1;
}

// Marks a single tag as having no usable value. The callers still return good quality for the
// block, because the rest of the answer was decoded.
void SetNull(TTag* tag) {
    tag->SetValue(TVariant::Null());
    tag->SetQuality(OPC_QUALITY_UNCERTAIN);
}

// Calls f for every tag of the block and skips empty slots, so f may use its pointer without a
// check.
template <typename F>
void ForEachTag(TBlock* block, F&& f) {
    const TTagsList& tags = block->GetTags();
    for (std::size_t i = 0; i < tags.GetCount(); ++i)
        if (TTag* tag = tags.GetItem(static_cast<long>(i))) f(tag);
}
}  // namespace

// ---- blocks ----

TGranBlock::TGranBlock(std::uint8_t command, std::uint8_t code, TCommandFunction function,
                       std::uint8_t offset, std::uint8_t tariff, std::uint8_t correction)
    : FCommand(command),
      FCode(code),
      FOffset(offset),
      FTariff(tariff),
      FCorrection(correction),
      FCmdFunction(std::move(function)),
      FFailFunction([](TGranBlock*, TResponse&) {}) {}

// The fields are read at the moment of sending, not when the block is created. That is what lets
// TGran301 switch FCode after the version is known and have the next KU and KI requests use the
// new code.
std::vector<std::uint8_t> TGranBlock::MakeRequest(TGranElectro& device) {
    const auto request = MakeGranRequest(device.FID, FCommand, FCode, FOffset, FTariff, FCorrection);
    return {request.begin(), request.end()};
}

// FMandatory has two effects in the device: EnableBlockConditions accepts the block even where the
// base conditions refuse it, and ProcessIncomingDataFinally puts it in the failed state after its
// last try.
TMandatoryGranBlock::TMandatoryGranBlock(std::uint8_t command, std::uint8_t code, TCommandFunction function)
    : TGranBlock(command, code, std::move(function)) {
    FMandatory = true;
}

// The base decides first; a block without tags is then set to be polled once, whatever the base
// chose.
void TMandatoryGranBlock::CheckPollOnce() {
    TGranBlock::CheckPollOnce();
    // Read for the start sequence only.
    if (FTags.GetIsEmpty()) FPollOnce = true;
}

GranElectroUnit::TCorrectTimeBlock::TCorrectTimeBlock(TCommandFunction function)
    : TGranBlock(GranCmdWriteTime, GranCodeDateTime, std::move(function)) {}

// The frame depends on the correction mode current at the time of sending. An empty result means
// there is nothing to send, and PrepareWriteTask answers it by disabling the block.
std::vector<std::uint8_t> GranElectroUnit::TCorrectTimeBlock::MakeRequest(TGranElectro& device) {
    TGranClock clock;
    switch (device.GetCorrectionMode()) {
        case TGranElectro::cmdCorrect: {
            // The computer's clock is read as the frame is built, so a frame built again for
            // another try carries the newer time.
            const TDateTimeParts now = TDateTime::Now().Decode();
            clock = {static_cast<unsigned>(now.Second), static_cast<unsigned>(now.Minute),
                     static_cast<unsigned>(now.Hour),   static_cast<unsigned>(now.Day),
                     static_cast<unsigned>(now.Month),  static_cast<unsigned>(now.Year)};
            return MakeGranTimeRequest(device.FID, TGranTimeAction::Correct, clock);
        }
        case TGranElectro::cmSynch:
            // The clock is passed with its initial contents here: no time is worked out for this
            // action.
            return MakeGranTimeRequest(device.FID, TGranTimeAction::Synchronise, clock);
        case TGranElectro::cmSet:
            // GetSetTime fails when the entered parts form no date or the shifted year is out of
            // range; no frame is made then.
            if (!device.GetSetTime(clock)) return {};
            return MakeGranTimeRequest(device.FID, TGranTimeAction::Set, clock);
        default:
            return {};
    }
}

GranElectroUnit::TPasswordBlock::TPasswordBlock(TCommandFunction function)
    : TGranBlock(GranCmdPassword, 0, std::move(function)) {}

std::vector<std::uint8_t> GranElectroUnit::TPasswordBlock::MakeRequest(TGranElectro& device) {
    // Takes the password the device holds at the time of sending, either its own saved one or the
    // installation's default.
    const auto request = MakeGranPasswordRequest(device.FID, device.FPassword);
    return {request.begin(), request.end()};
}

// ---- set-up and settings ----

void TGranElectro::SpecificInit() {
    TParamsDevice::SpecificInit();
    FID = 1;
    // Defaults for a new device. LoadSettings can replace the address, the correction time and the
    // password afterwards.
    FPermissions =
        ENABLE_EDIT_DEVICE | ENABLE_ADD_TAGSGROUP | ENABLE_POLL_SWITCH | CHANGE_TAGS_GROUP_SETTINGS;
    FFloatKiKu = false;
    FWasCorrection = false;
    FHourCorr = FMinCorr = FSecondCorr = 0;
    FCorrCmdMode = cmNone;
    FPassword = AppSettings().GetGranPassword();
}

void TGranElectro::MakeSystemTags() {
    TParamsDevice::MakeSystemTags();
    MakeIDTag(varByte);
    using namespace GranElectroTexts;
    auto group = std::make_unique<TGroup>(true);
    group->SetName(CorrectionGroup);
    group->SetParent(FSystemGroup);
    // The plain pointer is taken before the move, because FSystemGroups owns the group from then
    // on. The tags below need it as their parent.
    FCorrectionGroup = group.get();
    FSystemGroups.Add(std::move(group));
    const auto make = [&](const char* name, const char* description, TVarType type) {
        // The initial value has the same width as the tag's type. The year needs the 16-bit form,
        // since a year such as 2024 does not fit in a byte.
        const TVariant initial = type == varWord ? TVariant(static_cast<std::uint16_t>(0))
                                                 : TVariant(static_cast<std::uint8_t>(0));
        return CreateSystemTag(name, description, &FSystemTags, FCorrectionGroup, TTagAccessType::atFull,
                               initial, type);
    };
    FCorrSecond = make(SecondTag, SecondDesc, varByte);
    FCorrMin = make(MinuteTag, MinuteDesc, varByte);
    FCorrHour = make(HourTag, HourDesc, varByte);
    FCorrDay = make(DayTag, DayDesc, varByte);
    FCorrMonth = make(MonthTag, MonthDesc, varByte);
    FCorrYear = make(YearTag, YearDesc, varWord);
    FCorrCmd = make(CorrectCmdTag, CorrectCmdDesc, varByte);
    // Clients can read the status but not write it; the text comes from the correction code
    // through SetCorrectionStatus.
    FCorrStatus = CreateSystemTag(StatusTag, StatusDesc, &FSystemTags, FCorrectionGroup,
                                  TTagAccessType::atRead, TVariant(std::string()), varOleStr);
    FAutoCorrectTimeModeTag = make(AutoCorrectTag, AutoCorrectDesc, varByte);
}

void TGranElectro::InitSystemTagsState() {
    TParamsDevice::InitSystemTagsState();
    // Copies loaded settings into the tags. For the automatic mode this matters beyond display:
    // IsNeedCorrection reads the mode from the tag, not from the field.
    if (FIDTag) FIDTag->InitValues(TVariant(FID));
    if (FAutoCorrectTimeModeTag)
        FAutoCorrectTimeModeTag->InitValues(TVariant(static_cast<std::uint8_t>(FAutoCorrectTimeMode)));
}

void TGranElectro::InitVariablesOnStart() {
    TParamsDevice::InitVariablesOnStart();
    // Every start begins with the version again, and the ratios count as non-float until a version
    // answer says otherwise. A zero FCorrectionStamp lets the first correction check run at once
    // instead of waiting a second.
    FCurrentStep = stVers;
    FFloatKiKu = false;
    FCorrectionStamp = 0;
}

void TGranElectro::InitBlocksOnStart() {
    TParamsDevice::InitBlocksOnStart();
    // The fail function of the write blocks counts against the device's tries.
    for (TBlock* block : FWriteBlocks) {
        block->FTryDelay = FTryDelay;
        block->FTryCount = FTryCount;
    }
}

const TSettingsTable<TDevice>& TGranElectro::Settings() {
    using R = TSettingRows<TDevice, TGranElectro>;
    // Built once on the first call and shared by all devices of this class; it extends the base
    // table. The numeric rows are clamped to one byte, so an id of 300 is held to 255.
    static const R::TTable table =
        R::Table(&TParamsDevice::Settings(),
                 {
                     R::Int("id", R::Field<&TGranElectro::FID>(), 1).Clamped(0, 0xFF),
                     // Setting the clock (cmSet) is a client's command, never a stored mode.
                     R::Enum("autocorrmode", R::Field<&TGranElectro::FAutoCorrectTimeMode>(), cmNone,
                             {cmNone, cmdCorrect, cmSynch}),
                     R::Int("hourcorr", R::Field<&TGranElectro::FHourCorr>(), 0).Clamped(0, 0xFF),
                     R::Int("mincorr", R::Field<&TGranElectro::FMinCorr>(), 0).Clamped(0, 0xFF),
                     R::Int("seccorr", R::Field<&TGranElectro::FSecondCorr>(), 0).Clamped(0, 0xFF),
                     R::Secret("psw", R::Field<&TGranElectro::FPassword>()),
                 });
    return table;
}

void TGranElectro::SaveSettings(INode& writer) {
    TParamsDevice::SaveSettings(writer);
    Settings().Save(this, writer);
}

void TGranElectro::LoadSettings(const TXmlNode& node) {
    TParamsDevice::LoadSettings(node);
    Settings().Load(this, node);
    // A device saved without a password talks with the installation's one.
    if (FPassword.empty()) FPassword = AppSettings().GetGranPassword();
}

// ---- polling ----

bool TGranElectro::EnableBlockConditions(TBlock* block) {
    // The start sequence cannot advance past a block that is not read, so its blocks are let
    // through even when the base conditions refuse them, for example when a user has none of their
    // tags.
    const auto* gran = dynamic_cast<const TGranBlock*>(block);
    return TParamsDevice::EnableBlockConditions(block) || (gran && gran->FMandatory);
}

TBlock* TGranElectro::GetCheckSecondChannelBlock() {
    // The version request doubles as the probe of the second channel.
    return FVersionBlock;
}

bool TGranElectro::ProcessCheckSecondChannelData(int) {
    if (!FCheckTask || !FVersionBlock) return false;
    // The answer is only checked, not decoded: FVersion and FCurrentStep stay as they are, so a
    // probe does not disturb the start sequence. The result is whether the packet had good
    // quality.
    const std::vector<std::uint8_t> answer = FCheckTask->GetRecBuff();
    TResponse response;
    std::uint16_t quality = OPC_QUALITY_COMM_FAILURE;
    CheckPacket(FVersionBlock, answer, response, quality);
    return quality == OPC_QUALITY_GOOD;
}

void TGranElectro::ClearOnChannelsDisconnect() {
    TParamsDevice::ClearOnChannelsDisconnect();
    // After a disconnect the version and factors are read anew, because another meter or firmware
    // may answer next.
    FCurrentStep = stVers;
    FFloatKiKu = false;
    // The command tag is cleared together with the mode. IsNeedCorrection derives the mode from
    // this tag, so clearing the mode alone would bring the old command back after the reconnect.
    SetSystemValue(FCorrCmd, TVariant(static_cast<std::uint8_t>(0)));
    FCorrCmdMode = cmNone;
    SetSystemValue(FCorrStatus, TVariant(std::string()));
    FCorrectionStamp = 0;
}

// An empty or unreadable connection tag also counts as 0 here and restarts the sequence.
void TGranElectro::UpdateTags(TBlock* block) {
    // A lost meter is asked for its version and factors again before anything else.
    if (FConnectedTag && TagNumber(FConnectedTag) == 0) FCurrentStep = stVers;
    TParamsDevice::UpdateTags(block);
}

TBlock* TGranElectro::SelectReadBlock() {
    // Picks the next block to read; null means no read in this pass. While the start sequence
    // runs, its current step is the sole candidate, so neither ordinary reads nor a clock
    // correction begin before KI has been read.
    TGranBlock* step = nullptr;
    switch (FCurrentStep) {
        case stVers:
            step = FVersionBlock;
            break;
        case stKpr:
            step = FKprBlock;
            break;
        case stKu:
            step = FKuBlock;
            break;
        case stKi:
            step = FKiBlock;
            break;
        case stOther:
            break;
    }
    if (step) {
        // A failed step is held back for its try delay, counted in milliseconds from the last
        // poll. With a delay of 5000, a pass 2000 ms after that poll returns null and one at 5000
        // ms asks again.
        if (step->FFail &&
            NowAsSignedInt64() - step->ReadLastPollTime() < static_cast<std::int64_t>(step->FTryDelay))
            return nullptr;
        // Gives the step a full set of tries; a counter left at its limit would make the first
        // failure look like the last one.
        step->FTryCounter = 0;
        return step;
    }
    // When a correction has just been enabled, no read is offered in this pass, so the write block
    // goes ahead of the ordinary poll.
    if (IsNeedCorrection()) return nullptr;
    return TParamsDevice::SelectReadBlock();
}

// Builds and queues the request of a read block. The task carries the block in its data, which
// links the answer to it, and the receive buffer is emptied so that an earlier answer cannot be
// taken for the new one.
void TGranElectro::PrepareReadTask(TChannelTask* task, TBlock* block, int channelIndex, int repeat) {
    auto* gran = dynamic_cast<TGranBlock*>(block);
    if (!gran || !task) return;
    const std::vector<std::uint8_t> request = gran->MakeRequest(*this);
    task->SetSendBuff(request);
    task->SetData(block);
    task->SetWriteable(false);
    task->SetRecBuff({});
    if (!QueueTask(task, channelIndex)) {
        task->SetData(nullptr);  // no channel on the slot: nothing is in flight
        return;
    }
    // The read stage counted the first send of its own request.
    if (task != FTask.get() || repeat != 0) IncCounter(FSentTag);
}

// Queues a write block, or switches it off when it has nothing to send. The sent counter grows
// only after the task has really been queued.
void TGranElectro::PrepareWriteTask(TChannelTask* task, TBlock* block, int channelIndex) {
    auto* gran = dynamic_cast<TGranBlock*>(block);
    if (!gran || !task) return;
    if (gran == FWriteTimeBlock) {
        // Nothing to send: the block was left enabled without a command, or the date of the set
        // command was changed into no date after it was taken.
        TGranClock clock;
        if (FCorrCmdMode == cmNone || (FCorrCmdMode == cmSet && !GetSetTime(clock))) {
            // The status shows the parts as they stand in the tags, in the order day, month, year,
            // hour, minute, second, so the user sees which entry spoiled the date.
            if (FCorrCmdMode == cmSet) {
                const auto parts = std::array<TSystemTag*, 6>{FCorrDay,  FCorrMonth, FCorrYear,
                                                              FCorrHour, FCorrMin,   FCorrSecond};
                std::array<unsigned, 6> v{};
                for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<unsigned>(TagNumber(parts[i]));
                SetCorrectionStatus(
                    fmt::sprintf(GranElectroTexts::BadSetDate, v[0], v[1], v[2], v[3], v[4], v[5]));
            }
            // Disabling the block matters as much as ending the command: IsNeedCorrection takes an
            // enabled write block as a correction in progress and would start no further one.
            gran->SetEnable(false);
            EndCorrection();
            return;
        }
    }
    const std::vector<std::uint8_t> request = gran->MakeRequest(*this);
    // The date is worked out a second time inside MakeRequest, at a slightly later moment, so it
    // can still come back empty after the check above. The block is switched off so that it is not
    // offered again.
    if (request.empty()) {
        gran->SetEnable(false);
        return;
    }
    task->SetSendBuff(request);
    task->SetData(block);
    task->SetWriteable(true);
    task->SetRecBuff({});
    if (!QueueTask(task, channelIndex)) {
        task->SetData(nullptr);
        return;
    }
    IncCounter(FSentTag);
}

// ---- answers ----

void TGranElectro::CheckPacket(TGranBlock* block, std::span<const std::uint8_t> packet, TResponse& response,
                               std::uint16_t& quality) {
    // The expected address comes from the ID tag, with FID as the fallback, cut to its low byte.
    // Command and code must match the block that asked.
    const auto id = static_cast<std::uint8_t>(GetIDTagNumber().value_or(FID) & 0xFF);
    response = CheckGranAnswer(packet, id, block->FCommand, block->FCode);
    // An answer that makes a repeat pointless uses up the tries at once. ProcessWriteFail and
    // ProcessIncomingDataFinally then see this failure as the last one.
    if (response.NoRepeat) block->FTryCounter = FTryCount;
    if (!response.Message.empty()) MessageString(response.Message);
    quality = response.Quality;
}

// Guards the decoders, which index into the data and rely on its length. The size must match
// exactly: an energy block expects 16 bytes, so 12 or 20 gives a device failure and an error
// message with the block's name.
std::uint16_t TGranElectro::CheckInDataSize(TGranBlock* block, const TResponse& response, std::size_t size) {
    // An error answer carries no data to measure: its own message has been given.
    if (response.Failed || response.Quality != OPC_QUALITY_GOOD) return response.Quality;
    if (response.Data.size() == size) return OPC_QUALITY_GOOD;
    ErrorMessage(fmt::sprintf(GranElectroTexts::BadDataSize, block->GetName()));
    return OPC_QUALITY_DEVICE_FAILURE;
}

// Checks the packet, then hands it to one of the block's two functions. A failed exchange goes to
// FFailFunction; the rest goes to FCmdFunction, including answers with a non-zero status, which
// the write handlers look at themselves.
std::uint16_t TGranElectro::ProcessBlockData(TBlock* block, std::span<const std::uint8_t> answer) {
    auto* gran = dynamic_cast<TGranBlock*>(block);
    if (!gran) return OPC_QUALITY_COMM_FAILURE;
    TResponse response;
    std::uint16_t quality = OPC_QUALITY_COMM_FAILURE;
    CheckPacket(gran, answer, response, quality);
    if (response.Failed) {
        if (gran->FFailFunction) gran->FFailFunction(gran, response);
        return quality;
    }
    try {
        return gran->FCmdFunction ? gran->FCmdFunction(gran, response) : quality;
    } catch (const std::exception&) {
        // The exchange itself succeeded, so an exception while decoding empties the tags but still
        // reports good quality for the block.
        block->SetNullToAllTags();
        return OPC_QUALITY_GOOD;
    }
}

void TGranElectro::ProcessIncomingDataFinally(TBlock* block, std::uint16_t quality) {
    // Read before the base call, which may change the try counter.
    const bool lastTry = block && block->FTryCounter >= FTryCount;
    TParamsDevice::ProcessIncomingDataFinally(block, quality);
    // A block of the start sequence that failed waits its try delay before it is asked again,
    // whatever the failure: the sequence reads nothing else meanwhile.
    const auto* gran = dynamic_cast<const TGranBlock*>(block);
    if (lastTry && gran && gran->FMandatory && !block->FFail) block->SetFailedState(quality);
}

// Gives every tag of the block the same value, for answers that hold a single item.
void TGranElectro::SetBlockValue(TBlock* block, const TVariant& value) {
    ForEachTag(block, [&](TTag* tag) { tag->SetValue(value); });
}

// ---- the start sequence ----

std::uint16_t TGranElectro::ProcessVersionData(TGranBlock* block, TResponse& response) {
    // Each handler of the start sequence leaves FCurrentStep alone on a bad answer, so the same
    // step is asked again. It moves on only after its result has been stored.
    const std::uint16_t quality = CheckInDataSize(block, response, 4);
    if (quality != OPC_QUALITY_GOOD) return quality;
    const auto [text, version] = DecodeGranVersion(response.Data);
    FVersion = version;
    SetBlockValue(block, TVariant(text));
    FCurrentStep = stKpr;
    return OPC_QUALITY_GOOD;
}

std::uint16_t TGranElectro::ProcessKprData(TGranBlock* block, TResponse& response) {
    const std::uint16_t quality = CheckInDataSize(block, response, 8);
    if (quality != OPC_QUALITY_GOOD) return quality;
    const TGranKpr kpr = DecodeGranKpr(response.Data);
    FKe = kpr.Ke;
    // One answer feeds two parameters, told apart by the tag's type and not by its index: a word
    // gets Ke, a long word gets Kpr. A tag of another type has no counterpart in the answer and
    // becomes Null.
    ForEachTag(block, [&](TTag* tag) {
        if (tag->GetVarType() == varWord)
            tag->SetValue(TVariant(kpr.Ke));
        else if (tag->GetVarType() == varLongWord)
            tag->SetValue(TVariant(kpr.Kpr));
        else
            SetNull(tag);
    });
    FCurrentStep = stKu;
    return OPC_QUALITY_GOOD;
}

std::uint16_t TGranElectro::ProcessKuData(TGranBlock* block, TResponse& response) {
    const std::uint16_t quality = CheckInDataSize(block, response, 4);
    if (quality != OPC_QUALITY_GOOD) return quality;
    // The four bytes are read as a float or not according to FFloatKiKu, which the version step
    // has settled before. The same flag selects the request code, so the code and the decoding
    // must change together.
    FKU = DecodeGranRatio(response.Data, FFloatKiKu);
    SetBlockValue(block, TVariant(FKU));
    FCurrentStep = stKi;
    return OPC_QUALITY_GOOD;
}

std::uint16_t TGranElectro::ProcessKiData(TGranBlock* block, TResponse& response) {
    const std::uint16_t quality = CheckInDataSize(block, response, 4);
    if (quality != OPC_QUALITY_GOOD) return quality;
    FKI = DecodeGranRatio(response.Data, FFloatKiKu);
    SetBlockValue(block, TVariant(FKI));
    // Ends the start sequence. FKe, FKU and FKI are all known by now, so the energy blocks polled
    // from here on are scaled with the meter's own factors.
    FCurrentStep = stOther;
    return OPC_QUALITY_GOOD;
}

// ---- time correction ----

bool TGranElectro::GetSetTime(TGranClock& clock) {
    // Turns the entered parts into the time to send. On failure it returns false and leaves the
    // clock argument untouched.
    TDateTime time;
    if (!TDateTime::TryEncode(static_cast<int>(TagNumber(FCorrYear)), static_cast<int>(TagNumber(FCorrMonth)),
                              static_cast<int>(TagNumber(FCorrDay)), static_cast<int>(TagNumber(FCorrHour)),
                              static_cast<int>(TagNumber(FCorrMin)), static_cast<int>(TagNumber(FCorrSecond)),
                              0, time))
        return false;
    // The meter gets the date as it is by now: the whole seconds since the command was taken.
    const std::int64_t passed = std::max<std::int64_t>(0, NowAsSignedInt64() - FCorrectionCmdStamp) / 1000;
    try {
        // The shift goes through a real date, so it carries over. A command taken at 10000 ms and
        // sent at 12700 ms gives 2 whole seconds, and an entered 23:59:59 becomes 00:00:01 of the
        // next day.
        const TDateTimeParts p = time.IncMilliSeconds(passed * 1000).Decode();
        // Tested after the shift, because the shift can change the year. The year tag itself
        // accepts values up to 65535, so the upper limit has to be enforced here.
        if (p.Year < 2000 || p.Year > 2255) return false;
        clock = {static_cast<unsigned>(p.Second), static_cast<unsigned>(p.Minute),
                 static_cast<unsigned>(p.Hour),   static_cast<unsigned>(p.Day),
                 static_cast<unsigned>(p.Month),  static_cast<unsigned>(p.Year)};
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// The text goes both to the status tag for clients and to the message log.
void TGranElectro::SetCorrectionStatus(const std::string& text) {
    SetSystemValue(FCorrStatus, TVariant(text));
    MessageString(text);
}

void TGranElectro::EndCorrection() {
    // Mode and command tag are cleared together; with the tag left set, the next check would start
    // the same command again.
    FCorrCmdMode = cmNone;
    SetSystemValue(FCorrCmd, TVariant(static_cast<std::uint8_t>(0)));
}

void TGranElectro::ProcessSystemTag(TTag* tag) {
    struct TRange {
        TSystemTag* Tag;
        std::int64_t Low, High;
    };
    // Each part is checked on its own, since the parts are written one after another. 31 February
    // passes here and is refused when the set command is given.
    const TRange ranges[] = {{FCorrSecond, 0, 59}, {FCorrMin, 0, 59},   {FCorrHour, 0, 23},
                             {FCorrDay, 1, 31},    {FCorrMonth, 1, 12}, {FCorrYear, 2000, 0xFFFF}};
    for (const TRange& range : ranges) {
        // The null test is needed because a tag that was not created would otherwise match a null
        // argument.
        if (tag != range.Tag || !tag) continue;
        const TVariant written = WrittenOr(tag);
        const auto n = NumberOf(written);
        if (n && *n >= range.Low && *n <= range.High) {
            SetSystemValue(tag, written);
        } else {
            tag->UpdateEventProc(tag->GetValue());  // refused: the write value goes back to the value
        }
        return;
    }
    if (tag && tag == FCorrCmd) {
        ProcessCorrectCmdTag(tag);
    } else if (tag && tag == FAutoCorrectTimeModeTag) {
        const auto n = NumberOf(WrittenOr(tag)).value_or(0);
        // Accepts the two automatic modes and turns everything else, the set command included,
        // into 0. The settings table allows the same choice.
        SetSystemValue(tag, TVariant(static_cast<std::uint8_t>(n == cmdCorrect || n == cmSynch ? n : 0)));
    } else {
        TParamsDevice::ProcessSystemTag(tag);
    }
}

void TGranElectro::ProcessCorrectCmdTag(TTag* tag) {
    // Validates a client's command and stores it in the tag; nothing is sent from here.
    // IsNeedCorrection finds the command there on a later pass. An unreadable value counts as 0.
    std::int64_t n = NumberOf(WrittenOr(tag)).value_or(0);
    if (n <= 0 || n >= 4) {
        // The set command is examined only when no command is pending. Writing it again while one
        // is under way keeps the first time stamp, so the seconds already passed still count.
        n = 0;
    } else if (n == cmSet && TagNumber(tag) == 0) {
        const std::array<unsigned, 6> v{
            static_cast<unsigned>(TagNumber(FCorrDay)),  static_cast<unsigned>(TagNumber(FCorrMonth)),
            static_cast<unsigned>(TagNumber(FCorrYear)), static_cast<unsigned>(TagNumber(FCorrHour)),
            static_cast<unsigned>(TagNumber(FCorrMin)),  static_cast<unsigned>(TagNumber(FCorrSecond))};
        TDateTime time;
        if (TDateTime::TryEncode(static_cast<int>(v[2]), static_cast<int>(v[1]), static_cast<int>(v[0]),
                                 static_cast<int>(v[3]), static_cast<int>(v[4]), static_cast<int>(v[5]), 0,
                                 time)) {
            // GetSetTime adds the time elapsed since this moment, which makes up for the wait
            // until the request goes out.
            FCorrectionCmdStamp = NowAsSignedInt64();
        } else {
            SetCorrectionStatus(
                fmt::sprintf(GranElectroTexts::BadSetDate, v[0], v[1], v[2], v[3], v[4], v[5]));
            // A refused date also drops the command, so the tag shows 0 and no password exchange
            // begins.
            n = 0;
        }
    }
    SetSystemValue(tag, TVariant(static_cast<std::uint8_t>(n)));
}

// Decides whether a clock correction has to start now and, if so, enables its first write block. A
// client's command takes precedence over the automatic mode.
bool TGranElectro::IsNeedCorrection() {
    const std::int64_t now = NowAsSignedInt64();
    // Limits the check to once a second: with the stamp at 50000, a call at 50400 returns false
    // and one at 51000 goes through. A zero stamp means no check has been made since the start.
    if (FCorrectionStamp != 0 && now - FCorrectionStamp < 1000) return false;
    FCorrectionStamp = now;
    const std::int64_t command = TagNumber(FCorrCmd);
    FCorrCmdMode = command >= cmdCorrect && command <= cmSet ? static_cast<TCorrectionMode>(command) : cmNone;
    if (FCorrCmdMode == cmNone) {
        const std::int64_t automatic = TagNumber(FAutoCorrectTimeModeTag);
        if (automatic == cmdCorrect || automatic == cmSynch) {
            const TDateTimeParts t = TDateTime::Now().Decode();
            // The automatic correction fires when a check falls within the configured second.
            // FWasCorrection blocks a second run in that same second and is released as soon as
            // the time differs, which arms it for the next day.
            if (t.Hour != FHourCorr || t.Minute != FMinCorr || t.Second != FSecondCorr)
                FWasCorrection = false;
            else if (!FWasCorrection)
                FCorrCmdMode = static_cast<TCorrectionMode>(automatic);
        }
    }
    // A password step still under way counts as the correction in progress.
    if (FCorrCmdMode == cmNone || !FWriteTimeBlock || !FPasswordBlock || FWriteTimeBlock->GetEnable() ||
        FPasswordBlock->GetEnable())
        return false;
    FWasCorrection = true;
    // Setting the clock needs the password first, and ProcessPasswordData passes control to the
    // time block. Correcting and synchronising go straight to it.
    TGranBlock* next = FCorrCmdMode == cmSet ? FPasswordBlock : FWriteTimeBlock;
    // A former run may have left the counter at its limit; without the reset ProcessWriteFail
    // would give up at the first failure.
    next->FTryCounter = 0;
    next->SetEnable(true);
    return true;
}

std::uint16_t TGranElectro::ProcessPasswordData(TGranBlock* block, TResponse& response) {
    // Switched off whatever the result: the password is sent once per set command, and a block
    // left enabled would count as a correction in progress.
    block->SetEnable(false);
    if (response.Status != 0) {
        const std::string text =
            fmt::sprintf(GranElectroTexts::PasswordRefused, GranErrorToString(response.Status));
        SetCorrectionStatus(text);
        EndCorrection();
        return response.Quality;
    }
    MessageString(GranElectroTexts::PasswordAccepted);
    // The command stays pending between the two steps. FCorrCmdMode is still the set mode when the
    // time block builds its frame, so it must not be cleared here.
    FWriteTimeBlock->FTryCounter = 0;
    FWriteTimeBlock->SetEnable(true);
    return OPC_QUALITY_GOOD;
}

std::uint16_t TGranElectro::ProcessWriteTimeData(TGranBlock* block, TResponse& response) {
    using namespace GranElectroTexts;
    const bool done = response.Status == 0;
    const char* format = nullptr;
    // The text is chosen before EndCorrection resets the mode, otherwise each result would be
    // reported as that of a set command, the default case.
    switch (FCorrCmdMode) {
        case cmdCorrect:
            format = done ? CorrectDone : CorrectRefused;
            break;
        case cmSynch:
            format = done ? SynchDone : SynchRefused;
            break;
        default:
            format = done ? SetDone : SetRefused;
            break;
    }
    SetCorrectionStatus(done ? std::string(format)
                             : fmt::sprintf(format, GranErrorToString(response.Status)));
    // The clock command ends here both on success and on refusal, so a refusal by the meter is not
    // repeated.
    block->SetEnable(false);
    EndCorrection();
    return done ? OPC_QUALITY_GOOD : response.Quality;
}

void TGranElectro::ProcessWriteFail(TGranBlock* block, TResponse&) {
    // Called when the exchange failed. The command survives until the last try, so earlier
    // failures are repeated. A time block still enabled after that is switched off by
    // PrepareWriteTask, which finds no mode set.
    if (block->FTryCounter >= FTryCount) EndCorrection();
}

// ---- the catalogue ----

TGranElectro::TParam* TGranElectro::CreateParam(const std::string& name, const std::string& group,
                                                const std::string& description, TVarType type, int index,
                                                bool readOnly, TGranBlock* readBlock, bool pollOnce,
                                                TGranBlock* writeBlock) {
    // The constructor takes readOnly before type, unlike this method; keep the order in mind when
    // adding arguments.
    auto param = std::make_unique<TParam>(name, group, description, readOnly, type, index, pollOnce);
    param->FReadBlock = readBlock;
    // A write block is attached only to a parameter that is not read-only, and it starts disabled
    // so that nothing is written until it is asked for.
    if (!readOnly && writeBlock) {
        writeBlock->FWriteable = true;
        writeBlock->SetEnable(false);
        param->FWriteBlock = writeBlock;
    }
    return AddParam(std::move(param));
}

TGranBlock* TGranElectro::AddReadBlock(std::unique_ptr<TGranBlock> block) {
    // FReadBlocks owns the block. The returned pointer is for attaching parameters and holds until
    // GenerateParams clears the list.
    TGranBlock* raw = block.get();
    FReadBlocks.Add(std::move(block));
    return raw;
}

// Makes a block whose answer holds several values of different types. Each tag is decoded by its
// own type and byte index, so parameters can share one request.
TGranBlock* TGranElectro::CreateReadMixedDataBlock(std::uint8_t command, std::uint8_t code,
                                                   std::size_t size) {
    return AddReadBlock(
        std::make_unique<TGranBlock>(command, code, [this, size](TGranBlock* b, TResponse& r) {
            const std::uint16_t quality = CheckInDataSize(b, r, size);
            if (quality != OPC_QUALITY_GOOD) return quality;
            ForEachTag(b, [&](TTag* tag) {
                TVariant value;
                switch (DecodeGranMixed(r.Data, tag->GetVarType(), ParamIndex(tag), value)) {
                    case TGranFit::Value:
                        tag->SetValue(value);
                        break;
                    // The value would lie beyond the data: the tag becomes Null, while its
                    // neighbours keep their values.
                    case TGranFit::Outside:
                        SetNull(tag);
                        break;
                    // The type is not one the decoder handles, so the tag is left as it was.
                    case TGranFit::OtherType:
                        break;
                }
            });
            return OPC_QUALITY_GOOD;
        }));
}

// The whole answer is one text of fixed length, so every tag of the block gets the same string and
// the index plays no part.
TGranBlock* TGranElectro::CreateReadStringBlock(std::uint8_t code, std::size_t size) {
    return AddReadBlock(
        std::make_unique<TGranBlock>(GranCmdRead, code, [this, size](TGranBlock* b, TResponse& r) {
            const std::uint16_t quality = CheckInDataSize(b, r, size);
            if (quality != OPC_QUALITY_GOOD) return quality;
            SetBlockValue(b, TVariant(DecodeGranText(r.Data)));
            return OPC_QUALITY_GOOD;
        }));
}

TGranBlock* TGranElectro::CreateReadDateTimeBlock() {
    return AddReadBlock(
        std::make_unique<TGranBlock>(GranCmdRead, GranCodeDateTime, [this](TGranBlock* b, TResponse& r) {
            const std::uint16_t quality = CheckInDataSize(b, r, 6);
            if (quality != OPC_QUALITY_GOOD) return quality;
            const TGranClock clock = DecodeGranClock(r.Data);
            const TDateTime time = GranClockToDateTime(clock);  // no date: every tag Null
            ForEachTag(b, [&](TTag* tag) {
                const int index = ParamIndex(tag);
                // The type is tested before the index because two rows share index 0: the full
                // date and the second. By index alone the date tag would get a bare byte.
                if (tag->GetVarType() == varDate)
                    tag->SetValue(TVariant(time));
                else if (index >= 0 && index <= 4)
                    tag->SetValue(TVariant(r.Data[static_cast<std::size_t>(index)]));
                else if (index == 5)
                    tag->SetValue(TVariant(static_cast<std::uint16_t>(clock.Year)));
                else
                    SetNull(tag);
            });
            return OPC_QUALITY_GOOD;
        }));
}

TGranBlock* TGranElectro::CreateReadManufactureDateBlock() {
    // The answer has the same six-byte form as the clock, so the same decoder serves both.
    return AddReadBlock(std::make_unique<TGranBlock>(GranCmdRead, 0x13, [this](TGranBlock* b, TResponse& r) {
        const std::uint16_t quality = CheckInDataSize(b, r, 6);
        if (quality != OPC_QUALITY_GOOD) return quality;
        SetBlockValue(b, TVariant(GranClockToDateTime(DecodeGranClock(r.Data))));
        return OPC_QUALITY_GOOD;
    }));
}

// One request returns four energies of one tariff in 16 bytes, at indexes 0, 4, 8 and 12. The
// factors are read from the device when the answer arrives, so values learned by a later start
// sequence apply without creating the block again.
TGranBlock* TGranElectro::CreateReadEnergyDataBlock(std::uint8_t code, std::uint8_t offset,
                                                    std::uint8_t tariff) {
    return AddReadBlock(std::make_unique<TGranBlock>(
        GranCmdRead, code,
        [this](TGranBlock* b, TResponse& r) {
            const std::uint16_t quality = CheckInDataSize(b, r, 16);
            if (quality != OPC_QUALITY_GOOD) return quality;
            ForEachTag(b, [&](TTag* tag) {
                // No value from the decoder means Null for that tag alone; the other energies of
                // the answer are still set.
                if (const auto value = DecodeGranEnergy(r.Data, ParamIndex(tag), FKU, FKI, FKe))
                    tag->SetValue(TVariant(*value));
                else
                    SetNull(tag);
            });
            return OPC_QUALITY_GOOD;
        },
        offset, tariff));
}

TGranBlock* TGranElectro::CreateReadVersionBlock() {
    // The pointer is kept because SelectReadBlock addresses the steps of the sequence directly.
    // The block stays in the ordinary list as well, where it also serves the user's version tag.
    // The Kpr, KU and KI blocks below follow the same pattern.
    FVersionBlock = AddReadBlock(std::make_unique<TVersionGranBlock>(
        [this](TGranBlock* b, TResponse& r) { return ProcessVersionData(b, r); }));
    return FVersionBlock;
}

TGranBlock* TGranElectro::CreateKprBlock() {
    FKprBlock = AddReadBlock(std::make_unique<TKprGranBlock>(
        [this](TGranBlock* b, TResponse& r) { return ProcessKprData(b, r); }));
    return FKprBlock;
}

TGranBlock* TGranElectro::CreateKuBlock() {
    FKuBlock = AddReadBlock(
        std::make_unique<TKuGranBlock>([this](TGranBlock* b, TResponse& r) { return ProcessKuData(b, r); }));
    return FKuBlock;
}

TGranBlock* TGranElectro::CreateKiBlock() {
    FKiBlock = AddReadBlock(
        std::make_unique<TKiGranBlock>([this](TGranBlock* b, TResponse& r) { return ProcessKiData(b, r); }));
    return FKiBlock;
}

// Creates the block that sends the clock commands. It starts disabled, and its pointer is stored
// before the move because FWriteBlocks owns it afterwards.
TGranBlock* TGranElectro::CreateWriteDateTimeBlock() {
    auto block = std::make_unique<GranElectroUnit::TCorrectTimeBlock>(
        [this](TGranBlock* b, TResponse& r) { return ProcessWriteTimeData(b, r); });
    block->FFailFunction = [this](TGranBlock* b, TResponse& r) { ProcessWriteFail(b, r); };
    block->FWriteable = true;
    block->FEnableConfig = false;
    block->SetEnable(false);
    FWriteTimeBlock = block.get();
    FWriteBlocks.Add(std::move(block));
    return FWriteTimeBlock;
}

// No parameter is attached to this block: it exists as the first half of the set command. It
// shares ProcessWriteFail with the time block, so losing the password exchange also ends the
// command.
TGranBlock* TGranElectro::CreatePasswordBlock() {
    auto block = std::make_unique<GranElectroUnit::TPasswordBlock>(
        [this](TGranBlock* b, TResponse& r) { return ProcessPasswordData(b, r); });
    block->FFailFunction = [this](TGranBlock* b, TResponse& r) { ProcessWriteFail(b, r); };
    block->FWriteable = true;
    block->FEnableConfig = false;
    block->SetEnable(false);
    FPasswordBlock = block.get();
    FWriteBlocks.Add(std::move(block));
    return FPasswordBlock;
}

void TGranElectro::GenerateParams() {
    TParamsDevice::GenerateParams();
    // Clearing the lists frees the blocks that FVersionBlock, FWriteTimeBlock and the other
    // pointers refer to. The calls below must therefore all run, since between them they create
    // those blocks again.
    FReadBlocks.Clear();
    FWriteBlocks.Clear();
    GenerateConstantsGroupParams();
    GenerateCurrentValuesGroupParams();
    GenerateEnergyValuesGroupParams();
    GenerateDateTimeGroupParams();
    CreatePasswordBlock();
}

void TGranElectro::GenerateConstantsGroupParams() {
    const std::string g = Catalogue::Constants;
    // Every row of this group is read-only and polled once, as the last argument says: these
    // values are not expected to change while the device runs.
    const auto row = [&](const char* name, const char* description, TVarType type, TGranBlock* block,
                         int index) { CreateParam(name, g, description, type, index, true, block, true); };
    row("ID номер", "Идентификационный номер устройства", varWord, CreateReadWordBlock(GranCmdRead, 0x00), 0);
    row("Тип прибора", "Тип прибора", varOleStr, CreateReadStringBlock(0x11, 16), 0);
    row("Заводской номер", "Заводской номер", varOleStr, CreateReadStringBlock(0x12, 10), 0);
    row("Дата выпуска", "Дата выпуска", varDate, CreateReadManufactureDateBlock(), 0);
    row("Версия ПО", "Версия ПО", varOleStr, CreateReadVersionBlock(), 0);
    row("Сетевой адрес", "Сетевой адрес", varByte, CreateReadByteBlock(GranCmdRead, 0x15), 0);
    row("Идентификатор пользователя", "Идентификатор пользователя", varOleStr, CreateReadStringBlock(0x16, 8),
        0);
    // Five parameters share this six-byte answer: the word at index 0 takes two bytes, and the
    // single bytes follow at 2, 3, 4 and 5.
    TGranBlock* port = CreateReadMixedDataBlock(GranCmdRead, 0x17, 6);
    row("Скорость порта", "Cкорость обмена в бодах", varWord, port, 0);
    row("Тип порта",
        "Определяет тип физического интерфейса: 0 – нет порта, 1 – MBUS, 2 – токовая петля, 3 – RS485",
        varByte, port, 2);
    row("N инфо", "Количество информационных бит порта", varByte, port, 3);
    row("Паритет",
        "Определяет вид паритета: 0 – без паритета, 1 – контроль на нечетность, 2 – контроль на четность",
        varByte, port, 4);
    row("N стоп", "Количество стоповых бит", varByte, port, 5);
    // Both rows hang on one block and must keep their types, because ProcessKprData tells them
    // apart by type.
    TGranBlock* kpr = CreateKprBlock();
    row("Кпр", "Количество импульсов телеметрии на 1 кВтч (кварч) энергии", varLongWord, kpr, 0);
    row("Ke", "Весовой коэффициент регистра энергии в мВтч (мварч).", varWord, kpr, 4);
    // The order of these rows does not set the order of reading: KU is asked before KI, as
    // FCurrentStep dictates.
    row("KI", "Коэффициент KI", varDouble, CreateKiBlock(), 0);
    row("KU", "Коэффициент KU", varDouble, CreateKuBlock(), 0);
}

void TGranElectro::GenerateEnergyValuesGroupParams() {
    using namespace Catalogue;
    for (const TGranElectroEnergyGroup& group : GranElectroEnergyGroups) {
        // The upper bound is included, since tariff 0 has a block too. With four tariffs each of
        // the 13 groups gets 5 blocks, 65 in all, with 260 parameters.
        for (int t = 0; t <= GetTariffsCount(); ++t) {
            TGranBlock* block =
                CreateReadEnergyDataBlock(group.Code, group.Offset, static_cast<std::uint8_t>(t));
            const auto tariff = static_cast<unsigned>(t);
            // Names repeat from group to group, such as E+_1, and are told apart by the group
            // name. The index is the position of the four-byte value in the answer.
            CreateParam(fmt::sprintf(EnergyEPlus, tariff), group.Name, fmt::sprintf(EnergyEPlusDesc, tariff),
                        varDouble, 0, true, block, false);
            CreateParam(fmt::sprintf(EnergyEMinus, tariff), group.Name,
                        fmt::sprintf(EnergyEMinusDesc, tariff), varDouble, 4, true, block, false);
            CreateParam(fmt::sprintf(EnergyRPlus, tariff), group.Name, fmt::sprintf(EnergyRPlusDesc, tariff),
                        varDouble, 8, true, block, false);
            CreateParam(fmt::sprintf(EnergyRMinus, tariff), group.Name,
                        fmt::sprintf(EnergyRMinusDesc, tariff), varDouble, 12, true, block, false);
        }
    }
}

void TGranElectro::GenerateDateTimeGroupParams() {
    const std::string g = Catalogue::DateTime;
    FTimeBlock = CreateReadDateTimeBlock();
    const auto row = [&](const char* name, TVarType type, int index) {
        // All rows share one block, so the date and its parts come from a single answer and belong
        // to the same moment. The indexes must agree with the decoder in CreateReadDateTimeBlock.
        CreateParam(name, g, name, type, index, true, FTimeBlock, false);
    };
    row("Дата и время", varDate, 0);
    row("Секунда", varByte, 0);
    row("Минута", varByte, 1);
    row("Час", varByte, 2);
    row("День", varByte, 3);
    row("Месяц", varByte, 4);
    row("Год", varWord, 5);
    CreateWriteDateTimeBlock();
}

// ---- СС-101 ----

std::unique_ptr<TDevice> TGran101::CloneSelf() const {
    return CloneDevice(*this);
}

void TGran101::SpecificInit() {
    FDeviceType = dtGran101;
    TGranElectro::SpecificInit();
}

void TGran101::GenerateCurrentValuesGroupParams() {
    const std::string g = Catalogue::Current;
    // Each value has a request of its own here, so the last column is the request code and the
    // parameter index below is 0.
    const Catalogue::TGranRow rows[] = {
        {"Активная мощность", "Активная мощность,  усредненная на интервале в 1 секунду", 0x08},
        {"Реактивная мощность", "Реактивная мощностьь,  усредненная на интервале в 1 секунду", 0x09},
        {"Напряжение", "Напряжение", 0x0A},
        {"Ток", "Ток", 0x0B},
        {"Коэффициент мощности", "Коэффициент мощности", 0x0C},
        {"Частота", "Частота сети", 0x0D},
    };
    for (const auto& row : rows)
        CreateParam(row.Name, g, row.Description, varSingle, 0, true,
                    CreateReadSingleBlock(GranCmdReadCurrent, static_cast<std::uint8_t>(row.Index)), false);
}

// ---- СС-301 ----

std::unique_ptr<TDevice> TGran301::CloneSelf() const {
    return CloneDevice(*this);
}

void TGran301::SpecificInit() {
    FDeviceType = dtGran301;
    TGranElectro::SpecificInit();
}

void TGran301::GenerateCurrentValuesGroupParams() {
    const std::string g = Catalogue::Current;
    // Values are four bytes apart, so the size is four times the number of rows: 16 for a sum and
    // three phases, 12 for three phases. A row added without raising the size would lie outside
    // the answer.
    const std::vector<Catalogue::TMixedBlock> blocks = {
        {0x08,
         16,
         0,
         {{"Активная мощность сумма", nullptr, 0},
          {"Активная мощность фаза A", nullptr, 4},
          {"Активная мощность фаза B", nullptr, 8},
          {"Активная мощность фаза C", nullptr, 12}}},
        {0x09,
         16,
         0,
         {{"Реактивная мощность сумма", nullptr, 0},
          {"Реактивная мощность фаза A", nullptr, 4},
          {"Реактивная мощность фаза B", nullptr, 8},
          {"Реактивная мощность фаза C", nullptr, 12}}},
        {0x4B,
         16,
         6.0,
         {{"Полная мощность сумма", nullptr, 0},
          {"Полная мощность фаза A", nullptr, 4},
          {"Полная мощность фаза B", nullptr, 8},
          {"Полная мощность фаза C", nullptr, 12}}},
        {0x0A,
         12,
         0,
         {{"Напряжение фаза A", nullptr, 0},
          {"Напряжение фаза B", nullptr, 4},
          {"Напряжение фаза C", nullptr, 8}}},
        {0x0A,
         12,
         6.0,
         {{"Напряжение AB", nullptr, 0}, {"Напряжение BC", nullptr, 4}, {"Напряжение CA", nullptr, 8}}},
        {0x38, 12, 6.0, {{"Угол AB", nullptr, 0}, {"Угол BC", nullptr, 4}, {"Угол CA", nullptr, 8}}},
        {0x0B, 12, 0, {{"Ток фаза A", nullptr, 0}, {"Ток фаза B", nullptr, 4}, {"Ток фаза C", nullptr, 8}}},
        {0x0C,
         12,
         0,
         {{"Коэффициент мощности фаза A", nullptr, 0},
          {"Коэффициент мощности фаза B", nullptr, 4},
          {"Коэффициент мощности фаза С", nullptr, 8}}},
        {0x0D, 4, 0, {{"Частота", "Частота сети", 0}}},
        {0x2D, 4, 0, {{"Температура", "Температура внутри корпуса", 0}}},
    };
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const auto& entry = blocks[i];
        TGranBlock* block = CreateReadMixedDataBlock(GranCmdReadCurrent, entry.Code, entry.Size);
        block->FMinVersion = entry.MinVersion;
        // Found by its position in the table: an entry inserted before it shifts the index, and
        // another block would be excluded from the poll.
        if (i == 4) FLineVoltageBlock = block;  // the second 0x0A request
        for (const auto& row : entry.Rows)
            CreateParam(row.Name, g, row.Description ? row.Description : row.Name, varSingle, row.Index, true,
                        block, false);
    }
}

bool TGran301::EnableBlockConditions(TBlock* block) {
    // Its request is the phase voltages' one: the meter cannot be asked for line voltages.
    return block != FLineVoltageBlock && TGranElectro::EnableBlockConditions(block);
}

void TGran301::InitBlocksOnStart() {
    // The base start runs first, so that disabling the line-voltage block below has the last word.
    // It is repeated on each start, with one message per affected tag.
    TGranElectro::InitBlocksOnStart();
    if (!FLineVoltageBlock) return;
    FLineVoltageBlock->SetEnable(false);
    ForEachTag(FLineVoltageBlock, [&](TTag* tag) {
        tag->SetQuality(OPC_QUALITY_CONFIG_ERROR);
        MessageString(fmt::sprintf(GranElectroTexts::LineVoltageExcluded, tag->GetFullName()));
    });
}

void TGran301::UpdateTags(TBlock* block) {
    // Whatever the other blocks went through, the line-voltage tags stay a configuration error.
    if (FLineVoltageBlock && (!block || block == FLineVoltageBlock))
        ForEachTag(FLineVoltageBlock, [](TTag* tag) { tag->SetQuality(OPC_QUALITY_CONFIG_ERROR); });
    TGranElectro::UpdateTags(block);
}

std::uint16_t TGran301::ProcessVersionData(TGranBlock* block, TResponse& response) {
    const std::uint16_t quality = TGranElectro::ProcessVersionData(block, response);
    // Set on a bad answer too, which puts the flag and both codes back to the non-float form
    // together.
    FFloatKiKu = quality == OPC_QUALITY_GOOD && FVersion >= FloatRatiosVersion;
    // This must happen before the KU and KI steps build their requests. CheckPacket compares
    // answers with the same field, so the request, the check and the decoding agree.
    FKiBlock->FCode = FFloatKiKu ? GranCodeKiFloat : GranCodeKi;
    FKuBlock->FCode = FFloatKiKu ? GranCodeKuFloat : GranCodeKu;
    if (quality != OPC_QUALITY_GOOD) return quality;

    // Blocks the firmware does not have are switched off until the next start; what that takes
    // from the poll goes to the log as one batch per minimum version.
    std::vector<std::string> lines;
    // Version of the batch being collected. A batch ends when a block with another minimum comes
    // up, so blocks of one version share a batch as long as no other version stands between them.
    double runVersion = 0;
    const std::string device = GetFullName();
    const auto flush = [&] {
        // A header alone means no tag was lost, and nothing is logged. For version 5.0 with all
        // seven tags of 0x4B and 0x38 in use, the batch has 9 lines: header, seven tags and
        // footer.
        if (lines.size() > 1) {
            lines.push_back(fmt::sprintf(GranElectroTexts::GatedFooter, device, runVersion, FVersion));
            SaveAppLog(lines, TDateTime::Now());
        }
        lines.clear();
    };
    for (TBlock* b : FReadBlocks) {
        auto* gran = dynamic_cast<TGranBlock*>(b);
        // Disabled blocks are passed over, which leaves out the line-voltage block and also those
        // switched off by an earlier version read, so a reconnect does not log them again.
        if (!gran || !gran->GetEnable() || gran->FMinVersion <= 0) continue;
        if (lines.empty() || gran->FMinVersion != runVersion) {
            // Closes the former batch while runVersion still holds its version, which the footer
            // prints.
            flush();
            runVersion = gran->FMinVersion;
            lines.push_back(fmt::sprintf(GranElectroTexts::GatedHeader, device));
        }
        if (FVersion >= gran->FMinVersion) continue;
        gran->SetEnable(false);
        ForEachTag(gran, [&](TTag* tag) {
            lines.push_back(fmt::sprintf(GranElectroTexts::GatedTag, device, tag->GetFullName()));
        });
    }
    // The loop flushes only when the version changes, so the last batch is written here.
    flush();
    return quality;
}

// Ties each device type to a function that makes an empty device; its type and defaults are set
// later by SpecificInit.
void RegisterGranElectro() {
    RegisterDeviceCreator(dtGran101, [] { return std::make_unique<TGran101>(); });
    RegisterDeviceCreator(dtGran301, [] { return std::make_unique<TGran301>(); });
}

}  // namespace orvik
