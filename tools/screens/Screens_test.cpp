/*
 * Exercises the screen registry and its output with the sample dialog and with a window put
 * together by hand. The first three tests share the process-wide registry, which
 * RegisterBaseScreens fills once however often it is called, so they can run in any order. The
 * last one needs no registration: it hands ListWidgets a window with one widget of each
 * interesting kind and looks for the exact lines.
 */
#include "tools/screens/Screens.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QTabWidget>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include "foundation/Exceptions.h"
#include "tests/support/TestSupport.h"
#include "tools/screens/base/BaseScreens.h"
#include "ui/base/testing/ModalDriver.h"

namespace orvik::test {

TEST(Screens, EveryRegisteredScreenIsBuiltAndDrawnOffscreen) {
    RegisterBaseScreens();
    ASSERT_FALSE(RegisteredScreens().empty());
    for (const TScreen& screen : RegisteredScreens()) {
        SCOPED_TRACE(screen.Name);
        const QPixmap picture = GrabScreen(screen);
        // The lower bounds catch a window that was built but never got a sensible layout.
        EXPECT_GE(picture.width(), 100);
        EXPECT_GE(picture.height(), 50);
    }
    // Relies on "sample-dialog" being registered above. The refusal comes before anything is
    // added, so the other tests still see the same registry.
    EXPECT_THROW(RegisterScreen("sample-dialog", [] { return std::make_unique<QWidget>(); }), Exception);
}

// Calls the factory directly, without ShowScreen, so the mark has to be there before the window is
// shown.
TEST(Screens, TheSampleDialogShowsAMarkedEdit) {
    RegisterBaseScreens();
    std::unique_ptr<QWidget> sample;
    for (const TScreen& screen : RegisteredScreens())
        if (screen.Name == "sample-dialog") sample = screen.Factory();
    ASSERT_TRUE(sample);
    const QLineEdit& period = FindChild<QLineEdit>(*sample, "PeriodEdit");
    EXPECT_EQ(period.palette().color(QPalette::Base), QColor(Qt::red));
    EXPECT_FALSE(period.toolTip().isEmpty());
}

TEST(Screens, WritesAPngOfEachScreenAndNamesWhatItCouldNotWrite) {
    RegisterBaseScreens();
    const std::string folder = MakeTempDir("screens");
    EXPECT_TRUE(WriteScreens(folder).empty());
    for (const TScreen& screen : RegisteredScreens()) {
        const QImage written(QString::fromStdString(folder + "/" + screen.Name + ".png"));
        EXPECT_FALSE(written.isNull()) << screen.Name;
        QFile listing(QString::fromStdString(folder + "/" + screen.Name + ".txt"));
        ASSERT_TRUE(listing.open(QIODevice::ReadOnly)) << screen.Name;
        // Looks for the sample dialog's edit in every listing, so it holds only while each
        // registered screen has a PeriodEdit.
        EXPECT_TRUE(listing.readAll().contains("PeriodEdit")) << screen.Name;
    }

    // A path already taken by a picture cannot become a folder. WriteScreens gives up before its
    // loop, hence exactly one failure however many screens are registered.
    const std::string notAFolder = folder + "/sample-dialog.png";
    const std::vector<std::string> failures = WriteScreens(notAFolder);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find(notAFolder), std::string::npos) << failures[0];
}

TEST(Screens, TheListingHasALineForEveryWidgetWithWhatItShows) {
    QWidget window;
    window.setObjectName("Window");
    window.setWindowTitle("Окно");
    auto* layout = new QVBoxLayout(&window);
    // The layout gives each widget to the window, which deletes it at the end of the test. The
    // result is a plain QWidget pointer, so callers needing more cast it back.
    auto add = [&](QWidget* widget, const char* name) {
        widget->setObjectName(name);
        layout->addWidget(widget);
        return widget;
    };
    add(new QLabel("Порт"), "PortLabel");
    auto* secret = static_cast<QLineEdit*>(add(new QLineEdit("тайна"), "PasswordEdit"));
    secret->setEchoMode(QLineEdit::Password);
    auto* combo = static_cast<QComboBox*>(add(new QComboBox, "QosBox"));
    combo->addItems({"0", "1", "2"});
    // Index 2 picks the third item, whose text is "2"; only the current item is listed.
    combo->setCurrentIndex(2);
    add(new QGroupBox(" SSL/TLS"), "SSLGroupBox");
    auto* tabs = static_cast<QTabWidget*>(add(new QTabWidget, "Pages"));
    tabs->addTab(new QWidget, "Общие");
    tabs->addTab(new QWidget, "Теги");
    add(new QCheckBox("Retain"), "RetainBox")->setEnabled(false);
    // Hidden explicitly, so showing the window later does not reveal it and its line reads
    // visible=0.
    add(new QCheckBox("Скрыт"), "HiddenBox")->hide();
    // An empty object name is listed as "-".
    add(new QLineEdit, "")->setProperty("unnamed", true);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    const std::string listing = ListWidgets(window);
    // The masking character depends on the style, so the expected text is read from the edit
    // itself.
    const std::string secretShown = secret->displayText().toStdString();
    // Each line is searched for by itself, since the listing also holds widgets Qt creates inside
    // the tab widget and the combo box. The closing line break makes sure the whole entry matches.
    for (const std::string& line : {std::string("QWidget Window visible=1 enabled=1 \"Окно\"\n"),
                                    std::string("QLabel PortLabel visible=1 enabled=1 \"Порт\"\n"),
                                    "QLineEdit PasswordEdit visible=1 enabled=1 \"" + secretShown + "\"\n",
                                    std::string("QComboBox QosBox visible=1 enabled=1 \"2\"\n"),
                                    std::string("QGroupBox SSLGroupBox visible=1 enabled=1 \" SSL/TLS\"\n"),
                                    std::string("QTabWidget Pages visible=1 enabled=1 \"Общие | Теги\"\n"),
                                    std::string("QCheckBox RetainBox visible=1 enabled=0 \"Retain\"\n"),
                                    std::string("QCheckBox HiddenBox visible=0 enabled=1 \"Скрыт\"\n"),
                                    std::string("QLineEdit - visible=1 enabled=1 \"\"\n")})
        EXPECT_NE(listing.find(line), std::string::npos) << line << "in\n" << listing;
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // window comes first.
    EXPECT_EQ(listing.rfind("QWidget Window", 0), 0u);
    EXPECT_EQ(listing.find("тайна"), std::string::npos) << "a password is never written out";
}

}  // namespace orvik::test
