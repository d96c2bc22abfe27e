#include "servers/OpcRegistration.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "com/ComCategories.h"
#include "com/ComClasses.h"
#include "com/ComTexts.h"
#include "core/AppRunner.h"
#include "foundation/Logs.h"
#include "foundation/OSUnit.h"
#include "servers/OpcAsyncCallback.h"
#include "servers/OpcAsyncIO.h"
#include "servers/OpcDaServer.h"
#include "servers/OpcServerImpl.h"
#include "servers/OpcServerTexts.h"

namespace orvik {

namespace {

// A category description is cut to what the categories manager keeps.
constexpr std::size_t MaxCategoryDescription = 126;

struct TRegistrationState {
    std::mutex Lock;
    std::unique_ptr<TOpcServerFactory> Factory;
    std::string VendorInfo = std::string(OpcDaServerVendor) + " " + OpcDaServerDescription;
    DWORD Cookie = 0;
};
TRegistrationState& State() {
    static TRegistrationState state;
    return state;
}

class TOpcClassObject final : public TComObject<IClassFactory> {
public:
    HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        return ComBoundary([&] { return TServerImpl::Create()->QueryInterface(iid, object); });
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
};

ComPtr<ICatRegister> CategoryRegister() {
    ComPtr<ICatRegister> reg;
    const ComPtr<IUnknown> manager = CreateCategoryManager();
    const HRESULT hr = manager ? manager.As(reg) : E_FAIL;
    if (FAILED(hr)) throw EComError(hr);
    return reg;
}

void RegisterCategory(ICatRegister& reg, const CATID& catid, const std::string& description) {
    const CATEGORYINFO info{catid, GetUserDefaultLCID(), description.substr(0, MaxCategoryDescription)};
    const HRESULT hr = reg.RegisterCategories(std::span<const CATEGORYINFO>(&info, 1));
    if (FAILED(hr)) throw EComError(hr);
}

void Check(bool done, const std::string& error) {
    if (!done) throw Exception(error);
}

std::string CanonicalProgram(const std::string& programPath) {
    std::error_code ec;
    const auto real = std::filesystem::weakly_canonical(programPath, ec);
    return ec ? programPath : real.string();
}

}  // namespace

TOpcServerFactory::TOpcServerFactory(const CLSID& classID, std::string className,
                                     std::string versionIndependentProgID, std::string description,
                                     std::string vendorName)
    : FClassID(classID),
      FClassName(std::move(className)),
      FVersionIndependentProgID(std::move(versionIndependentProgID)),
      FDescription(std::move(description)),
      FVendorName(std::move(vendorName)) {}

std::string TOpcServerFactory::ProgID() const {
    return std::string(OpcRegistrationTexts::ServerName) + "." + FClassName;
}

std::string TOpcServerFactory::VersionIndependentProgID() const {
    return std::string(OpcRegistrationTexts::ServerName) + "." + FVersionIndependentProgID;
}

ComPtr<IClassFactory> TOpcServerFactory::ClassObject() const {
    return MakeComObject<IClassFactory, TOpcClassObject>();
}

void TOpcServerFactory::InstallBrowserKey() const {
    const ComPtr<ICatRegister> reg = CategoryRegister();
    RegisterCategory(*reg, CATID_OPCDAServer30, OpcRegistrationTexts::DA30);
    RegisterCategory(*reg, CATID_OPCDAServer20, OpcRegistrationTexts::DA20);
    RegisterCategory(*reg, CATID_OPCDAServer10, OpcRegistrationTexts::DA10);
    const CATID ids[] = {CATID_OPCDAServer30, CATID_OPCDAServer20, CATID_OPCDAServer10};
    const HRESULT hr = reg->RegisterClassImplCategories(FClassID, ids);
    if (FAILED(hr)) throw EComError(hr);
}

void TOpcServerFactory::RemoveBrowserKey() const {
    try {
        const CATID ids[] = {CATID_OPCDAServer30, CATID_OPCDAServer20, CATID_OPCDAServer10};
        (void)CategoryRegister()->UnRegisterClassImplCategories(FClassID, ids);
    } catch (const std::exception&) {
        // The categories themselves stay; a class already unmarked is no error.
    }
}

void TOpcServerFactory::InstallDA1BrowserKey(platform::TKeyStore& store) const {
    const std::string opcKey = TClassesRoot::StoreKey(ProgID() + OpcRegistrationTexts::OpcKey);
    // An existing key keeps what is there (a vendor edited by hand too); failures are ignored.
    if (store.KeyExists(opcKey)) return;
    if (!store.CreateKey(opcKey)) return;
    (void)store.WriteString(opcKey + OpcRegistrationTexts::VendorKey, SDefaultValueName, FVendorName);
}

void TOpcServerFactory::RemoveDA1BrowserKey(platform::TKeyStore& store) const {
    const std::string opcKey = TClassesRoot::StoreKey(ProgID() + OpcRegistrationTexts::OpcKey);
    (void)store.DeleteKey(opcKey + OpcRegistrationTexts::VendorKey);
    (void)store.DeleteKey(opcKey);
}

void TOpcServerFactory::InstallHDABrowserKey() const {
    const ComPtr<ICatRegister> reg = CategoryRegister();
    RegisterCategory(*reg, CATID_OPCHDAServer10, OpcRegistrationTexts::HDA10);
    const CATID ids[] = {CATID_OPCHDAServer10};
    const HRESULT hr = reg->RegisterClassImplCategories(FClassID, ids);
    if (FAILED(hr)) throw EComError(hr);
}

void TOpcServerFactory::RemoveHDABrowserKey() const {
    try {
        const CATID ids[] = {CATID_OPCHDAServer10};
        (void)CategoryRegister()->UnRegisterClassImplCategories(FClassID, ids);
    } catch (const std::exception&) {
    }
}

void TOpcServerFactory::UpdateRegistry(bool doRegister, const std::string& programPath, bool perUser) const {
    platform::TKeyStore store = perUser ? UserKeys() : MachineKeys();
    const std::string clsid = GUIDToString(FClassID);
    const std::string program = CanonicalProgram(programPath);
    const std::string fileName = std::filesystem::path(program).filename().string();
    const std::string appIdKey = TClassesRoot::StoreKey(OpcRegistrationTexts::AppIDKey + clsid);
    const std::string appFileKey = TClassesRoot::StoreKey(OpcRegistrationTexts::AppIDKey + fileName);
    const std::string versionKey =
        TClassesRoot::StoreKey(ClassKeyName(FClassID) + OpcRegistrationTexts::VersionIndependentProgIDKey);
    const TClassRegistration registration{FClassID, ProgID(), VersionIndependentProgID(), FDescription,
                                          program};
    std::string error;
    if (doRegister) {
        Check(RegisterClassKeys(store, registration, &error), error);
        Check(store.WriteString(appIdKey, SDefaultValueName, FDescription, &error), error);
        Check(store.WriteString(appFileKey, OpcRegistrationTexts::AppIdValue, clsid, &error), error);
        Check(store.WriteString(versionKey, SDefaultValueName, VersionIndependentProgID(), &error), error);
        InstallBrowserKey();
        InstallDA1BrowserKey(store);
        InstallHDABrowserKey();
        if (HasOpcItemServer()) OpcItemServer().OnRegisterServer(FClassID);
    } else {
        // The DA 1.0 key lives under the ProgID key: it goes before the standard removal takes that.
        RemoveDA1BrowserKey(store);
        Check(UnregisterClassKeys(store, registration, &error), error);
        (void)store.DeleteKey(appIdKey);
        (void)store.DeleteKey(appFileKey);
        (void)store.DeleteKey(versionKey);
        RemoveBrowserKey();
        RemoveHDABrowserKey();
        if (HasOpcItemServer()) OpcItemServer().OnUnregisterServer(FClassID);
    }
}

void RegisterOPCServer(const CLSID& classID, int version, const std::string& description,
                       TOpcItemServer& itemServer, const std::string& vendorName) {
    const std::string text =
        description.empty() ? std::string(OpcRegistrationTexts::ServerName) : description;
    auto factory =
        std::make_unique<TOpcServerFactory>(classID, itemServer.GetServerID(version),
                                            itemServer.GetServerVersionIndependentID(), text, vendorName);
    TRegistrationState& state = State();
    std::lock_guard g(state.Lock);
    state.VendorInfo = vendorName + " " + text;
    state.Factory = std::move(factory);
}

const TOpcServerFactory* OpcServerFactory() {
    TRegistrationState& state = State();
    std::lock_guard g(state.Lock);
    return state.Factory.get();
}

std::string OpcServerVendorInfo() {
    TRegistrationState& state = State();
    std::lock_guard g(state.Lock);
    return state.VendorInfo;
}

bool RegisterOpcServerClassObject() {
    TRegistrationState& state = State();
    std::lock_guard g(state.Lock);
    if (!state.Factory || state.Cookie != 0) return false;
    const ComPtr<IClassFactory> object = state.Factory->ClassObject();
    const TClassNames names{state.Factory->ProgID(), state.Factory->VersionIndependentProgID(),
                            state.Factory->Description()};
    DWORD cookie = 0;
    if (FAILED(CoRegisterClassObject(state.Factory->ClassID(), object.Get(), CLSCTX_LOCAL_SERVER,
                                     REGCLS_MULTIPLEUSE, &cookie, names)))
        return false;
    state.Cookie = cookie;
    return true;
}

void RevokeOpcServerClassObject() {
    TRegistrationState& state = State();
    DWORD cookie = 0;
    {
        std::lock_guard g(state.Lock);
        cookie = std::exchange(state.Cookie, 0);
    }
    if (cookie != 0) CoRevokeClassObject(cookie);
}

void RegisterServerWhenUnregistered(const std::string& programPath) {
    if (IsServerRegistered(programPath)) return;
    SaveAppLog(OpcRegistrationTexts::NotRegistered);
    try {
        if (const TOpcServerFactory* factory = OpcServerFactory()) factory->UpdateRegistry(true, programPath);
    } catch (const std::exception&) {
        // As with the switch run it stands for: whatever came of it, the start goes on.
    }
}

std::string RegisteredServerProgID() {
    const TOpcServerFactory* factory = OpcServerFactory();
    if (!factory) return {};
    try {
        // The class keys alone: the class object this process registers names itself whether or
        // not a client can find the server.
        return TClassesRoot().Read(ClassKeyName(factory->ClassID()) + "\\" + SProgIDKey).value_or("");
    } catch (const std::exception&) {
        return {};  // a key store that cannot be read names no ProgID, and the start goes on
    }
}

void RegisterOpcServerRunnerHooks() {
    RunnerHooks().CheckServerRegistration = RegisterServerWhenUnregistered;
    RunnerHooks().ServerProgID = RegisteredServerProgID;
}

bool EndOpcServer(std::chrono::milliseconds limit) {
    RevokeOpcServerClassObject();
    // A client's thread ends by itself once its client is gone; it is never joined. A write worker
    // still inside its bounded wait for the devices must not outlive the item server either.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (TAsyncCallbackThread::RunningThreads() > 0 || TAsyncWritePool::WritesInProgress() > 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::optional<int> HandleOpcRegistrationSwitches(const std::string& programPath,
                                                 const std::vector<std::string>& arguments) {
    const bool reg = HasSwitch(arguments, OpcRegistrationTexts::RegServer),
               unreg = HasSwitch(arguments, OpcRegistrationTexts::UnregServer);
    const bool regUser = HasSwitch(arguments, OpcRegistrationTexts::RegServerPerUser);
    const bool unregUser = HasSwitch(arguments, OpcRegistrationTexts::UnregServerPerUser);
    if (!reg && !unreg && !regUser && !unregUser) return std::nullopt;
    try {
        const TOpcServerFactory* factory = OpcServerFactory();
        if (!factory) throw EOpcServer(SOpcNoItemServer);
        factory->UpdateRegistry(reg || regUser, programPath, regUser || unregUser);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}

}  // namespace orvik
