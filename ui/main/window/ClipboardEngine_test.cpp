// The clipboard's logic without a display: a window of the test's own over the tree state, on small
// configurations made in code: the names of pasted devices and groups, pastes into a group's own
// subtree, the duplicates' addresses, the kinds a paste accepts, a cut between two Modbus devices
// that then poll a libmodbus slave, the moves, where Paste is offered and the refusal of nameless
// objects.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

#include "core/AppStateUnit.h"
#include "core/Blocks.h"
#include "core/Config.h"
#include "core/DevicesListUnit.h"
#include "core/DevicesUnit.h"
#include "core/GroupUnit.h"
#include "core/TagsListUnit.h"
#include "core/TagsUnit.h"
#include "drivers/electric/ElectricCounter.h"
#include "drivers/enron/EnronDevice.h"
#include "drivers/heat/AbakDevice.h"
#include "drivers/modbus/ModbusDevice.h"
#include "drivers/modbus/ModbusRegister.h"
#include "foundation/OPCQuality.h"
#include "tests/support/InProcessRun.h"
#include "tests/support/ModbusServer.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitUntil.h"
#include "ui/main/testing/MainFormFakes.h"
#include "ui/main/window/ClipboardEngine.h"
#include "ui/main/window/EditCommands.h"
#include "ui/main/window/MainFormBase.h"
#include "ui/main/window/SystemTreeState.h"

namespace orvik {

namespace {
using namespace std::chrono_literals;

// The window as the clipboard sees it: the tree state, the selected node, the list's rows, the
// expanded nodes and the system clipboard.
class TClipboardEngineTestWindow : public TMainFormBase, public IClipboardHost {
public:
    // The window passes itself to the engine twice, as the form with the selection and clipboard
    // fields and as the host. Engine is declared before State, Node and Rows, so its constructor
    // runs while they do not exist yet: it may keep the two references but must not call through
    // the host.
    TClipboardEngineTestWindow(IMainView& view, IOpcHooks& opc, IMessages& messages)
        : TMainFormBase(view, opc, messages), Engine(*this, *this) {
        // The base gets the address of a member of this same object, so the window has to stay
        // where it was constructed.
        SetClipboard(&Engine);
    }

    // The whole tree anew, the root selected.
    void Build() { ShowSettings(); }
    // Selects the tree node of a model object, found by its address. The assertion ends only this
    // helper, not the calling test: when the object has no node, the test runs on with the earlier
    // selection. The root is selected through SelectNode instead, as the tests have no object for
    // it.
    void Click(const void* object) {
        TTreeNode* node = State.Find(object);
        ASSERT_NE(node, nullptr);
        SelectNode(node, true);
    }
    // Selects rows of the list and moves the focus from the tree to it; the last row given becomes
    // the current one, so {5, 6, 7, 8, 9} leaves row 9 current. Rows index FTagsList, and
    // selecting a node clears them, so a test clicks the tag group first and its rows after. The
    // move items are worked out again because they depend on the current row.
    void ClickRows(const std::vector<int>& rows) {
        Rows = rows;
        Current = rows.empty() ? -1 : rows.back();
        FTreeSelected = false;
        FRegsViewSelected = true;
        Engine.SetTagMoveControls();
    }
    std::vector<TTag*>& Shown() { return FTagsList; }

    TSystemTreeState& Tree() override { return State; }
    TTreeNode* SelectedNode() const override { return Node; }
    bool IsExpanded(const TTreeNode* node) const override { return Expanded.count(node) > 0; }
    void Expand(const TTreeNode* node) override { Expanded.insert(node); }
    // The selection fields are derived from the node alone, and the list is filled again whatever
    // the refresh argument says. The fields must be set before SetViewRegsView runs, since it
    // reads FDevice and FGroup to choose the tags.
    void SelectNode(TTreeNode* node, bool) override {
        Node = node;
        const TSelectionState selection = DeriveSelection(node, TSelectionContext{});
        FDevice = selection.Device;
        FDeviceGroup = selection.DeviceGroup;
        FGroup = selection.Group;
        FTreeSelected = true;
        FRegsViewSelected = false;
        SetViewRegsView();
    }
    int CurrentTagRow() const override { return Current; }
    // Changes the rows without asking for the move items again; the caller has to do that when
    // they matter.
    void SelectTagRow(int row) override {
        Rows = {row};
        Current = row;
    }
    void ShowTagMoveItems(bool up, bool down) override {
        UpShown = up;
        DownShown = down;
    }
    void SetClipboardText(const std::string& text) override { Clip = text; }

    TClipboardEngine Engine;
    TSystemTreeState State;
    // The selected node belongs to State, so the pointer holds only until the tree is built again;
    // ShowSettings selects the new root for that reason.
    TTreeNode* Node = nullptr;
    std::set<const TTreeNode*> Expanded;
    std::vector<int> Rows;
    int Current = -1;
    // Both start as shown, so a test that finds them hidden knows the engine really reported it.
    bool UpShown = true, DownShown = true;
    std::string Clip;

protected:
    // Builds the nodes from the configuration as it is now. The root is selected at once, which
    // also drops the device, group and rows chosen in the previous tree.
    void ShowSettings() override {
        State.Build(*Configuration());
        SelectNode(State.Root(), true);
    }
    // Lists the tags that the selected device gives for the selected tag group; without a device
    // the list stays empty. The rows and the current row are reset because they were positions in
    // the old list.
    void SetViewRegsView() override {
        FTagsList.clear();
        if (FDevice) FDevice->GetTagsByGroup(FGroup, FTagsList);
        Rows.clear();
        Current = -1;
    }
    // Gives the tags in the order the rows were clicked. The checked access throws for a row
    // beyond the list, so a wrong row in a test fails at once instead of reading past the end.
    std::vector<TTag*> SelectedTags() const override {
        std::vector<TTag*> tags;
        for (int row : Rows) tags.push_back(FTagsList.at(static_cast<std::size_t>(row)));
        return tags;
    }
    // The check for an empty list keeps the row from becoming -1, which SelectedTags would then
    // try to look up.
    void SelectLastTagRow() override {
        if (!FTagsList.empty()) SelectTagRow(static_cast<int>(FTagsList.size()) - 1);
    }
};

class ClipboardEngine : public ::testing::Test {
protected:
    // Both fakes write into one list of events, so their order relative to each other is kept. The
    // changed mark is cleared so that a test sees only the changes it makes itself.
    void SetUp() override {
        View.Events = Opc.Events = &Events;
        Window.SetConfigChanged(false);
    }
    TConfiguration& Config() { return Run.Config; }

