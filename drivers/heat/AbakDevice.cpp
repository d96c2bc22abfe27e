/*
 * Polls a controller over Modbus, with tags bound by name to entries of a versioned parameter base
 * that supply address, type and format. Loading, copying and importing replace tags, so each ends
 * by rebuilding the hidden clock tags or finding them again, and by rebinding. In a run, clients
 * adding or removing tags raise FCalcReadBlocks; EnableReadData then rebuilds the read blocks, and
 * ProcessIncomingData decodes answers and recomputes the controller's clock.
 * FCalcReadBlocksSection guards that exchange and is released before an archive answer is handled,
 * which needs the OPC write section.
 */
#include "drivers/heat/AbakDevice.h"

#include <algorithm>

#include <fmt/printf.h>

#include "core/CSVUnit.h"
#include "core/Config.h"
#include "core/OPCWriteSection.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/Exceptions.h"
#include "foundation/OPCQuality.h"

namespace orvik {

namespace {

// Throws for a missing tag as well as for one without a value yet. CalculateAbakTime relies on
// that to turn an incomplete clock into 0 instead of a made-up date.
int TagInt(TTag* tag) {
    if (!tag) throw Exception(AbakTexts::NoClockTag);
    const TVariant v = tag->GetValue();
    if (v.IsNull() || v.IsEmpty()) throw Exception(AbakTexts::NoClockValue);
    return static_cast<int>(v.AsInt64());
}

bool IsVisibleTag(const TTag* tag) {
    const TGroup* group = tag->GetGroup();
    return group && group->GetVisible();
}

// All the conditions are needed: a visible group with the same name, or one nested in another
// group, belongs to the configuration and must survive PrepareInvisibleGroups.
bool IsHiddenGroup(const TGroup* group) {
    return group && !group->GetVisible() && group->GetName() == AbakTexts::DateTimeGroup &&
           !group->GetParent();
}

}  // namespace

// Gives the highest bit set in the mask: 0x0010 gives 4, and so does 0x0011. An empty mask gives
// 0, the same as mask 0x0001.
std::uint8_t AbakMaskBit(std::uint16_t mask) {
    std::uint8_t bit = 0;
    for (std::uint8_t i = 0; i < 16; ++i)
        if (mask & (1u << i)) bit = i;
    return bit;
}

// ---- tags ----

std::unique_ptr<TTag> TAbakTag::CloneSelf() const {
    return CloneTag(*this);
}

// Loading through this table just stores the name. The tag gets its parameter entry when the
// device runs BindTags, after the base version has been read.
const TSettingsTable<TTag>& TAbakTag::Settings() {
    using R = TSettingRows<TTag, TAbakTag>;
    // Bound by the device once its base is known.
    static const R::TTable table =
        R::Table(&TModbusRegister::Settings(),
                 {
                     R::Text("abaktagname", R::Field<&TAbakTag::FAbakTagname>()).CSV("tagname"),
                 });
    return table;
}

void TAbakTag::Assign(const TTag& source) {
    TModbusRegister::Assign(source);
    // The copy stays bound to the same device and base entry.
    if (source.GetSettingsTable().Includes(Settings())) {
        // The cast holds because the source's settings table includes this class's table; a plain
        // Modbus register skips the block. The owner taken here is still the source's device until
        // TAbakDevice::BindTags sets the new one.
        const auto& s = static_cast<const TAbakTag&>(source);
        FOwner = s.FOwner;
        FParam = s.FParam;
    }
}

void TAbakTag::SaveSettings(INode& node) {
    TModbusRegister::SaveSettings(node);
    Settings().Save(this, node);
}

void TAbakTag::LoadSettings(const TXmlNode& node) {
    TModbusRegister::LoadSettings(node);
    Settings().Load(this, node);
}

std::string TAbakTag::CSVMainColumns() const {
    return AbakTexts::TagsCSVHeader;
}

bool TAbakTag::GetSpecificDataFromCSV(const std::string& field, const std::string& value,
                                      TGroupList* groups) {
    // The name also binds the entry of that name in the device's base.
    if (field == "tagname") {
        SetAbakTagName(value);
        return true;
    }
    return TModbusRegister::GetSpecificDataFromCSV(field, value, groups);
}

TAbakDevice* TAbakTag::OwnerDevice() const {
    return dynamic_cast<TAbakDevice*>(FOwner);
}

// Needs the owner set beforehand, since the lookup goes through the device's base. Without an
// owner, a base or a matching entry the name is kept, FParam is null and the register settings
// stay as they were.
void TAbakTag::SetAbakTagName(const std::string& name) {
    FAbakTagname = name;
    const TAbakDevice* device = OwnerDevice();
    FParam = device && device->GetXParams() ? device->GetXParams()->GetParam(name) : nullptr;
    GetSettingsFromParam();
}

// The reverse direction: the name is taken from the entry, so a null entry also erases the name.
// That is why BindTags clears FParam directly when the base lacks a name that has to be kept.
void TAbakTag::SetParam(TXParam* param) {
    FParam = param;
    FAbakTagname = param ? param->FTag : std::string();
    GetSettingsFromParam();
}

// Type, format and address are overwritten on each binding, so the base wins over what was stored.
// Name and description are filled in just when empty, which keeps edited ones; the access type is
// taken together with the name and so stays untouched on a tag already named.
void TAbakTag::GetSettingsFromParam() {
    if (!FParam) return;
    const auto type = static_cast<TVarType>(FParam->FParamType);
    SetVarType(type);
    // FPoint changes its meaning with the type: for a string it is the number of registers, for a
    // boolean further down a bit mask.
    switch (type) {
        case varInteger:
        case varSingle:
        case varLongWord:
            FDataFormat = mf_1032;
            break;
        case varDouble:
        case varDate:
        case varInt64:
            FDataFormat = mf_10325476;
            break;
        case varOleStr:
            FDataFormat = mf_01;
            SetRegsCount(FParam->FPoint);
            break;
        default:
            FDataFormat = mf_10;
            break;
    }
    // The base counts registers from 1 and the protocol from 0: entry 1 becomes address 0. An
    // entry of 0 would wrap to 65535.
    FAddr = static_cast<std::uint16_t>(FParam->FAddress - 1);
    FWriteAddr = FAddr;
    if (type == varBoolean) {
        FBitAddr = AbakMaskBit(FParam->FPoint);
        FWriteBitAddr = FBitAddr;
    }
    if (GetName().empty()) {
        SetName(FParam->FTag);
        SetAccessType(FParam->FReadOnly ? TTagAccessType::atRead : TTagAccessType::atFull);
    }
    if (GetDescription().empty()) SetDescription(FParam->FName);
}

// ---- the device: set-up and settings ----

TAbakDevice::~TAbakDevice() = default;

// The base has to be chosen before InitDevice, which makes the hidden tags and looks up their
// addresses in it. With no base found the version is 0 and those tags stay unbound.
void TAbakDevice::SpecificInit() {
    TModbusDevice::SpecificInit();
    FPermissions = ENABLE_IMPEXP | ENABLE_EDIT_DEVICE | ENABLE_ADD_TAGSGROUP | ENABLE_POLL_SWITCH;
    FXParams = CheckXParams();
    FBaseNum = FXParams ? FXParams->GetVersion() : 0;
    FDeviceType = dtAbak;
    FTryDelay = 1000;
    FTryCount = 3;
    FPeriods = {1000, 1000};
    FArchiveTime = 500;
    FEnableOPC = false;
    FEnablePollWithoutOPC = false;
    FContractHour = 0;
    FFtpUser = AbakTexts::DefaultFtpUser;
    FFtpPassword = AbakTexts::DefaultFtpPassword;
    InitDevice();
}

void TAbakDevice::InitDevice() {
    PrepareInvisibleGroups();
    BindTags();
    MakeArchiveCmdBlock();
}

// Drops the hidden group and makes it anew, so calling it again after a load or a copy leaves one
// group and no duplicates. The clock pointers are replaced with it.
void TAbakDevice::PrepareInvisibleGroups() {
    // Runs from the end, because removing a group shifts those after it.
    for (long i = static_cast<long>(FGroups->GetCount()) - 1; i >= 0; --i)
        if (IsHiddenGroup(FGroups->GetItem(i))) RemoveGroup(FGroups->GetItem(i));
    auto owned = std::make_unique<TGroup>(false);
    owned->SetName(AbakTexts::DateTimeGroup);
    TGroup* group = owned.get();
    FGroups->Add(std::move(owned));
    FInvisibleTags.Clear();
    // The order matters: the owner must be set before SetAbakTagName can search the device's base,
    // and the name before it so that binding finds the tag already named. The tag goes to the
    // import base class directly, past this class's AddTag; release hands over ownership, and the
    // raw pointer kept here is for access alone.
    const auto make = [&](const char* name) {
        auto tag = std::make_unique<TAbakTag>();
        tag->SetName(name);
        tag->SetGroup(group);
        tag->SetOwner(this);
        tag->SetAbakTagName(name);
        TAbakTag* raw = tag.get();
        TImportCSVDevice::AddTag(tag.release());
        FInvisibleTags.Add(raw);
        return raw;
    };
    FHourTag = make(AbakTexts::Hour);
    FMinuteTag = make(AbakTexts::Minute);
    FSecondTag = make(AbakTexts::Second);
    FDayTag = make(AbakTexts::Day);
    FMonthTag = make(AbakTexts::Month);
    FYearTag = make(AbakTexts::Year);
    make(AbakTexts::ContractHour);
}

// Used after an import, when the hidden tags are present but the stored pointers may refer to
// replaced ones. Clock parts that are not found stay null, and the contract hour goes into the
// list without a pointer of its own.
void TAbakDevice::FindInvisibleTags() {
    FInvisibleTags.Clear();
    FHourTag = FMinuteTag = FSecondTag = FDayTag = FMonthTag = FYearTag = nullptr;
    for (std::size_t i = 0; i < FTags.GetCount(); ++i) {
        auto* tag = dynamic_cast<TAbakTag*>(FTags.GetItem(static_cast<long>(i)));
        if (!tag || !IsHiddenGroup(tag->GetGroup())) continue;
        FInvisibleTags.Add(tag);
        const std::string& name = tag->GetName();
        TAbakTag** slot = name == AbakTexts::Hour     ? &FHourTag
                          : name == AbakTexts::Minute ? &FMinuteTag
                          : name == AbakTexts::Second ? &FSecondTag
                          : name == AbakTexts::Day    ? &FDayTag
                          : name == AbakTexts::Month  ? &FMonthTag
                          : name == AbakTexts::Year   ? &FYearTag
                                                      : nullptr;
        if (slot) *slot = tag;
    }
}

TAbakTag* TAbakDevice::FindAbakTag(const std::string& name) const {
    for (std::size_t i = 0; i < FTags.GetCount(); ++i)
        if (auto* tag = dynamic_cast<TAbakTag*>(FTags.GetItem(static_cast<long>(i)));
            tag && tag->GetName() == name)
            return tag;
    return nullptr;
}

// Points the tags at this device and its current base. It must run after a change of base or a
// copy, since the tags would otherwise keep entries of the former base or the source's device as
// owner.
void TAbakDevice::BindTags() {
    for (std::size_t i = 0; i < FTags.GetCount(); ++i) {
        auto* tag = dynamic_cast<TAbakTag*>(FTags.GetItem(static_cast<long>(i)));
        if (!tag) continue;
        tag->SetOwner(this);
        TXParam* param = FXParams ? FXParams->GetParam(tag->FAbakTagname) : nullptr;
        if (param) {
            tag->SetParam(param);
            continue;
        }
        // A name the base lacks is kept with the tag's own register settings, so saving the
        // configuration again does not lose it.
        tag->FParam = nullptr;
        if (!tag->FAbakTagname.empty() && IsVisibleTag(tag))
            MessageString(fmt::sprintf(AbakTexts::Unbound, tag->GetName(), tag->FAbakTagname,
                                       static_cast<unsigned>(FBaseNum)));
    }
}

// Falls back to the latest base when the version asked for is not available; FBaseNum then names
// the base really in use. With no base at all the requested number is kept, so it is not lost on
// saving. Tags are not rebound here: LoadSettings does that afterwards.
void TAbakDevice::TakeBase(std::uint16_t version) {
    FXParams = LoadXParamsByVersion(version);
    if (!FXParams) FXParams = GetLastXParams();
    FBaseNum = FXParams ? FXParams->GetVersion() : version;
}

void TAbakDevice::MakeSystemTags() {
    TModbusDevice::MakeSystemTags();
    const auto full = TTagAccessType::atFull;
    FAbakSystemTags.Clear();
    const auto make = [&](const char* name, const char* description, const TVariant& value, TVarType type) {
        TSystemTag* tag = CreateSystemTag(name, description, nullptr, nullptr, full, value, type);
        FAbakSystemTags.Add(tag);
        return tag;
    };
    FTryCountTag = make(AbakTexts::TryCountTag, AbakTexts::TryCountDesc, TVariant(FTryCount), varLongWord);
    FTryDelayTag = make(AbakTexts::TryDelayTag, AbakTexts::TryDelayDesc, TVariant(FTryDelay), varLongWord);
    FPeriodTag = make(AbakTexts::PeriodTag, AbakTexts::PeriodDesc, TVariant(FPeriods[0]), varLongWord);
    FResPeriodTag =
        make(AbakTexts::ResPeriodTag, AbakTexts::ResPeriodDesc, TVariant(FPeriods[1]), varLongWord);
    FContractHourTag =
        make(AbakTexts::ContractHourTag, AbakTexts::ContractHourDesc, TVariant(FContractHour), varWord);
}

void TAbakDevice::InitSystemTagsState() {
    TModbusDevice::InitSystemTagsState();
    if (FTryCountTag) FTryCountTag->InitValues(TVariant(FTryCount));
    if (FTryDelayTag) FTryDelayTag->InitValues(TVariant(FTryDelay));
    if (FPeriodTag) FPeriodTag->InitValues(TVariant(FPeriods[0]));
    if (FResPeriodTag) FResPeriodTag->InitValues(TVariant(FPeriods[1]));
    if (FContractHourTag) FContractHourTag->InitValues(TVariant(FContractHour));
}

// Can be called repeatedly: a tag is added when not yet listed and removed when FEnableOPC is off,
// so the global list gets no duplicates.
void TAbakDevice::UpdateGlobalTagsList() {
    TModbusDevice::UpdateGlobalTagsList();
    auto& env = DeviceEnvironment();
    TTagsList* global = env.GlobalTagsList ? env.GlobalTagsList() : nullptr;
    if (!global) return;
    for (std::size_t i = 0; i < FAbakSystemTags.GetCount(); ++i) {
        TTag* tag = FAbakSystemTags.GetItem(static_cast<long>(i));
        const bool listed = global->IndexOfObject(tag) >= 0;
        if (FEnableOPC && !listed) global->Add(tag);
        if (!FEnableOPC && listed) global->Remove(tag);
    }
}

std::unique_ptr<TDevice> TAbakDevice::CloneSelf() const {
    return CloneDevice(*this);
}

const TSettingsTable<TDevice>& TAbakDevice::Settings() {
    using R = TSettingRows<TDevice, TAbakDevice>;
    constexpr double u32 = 0xFFFFFFFF;
    static const R::TTable table = R::Table(
        &TModbusDevice::Settings(),
        {
            R::Int("trydelay", R::Field<&TAbakDevice::FTryDelay>(), 1000).Clamped(0, u32),
            R::Int("trycount", R::Field<&TAbakDevice::FTryCount>(), 3).Clamped(0, u32),
            // The parameter base of that version is taken at once; a file without the key keeps the
            // device's base.
            R::Int("basenum", R::Property<&TAbakDevice::GetBaseNum, &TAbakDevice::TakeBase>(), 0)
                .Clamped(0, 0xFFFF)
                .KeepsHeld(),
            R::Int("period1", R::Property<&TAbakDevice::GetPeriodOf<0>, &TAbakDevice::SetPeriodOf<0>>(), 1000)
                .Clamped(0, u32),
            R::Int("period2", R::Property<&TAbakDevice::GetPeriodOf<1>, &TAbakDevice::SetPeriodOf<1>>(), 1000)
                .Clamped(0, u32),
            R::Bool("enableopc", R::Field<&TAbakDevice::FEnableOPC>(), true),
            R::Int("contracthour", R::Field<&TAbakDevice::FContractHour>(), 0).Clamped(0, 0xFFFF),
            R::Int("archivetime", R::Field<&TAbakDevice::FArchiveTime>(), 500).Clamped(0, u32),
            R::Bool("enablepollwithoutopc", R::Field<&TAbakDevice::FEnablePollWithoutOPC>(), false),
            R::Text(AbakTexts::FtpUserKey, R::Field<&TAbakDevice::FFtpUser>(), AbakTexts::DefaultFtpUser),
            // A file without the key means the controller's factory account.
            R::Secret(AbakTexts::FtpPasswordKey, R::Field<&TAbakDevice::FFtpPassword>(),
                      AbakTexts::DefaultFtpPassword),
        });
    return table;
}

// Tags copied by the base class still refer to the source's device, and the hidden group may have
// come along with them. Both are put right here, the hidden tags being made before BindTags goes
// over the whole list.
void TAbakDevice::Assign(const TDevice& source) {
    TModbusDevice::Assign(source);
    // Read blocks exist only during a run.
    FReadBlocks.Clear();
    FArchiveReadBlock = nullptr;
    PrepareBlocksTags();
    PrepareHistoricalTags();
    PrepareInvisibleGroups();
    BindTags();
    MakeArchiveCmdBlock();
}

void TAbakDevice::AddTag(TTag* tag) {
    tag->SetOwner(this);
    TModbusDevice::AddTag(tag);
}

void TAbakDevice::SaveSettings(INode& writer) {
    TModbusDevice::SaveSettings(writer);
    Settings().Save(this, writer);
}

void TAbakDevice::LoadSettings(const TXmlNode& node) {
    // Groups, tags and blocks come from the file; the hidden ones are made again below.
    RemoveAllGroups();
    RemoveBlocksTags();
    FReadBlocks.Clear();
    FArchiveReadBlock = nullptr;
    FWriteBlocks.Clear();
    FInvisibleTags.Clear();
    // RemoveAllGroups took the hidden tags too, so these pointers would otherwise dangle while the
    // base class loads.
    FHourTag = FMinuteTag = FSecondTag = FDayTag = FMonthTag = FYearTag = nullptr;
    TModbusDevice::LoadSettings(node);
    // Blocks a file may still hold are not used: they are built from the used tags at run time.
    FReadBlocks.Clear();
    PrepareBlocksTags();
    // Reading basenum swaps the parameter base. The hidden tags and the binding therefore wait
    // until after this line; done earlier, they would take addresses from the former base.
    Settings().Load(this, node);
    PrepareInvisibleGroups();
    BindTags();
    // The group removal above took the archive tags with it.
    PrepareHistoricalTags();
    MakeArchiveCmdBlock();
}

// ---- CSV ----

void TAbakDevice::PostProcessDataFromCSV() {
    TImportCSVDevice::PostProcessDataFromCSV();
}

// Stricter than loading a configuration: an imported tag with no parameter name, or one the
// current base lacks, is refused with a message, whereas BindTags keeps such a tag.
bool TAbakDevice::CheckTagImportResultFromCSV(TTag* tag) {
    if (!TModbusDevice::CheckTagImportResultFromCSV(tag)) return false;
    auto* abak = dynamic_cast<TAbakTag*>(tag);
    if (!abak) return true;
    if (abak->FAbakTagname.empty()) {
        MessageString(fmt::sprintf(AbakTexts::NoParam, tag->GetName()));
        return false;
    }
    if (!FXParams || !FXParams->GetParam(abak->FAbakTagname)) {
        MessageString(fmt::sprintf(AbakTexts::MissingParam, tag->GetName()));
        return false;
    }
    return true;
}

void TAbakDevice::TakeImportedSettings(TImportCSVDevice& source) {
    TModbusDevice::TakeImportedSettings(source);
    FReadBlocks.Clear();
    FArchiveReadBlock = nullptr;
    PrepareBlocksTags();
    FindInvisibleTags();
    BindTags();
    PrepareHistoricalTags();
    MakeArchiveCmdBlock();
}

// ---- settings tags ----

void TAbakDevice::ProcessSystemTag(TTag* tag) {
    // Tags this class did not create go to the base class; those that pass are one of the five
    // made in MakeSystemTags, so the last branch below can take the contract hour for granted.
    if (FAbakSystemTags.IndexOfObject(tag) < 0) {
        TModbusDevice::ProcessSystemTag(tag);
        return;
    }
    const TVariant previous = tag->GetValue();
    const TVariant value = WriteValueOr(tag, previous);
    tag->SetValue(value);
    // Read back after SetValue, so the comparison and the new setting use the value as the tag
    // holds it in its own type. A tag that had no value before counts as changed.
    const TVariant taken = tag->GetValue();
    const bool changed = previous.IsNull() || previous.IsEmpty() || previous.AsInt64() != taken.AsInt64();
    const auto number = static_cast<std::uint32_t>(taken.AsInt64());
    // Carries a new setting into the blocks of the current run, so it applies without a restart.
    // Temporary blocks keep their own settings.
    const auto eachBlock = [&](auto&& change) {
        for (TBlock* block : FReadBlocks)
            if (!block->FTemporary) change(*block);
    };
    TVariant current;
    if (tag == FTryCountTag) {
        if (changed) {
            FTryCount = number;
            eachBlock([&](TBlock& b) { b.FTryCount = number; });
        }
        current = TVariant(FTryCount);
    } else if (tag == FTryDelayTag) {
        if (changed) {
            FTryDelay = number;
            eachBlock([&](TBlock& b) { b.FTryDelay = number; });
        }
        current = TVariant(FTryDelay);
    } else if (tag == FPeriodTag || tag == FResPeriodTag) {
        const int index = tag == FPeriodTag ? 0 : 1;
        if (changed) {
            FPeriods[index] = number;
            eachBlock([&](TBlock& b) { b.SetPeriod(index, number); });
        }
        current = TVariant(FPeriods[index]);
    } else {
        if (changed) FContractHour = static_cast<std::uint16_t>(number);
        current = TVariant(FContractHour);
    }
    // Publishes the setting in force, taken from the field, not the value that was requested.
    tag->UpdateEventProc(current);
}

void TAbakDevice::ProcessEnableTag() {
    const bool wasOn = TagBool(FEnableTag);
    FEnableTag->SetValue(WriteValueOr(FEnableTag, FEnableTag->GetValue()));
    const bool on = TagBool(FEnableTag);
    if (on != wasOn) {
        // The archive block is left out because history reads switch it on and off; enabling it
        // along with the others would poll the window with no read in progress.
        for (TBlock* block : FReadBlocks)
            if (!block->FTemporary && block != FArchiveReadBlock) block->SetEnable(on);
        if (!on && TagBool(FConnectedTag)) MarkPollingOff();
    }
    FEnableTag->UpdateEventProc(FEnableTag->GetValue());
}

// ---- polling what clients use ----

void TAbakDevice::AddItemFromOPC(TTag* tag) {
    // The section covers the reference change and the flag together, so a rebuild sees either both
    // or neither. System tags have no registers to poll, and when polling does not depend on
    // clients the set of blocks stays the same, so neither case asks for a rebuild.
    std::lock_guard guard(FCalcReadBlocksSection);
    TModbusDevice::AddItemFromOPC(tag);
    if (!dynamic_cast<TSystemTag*>(tag) && !FEnablePollWithoutOPC) FCalcReadBlocks = true;
}

void TAbakDevice::RemoveItemFromOPC(TTag* tag) {
    std::lock_guard guard(FCalcReadBlocksSection);
    TModbusDevice::RemoveItemFromOPC(tag);
    if (dynamic_cast<TSystemTag*>(tag)) return;
    // With its last client gone the tag drops out of the blocks, and its old value must no longer
    // look current.
    if (tag->FReferences.load() == 0) tag->SetQuality(OPC_QUALITY_UNCERTAIN);
    if (!FEnablePollWithoutOPC) FCalcReadBlocks = true;
}

bool TAbakDevice::GetCalcReadBlocks() {
    std::lock_guard guard(FCalcReadBlocksSection);
    return FCalcReadBlocks;
}

bool TAbakDevice::EnableOn() {
    return TagBool(FEnableTag);
}

void TAbakDevice::PrepareBlocks() {
    // These defaults have to be in place before MakeBlocksContext collects them for the new
    // blocks.
    FDefPeriod = FPeriods;
    FDefTryCount = FTryCount;
    FDefTryDelay = FTryDelay;
    FDefEnableOPC = false;  // blocks come and go with the clients: no block tags
    TModbusBlocksContext context = MakeBlocksContext();
    context.OnlyReferencedTags = true;
    // Qualified, because the member function of the same name hides the free one inside the class.
    orvik::PrepareBlocks(FReadBlocks, ModbusTags(), context);
}

void TAbakDevice::Start(bool manual) {
    FReadBlocks.Clear();
    FArchiveReadBlock = nullptr;
    PrepareBlocksTags();
    ResetArchiveState();
    TModbusDevice::Start(manual);
    MakeArchiveCmdBlock();
    MakeArchiveReadBlock();
    // The clock tags have no clients of their own. A standing reference keeps them in the blocks,
    // which take referenced tags alone, so the controller's time is known with nobody connected.
    for (std::size_t i = 0; i < FInvisibleTags.GetCount(); ++i)
        if (TTag* tag = FInvisibleTags.GetItem(static_cast<long>(i))) tag->FReferences = AbakAlwaysPolled;
    if (FEnablePollWithoutOPC)
        for (std::size_t i = 0; i < FTags.GetCount(); ++i)
            if (TTag* tag = FTags.GetItem(static_cast<long>(i))) tag->FReferences = AbakAlwaysPolled;
    std::lock_guard guard(FCalcReadBlocksSection);
    FCalcReadBlocks = true;
}

void TAbakDevice::Stop() {
    TModbusDevice::Stop();
    // Points into FReadBlocks, so it is cleared before the blocks are destroyed.
    FCheckBlock = nullptr;
    FReadBlocks.Clear();
    FArchiveReadBlock = nullptr;
    PrepareBlocksTags();
}

bool TAbakDevice::EnableReadData() {
    {
        std::lock_guard guard(FCalcReadBlocksSection);
        if (FCalcReadBlocks) {
            // Deletes the old blocks from the end, so the remaining indexes stay valid. The
            // archive block survives, since a history read may be waiting on it while clients come
            // and go.
            for (long i = static_cast<long>(FReadBlocks.GetCount()) - 1; i >= 0; --i) {
                TBlock* block = FReadBlocks.GetItem(i);
                if (block == FArchiveReadBlock) continue;
                if (block == FCheckBlock) FCheckBlock = nullptr;
                FReadBlocks.Delete(i);
            }
            PrepareBlocks();
            const bool on = EnableOn();
            for (TBlock* block : FReadBlocks) {
                if (block == FArchiveReadBlock) continue;
                block->SetPeriod(0, FPeriods[0]);
                block->SetPeriod(1, FPeriods[1]);
                block->FTryCount = FTryCount;
                block->FTryDelay = FTryDelay;
                block->SetEnable(on);
                block->Start();
            }
            // The old index may lie beyond the end of the new list.
            FBlockIndex = 0;
            FCalcReadBlocks = false;
        }
    }
    return TModbusDevice::EnableReadData();
}

void TAbakDevice::ProcessIncomingData() {
    if (!FTask || !FTask->GetData() || !FTask->GetFinished()) return;
    TBlock* block = FTask->GetData();
    const bool archive = block && (block == FArchiveReadBlock || block == GetArchiveCmdBlock());
    // Taken before the base class handles the answer: if the counter has moved afterwards, the
    // archive answer was good. Without FGoodTag the block's own fail flag decides instead.
    const std::uint64_t goodBefore = archive ? GetGoodPacketsCount() : 0;
    {
        // Keeps client threads from changing references while the answer is decoded. The scope
        // closes before the archive step, so the two sections are not held together there.
        std::lock_guard guard(FCalcReadBlocksSection);
        TModbusDevice::ProcessIncomingData();
        CalculateAbakTime();
    }
    // Still in flight (sent again): nothing to do yet.
    if (!archive || (FTask && FTask->GetData() == block)) return;
    // The archive step waits for the OPC write section, which OPC client threads may hold while
    // they wait for the section above. An answer dropped because polling was switched off meanwhile
    // counts as a failure here and ends the read: nothing would ever answer it, and its client would wait.
    ProcessArchiveAnswer(block, FGoodTag ? GetGoodPacketsCount() != goodBefore : !block->FFail);
}

void TAbakDevice::CalculateAbakTime() {
    try {
        // The controller sends the year without its century: 24 becomes 2024. A part that is
        // missing, or a date that cannot exist such as month 13, gives 0, which stands for an
        // unknown clock.
        const int year = TagInt(FYearTag) + 2000, month = TagInt(FMonthTag), day = TagInt(FDayTag),
                  hour = TagInt(FHourTag), minute = TagInt(FMinuteTag), second = TagInt(FSecondTag);
        TDateTime value;
        FAbakDateTime =
            TDateTime::TryEncode(year, month, day, hour, minute, second, 0, value) ? value : TDateTime(0);
    } catch (const std::exception&) {
        FAbakDateTime = TDateTime(0);
    }
}

// ---- tags from the image ----

void TAbakDevice::UpdateTags(TBlock* block) {
    // A null block means all tags of the device.
    const TTagsList& list = block ? block->GetTags() : FTags;
    for (std::size_t i = 0; i < list.GetCount(); ++i) {
        auto* tag = dynamic_cast<TModbusRegister*>(list.GetItem(static_cast<long>(i)));
        if (!tag) continue;
        if (tag->FReferences.load() > 0) {
            try {
                const std::uint32_t items =
                    tag->GetVarType() == varBoolean
                        ? 1
                        : static_cast<std::uint32_t>(std::max(tag->GetRegsCount(), 0));
                const std::uint16_t quality =
                    FModbusSpace->QualityFromSpace(tag->FAddr, items, tag->FSpaceType);
                tag->SetVQT(ReadModbusTagValue(*FModbusSpace, *tag), quality, TDateTime(0));
            } catch (const std::exception& e) {
                // A tag that cannot be decoded is logged and the loop goes on, so it does not hold
                // up the rest of the block.
                MessageString(AbakTexts::TagUpdateError + tag->GetName() + AbakTexts::TagUpdateErrorEnd +
                              e.what());
            }
        }
        tag->SetFailValue();
        if (block) tag->FPollFlag = tag->FPollFlag || block->FTemporary;
        tag->UpdateOnChange();
    }
    // In an OPC quality the two top bits of the low byte carry the main state, and 00 there means
    // bad.
    const auto bad = [](std::uint16_t q) { return (q & 0xC0) == 0; };
    // Masking with 0xFC drops the two limit bits, so a lost link is recognised whatever limits are
    // attached to it.
    const auto linkLost = [](std::uint16_t q) {
        const std::uint16_t sub = q & 0xFC;
        return sub == OPC_QUALITY_COMM_FAILURE || sub == OPC_QUALITY_NOT_CONNECTED;
    };
    bool any = false, connected = false, lost = false;
    for (TBlock* b : FReadBlocks) {
        if (!b->GetEnable() || b->FPolledOnce) continue;
        any = true;
        // A bad quality that is not a lost link still proves the controller answered, so it counts
        // as connected.
        if (b->FQuality == OPC_QUALITY_GOOD || (bad(b->FQuality) && !linkLost(b->FQuality))) connected = true;
        if (bad(b->FQuality) && linkLost(b->FQuality)) lost = true;
    }
    // The state resists flicker by asking a different question each way: after a total loss one
    // answering block is enough to be connected again, while a connected device is dropped as soon
    // as one block loses the link. With no enabled regular block to judge by, the earlier verdict
    // stands.
    bool result;
    if (!any)
        result = !FAllTagsBad;
    else
        result = FAllTagsBad ? connected : !lost;
    // Blocks polled once keep their last poll time.
    if (!result)
        for (TBlock* b : MarkPolledOnceBlocksLost(false)) UpdateTags(b);
    if (FConnectedTag) FConnectedTag->SetValue(TVariant(result));
}

// ---- lost channel ----

bool TAbakDevice::ProcessChannelsDisconnectedState() {
    if (ChannelsConnected()) return true;
    // Marking the blocks and resetting the archive read happen under one hold of the section, so
    // no client thread holding it sees a half-finished change.
    TOPCWriteSectionGuard section;
    MarkChannelsLost(false);  // the blocks keep their last poll time
    ResetArchiveState();
    ClearOnChannelsDisconnect();
    return false;
}

void RegisterAbak() {
    RegisterDeviceCreator(dtAbak, [] { return std::make_unique<TAbakDevice>(); });
}

std::optional<std::string> TAbakTag::GetPropertyText(std::string_view name) {
    if (name == "AbakTagname") return GetAbakTagName();
    return TModbusRegister::GetPropertyText(name);
}

}  // namespace orvik
