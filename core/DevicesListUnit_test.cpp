/*
 * Checks the device list against a real TConfiguration that the fixture installs as the current
 * one for each test. The helpers put folders and devices straight into that configuration and
 * return borrowed pointers, so the tests can go on using objects the configuration owns. Pool
 * hooks and the stop request are shared by the whole process, and a test that changes them puts
 * them back before it ends.
 */
#include "core/DevicesListUnit.h"

#include <gtest/gtest.h>

#include "core/AppStateUnit.h"
#include "core/Config.h"
#include "core/TasksPoolHooks.h"
#include "tests/support/DeviceFixtures.h"

namespace orvik {

namespace {
// A configuration that is the current one for the test's length, with helpers to fill it.
class DevicesListTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Clear comes first because it also makes the hidden system device, which takes index 0
        // ahead of the devices a test adds.
        Config.Clear();
        SetConfiguration(&Config);
    }
    // Runs before the fixture's members are destroyed, so the current configuration never points
    // at a dead object.
    void TearDown() override { SetConfiguration(nullptr); }

    TDeviceGroup* AddFolder(const std::string& name, TGroup* parent = nullptr) {
        auto folder = std::make_unique<TDeviceGroup>();
        folder->SetName(name);
        folder->SetParent(parent);
        // Taken before the move below, which leaves the unique_ptr empty.
        auto* raw = folder.get();
        Config.GetGroupsList().Add(std::move(folder));
        Config.GetGroupsList().UpdateKeys();
        return raw;
    }
    test::TTestDevice* AddDevice(const std::string& name, TDeviceGroup* folder = nullptr) {
        auto device = std::make_unique<test::TTestDevice>();
        // Init makes the system tags; a device that was only constructed has none.
        device->Init();
        device->SetName(name);
        device->SetOwner(folder);
        auto* raw = device.get();
        Config.GetDevices().Add(std::move(device));
        return raw;
    }
    std::vector<std::string> Names(const TDevicesList& list) {
        std::vector<std::string> names;
        for (TDevice* d : list) names.push_back(d->GetFullName());
        return names;
    }
    TConfiguration Config;
};
}  // namespace

TEST_F(DevicesListTest, FreeNameIsTheFirstGapInItsFolder) {
    TDeviceGroup* folder = AddFolder("F");
    AddDevice("Устройство №1");
    AddDevice("Устройство №3");
    AddDevice("Устройство №1", folder);
    AddDevice("Устройство №2", folder);
    const TDevicesList& devices = Config.GetDevices();
    // At the top 1 and 3 are taken, which leaves 2; in the folder 1 and 2 are taken, which leaves
    // 3. The two sequences do not disturb each other.
    EXPECT_EQ(devices.GetFreeName(nullptr), "Устройство №2");
    EXPECT_EQ(devices.GetFreeName(folder), "Устройство №3");

    // Names are exact: letter case makes another name.
    EXPECT_EQ(devices.FindDeviceByFullName("F.Устройство №2"), 4);
    EXPECT_EQ(devices.FindDeviceByFullName("устройство №1"), -1);
}

TEST_F(DevicesListTest, DevicesOfAFolderListedForTheTreeView) {
    TDeviceGroup* f = AddFolder("F");
    TDeviceGroup* g = AddFolder("G", f);
    AddFolder("H");
    AddDevice("D3", g);
    AddDevice("Top1");
    AddDevice("D2", f);
    AddDevice("Top2");  // the system device of Clear is hidden and never listed

    TDevicesList list(false);
    Config.GetDevices().GetDevicesByGroupName("", list);
    // Devices without a folder come first, then folder by folder: D3 was added first and still
    // comes last, since G follows F.
    EXPECT_EQ(Names(list), (std::vector<std::string>{"Top1", "Top2", "F.D2", "F.G.D3"}));
    Config.GetDevices().GetDevicesByGroupName("F", list);
    EXPECT_EQ(Names(list), (std::vector<std::string>{"F.D2", "F.G.D3"}));
    Config.GetDevices().GetDevicesByGroupName("H", list);
    EXPECT_TRUE(Names(list).empty());
}

