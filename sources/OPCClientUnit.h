#pragma once
// A reusable OPC DA client: one TOpcSimpleClient holds the connection to one server of this process
// (reached by its class object: there is no DCOM) and its groups; each TOpcGroup is an OPC group with
// its items. Values arrive through the DA 2.0 callback; reads, writes (single or batched, sync or
// async), status, item properties and browsing are calls on the owner's thread.
//
// Threads: the owner makes every call. The server's callbacks (data changes, write completions, the
// shutdown request) arrive on the server's threads: a group's lock guards its item records between
// them and the owner. A shutdown request only marks the client; the server object and the groups are
// released on the owner's thread at the start of its next call, so a shutdown never frees what the
// owner is using.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "com/ComObjects.h"
#include "com/OpcDa.h"
#include "foundation/DateTimeUnit.h"
#include "foundation/Exceptions.h"
#include "foundation/Variants.h"
#include "servers/OpcUtils.h"

namespace orvik {

namespace OpcClientTexts {
inline constexpr const char* ProgIDMustBeSpecified = "Server ProgID must be specified";
inline constexpr const char* NotAllowedOnActiveServer = "Operation not allowed on active server";
inline constexpr const char* RequiresActiveServer = "Operation requires active server";
inline constexpr const char* NoBrowseInterface = "Server does not support IOPCBrowseServerAddressSpace";
inline constexpr const char* ServerNotAssigned = "Opc server is not assigned";
inline constexpr const char* GroupTwice = "Cannot add group to server twice";
inline constexpr const char* NotAllowedOnActiveGroup = "Operation not allowed on active group";
inline constexpr const char* DuplicateGroupName = "Duplicate group name not allowed";
inline constexpr const char* GroupMustBeConnected = "Group must be connected";
inline constexpr const char* InsufficientRights = "Insufficient access rights";
inline constexpr const char* RequiresAdviseGroup = "Operation requires advise group";
inline constexpr const char* NoActiveAdvise = "No active advise (Unexpected)";
inline constexpr const char* GroupCannotFindClient = "Group cannot find client";
inline constexpr const char* BadEUInfo = "Server provided EUInfo incorrect type";
inline constexpr const char* AddGroupCall = "AddGroup";
inline constexpr const char* AddItemsCall = "AddItems";
inline constexpr const char* ListIndexOutOfBounds = "List index out of bounds (%d)";
inline constexpr const char* DuplicateItem = "String list does not allow duplicates";
inline constexpr const char* BrowseIdFormat = "%s (%s)";
inline constexpr const char* DefaultGroupName = "TOpcGroup";
}  // namespace OpcClientTexts

class TOpcSimpleClient;
class TOpcGroup;

class EOpcClient : public Exception {
public:
    using Exception::Exception;
    // The code's text (asked of the client's server when one is given), then ": " and text if any.
    static EOpcClient CreateHResult(const TOpcSimpleClient* client, HRESULT code,
                                    const std::string& text = {});
};

enum class TEuType : std::uint8_t { euNone, euAnalog, euEnumerated };
enum class TUpdateType : std::uint8_t { umNone, umSync, umASync };

struct TItemInfo {
    HRESULT LastResult = S_OK;
    std::string AccessPath;
    std::string ItemID;
    bool Active = false;
    OPCHANDLE hClient = 0;
    OPCHANDLE hServer = 0;
    TAccessRights AccessRights;
    TEuType EUType = TEuType::euNone;
    TVariant EUInfo;
    bool EUInfoChecked = false;
    VARTYPE CanonicalDataType = VT_EMPTY;
    TVariant Value;
    TDateTime Timestamp;
    std::uint16_t Quality = 0;
};

struct TUpdateInfo {
    int Index = 0;
    TVariant Value;
};

struct TServerStatus {
    TDateTime StartTime;
    TDateTime CurrentTime;
    TDateTime LastUpdateTime;
    DWORD ServerState = 0;
    DWORD GroupCount = 0;
    DWORD BandWidth = 0;
    WORD MajorVersion = 0;
    WORD MinorVersion = 0;
    WORD BuildNumber = 0;
    WORD Reserved = 0;
    std::string VendorInfo;
};

struct TItemProperty {
    DWORD ID = 0;
    std::string Desc;
    VARTYPE Datatype = VT_EMPTY;
    TVariant Value;
    HRESULT Error = S_OK;
};
using TItemProperties = std::vector<TItemProperty>;

using TNotifyEvent = std::function<void(TOpcSimpleClient* sender)>;
using TDataChangeEvent = std::function<void(TOpcGroup* sender, int itemIndex, const TVariant& newValue,
                                            std::uint16_t newQuality, TDateTime newTimestamp)>;
using TWriteCompleteEvent =
    std::function<void(TOpcGroup* sender, DWORD transID, int itemIndex, HRESULT result)>;
using TMultiWriteCompleteEvent =
    std::function<void(TOpcGroup* sender, DWORD transID, DWORD count, std::span<const OPCHANDLE> clientItems,
                       std::span<const HRESULT> errors)>;
using TBrowseNodeEvent =
    std::function<void*(void* parent, const std::string& browseId, const std::string& itemId, bool leaf)>;
using TOleCheckErrorEvent = std::function<void(const std::string& message)>;

// One browse: where nodes and errors go, and a cancel flag any thread may set.
class TBrowseManager {
public:
    TBrowseManager(TBrowseNodeEvent onNode, TOleCheckErrorEvent onError)
        : FBrowseNodeEvent(std::move(onNode)), FErrorEvent(std::move(onError)) {}
    void Reset() { FCanceled.store(false); }
    void Cancel() { FCanceled.store(true); }
    bool GetCanceled() const { return FCanceled.load(); }
    void* BrowseNodeEvent(void* parent, const std::string& browseId, const std::string& itemId, bool leaf);
    void OleCheckErrorEvent(const std::string& message);
    // True for a success code; a failure raises without an error event, else goes to it (with the
    // browse ID in parentheses when one is given) and answers false.
    bool OleCheckBrowseWithEvent(HRESULT hr, const std::string& browseId = {});

private:
    TBrowseNodeEvent FBrowseNodeEvent;
    TOleCheckErrorEvent FErrorEvent;
    std::atomic<bool> FCanceled{false};
};

class TDa2Sink;

class TOpcGroup {
public:
    explicit TOpcGroup(TOpcSimpleClient* client);
    ~TOpcGroup();
    TOpcGroup(const TOpcGroup&) = delete;
    TOpcGroup& operator=(const TOpcGroup&) = delete;

