/*
 * Polls a device over SPbus and writes to it, by turning tags into blocks, blocks into requests,
 * and answers back into tag values. At start the sorted tags are packed into read blocks, and
 * PrepareReadTask encodes one block per request. Writes travel as temporary blocks of one tag
 * each. The channel task carries a pointer to its block until the answer comes;
 * ProcessIncomingData then takes it, decodes the values and ends in AnswerSucceeded or
 * AnswerFailed. That pointer must therefore be cleared before blocks are freed. Access rights and
 * channel kinds of loaded tags come from the model's catalogue.
 */
#include "drivers/heat/SPbusDevice.h"

#include <algorithm>
#include <cstdint>

#include <fmt/printf.h>

#include "channels/Channel.h"
#include "core/DeviceTagsCommon.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/OPCQuality.h"

namespace orvik {

namespace {
// A value text that does not convert: the tag keeps its value, reported as its last known value.

bool TagIsFalse(TTag* tag) {
    // Only a definite false counts. A missing tag, an empty value or one that does not convert
    // leaves the device enabled.
    if (!tag) return false;
    try {
        const TVariant v = tag->GetValue();
        return !v.IsNull() && !v.IsEmpty() && !v.AsBool();
    } catch (const std::exception&) {
        return false;
    }
}
}  // namespace

// ---- tag and block ----

std::unique_ptr<TTag> TSpBusParamTag::CloneSelf() const {
    return CloneTag(*this);
}

const TSettingsTable<TTag>& TSpBusParamTag::Settings() {
    using R = TSettingRows<TTag, TSpBusParamTag>;
    static const R::TTable table = R::Table(
        &TTag::Settings(),
        {
            R::Int("channel", R::Field<&TSpBusParamTag::FChannel>(), 0).Clamped(INT32_MIN, INT32_MAX),
            R::Int("param", R::Field<&TSpBusParamTag::FParam>(), 0).Clamped(INT32_MIN, INT32_MAX),
            R::Int("pindex", R::Field<&TSpBusParamTag::FParamIndex>(), 0).Clamped(INT32_MIN, INT32_MAX),
        });
    return table;
}

void TSpBusParamTag::Assign(const TTag& source) {
    TTag::Assign(source);
    // A source of another tag type has just the common settings, which the base call has copied.
    // The check also has to come before the static_cast below.
    if (!source.GetSettingsTable().Includes(Settings())) return;
    // The channel kind comes from the catalogue; the access is read-only or full, as the entry's.
    FChannelType = static_cast<const TSpBusParamTag&>(source).FChannelType;
    SetAccessType(source.GetReadOnly() ? TTagAccessType::atRead : TTagAccessType::atFull);
}

void TSpBusParamTag::SaveSettings(INode& node) {
    TTag::SaveSettings(node);
    Settings().Save(this, node);
}

void TSpBusParamTag::LoadSettings(const TXmlNode& node) {
    TTag::LoadSettings(node);
    Settings().Load(this, node);
}

void TSpBusBlock::Assign(const TBlock& source) {
    TBlock::Assign(source);
    // A block of another type has no such flag, so the present one is kept.
    if (const auto* s = dynamic_cast<const TSpBusBlock*>(&source)) FIndexParams = s->FIndexParams;
}

// ---- set-up ----

void TSpBusDevice::SpecificInit() {
    FMaxParamsCount = DefaultMaxParams;
    FErrorDelay = NewErrorDelay;
    FTryCount = DefaultTryCount;
    FID = 0;
    FSelfID = 0;
    FPermissions = ENABLE_EDIT_DEVICE | ENABLE_POLL_SWITCH | CHANGE_TAGS_GROUP_SETTINGS | ADD_EMPTY_GROUP;
    FEnablePoll = true;
    // Raises when the model has no embedded catalogue. FDeviceType has to be set before this runs.
    FCatalogue = TSpBusCatalogue::ForModel(orvik::GetDeviceTypeString(FDeviceType));
}

void TSpBusDevice::MakeSystemTags() {
    TDevice::MakeSystemTags();
    MakeIDTag(varByte);
    // Lets the own address be changed while running: GetFrameAddress prefers this tag's value to
    // the FSelfID setting.
    FSelfIDTag = CreateSystemTag("SelfID", SpBusTexts::SelfIDTagDesc, nullptr, nullptr,
                                 TTagAccessType::atFull, TVariant(FSelfID), varInteger);
}

void TSpBusDevice::InitSystemTagsState() {
    TDevice::InitSystemTagsState();
    if (FIDTag) FIDTag->InitValues(TVariant(FID));
    if (FSelfIDTag) FSelfIDTag->InitValues(TVariant(FSelfID));
}

// Takes access and channel kind from the catalogue entry. For an unknown number or index it
// returns false and leaves the tag unchanged; LoadSettings uses it to filter tags.
bool TSpBusDevice::BindTag(TSpBusParamTag& tag) const {
    const TSpBusParam* entry =
        tag.FParamIndex == -1 ? FindParam(tag.FParam) : FindSubParam(tag.FParam, tag.FParamIndex);
    if (!entry) return false;
    tag.SetAccessType(entry->ReadOnly ? TTagAccessType::atRead : TTagAccessType::atFull);
    tag.FChannelType = entry->ChannelType;
    return true;
}

// ---- blocks ----

std::vector<TSpBusParamTag*> TSpBusDevice::SortTags() {
    std::vector<TSpBusParamTag*> tags;
    for (std::size_t i = 0; i < FTags.GetCount(); ++i)
        if (auto* tag = dynamic_cast<TSpBusParamTag*>(FTags.GetItem(static_cast<long>(i))))
            tags.push_back(tag);
    // Two stable sorts, the main key last: the result is ordered by parameter and, within one, by
    // channel. Tags 8/channel 1, 7/channel 2 and 7/channel 1 become 7/1, 7/2, 8/1.
    std::stable_sort(tags.begin(), tags.end(), [](auto* a, auto* b) { return a->FChannel < b->FChannel; });
    std::stable_sort(tags.begin(), tags.end(), [](auto* a, auto* b) { return a->FParam < b->FParam; });
    // Element tags of one parameter ascend by index; a whole-parameter tag between them stays put.
    for (std::size_t start = 0; start < tags.size();) {
        std::size_t end = start;
        while (end < tags.size() && tags[end]->FParam == tags[start]->FParam && tags[end]->FParamIndex != -1)
            ++end;
        if (end == start) {
            ++start;
            continue;
        }
        // This sorts across channels: elements 0 and 1 on channels 1 and 2 come out as 0/ch1,
        // 0/ch2, 1/ch1, 1/ch2. PrepareReadBlocks copes because it tries every block for each tag
        // and not just the latest.
        std::stable_sort(tags.begin() + static_cast<std::ptrdiff_t>(start),
                         tags.begin() + static_cast<std::ptrdiff_t>(end),
                         [](auto* a, auto* b) { return a->FParamIndex < b->FParamIndex; });
        start = end;
    }
    return tags;
}

// Puts each tag into the first block that can take it, or into a new one. It relies on the order
// from SortTags, since an element is compared only with the last tag of a block.
void TSpBusDevice::PrepareReadBlocks() {
    FReadBlocks.Clear();
    const int slot = FCurrChannel;
    for (TSpBusParamTag* tag : SortTags()) {
        const bool element = tag->FParamIndex != -1;
        TSpBusBlock* target = nullptr;
        for (TBlock* candidate : FReadBlocks) {
            auto* block = static_cast<TSpBusBlock*>(candidate);
            // A block holds tags of one poll period on the current channel and is either all
            // elements or all whole parameters. With a maximum of 0 no block has room, so each tag
            // gets a block of its own.
            if (block->GetPeriod(slot) != tag->GetPeriod(slot) || block->FIndexParams != element ||
                block->GetTags().GetCount() >= FMaxParamsCount)
                continue;
            if (element) {
                const auto* last = static_cast<TSpBusParamTag*>(
                    block->GetTags().GetItem(static_cast<long>(block->GetTags().GetCount()) - 1));
                // One request reads a gapless run of elements. Indices 3, 4, 4, 5 share a block,
                // as two tags may want the same element, but 7 after them starts a new one. The
                // difference is taken in 64 bits because the indices may span the whole int range.
                if (last->FParam != tag->FParam || last->FChannel != tag->FChannel ||
                    std::abs(static_cast<std::int64_t>(last->FParamIndex) - tag->FParamIndex) > 1)
                    continue;
            }
            target = block;
            break;
        }
        if (!target) {
            auto block = std::make_unique<TSpBusBlock>();
            block->SetName(SpBusTexts::BlockName);
            block->SetEnable(true);
            block->FEnableConfig = true;
            block->FEnableOPC = false;
            // Both periods are copied, although tags were matched on the current channel's alone.
            block->SetPeriod(0, tag->GetPeriod(0));
            block->SetPeriod(1, tag->GetPeriod(1));
            block->FTryCount = FTryCount;
            block->FTryDelay = FErrorDelay;
            // Decides later which function code and which pointer form the request uses.
            block->FIndexParams = element;
            target = block.get();
            FReadBlocks.Add(std::move(block));
        }
        target->AddTag(tag);
    }
}

void TSpBusDevice::InitBlocksOnStart() {
    PrepareReadBlocks();
    TDevice::InitBlocksOnStart();
    for (TBlock* block : FReadBlocks) block->CheckPollOnce();
    // Null stands for all tags of the device: none has a confirmed value before the first answer.
    SetTagsQuality(OPC_QUALITY_UNCERTAIN, nullptr);
}

void TSpBusDevice::Start(bool manual) {
    TDevice::Start(manual);
}

void TSpBusDevice::Stop() {
    // The exchanges in hand must not keep pointing at the blocks that go.
    for (TChannelTask* task : {FTask.get(), FCheckTask.get()})
        if (task) task->SetData(nullptr);
    FCheckBlock = nullptr;
    FReadBlocks.Clear();
    TDevice::Stop();
}

// ---- requests ----

std::optional<TSPbusAddress> TSpBusDevice::GetFrameAddress() {
    // Kept in 64 bits, so that the comparison with SelfIDNone sees the full value and not its low
    // byte. A tag that is empty or does not convert leaves the setting in force.
    std::int64_t self = FSelfID;
    if (FSelfIDTag) try {
            const TVariant v = FSelfIDTag->GetValue();
            if (!v.IsNull() && !v.IsEmpty()) self = v.AsInt64();
        } catch (const std::exception&) {
        }
    // Without an own address the frame carries no address part, and the answer is then checked
    // without one too.
    if (self == SelfIDNone) return std::nullopt;
    // Each address takes one byte on the wire, so a tag value of 300 is sent as 44.
    return TSPbusAddress{static_cast<std::uint8_t>(GetIDTagNumber().value_or(FID) & 0xFF),
                         static_cast<std::uint8_t>(self & 0xFF)};
}

void TSpBusDevice::PrepareReadTask(TChannelTask* task, TBlock* block, int channelIndex, int) {
    auto* spbus = static_cast<TSpBusBlock*>(block);
    const TTagsList& tags = block->GetTags();
    if (tags.GetIsEmpty()) return;
    std::vector<std::uint8_t> data;
    if (spbus->FIndexParams) {
        // The block's tags ascend by index, so the first and last give the bounds. Indices 3, 4,
        // 4, 5 ask for 5 - 3 + 1 = 3 elements although there are four tags.
        const auto* first = static_cast<TSpBusParamTag*>(tags.GetItem(0));
        const auto* last = static_cast<TSpBusParamTag*>(tags.GetItem(static_cast<long>(tags.GetCount()) - 1));
        // Two tags on one element share it: the run is as long as its index range. Counting tags
        // would ask one element past the run, past the array's end when the run ends at its last.
        AddSPbusArrayPointer(data, first->FChannel, first->FParam, first->FParamIndex,
                             last->FParamIndex - first->FParamIndex + 1);
    } else {
        // Whole parameters need not be neighbours: each brings its own pointer, so channels and
        // numbers may be mixed in one request.
        for (std::size_t i = 0; i < tags.GetCount(); ++i) {
            const auto* tag = static_cast<TSpBusParamTag*>(tags.GetItem(static_cast<long>(i)));
            AddSPbusPointer(data, tag->FChannel, tag->FParam);
        }
    }
    task->SetSendBuff(MakeSPbusRequest(spbus->FIndexParams ? SPbus::FncReadArray : SPbus::FncReadParams,
                                       GetFrameAddress(), data));
    // ProcessIncomingData gets the block back from the task. The receive buffer is emptied as
    // well, so that an earlier answer is not taken for this one.
    task->SetData(block);
    task->SetWriteable(false);
    task->SetRecBuff({});
    // A task that was not queued gets no answer and must not keep the pointer.
    if (!QueueTask(task, channelIndex)) task->SetData(nullptr);
}

void TSpBusDevice::PrepareWriteBlocks() {
    TDevice::PrepareWriteBlocks();
    // Empties the queue from the front, one block per tag, so writes keep their order and each
    // succeeds or fails by itself.
    while (!FWriteTags.GetIsEmpty()) {
        TTag* tag = FWriteTags.GetItem(0);
        auto* spbus = dynamic_cast<TSpBusParamTag*>(tag);
        auto block = std::make_unique<TSpBusBlock>();
        block->SetName(SpBusTexts::BlockName);
        block->FTemporary = true;
        block->FWriteable = true;
        block->FTryCount = FTryCount;
        block->FTryDelay = FErrorDelay;
        // A tag of another type still gets a block; ProcessWriteQueue then fails it, so its writer
        // hears of the error.
        block->FIndexParams = spbus && spbus->FParamIndex != -1;
        block->GetTags().Add(tag);
        FWriteBlocks.Add(std::move(block));
        FWriteTags.Delete(0);
    }
}

// The result is reported first because that needs the block. Callers do not touch the block after
// this call.
void TSpBusDevice::DropTemporaryBlock(TBlock* block, HRESULT result) {
    if (block->FWriteable) {
        SetErrorForBlockWriteOperation(block, result);
        FWriteBlocks.Remove(block);
    } else {
        FReadBlocks.Remove(block);
    }
}

void TSpBusDevice::ProcessWriteQueue() {
    if (FWriteBlocks.GetIsEmpty() || !FTask) return;
    // Only the first block is handled. It stays in the list while its request is under way and is
    // removed when the answer succeeds or finally fails.
    auto* block = static_cast<TSpBusBlock*>(FWriteBlocks.GetItem(0));
    auto* tag = dynamic_cast<TSpBusParamTag*>(block->GetTags().GetItem(0));
    // A disabled device sends nothing: its writes fail at once instead of waiting.
    if (!tag || TagIsFalse(FEnableTag)) {
        DropTemporaryBlock(block, HR_E_FAIL);
        return;
    }
    std::vector<std::uint8_t> data;
    // An element is written as an array run of length one.
    if (block->FIndexParams)
        AddSPbusArrayPointer(data, tag->FChannel, tag->FParam, tag->FParamIndex, 1);
    else
        AddSPbusPointer(data, tag->FChannel, tag->FParam);
    // The value goes out as text in the ANSI code page, whatever the tag's type; GetParamValue
    // does the reverse for answers.
    AddSPbusValue(data, Utf8ToAnsi(VarToStr(tag->GetWriteValue())));
    FTask->SetSendBuff(MakeSPbusRequest(block->FIndexParams ? SPbus::FncWriteArray : SPbus::FncWriteParam,
                                        GetFrameAddress(), data));
    FTask->SetWriteable(true);
    if (!QueueBlockTask(block)) DropTemporaryBlock(block, HR_E_FAIL);
}

// ---- answers ----

std::size_t TSpBusDevice::FindParamTag(std::vector<TSpBusParamTag*>& list, int channel, int param,
                                       int index) {
    for (std::size_t i = 0; i < FTags.GetCount(); ++i) {
        auto* tag = dynamic_cast<TSpBusParamTag*>(FTags.GetItem(static_cast<long>(i)));
        // A whole parameter's text is no element's value: -1 takes only whole-parameter tags.
        if (tag && tag->FChannel == channel && tag->FParam == param && tag->FParamIndex == index)
            list.push_back(tag);
    }
    return list.size();
}

void TSpBusDevice::GetParamValue(TSpBusParamTag* tag, const std::string& field) {
    try {
        // If the value does not convert, this raises and the good quality on the next line is
        // never set.
        tag->SetValue(TVariant(AnsiToUtf8(field)));
        tag->SetQuality(OPC_QUALITY_GOOD);
    } catch (const std::exception&) {
        tag->SetQuality(OPC_QUALITY_LAST_KNOWN);
    }
}

void TSpBusDevice::ReportPointerErrors(const TSPbusPointer& pointer) {
    for (const std::string& text : pointer.Errors) MessageString(text);
}

// Groups come in pairs, a pointer and then its value, so five groups yield two pairs and the last
// is ignored. Returns true once at least one tag has been matched, even if its value did not
// convert.
bool TSpBusDevice::DecodeParams(std::span<const std::uint8_t> data) {
    const auto groups = ReadSPbusGroups(data);
    bool assigned = false;
    for (std::size_t i = 0; i + 1 < groups.size(); i += 2) {
        const TSPbusPointer pointer = ReadSPbusPointer(groups[i]);
        ReportPointerErrors(pointer);
        const std::string value = groups[i + 1].empty() ? std::string() : groups[i + 1][0];
        std::vector<TSpBusParamTag*> tags;
        FindParamTag(tags, pointer.Channel, pointer.Param, -1);
        for (TSpBusParamTag* tag : tags) GetParamValue(tag, value);
        assigned = assigned || !tags.empty();
    }
    return assigned;
}

bool TSpBusDevice::DecodeArray(std::span<const std::uint8_t> data) {
    const auto groups = ReadSPbusGroups(data);
    if (groups.empty()) return false;
    const TSPbusPointer pointer = ReadSPbusPointer(groups[0]);
    ReportPointerErrors(pointer);
    bool assigned = false;
    // The first group is the pointer and the others are consecutive elements: with a pointer index
    // of 3, the second value belongs to element 4.
    int index = pointer.Index;
    for (std::size_t i = 1; i < groups.size(); ++i, ++index) {
        std::vector<TSpBusParamTag*> tags;
        // The first index without a tag ends the decoding, and the values after it are dropped.
        if (FindParamTag(tags, pointer.Channel, pointer.Param, index) == 0) break;
        const std::string value = groups[i].empty() ? std::string() : groups[i][0];
        for (TSpBusParamTag* tag : tags) GetParamValue(tag, value);
        assigned = true;
    }
    return assigned;
}

void TSpBusDevice::ProcessIncomingData() {
    if (!IncomingDataPreCheck()) return;
    TBlock* block = FTask->GetData();
    // Detached before the answer is handled, because the handlers may remove the block or queue
    // the task again with it.
    FTask->SetData(nullptr);
    const std::vector<std::uint8_t> received = FTask->GetRecBuff();
    // No bytes at all is treated as a lost connection, not as a bad frame.
    if (received.empty()) {
        AnswerFailed(block, OPC_QUALITY_NOT_CONNECTED);
        return;
    }
    // Counts every non-empty answer, including those that fail the checks below.
    IncCounter(FRecTag);
    const std::optional<TSPbusAddress> address = GetFrameAddress();
    const TSPbusAnswer answer = CheckSPbusAnswer(received, address.has_value(), address ? address->NAD : 0);
    switch (answer.Result) {
        case TSPbusCheck::scBadCRC:
            MessageString(SPbusTexts::BadCRC);
            IncCounter(FBadTag);
            AnswerFailed(block, OPC_QUALITY_COMM_FAILURE);
            return;
        case TSPbusCheck::scOtherAddress:
            MessageString(fmt::sprintf(SPbusTexts::OtherAddress, static_cast<int>(answer.Sender)));
            IncCounter(FBadTag);
            AnswerFailed(block, OPC_QUALITY_DEVICE_FAILURE);
            return;
        case TSPbusCheck::scOk:
            break;
        default:  // too short to hold a function code
            AnswerFailed(block, OPC_QUALITY_NOT_CONNECTED);
            return;
    }
    bool success = false;
    // Values arrive under the write function codes, also when a read asked for them. FncAccepted
    // carries no values and is a success by itself.
    if (answer.Fnc == SPbus::FncWriteParam)
        success = DecodeParams(answer.Data);
    else if (answer.Fnc == SPbus::FncWriteArray)
        success = DecodeArray(answer.Data);
    else
        success = answer.Fnc == SPbus::FncAccepted;
    if (success) {
        // This may remove a temporary block, so nothing after it uses the pointer.
        AnswerSucceeded(block);
        UpdateTags();
    } else {
        UpdateTags();
        AnswerFailed(block, OPC_QUALITY_NOT_CONNECTED);
    }
}

void TSpBusDevice::AnswerSucceeded(TBlock* block) {
    block->FTryCounter = 0;
    IncCounter(FGoodTag);
    block->FFail = false;
    SetConnectionsState(FCurrChannel, true);
    ++FBlockIndex;
    // A one-off block has no next poll, so the poll bookkeeping below is skipped.
    if (block->FTemporary) {
        DropTemporaryBlock(block, HR_S_OK);
        return;
    }
    block->FQuality = OPC_QUALITY_GOOD;
    // Marks a block meant to be read once as done. UpdateTags and the disconnect and disable
    // handlers clear the mark, so that it is read again.
    block->FPolledOnce = block->FPollOnce;
    block->WriteLastPollTime(NowAsSignedInt64());
}

void TSpBusDevice::AnswerFailed(TBlock* block, std::uint16_t quality) {
    // With a try count of 3, a request goes out once and is repeated three times; the fourth
    // failure falls through. A block already marked as failed gets no repeats, which keeps a dead
    // device from using up the line.
    if (block->FTryCounter < block->FTryCount && !block->FFail) {
        // The same request again at once.
        ++block->FTryCounter;
        QueueBlockTask(block);
        return;
    }
    ++FBlockIndex;
    // A successful switch to the other channel ends the handling here, before tags are marked bad.
    if (SwitchChannelOnFailure(quality)) return;
    const bool commFailure = IsCommFailure(quality);
    if (block->FTemporary) {
        DropTemporaryBlock(block, HR_E_FAIL);
        return;
    }
    // A communication failure concerns the whole device, so null spreads it to every read block,
    // unless FAllTagsBad asks for a loss only when no tag is good. Other failures mark this block
    // alone.
    SetBlockFailState(commFailure && !FAllTagsBad ? nullptr : block, quality);
    UpdateTags();
}

void TSpBusDevice::SetBlockFailState(TBlock* block, std::uint16_t quality) {
    // Null means all read blocks; each goes through the same steps as a single one.
    if (!block) {
        for (TBlock* b : FReadBlocks) SetBlockFailState(b, quality);
        return;
    }
    TDevice::SetBlockFailState(block, quality);
    SetTagsQuality(quality, block);
}

void TSpBusDevice::SetTagsQuality(std::uint16_t quality, TBlock* block) {
    const TTagsList& tags = block ? block->GetTags() : FTags;
    for (std::size_t i = 0; i < tags.GetCount(); ++i) tags.GetItem(static_cast<long>(i))->SetQuality(quality);
}

void TSpBusDevice::UpdateTags() {
    // With no tags at all, allGood stays true and anyGood false, so FAllTagsBad alone decides the
    // connected state.
    bool anyGood = false, allGood = true;
    for (std::size_t i = 0; i < FTags.GetCount(); ++i) {
        TTag* tag = FTags.GetItem(static_cast<long>(i));
        tag->SetFailValue();
        // In OPC the top two quality bits hold the main status, and both set means good; the
        // substatus bits are ignored.
        const bool good = (tag->GetQuality() & 0xC0) == 0xC0;
        anyGood = anyGood || good;
        allGood = allGood && good;
        tag->UpdateOnChange();
    }
    // With one bad tag among three, the device is connected if FAllTagsBad is set and disconnected
    // if it is not.
    const bool connected = FAllTagsBad ? anyGood : allGood;
    // After a loss, blocks that are read once have to be read again, so their mark is taken back.
    if (!connected)
        for (TBlock* block : FReadBlocks)
            if (block->FPollOnce && block->FPolledOnce) {
                block->FQuality = OPC_QUALITY_COMM_FAILURE;
                block->FPolledOnce = false;
            }
    if (FConnectedTag) FConnectedTag->SetValue(TVariant(connected));
}

bool TSpBusDevice::ProcessChannelsDisconnectedState() {
    return ProcessChannelsLoss([this] {
        // The qualities must change before UpdateTags, which works out the connected state from
        // them.
        SetTagsQuality(OPC_QUALITY_NOT_CONNECTED, nullptr);
        for (TBlock* block : FReadBlocks) block->FPolledOnce = false;
        UpdateTags();
    });
}

void TSpBusDevice::ProcessEnableTag() {
    TDevice::ProcessEnableTag();
    // Acts only while the device is disabled but still shown as connected, so the clean-up is not
    // repeated on each call.
    if (!TagIsFalse(FEnableTag) || !TagBool(FConnectedTag)) return;
    SetTagsQuality(OPC_QUALITY_UNCERTAIN, nullptr);
    for (TBlock* block : FReadBlocks) {
        // Clears the poll history, so nothing read before the pause counts as recent.
        block->WriteLastPollTime(0);
        block->FPolledOnce = false;
    }
    SetConnectionsState(0, false);
    SetConnectionsState(1, false);
    // Writes still waiting are discarded; they must not reach the device when it is enabled again
    // later.
    RemoveTemporaryBlocks();
    RemoveWriteTasks();
    FWriteTags.Clear();
}

void TSpBusDevice::ProcessSystemTag(TTag* tag) {
    if (tag != FSelfIDTag) {
        TDevice::ProcessSystemTag(tag);
        return;
    }
    TVariant value = tag->GetWriteValue();
    // Without a written value the present one is applied again. A new address takes effect with
    // the next frame, as GetFrameAddress reads the tag each time.
    if (value.IsNull()) value = tag->GetValue();
    tag->SetValue(value);
    tag->UpdateEventProc(value);
}

// ---- reserve channel ----

TBlock* TSpBusDevice::GetCheckSecondChannelBlock() {
    TChannel* reserve = GetChannel(1);
    if (!reserve) return nullptr;
    // Picks the lasting block with the fewest tags, to keep the probe short. On a tie the earlier
    // one wins: sizes 5, 2, 2 give the second block.
    TBlock* best = nullptr;
    for (TBlock* block : FReadBlocks)
        if (!block->FTemporary && (!best || block->GetTags().GetCount() < best->GetTags().GetCount()))
            best = block;
    // Raised to the reserve channel's timeout where it is shorter, and never lowered here.
    if (best) FSecondChannelPeriod = std::max(FSecondChannelPeriod, reserve->GetTimeout());
    return best;
}

bool TSpBusDevice::ProcessCheckSecondChannelData(int) {
    if (!FCheckTask) return false;
    const std::optional<TSPbusAddress> address = GetFrameAddress();
    // A frame with a valid checksum and the expected address proves that the channel works; its
    // values are not decoded.
    return CheckSPbusAnswer(FCheckTask->GetRecBuff(), address.has_value(), address ? address->NAD : 0)
               .Result == TSPbusCheck::scOk;
}

// ---- settings ----

const TSettingsTable<TDevice>& TSpBusDevice::Settings() {
    using R = TSettingRows<TDevice, TSpBusDevice>;
    constexpr double u32 = 0xFFFFFFFF;
    // The table is built once and extends the base device's. The id is limited to one byte, as in
    // the frame address. The retry delay has its own default for loading, separate from the one
    // SpecificInit gives a new device.
    static const R::TTable table = R::Table(
        &TDevice::Settings(),
        {
            R::Int("id", R::Field<&TSpBusDevice::FID>(), 0).Clamped(0, 0xFF),
            R::Int("selfid", R::Field<&TSpBusDevice::FSelfID>(), 0).Clamped(INT32_MIN, INT32_MAX),
            R::Int("maxparams", R::Field<&TSpBusDevice::FMaxParamsCount>(), DefaultMaxParams)
                .Clamped(0, 0xFFFF),
            R::Int("trycount", R::Field<&TSpBusDevice::FTryCount>(), DefaultTryCount).Clamped(0, u32),
            R::Int("trydelay", R::Field<&TSpBusDevice::FErrorDelay>(), LoadedErrorDelay).Clamped(0, u32),
        });
    return table;
}

void TSpBusDevice::Assign(const TDevice& source) {
    TDevice::Assign(source);
    // Only a source with these settings has tags of this kind, so the cast below must come after
    // the check.
    if (!source.GetSettingsTable().Includes(Settings())) return;
    const TTagsList& tags = static_cast<const TSpBusDevice&>(source).FTags;
    for (std::size_t i = 0; i < tags.GetCount(); ++i) {
        const TTag* from = tags.GetItem(static_cast<long>(i));
        // Groups are matched by full name within this device; a tag without a group, or whose
        // group is not found here, is left out.
        TGroup* group = from->GetGroup() ? FGroups->FindGroup(from->GetGroup()->GetFullName()) : nullptr;
        if (!group) continue;
        auto tag = std::make_unique<TSpBusParamTag>();
        // Copies the channel kind and access too, so no new catalogue lookup is needed.
        tag->Assign(*from);
        tag->SetGroup(group);
        // Rebuilt from this device's name, since the copied one would still begin with the
        // source's.
        tag->SetFullName(GetFullName() + "." + group->GetFullName() + "." + tag->GetName());
        AddTag(tag.release());
    }
}

void TSpBusDevice::SaveSettings(INode& writer) {
    TDevice::SaveSettings(writer);
    Settings().Save(this, writer);
    SaveGroupedTags(writer, FTags);
}

void TSpBusDevice::LoadSettings(const TXmlNode& node) {
    TDevice::LoadSettings(node);
    // Groups have to exist before the tags below are loaded into them.
    if (const TXmlNode groups = node.child("groups")) FGroups->LoadSettings(groups, false);
    Settings().Load(this, node);
    // A tag the model's catalogue does not know could never be read.
    if (const TXmlNode tags = node.child("tags"))
        LoadGroupedTags(*this, tags,
                        [this](TTag& tag) { return BindTag(static_cast<TSpBusParamTag&>(tag)); });
}

}  // namespace orvik
