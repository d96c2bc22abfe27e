#pragma once
// The connection to a foreign OPC UA server: its settings, its registration with the OPC UA
// library at run start (one client with one monitored item per tag of its bound devices), values
// arriving on the library's thread straight into the tags, writes and their completion, and the hub
// that starts and stops all library clients together.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/OpcClientCore.h"
#include "opcua/UaClient.h"
#include "sources/OPCUAClientItemUnit.h"

namespace orvik {

class TOPCUAClientTag;

namespace OPCUAClientKeys {
inline constexpr const char* Timeout = "timeout";
inline constexpr const char* SessionTimeout = "sesstimeout";
inline constexpr const char* CheckPeriod = "checkperiod";
inline constexpr const char* InitPeriod = "initperiod";
inline constexpr const char* MaxMonItems = "maxmonitems";
inline constexpr const char* MaxReadItems = "maxreaditems";
inline constexpr const char* Session = "session";
inline constexpr const char* SecPolicy = "secpol";
inline constexpr const char* SecMode = "secmode";
inline constexpr const char* UserToken = "utoken";
inline constexpr const char* User = "user";
inline constexpr const char* Password = "passw";
inline constexpr const char* Certificate = "cert";
inline constexpr const char* Key = "key";
}  // namespace OPCUAClientKeys

namespace OPCUAClientTexts {
inline constexpr const char* TypeString = "UA";
inline constexpr const char* DefaultUri = "opc.tcp://localhost:4840/";
inline constexpr const char* NotBound = "Исключен из опроса, нет привязок к устройствам";
}  // namespace OPCUAClientTexts

enum TUASecurityPolicy : std::uint8_t {
    spNone = 0,
    spB128R15 = 1,
    spB256 = 2,
    spB256S256 = 3,
    spA128S256 = 4,
    spA256S256 = 5,
    spAuto = 6
};
enum TSecurityMode : std::uint8_t { smNone = 0, smSign = 1, smSignAndCrypt = 2 };
enum TUserToken : std::uint8_t { utAnonymous = 0, utUsername = 1, utCertificate = 2, utIssued = 3 };

// The library's policy mask of a policy; 63 (all) for spAuto and anything unknown.
std::uint32_t GetSecurityPolicyMask(TUASecurityPolicy policy);
// The tag quality of an OPC UA status: good 192, uncertain 64, anything else 0.
std::uint16_t QualityFromUaStatus(std::uint32_t status);
// The variant type codes a connection can write.
bool IsUaWritableType(std::uint16_t varType);
// The library's type code a written value of that tag type travels as.
std::uint32_t UaWriteTypeCode(std::uint16_t varType);

class TOPCUAServerClient : public TOPCServerClient {
public:
    // A write of one task: at most one item, keyed by the accepted tags' item handles, in the
    // order they were accepted (the order of the statuses the completion brings).
    class TUAWriteOperation : public TWriteOperation {
    public:
        using TWriteOperation::TWriteOperation;
        void AddTag(TOPCUAClientTag* tag);
        // Sends the values; false when nothing was sent.
        bool StartOperation(std::uint32_t client);
        std::uint32_t GetHandle() const;
        std::vector<std::uint32_t> FOrder;  // item handles as sent
    };

    TOPCUAServerClient();

    std::unique_ptr<TUniqueObject> CreateUnique() const override {
        return std::make_unique<TOPCUAServerClient>();
    }
    static const TSettingsTable<TOPCServerClient>& Settings();
    const TSettingsTable<TOPCServerClient>& GetSettingsTable() const override { return Settings(); }
    bool EnableSaveLogs() override;
    std::string GetTypeString() const override { return OPCUAClientTexts::TypeString; }
    std::string GetHost() const override { return FUri; }
    void SetHost(const std::string& value) override { FUri = value; }
    bool GetConnected() override;
    std::unique_ptr<TWriteOperation> PrepareOperation(TOPCWriteTask* task) override;
    void SaveSettings(INode& node) override;
    void LoadSettings(const TXmlNode& node) override;
    // Blocks until the library has browsed; the position text is not used by this kind.
    bool BrowseOPCServer(TOPCItemsGroup* parent, bool force, bool full, const std::string& position) override;
    bool BrowseOPCServerRecursive(TOPCItemsGroup* parent, const std::string& position) override;
    // Any thread, while a browse runs.
    void CancelBrowse() override;
    // Reads a browse XML into the space (top branches, marked read) or under the parent.
    void ProcessOPCUASpace(const TXmlDocument& document, TOPCItemsGroup* parent, std::uint32_t oneLevel);
    std::uint32_t GetBrowseHandle() const { return FBrowseHandle.load(); }
    void FinishAllOperations(bool needLock) override;
    bool Start() override;
    void Stop() override;

