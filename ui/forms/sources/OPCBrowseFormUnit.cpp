/*
 * Runs OPC browses on a pool thread behind a modal wait window and lets the user pick from the
 * address space they fill. The static browse calls start the task, enter the modal loop and return
 * its result or raise its error. The selection dialog goes through them to read a group on click,
 * to refresh, and to read a chosen branch whole in group mode. Its tree nodes and list rows hold
 * raw pointers into the server's space, so they have to be cleared before that space is. Server
 * and mode must be set before the first show, which fills the tree.
 */
#include "ui/forms/sources/OPCBrowseFormUnit.h"
#include "ui/base/FormWidgets.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>
#include <QSplitter>
#include <QStyle>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <utility>

#include "com/Apartments.h"
#include "core/OpcClientCore.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/Dispatcher.h"
#include "foundation/ExceptionTracker.h"
#include "foundation/ScopeGuard.h"
#include "servers/OpcUtils.h"
#include "ui/base/Messages.h"

namespace orvik {

namespace {
using forms::MakeButton;
using forms::Q;

// The tree's pictures.
enum TPicture { picGroup = 0, picItem = 1 };
QIcon Picture(TPicture picture) {
    return QApplication::style()->standardIcon(picture == picGroup ? QStyle::SP_DirIcon
                                                                   : QStyle::SP_FileIcon);
}

template <class T>
T* Carried(const QTreeWidgetItem* node) {
    // The pointer travels as an integer in the user data of column 0, with no type recorded. T
    // must therefore match what Carry stored: a group for tree nodes, item nodes included, and an
    // item for list rows. A null node gives null.
    return node ? reinterpret_cast<T*>(node->data(0, Qt::UserRole).value<quintptr>()) : nullptr;
}
template <class T>
void Carry(QTreeWidgetItem& node, T* object) {
    node.setData(0, Qt::UserRole, QVariant::fromValue(reinterpret_cast<quintptr>(object)));
}

const char* AccessText(TTagAccessType access) {
    switch (access) {
        case TTagAccessType::atRead:
            return OPCBrowseFormTexts::Read;
        case TTagAccessType::atWrite:
            return OPCBrowseFormTexts::Write;
        // Any value other than plain read or plain write is shown as "rw".
        default:
            return OPCBrowseFormTexts::ReadWrite;
    }
}
}  // namespace

// ---- the wait window ----

bool TOPCUABrowseWaitForm::BrowseOPCServer(QWidget* owner, TOPCServerClient& client, TOPCItemsGroup* parent,
                                           bool force, bool full, const std::string& position) {
    TOPCUABrowseWaitForm form(owner, client);
    // The position is copied into the task, while the client is only referenced. That holds
    // because the form is a local whose destructor waits for the task, so the task cannot outlast
    // this call.
    form.Start([&client, parent, force, full, position] {
        return client.BrowseOPCServer(parent, force, full, position);
    });
    // The modal loop keeps timers and queued calls running on this thread until Tick sees the task
    // finished.
    form.exec();
    return form.TakeResult();
}

bool TOPCUABrowseWaitForm::BrowseOPCServerRecursive(QWidget* owner, TOPCServerClient& client,
                                                    TOPCItemsGroup* parent, const std::string& position) {
    TOPCUABrowseWaitForm form(owner, client);
    form.Start([&client, parent, position] { return client.BrowseOPCServerRecursive(parent, position); });
    form.exec();
    return form.TakeResult();
}

TOPCUABrowseWaitForm::TOPCUABrowseWaitForm(QWidget* owner, TOPCServerClient& client)
    : TModalForm(owner), FServerClient(client), FTickSource([] { return NowAsInt64(); }) {
    SetFixedBorder(true);
    setWindowTitle(Q(OPCBrowseFormTexts::WaitCaption));
    FWaitLabel = new QLabel(Q(OPCBrowseFormTexts::Waiting));
    FWaitLabel->setObjectName("WaitLabel");
    // Room for the three dots, so the window keeps its size while they come and go.
    FWaitLabel->setMinimumWidth(
        FWaitLabel->fontMetrics().horizontalAdvance(Q(OPCBrowseFormTexts::WaitingStem) + "...") + 8);
    QPushButton* cancel = MakeButton("CancelButton", OPCBrowseFormTexts::Cancel);
    // This only asks the client to stop. The window stays up until the task itself returns and the
    // next tick notices it.
    connect(cancel, &QPushButton::clicked, this, [this] { FServerClient.CancelBrowse(); });
    FTimer = new QTimer(this);
    FTimer->setObjectName("Timer1");
    FTimer->setInterval(TimerInterval);
    connect(FTimer, &QTimer::timeout, this, [this] { Tick(); });
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    buttons->addStretch(1);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 12);
    layout->addWidget(FWaitLabel);
    layout->addSpacing(8);
    layout->addLayout(buttons);
    FTicks = FTickSource();
    // Neither Esc nor the close box ends the window while the browse runs.
    SetEnableClose(false);
}

