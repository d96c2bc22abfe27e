/*
 * Holds a process-wide, locked table of class objects and creates objects from it. A creation
 * copies the table entry on the calling thread, then goes to the main thread, where the class
 * factory makes the object and its interface is exported as a proxy. Translating between ProgIDs
 * and CLSIDs asks the merged user and machine keys first and the table second. The keys and the
 * table are independent: writing class keys does not make a class creatable, and a registered
 * class object needs no keys.
 */
#include "com/ComClasses.h"

#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "com/ComCategories.h"
#include "com/ComProxy.h"
#include "com/ComTexts.h"
#include "com/HandleTables.h"
#include "com/OpcServerList.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/Dispatcher.h"
#include "foundation/OSUnit.h"

namespace orvik {

namespace {

// Factory is a counted reference, so a copy of an entry keeps the class object alive even if it is
// revoked while the copy is in use.
struct TClassEntry {
    CLSID Clsid;
    ComPtr<IUnknown> Factory;
    TClassNames Names;
};

// The class objects of the process, by cookie. The layer's own classes are there from the start:
// nothing outside the process could provide them.
class TClassTable {
public:
    // Adds the built-in classes with empty names, so FindProgID never yields them, and a later Add
    // of either CLSID answers CO_E_OBJISREG. No lock is taken, as the table is first reachable
    // once Classes() has finished building it.
    TClassTable() {
        for (auto [clsid, create] : {std::pair{CLSID_StdComponentCategoriesMgr, &CreateCategoryManager},
                                     std::pair{CLSID_OpcServerList, &CreateOpcServerList}}) {
            const ComPtr<IClassFactory> factory = MakeClassFactory(create);
            const DWORD cookie = FCookies.Add(clsid);
            FEntries.emplace(cookie, TClassEntry{clsid, ComPtr<IUnknown>(factory.Get()), {}});
        }
    }

    // The search for a duplicate and the insertion happen under one lock, so two threads
    // registering the same CLSID cannot both succeed. The cookie is written only on success.
    HRESULT Add(const CLSID& clsid, IUnknown* factory, TClassNames names, DWORD* cookie) {
        std::lock_guard g(FLock);
        for (const auto& e : FEntries)
            if (e.second.Clsid == clsid) return CO_E_OBJISREG;
        const DWORD c = FCookies.Add(clsid);
        FEntries.emplace(c, TClassEntry{clsid, ComPtr<IUnknown>(factory), std::move(names)});
        *cookie = c;
        return S_OK;
    }
    // The entry's factory is released by the caller, outside the lock.
    bool Remove(DWORD cookie, ComPtr<IUnknown>& factory) {
        // FLock is not recursive: if the last reference went while it was held, a factory whose
        // destructor calls back into this table would deadlock. The reference is therefore moved
        // out to the caller.
        std::lock_guard g(FLock);
        auto it = FEntries.find(cookie);
        if (it == FEntries.end()) return false;
        factory = std::move(it->second.Factory);
        // The entry and its cookie go under the same lock, so a second revoke of that cookie finds
        // nothing.
        FEntries.erase(it);
        FCookies.Remove(cookie);
        return true;
    }
    // Returns a copy, not a reference into the map, because the entry may be erased as soon as the
    // lock is released.
    std::optional<TClassEntry> Find(const CLSID& clsid) {
        std::lock_guard g(FLock);
        for (const auto& e : FEntries)
            if (e.second.Clsid == clsid) return e.second;
        return std::nullopt;
    }
    // Compares without regard to ASCII case. Entries without a ProgID are skipped, so empty text
    // matches nothing. If two classes share a ProgID, the one with the lower cookie wins, as the
    // map is walked in that order.
    std::optional<CLSID> FindProgID(std::string_view progID) {
        const std::string lower = LowerAscii(progID);
        std::lock_guard g(FLock);
        for (const auto& e : FEntries)
            if (!e.second.Names.ProgID.empty() && LowerAscii(e.second.Names.ProgID) == lower)
                return e.second.Clsid;
        return std::nullopt;
    }

private:
    // Guards both members below, which must hold the same cookies.
    std::mutex FLock;
    THandleTable<CLSID> FCookies;  // hands out the cookies
    // Keyed by cookie for revocation. Searches by CLSID walk the whole map and can stop at the
    // first hit, since Add keeps CLSIDs unique.
    std::map<DWORD, TClassEntry> FEntries;
};

TClassTable& Classes() {
    // Never destroyed: class objects may be revoked by code that runs at exit.
    static TClassTable& table = *new TClassTable();
    return table;
}

// On the main thread: a new object from the class object, its iid interface in created (the object
// itself, not yet a proxy).
HRESULT CreateObject(IUnknown* factory, IUnknown* outer, const IID& iid, ComPtr<IUnknown>& created) {
    // On success created holds the iid interface's own pointer under the type IUnknown, ready for
    // ExportInterface with the same iid.
    ComPtr<IClassFactory> cf;
    HRESULT hr = factory->QueryInterface(IClassFactory::InterfaceId, cf.ReleaseAndGetVoidAddress());
    if (FAILED(hr)) return hr;
    hr = cf->CreateInstance(outer, iid, created.ReleaseAndGetVoidAddress());
    if (FAILED(hr)) return hr;
    // A factory may report success and still leave the pointer null; turning that into an error
    // lets callers use created without a check of their own.
    return created ? S_OK : E_NOINTERFACE;
}

// Adapts a plain creating function to IClassFactory, so a class needs no factory type of its own.
class TFunctionClassFactory final : public TComObject<IClassFactory> {
public:
    explicit TFunctionClassFactory(TCreateObject create) : FCreate(std::move(create)) {}

    HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        return ComBoundary([&]() -> HRESULT {
            // Holds the new object's first reference. QueryInterface adds one for the caller; if
            // it fails, this one is the last and the object goes at once.
            const ComPtr<IUnknown> created = FCreate();
            if (!created) return E_OUTOFMEMORY;
            return created->QueryInterface(iid, object);
        });
    }
    HRESULT LockServer(BOOL /*lock*/) override { return S_OK; }

private:
    TCreateObject FCreate;
};

}  // namespace

HRESULT CoRegisterClassObject(const CLSID& clsid, IUnknown* factory, DWORD /*context*/, DWORD /*flags*/,
                              DWORD* cookie, TClassNames names) {
    // The cookie is checked first because it is written next. After any later failure it reads 0,
    // since Add leaves it alone unless it succeeds.
    if (!cookie) return E_INVALIDARG;
    *cookie = 0;
    if (!factory) return E_INVALIDARG;
    return ComBoundary([&] { return Classes().Add(clsid, factory, std::move(names), cookie); });
}

HRESULT CoRevokeClassObject(DWORD cookie) {
    // Declared outside Remove so that the reference is dropped on return, when the table's lock is
    // no longer held.
    ComPtr<IUnknown> factory;
    return Classes().Remove(cookie, factory) ? S_OK : CO_E_OBJNOTREG;
}

std::optional<TClassNames> RegisteredClassNames(const CLSID& clsid) {
    auto entry = Classes().Find(clsid);
    if (!entry) return std::nullopt;
    // Moves out of the copy that Find made; the table's own names are untouched.
    return std::move(entry->Names);
}

HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, DWORD /*context*/, const IID& iid,
                         void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    return ComBoundary([&]() -> HRESULT {
        // The copy lives until the creation is over, so a revoke from another thread meanwhile
        // cannot take the factory away.
        const auto entry = Classes().Find(clsid);
        if (!entry) return REGDB_E_CLASSNOTREG;
        // The lambda captures locals by reference. That works because its result is returned from
        // here, so this call has to wait for it.
        return RunOnMain([&] {
            return ComBoundary([&]() -> HRESULT {
                // Released when the lambda ends, still on the main thread. If the export fails,
                // the object therefore ends where it was made.
                ComPtr<IUnknown> created;
                const HRESULT hr = CreateObject(entry->Factory.Get(), outer, iid, created);
                if (FAILED(hr)) return hr;
                return ExportInterface(created.Get(), iid, object);
            });
        });
    });
}

