/*
 * Runs a question-and-answer session with an electricity meter. A catalogue of params and read
 * blocks is tied to tags at Start; then each pass picks a block from the session state, builds and
 * sends a frame, and the answer moves the state, normally from test to open to poll. Clock
 * correction, fixing and commands leave the poll state for one exchange and come back on success.
 * Failures are repeated, then may switch channel, mark tags bad or return to the test. History
 * requests share the run, with the one at index 0 being served.
 */
#include "drivers/electric/ElectricCounter.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "channels/Channel.h"
#include "core/DeviceTagsCommon.h"
#include "core/OPCWriteSection.h"
#include "drivers/electric/MercuryFrames.h"
#include "drivers/modbus/ModbusTasksPool.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/OPCQuality.h"

namespace orvik {

// Turns a time in days into whole minutes, rounding down. The added 1e-6 of a minute absorbs
// floating-point error: minute 7 stored as 7/1440 may multiply back to 6.9999999, which would
// otherwise floor to 6.
std::int64_t ProfileMinuteOf(TDateTime t) {
    return static_cast<std::int64_t>(std::floor(t.Value() * 1440.0 + 1e-6));
}

// The inverse of ProfileMinuteOf: minute 1440 gives 1.0, one whole day. ProfileMinuteOf brings the
// result back to the same minute thanks to its small margin.
TDateTime ProfileMinuteTime(std::int64_t minute) {
    return TDateTime(static_cast<double>(minute) / 1440.0);
}

namespace {}  // namespace

// ---- blocks, entries, tags ----

void TMercuryBlock::Start() {
    // Both channel periods go back to "no period", so that TElectricCounter::Start can lower them
    // to those of the tags it attaches. A block that gets no period from a tag or from
    // EnableAuxilParam is passed over by NextDueBlock.
    TBlock::Start();
    SetPeriod(0, MercuryNoPeriod);
    SetPeriod(1, MercuryNoPeriod);
}

// Either setter rebuilds the full name, because FindParam matches tags to params by full name and
// would miss an entry whose name was stale.
void TMercuryParam::SetGroupName(const std::string& value) {
    FGroupName = value;
    SetFullName();
}

void TMercuryParam::SetIntName(const std::string& value) {
    FIntName = value;
    SetFullName();
}

std::unique_ptr<TTag> TMercuryTag::CloneSelf() const {
    return CloneTag(*this);
}

const TSettingsTable<TTag>& TMercuryTag::Settings() {
    using R = TSettingRows<TTag, TMercuryTag>;
    static const R::TTable table =
        R::Table(&TSimpleTag::Settings(),
                 {
                     R::Enum("accesslevel", R::Field<&TMercuryTag::FAccessLevel>(), 0, {0, 1}),
                     R::Text("intname", R::Field<&TMercuryTag::FIntName>()),
                 });
    return table;
}

void TMercuryTag::SaveSettings(INode& node) {
    TSimpleTag::SaveSettings(node);
    Settings().Save(this, node);
}

void TMercuryTag::LoadSettings(const TXmlNode& node) {
    TSimpleTag::LoadSettings(node);
    Settings().Load(this, node);
}

// Stores the param's full name as the key by which Start finds the param again; the param pointer
// itself is not kept here. Only a new tag takes the catalogue's name and description, so binding
// an existing tag leaves its own texts alone. A null param changes nothing.
void TMercuryTag::BindParam(const TMercuryParam* param, bool newTag) {
    if (!param) return;
    FIntName = param->GetFullName();
    if (newTag) {
        SetName(param->GetIntName());
        SetDescription(param->Description);
    }
    SetVarType(param->vType);
    SetAccessType(param->ReadOnly ? TTagAccessType::atRead : TTagAccessType::atFull);
}

// A tag without a param becomes read-only, since there is no catalogue entry to say that it may be
// written.
void TMercuryTag::SetParam(TMercuryParam* param) {
    FParam = param;
    SetAccessType(!param || param->ReadOnly ? TTagAccessType::atRead : TTagAccessType::atFull);
}

std::unique_ptr<TTag> TMercuryHistoryTag::CloneSelf() const {
    return CloneTag(*this);
}

// The cast lets a source of another tag kind be assigned too: then just the THistoryTag part is
// copied and the three meter fields keep their values.
void TMercuryHistoryTag::Assign(const TTag& source) {
    THistoryTag::Assign(source);
    if (const auto* s = dynamic_cast<const TMercuryHistoryTag*>(&source)) {
        FIndex = s->FIndex;
        FArrNumm = s->FArrNumm;
        FEnergy = s->FEnergy;
    }
}

// ---- construction ----

TElectricCounter::~TElectricCounter() {
    // The pool was given plain pointers to these tasks, so they are withdrawn before the members
    // that own them are destroyed. Tasks not yet made are null, and the cast of a null pointer
    // gives null, which skips them.
    if (TModbusTasksPool* pool = ModbusTasksPool())
        for (TChannelTask* task : {FTask.get(), FCheckTask.get()})
            if (auto* t = dynamic_cast<TModbusTask*>(task)) pool->RemoveTask(t);
}

// Empties the catalogue and helper lists before GeneratePermanentTags fills the permanent tags
// anew; clearing afterwards would lose the tags just made.
void TElectricCounter::SpecificInit() {
    FMaxReceiveSize = MaxReceive;
    FParamsGroups.clear();
    FParams.clear();
    FAuxilBlocks.Clear();
    FPermanentTags.Clear();
    GeneratePermanentTags();
    FOperTags.Clear();
}

// Empties the catalogue: first the tags let go of their params and blocks, then the owners are
// cleared. After this, pointers got from CreateMercBlock, CreateParam, FindParam or GetParam are
// dangling and must not be kept.
void TElectricCounter::GenerateParams() {
    // Tags point into the catalogue being dropped.
    for (TTagsList* list : {&FTags, &FPermanentTags})
        for (std::size_t i = 0; i < list->GetCount(); ++i)
            if (auto* tag = dynamic_cast<TMercuryTag*>(list->GetItem(static_cast<long>(i)))) {
                tag->FParam = nullptr;
                tag->FBlock = nullptr;
            }
    FAuxilBlocks.Clear();
    FReadBlocks.Clear();
    FParams.clear();
    FParamsGroups.clear();
}

// Keeps each group name once, in the order of first use.
void TElectricCounter::AddParamGroup(const std::string& name) {
    if (std::find(FParamsGroups.begin(), FParamsGroups.end(), name) == FParamsGroups.end())
        FParamsGroups.push_back(name);
}

// The block starts disabled and hidden from configuration and OPC. FReadBlocks takes ownership,
// and the returned pointer is valid until the block is removed or the list is cleared.
TMercuryBlock* TElectricCounter::CreateMercBlock(std::uint8_t cmd, std::uint8_t param,
                                                 std::uint16_t subParam) {
    auto block = std::make_unique<TMercuryBlock>();
    block->SetName(ElectricTexts::BlockName);
    block->FCmd = cmd;
    block->FParam = param;
    block->FSubParam = subParam;
    block->SetEnable(false);
    block->FEnableConfig = false;
    block->FEnableOPC = false;
    TMercuryBlock* raw = block.get();
    FReadBlocks.Add(std::move(block));
    return raw;
}

// FParams holds owning pointers, so the returned address stays valid while the vector grows and
// ends when the catalogue is cleared. The block may be null, but Start then leaves a tag with this
// param unbound and unpolled.
TMercuryParam* TElectricCounter::CreateParam(std::uint8_t index, std::uint8_t subIndex, bool readOnly,
                                             const std::string& description, TVarType vType,
                                             TMercuryAccess access, TMercuryBlock* block,
                                             const std::string& groupName, const std::string& intName) {
    auto param = std::make_unique<TMercuryParam>();
    param->Index = index;
    param->SubIndex = subIndex;
    param->ReadOnly = readOnly;
    param->Description = description;
    param->vType = vType;
    param->AccessLevel = access;
    param->Block = block;
    param->SetGroupName(groupName);
    param->SetIntName(intName);
    FParams.push_back(std::move(param));
    return FParams.back().get();
}

// The list owns the tag. The caller still has to set FIntName, because InitPermanentTag looks the
// param up by it.
TMercuryTag* TElectricCounter::CreatePermanentTag(TVarType vType) {
    auto tag = std::make_unique<TMercuryTag>();
    tag->SetVarType(vType);
    tag->SetOwner(this);
    TMercuryTag* raw = tag.get();
    FPermanentTags.Add(std::move(tag));
    return raw;
}

TMercuryHistoryTag* TElectricCounter::CreateHistoryTag(const std::string& name,
                                                       const std::string& description, TVarType vType,
                                                       bool energy, std::uint8_t arrNumm, std::uint8_t index,
                                                       TGroup* group) {
    auto tag = std::make_unique<TMercuryHistoryTag>();
    tag->SetName(name);
    tag->SetDescription(description);
    tag->SetVarType(vType);
    tag->FEnergy = energy;
    tag->FArrNumm = arrNumm;
    tag->FIndex = index;
    tag->SetGroup(group);
    TMercuryHistoryTag* raw = tag.get();
    FHistoryTags.Add(std::move(tag));
    return raw;
}

// A linear search by full name; if two params share one, the first created wins. Null means the
// name is not in the present catalogue.
TMercuryParam* TElectricCounter::FindParam(const std::string& fullName) const {
    for (const auto& param : FParams)
        if (param->GetFullName() == fullName) return param.get();
    return nullptr;
}

TMercuryParam* TElectricCounter::GetParam(long index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= FParams.size()) return nullptr;
    return FParams[static_cast<std::size_t>(index)].get();
}

