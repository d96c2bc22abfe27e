#include "core/AppRunner.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/printf.h>

#include "channels/ChannelsList.h"
#include "core/AppStateUnit.h"
#include "core/Config.h"
#include "core/MQTTBrokerSettings.h"
#include "core/OPCWriteSection.h"
#include "core/SettingsUnit.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/Dispatcher.h"
#include "foundation/ExceptionTracker.h"
#include "foundation/Exceptions.h"
#include "foundation/FormatsUnit.h"
#include "foundation/Logs.h"
#include "foundation/OSUnit.h"
#include "foundation/PipeLogs.h"
#include "foundation/XmlUnit.h"
#include "platform/LockFile.h"
#include "platform/StopSignals.h"
#include "platform/Threads.h"
#include "platform/Users.h"

namespace orvik {

TRunnerHooks& RunnerHooks() {
    static TRunnerHooks hooks;
    return hooks;
}

bool LoadConfigThroughHook(const std::string& path) {
    if (!RunnerHooks().LoadConfig) {
        SaveAppLog(RunnerTexts::NoConfigLoader);
        throw Exception(RunnerTexts::NoConfigLoader);
    }
    return RunnerHooks().LoadConfig(path);
}

bool HasSwitch(const std::vector<std::string>& arguments, const std::string& name) {
    for (const auto& arg : arguments) {
        if (arg.size() != name.size() + 1 || (arg[0] != '-' && arg[0] != '/')) continue;
        if (EqualsIgnoreCaseAscii(std::string_view(arg).substr(1), name)) return true;
    }
    return false;
}

// ---- the systemd unit ----

std::string ServiceUnitFolder() {
    const char* dir = std::getenv("ORVIK_UNIT_DIR");
    return dir && *dir ? dir : "/etc/systemd/system";
}

namespace {
std::string UnitFilePath() {
    return ServiceUnitFolder() + "/" + ServiceName + ".service";
}

// One ExecStart word: quoted, with the unit file's own specials escaped.
std::string UnitQuote(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '%') out += '%';
        if (c == '$') out += '$';
        out += c;
    }
    return out + "\"";
}
}  // namespace

std::string ServiceUnitText(const std::string& programPath, const std::string& configPath) {
    std::string exec = UnitQuote(programPath);
    if (!configPath.empty()) {
        exec += ' ';
        exec += UnitQuote(std::string("-CONFIG:").append(configPath));
    }
    return "[Unit]\n"
           "Description=" +
           std::string(ServiceDisplayName) +
           "\n"
           "After=network.target\n"
           "\n"
           "[Service]\n"
           "Type=simple\n"
           "ExecStart=" +
           exec +
           "\n"
           "User=orvik\n"
           "Group=orvik\n"
           "SupplementaryGroups=dialout\n"
           "UMask=0007\n"
           "Restart=no\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

void InstallService(const std::string& programPath, const std::string& configPath) {
    const std::string folder = ServiceUnitFolder();
    if (folder == "/etc/systemd/system" && !platform::UserExists("orvik")) {
        // The service's own system user, allowed on serial ports.
        if (!RunApp("/usr/sbin/useradd",
                    {"--system", "--user-group", "--no-create-home", "--groups", "dialout", "orvik"}, true))
            throw Exception(RunnerTexts::UserNotCreated);
    }
    ForceDirectories(folder, 0755);
    WriteFileAtomic(UnitFilePath(), ServiceUnitText(programPath, configPath), 0644);
    SaveAppLog(fmt::sprintf(RunnerTexts::ServiceInstalled, ServiceName, UnitFilePath()));
}

void UninstallService() {
    std::error_code error;
    std::filesystem::remove(UnitFilePath(), error);
    if (error) throw Exception(error.message());
    SaveAppLog(fmt::sprintf(RunnerTexts::ServiceRemoved, ServiceName));
}

std::string AbsoluteExistingConfigPath(const std::string& path) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error || !std::filesystem::is_regular_file(absolute, error))
        throw Exception(fmt::sprintf(RunnerTexts::InstallNoConfig, path));
    return absolute.lexically_normal().string();
}

