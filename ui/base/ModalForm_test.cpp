#include "ui/base/ModalForm.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <string>
#include <tuple>
#include <vector>

#include "ui/base/EmbeddedForm.h"
#include "ui/base/FormWidgets.h"
#include "ui/base/testing/ModalDriver.h"

namespace orvik::test {

TEST(ModalForm, WhileCloseIsHeldOnlyCancelEndsItAndThenEscCloses) {
    TModalForm form;
    form.SetEnableClose(false);  // as while a work of the form runs
    std::vector<bool> openAfter;
    TModalDriver driver;
    driver.Then(
        [&](QWidget& modal) {
            QTest::keyClick(&modal, Qt::Key_Escape);
            openAfter.push_back(modal.isVisible());
            modal.close();  // the close box
            openAfter.push_back(modal.isVisible());
            form.accept();
            openAfter.push_back(modal.isVisible());
            form.Cancel();
        },
        &form);
    EXPECT_EQ(form.exec(), QDialog::Rejected);
    EXPECT_EQ(openAfter, (std::vector<bool>{true, true, true}));

    // Cancel let the form close: the next Esc ends it.
    EXPECT_TRUE(form.GetEnableClose());
    driver.Then([](QWidget& modal) { QTest::keyClick(&modal, Qt::Key_Escape); }, &form);
    EXPECT_EQ(form.exec(), QDialog::Rejected);
}

// A settings form's frame makes OK and Cancel before the fields the form then adds, so they come first
// in Tab's order; the user still starts in the first field, and Enter there accepts.
TEST(ModalForm, TheFocusStartsOnTheFirstFieldNotOnOkUnlessTheFormPutItElsewhere) {
    for (const bool formChooses : {false, true}) {
        SCOPED_TRACE(formChooses ? "the form chose" : "nothing chosen");
        TModalForm form;
        const forms::TFormFrame frame = forms::MakeFormFrame(form, "OK", "Отмена");
        QObject::connect(frame.OkButton, &QPushButton::clicked, &form, &QDialog::accept);
        auto* pages = new QTabWidget;
        auto* page = new QWidget;
        auto* rows = new QFormLayout(page);
        auto* name = new QLineEdit;
        auto* address = new QLineEdit;
        rows->addRow(QString::fromUtf8("Имя"), name);
        rows->addRow(QString::fromUtf8("Адрес"), address);
        pages->addTab(page, QString::fromUtf8("Устройство"));
        frame.MainPanel->layout()->addWidget(pages);
        if (formChooses) address->setFocus();
        QWidget* focused = nullptr;
        TModalDriver driver;
        driver.Then(
            [&](QWidget& modal) {
                QApplication::setActiveWindow(&modal);
                ASSERT_TRUE(QTest::qWaitForWindowActive(&modal));
                focused = QApplication::focusWidget();
                QTest::keyClick(focused, Qt::Key_Return);
            },
            &form);
        EXPECT_EQ(form.exec(), QDialog::Accepted);
        EXPECT_EQ(focused, formChooses ? address : name);
    }
}

TEST(ModalForm, IsCentredOnItsOwnerWithAFixedBorderAndOnlyTheSystemMenu) {
    QWidget owner;
    owner.setGeometry(60, 40, 640, 480);
    owner.show();
    TModalForm form(&owner);
    form.SetFixedBorder(true);
    auto* controls = new QVBoxLayout(&form);
    controls->addWidget(new QLineEdit);
    form.show();
    EXPECT_LE((form.frameGeometry().center() - owner.frameGeometry().center()).manhattanLength(), 1);
    EXPECT_EQ(form.minimumSize(), form.maximumSize());
    const Qt::WindowFlags flags = form.windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::WindowSystemMenuHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowContextHelpButtonHint));
}

namespace {
// A settings form: a short page of three fields, a tall page (a list 400 high) and OK below.
struct TPagedForm {
    TModalForm Form;
    QTabWidget* Pages;
    QWidget* Short;
    QWidget* Tall;
    QWidget* Late;  // a field of the short page shown later

    explicit TPagedForm(bool fixedBorder) {
        Form.SetFixedBorder(fixedBorder);
        auto* column = new QVBoxLayout(&Form);
        Pages = new QTabWidget;
        Short = new QWidget;
        auto* rows = new QFormLayout(Short);
        for (const char* caption : {"Name", "Address", "Period"}) rows->addRow(caption, new QLineEdit);
        Late = new QLineEdit;
        rows->addRow(Late);
        Late->hide();
        Pages->addTab(Short, "Device");
        Tall = new QWidget;
        auto* list = new QWidget;
        list->setMinimumSize(300, 400);
        (new QVBoxLayout(Tall))->addWidget(list);
        Pages->addTab(Tall, "MQTT");
        column->addWidget(Pages);
        column->addWidget(new QPushButton("OK"));
    }
    // The height the shown page has beyond what it asks for.
    int SpareHeight() const {
        const QWidget* page = Pages->currentWidget();
        return page->height() - page->sizeHint().height();
    }
    bool Fixed() const { return Form.minimumSize() == Form.maximumSize(); }
};
}  // namespace

