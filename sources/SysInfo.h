#pragma once
// Facts about the local computer for the computer information device: mounted file systems,
// processor, memory, mainboard, folders and the operating system. Every getter reads its source
// when called; a missing or unreadable source gives "" or 0, never an error. The root folder goes
// before every /proc, /sys and /etc path, so a fixture tree can stand in for the machine.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvik {

// One mounted file system. The "drive letter" is its mount point.
class TDiskInfo {
public:
    const std::string& GetDriveLetter() const { return FDriveLetter; }
    const std::string& GetVolumeLabel() const { return FVolumeLabel; }
    const std::string& GetFileSystem() const { return FFileSystem; }
    const std::string& GetDriveType() const { return FDriveType; }
    std::uint64_t GetTotalSpace() const { return FTotalSpace; }
    std::uint64_t GetFreeSpace() const { return FFreeSpace; }
    std::uint32_t GetSerialNumber() const { return FSerialNumber; }

private:
    friend class TDiskList;
    std::string FDriveLetter;
    std::string FVolumeLabel;
    std::string FFileSystem;
    std::string FDriveType;
    std::uint64_t FTotalSpace = 0;
    std::uint64_t FFreeSpace = 0;
    std::uint32_t FSerialNumber = 0;
};

namespace sysinfo {
inline constexpr const char* DriveRemovable = "Removable";
inline constexpr const char* DriveFixed = "Fixed";
inline constexpr const char* DriveNetwork = "Network";
inline constexpr const char* DriveCdRom = "CD-ROM";
inline constexpr const char* DriveRamDisk = "RAM Disk";
inline constexpr const char* DriveUnknown = "Unknown";
inline constexpr const char* ArchX64 = "x64 (64-bit)";
inline constexpr const char* ArchX86 = "x86 (32-bit)";
inline constexpr const char* ArchArm64 = "ARM64";
inline constexpr const char* ArchArm = "ARM";
inline constexpr const char* ArchIa64 = "IA64";
inline constexpr const char* ArchUnknown = "Unknown";
// The drive a tag names when it names none, bound to the root file system.
inline constexpr const char* DefaultDrive = "C";
}  // namespace sysinfo

// The mounted file systems less the kernel's pseudo ones, ordered by mount point.
class TDiskList {
public:
    explicit TDiskList(std::string root = "/");  // fills itself at once
    void Refresh();
    void Clear() { FList.clear(); }
    int Count() const { return static_cast<int>(FList.size()); }
    const TDiskInfo& Items(int index) const { return *FList.at(static_cast<std::size_t>(index)); }
    // The first file system mounted at the drive text: a mount point, or "C" for "/"; any other
    // single letter names none.
    const TDiskInfo* FindByDriveLetter(const std::string& drive) const;

private:
    std::string FRoot;
    std::vector<std::unique_ptr<TDiskInfo>> FList;
};

// "x64 (64-bit)", "ARM64"... for a kernel machine name.
std::string ArchitectureName(const std::string& machine);

// Processor use in percent since the previous reading, from the "cpu" line of /proc/stat:
// 100 × (Δtotal − Δidle) div Δtotal, idle counting iowait. The first reading measures since boot.
class TCpuLoadMeter {
public:
    explicit TCpuLoadMeter(std::string root = "/");
    int Read();  // 0 when /proc/stat cannot be read or no time passed

private:
    std::string FRoot;
    std::uint64_t FPrevTotal = 0;
    std::uint64_t FPrevIdle = 0;
};

// The value in the unit: KB, MB and GB divide by 1024, 1048576, 1073741824 (integer division);
// no unit and bytes leave it. unit is the tag's "unit" number.
std::uint64_t ConvertByUnit(std::uint64_t value, int unit);

class TSysInfo {
public:
    explicit TSysInfo(std::string root = "/");
    void RefreshAll() { FDiskList.Refresh(); }
    const TDiskList& GetDiskList() const { return FDiskList; }

    std::string GetCPUName() const;
    std::string GetCPUVendor() const;
    std::string GetCPUIdentifier() const;
    int GetCPUSpeed() const;  // MHz
    int GetCPUCount() const;
    std::string GetCPUArchitecture() const;
    std::uint64_t GetTotalMemory() const;  // bytes
    std::uint64_t GetAvailableMemory() const;
    int GetMemoryLoad() const;  // percent
    std::uint64_t GetPageFileTotal() const;
    std::uint64_t GetPageFileFree() const;
    std::string GetMainboardManufacturer() const;
    std::string GetMainboardProduct() const;
    std::string GetBIOSVendor() const;
    std::string GetBIOSVersion() const;
    std::string GetBIOSDate() const;
    std::string GetWindowsDirectory() const { return {}; }
    std::string GetSystemDirectory() const { return {}; }
    std::string GetTempDirectory() const;
    std::string GetProgramFilesDirectory() const;
    std::string GetProgramFilesX86Directory() const { return {}; }
    std::string GetCommonFilesDirectory() const;
    std::string GetDesktopDirectory() const;
    std::string GetDocumentsDirectory() const;
    std::string GetMusicDirectory() const;
    std::string GetPicturesDirectory() const;
    std::string GetVideosDirectory() const;
    std::string GetDownloadsDirectory() const;
    std::string GetStartMenuDirectory() const;
    std::string GetStartupDirectory() const;
    std::string GetAppDataDirectory() const;
    std::string GetLocalAppDataDirectory() const;
    std::string GetCommonAppDataDirectory() const;
    std::string GetUserDirectory() const;
    std::string GetUserName() const;
    std::string GetComputerName() const;
    std::string GetUserDomain() const;
    std::string GetWindowsVersion() const;
    std::string GetWindowsBuild() const;
    std::string GetWindowsProductName() const;
    std::string GetEditionID() const;
    std::string GetDisplayVersion() const;
    std::uint64_t GetSystemUptime() const;  // ms
    bool GetIsAdmin() const;
    bool GetIs64BitOS() const;
    bool GetIs64BitProcess() const;

private:
    std::string Path(const char* relative) const { return FRoot + relative; }
    std::string CpuField(const char* key) const;
    std::uint64_t MemField(const char* key) const;
    std::string OsRelease(const char* key) const;
    std::string UserDir(const char* xdgKey, const char* english) const;

    std::string FRoot;  // ends with "/"
    TDiskList FDiskList;
};

}  // namespace orvik
