/*
 * Pushes a wait cursor on Qt's override stack and pops it on destruction.
 */
#include "ui/base/WaitCursor.h"

#include <QApplication>
#include <QCursor>

namespace orvik {

TWaitCursor::TWaitCursor() {
    QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
}

TWaitCursor::~TWaitCursor() {
    QApplication::restoreOverrideCursor();
}

}  // namespace orvik