TEST(ModalForm, OpensFittingTheShownPageAndGrowsOnceForALargerPage) {
    for (const bool fixedBorder : {false, true}) {
        SCOPED_TRACE(fixedBorder ? "fixed border" : "resizable");
        TPagedForm paged(fixedBorder);
        paged.Form.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&paged.Form));
        // The short page fills the window's page area: not the tall page's height with a blank under it.
        EXPECT_GE(paged.SpareHeight(), 0);
        EXPECT_LE(paged.SpareHeight(), 10);
        EXPECT_LT(paged.Form.height(), 400);
        EXPECT_EQ(paged.Fixed(), fixedBorder);

        paged.Pages->setCurrentIndex(1);
        EXPECT_GE(paged.SpareHeight(), 0);
        EXPECT_LE(paged.SpareHeight(), 10);
        const QSize grown = paged.Form.size();
        EXPECT_GT(grown.height(), 400);
        EXPECT_EQ(paged.Fixed(), fixedBorder);

        // Back on the short page the window keeps its size: OK stays where it was.
        paged.Pages->setCurrentIndex(0);
        EXPECT_EQ(paged.Form.size(), grown);
        EXPECT_EQ(paged.Fixed(), fixedBorder);

        // A resizable form may be made larger, never smaller than what it shows needs.
        paged.Form.resize(grown + QSize(100, 100));
        EXPECT_EQ(paged.Form.size(), fixedBorder ? grown : grown + QSize(100, 100));
        paged.Form.resize(grown - QSize(50, 50));
        EXPECT_EQ(paged.Form.size(), grown);
    }
}

TEST(ModalForm, GrowsWhenTheShownPageNeedsMoreRoom) {
    for (const bool fixedBorder : {false, true}) {
        SCOPED_TRACE(fixedBorder ? "fixed border" : "resizable");
        TPagedForm paged(fixedBorder);
        paged.Form.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&paged.Form));
        const int before = paged.Form.height();
        paged.Late->show();
        EXPECT_TRUE(QTest::qWaitFor([&] { return paged.Form.height() > before; }, 60000));
        EXPECT_GE(paged.SpareHeight(), 0);
        EXPECT_GE(paged.Late->height(), paged.Late->sizeHint().height());
    }
}

TEST(ModalForm, AResizableFormGrowsOnlyWhereAListOrAFieldTakesTheRoom) {
    // Fields alone: wider gives the fields room, taller would only spread the rows.
    TModalForm fields;
    auto* rows = new QFormLayout(&fields);
    auto* name = new QLineEdit;
    rows->addRow("Name", name);
    rows->addRow(new QPushButton("OK"));
    fields.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&fields));
    const QSize opened = fields.size();
    fields.resize(opened + QSize(100, 100));
    EXPECT_EQ(fields.size(), opened + QSize(100, 0));
    EXPECT_GT(name->width(), opened.width() / 2);

    // A list takes the height; the field above it keeps its own.
    TModalForm listed;
    auto* column = new QVBoxLayout(&listed);
    auto* filter = new QLineEdit;
    auto* list = new QTreeWidget;
    column->addWidget(filter);
    column->addWidget(list);
    column->addWidget(new QPushButton("OK"));
    listed.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&listed));
    const int listHeight = list->height();
    const int filterHeight = filter->height();
    listed.resize(listed.size() + QSize(100, 100));
    QTest::qWait(0);
    EXPECT_EQ(list->height(), listHeight + 100);
    EXPECT_EQ(filter->height(), filterHeight);
}

namespace {
QLineEdit* ModalFormEdit(const char* name) {
    auto* edit = new QLineEdit;
    edit->setObjectName(name);
    return edit;
}

// Where Tab takes the focus, press by press from the focused control, by object name.
std::vector<std::string> ModalFormTabs(int presses) {
    std::vector<std::string> visited;
    for (int i = 0; i < presses; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        visited.push_back(QApplication::focusWidget()
                              ? QApplication::focusWidget()->objectName().toStdString()
                              : std::string("nothing"));
    }
    return visited;
}
}  // namespace

