#include "core/SettingsUnit.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include "core/ConfigSpace.h"
#include "core/OPCUAServerSettings.h"
#include "core/SettingsTable.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/CryptUnit.h"
#include "foundation/Exceptions.h"
#include "foundation/FormatsUnit.h"
#include "foundation/Logs.h"
#include "foundation/OSUnit.h"
#include "foundation/PipeLogs.h"
#include "foundation/Variants.h"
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

namespace {
// A cipher key pair as two hexadecimal words, "B7E15163 9E3779B9".
bool AppCipherKeyFromText(std::string_view text, TCipherKey& key) {
    const std::string copy(text);
    unsigned first = 0, second = 0;
    char tail = 0;
    if (std::sscanf(copy.c_str(), "%8x %8x %c", &first, &second, &tail) != 2) return false;
    key = {first, second};
    return true;
}
bool IsAppCipherKeyText(std::string_view text) {
    TCipherKey key;
    return AppCipherKeyFromText(text, key);
}
std::string AppCipherKeyText(TCipherKey key) {
    return fmt::format("{:08X} {:08X}", key.First, key.Second);
}
// The loader hands every text over: one not of the form keeps the pair held (with a log line).
TCipherKey AppCipherKey(const std::string& text) {
    TCipherKey key;
    if (!AppCipherKeyFromText(text, key)) throw EConvertError(text);
    return key;
}

// The stored form of the numbers the file has always read as 32-bit ones, and of the 8-bit fail
// action (258 is stored as 2).
std::int64_t AppSettingInt32(std::string_view text) {
    return StrToInt(text);
}
std::int64_t AppSettingByte(std::string_view text) {
    return StrToInt(text) & 0xFF;
}

// A process-wide value kept as an atomic: read and written whole, without the lock.
template <auto Member>
TSettingAccess AppSettingAtomic() {
    using T = typename decltype(settings_detail::MemberOf(Member))::value_type;
    TSettingAccess a;
    a.Get = [](const void* o) {
        return settings_detail::ToValue<T>((static_cast<const TAppSettings*>(o)->*Member).load());
    };
    a.Set = [](void* o, const TSettingValue& v) {
        (static_cast<TAppSettings*>(o)->*Member).store(settings_detail::FromValue<T>(v));
    };
    a.Saved = &settings_detail::Saved<T>;
    return a;
}

}  // namespace

