/*
 * Runs the tree's and the tag list's cut, copy, paste, duplicate and move commands on devices,
 * device groups, tag groups and tags. Taking an object only records its pointer in the form's
 * FSelectedObjects, with an identity or liveness token, and sets FCopy and FDublicate. The paste
 * reads that shared state back, checks through ClipAlive that the objects still exist, and goes by
 * the kind of the first one to a handler for that kind. A cut therefore changes nothing until it
 * is pasted, and a cut that is carried out empties the clipboard. The handlers check names before
 * touching the source, then change the configuration, then the tree or list, and end with
 * ConfigChanged.
 */
#include "ui/main/window/ClipboardEngine.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <typeinfo>
#include <unordered_map>
#include <utility>

#include "core/Config.h"
#include "core/DevicesListUnit.h"
#include "core/DevicesUnit.h"
#include "core/GroupUnit.h"
#include "core/TagsListUnit.h"
#include "core/TagsUnit.h"
#include "drivers/electric/ElectricCounter.h"
#include "drivers/electric/Set4tm.h"
#include "drivers/enron/EnronDevice.h"
#include "drivers/modbus/ModbusDevice.h"
#include "drivers/modbus/ModbusRegister.h"
#include "foundation/AuxilFunctions.h"
#include "ui/base/Messages.h"
#include "ui/main/window/EditCommands.h"
#include "ui/main/window/SystemTreeState.h"

