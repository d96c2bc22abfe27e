#pragma once
// The computer information device: figures of the computer the server runs on as parameters of a
// parameter device, read straight from the local sources in the queue step (no channel). Drive and
// network tags also name the drive (a mount point) or the adapter they describe. The adapter list
// is shared by all devices of this kind and refreshed in the background.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/DeviceWithParams.h"
#include "foundation/Variants.h"
#include "sources/NetworkPerf.h"
#include "sources/SysInfo.h"

namespace orvik {

enum TSysInfoType : std::uint8_t { itNone = 0, itDiskInfo = 1, itNetInfo = 2 };
enum TSysInfoValueUnit : std::uint8_t { vuNone = 0, vuByte = 1, vuKByte = 2, vuMByte = 3, vuGByte = 4 };

// Identifiers 4 and 25 belong to no parameter.
enum TSysInfoParamType : std::uint8_t {
    siptCPUName = 0,
    siptCPUVendor,
    siptCPUIdentifier,
    siptCPUSpeed,
    spitCPUSpeed,  // unused
    siptCPUCount,
    siptCPUArchitecture,
    siptCPULoad,
    siptTotalMemory,
    siptAvailableMemory,
    siptMemoryLoad,
    siptPageFileTotal,
    siptPageFileFree,
    siptMainboardManufacturer,
    siptMainboardProduct,
    siptBIOSVendor,
    siptBIOSVersion,
    siptBIOSDate,
    siptWindowsDirectory,
    siptSystemDirectory,
    siptTempDirectory,
    siptProgramFilesDirectory,
    siptProgramFilesX86Directory,
    siptCommonFilesDirectory,
    siptDesktopDirectory,
    siptDocumentsDirectory,  // unused
    siptMusicDirectory,
    siptPicturesDirectory,
    siptVideosDirectory,
    siptDownloadsDirectory,
    siptStartMenuDirectory,
    siptStartupDirectory,
    siptAppDataDirectory,
    siptLocalAppDataDirectory,
    siptCommonAppDataDirectory,
    siptUserName,
    siptUserDirectory,
    siptComputerName,
    siptUserDomain,
    siptWindowsVersion,
    siptWindowsBuild,
    siptWindowsProductName,
    siptSystemUptime,
    siptWindowsEditionID,
    siptWindowsDisplayVersion,
    siptVolumeLabel,
    siptFileSystem,
    siptDriveType,
    siptTotalSpace,
    siptFreeSpace,
    siptFreeSpacePerc,
    siptSerialNumber,
    siptAdapter,
    siptDescription,
    siptProductName,
    siptMacAddress,
    siptManufacturer,
    siptServiceName,
    siptSpeed,
    siptMaxSpeed,
    siptPhysicalAdapter,
    siptNetworkAddresses,
    siptAdapterBytesPerSecIn,
    siptAdapterBytesPerSecOut,
    siptAdapterPacketsPerSecIn,
    siptAdapterPacketsPerSecOut,
    siptAdapterErrorsPerSecIn,
    siptAdapterErrorsPerSecOut,
};

namespace sysinfodevice {
inline constexpr const char* GroupCPU = "Процессор";
inline constexpr const char* GroupMemory = "ОЗУ";
inline constexpr const char* GroupMainboard = "Материнская плата";
inline constexpr const char* GroupWindows = "Windows";
inline constexpr const char* GroupDisk = "Информация о диске";
inline constexpr const char* GroupNet = "Информация о сетевом интерфейсе";

struct TParamRow {
    const char* Group;
    const char* Name;
    const char* Description;
    TVarType Type;
    TSysInfoParamType Id;
    bool Once;
    bool Unit;
    TSysInfoType InfoType;
};

// Texts kept as the users know them, misspellings included.
inline constexpr std::array<TParamRow, 66> ParamRows{{
    {GroupCPU, "CPUName", "Название процессора", varOleStr, siptCPUName, true, false, itNone},
    {GroupCPU, "CPUVendor", "Производитель процессора", varOleStr, siptCPUVendor, true, false, itNone},
    {GroupCPU, "CPUIdentifier", "Идентификатор процессора", varOleStr, siptCPUIdentifier, true, false,
     itNone},
    {GroupCPU, "CPUSpeed", "Частота процессора", varLongWord, siptCPUSpeed, true, false, itNone},
    {GroupCPU, "CPUCount", "Количество ядер/процессоров", varLongWord, siptCPUCount, true, false, itNone},
    {GroupCPU, "CPUArchitecture", "Архитекутра процессора", varOleStr, siptCPUArchitecture, true, false,
     itNone},
    {GroupCPU, "CPULoad", "Использование процессора, %", varOleStr, siptCPULoad, false, false, itNone},
    {GroupMemory, "TotalMemory", "Общее количество памяти", varInt64, siptTotalMemory, true, true, itNone},
    {GroupMemory, "AvailableMemory", "Доступное количество памяти", varInt64, siptAvailableMemory, false,
     true, itNone},
    {GroupMemory, "MemoryLoad", "Используемая память, %", varInt64, siptMemoryLoad, false, false, itNone},
    {GroupMemory, "PageFileTotal", "Размер файла подкачки", varInt64, siptPageFileTotal, false, true, itNone},
    {GroupMemory, "PageFileFree", "Доступный размер файла подкачки", varInt64, siptPageFileFree, false, true,
     itNone},
    {GroupMainboard, "MainboardManufacturer", "Производитель", varOleStr, siptMainboardManufacturer, true,
     false, itNone},
    {GroupMainboard, "MainboardProduct", "Модель", varOleStr, siptMainboardProduct, true, false, itNone},
    {GroupMainboard, "BIOSVendor", "Производитель BIOS", varOleStr, siptBIOSVendor, true, false, itNone},
    {GroupMainboard, "BIOSVersion", "Версия BIOS", varOleStr, siptBIOSVersion, true, false, itNone},
    {GroupMainboard, "BIOSDate", "Дата BIOS", varOleStr, siptBIOSDate, true, false, itNone},
    {GroupWindows, "WindowsDirectory", "Директория ОС", varOleStr, siptWindowsDirectory, true, false, itNone},
    {GroupWindows, "SystemDirectory", "Системная директория", varOleStr, siptSystemDirectory, true, false,
     itNone},
    {GroupWindows, "TempDirectory", "Директория для временных файлов", varOleStr, siptTempDirectory, true,
     false, itNone},
    {GroupWindows, "ProgramFilesDirectory", "Программы", varOleStr, siptProgramFilesDirectory, true, false,
     itNone},
    {GroupWindows, "ProgramFilesX86Directory", "Программы x86", varOleStr, siptProgramFilesX86Directory, true,
     false, itNone},
    {GroupWindows, "CommonFilesDirectory", "Общие файлы", varOleStr, siptCommonFilesDirectory, true, false,
     itNone},
    {GroupWindows, "DesktopDirectory", "Рабочий стол", varOleStr, siptDesktopDirectory, true, false, itNone},
    {GroupWindows, "MusicDirectory", "Музыка", varOleStr, siptMusicDirectory, true, false, itNone},
    {GroupWindows, "PicturesDirectory", "Изображения", varOleStr, siptPicturesDirectory, true, false, itNone},
    {GroupWindows, "VideosDirectory", "Видео", varOleStr, siptVideosDirectory, true, false, itNone},
    {GroupWindows, "DownloadsDirectory", "Загрузки", varOleStr, siptDownloadsDirectory, true, false, itNone},
    {GroupWindows, "StartMenuDirectory", "Меню Пуск", varOleStr, siptStartMenuDirectory, true, false, itNone},
    {GroupWindows, "StartupDirectory", "", varOleStr, siptStartupDirectory, true, false, itNone},
    {GroupWindows, "AppDataDirectory", "", varOleStr, siptAppDataDirectory, true, false, itNone},
    {GroupWindows, "LocalAppDataDirectory", "", varOleStr, siptLocalAppDataDirectory, true, false, itNone},
    {GroupWindows, "CommonAppDataDirectory", "", varOleStr, siptCommonAppDataDirectory, true, false, itNone},
    {GroupWindows, "UserName", "Текущий пользователь", varOleStr, siptUserName, true, false, itNone},
    {GroupWindows, "UserDirectory", "Директория текущего пользователя", varOleStr, siptUserDirectory, true,
     false, itNone},
    {GroupWindows, "ComputerName", "Имя компьютера", varOleStr, siptComputerName, true, false, itNone},
    {GroupWindows, "UserDomain", "Домен", varOleStr, siptUserDomain, true, false, itNone},
    {GroupWindows, "WindowsVersion", "Версия ОС", varOleStr, siptWindowsVersion, true, false, itNone},
    {GroupWindows, "WindowsBuild", "Сборка ОС", varOleStr, siptWindowsBuild, true, false, itNone},
    {GroupWindows, "WindowsProductName", "Версия продукта", varOleStr, siptWindowsProductName, true, false,
     itNone},
    {GroupWindows, "WindowsEditionID", "", varOleStr, siptWindowsEditionID, true, false, itNone},
    {GroupWindows, "WindowsDisplayVersion", "", varOleStr, siptWindowsDisplayVersion, true, false, itNone},
    {GroupWindows, "SystemUptime", "Время работы системы, сек", varInt64, siptSystemUptime, false, false,
     itNone},
    {GroupDisk, "VolumeLabel", "Название диска", varOleStr, siptVolumeLabel, true, false, itDiskInfo},
    {GroupDisk, "FileSystem", "Файловая система", varOleStr, siptFileSystem, true, false, itDiskInfo},
    {GroupDisk, "DriveType", "Тип диска", varOleStr, siptDriveType, true, false, itDiskInfo},
    {GroupDisk, "TotalSpace", "Полная емкость", varInt64, siptTotalSpace, true, true, itDiskInfo},
    {GroupDisk, "FreeSpace", "Свободная емкость", varInt64, siptFreeSpace, false, true, itDiskInfo},
    {GroupDisk, "FreeSpacePerc", "Свободная емкость, %", varByte, siptFreeSpacePerc, false, true, itDiskInfo},
    {GroupDisk, "SerialNumber", "Серийный номер", varInt64, siptSerialNumber, true, false, itDiskInfo},
    {GroupNet, "Adapter", "Сетевой адаптер", varOleStr, siptAdapter, true, false, itNetInfo},
    {GroupNet, "Description", "Описание", varOleStr, siptDescription, true, false, itNetInfo},
    {GroupNet, "ProductName", "Продукт", varOleStr, siptProductName, true, false, itNetInfo},
    {GroupNet, "MacAddress", "MAC адрес", varOleStr, siptMacAddress, true, false, itNetInfo},
    {GroupNet, "Manufacturer", "Производитель", varOleStr, siptManufacturer, true, false, itNetInfo},
    {GroupNet, "ServiceName", "Служба", varOleStr, siptServiceName, true, false, itNetInfo},
    {GroupNet, "Speed", "Скорость", varInt64, siptSpeed, true, false, itNetInfo},
    {GroupNet, "MaxSpeed", "Максимальная скорость", varInt64, siptMaxSpeed, true, false, itNetInfo},
    {GroupNet, "PhysicalAdapter",
     "True, если это физический (аппаратный) адаптер; False — если виртуальный, туннельный или программный",
     varBoolean, siptPhysicalAdapter, true, false, itNetInfo},
    {GroupNet, "NetworkAddresses", "Сетевые адреса, назначенные этому адаптеру", varOleStr,
     siptNetworkAddresses, true, false, itNetInfo},
    {GroupNet, "BytesPerSecIn", "Байт в секунду, входящих", varInt64, siptAdapterBytesPerSecIn, false, false,
     itNetInfo},
    {GroupNet, "BytesPerSecOut", "Байт в секунду, исходящих", varInt64, siptAdapterBytesPerSecOut, false,
     false, itNetInfo},
    {GroupNet, "PacketsPerSecIn", "Пакетов в секунду, входящих", varInt64, siptAdapterPacketsPerSecIn, false,
     false, itNetInfo},
    {GroupNet, "PacketsPerSecOut", "Пакетов в секунду, исходящих", varInt64, siptAdapterPacketsPerSecOut,
     false, false, itNetInfo},
    {GroupNet, "ErrorsPerSecIn", "Ошибок в секунду, входящих", varInt64, siptAdapterErrorsPerSecIn, false,
     false, itNetInfo},
    {GroupNet, "ErrorsPerSecOut", "Ошибок в секунду, исходящих", varInt64, siptAdapterErrorsPerSecOut, false,
     false, itNetInfo},
}};

inline constexpr const char* TypeText = "Системная информация";
inline constexpr const char* SReadParamError = "\"%s\", при чтении параметра %s";
inline constexpr const char* SDivisionByZero = "Division by zero";
// The hardware refresh runs at most this often per device (ms).
inline constexpr std::int64_t HardwareRefreshPeriod = 1000;

// The folder before every /proc, /sys and /etc path the devices read ("/" by default), for tests
// that stand a fixture tree in for the machine. Also drops the shared adapter list, so the next
// device loads it from there. Returns the previous folder. Set only while no device runs.
std::string SetSourcesRoot(std::string root);
// A copy of the shared adapter list (what the settings form offers).
TNetworkAdapterList GetSharedAdapters();

}  // namespace sysinfodevice

class TSysInfoParam : public DeviceWithParams::TParam {
public:
    using TParam::TParam;
    TSysInfoType FInfoType = itNone;
    bool FValueUnit = false;  // the settings form offers a unit for it
};

class TSysInfoBlock : public DeviceWithParams::TParamBlock {};

class TSysInfoTag : public DeviceWithParams::TParamTag {
public:
    // A new network tag whose adapter is not in the shared list takes the list's first adapter
    // (the name stays when the list is empty).
    void BindParam(const DeviceWithParams::TParam* param, bool newTag) override;
    static const TSettingsTable<TTag>& Settings();
    const TSettingsTable<TTag>& GetSettingsTable() const override { return Settings(); }
    std::unique_ptr<TTag> CloneSelf() const override;
    void LoadSettings(const TXmlNode& node) override;
    void SaveSettings(INode& node) override;

