/*
 * Drives the log pipeline from end to end: records go in through SaveAppLog, SaveLogRecord, a
 * source or a writer's own AddLog, and are checked in the files on disk or in a capture added as a
 * consumer. The LogFiles fixture points the data folder at a temporary one through
 * ALLUSERSPROFILE, so the cached paths have to be reset whenever that variable changes. Files are
 * written on another thread, which is why a test either stops the writer before it reads or polls
 * with a time limit. The last test uses no files: it checks lines held per thread against a
 * capture.
 */
#include "foundation/Logs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "foundation/FormatsUnit.h"
#include "foundation/LogHold.h"
#include "foundation/OSUnit.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitUntil.h"

namespace orvik {

namespace {
namespace fs = std::filesystem;

// "source;text" of every line caught.
std::vector<std::string> SourcedLines(const test::TLogCapture& capture) {
    // The order of arrival is kept, so comparing the result with a list checks the sequence as
    // well as the content.
    std::vector<std::string> out;
    for (const auto& r : capture.Records()) out.push_back(r.Source + ";" + r.Text);
    return out;
}

class LogFiles : public ::testing::Test {
protected:
    // The variable is set before the cache is dropped, so the next path asked for is computed from
    // the new root. Default options keep one case's limits or masks from leaking into the next.
    void SetUp() override {
        const std::string root =
            test::MakeTempDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        setenv("ALLUSERSPROFILE", root.c_str(), 1);
        ResetPathCache();
        SetLogOptions(TLogOptions{});
    }
    // Logging stops first, while the paths still lead to this test's folder. The cache is dropped
    // last, once the old value is back; otherwise a later GetAppLogsPath would still answer with
    // this folder.
    void TearDown() override {
        StopLogs();
        SetLogOptions(TLogOptions{});
        Profile.Restore();
        ResetPathCache();
    }
    // Built with the fixture, hence before SetUp overwrites the variable, so that Restore can
    // bring the earlier value back.
    test::TSavedEnv Profile{"ALLUSERSPROFILE"};
    static std::string Today() { return DateToStr(TDateTime::Now()); }
    // The path is built anew at each call from the current date: n = 2 gives "orvik_<date>_2.txt"
    // in the logs folder.
    static std::string LogFile(int n) {
        return GetAppLogsPath() + "/orvik_" + Today() + "_" + std::to_string(n) + ".txt";
    }
    static std::int64_t FolderLogBytes() {
        std::int64_t total = 0;
        for (const auto& e : fs::directory_iterator(GetAppLogsPath())) {
            const std::string name = e.path().filename();
            // rfind from position 0 can match only at the start of the name. Both tests must hold:
            // "orvik_x.log" has the prefix but not the extension, so it does not count towards the
            // quota.
            if (name.rfind("orvik_", 0) == 0 && e.path().extension() == ".txt")
                total += static_cast<std::int64_t>(e.file_size());
        }
        return total;
    }
};
}  // namespace

TEST_F(LogFiles, LinesAreTrimmedUtf8WithCrLfAndNoBom) {
    StartLogs();
    SaveAppLog("  первая строка \t");
    SaveAppLog("second");
    // The list form makes one record of each item and trims each on its own.
    SaveAppLog(std::vector<std::string>{" third ", "fourth"});
    // A text that breaks its lines (as a box shows it) is still one record a line.
    SaveAppLog("пятая!\n\rОшибка: строка");
    // Breaks inside an item fold the same way: "\r\n" and a bare "\n" each become a single space.
    SaveAppLog(std::vector<std::string>{"sixth\r\nline", "seventh\nline"});
    StopLogs();
    SaveAppLog("after the stop");  // dropped

    // Read only after StopLogs, which lets the writer finish what was queued before it.
    const std::string text = test::ReadFile(LogFile(1));
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.substr(0, 3), "\xEF\xBB\xBF");
    // "dd.MM.yyyy hh:nn:ss.zzz;APPLICATION;<text>\r"
    const std::string shape = "00.00.0000 00:00:00.000;APPLICATION;";
    std::vector<std::string> texts;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        // A line holds at least the prefix and the closing "\r", so it must be longer than the
        // pattern; this also keeps l[i] below within range.
        ASSERT_GT(l.size(), shape.size()) << l;
        // getline takes away the "\n" and leaves the "\r" that stood before it.
        ASSERT_EQ(l.back(), '\r') << l;
        for (size_t i = 0; i < shape.size(); ++i) {
            // A '0' in the pattern stands for any digit; every other character has to match as it
            // is.
            if (shape[i] == '0')
                ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(l[i]))) << l;
            else
                ASSERT_EQ(l[i], shape[i]) << l;
        }
        // The 1 taken off the length is the trailing "\r".
        texts.push_back(l.substr(shape.size(), l.size() - shape.size() - 1));
    }
    // The exact list also proves that the line logged after the stop never reached the file.
    EXPECT_EQ(texts, (std::vector<std::string>{"первая строка", "second", "third", "fourth",
                                               "пятая! Ошибка: строка", "sixth line", "seventh line"}));
}

