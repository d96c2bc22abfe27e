#include <gtest/gtest.h>

#include <csignal>

namespace orvik::test {
void InitTempRoot();
void RemoveTempRoot();
}  // namespace orvik::test

int main(int argc, char** argv) {
    // A closed peer is an error return, never a dead test process.
    std::signal(SIGPIPE, SIG_IGN);
    orvik::test::InitTempRoot();
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    orvik::test::RemoveTempRoot();
    return rc;
}
