#pragma once
// The main window: the configuration tree on the left, the tag or device list on the right, the
// toolbar, the main menu, the nine context menus, the status bar and the tray icon, over the command
// logic of TMainFormBase. Its actions are built from the tables of MainActions; a command that no
// unit has bound leaves its actions disabled.
#include <QMainWindow>
#include <QPointer>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ui/main/window/MainActions.h"
#include "ui/main/window/MainFormBase.h"
#include "ui/main/window/SystemTreeState.h"

class QAction;
class QLabel;
class QMenu;
class QPushButton;
class QSplitter;
class QSystemTrayIcon;
class QTimer;
class QToolBar;
class QTreeView;
class QWidget;

namespace orvik {

class TAppViewSettings;
struct TDeviceColumn;
class TDeviceColumnsList;
class TDeviceGroup;
class TRegsListModel;
class TSystemTreeModel;

namespace MainTexts {
inline constexpr const char* AppTitle = "Orvik сервер";
inline constexpr const char* SaveCaption = "Сохранить конфигурацию";
inline constexpr const char* UpdateButton = "Обновить";
inline constexpr const char* ControlButton = "Управление частотником";
inline constexpr const char* DiagnosticsProgram = "diagnostics";
inline constexpr const char* HelpFile = "Orvik.pdf";
inline constexpr const char* HelpMissing = "Файл справки \"%s\" не найден!";
inline constexpr const char* DiagnosticsMissing = "Программа диагностики \"%s\" не найдена!";
inline constexpr const char* DiagnosticsNotStarted = "Не удалось запустить программу диагностики \"%s\"!";
}  // namespace MainTexts

class TMainForm;
// A unit whose commands the main window runs binds them here (TMainForm::BindCommand) once its
// windows exist; every window made afterwards runs the binders, before its creation steps.
using TMainFormBinder = std::function<void(TMainForm&)>;
void AddMainFormBinder(const std::string& name, TMainFormBinder binder);

// The folder of the program's own file (a test may point it elsewhere; empty: the real one again).
std::string ProgramFolder();
void SetProgramFolder(const std::string& folder);

class TMainForm : public QMainWindow, public IMainView, public TMainFormBase {
public:
    explicit TMainForm(IOpcHooks& opc = DefaultOpcHooks());
    ~TMainForm() override;

    // A stop signal: no question, the run stops whoever started it, the window closes.
    void ForceExit();
    bool HasTrayIcon() const { return FTrayIcon != nullptr; }

    // The command's actions run it from here on and follow the mode rules (a later unit's command).
    void BindCommand(TMainCommand command, std::function<void()> run);
    // Every action built for a command (menu items, buttons, context items).
    std::vector<QAction*> ActionsOf(TMainCommand command) const;
    QMenu* ContextMenu(const std::string& name) const;
    // An item shown or hidden by name from outside the selection (the tag move items).
    void ShowItem(const std::string& name, bool visible);
    // A unit's own say over whether its command can act now (Paste follows what the clipboard
    // holds), asked each time the controls are applied, which every command's end does too.
    void SetCommandEnabler(TMainCommand command, std::function<bool()> enabled);
    // The view carries this context menu (nullptr: none): its Del and Ctrl+D act there only.
    void CarryPopup(QWidget* view, QMenu* menu);

    QTreeView* SystemTreeView() const { return FTree; }
    QWidget* EditRegsView() const { return FList; }

