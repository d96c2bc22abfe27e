// The Abak+ entry picker offscreen on the base compiled in: what each mode shows and returns, the
// drop on the chosen list and its way back, the entries it never offers, and the group mode's
// selection, which stays among sibling nodes.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDropEvent>
#include <QListWidget>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "drivers/heat/XParams.h"
#include "drivers/heat/testing/XParamsTestSupport.h"
#include "ui/base/testing/ModalDriver.h"
#include "ui/forms/flow/AbakFormsPicker.h"

namespace orvik {

namespace {
using test::FindChild;

// Holds a picker over the compiled-in base. The accessors look the widgets up through Form on
// every call, so a test may replace Form and go on using them.
class AbakPicker : public ::testing::Test {
protected:
    void SetUp() override {
        Base = CheckXParams();
        ASSERT_NE(Base, nullptr);
        Form = std::make_unique<TSelectAbakTagsForm>(nullptr);
        Form->SetXParams(Base);
    }
    QTreeWidget& Tree() const { return FindChild<QTreeWidget>(*Form, "TreeView"); }
    QTreeWidget& Rows() const { return FindChild<QTreeWidget>(*Form, "TagsListView"); }
    QListWidget& Chosen() const { return FindChild<QListWidget>(*Form, "TagsListBox"); }
    // Clicks a tree node: a main group, or one of its subgroups.
    void Pick(int group, int subgroup = -1) const {
        QTreeWidgetItem* node = Tree().topLevelItem(group);
        if (subgroup >= 0) node = node->child(subgroup);
        // Clearing first gives a plain click's result, one selected node. The selection signals
        // are raised here too, so the list view is already refilled when Pick returns.
        Tree().clearSelection();
        node->setSelected(true);
    }
    // Reads the first column, the entry's tag, from top to bottom; the tests compare both content
    // and order.
    std::vector<std::string> RowNames() const {
        std::vector<std::string> names;
        for (int i = 0; i < Rows().topLevelItemCount(); ++i)
            names.push_back(Rows().topLevelItem(i)->text(0).toStdString());
        return names;
    }
    // Goes straight to the base instead of through the form, so the expected pointers do not
    // depend on the code under test.
    TXParam* Entry(int group, int subgroup, int index) const {
        return Base->GetGroups().GetItem(group)->GetSubGroups().GetItem(subgroup)->GetParams().GetItem(index);
    }
    // Drags the list view's selected rows onto the chosen list, as a mouse drop delivers them.
    void DropSelected() const {
        const QModelIndexList selected = Rows().selectionModel()->selectedIndexes();
        // The model creates a new data object and leaves it to the caller, hence the unique_ptr.
        // The picker does not read its content: the drop moves whatever is selected in the list
        // view.
        std::unique_ptr<QMimeData> data(Rows().model()->mimeData(selected));
        QWidget* target = Chosen().viewport();
        const QPointF at(target->width() / 2.0, target->height() / 2.0);
        QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &enter);
        // A failure leaves only this helper, not the test that called it; the drop is then not
        // sent and the caller's own count fails as well.
        ASSERT_TRUE(enter.isAccepted());
        QDropEvent drop(at, Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &drop);
    }

    // Declared before Form, so it is in place before SetUp asks for the base and is still there
    // while the form is destroyed.
    test::TXParamsScope Scope;
    TXParams* Base = nullptr;
    std::unique_ptr<TSelectAbakTagsForm> Form;
};
}  // namespace

// The numbers are client widths in pixels for the three modes, and the two flags say whether the
// list view and the chosen list are visible.
TEST_F(AbakPicker, EachModeHasItsCaptionWidthAndControls) {
    struct Case {
        const char* mode;
        int width;
        const char* caption;
        bool rows, chosen;
    };
    for (const Case& c : std::vector<Case>{
             {"multi", 835, "Выбор тегов ИВК Абак+", true, true},
             {"single", 630, "Выбор тегов ИВК Абак+", true, false},
             {"tree", 450, "Выбор группы с параметрами ИВК Абак+", false, false},
         }) {
        SCOPED_TRACE(c.mode);
        // A new form for every case, since the mode, width and caption are kept in the form and
        // would carry over from the case before.
        Form = std::make_unique<TSelectAbakTagsForm>(nullptr);
        Form->SetXParams(Base);
        const std::string mode = c.mode;
        if (mode == "single") Form->SetMultiSelect(false);
        // The first call sets the single-entry width and the second replaces it with the tree's,
        // so 450 is expected and not 630.
        if (mode == "tree") {
            Form->SetMultiSelect(false);
            Form->SetTreeOnly(true);
        }
        // The size and the tree's content are set while the form is being shown, so the checks
        // have to follow this call.
        Form->show();
        EXPECT_EQ(Form->width(), c.width);
        EXPECT_EQ(Form->windowTitle().toStdString(), c.caption);
        EXPECT_EQ(Rows().isVisible(), c.rows);
        EXPECT_EQ(Chosen().isVisible(), c.chosen);
        EXPECT_EQ(Tree().topLevelItemCount(), static_cast<int>(Base->GetGroups().GetCount()));
    }
    // Form is now the one from the tree case. Its list view is hidden, but the headers and column
    // widths come from the constructor and can be read all the same.
    EXPECT_EQ(Rows().headerItem()->text(0), "Параметр");
    EXPECT_EQ(Rows().headerItem()->text(1), "Описание");
    EXPECT_EQ(Rows().columnWidth(0), 150);
    EXPECT_EQ(Rows().columnWidth(1), 280);
}

