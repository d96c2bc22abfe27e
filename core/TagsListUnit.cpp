#include "core/TagsListUnit.h"

namespace orvik {

void TTagsList::RemoveWriteOnlyTags() {
    for (long i = static_cast<long>(FTags.GetCount()) - 1; i >= 0; --i)
        if (FTags.GetItem(i)->GetWriteOnly()) FTags.Delete(i);
}

void TTagsList::GetTagsByGroup(const TGroup* group, std::vector<TTag*>& tags) const {
    for (std::size_t i = 0; i < FTags.GetCount(); ++i) {
        TTag* tag = FTags.GetItem(static_cast<long>(i));
        if (tag->GetGroup() == group) tags.push_back(tag);
    }
}

std::string TTagsList::GetText() const {
    std::string text;
    for (std::size_t i = 0; i < FTags.GetCount(); ++i) {
        text += FTags.GetKey(static_cast<long>(i));
        text += "\r\n";
    }
    return text;
}

}  // namespace orvik
