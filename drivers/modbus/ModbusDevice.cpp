/*
 * Runs a Modbus device over its channels: groups its registers into blocks, sends a request per
 * block, checks the answer and spreads the values over the tags. FTask carries a request, and its
 * answer is stored in the register image FModbusSpace, from which UpdateTags fills the tags.
 * Writes start as tags in FWriteTags, become blocks in FWriteBlocks and leave that list when
 * answered or given up on. A failed request is repeated from the same task until the tries of its
 * block are used up. Loading, importing, starting and adding a single tag rebuild the read blocks,
 * which must happen before polling relies on them.
 */
#include "drivers/modbus/ModbusDevice.h"

#include <algorithm>
#include <limits>
#include <typeinfo>

#include <fmt/printf.h>

#include "channels/Channel.h"
#include "core/Config.h"
#include "core/OPCWriteSection.h"
#include "drivers/modbus/Modbus.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/Casts.h"
#include "foundation/OPCQuality.h"
#include "foundation/ScopeGuard.h"

namespace orvik {

namespace {
// Both limits follow from the one-byte length field of an answer: 125 registers and 2000 bits each
// take 250 bytes. They are also the upper bounds the stored settings are clamped to.
constexpr std::uint16_t MaxReadRegs = 125;
constexpr std::uint16_t MaxReadBits = 2000;

constexpr bool IsModbusReadFunction(std::uint8_t function) {
    return function >= 1 && function <= 4;
}

// A tag without a group counts as not visible, so it is neither copied by Assign nor saved.
bool IsVisibleTag(const TTag* tag) {
    const TGroup* group = tag->GetGroup();
    return group && group->GetVisible();
}
}  // namespace

// ---- answer checks ----

TModbusAnswerCheck CheckModbusPacket(std::span<const std::uint8_t> packet, std::uint8_t unit,
                                     std::uint8_t function, std::uint16_t count) {
    // Expects the bare packet, from the unit number on and without TCP header or checksum. The
    // tests run from the general to the particular, and the first that fails decides message and
    // quality.
    TModbusAnswerCheck check;
    // The shortest answer is an exception of three bytes: unit, function and code. Every later
    // access to packet[2] relies on this test.
    if (packet.size() < 3) {
        check.Message = ModbusDeviceTexts::PacketTooSmall;
        return check;
    }
    if (packet[0] != unit) {
        check.Message = ModbusDeviceTexts::OtherUnit;
        return check;
    }
    // The high bit of the function marks an exception: a refused function 3 comes back as 0x83.
    // This has to precede the comparison of functions, which would report a mismatch and lose the
    // code.
    if (packet[1] & 0x80) {
        check.ExceptionCode = packet[2];
        // Codes 10 and 11 come from a gateway that could not reach the device behind it, so they
        // count as a failure of communication and the other codes as a failure of the device.
        check.Quality =
            packet[2] == 10 || packet[2] == 11 ? OPC_QUALITY_COMM_FAILURE : OPC_QUALITY_DEVICE_FAILURE;
        check.Message = ModbusDeviceTexts::ExceptionReply;
        // An exception is an answer, so the request is not repeated: ProcessIncomingData uses up
        // the remaining tries.
        check.EndTries = true;
        return check;
    }
    // The right unit has answered by now, so what fails below is held against the device.
    check.Quality = OPC_QUALITY_DEVICE_FAILURE;
    if (packet[1] != function) {
        check.Message = ModbusDeviceTexts::FunctionMismatch;
        return check;
    }
    const std::size_t bytes = packet[2];
    switch (function) {
        case 1:
        case 2:
            // Ten coils need (10 + 7) / 8 = 2 bytes, so their packet is 5 bytes long.
            if (packet.size() != bytes + 3 || bytes != (std::size_t{count} + 7) / 8) {
                check.Message = ModbusDeviceTexts::BitCountMismatch;
                return check;
            }
            break;
        case 3:
        case 4:
            // Ten registers give a byte count of 20 and a packet of 23 bytes.
            if (packet.size() != bytes + 3 || bytes / 2 != count) {
                check.Message = ModbusDeviceTexts::RegCountMismatch;
                return check;
            }
            break;
        // The third byte of a write answer belongs to an address and is no byte count, so the
        // length tests above do not apply.
        case 5:
        case 6:
        case 15:
        case 16:
            break;
        default:
            return check;
    }
    check.Good = true;
    check.Quality = OPC_QUALITY_GOOD;
    return check;
}

// ---- the device: set-up and settings ----

TModbusDevice::~TModbusDevice() {
    // The pool works with plain pointers to tasks this device owns, so both are withdrawn before
    // the members free them. Outside a run there is no pool.
    if (TModbusTasksPool* pool = ModbusTasksPool())
        for (TChannelTask* task : {FTask.get(), FCheckTask.get()})
            if (auto* t = ExactOrDynamicCast<TModbusTask>(task)) pool->RemoveTask(t);
}

// The gaps start at 1 here, while the settings table names 125 and 2000 as its defaults for them;
// keep both places in mind when changing either.
void TModbusDevice::SpecificInit() {
    FMaxReceiveSize = ModbusMaxAnswer;
    FPermissions = ENABLE_IMPEXP | ENABLE_EDIT_DEVICE | ENABLE_POLL_SWITCH | ADD_EMPTY_GROUP;
    FDeviceType = dtModbus;
    FID = 1;
    FRTUOverIP = {false, false};
    FUse05Cmd = true;
    FUse06Cmd = true;
    FAllTagsBad = true;
    FMaxRegsCount = MaxReadRegs;
    FMaxCoilsCount = MaxReadBits;
    FRegsBreak = 1;
    FBitsBreak = 1;
    FDefPeriod = {1000, 1000};
    FDefTryCount = 3;
    FDefTryDelay = 10000;
    FDefEnableOPC = false;
    FDefEnable = true;
    FHexAddress = false;
    FIgnoreModbusTCPLength = false;
    // The image is used without a null test throughout, so this method has to run before blocks
    // are built or tags updated.
    FModbusSpace = std::make_unique<TModbusSpace>();
}

void TModbusDevice::MakeSystemTags() {
    TImportCSVDevice::MakeSystemTags();
    MakeIDTag(varByte);
}

void TModbusDevice::InitSystemTagsState() {
    TImportCSVDevice::InitSystemTagsState();
    // The tag starts with the configured number; from then on GetUnitID prefers the number it gets
    // from the tag over FID.
    if (FIDTag) FIDTag->InitValues(TVariant(FID));
}

std::unique_ptr<TDevice> TModbusDevice::CloneSelf() const {
    return CloneDevice(*this);
}

std::unique_ptr<TTag> TModbusDevice::CreateTag() {
    return std::make_unique<TModbusRegister>();
}

// Gives a new block the device's defaults. Loading and CSV import construct their blocks directly
// and so do not start from these values.
std::unique_ptr<TBlock> TModbusDevice::CreateBlock() {
    auto block = std::make_unique<TModbusBlock>();
    SetBlockDefaultSettings(*block);
    return block;
}

void TModbusDevice::Assign(const TDevice& source) {
    TImportCSVDevice::Assign(source);
    // The source's class holds this level when its table chain does.
    if (!source.GetSettingsTable().Includes(Settings())) return;
    const auto* s = static_cast<const TModbusDevice*>(&source);
    // The new-block defaults come from the blocks, not from stored settings of the device.
    FDefPeriod = s->FDefPeriod;
    FDefTryCount = s->FDefTryCount;
    FDefTryDelay = s->FDefTryDelay;
    FDefEnableOPC = s->FDefEnableOPC;
    FDefEnable = s->FDefEnable;
    FReadBlocks.Clear();
    for (TBlock* block : s->FReadBlocks) {
        // Temporary blocks serve one job of the source's run and mean nothing to the copy.
        if (block->FTemporary) continue;
        auto copy = std::make_unique<TModbusBlock>();
        copy->Assign(*block);
        FReadBlocks.Add(copy.release());
    }
    PrepareBlocksTags();
    // The base AddTag is called directly, because the one of this class would rebuild the blocks
    // for each tag. Start builds them before the first poll.
    CopyUserTags(
        *s, [](const TTag* tag) { return IsVisibleTag(tag); },
        [this](TTag* tag) { TImportCSVDevice::AddTag(tag); });
}

// One table serves loading and saving and is chained to that of the base class. Clamping keeps a
// stored value in range: a maxregs of 200 becomes 125 and one of 0 becomes 1.
const TSettingsTable<TDevice>& TModbusDevice::Settings() {
    using R = TSettingRows<TDevice, TModbusDevice>;
    // Built on the first call and shared by all devices, so the rows must not depend on the state
    // of one device.
    static const R::TTable table = R::Table(
        &TImportCSVDevice::Settings(),
        {
            R::Int("id", R::Field<&TModbusDevice::FID>(), 1).Clamped(0, 255),
            R::Bool("rtuoverip",
                    R::Via<bool, [](const TModbusDevice& d) { return d.FRTUOverIP[0]; },
                           [](TModbusDevice& d, bool v) { d.FRTUOverIP[0] = v; }>(),
                    false),
            R::Bool("rrtuoverip",
                    R::Via<bool, [](const TModbusDevice& d) { return d.FRTUOverIP[1]; },
                           [](TModbusDevice& d, bool v) { d.FRTUOverIP[1] = v; }>(),
                    false),
            R::Bool("use05cmd", R::Field<&TModbusDevice::FUse05Cmd>(), true),
            R::Bool("use06cmd", R::Field<&TModbusDevice::FUse06Cmd>(), true),
            // Block sizes beyond the protocol's would make every later block build fail.
            R::Int("maxregs", R::Field<&TModbusDevice::FMaxRegsCount>(), MaxReadRegs).Clamped(1, MaxReadRegs),
            R::Int("maxbits", R::Field<&TModbusDevice::FMaxCoilsCount>(), MaxReadBits)
                .Clamped(1, MaxReadBits),
            R::Int("regsbreak", R::Field<&TModbusDevice::FRegsBreak>(), 125).Clamped(0, 0xFFFF),
            R::Int("bitsbreak", R::Field<&TModbusDevice::FBitsBreak>(), 2000).Clamped(0, 0xFFFF),
            R::Bool("hexaddr", R::Field<&TModbusDevice::FHexAddress>(), false),
            R::Bool("ignmodlen", R::Field<&TModbusDevice::FIgnoreModbusTCPLength>(), false),
        });
    return table;
}

void TModbusDevice::SaveSettings(INode& writer) {
    TImportCSVDevice::SaveSettings(writer);
    Settings().Save(this, writer);
    if (INodePtr blocks = writer.AppendArray("blocks"))
        for (TBlock* block : FReadBlocks) {
            // Blocks made at run time for one job are not part of the configuration.
            if (block->FTemporary || !SavesReadBlocks()) continue;
            if (INodePtr node = blocks->AppendNode("block")) block->SaveSettings(*node);
        }
    SaveUserTags(writer, IsVisibleTag);
}

// Loading has already clamped the members, so the value as stored is read from the node once more.
// A missing attribute reads as the maximum and gives no message. A maxregs of 200 is reported with
// 125 as the value taken, one of 0 with 1.
void TModbusDevice::ReportClampedLimits(const TXmlNode& node) {
    for (const char* key : {"maxregs", "maxbits"}) {
        const TSettingRow& row = *Settings().Find(key);
        const std::int64_t value = GetAttributeInt(node, key, static_cast<std::int64_t>(row.Max));
        if (value >= row.Min && value <= row.Max) continue;
        const double taken = value < row.Min ? row.Min : row.Max;
        MessageString(fmt::sprintf(ModbusDeviceTexts::LimitClamped, static_cast<long long>(value), key,
                                   static_cast<int>(row.Max), static_cast<int>(taken)));
    }
}

void TModbusDevice::LoadSettings(const TXmlNode& node) {
    TImportCSVDevice::LoadSettings(node);
    // Groups come before the tags that belong to them, and the limits before the block build that
    // uses them.
    if (const TXmlNode groups = node.child("groups")) FGroups->LoadSettings(groups, false);
    Settings().Load(this, node);
    ReportClampedLimits(node);

    if (const TXmlNode blocks = node.child("blocks"))
        for (TXmlNode child : blocks.children()) {
            // Comments and text between the elements are children too and must not become blocks.
            if (child.type() != pugi::node_element) continue;
            auto block = std::make_unique<TModbusBlock>();
            block->LoadSettings(child);
            // Each block overwrites the defaults, so the last one in the configuration decides how
            // new blocks start out.
            SetDeviceDefaultSettingsFromBlock(*block);
            FReadBlocks.Add(block.release());
        }
    // Blocks are rebuilt once below, not per tag.
    LoadUserTags(node, [this](TTag* tag) { TImportCSVDevice::AddTag(tag); });
    // The build may add and drop blocks, so their system tags are made afterwards, for the final
    // list.
    PrepareBlocks();
    PrepareBlocksTags();
}

void TModbusDevice::SetBlockDefaultSettings(TBlock& block) const {
    block.SetPeriod(0, FDefPeriod[0]);
    block.SetPeriod(1, FDefPeriod[1]);
    block.FTryCount = FDefTryCount;
    block.FTryDelay = FDefTryDelay;
    block.FEnableOPC = FDefEnableOPC;
    block.FEnableConfig = FDefEnable;
    block.SetEnable(FDefEnable);
}

// The reverse of SetBlockDefaultSettings: a setting added to one needs adding to the other. It
// takes the configured enable state, as the current one may have been switched during a run.
void TModbusDevice::SetDeviceDefaultSettingsFromBlock(const TBlock& block) {
    FDefPeriod = {block.GetPeriod(0), block.GetPeriod(1)};
    FDefTryCount = block.FTryCount;
    FDefTryDelay = block.FTryDelay;
    FDefEnableOPC = block.FEnableOPC;
    FDefEnable = block.FEnableConfig;
}

// ---- tags and blocks ----

std::vector<TModbusRegister*> TModbusDevice::ModbusTags() const {
    // Tags of other classes are left out, since they have no register address a block could cover.
    std::vector<TModbusRegister*> tags;
    tags.reserve(FTags.GetCount());
    for (std::size_t i = 0; i < FTags.GetCount(); ++i)
        if (auto* tag = ExactOrDynamicCast<TModbusRegister>(FTags.GetItem(static_cast<long>(i))))
            tags.push_back(tag);
    return tags;
}

// A single tag is taken into the blocks at once. While FBulkTagChange is set the build is put off,
// so an import of 1000 tags ends in one build and not in 1000.
void TModbusDevice::AddTag(TTag* tag) {
    TImportCSVDevice::AddTag(tag);
    if (!FBulkTagChange) PrepareBlocks();
}

// Every list that holds the plain pointer lets go of the tag before the base class removes it,
// after which it may no longer exist. The lock covers just FManualWriteTags, the list that
// AddWriteTag also fills under it.
void TModbusDevice::RemoveTag(TTag* tag) {
    {
        std::lock_guard guard(FManualWriteLock);
        std::erase(FManualWriteTags, tag);
    }
    // Blocks keep their ranges until the next build, but never a tag that is gone.
    for (TBlocksList* list : {&FReadBlocks, &FWriteBlocks})
        for (TBlock* block : *list)
            if (block->GetTags().IndexOfObject(tag) >= 0) block->GetTags().Remove(tag);
    FWriteTags.Remove(tag);
    TImportCSVDevice::RemoveTag(tag);
}

// The same name can occur in several groups, so both are compared; a null group finds tags without
// one. The result is the index of the first match, or -1.
long TModbusDevice::FindTagByName(const std::string& name, const TGroup* group) const {
    for (std::size_t i = 0; i < FTags.GetCount(); ++i) {
        const TTag* tag = FTags.GetItem(static_cast<long>(i));
        if (tag->GetGroup() == group && tag->GetName() == name) return static_cast<long>(i);
    }
    return -1;
}

// Finds the readable tag whose range covers the address; where several do, the first in the list
// wins. The end is computed in 64 bits, so a tag of two registers at 65535 ends at 65536 and does
// not wrap to 0.
TModbusRegister* TModbusDevice::FindTagByAddr(std::uint16_t address, TModbusSpaceType space) {
    for (std::size_t i = 0; i < FTags.GetCount(); ++i) {
        auto* tag = ExactOrDynamicCast<TModbusRegister>(FTags.GetItem(static_cast<long>(i)));
        if (!tag || tag->FSpaceType != space || tag->GetWriteOnly()) continue;
        const std::int64_t first = tag->FAddr, last = first + ModbusTagItemCount(*tag) - 1;
        if (address >= first && address <= last) return tag;
    }
    return nullptr;
}

// Makes a new context for each build, so changed limits take effect with the next one. The image
// is borrowed and the callbacks capture this device, so a context must not outlive it.
TModbusBlocksContext TModbusDevice::MakeBlocksContext() {
    TModbusBlocksContext context;
    context.MaxRegsCount = FMaxRegsCount;
    context.MaxCoilsCount = FMaxCoilsCount;
    context.RegsBreak = FRegsBreak;
    context.BitsBreak = FBitsBreak;
    context.Use05Cmd = FUse05Cmd;
    context.Use06Cmd = FUse06Cmd;
    context.PollAfterWrite = FPollAfterWrite;
    // Tags left out of polling are reported only while this is set, which keeps later rebuilds
    // from repeating the messages.
    context.Starting = FStarting;
    context.Image = FModbusSpace.get();
    // Only this device's own write queue and answers know a pre-read among the write blocks.
    context.ReadUnknownWords = typeid(*this) == typeid(TModbusDevice);
    context.SetBlockDefaultSettings = [this](TModbusBlock& block) { SetBlockDefaultSettings(block); };
    context.FindTagByAddr = [this](std::uint16_t address, TModbusSpaceType space) {
        return FindTagByAddr(address, space);
    };
    context.DeviceMessage = [this](const std::string& text) { MessageString(text); };
    context.SetErrorForTagWriteOperation = [this](TTag* tag, HRESULT result) {
        SetErrorForTagWriteOperation(tag, result);
    };
    return context;
}

void TModbusDevice::PrepareBlocks() {
    orvik::PrepareBlocks(FReadBlocks, ModbusTags(), MakeBlocksContext());
}

// Converts the waiting tags into write blocks. FReadBlocks is passed along because polls that
// follow a write are added there.
void TModbusDevice::GenerateWriteBlocksList() {
    std::vector<TModbusRegister*> tags;
    for (std::size_t i = 0; i < FWriteTags.GetCount(); ++i)
        if (auto* tag = ExactOrDynamicCast<TModbusRegister>(FWriteTags.GetItem(static_cast<long>(i))))
            tags.push_back(tag);
    // The queue is emptied before the build. Tags that need a pre-read first are put back by
    // WriteAfterPreRead once their register is known.
    FWriteTags.Clear();
    orvik::GenerateWriteBlocksList(tags, FReadBlocks, FWriteBlocks, MakeBlocksContext());
}

void TModbusDevice::PrepareBlocksTags() {
    // The map points to the block tags that are about to be made anew, so it is emptied first and
    // MakeBlockTags enters the new ones.
    FModbusErrorTags.clear();
    TImportCSVDevice::PrepareBlocksTags();
}

// Adds a tag for the block's last exception code to those of the base class; it starts with the
// code the block already holds, so a rebuild does not lose it.
void TModbusDevice::MakeBlockTags(TBlock* block, TGroup* group) {
    TImportCSVDevice::MakeBlockTags(block, group);
    auto* mb = ExactOrDynamicCast<TModbusBlock>(block);
    TSystemTag* tag = CreateSystemTag(
        ModbusDeviceTexts::ModbusErrorTag, ModbusDeviceTexts::ModbusErrorTagDescription, &FBlocksTags, group,
        TTagAccessType::atRead, TVariant(static_cast<std::uint8_t>(mb ? mb->FModbusError : 0)), varByte);
    FModbusErrorTags[block] = tag;
}

void TModbusDevice::ReportBlockTagError(const TTag& tag, const std::exception&) {
    MessageString(ModbusDeviceTexts::BlockTagFailed + tag.GetFullName());
}

// The code is kept in the block even if there is no tag to show it, because FailedWriteOutcome
// later reads it from there.
void TModbusDevice::SetBlockModbusError(TModbusBlock* block, std::uint8_t code) {
    block->FModbusError = code;
    const auto it = FModbusErrorTags.find(block);
    if (it != FModbusErrorTags.end()) it->second->SetValue(TVariant(code));
}

// Makes a read block that has just been switched off show uncertain values, since its tags would
// otherwise keep their last good quality without being polled.
void TModbusDevice::ProcessModbusBlocksTags() {
    const bool connected = GetConnected();
    for (TBlock* block : FReadBlocks) {
        const bool enabled = block->GetEnable();
        // FEnableSeen is negative after a start. The present state then counts as the previous one
        // too, so a block that starts switched off is not mistaken for one switched off just now.
        const bool wasEnabled = block->FEnableSeen < 0 ? enabled : block->FEnableSeen != 0;
        block->FEnableSeen = enabled ? 1 : 0;
        if (!wasEnabled || enabled || !connected) continue;
        const auto* mb = ExactOrDynamicCast<const TModbusBlock>(block);
        if (!mb || !IsModbusReadFunction(mb->FCmd)) continue;
        block->FQuality = OPC_QUALITY_UNCERTAIN;
        block->WriteLastPollTime(0);
        SetBlockRangeQuality(block, OPC_QUALITY_UNCERTAIN);
    }
}

std::string TModbusDevice::MakeBlocksHeader() {
    return TImportCSVDevice::MakeBlocksHeader() + ModbusDeviceTexts::BlocksCSVColumns;
}

std::string TModbusDevice::MakeTagMainSettingsHeaderForCSV() {
    return ModbusDeviceTexts::TagsCSVHeader;
}

// A row that fails sets error and adds no block. The flag is never cleared here, so an earlier
// failure stays visible to the caller.
void TModbusDevice::ProcessBlockDataFromCSV(const std::vector<std::string>& fields,
                                            const std::vector<std::string>& values, bool& error) {
    auto block = std::make_unique<TModbusBlock>();
    try {
        block->ProcessCSVData(fields, values);
    } catch (const std::exception& e) {
        error = true;
        MessageString(fmt::sprintf(ModbusDeviceTexts::BlockAddFailed, block->GetName(), e.what()));
        return;
    }
    FReadBlocks.Add(block.release());
}

void TModbusDevice::ProcessBlocksInfo() {
    PrepareBlocksTags();
}

void TModbusDevice::PostProcessDataFromCSV() {
    TImportCSVDevice::PostProcessDataFromCSV();
    // The blocks are built once here, after the rows have been read, and their tags are processed
    // when the final list exists.
    PrepareBlocks();
    ProcessBlocksTags();
}

TImportCSVDevice::TImportResult TModbusDevice::ImportFromCSVInternal(TCSVTextFile& file) {
    // The guard also resets the flag when the import throws; left set, it would keep later calls
    // of AddTag from rebuilding the blocks.
    FBulkTagChange = true;
    const TScopeGuard bulkEnd([this] { FBulkTagChange = false; });
    return TImportCSVDevice::ImportFromCSVInternal(file);
}

void TModbusDevice::TakeImportedSettings(TImportCSVDevice& source) {
    // The imported blocks come with their tags rebound one by one; they are built once at the end.
    {
        FBulkTagChange = true;
        const TScopeGuard bulkEnd([this] { FBulkTagChange = false; });
        TImportCSVDevice::TakeImportedSettings(source);
    }
    PrepareBlocks();
    PrepareBlocksTags();
}

// ---- run ----

void TModbusDevice::Start(bool manual) {
    {
        // FStarting lets this build report the tags it leaves out. The guard resets it even if the
        // build throws, as it does for a tag reaching past the last address.
        FStarting = true;
        const TScopeGuard started([this] { FStarting = false; });
        PrepareBlocks();
        TImportCSVDevice::Start(manual);
    }
    for (std::unique_ptr<TChannelTask>* slot : {&FTask, &FCheckTask}) {
        // Each start makes new tasks, and assigning them frees the old ones. That is why Stop and
        // the destructor withdraw their tasks from the pool.
        auto task = std::make_unique<TModbusTask>();
        task->SetMaxRecSize(FMaxReceiveSize);
        *slot = std::move(task);
    }
}

void TModbusDevice::Stop() {
    // The pool must not finish a task the device no longer has.
    if (TModbusTasksPool* pool = ModbusTasksPool())
        for (TChannelTask* task : {FTask.get(), FCheckTask.get()})
            if (auto* t = ExactOrDynamicCast<TModbusTask>(task)) pool->RemoveTask(t);
    TImportCSVDevice::Stop();
    // Writes still waiting are forgotten, so they do not go out with the next start.
    std::lock_guard guard(FManualWriteLock);
    FManualWriteTags.clear();
}

void TModbusDevice::InitVariablesOnStart() {
    TImportCSVDevice::InitVariablesOnStart();
    // Words from an earlier run must not remain, because bit writes would be merged into values
    // the device may no longer hold.
    FModbusSpace->Clear();
    FWriteIndex = 0;
    FMTPCId = {0, 0};
    for (TBlock* block : FReadBlocks) block->FEnableSeen = -1;
}

bool TModbusDevice::ProcessQueue() {
    // Changes of the enable state are dealt with before the base class carries on with the queue.
    ProcessModbusBlocksTags();
    return TImportCSVDevice::ProcessQueue();
}

bool TModbusDevice::GetStepsWhenDue() {
    // Compares the exact class, so a derived device gets false unless it overrides this method.
    return typeid(*this) == typeid(TModbusDevice);
}

// A waiting manual write makes the next step due at once; otherwise the base class sets the time.
std::int64_t TModbusDevice::NextStepTime(std::int64_t now) {
    {
        std::lock_guard guard(FManualWriteLock);
        if (!FManualWriteTags.empty()) return now;
    }
    return TImportCSVDevice::NextStepTime(now);
}

std::uint8_t TModbusDevice::GetUnitID() {
    // The number from the tag wins over the configured one, and only its low eight bits are sent:
    // 257 would address unit 1.
    return static_cast<std::uint8_t>(GetIDTagNumber().value_or(FID) & 0xFF);
}

// Decided anew for each call, because the two channels of a device can be of different kinds. A
// missing channel falls back to TCP framing, so the returned reference is valid in any case.
const TModbusFraming& TModbusDevice::GetFraming(int index) {
    TChannel* channel = GetChannel(index);
    if (!channel) return ModbusTCPFraming;
    // A serial line always carries RTU; a TCP channel (client or server) carries Modbus TCP unless
    // the device is set to send RTU frames over it.
    switch (channel->GetChannelType()) {
        case ctSerial:
            return ModbusRTUFraming;
        case ctEthernet:
        case ctEthernetServer:
            // FRTUOverIP has two entries, one for each channel, and the mask keeps the index
            // within them.
            return FRTUOverIP[index & 1] ? ModbusRTUFraming : ModbusTCPFraming;
        default:
            return ModbusTCPFraming;
    }
}

// The id is remembered for each channel, because an answer is matched against it in
// ProcessIncomingData and in the check of the second channel. RTU frames carry none; their 0
// leaves the remembered id alone.
std::uint16_t TModbusDevice::NextTransactionID(const TModbusFraming& framing, int index) {
    if (framing.Kind != TModbusFramingKind::TCP) return 0;
    const std::uint16_t id = GetModbusTCPID();
    FMTPCId[index & 1] = id;
    return id;
}

// The packet is counted as bad even when there is no text to report.
void TModbusDevice::SetPacketError(const char* message) {
    IncCounter(FBadTag);
    if (message && *message) MessageString(message);
}

void TModbusDevice::SetPacketError(const std::string& message) {
    SetPacketError(message.c_str());
}

// Waiter, connection and active state are set before the task is handed over, as it is out of this
// method's hands from then on. If the channel takes it directly and refuses, the task is marked
// finished, so the device does not wait for it.
void TModbusDevice::SendTask(TModbusTask* task, int channelIndex) {
    task->SetWaiter(this);
    task->SetConnectionSettings(GetConnSettings(channelIndex));
    task->SetActive(true);
    if (TModbusTasksPool* pool = ModbusTasksPool()) {
        pool->AddTask(task, GetChannel(channelIndex));
        return;
    }
    // Outside a run there is no pool: the channel takes the task itself.
    if (!QueueTask(task, channelIndex)) task->SetFinished(true);
}

// Puts everything about a request into the task. RepeatOrGiveUp relies on this: it sends the same
// task again without building the frame or its id anew.
void TModbusDevice::SendFrame(TModbusTask* task, std::span<const std::uint8_t> frame,
                              const TModbusFraming& framing, bool ignoreTCPLength, TBlock* block,
                              bool writeable, int channelIndex) {
    task->SetSendBuff(frame);
    task->FTCP = framing.Kind == TModbusFramingKind::TCP;
    // Taken from the finished frame, so the task expects the id that was really sent; RTU has none
    // and gets 0.
    task->FTCPID = task->FTCP ? GetModbusFrameTCPID(frame) : 0;
    task->SetAnswerLengthRule(GetModbusAnswerLengthRule(framing, ignoreTCPLength));
    task->SetData(block);
    task->SetWriteable(writeable);
    // An answer left over from the last request would otherwise pass for the answer to this one.
    task->SetRecBuff({});
    SendTask(task, channelIndex);
}

void TModbusDevice::PrepareReadTask(TChannelTask* task, TBlock* block, int channelIndex, int) {
    auto* mt = ExactOrDynamicCast<TModbusTask>(task);
    auto* mb = ExactOrDynamicCast<TModbusBlock>(block);
    if (!mt || !mb) return;
    // RepeatOrGiveUp gives up at once on a block with this flag set, so it has to be cleared
    // before a new request.
    block->FFail = false;
    SendReadRequest(mt, mb, mb->FStartReg, mb->FCount, channelIndex);
}

// Serves ordinary polls and the pre-reads of the write queue alike. Address and quantity are
// passed separately from the block, so the range asked for need not be read from its fields here.
void TModbusDevice::SendReadRequest(TModbusTask* task, TModbusBlock* block, std::uint16_t address,
                                    std::uint16_t quantity, int channelIndex) {
    FTempBuff.fill(0);
    const TModbusFraming& framing = GetFraming(channelIndex);
    const std::uint16_t id = NextTransactionID(framing, channelIndex);
    const std::size_t length =
        MakeModbusReadRequest(FTempBuff, framing, id, GetUnitID(), block->FCmd, address, quantity);
    SendFrame(task, std::span<const std::uint8_t>(FTempBuff.data(), length), framing, FIgnoreModbusTCPLength,
              block, false, channelIndex);
}

// Sends the first enabled block at or after FWriteIndex. The index does not advance here: a block
// leaves the list once it is answered or given up on, so the next one moves into its place.
void TModbusDevice::ProcessWriteQueue() {
    if (FWriteBlocks.GetIsEmpty()) return;
    auto* task = ExactOrDynamicCast<TModbusTask>(FTask.get());
    if (!task) return;
    if (FWriteIndex < 0) FWriteIndex = 0;
    TModbusBlock* block = nullptr;
    for (std::size_t i = static_cast<std::size_t>(FWriteIndex); i < FWriteBlocks.GetCount(); ++i) {
        TBlock* candidate = FWriteBlocks.GetItem(static_cast<long>(i));
        if (candidate->GetEnable()) {
            block = ExactOrDynamicCast<TModbusBlock>(candidate);
            break;
        }
    }
    if (!block) {
        FWriteIndex = 0;
        return;
    }
    // A pre-read stands among the write blocks so that it runs in their turn, but it goes out as a
    // read request and carries no data.
    if (block->FPreRead) {
        block->FFail = false;
        SendReadRequest(task, block, block->FStartReg, block->FCount, FCurrChannel);
        IncCounter(FSentTag);
        return;
    }
    SendWriteRequest(task, block, [&](const TModbusFraming& framing, std::uint16_t id) {
        return MakeModbusWriteRequest(framing, id, GetUnitID(), block->FCmd, block->FStartReg, block->FCount,
                                      block->GetWriteBuffPointer());
    });
}

void TModbusDevice::SendWriteRequest(TModbusTask* task, TModbusBlock* block,
                                     const TWriteFrameMaker& makeFrame) {
    const TModbusFraming& framing = GetFraming();
    std::vector<std::uint8_t> frame;
    try {
        frame = makeFrame(framing, NextTransactionID(framing, FCurrChannel));
    } catch (const std::exception& e) {
        // A frame that cannot be built will not succeed on a later step either. The tags learn of
        // the failure first, then the block leaves the list so that those behind it can be sent.
        SetErrorForBlockWriteOperation(block, HR_E_FAIL);
        MessageString(e.what());
        FWriteBlocks.Remove(block);
        return;
    }
    block->FFail = false;
    SendFrame(task, frame, framing, FIgnoreModbusTCPLength, block, true, FCurrChannel);
    IncCounter(FSentTag);
}

void TModbusDevice::PrepareWriteBlocks() {
    TImportCSVDevice::PrepareWriteBlocks();
    // Manual writes join the other waiting tags before the build, so neighbouring registers of
    // both kinds can share a request.
    TakeManualWriteTags();
    if (!FWriteTags.GetIsEmpty()) GenerateWriteBlocksList();
}

// Only takes the tag down, under the lock and with a request for a step; the sending is left to
// PrepareWriteBlocks. The queue holds tags and not values, so a tag entered twice before that step
// is queued once.
void TModbusDevice::AddWriteTag(TTag* tag) {
    if (!tag) return;
    std::lock_guard guard(FManualWriteLock);
    if (std::find(FManualWriteTags.begin(), FManualWriteTags.end(), tag) == FManualWriteTags.end())
        FManualWriteTags.push_back(tag);
    WantStep();
}

void TModbusDevice::TakeManualWriteTags() {
    std::vector<TTag*> tags;
    {
        std::lock_guard guard(FManualWriteLock);
        // The list is swapped out under the lock, so AddWriteTag does not have to wait while the
        // tag lists are searched below.
        tags.swap(FManualWriteTags);
    }
    if (tags.empty()) return;
    // A disconnected device with read blocks does not take writes.
    if (!ChannelsConnected() || (!GetConnected() && !FReadBlocks.GetIsEmpty())) return;
    // The test against FTags drops tags that no longer belong to the device; the second test keeps
    // a tag that is already waiting from being added twice.
    for (TTag* tag : tags)
        if (FTags.IndexOfObject(tag) >= 0 && FWriteTags.IndexOfObject(tag) < 0) FWriteTags.Add(tag);
}

// ---- answers ----

void TModbusDevice::ProcessIncomingData() {
    // The answer passes through four stages: find its block, cut the packet out of the frame,
    // check it, then store the data and update the tags. A path that does not set good ends in a
    // repeat or in giving up.
    TModbusBlock* mb = TakeAnsweredBlock();
    if (!mb) return;
    auto* task = static_cast<TModbusTask*>(FTask.get());
    TBlock* block = mb;
    // Stands for the ways out before a packet was checked: no bytes at all, or a frame that cannot
    // be used, both count as a failed link.
    std::uint16_t quality = OPC_QUALITY_COMM_FAILURE;
    bool good = false;
    // A failed answer is retried or given up on whichever way this step ends.
    const auto finish = [&] {
        if (!good) ProcessIncomingDataFinally(block, quality);
    };
    if (task->GetRecSize() == 0) return finish();
    // The guard covers the throwing way out only: on the normal one a throw of the finish itself must
    // still reach the caller, which it could not from a destructor.
    TScopeGuard onThrow(finish);
    IncCounter(FRecTag);
    const std::span<const std::uint8_t> answer(FAnswer.data(), task->GetRecBuff(FAnswer));
    const TModbusPacket where =
        GetModbusPacket(answer, GetFraming(), FMTPCId[FCurrChannel & 1], FIgnoreModbusTCPLength);
    if (!where) {
        // Clears the code of an earlier exception. Left in place, it would make FailedWriteOutcome
        // report a refusal where no usable answer came.
        SetBlockModbusError(mb, 0);
        SetPacketError(where.Error);
    } else {
        const auto packet = answer.subspan(where.Offset, where.Length);
        const TModbusAnswerCheck check = CheckModbusPacket(packet, GetUnitID(), mb->FCmd, mb->FCount);
        quality = check.Quality;
        if (!check.Good && check.EndTries) {
            // With the counter at its limit, the call of finish below gives up without another
            // request.
            block->FTryCounter = block->FTryCount;
            SetBlockModbusError(mb, check.ExceptionCode);
            SetPacketError(
                fmt::sprintf(ModbusDeviceTexts::ExceptionReply, DecodeModbusErrorCode(check.ExceptionCode)));
        } else if (!check.Good) {
            SetBlockModbusError(mb, 0);
            SetPacketError(check.Message);
        } else {
            SetBlockModbusError(mb, 0);
            good = true;
            const TModbusSpaceType space = ModbusFunctionSpace(mb->FCmd);
            const std::uint16_t start = mb->FStartReg, count = mb->FCount;
            const TTag* first = block->GetTags().GetIsEmpty() ? nullptr : block->GetTags().GetItem(0);
            // Values just written are taken into the image if no poll will follow, or if the tag
            // is write-only and cannot be polled. The first tag can speak for the block because
            // the write build keeps write-only tags apart from the others.
            const bool takeWritten = !FPollAfterWrite || (first && first->GetWriteOnly());
            switch (mb->FCmd) {
                case 1:
                case 2:
                case 3:
                case 4: {
                    // The data begins after unit, function and byte count. For bits its length is
                    // the byte count, 2 for ten coils; for registers it is two bytes each, 20 for
                    // ten.
                    const std::size_t bytes = mb->FCmd <= 2 ? packet[2] : 2 * std::size_t{count};
                    FModbusSpace->BuffToSpace(start, count, space, packet.subspan(3, bytes));
                    FModbusSpace->QualityToSpace(start, count, space, OPC_QUALITY_GOOD);
                    block->WriteLastPollTime(NowAsSignedInt64());
                    break;
                }
                case 5:
                case 15:
                    if (takeWritten) {
                        FModbusSpace->BuffToSpace(start, count, msRC, block->GetWriteBuffPointer());
                        FModbusSpace->QualityToSpace(start, count, msRC, OPC_QUALITY_GOOD);
                    }
                    break;
                case 6:
                case 16:
                    if (takeWritten) {
                        FModbusSpace->BuffToSpace(start, count, msRHR, block->GetWriteBuffPointer());
                        FModbusSpace->QualityToSpace(start, count, msRHR, OPC_QUALITY_GOOD);
                    }
                    break;
                default:
                    break;
            }
            block->FTryCounter = 0;
            IncCounter(FGoodTag);
            // After a pre-read the block's tags are not updated: the word read belongs to their
            // write address, which can differ from the address they are read at.
            if (block->GetEnable() && !mb->FPreRead) {
                block->FQuality = OPC_QUALITY_GOOD;
                UpdateTags(block);
            }
            // The first two branches take the block out of its list, so nothing after them may use
            // it. With good set, finish does not touch it either.
            if (mb->FPreRead) {
                WriteAfterPreRead(mb);
            } else if (block->FTemporary) {
                RetireTemporaryBlock(block);
            } else {
                block->FFail = false;
                block->FPolledOnce = block->FPollOnce;
                SetConnectionsState(FCurrChannel, true);
                // Moves polling on to the next block; after a failure ProcessExceedTryCounter does
                // the same.
                ++FBlockIndex;
            }
        }
    }
    // Without the dismissal the guard would run finish again on leaving, and one failed answer
    // would be handled twice.
    onThrow.Dismiss();
    finish();
}

void TModbusDevice::WriteAfterPreRead(TModbusBlock* block) {
    // The image holds the register's word now: the next step writes the tags that waited for it.
    const TTagsList& tags = block->GetTags();
    for (std::size_t i = 0; i < tags.GetCount(); ++i)
        if (TTag* tag = tags.GetItem(static_cast<long>(i)); FWriteTags.IndexOfObject(tag) < 0)
            FWriteTags.Add(tag);
    // Has to come last, because the tag list walked above belongs to the block being removed.
    FWriteBlocks.Remove(block);
}

TModbusBlock* TModbusDevice::TakeAnsweredBlock() {
    if (!IncomingDataPreCheck()) return nullptr;
    auto* task = ExactOrDynamicCast<TModbusTask>(FTask.get());
    // The block may have been removed while the request was under way, so the pointer is merely
    // compared with the entries of both lists at first and cast once it has been found there.
    TBlock* block = FTask->GetData();
    // The task lets go of the block, so the same answer cannot be taken twice.
    FTask->SetData(nullptr);
    // A block that left its list meanwhile has nobody waiting for its answer.
    if (!task || (FReadBlocks.IndexOf(block) < 0 && FWriteBlocks.IndexOf(block) < 0)) return nullptr;
    return ExactOrDynamicCast<TModbusBlock>(block);
}

// A write block reports success to its tags before it is removed; a temporary read block has
// nobody to tell and simply goes.
void TModbusDevice::RetireTemporaryBlock(TBlock* block) {
    if (FWriteBlocks.IndexOf(block) >= 0) {
        SetErrorForBlockWriteOperation(block, HR_S_OK);
        FWriteBlocks.Remove(block);
    } else {
        FReadBlocks.Remove(block);
    }
}

void TModbusDevice::FinishGoodAnswer(TBlock* block) {
    block->FQuality = OPC_QUALITY_GOOD;
    UpdateTags(block);
    block->FFail = false;
    block->FPolledOnce = block->FPollOnce;
    SetConnectionsState(FCurrChannel, true);
    ++FBlockIndex;
    // Retiring comes last, because the block must not be used once it has left its list.
    if (block->FTemporary) RetireTemporaryBlock(block);
}

void TModbusDevice::ProcessIncomingDataFinally(TBlock* block, std::uint16_t quality) {
    // A block switched off while its request was under way is neither repeated nor marked as
    // failed.
    if (!block->GetEnable()) return;
    RepeatOrGiveUp(block, quality);
}

// Starting from a counter of 0 and an FTryCount of 3, the first three failures each send the
// request again and the fourth gives up, so the device is asked four times in all.
void TModbusDevice::RepeatOrGiveUp(TBlock* block, std::uint16_t quality) {
    if (block->FTryCounter >= block->FTryCount || block->FFail) {
        ProcessExceedTryCounter(block, quality);
        return;
    }
    ++block->FTryCounter;
    auto* task = ExactOrDynamicCast<TModbusTask>(FTask.get());
    if (!task) return;
    // The same request again, transaction id and all.
    task->SetData(block);
    task->SetRecBuff({});
    task->SetWriteable(block->FWriteable);
    IncCounter(FSentTag);
    SendTask(task, FCurrChannel);
}

// The index moves on before anything else, so a block that does not answer cannot hold up the
// others. If the failure leads to a change of channel, nothing is marked as failed, since the
// other line may still work.
void TModbusDevice::ProcessExceedTryCounter(TBlock* block, std::uint16_t quality) {
    ++FBlockIndex;
    if (SwitchChannelOnFailure(quality)) return;
    const bool comm = IsCommFailure(quality);
    if (!block->FTemporary) {
        // A null block stands for all read blocks. With FAllTagsBad off, one lost answer is enough
        // to mark them all; with it on, each block fails by itself.
        SetBlockFailState(comm && !FAllTagsBad ? nullptr : block, quality);
        return;
    }
    if (FWriteBlocks.IndexOf(block) >= 0) {
        SetErrorForBlockWriteOperation(block, WriteResultOf(FailedWriteOutcome(block)));
        const TTagsList& tags = block->GetTags();
        const TTag* first = tags.GetIsEmpty() ? nullptr : tags.GetItem(0);
        const auto* mb = ExactOrDynamicCast<const TModbusBlock>(block);
        if (mb && mb->FPreRead) {
            // The register could not be read: writing its bits would clear the others.
            for (std::size_t i = 0; i < tags.GetCount(); ++i)
                MessageString(
                    fmt::sprintf(STagRegisterNotRead, tags.GetItem(static_cast<long>(i))->GetFullName()));
        } else if (first && first->GetWriteOnly() && mb) {
            // No poll will ever show the state of a write-only tag, so the failure is entered in
            // the image and passed to the tags from there.
            block->FQuality = quality;
            const TModbusSpaceType space = mb->FCmd == 5 || mb->FCmd == 15 ? msRC : msRHR;
            FModbusSpace->QualityToSpace(mb->FStartReg, mb->FCount, space, quality);
            UpdateTags(block);
        }
        FWriteBlocks.Remove(block);
    } else {
        FReadBlocks.Remove(block);
    }
}

// A shorter way to give up on a write: its tags learn the outcome, but image and tag quality stay
// as they are. As above, a change of channel comes first and leaves the block in the list.
void TModbusDevice::DropFailedTemporaryWrite(TBlock* block, std::uint16_t quality) {
    ++FBlockIndex;
    if (SwitchChannelOnFailure(quality)) return;
    SetErrorForBlockWriteOperation(block, WriteResultOf(FailedWriteOutcome(block)));
    FWriteBlocks.Remove(block);
}

TWriteOutcome TModbusDevice::FailedWriteOutcome(const TBlock* block) {
    // An exception ends the tries at once, so the block's last exception is the answer given up on.
    // A gateway's own exceptions (10, 11) say the device behind it never answered.
    const auto* mb = ExactOrDynamicCast<const TModbusBlock>(block);
    const std::uint8_t code = mb ? mb->FModbusError : 0;
    // Code 2 means the device refused the write; 0, 10 and 11 mean that it never answered.
    return code != 0 && code != 10 && code != 11 ? TWriteOutcome::woRefused : TWriteOutcome::woNoAnswer;
}

// Tags take their quality from the image, so the range is marked there before they are updated.
// Blocks with a write function are left alone.
void TModbusDevice::SetBlockRangeQuality(TBlock* block, std::uint16_t quality) {
    auto* mb = ExactOrDynamicCast<TModbusBlock>(block);
    if (!mb || !IsModbusReadFunction(mb->FCmd)) return;
    FModbusSpace->QualityToSpace(mb->FStartReg, mb->FCount, ModbusFunctionSpace(mb->FCmd), quality);
    UpdateTags(block);
}

void TModbusDevice::SetBlockFailState(TBlock* block, std::uint16_t quality) {
    TImportCSVDevice::SetBlockFailState(block, quality);
    if (block) {
        // A failure of one block spreads no further than its own range.
        SetBlockRangeQuality(block, quality);
        return;
    }
    // Every read block failed: their tags show it too.
    for (TBlock* b : FReadBlocks) SetBlockRangeQuality(b, quality);
}

// ---- tags from the image ----

TVariant ReadModbusTagValue(const TModbusSpace& image, const TModbusRegister& tag, std::uint16_t a,
                            TModbusTagReading reading) {
    // Reads one value at address a, which need not be the tag's own address. Full reading also
    // applies the bit range and the Unix time; otherwise the value is returned as the registers
    // hold it.
    const TModbusSpaceType s = tag.FSpaceType;
    const TModbusFormat f = tag.FDataFormat;
    const bool full = reading == TModbusTagReading::Full;
    switch (tag.GetVarType()) {
        case varSmallint:
            return TVariant(image.ShortFromSpace(a, s, f));
        case varWord: {
            const std::uint16_t v = image.WordFromSpace(a, s, f);
            if (!full || !tag.FEnableBits) return TVariant(v);
            // Cuts a bit range out of the word by shifting it to the top and back down. For bits
            // 12..14 of 0x5F86, a shift left by 1 gives 0xBF0C, and a shift right by 15 - 14 + 12
            // = 13 gives 5. Bit numbers above 15 count as 15.
            const unsigned first = std::min<unsigned>(tag.FFirstBit, 15),
                           last = std::min<unsigned>(tag.FLastBit, 15);
            const std::uint16_t shifted = static_cast<std::uint16_t>(v << (15 - last));
            // A first bit above the last can ask for up to 30 places; the limit of 16 turns that
            // into 0.
            return TVariant(static_cast<std::uint16_t>(shifted >> std::min(15u - last + first, 16u)));
        }
        case varInteger:
            return TVariant(image.IntFromSpace(a, s, f));
        case varLongWord:
            return TVariant(image.DWordFromSpace(a, s, f));
        case varInt64:
            return TVariant(image.Int64FromSpace(a, s, f));
        case varUInt64:
            return TVariant(image.UInt64FromSpace(a, s, f));
        case varSingle:
            return TVariant(image.FloatFromSpace(a, s, f));
        case varDouble:
            return TVariant(image.DoubleFromSpace(a, s, f));
        case varDate:
            // For example, 946684800 seconds are 10957 days, to which the day number of 1 January
            // 1970 is added.
            if (full && tag.FUnixTime)
                // Seconds as they stand, without a time zone.
                return TVariant(TDateTime(image.DWordFromSpace(a, s, f) / 86400.0 + UnixDateDelta));
            return TVariant(TDateTime(image.DoubleFromSpace(a, s, f)));
        case varBoolean:
            return TVariant(image.BitFromSpace(a, tag.FBitAddr, f, s));
        case varOleStr:
            // A negative register count is treated as 0 and so cannot turn into a huge unsigned
            // length.
            return TVariant(image.StringFromSpace(
                a, static_cast<std::uint32_t>(std::max(tag.GetRegsCount(), 0)), tag.FStringType, f, s));
        default:
            return TVariant(image.WordFromSpace(a, s, f));
    }
}

// Fills the tags of one block from the image, or all tags of the device if block is null, and then
// shows the connection state. It sends nothing itself, so the image has to be up to date before
// the call.
void TModbusDevice::UpdateTags(TBlock* block) {
    const TTagsList& list = block ? block->GetTags() : FTags;
    // The values of one answer were read together: they share its time, read once.
    const TDateTime stamp = TDateTime::Now();
    for (std::size_t i = 0; i < list.GetCount(); ++i) {
        auto* tag = ExactOrDynamicCast<TModbusRegister>(list.GetItem(static_cast<long>(i)));
        if (!tag) continue;
        try {
            // A boolean occupies a single item whatever register count the tag holds, so the
            // quality of its neighbours plays no part.
            const std::uint32_t items = tag->GetVarType() == varBoolean
                                            ? 1
                                            : static_cast<std::uint32_t>(std::max(tag->GetRegsCount(), 0));
            const std::uint16_t quality = FModbusSpace->QualityFromSpace(tag->FAddr, items, tag->FSpaceType);
            const TVariant value = ReadModbusTagValue(*FModbusSpace, *tag);
            tag->TakeAnswer(value, quality, stamp, block && block->FTemporary);
            continue;
        } catch (const std::exception& e) {
            tag->SetLogString(ModbusDeviceTexts::TagErrorStart + GetFullName() +
                              ModbusDeviceTexts::TagErrorMiddle + tag->GetName() +
                              ModbusDeviceTexts::TagErrorEnd + e.what());
            // A tag that cannot be read becomes uncertain and takes its fail value, while the loop
            // goes on with the others.
            tag->SetQuality(OPC_QUALITY_UNCERTAIN);
        }
        tag->SetFailValue();
        // The flag is only ever raised here; an ordinary poll does not take away the mark left by
        // a temporary one.
        if (block) tag->FPollFlag = tag->FPollFlag || block->FTemporary;
        tag->UpdateOnChange();
    }
    // Worked out before the blocks polled once are marked below, because clearing their flag would
    // bring them into the decision.
    const bool connected = IsConnected(block);
    // The tags of blocks polled once show a lost link; no block is polled once any more then, so
    // this goes one level deep.
    if (!connected)
        for (TBlock* b : MarkPolledOnceBlocksLost(true)) SetBlockRangeQuality(b, OPC_QUALITY_COMM_FAILURE);
    if (FConnectedTag) FConnectedTag->SetValue(TVariant(connected));
}

// Marks the blocks and returns them, so the caller can carry the lost quality on to their ranges
// and tags.
std::vector<TBlock*> TModbusDevice::MarkPolledOnceBlocksLost(bool clearPollTime) {
    std::vector<TBlock*> polled;
    for (TBlock* b : FReadBlocks)
        if (b->FPolledOnce) polled.push_back(b);
    for (TBlock* b : polled) {
        b->FQuality = OPC_QUALITY_COMM_FAILURE;
        if (clearPollTime) b->WriteLastPollTime(0);
        // IsConnected passes over blocks with this flag; once it is cleared they count again, and
        // a second call finds none to mark.
        b->FPolledOnce = false;
    }
    return polled;
}

// Changes the image and the blocks but no tags: the callers follow up with UpdateTags(nullptr) to
// make the new quality visible.
void TModbusDevice::SetAllReadBlocksQuality(std::uint16_t quality, bool clearPollTime) {
    FModbusSpace->SetQualityForAll(quality);
    for (TBlock* block : FReadBlocks) {
        block->FQuality = quality;
        if (clearPollTime) block->WriteLastPollTime(0);
        block->FPolledOnce = false;
    }
}

// Derives the connection state from block qualities. With FAllTagsBad on, one block that shows
// signs of life is enough to be connected; with it off, one block with a failed link is enough not
// to be.
bool TModbusDevice::IsConnected(TBlock* block) {
    // The top two bits are 00 for a bad OPC quality, and the mask 0xFC removes the limit bits, so
    // 24 to 27 all count as a failed communication. A bad quality for another reason still shows
    // that something answered.
    const auto badNotLink = [](std::uint16_t q) {
        const std::uint16_t sub = q & 0xFC;
        return (q & 0xC0) == 0 && sub != OPC_QUALITY_COMM_FAILURE && sub != OPC_QUALITY_NOT_CONNECTED;
    };
    const auto badLink = [](std::uint16_t q) {
        const std::uint16_t sub = q & 0xFC;
        return (q & 0xC0) == 0 && (sub == OPC_QUALITY_COMM_FAILURE || sub == OPC_QUALITY_NOT_CONNECTED);
    };
    // Without read blocks, the quality of the block at hand, such as a write, is the only evidence
    // there is.
    if (FReadBlocks.GetIsEmpty()) {
        if (block && (block->FQuality == OPC_QUALITY_GOOD || badNotLink(block->FQuality))) return true;
        return !FAllTagsBad;
    }
    for (TBlock* b : FReadBlocks) {
        // Such a block is not polled again, so its quality says nothing about the present state of
        // the line.
        if (b->FPolledOnce) continue;
        if (FAllTagsBad) {
            if (b->FQuality == OPC_QUALITY_GOOD || badNotLink(b->FQuality)) return true;
        } else if (badLink(b->FQuality)) {
            return false;
        }
    }
    // Reached when no block settled the matter. With FAllTagsBad on, none showed life and the
    // result is false; with it off, none showed a failed link and the result is true.
    return !FAllTagsBad;
}

// ---- channel states ----

bool TModbusDevice::ProcessChannelsDisconnectedState() {
    if (ChannelsConnected()) return true;
    TOPCWriteSectionGuard section;
    MarkChannelsLost(true);
    // The writers waiting learn that the line is down, before the rest is cleared.
    EndWriteTasks(TWriteOutcome::woChannelDown);
    ClearOnChannelsDisconnect();
    return false;
}

// FChannelWasConnected makes this act once per loss, so repeated steps on a dead line do not
// update every tag again.
void TModbusDevice::MarkChannelsLost(bool clearPollTime) {
    if (!FChannelWasConnected) return;
    SetAllReadBlocksQuality(OPC_QUALITY_NOT_CONNECTED, clearPollTime);
    UpdateTags(nullptr);
    FChannelWasConnected = false;
}

void TModbusDevice::ProcessEnableTag() {
    // Has to be read before SetValue below overwrites it, or the change from on to off could not
    // be seen.
    const bool wasOn = TagBool(FEnableTag);
    const TVariant written = FEnableTag->GetWriteValue();
    // Without a written value the tag keeps its own, which is still passed on through the update
    // event.
    const TVariant value = written.IsNull() ? FEnableTag->GetValue() : written;
    FEnableTag->SetValue(value);
    FEnableTag->UpdateEventProc(value);
    // Switching off is acted on once, when it happens.
    if (!wasOn || TagBool(FEnableTag)) return;
    MarkPollingOff();
}

// Image and blocks become uncertain before the tags are updated from them. Temporary blocks and
// waiting writes are removed as well, so they do not go out when polling is switched on again.
void TModbusDevice::MarkPollingOff() {
    SetAllReadBlocksQuality(OPC_QUALITY_UNCERTAIN, true);
    UpdateTags(nullptr);
    SetConnectionsState(0, false);
    SetConnectionsState(1, false);
    RemoveTemporaryBlocks();
    RemoveWriteTasks();
}

// Chooses the block used to probe the reserve channel: a permanent read block of low weight, the
// first of several equal ones. The result is null without a reserve channel or without a suitable
// block.
TBlock* TModbusDevice::GetCheckSecondChannelBlock() {
    TChannel* reserve = GetChannel(1);
    if (!reserve) return nullptr;
    TModbusBlock* best = nullptr;
    std::uint32_t bestWeight = 0, period = 0;
    for (TBlock* b : FReadBlocks) {
        auto* block = ExactOrDynamicCast<TModbusBlock>(b);
        if (!block || block->FTemporary || !IsModbusReadFunction(block->FCmd)) continue;
        const std::uint32_t weight = block->FCmd <= 2 ? block->FCount / 8u : block->FCount / 2u;
        if (!best || weight < bestWeight) {
            best = block;
            bestWeight = weight;
        }
        // Takes the longest period of all suitable blocks, not just that of the one chosen.
        period = std::max(period, block->GetPeriod(1));
    }
    // The interval never shrinks here, and it is at least the channel's timeout, so one probe can
    // time out before the next is due.
    if (best) FSecondChannelPeriod = std::max({FSecondChannelPeriod, period, reserve->GetTimeout()});
    return best;
}

// Proves only that the right unit answers on the reserve line; the data is neither checked for
// length nor stored.
bool TModbusDevice::ProcessCheckSecondChannelData(int index) {
    const auto* block = ExactOrDynamicCast<const TModbusBlock>(FCheckBlock);
    if (!block || !FCheckTask) return false;
    const std::span<const std::uint8_t> answer(FAnswer.data(), FCheckTask->GetRecBuff(FAnswer));
    const std::span<const std::uint8_t> packet =
        GetModbusProbePacket(answer, GetFraming(index), FMTPCId[index & 1], FIgnoreModbusTCPLength);
    if (packet.size() < 2) return false;
    // The mask drops the exception bit, so a refusal counts as a sign of life too: 0x83 & 0x7F is
    // 3.
    return packet[0] == GetUnitID() && (packet[1] & 0x7F) == block->FCmd;
}

// Has to run before devices of type dtModbus are created through the registered creators.
void RegisterModbusDevice() {
    RegisterDeviceCreator(dtModbus, [] { return std::make_unique<TModbusDevice>(); });
}

}  // namespace orvik