    // Makes a device group below parent, or at the top when there is none. The raw pointer is
    // taken before the move, since the list owns the group afterwards; it is good until the
    // configuration is cleared or loaded again.
    TDeviceGroup* Folder(const std::string& name, TDeviceGroup* parent = nullptr) {
        auto made = std::make_unique<TDeviceGroup>();
        made->SetName(name);
        made->SetParent(parent);
        TDeviceGroup* group = made.get();
        Config().GetGroupsList().Add(std::move(made));
        return group;
    }
    // A device of the kind with the tag group "G".
    template <class TKind = TModbusDevice>
    TKind* Device(TDeviceType type, const std::string& name, TDeviceGroup* owner = nullptr) {
        // The device is made by its type and then cast to the class the test wants. The cast has
        // to come before the move into the configuration, which leaves the pointer empty. If the
        // type and the class do not match, the device is still added but null is returned, so
        // tests that name a class check the result.
        std::unique_ptr<TDevice> made = CreateDevice(type);
        made->SetName(name);
        made->SetOwner(owner);
        AddGroup(*made, "G");
        auto* device = dynamic_cast<TKind*>(made.get());
        Config().GetDevices().Add(std::move(made));
        return device;
    }
    TModbusDevice* Modbus(const std::string& name, TDeviceGroup* owner = nullptr) {
        return Device(dtModbus, name, owner);
    }
    // Adds a tag group at the end of the device's groups; the device owns it. The order of these
    // calls is the order the tests later compare, for instance "G" before "A" for a device that
    // came from the helper above.
    static TGroup* AddGroup(TDevice& device, const std::string& name, TGroup* parent = nullptr) {
        auto group = std::make_unique<TGroup>(true);
        group->SetName(name);
        group->SetParent(parent);
        TGroup* made = group.get();
        device.GetGroups().Add(std::move(group));
        return made;
    }
    // Looks the group up by its full name inside the device: "A.B" is the group B below A. A group
    // that was renamed is no longer found under its old name.
    static TGroup* Group(TDevice& device, const std::string& fullName) {
        return device.GetGroups().FindGroup(fullName);
    }
    // Adds a tag of the class the device itself makes, so an Enron device gets its own point class
    // here. That class must derive from TModbusRegister and the group must already exist, as
    // neither is checked. The read and write addresses start out equal; a test that needs them
    // apart changes them afterwards.
    static TModbusRegister* Register(TDevice& device, const std::string& group, const std::string& name,
                                     std::uint16_t address, TVarType type = varWord) {
        std::unique_ptr<TTag> made = device.CreateTag();
        auto* tag = dynamic_cast<TModbusRegister*>(made.get());
        tag->SetName(name);
        tag->SetVarType(type);
        tag->FAddr = address;
        tag->FWriteAddr = address;
        tag->SetGroup(Group(device, group));
        // The device takes over the tag from here, which is why the pointer is released. The full
        // names are refreshed next, because the tests compare names such as "M.G.T0".
        device.AddTag(made.release());
        device.UpdateTagsNames();
        return tag;
    }
    // Finds a device by its full name with the folders in front, such as "F.Meter6". A negative
    // position means it is not there and gives null, which the tests check before using the
    // result.
    TDevice* Named(const std::string& fullName) {
        const long at = Config().GetDevices().FindDeviceByFullName(fullName);
        return at < 0 ? nullptr : Config().GetDevices().GetDevice(static_cast<std::size_t>(at));
    }
    // Hidden devices are left out, so the expected lists need name only what a test made. The
    // order is that of the configuration's device list, which lets a test see moves and the place
    // where copies are added.
    std::vector<std::string> DeviceNames() {
        std::vector<std::string> names;
        for (TDevice* device : Config().GetDevices())
            if (!device->GetHidden()) names.push_back(device->GetFullName());
        return names;
    }
    // Full names in the order of the group list, so a comparison proves the order of copying as
    // well as the set of groups.
    std::vector<std::string> GroupNames() {
        std::vector<std::string> names;
        for (std::size_t i = 0; i < Config().GetGroupsList().GetCount(); ++i)
            names.push_back(Config().GetGroupsList().GetItem(static_cast<long>(i))->GetFullName());
        return names;
    }
    static std::vector<std::string> TagNames(TDevice& device) {
        std::vector<std::string> names;
        for (std::size_t i = 0; i < device.GetTags().GetCount(); ++i)
            names.push_back(device.GetTags().GetItem(static_cast<long>(i))->GetFullName());
        return names;
    }
    static std::vector<std::string> GroupNames(TDevice& device) {
        std::vector<std::string> names;
        for (std::size_t i = 0; i < device.GetGroups().GetCount(); ++i)
            names.push_back(device.GetGroups().GetItem(static_cast<long>(i))->GetFullName());
        return names;
    }
    // Every read block of the device names only tags the device holds.
    static void BlocksNameOwnTags(TDevice& device) {
        // Looks for each tag of a block in the device's own tag list by its address; a tag that
        // has left the device gives a negative index. A device with no blocks passes as well, so a
        // test that must see blocks has to check for them separately.
        for (TBlock* block : device.GetReadBlocks())
            for (std::size_t i = 0; i < block->GetTags().GetCount(); ++i)
                EXPECT_GE(device.GetTags().IndexOfObject(block->GetTags().GetItem(static_cast<long>(i))), 0)
                    << device.GetName();
    }

    std::vector<std::string> Events;
    test::TInProcessRun Run;
    test::TFakeView View;
    test::TFakeOpc Opc;
    test::TFakeMessages Messages;
    // Declared after the run, the fakes and the events, because it is constructed with references
    // to the fakes. It is therefore destroyed first, while they still exist.
    TClipboardEngineTestWindow Window{View, Opc, Messages};
    TClipboardEngine& Engine = Window.Engine;
};
}  // namespace

// The name is chosen among the devices of the target folder. A copy must be a new object next to
// the source, while a cut must leave the same object under a new name; both have to carry the new
// name into the tags and the tree.
TEST_F(ClipboardEngine, APastedDeviceCountsOnFromItsDigitsOrGetsCopyInFrontAndACutOneMovesItself) {
    struct Case {
        const char* name;
        std::vector<const char*> others;  // besides the source, in its folder
        bool copy;
        const char* expected;
    };
    // A name ending in digits counts on to the first free number: with Meter6 and Meter8 taken,
    // Meter5 becomes Meter7, and Meter8 is never reached. A name without digits gets "Копия " in
    // front, once more for each name already taken.
    for (const Case& c : std::vector<Case>{{"Meter5", {}, true, "Meter6"},
                                           {"Meter5", {"Meter6", "Meter8"}, true, "Meter7"},
                                           {"Pump", {}, true, "Копия Pump"},
                                           {"Pump", {"Копия Pump"}, true, "Копия Копия Pump"},
                                           // The source still holds its name while the new one is chosen.
                                           {"Meter5", {}, false, "Meter6"}}) {
        SCOPED_TRACE(std::string(c.name) + (c.copy ? " copied" : " cut"));
        // Frees the objects of the previous round, so every pointer used below has to be made
        // anew.
        Config().Clear();
        TDeviceGroup* f = Folder("F");
        TModbusDevice* source = Modbus(c.name, f);
        Register(*source, "G", "T", 0);
        for (const char* other : c.others) Modbus(other, f);
        // Counted after the other devices are in place, so the only growth allowed later is the
        // one device a copy adds.
        const std::size_t before = DeviceNames().size();
        Window.Build();
        Window.SetConfigChanged(false);
        Window.Click(source);
        c.copy ? Engine.Copy() : Engine.Cut();
        Window.Click(f);
        Engine.Paste();

        TDevice* pasted = Named(std::string("F.") + c.expected);
        ASSERT_NE(pasted, nullptr);
        EXPECT_EQ(DeviceNames().size(), before + (c.copy ? 1 : 0));
        // The address tells a move from a copy: after a cut the pasted device is the very object
        // that was taken.
        EXPECT_EQ(pasted == source, !c.copy);
        // The tag's full name contains the device's, so it has to follow the rename: Meter5 pasted
        // as Meter6 gives "F.Meter6.G.T".
        EXPECT_EQ(TagNames(*pasted), std::vector<std::string>{std::string("F.") + c.expected + ".G.T"});
        const TTreeNode* node = Window.State.Find(pasted);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->Parent, Window.State.Find(f));
        // Searching backwards from position 0 can match only at the start, so this checks a
        // prefix. The node's text may go on after the name.
        EXPECT_EQ(node->Text.rfind(c.expected, 0), 0u) << node->Text;
        // A moved object cannot be pasted again, so a cut empties the clipboard; a copy stays
        // there for the next paste.
        EXPECT_EQ(Engine.Objects().empty(), !c.copy);
        EXPECT_TRUE(Window.GetConfigChanged());
    }
}

