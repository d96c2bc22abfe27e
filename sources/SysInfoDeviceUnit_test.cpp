#include "sources/SysInfoDeviceUnit.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "core/Config.h"
#include "foundation/Logs.h"
#include "foundation/OPCQuality.h"
#include "foundation/XmlUnit.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitUntil.h"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sysinfodevice::ParamRows;

// The relative path must not begin with a slash, because joining an absolute path with operator/
// drops the root and the write would land outside the fixture tree.
void PutSysFile(const std::string& root, const std::string& relative, const std::string& data) {
    const fs::path path = fs::path(root) / relative;
    fs::create_directories(path.parent_path());
    // Written aside and renamed in, so a reader on another thread never sees half a file.
    test::WriteFile(path.string() + ".new", data);
    // The new file lies in the same folder as its target, so the rename stays within one file
    // system and replaces an existing file in one step.
    fs::rename(path.string() + ".new", path);
}

// The machine of the tests: memory, processor, uptime, mounts, mainboard (no sys_vendor), system
// release, and the network adapters eth9 (PCI, exnet) and veth0 (no device).
std::string FixtureRoot(const std::string& tempDir) {
    // Creating a symlink throws when the link already exists, so a tree left by an earlier test
    // has to go before the links below are made again.
    fs::remove_all(test::TempRoot() + "/sysinfo-device");
    const std::string root = test::MakeTempDir("sysinfo-device");
    // 16777216 kB is 16384 MB, and the available 8388608 kB is half of it, which gives a load of
    // 50 %. MemFree is far from MemAvailable on purpose of the check: reading the wrong line would
    // show 1000 kB instead.
    PutSysFile(root, "proc/meminfo",
               "MemTotal:       16777216 kB\nMemFree:         1000 kB\nMemAvailable:    8388608 kB\n"
               "SwapTotal:       2048 kB\nSwapFree:        1024 kB\n");
    // The columns add up to 1000 ticks, 800 of them idle, so the first reading gives 200 / 1000 =
    // 20 %.
    PutSysFile(root, "proc/stat", "cpu  100 0 100 800 0 0 0 0 0 0\n");
    // The model name ends in two spaces, which the expected CPUName value does not have, so the
    // reader has to trim it.
    PutSysFile(
        root, "proc/cpuinfo",
        "processor\t: 0\nvendor_id\t: ExampleVendor\nmodel name\t: Example CPU Model 9000 @ 2.40GHz  \n");
    PutSysFile(root, "proc/uptime", "12345.67 54321.00\n");
    // The temporary folder is listed as tmpfs, whatever really holds it. The second /proc line
    // gives that mount point a disk file system type, so it can be bound as a drive although
    // statvfs reports no blocks for it.
    PutSysFile(root, "proc/self/mounts",
               "/dev/sda1 / ext4 rw 0 0\ntmpfs " + tempDir +
                   " tmpfs rw 0 0\nproc /proc proc rw 0 0\nnone /proc ext4 rw 0 0\n");
    PutSysFile(root, "sys/class/dmi/id/product_name", "Board X1\n");
    PutSysFile(root, "etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\n");

    const std::string pci = "sys/devices/pci0000:00/0000:00:03.0";
    PutSysFile(root, pci + "/vendor", "0x1af4\n");
    PutSysFile(root, pci + "/device", "0x1041\n");
    fs::create_directories(root + "/sys/bus/pci/drivers/exnet");
    fs::create_directories(root + "/sys/class/net/eth9");
    // A relative target is resolved from the folder of the link. Three levels up from
    // sys/class/net/eth9 is sys, so the link stays inside the fixture tree and never reaches the
    // machine's own /sys.
    fs::create_symlink("../../../devices/pci0000:00/0000:00:03.0", root + "/sys/class/net/eth9/device");
    fs::create_symlink("../../bus/pci/drivers/exnet", root + "/" + pci + "/driver");
    PutSysFile(root, "sys/class/net/eth9/address", "00:1a:2b:3c:4d:5e\n");
    PutSysFile(root, "sys/class/net/eth9/speed", "1000\n");
    for (const char* stat : {"rx_bytes", "tx_bytes", "rx_packets", "tx_packets", "tx_errors"})
        PutSysFile(root, std::string("sys/class/net/eth9/statistics/") + stat, "0\n");
    // The only nonzero error counter: a 7 read by a tag can have come from no other statistics
    // file of this adapter.
    PutSysFile(root, "sys/class/net/eth9/statistics/rx_errors", "7\n");
    PutSysFile(root, "sys/class/net/veth0/address", "aa:bb:cc:dd:ee:ff\n");
    PutSysFile(root, "sys/class/net/veth0/statistics/rx_bytes", "1\n");
    return root;
}

