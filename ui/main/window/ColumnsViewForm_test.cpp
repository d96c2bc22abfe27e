// The columns dialog on the Modbus kind, and the "Колонки" command that runs it over the global
// settings and view.xml.
#include "ui/main/window/ColumnsViewForm.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/OSUnit.h"
#include "tests/support/TestSupport.h"
#include "ui/base/DialogsControl.h"
#include "ui/base/testing/ModalDriver.h"

namespace orvik::test {

namespace {
// Reads the captions from top to bottom, so comparing the result checks order as well as content.
std::vector<std::string> ColumnsViewFormItems(const QListWidget& box) {
    std::vector<std::string> items;
    for (int i = 0; i < box.count(); ++i) items.push_back(box.item(i)->text().toStdString());
    return items;
}
// Reads the column list itself, including the run-only columns that the boxes leave out.
std::vector<std::string> ColumnsViewFormCaptions(const TDeviceColumnsList& list) {
    std::vector<std::string> names;
    for (int i = 0; i < list.GetCount(); ++i) names.push_back(list.GetItem(i)->Name);
    return names;
}
// Copies the columns of every kind into one flat vector. Being values, they form a snapshot that
// later edits to the settings do not change.
std::vector<TDeviceColumn> Columns(const TAppViewSettings& settings) {
    std::vector<TDeviceColumn> columns;
    for (int l = 0; l < settings.GetCount(); ++l)
        for (int i = 0; i < settings.GetList(l)->GetCount(); ++i)
            columns.push_back(*settings.GetList(l)->GetItem(i));
    return columns;
}
// Selects the rows of these captions, and only them.
void Select(QListWidget& box, const std::vector<std::string>& captions) {
    // Rows selected with setSelected add up under extended selection, so the old ones are cleared
    // first. An empty caption list thus leaves nothing selected.
    box.clearSelection();
    for (const std::string& caption : captions) {
        const auto found = box.findItems(QString::fromStdString(caption), Qt::MatchExactly);
        // Guards the front() call below. A failed ASSERT leaves only this helper, and the calling
        // test goes on.
        ASSERT_EQ(found.size(), 1) << caption;
        found.front()->setSelected(true);
    }
}
void ColumnsViewFormClick(const QWidget& form, const char* button) {
    // Sends a real mouse click, so the button's connection is tested along with its handler.
    QTest::mouseClick(&FindChild<QPushButton>(form, button), Qt::LeftButton);
}

// Both lists follow the order of the column list, which Refresh keeps. The 5 shown and 8 hidden
// captions make up the 13 columns the dialog can edit; run-only ones are in neither.
const std::vector<std::string> ModbusShown{"Тег", "Тип", "Описание", "FullName", "Адрес"};
const std::vector<std::string> ModbusHidden{"Доступ",         "MQTT брокер",        "MQTT топик",
                                            "Однокр-й опрос", "Размер в регистрах", "Команда",
                                            "Формат",         "Значимые биты"};

// Each test gets a fresh form with default settings. Showing it in SetUp is what fills the boxes,
// as the constructor leaves them empty.
class ColumnsDialog : public ::testing::Test {
protected:
    void SetUp() override {
        Form.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&Form));
    }
    QListWidget& Hidden() { return FindChild<QListWidget>(Form, "HiddenColumnsBox"); }
    QListWidget& Shown() { return FindChild<QListWidget>(Form, "VisibleColumnsBox"); }
    // Looks the list up on each call, because the default button replaces the whole settings
    // object and a kept reference would go stale.
    const TDeviceColumnsList& Modbus() { return *Form.Settings().GetItem(dtModbus); }

    TColumnsViewForm Form;
};
}  // namespace

TEST_F(ColumnsDialog, OpensOnTheModbusKindWithItsShownAndHiddenColumns) {
    auto& kinds = FindChild<QComboBox>(Form, "DeviceTypeBox");
    ASSERT_EQ(kinds.count(), 20);
    EXPECT_EQ(kinds.currentIndex(), 0);
    EXPECT_EQ(kinds.itemText(0).toStdString(), "Modbus, СПТ 940(Modbus)");
    EXPECT_EQ(kinds.itemText(19).toStdString(), "OPC DA клиент");
    EXPECT_EQ(Form.windowTitle().toStdString(), "Колонки устройств");
    EXPECT_EQ(ColumnsViewFormItems(Shown()), ModbusShown);
    EXPECT_EQ(ColumnsViewFormItems(Hidden()), ModbusHidden);
    EXPECT_EQ(Shown().selectionMode(), QAbstractItemView::ExtendedSelection);
    EXPECT_EQ(Hidden().selectionMode(), QAbstractItemView::ExtendedSelection);

    // Another kind: its own list, the channel columns among the hidden ones.
    kinds.setCurrentIndex(11);
    // setCurrentIndex does not emit activated, so the test emits it to stand for the user's choice
    // and trigger the refill.
    emit kinds.activated(11);
    EXPECT_EQ(ColumnsViewFormItems(Shown()),
              (std::vector<std::string>{"Тег", "Тип", "Описание", "FullName"}));
    EXPECT_EQ(ColumnsViewFormItems(Hidden()).back(), "Период опроса рез., мс");
}

