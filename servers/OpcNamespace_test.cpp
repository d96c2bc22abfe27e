#include "servers/OpcNamespace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvik {
namespace {

using ::testing::ElementsAre;

const TAccessRights ReadOnly{1}, ReadWrite{3}, WriteOnly{2};

TEST(OpcNamespace, ItemIdsMakeBranchesAndPaths) {
    TItemIdList root;
    root.AddItemID("A.B.C", ReadWrite, varDouble, "c", false, false);
    root.AddItemID("A.B.D", ReadWrite, varDouble, "d", false, false);
    auto* a = root.Find("A");
    ASSERT_TRUE(a && a->IsBranch());
    auto* b = root.Find("A.B");
    ASSERT_TRUE(b && b->IsBranch());
    EXPECT_EQ(static_cast<TItemIdList*>(b)->ChildCount(), 2u);
    auto* c = root.Find("A.B.C");
    ASSERT_TRUE(c && !c->IsBranch());
    EXPECT_EQ(c->Path(), "A.B.C");
    EXPECT_EQ(b->Path(), "A.B");
    EXPECT_EQ(root.Path(), "");
    EXPECT_EQ(root.Find("A.X"), nullptr);
    EXPECT_EQ(root.Find("A.B.C.D"), nullptr);  // a part before the last names an item
    EXPECT_THAT(ParseItemId("a..b"), ElementsAre("a", "", "b"));

    // An item and a branch of one name cannot both be there, in either order.
    try {
        root.AddItemID("A.B.C.E", ReadWrite, varDouble, "", false, false);
        ADD_FAILURE();
    } catch (const EOpcServer& e) {
        EXPECT_STREQ(e.what(), "C is an invalid branch name");
    }
    try {
        root.AddItemID("A.B", ReadWrite, varDouble, "", false, false);
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Duplicate Item Id B");
    }
    EXPECT_EQ(root.AddItemID("A.B.C", ReadOnly, varInteger, "", false, true), c);  // kept
}

TEST(OpcNamespace, MasksCompareWithoutCaseAndRefuseBadSets) {
    const struct {
        const char* Mask;
        const char* Name;
        bool Matches;
    } cases[] = {
        {"T*1", "T1", true},        {"T*1", "t1", true},      {"T*1", "Tag01", true},
        {"T*1", "Tag10", false},    {"?ag*", "tag", true},    {"?ag*", "ag", false},
        {"[a-c]x", "Bx", true},     {"[!a-c]x", "bx", false}, {"[!a-c]x", "dx", true},
        {"насос*", "НАСОС1", true}, {"*", "", true},          {"a*b*c", "aXbYc", true},
        {"a*b*c", "aXbY", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TNameMask(c.Mask).Matches(c.Name), c.Matches) << c.Mask << " " << c.Name;

    for (const char* bad : {"[", "[a-", "a[]", "[z-a]"}) {
        try {
            TNameMask m(bad);
            ADD_FAILURE() << bad;
        } catch (const EOpcError& e) {
            EXPECT_EQ(static_cast<std::uint32_t>(e.ErrorCode()), 0xC0040009u) << bad;
        }
    }
    // Many stars against a long name that fails at the end: no blow-up.
    const TNameMask stars(std::string(40, '*') + "x");
    EXPECT_FALSE(stars.Matches(std::string(5000, 'a')));
}

TEST(OpcNamespace, DaAndHdaBrowsingListWhatTheirFiltersAndHistoryAllow) {
    TItemIdList root;
    for (const char* id : {"D.T1", "D.t1", "D.Tag01", "D.Tag10"})
        root.AddItemID(id, ReadOnly, varInteger, "", false, false);
    root.AddItemID("D.W", WriteOnly, varDouble, "", false, false);
    root.AddItemID("D.RW", ReadWrite, varDouble, "", false, false);
    root.AddItemID("D.Hist.H1", ReadOnly, varDouble, "", true, false);
    root.AddItemID("D.Mixed.H2", ReadOnly, varDouble, "", true, false);
    root.AddItemID("D.Mixed.Sub.X", ReadOnly, varDouble, "", false, false);

    const auto& d = static_cast<const TItemIdList&>(*root.Find("D"));
    EXPECT_THAT(ListOpcItems(d, 2, "T*1", varEmpty, {}), ElementsAre("T1", "Tag01", "t1"));
    EXPECT_THAT(ListOpcItems(d, 2, "", varDouble, {}), ElementsAre("RW", "W"));
    EXPECT_THAT(ListOpcItems(d, 2, "", varEmpty, WriteOnly), ElementsAre("RW", "W"));
    // The all-history branch is hidden from DA; the mixed one whose first child is a history item too.
    EXPECT_THAT(ListOpcItems(d, 1, "", varEmpty, {}), ElementsAre());
    EXPECT_THAT(ListOpcItems(root, 3, "*.T*", varEmpty, {}),
                ElementsAre("D.T1", "D.Tag01", "D.Tag10", "D.t1"));

    EXPECT_THAT(ListOpcHistoryItems(d, 1), ElementsAre("Hist", "Mixed"));
    EXPECT_THAT(ListOpcHistoryItems(static_cast<const TItemIdList&>(*root.Find("D.Hist")), 2),
                ElementsAre("H1"));
    EXPECT_THAT(ListOpcHistoryItems(root, 3), ElementsAre("D.Hist.H1", "D.Mixed.H2"));
    EXPECT_THROW(ListOpcItems(d, 2, "[", varEmpty, {}), EOpcError);
}

}  // namespace
}  // namespace orvik
