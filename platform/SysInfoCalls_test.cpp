/*
 * Runs the system information calls on the computer at hand, so it checks relations and known
 * errors rather than fixed figures. It needs a loopback interface named "lo" that carries
 * 127.0.0.1.
 */
#include "platform/SysInfoCalls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

namespace orvik::platform {

TEST(SysInfoCalls, FileSystemStatsAndTheirFailure) {
    TFileSystemStats st;
    ASSERT_EQ(GetFileSystemStats("/", st), 0);
    EXPECT_GT(st.FragmentSize, 0u);
    EXPECT_LE(st.FreeBlocks, st.Blocks);
    EXPECT_EQ(GetFileSystemStats("/no/such/mount/point", st), ENOENT);
}

TEST(SysInfoCalls, MachineProcessorsAndLoopbackAddress) {
    EXPECT_NE(GetMachineName(), "");
    EXPECT_GT(OnlineProcessorCount(), 0u);
    const auto addresses = GetInterfaceAddresses();
    EXPECT_NE(
        std::find(addresses.begin(), addresses.end(), std::pair<std::string, std::string>("lo", "127.0.0.1")),
        addresses.end());
}

}  // namespace orvik::platform
