// The configuration tree: where nodes go, what they say, what a selection gives the window, and the
// tree's own events in the main window.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QMenu>
#include <QTest>
#include <QTreeView>

#include <functional>
#include <string>
#include <vector>

#include "core/AppStateUnit.h"
#include "core/GroupUnit.h"
#include "drivers/modbus/ModbusDevice.h"
#include "drivers/modbus/ModbusRegister.h"
#include "tests/support/InProcessRun.h"
#include "ui/main/window/Main.h"
#include "ui/main/window/SystemTreeModel.h"
#include "ui/main/window/SystemTreeState.h"

namespace orvik {

namespace {
// A Modbus device whose permissions a test sets.
class TTestDevice : public TModbusDevice {
public:
    // Replaces the whole mask, so a test that wants one more permission passes the current value
    // with the new bit or'ed in, which keeps the permissions Init left.
    void SetPermissions(std::uint32_t value) { FPermissions = value; }
    std::uint32_t GetPermissions() const { return FPermissions; }
};

// The configuration in Run owns the objects, while State holds nodes that point at them without
// owning them. The Add helpers touch the configuration alone, so a test fills it first and then
// calls Built to get the nodes. State is declared after Run and is therefore destroyed before it.
class SystemTree : public ::testing::Test {
protected:
    TDeviceGroup* AddDeviceGroup(const std::string& name, TGroup* parent = nullptr, bool visible = true) {
        auto group = std::make_unique<TDeviceGroup>();
        group->SetName(name);
        group->SetParent(parent);
        group->SetVisible(visible);
        // The raw pointer is taken before the move, which leaves the unique_ptr null. The tests
        // later use it as the key for Find and to set a parent after the group is already in the
        // list.
        TDeviceGroup* g = group.get();
        Run.Config.GetGroupsList().Add(std::move(group));
        return g;
    }
    TTestDevice* AddDevice(const std::string& name, TDeviceGroup* owner = nullptr) {
        auto device = std::make_unique<TTestDevice>();
        device->Init();
        device->SetName(name);
        device->SetOwner(owner);
        TTestDevice* d = device.get();
        Run.Config.GetDevices().Add(std::move(device));
        return d;
    }
    static TGroup* AddTagGroup(TDevice& device, const std::string& name, TGroup* parent = nullptr,
                               bool visible = true) {
        auto group = std::make_unique<TGroup>(visible);
        group->SetName(name);
        group->SetParent(parent);
        TGroup* g = group.get();
        device.GetGroups().Add(std::move(group));
        return g;
    }
    // Names each tag after its group and a running index: nine tags in "G" become G0 to G8. The
    // group must have its name before the call.
    static void AddTags(TDevice& device, TGroup* group, int count) {
        for (int i = 0; i < count; ++i) {
            auto tag = std::make_unique<TModbusRegister>();
            tag->SetName(group->GetName() + std::to_string(i));
            tag->SetGroup(group);
            // release() gives up the pointer, so from here on this function no longer frees the
            // tag.
            device.AddTag(tag.release());
        }
    }
    // "text[child, child]" of a node and everything below it.
    static std::string Shape(const TTreeNode& node) {
        // Depth first, with brackets only around children: a leaf K gives "K" and its parent G
        // gives "G[K]". Sibling order shows in the text, so one string comparison checks both
        // nesting and order.
        std::string text = node.Text;
        if (node.Children.empty()) return text;
        text += "[";
        for (std::size_t i = 0; i < node.Children.size(); ++i)
            text += (i ? ", " : "") + Shape(*node.Children[i]);
        return text + "]";
    }
    // Rebuilds the tree from the configuration as it stands and returns its shape. Just Step is
    // set, since the other progress callbacks may stay empty; it counts into a local, which
    // outlives the Build call that uses it.
    std::string Built(int* steps = nullptr) {
        int count = 0;
        TTreeProgress progress;
        progress.Step = [&] { ++count; };
        State.Build(Run.Config, progress);
        if (steps) *steps = count;
        return Shape(*State.Root());
    }

