#include "servers/OpcHdaHistory.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/Config.h"
#include "core/DevicesUnit.h"
#include "core/HistoryUnit.h"
#include "core/OPCWriteSection.h"
#include "core/TagsUnit.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/FormatsUnit.h"
#include "servers/OpcDaServer.h"

namespace orvik {

namespace {

// The operations of one request. Each carries the request's own cancel flag: the caller's may be
// gone by the time a device lets go of an operation that had to be kept.
struct THistoryCall {
    std::atomic<bool> Cancel{false};
    std::vector<std::unique_ptr<THistoryOperation>> Operations;
    // Per operation, the device (not owned) and its identity: one made later at a freed device's
    // address is not that device.
    struct TQueuedOn {
        TDevice* Device;
        std::uint64_t Identity;
    };
    std::vector<TQueuedOn> Devices;
    bool AllReady() const {
        return std::all_of(Operations.begin(), Operations.end(),
                           [](const auto& op) { return op->GetReady(); });
    }
};

// Requests given up on whose operations a device had already taken off its queue: kept until the
// device marks them ready.
std::mutex HdaKeptLock;
std::vector<std::shared_ptr<THistoryCall>> HdaKeptCalls;

void DropFinishedHdaCalls() {
    std::lock_guard g(HdaKeptLock);
    std::erase_if(HdaKeptCalls, [](const auto& c) { return c->AllReady(); });
}

// The tag the item names now; null when it is gone. Under the OPC write section.
TTag* ResolveTag(const THDAItemRef& item) {
    TConfiguration* config = Configuration();
    if (!config) return nullptr;
    TTagsList& tags = config->GetTagsList();
    TTag* tag = tags.GetItem(static_cast<long>(item.Handle));
    if (tag && (item.ItemID.empty() || tag->GetFullName() == item.ItemID)) return tag;
    if (item.ItemID.empty()) return nullptr;
    return tags.GetItem(tags.GetIndexByTagName(item.ItemID));
}

// Per item: the set it reads into (null when not queued) and the answer it got without a device.
struct TItemSlot {
    THistoryOperation* Operation = nullptr;
    THistoryValuesSet* Set = nullptr;
    HRESULT Early = S_OK;
};

class THistoryRequest {
public:
    // Queues the operations inside the OPC write section. lastTimes non-empty: a subscription cycle.
    THistoryRequest(std::span<const THDAItemRef> items, DWORD numValues, bool bounds, TDateTime start,
                    TDateTime end, std::span<const TDateTime> lastTimes)
        : FCall(std::make_shared<THistoryCall>()), FSlots(items.size()) {
        TOPCWriteSectionGuard section;
        TConfiguration* config = Configuration();
        const TTagOwner* previousOwner = nullptr;
        THistoryOperation* current = nullptr;
        for (std::size_t i = 0; i < items.size(); ++i) {
            TTag* tag = ResolveTag(items[i]);
            if (!tag) {
                FSlots[i].Early = OPC_E_INVALIDHANDLE;
                previousOwner = nullptr;
                continue;
            }
            auto* history = dynamic_cast<THistoryTag*>(tag);
            auto* device = dynamic_cast<TDevice*>(tag->GetOwner());
            const bool served = history && device && config && config->GetDevices().IndexOf(device) >= 0;
            if (!served) {
                // A tag without an archive would never be marked ready: answered at once.
                FSlots[i].Early = OPC_S_NODATA;
                previousOwner = tag->GetOwner();
                continue;
            }
            if (device != previousOwner || !current) {
                auto operation = std::make_unique<THistoryOperation>(&FCall->Cancel);
                operation->FStartTime = start;
                operation->FEndTime = end;
                operation->FCount = numValues;
                operation->FBound = bounds;
                current = operation.get();
                FCall->Operations.push_back(std::move(operation));
                FCall->Devices.push_back({device, device->GetIdentity()});
                device->AddHistoryOperation(current);
            }
            previousOwner = device;
            const long index = config->GetTagsList().IndexOfObject(tag);
            THistoryValuesSet* set = current->GetItems(
                current->AddValuesSet(static_cast<std::uint32_t>(std::max(index, 0L)), history));
            if (!lastTimes.empty()) set->FAdwiseTime = lastTimes[i];
            FSlots[i].Operation = current;
            FSlots[i].Set = set;
        }
    }

