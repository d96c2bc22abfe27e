/*
 * Publishes facts about the local computer, its drives and its network adapters as tag values.
 * Each parameter row gets a read block; PrepareReadTask reads the block on the spot and sends it
 * to the computer, drive or adapter path by its info type. Start creates the sources,
 * EnableReadData periodically refreshes the hardware and binds tags to drives and adapters, and
 * Stop releases them. Drives belong to one device, while the adapter list, the monitor and the
 * background refresh are shared by all devices of this kind, under two locks.
 */
#include "sources/SysInfoDeviceUnit.h"

#include <algorithm>
#include <future>
#include <mutex>
#include <utility>

#include <fmt/printf.h>

#include "core/Config.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/Exceptions.h"
#include "foundation/OPCQuality.h"
#include "foundation/XmlUnit.h"
#include "platform/Threads.h"

namespace orvik {

namespace {

constexpr const char* RefreshThreadName = "AdapterRefresh";

// What all devices of this kind share. The background refresh changes the adapter list and the
// adapters' statistics on a thread of its own; the device steps look adapters up under the list lock and
// hold them through shared pointers, so an adapter that leaves the list stays valid for a tag still
// bound to it. Only the statistics of a listed adapter change after it is listed, and those are
// atomics.
struct TShared {
    std::mutex ListLock;  // Adapters, Monitor, Loaded, Root
    TNetworkAdapterList Adapters;
    // Made by the first Start that finds none and dropped by Stop. The refresh copies this pointer
    // under the lock, so a monitor in use outlives the reset here.
    std::shared_ptr<TNetworkPerfMonitor> Monitor;
    // Set once the list has been filled by LoadSharedAdapters, so later constructors do not
    // enumerate the adapters again. It says nothing about the list being non-empty: Start clears
    // the list and leaves this set.
    bool Loaded = false;
    std::string Root = "/";
    // The running refresh: at most one. Its lock is never held by the refresh itself, so Stop may
    // wait for it while holding the lock.
    std::mutex RefreshLock;
    // Doubles as the state of the refresh: valid from the launch until a device takes or discards
    // the result, and no new refresh starts while it is valid.
    std::future<bool> Refresh;
    std::thread RefreshThread;  // joined once its result is taken

