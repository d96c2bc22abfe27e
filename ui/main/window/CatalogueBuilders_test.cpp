// The commands that build tag groups from a device's own knowledge, without a display: a window of
// the test's own over the tree state and dialogs that answer as each test says. Devices made in
// code: a Mercury 230 and a cryopump for the catalogues, OPC client devices with browsed branches
// made in code, a USPD with a configuration model made in code.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/AppStateUnit.h"
#include "core/Config.h"
#include "core/DevicesListUnit.h"
#include "core/DevicesUnit.h"
#include "core/GroupUnit.h"
#include "core/NameRules.h"
#include "core/OpcClientCore.h"
#include "core/TagsListUnit.h"
#include "core/TagsUnit.h"
#include "drivers/electric/UPIDeviceUnit.h"
#include "drivers/heat/AbakDevice.h"
#include "drivers/heat/XParams.h"
#include "opcua/UaBrowse.h"
#include "sources/OPCDAClientDevice.h"
#include "sources/OPCUAClientDevice.h"
#include "sources/OPCUAClientItemUnit.h"
#include "tests/support/InProcessRun.h"
#include "ui/forms/common/Catalogue.h"
#include "ui/main/testing/MainFormFakes.h"
#include "ui/main/window/CatalogueBuilders.h"
#include "ui/main/window/MainFormBase.h"
#include "ui/main/window/SystemTreeState.h"

namespace orvik {

namespace {

// The window as the builders see it: the tree state, the selected node and the dialogs' answers.
class TTestWindow : public TMainFormBase, public ICatalogueBuildHost {
public:
    // The window hands itself to the builders twice, as the main form and as the host that answers
    // their calls. Builders is declared before State, Node and the answers, so none of these is
    // constructed yet at this point: its constructor may keep the two references but must not call
    // back through them.
    TTestWindow(IMainView& view, IOpcHooks& opc, IMessages& messages)
        : TMainFormBase(view, opc, messages), Builders(*this, *this) {}

    // Rebuilds the tree from the present configuration and selects the root. Call it after the
    // devices and groups of a test are in place and again after Run.Config.Clear(), because Click
    // finds only what the last build put in the tree.
    void Build() {
        State.Build(*Configuration());
        SelectNode(State.Root(), true);
    }
    // Selects by the address of a device or group. A failed ASSERT returns from this helper alone,
    // so the test would then go on with the selection it had before.
    void Click(const void* object) {
        TTreeNode* node = State.Find(object);
        ASSERT_NE(node, nullptr);
        SelectNode(node, true);
    }

    TSystemTreeState& Tree() override { return State; }
    TTreeNode* SelectedNode() const override { return Node; }
    // The device and group the commands work on are derived from the node, so a test chooses the
    // target of a command just by clicking. Only calls that ask for a refresh are counted, which
    // lets a test check that a command refreshed once and not once per group.
    void SelectNode(TTreeNode* node, bool refresh) override {
        Node = node;
        const TSelectionState selection = DeriveSelection(node, TSelectionContext{});
        FDevice = selection.Device;
        FGroup = selection.Group;
        if (refresh) ++Refreshes;
    }
    // The dialog is logged before it answers, so a test sees that it was shown even when the
    // answer is Cancel. With no ChooseGroup set the answer is nullopt, which is Cancel.
    std::optional<std::string> ChooseCatalogueGroup(TDevice& device) override {
        Dialogs.push_back("groups");
        return ChooseGroup ? ChooseGroup(device) : std::nullopt;
    }
    // Answers false whatever is asked, so no test gets a browsed branch this way. Tests that need
    // one call AddOPCBranch directly with a branch of their own.
    bool BrowseServer(TOPCServerClient&, bool full) override {
        Dialogs.push_back(full ? "browse full" : "browse level");
        return false;
    }
    TOPCItemsGroup* ChooseServerGroup(TOPCServerClient&) override {
        Dialogs.push_back("browse form");
        return nullptr;
    }
    // ReadCounters may tick parts of the device's model before it returns true, as the real choice
    // would. Without a ReadCounters the dialog counts as cancelled.
    bool ReadUspdCounters(TUPIDevice& device) override {
        Dialogs.push_back("counters");
        return ReadCounters ? ReadCounters(device) : false;
    }
    // There is no separate flag for Cancel: an empty AbakPicked stands for it.
    std::vector<TAbakPickedGroup> ChooseAbakGroups(TAbakDevice&) override {
        Dialogs.push_back("abak groups");
        return AbakPicked;
    }

