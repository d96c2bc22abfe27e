/*
 * Follows the held-byte count through two blocks, a move, a move assignment and frees, measured
 * against a starting value so that earlier holdings do not matter.
 */
#include "platform/Pages.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace orvik::platform {

TEST(Pages, HeldBytesFollowTheBlocksThroughMovesAndFrees) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t base = HeldPageBytes();
    TPages one(1);
    ASSERT_NE(one.GetData(), nullptr);
    EXPECT_EQ(one.GetSize(), page);
    one.GetData()[page - 1] = 7;  // the whole page is ours
    TPages more(page + 1);
    EXPECT_EQ(more.GetSize(), 2 * page);
    EXPECT_EQ(HeldPageBytes(), base + 3 * page);

    TPages moved(std::move(one));
    EXPECT_EQ(one.GetData(), nullptr);
    EXPECT_EQ(moved.GetData()[page - 1], 7);
    moved = std::move(more);  // frees what it held
    // Of three pages, the assignment freed the single one and kept the other two.
    EXPECT_EQ(HeldPageBytes(), base + 2 * page);
    moved.Free();
    // The second call finds null and must not lower the count again.
    moved.Free();
    EXPECT_EQ(HeldPageBytes(), base);
}

}  // namespace orvik::platform
