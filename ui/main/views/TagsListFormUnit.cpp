/*
 * Searches the configuration's tags by name and lets the user jump to one of them. FindTag runs
 * the search dialog modally, passes its entry to FindTags and hands the result to the list window,
 * which stays open beside the main one. There a double click, the menu or the shortcut leads to
 * GoToTag, which gives the tag to OnShowTag. The rows keep plain tag addresses that may outlive
 * the tags, so an address is looked up in the current configuration before it is used.
 */
#include "ui/main/views/TagsListFormUnit.h"

#include <QAction>
#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeySequence>
#include <QLineEdit>
#include <QMenu>
#include <QShowEvent>
#include <QTableWidget>
#include <QVBoxLayout>

#include "core/Config.h"
#include "core/DevicesUnit.h"
#include "core/TagsListUnit.h"
#include "core/TagsUnit.h"
#include "ui/base/DialogsControl.h"
#include "ui/base/FormWidgets.h"
#include "ui/base/Messages.h"
#include "ui/main/dialogs/SmallDialogsRules.h"

namespace orvik {

using forms::MakeLabel;
using forms::MakeOkCancelRow;
using forms::Q;

namespace {
constexpr int Width = 756;
constexpr int Height = 437;
constexpr int TagColumnWidth = 150;

// A tag found earlier may have been deleted since: only one the configuration still holds is shown.
bool StillHeld(const TTag* tag) {
    TConfiguration* config = Configuration();
    if (!config || !tag) return false;
    // The pointer is passed to the lookup and not dereferenced here, as the tag behind it may be
    // gone. The first device that has it ends the search.
    for (TDevice* device : config->GetDevices())
        if (device->GetTags().IndexOfObject(tag) >= 0) return true;
    return false;
}
}  // namespace

// Qt::Window makes this a window of its own even with a parent; the owner then serves for placing
// it and deletes it with itself.
TTagsListForm::TTagsListForm(QWidget* owner) : QWidget(owner, Qt::Window) {
    setObjectName("TagsListForm");
    setWindowTitle(Q(TagsListFormTexts::Caption));
    resize(Width, Height);
    TagsListView = new QTableWidget(0, 2, this);
    TagsListView->setObjectName("TagsListView");
    TagsListView->setHorizontalHeaderLabels(
        {Q(TagsListFormTexts::TagColumn), Q(TagsListFormTexts::PathColumn)});
    TagsListView->setColumnWidth(0, TagColumnWidth);
    TagsListView->horizontalHeader()->setStretchLastSection(true);
    TagsListView->verticalHeader()->hide();
    TagsListView->verticalHeader()->setDefaultSectionSize(TagsListView->fontMetrics().height() + 6);
    TagsListView->setShowGrid(true);
    TagsListView->setWordWrap(false);
    TagsListView->setSelectionBehavior(QAbstractItemView::SelectRows);
    TagsListView->setSelectionMode(QAbstractItemView::SingleSelection);
    TagsListView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The clicked cell is dropped: with single selection of whole rows the press has already
    // selected the row that GoToTag reads.
    connect(TagsListView, &QTableWidget::cellDoubleClicked, this, [this] { GoToTag(); });

    FPopup = new QMenu(this);
    FPopup->setObjectName("TagsPopupMenu");
    QAction* go = FPopup->addAction(Q(TagsListFormTexts::GoToTag));
    go->setObjectName("GoToTagMenuItem");
    go->setShortcut(QKeySequence(Q(TagsListFormTexts::GoToTagShortcut)));
    // The shortcut works only while the focus is in the table or a child of it, which is why the
    // action is added to the table as well as to the menu.
    go->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    TagsListView->addAction(go);
    connect(go, &QAction::triggered, this, [this] { GoToTag(); });
    TagsListView->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(TagsListView, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { FPopup->popup(TagsListView->viewport()->mapToGlobal(at)); });

    // The window's usual margins: the list does not touch its edges.
    auto* column = new QVBoxLayout(this);
    column->addWidget(TagsListView);
}

void TTagsListForm::showEvent(QShowEvent* event) {
    // Centred on its owner the first time; where the user moved it afterwards.
    if (!FPlaced && !event->spontaneous()) {
        // Spontaneous events come from the window system, for example when a minimised window is
        // restored, and do not count as the first showing.
        FPlaced = true;
        if (const QWidget* owner = parentWidget()) {
            QRect frame = frameGeometry();
            // The frame is used on both sides because move() places the frame's corner. With the
            // owner's centre at x = 1000, a frame 756 wide gets its left edge near 622.
            frame.moveCenter(owner->window()->frameGeometry().center());
            move(frame.topLeft());
        }
    }
    QWidget::showEvent(event);
}

// The tags must be alive during this call, since their names are read here. An empty vector leaves
// a table without rows.
void TTagsListForm::SetTags(const std::vector<TTag*>& tags) {
    TagsListView->clearContents();
    TagsListView->setRowCount(static_cast<int>(tags.size()));
    for (int row = 0; row < static_cast<int>(tags.size()); ++row) {
        TTag* tag = tags[static_cast<std::size_t>(row)];
        auto* name = new QTableWidgetItem(Q(tag->GetName()));
        // The address is stored in column 0 only, so whoever reads it back must go to that column.
        name->setData(Qt::UserRole, QVariant::fromValue(reinterpret_cast<quintptr>(tag)));
        TagsListView->setItem(row, 0, name);
        TagsListView->setItem(row, 1, new QTableWidgetItem(Q(tag->GetFullName())));
    }
}

void TTagsListForm::GoToTag() {
    const QList<QTableWidgetItem*> selected = TagsListView->selectedItems();
    if (selected.isEmpty()) return;
    // The selection holds both cells of the row, and the first may be either one; the row number
    // leads back to the cell with the address.
    const QTableWidgetItem* item = TagsListView->item(selected.first()->row(), 0);
    auto* tag = reinterpret_cast<TTag*>(item->data(Qt::UserRole).value<quintptr>());
    // For a tag that has been deleted nothing happens and the window stays open.
    if (!StillHeld(tag)) return;
    if (OnShowTag) OnShowTag(tag);
    close();
}

TFindTegForm::TFindTegForm(QWidget* owner) : TModalForm(owner) {
    setObjectName("FindTegForm");
    setWindowTitle(Q(TagsListFormTexts::FindCaption));
    auto* column = new QVBoxLayout(this);
    auto* fields = new QFormLayout;
    TegNameEdit = new QLineEdit(this);
    TegNameEdit->setObjectName("TegNameEdit");
    TegNameEdit->setMinimumWidth(260);
    fields->addRow(MakeLabel("TegNameEdit", TagsListFormTexts::TagName, TegNameEdit), TegNameEdit);
    column->addLayout(fields);
    auto* criteria = new QGroupBox(Q(TagsListFormTexts::Criteria), this);
    criteria->setObjectName("RadioGroup1");
    auto* boxes = new QVBoxLayout(criteria);
    // Both boxes start unticked, so the first search is neither exact nor case-sensitive unless
    // the user says so.
    exactMatch = new QCheckBox(Q(TagsListFormTexts::ExactMatch), criteria);
    exactMatch->setObjectName("exactMatch");
    caseSensce = new QCheckBox(Q(TagsListFormTexts::CaseSensitive), criteria);
    caseSensce->setObjectName("caseSensce");
    boxes->addWidget(exactMatch);
    boxes->addWidget(caseSensce);
    column->addWidget(criteria);
    column->addLayout(
        MakeOkCancelRow(*this, "BitBtn1", TagsListFormTexts::Ok, "BitBtn2", TagsListFormTexts::Cancel));
}

void TFindTegForm::showEvent(QShowEvent* event) {
    TModalForm::showEvent(event);
    if (event->spontaneous()) return;
    // An inactive window leaves the start to changeEvent as well. An active one needs no second
    // start, which would select text the user is already typing.
    FStartPending = !isActiveWindow();
    StartInTheName();
}

void TFindTegForm::changeEvent(QEvent* event) {
    TModalForm::changeEvent(event);
    if (event->type() != QEvent::ActivationChange || !FStartPending || !isActiveWindow()) return;
    // Cleared at the first activation, so coming back from another window later does not disturb
    // the entry.
    FStartPending = false;
    StartInTheName();
}

void TFindTegForm::StartInTheName() {
    TegNameEdit->setFocus();
    TegNameEdit->selectAll();
}

std::string TFindTegForm::GetText() const {
    return TegNameEdit->text().toStdString();
}
bool TFindTegForm::GetExactMatch() const {
    return exactMatch->isChecked();
}
bool TFindTegForm::GetCaseSensitive() const {
    return caseSensce->isChecked();
}

void FindTag(TFindTegForm& find, TTagsListForm& list, const std::string& caption) {
    if (TRegisteredDialog(find).Exec() != QDialog::Accepted) return;
    // Asked for after the dialog has ended, so no pointer is held across its event loop.
    TConfiguration* config = Configuration();
    const std::string text = find.GetText();
    const std::vector<TTag*> found =
        config ? FindTags(config->GetDevices(), text, find.GetExactMatch(), find.GetCaseSensitive())
               : std::vector<TTag*>{};
    // A missing configuration ends here too, as an empty result. The list window keeps the rows of
    // the earlier search.
    if (found.empty()) {
        Messages().Warning(caption, NoMatchText(text, find.GetCaseSensitive()));
        return;
    }
    list.SetTags(found);
    list.show();
    // show() does nothing for a window already visible, perhaps behind another; raise() brings it
    // to the front.
    list.raise();
}

}  // namespace orvik
