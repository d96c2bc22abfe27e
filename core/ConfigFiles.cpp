#include "core/ConfigFiles.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <unordered_set>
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
#include "foundation/LogHold.h"
#include "foundation/Logs.h"
#include "foundation/OSUnit.h"
#include "foundation/ThreadUnit.h"
#include "platform/SysInfoCalls.h"
#include "platform/Threads.h"

namespace orvik {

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

// A large file's devices are read and written by up to this many threads, each taking this many
// devices at the least.
constexpr std::size_t MaxConfigThreads = 8;
constexpr std::size_t ItemsPerConfigThread = 4;
constexpr const char* ConfigThreadName = "ConfigDevices";
// Milliseconds between two hand-overs of progress steps to the main thread.
constexpr std::uint64_t ProgressStepsPeriod = 40;

// ---- password hashes ----

constexpr const char* HashScheme = "pbkdf2-sha256";
#ifdef ORVIK_FUZZ_HASH_ITERATIONS
// The fuzz build loads thousands of files a second, many with a password to hash.
constexpr int HashIterations = ORVIK_FUZZ_HASH_ITERATIONS;
#else
constexpr int HashIterations = 600000;
#endif
constexpr std::size_t SaltSize = 16;
constexpr std::size_t DigestSize = 32;
// A file could name any count; beyond this a check would hang the loader.
constexpr long MaxIterations = 10000000;

std::vector<std::uint8_t> Pbkdf2(std::string_view password, const std::vector<std::uint8_t>& salt,
                                 int iterations, std::size_t size) {
    std::vector<std::uint8_t> out(size);
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), iterations, EVP_sha256(),
                          static_cast<int>(out.size()), out.data()) != 1)
        throw Exception(ConfigFilesTexts::PBKDF2Failed);
    return out;
}