    test::TInProcessRun Run;
    TSystemTreeState State;
};
}  // namespace

TEST_F(SystemTree, GroupsComeBeforeDevicesAndParentsBeforeChildren) {
    // A child listed before its parent, an invisible group with a visible child, a hidden device
    // and a device's system group.
    TDeviceGroup* b = AddDeviceGroup("B");
    TDeviceGroup* a = AddDeviceGroup("A");
    // The parent is set after both groups are listed, so the list reads B, A and B meets its
    // parent only later in it.
    b->SetParent(a);
    TDeviceGroup* hidden = AddDeviceGroup("H", nullptr, false);
    // U is visible itself, but its parent H gets no node, so U has nowhere to go and must be
    // missing from the shape as well.
    AddDeviceGroup("U", hidden);
    TTestDevice* d1 = AddDevice("D1");
    AddDevice("D2", a);
    TTestDevice* secret = AddDevice("S");
    secret->SetPermissions(secret->GetPermissions() | TDevice::HIDDEN_DEVICE);
    TGroup* g = AddTagGroup(*d1, "G");
    AddTagGroup(*d1, "I", nullptr, false);
    AddTagGroup(*d1, "K", g);
    auto system = std::make_unique<TGroup>(true);
    system->SetName("SYS");
    // System groups sit in a list of their own; the expected shape has no SYS, and the step count
    // does not include it.
    d1->GetSystemGroups().Add(std::move(system));

    // The model is attached before the build, so the tester watches it while the nodes are filled
    // in. In Fatal mode the first inconsistency ends the test program instead of being recorded as
    // a failure.
    TSystemTreeModel model(State);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    int steps = 0;
    EXPECT_EQ(Built(&steps), "Конфигурация[A[B, D2 (modbus)], D1 (modbus)[G[K]]]");
    // Every configuration group placed or dropped (B, A, H, U) and every device group (G, I, K).
    EXPECT_EQ(steps, 7);
    EXPECT_EQ(model.rowCount(), 1);
    // The root is itself the single top row of the model, and its two rows are A and D1.
    EXPECT_EQ(model.rowCount(model.index(0, 0)), 2);
}

TEST_F(SystemTree, DeviceTextsAndHeadersCountTheirTags) {
    TTestDevice* meter = AddDevice("Meter5");
    TGroup* shown = AddTagGroup(*meter, "G");
    TGroup* unseen = AddTagGroup(*meter, "I", nullptr, false);
    AddTags(*meter, shown, 9);
    AddTags(*meter, unseen, 3);
    meter->SetDescription("Котельная");
    Built();
    TTreeNode* node = State.Find(meter);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->Text, "Meter5 (modbus) - Котельная");
    // With a description the header counts all 12 tags, the 9 in G and the 3 in the invisible I.
    // Without one, below, it counts the 9 in the visible group.
    EXPECT_EQ(DeriveSelection(node, {}).Header, "Meter5 (Котельная), тегов - 12");
    meter->SetDescription("");
    // There is no rebuild after the description is cleared, so the header has to come from the
    // device and not from the text stored in the node.
    EXPECT_EQ(DeriveSelection(node, {}).Header, "Meter5, тегов - 9");
    EXPECT_EQ(DeriveSelection(State.Find(shown), {}).Header, "Meter5.G, тегов - 9");
    EXPECT_EQ(TSystemTreeState::GetDeviceFromTreeNode(State.Find(shown)), meter);
    EXPECT_EQ(TSystemTreeState::GetDeviceFromTreeNode(State.Root()), nullptr);
}