    // The parameter's kind; itNone when unbound.
    TSysInfoType GetInfoType() const;

    std::string FDiskChar = sysinfo::DefaultDrive;  // mount point of a drive, or adapter name ("drive")
    TSysInfoValueUnit FValueUnit = vuNone;          // "unit"
    // Bindings of a run, made by the device's hardware refresh. The drive lives in the device's
    // drive list until its next refresh, which binds again; an adapter is kept alive by the tag.
    const TDiskInfo* FDiskInfo = nullptr;
    std::shared_ptr<TNetworkAdapterInfo> FNetworkAdapter;
};

class TSysInfoDevice : public TParamsDevice {
public:
    TSysInfoDevice();
    ~TSysInfoDevice() override;

    std::unique_ptr<TDevice> CloneSelf() const override;
    std::unique_ptr<TTag> CreateTag() override { return std::make_unique<TSysInfoTag>(); }
    std::unique_ptr<TBlock> CreateBlock() override { return std::make_unique<TSysInfoBlock>(); }
    void GetDeviceTypeString(std::string& text) override { text = sysinfodevice::TypeText; }
    void GetDeviceID(TVariant& value) override { value = TVariant(std::string()); }
    TChanConnectState GetChannelState(int) override { return csConnected; }
    bool ChannelsConnected() override { return true; }
    void SetConnectionsState(int, bool) override {}
    void SavePollSettings(INode&) override {}
    void LoadPollSettings(const TXmlNode&) override {}
    void Start(bool manual) override;
    void Stop() override;

