/*
 * Lets the user pick entries or groups from a parameter base and hands them back as plain pointers
 * that the base still owns. The mode setters choose which panes are visible and how wide the
 * dialog is, and each show fills the tree again. In the entry modes a tree selection rebuilds the
 * list view, leaving out what is already chosen or disabled. In group mode the tree stands alone
 * and its selection is held to nodes with one parent. OK turns the current state into the result
 * lists before accepting, so they are to be read after that.
 */
#include "ui/forms/flow/AbakFormsPicker.h"

#include <QAction>
#include <QDropEvent>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLayout>
#include <QListWidget>
#include <QShowEvent>
#include <QSplitter>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

#include "drivers/heat/XParams.h"
#include "ui/base/FormWidgets.h"
#include "ui/forms/flow/AbakFormsTables.h"

namespace orvik {

using forms::Q;

namespace {
// What a tree node or row carries.
constexpr int ObjectRole = Qt::UserRole;
// Tells which type the pointer under ObjectRole has. The pointer is stored as a bare number, so
// this flag must be read before it is cast back.
constexpr int IsSubGroupRole = Qt::UserRole + 1;

// Stores the address only: the item does not own the object, and the object has to outlive the
// item.
template <class T>
QVariant AbakFormsPickerCarry(T* object) {
    return QVariant::fromValue(reinterpret_cast<quintptr>(object));
}

// T must be the type that was carried. Nothing checks it here, and a wrong type would give a
// pointer to the wrong kind of object.
template <class T>
T* AbakFormsPickerCarried(const QVariant& value) {
    return reinterpret_cast<T*>(value.value<quintptr>());
}
}  // namespace

TSelectAbakTagsForm::TSelectAbakTagsForm(QWidget* owner) : TModalForm(owner) {
    setObjectName("SelectAbakTagsForm");
    SetFixedBorder(true);
    setWindowTitle(Q(AbakFormTexts::PickerCaption));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    Splitter = new QSplitter(Qt::Horizontal);
    Splitter->setObjectName("Splitter1");
    Splitter->setChildrenCollapsible(false);
    column->addWidget(Splitter, 1);

    TreeView = new QTreeWidget;
    TreeView->setObjectName("TreeView");
    TreeView->setHeaderHidden(true);
    TreeView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    TreeView->setSelectionMode(QAbstractItemView::SingleSelection);
    Splitter->addWidget(TreeView);

    TagsListView = new QTreeWidget;
    TagsListView->setObjectName("TagsListView");
    TagsListView->setRootIsDecorated(false);
    TagsListView->setColumnCount(2);
    TagsListView->setHeaderLabels({Q(AbakFormTexts::ParamColumn), Q(AbakFormTexts::DescriptionColumn)});
    TagsListView->setColumnWidth(0, AbakPickerSizes::Columns[0]);
    TagsListView->setColumnWidth(1, AbakPickerSizes::Columns[1]);
    TagsListView->setSelectionBehavior(QAbstractItemView::SelectRows);
    TagsListView->setSelectionMode(QAbstractItemView::ExtendedSelection);
    TagsListView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    TagsListView->setDragEnabled(true);
    TagsListView->setDragDropMode(QAbstractItemView::DragOnly);
    Splitter->addWidget(TagsListView);

    TagsListBox = new QListWidget;
    TagsListBox->setObjectName("TagsListBox");
    TagsListBox->setSelectionMode(QAbstractItemView::ExtendedSelection);
    TagsListBox->setAcceptDrops(true);
    // Drag and drop events arrive at the viewport rather than at the list itself, so the viewport
    // both accepts drops and carries the event filter.
    TagsListBox->viewport()->setAcceptDrops(true);
    TagsListBox->viewport()->installEventFilter(this);
    TagsListBox->setContextMenuPolicy(Qt::ActionsContextMenu);
    auto* remove = new QAction(Q(AbakFormTexts::RemoveFromList), TagsListBox);
    remove->setObjectName("DeleteMenuItem");
    remove->setShortcut(QKeySequence::Delete);
    // Limits Delete to the time when the chosen list has the focus, so the key does nothing from
    // the tree or the list view.
    remove->setShortcutContext(Qt::WidgetShortcut);
    TagsListBox->addAction(remove);
    Splitter->addWidget(TagsListBox);
    Splitter->setSizes({AbakPickerSizes::TreeWidth,
                        AbakPickerSizes::Width - AbakPickerSizes::TreeWidth - AbakPickerSizes::ChosenWidth,
                        AbakPickerSizes::ChosenWidth});
    // Index 1 is the list view, the second widget added; it takes the spare width.
    Splitter->setStretchFactor(1, 1);

    auto* buttons = new QWidget;
    buttons->setObjectName("ButtonsPanel");
    buttons->setFixedHeight(AbakPickerSizes::ButtonsHeight);
    auto* row =
        forms::MakeOkCancelRow(*this, "OkButton", AbakFormTexts::Ok, "CancelButton", AbakFormTexts::Cancel);
    buttons->setLayout(row);
    column->addWidget(buttons);

    // OK collects what was chosen before the dialog ends.
    auto* ok = buttons->findChild<QPushButton*>("OkButton");
    // The lookup works because setLayout has made the buttons children of the panel. Any link from
    // OK to this dialog is cut so that OkClick alone ends it; otherwise the dialog could be
    // accepted before the results are collected.
    disconnect(ok, &QPushButton::clicked, this, nullptr);
    connect(ok, &QPushButton::clicked, this, [this] { OkClick(); });
    connect(TreeView, &QTreeWidget::itemSelectionChanged, this, [this] {
        if (!FTreeOnly) ShowRows();
    });
    connect(TreeView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this](const QItemSelection& selected, const QItemSelection&) { KeepSiblingsOnly(selected); });
    connect(remove, &QAction::triggered, this, [this] { RemoveSelectedChosen(); });
}

