#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

#include <csignal>

namespace orvik::test {
void InitTempRoot();
void RemoveTempRoot();
}  // namespace orvik::test

namespace {
// Every test, and every round of it under --gtest_repeat, starts in folders of its own (data, XDG,
// home, MakeTempDir): no test meets what an earlier one left.
class TFreshTestFolders : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { orvik::test::FreshTestFolders(); }
};
}  // namespace

int main(int argc, char** argv) {
    // A closed peer is an error return, never a dead test process.
    std::signal(SIGPIPE, SIG_IGN);
    orvik::test::InitTempRoot();
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new TFreshTestFolders);
    const int rc = RUN_ALL_TESTS();
    orvik::test::RemoveTempRoot();
    return rc;
}