// Holds one device named Sys with one group G, ready for tags but not started, so that a test can
// add its tags first and then call Start itself.
class TSysInfoDeviceFixture : public ::testing::Test {
protected:
    TSysInfoDeviceFixture()
        : tempDir(test::MakeTempDir("ramdisk")),
          root(FixtureRoot(tempDir)),
          oldRoot(sysinfodevice::SetSourcesRoot(root)) {
        device.Init();
        device.SetName("Sys");
        auto group = std::make_unique<TGroup>(true);
        group->SetName("G");
        // The unique_ptr gives up the group here, and the device's group list takes the raw
        // pointer.
        device.GetGroups().Add(group.release());
    }
    ~TSysInfoDeviceFixture() override {
        // The body of a destructor runs before the members are destroyed, so without this call a
        // device still running, for instance after a failed ASSERT, would see the root change
        // under it.
        device.Stop();
        sysinfodevice::SetSourcesRoot(oldRoot);
    }

    // A new tag of the parameter, read at every step unless its parameter is read once.
    TSysInfoTag* Add(const std::string& intName, const std::string& drive = "C", int unit = vuNone) {
        // The drive is set before BindParam, since binding a new network tag checks that name
        // against the shared adapter list and may replace it. The name looked up is group and
        // parameter joined by a dot, such as "ОЗУ.TotalMemory". A missing parameter is reported
        // with EXPECT because ASSERT cannot be used in a function that returns a value. The caller
        // gets a borrowed pointer to use while the device lives.
        auto* tag = new TSysInfoTag();
        tag->FDiskChar = drive;
        const auto* param = device.FindParam(intName);
        EXPECT_NE(param, nullptr) << intName;
        if (param) tag->BindParam(param, true);
        tag->FValueUnit = static_cast<TSysInfoValueUnit>(unit);
        tag->SetPeriod(0, 0);
        tag->SetGroup(device.GetGroups().FindGroup("G"));
        tag->SetFullName("Sys.G." + tag->GetName());
        device.AddTag(tag);
        return tag;
    }
    // Nothing else steps the queue, so each check of the condition follows one ProcessQueue call.
    // The result is false when the condition has not come true within 20 seconds; callers must
    // test it before they rely on values.
    bool StepUntil(const std::function<bool()>& done) {
        return test::WaitUntil(
            [&] {
                device.ProcessQueue();
                return done();
            },
            20s, 1ms);
    }
    static bool Good(TTag* tag) { return tag->GetQuality() == OPC_QUALITY_GOOD; }
    static std::string Text(TTag* tag) { return tag->GetValue().AsString(); }
    static std::int64_t Number(TTag* tag) { return tag->GetValue().AsInt64(); }

    test::TLogCaptureScope logs{{AppLogSourceName}};
    // Members are initialised in this order: root needs tempDir, and oldRoot is the result of
    // switching to root. The device comes last, so it is constructed when the fixture tree is
    // already in force.
    std::string tempDir, root, oldRoot;
    TSysInfoDevice device;
};

