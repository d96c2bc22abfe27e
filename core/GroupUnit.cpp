/*
 * Keeps trees of named groups as a flat list in which each group points to its parent, and
 * addresses them by dotted full names. A full name is computed on demand by walking up the
 * parents, while the list stores it as a key when a group is added. Renaming or moving a group
 * therefore leaves stored keys as they were until UpdateKeys runs. Loading restores the parent
 * links first and adds the groups afterwards, so their keys start complete.
 */
#include "core/GroupUnit.h"

#include <unordered_map>

#include "core/CSVUnit.h"

namespace orvik {

bool HasNamelessStep(std::string_view fullName) {
    return fullName.empty() || fullName.front() == '.' || fullName.back() == '.' ||
           fullName.find("..") != std::string_view::npos;
}

std::string NamedGroupFullName(std::string_view fullName) {
    std::string named;
    // The loop ends at the last step, the one with no dot after it. "A..B" gives the steps "A", ""
    // and "B", so the result is "A.Группа.B".
    for (std::size_t from = 0;;) {
        const std::size_t dot = fullName.find('.', from);
        // Without a further dot the npos itself is the length, which takes the rest. After a
        // trailing dot, from equals the size, which substr accepts and answers with an empty step.
        const std::string_view step = fullName.substr(from, dot == std::string_view::npos ? dot : dot - from);
        named.append(step.empty() ? std::string_view(GroupDefaultName) : step);
        if (dot == std::string_view::npos) return named;
        named.append(1, '.');
        from = dot + 1;
    }
}

TGroup::TGroup(bool visible) : FVisible(visible), FSelf(std::make_shared<TGroup*>(this)) {}

// Token holders share the cell that FSelf points to, so it outlives the group and must be nulled
// here.
TGroup::~TGroup() {
    *FSelf = nullptr;
}

// Recursion stops at a group without a parent, so parent links must never form a cycle.
std::string TGroup::GetFullName() const {
    return FParent ? FParent->GetFullName() + "." + FName : FName;
}

std::string TGroup::GetParentFullName() const {
    return FParent ? FParent->GetFullName() : std::string();
}

void TGroup::Assign(const TGroup& source) {
    GetSettingsTable().CopyShared(this, source.GetSettingsTable(), &source);
}

const TSettingsTable<TGroup>& TGroup::Settings() {
    using R = TSettingRows<TGroup>;
    static const R::TTable table = R::Table(
        nullptr, {
                     R::Text("name", R::Field<&TGroup::FName>(), GroupDefaultName).Names(TNameKind::nkGroup),
                 });
    return table;
}

void TGroup::LoadSettings(const TXmlNode& node) {
    Settings().Load(this, node);
}

void TGroup::SaveSettings(INode& node) {
    Settings().Save(this, node);
    // The parent is the group's place in the tree, which the list rebuilds on load.
    node.AppendString("parent", GetParentFullName());
}

std::string TGroup::MakeCSVExportString() const {
    return AddQuotes(FName) + ";" + AddQuotes(GetParentFullName());
}

std::unique_ptr<TGroup> TGroup::CreateGroup() const {
    return std::make_unique<TGroup>(true);
}

// CreateGroup is virtual, so cloning a TDeviceGroup gives a TDeviceGroup. The copy belongs to no
// list until it is added to one.
std::unique_ptr<TGroup> TGroup::CloneSelf() const {
    auto copy = CreateGroup();
    copy->Assign(*this);
    return copy;
}

TGroupList::TGroupList(bool ownsObjects) : FGroups(ownsObjects) {}

TGroupList::~TGroupList() {
    Clear();
}

// The key is taken at this moment, so name and parent should be set before the call.
long TGroupList::Add(TGroup* group) {
    group->FOwner = this;
    return static_cast<long>(FGroups.Add(group->GetFullName(), group));
}

void TGroupList::Remove(TGroup* group, bool removeChildren) {
    if (!group) return;
    if (removeChildren) {
        // Children are collected before any is removed, because removal shifts the indexes the
        // scan relies on.
        std::vector<TGroup*> children;
        for (std::size_t i = 0; i < FGroups.GetCount(); ++i) {
            TGroup* g = FGroups.GetItem(static_cast<long>(i));
            if (g->GetParent() == group) children.push_back(g);
        }
        for (TGroup* child : children) Remove(child, true);
    }
    FGroups.Remove(group);
}

// Results are appended to what the vector already holds. A null group needs no recursion, since
// the flat list already contains every level.
void TGroupList::GetGroupChilds(const TGroup* group, std::vector<TGroup*>& groups) const {
    for (std::size_t i = 0; i < FGroups.GetCount(); ++i) {
        TGroup* g = FGroups.GetItem(static_cast<long>(i));
        if (!group) {
            groups.push_back(g);
        } else if (g->GetParent() == group) {
            groups.push_back(g);
            GetGroupChilds(g, groups);
        }
    }
}

void TGroupList::UpdateKeys() {
    FGroups.SetKeys([](const TGroup* g) { return g->GetFullName(); });
}

void TGroupList::LoadSettings(const TXmlNode& node, bool deviceGroup) {
    struct TLoaded {
        std::unique_ptr<TGroup> Group;
        std::string Key;
        std::string Parent;
    };
    std::vector<TLoaded> loaded;
    std::unordered_map<std::string, std::size_t> byKey;  // first group of each key
    for (TXmlNode child : node.children()) {
        if (child.type() != pugi::node_element) continue;
        std::unique_ptr<TGroup> group = deviceGroup ? std::make_unique<TDeviceGroup>() : CreateGroup();
        group->LoadSettings(child);
        if (group->GetName().empty()) group->SetName(GroupDefaultName);
        std::string parent = GetAttributeValue(child, "parent", "");
        std::string key = parent.empty() ? group->GetName() : parent + "." + group->GetName();
        // The index is the place the push below will fill, so this must come first. With duplicate
        // keys the first group stays, and children attach to it.
        byKey.try_emplace(key, loaded.size());
        loaded.push_back({std::move(group), std::move(key), std::move(parent)});
    }
    // Linking waits until all groups are read, so element order does not matter. A key is always
    // longer than the parent name inside it ("A.B" against "A"), so these links cannot form a
    // cycle.
    for (auto& item : loaded) {
        if (item.Parent.empty()) continue;
        auto it = byKey.find(item.Parent);
        if (it != byKey.end() && loaded[it->second].Group.get() != item.Group.get())
            item.Group->SetParent(loaded[it->second].Group.get());
    }
    // Ownership passes to the list here, after linking, because Add derives the key from the
    // parents.
    for (auto& item : loaded) Add(item.Group.release());
}

void TGroupList::SaveSettings(INode& node) const {
    for (std::size_t i = 0; i < FGroups.GetCount(); ++i) {
        TGroup* g = FGroups.GetItem(static_cast<long>(i));
        if (!g->GetVisible()) continue;
        INodePtr child = node.AppendNode("group");
        if (child) g->SaveSettings(*child);
    }
}

}  // namespace orvik
