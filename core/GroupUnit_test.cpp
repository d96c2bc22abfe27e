/*
 * Checks group trees through saving, loading, renaming and subtree removal, and then the lookup
 * rules of the tag list. The group tests build small trees with AddGroup and compare full names,
 * which come from the parent links, with key lookups, which come from the list. That separates a
 * wrong link from a stale key.
 */
#include "core/GroupUnit.h"

#include <gtest/gtest.h>

#include "core/TagsListUnit.h"

namespace orvik {

namespace {
// The parent is set before Add so that the stored key is the full path. The lists here own their
// groups, so the returned pointer is valid only while the group stays in the list.
TGroup* AddGroup(TGroupList& list, const std::string& name, TGroup* parent) {
    auto* g = new TGroup(true);
    g->SetName(name);
    g->SetParent(parent);
    list.Add(g);
    return g;
}

std::vector<std::string> Names(const TGroupList& list) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < list.GetCount(); ++i)
        names.push_back(list.GetItem(static_cast<long>(i))->GetFullName());
    return names;
}
}  // namespace

TEST(Groups, SavedTreeReloadsInAnyElementOrder) {
    TGroupList list(true);
    TGroup* a = AddGroup(list, "A", nullptr);
    TGroup* b = AddGroup(list, "B", a);
    AddGroup(list, "C", b);
    auto* hidden = new THistoryGroup();
    hidden->SetName("History");
    list.Add(hidden);

    auto config = CreateXmlConfig();
    auto node = config->GetRootNode()->AppendNode("groups");
    list.SaveSettings(*node);
    const std::string text = config->GetAsText();
    EXPECT_NE(text.find("<group name=\"C\" parent=\"A.B\"/>"), std::string::npos) << text;
    EXPECT_EQ(text.find("History"), std::string::npos);  // invisible groups are not saved

    // The second text puts children before their parents, so a parent has to be found among
    // elements read later.
    for (
        const char* xml :
        {R"(<groups><group name="A"/><group name="B" parent="A"/><group name="C" parent="A.B"/></groups>)",
         R"(<groups><group name="C" parent="A.B"/><group name="B" parent="A"/><group name="A"/></groups>)"}) {
        TXmlDocument doc;
        LoadXmlText(doc, xml);
        TGroupList loaded(true);
        loaded.LoadSettings(doc.child("groups"), false);
        auto names = Names(loaded);
        // List order follows element order, which differs between the two texts, so names are
        // sorted before comparing.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"A", "A.B", "A.B.C"})) << xml;
        // This looks up the stored key, which is complete only if parents were linked before the
        // group was added.
        EXPECT_GE(loaded.FindGroupByFullName("A.B.C"), 0);
    }

    TXmlDocument doc;
    LoadXmlText(doc, R"(<groups><group parent="Nowhere"/></groups>)");
    TGroupList orphan(true);
    orphan.LoadSettings(doc.child("groups"), true);
    ASSERT_EQ(orphan.GetCount(), 1u);
    EXPECT_EQ(orphan.GetItem(0)->GetFullName(), "Группа");  // unknown parent: top level, default name
    EXPECT_NE(dynamic_cast<TDeviceGroup*>(orphan.GetItem(0)), nullptr);
}

TEST(Groups, RemovingWithChildrenTakesTheSubtreeAndKeysFollowRenames) {
    TGroupList list(true);
    TGroup* a = AddGroup(list, "A", nullptr);
    TGroup* b = AddGroup(list, "B", a);
    AddGroup(list, "C", b);
    AddGroup(list, "D", nullptr);
    std::vector<TGroup*> below;
    list.GetGroupChilds(a, below);
    // B and its child C count; A itself and the unrelated D do not.
    EXPECT_EQ(below.size(), 2u);

    a->SetName("X");
    // The rename changes the computed name of B at once, but its stored key is still "A.B".
    EXPECT_EQ(list.FindGroupByFullName("X.B"), -1);
    list.UpdateKeys();
    // B was added second, so its index is 1.
    EXPECT_EQ(list.FindGroupByFullName("X.B"), 1);
    EXPECT_EQ(list.FindGroupByFullName("x.B"), -1);  // case-sensitive

    list.Remove(a, true);
    EXPECT_EQ(Names(list), (std::vector<std::string>{"D"}));
}

TEST(TagsList, KeysAreCaseSensitiveAndDuplicatesFindTheFirst) {
    TTagsList list(true);
    auto make = [](const std::string& name) {
        auto* t = new TSimpleTag();
        t->SetFullName(name);
        return t;
    };
    TTag* first = make("Dev.T");
    TTag* second = make("Dev.T");
    list.Add(first);
    list.Add(make("dev.t"));
    list.Add(second);
    EXPECT_EQ(list.FindTagByFullName("Dev.T"), first);
    // The second "Dev.T" sits at index 2, yet the search by name stops at index 0.
    EXPECT_EQ(list.IndexOf(second), 0);  // by name
    EXPECT_EQ(list.GetItem(-1), nullptr);
    EXPECT_EQ(list.GetItem(3), nullptr);
    // With three tags, index 3 is one past the end and deletes nothing; the count of 2 below comes
    // from Remove alone.
    list.Delete(3);
    list.Remove(second);  // by identity
    EXPECT_EQ(list.GetCount(), 2u);
    EXPECT_EQ(list.FindTagByFullName("Dev.T"), first);

    // Making the first tag write-only leaves "dev.t" as the sole survivor.
    first->SetAccessType(TTagAccessType::atWrite);
    list.RemoveWriteOnlyTags();
    EXPECT_EQ(list.GetText(), "dev.t\r\n");
}

}  // namespace orvik
