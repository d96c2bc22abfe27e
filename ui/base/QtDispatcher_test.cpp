/*
 * Runs the shared dispatcher contract on TQtDispatcher, then checks that the application's own
 * quit, with no call to the dispatcher's Quit, closes it as well.
 */
#include "ui/base/QtDispatcher.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include "foundation/testing/DispatcherContract.h"

namespace orvik::test {

INSTANTIATE_TYPED_TEST_SUITE_P(Qt, DispatcherContract, TQtDispatcher);

TEST(QtDispatcher, AfterTheApplicationQuitsNothingIsTakenAndNothingRuns) {
    TQtDispatcher loop;
    bool ran = false;
    // Fires once exec serves events; a quit made before exec would not end it.
    QTimer::singleShot(0, [] { QCoreApplication::quit(); });
    QCoreApplication::exec();
    EXPECT_TRUE(loop.GetQuit());
    EXPECT_FALSE(loop.Post([&] { ran = true; }));
    EXPECT_FALSE(loop.Send([&] { ran = true; }));
    EXPECT_FALSE(loop.SetTimer(1, std::chrono::milliseconds(1), [&] { ran = true; }));
    // The predicate never holds, so events are served for the full 20 ms.
    loop.WaitPumping([] { return false; }, std::chrono::milliseconds(20));
    EXPECT_FALSE(ran);
}

}  // namespace orvik::test
