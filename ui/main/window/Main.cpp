/*
 * Implements the main window: a configuration tree, a list of tags or devices beside it, and the
 * toolbar, menus and status bar around them. Selecting a tree node ends in
 * UpdateFormOnTreeMouseClick, which derives the selection's state, swaps the context menus and
 * refills the list. Commands go through Run and the FCommands table, while ApplyControls merges
 * window state, enablers and per-item states into the actions. The constructor must build the
 * layout, then the actions, and only then bind commands, because each step uses what the one
 * before made.
 */
#include "ui/main/window/Main.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QSessionManager>
#include <QSplitter>
#include <QStandardItemModel>
#include <QStatusBar>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolBar>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/printf.h>

#include "core/AppStateUnit.h"
#include "core/Config.h"
#include "core/ConfigFiles.h"
#include "core/DeviceTypes.h"
#include "core/DevicesUnit.h"
#include "core/GroupUnit.h"
#include "core/SettingsUnit.h"
#include "drivers/enron/ProstarUnit.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/OSUnit.h"
#include "ui/base/DefaultHandler.h"
#include "ui/base/DialogsControl.h"
#include "ui/base/FileDialogs.h"
#include "ui/base/FormWidgets.h"
#include "ui/base/Messages.h"
#include "ui/forms/flow/PR6100ControlFormUnit.h"
#include "ui/main/views/RegsList.h"
#include "ui/main/views/RegsListModel.h"
#include "ui/main/window/ColumnsViewForm.h"
#include "ui/main/window/FileCommands.h"
#include "ui/main/window/SystemTreeModel.h"
#include "ui/main/window/ViewSettings.h"

