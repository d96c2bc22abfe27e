/*
 * Drives a metering device through repeated sessions as a state machine. SelectReadBlock picks the
 * next block from FCurrentState, PrepareReadTask queues its request, and ProcessIncomingData moves
 * the state on according to the answer; failed exchanges go to ProcessUnsuccessPoll, which repeats
 * the request or gives the block up. The catalogue is filled through CreateParam and
 * CreateReadWriteBlock, and Start joins the user tags to it in InitActiveBlocks, so blocks without
 * tags are not polled. FLastInDataTime ties the steps together: each answer with bytes renews it,
 * and a gap of FSilenceTime sends an open session back to sign-on.
 */
#include "drivers/electric/IEC61107Unit.h"

#include <algorithm>

#include "core/OPCWriteSection.h"
#include "core/SettingsUnit.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/Exceptions.h"
#include "foundation/OPCQuality.h"
#include "foundation/XmlUnit.h"

namespace orvik {

using namespace IEC61107;
using namespace IEC61107Blocks;

namespace {
// A missing tag, a Null value and a value that cannot be converted all count as false, so callers
// need no checks of their own.
bool TagHoldsTrue(TTag* tag) {
    if (!tag) return false;
    try {
        const TVariant v = tag->GetValue();
        return !v.IsNull() && v.AsBool();
    } catch (const std::exception&) {
        return false;
    }
}

// Case folding of the Latin and Cyrillic letters, for sorting names as users read them.
std::u16string FoldCase(const std::string& text) {
    std::u16string out = Utf8ToUtf16(text);
    for (char16_t& c : out) {
        // Both alphabets keep lower case 0x20 above upper case, so U+0416 becomes U+0436. U+0401
        // lies outside the 0x410 to 0x42F run and needs its own mapping to U+0451.
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c + 0x20);
        else if (c >= 0x410 && c <= 0x42F)
            c = static_cast<char16_t>(c + 0x20);
        else if (c == 0x401)
            c = 0x451;
    }
    return out;
}

// Tells whether a block's quality shows that the meter answered. The top two bits hold the status:
// 0xC0 is good, 0 is bad, and uncertain (0x40) gives false. A bad status still counts unless it is
// one of the two line failures, because an error such as 0x04 is not a lost line. The 0xFC mask
// drops the two limit bits before the comparison.
bool GoodOrMeterQuality(std::uint16_t quality) {
    if ((quality & 0xC0) == 0xC0) return true;
    const std::uint16_t sub = quality & 0xFC;
    return (quality & 0xC0) == 0 && sub != OPC_QUALITY_COMM_FAILURE && sub != OPC_QUALITY_NOT_CONNECTED;
}
}  // namespace

// ---- parameter and tag ----

void TIEC61107Param::SetGroupAndName(const std::string& group, const std::string& name) {
    FGroupName = group;
    FIntName = name;
    // The full name is the key of FParamsList and the text a tag stores, so changing the
    // "group.name" form would detach tags in saved configurations.
    FFullName = group + "." + name;
}

std::unique_ptr<TTag> TIEC61107Tag::CloneSelf() const {
    return CloneTag(*this);
}

const TSettingsTable<TTag>& TIEC61107Tag::Settings() {
    using R = TSettingRows<TTag, TIEC61107Tag>;
    static const R::TTable table =
        R::Table(&TSimpleTag::Settings(), {
                                              R::Text("param", R::Field<&TIEC61107Tag::FParamName>()),
                                          });
    return table;
}

void TIEC61107Tag::SaveSettings(INode& node) {
    TSimpleTag::SaveSettings(node);
    Settings().Save(this, node);
}

void TIEC61107Tag::LoadSettings(const TXmlNode& node) {
    TSimpleTag::LoadSettings(node);
    Settings().Load(this, node);
}

