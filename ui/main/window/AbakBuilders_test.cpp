// Tags and groups of an Abak+ device made from its base compiled in: entries added one by one under
// free names, the entries a group has bound left out of the picker, and whole groups of the base
// made twice without two groups or tags sharing a full name.
#include "ui/main/window/AbakBuilders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/GroupUnit.h"
#include "core/NameRules.h"
#include "drivers/heat/AbakDevice.h"
#include "drivers/heat/XParams.h"
#include "drivers/heat/testing/XParamsTestSupport.h"
#include "ui/main/window/EditCommands.h"

namespace orvik {

namespace {
// The picker as the add command sees it: answers with the entries given, and keeps what it was told
// to leave out.
class TPickerDialogs : public IEditDialogs {
public:
    TDeviceType ChooseDeviceType() override { return dtNone; }
    TDeviceFormResult RunDeviceForm(TDeviceType, const TDeviceFormRequest&) override { return {}; }
    bool ShowGroupForm(TDevice*, TGroup&, bool) override { return false; }
    bool ShowTagForm(TDevice&, TGroup*, TTag*, bool, std::unique_ptr<TTag>*) override { return false; }
    std::optional<TTagsGroupSettingsEntry> AskTagsGroupSettings(const TTagsGroupSettingsEntry&) override {
        return std::nullopt;
    }
    std::vector<TXParam*> ChooseAbakParams(TXParams* base, const std::vector<TXParam*>& disabled) override {
        Base = base;
        Disabled = disabled;
        return Answer;
    }

    std::vector<TXParam*> Answer;
    TXParams* Base = nullptr;
    std::vector<TXParam*> Disabled;
};

class AbakForms : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(CheckXParams(), nullptr);
        Device.Init();
        Device.SetName("A1");
        Device.GetSettingsTable().SetText(&Device, "basenum", "42");
        ASSERT_NE(Device.GetXParams(), nullptr);
        auto group = std::make_unique<TGroup>(true);
        group->SetName("G");
        Group = group.get();
        Device.GetGroups().Add(std::move(group));
    }
    TXParam* Entry(const char* tag) const { return Device.GetXParams()->GetParam(tag); }
    // The tags of the device's own groups (its hidden clock tags left out).
    std::vector<TAbakTag*> UserTags() {
        std::vector<TAbakTag*> tags;
        for (std::size_t i = 0; i < Device.GetTags().GetCount(); ++i) {
            auto* tag = dynamic_cast<TAbakTag*>(Device.GetTags().GetItem(static_cast<long>(i)));
            if (tag && tag->GetGroup() && tag->GetGroup()->GetVisible()) tags.push_back(tag);
        }
        return tags;
    }
    std::vector<std::string> TagFullNames() {
        std::vector<std::string> names;
        for (TAbakTag* tag : UserTags()) names.push_back(tag->GetFullName());
        return names;
    }
    std::vector<std::string> GroupFullNames() {
        std::vector<std::string> names;
        for (std::size_t i = 0; i < Device.GetGroups().GetCount(); ++i)
            names.push_back(Device.GetGroups().GetItem(static_cast<long>(i))->GetFullName());
        return names;
    }

    test::TXParamsScope Scope;
    TAbakDevice Device;
    TGroup* Group = nullptr;
};

template <class T>
bool Unique(const std::vector<T>& items) {
    return std::set<T>(items.begin(), items.end()).size() == items.size();
}
}  // namespace

TEST_F(AbakForms, AddedEntriesBecomeTagsNamedAfterThemUnderFreeNames) {
    TPickerDialogs dialogs;
    dialogs.Answer = {Entry("HOUR"), Entry("MINUTE"), Entry("SECOND")};
    ASSERT_TRUE(ManualAddAbakTag(dialogs, Device, Group));
    EXPECT_EQ(dialogs.Base, Device.GetXParams());
    EXPECT_TRUE(dialogs.Disabled.empty());
    EXPECT_EQ(TagFullNames(), (std::vector<std::string>{"A1.G.HOUR", "A1.G.MINUTE", "A1.G.SECOND"}));
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(UserTags()[i]->GetParam(), dialogs.Answer[i]);
        EXPECT_EQ(UserTags()[i]->GetGroup(), Group);
    }

    // Adding again offers none of the bound entries; a tag renamed by hand to an entry's name makes
    // the new tag of that entry a copy.
    UserTags()[2]->SetName("DAY");
    Device.UpdateTagsNames();
    dialogs.Answer = {Entry("DAY")};
    ASSERT_TRUE(ManualAddAbakTag(dialogs, Device, Group));
    EXPECT_EQ(dialogs.Disabled, (std::vector<TXParam*>{Entry("HOUR"), Entry("MINUTE"), Entry("SECOND")}));
    EXPECT_EQ(TagFullNames().back(), "A1.G.Копия DAY");
    EXPECT_TRUE(Unique(TagFullNames()));

    // Another group's bindings do not count; Cancel adds nothing.
    dialogs.Answer.clear();
    EXPECT_FALSE(ManualAddAbakTag(dialogs, Device, nullptr));
    EXPECT_TRUE(dialogs.Disabled.empty());
}

