#include "drivers/wake/RT2010Device.h"

#include <cstring>
#include <map>
#include <tuple>

#include <fmt/printf.h>

#include "core/Config.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/LogQuote.h"
#include "foundation/OPCQuality.h"

namespace orvik {

void TRT2010Block::Assign(const TBlock& source) {
    TWAKEBlock::Assign(source);
    if (const auto* s = dynamic_cast<const TRT2010Block*>(&source)) FChannel = s->FChannel;
}

std::unique_ptr<TDevice> TRT2010Device::CloneSelf() const {
    return CloneDevice(*this);
}

void TRT2010Device::SpecificInit() {
    TWAKEDevice::SpecificInit();
    FDeviceType = dtRT2010;
    FPermissions =
        ENABLE_EDIT_DEVICE | ENABLE_ADD_TAGSGROUP | ENABLE_POLL_SWITCH | CHANGE_TAGS_GROUP_SETTINGS;
}

void TRT2010Device::GenerateParams() {
    TWAKEDevice::GenerateParams();
    // One block per command and target, shared by the parameters of that record.
    std::map<std::tuple<std::uint8_t, std::uint32_t, bool>, TRT2010Block*> blocks;
    const auto blockFor = [&](std::uint8_t command, std::uint32_t target, bool writeable) -> TRT2010Block* {
        if (command == 0) return nullptr;
        TRT2010Block*& block = blocks[{command, target, writeable}];
        if (!block) {
            auto own = std::make_unique<TRT2010Block>();
            own->FCmd = command;
            own->FChannel = target;
            own->SetName(WAKEDeviceTexts::BlockName);
            own->SetEnable(false);
            own->FEnableConfig = false;
            own->FEnableOPC = false;
            own->FWriteable = writeable;
            block = own.get();
            (writeable ? FWriteBlocks : FReadBlocks).Add(std::move(own));
        }
        return block;
    };
    for (const TRT2010Entry& entry : RT2010Catalogue()) {
        auto param = std::make_unique<TRT2010Param>();
        param->SetGroupName(entry.Group);
        param->SetName(entry.Name);
        param->FDescription = entry.Description;
        param->FType = entry.Type;
        param->FIndex = entry.Index;
        param->FScale = entry.Scale;
        param->FReadBlock = blockFor(entry.ReadCmd, entry.Target, false);
        param->FWriteBlock = blockFor(entry.WriteCmd, entry.Target, true);
        AddParam(std::move(param));
    }
}

void TRT2010Device::Start(bool manual) {
    TWAKEDevice::Start(manual);
    FMemory = TRT2010Memory{};
    FReadDone.clear();
}

std::optional<std::vector<std::uint8_t>> TRT2010Device::PrepareReadBlock(TWAKEBlock* block) {
    const auto* rt = dynamic_cast<const TRT2010Block*>(block);
    if (!rt) return std::nullopt;
    return RT2010ReadData(rt->FCmd, rt->FChannel);
}

std::uint16_t TRT2010Device::ProcessData(const TWakeAnswer& answer, TWAKEBlock* block) {
    auto* rt = dynamic_cast<TRT2010Block*>(block);
    if (!rt) return TWAKEDevice::ProcessData(answer, block);
    const auto data = answer.Data();
    const TTagsList& tags = block->GetTags();
    const auto setAll = [&](const TVariant& value) {
        for (std::size_t i = 0; i < tags.GetCount(); ++i) tags.GetItem(static_cast<long>(i))->SetValue(value);
    };
    switch (rt->FCmd) {
        case 7:
            if (data.size() != 2) return OPC_QUALITY_DEVICE_FAILURE;
            setAll(TVariant(static_cast<std::uint16_t>(data[0] | (data[1] << 8))));
            break;
        case 9:
            setAll(TVariant(WakeDataText(data)));
            break;
        case 6:
        case 11:
        case 13:
        case 15:
        case 17:
        case 19:
        case 23:
        case 25:
            if (!RT2010StoreAnswer(FMemory, rt->FCmd, rt->FChannel, data)) return OPC_QUALITY_DEVICE_FAILURE;
            for (std::size_t i = 0; i < tags.GetCount(); ++i) {
                TTag* tag = tags.GetItem(static_cast<long>(i));
                const auto* paramTag = dynamic_cast<const ParamUnit::TParamTag*>(tag);
                const auto* param = paramTag ? dynamic_cast<const TWAKEParam*>(paramTag->FParam) : nullptr;
                const auto field = param ? RT2010ReadField(FMemory, rt->FCmd, rt->FChannel, param->FIndex)
                                         : std::optional<std::int64_t>{};
                if (!field)
                    tag->SetValue(TVariant());  // no field starts there: empty, shown as uncertain
                else if (RT2010FieldAt(rt->FCmd, param->FIndex) == TRT2010Field::fBool)
                    tag->SetValue(TVariant(*field != 0));
                else
                    tag->SetValue(TVariant(*field));
            }
            break;
        default:
            return TWAKEDevice::ProcessData(answer, block);
    }
    FReadDone.insert(block);
    return OPC_QUALITY_GOOD;
}

bool TRT2010Device::FillWrite(TTag* tag) {
    auto* paramTag = dynamic_cast<ParamUnit::TParamTag*>(tag);
    const auto* param = paramTag ? dynamic_cast<const TWAKEParam*>(paramTag->FParam) : nullptr;
    auto* block = param ? dynamic_cast<TRT2010Block*>(param->FWriteBlock) : nullptr;
    if (!block) return false;
    const auto refuse = [&](const std::string& text) {
        MessageString(text);
        SetErrorForTagWriteOperation(tag, HR_E_FAIL);
        return true;
    };
    const std::uint8_t command = block->FCmd;
    // Whole records go back: without a read this run the copy holds zeros for the other fields.
    if (command != 8 && command != 10 && !FReadDone.count(param->FReadBlock))
        return refuse(fmt::sprintf(RT2010Texts::WriteBeforeRead, tag->GetFullName()));
    const TVariant value = tag->GetWriteValue();
    std::vector<std::uint8_t> data;
    try {
        if (command == 10) {
            data = RT2010CommentData(Utf8ToAnsi(value.AsString()));
        } else {
            const std::int64_t number = value.AsInt64();
            if (command == 8) {
                if (number < 0 || number > 0xFFFF)
                    return refuse(
                        fmt::sprintf(RT2010Texts::OutOfRange, tag->GetFullName(), LogQuoteValue(value)));
                data = RT2010SerialData(static_cast<std::uint16_t>(number));
            } else {
                TRT2010Memory changed = FMemory;
                const TRT2010Put put =
                    RT2010PutField(changed, command, block->FChannel, param->FIndex, number);
                if (put == TRT2010Put::pNotWritable) return false;
                if (put == TRT2010Put::pOutOfRange)
                    return refuse(
                        fmt::sprintf(RT2010Texts::OutOfRange, tag->GetFullName(), LogQuoteValue(value)));
                FMemory = changed;
                data = RT2010WriteData(FMemory, command, block->FChannel);
            }
        }
    } catch (const std::exception& e) {
        return refuse(e.what());
    }
    block->SetWriteBuff(data);
    block->SetEnable(true);
    block->WriteLastPollTime(0);
    return true;
}

void TRT2010Device::FillBlocksToWrite() {
    long i = 0;
    while (static_cast<std::size_t>(i) < FWriteTags.GetCount()) {
        if (FillWrite(FWriteTags.GetItem(i)))
            FWriteTags.Delete(i);
        else
            ++i;
    }
    TWAKEDevice::FillBlocksToWrite();
}

void RegisterRT2010() {
    RegisterDeviceCreator(dtRT2010, [] { return std::make_unique<TRT2010Device>(); });
}

}  // namespace orvik