// Only a new tag takes the name and description from the catalogue; rebinding an existing tag
// keeps what the user entered. Type and access follow the parameter in both cases. A null
// parameter leaves the tag unchanged.
void TIEC61107Tag::BindParam(const TIEC61107Param* param, bool newTag) {
    if (!param) return;
    if (newTag) {
        SetName(param->FIntName);
        SetDescription(param->FDescription);
    }
    // The tag keeps the name, not the pointer; InitActiveBlocks looks the name up and sets FParam
    // when polling starts.
    FParamName = param->FFullName;
    SetVarType(param->FType);
    SetAccessType(param->FReadOnly ? TTagAccessType::atRead : TTagAccessType::atFull);
}

// ---- construction and catalogue ----

TIEC61107Device::~TIEC61107Device() = default;

void TIEC61107Device::SpecificInit() {
    FAddress = "1";
    FMode = iecProg;
    FPassword = AppSettings().GetIEC61107Password();
    FTryDelay = NewTryDelay;
    FTryCount = NewTryCount;
    FSilenceTime = NewSilenceTime;
    // The internal blocks exist before GenerateParams runs, so a descendant can refer to them
    // while it builds its catalogue.
    PrepareInternalBlocks();
    GenerateParams();
}

void TIEC61107Device::PrepareInternalBlocks() {
    FStartBlock = AddInternalBlock(std::make_unique<TStartBlock>(this));
    FStopBlock = AddInternalBlock(std::make_unique<TStopBlock>(this));
    FPasswordBlock = AddInternalBlock(std::make_unique<TPasswordBlock>(this));
    // The second-channel check gets a sign-on block of its own, so its try counter, quality and
    // poll time stay apart from those of FStartBlock.
    FCheckReserveBlock = AddInternalBlock(std::make_unique<TStartBlock>(this));
}

// Adds a parameter and returns a pointer that FParamsList owns. FBlock is still null at this
// point: until it is set, InitActiveBlocks leaves the parameter's tags out of polling.
TIEC61107Param* TIEC61107Device::CreateParam(const std::string& name, const std::string& group,
                                             const std::string& description, TVarType type, bool readOnly,
                                             std::int32_t index) {
    auto param = std::make_unique<TIEC61107Param>();
    param->SetGroupAndName(group, name);
    // The duplicate check comes before any list is touched, so a throw leaves the groups, the map
    // and the order as they were.
    if (FParamsList.count(param->FFullName))
        throw Exception::Fmt(IEC61107Texts::DuplicateParam, param->FFullName);
    if (std::find(FParamsGroups.begin(), FParamsGroups.end(), group) == FParamsGroups.end())
        FParamsGroups.push_back(group);
    param->FDescription = description;
    param->FType = type;
    param->FParamIndex = index;
    param->FReadOnly = readOnly;
    // Taken before the move empties param. Moving the unique_ptr does not move the object, so the
    // pointer stays valid in FParamsOrder while the map holds the parameter.
    TIEC61107Param* raw = param.get();
    FParamsList.emplace(raw->FFullName, std::move(param));
    FParamsOrder.push_back(raw);
    return raw;
}

// FReadBlocks takes over the block; the returned pointer is for setting it up and for linking
// parameters to it, not for deleting.
TReadWriteBlock* TIEC61107Device::CreateReadWriteBlock(const std::string& command) {
    auto block = std::make_unique<TReadWriteBlock>(this);
    block->FCommand = command;
    TReadWriteBlock* raw = block.get();
    FReadBlocks.Add(std::move(block));
    return raw;
}

// The match is exact, including case; an unknown name gives nullptr, which InitActiveBlocks
// accepts.
const TIEC61107Param* TIEC61107Device::FindParam(const std::string& fullName) const {
    const auto it = FParamsList.find(fullName);
    return it == FParamsList.end() ? nullptr : it->second.get();
}

std::vector<std::pair<std::string, const TIEC61107Param*>> TIEC61107Device::GetParamsList(
    const std::string& group) const {
    std::vector<std::pair<std::string, const TIEC61107Param*>> out;
    for (const TIEC61107Param* param : FParamsOrder)
        if (param->FGroupName == group) out.emplace_back(param->FIntName, param);
    // The stable sort keeps catalogue order among names that differ only in case.
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return FoldCase(a.first) < FoldCase(b.first); });
    return out;
}

