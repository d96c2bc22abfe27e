/*
 * Implements what drivers share: system and block tags, the two channel slots, groups, settings,
 * queued writes and the start and stop of a run. Init must follow construction, and Start must
 * precede the queueing of blocks, since it makes the channel tasks. Values written to system tags
 * wait until ProcessSystemTags walks the tags and acts on them. Tag changes are counted atomically
 * and walks are tracked in thread-local variables, so that changes from other threads call for a
 * new walk. The write queue is guarded by TOPCWriteSectionGuard, and the program around is reached
 * through the hooks of DeviceEnvironment.
 */
#include "core/DevicesUnit.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/printf.h>

#include "channels/Channel.h"
#include "channels/ChannelsList.h"
#include "core/AppStateUnit.h"
#include "core/OPCWriteSection.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/Exceptions.h"
#include "foundation/Logs.h"
#include "foundation/OPCQuality.h"
#include "foundation/ScopeGuard.h"

namespace orvik {

std::string NameForLog(const std::string& name) {
    if (name.size() <= MaxDeviceNameBytes) return name;
    // Enough to tell the element by; cut between characters.
    constexpr std::size_t Shown = 64;
    // Steps back over UTF-8 continuation bytes. With one Latin letter followed by two-byte
    // Cyrillic ones, characters start at 1, 3 and so on to 63, so byte 64 is the second half of a
    // letter; end moves to 63 and that letter is dropped whole.
    std::size_t end = Shown;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    return name.substr(0, end) + DeviceTexts::NameCut;
}

TDeviceEnvironment& DeviceEnvironment() {
    // Built on the first call, so code run during static initialisation can use it too. A hook may
    // be empty: test it before calling it.
    static TDeviceEnvironment environment;
    return environment;
}

namespace {
constexpr const char* SystemGroupName = "System";
constexpr const char* BlocksGroupName = "Блоки";
// The device whose system tags this thread is walking.
thread_local const TDevice* tWalkingDevice = nullptr;
// The device whose step the processing thread is taking.
thread_local const TDevice* tSteppingDevice = nullptr;
// The system tag that walk is on, and whether the walk visits every tag.
thread_local const TTag* tVisitedTag = nullptr;
// True outside a walk. ProcessSystemTags sets it just before ProcessBlocksTags, and its guard puts
// it back.
thread_local bool tWalkingAll = true;

}  // namespace

// ---- construction ----

TDevice::TDevice() {
    // A plain list for the time until Init, which replaces it; a virtual call from here would not
    // reach a driver's override.
    FGroups = std::make_unique<TGroupList>(true);
    auto system = std::make_unique<TGroup>(true);
    system->SetName(SystemGroupName);
    FSystemGroup = system.get();
    FSystemGroups.Add(std::move(system));
}

void TDevice::Init() {
    // A second call does nothing; otherwise the system tags would be made twice.
    if (FInitialised) return;
    FInitialised = true;
    // The groups list of a driver may be of its own kind.
    FGroups = CreateGroupsList(true);
    PrepareHistoricalTags();
    SpecificInit();
    MakeSystemTags();
}

// FTask may still point at a block, so the tasks go before ClearSettings empties the block lists.
TDevice::~TDevice() {
    // Channels hold raw pointers to the tasks only while a run is on; a run is stopped first.
    FTask.reset();
    FCheckTask.reset();
    FWriteTags.Clear();
    FReadHistoryTags.Clear();
    FHistOperations.Clear();
    FWriteTasks.Clear();
    ClearSettings();
}

std::unique_ptr<TGroupList> TDevice::CreateGroupsList(bool ownsObjects) {
    return std::make_unique<TGroupList>(ownsObjects);
}

std::unique_ptr<TGroup> TDevice::CreateGroup(TGroup* parent) {
    auto group = std::make_unique<TGroup>(true);
    group->SetParent(parent);
    return group;
}

// Built from the folder chain on each call, as in F.G.D3, so a renamed folder shows at once. The
// full names stored in tags do not follow until UpdateTagsNames runs.
std::string TDevice::GetFullName() const {
    return FOwner ? FOwner->GetFullName() + "." + FName : FName;
}

void TDevice::GetDeviceTypeString(std::string& text) {
    text = orvik::GetDeviceTypeString(FDeviceType);
}

// ---- logging ----

std::string TDevice::MessageString(const std::string& text) {
    // The text is passed as an argument and not as the format, so a percent sign in it is printed
    // as it stands.
    const std::string line = fmt::sprintf(DeviceTexts::Message, GetFullName(), text);
    SaveAppLog(line);
    return line;
}

std::string TDevice::ErrorMessage(const std::string& text) {
    const std::string line = fmt::sprintf(DeviceTexts::Error, GetFullName(), text);
    SaveAppLog(line);
    return line;
}

// ---- system tags ----

TSystemTag* TDevice::CreateSystemTag(const std::string& name, const std::string& description, TTagsList* list,
                                     TGroup* group, TTagAccessType access, const TVariant& initialValue,
                                     TVarType type) {
    auto owned = std::make_unique<TSystemTag>(initialValue, true);
    TSystemTag* tag = owned.get();
    tag->SetName(name);
    tag->SetVarType(type);
    // Good from the start: these values come from the program and wait for no poll.
    tag->SetQuality(OPC_QUALITY_GOOD);
    tag->SetAccessType(access);
    // A null group means the System group, and a null list means FSystemTags. The list owns the
    // tag; the pointer returned is borrowed.
    tag->SetGroup(group ? group : FSystemGroup);
    tag->SetDescription(description);
    tag->SetOwner(this);
    (list ? list : &FSystemTags)->Add(std::move(owned));
    return tag;
}

TSystemTag* TDevice::MakeEnableTag() {
    return CreateSystemTag("Enable", DeviceTexts::EnableTagDesc, nullptr, nullptr, TTagAccessType::atFull,
                           TVariant(false), varBoolean);
}

// The order made here is the order of the walk, and the order in which Assign pairs the tags of
// two devices. Tags placed before a command in the list are reached by the walk after it.
void TDevice::MakeSystemTags() {
    const auto full = TTagAccessType::atFull, read = TTagAccessType::atRead;
    FEnableTag = MakeEnableTag();
    FPollTag = CreateSystemTag("Poll", DeviceTexts::PollTagDesc, nullptr, nullptr, full, TVariant(false),
                               varBoolean);
    FConnectedTag = CreateSystemTag("Connected", DeviceTexts::ConnectedTagDesc, nullptr, nullptr, read,
                                    TVariant(false), varBoolean);
    FMainConnectedTag = CreateSystemTag("MainConnected", DeviceTexts::MainConnectedTagDesc, nullptr, nullptr,
                                        read, TVariant(false), varBoolean);
    FResConnectedTag = CreateSystemTag("ResConnected", DeviceTexts::ResConnectedTagDesc, nullptr, nullptr,
                                       read, TVariant(false), varBoolean);
    FChannNumTag = CreateSystemTag("CurrChannel", DeviceTexts::CurrChannelTagDesc, nullptr, nullptr, read,
                                   TVariant(static_cast<std::uint8_t>(1)), varByte);
    FChanChangeTag = CreateSystemTag("ChangeChannel", DeviceTexts::ChangeChannelTagDesc, nullptr, nullptr,
                                     full, TVariant(false), varBoolean);
    FSentTag = CreateSystemTag("SentPackets", DeviceTexts::SentPacketsTagDesc, nullptr, nullptr, read,
                               TVariant(static_cast<std::uint32_t>(0)), varLongWord);
    FRecTag = CreateSystemTag("ReceivedPackets", DeviceTexts::ReceivedPacketsTagDesc, nullptr, nullptr, read,
                              TVariant(static_cast<std::uint32_t>(0)), varLongWord);
    FBadTag = CreateSystemTag("BadPackets", DeviceTexts::BadPacketsTagDesc, nullptr, nullptr, read,
                              TVariant(static_cast<std::uint32_t>(0)), varLongWord);
    FGoodTag = CreateSystemTag("GoodPackets", DeviceTexts::GoodPacketsTagDesc, nullptr, nullptr, read,
                               TVariant(static_cast<std::uint32_t>(0)), varLongWord);
    FResetFlag = CreateSystemTag("Reset", DeviceTexts::ResetTagDesc, nullptr, nullptr, full, TVariant(false),
                                 varBoolean);
    FDescTag = CreateSystemTag("Description", DeviceTexts::DescriptionTagDesc, nullptr, nullptr, read,
                               TVariant(FDescription), varOleStr);
}

TSystemTag* TDevice::MakeIDTag(TVarType type) {
    // The initial value matches the kind of the tag: empty text, false, or the number 0.
    TVariant initial = type == varOleStr    ? TVariant(std::string())
                       : type == varBoolean ? TVariant(false)
                                            : TVariant(0);
    FIDTag = CreateSystemTag("ID", DeviceTexts::IDTagDesc, nullptr, nullptr, TTagAccessType::atFull, initial,
                             type);
    return FIDTag;
}

// No tag, no value and a value that does not convert all give nullopt, so a returned 0 is an ID
// that really reads 0.
std::optional<std::uint64_t> TDevice::GetIDTagNumber() {
    if (!FIDTag) return std::nullopt;
    try {
        const TVariant v = FIDTag->GetValue();
        if (v.IsNull() || v.IsEmpty()) return std::nullopt;
        return v.AsUInt64();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void TDevice::IncCounter(TSystemTag* tag, std::uint32_t n) {
    if (!tag) return;
    // Read and written under one hold of the tag's lock.
    auto guard = tag->Lock();
    // A null or unreadable value counts as 0, so the tag then becomes n. The sum wraps at 32 bits:
    // 4294967295 plus 1 gives 0.
    std::uint32_t value = 0;
    try {
        const TVariant v = tag->GetValueUnlocked();
        if (!v.IsNull()) value = static_cast<std::uint32_t>(v.AsUInt64());
    } catch (const std::exception&) {
    }
    tag->SetValue(TVariant(static_cast<std::uint32_t>(value + n)));
}

// Enable is worked out anew for each run, so a value a client wrote in the last run does not carry
// over.
void TDevice::InitSystemTagsState() {
    if (FEnableTag) FEnableTag->InitValues(TVariant(EnableOnStart()));
    if (FDescTag) FDescTag->InitValues(TVariant(FDescription));
}

void TDevice::ProcessPollTag() {
    // The fallback is false, so the command drops back by itself on a later walk that finds
    // nothing written.
    FPollTag->SetValue(WriteValueOr(FPollTag, TVariant(false)));
    FPollTag->UpdateEventProc(TVariant(false));
    if (TagBool(FPollTag)) {
        SetAllPollFlag();
        for (TBlock* block : FReadBlocks) {
            if (block->FTemporary) continue;
            // Puts the block back to the state of one not yet polled in this run, the same state
            // that ResetReadBlocks leaves.
            block->WriteLastPollTime(0);
            block->FPolledOnce = false;
        }
    }
}

void TDevice::ProcessEnableTag() {
    // The fallback is the current value, so unlike a command Enable keeps its state until
    // something else is written.
    const TVariant value = WriteValueOr(FEnableTag, FEnableTag->GetValue());
    FEnableTag->SetValue(value);
    FEnableTag->UpdateEventProc(value);
}

// There are three kinds of tag: commands fall back to false and act when true, settings (Enable
// and ID) fall back to what they hold, and the rest are only reported.
void TDevice::ProcessSystemTag(TTag* tag) {
    if (tag == FPollTag) {
        ProcessPollTag();
    } else if (tag == FEnableTag) {
        ProcessEnableTag();
    } else if (tag == FChanChangeTag) {
        tag->SetValue(WriteValueOr(tag, TVariant(false)));
        tag->UpdateEventProc(TVariant(false));
        if (TagBool(tag)) {
            FChangeChannel = true;
            MarkSystemTagsDue();  // the command reads true for one pass
        }
    } else if (tag == FResetFlag) {
        tag->SetValue(WriteValueOr(tag, TVariant(false)));
        tag->UpdateEventProc(TVariant(false));
        if (TagBool(tag)) {
            // The counters stand before Reset in the list, so this walk has already passed them;
            // the request for all tags below gets their zeros shown by the next one.
            for (TSystemTag* counter : {FSentTag, FRecTag, FBadTag, FGoodTag})
                if (counter) counter->SetValue(TVariant(static_cast<std::uint32_t>(0)));
            MarkSystemTagsDue();  // the command reads true for one pass; the counters walked are shown
        }
    } else if (tag == FIDTag) {
        const TVariant value = WriteValueOr(tag, tag->GetValue());
        tag->SetValue(value);
        tag->UpdateEventProc(value);
    } else {
        tag->UpdateEventProc();
    }
}

void TDevice::SystemTagChanged(TSystemTag& tag) {
    // The tag a walk is on reports its own change. One the walk set for another is visited by the
    // same walk when it comes later in the list, by the next walk otherwise: only changes from
    // elsewhere (the queue step, a client's write on another thread) call for another walk.
    if (&tag == tVisitedTag) return;
    // Marked before the count is raised. The other way round, a walk on another thread could note
    // the new count, find no mark and pass the tag over until a later full walk.
    tag.SetWalkDue();
    // Pairs with the acquire load in ProcessSystemTags: a walk that sees the new count sees the
    // mark as well. The variable belongs to the thread, so a client's write is counted even while
    // the processing thread is walking.
    if (tWalkingDevice != this) FSystemTagsChanges.fetch_add(1, std::memory_order_release);
    // The step that made the change walks the tags before it ends.
    if (tSteppingDevice != this) WantStep();
}

// Holds for the calling thread alone; a change made on another thread meanwhile still asks for a
// step.
void TDevice::SetSteppingDevice(const TDevice* device) {
    tSteppingDevice = device;
}

// Usually ends at the first test. A walk takes place when the change count has moved since the
// last one or when SystemTagsRefreshPasses calls have gone by since a full walk; the second case
// visits all tags whatever their marks.
void TDevice::ProcessSystemTags() {
    const std::uint32_t changes = FSystemTagsChanges.load(std::memory_order_acquire);
    const bool slowPace = ++FSystemTagsPasses >= SystemTagsRefreshPasses;
    if (changes == FSystemTagsSeen && !slowPace) return;
    // Stores the count read before the walk, so a change that arrives while the tags are visited
    // still differs next time and brings another walk.
    FSystemTagsSeen = changes;
    // Takes the request and clears it in one step. One made later in this walk stays set, so the
    // next walk visits the tags that stood before the command.
    bool all = FSystemTagsAllDue.exchange(false, std::memory_order_acq_rel) || slowPace;
    // Reset by full walks only; if partial walks reset it too, frequent small changes could put
    // off the full refresh without end.
    if (all) FSystemTagsPasses = 0;
    ++FSystemTagsWalks;
    // Puts the thread's walk variables back however the walk ends, an exception included, and so
    // keeps an outer walk of another device intact.
    struct TWalking {
        explicit TWalking(const TDevice* device) : FPrevious(tWalkingDevice), FPreviousTag(tVisitedTag) {
            tWalkingDevice = device;
        }
        ~TWalking() {
            tWalkingDevice = FPrevious;
            tVisitedTag = FPreviousTag;
            tWalkingAll = true;
        }
        const TDevice* FPrevious;
        const TTag* FPreviousTag;
    } walking(this);
    for (std::size_t i = 0; i < FSystemTags.GetCount(); ++i) {
        TTag* tag = FSystemTags.GetItem(static_cast<long>(i));
        // A command taken on this walk (poll, reset ...) asks for every tag: those after it are
        // visited now, as when every walk visited them all.
        if (!all && FSystemTagsAllDue.load(std::memory_order_relaxed)) all = true;
        // TakeWalkDue stands first so that it runs in a full walk as well. With the tests swapped,
        // a full walk would leave the marks set and the next walk would visit those tags again.
        if (!tag->TakeWalkDue() && !all) continue;
        ++FSystemTagsVisits;
        tVisitedTag = tag;
        try {
            ProcessSystemTag(tag);
        } catch (const std::exception& e) {
            MessageString(fmt::sprintf(DeviceTexts::SystemTagError, tag->GetFullName(), e.what()));
            if (auto* marked = dynamic_cast<TSystemTag*>(tag)) marked->SetWalkDue();  // tried again next walk
        }
    }
    // Cleared before the block tags are handled; otherwise a change made there to the last tag
    // visited would pass for that tag's own report.
    tVisitedTag = nullptr;
    tWalkingAll = all;
    ProcessBlocksTags();
}

// Can be called again after the blocks change, since it drops the old block tags first. Blocks
// without FEnableOPC get no group and no tags.
void TDevice::PrepareBlocksTags() {
    RemoveBlocksTags();
    auto blocks = std::make_unique<TGroup>(true);
    blocks->SetName(BlocksGroupName);
    blocks->SetParent(FSystemGroup);
    FBlocksGroup = blocks.get();
    FSystemGroups.Add(std::move(blocks));
    for (TBlock* block : FReadBlocks) {
        if (!block->FEnableOPC) continue;
        auto owned = std::make_unique<TGroup>(true);
        TGroup* group = owned.get();
        group->SetName(block->GetName());
        group->SetParent(FBlocksGroup);
        // The link from a tag back to its block. It can outlive the block, so it is read through
        // GetSettingTagBlock, which checks it.
        group->SetData(block);
        FSystemGroups.Add(std::move(owned));
        MakeBlockTags(block, group);
    }
}

// These names are also the keys that ProcessBlocksTags and ApplyBlockSetting compare with, so a
// rename must be made in all three. TryCounter is the one tag clients can only read.
void TDevice::MakeBlockTags(TBlock* block, TGroup* group) {
    const auto full = TTagAccessType::atFull;
    CreateSystemTag("Enable", DeviceTexts::BlockEnableTagDesc, &FBlocksTags, group, full,
                    TVariant(block->FEnableConfig), varBoolean);
    CreateSystemTag("TryCount", DeviceTexts::BlockTryCountTagDesc, &FBlocksTags, group, full,
                    TVariant(block->FTryCount), varLongWord);
    CreateSystemTag("TryCounter", DeviceTexts::BlockTryCounterTagDesc, &FBlocksTags, group,
                    TTagAccessType::atRead, TVariant(static_cast<std::uint32_t>(0)), varLongWord);
    CreateSystemTag("TryDelay", DeviceTexts::BlockTryDelayTagDesc, &FBlocksTags, group, full,
                    TVariant(block->FTryDelay), varLongWord);
    CreateSystemTag("Period", DeviceTexts::BlockPeriodTagDesc, &FBlocksTags, group, full,
                    TVariant(block->GetPeriod(0)), varLongWord);
    CreateSystemTag("ResPeriod", DeviceTexts::BlockResPeriodTagDesc, &FBlocksTags, group, full,
                    TVariant(block->GetPeriod(1)), varLongWord);
}

void TDevice::ProcessBlocksTags() {
    // Within a walk that visits only the changed system tags, a block tag other than TryCounter
    // (which follows its block) has nothing to take or report unless it was set since the last walk.
    const bool all = tWalkingDevice != this || tWalkingAll;
    // TryCounter is copied from block to tag on each call; the other tags go from tag to block. An
    // error in one tag is logged and does not keep the rest from their turn.
    for (std::size_t i = 0; i < FBlocksTags.GetCount(); ++i) {
        TTag* tag = FBlocksTags.GetItem(static_cast<long>(i));
        TBlock* block = GetSettingTagBlock(tag);
        if (!block) continue;
        try {
            const std::string& name = tag->GetName();
            if (name == "TryCounter") {
                tag->SetValue(TVariant(block->FTryCounter));
                tag->UpdateEventProc();
                continue;
            }
            if (!tag->TakeWalkDue() && !all) continue;
            const TVariant written = tag->GetWriteValue();
            // Only a real change reaches the block. With TryCount at 3, a written 3 is merely
            // reported, while a written 5 sets the tag and then block.FTryCount to 5.
            if (!written.IsNull() && !VarSameValue(written, tag->GetValue())) {
                tag->SetValue(written);
                ApplyBlockSetting(*block, name, tag->GetValue());
            }
            tag->UpdateEventProc();
        } catch (const std::exception& e) {
            ReportBlockTagError(*tag, e);
            // Tried again by the next walk, as when every walk went through them all.
            if (auto* marked = dynamic_cast<TSystemTag*>(tag)) marked->SetWalkDue();
        }
    }
}

void TDevice::ReportBlockTagError(const TTag& tag, const std::exception& error) {
    MessageString(fmt::sprintf(DeviceTexts::SystemTagError, tag.GetFullName(), error.what()));
}

TBlock* TDevice::GetSettingTagBlock(const TTag* tag) {
    const TGroup* group = tag->GetGroup();
    auto* block = group ? static_cast<TBlock*>(group->GetData()) : nullptr;
    // The pointer is accepted only while FReadBlocks still holds it. Tags without a group, and
    // groups without a block, give null as well.
    return block && FReadBlocks.IndexOf(block) >= 0 ? block : nullptr;
}

// Returns false for a name that is no setting, and leaves the block alone. Numbers keep their low
// 32 bits, so 4294967301 is stored as 5. A value that does not convert raises, and the caller
// handles it.
bool TDevice::ApplyBlockSetting(TBlock& block, const std::string& name, const TVariant& value) {
    if (name == "Enable")
        block.SetEnable(value.AsBool());
    else if (name == "TryCount")
        block.FTryCount = static_cast<std::uint32_t>(value.AsUInt64());
    else if (name == "TryDelay")
        block.FTryDelay = static_cast<std::uint32_t>(value.AsUInt64());
    else if (name == "Period")
        block.SetPeriod(0, static_cast<std::uint32_t>(value.AsUInt64()));
    else if (name == "ResPeriod")
        block.SetPeriod(1, static_cast<std::uint32_t>(value.AsUInt64()));
    else
        return false;
    return true;
}

// True only when this call turned the block from enabled to disabled, so the caller can react to
// that moment once. For the setting named by keep, the tag takes the written value but the block
// does not.
bool TDevice::TakeBlockSetting(TTag& tag, TBlock& block, const char* keep) {
    const TVariant written = tag.GetWriteValue();
    // With nothing written the tag keeps its value, which is then applied to the block again.
    if (!written.IsNull() && !written.IsEmpty()) tag.SetValue(written);
    const std::string& name = tag.GetName();
    if (name == "TryCounter") {
        tag.SetValue(TVariant(block.FTryCounter));
        return false;
    }
    if (keep && name == keep) return false;
    const bool was = block.GetEnable();
    ApplyBlockSetting(block, name, tag.GetValue());
    return was && !block.GetEnable();
}

void TDevice::RemoveBlocksTags() {
    if (!FBlocksGroup) return;
    // Tags go before their groups, so no tag is left pointing at a group that is gone. A null
    // FBlocksGroup means there is nothing to remove.
    FBlocksTags.Clear();
    FSystemGroups.Remove(FBlocksGroup, true);
    FBlocksGroup = nullptr;
}

// ---- state ----

bool TDevice::GetConnected() {
    return TagBool(FConnectedTag);
}

bool TDevice::SwitchChannelOnFailure(std::uint16_t quality) {
    const bool commFailure = IsCommFailure(quality);
    // The failed channel is marked down before the test below, or it would count as the one to
    // switch to. With both up on channel 0 the flags become false and true, and a change is asked
    // for; with only channel 0 up both become false and nothing happens.
    if (commFailure) SetConnectionsState(FCurrChannel, false);
    if ((FConnected[0] || FConnected[1]) && FChanelSwitch != csManual && commFailure) {
        FChangeChannel = true;
        return true;
    }
    return false;
}

void TDevice::SetConnectionsState(int index, bool value) {
    // The mask keeps any index within the two slots: 2 means 0 and 3 means 1. Flag and tag are set
    // together so that they agree.
    FConnected[index & 1] = value;
    TSystemTag* tag = (index & 1) == 0 ? FMainConnectedTag : FResConnectedTag;
    if (tag) tag->SetValue(TVariant(value));
}

// The device's own switch comes first, then the main channel's. The reserve channel has no say,
// and a device without a main channel starts enabled.
bool TDevice::EnableOnStart() {
    if (!FEnablePoll) return false;
    TChannel* main = GetChannel(0);
    return main ? main->GetEnableDevices() : true;
}

bool TDevice::GetPoll() {
    return TagBool(FPollTag);
}

void TDevice::SetPoll(bool value) {
    // Only leaves a written value; GetPoll does not turn true before a walk reaches
    // ProcessPollTag.
    if (FPollTag) FPollTag->SetWriteValue(TVariant(value));
}

std::string TDevice::GetConnectionString() {
    // A device without an "Enable" tag is always polled.
    if (FEnableTag && !TagBool(FEnableTag)) return DeviceTexts::ConnectionDisabled;
    return GetConnected() ? DeviceTexts::ConnectionYes : DeviceTexts::ConnectionNo;
}

// History and block tags are left out: only user and system tags get the flag.
void TDevice::SetAllPollFlag() {
    for (TTagsList* list : {&FTags, &FSystemTags})
        for (std::size_t i = 0; i < list->GetCount(); ++i)
            list->GetItem(static_cast<long>(i))->FPollFlag = true;
    // Every system tag is reported again, those the walk has passed too.
    MarkSystemTagsDue();
}

// ---- channels ----

TChannel* TDevice::GetChannel(int index) const {
    index &= 1;
    if (!FChannels[index]) return nullptr;
    auto& env = DeviceEnvironment();
    // Without the hook there is nothing to check against, and the slot's pointer is used as it is.
    if (!env.FindChannelByGuid) return FChannels[index];
    // Looked up by identity, and looked up again whenever a channel list changed since: a channel
    // deleted from the configuration is never read through a stale pointer, and a step does not
    // search the list each time it needs its channel.
    const std::uint64_t count = TChannelsList::GetChangeCount();
    // The acquire pairs with the release store of the count below: a thread that reads the current
    // count also sees the pointers stored before it.
    if (FFoundChannelsCount.load(std::memory_order_acquire) != count) {
        // Both slots are looked up together because the one count vouches for both.
        for (int i = 0; i < 2; ++i)
            FFoundChannels[i].store(FChannels[i] ? env.FindChannelByGuid(FChannelsGuid[i]) : nullptr,
                                    std::memory_order_relaxed);
        FFoundChannelsCount.store(count, std::memory_order_release);
    }
    return FFoundChannels[index].load(std::memory_order_relaxed);
}

// Has to follow a change to FChannels or FChannelsGuid, or GetChannel could go on returning the
// channel found before it.
void TDevice::ForgetFoundChannels() {
    FFoundChannelsCount.store(0, std::memory_order_release);
}

void TDevice::SetChannel(int index, TChannel* channel) {
    index &= 1;
    FChannels[index] = channel;
    // An emptied slot gets a new identity. With the old GUID kept, the next AssignChannels would
    // bind the removed channel again.
    FChannelsGuid[index] = channel ? channel->GetUniqueNumber() : TGuid::Create();
    ForgetFoundChannels();
}

std::string TDevice::GetChannelName(int index) const {
    TChannel* channel = GetChannel(index);
    return channel ? channel->GetName() : std::string();
}

// Null when the slot has no channel or the channel is not serial. Otherwise it is a borrowed
// pointer to the slot's own line or to the channel's.
const TComPortSettings* TDevice::GetConnSettings(int index) {
    index &= 1;
    TChannel* channel = GetChannel(index);
    if (!channel) {
        // The channel is no longer in the configuration, so the slot lets go of its pointer; the
        // GUID stays.
        FChannels[index] = nullptr;
        ForgetFoundChannels();
        return nullptr;
    }
    if (channel->GetChannelType() != ctSerial) return nullptr;
    if (!FUseChannelSettings[index]) return &FConnSett[index];
    auto& env = DeviceEnvironment();
    return env.SerialSettings ? env.SerialSettings(channel) : nullptr;
}

// Binds the pointers from the stored GUIDs again. A GUID that finds no channel leaves the slot
// empty but is kept, so a later call may still find it.
void TDevice::AssignChannels() {
    auto& env = DeviceEnvironment();
    for (int i = 0; i < 2; ++i)
        FChannels[i] = env.FindChannelByGuid ? env.FindChannelByGuid(FChannelsGuid[i]) : nullptr;
    ForgetFoundChannels();
}

TChanConnectState TDevice::GetChannelState(int index) {
    TChannel* channel = GetChannel(index);
    return channel ? channel->GetConnectedState() : csDisconnected;
}

bool TDevice::ChannelsConnected() {
    // Each GetChannel is a look-up in the configuration's channel list: the main one is looked up once.
    TChannel* first = GetChannel(0);
    // Without a main channel the answer is false, even if the reserve one is connected.
    if (!first) return false;
    const TChanConnectState main = first->GetConnectedState(), reserve = GetChannelState(1);
    if (main == csConnected || reserve == csConnected) {
        FChannelWasConnected = true;
        return true;
    }
    // A pending connection counts as usable but does not set FChannelWasConnected, so a channel
    // that never gets beyond pending is not reported lost a second time.
    return main == csPending || reserve == csPending;
}

// ---- tags and groups ----

void TDevice::AddTag(TTag* tag) {
    tag->SetOwner(this);
    FTags.Add(tag);
}

void TDevice::RemoveTag(TTag* tag) {
    FTags.Remove(tag);
}

// Does not return null. It tries the name as given, then its form with named steps, then the
// default group, and makes that group if it is missing. Whatever is found after the first try is
// logged, so a moved tag can be traced.
TGroup* TDevice::GroupOfLoadedTag(const std::string& groupName, const std::string& tagName) {
    if (!HasNamelessStep(groupName))
        if (TGroup* group = FGroups->FindGroup(groupName)) return group;
    TGroup* group = FGroups->FindGroup(NamedGroupFullName(groupName));
    if (!group) group = FGroups->FindGroup(GroupDefaultName);
    if (!group) {
        std::unique_ptr<TGroup> made = CreateGroup(nullptr);
        made->SetName(GroupDefaultName);
        // The pointer is taken before the list becomes the owner.
        group = made.get();
        FGroups->Add(std::move(made));
    }
    MessageString(groupName.empty()
                      ? fmt::sprintf(DeviceTexts::TagWithoutGroup, tagName, group->GetFullName())
                      : fmt::sprintf(DeviceTexts::TagGroupMissing, groupName, tagName, group->GetFullName()));
    return group;
}

// A null group asks for the tags of all groups. Tags without a group or in a hidden one are left
// out in either case, and tags of child groups are included.
void TDevice::GetTagsByGroup(TGroup* group, std::vector<TTag*>& tags) {
    tags.clear();
    std::vector<TGroup*> groups;
    if (group) {
        groups.push_back(group);
        FGroups->GetGroupChilds(group, groups);
    }
    for (std::size_t i = 0; i < FTags.GetCount(); ++i) {
        TTag* tag = FTags.GetItem(static_cast<long>(i));
        TGroup* g = tag->GetGroup();
        if (!g || !g->GetVisible()) continue;
        if (!group || std::find(groups.begin(), groups.end(), g) != groups.end()) tags.push_back(tag);
    }
}

std::size_t TDevice::GetTagsCountByGroup(TGroup* group) {
    std::vector<TTag*> tags;
    GetTagsByGroup(group, tags);
    return tags.size();
}

void TDevice::RemoveGroup(TGroup* group) {
    if (!group) return;
    std::vector<TGroup*> groups{group};
    FGroups->GetGroupChilds(group, groups);
    // Tags first: none may keep a group that is gone.
    for (TTagsList* list : {&FTags, &FHistoryTags})
        for (long i = static_cast<long>(list->GetCount()) - 1; i >= 0; --i) {
            // Runs from the end because Delete shifts the later tags down; going forward would
            // skip the tag after each one deleted.
            TTag* tag = list->GetItem(i);
            if (std::find(groups.begin(), groups.end(), tag->GetGroup()) != groups.end()) list->Delete(i);
        }
    FGroups->Remove(group, true);
}

void TDevice::RemoveAllGroups() {
    FTags.Clear();
    FHistoryTags.Clear();
    FGroups->Clear();
}

void TDevice::ClearSettings() {
    // Tags go before blocks, and the block tags before FReadBlocks, since their groups point at
    // the blocks.
    RemoveAllGroups();
    RemoveBlocksTags();
    FReadBlocks.Clear();
    FWriteBlocks.Clear();
}

void TDevice::UpdateTagsNames(bool stopCheck) {
    // Tags of a group follow each other: its path is made once for a run of them, and each name is
    // made in one buffer and copied only where it differs (after a load, nearly none does).
    const std::string device = GetFullName();
    std::string name;
    // A null group with an empty path is already a matching pair, so leading tags without a group
    // need no look-up.
    const TGroup* pathGroup = nullptr;
    std::string groupPath;
    for (TTagsList* list : {&FSystemTags, &FTags, &FHistoryTags, &FBlocksTags}) {
        for (std::size_t i = 0; i < list->GetCount(); ++i) {
            // Asked for each tag, so a long load ends quickly. Names set before the exception
            // stay; the next full call puts the rest right.
            if (stopCheck) CheckStopRequested();
            TTag* tag = list->GetItem(static_cast<long>(i));
            const TGroup* group = tag->GetGroup();
            if (group != pathGroup) {
                pathGroup = group;
                groupPath = group ? group->GetFullName() : std::string();
            }
            // Device F.D2, group G and tag T make F.D2.G.T; without a group the name is F.D2.T,
            // with no double dot.
            name.assign(device).append(1, '.');
            if (!groupPath.empty()) name.append(groupPath).append(1, '.');
            name.append(tag->GetName());
            if (tag->GetFullName() != name) tag->SetFullName(name);
        }
        list->UpdateTagsFullNames();
    }
}

void TDevice::UpdateMQTTTopicNames() {
    for (TTagsList* list : {&FSystemTags, &FTags})
        for (std::size_t i = 0; i < list->GetCount(); ++i)
            list->GetItem(static_cast<long>(i))->UpdateMQTTTopicNames();
}

// Appends only. TDevicesList::UpdateGlobalTagsList empties the list first, so calling this alone
// adds the tags to whatever is there.
void TDevice::UpdateGlobalTagsList() {
    auto& env = DeviceEnvironment();
    TTagsList* global = env.GlobalTagsList ? env.GlobalTagsList() : nullptr;
    if (!global) return;
    for (TTagsList* list : {&FSystemTags, &FBlocksTags, &FTags, &FHistoryTags})
        for (std::size_t i = 0; i < list->GetCount(); ++i) global->Add(list->GetItem(static_cast<long>(i)));
}

std::size_t TDevice::GetAllTagsCount() const {
    // History tags are not counted, although UpdateGlobalTagsList does hand them over.
    return FTags.GetCount() + FSystemTags.GetCount() + FBlocksTags.GetCount();
}

std::size_t TDevice::GetUserTagsCount() const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < FTags.GetCount(); ++i) {
        TTag* tag = FTags.GetItem(static_cast<long>(i));
        // A system tag can stand among the user tags and is passed over here; tags with no group
        // or a hidden one are not counted either.
        if (dynamic_cast<TSystemTag*>(tag)) continue;
        const TGroup* g = tag->GetGroup();
        if (g && g->GetVisible()) ++n;
    }
    return n;
}

std::size_t TDevice::GetMQTTTagsCount() const {
    auto& env = DeviceEnvironment();
    if (!env.BrokerExists) return 0;
    std::size_t n = 0;
    for (const TTagsList* list : {&FSystemTags, &FTags})
        for (std::size_t i = 0; i < list->GetCount(); ++i) {
            TTag* tag = list->GetItem(static_cast<long>(i));
            const TGuid& guid = tag->MQTT().FMQTTBrokerGuid;
            // A tag that still names a deleted broker is not counted.
            if (!guid.IsNull() && env.BrokerExists(guid)) ++n;
        }
    return n;
}

void TDevice::AddItemFromOPC(TTag* tag) {
    ++tag->FReferences;
}

void TDevice::RemoveItemFromOPC(TTag* tag) {
    // Counts down but never below 0, whatever other threads do: a failed exchange reloads current
    // and the test is made again. From 1 it goes to 0; at 0 the loop does not run.
    std::int32_t current = tag->FReferences.load();
    while (current > 0 && !tag->FReferences.compare_exchange_weak(current, current - 1)) {
    }
}

// ---- copying and settings ----

bool TDevice::HoldsOwnLine(int index) const {
    const TChannel* channel = GetChannel(index);
    // False for an empty slot or a channel that is not serial, so the line rows of such a slot are
    // not saved.
    return channel && channel->GetChannelType() == ctSerial && !FUseChannelSettings[index & 1];
}

// The line settings a file leaves out are the channel's; flow control is no setting of the slot and
// keeps what it holds (a run takes the channel's).
void TDevice::StartOwnLineFromChannel(int index) {
    auto& env = DeviceEnvironment();
    // Starts from the defaults of TComPortSettings, which stay in force if the hook or the
    // channel's settings are absent.
    TComPortSettings line;
    if (env.SerialSettings)
        if (const TComPortSettings* own = env.SerialSettings(GetChannel(index))) line.Assign(own);
    TComPortSettings& s = FConnSett[index & 1];
    // The slot's four flow-control fields go into the copy first, because the Assign below
    // overwrites the slot as a whole.
    line.FRTSMode = s.FRTSMode;
    line.FDTRMode = s.FDTRMode;
    line.FCTSEnable = s.FCTSEnable;
    line.FDSREnable = s.FDSREnable;
    s.Assign(line);
}

// The default is true, so a file without the key makes the slot follow its channel.
template <int Slot>
TSettingRow TDevice::UseChannelRow(const char* key) {
    using R = TSettingRows<TDevice>;
    return R::Bool(key,
                   R::Via<bool, [](const TDevice& d) { return d.FUseChannelSettings[Slot]; },
                          [](TDevice& d, bool v) { d.FUseChannelSettings[Slot] = v; }>(),
                   true);
}

// One template serves all line fields of both slots; the value type and the default are both taken
// from the field itself. A missing key leaves the value held, and the row is written only for a
// slot that HoldsOwnLine.
template <int Slot, auto Field>
TSettingRow TDevice::OwnLineRow(const char* key) {
    using R = TSettingRows<TDevice>;
    using T = std::remove_cvref_t<decltype(std::declval<TComPortSettings&>().*Field)>;
    return R::Int(key,
                  R::Via<T, [](const TDevice& d) { return d.FConnSett[Slot].*Field; },
                         [](TDevice& d, T v) { d.FConnSett[Slot].*Field = v; }>(),
                  TComPortSettings().*Field)
        .KeepsHeld()
        .PartOfAWhole()
        .SavedOnlyWhen(R::When<[](const TDevice& d) { return d.HoldsOwnLine(Slot); }>());
}

const TSettingsTable<TDevice>& TDevice::Settings() {
    using R = TSettingRows<TDevice>;
    // Row order matters: saving and loading name a range by its first and last key. From enable to
    // alltagsbad means enable, writepoll, chswitch and alltagsbad, so a row put between them joins
    // the poll settings.
    static const R::TTable table = R::Table(
        nullptr,
        {
            R::Text("name", R::Field<&TDevice::FName>(), DeviceTexts::DefaultName).Names(TNameKind::nkDevice),
            R::Text("description", R::Field<&TDevice::FDescription>()),
            R::Bool("enable", R::Field<&TDevice::FEnablePoll>(), true),
            R::Bool("writepoll", R::Field<&TDevice::FPollAfterWrite>(), true),
            R::Enum("chswitch", R::Field<&TDevice::FChanelSwitch>(), csManual,
                    {csManual, csAuto, csAutoBack}),
            R::Bool("alltagsbad", R::Field<&TDevice::FAllTagsBad>(), true),
            UseChannelRow<0>("usechannel"),
            OwnLineRow<0, &TComPortSettings::FBaudRate>("baudrate"),
            OwnLineRow<0, &TComPortSettings::FByteSize>("bytesize"),
            OwnLineRow<0, &TComPortSettings::FParity>("parity"),
            OwnLineRow<0, &TComPortSettings::FStopBits>("stopbits"),
            OwnLineRow<0, &TComPortSettings::FTimeout>("timeout"),
            OwnLineRow<0, &TComPortSettings::FInterval>("interval"),
            UseChannelRow<1>("rusechannel"),
            OwnLineRow<1, &TComPortSettings::FBaudRate>("rbaudrate"),
            OwnLineRow<1, &TComPortSettings::FByteSize>("rbytesize"),
            OwnLineRow<1, &TComPortSettings::FParity>("rparity"),
            OwnLineRow<1, &TComPortSettings::FStopBits>("rstopbits"),
            OwnLineRow<1, &TComPortSettings::FTimeout>("rtimeout"),
            OwnLineRow<1, &TComPortSettings::FInterval>("rinterval"),
            R::Text("broker", R::Field<&TDevice::FMQTTBroker>()),
            R::Bool("mqttautoconf", R::Field<&TDevice::FMQTTAutoConfig>(), false),
            R::Enum("mqttnaming", R::Field<&TDevice::FMQTTNaming>(), 0, {0, 1, 2}),
        });
    return table;
}

// User tags are not copied, and CopyGroups drops those this device had. System tags are paired by
// position, up to the shorter of the two lists.
void TDevice::Assign(const TDevice& s) {
    FOwner = s.FOwner;
    FMQTTBrokerGuid = s.FMQTTBrokerGuid;
    GetSettingsTable().CopyShared(this, s.GetSettingsTable(), &s);
    CopyChannels(s);
    CopyGroups(s);
    const std::size_t n = std::min(FSystemTags.GetCount(), s.FSystemTags.GetCount());
    for (std::size_t i = 0; i < n; ++i) {
        TTag* own = FSystemTags.GetItem(static_cast<long>(i));
        // Assign may bring the source's group along, which belongs to the other device, so the
        // tag's own group is put back.
        TGroup* group = own->GetGroup();
        own->Assign(*s.FSystemTags.GetItem(static_cast<long>(i)));
        own->SetGroup(group);
    }
}

void TDevice::CopyChannels(const TDevice& s) {
    for (int i = 0; i < 2; ++i) {
        FChannels[i] = s.FChannels[i];
        // The const_cast is needed because GetConnSettings may empty a slot whose channel is gone.
        FChannelsGuid[i] = s.FChannelsGuid[i];
        // The slot's line in force, whole (its own rows are not copied one by one).
        if (const TComPortSettings* settings = const_cast<TDevice&>(s).GetConnSettings(i))
            FConnSett[i].Assign(settings);
    }
    ForgetFoundChannels();
}

// The source has to be another device, since this one's groups and tags are dropped before the
// copy begins. Hidden groups are not copied.
void TDevice::CopyGroups(const TDevice& s) {
    RemoveAllGroups();
    std::vector<std::pair<const TGroup*, TGroup*>> clones;
    for (std::size_t i = 0; i < s.FGroups->GetCount(); ++i) {
        const TGroup* source = s.FGroups->GetItem(static_cast<long>(i));
        if (!source->GetVisible()) continue;
        clones.emplace_back(source, source->CloneSelf().release());
    }
    // Parents are linked once all clones exist, because a child may stand before its parent in the
    // list. With F and its child G, the clone of G is given the clone of F and not the source's F.
    for (auto& [source, clone] : clones) {
        if (!source->GetParent()) continue;
        const std::string parent = source->GetParent()->GetFullName();
        for (auto& [other, otherClone] : clones)
            if (other->GetFullName() == parent) {
                clone->SetParent(otherClone);
                break;
            }
    }
    for (auto& [source, clone] : clones) FGroups->Add(clone);
    // Comes last: a group's full name depends on the parents set above.
    FGroups->UpdateKeys();
}

void TDevice::SetConfigDeviceType(INode& writer) {
    // The registry's string, which the loader reads back; a driver's display name may differ.
    writer.AppendString("type", orvik::GetDeviceTypeString(FDeviceType));
}

void TDevice::SavePollSettings(INode& writer) {
    Settings().Save(this, writer, "enable", "alltagsbad");
}

void TDevice::LoadPollSettings(const TXmlNode& node) {
    Settings().Load(this, node, "enable", "alltagsbad");
}

// Channels and the folder are written by name, although the slots hold GUIDs, and LoadSettings
// finds the channels again by those names.
void TDevice::SaveSettings(INode& writer) {
    SetConfigDeviceType(writer);
    Settings().Save(this, writer, "name", "description");
    SavePollSettings(writer);
    // The slots' channels are looked up by identity, so a deleted channel is simply not written.
    writer.AppendString("channel", GetChannelName(0));
    writer.AppendString("rchannel", GetChannelName(1));
    if (FOwner) writer.AppendString("owner", FOwner->GetFullName());
    if (INodePtr groups = writer.AppendArray("groups")) FGroups->SaveSettings(*groups);
    Settings().Save(this, writer, "usechannel", "mqttnaming");
    SaveSystemTagsSettings(writer);
}

// Each tag becomes an element with its settings; the loader matches the elements by name, so their
// order in the file does not matter.
void TDevice::SaveSystemTagsSettings(INode& writer) {
    INodePtr node = writer.AppendArray("systemtags");
    if (!node) return;
    for (std::size_t i = 0; i < FSystemTags.GetCount(); ++i)
        if (INodePtr tag = node->AppendNode("tag"))
            FSystemTags.GetItem(static_cast<long>(i))->SaveSettings(*tag);
}

void TDevice::LoadSettings(const TXmlNode& node) {
    // Checked before anything is changed, so a refused name leaves the device as it was.
    if (const std::string refusal = StoredNameRefusal(TNameKind::nkDevice, node.attribute("name").value());
        !refusal.empty())
        throw Exception(refusal);
    Settings().Load(this, node, "name", "description");
    LoadPollSettings(node);
    auto& env = DeviceEnvironment();
    for (int i = 0; i < 2; ++i) {
        // An absent or unknown channel name leaves the slot as it is.
        const std::string name = GetAttributeValue(node, i == 0 ? "channel" : "rchannel", "");
        if (!name.empty() && env.FindChannelByName)
            if (TChannel* channel = env.FindChannelByName(name)) SetChannel(i, channel);
    }
    // Whether a slot takes its channel's line comes first: one with its own starts from the
    // channel's, which a key the file lacks or garbles leaves in force.
    Settings().Load(this, node, "usechannel", "usechannel");
    Settings().Load(this, node, "rusechannel", "rusechannel");
    // Has to follow the channel look-up, since HoldsOwnLine needs the channel. With usechannel
    // off, a channel at 19200 baud and no baudrate key, the slot ends at 19200 and not at the
    // table's default.
    for (int i = 0; i < 2; ++i)
        if (HoldsOwnLine(i)) StartOwnLineFromChannel(i);
    Settings().Load(this, node, "usechannel", "mqttnaming");
    LoadSystemTagsSettings(node);
}

void TDevice::LoadSystemTagsSettings(const TXmlNode& node) {
    const TXmlNode systemTags = node.child("systemtags");
    // Each tag takes the first element of its name; the names are read once, not once a tag.
    std::vector<std::pair<TXmlNode, const char*>> elements;
    if (systemTags)
        for (TXmlNode child : systemTags.children("tag")) {
            const char* name = AttributeText(child, "name");
            elements.emplace_back(child, name ? name : "");
        }
    auto& env = DeviceEnvironment();
    for (std::size_t i = 0; i < FSystemTags.GetCount(); ++i) {
        // When two elements bear the same name the first one counts. A tag with no element keeps
        // what it has.
        TTag* tag = FSystemTags.GetItem(static_cast<long>(i));
        for (const auto& [child, name] : elements)
            if (tag->GetName() == name) {
                tag->LoadSettings(child);
                break;
            }
        if (env.UpdateProgress) env.UpdateProgress();
    }
}

// ---- start and stop ----

void TDevice::InitVariablesOnStart() {
    FCurrChannel = 0;
    FBlockIndex = 0;
    FChangeChannel = false;
    // True although nothing is connected yet, so a run that begins without a channel still reports
    // the loss once through ProcessChannelsLoss.
    FChannelWasConnected = true;
    {
        // The section is held for the queue alone and ends with this block.
        TOPCWriteSectionGuard section;
        FWriteTasks.Clear();
    }
    FWriteTags.Clear();
    SetConnectionsState(0, false);
    SetConnectionsState(1, false);
    // New tasks for each run, made before any block can be queued; Stop frees them.
    FTask = std::make_unique<TChannelTask>();
    FTask->SetMaxRecSize(FMaxReceiveSize);
    FCheckTask = std::make_unique<TChannelTask>();
    FCheckTask->SetMaxRecSize(FMaxReceiveSize);
    FSecondChannelTime = 0;
    FSecondChannelFail = false;
    FOldConnected = false;
}

void TDevice::InitBlocksOnStart() {
    for (TBlock* block : FReadBlocks) block->Start();
}

void TDevice::InitTags(bool manual) {
    for (TTagsList* list : {&FTags, &FSystemTags, &FHistoryTags, &FBlocksTags})
        for (std::size_t i = 0; i < list->GetCount(); ++i)
            list->GetItem(static_cast<long>(i))->Start(this, manual);
    InitBlocksOnStart();
}

void TDevice::InitChannelsOnStart() {
    auto& env = DeviceEnvironment();
    for (int i = 0; i < 2; ++i) {
        TChannel* channel = GetChannel(i);
        if (!channel) {
            FChannels[i] = nullptr;
            ForgetFoundChannels();
            continue;
        }
        if (channel->GetChannelType() == ctSerial && env.SerialSettings)
            if (const TComPortSettings* s = env.SerialSettings(channel)) {
                // Flow control comes from the channel even for a slot that holds its own line
                // settings.
                FConnSett[i].FRTSMode = s->FRTSMode;
                FConnSett[i].FDTRMode = s->FDTRMode;
                FConnSett[i].FCTSEnable = s->FCTSEnable;
                FConnSett[i].FDSREnable = s->FDSREnable;
            }
    }
}

// The order counts: InitSystemTagsState follows InitTags so that Enable and Description end up
// with their configured values, and it follows InitChannelsOnStart because Enable depends on the
// main channel. Marking all tags due at the end makes the first walk report each of them.
void TDevice::Start(bool manual) {
    InitVariablesOnStart();
    InitTags(manual);
    InitChannelsOnStart();
    InitSystemTagsState();
    FSecondChannelPeriod = SecondChannelPeriod;
    FCheckBlock = GetCheckSecondChannelBlock();
    MarkSystemTagsDue();
}

void TDevice::Stop() {
    // Waiting requesters are released first. The temporary blocks go before FTask, since
    // RemoveTemporaryBlocks has to detach the block the task may hold.
    RemoveWriteTasks();
    RemoveTemporaryBlocks();
    FTask.reset();
    FCheckTask.reset();
}

// ---- writes ----

std::unique_ptr<TDeviceWriteTask> TDevice::CreateWriteTask(const std::atomic<bool>* cancelFlag) {
    return std::make_unique<TDeviceWriteTask>(cancelFlag);
}

void TDevice::AddWriteTask(TDeviceWriteTask* task) {
    {
        TOPCWriteSectionGuard section;
        FWriteTasks.Add(task);
    }
    // Asked for after the task is queued, so the step finds it, and outside the section, so the
    // step need not wait for this thread.
    WantStep();
}

std::size_t TDevice::GetWriteTasksCount() const {
    TOPCWriteSectionGuard section;
    return FWriteTasks.GetCount();
}

TDeviceWriteTask* TDevice::GetFirstWriteTask() const {
    // The section covers the fetch only. The callers below take null to mean that no write is in
    // hand.
    TOPCWriteSectionGuard section;
    return FWriteTasks.GetItem(0);
}

void TDevice::SetErrorForTagWriteOperation(TTag* tag, HRESULT result) {
    TDeviceWriteTask* task = GetFirstWriteTask();
    if (!task) return;
    // No tag means the result holds for the whole task. A tag that is not part of the task is
    // passed over below.
    if (!tag) {
        task->SetResultForAll(result);
        return;
    }
    const long index = task->IndexOfTag(tag);
    if (index >= 0) task->GetWriteTask(static_cast<std::size_t>(index)).Error = result;
}

// A null block fails the whole task. Otherwise the block's tags that belong to the first task get
// the result, and its other tags are untouched.
void TDevice::SetErrorForBlockWriteOperation(TBlock* block, HRESULT result) {
    if (!block) {
        SetErrorForTagWriteOperation(nullptr, result);
        return;
    }
    const TTagsList& tags = block->GetTags();
    for (std::size_t i = 0; i < tags.GetCount(); ++i)
        SetErrorForTagWriteOperation(tags.GetItem(static_cast<long>(i)), result);
}

void TDevice::SetTagsValueAfterWrite(TBlock* block) {
    TDeviceWriteTask* task = GetFirstWriteTask();
    if (!task || !block) return;
    const TTagsList& tags = block->GetTags();
    for (std::size_t i = 0; i < tags.GetCount(); ++i) {
        TTag* tag = tags.GetItem(static_cast<long>(i));
        // Only tags the task really wrote take their written value; others in the same block keep
        // what was last read.
        if (task->IndexOfTag(tag) >= 0) tag->SetValue(tag->GetWriteValue());
    }
}

// Removes only the temporary blocks, in spite of its name, and goes backwards because Delete
// shifts the later ones down.
void TDevice::ClearBlocksList(TBlocksList& list) {
    for (long i = static_cast<long>(list.GetCount()) - 1; i >= 0; --i)
        if (list.GetItem(i)->FTemporary) list.Delete(i);
}

// Backwards for the same reason: with two empty blocks, going forward would delete the first, move
// the second to index 0 and then look at index 1.
void TDevice::RemoveEmptyBlocks(TBlocksList& list) {
    for (long i = static_cast<long>(list.GetCount()) - 1; i >= 0; --i)
        if (list.GetItem(i)->GetTags().GetIsEmpty()) list.Delete(i);
}

void TDevice::RemoveTemporaryBlocks() {
    // The task lets go of a temporary block before that block is deleted below; otherwise it would
    // hold a dangling pointer.
    if (FTask && FTask->GetData() && FTask->GetData()->FTemporary) FTask->SetData(nullptr);
    ClearBlocksList(FReadBlocks);
    ClearBlocksList(FWriteBlocks);
    FWriteTags.Clear();
}

void TDevice::RemoveWriteTasks() {
    EndWriteTasks(TWriteOutcome::woFailed);
}

void TDevice::EndWriteTasks(TWriteOutcome outcome) {
    // Held over the whole loop, so no task can join the queue between two of those being ended.
    TOPCWriteSectionGuard section;
    while (FWriteTasks.GetCount() > 0) {
        TDeviceWriteTask* task = FWriteTasks.GetItem(0);
        FWriteTasks.Delete(0);
        // The task belongs to its requester, which may free it once it is ready: hands off after.
        task->SetResultForAll(WriteResultOf(outcome));
        task->SetReady(true);
    }
}

bool TDevice::IsActiveWriteBlocks() {
    // A temporary block counts as active even when it is not enabled.
    for (TBlock* block : FWriteBlocks)
        if (block->FTemporary || block->GetEnable()) return true;
    return false;
}

// ---- driver steps ----

bool TDevice::QueueBlockTask(TBlock* block) {
    // Block and empty buffer are set before the task is handed over, so bytes of an earlier answer
    // cannot pass for the new one.
    FTask->SetData(block);
    FTask->SetRecBuff({});
    if (!QueueTask(FTask.get(), FCurrChannel)) {
        // A refused task carries no block, so nothing looks to be under way, and the packet is not
        // counted as sent.
        FTask->SetData(nullptr);
        return false;
    }
    IncCounter(FSentTag);
    return true;
}

// fail runs once if handle returns false or raises; an exception from handle still goes on to the
// caller.
void TDevice::HandleAnswer(const std::function<bool()>& handle, const std::function<void()>& fail) {
    // A second error, from fail, is dropped: raised while the first unwinds, it would end the process.
    TScopeGuard onError([&] {
        try {
            fail();
        } catch (...) {
        }
    });
    const bool good = handle();
    // Dismissed before fail is called, or an exception from fail would set off the guard and run
    // fail a second time.
    onError.Dismiss();
    if (!good) fail();
}

// True means the step may go on. While the channels stay away, lost runs on the first call only
// and cleanUp on each one; lost is armed again once ChannelsConnected sees a real connection.
bool TDevice::ProcessChannelsLoss(const std::function<void()>& lost, const std::function<void()>& cleanUp) {
    if (ChannelsConnected()) return true;
    TOPCWriteSectionGuard section;
    if (FChannelWasConnected) {
        lost();
        FChannelWasConnected = false;
    }
    if (cleanUp) cleanUp();
    ClearOnChannelsDisconnect();
    return false;
}

// The last poll time goes to 0, whereas SetBlockFailState puts the present time there.
void TDevice::ResetReadBlocks(std::uint16_t quality) {
    for (TBlock* block : FReadBlocks) {
        block->FQuality = quality;
        block->WriteLastPollTime(0);
        block->FPolledOnce = false;
    }
}

void TDevice::SetTagsQuality(std::uint16_t quality, TBlock* block) {
    // Without a block all user tags take the quality as given; the test for a missing value
    // applies only to the tags of one block.
    if (!block) {
        for (std::size_t i = 0; i < FTags.GetCount(); ++i)
            FTags.GetItem(static_cast<long>(i))->SetQuality(quality);
        return;
    }
    const TTagsList& tags = block->GetTags();
    for (std::size_t i = 0; i < tags.GetCount(); ++i) {
        TTag* tag = tags.GetItem(static_cast<long>(i));
        // A tag the answer gave no value (Null or empty) is not good, however good the block.
        const TVariant raw = tag->GetRawValue();
        tag->SetQuality(quality == OPC_QUALITY_GOOD && (raw.IsNull() || raw.IsEmpty()) ? OPC_QUALITY_UNCERTAIN
                                                                                       : quality);
    }
}

void TDevice::SetBlockFailState(TBlock* block, std::uint16_t quality) {
    auto fail = [&](TBlock* b) {
        b->FTryCounter = 0;
        // Stamped with the present time, as after a poll, so the failure counts as the block's
        // latest attempt.
        b->WriteLastPollTime(static_cast<std::int64_t>(NowAsInt64()));
        b->FFail = true;
        b->FQuality = quality;
        b->FPolledOnce = false;
    };
    // No block means that all read blocks fail alike.
    if (block) {
        fail(block);
        return;
    }
    for (TBlock* b : FReadBlocks) fail(b);
}

// Names must match exactly, letter case included. An unknown name gives nullopt, which differs
// from a known property whose text is empty, such as a Description not filled in.
std::optional<std::string> TDevice::GetPropertyText(std::string_view name) {
    std::string text;
    if (name == "Name") return GetName();
    if (name == "DeviceTypeString") {
        GetDeviceTypeString(text);
        return text;
    }
    if (name == "IDString") {
        GetIDString(text);
        return text;
    }
    if (name == "Channel1Name") {
        GetChannel1Name(text);
        return text;
    }
    if (name == "Channel2Name") return GetChannel2Name();
    if (name == "ActiveChannelName") return GetActiveChannelName();
    if (name == "MQTTBroker") return FMQTTBroker;
    if (name == "ConnectionString") return GetConnectionString();
    if (name == "Description") return GetDescription();
    if (name == "FullName") return GetFullName();
    return std::nullopt;
}

}  // namespace orvik
