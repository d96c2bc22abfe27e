/*
 * Holds the settings of one OPC UA server entry and moves them between memory, an XML element and
 * another entry. One static table of rows drives loading, saving and copying, while the accounts,
 * a list outside that table, are handled separately beside each of those three steps. The
 * constructor also registers a log source in the process-wide log list, and the destructor takes
 * it out again.
 */
#include "core/OPCUAServerSettings.h"

#include "foundation/CryptUnit.h"
#include "foundation/Logs.h"

namespace orvik {

// The function-local static is built at the first call, whatever order the program's globals start
// in. The server constructor copies from it, so a change reaches only servers made afterwards.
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

// Row order matters: SaveSettings writes the rows in two ranges, each named by its first and last
// key, so a row placed between "acceptall" and "port" would fall in neither.
const TSettingsTable<TOPCUAServer>& TOPCUAServer::Settings() {
    using R = TSettingRows<TOPCUAServer>;
    // Keys missing from the element keep what the server held before the load.
    static const R::TTable table = R::Table(
        nullptr,
        {
            R::Bool("anonimus", R::Field<&TOPCUAServer::FAnonimusEnable>(), true).KeepsHeld(),
            R::Bool("password", R::Field<&TOPCUAServer::FPasswordEnable>(), true).KeepsHeld(),
            R::Bool("certificate", R::Field<&TOPCUAServer::FCertificateEnable>(), true).KeepsHeld(),
            R::Bool("policynone", R::Field<&TOPCUAServer::FPolicyNoneEnable>(), true).KeepsHeld(),
            R::Bool("policyb128r15", R::Field<&TOPCUAServer::FPolicyBasic128Rsa15Enable>(), true).KeepsHeld(),
            R::Bool("policyb256", R::Field<&TOPCUAServer::FPolicyBasic256Enable>(), true).KeepsHeld(),
            R::Bool("policyb256s256", R::Field<&TOPCUAServer::FPolicyBasic256Sha256Enable>(), true)
                .KeepsHeld(),
            R::Bool("policya126s256aep", R::Field<&TOPCUAServer::FPolicyAes128Sha256RsaoAepEnable>(), true)
                .KeepsHeld(),
            R::Bool("policya256s256pss", R::Field<&TOPCUAServer::FPolicyAes256Sha256RsaPssEnable>(), false)
                .KeepsHeld(),
            R::Bool("acceptall", R::Field<&TOPCUAServer::FAcceptAllCeritificates>(), false).KeepsHeld(),
            // Port 0 is kept as it stands, so the hub refuses it with its own log line; a value
            // outside the 16-bit range cannot be held and leaves the value held.
            R::Int("port", R::Field<&TOPCUAServer::FPort>(), DefaultPort).Range(0, 65535).KeepsHeld(),
            R::Text("certpath", R::Field<&TOPCUAServer::FCeritificatesPath>()).KeepsHeld(),
            R::Text("root", R::Field<&TOPCUAServer::FRootNodeName>(), OPCUAServerTexts::DefaultRootNodeName),
        });
    return table;
}

void TOPCUAServer::Assign(const TOPCUAServer& source) {
    Settings().Copy(this, &source);
    // The accounts have no row in the table, so without this line the copy would keep its own.
    FAccounts = source.FAccounts;
}

void TOPCUAServer::AddAccount(const std::string& login, const std::string& password) {
    FAccounts.push_back({login, password});
}

std::uint32_t TOPCUAServer::GetAuthMask() const {
    return (FAnonimusEnable ? 1u : 0u) | (FPasswordEnable ? 2u : 0u) | (FCertificateEnable ? 4u : 0u);
}

// Each flag has a bit of its own: a new server gives 1 + 2 + 4 + 8 + 16 = 31, since only the flag
// worth 32 starts off.
std::uint32_t TOPCUAServer::GetPolicyMask() const {
    return (FPolicyNoneEnable ? 1u : 0u) | (FPolicyBasic128Rsa15Enable ? 2u : 0u) |
           (FPolicyBasic256Enable ? 4u : 0u) | (FPolicyBasic256Sha256Enable ? 8u : 0u) |
           (FPolicyAes128Sha256RsaoAepEnable ? 16u : 0u) | (FPolicyAes256Sha256RsaPssEnable ? 32u : 0u);
}

void TOPCUAServer::LoadSettings(const TXmlNode& node) {
    Settings().Load(this, node);
    // Clearing before the child is looked for means that an element without "accounts" leaves
    // none, not even the one the constructor added.
    FAccounts.clear();
    // XML comments and stray text between the accounts are not elements and are skipped. A missing
    // login attribute becomes an empty text.
    if (const TXmlNode accounts = node.child("accounts"))
        for (const TXmlNode account : accounts.children())
            if (account.type() == pugi::node_element)
                FAccounts.push_back({GetAttributeValue(account, "login", ""),
                                     DecryptPassword(GetAttributeValue(account, "password", ""))});
}

void TOPCUAServer::SaveSettings(INode& node) const {
    Settings().Save(this, node, "anonimus", "acceptall");
    if (INodePtr accounts = node.AppendArray("accounts"))
        for (const TAccount& account : FAccounts)
            if (INodePtr item = accounts->AppendNode("account")) {
                item->AppendString("login", account.Login);
                item->AppendString("password", EncryptPassword(account.Password));
            }
    // Stands outside the accounts condition, so these rows are written even when the array could
    // not be made.
    Settings().Save(this, node, "port", "root");
}

}  // namespace orvik
