// The main window's list: a cell's text by property name, the columns a mode shows, live values of
// a polled device, the root's device order, the list's popups, kept column widths, columns fitted to
// their text and the cost of a refresh tick.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QTest>
#include <QTreeView>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "core/AppStateUnit.h"
#include "core/GroupUnit.h"
#include "core/SettingsUnit.h"
#include "drivers/enron/OmniDevice.h"
#include "drivers/modbus/ModbusDevice.h"
#include "drivers/modbus/ModbusRegister.h"
#include "foundation/OSUnit.h"
#include "tests/support/InProcessRun.h"
#include "tests/support/ModbusServer.h"
#include "tests/support/TestSupport.h"
#include "ui/main/views/RegsList.h"
#include "ui/main/views/RegsListModel.h"
#include "ui/main/window/Main.h"
#include "ui/main/window/SystemTreeModel.h"
#include "ui/main/window/ViewSettings.h"

namespace orvik {

namespace {
using namespace std::chrono_literals;

// Keeps the order, so comparing captions checks the columns' sequence as well as their presence.
std::vector<std::string> Captions(const std::vector<TDeviceColumn*>& columns) {
    std::vector<std::string> out;
    for (const TDeviceColumn* c : columns) out.push_back(c->Name);
    return out;
}

// Throws for an unknown section, so a wrong name in a test ends it with a message instead of a
// null reference.
TDeviceColumnsList& ListOf(TAppViewSettings& settings, const std::string& section) {
    for (int i = 0; i < settings.GetCount(); ++i)
        if (settings.GetList(i)->GetSection() == section) return *settings.GetList(i);
    throw std::runtime_error("no list " + section);
}

// Counts how often a view asks for a cell's text. Other roles are passed on uncounted, because a
// view asks for several per cell and they would blur the limit.
class TCountingModel : public TRegsListModel {
public:
    QVariant data(const QModelIndex& index, int role) const override {
        if (role == Qt::DisplayRole) ++Calls;
        return TRegsListModel::data(index, role);
    }
    // Mutable because data is const and still has to count.
    mutable int Calls = 0;
};
}  // namespace

TEST(RegsListTexts, ACellIsReadByItsPropertyName) {
    test::TInProcessRun run;
    TModbusRegister reg;
    reg.FAddr = 100;
    reg.FWriteAddr = 100;  // one address for reading and writing
    // Finds the format by its digits, so the test does not depend on the order of the enumeration.
    for (int f = 0; f < ModbusFormatCount; ++f)
        if (ModbusFormatDigits(static_cast<TModbusFormat>(f)) == "1032")
            reg.FDataFormat = static_cast<TModbusFormat>(f);
    TOmniTag omni;
    struct TCase {
        TTag* Tag;
        const char* Property;
        std::optional<std::string> Text;
    };
    const TCase cases[] = {
        {&reg, "AddressString", "100"},
        {&reg, "DataFormatString", "1032"},
        {&reg, "PollOnce", "False"},
        {&omni, "RegsCountString", omni.GetRegsCountString()},
        {&reg, "NoSuchProperty", std::nullopt},
    };
    // An unknown property must give no value at all, which is different from the empty text that a
    // known but unset property gives.
    for (const TCase& c : cases) EXPECT_EQ(c.Tag->GetPropertyText(c.Property), c.Text) << c.Property;
    // Reading the broker of a tag without MQTT settings makes none.
    EXPECT_EQ(reg.GetPropertyText("MQTTBroker"), std::string());
    // Checked after the read above, since that read is what might have created the settings.
    EXPECT_FALSE(reg.HasMQTT());
}

// The locked case differs from the plain edit case in one column, the address, which shows that
// the protection flag alone removes it. Expected captions stand in display order, and the run
// lists hold the live columns that edit mode leaves out.
TEST(RegsListColumns, EachModeShowsItsColumns) {
    TAppViewSettings settings;
    TDeviceColumnsList& modbus = ListOf(settings, "modbus");
    struct TCase {
        const char* What;
        TDeviceColumnsList* List;
        bool Running, LockedAndProtected;
        std::vector<std::string> Captions;
    };
    const TCase cases[] = {
        {"edit", &modbus, false, false, {"Тег", "Тип", "Описание", "FullName", "Адрес"}},
        {"run", &modbus, true, false, {"Тег", "Тип", "Значение", "Качество", "Время", "Описание"}},
        {"edit, locked and protected", &modbus, false, true, {"Тег", "Тип", "Описание", "FullName"}},
        {"devices, run",
         &ListOf(settings, "none"),
         true,
         false,
         {"Устройство", "Тип", "ID", "Активный канал", "MQTT брокер", "Связь"}},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(Captions(PlanColumns(*c.List, c.Running, c.LockedAndProtected)), c.Captions) << c.What;
}

// Guards the cost of a refresh with 100000 rows. The window fits about 30 rows, and the limit
// allows 40 rows of cells: with the 6 run columns that is 240 reads, against 600000 if every row
// were read.
TEST(RegsListColumns, ARefreshTickAsksOnlyForTheRowsOnScreen) {
    test::TInProcessRun run;
    std::vector<std::unique_ptr<TModbusRegister>> owned;
    std::vector<TTag*> tags;
    for (int i = 0; i < 100000; ++i) {
        owned.push_back(std::make_unique<TModbusRegister>());
        tags.push_back(owned.back().get());
    }
    TAppViewSettings settings;
    TCountingModel model;
    model.ShowTags(&tags, PlanColumns(ListOf(settings, "modbus"), true, false));
    QTreeView view;
    // With uniform heights the view measures one row instead of asking each of the 100000 for its
    // size.
    view.setUniformRowHeights(true);
    view.setRootIsDecorated(false);
    view.setModel(&model);
    view.resize(600, view.sizeHintForRow(0) * 30 + view.header()->height());
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    QCoreApplication::processEvents();
    // The first painting has asked for cells too, so the count restarts once the window is up and
    // pending events are done.
    model.Calls = 0;
    const int first = view.indexAt(QPoint(1, 1)).row();
    model.RefreshRows(first, first + 30);
    // Repaints at once instead of queuing an update, so the reads have happened before the count
    // is checked.
    view.viewport()->repaint();
    EXPECT_GT(model.Calls, 0);
    EXPECT_LT(model.Calls, 40 * model.columnCount());
}

// The rows walk through each rule of the fitting. In the case that gives room back, the shown
// width of 430 is ignored: 70 and 150 make 220, the room is 300, and the spare 80 makes the
// description 230. In the last case 200 and 150 already exceed 300, so nothing is added.
TEST(RegsListColumns, ADefaultWidthFitsItsTextAChosenOneStaysAndTheDescriptionFillsTheRoom) {
    struct TCase {
        const char* What;
        std::vector<TColumnFit> Columns;  // Width, Default, Content, Shown, FreeText
        int Room;
        std::vector<int> Widths;
    };
    const TCase cases[] = {
        {"a default wider than its text stays", {{70, 70, 40, 0, false}}, 500, {70}},
        {"a default narrower than its text grows to it", {{50, 50, 90, 0, false}}, 500, {90}},
        {"a width the user chose stays, even when narrower", {{30, 50, 90, 0, false}}, 500, {30}},
        {"a grown column does not narrow while the list stays", {{50, 50, 60, 90, false}}, 500, {90}},
        {"the description takes the room the others leave",
         {{70, 70, 40, 0, false}, {150, 150, 100, 0, true}},
         500,
         {70, 430}},
        {"the description gives back room it was given",
         {{70, 70, 40, 0, false}, {150, 150, 100, 430, true}},
         300,
         {70, 230}},
        {"no room left: the description keeps its own width",
         {{200, 200, 0, 0, false}, {150, 150, 0, 0, true}},
         300,
         {200, 150}},
    };
    for (const TCase& c : cases) EXPECT_EQ(FitColumnWidths(c.Columns, c.Room), c.Widths) << c.What;
    // The defaults are the view settings' own.
    EXPECT_EQ(DefaultColumnWidth("none", "DeviceTypeString"), 50);
    // Ties the rule to the real settings: a lookup under a wrong section or property would give 0,
    // as the next check shows, and no column would then count as having its default width.
    EXPECT_EQ(DefaultColumnWidth("modbus", "Description"), 250);
    EXPECT_EQ(DefaultColumnWidth("none", "NoSuchProperty"), 0);
}

namespace {
// A configuration with one Modbus device polled from a server in the same process. Registers 0 to
// 9 hold 1 to 10 and tag T0 to T9 reads the register of its own number, so row r is expected to
// show r + 1.
class MainWindowList : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 10; ++i) Slave.SetRegister(i, static_cast<std::uint16_t>(i + 1));
        Slave.Start();
        AppSettings().UpdatePeriod = 500;
        Run.Config.GetOPCUAServers().Clear();  // no OPC UA server here: tests run side by side
        auto [device, g] = Run.MakeModbusDevice(Run.AddSlaveChannel(Slave.GetPort(), 300));
        device->SetName("Dev1");
        device->FDefPeriod = {100, 100};
        for (int i = 0; i < 10; ++i) {
            auto tag = std::make_unique<TModbusRegister>();
            tag->SetName("T" + std::to_string(i));
            tag->SetVarType(varWord);
            tag->FSpaceType = TModbusSpaceType::msRHR;
            tag->FAddr = static_cast<std::uint16_t>(i);
            tag->SetGroup(g);
            // The device takes over the released tag, so the loop must not use the pointer
            // afterwards.
            device->AddTag(tag.release());
        }
        // Taken before the move below, which leaves the local pointer empty.
        Dev1 = device.get();
        Run.Config.GetDevices().Add(std::move(device));
        Run.Config.GetDevices().UpdateTagsNames();
    }
    // The text of a cell by the caption of its column.
    static std::string Cell(TMainForm& form, int row, const std::string& caption) {
        // Looks the column up on each call, since its position differs between edit and run mode.
        // A missing column gives a marker text, so a failed comparison names the caption.
        TRegsListModel* model = form.ListModel();
        for (int c = 0; c < model->columnCount(); ++c)
            if (model->Column(c)->Name == caption)
                return model->index(row, c).data().toString().toStdString();
        return "<no column " + caption + ">";
    }
    // Tells which popup the list uses at the moment by comparing actions: the view carries those
    // of its current popup, so finding the popup's first action there is enough. Gives null when
    // none matches.
    static QMenu* ListPopup(TMainForm& form) {
        for (const char* name : {"TagsPopup", "TagsPopup2", "TagsPopup3"}) {
            QMenu* menu = form.ContextMenu(name);
            if (!menu->actions().isEmpty() &&
                form.EditRegsView()->actions().contains(menu->actions().front()))
                return menu;
        }
        return nullptr;
    }