bool IsLocalHostName(std::string_view host) {
    // Both sides are lowered, so "LocalHost" and any spelling of the machine's name count as
    // local. An empty host does too.
    const std::string lower = LowerAscii(host);
    return lower.empty() || lower == "localhost" || lower == "127.0.0.1" ||
           lower == LowerAscii(GetCompName());
}

HRESULT CoCreateInstanceEx(const CLSID& clsid, IUnknown* outer, DWORD /*context*/, const COSERVERINFO* server,
                           std::span<MULTI_QI> results) {
    if (results.empty()) return E_INVALIDARG;
    // Clears what the caller left in the results, so an array can be used again for another call.
    for (auto& r : results) {
        if (!r.pIID) return E_INVALIDARG;
        r.pItf.Reset();
        // Preset so that a creation that fails with E_NOINTERFACE already has the right code in
        // each result.
        r.hr = E_NOINTERFACE;
    }
    const HRESULT hr = ComBoundary([&]() -> HRESULT {
        // The host is judged before the class, so an unknown class on another host answers
        // RPC_S_SERVER_UNAVAILABLE, not REGDB_E_CLASSNOTREG.
        if (server && !IsLocalHostName(server->pwszName)) return RPC_S_SERVER_UNAVAILABLE;
        const auto entry = Classes().Find(clsid);
        if (!entry) return REGDB_E_CLASSNOTREG;
        return RunOnMain([&] {
            return ComBoundary([&]() -> HRESULT {
                ComPtr<IUnknown> created;
                // Created as plain IUnknown, so the creation does not depend on which interfaces
                // were asked; each is then requested from this one object.
                const HRESULT made = CreateObject(entry->Factory.Get(), outer, IID_IUnknown, created);
                if (FAILED(made)) return made;
                std::size_t given = 0;
                for (auto& r : results) {
                    r.hr = ExportInterface(created.Get(), *r.pIID, r.pItf.ReleaseAndGetVoidAddress());
                    if (SUCCEEDED(r.hr)) ++given;
                }
                // With three interfaces asked, three given is S_OK, two is CO_S_NOTALLINTERFACES
                // and none is E_NOINTERFACE.
                return given == results.size() ? S_OK : given != 0 ? CO_S_NOTALLINTERFACES : E_NOINTERFACE;
            });
        });
    });
    // Nothing was made: every result carries why.
    if (FAILED(hr) && hr != E_NOINTERFACE)
        for (auto& r : results) {
            // Skipped for E_NOINTERFACE, where the results already hold that code.
            // CO_S_NOTALLINTERFACES is a success code, so partial results also keep their own.
            r.pItf.Reset();
            r.hr = hr;
        }
    return hr;
}

HRESULT CLSIDFromProgID(std::string_view progID, CLSID* clsid) {
    if (!clsid) return E_INVALIDARG;
    *clsid = GUID_NULL;
    // Accepted by its form alone: nobody checks that such a class is registered.
    if (const auto braced = StringToGUID(progID)) {
        *clsid = *braced;
        return S_OK;
    }
    // A ProgID names one key: a backslash would reach another one.
    if (progID.empty() || progID.find('\\') != std::string_view::npos) return CO_E_CLASSSTRING;
    return ComBoundary([&]() -> HRESULT {
        const auto value = TClassesRoot().Read(std::string(progID) + "\\" + SClsidKey);
        // A value that is missing or is not a GUID text does not end the search; the process's
        // class objects are asked next.
        if (const auto fromKeys = value ? StringToGUID(*value) : std::nullopt) {
            *clsid = *fromKeys;
            return S_OK;
        }
        if (const auto registered = Classes().FindProgID(progID)) {
            *clsid = *registered;
            return S_OK;
        }
        return CO_E_CLASSSTRING;
    });
}

HRESULT ProgIDFromCLSID(const CLSID& clsid, std::string* progID) {
    if (!progID) return E_INVALIDARG;
    progID->clear();
    return ComBoundary([&]() -> HRESULT {
        auto value = TClassesRoot().Read(ClassKeyName(clsid) + "\\" + SProgIDKey);
        // An empty value in the keys counts as no answer, so the class object's name can still
        // fill in.
        if (!value || value->empty())
            if (auto names = RegisteredClassNames(clsid); names && !names->ProgID.empty())
                value = std::move(names->ProgID);
        if (!value || value->empty()) return REGDB_E_CLASSNOTREG;
        *progID = std::move(*value);
        return S_OK;
    });
}

