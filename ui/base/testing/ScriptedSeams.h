#pragma once
// Test doubles of the message and file-dialog seams: they give scripted answers and record what the
// code showed. Each installs itself for its scope and puts back the seam it replaced.
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "ui/base/FileDialogs.h"
#include "ui/base/Messages.h"

namespace orvik::test {

enum class TMessageKind { Question, QuestionWithCancel, Error, Warning, Information, WarningQuestion };

struct TShownMessage {
    TMessageKind Kind;
    std::string Caption;
    std::string Text;
};

class TScriptedMessages : public IMessages {
public:
    TScriptedMessages();
    ~TScriptedMessages() override;
    TScriptedMessages(const TScriptedMessages&) = delete;
    TScriptedMessages& operator=(const TScriptedMessages&) = delete;

    // The answers of the next questions, in order; a question beyond them fails the test (and gets
    // No, or Cancel where it can).
    std::deque<TAnswer> Answers;
    // Every message shown, questions included, in order.
    std::vector<TShownMessage> Shown;

    TAnswer Question(const std::string& caption, const std::string& text) override;
    TAnswer WarningQuestion(const std::string& caption, const std::string& text) override;
    TAnswer QuestionWithCancel(const std::string& caption, const std::string& text) override;
    void Error(const std::string& caption, const std::string& text) override;
    void Warning(const std::string& caption, const std::string& text) override;
    void Information(const std::string& caption, const std::string& text) override;

private:
    TAnswer Next(TMessageKind kind, const std::string& caption, const std::string& text, TAnswer none);
    IMessages* FReplaced;
};

class TScriptedFileDialogs : public IFileDialogs {
public:
    TScriptedFileDialogs();
    ~TScriptedFileDialogs() override;
    TScriptedFileDialogs(const TScriptedFileDialogs&) = delete;
    TScriptedFileDialogs& operator=(const TScriptedFileDialogs&) = delete;

    // The next choices, in order (nothing: the user cancelled); a request beyond them fails the test.
    std::deque<std::optional<std::string>> Answers;
    // Every request (a folder choice fills Caption and Folder only).
    std::vector<TFileChoice> Asked;

    std::optional<std::string> OpenFile(const TFileChoice& choice) override;
    std::optional<std::string> SaveFile(const TFileChoice& choice) override;
    std::optional<std::string> ChooseFolder(const std::string& caption, const std::string& folder) override;

private:
    std::optional<std::string> Next(const TFileChoice& choice);
    IFileDialogs* FReplaced;
};

}  // namespace orvik::test
