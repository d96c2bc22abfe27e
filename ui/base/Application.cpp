#include "ui/base/Application.h"

#include <clocale>
#include <exception>
#include <string>

#include "foundation/Dispatcher.h"
#include "foundation/ExceptionTracker.h"
#include "foundation/Exceptions.h"
#include "ui/base/Messages.h"

namespace orvik {

TOrvikApplication::TOrvikApplication(int& argc, char** argv) : QApplication(argc, argv) {
    // QApplication took the whole locale from the environment; printf and strtod must not follow it.
    std::setlocale(LC_NUMERIC, "C");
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
