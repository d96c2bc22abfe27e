#include "core/TagsListUnit.h"

namespace orvik {

void TTagsList::Delete(long index) {
    if (!InRange(index)) return;
    TTag* tag = FItems[static_cast<std::size_t>(index)];
    FItems.erase(FItems.begin() + index);
    Reindex();
    if (FOwnObjects) delete tag;
}

void TTagsList::Clear() {
    std::vector<TTag*> items;
    items.swap(FItems);
    FIndex.Clear();
    if (FOwnObjects)
        for (TTag* tag : items) delete tag;
}

long TTagsList::GetIndexByTagName(const std::string& fullName) const {
    long found = -1;
    FIndex.Probe(std::hash<std::string>{}(fullName), [&](std::size_t index) {
        if ((found < 0 || index < static_cast<std::size_t>(found)) &&
            FItems[index]->GetFullName() == fullName)
            found = static_cast<long>(index);
        return true;
    });
    return found;
}

long TTagsList::IndexOfObject(const TTag* tag) const {
    for (std::size_t i = 0; i < FItems.size(); ++i)
        if (FItems[i] == tag) return static_cast<long>(i);
    return -1;
}

void TTagsList::Exchange(long a, long b) {
    if (!InRange(a) || !InRange(b)) return;
    std::swap(FItems[static_cast<std::size_t>(a)], FItems[static_cast<std::size_t>(b)]);
    Reindex();
}

void TTagsList::RemoveWriteOnlyTags() {
    for (long i = static_cast<long>(FItems.size()) - 1; i >= 0; --i)
        if (FItems[static_cast<std::size_t>(i)]->GetWriteOnly()) Delete(i);
}

void TTagsList::GetTagsByGroup(const TGroup* group, std::vector<TTag*>& tags) const {
    for (TTag* tag : FItems)
        if (tag->GetGroup() == group) tags.push_back(tag);
}

std::string TTagsList::GetText() const {
    std::string text;
    for (const TTag* tag : FItems) {
        text += tag->GetFullName();
        text += "\r\n";
    }
    return text;
}

}  // namespace orvik