// The group already sits where it would go, so nothing is renamed or reordered. The paste still
// uses up the cut: the clipboard ends empty, with no error and no changed mark.
TEST_F(ClipboardEngine, ACutDeviceGroupPastedIntoItsOwnParentChangesNothing) {
    TDeviceGroup* f = Folder("F");
    TDeviceGroup* g = Folder("G", f);
    Modbus("D1", f);
    Modbus("D2", g);
    // The null is cast to the group type because both pairs must have one type to stand in the
    // same braced list; a bare nullptr would give the first pair another type.
    for (const auto& [cut, parent] : {std::pair{f, static_cast<TDeviceGroup*>(nullptr)}, std::pair{g, f}}) {
        SCOPED_TRACE(cut->GetFullName());
        Window.Build();
        Window.SetConfigChanged(false);
        Window.Click(cut);
        Engine.Cut();
        parent ? Window.Click(parent) : Window.SelectNode(Window.State.Root(), true);
        Engine.Paste();
        EXPECT_EQ(GroupNames(), (std::vector<std::string>{"F", "F.G"}));
        EXPECT_EQ(DeviceNames(), (std::vector<std::string>{"F.D1", "F.G.D2"}));
        EXPECT_TRUE(Engine.Objects().empty());
        EXPECT_FALSE(Window.GetConfigChanged());
        EXPECT_TRUE(Messages.Errors.empty());
    }
}

// Moving a group into its own subtree would cut it off from the tree, so a cut is refused both
// onto the group itself and into its child. A copy is refused only below the group; into the group
// itself it is allowed.
TEST_F(ClipboardEngine, AGroupPastedBelowItselfIsRefusedUnlessItIsACopyIntoItself) {
    TDeviceGroup* f = Folder("F");
    TDeviceGroup* g = Folder("G", f);
    TModbusDevice* d1 = Modbus("D1", f);
    Register(*d1, "G", "T0", 0);
    Modbus("D2", g);
    const std::vector<std::string> groups{"F", "F.G"}, devices{"F.D1", "F.G.D2"};
    struct Case {
        bool copy;
        TDeviceGroup* target;
    };
    // A copy into its child, a cut onto itself, a cut into its child.
    for (const Case& c : {Case{true, g}, Case{false, f}, Case{false, g}}) {
        SCOPED_TRACE(std::string(c.copy ? "copy into " : "cut into ") + c.target->GetFullName());
        // The configuration is not made again for each case, because a refused paste must leave it
        // as it was; a case that changed something would also show in the next one. The messages
        // do pile up and are cleared by hand.
        Messages.Errors.clear();
        Window.Build();
        Window.SetConfigChanged(false);
        Window.Click(f);
        c.copy ? Engine.Copy() : Engine.Cut();
        Window.Click(c.target);
        Engine.Paste();
        EXPECT_EQ(Messages.Errors,
                  std::vector<std::string>{"Копирование во вложенную группу не допускается"});
        EXPECT_EQ(GroupNames(), groups);
        EXPECT_EQ(DeviceNames(), devices);
        EXPECT_FALSE(Window.GetConfigChanged());
    }

    // A copy into itself: its own child copy with copies of its devices and subgroups.
    Messages.Errors.clear();
    Window.Build();
    Window.Click(f);
    Engine.Copy();
    Window.Click(f);
    Engine.Paste();
    EXPECT_TRUE(Messages.Errors.empty());
    // The copy keeps the name "F" because no child of F has it yet. Its subgroups are those that F
    // had before the paste: if the new child were counted among them, the list would go on with
    // "F.F.F".
    EXPECT_EQ(GroupNames(), (std::vector<std::string>{"F", "F.G", "F.F", "F.F.G"}));
    EXPECT_EQ(DeviceNames(), (std::vector<std::string>{"F.D1", "F.G.D2", "F.F.D1", "F.F.G.D2"}));
    EXPECT_EQ(TagNames(*Named("F.F.D1")), std::vector<std::string>{"F.F.D1.G.T0"});
    // The copied device has the source's name in another folder, so only the address shows that it
    // is a separate object.
    EXPECT_NE(Named("F.F.D1"), d1);
    // The tree is built again with the copy selected.
    const TTreeNode* copy = Window.SelectedNode();
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->Text, "F");
    EXPECT_EQ(copy->Parent, Window.State.Find(f));
    // The two children are the copied subgroup G and the copied device D1, the subgroup first. G
    // in turn has the copy of D2 as its single child.
    ASSERT_EQ(copy->Children.size(), 2u);
    EXPECT_EQ(copy->Children[0]->Text, "G");
    EXPECT_EQ(copy->Children[0]->Children.size(), 1u);
    EXPECT_TRUE(Window.GetConfigChanged());
    // A copy can be pasted again.
    EXPECT_FALSE(Engine.Objects().empty());
}

// Tag groups follow a softer rule than device groups: a cut into the own subgroup is refused, but
// a copy there is allowed.
TEST_F(ClipboardEngine, ACutTagGroupPastedIntoItsOwnSubgroupIsRefused) {
    TModbusDevice* m = Modbus("M");
    TGroup* a = AddGroup(*m, "A");
    TGroup* b = AddGroup(*m, "B", a);
    Register(*m, "A", "T0", 0);
    Register(*m, "A.B", "T1", 1);
    Window.Build();
    Window.Click(a);
    Engine.Cut();
    Window.Click(b);
    Engine.Paste();
    EXPECT_EQ(Messages.Errors, std::vector<std::string>{"Копирование во вложенную группу не допускается"});
    EXPECT_EQ(GroupNames(*m), (std::vector<std::string>{"G", "A", "A.B"}));
    EXPECT_EQ(TagNames(*m), (std::vector<std::string>{"M.A.T0", "M.A.B.T1"}));
    EXPECT_FALSE(Window.GetConfigChanged());

    // A copy there is a copy of what was collected before it was made.
    Messages.Errors.clear();
    // A is copied into its own subgroup B. The copy gets A and B with one tag each and stops
    // there: "A.B.A.B" has no further A, although by then the real B holds one.
    Window.Click(a);
    Engine.Copy();
    Window.Click(b);
    Engine.Paste();
    EXPECT_TRUE(Messages.Errors.empty());
    EXPECT_EQ(GroupNames(*m), (std::vector<std::string>{"G", "A", "A.B", "A.B.A", "A.B.A.B"}));
    EXPECT_EQ(TagNames(*m), (std::vector<std::string>{"M.A.T0", "M.A.B.T1", "M.A.B.A.T0", "M.A.B.A.B.T1"}));
}

