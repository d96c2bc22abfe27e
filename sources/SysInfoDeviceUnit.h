#pragma once
// The computer information device's parameter catalogue: every parameter it publishes, in creation
// order, with the tag description, value type, default "once" flag and whether a unit applies.
#include <array>
#include <cstdint>

#include "foundation/Variants.h"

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
    {GroupWindows, "WindowsDirectory", "Директория Windows", varOleStr, siptWindowsDirectory, true, false,
     itNone},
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
    {GroupWindows, "WindowsVersion", "Верcия Windows", varOleStr, siptWindowsVersion, true, false, itNone},
    {GroupWindows, "WindowsBuild", "Сборка Windows", varOleStr, siptWindowsBuild, true, false, itNone},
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

}  // namespace sysinfodevice
}  // namespace orvik
