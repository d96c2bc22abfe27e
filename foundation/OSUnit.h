#pragma once
// Facts about the machine and the program: data folders, OS and version texts, user and computer
// names, and the registry stand-in's two stores.
#include <string>

#include "platform/KeyStore.h"

namespace orvik {

// Data folder: ALLUSERSPROFILE (each "\" turned into "/"; "/var/lib" when unset) + "/Orvik". Every
// folder is created, one level at a time, when first asked for; creation failures are not
// reported (the path is returned all the same).
std::string GetAppDataPath();
// The same rule without creating anything, for a value of ALLUSERSPROFILE (null: unset).
std::string AppDataPathFor(const char* allUsersProfile);
std::string GetAppLogsPath();
std::string GetAppExceptionsPath();
std::string GetCertificatesRoot();
std::string GetOPCUACertificatesRoot();
std::string GetOPCUACertificatesTrustedPath();
std::string GetOPCUACertificatesUntrustedPath();
std::string getCertificatesDir(const std::string& name);
std::string GetSettingsFilePath();      // not created
std::string GetViewSettingsFilePath();  // not created
// Forgets the cached paths and names (tests change the environment between cases).
void ResetPathCache();

bool GetIsWine();     // never on Linux
bool GetIsWow64();    // never on Linux
bool GetIsOsValid();  // every Linux the program builds for
bool GetIsWorkStation();
std::string GetOSVersionName();  // PRETTY_NAME of /etc/os-release, else the kernel's name
// "%s, сборка: %d.%d.%d, %s": OS name, kernel major, minor and patch, kernel version text.
std::string GetBuildString();
std::string GetCompName();
std::string GetCurrentUserName();
// First line of /proc/version_signature, else of /proc/version; never raises.
std::string LinuxOSVersion();

// The version block of the program, compiled in: an ELF program file carries no version resource to
// read, so the getters never fail and the start-up always has its version line.
class TVersionInfo {
public:
    std::string GetCompanyName() const { return "Orvik"; }
    std::string GetFileDescription() const { return "Orvik Server"; }
    std::string GetFileVersion() const { return ORVIK_VERSION; }
    std::string GetInternalName() const { return "Orvik"; }
    std::string GetLegalCopyright() const { return ""; }
    std::string GetOriginalFilename() const { return "orvik"; }
    std::string GetProductName() const { return "Orvik сервер"; }
    std::string GetProductVersion() const { return ORVIK_VERSION; }
};
const TVersionInfo& VersionInfo();
// Build time of the program, "dd.MM.yyyy hh:nn:ss".
std::string GetBuildTime();

// The registry stand-in: machine keys in the data folder, the user's under $XDG_CONFIG_HOME/orvik.
platform::TKeyStore MachineKeys();
platform::TKeyStore UserKeys();
std::string GetUserConfigPath();  // $XDG_CONFIG_HOME/orvik (created)
// $XDG_CONFIG_HOME, else $HOME/.config ("/tmp/.config" without a home); not created.
std::string GetXdgConfigHome();

// Creates every missing level of a folder (mode 2770: group members work beside the service).
void ForceDirectories(const std::string& path, unsigned mode = 02770);

// Hands memory the heap holds free back to the system. Called after the large temporary work of a
// configuration load or a run start, so a server that runs for months does not keep its peak.
void ReleaseFreeMemory();

}  // namespace orvik
