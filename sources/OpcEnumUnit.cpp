/*
 * Finds OPC data access servers and their class details, either by walking the machine's key store
 * or by asking the OPC server list COM object; the OpcEnumUseOpcEnum option picks the way. The key
 * walk lists classes by their implemented categories and then, on request, older servers by
 * program name. The COM way asks once per category and merges the answers by class id. Both serve
 * only the local computer and throw for another host. Found servers are appended to the caller's
 * list, which is not cleared first.
 */
#include "sources/OpcEnumUnit.h"

#include <fmt/printf.h>

#include "com/ComClasses.h"
#include "com/OpcCommon.h"
#include "com/OpcServerList.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/OSUnit.h"
#include "platform/KeyStore.h"

namespace orvik {

// The position carries meaning: both searches cast the index to TOpcDataAccessType, so the order
// here must match that enum.
const CATID OpcDaCategories[3] = {CATID_OPCDAServer10, CATID_OPCDAServer20, CATID_OPCDAServer30};

namespace {

// The machine's keys read as a registry accessor: a current key, keys named from the root ("\A\B")
// or below the current one ("B").
class TRegistry {
public:
    TRegistry() : FStore(MachineKeys()) {}
    // The current key moves only on success. After a failure the old one stays, and the next
    // relative name is resolved against it.
    bool OpenKey(const std::string& key) {
        const std::string path = Resolve(key);
        if (!Exists(path)) return false;
        FCurrent = path;
        return true;
    }
    bool KeyExists(const std::string& key) const { return Exists(Resolve(key)); }
    // A missing value reads as empty text, so callers cannot tell it from a stored empty one.
    std::string ReadString() const { return FStore.ReadString(FCurrent, {}).value_or(std::string()); }
    std::vector<std::string> GetKeyNames() const { return FStore.SubKeyNames(FCurrent); }
    // The current key as a name from the root.
    std::string CurrentPath() const { return "\\" + FCurrent; }

private:
    // A registry key exists also when only keys below it were written.
    bool Exists(const std::string& path) const {
        return FStore.KeyExists(path) || !FStore.SubKeyNames(path).empty();
    }
    // "\Software\Classes" loses its leading backslash and counts from the root. "ProgID" with the
    // current key "A\B" becomes "A\B\ProgID"; with no current key it counts from the root as well.
    std::string Resolve(const std::string& key) const {
        if (!key.empty() && key[0] == '\\') return key.substr(1);
        return FCurrent.empty() ? key : FCurrent + "\\" + key;
    }

    platform::TKeyStore FStore;
    // Kept without the leading backslash; CurrentPath adds it, so its result can be passed back to
    // OpenKey.
    std::string FCurrent;
};

constexpr const char* ClassesKey = "\\Software\\Classes";
constexpr const char* ClsidKey = "\\Software\\Classes\\Clsid";

// Only this computer's keys can be read: there is no remote registry service.
TRegistry OpenReg(const std::string& host) {
    if (!IsLocalHost(host))
        throw ERegistryException(fmt::sprintf(OpcEnumTexts::CouldNotConnectRegistry, host));
    return TRegistry();
}

void OleCheck(HRESULT hr) {
    // Only failure codes throw; other success codes such as S_FALSE pass.
    if (FAILED(hr)) throw EComError(hr, GetOpcErrorString(nullptr, hr));
}

int IndexOfClsid(const TOpcServerList& list, const CLSID& clsid) {
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i].Clsid == clsid) return static_cast<int>(i);
    return -1;
}

TOpcServerInfo& IncServerCount(TOpcServerList& list) {
    return list.emplace_back();
}

