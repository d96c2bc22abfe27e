/*
 * Holds the configuration tree as nodes owned by their parents, and works out from the selected
 * node what the header, popups and menus show. Build draws the device groups, then the devices,
 * and under each device its tag groups; later edits add, move, delete or retitle single nodes.
 * Structural changes are wrapped in Begin and End calls to the observer, if there is one. FIndex
 * finds the node of an object through raw pointers, so it has to change together with the
 * children. DeriveSelection leaves the tree alone and returns a new state.
 */
#include "ui/main/window/SystemTreeState.h"

#include <algorithm>

#include <fmt/printf.h>

#include "core/Config.h"
#include "core/DevicesListUnit.h"
#include "core/DevicesUnit.h"
#include "core/GroupUnit.h"
#include "core/TagsUnit.h"

namespace orvik {

// Object is untyped, so Kind decides whether the cast is valid; a device node gives null.
TGroup* TTreeNode::Group() const {
    return Kind == TNodeKind::DeviceGroup || Kind == TNodeKind::TagGroup ? static_cast<TGroup*>(Object)
                                                                         : nullptr;
}

// The row is searched for, not stored, so inserts, moves and deletions need no renumbering. The
// root gives 0, its row in the model.
int TTreeNode::Row() const {
    if (!Parent) return 0;
    const auto& siblings = Parent->Children;
    for (std::size_t i = 0; i < siblings.size(); ++i)
        if (siblings[i].get() == this) return static_cast<int>(i);
    return 0;
}

TSystemTreeState::TSystemTreeState() {
    Init();
}

// Starts over with a bare root. Every node pointer handed out before is dead afterwards, so the
// index is emptied before the old root is replaced. The root has no Object, which keeps it out of
// the index and lets other methods tell it from a real group.
void TSystemTreeState::Init() {
    if (FObserver) FObserver->BeginReset();
    FIndex.clear();
    FRoot = std::make_unique<TTreeNode>();
    FRoot->Text = SystemTreeTexts::Root;
    if (FObserver) FObserver->EndReset();
}

// Takes over the node and appends it as the last child. The row reported is the child count before
// the insert: with three children the new one gets row 3. The index is filled before EndInsert, so
// whoever reacts to that call can already find the object.
TTreeNode* TSystemTreeState::AddChild(TTreeNode* parent, std::unique_ptr<TTreeNode> node) {
    node->Parent = parent;
    if (FObserver) FObserver->BeginInsert(parent, static_cast<int>(parent->Children.size()));
    // Taken before the move below, which leaves the unique_ptr empty.
    TTreeNode* added = node.get();
    parent->Children.push_back(std::move(node));
    // The first node of an object is the one found, as a walk in tree order would.
    if (added->Object) FIndex.try_emplace(added->Object, added);
    if (FObserver) FObserver->EndInsert();
    return added;
}

// Takes a whole subtree out of the index and has to run while its nodes still exist. An entry goes
// only if it points at this very node, since another node of the same object may be the one
// indexed.
void TSystemTreeState::Forget(TTreeNode* node) {
    for (auto& child : node->Children) Forget(child.get());
    if (node->Object) {
        const auto found = FIndex.find(node->Object);
        if (found != FIndex.end() && found->second == node) FIndex.erase(found);
    }
}

// Redraws everything as one reset. The maximum for the progress is the number of device groups
// plus the tag groups of the devices, counted up front because DrawGroupNode empties the list it
// is given.
void TSystemTreeState::Build(TConfiguration& config, const TTreeProgress& progress) {
    if (FObserver) FObserver->BeginReset();
    // With the observer set aside, Init and the inserts below report nothing; otherwise they would
    // nest a reset and row inserts inside the reset just begun. It is put back before EndReset.
    ITreeObserver* observer = std::exchange(FObserver, nullptr);
    Init();
    TGroupList& groupList = config.GetGroupsList();
    std::vector<TGroup*> groups;
    for (std::size_t i = 0; i < groupList.GetCount(); ++i)
        groups.push_back(groupList.GetItem(static_cast<long>(i)));
    std::size_t maximum = groups.size();
    for (TDevice* device : config.GetDevices()) maximum += device->GetGroups().GetCount();
    if (progress.Show) progress.Show(SystemTreeTexts::Building, static_cast<int>(maximum));
    // Kept in a member because DrawDeviceGroups, reached through DrawDeviceNode, has no parameter
    // for it. It is cleared after the loop, so a later redraw of one device does not step a closed
    // progress.
    FStep = progress.Step;
    // Groups have to come before devices: a device looks up its owner's node with Find, and device
    // groups are expected ahead of devices among siblings.
    DrawGroupNode(FRoot.get(), groups, FStep);
    for (TDevice* device : config.GetDevices()) {
        if (device->GetHidden()) continue;
        TTreeNode* parent = device->GetOwner() ? Find(device->GetOwner()) : nullptr;
        // A device whose group has no node (an invisible group) still shows, at the top.
        DrawDeviceNode(parent ? parent : FRoot.get(), device, nullptr);
    }
    FStep = nullptr;
    if (progress.Close) progress.Close();
    FRoot->Expanded = true;
    FObserver = observer;
    if (FObserver) FObserver->EndReset();
}

// Places groups in whatever order they come, parents before children, and uses up the list. For
// the list child, parent: the child's parent has no node yet, so it is passed over; the parent is
// placed and the search restarts at 0; now the child finds its parent. Each group leaves the list
// with one step, if a step is given.
void TSystemTreeState::DrawGroupNode(TTreeNode* parent, std::vector<TGroup*>& groups,
                                     const std::function<void()>& step) {
    std::size_t at = 0;
    while (!groups.empty()) {
        if (at >= groups.size()) {
            // What is left can never be placed (its parent has no node): left out, so the drawing
            // ends, and the progress still reaches its end.
            if (step)
                for (std::size_t i = 0; i < groups.size(); ++i) step();
            groups.clear();
            return;
        }
        TGroup* group = groups[at];
        if (!group->GetVisible()) {
            // The next group slides into this position, so the position stays. Groups below an
            // invisible one find no parent node and end up in the remainder dropped above.
            groups.erase(groups.begin() + static_cast<std::ptrdiff_t>(at));
            if (step) step();
            continue;
        }
        TTreeNode* target = parent;
        if (group->GetParent()) {
            target = Find(group->GetParent());
            if (!target) {
                ++at;
                continue;
            }
        }
        AddGroupToTreeNode(target, group);
        if (step) step();
        groups.erase(groups.begin() + static_cast<std::ptrdiff_t>(at));
        // The node just added may be the parent an earlier group was waiting for, so the search
        // starts again from the front.
        at = 0;
    }
}

std::string TSystemTreeState::DeviceText(TDevice& device) {
    std::string kind;
    device.GetDeviceTypeString(kind);
    std::string text = fmt::sprintf(SystemTreeTexts::DeviceText, device.GetName(), kind);
    if (!device.GetDescription().empty())
        text = fmt::sprintf(SystemTreeTexts::WithDescription, text, device.GetDescription());
    return text;
}

// Adds a device, or refreshes the given node of one; a null parent means the root. Either way its
// tag groups are drawn anew, so pointers to nodes below the device do not survive the call.
TTreeNode* TSystemTreeState::DrawDeviceNode(TTreeNode* parent, TDevice* device, TTreeNode* node) {
    if (!parent) parent = FRoot.get();
    if (node) {
        node->Text = DeviceText(*device);
        if (FObserver) FObserver->Changed(node);
    } else {
        auto made = std::make_unique<TTreeNode>();
        made->Kind = TNodeKind::Device;
        made->Object = device;
        made->Text = DeviceText(*device);
        made->Image = 1;
        node = AddChild(parent, std::move(made));
    }
    // The new node has to be in the index by now, because DrawDeviceGroups looks the device up
    // with Find.
    DrawDeviceGroups(device);
    return node;
}

// Replaces all children of the device's node by its current tag groups. A device without a node is
// left alone.
void TSystemTreeState::DrawDeviceGroups(TDevice* device) {
    TTreeNode* node = Find(device);
    if (!node) return;
    // Without children there is no row range to report: the last row would be -1.
    if (!node->Children.empty()) {
        if (FObserver) FObserver->BeginRemove(node, 0, static_cast<int>(node->Children.size()) - 1);
        // Has to come before the clear, which destroys the nodes the index still points at.
        for (auto& child : node->Children) Forget(child.get());
        node->Children.clear();
        if (FObserver) FObserver->EndRemove();
    }
    TGroupList& list = device->GetGroups();
    std::vector<TGroup*> groups;
    for (std::size_t i = 0; i < list.GetCount(); ++i) groups.push_back(list.GetItem(static_cast<long>(i)));
    DrawGroupNode(node, groups, FStep);
}

TTreeNode* TSystemTreeState::AddGroupToTreeNode(TTreeNode* parent, TGroup* group) {
    auto made = std::make_unique<TTreeNode>();
    // The parent decides the kind: below a device or a tag group it is a tag group, elsewhere a
    // device group. The code that reads Kind later relies on this.
    made->Kind = parent->Kind == TNodeKind::Device || parent->Kind == TNodeKind::TagGroup
                     ? TNodeKind::TagGroup
                     : TNodeKind::DeviceGroup;
    made->Object = group;
    made->Text = group->GetName();
    made->Image = 0;
    return AddChild(parent, std::move(made));
}

// Adds the group behind the last device group but ahead of the devices. With children G1, D1, D2
// the new G2 is first appended as row 3, then moved before row 1, giving G1, G2, D1, D2. With no
// device there it simply stays last.
TTreeNode* TSystemTreeState::InsertDeviceGroup(TTreeNode* selected, TDeviceGroup* group) {
    TTreeNode* parent = selected ? selected : FRoot.get();
    TTreeNode* firstDevice = FirstDeviceNode(parent);
    TTreeNode* node = AddGroupToTreeNode(parent, group);
    if (firstDevice) MoveNode(node, firstDevice->Row());
    return node;
}

// Moves a node among its siblings; the target is the row it goes before, counted before the move,
// and the child count means the end. The node itself stays at its address, so the index needs no
// update.
void TSystemTreeState::MoveNode(TTreeNode* node, int before) {
    if (!node || !node->Parent) return;
    TTreeNode* parent = node->Parent;
    const int from = node->Row();
    const int count = static_cast<int>(parent->Children.size());
    // Going before itself or before its next sibling changes nothing, and Qt rejects such a move,
    // so it must not be reported.
    if (before < 0 || before > count || before == from || before == from + 1) return;
    if (FObserver) FObserver->BeginMove(parent, from, before);
    auto owned = std::move(parent->Children[static_cast<std::size_t>(from)]);
    parent->Children.erase(parent->Children.begin() + from);
    // Taking the node out shifts later rows down by one. Moving A before row 3 in A, B, C, D
    // leaves B, C, D, and inserting at 2 gives B, C, A, D.
    const int to = before > from ? before - 1 : before;
    parent->Children.insert(parent->Children.begin() + to, std::move(owned));
    if (FObserver) FObserver->EndMove();
}

// Removes the node with everything below it; the root has no parent and stays. The pointer passed
// in is dead afterwards.
void TSystemTreeState::DeleteNode(TTreeNode* node) {
    if (!node || !node->Parent) return;
    TTreeNode* parent = node->Parent;
    const int row = node->Row();
    if (FObserver) FObserver->BeginRemove(parent, row, row);
    // Runs before the erase, since it walks the nodes about to be destroyed.
    Forget(node);
    parent->Children.erase(parent->Children.begin() + row);
    if (FObserver) FObserver->EndRemove();
}

void TSystemTreeState::Retitle(TTreeNode* node, const std::string& text) {
    if (!node) return;
    node->Text = text;
    if (FObserver) FObserver->Changed(node);
}

// Null finds nothing, not the root, although the root's own Object is null.
TTreeNode* TSystemTreeState::Find(const void* object) const {
    if (!object) return nullptr;
    const auto found = FIndex.find(object);
    return found == FIndex.end() ? nullptr : found->second;
}

namespace {
template <class Pred>
TTreeNode* FirstChild(const TTreeNode* parent, Pred pred) {
    if (!parent) return nullptr;
    for (const auto& child : parent->Children)
        if (pred(*child)) return child.get();
    return nullptr;
}
template <class Pred>
TTreeNode* LastChild(const TTreeNode* parent, Pred pred) {
    if (!parent) return nullptr;
    for (auto it = parent->Children.rbegin(); it != parent->Children.rend(); ++it)
        if (pred(**it)) return it->get();
    return nullptr;
}
bool IsDeviceGroup(const TTreeNode& n) {
    return n.Kind == TNodeKind::DeviceGroup;
}
bool IsDevice(const TTreeNode& n) {
    return n.Kind == TNodeKind::Device;
}
bool IsTagGroup(const TTreeNode& n) {
    return n.Kind == TNodeKind::TagGroup;
}
}  // namespace

TTreeNode* TSystemTreeState::FirstDeviceGroupNode(const TTreeNode* parent) {
    // Only the very first child counts: device groups come first among siblings.
    if (!parent || parent->Children.empty() || !IsDeviceGroup(*parent->Children.front())) return nullptr;
    return parent->Children.front().get();
}
TTreeNode* TSystemTreeState::LastDeviceGroupNode(const TTreeNode* parent) {
    return LastChild(parent, IsDeviceGroup);
}
TTreeNode* TSystemTreeState::FirstDeviceNode(const TTreeNode* parent) {
    return FirstChild(parent, IsDevice);
}
TTreeNode* TSystemTreeState::LastDeviceNode(const TTreeNode* parent) {
    return LastChild(parent, IsDevice);
}
TTreeNode* TSystemTreeState::FirstGroupNode(const TTreeNode* parent) {
    return FirstChild(parent, IsTagGroup);
}
TTreeNode* TSystemTreeState::LastGroupNode(const TTreeNode* parent) {
    return LastChild(parent, IsTagGroup);
}

// Climbs from a tag group, however deeply nested, to the device above it; a device gives itself. A
// device group or the root gives null, since no single device belongs to them.
TDevice* TSystemTreeState::GetDeviceFromTreeNode(const TTreeNode* node) {
    if (!node || !node->Object) return nullptr;
    for (; node; node = node->Parent) {
        if (node->Kind == TNodeKind::Device) return node->Device();
        if (node->Kind != TNodeKind::TagGroup) return nullptr;
    }
    return nullptr;
}

// The keys are the popup names DeriveSelection can put into TreePopup, so a popup renamed there
// has to be renamed here too.
const std::map<std::string, std::string>& ExpandCollapseItems() {
    static const std::map<std::string, std::string> items{{"DevicesGroupPopupMenu", "ExpandCollapseItem1"},
                                                          {"DevicePopup", "ExpandCollapseItem2"},
                                                          {"GroupPopup", "ExpandCollapseItem3"},
                                                          {"AbakDevicePopup", "ExpandCollapseItem4"},
                                                          {"AbakGroupPopup", "ExpandCollapseItem5"},
                                                          {"DevicePopup2", "ExpandCollapseItem6"}};
    return items;
}

namespace {
// The items of "Конфигурация" and the device popups' CSV items that follow the selection.
constexpr const char* ConfigItems[] = {"AddDeviceMenuItem",
                                       "DeleteDeviceMenuItem",
                                       "EditDeviceMenuItem",
                                       "DeleteAllTagsMenuItem",
                                       "AddGroupMenuItem",
                                       "DeleteGroupMenuItem",
                                       "EditGroupMenuItem",
                                       "AddTagMenuItem",
                                       "DeleteTagMenuItem",
                                       "EditTagMenuItem",
                                       "AddDeviceFromTemplateMenuItem",
                                       "SaveDeviceToTemplateMenuItem",
                                       "exportCSVMenuItem1",
                                       "exportCSVMenuItem2",
                                       "importCSVMenuItem1",
                                       "importCSVMenuItem2"};

// Fills the new item states on top of the earlier ones. An item first touched starts as a copy of
// its previous state, so setting Visible alone keeps its Enabled and Caption. Items never touched
// do not appear in the result.
class TItems {
public:
    explicit TItems(std::map<std::string, TItemState>& items,
                    const std::map<std::string, TItemState>& previous)
        : FItems(items), FPrevious(previous) {}
    TItemState& operator[](const std::string& name) {
        auto [it, added] = FItems.try_emplace(name);
        if (added) {
            const auto before = FPrevious.find(name);
            if (before != FPrevious.end()) it->second = before->second;
        }
        // References into a std::map survive later inserts, so a caller may hold one while naming
        // other items.
        return it->second;
    }
    void Show(std::initializer_list<const char*> names, bool visible) {
        for (const char* n : names) (*this)[n].Visible = visible;
    }
    void Enable(std::initializer_list<const char*> names, bool enabled) {
        for (const char* n : names) (*this)[n].Enabled = enabled;
    }

private:
    std::map<std::string, TItemState>& FItems;
    const std::map<std::string, TItemState>& FPrevious;
};

std::string Count(std::size_t n) {
    return std::to_string(n);
}
}  // namespace

// Built from the same array DeriveSelection walks, so the two lists cannot drift apart.
const std::vector<std::string>& ConfigMenuItemNames() {
    static const std::vector<std::string> names(std::begin(ConfigItems), std::end(ConfigItems));
    return names;
}

// Works in layers where a later setting overrides an earlier one: first the defaults that hide and
// disable, then what the node's kind allows, then the paste items, and last the configuration
// menu. A null node is treated like the root. With ReadOnly set, groups get no tree popup and a
// device gets "DevicePopup2".
TSelectionState DeriveSelection(const TTreeNode* node, const TSelectionContext& c,
                                const std::map<std::string, TItemState>& previous) {
    TSelectionState s;
    TItems items(s.Items, previous);
    items.Show({"MoveUpItem", "MoveDownItem", "MoveUpPopupMenu1", "MoveDownPopupMenu1", "MoveUpPopupMenu2",
                "MoveDownPopupMenu2", "MoveUpPopupMenu3", "MoveDownPopupMenu3"},
               false);
    items.Enable({"AddDeviceGroupPopupMenuItem", "AddTagPopupMenuItem", "DeleteTagPopupMenuItem",
                  "DeleteTagsMenuItem2", "EditTagPopupMenuItem", "DublicateTagMenuItem", "CutMenuPopupItem",
                  "CopyMenuPopupItem", "ExportMenuItem", "ImportMenuItem", "ChangeTagsGroupSettingsMenuItem"},
                 false);
    items.Show({"AddTagPopupMenuItem2", "ChangeDevicePollContextMenuItem"}, false);

    const TTreeNode* parent = node ? node->Parent : nullptr;
    const bool ro = c.ReadOnly;
    // The root is no group: there is nothing to delete or edit.
    items.Enable({"DeleteDevGroupPopupItem1", "EditDevGroupPopupItem1"},
                 node && node->Object && node->Kind == TNodeKind::DeviceGroup);
    if (!node || !node->Object) {
        if (!ro) s.TreePopup = "DevicesGroupPopupMenu";
    } else if (node->Kind == TNodeKind::DeviceGroup) {
        auto* group = static_cast<TDeviceGroup*>(node->Object);
        s.DeviceGroup = group;
        s.Header = group->GetFullName();
        TDevicesList devices(false);
        if (TConfiguration* config = Configuration())
            config->GetDevices().GetDevicesByGroupName(s.Header, devices);
        for (TDevice* device : devices) s.Devices.push_back(device);
        if (!s.Header.empty())
            s.Header = fmt::sprintf(SystemTreeTexts::GroupHeader, s.Header, devices.GetCount());
        if (!ro) {
            s.TreePopup = "DevicesGroupPopupMenu";
            const TTreeNode* first = TSystemTreeState::FirstDeviceGroupNode(parent);
            const TTreeNode* last = TSystemTreeState::LastDeviceGroupNode(parent);
            // A node can move up unless it is the first of its kind and down unless it is the
            // last. Of three, the first shows only down, the middle one both, the last only up; a
            // single one shows neither.
            items.Show({"MoveUpItem", "MoveUpPopupMenu1"}, first && first != node);
            items.Show({"MoveDownItem", "MoveDownPopupMenu1"}, last && last != node);
        }
    } else if (node->Kind == TNodeKind::Device) {
        TDevice* device = node->Device();
        s.Device = device;
        s.DeviceGroup = device->GetOwner();
        s.Header = device->GetFullName();
        if (!device->GetDescription().empty())
            s.Header += " (" + device->GetDescription() + SystemTreeTexts::DescribedTagsTail +
                        Count(device->GetTags().GetCount());
        else
            s.Header += SystemTreeTexts::TagsTail + Count(device->GetTagsCountByGroup(nullptr));
        const bool edit = device->GetEnableEditDevice();
        // A kind whose tags come from its model keeps them.
        items.Enable({"DeleteAllTagsMenuItem", "DeleteAllTagsPopupItem2", "DeleteAllTagsPopupItem4"}, edit);
        if (ro) {
            s.TreePopup = "DevicePopup2";
            const bool twoChannels = device->GetChannel(0) && device->GetChannel(1);
            // Needs a running server, two channels and a switch mode other than csAutoBack; in
            // addition either the setting allows it or no client is connected.
            items["SwitchChannelContextMenuItem"].Visible = (c.EnableChannelSwitch || c.Clients == 0) &&
                                                            c.Running && twoChannels &&
                                                            device->GetChanelSwitch() != csAutoBack;
            TItemState& poll = items["ChangeDevicePollContextMenuItem"];
            poll.Visible =
                (c.EnableSwitchDevicePoll || c.Clients == 0) && device->GetEnableSwitchPoll() && c.Running;
            // The caption names the action, not the state: a device being polled offers to stop. A
            // missing enable tag counts as not polled. Where switching is not enabled the item
            // keeps its earlier caption.
            if (device->GetEnableSwitchPoll()) {
                TSystemTag* enable = device->GetEnableTag();
                const bool on = enable && enable->GetValue().AsBool();
                poll.Caption = on ? SystemTreeTexts::StopPoll : SystemTreeTexts::StartPoll;
            }
        } else {
            items.Enable({"ExportMenuItem", "ImportMenuItem"}, device->GetEnableExport());
            items["AddDeviceGroupPopupMenuItem"].Enabled = edit;
            s.TreePopup = device->GetEnableAddTagsGroup() ? "AbakDevicePopup" : "DevicePopup";
            items.Enable({"DeleteTagPopupMenuItem", "DeleteTagsMenuItem2", "ChangeTagsGroupSettingsMenuItem"},
                         edit);
            items["EditTagPopupMenuItem"].Enabled = true;
            const TTreeNode* first = TSystemTreeState::FirstDeviceNode(parent);
            const TTreeNode* last = TSystemTreeState::LastDeviceNode(parent);
            items.Show({"MoveUpItem", "MoveUpPopupMenu2"}, first && first != node);
            items.Show({"MoveDownItem", "MoveDownPopupMenu2"}, last && last != node);
        }
    } else if (node->Kind == TNodeKind::TagGroup) {
        TGroup* group = node->Group();
        TDevice* device = TSystemTreeState::GetDeviceFromTreeNode(node);
        s.Group = group;
        s.Device = device;
        // Without a device above it the group gets neither header nor popup.
        if (device) {
            s.Header = device->GetFullName() + "." + group->GetFullName();
            const std::string tags = Count(device->GetTagsCountByGroup(group));
            s.Header += device->GetDescription().empty()
                            ? SystemTreeTexts::TagsTail + tags
                            : " (" + device->GetDescription() + SystemTreeTexts::DescribedTagsTail + tags;
            if (!ro) {
                const bool edit = device->GetEnableEditDevice(), tagsEdit = group->GetEnableEditTags();
                s.TreePopup = device->GetEnableAddTagsGroup() ? "AbakGroupPopup" : "GroupPopup";
                items.Enable({"AddGroupPopupMenuItem", "DeleteGroupPopupMenuItem", "EditGroupPopupMenuItem"},
                             edit);
                // Changing the tags needs the consent of both the device and the group, while
                // editing a tag below asks the group alone.
                items.Enable({"AddTagPopupMenuItem", "DeleteTagPopupMenuItem", "DeleteTagsMenuItem2",
                              "ChangeTagsGroupSettingsMenuItem", "DublicateTagMenuItem", "CutMenuPopupItem",
                              "CopyMenuPopupItem"},
                             edit && tagsEdit);
                items.Enable({"ExportMenuItem", "ImportMenuItem"}, device->GetEnableExport());
                items["AddTagPopupMenuItem2"].Visible = edit && tagsEdit;
                items["EditTagPopupMenuItem"].Enabled = tagsEdit;
                if (tagsEdit) s.ListPopup = "TagsPopup";
                const TTreeNode* first = TSystemTreeState::FirstGroupNode(parent);
                const TTreeNode* last = TSystemTreeState::LastGroupNode(parent);
                items.Show({"MoveUpItem", "MoveUpPopupMenu3"}, tagsEdit && first && first != node);
                items.Show({"MoveDownItem", "MoveDownPopupMenu3"}, tagsEdit && last && last != node);
            }
        }
    }

    // Nothing pastes into a device whose tags come from its model: neither groups nor tags.
    items.Enable({"PasteMenuItem", "PasteToolButton", "PastePopupItem1", "PastePopupItem2", "PastePopupItem3",
                  "PastePopupItem4", "PastePopupItem5"},
                 !s.Device || s.Device->GetEnableEditDevice());

    // The items of "Конфигурация": while locked they keep what they showed (and stay disabled).
    for (const char* name : ConfigItems) {
        // Naming the item here also brings it into the result, so all the configuration items are
        // reported whatever the selection is.
        TItemState& item = items[name];  // what it showed before, kept while locked
        if (!c.Locked) item.Visible = false;
    }
    auto show = [&](std::initializer_list<const char*> names) {
        for (const char* n : names) items[n].Visible = true;
    };
    // The menu follows whichever side was clicked last: the tree offers actions on the node, the
    // tag list offers actions on tags, and those need a device.
    if (!c.ListClickedLast) {
        if (!node || !node->Object) {
            if (!c.Locked) show({"AddDeviceMenuItem", "AddGroupMenuItem", "AddDeviceFromTemplateMenuItem"});
        } else if (node->Kind == TNodeKind::DeviceGroup) {
            if (!ro)
                show({"AddDeviceMenuItem", "AddGroupMenuItem", "DeleteGroupMenuItem", "EditGroupMenuItem",
                      "AddDeviceFromTemplateMenuItem"});
        } else if (node->Kind == TNodeKind::Device) {
            if (!ro) {
                TDevice* device = node->Device();
                show({"DeleteDeviceMenuItem", "EditDeviceMenuItem", "DeleteAllTagsMenuItem",
                      "SaveDeviceToTemplateMenuItem"});
                if (device->GetEnableEditDevice()) show({"AddGroupMenuItem"});
                if (device->GetEnableExport())
                    show({"exportCSVMenuItem1", "exportCSVMenuItem2", "importCSVMenuItem1",
                          "importCSVMenuItem2"});
            }
        } else if (node->Kind == TNodeKind::TagGroup) {
            // The device can be null when no device stands above the group, so it is tested before
            // it is asked.
            if (!ro && s.Device && s.Device->GetEnableEditDevice())
                show({"AddGroupMenuItem", "DeleteGroupMenuItem", "EditGroupMenuItem", "AddTagMenuItem"});
        }
    } else if (s.Device) {
        // Adding and deleting tags needs an editable device; editing a tag is offered for any
        // device.
        if (s.Device->GetEnableEditDevice()) show({"AddTagMenuItem", "DeleteTagMenuItem"});
        show({"EditTagMenuItem"});
    }
    return s;
}

}  // namespace orvik
