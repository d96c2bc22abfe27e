// The device catalogue offscreen: its sixty rows in their order, the OK caption's Cyrillic letters,
// and the kind GetDeviceType answers for OK, a double click, Cancel and Esc.
#include <gtest/gtest.h>

#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ui/base/DialogsControl.h"
#include "ui/base/testing/ModalDriver.h"
#include "ui/forms/common/SelectDeviceUnit.h"

namespace orvik {

namespace {
using test::FindChild;

// Looks the list up by object name, so the name set in the form's constructor is part of what
// these tests rely on.
QListWidget& List(const QWidget& form) {
    return FindChild<QListWidget>(form, "DevicesListBox");
}
}  // namespace

// Builds the form without running it, which is enough because the constructor fills the list.
TEST(SelectDevice, TheCatalogueShowsItsSixtyRowsInOrderWithTheFirstSelected) {
    TSelectDeviceForm form(nullptr);
    EXPECT_EQ(form.windowTitle().toStdString(), SelectDeviceTexts::Caption);
    QListWidget& list = List(form);
    // Asserted because the lines below dereference the items at rows 0 and 59.
    ASSERT_EQ(list.count(), 60);
    EXPECT_FALSE(list.isSortingEnabled());
    EXPECT_EQ(list.item(0)->text().toStdString(), "Modbus");
    EXPECT_EQ(list.item(59)->text().toStdString(), "Системная информация");
    std::set<int> kinds;
    for (int row = 0; row < list.count(); ++row) {
        const TDeviceCatalogueRow& expected = DeviceCatalogue()[static_cast<std::size_t>(row)];
        EXPECT_EQ(list.item(row)->text().toStdString(), expected.Caption) << row;
        EXPECT_EQ(list.item(row)->data(Qt::UserRole).toInt(), expected.Type) << row;
        kinds.insert(expected.Type);
    }
    // Sixty rows giving sixty different kinds means that no kind is listed twice.
    EXPECT_EQ(kinds.size(), 60u);
    // Kinds with forms that are not offered, and kinds without forms.
    for (TDeviceType hidden : {dtSet4TM01, dtSet4TM02, dtSeb1TM01, dtSeb1TM02, dtSeb1TM02M, dtSeb1TM03,
                               dtNone, dtSystemInfo, dtPulsarPulseCounter, dtChannel, dtMilur107, dtMilur307})
        EXPECT_EQ(kinds.count(hidden), 0u) << hidden;
    EXPECT_EQ(list.currentRow(), 0);
    EXPECT_EQ(form.GetSelectedDeviceType(), dtModbus);

    // "ОК" in Cyrillic letters, not the Latin "OK".
    const QByteArray ok = FindChild<QPushButton>(form, "OkButton").text().toUtf8();
    EXPECT_EQ(ok, QByteArray("\xD0\x9E\xD0\x9A"));
    EXPECT_EQ(FindChild<QPushButton>(form, "CancelButton").text().toStdString(), "Отмена");
    // The current row survives clearSelection, so dtNone here shows that the answer follows the
    // selection.
    list.clearSelection();
    EXPECT_EQ(form.GetSelectedDeviceType(), dtNone);
}

// Each case closes the dialog in its own way from inside its modal loop. "OK at once" touches no
// row and so gets the kind of the preselected first one, dtModbus.
TEST(SelectDevice, GetDeviceTypeAnswersTheChosenKindAndNoneWhenCancelled) {
    struct Case {
        const char* name;
        std::function<void(QWidget&)> act;
        TDeviceType expected;
    };
    const std::vector<Case> cases{
        {"OK at once", [](QWidget& form) { FindChild<QPushButton>(form, "OkButton").click(); }, dtModbus},
        {"Cancel", [](QWidget& form) { FindChild<QPushButton>(form, "CancelButton").click(); }, dtNone},
        {"Esc", [](QWidget& form) { QTest::keyClick(&form, Qt::Key_Escape); }, dtNone},
        {"double click on the last row",
         [](QWidget& form) {
             QListWidget& list = List(form);
             QListWidgetItem* last = list.item(list.count() - 1);
             // Sixty rows don't fit the list's height, so the last one must be scrolled into view
             // before its rectangle is a place to click. The rectangle is in viewport coordinates,
             // which is why the mouse events go to the viewport and not to the list.
             list.scrollToItem(last);
             const QPoint at = list.visualItemRect(last).center();
             QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, at);
             QTest::mouseDClick(list.viewport(), Qt::LeftButton, {}, at);
         },
         dtSysInfo},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both start at values the checks below reject, so a step that did not run fails the test.
        int registered = -1;
        bool current = false;
        test::TModalDriver driver;
        // The form's registration and address can only be seen while it is open, so they are
        // recorded here, before the action closes it.
        driver.Then([&](QWidget& form) {
            registered = DialogsControl().GetCount();
            current = SelectDeviceForm() == &form;
            c.act(form);
        });
        EXPECT_EQ(GetDeviceType(nullptr), c.expected);
        EXPECT_EQ(registered, 1);
        EXPECT_TRUE(current);
        // After the return, whether by OK or Cancel, nothing may be left behind: no registered
        // dialog and no pointer to the destroyed form.
        EXPECT_EQ(DialogsControl().GetCount(), 0);
        EXPECT_EQ(SelectDeviceForm(), nullptr);
    }
}

}  // namespace orvik
