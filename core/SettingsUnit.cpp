#include "core/SettingsUnit.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include "core/OPCUAServerSettings.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/CryptUnit.h"
#include "foundation/Exceptions.h"
#include "foundation/FormatsUnit.h"
#include "foundation/Logs.h"
#include "foundation/OSUnit.h"
#include "foundation/PipeLogs.h"
#include "foundation/XmlUnit.h"

namespace orvik {

TAppSettings& AppSettings() {
    static TAppSettings settings;
    return settings;
}

std::string TAppSettings::GetLastConfig() const {
    std::lock_guard g(FLock);
    return FLastConfig;
}
void TAppSettings::SetLastConfig(const std::string& value) {
    std::lock_guard g(FLock);
    FLastConfig = value;
}
std::string TAppSettings::GetWineRoot() const {
    std::lock_guard g(FLock);
    return FWineRoot;
}
void TAppSettings::SetWineRoot(const std::string& value) {
    std::lock_guard g(FLock);
    FWineRoot = value;
}
std::string TAppSettings::GetUpdateUrl() const {
    std::lock_guard g(FLock);
    return FUpdateUrl;
}
void TAppSettings::SetUpdateUrl(const std::string& value) {
    std::lock_guard g(FLock);
    FUpdateUrl = value;
}
std::string TAppSettings::GetUpdatePage() const {
    std::lock_guard g(FLock);
    return FUpdatePage;
}
void TAppSettings::SetUpdatePage(const std::string& value) {
    std::lock_guard g(FLock);
    FUpdatePage = value;
}
std::string TAppSettings::GetIEC61107Password() const {
    std::lock_guard g(FLock);
    return FIEC61107Password;
}
void TAppSettings::SetIEC61107Password(const std::string& value) {
    std::lock_guard g(FLock);
    FIEC61107Password = value;
}
std::string TAppSettings::GetMercury230Password() const {
    std::lock_guard g(FLock);
    return FMercury230Password;
}
void TAppSettings::SetMercury230Password(const std::string& value) {
    std::lock_guard g(FLock);
    FMercury230Password = value;
}
std::string TAppSettings::GetGranPassword() const {
    std::lock_guard g(FLock);
    return FGranPassword;
}
void TAppSettings::SetGranPassword(const std::string& value) {
    std::lock_guard g(FLock);
    FGranPassword = value;
}
std::string TAppSettings::GetSetUserPassword() const {
    std::lock_guard g(FLock);
    return FSetUserPassword;
}
void TAppSettings::SetSetUserPassword(const std::string& value) {
    std::lock_guard g(FLock);
    FSetUserPassword = value;
}
std::string TAppSettings::GetSetAdminPassword() const {
    std::lock_guard g(FLock);
    return FSetAdminPassword;
}
void TAppSettings::SetSetAdminPassword(const std::string& value) {
    std::lock_guard g(FLock);
    FSetAdminPassword = value;
}
std::string TAppSettings::GetConfigSwitchPath() const {
    std::lock_guard g(FLock);
    return FConfigSwitchPath;
}
void TAppSettings::SetConfigSwitchPath(const std::string& value) {
    std::lock_guard g(FLock);
    FConfigSwitchPath = value;
}

void TAppSettings::Reset() {
    EnableLogs = true;
    MaxLogSize = 1;
    DiskQuota = 100;
    SavePoll = SaveMQTT = ExtendMQTT = SaveOPCDA = SaveOPCUA = false;
    HideApp = false;
    UpdatePeriod = 500;
    CheckUpdate = true;
    LastUpdateCheck = 0;
    ZeroValues = false;
    FailAction = 0;
    SendErrors = true;
    DisableWriteInfo = EnableChannelSwitch = EnableSwitchDevicePoll = false;
    WaitOPCUAWrite = true;
    MaxConfigSize = DefaultMaxConfigSize;
    PipeMaxPending = DefaultPipeMaxPending;
    PipeMaxClients = DefaultPipeMaxClients;
    ConfigSwitch = false;
    StartedByCOM = false;
    OPCUADefaultAccount() = TOPCUADefaultAccount();
    SetConfigCipherKey(DefaultConfigCipherKey());
    SetPasswordCipherKey(DefaultPasswordCipherKey());
    std::lock_guard g(FLock);
    FLastConfig.clear();
    FWineRoot = "Z";
    FUpdateUrl.clear();
    FUpdatePage.clear();
    FConfigSwitchPath.clear();
    FMercury230Password = DefaultMercury230Password;
    FIEC61107Password = DefaultIEC61107Password;
    FGranPassword = DefaultGranPassword;
    FSetUserPassword = DefaultSetUserPassword;
    FSetAdminPassword = DefaultSetAdminPassword;
}

}  // namespace orvik