namespace orvik {

using forms::Q;

namespace {
constexpr int TreeWidth = 225;
constexpr int HeaderHeight = 26;
constexpr int ButtonsHeight = 36;
constexpr int PathPanelWidth = 150;
// The theme's toolbar size, one for every button; the buttons keep their designed size around it.
constexpr int ToolIconSize = 22;
constexpr int ToolButtonWidth = 39;
constexpr int ToolButtonHeight = 38;
constexpr int ShapeSize = 14;

std::string& ProgramFolderOverride() {
    static std::string folder;
    return folder;
}

// The connection indicator: a small filled circle, lime or red.
class TConnectionShape : public QWidget {
public:
    explicit TConnectionShape(QWidget* parent) : QWidget(parent) { setFixedSize(ShapeSize, ShapeSize); }
    void SetConnected(bool connected) {
        FColor = connected ? QColor(0, 255, 0) : QColor(255, 0, 0);
        update();
    }
    QColor GetColor() const { return FColor; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(FColor);
        painter.setBrush(FColor);
        // Drawn one pixel inside the widget, so 14 by 14 becomes 12 by 12; this leaves room for
        // the outline and its smoothed edge, which would otherwise be clipped.
        painter.drawEllipse(rect().adjusted(1, 1, -1, -1));
    }

private:
    QColor FColor{255, 0, 0};
};

// Each command's picture by its standard theme name; where the theme lacks it, the style's own picture
// (so a toolbar button never goes blank), or none for a menu item.
struct TCommandPicture {
    TMainCommand Command;
    const char* ThemeName;
    std::optional<QStyle::StandardPixmap> Fallback;
};

constexpr TCommandPicture CommandPictures[] = {
    {TMainCommand::New, "document-new", QStyle::SP_FileIcon},
    {TMainCommand::Open, "document-open", QStyle::SP_DirOpenIcon},
    {TMainCommand::Save, "document-save", QStyle::SP_DialogSaveButton},
    {TMainCommand::SaveAs, "document-save-as", QStyle::SP_DriveFDIcon},
    {TMainCommand::ExportCSV, "document-export", std::nullopt},
    {TMainCommand::ImportCSV, "document-import", std::nullopt},
    {TMainCommand::Exit, "application-exit", std::nullopt},
    {TMainCommand::MQTT, "network-server", QStyle::SP_DriveNetIcon},
    {TMainCommand::Channels, "network-connect", QStyle::SP_ComputerIcon},
    {TMainCommand::Certificates, "view-certificate", std::nullopt},
    {TMainCommand::AddDevice, "list-add", std::nullopt},
    {TMainCommand::AddTag, "list-add", std::nullopt},
    {TMainCommand::AddGroup, "folder-new", std::nullopt},
    {TMainCommand::DeleteDevice, "edit-delete", std::nullopt},
    {TMainCommand::DeleteGroup, "edit-delete", std::nullopt},
    {TMainCommand::DeleteTags, "edit-delete", std::nullopt},
    {TMainCommand::DeleteAllGroupsAndTags, "edit-delete", std::nullopt},
    {TMainCommand::EditDevice, "document-edit", std::nullopt},
    {TMainCommand::EditGroup, "document-edit", std::nullopt},
    {TMainCommand::EditTag, "document-edit", std::nullopt},
    {TMainCommand::Lock, "object-locked", QStyle::SP_MessageBoxWarning},
    {TMainCommand::Cut, "edit-cut", QStyle::SP_TrashIcon},
    {TMainCommand::Copy, "edit-copy", QStyle::SP_FileDialogDetailedView},
    {TMainCommand::Paste, "edit-paste", QStyle::SP_FileDialogContentsView},
    {TMainCommand::CopyValue, "edit-copy", std::nullopt},
    {TMainCommand::CopyFullPath, "edit-copy", std::nullopt},
    {TMainCommand::CopyTagNames, "edit-copy", std::nullopt},
    {TMainCommand::MoveUp, "go-up", std::nullopt},
    {TMainCommand::MoveTagUp, "go-up", std::nullopt},
    {TMainCommand::MoveDown, "go-down", std::nullopt},
    {TMainCommand::MoveTagDown, "go-down", std::nullopt},
    {TMainCommand::Columns, "view-list-details", std::nullopt},
    {TMainCommand::Start, "media-playback-start", QStyle::SP_MediaPlay},
    {TMainCommand::Stop, "media-playback-stop", QStyle::SP_MediaStop},
    {TMainCommand::DisconnectClients, "network-disconnect", std::nullopt},
    {TMainCommand::AppSettings, "configure", std::nullopt},
    {TMainCommand::OpenAppDir, "folder-open", std::nullopt},
    {TMainCommand::OpenConfigFolder, "folder-open", std::nullopt},
    {TMainCommand::FindTag, "edit-find", std::nullopt},
    {TMainCommand::Statistics, "view-statistics", std::nullopt},
    {TMainCommand::Diagnostics, "utilities-log-viewer", std::nullopt},
    {TMainCommand::Help, "help-contents", std::nullopt},
    {TMainCommand::About, "help-about", QStyle::SP_MessageBoxInformation},
};

// The first matching row decides. For Cut the theme is asked for edit-cut, with the style's
// SP_TrashIcon as substitute; for Exit the substitute is a null icon, so a theme without
// application-exit leaves the item bare. A command without a row, such as ExpandCollapse, gets no
// picture.
QIcon CommandIcon(TMainCommand command, const QStyle& style) {
    for (const TCommandPicture& picture : CommandPictures) {
        if (picture.Command != command) continue;
        const QIcon fallback = picture.Fallback ? style.standardIcon(*picture.Fallback) : QIcon();
        return QIcon::fromTheme(QString::fromLatin1(picture.ThemeName), fallback);
    }
    return {};
}

// The message seam as installed at each question, not at the window's creation.
class TSeamMessages : public IMessages {
public:
    TAnswer Question(const std::string& caption, const std::string& text) override {
        return Messages().Question(caption, text);
    }
    TAnswer QuestionWithCancel(const std::string& caption, const std::string& text) override {
        return Messages().QuestionWithCancel(caption, text);
    }
    void Error(const std::string& caption, const std::string& text) override {
        Messages().Error(caption, text);
    }
    void Warning(const std::string& caption, const std::string& text) override {
        Messages().Warning(caption, text);
    }
    void Information(const std::string& caption, const std::string& text) override {
        Messages().Information(caption, text);
    }
};

IMessages& SeamMessages() {
    static TSeamMessages messages;
    return messages;
}

// The map keeps binders sorted by name, so the constructor runs them in that order, not in the
// order of registration. Where two of them set the same command, the later name wins, since
// BindCommand overwrites.
std::map<std::string, TMainFormBinder>& Binders() {
    static std::map<std::string, TMainFormBinder> binders;
    return binders;
}
}  // namespace

void AddMainFormBinder(const std::string& name, TMainFormBinder binder) {
    // By name, so registering twice (the program and a test) binds once.
    Binders()[name] = std::move(binder);
}

// A non-empty override wins. Otherwise the folder comes from the link to the running executable:
// /opt/app/prog gives /opt/app. The error_code overload keeps read_symlink from throwing, and a
// failure falls back to the working folder.
std::string ProgramFolder() {
    if (!ProgramFolderOverride().empty()) return ProgramFolderOverride();
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string(".") : self.parent_path().string();
}

void SetProgramFolder(const std::string& folder) {
    ProgramFolderOverride() = folder;
}

// Binders run after the window's own commands, so they can replace one of those, and before
// FormCreateInitialization, so their commands are in the table by then. The session request is
// connected only under a QGuiApplication; with a plain QCoreApplication, or none, the cast gives
// null.
TMainForm::TMainForm(IOpcHooks& opc) : QMainWindow(nullptr), TMainFormBase(*this, opc, SeamMessages()) {
    setObjectName("MainForm");
    BuildLayout();
    BuildActions();
    BindOwnCommands();
    for (const auto& [name, binder] : Binders()) binder(*this);
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        connect(app, &QGuiApplication::commitDataRequest, this,
                [this](QSessionManager&) { QueryEndSession(); });
    FormCreateInitialization();
}

// Finalisation runs here only if it has not run already, as it has after ForceExit. The flag is
// set first, so FitColumns does nothing from then on, even if taking the models away makes the
// views signal.
TMainForm::~TMainForm() {
    if (!FFinalized) {
        FFinalized = true;
        FormDestroyFinalization();
    }
    // The views outlive the members their models read (the widget base goes last).
    FTree->setModel(nullptr);
    FListView->setModel(nullptr);
}

void TMainForm::BuildLayout() {
    FTimer = new QTimer(this);
    FTimer->setObjectName("UpdateRegsTimer");
    connect(FTimer, &QTimer::timeout, this, [this] { OnUpdateRegsTimer(); });

    FToolBar = addToolBar(QString());
    FToolBar->setObjectName("ToolBar1");
    FToolBar->setIconSize(QSize(ToolIconSize, ToolIconSize));
    FToolBar->setMovable(false);

    auto* splitter = new QSplitter(Qt::Horizontal, this);
    splitter->setObjectName("Splitter1");
    FTree = new QTreeView(splitter);
    FTree->setObjectName("SystemTreeView");
    FTree->setHeaderHidden(true);
    FTree->setEditTriggers(QAbstractItemView::NoEditTriggers);
    FTree->setExpandsOnDoubleClick(false);
    // Long names scroll sideways rather than being cut.
    FTree->setTextElideMode(Qt::ElideNone);
    FTree->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    FTree->header()->setStretchLastSection(false);
    FTreeModel = new TSystemTreeModel(FTreeState, this);
    FTree->setModel(FTreeModel);
    // Both the view and its viewport are watched because Qt sends them different events: mouse
    // presses and double clicks reach the viewport, key presses the view itself.
    FTree->viewport()->installEventFilter(this);
    FTree->installEventFilter(this);
    // The selection model was created by setModel, so this connection has to follow it. The flag
    // keeps a node set by UpdateFormOnTreeMouseClick from calling that method again.
    connect(FTree->selectionModel(), &QItemSelectionModel::currentChanged, this, [this] {
        if (!FTreeEventsBlocked) SystemTreeViewChangeEvent();
    });
    auto* panel = new QWidget(splitter);
    panel->setObjectName("EditRegsPanel");
    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QWidget(panel);
    header->setObjectName("Panel1");
    header->setFixedHeight(HeaderHeight);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(6, 0, 6, 0);
    FHeaderLabel = new QLabel(header);
    FHeaderLabel->setObjectName("HeaderLabel");
    // The caption follows the selected name, however long: it is cut at the panel's edge instead of
    // widening the window past the screen.
    FHeaderLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    headerRow->addWidget(FHeaderLabel);
    column->addWidget(header);

    auto* list = new QTreeView(panel);
    list->setObjectName("EditRegsView");
    list->setRootIsDecorated(false);
    list->setItemsExpandable(false);
    list->setUniformRowHeights(true);
    list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->header()->setStretchLastSection(false);
    list->header()->setSectionsClickable(false);
    // Columns fit what is on screen: a list of thousands of tags costs no more than its visible rows.
    list->header()->setResizeContentsPrecision(0);
    FListModel = new TRegsListModel(this);
    list->setModel(FListModel);
    FListModel->SetQualityColours([this](int row) {
        return AppState().GetRunning() && FListView->selectionModel()->isRowSelected(row, {});
    });
    FList = list;
    FListView = list;
    // Rows map one to one onto FTagsList, so row 3 is its fourth tag. With no current row, or one
    // past the end, the selected tag becomes null instead of being read from outside the vector.
    // In the device list the rows are not tags, and the handler leaves at once.
    connect(list->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        if (!FListModel->ShowsTags()) return;
        const QModelIndex current = FListView->currentIndex();
        const int row = current.isValid() ? current.row() : -1;
        SetSelectedTag(row >= 0 && static_cast<std::size_t>(row) < FTagsList.size()
                           ? FTagsList[static_cast<std::size_t>(row)]
                           : nullptr);
        // Detached, the handler gives no popup and no items back.
        if (FControlStates.Enabled(TMainControl::ListEvents)) OnEditRegsViewClick();
    });
    connect(list, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& index) {
        if (index.isValid() && FControlStates.Enabled(TMainControl::ListEvents)) ListDoubleClick(index.row());
    });
    // Qt sends this signal for every change of width, by hand or by code. FSizingColumns is raised
    // around the program's own resizes, so that only the user's drags are stored; without it
    // FitColumns would overwrite the saved widths and be called again from here.
    connect(list->header(), &QHeaderView::sectionResized, this, [this](int section, int, int size) {
        if (FSizingColumns) return;
        // A dragged width is kept in view.xml at once, also during a run.
        if (TDeviceColumn* c = FListModel->Column(section)) {
            c->Width = static_cast<std::uint16_t>(size);
            ViewSettings().SaveSettings();
            // The free-text column gives or takes the room the dragged one leaves; dragged itself, it
            // keeps the width it is given.
            if (!IsFreeTextColumn(*c)) FitColumns(false);
        }
    });
    list->viewport()->installEventFilter(this);
    list->installEventFilter(this);
    // Rows scrolled into view may need wider columns.
    connect(list->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { FitColumns(false); });
    column->addWidget(list, 1);

    FButtonsPanel = new QWidget(panel);
    FButtonsPanel->setObjectName("ButtonsPanel");
    FButtonsPanel->setFixedHeight(ButtonsHeight);
    auto* buttons = new QHBoxLayout(FButtonsPanel);
    buttons->setContentsMargins(8, 0, 8, 0);
    FConnectionShape = new TConnectionShape(FButtonsPanel);
    FConnectionShape->setObjectName("ConnectionShape");
    FConnectionLabel = new QLabel(QString::fromUtf8(MainFormTexts::NotConnected), FButtonsPanel);
    FConnectionLabel->setObjectName("ConnectionLabel");
    auto* update = new QPushButton(QString::fromUtf8(MainTexts::UpdateButton), FButtonsPanel);
    update->setObjectName("UpdateButton");
    auto* control = new QPushButton(QString::fromUtf8(MainTexts::ControlButton), FButtonsPanel);
    control->setObjectName("ControlButton1");
    connect(control, &QPushButton::clicked, this, [this] { Run(TMainCommand::FrequencyControl); });
    buttons->addWidget(FConnectionShape);
    buttons->addWidget(FConnectionLabel);
    buttons->addStretch();
    buttons->addWidget(update);
    buttons->addWidget(control);
    // Shown for the selected device while polling runs; the device's own buttons come with the list.
    update->hide();
    control->hide();
    FButtonsPanel->hide();
    column->addWidget(FButtonsPanel);

    splitter->addWidget(FTree);
    splitter->addWidget(panel);
    // Only the right-hand panel has a stretch factor, so widening the window enlarges the list and
    // leaves the tree as it is. The starting sizes share out the window's 916 pixels: 225 for the
    // tree and 691 for the panel.
    splitter->setStretchFactor(1, 1);
    splitter->setSizes({TreeWidth, 916 - TreeWidth});
    setCentralWidget(splitter);

    statusBar()->setObjectName("StatusBar1");
    FPathPanel = new QLabel(this);
    FPathPanel->setObjectName("PathPanel");
    FPathPanel->setMinimumWidth(PathPanelWidth);
    FPathPanel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    statusBar()->addWidget(FPathPanel);
    resize(916, 540);
}

