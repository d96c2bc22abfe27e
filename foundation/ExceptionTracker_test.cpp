#include "foundation/ExceptionTracker.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "foundation/AuxilFunctions.h"
#include "foundation/Dispatcher.h"
#include "foundation/Exceptions.h"
#include "foundation/FormatsUnit.h"
#include "foundation/OSUnit.h"
#include "foundation/ThreadUnit.h"
#include "platform/Threads.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitUntil.h"

namespace orvik {

namespace {
class Reports : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("ALLUSERSPROFILE",
               test::MakeTempDir(::testing::UnitTest::GetInstance()->current_test_info()->name()).c_str(), 1);
        ResetPathCache();
    }
    void TearDown() override {
        Profile.Restore();
        ResetPathCache();
    }
    test::TSavedEnv Profile{"ALLUSERSPROFILE"};
    static std::string Report(int n) {
        return GetAppExceptionsPath() + "/" + DateToStr(TDateTime::Now()) + "_" + std::to_string(n) + ".txt";
    }
};

class TBoomThread : public TThreadEx {
public:
    TBoomThread() : TThreadEx("Boom") {}
    ~TBoomThread() override { WaitFor(); }

protected:
    void Execute() override { throw Exception("boom"); }
};

size_t CountSections(const std::string& text) {
    const std::string sep(92, '=');
    size_t sections = 0;
    for (size_t p = text.find(sep); p != std::string::npos; p = text.find(sep, p + 1)) ++sections;
    return sections;
}

// Kept out of line so the frame shows in the stack of the throw.
[[gnu::noinline]] int ReadPastTheEndForTheReport(const std::vector<int>& values) {
    return values.at(values.size()) + 1;
}

// A thread that runs a call; reports list the threads when asked.
class TCallThread : public TThreadEx {
public:
    TCallThread(std::string name, std::function<void()> call, bool reportThreads)
        : TThreadEx(std::move(name)), FCall(std::move(call)) {
        SetReportThreads(reportThreads);
    }
    ~TCallThread() override { WaitFor(); }

protected:
    void Execute() override { FCall(); }

private:
    std::function<void()> FCall;
};