TEST_F(LogFiles, KindMaskFiltersTheFileButNotOtherConsumers) {
    StartLogs();
    auto capture = std::make_shared<test::TLogCapture>();
    AddLogsConsumer(capture);
    // The default options keep this channel record out of the file, yet the capture gets it: the
    // mask belongs to the file writer, not to the hub that feeds all consumers.
    SaveLogRecord(std::make_shared<TChannelLogRecord>("COM1", TDateTime(0), "SEND;1;00"));
    TLogOptions o;
    // Switched on while logging runs: the new mask holds for records logged from here on, without
    // a restart.
    o.SavePoll = true;
    SetLogOptions(o);
    SaveLogRecord(std::make_shared<TChannelLogRecord>("COM1", TDateTime(0), "SEND;1;01"));
    SaveAppLog("app");
    RemoveLogsConsumer(capture);
    StopLogs();
    const std::string text = test::ReadFile(LogFile(1));
    EXPECT_EQ(text.find("SEND;1;00"), std::string::npos);
    EXPECT_NE(text.find("COM1;SEND;1;01"), std::string::npos);
    EXPECT_EQ(SourcedLines(*capture),
              (std::vector<std::string>{"COM1;SEND;1;00", "COM1;SEND;1;01", "APPLICATION;app"}));
}

TEST_F(LogFiles, TheFirstFreeNumberIsTakenAndOtherFilesAreLeftAlone) {
    // With 1 and 3 taken, the writer has to pick 2: it looks for the first gap, not for one past
    // the highest number.
    test::WriteFile(LogFile(1), "x");
    test::WriteFile(LogFile(3), "x");
    // One file lacks the prefix, the other the extension. Each is far larger than the quota set
    // below, so a looser match on names would delete them.
    test::WriteFile(GetAppLogsPath() + "/other.txt", std::string(5000, 'o'));
    test::WriteFile(GetAppLogsPath() + "/orvik_x.log", std::string(5000, 'o'));
    StartLogs();
    SaveAppLog("into two");
    StopLogs();
    EXPECT_NE(test::ReadFile(LogFile(2)).find("into two"), std::string::npos);

    // A tiny quota deletes only orvik_*.txt files.
    TSaveLogThread writer;
    // These limits are in bytes, so a few short lines are enough to pass them.
    writer.SetLimitsBytes(10, 100);
    auto hub = std::make_shared<TLogs>();
    // The writer lives on the stack, so the shared pointer gets a deleter that does nothing. The
    // hub and this pointer are declared after the writer and are therefore destroyed before it.
    auto w = std::shared_ptr<TSaveLogThread>(&writer, [](TSaveLogThread*) {});
    hub->AddConsumer(w);
    writer.Start();
    // Each line takes 42 bytes in the file: 24 of time, 12 of source, 4 of text and 2 of line end.
    // Five make 210, above both limits.
    for (int i = 0; i < 5; ++i)
        hub->AddLog(std::make_shared<TAppLogRecord>("APPLICATION", TDateTime(0), "line"));
    // Joined before the checks, so no deletion can still be under way.
    writer.StopThread();
    EXPECT_TRUE(fs::exists(GetAppLogsPath() + "/other.txt"));
    EXPECT_TRUE(fs::exists(GetAppLogsPath() + "/orvik_x.log"));
}