TOPCUABrowseWaitForm::~TOPCUABrowseWaitForm() {
    // The task captures this and may write FError, so it has to end before the members are
    // destroyed. Cancelling first keeps the wait short if the client can stop early.
    if (FBrowseFuture.isRunning()) {
        FServerClient.CancelBrowse();
        FBrowseFuture.waitForFinished();
    }
}

void TOPCUABrowseWaitForm::SetTickSource(std::function<std::uint64_t()> source) {
    FTickSource = std::move(source);
    // The reference tick is taken again from the new source. Otherwise Tick would subtract a
    // reading of one clock from that of another, and the unsigned difference could come out huge.
    FTicks = FTickSource();
}

void TOPCUABrowseWaitForm::Start(std::function<bool()> browse) {
    FBrowseFuture = QtConcurrent::run([this, browse = std::move(browse)]() -> bool {
        // COM is initialised per thread, and pool threads are reused by later tasks. The guard
        // pairs the call on both the normal and the error path.
        CoInitialize();
        const TScopeGuard com([] { CoUninitialize(); });
        try {
            return browse();
        } catch (...) {
            // The exception is kept for the waiting thread as well as given to the tracker. The
            // false returned below never reaches the caller, because TakeResult raises the stored
            // error before it looks at the result.
            FError = std::current_exception();
            TExceptionTracker::ProcessExceptionFromUnHandledThreads(FError);
            return false;
        }
    });
    // Ticks arrive only while an event loop runs, so Start has to be followed by exec for the
    // window to close by itself.
    FTimer->start();
}

void TOPCUABrowseWaitForm::Tick() {
    // The end of the task is polled, so the window closes up to about one timer interval (100 ms)
    // after the browse is done.
    if (FBrowseFuture.isFinished()) {
        FFinished = true;
        FTimer->stop();
        SetEnableClose(true);
        accept();
        return;
    }
    const std::uint64_t now = FTickSource();
    if (now - FTicks < StepPeriod) return;
    FTicks = now;
    // FStep starts at 0, so the first change drops the final dot and sets step 1. Steps 1 to 3 add
    // a dot each, and step 4 returns to the bare stem. With a period of 500 ms the stem shows at
    // about 0.5 s, one dot at 1 s, three at 2 s, and the stem again at 2.5 s.
    if (FStep >= 1 && FStep <= 3) {
        FWaitLabel->setText(FWaitLabel->text() + Q(OPCBrowseFormTexts::Dot));
        ++FStep;
    } else {
        FWaitLabel->setText(Q(OPCBrowseFormTexts::WaitingStem));
        FStep = 1;
    }
}

bool TOPCUABrowseWaitForm::TakeResult() {
    // After a normal exec this returns at once, since Tick accepts only a finished task. FError
    // has no lock, so it may be read only after this wait.
    FBrowseFuture.waitForFinished();
    if (FError) std::rethrow_exception(FError);
    return FBrowseFuture.result();
}

// ---- the choice ----

