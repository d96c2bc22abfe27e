#pragma once
// The main window's command logic, with no Qt: edit mode and run mode, who starts and stops a run
// and when, the controls each mode leaves usable, the refresh tick of a run and the question before
// a changed configuration is abandoned. The window implements IMainView; OPC is reached through
// IOpcHooks so that tests can fake the client count. Main thread only.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/DeviceTypes.h"

namespace orvik {

class IEditDialogs;
class IFileDialogs;
class IMessages;
class TClipboardEngine;
class TDevice;
class TDeviceGroup;
class TGroup;
class TRecentFiles;
class TTag;

namespace MainFormTexts {
inline constexpr const char* AutoRunName = "ORVIK";
inline constexpr const char* ShutdownReason = "User Closed Application";
inline constexpr const char* ShutdownError = "Error in ShutdownRequest: ";
inline constexpr const char* NoClients = "Нет подключённых клиентов OPC DA.";
inline constexpr const char* TimerError = "UpdateRegsTimer error: %s";
inline constexpr const char* Connected = "Есть связь с устройством";
inline constexpr const char* NotConnected = "Нет связи с устройством";
inline constexpr const char* SaveQuestion = "Конфигурация была изменена.\n\rСохранить изменения?";
inline constexpr const char* SessionEnd = "Завершение сеанса рабочего стола";
inline constexpr const char* Caption = "OPC сервер (Тегов: %d)";
inline constexpr const char* DeleteDevice = "Вы действительно хотите удалить устройство ";
}  // namespace MainFormTexts

// The controls whose state the modes decide. Popup menus "enabled" means bound to their view;
// the events rows mean the views' handlers are attached.
enum class TMainControl : std::size_t {
    TreePopup,
    ListPopup,
    ListMultiSelect,
    TreeEvents,
    ListEvents,
    FileMenu,
    ConfigMenu,
    EditMenu,
    ViewMenu,
    WorkMenu,
    HelpMenu,
    UtilsMenu,
    NewButton,
    OpenButton,
    SaveButton,
    SaveItem,
    SaveAsButton,
    ChannelsButton,
    MQTTButton,
    CopyButton,
    CutButton,
    PasteButton,
    LockButton,
    InfoButton,
    StartButton,
    StopButton,
    SettingsItem,
    StartItem,
    StopItem,
    DisconnectItem,
    StatisticsItem,
    // The items of "Конфигурация" that the configuration's lock disables.
    ChannelsItem,
    MQTTItem,
    OPCUASettingsItem,
    OPCServersItem,
    CertificatesItem,
    AddDeviceItem,
    DeleteDeviceItem,
    EditDeviceItem,
    DeleteAllGroupsAndTagsItem,
    AddGroupItem,
    DeleteGroupItem,
    EditGroupItem,
    AddTagItem,
    DeleteTagItem,
    EditTagItem,
    AddDeviceFromTemplateItem,
    SaveDeviceToTemplateItem,
    DevicesByChannelsItem,
    Count
};

class TMainControls {
public:
    struct TState {
        bool Enabled = true;
        bool Visible = true;
    };
    // Off for every control while the window is held, whatever the mode rules set.
    bool Enabled(TMainControl c) const { return !FHeld && FStates[Index(c)].Enabled; }
    bool Visible(TMainControl c) const { return FStates[Index(c)].Visible; }
    void Enable(TMainControl c, bool value) { FStates[Index(c)].Enabled = value; }
    void Show(TMainControl c, bool value) { FStates[Index(c)].Visible = value; }
    void Enable(std::initializer_list<TMainControl> controls, bool value) {
        for (TMainControl c : controls) Enable(c, value);
    }
    // A file operation runs: nothing of the window acts, also what has no row here (context items,
    // menus of their own, the views' handlers). The rows keep what the modes set, for its end.
    bool Held() const { return FHeld; }
    void Hold(bool value) { FHeld = value; }

private:
    static std::size_t Index(TMainControl c) { return static_cast<std::size_t>(c); }
    std::array<TState, static_cast<std::size_t>(TMainControl::Count)> FStates{};
    bool FHeld = false;
};

// What the logic asks of the window.
class IMainView {
public:
    virtual ~IMainView() = default;
    virtual void ApplyControls(const TMainControls& controls) = 0;
    // The refresh timer: on or off, with its period.
    virtual void SetRefreshTimer(bool on, int intervalMs) = 0;
    // Makes the tray icon; raises when it cannot.
    virtual void CreateTrayIcon() = 0;
    // Hides the window when a tray icon can bring it back, else minimises it.
    virtual void HideOrMinimise() = 0;
    virtual bool IsHidden() const = 0;
    virtual void CloseWindow() = 0;
    virtual std::string Caption() const = 0;
    virtual void SetCaption(const std::string& caption) = 0;
    virtual void ShowConfigPath(const std::string& path) = 0;
    virtual void ShowConnection(bool connected, const std::string& text) = 0;
    // The list view's rows on screen: the first index and how many fit.
    virtual int TopVisibleRow() const = 0;
    virtual int VisibleRowCount() const = 0;
    virtual void RepaintRows(int first, int last) = 0;
    // Ends every registered dialog as Cancel.
    virtual void CloseAllWindows() = 0;
    // The save dialog's choice; nothing when cancelled.
    virtual std::optional<std::string> AskSaveFileName() = 0;
};

// One object on the window's clipboard, as Copy or Cut took it.
enum class TClipKind { DeviceGroup, Device, TagGroup, Tag };
struct TClipObject {
    TClipKind Kind;
    void* Object;  // not owned; read only once ClipAlive found it alive
    // What tells it from an object made later at its freed address: a group's liveness token, a
    // device's or tag's identity.
    std::shared_ptr<TGroup*> GroupToken;
    std::uint64_t Identity = 0;
};

// The OPC side of the window: the DA client count and the item server.
class IOpcHooks {
public:
    virtual ~IOpcHooks() = default;
    virtual int ClientsCount() = 0;
    virtual void SetClientsCount(int value) = 0;
    // Drops the OPC DA browse tree, rebuilt from the next run's tags.
    virtual void ClearSpace() = 0;
    // Asks every connected client to shut down; raises on failure.
    virtual void ShutdownAll(const std::string& reason) = 0;
};
// The process's own: OPCClientsCount() and the OPC DA item server.
IOpcHooks& DefaultOpcHooks();

// The progress window of a configuration load or save is open: the main window does not close.
bool GetProgressWindowOpen();
void SetProgressWindowOpen(bool open);

class TMainFormBase {
public:
    TMainFormBase(IMainView& view, IOpcHooks& opc, IMessages& messages);
    virtual ~TMainFormBase() = default;
    TMainFormBase(const TMainFormBase&) = delete;
    TMainFormBase& operator=(const TMainFormBase&) = delete;

