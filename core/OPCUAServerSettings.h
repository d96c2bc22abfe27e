#pragma once
// One OPC UA server endpoint as the configuration holds it: accepted logins, offered security
// policies, user accounts, port, certificate folder and the root node name. The server hub reads it
// when polling starts.
// The hub that runs the server (TOPCUaServerThread) lives in servers/OPCUAServer.h.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/ConfigSpace.h"
#include "core/SettingsTable.h"
#include "foundation/LogsClasses.h"
#include "foundation/XmlUnit.h"

namespace orvik {

namespace OPCUAServerTexts {
inline constexpr const char* LogSourceName = "Server";
inline constexpr const char* DefaultRootNodeName = "Configuration";
}  // namespace OPCUAServerTexts

// The account a new server entry is given: the settings "opcualogin" and "opcuapassword" of
// settings.xml (the password enciphered there), so that an installation can change or drop it (an
// empty login gives a new entry no account at all). Set at the settings load, before any thread.
struct TOPCUADefaultAccount {
    std::string Login = "testuser";
    std::string Password = "plumbergoose";
};
TOPCUADefaultAccount& OPCUADefaultAccount();

class TOPCUAServer {
public:
    struct TAccount {
        std::string Login;
        std::string Password;  // plain in memory, enciphered in the file; never logged
    };
    static constexpr std::uint16_t DefaultPort = 4840;

    TOPCUAServer();
    ~TOPCUAServer();
    TOPCUAServer(const TOPCUAServer&) = delete;
    TOPCUAServer& operator=(const TOPCUAServer&) = delete;

    // Everything but the log source.
    void Assign(const TOPCUAServer& source);
    void AddAccount(const std::string& login, const std::string& password);

    // Login kinds: 1 anonymous, 2 user name and password, 4 certificate.
    std::uint32_t GetAuthMask() const;
    // Policies: 1 None, 2 Basic128Rsa15, 4 Basic256, 8 Basic256Sha256, 16 Aes128_Sha256_RsaOaep,
    // 32 Aes256_Sha256_RsaPss.
    std::uint32_t GetPolicyMask() const;

    // Keys missing from the element keep the values held before the load; the accounts are always
    // replaced by those of the element.
    void LoadSettings(const TXmlNode& node);
    void SaveSettings(INode& node) const;
    // Every stored setting but the accounts (children of their own).
    static const TSettingsTable<TOPCUAServer>& Settings();

    const ILogsSourcePtr& GetLogSource() const { return FServerLogSource; }

    bool FAnonimusEnable = true;
    bool FPasswordEnable = true;
    bool FCertificateEnable = true;
    bool FPolicyNoneEnable = true;
    bool FPolicyBasic128Rsa15Enable = true;
    bool FPolicyBasic256Enable = true;
    bool FPolicyBasic256Sha256Enable = true;
    bool FPolicyAes128Sha256RsaoAepEnable = true;
    bool FPolicyAes256Sha256RsaPssEnable = false;
    std::vector<TAccount> FAccounts;
    std::uint16_t FPort = DefaultPort;
    std::string FCeritificatesPath;
    bool FAcceptAllCeritificates = false;
    std::string FRootNodeName = OPCUAServerTexts::DefaultRootNodeName;

private:
    ILogsSourcePtr FServerLogSource;
};

}  // namespace orvik
