#pragma once
// What the form tests do to a form's controls: type into an edit as a user does, click a named
// button, and tell a marked edit.
#include <QColor>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QTest>

#include <string>

#include "ui/base/testing/ModalDriver.h"

namespace orvik::test {

// Clears the edit, then types the text key by key.
inline void TypeInto(QLineEdit& edit, const char* text) {
    edit.clear();
    QTest::keyClicks(&edit, QString::fromUtf8(text));
}

inline void ClickButton(const QWidget& form, const char* name) {
    QTest::mouseClick(&FindChild<QAbstractButton>(form, name), Qt::LeftButton);
}

// Red with yellow text and the hint as its tool tip.
inline bool IsMarked(const QWidget& widget, const std::string& hint) {
    return widget.palette().color(QPalette::Base) == QColor(Qt::red) &&
           widget.palette().color(QPalette::Text) == QColor(Qt::yellow) &&
           widget.toolTip().toStdString() == hint;
}

inline bool IsUnmarked(const QWidget& widget) {
    return widget.palette().color(QPalette::Base) != QColor(Qt::red) && widget.toolTip().isEmpty();
}

}  // namespace orvik::test
