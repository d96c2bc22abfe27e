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
    explicit TTagsList(bool ownObjects) : FOwnObjects(ownObjects) {}
    TTagsList(const TTagsList&) = delete;
    TTagsList& operator=(const TTagsList&) = delete;
    ~TTagsList() { Clear(); }

    long Add(TTag* tag) {
        FItems.push_back(tag);
        FIndex.Append(FItems.size(), [this](std::size_t i) { return HashOf(i); });
        return static_cast<long>(FItems.size() - 1);
    }
    // For an owning list: the list takes the tag over.
    long Add(std::unique_ptr<TTag> tag) { return Add(tag.release()); }
    void Delete(long index);
    void Remove(TTag* tag) { Delete(IndexOfObject(tag)); }  // by identity
    void Clear();
    void RemoveWriteOnlyTags();
    TTag* GetItem(long index) const {
        return InRange(index) ? FItems[static_cast<std::size_t>(index)] : nullptr;
    }
    std::size_t GetCount() const { return FItems.size(); }
    bool GetIsEmpty() const { return FItems.empty(); }
    TTag* FindTagByFullName(const std::string& fullName) const {
        return GetItem(GetIndexByTagName(fullName));
    }
    // The first tag of that full name, or -1.
    long GetIndexByTagName(const std::string& fullName) const;
    long IndexOf(const TTag* tag) const { return GetIndexByTagName(tag->GetFullName()); }  // by name
    long IndexOfObject(const TTag* tag) const;                                             // by identity
    // After a tag's full name changed: found by the new one from here on.
    void UpdateTagFullName(long index, TTag*) {
        if (InRange(index)) Reindex();
    }
    void UpdateTagsFullNames() { Reindex(); }
    void GetTagsByGroup(const TGroup* group, std::vector<TTag*>& tags) const;
    void Exchange(long a, long b);
    std::string GetText() const;
    bool GetOwnObjects() const { return FOwnObjects; }

private:
    // The key of a tag is its full name, read from the tag itself: a list holds no copy of it (a
    // tag sits in several lists, and lists of 100,000 tags are common). The index is made again
    // whenever names change (UpdateTagFullName, UpdateTagsFullNames).
    std::size_t HashOf(std::size_t i) const { return std::hash<std::string>{}(FItems[i]->GetFullName()); }
    void Reindex() {
        FIndex.Rebuild(FItems.size(), [this](std::size_t i) { return HashOf(i); });
    }
    bool InRange(long index) const { return index >= 0 && static_cast<std::size_t>(index) < FItems.size(); }

    std::vector<TTag*> FItems;
    THashIndex FIndex;
    bool FOwnObjects;
};

}  // namespace orvik
