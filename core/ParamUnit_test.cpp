/*
 * Tests of parameter naming and lookup, and of what binding gives a tag. Blocks are plain local
 * objects, since only whether a pointer is set decides the access.
 */
#include "core/ParamUnit.h"

#include <gtest/gtest.h>

#include "foundation/Exceptions.h"

namespace orvik {

using ParamUnit::TParam;
using ParamUnit::TParamsList;
using ParamUnit::TParamTag;

TEST(WakeParams, FullNamesAlwaysHoldTheDotAndLookUpIsExact) {
    // The list owns its parameters, hence the bare new below.
    TParamsList list(true);
    auto* bare = new TParam();
    bare->SetName("P");
    auto* grouped = new TParam();
    grouped->SetName("T");
    grouped->SetGroupName("Темп");
    list.Add(bare);
    list.Add(grouped);
    EXPECT_EQ(bare->GetFullName(), ".P");
    EXPECT_EQ(grouped->GetFullName(), "Темп.T");
    EXPECT_EQ(list.FindParam("P"), nullptr);
    EXPECT_EQ(list.FindParam(".P"), bare);
    // Only the case of the first letter differs, and that is enough to miss.
    EXPECT_EQ(list.FindParam("темп.T"), nullptr);
    const auto ungrouped = list.GetParamsList("");
    ASSERT_EQ(ungrouped.size(), 1u);
    EXPECT_EQ(ungrouped[0].second, bare);
    EXPECT_EQ(list.IndexOf(grouped), 1);
    EXPECT_THROW(list.GetItem(2), Exception);
    list.Remove(bare);
    // With bare gone, grouped moves from index 1 to 0.
    EXPECT_EQ(list.GetItem(0), grouped);
}

TEST(WakeParams, BindingSetsAccessFromTheBlocksAndListsTheTags) {
    TBlock read, write;
    struct Case {
        TBlock* Read;
        TBlock* Write;
        TTagAccessType Access;
    };
    for (const Case& c :
         {Case{&read, &write, TTagAccessType::atFull}, Case{&read, nullptr, TTagAccessType::atRead},
          Case{nullptr, &write, TTagAccessType::atWrite}}) {
        TParam param;
        param.SetGroupName("G");
        param.SetName("V");
        param.FDescription = "Значение";
        param.FType = varDouble;
        param.FReadBlock = c.Read;
        param.FWriteBlock = c.Write;
        // Declared after param, so the tags are destroyed first and leave its list while it still
        // exists.
        TParamTag first, second;
        // Named before binding: with newTag false this name must survive, while type, access and
        // internal name still come from the parameter. The first tag, bound as new, takes "V" and
        // the description instead.
        second.SetName("Свой");
        first.BindParam(&param, true);
        second.BindParam(&param, false);
        EXPECT_EQ(first.GetAccessType(), c.Access);
        EXPECT_EQ(first.GetName(), "V");
        EXPECT_EQ(first.GetDescription(), "Значение");
        EXPECT_EQ(second.GetName(), "Свой");
        EXPECT_EQ(second.GetVarType(), varDouble);
        EXPECT_EQ(second.FInternalName, "G.V");
        EXPECT_EQ(second.FParam, &param);
        ASSERT_EQ(param.GetTagsList().GetCount(), 2u);
        EXPECT_EQ(param.GetTagsList().GetItem(0), &first);
        EXPECT_EQ(param.GetTagsList().GetItem(1), &second);
        // The clone is checked through its dynamic type as well, because CloneSelf returns the
        // base TTag.
        auto copy = second.CloneSelf();
        ASSERT_NE(dynamic_cast<TParamTag*>(copy.get()), nullptr);
        EXPECT_EQ(dynamic_cast<TParamTag*>(copy.get())->FInternalName, "G.V");
    }
}

}  // namespace orvik
