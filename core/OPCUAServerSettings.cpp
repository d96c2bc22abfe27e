#include "core/OPCUAServerSettings.h"

#include "foundation/CryptUnit.h"
#include "foundation/Logs.h"

namespace orvik {

TOPCUADefaultAccount& OPCUADefaultAccount() {
    static TOPCUADefaultAccount account;
    return account;
}

TOPCUAServer::TOPCUAServer() {
    const TOPCUADefaultAccount& account = OPCUADefaultAccount();
    if (!account.Login.empty()) AddAccount(account.Login, account.Password);
    FServerLogSource = std::make_shared<TLogsSource>(OPCUAServerTexts::LogSourceName);
    AllLogsAddSource(FServerLogSource);
}

TOPCUAServer::~TOPCUAServer() {
    AllLogsRemoveSource(FServerLogSource);
}

void TOPCUAServer::Assign(const TOPCUAServer& source) {
    FAnonimusEnable = source.FAnonimusEnable;
    FPasswordEnable = source.FPasswordEnable;
    FCertificateEnable = source.FCertificateEnable;
    FPolicyNoneEnable = source.FPolicyNoneEnable;
    FPolicyBasic128Rsa15Enable = source.FPolicyBasic128Rsa15Enable;
    FPolicyBasic256Enable = source.FPolicyBasic256Enable;
    FPolicyBasic256Sha256Enable = source.FPolicyBasic256Sha256Enable;
    FPolicyAes128Sha256RsaoAepEnable = source.FPolicyAes128Sha256RsaoAepEnable;
    FPolicyAes256Sha256RsaPssEnable = source.FPolicyAes256Sha256RsaPssEnable;
    FAccounts = source.FAccounts;
    FPort = source.FPort;
    FCeritificatesPath = source.FCeritificatesPath;
    FAcceptAllCeritificates = source.FAcceptAllCeritificates;
    FRootNodeName = source.FRootNodeName;
}

void TOPCUAServer::AddAccount(const std::string& login, const std::string& password) {
    FAccounts.push_back({login, password});
}

std::uint32_t TOPCUAServer::GetAuthMask() const {
    return (FAnonimusEnable ? 1u : 0u) | (FPasswordEnable ? 2u : 0u) | (FCertificateEnable ? 4u : 0u);
}

std::uint32_t TOPCUAServer::GetPolicyMask() const {
    return (FPolicyNoneEnable ? 1u : 0u) | (FPolicyBasic128Rsa15Enable ? 2u : 0u) |
           (FPolicyBasic256Enable ? 4u : 0u) | (FPolicyBasic256Sha256Enable ? 8u : 0u) |
           (FPolicyAes128Sha256RsaoAepEnable ? 16u : 0u) | (FPolicyAes256Sha256RsaPssEnable ? 32u : 0u);
}

void TOPCUAServer::LoadSettings(const TXmlNode& node) {
    FAnonimusEnable = GetAttributeBool(node, "anonimus", FAnonimusEnable);
    FPasswordEnable = GetAttributeBool(node, "password", FPasswordEnable);
    FCertificateEnable = GetAttributeBool(node, "certificate", FCertificateEnable);
    FPolicyNoneEnable = GetAttributeBool(node, "policynone", FPolicyNoneEnable);
    FPolicyBasic128Rsa15Enable = GetAttributeBool(node, "policyb128r15", FPolicyBasic128Rsa15Enable);
    FPolicyBasic256Enable = GetAttributeBool(node, "policyb256", FPolicyBasic256Enable);
    FPolicyBasic256Sha256Enable = GetAttributeBool(node, "policyb256s256", FPolicyBasic256Sha256Enable);
    FPolicyAes128Sha256RsaoAepEnable =
        GetAttributeBool(node, "policya126s256aep", FPolicyAes128Sha256RsaoAepEnable);
    FPolicyAes256Sha256RsaPssEnable =
        GetAttributeBool(node, "policya256s256pss", FPolicyAes256Sha256RsaPssEnable);
    FAcceptAllCeritificates = GetAttributeBool(node, "acceptall", FAcceptAllCeritificates);
    FAccounts.clear();
    if (const TXmlNode accounts = node.child("accounts"))
        for (const TXmlNode account : accounts.children())
            if (account.type() == pugi::node_element)
                FAccounts.push_back({GetAttributeValue(account, "login", ""),
                                     DecryptPassword(GetAttributeValue(account, "password", ""))});
    const std::int64_t port = GetAttributeInt(node, "port", FPort);
    // Port 0 is kept as it stands, so the hub refuses it with its own log line; a value outside the
    // 16-bit range cannot be held and leaves the value held.
    if (port >= 0 && port <= 65535) FPort = static_cast<std::uint16_t>(port);
    FCeritificatesPath = GetAttributeValue(node, "certpath", FCeritificatesPath);
    FRootNodeName = GetAttributeValue(node, "root", OPCUAServerTexts::DefaultRootNodeName);
}

void TOPCUAServer::SaveSettings(INode& node) const {
    node.AppendBool("anonimus", FAnonimusEnable);
    node.AppendBool("password", FPasswordEnable);
    node.AppendBool("certificate", FCertificateEnable);
    node.AppendBool("policynone", FPolicyNoneEnable);
    node.AppendBool("policyb128r15", FPolicyBasic128Rsa15Enable);
    node.AppendBool("policyb256", FPolicyBasic256Enable);
    node.AppendBool("policyb256s256", FPolicyBasic256Sha256Enable);
    node.AppendBool("policya126s256aep", FPolicyAes128Sha256RsaoAepEnable);
    node.AppendBool("policya256s256pss", FPolicyAes256Sha256RsaPssEnable);
    node.AppendBool("acceptall", FAcceptAllCeritificates);
    if (INodePtr accounts = node.AppendArray("accounts"))
        for (const TAccount& account : FAccounts)
            if (INodePtr item = accounts->AppendNode("account")) {
                item->AppendString("login", account.Login);
                item->AppendString("password", EncryptPassword(account.Password));
            }
    node.AppendNumber("port", TVariant(static_cast<std::uint32_t>(FPort)));
    node.AppendString("certpath", FCeritificatesPath);
    node.AppendString("root", FRootNodeName);
}

}  // namespace orvik