// With rows a, b, c and so on, dropping a and b leaves c first; removing b from the chosen list
// brings it back ahead of c. Dropping b again makes the result a, b, while the row merely
// highlighted in the other subgroup is left out.
TEST_F(AbakPicker, OnlyDraggedEntriesAreReturnedAndRemovedOnesComeBack) {
    Form->show();
    Pick(0, 0);
    const std::vector<std::string> all = RowNames();
    ASSERT_GE(all.size(), 3u);
    Rows().topLevelItem(0)->setSelected(true);
    Rows().topLevelItem(1)->setSelected(true);
    DropSelected();
    ASSERT_EQ(Chosen().count(), 2);
    // The dropped entries leave the list view, so it now starts with the third name.
    EXPECT_EQ(RowNames(), std::vector<std::string>(all.begin() + 2, all.end()));

    // "Удалить из списка" (Delete) puts the second one back where it was listed.
    Chosen().item(1)->setSelected(true);
    auto& remove = FindChild<QAction>(Chosen(), "DeleteMenuItem");
    EXPECT_EQ(remove.text(), "Удалить из списка");
    EXPECT_EQ(remove.shortcut(), QKeySequence(QKeySequence::Delete));
    remove.trigger();
    ASSERT_EQ(Chosen().count(), 1);
    EXPECT_EQ(RowNames(), std::vector<std::string>(all.begin() + 1, all.end()));
    // The first row is now the entry that came back. Dropping it appends it after the one still
    // chosen, which restores the order expected at the end.
    Rows().topLevelItem(0)->setSelected(true);
    DropSelected();

    // Selected, never dropped: not returned.
    Pick(0, 1);
    Rows().topLevelItem(0)->setSelected(true);
    QTest::mouseClick(&FindChild<QPushButton>(*Form, "OkButton"), Qt::LeftButton);
    EXPECT_EQ(Form->result(), QDialog::Accepted);
    // Compares pointers, so the picker must return the base's own entries. Both come from the
    // first subgroup although the second one is selected by now, because the chosen list survives
    // a change in the tree.
    EXPECT_EQ(Form->ParamsList(), (std::vector<TXParam*>{Entry(0, 0, 0), Entry(0, 0, 1)}));
}

TEST_F(AbakPicker, DisabledEntriesAreNeverListedAndAMainGroupListsNothing) {
    // Set before the node is picked: the disabled entries are consulted when the rows are built,
    // and changing them later does not refresh a list already shown.
    Form->DisabledParams() = {Entry(0, 0, 1)};
    Form->show();
    Pick(0, 0);
    const std::vector<std::string> rows = RowNames();
    EXPECT_EQ(std::count(rows.begin(), rows.end(), Entry(0, 0, 1)->GetTag()), 0);
    // The neighbouring entry is counted too, so an empty list would not pass for a correct one.
    EXPECT_EQ(std::count(rows.begin(), rows.end(), Entry(0, 0, 0)->GetTag()), 1);
    EXPECT_EQ(Rows().topLevelItem(0)->text(1).toStdString(), Entry(0, 0, 0)->GetName());
    // A main group yields no subgroup, so the rows of the previous pick are cleared and nothing
    // replaces them.
    Pick(0);
    EXPECT_EQ(Rows().topLevelItemCount(), 0);
}

// OK without a selection gives an empty list rather than the first row, and the same form can then
// be shown again for a real choice.
TEST_F(AbakPicker, SingleModeReturnsTheSelectedRowOrNothing) {
    Form->SetMultiSelect(false);
    Form->show();
    QTest::mouseClick(&FindChild<QPushButton>(*Form, "OkButton"), Qt::LeftButton);
    EXPECT_TRUE(Form->ParamsList().empty());
    // Showing the form again rebuilds the tree, so the node has to be picked after this call.
    Form->show();
    Pick(1, 0);
    // Nothing is chosen or disabled in this test, so row 2 of the list view is entry 2 of the
    // subgroup.
    Rows().topLevelItem(2)->setSelected(true);
    QTest::mouseClick(&FindChild<QPushButton>(*Form, "OkButton"), Qt::LeftButton);
    EXPECT_EQ(Form->ParamsList(), std::vector<TXParam*>{Entry(1, 0, 2)});
}

