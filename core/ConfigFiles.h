#pragma once
// Configuration files: the XML form (plain, or enciphered when the configuration has a password),
// the JSON export, and the workers that load, save, export and import while the caller waits.
// The members of TConfiguration that do this are declared in core/Config.h.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/Config.h"

namespace orvik {

namespace ConfigFilesTexts {
inline constexpr const char* LoadFromFile = "Загрузка конфигурации из файла: %s";
inline constexpr const char* FileNotExists = "Файл \"%s\" не существует";
inline constexpr const char* MessageCaption = "Orvik сервер";
inline constexpr const char* ReadingInit = "Чтение конфигурации: инициализация. Пожалуйста подождите...";
inline constexpr const char* Reading = "Чтение конфигурации";
inline constexpr const char* MaybeEncrypted =
    "Не удалось открыть конфигурацию, возможно это зашифрованный файл?";
inline constexpr const char* Decrypting = "Расшифровка файла: %s";
inline constexpr const char* OpenFailed = "Не удалось открыть конфигурацию. Ошибка: %s";
inline constexpr const char* Loaded = "Конфигурация загружена";
inline constexpr const char* StaleTemporariesRemoved =
    "Удалены временные файлы прерванного сохранения конфигурации: %s";
inline constexpr const char* BrokerReadError = "Ошибка чтения настроек MQTT брокера";
inline constexpr const char* OPCUAReadError = "Ошибка чтения настроек OPC UA сервера";
inline constexpr const char* OPCDAClientReadError = "Ошибка чтения настроек для работы с OPC DA сервером";
inline constexpr const char* OPCUAClientReadError = "Ошибка чтения настроек для работы с OPC UA сервером";
inline constexpr const char* DeviceReadError = "Ошибка чтения настроек устройства";
inline constexpr const char* UnknownDeviceType = "неизвестный тип устройства: ";
inline constexpr const char* SaveToFile = "Сохранение конфигурации в файл: %s";
inline constexpr const char* Saving = "Сохранение конфигурации";
inline constexpr const char* SaveFailed = "Не удалось сохранить конфигурацию! Ошибка: %s";
inline constexpr const char* ExportCSV = "Экспорт настроек устройства с CSV файл.";
inline constexpr const char* ImportCSV = "Импорт настроек устройства из CSV файла.";
// Failures the loader raises itself.
inline constexpr const char* NoRoot = "в документе нет элемента \"root\"";
inline constexpr const char* NotDecrypted = "файл повреждён или зашифрован другим ключом";
inline constexpr const char* Busy = "Операция с конфигурацией уже выполняется";
// Why a file was not read; each follows "Ошибка: " of OpenFailed. A system error is given as the
// reason and, in brackets, the system's own words for it.
inline constexpr const char* ReasonAndSystemText = "%s (%s)";
inline constexpr const char* NoAccess = "нет доступа";
inline constexpr const char* SymlinkLoop = "петля символических ссылок";
inline constexpr const char* NoSuchFile = "файл не существует";
inline constexpr const char* PathNotFolder = "часть пути не является папкой";
inline constexpr const char* NameTooLong = "слишком длинное имя файла";
inline constexpr const char* InputOutputError = "ошибка ввода-вывода";
inline constexpr const char* CannotRead = "не удалось прочитать файл";
inline constexpr const char* IsFolder = "это папка, а не файл";
inline constexpr const char* IsFifo = "это канал (FIFO), а не обычный файл";
inline constexpr const char* IsDevice = "это устройство, а не обычный файл";
inline constexpr const char* IsSocket = "это сокет, а не обычный файл";
inline constexpr const char* NotRegularFile = "это не обычный файл";
inline constexpr const char* TooLarge =
    "файл слишком большой (%s байт), допускается не более %d МБ (параметр \"maxconfigsize\")";
inline constexpr const char* EmptyFile = "файл пуст";
inline constexpr const char* XmlError = "ошибка XML в строке %d (смещение %d): %s";
inline constexpr const char* TooDeep = "вложенность элементов глубже %d уровней";
// Loaded all the same, but a second object of a name is not reachable by that name.
inline constexpr const char* DuplicateDevice = "Повторяющееся имя устройства: \"%s\"";
inline constexpr const char* DuplicateChannel = "Повторяющееся имя канала: \"%s\"";
// Failures of the password store.
inline constexpr const char* PBKDF2Failed = "PBKDF2 failed";
inline constexpr const char* NoRemoteServerKind = "No remote OPC server kind %d";
inline constexpr const char* NoSaltBytes = "No random bytes for a salt";
// A system error the C library has no words for.
inline constexpr const char* UnknownErrno = "errno {}";
}  // namespace ConfigFilesTexts

// Elements nested deeper than this below "root" make a file unreadable: no configuration comes
// near it, and every walk over the document stays bounded.
inline constexpr int MaxConfigNesting = 1000;

// Element and attribute names of the file.
namespace ConfigKeys {
inline constexpr const char* Root = "root";
inline constexpr const char* Channels = "channels";
inline constexpr const char* MQTTBrokers = "mqttbrokers";
inline constexpr const char* OPCUA = "opcua";
inline constexpr const char* Idents = "idents";
inline constexpr const char* OPCDAServers = "opcdaservers";
inline constexpr const char* OPCUAServers = "opcuaservers";
inline constexpr const char* Groups = "groups";
inline constexpr const char* Devices = "devices";
// Files of earlier versions held the password itself; it is still read, never written.
inline constexpr const char* ClearPassword = "password";
inline constexpr const char* PasswordHash = "passwordhash";
inline constexpr const char* Blocked = "blocked";
}  // namespace ConfigKeys

// The progress window's operations, set by the desktop shape (all empty: no progress is shown).
// The loaders call them on the main thread through the main dispatcher.
struct TProgressHooks {
    std::function<void(const std::string& text, std::int32_t maximum)> ShowStatusWindow;
    std::function<void(const std::string& text, std::int32_t maximum)> UpdateStatusWindow;
    std::function<void()> ProgressNextStep;
    std::function<void()> CloseStatusWindow;
};
TProgressHooks& ProgressHooks();

// Makers of the remote OPC server connections, registered by their module. Without one, the
// elements of that kind are kept and written back unchanged.
using TOPCServerClientCreator = std::function<std::unique_ptr<TOPCServerClient>()>;
TOPCServerClientCreator SetOPCServerClientCreator(std::uint8_t kind, TOPCServerClientCreator creator);
bool HasOPCServerClientCreator(std::uint8_t kind);

// The stored form of a password: "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>", with a
// fresh random salt each call. Empty gives empty.
std::string MakePasswordHash(std::string_view password);
// Compares in constant time; false for an empty or malformed stored form.
bool CheckPasswordHash(std::string_view password, std::string_view stored);

// Points the program's configuration load (RunnerHooks().LoadConfig) at the current configuration.
void RegisterConfigFiles();

}  // namespace orvik
