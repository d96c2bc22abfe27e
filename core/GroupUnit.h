#pragma once
// Groups: named trees whose full names are dotted paths ("A.B.C"), for a device's tags and for the
// configuration's devices.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/ConfigSpace.h"
#include "core/SettingsTable.h"
#include "foundation/ListUnit.h"
#include "foundation/XmlUnit.h"

namespace orvik {

// Name of a group whose configuration gives none.
inline constexpr const char* GroupDefaultName = "Группа";

// Whether a full name has a nameless step ("", "A.", ".B", "A..B"); a file can hold such names only
// from a group that had no name when it was saved.
bool HasNamelessStep(std::string_view fullName);
// The full name with each nameless step read as GroupDefaultName, the name a nameless group loads
// under: "" is "Группа", "A." is "A.Группа".
std::string NamedGroupFullName(std::string_view fullName);

class TGroupList;

class TGroup {
public:
    enum TPermisions : std::uint8_t { ENABLE_EDIT_TAGS = 1 };

    explicit TGroup(bool visible = true);
    virtual ~TGroup();
    TGroup(const TGroup&) = delete;
    TGroup& operator=(const TGroup&) = delete;

    const std::string& GetName() const { return FName; }
    void SetName(const std::string& value) { FName = value; }
    std::string GetFullName() const;
    std::string GetParentFullName() const;
    TGroup* GetParent() const { return FParent; }
    void SetParent(TGroup* value) { FParent = value; }
    TGroupList* GetOwner() const { return FOwner; }
    void* GetData() const { return FData; }
    void SetData(void* value) { FData = value; }
    bool GetVisible() const { return FVisible; }
    void SetVisible(bool value) { FVisible = value; }
    bool GetEnableExport() const { return FVisible; }
    bool GetEnableEditTags() const { return (FPermisions & ENABLE_EDIT_TAGS) != 0; }
    void SetPermisions(std::uint8_t value) { FPermisions = value; }

    virtual bool GetHasSettings() const { return false; }
    // Every settings level both groups' classes share; the place in a tree stays.
    void Assign(const TGroup& source);
    // The stored settings of this level; a kind's level has it as parent, hides this with its own
    // Settings() and returns it from GetSettingsTable.
    static const TSettingsTable<TGroup>& Settings();
    virtual const TSettingsTable<TGroup>& GetSettingsTable() const { return Settings(); }
    virtual void LoadSettings(const TXmlNode& node);
    virtual void SaveSettings(INode& node);
    virtual std::string MakeCSVExportString() const;
    virtual std::unique_ptr<TGroup> CreateGroup() const;
    std::unique_ptr<TGroup> CloneSelf() const;

    // Holders that must not outlive the group (tags) keep this token; it reads null once the
    // group is gone.
    const std::shared_ptr<TGroup*>& GetLivenessToken() const { return FSelf; }

private:
    friend class TGroupList;
    TGroupList* FOwner = nullptr;
    TGroup* FParent = nullptr;
    std::string FName = GroupDefaultName;
    void* FData = nullptr;
    std::uint8_t FPermisions = ENABLE_EDIT_TAGS;
    bool FVisible = true;
    std::shared_ptr<TGroup*> FSelf;
};

class TDeviceGroup : public TGroup {
public:
    TDeviceGroup() : TGroup(true) {}
    std::unique_ptr<TGroup> CreateGroup() const override { return std::make_unique<TDeviceGroup>(); }
};

class THistoryGroup : public TGroup {
public:
    THistoryGroup() : TGroup(false) {}
    std::unique_ptr<TGroup> CreateGroup() const override { return std::make_unique<THistoryGroup>(); }
};

class TGroupList {
public:
    explicit TGroupList(bool ownsObjects = true);
    virtual ~TGroupList();
    TGroupList(const TGroupList&) = delete;
    TGroupList& operator=(const TGroupList&) = delete;

    void Clear() { FGroups.Clear(); }
    // Takes ownership when the list owns its groups.
    long Add(TGroup* group);
    long Add(std::unique_ptr<TGroup> group) { return Add(group.release()); }
    // With removeChildren the whole subtree goes, depth first.
    void Remove(TGroup* group, bool removeChildren);
    long FindGroupByFullName(const std::string& fullName) const { return FGroups.FindByKey(fullName); }
    TGroup* FindGroup(const std::string& fullName) const { return GetItem(FindGroupByFullName(fullName)); }
    long IndexOf(const TGroup* group) const { return FGroups.IndexOf(group); }
    TGroup* GetItem(long index) const { return FGroups.GetItem(index); }
    std::size_t GetCount() const { return FGroups.GetCount(); }
    // All groups (group null), or the subtree below a group, depth first in list order.
    void GetGroupChilds(const TGroup* group, std::vector<TGroup*>& groups) const;
    void Move(long from, long to) { FGroups.Move(from, to); }
    void Exchange(long a, long b) { FGroups.Exchange(a, b); }
    void UpdateKeys();
    bool GetOwnsObjects() const { return FGroups.GetOwnObjects(); }

    virtual std::unique_ptr<TGroup> CreateGroup() const { return std::make_unique<TGroup>(true); }
    // Parents may follow their children in the file; an unknown parent leaves a group top-level. A
    // nameless group takes GroupDefaultName, as one saved without a name does.
    void LoadSettings(const TXmlNode& node, bool deviceGroup);
    void SaveSettings(INode& node) const;

private:
    TAssociatedObjList<TGroup> FGroups;
};

}  // namespace orvik