    TOpcSimpleClient* Client() const;
    void Assign(const TOpcGroup& source);
    std::string GetDisplayName() const;

    void Connect();
    void Disconnect();
    bool IsConnected() const { return static_cast<bool>(FOpcGroup); }

    const std::string& GetName() const { return FName; }
    void SetName(const std::string& name);
    DWORD GetUpdateRate() const { return FUpdateRate; }
    void SetUpdateRate(DWORD rate);
    float GetPercentDeadband() const { return FPercentDeadband; }
    void SetPercentDeadband(float value);
    bool GetActive() const { return FActive; }
    void SetActive(bool value);
    const std::vector<std::string>& GetItems() const { return FItems; }
    void SetItems(const std::vector<std::string>& items);
    const std::string& GetAccessPath() const { return FAccessPath; }
    void SetAccessPath(const std::string& path);
    bool GetSortedItemList() const { return FSorted; }
    void SetSortedItemList(bool sorted);
    bool GetUseSyncOnly() const { return FUseSyncOnly; }
    void SetUseSyncOnly(bool value) { FUseSyncOnly = value; }
    const std::string& GetServerAssignedName() const { return FServerAssignedName; }
    LONG GetTimebias() const { return FTimebias; }
    TOpcDataAccessType GetDataAccessType() const;
    DWORD GetLastTransID() const { return FTransIDCounter; }
    DWORD GetLastCancelID() const { return FCancelID; }
    std::int64_t GetUpdateTimestamp() const { return FUpdateTimestamp; }
    void SetUpdateTimestamp(std::int64_t value) { FUpdateTimestamp = value; }
    OPCHANDLE GetClientHandle() const { return FClientHandle; }
    ComPtr<IUnknown> GetGroupInterface() const { return FOpcGroup; }

    void SetOnDataChange(TDataChangeEvent e) { FOnDataChange = std::move(e); }
    void SetOnWriteComplete(TWriteCompleteEvent e) { FOnWriteComplete = std::move(e); }
    void SetOnMultiWriteComplete(TMultiWriteCompleteEvent e) { FOnMultiWriteComplete = std::move(e); }