TEST_F(DevicesListTest, WithoutFoldersEveryVisibleDeviceIsListed) {
    AddDevice("A");
    AddDevice("B");
    TDevicesList list(false);
    // With no folders at all, the name asked for plays no part.
    Config.GetDevices().GetDevicesByGroupName("whatever", list);
    EXPECT_EQ(Names(list), (std::vector<std::string>{"A", "B"}));
}

TEST_F(DevicesListTest, RunMakesThePoolOnceAndAStopTwiceFreesItOnce) {
    const TTasksPoolHooks saved = TasksPoolHooks();
    int created = 0, freed = 0;
    // The hooks capture local counters by reference, so the saved ones must be back before this
    // test returns. The checks are EXPECT, which lets a failed one run on to that line.
    TasksPoolHooks().CreatePool = [&] { ++created; };
    TasksPoolHooks().FreePool = [&] { ++freed; };
    test::TTestDevice* device = AddDevice("A");
    TDevicesList& devices = Config.GetDevices();

    devices.Start(true);
    EXPECT_EQ(created, 1);
    EXPECT_NE(device->GetTask(), nullptr);  // started
    devices.Stop();
    devices.Stop();
    EXPECT_EQ(freed, 1);
    EXPECT_EQ(device->GetTask(), nullptr);

    devices.Start(false);  // the next run gets a pool of its own
    devices.Stop();
    EXPECT_EQ(created, 2);
    EXPECT_EQ(freed, 2);
    TasksPoolHooks() = saved;
}

TEST_F(DevicesListTest, GlobalTagListIsRebuiltNotAppended) {
    test::TTestDevice* device = AddDevice("A");
    auto* tag = new TSimpleTag();
    tag->SetName("T");
    device->AddTag(tag);
    TDevicesList& devices = Config.GetDevices();
    // Gives the tag its full name A.T, by which it is looked up below.
    devices.UpdateTagsNames();
    devices.UpdateGlobalTagsList();
    const std::size_t count = Config.GetTagsList().GetCount();
    devices.UpdateGlobalTagsList();
    EXPECT_EQ(Config.GetTagsList().GetCount(), count);
    EXPECT_EQ(Config.GetTagsList().GetItem(Config.GetTagsList().GetIndexByTagName("A.T")), tag);
    EXPECT_EQ(devices.GetDeviceByTag(tag), device);
    EXPECT_EQ(devices.GetUserTagsCount(), device->GetUserTagsCount());  // the hidden system device adds none
    EXPECT_EQ(devices.GetUnhiddenDevicesCount(), 1u);
}

// After a stop request only the load's rebuild of the names gives up: the stop's own rebuild (when
// a run is undone) must still run to the end.
TEST_F(DevicesListTest, OnlyTheLoadsRebuildOfTheNamesEndsAtAStop) {
    test::TTestDevice* device = AddDevice("A");
    auto* tag = new TSimpleTag();
    tag->SetName("T");
    device->AddTag(tag);
    TDevicesList& devices = Config.GetDevices();
    RequestStop();
    EXPECT_THROW(
        {
            try {
                // Called on the device itself, because the list's own check would raise before it
                // reached any device.
                device->UpdateTagsNames(true);
            } catch (const Exception& e) {
                EXPECT_STREQ(e.what(), StopRequestedText);
                throw;
            }
        },
        Exception);
    EXPECT_THROW(devices.UpdateTagsNames(true), Exception);
    // The check comes before a name is made, so neither attempt has touched the tag.
    EXPECT_EQ(tag->GetFullName(), "");
    // The stop request is still set here; without stopCheck it is not looked at.
    devices.UpdateTagsNames();
    // Left set, the request would make Start raise in a later test of the same process.
    ClearStopRequest();
    EXPECT_EQ(tag->GetFullName(), "A.T");
}

}  // namespace orvik