TEST_F(TSysInfoDeviceFixture, ComputerFiguresEachTagInItsOwnUnit) {
    TSysInfoTag* total = Add("ОЗУ.TotalMemory", "C", vuMByte);
    TSysInfoTag* availKB = Add("ОЗУ.AvailableMemory", "C", vuKByte);
    TSysInfoTag* availMB = Add("ОЗУ.AvailableMemory", "C", vuMByte);
    TSysInfoTag* load = Add("ОЗУ.MemoryLoad");
    TSysInfoTag* uptime = Add("Windows.SystemUptime");
    TSysInfoTag* cpu = Add("Процессор.CPUName");
    TSysInfoTag* cpuLoad = Add("Процессор.CPULoad");
    TSysInfoTag* vendor = Add("Материнская плата.MainboardManufacturer");
    TSysInfoTag* product = Add("Windows.WindowsProductName");
    std::vector<TTag*> all{total, availKB, availMB, load, uptime, cpu, cpuLoad, vendor, product};
    device.Start(true);
    ASSERT_TRUE(StepUntil([&] { return std::all_of(all.begin(), all.end(), Good); }));

    // Units divide by 1024: 16777216 kB / 1024 = 16384 MB, and 8388608 kB / 1024 = 8192 MB. Both
    // AvailableMemory tags share one parameter, yet each must show its own unit. The uptime
    // 12345.67 loses its fraction.
    EXPECT_EQ(Number(total), 16384);
    EXPECT_EQ(Number(availKB), 8388608);
    EXPECT_EQ(Number(availMB), 8192);  // not the first tag's unit
    EXPECT_EQ(Number(load), 50);
    EXPECT_EQ(Number(uptime), 12345);
    EXPECT_EQ(Text(cpu), "Example CPU Model 9000 @ 2.40GHz");
    EXPECT_EQ(Text(cpuLoad), "20");  // since boot: 200 busy of 1000
    EXPECT_EQ(Text(vendor), "");     // no sys_vendor: empty, still good
    EXPECT_EQ(Text(product), "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(total->GetVarType(), varInt64);
    EXPECT_TRUE(total->GetReadOnly());

    // Against the previous reading the total grows from 1000 to 1200 and idle from 800 to 900, so
    // 100 of 200 ticks were busy: 50 %. Counting since boot would give 300 / 1200 = 25 %, so this
    // tells the two apart.
    PutSysFile(root, "proc/stat", "cpu  150 0 150 900 0 0 0 0 0 0\n");
    EXPECT_TRUE(StepUntil([&] { return Text(cpuLoad) == "50"; })) << Text(cpuLoad);
    // The mainboard vendor file does not exist, and that must count as an empty value, not as a
    // failed read.
    EXPECT_EQ(logs.Capture().Count("при чтении параметра"), 0u);
}

TEST_F(TSysInfoDeviceFixture, DrivesAreBoundByMountPointAndFailTagByTag) {
    TSysInfoTag* free = Add("Информация о диске.FreeSpace", "C");
    TSysInfoTag* ram = Add("Информация о диске.DriveType", tempDir);
    TSysInfoTag* none = Add("Информация о диске.FreeSpace", "Z");
    // This tag does get a drive, but one with a total size of zero, so computing the percentage
    // fails. The next tag uses the same parameter on a normal drive and has to stay good.
    TSysInfoTag* zero = Add("Информация о диске.FreeSpacePerc", "/proc");
    TSysInfoTag* perc = Add("Информация о диске.FreeSpacePerc", "C");
    TSysInfoTag* empty = Add("Информация о диске.FileSystem", "");
    device.Start(true);
    ASSERT_TRUE(StepUntil([&] { return Good(free) && Good(ram) && Good(perc); }));
    // Bad quality means the drive was found and its reading failed; the tags without a drive get
    // the "not connected" quality instead.
    ASSERT_TRUE(StepUntil([&] { return zero->GetQuality() == OPC_QUALITY_BAD; }));

    struct statvfs st {};
    ASSERT_EQ(statvfs("/", &st), 0);
    const std::int64_t own = static_cast<std::int64_t>(st.f_bfree) * static_cast<std::int64_t>(st.f_frsize);
    // Other programs may change the free space between the two readings, so a difference of up to
    // 64 MiB (64 shifted left by 20 bits) is accepted. The tag has no unit, so both sides are in
    // bytes.
    EXPECT_LE(std::llabs(Number(free) - own), 64ll << 20);
    EXPECT_EQ(Text(ram), "RAM Disk");
    EXPECT_LE(Number(perc), 100);
    for (TTag* unbound : {static_cast<TTag*>(none), static_cast<TTag*>(empty)}) {
        EXPECT_EQ(unbound->GetQuality(), OPC_QUALITY_NOT_CONNECTED);
        EXPECT_TRUE(unbound->GetRawValue().IsNull());
    }
    EXPECT_TRUE(logs.Capture().WaitFor(
        "Устройство \"Sys\": \"Division by zero\", при чтении параметра FreeSpacePerc.", 1));
}

TEST_F(TSysInfoDeviceFixture, NetworkTagsFollowTheSharedAdaptersAndTheirRates) {
    const TNetworkAdapterList listed = sysinfodevice::GetSharedAdapters();
    ASSERT_EQ(listed.size(), 1u);  // veth0 has no device
    TSysInfoTag* named = Add("Информация о сетевом интерфейсе.Adapter", "nosuch");
    EXPECT_EQ(named->FDiskChar, "eth9");  // a new tag takes the first adapter
    TSysInfoTag* mac = Add("Информация о сетевом интерфейсе.MacAddress", "eth9");
    TSysInfoTag* speed = Add("Информация о сетевом интерфейсе.Speed", "eth9");
    TSysInfoTag* service = Add("Информация о сетевом интерфейсе.ServiceName", "eth9");
    TSysInfoTag* product = Add("Информация о сетевом интерфейсе.ProductName", "eth9");
    TSysInfoTag* errors = Add("Информация о сетевом интерфейсе.ErrorsPerSecIn", "eth9");
    TSysInfoTag* bytes = Add("Информация о сетевом интерфейсе.BytesPerSecIn", "eth9");
    std::vector<TTag*> all{named, mac, speed, service, product, errors, bytes};

    // rx_bytes grows 1000 a second for as long as the test runs.
    std::atomic<bool> stop{false};
    // The counter is computed from the time elapsed, not raised by a fixed step, so late wake-ups
    // do not bend the rate: after 2.5 seconds the file holds 2500 however often it was written.
    std::thread counter([&] {
        const auto start = std::chrono::steady_clock::now();
        while (!stop) {
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            PutSysFile(root, "sys/class/net/eth9/statistics/rx_bytes",
                       std::to_string(static_cast<std::uint64_t>(seconds * 1000)) + "\n");
            std::this_thread::sleep_for(5ms);
        }
    });

    // The second run repeats every check on the same tags, which shows that Stop and Start leave
    // neither a binding nor an earlier counter sample behind.
    for (int run = 0; run < 2; ++run) {
        device.Start(true);
        // Unbound until the first background refresh is taken: never an adapter of an earlier run.
        for (int i = 0; i < static_cast<int>(all.size()) + 1; ++i) device.ProcessQueue();
        for (TTag* tag : all) EXPECT_EQ(tag->GetQuality(), OPC_QUALITY_NOT_CONNECTED) << tag->GetName();
        ASSERT_TRUE(StepUntil([&] { return std::all_of(all.begin(), all.end(), Good); }));
        EXPECT_EQ(Text(named), "eth9");
        // The sources hold other forms than the tags show: the address is put in upper case, 1000
        // Mbit/s becomes 1000000000 bit/s, and the product is the vendor and device numbers joined
        // without their 0x.
        EXPECT_EQ(Text(mac), "00:1A:2B:3C:4D:5E");
        EXPECT_EQ(Number(speed), 1000000000);
        EXPECT_EQ(Text(service), "exnet");
        EXPECT_EQ(Text(product), "1af4:1041");
        // Rates and error totals come with the second collection; the first only samples, so no
        // value in between is anything but 0 (never a delta since boot).
        std::set<std::int64_t> seen;
        // Collecting the value after every step catches a wrong one that lasts only briefly. At
        // most two may occur, 0 and the first rate. In the second run the counter already stands
        // well above zero, so taking it whole as a rate would break the limit of 1200.
        ASSERT_TRUE(StepUntil([&] {
            seen.insert(Number(bytes));
            return Number(bytes) != 0 && Number(errors) != 0;
        }));
        EXPECT_NEAR(static_cast<double>(Number(bytes)), 1000.0, 200.0);
        EXPECT_LE(seen.size(), 2u);
        EXPECT_LT(*seen.rbegin(), 1200);
        // The file stays at 7 throughout, so a difference between two samples would be 0; the
        // expected 7 is the total itself.
        EXPECT_EQ(Number(errors), 7);
        device.Stop();
    }
    stop = true;
    counter.join();
}

TEST(SysInfoDevice, KindSystemTagsAndTagSettings) {
    // Registering an empty creator returns the one in place, which the destructor registers again,
    // so other tests find the registry as it was. Being declared first, it is destroyed after the
    // device made below.
    struct TRestore {
        TDeviceCreator Previous = RegisterDeviceCreator(dtSysInfo, {});
        ~TRestore() { RegisterDeviceCreator(dtSysInfo, Previous); }
    } restore;
    RegisterSysInfoDevice();
    std::unique_ptr<TDevice> made = CreateDevice("sysinfo");
    ASSERT_NE(made, nullptr);
    auto* device = dynamic_cast<TSysInfoDevice*>(made.get());
    ASSERT_NE(device, nullptr);
    std::string type;
    device->GetDeviceTypeString(type);
    EXPECT_EQ(type, "Системная информация");
    EXPECT_EQ(device->GetParamsCount(), 66u);
    EXPECT_TRUE(device->GetEnableEditDevice() && device->GetEnableAddTagsGroup() &&
                device->GetEnableChangeTagsGroupSettings());
    EXPECT_FALSE(device->GetEnableImport());
    std::vector<std::string> names;
    for (std::size_t i = 0; i < device->GetSystemTags().GetCount(); ++i)
        names.push_back(device->GetSystemTags().GetItem(static_cast<long>(i))->GetName());
    EXPECT_EQ(names, (std::vector<std::string>{"Poll", "Description", "Connected"}));
    const auto* disk = dynamic_cast<const TSysInfoParam*>(device->FindParam("Информация о диске.TotalSpace"));
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->FInfoType, itDiskInfo);
    // TotalSpace is marked in the table as read once and as having a unit, and these flags must
    // arrive in the parameter object.
    EXPECT_TRUE(disk->FValueUnit && disk->FPollOnce && disk->FReadOnly);

    TSysInfoTag tag;
    EXPECT_EQ(tag.FDiskChar, "C");
    TXmlDocument doc;
    LoadXmlText(doc,
                "<tag name=\"T\" intname=\"Информация о диске.TotalSpace\" drive=\"/home\" unit=\"4\"/>");
    tag.LoadSettings(doc.document_element());
    // The checks are made on the clone, so one pass covers both loading and copying; a field left
    // out of either shows up here.
    auto copy = tag.CloneSelf();
    const auto* loaded = dynamic_cast<const TSysInfoTag*>(copy.get());
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->FDiskChar, "/home");
    EXPECT_EQ(loaded->FValueUnit, vuGByte);
    EXPECT_EQ(loaded->FIntName, "Информация о диске.TotalSpace");
    // The same tag is loaded again without drive and unit. Missing attributes must bring back the
    // defaults, not leave "/home" and gigabytes from the first load.
    LoadXmlText(doc, "<tag name=\"T\"/>");
    tag.LoadSettings(doc.document_element());
    EXPECT_EQ(tag.FDiskChar, "C");
    EXPECT_EQ(tag.FValueUnit, vuNone);
}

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
        // Network identifiers have no upper bound here, so one added at the end of the enumeration
        // counts as a network parameter and its row must be in that group.
        const bool net = r.Id >= siptAdapter;
        EXPECT_EQ(r.InfoType, disk ? itDiskInfo : net ? itNetInfo : itNone) << r.Name;
        EXPECT_EQ(std::string(r.Group) == sysinfodevice::GroupDisk, disk) << r.Name;
        EXPECT_EQ(std::string(r.Group) == sysinfodevice::GroupNet, net) << r.Name;
    }
    // Identifiers 0 to 67 are 68 values; without 4 and 25 there remain 66, the number of rows, so
    // each of the others is used exactly once.
    EXPECT_EQ(ids.size(), 66u);
    EXPECT_EQ(ids.count(4), 0u);
    EXPECT_EQ(ids.count(25), 0u);
    EXPECT_EQ(*ids.rbegin(), 67);
    // SystemUptime has identifier 42 but stands after WindowsDisplayVersion with 44: rows follow
    // creation order, not the order of identifiers, so a row cannot be found by using its
    // identifier as an index.
    EXPECT_GT(uptime, displayVersion);
    EXPECT_EQ(ParamRows[static_cast<std::size_t>(uptime)].Id, 42);
}

// The system's rows keep the names clients address them by; what they describe is this machine's
// operating system.
TEST(SysInfoParams, TheSystemRowsKeepTheirNamesAndDescribeTheOperatingSystem) {
    const std::pair<const char*, const char*> rows[] = {{"WindowsDirectory", "Директория ОС"},
                                                        {"WindowsVersion", "Версия ОС"},
                                                        {"WindowsBuild", "Сборка ОС"}};
    for (const auto& [name, description] : rows) {
        // The capture makes its own variable because C++17 does not let a lambda capture a
        // structured binding by its plain name.
        const auto row = std::find_if(ParamRows.begin(), ParamRows.end(),
                                      [name = name](const auto& r) { return std::string(r.Name) == name; });
        ASSERT_NE(row, ParamRows.end()) << name;
        EXPECT_STREQ(row->Group, "Windows");
        EXPECT_STREQ(row->Description, description);
    }
    // Only descriptions are checked; group and parameter names may still contain the word, as
    // clients address tags by them.
    for (const auto& r : ParamRows)
        EXPECT_EQ(std::string(r.Description).find("Windows"), std::string::npos) << r.Name;
}

}  // namespace
}  // namespace orvik