    TCatalogueBuilders Builders;
    TSystemTreeState State;
    TTreeNode* Node = nullptr;
    int Refreshes = 0;
    // Dialogs in the order they were opened. The window never clears the list, so a test that
    // loops over cases clears it at the start of each.
    std::vector<std::string> Dialogs;
    std::function<std::optional<std::string>(TDevice&)> ChooseGroup;
    std::function<bool(TUPIDevice&)> ReadCounters;
    std::vector<TAbakPickedGroup> AbakPicked;
};

class CatalogueBuilders : public ::testing::Test {
protected:
    void SetUp() override {
        // Both fakes write into one list, which keeps their events in the order they happened.
        View.Events = Opc.Events = &Events;
        // Starts from an unchanged configuration, so a true flag later in a test comes from the
        // command under test.
        Window.SetConfigChanged(false);
    }
    // The running flag lives in AppState(), outside the window, and one test sets it from inside a
    // dialog; left on, it could reach the next test.
    void TearDown() override { AppState().SetRunning(false); }

    // Makes a device and gives it to the configuration, which owns it from then on. The returned
    // pointer is valid until Run.Config.Clear(), and is null if the device made for the type is
    // not a TKind.
    template <class TKind = TDevice>
    TKind* Device(TDeviceType type, const std::string& name) {
        std::unique_ptr<TDevice> made = CreateDevice(type);
        made->SetName(name);
        auto* device = dynamic_cast<TKind*>(made.get());
        Run.Config.GetDevices().Add(std::move(made));
        return device;
    }
    // Adds a group straight to the device, past the builders, so it has no tree node until the
    // next Window.Build(). The device owns the group; the pointer returned is for comparing and
    // clicking.
    static TGroup* AddGroup(TDevice& device, const std::string& name, TGroup* parent = nullptr) {
        std::unique_ptr<TGroup> group = device.CreateGroup(parent);
        group->SetName(name);
        TGroup* made = group.get();
        device.GetGroups().Add(std::move(group));
        return made;
    }
    static std::vector<std::string> GroupNames(TDevice& device) {
        std::vector<std::string> names;
        for (std::size_t i = 0; i < device.GetGroups().GetCount(); ++i)
            names.push_back(device.GetGroups().GetItem(static_cast<long>(i))->GetFullName());
        return names;
    }
    // The groups added since the device had before of them (a driver may keep groups of its own).
    static std::vector<std::string> NewGroupNames(TDevice& device, std::size_t before) {
        std::vector<std::string> names = GroupNames(device);
        // Relies on new groups being appended after the old ones. The device must still have at
        // least that many groups, or the range to erase would run past the end.
        names.erase(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(before));
        return names;
    }
    // Compares the group pointer itself, so tags of subgroups are not included, and a null group
    // collects the tags that have no group.
    static std::vector<TTag*> TagsOf(TDevice& device, TGroup* group) {
        std::vector<TTag*> tags;
        for (std::size_t i = 0; i < device.GetTags().GetCount(); ++i) {
            TTag* tag = device.GetTags().GetItem(static_cast<long>(i));
            if (tag->GetGroup() == group) tags.push_back(tag);
        }
        return tags;
    }
    // Per catalogue parameter, how many of the device's tags are bound to it.
    static std::map<std::size_t, int> BoundCounts(TDevice& device) {
        // A parameter without a tag gets no entry at all, so a caller has to compare the size of
        // the map with the catalogue's count as well as look at the numbers in it.
        std::map<std::size_t, int> counts;
        std::unique_ptr<ICatalogue> catalogue = MakeCatalogue(device);
        for (std::size_t i = 0; i < device.GetTags().GetCount(); ++i)
            if (auto param = catalogue->FindParam(*device.GetTags().GetItem(static_cast<long>(i))))
                ++counts[*param];
        return counts;
    }

