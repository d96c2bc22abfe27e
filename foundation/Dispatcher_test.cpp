/*
 * Runs the shared typed dispatcher tests against the plain loop, TPlainDispatcher.
 */
#include "foundation/Dispatcher.h"

#include "foundation/testing/DispatcherContract.h"

namespace orvik::test {

INSTANTIATE_TYPED_TEST_SUITE_P(Plain, DispatcherContract, TPlainDispatcher);

}  // namespace orvik::test
