#pragma once
// Tags keyed by their full item names: an owner (a device's lists) or a mere index (the global list,
// whose positions are the OPC DA item handles; blocks; write tasks).
#include <memory>
#include <string>
#include <vector>

#include "core/TagsUnit.h"
#include "foundation/ListUnit.h"

namespace orvik {

class TTagsList {
public:
    explicit TTagsList(bool ownObjects) : FTags(ownObjects) {}
    TTagsList(const TTagsList&) = delete;
    TTagsList& operator=(const TTagsList&) = delete;

    long Add(TTag* tag) { return static_cast<long>(FTags.Add(tag->GetFullName(), tag)); }
    // For an owning list: the list takes the tag over.
    long Add(std::unique_ptr<TTag> tag) {
        const std::string key = tag->GetFullName();
        return static_cast<long>(FTags.Add(key, std::move(tag)));
    }
    void Delete(long index) { FTags.Delete(index); }
    void Remove(TTag* tag) { FTags.Remove(tag); }  // by identity
    void Clear() { FTags.Clear(); }
    void RemoveWriteOnlyTags();
    TTag* GetItem(long index) const { return FTags.GetItem(index); }
    std::size_t GetCount() const { return FTags.GetCount(); }
    bool GetIsEmpty() const { return FTags.GetCount() == 0; }
    TTag* FindTagByFullName(const std::string& fullName) const { return GetItem(FTags.FindByKey(fullName)); }
    long GetIndexByTagName(const std::string& fullName) const { return FTags.FindByKey(fullName); }
    long IndexOf(const TTag* tag) const { return FTags.FindByKey(tag->GetFullName()); }  // by name
    long IndexOfObject(const TTag* tag) const { return FTags.IndexOf(tag); }             // by identity
    void UpdateTagFullName(long index, TTag* tag) { FTags.SetKey(tag->GetFullName(), index); }
    // Every key anew from its tag's full name.
    void UpdateTagsFullNames() {
        FTags.SetKeys([](const TTag* tag) { return tag->GetFullName(); });
    }
    void GetTagsByGroup(const TGroup* group, std::vector<TTag*>& tags) const;
    void Exchange(long a, long b) { FTags.Exchange(a, b); }
    std::string GetText() const;
    bool GetOwnObjects() const { return FTags.GetOwnObjects(); }

private:
    TAssociatedObjList<TTag> FTags;
};

}  // namespace orvik