// Builds the handler for answers with several lines, where each tag takes the line given by its
// parameter's FParamIndex. Index 2 reads lines[2]; -1, 0 or a tag without a parameter reads
// lines[0]. A line that is absent, cannot be parsed or carries a name other than the block's
// command gives Null for that tag.
TDataProcessMethod TIEC61107Device::ProcessArrayMethod() {
    return [](TIEC61107Block& block, const std::vector<std::string>& lines) {
        if (!TIEC61107Helper::PreCheck(lines, block)) return;
        for (std::size_t i = 0; i < block.GetTags().GetCount(); ++i) {
            TTag* tag = block.GetTags().GetItem(static_cast<long>(i));
            try {
                // The cast relies on InitActiveBlocks, which confirms the type with dynamic_cast
                // before it adds a tag to a block.
                const auto* param = static_cast<const TIEC61107Tag*>(tag)->FParam;
                const std::size_t index = param && param->FParamIndex > 0 ? param->FParamIndex : 0;
                std::string name, value;
                if (index < lines.size() && TIEC61107Helper::ExtractDataPair(lines[index], name, value) &&
                    name == block.FCommand) {
                    tag->SetValue(TVariant(value));
                    tag->SetQuality(OPC_QUALITY_GOOD);
                } else {
                    // No quality is set here: after a good poll SetTagsQuality turns good into
                    // uncertain for a Null value.
                    tag->SetValue(TVariant::Null());
                }
            } catch (const std::exception&) {
                // Catching inside the loop confines a failure to one tag; the rest of the block
                // still gets its values.
                tag->SetValue(TVariant::Null());
            }
        }
    };
}

// Builds the handler for an answer with one value: every tag of the block receives the same text,
// and FParamIndex plays no part.
TDataProcessMethod TIEC61107Device::ProcessSimpleStringMethod() {
    return [](TIEC61107Block& block, const std::vector<std::string>& lines) {
        std::string name, value;
        if (!TIEC61107Helper::CheckAndExtractSingleParam(lines, block, name, value)) return;
        for (std::size_t i = 0; i < block.GetTags().GetCount(); ++i) {
            TTag* tag = block.GetTags().GetItem(static_cast<long>(i));
            try {
                tag->SetValue(TVariant(value));
                tag->SetQuality(OPC_QUALITY_GOOD);
            } catch (const std::exception&) {
                tag->SetValue(TVariant::Null());
            }
        }
    };
}

// ---- system tags ----

void TIEC61107Device::MakeSystemTags() {
    TDevice::MakeSystemTags();
    MakeIDTag(varOleStr);
    FFix = CreateSystemTag("Fix", IEC61107Texts::FixTagDesc, nullptr, nullptr, TTagAccessType::atFull,
                           TVariant(false), varBoolean);
    FFixTime = CreateSystemTag("FFixTime", IEC61107Texts::FixTimeTagDesc, nullptr, nullptr,
                               TTagAccessType::atRead, TVariant(TDateTime(0)), varDate);
    PrepareSystemTagsTimeCorrection();
}

void TIEC61107Device::InitSystemTagsState() {
    TDevice::InitSystemTagsState();
    if (FIDTag) FIDTag->InitValues(TVariant(FAddress));
}

// The value of the ID tag takes precedence over the FAddress setting, which it is initialised
// from; the setting serves when the tag is absent or its value cannot be read as text.
std::string TIEC61107Device::GetCurrentAddress() {
    if (!FIDTag) return FAddress;
    try {
        return VarToStr(FIDTag->GetValue());
    } catch (const std::exception&) {
        return FAddress;
    }
}

