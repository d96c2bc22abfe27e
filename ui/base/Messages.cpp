#include "ui/base/Messages.h"

#include <QApplication>
#include <QMessageBox>
#include <QString>

#include "ui/base/Seam.h"

namespace orvik {

namespace {

QMessageBox::StandardButton Show(TBoxKind kind, const std::string& caption, const std::string& text) {
    return static_cast<QMessageBox::StandardButton>(
        MakeMessageBox(kind, caption, text, QApplication::activeWindow())->exec());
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
    return std::make_unique<QMessageBox>(icon, QString::fromStdString(caption), QString::fromStdString(text),
                                         buttons, parent);
}

IMessages& Messages() {
    return gMessagesSeam.Get();
}

IMessages* SetMessages(IMessages* messages) {
    return gMessagesSeam.Install(messages);
}

}  // namespace orvik
