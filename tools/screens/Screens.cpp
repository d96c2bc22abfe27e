/*
 * Keeps a process-wide list of named window factories and turns its entries into shown windows,
 * pictures and text listings. Registration fills the list; WriteScreens then walks it in that
 * order, building each window through ShowScreen, grabbing it and listing the same instance, so
 * the .png and the .txt describe one state. Problems inside a screen travel as exceptions up to
 * WriteScreens, which turns them into failure lines and goes on with the next screen.
 */
#include "tools/screens/Screens.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QTabWidget>
#include <QWidget>

#include <filesystem>
#include <fstream>

#include "foundation/Exceptions.h"

namespace orvik {

namespace ScreensTexts {
inline constexpr const char* Duplicate = "screen \"%s\" is registered twice";
// Carries no screen name, like NotDrawn: WriteScreens puts it in front through Failed, as in
// "sample-dialog: its factory made no window".
inline constexpr const char* NotBuilt = "its factory made no window";
inline constexpr const char* NotDrawn = "its window drew nothing";
inline constexpr const char* NotWritten = "%s: cannot write %s";
inline constexpr const char* NoFolder = "cannot make the folder %s: %s";
inline constexpr const char* Failed = "%s: %s";
inline constexpr const char* ListLine = "%s %s visible=%d enabled=%d \"%s\"";
inline constexpr const char* NoName = "-";
inline constexpr const char* PageSeparator = " | ";
}  // namespace ScreensTexts

namespace {
// Built on first use, so registration works whatever the order of static initialisation.
std::vector<TScreen>& Screens() {
    static std::vector<TScreen> screens;
    return screens;
}

QPixmap Grab(QWidget& widget) {
    QPixmap picture = widget.grab();
    // A widget with no area gives a null pixmap.
    if (picture.isNull()) throw Exception(ScreensTexts::NotDrawn);
    return picture;
}

// The first matching kind decides. Windows come first, so a child dialog gives its title; check
// boxes match as QAbstractButton; a kind not tested for gives an empty text.
QString ShownText(const QWidget& widget) {
    if (widget.isWindow()) return widget.windowTitle();
    if (const auto* label = qobject_cast<const QLabel*>(&widget)) return label->text();
    if (const auto* button = qobject_cast<const QAbstractButton*>(&widget)) return button->text();
    if (const auto* edit = qobject_cast<const QLineEdit*>(&widget)) return edit->displayText();
    if (const auto* combo = qobject_cast<const QComboBox*>(&widget)) return combo->currentText();
    if (const auto* group = qobject_cast<const QGroupBox*>(&widget)) return group->title();
    if (const auto* tabs = qobject_cast<const QTabWidget*>(&widget)) {
        QStringList titles;
        for (int i = 0; i < tabs->count(); ++i) titles << tabs->tabText(i);
        return titles.join(QString::fromUtf8(ScreensTexts::PageSeparator));
    }
    return {};
}

std::string WidgetLine(const QWidget& widget) {
    QString text = ShownText(widget);
    // A line break in a caption would split the widget's entry over two lines of the listing.
    text.replace('\n', ' ');
    return fmt::sprintf(
        ScreensTexts::ListLine, widget.metaObject()->className(),
        widget.objectName().isEmpty() ? std::string(ScreensTexts::NoName) : widget.objectName().toStdString(),
        widget.isVisible() ? 1 : 0, widget.isEnabled() ? 1 : 0, text.toStdString());
}
}  // namespace

// The search runs before the push, so a refused duplicate leaves the list as it was. Adding may
// move the stored screens, so a factory must not register others while the list is being walked.
void RegisterScreen(std::string name, TScreenFactory factory, TScreenAllowances allowances) {
    for (const TScreen& screen : Screens())
        if (screen.Name == name) throw Exception::Fmt(ScreensTexts::Duplicate, name);
    Screens().push_back(TScreen{std::move(name), std::move(factory), std::move(allowances)});
}

const std::vector<TScreen>& RegisteredScreens() {
    return Screens();
}

std::unique_ptr<QWidget> ShowScreen(const TScreen& screen) {
    // An unset factory and one that returns null end alike, in NotBuilt.
    std::unique_ptr<QWidget> widget = screen.Factory ? screen.Factory() : nullptr;
    if (!widget) throw Exception(ScreensTexts::NotBuilt);
    widget->show();
    // Layouts and polish settle in the events the show queued.
    QCoreApplication::processEvents();
    return widget;
}

QPixmap GrabScreen(const TScreen& screen) {
    // The temporary window lives until the end of this statement, long enough to be drawn.
    return Grab(*ShowScreen(screen));
}

std::string ListWidgets(const QWidget& window) {
    std::string listing = WidgetLine(window) + "\n";
    // findChildren descends the whole tree, so nested widgets and those Qt makes inside composite
    // controls, such as a tab bar, get lines too.
    for (const QWidget* child : window.findChildren<QWidget*>()) listing += WidgetLine(*child) + "\n";
    return listing;
}

std::vector<std::string> WriteScreens(const std::string& folder) {
    std::vector<std::string> failures;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    // Without the folder no screen can be written, so one line stands for them all and no window
    // is built.
    if (error) {
        failures.push_back(fmt::sprintf(ScreensTexts::NoFolder, folder, error.message()));
        return failures;
    }
    for (const TScreen& screen : RegisteredScreens()) {
        try {
            const std::unique_ptr<QWidget> widget = ShowScreen(screen);
            const std::filesystem::path base = std::filesystem::path(folder) / screen.Name;
            // Appended, not set as an extension, so a screen named "a.b" gives a.b.png.
            const std::string file = base.string() + ".png";
            if (!Grab(*widget).save(QString::fromStdString(file), "PNG")) {
                failures.push_back(fmt::sprintf(ScreensTexts::NotWritten, screen.Name, file));
                continue;
            }
            const std::string listFile = base.string() + ".txt";
            std::ofstream list(listFile, std::ios::binary | std::ios::trunc);
            list << ListWidgets(*widget);
            // A file that did not open leaves the stream failed as well, so this one test covers
            // opening, writing and flushing.
            if (!list.flush())
                failures.push_back(fmt::sprintf(ScreensTexts::NotWritten, screen.Name, listFile));
        } catch (...) {
            failures.push_back(
                fmt::sprintf(ScreensTexts::Failed, screen.Name, ExceptionMessage(std::current_exception())));
        }
    }
    return failures;
}

}  // namespace orvik
