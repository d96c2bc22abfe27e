/*
 * Builds a window that lists the server's log sources in a tree and shows the lines of the
 * selected one. A sources message from the pipe client rebuilds the tree and gives each source,
 * but no group, its own consumer of the shared logs. A timer drives the rest: at each tick Refresh
 * calls the client's Start again, updates the status line and copies the selected consumer's lines
 * into the memo. Nodes refer to consumers by position, so the tree and the consumer list are
 * emptied together.
 */
#include "diagnostics/DiagnosticsForm.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QSplitter>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "diagnostics/PipeClient.h"
#include "foundation/PipeProtocol.h"

namespace orvik::diagnostics {

namespace {
constexpr int kToolBarHeight = 40;
constexpr int kImageSize = 32;
constexpr int kToolButtonWidth = 39;
constexpr int kToolButtonHeight = 38;
constexpr int kLabelPanelHeight = 33;
constexpr int kStatusPanelWidth = 50;
constexpr int kImageRole = Qt::UserRole;
constexpr int kConsumerRole = Qt::UserRole + 1;  // index + 1 into the consumers; 0 for a group

QAction* AddToolButton(QToolBar& bar, const char* objectName, const char* caption,
                       QStyle::StandardPixmap image) {
    QAction* action = bar.addAction(QApplication::style()->standardIcon(image), QString::fromUtf8(caption));
    action->setToolTip(QString::fromUtf8(caption));
    // The bar makes the button inside addAction; the name and size belong to that widget, not to
    // the action.
    QWidget* button = bar.widgetForAction(action);
    button->setObjectName(objectName);
    button->setFixedSize(kToolButtonWidth, kToolButtonHeight);
    return action;
}
}  // namespace

// Needs a live QApplication, for the widgets and for the program path. The widgets come first
// because the pipe handlers and ShowConnectionState use them; SetRunning comes last and needs the
// timer and both actions.
TMainForm::TMainForm()
    : FLogs(std::make_shared<TLogs>()),
      FPipeClient(std::make_unique<TPipeProtocolClient>(std::make_unique<TPipeClient>())),
      FProgramFile(QCoreApplication::applicationFilePath().toStdString()) {
    setWindowTitle(QString::fromUtf8(FormTexts::Caption));
    resize(kFormWidth, kFormHeight);

    auto* toolBar = new QToolBar(this);
    toolBar->setObjectName("ToolBar1");
    toolBar->setMovable(false);
    toolBar->setFixedHeight(kToolBarHeight);
    toolBar->setIconSize(QSize(kImageSize, kImageSize));
    toolBar->setToolButtonStyle(Qt::ToolButtonIconOnly);
    addToolBar(toolBar);
    // The 38 px buttons fill the 40 px bar: a 1 px margin, not the style's wider one.
    constexpr int toolBarMargin = (kToolBarHeight - kToolButtonHeight) / 2;
    toolBar->layout()->setContentsMargins(toolBarMargin, toolBarMargin, toolBarMargin, toolBarMargin);
    FResume = AddToolButton(*toolBar, "ResumeToolButton", FormTexts::Resume, QStyle::SP_MediaPlay);
    FStop = AddToolButton(*toolBar, "StopToolButton", FormTexts::Stop, QStyle::SP_MediaStop);
    toolBar->addSeparator();
    QAction* newWindow =
        AddToolButton(*toolBar, "NewWindowsToolButton", FormTexts::NewWindow, QStyle::SP_DesktopIcon);
    connect(FResume, &QAction::triggered, this, [this] { SetRunning(true); });
    connect(FStop, &QAction::triggered, this, [this] { SetRunning(false); });
    connect(newWindow, &QAction::triggered, this, [this] { StartNewWindow(); });

    auto* splitter = new QSplitter(Qt::Horizontal, this);
    splitter->setObjectName("Splitter1");
    splitter->setChildrenCollapsible(false);
    FSourcesTreeView = new QTreeWidget(splitter);
    FSourcesTreeView->setObjectName("SourcesTreeView");
    FSourcesTreeView->setHeaderHidden(true);
    FSourcesTreeView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    FSourcesTreeView->setIconSize(QSize(16, 16));

    auto* right = new QWidget(splitter);
    right->setObjectName("RightPanel");
    auto* rightLayout = new QVBoxLayout(right);
    rightLayout->setContentsMargins(0, 0, 0, 0);
    rightLayout->setSpacing(0);
    auto* panel2 = new QFrame(right);
    panel2->setObjectName("Panel2");
    panel2->setFrameShape(QFrame::StyledPanel);
    panel2->setFixedHeight(kLabelPanelHeight);
    auto* panelLayout = new QHBoxLayout(panel2);
    panelLayout->setContentsMargins(8, 0, 8, 0);
    FSourceLabel = new QLabel(panel2);
    FSourceLabel->setObjectName("SourceLabel");
    panelLayout->addWidget(FSourceLabel);
    FLogsMemo = new QPlainTextEdit(right);
    FLogsMemo->setObjectName("LogsMemo");
    FLogsMemo->setReadOnly(true);
    FLogsMemo->setLineWrapMode(QPlainTextEdit::NoWrap);
    FLogsMemo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    FLogsMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    rightLayout->addWidget(panel2);
    rightLayout->addWidget(FLogsMemo);
    // This order makes the tree index 0 and the right pane index 1, which the stretch factor and
    // sizes below count on. Only index 1 stretches, so a wider window gives its extra width to the
    // log.
    splitter->addWidget(FSourcesTreeView);
    splitter->addWidget(right);
    splitter->setStretchFactor(1, 1);
    splitter->setSizes({kTreeWidth, kFormWidth - kTreeWidth});
    setCentralWidget(splitter);

    auto* statusBar = new QStatusBar(this);
    statusBar->setObjectName("StatusBar1");
    FStatusPanel = new QLabel(statusBar);
    FStatusPanel->setObjectName("StatusPanel");
    // Wide enough for the waiting line.
    FStatusPanel->setMinimumWidth(kStatusPanelWidth);
    statusBar->addWidget(FStatusPanel);
    setStatusBar(statusBar);

    FTimer1 = new QTimer(this);
    FTimer1->setObjectName("Timer1");
    FTimer1->setInterval(kRefreshMs);
    connect(FTimer1, &QTimer::timeout, this, [this] { Refresh(); });

    // Both handlers are set before Start, so a connection made at once finds them in place.
    FPipeClient->OnSourcesMessage = [this](std::span<const std::uint8_t> message) {
        OnSourcesMessage(message);
    };
    FPipeClient->SetOnPipeServerDisconnect([this] {
        ClearSources();
        ShowConnectionState();
    });
    FPipeClient->Start();
    ShowConnectionState();
    // The source gets a plain pointer, which does not keep the client alive.
    FPipeLogsSource = std::make_shared<TPipeLogsSource>(kPipeSourceName, FPipeClient.get());
    FLogs->AddSource(FPipeLogsSource);
    SetRunning(true);
}

TMainForm::~TMainForm() {
    // The timer stops first, since a tick after the reset below would call Refresh with no client.
    // The child widgets still exist here: Qt deletes them after this body.
    FTimer1->stop();
    FSourcesTreeView->clear();
    // The client first: its handlers point at the source and at this window.
    FPipeClient.reset();
    FLogs->Clear();
}

void TMainForm::SetRunning(bool running) {
    if (running)
        FTimer1->start();
    else
        FTimer1->stop();
    // The buttons mirror the timer: while it runs only Stop is enabled, while it is stopped only
    // Resume.
    FResume->setEnabled(!running);
    FStop->setEnabled(running);
}

bool TMainForm::GetRunning() const {
    return FTimer1->isActive();
}

void TMainForm::StartNewWindow() {
    QProcess::startDetached(QString::fromStdString(FProgramFile), {});
}

// Returns the image number AddNode stored, as the icon itself can't be turned back into one.
int TMainForm::NodeImage(const QTreeWidgetItem& node) {
    return node.data(0, kImageRole).toInt();
}

// Null for no node, for a group and for a number past the list. A node without the role reads as
// 0, so groups need no mark. The third source added holds 3 and gets FConsumers[2].
TLogsConsumer* TMainForm::ConsumerOf(const QTreeWidgetItem* node) const {
    if (!node) return nullptr;
    const int index = node->data(0, kConsumerRole).toInt();
    return index > 0 && static_cast<std::size_t>(index) <= FConsumers.size() ? FConsumers[index - 1].get()
                                                                             : nullptr;
}

void TMainForm::ClearSources() {
    FLogs->ClearConsumers();
    // A source the server named "*" is one of the hub's all-sources consumers, which the call above
    // keeps: each goes by name, so no rebuild leaves one behind.
    for (const auto& consumer : FConsumers) FLogs->RemoveConsumer(consumer);
    // Must be reset with the tree: a new item could get a freed item's address and pass in Refresh
    // for the node already shown.
    FOldSelectedNode = nullptr;
    FSourcesTreeView->clear();
    FConsumers.clear();
    FSourceLabel->clear();
    FLogsMemo->clear();
}

void TMainForm::OnSourcesMessage(std::span<const std::uint8_t> message) {
    // Cleared before reading, so an unreadable message leaves an empty tree rather than the
    // previous sources.
    ClearSources();
    std::string text;
    std::size_t size = 0;
    if (!ReadPipeString(message, kPipeHeaderSize, text, size)) return;
    for (const TSourceNode& node : ParseSourcesDocument(text)) AddNode(node, nullptr);
    // The first top-level item may be a group, and then the log stays empty until a source is
    // selected.
    if (FSourcesTreeView->topLevelItemCount() > 0)
        FSourcesTreeView->setCurrentItem(FSourcesTreeView->topLevelItem(0));
}

void TMainForm::AddNode(const TSourceNode& source, QTreeWidgetItem* parent) {
    auto* node = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(FSourcesTreeView);
    node->setText(0, QString::fromStdString(source.Caption));
    const int image = source.IsGroup ? kGroupImage : kSourceImage;
    node->setData(0, kImageRole, image);
    node->setIcon(
        0, QApplication::style()->standardIcon(source.IsGroup ? QStyle::SP_DirIcon : QStyle::SP_FileIcon));
    if (source.IsGroup) {
        for (const TSourceNode& child : source.Children) AddNode(child, node);
        // Shown open: the tree is rebuilt at every configuration change of the server, and closed
        // groups would hide their sources again each time.
        node->setExpanded(true);
        return;
    }
    auto consumer = std::make_shared<TLogsConsumer>(std::vector<std::string>{source.Name});
    FLogs->AddConsumer(consumer);
    FConsumers.push_back(std::move(consumer));
    // Taken after push_back, the size is the position plus one: the first source stores 1.
    node->setData(0, kConsumerRole, static_cast<int>(FConsumers.size()));
}

void TMainForm::ShowConnectionState() {
    FStatusPanel->setText(FPipeClient->GetConnected() ? QString()
                                                      : QString::fromUtf8(FormTexts::WaitingForServer));
}

void TMainForm::Refresh() {
    FPipeClient->Start();
    ShowConnectionState();
    QTreeWidgetItem* node = FSourcesTreeView->currentItem();
    TLogsConsumer* consumer = ConsumerOf(node);
    // FOldSelectedNode stays as it is here. Going from a source to a group and back still refills
    // the memo, because the text comparison below finds it empty.
    if (!consumer) {
        FSourceLabel->clear();
        FLogsMemo->clear();
        return;
    }
    if (node != FOldSelectedNode) {
        FOldSelectedNode = node;
        FLogsMemo->clear();
    }
    FSourceLabel->setText(node->text(0));
    QString text;
    // Breaks go only between lines, so the text has no trailing one and can equal what the memo
    // returns.
    for (const std::string& line : LogLines(consumer->ExtractLogs())) {
        if (!text.isEmpty()) text += QLatin1Char('\n');
        text += QString::fromStdString(line);
    }
    // setPlainText resets the cursor, selection and scroll position, so a tick with nothing new
    // must leave the reader's place alone.
    if (text != FLogsMemo->toPlainText()) FLogsMemo->setPlainText(text);
}

}  // namespace orvik::diagnostics