// ---- settings.xml, the command line and autorun ----

namespace orvik {

namespace {
bool FileExists(const std::string& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

struct TKey {
    const char* Name;
    // Parses the text into the setting; raises on a bad text.
    std::function<void(const std::string&)> Read;
    std::function<std::string()> Write;
};

bool ReadBoolText(const std::string& text) {
    if (EqualsIgnoreCaseAscii(text, "true")) return true;
    if (EqualsIgnoreCaseAscii(text, "false")) return false;
    return StrToFloat(text) != 0;
}

TKey BoolKey(const char* name, std::atomic<bool>& field) {
    return {name, [&field](const std::string& t) { field = ReadBoolText(t); },
            [&field] { return std::string(field.load() ? "-1" : "0"); }};
}

template <typename T>
TKey IntKey(const char* name, std::atomic<T>& field) {
    return {name, [&field](const std::string& t) { field = static_cast<T>(StrToInt(t)); },
            [&field] { return std::to_string(static_cast<long long>(field.load())); }};
}

// The keys in file order ("lastconfig" is handled apart: the CONFIG switch decides).
// A cipher key pair as two hexadecimal words, "B7E15163 9E3779B9".
TKey CipherKey(const char* name, TCipherKey (*get)(), void (*set)(TCipherKey)) {
    return {name,
            [set](const std::string& t) {
                unsigned first = 0, second = 0;
                char tail = 0;
                if (std::sscanf(t.c_str(), "%8x %8x %c", &first, &second, &tail) != 2) throw Exception(t);
                set({first, second});
            },
            [get] {
                const TCipherKey key = get();
                return fmt::format("{:08X} {:08X}", key.First, key.Second);
            }};
}

std::vector<TKey> Keys(TAppSettings& s) {
    return {
        // First: the password pair deciphers the keys below that hold passwords.
        CipherKey("configcipherkey", GetConfigCipherKey, SetConfigCipherKey),
        CipherKey("passwordcipherkey", GetPasswordCipherKey, SetPasswordCipherKey),
        BoolKey("enablelogs", s.EnableLogs),
        IntKey("maxlogsize", s.MaxLogSize),
        IntKey("diskquota", s.DiskQuota),
        BoolKey("savepoll", s.SavePoll),
        BoolKey("savemqtt", s.SaveMQTT),
        BoolKey("extendmqtt", s.ExtendMQTT),
        BoolKey("saveopcda", s.SaveOPCDA),
        BoolKey("saveopcua", s.SaveOPCUA),
        BoolKey("hideapp", s.HideApp),
        IntKey("updateperiod", s.UpdatePeriod),
        BoolKey("checkupdate", s.CheckUpdate),
        {"updateurl", [&s](const std::string& t) { s.SetUpdateUrl(t); }, [&s] { return s.GetUpdateUrl(); }},
        {"updatepage", [&s](const std::string& t) { s.SetUpdatePage(t); },
         [&s] { return s.GetUpdatePage(); }},
        {"lastupdatecheck", [&s](const std::string& t) { s.LastUpdateCheck = StrToInt64(t); },
         [&s] { return std::to_string(s.LastUpdateCheck.load()); }},
        BoolKey("zerovalues", s.ZeroValues),
        // An 8-bit value: 258 is stored as 2.
        {"failaction",
         [&s](const std::string& t) { s.FailAction = static_cast<std::uint8_t>(StrToInt(t) & 0xFF); },
         [&s] { return std::to_string(s.FailAction.load()); }},
        BoolKey("senderrors", s.SendErrors),
        BoolKey("disablewriteinfo", s.DisableWriteInfo),
        BoolKey("enablechannelswitch", s.EnableChannelSwitch),
        BoolKey("enableswitchdevicepoll", s.EnableSwitchDevicePoll),
        BoolKey("waitopcuawrite", s.WaitOPCUAWrite),
        IntKey("maxconfigsize", s.MaxConfigSize),
        IntKey("pipemaxpending", s.PipeMaxPending),
        IntKey("pipemaxclients", s.PipeMaxClients),
        // The account a new OPC UA server entry gets; the password is stored enciphered, and one
        // that does not decipher keeps the value held (the cipher logs why, never the text).
        {"opcualogin", [](const std::string& t) { OPCUADefaultAccount().Login = t; },
         [] { return OPCUADefaultAccount().Login; }},
        {"opcuapassword",
         [](const std::string& t) {
             std::string password = DecryptPassword(t);
             if (!password.empty() || t.empty()) OPCUADefaultAccount().Password = std::move(password);
         },
         [] { return EncryptPassword(OPCUADefaultAccount().Password); }},
        // The password a new IEC 61107 meter gets; one that does not decipher keeps the value held.
        {"iec61107passw",
         [&s](const std::string& t) {
             std::string password = DecryptPassword(t);
             if (!password.empty() || t.empty()) s.SetIEC61107Password(password);
         },
         [&s] { return EncryptPassword(s.GetIEC61107Password()); }},
        // The password a new Mercury 230 meter gets; one that does not decipher keeps the value held.
        {"mercury230passw",
         [&s](const std::string& t) {
             std::string password = DecryptPassword(t);
             if (!password.empty() || t.empty()) s.SetMercury230Password(password);
         },
         [&s] { return EncryptPassword(s.GetMercury230Password()); }},
        // The passwords a new SET-4TM family meter gets; one that does not decipher keeps the value held.
        {"setuserpassw",
         [&s](const std::string& t) {
             std::string password = DecryptPassword(t);
             if (!password.empty() || t.empty()) s.SetSetUserPassword(password);
         },
         [&s] { return EncryptPassword(s.GetSetUserPassword()); }},
        {"setadminpassw",
         [&s](const std::string& t) {
             std::string password = DecryptPassword(t);
             if (!password.empty() || t.empty()) s.SetSetAdminPassword(password);
         },
         [&s] { return EncryptPassword(s.GetSetAdminPassword()); }},
        // The password a new Gran-Electro meter gets; one that does not decipher keeps the value held.
        {"granpassw",
         [&s](const std::string& t) {
             std::string password = DecryptPassword(t);
             if (!password.empty() || t.empty()) s.SetGranPassword(password);
         },
         [&s] { return EncryptPassword(s.GetGranPassword()); }},
    };
}

std::string ChildText(const TXmlNode& root, const char* name, bool& present) {
    const TXmlNode child = root.child(name);
    present = static_cast<bool>(child);
    return present ? std::string(child.text().get()) : std::string();
}
}  // namespace

bool GetConfigPathFromCommandLine(const std::vector<std::string>& arguments, std::string& path) {
    for (const auto& arg : arguments) {
        if (arg.size() < 7 || (arg[0] != '-' && arg[0] != '/')) continue;
        if (!EqualsIgnoreCaseAscii(std::string_view(arg).substr(1, 6), "CONFIG")) continue;
        path = arg.substr(7);
        if (!path.empty() && path[0] == ':') path.erase(0, 1);
        return true;
    }
    return false;
}

void CheckForEmbedding(const std::vector<std::string>& arguments) {
    for (const auto& arg : arguments) {
        SaveAppLog(arg);
        if (EqualsIgnoreCaseAscii(arg, "-embedding")) {
            SaveAppLog(SettingsTexts::StartedByCOM);
            AppSettings().StartedByCOM = true;
        }
    }
}

void LoadAppSettings(const std::vector<std::string>& arguments) {
    TAppSettings& s = AppSettings();
    std::string configPath;
    const bool configFound = GetConfigPathFromCommandLine(arguments, configPath);
    s.ConfigSwitch = configFound;
    s.SetConfigSwitchPath(configPath);
    if (configFound) s.SetLastConfig(configPath);

    const std::string file = GetSettingsFilePath();
    if (!FileExists(file)) return;
    TXmlDocument doc;
    try {
        LoadXmlDocument(doc, file);
    } catch (const std::exception& e) {
        SaveAppLog(fmt::format(SettingsTexts::ReadFailed, e.what()));
        return;
    }
    const TXmlNode root = doc.child("root");
    if (!root) return;
    for (auto& key : Keys(s)) {
        bool present = false;
        const std::string text = ChildText(root, key.Name, present);
        if (!present) continue;
        try {
            key.Read(text);
        } catch (const std::exception&) {
            // One bad key keeps its value; the keys after it still apply.
            SaveAppLog(fmt::format(SettingsTexts::BadValue, key.Name, text));
        }
    }
    if (!configFound) {
        bool present = false;
        const std::string last = ChildText(root, "lastconfig", present);
        if (present) s.SetLastConfig(last);
    }
}

void SaveAppSettings() {
    TAppSettings& s = AppSettings();
    const std::string file = GetSettingsFilePath();
    try {
        TXmlDocument doc;
        if (FileExists(file)) LoadXmlDocument(doc, file);
        TXmlNode root = doc.child("root");
        if (!root) root = doc.append_child("root");
        auto set = [&](const char* name, const std::string& value) {
            GetChildNode(root, name).text().set(value.c_str());
        };
        if (!s.ConfigSwitch) set("lastconfig", s.GetLastConfig());
        for (auto& key : Keys(s)) set(key.Name, key.Write());
        // Owner-only: it holds an enciphered password.
        WriteFileAtomic(file, "\xEF\xBB\xBF" + XmlDocumentText(doc), 0600);
    } catch (const std::exception& e) {
        SaveAppLog(fmt::format(SettingsTexts::SaveFailed, e.what()));
    }
}

void ApplyLogSettings() {
    TAppSettings& s = AppSettings();
    TLogOptions o;
    o.EnableLogs = s.EnableLogs;
    o.MaxLogSizeMB = s.MaxLogSize;
    o.DiskQuotaMB = s.DiskQuota;
    o.SavePoll = s.SavePoll;
    o.SaveMQTT = s.SaveMQTT;
    o.SaveOPCDA = s.SaveOPCDA;
    o.SaveOPCUA = s.SaveOPCUA;
    SetLogOptions(o);
    SetLogsMaxSize(o.MaxLogSizeMB);
    SetLogsDiskQuotaSize(o.DiskQuotaMB);
    const std::int64_t pendingKB =
        s.PipeMaxPending > 0 ? s.PipeMaxPending.load() : TAppSettings::DefaultPipeMaxPending;
    const std::int64_t clients =
        s.PipeMaxClients > 0 ? s.PipeMaxClients.load() : TAppSettings::DefaultPipeMaxClients;
    SetLogsPipeLimits(static_cast<std::size_t>(std::min<std::int64_t>(pendingKB, INT64_MAX / 1024)) * 1024,
                      static_cast<std::size_t>(clients));
}

std::string AutoRunFilePath(const std::string& name) {
    return GetXdgConfigHome() + "/autostart/" + name + ".desktop";
}

bool GetAutoRun(const std::string& name) {
    return FileExists(AutoRunFilePath(name));
}

std::string DesktopExecQuote(const std::string& programPath) {
    // Inside a quoted argument `"`, "`", "$" and "\" take a backslash; the string value then
    // doubles every backslash, and "%" is written "%%" (field codes).
    std::string quoted = "\"";
    for (char c : programPath) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string value;
    for (char c : quoted) {
        if (c == '\\')
            value += "\\\\";
        else if (c == '%')
            value += "%%";
        else
            value += c;
    }
    return value;
}

void SetAutorun(bool enable, const std::string& name, const std::string& programPath) {
    const std::string file = AutoRunFilePath(name);
    try {
        if (!enable) {
            std::error_code error;
            std::filesystem::remove(file, error);
            if (error) throw Exception(error.message());
            return;
        }
        ForceDirectories(file.substr(0, file.rfind('/')), 0700);
        std::string text;
        for (const std::string& line :
             {std::string("[Desktop Entry]"), "Name=" + name, std::string("Type=Application"),
              std::string("NoDisplay=false"), "Exec=" + DesktopExecQuote(programPath),
              std::string("Hidden=false"), std::string("Terminal=false"), std::string("StartupNotify=true"),
              "StartupWMClass=" + name + ".exe"})
            text += line + "\n";  // desktop entries are LF-terminated: a CR would end up in the values
        WriteFileAtomic(file, text, 0644);
    } catch (const std::exception& e) {
        const std::string message = fmt::format(SettingsTexts::AutoStartSaveFailed, e.what());
        SaveAppLog(message);
        throw Exception(message);
    }
}

}  // namespace orvik
