// The new-version check without a display: version texts, the download page, the daily rhythm, the
// settings that allow a check, and the fetch over HTTP against a scripted server on 127.0.0.1.
#include "ui/main/window/UpdateCheck.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/SettingsUnit.h"
#include "foundation/OSUnit.h"
#include "platform/FtpClient.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestPeers.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitUntil.h"

namespace orvik {

namespace {
using namespace std::chrono_literals;

// The time is fixed so the expected results can be exact: the day limit is tested to the second,
// and the saved settings are searched for this very number.
constexpr std::int64_t CheckNow = 1'800'000'000;  // a Unix time
// No server is needed behind this address, because the tests that use it put a fake in place of
// the fetch. Its folder part gives the page expected of a found version.
constexpr const char* CheckVersionUrl = "http://127.0.0.1:1/orvik/version.txt";

test::TBytes TextBytes(const std::string& text) {
    return {text.begin(), text.end()};
}

std::string HttpTextAnswer(const std::string& status, const std::string& body) {
    // The announced length is taken from the body itself, so an oversized case is a well-formed
    // answer and fails for its size alone.
    return "HTTP/1.1 " + status +
           "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// A fetch that gives a fixed outcome and counts its calls.
struct TFakeVersionFetch {
    bool Ok = true;
    std::string Text;
    // Make copies the whole fake into the callable, so the counter sits behind a shared pointer:
    // the calls made on the check's thread then show in the test's own object. An atomic member
    // held directly would also make the fake impossible to copy.
    std::shared_ptr<std::atomic<int>> Calls = std::make_shared<std::atomic<int>>(0);
    TUpdateCheck::TFetch Make() const {
        return
            [*this](const std::string&, const std::function<bool()>&, std::string& text, std::string& error) {
                Calls->fetch_add(1);
                text = Text;
                // The error text is set just on failure, as TFetch promises. The test looks for
                // this same text at the end of the logged line.
                if (!Ok) error = "Couldn't connect to server";
                return Ok;
            };
    }
};

class UpdateCheckRun : public ::testing::Test {
protected:
    void SetUp() override {
        // The settings are shared by the whole program, so they are reset before and after each
        // test. Only the address is set here: a test that expects a start depends on Reset leaving
        // CheckUpdate on.
        AppSettings().Reset();
        AppSettings().SetUpdateUrl(CheckVersionUrl);
    }
    void TearDown() override { AppSettings().Reset(); }

    // Runs one check to its end; the versions it found.
    std::vector<TNewVersion> Check(const TFakeVersionFetch& fetch, bool& started) {
        // Both locals stand outside the inner block because the callback uses them from the
        // check's thread, and that thread is joined only when the block ends.
        std::mutex lock;
        std::vector<TNewVersion> found;
        {
            // The fake ignores the stop request, so destroying the check right after Start still
            // lets the fetch return its outcome.
            TUpdateCheck check("1.0.0.0", fetch.Make());
            started = check.Start(
                [&](const TNewVersion& v) {
                    std::lock_guard g(lock);
                    found.push_back(v);
                },
                CheckNow);
        }  // the end waits for the thread
        // No lock is needed here, since the thread that filled the list has already been joined.
        return found;
    }

    test::TLogCaptureScope Logs;
};
}  // namespace

TEST(UpdateCheck, VersionsCompareAsNumbersPartByPart) {
    struct Case {
        const char *left, *right;
        std::optional<int> order;
    };
    for (const Case& c : {
             Case{"1.0.0.0", "1.0.0.0", 0},
             Case{"1.10", "1.9.9.9", 1},
             Case{"1.0.0.1", "1.0.0.0", 1},
             Case{"1.0", "1.0.0.0", 0},
             Case{"0.9.99", "1.0", -1},
             Case{"2", "1.99.99.99", 1},
             Case{"01.002", "1.2", 0},
             Case{"1..0", "1.0", std::nullopt},
             Case{"v1.2", "1.2", std::nullopt},
             Case{"1.2 ", "1.2", std::nullopt},
             Case{"", "1.0", std::nullopt},
             Case{"-1.0", "1.0", std::nullopt},
             Case{"1.+2", "1.2", std::nullopt},
             Case{"1.2.", "1.2", std::nullopt},
             Case{"99999999999999999999.0", "1.0", std::nullopt},
         }) {
        SCOPED_TRACE(std::string(c.left) + " / " + c.right);
        const std::optional<int> order = CompareVersions(c.left, c.right);
        // This has to be an ASSERT: it stops the test before an expected order that holds no value
        // is read below.
        ASSERT_EQ(order.has_value(), c.order.has_value());
        if (order) {
            // CompareVersions promises only the sign, so its result is reduced to -1, 0 or 1
            // before the comparison.
            EXPECT_EQ((*order > 0) - (*order < 0), *c.order);
        }
    }
    // The program's own version is one.
    EXPECT_EQ(CompareVersions(VersionInfo().GetFileVersion(), VersionInfo().GetFileVersion()), 0);
}

TEST(UpdateCheck, TheVersionIsTheFirstLineOfTheTextAndThePageTheSettingOrTheTextsFolder) {
    struct VersionCase {
        const char* text;
        std::optional<std::string> version;
    };
    for (const VersionCase& c : {
             // The second text starts with a UTF-8 byte order mark and ends its line with a
             // carriage return, and both must go along with the blanks. An empty first line gives
             // no version, even when the second line holds one.
             VersionCase{"1.2.3.4", "1.2.3.4"},
             VersionCase{"\xEF\xBB\xBF 2.0 \r\nhttp://elsewhere/\n", "2.0"},
             VersionCase{"<html><body>Not found</body></html>", std::nullopt},
             VersionCase{"\n1.2", std::nullopt},
             VersionCase{"", std::nullopt},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(VersionOfText(c.text), c.version);
    }
    struct PageCase {
        const char *url, *page, *expected;
    };
    for (const PageCase& c : {
             PageCase{"https://orvik.example/files/version.txt", "", "https://orvik.example/files/"},
             PageCase{"https://orvik.example/version.txt?x=a/b#c/d", "", "https://orvik.example/"},
             PageCase{"https://orvik.example", "", "https://orvik.example/"},
             PageCase{"https://orvik.example/v.txt", "https://orvik.example/download",
                      "https://orvik.example/download"},
         }) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(DownloadPageOf(c.url, c.page), c.expected);
    }
}

TEST(UpdateCheck, ACheckIsDueADayAfterTheLastOrWhenTheClockWentBack) {
    struct Case {
        std::int64_t last;
        bool due;
    };
    // A day is 86400 seconds: one second less is not due, exactly that many is. A last check 60
    // seconds ahead of now means the clock went back, and waiting for it could block checks for
    // long.
    for (const Case& c : {Case{0, true}, Case{CheckNow - 86399, false}, Case{CheckNow - 86400, true},
                          Case{CheckNow, false}, Case{CheckNow + 60, true}}) {
        SCOPED_TRACE(c.last);
        EXPECT_EQ(UpdateCheckDue(c.last, CheckNow), c.due);
    }
}

TEST_F(UpdateCheckRun, NothingIsFetchedWhenTheSettingsDoNotAskOrADayHasNotPassed) {
    struct Case {
        const char* name;
        bool checkUpdate;
        const char* url;
        std::int64_t last;
    };
    for (const Case& c : {
             Case{"checks off", false, CheckVersionUrl, 0},
             Case{"no address", true, "", 0},
             Case{"checked an hour ago", true, CheckVersionUrl, CheckNow - 3600},
         }) {
        SCOPED_TRACE(c.name);
        AppSettings().CheckUpdate = c.checkUpdate;
        AppSettings().SetUpdateUrl(c.url);
        AppSettings().LastUpdateCheck = c.last;
        TFakeVersionFetch fetch{true, "9.0"};
        // Starts as true so that the expectation below proves Start really returned false.
        bool started = true;
        EXPECT_TRUE(Check(fetch, started).empty());
        EXPECT_FALSE(started);
        EXPECT_EQ(fetch.Calls->load(), 0);
        // A refused start must leave the time alone, or every refusal would put the next check off
        // by another day.
        EXPECT_EQ(AppSettings().LastUpdateCheck.load(), c.last);
    }
}

TEST_F(UpdateCheckRun, OnlyANewerVersionIsFoundAndTheTimeOfTheCheckIsSavedWhateverItGives) {
    struct Case {
        bool ok;
        const char* text;
        bool found;
        const char* logged;  // a line holding this, or none
    };
    // The last case must be one that logs a line, because the wait below uses its text to know
    // that the log is complete.
    const std::vector<Case> cases{
        Case{true, "1.0\n", false, nullptr},
        Case{true, "0.9.9.9", false, nullptr},
        Case{true, "1.0.0.1\n", true, "Доступна новая версия программы: 1.0.0.1"},
        Case{true, "<html>", false, "(http://127.0.0.1:1/orvik/version.txt): нет номера версии"},
        Case{false, "", false, "(http://127.0.0.1:1/orvik/version.txt): Couldn't connect to server"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Without this the time saved by the previous case would equal CheckNow, and the next
        // check would not be due.
        AppSettings().LastUpdateCheck = 0;
        // The old file is removed so that the time found in it below can only have been written by
        // this case.
        std::remove(GetSettingsFilePath().c_str());
        TFakeVersionFetch fetch{c.ok, c.text};
        bool started = false;
        const std::vector<TNewVersion> found = Check(fetch, started);
        EXPECT_TRUE(started);
        EXPECT_EQ(fetch.Calls->load(), 1);
        ASSERT_EQ(found.size(), c.found ? 1u : 0u);
        if (c.found) {
            EXPECT_EQ(found[0].Version, "1.0.0.1");
            EXPECT_EQ(found[0].Page, "http://127.0.0.1:1/orvik/");
        }
        // The time is kept after a failed fetch too, so a server that is down is asked again a day
        // later and not at each start.
        EXPECT_EQ(AppSettings().LastUpdateCheck.load(), CheckNow);
        EXPECT_NE(test::ReadFile(GetSettingsFilePath()).find("<lastupdatecheck>1800000000</lastupdatecheck>"),
                  std::string::npos);
    }
    // The log is written in order: once the last case's line is there, every earlier one is too.
    ASSERT_TRUE(Logs.Capture().WaitFor(cases.back().logged, 1, 60000));
    // The filter is a stem shared by all three texts of the check. Comparing the counts afterwards
    // also proves that the equal and the older version logged no such line.
    std::vector<std::string> lines;
    for (const std::string& line : Logs.Capture().Lines())
        if (line.find("верси") != std::string::npos) lines.push_back(line);
    std::vector<const char*> expected;
    for (const Case& c : cases)
        if (c.logged) expected.push_back(c.logged);
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_NE(lines[i].find(expected[i]), std::string::npos) << lines[i];
}

TEST(UpdateCheck, TheHttpFetchReadsTheTextRefusesAnErrorStatusAndEndsWhenAsked) {
    struct Case {
        std::string answer;
        bool ok;
        std::string text;
    };
    for (const Case& c : {
             // An oversized answer is refused as a whole: the text stays empty instead of holding
             // the first part of the 70000 digits.
             Case{HttpTextAnswer("200 OK", "1.2.0.0\n"), true, "1.2.0.0\n"},
             Case{HttpTextAnswer("404 Not Found", "missing"), false, ""},
             Case{HttpTextAnswer("200 OK", std::string(70000, '1')), false,
                  ""},  // beyond what a version needs
         }) {
        // Only the beginning of the answer names the case, which shows the status and keeps the
        // long body out of the report.
        SCOPED_TRACE(c.answer.substr(0, 24));
        test::TScriptedTcpPeer server([&](const test::TBytes& request) {
            const std::string head(request.begin(), request.end());
            // Searching from position 0 only makes this a test of the beginning. A request with
            // another method or path gets no answer.
            if (head.rfind("GET /orvik/version.txt HTTP/1.1\r\n", 0) != 0)
                return std::vector<test::TScriptedTcpPeer::TPart>{};
            return std::vector<test::TScriptedTcpPeer::TPart>{{0, TextBytes(c.answer)}};
        });
        const std::string url = "http://127.0.0.1:" + std::to_string(server.GetPort()) + "/orvik/version.txt";
        std::string text, error;
        EXPECT_EQ(TUpdateCheck::HttpFetch()(
                      url, [] { return false; }, text, error),
                  c.ok);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(error.empty(), c.ok) << error;
        // One request per fetch: an error status does not lead to a second try.
        EXPECT_EQ(server.GetReceived().size(), 1u);
    }

    // A server that never answers: a stop ends the fetch, not its time-out.
    test::TScriptedTcpPeer silent(
        [](const test::TBytes&) { return std::vector<test::TScriptedTcpPeer::TPart>{}; });
    // Both flags cross threads and are atomic; the result is a plain object and is read only after
    // the join.
    std::atomic<bool> stop{false};
    std::atomic<bool> ended{false};
    platform::THttpGetResult result;
    std::thread fetch([&] {
        platform::THttpGetRequest request;
        request.Url = "http://127.0.0.1:" + std::to_string(silent.GetPort()) + "/v.txt";
        // An hour is far beyond the 60 seconds waited below, so a fetch that ends in time was
        // ended by the stop.
        request.TotalTimeoutMs = 3'600'000;
        request.Stop = [&] { return stop.load(); };
        std::string text;
        result = platform::HttpGetText(request, text);
        ended = true;
    });
    // The stop is given once the request has arrived, so it has to end a fetch already waiting for
    // its answer. A failure here must not leave the test early: the thread still has to be stopped
    // and joined, as destroying a joinable thread terminates the program.
    EXPECT_TRUE(test::WaitUntil([&] { return !silent.GetReceived().empty(); }, 60s));
    stop = true;
    EXPECT_TRUE(test::WaitUntil([&] { return ended.load(); }, 60s));
    fetch.join();
    EXPECT_FALSE(result.Ok);
    EXPECT_TRUE(result.Stopped);
}

}  // namespace orvik
