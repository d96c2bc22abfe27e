/*
 * Ties a clipboard engine to a main window. A binder registered here builds one wiring object for
 * a window; that object routes the edit and move commands into the engine and is also the engine's
 * host, so control goes from command to engine and comes back through the overrides to the tree,
 * the tag list and the system clipboard. Ctrl+Up and Ctrl+Down in the list take the same road by
 * triggering the window's own actions. The remaining code builds a sample window that shows the
 * result of a paste. The commands must be registered before that window is made.
 */
#include "ui/main/ClipboardBinding.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QKeyEvent>
#include <QTreeView>

#include <memory>
#include <mutex>
#include <string>

#include "app/RegisterAll.h"
#include "core/Config.h"
#include "core/DevicesListUnit.h"
#include "core/GroupUnit.h"
#include "core/TagsUnit.h"
#include "drivers/modbus/ModbusDevice.h"
#include "ui/base/FormWidgets.h"
#include "ui/base/Screens.h"
#include "ui/main/ClipboardEngine.h"
#include "ui/main/Main.h"
#include "ui/main/RegsListModel.h"
#include "ui/main/SystemTreeModel.h"

namespace orvik {

namespace {
// A child of the window: the engine lives exactly as long as the window it works in.
class TClipboardWiring : public QObject, public IClipboardHost {
public:
    // The form receives a bare pointer to FEngine and handlers that capture this, so the object
    // must stay a child of that form and must not be deleted ahead of it.
    explicit TClipboardWiring(TMainForm& form) : QObject(&form), FForm(form), FEngine(form, *this) {
        form.SetClipboard(&FEngine);
        form.BindCommand(TMainCommand::Cut, [this] { FEngine.Cut(); });
        form.BindCommand(TMainCommand::Copy, [this] { FEngine.Copy(); });
        // The refresh follows the engine's work and runs whatever Paste did, even when there was
        // nothing to paste.
        form.BindCommand(TMainCommand::Paste, [this] {
            FEngine.Paste();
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
        // A model reset drops the selection without emitting selectionChanged, so it needs its own
        // connection. Both connections belong to the list's present model and selection model; a
        // later setModel on the list would leave them attached to the old objects.
        connect(list.model(), &QAbstractItemModel::modelReset, this,
                [this] { FEngine.SetTagMoveControls(); });
        // No signal has fired yet, so the first state of the move items is worked out by hand.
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
    // Qt keeps a current index even after its row is deselected, so the row counts only if it is
    // selected as well. The result is -1 when the list shows something other than tags, when
    // nothing is current, or when the current row is not selected.
    int CurrentTagRow() const override {
        if (!FForm.ListModel()->ShowsTags()) return -1;
        const QModelIndex current = List().currentIndex();
        return current.isValid() && List().selectionModel()->isRowSelected(current.row(), {}) ? current.row()
                                                                                              : -1;
    }
    // Sets the current index and the selection in one call. The Rows flag selects every column,
    // which isRowSelected in CurrentTagRow asks for.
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
    // The modifiers must equal Ctrl exactly: Ctrl+Up is handled here, while Ctrl+Shift+Up goes on
    // to the default handling.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress) return QObject::eventFilter(watched, event);
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->modifiers() != Qt::ControlModifier ||
            (key->key() != Qt::Key_Up && key->key() != Qt::Key_Down))
            return QObject::eventFilter(watched, event);
        // Only while the list's editing handlers are on, and as the visible item would.
        if (FForm.Controls().Enabled(TMainControl::ListEvents)) {
            const bool up = key->key() == Qt::Key_Up;
            // A command may have several actions. The loop stops after the first usable one, so
            // one key press moves the tag one time.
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
    // The cast is unchecked: EditRegsView has to return a QTreeView.
    QTreeView& List() const { return *static_cast<QTreeView*>(FForm.EditRegsView()); }
    TSystemTreeModel& TreeModel() const {
        return *static_cast<TSystemTreeModel*>(FForm.SystemTreeView()->model());
    }

    // Declared ahead of FEngine and therefore bound first: the engine is constructed with this
    // object as its host, and the overrides read FForm.
    TMainForm& FForm;
    TClipboardEngine FEngine;
};

// Reports no clients and ignores every request, which lets the sample window be built without an
// OPC server.
class TNoOpc : public IOpcHooks {
public:
    int ClientsCount() override { return 0; }
    void SetClientsCount(int) override {}
    void ClearSpace() override {}
    void ShutdownAll(const std::string&) override {}
};

// Device group "F" with a device and the subgroup "G" with another, copied into itself.
std::unique_ptr<QWidget> PastedGroupLook() {
    // Both objects are static because the returned window goes on using them after this function
    // ends. Clear removes what an earlier call left in the configuration.
    static TConfiguration config;
    static TNoOpc opc;
    RegisterAll();
    RegisterClipboardCommands();
    config.Clear();
    SetConfiguration(&config);
    // The raw pointer is taken before the move empties the unique_ptr; the group then belongs to
    // the groups list.
    auto folder = [&](const char* name, TDeviceGroup* parent) {
        auto made = std::make_unique<TDeviceGroup>();
        made->SetName(name);
        made->SetParent(parent);
        TDeviceGroup* g = made.get();
        config.GetGroupsList().Add(std::move(made));
        return g;
    };
    TDeviceGroup* f = folder("F", nullptr);
    TDeviceGroup* g = folder("G", f);
    for (const auto& [name, owner] : {std::pair{"Счётчик1", f}, std::pair{"Насос2", g}}) {
        auto device = std::make_unique<TModbusDevice>();
        device->Init();
        device->SetName(name);
        device->SetOwner(owner);
        auto group = std::make_unique<TGroup>(true);
        group->SetName("Регистры");
        device->GetGroups().Add(std::move(group));
        config.GetDevices().Add(std::move(device));
    }
    config.GetDevices().UpdateTagsNames();
    auto form = std::make_unique<TMainForm>(opc);
    // F's node is selected before Copy and is not changed before Paste, which is how the group
    // lands inside itself.
    form->UpdateFormOnTreeMouseClick(form->TreeState().Find(f), true);
    form->GetClipboard()->Copy();
    form->GetClipboard()->Paste();
    form->SystemTreeView()->expandAll();
    return form;
}
}  // namespace

// The form owns the new object through its QObject parent, so nothing here keeps the pointer.
void RegisterClipboardCommands() {
    AddMainFormBinder("Clipboard", [](TMainForm& form) { new TClipboardWiring(form); });
}

void RegisterClipboardScreens() {
    static std::once_flag once;
    std::call_once(once, [] { RegisterScreen("main-window-pasted-group", PastedGroupLook); });
}

}  // namespace orvik
