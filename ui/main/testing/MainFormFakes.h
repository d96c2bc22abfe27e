/*
 * Lets command logic run without a real window, OPC server or dialogs. A test sets fields to
 * script what the fakes answer and reads other fields afterwards. The view and the OPC fake log
 * chosen calls through a pointer to a vector the test supplies; when both point at the same
 * vector, it shows the order of calls across the two. The message fake takes its answers from a
 * queue.
 */
#pragma once
// Fakes of what the main window's command logic talks to: the window (IMainView), the OPC client
// count (IOpcHooks) and the message boxes (IMessages), each recording what it was asked.
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Exceptions.h"
#include "ui/base/Messages.h"
#include "ui/main/window/MainFormBase.h"

namespace orvik::test {

class TFakeView : public IMainView {
public:
    void ApplyControls(const TMainControls& controls) override { Controls = controls; }
    // Keeps just the latest request, so a test sees the final timer state and not how often it was
    // set.
    void SetRefreshTimer(bool on, int intervalMs) override {
        TimerOn = on;
        Interval = intervalMs;
    }
    void CreateTrayIcon() override {}
    void HideOrMinimise() override { ++Hides; }
    bool IsHidden() const override { return false; }
    void CloseWindow() override { ++Closes; }
    std::string Caption() const override { return CaptionText; }
    void SetCaption(const std::string& caption) override { CaptionText = caption; }
    void ShowConfigPath(const std::string&) override {}
    void ShowConnection(bool, const std::string&) override {}
    int TopVisibleRow() const override { return 0; }
    int VisibleRowCount() const override { return 0; }
    void RepaintRows(int, int) override {}
    void CloseAllWindows() override { Events->push_back("CloseAllWindows"); }
    // Returns no name, so through this fake a caller only gets the path where no file was named.
    std::optional<std::string> AskSaveFileName() override {
        Events->push_back("AskSaveFileName");
        return std::nullopt;
    }

    // Borrowed: the test must point it at a live vector before a logged call, since those calls
    // dereference it unchecked.
    std::vector<std::string>* Events = nullptr;
    TMainControls Controls;
    bool TimerOn = false;
    int Interval = 0;
    int Hides = 0;
    int Closes = 0;
    std::string CaptionText;
};

class TFakeOpc : public IOpcHooks {
public:
    int ClientsCount() override { return Count; }
    void SetClientsCount(int value) override { Count = value; }
    void ClearSpace() override { Events->push_back("ClearSpace"); }
    // The entry is logged before the throw, so a failed shutdown still shows in the log, with its
    // reason as part of the text.
    void ShutdownAll(const std::string& reason) override {
        Events->push_back("ShutdownAll " + reason);
        if (!ShutdownError.empty()) throw Exception(ShutdownError);
    }

    std::vector<std::string>* Events = nullptr;
    int Count = 0;
    // Empty means the shutdown succeeds; other text becomes the message of the exception thrown.
    std::string ShutdownError;
};

// No OPC client is ever connected: the window's commands run unasked.
class TNoOpcClients : public IOpcHooks {
public:
    int ClientsCount() override { return 0; }
    void SetClientsCount(int) override {}
    void ClearSpace() override {}
    void ShutdownAll(const std::string&) override {}
};

// The client count a test sets, as the OPC DA server would report it.
class TCountingOpc : public IOpcHooks {
public:
    int ClientsCount() override { return Count; }
    void SetClientsCount(int value) override { Count = value; }
    void ClearSpace() override {}
    void ShutdownAll(const std::string&) override {}
    int Count = 0;
};

class TFakeMessages : public IMessages {
public:
    TAnswer Question(const std::string&, const std::string& text) override { return Ask(text); }
    TAnswer QuestionWithCancel(const std::string&, const std::string& text) override { return Ask(text); }
    void Error(const std::string&, const std::string& text) override { Errors.push_back(text); }
    void Warning(const std::string&, const std::string&) override {}
    void Information(const std::string&, const std::string&) override {}

    std::deque<TAnswer> Answers;
    std::vector<std::string> Asked, Errors;

private:
    // Each question uses up one queued answer, and an empty queue answers Cancel. With one answer
    // queued, two questions get that answer and then Cancel, while Asked holds both texts.
    TAnswer Ask(const std::string& text) {
        Asked.push_back(text);
        const TAnswer answer = Answers.empty() ? TAnswer::Cancel : Answers.front();
        if (!Answers.empty()) Answers.pop_front();
        return answer;
    }
};

}  // namespace orvik::test
