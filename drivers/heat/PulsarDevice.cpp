/*
 * Polls Pulsar meters with binary requests, turns the answers into tag values and writes the
 * meter's clock. GenerateParams builds a catalogue of rows tied to read and write blocks;
 * PrepareReadTask and PrepareWriteTask turn blocks into requests, and ProcessBlockData checks an
 * answer and hands its data to a decoder. FClock serves both directions: a clock reading fills it
 * and a client's write changes it, so a reading must come before a write. FAnswerValid carries the
 * check's verdict on to ProcessIncomingDataFinally. The concrete devices at the end differ mainly
 * in their catalogues.
 */
#include "drivers/heat/PulsarDevice.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

#include <fmt/printf.h>

#include "core/Config.h"
#include "core/WriteTaskUnit.h"
#include "drivers/modbus/Modbus.h"
#include "foundation/DateTimeUnit.h"
#include "foundation/Exceptions.h"
#include "foundation/OPCQuality.h"

namespace orvik {

namespace {

// The meter refused the clock write.
constexpr int DateTimeIndex = -1;
// The clock record keeps the year in one byte, counted from this year: 2024 is stored as 24.
constexpr int MinClockYear = 2000;
// 2000 + 255, the last year whose offset still fits the byte.
constexpr int MaxClockYear = 2255;

// Low byte first: the bytes 34 12 give 0x1234. The caller must make sure that at + 1 lies inside
// data; the settings decoders do so by demanding exactly 8 bytes.
std::uint16_t PulsarDeviceWord(std::span<const std::uint8_t> data, std::size_t at) {
    return static_cast<std::uint16_t>(data[at] | data[at + 1] << 8);
}

// Low byte first. Each byte is widened to 32 unsigned bits before its shift, because a byte of
// 0x80 or more moved up by 24 as a plain int would run into the sign bit.
std::uint32_t LongWord(std::span<const std::uint8_t> data, std::size_t at) {
    return static_cast<std::uint32_t>(data[at]) | static_cast<std::uint32_t>(data[at + 1]) << 8 |
           static_cast<std::uint32_t>(data[at + 2]) << 16 | static_cast<std::uint32_t>(data[at + 3]) << 24;
}

// Takes the four bytes as the bit pattern of a float, not as a number to convert: 00 00 80 3F
// becomes 0x3F800000, which is 1.0.
float Single(std::span<const std::uint8_t> data, std::size_t at) {
    return std::bit_cast<float>(LongWord(data, at));
}

double Double(std::span<const std::uint8_t> data, std::size_t at) {
    // The low half comes first. The high half must be widened before the shift, since shifting a
    // 32-bit value by 32 is undefined.
    const std::uint64_t bits = LongWord(data, at) | static_cast<std::uint64_t>(LongWord(data, at + 4)) << 32;
    return std::bit_cast<double>(bits);
}

// A value the tag cannot take leaves it Null.
void SetOrNull(TTag* tag, const TVariant& value) {
    try {
        tag->SetValue(value);
    } catch (const std::exception&) {
        // This call stands outside the try, so an exception from it goes on to the caller.
        tag->SetValue(TVariant::Null());
    }
}

// Calls f for the block's tags in list order and passes over tags of other classes, so the
// decoders can use TPulsarTag members without a check of their own.
template <typename F>
void PulsarDeviceForEachTag(TBlock* block, F&& f) {
    const TTagsList& tags = block->GetTags();
    for (std::size_t i = 0; i < tags.GetCount(); ++i)
        if (auto* tag = dynamic_cast<TPulsarTag*>(tags.GetItem(static_cast<long>(i)))) f(tag);
}

// A tag that is not bound to a catalogue row gets 0, which is also the index of real rows such as
// the year.
int RowIndex(const TPulsarTag* tag) {
    return tag->FParam ? tag->FParam->FIndex : 0;
}

// Decides which of the two block lists Block searches and fills. A new write command has to be
// added here, or its block would land among the read blocks.
bool IsWriteCmd(std::uint8_t cmd) {
    return cmd == PulsarCmdWriteValues || cmd == PulsarCmdWriteClock || cmd == PulsarCmdWriteWeights ||
           cmd == PulsarCmdWriteSettings;
}

}  // namespace

// ---- tag ----

void TPulsarTag::SetCorrectValue(const TVariant& value) {
    // The correction is kept in the tag's own value type. A value that does not convert becomes
    // zero of that type, and if even zero does not convert, an integer zero, so a bad setting does
    // not stop the loading of a tag.
    try {
        FCorrectValue = VarAsType(value, GetVarType());
    } catch (const std::exception&) {
        try {
            FCorrectValue = VarAsType(TVariant(0), GetVarType());
        } catch (const std::exception&) {
            FCorrectValue = TVariant(0);
        }
    }
}

void TPulsarTag::Assign(const TTag& source) {
    TParamTag::Assign(source);
    // The correction goes through SetCorrectValue so that it is converted to this tag's type. A
    // source of another tag class leaves the present correction as it is.
    if (const auto* s = dynamic_cast<const TPulsarTag*>(&source)) SetCorrectValue(s->FCorrectValue);
}

std::unique_ptr<TTag> TPulsarTag::CloneSelf() const {
    return CloneTag(*this);
}

void TPulsarTag::LoadSettings(const TXmlNode& node) {
    TParamTag::LoadSettings(node);
    // The block pointer is not a setting: InitBlocksOnStart fills it in from the bound catalogue
    // row.
    FBlock = nullptr;
    // A missing attribute reads as "0", that is, no correction.
    SetCorrectValue(TVariant(GetAttributeValue(node, "correction", "0")));
}

void TPulsarTag::SaveSettings(INode& node) {
    TParamTag::SaveSettings(node);
    // An empty or Null correction is not written at all; on loading, the missing attribute then
    // gives zero.
    if (!FCorrectValue.IsEmpty() && !FCorrectValue.IsNull()) node.AppendNumber("correction", FCorrectValue);
}

std::string TPulsarTag::GetCorrectValueAsString() const {
    // Fifteen significant digits hide the binary tail of a double, so 0.1 prints as 0.1. A single
    // is widened first and shows its own rounding: 0.1 prints as 0.100000001490116.
    if (GetVarType() == varSingle || GetVarType() == varDouble)
        return fmt::sprintf("%.15g", FCorrectValue.AsDouble());
    return VarToStr(GetRawValue());
}

// ---- set-up and settings ----

void TPulsarDevice::SpecificInit() {
    // The base sets its defaults first, so that the assignments below have the last word.
    TParamsDevice::SpecificInit();
    FPermissions =
        ENABLE_EDIT_DEVICE | ENABLE_ADD_TAGSGROUP | ENABLE_POLL_SWITCH | CHANGE_TAGS_GROUP_SETTINGS;
    FTryDelay = DefaultTryDelay;
    FTryCount = NewDeviceTryCount;
    // A failed block fails its own tags only.
    FAllBloksCommFail = true;
    // A bad packet is an answer the check rejects or an error answer, not silence nor an answer
    // too short for its decoder.
    FCountsOwnBadPackets = true;
    FID = 0;
    // Kept as a callable, so the source of request identifiers can be exchanged without touching
    // the code that builds requests.
    FNextPacketID = [] { return GetModbusTCPID(); };
}

void TPulsarDevice::MakeSystemTags() {
    TParamsDevice::MakeSystemTags();
    MakeIDTag(varLongWord);
}

void TPulsarDevice::InitSystemTagsState() {
    TParamsDevice::InitSystemTagsState();
    // The tag starts from the configured number. From then on GetAddress prefers the tag's value
    // to FID, so a change of the tag changes the address of the next request.
    if (FIDTag) FIDTag->InitValues(TVariant(FID));
}

const TSettingsTable<TDevice>& TPulsarDevice::Settings() {
    using R = TSettingRows<TDevice, TPulsarDevice>;
    // Built once, on the first call, on top of the parent's table. The limits cover both signed
    // and unsigned 32-bit numbers, so -1 and 4294967295 are both within range; values beyond the
    // limits are clamped.
    static const R::TTable table =
        R::Table(&TParamsDevice::Settings(),
                 {
                     R::Int("id", R::Field<&TPulsarDevice::FID>(), LoadedID).Clamped(INT32_MIN, UINT32_MAX),
                 });
    return table;
}

void TPulsarDevice::SaveSettings(INode& writer) {
    TParamsDevice::SaveSettings(writer);
    Settings().Save(this, writer);
}

void TPulsarDevice::LoadSettings(const TXmlNode& node) {
    TParamsDevice::LoadSettings(node);
    Settings().Load(this, node);
}

void TPulsarDevice::Stop() {
    TParamsDevice::Stop();
    // Every run starts from a complete catalogue and fresh blocks; the tags let go of the old
    // rows and blocks first.
    GenerateParams();
}

void TPulsarDevice::InitVariablesOnStart() {
    TParamsDevice::InitVariablesOnStart();
    FClock = {};
    // A new run has to read the clock again before PrepareWriteBlocks accepts a clock write, since
    // the record has just been zeroed.
    FClockRead = false;
    FAnswerValid = false;
}

void TPulsarDevice::InitBlocksOnStart() {
    TParamsDevice::InitBlocksOnStart();
    // Points each tag at the read block of its catalogue row; a tag without a row gets null. The
    // cast relies on CreateParam, which takes nothing but TPulsarBlock pointers for a row.
    for (std::size_t i = 0; i < FTags.GetCount(); ++i)
        if (auto* tag = dynamic_cast<TPulsarTag*>(FTags.GetItem(static_cast<long>(i))))
            tag->FBlock = tag->FParam ? static_cast<TPulsarBlock*>(tag->FParam->FReadBlock) : nullptr;
}

// ---- catalogue ----

void TPulsarDevice::GenerateParams() {
    // The tags must drop their block pointers before the lists are cleared below: the lists own
    // the blocks, and the pointers would be left dangling.
    for (std::size_t i = 0; i < FTags.GetCount(); ++i)
        if (auto* tag = dynamic_cast<TPulsarTag*>(FTags.GetItem(static_cast<long>(i)))) tag->FBlock = nullptr;
    TParamsDevice::GenerateParams();
    FReadBlocks.Clear();
    FWriteBlocks.Clear();
    using namespace PulsarDeviceTexts;
    AddParamGroup(GroupClock);
    // Fetching the blocks here creates them, since both lists have just been emptied. All the
    // clock rows share this pair, so one request reads the whole clock.
    TPulsarBlock* read = Block(PulsarCmdReadClock);
    TPulsarBlock* write = Block(PulsarCmdWriteClock);
    struct TRow {
        int Index;
        const char* Name;
        std::uint16_t Type;
    };
    // Indexes 0 to 5 are byte positions in FClock, and both CmdReadCurrentTime and PutClockValue
    // use them as such. DateTimeIndex lies outside that range and marks the row that stands for
    // all six bytes together.
    static constexpr TRow rows[] = {{0, "Год", varWord},
                                    {1, "Месяц", varByte},
                                    {2, "День", varByte},
                                    {3, "Час", varByte},
                                    {4, "Минута", varByte},
                                    {5, "Секунда", varByte},
                                    {DateTimeIndex, DateTime, varDate}};
    for (const TRow& row : rows)
        CreateParam(row.Index, row.Name, GroupClock, read, write, row.Type, row.Name, false, false);
}

void TPulsarDevice::AddParamGroup(const std::string& name) {
    // Adding a known group again does nothing, so callers need not check. The groups keep the
    // order in which they were first added.
    if (std::find(FParamsGroups.begin(), FParamsGroups.end(), name) == FParamsGroups.end())
        FParamsGroups.push_back(name);
}

// Makes a block and gives it to the list that fits its direction. The list owns it; the returned
// pointer is good until GenerateParams clears the lists.
TPulsarBlock* TPulsarDevice::CreateBlockByParams(std::uint8_t cmd, std::uint8_t subCmd, bool writeable) {
    auto block = std::make_unique<TPulsarBlock>();
    block->SetName("Блок");
    block->FCmd = cmd;
    block->FSubCmd = subCmd;
    // Blocks start disabled. For the clock write, PrepareWriteBlocks enables the block once there
    // is a value to send.
    block->SetEnable(false);
    block->FEnableConfig = false;
    block->FEnableOPC = false;
    block->FTemporary = false;
    block->FWriteable = writeable;
    // Taken before the move below, which leaves the unique_ptr empty.
    TPulsarBlock* made = block.get();
    (writeable ? FWriteBlocks : FReadBlocks).Add(std::move(block));
    return made;
}

// Finds the block for a command and sub-command, or creates it. Rows that ask for the same pair
// therefore share one block and one request: the five water counter rows with sub-command 2 are
// served by a single answer.
TPulsarBlock* TPulsarDevice::Block(std::uint8_t cmd, std::uint8_t subCmd) {
    const bool writeable = IsWriteCmd(cmd);
    for (TBlock* block : writeable ? FWriteBlocks : FReadBlocks) {
        // The cast is unchecked and relies on both lists holding nothing but TPulsarBlock objects.
        auto* pulsar = static_cast<TPulsarBlock*>(block);
        if (pulsar->FCmd == cmd && pulsar->FSubCmd == subCmd) return pulsar;
    }
    return CreateBlockByParams(cmd, subCmd, writeable);
}

// Adds one row to the catalogue and, if need be, its group. The blocks are only referred to, not
// owned. A null writeBlock means that the row has no way to be written, and PrepareWriteBlocks
// turns such writes down.
TPulsarParam* TPulsarDevice::CreateParam(int index, const std::string& intName, const std::string& groupName,
                                         TPulsarBlock* readBlock, TPulsarBlock* writeBlock,
                                         std::uint16_t dataType, const std::string& description,
                                         bool enableCorrection, bool readOnly) {
    AddParamGroup(groupName);
    auto param = std::make_unique<TPulsarParam>(index, intName, groupName, description, dataType,
                                                enableCorrection, readOnly);
    param->FReadBlock = readBlock;
    param->FWriteBlock = writeBlock;
    // Ownership passes to AddParam; the cast relies on its returning the row it was given.
    return static_cast<TPulsarParam*>(AddParam(std::move(param)));
}

// ---- requests ----

TPulsarAddress TPulsarDevice::GetAddress() {
    // The configured number is the fallback: it is used when there is no ID tag, or when the tag's
    // value is Null, empty or not convertible to an integer.
    std::int64_t number = FID;
    if (FIDTag) {
        try {
            const TVariant v = FIDTag->GetValue();
            if (!v.IsNull() && !v.IsEmpty()) number = v.AsInt64();
        } catch (const std::exception&) {
        }
    }
    return GetBCDIDFromSerial(number);
}

void TPulsarDevice::PrepareReadTask(TChannelTask* task, TBlock* block, int channelIndex, int repeat) {
    auto* pulsar = dynamic_cast<TPulsarBlock*>(block);
    // A block of another class is left alone, and nothing is queued for it.
    if (!pulsar) return;
    std::vector<std::uint8_t> data;
    switch (pulsar->FCmd) {
        case PulsarCmdCurrentValues:
        case PulsarCmdPulseWeights:
        case PulsarCmdAverageValues: {
            // These commands ask for channels by a bit mask built from the block's tags, so
            // channels without a tag are not requested. CmdReadValues depends on this when it
            // works out where a value lies in the answer.
            std::vector<int> indexes;
            PulsarDeviceForEachTag(block, [&](TPulsarTag* tag) { indexes.push_back(RowIndex(tag)); });
            const auto mask = PulsarChannelMask(indexes);
            data.assign(mask.begin(), mask.end());
            break;
        }
        case PulsarCmdReadClock:
            break;
        case PulsarCmdSettings:
            // The sub-command goes out as two bytes, the second one zero: the firmware version row
            // of the pulse counter, with sub-command 5, sends 05 00.
            data = {pulsar->FSubCmd, 0};
            break;
        default:
            // Stops here rather than send a request for which ProcessBlockData has no decoder.
            throw Exception(
                ErrorMessage(fmt::sprintf(PulsarTexts::SUnknownCmd, static_cast<int>(pulsar->FCmd))));
    }
    // A repeat is the same request: the meter and the check pair it by its identifier. Any other
    // sending is a new request (also one whose block kept its tries used up through a line switch).
    if (repeat == 0 || task != FTask.get()) pulsar->FPacketID = FNextPacketID();
    // The address is worked out for every sending, so a new value of the ID tag takes effect with
    // the next request.
    AddTaskToChannelQueue(task, block, channelIndex,
                          MakePulsarRequest(GetAddress(), pulsar->FCmd, data, pulsar->FPacketID));
}

void TPulsarDevice::PrepareWriteTask(TChannelTask* task, TBlock* block, int channelIndex) {
    auto* pulsar = dynamic_cast<TPulsarBlock*>(block);
    if (!pulsar || pulsar->FCmd != PulsarCmdWriteClock) {
        // Only the clock has a write request; such blocks are never enabled by a write.
        SetErrorForBlockWriteOperation(block, HR_E_FAIL);
        block->SetEnable(false);
        return;
    }
    // Zero tries means a first sending, which gets a new identifier. A repeat keeps the old one,
    // so a late answer to the first sending still matches.
    if (block->FTryCounter == 0) pulsar->FPacketID = FNextPacketID();
    // The record the write was prepared with: a clock answer taken since then refreshes FClock and
    // would otherwise replace the client's value with the meter's own.
    AddTaskToChannelQueue(
        task, block, channelIndex,
        MakePulsarRequest(GetAddress(), pulsar->FCmd, block->GetWriteBuffPointer(), pulsar->FPacketID));
}

// Puts one client value into FClock and returns false, with FClock unchanged, when the value does
// not convert or does not fit. The date and time row replaces all six bytes; any other row
// replaces just its own byte.
bool TPulsarDevice::PutClockValue(const TPulsarParam& param, const TVariant& value) {
    try {
        if (param.FIndex == DateTimeIndex) {
            const TDateTimeParts parts = value.AsDateTime().Decode();
            // Checked before the subtraction is narrowed to a byte: without it 2256 would wrap
            // round to 0 and be sent as the year 2000.
            if (parts.Year < MinClockYear || parts.Year > MaxClockYear) return false;
            FClock = {static_cast<std::uint8_t>(parts.Year - MinClockYear),
                      static_cast<std::uint8_t>(parts.Month),
                      static_cast<std::uint8_t>(parts.Day),
                      static_cast<std::uint8_t>(parts.Hour),
                      static_cast<std::uint8_t>(parts.Minute),
                      static_cast<std::uint8_t>(parts.Second)};
            return true;
        }
        // Keeps the index inside the array before it is used below.
        if (param.FIndex < 0 || param.FIndex >= static_cast<int>(FClock.size())) return false;
        std::int64_t v = value.AsInt64();
        // Just the year is stored as an offset: 2024 becomes 24, while 1999 becomes -1 and is
        // refused by the next check.
        if (param.FIndex == 0) v -= MinClockYear;
        if (v < 0 || v > 0xFF) return false;
        FClock[static_cast<std::size_t>(param.FIndex)] = static_cast<std::uint8_t>(v);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void TPulsarDevice::PrepareWriteBlocks() {
    // The core hands over the tags of the first write task; the catalogue's rows decide the rest.
    TSimplePollDevice::PrepareWriteBlocks();
    // Each tag leaves the list before it is judged, so every path through the loop, including the
    // early continues, makes progress and the loop ends.
    while (!FWriteTags.GetIsEmpty()) {
        TTag* tag = FWriteTags.GetItem(0);
        FWriteTags.Delete(0);
        auto* pulsarTag = dynamic_cast<TPulsarTag*>(tag);
        // The row is looked up by the tag's internal name, not taken from the tag's own FParam.
        const TPulsarParam* param = pulsarTag ? FindPulsarParam(pulsarTag->FIntName) : nullptr;
        TPulsarBlock* block = param ? param->WriteBlock() : nullptr;
        // Catches three cases: a tag with no row, a row with no write block, and a row whose write
        // command is not the clock, such as pulse weights.
        if (!block || block->FCmd != PulsarCmdWriteClock) {
            MessageString(fmt::sprintf(PulsarDeviceTexts::SWriteNotSupported, tag->GetFullName()));
            SetErrorForTagWriteOperation(tag, HR_E_FAIL);
            continue;
        }
        // Before a clock reading the record is zero: one field would make a date that does not exist.
        if (!FClockRead) {
            MessageString(fmt::sprintf(PulsarDeviceTexts::SWriteBeforeRead, tag->GetFullName()));
            SetErrorForTagWriteOperation(tag, HR_E_FAIL);
            continue;
        }
        if (!PutClockValue(*param, tag->GetWriteValue())) {
            SetErrorForTagWriteOperation(tag, HR_E_FAIL);
            continue;
        }
        // Runs for each accepted tag, with the changes gathered so far. If hour and minute are
        // written together, the second pass hands over a record holding both, and the fields
        // nobody wrote keep the values last held in FClock.
        block->SetWriteBuff(FClock);
        block->SetEnable(true);
        block->WriteLastPollTime(0);
    }
}

// ---- answers ----

std::uint16_t TPulsarDevice::ProcessBlockData(TBlock* block, std::span<const std::uint8_t> answer) {
    // Cleared first, so that the early returns below count as no usable answer and leave the block
    // to the ordinary repeats.
    FAnswerValid = false;
    auto* pulsar = dynamic_cast<TPulsarBlock*>(block);
    if (answer.empty() || !pulsar) return OPC_QUALITY_COMM_FAILURE;
    const auto request = FTask->GetSendData();
    // The answer is checked against the request that was sent, which is how an answer to some
    // other request is told apart.
    const TPulsarCheckResult check = CheckPulsarPacket(answer, std::span(request.data(), request.size()));
    if (check.Result != TPulsarCheck::pcOk) {
        MessageString(check.Message);
        IncCounter(FBadTag);
        return OPC_QUALITY_COMM_FAILURE;
    }
    // From here on the meter counts as having answered, even if the result below is an error:
    // ProcessIncomingDataFinally will not ask again for the same thing.
    FAnswerValid = true;
    const auto data = PulsarAnswerData(answer);
    // The command byte follows the four address bytes. Reading it without a length test relies on
    // the check above having passed the packet.
    switch (answer[4]) {
        case PulsarCmdError:
            MessageString(PulsarErrorText(data[0]));
            IncCounter(FBadTag);
            return OPC_QUALITY_DEVICE_FAILURE;
        case PulsarCmdCurrentValues:
        case PulsarCmdAverageValues:
            return CmdReadCurrentValue(pulsar, data);
        case PulsarCmdReadClock:
            return CmdReadCurrentTime(pulsar, data);
        case PulsarCmdWriteClock:
            // The acknowledgement has four data bytes, and a first byte of 1 means that the clock
            // was set. Any other first byte is reported as a configuration error, a wrong length
            // as a device failure.
            if (data.size() != 4) return OPC_QUALITY_DEVICE_FAILURE;
            return data[0] == 1 ? OPC_QUALITY_GOOD : OPC_QUALITY_CONFIG_ERROR;
        case PulsarCmdPulseWeights:
            // The weights come as singles; the catalogue keeps them as doubles.
            return CmdReadValues(pulsar, data, 4, true);
        case PulsarCmdSettings:
            return CmdReadSettings(pulsar, data);
        default:
            return OPC_QUALITY_COMM_FAILURE;
    }
}

void TPulsarDevice::ProcessIncomingDataFinally(TBlock* block, std::uint16_t quality) {
    // The flag is taken and cleared in one go, so that one answer decides one outcome.
    const bool answered = FAnswerValid;
    FAnswerValid = false;
    // With no valid answer, or with the tries used up, the base class decides what happens next.
    if (!answered || block->FTryCounter >= FTryCount) {
        TParamsDevice::ProcessIncomingDataFinally(block, quality);
        return;
    }
    // The meter answered but the answer is of no use: asking again would get the same.
    block->FQuality = quality;
    // Ends the tries for this block now instead of spending the rest of them.
    block->SetEnable(false);
    if (block->FWriteable) {
        SetErrorForBlockWriteOperation(block, HR_E_FAIL);
        // Moves on to the next write block, since this one has been reported as failed.
        ++FWriteIndex;
        return;
    }
    SetTagsQuality(quality, block);
    UpdateTags(block);
}

// The answer carries values for the requested channels alone, in ascending order and without gaps,
// so a value's place is the rank of its channel among the distinct indexes. With tags on channels
// 2, 5 and 9 and 4-byte entries, channel 5 has rank 1 and is read at offset 4, channel 9 at offset
// 8.
std::uint16_t TPulsarDevice::CmdReadValues(TPulsarBlock* block, std::span<const std::uint8_t> data,
                                           std::size_t entrySize, bool doubleFromSingle) {
    if (data.size() < entrySize) return OPC_QUALITY_DEVICE_FAILURE;
    std::vector<int> indexes;
    PulsarDeviceForEachTag(block, [&](TPulsarTag* tag) {
        const int index = RowIndex(tag);
        if (index >= 0 && index < 32) indexes.push_back(index);
    });
    std::sort(indexes.begin(), indexes.end());
    // Two tags on one channel set the same mask bit and get one entry between them; a duplicate
    // left in the list would shift all later offsets.
    indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
    PulsarDeviceForEachTag(block, [&](TPulsarTag* tag) {
        const auto at = std::find(indexes.begin(), indexes.end(), RowIndex(tag));
        const std::size_t offset = static_cast<std::size_t>(at - indexes.begin()) * entrySize;
        // A tag whose index is outside 0 to 31, or whose entry lies past the end of a short
        // answer, becomes Null. The other tags are still decoded, and the block's result stays
        // good.
        if (at == indexes.end() || offset + entrySize > data.size()) {
            tag->SetValue(TVariant::Null());
            return;
        }
        // Stays Null when no branch below fits the tag's type. An 8-byte entry is read as a double
        // whatever the type; a 4-byte entry is read by type, and a double tag takes it only when
        // doubleFromSingle is set.
        TVariant value = TVariant::Null();
        if (entrySize == 8)
            value = TVariant(Double(data, offset));
        else if (tag->GetVarType() == varSingle || (doubleFromSingle && tag->GetVarType() == varDouble))
            value = TVariant(Single(data, offset));
        else if (tag->GetVarType() == varLongWord)
            value = TVariant(LongWord(data, offset));
        const auto* param = tag->Param();
        // The correction is an offset added to the reading: 2.25 with a correction of 10.5 gives
        // 12.75. It applies just to rows that allow it, and a Null reading stays Null.
        if (!value.IsNull() && param && param->FEnableCorrection) {
            try {
                value = TVariant(tag->FCorrectValue.AsDouble() + value.AsDouble());
            } catch (const std::exception&) {
                // A correction that cannot be added gives Null, so an uncorrected reading is not
                // passed off as a corrected one.
                value = TVariant::Null();
            }
        }
        SetOrNull(tag, value);
    });
    return OPC_QUALITY_GOOD;
}

std::uint16_t TPulsarDevice::CmdReadCurrentTime(TPulsarBlock* block, std::span<const std::uint8_t> data) {
    // At least six bytes are needed; anything after them is ignored.
    if (data.size() < FClock.size()) return OPC_QUALITY_DEVICE_FAILURE;
    // This record is also the base for later writes: a client that sets one field sends the other
    // five as they were read here.
    std::copy_n(data.begin(), FClock.size(), FClock.begin());
    FClockRead = true;
    const int year = FClock[0] + MinClockYear;
    PulsarDeviceForEachTag(block, [&](TPulsarTag* tag) {
        const int index = RowIndex(tag);
        TVariant value = TVariant::Null();
        if (index == 0) {
            value = TVariant(static_cast<std::int32_t>(year));
        } else if (index >= 1 && index <= 5) {
            value = TVariant(FClock[static_cast<std::size_t>(index)]);
        } else if (index == DateTimeIndex) {
            TDateTime stamp;
            // If the six bytes do not form a real date, the combined tag becomes Null, while the
            // separate field tags still show the bytes as received.
            if (TDateTime::TryEncode(year, FClock[1], FClock[2], FClock[3], FClock[4], FClock[5], 0, stamp))
                value = TVariant(stamp);
        }
        SetOrNull(tag, value);
    });
    return OPC_QUALITY_GOOD;
}

std::uint16_t TPulsarDevice::CmdReadSettings(TPulsarBlock* block, std::span<const std::uint8_t> data) {
    // All sub-commands answer with eight bytes, whatever the size of the value, which sits at the
    // start. This check is what lets the readers below go without their own.
    if (data.size() != 8) return OPC_QUALITY_DEVICE_FAILURE;
    PulsarDeviceForEachTag(block, [&](TPulsarTag* tag) {
        switch (block->FSubCmd) {
            case 1:
                // Exactly 1 means true; any other word reads as false.
                SetOrNull(tag, TVariant(PulsarDeviceWord(data, 0) == 1));
                break;
            case 3:
            case 4:
                SetOrNull(tag, TVariant(Single(data, 0)));
                break;
            case 5:
                SetOrNull(tag, TVariant(PulsarDeviceWord(data, 0)));
                break;
            case 6:
                // The row's index is a bit number in the first byte. If that byte is 0x04, index 2
                // gives true and index 3 gives false. The mask with 7 keeps the shift inside the
                // byte.
                SetOrNull(tag, TVariant((data[0] >> (RowIndex(tag) & 7) & 1) != 0));
                break;
            case 12:
                SetOrNull(tag, TVariant(LongWord(data, 0)));
                break;
            // A sub-command without a decoder leaves the tags' values untouched.
            default:
                break;
        }
    });
    return OPC_QUALITY_GOOD;
}

bool TPulsarDevice::ProcessCheckSecondChannelData(int) {
    if (!FCheckTask) return false;
    const std::vector<std::uint8_t> answer = FCheckTask->GetRecBuff();
    const TPulsarAddress address = GetAddress();
    // The answer is accepted if its CRC is right and it starts with this meter's address; the
    // command and identifier are not compared. The size test must come before std::equal, which
    // reads as many answer bytes as the address has.
    return CheckModbusCRC(answer) && answer.size() >= 4 &&
           std::equal(address.begin(), address.end(), answer.begin());
}

void TPulsarDevice::ProcessEnableTag() {
    ProcessEnableTagMarkingPollingOff();
}

// ---- pulse counter ----

void TPulsarPulseCounter::SpecificInit() {
    FDeviceType = dtPulsarPulseCounter;
    FCounterType = DefaultCounterType;
    TPulsarDevice::SpecificInit();
}

void TPulsarPulseCounter::GenerateParams() {
    // The base must run first: it clears both block lists, so blocks fetched before it would be
    // destroyed under the rows that refer to them.
    TPulsarDevice::GenerateParams();
    using namespace PulsarDeviceTexts;
    struct TChannels {
        const char* Group;
        std::uint8_t Read;
        std::uint8_t Write;  // 0: read-only
    };
    static constexpr TChannels channels[] = {{GroupCurrent, PulsarCmdCurrentValues, PulsarCmdWriteValues},
                                             {GroupAverage, PulsarCmdAverageValues, 0},
                                             {GroupWeights, PulsarCmdPulseWeights, PulsarCmdWriteWeights}};
    for (const TChannels& c : channels) {
        AddParamGroup(c.Group);
        TPulsarBlock* read = Block(c.Read);
        // A group whose write command is 0 gets no write block, and its rows are created
        // read-only.
        TPulsarBlock* write = c.Write ? Block(c.Write) : nullptr;
        // Channels count from 1, and the number serves both as the row's index and in its name.
        // With FCounterType 16 the three groups get 16 rows each; with 0 the groups exist but stay
        // empty.
        for (int i = 1; i <= FCounterType; ++i) {
            const std::string name = fmt::sprintf(Channel, i);
            CreateParam(i, name, c.Group, read, write, varDouble, name, false, !write);
        }
    }
    struct TRow {
        int Index;
        const char* Name;
        std::uint16_t Type;
        std::uint8_t Sub;
        bool Writable;
        const char* Description;  // null: the name
    };
    // Rows with the same sub-command share a block. For the two rows with sub-command 6 the index
    // is the bit that CmdReadSettings tests.
    static constexpr TRow rows[] = {
        {0, "Признак автоперехода на летнее время и обратно", varBoolean, 1, true, nullptr},
        {0, "Длительность импульса", varSingle, 3, true, "Длительность импульса, мс"},
        {0, "Длительность паузы", varSingle, 4, true, "Длительность паузы, мс"},
        {0, "Версия прошивки", varWord, 5, false, nullptr},
        {2, "Ошибка записи в EEPROM", varBoolean, 6, false, nullptr},
        {3, "Отрицательное значение в канале", varBoolean, 6, false, nullptr},
    };
    AddParamGroup(GroupSettings);
    for (const TRow& r : rows)
        CreateParam(r.Index, r.Name, GroupSettings, Block(PulsarCmdSettings, r.Sub),
                    r.Writable ? Block(PulsarCmdWriteSettings, r.Sub) : nullptr, r.Type,
                    r.Description ? r.Description : r.Name, false, !r.Writable);
}

void TPulsarPulseCounter::BindParams() {
    // Goes backwards because removing a tag moves the later ones down; a forward walk would skip
    // the tag after each removed one.
    for (long i = static_cast<long>(FTags.GetCount()) - 1; i >= 0; --i) {
        auto* tag = dynamic_cast<TPulsarTag*>(FTags.GetItem(i));
        if (!tag) continue;
        // The rows are made anew by GenerateParams, so tags find theirs again by name. A name that
        // is gone means that the tag goes too: when the counter type falls from 16 to 10, tags on
        // channels 11 to 16 are removed.
        if (const auto* param = FindParam(tag->FIntName)) {
            tag->BindParam(param, false);
            continue;
        }
        tag->FIntName.clear();
        RemoveTag(tag);
    }
}

const TSettingsTable<TDevice>& TPulsarPulseCounter::Settings() {
    using R = TSettingRows<TDevice, TPulsarPulseCounter>;
    static const R::TTable table =
        R::Table(&TPulsarDevice::Settings(),
                 {
                     R::Int("ctype", R::Field<&TPulsarPulseCounter::FCounterType>(), DefaultCounterType)
                         .Clamped(0, 32),
                 });
    return table;
}

void TPulsarPulseCounter::Assign(const TDevice& source) {
    TPulsarDevice::Assign(source);
    // The catalogue follows the counter type.
    GenerateParams();
    // Binding needs the new rows, so it follows GenerateParams, and the names are refreshed once
    // the tags are bound.
    BindParams();
    UpdateTagsNames();
}

void TPulsarPulseCounter::SaveSettings(INode& writer) {
    TPulsarDevice::SaveSettings(writer);
    Settings().Save(this, writer);
}

void TPulsarPulseCounter::LoadSettings(const TXmlNode& node) {
    TPulsarDevice::LoadSettings(node);
    Settings().Load(this, node);
    // The number of channel rows depends on the counter type, which is known only after the
    // settings above are loaded. The tags are bound last, against the finished catalogue.
    GenerateParams();
    BindParams();
}

std::unique_ptr<TDevice> TPulsarPulseCounter::CloneSelf() const {
    return CloneDevice(*this);
}

// ---- V4 and SANEXT mono RM ----

void TPulsarV4::SpecificInit() {
    FDeviceType = dtPulsarV4;
    TPulsarDevice::SpecificInit();
}

void TPulsarV4::GenerateParams() {
    TPulsarDevice::GenerateParams();
    // Asks for the full set of rows, including those marked V4Only.
    GenerateHeatParams(true);
}

// Adds the heat meter rows to a catalogue that already holds the clock. With v4 true all thirteen
// current-value rows are created; with false, the seven not marked V4Only. They share one read
// block and have no write block.
void TPulsarV4::GenerateHeatParams(bool v4) {
    using namespace PulsarDeviceTexts;
    struct TRow {
        int Index;
        const char* Name;
        std::uint16_t Type;
        bool Correction;
        const char* Description;
        bool V4Only;
    };
    static constexpr TRow rows[] = {
        {3, "Температура под", varSingle, false, "Температура под [°C]", false},
        {4, "Температура обр", varSingle, false, "Температура обр [°C]", false},
        {5, "Перепад температур", varSingle, false, "Перепад температур, [°C]", false},
        {6, "Мощность", varSingle, false, "Мощность [Гкал/ч]", false},
        {7, "Энергия", varSingle, false, "Энергия [Гкал]", false},
        {8, "Объем", varSingle, false, "Объем [м3]", false},
        {9, "Расход", varSingle, false, "Расход [м3/ч]", false},
        {10, "Имп вход 1", varSingle, true, "Имп.вход 1, [м3]", true},
        {11, "Имп вход 2", varSingle, true, "Имп.вход 2, [м3]", true},
        {12, "Имп вход 3", varSingle, true, "Имп.вход 3, [м3]", true},
        {13, "Имп вход 4", varSingle, true, "Имп.вход 4, [м3]", true},
        {14, "Расход (по энергии)", varSingle, false, "Расход (по энергии) [м3/ч]", true},
        {20, "Время нормальной работы", varLongWord, false, "Время нормальной работы [ч]", true},
    };
    AddParamGroup(GroupCurrent);
    for (const TRow& r : rows)
        if (v4 || !r.V4Only)
            CreateParam(r.Index, r.Name, GroupCurrent, Block(PulsarCmdCurrentValues), nullptr, r.Type,
                        r.Description, r.Correction, true);
    AddParamGroup(GroupSettings);
    // Sub-commands 5 and 12 are decoded by TPulsarDevice::CmdReadSettings as a word and a 32-bit
    // number; the types given here have to agree with that.
    CreateParam(0, "Версия прошивки", GroupSettings, Block(PulsarCmdSettings, 5), nullptr, varWord,
                "Версия прошивки", false, true);
    CreateParam(0, "Время наработки", GroupSettings, Block(PulsarCmdSettings, 12),
                Block(PulsarCmdWriteSettings, 12), varLongWord, "Время наработки, [ч]", false, true);
}

std::unique_ptr<TDevice> TPulsarV4::CloneSelf() const {
    return CloneDevice(*this);
}

void TSanextMonoRM::SpecificInit() {
    TPulsarV4::SpecificInit();
    // Set after the parent's set-up, which stores dtPulsarV4 and would otherwise overwrite it.
    FDeviceType = dtSANEXT;
}

void TSanextMonoRM::GenerateParams() {
    // Calls the grandparent on purpose: going through TPulsarV4 would add the V4Only rows and then
    // the common rows a second time.
    TPulsarDevice::GenerateParams();
    GenerateHeatParams(false);
}

std::unique_ptr<TDevice> TSanextMonoRM::CloneSelf() const {
    return CloneDevice(*this);
}

// ---- water counter ----

void TPulsarWaterCounter::SpecificInit() {
    FDeviceType = dtPulsarWC;
    TPulsarDevice::SpecificInit();
}

void TPulsarWaterCounter::GenerateParams() {
    TPulsarDevice::GenerateParams();
    using namespace PulsarDeviceTexts;
    struct TRow {
        const char* Group;
        int Index;
        const char* Name;
        std::uint16_t Type;
        std::uint8_t Cmd;
        std::uint8_t Sub;
        const char* Description;  // null: the name
    };
    // What Index means depends on the command: a channel for current values, a byte offset in the
    // answer for sub-command 2, a bit number for sub-command 16. The other settings rows are
    // decoded without it.
    static constexpr TRow rows[] = {
        {GroupCurrent, 1, "Объем", varSingle, PulsarCmdCurrentValues, 0, "Объем, м3"},
        {GroupCurrent, 2, "Расход", varSingle, PulsarCmdCurrentValues, 0, "Расход, м3/ч"},
        {GroupSettings, 0, "Идентификатор", varWord, PulsarCmdSettings, 0, nullptr},
        {GroupSettings, 0, "Сетевой номер", varLongWord, PulsarCmdSettings, 1, nullptr},
        {GroupSettings, 0, "Номер прошивки", varWord, PulsarCmdSettings, 2, nullptr},
        {GroupSettings, 2, "Аппаратная версия", varWord, PulsarCmdSettings, 2, nullptr},
        {GroupSettings, 4, "Программная версия", varWord, PulsarCmdSettings, 2, nullptr},
        {GroupSettings, 6, "Номер ревизии", varByte, PulsarCmdSettings, 2, nullptr},
        {GroupSettings, 7, "Модификация", varByte, PulsarCmdSettings, 2, nullptr},
        {GroupSettings, 0, "Запись запрещена", varByte, PulsarCmdSettings, 3, nullptr},
        {GroupSettings, 0, "RAM", varBoolean, PulsarCmdSettings, 16,
         "Сброс даты, времени, всех значений счетчиков"},
        {GroupSettings, 1, "FLASH", varBoolean, PulsarCmdSettings, 16, "Ошибка чтения/записи FLASH"},
        {GroupSettings, 2, "EEPROM", varBoolean, PulsarCmdSettings, 16, "Ошибка чтения/записи EEPROM"},
        {GroupSettings, 3, "BATARY", varBoolean, PulsarCmdSettings, 16, "Разрядилась батарея питания"},
        {GroupSettings, 4, "Геркон", varBoolean, PulsarCmdSettings, 16, "Замкнут геркон"},
        {GroupSettings, 5, "RF", varBoolean, PulsarCmdSettings, 16, "Неисправность модуля RF"},
        {GroupSettings, 6, "Квартц", varBoolean, PulsarCmdSettings, 16, "Неисправность часового кварца"},
        {GroupSettings, 7, "Дроссель 1", varBoolean, PulsarCmdSettings, 16, "Обрыв/Замыкание дроселя 1"},
        {GroupSettings, 8, "Дроссель 2", varBoolean, PulsarCmdSettings, 16, "Обрыв/Замыкание дроселя 2"},
        {GroupSettings, 9, "Поток", varBoolean, PulsarCmdSettings, 16, "Ошибка направления потока"},
        {GroupSettings, 10, "FLOW_LOW", varBoolean, PulsarCmdSettings, 16,
         "Зафиксирован расход ниже настраиваемого порога"},
        {GroupSettings, 10, "FLOW_HI", varBoolean, PulsarCmdSettings, 16,
         "Зафиксирован расход выше настраиваемого порога"},
    };
    for (const TRow& r : rows) {
        AddParamGroup(r.Group);
        CreateParam(r.Index, r.Name, r.Group, Block(r.Cmd, r.Sub), nullptr, r.Type,
                    r.Description ? r.Description : r.Name, false, true);
    }
}

// Replaces the base decoder because the same sub-commands carry other data here: 1 is a 32-bit
// number for this meter but a yes/no word in TPulsarDevice.
std::uint16_t TPulsarWaterCounter::CmdReadSettings(TPulsarBlock* block, std::span<const std::uint8_t> data) {
    const std::uint8_t sub = block->FSubCmd;
    const bool known = sub <= 3 || sub == 16;
    // An unknown sub-command or a block without tags has nothing to decode, so it counts as good
    // before the length is even looked at.
    if (!known || block->GetTags().GetIsEmpty()) return OPC_QUALITY_GOOD;
    if (data.size() != 8) return OPC_QUALITY_DEVICE_FAILURE;
    PulsarDeviceForEachTag(block, [&](TPulsarTag* tag) {
        const int index = RowIndex(tag);
        switch (sub) {
            case 0:
                SetOrNull(tag, TVariant(PulsarDeviceWord(data, 0)));
                break;
            case 1:
                SetOrNull(tag, TVariant(LongWord(data, 0)));
                break;
            case 2:
                // The index is the offset itself: words at 0, 2 and 4, then single bytes at 6 and
                // 7, which together fill the eight bytes. Other indexes leave the tag unchanged.
                if (index == 0 || index == 2 || index == 4)
                    SetOrNull(tag, TVariant(PulsarDeviceWord(data, static_cast<std::size_t>(index))));
                else if (index == 6 || index == 7)
                    SetOrNull(tag, TVariant(data[static_cast<std::size_t>(index)]));
                break;
            case 3:
                SetOrNull(tag, TVariant(data[0]));
                break;
            default:
                // Reached for sub-command 16 alone, as the others were sorted out above. The first
                // word is a set of flags and the index picks the bit: index 9 tests 0x0200. The
                // mask with 15 keeps the shift inside the word.
                SetOrNull(tag, TVariant((PulsarDeviceWord(data, 0) >> (index & 15) & 1) != 0));
                break;
        }
    });
    return OPC_QUALITY_GOOD;
}

std::unique_ptr<TDevice> TPulsarWaterCounter::CloneSelf() const {
    return CloneDevice(*this);
}

void RegisterPulsar() {
    // Each creator makes a new object of one concrete class. The type it is registered under is
    // the one that class stores in FDeviceType.
    RegisterDeviceCreator(dtPulsarPulseCounter, [] { return std::make_unique<TPulsarPulseCounter>(); });
    RegisterDeviceCreator(dtPulsarV4, [] { return std::make_unique<TPulsarV4>(); });
    RegisterDeviceCreator(dtSANEXT, [] { return std::make_unique<TSanextMonoRM>(); });
    RegisterDeviceCreator(dtPulsarWC, [] { return std::make_unique<TPulsarWaterCounter>(); });
}

}  // namespace orvik