    void FormCreateInitialization();
    void FormDestroyFinalization();

    // Enters run mode (nothing while a run is on, starting or stopping); a failure is logged,
    // undone and raised.
    void Start(bool manual);
    // Leaves run mode unless a client is connected or the run was started by hand or autorun. A
    // client that connected while the stop ran (its start refused for it) gets a run again at its end.
    void Stop();
    // The Start and Stop commands: a failing start is shown in an error box.
    void StartCommand();
    void StopCommand();
    // A SIGTERM, SIGINT or the window's destruction: the run stops whoever started it.
    void StopForExit();

    void InitStartStopControls();
    void EnableEditControls(bool partial);
    void DisableEditControls(bool partial);
    void LockMenuItems();
    bool ConfigIsReadOnly() const;

    void OnUpdateRegsTimer();
    void UpdateTagsStateOnRun();
    void UpdateDevicesStateOnRun();

    // True: the operation that asked is cancelled.
    bool CheckConfigChanges();
    // The desktop session ends: logged, and it may.
    bool QueryEndSession();

    // Asks, and deletes the selected device on Yes while no run is on.
    void DeleteDevice();
    // Asks every OPC DA client to shut down.
    void DisconnectClients();
    // The command: with no client connected it says so instead.
    void DisconnectClientsCommand();
    // The selected device switches its channel at its next step.
    void SwitchChannel();
    // What the copy commands put on the clipboard for the selected tag (nothing without one): its
    // value text during a run, else its full item name.
    std::optional<std::string> TagTextToCopy();
    // The close rules: false keeps the window (hidden or minimised unless a progress window is open).
    bool CanClose();

