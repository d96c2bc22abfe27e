#include "core/ConfigFiles.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/printf.h>
#include <nlohmann/json.hpp>

#include "core/AppRunner.h"
#include "core/AppStateUnit.h"
#include "core/DeviceImportCSVUnit.h"
#include "core/SettingsUnit.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/CryptUnit.h"
#include "foundation/Dispatcher.h"
#include "foundation/Exceptions.h"
#include "foundation/Logs.h"
#include "foundation/OSUnit.h"
#include "foundation/ThreadUnit.h"

namespace orvik {

namespace T = ConfigFilesTexts;
namespace K = ConfigKeys;

TProgressHooks& ProgressHooks() {
    static TProgressHooks hooks;
    return hooks;
}

namespace {

// ---- remote OPC server makers ----

std::array<TOPCServerClientCreator, 2>& OPCClientCreators() {
    static std::array<TOPCServerClientCreator, 2> creators;
    return creators;
}

// ---- password hashes ----

constexpr const char* HashScheme = "pbkdf2-sha256";
constexpr int HashIterations = 600000;
constexpr std::size_t SaltSize = 16;
constexpr std::size_t DigestSize = 32;
// A file could name any count; beyond this a check would hang the loader.
constexpr long MaxIterations = 10000000;

std::vector<std::uint8_t> Pbkdf2(std::string_view password, const std::vector<std::uint8_t>& salt, int iterations,
                                 std::size_t size) {
    std::vector<std::uint8_t> out(size);
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(), static_cast<int>(salt.size()),
                          iterations, EVP_sha256(), static_cast<int>(out.size()), out.data()) != 1)
        throw Exception("PBKDF2 failed");
    return out;
}

std::vector<std::string_view> Split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

// ---- main-thread hand-over ----

// Runs the call on the main thread and waits; nothing happens without a dispatcher.
void OnMainThread(const std::function<void()>& call) {
    IDispatcher* dispatcher = MainDispatcher();
    if (!dispatcher) return;
    dispatcher->Send([&call] {
        try {
            call();
        } catch (const std::exception& e) {
            SaveAppLog(e.what());
        }
    });
}

bool InteractiveShape() { return !GetIsService() && !AppSettings().StartedByCOM.load(); }

void ShowProgress(const std::string& text, std::int32_t maximum) {
    const TProgressHooks& hooks = ProgressHooks();
    if (hooks.ShowStatusWindow && InteractiveShape()) OnMainThread([&] { hooks.ShowStatusWindow(text, maximum); });
}

void UpdateProgressWindow(const std::string& text, std::int32_t maximum) {
    const TProgressHooks& hooks = ProgressHooks();
    if (hooks.UpdateStatusWindow) OnMainThread([&] { hooks.UpdateStatusWindow(text, maximum); });
}

void CloseProgress() {
    const TProgressHooks& hooks = ProgressHooks();
    if (hooks.CloseStatusWindow) OnMainThread(hooks.CloseStatusWindow);
}

void ShowUserMessage(const std::string& text) {
    if (InteractiveShape()) ShowMessageBox(text, T::MessageCaption, TMessageBoxIcon::mbError);
}

// ---- workers ----

class TConfigWorker : public TThreadEx {
public:
    explicit TConfigWorker(std::function<void()> body) : TThreadEx("ConfigWorker"), FBody(std::move(body)) {}
    ~TConfigWorker() override { WaitFor(); }

protected:
    void Execute() override {
        // One step above normal where the process may raise it; otherwise it runs at normal.
        const auto tid = static_cast<id_t>(syscall(SYS_gettid));
        const int current = getpriority(PRIO_PROCESS, tid);
        (void)setpriority(PRIO_PROCESS, tid, current - 1);
        FBody();
    }

private:
    std::function<void()> FBody;
};

// The main thread keeps carrying out the worker's hand-overs while it waits.
void RunAndWait(std::function<void()> body) {
    TConfigWorker worker(std::move(body));
    worker.Start();
    IDispatcher* dispatcher = MainDispatcher();
    if (dispatcher && dispatcher->IsMainThread())
        while (!dispatcher->WaitPumping([&worker] { return worker.GetFinished(); }, std::chrono::hours(1))) {
        }
    worker.WaitFor();
}

// Loads, saves, exports and imports never overlap. A call made by the thread that already runs one
// (from a call it serves while it waits) is refused instead of deadlocking.
std::mutex gFilesLock;
std::atomic<std::thread::id> gFilesOwner{};