    ~THistoryRequest() {
        if (!FCall->AllReady()) {
            std::lock_guard g(HdaKeptLock);
            HdaKeptCalls.push_back(FCall);
        }
    }

    THistoryRequest(const THistoryRequest&) = delete;
    THistoryRequest& operator=(const THistoryRequest&) = delete;

    // Waits until every operation is ready, or gives up (limit, cancel, stop): then whatever a device
    // still has queued is taken off its queue inside the OPC write section.
    void Wait(const THDAWait& wait) {
        const auto deadline = std::chrono::steady_clock::now() + GetOpcWriteWaitLimit();
        for (;;) {
            auto waiting = std::find_if(FCall->Operations.begin(), FCall->Operations.end(),
                                        [](const auto& op) { return !op->GetReady(); });
            if (waiting == FCall->Operations.end()) return;
            const bool canceled = wait.Cancel && wait.Cancel->load();
            if (canceled) FCall->Cancel = true;
            if (canceled || (wait.Stop && wait.Stop->load()) || std::chrono::steady_clock::now() >= deadline)
                break;
            (*waiting)->WaitReady(std::chrono::milliseconds(1), wait.Pump);
        }
        FCall->Cancel = true;
        TOPCWriteSectionGuard section;
        TConfiguration* config = Configuration();
        for (std::size_t k = 0; k < FCall->Operations.size(); ++k) {
            THistoryOperation* operation = FCall->Operations[k].get();
            if (operation->GetReady()) continue;
            TDevice* device = FCall->Devices[k].Device;
            // A device that is gone took its queue with it: the one at its address now may be another.
            if (config && config->GetDevices().IndexOf(device) >= 0 &&
                device->GetIdentity() == FCall->Devices[k].Identity) {
                const std::size_t before = device->GetHistoryOperationsCount();
                device->RemoveHistoryOperation(operation);
                // Not on the queue and not ready: the device holds it in hand; kept until it is ready.
                if (device->GetHistoryOperationsCount() == before) continue;
            }
            operation->SetReady(true);
            FAbandoned.push_back(operation);
        }
    }

