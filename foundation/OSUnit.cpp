/*
 * Answers where the program keeps its data and what machine it runs on, from environment
 * variables, /proc, /etc and the platform layer. Folder getters build on each other from
 * GetAppDataPath down and create what they return; most keep the result in one process-wide cache
 * behind a reader-writer lock. A changed environment variable therefore shows in the cached values
 * only after ResetPathCache.
 */
#include "foundation/OSUnit.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <fmt/format.h>

#include "platform/Files.h"
#include "platform/HostInfo.h"

namespace orvik {

namespace {
constexpr const char* BuildStringText = "{}, сборка: {}.{}.{}, {}";
constexpr const char* LinuxInfoErrorText = "Ошибка при получении информации о Linux: ";

// An empty optional means "not asked for yet", so an empty string can be a cached answer too.
struct TCache {
    std::shared_mutex Lock;
    std::optional<std::string> Data, Logs, Exceptions, Trusted, Untrusted, CompName, UserName;
};
// A static inside the function is built on first use, even by several threads at once, so the
// cache also works for callers that run during static initialization.
TCache& Cache() {
    static TCache cache;
    return cache;
}

// Reader-writer cache: two threads that both miss compute the same value; the later store wins.
template <typename F>
std::string Cached(std::optional<std::string> TCache::*field, F&& compute) {
    TCache& c = Cache();
    {
        std::shared_lock g(c.Lock);
        if ((c.*field).has_value()) return *(c.*field);
    }
    // Computed with no lock held: the logs path, for one, calls GetAppDataPath, which takes this
    // same lock, and a shared_mutex must not be taken twice by one thread.
    std::string value = compute();
    std::unique_lock g(c.Lock);
    c.*field = value;
    return value;
}

std::string Sub(const std::string& base, const std::string& name) {
    std::string path = base + "/" + name;
    ForceDirectories(path);
    return path;
}
}  // namespace

void ForceDirectories(const std::string& path, unsigned mode) {
    if (path.empty()) return;
    std::string current;
    size_t pos = 0;
    while (pos != std::string::npos) {
        // Starting at pos + 1 skips the leading slash. "/a/b" gives "/a", then, with no slash
        // left, the whole path, which ends the loop.
        pos = path.find('/', pos + 1);
        current = path.substr(0, pos);
        if (current.empty()) continue;
        std::error_code ec;
        // A level that exists is left as it is; the mode applies just to levels made here.
        if (std::filesystem::exists(current, ec)) continue;
        platform::MakeDirectory(current, mode);
    }
}

std::string AppDataPathFor(const char* allUsersProfile) {
    std::string base = allUsersProfile ? allUsersProfile : "/var/lib";
    // Works on the copy, so "C:\ProgramData" becomes "C:/ProgramData" and the later split at "/"
    // finds each level.
    for (char& c : base)
        if (c == '\\') c = '/';
    return base + "/Orvik";
}

std::string GetAppDataPath() {
    return Cached(&TCache::Data, [] {
        std::string path = AppDataPathFor(std::getenv("ALLUSERSPROFILE"));
        ForceDirectories(path);
        return path;
    });
}

std::string GetAppLogsPath() {
    return Cached(&TCache::Logs, [] { return Sub(GetAppDataPath(), "logs"); });
}
std::string GetAppExceptionsPath() {
    return Cached(&TCache::Exceptions, [] { return Sub(GetAppDataPath(), "exceptions"); });
}
std::string GetCertificatesRoot() {
    // Not cached: each call walks the levels again and recreates a folder that was removed
    // meanwhile.
    return Sub(GetAppDataPath(), "PKI");
}
std::string GetOPCUACertificatesRoot() {
    return Sub(GetCertificatesRoot(), "opcua");
}
std::string getCertificatesDir(const std::string& name) {
    return Sub(Sub(GetOPCUACertificatesRoot(), name), "certs");
}
std::string GetOPCUACertificatesTrustedPath() {
    return Cached(&TCache::Trusted, [] { return getCertificatesDir("trusted"); });
}
std::string GetOPCUACertificatesUntrustedPath() {
    return Cached(&TCache::Untrusted, [] { return getCertificatesDir("untrusted"); });
}
std::string GetSettingsFilePath() {
    return GetAppDataPath() + "/settings.xml";
}
std::string GetViewSettingsFilePath() {
    return GetAppDataPath() + "/view.xml";
}

// Clears all slots under one exclusive lock, so no reader finds some old and some new. A field
// added to TCache has to be reset here as well.
void ResetPathCache() {
    TCache& c = Cache();
    std::unique_lock g(c.Lock);
    c.Data.reset();
    c.Logs.reset();
    c.Exceptions.reset();
    c.Trusted.reset();
    c.Untrusted.reset();
    c.CompName.reset();
    c.UserName.reset();
}

bool GetIsWine() {
    return false;
}
bool GetIsWow64() {
    return false;
}
bool GetIsOsValid() {
    return true;
}
bool GetIsWorkStation() {
    return true;
}

std::string GetOSVersionName() {
    std::string text;
    platform::ReadWholeFile("/etc/os-release", text);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // A last line without a line break still counts.
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.rfind("PRETTY_NAME=", 0) == 0) {
            std::string v = line.substr(12);
            // 12 is the length of "PRETTY_NAME=". The size test keeps a lone quote from being cut;
            // a value that opens with a quote loses its first and last characters.
            if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'')) v = v.substr(1, v.size() - 2);
            return v;
        }
    }
    // Reached when the file has no such line or could not be read.
    platform::TKernelInfo kernel;
    return platform::GetKernelInfo(kernel) ? kernel.SysName : std::string("Linux");
}