const TSettingsTable<TAppSettings>& TAppSettings::Settings() {
    using R = TSettingRows<TAppSettings>;
    // Every row keeps what is held when its key is missing or its text does not parse; a present
    // text is strict so that the loader can tell which one did not.
    auto flag = [](const char* key, TSettingAccess access, bool def) {
        return R::Bool(key, access, def).KeepsHeld().Strict();
    };
    auto int32 = [](const char* key, TSettingAccess access, std::int64_t def, std::int64_t min = INT32_MIN) {
        return R::Int(key, access, def)
            .Range(static_cast<double>(min), INT32_MAX)
            .KeepsHeld()
            .Strict(&AppSettingInt32);
    };
    auto text = [](const char* key, TSettingAccess access, std::string def = {}) {
        return R::Text(key, access, std::move(def)).KeepsHeld();
    };
    auto secret = [](const char* key, TSettingAccess access, std::string def) {
        return R::Secret(key, access, std::move(def)).KeepsHeld();
    };
    static const R::TTable table = R::Table(
        nullptr,
        {
            // The CONFIG switch's path wins over the stored one, which then stays as it was.
            text("lastconfig", R::Property<&TAppSettings::GetLastConfig, &TAppSettings::SetLastConfig>())
                .SavedOnlyWhen(R::When<[](const TAppSettings& s) { return !s.ConfigSwitch.load(); }>()),
            // First of the keys: the password pair deciphers the passwords below.
            text("configcipherkey",
                 R::Via<std::string,
                        [](const TAppSettings&) { return AppCipherKeyText(GetConfigCipherKey()); },
                        [](TAppSettings&, const std::string& t) { SetConfigCipherKey(AppCipherKey(t)); }>(),
                 AppCipherKeyText(DefaultConfigCipherKey()))
                .Formed(&IsAppCipherKeyText),
            text("passwordcipherkey",
                 R::Via<std::string,
                        [](const TAppSettings&) { return AppCipherKeyText(GetPasswordCipherKey()); },
                        [](TAppSettings&, const std::string& t) { SetPasswordCipherKey(AppCipherKey(t)); }>(),
                 AppCipherKeyText(DefaultPasswordCipherKey()))
                .Formed(&IsAppCipherKeyText),
            flag("enablelogs", AppSettingAtomic<&TAppSettings::EnableLogs>(), true),
            // A log file of no size would be closed at every line.
            int32("maxlogsize", AppSettingAtomic<&TAppSettings::MaxLogSize>(), 1, 1),
            int32("diskquota", AppSettingAtomic<&TAppSettings::DiskQuota>(), 100),
            flag("savepoll", AppSettingAtomic<&TAppSettings::SavePoll>(), false),
            flag("savemqtt", AppSettingAtomic<&TAppSettings::SaveMQTT>(), false),
            flag("extendmqtt", AppSettingAtomic<&TAppSettings::ExtendMQTT>(), false),
            flag("saveopcda", AppSettingAtomic<&TAppSettings::SaveOPCDA>(), false),
            flag("saveopcua", AppSettingAtomic<&TAppSettings::SaveOPCUA>(), false),
            flag("hideapp", AppSettingAtomic<&TAppSettings::HideApp>(), false),
            int32("updateperiod", AppSettingAtomic<&TAppSettings::UpdatePeriod>(), 500),
            flag("checkupdate", AppSettingAtomic<&TAppSettings::CheckUpdate>(), true),
            text("updateurl", R::Property<&TAppSettings::GetUpdateUrl, &TAppSettings::SetUpdateUrl>()),
            text("updatepage", R::Property<&TAppSettings::GetUpdatePage, &TAppSettings::SetUpdatePage>()),
            R::Int("lastupdatecheck", AppSettingAtomic<&TAppSettings::LastUpdateCheck>(), 0)
                .KeepsHeld()
                .Strict(),
            flag("zerovalues", AppSettingAtomic<&TAppSettings::ZeroValues>(), false),
            // The dialog's list: keep the last good value, zero, empty.
            R::Enum("failaction", AppSettingAtomic<&TAppSettings::FailAction>(), 0, {0, 1, 2})
                .KeepsHeld()
                .Strict(&AppSettingByte),
            flag("senderrors", AppSettingAtomic<&TAppSettings::SendErrors>(), true),
            flag("disablewriteinfo", AppSettingAtomic<&TAppSettings::DisableWriteInfo>(), false),
            flag("enablechannelswitch", AppSettingAtomic<&TAppSettings::EnableChannelSwitch>(), false),
            flag("enableswitchdevicepoll", AppSettingAtomic<&TAppSettings::EnableSwitchDevicePoll>(), false),
            flag("waitopcuawrite", AppSettingAtomic<&TAppSettings::WaitOPCUAWrite>(), true),
            // Below 1 their defaults hold where they are used.
            int32("maxconfigsize", AppSettingAtomic<&TAppSettings::MaxConfigSize>(), DefaultMaxConfigSize),
            int32("pipemaxpending", AppSettingAtomic<&TAppSettings::PipeMaxPending>(), DefaultPipeMaxPending),
            int32("pipemaxclients", AppSettingAtomic<&TAppSettings::PipeMaxClients>(), DefaultPipeMaxClients),
            // The account a new OPC UA server entry gets.
            text("opcualogin",
                 R::Via<std::string, [](const TAppSettings&) { return OPCUADefaultAccount().Login; },
                        [](TAppSettings&, const std::string& t) { OPCUADefaultAccount().Login = t; }>(),
                 TOPCUADefaultAccount().Login),
            secret("opcuapassword",
                   R::Via<std::string, [](const TAppSettings&) { return OPCUADefaultAccount().Password; },
                          [](TAppSettings&, const std::string& t) { OPCUADefaultAccount().Password = t; }>(),
                   TOPCUADefaultAccount().Password),
            // The passwords new meters get.
            secret("iec61107passw",
                   R::Property<&TAppSettings::GetIEC61107Password, &TAppSettings::SetIEC61107Password>(),
                   DefaultIEC61107Password),
            secret("mercury230passw",
                   R::Property<&TAppSettings::GetMercury230Password, &TAppSettings::SetMercury230Password>(),
                   DefaultMercury230Password),
            secret("setuserpassw",
                   R::Property<&TAppSettings::GetSetUserPassword, &TAppSettings::SetSetUserPassword>(),
                   DefaultSetUserPassword),
            secret("setadminpassw",
                   R::Property<&TAppSettings::GetSetAdminPassword, &TAppSettings::SetSetAdminPassword>(),
                   DefaultSetAdminPassword),
            secret("granpassw", R::Property<&TAppSettings::GetGranPassword, &TAppSettings::SetGranPassword>(),
                   DefaultGranPassword),
        });
    return table;
}

