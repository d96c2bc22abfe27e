/*
 * Polls Mercury 200, 203 and 206 meters through one shared task, a block at a time, and serves
 * half-hour history from the meter's archive. Start calls PrepareBlocks, which binds tags to
 * catalogue rows by name, drops blocks without tags and adds the archive block; Stop builds the
 * catalogue anew. PrepareReadTask and PrepareWriteTask send the frames, and ProcessIncomingData
 * checks the answer, repeats a failed request and moves on. History requests pass through the
 * stages choNone, choQueue and choData, and the archive block's enable flag hands control between
 * ProcessHistoryQueue and the archive reply.
 */
#include "drivers/electric/Mercury200.h"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>

#include <fmt/printf.h>

#include "core/Config.h"
#include "core/DeviceTagsCommon.h"
#include "core/OPCWriteSection.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/Logs.h"
#include "foundation/OPCQuality.h"

namespace orvik {

namespace {

// The enable tag "does not hold false".
bool PollingOn(TTag* tag) {
    // A missing tag, a null or empty value and a value that can't be read as a boolean all count
    // as on; only a readable false stops the writes.
    if (!tag) return true;
    try {
        const TVariant v = tag->GetValue();
        return v.IsNull() || v.IsEmpty() || v.AsBool();
    } catch (const std::exception&) {
        return true;
    }
}

constexpr std::int64_t HalfHourMs = 30 * 60 * 1000;

}  // namespace

// ---- blocks, rows, tags ----

void TMerc200Block::SetDataBuff(std::span<const std::uint8_t> data) {
    if (FDataBuff.size() != data.size()) FDataBuff.resize(data.size());
    std::copy(data.begin(), data.end(), FDataBuff.begin());
}

// Copies what fits but returns the full stored size, so a result above the size of the destination
// tells of a cut copy: with 7 bytes stored and room for 4, four are copied and 7 is returned.
std::size_t TMerc200Block::GetDataBuff(std::span<std::uint8_t> destination) const {
    const std::size_t n = std::min(destination.size(), FDataBuff.size());
    std::copy_n(FDataBuff.begin(), n, destination.begin());
    return FDataBuff.size();
}

// A block is polled at the pace of its fastest tag, channel by channel: tags at 10000 and 3000
// give 3000. A block with no tags would get 0xFFFFFFFF, which is why PrepareBlocks calls this
// after the empty blocks are gone.
void TMerc200Block::SetPeriods() {
    for (int channel = 0; channel < 2; ++channel) {
        std::uint32_t period = 0xFFFFFFFFu;
        for (std::size_t i = 0; i < FTags.GetCount(); ++i)
            period = std::min(period, FTags.GetItem(static_cast<long>(i))->GetPeriod(channel));
        SetPeriod(channel, period);
    }
}

void TMerc200Param::SetGroupName(const std::string& value) {
    FGroupName = value;
    SetFullName();
}

void TMerc200Param::SetIntName(const std::string& value) {
    FIntName = value;
    SetFullName();
}

TMerc200Tag::TMerc200Tag() {
    SetPeriod(0, 10000);
    SetPeriod(1, 10000);
}

std::unique_ptr<TTag> TMerc200Tag::CloneSelf() const {
    return CloneTag(*this);
}

const TSettingsTable<TTag>& TMerc200Tag::Settings() {
    using R = TSettingRows<TTag, TMerc200Tag>;
    static const R::TTable table =
        R::Table(&TSimpleTag::Settings(), {
                                              R::Text("intname", R::Field<&TMerc200Tag::FIntName>()),
                                          });
    return table;
}

void TMerc200Tag::SaveSettings(INode& node) {
    TSimpleTag::SaveSettings(node);
    Settings().Save(this, node);
}

void TMerc200Tag::LoadSettings(const TXmlNode& node) {
    TSimpleTag::LoadSettings(node);
    Settings().Load(this, node);
}

// Ties a tag to a catalogue row by name, not by pointer: FIntName is what the settings keep and
// what PrepareBlocks looks up at start. Name and description come from the row only for a new tag,
// so the user's own texts survive, while type and access follow the row each time.
void TMerc200Tag::BindParam(const TMerc200Param* param, bool newTag) {
    if (!param) return;
    FIntName = param->GetFullName();
    if (newTag) {
        SetName(param->GetIntName());
        SetDescription(param->FDescription);
    }
    SetVarType(param->FType);
    SetAccessType(param->FAccess);
}

std::unique_ptr<TTag> TMerc200HistoryTag::CloneSelf() const {
    return CloneTag(*this);
}

void TMerc200HistoryTag::Assign(const TTag& source) {
    THistoryTag::Assign(source);
    if (const auto* s = dynamic_cast<const TMerc200HistoryTag*>(&source)) FHistPeriod = s->FHistPeriod;
}

// ---- registry ----

TMercury20x::~TMercury20x() {
    // The tags point into the catalogue.
    for (std::size_t i = 0; i < FTags.GetCount(); ++i)
        if (auto* tag = dynamic_cast<TMerc200Tag*>(FTags.GetItem(static_cast<long>(i))))
            tag->FParam = nullptr;
}

TMerc200Param* TMercury20x::FindParam(const std::string& fullName) const {
    for (const auto& param : FParams)
        if (param->GetFullName() == fullName) return param.get();
    return nullptr;
}

TMerc200Param* TMercury20x::GetParam(long index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= FParams.size()) return nullptr;
    return FParams[static_cast<std::size_t>(index)].get();
}

