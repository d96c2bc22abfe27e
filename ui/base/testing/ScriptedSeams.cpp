/*
 * Answers questions and file dialogs from queues a test fills, and logs each request as it
 * arrives. The question and dialog methods funnel into their class's Next, which logs first and
 * then takes the front answer; errors, warnings and information are only logged and use up no
 * answer. Doubles of one seam that overlap must be destroyed in the reverse order of their
 * construction, because each destructor reinstates the pointer its constructor was handed.
 */
#include "ui/base/testing/ScriptedSeams.h"

#include <gtest/gtest.h>

namespace orvik::test {

TScriptedMessages::TScriptedMessages() : FReplaced(SetMessages(this)) {}

TScriptedMessages::~TScriptedMessages() {
    SetMessages(FReplaced);
}

// ADD_FAILURE marks the test failed but does not leave the function, so the code under test still
// needs an answer to carry on with: the caller's none.
TAnswer TScriptedMessages::Next(TMessageKind kind, const std::string& caption, const std::string& text,
                                TAnswer none) {
    Shown.push_back(TShownMessage{kind, caption, text});
    if (Answers.empty()) {
        ADD_FAILURE() << "a question nobody scripted an answer for: \"" << caption << "\": " << text;
        return none;
    }
    const TAnswer answer = Answers.front();
    Answers.pop_front();
    return answer;
}

TAnswer TScriptedMessages::Question(const std::string& caption, const std::string& text) {
    return Next(TMessageKind::Question, caption, text, TAnswer::No);
}

TAnswer TScriptedMessages::WarningQuestion(const std::string& caption, const std::string& text) {
    return Next(TMessageKind::WarningQuestion, caption, text, TAnswer::No);
}

TAnswer TScriptedMessages::QuestionWithCancel(const std::string& caption, const std::string& text) {
    return Next(TMessageKind::QuestionWithCancel, caption, text, TAnswer::Cancel);
}

void TScriptedMessages::Error(const std::string& caption, const std::string& text) {
    Shown.push_back(TShownMessage{TMessageKind::Error, caption, text});
}

void TScriptedMessages::Warning(const std::string& caption, const std::string& text) {
    Shown.push_back(TShownMessage{TMessageKind::Warning, caption, text});
}

void TScriptedMessages::Information(const std::string& caption, const std::string& text) {
    Shown.push_back(TShownMessage{TMessageKind::Information, caption, text});
}

TScriptedFileDialogs::TScriptedFileDialogs() : FReplaced(SetFileDialogs(this)) {}

TScriptedFileDialogs::~TScriptedFileDialogs() {
    SetFileDialogs(FReplaced);
}

std::optional<std::string> TScriptedFileDialogs::Next(const TFileChoice& choice) {
    Asked.push_back(choice);
    if (Answers.empty()) {
        ADD_FAILURE() << "a file dialog nobody scripted an answer for: \"" << choice.Caption << "\"";
        return std::nullopt;
    }
    // Taken out before pop_front destroys the element. An empty optional here is a scripted cancel
    // and, unlike an empty queue, fails nothing.
    std::optional<std::string> answer = Answers.front();
    Answers.pop_front();
    return answer;
}

std::optional<std::string> TScriptedFileDialogs::OpenFile(const TFileChoice& choice) {
    return Next(choice);
}

std::optional<std::string> TScriptedFileDialogs::SaveFile(const TFileChoice& choice) {
    return Next(choice);
}

std::optional<std::string> TScriptedFileDialogs::ChooseFolder(const std::string& caption,
                                                              const std::string& folder) {
    // Folder requests draw on the same queue as open and save, so a test scripts all three in the
    // order they come up.
    TFileChoice choice;
    choice.Caption = caption;
    choice.Folder = folder;
    return Next(choice);
}

}  // namespace orvik::test