class TFilesGuard {
public:
    TFilesGuard() {
        if (gFilesOwner.load() == std::this_thread::get_id()) {
            SaveAppLog(T::Busy);
            return;
        }
        IDispatcher* dispatcher = MainDispatcher();
        if (dispatcher && dispatcher->IsMainThread()) {
            while (!dispatcher->WaitPumping([] { return gFilesLock.try_lock(); }, std::chrono::hours(1))) {
            }
        } else {
            gFilesLock.lock();
        }
        gFilesOwner.store(std::this_thread::get_id());
        FOwned = true;
    }
    ~TFilesGuard() {
        if (!FOwned) return;
        gFilesOwner.store(std::thread::id());
        gFilesLock.unlock();
    }
    TFilesGuard(const TFilesGuard&) = delete;
    TFilesGuard& operator=(const TFilesGuard&) = delete;
    bool Owned() const { return FOwned; }

private:
    bool FOwned = false;
};

// ---- reading ----

bool IsElement(const TXmlNode& node) { return node.type() == pugi::node_element; }

std::int32_t CountTags(const TXmlNode& node) {
    std::int32_t count = 0;
    for (const TXmlNode child : node.children()) {
        if (!IsElement(child)) continue;
        if (std::string_view(child.name()) == "tag") ++count;
        count += CountTags(child);
    }
    return count;
}

void LoadMQTTBrokers(TConfiguration& config, const TXmlNode& section) {
    for (const TXmlNode child : section.children()) {
        if (!IsElement(child)) continue;
        try {
            auto broker = std::make_unique<TMQTTBroker>();
            broker->LoadSettings(child);
            config.GetMQTTBrokers().AddBroker(std::move(broker));
        } catch (const std::exception& e) {
            SaveAppLog(std::string(T::BrokerReadError) + ": " + e.what());
        }
    }
}

void LoadOPCUA(TConfiguration& config, const TXmlNode& section) {
    TObjList<TOPCUAServer>& servers = config.GetOPCUAServers();
    servers.Clear();
    config.SetOPCUAIdentsSaved(GetAttributeBool(section, K::Idents, false));
    for (const TXmlNode child : section.children()) {
        if (!IsElement(child)) continue;
        try {
            auto server = std::make_unique<TOPCUAServer>();
            server->LoadSettings(child);
            servers.Add(server.release());
        } catch (const std::exception& e) {
            SaveAppLog(std::string(T::OPCUAReadError) + ": " + e.what());
        }
    }
    if (servers.GetCount() == 0) servers.Add(std::make_unique<TOPCUAServer>().release());
}

void LoadOPCClients(TConfiguration& config, const TXmlNode& section, std::uint8_t kind, const char* sectionName,
                    const char* errorText) {
    const TOPCServerClientCreator& creator = OPCClientCreators()[kind];
    std::size_t loaded = 0;
    for (const TXmlNode child : section.children()) {
        if (!IsElement(child)) continue;
        if (!creator) {
            // The module that runs these connections is not in this build: keep them for saving.
            config.GetKeptElements().Keep(sectionName, child, loaded);
            continue;
        }
        try {
            std::unique_ptr<TOPCServerClient> server = creator();
            if (!server) continue;
            server->FType = kind;
            server->LoadSettings(child);
            config.GetOPCServers().Add(std::move(server));
            ++loaded;
        } catch (const std::exception& e) {
            SaveAppLog(std::string(errorText) + ": " + e.what());
        }
    }
}

void LoadDevices(TConfiguration& config, const TXmlNode& section) {
    for (const TXmlNode child : section.children()) {
        if (!IsElement(child)) continue;
        const std::string type = GetAttributeValue(child, "type", "");
        TDevice* device = nullptr;
        try {
            TFactoryDevice made = config.CreateDevice(type);
            if (!made) {
                SaveAppLog(T::UnknownDeviceType + type);
                // A device this build cannot run is still the user's: it goes back into the file.
                config.GetKeptElements().Keep(K::Devices, child, config.GetDevices().GetCount());
                continue;
            }
            device = made.Get();
            device->LoadSettings(child);
            if (made.Owned) {
                TGroup* group = config.GetGroupsList().FindGroup(GetAttributeValue(child, "owner", ""));
                device->SetOwner(dynamic_cast<TDeviceGroup*>(group));
                config.GetDevices().Add(std::move(made.Owned));
            }
        } catch (const std::exception& e) {
            std::string text = T::DeviceReadError;
            if (device) text += " " + device->GetName() + " (" + type + ")";
            SaveAppLog(text + ": " + e.what());
        }
    }
}

