#pragma once
// Tag groups and tags of an Abak+ device made from its parameter base: the groups and subgroups of
// the whole base, the groups chosen in the entry picker, and tags for entries chosen one by one. A
// made group's name and a made tag's name are free in the device, so no two share a full name.
#include <functional>
#include <string>
#include <vector>

#include "ui/forms/flow/AbakFormsTables.h"

namespace orvik {

class IEditDialogs;
class TAbakDevice;
class TAbakTag;
class TGroup;
class TSubGroup;
class TXParam;

// Told of every group made, right after it joined the device's groups (the window adds its node
// under the node of the group's parent).
using TAbakGroupAdded = std::function<void(TGroup& group)>;

// The entries bound by tags of the group (the picker leaves them out).
std::vector<TXParam*> AbakGroupBoundParams(TAbakDevice& device, const TGroup* group);

// A tag per entry, in order, in the group, named after its entry or, when the device has a tag of
// that full name already, by the free-name rule. The new tags.
std::vector<TAbakTag*> AddAbakTags(TAbakDevice& device, TGroup* group, const std::vector<TXParam*>& params);

// Asks the dialogs for entries of the device's base (those bound in the group not offered) and adds
// their tags. False when nothing was added.
bool ManualAddAbakTag(IEditDialogs& dialogs, TAbakDevice& device, TGroup* group);

// A group under parent named name (the subgroup's caption when empty), made free, with a tag per
// entry of the subgroup. None when the group name rule refuses the free name ("Копия " put in
// front too often, say); refused then holds the reason and nothing is added.
TGroup* AddAbakSubGroup(TAbakDevice& device, const TAbakGroupAdded& added, const std::string& name,
                        const TSubGroup& subgroup, TGroup* parent, std::string& refused);
// Every group of the base under parent, each with its subgroups. A group whose free name the rule
// refuses is left out with what would go below it; the first such reason is returned (empty: all
// were made).
std::string AddAbakFullConfig(TAbakDevice& device, const TAbakGroupAdded& added, TGroup* parent);
// The groups and subgroups chosen in the picker, in order, under parent; refused ones as above.
std::string AddAbakGroups(TAbakDevice& device, const TAbakGroupAdded& added, TGroup* parent,
                          const std::vector<TAbakPickedGroup>& picked);

}  // namespace orvik
