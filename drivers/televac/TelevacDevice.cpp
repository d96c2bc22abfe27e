#include "drivers/televac/TelevacDevice.h"

#include <algorithm>

#include <fmt/printf.h>

#include "core/Config.h"
#include "foundation/OPCQuality.h"

namespace orvik {

std::unique_ptr<TTag> TTelevacTag::CloneSelf() const {
    return CloneTag(*this);
}

// ---- set-up and settings ----

void TTelevacDevice::SpecificInit() {
    TParamsDevice::SpecificInit();
    FPermissions =
        ENABLE_EDIT_DEVICE | ENABLE_ADD_TAGSGROUP | ENABLE_POLL_SWITCH | CHANGE_TAGS_GROUP_SETTINGS;
    // A failed reply fails its own block's tags only.
    FAllBloksCommFail = true;
    // Only a reply the frame checks refuse is a bad packet: an error reply is the gauge's answer.
    FCountsOwnBadPackets = true;
    FID = 1;
}

void TTelevacDevice::MakeSystemTags() {
    TParamsDevice::MakeSystemTags();
    MakeIDTag(varByte);
}

void TTelevacDevice::InitSystemTagsState() {
    TParamsDevice::InitSystemTagsState();
    if (FIDTag) FIDTag->InitValues(TVariant(FID));
}

const TSettingsTable<TDevice>& TTelevacDevice::Settings() {
    using R = TSettingRows<TDevice, TTelevacDevice>;
    static const R::TTable table = R::Table(
        &TParamsDevice::Settings(), {
                                        R::Int("id", R::Field<&TTelevacDevice::FID>(), 1).Clamped(0, 0xFF),
                                    });
    return table;
}

void TTelevacDevice::SaveSettings(INode& writer) {
    TParamsDevice::SaveSettings(writer);
    Settings().Save(this, writer);
}

void TTelevacDevice::LoadSettings(const TXmlNode& node) {
    TParamsDevice::LoadSettings(node);
    Settings().Load(this, node);
}

void TTelevacDevice::Stop() {
    TParamsDevice::Stop();
    GenerateParams();  // every run starts from fresh blocks
}

void TTelevacDevice::GenerateParams() {
    TParamsDevice::GenerateParams();
    FReadBlocks.Clear();
    FWriteBlocks.Clear();
}

TTelevacParam* TTelevacDevice::CreateParam(const std::string& name, const std::string& group,
                                           TTelevacBlock* block, const std::string& description,
                                           std::uint16_t type, std::uint8_t offset, std::uint8_t mode,
                                           std::uint8_t command) {
    auto param = std::make_unique<TTelevacParam>(name, group, description.empty() ? name : description, true,
                                                 type, offset, mode, command);
    if (!block) {
        auto own = std::make_unique<TTelevacBlock>();
        own->FCommand = command;
        own->FMode = mode;
        block = own.get();
        FReadBlocks.Add(std::move(own));
    }
    param->FReadBlock = block;
    return static_cast<TTelevacParam*>(AddParam(std::move(param)));
}

// ---- requests and replies ----

std::uint8_t TTelevacDevice::GetAddress() {
    return static_cast<std::uint8_t>(GetIDTagNumber().value_or(FID) & 0xFF);
}

void TTelevacDevice::PrepareReadTask(TChannelTask* task, TBlock* block, int channelIndex, int) {
    const auto* televacBlock = dynamic_cast<const TTelevacBlock*>(block);
    if (!televacBlock) return;
    const auto request =
        MakeTelevacRequest(GetSTXCode(), GetAddress(), televacBlock->FCommand, televacBlock->FMode);
    std::copy(request.begin(), request.end(), GetTempBuffPointer(channelIndex).begin());
    AddTaskToChannelQueue(task, block, channelIndex, request);
}

std::uint16_t TTelevacDevice::CheckPacket(std::span<const std::uint8_t> bytes,
                                          std::array<std::uint8_t, TelevacReplySize>& frame) {
    const std::uint8_t address = GetAddress();
    const TTelevacReply reply = CheckTelevacReply(bytes, GetSTXCode(), address);
    if (reply.Result == TTelevacCheck::tcOk) {
        frame = reply.Frame;
        return OPC_QUALITY_GOOD;
    }
    MessageString(reply.Message(address));
    return reply.Result == TTelevacCheck::tcOtherAddress ? OPC_QUALITY_DEVICE_FAILURE
                                                         : OPC_QUALITY_COMM_FAILURE;
}

std::uint16_t TTelevacDevice::ProcessBlockData(TBlock* block, std::span<const std::uint8_t> answer) {
    auto* televacBlock = dynamic_cast<TTelevacBlock*>(block);
    if (answer.empty() || !televacBlock) return OPC_QUALITY_COMM_FAILURE;
    std::array<std::uint8_t, TelevacReplySize> frame{};
    const std::uint16_t quality = CheckPacket(answer, frame);
    if (quality != OPC_QUALITY_GOOD) {
        IncCounter(FBadTag);
        return quality;
    }
    try {
        return ProcessCommand(televacBlock, frame);
    } catch (const std::exception&) {
        block->SetNullToAllTags();
        return OPC_QUALITY_GOOD;
    }
}

bool TTelevacDevice::ProcessCheckSecondChannelData(int) {
    if (!FCheckTask) return false;
    const std::vector<std::uint8_t> answer = FCheckTask->GetRecBuff();
    std::array<std::uint8_t, TelevacReplySize> frame{};
    return CheckPacket(answer, frame) == OPC_QUALITY_GOOD;
}

std::uint16_t TTelevacDevice::ProcessCommand(TTelevacBlock* block, std::span<const std::uint8_t> reply) {
    switch (reply[2]) {
        case TelevacErrorReply:
            return ProcessErrorReply(block, reply);
        case TelevacStateReply:
            return ProcessStateCommand(block, reply);
        default:
            return OPC_QUALITY_OUT_OF_SERVICE;
    }
}

std::uint16_t TTelevacDevice::ProcessErrorReply(TTelevacBlock*, std::span<const std::uint8_t> reply) {
    ErrorMessage(TelevacErrorText(reply[6]));
    return OPC_QUALITY_DEVICE_FAILURE;
}

std::uint16_t TTelevacDevice::ProcessStateCommand(TTelevacBlock* block, std::span<const std::uint8_t> reply) {
    const TTagsList& tags = block->GetTags();
    if (!TelevacModeKnown(block->FMode)) {
        block->SetNullToAllTags();
        return OPC_QUALITY_OUT_OF_SERVICE;
    }
    const std::span<const std::uint8_t, 4> data(reply.data() + 3, 4);
    for (std::size_t i = 0; i < tags.GetCount(); ++i) {
        TTag* tag = tags.GetItem(static_cast<long>(i));
        const auto* paramTag = dynamic_cast<const DeviceWithParams::TParamTag*>(tag);
        const auto* param = paramTag ? static_cast<const TTelevacParam*>(paramTag->FParam) : nullptr;
        tag->SetValue(DecodeTelevacState(block->FMode, data, param ? param->FOffset : 0));
    }
    return OPC_QUALITY_GOOD;
}

// ---- models ----

std::unique_ptr<TDevice> TCC10Device::CloneSelf() const {
    return CloneDevice(*this);
}

void TCC10Device::SpecificInit() {
    TTelevacDevice::SpecificInit();
    FDeviceType = dtCC10;
}

void TCC10Device::GenerateParams() {
    TTelevacDevice::GenerateParams();
    using namespace TelevacDeviceTexts;
    const std::string group = GroupState;
    CreateParam(Pressure, group, nullptr, "", varDouble, 0, '1');
    CreateParam(Error, group, nullptr, ErrorDesc, varBoolean, 0, '2');
    TTelevacBlock* flags = nullptr;
    for (unsigned i = 1; i <= SetPointsCount; ++i) {
        auto* param = CreateParam(fmt::sprintf(SetPoint, i), group, flags, fmt::sprintf(SetPointDesc, i),
                                  varBoolean, static_cast<std::uint8_t>(i - 1), '5');
        flags = static_cast<TTelevacBlock*>(param->FReadBlock);
    }
    CreateParam(HighVoltage, group, flags, HighVoltageDesc, varBoolean, SetPointsCount, '5');
    CreateParam(Programming, group, nullptr, ProgrammingDesc, varBoolean, 0, '6');
    TTelevacBlock* errors = nullptr;
    std::uint8_t offset = 0;
    for (const char* name : {"Erro", "AdEr", "CALE", "EE_Erro"}) {
        auto* param =
            CreateParam(name, group, errors, fmt::sprintf(ErrorFlagDesc, name), varBoolean, offset++, '7');
        errors = static_cast<TTelevacBlock*>(param->FReadBlock);
    }
    CreateParam(Model, group, nullptr, ModelDesc, varOleStr, 0, '8');
    CreateParam(Version, group, nullptr, VersionDesc, varOleStr, 0, '9');
}

std::unique_ptr<TDevice> TMX4ADevice::CloneSelf() const {
    return CloneDevice(*this);
}

void TMX4ADevice::SpecificInit() {
    TTelevacDevice::SpecificInit();
    FDeviceType = dtMX4A;
}

void TMX4ADevice::GenerateParams() {
    TTelevacDevice::GenerateParams();
    using namespace TelevacDeviceTexts;
    const std::string group = GroupState;
    CreateParam(Pressure, group, nullptr, "", varDouble, 0, '1');
    CreateParam(Model, group, nullptr, ModelDesc, varOleStr, 0, '8');
    CreateParam(Version, group, nullptr, VersionDesc, varOleStr, 0, '9');
}

void RegisterTelevac() {
    RegisterDeviceCreator(dtCC10, [] { return std::make_unique<TCC10Device>(); });
    RegisterDeviceCreator(dtMX4A, [] { return std::make_unique<TMX4ADevice>(); });
}

}  // namespace orvik
