#include "platform/Users.h"

#include <gtest/gtest.h>

namespace orvik::platform {

TEST(Users, KnownAndUnknownAccounts) {
    EXPECT_TRUE(UserExists("root"));
    EXPECT_FALSE(UserExists("no-such-orvik-user"));
    EXPECT_FALSE(UserExists(""));
}

}  // namespace orvik::platform