// Creates one action owned by the window and files it in FActions, where ApplyControls and
// ActionsOf find it. A command can have several actions, on the toolbar and in menus. The object
// name is more than a label: FItemStates is looked up by it.
QAction* TMainForm::MakeAction(const TActionRow& row, bool context) {
    auto* action = new QAction(QString::fromUtf8(row.Caption), this);
    action->setObjectName(row.Name);
    const std::string shortcut = row.Shortcut;
    if (context && MainMenuRunsKey(row)) {
        // The main menu's item answers the key in the whole window: a second action on it would make
        // the key ambiguous and neither would run. The context item only shows it.
        action->setText(action->text() + QLatin1Char('\t') +
                        QKeySequence(Q(shortcut)).toString(QKeySequence::NativeText));
    } else if (!shortcut.empty()) {
        action->setShortcut(QKeySequence(Q(shortcut)));
        // A context menu's keys act only on the view that carries it.
        action->setShortcutContext(context ? Qt::WidgetWithChildrenShortcut : Qt::WindowShortcut);
    }
    const TMainCommand command = row.Command;
    // A command shows the same picture on the toolbar and in every menu.
    action->setIcon(CommandIcon(command, *style()));
    // Run looks the handler up at each trigger, so a command bound or replaced later works for
    // actions that already exist.
    connect(action, &QAction::triggered, this, [this, command] { Run(command); });
    FActions.push_back({action, row.Control, command});
    return action;
}

void TMainForm::BuildActions() {
    for (const TActionRow& row : ToolbarRows()) {
        if (ToolbarGroupStartsAt(row.Name)) FToolBar->addSeparator();
        QAction* action = MakeAction(row, false);
        action->setToolTip(QString::fromUtf8(row.Caption));
        // The button's name is its own; the action behind it carries the same one.
        FToolBar->addAction(action);
        if (QWidget* button = FToolBar->widgetForAction(action)) {
            button->setObjectName(row.Name);
            button->setMinimumSize(ToolButtonWidth, ToolButtonHeight);
        }
    }
    for (const TMenuRow& menuRow : MainMenuRows()) {
        QMenu* menu = menuBar()->addMenu(QString::fromUtf8(menuRow.Caption));
        menu->setObjectName(menuRow.Name);
        QAction* menuAction = menu->menuAction();
        menuAction->setObjectName(menuRow.Name);
        // The command is only a filler here. ApplyControls handles entries whose action carries a
        // menu apart, and ActionsOf skips them, so the value has no effect.
        FActions.push_back({menuAction, menuRow.Control, TMainCommand::Exit});
        for (const TActionRow& row : menuRow.Items) {
            menu->addAction(MakeAction(row, false));
        }
    }
    for (const TMenuRow& menuRow : ContextMenuRows()) {
        auto* menu = new QMenu(this);
        menu->setObjectName(menuRow.Name);
        for (const TActionRow& row : menuRow.Items) menu->addAction(MakeAction(row, true));
        FContextMenus[menuRow.Name] = menu;
        const std::string name = menuRow.Name;
        connect(menu, &QMenu::aboutToShow, this, [this, name] { ShowExpandCollapse(name); });
    }
    // Qt emits this signal only under the CustomContextMenu policy, which CarryPopup sets along
    // with the menu. The menu is looked up at the click, so it is the one the view carries at that
    // moment. The position arrives in viewport coordinates and has to be mapped to the screen.
    for (QAbstractItemView* view :
         {static_cast<QAbstractItemView*>(FTree), static_cast<QAbstractItemView*>(FList)})
        connect(view, &QWidget::customContextMenuRequested, this, [this, view](const QPoint& at) {
            if (!ViewHandlersOn(view)) return;
            if (QMenu* menu = FCarried[view]) menu->popup(view->viewport()->mapToGlobal(at));
        });
}

