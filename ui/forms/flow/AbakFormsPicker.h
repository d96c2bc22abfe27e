#pragma once
// The Abak+ entry picker: the main groups and subgroups of a parameter base in a tree, the entries of
// the chosen subgroup in a list, and, when several may be chosen, the list they are dragged to. It
// serves three callers: the tag form (one entry), adding tags (several entries, those already bound
// in the group left out) and adding whole groups (the tree alone). It only selects.
#include <vector>

#include "ui/base/ModalForm.h"
#include "ui/forms/flow/AbakFormsTables.h"

class QItemSelection;
class QListWidget;
class QSplitter;
class QTreeWidget;
class QTreeWidgetItem;

namespace orvik {

class TMGroup;
class TSubGroup;
class TXParam;
class TXParams;

class TSelectAbakTagsForm : public TModalForm {
public:
    explicit TSelectAbakTagsForm(QWidget* owner);

    void SetMultiSelect(bool multiSelect);
    void SetTreeOnly(bool treeOnly);
    // The base to browse (not owned); set before showing.
    void SetXParams(TXParams* params) { FXParams = params; }
    // Entries not to offer (not owned).
    std::vector<TXParam*>& DisabledParams() { return FDisabledParams; }
    // After OK: the chosen entries (entry modes) or nodes (group mode).
    const std::vector<TXParam*>& ParamsList() const { return FParamsList; }
    const std::vector<TAbakPickedGroup>& SelectedGroups() const { return FSelectedGroups; }

    // What a drop on the chosen list does: the list view's selected rows move to it.
    void DropSelectedRows();
    // "Удалить из списка": the chosen list's selected lines go back to the list view.
    void RemoveSelectedChosen();

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void FillTree();
    // The rows of the subgroup the tree has selected (none for a main group).
    void ShowRows();
    TSubGroup* SelectedSubGroup() const;
    // Group mode: the nodes just selected decide; selected nodes that are not their siblings let go.
    void KeepSiblingsOnly(const QItemSelection& selected);
    std::vector<TXParam*> Chosen() const;
    void OkClick();

    TXParams* FXParams = nullptr;
    bool FMultiSelect = true;
    bool FTreeOnly = false;
    int FWidth = AbakPickerSizes::Width;
    std::vector<TXParam*> FParamsList;
    std::vector<TXParam*> FDisabledParams;
    std::vector<TAbakPickedGroup> FSelectedGroups;

    QSplitter* Splitter;
    QTreeWidget* TreeView;
    QTreeWidget* TagsListView;
    QListWidget* TagsListBox;
};

}  // namespace orvik