void TIEC61107Device::ProcessEnableTag() {
    TDevice::ProcessEnableTag();
    // Only a device that is connected and has just been found disabled goes on to the reset below.
    if (TagHoldsTrue(FEnableTag) || !GetConnected()) return;
    for (TBlock* block : FActiveBlocks) {
        if (block->FTemporary) continue;
        block->FQuality = OPC_QUALITY_UNCERTAIN;
        // A poll time of 0 makes the block due as soon as polling is enabled again, and clearing
        // FPolledOnce lets blocks that are read once be read anew.
        block->WriteLastPollTime(0);
        block->FPolledOnce = false;
    }
    for (auto& block : FInternalBlocks) block->WriteLastPollTime(0);
    SetTagsQuality(OPC_QUALITY_UNCERTAIN, nullptr);
    UpdateTags(nullptr);
    // This has to follow UpdateTags, which recomputes the same tag from all read blocks, including
    // those the loop above did not reset.
    if (FConnectedTag) FConnectedTag->SetValue(TVariant(false));
    SetConnectionsState(0, false);
    SetConnectionsState(1, false);
}

// ---- start and stop ----

void TIEC61107Device::Start(bool manual) {
    TImportCSVDevice::Start(manual);
    FCurrentState = psStart;
    // After the first sign-on the password step passes control to FOldState, so it must start as
    // psPoll.
    FOldState = psPoll;
    FBlockIndex = 0;
    // With 0 the elapsed time in ProcessStartState equals the current tick, so once that is past
    // StartWindow the first sign-on is not held back.
    FLastInDataTime = 0;
    if (FEnableTag) {
        const bool enable = EnableOnStart();
        FEnableTag->SetValue(TVariant(enable));
        FEnableTag->SetWriteValue(TVariant(enable));
    }
    for (TSystemTag* counter : {FSentTag, FRecTag, FBadTag, FGoodTag})
        if (counter) counter->SetValue(TVariant(static_cast<std::uint32_t>(0)));
    for (auto& block : FInternalBlocks) block->Start();
    InitActiveBlocks();
}

// Looks up each tag's parameter, hands the tag to the parameter's block and rebuilds FActiveBlocks
// in the order of FReadBlocks. The list is cleared first, so a repeated call does not enter a
// block twice.
void TIEC61107Device::InitActiveBlocks() {
    FActiveBlocks.clear();
    for (std::size_t i = 0; i < FTags.GetCount(); ++i) {
        auto* tag = dynamic_cast<TIEC61107Tag*>(FTags.GetItem(static_cast<long>(i)));
        if (!tag) continue;
        const TIEC61107Param* param = FindParam(tag->FParamName);
        // Assigned before the check, so a name that is no longer in the catalogue also clears a
        // pointer left from an earlier run.
        tag->FParam = param;
        if (!param || !param->FBlock) continue;
        TBlock* block = param->FBlock;
        block->AddTag(tag);
        // A block is read as often as its most demanding tag asks, separately for each channel.
        // Periods are only lowered: a block at 60000 with tags at 5000 and 1000 ends at 1000.
        for (int channel = 0; channel < 2; ++channel)
            if (tag->GetPeriod(channel) < block->GetPeriod(channel))
                block->SetPeriod(channel, tag->GetPeriod(channel));
    }
    for (TBlock* block : FReadBlocks) {
        // A block without tags would still come due once the largest period has passed.
        if (block->GetTags().GetIsEmpty()) {
            block->SetEnable(false);
            continue;
        }
        FActiveBlocks.push_back(block);
        block->CheckPollOnce();
        block->SetEnable(true);
    }
}

void TIEC61107Device::Stop() {
    TImportCSVDevice::Stop();
    // All read blocks are stopped, not just the active ones. The list is then emptied, which makes
    // EnableReadData return false.
    for (TBlock* block : FReadBlocks) block->Stop();
    FActiveBlocks.clear();
}

// ---- queue step hooks ----

bool TIEC61107Device::ProcessChannelsDisconnectedState() {
    if (ChannelsConnected()) return true;
    TOPCWriteSectionGuard section;
    // FChannelWasConnected limits the marking of all tags to one pass per loss of connection,
    // while ClearOnChannelsDisconnect runs on each call as long as the channels are down.
    if (FChannelWasConnected) {
        SetAllBadNotConnected();
        FChannelWasConnected = false;
    }
    ClearOnChannelsDisconnect();
    return false;
}

