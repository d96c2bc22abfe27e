/*
 * Watches one systemd service and starts, stops or restarts it when a command tag is written.
 * ProcessQueue drives it: a step takes at most one command or, when none is written, queries the
 * unit once the period has passed and puts the answer in the tags. Each command runs on its own
 * thread, and tickets make the commands run one at a time in the order taken. Commands and queries
 * share FCriticalSection, so a query is put off while a command works. FStopping must be set
 * before the threads are joined, or the join could last as long as a command's waits.
 */
#include "sources/AppDevices.h"

#include <fmt/printf.h>

#include <algorithm>
#include <limits>
#include <thread>

#include "core/Config.h"
#include "core/DeviceTagsCommon.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/Exceptions.h"
#include "foundation/Logs.h"
#include "foundation/OPCQuality.h"
#include "foundation/ScopeGuard.h"
#include "foundation/XmlUnit.h"
#include "platform/Systemd.h"

namespace orvik {

namespace {

constexpr std::size_t MaxUnitName = 255;
constexpr const char* ServiceSuffix = ".service";
// The other unit types: such a name is not a service.
constexpr const char* OtherSuffixes[] = {".socket", ".target", ".device", ".mount", ".automount",
                                         ".swap",   ".timer",  ".path",   ".slice", ".scope"};
// The states of a failed opening and of a failed query.

bool EndsWith(const std::string& text, const std::string& suffix) {
    // The length test comes first because the subtraction below it is unsigned and would wrap for
    // a text shorter than the suffix.
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A command tag's written Boolean; false when none was written or it does not convert.
bool WriteBool(const TTag* tag) {
    if (!tag) return false;
    try {
        return WriteValueOr(tag, TVariant(false)).AsBool();
    } catch (const std::exception&) {
        return false;
    }
}

// The device's message line ends with its own period.
std::string WithoutFinalPeriod(std::string text) {
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

}  // namespace

// Builds the unit name sent to systemd from the configured one: "web" and "web.service" both give
// "web.service", while "web.timer" is refused as another unit type. A space or a slash is refused
// too. Callers must use unit only after true, since the last check can fail when it is already
// written.
bool ServiceUnitName(const std::string& configured, std::string& unit) {
    if (configured.empty()) return false;
    for (const char c : configured) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                             c == ':' || c == '_' || c == '.' || c == '-' || c == '@' || c == '\\';
        if (!allowed || c == '\\') return false;
    }
    for (const char* suffix : OtherSuffixes)
        if (EndsWith(configured, suffix)) return false;
    unit = EndsWith(configured, ServiceSuffix) ? configured : configured + ServiceSuffix;
    // The length limit counts the suffix, which has 8 characters: a bare name of 247 characters
    // just fits at 255, one of 248 does not. A name that is nothing but the suffix is refused.
    if (unit == ServiceSuffix || unit.size() > MaxUnitName) return false;
    return true;
}

// A reloading service is still up, so a start finds nothing to do and a stop goes ahead.
// "inactive" and "failed" count as not running.
bool ServiceRunning(const std::string& activeState) {
    return activeState == "active" || activeState == "reloading";
}

// The two states on the way to another one; WaitPending waits until the unit has left them.
bool ServicePending(const std::string& activeState) {
    return activeState == "activating" || activeState == "deactivating";
}

// ---- set-up and settings ----

TServiceDevice::~TServiceDevice() {
    FStopping = true;
    ReapCommands(true);
    // A command started after the last reap still holds the section until it ends.
    auto guard = EnterLinkCriticalSection(FCriticalSection);
}

void TServiceDevice::SpecificInit() {
    FDeviceType = dtService;
    FPeriod = DefaultPeriod;
    auto group = std::make_unique<TGroup>(true);
    group->SetName(ServiceDeviceTexts::GroupName);
    TGroup* raw = group.get();
    FGroups->Add(std::move(group));
    CreateServiceTags(raw);
}

void TServiceDevice::CreateServiceTags(TGroup* group) {
    namespace N = ServiceDeviceTags;
    // Makes one tag, gives it false or an empty text by its type, and returns the raw pointer for
    // the member field after handing the tag to AddTag. Old and current quality start equal.
    const auto make = [&](const char* name, TVarType type, TTagAccessType access, std::uint16_t quality,
                          const char* description) {
        std::unique_ptr<TTag> tag = CreateTag();
        tag->SetName(name);
        tag->SetVarType(type);
        tag->SetAccessType(access);
        tag->SetDescription(description);
        tag->InitValues(type == varBoolean ? TVariant(false) : TVariant(std::string()));
        tag->SetQuality(quality);
        tag->SetOldQuality(quality);
        tag->SetGroup(group);
        TTag* raw = tag.release();
        AddTag(raw);
        return raw;
    };
    const auto read = TTagAccessType::atRead, full = TTagAccessType::atFull;
    FServiceNameTag = make(N::Name, varOleStr, read, OPC_QUALITY_GOOD, ServiceDeviceTexts::NameDesc);
    // The state starts uncertain because nothing is known of the service until the first query
    // succeeds.
    FServiceStateTag = make(N::State, varBoolean, read, OPC_QUALITY_UNCERTAIN, ServiceDeviceTexts::StateDesc);
    FServiceRunTag = make(N::Run, varBoolean, full, OPC_QUALITY_GOOD, ServiceDeviceTexts::RunDesc);
    FServiceStopTag = make(N::Stop, varBoolean, full, OPC_QUALITY_GOOD, ServiceDeviceTexts::StopDesc);
    FServiceRestartTag =
        make(N::Restart, varBoolean, full, OPC_QUALITY_GOOD, ServiceDeviceTexts::RestartDesc);
    FErrorTag = make(N::Error, varOleStr, read, OPC_QUALITY_GOOD, ServiceDeviceTexts::ErrorDesc);
    FCmdErrorTag = make(N::CmdError, varOleStr, read, OPC_QUALITY_GOOD, ServiceDeviceTexts::CmdErrorDesc);
}

// Numbers the seven tags so that Assign can pair the source's with its own; any position past the
// last gives null.
TTag* TServiceDevice::GetServiceTag(std::size_t position) const {
    const TTag* tags[] = {FServiceNameTag,    FServiceStateTag, FServiceRunTag, FServiceStopTag,
                          FServiceRestartTag, FErrorTag,        FCmdErrorTag};
    return position < std::size(tags) ? const_cast<TTag*>(tags[position]) : nullptr;
}

void TServiceDevice::MakeSystemTags() {
    const auto full = TTagAccessType::atFull, read = TTagAccessType::atRead;
    FPollTag = CreateSystemTag("Poll", DeviceTexts::PollTagDesc, nullptr, nullptr, full, TVariant(false),
                               varBoolean);
    FDescTag = CreateSystemTag("Description", DeviceTexts::DescriptionTagDesc, nullptr, nullptr, read,
                               TVariant(FDescription), varOleStr);
    FConnectedTag = CreateSystemTag("Connected", DeviceTexts::ConnectedTagDesc, nullptr, nullptr, read,
                                    TVariant(false), varBoolean);
}

std::unique_ptr<TTag> TServiceDevice::CreateTag() {
    return std::make_unique<TSimpleTag>();
}

std::unique_ptr<TDevice> TServiceDevice::CloneSelf() const {
    return CloneDevice(*this);
}

void TServiceDevice::Assign(const TDevice& source) {
    TDevice::Assign(source);
    // The source's class holds this level when its table chain does.
    if (!source.GetSettingsTable().Includes(Settings())) return;
    const auto* s = static_cast<const TServiceDevice*>(&source);
    // The groups were copied with their tags gone: the seven come back in the first one.
    if (FGroups->GetCount() == 0) {
        auto group = std::make_unique<TGroup>(true);
        group->SetName(ServiceDeviceTexts::GroupName);
        FGroups->Add(std::move(group));
    }
    // The tags are made anew so that the member pointers refer to tags of this device, and only
    // then take over the source tags' contents.
    FTags.Clear();
    TGroup* group = FGroups->GetItem(0);
    CreateServiceTags(group);
    for (std::size_t i = 0; i < 7; ++i)
        if (const TTag* from = s->GetServiceTag(i)) {
            TTag* own = GetServiceTag(i);
            own->Assign(*from);
            // Set after Assign, so the tag ends up in this device's group whatever the copy
            // brought along.
            own->SetGroup(group);
        }
}

// The table is built once and chained to the base class's. Assign relies on that chain to tell
// whether a source is of this class before it casts.
const TSettingsTable<TDevice>& TServiceDevice::Settings() {
    using R = TSettingRows<TDevice, TServiceDevice>;
    static const R::TTable table =
        R::Table(&TDevice::Settings(),
                 {
                     R::Text(ServiceDeviceKeys::ServiceName, R::Field<&TServiceDevice::FServiceName>()),
                     R::Int(ServiceDeviceKeys::Period, R::Field<&TServiceDevice::FPeriod>(), DefaultPeriod)
                         .Clamped(0, std::numeric_limits<std::uint32_t>::max()),
                 });
    return table;
}

void TServiceDevice::SaveSettings(INode& writer) {
    TDevice::SaveSettings(writer);
    Settings().Save(this, writer);
    if (INodePtr tags = writer.AppendArray("tags"))
        for (std::size_t i = 0; i < FTags.GetCount(); ++i)
            if (INodePtr node = tags->AppendNode("tag"))
                FTags.GetItem(static_cast<long>(i))->SaveSettings(*node);
}

void TServiceDevice::LoadSettings(const TXmlNode& node) {
    TDevice::LoadSettings(node);
    Settings().Load(this, node);
    if (const TXmlNode tags = node.child("tags")) LoadTagsInOrder(FTags, tags);
}

// ---- run ----

void TServiceDevice::InitTags(bool manual) {
    TDevice::InitTags(manual);
    for (TTag* tag : {FServiceRunTag, FServiceStopTag, FServiceRestartTag}) tag->InitValues(TVariant(false));
}

// Clears FStopping first, since a command thread that finds it set ends without doing anything. A
// last poll time of 0 makes the first query due at once instead of after a period.
void TServiceDevice::Start(bool manual) {
    FStopping = false;
    FLastPollTime = 0;
    TDevice::Start(manual);
    FServiceNameTag->SetVQT(TVariant(FServiceName), OPC_QUALITY_GOOD, TDateTime(0));
    for (TTag* tag : {FServiceRunTag, FServiceStopTag, FServiceRestartTag})
        tag->SetVQT(TVariant(false), OPC_QUALITY_GOOD, TDateTime(0));
    for (TTag* tag : {FErrorTag, FCmdErrorTag})
        tag->SetVQT(TVariant(std::string()), OPC_QUALITY_GOOD, TDateTime(0));
}

void TServiceDevice::Stop() {
    // The flag goes up before the join, so a running command leaves its wait at the next tick and
    // the queued ones end as their turn comes. The threads use this device's tags and section, so
    // they are gone before the base class stops.
    FStopping = true;
    ReapCommands(true);
    TDevice::Stop();
}

// Joins and removes finished command threads, or with all every thread, waiting for each. Erasing
// returns the next position, so the iterator moves on only in the other branch.
void TServiceDevice::ReapCommands(bool all) {
    for (auto it = FThreads.begin(); it != FThreads.end();) {
        if (all || (*it)->GetFinished()) {
            (*it)->WaitFor();
            it = FThreads.erase(it);
        } else {
            ++it;
        }
    }
}

void TServiceDevice::StartService(std::uint8_t cmd) {
    std::uint64_t ticket = 0;
    {
        const std::lock_guard lock(FTurnLock);
        // The ticket is drawn here and not in the new thread, so the order is that of the calls
        // and not of how the threads happen to be scheduled.
        ticket = FNextTicket++;
    }
    auto thread = std::make_unique<TServiceThread>(*this, cmd, ticket);
    thread->Start();
    FThreads.push_back(std::move(thread));
}

void TServiceDevice::SetErrorForTagWriteOperation(TTag* tag, HRESULT result) {
    if (tag) {
        // The write value goes back to false, or the next ProcessQueue would read the same command
        // as written again.
        tag->SetWriteValue(TVariant(false));
        if (FWriteTags.IndexOfObject(tag) >= 0) FWriteTags.Remove(tag);
    }
    TDevice::SetErrorForTagWriteOperation(tag, result);
}

// One step of the device: reap finished threads, then serve one command or query the state. A
// command ends the step, so the query waits for a later one.
bool TServiceDevice::ProcessQueue() {
    ReapCommands(false);
    PrepareWriteBlocks();
    // The order of this list decides which command goes first when several are written: start,
    // stop, restart.
    const std::pair<TTag*, std::uint8_t> commands[] = {
        {FServiceRunTag, scStart}, {FServiceStopTag, scStop}, {FServiceRestartTag, scStart | scStop}};
    for (const auto& [tag, cmd] : commands) {
        if (!WriteBool(tag)) continue;
        // A command is taken only for a service found by the last query; otherwise it is refused
        // rather than reported as done.
        const bool connected = TagBool(FConnectedTag);
        if (connected) StartService(cmd);
        // Success here means that the command was accepted, not that it worked. Its thread reports
        // the outcome later through the CmdError tag.
        SetErrorForTagWriteOperation(tag, connected ? HR_S_OK : HR_E_FAIL);
        // Leaving before the Clear below keeps writes to the other command tags from being dropped
        // in this step.
        return false;
    }
    // Other written tags keep the failure every result starts with; a served command keeps its success.
    FWriteTags.Clear();
    ICritSection guard;
    // Only tried, because a command can hold the section for as long as its waits last and the
    // step must not block on it. The query then remains due.
    if (!TryEnterLinkCriticalSection(FCriticalSection, guard)) return false;
    // The last poll time of 0 set by Start, a poll request or a finished command makes this true
    // at once. A period of 0 queries at every step that serves no command.
    if (NowAsSignedInt64() - FLastPollTime.load() >= static_cast<std::int64_t>(FPeriod)) QueryState();
    return false;
}

// Goes through name, connection, unit and state in that order, and the first failure sets the
// quality and error text. The caller must hold FCriticalSection.
void TServiceDevice::QueryState() {
    std::string error, unit, path, state;
    std::uint16_t quality = OPC_QUALITY_GOOD;
    bool connected = false;
    platform::TSystemdManager manager;
    if (!ServiceUnitName(FServiceName, unit)) {
        quality = OPC_QUALITY_DEVICE_FAILURE;
        error = fmt::sprintf(ServiceDeviceTexts::InvalidName, FServiceName);
    } else if (!manager.Open(&error)) {
        quality = OPC_QUALITY_NOT_CONNECTED;
    } else if (!manager.LoadUnit(unit, &path, &error) ||
               !manager.GetUnitText(path, "LoadState", &state, &error)) {
        quality = OPC_QUALITY_DEVICE_FAILURE;
    } else if (state == "not-found") {
        // systemd can load a unit that does not exist and say so only in its load state. The
        // reason it gives becomes the error, or "not-found" itself if there is none.
        quality = OPC_QUALITY_DEVICE_FAILURE;
        if (!manager.GetLoadError(path, &error, &error) || error.empty()) error = state;
    } else {
        // The unit exists, so commands are accepted even if reading its active state fails on the
        // next line; only the state tag's quality suffers then.
        connected = true;
        if (!manager.GetUnitText(path, "ActiveState", &state, &error)) quality = OPC_QUALITY_SENSOR_FAILURE;
    }
    // Set after failures too, so a broken query is repeated once per period and not at every step.
    FLastPollTime = NowAsSignedInt64();
    if (quality == OPC_QUALITY_GOOD) {
        error.clear();
        FServiceStateTag->SetVQT(TVariant(ServiceRunning(state)), OPC_QUALITY_GOOD, TDateTime(0));
    } else {
        // Only the quality changes, so the tag keeps the last state that was read.
        FServiceStateTag->SetQuality(quality);
    }
    FConnectedTag->SetValue(TVariant(connected));
    FErrorTag->SetValue(TVariant(error));
    if (!error.empty()) MessageString(WithoutFinalPeriod(error));
    for (std::size_t i = 0; i < FTags.GetCount(); ++i) {
        TTag* tag = FTags.GetItem(static_cast<long>(i));
        tag->SetFailValue();
        tag->UpdateOnChange();
    }
}

void TServiceDevice::ProcessPollTag() {
    const TVariant written = FPollTag->GetWriteValue();
    // A poll tag with nothing written counts as false, and a true one makes the query due at the
    // next step.
    FPollTag->SetValue(written.IsNull() ? TVariant(false) : written);
    FPollTag->UpdateEventProc(TVariant(false));
    if (TagBool(FPollTag)) {
        FLastPollTime = 0;
        SetAllPollFlag();
    }
}

void TServiceDevice::SetErrorMessage(const std::string& text) {
    // The log names the service as configured, not the unit name sent to systemd.
    if (!text.empty()) SaveAppLog(fmt::sprintf(ServiceDeviceTexts::CommandError, FServiceName, text));
    // An empty text clears the tag after a successful command and writes nothing to the log.
    FCmdErrorTag->SetValue(TVariant(text));
}

// ---- the command ----

namespace {

// The steps of one command on one unit; each false ends the command with error set.
class TServiceCommand {
public:
    // unit: systemd's name of the service; name: the service as configured, for the log.
    TServiceCommand(std::string unit, std::string name, const std::atomic<bool>& stopping)
        : FUnit(std::move(unit)), FName(std::move(name)), FStopping(stopping) {}