// ---- runs ----

namespace {
// Set while the start or the stop sequence runs: the start/stop lock is re-entrant, and a start or
// stop asked for from within one (a client's connect served while the start waits) must not nest.
std::atomic<bool> gRunStarting{false};
std::atomic<bool> gRunStopping{false};
std::atomic<bool> gRunManual{false};

class TRunPhase {
public:
    explicit TRunPhase(std::atomic<bool>& flag) : FFlag(flag) { FFlag = true; }
    ~TRunPhase() { FFlag = false; }
    TRunPhase(const TRunPhase&) = delete;
    TRunPhase& operator=(const TRunPhase&) = delete;

private:
    std::atomic<bool>& FFlag;
};
}  // namespace

bool StartRun(bool manual) {
    // A client that connects while a stop on this thread serves calls starts nothing here: a client
    // stop starts the run again once it has ended (StopClientRun), the program's own stop does not.
    if (AppState().GetStopping()) return false;
    auto guard = AppState().LockStartStop();
    if (AppState().GetRunning() || gRunStarting || gRunStopping) return false;
    TRunPhase phase(gRunStarting);
    SaveAppLog(RunnerTexts::RunStart);
    try {
        AppState().StartSequence(manual);
        gRunManual = manual;
        AppState().SetRunning(true);
        return true;
    } catch (const std::exception& e) {
        SaveAppLog(fmt::sprintf(RunnerTexts::RunError, e.what()));
        AppState().StopSequence();
        AppState().SetRunning(false);
        return false;
    }
}

void StopRun() {
    auto guard = AppState().LockStartStop();
    TRunPhase phase(gRunStopping);
    SaveAppLog(RunnerTexts::RunStop);
    AppState().StopSequence();
    AppState().SetRunning(false);
}

bool StopClientRun() {
    // Never waits for the lock: its holder is a start or a stop, and a stop waits for the remote
    // connections, whose last calls (a client of our own server leaving) run on this thread.
    ICritSection guard;
    if (!AppState().TryLockStartStop(guard)) return false;
    if (!AppState().GetRunning() || gRunStarting || gRunStopping || AppState().GetStopping()) return false;
    if (OPCClientsCount() > 0 || gRunManual) return false;
    for (;;) {
        {
            TRunPhase phase(gRunStopping);
            try {
                AppState().StopSequence();
            } catch (const std::exception& e) {
                SaveAppLog(fmt::sprintf(RunnerTexts::RunStopError, e.what()));
            }
            AppState().SetRunning(false);
        }
        if (!AppSettings().StartedByCOM) SaveAppLog(RunnerTexts::RunEnded);
        // The stop serves clients' calls while it waits: a client that connected meanwhile had its
        // start refused, and nobody else will ask again for it.
        if (OPCClientsCount() == 0 || !StartRun(false)) return true;
        // So does that start: clients that all left again meanwhile had their stop refused.
        if (OPCClientsCount() > 0) return true;
    }
}

void ClientStartRun() {
    if (RunnerHooks().ClientStart)
        RunnerHooks().ClientStart();
    else
        StartRun(false);
}

void ClientStopRun() {
    if (RunnerHooks().ClientStop)
        RunnerHooks().ClientStop();
    else
        StopClientRun();
}

namespace {
platform::TLockFile& AppMutex() {
    static platform::TLockFile lock;
    return lock;
}
}  // namespace

bool CreateAppMutex(std::string* error) {
    if (AppMutex().Held()) return true;
    return AppMutex().Acquire(AppLockFilePath("orvik"), error);
}

void CloseAppMutex() {
    AppMutex().Release();
}

bool GetAppMutexHeld() {
    return AppMutex().Held();
}

namespace {
// The service's threads beside the loop.
constexpr const char* StartThreadName = "ServiceStart";
constexpr const char* StopThreadName = "ServiceStop";
constexpr const char* SignalThreadName = "StopSignals";

class TRunner {
public:
    TRunner(std::string programPath, std::vector<std::string> arguments, bool service)
        : FProgramPath(std::move(programPath)), FArguments(std::move(arguments)), FService(service) {}

