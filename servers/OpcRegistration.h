#pragma once
// The OPC server's identity and class factory: the class object that makes one server object per
// client, and the keys (class, ProgID, AppID, the OPC component categories and the DA 1.0 vendor
// key) through which clients and browsers find the server. The keys are written and removed when
// the program runs with one of the registration switches.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "com/ComInterfaces.h"
#include "com/ComTypes.h"
#include "com/OpcCommon.h"
#include "platform/KeyStore.h"
#include "servers/OpcItemServer.h"

namespace orvik {

namespace OpcRegistrationTexts {
inline constexpr const char* DA30 = "OPC Data Access Servers Version 3.0";
inline constexpr const char* DA20 = "OPC Data Access Servers Version 2.0";
inline constexpr const char* DA10 = "OPC Data Access Servers Version 1.0";
inline constexpr const char* HDA10 = "OPC HDA Servers";
// The COM server's name: the delivered program's base name, kept although the Linux file is
// lower-case, so clients find "Orvik.OrvikServer.1".
inline constexpr const char* ServerName = "Orvik";
inline constexpr const char* AppIDKey = "AppID\\";
inline constexpr const char* AppIdValue = "AppId";
inline constexpr const char* VersionIndependentProgIDKey = "\\VersionIndependentProgID";
inline constexpr const char* OpcKey = "\\OPC";
inline constexpr const char* VendorKey = "\\Vendor";
inline constexpr const char* ProgIDFormat = "%s.%s";
// The switches (after "/" or "-", any case).
inline constexpr const char* RegServer = "REGSERVER";
inline constexpr const char* UnregServer = "UNREGSERVER";
inline constexpr const char* RegServerPerUser = "REGSERVERPERUSER";
inline constexpr const char* UnregServerPerUser = "UNREGSERVERPERUSER";
inline constexpr const char* NotRegistered =
    "Orvik не зарегистрирован как OPC DA сервер или настройки некорректны.";
}  // namespace OpcRegistrationTexts

// The DA 1.0 stream formats. There is no clipboard to number them: their names are the constants.
inline constexpr const char* OpcStmFormatData = "OPCSTMFORMATDATA";
inline constexpr const char* OpcStmFormatDataTime = "OPCSTMFORMATDATATIME";
inline constexpr const char* OpcStmFormatWriteComplete = "OPCSTMFORMATWRITECOMPLETE";

// The class factory with the server's identity.
class TOpcServerFactory {
public:
    TOpcServerFactory(const CLSID& classID, std::string className, std::string versionIndependentProgID,
                      std::string description, std::string vendorName);

    const CLSID& ClassID() const { return FClassID; }
    // "Orvik.OrvikServer.1" and "Orvik.OrvikServer".
    std::string ProgID() const;
    std::string VersionIndependentProgID() const;
    const std::string& Description() const { return FDescription; }
    const std::string& VendorName() const { return FVendorName; }
    // The class object: a new server object per CreateInstance.
    ComPtr<IClassFactory> ClassObject() const;

    // Writes (register) or removes every key of the server for the program at programPath, into the
    // user's keys when perUser. Raises when the categories cannot be registered (the keys written
    // before stay).
    void UpdateRegistry(bool doRegister, const std::string& programPath, bool perUser = false) const;

private:
    void InstallBrowserKey() const;
    void RemoveBrowserKey() const;
    void InstallDA1BrowserKey(platform::TKeyStore& store) const;
    void RemoveDA1BrowserKey(platform::TKeyStore& store) const;
    void InstallHDABrowserKey() const;
    void RemoveHDABrowserKey() const;

    CLSID FClassID;
    std::string FClassName;
    std::string FVersionIndependentProgID;
    std::string FDescription;
    std::string FVendorName;
};

// Builds the identity from the item server and makes the factory (once; a later call replaces it).
void RegisterOPCServer(const CLSID& classID, int version, const std::string& description,
                       TOpcItemServer& itemServer, const std::string& vendorName);
// The factory made by RegisterOPCServer, or null.
const TOpcServerFactory* OpcServerFactory();
// The vendor text GetStatus reports: the vendor name, a blank and the description.
std::string OpcServerVendorInfo();

// Makes the factory's class object the one of its CLSID for this process (at start); false when
// there is no factory or the class is registered already.
bool RegisterOpcServerClassObject();
void RevokeOpcServerClassObject();

// The desktop start's check: when the server is not registered for programPath, logs so and
// registers it for the machine here and now (there is no elevated copy to run); the outcome is not
// looked at and the start goes on.
void RegisterServerWhenUnregistered(const std::string& programPath);
// The ProgID the class keys give the factory's CLSID; empty when they give none or cannot be read.
std::string RegisteredServerProgID();
// Hands the check above and the ProgID to the start.
void RegisterOpcServerRunnerHooks();

// The program's end: the class object is revoked, so no client comes any more, then the callback
// threads of the clients that went are given up to limit to end. False when some still run.
bool EndOpcServer(std::chrono::milliseconds limit);

// The registration switches: none given → nullopt; else the keys are written or removed and the
// program's exit status comes back (0 on success, 1 with the error on stderr).
std::optional<int> HandleOpcRegistrationSwitches(const std::string& programPath,
                                                 const std::vector<std::string>& arguments);

}  // namespace orvik