    // The configuration tree.
    TSystemTreeState& TreeState() { return FTreeState; }
    TTreeNode* SelectedNode() const { return FSelectedNode; }
    // Makes the node the selection and updates the window for it (the list too when refresh is set
    // or the node changed).
    void UpdateFormOnTreeMouseClick(TTreeNode* node, bool refresh);
    // Selects the object's node from outside the tree (nothing without one, nothing while held).
    void ShowDeviceSettings(const void* object);
    // A new device group's node under the selected node, ahead of its devices; marks a change.
    void InsertDeviceGroupInSystemTree(TDeviceGroup* group) override;
    void ExpandCollapse();
    std::string HeaderText() const;
    TRegsListModel* ListModel() const { return FListModel; }
    // The list's popup after a click or a selection in the tag content.
    void OnEditRegsViewClick();
    // Brings a tag into view: its group's node (every ancestor expanded) selected, its row current;
    // nothing while the window is held.
    void ShowTag(TTag* tag);
    // The companion windows that follow the configuration's channels and devices, set by their unit.
    struct TCompanionUpdates {
        std::function<void()> Channels, Devices;
    };
    void SetCompanionUpdates(TCompanionUpdates updates) { FCompanionUpdates = std::move(updates); }
    // The list (whose devices show their channels' names) and the companion windows hear of changed
    // channels.
    void ChannelsUpdated() override;
    // The companion windows hear of added, edited or deleted devices.
    void DevicesUpdated() override {
        if (FCompanionUpdates.Devices) FCompanionUpdates.Devices();
    }

protected:
    void ShowSettings() override;
    void SystemTreeViewChangeEvent() override;
    void UpdateFormOnTreeMouseClick(bool refresh) override {
        UpdateFormOnTreeMouseClick(FSelectedNode, refresh);
    }
    bool HasSelectedNode() const override { return FSelectedNode != nullptr; }
    void DeleteSelectedDeviceNode() override;
    void ClearPopups() override;
    void AddDeviceNode(TDevice* device) override;
    void RedrawDeviceNode(TDevice* device) override;
    void AddGroupNode(TGroup* group) override;
    void RetitleSelectedNode() override;
    void DeleteSelectedGroupNode() override;
    std::vector<TTag*> SelectedTags() const override;
    void SelectLastTagRow() override;
    void SetViewRegsView() override;
    void SetEditRegsView() override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    // IMainView
    void ApplyControls(const TMainControls& controls) override;
    void SetRefreshTimer(bool on, int intervalMs) override;
    void CreateTrayIcon() override;
    void HideOrMinimise() override;
    bool IsHidden() const override { return FHidden; }
    void CloseWindow() override;
    std::string Caption() const override;
    void SetCaption(const std::string& caption) override;
    void ShowConfigPath(const std::string& path) override;
    void ShowConnection(bool connected, const std::string& text) override;
    int TopVisibleRow() const override;
    int VisibleRowCount() const override;
    void RepaintRows(int first, int last) override;
    void CloseAllWindows() override;
    std::optional<std::string> AskSaveFileName() override;

    void BuildLayout();
    void BuildActions();
    QAction* MakeAction(const TActionRow& row, bool context);
    void BindOwnCommands();
    void CopyTagText();
    void Run(TMainCommand command);
    void BuildTree();
    void ApplySelection(const TSelectionState& selection);
    void TreeDoubleClick();
    void PrepareExpandCollapse(const std::string& popup);
    void ShowExpandCollapse(const std::string& popup);
    void ShowDeviceTagsSettings();
    void ShowTagsSettings();
    void ShowDevicesSettings();
    void ShowColumns(const TDeviceColumnsList* list, const std::vector<TDeviceColumn*>& columns);
    // Lays the list's columns out again; a fresh list forgets the widths its columns had grown to.
    void FitColumns(bool fresh);
    TAppViewSettings& ViewSettings();
    void ListDoubleClick(int row);
    // Whether the handlers of the view (the tree or the list, or their viewports) are attached.
    bool ViewHandlersOn(const QObject* view) const;

    struct TBound {
        QPointer<QAction> Action;
        std::optional<TMainControl> Control;
        TMainCommand Command;
    };
    QToolBar* FToolBar = nullptr;
    QTreeView* FTree = nullptr;
    QWidget* FList = nullptr;
    QTreeView* FListView = nullptr;
    TRegsListModel* FListModel = nullptr;
    std::unique_ptr<TAppViewSettings> FOwnViewSettings;  // when the program holds none (tests)
    bool FListDoubleClick = true;
    bool FSizingColumns = false;
    std::string FColumnsSection;  // the view settings' list the shown columns come from
    QLabel* FHeaderLabel = nullptr;
    QWidget* FButtonsPanel = nullptr;
    QWidget* FConnectionShape = nullptr;
    QLabel* FConnectionLabel = nullptr;
    QTimer* FTimer = nullptr;
    QLabel* FPathPanel = nullptr;
    std::unique_ptr<QSystemTrayIcon> FTrayIcon;
    std::vector<TBound> FActions;
    std::map<std::string, QPointer<QMenu>> FContextMenus;
    std::map<QWidget*, QPointer<QMenu>> FCarried;
    std::map<TMainCommand, std::function<void()>> FCommands;
    std::map<TMainCommand, std::function<bool()>> FEnablers;
    TMainControls FControlStates;
    TSystemTreeState FTreeState;
    TSystemTreeModel* FTreeModel = nullptr;
    TTreeNode* FSelectedNode = nullptr;
    bool FTreeEventsBlocked = false;
    // The selection's say over items by object name.
    std::map<std::string, TItemState> FItemStates;
    bool FHidden = false;
    bool FFinalized = false;
    TCompanionUpdates FCompanionUpdates;
};

}  // namespace orvik
