// The small pieces every form built in code repeats: our UTF-8 texts as QString, a named push button
// that never takes Enter, a named label bound to its field.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QString>

#include <string>

namespace orvik::forms {

inline QString Q(const std::string& text) {
    return QString::fromStdString(text);
}
inline QString Q(const char* text) {
    return QString::fromUtf8(text);
}

// Enter belongs to the dialog's default button, never to whichever button had the focus last.
inline QPushButton* MakeButton(const char* name, const char* caption) {
    auto* button = new QPushButton(Q(caption));
    button->setObjectName(name);
    button->setAutoDefault(false);
    return button;
}

// Named after its field ("<name>Label"), so the screens' widget listing pairs the two.
inline QLabel* MakeLabel(const char* name, const char* caption, QWidget* buddy) {
    auto* label = new QLabel(Q(caption));
    label->setObjectName(QString::fromUtf8(name) + "Label");
    label->setBuddy(buddy);
    return label;
}

}  // namespace orvik::forms
