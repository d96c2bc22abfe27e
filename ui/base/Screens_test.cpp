/*
 * Exercises the registry with the base screens: each is grabbed and checked for a minimum size,
 * one dialog is inspected as a widget, and the PNG files are written and read back. The tests
 * share the process-wide list, so they loop over whatever is registered.
 */
#include "ui/base/Screens.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QLineEdit>
#include <QPixmap>
#include <QWidget>

#include "foundation/Exceptions.h"
#include "tests/support/TestSupport.h"
#include "ui/base/BaseScreens.h"
#include "ui/base/testing/ModalDriver.h"

namespace orvik::test {

TEST(Screens, EveryRegisteredScreenIsBuiltAndDrawnOffscreen) {
    RegisterBaseScreens();
    ASSERT_FALSE(RegisteredScreens().empty());
    for (const TScreen& screen : RegisteredScreens()) {
        SCOPED_TRACE(screen.Name);
        const QPixmap picture = GrabScreen(screen);
        EXPECT_GE(picture.width(), 100);
        EXPECT_GE(picture.height(), 50);
    }
    // The duplicate name is refused before the factory is ever called, so this one never builds a
    // widget.
    EXPECT_THROW(RegisterScreen("sample-dialog", [] { return std::make_unique<QWidget>(); }), Exception);
}

TEST(Screens, TheSampleDialogShowsAMarkedEdit) {
    RegisterBaseScreens();
    std::unique_ptr<QWidget> sample;
    for (const TScreen& screen : RegisteredScreens())
        if (screen.Name == "sample-dialog") sample = screen.Factory();
    // Stops the test here if the name was not found, since the next line dereferences the pointer.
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
    }

    // The PNG written above serves as the folder path, so creating the directory fails and
    // WriteScreens returns one line before trying any screen.
    const std::string notAFolder = folder + "/sample-dialog.png";
    const std::vector<std::string> failures = WriteScreens(notAFolder);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find(notAFolder), std::string::npos) << failures[0];
}

}  // namespace orvik::test