    // The order of these members matters. Window is built last, from references to the three
    // fakes, and is destroyed first, while the configuration its tree was built from still exists.
    test::TInProcessRun Run;
    std::vector<std::string> Events;
    test::TFakeView View;
    test::TFakeOpc Opc;
    test::TFakeMessages Messages;
    TTestWindow Window{View, Opc, Messages};
};

TEST_F(CatalogueBuilders, AMercury230sWholeConfigurationTwiceGivesCopiesWithEveryParameterTagAgain) {
    auto* device = Device(dtMercury230, "M");
    Window.Build();
    Window.Click(device);
    std::unique_ptr<ICatalogue> catalogue = MakeCatalogue(*device);
    // The expected names come from the catalogue itself, so the test checks the building and not
    // the list of parameters of this device type.
    const std::vector<std::string> groups = catalogue->GetGroups();
    // Counts from before the command are the base for the checks below, since a new device may
    // already have tags and groups of its own.
    const std::size_t tagsBefore = device->GetTags().GetCount();
    const std::size_t groupsBefore = device->GetGroups().GetCount();
    const int refreshes = Window.Refreshes;

    Window.Builders.AddDeviceAllGroups();
    EXPECT_EQ(NewGroupNames(*device, groupsBefore), groups);
    EXPECT_EQ(device->GetTags().GetCount(), tagsBefore + catalogue->GetCount());
    for (const std::string& name : groups) {
        TGroup* group = device->GetGroups().FindGroup(name);
        ASSERT_NE(group, nullptr);
        EXPECT_NE(Window.State.Find(group), nullptr) << name;
        const std::vector<TTag*> tags = TagsOf(*device, group);
        const std::vector<TCatalogueItem> items = catalogue->GetParams(name);
        // Tags are compared with parameters by position, so the sizes must agree before the loop
        // indexes both lists.
        ASSERT_EQ(tags.size(), items.size()) << name;
        for (std::size_t i = 0; i < tags.size(); ++i) {
            EXPECT_EQ(catalogue->FindParam(*tags[i]), items[i].Param);
            // The group command names the tag after what the value is, and the tag's full name follows.
            EXPECT_EQ(tags[i]->GetName(), catalogue->GetDescription(items[i].Param));
            EXPECT_EQ(tags[i]->GetFullName(), "M." + name + "." + tags[i]->GetName());
        }
    }
    EXPECT_TRUE(Window.GetConfigChanged());
    // One refresh for the whole command, however many groups it made.
    EXPECT_EQ(Window.Refreshes, refreshes + 1);

    Window.Builders.AddDeviceAllGroups();
    // The second run finds each name taken by the first. With groups A and B the list becomes A,
    // B, then A and B with the prefix, in the catalogue's order.
    std::vector<std::string> twice = groups;
    for (const std::string& name : groups) twice.push_back(CatalogueBuildersTexts::CopyPrefix + name);
    EXPECT_EQ(NewGroupNames(*device, groupsBefore), twice);
    const std::map<std::size_t, int> counts = BoundCounts(*device);
    // The size is checked first because a parameter that got no tag is missing from the map and
    // would slip through the loop.
    ASSERT_EQ(counts.size(), catalogue->GetCount());
    for (const auto& [param, count] : counts) EXPECT_EQ(count, 2) << catalogue->GetName(param);
    EXPECT_TRUE(Window.Dialogs.empty());
}

TEST_F(CatalogueBuilders, TheNewGroupsGoUnderTheSelectedTagGroupOrToTheDevicesTop) {
    for (bool inGroup : {false, true}) {
        SCOPED_TRACE(inGroup ? "tag group selected" : "device selected");
        // Clearing destroys the device of the turn before, and the tree still refers to it until
        // Window.Build() runs further down.
        Run.Config.Clear();
        auto* device = Device(dtCryoPump, "C");
        TGroup* selected = AddGroup(*device, "G");
        Window.Build();
        // The two pointers have different types, so both are cast to void* to give the conditional
        // one type; the tree looks the node up by address.
        Window.Click(inGroup ? static_cast<void*>(selected) : static_cast<void*>(device));
        Window.Builders.AddDeviceAllGroups();
        std::unique_ptr<ICatalogue> catalogue = MakeCatalogue(*device);
        for (const std::string& name : catalogue->GetGroups()) {
            // FindGroup takes the full name, so under the selected group the search is for "G."
            // and the name.
            TGroup* group = device->GetGroups().FindGroup(inGroup ? "G." + name : name);
            ASSERT_NE(group, nullptr) << name;
            EXPECT_EQ(group->GetParent(), inGroup ? selected : nullptr);
            TTreeNode* node = Window.State.Find(group);
            ASSERT_NE(node, nullptr);
            // The tree must nest as the groups do: the new node hangs under the selected group's
            // node, or under the device's node when the device was selected.
            EXPECT_EQ(node->Parent, Window.State.Find(inGroup ? static_cast<void*>(selected) : device));
        }
    }
}

TEST_F(CatalogueBuilders, ANameTakenByAGroupOrASystemGroupGetsCopyInFrontUntilFree) {
    struct TCase {
        const char* Why;
        std::vector<std::string> Groups, SystemGroups;
        std::string Expected;  // the prefix the first catalogue group's name gets
    };
    const std::string copy = CatalogueBuildersTexts::CopyPrefix;
    // In these patterns X stands for the name of the first catalogue group. In the fourth case X
    // is a group's, so one prefix is tried; that name is a system group's, so a second one is
    // added. In the fifth the lists are swapped: X is refused by the system groups and the
    // prefixed name by the groups, which again ends with two prefixes.
    const std::vector<TCase> cases = {
        {"a group of the name", {"X"}, {}, copy},
        {"a system group of the name", {}, {"X"}, copy},
        {"both, the copy free", {"X"}, {"X"}, copy},
        {"the copy a system group's", {"X"}, {"Копия X"}, copy + copy},
        // One pass over each list would leave two groups of one full name here.
        {"the system group's copy a group's", {"Копия X"}, {"X"}, copy + copy},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Why);
        Run.Config.Clear();
        auto* device = Device(dtCryoPump, "C");
        const std::string first = MakeCatalogue(*device)->GetGroups().front();
        // Puts the real group name in place of the first X. Each pattern must contain an X, or
        // replace would throw out_of_range.
        auto name = [&](const std::string& pattern) {
            std::string text = pattern;
            return text.replace(text.find('X'), 1, first);
        };
        for (const std::string& g : c.Groups) AddGroup(*device, name(g));
        for (const std::string& g : c.SystemGroups) {
            auto group = std::make_unique<TGroup>(false);
            group->SetName(name(g));
            // System groups are kept in a list apart from GetGroups(), so a free name has to be
            // looked for in both.
            device->GetSystemGroups().Add(std::move(group));
        }
        Window.Build();
        Window.Click(device);
        Window.Builders.AddDeviceAllGroups();
        EXPECT_NE(device->GetGroups().FindGroup(c.Expected + first), nullptr);
        // Inserting a name already in the set fails, so this catches two groups of one full name
        // among the old and the new groups together.
        std::set<std::string> unique;
        for (const std::string& full : GroupNames(*device)) EXPECT_TRUE(unique.insert(full).second) << full;
    }
}

// A name a build would give that the group or tag name rule refuses (a "Копия " chain grown past the
// bound, a browsed name too long) leaves that group, and what would go below it, out; the rest is
// built, and the command tells the rule's reason once.
TEST_F(CatalogueBuilders, ANameTheRuleRefusesLeavesItsGroupOutAndIsToldOnceWithTheRulesReason) {
    const std::string copy = CatalogueBuildersTexts::CopyPrefix;
    {
        SCOPED_TRACE("catalogue groups, the copy chain of the first one filled up to the bound");
        auto* device = Device(dtCryoPump, "C");
        std::unique_ptr<ICatalogue> catalogue = MakeCatalogue(*device);
        const std::vector<std::string> groups = catalogue->GetGroups();
        ASSERT_GE(groups.size(), 2u);
        std::string taken = groups.front();
        // Fills the chain: the plain name, then with one prefix, with two and so on, until one
        // more prefix would pass MaxNameBytes. Sizes are in bytes, and a Cyrillic letter takes two
        // in UTF-8, so each step adds 11 bytes and not 6.
        for (; taken.size() + copy.size() <= MaxNameBytes; taken = copy + taken) AddGroup(*device, taken);
        // The loop leaves with the longest name that still fits not yet added. Without it the
        // builder would find that name free and refuse nothing.
        AddGroup(*device, taken);
        // The length of the first name that is both free and too long. The last name that fits has
        // 4086 to 4096 bytes, so this is 4097 to 4107, depending on the catalogue name.
        const std::size_t over = copy.size() + taken.size();
        // Counted after the chain was added, so that NewGroupNames returns only what the command
        // made.
        const std::size_t before = device->GetGroups().GetCount();
        const std::size_t tagsBefore = device->GetTags().GetCount();
        Window.Build();
        Window.Click(device);
        Window.Builders.AddDeviceAllGroups();
        EXPECT_EQ(NewGroupNames(*device, before), std::vector<std::string>(groups.begin() + 1, groups.end()));
        // The tags of the refused group are missing along with it; those of the other groups are
        // all there.
        EXPECT_EQ(device->GetTags().GetCount(),
                  tagsBefore + catalogue->GetCount() - catalogue->GetParams(groups.front()).size());
        EXPECT_EQ(Messages.Errors, std::vector<std::string>{"имя группы длиннее 4096 байт (" +
                                                            std::to_string(over) + " байт)"});
        // The next command starts without the reason of the last.
        Messages.Errors.clear();
        Run.Config.Clear();
        // A new device with no names taken, so a message here could only be left over from the
        // command before.
        auto* fresh = Device(dtCryoPump, "C2");
        Window.Build();
        Window.Click(fresh);
        Window.Builders.AddDeviceAllGroups();
        EXPECT_TRUE(Messages.Errors.empty());
    }
    {
        SCOPED_TRACE("a browsed branch and a browsed item one byte over the bound");
        auto* device = Device<TOPCDAClientDevice>(dtOPCDAServer, "DA");
        Window.Build();
        Window.Click(device);
        // One name a byte past the bound and one exactly on it, so a comparison off by one in
        // either direction fails the test.
        const std::string overName(MaxNameBytes + 1, 'n');
        const std::string atBound(MaxNameBytes, 'a');
        TOPCItemsGroup area("Area1", ".", nullptr);
        area.AddItem(
            std::make_unique<TOPCItem>(overName, "Area1.over", "", varSingle, TTagAccessType::atRead));
        area.AddItem(std::make_unique<TOPCItem>(atBound, "Area1.at", "", varSingle, TTagAccessType::atRead));
        TOPCItemsGroup* far = area.AddGroup(std::make_unique<TOPCItemsGroup>(overName, ".", &area));
        // "Level" is a good name in itself. It must be left out because the branch it lies in is
        // refused.
        far->AddItem(
            std::make_unique<TOPCItem>("Level", "Area1.far.Level", "", varSingle, TTagAccessType::atRead));
        area.AddGroup(std::make_unique<TOPCItemsGroup>(atBound, ".", &area));
        Window.Builders.AddOPCBranch(*device, Window.Node, nullptr, area);
        // AddOPCBranch is called here without the command around it, so the reason it collected
        // has to be told by a separate call.
        Window.Builders.TellRefused();
        // The bound is on a group's own name, not on the full one: "Area1." with 4096 bytes after
        // it makes 4102 and is still built.
        EXPECT_EQ(GroupNames(*device), (std::vector<std::string>{"Area1", "Area1." + atBound}));
        std::vector<std::string> names;
        for (std::size_t i = 0; i < device->GetTags().GetCount(); ++i)
            names.push_back(device->GetTags().GetItem(static_cast<long>(i))->GetName());
        EXPECT_EQ(names, std::vector<std::string>{atBound});
        // Two names were refused, an item's and a branch's, yet there is one message. Its length
        // is that of the item's name, 4096 + 1.
        EXPECT_EQ(Messages.Errors, std::vector<std::string>{"имя тега длиннее 4096 байт (4097 байт)"});
    }
}

TEST_F(CatalogueBuilders, TheOneGroupFormAddsTheChosenGroupOnlyAndNothingOnCancelOrOnceARunStarted) {
    struct TCase {
        const char* Why;
        bool Ok;
        bool StartRun;
        bool Added;
    };
    for (const TCase& c : {TCase{"OK", true, false, true}, TCase{"Cancel", false, false, false},
                           TCase{"a run started meanwhile", true, true, false}}) {
        SCOPED_TRACE(c.Why);
        Run.Config.Clear();
        // Each case starts stopped, whatever the case before it did to the flag.
        AppState().SetRunning(false);
        Window.Dialogs.clear();
        Window.SetConfigChanged(false);
        auto* device = Device(dtMercury230, "M");
        Window.Build();
        Window.Click(device);
        // The answer holds references to this turn's device and case, so it may be called in this
        // turn only; the next turn replaces it before running a command.
        Window.ChooseGroup = [&](TDevice& shown) -> std::optional<std::string> {
            EXPECT_EQ(&shown, device);
            // The run starts while the dialog is open, after any check made before showing it. The
            // command therefore has to look at the running flag again once the dialog has
            // answered, even though the answer is a valid group.
            if (c.StartRun) AppState().SetRunning(true);
            if (!c.Ok) return std::nullopt;
            return std::string("Текущие значения");
        };
        const std::size_t tagsBefore = device->GetTags().GetCount();
        const std::size_t groupsBefore = device->GetGroups().GetCount();
        Window.Builders.AddDeviceConfigGroup();
        EXPECT_EQ(Window.Dialogs, std::vector<std::string>{"groups"});
        if (!c.Added) {
            EXPECT_TRUE(NewGroupNames(*device, groupsBefore).empty());
            EXPECT_EQ(device->GetTags().GetCount(), tagsBefore);
            // A command that added nothing must also leave the configuration unmarked.
            EXPECT_FALSE(Window.GetConfigChanged());
            continue;
        }
        EXPECT_EQ(NewGroupNames(*device, groupsBefore), std::vector<std::string>{"Текущие значения"});
        EXPECT_EQ(device->GetTags().GetCount(),
                  tagsBefore + MakeCatalogue(*device)->GetParams("Текущие значения").size());
        EXPECT_TRUE(Window.GetConfigChanged());
    }
}

TEST_F(CatalogueBuilders, AnOPCDeviceWithoutAServerOrBoundToAGoneOneIsToldSoAndGetsNothing) {
    struct TCase {
        TDeviceType Type;
        std::string ServerID;
        const char* Message;
    };
    // An empty ID means no server was chosen, while the other ID is well formed but matches no
    // server in this configuration. The two get different messages.
    for (const TCase& c :
         {TCase{dtOPCUAServer, "", CatalogueBuildersTexts::NoServer},
          TCase{dtOPCDAServer, "", CatalogueBuildersTexts::NoServer},
          TCase{dtOPCUAServer, "{00000000-0000-0000-0000-000000000001}", CatalogueBuildersTexts::BadServer},
          TCase{dtOPCDAServer, "{00000000-0000-0000-0000-000000000001}",
                CatalogueBuildersTexts::BadServer}}) {
        // Both commands have to refuse, each before it opens a dialog.
        for (bool all : {true, false}) {
            SCOPED_TRACE(c.Message);
            Run.Config.Clear();
            Messages.Errors.clear();
            Window.Dialogs.clear();
            auto* device = Device<TOPCClientDevice>(c.Type, "O");
            device->SetOPCServerID(c.ServerID);
            Window.Build();
            Window.Click(device);
            all ? Window.Builders.AddDeviceAllGroups() : Window.Builders.AddDeviceConfigGroup();
            EXPECT_EQ(Messages.Errors, std::vector<std::string>{c.Message});
            EXPECT_TRUE(Window.Dialogs.empty());
            EXPECT_TRUE(GroupNames(*device).empty());
        }
    }
}

// "Plant" > "Boiler1" with T, the read-only P, a variable browsed as "a.b" and T again.
std::unique_ptr<TOPCItemsGroup> PlantBranch() {
    auto plant = std::make_unique<TOPCItemsGroup>("Plant", ".", nullptr);
    // AddGroup takes over the new branch and returns a plain pointer to it, which stays valid as
    // long as the parent lives.
    TOPCItemsGroup* boiler = plant->AddGroup(std::make_unique<TOPCItemsGroup>("Boiler1", ".", plant.get()));
    auto ua = [](const char* browse, const char* ident, TTagAccessType access, std::uint32_t idType) {
        TUaNodeFields node;
        node.Index = 2;
        node.IdType = idType;
        // A numeric node gets the number 1001 whatever ident says, so the caller has to pass
        // "1001" as the text to match. A string node carries ident itself.
        node.Ident = idType == UaIdNumeric ? TVariant(std::uint32_t{1001}) : TVariant(std::string(ident));
        return std::make_unique<TOPCUAItem>(browse, ident, std::string("d ") + browse, varDouble, access,
                                            node);
    };
    boiler->AddItem(ua("T", "Plant.Boiler1.T", TTagAccessType::atFull, UaIdString));
    boiler->AddItem(ua("P", "Plant.Boiler1.P", TTagAccessType::atRead, UaIdString));
    // The dot is the separator of full names, so a tag cannot keep it in its name, but the
    // server's identifier must keep it or the node would no longer be found.
    boiler->AddItem(ua("a.b", "Plant.Boiler1.a.b", TTagAccessType::atFull, UaIdString));
    // A second T in the same branch with another identifier: its tag needs a name of its own, and
    // this one must not replace the first.
    boiler->AddItem(ua("T", "1001", TTagAccessType::atFull, UaIdNumeric));
    return plant;
}

TEST_F(CatalogueBuilders, ABrowsedUABranchBecomesGroupsWithTagsNamedSafelyAndTheIdentifiersKept) {
    auto* device = Device<TOPCUAClientDevice>(dtOPCUAServer, "UA");
    TGroup* rates = AddGroup(*device, "R");
    // The cast relies on an OPC client device creating its groups as TOPCClientGroup. The value
    // differs from the tag default only if that default is not 250, so it shows the rate was
    // passed down through two new levels.
    static_cast<TOPCClientGroup*>(rates)->FUpdateRate = 250;
    Window.Build();
    Window.Click(rates);
    const std::unique_ptr<TOPCItemsGroup> plant = PlantBranch();
    // The node and the group must stand for the same place: the new tree nodes go under the one
    // and the new groups under the other.
    Window.Builders.AddOPCBranch(*device, Window.Node, rates, *plant);

    EXPECT_EQ(GroupNames(*device), (std::vector<std::string>{"R", "R.Plant", "R.Plant.Boiler1"}));
    TGroup* boiler = device->GetGroups().FindGroup("R.Plant.Boiler1");
    ASSERT_NE(boiler, nullptr);
    ASSERT_NE(Window.State.Find(boiler), nullptr);
    EXPECT_EQ(Window.State.Find(boiler)->Parent, Window.State.Find(device->GetGroups().FindGroup("R.Plant")));
    struct TExpected {
        const char* Name;
        const char* Ident;
        TUAIdentType Kind;
        TTagAccessType Access;
    };
    // In the order of the browsed items. The last one comes from the numeric node, whose number
    // 1001 is kept in the tag as text with the kind set to number.
    const std::vector<TExpected> expected = {
        {"T", "Plant.Boiler1.T", uaitString, TTagAccessType::atFull},
        {"P", "Plant.Boiler1.P", uaitString, TTagAccessType::atRead},
        {"a_b", "Plant.Boiler1.a.b", uaitString, TTagAccessType::atFull},
        {"Копия T", "1001", uaitNumber, TTagAccessType::atFull},
    };
    const std::vector<TTag*> tags = TagsOf(*device, boiler);
    ASSERT_EQ(tags.size(), expected.size());
    for (std::size_t i = 0; i < tags.size(); ++i) {
        SCOPED_TRACE(expected[i].Name);
        // A cast to a reference throws if the tag is of another class, so the test fails instead
        // of reading a null pointer.
        auto& tag = dynamic_cast<TOPCUAClientTag&>(*tags[i]);
        EXPECT_EQ(tag.GetName(), expected[i].Name);
        EXPECT_EQ(tag.GetFullName(), std::string("UA.R.Plant.Boiler1.") + expected[i].Name);
        EXPECT_EQ(tag.FIdent, expected[i].Ident);
        EXPECT_EQ(tag.FIdentType, expected[i].Kind);
        EXPECT_EQ(tag.FNameSpace, 2);
        EXPECT_EQ(tag.GetAccessType(), expected[i].Access);
        // The group took the selected group's rate, and the tag samples at it.
        EXPECT_EQ(tag.FSamplingInterval, 250u);
        // The lookup must give this very tag, which shows that the name is unique and that the
        // full name is registered as it is written.
        EXPECT_EQ(device->GetTags().FindTagByFullName(tag.GetFullName()), &tag);
    }
}

TEST_F(CatalogueBuilders, ABrowsedDABranchGivesTagsWithTheServersItemIDs) {
    auto* device = Device<TOPCDAClientDevice>(dtOPCDAServer, "DA");
    Window.Build();
    Window.Click(device);
    TOPCItemsGroup area("Area1", ".", nullptr);
    area.AddItem(std::make_unique<TOPCItem>("Level", "Area1.Level", "", varSingle, TTagAccessType::atRead));
    area.AddItem(std::make_unique<TOPCItem>("x.y", "Area1.x.y", "", varInteger, TTagAccessType::atFull));
    // A null group puts the branch at the device's top, and Window.Node is then the device's own
    // node.
    Window.Builders.AddOPCBranch(*device, Window.Node, nullptr, area);
    TGroup* group = device->GetGroups().FindGroup("Area1");
    ASSERT_NE(group, nullptr);
    const std::vector<TTag*> tags = TagsOf(*device, group);
    ASSERT_EQ(tags.size(), 2u);
    EXPECT_EQ(tags[0]->GetName(), "Level");
    EXPECT_EQ(dynamic_cast<TOPCDAClientTag&>(*tags[0]).GetItemID(), "Area1.Level");
    EXPECT_EQ(tags[0]->GetVarType(), varSingle);
    EXPECT_EQ(tags[1]->GetName(), "x_y");
    EXPECT_EQ(dynamic_cast<TOPCDAClientTag&>(*tags[1]).GetItemID(), "Area1.x.y");
    EXPECT_EQ(tags[1]->GetFullName(), "DA.Area1.x_y");
}

// A model of two meters, each with groups "A" and "B" of two channels.
std::unique_ptr<TUpiUspd> UspdModel(const std::string& objectName) {
    // Both meters have groups and channels of the same names, so only the serial in the meter's
    // group name tells them apart.
    auto uspd = std::make_unique<TUpiUspd>();
    uspd->ObjectName = objectName;
    uspd->Serial = 77;
    for (std::uint16_t number : {1, 2}) {
        auto counter = std::make_unique<TUpiCounterUnit>();
        counter->Name = "Меркурий";
        counter->Number = number;
        counter->Serial = 1000u + number;
        TUpiCounterUnit* meter = uspd->AddCounter(std::move(counter));
        for (const char* name : {"A", "B"}) {
            auto group = std::make_unique<TUpiGroup>(meter);
            group->Name = name;
            TUpiGroup* made = meter->AddGroup(std::move(group));
            for (std::uint16_t channel : {1, 2}) {
                auto c = std::make_unique<TUpiChannel>(made);
                c->Name = std::string(name) + std::to_string(channel);
                // Numbers differ across meters but repeat across groups: channel 2 of meter 1 is
                // 12 and of meter 2 is 22, in "A" as well as in "B".
                c->Number = static_cast<std::uint16_t>(number * 10 + channel);
                c->DeviceNumber = number;
                made->AddChannel(std::move(c));
            }
        }
    }
    return uspd;
}

TEST_F(CatalogueBuilders, AUSPDsWholeConfigurationAsksNothingAndTakesEveryCounterGroupAndChannel) {
    for (const std::string object : {"Подстанция", ""}) {
        SCOPED_TRACE(object);
        Run.Config.Clear();
        Window.Dialogs.clear();
        auto* device = Device<TUPIDevice>(dtSEM3, "U");
        device->SetUspd(UspdModel(object));
        Window.Build();
        Window.Click(device);
        Window.Builders.AddDeviceAllGroups();
        EXPECT_TRUE(Window.Dialogs.empty());
        // The object's name goes in brackets after the title, and an empty one leaves out the
        // brackets too.
        const std::string top = object.empty() ? "Сумматор СЭМ-3" : "Сумматор СЭМ-3 (" + object + ")";
        // Each group comes before its subgroups, and one meter is finished before the next begins.
        EXPECT_EQ(GroupNames(*device),
                  (std::vector<std::string>{top, top + ".Меркурий (1001)", top + ".Меркурий (1001).A",
                                            top + ".Меркурий (1001).B", top + ".Меркурий (1002)",
                                            top + ".Меркурий (1002).A", top + ".Меркурий (1002).B"}));
        const std::vector<TTag*> tags =
            TagsOf(*device, device->GetGroups().FindGroup(top + ".Меркурий (1002).B"));
        ASSERT_EQ(tags.size(), 2u);
        EXPECT_EQ(tags[0]->GetName(), "B1");
        // The second channel of the second meter: 2 * 10 + 2.
        EXPECT_EQ(dynamic_cast<TUPITag&>(*tags[1]).FChannelNumber, 22);
        EXPECT_EQ(tags[1]->GetFullName(), "U." + top + ".Меркурий (1002).B.B2");
        EXPECT_TRUE(Window.GetConfigChanged());
    }
}

TEST_F(CatalogueBuilders, AUSPDsOneGroupTakesOnlyWhatIsTickedUnderTheLevelsThatAre) {
    auto* device = Device<TUPIDevice>(dtSEM3, "U");
    device->SetUspd(UspdModel("О"));
    Window.Build();
    Window.Click(device);
    // The second meter ticked with its group "A" and one channel of "B"; the USPD itself not.
    Window.ReadCounters = [](TUPIDevice& shown) {
        // Meters are looked up by their number, so 2 is the one with serial 1002, and groups by
        // their name.
        TUpiCounterUnit& meter = *shown.GetUspd()->Counters.at(2);
        meter.Selected = true;
        meter.Groups.at("A")->Selected = true;
        for (auto& channel : meter.Groups.at("A")->Channels) channel->Selected = true;
        // Ticks channel B2 but not its group "B", so the tag has to go to the nearest ticked level
        // above, which is the meter.
        meter.Groups.at("B")->Channels.back()->Selected = true;
        return true;
    };
    Window.Builders.AddDeviceConfigGroup();
    EXPECT_EQ(Window.Dialogs, std::vector<std::string>{"counters"});
    // The USPD is not ticked, so no group is made for it and the meter's group stands at the top
    // of the device. "B" is missing although one of its channels was taken.
    EXPECT_EQ(GroupNames(*device), (std::vector<std::string>{"Меркурий (1002)", "Меркурий (1002).A"}));
    EXPECT_EQ(TagsOf(*device, device->GetGroups().FindGroup("Меркурий (1002).A")).size(), 2u);
    const std::vector<TTag*> loose = TagsOf(*device, device->GetGroups().FindGroup("Меркурий (1002)"));
    ASSERT_EQ(loose.size(), 1u);
    EXPECT_EQ(loose[0]->GetName(), "B2");

    // Cancelled: nothing more.
    Window.ReadCounters = [](TUPIDevice&) { return false; };
    Window.Builders.AddDeviceConfigGroup();
    EXPECT_EQ(GroupNames(*device).size(), 2u);
}

TEST_F(CatalogueBuilders, AUSPDWithoutAConfigurationShowsTheDialogEvenForTheWholeOne) {
    auto* device = Device<TUPIDevice>(dtSEM3, "U");
    Window.Build();
    Window.Click(device);
    // No model was set, so there is nothing to take without asking. ReadCounters is not set
    // either, which cancels the dialog, and nothing is built.
    Window.Builders.AddDeviceAllGroups();
    EXPECT_EQ(Window.Dialogs, std::vector<std::string>{"counters"});
    EXPECT_TRUE(GroupNames(*device).empty());
}

}  // namespace