std::vector<std::pair<std::string, TMerc200Param*>> TMercury20x::GetParamsList(
    const std::string& groupName) const {
    std::vector<std::pair<std::string, TMerc200Param*>> list;
    for (const auto& param : FParams)
        if (param->GetGroupName() == groupName) list.emplace_back(param->GetIntName(), param.get());
    return list;
}

// Empties the catalogue. The tags' FParam pointers are nulled before the rows are destroyed, since
// they would dangle otherwise, and FArchiveReadBlock is dropped along with the list that holds the
// block. Restarting FBlockNameIndex at 1 makes the block names begin from the same number after
// each rebuild.
void TMercury20x::GenerateParams() {
    for (std::size_t i = 0; i < FTags.GetCount(); ++i)
        if (auto* tag = dynamic_cast<TMerc200Tag*>(FTags.GetItem(static_cast<long>(i))))
            tag->FParam = nullptr;
    FParamsGroups.clear();
    FParams.clear();
    FArchiveReadBlock = nullptr;
    FReadBlocks.Clear();
    FWriteBlocks.Clear();
    FBlockNameIndex = 1;
}

TMerc200Block* TMercury20x::CreateBlockByParams(std::uint8_t cmd, bool writeable) {
    auto block = std::make_unique<TMerc200Block>();
    block->FCmd = cmd;
    block->FWriteable = writeable;
    block->FTemporary = false;
    block->FEnableOPC = false;
    block->SetName(fmt::sprintf(Merc200DeviceTexts::BlockName, FBlockNameIndex++));
    // Write blocks start switched off and are enabled by PrepareWriteBlocks when a value waits for
    // them; read blocks start switched on.
    block->SetEnable(!writeable);
    block->FEnableConfig = !writeable;
    TMerc200Block* raw = block.get();
    (writeable ? FWriteBlocks : FReadBlocks).Add(block.release());
    return raw;
}

TMerc200Param* TMercury20x::CreateParam(std::uint8_t readCmd, std::uint8_t writeCmd, std::uint8_t subCmd,
                                        std::uint8_t index, std::uint8_t bitIndex, const std::string& intName,
                                        const std::string& groupName, TVarType type,
                                        const std::string& description, TTagAccessType access,
                                        TMerc200Block* readBlock, TMerc200Block* writeBlock) {
    auto param = std::make_unique<TMerc200Param>();
    param->FReadCmd = readCmd;
    param->FWriteCmd = writeCmd;
    param->FSubCmd = subCmd;
    param->FIndex = index;
    param->FBitIndex = bitIndex;
    param->SetIntName(intName);
    param->SetGroupName(groupName);
    param->FType = type;
    param->FDescription = description;
    param->FAccess = access;
    // Giving either block means both are taken as given, so a row passed only a read block has no
    // write block, whatever its access. With neither given, blocks are created by access: atRead
    // gets a read block, atWrite a write block, atFull both.
    if (readBlock || writeBlock) {
        param->FReadBlock = readBlock;
        param->FWriteBlock = writeBlock;
    } else {
        if (access != TTagAccessType::atWrite) param->FReadBlock = CreateReadBlock(readCmd);
        if (access != TTagAccessType::atRead) param->FWriteBlock = CreateWriteBlock(writeCmd);
    }
    if (std::find(FParamsGroups.begin(), FParamsGroups.end(), groupName) == FParamsGroups.end())
        FParamsGroups.push_back(groupName);
    TMerc200Param* raw = param.get();
    FParams.push_back(std::move(param));
    return raw;
}

// ---- creation and settings ----

void TMercury20x::PrepareHistoricalTags() {
    // Repeated calls do no harm: the group is made once, and the tag only while the list is empty.
    // LoadSettings relies on this to bring back the history tag.
    if (!FHistoryGroup) {
        FHistoryGroup = std::make_unique<TGroup>(true);
        FHistoryGroup->SetName(Merc200DeviceTexts::HistoryGroup);
    }
    if (!FHistoryTags.GetIsEmpty()) return;
    auto tag = std::make_unique<TMerc200HistoryTag>();
    tag->SetName(Merc200DeviceTexts::HistoryTag);
    tag->SetDescription(Merc200DeviceTexts::HistoryDesc);
    tag->SetVarType(varDouble);
    tag->SetAccessType(TTagAccessType::atRead);
    tag->SetGroup(FHistoryGroup.get());
    tag->SetOwner(this);
    FHistoryTags.Add(tag.release());
}

void TMercury20x::SpecificInit() {
    FPermissions =
        ENABLE_EDIT_DEVICE | ENABLE_ADD_TAGSGROUP | ENABLE_POLL_SWITCH | CHANGE_TAGS_GROUP_SETTINGS;
    GenerateParams();
    FTryDelay = 30000;
    FTryCount = 3;
}

void TMercury20x::MakeSystemTags() {
    TDevice::MakeSystemTags();
    MakeIDTag(varLongWord);
}

void TMercury20x::InitSystemTagsState() {
    TDevice::InitSystemTagsState();
    if (FIDTag) FIDTag->InitValues(TVariant(FID));
}