TOPCBrowseForm::TOPCBrowseForm(QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                         Qt::WindowMaximizeButtonHint) {
    setWindowTitle(Q(OPCBrowseFormTexts::TagCaption));

    FNodesTree = new QTreeWidget;
    FNodesTree->setObjectName("NodesTreeView");
    FNodesTree->setHeaderHidden(true);
    FNodesTree->setEditTriggers(QAbstractItemView::NoEditTriggers);
    FNodesTree->setSelectionMode(QAbstractItemView::SingleSelection);
    connect(FNodesTree, &QTreeWidget::itemClicked, this,
            [this](QTreeWidgetItem* node) { NodeClicked(node); });

    FListPanel = new QWidget;
    FListPanel->setObjectName("ListPanel");
    FGroupNameLabel = new QLabel;
    FGroupNameLabel->setObjectName("GroupNameLabel");
    FGroupNameLabel->setFrameShape(QFrame::StyledPanel);
    FGroupNameLabel->setMinimumHeight(FGroupNameLabel->fontMetrics().height() + 8);
    FItemsList = new QTreeWidget;
    FItemsList->setObjectName("ItemsListView");
    FItemsList->setColumnCount(5);
    FItemsList->setHeaderLabels({Q(OPCBrowseFormTexts::NameColumn), Q(OPCBrowseFormTexts::TypeColumn),
                                 Q(OPCBrowseFormTexts::AccessColumn), Q(OPCBrowseFormTexts::PathColumn),
                                 Q(OPCBrowseFormTexts::DescriptionColumn)});
    FItemsList->setColumnWidth(0, 150);
    // "Тип" and "Доступ" have no width of their own: their captions show whole.
    FItemsList->setColumnWidth(1, std::max(60, FItemsList->header()->sectionSizeHint(1)));
    FItemsList->setColumnWidth(2, FItemsList->header()->sectionSizeHint(2));
    FItemsList->setColumnWidth(3, 200);
    FItemsList->setColumnWidth(4, 100);
    FItemsList->setRootIsDecorated(false);
    FItemsList->setSelectionMode(QAbstractItemView::SingleSelection);
    FItemsList->setSelectionBehavior(QAbstractItemView::SelectRows);
    FItemsList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // FOkButton is not created yet at this point. The lambda reads it only when the selection
    // changes, which needs rows, and the constructor adds none.
    connect(FItemsList, &QTreeWidget::itemSelectionChanged, this,
            [this] { FOkButton->setEnabled(!FItemsList->selectedItems().isEmpty()); });
    auto* listLayout = new QVBoxLayout(FListPanel);
    listLayout->setContentsMargins(0, 0, 0, 0);
    listLayout->addWidget(FGroupNameLabel);
    listLayout->addWidget(FItemsList, 1);

    FSplitter = new QSplitter(Qt::Horizontal);
    FSplitter->setObjectName("Splitter1");
    FSplitter->addWidget(FNodesTree);
    FSplitter->addWidget(FListPanel);
    // Extra width goes to the list side when the dialog grows; the tree keeps its own.
    FSplitter->setStretchFactor(1, 1);
    FSplitter->setSizes({200, 600});

    FOkButton = MakeButton("OkButton", OPCBrowseFormTexts::Ok);
    FOkButton->setEnabled(false);
    QPushButton* cancel = MakeButton("CancelButton", OPCBrowseFormTexts::Cancel);
    QPushButton* refresh = MakeButton("RefreshButton", OPCBrowseFormTexts::Refresh);
    connect(FOkButton, &QPushButton::clicked, this, [this] { Ok(); });
    connect(cancel, &QPushButton::clicked, this, [this] { reject(); });
    connect(refresh, &QPushButton::clicked, this, [this] { Refresh(); });
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(refresh);
    buttons->addStretch(1);
    buttons->addWidget(FOkButton);
    buttons->addWidget(cancel);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(FSplitter, 1);
    layout->addLayout(buttons);
    resize(800, 450);
}