TClassesRoot::TClassesRoot() : FUser(UserKeys()), FMachine(MachineKeys()) {}

std::string TClassesRoot::StoreKey(const std::string& key) {
    return std::string(SClassesRootKey) + "\\" + key;
}

std::optional<std::string> TClassesRoot::Read(const std::string& key, const std::string& name) const {
    const std::string k = StoreKey(key);
    // The user's value wins as soon as it exists, even when it is empty.
    if (auto v = FUser.ReadString(k, name)) return v;
    return FMachine.ReadString(k, name);
}

std::vector<std::string> TClassesRoot::ValueNames(const std::string& key) const {
    const std::string k = StoreKey(key);
    std::vector<std::string> names;
    // Holds lowered names for comparison, while the result keeps the spelling met first, which is
    // the user's.
    std::set<std::string> seen;
    for (const auto* store : {&FUser, &FMachine})
        for (auto& name : store->ValueNames(k))
            if (seen.insert(LowerAscii(name)).second) names.push_back(std::move(name));
    return names;
}

bool TClassesRoot::KeyExists(const std::string& key) const {
    const std::string k = StoreKey(key);
    for (const auto* store : {&FUser, &FMachine})
        if (store->KeyExists(k) || !store->SubKeyNames(k).empty()) return true;
    return false;
}

std::vector<std::string> TClassesRoot::SubKeyNames(const std::string& key) const {
    const std::string k = StoreKey(key);
    std::vector<std::string> names;
    std::set<std::string> seen;
    // The user's store comes first, so its names lead the list and its spelling wins over the
    // machine's.
    for (const auto* store : {&FUser, &FMachine})
        for (auto& name : store->SubKeyNames(k))
            if (seen.insert(LowerAscii(name)).second) names.push_back(std::move(name));
    return names;
}

std::string ClassKeyName(const CLSID& clsid) {
    return std::string(SClsidKey) + "\\" + GUIDToString(clsid);
}

// Stops at the first failure and leaves what was already written in place.
bool RegisterClassKeys(platform::TKeyStore store, const TClassRegistration& r, std::string* error) {
    const std::string classKey = TClassesRoot::StoreKey(ClassKeyName(r.Clsid));
    const auto write = [&](const std::string& key, const std::string& value) {
        return store.WriteString(key, SDefaultValueName, value, error);
    };
    // Written even when UserType is empty, so the class key itself exists after any successful
    // registration.
    if (!write(classKey, r.UserType)) return false;
    if (!r.LocalServer.empty() && !write(classKey + "\\" + SLocalServer32Key, r.LocalServer)) return false;
    if (!r.VersionIndependentProgID.empty() &&
        !write(classKey + "\\" + SVersionIndependentProgIDKey, r.VersionIndependentProgID))
        return false;
    if (r.ProgID.empty()) return true;
    const std::string progKey = TClassesRoot::StoreKey(r.ProgID);
    // The link from the ProgID to the CLSID comes last, so a registration that fails earlier has
    // not yet pointed the ProgID at this class.
    return write(classKey + "\\" + SProgIDKey, r.ProgID) && write(progKey, r.UserType) &&
           write(progKey + "\\" + SClsidKey, GUIDToString(r.Clsid));
}

bool UnregisterClassKeys(platform::TKeyStore store, const TClassRegistration& r, std::string* error) {
    // The ProgID key goes first; if that fails, the class key is left as it was.
    if (!r.ProgID.empty() && !store.DeleteKey(TClassesRoot::StoreKey(r.ProgID), error)) return false;
    return store.DeleteKey(TClassesRoot::StoreKey(ClassKeyName(r.Clsid)), error);
}

ComPtr<IClassFactory> MakeClassFactory(TCreateObject create) {
    return MakeComObject<IClassFactory, TFunctionClassFactory>(std::move(create));
}

}  // namespace orvik
