#include "sources/SysInfoDeviceUnit.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace orvik {
namespace {

using sysinfodevice::ParamRows;

TEST(SysInfoParams, TableRowsInCreationOrder) {
    ASSERT_EQ(ParamRows.size(), 66u);
    EXPECT_EQ(std::string(ParamRows.front().Group) + "." + ParamRows.front().Name, "Процессор.CPUName");
    EXPECT_EQ(std::string(ParamRows.back().Group) + "." + ParamRows.back().Name,
              "Информация о сетевом интерфейсе.ErrorsPerSecOut");

    std::set<int> ids;
    std::set<std::string> fullNames;
    int uptime = -1, displayVersion = -1;
    for (std::size_t i = 0; i < ParamRows.size(); ++i) {
        const auto& r = ParamRows[i];
        ids.insert(r.Id);
        EXPECT_TRUE(fullNames.insert(std::string(r.Group) + "." + r.Name).second) << r.Name;
        if (std::string(r.Name) == "SystemUptime") uptime = static_cast<int>(i);
        if (std::string(r.Name) == "WindowsDisplayVersion") displayVersion = static_cast<int>(i);
        // Drive and network rows are exactly those of their groups and identifier ranges.
        const bool disk = r.Id >= siptVolumeLabel && r.Id <= siptSerialNumber;
        const bool net = r.Id >= siptAdapter;
        EXPECT_EQ(r.InfoType, disk ? itDiskInfo : net ? itNetInfo : itNone) << r.Name;
        EXPECT_EQ(std::string(r.Group) == sysinfodevice::GroupDisk, disk) << r.Name;
        EXPECT_EQ(std::string(r.Group) == sysinfodevice::GroupNet, net) << r.Name;
    }
    EXPECT_EQ(ids.size(), 66u);
    EXPECT_EQ(ids.count(4), 0u);
    EXPECT_EQ(ids.count(25), 0u);
    EXPECT_EQ(*ids.rbegin(), 67);
    EXPECT_GT(uptime, displayVersion);
    EXPECT_EQ(ParamRows[static_cast<std::size_t>(uptime)].Id, 42);
}

}  // namespace
}  // namespace orvik