void LoadConfiguration(TConfiguration& config, const TXmlDocument& document) {
    const TXmlNode root = document.child(K::Root);
    if (!root) throw Exception(T::NoRoot);
    config.FMaxValue = CountTags(root);
    config.FStatusWindowText = T::Reading;
    UpdateProgressWindow(config.FStatusWindowText, config.FMaxValue);

    std::string hash = GetAttributeValue(root, K::PasswordHash, "");
    if (hash.empty()) hash = MakePasswordHash(GetAttributeValue(root, K::ClearPassword, ""));
    config.SetPasswordHash(hash);
    config.SetConfigProtected(GetAttributeBool(root, K::Blocked, false));
    config.SetCrypted(!hash.empty());
    config.SetLocked(!hash.empty());

    config.GetChannels().LoadSettings(root.child(K::Channels), &config.GetKeptElements());
    LoadMQTTBrokers(config, root.child(K::MQTTBrokers));
    LoadOPCUA(config, root.child(K::OPCUA));
    LoadOPCClients(config, root.child(K::OPCDAServers), TOPCServerClient::OPCDA, K::OPCDAServers,
                   T::OPCDAClientReadError);
    LoadOPCClients(config, root.child(K::OPCUAServers), TOPCServerClient::OPCUA, K::OPCUAServers,
                   T::OPCUAClientReadError);
    config.GetGroupsList().LoadSettings(root.child(K::Groups), true);
    config.InitSystemInfoDevice();
    LoadDevices(config, root.child(K::Devices));
    config.GetDevices().UpdateTagsNames();
    config.AssignMQTT(true);
}

void ReadDocument(TConfiguration& config, const TXmlDocument& document) {
    LoadConfiguration(config, document);
    SaveAppLog(T::Loaded);
    config.SetLoaded(true);
    if (const auto& onLoaded = config.GetOnLoaded()) {
        try {
            onLoaded();
        } catch (const std::exception& e) {
            SaveAppLog(e.what());
        }
    }
}

void LoadPlainOrEncrypted(TConfiguration& config) {
    config.SetErrorMessage("");
    config.SetLoaded(false);
    const std::string path = config.GetConfigPath();
    try {
        TXmlDocument document;
        LoadXmlDocument(document, path);
        ReadDocument(config, document);
    } catch (...) {
        SaveAppLog(T::MaybeEncrypted);
    }
    if (config.GetLoaded()) return;
    SaveAppLog(fmt::sprintf(T::Decrypting, path));
    try {
        // Whatever the plain attempt read half-way must not mix with the deciphered file.
        config.Clear();
        config.SetConfigPath(path);
        const TCipherKey key = GetConfigCipherKey();
        const std::unique_ptr<TXmlDocument> document = Decrypt(path, key.First, key.Second);
        if (!document) throw Exception(T::NotDecrypted);
        ReadDocument(config, *document);
    } catch (const std::exception& e) {
        const std::string text = fmt::sprintf(T::OpenFailed, e.what());
        SaveAppLog(text);
        // A half-read configuration saved later would overwrite the good file with less.
        config.Clear();
        config.SetErrorMessage(text);
    }
}

void RunLoader(TConfiguration& config) {
    LoadPlainOrEncrypted(config);
    // The document is gone; its pages are the largest free block the process will ever hold.
    ReleaseFreeMemory();
}

// ---- writing ----

void SaveOPCClients(const TConfiguration& config, TOPCServersList& servers, INode& root, std::uint8_t kind,
                    const char* sectionName) {
    INodePtr section = root.AppendArray(sectionName);
    if (!section) return;
    std::size_t index = 0;
    for (std::size_t i = 0; i < servers.GetCount(); ++i) {
        TOPCServerClient* server = servers.GetServer(static_cast<long>(i));
        if (server->FType != kind) continue;
        config.GetKeptElements().SaveAt(sectionName, index, false, *section);
        if (INodePtr node = section->AppendNode("server")) server->SaveSettings(*node);
        ++index;
    }
    config.GetKeptElements().SaveAt(sectionName, index, true, *section);
}

