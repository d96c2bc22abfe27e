#include "ui/main/window/AbakBuilders.h"

#include <algorithm>
#include <memory>

#include "core/GroupUnit.h"
#include "core/NameRules.h"
#include "drivers/heat/AbakDevice.h"
#include "drivers/heat/XParams.h"
#include "ui/main/window/EditCommands.h"

namespace orvik {

namespace {
std::string AbakBuildersTagFullName(const TAbakDevice& device, const TGroup* group, const std::string& name) {
    return group ? device.GetFullName() + "." + group->GetFullName() + "." + name
                 : device.GetFullName() + "." + name;
}

TAbakTag* AddTag(TAbakDevice& device, TGroup* group, TXParam* param, bool freeName) {
    auto tag = std::make_unique<TAbakTag>();
    tag->SetOwner(&device);
    tag->SetGroup(group);
    // A tag without a name takes the entry's name, access and description.
    tag->SetName({});
    tag->SetParam(param);
    // A tag added by hand beside others: a name the group already holds would give two tags one full
    // name.
    if (freeName) tag->SetName(GetTagFreeName(device, group, tag->GetName()));
    tag->SetFullName(AbakBuildersTagFullName(device, group, tag->GetName()));
    TAbakTag* made = tag.get();
    device.AddTag(tag.release());
    return made;
}

// A new group of the device under parent named name, "Копия " put in front until no group or system
// group of the device has its full name (the step every group made from a catalogue takes). None,
// with the reason kept in refused when it holds none yet, when the rule refuses that name.
TGroup* AddFreeGroup(TAbakDevice& device, const TAbakGroupAdded& added, const std::string& name,
                     TGroup* parent, std::string& refused) {
    std::unique_ptr<TGroup> group = device.CreateGroup(parent);
    group->SetParent(parent);
    group->SetName(name);
    auto taken = [&] {
        const std::string fullName = group->GetFullName();
        return device.GetGroups().FindGroupByFullName(fullName) >= 0 ||
               device.GetSystemGroups().FindGroupByFullName(fullName) >= 0;
    };
    while (taken()) group->SetName(EditCommandsTexts::CopyPrefix + group->GetName());
    if (std::string refusal = NameRefusal(TNameKind::nkGroup, group->GetName()); !refusal.empty()) {
        if (refused.empty()) refused = std::move(refusal);
        return nullptr;
    }
    TGroup& made = *group;
    device.GetGroups().Add(std::move(group));
    if (added) added(made);
    return &made;
}

// The group's subgroups under under; nothing when under was refused.
void AddSubGroups(TAbakDevice& device, const TAbakGroupAdded& added, TMGroup& group, TGroup* under,
                  std::string& refused) {
    if (!under) return;
    TSubGroupsList& subgroups = group.GetSubGroups();
    for (std::size_t i = 0; i < subgroups.GetCount(); ++i)
        AddAbakSubGroup(device, added, {}, *subgroups.GetItem(static_cast<long>(i)), under, refused);
}
}  // namespace

std::vector<TXParam*> AbakGroupBoundParams(TAbakDevice& device, const TGroup* group) {
    std::vector<TXParam*> bound;
    const TTagsList& tags = device.GetTags();
    for (std::size_t i = 0; i < tags.GetCount(); ++i) {
        auto* abak = dynamic_cast<TAbakTag*>(tags.GetItem(static_cast<long>(i)));
        if (abak && abak->GetGroup() == group && abak->GetParam()) bound.push_back(abak->GetParam());
    }
    return bound;
}

std::vector<TAbakTag*> AddAbakTags(TAbakDevice& device, TGroup* group, const std::vector<TXParam*>& params) {
    std::vector<TAbakTag*> made;
    for (TXParam* param : params)
        if (param) made.push_back(AddTag(device, group, param, true));
    return made;
}

bool ManualAddAbakTag(IEditDialogs& dialogs, TAbakDevice& device, TGroup* group) {
    const std::vector<TXParam*> chosen =
        dialogs.ChooseAbakParams(device.GetXParams(), AbakGroupBoundParams(device, group));
    return !AddAbakTags(device, group, chosen).empty();
}

TGroup* AddAbakSubGroup(TAbakDevice& device, const TAbakGroupAdded& added, const std::string& name,
                        const TSubGroup& subgroup, TGroup* parent, std::string& refused) {
    // Made free like any other group, so a second copy of the base gets names of its own.
    TGroup* group = AddFreeGroup(device, added, name.empty() ? subgroup.GetCaption() : name, parent, refused);
    if (!group) return nullptr;
    const TParamsList& params = subgroup.GetParams();
    for (std::size_t i = 0; i < params.GetCount(); ++i)
        AddTag(device, group, params.GetItem(static_cast<long>(i)), false);
    return group;
}

std::string AddAbakFullConfig(TAbakDevice& device, const TAbakGroupAdded& added, TGroup* parent) {
    std::string refused;
    TXParams* base = device.GetXParams();
    if (!base) return refused;
    TMGroupsList& groups = base->GetGroups();
    for (std::size_t i = 0; i < groups.GetCount(); ++i) {
        TMGroup& group = *groups.GetItem(static_cast<long>(i));
        AddSubGroups(device, added, group, AddFreeGroup(device, added, group.GetCaption(), parent, refused),
                     refused);
    }
    return refused;
}

std::string AddAbakGroups(TAbakDevice& device, const TAbakGroupAdded& added, TGroup* parent,
                          const std::vector<TAbakPickedGroup>& picked) {
    std::string refused;
    for (const TAbakPickedGroup& item : picked) {
        if (item.Group)
            AddSubGroups(device, added, *item.Group,
                         AddFreeGroup(device, added, item.Group->GetCaption(), parent, refused), refused);
        else if (item.SubGroup)
            AddAbakSubGroup(device, added, {}, *item.SubGroup, parent, refused);
    }
    return refused;
}

}  // namespace orvik
