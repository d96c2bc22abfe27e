/*
 * Answers one client's OPC HDA calls. Item IDs are first turned into handle pairs kept in FItems,
 * and the read calls find their items by looking the server handles up in that list. Synchronous
 * reads get their data before they return, while asynchronous ones become tasks on FThread, which
 * delivers the results to the client's callback. That thread exists only between a connect and a
 * disconnect of the callback, so the client has to connect before it makes an asynchronous
 * request. Where a call takes several items, each gets its own entry in the error list, and one
 * bad item turns the answer into S_FALSE without stopping the others.
 */
#include "servers/OpcHdaServer.h"

#include <cstdio>

#include <fmt/printf.h>

#include "com/ComProxy.h"
#include "foundation/Dispatcher.h"
#include "foundation/FormatsUnit.h"
#include "foundation/Logs.h"
#include "foundation/OSUnit.h"
#include "servers/OpcItemProperties.h"
#include "servers/OpcItemServer.h"
#include "servers/OpcRegistration.h"

namespace orvik {

namespace {

// 100-ns units of the interface's intervals in one millisecond.
constexpr std::uint64_t FileTimeUnitsPerMs = 10000;

// The file version "major.minor.release.build" as the status reports it; 0 where it has none.
void OpcHdaServerFileVersionParts(WORD& major, WORD& minor, WORD& build) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    const int n = std::sscanf(VersionInfo().GetFileVersion().c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
    major = n >= 1 ? static_cast<WORD>(a) : 0;
    minor = n >= 2 ? static_cast<WORD>(b) : 0;
    build = n >= 4 ? static_cast<WORD>(d) : 0;
}

}  // namespace

THDAServer::~THDAServer() {
    // DeinitAsynchThread rethrows what it logs, and an exception that left a destructor would end
    // the process.
    try {
        DeinitAsynchThread();
    } catch (const std::exception&) {
        // Logged by DeinitAsynchThread; the object goes all the same.
    }
}

// Starts or ends the client's asynchronous side as its callback comes and goes. On connect the
// callback is stored first, because InitAsynchThread does nothing without one. On disconnect the
// thread is stopped and freed before this object lets go of its own reference.
void THDAServer::SinkHDAConnect(ComPtr<IOPCHDA_DataCallback> callback, bool connecting) {
    if (connecting) {
        FCallback = std::move(callback);
        InitAsynchThread();
        return;
    }
    DeinitAsynchThread();
    FCallback.Reset();
}

// Does nothing when a thread already exists or no callback is set. The callback pointer is not
// handed over directly: it is marshalled into a stream, from which the new thread obtains a
// reference of its own. When marshalling fails, EOpcError is thrown and FThread stays null, so
// asynchronous calls go on being refused.
void THDAServer::InitAsynchThread() {
    if (FThread || !FCallback) return;
    TMarshalHolderPtr stream;
    const HRESULT hr =
        CoMarshalInterThreadInterfaceInStream(IOPCHDA_DataCallback::InterfaceId, FCallback.Get(), &stream);
    if (FAILED(hr)) throw EOpcError(hr);
    FThread = std::make_unique<THDAAsynchThread>(std::move(stream));
    FThread->Start();
}

void THDAServer::DeinitAsynchThread() {
    // Held for the whole teardown: a second caller waits here and, once the first has succeeded,
    // finds FThread null and returns, so the thread is not joined or freed twice.
    std::lock_guard g(FTeardownLock);
    if (!FThread) return;
    try {
        // Stopping also ends a read that waits for the devices, so this never waits on a device.
        FThread->Stop();
        // The thread object has to outlive its own Execute, so it is freed only after the wait.
        // Tasks still on its list go with it, without a call to the client.
        FThread->WaitFor();
        FThread.reset();
    } catch (const std::exception& e) {
        SaveAppLog(OpcHdaTexts::DeinitThreadError + std::string(e.what()));
        throw;
    }
}

// Looks up the pair of each server handle. The result runs parallel to the input, with null where
// a handle is unknown, so callers can use one index for both. A handle that was given out several
// times resolves to its first pair, and with it to that pair's client handle. The pointers belong
// to FItems and are dead once ReleaseItemHandles deletes the pair, so copy what is needed before
// anything that can let other calls run.
std::vector<const THDAItemInfo*> THDAServer::Pairs(std::span<const OPCHANDLE> servers) const {
    std::vector<const THDAItemInfo*> pairs;
    pairs.reserve(servers.size());
    for (OPCHANDLE h : servers) {
        const long index = FItems.FindItemByServerHandle(h);
        pairs.push_back(index >= 0 ? FItems.GetItem(static_cast<std::size_t>(index)) : nullptr);
    }
    return pairs;
}

// ---- IOPCHDA_Server ----

HRESULT THDAServer::GetItemAttributes(std::vector<DWORD>* attributeIDs, std::vector<std::string>* names,
                                      std::vector<std::string>* descriptions,
                                      std::vector<VARTYPE>* dataTypes) {
    // The four lists describe the attributes by position: entry i of each belongs to the same
    // attribute. An attribute added here also has to be accepted by IsServedHDAAttribute and
    // filled in by GetAttributeValues, or reads of it are refused.
    if (!attributeIDs || !names || !descriptions || !dataTypes) return E_POINTER;
    *attributeIDs = {OPCHDA_DATA_TYPE, OPCHDA_DESCRIPTION, OPCHDA_ITEMID};
    *names = {OpcHdaTexts::AttrDataTypeName, OpcHdaTexts::AttrDescriptionName, OpcHdaTexts::AttrItemIdName};
    *descriptions = {OpcHdaTexts::AttrDataTypeDesc, OpcHdaTexts::AttrDescriptionDesc,
                     OpcHdaTexts::AttrItemIdDesc};
    *dataTypes = {VT_I2, VT_LPWSTR, VT_LPWSTR};
    return S_OK;
}

HRESULT THDAServer::GetAggregates(std::vector<DWORD>* aggregateIDs, std::vector<std::string>* names,
                                  std::vector<std::string>* descriptions) {
    // No aggregates are offered, which matches ReadProcessed refusing its items. Each list is
    // optional here, so a null pointer is skipped and not answered with E_POINTER.
    if (aggregateIDs) aggregateIDs->clear();
    if (names) names->clear();
    if (descriptions) descriptions->clear();
    return S_OK;
}

HRESULT THDAServer::GetHistorianStatus(OPCHDA_SERVERSTATUS* status, FILETIME* currentTime,
                                       FILETIME* startTime, WORD* majorVersion, WORD* minorVersion,
                                       WORD* buildNumber, DWORD* maxReturnValues, std::string* statusString,
                                       std::string* vendorInfo) {
    if (!status || !currentTime || !startTime || !majorVersion || !minorVersion || !buildNumber ||
        !maxReturnValues || !statusString || !vendorInfo)
        return E_POINTER;
    return ComBoundary([&] {
        TOpcItemServer& server = OpcItemServer();
        *status = OPCHDA_UP;
        server.GetTimeStamp(*currentTime);
        *startTime = server.StartupTime();
        OpcHdaServerFileVersionParts(*majorVersion, *minorVersion, *buildNumber);
        *maxReturnValues = 0;
        *vendorInfo = OpcServerVendorInfo();
        *statusString = *vendorInfo;
        return S_OK;
    });
}

HRESULT THDAServer::GetItemHandles(std::span<const std::string> itemIDs, std::span<const OPCHANDLE> clients,
                                   std::vector<OPCHANDLE>* servers, std::vector<HRESULT>* errors) {
    if (servers) servers->clear();
    if (errors) errors->clear();
    if (itemIDs.empty() || clients.size() != itemIDs.size()) return E_INVALIDARG;
    if (!servers || !errors) return E_POINTER;
    return ComBoundary([&]() -> HRESULT {
        TOpcItemServer& server = OpcItemServer();
        const std::size_t n = itemIDs.size();
        // Results are gathered in local lists and moved to the caller at the end, so an exception
        // that leaves the loop finds the caller's lists still empty.
        std::vector<OPCHANDLE> handles(n, 0);
        std::vector<HRESULT> e(n, S_OK);
        bool failed = false;
        for (std::size_t i = 0; i < n; ++i) {
            try {
                handles[i] = static_cast<OPCHANDLE>(server.GetItemHandle(itemIDs[i]));
                // Reached only when the item server gave a handle, so a refused ID leaves no pair
                // behind. Asking for the same item again adds another pair, even when the handle
                // is the same. With three IDs of which the second is refused, the answer is
                // S_FALSE, the second handle is InvalidHandle, and two pairs are added.
                FItems.Add(std::make_unique<THDAItemInfo>(clients[i], handles[i], itemIDs[i]));
            } catch (const EComError& error) {
                handles[i] = InvalidHandle;
                e[i] = error.ErrorCode();
                failed = true;
            }
        }
        *servers = std::move(handles);
        *errors = std::move(e);
        return failed ? S_FALSE : S_OK;
    });
}

// Deletes one pair, the first found, per handle in the request. An item whose handle was obtained
// twice therefore has to be released twice. With a single pair for handle 7, a request for {7, 7}
// gives S_OK for the first entry, OPC_E_INVALIDHANDLE for the second, and S_FALSE for the call.
HRESULT THDAServer::ReleaseItemHandles(std::span<const OPCHANDLE> servers, std::vector<HRESULT>* errors) {
    if (errors) errors->clear();
    if (servers.empty()) return E_INVALIDARG;
    if (!errors) return E_POINTER;
    std::vector<HRESULT> e(servers.size(), S_OK);
    bool failed = false;
    for (std::size_t i = 0; i < servers.size(); ++i) {
        const long index = FItems.FindItemByServerHandle(servers[i]);
        if (index < 0) {
            e[i] = OPC_E_INVALIDHANDLE;
            failed = true;
            continue;
        }
        FItems.Delete(static_cast<std::size_t>(index));
    }
    *errors = std::move(e);
    return failed ? S_FALSE : S_OK;
}

HRESULT THDAServer::ValidateItemIDs(std::span<const std::string> itemIDs, std::vector<HRESULT>* errors) {
    if (errors) errors->clear();
    if (itemIDs.empty()) return E_FAIL;
    if (!errors) return E_POINTER;
    return ComBoundary([&]() -> HRESULT {
        TOpcItemServer& server = OpcItemServer();
        std::vector<HRESULT> e(itemIDs.size(), S_OK);
        bool failed = false;
        // Only asks the item server about the IDs: no handle is given out and no pair is added. An
        // EComError becomes that item's error and the loop goes on with the next ID.
        for (std::size_t i = 0; i < itemIDs.size(); ++i) {
            try {
                server.CheckItemID(itemIDs[i]);
            } catch (const EComError& error) {
                e[i] = error.ErrorCode();
                failed = true;
            }
        }
        *errors = std::move(e);
        return failed ? S_FALSE : S_OK;
    });
}

HRESULT THDAServer::CreateBrowse(std::span<const DWORD> attributeIDs, std::span<const OPCHDA_OPERATORCODES>,
                                 std::span<const VARIANT>, IOPCHDA_Browser** browser,
                                 std::vector<HRESULT>* errors) {
    if (errors) errors->clear();
    if (!browser) return E_POINTER;
    *browser = nullptr;
    return ComBoundary([&]() -> HRESULT {
        // Filters are not applied: every requested attribute the server knows is accepted.
        std::vector<HRESULT> e;
        // An attribute the server does not know is reported in its own entry only. The browser is
        // still created and the call still answers S_OK.
        for (DWORD id : attributeIDs) e.push_back(IsServedHDAAttribute(id) ? S_OK : OPC_E_UNKNOWNATTRID);
        const ComPtr<IOPCHDA_Browser> made = MakeComObject<IOPCHDA_Browser, THDABrowserImpl>();
        const HRESULT hr =
            ExportInterface(made.Get(), IOPCHDA_Browser::InterfaceId, reinterpret_cast<void**>(browser));
        if (FAILED(hr)) return hr;
        // The list is handed over only once the browser has been exported, so a failed call leaves
        // it empty. The client may pass no list at all.
        if (errors) *errors = std::move(e);
        return S_OK;
    });
}

// ---- IOPCHDA_SyncRead ----

HRESULT THDAServer::CheckReadRaw(OPCHDA_TIME* startTime, OPCHDA_TIME* endTime, DWORD numValues,
                                 std::size_t count, TDateTime& start, TDateTime& end) {
    // A time that is absent, zero or not an absolute time comes back as 0 and counts as an open
    // end. A start text such as "NOW-1D" is thus treated like no start at all.
    start = OPCHDATimeToDateTime(startTime);
    end = OPCHDATimeToDateTime(endTime);
    const bool noStart = start.Value() == 0, noEnd = end.Value() == 0;
    // The read has to be bounded: by both times, or by one time and a maximum count. Start and end
    // with numValues 0 pass; a start alone passes with numValues 100 but is refused with 0; no
    // times at all are refused whatever the count.
    if (noStart && noEnd) return E_INVALIDARG;
    if ((noStart || noEnd) && numValues == 0) return E_INVALIDARG;
    if (count == 0) return E_INVALIDARG;
    SaveAppLog(fmt::sprintf(OpcHdaTexts::ReadRawLog, DateTimeToStr(start), DateTimeToStr(end), numValues));
    return S_OK;
}

HRESULT THDAServer::ReadRaw(OPCHDA_TIME* startTime, OPCHDA_TIME* endTime, DWORD numValues, BOOL bounds,
                            std::span<const OPCHANDLE> servers, std::vector<OPCHDA_ITEM>* itemValues,
                            std::vector<HRESULT>* errors) {
    if (itemValues) itemValues->clear();
    if (errors) errors->clear();
    if (!itemValues || !errors) return E_POINTER;
    return ComBoundary([&]() -> HRESULT {
        TDateTime start, end;
        if (const HRESULT checked = CheckReadRaw(startTime, endTime, numValues, servers.size(), start, end);
            FAILED(checked))
            return checked;
        const std::size_t n = servers.size();
        std::vector<OPCHDA_ITEM> records(n);
        std::vector<HRESULT> e(n, S_OK);
        std::vector<THDAItemRef> refs;
        // positions[k] is the place in the request of the k-th item that is really read. For the
        // handles {A, unknown, C}, refs holds A and C and positions holds {0, 2}.
        std::vector<std::size_t> positions;
        bool failed = false;
        const auto pairs = Pairs(servers);
        for (std::size_t i = 0; i < n; ++i) {
            if (!pairs[i]) {
                e[i] = OPC_E_INVALIDHANDLE;
                failed = true;
                continue;
            }
            // All that is needed from the pair is copied before the read. The wait below serves
            // the main loop, so the pairs are not touched again after it.
            records[i].hClient = pairs[i]->hClient;
            refs.push_back(pairs[i]->Ref());
            positions.push_back(i);
        }
        if (!refs.empty()) {
            std::vector<OPCHDA_ITEM> read(refs.size());
            std::vector<HRESULT> readErrors(refs.size(), S_OK);
            // On the main thread: the loop is served while the devices are waited for.
            const HRESULT hr = GetHistoricalData(numValues, bounds != 0, start, end, refs, read, readErrors,
                                                 THDAWait{nullptr, nullptr, MainDispatcher()});
            if (hr != S_OK) failed = true;
            for (std::size_t k = 0; k < refs.size(); ++k) {
                const std::size_t i = positions[k];
                // The read does not fill in client handles, and the move on the next line replaces
                // the whole record, so the handle saved earlier is carried over first. For {A,
                // unknown, C}, read[1] lands in records[2], and entry 1 keeps its
                // OPC_E_INVALIDHANDLE.
                read[k].hClient = records[i].hClient;
                records[i] = std::move(read[k]);
                e[i] = readErrors[k];
            }
        }
        *itemValues = std::move(records);
        *errors = std::move(e);
        return failed ? S_FALSE : S_OK;
    });
}

HRESULT THDAServer::ReadProcessed(OPCHDA_TIME*, OPCHDA_TIME*, FILETIME, std::span<const OPCHANDLE> servers,
                                  std::span<const DWORD>, std::vector<OPCHDA_ITEM>* itemValues,
                                  std::vector<HRESULT>* errors) {
    // Processed reads are not served: every item is refused.
    if (itemValues) itemValues->clear();
    if (!errors) return E_POINTER;
    // The error list still gets one entry per requested handle, while the value list stays empty.
    errors->assign(servers.size(), OPC_E_INVALIDHANDLE);
    return S_FALSE;
}

HRESULT THDAServer::ReadAttribute(OPCHDA_TIME*, OPCHDA_TIME*, OPCHANDLE server,
                                  std::span<const DWORD> attributeIDs,
                                  std::vector<OPCHDA_ATTRIBUTE>* attributeValues,
                                  std::vector<HRESULT>* errors) {
    if (attributeValues) attributeValues->clear();
    if (errors) errors->clear();
    if (attributeIDs.empty()) return E_INVALIDARG;
    if (!attributeValues || !errors) return E_POINTER;
    const long index = FItems.FindItemByServerHandle(server);
    if (index < 0) return OPC_E_INVALIDHANDLE;
    const THDAItemInfo& pair = *FItems.GetItem(static_cast<std::size_t>(index));
    return ComBoundary([&]() -> HRESULT {
        std::vector<OPCHDA_ATTRIBUTE> records(attributeIDs.size());
        std::vector<HRESULT> e(attributeIDs.size(), S_OK);
        const HRESULT hr = GetAttributeValues(pair.Ref(), attributeIDs, e, records);
        // OPC_E_INVALIDHANDLE arrives here when the client's pair exists but its tag is no longer
        // in the tag list. The caller's lists then stay empty. Otherwise the answer is S_FALSE,
        // even when all attributes were read, and the result of each is in its error entry.
        if (hr != S_OK && hr != S_FALSE) return hr;
        for (auto& record : records) record.hClient = pair.hClient;
        *attributeValues = std::move(records);
        *errors = std::move(e);
        return hr;
    });
}

// ---- IOPCHDA_AsyncRead ----

HRESULT THDAServer::ReadRaw(DWORD transactionID, OPCHDA_TIME* startTime, OPCHDA_TIME* endTime,
                            DWORD numValues, BOOL bounds, std::span<const OPCHANDLE> servers, DWORD* cancelID,
                            std::vector<HRESULT>* errors) {
    if (errors) errors->clear();
    if (cancelID) *cancelID = 0;
    if (!cancelID || !errors) return E_POINTER;
    // Asynchronous requests need the client's callback, hence its HDA thread.
    if (!FThread) return E_INVALIDARG;
    return ComBoundary([&]() -> HRESULT {
        TDateTime start, end;
        if (const HRESULT checked = CheckReadRaw(startTime, endTime, numValues, servers.size(), start, end);
            FAILED(checked))
            return checked;
        // The error list of this call tells only which handles were accepted. The values, and any
        // failure to read them, reach the client later through its callback under transactionID.
        auto task = std::make_unique<THDAReadRawTask>(transactionID, start, end, numValues, bounds != 0);
        return QueueItemsTask(std::move(task), servers, cancelID, errors);
    });
}

// Shared end of the asynchronous raw read and the subscription; the caller has already checked
// that FThread exists. The task gets copies of the item references and client handles, so
// releasing the handles later does not disturb it. It holds only the items that were found,
// whereas the error list has an entry for each requested handle.
HRESULT THDAServer::QueueItemsTask(std::unique_ptr<THDAReadRawTask> task, std::span<const OPCHANDLE> servers,
                                   DWORD* cancelID, std::vector<HRESULT>* errors) {
    std::vector<HRESULT> e(servers.size(), S_OK);
    bool failed = false;
    const auto pairs = Pairs(servers);
    for (std::size_t i = 0; i < servers.size(); ++i) {
        if (!pairs[i]) {
            e[i] = OPC_E_INVALIDHANDLE;
            failed = true;
            continue;
        }
        task->AddItem(pairs[i]->Ref(), pairs[i]->hClient);
    }
    *cancelID = task->CancelID();
    // From here on the thread owns the task and may run and free it at any moment, which is why
    // the cancel ID was read before the move.
    FThread->AddTask(std::move(task));
    *errors = std::move(e);
    return failed ? S_FALSE : S_OK;
}

HRESULT THDAServer::AdviseRaw(DWORD transactionID, OPCHDA_TIME* startTime, FILETIME updateInterval,
                              std::span<const OPCHANDLE> servers, DWORD* cancelID,
                              std::vector<HRESULT>* errors) {
    if (errors) errors->clear();
    if (cancelID) *cancelID = 0;
    if (!startTime) return E_INVALIDARG;
    if (!cancelID || !errors) return E_POINTER;
    if (!FThread) return E_INVALIDARG;
    return ComBoundary([&]() -> HRESULT {
        const TDateTime start = OPCHDATimeToDateTime(startTime);
        // All 64 bits: an interval above about 429 s must not wrap.
        const std::uint64_t interval = FileTimeToUInt64(updateInterval) / FileTimeUnitsPerMs;
        // Unlike a raw read, a subscription needs a start time. The division rounds down, so an
        // interval under one millisecond becomes 0 and is refused: 9,999 units give 0, while
        // 50,000,000 units (5 s) give 5000 ms.
        if (start.Value() == 0 || interval == 0 || servers.empty()) return E_INVALIDARG;
        SaveAppLog(fmt::sprintf(OpcHdaTexts::AdviseRawLog, DateTimeToStr(start), interval));
        auto task = std::make_unique<THDAAdviseRawTask>(transactionID, start, interval);
        return QueueItemsTask(std::move(task), servers, cancelID, errors);
    });
}

HRESULT THDAServer::ReadAttribute(DWORD transactionID, OPCHDA_TIME*, OPCHDA_TIME*, OPCHANDLE server,
                                  std::span<const DWORD> attributeIDs, DWORD* cancelID,
                                  std::vector<HRESULT>* errors) {
    if (errors) errors->clear();
    if (cancelID) *cancelID = 0;
    const long index = FItems.FindItemByServerHandle(server);
    if (index < 0) return OPC_E_INVALIDHANDLE;
    if (attributeIDs.empty()) return E_INVALIDARG;
    if (!cancelID || !errors) return E_POINTER;
    if (!FThread) return E_INVALIDARG;
    const THDAItemInfo& pair = *FItems.GetItem(static_cast<std::size_t>(index));
    return ComBoundary([&]() -> HRESULT {
        auto task = std::make_unique<THDAReadAttibutesTask>(transactionID);
        std::vector<HRESULT> e(attributeIDs.size(), S_OK);
        // Only served attributes go into the task; the others are refused here and take no part in
        // the callback. For the IDs {1, 5, 13} the task gets 1 and 13, the middle entry is
        // OPC_E_INVALIDATTRID, and the call answers S_OK.
        for (std::size_t i = 0; i < attributeIDs.size(); ++i) {
            if (IsServedHDAAttribute(attributeIDs[i])) {
                task->AddAttributeID(attributeIDs[i]);
                e[i] = OPC_S_CURRENTVALUE;
            } else {
                e[i] = OPC_E_INVALIDATTRID;
            }
        }
        *errors = std::move(e);
        // With nothing left to read, no task is queued and no callback follows. The error list has
        // been handed over by then, so the client still sees why each attribute was refused.
        if (task->GetNumItems() == 0) return E_FAIL;
        task->SetItem(pair.Ref(), pair.hClient);
        *cancelID = task->CancelID();
        // The item reference, client handle and cancel ID are all set before this point, because
        // the thread may start the task as soon as it is added.
        FThread->AddTask(std::move(task));
        return S_OK;
    });
}

HRESULT THDAServer::Cancel(DWORD cancelID) {
    if (!FThread) return E_INVALIDARG;
    return ComBoundary([&]() -> HRESULT {
        // Only marks the task as deleted; the thread itself ends it, and a read waiting for
        // devices watches the same flag. When no listed task has that ID, for example because it
        // has already finished and been removed, the answer is E_FAIL and no confirmation is
        // queued.
        if (!FThread->CancelTask(cancelID)) return E_FAIL;
        // Queued behind the cancelled task: the confirmation follows its end.
        FThread->AddTask(std::make_unique<THDACancelAsynchReadTask>(cancelID));
        return S_OK;
    });
}

}  // namespace orvik