TEST_F(LogFiles, RollsBySizeInBytesAndKeepsTheFolderWithinTheQuota) {
    TLogOptions o;
    o.MaxLogSizeMB = 1;
    o.DiskQuotaMB = 3;
    SetLogOptions(o);
    StartLogs();
    // Cyrillic text: 2 bytes a character, so counting characters would let files grow to 2 MB.
    const std::string text(500, 'x');
    // 250 letters of 2 bytes make 500 bytes, as many as the Latin text, so long lines of both
    // kinds weigh the same on disk.
    const std::string cyr = [] {
        std::string s;
        for (int i = 0; i < 250; ++i) s += "ж";
        return s;
    }();
    for (int i = 0; i < 10000; ++i)
        SaveAppLog("#" + std::to_string(i) + "#" + (i % 2 ? text : cyr));  // ~5.3 MB
    StopLogs();
    // 3 MB as 3 * 1048576 bytes.
    EXPECT_LE(FolderLogBytes(), 3145728);
    std::string all;
    int kept = 0;
    for (const auto& e : fs::directory_iterator(GetAppLogsPath())) {
        ++kept;
        // A file may pass 1 MB by a margin, here up to 1248576 bytes in all. Counting characters
        // would break this: a pair of lines has about 838 characters but 1088 bytes, so such a
        // file would reach some 1.36 million bytes.
        EXPECT_LT(e.file_size(), 1048576u + 200000u) << e.path();
        all += test::ReadFile(e.path());
    }
    // A quota of three times the file size leaves room for more than one file, so clearing must
    // not go down to the current one.
    EXPECT_GE(kept, 2);
    // The oldest went first: the newest lines are all there, the first ones are gone.
    EXPECT_EQ(all.find(";#0#"), std::string::npos);
    EXPECT_NE(all.find(";#9999#"), std::string::npos);
    // The last 2000 lines take about 1.09 MB at 544 bytes each, well within the 3 MB that may
    // stay, so they must have survived.
    EXPECT_NE(all.find(";#8000#"), std::string::npos);
}

TEST_F(LogFiles, AFullDiskIsReportedOnceAndLoggingResumesInANewFile) {
    // A file-size limit of the process stands in for a full disk: writes past it fail.
    signal(SIGXFSZ, SIG_IGN);
    // The old limit is kept so that it can be put back for the second half of the test. With
    // SIGXFSZ ignored, a write past the limit fails with an error instead of ending the process.
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    // The writer reports its failure on stderr, so that descriptor is pointed at a file where the
    // reports can be counted; the old one is kept by dup and put back at the end.
    const std::string errors = test::MakeTempDir("stderr") + "/err.txt";
    const int errFd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int oldErr = ::dup(STDERR_FILENO);
    ::dup2(errFd, STDERR_FILENO);

    TSaveLogThread writer;
    writer.Start();
    auto line = [](const std::string& text) {
        return std::make_shared<TAppLogRecord>("APPLICATION", TDateTime(0), text);
    };
    writer.AddLog(line("first"));
    // Polls up to 500 times 10 ms, about 5 seconds, then asks once more, so a condition met during
    // the last sleep still counts.
    const auto wait = [&](const std::function<bool()>& done) {
        for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done();
    };
    // The first line must be on disk before the limit drops, so that file 1 exists and is the one
    // that fills up.
    ASSERT_TRUE(wait([&] { return test::ReadFile(LogFile(1)).find("first") != std::string::npos; }));

    rlimit tiny = saved;
    // Only the soft limit is lowered, because a process may raise that again up to the hard one.
    // 4096 bytes hold the first line and one burst line of about 3045 bytes, but not a second.
    tiny.rlim_cur = 4096;
    setrlimit(RLIMIT_FSIZE, &tiny);
    for (int i = 0; i < 3; ++i) writer.AddLog(line("burst " + std::to_string(i) + std::string(3000, 'x')));
    EXPECT_TRUE(wait([&] { return !test::ReadFile(errors).empty(); }));
    // Logged while writes still fail: these lines must wait in the writer and cause no second
    // report.
    for (int i = 0; i < 3; ++i) writer.AddLog(line("more " + std::to_string(i) + std::string(3000, 'x')));
    // Leaves time for further failed attempts, which would show up as extra lines in the error
    // file.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    // Space is back and the full file was deleted: the next line lands in a new file.
    setrlimit(RLIMIT_FSIZE, &saved);
    fs::remove(LogFile(1));
    writer.AddLog(line("resumed"));
    // Both the new line and "more 2", queued during the failure, have to arrive. All files are
    // searched, as the number of the new one does not matter here.
    EXPECT_TRUE(wait([&] {
        std::string all;
        for (const auto& e : fs::directory_iterator(GetAppLogsPath())) all += test::ReadFile(e.path());
        return all.find("resumed") != std::string::npos && all.find("more 2") != std::string::npos;
    }));
    // The writer ends before stderr is put back, so a late report would still land in the file
    // that is counted.
    writer.StopThread();
    ::dup2(oldErr, STDERR_FILENO);
    ::close(oldErr);
    ::close(errFd);
    const std::string reported = test::ReadFile(errors);
    // One line break means one report, however many writes failed.
    EXPECT_EQ(std::count(reported.begin(), reported.end(), '\n'), 1) << reported;
    EXPECT_NE(reported.find("Ошибка записи журнала в файл"), std::string::npos) << reported;
}