    int Run();

private:
    // What the start event found: nothing to run (failed start), a configuration to run, or a
    // process that stays up without a run (observer, or no configuration could be loaded).
    enum class TInit { Failed, Run, Idle };
    bool PreInit();
    TInit InitApp();
    void Shutdown();
    // The loop of the main thread: the windows' in the desktop shape with windows, else the plain one.
    void RunLoop();
    void QuitLoop();
    std::string FProgramPath;
    std::vector<std::string> FArguments;
    bool FService;
    TExceptionTracker FExceptionTracker;
    platform::TLockFile FSetupLock, FInstanceLock;
    TPlainDispatcher FDispatcher;
    std::unique_ptr<IDesktopShape> FDesktop;
    IDispatcher* FMain = &FDispatcher;
    std::unique_ptr<TLogsPipeServer> FPipeServer;
    std::unique_ptr<TConfiguration> FConfiguration;
};

bool TRunner::PreInit() {
    FSetupLock.Acquire(AppLockFilePath("orvik_setup"));
    PrepareDateTimeFormat();
    LoadAppSettings(FArguments);
    ApplyLogSettings();
    FPipeServer = std::make_unique<TLogsPipeServer>(FMain);
    SetLogsPipeConsumerFactory([server = FPipeServer.get()] { return server->GetLogsConsumer(); });
    SetLogsPipeServer(FPipeServer.get());
    if (FService) {
        // The journal takes what the service writes to standard error.
        SetAppLogEcho([](const ILogRecord& r) { std::fprintf(stderr, "%s\n", r.GetLogString().c_str()); });
    }
    StartLogs();
    const std::string version = VersionInfo().GetFileVersion();
    SaveAppLog(version.empty() ? std::string(RunnerTexts::Start)
                               : fmt::sprintf(RunnerTexts::StartVersion, version));
    if (!FPipeServer->GetStartError().empty()) SaveAppLog(FPipeServer->GetStartError());
    if (RunnerHooks().OPCUAInitLogs) RunnerHooks().OPCUAInitLogs();
    SaveAppLog(GetBuildString());
    SaveAppLog(sizeof(void*) == 8 ? RunnerTexts::Bits64 : RunnerTexts::Bits32);
    SaveAppLog(fmt::sprintf(RunnerTexts::User, GetCurrentUserName()));
    SaveAppLog(FService ? RunnerTexts::AsService : RunnerTexts::AsDesktop);
    if (RunnerHooks().ServerProgID)
        if (const std::string progID = RunnerHooks().ServerProgID(); !progID.empty())
            SaveAppLog(RunnerTexts::ProgID + progID);
    return true;
}

TRunner::TInit TRunner::InitApp() {
    // Here, not before the loop: the first one in a data folder takes seconds, and a stop asked for
    // meanwhile ends it (RunHooks().StopRequested), which only the start thread's steps can hear.
    if (!GetIsOPCServerRunningAsService() && RunnerHooks().CheckCertificates)
        RunnerHooks().CheckCertificates();
    bool observer = false;
    if (FService) {
        if (GetIsOPCServerRunningAsGUI()) {
            SaveAppLog(RunnerTexts::DesktopRunning);
            return TInit::Failed;
        }
        std::string error;
        if (!FInstanceLock.Acquire(AppLockFilePath("orvik_service"), &error)) {
            SaveAppLog(fmt::sprintf(RunnerTexts::MutexErrorService, error));
            return TInit::Failed;
        }
    } else if (GetIsOPCServerRunningAsService()) {
        // The service polls; this instance only shows its configuration and holds no lock.
        SaveAppLog(RunnerTexts::ServiceRunning);
        observer = true;
    } else {
        if (RunnerHooks().CheckServerRegistration) RunnerHooks().CheckServerRegistration(FProgramPath);
        std::string error;
        if (!CreateAppMutex(&error)) {
            SaveAppLog(fmt::sprintf(RunnerTexts::MutexErrorDesktop, error));
            return TInit::Failed;
        }
        CheckForEmbedding(FArguments);
    }
    FConfiguration = std::make_unique<TConfiguration>();
    SetConfiguration(FConfiguration.get());
    // Clients of the log socket get the new sources as soon as a configuration is loaded.
    FConfiguration->SetOnLoaded([server = FPipeServer.get()] { server->UpdateSources(); });
    // The log socket's sources document follows the configuration.
    FPipeServer->SetSourcesProvider([]() -> std::optional<TPipeSourcesInfo> {
        TConfiguration* config = Configuration();
        if (!config || !config->GetLoaded()) return std::nullopt;
        TPipeSourcesInfo info;
        TChannelsList& channels = config->GetChannels();
        for (std::size_t i = 0; i < channels.GetCount(); ++i)
            info.Channels.push_back(channels.GetChannel(static_cast<long>(i))->GetName());
        TMQTTBrokersList& brokers = config->GetMQTTBrokers();
        for (std::size_t i = 0; i < brokers.GetCount(); ++i)
            info.MQTTBrokers.push_back(brokers.GetItem(static_cast<long>(i))->FName);
        TOPCServersList& servers = config->GetOPCServers();
        for (std::size_t i = 0; i < servers.GetCount(); ++i) {
            TOPCServerClient* server = servers.GetServer(static_cast<long>(i));
            (server->FType == TOPCServerClient::OPCDA ? info.OPCDAServers : info.OPCUAServers)
                .push_back(server->FName);
        }
        return info;
    });
    const std::string path = AppSettings().GetLastConfig();
    // Also without a path: the load clears the configuration, which makes its hidden system device.
    const bool loaded = LoadConfigThroughHook(path) && !path.empty();
    if (observer) {
        SaveAppLog(RunnerTexts::ObserverWaits);
        return TInit::Idle;
    }
    if (!loaded) {
        // An empty default configuration is not the plant's: nothing is polled or served.
        if (!GetStopRequested()) SaveAppLog(RunnerTexts::NoConfigNoRun);
        return TInit::Idle;
    }
    return TInit::Run;
}

void TRunner::RunLoop() {
    if (FDesktop)
        FDesktop->Run();
    else
        FDispatcher.Run();
}

void TRunner::QuitLoop() {
    if (FDesktop)
        FDesktop->Quit();
    else
        FDispatcher.Post([this] { FDispatcher.Quit(); });
}

void TRunner::Shutdown() {
    if (FConfiguration) {
        SetConfiguration(nullptr);
        FConfiguration.reset();
    }
    FInstanceLock.Release();
    CloseAppMutex();
    if (RunnerHooks().OPCUADeinitLogs) RunnerHooks().OPCUADeinitLogs();
    SaveAppLog(RunnerTexts::Stop);
    StopLogs();
    SetLogsPipeConsumerFactory(nullptr);
    SetLogsPipeServer(nullptr);
    SetAppLogEcho(nullptr);
    FPipeServer.reset();
}

int TRunner::Run() {
    // A run begins with no stop asked: a stop asked of an earlier run of this process ended that one.
    ClearStopRequest();
    // SIGTERM and SIGINT are the stop event; every thread made from here on inherits the mask.
    platform::TStopSignals stopSignals;
    std::string desktopError;
    if (!FService && RunnerHooks().MakeDesktop) {
        try {
            FDesktop = RunnerHooks().MakeDesktop();
            if (FDesktop) FMain = &FDesktop->Dispatcher();
        } catch (const std::exception& e) {
            desktopError = e.what();
        }
    }
    SetMainDispatcher(FMain);

    int status = 0;
    if (!PreInit()) {
        status = 1;
    } else if (!desktopError.empty()) {
        // Said once, plainly, where the user looks: the terminal and the log.
        std::fprintf(stderr, "%s\n", desktopError.c_str());
        SaveAppLog(desktopError);
        status = 1;
    } else {
        std::atomic<bool> started{false}, failed{false}, stopping{false};
        std::thread startEvent, stopEvent;
        // The stop event: on its own thread while the loop keeps serving, then the loop ends.
        auto beginStop = [&] {
            if (stopping.exchange(true)) return;
            stopEvent = platform::StartThread(StopThreadName, [&] {
                try {
                    if (startEvent.joinable()) startEvent.join();
                    if (started) StopRun();
                } catch (...) {
                    // The stop still ends the loop, and the service ends failed.
                    TExceptionTracker::ProcessExceptionFromUnHandledThreads(std::current_exception());
                    failed = true;
                }
                // The windows' run is stopped by the windows, on the main thread, before the loop ends.
                if (FDesktop) FMain->Post([this] { FDesktop->ForcedExit(); });
                QuitLoop();
            });
        };
        std::thread signalWatch = platform::StartThread(SignalThreadName, [&] {
            if (stopSignals.Wait()) {
                // Seen at once by a load or a run's start still under way, not after them.
                RequestStop();
                FMain->Post(beginStop);
            }
        });
        // The start event runs on a thread of its own, never on the loop.
        startEvent = platform::StartThread(StartThreadName, [&] {
            try {
                const TInit init = InitApp();
                if (FDesktop && init != TInit::Failed) {
                    // The windows start a run by autorun, by their Start command or for a client.
                    FMain->Post([this] { FDesktop->ShowWindows(); });
                    return;
                }
                switch (init) {
                    case TInit::Idle:
                        return;
                    case TInit::Run:
                        if (GetStopRequested()) {
                            SaveAppLog(StopRequestedText);
                            return;
                        }
                        if (StartRun(true)) {
                            started = true;
                            return;
                        }
                        // A start given up for a stop request is the stop, not a failure.
                        if (GetStopRequested()) return;
                        break;
                    case TInit::Failed:
                        break;
                }
            } catch (...) {
                TExceptionTracker::ProcessExceptionFromUnHandledThreads(std::current_exception());
            }
            failed = true;
            FMain->Post(beginStop);
        });
        RunLoop();
        if (!FDesktop && FDispatcher.GetFailed()) {
            // The loop ended on an error (reported): the service stops as on a stop request, failed.
            failed = true;
            RequestStop();
            beginStop();
        }
        if (stopEvent.joinable()) stopEvent.join();
        if (startEvent.joinable()) startEvent.join();
        // The windows go on the main thread, before the configuration they show.
        if (FDesktop) FDesktop->CloseWindows();
        // A start that failed (another instance, a lock not taken) ends non-zero: systemd and a
        // script tell it from a run that ended.
        if (failed) status = 1;
        // Wakes the watcher when the run ended on its own.
        platform::TStopSignals::Wake(signalWatch);
        signalWatch.join();
    }
    Shutdown();
    SetMainDispatcher(nullptr);
    // The application object and its loop last: the log socket posted through them until now.
    FDesktop.reset();
    return status;
}
}  // namespace

int RunOrvik(const std::string& programPath, const std::vector<std::string>& arguments) {
    platform::IgnoreBrokenPipe();
    const bool install = HasSwitch(arguments, "INSTALL"), uninstall = HasSwitch(arguments, "UNINSTALL");
    if (install || uninstall) {
        try {
            std::string config;
            GetConfigPathFromCommandLine(arguments, config);
            // systemd starts services in "/": a relative path would name another file there.
            if (install && !config.empty()) config = AbsoluteExistingConfigPath(config);
            if (install)
                InstallService(programPath, config);
            else
                UninstallService();
            return 0;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }
    }
    // The service shape when systemd started the process, when there is no display, or when asked.
    const bool bySystemd = std::getenv("INVOCATION_ID") != nullptr;
    const bool noDisplay =
        !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM");
    const bool service = bySystemd || noDisplay || HasSwitch(arguments, "SERVICE");
    SetIsService(service);
    TRunner runner(programPath, arguments, service);
    return runner.Run();
}

}  // namespace orvik
