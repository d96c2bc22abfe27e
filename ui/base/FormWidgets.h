// The small pieces every form built in code repeats: our UTF-8 texts as QString, a named push button
// that never takes Enter, a named label bound to its field.
#pragma once

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QVBoxLayout>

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

// A settings form's frame: the main panel its controls go in (a vertical box without margins) above
// the right-aligned OK and Cancel, OK the default; the buttons are the form's to connect.
struct TFormFrame {
    QWidget* MainPanel;
    QWidget* ButtonsPanel;
    QPushButton* OkButton;
    QPushButton* CancelButton;
};
inline TFormFrame MakeFormFrame(QWidget& form, const char* okCaption, const char* cancelCaption) {
    auto* column = new QVBoxLayout(&form);
    auto* mainPanel = new QWidget(&form);
    mainPanel->setObjectName("MainPanel");
    (new QVBoxLayout(mainPanel))->setContentsMargins(0, 0, 0, 0);
    column->addWidget(mainPanel, 1);
    auto* buttonsPanel = new QWidget(&form);
    buttonsPanel->setObjectName("ButtonsPanel");
    auto* buttons = new QHBoxLayout(buttonsPanel);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->addStretch();
    auto* ok = new QPushButton(Q(okCaption), buttonsPanel);
    ok->setObjectName("OkButton");
    ok->setDefault(true);
    auto* cancel = new QPushButton(Q(cancelCaption), buttonsPanel);
    cancel->setObjectName("CancelButton");
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    column->addWidget(buttonsPanel);
    return {mainPanel, buttonsPanel, ok, cancel};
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