const TSettingsTable<TDevice>& TMercury20x::Settings() {
    using R = TSettingRows<TDevice, TMercury20x>;
    constexpr double u32 = 0xFFFFFFFF;
    static const R::TTable table =
        R::Table(&TDevice::Settings(),
                 {
                     R::Int("id", R::Field<&TMercury20x::FID>(), 1).Clamped(0, u32),
                     R::Int("trydelay", R::Field<&TMercury20x::FTryDelay>(), 1000).Clamped(0, u32),
                     R::Int("trycount", R::Field<&TMercury20x::FTryCount>(), 3).Clamped(0, u32),
                 });
    return table;
}

void TMercury20x::Assign(const TDevice& source) {
    TDevice::Assign(source);
    if (source.GetSettingsTable().Includes(Settings()))
        AssignVisibleTags(*this, static_cast<const TMercury20x&>(source).FTags);
}

void TMercury20x::SaveSettings(INode& writer) {
    TDevice::SaveSettings(writer);
    Settings().Save(this, writer);
    SaveGroupedTags(writer, FTags, InVisibleGroup);
}

void TMercury20x::LoadSettings(const TXmlNode& node) {
    TDevice::LoadSettings(node);
    Settings().Load(this, node);
    if (const TXmlNode groups = node.child("groups")) FGroups->LoadSettings(groups, false);
    // Cleared settings take the history tag along.
    PrepareHistoricalTags();
    if (const TXmlNode tags = node.child("tags")) LoadGroupedTags(*this, tags);
}

// ---- run ----

void TMercury20x::Start(bool manual) {
    TDevice::Start(manual);
    PrepareBlocks();
    // The probe block asked for above may have gone with the empty blocks.
    FCheckBlock = GetCheckSecondChannelBlock();
    if (FIDTag) FIDTag->InitValues(TVariant(FID));
    FBlockIndex = 0;
    FWriteBlockIndex = 0;
    FReadCounter = 0;
    FHistOperation = TMerc200HistOperation::choNone;
}

void TMercury20x::Stop() {
    TDevice::Stop();
    FReadHistoryTags.Clear();
    // PrepareBlocks removed the blocks without tags and cleared the rows' pointers to them. The
    // next Start may have other tags, so the full catalogue is built again here.
    GenerateParams();
}

void TMercury20x::PrepareBlocks() {
    for (std::size_t i = 0; i < FTags.GetCount(); ++i) {
        auto* tag = dynamic_cast<TMerc200Tag*>(FTags.GetItem(static_cast<long>(i)));
        if (!tag) continue;
        // A name not in the catalogue leaves FParam null; the tag then joins no block and is
        // neither read nor written.
        tag->FParam = FindParam(tag->FIntName);
        TMerc200Param* param = tag->FParam;
        if (!param) continue;
        if (param->FAccess != TTagAccessType::atWrite && param->FReadBlock) param->FReadBlock->AddTag(tag);
        if (param->FAccess != TTagAccessType::atRead && param->FWriteBlock) param->FWriteBlock->AddTag(tag);
    }
    RemoveEmptyBlocks(FReadBlocks);
    RemoveEmptyBlocks(FWriteBlocks);
    // Rows of removed blocks must not point at them.
    std::set<const TBlock*> alive;
    for (TBlock* block : FReadBlocks) alive.insert(block);
    for (TBlock* block : FWriteBlocks) alive.insert(block);
    for (const auto& param : FParams) {
        if (!alive.count(param->FReadBlock)) param->FReadBlock = nullptr;
        if (!alive.count(param->FWriteBlock)) param->FWriteBlock = nullptr;
    }
    for (TBlock* b : FReadBlocks) {
        auto* block = static_cast<TMerc200Block*>(b);
        block->SetPeriods();
        block->Start();
        block->FTryCount = FTryCount;
        block->FTryDelay = FTryDelay;
        // No answer has been stored in this run yet. Until one is, PrepareWriteTask refuses writes
        // that need the block's image.
        block->FDataRead = false;
    }
    for (TBlock* block : FWriteBlocks) block->SetEnable(false);
    // Created after RemoveEmptyBlocks, which would drop it for having no tags. It is the last
    // block to join FReadBlocks and stays disabled with zero periods until ProcessHistoryQueue
    // switches it on for one request at a time.
    FArchiveReadBlock = CreateReadBlock(Merc200ArchiveCmd);
    FArchiveReadBlock->FTryCount = FTryCount;
    FArchiveReadBlock->FTryDelay = FTryDelay;
    FArchiveReadBlock->SetPeriod(0, 0);
    FArchiveReadBlock->SetPeriod(1, 0);
    FArchiveReadBlock->SetEnable(false);
}

std::uint32_t TMercury20x::GetAddress() {
    return static_cast<std::uint32_t>(GetIDTagNumber().value_or(FID) & 0xFFFFFFFFu);
}

void TMercury20x::LogFrameError(const char* text) {
    SaveAppLog(fmt::sprintf(Merc200DeviceTexts::FrameError, GetActiveChannelName(), FName, text));
}

