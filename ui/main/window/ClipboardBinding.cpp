/*
 * Connects a clipboard engine to a main window in both directions. Menu commands call the engine,
 * and the engine reaches the tree, the list and the system clipboard through the host interface
 * that the same object implements. The engine also answers whether Cut, Copy and Paste are
 * enabled, and it recomputes the tag move items on selection changes and model resets. Ctrl+Up and
 * Ctrl+Down in the list pass through an event filter that triggers the menu's own actions, so keys
 * and menu follow the same conditions.
 */
#include "ui/main/window/ClipboardBinding.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QKeyEvent>
#include <QTreeView>

#include <string>

#include "ui/base/FormWidgets.h"
#include "ui/main/views/RegsListModel.h"
#include "ui/main/window/ClipboardEngine.h"
#include "ui/main/window/Main.h"
#include "ui/main/window/SystemTreeModel.h"

namespace orvik {

namespace {
// A child of the window: the engine lives exactly as long as the window it works in.
class TClipboardWiring : public QObject, public IClipboardHost {
public:
    explicit TClipboardWiring(TMainForm& form) : QObject(&form), FForm(form), FEngine(form, *this) {
        form.SetClipboard(&FEngine);
        // Paste is offered only where it can act.
        form.SetCommandEnabler(TMainCommand::Paste, [this] { return FEngine.CanPaste(); });
        // Cut and Copy only where the selection gives them something (never the top node).
        form.SetCommandEnabler(TMainCommand::Cut, [this] { return FEngine.CanTake(); });
        form.SetCommandEnabler(TMainCommand::Copy, [this] { return FEngine.CanTake(); });
        form.BindCommand(TMainCommand::Cut, [this] { FEngine.Cut(); });
        form.BindCommand(TMainCommand::Copy, [this] { FEngine.Copy(); });
        form.BindCommand(TMainCommand::Paste, [this] {
            FEngine.Paste();
            // Runs after every Paste command, including one that the engine refused or that
            // changed nothing.
            FForm.DevicesUpdated();
        });
        form.BindCommand(TMainCommand::MoveUp, [this] { FEngine.MoveObject(true); });
        form.BindCommand(TMainCommand::MoveDown, [this] { FEngine.MoveObject(false); });
        form.BindCommand(TMainCommand::MoveTagUp, [this] { FEngine.MoveTag(true); });
        form.BindCommand(TMainCommand::MoveTagDown, [this] { FEngine.MoveTag(false); });
        form.BindCommand(TMainCommand::CopyTagNames, [this] { FEngine.CopyDeviceTagnames(); });
        QTreeView& list = List();
        list.installEventFilter(this);
        // A click or a key that changes the rows, and every refill, decide the tag move items.
        connect(list.selectionModel(), &QItemSelectionModel::selectionChanged, this,
                [this] { FEngine.SetTagMoveControls(); });
        // A model reset clears the selection without emitting selectionChanged, so the connection
        // above would miss a refill and leave the items as they were for the old rows.
        connect(list.model(), &QAbstractItemModel::modelReset, this,
                [this] { FEngine.SetTagMoveControls(); });
        // No signal has arrived yet, so the first state of the items is set by hand.
        FEngine.SetTagMoveControls();
    }

    TSystemTreeState& Tree() override { return FForm.TreeState(); }
    TTreeNode* SelectedNode() const override { return FForm.SelectedNode(); }
    bool IsExpanded(const TTreeNode* node) const override {
        return FForm.SystemTreeView()->isExpanded(TreeModel().IndexOf(node));
    }
    void Expand(const TTreeNode* node) override { FForm.SystemTreeView()->expand(TreeModel().IndexOf(node)); }
    void SelectNode(TTreeNode* node, bool refresh) override {
        FForm.UpdateFormOnTreeMouseClick(node, refresh);
    }
    // Gives -1 when the list shows something other than tags, has no current row, or has a current
    // row that is not selected. The last case is real: a row can stay current in Qt after it has
    // been deselected.
    int CurrentTagRow() const override {
        if (!FForm.ListModel()->ShowsTags()) return -1;
        const QModelIndex current = List().currentIndex();
        return current.isValid() && List().selectionModel()->isRowSelected(current.row(), {}) ? current.row()
                                                                                              : -1;
    }
    // Makes the row current and selects it across all columns, the two conditions CurrentTagRow
    // checks.
    void SelectTagRow(int row) override {
        List().selectionModel()->setCurrentIndex(
            FForm.ListModel()->index(row, 0),
            QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
    void ShowTagMoveItems(bool up, bool down) override {
        FForm.ShowItem(ClipboardTexts::MoveTagUpItem, up);
        FForm.ShowItem(ClipboardTexts::MoveTagDownItem, down);
    }
    void SetClipboardText(const std::string& text) override {
        QGuiApplication::clipboard()->setText(forms::Q(text));
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress) return QObject::eventFilter(watched, event);
        const auto* key = static_cast<QKeyEvent*>(event);
        // The modifiers must equal Ctrl exactly, so Ctrl+Shift+Up, for example, still reaches the
        // list.
        if (key->modifiers() != Qt::ControlModifier ||
            (key->key() != Qt::Key_Up && key->key() != Qt::Key_Down))
            return QObject::eventFilter(watched, event);
        // Only while the list's editing handlers are on, and as the visible item would.
        if (FForm.Controls().Enabled(TMainControl::ListEvents)) {
            const bool up = key->key() == Qt::Key_Up;
            // A command may have several actions. The loop stops after the first usable one, or a
            // single key press would move the tag more than once. With none usable, as for Ctrl+Up
            // on the first row, nothing moves.
            for (QAction* move : FForm.ActionsOf(up ? TMainCommand::MoveTagUp : TMainCommand::MoveTagDown))
                if (move->isVisible() && move->isEnabled()) {
                    move->trigger();
                    break;
                }
        }
        // The row stays where the move put it.
        return true;
    }

private:
    // The cast is unchecked: the form has to supply a QTreeView here.
    QTreeView& List() const { return *static_cast<QTreeView*>(FForm.EditRegsView()); }
    TSystemTreeModel& TreeModel() const {
        return *static_cast<TSystemTreeModel*>(FForm.SystemTreeView()->model());
    }

    // Must stay declared before FEngine. Members are initialised in this order, so the host
    // methods already have their form while the engine is being built.
    TMainForm& FForm;
    TClipboardEngine FEngine;
};
}  // namespace

void RegisterClipboardCommands() {
    AddMainFormBinder("Clipboard", [](TMainForm& form) { new TClipboardWiring(form); });
}

}  // namespace orvik