// In group mode the width is left alone, so turning group mode on gives the same dialog whether
// this is called before or after SetTreeOnly.
void TSelectAbakTagsForm::SetMultiSelect(bool multiSelect) {
    FMultiSelect = multiSelect;
    TagsListView->setSelectionMode(multiSelect ? QAbstractItemView::ExtendedSelection
                                               : QAbstractItemView::SingleSelection);
    TagsListBox->setVisible(multiSelect && !FTreeOnly);
    if (!FTreeOnly) FWidth = multiSelect ? AbakPickerSizes::Width : AbakPickerSizes::SingleWidth;
}

void TSelectAbakTagsForm::SetTreeOnly(bool treeOnly) {
    FTreeOnly = treeOnly;
    setWindowTitle(Q(AbakFormTexts::PickerGroupsCaption));
    TagsListView->setVisible(!treeOnly);
    TagsListBox->setVisible(!treeOnly && FMultiSelect);
    TreeView->setSelectionMode(treeOnly ? QAbstractItemView::ExtendedSelection
                                        : QAbstractItemView::SingleSelection);
    if (treeOnly) FWidth = AbakPickerSizes::TreeOnlyWidth;
}

void TSelectAbakTagsForm::showEvent(QShowEvent* event) {
    // A spontaneous show comes from the window system, for example when a window is restored;
    // refilling then would lose the user's selection. A show by the program rebuilds the tree, but
    // the chosen list keeps its lines.
    if (!event->spontaneous()) FillTree();
    TModalForm::showEvent(event);
    // The callers rely on the client area's size, not on what the controls would ask for.
    layout()->setSizeConstraint(QLayout::SetDefaultConstraint);
    // The setters only store FWidth, so a mode changed while the dialog is visible gets its width
    // at the next show.
    setFixedSize(FWidth, AbakPickerSizes::Height);
}

// Without a base both views are left empty. Clearing deletes the old nodes, so item pointers kept
// from an earlier show must not be used after it.
void TSelectAbakTagsForm::FillTree() {
    TagsListView->clear();
    TreeView->clear();
    if (!FXParams) return;
    TMGroupsList& groups = FXParams->GetGroups();
    for (std::size_t g = 0; g < groups.GetCount(); ++g) {
        TMGroup* group = groups.GetItem(static_cast<long>(g));
        auto* node = new QTreeWidgetItem(TreeView, {Q(group->GetCaption())});
        node->setData(0, ObjectRole, AbakFormsPickerCarry(group));
        node->setData(0, IsSubGroupRole, false);
        TSubGroupsList& subgroups = group->GetSubGroups();
        for (std::size_t s = 0; s < subgroups.GetCount(); ++s) {
            TSubGroup* subgroup = subgroups.GetItem(static_cast<long>(s));
            auto* leaf = new QTreeWidgetItem(node, {Q(subgroup->GetCaption())});
            leaf->setData(0, ObjectRole, AbakFormsPickerCarry(subgroup));
            leaf->setData(0, IsSubGroupRole, true);
        }
    }
}

// Null for an empty selection and for a main group. The flag is tested before the cast because a
// main group's node carries a TMGroup.
TSubGroup* TSelectAbakTagsForm::SelectedSubGroup() const {
    const QList<QTreeWidgetItem*> selected = TreeView->selectedItems();
    if (selected.isEmpty() || !selected.front()->data(0, IsSubGroupRole).toBool()) return nullptr;
    return AbakFormsPickerCarried<TSubGroup>(selected.front()->data(0, ObjectRole));
}