bool TMercury20x::ProcessChannelsDisconnectedState() {
    // The first callback marks the tags as not connected; the second gives up the history walk and
    // fails the waiting requests, so no client is left waiting for a channel that is gone.
    return ProcessChannelsLoss(
        [this] {
            ResetReadBlocks(OPC_QUALITY_NOT_CONNECTED);
            SetTagsQuality(OPC_QUALITY_NOT_CONNECTED, nullptr);
            UpdateTags(nullptr);
        },
        [this] {
            FHistOperation = TMerc200HistOperation::choNone;
            if (FArchiveReadBlock) FArchiveReadBlock->SetEnable(false);
            FReadHistoryTags.Clear();
            AnswerHistoryOperations();
        });
}

void TMercury20x::ProcessEnableTag() {
    TDevice::ProcessEnableTag();
    DisconnectOnPollOff(*this, [this] {
        SetTagsQuality(OPC_QUALITY_UNCERTAIN, nullptr);
        UpdateTags(nullptr);
    });
}

TBlock* TMercury20x::GetCheckSecondChannelBlock() {
    if (!GetChannel(1) || FReadBlocks.GetIsEmpty()) return nullptr;
    TBlock* first = FReadBlocks.GetItem(0);
    // The archive block is added last, so finding it first means there is no ordinary block to
    // probe the second channel with.
    return first == FArchiveReadBlock ? nullptr : first;
}

bool TMercury20x::ProcessCheckSecondChannelData(int) {
    auto* block = dynamic_cast<TMerc200Block*>(FCheckBlock);
    if (!FCheckTask || !block) return false;
    const std::vector<std::uint8_t> answer = FCheckTask->GetRecBuff();
    // The main path's frame rules (a 0xFF preamble skipped, bytes after the CRC ignored): a meter
    // that answers so on the main line would otherwise never let its reserve line count as good.
    // Of the echo only the address counts here.
    const TMerc200Frame frame = CheckMerc200Frame(answer, GetAddress(), block->FCmd, false);
    // A bad-command error still proves that the meter with this address answered, so the channel
    // counts as good. The texts are compared through string_view because == on two char pointers
    // would compare addresses.
    return frame.Error == nullptr || std::string_view(frame.Error) == Merc200Texts::BadCommand;
}

void TMercury20x::PrepareReadTask(TChannelTask* task, TBlock* block, int channelIndex, int) {
    auto* b = dynamic_cast<TMerc200Block*>(block);
    if (!task || !b) return;
    std::vector<std::uint8_t> frame;
    if (b == FArchiveReadBlock) {
        frame = MakeMerc200ArchiveRead(GetAddress(), FCurrTime);
    } else {
        std::uint8_t sub = 0;
        if (!b->GetTags().GetIsEmpty())
            if (const auto* tag = dynamic_cast<const TMerc200Tag*>(b->GetTags().GetItem(0));
                tag && tag->FParam)
                sub = tag->FParam->FSubCmd;
        frame = MakeMerc200Read(GetAddress(), b->FCmd, sub);
    }
    if (frame.empty()) return;
    task->SetSendBuff(frame);
    // ProcessIncomingData learns from this pointer whose answer has come. The receive buffer is
    // emptied below so that bytes of an earlier answer can't be taken for the new one.
    task->SetData(block);
    task->SetWriteable(false);
    task->SetRecBuff({});
    // The read stage counts the reads it starts; the probe is counted here.
    if (task == FCheckTask.get()) IncCounter(FSentTag);
    QueueTask(task, channelIndex);
}

// Handles one finished request from check to bookkeeping. The quality starts as a communication
// failure, which covers silence and frame errors; data the decoder refuses gives a device failure,
// and only a good result gets past the failure branch. FBlockIndex or FWriteBlockIndex moves on
// only when the block is done, well or badly, so a retry stays with the same block.
void TMercury20x::ProcessIncomingData() {
    if (!IncomingDataPreCheck()) return;
    auto* block = dynamic_cast<TMerc200Block*>(FTask->GetData());
    FTask->SetData(nullptr);
    if (!block) return;
    std::uint16_t quality = OPC_QUALITY_COMM_FAILURE;
    const std::vector<std::uint8_t> answer = FTask->GetRecBuff();
    if (!answer.empty()) {
        IncCounter(FRecTag);
        const TMerc200Frame frame = CheckMerc200Frame(answer, GetAddress(), block->FCmd, block->FWriteable);
        if (frame.Error) {
            LogFrameError(frame.Error);
            IncCounter(FBadTag);
        } else {
            IncCounter(FGoodTag);
            const auto data = std::span(answer).subspan(frame.Offset, frame.Length);
            if (block->FWriteable) {
                // Any echo is taken; the written values are read back at once.
                quality = OPC_QUALITY_GOOD;
                if (!block->FWriteTags.GetIsEmpty())
                    if (const auto* tag = dynamic_cast<const TMerc200Tag*>(block->FWriteTags.GetItem(0));
                        tag && tag->FParam && tag->FParam->FReadBlock)
                        tag->FParam->FReadBlock->WriteLastPollTime(0);
            } else {
                // The raw data is kept as the image a later write starts from. For a first read,
                // FDataRead is set further down only after the decoding has succeeded.
                block->SetDataBuff(data);
                quality = block == FArchiveReadBlock ? ProcessArchiveReplyFromCounter(data)
                                                     : ProcessReadReplyFromCounter(block, data);
            }
        }
    }
    if (quality != OPC_QUALITY_GOOD) {
        // The task still holds the frame in its send buffer, so only the block pointer, the write
        // flag and the receive buffer are set again. With FTryCount 3 and the counter at 0, the
        // frame is repeated three times, four sendings in all.
        if (block->FTryCounter < FTryCount) {
            ++block->FTryCounter;
            FTask->SetData(block);
            FTask->SetRecBuff({});
            FTask->SetWriteable(block->FWriteable);
            IncCounter(FSentTag);
            QueueTask(FTask.get(), FCurrChannel);
            return;
        }
        if (block->FWriteable) {
            ++FWriteBlockIndex;
            block->FTryCounter = 0;
            FailWrite(block);
        } else {
            ++FBlockIndex;
        }
        // When the failure moves the exchange to the other channel, the code below is skipped, so
        // the tags and the history request are not failed here.
        if (SwitchChannelOnFailure(quality)) return;
        // A meter that answered with data the decoder refuses is still connected, so the flag
        // falls only on a communication failure.
        if (IsCommFailure(quality)) FConnectedTag->SetValue(TVariant(false));
        SetBlockFailState(block, quality);
        ClearCurrentOperation(false);
        return;
    }
    const std::int64_t now = NowAsSignedInt64();
    block->FQuality = OPC_QUALITY_GOOD;
    block->WriteLastPollTime(now);
    block->FTryCounter = 0;
    block->FFail = false;
    block->FPolledOnce = block->FPollOnce;
    if (block->FWriteable) {
        ++FWriteBlockIndex;
        // Left enabled, the block would be sent again by a later pass of ProcessWriteQueue.
        block->SetEnable(false);
        SetErrorForBlockWriteOperation(block, HR_S_OK);
    } else {
        ++FBlockIndex;
        if (block != FArchiveReadBlock) block->FDataRead = true;
        SetTagsQuality(OPC_QUALITY_GOOD, block);
        UpdateTags(block);
    }
    FConnectedTag->SetValue(TVariant(true));
    SetConnectionsState(FCurrChannel, true);
}