namespace orvik {

// Moves a duplicated register on to the address after its original, so that the two do not read
// the same place. A tag that is not a Modbus register is left as it is. The addresses are 16 bits
// wide and wrap: 65535 with a count of 2 becomes 1.
void AdvanceDuplicateAddress(TTag& tag, TDevice& source) {
    auto* reg = dynamic_cast<TModbusRegister*>(&tag);
    if (!reg) return;
    // Tested before the plain register arithmetic, because an Enron tag passes the TModbusRegister
    // cast too. Its next address comes from the device, not from adding a register count, and read
    // and write share it. With a source that is not an Enron device the addresses stay unchanged.
    if (dynamic_cast<TEnronTag*>(reg)) {
        if (const auto* enron = dynamic_cast<const TEnronDevice*>(&source)) {
            const std::uint16_t next = enron->GetNextAddress(*reg);
            reg->FAddr = next;
            reg->FWriteAddr = next;
        }
        return;
    }
    const int count = reg->GetRegsCount();
    // Whole registers step over their own length: address 100 with a count of 2 becomes 102. Read
    // and write addresses advance separately, so any distance between them is kept.
    if (!reg->IsBitInRegister()) {
        reg->FAddr = static_cast<std::uint16_t>(reg->FAddr + count);
        reg->FWriteAddr = static_cast<std::uint16_t>(reg->FWriteAddr + count);
        return;
    }
    // Bits run from 0 to 15 within a register. Address 100 bit 3 goes to 100 bit 4, while 100 bit
    // 15 with a count of 1 goes to 101 bit 0. The address and bit come in by reference, so one
    // step serves the read pair and the write pair, which may roll over at different times.
    const auto nextBit = [count](std::uint16_t& address, std::uint8_t& bit) {
        if (bit >= 15) {
            bit = 0;
            address = static_cast<std::uint16_t>(address + count);
        } else {
            ++bit;
        }
    };
    nextBit(reg->FAddr, reg->FBitAddr);
    nextBit(reg->FWriteAddr, reg->FWriteBitAddr);
}

namespace {
// Both device types take plain Modbus registers, so TagsFit and the Abak conversion in
// CopyPasteTag treat them alike.
bool IsModbusKind(const TDevice& device) {
    const TDeviceType type = device.GetDeviceType();
    return type == dtModbus || type == dtSPT40Modbus;
}

// Does nothing for devices of other kinds, so callers can pass any device after changing its tags.
void RebuildBlocks(TDevice& device) {
    if (!IsModbusKind(device)) return;
    if (auto* modbus = dynamic_cast<TModbusDevice*>(&device)) modbus->PrepareBlocks();
}

// The device whose group list holds the group.
TDevice* DeviceOfGroup(TConfiguration& config, const TGroup* group) {
    for (TDevice* device : config.GetDevices())
        if (device->GetGroups().IndexOf(group) >= 0) return device;
    return nullptr;
}

// The device whose tag list holds the tag; none when no device does.
TDevice* ClipDeviceOfTag(TConfiguration& config, const TTag* tag) {
    for (TDevice* device : config.GetDevices())
        if (device->GetTags().IndexOfObject(tag) >= 0) return device;
    return nullptr;
}

// The identity of the device's tag at the address; 0 (no object's) when the device holds none there.
std::uint64_t ClipTagIdentity(TDevice& device, const void* address) {
    const TTagsList& tags = device.GetTags();
    const long at = tags.IndexOfObject(static_cast<const TTag*>(address));
    return at >= 0 ? tags.GetItem(at)->GetIdentity() : 0;
}

// The device, one of its tag groups or one of its tags has no name.
bool ClipDeviceNameless(TDevice& device) {
    if (device.GetName().empty()) return true;
    const TGroupList& groups = device.GetGroups();
    for (std::size_t i = 0; i < groups.GetCount(); ++i)
        if (groups.GetItem(static_cast<long>(i))->GetName().empty()) return true;
    const TTagsList& tags = device.GetTags();
    for (std::size_t i = 0; i < tags.GetCount(); ++i)
        if (tags.GetItem(static_cast<long>(i))->GetName().empty()) return true;
    return false;
}

// The device group, a group below it, or a device in one of them (its groups and tags included) has
// no name.
bool ClipDeviceGroupNameless(TConfiguration& config, TDeviceGroup* group) {
    // Seeded with the group itself, so that the search for its children adds to a list that
    // already covers the top one. Devices are then matched by their owner against the whole set.
    std::vector<TGroup*> groups{group};
    config.GetGroupsList().GetGroupChilds(group, groups);
    for (const TGroup* each : groups)
        if (each->GetName().empty()) return true;
    for (TDevice* device : config.GetDevices())
        if (std::find(groups.begin(), groups.end(), device->GetOwner()) != groups.end() &&
            ClipDeviceNameless(*device))
            return true;
    return false;
}

// Walks up the parents, starting above the group: a group is not below itself, and null (the top
// level) is below nothing. Callers that must also refuse the group itself compare for that
// separately.
bool IsBelow(const TGroup* group, const TGroup* ancestor) {
    for (const TGroup* up = group ? group->GetParent() : nullptr; up; up = up->GetParent())
        if (up == ancestor) return true;
    return false;
}

// Pairs a copy with the group it was made from, so that CopyPasteGroup can rebuild the parent
// links among the copies. Neither pointer owns its group; the copies belong to the target device's
// list.
struct TNewGroup {
    TGroup* Made;
    TGroup* Source;
};

// The new group copied from the source group; none when it was not copied.
TGroup* FindGroupByData(const std::vector<TNewGroup>& made, const TGroup* source) {
    for (const TNewGroup& g : made)
        if (g.Source == source) return g.Made;
    return nullptr;
}

// The sibling of the same kind next to the node, before it (up) or after it.
TTreeNode* SiblingOf(const TTreeNode* node, bool up) {
    if (!node || !node->Parent) return nullptr;
    const auto& siblings = node->Parent->Children;
    const int row = node->Row(), other = up ? row - 1 : row + 1;
    if (other < 0 || other >= static_cast<int>(siblings.size())) return nullptr;
    TTreeNode* sibling = siblings[static_cast<std::size_t>(other)].get();
    return sibling->Kind == node->Kind ? sibling : nullptr;
}
}  // namespace

TClipboardEngine::TClipboardEngine(TMainFormBase& form, IClipboardHost& host) : FForm(form), FHost(host) {}

// A missing configuration counts as locked. Code that has passed this check, such as CanPaste and
// MoveObject, uses the configuration without testing it for null again.
bool TClipboardEngine::Locked() const {
    const TConfiguration* config = Configuration();
    return !config || config->GetLocked();
}

// Must pass before a clipboard pointer is dereferenced, since the objects may have been deleted
// after they were taken. Membership or the token is checked first, and the object is read only
// after that.
bool TClipboardEngine::ClipAlive() const {
    TConfiguration* config = Configuration();
    const auto& objects = FForm.FSelectedObjects;
    if (!config || objects.empty()) return false;
    const TClipObject& first = objects.front();
    // A group's token reads null once it is freed; a device or tag found at the address taken is the
    // one taken only when its identity is too.
    switch (first.Kind) {
        case TClipKind::Device: {
            const auto* device = static_cast<const TDevice*>(first.Object);
            // The list search has to come first: it compares pointers, whereas GetIdentity reads
            // the object. The identity then tells the device that was taken from a newer one at
            // the same address.
            return config->GetDevices().IndexOf(device) >= 0 && device->GetIdentity() == first.Identity;
        }
        case TClipKind::DeviceGroup:
            return first.GroupToken && *first.GroupToken == first.Object;
        case TClipKind::TagGroup:
            return first.GroupToken && *first.GroupToken == first.Object &&
                   DeviceOfGroup(*config, static_cast<const TGroup*>(first.Object)) != nullptr;
        case TClipKind::Tag:
            break;
    }
    // The tags were taken from one device's list.
    TDevice* source = nullptr;
    for (TDevice* device : config->GetDevices())
        if (ClipTagIdentity(*device, first.Object) == first.Identity) source = device;
    if (!source) return false;
    const TTagsList& tags = source->GetTags();
    // Maps each tag of the source device to its identity, so that a large selection is checked
    // with one pass over the list and one lookup for each object. One lost tag makes the whole
    // clipboard dead.
    std::unordered_map<const void*, std::uint64_t> held;
    for (std::size_t i = 0; i < tags.GetCount(); ++i) {
        const TTag* tag = tags.GetItem(static_cast<long>(i));
        held.emplace(tag, tag->GetIdentity());
    }
    return std::all_of(objects.begin(), objects.end(), [&held](const TClipObject& object) {
        const auto found = held.find(object.Object);
        return object.Kind == TClipKind::Tag && found != held.end() && found->second == object.Identity;
    });
}

// The fit has a direction: Abak tags may go to a Modbus device, but Modbus tags may not go to an
// Abak one. Two SET-family meters fit even when their device types differ.
bool TClipboardEngine::TagsFit(const TDevice& source) const {
    const TDevice* target = FForm.FDevice;
    if (!target) return false;
    // Abak+ tags become plain registers; the SET-family meters share their parameters.
    return source.GetDeviceType() == target->GetDeviceType() ||
           (source.GetDeviceType() == dtAbak && IsModbusKind(*target)) ||
           (dynamic_cast<const TSetCounter*>(&source) && dynamic_cast<const TSetCounter*>(target));
}

// Hands the flag back after showing the message, so a caller can test, report and leave in one
// condition.
bool TClipboardEngine::RefuseNameless(bool nameless) {
    if (nameless) FForm.FMessages.Error(FForm.FView.Caption(), ClipboardTexts::Nameless);
    return nameless;
}

// True means refused, with the reason already shown. An empty answer from NameRefusal stands for
// an acceptable name.
bool TClipboardEngine::RefuseName(TNameKind kind, const std::string& name) {
    const std::string refusal = NameRefusal(kind, name);
    if (!refusal.empty()) FForm.FMessages.Error(FForm.FView.Caption(), refusal);
    return !refusal.empty();
}

// Answers whether a paste can be offered, without messages or changes. The handlers test their
// targets again. Some refusals are left to them, such as nameless objects or a cut device group
// pasted onto itself or below itself, because those are explained to the user by a message.
bool TClipboardEngine::CanPaste() const {
    if (Locked() || !ClipAlive()) return false;
    TConfiguration& config = *Configuration();
    const auto& objects = FForm.FSelectedObjects;
    const TClipObject& first = objects.front();
    const TTreeNode* node = FHost.SelectedNode();
    // A selected node without an object, or no selection at all, stands for the top of the tree.
    const bool onObject = node && node->Object;
    switch (first.Kind) {
        case TClipKind::Device:
            // Into a device group or the top only.
            return !onObject || node->Kind == TNodeKind::DeviceGroup;
        case TClipKind::DeviceGroup: {
            if (onObject && node->Kind != TNodeKind::DeviceGroup) return false;
            // Null stands for the top level, as it does for a group without a parent. A cut
            // top-level group is thus refused at the top, while a copy is accepted there and gets
            // a free name.
            const void* target = onObject ? node->Object : nullptr;
            // A cut group pasted into its own parent would stay where it is.
            return FForm.FCopy || static_cast<const TGroup*>(first.Object)->GetParent() != target;
        }
        case TClipKind::TagGroup: {
            const TDevice* target = FForm.FDevice;
            const auto* source = static_cast<const TGroup*>(first.Object);
            if (!onObject || node->Kind == TNodeKind::DeviceGroup || !target ||
                !target->GetEnableEditDevice() || FForm.FGroup == source)
                return false;
            // Tag groups move only between devices of one class.
            const TDevice* from = DeviceOfGroup(config, source);
            return from && typeid(*from) == typeid(*target);
        }
        case TClipKind::Tag:
            break;
    }
    // Tags go into a tag group only, never onto a device's node.
    TDevice* target = FForm.FDevice;
    if (!FForm.FGroup || !target || !target->GetEnableEditDevice()) return false;
    const TDevice* source = ClipDeviceOfTag(config, static_cast<const TTag*>(first.Object));
    if (!source || !TagsFit(*source)) return false;
    if (!dynamic_cast<const TSetCounter*>(source)) return true;
    // A meter takes only the parameters its catalogue knows: at least one must be among them.
    const auto* meter = static_cast<const TElectricCounter*>(target);
    return std::any_of(objects.begin(), objects.end(), [meter](const TClipObject& object) {
        const auto* tag = dynamic_cast<const TMercuryTag*>(static_cast<const TTag*>(object.Object));
        return tag && meter->FindParam(tag->FIntName);
    });
}

// Called once a device's tags have changed for good: names are brought up to date first, then the
// request blocks of a Modbus device are rebuilt.
void TClipboardEngine::FinishTags(TDevice& device) {
    device.UpdateTagsNames();
    RebuildBlocks(device);
}

// ---- the commands ----

void TClipboardEngine::Cut() {
    if (Locked()) return;
    // Only marks the intent; the objects stay in place until a paste moves them. FDublicate is
    // cleared so that an earlier duplicate command does not make this paste shift addresses.
    FForm.FCopy = false;
    FForm.FDublicate = false;
    GetSelectedObjectForCopy();
}

void TClipboardEngine::Copy() {
    if (Locked()) return;
    // Cleared here and not in CopyObject, because PasteDuplicates sets the flag and then takes its
    // tags through CopyObject.
    FForm.FDublicate = false;
    CopyObject();
}

void TClipboardEngine::Paste() {
    if (Locked()) return;
    PasteObject();
}

void TClipboardEngine::CopyObject() {
    if (Locked()) return;
    FForm.FCopy = true;
    GetSelectedObjectForCopy();
}

void TClipboardEngine::GetSelectedObjectForCopy() {
    if (Locked()) return;
    // The old content goes first, so taking with nothing suitable selected leaves an empty
    // clipboard, not the previous one.
    FForm.FSelectedObjects.clear();
    if (FForm.FTreeSelected) {
        if (std::optional<TClipObject> node = SelectedNodeForCopy()) {
            // Only what is taken gets its identity: CanTake also asks while a deleted node is still
            // selected, and must not read the object.
            if (node->Kind == TClipKind::Device)
                node->Identity = static_cast<TDevice*>(node->Object)->GetIdentity();
            else
                node->GroupToken = static_cast<TGroup*>(node->Object)->GetLivenessToken();
            FForm.FSelectedObjects.push_back(*node);
        }
        return;
    }
    if (FForm.FRegsViewSelected) FForm.FSelectedObjects = SelectedTagsForCopy();
}

// The entry comes back with no token and a zero identity, because nothing of the object itself is
// read here; GetSelectedObjectForCopy fills them in. A tag group is offered only when its device
// may be edited, while devices and device groups are offered without that test.
std::optional<TClipObject> TClipboardEngine::SelectedNodeForCopy() const {
    const TTreeNode* node = FHost.SelectedNode();
    if (!node || !node->Object) return std::nullopt;
    switch (node->Kind) {
        case TNodeKind::DeviceGroup:
            return TClipObject{TClipKind::DeviceGroup, node->Object, nullptr, 0};
        case TNodeKind::Device:
            return TClipObject{TClipKind::Device, node->Object, nullptr, 0};
        case TNodeKind::TagGroup:
            if (const TDevice* device = TSystemTreeState::GetDeviceFromTreeNode(node);
                device && device->GetEnableEditDevice())
                return TClipObject{TClipKind::TagGroup, node->Object, nullptr, 0};
            break;
        case TNodeKind::Root:
            break;
    }
    return std::nullopt;
}

// Empty unless the current device may be edited. Each tag carries its identity from the start,
// which ClipAlive compares when pasting.
std::vector<TClipObject> TClipboardEngine::SelectedTagsForCopy() const {
    std::vector<TClipObject> objects;
    if (!FForm.FDevice || !FForm.FDevice->GetEnableEditDevice()) return objects;
    for (TTag* tag : FForm.SelectedTags())
        objects.push_back({TClipKind::Tag, tag, nullptr, tag->GetIdentity()});
    return objects;
}

bool TClipboardEngine::CanTake() const {
    // Whichever of the tree and the list has the focus: neither gives anything on the top node.
    return !Locked() && (SelectedNodeForCopy() || !SelectedTagsForCopy().empty());
}

void TClipboardEngine::PasteObject() {
    if (Locked() || FForm.FSelectedObjects.empty()) return;
    // A clipboard whose objects are gone is dropped without a message, so the next attempt stops
    // at the empty check above.
    if (!ClipAlive()) {
        FForm.FSelectedObjects.clear();
        return;
    }
    // Taken by value because the handlers may clear FSelectedObjects, which would leave a
    // reference to its front dangling.
    const TClipObject first = FForm.FSelectedObjects.front();
    switch (first.Kind) {
        case TClipKind::Device:
            CopyPasteDevice(static_cast<TDevice*>(first.Object));
            break;
        case TClipKind::DeviceGroup:
            CopyPasteDeviceGroup(static_cast<TDeviceGroup*>(first.Object));
            break;
        case TClipKind::TagGroup:
            CopyPasteGroup(static_cast<TGroup*>(first.Object));
            break;
        case TClipKind::Tag:
            CopyPasteTag();
            break;
    }
}

// Copies the selected tags and pastes them at once, with their addresses advanced. True only when
// at least one copy was added. The tag count shows that, as PasteObject returns nothing and a copy
// leaves the originals in place: 10 tags and 2 duplicates give 12.
bool TClipboardEngine::PasteDuplicates() {
    if (Locked()) return false;
    FForm.FDublicate = true;
    CopyObject();
    if (FForm.FSelectedObjects.empty() || FForm.FSelectedObjects.front().Kind != TClipKind::Tag) return false;
    TDevice* device = FForm.FDevice;
    const std::size_t before = device ? device->GetTags().GetCount() : 0;
    PasteObject();
    // A refused paste (a nameless tag) made no copy for the form that follows.
    return device && device->GetTags().GetCount() > before;
}

// ---- devices ----

void TClipboardEngine::CopyPasteDevice(TDevice* source) {
    const TTreeNode* node = FHost.SelectedNode();
    // Into a device group or the top only.
    if (!node || !node->Object || node->Kind == TNodeKind::DeviceGroup) CopyPasteDCONDevice(source);
}

// Pastes a device under the current device group. The new device serves a copy as the result, but
// serves a cut only as a means of finding a free name: the source itself is then moved and the
// trial device dropped, so a cut device remains the same object.
void TClipboardEngine::CopyPasteDCONDevice(TDevice* source) {
    TConfiguration* config = Configuration();
    if (!config || !source || RefuseNameless(ClipDeviceNameless(*source))) return;
    std::unique_ptr<TDevice> made = CreateDevice(source->GetDeviceType());
    if (!made) return;
    made->Assign(*source);
    // Must precede the search for a name, since the full name that is compared depends on the
    // owner. The new device is not in the list yet and cannot clash with itself.
    made->SetOwner(FForm.FDeviceGroup);
    // The source still holds its name here, so a device cut and pasted back into its own group is
    // renamed too.
    made->SetName(NextFreeName(made->GetName(), [&](const std::string& name) {
        made->SetName(name);
        return config->GetDevices().FindDeviceByFullName(made->GetFullName()) >= 0;
    }));
    if (RefuseName(TNameKind::nkDevice, made->GetName())) return;
    TTreeNode* target = FHost.SelectedNode() ? FHost.SelectedNode() : FHost.Tree().Root();
    if (FForm.FCopy) {
        // The pointer is kept because Add takes over ownership and leaves the unique_ptr empty,
        // while the names and the tree node still need the device.
        TDevice* device = made.get();
        config->GetDevices().Add(std::move(made));
        device->UpdateTagsNames();
        FHost.Tree().DrawDeviceNode(target, device);
    } else {
        TTreeNode* sourceNode = FHost.Tree().Find(source);
        // Checked before the source is altered, so a device without a tree node stays as it was.
        if (!sourceNode) return;
        source->SetOwner(FForm.FDeviceGroup);
        source->SetName(made->GetName());
        made.reset();
        FForm.FSelectedObjects.clear();
        source->UpdateTagsNames();
        FHost.Tree().DeleteNode(sourceNode);
        FHost.Tree().DrawDeviceNode(target, source);
    }
    FHost.Expand(target);
    FHost.SelectNode(target, true);
    ConfigChanged();
}

// ---- device groups ----

void TClipboardEngine::CopyPasteDeviceGroup(TDeviceGroup* source) {
    TConfiguration* config = Configuration();
    const TTreeNode* node = FHost.SelectedNode();
    if (!config || !source ||
        (node && (node->Kind == TNodeKind::TagGroup || node->Kind == TNodeKind::Device)))
        return;
    auto* target =
        node && node->Kind == TNodeKind::DeviceGroup ? static_cast<TDeviceGroup*>(node->Object) : nullptr;
    // A cut group pasted onto itself would become its own parent.
    if (IsBelow(target, source) || (!FForm.FCopy && target == source)) {
        FForm.FMessages.Error(FForm.FView.Caption(), ClipboardTexts::NestedGroup);
        return;
    }
    TGroupList& groups = config->GetGroupsList();
    if (RefuseNameless(ClipDeviceGroupNameless(*config, source))) return;
    TDeviceGroup* copy = nullptr;
    if (FForm.FCopy) {
        copy = CopyDeviceGroup(source, target);
        if (!copy) return;
    } else {
        std::string name = source->GetName();
        // Puts the prefix in front until the full name is free. For a group Line going into Plant,
        // Plant.Line is tried first, then Plant. followed by the prefix and Line, and so on with
        // one more prefix each round. Finding the source itself means there is nothing to move.
        for (;;) {
            const TGroup* found = groups.FindGroup(target ? target->GetFullName() + "." + name : name);
            if (!found) break;
            if (found == source) {
                // Already there.
                FForm.FSelectedObjects.clear();
                return;
            }
            name = EditCommandsTexts::CopyPrefix + name;
        }
        // Stands before the first change, so after a refusal the cut group keeps its place and the
        // clipboard keeps the group.
        if (RefuseName(TNameKind::nkGroup, name)) return;
        source->SetParent(target);
        source->SetName(name);
        config->GetDevices().UpdateTagsNames();
        FForm.FSelectedObjects.clear();
    }
    groups.UpdateKeys();
    FForm.ShowSettings();
    if (TTreeNode* made = FHost.Tree().Find(copy)) {
        // Opens every ancestor up to the root, so that the new node is visible when it is
        // selected.
        for (TTreeNode* up = made->Parent; up; up = up->Parent) FHost.Expand(up);
        FHost.SelectNode(made, true);
    }
    ConfigChanged();
}

// Copies the group, then its devices, then calls itself for each child group with the new group as
// parent. Returns null, with nothing added, when the name of the group is refused.
TDeviceGroup* TClipboardEngine::CopyDeviceGroup(TDeviceGroup* source, TDeviceGroup* parent) {
    TConfiguration* config = Configuration();
    if (!config || !source) return nullptr;
    TGroupList& groups = config->GetGroupsList();
    auto group = std::make_unique<TDeviceGroup>();
    group->SetParent(parent);
    group->SetName(NextFreeName(source->GetName(), [&](const std::string& name) {
        group->SetName(name);
        return groups.FindGroupByFullName(group->GetFullName()) >= 0;
    }));
    // Only the pasted group's own name can grow; the groups below it keep theirs under their new parent.
    if (RefuseName(TNameKind::nkGroup, group->GetName())) return nullptr;
    TDeviceGroup* made = group.get();
    groups.Add(std::move(group));
    // Gathered before cloning, because each clone is added to the same device list and would
    // disturb a loop running over it.
    std::vector<TDevice*> devices;
    for (TDevice* device : config->GetDevices())
        if (device->GetOwner() == source) devices.push_back(device);
    for (TDevice* device : devices) {
        std::unique_ptr<TDevice> clone = device->CloneSelf();
        // The owner is set before the names are updated and the clone is added, so the clone does
        // not enter the list under the old group.
        clone->SetOwner(made);
        clone->UpdateTagsNames();
        config->GetDevices().Add(std::move(clone));
    }
    std::vector<TDeviceGroup*> children;
    for (std::size_t i = 0; i < groups.GetCount(); ++i) {
        TGroup* child = groups.GetItem(static_cast<long>(i));
        // The new group is left out because a group copied onto itself has its copy as a child;
        // following it would copy the copy without end. The children are also listed before the
        // recursion, which adds groups to this list.
        if (child != made && child->GetParent() == source)
            if (auto* deviceGroup = dynamic_cast<TDeviceGroup*>(child)) children.push_back(deviceGroup);
    }
    for (TDeviceGroup* child : children) CopyDeviceGroup(child, made);
    return made;
}

// ---- tag groups ----

void TClipboardEngine::CopyPasteGroup(TGroup* source) {
    TConfiguration* config = Configuration();
    TTreeNode* node = FHost.SelectedNode();
    TDevice* target = FForm.FDevice;
    TGroup* targetGroup = FForm.FGroup;
    if (!config || !source || !node || !node->Object || node->Kind == TNodeKind::DeviceGroup || !target ||
        !target->GetEnableEditDevice() || targetGroup == source)
        return;
    TDevice* from = DeviceOfGroup(*config, source);
    // Tag groups move only between devices of one class.
    if (!from || typeid(*from) != typeid(*target)) return;
    // A cut group pasted into one of its own subgroups would hang under a group that goes.
    if (!FForm.FCopy && from == target && IsBelow(targetGroup, source)) {
        FForm.FMessages.Error(FForm.FView.Caption(), ClipboardTexts::NestedGroup);
        return;
    }
    // The source stands first and each parent must come before its children, since the copying
    // below looks up the copy of the parent. The list is fixed before copying, so copies made in
    // the same device are not copied again.
    std::vector<TGroup*> collected{source};
    from->GetGroups().GetGroupChilds(source, collected);
    bool nameless = false;
    for (TGroup* group : collected) {
        std::vector<TTag*> tags;
        from->GetTags().GetTagsByGroup(group, tags);
        nameless =
            nameless || group->GetName().empty() ||
            std::any_of(tags.begin(), tags.end(), [](const TTag* tag) { return tag->GetName().empty(); });
    }
    // All groups and tags have been looked at by now and none has been added, so a refusal leaves
    // the target device untouched.
    if (RefuseNameless(nameless)) return;
    std::vector<TNewGroup> made;
    for (TGroup* group : collected) {
        auto copy = std::make_unique<TGroup>(true);
        copy->SetName(group->GetName());
        // The first copy hangs under the group pasted into, or directly under the device when
        // there is none. Later ones find the copy of their own parent.
        copy->SetParent(made.empty() ? targetGroup : FindGroupByData(made, group->GetParent()));
        made.push_back({copy.get(), group});
        target->GetGroups().Add(std::move(copy));
        std::vector<TTag*> tags;
        from->GetTags().GetTagsByGroup(group, tags);
        for (TTag* tag : tags) {
            std::unique_ptr<TTag> clone = tag->CloneSelf();
            clone->SetGroup(made.back().Made);
            // The device takes the raw pointer, so release gives up ownership here; the group is
            // set beforehand so that the tag arrives in its place.
            target->AddTag(clone.release());
        }
    }
    TGroup* first = made.front().Made;
    const TGroupList& targetGroups = target->GetGroups();
    // Only the top copy can clash, as the others lie under its name. It is already in the list and
    // must skip itself. On a cut the source is still there too, so a group pasted back under its
    // own parent gets a new name.
    first->SetName(NextFreeName(first->GetName(), [&](const std::string& name) {
        first->SetName(name);
        const std::string full = first->GetFullName();
        for (std::size_t i = 0; i < targetGroups.GetCount(); ++i) {
            const TGroup* other = targetGroups.GetItem(static_cast<long>(i));
            if (other != first && other->GetFullName() == full) return true;
        }
        return false;
    }));
    if (RefuseName(TNameKind::nkGroup, first->GetName())) {
        // Takes the copies out again. The source has not been touched up to this point, whether
        // copying or cutting.
        target->RemoveGroup(first);
        return;
    }
    if (!FForm.FCopy) {
        // The node goes while the group still exists; after RemoveGroup the tree would hold a
        // pointer to a removed group.
        FHost.Tree().DeleteNode(FHost.Tree().Find(source));
        // The list may show the tags that go.
        FForm.FTagsList.clear();
        FForm.SetSelectedTag(nullptr);
        from->RemoveGroup(source);
        FForm.FSelectedObjects.clear();
        // The source's blocks no longer hold the freed tags.
        if (from != target) FinishTags(*from);
    }
    target->GetGroups().UpdateKeys();
    FinishTags(*target);
    ConfigChanged();
    // Read before drawing, which changes the node's children. A node that had none is opened so
    // that its first group shows.
    const bool expand = FHost.IsExpanded(node) || node->Children.empty();
    // On a tag group only the new groups are drawn beneath it; on a device its groups are drawn
    // anew.
    if (node->Kind == TNodeKind::TagGroup) {
        std::vector<TGroup*> shown;
        for (const TNewGroup& g : made) shown.push_back(g.Made);
        FHost.Tree().DrawGroupNode(node, shown);
    } else {
        FHost.Tree().DrawDeviceGroups(target);
    }
    if (expand) FHost.Expand(node);
    FHost.SelectNode(node, true);
}

// ---- tags ----

void TClipboardEngine::CopyPasteTag() {
    TDevice* target = FForm.FDevice;
    TGroup* group = FForm.FGroup;
    auto& objects = FForm.FSelectedObjects;
    if (!group || !target || !target->GetEnableEditDevice() || objects.empty()) return;
    // The first tag's owner speaks for all, because ClipAlive has confirmed that the tags belong
    // to one device.
    auto* source = dynamic_cast<TDevice*>(static_cast<TTag*>(objects.front().Object)->GetOwner());
    if (!source) return;
    auto* fromMeter = dynamic_cast<TSetCounter*>(source);
    const bool abakToModbus = source->GetDeviceType() == dtAbak && IsModbusKind(*target);
    if (!TagsFit(*source)) return;
    std::vector<TTag*> tags;
    for (const TClipObject& object : objects)
        if (object.Kind == TClipKind::Tag) tags.push_back(static_cast<TTag*>(object.Object));
    if (RefuseNameless(
            std::any_of(tags.begin(), tags.end(), [](const TTag* tag) { return tag->GetName().empty(); })))
        return;
    const bool cut = !FForm.FCopy;
    if (cut) {
        // The list may show the tags that go.
        FForm.FTagsList.clear();
        FForm.SetSelectedTag(nullptr);
    }
    std::string refused;
    bool pasted = false;
    for (TTag* tag : tags) {
        if (fromMeter) {
            const auto* meterTag = dynamic_cast<const TMercuryTag*>(tag);
            // A parameter the target meter does not know is passed over without a message, and on
            // a cut it stays in the source. CanPaste only asks that at least one fits.
            if (!meterTag || !static_cast<TElectricCounter*>(target)->FindParam(meterTag->FIntName)) continue;
        }
        std::unique_ptr<TTag> made;
        // A clone would keep the Abak class, so a plain register is created and filled from the
        // tag instead.
        if (abakToModbus) {
            made = std::make_unique<TModbusRegister>();
            made->Assign(*tag);
        } else {
            made = tag->CloneSelf();
        }
        made->SetGroup(group);
        made->SetName(GetTagFreeName(*target, group, tag->GetName()));
        // A tag whose free name the rule refuses stays where it was; the others are pasted.
        if (std::string refusal = NameRefusal(TNameKind::nkTag, made->GetName()); !refusal.empty()) {
            if (refused.empty()) refused = std::move(refusal);
            continue;
        }
        if (FForm.FDublicate) AdvanceDuplicateAddress(*made, *source);
        // The new tag is complete by now, with name, group and address; the old one is not used
        // again after its removal.
        if (cut) source->RemoveTag(tag);
        target->AddTag(made.release());
        // Done inside the loop so that names are current before the next tag looks for a free one.
        target->UpdateTagsNames();
        pasted = true;
    }
    // Only the first refusal is kept, so many refused tags give a single message.
    if (!refused.empty()) FForm.FMessages.Error(FForm.FView.Caption(), refused);
    RebuildBlocks(*target);
    // A cut whose every tag was refused left them all in place: the clipboard still holds them.
    if (cut && pasted) {
        // The source's blocks no longer cover what left.
        if (source != target) FinishTags(*source);
        objects.clear();
    }
    // Runs even when nothing was pasted, because a cut has already emptied the shown list above.
    FForm.SetViewRegsView();
    if (pasted) ConfigChanged();
}

// Puts the full names on the system clipboard through the host, one to a line with no line break
// after the last: three tags give two breaks. FSelectedObjects is not affected.
void TClipboardEngine::CopyDeviceTagnames() {
    TDevice* device = FForm.FDevice;
    if (Locked() || !device) return;
    std::string text;
    const TTagsList& tags = device->GetTags();
    for (std::size_t i = 0; i < tags.GetCount(); ++i) {
        if (i) text += "\n";
        text += tags.GetItem(static_cast<long>(i))->GetFullName();
    }
    FHost.SetClipboardText(text);
}

// ---- moves ----

void TClipboardEngine::MoveObject(bool up) {
    TConfiguration* config = Configuration();
    TTreeNode* node = FHost.SelectedNode();
    if (Locked() || !node || !node->Object) return;
    TTreeNode* other = SiblingOf(node, up);
    if (!other) return;
    switch (node->Kind) {
        case TNodeKind::TagGroup: {
            TDevice* device = TSystemTreeState::GetDeviceFromTreeNode(node);
            if (!device) return;
            TGroupList& list = device->GetGroups();
            list.Move(list.IndexOf(node->Group()), list.IndexOf(other->Group()));
            break;
        }
        case TNodeKind::Device: {
            TDevicesList& list = config->GetDevices();
            // Neighbours in the tree may lie apart in the list, which holds the devices of all
            // groups. With A and C in one group and B of another between them, moving C up goes
            // from index 2 to index 0.
            const long from = list.IndexOf(node->Device()), to = list.IndexOf(other->Device());
            if (from < 0 || to < 0) return;
            list.Move(static_cast<std::size_t>(from), static_cast<std::size_t>(to));
            break;
        }
        case TNodeKind::DeviceGroup: {
            TGroupList& list = config->GetGroupsList();
            list.Move(list.IndexOf(node->Group()), list.IndexOf(other->Group()));
            break;
        }
        case TNodeKind::Root:
            return;
    }
    // Either way the lower of the two nodes is moved up. Moving row 2 down takes its neighbour
    // from row 3 to row 2, which pushes the selected node to row 3.
    if (up)
        FHost.Tree().MoveNode(node, other->Row());
    else
        FHost.Tree().MoveNode(other, node->Row());
    ConfigChanged();
    FHost.SelectNode(node, false);
}

// Works out whether the current row can move and stores it in FListIndex for MoveTag. It stays -1
// when no move is possible, for example without a tag group or on a device closed to editing. Of
// three rows, row 0 offers only down; a single row offers neither.
void TClipboardEngine::SetTagMoveControls() {
    FTagUpShown = FTagDownShown = false;
    FForm.FListIndex = -1;
    TDevice* device = FForm.FDevice;
    const int row = FHost.CurrentTagRow();
    const int rows = static_cast<int>(FForm.FTagsList.size());
    if (device && FForm.FGroup && !Locked() && row >= 0 && row < rows && device->GetEnableEditDevice()) {
        FForm.FListIndex = row;
        FTagUpShown = row > 0;
        FTagDownShown = row < rows - 1;
    }
    FHost.ShowTagMoveItems(FTagUpShown, FTagDownShown);
}

// Relies on FListIndex from SetTagMoveControls, whose -1 also stops moves on a device that may not
// be edited. The end rows are checked again here, so the neighbour always exists.
void TClipboardEngine::MoveTag(bool up) {
    const int row = FForm.FListIndex;
    auto& shown = FForm.FTagsList;
    const int rows = static_cast<int>(shown.size());
    TDevice* device = FForm.FDevice;
    if (Locked() || !device || row < 0 || row >= rows || (up && row == 0) || (!up && row == rows - 1)) return;
    const int other = up ? row - 1 : row + 1;
    TTagsList& tags = device->GetTags();
    // The positions are looked up in the device's list, as row numbers count only the shown tags.
    // Exchanging the two leaves any tags between them where they are, and the shown list is
    // swapped to match.
    tags.Exchange(tags.IndexOfObject(shown[static_cast<std::size_t>(row)]),
                  tags.IndexOfObject(shown[static_cast<std::size_t>(other)]));
    std::swap(shown[static_cast<std::size_t>(row)], shown[static_cast<std::size_t>(other)]);
    FForm.FView.RepaintRows(std::min(row, other), std::max(row, other));
    FHost.SelectTagRow(other);
    FForm.FListIndex = other;
    ConfigChanged();
    // Comes after the new row is selected, since it reads the current row back to decide which
    // directions remain.
    SetTagMoveControls();
}

}  // namespace orvik