TEST_F(AbakForms, TheWholeBaseMadeTwiceGivesCopiesAndNoSharedFullNames) {
    std::vector<TGroup*> told;
    const TAbakGroupAdded added = [&](TGroup& group) { told.push_back(&group); };
    const std::size_t groupsBefore = Device.GetGroups().GetCount();
    AddAbakFullConfig(Device, added, Group);

    TXParams& base = *Device.GetXParams();
    std::size_t subgroups = 0;
    for (std::size_t g = 0; g < base.GetGroups().GetCount(); ++g)
        subgroups += base.GetGroups().GetItem(static_cast<long>(g))->GetSubGroups().GetCount();
    EXPECT_EQ(told.size(), base.GetGroups().GetCount() + subgroups);
    EXPECT_EQ(Device.GetGroups().GetCount(), groupsBefore + told.size());
    EXPECT_EQ(UserTags().size(), base.GetParamsCount());
    TMGroup& first = *base.GetGroups().GetItem(0);
    EXPECT_EQ(told[0]->GetFullName(), "G." + first.GetCaption());
    EXPECT_EQ(told[1]->GetFullName(),
              "G." + first.GetCaption() + "." + first.GetSubGroups().GetItem(0)->GetCaption());
    TXParam* entry = first.GetSubGroups().GetItem(0)->GetParams().GetItem(0);
    EXPECT_EQ(TagFullNames().front(), "A1." + told[1]->GetFullName() + "." + entry->GetTag());

    AddAbakFullConfig(Device, added, Group);
    EXPECT_EQ(UserTags().size(), 2 * base.GetParamsCount());
    const std::vector<std::string> groups = GroupFullNames();
    EXPECT_TRUE(Unique(groups));
    for (std::size_t g = 0; g < base.GetGroups().GetCount(); ++g) {
        const std::string copy = "G.Копия " + base.GetGroups().GetItem(static_cast<long>(g))->GetCaption();
        EXPECT_NE(std::find(groups.begin(), groups.end(), copy), groups.end()) << copy;
    }
    EXPECT_TRUE(Unique(TagFullNames()));
}

TEST_F(AbakForms, PickedGroupsAndSubgroupsAreMadeInOrderUnderTheGroup) {
    TXParams& base = *Device.GetXParams();
    TMGroup& clock = *base.GetGroups().GetItem(12);
    TSubGroup& sub = *clock.GetSubGroups().GetItem(0);
    std::vector<std::string> told;
    const TAbakGroupAdded added = [&](TGroup& group) { told.push_back(group.GetFullName()); };
    AddAbakGroups(Device, added, Group, {{nullptr, &sub}, {&clock, nullptr}, {nullptr, &sub}});
    std::vector<std::string> expected{"G." + sub.GetCaption(), "G." + clock.GetCaption()};
    for (std::size_t i = 0; i < clock.GetSubGroups().GetCount(); ++i)
        expected.push_back("G." + clock.GetCaption() + "." +
                           clock.GetSubGroups().GetItem(static_cast<long>(i))->GetCaption());
    expected.push_back("G.Копия " + sub.GetCaption());
    EXPECT_EQ(told, expected);
    EXPECT_TRUE(Unique(TagFullNames()));
}

// A group named at the bound is made; made again, its free name ("Копия " in front) is over the
// bound: the group rule's reason, and neither the group nor its tags.
TEST_F(AbakForms, AGroupWhoseFreeNameTheRuleRefusesIsNotMadeAndTheReasonIsGiven) {
    TXParams& base = *Device.GetXParams();
    TSubGroup& sub = *base.GetGroups().GetItem(12)->GetSubGroups().GetItem(0);
    ASSERT_GT(sub.GetParams().GetCount(), 0u);
    std::vector<std::string> told;
    const TAbakGroupAdded added = [&](TGroup& group) { told.push_back(group.GetName()); };
    const std::string atBound(MaxNameBytes, 'g');
    std::string refused;
    TGroup* made = AddAbakSubGroup(Device, added, atBound, sub, Group, refused);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->GetName(), atBound);
    EXPECT_EQ(refused, "");
    const std::size_t tags = UserTags().size();
    EXPECT_EQ(tags, sub.GetParams().GetCount());
    const std::size_t groups = Device.GetGroups().GetCount();

    EXPECT_EQ(AddAbakSubGroup(Device, added, atBound, sub, Group, refused), nullptr);
    EXPECT_EQ(refused, "имя группы длиннее 4096 байт (4107 байт)");
    EXPECT_EQ(Device.GetGroups().GetCount(), groups);
    EXPECT_EQ(UserTags().size(), tags);
    EXPECT_EQ(told, std::vector<std::string>{atBound});
}

}  // namespace orvik
