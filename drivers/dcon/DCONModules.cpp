#include "drivers/dcon/DCONModules.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "core/Config.h"
#include "drivers/dcon/DCON.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/OPCQuality.h"

namespace orvik {

namespace {
constexpr const char* GroupAI = "AI";
constexpr const char* GroupDI = "DI";
constexpr const char* GroupDO = "DO";
constexpr const char* GroupCounters = "COUNTERS";
constexpr const char* GroupI7012 = "I7012";

void SetGood(TTag* tag, const TVariant& value) {
    tag->SetValue(value);
    tag->SetQuality(OPC_QUALITY_GOOD);
}

bool WriteValueTrue(TTag* tag) {
    try {
        const TVariant v = tag->GetWriteValue();
        return !v.IsNull() && !v.IsEmpty() && v.AsBool();
    } catch (const std::exception&) {
        return false;
    }
}

bool InGroup(const TTag* tag, const char* name) {
    const TGroup* group = tag->GetGroup();
    return group && group->GetName() == name;
}

bool IsInput(const TTag* tag) {
    return InGroup(tag, GroupDI);
}

// Sets or clears the output bit as the tag's write value says.
template <typename TMask>
void SetWriteBit(TMask& mask, unsigned bit, TTag* tag) {
    if (WriteValueTrue(tag))
        mask = static_cast<TMask>(mask | 1u << bit);
    else
        mask = static_cast<TMask>(mask & ~(1u << bit));
}

void SetQualityAll(TTagsList& tags, std::uint16_t quality) {
    for (std::size_t i = 0; i < tags.GetCount(); ++i) tags.GetItem(static_cast<long>(i))->SetQuality(quality);
}

void ClearCounters(TBlock* block) {
    for (std::size_t i = 0; i < block->GetTags().GetCount(); ++i)
        SetGood(block->GetTags().GetItem(static_cast<long>(i)), TVariant(static_cast<std::uint16_t>(0)));
}

// A counter reply: "!AA" and the count in decimal. Nothing after the address is a bad reply; a count
// that does not convert leaves the tag as it was.
bool DecodeCounter(const std::string& reply, TTag* tag) {
    const std::string_view text = dcon::ReplyTail(reply, 3);
    if (text.empty()) return false;
    if (const auto count = dcon::ParseDecimal(text); count && tag)
        SetGood(tag, TVariant(static_cast<std::uint16_t>(static_cast<std::int64_t>(*count) & 0xFFFF)));
    return true;
}
}  // namespace

int I7017InputsCount(TI7017Type type) {
    return type == I7017Z10 ? 10 : type == I7017Z20 ? 20 : 8;
}
int I7041InputsCount(TI7041Type type) {
    return type == tI7053 ? 16 : type == tI7052 ? 8 : 14;
}
int I7043OutputsCount(TI7043Type type) {
    return type == tI7042 ? 13 : 16;
}
int I7050InputsCount(TI7050Type type) {
    return type == tI7050 ? 7 : type == tI7055 ? 8 : 4;
}

// ================================ I-7017 ================================

void TI7017Device::SpecificInit() {
    TDCONDevice::SpecificInit();
    FDeviceType = dtI7017;
    FID = 1;
    FI7017 = I7017CRF;
    FDataFormat = dconReal;
    GenerateConfig();
    AddReadBlock("", dcmdAnalogRead);
}

void TI7017Device::GenerateConfig() {
    MakeModuleGroups({GroupAI});
    PrepareTags();
}

void TI7017Device::PrepareTags() {
    TGroup* group = ModuleGroup(GroupAI);
    for (int i = 1; i <= I7017InputsCount(FI7017); ++i)
        AddModuleTag(fmt::sprintf("AI%.2d", i), DCONModuleTexts::AnalogInputN + std::to_string(i), varSingle,
                     false, group);
}

std::string TI7017Device::PrepareReadCmd(TDCONBlock*) {
    return "#" + AddressText();
}

bool TI7017Device::ProcessData(TDCONBlock*, const std::string& reply, std::uint16_t& quality) {
    if (reply.empty() || reply[0] != '>') return RejectReply(quality);
    const std::string_view body = dcon::ReplyBody(reply);
    const std::size_t tags = FTags.GetCount();
    if (FDataFormat == dconHex) {
        const auto values = dcon::DecodeHexValues(body);
        for (std::size_t i = 0; i < std::min(tags, values.size()); ++i)
            if (values[i]) SetGood(FTags.GetItem(static_cast<long>(i)), TVariant(*values[i]));
    } else {
        const auto values = dcon::DecodeRealValues(body);
        for (std::size_t i = 0; i < std::min(tags, values.size()); ++i)
            if (values[i]) SetGood(FTags.GetItem(static_cast<long>(i)), TVariant(*values[i]));
    }
    return true;
}

void TI7017Device::SetTagsQuality(TBlock*, std::uint16_t quality) {
    SetQualityAll(FTags, quality);
}

std::unique_ptr<TDevice> TI7017Device::CloneSelf() const {
    return CloneDevice(*this);
}

void TI7017Device::Assign(const TDevice& source) {
    TDCONDevice::Assign(source);
    // The source is a module of this class when its table chain holds this level.
    if (source.GetSettingsTable().Includes(Settings())) CopyModule(source);
}

const TSettingsTable<TDevice>& TI7017Device::Settings() {
    using R = TSettingRows<TDevice, TI7017Device>;
    static const R::TTable table =
        R::Table(&TDCONDevice::Settings(),
                 {
                     R::Enum("format", R::Field<&TI7017Device::FDataFormat>(), dconReal, {dconReal, dconHex}),
                     R::Int("moduletype", R::Field<&TI7017Device::FI7017>(), I7017CRF).Range(0, I7017Z20),
                 });
    return table;
}

void TI7017Device::SaveSettings(INode& writer) {
    TDCONDevice::SaveSettings(writer);
    Settings().Save(this, writer);
}

void TI7017Device::LoadSettings(const TXmlNode& node) {
    // The model first: the module is built for it.
    Settings().Load(this, node, "moduletype", "moduletype");
    LoadModule(node);
    Settings().Load(this, node, "format", "format");
}

// ================================ counter modules ================================

void TDCONCounterModule::AppendInput(int number) {
    TGroup* di = ModuleGroup(GroupDI);
    TGroup* counters = ModuleGroup(GroupCounters);
    AddModuleTag(fmt::sprintf("DI%.2d", number), DCONModuleTexts::DigitalInputN + std::to_string(number),
                 varBoolean, false, di);
    AddModuleTag(fmt::sprintf("COUNTER%.2d", number), DCONModuleTexts::CounterN + std::to_string(number),
                 varWord, true, counters);
}

void TDCONCounterModule::PrepareCounterBlocks(const std::string& statusName, int inputs) {
    FReadBlocks.Clear();
    AddReadBlock(statusName, dcmdStatusRead);
    for (int a = 1; a <= inputs; ++a) AddReadBlock("COUNTER" + std::to_string(a), dcmdCounterRead);
}

std::string TDCONCounterModule::CounterReadCmd(TDCONBlock* block) {
    if (block->FCmd == dcmdStatusRead) return "$" + AddressText() + "6";
    return "#" + AddressText() + fmt::format("{:X}", FReadBlocks.IndexOf(block) - 1);
}

std::string TDCONCounterModule::CounterClearCmd(TDCONBlock* block) {
    if (block->FCmd != dcmdCounterClear || block->GetTags().GetIsEmpty()) return {};
    const long position = FTags.IndexOfObject(block->GetTags().GetItem(0));
    return "$" + AddressText() + "C" + fmt::format("{:X}", (position - FFirstCounter) / 2);
}

TTag* TDCONCounterModule::CounterTag(TDCONBlock* block) {
    const long a = FReadBlocks.IndexOf(block);
    const long position = FFirstCounter + 2 * (a - 1);
    return a >= 1 && position < static_cast<long>(FTags.GetCount()) ? FTags.GetItem(position) : nullptr;
}

void TDCONCounterModule::SetStatusBits(std::uint16_t mask, bool (*isStatus)(const TTag*)) {
    int bit = 0;
    for (std::size_t i = 0; i < FTags.GetCount(); ++i) {
        TTag* tag = FTags.GetItem(static_cast<long>(i));
        if (!isStatus(tag)) continue;
        SetGood(tag, TVariant(bit < 16 && ((mask >> bit) & 1) != 0));
        ++bit;
    }
}

void TDCONCounterModule::SetCounterModuleQuality(TBlock* block, std::uint16_t quality,
                                                 bool (*isStatus)(const TTag*)) {
    const long a = block ? FReadBlocks.IndexOf(block) : -1;
    for (std::size_t i = 0; i < FTags.GetCount(); ++i) {
        TTag* tag = FTags.GetItem(static_cast<long>(i));
        if (!block || (a >= 1 ? static_cast<long>(i) == FFirstCounter + 2 * (a - 1) : isStatus(tag)))
            tag->SetQuality(quality);
    }
}

void TDCONCounterModule::CopyModule(const TDevice& source) {
    PrepareBlocks();
    CopyBlockSettings(source);
    PrepareBlocksTags();
    PrepareTags();
    CopyTagSettings(source, true);
}

void TDCONCounterModule::QueueCounterClears() {
    while (!FWriteTags.GetIsEmpty()) {
        AddWriteBlock(dcmdCounterClear)->AddTag(FWriteTags.GetItem(0));
        FWriteTags.Delete(0);
    }
}

// ================================ I-7041 ================================

void TI7041Device::GenerateConfig() {
    MakeModuleGroups({GroupDI, GroupCounters});
    PrepareTags();
}

void TI7041Device::PrepareTags() {
    for (int i = 1; i <= I7041InputsCount(FModel); ++i) AppendInput(i);
}

void TI7041Device::PrepareBlocks() {
    PrepareCounterBlocks("DI", I7041InputsCount(FModel));
}

void TI7041Device::SetDeviceType(TI7041Type value) {
    if (value == FModel) return;
    const int current = static_cast<int>(FTags.GetCount() / 2), wanted = I7041InputsCount(value);
    if (current < wanted) {
        for (int i = current + 1; i <= wanted; ++i) AppendInput(i);
    } else {
        while (FTags.GetCount() > static_cast<std::size_t>(2 * wanted))
            FTags.Delete(static_cast<long>(FTags.GetCount()) - 1);
    }
    FModel = value;
    PrepareBlocks();
    PrepareBlocksTags();
}

std::string TI7041Device::PrepareWriteCmd(TDCONBlock* block) {
    return CounterClearCmd(block);
}

bool TI7041Device::ProcessData(TDCONBlock* block, const std::string& reply, std::uint16_t& quality) {
    if (reply.empty() || reply[0] != '!') return RejectReply(quality);
    switch (block->FCmd) {
        case dcmdStatusRead: {
            const std::string_view body = dcon::ReplyBody(reply);
            if (body.size() < 4) return RejectReply(quality);
            const auto bytes = dcon::ParseHexPair(body);
            if (!bytes) return true;
            const std::uint16_t mask = FModel == tI7052
                                           ? static_cast<std::uint16_t>((*bytes)[0] | (*bytes)[1] << 8)
                                           : static_cast<std::uint16_t>((*bytes)[0] << 8 | (*bytes)[1]);
            SetStatusBits(mask, IsInput);
            return true;
        }
        case dcmdCounterRead:
            return DecodeCounter(reply, CounterTag(block)) || RejectReply(quality);
        case dcmdCounterClear:
            ClearCounters(block);
            return true;
        default:
            return true;
    }
}

void TI7041Device::SetTagsQuality(TBlock* block, std::uint16_t quality) {
    SetCounterModuleQuality(block, quality, IsInput);
}

void TI7041Device::PrepareWriteBlocks() {
    TDCONDevice::PrepareWriteBlocks();
    QueueCounterClears();
}

// ================================ I-7043 ================================

void TI7043Device::GenerateConfig() {
    MakeModuleGroups({GroupDO});
    PrepareTags();
}

void TI7043Device::PrepareTags() {
    TGroup* group = ModuleGroup(GroupDO);
    for (int i = 1; i <= I7043OutputsCount(FModel); ++i)
        AddModuleTag(fmt::sprintf("DO%.2d", i), DCONModuleTexts::DigitalOutputN + std::to_string(i),
                     varBoolean, true, group);
}

void TI7043Device::PrepareBlocks() {
    FReadBlocks.Clear();
    AddReadBlock("DI", dcmdOutputsRead);
}

void TI7043Device::SetDeviceType(TI7043Type value) {
    if (value == FModel) return;
    const std::size_t wanted = static_cast<std::size_t>(I7043OutputsCount(value));
    TGroup* group = ModuleGroup(GroupDO);
    while (FTags.GetCount() < wanted) {
        const int i = static_cast<int>(FTags.GetCount()) + 1;
        AddModuleTag(fmt::sprintf("DO%.2d", i), DCONModuleTexts::DigitalOutputN + std::to_string(i),
                     varBoolean, true, group);
    }
    while (FTags.GetCount() > wanted) FTags.Delete(static_cast<long>(FTags.GetCount()) - 1);
    FModel = value;
}

void TI7043Device::Start(bool manual) {
    FOutputsRead = false;
    TDCONDevice::Start(manual);
}

std::string TI7043Device::PrepareReadCmd(TDCONBlock*) {
    return "@" + AddressText();
}

std::string TI7043Device::PrepareWriteCmd(TDCONBlock* block) {
    if (block->FCmd != dcmdOutputsWrite) return {};
    return "@" + AddressText() + fmt::format("{:04X}", FDO);
}

void TI7043Device::SetDOState() {
    for (std::size_t k = 0; k < FTags.GetCount(); ++k)
        SetGood(FTags.GetItem(static_cast<long>(k)), TVariant(k < 16 && ((FDOState >> k) & 1) != 0));
}

bool TI7043Device::ProcessData(TDCONBlock* block, const std::string& reply, std::uint16_t& quality) {
    if (reply.empty() || reply[0] != '>') return RejectReply(quality);
    if (block->FCmd == dcmdOutputsWrite) {
        FDOState = FDO;
        SetDOState();
        return true;
    }
    const std::string_view body = dcon::ReplyBody(reply);
    if (body.size() < 4) return RejectReply(quality);
    if (const auto bytes = dcon::ParseHexPair(body)) {
        FDOState = static_cast<std::uint16_t>((*bytes)[0] << 8 | (*bytes)[1]);
        FOutputsRead = true;
        SetDOState();
    }
    return true;
}

void TI7043Device::SetTagsQuality(TBlock*, std::uint16_t quality) {
    SetQualityAll(FTags, quality);
}

void TI7043Device::PrepareWriteBlocks() {
    TDCONDevice::PrepareWriteBlocks();
    if (FWriteTags.GetIsEmpty()) return;
    if (!FOutputsRead) {
        // Every other output would be written from a state never read, and switched off.
        for (std::size_t i = 0; i < FWriteTags.GetCount(); ++i)
            RefuseOutputWrite(FWriteTags.GetItem(static_cast<long>(i)));
        FWriteTags.Clear();
        return;
    }
    FDO = FDOState;
    TDCONBlock* block = AddWriteBlock(dcmdOutputsWrite);
    while (!FWriteTags.GetIsEmpty()) {
        TTag* tag = FWriteTags.GetItem(0);
        const long bit = FTags.IndexOfObject(tag);
        if (bit >= 0 && bit < 16) SetWriteBit(FDO, static_cast<unsigned>(bit), tag);
        block->AddTag(tag);
        FWriteTags.Delete(0);
    }
}

// ================================ I-7050 ================================

void TI7050Device::GenerateConfig() {
    MakeModuleGroups({GroupDO, GroupDI, GroupCounters});
    PrepareTags();
}

void TI7050Device::PrepareTags() {
    TGroup* group = ModuleGroup(GroupDO);
    for (int i = 1; i <= OutputsCount; ++i)
        AddModuleTag(fmt::sprintf("DO%.2d", i), DCONModuleTexts::DigitalOutputN + std::to_string(i),
                     varBoolean, true, group);
    for (int j = 1; j <= I7050InputsCount(FModel); ++j) AppendInput(j);
}

void TI7050Device::PrepareBlocks() {
    PrepareCounterBlocks("DI/DO", I7050InputsCount(FModel));
}

void TI7050Device::SetDeviceType(TI7050Type value) {
    if (value == FModel) return;
    const std::size_t target = static_cast<std::size_t>(OutputsCount + 2 * I7050InputsCount(value));
    if (FTags.GetCount() < target) {
        int next = 0;
        for (std::size_t i = 0; i < FTags.GetCount(); ++i)
            if (InGroup(FTags.GetItem(static_cast<long>(i)), GroupDI)) ++next;
        while (FTags.GetCount() < target) AppendInput(++next);
    } else {
        while (FTags.GetCount() > target) FTags.Delete(static_cast<long>(FTags.GetCount()) - 1);
    }
    FModel = value;
    PrepareBlocks();
    PrepareBlocksTags();
}

void TI7050Device::Start(bool manual) {
    TDCONDevice::Start(manual);
    FDI = 0;
    FOutputsRead = false;
}

std::string TI7050Device::PrepareWriteCmd(TDCONBlock* block) {
    if (block->FCmd == dcmdOutputsWrite) return "@" + AddressText() + fmt::format("{:02X}", FDO);
    return CounterClearCmd(block);
}

void TI7050Device::SetDISate() {
    SetStatusBits(FDI, [](const TTag* tag) { return !InGroup(tag, GroupCounters); });
}

bool TI7050Device::ProcessData(TDCONBlock* block, const std::string& reply, std::uint16_t& quality) {
    const char expected = block->FCmd == dcmdOutputsWrite ? '>' : '!';
    if (reply.empty() || reply[0] != expected) return RejectReply(quality);
    switch (block->FCmd) {
        case dcmdStatusRead: {
            const std::string_view body = dcon::ReplyBody(reply);
            if (body.size() < 4) return RejectReply(quality);
            if (const auto bytes = dcon::ParseHexPair(body)) {
                FDI = static_cast<std::uint16_t>((*bytes)[0] + 256 * (*bytes)[1]);
                FOutputsRead = true;
                SetDISate();
            }
            return true;
        }
        case dcmdCounterRead:
            return DecodeCounter(reply, CounterTag(block)) || RejectReply(quality);
        case dcmdCounterClear:
            ClearCounters(block);
            return true;
        case dcmdOutputsWrite:
            FDI = static_cast<std::uint16_t>((FDI & 0xFF00) | FDO);
            SetDISate();
            return true;
        default:
            return true;
    }
}

void TI7050Device::SetTagsQuality(TBlock* block, std::uint16_t quality) {
    SetCounterModuleQuality(block, quality,
                            [](const TTag* tag) { return InGroup(tag, GroupDO) || InGroup(tag, GroupDI); });
}

void TI7050Device::PrepareWriteBlocks() {
    TDCONDevice::PrepareWriteBlocks();
    if (FWriteTags.GetIsEmpty()) return;
    std::vector<TTag*> outputs;
    for (long i = static_cast<long>(FWriteTags.GetCount()) - 1; i >= 0; --i) {
        TTag* tag = FWriteTags.GetItem(i);
        if (!InGroup(tag, GroupDO)) continue;
        outputs.insert(outputs.begin(), tag);
        FWriteTags.Delete(i);
    }
    if (!outputs.empty()) {
        if (!FOutputsRead) {
            for (TTag* tag : outputs) RefuseOutputWrite(tag);
        } else {
            FDO = static_cast<std::uint8_t>(FDI & 0xFF);
            TDCONBlock* block = AddWriteBlock(dcmdOutputsWrite);
            for (TTag* tag : outputs) {
                const long bit = FTags.IndexOfObject(tag);
                if (bit >= 0 && bit < OutputsCount) SetWriteBit(FDO, static_cast<unsigned>(bit), tag);
                block->AddTag(tag);
            }
        }
    }
    QueueCounterClears();
}

// ================================ I-7012 ================================

void TI7012Device::SpecificInit() {
    TDCONDevice::SpecificInit();
    FDeviceType = dtI7012;
    FID = 1;
    GenerateConfig();
    PrepareBlocks();
}

void TI7012Device::GenerateConfig() {
    MakeModuleGroups({GroupI7012});
    PrepareTags();
}

void TI7012Device::PrepareTags() {
    TGroup* group = ModuleGroup(GroupI7012);
    AddModuleTag("AI", DCONModuleTexts::AnalogInput, varSingle, false, group);
    AddModuleTag("DI", DCONModuleTexts::DigitalInput, varBoolean, false, group);
    AddModuleTag("COUNTER", DCONModuleTexts::Counter, varWord, true, group);
    for (int i = 1; i <= 2; ++i)
        AddModuleTag(fmt::sprintf("DO%.2d", i), DCONModuleTexts::DigitalOutputN + std::to_string(i),
                     varBoolean, true, group);
}

void TI7012Device::PrepareBlocks() {
    FReadBlocks.Clear();
    FAIBlock = AddReadBlock("AI", dcmdAnalogRead);
    FDIDOBlock = AddReadBlock("DI/DO", dcmdI7012Status);
    FCounterBlock = AddReadBlock("COUNTER", dcmdI7012CounterRead);
}

void TI7012Device::Start(bool manual) {
    FDOState = 0;
    FOutputsRead = false;
    TDCONDevice::Start(manual);
}

std::string TI7012Device::PrepareReadCmd(TDCONBlock* block) {
    switch (block->FCmd) {
        case dcmdI7012Status:
            return "@" + AddressText() + "DI";
        case dcmdI7012CounterRead:
            return "@" + AddressText() + "RE";
        default:
            return "#" + AddressText();
    }
}

std::string TI7012Device::PrepareWriteCmd(TDCONBlock* block) {
    if (block->FCmd == dcmdI7012CounterClear) return "@" + AddressText() + "CE";
    if (block->FCmd == dcmdI7012OutputsWrite)
        return "@" + AddressText() + "DO" + fmt::format("{:02X}", FDOWrite);
    return {};
}

void TI7012Device::SetDOState() {
    for (long i = 3; i <= 4 && i < static_cast<long>(FTags.GetCount()); ++i)
        SetGood(FTags.GetItem(i), TVariant(((FDOState >> (i - 3)) & 1) != 0));
}

bool TI7012Device::ProcessData(TDCONBlock* block, const std::string& reply, std::uint16_t& quality) {
    const bool analog = block->FCmd == dcmdAnalogRead || block->FCmd == dcmdI7012OutputsWrite;
    if (reply.empty() || reply[0] != (analog ? '>' : '!')) return RejectReply(quality);
    const auto tag = [&](long i) {
        return i < static_cast<long>(FTags.GetCount()) ? FTags.GetItem(i) : nullptr;
    };
    switch (block->FCmd) {
        case dcmdAnalogRead:
            if (const auto value = dcon::ParseDecimal(dcon::ReplyBody(reply)); value && tag(0))
                SetGood(tag(0), TVariant(*value));
            return true;
        case dcmdI7012Status: {
            const std::string_view text = dcon::ReplyTail(reply, 4);
            if (text.size() < 4) return RejectReply(quality);
            const auto outputs = dcon::ParseHexByte(text.substr(0, 2)),
                       inputs = dcon::ParseHexByte(text.substr(2, 2));
            if (inputs && tag(1)) SetGood(tag(1), TVariant(*inputs != 0));
            if (outputs) {
                FDOState = static_cast<std::uint8_t>(*outputs & 0x03);
                FOutputsRead = true;
                SetDOState();
            }
            return true;
        }
        case dcmdI7012CounterRead:
            return DecodeCounter(reply, tag(2)) || RejectReply(quality);
        case dcmdI7012CounterClear:
            if (tag(2)) SetGood(tag(2), TVariant(static_cast<std::uint16_t>(0)));
            return true;
        case dcmdI7012OutputsWrite:
            FDOState = FDOWrite;
            SetDOState();
            return true;
        default:
            return true;
    }
}

void TI7012Device::SetTagsQuality(TBlock* block, std::uint16_t quality) {
    std::vector<long> which;
    if (!block)
        for (long i = 0; i < static_cast<long>(FTags.GetCount()); ++i) which.push_back(i);
    else if (block == FAIBlock)
        which = {0};
    else if (block == FDIDOBlock)
        which = {1, 3, 4};
    else if (block == FCounterBlock)
        which = {2};
    for (const long i : which)
        if (i < static_cast<long>(FTags.GetCount())) FTags.GetItem(i)->SetQuality(quality);
}

void TI7012Device::PrepareWriteBlocks() {
    TDCONDevice::PrepareWriteBlocks();
    if (FWriteTags.GetIsEmpty()) return;
    FDOWrite = FDOState;
    while (!FWriteTags.GetIsEmpty()) {
        TTag* tag = FWriteTags.GetItem(0);
        FWriteTags.Delete(0);
        const long position = FTags.IndexOfObject(tag);
        if (position == 2) {
            AddWriteBlock(dcmdI7012CounterClear)->AddTag(tag);
        } else if (position == 3 || position == 4) {
            if (!FOutputsRead) {
                RefuseOutputWrite(tag);
                continue;
            }
            const unsigned bit = static_cast<unsigned>(position - 3);
            SetWriteBit(FDOWrite, bit, tag);
            AddWriteBlock(dcmdI7012OutputsWrite)->AddTag(tag);
        } else {
            // The inputs have no write command: the client is told, not left waiting.
            SetErrorForTagWriteOperation(tag, HR_E_FAIL);
        }
    }
}

std::unique_ptr<TDevice> TI7012Device::CloneSelf() const {
    return CloneDevice(*this);
}

void TI7012Device::Assign(const TDevice& source) {
    TDCONDevice::Assign(source);
    if (dynamic_cast<const TI7012Device*>(&source)) CopyModule(source);
}

void RegisterDCON() {
    RegisterDeviceCreator(dtI7017, [] { return std::make_unique<TI7017Device>(); });
    RegisterDeviceCreator(dtI7041, [] { return std::make_unique<TI7041Device>(); });
    RegisterDeviceCreator(dtI7043, [] { return std::make_unique<TI7043Device>(); });
    RegisterDeviceCreator(dtI7050, [] { return std::make_unique<TI7050Device>(); });
    RegisterDeviceCreator(dtI7012, [] { return std::make_unique<TI7012Device>(); });
}

}  // namespace orvik
