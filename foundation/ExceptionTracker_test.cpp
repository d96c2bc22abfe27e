#include "foundation/ExceptionTracker.h"

#include <gtest/gtest.h>

#include <thread>

#include "foundation/AuxilFunctions.h"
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
        setenv("ALLUSERSPROFILE", test::MakeTempDir(::testing::UnitTest::GetInstance()->current_test_info()->name()).c_str(), 1);
        ResetPathCache();
    }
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

TEST_F(Reports, TwoReportsAtOnceGiveTwoFiles) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([] { TExceptionTracker::ProcessExceptionFromUnHandledThreads(std::make_exception_ptr(Exception("x"))); });
    for (auto& t : threads) t.join();
    for (int n = 1; n <= 4; ++n) EXPECT_FALSE(test::ReadFile(Report(n)).empty()) << n;
}

}  // namespace orvik
