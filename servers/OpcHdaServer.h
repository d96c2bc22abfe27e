#pragma once
// A client's OPC HDA side of its server object: its handle pairs, attributes, historian status,
// item ID checks, browsers, raw reads and subscriptions, and the HDA thread that lives while the
// client's IOPCHDA_DataCallback is connected. The server object forwards its IOPCHDA_Server,
// IOPCHDA_SyncRead and IOPCHDA_AsyncRead methods here (same names and arguments); every call comes
// on the main thread.
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "com/OpcHda.h"
#include "servers/OpcHdaClasses.h"

namespace orvik {

class THDAServer {
public:
    THDAServer() = default;
    // Stops the HDA thread.
    ~THDAServer();
    THDAServer(const THDAServer&) = delete;
    THDAServer& operator=(const THDAServer&) = delete;

    // The HDA connection point's sink: connecting keeps the callback and starts the HDA thread;
    // disconnecting stops the thread and lets the callback go.
    void SinkHDAConnect(ComPtr<IOPCHDA_DataCallback> callback, bool connecting);
    bool HasAsynchThread() const { return static_cast<bool>(FThread); }

    // ---- IOPCHDA_Server ----
    HRESULT GetItemAttributes(std::vector<DWORD>* attributeIDs, std::vector<std::string>* names,
                              std::vector<std::string>* descriptions, std::vector<VARTYPE>* dataTypes);
    HRESULT GetAggregates(std::vector<DWORD>* aggregateIDs, std::vector<std::string>* names,
                          std::vector<std::string>* descriptions);
    HRESULT GetHistorianStatus(OPCHDA_SERVERSTATUS* status, FILETIME* currentTime, FILETIME* startTime,
                               WORD* majorVersion, WORD* minorVersion, WORD* buildNumber,
                               DWORD* maxReturnValues, std::string* statusString, std::string* vendorInfo);
    HRESULT GetItemHandles(std::span<const std::string> itemIDs, std::span<const OPCHANDLE> clients,
                           std::vector<OPCHANDLE>* servers, std::vector<HRESULT>* errors);
    HRESULT ReleaseItemHandles(std::span<const OPCHANDLE> servers, std::vector<HRESULT>* errors);
    HRESULT ValidateItemIDs(std::span<const std::string> itemIDs, std::vector<HRESULT>* errors);
    HRESULT CreateBrowse(std::span<const DWORD> attributeIDs, std::span<const OPCHDA_OPERATORCODES> operators,
                         std::span<const VARIANT> filters, IOPCHDA_Browser** browser,
                         std::vector<HRESULT>* errors);

    // ---- IOPCHDA_SyncRead ----
    HRESULT ReadRaw(OPCHDA_TIME* startTime, OPCHDA_TIME* endTime, DWORD numValues, BOOL bounds,
                    std::span<const OPCHANDLE> servers, std::vector<OPCHDA_ITEM>* itemValues,
                    std::vector<HRESULT>* errors);
    HRESULT ReadProcessed(OPCHDA_TIME* startTime, OPCHDA_TIME* endTime, FILETIME resampleInterval,
                          std::span<const OPCHANDLE> servers, std::span<const DWORD> aggregates,
                          std::vector<OPCHDA_ITEM>* itemValues, std::vector<HRESULT>* errors);
    HRESULT ReadAtTime(std::span<const FILETIME>, std::span<const OPCHANDLE>, std::vector<OPCHDA_ITEM>*,
                       std::vector<HRESULT>*) {
        return E_NOTIMPL;
    }
    HRESULT ReadModified(OPCHDA_TIME*, OPCHDA_TIME*, DWORD, std::span<const OPCHANDLE>,
                         std::vector<OPCHDA_MODIFIEDITEM>*, std::vector<HRESULT>*) {
        return E_NOTIMPL;
    }
    HRESULT ReadAttribute(OPCHDA_TIME* startTime, OPCHDA_TIME* endTime, OPCHANDLE server,
                          std::span<const DWORD> attributeIDs, std::vector<OPCHDA_ATTRIBUTE>* attributeValues,
                          std::vector<HRESULT>* errors);

    // ---- IOPCHDA_AsyncRead ----
    HRESULT ReadRaw(DWORD transactionID, OPCHDA_TIME* startTime, OPCHDA_TIME* endTime, DWORD numValues,
                    BOOL bounds, std::span<const OPCHANDLE> servers, DWORD* cancelID,
                    std::vector<HRESULT>* errors);
    HRESULT AdviseRaw(DWORD transactionID, OPCHDA_TIME* startTime, FILETIME updateInterval,
                      std::span<const OPCHANDLE> servers, DWORD* cancelID, std::vector<HRESULT>* errors);
    HRESULT ReadProcessed(DWORD, OPCHDA_TIME*, OPCHDA_TIME*, FILETIME, std::span<const OPCHANDLE>,
                          std::span<const DWORD>, DWORD*, std::vector<HRESULT>*) {
        return E_NOTIMPL;
    }
    HRESULT AdviseProcessed(DWORD, OPCHDA_TIME*, FILETIME, std::span<const OPCHANDLE>, std::span<const DWORD>,
                            DWORD, DWORD*, std::vector<HRESULT>*) {
        return E_NOTIMPL;
    }
    HRESULT ReadAtTime(DWORD, std::span<const FILETIME>, std::span<const OPCHANDLE>, DWORD*,
                       std::vector<HRESULT>*) {
        return E_NOTIMPL;
    }
    HRESULT ReadModified(DWORD, OPCHDA_TIME*, OPCHDA_TIME*, DWORD, std::span<const OPCHANDLE>, DWORD*,
                         std::vector<HRESULT>*) {
        return E_NOTIMPL;
    }
    HRESULT ReadAttribute(DWORD transactionID, OPCHDA_TIME* startTime, OPCHDA_TIME* endTime, OPCHANDLE server,
                          std::span<const DWORD> attributeIDs, DWORD* cancelID, std::vector<HRESULT>* errors);
    HRESULT Cancel(DWORD cancelID);

private:
    void InitAsynchThread();
    void DeinitAsynchThread();
    // The pairs of the handles in order; per handle its pair or null.
    std::vector<const THDAItemInfo*> Pairs(std::span<const OPCHANDLE> servers) const;
    // Gives a read or subscription task the items of its handles and queues it on the HDA thread;
    // an unknown handle gets OPC_E_INVALIDHANDLE and the call S_FALSE.
    HRESULT QueueItemsTask(std::unique_ptr<THDAReadRawTask> task, std::span<const OPCHANDLE> servers,
                           DWORD* cancelID, std::vector<HRESULT>* errors);
    // The checks and the log line a raw read starts with; E_INVALIDARG or S_OK.
    static HRESULT CheckReadRaw(OPCHDA_TIME* startTime, OPCHDA_TIME* endTime, DWORD numValues,
                                std::size_t count, TDateTime& start, TDateTime& end);

    THDAItemsList FItems;
    ComPtr<IOPCHDA_DataCallback> FCallback;
    std::unique_ptr<THDAAsynchThread> FThread;
    std::recursive_mutex FTeardownLock;
};

}  // namespace orvik
