#include "ui/base/Application.h"

#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <QProxyStyle>
#include <QScreen>
#include <QStyleFactory>
#include <QStyleOption>
#include <QTranslator>

#include <algorithm>
#include <clocale>
#include <exception>
#include <string>

#include "foundation/Dispatcher.h"
#include "foundation/ExceptionTracker.h"
#include "foundation/Exceptions.h"
#include "ui/base/Messages.h"

namespace orvik {

namespace {
// Qt's catalogue of its own widgets' texts (Debian's qt6-translations-l10n).
constexpr const char* QtBaseCatalogue = "qtbase";
constexpr const char* CatalogueSeparator = "_";
// The pictures' theme (Debian's breeze-icon-theme) and where the system keeps its themes.
constexpr const char* PictureTheme = "breeze";
constexpr const char* SystemThemesFolder = "/usr/share/icons";

// The style of every window, with one change: a view's current row is shown by its selection alone.
// A focus frame on a row that is not selected reads as a second selection.
class TOrvikStyle : public QProxyStyle {
public:
    explicit TOrvikStyle(QStyle* base) : QProxyStyle(base) {}
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        if (element == PE_FrameFocusRect && option && (option->state & State_Item) &&
            !(option->state & State_Selected))
            return;
        QProxyStyle::drawPrimitive(element, option, painter, widget);
    }
};

// Every picture is taken by its standard name from one theme, whatever the desktop's is, so that each
// means its action; without the theme each falls back to its own.
void UsePictureTheme() {
    QStringList folders = QIcon::themeSearchPaths();
    if (!folders.contains(QString::fromLatin1(SystemThemesFolder)))
        folders << QString::fromLatin1(SystemThemesFolder);
    QIcon::setThemeSearchPaths(folders);
    QIcon::setThemeName(QString::fromLatin1(PictureTheme));
}
}  // namespace

TOrvikApplication::TOrvikApplication(int& argc, char** argv) : QApplication(argc, argv) {
    // QApplication took the whole locale from the environment; printf and strtod must not follow it.
    // LC_MESSAGES stays the user's, so strerror speaks the user's language where the C library has it.
    std::setlocale(LC_NUMERIC, "C");
    // Without the catalogue for the user's language Qt keeps its English texts.
    auto* translator = new QTranslator(this);
    if (translator->load(QLocale::system(), QString::fromLatin1(QtBaseCatalogue),
                         QString::fromLatin1(CatalogueSeparator),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        installTranslator(translator);
    else
        delete translator;
    UsePictureTheme();
    // The style chosen so far (the platform's, or -style) stays underneath.
    setStyle(new TOrvikStyle(QStyleFactory::create(style()->name())));
}

void KeepOnScreen(QWidget& window) {
    const QRect frame = window.frameGeometry();
    QScreen* screen = QGuiApplication::screenAt(frame.center());
    if (!screen) screen = window.screen();
    if (!screen) return;
    const QRect room = screen->availableGeometry();
    const QSize border = frame.size() - window.size();
    const QSize most = (room.size() - border).expandedTo(window.minimumSize());
    if (window.width() > most.width() || window.height() > most.height())
        window.resize(window.size().boundedTo(most));
    const QRect placed = window.frameGeometry();
    const QPoint at(std::max(room.left(), std::min(placed.left(), room.right() + 1 - placed.width())),
                    std::max(room.top(), std::min(placed.top(), room.bottom() + 1 - placed.height())));
    if (at != placed.topLeft()) window.move(at);
}

bool TOrvikApplication::notify(QObject* receiver, QEvent* event) {
    try {
        const bool done = QApplication::notify(receiver, event);
        // After the window's own show step (a dialog centres itself on its owner), before it is drawn.
        if (event->type() == QEvent::Show && !event->spontaneous() && receiver->isWidgetType()) {
            auto* widget = static_cast<QWidget*>(receiver);
            const Qt::WindowType kind = widget->windowType();
            if (widget->isWindow() && (kind == Qt::Window || kind == Qt::Dialog)) KeepOnScreen(*widget);
        }
        return done;
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        const std::string sender = MainLoopThreadName;
        TExceptionTracker::ProcessExceptionEvent(&sender, error);
        try {
            Messages().Error(applicationDisplayName().toStdString(), ExceptionMessage(error));
        } catch (...) {
            // The report is written; a box that cannot be shown must not end the loop.
        }
        return false;
    }
}

}  // namespace orvik