// The expected values follow the register count of the type and, for a Bool in a holding or input
// register, the bit. The read and write addresses advance separately, each from its own start.
TEST_F(ClipboardEngine, DuplicatesAdvanceTheirReadAndWriteAddresses) {
    struct Case {
        const char* name;
        TVarType type;
        TModbusSpaceType space;
        std::uint16_t addr, bit, writeAddr, writeBit;
        std::uint16_t expAddr, expBit, expWriteAddr, expWriteBit;
    };
    using S = TModbusSpaceType;
    // A float fills two registers, so 100 becomes 102. Bit 7.3 becomes 7.4, while 7.15 runs over
    // into 8.0. In the input case the read address stays in register 7 and the write address goes
    // from 9.15 to 10.0. A coil has no bits to step through, so its address moves from 5 to 6.
    for (const Case& c : std::vector<Case>{
             {"float at 100", varSingle, S::msRHR, 100, 0, 100, 0, 102, 0, 102, 0},
             {"bool at 7.15", varBoolean, S::msRHR, 7, 15, 7, 15, 8, 0, 8, 0},
             {"bool at 7.3", varBoolean, S::msRHR, 7, 3, 7, 3, 7, 4, 7, 4},
             {"input bool, read 7.3 write 9.15", varBoolean, S::msRIR, 7, 3, 9, 15, 7, 4, 10, 0},
             {"coil", varBoolean, S::msRC, 5, 0, 5, 0, 6, 0, 6, 0},
             {"word at 10", varWord, S::msRHR, 10, 0, 20, 0, 11, 0, 21, 0},
         }) {
        SCOPED_TRACE(c.name);
        Config().Clear();
        TModbusDevice* m = Modbus("M");
        TModbusRegister* tag = Register(*m, "G", "T", c.addr, c.type);
        tag->FSpaceType = c.space;
        tag->FBitAddr = static_cast<std::uint8_t>(c.bit);
        // The helper gave both addresses the same value; the write side is set again here so that
        // a case can start it elsewhere, as the word at 10 does with 20.
        tag->FWriteAddr = c.writeAddr;
        tag->FWriteBitAddr = static_cast<std::uint8_t>(c.writeBit);
        Window.Build();
        Window.Click(Group(*m, "G"));
        Window.ClickRows({0});
        ASSERT_TRUE(Engine.PasteDuplicates());
        ASSERT_EQ(m->GetTags().GetCount(), 2u);
        const auto* made = dynamic_cast<TModbusRegister*>(m->GetTags().GetItem(1));
        ASSERT_NE(made, nullptr);
        // The duplicate goes into the group of its source, where the name is taken, so it gets the
        // prefix.
        EXPECT_EQ(made->GetName(), "Копия T");
        EXPECT_EQ(made->FAddr, c.expAddr);
        EXPECT_EQ(made->FBitAddr, c.expBit);
        EXPECT_EQ(made->FWriteAddr, c.expWriteAddr);
        EXPECT_EQ(made->FWriteBitAddr, c.expWriteBit);
        // The advance must work on the duplicate and leave the source at its own address.
        EXPECT_EQ(tag->FAddr, c.addr);
    }

    // An Enron point takes the device's next point: a float of two registers is one point.
    Config().Clear();
    auto* omni = Device<TEnronDevice>(dtOmni, "O");
    ASSERT_NE(omni, nullptr);
    TModbusRegister* point = Register(*omni, "G", "P", 7001, varSingle);
    // Makes sure the device really made an Enron point. With a plain register the rule for the
    // register count would apply, and the address checked below would be that of another case.
    ASSERT_NE(dynamic_cast<TEnronTag*>(point), nullptr);
    Window.Build();
    Window.Click(Group(*omni, "G"));
    Window.ClickRows({0});
    ASSERT_TRUE(Engine.PasteDuplicates());
    const auto* made = dynamic_cast<TModbusRegister*>(omni->GetTags().GetItem(1));
    ASSERT_NE(made, nullptr);
    // The float at 7001 is followed by 7002; counted in registers, as for a Modbus float, it would
    // have been 7003.
    EXPECT_EQ(made->FAddr, 7002);
    EXPECT_EQ(made->FWriteAddr, 7002);
}

// A refused target is skipped silently here: no message, no changed mark and the same groups as
// before. The accepted one must receive the whole subtree, each group before its subgroups.
TEST_F(ClipboardEngine, ATagGroupGoesOnlyBetweenDevicesOfOneClassDepthFirstWithItsTags) {
    struct Case {
        TDeviceType target;
        bool pasted;
    };
    // An Omni point is a TModbusRegister as well, as the test above relies on, yet the paste is
    // not accepted: a shared base class of the tags is not enough.
    for (const Case& c : {Case{dtI7017, false}, Case{dtOmni, false}, Case{dtModbus, true}}) {
        SCOPED_TRACE(c.target);
        Config().Clear();
        TModbusDevice* m = Modbus("M");
        TGroup* a = AddGroup(*m, "A");
        AddGroup(*m, "B", a);
        AddGroup(*m, "C", a);
        Register(*m, "A", "T0", 0);
        Register(*m, "A.B", "T1", 1);
        Register(*m, "A.C", "T2", 2);
        // Made without the fixture's helper, which would add a group "G", so the groups found
        // afterwards are exactly those that were pasted.
        std::unique_ptr<TDevice> made = CreateDevice(c.target);
        ASSERT_NE(made, nullptr);
        made->SetName("X");
        TDevice* x = made.get();
        Config().GetDevices().Add(std::move(made));
        // Taken before the paste, so whatever groups the device starts with do not matter to the
        // comparison.
        const std::vector<std::string> groups = GroupNames(*x);
        Window.Build();
        Window.SetConfigChanged(false);
        Window.Click(a);
        Engine.Copy();
        Window.Click(x);
        Engine.Paste();
        EXPECT_TRUE(Messages.Errors.empty());
        EXPECT_EQ(Window.GetConfigChanged(), c.pasted);
        if (!c.pasted) {
            EXPECT_EQ(GroupNames(*x), groups);
            continue;
        }
        EXPECT_EQ(GroupNames(*x), (std::vector<std::string>{"A", "A.B", "A.C"}));
        EXPECT_EQ(TagNames(*x), (std::vector<std::string>{"X.A.T0", "X.A.B.T1", "X.A.C.T2"}));
        // Its read blocks cover the copies.
        EXPECT_GT(x->GetReadBlocks().GetCount(), 0u);
        // The check before this one makes sure there are blocks at all; without it this call would
        // pass on a device whose blocks were never made.
        BlocksNameOwnTags(*x);
        // Drawn under the device's node, which was expanded.
        const TTreeNode* node = Window.State.Find(x);
        ASSERT_EQ(node->Children.size(), 1u);
        EXPECT_EQ(node->Children[0]->Children.size(), 2u);
        EXPECT_TRUE(Window.IsExpanded(node));

        // Again into the same place: "Копия A".
        Engine.Paste();
        // Nothing was clicked since the first paste, so the selection it left behind must still
        // lead to the device's top level. Only the outer group is renamed: B and C are unique
        // below their new parent and keep their names, so the last group is "Копия A.C".
        EXPECT_EQ(GroupNames(*x).back(), "Копия A.C");
    }
}

