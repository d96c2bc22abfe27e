#pragma once
// Parameters of the WAKE protocol family: each read by one block and written by another, with the
// user's tags bound to them by full name. The drivers bind loaded tags themselves (FindParam on the
// tag's internal name, then BindParam); settings forms list a group's parameters.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/Blocks.h"
#include "core/TagsListUnit.h"
#include "core/TagsUnit.h"
#include "foundation/ListUnit.h"

namespace orvik {

namespace ParamUnit {

inline constexpr const char* SIndexOutOfBounds = "List index out of bounds (%d)";

class TParam {
public:
    TParam() = default;
    // Drivers extend it; the list owns them through this base. Its tags are unbound as it goes.
    virtual ~TParam();
    TParam(const TParam&) = delete;
    TParam& operator=(const TParam&) = delete;

    const std::string& GetName() const { return FName; }
    void SetName(const std::string& value);
    const std::string& GetGroupName() const { return FGroupName; }
    void SetGroupName(const std::string& value);
    // "Group.Name", the dot there even without a group.
    const std::string& GetFullName() const { return FFullName; }
    // The tags bound to it: each leaves the list when it is bound elsewhere, unbound or freed, so the
    // list never holds a tag that is gone.
    TTagsList& GetTagsList() { return FTagsList; }
    // Unbinds every tag bound to it (their parameter becomes none).
    void ReleaseTags();

    std::string FDescription;
    std::uint16_t FType = 0;
    bool FScale = false;
    TBlock* FReadBlock = nullptr;   // not owned
    TBlock* FWriteBlock = nullptr;  // not owned

private:
    void SetFullName();

    std::string FName;
    std::string FGroupName;
    std::string FFullName;
    TTagsList FTagsList{false};  // the tags bound to it, in binding order
};

class TParamsList {
public:
    explicit TParamsList(bool ownsObjects) : FList(ownsObjects) {}
    TParamsList(const TParamsList&) = delete;
    TParamsList& operator=(const TParamsList&) = delete;

    long Add(TParam* param);  // owned when the list owns its parameters
    void Delete(long index);
    void Remove(TParam* param);
    void Clear() { FList.Clear(); }
    std::size_t GetCount() const { return FList.GetCount(); }
    // Raises for an index outside the list.
    TParam* GetItem(long index) const;
    long IndexOf(const TParam* param) const { return FList.IndexOf(param); }
    // Exact, case-sensitive full name; null when none.
    TParam* FindParam(const std::string& fullName) const;
    // Names of the parameters whose group name is exactly groupName, in list order.
    std::vector<std::pair<std::string, TParam*>> GetParamsList(const std::string& groupName) const;

private:
    TObjList<TParam> FList;
};

class TParamTag : public TSimpleTag {
public:
    TParamTag() = default;
    ~TParamTag() override;
    // Access follows the blocks: both full, only a read block read, no read block write. The tag
    // leaves the list of the parameter it had.
    virtual void BindParam(TParam* param, bool newTag);
    // Leaves its parameter's list; the parameter becomes none.
    void UnbindParam();
    std::unique_ptr<TTag> CloneSelf() const override;
    static const TSettingsTable<TTag>& Settings();
    const TSettingsTable<TTag>& GetSettingsTable() const override { return Settings(); }
    void LoadSettings(const TXmlNode& node) override;
    void SaveSettings(INode& node) override;

    std::string FInternalName;  // full name of the bound parameter ("intname")
    TParam* FParam = nullptr;   // not owned; set by BindParam alone, as the tag sits in its list
};

}  // namespace ParamUnit

}  // namespace orvik
