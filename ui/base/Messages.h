#pragma once
// Message boxes go through one seam, so the windows' tests answer them from a script and read what
// was shown. The default shows a QMessageBox over the active window, or, while a window that stays
// on top shows (the progress window of a file operation), over that one and on top as well.
#include <memory>
#include <string>

class QMessageBox;
class QWidget;

namespace orvik {

enum class TAnswer { Yes, No, Cancel };

class IMessages {
public:
    virtual ~IMessages() = default;
    // Yes or No.
    virtual TAnswer Question(const std::string& caption, const std::string& text) = 0;
    // Yes or No, under a warning sign (a fake that does not tell the kinds apart asks a Question).
    virtual TAnswer WarningQuestion(const std::string& caption, const std::string& text) {
        return Question(caption, text);
    }
    // Yes, No or Cancel.
    virtual TAnswer QuestionWithCancel(const std::string& caption, const std::string& text) = 0;
    virtual void Error(const std::string& caption, const std::string& text) = 0;
    virtual void Warning(const std::string& caption, const std::string& text) = 0;
    virtual void Information(const std::string& caption, const std::string& text) = 0;
};

// The box of the default for each kind, not yet shown (the review pictures show it as it comes); over
// a parent that stays on top, it stays on top too.
enum class TBoxKind { Question, WarningQuestion, QuestionWithCancel, Error, Warning, Information };
std::unique_ptr<QMessageBox> MakeMessageBox(TBoxKind kind, const std::string& caption,
                                            const std::string& text, QWidget* parent);

// The seam in use: the installed one, else the QMessageBox default.
IMessages& Messages();
// Installs messages (nullptr: the default again); returns the one it replaces. Main thread only.
IMessages* SetMessages(IMessages* messages);

}  // namespace orvik