TEST_F(ColumnsDialog, UpAndDownExchangeAShownColumnWithItsShownNeighbourOnly) {
    // "Описание" is row 2 of the shown box and "Тип" row 1, but in the column list they stand at 9
    // and 1. The exchange has to bridge the columns between them.
    Select(Shown(), {"Описание"});
    ColumnsViewFormClick(Form, "UpButton");
    EXPECT_EQ(ColumnsViewFormItems(Shown()),
              (std::vector<std::string>{"Тег", "Описание", "Тип", "FullName", "Адрес"}));
    EXPECT_EQ(Shown().currentRow(), 1);
    const std::vector<std::string> after = ColumnsViewFormCaptions(Modbus());
    // Only positions 1 and 9 differ from the default order; the run-only columns at 2 to 4 and the
    // hidden ones at 5 to 8 stay where they were.
    EXPECT_EQ(
        std::vector<std::string>(after.begin(), after.begin() + 12),
        (std::vector<std::string>{"Тег", "Описание", "Значение", "Качество", "Время", "Доступ", "MQTT брокер",
                                  "MQTT топик", "Однокр-й опрос", "Тип", "FullName", "Адрес"}));
    // The exchanged columns carry their own widths along.
    EXPECT_EQ(Modbus().GetItem(1)->Width, 250);
    EXPECT_EQ(Modbus().GetItem(9)->Width, 70);

    struct Step {
        std::vector<std::string> Selected;
        const char* Button;
        std::vector<std::string> Shown;
    };
    // The steps share one form, so each starts from the order the previous one left. The first
    // three change nothing: top row up, bottom row down, no selection. The last moves "Описание"
    // from row 1 to row 2, because row order decides which selected column is first, not the order
    // of the captions given; that restores the default order.
    for (const Step& s : std::vector<Step>{
             {{"Тег"}, "UpButton", {"Тег", "Описание", "Тип", "FullName", "Адрес"}},
             {{"Адрес"}, "DownButton", {"Тег", "Описание", "Тип", "FullName", "Адрес"}},
             {{}, "DownButton", {"Тег", "Описание", "Тип", "FullName", "Адрес"}},
             // The first selected one moves.
             {{"FullName", "Описание"}, "DownButton", {"Тег", "Тип", "Описание", "FullName", "Адрес"}},
         }) {
        SCOPED_TRACE(s.Button);
        Select(Shown(), s.Selected);
        ColumnsViewFormClick(Form, s.Button);
        EXPECT_EQ(ColumnsViewFormItems(Shown()), s.Shown);
    }
}

TEST_F(ColumnsDialog, ShowAndHideMoveColumnsBetweenTheBoxesButNeverRunOnlyOnes) {
    Select(Hidden(), {"Команда", "Доступ"});
    ColumnsViewFormClick(Form, "ShowColButton");
    // Shown columns appear at their place in the list, not at the end: "Доступ" at position 5
    // falls between "Тип" at 1 and "Описание" at 9, while "Команда" at 13 comes after "Адрес" at
    // 11.
    EXPECT_EQ(ColumnsViewFormItems(Shown()),
              (std::vector<std::string>{"Тег", "Тип", "Доступ", "Описание", "FullName", "Адрес", "Команда"}));
    Select(Shown(), {"Тип"});
    ColumnsViewFormClick(Form, "HideColButton");
    // "Тип" stands at position 1 of the list, ahead of the other hidden columns, so it heads the
    // box.
    EXPECT_EQ(ColumnsViewFormItems(Hidden()).front(), "Тип");
    ColumnsViewFormClick(Form, "HideAllButton");
    EXPECT_EQ(Shown().count(), 0);
    EXPECT_EQ(Hidden().count(), 13);
    ColumnsViewFormClick(Form, "ShowAllButton");
    EXPECT_EQ(Hidden().count(), 0);
    EXPECT_EQ(Shown().count(), 13);
    // The run-only columns kept their visibility and never showed.
    for (int i = 2; i < 5; ++i) {
        EXPECT_EQ(Modbus().GetItem(i)->ViewMode, dcvmRun);
        EXPECT_TRUE(Modbus().GetItem(i)->Visible);
        EXPECT_TRUE(
            Shown().findItems(QString::fromStdString(Modbus().GetItem(i)->Name), Qt::MatchExactly).empty());
    }
}

