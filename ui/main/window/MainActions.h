#pragma once
// The main window's commands as data: the toolbar, the main menu and the nine context menus, each
// row an object name, a caption (or hint), a shortcut and the command it runs. The window builds its
// actions from these tables; a command no unit has bound yet leaves its actions disabled.
#include <optional>
#include <vector>

#include "ui/main/window/MainFormBase.h"

namespace orvik {

enum class TMainCommand {
    New,
    Open,
    Save,
    SaveAs,
    ExportCSV,
    ImportCSV,
    Exit,
    Channels,
    MQTT,
    OPCUASettings,
    Certificates,
    OPCServers,
    AddDevice,
    AddDeviceFromTemplate,
    SaveDeviceToTemplate,
    DeleteDevice,
    EditDevice,
    DeleteAllGroupsAndTags,
    AddGroup,
    DeleteGroup,
    EditGroup,
    AddTag,
    DeleteTags,
    EditTag,
    Lock,
    Cut,
    Copy,
    Paste,
    MoveUp,
    MoveDown,
    Columns,
    Start,
    Stop,
    DisconnectClients,
    AppSettings,
    OpenAppDir,
    OpenConfigFolder,
    DevicesByChannels,
    FindTag,
    Diagnostics,
    Statistics,
    Help,
    About,
    AddParamGroup,
    AddAllParamGroups,
    CopyTagNames,
    ExpandCollapse,
    ShowDeviceSettings,
    SwitchChannel,
    DevicePoll,
    DuplicateTag,
    MoveTagUp,
    MoveTagDown,
    ChangeTagsGroupSettings,
    WriteTag,
    CopyValue,
    CopyFullPath,
    PollNow,
    FrequencyControl,
    OwenUtils,
    IEC61107Utils,
    CryoUtils,
};

struct TActionRow {
    const char* Name;      // object name
    const char* Caption;   // a toolbar button's hint ("" for none)
    const char* Shortcut;  // portable text ("Ctrl+N"), "" for none
    TMainCommand Command;
    std::optional<TMainControl> Control;  // the mode rules' control, when it has one
};

struct TMenuRow {
    const char* Name;
    const char* Caption;
    std::optional<TMainControl> Control;
    std::vector<TActionRow> Items;
};

const std::vector<TActionRow>& ToolbarRows();
// Separators of the toolbar stand before these buttons.
bool ToolbarGroupStartsAt(const char* name);
const std::vector<TMenuRow>& MainMenuRows();
// Whether an item of the main menu runs the row's command on the row's key (no key: never). A context
// item for which it does only shows the key: one window takes each key once.
bool MainMenuRunsKey(const TActionRow& row);
// The nine context menus (Control: none); their Del and Ctrl+D act only on the view that carries the
// menu; their Ctrl+E and Ctrl+I are the "Файл" menu's.
const std::vector<TMenuRow>& ContextMenuRows();

}  // namespace orvik
