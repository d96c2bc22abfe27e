/*
 * Tests the screen checker on real Qt dialogs: most of them build a window, show it, run the
 * checks and compare the faults found with the expected ones. The first test starts from a sound
 * dialog and plants one fault at a time, so a fault too many fails it as much as a missing one.
 * Others cover the rules with finer borders: shared keys, tab pages and labelled rows. The last
 * two run over the registered screens, so they need RegisterEveryScreen before they read the
 * registry. Faults are joined into one text, so a failure prints the lot.
 */
#include "tools/screens/ScreenCheck.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QVBoxLayout>

#include <functional>
#include <memory>

#include "tools/screens/EveryScreen.h"
#include "ui/base/ModalForm.h"

namespace orvik::test {

namespace {

// A small sound dialog: a labelled edit and OK and Cancel in a box, at the size its layout asks.
std::unique_ptr<QDialog> CleanDialog() {
    auto dialog = std::make_unique<QDialog>();
    // Faults of the window as a whole are expected under this name, so the table's window rows use
    // it as their Object.
    dialog->setObjectName("CleanDialog");
    // The widgets are made without a parent; the layout gives them to the dialog, so freeing the
    // dialog frees them too.
    auto* page = new QVBoxLayout(dialog.get());
    auto* fields = new QFormLayout;
    auto* name = new QLineEdit;
    name->setObjectName("NameEdit");
    fields->addRow(QString::fromUtf8("Имя устройства"), name);
    // Nested under the page's layout, the form layout is still found by findChild, which is how
    // the plants add their rows.
    page->addLayout(fields);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    buttons->setObjectName("Buttons");
    page->addWidget(buttons);
    return dialog;
}

// Pages under the dialog's fields: a short page shown, a tall one (a list 500 high) aside.
QTabWidget* PlantTallPageAside(QDialog& dialog) {
    auto* pages = new QTabWidget;
    auto* shown = new QWidget;
    auto* rows = new QFormLayout(shown);
    auto* address = new QLineEdit;
    address->setObjectName("AddressEdit");
    rows->addRow(QString::fromUtf8("Адрес"), address);
    pages->addTab(shown, QString::fromUtf8("Устройство"));
    auto* aside = new QWidget;
    auto* list = new QTableView;
    list->setObjectName("TopicsView");
    // A tab widget asks for room for its largest page, so this height stretches the window
    // although the page in front holds a single edit.
    list->setMinimumHeight(500);
    (new QVBoxLayout(aside))->addWidget(list);
    pages->addTab(aside, QString::fromUtf8("MQTT"));
    // Index 0 is the fields' layout and index 1 was the buttons, so the pages go between the two.
    static_cast<QVBoxLayout*>(dialog.layout())->insertWidget(1, pages);
    // Tab goes from the name to the pages, as they stand under it.
    QWidget::setTabOrder(dialog.findChild<QLineEdit*>("NameEdit"), pages);
    // Returned so that a test can still change how the pages are sized before the dialog is shown.
    return pages;
}

// Returns void because ASSERT_TRUE needs it. Waiting for exposure lets the layouts settle, so the
// checks read final sizes.
void ShowChecked(QDialog& dialog) {
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
}

// One row of the table: Plant spoils a sound dialog, Check and Object are the kind and name the
// single fault must carry, and Name only labels the trace.
struct TPlantedFault {
    const char* Name;
    TScreenCheck Check;
    const char* Object;
    // Runs before the dialog is shown, and must cause its own fault alone: hence the placeholders
    // and tab orders some plants set as well.
    std::function<void(QDialog&)> Plant;
};

}  // namespace

TEST(ScreenCheck, FindsEachPlantedFaultByKindAndNameAndNothingInASoundDialog) {
    const TPlantedFault planted[] = {
        {"cut label", TScreenCheck::CutText, "CutLabel",
         [](QDialog& dialog) {
             auto* label = new QLabel(QString::fromUtf8("Период опроса устройства, мс"));
             label->setObjectName("CutLabel");
             // The fixed width overrides the label's own size hint, so the layout cannot widen it
             // to fit the text.
             label->setFixedWidth(40);
             dialog.layout()->addWidget(label);
         }},
        {"cut header section", TScreenCheck::CutText, "QHeaderView in ValuesView",
         [](QDialog& dialog) {
             auto* model = new QStandardItemModel(1, 2, &dialog);
             model->setHorizontalHeaderLabels(
                 {QString::fromUtf8("Тег"), QString::fromUtf8("Период опроса осн., мс")});
             auto* view = new QTableView;
             view->setObjectName("ValuesView");
             view->setModel(model);
             // Only section 1 is narrowed; the short text of section 0 keeps the default width, so
             // one section is cut and not two. The fault names the header and the view it belongs
             // to.
             view->setColumnWidth(1, 40);
             view->setMinimumWidth(300);
             dialog.layout()->addWidget(view);
         }},
        {"overlap", TScreenCheck::Misplaced, "OverEdit",
         [](QDialog& dialog) {
             // A child of the dialog but not in its layout, so no layout moves it and it keeps the
             // geometry set below.
             auto* over = new QLineEdit(&dialog);
             over->setObjectName("OverEdit");
             // Names the edit, so that it is not reported as unlabelled besides being misplaced.
             over->setPlaceholderText(QString::fromUtf8("Адрес"));
             over->setGeometry(dialog.findChild<QLineEdit*>("NameEdit")->geometry().translated(5, 0));
         }},
        {"unlabelled edit", TScreenCheck::Unlabelled, "LonelyEdit",
         [](QDialog& dialog) {
             auto* lonely = new QLineEdit;
             lonely->setObjectName("LonelyEdit");
             dialog.layout()->addWidget(lonely);
         }},
        {"no way to close", TScreenCheck::NoClose, "CleanDialog",
         [](QDialog& dialog) {
             // Both ways out have to go: the buttons here, and the close box by flags that
             // customize the title bar and ask for the title alone. Either one left would satisfy
             // the check.
             delete dialog.findChild<QDialogButtonBox*>("Buttons");
             dialog.setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
         }},
        {"half-empty", TScreenCheck::HalfEmpty, "CleanDialog",
         [](QDialog& dialog) {
             // The stretch takes the spare height under the buttons, so the controls stay small
             // and together while the window is fixed far larger than they need.
             static_cast<QVBoxLayout*>(dialog.layout())->addStretch(1);
             dialog.setFixedSize(600, 500);
         }},
        {"half-empty shown page", TScreenCheck::HalfEmpty, "CleanDialog",
         [](QDialog& dialog) { PlantTallPageAside(dialog); }},
        {"one key on two actions", TScreenCheck::Keys, "SaveAction",
         [](QDialog& dialog) {
             // Both actions keep the default window context, so both hear Ctrl+S wherever the
             // focus is. The pair gives one fault, under the action added first.
             for (const char* name : {"SaveAction", "StoreAction"}) {
                 auto* action = new QAction(&dialog);
                 action->setObjectName(name);
                 action->setShortcut(QKeySequence(QString::fromUtf8("Ctrl+S")));
                 dialog.addAction(action);
             }
         }},
        {"Tab going up", TScreenCheck::TabOrder, "PortEdit",
         [](QDialog& dialog) {
             auto* address = new QLineEdit;
             address->setObjectName("AddressEdit");
             dialog.findChild<QFormLayout*>()->addRow(QString::fromUtf8("Адрес"), address);
             auto* port = new QLineEdit;
             port->setObjectName("PortEdit");
             dialog.findChild<QFormLayout*>()->addRow(QString::fromUtf8("Порт"), port);
             // The name, the port under the address, then the address.
             QWidget::setTabOrder(dialog.findChild<QLineEdit*>("NameEdit"), port);
             // Each call puts its second widget right after its first, so the calls follow the
             // chain. Port to address goes up and is the fault, named by the control Tab leaves;
             // from address on to the buttons Tab goes down again.
             QWidget::setTabOrder(port, address);
         }},
        {"Tab going left on its row", TScreenCheck::TabOrder, "RightEdit",
         [](QDialog& dialog) {
             auto* row = new QHBoxLayout;
             auto* left = new QLineEdit;
             left->setObjectName("LeftEdit");
             left->setPlaceholderText(QString::fromUtf8("Адрес чтения"));
             auto* right = new QLineEdit;
             right->setObjectName("RightEdit");
             right->setPlaceholderText(QString::fromUtf8("Адрес записи"));
             row->addWidget(left);
             row->addWidget(right);
             // The row has no label, which is why both edits carry placeholders.
             dialog.findChild<QFormLayout*>()->addRow(row);
             QWidget::setTabOrder(dialog.findChild<QLineEdit*>("NameEdit"), right);
             QWidget::setTabOrder(right, left);
         }},
        {"title wider than the window", TScreenCheck::Title, "CleanDialog",
         [](QDialog& dialog) {
             // The title takes no part in the layout, so the dialog stays as narrow as its fields
             // and buttons ask.
             dialog.setWindowTitle(
                 QString::fromUtf8("Экспорт настроек в CSV файл для ввода данных в сервер"));
         }},
        {"memo keeping Tab", TScreenCheck::Keys, "NotesMemo",
         [](QDialog& dialog) {
             // By default this editor types a tab character instead of passing the focus on, so
             // nothing more has to be set.
             auto* memo = new QPlainTextEdit;
             memo->setObjectName("NotesMemo");
             dialog.findChild<QFormLayout*>()->addRow(QString::fromUtf8("Примечание"), memo);
             // The memo joined the dialog after the buttons; without this Tab would reach it last,
             // going up to it.
             QWidget::setTabOrder(dialog.findChild<QLineEdit*>("NameEdit"), memo);
         }},
    };
    for (const TPlantedFault& fault : planted) {
        SCOPED_TRACE(fault.Name);
        std::unique_ptr<QDialog> dialog = CleanDialog();
        fault.Plant(*dialog);
        ShowChecked(*dialog);
        const std::vector<TScreenFault> found = CheckScreen("planted", *dialog, {});
        std::string lines;
        for (const TScreenFault& each : found) lines += each.Line() + "\n";
        // Stops here on any other count, since the lines below read found[0].
        ASSERT_EQ(found.size(), 1u) << lines;
        EXPECT_EQ(found[0].Check, fault.Check) << lines;
        EXPECT_EQ(found[0].Object, fault.Object) << lines;
        // Searching back from position 0 makes this a prefix test: the line must start with, say,
        // "planted: CutLabel: ", and the reason's wording is left free.
        EXPECT_EQ(found[0].Line().rfind("planted: " + std::string(fault.Object) + ": ", 0), 0u) << lines;

        // What the window's design asks for is allowed by name and kind, and by kind alone.
        EXPECT_TRUE(CheckScreen("planted", *dialog, {{fault.Object, fault.Check, "given"}}).empty());
        EXPECT_TRUE(CheckScreen("planted", *dialog, {{"", fault.Check, "given"}}).empty());
        // Picks a kind that differs from the row's own: a CutText row tries NoClose, any other row
        // tries CutText. An allowance for the right object but the wrong kind must hide nothing.
        const TScreenCheck other =
            fault.Check == TScreenCheck::CutText ? TScreenCheck::NoClose : TScreenCheck::CutText;
        EXPECT_EQ(CheckScreen("planted", *dialog, {{fault.Object, other, "given"}}).size(), 1u);
    }

    std::unique_ptr<QDialog> clean = CleanDialog();
    ShowChecked(*clean);
    // The baseline for the table: were the untouched dialog to have a fault, the single faults
    // above would prove little.
    for (const TScreenFault& fault : CheckScreen("clean", *clean, {})) ADD_FAILURE() << fault.Line();
}

// Qt runs a key's action only when one action alone hears it where the focus is: a key shared by
// actions on two lists side by side is sound, one the window and a list both hear runs neither.
TEST(ScreenCheck, AKeyIsAFaultOnlyWhereOneFocusHearsItTwice) {
    // The values index the array of widgets below, from Window at 0 to ContextMenu at 5, so the
    // two orders must change together.
    enum TOn { Window, MenuBar, LeftList, RightList, Panel, ContextMenu };
    struct TKey {
        TOn On;
        Qt::ShortcutContext Context;
        bool Enabled;
    };
    struct TCase {
        const char* Name;
        std::vector<TKey> Keys;
        bool Fault;
    };
    // Heard while the focus is in the widget or anything inside it, so a key on Panel is heard
    // from RightList too, but one on LeftList is not.
    const Qt::ShortcutContext inside = Qt::WidgetWithChildrenShortcut;
    // A case is a fault when some single place of the focus hears both keys. With the focus in
    // LeftList, the menu bar's window-wide key and the list's own are both heard; with the two
    // lists side by side, no focus is inside both.
    const TCase cases[] = {
        {"two in the window", {{Window, Qt::WindowShortcut, true}, {Window, Qt::WindowShortcut, true}}, true},
        {"menu bar's item and a list's",
         {{MenuBar, Qt::WindowShortcut, true}, {LeftList, inside, true}},
         true},
        {"lists side by side", {{LeftList, inside, true}, {RightList, inside, true}}, false},
        {"a panel and a list inside it", {{Panel, inside, true}, {RightList, inside, true}}, true},
        {"a list and the list alone", {{LeftList, inside, true}, {LeftList, Qt::WidgetShortcut, true}}, true},
        {"one disabled", {{MenuBar, Qt::WindowShortcut, true}, {LeftList, inside, false}}, false},
        {"a context menu no view carries",
         {{MenuBar, Qt::WindowShortcut, true}, {ContextMenu, inside, true}},
         false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        QDialog dialog;
        auto* column = new QVBoxLayout(&dialog);
        auto* bar = new QMenuBar;
        QMenu* file = bar->addMenu(QString::fromUtf8("Файл"));
        column->setMenuBar(bar);
        auto* left = new QTableView;
        left->setObjectName("LeftList");
        auto* panel = new QWidget;
        panel->setObjectName("Panel");
        // Standing inside the panel, not beside it, makes the case of a panel and its list
        // possible.
        auto* right = new QTableView(panel);
        right->setObjectName("RightList");
        (new QVBoxLayout(panel))->addWidget(right);
        auto* sides = new QHBoxLayout;
        sides->addWidget(left);
        sides->addWidget(panel);
        column->addLayout(sides);
        // The dialog owns the menu, but no widget is given it, so its key should clash with
        // nothing.
        auto* popup = new QMenu(&dialog);
        int n = 0;
        for (const TKey& key : c.Keys) {
            auto* action = new QAction(&dialog);
            // Numbered from 1 afresh in each case, so the first key is always Action1 and the
            // second Action2, as the expected line has them.
            action->setObjectName(QString::fromUtf8("Action%1").arg(++n));
            action->setShortcut(QKeySequence(QString::fromUtf8("Ctrl+E")));
            action->setShortcutContext(key.Context);
            action->setEnabled(key.Enabled);
            QWidget* on[] = {&dialog, nullptr, left, right, panel, popup};
            // The menu bar's action goes into its menu rather than onto a widget, so the null at
            // that place in the array is not used.
            if (key.On == MenuBar)
                file->addAction(action);
            else
                on[key.On]->addAction(action);
        }
        ShowChecked(dialog);
        // Runs the key check alone, so what the other checks make of this bare dialog does not
        // matter.
        const std::vector<TScreenFault> found = FindKeyFaults("keys", dialog);
        std::string lines;
        for (const TScreenFault& each : found) lines += each.Line() + "\n";
        EXPECT_EQ(found.size(), c.Fault ? 1u : 0u) << lines;
        // The count is tested again because EXPECT_EQ goes on after a failure, and found may be
        // empty.
        if (c.Fault && found.size() == 1) {
            EXPECT_EQ(found[0].Line(), "keys: Action1: key Ctrl+E is also Action2's here: Qt runs neither");
        }
    }
}

// The counterpart of the planted half-empty page: the same two pages, but fitted to the current
// one before the dialog is shown, must give no fault.
TEST(ScreenCheck, ATabPageSizedToItselfIsNotHalfEmpty) {
    std::unique_ptr<QDialog> dialog = CleanDialog();
    FitTabsToCurrentPage(*PlantTallPageAside(*dialog));
    ShowChecked(*dialog);
    for (const TScreenFault& fault : CheckScreen("fitted", *dialog, {})) ADD_FAILURE() << fault.Line();
}

TEST(ScreenCheck, ALabelNamesTheFirstInputOfItsRowAndATextFitsExactly) {
    QDialog dialog;
    auto* fields = new QFormLayout(&dialog);
    auto* range = new QHBoxLayout;
    auto* from = new QLineEdit;
    from->setObjectName("FromEdit");
    auto* to = new QLineEdit;
    to->setObjectName("ToEdit");
    range->addWidget(from);
    range->addWidget(to);
    fields->addRow(QString::fromUtf8("Значимые биты"), range);
    auto* fitting = new QLabel(QString::fromUtf8("Порт"));
    fitting->setObjectName("FittingLabel");
    // The border case: exactly the width the text asks for, with nothing to spare, must not count
    // as cut.
    fitting->setFixedWidth(fitting->sizeHint().width());
    fields->addRow(fitting);
    ShowChecked(dialog);

    const std::vector<TScreenFault> found = CheckScreen("rows", dialog, {});
    std::string lines;
    for (const TScreenFault& each : found) lines += each.Line() + "\n";
    // One fault settles both halves: the label names FromEdit but not the second edit of its row,
    // and the exactly fitting label is not reported.
    ASSERT_EQ(found.size(), 1u) << lines;
    EXPECT_EQ(found[0].Object, "ToEdit") << lines;
    EXPECT_EQ(found[0].Check, TScreenCheck::Unlabelled) << lines;
}

// Every page of the device and tag forms: opened on its first page and switched straight to it, the
// window fits it and passes the checks; going through the pages in turn, the window never shrinks, so
// OK stays where it was or moves out.
TEST(ScreenCheck, EveryPageOfTheSettingsFormsFitsAndPassesTheChecksAndTheWindowNeverShrinks) {
    RegisterEveryScreen();
    int forms = 0;
    std::string lines;
    for (const TScreen& screen : RegisteredScreens()) {
        // Keeps the names that start with either prefix.
        if (screen.Name.rfind("device-form-", 0) != 0 && screen.Name.rfind("tag-form-", 0) != 0) continue;
        // This window lives through all the pages to show how its size changes in turn; the one
        // made inside the loop is new for each page, so earlier pages cannot have widened it.
        const std::unique_ptr<QWidget> inTurn = ShowScreen(screen);
        auto* turnPages = inTurn->findChild<QTabWidget*>();
        if (!turnPages) continue;
        ++forms;
        QSize seen = inTurn->size();
        for (int page = 0; page < turnPages->count(); ++page) {
            const std::string at = screen.Name + " page " + turnPages->tabText(page).toStdString();
            turnPages->setCurrentIndex(page);
            // Lets the layout and resize events the switch has posted run before the size is read.
            QCoreApplication::processEvents();
            EXPECT_GE(inTurn->width(), seen.width()) << at;
            EXPECT_GE(inTurn->height(), seen.height()) << at;
            // Each page is compared with the one before it: heights of 400, 450, 430 would pass
            // the second page and fail the third.
            seen = inTurn->size();

            const std::unique_ptr<QWidget> window = ShowScreen(screen);
            auto* pages = window->findChild<QTabWidget*>();
            pages->setCurrentIndex(page);
            QCoreApplication::processEvents();
            const QWidget& shown = *pages->currentWidget();
            // The height must reach what the page would like, while the width need only reach its
            // minimum, so a page may be narrower than its hint.
            EXPECT_GE(shown.height(), shown.sizeHint().height()) << at;
            EXPECT_GE(shown.width(), shown.minimumSizeHint().width()) << at;
            // The page's name is passed along with the screen's, so a fault line tells which page
            // it came from.
            for (const TScreenFault& fault : CheckScreen(at, *window, screen.Allowances))
                lines += fault.Line() + "\n";
        }
    }
    // Guards against passing on nothing: if the prefixes stopped matching or the forms lost their
    // tabs, the loop would skip them silently.
    EXPECT_GT(forms, 50);
    EXPECT_TRUE(lines.empty()) << lines;
}

TEST(ScreenCheck, EveryRegisteredScreenPassesTheChecks) {
    RegisterEveryScreen();
    // With no screens registered the list of faults would be empty as well, and the test would
    // pass without checking one.
    ASSERT_FALSE(RegisteredScreens().empty());
    const std::vector<std::string> faults = CheckRegisteredScreens();
    std::string lines;
    for (const std::string& fault : faults) lines += fault + "\n";
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults:\n" << lines;
}

}  // namespace orvik::test