void TMainForm::BindOwnCommands() {
    BindCommand(TMainCommand::Exit, [this] { close(); });
    BindCommand(TMainCommand::ExpandCollapse, [this] { ExpandCollapse(); });
    BindCommand(TMainCommand::Columns, [this] {
        ShowColumnsSettingsForm(
            ViewSettings(), [this] { UpdateFormOnTreeMouseClick(true); }, this);
    });
    BindCommand(TMainCommand::Start, [this] { StartCommand(); });
    BindCommand(TMainCommand::Stop, [this] { StopCommand(); });
    BindCommand(TMainCommand::DisconnectClients, [this] { DisconnectClientsCommand(); });
    BindCommand(TMainCommand::DeleteDevice, [this] { DeleteDevice(); });
    BindCommand(TMainCommand::SwitchChannel, [this] { SwitchChannel(); });
    // One rule for both items of both menus: the run decides, not the item's caption.
    BindCommand(TMainCommand::CopyValue, [this] { CopyTagText(); });
    BindCommand(TMainCommand::CopyFullPath, [this] { CopyTagText(); });
    BindCommand(TMainCommand::FrequencyControl, [this] {
        // The dialog only sets write values, which the drive's polling takes: only during a run.
        auto* drive = dynamic_cast<TProstarPR6100*>(GetSelectedDevice());
        // The cast gives null both for no selected device and for one of another type, so one test
        // covers both.
        if (!drive || !AppState().GetRunning()) return;
        TPR6100ControlForm form(this);
        form.SetDevice(drive);
        TRegisteredDialog(form).Exec();
    });
    BindCommand(TMainCommand::Diagnostics, [this] {
        // No arguments, no wait, no shell.
        const std::string program = ProgramFolder() + "/" + MainTexts::DiagnosticsProgram;
        // On failure the file is examined only to choose the message: present but not started, or
        // missing. The error_code form of is_regular_file returns false instead of throwing, so a
        // path that cannot be examined is reported as missing.
        if (RunApp(program, {}, false)) return;
        // Said, not silent: a menu item that does nothing looks like one that worked.
        std::error_code error;
        const bool there = std::filesystem::is_regular_file(program, error);
        Messages().Warning(
            Caption(),
            fmt::sprintf(there ? MainTexts::DiagnosticsNotStarted : MainTexts::DiagnosticsMissing, program));
    });
    BindCommand(TMainCommand::Help, [this] {
        // The document is installed beside the program; the working folder is wherever the desktop
        // started it.
        const std::string path = ProgramFolder() + "/" + MainTexts::HelpFile;
        // Without the document the shell would open nothing and say nothing.
        std::error_code error;
        if (!std::filesystem::is_regular_file(path, error)) {
            Messages().Warning(Caption(), fmt::sprintf(MainTexts::HelpMissing, path));
            return;
        }
        OpenOnDesktop(path, Caption());
    });
    BindCommand(TMainCommand::OpenAppDir, [this] { OpenOnDesktop(GetAppDataPath(), Caption()); });
}

void TMainForm::ChannelsUpdated() {
    // The list reads its cells when painted: told, it shows the new names at once.
    SetViewRegsView();
    if (FCompanionUpdates.Channels) FCompanionUpdates.Channels();
}

// A later binding replaces the earlier one, and an empty function counts as unbound. ApplyControls
// follows at once because an action without a runnable command stays disabled, so binding is what
// can make it available.
void TMainForm::BindCommand(TMainCommand command, std::function<void()> run) {
    FCommands[command] = std::move(run);
    ApplyControls(FControlStates);
}

std::vector<QAction*> TMainForm::ActionsOf(TMainCommand command) const {
    std::vector<QAction*> out;
    for (const TBound& bound : FActions)
        if (bound.Action && bound.Command == command && !bound.Action->menu()) out.push_back(bound.Action);
    return out;
}

QMenu* TMainForm::ContextMenu(const std::string& name) const {
    const auto found = FContextMenus.find(name);
    return found == FContextMenus.end() ? nullptr : found->second.data();
}

// The function is asked again at each ApplyControls, so it must not cause another one itself,
// which would recurse without end.
void TMainForm::SetCommandEnabler(TMainCommand command, std::function<bool()> enabled) {
    FEnablers[command] = std::move(enabled);
    ApplyControls(FControlStates);
}

// Kept under the action's object name. A later selection can overwrite it, since ApplySelection
// writes the states of the items it derives.
void TMainForm::ShowItem(const std::string& name, bool visible) {
    FItemStates[name].Visible = visible;
    ApplyControls(FControlStates);
}

// Swaps the menu a view carries. The actions are also added to the view itself, because that is
// what lets their widget shortcuts work while the view has the focus. The old menu's actions must
// come off first, or their keys would go on acting; with null the view is left with neither menu
// nor keys.
void TMainForm::CarryPopup(QWidget* view, QMenu* menu) {
    QPointer<QMenu>& carried = FCarried[view];
    if (carried)
        for (QAction* action : carried->actions()) view->removeAction(action);
    carried = menu;
    if (!menu) {
        view->setContextMenuPolicy(Qt::NoContextMenu);
        return;
    }
    for (QAction* action : menu->actions()) view->addAction(action);
    view->setContextMenuPolicy(Qt::CustomContextMenu);
}

// Actions, buttons and double clicks all come here for their handler. An unbound command does
// nothing, and when RunUserCommand returns false the actions are left as they are. The refresh
// afterwards is skipped when there are no enablers to ask again.
void TMainForm::Run(TMainCommand command) {
    const auto found = FCommands.find(command);
    if (found == FCommands.end() || !found->second) return;
    if (!RunUserCommand(found->second)) return;
    // The command may have changed what an enabler decides (a deletion empties the clipboard).
    if (!FEnablers.empty()) ApplyControls(FControlStates);
}

void TMainForm::CopyTagText() {
    // An empty result leaves the clipboard alone, so a copy with nothing to copy does not wipe
    // what was there.
    if (const std::optional<std::string> text = TagTextToCopy())
        QGuiApplication::clipboard()->setText(Q(*text));
}

// Finalises before closing, and the flag tells the destructor not to do it a second time. The
// close still passes through closeEvent and CanClose.
void TMainForm::ForceExit() {
    FForceExit = true;
    if (!FFinalized) {
        FFinalized = true;
        FormDestroyFinalization();
    }
    close();
}

void TMainForm::closeEvent(QCloseEvent* event) {
    if (CanClose())
        event->accept();
    else
        event->ignore();
}

void TMainForm::showEvent(QShowEvent* event) {
    FHidden = false;
    QMainWindow::showEvent(event);
}

void TMainForm::hideEvent(QHideEvent* event) {
    // A minimised window still counts as shown: only a real hide stops the refresh of its rows.
    if (!isMinimized()) FHidden = true;
    QMainWindow::hideEvent(event);
}