    void BeginUpdate();
    void EndUpdate();
    void AsyncBeginUpdate();
    void AsyncEndUpdate();
    void SyncWriteItem(int index, const TVariant& value);
    void ASyncWriteItem(int index, const TVariant& value);
    TVariant SyncReadItem(int index);
    TVariant GetItemValue(int index);
    std::uint16_t GetItemQuality(int index);
    TDateTime GetItemTimestamp(int index);
    HRESULT GetItemLastResult(int index);
    std::string GetItemID(int index);
    std::string GetItemAccessPath(int index);
    TAccessRights GetItemAccessRights(int index);
    VARTYPE GetItemCanonicalDataType(int index);
    bool GetItemActive(int index);
    void SetItemActive(int index, bool active);
    void ItemCheckAccessRights(int index, TAccessRights required);
    void Refresh();
    bool ItemAnalogRange(int index, double& low, double& high);
    bool ItemEnumeratedNames(int index, std::vector<std::string>& names);
    // A copy of the item's record.
    TItemInfo GetItemInfo(int index);
    int ItemInfoCount() const;

    void OpcCheck(HRESULT hr, const std::string& text = {}) const;

private:
    friend class TOpcSimpleClient;
    friend class TOpcGroupCollection;
    friend class TDa2Sink;
    void ConnectTo(IOPCServer* server);
    void DisconnectFrom(IOPCServer* server);
    // Connected group, index within the records. The record getters serve no shutdown: the events,
    // on the server's threads, may call them.
    void CheckItem(int index) const;
    void DoWriteItem(int index, const TVariant& value, TUpdateType kind);
    void WriteNow(std::span<const OPCHANDLE> servers, std::span<const VARIANT> values, bool async,
                  std::vector<HRESULT>& errors);
    void CheckEUInfo(TItemInfo& info);
    // Callback side.
    void DataChange(std::span<const OPCHANDLE> clientItems, std::span<const VARIANT> values,
                    std::span<const WORD> qualities, std::span<const FILETIME> timeStamps);

    TOpcSimpleClient* FClient;
    std::string FName;
    std::string FServerAssignedName;
    std::vector<std::string> FItems;
    mutable std::recursive_mutex FItemLock;  // guards FItemInfo
    std::vector<TItemInfo> FItemInfo;
    DWORD FUpdateRate = 1000;
    std::int64_t FUpdateTimestamp = 0;
    bool FActive = true;
    float FPercentDeadband = 0;
    LONG FTimebias = 0;
    OPCHANDLE FServerHandle = 0;
    OPCHANDLE FClientHandle = 0;  // from the handle table, never an address
    ComPtr<IUnknown> FOpcGroup;
    ComPtr<IOPCServer> FServer;  // the server the group was added to
    TOpcDataAccessType FDataAccessType = TOpcDataAccessType::opcDA1;
    DWORD FDa2Cookie = 0;
    ComPtr<TDa2Sink> FSink;
    std::atomic<DWORD> FTransIDCounter{0};
    DWORD FCancelID = 0;
    bool FUseSyncOnly = false;
    bool FSorted = false;
    std::string FAccessPath;
    std::vector<TUpdateInfo> FUpdateList;
    TUpdateType FUpdating = TUpdateType::umNone;
    TDataChangeEvent FOnDataChange;
    TWriteCompleteEvent FOnWriteComplete;
    TMultiWriteCompleteEvent FOnMultiWriteComplete;
};

class TOpcGroupCollection {
public:
    explicit TOpcGroupCollection(TOpcSimpleClient* owner) : FOwner(owner) {}
    TOpcSimpleClient* GetOwner() const { return FOwner; }
    TOpcGroup* Add();
    int Count() const { return static_cast<int>(FGroups.size()); }
    TOpcGroup* GetGroup(int index) const;
    void SetGroup(int index, const TOpcGroup& source) { GetGroup(index)->Assign(source); }
    void Delete(int index);
    void ServerAddGroups(IOPCServer* server);
    void ServerRemoveGroups();

private:
    TOpcSimpleClient* FOwner;
    std::vector<std::unique_ptr<TOpcGroup>> FGroups;
};

class TShutdownSink;

class TOpcSimpleClient {
public:
    TOpcSimpleClient();
    virtual ~TOpcSimpleClient();
    TOpcSimpleClient(const TOpcSimpleClient&) = delete;
    TOpcSimpleClient& operator=(const TOpcSimpleClient&) = delete;

    void Connect(bool noGroups = false);
    void Disconnect();
    void ConnectGroups();
    void DisconnectGroups();