TEST_F(SystemTree, ASelectionGivesItsPopupsAndItems) {
    TTestDevice* first = AddDevice("D1");
    TTestDevice* last = AddDevice("D2");
    TTestDevice* abak = AddDevice("D3");
    // This permission is what sets D3 apart from D1, and the table below expects a different popup
    // for each of them.
    abak->SetPermissions(abak->GetPermissions() | TDevice::ENABLE_ADD_TAGSGROUP);
    TGroup* group = AddTagGroup(*abak, "G");
    group->SetPermisions(TGroup::ENABLE_EDIT_TAGS);
    Built();
    TSelectionContext edit, locked, running;
    // Both contexts are read-only, as a run and a lock each make the configuration so. They are
    // kept apart because the poll and channel items ask for a run, and a lock freezes the menu
    // items.
    locked.ReadOnly = locked.Locked = true;
    running.ReadOnly = running.Running = true;
    struct TCase {
        const char* What;
        const TTreeNode* Node;
        TSelectionContext Context;
        std::string TreePopup, ListPopup;
    };
    const TCase cases[] = {
        {"root, edit", State.Root(), edit, "DevicesGroupPopupMenu", ""},
        {"root, run", State.Root(), running, "", ""},
        {"root, locked", State.Root(), locked, "", ""},
        {"device, run", State.Find(first), running, "DevicePopup2", ""},
        {"device, edit", State.Find(first), edit, "DevicePopup", ""},
        {"device with parameter groups", State.Find(abak), edit, "AbakDevicePopup", ""},
        {"its tag group", State.Find(group), edit, "AbakGroupPopup", "TagsPopup"},
    };
    for (const TCase& c : cases) {
        // Puts the row's name into the failure message, since both checks in the loop share the
        // same lines for each row.
        SCOPED_TRACE(c.What);
        const TSelectionState s = DeriveSelection(c.Node, c.Context);
        EXPECT_EQ(s.TreePopup, c.TreePopup);
        EXPECT_EQ(s.ListPopup, c.ListPopup);
    }
    // The first device cannot move up, the last cannot move down.
    const TSelectionState top = DeriveSelection(State.Find(first), edit);
    EXPECT_FALSE(top.Items.at("MoveUpItem").Visible);
    EXPECT_TRUE(top.Items.at("MoveDownItem").Visible);
    const TSelectionState bottom = DeriveSelection(State.Find(abak), edit);
    EXPECT_TRUE(bottom.Items.at("MoveUpItem").Visible);
    EXPECT_FALSE(bottom.Items.at("MoveDownItem").Visible);
    (void)last;

    // Switching the channel needs a run, both channels, a switch mode other than back-switching,
    // and no client unless the setting allows it.
    auto* k1 = Run.AddSlaveChannel(1, 1000);
    auto* k2 = Run.AddSlaveChannel(2, 1000);
    first->SetChannel(0, k1);
    first->SetChannel(1, k2);
    first->SetChanelSwitch(csAuto);
    struct TSwitch {
        bool Running;
        int Clients;
        bool Setting;
        TChannelSwitch Mode;
        bool Visible;
    };
    // The first row is the visible base case. One client hides the item, the setting brings it
    // back with that client still connected, and csAutoBack or the lack of a run hides it again.
    for (const TSwitch c : {TSwitch{true, 0, false, csAuto, true}, TSwitch{true, 1, false, csAuto, false},
                            TSwitch{true, 1, true, csAuto, true}, TSwitch{true, 0, false, csAutoBack, false},
                            TSwitch{false, 0, false, csAuto, false}}) {
        TSelectionContext context;
        // Read-only holds in the last row too, where Running is false, so that row shows that
        // being read-only is not enough to offer the switch.
        context.ReadOnly = true;
        context.Running = c.Running;
        context.Clients = c.Clients;
        context.EnableChannelSwitch = c.Setting;
        first->SetChanelSwitch(c.Mode);
        EXPECT_EQ(
            DeriveSelection(State.Find(first), context).Items.at("SwitchChannelContextMenuItem").Visible,
            c.Visible)
            << c.Running << c.Clients << c.Setting << int(c.Mode);
    }
    // The poll switch needs its permission (Modbus devices have it) and a run; its caption follows
    // the device's enable tag.
    TSelectionContext run = running;
    const TSelectionState poll = DeriveSelection(State.Find(first), run);
    EXPECT_TRUE(poll.Items.at("ChangeDevicePollContextMenuItem").Visible);
    EXPECT_TRUE(poll.Items.at("ChangeDevicePollContextMenuItem").Caption.has_value());
    // EnableSwitchDevicePoll is still false in this context, so a single connected client is
    // enough to take the item away.
    run.Clients = 1;
    EXPECT_FALSE(DeriveSelection(State.Find(first), run).Items.at("ChangeDevicePollContextMenuItem").Visible);

    // While locked the items of "Конфигурация" keep the visibility they had.
    const TSelectionState before = DeriveSelection(State.Find(first), edit);
    EXPECT_TRUE(before.Items.at("DeleteDeviceMenuItem").Visible);
    // The root is no device, so a fresh derivation hides the delete item, as the last check shows
    // with the same previous items. Here the lock makes the passed-in visibility win instead.
    const TSelectionState whileLocked = DeriveSelection(State.Root(), locked, before.Items);
    EXPECT_TRUE(whileLocked.Items.at("DeleteDeviceMenuItem").Visible);
    EXPECT_FALSE(DeriveSelection(State.Root(), edit, before.Items).Items.at("DeleteDeviceMenuItem").Visible);
}