TEST_F(CatalogueBuilders, AnAbakBaseBecomesGroupsWithTheirNodesUnderTheSelectedGroup) {
    auto* abak = Device<TAbakDevice>(dtAbak, "A1");
    ASSERT_NE(abak->GetXParams(), nullptr);
    TGroup* g = AddGroup(*abak, "G");
    // Counted after "G" was added, so that only the groups made by the command are looked at
    // below.
    const std::size_t before = abak->GetGroups().GetCount();
    Window.Build();
    Window.Click(g);
    Window.Builders.AddDeviceAllGroups();
    TXParams& base = *abak->GetXParams();
    // The expected captions are read from the device's own base, so the test does not depend on
    // what the base contains beyond a first group with a subgroup.
    TMGroup& first = *base.GetGroups().GetItem(0);
    const std::vector<std::string> made = NewGroupNames(*abak, before);
    // The next two checks index made[0] and made[1], so the test must stop here if there are
    // fewer.
    ASSERT_GE(made.size(), 2u);
    EXPECT_EQ(made[0], "G." + first.GetCaption());
    EXPECT_EQ(made[1], "G." + first.GetCaption() + "." + first.GetSubGroups().GetItem(0)->GetCaption());
    // Every made group has its node under its parent's node.
    for (std::size_t i = before; i < abak->GetGroups().GetCount(); ++i) {
        TGroup* group = abak->GetGroups().GetItem(static_cast<long>(i));
        TTreeNode* node = Window.State.Find(group);
        ASSERT_NE(node, nullptr) << group->GetFullName();
        EXPECT_EQ(node->Parent, Window.State.Find(group->GetParent())) << group->GetFullName();
    }
    EXPECT_TRUE(Window.GetConfigChanged());

    // Picked in the group dialog: nothing on Cancel, a subgroup under the selected group otherwise.
    const std::size_t whole = abak->GetGroups().GetCount();
    // AbakPicked is still empty, which counts as Cancel.
    Window.Builders.AddDeviceConfigGroup();
    EXPECT_EQ(abak->GetGroups().GetCount(), whole);
    // Only the subgroup is filled in, with null in the other field. It must then land directly
    // under "G", without a group for the one it belongs to in the base.
    Window.AbakPicked = {{nullptr, first.GetSubGroups().GetItem(0)}};
    Window.Builders.AddDeviceConfigGroup();
    EXPECT_EQ(NewGroupNames(*abak, whole),
              std::vector<std::string>{"G." + first.GetSubGroups().GetItem(0)->GetCaption()});
    // Two entries for the two one-group commands, which also shows that the whole-configuration
    // command above asked nothing.
    EXPECT_EQ(Window.Dialogs, (std::vector<std::string>{"abak groups", "abak groups"}));
}

}  // namespace orvik