// Pairs the short internal name with a pointer the catalogue still owns, in order of creation. The
// list is empty for an unknown group.
std::vector<std::pair<std::string, TMercuryParam*>> TElectricCounter::GetParamsList(
    const std::string& groupName) const {
    std::vector<std::pair<std::string, TMercuryParam*>> list;
    for (const auto& param : FParams)
        if (param->GetGroupName() == groupName) list.emplace_back(param->GetIntName(), param.get());
    return list;
}

bool TElectricCounter::IsAuxilBlock(const TBlock* block) const {
    return block && FAuxilBlocks.IndexOf(block) >= 0;
}

// ---- system tags ----

void TElectricCounter::MakeSystemTags() {
    TDevice::MakeSystemTags();
    const auto full = TTagAccessType::atFull, read = TTagAccessType::atRead;
    FSessionOpenedTag = CreateSystemTag("SessionOpened", ElectricTexts::SessionOpenedDesc, nullptr, nullptr,
                                        read, TVariant(false), varBoolean);
    FFix =
        CreateSystemTag("Fix", ElectricTexts::FixDesc, nullptr, nullptr, full, TVariant(false), varBoolean);
    FFixTime = CreateSystemTag("FixTime", ElectricTexts::FixTimeDesc, nullptr, nullptr, read,
                               TVariant(TDateTime(0.0)), varDate);
    auto group = std::make_unique<TGroup>(true);
    group->SetName(ElectricTexts::TimeCorrectionGroup);
    group->SetParent(FSystemGroup);
    // The plain pointer is taken before FSystemGroups receives ownership. The group must exist by
    // now, as the correction tags below are created inside it.
    FCorrectionGroup = group.get();
    FSystemGroups.Add(std::move(group));
    const TVariant zero(static_cast<std::uint8_t>(0));
    FCorrSecond =
        CreateSystemTag("Second", ElectricTexts::SecondDesc, nullptr, FCorrectionGroup, full, zero, varByte);
    FCorrMinute =
        CreateSystemTag("Minute", ElectricTexts::MinuteDesc, nullptr, FCorrectionGroup, full, zero, varByte);
    FCorrHour =
        CreateSystemTag("Hour", ElectricTexts::HourDesc, nullptr, FCorrectionGroup, full, zero, varByte);
    FCorrCmd = CreateSystemTag("Correct", ElectricTexts::CorrectDesc, nullptr, FCorrectionGroup, full,
                               TVariant(false), varBoolean);
    FCorrState = CreateSystemTag("Status", ElectricTexts::StatusDesc, nullptr, FCorrectionGroup, read,
                                 TVariant(std::string()), varOleStr);
    FAutoCorrectTimeTag = CreateSystemTag("Auto", ElectricTexts::AutoDesc, nullptr, FCorrectionGroup, full,
                                          TVariant(false), varBoolean);
}

