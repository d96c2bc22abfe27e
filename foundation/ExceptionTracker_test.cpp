#include "foundation/ExceptionTracker.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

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
#include "tests/support/TestSupport.h"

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
    EXPECT_NE(text.find("#0 "), std::string::npos);  // stack frames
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
