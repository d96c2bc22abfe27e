#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "core/AppRunner.h"
#include "tests/support/Process.h"
#include "tests/support/TestPeers.h"
#include "tests/support/TestSupport.h"

namespace orvik {

namespace {
using namespace std::chrono_literals;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}
}  // namespace

TEST(FatalSignal, ASegvOnTheRunningServiceLeavesAReportThatTheLastLineNames) {
    const std::string root = test::MakeTempDir("FatalSignal");
    const std::map<std::string, std::string> env{{"ALLUSERSPROFILE", root},
                                                 {"DISPLAY", test::TChildProcess::Unset},
                                                 {"WAYLAND_DISPLAY", test::TChildProcess::Unset},
                                                 {"QT_QPA_PLATFORM", test::TChildProcess::Unset},
                                                 {"INVOCATION_ID", test::TChildProcess::Unset},
                                                 {"ORVIK_UNIT_DIR", root + "/units"}};
    const std::string config = root + "/c.cfx";
    test::WriteFile(config, "<root><opcua idents=\"False\"><server port=\"" +
                                std::to_string(test::UnusedTcpPort()) + "\"/></opcua></root>");
    const std::string out = root + "/out.txt";
    test::TChildProcess server;
    // No core file: the report is what this test is about.
    server.Start("/bin/sh", {"-c", "ulimit -c 0; exec '" + ORVIK_BINARY + "' '-CONFIG:" + config + "'"}, env,
                 out);
    ASSERT_TRUE(test::WaitForText(out, RunnerTexts::RunStart, 30s)) << test::ReadFile(out);

    server.Signal(SIGSEGV);
    EXPECT_EQ(server.Wait(30s), 128 + SIGSEGV) << test::ReadFile(out);

    std::vector<std::string> reports;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(root + "/Orvik/exceptions", error))
        reports.push_back(entry.path().string());
    ASSERT_EQ(reports.size(), 1u);
    const std::string text = test::ReadFile(reports[0]);
    EXPECT_NE(
        text.find("Signal SIGSEGV (segmentation fault) sent by process " + std::to_string(getpid()) + "\r\n"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("\r\n#0 "), std::string::npos) << text;
    EXPECT_NE(text.find("\r\n#1 "), std::string::npos) << text;
    // The thread list: the main thread, the log socket's listener, and the one the signal came to.
    EXPECT_NE(text.find(" \"orvik\""), std::string::npos) << text;
    EXPECT_NE(text.find(" \"PipeListenThrea\""), std::string::npos) << text;
    EXPECT_NE(text.find("\" (exception thread)\r\n"), std::string::npos) << text;

    const auto lines = Lines(test::ReadFile(out));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Аварийное завершение по сигналу SIGSEGV, отчёт об ошибке: " + reports[0]);
}

}  // namespace orvik
