/*
 * Moves the main window between edit mode and run mode and records in FControls what each mode
 * leaves usable; Apply hands that table to the view. Start and Stop share a lock, the FStarting
 * and FStopping flags and the StartSteps bits, from which StopSequence learns how much of a start
 * it has to undo. The refresh tick calls Stop every time, and Stop decides from the client count,
 * FManualStart and FWasAutoStart whether the run goes on, so a run made for clients ends by itself
 * once they have left. A file operation holds all controls and postpones a requested start until
 * EndFileOperation.
 */
#include "ui/main/window/MainFormBase.h"

#include <algorithm>
#include <utility>

#include <fmt/printf.h>

#include "core/AppRunner.h"
#include "core/AppStateUnit.h"
#include "core/Config.h"
#include "core/DevicesListUnit.h"
#include "core/DevicesUnit.h"
#include "core/OPCWriteSection.h"
#include "core/SettingsUnit.h"
#include "core/TagsUnit.h"
#include "foundation/Logs.h"
#include "foundation/PipeLogs.h"
#include "servers/OpcDaServer.h"
#include "ui/base/Messages.h"

namespace orvik {

namespace {
using C = TMainControl;

// Forwards to the process-wide client counter and OPC DA server. The server is looked up on each
// call, and without one ClearSpace and ShutdownAll do nothing.
class TProcessOpcHooks : public IOpcHooks {
public:
    int ClientsCount() override { return OPCClientsCount(); }
    void SetClientsCount(int value) override { SetOPCClientsCount(value); }
    void ClearSpace() override {
        if (TBaseOpcServer* server = BaseOpcServer()) server->ClearSpace();
    }
    void ShutdownAll(const std::string& reason) override {
        if (TBaseOpcServer* server = BaseOpcServer()) server->ShutdownRequest(reason, -1);
    }
};

// Sets a flag for the length of a scope, on every way out.
class TFlagScope {
public:
    explicit TFlagScope(bool& flag) : FFlag(flag) { FFlag = true; }
    // Writes false, not the earlier value, so two scopes on the same flag must not nest: the inner
    // one would clear it too early.
    ~TFlagScope() { FFlag = false; }
    TFlagScope(const TFlagScope&) = delete;
    TFlagScope& operator=(const TFlagScope&) = delete;

private:
    bool& FFlag;
};

bool HasStep(std::uint32_t step) {
    return (StartSteps() & step) != 0;
}

// The controls a run or a file operation switches off, whatever the kind of switch.
constexpr std::initializer_list<TMainControl> EditControls = {
    C::FileMenu,   C::ConfigMenu,   C::EditMenu,       C::ViewMenu,    C::NewButton,
    C::OpenButton, C::SaveAsButton, C::ChannelsButton, C::MQTTButton,  C::CopyButton,
    C::CutButton,  C::PasteButton,  C::LockButton,     C::SettingsItem};
// Kept apart from EditControls because a partial switch leaves these usable during a run, and
// because InitStartStopControls keeps them off when the server runs as a service.
constexpr std::initializer_list<TMainControl> RunControls = {C::StartButton, C::StopButton, C::StartItem,
                                                             C::StopItem};
constexpr std::initializer_list<TMainControl> WorkControls = {C::InfoButton, C::WorkMenu, C::HelpMenu,
                                                              C::StatisticsItem};
// These follow the configuration's lock alone, through LockMenuItems; starting a run does not
// change their rows.
constexpr std::initializer_list<TMainControl> LockedItems = {C::ChannelsItem,
                                                             C::MQTTItem,
                                                             C::OPCUASettingsItem,
                                                             C::OPCServersItem,
                                                             C::CertificatesItem,
                                                             C::AddDeviceItem,
                                                             C::DeleteDeviceItem,
                                                             C::EditDeviceItem,
                                                             C::DeleteAllGroupsAndTagsItem,
                                                             C::AddGroupItem,
                                                             C::DeleteGroupItem,
                                                             C::EditGroupItem,
                                                             C::AddTagItem,
                                                             C::DeleteTagItem,
                                                             C::EditTagItem,
                                                             C::AddDeviceFromTemplateItem,
                                                             C::SaveDeviceToTemplateItem};
}  // namespace

namespace {
// CanClose reads this to refuse closing without hiding the window.
bool gProgressWindowOpen = false;
}  // namespace

bool GetProgressWindowOpen() {
    return gProgressWindowOpen;
}
void SetProgressWindowOpen(bool open) {
    gProgressWindowOpen = open;
}

IOpcHooks& DefaultOpcHooks() {
    // Built on the first call and kept until the process ends, so the reference a form stores in
    // FOpc stays valid for the form's life.
    static TProcessOpcHooks hooks;
    return hooks;
}

TMainFormBase::TMainFormBase(IMainView& view, IOpcHooks& opc, IMessages& messages)
    : FView(view), FOpc(opc), FMessages(messages) {}

// The order matters: the controls, the changed mark and the settings are set up before the
// autorun, because Start changes the same controls and timer.
void TMainFormBase::FormCreateInitialization() {
    FControls.Show(C::UtilsMenu, false);
    try {
        // A missing tray icon is logged and startup continues; HideOrMinimise then has minimising
        // to fall back on.
        FView.CreateTrayIcon();
    } catch (const std::exception& e) {
        SaveAppLog(e.what());
    }
    FView.SetRefreshTimer(false, AppSettings().UpdatePeriod.load());
    FWasHidden = false;
    FTagsList.clear();
    FDevicesList.clear();
    InitStartStopControls();
    FForceExit = false;
    SetConfigChanged(false);
    TConfiguration* config = Configuration();
    FView.ShowConfigPath(config ? config->GetConfigPath() : std::string());
    ShowSettings();
    // A process started by COM skips autorun: FWasAutoStart would make Stop return early on every
    // tick, and the run would outlast its clients.
    if (!AppSettings().StartedByCOM && GetAutoRun(MainFormTexts::AutoRunName)) {
        try {
            Start(false);
            // Start may return without a run, for instance when it was deferred, so the flag is
            // taken from the actual state. Once set, it keeps the first tick from ending a run
            // that has no clients.
            FWasAutoStart = AppState().GetRunning();
        } catch (const std::exception& e) {
            // Logged by Start; the window stays up in edit mode.
            FMessages.Error(FView.Caption(), e.what());
        }
    }
    Apply();
}

// Clients are asked to leave before StopForExit zeroes their count, and the lists are emptied
// after the run has stopped.
void TMainFormBase::FormDestroyFinalization() {
    DisconnectClients();
    StopForExit();
    FTagsList.clear();
    FDevicesList.clear();
}

void TMainFormBase::StopForExit() {
    // Whoever started the run, it ends with the window: the clients were asked to go.
    FManualStart = false;
    FWasAutoStart = false;
    // Stop returns early on a positive count or either start flag, so all three are cleared before
    // it is called.
    FOpc.SetClientsCount(0);
    TFlagScope exiting(FExitStop);
    Stop();
}

void TMainFormBase::Start(bool manual) {
    if (FFileOperations > 0) {
        // A half-loaded or half-saved configuration is never run: the start waits for the end.
        FStartDeferred = true;
        return;
    }
    // The lock comes before the state check, so that the answer still holds when the sequence
    // begins. The two flags also turn away a call that arrives from the event loop while a start
    // or stop is in progress.
    auto guard = AppState().LockStartStop();
    if (AppState().GetRunning() || FStarting || FStopping) return;
    try {
        TFlagScope starting(FStarting);
        StartSequence(manual);
    } catch (const std::exception& e) {
        SaveAppLog(fmt::sprintf(RunnerTexts::RunError, e.what()));
        try {
            // FStarting is already false here, since its scope ended with the try block, but the
            // lock is still held. A second failure during the undo is only logged, so the caller
            // gets the original exception.
            StopSequence();
        } catch (const std::exception& undo) {
            SaveAppLog(fmt::sprintf(RunnerTexts::RunStopError, undo.what()));
        }
        throw;
    }
}

// Each step bit is set after its step has succeeded. If AppState().StartSequence raises,
// ssEditLocked is set and this method has not yet set ssRunView, so the undo has the controls to
// give back but no run view to leave.
void TMainFormBase::StartSequence(bool manual) {
    // Clears bits left by an earlier run, which would otherwise make the undo reverse steps this
    // start never reached.
    SetStartSteps(0);
    SaveAppLog(RunnerTexts::RunStart);
    FView.CloseAllWindows();
    FOpc.ClearSpace();
    DisableEditControls(true);
    SetStartSteps(StartSteps() | ssEditLocked);
    AppState().StartSequence(manual);
    AppState().SetRunning(true);
    SetViewRegsView();
    FView.SetRefreshTimer(true, AppSettings().UpdatePeriod.load());
    SetStartSteps(StartSteps() | ssRunView);
}

void TMainFormBase::Stop() {
    auto guard = AppState().LockStartStop();
    if (!AppState().GetRunning() || FStarting || FStopping) return;
    {
        TFlagScope stopping(FStopping);
        // This return and the next leave the whole method, so the restart at the end is reached
        // only after a stop was attempted. With one client connected the tick's call ends here;
        // with none, and both start flags false, the run is stopped.
        if (FOpc.ClientsCount() > 0) return;
        if (FManualStart || FWasAutoStart) return;
        // Lets the HideApp setting hide the window once more in the next run.
        FWasHidden = false;
        try {
            StopSequence();
            SystemTreeViewChangeEvent();
        } catch (const std::exception& e) {
            SaveAppLog(fmt::sprintf(RunnerTexts::RunStopError, e.what()));
        }
        if (!AppSettings().StartedByCOM) SaveAppLog(RunnerTexts::RunEnded);
    }
    // The stop serves the loop while it waits: a client that connected meanwhile had its start
    // refused, and nobody else will ask again for it. A run whose clients all leave while it starts
    // is ended by the next tick.
    if (FExitStop || FOpc.ClientsCount() == 0) return;
    try {
        // The inner scope has ended, so FStopping no longer makes Start return at once. Stop's own
        // guard is still held, so LockStartStop must let the same thread enter twice.
        Start(false);
    } catch (const std::exception&) {
        // Logged by the start; a client's start shows no box.
    }
}

void TMainFormBase::StopSequence() {
    SaveAppLog(RunnerTexts::RunStop);
    // Both bits are read before anything is undone, so the later steps do not depend on what the
    // core's stop does to them.
    const bool runView = HasStep(ssRunView), editLocked = HasStep(ssEditLocked);
    if (runView) FView.SetRefreshTimer(false, AppSettings().UpdatePeriod.load());
    AppState().StopSequence();
    if (HasSelectedNode()) UpdateFormOnTreeMouseClick(true);
    // Must come before EnableEditControls: that ends in LockMenuItems, which asks ConfigIsReadOnly
    // and would leave the edit menu and the clipboard buttons off while the state still says
    // running.
    AppState().SetRunning(false);
    FWasAutoStart = false;
    if (runView) SetEditRegsView();
    if (editLocked) EnableEditControls(true);
}

void TMainFormBase::StartCommand() {
    try {
        Start(true);
        // The run is marked manual only when no client is connected. With a client present it
        // stays unmarked and ends when the count falls to zero. The running check covers a start
        // that was deferred.
        if (FOpc.ClientsCount() == 0 && AppState().GetRunning()) FManualStart = true;
    } catch (const std::exception& e) {
        FMessages.Error(FView.Caption(), e.what());
    }
}

void TMainFormBase::StopCommand() {
    // With clients connected the command changes nothing, and the start flags keep their values
    // too.
    if (FOpc.ClientsCount() > 0) return;
    FManualStart = false;
    FWasAutoStart = false;
    Stop();
}

void TMainFormBase::InitStartStopControls() {
    // As a service the window may neither start nor stop the run. The full forms of
    // DisableEditControls and EnableEditControls skip RunControls in that case, so they do not
    // switch these back on.
    const bool runs = !GetIsOPCServerRunningAsService();
    FControls.Enable(RunControls, runs);
    FControls.Enable(C::DisconnectItem, runs);
    FControls.Show(C::StatisticsItem, runs);
    Apply();
}

// The partial form is for a run: start, stop, help, statistics and the views' events keep working.
// The full form switches those off as well.
void TMainFormBase::DisableEditControls(bool partial) {
    ClearPopups();
    FControls.Enable({C::TreePopup, C::ListPopup, C::ListMultiSelect, C::SaveButton, C::SaveItem}, false);
    FControls.Enable(EditControls, false);
    if (!partial) {
        if (!GetIsOPCServerRunningAsService()) FControls.Enable(RunControls, false);
        FControls.Enable(WorkControls, false);
        FControls.Enable({C::TreeEvents, C::ListEvents}, false);
    }
    Apply();
}

void TMainFormBase::EnableEditControls(bool partial) {
    // The popups come back with the next selection, which knows which one fits.
    ClearPopups();
    FControls.Enable({C::TreePopup, C::ListPopup}, false);
    FControls.Enable(C::ListMultiSelect, true);
    FControls.Enable(EditControls, true);
    // Save comes back only if there is an unsaved change, unlike the other edit controls.
    FControls.Enable({C::SaveButton, C::SaveItem}, FConfigChanged);
    if (!partial) {
        if (!GetIsOPCServerRunningAsService()) FControls.Enable(RunControls, true);
        FControls.Enable(WorkControls, true);
        FControls.Enable({C::TreeEvents, C::ListEvents}, true);
    }
    // Has to be last: it switches off again what a locked configuration forbids among the controls
    // just enabled, and its Apply sends the result to the view.
    LockMenuItems();
}

void TMainFormBase::LockMenuItems() {
    TConfiguration* config = Configuration();
    FControls.Enable(LockedItems, !(config && config->GetLocked()));
    const bool editable = !ConfigIsReadOnly();
    FControls.Enable(
        {C::EditMenu, C::ChannelsButton, C::MQTTButton, C::CopyButton, C::PasteButton, C::CutButton},
        editable);
    // Depends on the configuration's protection, not on its lock, so the two can differ.
    FControls.Enable(C::DevicesByChannelsItem, !(config && config->GetConfigProtected()));
    Apply();
}

void TMainFormBase::ApplyConfigLock() {
    SetEditRegsView();
    if (HasSelectedNode()) UpdateFormOnTreeMouseClick(false);
    LockMenuItems();
}

bool TMainFormBase::ConfigIsReadOnly() const {
    TConfiguration* config = Configuration();
    return AppState().GetRunning() || (config && config->GetLocked());
}

// Stop goes first, so a run whose clients have left ends before any row is repainted. Exceptions
// are logged here and do not reach the timer.
void TMainFormBase::OnUpdateRegsTimer() {
    try {
        Stop();
        if (AppState().GetRunning() && !FView.IsHidden()) {
            // FWasHidden limits this to once per run; a window the user brings back is not hidden
            // again by the next tick.
            if (AppSettings().HideApp && !FWasHidden) {
                FView.HideOrMinimise();
                FWasHidden = true;
            }
            if (FDevice)
                UpdateTagsStateOnRun();
            else
                UpdateDevicesStateOnRun();
        }
        // A process started by COM has no reason to stay once its run is over, so the same tick
        // that ends the run closes the window.
        if (!AppState().GetRunning() && AppSettings().StartedByCOM) FView.CloseWindow();
    } catch (const std::exception& e) {
        SaveAppLog(fmt::sprintf(MainFormTexts::TimerError, e.what()));
    }
}

void TMainFormBase::RepaintVisibleRows(std::size_t shown) {
    if (shown == 0) return;
    const int first = std::max(0, FView.TopVisibleRow());
    // Limits the range to existing rows. With 10 rows, top row 5 and room for 20, last is min(25,
    // 9) = 9, so rows 5 to 9 are repainted. A top row of 12 gives last = 9, below first, and
    // nothing is repainted.
    const int last = std::min(first + FView.VisibleRowCount(), static_cast<int>(shown) - 1);
    if (last >= first) FView.RepaintRows(first, last);
}

void TMainFormBase::UpdateTagsStateOnRun() {
    const bool connected = FDevice && FDevice->GetConnected();
    FView.ShowConnection(connected, connected ? MainFormTexts::Connected : MainFormTexts::NotConnected);
    RepaintVisibleRows(FTagsList.size());
}

void TMainFormBase::UpdateDevicesStateOnRun() {
    RepaintVisibleRows(FDevicesList.size());
}

bool TMainFormBase::CheckConfigChanges() {
    if (!GetConfigChanged()) return false;
    switch (FMessages.QuestionWithCancel(FView.Caption(), MainFormTexts::SaveQuestion)) {
        case TAnswer::Yes:
            // Choosing Yes and then failing or declining to save counts as a cancel, so the
            // changes are not dropped by the operation that asked.
            return !SaveSettings(false);
        case TAnswer::No:
            return false;
        case TAnswer::Cancel:
            break;
    }
    return true;
}

void TMainFormBase::DeleteDevice() {
    TConfiguration* config = Configuration();
    if (!FDevice || !config) return;
    const std::string text = MainFormTexts::DeleteDevice + FDevice->GetName() + "?";
    if (FMessages.Question(FView.Caption(), text) != TAnswer::Yes) return;
    // A run may have started while the question was open.
    if (AppState().GetRunning()) return;
    // The selection, both lists and the clipboard objects hold raw pointers they do not own. They
    // are dropped before Remove, so that none can refer to a device or tag that no longer exists.
    TDevice* device = std::exchange(FDevice, nullptr);
    FDevicesList.erase(std::remove(FDevicesList.begin(), FDevicesList.end(), device), FDevicesList.end());
    FTagsList.clear();
    FSelectedTag = nullptr;
    FSelectedObjects.clear();
    config->GetDevices().Remove(device);
    DeleteSelectedDeviceNode();
    SetConfigChanged(true);
    DevicesUpdated();
}

void TMainFormBase::DisconnectClients() {
    // A failure is logged and swallowed, so FormDestroyFinalization still goes on to stop the run.
    try {
        FOpc.ShutdownAll(MainFormTexts::ShutdownReason);
    } catch (const std::exception& e) {
        SaveAppLog(std::string(MainFormTexts::ShutdownError) + e.what());
    }
}

void TMainFormBase::DisconnectClientsCommand() {
    // Said rather than silent: with no client a silent command would look as if it had acted.
    if (FOpc.ClientsCount() == 0) {
        FMessages.Information(FView.Caption(), MainFormTexts::NoClients);
        return;
    }
    DisconnectClients();
}

void TMainFormBase::SwitchChannel() {
    if (FDevice) FDevice->FChangeChannel = true;
}

std::optional<std::string> TMainFormBase::TagTextToCopy() {
    if (!FDevice || !FSelectedTag) return std::nullopt;
    if (AppState().GetRunning()) return FSelectedTag->GetValueAsString();
    return FSelectedTag->GetFullName();
}

bool TMainFormBase::RunUserCommand(const std::function<void()>& command) {
    if (!AcceptsUserActions() || !command) return false;
    command();
    return true;
}

bool TMainFormBase::CanClose() {
    if (FForceExit) return true;
    // Also without a progress window (started by COM): the worker writes what the close would drop.
    const bool progress = GetProgressWindowOpen() || !AcceptsUserActions();
    if (AppState().GetRunning() || FOpc.ClientsCount() > 0 || progress) {
        // The program goes on where the user can bring it back.
        if (!progress) FView.HideOrMinimise();
        return false;
    }
    // Reached only with no run and no hold, the two states in which GetConfigChanged reports false
    // whatever has changed; the question is therefore not skipped because of them.
    return !CheckConfigChanges();
}

bool TMainFormBase::QueryEndSession() {
    SaveAppLog(MainFormTexts::SessionEnd);
    return true;
}

void TMainFormBase::BeginFileOperation() {
    // Operations may nest: after two begins the first end leaves the hold in place and the second
    // releases it.
    ++FFileOperations;
    FControls.Hold(true);
    Apply();
}

void TMainFormBase::EndFileOperation() {
    if (FFileOperations > 0) --FFileOperations;
    if (FFileOperations > 0) return;
    if (FControls.Held()) {
        FControls.Hold(false);
        Apply();
    }
    // The request is taken and cleared in one step, so it is used up even when no client is left
    // to start for. The operation count is already zero here, so Start does not defer again.
    if (!std::exchange(FStartDeferred, false)) return;
    // Still wanted only while a client that asked is connected.
    if (FOpc.ClientsCount() > 0) Start(false);
}

void TMainFormBase::SetConfigChanged(bool value) {
    // Remembered even while Save must stay off: a change marked during a run gets its Save button
    // when EnableEditControls reads this at the end of the run.
    FConfigChanged = value;
    const bool save = value && !AppState().GetRunning() && FFileOperations == 0;
    FControls.Enable({C::SaveButton, C::SaveItem}, save);
    Apply();
    // Diagnostics clients see new devices and changed names.
    if (value)
        if (TLogsPipeServer* server = LogsPipeServer()) server->UpdateSources();
    TConfiguration* config = Configuration();
    const std::size_t tags = config ? config->GetDevices().GetUserTagsCount() : 0;
    FView.SetCaption(fmt::sprintf(MainFormTexts::Caption, tags));
}

bool TMainFormBase::GetConfigChanged() const {
    // Reads the button, not FConfigChanged, so a run or a held window yields false even with
    // unsaved changes.
    return FControls.Enabled(C::SaveButton);
}

}  // namespace orvik