void WriteConfiguration(TConfiguration& config, INode& root) {
    const TKeptElements& kept = config.GetKeptElements();
    if (INodePtr channels = root.AppendArray(K::Channels)) config.GetChannels().SaveSettings(*channels, &kept);
    if (INodePtr brokers = root.AppendArray(K::MQTTBrokers)) {
        TMQTTBrokersList& list = config.GetMQTTBrokers();
        for (std::size_t i = 0; i < list.GetCount(); ++i)
            if (INodePtr node = brokers->AppendNode("broker")) list.GetItem(static_cast<long>(i))->SaveSettings(*node);
    }
    if (INodePtr opcua = root.AppendArray(K::OPCUA)) {
        opcua->AppendBool(K::Idents, config.GetOPCUAIdentsSaved());
        TObjList<TOPCUAServer>& list = config.GetOPCUAServers();
        for (std::size_t i = 0; i < list.GetCount(); ++i)
            if (INodePtr node = opcua->AppendNode("server")) list.GetItem(static_cast<long>(i))->SaveSettings(*node);
    }
    SaveOPCClients(config, config.GetOPCServers(), root, TOPCServerClient::OPCDA, K::OPCDAServers);
    SaveOPCClients(config, config.GetOPCServers(), root, TOPCServerClient::OPCUA, K::OPCUAServers);
    if (INodePtr groups = root.AppendArray(K::Groups)) config.GetGroupsList().SaveSettings(*groups);
    const TDevicesList& devices = config.GetDevices();
    if (devices.GetCount() == 0 && kept.Get(K::Devices).empty()) return;
    INodePtr section = root.AppendArray(K::Devices);
    if (!section) return;
    for (std::size_t i = 0; i < devices.GetCount(); ++i) {
        kept.SaveAt(K::Devices, i, false, *section);
        TDevice* device = devices.GetDevice(i);
        if (device->GetDisableSaveSettings()) continue;
        if (INodePtr node = section->AppendNode("device")) device->SaveSettings(*node);
    }
    kept.SaveAt(K::Devices, devices.GetCount(), true, *section);
}

// Passwords of brokers and OPC UA accounts are only enciphered with a built-in pair, so such a file
// is for its owner's eyes only.
bool HoldsSecrets(TConfiguration& config) {
    if (config.HasPassword()) return true;
    TMQTTBrokersList& brokers = config.GetMQTTBrokers();
    for (std::size_t i = 0; i < brokers.GetCount(); ++i)
        if (!brokers.GetItem(static_cast<long>(i))->FPassword.empty()) return true;
    TObjList<TOPCUAServer>& servers = config.GetOPCUAServers();
    for (std::size_t i = 0; i < servers.GetCount(); ++i)
        for (const TOPCUAServer::TAccount& account : servers.GetItem(static_cast<long>(i))->FAccounts)
            if (!account.Password.empty()) return true;
    return false;
}

constexpr unsigned SecretFileMode = 0600;

// The text IConfig::Save writes, for writing it with another file mode.
std::string SavedText(IConfig& document, TConfigSaveType type) {
    if (type == cstJson) return nlohmann::ordered_json::parse(document.GetAsText()).dump(2, ' ', false);
    return "\xEF\xBB\xBF" + XmlDocumentText(XmlConfigDocument(document));
}

void RunSaver(TConfiguration& config, TConfigSaveType type, const std::string& path) {
    try {
        IConfigPtr document = type == cstJson ? CreateJsonConfig() : CreateXmlConfig();
        INodePtr root = document->GetRootNode();
        WriteConfiguration(config, *root);
        // Every write below goes through a synced temporary file renamed over the old one.
        if (config.GetCrypted() || config.HasPassword()) {
            root->AppendString(K::PasswordHash, config.GetPassword());
            root->AppendBool(K::Blocked, config.GetConfigProtected());
            const std::string text = document->GetAsText();
            const std::vector<std::uint8_t> data = TCrypter(GetConfigCipherKey())
                                                       .Encrypt(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
            WriteFileAtomic(path, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()),
                            SecretFileMode);
        } else if (HoldsSecrets(config)) {
            WriteFileAtomic(path, SavedText(*document, type), SecretFileMode);
        } else {
            document->Save(path);
        }
    } catch (const std::exception& e) {
        const std::string text = fmt::sprintf(T::SaveFailed, e.what());
        SaveAppLog(text);
        config.SetErrorMessage(text);
    }
}

}  // namespace

TOPCServerClientCreator SetOPCServerClientCreator(std::uint8_t kind, TOPCServerClientCreator creator) {
    if (kind > TOPCServerClient::OPCUA) throw Exception::Fmt("No remote OPC server kind %d", static_cast<int>(kind));
    TOPCServerClientCreator previous = std::move(OPCClientCreators()[kind]);
    OPCClientCreators()[kind] = std::move(creator);
    return previous;
}

std::string MakePasswordHash(std::string_view password) {
    if (password.empty()) return {};
    std::vector<std::uint8_t> salt(SaltSize);
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) throw Exception("No random bytes for a salt");
    const std::vector<std::uint8_t> digest = Pbkdf2(password, salt, HashIterations, DigestSize);
    return fmt::format("{}${}${}${}", HashScheme, HashIterations, GetStringFromHex(salt, false),
                       GetStringFromHex(digest, false));
}