    // Connects, loads the unit and fixes the wait limit. The other steps need the path found here,
    // so this one comes first.
    bool Open(std::string& error) {
        if (!FManager.Open(&error) || !FManager.LoadUnit(FUnit, &FPath, &error)) return false;
        // The unit's own time-outs bound the wait; systemd's "infinity" is no bound of its own.
        std::uint64_t startUs = 0, stopUs = 0;
        FLimitMs = TServiceDevice::PendingLimitMs.load();
        if (FManager.GetServiceTimeouts(FPath, &startUs, &stopUs)) {
            // The longer time-out counts, as one limit serves both starting and stopping. With 90
            // s and 30 s the result is 90000 ms plus the margin; a zero or infinite value keeps
            // the default limit.
            const std::uint64_t longest = std::max(startUs, stopUs);
            if (longest > 0 && longest != std::numeric_limits<std::uint64_t>::max())
                FLimitMs = static_cast<std::int64_t>(longest / 1000) + TServiceDevice::PendingMarginMs;
        }
        return true;
    }

    // Waits until the unit is settled. The limit is counted afresh on each call, so a command with
    // its three waits can take up to about three times the limit.
    bool WaitPending(std::string& error) {
        const std::int64_t start = NowAsSignedInt64();
        for (;;) {
            std::string state;
            if (!FManager.GetUnitText(FPath, "ActiveState", &state, &error)) return false;
            // The state alone is not enough: right after a request the job may still be queued
            // while the unit shows its old state, and the wait would end too early.
            if (!ServicePending(state) && !FManager.JobExists(FJob)) return true;
            // Returns without setting an error, which Execute takes as a wait cut short and not as
            // a failure.
            if (FStopping.load()) return false;
            if (NowAsSignedInt64() - start > FLimitMs) {
                error = fmt::sprintf(ServiceDeviceTexts::PendingTooLong, FUnit,
                                     static_cast<int>(FLimitMs / 1000));
                return false;
            }
            std::this_thread::sleep_for(TServiceDevice::PendingTick);
        }
    }