void TElectricCounter::InitSystemTagsState() {
    TDevice::InitSystemTagsState();
    // The saved setting is just the starting value: during the run AutoCorrectionDue asks the tag,
    // so a client can turn automatic correction on or off without a restart.
    if (FAutoCorrectTimeTag) FAutoCorrectTimeTag->InitValues(TVariant(FAutoCorrectTime));
}

// Applies a client's write to one of this device's system tags. Commands just raise a flag here;
// SelectPollBlock acts on it later, when the session is in the poll state. Unknown tags go on to
// the base class.
void TElectricCounter::ProcessSystemTag(TTag* tag) {
    auto ranged = [&](unsigned limit) {
        const TVariant current = tag->GetValue();
        const TVariant written = WriteValueOr(tag, current);
        // Starting from -1 makes a value that cannot be converted fail the range test below. With
        // a limit of 59, 0 and 59 are taken, while 60, -1 and unreadable text put the current
        // value back as the write value.
        std::int64_t n = -1;
        try {
            n = written.AsInt64();
        } catch (const std::exception&) {
        }
        if (n >= 0 && n <= static_cast<std::int64_t>(limit)) {
            tag->SetValue(written);
            tag->UpdateEventProc(written);
        } else {
            tag->SetWriteValue(current);  // refused silently
        }
    };
    auto command = [&](bool& flag) {
        tag->SetValue(WriteValueOr(tag, TVariant(false)));
        tag->UpdateEventProc(TVariant(false));
        // Read after SetValue, so it tests what the client wrote. Writing false raises nothing,
        // and it does not withdraw a command flagged earlier; the flags are lowered when the
        // command is started or at Start.
        if (TagBool(tag)) {
            flag = true;
            MarkSystemTagsDue();  // the command reads true for one pass
        }
    };
    if (tag == FCorrSecond || tag == FCorrMinute) {
        ranged(59);
    } else if (tag == FCorrHour) {
        ranged(23);
    } else if (tag == FCorrCmd) {
        command(FCorrCmdFlag);
    } else if (tag == FFix) {
        command(FFixFlag);
    } else if (tag == FAutoCorrectTimeTag) {
        const TVariant value = WriteValueOr(tag, tag->GetValue());
        tag->SetValue(value);
        tag->UpdateEventProc(value);
    } else {
        TDevice::ProcessSystemTag(tag);
    }
}

// ---- run ----

void TElectricCounter::Start(bool manual) {
    TDevice::Start(manual);
    InitPermanentTags();
    FBlockIndex = 0;
    FFixFlag = false;
    FCorrCmdFlag = false;
    FWasCorrection = false;
    FHistOperation = TMercuryHistOperation::choNone;
    // The main task and the one that checks the reserve channel are made anew for each run, with
    // the receive limit of this meter. Assigning to the slot frees the old task, which must no
    // longer be in the pool.
    for (std::unique_ptr<TChannelTask>* slot : {&FTask, &FCheckTask}) {
        auto task = std::make_unique<TModbusTask>();
        task->SetMaxRecSize(FMaxReceiveSize);
        *slot = std::move(task);
    }
    FModbusSpace = std::make_unique<TModbusSpace>();
    // Blocks drop their tags before the loop below attaches them again, or a block kept from an
    // earlier start would list a tag twice.
    for (TBlock* block : FReadBlocks) block->GetTags().Clear();
    for (std::size_t i = 0; i < FTags.GetCount(); ++i) {
        auto* tag = dynamic_cast<TMercuryTag*>(FTags.GetItem(static_cast<long>(i)));
        if (!tag) continue;
        TMercuryParam* param = FindParam(tag->FIntName);
        tag->FBlock = nullptr;
        if (!param || !param->Block) {
            tag->SetParam(nullptr);
            continue;
        }
        param->Block->AddTag(tag);
        tag->FBlock = param->Block;
        // A block is read as often as its most demanding tag asks, separately for each channel:
        // tags with periods 5000 and 1000 leave the block at 1000.
        for (int channel = 0; channel < 2; ++channel)
            if (tag->GetPeriod(channel) < param->Block->GetPeriod(channel))
                param->Block->SetPeriod(channel, tag->GetPeriod(channel));
        tag->SetParam(param);
    }
    for (TBlock* block : FReadBlocks) block->CheckPollOnce();
    EnableBlocks(true);
    // The first exchange of a run is a test, and the answer to it decides whether a session must
    // be opened.
    FState = TSessionState::ssTest;
}

// The tasks leave the pool before the base class stops and before the catalogue goes, since a
// task's data may still point to a block that GenerateParams frees.
void TElectricCounter::Stop() {
    if (TModbusTasksPool* pool = ModbusTasksPool())
        for (TChannelTask* task : {FTask.get(), FCheckTask.get()})
            if (auto* t = dynamic_cast<TModbusTask*>(task)) pool->RemoveTask(t);
    TDevice::Stop();
    GenerateParams();
    FModbusSpace.reset();
}