// A paste between two meters filters tag by tag: what the target does not know is dropped and the
// rest goes in. A paste from the Abak device into a Modbus one changes the class of the tags
// instead.
TEST_F(ClipboardEngine, MeterTagsPasteOnlyWhatTheTargetsCatalogueKnowsAndAbakTagsBecomeRegisters) {
    auto* set = Device<TElectricCounter>(dtSet4TM03, "SET");
    auto* psch = Device<TElectricCounter>(dtPSCh405, "PSCH");
    ASSERT_NE(set, nullptr);
    ASSERT_NE(psch, nullptr);
    std::string known, unknown;
    // Goes through the source's parameters and keeps the first one the target also has and the
    // first one it lacks. The names are looked up rather than written down, so the test does not
    // depend on the contents of either catalogue.
    for (std::size_t i = 0; i < set->GetParamsCount(); ++i) {
        const std::string name = set->GetParam(static_cast<long>(i))->GetFullName();
        // A reference to one of the two strings, so the assignment below fills whichever kind this
        // parameter belongs to, and only while it is still empty.
        std::string& slot = psch->FindParam(name) ? known : unknown;
        if (slot.empty()) slot = name;
    }
    ASSERT_FALSE(known.empty());
    ASSERT_FALSE(unknown.empty()) << "the two catalogues are alike";
    for (const auto& [name, param] : {std::pair{"Known", known}, std::pair{"Unknown", unknown}}) {
        auto tag = std::make_unique<TMercuryTag>();
        tag->SetName(name);
        tag->FIntName = param;
        tag->SetGroup(Group(*set, "G"));
        set->AddTag(tag.release());
    }
    set->UpdateTagsNames();
    Window.Build();
    Window.Click(Group(*set, "G"));
    Window.ClickRows({0, 1});
    Engine.Copy();
    Window.Click(Group(*psch, "G"));
    Engine.Paste();
    // The tag with the unknown parameter is left out without stopping the paste of its neighbour.
    EXPECT_EQ(TagNames(*psch), std::vector<std::string>{"PSCH.G.Known"});
    EXPECT_EQ(dynamic_cast<TMercuryTag*>(psch->GetTags().GetItem(0))->FIntName, known);

    auto* abak = Device<TAbakDevice>(dtAbak, "ABAK");
    ASSERT_NE(abak, nullptr);
    for (const auto& [name, entry] : {std::pair{"P1", "P_VAL_LINE_1"}, std::pair{"P2", "P_VAL_LINE_2"}}) {
        auto* tag = new TAbakTag();
        tag->SetName(name);
        tag->SetGroup(Group(*abak, "G"));
        abak->AddTag(tag);
        tag->SetAbakTagName(entry);
    }
    abak->UpdateTagsNames();
    TModbusDevice* m = Modbus("M");
    Window.Build();
    Window.Click(Group(*abak, "G"));
    Window.ClickRows({0, 1});
    Engine.Cut();
    Window.Click(Group(*m, "G"));
    Engine.Paste();
    ASSERT_EQ(m->GetTags().GetCount(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        TTag* tag = m->GetTags().GetItem(static_cast<long>(i));
        // Compares the exact class. A dynamic cast would also accept a tag of a derived class, and
        // the point is that a Modbus device gets plain registers.
        EXPECT_EQ(typeid(*tag), typeid(TModbusRegister));
    }
    // Their registers are those of the base's entries.
    EXPECT_EQ(static_cast<TModbusRegister*>(m->GetTags().GetItem(0))->FAddr, 0);
    // The two entries lie 400 registers apart, so the address has to come from the entry itself;
    // counting on from the first tag would give a small number.
    EXPECT_EQ(static_cast<TModbusRegister*>(m->GetTags().GetItem(1))->FAddr, 400);
    EXPECT_EQ(TagNames(*m), (std::vector<std::string>{"M.G.P1", "M.G.P2"}));
    // The tags were cut, so none may stay behind in the source's group.
    EXPECT_EQ(abak->GetTagsCountByGroup(Group(*abak, "G")), 0u);
    BlocksNameOwnTags(*m);
}

// Tags T0 and T1 stay in G while T2 and T3 leave with H. The source's blocks were made over all
// four, so the paste has to make them again, or they would keep pointing at tags the device no
// longer has.
TEST_F(ClipboardEngine, ACutTagGroupLeavesNoBlockOfItsModbusSourceNamingAFreedTag) {
    TModbusDevice* a = Modbus("A");
    TModbusDevice* b = Modbus("B");
    AddGroup(*a, "H");
    for (int i = 0; i < 4; ++i)
        Register(*a, i < 2 ? "G" : "H", "T" + std::to_string(i), static_cast<std::uint16_t>(i));
    // The blocks must exist before the cut; otherwise the check of the source at the end could
    // pass simply because it had none.
    a->PrepareBlocks();
    Window.Build();
    Window.Click(Group(*a, "H"));
    Engine.Cut();
    // The target is the device and not its group, so H becomes a new top group beside the existing
    // G.
    Window.Click(b);
    Engine.Paste();
    EXPECT_EQ(TagNames(*a), (std::vector<std::string>{"A.G.T0", "A.G.T1"}));
    EXPECT_EQ(TagNames(*b), (std::vector<std::string>{"B.H.T2", "B.H.T3"}));
    BlocksNameOwnTags(*a);
    BlocksNameOwnTags(*b);
    EXPECT_TRUE(Engine.Objects().empty());
}

TEST_F(ClipboardEngine, TagsCutFromOneModbusDeviceIntoAnotherArePolledThereAfterAReload) {
    test::TModbusServer slave{test::TModbusServer::TMode::mTcp, test::TModbusServerMap{16, 16, 20, 10}};
    // Register i holds 100 + i, so a value read later tells which address it came from.
    for (int i = 0; i < 20; ++i) slave.SetRegister(i, static_cast<std::uint16_t>(100 + i));
    slave.Start();
    Config().GetOPCUAServers().Clear();  // no OPC UA server here: tests run side by side
    TChannel* channel = Run.AddSlaveChannel(slave.GetPort(), 1000);
    TModbusDevice* a = Modbus("A");
    TModbusDevice* b = Modbus("B");
    for (TModbusDevice* device : {a, b}) {
        // Both devices use the one channel to the slave, so a tag that changes its device can
        // still be read at the same address.
        device->SetChannel(0, channel);
        device->FDefPeriod = {100, 100};
    }
    // The names carry the addresses: A0 to A9 at 0 to 9 in the first device, B10 to B19 at 10 to
    // 19 in the second. Rows 5 to 9 are therefore the tags A5 to A9.
    for (int i = 0; i < 10; ++i) Register(*a, "G", "A" + std::to_string(i), static_cast<std::uint16_t>(i));
    for (int i = 10; i < 20; ++i) Register(*b, "G", "B" + std::to_string(i), static_cast<std::uint16_t>(i));
    Window.Build();
    Window.Click(Group(*a, "G"));
    Window.ClickRows({5, 6, 7, 8, 9});
    Engine.Cut();
    Window.Click(Group(*b, "G"));
    Engine.Paste();
    ASSERT_EQ(a->GetTags().GetCount(), 5u);
    ASSERT_EQ(b->GetTags().GetCount(), 15u);
    BlocksNameOwnTags(*a);
    BlocksNameOwnTags(*b);

    // The round trip through a file shows that the moved tags are stored with their new device and
    // not just held there in memory.
    const std::string path = test::MakeTempDir("clipboard") + "/cut.cfx";
    ASSERT_TRUE(Config().SaveConfig(path));
    ASSERT_TRUE(Config().LoadConfig(path));
    // Repeated because the load has filled the configuration anew.
    Config().GetOPCUAServers().Clear();
    Window.Build();
    // The load replaces the devices, so the old pointers must not be used any more; both are
    // looked up again by name. The tree was built again for the same reason.
    a = dynamic_cast<TModbusDevice*>(Named("A"));
    b = dynamic_cast<TModbusDevice*>(Named("B"));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    BlocksNameOwnTags(*a);
    BlocksNameOwnTags(*b);
    // B's blocks cover the moved registers.
    for (int address = 5; address < 10; ++address) {
        bool covered = false;
        for (TBlock* block : b->GetReadBlocks())
            if (auto* mb = dynamic_cast<TModbusBlock*>(block))
                covered = covered || (mb->FStartReg <= address && address <= mb->FEndReg);
        EXPECT_TRUE(covered) << address;
    }

    Window.StartCommand();
    // Ends the test here when the start failed, instead of waiting out the whole minute below.
    ASSERT_TRUE(AppState().GetRunning());
    const auto allGood = [](TDevice& device) {
        for (std::size_t i = 0; i < device.GetTags().GetCount(); ++i)
            if (device.GetTags().GetItem(static_cast<long>(i))->GetQuality() != OPC_QUALITY_GOOD)
                return false;
        return true;
    };
    // The first polls take an unknown time, so the test waits for good quality on every tag of
    // both devices and stops as soon as it is there.
    EXPECT_TRUE(test::WaitUntil([&] { return allGood(*a) && allGood(*b); }, 60s));
    // A7 is now found under B but still reads register 7, which holds 100 + 7 = 107.
    EXPECT_EQ(b->GetTags().FindTagByFullName("B.G.A7")->GetValue().AsInt64(), 107);
    Window.StopCommand();
    // Checked after the stop, so messages written while stopping count too. Two forms of the word
    // are searched for, as neither contains the other.
    EXPECT_FALSE(Run.Capture->Contains("Ошибка"));
    EXPECT_FALSE(Run.Capture->Contains("ошибки"));
}

// Each move must change the model's list and the tree alike, and must keep the moved object
// selected so that the command can be repeated.
TEST_F(ClipboardEngine, MovesExchangeNeighboursInTheModelAndTheTree) {
    TDeviceGroup* f = Folder("F");
    Folder("H");
    TModbusDevice* d1 = Modbus("D1");
    TModbusDevice* d2 = Modbus("D2");
    AddGroup(*d1, "K");
    Window.Build();
    // Compares the devices by address, so a move that made a new object in the right place would
    // fail.
    const auto userDevices = [&] {
        std::vector<TDevice*> devices;
        for (TDevice* device : Config().GetDevices())
            if (!device->GetHidden()) devices.push_back(device);
        return devices;
    };
    const auto rootTexts = [&] {
        std::vector<std::string> texts;
        for (const auto& child : Window.State.Root()->Children) texts.push_back(child->Text);
        return texts;
    };

    // "Переместить вверх" on the second device: first in the tree and in the device list.
    Window.SetConfigChanged(false);
    Window.Click(d2);
    Engine.MoveObject(true);
    EXPECT_EQ(userDevices(), (std::vector<TDevice*>{d2, d1}));
    // The folders stand before the devices below the root. The texts of the devices come from the
    // tree state's own function, so the test does not repeat their format.
    EXPECT_EQ(rootTexts(), (std::vector<std::string>{"F", "H", TSystemTreeState::DeviceText(*d2),
                                                     TSystemTreeState::DeviceText(*d1)}));
    EXPECT_EQ(Window.SelectedNode(), Window.State.Find(d2));
    EXPECT_TRUE(Window.GetConfigChanged());
    // The first device cannot go further up; a group never passes a device.
    Engine.MoveObject(true);
    EXPECT_EQ(userDevices(), (std::vector<TDevice*>{d2, d1}));

    Window.Click(f);
    Engine.MoveObject(false);
    EXPECT_EQ(GroupNames(), (std::vector<std::string>{"H", "F"}));
    EXPECT_EQ(rootTexts().front(), "H");

    Window.Click(Group(*d1, "K"));
    Engine.MoveObject(true);
    // G came from the helper and K after it, so one step up makes K the first group of the device.
    EXPECT_EQ(GroupNames(*d1), (std::vector<std::string>{"K", "G"}));
    EXPECT_EQ(Window.State.Find(d1)->Children.front()->Text, "K");
}

// Rows can be moved only while a tag group is selected. With the device's node selected the same
// tags are listed, but no move is offered and the list index is -1.
TEST_F(ClipboardEngine, TagRowsMoveInsideATagGroupAndNotPastItsEnds) {
    TModbusDevice* m = Modbus("M");
    for (int i = 0; i < 3; ++i) Register(*m, "G", "T" + std::to_string(i), static_cast<std::uint16_t>(i));
    Window.Build();
    // On the device's node no row moves.
    Window.Click(m);
    Window.ClickRows({0});
    EXPECT_FALSE(Window.UpShown || Window.DownShown);
    EXPECT_EQ(Engine.GetListIndex(), -1);

    Window.Click(Group(*m, "G"));
    struct Case {
        int row;
        bool up, down;
    };
    // With three rows the first can only go down, the last only up, and the middle one both ways.
    for (const Case& c : {Case{0, false, true}, Case{1, true, true}, Case{2, true, false}}) {
        Window.ClickRows({c.row});
        EXPECT_EQ(Window.UpShown, c.up) << c.row;
        EXPECT_EQ(Window.DownShown, c.down) << c.row;
    }
    Window.SetConfigChanged(false);
    Engine.MoveTag(false);  // from the last row: nothing
    EXPECT_FALSE(Window.GetConfigChanged());
    Window.ClickRows({0});
    Engine.MoveTag(false);
    EXPECT_EQ(TagNames(*m), (std::vector<std::string>{"M.G.T1", "M.G.T0", "M.G.T2"}));
    // The list must show the tags in the model's new order, not the order it had before the move.
    EXPECT_EQ(Window.Shown(), (std::vector<TTag*>{m->GetTags().GetItem(0), m->GetTags().GetItem(1),
                                                  m->GetTags().GetItem(2)}));
    // The selection follows the tag: T0 went from row 0 to row 1. As a middle row it can go both
    // ways again, which the last check needs the engine to have reported anew.
    EXPECT_EQ(Window.Rows, std::vector<int>{1});
    EXPECT_EQ(Engine.GetListIndex(), 1);
    EXPECT_TRUE(Window.GetConfigChanged());
    EXPECT_TRUE(Window.UpShown && Window.DownShown);
}

TEST_F(ClipboardEngine, NothingIsTakenOrPastedWhileTheConfigurationIsLocked) {
    TModbusDevice* m = Modbus("M");
    Register(*m, "G", "T0", 0);
    Window.Build();
    Window.Click(m);
    Engine.Copy();
    ASSERT_EQ(Engine.Objects().size(), 1u);
    // Locked only after the copy, so there is something on the clipboard that the commands could
    // act on. A paste must not use it, and a cut must neither replace it nor turn the copy into a
    // cut.
    Config().SetLocked(true);
    Window.SelectNode(Window.State.Root(), true);
    Engine.Paste();
    Engine.CopyDeviceTagnames();
    Engine.Cut();
    EXPECT_EQ(DeviceNames(), std::vector<std::string>{"M"});
    EXPECT_EQ(Engine.Objects().size(), 1u);
    EXPECT_TRUE(Engine.GetCopy());
    EXPECT_FALSE(Window.GetConfigChanged());
    Config().SetLocked(false);
    // The root is still selected and the clipboard untouched, so the same paste now works. The
    // name M is taken at the top, which gives "Копия M".
    Engine.Paste();
    EXPECT_EQ(DeviceNames(), (std::vector<std::string>{"M", "Копия M"}));
}

TEST_F(ClipboardEngine, EditingADeviceEmptiesTheClipboardThatHeldItsTags) {
    // The device's form, accepted as it came: the device's tags are made anew.
    class TAcceptingDialogs : public IEditDialogs {
    public:
        TDeviceType ChooseDeviceType() override { return dtNone; }
        // Accepts the form without any edits: a new device of the type is filled from the source
        // and handed back. Even so, the tags that were on the clipboard are not the ones the
        // device has afterwards.
        TDeviceFormResult RunDeviceForm(TDeviceType type, const TDeviceFormRequest& request) override {
            TDeviceFormResult result;
            result.End = TEditFormEnd::Accepted;
            result.Device = CreateDevice(type);
            result.Device->Assign(*request.Source);
            return result;
        }
        bool ShowGroupForm(TDevice*, TGroup&, bool) override { return false; }
        bool ShowTagForm(TDevice&, TGroup*, TTag*, bool, std::unique_ptr<TTag>*) override { return false; }
        std::optional<TTagsGroupSettingsEntry> AskTagsGroupSettings(const TTagsGroupSettingsEntry&) override {
            return std::nullopt;
        }
    } dialogs;
    TModbusDevice* m = Modbus("M");
    Register(*m, "G", "T0", 0);
    Window.SetEditDialogs(&dialogs);
    Window.Build();
    Window.Click(Group(*m, "G"));
    Window.ClickRows({0});
    Engine.Copy();
    ASSERT_EQ(Engine.Objects().size(), 1u);
    Window.Click(m);
    Window.EditDevice();
    // The clipboard holds pointers to tags, so it must be emptied when the edit replaces them. The
    // paste below then has nothing to add.
    EXPECT_TRUE(Engine.Objects().empty());
    Window.Build();
    Window.Click(Group(*m, "G"));
    Engine.Paste();
    EXPECT_EQ(TagNames(*m), std::vector<std::string>{"M.G.T0"});
}

// Paste is offered exactly where it acts: a paste not offered leaves the configuration as it was, an
// offered one changes it or says why it cannot.
TEST_F(ClipboardEngine, PasteIsOfferedExactlyWhereItActs) {
    // The objects of one round. The pointers are good until the next call of build, which clears
    // the configuration.
    struct TWorld {
        TDeviceGroup *F, *H;
        TModbusDevice *M1, *M2;
        TDevice *O, *X;
    };
    // Each case starts from a fresh world, because an accepted paste has changed the one before
    // it. The changed mark is cleared last, after all the steps that might set it.
    const auto build = [&] {
        Config().Clear();
        TWorld w;
        w.F = Folder("F");
        w.H = Folder("H", w.F);
        w.M1 = Modbus("M1");
        AddGroup(*w.M1, "A");
        Register(*w.M1, "G", "T0", 0);
        Register(*w.M1, "A", "T1", 1);
        w.M2 = Modbus("M2");
        w.O = Device<TEnronDevice>(dtOmni, "O");
        std::unique_ptr<TDevice> module = CreateDevice(dtI7017);
        module->SetName("X");
        w.X = module.get();
        Config().GetDevices().Add(std::move(module));
        Window.Build();
        Window.SetConfigChanged(false);
        return w;
    };
    enum class TTake { Copy, Cut };
    struct Case {
        const char* name;
        // A function of the world and not a pointer, since the objects do not exist yet when the
        // table is written and are made again for each case.
        std::function<const void*(const TWorld&)> taken;  // none: the root (nothing is taken)
        TTake take;
        bool rows;  // the taken group's first tag row rather than the node
        std::function<const void*(const TWorld&)> target;  // none: the root
        bool offered;
    };
    using W = const TWorld&;
    const auto root = [](W) -> const void* { return nullptr; };
    const auto m1g = [](W w) -> const void* { return Group(*w.M1, "G"); };
    const auto m1a = [](W w) -> const void* { return Group(*w.M1, "A"); };
    const auto m2 = [](W w) -> const void* { return w.M2; };
    const auto m2g = [](W w) -> const void* { return Group(*w.M2, "G"); };
    const auto f = [](W w) -> const void* { return w.F; };
    const auto h = [](W w) -> const void* { return w.H; };
    // "Offered" also covers a paste that is then refused with a message, such as a folder cut into
    // its own child. A folder cut into the parent it already has is not offered, since nothing
    // would change. Tags cut into their own group, however, do count as a change.
    const std::vector<Case> cases{
        {"nothing taken", root, TTake::Copy, false, root, false},
        {"device to the top", m2, TTake::Copy, false, root, true},
        {"device into a folder", m2, TTake::Copy, false, f, true},
        {"device onto a device", m2, TTake::Copy, false, [](W w) -> const void* { return w.M1; }, false},
        {"device into a tag group", m2, TTake::Copy, false, m1g, false},
        {"folder copied into itself", f, TTake::Copy, false, f, true},
        {"folder cut into its own child", f, TTake::Cut, false, h, true},  // refused aloud
        {"folder cut into its own parent", h, TTake::Cut, false, f, false},
        {"folder cut to the top", h, TTake::Cut, false, root, true},
        {"folder onto a device", f, TTake::Copy, false, m2, false},
        {"tag group onto a device of its class", m1a, TTake::Copy, false, m2, true},
        {"tag group into a tag group", m1a, TTake::Copy, false, m2g, true},
        {"tag group onto itself", m1a, TTake::Copy, false, m1a, false},
        {"tag group to the top", m1a, TTake::Copy, false, root, false},
        {"tag group into a folder", m1a, TTake::Copy, false, f, false},
        {"tag group onto a device of another class", m1a, TTake::Copy, false,
         [](W w) -> const void* { return w.O; }, false},
        {"tag group onto a device whose tags its model gives", m1a, TTake::Copy, false,
         [](W w) -> const void* { return w.X; }, false},
        {"tags into a tag group", m1g, TTake::Copy, true, m2g, true},
        {"tags cut into their own group", m1g, TTake::Cut, true, m1g, true},
        {"tags onto a device's node", m1g, TTake::Copy, true, m2, false},
        {"tags into a device of another kind", m1g, TTake::Copy, true,
         [](W w) -> const void* { return Group(*w.O, "G"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Messages.Errors.clear();
        const TWorld w = build();
        const void* taken = c.taken(w);
        taken ? Window.Click(taken) : Window.SelectNode(Window.State.Root(), true);
        // The tag group's node must be selected first, because that is what fills the list the row
        // is taken from.
        if (c.rows) Window.ClickRows({0});
        c.take == TTake::Copy ? Engine.Copy() : Engine.Cut();
        const void* target = c.target(w);
        target ? Window.Click(target) : Window.SelectNode(Window.State.Root(), true);
        // Asked before the paste, which may empty the clipboard and change the answer.
        EXPECT_EQ(Engine.CanPaste(), c.offered);
        Engine.Paste();
        // Compares both ways: an offered paste has to change something or give a message, and one
        // that is not offered must do neither.
        EXPECT_EQ(Window.GetConfigChanged() || !Messages.Errors.empty(), c.offered);
    }
}

// A CSV import makes the device's groups and tags anew without a word to the clipboard: what it held
// is neither offered nor read.
TEST_F(ClipboardEngine, ObjectsFreedSinceTheyWereTakenAreNeitherOfferedNorRead) {
    TModbusDevice* m = Modbus("M");
    AddGroup(*m, "A");
    Register(*m, "G", "T0", 0);
    Register(*m, "G", "T1", 1);
    Register(*m, "A", "T2", 2);
    const std::string csv = test::MakeTempDir("clipboard") + "/m.csv";
    // The file holds the same three tags that the device has, so each import gives back the same
    // contents in new objects and both rounds start alike.
    Config().ExportToCSV(m, csv);
    for (const bool rows : {true, false}) {
        SCOPED_TRACE(rows ? "tags" : "tag group");
        Window.Build();
        Window.Click(Group(*m, "G"));
        if (rows) Window.ClickRows({0, 1});
        Engine.Copy();
        ASSERT_FALSE(Engine.Objects().empty());
        Config().ImportFromCSV(m, csv);
        // The import has replaced the groups and tags, so the tree is built again and group A is
        // looked up by name before anything is clicked.
        Window.Build();
        Window.Click(Group(*m, "A"));
        Window.SetConfigChanged(false);
        // A is a tag group that would otherwise take either kind of object, so the only ground for
        // not offering the paste is that the source is gone.
        EXPECT_FALSE(Engine.CanPaste());
        Engine.Paste();
        EXPECT_TRUE(Engine.Objects().empty());
        EXPECT_FALSE(Window.GetConfigChanged());
        // The count after the import is still three: the paste neither added tags nor removed any.
        EXPECT_EQ(m->GetTags().GetCount(), 3u);
    }
}

// An object loaded without a name is copied as it is, but no paste makes a nameless one.
TEST_F(ClipboardEngine, APasteThatWouldMakeANamelessObjectIsRefusedWithAMessage) {
    struct Case {
        const char* name;
        std::function<const void*(TDeviceGroup&, TModbusDevice&)> nameless;  // made nameless
        std::function<const void*(TDeviceGroup&, TModbusDevice&)> taken;
        bool rows;
        std::function<const void*(TModbusDevice&)> target;  // none: the top
    };
    const auto device = [](TDeviceGroup&, TModbusDevice& m) -> const void* { return &m; };
    const auto group = [](TDeviceGroup&, TModbusDevice& m) -> const void* { return Group(m, "G"); };
    const auto other = [](TModbusDevice& n) -> const void* { return Group(n, "G"); };
    const auto top = [](TModbusDevice&) -> const void* { return nullptr; };
    const std::vector<Case> cases{
        {"a tag", [](TDeviceGroup&, TModbusDevice& m) -> const void* { return m.GetTags().GetItem(0); },
         group, true, other},
        {"a tag group", group, group, false, [](TModbusDevice& n) -> const void* { return &n; }},
        {"a device", device, device, false, top},
        {"a tag inside a device",
         [](TDeviceGroup&, TModbusDevice& m) -> const void* { return m.GetTags().GetItem(0); }, device, false,
         top},
        {"a device group", [](TDeviceGroup& f, TModbusDevice&) -> const void* { return &f; },
         [](TDeviceGroup& f, TModbusDevice&) -> const void* { return &f; }, false, top},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Config().Clear();
        Messages.Errors.clear();
        TDeviceGroup* f = Folder("F");
        TModbusDevice* m = Modbus("M", f);
        Register(*m, "G", "T0", 0);
        TModbusDevice* n = Modbus("N");
        // All three objects are found before any name is emptied, because the tag group is looked
        // up by the name "G" and would not be found afterwards.
        const void* taken = c.taken(*f, *m);
        const void* target = c.target(*n);
        const void* nameless = c.nameless(*f, *m);
        // The address tells which object the case means; whatever is not the device, the folder or
        // the tag group is the tag.
        if (nameless == m)
            m->SetName("");
        else if (nameless == f)
            f->SetName("");
        else if (nameless == Group(*m, "G"))
            Group(*m, "G")->SetName("");
        else
            m->GetTags().GetItem(0)->SetName("");
        m->UpdateTagsNames();
        // Compares the number of devices and groups, as each case may only fail by adding one. The
        // baseline is taken after the name was emptied, so that step does not disturb it.
        const std::size_t devices = DeviceNames().size(), groups = GroupNames().size();
        const std::vector<std::string> tags = TagNames(*n);
        Window.Build();
        Window.SetConfigChanged(false);
        Window.Click(taken);
        if (c.rows) Window.ClickRows({0});
        Engine.Copy();
        target ? Window.Click(target) : Window.SelectNode(Window.State.Root(), true);
        Engine.Paste();
        EXPECT_EQ(Messages.Errors, std::vector<std::string>{ClipboardTexts::Nameless});
        EXPECT_EQ(DeviceNames().size(), devices);
        EXPECT_EQ(GroupNames().size(), groups);
        EXPECT_EQ(TagNames(*n), tags);
        EXPECT_FALSE(Window.GetConfigChanged());
        // The objects stay on the clipboard after the refusal, so the user can give a name and
        // paste again, as the message says.
        EXPECT_FALSE(Engine.Objects().empty());
    }

    // Nor does a duplicate: the command that edits the copy hears that none was made.
    Config().Clear();
    Messages.Errors.clear();
    TModbusDevice* m = Modbus("M");
    Register(*m, "G", "T0", 0);
    Register(*m, "G", "", 1);
    Window.Build();
    Window.Click(Group(*m, "G"));
    Window.ClickRows({1});
    // The false result tells the caller that there is no new tag to work on; the last row of the
    // list would be an old one.
    EXPECT_FALSE(Engine.PasteDuplicates());
    EXPECT_EQ(Messages.Errors, std::vector<std::string>{ClipboardTexts::Nameless});
    EXPECT_EQ(m->GetTags().GetCount(), 2u);
}

// An object named at the longest the rule takes, pasted where its name is taken, would get "Копия " in
// front: the paste is refused with the rule's reason and changes nothing.
TEST_F(ClipboardEngine, APasteWhoseNewNameTheRuleRefusesChangesNothing) {
    // The letter takes two bytes in UTF-8 and the limit is in bytes, so the loop adds half as many
    // letters as the limit says: a limit of 10 would give five.
    std::string longest;
    while (longest.size() < MaxNameBytes) longest += "Ж";
    // The name a paste would have to give. The long name has no digits at its end to count on
    // from, so the prefix is the only way to make it unique, and the prefix takes it over the
    // limit.
    const std::string copied = EditCommandsTexts::CopyPrefix + longest;
    struct Case {
        const char* name;
        TNameKind kind;
        bool rows;
    };
    for (const Case& c :
         {Case{"a device", TNameKind::nkDevice, false}, Case{"a device group", TNameKind::nkGroup, false},
          Case{"a tag group", TNameKind::nkGroup, false}, Case{"a tag", TNameKind::nkTag, true}}) {
        SCOPED_TRACE(c.name);
        Config().Clear();
        Messages.Errors.clear();
        TDeviceGroup* f = Folder("F");
        TModbusDevice* m = Modbus("M", f);
        Register(*m, "G", "T0", 0);
        const void* taken = nullptr;
        const void* target = nullptr;
        if (std::string(c.name) == "a device") {
            m->SetName(longest);
            taken = m, target = f;
        } else if (std::string(c.name) == "a device group") {
            f->SetName(longest);
            // The keys must follow the new name before anything is looked up by it.
            Config().GetGroupsList().UpdateKeys();
            // No target means the top, which is where F itself stands, so its name is taken there.
            // In the other cases the target is likewise the place that already holds the source.
            taken = f;
        } else if (std::string(c.name) == "a tag group") {
            Group(*m, "G")->SetName(longest);
            m->GetGroups().UpdateKeys();
            // The group can be found under its long name only because the keys were updated on the
            // line before.
            taken = Group(*m, longest), target = m;
        } else {
            m->GetTags().GetItem(0)->SetName(longest);
            taken = Group(*m, "G"), target = Group(*m, "G");
        }
        m->UpdateTagsNames();
        const std::vector<std::string> devices = DeviceNames(), groups = GroupNames(), tags = TagNames(*m);
        Window.Build();
        Window.SetConfigChanged(false);
        Window.Click(taken);
        if (c.rows) Window.ClickRows({0});
        Engine.Copy();
        target ? Window.Click(target) : Window.SelectNode(Window.State.Root(), true);
        Engine.Paste();
        // Checked first, because without a reason from the rule the next line would merely expect
        // an empty message.
        ASSERT_FALSE(NameRefusal(c.kind, copied).empty());
        EXPECT_EQ(Messages.Errors, std::vector<std::string>{NameRefusal(c.kind, copied)});
        EXPECT_EQ(DeviceNames(), devices);
        EXPECT_EQ(GroupNames(), groups);
        EXPECT_EQ(TagNames(*m), tags);
        // The lists of names above cover devices, folders and tags; the tag groups of the device
        // are checked here, where a copied group would make two.
        EXPECT_EQ(m->GetGroups().GetCount(), 1u);
        EXPECT_FALSE(Window.GetConfigChanged());
    }
}

}  // namespace orvik