std::uint16_t TMercury20x::ProcessReadReplyFromCounter(TMerc200Block* block,
                                                       std::span<const std::uint8_t> frame) {
    const TTagsList& tags = block->GetTags();
    std::vector<TMerc200Place> places;
    for (std::size_t i = 0; i < tags.GetCount(); ++i) {
        const auto* tag = dynamic_cast<const TMerc200Tag*>(tags.GetItem(static_cast<long>(i)));
        TMerc200Place place;
        if (tag && tag->FParam)
            place = {tag->FParam->FIndex, tag->FParam->FBitIndex, tag->FParam->FSubCmd, tag->FParam->FType,
                     tag->GetReadOnly()};
        places.push_back(place);
    }
    const auto values = DecodeMerc200Answer(block->FCmd, frame, places);
    if (!values) return OPC_QUALITY_DEVICE_FAILURE;
    for (std::size_t i = 0; i < tags.GetCount() && i < values->size(); ++i) {
        try {
            tags.GetItem(static_cast<long>(i))->SetValue((*values)[i]);
        } catch (const std::exception&) {
            // A value the tag's type refuses leaves the tag as it was.
        }
    }
    return OPC_QUALITY_GOOD;
}

void TMercury20x::SetTagsQuality(std::uint16_t quality, TBlock* block) {
    // The archive block holds history tags, whose quality is stored with each record, so no
    // quality for the whole block is put on them.
    if (block && block == FArchiveReadBlock) return;
    TDevice::SetTagsQuality(quality, block);
}

void TMercury20x::UpdateTags(TBlock* block) {
    if (block && block == FArchiveReadBlock) return;
    const TTagsList& tags = block ? block->GetTags() : FTags;
    for (std::size_t i = 0; i < tags.GetCount(); ++i) {
        auto* tag = dynamic_cast<TMerc200Tag*>(tags.GetItem(static_cast<long>(i)));
        if (!tag) continue;
        tag->SetFailValue();
        tag->UpdateOnChange();
    }
}

void TMercury20x::SetBlockFailState(TBlock* block, std::uint16_t quality) {
    // Write blocks are answered through FailWrite and archive requests through
    // ClearCurrentOperation, so neither takes a failed state here.
    if (block && (block->FWriteable || block == FArchiveReadBlock)) return;
    TDevice::SetBlockFailState(block, quality);
    SetTagsQuality(quality, block);
    UpdateTags(block);
}

// ---- writes ----

void TMercury20x::PrepareWriteBlocks() {
    TDevice::PrepareWriteBlocks();
    // Each call picks one write block, that of the first waiting tag that has one, and takes over
    // the other waiting tags of the same block, so they share a frame. With tags for blocks A, B,
    // A, both A tags are moved and B stays in FWriteTags for a later call.
    TMerc200Block* selected = nullptr;
    for (long i = 0; i < static_cast<long>(FWriteTags.GetCount());) {
        auto* tag = dynamic_cast<TMerc200Tag*>(FWriteTags.GetItem(i));
        TMerc200Block* block = tag && tag->FParam ? tag->FParam->FWriteBlock : nullptr;
        if (!block) {
            FWriteTags.Delete(i);  // written nowhere
            continue;
        }
        if (!selected) {
            selected = block;
            block->FWriteTags.Clear();
            block->SetEnable(true);
        }
        if (block == selected) {
            block->FWriteTags.Add(tag);
            FWriteTags.Delete(i);
            continue;
        }
        ++i;
    }
}

