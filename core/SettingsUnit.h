#pragma once
// The process-wide application settings ("settings.xml" keys). Written on the main thread, read by
// every thread without a lock: scalars are atomics, texts are guarded.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace orvik {

template <class Root>
class TSettingsTable;

namespace SettingsTexts {
inline constexpr const char* StartedByCOM = "Запуск через COM интерфейс";
inline constexpr const char* ReadFailed = "Не удалось прочитать настройки программы: {}";
inline constexpr const char* BadValue = "Некорректное значение параметра \"{}\" в файле настроек: \"{}\"";
inline constexpr const char* SaveFailed = "Не удалось сохранить настройки программы: {}";
inline constexpr const char* AutoStartSaveFailed = "Не удалось сохранить настройки автозапуска: {}";
}  // namespace SettingsTexts

class TAppSettings {
public:
    // Every key of "settings.xml", in the file's order: the forms and the loader reach them by name.
    // Numbers carry the ranges the settings dialog takes; the passwords are secrets (enciphered in
    // the file, masked when read by name); the cipher key pairs come first, as two hexadecimal words.
    static const TSettingsTable<TAppSettings>& Settings();

    std::atomic<bool> EnableLogs{true};               // "enablelogs"
    std::atomic<std::int64_t> MaxLogSize{1};          // "maxlogsize", MB
    std::atomic<std::int64_t> DiskQuota{100};         // "diskquota", MB
    std::atomic<bool> SavePoll{false};                // "savepoll"
    std::atomic<bool> SaveMQTT{false};                // "savemqtt"
    std::atomic<bool> ExtendMQTT{false};              // "extendmqtt"
    std::atomic<bool> SaveOPCDA{false};               // "saveopcda"
    std::atomic<bool> SaveOPCUA{false};               // "saveopcua"
    std::atomic<bool> HideApp{false};                 // "hideapp"
    std::atomic<std::int32_t> UpdatePeriod{500};      // "updateperiod", ms
    std::atomic<bool> CheckUpdate{true};              // "checkupdate"
    std::atomic<std::int64_t> LastUpdateCheck{0};     // "lastupdatecheck", Unix seconds
    std::atomic<bool> ZeroValues{false};              // "zerovalues"
    std::atomic<std::uint8_t> FailAction{0};          // "failaction": 0 keep, 1 zero, 2 empty
    std::atomic<bool> SendErrors{true};               // "senderrors"
    std::atomic<bool> DisableWriteInfo{false};        // "disablewriteinfo"
    std::atomic<bool> EnableChannelSwitch{false};     // "enablechannelswitch"
    std::atomic<bool> EnableSwitchDevicePoll{false};  // "enableswitchdevicepoll"
    std::atomic<bool> WaitOPCUAWrite{true};           // "waitopcuawrite"
    // Configuration files larger than this are refused unread; below 1 the default holds.
    static constexpr std::int64_t DefaultMaxConfigSize = 256;
    std::atomic<std::int64_t> MaxConfigSize{DefaultMaxConfigSize};  // "maxconfigsize", MB
    // The log socket's bounds: what one client may have waiting (a client that stops reading is
    // dropped past it) and how many clients are served at once; below 1 the default holds.
    static constexpr std::int64_t DefaultPipeMaxPending = 4096;
    std::atomic<std::int64_t> PipeMaxPending{DefaultPipeMaxPending};  // "pipemaxpending", KB
    static constexpr std::int64_t DefaultPipeMaxClients = 32;
    std::atomic<std::int64_t> PipeMaxClients{DefaultPipeMaxClients};  // "pipemaxclients"

    std::string GetLastConfig() const;
    void SetLastConfig(const std::string& value);
    std::string GetWineRoot() const;
    void SetWineRoot(const std::string& value);
    // The new-version check: the address of a text whose first line is the newest version
    // ("updateurl"; empty: no check, nothing is sent) and the download page ("updatepage"; empty:
    // the folder of that address).
    std::string GetUpdateUrl() const;
    void SetUpdateUrl(const std::string& value);
    std::string GetUpdatePage() const;
    void SetUpdatePage(const std::string& value);
    // The password a new IEC 61107 meter gets ("iec61107passw", stored enciphered).
    static constexpr const char* DefaultIEC61107Password = "419263";
    std::string GetIEC61107Password() const;
    void SetIEC61107Password(const std::string& value);

    // The password a new Mercury 230 meter gets ("mercury230passw", stored enciphered).
    static constexpr const char* DefaultMercury230Password = "583920";
    std::string GetMercury230Password() const;
    void SetMercury230Password(const std::string& value);

    // The password a new Gran-Electro meter gets ("granpassw", stored enciphered).
    static constexpr const char* DefaultGranPassword = "35817294";
    std::string GetGranPassword() const;
    void SetGranPassword(const std::string& value);

    // The passwords a new SET-4TM family meter gets ("setuserpassw", "setadminpassw", stored
    // enciphered).
    static constexpr const char* DefaultSetUserPassword = "649175";
    static constexpr const char* DefaultSetAdminPassword = "730586";
    std::string GetSetUserPassword() const;
    void SetSetUserPassword(const std::string& value);
    std::string GetSetAdminPassword() const;
    void SetSetAdminPassword(const std::string& value);

    // The CONFIG switch of the command line, and a start by COM.
    std::atomic<bool> ConfigSwitch{false};
    std::string GetConfigSwitchPath() const;
    void SetConfigSwitchPath(const std::string& value);
    std::atomic<bool> StartedByCOM{false};

    // Back to the defaults (tests): every row's default, no CONFIG switch, no start by COM.
    void Reset();

private:
    mutable std::mutex FLock;
    std::string FLastConfig;
    std::string FWineRoot = "Z";
    std::string FUpdateUrl;
    std::string FUpdatePage;
    std::string FConfigSwitchPath;
    std::string FMercury230Password = DefaultMercury230Password;
    std::string FIEC61107Password = DefaultIEC61107Password;
    std::string FGranPassword = DefaultGranPassword;
    std::string FSetUserPassword = DefaultSetUserPassword;
    std::string FSetAdminPassword = DefaultSetAdminPassword;
};

TAppSettings& AppSettings();

// Reads "settings.xml" of the data folder (one child element of "root" per key, the value as its
// text) through the settings table: a missing key keeps its value, and so do one that does not
// parse (with a log line), a number outside its range and a password that does not decipher (a
// fail action outside the dialog's list is 0); the others still apply. The whole file is optional.
void LoadAppSettings(const std::vector<std::string>& arguments);
// Writes the table's keys into "settings.xml" in its order, keeping other elements where they are;
// "lastconfig" only when the configuration did not come from the command line. Failures are
// logged.
void SaveAppSettings();
// Pushes the log options (limits and kinds) to the log writer, and the log socket's bounds.
void ApplyLogSettings();

// The CONFIG switch: the first argument "-CONFIG" or "/CONFIG" (any case), the path after an
// optional ":". A bare switch is found with an empty path.
bool GetConfigPathFromCommandLine(const std::vector<std::string>& arguments, std::string& path);
// Logs the arguments; "-embedding" marks a start by COM.
void CheckForEmbedding(const std::vector<std::string>& arguments);

// Autorun: an XDG autostart desktop entry "<name>.desktop" under $XDG_CONFIG_HOME/autostart.
std::string AutoRunFilePath(const std::string& name);
bool GetAutoRun(const std::string& name);
// Raises on failure (after logging it).
void SetAutorun(bool enable, const std::string& name, const std::string& programPath);
// The Exec value for a program path, quoted by the desktop-entry rules.
std::string DesktopExecQuote(const std::string& programPath);

}  // namespace orvik
