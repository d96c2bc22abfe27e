/*
 * Checks the adapter listing and the rate arithmetic against a small sysfs tree built in a
 * temporary directory. NetRoot lays the tree out, GetNetworkAdapters reads it into a list, and
 * PutStats rewrites the counter files between Collect calls on that same list. The rate test
 * passes the time to Collect itself, so a rate is a known counter difference over a chosen
 * interval and nothing sleeps. The last test reads the real root and asserts what must hold
 * whatever adapters exist.
 */
#include "sources/NetworkPerf.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/TestSupport.h"

namespace orvik {
namespace {

namespace fs = std::filesystem;

void Put(const std::string& root, const std::string& relative, const std::string& data) {
    const fs::path path = fs::path(root) / relative;
    fs::create_directories(path.parent_path());
    test::WriteFile(path.string(), data);
}

void PutStats(const std::string& root, const std::string& name, std::uint64_t rxBytes, std::uint64_t txBytes,
              std::uint64_t rxErrors) {
    const std::string dir = "sys/class/net/" + name + "/statistics/";
    Put(root, dir + "rx_bytes", std::to_string(rxBytes) + "\n");
    Put(root, dir + "tx_bytes", std::to_string(txBytes) + "\n");
    // The packet counters are fixed, so packet rates stay 0 however the bytes change.
    Put(root, dir + "rx_packets", "10\n");
    Put(root, dir + "tx_packets", "20\n");
    Put(root, dir + "rx_errors", std::to_string(rxErrors) + "\n");
    Put(root, dir + "tx_errors", "0\n");
}

// eth9: a PCI adapter; eth8: a device with an alias and no link; veth0 and lo: no device link.
std::string NetRoot() {
    // create_symlink throws when the link already exists, so the tree of an earlier test has to go
    // first.
    fs::remove_all(test::TempRoot() + "/net");
    const std::string root = test::MakeTempDir("net");
    const std::string eth9 = root + "/sys/class/net/eth9";
    Put(root, "sys/devices/pci0000:00/0000:00:03.0/vendor", "0x1af4\n");
    Put(root, "sys/devices/pci0000:00/0000:00:03.0/device", "0x1041\n");
    fs::create_directories(root + "/sys/bus/pci/drivers/exnet");
    fs::create_directories(eth9);
    // A relative target is resolved from the link's own directory: three levels up from
    // sys/class/net/eth9 is sys.
    fs::create_symlink("../../../devices/pci0000:00/0000:00:03.0", eth9 + "/device");
    fs::create_symlink("../../bus/pci/drivers/exnet", root + "/sys/devices/pci0000:00/0000:00:03.0/driver");
    Put(root, "sys/class/net/eth9/address", "00:1a:2b:3c:4d:5e\n");
    Put(root, "sys/class/net/eth9/speed", "1000\n");
    Put(root, "sys/class/net/eth9/ifalias", "\n");
    PutStats(root, "eth9", 5000, 100, 7);

    // A plain directory without vendor, device or driver entries, which leaves the product name
    // empty.
    fs::create_directories(root + "/sys/class/net/eth8/device");
    Put(root, "sys/class/net/eth8/ifalias", "uplink\n");
    // The -1 must end as 0, not wrap to a huge unsigned speed.
    Put(root, "sys/class/net/eth8/speed", "-1\n");

    Put(root, "sys/class/net/veth0/address", "aa:bb:cc:dd:ee:ff\n");
    PutStats(root, "veth0", 1, 1, 0);
    Put(root, "sys/class/net/lo/address", "00:00:00:00:00:00\n");
    return root;
}

TEST(NetworkPerf, OnlyDeviceBackedInterfacesAreListedWithTheirFields) {
    const auto list = TNetworkPerfMonitor::GetNetworkAdapters(NetRoot());
    ASSERT_EQ(list.size(), 2u);
    const TNetworkAdapterInfo& eth8 = *list[0];
    const TNetworkAdapterInfo& eth9 = *list[1];
    EXPECT_EQ(eth8.GetAdapterName(), "eth8");
    EXPECT_EQ(eth8.GetDescription(), "uplink");
    EXPECT_EQ(eth8.GetProductName(), "");
    EXPECT_EQ(eth8.GetSpeed(), 0u);  // link down

    EXPECT_EQ(eth9.GetAdapterName(), "eth9");
    EXPECT_EQ(eth9.GetDescription(), "exnet");  // empty alias: the driver
    EXPECT_EQ(eth9.GetServiceName(), "exnet");
    EXPECT_EQ(eth9.GetProductName(), "1af4:1041");
    EXPECT_EQ(eth9.GetMacAddress(), "00:1A:2B:3C:4D:5E");
    // sysfs gives megabits per second: 1000 * 1000000 bits per second.
    EXPECT_EQ(eth9.GetSpeed(), 1000000000u);
    EXPECT_EQ(eth9.GetGuid(), "");
    EXPECT_EQ(eth9.GetMaxSpeed(), 0u);
    EXPECT_EQ(eth9.GetNetworkAddresses(), "");  // no such interface on this machine
    EXPECT_TRUE(eth9.GetPhysicalAdapter());
}

TEST(NetworkPerf, RatesNeedTwoCollectionsAfterInitialize) {
    const std::string root = NetRoot();
    const auto list = TNetworkPerfMonitor::GetNetworkAdapters(root);
    const auto& eth9 = *list[1];
    TNetworkPerfMonitor monitor(root);
    const auto t0 = TNetworkPerfMonitor::TClock::time_point{} + std::chrono::hours(1);

    monitor.Initialize(list);
    monitor.Collect(list, t0);
    EXPECT_EQ(eth9.GetBytesPerSecIn(), 0u);
    // The file already holds 7, but the sampling pass publishes no error totals either.
    EXPECT_EQ(eth9.GetErrorsPerSecIn(), 0u);

    PutStats(root, "eth9", 7000, 600, 7);
    monitor.Collect(list, t0 + std::chrono::seconds(2));
    // (7000 - 5000) bytes over 2 s is 1000; outgoing, (600 - 100) / 2 is 250.
    EXPECT_EQ(eth9.GetBytesPerSecIn(), 1000u);
    EXPECT_EQ(eth9.GetBytesPerSecOut(), 250u);
    EXPECT_EQ(eth9.GetPacketsPerSecIn(), 0u);
    EXPECT_EQ(eth9.GetErrorsPerSecIn(), 7u);  // a total, not a rate
    EXPECT_EQ(eth9.GetErrorsPerSecOut(), 0u);

    // Counters that went back (interface reset) read as no traffic.
    PutStats(root, "eth9", 10, 600, 7);
    // 10 is below the last sample of 7000, where a plain unsigned difference would wrap.
    monitor.Collect(list, t0 + std::chrono::seconds(3));
    EXPECT_EQ(eth9.GetBytesPerSecIn(), 0u);

    // Initialize again: the next collection only samples and leaves the figures as they were.
    list[1]->ResetStat();
    monitor.Initialize(list);
    PutStats(root, "eth9", 5010, 600, 9);
    monitor.Collect(list, t0 + std::chrono::seconds(4));
    // Measured against the old sample of 10 this would be 5000 over the one second.
    EXPECT_EQ(eth9.GetBytesPerSecIn(), 0u);
    PutStats(root, "eth9", 5510, 600, 9);
    monitor.Collect(list, t0 + std::chrono::milliseconds(4500));
    // (5510 - 5010) / 0.5 s is 1000, so fractions of a second must count in the interval.
    EXPECT_EQ(eth9.GetBytesPerSecIn(), 1000u);
    EXPECT_EQ(eth9.GetErrorsPerSecIn(), 9u);
}

// Passes without checking anything on a machine that lists no adapters.
TEST(NetworkPerf, RealMachineAdaptersHaveNames) {
    for (const auto& a : TNetworkPerfMonitor::GetNetworkAdapters()) {
        EXPECT_NE(a->GetAdapterName(), "");
        EXPECT_NE(a->GetAdapterName(), "lo");
    }
}

}  // namespace
}  // namespace orvik