void TMercury20x::ProcessWriteQueue() {
    // Sends at most one block per call, as writes go through the single FTask. The scan goes on
    // from FWriteBlockIndex, which ProcessIncomingData advances after a finished write; when
    // nothing enabled is found up to the end, it returns to 0 for the next call.
    if (FWriteBlocks.GetIsEmpty() || !PollingOn(FEnableTag)) return;
    const long count = static_cast<long>(FWriteBlocks.GetCount());
    for (long i = std::max(FWriteBlockIndex, 0); i < count; ++i) {
        auto* block = static_cast<TMerc200Block*>(FWriteBlocks.GetItem(i));
        if (!block->GetEnable()) continue;
        FWriteBlockIndex = static_cast<int>(i);
        PrepareWriteTask(FTask.get(), block, FCurrChannel);
        return;
    }
    FWriteBlockIndex = 0;
}

void TMercury20x::FailWrite(TMerc200Block* block) {
    block->SetEnable(false);
    SetErrorForBlockWriteOperation(block, HR_E_FAIL);
}

// Puts the values of the block's waiting tags into one frame, with the command taken from the
// first tag's row. A way out that doesn't queue the task goes through FailWrite, so the writer
// gets an answer even when something here throws.
void TMercury20x::PrepareWriteTask(TChannelTask* task, TMerc200Block* block, int channelIndex) {
    try {
        const auto* first = block->FWriteTags.GetIsEmpty()
                                ? nullptr
                                : dynamic_cast<TMerc200Tag*>(block->FWriteTags.GetItem(0));
        if (!task || !first || !first->FParam) {
            FailWrite(block);
            return;
        }
        const TMerc200Param* param = first->FParam;
        std::vector<TMerc200WriteItem> items;
        for (std::size_t i = 0; i < block->FWriteTags.GetCount(); ++i) {
            auto* tag = dynamic_cast<TMerc200Tag*>(block->FWriteTags.GetItem(static_cast<long>(i)));
            if (!tag || !tag->FParam) continue;
            items.push_back(
                {tag->FParam->FIndex, tag->FParam->FBitIndex, tag->FParam->FSubCmd, tag->GetWriteValue()});
        }
        const TMerc200Block* readBlock = param->FReadBlock;
        if (Merc200WriteNeedsImage(param->FWriteCmd, items) && (!readBlock || !readBlock->FDataRead)) {
            // The image is still zeros: sending it would overwrite the meter's own settings.
            MessageString(fmt::sprintf(Merc200DeviceTexts::WriteBeforeRead, first->GetFullName()));
            FailWrite(block);
            return;
        }
        const auto image = readBlock ? readBlock->GetDataBuff() : std::span<const std::uint8_t>{};
        const auto write = MakeMerc200Write(GetAddress(), param->FWriteCmd, image, items);
        if (!write) {
            FailWrite(block);
            return;
        }
        // Once the frame holds the value, the write values go back to false, so a one-shot command
        // isn't left standing in the tags.
        if (write->ResetWriteValue)
            for (std::size_t i = 0; i < block->FWriteTags.GetCount(); ++i)
                block->FWriteTags.GetItem(static_cast<long>(i))->SetWriteValue(TVariant(false));
        block->FTryCounter = 0;
        task->SetSendBuff(write->Frame);
        task->SetData(block);
        task->SetWriteable(true);
        task->SetRecBuff({});
        IncCounter(FSentTag);
        QueueTask(task, channelIndex);
    } catch (const std::exception&) {
        FailWrite(block);
    }
}

// ---- archive ----

void TMercury20x::AnswerHistoryOperations() {
    FHistOperations.FailAll();
}

bool TMercury20x::CheckHistoryRequestsForExecution() {
    if (!TagBool(FConnectedTag)) {
        if (FArchiveReadBlock) FArchiveReadBlock->SetEnable(false);
        AnswerHistoryOperations();
        FReadHistoryTags.Clear();
        FHistOperation = TMerc200HistOperation::choNone;
        return false;
    }
    // Cancelled requests are taken out from the end, so that Delete doesn't shift the ones still
    // to be visited. Position 0 is the request being read, so its cancellation also stops the
    // walk. SetReady comes last, when the results are already cleared.
    for (long i = static_cast<long>(FHistOperations.GetCount()) - 1; i >= 0; --i) {
        THistoryOperation* operation = FHistOperations.GetOperation(static_cast<std::size_t>(i));
        if (!operation->GetCanceled()) continue;
        if (i == 0) {
            FReadHistoryTags.Clear();
            if (FArchiveReadBlock) FArchiveReadBlock->SetEnable(false);
            FHistOperation = TMerc200HistOperation::choNone;
        }
        FHistOperations.Delete(static_cast<std::size_t>(i));
        operation->ClearResults();
        operation->SetReady(true);
    }
    if (FHistOperations.GetCount() == 0) {
        FHistOperation = TMerc200HistOperation::choNone;
        return false;
    }
    return true;
}