    // A load, save or CSV exchange runs: the window is held (nothing the user does acts) and a
    // client's start waits for its end.
    void BeginFileOperation();
    void EndFileOperation();
    // Whether what the user does may act now: not while a file operation runs, whose worker reads or
    // replaces what a command would change. The window's views ask it through the controls' hold.
    bool AcceptsUserActions() const { return !FControls.Held(); }
    // The one door of the user's commands: runs the command unless the window is held; false when it
    // did not run.
    bool RunUserCommand(const std::function<void()>& command);

    void SetConfigChanged(bool value);
    // The Save button's state: false during a run and a file operation.
    bool GetConfigChanged() const;
    // Saves the configuration to its file (asking a name when it has none or when asked to); false
    // when nothing was saved (FileCommands.cpp).
    virtual bool SaveSettings(bool askName);

    const TMainControls& Controls() const { return FControls; }
    bool GetManualStart() const { return FManualStart; }
    bool GetWasAutoStart() const { return FWasAutoStart; }
    bool GetStarting() const { return FStarting; }
    bool GetStopping() const { return FStopping; }
    void SetSelectedDevice(TDevice* device) { FDevice = device; }
    TDevice* GetSelectedDevice() const { return FDevice; }
    // The tag row selected in the list view.
    void SetSelectedTag(TTag* tag) { FSelectedTag = tag; }
    TTag* GetSelectedTag() const { return FSelectedTag; }
    // The OPC DA clients connected, as the window counts them.
    int GetClientsCount() { return FOpc.ClientsCount(); }
    // The configuration's lock changed: the list's double click, the menus and the selection's
    // popups follow it.
    void ApplyConfigLock();
    std::vector<TTag*>& ShownTags() { return FTagsList; }
    std::vector<TDevice*>& ShownDevices() { return FDevicesList; }

    // ---- editing devices, groups and tags (EditCommands.cpp): the dialogs come from dialogs, and
    // without them the commands do nothing ----
    void SetEditDialogs(IEditDialogs* dialogs) { FEditDialogs = dialogs; }
    // The selected device's kind again, else the kind chosen in the catalogue.
    void ManualAddDevice();
    // A device of the kind from its form (with the template's settings when one is given).
    void AddDevice(TDeviceType kind, const TDevice* templateDevice);
    void EditDevice();
    // The command: EditDevice, then the list and the companion windows follow.
    void EditDeviceCommand();
    // The device's form, read-only and not registered.
    void ShowDevice(TDevice* device);
    void AddGroup();
    void AddDeviceGroup();
    void AddDevicesGroup();
    bool EditGroupSettings(TGroup& group);
    void EditGroup();
    void DeleteGroup();
    void DeleteAllGroupsAndTags();
    void ManualAddTag();
    void EditTagSettings(bool removeOnCancel);
    void DublicateTag();
    void ManualRemoveTag();
    void RemoveTag();
    void ChangeTagsGroupSettings();

    // ---- configuration files, device templates and CSV (FileCommands.cpp): the file choices come
    // from dialogs, and without them those commands do nothing ----
    void SetFileDialogs(IFileDialogs* dialogs) { FFileDialogs = dialogs; }
    // The recent files the opened and newly named configurations go to (none: not kept).
    void SetRecentFiles(TRecentFiles* files) { FRecentFiles = files; }
    // An empty configuration without a file.
    void ClearConfig();
    // Loads the file; on success it becomes "lastconfig" and, when asked, the first recent file.
    void OpenConfig(const std::string& path, bool addToRecent);
    // "Новый" and "Открыть": after the question about unsaved changes.
    void NewConfigCommand();
    void OpenConfigCommand();
    // A recent file's entry: an existing file is opened after the question about unsaved changes, as
    // "Открыть" does; a missing one is named in a warning.
    void OpenRecentFile(const std::string& path);
    void SaveDeviceToTemplate();
    void AddDeviceFromTemplate();
    void ExportDeviceSettingsIntoCSV();
    void ImportDeviceSettingsFromCSV();
    // The clipboard engine of Cut, Copy, Paste, the moves and the duplicate (none: they do nothing).
    void SetClipboard(TClipboardEngine* engine) { FClipboard = engine; }
    TClipboardEngine* GetClipboard() const { return FClipboard; }

protected:
    // The clipboard works on the selection and the clipboard fields.
    friend class TClipboardEngine;
    // The commands that build tag groups from a device's own knowledge work on the selection too.
    friend class TCatalogueBuilders;