TEST_F(AbakPicker, TreeOnlyModeReturnsTheSelectedNodesLastFirst) {
    Form->SetTreeOnly(true);
    TMGroup* group0 = Base->GetGroups().GetItem(0);
    // The reference is taken once: every OK clears and refills this same vector, so it shows the
    // latest result in both halves of the test.
    const std::vector<TAbakPickedGroup>& picked = Form->SelectedGroups();
    // Two main groups.
    Form->show();
    // Selected in the order 2, 0 and expected back as 0, 2. Both nodes are at the top level, so
    // the sibling rule leaves them selected together.
    Tree().topLevelItem(2)->setSelected(true);
    Tree().topLevelItem(0)->setSelected(true);
    QTest::mouseClick(&FindChild<QPushButton>(*Form, "OkButton"), Qt::LeftButton);
    ASSERT_EQ(picked.size(), 2u);
    EXPECT_EQ(picked[0].Group, group0);
    EXPECT_EQ(picked[0].SubGroup, nullptr);
    EXPECT_EQ(picked[1].Group, Base->GetGroups().GetItem(2));
    // Two subgroups of one main group.
    Form->show();
    // The second show has replaced the nodes, which drops the earlier selection; the children are
    // therefore looked up anew.
    Tree().topLevelItem(0)->child(0)->setSelected(true);
    Tree().topLevelItem(0)->child(1)->setSelected(true);
    QTest::mouseClick(&FindChild<QPushButton>(*Form, "OkButton"), Qt::LeftButton);
    ASSERT_EQ(picked.size(), 2u);
    EXPECT_EQ(picked[0].SubGroup, group0->GetSubGroups().GetItem(1));
    EXPECT_EQ(picked[0].Group, nullptr);
    EXPECT_EQ(picked[1].SubGroup, group0->GetSubGroups().GetItem(0));
    // Group mode reports nodes only, so the list of entries has to stay empty.
    EXPECT_TRUE(Form->ParamsList().empty());
}

// Uses real clicks because the rule depends on the current node and on Ctrl and Shift, which a
// selection set from code would not exercise.
TEST_F(AbakPicker, GroupModeKeepsTheSelectionAmongSiblings) {
    Form->SetTreeOnly(true);
    Form->show();
    // A collapsed subgroup has no place on the screen to click, and a Shift range passes over only
    // the nodes that are shown.
    Tree().expandAll();
    // Clicks in the tree as the user makes them; each case names the node and what is then selected.
    struct Case {
        const char* click;
        Qt::KeyboardModifiers keys;
        int group, subgroup;  // subgroup -1: the main group itself
        std::vector<std::pair<int, int>> selected;
    };
    // Scrolls first, since the item's rectangle is relative to the viewport and a click outside
    // the visible part would miss the node.
    const auto click = [&](int group, int subgroup, Qt::KeyboardModifiers keys) {
        QTreeWidgetItem* node = Tree().topLevelItem(group);
        if (subgroup >= 0) node = node->child(subgroup);
        Tree().scrollToItem(node);
        QTest::mouseClick(Tree().viewport(), Qt::LeftButton, keys, Tree().visualItemRect(node).center());
    };
    // Collects in tree order with a main group ahead of its subgroups, so the comparison does not
    // depend on the order of the clicks.
    const auto selected = [&] {
        std::vector<std::pair<int, int>> nodes;
        for (int g = 0; g < Tree().topLevelItemCount(); ++g) {
            QTreeWidgetItem* group = Tree().topLevelItem(g);
            if (group->isSelected()) nodes.emplace_back(g, -1);
            for (int s = 0; s < group->childCount(); ++s)
                if (group->child(s)->isSelected()) nodes.emplace_back(g, s);
        }
        return nodes;
    };
    // Each case starts from the selection the one before it left. Ctrl on main group 2 drops the
    // two subgroups of group 0, and Ctrl on subgroup 1.0 later drops main groups 0 and 2. In the
    // last case the Shift range from group 0 to group 2 also runs over the expanded subgroups
    // between them; the range ends on a main group, so those are let go and the three main groups
    // remain.
    for (const Case& c : std::vector<Case>{
             {"a subgroup", Qt::NoModifier, 0, 0, {{0, 0}}},
             {"its sibling with Ctrl", Qt::ControlModifier, 0, 1, {{0, 0}, {0, 1}}},
             {"a main group with Ctrl", Qt::ControlModifier, 2, -1, {{2, -1}}},
             {"another main group with Ctrl", Qt::ControlModifier, 0, -1, {{0, -1}, {2, -1}}},
             {"a subgroup of another group with Ctrl", Qt::ControlModifier, 1, 0, {{1, 0}}},
             {"a main group", Qt::NoModifier, 0, -1, {{0, -1}}},
             {"a later main group with Shift", Qt::ShiftModifier, 2, -1, {{0, -1}, {1, -1}, {2, -1}}},
         }) {
        SCOPED_TRACE(c.click);
        click(c.group, c.subgroup, c.keys);
        EXPECT_EQ(selected(), c.selected);
    }
    QTest::mouseClick(&FindChild<QPushButton>(*Form, "OkButton"), Qt::LeftButton);
    // The three main groups of the last Shift click, with no subgroup from inside the range.
    EXPECT_EQ(Form->SelectedGroups().size(), 3u);
}

}  // namespace orvik
