#include "ui/base/Application.h"

#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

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
}

bool TOrvikApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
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
