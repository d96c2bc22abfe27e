/*
 * Builds a dialog with two certificate lists, one above the other in a splitter, and turns the
 * user's commands into calls on the certificate store it owns. A command collects the selected row
 * numbers, hands them to the store as indexes, and then rebuilds from the store the lists it may
 * have changed. Row numbers stand for store indexes, so the views must keep the order in which
 * Show filled them and must not be sorted. Rebuilding a view drops its selection, after which the
 * commands that need one are switched off again.
 */
#include "ui/main/dialogs/CertificatesFormUnit.h"

#include <QAction>
#include <QGroupBox>
#include <QHeaderView>
#include <QMenu>
#include <QSplitter>
#include <QStyle>
#include <QToolBar>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>
#include <utility>

#include "ui/base/DialogsControl.h"
#include "ui/base/FileDialogs.h"
#include "ui/base/FormWidgets.h"
#include "ui/base/Messages.h"
#include "ui/base/ModalForm.h"

namespace orvik {

namespace {

constexpr int ColumnWidth = 250;
constexpr int IconSize = 20;
constexpr int MinimumWidth = 400;

QString CertificatesFormQ(const char* text) {
    return QString::fromUtf8(text);
}

struct TCommand {
    const char* Name;  // the toolbar button's; the menu item's is Name + "Item"
    const char* Hint;
    const char* Item;
    QStyle::StandardPixmap Icon;
    bool OnSelection;  // acts on the list's selected rows
};
}  // namespace

TCeritificateForm::TCeritificateForm(QWidget* owner, TCertificateStore store)
    : QDialog(owner), FStore(std::move(store)) {
    setObjectName("CeritificateForm");
    setWindowTitle(CertificatesFormQ(CertificateTexts::Caption));
    auto* column = new QVBoxLayout(this);
    auto* splitter = new QSplitter(Qt::Vertical, this);
    splitter->setObjectName("Splitter1");
    splitter->setChildrenCollapsible(false);
    column->addWidget(splitter);

    // Builds one list with its toolbar and context menu inside the splitter, and is called once
    // for each list. It returns the view rather than setting the member, and appends the actions
    // that depend on the selection to the vector the caller passes.
    auto area = [&](TCertificateList list, const char* caption, const char* viewName, const char* menuName,
                    std::vector<std::pair<TCommand, std::function<void()>>> commands,
                    std::vector<QAction*>& selectionCommands) {
        auto* box = new QGroupBox(CertificatesFormQ(caption), splitter);
        box->setObjectName(list == TCertificateList::clTrusted ? "TrustedGroupBox" : "UntrustedGroupBox");
        auto* inner = new QVBoxLayout(box);
        auto* bar = new QToolBar(box);
        bar->setObjectName(QString::fromLatin1(viewName) + "ToolBar");
        bar->setIconSize(QSize(IconSize, IconSize));
        bar->setToolButtonStyle(Qt::ToolButtonIconOnly);
        auto* view = new QTreeWidget(box);
        view->setObjectName(viewName);
        view->setColumnCount(1);
        view->setHeaderLabels({CertificatesFormQ(CertificateTexts::Column)});
        view->header()->resizeSection(0, ColumnWidth);
        view->setRootIsDecorated(false);
        view->setSelectionMode(QAbstractItemView::ExtendedSelection);
        view->setSelectionBehavior(QAbstractItemView::SelectRows);
        view->setEditTriggers(QAbstractItemView::NoEditTriggers);
        auto* menu = new QMenu(view);
        menu->setObjectName(menuName);
        // Each command becomes two actions that run the same function: DeleteTrustedButton on the
        // toolbar and DeleteTrustedButtonItem in the menu.
        for (auto& [command, run] : commands) {
            QAction* button =
                bar->addAction(style()->standardIcon(command.Icon), CertificatesFormQ(command.Hint));
            button->setObjectName(command.Name);
            button->setToolTip(CertificatesFormQ(command.Hint));
            // The button carries its action's name.
            if (QWidget* tool = bar->widgetForAction(button)) tool->setObjectName(command.Name);
            QAction* item = menu->addAction(CertificatesFormQ(command.Item));
            item->setObjectName(QString::fromLatin1(command.Name) + "Item");
            connect(button, &QAction::triggered, this, run);
            connect(item, &QAction::triggered, this, run);
            // AddButton needs no selection, so it is left out here and stays enabled while the
            // list is empty.
            if (command.OnSelection) selectionCommands.insert(selectionCommands.end(), {button, item});
        }
        // The list is captured by value because the handler outlives this call of area.
        connect(view, &QTreeWidget::itemSelectionChanged, this, [this, list] { EnableCommands(list); });
        view->setContextMenuPolicy(Qt::CustomContextMenu);
        // Qt gives a scroll area's menu position in viewport coordinates, so it is mapped through
        // the viewport; mapping through the view would shift the menu by the header's height.
        connect(view, &QWidget::customContextMenuRequested, this,
                [view, menu](const QPoint& at) { menu->popup(view->viewport()->mapToGlobal(at)); });
        inner->addWidget(bar);
        inner->addWidget(view);
        splitter->addWidget(box);
        return view;
    };
    // The member is set only when area returns, and EnableCommands reads it through View, so
    // nothing in area may change the selection.
    TrustedListView = area(
        TCertificateList::clTrusted, CertificateTexts::TrustedGroup, "TrustedListView", "TrustedPopupMenu",
        {{{"AddButton", CertificateTexts::Add, CertificateTexts::Add, QStyle::SP_FileDialogNewFolder, false},
          [this] { AddCertificate(); }},
         {{"ToUntrustedButton", CertificateTexts::ToUntrustedHint, CertificateTexts::ToUntrustedItem,
           QStyle::SP_ArrowDown, true},
          [this] { Move(TCertificateList::clTrusted); }},
         {{"DeleteTrustedButton", CertificateTexts::Delete, CertificateTexts::Delete, QStyle::SP_TrashIcon,
           true},
          [this] { Delete(TCertificateList::clTrusted); }}},
        FTrustedSelectionCommands);
    UntrustedListView = area(TCertificateList::clUntrusted, CertificateTexts::UntrustedGroup,
                             "UntrustedListView", "UntrustedPopupMenu",
                             {{{"ToTrustedButton", CertificateTexts::ToTrustedHint,
                                CertificateTexts::ToTrustedItem, QStyle::SP_ArrowUp, true},
                               [this] { Move(TCertificateList::clUntrusted); }},
                              {{"DeleteUntrustedButton", CertificateTexts::Delete, CertificateTexts::Delete,
                                QStyle::SP_TrashIcon, true},
                               [this] { Delete(TCertificateList::clUntrusted); }}},
                             FUntrustedSelectionCommands);
    // The Delete key in a list does what its delete button does.
    forms::DeleteKeyTriggers(*TrustedListView, *findChild<QAction*>("DeleteTrustedButton"));
    // Both actions are found by the names in the command tables above; renaming a button there
    // without changing it here would dereference a null pointer.
    forms::DeleteKeyTriggers(*UntrustedListView, *findChild<QAction*>("DeleteUntrustedButton"));
    // Wide enough for the caption in the title bar too.
    setMinimumWidth(std::max(MinimumWidth, TitleBarWidth(*this)));
    resize(minimumWidth(), 460);
    // Comes last because it fills both views and switches both sets of commands, which must exist
    // by now.
    Reload();
}

QTreeWidget* TCeritificateForm::View(TCertificateList list) const {
    return list == TCertificateList::clTrusted ? TrustedListView : UntrustedListView;
}

// Returns the selected rows as ascending indexes into the store's list. This works because Show
// adds one top-level item for each certificate in store order: rows picked as 3 and then 1 come
// back as {1, 3}.
std::vector<std::size_t> TCeritificateForm::SelectedRows(TCertificateList list) const {
    QTreeWidget* view = View(list);
    std::vector<std::size_t> rows;
    for (QTreeWidgetItem* item : view->selectedItems())
        rows.push_back(static_cast<std::size_t>(view->indexOfTopLevelItem(item)));
    std::sort(rows.begin(), rows.end());
    return rows;
}

void TCeritificateForm::Show(TCertificateList list) {
    QTreeWidget* view = View(list);
    view->clear();
    for (const TCertificate& certificate : FStore.Items(list))
        new QTreeWidgetItem(view, {QString::fromStdString(certificate.GetFileName())});
    // Emptied without a selection signal.
    EnableCommands(list);
}

void TCeritificateForm::EnableCommands(TCertificateList list) {
    const bool selected = !View(list)->selectedItems().isEmpty();
    for (QAction* command :
         list == TCertificateList::clTrusted ? FTrustedSelectionCommands : FUntrustedSelectionCommands)
        command->setEnabled(selected);
}

void TCeritificateForm::Reload() {
    FStore.LoadAll();
    Show(TCertificateList::clTrusted);
    Show(TCertificateList::clUntrusted);
}

void TCeritificateForm::AddCertificate() {
    FStore.Add(FileDialogs(), Messages());
    Show(TCertificateList::clTrusted);
}

void TCeritificateForm::Move(TCertificateList from) {
    // Taken before the store changes, since afterwards the rows on screen need not match its
    // indexes. With nothing selected the store is not called at all.
    const std::vector<std::size_t> rows = SelectedRows(from);
    if (rows.empty()) return;
    FStore.Move(from, rows, Messages());
    Show(TCertificateList::clTrusted);
    Show(TCertificateList::clUntrusted);
}

void TCeritificateForm::Delete(TCertificateList list) {
    const std::vector<std::size_t> rows = SelectedRows(list);
    if (rows.empty()) return;
    FStore.Delete(list, rows, Messages());
    Show(list);
}

void ShowCertificatesWindow(QWidget* owner) {
    TCeritificateForm form(owner);
    // The temporary TRegisteredDialog lives until the end of this statement, so it covers the
    // whole modal run, and the form on the stack is destroyed after it.
    TRegisteredDialog(form).Exec();
}

}  // namespace orvik
