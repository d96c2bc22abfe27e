#pragma once
// The main window's file commands, as its logic sees them: their texts and file filters, the file
// choices they offer, and the device template file (one device's settings without its channels and
// folder). The commands themselves are TMainFormBase's (FileCommands.cpp).
#include <memory>
#include <string>

#include "foundation/XmlUnit.h"
#include "ui/base/FileDialogs.h"

namespace orvik {

class TDevice;

namespace FileCommandsTexts {
inline constexpr const char* OpenFilter = "Файл конфигурации (*.cfx)|*.cfx";
inline constexpr const char* SaveFilter = "Файл конфигурации (*.cfx)|*.cfx|Файл конфигурации (*.json)|*.json";
inline constexpr const char* ConfigExt = "cfx";
inline constexpr const char* TemplateFilter = "Шаблон устройства (*.tmpl)|*.tmpl";
inline constexpr const char* TemplateExt = "tmpl";
inline constexpr const char* CSVFilter = "csv|*.csv";
inline constexpr const char* CSVExt = "csv";
inline constexpr const char* SavingTemplate = "Сохранение конфигурации устройства в шаблон";
inline constexpr const char* ReadingTemplate = "Чтение конфигурации из шаблона";
inline constexpr const char* UnknownDeviceType = "неизвестный тип устройства: ";
inline constexpr const char* TemplateNotOpenedReason = "Не удалось открыть шаблон устройства: %s";
inline constexpr const char* TemplateNotOpenedBox = "Не удалось открыть шаблон устройства!";
inline constexpr const char* TemplateNotSaved = "Не удалось сохранить шаблон устройства: %s";
inline constexpr const char* TemplateNotSavedBox = "Не удалось сохранить шаблон устройства!";
inline constexpr const char* RecentMissing = "Файл конфигурации \"%s\" не найден!";
inline constexpr const char* JsonWhileLocked = "Экспорт в JSON недоступен, пока конфигурация заблокирована";
// Raised for a template without its elements.
inline constexpr const char* NoTemplateDevice = "в шаблоне нет элемента \"root/device\"";
// The template file's elements.
inline constexpr const char* Root = "root";
inline constexpr const char* Device = "device";
inline constexpr const char* Type = "type";
inline constexpr const char* TagsPath = "//tags";
}  // namespace FileCommandsTexts

// What each command asks its file dialog: the filter and default extension of its own files.
enum class TFileKind { OpenConfig, SaveConfig, Template, CSV };
TFileChoice FileChoiceFor(TFileKind kind);

// Writes the device as a template: a copy of it without main and reserve channel and without owner
// saves itself as the one "device" element under "root". Raises when the file cannot be written.
void SaveDeviceTemplate(const TDevice& device, const std::string& fileName);
// The box of a template that could not be written: its line, then why, as the log says.
std::string TemplateNotSavedText(const std::string& reason);
// The box of a template that could not be read: its line, then why (a device name the loader
// refuses, say), so the user knows what to mend in the file.
std::string TemplateNotOpenedText(const std::string& reason);
// The template's device type ("root/device/@type"; raises when the elements are missing).
std::string TemplateDeviceType(const TXmlDocument& document);
// A new device of that type loaded from the template's "device" element; none for an unknown type.
// Raises with the reason when the loader refuses it or a group or tag name is one its rule refuses.
std::unique_ptr<TDevice> DeviceFromTemplate(const TXmlDocument& document);

}  // namespace orvik
