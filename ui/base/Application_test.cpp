/*
 * Checks the application object in a live event loop: numbers in C form beside Russian words, the
 * focus frame left out of item views, the placing of windows as they open, and errors caught at
 * the loop. The tests share state of the whole process, namely the locale and the seams for
 * messages and file dialogs, so TProgramSeams puts back what it swaps. Where a call blocks in a
 * modal window, a TModalDriver is given its steps first and answers the window while the call
 * waits. The last test turns to that driver itself.
 */
#include "ui/base/Application.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <clocale>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/printf.h>

#include "foundation/Exceptions.h"
#include "foundation/FormatsUnit.h"
#include "foundation/OSUnit.h"
#include "foundation/XmlUnit.h"
#include "ui/base/FileDialogs.h"
#include "ui/base/Messages.h"
#include "ui/base/QtDispatcher.h"
#include "ui/base/testing/ModalDriver.h"
#include "ui/base/testing/ScriptedSeams.h"

namespace orvik::test {

TEST(OrvikApplication, NumbersKeepTheCFormInTheUsersLocale) {
    // The application object took the locale from LANG=ru_RU.UTF-8, where 0.5 reads "0,5".
    ASSERT_NE(std::string(std::setlocale(LC_CTYPE, nullptr)).find("ru_RU"), std::string::npos)
        << "run with LANG=ru_RU.UTF-8 (as ctest does) and that locale installed";
    // The Russian locale is proved to be in force just above, so "C" here shows that this one
    // category was reset; in a process started under the C locale the same check would prove
    // nothing.
    EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
    char printed[16];
    std::snprintf(printed, sizeof printed, "%.1f", 0.5);
    EXPECT_STREQ(printed, "0.5");
    EXPECT_EQ(fmt::sprintf("%.1f", 0.5), "0.5");
    EXPECT_EQ(StrToFloat("0.5"), 0.5);
}

// The cells hold no items, so an unselected row should be pure background, and a pixel of another
// colour inside it counts as a trace of a focus frame.
TEST(OrvikApplication, AViewDrawsNoFocusFrameOnARowThatIsNotSelected) {
    QTableWidget view(2, 1);
    view.setSelectionBehavior(QAbstractItemView::SelectRows);
    view.resize(300, 200);
    view.show();
    view.activateWindow();
    // A view draws its focus frame only while it has the focus in an active window, so both are
    // asserted; otherwise the picture would be clean without the style's help.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
    view.setFocus();
    ASSERT_TRUE(view.hasFocus());
    // Row 0 is the current one but not selected; row 1 is selected.
    view.selectionModel()->setCurrentIndex(view.model()->index(0, 0), QItemSelectionModel::NoUpdate);
    // Selecting through the selection model leaves the current index where it was, so row 0 stays
    // current while row 1 alone is selected.
    view.selectionModel()->select(view.model()->index(1, 0),
                                  QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    const QImage picture = view.viewport()->grab().toImage();
    const QRect row = view.visualRect(view.model()->index(0, 0));
    const QColor base = view.palette().color(QPalette::Base);
    // QRect's bottom() and right() are the last pixels inside, so the loops leave out two pixels
    // on each side: a row with top 0 and height 30 has bottom 29 and is scanned from 2 to 27.
    int marked = 0;
    // Inside the cell, clear of its grid lines: nothing but the background.
    for (int y = row.top() + 2; y < row.bottom() - 1; ++y)
        for (int x = row.left() + 2; x < row.right() - 1; ++x)
            if (picture.pixelColor(x, y) != base) ++marked;
    EXPECT_EQ(marked, 0);
    // The counter-check: the selected row must differ from the background, which shows that the
    // grabbed picture really has painted rows in it.
    const QRect selected = view.visualRect(view.model()->index(1, 0));
    EXPECT_NE(picture.pixelColor(selected.center()), base);
}

// Every window opens whole on its screen: one larger than the screen is made to fit, one placed
// past an edge comes back inside, one too large even at its least size keeps its top left on the
// screen, and one inside stays where and as large as it was.
TEST(OrvikApplication, EveryWindowOpensWholeOnItsScreen) {
    const QRect room = QGuiApplication::primaryScreen()->availableGeometry();
    struct TCase {
        const char* Name;
        bool Dialog;
        // The position is that of the frame, as move() takes it, while the size is that of the
        // window without its frame, as resize() takes it.
        QRect Asked;
        QSize Least;
        bool Fits;  // the whole frame can be inside
    };
    const QPoint middle = room.center();
    // On a free area of 1920x1080 at 0,0 the second case asks for 1819,1029 with 300x200. Leaving
    // the frame aside, KeepOnScreen takes min(1819, 1920 - 300) = 1620 and min(1029, 1080 - 200) =
    // 880. In the fourth case the least size is 1970x1130, so the same step gives -50 for both,
    // and the outer max lifts them to 0,0.
    const TCase cases[] = {
        {"wider and taller than the screen", false, QRect(room.topLeft(), room.size() + QSize(300, 200)),
         QSize(), true},
        {"past the bottom right", false, QRect(room.bottomRight() - QPoint(100, 50), QSize(300, 200)),
         QSize(), true},
        {"a dialog past the top left", true, QRect(room.topLeft() - QPoint(150, 100), QSize(300, 200)),
         QSize(), true},
        {"too large at its least size", false, QRect(middle, room.size() + QSize(50, 50)),
         room.size() + QSize(50, 50), false},
        {"inside", false, QRect(room.topLeft() + QPoint(40, 30), QSize(300, 200)), QSize(), true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::unique_ptr<QWidget> window =
            c.Dialog ? std::make_unique<QDialog>() : std::make_unique<QWidget>(nullptr, Qt::Window);
        // A default QSize is -1 by -1 and counts as empty, so cases without a least size keep the
        // widget's own minimum.
        if (!c.Least.isEmpty()) window->setMinimumSize(c.Least);
        window->resize(c.Asked.size());
        window->move(c.Asked.topLeft());
        window->show();
        // The geometry is read only once the window is exposed, because the window system may
        // still be placing and framing it after show() returns.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        const QRect frame = window->frameGeometry();
        if (c.Fits) {
            EXPECT_TRUE(room.contains(frame))
                << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height();
        } else {
            // The frame cannot fit here, so what is left to check is that the top left corner wins
            // over the bottom right one and that the window was not shrunk below its minimum.
            EXPECT_EQ(frame.topLeft(), room.topLeft());
            EXPECT_EQ(window->size(), c.Least);
        }
        if (std::string(c.Name) == "inside") {
            EXPECT_EQ(frame.topLeft(), c.Asked.topLeft());
            EXPECT_EQ(window->size(), c.Asked.size());
        }
    }
}

namespace {
// Counts every entry in the report folder whatever its name, so callers compare two counts. With
// the error code passed in, a folder that cannot be opened, such as one not made yet, gives 0
// instead of an exception.
std::size_t ReportCount() {
    std::error_code error;
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(GetAppExceptionsPath(), error)) {
        (void)entry;
        ++count;
    }
    return count;
}
}  // namespace

TEST(OrvikApplication, AnErrorEscapingTheLoopIsReportedAndShownAndTheLoopGoesOn) {
    using TRaise = std::function<void(std::function<void()>)>;
    TQtDispatcher dispatcher;
    struct Case {
        const char* Name;
        // Queues the thrower instead of calling it, so that the exception leaves from inside the
        // event loop and not into the test body.
        TRaise Raise;
    };
    const std::vector<Case> cases = {
        {"a slot", [](std::function<void()> thrower) { QTimer::singleShot(0, thrower); }},
        {"a posted call", [&](std::function<void()> thrower) { dispatcher.Post(thrower); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TScriptedMessages messages;
        // Earlier cases and tests may have left reports behind, so only the growth by one is
        // checked.
        const std::size_t before = ReportCount();
        bool after = false;
        c.Raise([] { throw Exception("Проверка"); });
        // Queued behind the thrower as a sign of life: the flag is set only if the loop still
        // delivers calls after the error.
        dispatcher.Post([&] { after = true; });
        EXPECT_TRUE(dispatcher.WaitPumping([&] { return after; }, std::chrono::seconds(10)));
        EXPECT_EQ(ReportCount(), before + 1);
        // Exactly one box is required, and fatally, since the next lines read the first entry.
        ASSERT_EQ(messages.Shown.size(), 1u);
        EXPECT_EQ(messages.Shown[0].Kind, TMessageKind::Error);
        EXPECT_EQ(messages.Shown[0].Text, "Проверка");
    }
}

namespace {
// The seams as the program has them (Qt's message box and Qt's own file dialog) for a scope, in
// place of the test main's refusing ones.
class TProgramSeams {
public:
    // Installing nullptr selects the default seam and hands back the one it replaces, which the
    // destructor needs to restore the state the other tests expect.
    TProgramSeams() : FMessages(SetMessages(nullptr)), FFileDialogs(SetFileDialogs(nullptr)) {}
    ~TProgramSeams() {
        SetMessages(FMessages);
        SetFileDialogs(FFileDialogs);
    }
    // A copy would restore the seams a second time, possibly over others installed since.
    TProgramSeams(const TProgramSeams&) = delete;
    TProgramSeams& operator=(const TProgramSeams&) = delete;

private:
    IMessages* FMessages;
    IFileDialogs* FFileDialogs;
};

// A button's text as read, without its mnemonic mark.
std::string ButtonText(const QAbstractButton& button) {
    // The text is copied because remove() works in place; "&Да" becomes "Да".
    return QString(button.text()).remove(QLatin1Char('&')).toStdString();
}

constexpr auto ModalLimit = std::chrono::seconds(60);
}  // namespace

TEST(OrvikApplication, QtsOwnTextsSpeakTheUsersLanguage) {
    TProgramSeams seams;
    // Every kind of box the program shows, answered by the button of the given text.
    struct Case {
        const char* Name;
        std::function<TAnswer()> Show;
        std::set<std::string> Buttons;
        const char* Click;
        TAnswer Answer;
    };
    const std::vector<Case> cases = {
        {"question", [] { return Messages().Question("Вопрос", "Да?"); }, {"Да", "Нет"}, "Нет", TAnswer::No},
        {"warning question",
         [] { return Messages().WarningQuestion("Вопрос", "Да?"); },
         {"Да", "Нет"},
         "Да",
         TAnswer::Yes},
        {"question with cancel",
         [] { return Messages().QuestionWithCancel("Вопрос", "Да?"); },
         {"Да", "Нет", "Отмена"},
         "Отмена",
         TAnswer::Cancel},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The driver and its step must be in place before Show, which blocks until the box is
        // answered.
        TModalDriver driver(ModalLimit);
        driver.Then([&](QWidget& modal) {
            auto* box = qobject_cast<QMessageBox*>(&modal);
            // An unexpected window is hidden after the failure is noted, since hiding a dialog
            // ends its modal loop and lets the test go on.
            if (!box) {
                ADD_FAILURE() << modal.metaObject()->className();
                modal.hide();
                return;
            }
            // A set, because the order of buttons in a message box depends on the platform's
            // layout and is not under test.
            std::set<std::string> shown;
            QAbstractButton* click = nullptr;
            for (QAbstractButton* button : box->buttons()) {
                shown.insert(ButtonText(*button));
                if (ButtonText(*button) == c.Click) click = button;
            }
            EXPECT_EQ(shown, c.Buttons);
            // If no button has the wanted text the box is rejected, so the test fails on the
            // comparison instead of waiting.
            if (click)
                click->click();
            else
                box->reject();
        });
        EXPECT_EQ(c.Show(), c.Answer);
    }

    // Qt's own file dialog, the program's choice of files: its buttons and captions.
    {
        TModalDriver driver(ModalLimit);
        driver.Then([](QWidget& modal) {
            auto* dialog = qobject_cast<QFileDialog*>(&modal);
            if (!dialog) {
                ADD_FAILURE() << modal.metaObject()->className();
                modal.hide();
                return;
            }
            std::set<std::string> buttons;
            for (QAbstractButton* button : FindChild<QDialogButtonBox>(*dialog, "buttonBox").buttons())
                buttons.insert(ButtonText(*button));
            EXPECT_EQ(buttons, (std::set<std::string>{"Открыть", "Отмена"}));
            for (const auto& [label, text] : std::vector<std::pair<const char*, const char*>>{
                     {"fileNameLabel", "Имя файла:"}, {"fileTypeLabel", "Типы файлов:"}})
                EXPECT_EQ(FindChild<QLabel>(*dialog, label).text().remove(QLatin1Char('&')).toStdString(),
                          text);
            dialog->reject();
        });
        // The step rejects the dialog, and a cancelled choice comes back as no value.
        EXPECT_EQ(
            FileDialogs().OpenFile({"Открыть конфигурацию", "Файл конфигурации (*.cfx)|*.cfx", {}, {}, {}}),
            std::nullopt);
    }

    // The context menu of an edit.
    QLineEdit edit;
    // Qt hands ownership of this menu to the caller. Declared after the edit, it is also destroyed
    // before it.
    const std::unique_ptr<QMenu> menu(edit.createStandardContextMenu());
    std::vector<std::string> items;
    // Qt may put the shortcut after a tab in an action's text, so "&Копировать\tCtrl+C" is cut
    // down to "Копировать".
    for (const QAction* action : menu->actions())
        if (!action->isSeparator())
            items.push_back(QString(action->text())
                                .remove(QLatin1Char('&'))
                                .section(QLatin1Char('\t'), 0, 0)
                                .toStdString());
    EXPECT_EQ(items, (std::vector<std::string>{"Отменить действие", "Повторить действие", "Вырезать",
                                               "Копировать", "Вставить", "Удалить", "Выделить всё"}));
}

// The folder in the path does not exist, so reading and writing both fail with the same system
// error, whose text follows LC_MESSAGES.
TEST(OrvikApplication, SystemErrorTextsSpeakTheUsersLanguage) {
    // glibc's own words, as the messages shown to the user carry them.
    const std::string missing = GetAppExceptionsPath() + "/нет/такой/папки";
    struct Case {
        const char* Name;
        std::function<void()> Fail;
    };
    const std::vector<Case> cases = {
        {"reading a document",
         [&] {
             TXmlDocument document;
             LoadXmlDocument(document, missing + "/settings.xml");
         }},
        {"writing a file", [&] { WriteFileAtomic(missing + "/view.xml", "<root/>"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        try {
            c.Fail();
            ADD_FAILURE() << "no error";
        } catch (const std::exception& e) {
            // Only the system's part is searched for, because the message may carry words of its
            // own around it.
            EXPECT_NE(std::string(e.what()).find("Нет такого файла или каталога"), std::string::npos)
                << e.what();
        }
    }
}

TEST(ModalDriver, AStepThatRaisesFailsTheTestAndClosesItsWindowInsteadOfLeavingTheTestWaiting) {
    QDialog dialog;
    bool secondRan = false;
    // Passes only if the block yields exactly one non-fatal failure containing the given text. The
    // driver lives inside the block, so a failure noted in its destructor is caught as well.
    EXPECT_NONFATAL_FAILURE(
        {
            TModalDriver driver;
            driver.Then([](QWidget&) { throw Exception("шаг не удался"); });
            driver.Then([&](QWidget&) { secondRan = true; });
            dialog.exec();
        },
        "шаг не удался");
    EXPECT_FALSE(dialog.isVisible());
    // A failed step ends the script: later steps count on the work of the earlier ones and must
    // not run.
    EXPECT_FALSE(secondRan);
}

}  // namespace orvik::test