std::vector<std::string_view> Split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(separator, start);
        parts.push_back(
            text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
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

// A step is taken for every tag read or written, on the loader's threads: the steps reach the main
// thread together, at most every ProgressStepsPeriod, not one blocking call each.
std::atomic<std::uint32_t> gPendingSteps{0};
std::atomic<std::uint64_t> gStepsSentAt{0};

bool InteractiveShape() {
    return !GetIsService() && !AppSettings().StartedByCOM.load();
}

void ShowProgress(const std::string& text, std::int32_t maximum) {
    gPendingSteps.store(0);
    gStepsSentAt.store(0);  // the first step shows at once
    const TProgressHooks& hooks = ProgressHooks();
    if (hooks.ShowStatusWindow && InteractiveShape())
        OnMainThread([&] { hooks.ShowStatusWindow(text, maximum); });
}

void UpdateProgressWindow(const std::string& text, std::int32_t maximum) {
    const TProgressHooks& hooks = ProgressHooks();
    if (hooks.UpdateStatusWindow) OnMainThread([&] { hooks.UpdateStatusWindow(text, maximum); });
}

void SendProgressSteps() {
    const std::uint32_t steps = gPendingSteps.exchange(0);
    const TProgressHooks& hooks = ProgressHooks();
    if (steps == 0 || !hooks.ProgressNextStep) return;
    OnMainThread([&hooks, steps] {
        for (std::uint32_t i = 0; i < steps; ++i) hooks.ProgressNextStep();
    });
}

void CloseProgress() {
    SendProgressSteps();
    const TProgressHooks& hooks = ProgressHooks();
    if (hooks.CloseStatusWindow) OnMainThread(hooks.CloseStatusWindow);
}

void ShowUserMessage(const std::string& text) {
    if (InteractiveShape()) ShowMessageBox(text, ConfigFilesTexts::MessageCaption, TMessageBoxIcon::mbError);
}

// ---- workers ----

class TConfigWorker : public TThreadEx {
public:
    explicit TConfigWorker(std::function<void()> body) : TThreadEx("ConfigWorker"), FBody(std::move(body)) {}
    ~TConfigWorker() override { WaitFor(); }

protected:
    void Execute() override {
        // One step above normal where the process may raise it; otherwise it runs at normal.
        platform::AdjustThreadPriority(platform::CurrentThreadId(), -1);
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
            SaveAppLog(ConfigFilesTexts::Busy);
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

bool IsElement(const TXmlNode& node) {
    return node.type() == pugi::node_element;
}

// The number of "tag" elements below the root, which sets the progress range. Walked through the
// nodes' own links, not by recursion; a file nested deeper than MaxConfigNesting is refused.
std::int32_t CountTagsCheckingDepth(const TXmlNode& root) {
    std::int32_t count = 0;
    int depth = 0;
    TXmlNode node = root;
    for (;;) {
        if (TXmlNode child = node.first_child()) {
            node = child;
            if (++depth > MaxConfigNesting)
                throw Exception(fmt::sprintf(ConfigFilesTexts::TooDeep, MaxConfigNesting));
        } else {
            while (node != root && !node.next_sibling()) {
                node = node.parent();
                --depth;
            }
            if (node == root) return count;
            node = node.next_sibling();
        }
        if (IsElement(node) && std::string_view(node.name()) == "tag") ++count;
    }
}

void LoadMQTTBrokers(TConfiguration& config, const TXmlNode& section) {
    for (const TXmlNode child : section.children()) {
        if (!IsElement(child)) continue;
        try {
            auto broker = std::make_unique<TMQTTBroker>();
            broker->LoadSettings(child);
            config.GetMQTTBrokers().AddBroker(std::move(broker));
        } catch (const std::exception& e) {
            SaveAppLog(std::string(ConfigFilesTexts::BrokerReadError) + ": " + e.what());
        }
    }
}

void LoadOPCUA(TConfiguration& config, const TXmlNode& section) {
    TObjList<TOPCUAServer>& servers = config.GetOPCUAServers();
    servers.Clear();
    config.SetOPCUAIdentsSaved(GetAttributeBool(section, ConfigKeys::Idents, false));
    for (const TXmlNode child : section.children()) {
        if (!IsElement(child)) continue;
        try {
            auto server = std::make_unique<TOPCUAServer>();
            server->LoadSettings(child);
            servers.Add(server.release());
        } catch (const std::exception& e) {
            SaveAppLog(std::string(ConfigFilesTexts::OPCUAReadError) + ": " + e.what());
        }
    }
    if (servers.GetCount() == 0) servers.Add(std::make_unique<TOPCUAServer>().release());
}

void LoadOPCClients(TConfiguration& config, const TXmlNode& section, std::uint8_t kind,
                    const char* sectionName, const char* errorText) {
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

// A device's element as it is read: made in file order, loaded (perhaps on a helper thread), then
// taken into the configuration in file order again.
struct TDeviceRead {
    TXmlNode Element;
    std::string Type, Name;
    TFactoryDevice Made;
    bool WasMade = false;
    std::exception_ptr Failure;
    THeldAppLog Log;
};

void LoadDeviceSettings(TDeviceRead& read) {
    if (!read.Made || read.Failure) return;
    THoldAppLog hold(read.Log);
    try {
        read.WasMade = true;
        TDevice* device = read.Made.Get();
        // Taken now: a failed load frees the device before its name could be read again.
        read.Name = GetAttributeValue(read.Element, "name", device->GetName());
        device->LoadSettings(read.Element);
    } catch (...) {
        read.Failure = std::current_exception();
    }
}

// Runs work(0) .. work(count - 1), each once: for many items on several threads at once (this one
// among them), otherwise here in turn.
void ShareOut(std::size_t count, const std::function<void(std::size_t)>& work) {
    const std::size_t threads = std::min<std::size_t>(
        {count / ItemsPerConfigThread, MaxConfigThreads, std::max(1u, platform::OnlineProcessorCount())});
    if (threads <= 1) {
        for (std::size_t i = 0; i < count; ++i) work(i);
        return;
    }
    std::atomic<std::size_t> next{0};
    const auto take = [&work, &next, count] {
        for (std::size_t i = next++; i < count; i = next++) work(i);
    };
    std::vector<std::thread> helpers;
    try {
        for (std::size_t i = 1; i < threads; ++i)
            helpers.push_back(platform::StartThread(ConfigThreadName, take));
    } catch (const std::system_error&) {
        // No more threads to be had: those started and this one share the items.
    }
    // The helpers share this frame: they are waited for whatever this thread's part ends with.
    std::exception_ptr failure;
    try {
        take();
    } catch (...) {
        failure = std::current_exception();
    }
    for (std::thread& helper : helpers) helper.join();
    if (failure) std::rethrow_exception(failure);
}

// Each device reads only its own element and objects, so a large file's devices are loaded by
// several threads at once; what they log is held and written in file order, as one thread would.
void LoadDevicesSettings(std::vector<TDeviceRead>& reads) {
    std::vector<TDeviceRead*> owned;
    for (TDeviceRead& read : reads) {
        if (read.Made.Owned)
            owned.push_back(&read);
        else
            LoadDeviceSettings(read);  // the configuration's own device, which it already holds
    }
    ShareOut(owned.size(), [&owned](std::size_t i) {
        // A stop asked for meanwhile fails the load as a whole: the rest are not read.
        if (!GetStopRequested()) LoadDeviceSettings(*owned[i]);
    });
}

void LoadDevices(TConfiguration& config, const TXmlNode& section) {
    std::vector<TDeviceRead> reads;
    for (const TXmlNode child : section.children()) {
        if (!IsElement(child)) continue;
        // A stop asked for during a long load ends it here, and the load fails as a whole.
        CheckStopRequested();
        TDeviceRead& read = reads.emplace_back();
        read.Element = child;
        read.Type = GetAttributeValue(child, "type", "");
        THoldAppLog hold(read.Log);
        try {
            read.Made = config.CreateDevice(read.Type);
        } catch (...) {
            read.Failure = std::current_exception();
        }
    }
    LoadDevicesSettings(reads);
    CheckStopRequested();
    for (TDeviceRead& read : reads) {
        read.Log.Write();
        try {
            if (read.Failure) std::rethrow_exception(read.Failure);
            if (!read.Made) {
                SaveAppLog(ConfigFilesTexts::UnknownDeviceType + read.Type);
                // A device this build cannot run is still the user's: it goes back into the file.
                config.GetKeptElements().Keep(ConfigKeys::Devices, read.Element,
                                              config.GetDevices().GetCount());
                continue;
            }
            if (read.Made.Owned) {
                TGroup* group =
                    config.GetGroupsList().FindGroup(GetAttributeValue(read.Element, "owner", ""));
                read.Made.Get()->SetOwner(dynamic_cast<TDeviceGroup*>(group));
                config.GetDevices().Add(std::move(read.Made.Owned));
            }
        } catch (const std::exception& e) {
            std::string text = ConfigFilesTexts::DeviceReadError;
            if (read.WasMade) text += " " + NameForLog(read.Name) + " (" + read.Type + ")";
            SaveAppLog(text + ": " + e.what());
            // The element is still the user's and goes back into the file as read. The hidden system
            // device keeps what it read and saves itself.
            if (read.Made.Owned)
                config.GetKeptElements().Keep(ConfigKeys::Devices, read.Element,
                                              config.GetDevices().GetCount());
        }
    }
}

// Each name after its first use is logged; the objects load all the same.
template <typename TList, typename TKey>
void LogDuplicateNames(const TList& list, const char* text, TKey key) {
    std::unordered_set<std::string> seen;
    for (const auto* item : list)
        if (!seen.insert(key(item->GetName())).second) SaveAppLog(fmt::sprintf(text, item->GetName()));
}

// The sections in the order they are written; other children of "root" are kept, each placed
// before the section that followed it in the file.
constexpr std::array<const char*, 7> Sections = {
    ConfigKeys::Channels,     ConfigKeys::MQTTBrokers, ConfigKeys::OPCUA,  ConfigKeys::OPCDAServers,
    ConfigKeys::OPCUAServers, ConfigKeys::Groups,      ConfigKeys::Devices};

void KeepUnknownSections(TConfiguration& config, const TXmlNode& root) {
    std::vector<std::pair<TXmlNode, std::size_t>> unknown;
    // Only the first element of a section is read; a repeated one is kept like an unknown one.
    std::array<bool, Sections.size()> seen{};
    for (const TXmlNode child : root.children()) {
        if (!IsElement(child)) continue;
        const auto it = std::find_if(Sections.begin(), Sections.end(), [&](const char* name) {
            return std::string_view(child.name()) == name;
        });
        const auto index = static_cast<std::size_t>(it - Sections.begin());
        if (it != Sections.end() && !seen[index]) {
            seen[index] = true;
            continue;
        }
        unknown.emplace_back(child, Sections.size());
    }
    if (unknown.empty()) return;
    // The position of each is the section read next after it in the file.
    std::size_t next = Sections.size();
    std::size_t pending = unknown.size();
    for (TXmlNode child = root.last_child(); child && pending > 0; child = child.previous_sibling()) {
        if (!IsElement(child)) continue;
        if (unknown[pending - 1].first == child) {
            unknown[--pending].second = next;
            continue;
        }
        const auto it = std::find_if(Sections.begin(), Sections.end(), [&](const char* name) {
            return std::string_view(child.name()) == name;
        });
        if (it != Sections.end()) next = static_cast<std::size_t>(it - Sections.begin());
    }
    for (const auto& [element, position] : unknown)
        config.GetKeptElements().Keep(ConfigKeys::Root, element, position);
}

void LoadConfiguration(TConfiguration& config, const TXmlDocument& document) {
    const TXmlNode root = document.child(ConfigKeys::Root);
    if (!root) throw Exception(ConfigFilesTexts::NoRoot);
    config.FMaxValue = CountTagsCheckingDepth(root);
    config.FStatusWindowText = ConfigFilesTexts::Reading;
    UpdateProgressWindow(config.FStatusWindowText, config.FMaxValue);

    std::string hash = GetAttributeValue(root, ConfigKeys::PasswordHash, "");
    if (hash.empty()) hash = MakePasswordHash(GetAttributeValue(root, ConfigKeys::ClearPassword, ""));
    config.SetPasswordHash(hash);
    config.SetConfigProtected(GetAttributeBool(root, ConfigKeys::Blocked, false));
    config.SetCrypted(!hash.empty());
    config.SetLocked(!hash.empty());

    KeepUnknownSections(config, root);
    config.GetChannels().LoadSettings(root.child(ConfigKeys::Channels), &config.GetKeptElements());
    LogDuplicateNames(config.GetChannels(), ConfigFilesTexts::DuplicateChannel,
                      [](const std::string& name) { return Utf8LowerCase(name); });
    LoadMQTTBrokers(config, root.child(ConfigKeys::MQTTBrokers));
    LoadOPCUA(config, root.child(ConfigKeys::OPCUA));
    LoadOPCClients(config, root.child(ConfigKeys::OPCDAServers), TOPCServerClient::OPCDA,
                   ConfigKeys::OPCDAServers, ConfigFilesTexts::OPCDAClientReadError);
    LoadOPCClients(config, root.child(ConfigKeys::OPCUAServers), TOPCServerClient::OPCUA,
                   ConfigKeys::OPCUAServers, ConfigFilesTexts::OPCUAClientReadError);
    config.GetGroupsList().LoadSettings(root.child(ConfigKeys::Groups), true);
    config.InitSystemInfoDevice();
    LoadDevices(config, root.child(ConfigKeys::Devices));
    LogDuplicateNames(config.GetDevices(), ConfigFilesTexts::DuplicateDevice,
                      [](const std::string& name) { return name; });
    config.GetDevices().UpdateTagsNames(true);
    config.AssignMQTT(true);
}

void ReadDocument(TConfiguration& config, const TXmlDocument& document) {
    LoadConfiguration(config, document);
    SaveAppLog(ConfigFilesTexts::Loaded);
    config.SetLoaded(true);
    if (const auto& onLoaded = config.GetOnLoaded()) {
        try {
            onLoaded();
        } catch (const std::exception& e) {
            SaveAppLog(e.what());
        }
    }
}

// ---- the file's bytes and the reasons it is refused ----

std::uint64_t MaxConfigBytes() {
    std::int64_t megabytes = AppSettings().MaxConfigSize.load();
    if (megabytes < 1) megabytes = TAppSettings::DefaultMaxConfigSize;
    return static_cast<std::uint64_t>(
               std::min<std::int64_t>(megabytes, std::numeric_limits<std::int64_t>::max() >> 20))
           << 20;
}

// The first letter in small, Latin or Cyrillic, whatever the process locale.
void LowerFirstLetter(std::string& text) {
    if (text.empty()) return;
    text[0] = LowerAscii(text[0]);
    if (text.size() < 2 || static_cast<unsigned char>(text[0]) != 0xD0) return;
    const auto second = static_cast<unsigned char>(text[1]);
    if (second >= 0x90 && second <= 0x9F) {  // А..П
        text[1] = static_cast<char>(second + 0x20);
    } else if (second >= 0xA0 && second <= 0xAF) {  // Р..Я
        text[0] = static_cast<char>(0xD1);
        text[1] = static_cast<char>(second - 0x20);
    } else if (second == 0x81) {  // Ё
        text[0] = static_cast<char>(0xD1);
        text[1] = static_cast<char>(0x91);
    }
}

// The system's own words for an error, in the form "permission denied", in the user's language
// where the C library has it (strerror follows LC_MESSAGES, which the windows' application object
// takes from the environment).
std::string SystemText(int code) {
    std::string text =
        strerrordesc_np(code) ? std::strerror(code) : fmt::format(ConfigFilesTexts::UnknownErrno, code);
    LowerFirstLetter(text);
    return text;
}

std::string ReadFailureText(const TFileReadError& error) {
    switch (error.Kind) {
        case TFileReadError::None:
            return {};
        case TFileReadError::Directory:
            return ConfigFilesTexts::IsFolder;
        case TFileReadError::Fifo:
            return ConfigFilesTexts::IsFifo;
        case TFileReadError::Device:
            return ConfigFilesTexts::IsDevice;
        case TFileReadError::Socket:
            return ConfigFilesTexts::IsSocket;
        case TFileReadError::OtherKind:
            return ConfigFilesTexts::NotRegularFile;
        case TFileReadError::TooLarge:
            return fmt::sprintf(ConfigFilesTexts::TooLarge, std::to_string(error.Size),
                                static_cast<long long>(MaxConfigBytes() >> 20));
        case TFileReadError::System:
            break;
    }
    const char* reason = ConfigFilesTexts::CannotRead;
    switch (error.Code) {
        case EACCES:
        case EPERM:
            reason = ConfigFilesTexts::NoAccess;
            break;
        case ELOOP:
            reason = ConfigFilesTexts::SymlinkLoop;
            break;
        case ENOENT:
            reason = ConfigFilesTexts::NoSuchFile;
            break;
        case ENOTDIR:
            reason = ConfigFilesTexts::PathNotFolder;
            break;
        case ENAMETOOLONG:
            reason = ConfigFilesTexts::NameTooLong;
            break;
        case EIO:
            reason = ConfigFilesTexts::InputOutputError;
            break;
        default:
            break;
    }
    return fmt::sprintf(ConfigFilesTexts::ReasonAndSystemText, reason, SystemText(error.Code));
}

// The parser's own text, with the line and byte offset where it stopped.
std::string ParseFailureText(const pugi::xml_parse_result& result, std::string_view text) {
    const auto offset = static_cast<std::size_t>(std::max<std::ptrdiff_t>(result.offset, 0));
    const std::string_view before = text.substr(0, std::min(offset, text.size()));
    const auto line = static_cast<long long>(std::count(before.begin(), before.end(), '\n') + 1);
    return fmt::sprintf(ConfigFilesTexts::XmlError, line, static_cast<long long>(offset),
                        result.description());
}

// An enciphered file is binary from its first bytes on (the digest leads); an XML text holds no
// control characters but tabs and line ends.
bool LooksLikeText(std::string_view data) {
    for (const unsigned char c : data.substr(0, 4096))
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
    return true;
}

// The deciphered text up to its first zero byte as UTF-8 (files of earlier versions are in the
// project code page).
std::string PlainText(const std::vector<std::uint8_t>& plain) {
    const auto end = std::find(plain.begin(), plain.end(), std::uint8_t{0});
    std::string text(plain.begin(), end);
    return IsValidUtf8(text) ? text : AnsiToUtf8(text);
}

void LoadPlainOrEncrypted(TConfiguration& config) {
    config.SetErrorMessage("");
    config.SetLoaded(false);
    const std::string path = config.GetConfigPath();
    try {
        // Read once: both attempts work on these bytes, and nothing but a regular file of a bounded
        // size is read at all.
        std::string data;
        if (const TFileReadError error = ReadRegularFile(path, MaxConfigBytes(), data))
            throw Exception(ReadFailureText(error));
        if (data.empty()) throw Exception(ConfigFilesTexts::EmptyFile);
        // A big file takes a while to read and as long again to parse: a stop asked for meanwhile
        // ends the load here.
        CheckStopRequested();
        std::string plainFailure;
        pugi::xml_parse_result plainParse;
        {
            // Parsed where it was read, not copied again (a large file's copy costs as much as a
            // third of the parse); the document's texts point into data, which outlives it.
            TXmlDocument document;
            plainParse = document.load_buffer_inplace(data.data(), data.size(), pugi::parse_default,
                                                      pugi::encoding_auto);
            if (plainParse) {
                try {
                    ReadDocument(config, document);
                    return;
                } catch (const std::exception& e) {
                    if (GetStopRequested()) throw;
                    plainFailure = e.what();
                }
            }
        }
        // The parse wrote into the bytes: the failure's line and the decipher attempt need them as
        // they are in the file, so only a file that is not plain XML pays for a second read.
        data.clear();
        if (const TFileReadError error = ReadRegularFile(path, MaxConfigBytes(), data))
            throw Exception(ReadFailureText(error));
        if (!plainParse) plainFailure = ParseFailureText(plainParse, data);
        SaveAppLog(ConfigFilesTexts::MaybeEncrypted);
        SaveAppLog(fmt::sprintf(ConfigFilesTexts::Decrypting, path));
        // Whatever the plain attempt read half-way must not mix with the deciphered file.
        config.Clear();
        config.SetConfigPath(path);
        const std::optional<std::vector<std::uint8_t>> plain =
            TCrypter(GetConfigCipherKey())
                .Decrypt(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
        // A text that fails the digest was an XML file all along: its own failure is the reason.
        if (!plain)
            throw Exception(LooksLikeText(data) ? plainFailure : std::string(ConfigFilesTexts::NotDecrypted));
        data.clear();
        const auto deciphered = [&plain] {
            std::string text = PlainText(*plain);
            if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
            return text;
        };
        std::string text = deciphered();
        TXmlDocument document;
        const pugi::xml_parse_result parsed =
            document.load_buffer_inplace(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
        // The line of a failure is counted in the text as deciphered, not as the parse left it.
        if (!parsed) throw Exception(ParseFailureText(parsed, deciphered()));
        ReadDocument(config, document);
    } catch (const std::exception& e) {
        const std::string text = fmt::sprintf(ConfigFilesTexts::OpenFailed, e.what());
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

void WriteDevices(TConfiguration& config, INode& root) {
    const TKeptElements& kept = config.GetKeptElements();
    const TDevicesList& devices = config.GetDevices();
    if (devices.GetCount() == 0 && kept.Get(ConfigKeys::Devices).empty()) return;
    INodePtr section = root.AppendArray(ConfigKeys::Devices);
    if (!section) return;
    // Each device writes only from its own objects: where the form can join parts written apart,
    // the devices are written by several threads at once, then joined, and their lines and failures
    // given, in the list's order.
    struct TDevicePart {
        INodePtr Node;
        std::exception_ptr Failure;
        THeldAppLog Log;
    };
    const std::size_t count = devices.GetCount();
    std::vector<TDevicePart> parts;
    if (section->MakePart("device")) {
        parts.resize(count);
        ShareOut(parts.size(), [&](std::size_t i) {
            TDevice* device = devices.GetDevice(i);
            if (device->GetDisableSaveSettings()) return;
            TDevicePart& part = parts[i];
            THoldAppLog hold(part.Log);
            try {
                part.Node = section->MakePart("device");
                device->SaveSettings(*part.Node);
            } catch (...) {
                part.Failure = std::current_exception();
            }
        });
    }
    for (std::size_t i = 0; i < count; ++i) {
        kept.SaveAt(ConfigKeys::Devices, i, false, *section);
        TDevice* device = devices.GetDevice(i);
        if (device->GetDisableSaveSettings()) continue;
        if (!parts.empty()) {
            parts[i].Log.Write();
            if (parts[i].Failure) std::rethrow_exception(parts[i].Failure);
            if (parts[i].Node && section->AppendPart(parts[i].Node)) continue;
        }
        // Not written apart: written here (a device is never left out of the file).
        if (INodePtr node = section->AppendNode("device")) device->SaveSettings(*node);
    }
    kept.SaveAt(ConfigKeys::Devices, count, true, *section);
}

void WriteConfiguration(TConfiguration& config, INode& root) {
    const TKeptElements& kept = config.GetKeptElements();
    // Unknown children of "root" go back where they stood: before the section that followed them.
    const auto keptBefore = [&](std::size_t section) {
        kept.SaveAt(ConfigKeys::Root, section, false, root, false);
    };
    keptBefore(0);
    if (INodePtr channels = root.AppendArray(ConfigKeys::Channels))
        config.GetChannels().SaveSettings(*channels, &kept);
    keptBefore(1);
    if (INodePtr brokers = root.AppendArray(ConfigKeys::MQTTBrokers)) {
        TMQTTBrokersList& list = config.GetMQTTBrokers();
        for (std::size_t i = 0; i < list.GetCount(); ++i)
            if (INodePtr node = brokers->AppendNode("broker"))
                list.GetItem(static_cast<long>(i))->SaveSettings(*node);
    }
    keptBefore(2);
    if (INodePtr opcua = root.AppendArray(ConfigKeys::OPCUA)) {
        opcua->AppendBool(ConfigKeys::Idents, config.GetOPCUAIdentsSaved());
        TObjList<TOPCUAServer>& list = config.GetOPCUAServers();
        for (std::size_t i = 0; i < list.GetCount(); ++i)
            if (INodePtr node = opcua->AppendNode("server"))
                list.GetItem(static_cast<long>(i))->SaveSettings(*node);
    }
    keptBefore(3);
    SaveOPCClients(config, config.GetOPCServers(), root, TOPCServerClient::OPCDA, ConfigKeys::OPCDAServers);
    keptBefore(4);
    SaveOPCClients(config, config.GetOPCServers(), root, TOPCServerClient::OPCUA, ConfigKeys::OPCUAServers);
    keptBefore(5);
    if (INodePtr groups = root.AppendArray(ConfigKeys::Groups)) config.GetGroupsList().SaveSettings(*groups);
    keptBefore(6);
    WriteDevices(config, root);
    kept.SaveAt(ConfigKeys::Root, Sections.size(), true, root, false);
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
constexpr unsigned PlainFileMode = 0660;

void RunSaver(TConfiguration& config, TConfigSaveType type, const std::string& path) {
    try {
        IConfigPtr document = type == cstJson ? CreateJsonConfig() : CreateXmlConfig();
        INodePtr root = document->GetRootNode();
        WriteConfiguration(config, *root);
        // Every write below goes through a synced temporary file renamed over the old one.
        if (config.GetCrypted() || config.HasPassword()) {
            root->AppendString(ConfigKeys::PasswordHash, config.GetPassword());
            root->AppendBool(ConfigKeys::Blocked, config.GetConfigProtected());
            const std::string text = document->GetAsText();
            const std::vector<std::uint8_t> data =
                TCrypter(GetConfigCipherKey())
                    .Encrypt(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
            WriteFileAtomic(path, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()),
                            SecretFileMode);
        } else {
            document->Save(path, HoldsSecrets(config) ? SecretFileMode : PlainFileMode);
        }
    } catch (const std::exception& e) {
        const std::string text = fmt::sprintf(ConfigFilesTexts::SaveFailed, e.what());
        SaveAppLog(text);
        config.SetErrorMessage(text);
    }
}

}  // namespace

TOPCServerClientCreator SetOPCServerClientCreator(std::uint8_t kind, TOPCServerClientCreator creator) {
    if (kind > TOPCServerClient::OPCUA)
        throw Exception::Fmt(ConfigFilesTexts::NoRemoteServerKind, static_cast<int>(kind));
    TOPCServerClientCreator previous = std::move(OPCClientCreators()[kind]);
    OPCClientCreators()[kind] = std::move(creator);
    return previous;
}

bool HasOPCServerClientCreator(std::uint8_t kind) {
    return kind <= TOPCServerClient::OPCUA && static_cast<bool>(OPCClientCreators()[kind]);
}

std::string MakePasswordHash(std::string_view password) {
    if (password.empty()) return {};
    std::vector<std::uint8_t> salt(SaltSize);
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1)
        throw Exception(ConfigFilesTexts::NoSaltBytes);
    const std::vector<std::uint8_t> digest = Pbkdf2(password, salt, HashIterations, DigestSize);
    return fmt::format("{}${}${}${}", HashScheme, HashIterations, GetStringFromHex(salt, false),
                       GetStringFromHex(digest, false));
}

bool CheckPasswordHash(std::string_view password, std::string_view stored) {
    const std::vector<std::string_view> parts = Split(stored, '$');
    if (parts.size() != 4 || parts[0] != HashScheme) return false;
    long iterations = 0;
    const auto [end, ec] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), iterations);
    if (ec != std::errc() || end != parts[1].data() + parts[1].size() || iterations < 1 ||
        iterations > MaxIterations)
        return false;
    const std::vector<std::uint8_t> salt = GetHexFromString(parts[2]);
    const std::vector<std::uint8_t> expected = GetHexFromString(parts[3]);
    // A shorter digest would match a prefix of the real one.
    if (salt.empty() || expected.size() != DigestSize) return false;
    try {
        const std::vector<std::uint8_t> digest =
            Pbkdf2(password, salt, static_cast<int>(iterations), expected.size());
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

void TConfiguration::SetPassword(const std::string& value) {
    FPassword = MakePasswordHash(value);
}

bool TConfiguration::CheckPassword(const std::string& value) const {
    return CheckPasswordHash(value, FPassword);
}

void TConfiguration::UpdateProgress() {
    const TProgressHooks& hooks = ProgressHooks();
    IDispatcher* dispatcher = MainDispatcher();
    if (!hooks.ProgressNextStep || !dispatcher) return;
    if (dispatcher->IsMainThread()) {
        OnMainThread(hooks.ProgressNextStep);
        return;
    }
    gPendingSteps.fetch_add(1);
    // The time sent is read first: another thread may store a later one meanwhile.
    const std::uint64_t sent = gStepsSentAt.load(), now = NowAsInt64();
    if (now < sent + ProgressStepsPeriod) return;
    // One of the threads taking a step now sends them all.
    std::uint64_t expected = sent;
    if (gStepsSentAt.compare_exchange_strong(expected, now)) SendProgressSteps();
}

bool TConfiguration::LoadConfig(const std::string& path) {
    TFilesGuard guard;
    if (!guard.Owned()) return false;
    Clear();
    if (path.empty()) return true;
    SaveAppLog(fmt::sprintf(ConfigFilesTexts::LoadFromFile, path));
    // A save killed before its rename left its temporary beside the file; no later save of another
    // file would ever remove it.
    if (const std::vector<std::string> stale = RemoveStaleTemporaries(path); !stale.empty()) {
        std::string names;
        for (const std::string& name : stale) names += (names.empty() ? "" : ", ") + name;
        SaveAppLog(fmt::sprintf(ConfigFilesTexts::StaleTemporariesRemoved, names));
    }
    // Only a missing file is said so here; every other reason comes from the loader's reading.
    if (const TFileReadError probe = CheckRegularFile(path, std::numeric_limits<std::uint64_t>::max());
        probe.Kind == TFileReadError::System && probe.Code == ENOENT) {
        const std::string text = fmt::sprintf(ConfigFilesTexts::FileNotExists, path);
        SaveAppLog(text);
        ShowUserMessage(text);
        return false;
    }
    SetProcessingConfiguration(true);
    FConfigPath = path;
    ShowProgress(ConfigFilesTexts::ReadingInit, 0);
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
    SaveAppLog(fmt::sprintf(ConfigFilesTexts::SaveToFile, path));
    SetProcessingConfiguration(true);
    FErrorMessage.clear();
    const TConfigSaveType type = GetSaveType(path);
    ShowProgress(ConfigFilesTexts::Saving, static_cast<std::int32_t>(FDevices.GetAllTagsCount()));
    RunAndWait([this, type, path] { RunSaver(*this, type, path); });
    CloseProgress();
    SetProcessingConfiguration(false);
    if (!FErrorMessage.empty()) {
        // The configuration's file stays the one it was: the next save goes there, not here.
        ShowUserMessage(FErrorMessage);
        return false;
    }
    // Only the ".cfx" form is the configuration's file; any other save is an export.
    if (type == cstXml) FConfigPath = path;
    return true;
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
    RunCSVWorker(*this, device, ConfigFilesTexts::ExportCSV, [device, &path] { device->ExportTo(path); });
}

void TConfiguration::ImportFromCSV(TImportCSVDevice* device, const std::string& path) {
    if (!device) return;
    RunCSVWorker(*this, device, ConfigFilesTexts::ImportCSV, [device, &path] { device->ImportFrom(path); });
}

}  // namespace orvik