    // The item's answer and record; false when the item failed (the call's S_FALSE).
    bool Fill(std::size_t i, OPCHDA_ITEM& record, HRESULT& error, bool advise, TDateTime* lastTime) const {
        const TItemSlot& slot = FSlots[i];
        record.haAggregate = OPCHDA_NOAGGREGATE;
        record.pftTimeStamps.clear();
        record.pdwQualities.clear();
        record.pvDataValues.clear();
        if (!slot.Operation) {
            error = slot.Early;
            return !FAILED(error);
        }
        const bool abandoned =
            std::find(FAbandoned.begin(), FAbandoned.end(), slot.Operation) != FAbandoned.end();
        if (!slot.Operation->GetReady() || abandoned) {
            error = E_FAIL;
            return false;
        }
        if (lastTime) *lastTime = slot.Set->FAdwiseTime;
        const std::size_t n = slot.Set->GetCount();
        if (n == 0) {
            error = slot.Operation->FSuccess ? OPC_S_NODATA : E_FAIL;
            return slot.Operation->FSuccess;
        }
        record.pftTimeStamps.reserve(n);
        record.pdwQualities.reserve(n);
        record.pvDataValues.reserve(n);
        for (std::size_t k = 0; k < n; ++k) {
            const THistoryValue* value = slot.Set->GetValue(k);
            record.pftTimeStamps.push_back(HDALocalTimeToFileTime(value->TimeStamp));
            // The value's own quality word: bounds mark nothing.
            record.pdwQualities.push_back(value->Quality);
            record.pvDataValues.push_back(value->Value);
        }
        error = advise ? S_OK : slot.Set->FQuality;
        return true;
    }

private:
    std::shared_ptr<THistoryCall> FCall;
    std::vector<TItemSlot> FSlots;
    // Operations given up on that no device holds any more: marked ready here, their sets unread.
    std::vector<THistoryOperation*> FAbandoned;
};

}  // namespace

TDateTime OPCHDATimeToDateTime(OPCHDA_TIME* time) {
    if (!time) return TDateTime(0);
    if (time->bString) {
        TDateTime parsed;
        // Relative texts (NOW-1D) do not parse and count as not given.
        if (!TryStrToDateTime(time->szTime, parsed)) return TDateTime(0);
        time->ftTime = HDALocalTimeToFileTime(parsed);
        return parsed;
    }
    const std::uint64_t ft = FileTimeToUInt64(time->ftTime);
    if (ft == 0) return TDateTime(0);
    return AuxilFunctions::FileTimeToDateTime(ft);
}

FILETIME HDALocalTimeToFileTime(TDateTime local) {
    return UInt64ToFileTime(DateTimeToFileTime(local));
}

HRESULT GetHistoricalData(DWORD numValues, bool bounds, TDateTime start, TDateTime end,
                          std::span<const THDAItemRef> items, std::span<OPCHDA_ITEM> records,
                          std::span<HRESULT> errors, const THDAWait& wait) {
    DropFinishedHdaCalls();
    const std::size_t n = std::min({items.size(), records.size(), errors.size()});
    THistoryRequest request(items.first(n), numValues, bounds, start, end, {});
    request.Wait(wait);
    bool failed = false;
    for (std::size_t i = 0; i < n; ++i)
        if (!request.Fill(i, records[i], errors[i], false, nullptr)) failed = true;
    return failed ? S_FALSE : S_OK;
}

HRESULT GetAdwisedData(std::span<TDateTime> lastTimes, std::span<const THDAItemRef> items,
                       std::span<OPCHDA_ITEM> records, std::span<HRESULT> errors, const THDAWait& wait) {
    DropFinishedHdaCalls();
    const std::size_t n = std::min({items.size(), records.size(), errors.size(), lastTimes.size()});
    THistoryRequest request(items.first(n), 0, false, TDateTime(0), TDateTime(0), lastTimes.first(n));
    request.Wait(wait);
    bool failed = false;
    for (std::size_t i = 0; i < n; ++i)
        if (!request.Fill(i, records[i], errors[i], true, &lastTimes[i])) failed = true;
    return failed ? S_FALSE : S_OK;
}

bool IsServedHDAAttribute(DWORD attributeID) {
    return attributeID == OPCHDA_DATA_TYPE || attributeID == OPCHDA_DESCRIPTION ||
           attributeID == OPCHDA_ITEMID;
}

HRESULT GetAttributeValues(const THDAItemRef& item, std::span<const DWORD> attributeIDs,
                           std::span<HRESULT> errors, std::span<OPCHDA_ATTRIBUTE> attributes) {
    TVarType varType = 0;
    std::string description, name;
    {
        TOPCWriteSectionGuard section;
        TTag* tag = ResolveTag(item);
        if (!tag) return OPC_E_INVALIDHANDLE;
        varType = tag->GetVarType();
        description = tag->GetDescription();
        name = tag->GetFullName();
    }
    const FILETIME now = HDALocalTimeToFileTime(TDateTime::Now());
    const std::size_t n = std::min({attributeIDs.size(), errors.size(), attributes.size()});
    for (std::size_t i = 0; i < n; ++i) {
        OPCHDA_ATTRIBUTE& record = attributes[i];
        const DWORD id = attributeIDs[i];
        if (!IsServedHDAAttribute(id)) {
            errors[i] = OPC_E_INVALIDATTRID;
            continue;
        }
        record.dwAttributeID = id;
        record.ftTimeStamps = {now};
        if (id == OPCHDA_DATA_TYPE)
            record.vAttributeValues = {TVariant(static_cast<std::int16_t>(varType))};
        else if (id == OPCHDA_DESCRIPTION)
            record.vAttributeValues = {TVariant(description)};
        else
            record.vAttributeValues = {TVariant(name)};
        errors[i] = OPC_S_CURRENTVALUE;
    }
    return S_FALSE;
}

}  // namespace orvik