// Expects the parent of key to be the current key and leaves it current again. Classes in none of
// the categories, and names that are not GUIDs, are skipped before the current key has moved.
void CheckForNewServer(TRegistry& reg, const std::string& key, TOpcServerList& list) {
    TOpcDataAccessTypes types;
    for (std::size_t i = 0; i < std::size(OpcDaCategories); ++i)
        if (reg.KeyExists(key + "\\Implemented Categories\\" + GUIDToString(OpcDaCategories[i])))
            types.Add(static_cast<TOpcDataAccessType>(i));
    if (types.Bits.none()) return;
    const auto clsid = StringToGUID(key);
    if (!clsid) return;
    TOpcServerInfo& info = IncServerCount(list);
    info.Clsid = *clsid;
    info.DaTypes = types;
    // The opens below move the current key, so later paths are built from this absolute name.
    const std::string remembered = reg.CurrentPath();
    if (reg.OpenKey(key)) {
        info.UserType = reg.ReadString();
        if (reg.OpenKey("ProgID")) info.ProgID = reg.ReadString();
    }
    // Without a version-independent name, the plain ProgID is used in its place.
    info.VerIndProgID =
        reg.OpenKey(remembered + "\\" + key + "\\VersionIndependentProgID") ? reg.ReadString() : info.ProgID;
    if (!info.ProgID.empty() && reg.OpenKey(std::string(ClassesKey) + "\\" + info.ProgID + "\\Opc\\Vendor"))
        info.Vendor = reg.ReadString();
    // Without this, the caller's next relative name would be looked up below the class just read.
    reg.OpenKey(remembered);
}

void CheckForOldServer(TRegistry& reg, const std::string& key, TOpcServerList& list) {
    // Names that begin with a dot are file extensions, not program names.
    if (key.empty() || key[0] == '.') return;
    if (!reg.KeyExists(key + "\\Opc") || !reg.KeyExists(key + "\\Clsid")) return;
    const std::string remembered = reg.CurrentPath();
    std::string description;
    std::optional<CLSID> clsid;
    if (reg.OpenKey(key)) {
        description = reg.ReadString();
        if (reg.OpenKey("Clsid")) clsid = StringToGUID(reg.ReadString());
    }
    // A class the category search has already listed keeps that entry, with its more exact types;
    // an old-style one is entered as version 1 only.
    if (clsid && IndexOfClsid(list, *clsid) < 0) {
        TOpcServerInfo& info = IncServerCount(list);
        info.Clsid = *clsid;
        info.ProgID = key;
        info.UserType = description;
        info.DaTypes.Add(TOpcDataAccessType::opcDA1);
        if (reg.OpenKey(remembered + "\\" + key + "\\Opc\\Vendor")) info.Vendor = reg.ReadString();
    }
    reg.OpenKey(remembered);
}

void SearchForServers(const std::string& host, TOpcServerList& list, std::uint8_t options) {
    TRegistry reg = OpenReg(host);
    // GetKeyNames returns its own vector, so moving the current key inside the loop does not
    // disturb the iteration.
    if (reg.OpenKey(ClsidKey))
        for (const std::string& key : reg.GetKeyNames()) CheckForNewServer(reg, key, list);
    // Has to follow the category search, because the duplicate check relies on its entries.
    if ((options & OpcEnumOldStyle) != 0 && reg.OpenKey(ClassesKey))
        for (const std::string& key : reg.GetKeyNames()) CheckForOldServer(reg, key, list);
}

// The server list object of host: only this computer has one to reach.
ComPtr<IOPCServerList2> CreateServerList(const std::string& host) {
    if (!IsLocalHost(host))
        throw EComError(RPC_S_SERVER_UNAVAILABLE, fmt::sprintf(OpcEnumTexts::NoDcom, host));
    ComPtr<IOPCServerList2> list;
    OleCheck(CoCreateInstance(CLSID_OpcServerList, nullptr, CLSCTX_ALL, IOPCServerList2::InterfaceId,
                              list.ReleaseAndGetVoidAddress()));
    // Success with a null pointer becomes an error too, so callers can dereference the result
    // unchecked.
    if (!list) OleCheck(E_NOINTERFACE);
    return list;
}