TBlock* TIEC61107Device::GetCheckSecondChannelBlock() {
    return GetChannel(1) ? FCheckReserveBlock : nullptr;
}

bool TIEC61107Device::ProcessCheckSecondChannelData(int) {
    // Any received byte proves that the second channel works; the content is not examined.
    return FCheckTask && FCheckTask->GetRecSize() > 0;
}

bool TIEC61107Device::EnableReadData() {
    // A missing enable tag reads as false here and so keeps polling off.
    return TagHoldsTrue(FEnableTag) && !FActiveBlocks.empty();
}

// A block is due when its period has passed and, after a failure, FTryDelay as well, so the longer
// of the two counts. With a delay of 10000 and a period of 1000, a failed block waits 10000; with
// a period of 60000 it waits 60000. A block that is read once stays out after its first success
// until FPolledOnce is cleared.
bool TIEC61107Device::IsBlockDue(TBlock* block, std::int64_t now) const {
    if (!block->GetEnable() || (block->FPollOnce && block->FPolledOnce)) return false;
    const std::int64_t since = now - block->ReadLastPollTime();
    if (block->FFail && since < static_cast<std::int64_t>(FTryDelay)) return false;
    return since >= static_cast<std::int64_t>(block->GetPeriod(FCurrChannel));
}

bool TIEC61107Device::EnablePollStart() {
    // One time stamp serves the whole pass, so all blocks are judged at the same moment.
    const std::int64_t now = NowAsSignedInt64();
    return std::any_of(FActiveBlocks.begin(), FActiveBlocks.end(),
                       [&](TBlock* block) { return IsBlockDue(block, now); });
}

TBlock* TIEC61107Device::ProcessStartState() {
    const std::int64_t elapsed = NowAsSignedInt64() - FLastInDataTime;
    // Holds the sign-on back in the span between FSilenceTime and StartWindow after the last
    // answer. With 1500 and 5000, an elapsed time of 800 passes, 1500 to 4999 waits, and 5000
    // passes again. A silence time of 5000 or more leaves no waiting span. Even then a session
    // opens only if some block is due.
    if (elapsed >= static_cast<std::int64_t>(FSilenceTime) && elapsed < StartWindow) return nullptr;
    return EnablePollStart() ? FStartBlock : nullptr;
}

TBlock* TIEC61107Device::SelectReadBlock() {
    switch (FCurrentState) {
        case psStart:
            return ProcessStartState();
        case psPassword:
            return FPasswordBlock;
        case psPoll: {
            // Every due block of the list is read in this session; the break follows once the
            // choice has gone through the list without finding one. Ending it when the list position
            // reaches the count of active blocks would compare unlike things, and a session resumed
            // after a silence whose block is no longer due would wait here with nothing to send.
            if (TBlock* block = TDevice::SelectReadBlock()) return block;
            FCurrentState = psStop;
            return FStopBlock;
        }
        case psStop:
            return FStopBlock;
        case psCorrTime:
            return ProcessCorrectTime();
        case psFinished:
            // Returning nullptr leaves one selection without a request; the next call starts from
            // psStart and checks again whether a session is needed.
            FCurrentState = psStart;
            return nullptr;
    }
    return nullptr;
}

void TIEC61107Device::UncountSent() {
    if (!FSentTag) return;
    // The lock covers both the read and the write, so another change of the counter cannot fall
    // between them and be lost.
    auto guard = FSentTag->Lock();
    try {
        const std::uint64_t value = FSentTag->GetValue().AsUInt64();
        // The check for zero prevents a wrap: 0 minus 1 would be stored as 4294967295.
        if (value > 0) FSentTag->SetValue(TVariant(static_cast<std::uint32_t>(value - 1)));
    } catch (const std::exception&) {
    }
}

