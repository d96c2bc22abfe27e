#include "ui/base/Messages.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QString>

#include "ui/base/ModalForm.h"
#include "ui/base/Seam.h"

namespace orvik {

namespace {

// A window or dialog, not a tool tip or a menu, that stays on top.
bool MessagesStaysOnTop(const QWidget& window) {
    const Qt::WindowType type = window.windowType();
    return (type == Qt::Window || type == Qt::Dialog) &&
           window.windowFlags().testFlag(Qt::WindowStaysOnTopHint);
}

// A shown window that stays on top (the progress window of a file operation) covers a box of any
// other window, so while one shows, a box is its own; otherwise the box goes over the active window.
QWidget* MessagesBoxOwner() {
    QWidget* active = QApplication::activeWindow();
    if (active && MessagesStaysOnTop(*active)) return active;
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->isVisible() && MessagesStaysOnTop(*window)) return window;
    return active;
}

QMessageBox::StandardButton Show(TBoxKind kind, const std::string& caption, const std::string& text) {
    std::unique_ptr<QMessageBox> box = MakeMessageBox(kind, caption, text, MessagesBoxOwner());
    const QPointer<QMessageBox> alive(box.get());
    const int answer = box->exec();
    // An owner closed meanwhile took its box with it.
    if (!alive) (void)box.release();
    return static_cast<QMessageBox::StandardButton>(answer);
}

TAnswer ToAnswer(QMessageBox::StandardButton button) {
    if (button == QMessageBox::Yes) return TAnswer::Yes;
    if (button == QMessageBox::No) return TAnswer::No;
    return TAnswer::Cancel;
}

class TBoxMessages : public IMessages {
public:
    TAnswer Question(const std::string& caption, const std::string& text) override {
        // Closing the box is a No: there is no Cancel to give.
        return Show(TBoxKind::Question, caption, text) == QMessageBox::Yes ? TAnswer::Yes : TAnswer::No;
    }
    TAnswer WarningQuestion(const std::string& caption, const std::string& text) override {
        return Show(TBoxKind::WarningQuestion, caption, text) == QMessageBox::Yes ? TAnswer::Yes
                                                                                  : TAnswer::No;
    }
    TAnswer QuestionWithCancel(const std::string& caption, const std::string& text) override {
        return ToAnswer(Show(TBoxKind::QuestionWithCancel, caption, text));
    }
    void Error(const std::string& caption, const std::string& text) override {
        Show(TBoxKind::Error, caption, text);
    }
    void Warning(const std::string& caption, const std::string& text) override {
        Show(TBoxKind::Warning, caption, text);
    }
    void Information(const std::string& caption, const std::string& text) override {
        Show(TBoxKind::Information, caption, text);
    }
};

TBoxMessages gBoxes;
TSeam<IMessages> gMessagesSeam(gBoxes);

}  // namespace

std::unique_ptr<QMessageBox> MakeMessageBox(TBoxKind kind, const std::string& caption,
                                            const std::string& text, QWidget* parent) {
    QMessageBox::Icon icon = QMessageBox::Information;
    QMessageBox::StandardButtons buttons = QMessageBox::Ok;
    switch (kind) {
        case TBoxKind::Question:
            icon = QMessageBox::Question;
            buttons = QMessageBox::Yes | QMessageBox::No;
            break;
        case TBoxKind::WarningQuestion:
            icon = QMessageBox::Warning;
            buttons = QMessageBox::Yes | QMessageBox::No;
            break;
        case TBoxKind::QuestionWithCancel:
            icon = QMessageBox::Question;
            buttons = QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
            break;
        case TBoxKind::Error:
            icon = QMessageBox::Critical;
            break;
        case TBoxKind::Warning:
            icon = QMessageBox::Warning;
            break;
        case TBoxKind::Information:
            break;
    }
    auto box = std::make_unique<QMessageBox>(icon, QString::fromStdString(caption),
                                             QString::fromStdString(text), buttons, parent);
    // Over a window that stays on top, the box stays on top too: a window manager keeps a box there
    // only in its owner's layer.
    if (parent && MessagesStaysOnTop(*parent->window())) box->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    // A short text would leave the caption cut in the title bar.
    WidenToTitle(*box);
    return box;
}

IMessages& Messages() {
    return gMessagesSeam.Get();
}

IMessages* SetMessages(IMessages* messages) {
    return gMessagesSeam.Install(messages);
}

}  // namespace orvik