void TOPCBrowseForm::showEvent(QShowEvent* event) {
    // Spontaneous show events come from the window system, for example on restoring a minimised
    // window. Together with FShown this limits the setup to the first show, so a later show keeps
    // the tree and position as they are.
    if (!FShown && !event->spontaneous()) {
        FShown = true;
        if (FTreeOnly) {
            setWindowTitle(Q(OPCBrowseFormTexts::GroupCaption));
            // The tree alone: the list and the splitter go.
            if (!FListRemoved) {
                FListRemoved = true;
                // replaceWidget moves the tree from the splitter to the dialog, so it survives the
                // splitter's deletion. It returns the old layout item, which the caller has to
                // delete. The list panel stays a child of the splitter and goes with it.
                delete layout()->replaceWidget(FSplitter, FNodesTree);
                FSplitter->deleteLater();
                // From here on the list pointers are null in group mode, so code that touches the
                // list must test FTreeOnly first.
                FSplitter = nullptr;
                FListPanel = nullptr;
                FGroupNameLabel = nullptr;
                FItemsList = nullptr;
            }
            resize(350, height());
        }
        ShowSettings();
        if (const QWidget* owner = parentWidget()) {
            QRect frame = frameGeometry();
            // The dialog is centred on the top-level window that contains the parent, not on the
            // parent widget itself. Without a parent the placement is left alone.
            frame.moveCenter(owner->window()->frameGeometry().center());
            move(frame.topLeft());
        }
    }
    QDialog::showEvent(event);
}

void TOPCBrowseForm::ShowSettings() {
    FNodesTree->clear();
    FOkButton->setEnabled(false);
    if (!FTreeOnly) {
        FItemsList->clear();
        FGroupNameLabel->clear();
    }
    // The tree is drawn from the space the server already holds; no browse is started here.
    // Without a server or a space the tree stays empty and OK disabled.
    auto* space = FServer ? FServer->GetOPCSpace() : nullptr;
    if (!space) return;
    for (const auto& group : *space) {
        QTreeWidgetItem* node = AddGroupNode(nullptr, *group);
        AddBranch(*node, *group);
    }
    if (FNodesTree->topLevelItemCount() > 0) FNodesTree->topLevelItem(0)->setExpanded(true);
}

QTreeWidgetItem* TOPCBrowseForm::AddGroupNode(QTreeWidgetItem* under, TOPCItemsGroup& group) {
    auto* node = new QTreeWidgetItem({Q(group.FBrowseID)});
    node->setIcon(0, Picture(picGroup));
    Carry(*node, &group);
    if (under)
        under->addChild(node);
    else
        FNodesTree->addTopLevelItem(node);
    return node;
}

// The items of the group as nodes that carry the group.
void TOPCBrowseForm::AddItemNodes(QTreeWidgetItem& node, TOPCItemsGroup& group) {
    for (const auto& item : group.FItems) {
        auto* child = new QTreeWidgetItem({Q(item->FBrowseID)});
        child->setIcon(0, Picture(picItem));
        // The item node carries its group rather than the item, so choosing an item in group mode
        // yields the group that contains it.
        Carry(*child, &group);
        node.addChild(child);
    }
}

// What is read below the group: its subgroups (and in group mode, first its items), recursively.
void TOPCBrowseForm::AddBranch(QTreeWidgetItem& node, TOPCItemsGroup& group) {
    if (FTreeOnly) AddItemNodes(node, group);
    for (const auto& sub : group.FGroups) AddBranch(*AddGroupNode(&node, *sub), *sub);
}

void TOPCBrowseForm::NodeClicked(QTreeWidgetItem* node) {
    // The conditions below are tested in order, so the wait window opens only for an unread group
    // with a server set. An error of the browse leaves this method as an exception, before the
    // group is marked as read.
    TOPCItemsGroup* group = Carried<TOPCItemsGroup>(node);
    // A group not read yet is read now; one that fails is read again at the next click.
    if (group && !group->FReaden && FServer &&
        TOPCUABrowseWaitForm::BrowseOPCServer(this, *FServer, group, true, false, group->GetFullPath())) {
        AddItemNodes(*node, *group);
        for (const auto& sub : group->FGroups) AddBranch(*AddGroupNode(node, *sub), *sub);
        // Marked once the child nodes are in, so another click on this group skips the block and
        // does not add them twice.
        group->FReaden = true;
    }
    // In group mode there is no list to fill, and a selected node is enough for OK even if its
    // group could not be read: Ok browses the branch again.
    if (FTreeOnly) {
        FOkButton->setEnabled(!FNodesTree->selectedItems().isEmpty());
        return;
    }
    ShowItems(group);
}

