#include "ui/base/Messages.h"

#include <QApplication>
#include <QMessageBox>
#include <QString>

#include "ui/base/Seam.h"

namespace orvik {

namespace {

QMessageBox::StandardButton Show(QMessageBox::Icon icon, const std::string& caption, const std::string& text,
                                 QMessageBox::StandardButtons buttons) {
    QMessageBox box(icon, QString::fromStdString(caption), QString::fromStdString(text), buttons,
                    QApplication::activeWindow());
    return static_cast<QMessageBox::StandardButton>(box.exec());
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
        const auto button = Show(QMessageBox::Question, caption, text, QMessageBox::Yes | QMessageBox::No);
        return button == QMessageBox::Yes ? TAnswer::Yes : TAnswer::No;
    }
    TAnswer WarningQuestion(const std::string& caption, const std::string& text) override {
        const auto button = Show(QMessageBox::Warning, caption, text, QMessageBox::Yes | QMessageBox::No);
        return button == QMessageBox::Yes ? TAnswer::Yes : TAnswer::No;
    }
    TAnswer QuestionWithCancel(const std::string& caption, const std::string& text) override {
        return ToAnswer(Show(QMessageBox::Question, caption, text,
                             QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel));
    }
    void Error(const std::string& caption, const std::string& text) override {
        Show(QMessageBox::Critical, caption, text, QMessageBox::Ok);
    }
    void Warning(const std::string& caption, const std::string& text) override {
        Show(QMessageBox::Warning, caption, text, QMessageBox::Ok);
    }
    void Information(const std::string& caption, const std::string& text) override {
        Show(QMessageBox::Information, caption, text, QMessageBox::Ok);
    }
};

TBoxMessages gBoxes;
TSeam<IMessages> gMessagesSeam(gBoxes);

}  // namespace

IMessages& Messages() {
    return gMessagesSeam.Get();
}

IMessages* SetMessages(IMessages* messages) {
    return gMessagesSeam.Install(messages);
}

}  // namespace orvik