void TIEC61107Device::PrepareReadTask(TChannelTask* task, TBlock* block, int channelIndex, int) {
    auto* iecBlock = static_cast<TIEC61107Block*>(block);
    // Only FTask moves the session. Requests sent through another task, such as the second-channel
    // check, skip the silence test and leave the sent counter alone.
    const bool readStep = task == FTask.get();
    // The sign-on is exempt because it is the step that reopens a session. For example, with
    // FSilenceTime at 1500, a last answer at tick 10000 and a read prepared at 11600, the gap of
    // 1600 stores psPoll in FOldState and returns to psStart; once the password is accepted,
    // polling goes on.
    if (readStep && FCurrentState != psStart &&
        NowAsSignedInt64() - FLastInDataTime >= static_cast<std::int64_t>(FSilenceTime)) {
        // The meter has ended the session by its silence: sign on again and resume where it stood.
        // The password step itself is never the state to resume (it would follow itself), and the
        // unsent read stays due, or the resumed poll would find nothing to read.
        if (FCurrentState == psPoll || FCurrentState == psStop || FCurrentState == psCorrTime)
            FOldState = FCurrentState;
        FCurrentState = psStart;
        if (IsReadBlock(block)) block->WriteLastPollTime(0);
        UncountSent();
        return;
    }
    // One packet, one count: the read stage has counted this request (a repeat is counted where it
    // is queued again), so "SentPackets" follows the frames on the line.
    iecBlock->PrepareSend();
    const auto bytes = block->GetWriteBuffPointer();
    // An empty buffer means there is nothing to send. Disabling the block makes IsBlockDue reject
    // it, so it does not keep opening sessions.
    if (bytes.empty()) {
        block->SetEnable(false);
        if (readStep) UncountSent();
        return;
    }
    task->SetSendBuff(bytes);
    // The task carries the block so that ProcessIncomingData knows whose answer has arrived.
    task->SetData(block);
    task->SetWriteable(false);
    // The previous answer must go, because an empty receive buffer is what stands for no reply.
    task->SetRecBuff({});
    if (!QueueTask(task, channelIndex)) {
        task->SetData(nullptr);
        if (readStep) UncountSent();
    }
}

// Evaluates the answer to the queued request. A good one advances the state and publishes the
// block's tags; silence, a bad answer, a refusal or an exception ends in ProcessUnsuccessPoll. The
// one silence that is no failure is the one after the break.
void TIEC61107Device::ProcessIncomingData() {
    if (!IncomingDataPreCheck()) return;
    auto* block = static_cast<TIEC61107Block*>(FTask->GetData());
    // The task is released first; ProcessUnsuccessPoll attaches the block again if it repeats the
    // request.
    FTask->SetData(nullptr);
    // The starting value is what an empty reply is reported with, since no block handler then runs
    // to replace it.
    std::uint16_t quality = OPC_QUALITY_COMM_FAILURE;
    bool good = false;
    try {
        const std::vector<std::uint8_t> reply = FTask->GetRecBuff();
        if (reply.empty()) {
            // Many meters never answer the break: the session is over all the same. Failing the
            // break as a lost line would set every tag not connected at the end of every round.
            if (block == FStopBlock && FCurrentState == psStop) {
                FCurrentState = psFinished;
                block->FTryCounter = 0;
                return;
            }
        } else {
            // Any bytes renew the silence timer, even those of a bad answer, since they show that
            // the meter is still in the session.
            FLastInDataTime = NowAsSignedInt64();
            IncCounter(FRecTag);
            const std::uint8_t result = block->ProcessIncomingData(reply, quality);
            if (result == ResultBad) {
                IncCounter(FBadTag);
                // Bad answers that will be repeated stay out of the log; the message appears only
                // when the block has been disabled and is given up.
                if (!block->GetEnable())
                    MessageString(
                        fmt::sprintf(IEC61107Texts::ReadError, block->FCommand, block->FErrorMessage));
            } else if (result == ResultRefused) {
                block->FTryCounter = block->FTryCount;
                block->Reset();
                FCurrentState = psStart;
            } else {
                // A good answer does not have to finish a step: sign-on and clock correction stay
                // in their state until ResultDone, so one block can take several exchanges.
                switch (FCurrentState) {
                    case psStart:
                        if (result == ResultDone) FCurrentState = psPassword;
                        break;
                    case psPassword:
                        // FOldState is psPoll from Start on, until PrepareReadTask stores the
                        // state that a silence interrupted.
                        FCurrentState = FOldState;
                        break;
                    case psPoll:
                        ++FBlockIndex;
                        break;
                    case psStop:
                        FCurrentState = psFinished;
                        break;
                    case psCorrTime:
                        if (result == ResultDone) FCurrentState = psPoll;
                        break;
                    case psFinished:
                        break;
                }
                block->FFail = false;
                block->FPolledOnce = block->FPollOnce;
                block->FQuality = OPC_QUALITY_GOOD;
                // The quality has to be set before UpdateTags, which passes on the tags in the
                // state it finds them.
                SetTagsQuality(OPC_QUALITY_GOOD, block);
                UpdateTags(block);
                // The period runs from the answer, not from the request, so time spent on repeats
                // does not shorten the next interval.
                block->WriteLastPollTime(NowAsSignedInt64());
                block->FTryCounter = 0;
                // UpdateTags derives this tag from read blocks alone; any good answer, including
                // one to the sign-on, proves the connection and overrides that result.
                if (FConnectedTag) FConnectedTag->SetValue(TVariant(true));
                IncCounter(FGoodTag);
                SetConnectionsState(FCurrChannel, true);
                good = true;
            }
        }
    } catch (const std::exception&) {
        // The failure is booked before the exception goes on to the caller, so the block does not
        // stay without a repeat or a failed mark.
        ProcessUnsuccessPoll(block, quality);
        throw;
    }
    if (!good) ProcessUnsuccessPoll(block, quality);
}

