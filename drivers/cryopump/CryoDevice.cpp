/*
 * Polls and controls a cryopump through text commands. GenerateParams builds the catalogue of
 * parameters, each tied to a read block and, when writable, to a write block that carries the
 * function for its reply. A poll sends the address and the command of the block's first tag,
 * CheckPacket unwraps the answer, and the block's function puts the decoded value into the tags. A
 * write is turned into request bytes first and sent afterwards; its acknowledgement makes the
 * matching read block due again. Blocks belong to the device's lists, and parameters hold bare
 * pointers to them.
 */
#include "drivers/cryopump/CryoDevice.h"

#include <algorithm>

#include <fmt/printf.h>

#include "core/Config.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/OPCQuality.h"

namespace orvik {

namespace {
// Gives null for a null tag or one of another class, so callers test the result. The static_cast
// is unchecked and relies on the rule stated inside.
const TCryoParam* ParamOf(const TTag* tag) {
    const auto* paramTag = dynamic_cast<const DeviceWithParams::TParamTag*>(tag);
    // Every parameter of a cryopump catalogue is a TCryoParam.
    return paramTag ? static_cast<const TCryoParam*>(paramTag->FParam) : nullptr;
}

// Gives one value to every tag of the block, for blocks whose reply carries a single value.
void SetAll(TBlock* block, const TVariant& value) {
    const TTagsList& tags = block->GetTags();
    for (std::size_t i = 0; i < tags.GetCount(); ++i) tags.GetItem(static_cast<long>(i))->SetValue(value);
}
}  // namespace

std::unique_ptr<TTag> TCryoTag::CloneSelf() const {
    return CloneTag(*this);
}

// ---- set-up and settings ----

void TCryoDevice::SpecificInit() {
    TParamsDevice::SpecificInit();
    // Replaces whatever permissions the base class has set, so this must come after its call.
    FPermissions = ENABLE_EDIT_DEVICE | ENABLE_ADD_TAGSGROUP | ENABLE_POLL_SWITCH |
                   CHANGE_TAGS_GROUP_SETTINGS | ADD_EMPTY_GROUP;
    FID = 1;
}

const TSettingsTable<TDevice>& TCryoDevice::Settings() {
    using R = TSettingRows<TDevice, TCryoDevice>;
    // Built once, on the first call, from the parent's rows plus the address. The id defaults to 1
    // and is held to 0..255.
    static const R::TTable table = R::Table(
        &TParamsDevice::Settings(), {
                                        R::Int("id", R::Field<&TCryoDevice::FID>(), 1).Clamped(0, 0xFF),
                                    });
    return table;
}

void TCryoDevice::SaveSettings(INode& writer) {
    TParamsDevice::SaveSettings(writer);
    Settings().Save(this, writer);
}

void TCryoDevice::LoadSettings(const TXmlNode& node) {
    TParamsDevice::LoadSettings(node);
    Settings().Load(this, node);
}

// Without a readBlock the parameter gets a read block of its own. With one it joins that block,
// and functions.Read is not used, since the shared block already has its function. A write block
// is made only for a writable parameter.
TCryoParam* TCryoDevice::CreateParam(const std::string& name, const std::string& group, int index,
                                     TCryoBlock* readBlock, const TFunctions& functions, std::uint16_t type,
                                     bool readOnly, const std::string& command,
                                     const std::string& description) {
    auto param = std::make_unique<TCryoParam>(name, group, description, readOnly, type, index, false);
    param->FCommand = command;
    if (!readBlock) {
        auto own = std::make_unique<TCryoBlock>();
        own->SetName(name);
        own->FCmdFunction = functions.Read;
        // The bare pointer is taken before the move, which leaves own empty; the list then owns
        // the block.
        readBlock = own.get();
        FReadBlocks.Add(std::move(own));
    }
    param->FReadBlock = readBlock;
    if (!readOnly) {
        auto own = std::make_unique<TCryoBlock>();
        own->SetName(name);
        own->FCmdFunction = functions.Write;
        own->FWriteable = true;
        // A write block rests disabled until PrepareWriteBlocks has a request for it.
        own->SetEnable(false);
        param->FWriteBlock = own.get();
        FWriteBlocks.Add(std::move(own));
    }
    return static_cast<TCryoParam*>(AddParam(std::move(param)));
}

// ---- requests and replies ----

std::vector<std::uint8_t> TCryoDevice::CommandFinishPrepare(const std::string& text) {
    // The text is UTF-8 inside the program and is converted to ANSI before the request is framed.
    return MakeCryoRequest(Utf8ToAnsi(text));
}

// On a bad reply logs its message and returns an empty text. The quality is set on both paths, so
// the caller can pass it on without asking which one was taken.
std::string TCryoDevice::CheckPacket(std::span<const std::uint8_t> received, std::uint16_t& quality) {
    TCryoReply reply = CheckCryoPacket(received);
    quality = reply.Quality;
    if (reply.Quality != OPC_QUALITY_GOOD) {
        MessageString(reply.Message);
        return {};
    }
    return std::move(reply.Text);
}

void TCryoDevice::PrepareReadTask(TChannelTask* task, TBlock* block, int channelIndex, int) {
    if (block->GetTags().GetIsEmpty()) return;
    // The first tag speaks for the block: tags share a block only when one command reads them all,
    // as the status flags do.
    const TCryoParam* param = ParamOf(block->GetTags().GetItem(0));
    if (!param) return;
    // The request is the address followed by the command, which is J for T1.
    AddTaskToChannelQueue(task, block, channelIndex,
                          CommandFinishPrepare(fmt::sprintf("%s%s", AddrAsString(), param->FCommand)));
}

// A reply that fails the check returns its own quality and leaves the tags alone here. Otherwise
// the block's function decides: a reply it cannot decode gives a device failure, while an
// exception sets the tags to null with good quality.
std::uint16_t TCryoDevice::ProcessBlockData(TBlock* block, std::span<const std::uint8_t> answer) {
    std::uint16_t quality = OPC_QUALITY_COMM_FAILURE;
    const std::string text = CheckPacket(answer, quality);
    auto* cryo = dynamic_cast<TCryoBlock*>(block);
    // Also stops when the block has no function, which would otherwise be called through a null
    // pointer.
    if (text.empty() || !cryo || !cryo->FCmdFunction) return quality;
    try {
        return (*cryo->FCmdFunction)(cryo, text);
    } catch (const std::exception&) {
        block->SetNullToAllTags();
        return OPC_QUALITY_GOOD;
    }
}

// Any well-formed reply with text in it proves that the channel works; what the text says is not
// looked at.
bool TCryoDevice::ProcessCheckSecondChannelData(int) {
    if (!FCheckTask) return false;
    std::uint16_t quality = 0;
    return !CheckPacket(FCheckTask->GetRecBuff(), quality).empty();
}

void TCryoDevice::PrepareWriteBlocks() {
    TSimplePollDevice::PrepareWriteBlocks();
    while (!FWriteTags.GetIsEmpty()) {
        TTag* tag = FWriteTags.GetItem(0);
        // Taken off the queue before it is prepared, so a tag that fails cannot hold the loop up.
        FWriteTags.Delete(0);
        if (TBlock* block = PrepareWriteBlock(tag)) {
            // Enabled and with its poll time set to zero, the block is due at once instead of
            // after its period.
            block->SetEnable(true);
            block->WriteLastPollTime(0);
        } else {
            // PrepareWriteBlock has returned null; the tag's write still has to be answered, here
            // with a failure.
            SetErrorForTagWriteOperation(tag, HR_E_FAIL);
        }
    }
}

// ---- decoders ----

template <class TDecode>
std::shared_ptr<TCryoDevice::TCommandFunction> TCryoDevice::ValueFunction(TDecode decode, bool namedMessage) {
    // Wraps a decoder into a block function. The decoder returns an optional, and an empty one
    // means that the text had the wrong form. The function keeps a bare this, so it can be called
    // only while the device lives.
    return std::make_shared<TCommandFunction>(
        [this, decode, namedMessage](TCryoBlock* block, const std::string& text) {
            const auto value = decode(text);
            if (!value) {
                // Settings name the block in the message; the monitor values use the general text.
                ErrorMessage(namedMessage ? fmt::sprintf(CryoTexts::BadBlockPacket, block->GetName())
                                          : std::string(CryoTexts::BadPacket));
                return static_cast<std::uint16_t>(OPC_QUALITY_DEVICE_FAILURE);
            }
            SetAll(block, TVariant(*value));
            return static_cast<std::uint16_t>(OPC_QUALITY_GOOD);
        });
}

// The first function reads and the second handles the reply to a write. It is null here because
// the parameter is read-only, and CreateParam then makes no write block.
TCryoDevice::TFunctions TCryoDevice::GetProcessVersionFunction() {
    return {ValueFunction(CryoDecodeVersion, false), nullptr};
}
// Serves the pressure as well as both temperatures, so a change to the decoder touches all three.
TCryoDevice::TFunctions TCryoDevice::GetProcessTemperatureFunction() {
    return {ValueFunction(CryoDecodeTemperature, false), nullptr};
}
TCryoDevice::TFunctions TCryoDevice::GetProcessMotorFrequencyFunction() {
    return {ValueFunction(CryoDecodeMotorFrequency, false), nullptr};
}
TCryoDevice::TFunctions TCryoDevice::GetProcessOperatingHorsFunction() {
    return {ValueFunction(CryoDecodeOperatingHours, false), nullptr};
}
// Also reads the two elapsed times after a regeneration.
TCryoDevice::TFunctions TCryoDevice::GetProcessRegenerationCyclesFunction() {
    return {ValueFunction(CryoDecodeRegenerationCycles, false), nullptr};
}
TCryoDevice::TFunctions TCryoDevice::GetProcessParamControlFunction() {
    return {ValueFunction(CryoDecodeSetting, true), GetProcessWriteFunction()};
}
TCryoDevice::TFunctions TCryoDevice::GetRValveInterLockControlFunction() {
    return {ValueFunction(CryoDecodeInterlock, true), GetProcessWriteFunction()};
}

// One status reply fills all the flags, and each tag picks its own by the index of its parameter.
// A reply that cannot be decoded leaves the values as they were and gives a device failure.
TCryoDevice::TFunctions TCryoDevice::GetProcessStatusFunction() {
    auto read = std::make_shared<TCommandFunction>([this](TCryoBlock* block, const std::string& text) {
        const auto status = CryoDecodeStatus(text);
        if (!status) {
            ErrorMessage(CryoTexts::BadPacket);
            return static_cast<std::uint16_t>(OPC_QUALITY_DEVICE_FAILURE);
        }
        const TTagsList& tags = block->GetTags();
        for (std::size_t i = 0; i < tags.GetCount(); ++i) {
            TTag* tag = tags.GetItem(static_cast<long>(i));
            const TCryoParam* param = ParamOf(tag);
            // No parameter, or no flag for its index, gives an empty optional, and the tag becomes
            // null rather than false.
            const auto value = param ? CryoStatusValue(*status, param->FIndex) : std::optional<bool>{};
            tag->SetValue(value ? TVariant(*value) : TVariant::Null());
        }
        return static_cast<std::uint16_t>(OPC_QUALITY_GOOD);
    });
    return {read, GetProcessWriteFunction()};
}

// Handles the reply to a write, where the text "A" is the one accepted answer; anything else is
// logged with the block's name and gives a device failure.
std::shared_ptr<TCryoDevice::TCommandFunction> TCryoDevice::GetProcessWriteFunction() {
    return std::make_shared<TCommandFunction>([this](TCryoBlock* block, const std::string& text) {
        if (text != "A") {
            ErrorMessage(fmt::sprintf(CryoTexts::BadBlockPacket, block->GetName()));
            return static_cast<std::uint16_t>(OPC_QUALITY_DEVICE_FAILURE);
        }
        const TTagsList& tags = block->GetTags();
        for (std::size_t i = 0; i < tags.GetCount(); ++i) {
            TTag* tag = tags.GetItem(static_cast<long>(i));
            const TCryoParam* param = ParamOf(tag);
            // A write-only tag has no read that could refresh it, so it takes over the value just
            // written. Other tags wait for the pump's own answer: for a status flag this makes the
            // shared block due, so all the flags are read again.
            if (tag->GetAccessType() == TTagAccessType::atWrite)
                tag->SetValue(tag->GetWriteValue());
            else if (param && param->FReadBlock)
                param->FReadBlock->WriteLastPollTime(0);  // read the new state at once
        }
        return static_cast<std::uint16_t>(OPC_QUALITY_GOOD);
    });
}

// ---- the pump ----

std::unique_ptr<TDevice> TCryoPump::CloneSelf() const {
    return CloneDevice(*this);
}

void TCryoPump::SpecificInit() {
    TCryoDevice::SpecificInit();
    FDeviceType = dtCryoPump;
}

// Heads every request, both polls and writes, so a change of FID takes effect with the next
// request that is prepared.
std::string TCryoPump::AddrAsString() {
    return fmt::sprintf(CryoDeviceTexts::AddressFormat, static_cast<unsigned>(FID));
}

void TCryoPump::GenerateParams() {
    TCryoDevice::GenerateParams();
    // Blocks from an earlier call are dropped, so building the catalogue again does not poll them
    // twice. Parameters point into these lists, so the two have to be rebuilt together.
    FReadBlocks.Clear();
    FWriteBlocks.Clear();
    using namespace CryoDeviceTexts;
    // Value types of the parameters. PrepareWriteBlock compares with 11, the tBool of this list,
    // to decide how a written value is converted, so the two must change together.
    constexpr std::uint16_t tDouble = 5, tText = 8, tBool = 11, tByte = 17, tWord = 18, tDWord = 19;
    struct TRow {
        const char* Name;
        const char* Description;
        std::uint16_t Type;
        const char* Command;
        TFunctions Functions;
    };
    // Read-only monitor values. Each has its own command and therefore its own read block; the
    // index of 0 plays no part in their decoding.
    for (const TRow& r : std::vector<TRow>{
             {"Version", "Cryopump software version", tText, "@", GetProcessVersionFunction()},
             {"T1", "T1 temperature monitor [K]", tDouble, "J", GetProcessTemperatureFunction()},
             {"T2", "T2 temperature monitor [K]", tDouble, "K", GetProcessTemperatureFunction()},
             {"Press", "Pressure monitor [mTorr]", tDouble, "L", GetProcessTemperatureFunction()},
             {"Freq", "Cryopump motor frequency [Hz]", tDouble, "MF", GetProcessMotorFrequencyFunction()},
             {"OperHours", "Elapsed operating hours [Hr]", tDWord, "Y?", GetProcessOperatingHorsFunction()},
             {"RegCycles", "Regeneration complete cycles", tWord, "Z?",
              GetProcessRegenerationCyclesFunction()},
             {"ElapsedTimeFull", "Elapsed time after Full Regeneration [Hr]", tWord, "a",
              GetProcessRegenerationCyclesFunction()},
             {"ElapsedTimeFast", "Elapsed time after Fast Regeneration [Hr]", tWord, "a2",
              GetProcessRegenerationCyclesFunction()},
         })
        CreateParam(r.Name, GroupGeneral, 0, nullptr, r.Functions, r.Type, true, r.Command, r.Description);

    // Index selects the flag in the decoded status and also goes to CryoWriteText when the row is
    // written. It follows neither the order of the rows nor their number.
    struct TStatusRow {
        const char* Name;
        const char* Description;
        int Index;
        bool Writable;
    };
    const TFunctions status = GetProcessStatusFunction();
    // One block for all the rows below, so a single status command per poll brings every flag.
    auto statusBlock = std::make_unique<TCryoBlock>();
    statusBlock->SetName(GroupStatus);
    statusBlock->FCmdFunction = status.Read;
    // Kept for CreateParam, because the move into the list empties statusBlock.
    TCryoBlock* shared = statusBlock.get();
    FReadBlocks.Add(std::move(statusBlock));
    // Reading is shared, but each writable row still gets a write block of its own, so two flags
    // can be written one after the other without sharing a request.
    for (const TStatusRow& r : std::vector<TStatusRow>{
             {"Regeneration", "Regeneration status", 0, false},
             {"PressSensor", "Pressure sensor status", 2, true},
             {"PurgeValve", "Purge valve status", 3, true},
             {"RoughValve", "Rough valve status", 4, true},
             {"CryopumpMotor", "Cryopump motor status", 5, true},
             {"WarmUpFull", "Warm up full regeneration state", 1, false},
             {"ExtendN2Full", "Extend N2 purge full regeneration state", 7, false},
             {"WaitRoughValve", "Wait for Rough valve open", 9, false},
             {"ROR", "ROR (Rate of rise)", 11, false},
             {"CoolDownFull", "Cool down full regeneration state", 13, false},
             {"RegComplete", "Regeneration complete", 15, false},
             {"RepurgeFull", "Repurge full regeneration state", 18, false},
             {"DuringRoughFull", "During roughing full regeneration state", 19, false},
             {"RegAborted", "Regeneration aborted", 21, true},
             {"WaitReg", "Wait Regeneration re-start", 22, false},
             {"DetectPowerFailure", "Detect Power failure", 23, false},
             {"RecoverPowerFailure", "Recover Power failure", 24, false},
             {"DelayStart", "Delay Start", 25, false},
             {"ZeroAdjust", "Zero adjust of pressure sensor", 26, false},
             {"RegStartFull", "Regeneration start full regeneration state", 27, true},
             {"RegStartFast", "Regeneration start fast regeneration state", 20, true},
             {"DuringRoughFast", "During roughing full regeneration state", 32, false},
             {"CoolDownFast", "Cool down fast regeneration state", 34, false},
             {"RepurgeFast", "Repurge fast regeneration state", 36, false},
             {"WarmUpFast", "Warm up fast regeneration state", 43, false},
         })
        CreateParam(r.Name, GroupStatus, r.Index, shared, status, tBool, !r.Writable, CryoStatusCommand,
                    r.Description);

    // Interlock selects the decoder of the reply, not whether the row can be written.
    struct TSettingRow {
        const char* Name;
        const char* Description;
        std::uint16_t Type;
        bool Writable;
        const char* Command;
        bool Interlock;
    };
    // Each setting is read by its own command, and the same command text is passed to
    // CryoWriteText for a write. LastROR is the one row that cannot be written. PowerFailRecAct is
    // a byte but is read with the interlock's decoder.
    for (const TSettingRow& r : std::vector<TSettingRow>{
             {"T1control", "T1 control temperature, [K]", tDWord, true, "H?", false},
             {"T2target", "T2 target temperature, [K]", tDWord, true, "I?", false},
             {"RegRestartDelay", "Regeneration restart delay time, [min]", tWord, true, "P0?", false},
             {"ExtPurgeTime", "Extended purge time, [min]", tWord, true, "P1?", false},
             {"RepurgeCycles", "Repurge cycles", tByte, true, "P2?", false},
             {"RoughBasePress", "Rough base pressure, [mTorr]", tByte, true, "P3?", false},
             {"RateRise", "Rate of rise, [mTorr/min]", tByte, true, "P4?", false},
             {"PowerRecTemp", "Power fail recover temp, [K]", tByte, true, "P6?", false},
             {"RepurgeTime", "Repurge time, [min]", tWord, true, "PG?", false},
             {"RegStartDelay", "Regeneration Start Delay time, [min]", tWord, true, "j?", false},
             {"LastROR", "Read Last ROR Value, [mTorr/min]", tByte, false, "n", false},
             {CryoInterlockName, "Rough valve interlock", tBool, true, "PA?", true},
             {"PowerFailRecAct", "Power Fail Recovery action", tByte, true, "i?", true},
         })
        CreateParam(r.Name, GroupSettings, 0, nullptr,
                    r.Interlock ? GetRValveInterLockControlFunction() : GetProcessParamControlFunction(),
                    r.Type, !r.Writable, r.Command, r.Description);
}

// Turns the value waiting in a tag into request bytes stored in its write block. Null means that
// nothing will be sent; PrepareWriteBlocks then reports the failure to the tag, so this method
// only has to log the reason.
TBlock* TCryoPump::PrepareWriteBlock(TTag* tag) {
    TBlock* block = TCryoDevice::PrepareWriteBlock(tag);
    const TCryoParam* param = ParamOf(tag);
    if (!block || !param) return nullptr;
    // Logs the reason with the tag's full name and returns null, so that each refusal is a single
    // return.
    const auto fail = [&](const std::string& why) -> TBlock* {
        ErrorMessage(fmt::sprintf(CryoTexts::WriteError, tag->GetFullName(), why));
        return nullptr;
    };
    const TVariant value = tag->GetWriteValue();
    bool valueTrue = false;
    std::int64_t number = 0;
    // The conversion throws on a value that does not fit the type, such as text that is no number,
    // and the write is then refused with that message.
    try {
        if (param->FType == 11) {
            valueTrue = value.AsBool();
        } else {
            number = value.AsInt64();
        }
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    // Both forms of the value are passed. The one that does not apply keeps its start value, false
    // or 0, and CryoWriteText chooses by the parameter.
    const TCryoWrite write =
        CryoWriteText(AddrAsString(), param->FName, param->FCommand, param->FIndex, valueTrue, number);
    switch (write.Result) {
        case TCryoWriteResult::cwNotWritable:
            return fail(fmt::sprintf(CryoTexts::NotWritable, param->FName));
        case TCryoWriteResult::cwBadCode:
            // This message is built around the rejected number and has no place for the tag's
            // name, so it does not go through fail.
            ErrorMessage(fmt::sprintf(CryoTexts::BadPowerFailCode, number));
            return nullptr;
        case TCryoWriteResult::cwOk:
            break;
    }
    // Reached only with an accepted text, so a refused write leaves the block's buffer untouched.
    block->SetWriteBuff(CommandFinishPrepare(write.Text));
    return block;
}

void TCryoPump::PrepareWriteTask(TChannelTask* task, TBlock* block, int channelIndex) {
    // No request is passed, unlike in PrepareReadTask: the bytes already lie in the block's write
    // buffer, so PrepareWriteBlock has to come first.
    AddTaskToChannelQueue(task, block, channelIndex);
}

// Ties the type code to a creator, so a TCryoPump can be made from dtCryoPump alone. It has to run
// before the first such device is asked for.
void RegisterCryoPump() {
    RegisterDeviceCreator(dtCryoPump, [] { return std::make_unique<TCryoPump>(); });
}

}  // namespace orvik