TEST_F(SystemTree, ABigConfigurationTakesOneProgressStepPerGroup) {
    std::vector<TDeviceGroup*> groups;
    // Children listed before their parents, the worst order for the placement.
    for (int i = 0; i < 2000; ++i) groups.push_back(AddDeviceGroup("G" + std::to_string(i)));
    // Links G0 under G1, G1 under G2 and so on. The loop stops one short, so G1999 keeps no parent
    // and tops a chain 2000 levels deep.
    for (int i = 0; i + 1 < 2000; ++i)
        groups[static_cast<std::size_t>(i)]->SetParent(groups[static_cast<std::size_t>(i) + 1]);
    for (int i = 0; i < 500; ++i) AddDevice("D" + std::to_string(i), groups[static_cast<std::size_t>(i)]);
    int steps = 0;
    Built(&steps);
    // The 500 devices add nothing, as they have no tag groups. Passing over a group that still
    // waits for its parent must not count as a step either.
    EXPECT_EQ(steps, 2000);
    EXPECT_NE(State.Find(groups.front()), nullptr);
    // G0 is the deepest group, so its node can exist only if the whole chain above it was placed.
    EXPECT_EQ(State.Find(groups.front())->Parent, State.Find(groups[1]));
}

TEST_F(SystemTree, InTheWindowADoubleClickNeverExpandsAndANewGroupGoesAheadOfTheDevices) {
    TTestDevice* device = AddDevice("D1");
    AddTagGroup(*device, "G");
    TMainForm form;
    form.show();
    // Row rectangles and mouse events need a window that is laid out and on screen, hence the wait
    // before any position is computed.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    QTreeView* tree = form.SystemTreeView();
    TTreeNode* node = form.TreeState().Find(device);
    ASSERT_NE(node, nullptr);
    // The cast holds as long as the view uses the tree model directly; a proxy model in between
    // would break it.
    const QModelIndex index = static_cast<TSystemTreeModel*>(tree->model())->IndexOf(node);
    const QPoint at = tree->visualRect(index).center();
    // Clicks go to the viewport, because visualRect gives viewport coordinates and item views take
    // their mouse events there.
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, at);
    EXPECT_EQ(form.SelectedNode(), node);
    EXPECT_EQ(form.HeaderText(), "D1, тегов - 0");
    QTest::mouseDClick(tree->viewport(), Qt::LeftButton, {}, at);
    // The device has the tag group G below it, so the node could expand; without a child this
    // check would prove nothing.
    EXPECT_FALSE(tree->isExpanded(index));
    // Esc goes back to the root.
    QTest::keyClick(tree, Qt::Key_Escape);
    EXPECT_EQ(form.SelectedNode(), form.TreeState().Root());

    auto group = std::make_unique<TDeviceGroup>();
    group->SetName("New");
    TDeviceGroup* added = group.get();
    Run.Config.GetGroupsList().Add(std::move(group));
    // The group is already in the configuration when the window is told. Escape has just selected
    // the root, so the new node goes there, at row 0, and pushes the device to row 1.
    form.InsertDeviceGroupInSystemTree(added);
    const auto& top = form.TreeState().Root()->Children;
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(top[0]->Object, added);
    EXPECT_EQ(top[1]->Object, device);
    EXPECT_TRUE(form.GetConfigChanged());
    EXPECT_EQ(form.windowTitle().toStdString(), "OPC сервер (Тегов: 0)");
}

}  // namespace orvik