    // The adapter of the shared list with that name, or none.
    static std::shared_ptr<TNetworkAdapterInfo> FindAdapter(const std::string& name);

protected:
    void SpecificInit() override;
    void GenerateParams() override;
    void MakeSystemTags() override;
    void InitSystemTagsState() override;
    void PrepareWriteBlocks() override {}
    bool ProcessCheckSecondChannelData(int) override { return false; }
    TBlock* GetCheckSecondChannelBlock() override { return nullptr; }
    void ProcessWriteQueue() override {}
    bool EnableReadData() override;
    void PrepareReadTask(TChannelTask* task, TBlock* block, int channelIndex, int repeat) override;
    void PrepareWriteTask(TChannelTask*, TBlock*, int) override {}
    std::uint16_t ProcessBlockData(TBlock*, std::span<const std::uint8_t>) override { return 0; }

private:
    TSysInfoParam* CreateParam(const sysinfodevice::TParamRow& row);
    void UpdateHardwareList();
    void UpdateDrivesList();
    void UpdateNetAdaptersList();
    // The value of a computer parameter, null for an identifier without a source.
    TVariant ComputerValue(TSysInfoParamType id);
    void ProcessTags(TBlock* block, const TSysInfoParam& param);
    // Drive or network tags: each read from what it is bound to (none: quality 8, Null); a failure
    // fails that tag only.
    void ProcessBoundTags(TBlock* block, const TSysInfoParam& param,
                          const std::function<std::optional<TVariant>(const TSysInfoTag&)>& read);
    void ProcessDrivesTags(TBlock* block, const TSysInfoParam& param);
    void ProcessNetTags(TBlock* block, const TSysInfoParam& param);
    void ReadFailed(const std::exception& e, const TSysInfoParam& param);

    std::unique_ptr<TSysInfo> FSysInfo;             // from Start to Stop
    std::optional<TCpuLoadMeter> FPrevSystemTimes;  // the times of the previous load reading
};

// The type key "sysinfo" makes a computer information device.
void RegisterSysInfoDevice();

}  // namespace orvik