void AddClasses(IOPCServerList2& serverList, std::size_t index, TOpcServerList& list) {
    const CATID implemented[] = {OpcDaCategories[index]};
    ComPtr<IOPCEnumGUID> classes;
    OleCheck(serverList.EnumClassesOfCategories(implemented, {}, classes.ReleaseAndGetAddressOf()));
    const auto type = static_cast<TOpcDataAccessType>(index);
    std::vector<GUID> next;
    ULONG fetched = 0;
    // Takes one class at a time. The usual end, S_FALSE, and an error code both stop the loop
    // without an exception, keeping what was found so far.
    while (classes && classes->Next(1, &next, &fetched) == S_OK && fetched == 1) {
        const CLSID clsid = next.front();
        // A server that supports several versions turns up once per category. One found at index 1
        // and again at index 2 stays a single entry with both types.
        if (const int found = IndexOfClsid(list, clsid); found >= 0) {
            list[static_cast<std::size_t>(found)].DaTypes.Add(type);
            continue;
        }
        std::string progID, userType, verInd;
        // A class whose details cannot be read is left out, and the others go on.
        if (FAILED(serverList.GetClassDetails(clsid, &progID, &userType, &verInd))) continue;
        TOpcServerInfo& info = IncServerCount(list);
        info.Clsid = clsid;
        info.ProgID = std::move(progID);
        info.UserType = std::move(userType);
        info.VerIndProgID = std::move(verInd);
        info.DaTypes.Add(type);
    }
}

void EnumServers(const std::string& host, TOpcServerList& list) {
    const ComPtr<IOPCServerList2> serverList = CreateServerList(host);
    for (std::size_t i = 0; i < std::size(OpcDaCategories); ++i) AddClasses(*serverList, i, list);
}

[[noreturn]] void Bomb(const std::string& host, const char* format, const std::string& progID) {
    std::string text = fmt::sprintf(format, progID);
    if (!host.empty()) text += fmt::sprintf(OpcEnumTexts::OnHost, host);
    throw EOpcEnum(text);
}

}  // namespace

bool IsLocalHost(const std::string& host) {
    return IsLocalHostName(host) || host == "::1";
}

void GetOpcServers(const std::string& host, TOpcServerList& list, std::uint8_t options) {
    // OpcEnumOldStyle has an effect only in the key search; the server list way does not receive
    // the options.
    if ((options & OpcEnumUseOpcEnum) != 0)
        EnumServers(host, list);
    else
        SearchForServers(host, list, options);
}

void GetServerInfoWithOpcEnum(const std::string& host, const std::string& progID, CLSID& clsid,
                              std::string& description) {
    const ComPtr<IOPCServerList2> serverList = CreateServerList(host);
    // The class id is written to the caller's variable before the details are read, so it may be
    // set even when the next call throws.
    OleCheck(serverList->CLSIDFromProgID(progID, &clsid));
    std::string foundProgID, verInd;
    OleCheck(serverList->GetClassDetails(clsid, &foundProgID, &description, &verInd));
}

void GetServerInfo(const std::string& host, const std::string& progID, CLSID& clsid, std::string& description,
                   std::string& vendor, std::uint8_t options) {
    if ((options & OpcEnumUseOpcEnum) != 0) {
        // This way yields no vendor, so a text left from an earlier call is removed.
        vendor.clear();
        GetServerInfoWithOpcEnum(host, progID, clsid, description);
        return;
    }
    TRegistry reg = OpenReg(host);
    if (!reg.OpenKey(std::string(ClassesKey) + "\\" + progID))
        Bomb(host, OpcEnumTexts::CannotFindServer, progID);
    // Written before the class id is checked, so it may have changed even when an exception
    // follows.
    description = reg.ReadString();
    const std::string remembered = reg.CurrentPath();
    if (!reg.OpenKey("Clsid")) Bomb(host, OpcEnumTexts::ClassNotRegistered, progID);
    const auto found = StringToGUID(reg.ReadString());
    // The code passed is a failure code, so OleCheck throws and the empty optional is never
    // dereferenced.
    if (!found) OleCheck(CO_E_CLASSSTRING);
    clsid = *found;
    // Back from Clsid to the program's key, since Opc\Vendor is named relative to it. A missing
    // vendor is no error and gives empty text.
    reg.OpenKey(remembered);
    vendor = reg.OpenKey("Opc\\Vendor") ? reg.ReadString() : std::string();
}

}  // namespace orvik