std::string GetBuildString() {
    platform::TKernelInfo kernel;
    int major = 0, minor = 0, patch = 0;
    std::string version;
    if (platform::GetKernelInfo(kernel)) {
        // sscanf stops at the first mismatch and leaves the rest at 0: "6.8.0-45-generic" gives 6,
        // 8, 0 and "6.8-rc1" also ends with patch 0.
        std::sscanf(kernel.Release.c_str(), "%d.%d.%d", &major, &minor, &patch);
        version = kernel.Version;
    }
    return fmt::format(BuildStringText, GetOSVersionName(), major, minor, patch, version);
}

std::string GetCompName() {
    TCache& c = Cache();
    {
        std::shared_lock g(c.Lock);
        if (c.CompName) return *c.CompName;
    }
    std::string name = platform::GetHostName();
    // An empty name is not stored, so a later call asks the system again. That is why this getter
    // does not use Cached, which would keep it.
    if (name.empty()) return {};  // not cached
    std::unique_lock g(c.Lock);
    c.CompName = std::move(name);
    return *c.CompName;
}

// The account the process runs as: Linux sets no USERNAME variable (the login's name there), and USER
// may name another account than a service's; USER only for an account without a name.
std::string GetCurrentUserName() {
    return Cached(&TCache::UserName, [] {
        std::string name = platform::GetEffectiveUserName();
        if (!name.empty()) return name;
        const char* env = std::getenv("USER");
        return std::string(env ? env : "");
    });
}

std::string LinuxOSVersion() {
    int error = 0;
    for (const char* path : {"/proc/version_signature", "/proc/version"}) {
        std::string text;
        error = platform::ReadWholeFile(path, text);
        // The error is kept over the loop, so the message below tells why the last file failed.
        if (error != 0) continue;
        return text.substr(0, text.find('\n'));
    }
    return LinuxInfoErrorText + std::string(std::strerror(error));
}

const TVersionInfo& VersionInfo() {
    static const TVersionInfo info;
    return info;
}

std::string GetXdgConfigHome() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // A variable that is set but empty counts as unset.
    if (xdg && *xdg) return xdg;
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "/tmp") + "/.config";
}

std::string GetUserConfigPath() {
    const std::string path = GetXdgConfigHome() + "/orvik";
    // Levels made here are open to the user alone, unlike the group-writable data folders.
    ForceDirectories(path, 0700);
    return path;
}

platform::TKeyStore MachineKeys() {
    return platform::TKeyStore(GetAppDataPath() + "/machine.keys");
}
platform::TKeyStore UserKeys() {
    return platform::TKeyStore(GetUserConfigPath() + "/user.keys");
}

void ReleaseFreeMemory() {
    platform::ReleaseFreeHeap();
}

}  // namespace orvik