    // Library thread: one status per value written, in the order sent.
    void ProcessOnWriteComplete(std::uint32_t transaction, std::uint32_t count,
                                const std::uint32_t* statuses);
    std::uint32_t GetSecurityPolicyMask() const { return orvik::GetSecurityPolicyMask(FSecurePolicy); }
    // The library's settings record; its texts point into the strings given, which outlive it.
    struct TParamsTexts {
        std::string Url;
        std::u16string Session, User, Password, Certificate, Key, Name;
    };
    TUaClientParams InitClient(TParamsTexts& texts) const;
    // Whether an OPC UA client device of the configuration is bound to this connection.
    bool IsHasBind() const;
    std::uint32_t GetHandle() const { return FHandle; }
    std::size_t GetPendingCount();

    std::string FSession;
    std::string FUserName;
    std::string FPassword;  // deciphered; never logged
    std::string FCertificate;
    std::string FPrivateKey;
    std::uint32_t FTimeout = 5000;
    std::uint32_t FSessionTimeout = 300000;
    std::uint32_t FCheckPeriod = 30000;
    std::uint32_t FReinitPeriod = 60000;
    std::uint32_t FMaxMonItemsPerRead = 100;
    std::uint32_t FMaxItemsPerRead = 100;
    TUASecurityPolicy FSecurePolicy = spNone;
    TSecurityMode FSecurityMode = smNone;
    TUserToken FUserToken = utAnonymous;

private:
    void InitDeviceTags();
    // The library's browse callbacks; the context is the browsing connection.
    static int OnBrowseEvent(void* context, const char16_t* message);
    static bool OnUntrustedCertificateEvent(void* context, const char16_t* description);

    std::string FUri = OPCUAClientTexts::DefaultUri;
    std::uint32_t FHandle = 0;
    std::atomic<bool> FRegistered{false};  // this run
    // Shared by the browsing thread and the one that cancels.
    std::atomic<std::uint32_t> FBrowseHandle{0};
    std::atomic<bool> FBrowseCanceled{false};
    // The user's answer to this connection's certificate question during its browse.
    std::atomic<bool> FCertificateAnswer{false};
    // Between Start and Stop: the registered tags, and the writes waiting for completion (the
    // operations themselves are owned by the base's list), under the operations lock.
    std::unique_ptr<std::unordered_map<std::uint32_t, TOPCUAClientTag*>> FTags;
    std::unique_ptr<std::unordered_map<std::uint32_t, TUAWriteOperation*>> FOperations;
};

// Starts and stops every library client together; the item and client indexes live as long as it.
class TOPCUaClientThread {
public:
    TOPCUaClientThread();
    ~TOPCUaClientThread();
    TOPCUaClientThread(const TOPCUaClientThread&) = delete;
    TOPCUaClientThread& operator=(const TOPCUaClientThread&) = delete;
    void Start();
    void Stop();
};

// The process-wide indexes of the current run (from the hub's creation to its end); tests and the
// connection reach them through these.
void RegisterUaItem(std::uint32_t handle, TOPCUAClientTag* tag);
void RegisterUaClient(std::uint32_t handle, TOPCUAServerClient* client);
// The library's callbacks.
void OnClientTagUpdateEvent(const TItemValue* value);
void OnClientWriteComplete(std::uint32_t client, std::uint32_t transaction, std::uint32_t count,
                           const std::uint32_t* statuses);

// The connection kind and the processing thread's start and stop of the remote connections.
void RegisterOPCUAClient();

}  // namespace orvik