void TAppSettings::Reset() {
    Settings().ForEach([this](const TSettingRow& row) { row.Access.Set(this, row.Default); });
    ConfigSwitch = false;
    StartedByCOM = false;
    SetConfigSwitchPath({});
    SetWineRoot("Z");
}

}  // namespace orvik

// ---- settings.xml, the command line and autorun ----

namespace orvik {

namespace {
bool FileExists(const std::string& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

// The file's form: a child element of "root" per key, the value as its text, flags as "-1" and
// "0". Elements of other keys stay where they are; a new one is appended.
class TAppSettingsFileNode : public INode {
public:
    explicit TAppSettingsFileNode(TXmlNode root) : FRoot(root) {}
    INodePtr AppendArray(const std::string&) override { return nullptr; }
    INodePtr AppendNode(const std::string&) override { return nullptr; }
    void AppendString(std::string_view name, std::string_view value) override { Set(name, value); }
    void AppendNumber(std::string_view name, const TVariant& value) override { Set(name, VarToStr(value)); }
    void AppendBool(std::string_view name, bool value) override { Set(name, value ? "-1" : "0"); }

private:
    TXmlNode FRoot;
    void Set(std::string_view name, std::string_view value) {
        GetChildNode(FRoot, name).text().set(value.data(), value.size());
    }
};

// The elements' texts as the attributes of one element, the form the table's loader reads.
void AppSettingsAsAttributes(const TXmlNode& root, TXmlNode attributes) {
    TAppSettings::Settings().ForEach([&](const TSettingRow& row) {
        if (const TXmlNode child = root.child(row.Key))
            SetAttributeValue(attributes, row.Key, child.text().get());
    });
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
    TXmlDocument flat;
    const TXmlNode values = flat.append_child("root");
    AppSettingsAsAttributes(root, values);
    // Row by row, in the file's order (the cipher pairs before the passwords they decipher): one
    // bad value keeps what is held and is logged, and the rows after it still apply. Ending the read
    // at it would drop every later key without a word, "lastconfig" among them, and start the
    // server on no configuration; for the same reason the CONFIG switch is taken before the file.
    const auto& table = TAppSettings::Settings();
    for (const TSettingRow& row : table.GetRows()) {
        const char* text = AttributeText(values, row.Key);
        if (!text) continue;
        const TSettingValue held = row.Access.Get(&s);
        try {
            table.Load(&s, values, row.Key, row.Key);
        } catch (const std::exception&) {
            row.Access.Set(&s, held);
            SaveAppLog(fmt::format(SettingsTexts::BadValue, row.Key, text));
            continue;
        }
        // A password that does not decipher (the cipher has logged why) keeps the one held.
        if (row.Type == TSettingType::stSecret && *text && std::get<std::string>(row.Access.Get(&s)).empty())
            row.Access.Set(&s, held);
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
        TAppSettingsFileNode node(root);
        TAppSettings::Settings().Save(&s, node);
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