// A thread that waits in a call of its own until released, so a report taken meanwhile shows it
// there; with deaf set it blocks every signal first, as a thread that cannot be asked for its stack.
class TWaitingThread {
public:
    TWaitingThread(std::string name, bool deaf)
        : FThread(platform::StartThread(std::move(name), [this, deaf] { WaitInTheReportedThread(deaf); })) {
        EXPECT_TRUE(test::WaitUntil([&] { return FWaiting.load(); }, std::chrono::seconds(60)));
    }
    ~TWaitingThread() {
        FRelease.store(true);
        FThread.join();
    }
    TWaitingThread(const TWaitingThread&) = delete;
    TWaitingThread& operator=(const TWaitingThread&) = delete;

private:
    [[gnu::noinline]] void WaitInTheReportedThread(bool deaf) {
        if (deaf) {
            sigset_t all;
            sigfillset(&all);
            pthread_sigmask(SIG_BLOCK, &all, nullptr);
        }
        FWaiting.store(true);
        while (!FRelease.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::atomic<bool> FWaiting{false};
    std::atomic<bool> FRelease{false};
    std::thread FThread;
};

// The lines of a report's threads section from the line of the thread named (or marked) to the next
// thread's.
std::string ThreadEntry(const std::string& text, const std::string& nameOrMark,
                        const std::string& lineBreak) {
    const size_t at = text.find(nameOrMark);
    if (at == std::string::npos) return {};
    const size_t next = text.find(lineBreak + "Thread ", at);
    return text.substr(at, next == std::string::npos ? std::string::npos : next - at);
}

// Kept out of line so the frame shows in the stack of the fatal report.
[[gnu::noinline]] void AbortForTheReport() {
    std::abort();
}

[[gnu::noinline]] int Overflow(int depth) {
    volatile char pad[256];
    pad[0] = static_cast<char>(depth);
    if (depth == -1) return 0;
    return Overflow(depth + 1) + pad[0];
}
}  // namespace

TEST_F(Reports, AWorkerErrorLeavesANumberedReportWithItsSections) {
    TExceptionTracker tracker;
    {
        TBoomThread t;
        t.Start();
    }
    const std::string text = AnsiToUtf8(test::ReadFile(Report(1)));
    ASSERT_FALSE(text.empty());
    const std::string sep(92, '=');
    EXPECT_EQ(text.rfind(sep + "\r\nCurent time: ", 0), 0u) << text;
    EXPECT_NE(text.find("OPC server version: " ORVIK_VERSION "\r\n"), std::string::npos);
    EXPECT_NE(text.find("User name: "), std::string::npos);
    EXPECT_NE(text.find(sep + "\r\nboom\r\n\r\n"), std::string::npos);
    // The stack starts at the raise, not inside the error's own making.
    const size_t first = text.find("\r\n#0 ");
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_NE(text.substr(first, text.find("\r\n", first + 2) - first).find("TBoomThread::Execute"),
              std::string::npos)
        << text;
    size_t sections = 0;
    for (size_t p = text.find(sep); p != std::string::npos; p = text.find(sep, p + 1)) ++sections;
    EXPECT_EQ(sections, 4u);  // no sender: no thread list

    const std::string sender = "main";
    TExceptionTracker::ProcessExceptionEvent(&sender, std::make_exception_ptr(Exception("второй")));
    const std::string second = AnsiToUtf8(test::ReadFile(Report(2)));
    EXPECT_NE(second.find("второй"), std::string::npos);
    EXPECT_NE(second.find("(exception thread)"), std::string::npos);
}

TEST_F(Reports, TheOperatingSystemLineIsTheSystemsNameUnlessAProgramSetsItsOwn) {
    const std::string bits = sizeof(void*) == 8 ? "x64 OS" : "x32 OS";
    const auto report = [] {
        return BuildExceptionReport(nullptr, std::make_exception_ptr(Exception("e")), "t");
    };
    EXPECT_NE(report().find("\r\n" + GetOSVersionName() + bits + "\r\n"), std::string::npos) << report();

    SetExceptionReportOSText("Debian GNU/Linux 12 (bookworm), build: 6.1.0,  ");
    const std::string own = report();
    SetExceptionReportOSText("");
    EXPECT_NE(own.find("\r\nDebian GNU/Linux 12 (bookworm), build: 6.1.0,  " + bits + "\r\n"),
              std::string::npos)
        << own;
    EXPECT_NE(report().find("\r\n" + GetOSVersionName() + bits + "\r\n"), std::string::npos);
}

TEST_F(Reports, ALibraryErrorCarriesTheStackOfItsThrowAndASenderTheThreadList) {
    TExceptionTracker tracker;
    {
        const std::vector<int> values{1, 2, 3};
        TCallThread t(
            "Ranger", [&] { ReadPastTheEndForTheReport(values); }, true);
        t.Start();
    }
    const std::string text = AnsiToUtf8(test::ReadFile(Report(1)));
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.find("vector::_M_range_check"), std::string::npos) << text;
    // The stack of the throw, not of the thread top that reported it.
    EXPECT_NE(text.find("ReadPastTheEndForTheReport"), std::string::npos) << text;
    EXPECT_EQ(CountSections(text), 5u);
    EXPECT_NE(text.find("Sender: Ranger\r\n"), std::string::npos);
    EXPECT_NE(text.find("\"Ranger\" (exception thread)"), std::string::npos) << text;
}

// A report with a sender is of use for a hang only with the other threads' stacks: each thread there
// shows where it waits, and one that cannot answer is said so, without holding the report up for long.
TEST_F(Reports, ASendersReportShowsEachThreadsStackOrThatItDidNotAnswer) {
    TExceptionTracker tracker;
    TWaitingThread waiting("Sleeper", false);
    TWaitingThread deaf("Deaf", true);
    const std::string sender = "Main";
    const std::string text = AnsiToUtf8(test::ReadFile(
        TExceptionTracker::ProcessExceptionEvent(&sender, std::make_exception_ptr(Exception("hang")))));
    ASSERT_FALSE(text.empty());
    const std::string sleeper = ThreadEntry(text, "\"Sleeper\"", "\r\n");
    EXPECT_NE(sleeper.find("\r\n#0 "), std::string::npos) << text;
    EXPECT_NE(sleeper.find("WaitInTheReportedThread"), std::string::npos) << text;
    const std::string deafEntry = ThreadEntry(text, "\"Deaf\"", "\r\n");
    EXPECT_NE(deafEntry.find("\r\nStack not taken: the thread did not answer\r\n"), std::string::npos)
        << text;
    EXPECT_EQ(deafEntry.find("WaitInTheReportedThread"), std::string::npos) << text;
    EXPECT_EQ(CountSections(text), 5u);
}