// Sends a task whose buffers are already filled. With a pool, the pool takes it together with the
// channel; otherwise the channel's own queue does. A task the queue refuses is marked finished at
// once, so that it does not stay pending for an answer that cannot come.
void TElectricCounter::SendTask(TChannelTask* task, int channelIndex) {
    task->SetConnectionSettings(GetConnSettings(channelIndex));
    task->SetActive(true);
    auto* modbusTask = dynamic_cast<TModbusTask*>(task);
    if (TModbusTasksPool* pool = ModbusTasksPool(); pool && modbusTask) {
        modbusTask->FTCP = false;
        pool->AddTask(modbusTask, GetChannel(channelIndex));
        return;
    }
    // Outside a run there is no pool: the channel takes the task itself.
    if (!QueueTask(task, channelIndex)) task->SetFinished(true);
}

// Measures the time since the last good answer, which AcceptGoodAnswer records. With the default
// test period of 20000, a gap of 19999 is not idle and 20000 is.
bool TElectricCounter::SessionIdle() const {
    return NowAsSignedInt64() - FLastPollTime >= static_cast<std::int64_t>(FTestPeriod);
}

// The tag itself holds the session state: TakeStepAnswer reads it to decide whether the open step
// can be skipped.
void TElectricCounter::SetSessionOpened(bool value) {
    if (FSessionOpenedTag) FSessionOpenedTag->SetValue(TVariant(value));
}

bool TElectricCounter::TagBool(TTag* tag) {
    // The qualified name picks the free function; without it the method would call itself
    // endlessly.
    return orvik::TagBool(tag);
}

// True once when the local clock stands at the configured hour, minute and second. Set for
// 3:00:00, the first pass within that second returns true, later passes within it return false,
// and the first pass outside it arms the latch again. The second must be seen by a pass from the
// poll state.
bool TElectricCounter::AutoCorrectionDue() {
    if (!TagBool(FAutoCorrectTimeTag)) return false;
    const TDateTimeParts local = TDateTime::Now().Decode();
    if (local.Hour != FHourCorr || local.Minute != FMinCorr || local.Second != FSecondCorr) {
        FWasCorrection = false;
        return false;
    }
    if (FWasCorrection) return false;
    const std::pair<TSystemTag*, int> parts[] = {
        {FCorrHour, local.Hour}, {FCorrMinute, local.Minute}, {FCorrSecond, local.Second}};
    // The correction tags take the present time as both value and write value, replacing whatever
    // a client had entered.
    for (const auto& [tag, value] : parts) {
        tag->SetValue(TVariant(static_cast<std::uint8_t>(value)));
        tag->SetWriteValue(TVariant(static_cast<std::uint8_t>(value)));
    }
    FWasCorrection = true;  // one correction per matching second
    return true;
}

// Gives back a session block unless it failed less than FTryDelay ago; null makes the session wait
// in its present state. The block must not be null.
TMercuryBlock* TElectricCounter::SessionStepBlock(TMercuryBlock* block) {
    if (block->FFail && NowAsSignedInt64() - block->ReadLastPollTime() < static_cast<std::int64_t>(FTryDelay))
        return nullptr;
    block->FFail = false;
    return block;
}

// Walks the read blocks from where the last pass stopped and returns the first that is due. The
// index stays on the returned block; the good or failed answer moves it on. At the end it rewinds
// to 0 and returns null, so a new round begins on the next pass.
TMercuryBlock* TElectricCounter::NextDueBlock() {
    const std::int64_t now = NowAsSignedInt64();
    for (; FBlockIndex >= 0 && static_cast<std::size_t>(FBlockIndex) < FReadBlocks.GetCount();
         ++FBlockIndex) {
        // The unchecked cast requires FReadBlocks to hold nothing but TMercuryBlock objects.
        auto* block = static_cast<TMercuryBlock*>(FReadBlocks.GetItem(FBlockIndex));
        if (!block->GetEnable() || (block->FPollOnce && block->FPolledOnce)) continue;
        // Counted from the block's last poll: with period 1000 and a poll at 5000, the block is
        // skipped at 5999 and due at 6000. A failed block must also have waited out FTryDelay.
        const std::int64_t since = now - block->ReadLastPollTime();
        if (block->FFail) {
            if (since < static_cast<std::int64_t>(FTryDelay)) continue;
            block->FFail = false;
        }
        // "No period" never elapses, however long the machine has been up.
        const std::uint32_t period = block->GetPeriod(FCurrChannel);
        if (period == MercuryNoPeriod || since < static_cast<std::int64_t>(period)) continue;
        if (PollHeld(*block)) continue;
        return block;
    }
    FBlockIndex = 0;
    return nullptr;
}

// Records a success for whichever step was answered. Quality and times are set before UpdateTags,
// so that clients are told of the new values with their good quality.
void TElectricCounter::AcceptGoodAnswer(TMercuryBlock* block) {
    const std::int64_t now = NowAsSignedInt64();
    FLastPollTime = now;
    block->FQuality = OPC_QUALITY_GOOD;
    block->WriteLastPollTime(now);
    block->FTryCounter = 0;
    block->FFail = false;
    // Marks a read-once block as done, which keeps NextDueBlock from choosing it again until a new
    // session or a fix resets it; for other blocks the mark stays false.
    block->FPolledOnce = block->FPollOnce;
    SetTagsQuality(OPC_QUALITY_GOOD, block);
    UpdateTags(block);
    FConnectedTag->SetValue(TVariant(true));
    SetEnergyArrayMistake(block, false);
    IncCounter(FGoodTag);
    SetConnectionsState(FCurrChannel, true);
    // Moving on gives the following blocks their turn even if this one is already due again.
    ++FBlockIndex;
}

// Sends the same frame again: the send buffer is left as it was. The first request is not counted,
// so a try count of 3 allows four sendings in all, and 0 allows no repeat.
bool TElectricCounter::RetryRequest(TMercuryBlock* block) {
    if (block->FTryCounter >= FTryCount) return false;
    ++block->FTryCounter;
    // ProcessIncomingData has detached the block from the task, so it must be attached again or
    // the next answer would be dropped. The receive buffer is emptied to keep the old answer from
    // being taken for the new one.
    FTask->SetData(block);
    FTask->SetRecBuff({});
    FTask->SetWriteable(block->FWriteable);
    IncCounter(FSentTag);
    SendTask(FTask.get(), FCurrChannel);
    return true;
}