    // Destroying a std::thread that is still joinable ends the process, and the thread works on
    // the members above, so it must finish before they are destroyed.
    ~TShared() {
        if (RefreshThread.joinable()) RefreshThread.join();
    }
};

// A function-local static is built on first use and its construction is thread-safe, so devices
// need no set-up call and do not depend on the order of static initialisation.
TShared& Shared() {
    static TShared shared;
    return shared;
}

// Returns a copy, so callers can go on to read the file system without holding the list lock.
std::string SharedRoot() {
    TShared& s = Shared();
    std::lock_guard guard(s.ListLock);
    return s.Root;
}

// Enumerates the adapters without the lock and takes it just to swap the result in. The mutex is
// not recursive and SharedRoot locks it too, so a caller must not hold ListLock here.
void LoadSharedAdapters() {
    TShared& s = Shared();
    const std::string root = SharedRoot();
    TNetworkAdapterList adapters = TNetworkPerfMonitor::GetNetworkAdapters(root);
    std::lock_guard guard(s.ListLock);
    s.Adapters = std::move(adapters);
    s.Loaded = true;
}

// The background refresh: the adapters reported now, reconciled with the shared list by name, then
// the counters collected. False when none is reported (the list is left as it was).
bool RefreshAdapters() {
    TShared& s = Shared();
    TNetworkAdapterList fresh = TNetworkPerfMonitor::GetNetworkAdapters(SharedRoot());
    if (fresh.empty()) return false;
    TNetworkAdapterList list;
    std::shared_ptr<TNetworkPerfMonitor> monitor;
    bool changed = false;
    {
        std::lock_guard guard(s.ListLock);
        const auto named = [](const TNetworkAdapterList& in, const std::string& name) {
            return std::any_of(in.begin(), in.end(),
                               [&](const auto& a) { return a->GetAdapterName() == name; });
        };
        const auto gone = std::remove_if(s.Adapters.begin(), s.Adapters.end(),
                                         [&](const auto& a) { return !named(fresh, a->GetAdapterName()); });
        // Compared before the erase, which invalidates the iterator.
        changed = gone != s.Adapters.end();
        s.Adapters.erase(gone, s.Adapters.end());
        for (auto& a : fresh) {
            // Searches the list as it grows, so a name reported twice in one pass is also added
            // just once.
            if (named(s.Adapters, a->GetAdapterName())) continue;  // the listed one stays
            s.Adapters.push_back(std::move(a));
            changed = true;
        }
        // A copy of the shared pointers lets the collection below run without ListLock, so read
        // steps looking up an adapter do not wait for it.
        list = s.Adapters;
        monitor = s.Monitor;
    }
    // One refresh at a time: the monitor and the adapters' last samples are this thread's alone.
    if (monitor) {
        // The monitor is set up again when an adapter came or went; otherwise it goes on with the
        // adapters it already has. Start empties the shared list so that the next successful
        // refresh takes this branch.
        if (changed) monitor->Initialize(list);
        monitor->Collect(list);
    }
    // True means that adapters were reported, not that the list changed; UpdateNetAdaptersList
    // finds out for itself which tags are affected.
    return true;
}

// Null for a null parameter as well as for one of another class, so callers need one check for
// both.
const TSysInfoParam* SysInfoParamOf(const DeviceWithParams::TParam* param) {
    return dynamic_cast<const TSysInfoParam*>(param);
}

// Decides which values InUnit may divide. Types not listed, such as texts and Booleans, pass
// through unconverted.
bool IsIntegerCode(TVarType type) {
    switch (type) {
        case varSmallint:
        case varInteger:
        case varShortInt:
        case varByte:
        case varWord:
        case varLongWord:
        case varInt64:
        case varUInt64:
            return true;
        default:
            return false;
    }
}

// The value in the tag's unit; texts and Booleans as they are.
TVariant InUnit(const TVariant& value, TSysInfoValueUnit unit) {
    if (value.IsNull() || unit < vuKByte || !IsIntegerCode(value.Type())) return value;
    return TVariant(static_cast<std::int64_t>(ConvertByUnit(value.AsUInt64(), unit)));
}

// Tags carry these counters and sizes as signed 64-bit integers; values up to 2^63 - 1 keep their
// meaning.
TVariant Int64(std::uint64_t value) {
    return TVariant(static_cast<std::int64_t>(value));
}

// An identifier that is not a drive parameter gives Null, which ProcessBoundTags publishes with
// uncertain quality.
TVariant DriveValue(const TDiskInfo& disk, TSysInfoParamType id) {
    switch (id) {
        case siptVolumeLabel:
            return TVariant(disk.GetVolumeLabel());
        case siptFileSystem:
            return TVariant(disk.GetFileSystem());
        case siptDriveType:
            return TVariant(disk.GetDriveType());
        case siptTotalSpace:
            return Int64(disk.GetTotalSpace());
        case siptFreeSpace:
            return Int64(disk.GetFreeSpace());
        case siptFreeSpacePerc:
            // A total of 0 also stands for a size that could not be read. The exception is caught
            // per tag in ProcessBoundTags, so this tag turns bad and the others in the block are
            // still read.
            if (disk.GetTotalSpace() == 0) throw Exception(sysinfodevice::SDivisionByZero);
            // Whole percent, rounded down: 25 free of 200 gives 2500 / 200 = 12.
            return TVariant(static_cast<std::uint8_t>(disk.GetFreeSpace() * 100 / disk.GetTotalSpace()));
        case siptSerialNumber:
            return Int64(disk.GetSerialNumber());
        default:
            return TVariant::Null();
    }
}

// May run while the refresh thread updates the same adapter: the rates are atomics and the other
// fields do not change once the adapter is listed. Two rates read one after the other may
// therefore come from different samples.
TVariant AdapterValue(const TNetworkAdapterInfo& a, TSysInfoParamType id) {
    switch (id) {
        case siptAdapter:
            return TVariant(a.GetAdapterName());
        case siptDescription:
            return TVariant(a.GetDescription());
        case siptProductName:
            return TVariant(a.GetProductName());
        case siptMacAddress:
            return TVariant(a.GetMacAddress());
        case siptManufacturer:
            return TVariant(a.GetManufacturer());
        case siptServiceName:
            return TVariant(a.GetServiceName());
        case siptSpeed:
            return Int64(a.GetSpeed());
        case siptMaxSpeed:
            return Int64(a.GetMaxSpeed());
        case siptPhysicalAdapter:
            return TVariant(a.GetPhysicalAdapter());
        case siptNetworkAddresses:
            return TVariant(a.GetNetworkAddresses());
        case siptAdapterBytesPerSecIn:
            return Int64(a.GetBytesPerSecIn());
        case siptAdapterBytesPerSecOut:
            return Int64(a.GetBytesPerSecOut());
        case siptAdapterPacketsPerSecIn:
            return Int64(a.GetPacketsPerSecIn());
        case siptAdapterPacketsPerSecOut:
            return Int64(a.GetPacketsPerSecOut());
        case siptAdapterErrorsPerSecIn:
            return Int64(a.GetErrorsPerSecIn());
        case siptAdapterErrorsPerSecOut:
            return Int64(a.GetErrorsPerSecOut());
        default:
            return TVariant::Null();
    }
}

// Value and quality are set together before the change is reported, so the update sees a matching
// pair.
void Publish(TTag* tag, const TVariant& value, std::uint16_t quality) {
    tag->SetVQT(value, quality, TDateTime());
    tag->UpdateOnChange();
}

// The report comes last, after both the bad quality and the fail value are in place.
void PublishFailure(TTag* tag) {
    tag->SetQuality(OPC_QUALITY_BAD);
    tag->SetFailValue();
    tag->UpdateOnChange();
}

}  // namespace

namespace sysinfodevice {

// Empties the list and clears Loaded, so the next device constructed enumerates under the new
// root. Returns the former root, which lets a caller put it back afterwards.
std::string SetSourcesRoot(std::string root) {
    TShared& s = Shared();
    std::lock_guard guard(s.ListLock);
    s.Adapters.clear();
    s.Loaded = false;
    return std::exchange(s.Root, std::move(root));
}

// The caller gets its own vector and can walk it without the lock, while the adapters in it remain
// the shared objects.
TNetworkAdapterList GetSharedAdapters() {
    TShared& s = Shared();
    std::lock_guard guard(s.ListLock);
    return s.Adapters;
}

}  // namespace sysinfodevice

// ---- the tag ----

TSysInfoType TSysInfoTag::GetInfoType() const {
    const TSysInfoParam* param = SysInfoParamOf(FParam);
    return param ? param->FInfoType : itNone;
}

void TSysInfoTag::BindParam(const DeviceWithParams::TParam* param, bool newTag) {
    TParamTag::BindParam(param, newTag);
    const TSysInfoParam* own = SysInfoParamOf(param);
    // A new tag still holds the default drive text, which normally names no adapter. It is then
    // given the first listed adapter, for example "C" becomes eth0. A tag that is not new keeps
    // its text even when that adapter is absent, so it can be bound once the adapter appears.
    if (!newTag || !own || own->FInfoType != itNetInfo || TSysInfoDevice::FindAdapter(FDiskChar)) return;
    const TNetworkAdapterList adapters = sysinfodevice::GetSharedAdapters();
    if (!adapters.empty()) FDiskChar = adapters.front()->GetAdapterName();
}

// Built once on the first call and shared by all tags, on top of the parent's table. One text
// field serves both kinds of tag: FDiskChar holds a mount point for a drive tag and an adapter
// name for a network tag.
const TSettingsTable<TTag>& TSysInfoTag::Settings() {
    using R = TSettingRows<TTag, TSysInfoTag>;
    static const R::TTable table =
        R::Table(&TParamTag::Settings(),
                 {
                     R::Text("drive", R::Field<&TSysInfoTag::FDiskChar>(), sysinfo::DefaultDrive),
                     R::Int("unit", R::Field<&TSysInfoTag::FValueUnit>(), vuNone).Range(vuNone, vuGByte),
                 });
    return table;
}

std::unique_ptr<TTag> TSysInfoTag::CloneSelf() const {
    return CloneTag(*this);
}

void TSysInfoTag::LoadSettings(const TXmlNode& node) {
    TParamTag::LoadSettings(node);
    Settings().Load(this, node);
}

void TSysInfoTag::SaveSettings(INode& node) {
    TParamTag::SaveSettings(node);
    Settings().Save(this, node);
}

// ---- the device ----

TSysInfoDevice::TSysInfoDevice() {
    FDeviceType = dtSysInfo;
    bool loaded = false;
    {
        TShared& s = Shared();
        std::lock_guard guard(s.ListLock);
        loaded = s.Loaded;
    }
    // Called after the guard's scope has ended, because LoadSharedAdapters takes the same lock.
    // The adapters are needed this early since BindParam picks from them before the device is
    // started.
    if (!loaded) LoadSharedAdapters();
}

TSysInfoDevice::~TSysInfoDevice() = default;

std::unique_ptr<TDevice> TSysInfoDevice::CloneSelf() const {
    return CloneDevice(*this);
}

void TSysInfoDevice::SpecificInit() {
    TParamsDevice::SpecificInit();
    FPermissions = ENABLE_EDIT_DEVICE | ENABLE_ADD_TAGSGROUP | CHANGE_TAGS_GROUP_SETTINGS;
    // The source object exists between Start and Stop; ProcessTags and UpdateDrivesList take a
    // null here to mean that the device is not running.
    FSysInfo.reset();
}

TSysInfoParam* TSysInfoDevice::CreateParam(const sysinfodevice::TParamRow& row) {
    auto param = std::make_unique<TSysInfoParam>(row.Name, row.Group, row.Description, true, row.Type, row.Id,
                                                 row.Once);
    param->FInfoType = row.InfoType;
    param->FValueUnit = row.Unit;
    auto block = std::make_unique<TSysInfoBlock>();
    block->SetName(row.Name);
    // The raw pointer is taken before the block moves into FReadBlocks, which owns it; moving the
    // unique pointer does not change the block's address. The parameter must not use it after
    // FReadBlocks is cleared.
    param->FReadBlock = block.get();
    FReadBlocks.Add(std::move(block));
    return static_cast<TSysInfoParam*>(AddParam(std::move(param)));
}

void TSysInfoDevice::GenerateParams() {
    TParamsDevice::GenerateParams();
    FReadBlocks.Clear();
    // One block for each row keeps different parameters apart, which PrepareReadTask relies on
    // when it takes the parameter from a block's first tag.
    for (const auto& row : sysinfodevice::ParamRows) CreateParam(row);
}

void TSysInfoDevice::MakeSystemTags() {
    const auto full = TTagAccessType::atFull, read = TTagAccessType::atRead;
    FPollTag = CreateSystemTag("Poll", DeviceTexts::PollTagDesc, nullptr, nullptr, full, TVariant(false),
                               varBoolean);
    FDescTag = CreateSystemTag("Description", DeviceTexts::DescriptionTagDesc, nullptr, nullptr, read,
                               TVariant(FDescription), varOleStr);
    FConnectedTag = CreateSystemTag("Connected", DeviceTexts::ConnectedTagDesc, nullptr, nullptr, read,
                                    TVariant(false), varBoolean);
}

void TSysInfoDevice::InitSystemTagsState() {
    TParamsDevice::InitSystemTagsState();
    // There is no remote side to connect to, so the tag that was created as false is simply set to
    // true.
    if (FConnectedTag) FConnectedTag->SetValue(TVariant(true));
}

// The result shares ownership, so the adapter stays usable after a refresh removes it from the
// list. Names must match exactly; null when there is no such adapter.
std::shared_ptr<TNetworkAdapterInfo> TSysInfoDevice::FindAdapter(const std::string& name) {
    TShared& s = Shared();
    std::lock_guard guard(s.ListLock);
    for (const auto& a : s.Adapters)
        if (a->GetAdapterName() == name) return a;
    return nullptr;
}

void TSysInfoDevice::Start(bool manual) {
    TParamsDevice::Start(manual);
    const std::string root = SharedRoot();
    FSysInfo = std::make_unique<TSysInfo>(root);
    // The meter is kept over Stop and Start, unlike FSysInfo, so the first load read after a
    // restart covers the time since the last reading before it.
    if (!FPrevSystemTimes) FPrevSystemTimes.emplace(root);
    {
        TShared& s = Shared();
        std::lock_guard guard(s.ListLock);
        // The first refresh adds every adapter again and sets up their counters.
        s.Adapters.clear();
        if (!s.Monitor) s.Monitor = std::make_shared<TNetworkPerfMonitor>(root);
    }
    // Bindings from an earlier run are dropped; until the update steps bind them again, drive and
    // network tags are published as not connected.
    for (std::size_t i = 0; i < FTags.GetCount(); ++i)
        if (auto* tag = dynamic_cast<TSysInfoTag*>(FTags.GetItem(static_cast<long>(i)))) {
            tag->FDiskInfo = nullptr;
            tag->FNetworkAdapter.reset();
        }
}

// The order matters: the tags let go of the drive entries before FSysInfo is destroyed, and the
// running refresh is finished before the shared list and monitor are cleared, so it cannot fill
// the list again afterwards.
void TSysInfoDevice::Stop() {
    TParamsDevice::Stop();
    for (std::size_t i = 0; i < FTags.GetCount(); ++i)
        if (auto* tag = dynamic_cast<TSysInfoTag*>(FTags.GetItem(static_cast<long>(i))))
            tag->FDiskInfo = nullptr;  // the drive list goes with FSysInfo
    FSysInfo.reset();
    TShared& s = Shared();
    {
        std::lock_guard guard(s.RefreshLock);
        if (s.Refresh.valid()) {
            // Uses wait and not get, so an exception from the refresh is discarded with the
            // result. ListLock must not be held here, because the refresh needs it to finish.
            s.Refresh.wait();
            s.Refresh = {};
            if (s.RefreshThread.joinable()) s.RefreshThread.join();
        }
    }
    {
        std::lock_guard guard(s.ListLock);
        s.Adapters.clear();
        s.Monitor.reset();
    }
    // Fills the list again for the editor side, where BindParam and FindAdapter still look up
    // names while nothing is running. Called outside the block above, as it locks ListLock itself.
    LoadSharedAdapters();
}

// Reading is always allowed; the call serves as the regular moment to look after the hardware
// lists.
bool TSysInfoDevice::EnableReadData() {
    UpdateHardwareList();
    return true;
}

// Does its work at most once per HardwareRefreshPeriod; a last time of 0 means not done yet, so
// the first call goes through. Drives are refreshed right here, adapters in the background: one
// pass starts a refresh and a later pass takes its result, so network tags are bound no earlier
// than the second pass.
void TSysInfoDevice::UpdateHardwareList() {
    const std::int64_t now = NowAsSignedInt64();
    if (FLastPollTime != 0 && now - FLastPollTime < sysinfodevice::HardwareRefreshPeriod) return;
    UpdateDrivesList();
    TShared& s = Shared();
    bool rebind = false;
    {
        std::lock_guard guard(s.RefreshLock);
        // A zero wait just asks whether the result is there, so a slow refresh does not hold up
        // polling. If it is still running, nothing is taken and no second one is started.
        if (s.Refresh.valid() && s.Refresh.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            try {
                rebind = s.Refresh.get();
            } catch (const std::exception&) {
                rebind = false;  // a failed refresh is dropped without rebinding
            }
            s.Refresh = {};
            // The result is ready, so the thread is about to end and the join is short. It has to
            // come before the assignment below, since assigning to a joinable std::thread ends the
            // process.
            if (s.RefreshThread.joinable()) s.RefreshThread.join();
        }
        if (!s.Refresh.valid()) {
            std::packaged_task<bool()> refresh(RefreshAdapters);
            // The future must be fetched before the task is moved into the thread.
            s.Refresh = refresh.get_future();
            s.RefreshThread = platform::StartThread(RefreshThreadName, std::move(refresh));
        }
    }
    // Outside RefreshLock, as the binding needs just ListLock, taken inside FindAdapter.
    if (rebind) UpdateNetAdaptersList();
    FLastPollTime = now;
}

void TSysInfoDevice::UpdateDrivesList() {
    if (!FSysInfo) return;
    // The tags hold raw pointers into the drive list, which this call may replace, so the loop
    // below must look up each drive tag again before any is read.
    FSysInfo->RefreshAll();
    const TDiskList& disks = FSysInfo->GetDiskList();
    for (std::size_t i = 0; i < FTags.GetCount(); ++i) {
        auto* tag = dynamic_cast<TSysInfoTag*>(FTags.GetItem(static_cast<long>(i)));
        if (!tag || tag->GetInfoType() != itDiskInfo) continue;
        // The old pointer is compared with null and not followed, because its entry may be gone by
        // now.
        const bool had = tag->FDiskInfo != nullptr;
        tag->FDiskInfo = disks.FindByDriveLetter(tag->FDiskChar);
        // When a drive appears or disappears, the polled mark set by PrepareReadTask is cleared,
        // so that a parameter read once is read again for the new state.
        if (had != (tag->FDiskInfo != nullptr) && tag->FParam->FReadBlock)
            tag->FParam->FReadBlock->FPolledOnce = false;
    }
}

void TSysInfoDevice::UpdateNetAdaptersList() {
    for (std::size_t i = 0; i < FTags.GetCount(); ++i) {
        auto* tag = dynamic_cast<TSysInfoTag*>(FTags.GetItem(static_cast<long>(i)));
        if (!tag || tag->GetInfoType() != itNetInfo) continue;
        std::shared_ptr<TNetworkAdapterInfo> adapter = FindAdapter(tag->FDiskChar);
        // Compares objects, not names: an adapter that left and came back is a new object under
        // the same name, and its read-once parameters are read again.
        if (adapter != tag->FNetworkAdapter && tag->FParam->FReadBlock)
            tag->FParam->FReadBlock->FPolledOnce = false;
        tag->FNetworkAdapter = std::move(adapter);
    }
}

void TSysInfoDevice::PrepareReadTask(TChannelTask*, TBlock* block, int, int) {
    // Counted before the early returns, so empty blocks advance the index too.
    ++FBlockIndex;
    if (!block || block->GetTags().GetIsEmpty()) return;
    const auto* tag = dynamic_cast<const TSysInfoTag*>(block->GetTags().GetItem(0));
    const TSysInfoParam* param = tag ? SysInfoParamOf(tag->FParam) : nullptr;
    if (!param) return;
    switch (param->FInfoType) {
        case itDiskInfo:
            ProcessDrivesTags(block, *param);
            break;
        case itNetInfo:
            ProcessNetTags(block, *param);
            break;
        default:
            ProcessTags(block, *param);
            break;
    }
    // Marks a read-once block as done, also when its read failed; other blocks stay unmarked. The
    // mark is cleared again when a drive or adapter binding changes.
    block->FPolledOnce = block->FPollOnce;
}

void TSysInfoDevice::ReadFailed(const std::exception& e, const TSysInfoParam& param) {
    MessageString(fmt::sprintf(sysinfodevice::SReadParamError, e.what(), param.FName));
}

// Needs FSysInfo and FPrevSystemTimes, both set by Start; ProcessTags checks for the running state
// before calling. An identifier without a case gives Null and so uncertain quality.
TVariant TSysInfoDevice::ComputerValue(TSysInfoParamType id) {
    const TSysInfo& si = *FSysInfo;
    switch (id) {
        case siptCPUName:
            return TVariant(si.GetCPUName());
        case siptCPUVendor:
            return TVariant(si.GetCPUVendor());
        case siptCPUIdentifier:
            return TVariant(si.GetCPUIdentifier());
        case siptCPUSpeed:
            return TVariant(static_cast<std::uint32_t>(si.GetCPUSpeed()));
        case siptCPUCount:
            return TVariant(static_cast<std::uint32_t>(si.GetCPUCount()));
        case siptCPUArchitecture:
            return TVariant(si.GetCPUArchitecture());
        case siptCPULoad:
            // This reading has a side effect: it becomes the base for the next one. If 400 ticks
            // have passed since the last call and 300 were idle, the result is 25.
            return TVariant(FPrevSystemTimes->Read());
        case siptTotalMemory:
            return Int64(si.GetTotalMemory());
        case siptAvailableMemory:
            return Int64(si.GetAvailableMemory());
        case siptMemoryLoad:
            return TVariant(static_cast<std::int64_t>(si.GetMemoryLoad()));
        case siptPageFileTotal:
            return Int64(si.GetPageFileTotal());
        case siptPageFileFree:
            return Int64(si.GetPageFileFree());
        case siptMainboardManufacturer:
            return TVariant(si.GetMainboardManufacturer());
        case siptMainboardProduct:
            return TVariant(si.GetMainboardProduct());
        case siptBIOSVendor:
            return TVariant(si.GetBIOSVendor());
        case siptBIOSVersion:
            return TVariant(si.GetBIOSVersion());
        case siptBIOSDate:
            return TVariant(si.GetBIOSDate());
        case siptWindowsDirectory:
            return TVariant(si.GetWindowsDirectory());
        case siptSystemDirectory:
            return TVariant(si.GetSystemDirectory());
        case siptTempDirectory:
            return TVariant(si.GetTempDirectory());
        case siptProgramFilesDirectory:
            return TVariant(si.GetProgramFilesDirectory());
        case siptProgramFilesX86Directory:
            return TVariant(si.GetProgramFilesX86Directory());
        case siptCommonFilesDirectory:
            return TVariant(si.GetCommonFilesDirectory());
        case siptDesktopDirectory:
            return TVariant(si.GetDesktopDirectory());
        case siptMusicDirectory:
            return TVariant(si.GetMusicDirectory());
        case siptPicturesDirectory:
            return TVariant(si.GetPicturesDirectory());
        case siptVideosDirectory:
            return TVariant(si.GetVideosDirectory());
        case siptDownloadsDirectory:
            return TVariant(si.GetDownloadsDirectory());
        case siptStartMenuDirectory:
            return TVariant(si.GetStartMenuDirectory());
        case siptStartupDirectory:
            return TVariant(si.GetStartupDirectory());
        case siptAppDataDirectory:
            return TVariant(si.GetAppDataDirectory());
        case siptLocalAppDataDirectory:
            return TVariant(si.GetLocalAppDataDirectory());
        case siptCommonAppDataDirectory:
            return TVariant(si.GetCommonAppDataDirectory());
        case siptUserName:
            return TVariant(si.GetUserName());
        case siptUserDirectory:
            return TVariant(si.GetUserDirectory());
        case siptComputerName:
            return TVariant(si.GetComputerName());
        case siptUserDomain:
            return TVariant(si.GetUserDomain());
        case siptWindowsVersion:
            return TVariant(si.GetWindowsVersion());
        case siptWindowsBuild:
            return TVariant(si.GetWindowsBuild());
        case siptWindowsProductName:
            return TVariant(si.GetWindowsProductName());
        case siptWindowsEditionID:
            return TVariant(si.GetEditionID());
        case siptWindowsDisplayVersion:
            return TVariant(si.GetDisplayVersion());
        case siptSystemUptime:
            // Milliseconds to whole seconds: 93500 gives 93.
            return Int64(si.GetSystemUptime() / 1000);
        default:
            return TVariant::Null();
    }
}

void TSysInfoDevice::ProcessTags(TBlock* block, const TSysInfoParam& param) {
    const TTagsList& tags = block->GetTags();
    if (!FSysInfo) return;  // read only while running
    try {
        // Read once for the whole block, so all its tags show the same sample. Reading the
        // processor load per tag would leave the second tag with almost no interval to measure.
        const TVariant value = ComputerValue(static_cast<TSysInfoParamType>(param.FIndex));
        const std::uint16_t quality = value.IsNull() ? OPC_QUALITY_UNCERTAIN : OPC_QUALITY_GOOD;
        // Each tag in its own unit: two tags of one parameter may ask for KB and MB.
        for (std::size_t i = 0; i < tags.GetCount(); ++i) {
            TTag* tag = tags.GetItem(static_cast<long>(i));
            const auto* own = dynamic_cast<const TSysInfoTag*>(tag);
            Publish(tag, InUnit(value, own ? own->FValueUnit : vuNone), quality);
        }
    } catch (const std::exception& e) {
        ReadFailed(e, param);
        for (std::size_t i = 0; i < tags.GetCount(); ++i) PublishFailure(tags.GetItem(static_cast<long>(i)));
    }
}

// Shared loop for tags that each have their own drive or adapter. The callback returns no value
// when the tag is unbound, published as Null and not connected; a Null value means the parameter
// is unknown and gives uncertain quality; anything else is good.
void TSysInfoDevice::ProcessBoundTags(
    TBlock* block, const TSysInfoParam& param,
    const std::function<std::optional<TVariant>(const TSysInfoTag&)>& read) {
    const TTagsList& tags = block->GetTags();
    for (std::size_t i = 0; i < tags.GetCount(); ++i) {
        auto* tag = dynamic_cast<TSysInfoTag*>(tags.GetItem(static_cast<long>(i)));
        if (!tag) continue;
        // The try is inside the loop, so one failing tag is reported and the rest are still read.
        try {
            const std::optional<TVariant> value = read(*tag);
            if (!value) {
                Publish(tag, TVariant::Null(), OPC_QUALITY_NOT_CONNECTED);
                continue;
            }
            Publish(tag, InUnit(*value, tag->FValueUnit),
                    value->IsNull() ? OPC_QUALITY_UNCERTAIN : OPC_QUALITY_GOOD);
        } catch (const std::exception& e) {
            ReadFailed(e, param);
            PublishFailure(tag);
        }
    }
}

void TSysInfoDevice::ProcessDrivesTags(TBlock* block, const TSysInfoParam& param) {
    const auto id = static_cast<TSysInfoParamType>(param.FIndex);
    ProcessBoundTags(block, param, [&](const TSysInfoTag& tag) -> std::optional<TVariant> {
        // Unbound until UpdateDrivesList finds a file system at the tag's mount point, and again
        // after that file system is unmounted.
        if (!tag.FDiskInfo) return std::nullopt;
        return DriveValue(*tag.FDiskInfo, id);
    });
}

void TSysInfoDevice::ProcessNetTags(TBlock* block, const TSysInfoParam& param) {
    const auto id = static_cast<TSysInfoParamType>(param.FIndex);
    ProcessBoundTags(block, param, [&](const TSysInfoTag& tag) -> std::optional<TVariant> {
        // The tag shares ownership of its adapter, so it can be read without ListLock even if a
        // refresh has just removed it from the list.
        if (!tag.FNetworkAdapter) return std::nullopt;
        return AdapterValue(*tag.FNetworkAdapter, id);
    });
}

// Registers just the factory; the adapters are first enumerated when a device is constructed.
void RegisterSysInfoDevice() {
    RegisterDeviceCreator(dtSysInfo, [] { return std::make_unique<TSysInfoDevice>(); });
}

}  // namespace orvik