    // Declared before Run and so destroyed after it: the server outlives the configuration whose
    // device polls it.
    test::TModbusServer Slave{test::TModbusServer::TMode::mTcp};
    test::TInProcessRun Run;
    // Borrowed: the device belongs to the configuration inside Run.
    TModbusDevice* Dev1 = nullptr;
};
}  // namespace

// Follows values from the server to the cells, then a changed register, then a lost connection.
// The cells are read straight from the model, while the connection label is a widget the window
// updates, so the waits on the label also process events.
TEST_F(MainWindowList, ARunShowsLiveValuesAndTheConnection) {
    TMainForm form;
    // Attached before the device is shown, so the resets and row changes that follow are checked
    // too; a breach of the model's contract ends the test.
    QAbstractItemModelTester tester(form.ListModel(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    form.show();
    form.ShowDeviceSettings(Dev1);
    ASSERT_EQ(form.ListModel()->rowCount(), 10);
    form.StartCommand();
    ASSERT_TRUE(AppState().GetRunning());
    // Waits for all ten rows together, because the tags need not get their first values at the
    // same moment.
    const auto allRead = [&] {
        for (int r = 0; r < 10; ++r)
            if (Cell(form, r, "Значение") != std::to_string(r + 1)) return false;
        return true;
    };
    ASSERT_TRUE(test::WaitUntil(allRead, 60s)) << Cell(form, 0, "Значение");
    EXPECT_EQ(Cell(form, 0, "Качество"), "Good limit ok");
    auto* label = form.findChild<QLabel*>("ConnectionLabel");
    ASSERT_TRUE(test::WaitUntil(
        [&] {
            QCoreApplication::processEvents();
            return label->text().toStdString() == "Есть связь с устройством";
        },
        60s));
    // The register held 4 until now, so seeing 77 proves a new poll and not a leftover value.
    Slave.SetRegister(3, 77);
    EXPECT_TRUE(test::WaitUntil([&] { return Cell(form, 3, "Значение") == "77"; }, 60s));
    Slave.Stop();
    EXPECT_TRUE(test::WaitUntil(
        [&] {
            QCoreApplication::processEvents();
            return label->text().toStdString() == "Нет связи с устройством";
        },
        60s));
    form.StopCommand();
}

// Grouped and ungrouped devices are added in turn, so neither plain adding order nor sorting by
// name gives the expected list. Dev1 leads because the fixture added it first and it has no group;
// within each half the adding order stays.
TEST_F(MainWindowList, TheRootListsUngroupedDevicesFirst) {
    auto group = std::make_unique<TDeviceGroup>();
    group->SetName("A");
    // Kept because the list takes ownership on the next line, while the devices below still need
    // the group as their owner.
    TDeviceGroup* a = group.get();
    Run.Config.GetGroupsList().Add(std::move(group));
    std::vector<std::string> order;
    for (const char* name : {"G1", "U1", "G2", "U2", "G3"}) {
        auto device = std::make_unique<TModbusDevice>();
        device->Init();
        device->SetName(name);
        // Only the names starting with G join the group; the others stay at the root.
        if (name[0] == 'G') device->SetOwner(a);
        Run.Config.GetDevices().Add(std::move(device));
    }
    TMainForm form;
    TRegsListModel* model = form.ListModel();
    std::vector<std::string> shown;
    for (int r = 0; r < model->rowCount(); ++r)
        shown.push_back(model->index(r, 0).data().toString().toStdString());
    EXPECT_EQ(shown, (std::vector<std::string>{"Dev1", "U1", "U2", "G1", "G2", "G3"}));
}

// Replaces two commands with recorders, so the test sees which one a double click runs without
// opening a dialog or writing to the device.
TEST_F(MainWindowList, PopupsDoubleClickAndColumnWidths) {
    std::vector<std::string> ran;
    TMainForm form;
    form.BindCommand(TMainCommand::WriteTag, [&] { ran.push_back("write"); });
    form.BindCommand(TMainCommand::EditTag, [&] { ran.push_back("edit"); });
    form.show();
    form.ShowDeviceSettings(Dev1);
    auto* list = static_cast<QTreeView*>(form.EditRegsView());

    // Two rows in edit mode: the several-rows popup.
    list->selectionModel()->select(form.ListModel()->index(0, 0),
                                   QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // Select adds to the selection instead of replacing it, so both rows are now selected and the
    // popup for several rows is expected.
    list->selectionModel()->select(form.ListModel()->index(1, 0),
                                   QItemSelectionModel::Select | QItemSelectionModel::Rows);
    ASSERT_NE(ListPopup(form), nullptr);
    EXPECT_EQ(ListPopup(form)->objectName().toStdString(), "TagsPopup2");

    // A dragged width is in view.xml at once.
    int address = -1;
    for (int c = 0; c < form.ListModel()->columnCount(); ++c)
        if (form.ListModel()->Column(c)->PropertyName == "AddressString") address = c;
    ASSERT_GE(address, 0);
    // Resizing from code sends the same header signal as a drag, so the window's handler runs
    // before this call returns.
    list->header()->resizeSection(address, 120);
    // Read with no event processing in between: the width must be saved by the resize itself and
    // not by a later timer or on closing.
    const std::string xml = test::ReadFile(GetViewSettingsFilePath());
    EXPECT_NE(xml.find("<AddressString width=\"120\""), std::string::npos) << xml;

    // In a run a double click writes, unless a client is connected.
    form.StartCommand();
    ASSERT_TRUE(AppState().GetRunning());
    // Sent directly, without mouse events. The exact comparison also shows that the edit command
    // did not run.
    emit list->doubleClicked(form.ListModel()->index(0, 0));
    EXPECT_EQ(ran, std::vector<std::string>{"write"});
    form.StopCommand();
}

// Checks on a real window what the fitting test checks with numbers: each column but the
// description shows its text whole, and together they fill the list exactly.
TEST_F(MainWindowList, ColumnsShowTheirTextWholeAndTheDescriptionTakesTheRoomLeft) {
    TMainForm form;
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    // Wider than the tests' screen: made so by the user, since a window opens whole on its screen.
    form.resize(2000, 540);
    QCoreApplication::processEvents();
    auto* list = static_cast<QTreeView*>(form.EditRegsView());
    auto* view = static_cast<QAbstractItemView*>(list);
    TRegsListModel* model = form.ListModel();
    ASSERT_GT(model->rowCount(), 0);  // the root's device list
    QHeaderView* header = list->header();
    int description = -1, type = -1, used = 0;
    for (int c = 0; c < model->columnCount(); ++c) {
        if (model->Column(c)->Name == "Описание") description = c;
        if (model->Column(c)->Name == "Тип") type = c;
        // Added before the description is skipped, because the sum compared with the viewport must
        // include it.
        used += header->sectionSize(c);
        if (model->Column(c)->Name == "Описание") continue;
        // The header's hint covers the caption and the view's hint covers the cells, so the wider
        // of the two is the least width that cuts nothing off.
        EXPECT_GE(header->sectionSize(c), std::max(header->sectionSizeHint(c), view->sizeHintForColumn(c)))
            << model->Column(c)->Name;
    }
    ASSERT_GE(description, 0);
    ASSERT_GE(type, 0);
    EXPECT_EQ(used, list->viewport()->width());
    // Shows that the description really grew beyond its width in the settings, which the sum alone
    // would not prove.
    EXPECT_GT(header->sectionSize(description), model->Column(description)->Width);

    // A width the user drags stays, and the description takes the room it leaves.
    const int wide = header->sectionSize(description);
    const int typeWide = header->sectionSize(type);
    // 30 differs from the default, so it counts as the user's choice and must not be widened to
    // fit the text again. The room it frees goes to the description: had the column been 60 wide,
    // the description would gain 30.
    header->resizeSection(type, 30);
    EXPECT_EQ(model->Column(type)->Width, 30);
    EXPECT_EQ(header->sectionSize(type), 30);
    EXPECT_EQ(header->sectionSize(description), wide + typeWide - 30);
    // Puts the default back, so the saved width counts as unchosen again.
    header->resizeSection(type, DefaultColumnWidth("none", "DeviceTypeString"));
}

// The tag sits in C, inside B, inside A, under the device. Showing it must open each level above
// C, select C in the tree and bring the tag's row into view in the list.
TEST_F(MainWindowList, ShowTagOpensEveryGroupAboveIt) {
    TGroup* parent = nullptr;
    TGroup* deepest = nullptr;
    for (const char* name : {"A", "B", "C"}) {
        auto group = std::make_unique<TGroup>(true);
        group->SetName(name);
        group->SetParent(parent);
        // Each group becomes the parent of the next one, and the last one made stays as the
        // deepest. The pointer is taken before the move below hands the group to the device.
        deepest = parent = group.get();
        Dev1->GetGroups().Add(std::move(group));
    }
    auto tag = std::make_unique<TModbusRegister>();
    tag->SetName("Deep");
    tag->SetGroup(deepest);
    // Kept for ShowTag, since the device owns the tag from the next line on.
    TTag* deep = tag.get();
    Dev1->AddTag(tag.release());
    TMainForm form;
    form.show();
    form.ShowTag(deep);
    QTreeView* tree = form.SystemTreeView();
    auto* model = static_cast<TSystemTreeModel*>(tree->model());
    // Every node above the tag's group is open (a node without children has nothing to open).
    for (TGroup* g = deepest->GetParent(); g; g = g->GetParent())
        EXPECT_TRUE(tree->isExpanded(model->IndexOf(form.TreeState().Find(g)))) << g->GetName();
    // The loop above covers the groups only; the device node over them has to be open as well.
    EXPECT_TRUE(tree->isExpanded(model->IndexOf(form.TreeState().Find(Dev1))));
    EXPECT_EQ(form.SelectedNode(), form.TreeState().Find(deepest));
    auto* list = static_cast<QTreeView*>(form.EditRegsView());
    ASSERT_TRUE(list->currentIndex().isValid());
    // Compares the name and not a row number, so the check holds wherever the list places the tag.
    EXPECT_EQ(form.ListModel()->index(list->currentIndex().row(), 0).data().toString().toStdString(), "Deep");
    // Being the current row is not enough: some part of it must lie within the visible area.
    EXPECT_TRUE(list->viewport()->rect().intersects(list->visualRect(list->currentIndex())));
}

}  // namespace orvik
