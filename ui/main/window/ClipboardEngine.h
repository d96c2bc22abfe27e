#pragma once
// The main window's own clipboard, with no Qt: Cut, Copy and Paste of a device group, a device, a
// tag group or tags, the duplicate of tags with advancing register addresses, the tag names of a
// device for the system clipboard, and the moves of tree objects and tag rows among their siblings.
// It works on the window's selection and clipboard fields (TMainFormBase) and reaches the tree, the
// list's rows and the system clipboard through IClipboardHost. Main thread only.
#include <optional>
#include <string>
#include <vector>

#include "core/NameRules.h"
#include "ui/main/window/MainFormBase.h"

namespace orvik {

class TDevice;
class TDeviceGroup;
class TGroup;
class TSystemTreeState;
class TTag;
struct TTreeNode;

namespace ClipboardTexts {
inline constexpr const char* NestedGroup = "Копирование во вложенную группу не допускается";
// A paste would make a device, group or tag without a name (one loaded nameless and copied).
inline constexpr const char* Nameless =
    "Вставка отменена: у вставляемого устройства, группы или тега пустое имя. Задайте имя и повторите.";
// The item names of the tag move commands in the list's popup.
inline constexpr const char* MoveTagUpItem = "MoveTagUpPopupItem";
inline constexpr const char* MoveTagDownItem = "MoveTagDownPopupItem";
}  // namespace ClipboardTexts

// What the clipboard needs of the window beyond the command core.
class IClipboardHost {
public:
    virtual ~IClipboardHost() = default;
    virtual TSystemTreeState& Tree() = 0;
    // The tree's selected node; none when nothing is selected.
    virtual TTreeNode* SelectedNode() const = 0;
    virtual bool IsExpanded(const TTreeNode* node) const = 0;
    virtual void Expand(const TTreeNode* node) = 0;
    // The node becomes the selection again and the window follows it (the list too with refresh).
    virtual void SelectNode(TTreeNode* node, bool refresh) = 0;
    // The list's current tag row when it is selected, else -1.
    virtual int CurrentTagRow() const = 0;
    // The row becomes the list's only selected row.
    virtual void SelectTagRow(int row) = 0;
    // The tag popup's "Переместить вверх" and "Переместить вниз".
    virtual void ShowTagMoveItems(bool up, bool down) = 0;
    // The system clipboard receives the text.
    virtual void SetClipboardText(const std::string& text) = 0;
};

class TClipboardEngine {
public:
    TClipboardEngine(TMainFormBase& form, IClipboardHost& host);

    // The commands; none does anything while the configuration is locked.
    void Cut();
    void Copy();
    void Paste();
    // Whether Paste can act on the selection now: what the clipboard holds still exists and fits
    // where it would go (the kinds and targets each paste takes), so the window offers Paste only
    // then. A paste into a group's own subtree and one of a nameless object are offered and refused
    // with a message.
    bool CanPaste() const;
    // Whether Cut and Copy take anything from the selection now: a node below the top, or selected
    // tags of a device whose tags may be edited.
    bool CanTake() const;

    void GetSelectedObjectForCopy();
    void CopyObject();
    void PasteObject();
    void CopyPasteDevice(TDevice* source);
    void CopyPasteDCONDevice(TDevice* source);
    void CopyPasteDeviceGroup(TDeviceGroup* source);
    // A copy of the group with copies of its devices and, depth first, of its subgroups under
    // parent (none: the top); its name made unique.
    TDeviceGroup* CopyDeviceGroup(TDeviceGroup* source, TDeviceGroup* parent);
    void CopyPasteGroup(TGroup* source);
    void CopyPasteTag();
    void CopyDeviceTagnames();
    void MoveObject(bool up);
    void MoveTag(bool up);
    void SetTagMoveControls();

    // The duplicate command's copy and paste of the list's selected tags; false when nothing was
    // pasted (no tag was taken, or the paste was refused).
    bool PasteDuplicates();

    const std::vector<TClipObject>& Objects() const { return FForm.FSelectedObjects; }
    bool GetCopy() const { return FForm.FCopy; }
    int GetListIndex() const { return FForm.FListIndex; }
    bool TagMoveUpShown() const { return FTagUpShown; }
    bool TagMoveDownShown() const { return FTagDownShown; }

private:
    bool Locked() const;
    // What Cut and Copy take from the tree's selected node, and from the list's selected tags.
    std::optional<TClipObject> SelectedNodeForCopy() const;
    std::vector<TClipObject> SelectedTagsForCopy() const;
    // Every object on the clipboard is still the one taken (a CSV import makes a device's groups and
    // tags anew, often at the freed ones' addresses): told by identity, never by address, so a freed
    // one is never read.
    bool ClipAlive() const;
    // The target of a tag paste takes the tags of the source's kind.
    bool TagsFit(const TDevice& source) const;
    // Shows the refusal of a paste that would make a nameless object; true when it did.
    bool RefuseNameless(bool nameless);
    // The name a paste would give is refused by its kind's rule (a "Копия " too many, say): the
    // rule's reason in an error box, and true; the paste then changes nothing.
    bool RefuseName(TNameKind kind, const std::string& name);
    void ConfigChanged() { FForm.SetConfigChanged(true); }
    // Every tag list and read block the paste changed follows the device's tags.
    static void FinishTags(TDevice& device);

    TMainFormBase& FForm;
    IClipboardHost& FHost;
    bool FTagUpShown = false;
    bool FTagDownShown = false;
};

// The read and write addresses of a duplicated register, advanced past the source (an Enron point:
// the device's next address; a Bool in a holding or input register: the next bit, bit 15 followed
// by bit 0 of the next register; others: by the register count). Other tags stay.
void AdvanceDuplicateAddress(TTag& tag, TDevice& source);

}  // namespace orvik