// Works out the window and the sort direction; a zero time means not given. Start 10:00 with a
// count of 4 gives a span of 7200000 ms and the window 10:00 to 12:00, ascending; end 12:00 with a
// count of 4 and no start gives the same window, descending. A start after the end is swapped and
// descending, and equal times give one half hour.
void TMercury20x::SetWindow(THistoryOperation& operation) {
    FSortAsc = true;
    const TDateTime start = operation.FStartTime, end = operation.FEndTime;
    const std::uint32_t count = operation.FCount;
    const std::int64_t span = static_cast<std::int64_t>(count) * HalfHourMs;
    if (start.Value() == 0) {
        if (end.Value() == 0 && count == 0) {
            // With neither times nor a count, the window runs on from the advise time of the first
            // tag. The tags of a round share that time, because ProcessHistoryQueue groups them by
            // it.
            const auto* first = dynamic_cast<THistoryTag*>(FArchiveReadBlock->GetTags().GetItem(0));
            FStartTime = first ? first->FAdwiseTime : TDateTime();
            FEndTime = FEnergyTime;
        } else {
            // An open end with a count counts back from the last complete half hour.
            FEndTime = end.Value() == 0 ? FEnergyTime : end;
            FStartTime = FEndTime.IncMilliSeconds(-span);
            FSortAsc = false;
        }
    } else if (end.Value() == 0) {
        FStartTime = start;
        FEndTime = start.IncMilliSeconds(span);
    } else if (end > start) {
        FStartTime = start;
        FEndTime = end;
    } else if (end < start) {
        FStartTime = end;
        FEndTime = start;
        FSortAsc = false;
    } else {
        FStartTime = start;
        FEndTime = start.IncMilliSeconds(HalfHourMs);
    }
}

// Moves the request at the head of the list through its stages: choNone picks a group of tags,
// choQueue fixes the window, choData asks for one chunk at a time. The stages are separate tests,
// so a new request can reach its first archive read within one call. Tags that don't fit the group
// stay in FReadHistoryTags, and the request is answered after the last group.
void TMercury20x::ProcessHistoryQueue() {
    TOPCWriteSectionGuard section;
    if (!CheckHistoryRequestsForExecution() || !FArchiveReadBlock) return;
    THistoryOperation* operation = FHistOperations.GetOperation(0);
    if (FHistOperation == TMerc200HistOperation::choNone) {
        // Filled only when empty: tags left over from an earlier round of this request have to be
        // used up before it is finished.
        if (FReadHistoryTags.GetIsEmpty())
            for (std::size_t i = 0; i < operation->GetItemsCount(); ++i) {
                THistoryValuesSet* set = operation->GetItems(i);
                auto* tag = dynamic_cast<TMerc200HistoryTag*>(set->FTag);
                if (!tag) continue;  // no archive of this meter: answered without values
                tag->FAdwiseTime = set->FAdwiseTime;
                if (FReadHistoryTags.IndexOfObject(tag) < 0) FReadHistoryTags.Add(tag);
            }
        if (FReadHistoryTags.GetIsEmpty()) {
            FHistOperations.Delete(0);
            operation->SetReady(true);
            return;
        }
        FArchiveReadBlock->GetTags().Clear();
        const auto* first = static_cast<TMerc200HistoryTag*>(FReadHistoryTags.GetItem(0));
        const TDateTime adwise = first->FAdwiseTime;
        const TMerc200Period period = first->FHistPeriod;
        for (long i = 0; i < static_cast<long>(FReadHistoryTags.GetCount());) {
            auto* tag = static_cast<TMerc200HistoryTag*>(FReadHistoryTags.GetItem(i));
            // One window serves the whole block, so tags read together must agree on advise time
            // and period.
            if (tag->FAdwiseTime == adwise && tag->FHistPeriod == period) {
                FArchiveReadBlock->AddTag(tag);
                FReadHistoryTags.Delete(i);
                continue;
            }
            ++i;
        }
        TDateTimeParts now = TDateTime::Now().Decode();
        // Rounds down to the half hour: at 14:47 the minute becomes 47 - 17 = 30, so the last
        // complete half hour ends at 14:30.
        FEnergyTime = TDateTime::Encode(now.Year, now.Month, now.Day, now.Hour, now.Minute - now.Minute % 30);
        FHistOperation = TMerc200HistOperation::choQueue;
    }
    if (FHistOperation == TMerc200HistOperation::choQueue) {
        SetWindow(*operation);
        // Nothing is recorded yet for a window that starts after the last complete half hour. This
        // group ends without values, and the request is answered only if no other tags wait.
        if (FStartTime > FEnergyTime) {
            FHistOperation = TMerc200HistOperation::choNone;
            FArchiveReadBlock->GetTags().Clear();
            if (FReadHistoryTags.GetIsEmpty()) {
                FHistOperations.Delete(0);
                operation->SetReady(true);
            }
            return;
        }
        // Reading starts at midnight of the window's first day and goes on in steps of eight half
        // hours, so a window from 09:40 is asked for at 00:00, 04:00, 08:00 and so on.
        FCurrTime = FStartTime.DatePart();
        FReadCounter = 0;
        FHistOperation = TMerc200HistOperation::choData;
    }
    if (FHistOperation != TMerc200HistOperation::choData) return;
    if ((operation->FCount != 0 && FReadCounter >= operation->FCount) || FCurrTime > FEndTime) {
        FinishHistOperation();
        return;
    }
    // The enable flag is the handshake with the reply: while it is set, a request is under way and
    // nothing is done here. ProcessArchiveReplyFromCounter clears it, and the next call asks for
    // the next chunk or finishes. A last poll time of 0 makes the block due at once.
    if (!FArchiveReadBlock->GetEnable()) {
        FArchiveReadBlock->SetEnable(true);
        FArchiveReadBlock->WriteLastPollTime(0);
    }
}