// ---- the session ----

TBlock* TElectricCounter::SelectReadBlock() {
    const bool idle = SessionIdle();
    // With no connection and no good answer for a whole test period, the session no longer counts
    // as open, so the next good test is followed by an open.
    if (!TagBool(FConnectedTag) && idle) SetSessionOpened(false);
    switch (FState) {
        case TSessionState::ssTest:
        case TSessionState::ssOpenSession:
            // A refused open waits out the try delay like a failed test.
            return SessionStepBlock(FState == TSessionState::ssTest ? FTestBlock : FOpenBlock);
        case TSessionState::ssFix:
            return FFixBlock;
        case TSessionState::ssCorrectTime:
            return FCorrectTimeBlock;
        case TSessionState::ssCommand:
            return FCommandBlock;
        case TSessionState::ssPoll:
            // A quiet line is tested again before more reads are sent to it. Regular good answers
            // keep renewing the idle time, so steady polling does not come here.
            if (idle) {
                FState = TSessionState::ssTest;
                return nullptr;
            }
            return SelectPollBlock();
    }
    return nullptr;
}

// Sets the priority within polling: clock correction, then the fix command, then driver commands,
// then due reads. One is started per pass, and a flag further down stays raised until its turn.
TBlock* TElectricCounter::SelectPollBlock() {
    // Called before the flag is looked at, not behind the ||, so the once-per-second latch and the
    // time tags are kept up even when a client's command is waiting.
    const bool correction = AutoCorrectionDue();
    if (correction || FCorrCmdFlag) {
        FCorrCmdFlag = false;
        FState = TSessionState::ssCorrectTime;
        ReportCorrectionStart();
        FCorrState->SetValue(TVariant(ElectricTexts::CorrectionStart));
        return nullptr;
    }
    if (FFixFlag) {
        FState = TSessionState::ssFix;
        FFixFlag = false;
        MessageString(ElectricTexts::FixStart);
        return nullptr;
    }
    if (CommandDue()) {
        FState = TSessionState::ssCommand;
        return nullptr;
    }
    return NextDueBlock();
}

void TElectricCounter::ReportCorrectionStart() {
    MessageString(ElectricTexts::CorrectionStart);
}

void TElectricCounter::PrepareReadTask(TChannelTask* task, TBlock* block, int channelIndex, int) {
    auto* mb = dynamic_cast<TMercuryBlock*>(block);
    if (!task || !mb) return;
    // The check of a channel is a test whatever step the session is at.
    const bool probe = task == FCheckTask.get() || channelIndex != FCurrChannel;
    const std::vector<std::uint8_t> frame = MakeRequest(probe ? TSessionState::ssTest : FState, *mb);
    if (probe) IncCounter(FSentTag);  // the read stage counts only the reads it starts
    // The task is filled completely before SendTask hands it over, as the pool or channel may
    // begin with it from then on.
    task->SetSendBuff(frame);
    task->SetData(block);
    task->SetWriteable(false);
    task->SetRecBuff({});
    SendTask(task, channelIndex);
}

void TElectricCounter::ProcessIncomingData() {
    if (!IncomingDataPreCheck()) return;
    auto* block = dynamic_cast<TMercuryBlock*>(FTask->GetData());
    // Detaching the block makes sure one answer is processed once. FailAnswer may attach it again
    // through RetryRequest.
    FTask->SetData(nullptr);
    if (!block) return;
    TAnswerOutcome outcome;
    if (!TakeAnswer(block, outcome)) FailAnswer(block, outcome);
}

// Keeps the first bytes up to the length that CheckCRCAndID reported; the minimum guards against a
// length beyond the buffer. For 5 received bytes and length 4, the first 4 are copied.
std::vector<std::uint8_t> TElectricCounter::AcceptedAnswer(std::span<const std::uint8_t> answer,
                                                           std::size_t length) {
    const std::span<const std::uint8_t> frame = answer.first(std::min(length, answer.size()));
    return {frame.begin(), frame.end()};
}

// Checks, then interprets, an answer; false sends the caller to FailAnswer with the quality left
// in outcome. Silence is not counted as received, but an answer that fails its check is.
bool TElectricCounter::TakeAnswer(TMercuryBlock* block, TAnswerOutcome& outcome) {
    const std::vector<std::uint8_t> received = FTask->GetRecBuff();
    if (received.empty()) return false;
    IncCounter(FRecTag);
    const std::size_t length = CheckCRCAndID(received, block, outcome.Quality);
    if (length == 0) return false;
    const std::vector<std::uint8_t> answer = AcceptedAnswer(received, length);
    // The low four bits of the second byte are a status, but only in a two-byte answer. There 0x05
    // is error 5 and 0x00 an acknowledgement; in a longer answer the same byte is left to the
    // decoder.
    outcome.Code = answer.size() >= 2 ? answer[1] & 0x0F : 0;
    if (answer.size() == 2 && outcome.Code != 0) {
        TakeErrorAnswer(block, outcome.Code);
        outcome.Quality = OPC_QUALITY_DEVICE_FAILURE;
        outcome.ErrorAnswer = true;
        return false;
    }
    // The step may already have changed FState here, so the code after this line must not assume
    // the state in which the request was sent.
    outcome.Quality = TakeStepAnswer(block, answer);
    if (outcome.Quality != OPC_QUALITY_GOOD) return false;
    AcceptGoodAnswer(block);
    return true;
}

// Handles a valid answer that carries an error code. The meter has understood and refused, so
// asking again is pointless; FailAnswer still runs afterwards and settles the state.
void TElectricCounter::TakeErrorAnswer(TMercuryBlock* block, std::uint8_t code) {
    const std::string text = ErrorText(code);
    MessageString(text);
    if (block == FCorrectTimeBlock) FCorrState->SetValue(TVariant(text));
    if (code == StatusSessionClosed) SetSessionOpened(false);
    if (code == StatusBadCommand) block->SetEnable(false);  // left out for the rest of the run
    // Using up the tries makes RetryRequest decline, so the refused request is not repeated.
    block->FTryCounter = FTryCount;
    IncCounter(FBadTag);
}