bool CheckPasswordHash(std::string_view password, std::string_view stored) {
    const std::vector<std::string_view> parts = Split(stored, '$');
    if (parts.size() != 4 || parts[0] != HashScheme) return false;
    long iterations = 0;
    const auto [end, ec] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), iterations);
    if (ec != std::errc() || end != parts[1].data() + parts[1].size() || iterations < 1 || iterations > MaxIterations)
        return false;
    const std::vector<std::uint8_t> salt = GetHexFromString(parts[2]);
    const std::vector<std::uint8_t> expected = GetHexFromString(parts[3]);
    // A shorter digest would match a prefix of the real one.
    if (salt.empty() || expected.size() != DigestSize) return false;
    try {
        const std::vector<std::uint8_t> digest = Pbkdf2(password, salt, static_cast<int>(iterations), expected.size());
        return CRYPTO_memcmp(digest.data(), expected.data(), expected.size()) == 0;
    } catch (const std::exception&) {
        return false;
    }
}

void RegisterConfigFiles() {
    RunnerHooks().LoadConfig = [](const std::string& path) {
        TConfiguration* config = Configuration();
        return config && config->LoadConfig(path);
    };
}

// ---- the configuration's members ----

void TConfiguration::SetPassword(const std::string& value) { FPassword = MakePasswordHash(value); }

bool TConfiguration::CheckPassword(const std::string& value) const { return CheckPasswordHash(value, FPassword); }

void TConfiguration::UpdateProgress() {
    const TProgressHooks& hooks = ProgressHooks();
    if (hooks.ProgressNextStep) OnMainThread(hooks.ProgressNextStep);
}

bool TConfiguration::LoadConfig(const std::string& path) {
    TFilesGuard guard;
    if (!guard.Owned()) return false;
    Clear();
    if (path.empty()) return true;
    SaveAppLog(fmt::sprintf(T::LoadFromFile, path));
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
        const std::string text = fmt::sprintf(T::FileNotExists, path);
        SaveAppLog(text);
        ShowUserMessage(text);
        return false;
    }
    SetProcessingConfiguration(true);
    FConfigPath = path;
    ShowProgress(T::ReadingInit, 0);
    RunAndWait([this] { RunLoader(*this); });
    CloseProgress();
    SetProcessingConfiguration(false);
    if (!FErrorMessage.empty()) {
        FConfigPath.clear();
        ShowUserMessage(FErrorMessage);
        return false;
    }
    return GetLoaded();
}

bool TConfiguration::SaveConfig(const std::string& path) {
    TFilesGuard guard;
    if (!guard.Owned()) return false;
    SaveAppLog(fmt::sprintf(T::SaveToFile, path));
    SetProcessingConfiguration(true);
    FErrorMessage.clear();
    const TConfigSaveType type = GetSaveType(path);
    // Only the ".cfx" form is the configuration's file; any other save is an export.
    if (type == cstXml) FConfigPath = path;
    ShowProgress(T::Saving, static_cast<std::int32_t>(FDevices.GetAllTagsCount()));
    RunAndWait([this, type, path] { RunSaver(*this, type, path); });
    CloseProgress();
    SetProcessingConfiguration(false);
    if (FErrorMessage.empty()) return true;
    ShowUserMessage(FErrorMessage);
    return false;
}

namespace {
void RunCSVWorker(TConfiguration& config, TImportCSVDevice* device, const char* caption,
                  const std::function<void()>& work) {
    TFilesGuard guard;
    if (!guard.Owned()) return;
    ShowProgress(caption, static_cast<std::int32_t>(device->GetTags().GetCount()));
    config.SetProcessingConfiguration(true);
    try {
        RunAndWait([&work] {
            try {
                work();
            } catch (const std::exception& e) {
                SaveAppLog(e.what());
            }
        });
    } catch (const std::exception& e) {
        SaveAppLog(e.what());
    }
    config.SetProcessingConfiguration(false);
    CloseProgress();
}
}  // namespace

void TConfiguration::ExportToCSV(TImportCSVDevice* device, const std::string& path) {
    if (!device) return;
    RunCSVWorker(*this, device, T::ExportCSV, [device, &path] { device->ExportTo(path); });
}

void TConfiguration::ImportFromCSV(TImportCSVDevice* device, const std::string& path) {
    if (!device) return;
    RunCSVWorker(*this, device, T::ImportCSV, [device, &path] { device->ImportFrom(path); });
}

}  // namespace orvik
