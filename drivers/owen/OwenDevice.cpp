/*
 * Polls Owen devices whose binary frames travel as ASCII text, one parameter per block. A request
 * is built from the unit address, the block's offset and its hash, and its binary form stays in
 * the channel's temporary buffer while the text goes to the queue. The reply is decoded, checked
 * against that buffer and then handed to ProcessCommand, which picks the decoder by hash. The
 * buffer must therefore still hold the matching request when the answer is processed. TTRM138
 * supplies the parameter list, the output writes and the decoding of its channels.
 */
#include "drivers/owen/OwenDevice.h"

#include <algorithm>

#include <fmt/printf.h>

#include "core/Config.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/OPCQuality.h"

namespace orvik {

namespace {

// Frames the device reads are at most this long; a longer reply is refused by the decoder.
using TFrameBuffer = std::array<std::uint8_t, TOwenDevice::SlotSize>;
}  // namespace

std::unique_ptr<TTag> TOwenTag::CloneSelf() const {
    return CloneTag(*this);
}

// ---- set-up and settings ----

void TOwenDevice::SpecificInit() {
    TParamsDevice::SpecificInit();
    FPermissions =
        ENABLE_EDIT_DEVICE | ENABLE_ADD_TAGSGROUP | ENABLE_POLL_SWITCH | CHANGE_TAGS_GROUP_SETTINGS;
    FAllTagsBad = true;
    // A failed parameter fails its own tags only: each block is one parameter of its own.
    FAllBloksCommFail = true;
    // Only a reply the frame or hash checks refuse is a bad packet; silence is no packet at all.
    FCountsOwnBadPackets = true;
    // The same defaults as in the Settings table: address 1, in 11-bit form.
    FID = 1;
    FAddressSize = 11;
}

void TOwenDevice::MakeSystemTags() {
    TParamsDevice::MakeSystemTags();
    MakeIDTag(varWord);
}

void TOwenDevice::InitSystemTagsState() {
    TParamsDevice::InitSystemTagsState();
    // The tag starts from the configured address. GetAddress prefers the tag's number afterwards,
    // so a new value in the tag redirects requests without a change to FID.
    if (FIDTag) FIDTag->InitValues(TVariant(FID));
}

void TOwenDevice::InitVariablesOnStart() {
    TParamsDevice::InitVariablesOnStart();
    FNetErrorsCounter = 0;
}

const TSettingsTable<TDevice>& TOwenDevice::Settings() {
    using R = TSettingRows<TDevice, TOwenDevice>;
    // Built once, on the first call, and linked to the parent's table. It is static because
    // callers receive a reference to it.
    static const R::TTable table =
        R::Table(&TParamsDevice::Settings(),
                 {
                     R::Int("id", R::Field<&TOwenDevice::FID>(), 1).Clamped(0, 0xFFFF),
                     R::Enum("addrsize", R::Field<&TOwenDevice::FAddressSize>(), 11, {8, 11}),
                 });
    return table;
}

void TOwenDevice::SaveSettings(INode& writer) {
    TParamsDevice::SaveSettings(writer);
    Settings().Save(this, writer);
}

void TOwenDevice::LoadSettings(const TXmlNode& node) {
    TParamsDevice::LoadSettings(node);
    Settings().Load(this, node);
}

void TOwenDevice::Stop() {
    TParamsDevice::Stop();
    // Every run starts from fresh blocks: one a hash mismatch switched off comes back.
    GenerateParams();
}

// Creates the catalogue entry together with the blocks that carry it. The block lists own the
// blocks and the parameter keeps plain pointers to them, so a block must not be removed while its
// parameter is still in use.
TOwenParam* TOwenDevice::CreateParam(const std::string& name, const std::string& group,
                                     const std::string& description, bool readOnly, std::uint16_t type,
                                     std::uint8_t offset, std::uint16_t hash) {
    auto param = std::make_unique<TOwenParam>(name, group, description.empty() ? name : description, readOnly,
                                              type, offset, hash);
    auto read = std::make_unique<TOwenBlock>();
    read->FHash = hash;
    read->FOffset = offset;
    // Taken before the move below, which leaves the local pointer empty.
    param->FReadBlock = read.get();
    FReadBlocks.Add(std::move(read));
    if (!readOnly) {
        auto write = std::make_unique<TOwenBlock>();
        write->FHash = hash;
        write->FOffset = offset;
        write->FWriteable = true;
        write->FEnableConfig = false;
        // A write block stays off until PrepareWriteBlocks has a value for it; switched on
        // earlier, it would have no frame to send.
        write->SetEnable(false);
        param->FWriteBlock = write.get();
        FWriteBlocks.Add(std::move(write));
    }
    return static_cast<TOwenParam*>(AddParam(std::move(param)));
}

// ---- requests ----

std::uint16_t TOwenDevice::GetAddress() {
    // The ID tag wins over the setting when it yields a number. Only the low 16 bits are kept, so
    // 65537 would address unit 1.
    return static_cast<std::uint16_t>(GetIDTagNumber().value_or(FID) & 0xFFFF);
}

// Channels share one hash and differ by address: with base address 16, the block at offset 3 talks
// to address 19. The sum is cut to 16 bits, so 0xFFFF plus 1 wraps to 0. Reads pass a data size of
// 0 with the request flag set; a write clears the flag and gives the number of bytes that follow.
std::array<std::uint8_t, OwenHeaderSize> TOwenDevice::PreparePacket(const TOwenBlock& block, bool request,
                                                                    std::uint8_t dataSize) {
    const auto address = static_cast<std::uint16_t>(GetAddress() + block.FOffset);
    return MakeOwenHeader(address, FAddressSize, request, dataSize, block.FHash);
}

void TOwenDevice::PrepareReadTask(TChannelTask* task, TBlock* block, int channelIndex, int repeat) {
    const auto* owenBlock = dynamic_cast<const TOwenBlock*>(block);
    if (!owenBlock) return;
    const auto frame = WithOwenCRC(PreparePacket(*owenBlock, true, 0));
    // CheckPacket and CheckHash compare the reply with this binary copy; the text queued below is
    // not kept for them.
    std::copy(frame.begin(), frame.end(), GetTempBuffPointer(channelIndex).begin());
    // A repeat of the same request keeps the count of hash mismatches it is meant to confirm.
    if (repeat == 0) FNetErrorsCounter = 0;
    AddTaskToChannelQueue(task, block, channelIndex, TOwenHelper::FrameToAscii(frame));
}

void TOwenDevice::PrepareWriteTask(TChannelTask* task, TBlock* block, int channelIndex) {
    const auto frame = block->GetWriteBuffPointer();
    // A block without a prepared frame queues nothing, and a frame longer than a slot would
    // overrun the temporary buffer in the copy below.
    if (frame.empty() || frame.size() > SlotSize) return;
    std::copy(frame.begin(), frame.end(), GetTempBuffPointer(channelIndex).begin());
    AddTaskToChannelQueue(task, block, channelIndex, TOwenHelper::FrameToAscii(frame));
}

void TOwenDevice::PrepareWriteBlocks() {
    TSimplePollDevice::PrepareWriteBlocks();
    while (!FWriteTags.GetIsEmpty()) {
        TTag* tag = FWriteTags.GetItem(0);
        // The tag leaves the list before its block is prepared, so one that yields no block is
        // dropped and the loop still ends. Two queued writes to the same output share a block, and
        // the later value decides the frame.
        FWriteTags.Delete(0);
        if (TBlock* block = PrepareWriteBlock(tag)) {
            block->SetEnable(true);
            block->WriteLastPollTime(0);
        }
    }
}

// ---- answers ----

std::size_t TOwenDevice::CheckPacket(std::span<const std::uint8_t> text, int index, std::uint16_t& quality,
                                     std::span<std::uint8_t> frame) {
    // Returns the length of the decoded frame, or 0 for any refusal, with the reason in quality.
    // Text that cannot be decoded or has a wrong CRC is a communication failure; a readable frame
    // with the wrong size or sender is a device failure. The CRC is checked first, because the
    // later checks rely on the header fields.
    std::string error;
    const std::size_t n = TOwenHelper::AsciiToFrame(text, frame, error);
    if (n == 0) {
        quality = OPC_QUALITY_COMM_FAILURE;
        MessageString(error);
        return 0;
    }
    const auto decoded = frame.first(n);
    if (!TOwenHelper::CheckCRC(decoded)) {
        quality = OPC_QUALITY_COMM_FAILURE;
        MessageString(OwenDeviceTexts::CRCMismatch);
        return 0;
    }
    // The data size is read from the header, so a frame under two bytes counts as having none. It
    // then fails the comparison with the expected length below.
    const std::size_t dataSize = n >= 2 ? TOwenHelper::BlockDataSize(decoded) : 0;
    if (n >= 2 && !TOwenHelper::PacketSizeCorrect(decoded, text.size())) {
        quality = OPC_QUALITY_DEVICE_FAILURE;
        MessageString(fmt::sprintf(OwenDeviceTexts::LengthMismatch, static_cast<unsigned>(dataSize),
                                   static_cast<unsigned>(text.size())));
        return 0;
    }
    // The character count alone lets through a frame that claims more data than it carries; the
    // decoders would read past it.
    const std::size_t expected = OwenHeaderSize + dataSize + 2;
    // With 4 data bytes the frame must be 4 + 4 + 2 = 10 bytes: header, data, CRC. ProcessCommand
    // depends on this equality when it cuts out the data.
    if (n != expected) {
        quality = OPC_QUALITY_DEVICE_FAILURE;
        MessageString(fmt::sprintf(OwenDeviceTexts::LengthMismatch, static_cast<unsigned>(expected),
                                   static_cast<unsigned>(n)));
        return 0;
    }
    if (!TOwenHelper::IsPacketsForSameDevice(decoded, GetTempBuffPointer(index), error)) {
        quality = OPC_QUALITY_DEVICE_FAILURE;
        MessageString(error);
        return 0;
    }
    return n;
}

// A reply from the right device under another hash is an error report in place of the value. The
// first one sets the counter to 1 and leaves the block on, so the request can be repeated; a
// second in a row switches the block off. The counter belongs to the device, not the block, which
// is why a new request clears it.
bool TOwenDevice::CheckHash(TBlock* block, std::span<const std::uint8_t> frame, std::uint16_t& quality,
                            int index) {
    const auto sent = GetTempBuffPointer(index);
    if (OwenFrameHash(frame) == OwenFrameHash(sent)) return true;
    quality = OPC_QUALITY_OUT_OF_SERVICE;
    if (FNetErrorsCounter == 0) {
        FNetErrorsCounter = 1;  // asked once more before the parameter is given up
        return false;
    }
    // Marks the tries as used up, so this block is not repeated again.
    block->FTryCounter = FTryCount;
    block->SetEnable(false);  // off until the next run
    // The error code is the first data byte, so it is read only when the reply carries data.
    const std::string error = TOwenHelper::BlockDataSize(frame) > 0
                                  ? DecodeOwenNetError(frame[OwenHeaderSize])
                                  : std::string(OwenTexts::UnknownNetError);
    MessageString(fmt::sprintf(OwenDeviceTexts::HashMismatch, error));
    // The device did answer, so it counts as connected even though this parameter is refused.
    if (FConnectedTag) FConnectedTag->SetValue(TVariant(true));
    return false;
}

std::uint16_t TOwenDevice::ProcessBlockData(TBlock* block, std::span<const std::uint8_t> answer) {
    // Silence returns before the bad packet counter is touched.
    if (answer.empty()) return OPC_QUALITY_COMM_FAILURE;
    auto* owenBlock = dynamic_cast<TOwenBlock*>(block);
    if (!owenBlock) return OPC_QUALITY_COMM_FAILURE;
    TFrameBuffer buffer{};
    std::uint16_t quality = OPC_QUALITY_COMM_FAILURE;
    const std::size_t n = CheckPacket(answer, FCurrChannel, quality, buffer);
    // An unusable reply breaks the run of mismatches, so the next mismatch counts as the first
    // again.
    if (n == 0) {
        FNetErrorsCounter = 0;
        IncCounter(FBadTag);
        return quality;
    }
    const auto frame = std::span<const std::uint8_t>(buffer).first(n);
    if (!CheckHash(block, frame, quality, FCurrChannel)) {
        IncCounter(FBadTag);
        return quality;
    }
    FNetErrorsCounter = 0;
    try {
        quality = ProcessCommand(owenBlock, frame);
    } catch (const std::exception&) {
        // The frame passed its checks and only the value could not be decoded, so the tags become
        // null while the exchange keeps good quality.
        quality = OPC_QUALITY_GOOD;
        block->SetNullToAllTags();
    }
    return quality;
}

// Tests only whether the channel delivers a proper frame from the device. The hash is not compared
// and no tag or counter is changed, so an error report also proves that the channel works.
bool TOwenDevice::ProcessCheckSecondChannelData(int index) {
    if (!FCheckTask) return false;
    const std::vector<std::uint8_t> answer = FCheckTask->GetRecBuff();
    TFrameBuffer buffer{};
    std::uint16_t quality = OPC_QUALITY_COMM_FAILURE;
    return CheckPacket(answer, index, quality, buffer) != 0;
}

void TOwenDevice::SetBlockValue(TBlock* block, const TVariant& value) {
    const TTagsList& tags = block->GetTags();
    // A block stands for one parameter, so its tags all take the same value.
    for (std::size_t i = 0; i < tags.GetCount(); ++i) tags.GetItem(static_cast<long>(i))->SetValue(value);
}

// Decodes the parameters common to these devices. A derived class handles its own hashes first and
// passes the rest here; an unknown hash leaves the tags as they were and returns out of service.
std::uint16_t TOwenDevice::ProcessCommand(TOwenBlock* block, std::span<const std::uint8_t> frame) {
    const auto data = frame.subspan(OwenHeaderSize, TOwenHelper::BlockDataSize(frame));
    switch (OwenFrameHash(frame)) {
        case OwenHashNetError:
            SetBlockValue(block, DecodeOwenInteger(data, false));
            return OPC_QUALITY_GOOD;
        case OwenHashVersion:
        case OwenHashDeviceName:
            SetBlockValue(block, DecodeOwenString(data));
            return OPC_QUALITY_GOOD;
        default:
            return OPC_QUALITY_OUT_OF_SERVICE;
    }
}

// ---- TRM138 ----

std::unique_ptr<TDevice> TTRM138::CloneSelf() const {
    return CloneDevice(*this);
}

void TTRM138::SpecificInit() {
    // GenerateParams takes its loops from this count: 8 gives 3 + 8 + 8 = 19 parameters, with 19
    // read blocks and 8 write blocks.
    FChannelsCount = 8;
    TOwenDevice::SpecificInit();
    FDeviceType = dtTRM138;
}

void TTRM138::GenerateParams() {
    TOwenDevice::GenerateParams();
    // Stop calls this method again after each run. Without the clearing, a second pass would add
    // another 19 read blocks to the first.
    FReadBlocks.Clear();
    FWriteBlocks.Clear();
    using namespace OwenDeviceTexts;
    CreateParam(DeviceName, GroupCommon, "", true, varOleStr, 0, OwenHashDeviceName);
    CreateParam(Version, GroupCommon, VersionDesc, true, varOleStr, 0, OwenHashVersion);
    CreateParam(ErrorCode, GroupCommon, ErrorCodeDesc, true, varInteger, 0, OwenHashNetError);
    // Names count from 1 and offsets from 0, so the eighth input has offset 7 and is read at the
    // unit address plus 7.
    for (unsigned i = 0; i < FChannelsCount; ++i)
        CreateParam(fmt::sprintf(Input, i + 1), GroupInputs, InputDesc, true, varSingle,
                    static_cast<std::uint8_t>(i), OwenHashInput);
    // Outputs are the only parameters here that are not read-only, so CreateParam gives them a
    // write block too.
    for (unsigned i = 0; i < FChannelsCount; ++i)
        CreateParam(fmt::sprintf(Output, i + 1), GroupOutputs, OutputDesc, false, varBoolean,
                    static_cast<std::uint8_t>(i), OwenHashOutput);
}

// Turns a tag's pending value into a complete frame stored in the write block. Null means there is
// nothing to send: a tag without a parameter is reported, while one that is not an output is
// passed over without a message.
TBlock* TTRM138::PrepareWriteBlock(TTag* tag) {
    const auto* paramTag = dynamic_cast<const DeviceWithParams::TParamTag*>(tag);
    if (!paramTag || !paramTag->FParam) {
        ErrorMessage(fmt::sprintf(DeviceWithParams::SNoParamForTag, tag->GetFullName()));
        return nullptr;
    }
    // The catalogue holds only Owen entries.
    const auto* param = static_cast<const TOwenParam*>(paramTag->FParam);
    if (!param || param->FHash != OwenHashOutput) return nullptr;
    auto* block = dynamic_cast<TOwenBlock*>(param->FWriteBlock);
    if (!block) return nullptr;
    const TVariant value = tag->GetWriteValue();
    // A null value, or one that cannot be read as a boolean, is sent as 0 and switches the output
    // off.
    bool on = false;
    try {
        on = !value.IsNull() && value.AsBool();
    } catch (const std::exception&) {
        on = false;
    }
    // The size of 1 announced here must match the single value byte added below, as it becomes
    // part of the header. Switching on sends the header, 01 and the CRC.
    const auto header = PreparePacket(*block, false, 1);
    const std::array<std::uint8_t, OwenHeaderSize + 1> bytes = {header[0], header[1], header[2], header[3],
                                                                static_cast<std::uint8_t>(on ? 1 : 0)};
    block->SetWriteBuff(WithOwenCRC(bytes));
    // PrepareWriteTask does not clear the count, so a mismatch left from an earlier read would
    // otherwise cost this write its repeat.
    FNetErrorsCounter = 0;
    return block;
}

// Only the input and output hashes are decoded here. All eight channels arrive under the same
// hash, and the block that sent the request decides whose tags receive the value.
std::uint16_t TTRM138::ProcessCommand(TOwenBlock* block, std::span<const std::uint8_t> frame) {
    const auto data = frame.subspan(OwenHeaderSize, TOwenHelper::BlockDataSize(frame));
    switch (OwenFrameHash(frame)) {
        case OwenHashInput:
            SetBlockValue(block, DecodeOwenFloat32(data));
            return OPC_QUALITY_GOOD;
        case OwenHashOutput:
            SetBlockValue(block, DecodeOwenBool(data));
            return OPC_QUALITY_GOOD;
        default:
            return TOwenDevice::ProcessCommand(block, frame);
    }
}

void RegisterOwen() {
    // Creating a device by the type dtTRM138 depends on this registration having run first.
    RegisterDeviceCreator(dtTRM138, [] { return std::make_unique<TTRM138>(); });
}

}  // namespace orvik