// Decodes data while polling; for the other steps it checks the acknowledgement and advances the
// state. AcceptGoodAnswer follows only when good quality is returned.
std::uint16_t TElectricCounter::TakeStepAnswer(TMercuryBlock* block, std::span<const std::uint8_t> answer) {
    if (FState == TSessionState::ssPoll) return DecodePollAnswer(block, answer);
    // Every other step is acknowledged by a status answer: the address and one byte.
    if (answer.size() != 2) {
        IncCounter(FBadTag);
        // An open answered with the wrong length starts over from the test instead of being tried
        // as a session.
        if (FState == TSessionState::ssOpenSession) FState = TSessionState::ssTest;
        return OPC_QUALITY_COMM_FAILURE;
    }
    // A last poll time of 0 lies far enough back for ordinary periods to have elapsed, and
    // clearing the mark lets read-once blocks be read again. Blocks with no period remain skipped.
    auto resetDue = [](TBlock* b) {
        b->WriteLastPollTime(0);
        b->FPolledOnce = false;
    };
    switch (FState) {
        case TSessionState::ssTest:
            // An already open session goes straight back to polling, which avoids opening it after
            // each idle test.
            FState = TagBool(FSessionOpenedTag) ? TSessionState::ssPoll : TSessionState::ssOpenSession;
            break;
        case TSessionState::ssOpenSession:
            SetSessionOpened(true);
            // Everything is read again in the new session.
            for (TBlock* b : FReadBlocks)
                if (!b->FTemporary) resetDue(b);
            FState = TSessionState::ssPoll;
            break;
        case TSessionState::ssFix:
            FState = TSessionState::ssPoll;
            // This is the computer's clock when the acknowledgement was processed, not a time read
            // from the meter.
            FFixTime->SetValue(TVariant(TDateTime::Now()));
            // The fixed values are read again at once.
            for (TBlock* b : FReadBlocks)
                if (auto* mb = dynamic_cast<TMercuryBlock*>(b); mb && mb->FCmd == 8 && mb->FParam == 0x14)
                    resetDue(mb);
            break;
        case TSessionState::ssCorrectTime:
            MessageString(ElectricTexts::CorrectionDone);
            FCorrState->SetValue(TVariant(ElectricTexts::CorrectionDone));
            FState = TSessionState::ssPoll;
            break;
        case TSessionState::ssCommand:
            FState = TSessionState::ssPoll;
            break;
        case TSessionState::ssPoll:
            break;  // decoded above
    }
    return OPC_QUALITY_GOOD;
}

// By default a history operation survives a failure if the channel was switched, since it can go
// on over the other channel; otherwise it ends. Block and quality play no part in this version.
bool TElectricCounter::FailureEndsOperation(const TMercuryBlock*, std::uint16_t, bool switched) const {
    return !switched;
}

// Runs after each failed answer. While tries remain, it just repeats the request and leaves state
// and tags alone. After that it tries the other channel, and only if there was no switch does it
// mark the failure on the tags.
void TElectricCounter::FailAnswer(TMercuryBlock* block, const TAnswerOutcome& outcome) {
    if (RetryRequest(block)) return;
    SetEnergyArrayMistake(block, true);
    const std::uint16_t quality = outcome.Quality;
    const bool switched = SwitchChannelOnFailure(quality);
    if (!switched) {
        // A communication failure means the meter is out of reach: a temporary block is given up,
        // and a failed test marks all tags through a null block. Other failures concern the one
        // block, and the connection still counts as alive.
        if (IsCommFailure(quality)) {
            FConnectedTag->SetValue(TVariant(false));
            if (block->FTemporary)
                (block->FWriteable ? FWriteBlocks : FReadBlocks).Remove(block);
            else
                SetBlockFailState(FState == TSessionState::ssTest ? nullptr : block, quality);
        } else {
            SetBlockFailState(block, quality);
        }
    }
    if (FailureEndsOperation(block, quality, switched)) {
        TOPCWriteSectionGuard section;
        ClearCurrentOperation(false);
    }
    // A failed read normally lets the next block go on. Failures in other steps return to the
    // test; a fix or correction is not started again by itself, because its flag was lowered when
    // it began.
    if (FState == TSessionState::ssPoll && !RetestAfter(outcome))
        ++FBlockIndex;
    else
        FState = TSessionState::ssTest;
}