void TOPCBrowseForm::ShowItems(TOPCItemsGroup* group) {
    // The new rows start with nothing selected, so OK stays off until the list's selection handler
    // turns it on.
    FOkButton->setEnabled(false);
    FGroupNameLabel->clear();
    FItemsList->clear();
    if (!group) return;
    FGroupNameLabel->setText(Q(group->GetFullPath()));
    for (const auto& item : group->FItems) {
        auto* row =
            new QTreeWidgetItem({Q(item->FBrowseID), Q(DatatypeToStr(item->FDataType)),
                                 Q(AccessText(item->FAccessType)), Q(item->FItemID), Q(item->FDescription)});
        // Unlike the tree nodes, a row carries the item itself, which is what Ok reads back in tag
        // mode.
        Carry(*row, item.get());
        FItemsList->addTopLevelItem(row);
    }
}

void TOPCBrowseForm::Refresh() {
    if (!FServer) return;
    // The nodes carry the groups about to be freed.
    FNodesTree->clear();
    // A null group just empties the list, whose rows point at items of the same space. In group
    // mode the list no longer exists.
    if (!FTreeOnly) ShowItems(nullptr);
    FServer->ClearSpace();
    // The result is not tested: whether the browse succeeded or was cancelled, the tree is rebuilt
    // from whatever the space now holds.
    TOPCUABrowseWaitForm::BrowseOPCServer(this, *FServer, nullptr, true, false, "");
    ShowSettings();
}

void TOPCBrowseForm::Ok() {
    // An earlier choice is dropped first, so the getters cannot return a pointer left from a
    // previous OK.
    FItem = nullptr;
    FGroup = nullptr;
    if (FTreeOnly) {
        const QList<QTreeWidgetItem*> nodes = FNodesTree->selectedItems();
        if (!nodes.isEmpty()) FGroup = Carried<TOPCItemsGroup>(nodes.front());
        // The branch is read whole before the dialog closes. If that browse returns false, the
        // choice becomes none instead of a partly read group.
        if (FGroup && FServer &&
            !TOPCUABrowseWaitForm::BrowseOPCServerRecursive(this, *FServer, FGroup, FGroup->GetFullPath()))
            FGroup = nullptr;
    } else if (const QList<QTreeWidgetItem*> rows = FItemsList->selectedItems(); !rows.isEmpty()) {
        // The item still belongs to its group, so the pointer given out by GetItem is good only
        // until the server's space is cleared.
        FItem = Carried<TOPCItem>(rows.front());
    }
    // The dialog is accepted even when nothing was chosen or the branch read failed, so the caller
    // has to check the getters for null as well as the dialog's result.
    accept();
}

// ---- the questions ----

bool AskBrowseQuestion(TBrowseQuestion kind, const std::string& caption, const std::string& text) {
    // Only a certificate can be agreed to, and any answer but Yes refuses it. Every other kind is
    // just shown, and the browse gets false.
    if (kind == TBrowseQuestion::Certificate)
        return Messages().WarningQuestion(caption, text) == TAnswer::Yes;
    Messages().Error(caption, text);
    return false;
}

TBrowseQuestionHook MakeBrowseQuestionHook(IDispatcher& main) {
    // The hook keeps a reference to the dispatcher, which must outlive every copy of the hook.
    return [&main](TBrowseQuestion kind, const std::string& caption, const std::string& text) {
        bool answer = false;
        // The inner lambda writes to locals of the browse's thread by reference, which relies on
        // Send not returning before the question is answered. If Send reports failure, the answer
        // is No.
        if (!main.Send([&] { answer = AskBrowseQuestion(kind, caption, text); })) return false;
        return answer;
    };
}

}  // namespace orvik