    TOpcGroupCollection& Groups() { return *FGroups; }
    // True while a server object is held and no shutdown request has come.
    bool GetActive() const { return FActive.load(); }
    void SetActive(bool value);
    const std::string& GetHostName() const { return FHostName; }
    void SetHostName(const std::string& host);
    const std::string& GetProgID() const { return FProgID; }
    void SetProgID(const std::string& progID);
    const std::string& GetClientName() const { return FClientName; }
    void SetClientName(const std::string& name) { FClientName = name; }
    const std::string& GetServerDesc() const { return FServerDesc; }
    const std::string& GetVendorName() const { return FVendorName; }
    std::string GetShutdownReason() const;
    bool GetSortedItemLists() const { return FSortedItemLists; }
    void SetSortedItemLists(bool sorted);
    ComPtr<IOPCServer> GetOpcServer() const { return FOpcServer; }
    void SetOnConnect(TNotifyEvent e) { FOnConnect = std::move(e); }
    void SetOnDisconnect(TNotifyEvent e) { FOnDisconnect = std::move(e); }
    void SetOnServerShutdown(TNotifyEvent e) { FOnServerShutdown = std::move(e); }

    TServerStatus GetServerStatus();
    TItemProperties GetItemProperties(const std::string& itemID);
    void UpdateProperties(const std::string& itemID, TItemProperties& properties);
    virtual void BrowseItems(TBrowseManager& manager, void* parent, const std::string& position, bool full);
    void BrowseSingleBranch(TBrowseManager& manager, IOPCBrowseServerAddressSpace& browse, bool full,
                            void* parent, const std::string& parentIdItem);
    void GetAllItems(std::vector<std::string>& list);
    bool SupportsBrowsing();
    bool ShutdownConnected() const { return FShutdownCookie != 0; }
    std::string GetErrorString(HRESULT code) const;
    void OpcCheck(HRESULT hr) const;

private:
    friend class TShutdownSink;
    friend class TOpcGroup;
    friend class TOpcGroupCollection;
    // A shutdown request that came since the last call is served here, on the owner's thread.
    void ServeShutdown();
    void ShutdownRequest(const std::string& reason);
    void ReleaseServer();
    void GetAllItemsOf(IOPCBrowseServerAddressSpace& browse, std::vector<std::string>& list);

    std::unique_ptr<TOpcGroupCollection> FGroups;
    ComPtr<IOPCServer> FOpcServer;
    std::string FHostName;
    std::string FProgID;
    std::string FServerDesc;
    std::string FVendorName;
    std::atomic<bool> FActive{false};
    std::atomic<bool> FShutdownPending{false};
    TNotifyEvent FOnConnect, FOnDisconnect, FOnServerShutdown;
    mutable std::mutex FReasonLock;
    std::string FShutdownReason;
    DWORD FShutdownCookie = 0;
    ComPtr<TShutdownSink> FShutdownSink;
    bool FSortedItemLists = false;
    std::string FClientName;
};

// The client's sinks: the server holds them through its subscriptions, possibly after the client
// has let them go, so each one is detached from its owner under its own lock.
class TDa2Sink final : public TComObject<IOPCDataCallback> {
public:
    explicit TDa2Sink(TOpcGroup* group) : FGroup(group) {}
    void Detach();
    HRESULT OnDataChange(DWORD transactionID, OPCHANDLE group, HRESULT masterQuality, HRESULT masterError,
                         std::span<const OPCHANDLE> clientItems, std::span<const VARIANT> values,
                         std::span<const WORD> qualities, std::span<const FILETIME> timeStamps,
                         std::span<const HRESULT> errors) override;
    HRESULT OnReadComplete(DWORD, OPCHANDLE, HRESULT, HRESULT, std::span<const OPCHANDLE>,
                           std::span<const VARIANT>, std::span<const WORD>, std::span<const FILETIME>,
                           std::span<const HRESULT>) override {
        return S_OK;
    }
    HRESULT OnWriteComplete(DWORD transactionID, OPCHANDLE group, HRESULT masterError,
                            std::span<const OPCHANDLE> clientItems, std::span<const HRESULT> errors) override;
    HRESULT OnCancelComplete(DWORD, OPCHANDLE) override { return S_OK; }

private:
    std::mutex FLock;
    TOpcGroup* FGroup;
};

class TShutdownSink final : public TComObject<IOPCShutdown> {
public:
    explicit TShutdownSink(TOpcSimpleClient* client) : FClient(client) {}
    void Detach();
    HRESULT ShutdownRequest(const std::string& reason) override;

private:
    std::mutex FLock;
    TOpcSimpleClient* FClient;
};

}  // namespace orvik