void TIEC61107Device::ProcessUnsuccessPoll(TIEC61107Block* block, std::uint16_t quality) {
    if (!block) return;
    // FTryCount is the number of repeats after the first send: with 3 the counter goes 0, 1, 2, 3
    // and the request goes out up to four times. A disabled block is not repeated.
    if (block->FTryCounter < FTryCount && block->GetEnable()) {
        ++block->FTryCounter;
        FTask->SetData(block);
        FTask->SetRecBuff({});
        // Repeats do not pass through PrepareReadTask, so they are counted here, and only when
        // they were really queued.
        if (QueueTask(FTask.get(), FCurrChannel))
            IncCounter(FSentTag);
        else
            FTask->SetData(nullptr);
        return;
    }
    // Only the read blocks hold a place in the block choice.
    if (IsReadBlock(block)) ++FBlockIndex;
    const bool commFailure = IsCommFailure(quality);
    // A line failure closes the session; after any other error the meter is still answering, so
    // polling goes on with the remaining blocks.
    FCurrentState = commFailure ? psFinished : psPoll;
    // When the other channel takes over, the steps below are skipped, so the block is not marked
    // as failed and its tags keep their quality.
    if (SwitchChannelOnFailure(quality)) return;
    block->FTryCounter = 0;
    block->WriteLastPollTime(NowAsSignedInt64());
    block->FFail = true;
    block->FQuality = quality;
    // On a line failure this step would be wasted, as SetAllBadNotConnected sets every tag anyway.
    if (IsReadBlock(block) && !commFailure) {
        SetTagsQuality(quality, block);
        UpdateTags(block);
    }
    if (commFailure) SetAllBadNotConnected();
}

void TIEC61107Device::SetTagsQuality(std::uint16_t quality, TBlock* block) {
    if (!block) {
        for (std::size_t i = 0; i < FTags.GetCount(); ++i)
            FTags.GetItem(static_cast<long>(i))->SetQuality(quality);
        return;
    }
    for (std::size_t i = 0; i < block->GetTags().GetCount(); ++i) {
        TTag* tag = block->GetTags().GetItem(static_cast<long>(i));
        // A handler stores Null where the answer had no usable value; such a tag must not show
        // good quality just because the exchange succeeded.
        const bool null = tag->GetRawValue().IsNull();
        tag->SetQuality(null && quality == OPC_QUALITY_GOOD ? OPC_QUALITY_UNCERTAIN : quality);
    }
}