// Example: two subgroups of group 0 are selected and main group 2 is clicked with Ctrl. The
// clicked node's parent is the root, the subgroups' parent is group 0, so both subgroups are let
// go and group 2 remains.
void TSelectAbakTagsForm::KeepSiblingsOnly(const QItemSelection& selected) {
    if (!FTreeOnly || selected.isEmpty()) return;
    // The clicked node when it was just selected (a Shift range ends there), else the last one selected.
    QItemSelectionModel* model = TreeView->selectionModel();
    const QModelIndex current = model->currentIndex();
    const QModelIndexList added = selected.indexes();
    if (added.isEmpty()) return;
    const QModelIndex parent = (selected.contains(current) ? current : added.back()).parent();
    QItemSelection others;
    for (const QModelIndex& index : model->selectedIndexes())
        if (index.parent() != parent) others.select(index, index);
    // This deselection raises the same signal again, but with nothing newly selected, so the
    // nested call returns at its first check.
    if (!others.isEmpty()) model->select(others, QItemSelectionModel::Deselect);
}

// The order is that of the lines in the chosen list, which is the order of dropping, and OK
// returns it unchanged.
std::vector<TXParam*> TSelectAbakTagsForm::Chosen() const {
    std::vector<TXParam*> chosen;
    for (int i = 0; i < TagsListBox->count(); ++i)
        chosen.push_back(AbakFormsPickerCarried<TXParam>(TagsListBox->item(i)->data(ObjectRole)));
    return chosen;
}

// Rebuilds the whole list instead of patching it, so an entry removed from the chosen list can
// show up again in its own subgroup. The list view's selection is lost each time.
void TSelectAbakTagsForm::ShowRows() {
    TagsListView->clear();
    const TSubGroup* subgroup = SelectedSubGroup();
    if (!subgroup) return;
    for (TXParam* param : AbakPickerRows(*subgroup, Chosen(), FDisabledParams)) {
        auto* row = new QTreeWidgetItem(TagsListView, {Q(param->GetTag()), Q(param->GetName())});
        row->setData(0, ObjectRole, AbakFormsPickerCarry(param));
    }
}

// The rows stay in place during the loop and disappear only in ShowRows, which leaves out whatever
// the chosen list now holds. That keeps the index valid while several rows are moved. The new line
// adds itself to the chosen list through its parent argument.
void TSelectAbakTagsForm::DropSelectedRows() {
    for (int i = 0; i < TagsListView->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = TagsListView->topLevelItem(i);
        if (!row->isSelected()) continue;
        auto* line = new QListWidgetItem(row->text(0), TagsListBox);
        line->setData(ObjectRole, row->data(0, ObjectRole));
        row->setSelected(false);
    }
    ShowRows();
}

void TSelectAbakTagsForm::RemoveSelectedChosen() {
    for (int i = TagsListBox->count() - 1; i >= 0; --i)
        if (TagsListBox->item(i)->isSelected()) delete TagsListBox->takeItem(i);
    ShowRows();
}

// Returning true keeps the event from the list's own drop handling, which would otherwise act on
// the dragged data itself. The cast holds for all three events, since the drag enter and drag move
// events derive from QDropEvent.
bool TSelectAbakTagsForm::eventFilter(QObject* watched, QEvent* event) {
    if (watched == TagsListBox->viewport()) {
        // Every drop is taken; what moves is the list view's selection.
        if (event->type() == QEvent::DragEnter || event->type() == QEvent::DragMove) {
            static_cast<QDropEvent*>(event)->acceptProposedAction();
            return true;
        }
        if (event->type() == QEvent::Drop) {
            static_cast<QDropEvent*>(event)->acceptProposedAction();
            DropSelectedRows();
            return true;
        }
    }
    return TModalForm::eventFilter(watched, event);
}

// The same dialog can be shown and accepted repeatedly, so the entries are cleared in every mode
// and an earlier result does not linger.
void TSelectAbakTagsForm::OkClick() {
    FParamsList.clear();
    if (FTreeOnly) {
        FSelectedGroups.clear();
        const QList<QTreeWidgetItem*> selected = TreeView->selectedItems();
        // Walks the selection backwards: main group 2 selected first and group 0 second gives
        // group 0, then group 2.
        for (auto it = selected.rbegin(); it != selected.rend(); ++it) {
            TAbakPickedGroup picked;
            // Only one of the two pointers is filled, and that tells the caller whether a subgroup
            // or a main group was picked.
            if ((*it)->data(0, IsSubGroupRole).toBool())
                picked.SubGroup = AbakFormsPickerCarried<TSubGroup>((*it)->data(0, ObjectRole));
            else
                picked.Group = AbakFormsPickerCarried<TMGroup>((*it)->data(0, ObjectRole));
            FSelectedGroups.push_back(picked);
        }
    } else if (FMultiSelect) {
        FParamsList = Chosen();
    } else {
        const QList<QTreeWidgetItem*> selected = TagsListView->selectedItems();
        // With no row selected the list stays empty and the dialog is still accepted, so the
        // caller has to allow for an empty result after OK.
        if (!selected.isEmpty())
            FParamsList.push_back(AbakFormsPickerCarried<TXParam>(selected.front()->data(0, ObjectRole)));
    }
    accept();
}

}  // namespace orvik