    // The steps later views fill in: the tree's and the list's own.
    virtual void ShowSettings() {}
    virtual void SystemTreeViewChangeEvent() {}
    virtual void UpdateFormOnTreeMouseClick(bool /*refresh*/) {}
    virtual void SetViewRegsView() {}
    virtual void SetEditRegsView() {}
    virtual bool HasSelectedNode() const { return false; }
    // The selected device's node goes and its parent is selected.
    virtual void DeleteSelectedDeviceNode() {}
    // The companion windows hear of changed devices.
    virtual void DevicesUpdated() {}
    // The companion windows hear of changed channels.
    virtual void ChannelsUpdated() {}
    // The tree and the list lose their popup menus (the next selection gives the fitting ones).
    virtual void ClearPopups() {}
    // The tree's part in the editing commands.
    // A new device's node under FDeviceGroup's node (the root without one).
    virtual void AddDeviceNode(TDevice* /*device*/) {}
    // The device's node retitled and its groups drawn again, expanded if it was.
    virtual void RedrawDeviceNode(TDevice* /*device*/) {}
    // A new tag group's node under the selected node.
    virtual void AddGroupNode(TGroup* /*group*/) {}
    // A new device group's node under the selected node, ahead of its devices; marks a change.
    virtual void InsertDeviceGroupInSystemTree(TDeviceGroup* /*group*/) {}
    // The selected group's node shows its name again.
    virtual void RetitleSelectedNode() {}
    // The selected group's node goes; its parent is selected without refresh.
    virtual void DeleteSelectedGroupNode() {}
    // The list's selected tags, in row order.
    virtual std::vector<TTag*> SelectedTags() const {
        return FSelectedTag ? std::vector<TTag*>{FSelectedTag} : std::vector<TTag*>{};
    }
    // The list's selection becomes its last row alone.
    virtual void SelectLastTagRow() {}

    IMainView& FView;
    IOpcHooks& FOpc;
    IMessages& FMessages;

    TDevice* FDevice = nullptr;
    TDeviceGroup* FDeviceGroup = nullptr;
    TGroup* FGroup = nullptr;
    bool FStarting = false;
    bool FStopping = false;
    bool FExitStop = false;  // the window's end: a client's connect starts no run again
    bool FManualStart = false;
    bool FWasAutoStart = false;
    bool FWasHidden = false;
    std::vector<TTag*> FTagsList;        // not owned
    std::vector<TDevice*> FDevicesList;  // not owned
    bool FTreeSelected = false;
    bool FRegsViewSelected = false;
    bool FDublicate = false;
    bool FCopy = false;
    bool FConfigChanged = false;
    int FListIndex = -1;
    bool FForceExit = false;
    TTag* FSelectedTag = nullptr;
    std::vector<TClipObject> FSelectedObjects;  // not owned: what Copy or Cut took
    IEditDialogs* FEditDialogs = nullptr;       // not owned
    IFileDialogs* FFileDialogs = nullptr;       // not owned
    TRecentFiles* FRecentFiles = nullptr;       // not owned
    TClipboardEngine* FClipboard = nullptr;     // not owned

private:
    void StartSequence(bool manual);
    void StopSequence();
    void Apply() { FView.ApplyControls(FControls); }
    void RepaintVisibleRows(std::size_t shown);
    // The steps that follow a change of a device's tags: changed, Modbus read blocks, tag names.
    void FinishDeviceChange(TDevice& device, bool changed);
    // Tells the user that a device's full name is taken.
    void DeviceExists(const std::string& fullName);
    // A load, save or CSV exchange: every control off until it ends, on every way out.
    void BeginFileCommand();
    void EndFileCommand();

    TMainControls FControls;
    int FFileOperations = 0;
    bool FStartDeferred = false;
};

}  // namespace orvik