TEST_F(LogFiles, ADeletedCurrentFileIsLeftForANewOne) {
    TSaveLogThread writer;
    writer.Start();
    auto line = [](const std::string& text) {
        return std::make_shared<TAppLogRecord>("APPLICATION", TDateTime(0), text);
    };
    auto waitFor = [&](const std::string& text) {
        for (int i = 0; i < 500 && test::ReadFile(LogFile(1)).find(text) == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return test::ReadFile(LogFile(1)).find(text) != std::string::npos;
    };
    writer.AddLog(line("before"));
    // Without this wait the file might not exist yet, and its removal would test nothing.
    ASSERT_TRUE(waitFor("before"));
    // On Linux an open file still takes writes after its name is gone, so a writer that did not
    // notice would lose "after" without any error.
    fs::remove(LogFile(1));
    writer.AddLog(line("after"));
    // Number 1 is free again, so the new file gets the same name; the check below that "before" is
    // absent tells it from the old one.
    EXPECT_TRUE(waitFor("after"));
    EXPECT_EQ(test::ReadFile(LogFile(1)).find("before"), std::string::npos);
    writer.StopThread();
}

TEST_F(LogFiles, ZeroQuotaDeletesNothing) {
    TLogOptions o;
    // A quota of zero means no limit, not that no space is allowed.
    o.DiskQuotaMB = 0;
    SetLogOptions(o);
    StartLogs();
    SetLogsMaxSize(0);  // every pass rolls
    // The pauses spread the lines over several passes of the writer. Taken all in one pass, they
    // would not give the second file checked below.
    for (int i = 0; i < 20; ++i) {
        SaveAppLog("line");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    StopLogs();
    EXPECT_TRUE(fs::exists(LogFile(1)));
    EXPECT_TRUE(fs::exists(LogFile(2)));
}

TEST_F(LogFiles, SourcesReachTheCurrentHubAcrossARestart) {
    auto source = std::make_shared<TLogsSource>("Канал");
    StartLogs();
    // Added once, to the hub of the first start. The second start below does not add it again, yet
    // its records must arrive.
    AllLogsAddSource(source);
    StopLogs();
    source->AddLog(std::make_shared<TChannelLogRecord>("Канал", TDateTime(0), "while stopped"));  // dropped
    StartLogs();
    auto capture = std::make_shared<test::TLogCapture>();
    AddLogsConsumer(capture);
    source->AddLog(std::make_shared<TChannelLogRecord>("Канал", TDateTime(0), "after restart"));
    EXPECT_EQ(SourcedLines(*capture), (std::vector<std::string>{"Канал;after restart"}));
    // What a channel logs while it stops, after it left the hub's list, still arrives.
    AllLogsRemoveSource(source);
    source->AddLog(std::make_shared<TChannelLogRecord>("Канал", TDateTime(0), "removed"));
    // Leaving the list does not cut the source off: its later record still follows the first one
    // to the same capture.
    EXPECT_EQ(SourcedLines(*capture), (std::vector<std::string>{"Канал;after restart", "Канал;removed"}));
}

// Has no expectations of its own: it passes when a source logging without pause gets through 50
// starts and stops with no crash or deadlock.
TEST_F(LogFiles, SourcesLogWhileLoggingRestarts) {
    auto source = std::make_shared<TLogsSource>("Канал");
    AllLogsAddSource(source);
    std::atomic<bool> done{false};
    std::thread producer([&] {
        while (!done) source->AddLog(std::make_shared<TChannelLogRecord>("Канал", TDateTime(0), "x"));
    });
    for (int i = 0; i < 50; ++i) {
        StartLogs();
        StopLogs();
    }
    // Set before the join, or the producer's loop would never end.
    done = true;
    producer.join();
    AllLogsRemoveSource(source);
}

TEST_F(LogFiles, AWriterThatEndedKeepsNothingQueued) {
    TSaveLogThread writer;
    writer.Start();
    writer.StopThread();
    // No thread is left to take records out, so a writer that still accepted them would grow
    // without bound.
    for (int i = 0; i < 10; ++i)
        writer.AddLog(std::make_shared<TAppLogRecord>("APPLICATION", TDateTime(0), "x"));
    EXPECT_TRUE(writer.ExtractLogs().empty());
}

// A crash report names every thread as the system does: the writer carries its own name, so it adds
// no thread that reads as the program. Counted against the threads before the start: a sanitizer's
// own thread carries the program's name too.
TEST_F(LogFiles, TheWritersThreadCarriesItsOwnName) {
    // The kernel ends this text with a line break, which has to go before the name can equal a
    // thread's name.
    std::string program = test::ReadFile("/proc/self/comm");
    while (!program.empty() && program.back() == '\n') program.pop_back();
    const auto programThreads = [&program] {
        const std::vector<std::string> names = test::ThreadNames();
        return std::count(names.begin(), names.end(), program);
    };
    const auto before = programThreads();
    StartLogs();
    SaveAppLog("Строка");
    // A new Linux thread bears its creator's name until it sets its own. The wait must therefore
    // come before the comparison with the earlier count, or the writer could be taken for a
    // program thread.
    EXPECT_TRUE(test::WaitUntil(
        [] {
            const std::vector<std::string> names = test::ThreadNames();
            return std::count(names.begin(), names.end(), SaveLogThreadName) == 1;
        },
        std::chrono::seconds(60)));
    EXPECT_EQ(programThreads(), before) << program;
}

// Lines held on several threads reach the log only when written, each thread's in its order and
// with the time it was written at; a hold ended gives the thread's lines back to the log at once.
TEST(AppLogHold, HeldLinesKeepTheirOrderAndTimeUntilWritten) {
    test::TLogCaptureScope scope;
    test::TLogCapture& capture = scope.Capture();
    constexpr int Threads = 4, Lines = 50;
    std::vector<THeldAppLog> held(Threads);
    const TDateTime stamp(TDateTime::Now().Value() - 1.0);  // a day back: not the time of the write
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&held, t, stamp] {
            // The hold covers only the thread that makes it and ends with this scope, before the
            // join, so each thread fills its own element and needs no lock.
            THoldAppLog hold(held[static_cast<std::size_t>(t)]);
            for (int i = 0; i < Lines; ++i) SaveAppLog(std::to_string(t) + ":" + std::to_string(i), stamp);
            SaveAppLog(std::vector<std::string>{std::to_string(t) + ":batch"});
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_TRUE(capture.Lines().empty());

    // Written from the last thread to the first, so the expected order can come only from the
    // calls to Write, not from the order in which the threads ran.
    for (int t = Threads - 1; t >= 0; --t) held[static_cast<std::size_t>(t)].Write();
    const auto records = capture.Records();
    // 4 threads with 50 lines and one batch line each make 204 records.
    ASSERT_EQ(records.size(), static_cast<std::size_t>(Threads * (Lines + 1)));
    // n runs on across the threads: thread 3 owns records 0 to 50, thread 2 those from 51 to 101,
    // and so on.
    for (int t = Threads - 1, n = 0; t >= 0; --t) {
        for (int i = 0; i < Lines; ++i, ++n) {
            EXPECT_EQ(records[static_cast<std::size_t>(n)].Text, std::to_string(t) + ":" + std::to_string(i));
            EXPECT_EQ(records[static_cast<std::size_t>(n)].LogTime.Value(), stamp.Value());
        }
        EXPECT_EQ(records[static_cast<std::size_t>(n++)].Text, std::to_string(t) + ":batch");
    }
    // Write empties the store, so a second call would not log the lines twice.
    for (const THeldAppLog& h : held) EXPECT_TRUE(h.Lines.empty());

    // The times: as given, or the moment of the held write (not of the later Write).
    THeldAppLog later;
    {
        THoldAppLog hold(later);
        SaveAppLog("given", stamp);
        SaveAppLog("now");
    }
    ASSERT_EQ(later.Lines.size(), 2u);
    EXPECT_EQ(later.Lines[0].second.Value(), stamp.Value());
    EXPECT_GT(later.Lines[1].second.Value(), stamp.Value());
    // The second store is never written, so the log still has its 204 records.
    EXPECT_EQ(capture.Lines().size(), records.size());
    SaveAppLog("straight");  // no hold left on this thread
    EXPECT_EQ(capture.Lines().back(), "straight");
}

}  // namespace orvik