// An action is enabled only if its command is bound, its enabler, control and item state agree,
// and the window is not held; a missing enabler, control or item state counts as agreement. One
// refusal is enough: all others agreeing but the item state off gives a grey entry. Visibility
// depends on the control and the item state only, so an enabler can grey an action but not hide
// it.
void TMainForm::ApplyControls(const TMainControls& controls) {
    FControlStates = controls;
    if (FListView)
        FListView->setSelectionMode(controls.Enabled(TMainControl::ListMultiSelect)
                                        ? QAbstractItemView::ExtendedSelection
                                        : QAbstractItemView::SingleSelection);
    // Asked before the loop, so a command shown by four actions asks its enabler once and all four
    // get the same answer.
    std::map<TMainCommand, bool> agreed;
    for (const auto& [command, enabled] : FEnablers)
        if (enabled) agreed[command] = enabled();
    // Held, nothing acts: the device's own buttons neither.
    const bool held = controls.Held();
    if (FButtonsPanel) FButtonsPanel->setEnabled(!held);
    for (const TBound& bound : FActions) {
        if (!bound.Action) continue;
        if (bound.Action->menu()) {
            bound.Action->setEnabled(!held && (!bound.Control || controls.Enabled(*bound.Control)));
            if (bound.Control) bound.Action->setVisible(controls.Visible(*bound.Control));
            continue;
        }
        const auto command = FCommands.find(bound.Command);
        const bool runnable = command != FCommands.end() && command->second;
        bool enabled = runnable, visible = true;
        if (const auto say = agreed.find(bound.Command); say != agreed.end())
            enabled = enabled && say->second;
        if (bound.Control) {
            enabled = enabled && controls.Enabled(*bound.Control);
            visible = controls.Visible(*bound.Control);
        }
        // The selection has its say by the item's name.
        const auto item = FItemStates.find(bound.Action->objectName().toStdString());
        if (item != FItemStates.end()) {
            enabled = enabled && item->second.Enabled;
            visible = visible && item->second.Visible;
            if (item->second.Caption) {
                // A key the item only shows stays beside its new caption.
                const QString text = bound.Action->text();
                // For a text of Expand, tab, F4 and the new caption Collapse, mid keeps the tab
                // and F4, giving Collapse, tab, F4. Without a tab the position is -1 and the
                // caption stands alone.
                const qsizetype key = text.indexOf(QLatin1Char('\t'));
                bound.Action->setText(Q(*item->second.Caption) + (key < 0 ? QString() : text.mid(key)));
            }
        }
        bound.Action->setEnabled(enabled && !held);
        bound.Action->setVisible(visible);
    }
}

void TMainForm::SetRefreshTimer(bool on, int intervalMs) {
    // The interval is set first because start() without an argument uses the stored one. Starting
    // a timer that already runs begins its period anew.
    FTimer->setInterval(intervalMs);
    if (on)
        FTimer->start();
    else
        FTimer->stop();
    if (!on) FButtonsPanel->hide();
}

void TMainForm::CreateTrayIcon() {
    // Without a tray the window is never hidden (it minimises), so nothing is lost.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
    FTrayIcon = std::make_unique<QSystemTrayIcon>(
        QIcon::fromTheme(QStringLiteral("computer"), style()->standardIcon(QStyle::SP_ComputerIcon)));
    FTrayIcon->setToolTip(QString::fromUtf8(MainTexts::AppTitle));
    connect(FTrayIcon.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason != QSystemTrayIcon::DoubleClick) return;
                showNormal();
                activateWindow();
            });
    FTrayIcon->show();
}

void TMainForm::HideOrMinimise() {
    if (FTrayIcon)
        hide();
    else
        showMinimized();
}

void TMainForm::CloseWindow() {
    close();
}

std::string TMainForm::Caption() const {
    return windowTitle().toStdString();
}

void TMainForm::SetCaption(const std::string& caption) {
    setWindowTitle(Q(caption));
}

void TMainForm::ShowConfigPath(const std::string& path) {
    FPathPanel->setText(Q(path));
}

void TMainForm::ShowConnection(bool connected, const std::string& text) {
    // The cast relies on BuildLayout having put a TConnectionShape there; no other widget may be
    // assigned to this member.
    static_cast<TConnectionShape*>(FConnectionShape)->SetConnected(connected);
    FConnectionLabel->setText(Q(text));
}

void TMainForm::RepaintRows(int first, int last) {
    FListModel->RefreshRows(first, last);
    // New values may be wider than the ones the columns were fitted to.
    FitColumns(false);
}

int TMainForm::TopVisibleRow() const {
    const QModelIndex top = FListView->indexAt(QPoint(1, 1));
    return top.isValid() ? top.row() : 0;
}

// Rows have a uniform height, so row 0 stands for all of them. The added one covers a partly
// visible last row: a viewport of 410 pixels with rows of 20 gives 20 + 1 = 21. An empty list has
// no positive height hint and gives 0.
int TMainForm::VisibleRowCount() const {
    const int height = FListView->sizeHintForRow(0);
    return height > 0 ? FListView->viewport()->height() / height + 1 : 0;
}

void TMainForm::CloseAllWindows() {
    DialogsControl().CloseAllWindows();
}

std::optional<std::string> TMainForm::AskSaveFileName() {
    TFileChoice choice = FileChoiceFor(TFileKind::SaveConfig);
    choice.Caption = MainTexts::SaveCaption;
    return FileDialogs().SaveFile(choice);
}

// ---- the configuration tree ----

void TMainForm::ShowSettings() {
    // Rebuilds the tree for the current configuration, or an empty one when there is none. Each
    // progress hook is optional and passed on only if set. FSelectedNode is cleared before the
    // rebuild, so no pointer to an old node is compared or followed when the root is selected at
    // the end.
    TConfiguration* config = Configuration();
    if (config) {
        TTreeProgress progress;
        TProgressHooks& hooks = ProgressHooks();
        if (hooks.ShowStatusWindow)
            progress.Show = [&hooks](const std::string& t, int m) { hooks.ShowStatusWindow(t, m); };
        if (hooks.ProgressNextStep) progress.Step = hooks.ProgressNextStep;
        if (hooks.CloseStatusWindow) progress.Close = hooks.CloseStatusWindow;
        FSelectedNode = nullptr;
        FTreeState.Build(*config, progress);
    } else {
        FSelectedNode = nullptr;
        FTreeState.Init();
    }
    FTree->expand(FTreeModel->IndexOf(FTreeState.Root()));
    UpdateFormOnTreeMouseClick(FTreeState.Root(), true);
}

// Reached when the current node changes by other means than a mouse press, such as the arrow keys;
// for a press, eventFilter has already made the node current. With no current index the selection
// stays as it was.
void TMainForm::SystemTreeViewChangeEvent() {
    if (TTreeNode* node = TSystemTreeModel::NodeOf(FTree->currentIndex()))
        UpdateFormOnTreeMouseClick(node, true);
}

// Makes node current, derives its device, group and menu states, and shows its list. The previous
// node is saved first because with refresh false the list is refilled only if the node differs.
// Clicking the same node again therefore renews header and menus but keeps the list and its
// selected rows.
void TMainForm::UpdateFormOnTreeMouseClick(TTreeNode* node, bool refresh) {
    TTreeNode* previous = FSelectedNode;
    // Without the flag, setCurrentIndex would raise currentChanged, whose handler would enter this
    // method a second time with refresh set.
    FTreeEventsBlocked = true;
    FTree->setCurrentIndex(FTreeModel->IndexOf(node));
    FTreeEventsBlocked = false;
    FTreeSelected = true;
    FRegsViewSelected = false;
    LockMenuItems();
    FSelectedNode = node;
    TConfiguration* config = Configuration();
    TSelectionContext context;
    context.ReadOnly = ConfigIsReadOnly();
    context.Locked = config && config->GetLocked();
    context.Running = AppState().GetRunning();
    context.Clients = FOpc.ClientsCount();
    context.EnableChannelSwitch = AppSettings().EnableChannelSwitch;
    context.EnableSwitchDevicePoll = AppSettings().EnableSwitchDevicePoll;
    context.ListClickedLast = FRegsViewSelected;
    const TSelectionState selection = DeriveSelection(node, context, FItemStates);
    FDevice = selection.Device;
    FDeviceGroup = selection.DeviceGroup;
    FGroup = selection.Group;
    if (node && node->Kind == TNodeKind::DeviceGroup) FDevicesList = selection.Devices;
    ApplySelection(selection);
    if (refresh || node != previous) SetViewRegsView();
}