TEST_F(Reports, AnErrorEscapingTheMainLoopIsReportedAndEndsTheLoopFailed) {
    TExceptionTracker tracker;
    for (const bool timer : {false, true}) {
        SCOPED_TRACE(timer ? "timer" : "posted call");
        TPlainDispatcher loop;
        bool after = false;
        auto boom = [] { throw std::runtime_error("loop boom"); };
        if (timer)
            loop.StartTimer(std::chrono::milliseconds(1), boom);
        else
            loop.Post(boom);
        loop.Post([&] { after = true; });  // queued before the failure: still served
        loop.Run();                        // returns instead of terminating the process
        EXPECT_TRUE(loop.GetFailed());
        EXPECT_TRUE(loop.GetQuit());
        EXPECT_TRUE(after);
        EXPECT_FALSE(loop.Post([] {}));
        const std::string text = AnsiToUtf8(test::ReadFile(Report(timer ? 2 : 1)));
        EXPECT_NE(text.find("loop boom"), std::string::npos) << text;
        EXPECT_NE(text.find(std::string("Sender: ") + MainLoopThreadName), std::string::npos) << text;
        EXPECT_EQ(CountSections(text), 5u);
    }
}

TEST_F(Reports, AStackOverflowInAWorkerWritesAReportBeforeTheProcessDies) {
    // A worker whose own stack is exhausted: the handler runs on its alternate stack.
    EXPECT_EXIT(
        {
            const rlimit noCore{};  // the report is what is looked for, not a core file
            setrlimit(RLIMIT_CORE, &noCore);
            TExceptionTracker tracker;
            TCallThread t(
                "Overflower", [] { Overflow(0); }, false);
            t.Start();
            t.WaitFor();
        },
        ::testing::KilledBySignal(SIGSEGV), "по сигналу SIGSEGV, отчёт об ошибке: .*/exceptions/.*_1\\.txt");
    const std::string text = test::ReadFile(Report(1));
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(CountSections(text), 5u) << text;
    EXPECT_NE(text.find("Signal SIGSEGV (segmentation fault) at address 0x"), std::string::npos) << text;
    EXPECT_NE(text.find("User name: "), std::string::npos);
    EXPECT_NE(text.find("\r\n#0 "), std::string::npos) << text;
    EXPECT_NE(text.find("\"Overflower\" (exception thread)\r\n"), std::string::npos) << text;
    size_t threads = 0;
    for (size_t p = text.find("\r\nThread "); p != std::string::npos; p = text.find("\r\nThread ", p + 1))
        ++threads;
    EXPECT_EQ(threads, 2u) << text;  // the test's own thread and the worker
}

// The report of an abort (how a watchdog ends a hung process) names each frame's function with the
// offset into it, without the module's path or the virtual address, and shows the other threads'
// stacks as well.
TEST_F(Reports, AnAbortReportNamesTheFunctionsOfEveryThreadsStack) {
    EXPECT_EXIT(
        {
            const rlimit noCore{};
            setrlimit(RLIMIT_CORE, &noCore);
            TExceptionTracker tracker;
            TWaitingThread waiting("Sleeper", false);
            AbortForTheReport();
        },
        ::testing::KilledBySignal(SIGABRT), "по сигналу SIGABRT, отчёт об ошибке: .*/exceptions/.*_1\\.txt");
    const std::string text = test::ReadFile(Report(1));
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(CountSections(text), 5u) << text;
    const size_t frame = text.find("AbortForTheReport()+0x");
    ASSERT_NE(frame, std::string::npos) << text;
    const std::string line = text.substr(frame, text.find("\r\n", frame) - frame);
    EXPECT_EQ(line.find('/'), std::string::npos) << line;
    EXPECT_EQ(line.find("[0x"), std::string::npos) << line;
    const std::string sleeper = ThreadEntry(text, "\"Sleeper\"", "\r\n");
    EXPECT_NE(sleeper.find("WaitInTheReportedThread(bool)+0x"), std::string::npos) << text;
    EXPECT_NE(ThreadEntry(text, "\" (exception thread)", "\r\n").find("AbortForTheReport()+0x"),
              std::string::npos)
        << text;
}

TEST_F(Reports, TwoReportsAtOnceGiveTwoFiles) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([] {
            TExceptionTracker::ProcessExceptionFromUnHandledThreads(std::make_exception_ptr(Exception("x")));
        });
    for (auto& t : threads) t.join();
    for (int n = 1; n <= 4; ++n) EXPECT_FALSE(test::ReadFile(Report(n)).empty()) << n;
}

}  // namespace orvik