// Keeps "no value" apart from zero: a null tag, an empty value and one that cannot be converted
// all give nullopt.
std::optional<double> TElectricCounter::TagNumber(TTag* tag) {
    if (!tag) return std::nullopt;
    try {
        const TVariant v = tag->GetValue();
        if (v.IsNull() || v.IsEmpty()) return std::nullopt;
        return v.AsDouble();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Unlike TagNumber, this turns a missing or unreadable value into 0, so callers cannot tell it
// from a real 0. Larger numbers keep their low byte: 300 gives 44. The tag must not be null.
std::uint8_t TElectricCounter::TagByte(TTag* tag) {
    try {
        const TVariant v = tag->GetValue();
        return v.IsNull() || v.IsEmpty() ? 0 : static_cast<std::uint8_t>(v.AsInt64() & 0xFF);
    } catch (const std::exception&) {
        return 0;
    }
}

bool TElectricCounter::EnableReadData() {
    if (TagBool(FEnableTag)) return TDevice::EnableReadData();
    // The meter closes an idle session by itself.
    if (SessionIdle()) SetSessionOpened(false);
    return false;
}

// Returns true while a channel is connected. Otherwise the tags are marked and published once, on
// the first pass after the loss, while pending history requests are failed on each pass so that
// new ones do not wait.
bool TElectricCounter::ProcessChannelsDisconnectedState() {
    if (ChannelsConnected()) return true;
    TOPCWriteSectionGuard section;
    if (FChannelWasConnected) {
        ResetReadBlocks(OPC_QUALITY_NOT_CONNECTED);
        SetTagsQuality(OPC_QUALITY_NOT_CONNECTED, nullptr);
        UpdateTags(nullptr);
        FChannelWasConnected = false;
    }
    FHistOperation = TMercuryHistOperation::choNone;
    AnswerHistoryOperations();
    FOperTags.Clear();
    ClearOnChannelsDisconnect();
    SetSessionOpened(false);
    return false;
}

void TElectricCounter::ProcessEnableTag() {
    TDevice::ProcessEnableTag();
    DisconnectOnPollOff(*this, [this] {
        SetTagsQuality(OPC_QUALITY_UNCERTAIN, nullptr);
        UpdateTags(nullptr);
    });
}

// Null without a reserve channel, so there is nothing to check. The check period is raised to the
// largest of itself, the test period and the channel's timeout: 5000, 20000 and 3000 give 20000.
// It is not lowered here when those shrink.
TBlock* TElectricCounter::GetCheckSecondChannelBlock() {
    TChannel* reserve = GetChannel(1);
    if (!reserve) return nullptr;
    FSecondChannelPeriod = std::max({FSecondChannelPeriod, FTestPeriod, reserve->GetTimeout()});
    return FTestBlock;
}

// The reserve channel counts as working only if the frame passes its check and the status bits are
// zero; an error answer from the meter is a failure here. Session state and read counters are left
// alone.
bool TElectricCounter::ProcessCheckSecondChannelData(int) {
    const std::vector<std::uint8_t> answer = FCheckTask->GetRecBuff();
    std::uint16_t quality = OPC_QUALITY_COMM_FAILURE;
    const std::size_t length = CheckCRCAndID(answer, FTestBlock, quality);
    if (length == 0) return false;
    // The status follows the address as the driver accepted it (an extended one cut to one byte).
    const std::vector<std::uint8_t> accepted = AcceptedAnswer(answer, length);
    return accepted.size() >= 2 && (accepted[1] & 0x0F) == 0;
}

// A null block stands for the whole device, so all its tags take the given quality. For a single
// block the tags take FQuality as it stands after the base call, not the argument.
void TElectricCounter::SetBlockFailState(TBlock* block, std::uint16_t quality) {
    TDevice::SetBlockFailState(block, quality);
    if (!block) {
        SetTagsQuality(quality, nullptr);
        UpdateTags(nullptr);
    } else if (dynamic_cast<TMercuryBlock*>(block)) {
        SetTagsQuality(block->FQuality, block);
        UpdateTags(block);
    }
}

// ---- tags ----

bool TElectricCounter::AuxilParamsReady() {
    for (std::size_t i = 0; i < FPermanentTags.GetCount(); ++i)
        if (FPermanentTags.GetItem(static_cast<long>(i))->GetValue().IsNull()) return false;
    return true;
}

// Null selects all the device's tags. SetFailValue comes first so that UpdateOnChange sees the
// final value; callers set the quality before calling.
void TElectricCounter::UpdateTags(TBlock* block) {
    const TTagsList& tags = block ? block->GetTags() : FTags;
    for (std::size_t i = 0; i < tags.GetCount(); ++i) {
        TTag* tag = tags.GetItem(static_cast<long>(i));
        tag->SetFailValue();
        tag->UpdateOnChange();
    }
}

// Null marks the value as not yet read, which is what AuxilParamsReady waits for. An unknown name
// leaves the tag without a param.
void TElectricCounter::InitPermanentTag(TMercuryTag* tag) {
    if (!tag) return;
    tag->SetValue(TVariant::Null());
    tag->SetParam(FindParam(tag->FIntName));
}

void TElectricCounter::EnableAuxilParam(bool enable, TMercuryBlock* block,
                                        std::initializer_list<TMercuryTag*> tags) {
    // More tags on the block than the helpers passed in means that other tags use it too, so its
    // polling must not be touched: with 3 tags on the block and 2 passed, nothing changes.
    if (!block || block->GetTags().GetCount() > tags.size()) return;
    if (enable)
        for (TMercuryTag* tag : tags)
            if (tag) tag->SetValue(TVariant::Null());
    block->SetEnable(enable);
    // Zero time and zero period together make an enabled block due at once; with "no period" left
    // in place NextDueBlock would skip it. Periods set by tags are kept.
    block->WriteLastPollTime(0);
    for (int channel = 0; channel < 2; ++channel)
        if (block->GetPeriod(channel) == MercuryNoPeriod) block->SetPeriod(channel, 0);
}

// The distance without sign, rounded to the nearest minute: half a day gives 720, 29 seconds give
// 0 and 31 seconds give 1.
std::int64_t TElectricCounter::MinutesDiff(TDateTime a, TDateTime b) {
    return static_cast<std::int64_t>(std::llround(std::fabs(a.Value() - b.Value()) * 60 * 24));
}

// Works out the time span to read, earlier end first, from whichever of start, end and count are
// given; 0 means not given. FSortAsc is set as a side effect and later used by
// FinishHistOperation, so a backward request is read the same way but sorted descending.
TElectricCounter::THistoryWindow TElectricCounter::HistoryWindow(const THistoryOperation& operation,
                                                                 TDateTime last, double tiDays) {
    const double start = operation.FStartTime.Value(), end = operation.FEndTime.Value();
    const double count = operation.FCount;
    FSortAsc = true;
    if (start == 0 && end == 0 && count == 0) {
        const auto* first = static_cast<THistoryTag*>(FOperTags.GetItem(0));
        return {first ? first->FAdwiseTime : TDateTime(0.0), last};
    }
    if (start == 0) {
        // Counted back from the end; without an end, from the newest record.
        const TDateTime to = end == 0 ? last : TDateTime(end);
        // With end 10.0, count 4 and a step of 0.5 days the window is 8.0 to 10.0.
        FSortAsc = false;
        return {TDateTime(to.Value() - count * tiDays), to};
    }
    if (end == 0) return {TDateTime(start), TDateTime(start + count * tiDays)};
    // With both ends given the count is not used here. A start later than the end swaps the two
    // and asks for descending order; equal ends widen to one step.
    const int order = CompareHistoryTime(operation.FStartTime, operation.FEndTime);
    if (order < 0) return {TDateTime(start), TDateTime(end)};
    if (order > 0) {
        FSortAsc = false;
        return {TDateTime(end), TDateTime(start)};
    }
    return {TDateTime(start), TDateTime(start + tiDays)};
}

// Abandons the operation at index 0 and returns it without results. It must leave the list before
// SetReady, and nothing may touch it afterwards.
void TElectricCounter::ClearCurrentOperation(bool success) {
    if (FArchiveReadBlock) FArchiveReadBlock->SetEnable(false);
    FReadHistoryTags.Clear();
    FOperTags.Clear();
    if (FHistOperations.GetCount() > 0) {
        THistoryOperation* operation = FHistOperations.GetOperation(0);
        operation->ClearResults();
        operation->FSuccess = success;
        FHistOperations.Delete(0);
        operation->SetReady(true);  // the requester may free it from here on
    }
    FHistOperation = TMercuryHistOperation::choNone;
}

// Ends the reading for the current tags: their values are sorted and bounded, then the operation
// is returned if no tags are left in FReadHistoryTags. Otherwise it stays at index 0, and with
// choNone set the next tags can be started.
void TElectricCounter::FinishHistOperation() {
    if (FArchiveReadBlock) FArchiveReadBlock->SetEnable(false);
    FHistOperation = TMercuryHistOperation::choNone;
    if (FHistOperations.GetCount() > 0) {
        THistoryOperation* operation = FHistOperations.GetOperation(0);
        for (std::size_t i = 0; i < FOperTags.GetCount(); ++i)
            if (THistoryValuesSet* set =
                    operation->GetValuesSetByTag(FOperTags.GetItem(static_cast<long>(i)))) {
                // Sorting comes before the bounds are processed, so ProcessBounds receives the
                // values in the requested order.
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

void TElectricCounter::AnswerHistoryOperations() {
    FHistOperations.FailAll();
}

// Tells whether there is a history request to serve. Without a connection all requests are failed
// and the reading state is reset; with one, cancelled requests are removed first, and the helper
// blocks are switched off when none remain.
bool TElectricCounter::CheckHistoryRequestsForExecution() {
    if (!TagBool(FConnectedTag)) {
        if (FArchiveReadBlock) FArchiveReadBlock->SetEnable(false);
        AnswerHistoryOperations();
        FReadHistoryTags.Clear();
        FOperTags.Clear();
        FHistOperation = TMercuryHistOperation::choNone;
        EnableAuxilBlocks(false, 255);
        return false;
    }
    // Going backwards keeps the indexes still to be visited valid: deleting entry 2 shifts the
    // entries after it, while 1 and 0 stay in place.
    for (std::size_t i = FHistOperations.GetCount(); i-- > 0;) {
        THistoryOperation* operation = FHistOperations.GetOperation(i);
        if (!operation->GetCanceled()) continue;
        if (i == 0) {
            // The one being served: the walk starts again with the next.
            FReadHistoryTags.Clear();
            FOperTags.Clear();
            if (FArchiveReadBlock) FArchiveReadBlock->SetEnable(false);
            FHistOperation = TMercuryHistOperation::choNone;
        }
        operation->ClearResults();
        FHistOperations.Delete(i);
        operation->SetReady(true);
    }
    if (FHistOperations.GetCount() > 0) return true;
    FHistOperation = TMercuryHistOperation::choNone;
    EnableAuxilBlocks(false, 255);
    return false;
}

// ---- settings ----

const TSettingsTable<TDevice>& TElectricCounter::Settings() {
    using R = TSettingRows<TDevice, TElectricCounter>;
    // The limits are passed as double, which holds this largest 32-bit value exactly.
    constexpr double u32 = 0xFFFFFFFF;
    static const R::TTable table = R::Table(
        &TDevice::Settings(),
        {
            R::Int("trydelay", R::Field<&TElectricCounter::FTryDelay>(), 1000).Clamped(0, u32),
            R::Int("trycount", R::Field<&TElectricCounter::FTryCount>(), 3).Clamped(0, u32),
            R::Int("testperiod", R::Field<&TElectricCounter::FTestPeriod>(), 20000).Clamped(0, u32),
            // Each meter kind sets its own answer size when made; a file without the key keeps it.
            R::Int("maxinsize", R::Field<&TElectricCounter::FMaxInSize>(), 16).Clamped(0, 0xFFFF).KeepsHeld(),
            R::Bool("autocorrectime", R::Field<&TElectricCounter::FAutoCorrectTime>(), false),
            R::Int("correcthour", R::Field<&TElectricCounter::FHourCorr>(), 0).Range(0, 0xFF),
            R::Int("correctminute", R::Field<&TElectricCounter::FMinCorr>(), 0).Range(0, 0xFF),
            R::Int("correctsecond", R::Field<&TElectricCounter::FSecondCorr>(), 0).Range(0, 0xFF),
        });
    return table;
}

void TElectricCounter::SaveSettings(INode& writer) {
    TDevice::SaveSettings(writer);
    Settings().Save(this, writer);
    SaveIndividualSettings(writer);
    SaveGroupedTags(writer, FTags, InVisibleGroup);
}

void TElectricCounter::LoadSettings(const TXmlNode& node) {
    TDevice::LoadSettings(node);
    Settings().Load(this, node);
    LoadIndividualSettings(node);
    // Groups are loaded before the tags that may be placed in them. Either section may be absent.
    // The tags get only their param names here; Start resolves these to params and blocks.
    if (const TXmlNode groups = node.child("groups")) FGroups->LoadSettings(groups, false);
    if (const TXmlNode tags = node.child("tags")) LoadGroupedTags(*this, tags);
}

}  // namespace orvik