    bool Stop(std::string& error) {
        std::string state;
        if (!FManager.GetUnitText(FPath, "ActiveState", &state, &error)) return false;
        // A service that is not running needs no job, so a restart of a stopped service passes on
        // to the start.
        if (!ServiceRunning(state)) return true;
        SaveAppLog(fmt::sprintf(ServiceDeviceTexts::Stopping, FName));
        return FManager.StopUnit(FUnit, &FJob, &error);
    }

    bool Start(std::string& error) {
        std::string state;
        if (!FManager.GetUnitText(FPath, "ActiveState", &state, &error)) return false;
        if (ServiceRunning(state)) return true;
        SaveAppLog(fmt::sprintf(ServiceDeviceTexts::Starting, FName));
        return FManager.StartUnit(FUnit, &FJob, &error);
    }

private:
    const std::string FUnit;
    const std::string FName;
    // A reference to the device's flag, so that a stop is noticed during a wait. The names are
    // copies.
    const std::atomic<bool>& FStopping;
    platform::TSystemdManager FManager;
    std::string FPath, FJob;
    std::int64_t FLimitMs = 0;
};

}  // namespace

TServiceThread::TServiceThread(TServiceDevice& device, std::uint8_t cmd, std::uint64_t ticket)
    : TThreadEx("Service command"), FDevice(device), FCmd(cmd), FTicket(ticket) {}

TServiceThread::~TServiceThread() {
    // Execute uses this object's members, so the thread must have ended before they are destroyed.
    WaitFor();
}

void TServiceThread::Execute() {
    {
        std::unique_lock lock(FDevice.FTurnLock);
        // Sleeps until the earlier tickets are done; the condition is tested again on every
        // wake-up.
        FDevice.FTurn.wait(lock, [&] { return FDevice.FServing == FTicket; });
    }
    // The next command's turn comes however this one ends.
    struct TNextTurn {
        TServiceDevice& Device;
        ~TNextTurn() {
            {
                // Changed under the lock, so a thread that has just tested its ticket and is about
                // to sleep cannot miss the wake-up.
                const std::lock_guard lock(Device.FTurnLock);
                ++Device.FServing;
            }
            // All waiters are woken, since each waits for a different number and waking a single
            // one could pick the wrong thread.
            Device.FTurn.notify_all();
        }
    } nextTurn{FDevice};
    // A stopping device runs no command that has not begun.
    if (FDevice.FStopping.load()) return;
    // Locals are destroyed in reverse order. The poll time is thus reset while the section is
    // still held, where no running query can overwrite it; then the section is released, and last
    // the next ticket is served.
    auto guard = EnterLinkCriticalSection(FDevice.FCriticalSection);
    // The state is queried at the next step however the command ended, a failure included.
    const TScopeGuard queryNext([this] { FDevice.FLastPollTime = 0; });
    try {
        std::string unit, error;
        if (!ServiceUnitName(FDevice.FServiceName, unit)) {
            FDevice.SetErrorMessage(fmt::sprintf(ServiceDeviceTexts::InvalidName, FDevice.FServiceName));
            return;
        }
        TServiceCommand command(unit, FDevice.FServiceName, FDevice.FStopping);
        // The chain stops at the first false. A restart has both flags: it waits for earlier work,
        // stops, waits, starts and waits again. A plain start skips the stop because its scStop
        // bit is 0, and a plain stop skips the start likewise.
        const bool done = command.Open(error) && command.WaitPending(error) &&
                          ((FCmd & scStop) == 0 || command.Stop(error)) && command.WaitPending(error) &&
                          ((FCmd & scStart) == 0 || command.Start(error)) && command.WaitPending(error);
        // A stop of the device cuts a wait short without an error: that is no failure of the service.
        if (done)
            FDevice.SetErrorMessage({});
        else if (!error.empty())
            FDevice.SetErrorMessage(error);
    } catch (const std::exception&) {
        // The client sees what went wrong in CmdError; the thread base still reports the fault.
        FDevice.SetErrorMessage(ExceptionMessage(std::current_exception()));
        throw;
    }
}

void RegisterServiceDevice() {
    RegisterDeviceCreator(dtService, [] { return std::make_unique<TServiceDevice>(); });
}

}  // namespace orvik