void TIEC61107Device::UpdateTags(TBlock* block) {
    TTagsList& tags = block ? block->GetTags() : FTags;
    for (std::size_t i = 0; i < tags.GetCount(); ++i) {
        TTag* tag = tags.GetItem(static_cast<long>(i));
        // The fail value has to be in place before UpdateOnChange, so that a change it makes is
        // reported in the same pass.
        tag->SetFailValue();
        tag->UpdateOnChange();
    }
    // The connection state is taken from all read blocks, whichever block was passed in. Blocks
    // read once are left out, since their quality is not renewed by later polls and would go on
    // showing a connection.
    bool connected = false;
    for (TBlock* b : FReadBlocks)
        if (!b->FPollOnce && GoodOrMeterQuality(b->FQuality)) connected = true;
    if (FConnectedTag) FConnectedTag->SetValue(TVariant(connected));
}

void TIEC61107Device::SetAllBadNotConnected() {
    // The blocks are changed before UpdateTags runs, so it finds none with a connected quality and
    // sets the connected tag to false. Zero poll times and cleared FPolledOnce flags make the
    // blocks readable again once the meter returns.
    for (TBlock* block : FReadBlocks) {
        block->FQuality = OPC_QUALITY_NOT_CONNECTED;
        block->FPolledOnce = false;
        block->WriteLastPollTime(0);
        block->FTryCounter = 0;
    }
    SetTagsQuality(OPC_QUALITY_NOT_CONNECTED, nullptr);
    UpdateTags(nullptr);
}

// ---- settings ----

const TSettingsTable<TDevice>& TIEC61107Device::Settings() {
    using R = TSettingRows<TDevice, TIEC61107Device>;
    // The limit is a double, which holds 4294967295 exactly, so clamping covers the full range of
    // the unsigned fields.
    constexpr double u32 = 0xFFFFFFFF;
    static const R::TTable table = R::Table(
        &TImportCSVDevice::Settings(),
        {
            R::Text("address", R::Field<&TIEC61107Device::FAddress>()),
            R::Enum("mode", R::Field<&TIEC61107Device::FMode>(), iecProg, {iecRead, iecProg}),
            R::Secret("password", R::Field<&TIEC61107Device::FPassword>()),
            R::Int("trydelay", R::Field<&TIEC61107Device::FTryDelay>(), LoadedTryDelay).Clamped(0, u32),
            R::Int("trycount", R::Field<&TIEC61107Device::FTryCount>(), LoadedTryCount).Clamped(0, u32),
            R::Int("silenttime", R::Field<&TIEC61107Device::FSilenceTime>(), LoadedSilenceTime)
                .Clamped(0, u32),
        });
    return table;
}

void TIEC61107Device::Assign(const TDevice& source) {
    TImportCSVDevice::Assign(source);
    // The table check shows that the source has this class's settings, and it is what the
    // static_cast relies on. From other device types only the base part is taken. Tags without a
    // group or in a hidden group are not copied, the same choice as in SaveSettings.
    if (source.GetSettingsTable().Includes(Settings()))
        CopyUserTags(static_cast<const TIEC61107Device&>(source),
                     [](const TTag* tag) { return tag->GetGroup() && tag->GetGroup()->GetVisible(); });
}

void TIEC61107Device::SaveSettings(INode& writer) {
    TImportCSVDevice::SaveSettings(writer);
    Settings().Save(this, writer);
    SaveUserTags(writer, [](const TTag* tag) { return tag->GetGroup() && tag->GetGroup()->GetVisible(); });
}

void TIEC61107Device::LoadSettings(const TXmlNode& node) {
    TImportCSVDevice::LoadSettings(node);
    // The mode is fixed only after this call, which would otherwise put the stored value back.
    Settings().Load(this, node);
    // "mode" is written but never taken from the file: a loaded device asks for programming mode.
    FMode = iecProg;
    if (const TXmlNode groups = node.child("groups")) FGroups->LoadSettings(groups, false);
    LoadUserTags(node);
}

}  // namespace orvik