// States are merged by name, so an item the selection does not mention keeps its earlier state.
// ApplyControls comes last because it reads what the steps before it wrote. An empty popup name
// takes the menu away from that view.
void TMainForm::ApplySelection(const TSelectionState& selection) {
    for (const auto& [name, state] : selection.Items) FItemStates[name] = state;
    FHeaderLabel->setText(Q(selection.Header));
    CarryPopup(FTree, selection.TreePopup.empty() ? nullptr : ContextMenu(selection.TreePopup));
    CarryPopup(FList, selection.ListPopup.empty() ? nullptr : ContextMenu(selection.ListPopup));
    PrepareExpandCollapse(selection.TreePopup);
    ApplyControls(FControlStates);
}

void TMainForm::ClearPopups() {
    CarryPopup(FTree, nullptr);
    CarryPopup(FList, nullptr);
}

void TMainForm::PrepareExpandCollapse(const std::string& popup) {
    const auto item = ExpandCollapseItems().find(popup);
    if (item == ExpandCollapseItems().end()) return;
    FItemStates[item->second].Visible = FSelectedNode && !FSelectedNode->Children.empty();
}

// Runs as the menu opens, because a node can be expanded or collapsed without a new selection, and
// the caption has to match its state at that moment.
void TMainForm::ShowExpandCollapse(const std::string& popup) {
    const auto item = ExpandCollapseItems().find(popup);
    if (item == ExpandCollapseItems().end() || !FSelectedNode) return;
    TItemState& state = FItemStates[item->second];
    if (!state.Visible) return;
    const bool expanded = FTree->isExpanded(FTreeModel->IndexOf(FSelectedNode));
    state.Caption = expanded ? SystemTreeTexts::Collapse : SystemTreeTexts::Expand;
    ApplyControls(FControlStates);
}

void TMainForm::ExpandCollapse() {
    if (!FSelectedNode) return;
    const QModelIndex index = FTreeModel->IndexOf(FSelectedNode);
    FTree->setExpanded(index, !FTree->isExpanded(index));
}

// Opens no dialog: it finds the object's node, expands it if it has children, and selects it. An
// object without a node is ignored. Since refresh is false, asking for the node already selected
// keeps the list as it is.
void TMainForm::ShowDeviceSettings(const void* object) {
    // The companion windows ask too, and they are not held with the window.
    if (!AcceptsUserActions()) return;
    TTreeNode* node = FTreeState.Find(object);
    if (!node) return;
    if (!node->Children.empty()) FTree->expand(FTreeModel->IndexOf(node));
    UpdateFormOnTreeMouseClick(node, false);
}

void TMainForm::InsertDeviceGroupInSystemTree(TDeviceGroup* group) {
    FTreeState.InsertDeviceGroup(FSelectedNode, group);
    SetConfigChanged(true);
}

// Without a selected device group, or when its node is not found, the device goes under the root.
// The parent is read back from the drawn node and expanded so that the new device can be seen.
void TMainForm::AddDeviceNode(TDevice* device) {
    TTreeNode* parent = FDeviceGroup ? FTreeState.Find(FDeviceGroup) : FTreeState.Root();
    parent = FTreeState.DrawDeviceNode(parent ? parent : FTreeState.Root(), device)->Parent;
    FTree->expand(FTreeModel->IndexOf(parent));
}

// The expanded state is read before the redraw and put back as the last step. The index is asked
// for again at the end rather than reused, because a QModelIndex is not meant to be kept across
// changes to the model.
void TMainForm::RedrawDeviceNode(TDevice* device) {
    TTreeNode* node = FTreeState.Find(device);
    if (!node) return;
    const QModelIndex index = FTreeModel->IndexOf(node);
    const bool expanded = FTree->isExpanded(index);
    // The selected node may be one of the groups drawn again: the device's node is selected instead.
    const bool inside = FSelectedNode && TSystemTreeState::GetDeviceFromTreeNode(FSelectedNode) == device;
    if (inside) FSelectedNode = node;
    FTreeState.DrawDeviceNode(node->Parent, device, node);
    if (inside) UpdateFormOnTreeMouseClick(node, false);
    FTree->setExpanded(FTreeModel->IndexOf(node), expanded);
}

void TMainForm::AddGroupNode(TGroup* group) {
    if (!FSelectedNode) return;
    FTreeState.AddGroupToTreeNode(FSelectedNode, group);
    FTree->expand(FTreeModel->IndexOf(FSelectedNode));
}

// A node without a tag group keeps its title. Passing the selected node with refresh false renews
// header and menus without reloading the list.
void TMainForm::RetitleSelectedNode() {
    if (!FSelectedNode) return;
    if (const TGroup* group = FSelectedNode->Group()) FTreeState.Retitle(FSelectedNode, group->GetName());
    UpdateFormOnTreeMouseClick(FSelectedNode, false);
}

// Only a tag group's node is deleted here. The parent is read before DeleteNode, after which the
// old pointer must not be used. Clearing FSelectedNode makes the next call see a different node,
// so the list is refilled even with refresh false.
void TMainForm::DeleteSelectedGroupNode() {
    if (!FSelectedNode || FSelectedNode->Kind != TNodeKind::TagGroup) return;
    TTreeNode* parent = FSelectedNode->Parent;
    FTreeState.DeleteNode(FSelectedNode);
    FSelectedNode = nullptr;
    UpdateFormOnTreeMouseClick(parent ? parent : FTreeState.Root(), false);
}

