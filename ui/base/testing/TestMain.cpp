// The main of the windows' test binaries: the shared per-test set-up (private data and XDG folders)
// and one application object for the whole process. No test may meet a real message box or file
// dialog, which would wait for a user: until a test scripts them, each one fails the test.
#include <gtest/gtest.h>

#include <csignal>

#include "ui/base/Application.h"
#include "ui/base/FileDialogs.h"
#include "ui/base/Messages.h"

namespace orvik::test {
void InitTempRoot();
void RemoveTempRoot();
}  // namespace orvik::test

namespace {

class TUnscriptedMessages : public orvik::IMessages {
public:
    orvik::TAnswer Question(const std::string& caption, const std::string& text) override {
        Unexpected(caption, text);
        return orvik::TAnswer::No;
    }
    orvik::TAnswer QuestionWithCancel(const std::string& caption, const std::string& text) override {
        Unexpected(caption, text);
        return orvik::TAnswer::Cancel;
    }
    void Error(const std::string& caption, const std::string& text) override { Unexpected(caption, text); }
    void Warning(const std::string& caption, const std::string& text) override { Unexpected(caption, text); }
    void Information(const std::string& caption, const std::string& text) override {
        Unexpected(caption, text);
    }

private:
    static void Unexpected(const std::string& caption, const std::string& text) {
        ADD_FAILURE() << "a message box no test scripted: \"" << caption << "\": " << text;
    }
};

class TUnscriptedFileDialogs : public orvik::IFileDialogs {
public:
    std::optional<std::string> OpenFile(const orvik::TFileChoice& choice) override {
        return Unexpected(choice.Caption);
    }
    std::optional<std::string> SaveFile(const orvik::TFileChoice& choice) override {
        return Unexpected(choice.Caption);
    }
    std::optional<std::string> ChooseFolder(const std::string& caption, const std::string&) override {
        return Unexpected(caption);
    }

private:
    static std::optional<std::string> Unexpected(const std::string& caption) {
        ADD_FAILURE() << "a file dialog no test scripted: \"" << caption << "\"";
        return std::nullopt;
    }
};

}  // namespace

int main(int argc, char** argv) {
    // A closed peer is an error return, never a dead test process.
    std::signal(SIGPIPE, SIG_IGN);
    orvik::test::InitTempRoot();
    ::testing::InitGoogleTest(&argc, argv);
    int rc;
    if (GTEST_FLAG_GET(list_tests)) {
        // The build lists the tests outside ctest's environment, where no display may be found.
        rc = RUN_ALL_TESTS();
    } else {
        orvik::TOrvikApplication app(argc, argv);
        TUnscriptedMessages messages;
        TUnscriptedFileDialogs dialogs;
        orvik::SetMessages(&messages);
        orvik::SetFileDialogs(&dialogs);
        rc = RUN_ALL_TESTS();
        orvik::SetMessages(nullptr);
        orvik::SetFileDialogs(nullptr);
    }
    orvik::test::RemoveTempRoot();
    return rc;
}
