/*
 * Polls a VKT-7 heat meter over a Modbus-style protocol and publishes its readings as tags. A
 * fixed catalogue becomes parameter objects, and tags bind to them by a stored full name. Reading
 * is a state machine: SelectReadBlock picks the block for FCurrentState, PrepareReadTask builds
 * and queues the frame, ProcessIncomingData checks the answer, HandleState decodes it and moves
 * the state on, and CloseExchange retries or restarts. The session start, scale and active-element
 * steps come before the value cycle, because the element lists and decoding depend on what they
 * learn. Blocks and parameters are owned by the device and referenced by raw pointers, so they are
 * rebuilt together.
 */
#include "drivers/heat/Vkt7Device.h"

#include <algorithm>
#include <limits>

#include <fmt/printf.h>

#include "channels/Channel.h"
#include "core/Config.h"
#include "core/DeviceTagsCommon.h"
#include "core/OPCWriteSection.h"
#include "drivers/modbus/Modbus.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/OPCQuality.h"

namespace orvik {

namespace {

// Tells GenerateParams which request block supplies a row, and so which step of the sequence reads
// it.
enum TVkt7BlockKind : std::uint8_t { bkInfo, bkClock, bkDates, bkCurrent, bkTotal, bkOutputs };

// One catalogue line. Element is the number used in the meter's element lists, Property the number
// whose scale setting applies to it, and Offset the position inside a fixed-layout answer, copied
// to FIndex. Rows read through element lists leave Offset at 0 and are placed by their order in
// the request.
struct TVkt7Row {
    const char* Group;
    const char* Name;
    const char* Description;
    TVkt7BlockKind Block;
    TVarType Type;
    std::uint8_t Element;
    std::uint8_t Property;
    std::int32_t Offset;
};

using namespace Vkt7Texts;
// Marks a row without an element number or without a scale property; it keeps the table columns
// narrow.
constexpr std::uint8_t N = Vkt7::None;

// The meter's elements in catalogue order.
constexpr TVkt7Row kCatalogue[] = {
    {GroupDevice, "Версия", "Версия ПО", bkInfo, varOleStr, N, N, 0},
    {GroupDevice, "ТВ1", "Схема измерени по ТВ1x2", bkInfo, varWord, N, N, 1},
    {GroupDevice, "ТВ2", "Схема измерени по ТВ2x2", bkInfo, varWord, N, N, 3},
    {GroupDevice, "Идентификатор", "Идентификатор абонента", bkInfo, varOleStr, N, N, 5},
    {GroupDevice, "Номер прибора", "Сетевой номер прибора", bkInfo, varByte, N, N, 13},
    {GroupDevice, "Дата отчета", "Дата отчета", bkInfo, varByte, N, N, 14},
    {GroupDevice, "Модель", "Модель исполнения", bkInfo, varByte, N, N, 15},
    {GroupDateTime, "Дата", "Текущая дата", bkClock, varDate, N, N, 0},
    {GroupDateTime, "Дата часового архива", "Дата начала часового архива", bkDates, varDate, N, N, 0},
    {GroupDateTime, "Дата суточного архива", "Дата начала суточного архива", bkDates, varDate, N, N, 8},
    {GroupCurrent, "t1_1", "t1 в ТВ1", bkCurrent, varDouble, 0, 57, 0},
    {GroupCurrent, "t2_1", "t2 в ТВ1", bkCurrent, varDouble, 1, 57, 0},
    {GroupCurrent, "t3_1", "t3 в ТВ1", bkCurrent, varDouble, 2, 57, 0},
    {GroupCurrent, "P1_1", "P1 в ТВ1", bkCurrent, varDouble, 9, 61, 0},
    {GroupCurrent, "P2_1", "P2 в ТВ1", bkCurrent, varDouble, 10, 61, 0},
    {GroupCurrent, "dt_1", "dt в ТВ1", bkCurrent, varDouble, 14, 62, 0},
    {GroupCurrent, "tx_1", "tx в ТВ1", bkCurrent, varDouble, 15, 63, 0},
    {GroupCurrent, "ta_1", "ta в ТВ1", bkCurrent, varDouble, 16, 64, 0},
    {GroupCurrent, "G1_1", "G1 в ТВ1", bkCurrent, varDouble, 19, 58, 0},
    {GroupCurrent, "G2_1", "G2 в ТВ1", bkCurrent, varDouble, 20, 58, 0},
    {GroupCurrent, "G3_1", "G3 в ТВ1", bkCurrent, varDouble, 21, 58, 0},
    {GroupCurrent, "NS_1", "Наличие нештатной ситуации по ТВ1", bkCurrent, varBoolean, 77, N, 0},
    {GroupCurrent, "t1_2", "t1 в ТВ2", bkCurrent, varDouble, 22, 67, 0},
    {GroupCurrent, "t2_2", "t2 в ТВ2", bkCurrent, varDouble, 23, 67, 0},
    {GroupCurrent, "t3_2", "t3 в ТВ2", bkCurrent, varDouble, 24, 67, 0},
    {GroupCurrent, "P1_2", "P1 в ТВ2", bkCurrent, varDouble, 31, 71, 0},
    {GroupCurrent, "P2_2", "P2 в ТВ2", bkCurrent, varDouble, 32, 71, 0},
    {GroupCurrent, "dt_2", "dt в ТВ2", bkCurrent, varDouble, 36, 72, 0},
    {GroupCurrent, "G1_2", "G1 в ТВ2", bkCurrent, varDouble, 41, 68, 0},
    {GroupCurrent, "G2_2", "G2 в ТВ2", bkCurrent, varDouble, 42, 68, 0},
    {GroupCurrent, "G3_2", "G3 в ТВ2", bkCurrent, varDouble, 43, 68, 0},
    {GroupCurrent, "NS_2", "Наличие нештатной ситуации по ТВ2", bkCurrent, varBoolean, 78, N, 0},
    {GroupCurrent, "P3", "Давление P3", bkCurrent, varDouble, 82, 61, 0},
    {GroupIntegral, "V1_1", "V1 в ТВ1", bkTotal, varDouble, 3, 59, 0},
    {GroupIntegral, "V2_1", "V2 в ТВ1", bkTotal, varDouble, 4, 59, 0},
    {GroupIntegral, "V3_1", "V3 в ТВ1", bkTotal, varDouble, 5, 59, 0},
    {GroupIntegral, "M1_1", "M1 в ТВ1", bkTotal, varDouble, 6, 60, 0},
    {GroupIntegral, "M2_1", "M2 в ТВ1", bkTotal, varDouble, 7, 60, 0},
    {GroupIntegral, "M3_1", "M3 в ТВ1", bkTotal, varDouble, 8, 60, 0},
    {GroupIntegral, "Mg_1", "Мг в ТВ1", bkTotal, varDouble, 11, 65, 0},
    {GroupIntegral, "Qo_1", "Qо в ТВ1", bkTotal, varDouble, 12, 66, 0},
    {GroupIntegral, "Qg_1", "Qг в ТВ1", bkTotal, varDouble, 13, 66, 0},
    {GroupIntegral, "QntType_1HIP", "ВНР в ТВ1", bkTotal, varDouble, 17, N, 0},
    {GroupIntegral, "QntType_1P", "ВОС в ТВ1", bkTotal, varDouble, 18, N, 0},
    {GroupIntegral, "V1_2", "V1 в ТВ2", bkTotal, varDouble, 25, 69, 0},
    {GroupIntegral, "V2_2", "V2 в ТВ2", bkTotal, varDouble, 26, 69, 0},
    {GroupIntegral, "V3_2", "V3 в ТВ2", bkTotal, varDouble, 27, 69, 0},
    {GroupIntegral, "M1_2", "M1 в ТВ2", bkTotal, varDouble, 28, 70, 0},
    {GroupIntegral, "M2_2", "M2 в ТВ2", bkTotal, varDouble, 29, 70, 0},
    {GroupIntegral, "M3_2", "M3 в ТВ2", bkTotal, varDouble, 30, 70, 0},
    {GroupIntegral, "Mg_2", "Мг в ТВ2", bkTotal, varDouble, 33, 75, 0},
    {GroupIntegral, "Qo_2", "Qо в ТВ2", bkTotal, varDouble, 34, 76, 0},
    {GroupIntegral, "Qg_2", "Qг в ТВ2", bkTotal, varDouble, 35, 76, 0},
    {GroupIntegral, "QntType_2HIP", "ВНР в ТВ2", bkTotal, varDouble, 39, N, 0},
    {GroupIntegral, "QntType_2P", "ВОС в ТВ2", bkTotal, varDouble, 40, N, 0},
    {GroupOutputs, "DI1", "Состояние дискретного выход №1", bkOutputs, varBoolean, N, N, 0},
    {GroupOutputs, "DI2", "Состояние дискретного выход №2", bkOutputs, varBoolean, N, N, 1},
};
// Adding or removing a row must be matched in CatalogueSize, or the build stops here. A saved tag
// finds its row by the text GetFullName returns, so a change that alters this text leaves such
// tags unmatched in BindParams.
static_assert(std::size(kCatalogue) == TVKT7Device::CatalogueSize);

// Treats a null and an empty variant alike, so SetTagsQuality can avoid reporting good quality for
// a tag that has never received a value.
bool HasNoValue(TTag* tag) {
    const TVariant v = tag->GetRawValue();
    return v.IsNull() || v.IsEmpty();
}

// Must list the same states for which PrepareReadTask sends the write function. HandleState
// compares the answer's function code with this result, so a state missing here would have its
// valid answers rejected as a bad command.
bool IsWriteState(TVKT7State state) {
    switch (state) {
        case vkt7stSeans:
        case vkt7stProperties:
        case vkt7stSetElProp:
        case vkt7stCurrValues:
        case vkt7stSetReadCurrVal:
        case vkt7stTotalValues:
        case vkt7stSetReadTotalVal:
            return true;
        default:
            return false;
    }
}

}  // namespace

// ---- tag ----

std::unique_ptr<TTag> TVKT7Tag::CloneSelf() const {
    // CloneTag builds the copy from the concrete type, which a call through the base class could
    // not name.
    return CloneTag(*this);
}

// The table extends the one of TSimpleTag with "intname", the key by which BindParams finds the
// tag's parameter after a load. It is a function-local static, built once on first use and shared
// by all tags of this type.
const TSettingsTable<TTag>& TVKT7Tag::Settings() {
    using R = TSettingRows<TTag, TVKT7Tag>;
    static const R::TTable table =
        R::Table(&TSimpleTag::Settings(), {
                                              R::Text("intname", R::Field<&TVKT7Tag::FInternalName>()),
                                          });
    return table;
}

void TVKT7Tag::SaveSettings(INode& node) {
    TSimpleTag::SaveSettings(node);
    Settings().Save(this, node);
}

void TVKT7Tag::LoadSettings(const TXmlNode& node) {
    TSimpleTag::LoadSettings(node);
    Settings().Load(this, node);
}

// Clears the back pointers before the list, so no tag is left pointing at a parameter that no
// longer knows it.
void TVKT7Param::ReleaseTags() {
    for (TVKT7Tag* tag : FTagsList) tag->FParam = nullptr;
    FTagsList.clear();
}

// Breaks the link from both sides. FInternalName is kept on purpose: it lets BindParams attach the
// tag again after GenerateParams has replaced every parameter object.
void TVKT7Tag::UnbindParam() {
    if (!FParam) return;
    std::erase(FParam->FTagsList, this);
    FParam = nullptr;
}

// Links tag and parameter both ways, first leaving any earlier parameter so the tag is never in
// two lists. Name and description come from the catalogue only for a new tag; the variable type is
// set in either case. A read-only parameter forces read access, while a writable one would leave
// the tag's access as it was.
void TVKT7Tag::BindParam(TVKT7Param* param, bool newTag) {
    UnbindParam();
    FInternalName = param->GetFullName();
    if (newTag) {
        SetName(param->FIntName);
        SetDescription(param->FDescription);
    }
    SetVarType(param->FvType);
    if (param->FReadOnly) SetAccessType(TTagAccessType::atRead);
    FParam = param;
    param->FTagsList.push_back(this);
}

// ---- set-up and catalogue ----

std::unique_ptr<TDevice> TVKT7Device::CloneSelf() const {
    // CloneDevice needs the concrete type, as with the tag's own clone method.
    return CloneDevice(*this);
}

// Sets the defaults that loading may later override. The catalogue has to exist before
// LoadSettings, because that method binds the loaded tags without generating parameters itself.
void TVKT7Device::SpecificInit() {
    FDeviceType = dtVKT7;
    FPermissions =
        ENABLE_EDIT_DEVICE | ENABLE_ADD_TAGSGROUP | ENABLE_POLL_SWITCH | CHANGE_TAGS_GROUP_SETTINGS;
    FID = 1;
    FExtID = 1;
    FTryDelay = DefaultTryDelay;
    FTryCount = DefaultTryCount;
    FAddrType = vatSimple;
    GenerateParams();
}

// Adds the two address tags to the base set. ExtIDTag starts at 0 here and receives the configured
// number in InitSystemTagsState.
void TVKT7Device::MakeSystemTags() {
    TDevice::MakeSystemTags();
    MakeIDTag(varByte);
    FExtIDTag = CreateSystemTag("ExtID", ExtIDTagDesc, nullptr, nullptr, TTagAccessType::atFull,
                                TVariant(static_cast<std::uint8_t>(0)), varByte);
}

// Copies the configured addresses into their tags. From then on the tags take precedence, since
// IDValue and ExtIDValue read them first and use the fields as a fallback.
void TVKT7Device::InitSystemTagsState() {
    TDevice::InitSystemTagsState();
    if (FIDTag) FIDTag->InitValues(TVariant(FID));
    if (FExtIDTag) FExtIDTag->InitValues(TVariant(FExtID));
}

// Creates a block owned by FReadBlocks and returns a plain pointer to it, valid until
// PrepareBlocks clears that list. The block starts disabled because the state machine, not the
// base class scheduler, decides when it is sent.
TVKT7Block* TVKT7Device::CreateBlockByParams(std::uint16_t addr, std::uint16_t count, std::uint8_t type) {
    auto block = std::make_unique<TVKT7Block>();
    block->SetName(BlockName);
    block->SetEnable(false);
    block->FEnableConfig = false;
    block->FEnableOPC = false;
    block->FAddr = addr;
    block->FRegsCount = count;
    block->FParamType = type;
    TVKT7Block* raw = block.get();
    FReadBlocks.Add(std::move(block));
    return raw;
}

// Replaces every request block. The parameters hold pointers to the old blocks, so this must be
// followed by rebuilding them, as GenerateParams does.
void TVKT7Device::PrepareBlocks() {
    // Both tasks may still refer to a block as their data; that reference has to go before Clear
    // destroys the blocks.
    for (TChannelTask* task : {FTask.get(), FCheckTask.get()})
        if (task) task->SetData(nullptr);
    FCheckBlock = nullptr;
    FCurrentBlock = nullptr;
    FReadBlocks.Clear();
    FStartSeansBlock = CreateBlockByParams(Vkt7::RegStart, 0, 255);
    // This block and the next read the same register. What the meter returns there depends on the
    // kind and list written before, so two blocks are kept to hold separate tag lists and poll
    // periods.
    FDataBlock = CreateBlockByParams(Vkt7::RegData, 0, 4);
    FTotalDataBlock = CreateBlockByParams(Vkt7::RegData, 0, 5);
    FSetDataTypeBlock = CreateBlockByParams(Vkt7::RegDataType, 0, 255);
    FGetActiveElementsBlock = CreateBlockByParams(Vkt7::RegElements, 0, 255);
    // Shares its register with the session start block, so the echo check in HandleState expects
    // RegStart for both kinds of write.
    FSetActiveElementsBlock = CreateBlockByParams(Vkt7::RegStart, 0, 255);
    FDeviceInfoBlock = CreateBlockByParams(Vkt7::RegDeviceInfo, 0, 255);
    FDateIntervalBlock = CreateBlockByParams(Vkt7::RegDates, 0, 255);
    FAbonentBlock = CreateBlockByParams(Vkt7::RegAbonent, 0, 255);
    FGetDateTimeBlock = CreateBlockByParams(Vkt7::RegDateTime, 0, 255);
    FGetOutputsBlock = CreateBlockByParams(Vkt7::RegOutputs, 0, 255);
}

// Keeps the groups in order of first appearance without duplicates, although many catalogue rows
// carry the same group.
void TVKT7Device::AddParamGroup(const std::string& name) {
    if (std::find(FParamsGroups.begin(), FParamsGroups.end(), name) == FParamsGroups.end())
        FParamsGroups.push_back(name);
}

// Rebuilds blocks and parameters from the catalogue and leaves the tags unbound; callers that
// already have tags must run BindParams afterwards.
void TVKT7Device::GenerateParams() {
    PrepareBlocks();
    // Unbinding follows FParam into the parameter, so it has to happen while the old parameters
    // still exist, before FParams is cleared below.
    for (TVKT7Tag* tag : VktTags()) tag->UnbindParam();
    // These lists hold plain pointers into FParams and would dangle if they outlived it.
    FActiveParams.clear();
    FDeviceActiveParams.clear();
    FPropertiesList.clear();
    FParamsGroups.clear();
    FParams.clear();
    for (const TVkt7Row& row : kCatalogue) {
        AddParamGroup(row.Group);
        auto param = std::make_unique<TVKT7Param>();
        param->FGroupName = row.Group;
        param->FIntName = row.Name;
        param->FDescription = row.Description;
        param->FParamNum = row.Element;
        param->FPropNum = row.Property;
        param->FIndex = row.Offset;
        param->FvType = row.Type;
        param->FReadOnly = true;
        // The block chosen here is what later sorts a tag into current values, totals or one of
        // the separately read groups.
        switch (row.Block) {
            case bkInfo:
                param->FBlock = FDeviceInfoBlock;
                break;
            case bkClock:
                param->FBlock = FGetDateTimeBlock;
                break;
            case bkDates:
                param->FBlock = FDateIntervalBlock;
                break;
            case bkCurrent:
                param->FBlock = FDataBlock;
                break;
            case bkTotal:
                param->FBlock = FTotalDataBlock;
                break;
            case bkOutputs:
                param->FBlock = FGetOutputsBlock;
                break;
        }
        FParams.push_back(std::move(param));
    }
}

// Linear search over the catalogue; returns null for an unknown name, which BindParams takes as a
// tag without a parameter.
TVKT7Param* TVKT7Device::FindParam(const std::string& fullName) const {
    for (const auto& p : FParams)
        if (p->GetFullName() == fullName) return p.get();
    return nullptr;
}

// Looks up an element number reported by the meter. Element numbers are unique in the catalogue,
// but rows without one share the None value, so passing None would return the first of those rows
// instead of null.
TVKT7Param* TVKT7Device::FindParamByNum(std::uint8_t number) const {
    for (const auto& p : FParams)
        if (p->FParamNum == number) return p.get();
    return nullptr;
}

// Pairs the short name with its parameter for one group. The pointers stay valid until the next
// GenerateParams.
std::vector<std::pair<std::string, TVKT7Param*>> TVKT7Device::GetParamsList(const std::string& group) const {
    std::vector<std::pair<std::string, TVKT7Param*>> list;
    for (const auto& p : FParams)
        if (p->FGroupName == group) list.emplace_back(p->FIntName, p.get());
    return list;
}

// Filters the device's tags by type and returns a separate list, which lets BindParams remove tags
// from FTags while it walks the result.
std::vector<TVKT7Tag*> TVKT7Device::VktTags() const {
    std::vector<TVKT7Tag*> tags;
    for (std::size_t i = 0; i < FTags.GetCount(); ++i)
        if (auto* tag = dynamic_cast<TVKT7Tag*>(FTags.GetItem(static_cast<long>(i)))) tags.push_back(tag);
    return tags;
}

// Reattaches every tag by FInternalName. Unmatched tags are marked inactive; with removeUnbound,
// as after a load or an Assign, they are also reported and removed, while Start passes false and
// keeps them.
void TVKT7Device::BindParams(bool removeUnbound) {
    for (auto& p : FParams) p->ReleaseTags();
    for (TVKT7Tag* tag : VktTags()) {
        TVKT7Param* param = FindParam(tag->FInternalName);
        if (param) {
            // Binding an existing tag keeps the name and description its user gave it: renaming it
            // would change the names a saved configuration's OPC items and MQTT topics use, and two
            // tags on one parameter would end with one name.
            tag->BindParam(param, false);
            tag->FActive = true;
            continue;
        }
        tag->UnbindParam();
        tag->FActive = false;
        if (!removeUnbound) continue;
        // The message reads the tag's names, so it is composed before the tag is removed.
        MessageString(fmt::sprintf(STagDropped, tag->GetName(), tag->FInternalName));
        RemoveTag(tag);
    }
}

// ---- run ----

void TVKT7Device::InitBlocksOnStart() {
    TDevice::InitBlocksOnStart();
    for (TBlock* block : FReadBlocks) block->SetEnable(false);
}

// Tags are bound before the base starts. The zeroed read times make values due on the first cycle,
// and setting FOldState to the start state says that the meter holds no usable element list.
void TVKT7Device::Start(bool manual) {
    BindParams(false);
    TDevice::Start(manual);
    FFailTime = 0;
    ResetLastReadTime();
    FCurrentReadTime = FTotalReadTime = 0;
    FCurrentState = FOldState = vkt7stSeans;
}

// Detaches both tasks and forgets the current block before the base stops, so a late answer has no
// block to refer to.
void TVKT7Device::Stop() {
    for (TChannelTask* task : {FTask.get(), FCheckTask.get()})
        if (task) task->SetData(nullptr);
    FCheckBlock = nullptr;
    FCurrentBlock = nullptr;
    TDevice::Stop();
}

// Zero counts as long ago, so SelectDueTags will pick these tags at its next check.
void TVKT7Device::ResetLastReadTime() {
    for (TVKT7Tag* tag : VktTags()) tag->FLastReadTime = 0;
}

// Applies a quality to one block's tags or, with null, to every tag. The downgrade from good to
// uncertain for tags without a value works only when a block is given.
void TVKT7Device::SetTagsQuality(std::uint16_t quality, TBlock* block) {
    const TTagsList& tags = block ? block->GetTags() : FTags;
    for (std::size_t i = 0; i < tags.GetCount(); ++i) {
        TTag* tag = tags.GetItem(static_cast<long>(i));
        tag->SetQuality(block && quality == OPC_QUALITY_GOOD && HasNoValue(tag) ? OPC_QUALITY_UNCERTAIN
                                                                                : quality);
    }
}

// Lets each tag substitute its fail value first and only then reports changes, so listeners see
// the final value. A null list means all tags of the device.
void TVKT7Device::UpdateTags(const TTagsList* list) {
    const TTagsList& tags = list ? *list : FTags;
    for (std::size_t i = 0; i < tags.GetCount(); ++i) {
        TTag* tag = tags.GetItem(static_cast<long>(i));
        tag->SetFailValue();
        tag->UpdateOnChange();
    }
}

// The address tag wins over the configured FID, and the result is cut to one byte: 257 would be
// sent as 1.
std::uint8_t TVKT7Device::IDValue() {
    return static_cast<std::uint8_t>(GetIDTagNumber().value_or(FID) & 0xFF);
}

// A null or empty tag value, or one that cannot be converted to a number, falls back to the
// configured FExtID.
std::uint8_t TVKT7Device::ExtIDValue() {
    if (FExtIDTag) try {
            const TVariant v = FExtIDTag->GetValue();
            if (!v.IsNull() && !v.IsEmpty()) return static_cast<std::uint8_t>(v.AsInt64() & 0xFF);
        } catch (const std::exception&) {
        }
    return FExtID;
}

// Holds polling back for FTryDelay after a failed exchange; FFailTime 0 means no pause is pending.
// With a failure at 10000 and a delay of 5000, calls before 15000 return false, the same moment
// NextExecuteTime reports.
bool TVKT7Device::EnableReadData() {
    if (FFailTime != 0 && NowAsSignedInt64() - FFailTime < static_cast<std::int64_t>(FTryDelay)) return false;
    FFailTime = 0;
    return TagBool(FEnableTag);
}

// Tells the channel when to come back: the end of the failure pause, 0 for at once in the middle
// of a sequence, or the earliest due time between cycles. For example, current values read at
// 20000 with period 5000 and totals read at 18000 with period 10000 give 25000.
std::int64_t TVKT7Device::NextExecuteTime() {
    // The blocks are disabled (the sequence chooses them), so the base would tell the channel
    // nothing and it would be released as idle, leaving the requests unsent.
    if (FFailTime != 0) return FFailTime + static_cast<std::int64_t>(FTryDelay);
    switch (FCurrentState) {
        case vkt7stCurrValues:
        case vkt7stTotalValues:
        case vkt7stGetDeviceInfo:
        case vkt7stGetDateInterval:
        case vkt7stGetDateTime:
            break;
        default:
            return 0;  // mid-sequence: the next request goes at once
    }
    // Between cycles: the first of the data kinds and the tags read by themselves to fall due.
    std::int64_t earliest = BlockNeverDue;
    const auto dataDue = [&](TVKT7Block* block, std::int64_t last) {
        if (!block->GetTags().GetIsEmpty())
            earliest = std::min(earliest, last + static_cast<std::int64_t>(block->GetPeriod(FCurrChannel)));
    };
    dataDue(FDataBlock, FCurrentReadTime);
    dataDue(FTotalDataBlock, FTotalReadTime);
    for (TVKT7Tag* tag : VktTags()) {
        const TVKT7Block* block = tag->FParam ? tag->FParam->FBlock : nullptr;
        // These blocks have no common period: each tag is timed on its own, matching the test in
        // SelectDueTags.
        if (block == FDeviceInfoBlock || block == FDateIntervalBlock || block == FGetDateTimeBlock)
            earliest = std::min(earliest,
                                tag->FLastReadTime + static_cast<std::int64_t>(tag->GetPeriod(FCurrChannel)));
    }
    return earliest;
}

// Sets the block's period for both channels to the shortest among its tags, as all of them are
// read in one request: periods 1000 and 5000 give 1000. An empty block gets the largest value, and
// callers test for emptiness before using it.
void TVKT7Device::SetBlockMinPollTime(TBlock* block) {
    for (int channel = 0; channel < 2; ++channel) {
        std::uint32_t period = std::numeric_limits<std::uint32_t>::max();
        const TTagsList& tags = block->GetTags();
        for (std::size_t i = 0; i < tags.GetCount(); ++i)
            period = std::min(period, tags.GetItem(static_cast<long>(i))->GetPeriod(channel));
        block->SetPeriod(channel, period);
    }
}

// Refills the block with just the tags whose own period has elapsed and reports whether there are
// any. A tag read at 7000 with period 3000 is taken again from 10000 on.
bool TVKT7Device::SelectDueTags(TVKT7Block* block) {
    const std::int64_t now = NowAsSignedInt64();
    block->GetTags().Clear();
    for (TVKT7Tag* tag : VktTags())
        if (tag->FParam && tag->FParam->FBlock == block &&
            now - tag->FLastReadTime >= static_cast<std::int64_t>(tag->GetPeriod(FCurrChannel)))
            block->AddTag(tag);
    return !block->GetTags().GetIsEmpty();
}

// Hands the tags of a data block to the list-writing block, from which PrepareReadTask derives the
// parameters to request.
void TVKT7Device::SetListFromDataTags(TVKT7Block* from) {
    TTagsList& list = FSetActiveElementsBlock->GetTags();
    list.Clear();
    for (std::size_t i = 0; i < from->GetTags().GetCount(); ++i)
        list.Add(from->GetTags().GetItem(static_cast<long>(i)));
}

// Chooses the block for the current state and prepares its tag list. Null means nothing is sent on
// this call; where a step was skipped, FCurrentState has already moved, so the next call tries the
// following step.
TBlock* TVKT7Device::SelectReadBlock() {
    if (FTags.GetIsEmpty()) FCurrentState = vkt7stSeans;
    // Relies on the date and time state being the last one in the enumeration's order.
    if (FCurrentState > vkt7stGetDateTime) FCurrentState = vkt7stSeans;
    FCurrentBlock = nullptr;
    TVKT7Block* result = nullptr;
    const std::int64_t now = NowAsSignedInt64();
    auto copyTags = [](TVKT7Block* to, TVKT7Block* from) {
        to->GetTags().Clear();
        for (std::size_t i = 0; i < from->GetTags().GetCount(); ++i)
            to->GetTags().Add(from->GetTags().GetItem(static_cast<long>(i)));
    };
    switch (FCurrentState) {
        case vkt7stSeans:
            result = FStartSeansBlock;
            break;
        case vkt7stVersion:
            // The block is borrowed for its register address only, and tags left in it would not
            // belong to the version answer.
            FDataBlock->GetTags().Clear();
            result = FDataBlock;
            break;
        case vkt7stProperties:
            result = FSetDataTypeBlock;
            break;
        case vkt7stSetElProp: {
            TTagsList& list = FSetActiveElementsBlock->GetTags();
            list.Clear();
            for (TVKT7Tag* tag : VktTags()) {
                TVKT7Param* p = tag->FParam;
                if (!p || (p->FBlock != FDataBlock && p->FBlock != FTotalDataBlock)) continue;
                // Without a scale property there is nothing to ask the meter, so the number of
                // decimal places is fixed at 0 and the tag stays off the property list.
                if (p->FPropNum == Vkt7::None)
                    p->FPoints = 0;
                else
                    list.Add(tag);
            }
            result = FSetActiveElementsBlock;
            break;
        }
        // Besides reading the scale settings, this step sorts the tags into the two data blocks
        // and works out their periods, which the due checks of the value states depend on.
        case vkt7stGetElProp:
            FDataBlock->GetTags().Clear();
            FTotalDataBlock->GetTags().Clear();
            for (TVKT7Tag* tag : VktTags()) {
                if (!tag->FParam) continue;
                if (tag->FParam->FBlock == FDataBlock) FDataBlock->AddTag(tag);
                if (tag->FParam->FBlock == FTotalDataBlock) FTotalDataBlock->AddTag(tag);
            }
            SetBlockMinPollTime(FDataBlock);
            SetBlockMinPollTime(FTotalDataBlock);
            result = FDataBlock;
            break;
        case vkt7stCurrValues:
        case vkt7stTotalValues: {
            const bool current = FCurrentState == vkt7stCurrValues;
            TVKT7Block* data = current ? FDataBlock : FTotalDataBlock;
            const std::int64_t last = current ? FCurrentReadTime : FTotalReadTime;
            // A kind with no tags is never due. Otherwise the whole kind is timed from its last
            // good read, not tag by tag.
            const bool due = !data->GetTags().GetIsEmpty() &&
                             now - last >= static_cast<std::int64_t>(data->GetPeriod(FCurrChannel));
            if (!due) {
                FCurrentState = current ? vkt7stTotalValues : vkt7stGetDeviceInfo;
                return nullptr;
            }
            const TVKT7State read = current ? vkt7stGetReadCurrVal : vkt7stGetReadTotalVal;
            // FOldState records which kind was read last. If totals are not due between two reads
            // of current values, the kind and list writes are skipped and the data is read
            // directly.
            if (FOldState == read) {
                // The meter still holds this kind's element list.
                FCurrentState = read;
                return nullptr;
            }
            SetListFromDataTags(data);
            result = FSetDataTypeBlock;
            break;
        }
        case vkt7stGetActiveCurrVal:
            result = FGetActiveElementsBlock;
            break;
        case vkt7stSetReadCurrVal:
        case vkt7stSetReadTotalVal:
            result = FSetActiveElementsBlock;
            break;
        case vkt7stGetReadCurrVal:
        case vkt7stGetReadTotalVal: {
            TVKT7Block* data = FCurrentState == vkt7stGetReadCurrVal ? FDataBlock : FTotalDataBlock;
            // Makes the data block carry the tags that the written list was built from, since
            // UpdateTags is called on this block after the answer.
            copyTags(data, FSetActiveElementsBlock);
            result = data;
            break;
        }
        case vkt7stGetDeviceInfo:
        case vkt7stGetDateInterval:
        case vkt7stGetDateTime: {
            TVKT7Block* block = FCurrentState == vkt7stGetDeviceInfo     ? FDeviceInfoBlock
                                : FCurrentState == vkt7stGetDateInterval ? FDateIntervalBlock
                                                                         : FGetDateTimeBlock;
            if (!SelectDueTags(block)) {
                // Steps through device info, date interval and clock by adding 1, so these three
                // states must stay adjacent in the enumeration. After the clock the cycle returns
                // to current values without a new session start.
                FCurrentState = FCurrentState == vkt7stGetDateTime
                                    ? vkt7stCurrValues
                                    : static_cast<TVKT7State>(FCurrentState + 1);
                return nullptr;
            }
            result = block;
            break;
        }
    }
    FCurrentBlock = result;
    return result;
}

// Turns tags into parameters, adding each parameter once even when several tags share it, so that
// an element is requested a single time. Tags without a parameter are passed over.
void TVKT7Device::FillActiveParamsList(const TTagsList& tags, bool clear) {
    if (clear) FActiveParams.clear();
    for (std::size_t i = 0; i < tags.GetCount(); ++i) {
        auto* tag = dynamic_cast<TVKT7Tag*>(tags.GetItem(static_cast<long>(i)));
        if (!tag || !tag->FParam) continue;
        if (std::find(FActiveParams.begin(), FActiveParams.end(), tag->FParam) == FActiveParams.end())
            FActiveParams.push_back(tag->FParam);
    }
}

// Keeps only parameters the meter reported as active, in their existing order. The survivors are
// exactly those whose FDataSize was filled from the meter, which the request and the decoder both
// need.
void TVKT7Device::RemoveInactiveParams() {
    std::erase_if(FActiveParams, [this](TVKT7Param* p) {
        return std::find(FDeviceActiveParams.begin(), FDeviceActiveParams.end(), p) ==
               FDeviceActiveParams.end();
    });
}

// Builds and queues the frame for the current state. It may also move the state on and return
// without sending, when the step turns out to have nothing to request.
void TVKT7Device::PrepareReadTask(TChannelTask* task, TBlock* block, int channelIndex, int) {
    auto* vkt = static_cast<TVKT7Block*>(block);
    std::uint8_t fnc = Vkt7::FncRead;
    std::vector<std::uint8_t> data;
    if (task == FCheckTask.get()) {
        // The reserve line is probed with the start command: it must not move the sequence on.
        fnc = Vkt7::FncWrite;
        data = Vkt7StartData();
    } else {
        std::optional<std::vector<std::uint8_t>> list;
        // States not listed here send a plain read of the block's register with no data.
        switch (FCurrentState) {
            case vkt7stSeans:
                fnc = Vkt7::FncWrite;
                data = Vkt7StartData();
                break;
            case vkt7stProperties:
                fnc = Vkt7::FncWrite;
                data = Vkt7KindData(Vkt7::KindProperties);
                break;
            case vkt7stSetElProp: {
                FillActiveParamsList(FSetActiveElementsBlock->GetTags(), true);
                // With no scale properties to ask for, writing the list and reading the answer are
                // both pointless, so the sequence goes straight to the active elements.
                if (FSetActiveElementsBlock->GetTags().GetIsEmpty()) {
                    FCurrentState = vkt7stGetActiveCurrVal;
                    return;
                }
                FPropertiesList.clear();
                std::vector<TVkt7ListItem> items;
                // Several parameters can share a property: t1_1, t2_1 and t3_1 all use 57, which
                // is listed once. The order of FPropertiesList matters, because the answer is
                // matched to it by position.
                for (TVKT7Param* p : FActiveParams)
                    if (std::find(FPropertiesList.begin(), FPropertiesList.end(), p->FPropNum) ==
                        FPropertiesList.end()) {
                        FPropertiesList.push_back(p->FPropNum);
                        items.push_back({p->FPropNum, 1});
                    }
                fnc = Vkt7::FncWrite;
                list = Vkt7ListData(items);
                break;
            }
            case vkt7stCurrValues:
            case vkt7stTotalValues: {
                const bool current = FCurrentState == vkt7stCurrValues;
                FillActiveParamsList(FSetActiveElementsBlock->GetTags(), true);
                RemoveInactiveParams();
                // None of the wanted elements is active in the meter, so this kind is skipped
                // instead of sending an empty list.
                if (FActiveParams.empty()) {
                    FCurrentState = current ? vkt7stTotalValues : vkt7stGetDeviceInfo;
                    return;
                }
                fnc = Vkt7::FncWrite;
                data = Vkt7KindData(current ? Vkt7::KindCurrent : Vkt7::KindIntegral);
                break;
            }
            case vkt7stSetReadCurrVal:
            case vkt7stSetReadTotalVal: {
                std::vector<TVkt7ListItem> items;
                // The order of FActiveParams becomes the order of values in the answer. It must
                // not change until ProcessDataFromCounter has decoded that answer.
                for (TVKT7Param* p : FActiveParams) items.push_back({p->FParamNum, p->FDataSize});
                fnc = Vkt7::FncWrite;
                list = Vkt7ListData(items);
                break;
            }
            default:
                break;
        }
        // Start and kind commands have filled data by now; an empty buffer on a write means the
        // request comes from one of the two list builders, whose result may be missing.
        if (fnc == Vkt7::FncWrite && data.empty()) {
            if (!list) {
                // A list the one-byte count cannot carry is never sent.
                FCurrentBlock = vkt;
                CloseExchange(false, ProcessErrorPacket(SDecodeError, OPC_QUALITY_DEVICE_FAILURE));
                return;
            }
            data = std::move(*list);
        }
    }
    // A new request starts with a full set of retries; repeats go through CloseExchange and do not
    // pass here.
    vkt->FTryCounter = 0;
    task->SetSendBuff(MakeVkt7Frame(FAddrType, ExtIDValue(), IDValue(), fnc, vkt->FAddr, data));
    task->SetData(block);
    task->SetWriteable(false);
    task->SetRecBuff({});
    // If the channel does not accept the task, the block reference is withdrawn so the task does
    // not look busy.
    if (!QueueTask(task, channelIndex)) task->SetData(nullptr);
}

// ---- answers ----

std::uint16_t TVKT7Device::ProcessErrorPacket(const char* message, std::uint16_t quality) {
    MessageString(message);
    IncCounter(FBadTag);
    return quality;
}

// Checks an answer from the outside in: presence, checksum, address, then content. Any failure
// before HandleState leaves the state untouched, so CloseExchange can repeat the same request. An
// empty answer stays a communication failure and is not counted as received.
void TVKT7Device::ProcessIncomingData() {
    if (!IncomingDataPreCheck()) return;
    // The task is released first, because CloseExchange may queue it again for a retry.
    FTask->SetData(nullptr);
    std::uint16_t quality = OPC_QUALITY_COMM_FAILURE;
    bool success = false;
    const std::vector<std::uint8_t> received = FTask->GetRecBuff();
    if (!received.empty()) {
        IncCounter(FRecTag);
        const TVkt7Answer answer = SplitVkt7Answer(received, FAddrType);
        if (!answer.CrcOk) {
            quality = ProcessErrorPacket(SBadCRC, OPC_QUALITY_COMM_FAILURE);
        } else {
            // The frame's address byte normally has to equal the device's number; with extended
            // addressing a matching prefix is accepted as well.
            const bool mine = answer.Frame[0] == IDValue() ||
                              (FAddrType == vatExt && answer.Prefix && *answer.Prefix == ExtIDValue());
            if (!mine) {
                quality = ProcessErrorPacket(SOtherDevice, OPC_QUALITY_COMM_FAILURE);
            } else {
                if (FConnectedTag) FConnectedTag->SetValue(TVariant(true));
                quality = HandleState(answer.Frame, success);
            }
        }
    }
    CloseExchange(success, quality);
}

// Validates the answer for the current state, stores what it carries and picks the next state. The
// state changes only at the end, on success, so every error return leaves it in place for a
// repeat.
std::uint16_t TVKT7Device::HandleState(std::span<const std::uint8_t> frame, bool& success) {
    const std::uint8_t fnc = frame[1];
    // In Modbus a set high bit in the function code marks an exception answer: a write 0x10
    // refused by the device comes back as 0x90.
    if (fnc & 0x80) {
        IncCounter(FBadTag);
        return OPC_QUALITY_DEVICE_FAILURE;
    }
    if (fnc != (IsWriteState(FCurrentState) ? Vkt7::FncWrite : Vkt7::FncRead))
        return ProcessErrorPacket(SBadCommand, OPC_QUALITY_DEVICE_FAILURE);
    // A write is confirmed by the register it echoes; a different one means the answer belongs to
    // another request.
    auto echoIs = [&](std::uint16_t reg) {
        const auto echo = Vkt7EchoRegister(frame);
        return echo && *echo == reg;
    };
    const auto data = fnc == Vkt7::FncRead ? Vkt7ReadData(frame) : std::nullopt;
    std::uint16_t result = OPC_QUALITY_GOOD;
    TVKT7State next = FCurrentState;
    const std::int64_t now = NowAsSignedInt64();
    switch (FCurrentState) {
        case vkt7stSeans:
            if (!echoIs(Vkt7::RegStart)) return ProcessErrorPacket(SBadAddress, OPC_QUALITY_DEVICE_FAILURE);
            // A new session invalidates earlier readings, so tags stay uncertain until they are
            // read again. Resetting FOldState below forces the element list to be written anew.
            SetTagsQuality(OPC_QUALITY_UNCERTAIN, nullptr);
            UpdateTags(nullptr);
            FOldState = vkt7stSeans;
            next = vkt7stVersion;
            break;
        case vkt7stVersion:
            // The exact length is checked before the fixed index is used.
            if (frame.size() != Vkt7::VersionFrameSize)
                return ProcessErrorPacket(SBadVersion, OPC_QUALITY_DEVICE_FAILURE);
            FServerVersion = frame[64];
            next = vkt7stProperties;
            break;
        case vkt7stProperties:
        case vkt7stCurrValues:
        case vkt7stTotalValues:
            if (!echoIs(Vkt7::RegDataType))
                return ProcessErrorPacket(SBadAddress, OPC_QUALITY_DEVICE_FAILURE);
            next = FCurrentState == vkt7stProperties   ? vkt7stSetElProp
                   : FCurrentState == vkt7stCurrValues ? vkt7stSetReadCurrVal
                                                       : vkt7stSetReadTotalVal;
            break;
        case vkt7stSetElProp:
        case vkt7stSetReadCurrVal:
        case vkt7stSetReadTotalVal:
            if (!echoIs(Vkt7::RegStart)) return ProcessErrorPacket(SBadAddress, OPC_QUALITY_DEVICE_FAILURE);
            next = FCurrentState == vkt7stSetElProp        ? vkt7stGetElProp
                   : FCurrentState == vkt7stSetReadCurrVal ? vkt7stGetReadCurrVal
                                                           : vkt7stGetReadTotalVal;
            break;
        case vkt7stGetElProp: {
            const auto points = data ? Vkt7ScaleSettings(*data, FPropertiesList.size()) : std::nullopt;
            if (!points) {
                result = OPC_QUALITY_DEVICE_FAILURE;
                break;
            }
            // The i-th scale belongs to the i-th property requested, and is given to every
            // parameter using that property. FActiveParams still holds the set built when the
            // property list was written.
            for (std::size_t i = 0; i < points->size(); ++i)
                for (TVKT7Param* p : FActiveParams)
                    if (p->FPropNum == FPropertiesList[i]) p->FPoints = (*points)[i];
            next = vkt7stGetActiveCurrVal;
            break;
        }
        case vkt7stGetActiveCurrVal:
            if (!data) {
                result = OPC_QUALITY_DEVICE_FAILURE;
                break;
            }
            // Activity is rebuilt from the meter's answer, so an element that has disappeared from
            // it leaves its tags inactive.
            for (TVKT7Tag* tag : VktTags()) tag->FActive = false;
            FDeviceActiveParams.clear();
            for (const TVkt7ListItem& item : Vkt7ActiveElements(*data)) {
                TVKT7Param* p = FindParamByNum(item.Number);
                if (!p) continue;
                // The size reported here is sent back in the value request and later tells the
                // decoder how many bytes the element takes.
                p->FDataSize = item.Word;
                FDeviceActiveParams.push_back(p);
                for (TVKT7Tag* tag : p->FTagsList) tag->FActive = true;
            }
            next = vkt7stCurrValues;
            break;
        case vkt7stGetReadCurrVal:
        case vkt7stGetReadTotalVal:
            result = data ? ProcessDataFromCounter(*data) : OPC_QUALITY_DEVICE_FAILURE;
            // Read times and FOldState are updated only after a good decode. A failed one
            // therefore neither postpones the next read nor claims that the meter holds a valid
            // list.
            if (result == OPC_QUALITY_GOOD) {
                if (FCurrentBlock) {
                    UpdateTags(&FCurrentBlock->GetTags());
                    FCurrentBlock->WriteLastPollTime(now);
                }
                FOldState = FCurrentState;
                (FCurrentState == vkt7stGetReadCurrVal ? FCurrentReadTime : FTotalReadTime) = now;
            }
            next = FCurrentState == vkt7stGetReadCurrVal ? vkt7stTotalValues : vkt7stGetDeviceInfo;
            break;
        case vkt7stGetDeviceInfo:
        case vkt7stGetDateInterval:
        case vkt7stGetDateTime:
            result = !data                                    ? OPC_QUALITY_DEVICE_FAILURE
                     : FCurrentState == vkt7stGetDeviceInfo   ? ProcessCounterInfo(*data)
                     : FCurrentState == vkt7stGetDateInterval ? ProcessDateIntervals(*data)
                                                              : ProcesCurrentDateTime(*data);
            if (result == OPC_QUALITY_GOOD && FCurrentBlock) UpdateTags(&FCurrentBlock->GetTags());
            next = FCurrentState == vkt7stGetDateTime ? vkt7stCurrValues
                                                      : static_cast<TVKT7State>(FCurrentState + 1);
            break;
    }
    // Covers errors found while decoding, which unlike the earlier returns have not been logged or
    // counted yet.
    if (result != OPC_QUALITY_GOOD) {
        MessageString(SDecodeError);
        IncCounter(FBadTag);
        return result;
    }
    IncCounter(FGoodTag);
    FCurrentState = next;
    success = true;
    return result;
}

// Ends every exchange. A failure is first repeated with the frame still in the task; when retries
// run out, the sequence goes back to the session start, on the other channel if one can take over,
// otherwise after a pause.
void TVKT7Device::CloseExchange(bool success, std::uint16_t quality) {
    if (success) {
        SetConnectionsState(FCurrChannel, true);
        return;
    }
    // The counter is compared before it grows, so FTryCount 3 gives three repeats, four
    // transmissions in all.
    if (FCurrentBlock && FCurrentBlock->FTryCounter < FTryCount && FTask && FTask->GetSendSize() > 0) {
        ++FCurrentBlock->FTryCounter;
        FTask->SetData(FCurrentBlock);
        FTask->SetRecBuff({});
        IncCounter(FSentTag);
        if (!QueueTask(FTask.get(), FCurrChannel)) FTask->SetData(nullptr);
        return;
    }
    FCurrentState = vkt7stSeans;
    // After a channel switch the method leaves before FFailTime is set, so the new attempt does
    // not wait for FTryDelay.
    if (SwitchChannelOnFailure(quality)) {
        UpdateTags(nullptr);
        return;
    }
    // A device that answered with an error is still connected; only communication failures clear
    // the tag.
    if (IsCommFailure(quality) && FConnectedTag) FConnectedTag->SetValue(TVariant(false));
    FFailTime = NowAsSignedInt64();
    ResetLastReadTime();
    SetTagsQuality(quality, nullptr);
    UpdateTags(nullptr);
}

// Decodes a value answer by position: the n-th element described here is the n-th parameter in
// FActiveParams, as requested. Every tag bound to a parameter gets its value and quality, and an
// exception in decoding or assignment turns into a device failure.
std::uint16_t TVKT7Device::ProcessDataFromCounter(std::span<const std::uint8_t> data) {
    try {
        std::vector<TVkt7Element> elements;
        // The third member tells the decoder that the element has no scale property, such as NS_1
        // or QntType_1HIP.
        for (TVKT7Param* p : FActiveParams)
            elements.push_back({p->FDataSize, p->FPoints, p->FPropNum == Vkt7::None});
        const auto values = Vkt7DecodeValues(data, elements);
        if (!values) return OPC_QUALITY_DEVICE_FAILURE;
        const std::int64_t now = NowAsSignedInt64();
        for (std::size_t i = 0; i < FActiveParams.size(); ++i)
            for (TVKT7Tag* tag : FActiveParams[i]->FTagsList) {
                const TVkt7Value& v = (*values)[i];
                tag->SetValue(v.Value);
                tag->SetQuality(v.Quality);
                tag->FLastReadTime = now;
            }
        return OPC_QUALITY_GOOD;
    } catch (const std::exception&) {
        return OPC_QUALITY_DEVICE_FAILURE;
    }
}

// Handles the fixed 16-byte information answer. The catalogue's offsets reach 15, so a shorter
// answer would not hold the last field. FCurrentBlock must be set, which HandleState's caller
// sequence provides through SelectReadBlock.
std::uint16_t TVKT7Device::ProcessCounterInfo(std::span<const std::uint8_t> data) {
    if (data.size() != 16) return OPC_QUALITY_DEVICE_FAILURE;
    const std::int64_t now = NowAsSignedInt64();
    const TTagsList& tags = FCurrentBlock->GetTags();
    for (std::size_t i = 0; i < tags.GetCount(); ++i) {
        auto* tag = static_cast<TVKT7Tag*>(tags.GetItem(static_cast<long>(i)));
        tag->FLastReadTime = now;
        const TVariant value = tag->FParam ? Vkt7InfoValue(data, tag->FParam->FIndex) : TVariant();
        tag->SetValue(value);
        tag->SetQuality(OPC_QUALITY_GOOD);
    }
    return OPC_QUALITY_GOOD;
}

// Picks a four-byte date at each tag's offset from a 12-byte answer. The catalogue uses 0 and 8,
// and 8 + 4 = 12 just fits; a tag without a parameter gets offset 12, fails the bounds test and
// receives an empty value.
std::uint16_t TVKT7Device::ProcessDateIntervals(std::span<const std::uint8_t> data) {
    if (data.size() != 12) return OPC_QUALITY_DEVICE_FAILURE;
    const std::int64_t now = NowAsSignedInt64();
    const TTagsList& tags = FCurrentBlock->GetTags();
    for (std::size_t i = 0; i < tags.GetCount(); ++i) {
        auto* tag = static_cast<TVKT7Tag*>(tags.GetItem(static_cast<long>(i)));
        const std::size_t offset = tag->FParam ? static_cast<std::size_t>(tag->FParam->FIndex) : data.size();
        const TVariant value =
            offset + 4 <= data.size() ? Vkt7Date(data.subspan(offset, 4), false) : TVariant();
        tag->SetValue(value);
        tag->SetQuality(OPC_QUALITY_GOOD);
        tag->FLastReadTime = now;
    }
    return OPC_QUALITY_GOOD;
}

// Accepts a 6-byte or an 8-byte clock answer and tells the date decoder which it is. The value is
// decoded once and given to all due tags, as the answer holds nothing else.
std::uint16_t TVKT7Device::ProcesCurrentDateTime(std::span<const std::uint8_t> data) {
    if (data.size() != 6 && data.size() != 8) return OPC_QUALITY_DEVICE_FAILURE;
    const TVariant value = Vkt7Date(data, data.size() == 8);
    const std::int64_t now = NowAsSignedInt64();
    const TTagsList& tags = FCurrentBlock->GetTags();
    for (std::size_t i = 0; i < tags.GetCount(); ++i) {
        auto* tag = static_cast<TVKT7Tag*>(tags.GetItem(static_cast<long>(i)));
        tag->SetValue(value);
        tag->SetQuality(OPC_QUALITY_GOOD);
        tag->FLastReadTime = now;
    }
    return OPC_QUALITY_GOOD;
}

// ---- enable, system tags, channels ----

void TVKT7Device::ProcessEnableTag() {
    TDevice::ProcessEnableTag();
    if (TagBool(FEnableTag) || !TagBool(FConnectedTag)) return;
    for (TBlock* block : FReadBlocks)
        if (!block->FTemporary) {
            block->FQuality = OPC_QUALITY_UNCERTAIN;
            block->WriteLastPollTime(0);
        }
    SetTagsQuality(OPC_QUALITY_UNCERTAIN, nullptr);
    UpdateTags(nullptr);
    FConnectedTag->SetValue(TVariant(false));
    SetConnectionsState(0, false);
    SetConnectionsState(1, false);
}

// Handles the extended address itself and leaves other system tags to the base. A pending write
// value is taken over, otherwise the present one is confirmed. The next frame uses it at once,
// because ExtIDValue reads the tag; FExtID is not changed.
void TVKT7Device::ProcessSystemTag(TTag* tag) {
    if (tag != FExtIDTag) {
        TDevice::ProcessSystemTag(tag);
        return;
    }
    TVariant value = tag->GetWriteValue();
    if (value.IsNull() || value.IsEmpty()) value = tag->GetValue();
    tag->SetValue(value);
    tag->UpdateEventProc(value);
}

// Returns true while a channel is connected. On a loss the tags are marked once, guarded by
// FChannelWasConnected, so repeated calls do not publish the same change again; the clean-up call
// still runs each time.
bool TVKT7Device::ProcessChannelsDisconnectedState() {
    if (ChannelsConnected()) return true;
    // Held to the end of the method, so the quality and value updates are made inside one write
    // section.
    TOPCWriteSectionGuard section;
    if (FChannelWasConnected) {
        for (TBlock* block : FReadBlocks) block->FQuality = OPC_QUALITY_NOT_CONNECTED;
        SetTagsQuality(OPC_QUALITY_NOT_CONNECTED, nullptr);
        UpdateTags(nullptr);
        FChannelWasConnected = false;
    }
    ClearOnChannelsDisconnect();
    return false;
}

// The reserve channel is tested with the session start block, and null says there is no second
// channel to test.
TBlock* TVKT7Device::GetCheckSecondChannelBlock() {
    return GetChannel(1) ? FStartSeansBlock : nullptr;
}

// The probe passes if the checksum test yields a length and the first byte is this device's
// address. The length is tested first, so an empty answer is never indexed.
bool TVKT7Device::ProcessCheckSecondChannelData(int) {
    if (!FCheckTask) return false;
    const auto received = FCheckTask->GetRecData();
    const std::size_t length = GetCheckModbusCRC(received);
    return length > 0 && received[0] == IDValue();
}

// ---- settings ----

const TSettingsTable<TDevice>& TVKT7Device::Settings() {
    using R = TSettingRows<TDevice, TVKT7Device>;
    constexpr double u32 = 0xFFFFFFFF;
    static const R::TTable table = R::Table(
        &TDevice::Settings(),
        {
            R::Int("id", R::Field<&TVKT7Device::FID>(), 1).Clamped(0, 0xFF),
            R::Int("extid", R::Field<&TVKT7Device::FExtID>(), 1).Clamped(0, 0xFF),
            R::Int("trydelay", R::Field<&TVKT7Device::FTryDelay>(), DefaultTryDelay).Clamped(0, u32),
            R::Int("trycount", R::Field<&TVKT7Device::FTryCount>(), DefaultTryCount).Clamped(0, u32),
            R::Enum("addrtype", R::Field<&TVKT7Device::FAddrType>(), vatSimple, {vatSimple, vatFFFF, vatExt}),
        });
    return table;
}

// Copies settings, then recreates the source's tags in groups of the same full name; a tag whose
// group is not found here is left out.
void TVKT7Device::Assign(const TDevice& source) {
    TDevice::Assign(source);
    // The table test shows that the source is a device of this kind, which the cast below depends
    // on.
    if (!source.GetSettingsTable().Includes(Settings())) return;
    for (TVKT7Tag* from : static_cast<const TVKT7Device&>(source).VktTags()) {
        TGroup* group = from->GetGroup() ? FGroups->FindGroup(from->GetGroup()->GetFullName()) : nullptr;
        if (!group) continue;
        auto tag = std::make_unique<TVKT7Tag>();
        tag->Assign(*from);
        tag->SetGroup(group);
        // The full name is rebuilt from this device's name, since the copied one would still refer
        // to the source.
        tag->SetFullName(GetFullName() + "." + group->GetFullName() + "." + tag->GetName());
        AddTag(tag.release());
    }
    // Parameters are generated after the tags are added, and binding comes last so that the new
    // tags attach to this device's own parameters.
    GenerateParams();
    BindParams(true);
}

// Writes the device fields, then one node per meter tag. If the writer gives no array, the tags
// are left out without an error; the progress callback is optional.
void TVKT7Device::SaveSettings(INode& writer) {
    TDevice::SaveSettings(writer);
    Settings().Save(this, writer);
    INodePtr tags = writer.AppendArray("tags");
    if (!tags) return;
    auto& env = DeviceEnvironment();
    for (TVKT7Tag* tag : VktTags()) {
        if (INodePtr node = tags->AppendNode("tag")) tag->SaveSettings(*node);
        if (env.UpdateProgress) env.UpdateProgress();
    }
}

// Groups are loaded before tags, which are placed into them, and binding comes last because it
// needs each tag's loaded internal name. Tags that match no catalogue row are dropped at that
// point.
void TVKT7Device::LoadSettings(const TXmlNode& node) {
    TDevice::LoadSettings(node);
    Settings().Load(this, node);
    if (const TXmlNode groups = node.child("groups")) FGroups->LoadSettings(groups, false);
    if (const TXmlNode tags = node.child("tags")) LoadGroupedTags(*this, tags);
    BindParams(true);
}

// Must be called before a device of type dtVKT7 can be created through the registry; the type
// matches the one set in SpecificInit.
void RegisterVKT7() {
    RegisterDeviceCreator(dtVKT7, [] { return std::make_unique<TVKT7Device>(); });
}

}  // namespace orvik