// Tags come back in list order, whatever order they were clicked in: rows 7, 2 and 5 give the tags
// at 2, 5 and 7. Rows outside FTagsList are dropped, and while devices are shown the result is
// empty.
std::vector<TTag*> TMainForm::SelectedTags() const {
    std::vector<TTag*> tags;
    if (!FListModel->ShowsTags()) return tags;
    QModelIndexList rows = FListView->selectionModel()->selectedRows();
    std::sort(rows.begin(), rows.end(),
              [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    for (const QModelIndex& row : rows)
        if (row.row() >= 0 && static_cast<std::size_t>(row.row()) < FTagsList.size())
            tags.push_back(FTagsList[static_cast<std::size_t>(row.row())]);
    return tags;
}

// With 5 tags, row 4 becomes the current and only selected row. FSelectedTag is also set directly,
// so it does not depend on the selection signal. An empty list ends with nothing selected.
void TMainForm::SelectLastTagRow() {
    FListView->clearSelection();
    if (FTagsList.empty()) return;
    const QModelIndex last = FListModel->index(static_cast<int>(FTagsList.size()) - 1, 0);
    FListView->selectionModel()->setCurrentIndex(
        last, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    FSelectedTag = FTagsList.back();
}

// Unlike the group version this does not check the node's kind, so the caller must have the right
// node selected. The parent, or else the root, becomes the new selection.
void TMainForm::DeleteSelectedDeviceNode() {
    if (!FSelectedNode) return;
    TTreeNode* parent = FSelectedNode->Parent;
    FTreeState.DeleteNode(FSelectedNode);
    FSelectedNode = nullptr;
    UpdateFormOnTreeMouseClick(parent ? parent : FTreeState.Root(), true);
}

std::string TMainForm::HeaderText() const {
    return FHeaderLabel->text().toStdString();
}

// A locked configuration, an open progress window or a detached tree makes the double click do
// nothing. During a run only a group with settings of its own leads to EditGroup, and everything
// else to ShowDeviceSettings. Otherwise the innermost selection decides: a tag group before its
// device, a device before its device group.
void TMainForm::TreeDoubleClick() {
    TConfiguration* config = Configuration();
    if ((config && config->GetLocked()) || GetProgressWindowOpen() ||
        !FControlStates.Enabled(TMainControl::TreeEvents))
        return;
    if (AppState().GetRunning()) {
        Run(!FGroup || !FGroup->GetHasSettings() ? TMainCommand::ShowDeviceSettings
                                                 : TMainCommand::EditGroup);
    } else if (FGroup) {
        Run(TMainCommand::EditGroup);
    } else if (FDevice) {
        Run(TMainCommand::EditDevice);
    } else if (FDeviceGroup) {
        Run(TMainCommand::EditGroup);
    }
}

namespace {
// What a user does to a view: a click, a key, a context menu.
bool IsUserInput(const QEvent& event) {
    // Paint, resize and wheel events are not in the list, so a detached view still redraws and can
    // be scrolled with the wheel.
    switch (event.type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ContextMenu:
            return true;
        default:
            return false;
    }
}
}  // namespace

// The viewport counts as its view, because mouse events arrive with the viewport as the watched
// object. FListView is tested first since the tree's filter is installed before the list exists.
// Other objects are let through.
bool TMainForm::ViewHandlersOn(const QObject* view) const {
    if (view == FTree || view == FTree->viewport()) return FControlStates.Enabled(TMainControl::TreeEvents);
    if (FListView && (view == FListView || view == FListView->viewport()))
        return FControlStates.Enabled(TMainControl::ListEvents);
    return true;
}

// Returning true ends the event here. A press in the tree is passed on instead, and the view then
// finds the node already current, so the selection is not handled twice.
bool TMainForm::eventFilter(QObject* watched, QEvent* event) {
    // Detached, a view takes nothing the user does: no row is selected, no node changes, no key acts.
    if (IsUserInput(*event) && !ViewHandlersOn(watched)) return true;
    if (FListView && watched == FListView->viewport() && event->type() == QEvent::Resize) FitColumns(false);
    if (watched == FTree->viewport()) {
        if (event->type() == QEvent::MouseButtonDblClick) {
            // Never expands by itself: the double click opens the selection's settings.
            TreeDoubleClick();
            return true;
        }
        if (event->type() == QEvent::MouseButtonPress && FControlStates.Enabled(TMainControl::TreeEvents)) {
            // Any button selects first, so a right click's menu fits the node under it.
            const auto* press = static_cast<QMouseEvent*>(event);
            if (TTreeNode* node = TSystemTreeModel::NodeOf(FTree->indexAt(press->position().toPoint())))
                UpdateFormOnTreeMouseClick(node, false);
        }
    } else if (watched == FTree && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Escape) {
            UpdateFormOnTreeMouseClick(FTreeState.Root(), true);
            return true;
        }
        if (key->modifiers() == Qt::ControlModifier &&
            (key->key() == Qt::Key_Up || key->key() == Qt::Key_Down) &&
            FControlStates.Enabled(TMainControl::TreeEvents)) {
            // The key goes through the menu's action, found by name, and so does nothing while
            // that item is hidden. The event is consumed either way, or the tree would use it
            // itself.
            QAction* move = findChild<QAction*>(key->key() == Qt::Key_Up ? QString("MoveUpItem")
                                                                         : QString("MoveDownItem"));
            if (move && move->isVisible()) move->trigger();
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

// ---- the list ----

TAppViewSettings& TMainForm::ViewSettings() {
    // The shared settings come first. A form without them creates its own at first use and keeps
    // them, so widths changed here are still there at the next call.
    if (TAppViewSettings* global = AppViewSettings()) return *global;
    if (!FOwnViewSettings) FOwnViewSettings = std::make_unique<TAppViewSettings>();
    return *FOwnViewSettings;
}

void TMainForm::SetViewRegsView() {
    if (FDevice)
        ShowDeviceTagsSettings();
    else
        ShowDevicesSettings();
    // The header counts what the list shows: a tag added, pasted or deleted changes it too.
    if (FSelectedNode) FHeaderLabel->setText(Q(DeriveSelection(FSelectedNode, TSelectionContext{}).Header));
}

// Whether a double click in the list may act is decided here from the configuration's lock and
// remembered for ListDoubleClick, so a changed lock takes effect there only after the next call.
// The header stays empty if no node is selected.
void TMainForm::SetEditRegsView() {
    FHeaderLabel->clear();
    TConfiguration* config = Configuration();
    FListDoubleClick = !(config && config->GetLocked());
    SetViewRegsView();
}

// Gives each column its stored width, then lets FitColumns adjust them to the window. The flag is
// up during the loop so that these widths are not saved as the user's, and must be down again
// before FitColumns, which returns at once while it is up.
void TMainForm::ShowColumns(const TDeviceColumnsList* list, const std::vector<TDeviceColumn*>& columns) {
    FColumnsSection = list ? list->GetSection() : std::string();
    FSizingColumns = true;
    for (std::size_t i = 0; i < columns.size(); ++i)
        FListView->header()->resizeSection(static_cast<int>(i), columns[i]->Width);
    FSizingColumns = false;
    FitColumns(true);
}

// Gathers each column's stored, default and needed width, and applies the computed widths that
// differ from the present ones. With fresh set, 0 is passed as the shown width, so what is on
// screen does not count. The early return covers a list without its model, a finalised form, and
// calls that come back through resizeSection.
void TMainForm::FitColumns(bool fresh) {
    if (FFinalized || !FListModel || FListView->model() != FListModel || FSizingColumns) return;
    QHeaderView* header = FListView->header();
    std::vector<TColumnFit> fits;
    for (int i = 0; i < FListModel->columnCount(); ++i) {
        const TDeviceColumn* column = FListModel->Column(i);
        if (!column) return;
        TColumnFit fit;
        fit.Width = column->Width;
        fit.Default = DefaultColumnWidth(FColumnsSection, column->PropertyName);
        // The wider of caption and cells counts: a caption needing 80 pixels over cells needing
        // 120 gives 120. The cast is needed because QTreeView declares sizeHintForColumn
        // protected, while its base class has it public.
        fit.Content = std::max(header->sectionSizeHint(i),
                               static_cast<QAbstractItemView*>(FListView)->sizeHintForColumn(i));
        fit.Shown = fresh ? 0 : header->sectionSize(i);
        fit.FreeText = IsFreeTextColumn(*column);
        fits.push_back(fit);
    }
    const std::vector<int> widths = FitColumnWidths(fits, FListView->viewport()->width());
    // Laid out, not chosen: view.xml keeps the user's widths only.
    FSizingColumns = true;
    for (std::size_t i = 0; i < widths.size(); ++i)
        if (header->sectionSize(static_cast<int>(i)) != widths[i])
            header->resizeSection(static_cast<int>(i), widths[i]);
    FSizingColumns = false;
}

void TMainForm::ShowDeviceTagsSettings() {
    // Found by the names given in BuildLayout; renaming a button there without changing it here
    // would give a null pointer.
    auto* update = FButtonsPanel->findChild<QPushButton*>("UpdateButton");
    auto* control = FButtonsPanel->findChild<QPushButton*>("ControlButton1");
    if (!FDevice) {
        FTagsList.clear();
        FDevicesList.clear();
        FListModel->Clear();
        FButtonsPanel->hide();
        return;
    }
    const bool running = AppState().GetRunning();
    // Hidden first, the control button comes back only for a dtProstarPR6100 during a run with no
    // clients; with one client connected the panel shows but the button does not. For dtSimulation
    // the panel stays hidden even during a run.
    control->hide();
    update->setVisible(FDevice->GetEnableUpdatePoll());
    const TDeviceType type = FDevice->GetDeviceType();
    if (type == dtProstarPR6100) {
        FButtonsPanel->setVisible(running);
        control->setVisible(running && FOpc.ClientsCount() == 0);
    } else if (type == dtSimulation) {
        FButtonsPanel->hide();
    } else {
        FButtonsPanel->setVisible(running);
    }
    ShowTagsSettings();
}

namespace {
bool LockedAndProtected() {
    TConfiguration* config = Configuration();
    return config && config->GetLocked() && config->GetConfigProtected();
}
}  // namespace

// Needs a non-null FDevice, which ShowDeviceTagsSettings has tested. The widths are set last,
// because the header's sections must exist before they can be resized. A device type without a
// column list gets no columns.
void TMainForm::ShowTagsSettings() {
    FTagsList.clear();
    FDevicesList.clear();
    FDevice->GetTagsByGroup(FGroup, FTagsList);
    std::vector<TDeviceColumn*> columns;
    if (TDeviceColumnsList* list = ViewSettings().GetItem(FDevice->GetDeviceType()))
        columns = PlanColumns(*list, AppState().GetRunning(), LockedAndProtected());
    FListModel->ShowTags(&FTagsList, columns);
    ShowColumns(ViewSettings().GetItem(FDevice->GetDeviceType()), columns);
}

// The columns of the device list are looked up under the value 0 instead of a particular device's
// type. Without a device group an empty name goes to DevicesToShow. The button panel is hidden, as
// it belongs to a single device.
void TMainForm::ShowDevicesSettings() {
    FTagsList.clear();
    FDevicesList = DevicesToShow(FDeviceGroup ? FDeviceGroup->GetFullName() : std::string());
    FButtonsPanel->hide();
    std::vector<TDeviceColumn*> columns;
    if (TDeviceColumnsList* list = ViewSettings().GetItem(static_cast<TDeviceType>(0)))
        columns = PlanColumns(*list, AppState().GetRunning(), LockedAndProtected());
    FListModel->ShowDevices(&FDevicesList, columns);
    ShowColumns(ViewSettings().GetItem(static_cast<TDeviceType>(0)), columns);
}

// During a run the list carries TagsPopup3 whatever is selected, and the item states are left
// alone. Otherwise two or more rows give TagsPopup2, and fewer give TagsPopup. Only the items
// named by ConfigMenuItemNames are then taken from the new selection state, so that the others
// keep what the tree set.
void TMainForm::OnEditRegsViewClick() {
    FRegsViewSelected = true;
    FTreeSelected = false;
    if (AppState().GetRunning()) {
        CarryPopup(FList, ContextMenu("TagsPopup3"));
        return;
    }
    if (FListView->selectionModel()->selectedRows().size() > 1) {
        CarryPopup(FList, ContextMenu("TagsPopup2"));
        FItemStates["ChangeTagsGroupSettingsMenuItem"].Visible =
            FDevice && FDevice->GetEnableChangeTagsGroupSettings();
    } else {
        CarryPopup(FList, ContextMenu("TagsPopup"));
    }
    // The items of "Конфигурация" now follow the list.
    TConfiguration* config = Configuration();
    TSelectionContext context;
    context.ReadOnly = ConfigIsReadOnly();
    context.Locked = config && config->GetLocked();
    context.Running = AppState().GetRunning();
    context.Clients = FOpc.ClientsCount();
    context.ListClickedLast = true;
    const TSelectionState selection = DeriveSelection(FSelectedNode, context, FItemStates);
    for (const std::string& name : ConfigMenuItemNames()) {
        const auto item = selection.Items.find(name);
        if (item != selection.Items.end()) FItemStates[name] = item->second;
    }
    ApplyControls(FControlStates);
}

// The group's node has to be selected with refresh before the search, because that is what fills
// FTagsList. A tag whose group has no node changes nothing; one that is not in the refilled list
// leaves the group selected without a current tag.
void TMainForm::ShowTag(TTag* tag) {
    if (!tag || !AcceptsUserActions()) return;
    TTreeNode* node = FTreeState.Find(tag->GetGroup());
    if (!node) return;
    for (TTreeNode* up = node->Parent; up; up = up->Parent) FTree->expand(FTreeModel->IndexOf(up));
    FTree->expand(FTreeModel->IndexOf(node));
    UpdateFormOnTreeMouseClick(node, true);
    const auto found = std::find(FTagsList.begin(), FTagsList.end(), tag);
    if (found == FTagsList.end()) return;
    const QModelIndex row = FListModel->index(static_cast<int>(found - FTagsList.begin()), 0);
    FListView->setFocus();
    FListView->setCurrentIndex(row);
    FListView->scrollTo(row);
}

// A tag leads to WriteTag on a dtSimulation device at any time, and on others only during a run
// without clients; running with 2 clients on a dtProstarPR6100 gives EditTag. A row of the device
// list selects that device in the tree instead.
void TMainForm::ListDoubleClick(int row) {
    if (!FListDoubleClick || row < 0) return;
    if (FListModel->ShowsTags()) {
        if (!FDevice) return;
        const bool write =
            (AppState().GetRunning() && FOpc.ClientsCount() == 0) || FDevice->GetDeviceType() == dtSimulation;
        Run(write ? TMainCommand::WriteTag : TMainCommand::EditTag);
    } else if (static_cast<std::size_t>(row) < FDevicesList.size()) {
        ShowDeviceSettings(FDevicesList[static_cast<std::size_t>(row)]);
    }
}

}  // namespace orvik