namespace {
class ColumnsCommand : public ::testing::Test {
protected:
    // Runs the command with the dialog driven by steps; true when it ended with OK.
    bool Run(const std::function<void(QWidget&)>& steps) {
        // The steps are handed over before the command starts, because the command does not return
        // until its dialog has closed.
        TModalDriver driver;
        driver.Then([&](QWidget& modal) {
            // Counted while the dialog is open, since its registration ends with the command.
            OpenDialogs = DialogsControl().GetCount();
            steps(modal);
        });
        return ShowColumnsSettingsForm(Global, [this] { ++Refreshes; });
    }
    static bool FileExists() { return std::filesystem::exists(GetViewSettingsFilePath()); }

    TAppViewSettings Global;
    int Refreshes = 0;
    int OpenDialogs = 0;
};
}  // namespace

TEST_F(ColumnsCommand, OkPutsTheDialogsCopyBackWritesTheFileAndRebuildsTheList) {
    ASSERT_TRUE(Run([](QWidget& modal) {
        Select(FindChild<QListWidget>(modal, "HiddenColumnsBox"), {"Команда"});
        ColumnsViewFormClick(modal, "ShowColButton");
        ColumnsViewFormClick(modal, "OkButton");
    }));
    EXPECT_EQ(OpenDialogs, 1);
    EXPECT_EQ(DialogsControl().GetCount(), 0);
    EXPECT_EQ(Refreshes, 1);
    // Position 13 of the Modbus list is "Команда", hidden by default, so a true value can only
    // come from the dialog's copy.
    EXPECT_TRUE(Global.GetItem(dtModbus)->GetItem(13)->Visible);
    TXmlDocument document;
    // Reads the written file back, to show that the change was saved as well as kept in memory.
    LoadXmlDocument(document, GetViewSettingsFilePath());
    EXPECT_EQ(GetAttributeValue(
                  document.child("root").child("columns").child("modbus").child("CommandString"), "visible"),
              "True");
}

TEST_F(ColumnsCommand, DefaultsThenOkResetEveryKindNotOnlyTheShownOne) {
    TDeviceColumnsList& omni = *Global.GetItem(dtOmni);
    // Spoils order and width in Omni, a kind the dialog does not open on, and visibility in
    // Modbus, so a reset of the selected kind alone would fail the final comparison.
    std::swap(*omni.GetItem(0), *omni.GetItem(13));
    omni.GetItem(0)->Width = 7;
    Global.GetItem(dtModbus)->GetItem(5)->Visible = true;
    ASSERT_TRUE(Run([](QWidget& modal) {
        ColumnsViewFormClick(modal, "DefaultButton");
        EXPECT_EQ(ColumnsViewFormItems(FindChild<QListWidget>(modal, "VisibleColumnsBox")), ModbusShown);
        ColumnsViewFormClick(modal, "OkButton");
    }));
    EXPECT_EQ(Columns(Global), Columns(TAppViewSettings()));
}

TEST_F(ColumnsCommand, CancelChangesNeitherTheSettingsNorTheFile) {
    // Makes the global settings differ from the defaults. Otherwise a default click that leaked
    // through despite the cancel would go unnoticed.
    Global.GetItem(dtOmni)->GetItem(0)->Width = 7;
    const std::vector<TDeviceColumn> before = Columns(Global);
    EXPECT_FALSE(Run([](QWidget& modal) {
        ColumnsViewFormClick(modal, "DefaultButton");
        ColumnsViewFormClick(modal, "ShowAllButton");
        ColumnsViewFormClick(modal, "CancelButton");
    }));
    EXPECT_EQ(Columns(Global), before);
    // Saving happens only after OK, so a cancelled dialog must leave no file behind.
    EXPECT_FALSE(FileExists());
    EXPECT_EQ(Refreshes, 0);
    EXPECT_EQ(DialogsControl().GetCount(), 0);
}

}  // namespace orvik::test
