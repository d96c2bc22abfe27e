/*
 * Builds small fake system trees in temporary folders and checks the figures TSysInfo, TDiskList
 * and TCpuLoadMeter derive from them. PutFactFile writes one fact under a root, MachineRoot fills
 * in a machine, and the objects take that root in place of the real one. The files must keep the
 * kernel's own layout and units, because the expected figures are converted from them, such as kB
 * to bytes and seconds to milliseconds. The folder test steers environment variables instead, and
 * the last test reads the running machine, so it checks bounds and presence rather than exact
 * sizes.
 */
#include "sources/SysInfo.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <filesystem>

#include "platform/SysInfoCalls.h"
#include "tests/support/TestSupport.h"

namespace orvik {
namespace {

namespace fs = std::filesystem;

// Writes a file of the fixture tree, making its folders.
void PutFactFile(const std::string& root, const std::string& relative, const std::string& data) {
    const fs::path path = fs::path(root) / relative;
    fs::create_directories(path.parent_path());
    test::WriteFile(path.string(), data);
}

// The figures are picked so that reading the wrong line shows: MemFree differs from MemAvailable,
// and the second processor has another vendor and model name than the first.
std::string MachineRoot() {
    const std::string root = test::MakeTempDir("machine");
    PutFactFile(root, "proc/meminfo",
                "MemTotal:       16777216 kB\nMemFree:         1000 kB\nMemAvailable:    8388608 kB\n"
                "SwapTotal:       2048 kB\nSwapFree:        1024 kB\n");
    PutFactFile(root, "proc/cpuinfo",
                "processor\t: 0\nvendor_id\t: ExampleVendor\ncpu family\t: 6\nmodel\t\t: 85\n"
                "model name\t: Example CPU Model 9000 @ 2.40GHz  \nstepping\t: 7\ncpu MHz\t\t: 2400.123\n\n"
                "processor\t: 1\nvendor_id\t: OtherVendor\nmodel name\t: Second\n");
    PutFactFile(root, "proc/uptime", "12345.67 54321.00\n");
    // A range and a single number: 0, 1, 2, 3 and 6 make the five processors expected later,
    // although cpuinfo lists only two.
    PutFactFile(root, "sys/devices/system/cpu/online", "0-3,6\n");
    PutFactFile(root, "sys/class/dmi/id/product_name", "Board X1\n");
    PutFactFile(root, "sys/class/dmi/id/bios_date", "01/02/2023\n");
    PutFactFile(root, "etc/os-release",
                "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\nID=debian\n"
                "VERSION_CODENAME=bookworm\n");
    return root;
}

TEST(SysInfo, FiguresComeFromTheTreeUnderTheRoot) {
    const std::string root = MachineRoot();
    const TSysInfo info(root);
    EXPECT_EQ(info.GetTotalMemory(), 16777216ull * 1024);
    EXPECT_EQ(info.GetAvailableMemory(), 8388608ull * 1024);
    // 8388608 of 16777216 kB are available, so half is in use; a load worked out from MemFree
    // would come close to 100.
    EXPECT_EQ(info.GetMemoryLoad(), 50);
    EXPECT_EQ(info.GetPageFileTotal(), 2048u * 1024);
    EXPECT_EQ(info.GetPageFileFree(), 1024u * 1024);

    // The two blanks that end the cpuinfo value are cut off.
    EXPECT_EQ(info.GetCPUName(), "Example CPU Model 9000 @ 2.40GHz");
    EXPECT_EQ(info.GetCPUVendor(), "ExampleVendor");
    // The prefix comes from the running machine, since the tree holds no fact for it; the three
    // numbers come from the first processor's block.
    EXPECT_EQ(info.GetCPUIdentifier(), platform::GetMachineName() + " Family 6 Model 85 Stepping 7");
    EXPECT_EQ(info.GetCPUSpeed(), 2400);  // no cpufreq: cpuinfo's MHz
    EXPECT_EQ(info.GetCPUCount(), 5);
    // 12345.67 seconds in milliseconds; the second number of the file plays no part.
    EXPECT_EQ(info.GetSystemUptime(), 12345670u);

    EXPECT_EQ(info.GetMainboardManufacturer(), "");  // sys_vendor missing
    EXPECT_EQ(info.GetMainboardProduct(), "Board X1");
    EXPECT_EQ(info.GetBIOSDate(), "01/02/2023");

    EXPECT_EQ(info.GetWindowsProductName(), "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(info.GetWindowsVersion(), "12");
    EXPECT_EQ(info.GetEditionID(), "debian");
    EXPECT_EQ(info.GetDisplayVersion(), "bookworm");

    // The processor's top frequency wins over cpuinfo when cpufreq has it.
    PutFactFile(root, "sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "3000000\n");
    // cpufreq counts in kHz, so 3000000 becomes 3000 MHz. The file appeared after info was made,
    // so the speed is looked up at the call and not kept from construction.
    EXPECT_EQ(info.GetCPUSpeed(), 3000);
}

TEST(SysInfo, AnEmptyRootGivesEmptyTextsAndZeros) {
    const TSysInfo info(test::MakeTempDir("empty"));
    EXPECT_EQ(info.GetCPUName(), "");
    // Without the cpuinfo numbers the machine name is not returned alone: the whole identifier is
    // empty.
    EXPECT_EQ(info.GetCPUIdentifier(), "");
    EXPECT_EQ(info.GetCPUSpeed(), 0);
    EXPECT_EQ(info.GetTotalMemory(), 0u);
    // With a total of zero there is nothing to divide by, and the load is zero as well.
    EXPECT_EQ(info.GetMemoryLoad(), 0);
    EXPECT_EQ(info.GetSystemUptime(), 0u);
    EXPECT_EQ(info.GetBIOSVendor(), "");
    EXPECT_EQ(info.GetWindowsProductName(), "");
    EXPECT_EQ(info.GetDiskList().Count(), 0);
    // The processor count falls back to the system's own.
    EXPECT_EQ(info.GetCPUCount(), static_cast<int>(platform::OnlineProcessorCount()));
}

TEST(SysInfo, ArchitectureNames) {
    struct Case {
        const char* machine;
        const char* name;
    };
    // An unlisted machine and an empty name both give "Unknown", never an empty text. The streamed
    // machine name tells which case failed.
    for (const Case& c : {Case{"x86_64", "x64 (64-bit)"}, Case{"i686", "x86 (32-bit)"},
                          Case{"i386", "x86 (32-bit)"}, Case{"aarch64", "ARM64"}, Case{"armv7l", "ARM"},
                          Case{"ia64", "IA64"}, Case{"riscv64", "Unknown"}, Case{"", "Unknown"}})
        EXPECT_EQ(ArchitectureName(c.machine), c.name) << c.machine;
}

TEST(SysInfo, FoldersFollowTheEnvironmentAndUserDirs) {
    const std::string home = test::MakeTempDir("home");
    // The variables set to nullopt show the defaults: without XDG_CONFIG_HOME the folder is
    // .config under HOME, and without TMPDIR it is /tmp.
    test::TSavedEnv h("HOME", home), cfg("XDG_CONFIG_HOME", std::nullopt), data("XDG_DATA_HOME", "/xdg/data"),
        tmp("TMPDIR", std::nullopt), all("ALLUSERSPROFILE", "C:\\ProgramData"),
        dom("USERDOMAIN", "WORKGROUP");
    PutFactFile(
        home, ".config/user-dirs.dirs",
        "# written by xdg-user-dirs-update\nXDG_MUSIC_DIR=\"$HOME/Muzyka\"\nXDG_DOWNLOAD_DIR=\"/srv/in\"\n");
    const TSysInfo info(test::MakeTempDir("empty"));
    // $HOME inside the quoted value is expanded, while the absolute /srv/in is taken as it stands.
    // Folders the file does not name fall back to their English names under HOME, as Desktop and
    // Videos do.
    EXPECT_EQ(info.GetMusicDirectory(), home + "/Muzyka");
    EXPECT_EQ(info.GetDownloadsDirectory(), "/srv/in");
    EXPECT_EQ(info.GetDesktopDirectory(), home + "/Desktop");
    EXPECT_EQ(info.GetVideosDirectory(), home + "/Videos");
    EXPECT_EQ(info.GetAppDataDirectory(), home + "/.config");
    EXPECT_EQ(info.GetStartupDirectory(), home + "/.config/autostart");
    EXPECT_EQ(info.GetLocalAppDataDirectory(), "/xdg/data");
    EXPECT_EQ(info.GetStartMenuDirectory(), "/xdg/data/applications");
    // The backslash of the Windows style value comes back as a forward slash.
    EXPECT_EQ(info.GetCommonAppDataDirectory(), "C:/ProgramData");
    EXPECT_EQ(info.GetUserDirectory(), home);
    EXPECT_EQ(info.GetTempDirectory(), "/tmp");
    EXPECT_EQ(info.GetUserDomain(), "WORKGROUP");
    EXPECT_EQ(info.GetWindowsDirectory(), "");
    EXPECT_EQ(info.GetProgramFilesDirectory(), "/usr");
    EXPECT_EQ(info.GetCommonFilesDirectory(), "/usr/share");

    // The same info object must follow the change, so these two getters read the environment at
    // each call.
    test::TSavedEnv tmp2("TMPDIR", "/var/tmp/x"), all2("ALLUSERSPROFILE", std::nullopt);
    EXPECT_EQ(info.GetTempDirectory(), "/var/tmp/x");
    EXPECT_EQ(info.GetCommonAppDataDirectory(), "/var/lib");
}

TEST(SysInfo, DrivesAreTheRealFileSystemsByMountPoint) {
    const std::string root = test::MakeTempDir("drives");
    const std::string temp = test::MakeTempDir("ramdisk");
    const std::string stick = test::MakeTempDir("stick");
    // The proc, sysfs and cgroup2 lines must be dropped by their type; /proc stays in the list
    // only through its ext4 line. The octal \040 stands for the blank in "my disk", because blanks
    // separate the fields of this file.
    PutFactFile(root, "proc/self/mounts",
                "/dev/sda1 / ext4 rw,relatime 0 0\n"
                "tmpfs " +
                    temp +
                    " tmpfs rw 0 0\n"
                    "proc /proc proc rw 0 0\n"
                    "sysfs /sys sysfs rw 0 0\n"
                    "cgroup2 /sys/fs/cgroup cgroup2 rw 0 0\n"
                    "none /proc ext4 rw 0 0\n"
                    "/dev/sdb1 " +
                    stick +
                    " vfat rw 0 0\n"
                    "/dev/sdc1 /media/my\\040disk ext4 rw 0 0\n"
                    "server:/export /net/x nfs4 rw 0 0\n"
                    "/dev/sr0 /cdrom iso9660 ro 0 0\n");
    fs::create_directories(root + "/dev/disk/by-label");
    // The link dangles, as the tree has no dev/sda1, so finding the label must not depend on the
    // target being there. \x20 in the link's name is the blank of "ROOT FS".
    fs::create_symlink("../../sda1", root + "/dev/disk/by-label/ROOT\\x20FS");
    // The stick's partition links into its disk's folder, which says "removable".
    PutFactFile(root, "sys/class/block/sdb/removable", "1\n");
    fs::create_directories(root + "/sys/class/block/sdb/sdb1");
    fs::create_symlink("sdb/sdb1", root + "/sys/class/block/sdb1");
    PutFactFile(root, "sys/class/block/sda/removable", "0\n");

    const TDiskList list(root);
    std::vector<std::string> points;
    for (int i = 0; i < list.Count(); ++i) points.push_back(list.Items(i).GetDriveLetter());
    std::vector<std::string> expected{"/", "/cdrom", "/media/my disk", "/net/x", "/proc", stick, temp};
    // The temporary folders have names unknown beforehand, so the expected points are sorted here;
    // the list itself must already come in this order.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(points, expected);

    // The letter C stands for the root file system, while other entries are found by their mount
    // point.
    const TDiskInfo* c = list.FindByDriveLetter("C");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->GetDriveLetter(), "/");
    EXPECT_EQ(c->GetFileSystem(), "ext4");
    EXPECT_EQ(c->GetDriveType(), "Fixed");
    EXPECT_EQ(c->GetVolumeLabel(), "ROOT FS");
    struct statvfs st {};
    ASSERT_EQ(::statvfs("/", &st), 0);
    const double own = static_cast<double>(st.f_bfree) * static_cast<double>(st.f_frsize);
    // Free space can change between the two readings, hence the margin of 64 MiB; the total must
    // match exactly.
    EXPECT_NEAR(static_cast<double>(c->GetFreeSpace()), own, 64.0 * 1024 * 1024);
    EXPECT_EQ(c->GetTotalSpace(), static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize);
    EXPECT_EQ(c->GetSerialNumber(), static_cast<std::uint32_t>(st.f_fsid));

    EXPECT_EQ(list.FindByDriveLetter("Z"), nullptr);
    struct Case {
        std::string drive, type;
    };
    // The type follows the file system for tmpfs, nfs4 and iso9660, and the disk's removable flag
    // for the stick. /proc has the source "none", which is no device, so its ext4 type does not
    // make it "Fixed".
    for (const Case& k : {Case{temp, "RAM Disk"}, Case{stick, "Removable"}, Case{"/net/x", "Network"},
                          Case{"/cdrom", "CD-ROM"}, Case{"/proc", "Unknown"}}) {
        const TDiskInfo* d = list.FindByDriveLetter(k.drive);
        ASSERT_NE(d, nullptr) << k.drive;
        EXPECT_EQ(d->GetDriveType(), k.type) << k.drive;
    }
    // The ext4 line mounted over /proc: the system's figures for /proc, which has no blocks.
    EXPECT_EQ(list.FindByDriveLetter("/proc")->GetTotalSpace(), 0u);
    // A mount point that cannot be examined is still listed, with zero sizes.
    const TDiskInfo* gone = list.FindByDriveLetter("/media/my disk");
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(gone->GetTotalSpace(), 0u);
    EXPECT_EQ(gone->GetDriveType(), "Fixed");
}

TEST(SysInfo, ProcessorLoadBetweenReadingsAndUnits) {
    const std::string root = test::MakeTempDir("load");
    TCpuLoadMeter meter(root);
    EXPECT_EQ(meter.Read(), 0);  // no /proc/stat
    PutFactFile(root, "proc/stat",
                "cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 100 0 100 800 0 0 0 0 0 0\nintr 1\n");
    // The first reading counts from zero: 200 busy of 1000 ticks is 20 percent.
    EXPECT_EQ(meter.Read(), 20);
    PutFactFile(root, "proc/stat", "cpu  150 0 150 900 0 0 0 0 0 0\n");
    // Only the growth since the last reading counts: 1200 - 1000 = 200 ticks, 100 of them idle, so
    // 50.
    EXPECT_EQ(meter.Read(), 50);
    EXPECT_EQ(meter.Read(), 0);  // no time passed
    // iowait counts as idle.
    PutFactFile(root, "proc/stat", "cpu  250 0 150 900 100 0 0 0 0 0\n");
    // The total grows by 200, of which 100 are iowait; taken as busy time, they would make the
    // load 100.
    EXPECT_EQ(meter.Read(), 50);

    struct Case {
        int unit;
        std::uint64_t value, expected;
    };
    const std::uint64_t total = 16777216ull * 1024, available = 8388608ull * 1024;
    // Units 2, 3 and 4 divide by 1024 once, twice and three times, dropping the remainder, so 1023
    // bytes give 0. Units 0 and 1, and the unknown 9, leave the value as it is.
    for (const Case& c : {Case{0, available, available}, Case{1, available, available},
                          Case{2, available, 8388608}, Case{3, available, 8192}, Case{3, total, 16384},
                          Case{4, total, 16}, Case{2, 1023, 0}, Case{9, 5, 5}})
        EXPECT_EQ(ConvertByUnit(c.value, c.unit), c.expected) << c.unit << " " << c.value;
}

TEST(SysInfo, RealMachineSmoke) {
    TSysInfo info;
    EXPECT_GT(info.GetTotalMemory(), 0u);
    EXPECT_LE(info.GetAvailableMemory(), info.GetTotalMemory());
    EXPECT_EQ(info.GetCPUCount(), static_cast<int>(platform::OnlineProcessorCount()));
    EXPECT_GT(info.GetSystemUptime(), 0u);
    TCpuLoadMeter meter;
    // The first reading only sets the starting point, so the second covers the short time between
    // the two calls.
    meter.Read();
    EXPECT_LE(meter.Read(), 100);
    EXPECT_NE(info.GetCPUArchitecture(), "");
    EXPECT_TRUE(info.GetIs64BitProcess());
    EXPECT_FALSE(info.GetIs64BitOS());
    EXPECT_NE(info.GetWindowsBuild(), "");
    info.RefreshAll();
    EXPECT_NE(info.GetDiskList().FindByDriveLetter("C"), nullptr);
}

}  // namespace
}  // namespace orvik
