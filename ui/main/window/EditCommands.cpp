/*
 * Carries out the main window's editing commands on devices, groups and tags. A command takes its
 * target from the window's selection (FDevice, FDeviceGroup, FGroup, FSelectedTag), asks through
 * FEditDialogs or FMessages, writes the answer into the configuration, then brings tree, list and
 * title up to date. A run can start while a dialog is open, so most commands look at RunOn() once
 * more after it closes. Before groups or tags are destroyed, the window's pointers to them are
 * emptied. Commands that replace or remove a device's tags end in FinishDeviceChange, which redoes
 * what is derived from them.
 */
#include "ui/main/window/EditCommands.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/printf.h>

#include "core/AppStateUnit.h"
#include "core/Config.h"
#include "core/DevicesListUnit.h"
#include "core/DevicesUnit.h"
#include "core/GroupUnit.h"
#include "core/TagsUnit.h"
#include "drivers/heat/AbakDevice.h"
#include "drivers/modbus/ModbusDevice.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/Logs.h"
#include "foundation/ScopeGuard.h"
#include "ui/base/Messages.h"
#include "ui/main/window/AbakBuilders.h"
#include "ui/main/window/ClipboardEngine.h"
#include "ui/main/window/MainFormBase.h"

namespace orvik {

std::string IncrementDecimalText(std::string_view digits) {
    // For an empty text or one of zeros alone find_first_not_of gives npos; min turns that into
    // the length, so substr yields an empty text instead of throwing. "000" thus becomes "" and
    // the last line returns "1".
    std::string text(digits.substr(std::min(digits.find_first_not_of('0'), digits.size())));
    // Adds one from the right as on paper: a 9 becomes 0 and carries on, the first other digit
    // takes the carry and ends the loop. "129" goes to "120", then "130".
    for (auto it = text.rbegin(); it != text.rend(); ++it) {
        if (*it != '9') {
            ++*it;
            return text;
        }
        *it = '0';
    }
    // Reached when the carry ran off the front ("99" is "00" by now and gives "100") or when no
    // digit was left after dropping zeros.
    return "1" + text;
}

namespace {
// Joins the full names with dots, as in "F.M1.G.T0"; without a group that part is left out.
// ManualAddTag stores this text and TagNameTaken searches for it, so both must keep building it
// the same way.
std::string TagFullName(TDevice& device, TGroup* group, const std::string& name) {
    return group ? device.GetFullName() + "." + group->GetFullName() + "." + name
                 : device.GetFullName() + "." + name;
}

bool TagNameTaken(TDevice& device, TGroup* group, const std::string& name) {
    return device.GetTags().FindTagByFullName(TagFullName(device, group, name)) != nullptr;
}

// Asked anew at each use rather than kept in a variable: the answer can differ before and after a
// modal dialog.
bool RunOn() {
    return AppState().GetRunning();
}

// Both flags must be set; with no configuration loaded the answer is false.
bool LockedAndProtected() {
    TConfiguration* config = Configuration();
    return config && config->GetLocked() && config->GetConfigProtected();
}

// Whether a group dialog's OK changed any stored setting of the group (its name among them); before
// is a copy of the group made before the dialog opened.
bool EditCommandsGroupChanged(const TGroup& before, const TGroup& after) {
    // One table reads both objects, so they must be of the same kind; EditGroup sees to that by
    // taking before from CloneSelf.
    const TSettingsTable<TGroup>& table = after.GetSettingsTable();
    bool changed = false;
    table.ForEach([&](const TSettingRow& row) {
        changed = changed || table.Get(&before, row) != table.Get(&after, row);
    });
    return changed;
}

// Whether the period text is a non-negative integer that fits a period; its value when it is.
bool ReadPeriod(const std::string& text, std::uint32_t& period) {
    try {
        // Unusable text makes StringToIntExt throw before the assignment, so period keeps the
        // caller's value when the result is false.
        period = static_cast<std::uint32_t>(StringToIntExt(text, true));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}
}  // namespace

std::string NextFreeName(std::string name, const std::function<bool(const std::string&)>& taken) {
    std::string digits, prefix;
    // Split once, before the loop; later rounds count on from digits. With "Temp1" and "Temp2"
    // taken, "1" goes to "2" and then "3", giving "Temp3". Leading zeros go with the first step:
    // "T09" leads to "T10", "T007" to "T8". The loop ends when taken says no, so taken must become
    // false at some point.
    GetStringEndDigitsCount(name, digits, prefix);
    while (taken(name)) {
        if (digits.empty()) {
            name = EditCommandsTexts::CopyPrefix + name;
        } else {
            digits = IncrementDecimalText(digits);
            name = prefix + digits;
        }
    }
    return name;
}

// The group stays fixed and the full name is tested, so "T1" borne by a tag in group G is still
// free in group H.
std::string GetTagFreeName(TDevice& device, TGroup* group, const std::string& name) {
    return NextFreeName(name,
                        [&](const std::string& candidate) { return TagNameTaken(device, group, candidate); });
}

// ---- the commands ----

void TMainFormBase::DeviceExists(const std::string& fullName) {
    FMessages.Error(FView.Caption(), EditCommandsTexts::DeviceExistsBefore + ("\"" + fullName + "\"") +
                                         EditCommandsTexts::DeviceExistsAfter);
}

// Call it after the device's tags or groups have changed: the blocks and full names are rebuilt
// from what the device holds now. The changed flag decides just the configuration's mark; blocks
// and names are redone either way.
void TMainFormBase::FinishDeviceChange(TDevice& device, bool changed) {
    if (changed) SetConfigChanged(true);
    // No read block may keep a tag that is gone.
    const TDeviceType type = device.GetDeviceType();
    if (type == dtModbus || type == dtSPT40Modbus)
        if (auto* modbus = dynamic_cast<TModbusDevice*>(&device)) modbus->PrepareBlocks();
    device.UpdateTagsNames();
}

void TMainFormBase::ManualAddDevice() {
    if (!FEditDialogs) return;
    // A selected device gives its own kind and the catalogue is skipped. A cancelled catalogue
    // gives dtNone, on which AddDevice returns at once.
    const TDeviceType kind = FDevice ? FDevice->GetDeviceType() : FEditDialogs->ChooseDeviceType();
    AddDevice(kind, nullptr);
    DevicesUpdated();
}

void TMainFormBase::AddDevice(TDeviceType kind, const TDevice* templateDevice) {
    TConfiguration* config = Configuration();
    if (kind == dtNone || !config || !FEditDialogs) return;
    // Taken before the form opens, so the name check and the final placement use the same folder.
    TDeviceGroup* owner = FDeviceGroup;
    TDeviceFormRequest request;
    request.Source = templateDevice;
    request.Check = [this, config, owner](TDevice& edited) {
        // The owner goes in first because the full name contains it: "M1" in folder F is looked up
        // as "F.M1" and does not clash with an "M1" elsewhere.
        edited.SetOwner(owner);
        // A run that started meanwhile drops the result below.
        if (RunOn() || config->GetDevices().FindDeviceByFullName(edited.GetFullName()) < 0) return true;
        DeviceExists(edited.GetFullName());
        return false;
    };
    const TDeviceFormResult result = FEditDialogs->RunDeviceForm(kind, request);
    if (result.End != TEditFormEnd::Accepted || !result.Device || RunOn()) return;
    std::unique_ptr<TDevice> made = CreateDevice(kind);
    if (!made) return;
    made->Assign(*result.Device);
    made->SetOwner(owner);
    // The list takes over the device and leaves made empty, so the steps after the move go through
    // this pointer.
    TDevice* device = made.get();
    config->GetDevices().Add(std::move(made));
    // A device made from a template takes its groups from the assigned copy; the starter group is
    // for one made from defaults. It is added before AddDeviceNode, so the new node can show it.
    if (device->GetAddEmptyGroup() && !templateDevice) {
        std::unique_ptr<TGroup> group = device->CreateGroup(nullptr);
        group->SetName(EditCommandsTexts::EmptyGroup);
        device->GetGroups().Add(std::move(group));
    }
    AddDeviceNode(device);
    device->UpdateTagsNames();
    UpdateFormOnTreeMouseClick(true);
    SetConfigChanged(true);
}

void TMainFormBase::EditDevice() {
    TConfiguration* config = Configuration();
    TDevice* device = FDevice;
    if (!device || !config || !FEditDialogs) return;
    bool accepted = false;
    const bool wasChanged = GetConfigChanged();
    // Also when an error leaves the command: the device's blocks and names follow its tags.
    TScopeGuard finish([this, device, &accepted, wasChanged] {
        if (RunOn()) return;
        try {
            // On Cancel accepted is false: blocks and names are still redone, but the
            // configuration is not marked. A configuration that was marked before the form opened
            // is not marked again.
            FinishDeviceChange(*device, accepted && !wasChanged);
        } catch (const std::exception& e) {
            // An error already leaving the command is the one reported; this one is logged.
            SaveAppLog(e.what());
        }
    });
    TDeviceFormRequest request;
    request.Source = device;
    request.Check = [this, config, device](TDevice& edited) {
        const long at = config->GetDevices().FindDeviceByFullName(edited.GetFullName());
        // A negative index means the name is free, and the device's own index means it kept its
        // name. Renaming A to B finds B's index instead, and the form comes back.
        if (RunOn() || at < 0 || at == config->GetDevices().IndexOf(device)) return true;
        DeviceExists(edited.GetFullName());
        return false;
    };
    const TDeviceFormResult result = FEditDialogs->RunDeviceForm(device->GetDeviceType(), request);
    if (result.End != TEditFormEnd::Accepted || !result.Device || RunOn()) return;
    // Assigning makes the device's groups and tags anew: nothing may keep the old ones.
    FSelectedObjects.clear();
    FTagsList.clear();
    FSelectedTag = nullptr;
    // The settings go into the same object, so pointers to the device itself, such as those of the
    // device list, stay good while its groups and tags are replaced.
    device->Assign(*result.Device);
    accepted = true;
    RedrawDeviceNode(device);
}

void TMainFormBase::EditDeviceCommand() {
    // EditDevice's scope guard has run by the time it returns, so the views below are filled with
    // the rebuilt names.
    EditDevice();
    SetViewRegsView();
    DevicesUpdated();
}

// Works on the device passed in and drops the form's result, so nothing flows back. There is no
// run check: this view is also used during a run, which is why the form stays out of the dialog
// register.
void TMainFormBase::ShowDevice(TDevice* device) {
    if (!device || !FEditDialogs || LockedAndProtected()) return;
    TDeviceFormRequest request;
    request.Source = device;
    request.ReadOnly = true;
    request.Registered = false;
    FEditDialogs->RunDeviceForm(device->GetDeviceType(), request);
}

// OK writes straight into group, so callers pass a new one or keep what they need to undo. Without
// dialogs the result is false, which callers treat like Cancel. During a run the dialog is
// read-only.
bool TMainFormBase::EditGroupSettings(TGroup& group) {
    return FEditDialogs && FEditDialogs->ShowGroupForm(FDevice, group, RunOn());
}

void TMainFormBase::AddGroup() {
    if (FDevice)
        AddDeviceGroup();
    else
        AddDevicesGroup();
}

void TMainFormBase::AddDeviceGroup() {
    TDevice* device = FDevice;
    if (!device || !device->GetEnableEditDevice()) return;
    std::unique_ptr<TGroup> group = device->CreateGroup(FGroup);
    if (!EditGroupSettings(*group)) return;
    // The parent must be in place before the full name is taken: "C" under group "B" is checked as
    // "B.C". A refused group is still owned by the unique_ptr and disappears with it, leaving
    // nothing to undo.
    group->SetParent(FGroup);
    const std::string fullName = group->GetFullName();
    if (device->GetGroups().FindGroupByFullName(fullName) >= 0) {
        FMessages.Error(FView.Caption(), EditCommandsTexts::GroupExists);
        return;
    }
    if (device->GetSystemGroups().FindGroupByFullName(fullName) >= 0) {
        FMessages.Error(FView.Caption(), EditCommandsTexts::SystemGroupExists);
        return;
    }
    if (RunOn()) return;
    TGroup* added = group.get();
    device->GetGroups().Add(std::move(group));
    AddGroupNode(added);
    SetConfigChanged(true);
}

void TMainFormBase::AddDevicesGroup() {
    TConfiguration* config = Configuration();
    if (!config) return;
    auto group = std::make_unique<TDeviceGroup>();
    if (!EditGroupSettings(*group)) return;
    // Goes under the selected folder, or at the top when none is selected. It is set before the
    // lookup, so "S" in folder F is compared as "F.S".
    group->SetParent(FDeviceGroup);
    if (config->GetGroupsList().FindGroupByFullName(group->GetFullName()) >= 0) {
        FMessages.Error(FView.Caption(), EditCommandsTexts::GroupExists);
        return;
    }
    if (RunOn()) return;
    TDeviceGroup* added = group.get();
    config->GetGroupsList().Add(std::move(group));
    InsertDeviceGroupInSystemTree(added);
}

void TMainFormBase::EditGroup() {
    TConfiguration* config = Configuration();
    if (!config) return;
    TGroup* group = nullptr;
    TGroupList* list = nullptr;
    // A selected tag group goes before a selected folder. The list is chosen along with it, as the
    // name check and the key update must work on the list that holds the group.
    if (FGroup) {
        if (!FDevice || !FDevice->GetEnableEditDevice()) return;
        group = FGroup;
        list = &FDevice->GetGroups();
    } else if (FDeviceGroup) {
        group = FDeviceGroup;
        list = &config->GetGroupsList();
    } else {
        return;
    }
    // The dialog writes into the live group, so the name is kept to put back on a clash, and a
    // copy to tell whether OK changed anything.
    const std::string oldName = group->GetName();
    const std::unique_ptr<TGroup> before = group->CloneSelf();
    if (!EditGroupSettings(*group)) return;
    // OK with nothing changed leaves the configuration as it was, unmarked: a mark would ask to save a
    // file that holds it already.
    if (!EditCommandsGroupChanged(*before, *group)) return;
    const TGroup* found = list->FindGroup(group->GetFullName());
    // The lookup may find the group itself, when a setting other than its name changed; a
    // different group is a clash.
    if (found && found != group) {
        FMessages.Error(FView.Caption(), EditCommandsTexts::GroupExists);
        group->SetName(oldName);
        return;
    }
    list->UpdateKeys();
    // Device and tag full names hold the names of their groups.
    config->GetDevices().UpdateTagsNames();
    RetitleSelectedNode();
    SetConfigChanged(true);
    // The list's rows show those full names: told, they show the new ones at once.
    const std::size_t shown = FTagsList.empty() ? FDevicesList.size() : FTagsList.size();
    if (shown > 0) FView.RepaintRows(0, static_cast<int>(shown) - 1);
}

void TMainFormBase::DeleteGroup() {
    TConfiguration* config = Configuration();
    if (!config) return;
    FSelectedObjects.clear();
    if (FGroup) {
        TDevice* device = FDevice;
        if (!device || !device->GetEnableEditDevice()) return;
        if (FMessages.Question(FView.Caption(), EditCommandsTexts::DeleteGroup + FGroup->GetName() + "?") !=
                TAnswer::Yes ||
            RunOn())
            return;
        FSelectedObjects.clear();
        FTagsList.clear();
        FSelectedTag = nullptr;
        // FGroup is emptied before the node goes, so whatever removing the node sets off cannot
        // reach the group through it; the local pointer serves RemoveGroup.
        TGroup* group = std::exchange(FGroup, nullptr);
        // The node goes with the group it shows: the tree never points at a freed group.
        DeleteSelectedGroupNode();
        device->RemoveGroup(group);
        // Once the tags are gone, so the title counts what is left.
        FinishDeviceChange(*device, true);
        SetViewRegsView();
        return;
    }
    TDeviceGroup* folder = FDeviceGroup;
    if (!folder) return;
    if (FMessages.Question(FView.Caption(), EditCommandsTexts::DeleteGroup + folder->GetName() + "?") !=
            TAnswer::Yes ||
        RunOn())
        return;
    TGroupList& groups = config->GetGroupsList();
    // Holds the folder and the folders below it. With S inside F it is {F, S}, so a device in
    // either is collected for removal.
    std::vector<TGroup*> gone{folder};
    groups.GetGroupChilds(folder, gone);
    FDevicesList.clear();
    FTagsList.clear();
    FSelectedTag = nullptr;
    FDevice = nullptr;
    FDeviceGroup = nullptr;
    // Gathered first and removed in a second loop, since removing would change the list being
    // walked. The devices go before the folders, so none is left pointing to an owner that is
    // gone.
    std::vector<TDevice*> devices;
    for (TDevice* device : config->GetDevices())
        if (std::find(gone.begin(), gone.end(), device->GetOwner()) != gone.end()) devices.push_back(device);
    for (TDevice* device : devices) config->GetDevices().Remove(device);
    groups.Remove(folder, true);
    groups.UpdateKeys();
    FSelectedObjects.clear();
    ShowSettings();
    SetConfigChanged(true);
}

void TMainFormBase::DeleteAllGroupsAndTags() {
    FSelectedObjects.clear();
    TDevice* device = FDevice;
    if (!device || !device->GetEnableEditDevice()) return;
    if (FMessages.Question(FView.Caption(), fmt::sprintf(EditCommandsTexts::DeleteAllGroupsAndTags,
                                                         device->GetName())) != TAnswer::Yes ||
        RunOn())
        return;
    // The window lets go of the tags and the group before RemoveAllGroups takes them away.
    FTagsList.clear();
    FSelectedTag = nullptr;
    FGroup = nullptr;
    device->RemoveAllGroups();
    // Drawing the groups again leaves the node without children.
    RedrawDeviceNode(device);
    // Once the tags are gone, so the title counts what is left.
    FinishDeviceChange(*device, true);
    UpdateFormOnTreeMouseClick(true);
}

void TMainFormBase::ManualAddTag() {
    TDevice* device = FDevice;
    if (!device || !FEditDialogs) return;
    if (!FGroup) {
        FMessages.Error(FView.Caption(), EditCommandsTexts::NoTagGroup);
        return;
    }
    // Abak devices have a way of their own, in which ManualAddAbakTag adds the tags itself; the
    // rest of this method handles the one tag made by the ordinary form.
    if (auto* abak = dynamic_cast<TAbakDevice*>(device); abak && device->GetDeviceType() == dtAbak) {
        if (!ManualAddAbakTag(*FEditDialogs, *abak, FGroup)) return;
        SetViewRegsView();
        SetConfigChanged(true);
        return;
    }
    std::unique_ptr<TTag> created;
    if (!FEditDialogs->ShowTagForm(*device, FGroup, nullptr, false, &created) || !created) return;
    created->SetGroup(FGroup);
    created->SetFullName(TagFullName(*device, FGroup, created->GetName()));
    // Group and full name are set before the tag is handed over; from here on it belongs to the
    // device.
    device->AddTag(created.release());
    SetViewRegsView();
    SetConfigChanged(true);
}

void TMainFormBase::EditTagSettings(bool removeOnCancel) {
    TDevice* device = FDevice;
    TTag* tag = FSelectedTag;
    if (LockedAndProtected() || !device || !tag || !FEditDialogs) return;
    if (FEditDialogs->ShowTagForm(*device, tag->GetGroup(), tag, ConfigIsReadOnly(), nullptr)) {
        device->UpdateTagsNames();
        SetConfigChanged(true);
    } else if (removeOnCancel) {
        // RemoveTag works on the selected rows, so a caller passing removeOnCancel must have
        // selected the new tag first, as DublicateTag does with SelectLastTagRow.
        RemoveTag();
    }
}

// When several tags are duplicated, just the last copy gets a form; cancelling it removes that
// copy and leaves the others.
void TMainFormBase::DublicateTag() {
    if (!FClipboard || RunOn()) return;
    // The copies get free names and advanced addresses, at the end of the device's tags.
    if (!FClipboard->PasteDuplicates()) return;
    SelectLastTagRow();
    // Cancelling the last duplicate's form removes it.
    EditTagSettings(true);
    FSelectedObjects.clear();
    FClipboard->SetTagMoveControls();
}

void TMainFormBase::ManualRemoveTag() {
    if (FMessages.Question(FView.Caption(), EditCommandsTexts::DeleteTags) != TAnswer::Yes || RunOn()) return;
    RemoveTag();
}

void TMainFormBase::RemoveTag() {
    TDevice* device = FDevice;
    if (!device || !device->GetEnableEditDevice()) return;
    FSelectedObjects.clear();
    // A list of its own, gathered while the shown tags are still in place, so the removals below
    // do not change what the loop walks.
    const std::vector<TTag*> selected = SelectedTags();
    FTagsList.clear();
    FSelectedTag = nullptr;
    for (TTag* tag : selected) device->RemoveTag(tag);
    FSelectedObjects.clear();
    FinishDeviceChange(*device, true);
    UpdateFormOnTreeMouseClick(true);
    SetViewRegsView();
}

void TMainFormBase::ChangeTagsGroupSettings() {
    TDevice* device = FDevice;
    if (!device || !device->GetEnableEditDevice() || !FEditDialogs) return;
    const std::vector<TTag*> tags = SelectedTags();
    // Without the permission the dialog is never shown, so nothing is applied.
    if (tags.empty() || !device->GetEnableChangeTagsGroupSettings()) return;
    TTagsGroupSettingsEntry preset;
    // The dialog starts from the first selected tag, yet OK writes all three values to each
    // selected tag. With periods 700 and 1000 selected, OK without an edit sets both to 700.
    preset.PollOnce = tags.front()->FPollOnce;
    preset.Period = std::to_string(tags.front()->GetPeriod(0));
    preset.ResPeriod = std::to_string(tags.front()->GetPeriod(1));
    const std::optional<TTagsGroupSettingsEntry> entry = FEditDialogs->AskTagsGroupSettings(preset);
    if (!entry || RunOn()) return;
    std::uint32_t period = 0, resPeriod = 0;
    // Both texts are read before a tag is touched, so "2000" with an unusable second period
    // changes nothing.
    if (!ReadPeriod(entry->Period, period) || !ReadPeriod(entry->ResPeriod, resPeriod)) return;
    for (TTag* tag : tags) {
        tag->FPollOnce = entry->PollOnce;
        tag->SetPeriod(0, period);
        tag->SetPeriod(1, resPeriod);
    }
    SetConfigChanged(true);
}

}  // namespace orvik
