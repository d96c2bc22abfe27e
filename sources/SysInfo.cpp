/*
 * Describes the computer from the text files that Linux keeps under /proc, /sys and /etc, helped
 * by environment variables and platform calls. The file paths hang below a root folder, so a
 * prepared tree can replace the real one; the environment and the platform calls ignore that root.
 * Small helpers read, split and trim the text, and missing data comes out as an empty string or
 * zero, not as an error. The getters of TSysInfo read their source anew at each call. TDiskList
 * instead keeps a snapshot until Refresh, and TCpuLoadMeter remembers the counters of its previous
 * reading.
 */
#include "sources/SysInfo.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "foundation/OSUnit.h"
#include "platform/Files.h"
#include "platform/HostInfo.h"
#include "platform/SysInfoCalls.h"

namespace orvik {
namespace {

// An empty root becomes "/" and "/tmp/x" becomes "/tmp/x/", so the callers append paths without a
// leading slash.
std::string SysWithSlash(std::string root) {
    if (root.empty() || root.back() != '/') root += '/';
    return root;
}

// A failed read gives an empty string, so callers cannot tell a missing file from an empty one and
// treat both as no data.
std::string ReadText(const std::string& path) {
    std::string data;
    if (platform::ReadWholeFile(path, data) != 0) return {};
    return data;
}

// Spaces and control characters off both ends.
std::string Trim(std::string_view s) {
    // Without the cast, bytes of UTF-8 text would be negative where char is signed, and would be
    // trimmed as blanks.
    auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// The views point into the caller's text, which must outlive them; callers therefore keep the text
// in a named string. Empty lines inside the text are kept, but a final newline adds no empty line
// at the end.
std::vector<std::string_view> Lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const auto end = text.find('\n');
        out.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

// Reads the number at the front and ignores the rest, so "16384 kB" gives 16384 and "2400.5" gives
// 2400. Text without leading digits, or a number too large for T, leaves zero.
template <typename T>
T LeadingNumber(std::string_view s) {
    const std::string t = Trim(s);
    T value{};
    std::from_chars(t.data(), t.data() + t.size(), value);
    return value;
}

// An unset variable and an empty one look the same to the callers.
std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string Home() {
    return Env("HOME");
}
std::string XdgConfigHome() {
    const std::string v = Env("XDG_CONFIG_HOME");
    return v.empty() ? Home() + "/.config" : v;
}
std::string XdgDataHome() {
    const std::string v = Env("XDG_DATA_HOME");
    return v.empty() ? Home() + "/.local/share" : v;
}

// /proc/self/mounts writes space, tab, newline and backslash as octal escapes.
std::string UnescapeMount(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Three characters must follow the backslash; otherwise it is copied as it stands.
        if (s[i] == '\\' && i + 3 < s.size()) {
            const std::string_view oct = s.substr(i + 1, 3);
            if (oct.size() == 3 &&
                std::all_of(oct.begin(), oct.end(), [](char c) { return c >= '0' && c <= '7'; })) {
                // For "\040" this is 0 * 64 + 4 * 8 + 0 = 32, a space.
                out += static_cast<char>((oct[0] - '0') * 64 + (oct[1] - '0') * 8 + (oct[2] - '0'));
                // Skips the three digits; the loop's own step moves past the backslash.
                i += 3;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// udev names labels with "\xHH" for unsafe bytes.
std::string UnescapeLabel(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
            unsigned value = 0;
            const auto r = std::from_chars(s.data() + i + 2, s.data() + i + 4, value, 16);
            // Both digits must have been read: "\x20" becomes a space, while "\x2g" stops after
            // one digit and stays literal text.
            if (r.ec == std::errc() && r.ptr == s.data() + i + 4) {
                out += static_cast<char>(value);
                i += 3;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// Picks out the kernel's own mounts, which hold no user files. The types tmpfs and ramfs are not
// among them, so RAM disks stay in the disk list.
bool IsPseudoFileSystem(const std::string& type) {
    static constexpr std::array<std::string_view, 21> pseudo{
        "proc",        "sysfs",    "devtmpfs",   "devpts",   "mqueue",    "debugfs",   "tracefs",
        "securityfs",  "pstore",   "bpf",        "configfs", "fusectl",   "hugetlbfs", "autofs",
        "binfmt_misc", "efivarfs", "rpc_pipefs", "nsfs",     "selinuxfs", "cgroup",    "cgroup2"};
    if (type.starts_with("cgroup")) return true;
    return std::find(pseudo.begin(), pseudo.end(), type) != pseudo.end();
}

// The file system type is asked before the source, because network and RAM mounts have no source
// below /dev/. Optical media come first since they do have one, and would otherwise be judged by
// the removable flag.
std::string DriveTypeOf(const std::string& root, const std::string& source, const std::string& type) {
    if (type == "iso9660" || type == "udf") return sysinfo::DriveCdRom;
    if (type.starts_with("nfs") || type == "cifs" || type == "smb3" || type == "fuse.sshfs")
        return sysinfo::DriveNetwork;
    if (type == "tmpfs" || type == "ramfs") return sysinfo::DriveRamDisk;
    if (!source.starts_with("/dev/")) return sysinfo::DriveUnknown;
    // A partition's "removable" flag sits on its disk, the folder above it.
    const std::string name = std::filesystem::path(source).filename().string();
    const std::string block = root + "sys/class/block/" + name;
    std::string flag = Trim(ReadText(block + "/removable"));
    // Entries in this folder are links, so ".." starts from the link's target: for sda1 it leads
    // to the folder of sda. A whole disk has the flag itself and never gets here.
    if (flag.empty()) flag = Trim(ReadText(block + "/../removable"));
    // With no flag in either place the drive counts as fixed.
    return flag == "1" ? sysinfo::DriveRemovable : sysinfo::DriveFixed;
}

std::string LabelOf(const std::string& root, const std::string& source) {
    if (!source.starts_with("/dev/")) return {};
    const std::string device = std::filesystem::path(source).filename().string();
    std::error_code ec;
    // If the folder does not exist, ec is set, the loop does not start and the label is empty.
    std::filesystem::directory_iterator it(root + "dev/disk/by-label", ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const auto target = std::filesystem::read_symlink(it->path(), ec);
        if (ec) {
            // An entry that cannot be read as a link is passed over. The error must be cleared,
            // because the loop condition would otherwise end the whole search.
            ec.clear();
            continue;
        }
        // The links point to relative paths such as "../../sda1", so just the last part is
        // compared with the device name.
        if (target.filename().string() == device) return UnescapeLabel(it->path().filename().string());
    }
    return {};
}

}  // namespace

TDiskList::TDiskList(std::string root) : FRoot(SysWithSlash(std::move(root))) {
    // The list is filled on construction, so it can be used without a first Refresh.
    Refresh();
}

void TDiskList::Refresh() {
    Clear();
    const std::string text = ReadText(FRoot + "proc/self/mounts");
    for (std::string_view line : Lines(text)) {
        // The first three fields of a line are the source, the mount point and the file system
        // type; the mount options and the rest are left unread.
        std::array<std::string_view, 3> f;
        std::size_t n = 0;
        while (n < f.size()) {
            while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
            if (line.empty()) break;
            const auto end = line.find(' ');
            f[n++] = line.substr(0, end);
            line.remove_prefix(end == std::string_view::npos ? line.size() : end);
        }
        if (n < 3) continue;
        // Unescaping comes after the split, because a space inside a mount point would otherwise
        // be taken for a separator.
        const std::string source = UnescapeMount(f[0]), mountPoint = UnescapeMount(f[1]);
        const std::string type(f[2]);
        if (IsPseudoFileSystem(type)) continue;
        auto disk = std::make_unique<TDiskInfo>();
        disk->FDriveLetter = mountPoint;
        disk->FFileSystem = type;
        disk->FDriveType = DriveTypeOf(FRoot, source, type);
        disk->FVolumeLabel = LabelOf(FRoot, source);
        platform::TFileSystemStats st;
        // The mount point is used without FRoot, so the sizes describe the running system even
        // when the mount list comes from another tree. If the call fails, the disk is still
        // listed, without sizes and serial number.
        if (platform::GetFileSystemStats(mountPoint, st) == 0) {
            // Sizes are counted in fragments: 1000 blocks of 4096 bytes give 4096000 bytes.
            disk->FTotalSpace = st.Blocks * st.FragmentSize;
            disk->FFreeSpace = st.FreeBlocks * st.FragmentSize;
            // Keeps the low 32 bits of the file system id.
            disk->FSerialNumber = static_cast<std::uint32_t>(st.FileSystemId);
        }
        FList.push_back(std::move(disk));
    }
    // A stable sort leaves entries with the same mount point in file order, and FindByDriveLetter
    // returns the first of them.
    std::stable_sort(FList.begin(), FList.end(),
                     [](const auto& a, const auto& b) { return a->FDriveLetter < b->FDriveLetter; });
}

// Takes a mount point or DefaultDrive, which stands for "/". Other one-character names are refused
// as drive letters without a search. The list keeps ownership of the entry returned, and null
// means not found.
const TDiskInfo* TDiskList::FindByDriveLetter(const std::string& drive) const {
    std::string mountPoint = drive;
    if (drive == sysinfo::DefaultDrive)
        mountPoint = "/";
    else if (drive.size() == 1 && drive != "/")
        return nullptr;
    for (const auto& d : FList)
        if (d->FDriveLetter == mountPoint) return d.get();
    return nullptr;
}

std::string ArchitectureName(const std::string& machine) {
    if (machine == "x86_64") return sysinfo::ArchX64;
    // The second character is left open, so i386, i486, i586 and i686 all match.
    if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86") return sysinfo::ArchX86;
    if (machine == "aarch64") return sysinfo::ArchArm64;
    if (machine.starts_with("arm")) return sysinfo::ArchArm;
    if (machine == "ia64") return sysinfo::ArchIa64;
    return sysinfo::ArchUnknown;
}

TCpuLoadMeter::TCpuLoadMeter(std::string root) : FRoot(SysWithSlash(std::move(root))) {}

// Gives the busy share, in percent, of the time passed since the previous call. If the total grows
// by 200 ticks and the idle part by 150, the result is (200 - 150) * 100 / 200 = 25. Each call
// moves the starting point, so two callers sharing one meter would shorten each other's interval.
int TCpuLoadMeter::Read() {
    const std::string text = ReadText(FRoot + "proc/stat");
    for (std::string_view line : Lines(text)) {
        // The space matters: it selects the line for all processors together and skips "cpu0",
        // "cpu1" and so on.
        if (!line.starts_with("cpu ")) continue;
        // user nice system idle iowait irq softirq steal (guest times are inside user and nice)
        std::array<std::uint64_t, 8> f{};
        std::string_view rest = line.substr(4);
        for (auto& v : f) {
            while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
            // When the line has fewer than eight numbers, nothing is read, the position stays put
            // and the remaining fields keep their zero.
            const auto r = std::from_chars(rest.data(), rest.data() + rest.size(), v);
            rest.remove_prefix(static_cast<std::size_t>(r.ptr - rest.data()));
        }
        std::uint64_t total = 0;
        for (const auto v : f) total += v;
        // Waiting for input or output counts as idle time.
        const std::uint64_t idle = f[3] + f[4];
        // The counters are unsigned, so one that went backwards is taken as no change instead of
        // wrapping round to a huge difference.
        const std::uint64_t dTotal = total >= FPrevTotal ? total - FPrevTotal : 0;
        const std::uint64_t dIdle = idle >= FPrevIdle ? idle - FPrevIdle : 0;
        FPrevTotal = total;
        FPrevIdle = idle;
        // Two calls within one tick have no difference to divide by. The new counters are already
        // stored, so the next call measures from here.
        if (dTotal == 0 || dIdle > dTotal) return 0;
        return static_cast<int>((dTotal - dIdle) * 100 / dTotal);
    }
    return 0;
}

// Units 2, 3 and 4 turn bytes into KiB, MiB and GiB, and other numbers leave the value alone.
// Division drops the remainder: 1536 bytes in unit 2 give 1.
std::uint64_t ConvertByUnit(std::uint64_t value, int unit) {
    switch (unit) {
        case 2:
            return value / 1024;
        case 3:
            return value / 1048576;
        case 4:
            return value / 1073741824;
        default:
            return value;
    }
}

// The disk list gets the root as given and adds its own slash. It reads the mounts at once, so
// building this object already touches the files.
TSysInfo::TSysInfo(std::string root) : FRoot(SysWithSlash(root)), FDiskList(root) {}

// A field of the first processor's block of cpuinfo.
std::string TSysInfo::CpuField(const char* key) const {
    const std::string text = ReadText(Path("proc/cpuinfo"));
    for (std::string_view line : Lines(text)) {
        if (Trim(line).empty()) break;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        // The whole name must match after trimming, so "model" does not pick up "model name". The
        // split is at the first colon, so the value may contain more of them.
        if (Trim(line.substr(0, colon)) == key) return Trim(line.substr(colon + 1));
    }
    return {};
}

std::string TSysInfo::GetCPUName() const {
    return CpuField("model name");
}
std::string TSysInfo::GetCPUVendor() const {
    return CpuField("vendor_id");
}
std::string TSysInfo::GetCPUIdentifier() const {
    const std::string family = CpuField("cpu family");
    // Processors whose cpuinfo has no family, such as ARM ones, get an empty identifier instead of
    // one with gaps.
    if (family.empty()) return {};
    return platform::GetMachineName() + " Family " + family + " Model " + CpuField("model") + " Stepping " +
           CpuField("stepping");
}
int TSysInfo::GetCPUSpeed() const {
    const std::string maxFreq = Trim(ReadText(Path("sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq")));
    // The cpufreq file holds kHz, so "3600000" becomes 3600 MHz. Without that file the "cpu MHz"
    // field is used, with its fraction cut off.
    if (!maxFreq.empty()) return static_cast<int>(LeadingNumber<std::uint64_t>(maxFreq) / 1000);
    return LeadingNumber<int>(CpuField("cpu MHz"));
}

int TSysInfo::GetCPUCount() const {
    // "0-3,5,7-8": the online list, read so fixture trees can stand in; else the system's count.
    const std::string online = Trim(ReadText(Path("sys/devices/system/cpu/online")));
    if (online.empty()) return static_cast<int>(platform::OnlineProcessorCount());
    // For "0-3,5,7-8" the parts add 4, 1 and 2, which makes 7.
    int count = 0;
    std::string_view rest = online;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        const std::string_view range = rest.substr(0, comma);
        const auto dash = range.find('-');
        const int first = LeadingNumber<int>(range.substr(0, dash));
        const int last = dash == std::string_view::npos ? first : LeadingNumber<int>(range.substr(dash + 1));
        // A range that runs backwards adds nothing, so it cannot lower the count.
        if (last >= first) count += last - first + 1;
        rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
    }
    return count;
}

std::string TSysInfo::GetCPUArchitecture() const {
    return ArchitectureName(platform::GetMachineName());
}

std::uint64_t TSysInfo::MemField(const char* key) const {
    // The colon makes the name match as a whole, so a longer name with the same beginning is not
    // taken.
    const std::string prefix = std::string(key) + ":";
    const std::string text = ReadText(Path("proc/meminfo"));
    // The file counts in units of 1024 bytes, so "16384 kB" becomes 16777216 bytes.
    for (std::string_view line : Lines(text))
        if (line.starts_with(prefix)) return LeadingNumber<std::uint64_t>(line.substr(prefix.size())) * 1024;
    return 0;
}

std::uint64_t TSysInfo::GetTotalMemory() const {
    return MemField("MemTotal");
}
std::uint64_t TSysInfo::GetAvailableMemory() const {
    return MemField("MemAvailable");
}
int TSysInfo::GetMemoryLoad() const {
    const std::uint64_t total = GetTotalMemory(), available = GetAvailableMemory();
    // Guards the division against a zero total, and the unsigned subtraction below against
    // wrapping round.
    if (total == 0 || available > total) return 0;
    return static_cast<int>((total - available) * 100 / total);
}
std::uint64_t TSysInfo::GetPageFileTotal() const {
    return MemField("SwapTotal");
}
std::uint64_t TSysInfo::GetPageFileFree() const {
    return MemField("SwapFree");
}

std::string TSysInfo::GetMainboardManufacturer() const {
    return Trim(ReadText(Path("sys/class/dmi/id/sys_vendor")));
}
std::string TSysInfo::GetMainboardProduct() const {
    return Trim(ReadText(Path("sys/class/dmi/id/product_name")));
}
std::string TSysInfo::GetBIOSVendor() const {
    return Trim(ReadText(Path("sys/class/dmi/id/bios_vendor")));
}
std::string TSysInfo::GetBIOSVersion() const {
    return Trim(ReadText(Path("sys/class/dmi/id/bios_version")));
}
std::string TSysInfo::GetBIOSDate() const {
    return Trim(ReadText(Path("sys/class/dmi/id/bios_date")));
}

std::string TSysInfo::GetTempDirectory() const {
    const std::string tmp = Env("TMPDIR");
    return tmp.empty() ? "/tmp" : tmp;
}
std::string TSysInfo::GetProgramFilesDirectory() const {
    return "/usr";
}
std::string TSysInfo::GetCommonFilesDirectory() const {
    return "/usr/share";
}

// A folder of user-dirs.dirs ("XDG_MUSIC_DIR=\"$HOME/Music\""), else $HOME/<English name>.
std::string TSysInfo::UserDir(const char* xdgKey, const char* english) const {
    // For the key "MUSIC" this builds "XDG_MUSIC_DIR=", the start of the line to look for.
    const std::string prefix = std::string("XDG_") + xdgKey + "_DIR=";
    const std::string text = ReadText(XdgConfigHome() + "/user-dirs.dirs");
    for (std::string_view line : Lines(text)) {
        if (!line.starts_with(prefix)) continue;
        std::string value = Trim(line.substr(prefix.size()));
        // The length test keeps a lone quote from being taken as both the opening and the closing
        // one.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        // Cuts the five characters of "$HOME": with the home folder /home/user, "$HOME/Music"
        // becomes "/home/user/Music".
        if (value.starts_with("$HOME")) value = Home() + value.substr(5);
        // An empty entry is passed over, so the search goes on and may end at the English name.
        if (!value.empty()) return value;
    }
    return Home() + "/" + english;
}

std::string TSysInfo::GetDesktopDirectory() const {
    return UserDir("DESKTOP", "Desktop");
}
std::string TSysInfo::GetDocumentsDirectory() const {
    return UserDir("DOCUMENTS", "Documents");
}
std::string TSysInfo::GetMusicDirectory() const {
    return UserDir("MUSIC", "Music");
}
std::string TSysInfo::GetPicturesDirectory() const {
    return UserDir("PICTURES", "Pictures");
}
std::string TSysInfo::GetVideosDirectory() const {
    return UserDir("VIDEOS", "Videos");
}
std::string TSysInfo::GetDownloadsDirectory() const {
    return UserDir("DOWNLOAD", "Downloads");
}
std::string TSysInfo::GetStartMenuDirectory() const {
    return XdgDataHome() + "/applications";
}
std::string TSysInfo::GetStartupDirectory() const {
    return XdgConfigHome() + "/autostart";
}
std::string TSysInfo::GetAppDataDirectory() const {
    return XdgConfigHome();
}
std::string TSysInfo::GetLocalAppDataDirectory() const {
    return XdgDataHome();
}
std::string TSysInfo::GetCommonAppDataDirectory() const {
    // The data-folder rule, without the program's own folder.
    const char* v = std::getenv("ALLUSERSPROFILE");
    // An empty variable is passed as null, the same as an unset one.
    std::string path = AppDataPathFor(v && *v ? v : nullptr);
    // Drops the last part of the path, so "/var/lib/name" becomes "/var/lib"; a path without a
    // slash is kept whole.
    return path.substr(0, path.rfind('/'));
}
std::string TSysInfo::GetUserDirectory() const {
    return Home();
}

std::string TSysInfo::GetUserName() const {
    return platform::GetEffectiveUserName();
}
std::string TSysInfo::GetComputerName() const {
    return GetCompName();
}
std::string TSysInfo::GetUserDomain() const {
    return Env("USERDOMAIN");
}

std::string TSysInfo::OsRelease(const char* key) const {
    std::string text = ReadText(Path("etc/os-release"));
    // The copy under /usr/lib is read when the one in /etc is missing or empty.
    if (text.empty()) text = ReadText(Path("usr/lib/os-release"));
    const std::string prefix = std::string(key) + "=";
    for (std::string_view line : Lines(text)) {
        // The key must start the line, so a search for "ID" does not stop at "VERSION_ID=".
        if (!line.starts_with(prefix)) continue;
        std::string value = Trim(line.substr(prefix.size()));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        // The first matching line decides, even when its value is empty.
        return value;
    }
    return {};
}

std::string TSysInfo::GetWindowsVersion() const {
    return OsRelease("VERSION_ID");
}
// The kernel release takes the place of a build number here.
std::string TSysInfo::GetWindowsBuild() const {
    platform::TKernelInfo k;
    return platform::GetKernelInfo(k) ? k.Release : std::string();
}
std::string TSysInfo::GetWindowsProductName() const {
    return OsRelease("PRETTY_NAME");
}
std::string TSysInfo::GetEditionID() const {
    return OsRelease("ID");
}
std::string TSysInfo::GetDisplayVersion() const {
    return OsRelease("VERSION_CODENAME");
}

std::uint64_t TSysInfo::GetSystemUptime() const {
    // "12345.67 54321.00": seconds with hundredths.
    const std::string text = ReadText(Path("proc/uptime"));
    const std::string first = Trim(text.substr(0, text.find(' ')));
    const auto dot = first.find('.');
    // Whole seconds become milliseconds: 12345 gives 12345000.
    std::uint64_t ms = LeadingNumber<std::uint64_t>(first.substr(0, dot)) * 1000;
    if (dot != std::string::npos) {
        std::string frac = first.substr(dot + 1, 3);
        // Pads the fraction to three digits, so "67" counts as 670 ms and not 67; the example adds
        // up to 12345670 ms.
        frac.resize(3, '0');
        ms += LeadingNumber<std::uint64_t>(frac);
    }
    return ms;
}

// The effective user counts, so a program started with changed rights is judged by the rights it
// runs with.
bool TSysInfo::GetIsAdmin() const {
    return platform::IsEffectiveRoot();
}
bool TSysInfo::GetIs64BitOS() const {
    // True only for a 32-bit process on a 64-bit kernel.
    if constexpr (sizeof(void*) >= 8) {
        return false;
    } else {
        const std::string m = platform::GetMachineName();
        return m == "x86_64" || m == "aarch64" || m == "ppc64le" || m == "s390x";
    }
}
bool TSysInfo::GetIs64BitProcess() const {
    return sizeof(void*) == 8;
}

}  // namespace orvik
