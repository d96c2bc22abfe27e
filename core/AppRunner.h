#pragma once
// The program's entry and its runners: which shape the process takes, the start steps common to
// both shapes, the instance lock files, the service's start and stop, and the end.
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvik {

namespace RunnerTexts {
inline constexpr const char* StartVersion = "Запуск Orvik, version is (%s)";
inline constexpr const char* Start = "Запуск Orvik";
inline constexpr const char* User = "Текущий пользователь: %s";
inline constexpr const char* AsService = "Orvik запускается как служба";
inline constexpr const char* AsDesktop = "Orvik запускается как оконное приложение";
inline constexpr const char* ProgID = "ProgID: ";
inline constexpr const char* Bits64 = "64 битная операционная система";
inline constexpr const char* Bits32 = "32 битная операционная система";
inline constexpr const char* MutexErrorService = "Ошибка создания мьютекса: %s";
inline constexpr const char* MutexErrorDesktop = "Ошибка при создании мьютекса: %s";
inline constexpr const char* DesktopRunning =
    "Ошибка запуска OPC сервера, другой экземпляр приложения работает уже как оконное приложение";
inline constexpr const char* ServiceRunning =
    "OPC сервер уже запущен как системная служба, переход в режим наблюдателя";
inline constexpr const char* Stop = "Останов Orvik сервера";
inline constexpr const char* RunStart = "Запуск опроса устройств";
inline constexpr const char* RunError = "Ошибка при переходе в режим исполнения: %s";
inline constexpr const char* RunStop = "Останов опроса устройств";
inline constexpr const char* RunEnded = "Опрос устройств завершен, переход в режим редактирования.";
inline constexpr const char* RunStopError = "Ошибка при переходе в режим редактирования: %s";
inline constexpr const char* NoConfigNoRun =
    "Конфигурация не загружена: опрос устройств не запущен, сервер ожидает команды останова";
inline constexpr const char* ObserverWaits = "Режим наблюдателя: опрос устройств не запускается";
inline constexpr const char* InstallNoConfig = "Файл конфигурации не найден: %s";
inline constexpr const char* NoConfigLoader =
    "Загрузка конфигурации не подключена: RegisterConfigFiles не вызвана до загрузки";
inline constexpr const char* UserNotCreated = "Не удалось создать пользователя orvik";
inline constexpr const char* ServiceInstalled = "Служба %s установлена: %s";
inline constexpr const char* ServiceRemoved = "Служба %s удалена";
inline constexpr const char* NoDisplay = "Дисплей %s недоступен: окно сервера не может быть открыто";
}  // namespace RunnerTexts

inline constexpr const char* ServiceName = "OrvikService";
inline constexpr const char* ServiceDisplayName = "Orvik Server";

class IDispatcher;

// The desktop shape's windows, made by the hook the windows' library sets: core links no toolkit.
class IDesktopShape {
public:
    virtual ~IDesktopShape() = default;
    // The main thread's dispatcher: the windows' event loop.
    virtual IDispatcher& Dispatcher() = 0;
    // On the main thread once the load has ended (also when it failed, and in observer mode).
    virtual void ShowWindows() = 0;
    // Runs the loop until Quit or until the main window has closed.
    virtual void Run() = 0;
    // From any thread: the loop ends.
    virtual void Quit() = 0;
    // On the main thread, for a stop signal: the run stops whoever started it and the windows close.
    virtual void ForcedExit() = 0;
    // On the main thread once the loop has ended: the windows are freed (their run stopped).
    virtual void CloseWindows() = 0;
};

// Hooks the servers, sources and windows set for the start (empty: skipped).
struct TRunnerHooks {
    // Loads a configuration file into the current configuration; false on failure (logged).
    std::function<bool(const std::string& path)> LoadConfig;
    // The OPC UA library's log hook and server certificate.
    std::function<void()> OPCUAInitLogs;
    std::function<void()> OPCUADeinitLogs;
    std::function<void()> CheckCertificates;
    // The desktop start's check that the OPC server is registered for this program.
    std::function<void(const std::string& programPath)> CheckServerRegistration;
    // The ProgID the class keys give the OPC server's CLSID; empty when they give none.
    std::function<std::string()> ServerProgID;
    // The desktop shape's windows, made before the common start; raises with the reason when the
    // display cannot be used. Empty: the desktop shape runs the plain loop as the service does.
    std::function<std::unique_ptr<IDesktopShape>()> MakeDesktop;
    // The first OPC DA client's start and the last one's stop in the desktop shape, when the windows
    // run them (set by the desktop shape while it lives). Empty: core's StartRun and StopClientRun.
    std::function<void()> ClientStart;
    std::function<void()> ClientStop;
};
TRunnerHooks& RunnerHooks();
// The program's configuration load through RunnerHooks().LoadConfig. Without the hook it logs and
// raises: a start that silently loaded nothing would look like an empty plant.
bool LoadConfigThroughHook(const std::string& path);

// A whole argument "-NAME" or "/NAME" in any case.
bool HasSwitch(const std::vector<std::string>& arguments, const std::string& name);

// The folder the systemd unit goes to: $ORVIK_UNIT_DIR, else /etc/systemd/system.
std::string ServiceUnitFolder();
// INSTALL: writes the unit (the system user "orvik" is made when installing into the system's
// folder); UNINSTALL removes it. Both raise on failure.
void InstallService(const std::string& programPath, const std::string& configPath);
void UninstallService();
// INSTALL's CONFIG path made absolute; raises when it names no regular file.
std::string AbsoluteExistingConfigPath(const std::string& path);
// The unit's text for a program (and a CONFIG path, when given).
std::string ServiceUnitText(const std::string& programPath, const std::string& configPath);

// The start of a run and its stop, under the start/stop lock, as the run control of the window and
// the service use them. StartRun does nothing (false) while a run is active, starting or stopping;
// it logs and undoes a failure and returns false. Manual marks a run started by hand or autorun.
bool StartRun(bool manual);
void StopRun();
// The stop the last OPC DA client asks for: only a run that is active (neither starting nor
// stopping), not started by hand or autorun, and only with no OPC DA client counted. True when it
// stopped the run. It never waits for a start or a stop under way on another thread. A client that
// connected while the stop ran (its start refused for it) gets a run again when the stop ends, and
// that run is stopped again when its clients have all left while it started.
bool StopClientRun();
// What a desktop program's OPC DA client connect and disconnect ask for: the windows' run control
// when it is hooked, else StartRun(false) and StopClientRun().
void ClientStartRun();
void ClientStopRun();

// The desktop instance's lock "orvik". The settings dialog lets it go while it starts or stops the
// service (whose start refuses while a desktop instance holds it) and takes it again afterwards.
bool CreateAppMutex(std::string* error = nullptr);
void CloseAppMutex();
bool GetAppMutexHeld();

// The entry: arguments without the program name; the process's exit status.
int RunOrvik(const std::string& programPath, const std::vector<std::string>& arguments);

}  // namespace orvik
