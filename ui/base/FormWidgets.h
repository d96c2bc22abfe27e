// The small pieces every form built in code repeats: our UTF-8 texts as QString, a named push button
// that never takes Enter, a named label bound to its field.
#pragma once

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QString>

#include <memory>
#include <string>
#include <vector>

#include <QSignalBlocker>
#include <QWidget>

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

// The right-aligned row of a small dialog's two buttons: OK is the default (Enter) and accepts, Cancel
// runs the form's own Cancel().
template <class TForm>
QHBoxLayout* MakeOkCancelRow(TForm& form, const char* okName, const char* okCaption, const char* cancelName,
                             const char* cancelCaption) {
    auto* row = new QHBoxLayout;
    row->addStretch();
    QPushButton* ok = MakeButton(okName, okCaption);
    ok->setDefault(true);
    QPushButton* cancel = MakeButton(cancelName, cancelCaption);
    QObject::connect(ok, &QPushButton::clicked, &form, &TForm::accept);
    QObject::connect(cancel, &QPushButton::clicked, &form, [&form] { form.Cancel(); });
    row->addWidget(ok);
    row->addWidget(cancel);
    return row;
}

// The one way a form fills its own controls: while it lives, no change handler of the root or of any
// control inside it runs, so filling is never taken for the user's edit.
class TQuietFill {
public:
    explicit TQuietFill(QWidget& root) {
        FBlockers.push_back(std::make_unique<QSignalBlocker>(&root));
        for (QWidget* child : root.findChildren<QWidget*>())
            FBlockers.push_back(std::make_unique<QSignalBlocker>(child));
    }
    TQuietFill(std::initializer_list<QObject*> controls) {
        for (QObject* control : controls) FBlockers.push_back(std::make_unique<QSignalBlocker>(control));
    }
    TQuietFill(const TQuietFill&) = delete;
    TQuietFill& operator=(const TQuietFill&) = delete;

private:
    std::vector<std::unique_ptr<QSignalBlocker>> FBlockers;
};

}  // namespace orvik::forms