// Gives each record of the chunk to the sets of this round. Record k belongs to FCurrTime plus k
// half hours: with FCurrTime at 04:00, record 3 is stamped 05:30. A missing record is stored as
// Null with uncertain quality, so the gap keeps its time. Data that can't be decoded changes
// nothing and is reported as a device failure, which ProcessIncomingData retries.
std::uint16_t TMercury20x::ProcessArchiveReplyFromCounter(std::span<const std::uint8_t> frame) {
    const auto records = DecodeMerc200Archive(frame);
    if (!records) return OPC_QUALITY_DEVICE_FAILURE;
    TOPCWriteSectionGuard section;
    const std::vector<THistoryValuesSet*> sets = ArchiveSets();
    for (std::size_t k = 0; k < records->size(); ++k) {
        const TDateTime stamp = FCurrTime.IncMilliSeconds(static_cast<std::int64_t>(k) * HalfHourMs);
        const auto& record = (*records)[k];
        for (THistoryValuesSet* set : sets) {
            if (record)
                set->Add(TVariant(*record), OPC_QUALITY_GOOD, stamp);
            else
                set->Add(TVariant::Null(), OPC_QUALITY_UNCERTAIN, stamp);
            set->FAdwiseTime = stamp.IncMilliSeconds(HalfHourMs);
        }
        // Once per half hour, however many items share it: a count is values per item, and
        // counting per item would end a read of two items at half the values asked for.
        ++FReadCounter;
    }
    // Moves on by four hours whatever number of records came, for example from 04:00 to 08:00.
    FCurrTime = FCurrTime.IncMilliSeconds(8 * HalfHourMs);
    FArchiveReadBlock->SetEnable(false);
    return OPC_QUALITY_GOOD;
}

// Picks the sets by the tags now in the archive block, so sets of tags waiting for a later group
// are left alone.
std::vector<THistoryValuesSet*> TMercury20x::ArchiveSets() const {
    std::vector<THistoryValuesSet*> sets;
    THistoryOperation* operation = FHistOperations.GetOperation(0);
    if (!operation || !FArchiveReadBlock) return sets;
    // An item named twice in one read has a set of its own each time.
    for (std::size_t i = 0; i < operation->GetItemsCount(); ++i)
        if (THistoryValuesSet* set = operation->GetItems(i);
            set->FTag && FArchiveReadBlock->GetTags().IndexOfObject(set->FTag) >= 0)
            sets.push_back(set);
    return sets;
}

void TMercury20x::FinishHistOperation() {
    // The guard is taken again while ProcessHistoryQueue already holds it, so the section has to
    // be re-entrant.
    TOPCWriteSectionGuard section;
    FArchiveReadBlock->SetEnable(false);
    FHistOperation = TMerc200HistOperation::choNone;
    THistoryOperation* operation = FHistOperations.GetOperation(0);
    if (!operation) return;
    // Has to run before the block's tags are cleared, since ArchiveSets finds the sets through
    // them.
    for (THistoryValuesSet* set : ArchiveSets()) {
        set->Sort(FSortAsc);
        set->ProcessBounds(*operation);
    }
    FArchiveReadBlock->GetTags().Clear();
    if (FReadHistoryTags.GetIsEmpty()) {
        FHistOperations.Delete(0);
        operation->SetReady(true);
    }
}

// Drops the request in hand after a final failure: the walk is stopped and its tags are forgotten
// first, then the request is taken off the list, emptied and answered with the given success flag.
// With no request waiting, only the walk's state is reset.
void TMercury20x::ClearCurrentOperation(bool success) {
    TOPCWriteSectionGuard section;
    if (FArchiveReadBlock) {
        FArchiveReadBlock->SetEnable(false);
        FArchiveReadBlock->GetTags().Clear();
    }
    FReadHistoryTags.Clear();
    FHistOperation = TMerc200HistOperation::choNone;
    THistoryOperation* operation = FHistOperations.GetOperation(0);
    if (!operation) return;
    FHistOperations.Delete(0);
    operation->ClearResults();
    operation->FSuccess = success;
    operation->SetReady(true);
}

// ---- the models ----

TMercury200::TMercury200() {
    FDeviceType = dtMercury200;
}

std::unique_ptr<TDevice> TMercury200::CloneSelf() const {
    return CloneDevice(*this);
}

TMercury203::TMercury203() {
    FDeviceType = dtMercury203;
}

std::unique_ptr<TDevice> TMercury203::CloneSelf() const {
    return CloneDevice(*this);
}

TMercury206::TMercury206() {
    FDeviceType = dtMercury206;
}

std::unique_ptr<TDevice> TMercury206::CloneSelf() const {
    return CloneDevice(*this);
}

// Each creator is registered under the type its model's constructor sets, and the two have to stay
// the same.
void RegisterMercury200() {
    RegisterDeviceCreator(dtMercury200, [] { return std::make_unique<TMercury200>(); });
    RegisterDeviceCreator(dtMercury203, [] { return std::make_unique<TMercury203>(); });
    RegisterDeviceCreator(dtMercury206, [] { return std::make_unique<TMercury206>(); });
}

}  // namespace orvik
