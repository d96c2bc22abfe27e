#pragma once
// Classes: the class objects registered in the process, creation by CLSID, and the class keys that
// name classes ("Software\Classes" of the user's key store, seen first, then of the machine's).
// There is one process and no DCOM: an object is made only by a class object registered here; the
// keys are what clients and browsers read to find classes and their ProgIDs.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "com/ComInterfaces.h"
#include "platform/KeyStore.h"

namespace orvik {

inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
inline constexpr DWORD CLSCTX_SERVER = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
inline constexpr DWORD CLSCTX_ALL = CLSCTX_SERVER | CLSCTX_INPROC_HANDLER;

inline constexpr DWORD REGCLS_SINGLEUSE = 0;
inline constexpr DWORD REGCLS_MULTIPLEUSE = 1;
inline constexpr DWORD REGCLS_MULTI_SEPARATE = 2;

// What a class object of the process answers to where the class keys say nothing of its class.
struct TClassNames {
    std::string ProgID;
    std::string VersionIndependentProgID;
    std::string UserType;
};

// Makes factory (a class factory; one reference kept) the class object of clsid until revoked by the
// cookie, a table handle. The context and flags are taken as given: every class object serves every
// creation, since all of them live in this one process. E_INVALIDARG for null arguments,
// CO_E_OBJISREG when clsid already has a class object.
HRESULT CoRegisterClassObject(const CLSID& clsid, IUnknown* factory, DWORD context, DWORD flags,
                              DWORD* cookie, TClassNames names = {});
// Drops the class object's reference; CO_E_OBJNOTREG for a cookie not registered.
HRESULT CoRevokeClassObject(DWORD cookie);
// The names the class object of clsid was registered with, if it is registered.
std::optional<TClassNames> RegisteredClassNames(const CLSID& clsid);

// Makes an object of clsid on the main thread (where the server lives) and gives its iid interface as
// a proxy. REGDB_E_CLASSNOTREG when no class object of clsid is registered in the process (there is no
// server program to start), else the class factory's answer (E_NOINTERFACE with a null object when the
// object lacks iid).
HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, DWORD context, const IID& iid, void** object);

// The host of a remote creation: "", "localhost", "127.0.0.1" and the machine's name mean this one.
struct COSERVERINFO {
    std::string pwszName;
};
bool IsLocalHostName(std::string_view host);

// One interface asked of a new object: pItf gets it as a proxy (a reference owned by the result).
struct MULTI_QI {
    const IID* pIID = nullptr;
    ComPtr<IUnknown> pItf;
    HRESULT hr = S_OK;
};
// Makes one object and asks it for every result's interface; each result's hr tells how it went.
// S_OK when all were given, CO_S_NOTALLINTERFACES when some, E_NOINTERFACE when none;
// RPC_S_SERVER_UNAVAILABLE for any host but this one; E_INVALIDARG for no results or a null pIID.
HRESULT CoCreateInstanceEx(const CLSID& clsid, IUnknown* outer, DWORD context, const COSERVERINFO* server,
                           std::span<MULTI_QI> results);

// The CLSID of a ProgID: the class keys' "<ProgID>\CLSID" first, then the class objects of the process;
// a braced CLSID text stands for itself. CO_E_CLASSSTRING for an unknown ProgID, E_INVALIDARG for null.
HRESULT CLSIDFromProgID(std::string_view progID, CLSID* clsid);
// The ProgID of a class: "CLSID\{...}\ProgID" of the class keys, then the class objects of the process;
// REGDB_E_CLASSNOTREG when neither knows one. The text is cleared first.
HRESULT ProgIDFromCLSID(const CLSID& clsid, std::string* progID);

// "Software\Classes" of the user's and the machine's key stores seen as one: the user's first. Keys
// are named below the root ("CLSID\{...}\ProgID"); each call reads the files afresh.
class TClassesRoot {
public:
    TClassesRoot();
    // A value (the key's default value unless named) of the user's keys, else of the machine's.
    std::optional<std::string> Read(const std::string& key, const std::string& name = {}) const;
    // The value names of the key in the user's keys, then those the machine's add.
    std::vector<std::string> ValueNames(const std::string& key) const;
    // The key, or one below it, is in either store.
    bool KeyExists(const std::string& key) const;
    // The direct sub-keys of both stores, each once (names compare without regard to case).
    std::vector<std::string> SubKeyNames(const std::string& key) const;
    // Writes go to the machine's keys; both stores are given so that a removal takes the key from each.
    platform::TKeyStore& Machine() { return FMachine; }
    platform::TKeyStore& User() { return FUser; }
    // The store's own name of a key below the root.
    static std::string StoreKey(const std::string& key);

private:
    platform::TKeyStore FUser;
    platform::TKeyStore FMachine;
};
// "CLSID\{...}".
std::string ClassKeyName(const CLSID& clsid);

// The standard keys of a class that a server writes at registration: "CLSID\{...}" (user type),
// its "LocalServer32" (program file), "ProgID" and "VersionIndependentProgID", and the ProgID key
// (user type) with its "CLSID". Empty fields are not written.
struct TClassRegistration {
    CLSID Clsid;
    std::string ProgID;
    std::string VersionIndependentProgID;
    std::string UserType;
    std::string LocalServer;
};
// Into store (the machine's or the user's keys: a store is only its file's path). False, with the
// store's error, at the first write that fails.
bool RegisterClassKeys(platform::TKeyStore store, const TClassRegistration& registration,
                       std::string* error = nullptr);
// Removes the class's key (with everything below it, its categories too) and the ProgID key.
bool UnregisterClassKeys(platform::TKeyStore store, const TClassRegistration& registration,
                         std::string* error = nullptr);

// A class factory whose CreateInstance gives the iid interface of a new object from create (null:
// E_OUTOFMEMORY). Aggregation is refused (CLASS_E_NOAGGREGATION); LockServer only answers S_OK, as the
// process does not end when its last object goes.
using TCreateObject = std::function<ComPtr<IUnknown>()>;
ComPtr<IClassFactory> MakeClassFactory(TCreateObject create);

}  // namespace orvik