// Controls made in any order (the frame's buttons first, a later row before an earlier one, the right
// box before the left): Tab reads the form as it stands, row by row, a box whole before the next, the
// page's bar before the page, each page as shown, and a control shown later in its place.
TEST(ModalForm, TabFollowsTheScreenPageByPageWhateverOrderTheControlsWereMadeIn) {
    TModalForm form;
    const forms::TFormFrame frame = forms::MakeFormFrame(form, "OK", "Отмена");
    frame.OkButton->setObjectName("OkButton");
    frame.CancelButton->setObjectName("CancelButton");
    auto* top = new QGridLayout;
    top->addWidget(ModalFormEdit("TypeEdit"), 1, 0);
    top->addWidget(ModalFormEdit("WriteEdit"), 1, 1);
    top->addWidget(ModalFormEdit("NameEdit"), 0, 0, 1, 2);
    QLineEdit* extra = ModalFormEdit("ExtraEdit");
    top->addWidget(extra, 2, 0);
    extra->hide();
    static_cast<QVBoxLayout*>(frame.MainPanel->layout())->addLayout(top);
    auto* pages = new QTabWidget;
    auto* boxes = new QWidget;
    auto* side = new QHBoxLayout(boxes);
    auto* right = new QGroupBox("Запись");
    auto* left = new QGroupBox("Чтение");
    for (auto [box, first, second] :
         {std::tuple{right, "R1Edit", "R2Edit"}, std::tuple{left, "L1Edit", "L2Edit"}}) {
        auto* rows = new QVBoxLayout(box);
        QLineEdit* lower = ModalFormEdit(second);
        rows->addWidget(lower);
        rows->insertWidget(0, ModalFormEdit(first));
    }
    side->addWidget(left);
    side->addWidget(right);
    pages->addTab(boxes, "Адреса");
    auto* more = new QWidget;
    auto* moreRows = new QFormLayout(more);
    QLineEdit* lowerOnPage = ModalFormEdit("P2Edit");
    moreRows->addRow("Второе", lowerOnPage);
    auto* spin = new QSpinBox;
    spin->setObjectName("P3Spin");
    moreRows->addRow("Третье", spin);
    moreRows->insertRow(0, "Первое", ModalFormEdit("P1Edit"));
    pages->addTab(more, "Ещё");
    frame.MainPanel->layout()->addWidget(pages);

    TModalDriver driver;
    driver.Then(
        [&](QWidget& modal) {
            QApplication::setActiveWindow(&modal);
            ASSERT_TRUE(QTest::qWaitForWindowActive(&modal));
            ASSERT_EQ(QApplication::focusWidget()->objectName(), "NameEdit");
            EXPECT_EQ(
                ModalFormTabs(10),
                (std::vector<std::string>{"TypeEdit", "WriteEdit", "qt_tabwidget_tabbar", "L1Edit", "L2Edit",
                                          "R1Edit", "R2Edit", "OkButton", "CancelButton", "NameEdit"}));
            pages->setCurrentIndex(1);
            extra->show();
            EXPECT_EQ(ModalFormTabs(9),
                      (std::vector<std::string>{"TypeEdit", "WriteEdit", "ExtraEdit", "qt_tabwidget_tabbar",
                                                "P1Edit", "P2Edit", "P3Spin", "OkButton", "CancelButton"}));
            form.Cancel();
        },
        &form);
    form.exec();
}

// However narrow its fields, a form is as wide as its title bar needs to show the title whole; fields
// wider than that keep the form at their width.
TEST(ModalForm, IsNeverNarrowerThanItsTitleBarNeeds) {
    const QString longTitle = QString::fromUtf8("Экспорт настроек в CSV файл");
    for (const bool fixed : {false, true})
        for (const bool across : {false, true}) {
            SCOPED_TRACE(std::string(fixed ? "fixed" : "resizable") + (across ? ", a row" : ", a column"));
            for (const QString& title : {longTitle, QString("A")}) {
                TModalForm form;
                form.SetFixedBorder(fixed);
                form.setWindowTitle(title);
                auto* layout =
                    new QBoxLayout(across ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom, &form);
                auto* edit = new QLineEdit;
                edit->setFixedWidth(title == longTitle ? 40 : 300);
                layout->addWidget(edit);
                const int fields = layout->totalSizeHint().width();
                form.show();
                ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
                if (title == longTitle) {
                    ASSERT_GT(TitleBarWidth(form), fields);
                    EXPECT_GE(form.width(), TitleBarWidth(form));
                    EXPECT_LE(form.width(), TitleBarWidth(form) + 20);
                    // The user cannot make it narrower either.
                    form.resize(fields, form.height());
                    EXPECT_GE(form.width(), TitleBarWidth(form));
                } else {
                    EXPECT_EQ(form.width(), fields);
                }
            }
        }
}

TEST(EmbeddedForm, FillsItsPanelWithNoBorderOrStandsAloneAsAWindow) {
    QWidget owner;
    auto* panel = new QWidget(&owner);
    panel->setGeometry(10, 10, 300, 200);
    auto* embedded = new TEmbeddedForm(&owner, *panel);
    owner.resize(400, 300);
    owner.show();
    panel->resize(320, 240);
    panel->layout()->activate();
    EXPECT_TRUE(embedded->GetAsChild());
    EXPECT_FALSE(embedded->isWindow());
    EXPECT_EQ(embedded->parentWidget(), panel);
    EXPECT_EQ(embedded->geometry(), panel->rect());
    EXPECT_TRUE(embedded->isVisible());

    auto* alone = new TEmbeddedForm(&owner);
    EXPECT_FALSE(alone->GetAsChild());
    EXPECT_TRUE(alone->isWindow());
    EXPECT_EQ(alone->parentWidget(), &owner);
}

}  // namespace orvik::test
