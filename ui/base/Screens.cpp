/*
 * Keeps a process-wide list of named window factories and turns each into a picture.
 * RegisterScreen fills the list, GrabScreen builds and draws one entry, and WriteScreens runs
 * GrabScreen over the list in registration order. GrabScreen reports trouble by throwing, while
 * WriteScreens turns it into lines of text.
 */
#include "ui/base/Screens.h"

#include <QCoreApplication>
#include <QPixmap>
#include <QWidget>

#include <filesystem>

#include "foundation/Exceptions.h"

namespace orvik {

namespace ScreensTexts {
inline constexpr const char* Duplicate = "screen \"%s\" is registered twice";
inline constexpr const char* NotBuilt = "its factory made no window";
inline constexpr const char* NotDrawn = "its window drew nothing";
inline constexpr const char* NotWritten = "%s: cannot write %s";
inline constexpr const char* NoFolder = "cannot make the folder %s: %s";
inline constexpr const char* Failed = "%s: %s";
}  // namespace ScreensTexts

namespace {
std::vector<TScreen>& Screens() {
    // Built on first call, so a registration made during static initialization still finds a
    // constructed list.
    static std::vector<TScreen> screens;
    return screens;
}
}  // namespace

void RegisterScreen(std::string name, TScreenFactory factory) {
    for (const TScreen& screen : Screens())
        if (screen.Name == name) throw Exception::Fmt(ScreensTexts::Duplicate, name);
    Screens().push_back(TScreen{std::move(name), std::move(factory)});
}

const std::vector<TScreen>& RegisteredScreens() {
    return Screens();
}

QPixmap GrabScreen(const TScreen& screen) {
    // An empty factory is treated like one that returns null. The window is owned here and
    // destroyed on return or throw; the pixmap outlives it.
    const std::unique_ptr<QWidget> widget = screen.Factory ? screen.Factory() : nullptr;
    if (!widget) throw Exception(ScreensTexts::NotBuilt);
    widget->show();
    // Layouts and polish settle in the events the show queued.
    QCoreApplication::processEvents();
    QPixmap picture = widget->grab();
    if (picture.isNull()) throw Exception(ScreensTexts::NotDrawn);
    return picture;
}

std::vector<std::string> WriteScreens(const std::string& folder) {
    std::vector<std::string> failures;
    std::error_code error;
    // The error_code form does not throw for file system errors, and a folder that already exists
    // is no error.
    std::filesystem::create_directories(folder, error);
    if (error) {
        failures.push_back(fmt::sprintf(ScreensTexts::NoFolder, folder, error.message()));
        return failures;
    }
    for (const TScreen& screen : RegisteredScreens()) {
        try {
            const std::string file = (std::filesystem::path(folder) / (screen.Name + ".png")).string();
            if (!GrabScreen(screen).save(QString::fromStdString(file), "PNG"))
                failures.push_back(fmt::sprintf(ScreensTexts::NotWritten, screen.Name, file));
        } catch (...) {
            // One screen's exception becomes its line and the loop goes on to the next screen.
            failures.push_back(
                fmt::sprintf(ScreensTexts::Failed, screen.Name, ExceptionMessage(std::current_exception())));
        }
    }
    return failures;
}

}  // namespace orvik
