#pragma once
// The OPC DA/HDA item server of this program: every tag of the running configuration's global tag
// list is an item (its ID the tag's full name, its handle the tag's index in the list). Also the
// count of connected OPC DA clients with the run control it drives, the OPC DA write road to the
// devices' write tasks, and what the server needs before its class is registered.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "servers/OpcItemServer.h"

namespace orvik {

namespace OpcDaServerTexts {
inline constexpr const char* CheckItemIDUnknown = "CheckItemID OPC_E_UNKNOWNITEMID - ";
inline constexpr const char* GetItemHandleUnknown = "GetItemHandle OPC_E_UNKNOWNITEMID - ";
inline constexpr const char* ExtendedInfoInvalid = "GetExtendedItemInfo OPC_E_INVALIDITEMID - ";
inline constexpr const char* ClientName = "Имя OPC клиента: ";
inline constexpr const char* AddGroup = "Добавление OPC группы: ";
inline constexpr const char* RemoveGroup = "Удаление OPC группы: ";
inline constexpr const char* AddItem = "Добавление OPC тега: ";
inline constexpr const char* RemoveItem = "Удаление OPC тега: ";
inline constexpr const char* CallbackError = "Сбой при callback вызове, отключение от OPC клиента";
inline constexpr const char* ClientConnect = "Подключение OPC клиента";
inline constexpr const char* ClientDisconnect = "Отключение OPC клиента";
// Joins a client's name to the two above.
inline constexpr const char* NameSeparator = ": ";
inline constexpr const char* TooManyWrites =
    "Превышено максимальное количество запросов на присвоение в устройстве \"%s\"";
inline constexpr const char* WriteInfo = "Запись значения %s в тег %s, источник OPC DA";
inline constexpr const char* SpaceError = "Ошибка формирования OPC пространства";
inline constexpr const char* SpaceErrorFormat = "%s: %s";
inline constexpr const char* SpaceItemErrorFormat = "%s: %s (%s)";
}  // namespace OpcDaServerTexts

// What the class registration of the OPC server is given.
// {4213F848-BA0D-430E-B4AE-CAC2E7BF5A4C}; the AppID is the same GUID.
inline constexpr CLSID CLSID_OrvikServer{
    0x4213F848, 0xBA0D, 0x430E, {0xB4, 0xAE, 0xCA, 0xC2, 0xE7, 0xBF, 0x5A, 0x4C}};
inline constexpr int OpcDaServerVersion = 1;
inline constexpr const char* OpcDaServerDescription = "Orvik сервер";
inline constexpr const char* OpcDaServerVendor = "Orvik";

// A device takes at most this many pending write tasks; a further item is refused.
inline constexpr std::size_t OpcMaxPendingWrites = 32;
inline constexpr HRESULT OPC_E_WRITEQUERY = MakeHResult(0xC0048000u);
// How long a write waits for its devices before it gives their items up with E_FAIL: a device
// whose step never runs (polling stopped, say) would otherwise hold the write and its thread for ever.
inline constexpr std::chrono::milliseconds OpcWriteWaitLimit{60000};
// The limit in force (tests shorten it).
std::chrono::milliseconds GetOpcWriteWaitLimit();
void SetOpcWriteWaitLimit(std::chrono::milliseconds limit);

class TBaseOpcServer : public TOpcItemServer {
public:
    TBaseOpcServer();
    ~TBaseOpcServer() override;

    void UnhandledException(const std::exception& e) override;
    std::uint32_t Options() const override;
    bool SubscribeToItem(std::int32_t itemHandle, TOpcItemUpdateEvent updateEvent) override;
    void UnsubscribeToItem(std::int32_t itemHandle) override;
    std::int32_t GetExtendedItemInfo(const std::string& itemId, std::string& accessPath, IEUInfoPtr& euInfo,
                                     TVarType& canonicalType, std::string& description,
                                     TAccessRights& rights) override;
    void CheckItemID(const std::string& itemId) override;
    std::int32_t GetItemHandle(const std::string& itemId) override;
    void ReleaseHandle(std::int32_t) override {}
    void ListItemIDs(TItemIdList& root) override;
    void GetItemValue(std::int32_t itemHandle, TVariant& value, std::uint16_t& quality) override;
    HRESULT SetItemsValues(std::span<const std::int32_t> itemHandles, std::span<const TVariant> values,
                           std::span<HRESULT> errors, const std::atomic<bool>* cancel) override;
    void OnClientConnect(TOpcClientBase& client) override;
    void OnClientDisconnect(TOpcClientBase& client) override;
    void OnClientSetName(TOpcClientBase& client) override;
    void OnAddGroup(TOpcGroupBase& group) override;
    void OnRemoveGroup(TOpcGroupBase& group) override;
    void OnAddItem(TOpcGroupItemBase& item) override;
    void OnRemoveItem(TOpcGroupItemBase& item) override;
    void OnItemValueChange(TOpcGroupItemBase&) override {}
    // Counts the group's client down once and has it disconnected on the main thread; a client whose
    // disconnect came first is neither.
    void GroupCallbackError(const std::exception& e, TOpcGroupBase& group, bool isRead) override;

    // Handles name positions of one run's global tag list. The number changes whenever that list is
    // built or about to be cleared: whoever keeps a handle with an older number resolves the item
    // again by its ID.
    std::uint32_t GetHandlesGeneration() const { return FHandlesGeneration.load(); }
    // The run steps call these (through the run hooks).
    void OnGlobalTagsBuilt();
    void OnGlobalTagsClearing();

private:
    std::atomic<std::uint32_t> FHandlesGeneration{0};
    // The clients the count holds, from their connect to their disconnect, each with the number of
    // the failed callback that counted it down (0 while none has). A client is counted down once,
    // by whichever comes first; a failure of its groups handled after its disconnect (they go only
    // after it, and its stop serves the loop) finds it gone. A posted disconnect acts only while its
    // number is still there.
    std::mutex FMarksLock;
    std::map<const TOpcClientBase*, std::uint64_t> FCountedClients;
    std::uint64_t FMarkSerial = 0;
};

// The program's item server; its class name names the COM class ("Orvik.OrvikServer.1").
class OrvikServer final : public TBaseOpcServer {
public:
    std::string GetServerVersionIndependentID() override { return "OrvikServer"; }
};

// The unit's own reference to the item server (the run control clears its tree); null when none.
TBaseOpcServer* BaseOpcServer();

// Asks the layer to take the process's security from the server's AppID; the client side has set
// it already, so the answer (refused) is ignored.
void InitialiseServerSecurity();
// At the program's start: the security call, the item server (made once) and the run hooks that
// keep its handles and browse tree to the current tag list.
void initOPCDA();
// The run hooks alone, for whoever makes an item server itself.
void RegisterOpcDaRunHooks();
// True when the class store has "AppID\{...}" and "CLSID\{...}\LocalServer32" names programPath
// (both resolved to their real paths when they can be; compared as they stand, case kept).
bool IsServerRegistered(const std::string& programPath);

}  // namespace orvik
